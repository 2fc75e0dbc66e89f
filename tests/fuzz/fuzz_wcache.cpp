// libFuzzer target for the readers of the quantiser's side files: the
// weight cache (as the whole file, or behind a header that matches this
// build so the records are reached), the AWQ statistics file and the
// ORVEX_W4_FILE overlay. Whatever the bytes, every build succeeds, leaves
// codes the product can use (8-bit codes in -127..127, row sums equal to
// the codes' sums) and the product writes only its rows.
//
// The first input byte picks the file, the second a few switches; the
// rest is the file.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/gguf.h"
#include "core/kernels.h"
#include "npu/npuquant.h"

struct fuzz_weight {
    const char *name;
    uint64_t k;
    uint64_t rows;
    std::vector<float> values;
    gguf_tensor_info info;
};

static fuzz_weight g_w[3] = {
    {"blk.0.attn_q.weight", 32, 4, {}, {}},
    {"blk.1.ffn_up.weight", 5, 3, {}, {}},
    {"output.weight", 64, 2, {}, {}},
};
static std::string g_path;
static std::vector<uint8_t> g_header;  // the header this build writes and reads

static void setup_weights() {
    uint32_t x = 12345;
    for (fuzz_weight &w : g_w) {
        w.values.resize(w.k * w.rows);
        for (float &v : w.values) {
            x = x * 1664525u + 1013904223u;
            v = (float)((int32_t)(x >> 8) % 2001) / 250.0f;
        }
        memset(&w.info, 0, sizeof w.info);
        snprintf(w.info.name, sizeof w.info.name, "%s", w.name);
        w.info.n_dims = 2;
        w.info.extent[0] = w.k;
        w.info.extent[1] = w.rows;
        w.info.extent[2] = w.info.extent[3] = 1;
        w.info.type = GGML_TYPE_F32;
        w.info.data = w.values.data();
        w.info.nbytes = w.values.size() * sizeof(float);
    }
}

static void build_all(void) {
    for (fuzz_weight &w : g_w) {
        npu_tensor t;
        if (npu_tensor_build(&t, &w.info) != 0) __builtin_trap();
        npu_tensor_free(&t);
    }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static const char *clear[] = {"ORVEX_NPU_W4", "ORVEX_NPU_W4V", "ORVEX_NPU_W4_ONLY",
                                  "ORVEX_NPU_INT8_LAYERS", "ORVEX_NPU_W4_GROUP",
                                  "ORVEX_NPU_AWQ", "ORVEX_NPU_AWQ_MAP", "ORVEX_AWQ_STATS",
                                  "ORVEX_W4_FILE", "ORVEX_NPU_CACHE", "ORVEX_CALIB",
                                  "ORVEX_NPU_A16", "ORVEX_NPU_RMS"};
    for (const char *n : clear) unsetenv(n);
    setup_weights();
    const char *tmp = getenv("TMPDIR");
    g_path = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_wcache." +
             std::to_string((long)getpid()) + ".bin";
    // Write a cache once to learn the header of this build.
    unlink(g_path.c_str());
    orvex_wcache_use(g_path.c_str(), "fuzz");
    build_all();
    orvex_wcache_use(nullptr, nullptr);
    FILE *f = fopen(g_path.c_str(), "rb");
    if (!f) abort();
    g_header.resize(NPU_WCACHE_HEADER);
    if (fread(g_header.data(), 1, g_header.size(), f) != g_header.size()) abort();
    fclose(f);
    return 0;
}

static void check_tensor(npu_tensor *t) {
    const uint64_t stride = npu_q_stride_t(t);
    for (uint64_t r = 0; r < t->rows; r++) {
        int64_t sum = 0;
        for (uint64_t c = 0; c < t->k; c++) {
            int q;
            if (t->int4) {
                uint8_t b = (uint8_t)t->codes[r * stride + c / 2];
                int nib = (c & 1) ? b >> 4 : b & 0xF;
                q = nib >= 8 ? nib - 16 : nib;
            } else {
                q = t->codes[r * stride + c];
                if (q == -128) __builtin_trap();
            }
            sum += q;
        }
        if ((int32_t)sum != t->row_sums[r]) __builtin_trap();
    }
    // The product writes exactly its rows.
    std::vector<float> x(t->k, 0.5f);
    std::vector<int8_t> q1((t->k + 31) / 32 * 32, 127);
    orvex_act act;
    memset(&act, 0, sizeof act);
    act.x = x.data();
    act.n = (int32_t)t->k;
    act.nblocks = (int32_t)((t->k + 31) / 32);
    act.q1 = q1.data();
    act.q1_scale = 0.5f / 127.0f;
    act.q1_ready = 1;
    std::vector<float> y(t->rows + 2, 1e30f);
    if (t->rows > 0) npu_matvec(t, &act, y.data() + 1, 0, t->rows);
    if (y[0] != 1e30f || y[t->rows + 1] != 1e30f) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const int mode = data[0] & 3;
    const int sw = data[1];
    data += 2;
    size -= 2;
    FILE *f = fopen(g_path.c_str(), "wb");
    if (!f) return 0;
    if (mode == 1) fwrite(g_header.data(), 1, g_header.size(), f);
    if (size) fwrite(data, 1, size, f);
    fclose(f);

    if (sw & 1) setenv("ORVEX_NPU_W4", "1", 1);
    if (sw & 2) setenv("ORVEX_NPU_W4_GROUP", (sw & 4) ? "16" : "2", 1);
    if (mode == 2) {
        setenv("ORVEX_NPU_W4", "1", 1);
        setenv("ORVEX_NPU_AWQ", "0.5", 1);
        setenv("ORVEX_AWQ_STATS", g_path.c_str(), 1);
    }
    if (mode == 3) setenv("ORVEX_W4_FILE", g_path.c_str(), 1);
    if (mode <= 1) orvex_wcache_use(g_path.c_str(), "fuzz");
    else orvex_wcache_use(nullptr, nullptr);

    for (fuzz_weight &w : g_w) {
        npu_tensor t;
        if (npu_tensor_build(&t, &w.info) != 0) __builtin_trap();
        if (t.rows != w.rows || t.k != w.k) __builtin_trap();
        if (t.awq)
            for (uint64_t j = 0; j < t.k; j++)
                if (!(t.awq[j] > 0.0f) || !isfinite(t.awq[j])) __builtin_trap();
        check_tensor(&t);
        npu_tensor_free(&t);
    }
    orvex_wcache_use(nullptr, nullptr);
    unsetenv("ORVEX_NPU_W4");
    unsetenv("ORVEX_NPU_W4_GROUP");
    unsetenv("ORVEX_NPU_AWQ");
    unsetenv("ORVEX_AWQ_STATS");
    unsetenv("ORVEX_W4_FILE");
    return 0;
}

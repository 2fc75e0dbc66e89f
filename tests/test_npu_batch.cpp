// Batched NPU products against the accelerator model: rows of every
// quantised type on int8 and int4 engines at every even width up to 64
// through all four entry points, equal bit for bit to a reference built
// here from the slices' own codes (each row quantised per K slice) and
// close to the one-token CPU products; the surface limits at width 128;
// the deferred read at each flush point, its overlap with the next call and
// its check; input reuse; every refusal with nothing written; injected
// stalls and failed submits.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/kernels.h"
#include "core/pool.h"
#include "npu/npudev.h"
#include "npu/regcmd.h"
#include "npusim/sim_task.h"
#include "support/gguf_writer.h"
#include "support/testutil.h"

using namespace orvex_test;
using namespace sim_test;

struct ModelRun {
    RunResult r;
    std::string log;
};

static const char *const k_switches[] = {
    "ORVEX_NPU_KMAX",        "ORVEX_NPU_NMAX",        "ORVEX_NPU_KFIT",         "ORVEX_NPU_EVEN_KS",
    "ORVEX_NPU_CPU_FRAC",    "ORVEX_NPU_PLAIN",       "ORVEX_NPU_ONEDEV",       "ORVEX_NPU_DEAL_INDEX",
    "ORVEX_NPU_OUT_FIT",     "ORVEX_NPU_KFIT_WIDE",   "ORVEX_NPU_W4V",          "ORVEX_NPU_W4",
    "ORVEX_NPU_W4_GROUP",    "ORVEX_NPU_W4_BATCH",    "ORVEX_NPU_W4_ANYM",      "ORVEX_NPU_W4_M8",
    "ORVEX_NPU_AWQ_BATCH",   "ORVEX_NPU_ANY_SURFACE", "ORVEX_NPU_BATCH_ZERO",   "ORVEX_NPU_SUBMIT_FIRST",
    "ORVEX_NPU_PACK_GATHER", "ORVEX_NPU_QPACK_PLAIN", "ORVEX_NPU_REUSE",        "ORVEX_NPU_DEFER_READ",
    "ORVEX_NPU_DEFER_CHECK", "ORVEX_NPU_PARALLEL_MIN_M", "ORVEX_NPU_BATCH_PARALLEL", "ORVEX_NPU_RAIL_UV",
    "ORVEX_NPU_CLK_HZ",      "ORVEX_NPU_BIN_ONEBO",   "ORVEX_NPU_INPREP",       "ORVEX_NPU_READ_FUSE",
    "ORVEX_NPU_READ4",       "ORVEX_NPU_POOL_READ",   "ORVEX_NPU_FINI",         "ORVEX_NPU_NO_READ",
    "ORVEX_M_AXIS",          "ORVEX_NPU_IDLE",        "ORVEX_ACCEL",            "ORVEX_NPU_AWQ",
    "ORVEX_NPU_A16",         "ORVEX_NPU_W4_MIDRISE",  "ORVEX_THREADS",          "NPUSIM_FAIL_BO",
    "NPUSIM_FAIL_SUBMIT",    "NPUSIM_HANG",           "NPUSIM_DELAY_US",        "NPUSIM_FAULT_JOBS",
    "NPUSIM_STRICT",         "NPUSIM_SKIP_ROWS",      "NPUSIM_CORRUPT",         "ORVEX_NPU_PACK_POOL",
    "ORVEX_NPU_TAIL_PLAIN",  "ORVEX_NO_QACT", "ORVEX_NPU_PACK_POOL_MIN", "ORVEX_NPU_POOL_READ_MIN", "ORVEX_FENCE_SPLIT",
};

static ModelRun run_under_model(const EnvList &extra, const std::string &tag = "") {
    std::string log = temp_dir() + "/" + current_test() + tag + ".log";
    unlink(log.c_str());
    std::vector<const char *> names(std::begin(k_switches), std::end(k_switches));
    EnvList e = unset_env(names, {{"NPUSIM_LOG", log}, {"NPUSIM_NODES", "1"}, {"BATCH_LOG", log}, {"ORVEX_NPU_QUANT", "1"}});
    for (const auto &p : extra) e.push_back(p);
    ModelRun m;
    m.r = run_self(current_test(), npusim_env(e));
    m.log = read_log(log);
    EXPECT_EQ(m.r.status, 0) << tag << "\n" << m.r.out << m.r.err << "\nlog tail:\n"
                             << m.log.substr(m.log.size() > 6000 ? m.log.size() - 6000 : 0);
    EXPECT_EQ(m.log.find("violation"), std::string::npos) << tag;
    return m;
}

static int env_int(const char *name, int dflt) {
    const char *s = getenv(name);
    return s && *s ? atoi(s) : dflt;
}

[[maybe_unused]] static size_t count_of(const std::string &s, const std::string &needle) {
    size_t n = 0;
    for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) n++;
    return n;
}

static std::string tagged(const std::string &out, const std::string &tag) {
    std::string r;
    size_t p = 0;
    while (p < out.size()) {
        size_t q = out.find('\n', p);
        if (q == std::string::npos) q = out.size();
        if (out.compare(p, tag.size(), tag) == 0) r += out.substr(p + tag.size(), q - p - tag.size()) + "\n";
        p = q + 1;
    }
    return r;
}

// ---------------------------------------------------------------------------
// Tensors and references

struct Weight {
    std::vector<uint8_t> bytes;
    gguf_tensor_info info;
    npu_tensor t;
};

static uint64_t g_rng = 0x9e3779b97f4a7c15ull;
static float rnd() {
    g_rng = g_rng * 6364136223846793005ull + 1442695040888963407ull;
    return (float)((double)(g_rng >> 11) / (double)(1ull << 53) * 2.0 - 1.0);
}

// A weight of ggml type `type` (N rows of K) with random values, quantised
// for the NPU the way the environment asks (8-bit, or 4-bit under
// ORVEX_NPU_W4V).
static Weight *make_weight(uint32_t type, uint64_t N, uint64_t K) {
    Weight *w = new Weight;
    std::vector<float> v(N * K);
    for (auto &x : v) x = rnd();
    w->bytes = quantize(type, v.data(), v.size());
    memset(&w->info, 0, sizeof w->info);
    snprintf(w->info.name, sizeof w->info.name, "blk.0.ffn_up.t%u", type);
    w->info.n_dims = 2;
    w->info.extent[0] = K;
    w->info.extent[1] = N;
    w->info.extent[2] = w->info.extent[3] = 1;
    w->info.type = (ggml_type)type;
    w->info.data = w->bytes.data();
    w->info.nbytes = w->bytes.size();
    EXPECT_EQ(npu_tensor_build(&w->t, &w->info), 0);
    return w;
}

static void free_weight(Weight *w) {
    npu_tensor_free(&w->t);
    delete w;
}

static int code(const npu_tensor *t, uint64_t r, uint64_t c) {
    if (!t->int4) return t->codes[r * t->k + c];
    uint8_t b = (uint8_t)t->codes[r * ((t->k + 1) / 2) + c / 2];
    int v = (c & 1) ? b >> 4 : b & 15;
    return v >= 8 ? v - 16 : v;
}

// Binary16 by truncation, written here on its own: below 2^-14 a signed
// zero, 65536 and above infinity, else the top ten mantissa bits.
static float half_trunc(float x) {
    const float a = fabsf(x);
    if (a < 6.103515625e-05f) return signbit(x) ? -0.0f : 0.0f;
    if (a >= 65536.0f) return signbit(x) ? -INFINITY : INFINITY;
    uint32_t b;
    memcpy(&b, &x, 4);
    b &= 0xffffe000u;
    memcpy(&x, &b, 4);
    return x;
}

// The batched rows as the engine must give them, from the staged cut of
// the slot and the tensor's codes and scales: each row quantised per K
// slice (int8: largest |x| / 127, round half to even, clamp to 127; int4:
// halves), exact sums per slice, the slices of core 0 and then core 1 in
// slice order, the first of each chunk stored and the rest added, then
// the weight scale of each row unless the tensor has groups.
static std::vector<float> reference(const orvex_npu *e, int slot, const float *X, unsigned M) {
    const npu_tensor_slot *s = &e->slots[slot];
    const npu_tensor *t = s->tensor;
    const uint64_t N = t->rows, K = t->k;
    const bool grouped = e->w4 && t->group > 0 && t->group < K;
    const uint64_t groups = grouped ? K / t->group : 1;
    std::vector<float> Y(M * N, 0.0f);
    std::vector<char> first(s->nchunks, 1);
    for (uint32_t d = 0; d < 2; d++)
        for (uint32_t i = 0; i < s->n_slices; i++) {
            const npu_slice *sl = &e->slices[s->first_slice + i];
            if (sl->core != d) continue;
            const uint32_t k0 = sl->k0, k = sl->desc.shape.k, n = sl->desc.shape.n, chunk = sl->row0 / e->nmax;
            for (unsigned r = 0; r < M; r++) {
                std::vector<float> x(k);
                for (uint32_t j = 0; j < k; j++) {
                    x[j] = X[r * K + k0 + j];
                    if (t->awq) x[j] = x[j] * t->awq[k0 + j];
                }
                float rs = 1.0f;
                std::vector<int> q(k);
                if (!e->w4) {
                    float a = 0;
                    for (float v : x) a = fabsf(v) > a ? fabsf(v) : a;
                    float mul = 1.0f;
                    if (a > 0) {
                        rs = a / 127.0f;
                        mul = rs != 0 ? 1.0f / rs : 0.0f;
                    }
                    for (uint32_t j = 0; j < k; j++) {
                        float v = nearbyintf(x[j] * mul);
                        q[j] = (int)(v > 127 ? 127 : v < -127 ? -127 : v);
                    }
                }
                for (uint32_t c = 0; c < n; c++) {
                    const uint64_t row = sl->row0 + c;
                    float v;
                    if (!e->w4) {
                        int64_t acc = 0;
                        for (uint32_t j = 0; j < k; j++) acc += (int64_t)q[j] * code(t, row, k0 + j);
                        v = (float)(int32_t)acc * rs;
                    } else {
                        double acc = 0;
                        for (uint32_t j = 0; j < k; j++) acc += (double)half_trunc(x[j]) * code(t, row, k0 + j);
                        v = (float)acc;
                        if (grouped) v = v * t->scales[row * groups + k0 / t->group];
                    }
                    float &y = Y[r * N + row];
                    y = first[chunk] ? v : y + v;
                }
            }
            first[chunk] = 0;
        }
    if (!grouped)
        for (unsigned r = 0; r < M; r++)
            for (uint64_t c = 0; c < N; c++) Y[r * N + c] = Y[r * N + c] * t->scales[c];
    return Y;
}

// M one-token CPU reference products (the whole row quantised at once).
static std::vector<float> cpu_rows(npu_tensor *t, const float *X, unsigned M) {
    std::vector<float> Y(M * t->rows);
    orvex_act act;
    memset(&act, 0, sizeof act);
    EXPECT_EQ(orvex_act_alloc(&act, (int32_t)t->k), 0);
    for (unsigned r = 0; r < M; r++) {
        EXPECT_EQ(orvex_act_set(&act, X + r * t->k, (int32_t)t->k), 0);
        orvex_act_q1(&act);
        npu_matvec(t, &act, Y.data() + r * t->rows, 0, t->rows);
    }
    orvex_act_free(&act);
    return Y;
}

// Relative RMS distance of a from b.
static double rel_rms(const std::vector<float> &a, const std::vector<float> &b) {
    double num = 0, den = 0;
    for (size_t i = 0; i < a.size(); i++) {
        num += ((double)a[i] - b[i]) * ((double)a[i] - b[i]);
        den += (double)b[i] * b[i];
    }
    return den > 0 ? sqrt(num / den) : sqrt(num);
}

static std::vector<float> random_rows(unsigned M, uint64_t K) {
    std::vector<float> X(M * K);
    for (auto &x : X) x = rnd() * 2.0f;
    return X;
}

static bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

static std::string first_diff(const std::vector<float> &a, const std::vector<float> &b, uint64_t N) {
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        if (memcmp(&a[i], &b[i], 4) != 0) {
            char buf[128];
            snprintf(buf, sizeof buf, "row %zu channel %zu: %.9g against %.9g", i / N, i % N, a[i], b[i]);
            return buf;
        }
    return "sizes differ";
}

// The stated bound against the one-token CPU products: the two quantise
// the activation differently (per K slice and row, or the whole row at
// once; int4 as halves), so they agree to 1% RMS (0.5% seen).
static const double k_cpu_bound = 0.01;

// ---------------------------------------------------------------------------
// Rows of every type, every even width, all four entry points

static const uint32_t k_types[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                   GGML_TYPE_Q4_1, GGML_TYPE_Q8_0, GGML_TYPE_Q6_K};

TEST(NpuBatchRows, EveryTypeAndWidth) {
    if (in_child()) {
        const int width = env_int("BATCH_WIDTH", 0);
        if (getenv("ORVEX_THREADS")) orvex_threads_start(0);
        const uint64_t N = 64, K = 768;
        orvex_npu *e = orvex_npu_open_mode(2048, 256, 16, width);
        ASSERT_TRUE(e);
        const int awq = env_int("BATCH_AWQ", 0);
        double worst = 0;
        unsigned calls = 0;
        std::vector<Weight *> ws;
        for (uint32_t type : k_types) {
            Weight *w = make_weight(type, N, K);
            ws.push_back(w);
            if (awq) {
                w->t.awq = (float *)malloc(K * sizeof(float));
                for (uint64_t j = 0; j < K; j++) w->t.awq[j] = 0.75f + 0.5f * (float)((j * 7) % 11) / 11.0f;
                w->t.awq_hash = 0xabcdef01ull + type;
            }
            const int slot = orvex_npu_add(e, &w->t);
            ASSERT_GE(slot, 0) << type;
            ASSERT_GT(e->slots[slot].kslices, 1u);
            ASSERT_GT(e->slots[slot].nchunks, 1u);
            ASSERT_GT(e->slots[slot].core_slices[0], 0u);
            ASSERT_GT(e->slots[slot].core_slices[1], 0u);
            for (unsigned M = 2; M <= 64; M += 2) {
                std::vector<float> X = random_rows(M, K);
                const std::vector<float> ref = reference(e, slot, X.data(), M);
                std::vector<float> Y(M * N, NAN);
                ASSERT_EQ(orvex_npu_matmul(e, slot, X.data(), M, Y.data()), 0) << type << " M " << M;
                ASSERT_TRUE(same_bits(Y, ref)) << "plain, type " << type << " M " << M << ": " << first_diff(Y, ref, N);
                std::vector<float> Yd(M * N, NAN);
                ASSERT_EQ(orvex_npu_matmul_defer(e, slot, X.data(), M, Yd.data()), 0);
                ASSERT_EQ(orvex_npu_flush(e), 0);
                ASSERT_TRUE(same_bits(Yd, ref)) << "deferred, type " << type << " M " << M << ": "
                                                << first_diff(Yd, ref, N);
                const uint64_t hits = e->reuse_hits;
                std::vector<float> Ys(M * N, NAN);
                ASSERT_EQ(orvex_npu_matmul_same(e, slot, X.data(), M, Ys.data()), 0);
                ASSERT_TRUE(same_bits(Ys, ref)) << "same, type " << type << " M " << M << ": "
                                                << first_diff(Ys, ref, N);
                std::vector<float> Ysd(M * N, NAN);
                ASSERT_EQ(orvex_npu_matmul_same_defer(e, slot, X.data(), M, Ysd.data()), 0);
                ASSERT_EQ(orvex_npu_flush(e), 0);
                ASSERT_TRUE(same_bits(Ysd, ref)) << "same deferred, type " << type << " M " << M << ": "
                                                 << first_diff(Ysd, ref, N);
                // Both cores reused their packed input, twice.
                EXPECT_EQ(e->reuse_hits, hits + 4) << type << " M " << M;
                const double d = rel_rms(Y, cpu_rows(&w->t, X.data(), M));
                EXPECT_LE(d, k_cpu_bound) << "type " << type << " M " << M;
                if (d > worst) worst = d;
                calls += 4;
            }
        }
        printf("ROWS %u calls, worst relative RMS against the one-token products %.4f\n", calls, worst);
        EXPECT_EQ(e->retired, 0u);
        orvex_npu_close(e);
        for (Weight *w : ws) free_weight(w);
        return;
    }
    // int4 widths 8 and 10 pass through the rail override.
    const EnvList rail = {{"ORVEX_NPU_RAIL_UV", "850000"}, {"ORVEX_NPU_CLK_HZ", "800000000"}};
    struct Case {
        const char *what;
        EnvList env;
    } cases[] = {
        {"int8", {{"BATCH_WIDTH", "0"}, {"ORVEX_NPU_KMAX", "256"}, {"ORVEX_NPU_NMAX", "32"}}},
        {"int4 grouped",
         {{"BATCH_WIDTH", "1"}, {"ORVEX_NPU_W4V", "1"}, {"ORVEX_NPU_W4_GROUP", "256"}, {"ORVEX_NPU_NMAX", "32"}}},
        {"int4 ungrouped", {{"BATCH_WIDTH", "1"}, {"ORVEX_NPU_W4V", "1"}, {"ORVEX_NPU_KMAX", "256"},
                            {"ORVEX_NPU_NMAX", "32"}}},
        {"int4 AWQ", {{"BATCH_WIDTH", "1"}, {"ORVEX_NPU_W4V", "1"}, {"ORVEX_NPU_KMAX", "256"},
                      {"ORVEX_NPU_NMAX", "32"}, {"BATCH_AWQ", "1"}}},
        {"int8 one buffer, prep, FINI, pooled read, plain loops, core 1 first",
         {{"BATCH_WIDTH", "0"}, {"ORVEX_NPU_KMAX", "256"}, {"ORVEX_NPU_NMAX", "32"}, {"ORVEX_NPU_BIN_ONEBO", "1"},
          {"ORVEX_NPU_INPREP", "1"}, {"ORVEX_NPU_FINI", "1"}, {"ORVEX_NPU_POOL_READ", "1"},
          {"ORVEX_NPU_QPACK_PLAIN", "1"}, {"ORVEX_NPU_TAIL_PLAIN", "1"}, {"ORVEX_NPU_SUBMIT_FIRST", "1"}}},
        {"int4 gathered, pooled packs",
         {{"BATCH_WIDTH", "1"}, {"ORVEX_NPU_W4V", "1"}, {"ORVEX_NPU_W4_GROUP", "256"}, {"ORVEX_NPU_NMAX", "32"},
          {"ORVEX_NPU_PACK_GATHER", "1"}, {"ORVEX_NPU_PACK_POOL", "1"}, {"ORVEX_NPU_POOL_READ", "0"},
          {"ORVEX_NPU_READ4", "4"}, {"ORVEX_THREADS", "3"}}},
    };
    for (const Case &c : cases) {
        EnvList env = c.env;
        for (const auto &p : rail) env.push_back(p);
        ModelRun m = run_under_model(env, c.what);
        EXPECT_NE(m.r.out.find("ROWS 896 calls"), std::string::npos) << c.what << "\n" << m.r.out;
        printf("%s: %s", c.what, tagged(m.r.out, "ROWS ").c_str());
    }
}

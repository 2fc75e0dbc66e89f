// Weight staging against the accelerator model: how tensors are cut into K
// slices and N chunks and dealt to the cores, the CPU share, every refusal
// (with nothing left behind and the engine still usable after it), and each
// staged slice run by the model giving exactly that slice's sums.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/pool.h"
#include "npu/npudev.h"
#include "npu/regcmd.h"
#include "npusim/sim_task.h"
#include "support/testutil.h"

using namespace orvex_test;
using namespace sim_test;

struct ModelRun {
    RunResult r;
    std::string log;
};

// The engine switches a case may set; every one is unset unless the case
// sets it, so the machine's environment cannot leak in.
static const char *const k_switches[] = {
    "ORVEX_NPU_KMAX",      "ORVEX_NPU_NMAX",      "ORVEX_NPU_KFIT",       "ORVEX_NPU_EVEN_KS",
    "ORVEX_NPU_CPU_FRAC",  "ORVEX_NPU_PLAIN",     "ORVEX_NPU_ONEDEV",     "ORVEX_NPU_DEAL_INDEX",
    "ORVEX_NPU_DEAL_US_TASK", "ORVEX_NPU_OUT_FIT", "ORVEX_CBUF_SWAP",     "ORVEX_NPU_KFIT_WIDE",
    "ORVEX_NPU_W4_GROUP_FIT", "ORVEX_W4_BITPAT",  "ORVEX_NPU_IDLE",       "ORVEX_ACCEL",
    "ORVEX_NO_LIFT",       "ORVEX_NPU_W4V",       "ORVEX_VENDOR_STREAM",  "ORVEX_VENDOR_MERGE",
    "ORVEX_OVERRIDE",      "ORVEX_M_AXIS",        "ORVEX_A_GRAN",         "ORVEX_NO_KALIGN",
    "ORVEX_A8_STRIDE1",    "ORVEX_ENTRY_ATOMICS", "ORVEX_COEF_ELEMS",     "ORVEX_COEF_C",
    "NPUSIM_FAIL_BO",      "NPUSIM_FAIL_MMAP",    "NPUSIM_ADDR_BASE",     "NPUSIM_ADDR_SPAN",
    "NPUSIM_STRICT",       "ORVEX_CBUF_W1_BANK",  "ORVEX_CBUF_W0_END",    "ORVEX_CBUF_W0_DATA",
};

// Runs the current test again in a child under the accelerator model (in
// its strict mode: a contract violation ends the child with status 86).
static ModelRun run_under_model(const EnvList &extra, const std::string &tag = "") {
    std::string log = temp_dir() + "/" + current_test() + tag + ".log";
    unlink(log.c_str());
    std::vector<const char *> names(std::begin(k_switches), std::end(k_switches));
    EnvList e = unset_env(names, {{"NPUSIM_LOG", log}, {"NPUSIM_NODES", "1"}});
    for (const auto &p : extra) e.push_back(p);
    ModelRun m;
    m.r = run_self(current_test(), npusim_env(e));
    m.log = read_log(log);
    EXPECT_EQ(m.r.status, 0) << tag << "\n" << m.r.out << m.r.err << "\nlog:\n" << m.log;
    EXPECT_EQ(m.log.find("violation"), std::string::npos) << tag << "\n" << m.log;
    return m;
}

static size_t count_of(const std::string &s, const std::string &needle) {
    size_t n = 0;
    for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) n++;
    return n;
}

// Every device descriptor was closed with no buffer alive and every buffer
// created was released.
static void expect_all_released(const std::string &log, const std::string &tag) {
    size_t opens = 0;
    for (const auto &l : log_lines(log, "open path="))
        if (l.find("refused") == std::string::npos) opens++;
    EXPECT_GT(opens, 0u) << tag;
    EXPECT_EQ(log_lines(log, "close dev=").size(), opens) << tag << "\n" << log;
    EXPECT_EQ(count_of(log, "live=0"), opens) << tag << "\n" << log;
    size_t created = 0;
    for (const auto &l : log_lines(log, "create "))
        if (l.find("refused") == std::string::npos) created++;
    EXPECT_EQ(log_lines(log, "gem_close ").size(), created) << tag << "\n" << log;
}

// The lines of `out` that begin with `tag`, without it.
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

static int env_int(const char *name, int dflt) {
    const char *s = getenv(name);
    return s && *s ? atoi(s) : dflt;
}

// ---------------------------------------------------------------------------
// Tensors

// A quantised tensor with random codes (4-bit: -8..7, two a byte; 8-bit:
// -127..127) and scales, in the layout the quantiser leaves.
static npu_tensor make_tensor(uint64_t N, uint64_t K, uint64_t G, int int4, unsigned seed) {
    npu_tensor t;
    memset(&t, 0, sizeof t);
    std::mt19937 rng(seed);
    t.int4 = int4 ? 1 : 0;
    t.rows = N;
    t.k = K;
    t.group = G;
    const uint64_t stride = int4 ? (K + 1) / 2 : K;
    const uint64_t groups = G && G <= K ? K / G : 1;
    t.codes = (int8_t *)calloc(N * stride + 1, 1);
    t.scales = (float *)calloc(N * groups + 1, sizeof(float));
    t.row_sums = (int32_t *)calloc(N + 1, sizeof(int32_t));
    for (uint64_t r = 0; r < N; r++) {
        int32_t sum = 0;
        for (uint64_t c = 0; c < K; c++) {
            int v = int4 ? (int)(rng() % 16) - 8 : (int)(rng() % 255) - 127;
            sum += v;
            if (int4) {
                uint8_t *b = (uint8_t *)&t.codes[r * stride + c / 2];
                if (c & 1)
                    *b |= (uint8_t)((v & 15) << 4);
                else
                    *b = (uint8_t)(v & 15);
            } else {
                t.codes[r * stride + c] = (int8_t)v;
            }
        }
        t.row_sums[r] = sum;
        for (uint64_t g = 0; g < groups; g++) t.scales[r * groups + g] = (float)((int)(rng() % 200) - 100) / 64.0f;
    }
    snprintf(t.name, sizeof t.name, "blk.0.test_%llux%llu", (unsigned long long)N, (unsigned long long)K);
    return t;
}

// The code of row r, column c, read from the layout on its own.
static int code(const npu_tensor *t, uint64_t r, uint64_t c) {
    if (!t->int4) return t->codes[r * t->k + c];
    uint8_t b = (uint8_t)t->codes[r * ((t->k + 1) / 2) + c / 2];
    int v = (c & 1) ? b >> 4 : b & 15;
    return v >= 8 ? v - 16 : v;
}

// One line per staged tensor: its cut, then each slice as
// row0,k0,k,n,core,out_slot.
static std::string describe(const orvex_npu *e, int id) {
    const npu_tensor_slot *s = &e->slots[id];
    char buf[160];
    snprintf(buf, sizeof buf, "nk=%u nc=%u np=%u", s->kslices, s->nchunks, s->npu_rows);
    std::string out = buf;
    for (uint32_t i = 0; i < s->n_slices; i++) {
        const npu_slice *sl = &e->slices[s->first_slice + i];
        snprintf(buf, sizeof buf, " | %u,%u,%u,%u,c%u,o%u", sl->row0, sl->k0, sl->desc.shape.k, sl->desc.shape.n,
                 sl->core, sl->out_slot);
        out += buf;
    }
    return out;
}

// Structural checks of a staged slot against its tensor: every slice's
// descriptor, buffers and group scales, the per-core sums and the CPU
// share's codes.
static void check_slot(const orvex_npu *e, int id) {
    const npu_tensor_slot *s = &e->slots[id];
    const npu_tensor *t = s->tensor;
    ASSERT_TRUE(t);
    EXPECT_EQ(s->n_slices, s->kslices * s->nchunks);
    const char *fit = getenv("ORVEX_NPU_OUT_FIT");
    const uint32_t out_rows = s->npu_rows < e->nmax ? s->npu_rows : e->nmax;
    EXPECT_EQ(s->out_stride, fit && (!*fit || *fit == '0') ? e->out_stride_max : 4 * out_rows);
    const bool grouped = e->w4 && t->group > 0 && t->group < t->k;
    double mb[2] = {0, 0};
    uint32_t count[2] = {0, 0};
    uint32_t next_slot[2] = {0, 0};
    for (uint32_t i = 0; i < s->n_slices; i++) {
        const npu_slice *sl = &e->slices[s->first_slice + i];
        const uint32_t ks = i / s->nchunks, c = i % s->nchunks;
        EXPECT_EQ(sl->row0, c * e->nmax) << i;
        EXPECT_LT(sl->core, e->ndev) << i;
        EXPECT_EQ(sl->out_slot, next_slot[sl->core]++) << i;
        const orvex_mm_desc &d = sl->desc;
        EXPECT_EQ(d.shape.m, 1u);
        EXPECT_EQ(d.shape.wtype, e->w4);
        EXPECT_EQ(d.shape.atype, 2 * e->w4);
        EXPECT_EQ(d.in_zero, 128);
        EXPECT_EQ(d.coef_zero, 128);
        EXPECT_EQ(d.out_zero, 0);
        EXPECT_EQ(d.wide_out, 1u);
        EXPECT_EQ(d.ch_scales, nullptr);
        EXPECT_EQ(d.cbuf_window, getenv("ORVEX_CBUF_SWAP") ? 1 - sl->core : sl->core);
        EXPECT_EQ(d.in_addr, (uint32_t)(e->in_bo[sl->core].npu_addr + (uint64_t)ks * e->in_stride));
        EXPECT_EQ(d.w_addr, (uint32_t)sl->weight_bo.npu_addr);
        EXPECT_EQ(d.coef_addr, (uint32_t)sl->coef_bo.npu_addr);
        EXPECT_EQ(d.out_addr, (uint32_t)(s->out_bo[sl->core].npu_addr + (uint64_t)sl->out_slot * s->out_stride));
        EXPECT_EQ(sl->weight_bo.size, orvex_weight_bytes(&d.shape) + 4096);
        EXPECT_EQ(sl->coef_bo.size, orvex_coef_bytes(&d) + 4096);
        EXPECT_EQ(sl->regcmd_bo.size, 4096u);
        EXPECT_GT(sl->words, 0u);
        EXPECT_LE(sl->words, 512u);
        if (grouped) {
            ASSERT_TRUE(sl->group_scales) << i;
            const uint64_t groups = t->k / t->group;
            EXPECT_EQ(sl->k0 % t->group, 0u);
            for (uint32_t j = 0; j < d.shape.n; j++)
                EXPECT_EQ(sl->group_scales[j], t->scales[(sl->row0 + j) * groups + sl->k0 / t->group]) << i << " " << j;
        } else {
            EXPECT_EQ(sl->group_scales, nullptr);
        }
        double m = (double)d.shape.k * d.shape.n / 1e6;
        if (e->w4) m /= 2;
        mb[sl->core] += m;
        count[sl->core]++;
    }
    for (uint32_t c = 0; c < 2; c++) {
        EXPECT_EQ(s->core_slices[c], count[c]);
        EXPECT_DOUBLE_EQ(s->core_mb[c], mb[c]);
        if (c < e->ndev) EXPECT_EQ(s->out_bo[c].size, (uint64_t)s->out_stride * (count[c] + 1) + 4096);
        else EXPECT_EQ(s->out_bo[c].handle, 0u);
    }
    double want_mb = (double)s->npu_rows * (double)t->k / 1e6;
    if (e->w4) want_mb /= 2;
    EXPECT_DOUBLE_EQ(s->mb, want_mb);
    if (s->npu_rows < t->rows) {
        ASSERT_TRUE(s->cpu_codes);
        const uint64_t rb = (t->k + 1) / 2;
        EXPECT_EQ(memcmp(s->cpu_codes, t->codes + s->npu_rows * rb, (t->rows - s->npu_rows) * rb), 0);
    } else {
        EXPECT_EQ(s->cpu_codes, nullptr);
    }
}

// ---------------------------------------------------------------------------
// Running staged slices on the model

// Packs one activation into each core's input buffer (every K slice at its
// region), submits every slice of the slot as the one-token job of its
// core, waits, and compares each slice's output words with a naive sum over
// the slice's own codes: exact 32-bit sums on an int8 engine, float sums of
// exact halves on an int4 engine (exact as well at these sizes).
// The CBUF window in a staged slice's own stream words: the first window
// on core 0 and the second (bank 7) on core 1, exchanged under
// ORVEX_CBUF_SWAP. The model runs a product in either window, so only this
// pins each core's choice.
static void expect_core_window(const npu_slice *sl, const char *what) {
    const bool second = (sl->core == 1) != (getenv("ORVEX_CBUF_SWAP") != nullptr);
    struct Reg {
        uint32_t unit, reg, first, second;
        int times;
    } regs[] = {
        {0x0201, 0x1038, 7, 0x10e, 2},
        {0x0201, 0x1018, 0x40000404, 0x4000040b, 1},
        {0x0201, 0x1040, 0x10000000, 0x2c001c00, 1},
        {0x0401, 0x2818, 0, 0x1c000000, sl->desc.shape.wtype ? 1 : 0},
        {0x0401, 0x2820, 0, 0x38, sl->desc.shape.wtype ? 1 : 0},
    };
    const uint64_t *w = (const uint64_t *)sl->regcmd_bo.map;
    ASSERT_TRUE(w) << what;
    for (const Reg &r : regs) {
        int seen = 0;
        for (uint32_t i = 0; i < sl->words; i++) {
            if ((w[i] >> 48) != r.unit || (w[i] & 0xffff) != r.reg) continue;
            seen++;
            EXPECT_EQ((uint32_t)(w[i] >> 16), second ? r.second : r.first)
                << what << ": core " << sl->core << " register 0x" << std::hex << r.reg;
        }
        EXPECT_EQ(seen, r.times) << what << ": register 0x" << std::hex << r.reg;
    }
    // CNA 0x103c: the bank in its low half.
    for (uint32_t i = 0; i < sl->words; i++)
        if ((w[i] >> 48) == 0x0201 && (w[i] & 0xffff) == 0x103c) {
            EXPECT_EQ((uint32_t)(w[i] >> 16) & 0xffff, second ? 0x1c00u : 0u) << what << ": core " << sl->core;
        }
}

static void run_slot_and_check(orvex_npu *e, int id, unsigned seed) {
    const npu_tensor_slot *s = &e->slots[id];
    for (uint32_t i = 0; i < s->n_slices; i++)
        expect_core_window(&e->slices[s->first_slice + i], ("slot " + std::to_string(id) + " slice " + std::to_string(i)).c_str());
    const npu_tensor *t = s->tensor;
    const uint64_t K = t->k;
    std::mt19937 rng(seed);
    std::vector<int> a8(K);
    std::vector<float> af(K);
    for (uint64_t j = 0; j < K; j++) {
        a8[j] = (int)(rng() % 255) - 127;
        af[j] = (float)((int)(rng() % 128) - 64) / 16.0f;
    }
    // Input.
    for (uint32_t d = 0; d < e->ndev; d++) {
        ASSERT_EQ(orvex_bo_prep(e->devices[d], &e->in_bo[d], 1000000000ll), 0);
        for (uint32_t ks = 0; ks < s->kslices; ks++) {
            const npu_slice *first = &e->slices[s->first_slice + ks * s->nchunks];
            uint8_t *dst = (uint8_t *)e->in_bo[d].map + (uint64_t)ks * e->in_stride;
            const uint32_t k = first->desc.shape.k, k0 = first->k0;
            if (e->w4) {
                ASSERT_EQ(orvex_pack_input_f16(&first->desc.shape, af.data() + k0, dst, e->in_stride), 0);
            } else {
                std::vector<uint8_t> bytes(k);
                for (uint32_t l = 0; l < k; l++) bytes[l] = (uint8_t)(a8[k0 + l] + 128);
                ASSERT_EQ(orvex_pack_input(&first->desc.shape, bytes.data(), dst, e->in_stride, 128), 0);
            }
        }
        ASSERT_EQ(orvex_bo_fini(e->devices[d], &e->in_bo[d]), 0);
    }
    // One job per core.
    uint32_t mask = 0;
    for (uint32_t d = 0; d < e->ndev; d++) {
        std::vector<orvex_task> tasks;
        std::vector<uint32_t> in = {e->in_bo[d].handle};
        for (uint32_t i = 0; i < s->n_slices; i++) {
            const npu_slice *sl = &e->slices[s->first_slice + i];
            if (sl->core != d) continue;
            tasks.push_back({(uint32_t)sl->regcmd_bo.npu_addr, sl->words});
            in.push_back(sl->weight_bo.handle);
            in.push_back(sl->coef_bo.handle);
        }
        if (tasks.empty()) continue;
        uint32_t out = s->out_bo[d].handle;
        orvex_job_desc job = {tasks.data(), (uint32_t)tasks.size(), in.data(), (uint32_t)in.size(), &out, 1};
        ASSERT_EQ(orvex_submit_jobs(e->devices[d], &job, 1), 0);
        mask |= 1u << d;
    }
    for (uint32_t d = 0; d < e->ndev; d++) {
        if (mask & (1u << d)) {
            ASSERT_EQ(orvex_bo_prep(e->devices[d], &e->slots[id].out_bo[d], 2000000000ll), 0);
        }
    }
    // Every slice's sums.
    for (uint32_t i = 0; i < s->n_slices; i++) {
        const npu_slice *sl = &e->slices[s->first_slice + i];
        const uint8_t *base = (const uint8_t *)s->out_bo[sl->core].map + (uint64_t)sl->out_slot * s->out_stride;
        for (uint32_t j = 0; j < sl->desc.shape.n; j++) {
            const uint64_t r = sl->row0 + j;
            int64_t isum = 0;
            double fsum = 0;
            for (uint32_t l = 0; l < sl->desc.shape.k; l++) {
                const int q = code(t, r, sl->k0 + l);
                isum += (int64_t)q * a8[sl->k0 + l];
                fsum += (double)q * (double)af[sl->k0 + l];
            }
            if (e->w4) {
                float got;
                memcpy(&got, base + 4 * j, 4);
                ASSERT_EQ((double)got, (double)(float)fsum) << "slot " << id << " slice " << i << " row " << r;
            } else {
                int32_t got;
                memcpy(&got, base + 4 * j, 4);
                ASSERT_EQ((int64_t)got, isum) << "slot " << id << " slice " << i << " row " << r;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The cut: slices, chunks, widths, cores and the CPU share

// STAGE_TENSORS lists "N:K:G:bits" items separated by ';' (G 0 means K);
// the child stages each on one engine and prints one line per tensor (or
// "refused"), then the KFIT counters.
TEST(NpuStageCut, Table) {
    if (in_child()) {
        const int width = env_int("STAGE_WIDTH", 0);
        orvex_npu *e = orvex_npu_open_mode(env_int("STAGE_MAX_K", 8192), env_int("STAGE_MAX_N", 1024), 20, width);
        ASSERT_TRUE(e);
        std::vector<npu_tensor> ts;
        ts.reserve(20);
        std::string spec = getenv("STAGE_TENSORS");
        unsigned seed = 1;
        for (size_t p = 0; p < spec.size();) {
            size_t q = spec.find(';', p);
            if (q == std::string::npos) q = spec.size();
            unsigned long long N, K, G;
            int bits;
            ASSERT_EQ(sscanf(spec.substr(p, q - p).c_str(), "%llu:%llu:%llu:%d", &N, &K, &G, &bits), 4);
            ts.push_back(make_tensor(N, K, G ? G : K, bits == 4, seed++));
            int id = orvex_npu_add(e, &ts.back());
            if (id < 0) {
                printf("CUT refused\n");
            } else {
                check_slot(e, id);
                printf("CUT %s\n", describe(e, id).c_str());
            }
            p = q + 1;
        }
        printf("CUT kfit %u of %u\n", e->kfit_narrowed, e->kfit_seen);
        orvex_npu_close(e);
        for (auto &t : ts) npu_tensor_free(&t);
        return;
    }
    struct Case {
        const char *what;
        const char *width, *max_k, *max_n;
        EnvList env;
        const char *tensors;
        const char *want;
    } cases[] = {
        // K 5000 against KMAX 4096, one scale a row: the cheaper second
        // slice goes to the idle core.
        {"int8 5000", "0", "8192", "1024", {}, "32:5000:0:8",
         "nk=2 nc=1 np=32 | 0,0,4096,32,c0,o0 | 0,4096,904,32,c1,o0\nkfit 0 of 0\n"},
        {"int8 5000 kfit", "0", "8192", "1024", {{"ORVEX_NPU_KFIT", "1"}}, "32:5000:0:8",
         "nk=1 nc=1 np=32 | 0,0,5000,32,c0,o0\nkfit 1 of 1\n"},
        {"int8 5000 even", "0", "8192", "1024", {{"ORVEX_NPU_EVEN_KS", "1"}}, "32:5000:0:8",
         "nk=2 nc=1 np=32 | 0,0,2528,32,c0,o0 | 0,2528,2472,32,c1,o0\nkfit 0 of 0\n"},
        // KFIT wins over EVEN_KS; a multiple of KMAX is not narrowed.
        {"int8 kfit even", "0", "8192", "1024", {{"ORVEX_NPU_KFIT", "1"}, {"ORVEX_NPU_EVEN_KS", "1"}},
         "32:5000:0:8;32:8192:0:8",
         "nk=1 nc=1 np=32 | 0,0,5000,32,c0,o0\nnk=2 nc=1 np=32 | 0,0,4096,32,c0,o0 | 0,4096,4096,32,c1,o0\n"
         "kfit 1 of 2\n"},
        // Even slices: ceil(K / nk) rounded up to 32, the last takes the rest.
        {"int8 even 8200", "0", "8200", "1024", {{"ORVEX_NPU_EVEN_KS", "1"}}, "16:8200:0:8",
         "nk=3 nc=1 np=16 | 0,0,2752,16,c0,o0 | 0,2752,2752,16,c1,o0 | 0,5504,2696,16,c0,o1\nkfit 0 of 0\n"},
        // Grouped int4: one slice per group of 1024, dealt in turn.
        {"int4 grouped", "1", "8192", "1024", {{"ORVEX_NPU_KMAX", "1024"}}, "32:3072:1024:4",
         "nk=3 nc=1 np=32 | 0,0,1024,32,c0,o0 | 0,1024,1024,32,c1,o0 | 0,2048,1024,32,c0,o1\nkfit 0 of 0\n"},
        // Grouped tensors keep their group width under EVEN_KS and KFIT.
        {"int4 grouped even", "1", "8192", "1024", {{"ORVEX_NPU_KMAX", "1024"}, {"ORVEX_NPU_EVEN_KS", "1"}},
         "32:3072:1024:4",
         "nk=3 nc=1 np=32 | 0,0,1024,32,c0,o0 | 0,1024,1024,32,c1,o0 | 0,2048,1024,32,c0,o1\nkfit 0 of 0\n"},
        {"int4 grouped kfit", "1", "8192", "1024", {{"ORVEX_NPU_KMAX", "1024"}, {"ORVEX_NPU_KFIT", "1"}},
         "32:3072:1024:4;32:2560:0:4",
         "nk=3 nc=1 np=32 | 0,0,1024,32,c0,o0 | 0,1024,1024,32,c1,o0 | 0,2048,1024,32,c0,o1\n"
         "nk=2 nc=1 np=32 | 0,0,1024,32,c0,o0 | 0,1024,1536,32,c1,o0\nkfit 1 of 2\n"},
        // int4 ungrouped: K slices of KMAX.
        {"int4 ungrouped", "1", "8192", "1024", {{"ORVEX_NPU_KMAX", "1024"}}, "32:2048:0:4",
         "nk=2 nc=1 np=32 | 0,0,1024,32,c0,o0 | 0,1024,1024,32,c1,o0\nkfit 0 of 0\n"},
        // 4-bit codes on an int8 engine, one scale a row.
        {"int8 engine 4-bit codes", "0", "8192", "1024", {}, "32:96:0:4",
         "nk=1 nc=1 np=32 | 0,0,96,32,c0,o0\nkfit 0 of 0\n"},
        // N chunks of NMAX; a tie goes to core 0.
        {"int8 20000 rows", "0", "64", "20000", {}, "20000:64:0:8",
         "nk=1 nc=3 np=20000 | 0,0,64,8192,c0,o0 | 8192,0,64,8192,c1,o0 | 16384,0,64,3616,c0,o1\nkfit 0 of 0\n"},
        // The cost deal over K slices and N chunks of unequal cost.
        {"int8 slices by chunks", "0", "256", "128", {{"ORVEX_NPU_KMAX", "64"}, {"ORVEX_NPU_NMAX", "48"}},
         "100:150:0:8;52:128:0:8",
         "nk=3 nc=3 np=100 | 0,0,64,48,c0,o0 | 48,0,64,48,c1,o0 | 96,0,64,4,c0,o1 | 0,64,64,48,c1,o1"
         " | 48,64,64,48,c0,o2 | 96,64,64,4,c1,o2 | 0,128,22,48,c0,o3 | 48,128,22,48,c1,o3 | 96,128,22,4,c0,o4\n"
         "nk=2 nc=2 np=52 | 0,0,64,48,c0,o0 | 48,0,64,4,c1,o0 | 0,64,64,48,c1,o1 | 48,64,64,4,c0,o1\n"
         "kfit 0 of 0\n"},
        // One device: everything on core 0.
        {"one device", "1", "8192", "1024", {{"ORVEX_NPU_ONEDEV", "1"}, {"ORVEX_NPU_KMAX", "1024"}}, "32:3072:1024:4",
         "nk=3 nc=1 np=32 | 0,0,1024,32,c0,o0 | 0,1024,1024,32,c0,o1 | 0,2048,1024,32,c0,o2\nkfit 0 of 0\n"},
        // The index deal: (ks x nc + c) mod 2 whatever the costs.
        {"deal index", "0", "256", "128",
         {{"ORVEX_NPU_DEAL_INDEX", "1"}, {"ORVEX_NPU_KMAX", "64"}, {"ORVEX_NPU_NMAX", "48"}},
         "52:128:0:8;16:100:0:8",
         "nk=2 nc=2 np=52 | 0,0,64,48,c0,o0 | 48,0,64,4,c1,o0 | 0,64,64,48,c0,o1 | 48,64,64,4,c1,o1\n"
         "nk=2 nc=1 np=16 | 0,0,64,16,c0,o0 | 0,64,36,16,c1,o0\nkfit 0 of 0\n"},
        // The running sums carry over between tensors of one K and start
        // again for another K.
        {"deal carries", "0", "8192", "1024", {}, "32:64:0:8;32:64:0:8;32:64:0:8;32:128:0:8;32:128:0:8",
         "nk=1 nc=1 np=32 | 0,0,64,32,c0,o0\nnk=1 nc=1 np=32 | 0,0,64,32,c1,o0\n"
         "nk=1 nc=1 np=32 | 0,0,64,32,c0,o0\nnk=1 nc=1 np=32 | 0,0,128,32,c0,o0\n"
         "nk=1 nc=1 np=32 | 0,0,128,32,c1,o0\nkfit 0 of 0\n"},
        // The CPU share of grouped int4 tensors at several fractions:
        // floor(N (1 - f)) down to a multiple of 16, at least 16.
        {"cpu frac 0.25 N 100", "1", "256", "128", {{"ORVEX_NPU_CPU_FRAC", "0.25"}, {"ORVEX_NPU_KMAX", "32"}},
         "100:64:32:4", "nk=2 nc=1 np=64 | 0,0,32,64,c0,o0 | 0,32,32,64,c1,o0\nkfit 0 of 0\n"},
        {"cpu frac 0.1", "1", "256", "128", {{"ORVEX_NPU_CPU_FRAC", "0.1"}, {"ORVEX_NPU_KMAX", "32"}}, "112:64:32:4",
         "nk=2 nc=1 np=96 | 0,0,32,96,c0,o0 | 0,32,32,96,c1,o0\nkfit 0 of 0\n"},
        {"cpu frac 0.5", "1", "256", "128", {{"ORVEX_NPU_CPU_FRAC", "0.5"}, {"ORVEX_NPU_KMAX", "32"}}, "112:64:32:4",
         "nk=2 nc=1 np=48 | 0,0,32,48,c0,o0 | 0,32,32,48,c1,o0\nkfit 0 of 0\n"},
        {"cpu frac 2 is 0.9", "1", "256", "128", {{"ORVEX_NPU_CPU_FRAC", "2"}, {"ORVEX_NPU_KMAX", "32"}},
         "112:64:32:4", "nk=2 nc=1 np=16 | 0,0,32,16,c0,o0 | 0,32,32,16,c1,o0\nkfit 0 of 0\n"},
        {"cpu frac -1 is 0", "1", "256", "128", {{"ORVEX_NPU_CPU_FRAC", "-1"}, {"ORVEX_NPU_KMAX", "32"}},
         "112:64:32:4", "nk=2 nc=1 np=112 | 0,0,32,112,c0,o0 | 0,32,32,112,c1,o0\nkfit 0 of 0\n"},
        // Below 64 rows, with PLAIN, and for ungrouped tensors: no share.
        {"cpu frac small", "1", "256", "128", {{"ORVEX_NPU_CPU_FRAC", "0.25"}, {"ORVEX_NPU_KMAX", "32"}},
         "48:64:32:4", "nk=2 nc=1 np=48 | 0,0,32,48,c0,o0 | 0,32,32,48,c1,o0\nkfit 0 of 0\n"},
        {"cpu frac plain", "1", "256", "128",
         {{"ORVEX_NPU_CPU_FRAC", "0.25"}, {"ORVEX_NPU_PLAIN", "1"}, {"ORVEX_NPU_KMAX", "32"}}, "112:64:32:4",
         "nk=2 nc=1 np=112 | 0,0,32,112,c0,o0 | 0,32,32,112,c1,o0\nkfit 0 of 0\n"},
        {"cpu frac ungrouped", "1", "256", "128", {{"ORVEX_NPU_CPU_FRAC", "0.25"}, {"ORVEX_NPU_KMAX", "32"}},
         "112:64:0:4", "nk=2 nc=1 np=112 | 0,0,32,112,c0,o0 | 0,32,32,112,c1,o0\nkfit 0 of 0\n"},
        // The CPU share with N chunks; the last chunk of 4 rows of the
        // first tensor is not whole tiles.
        {"cpu frac chunks", "1", "256", "128",
         {{"ORVEX_NPU_CPU_FRAC", "0.25"}, {"ORVEX_NPU_KMAX", "32"}, {"ORVEX_NPU_NMAX", "32"}},
         "100:32:0:4;100:64:32:4",
         "refused\nnk=2 nc=2 np=64 | 0,0,32,32,c0,o0 | 32,0,32,32,c1,o0 | 0,32,32,32,c0,o1 | 32,32,32,32,c1,o1\n"
         "kfit 0 of 0\n"},
    };
    for (const Case &c : cases) {
        EnvList env = c.env;
        env.push_back({"STAGE_TENSORS", c.tensors});
        env.push_back({"STAGE_WIDTH", c.width});
        env.push_back({"STAGE_MAX_K", c.max_k});
        env.push_back({"STAGE_MAX_N", c.max_n});
        ModelRun m = run_under_model(env, std::string(".") + c.what);
        EXPECT_EQ(tagged(m.r.out, "CUT "), c.want) << c.what << "\n" << m.r.out << m.r.err;
        expect_all_released(m.log, c.what);
    }
}

// The plan alone, where staging itself would refuse the shape on an int4
// engine (50 rows are not whole tiles): a grouped tensor under 64 rows has
// no CPU share.
TEST(NpuStageCut, PlanWithoutStaging) {
    if (in_child()) {
        orvex_npu *e = orvex_npu_open_mode(4096, 1024, 4, 1);
        ASSERT_TRUE(e);
        npu_tensor t = make_tensor(50, 64, 32, 1, 3);
        npu_stage_plan p;
        npu_stage_plan_of(e, &t, &p);
        EXPECT_EQ(p.grouped, 1u);
        EXPECT_EQ(p.width, 32u);
        EXPECT_EQ(p.nk, 2u);
        EXPECT_EQ(p.npu_rows, 50u);
        EXPECT_EQ(p.nc, 1u);
        npu_tensor_free(&t);
        t = make_tensor(100, 3000, 1000, 1, 4);
        npu_stage_plan_of(e, &t, &p);
        EXPECT_EQ(p.grouped, 1u);
        EXPECT_EQ(p.nk, 3u);
        EXPECT_EQ(p.width, 1000u);
        EXPECT_EQ(p.npu_rows, 64u);
        for (uint32_t ks = 0; ks < 3; ks++) EXPECT_EQ(slice_k(e, &t, 3000, 3, ks), 1000u);
        npu_tensor_free(&t);
        orvex_npu_close(e);
        return;
    }
    run_under_model({{"ORVEX_NPU_CPU_FRAC", "0.25"}, {"ORVEX_NPU_KMAX", "1024"}});
}

// The sixteenth tensor staged prints the staging line with 16, once.
TEST(NpuStageCut, SixteenthTensorPrintsTheStagingLine) {
    if (in_child()) {
        orvex_npu *e = orvex_npu_open_mode(64, 32, 20, 0);
        ASSERT_TRUE(e);
        std::vector<npu_tensor> ts;
        for (unsigned i = 0; i < 17; i++) ts.push_back(make_tensor(32, 64, 64, 0, i));
        for (unsigned i = 0; i < 17; i++) {
            ASSERT_EQ(orvex_npu_add(e, &ts[i]), (int)i);
            if (i == 14) fprintf(stderr, "after 15\n");
        }
        EXPECT_GT(e->add_us, 0);
        EXPECT_GT(e->first_add_us, 0);
        orvex_npu_close(e);
        for (auto &t : ts) npu_tensor_free(&t);
        return;
    }
    ModelRun m = run_under_model({});
    EXPECT_EQ(count_of(m.r.err, "orvex NPU: 16 tensors staged, "), 1u) << m.r.err;
    EXPECT_EQ(count_of(m.r.err, "tensors staged"), 1u) << m.r.err;
    EXPECT_LT(m.r.err.find("after 15"), m.r.err.find("orvex NPU: 16 tensors staged, ")) << m.r.err;
    EXPECT_NE(m.r.err.find(" ms adding and "), std::string::npos) << m.r.err;
    EXPECT_NE(m.r.err.find(" ms quantising\n"), std::string::npos) << m.r.err;
}

// ---------------------------------------------------------------------------
// The staged pieces on the model

// Each configuration stages a few tensors and runs every slice of each on
// the model: its weights, coefficient table and stream give that slice's
// exact sums.
TEST(NpuStageRun, EverySliceGivesItsSums) {
    if (in_child()) {
        const int width = env_int("STAGE_WIDTH", 0);
        if (getenv("STAGE_THREADS")) {
            ASSERT_EQ(orvex_threads_start(env_int("STAGE_THREADS", 1)), env_int("STAGE_THREADS", 1));
        }
        orvex_npu *e = orvex_npu_open_mode(512, 256, 8, width);
        ASSERT_TRUE(e);
        std::vector<npu_tensor> ts;
        ts.reserve(8);
        if (width == 0) {
            ts.push_back(make_tensor(100, 150, 150, 0, 11));   // 8-bit codes, odd sizes
            ts.push_back(make_tensor(37, 200, 200, 1, 12));    // 4-bit codes, one scale a row
            ts.push_back(make_tensor(96, 64, 64, 0, 13));      // one slice
            ts.push_back(make_tensor(256, 512, 512, 0, 14));   // the largest the engine takes
        } else {
            ts.push_back(make_tensor(96, 128, 64, 1, 21));     // grouped
            ts.push_back(make_tensor(128, 128, 128, 1, 22));   // one scale a row
            ts.push_back(make_tensor(144, 256, 32, 1, 23));    // groups of 32
            ts.push_back(make_tensor(256, 512, 64, 1, 24));
        }
        for (size_t i = 0; i < ts.size(); i++) {
            int id = orvex_npu_add(e, &ts[i]);
            ASSERT_EQ(id, (int)i) << getenv("STAGE_TAG");
            check_slot(e, id);
        }
        printf("SLICES %u\n", e->nslices);
        for (size_t i = 0; i < ts.size(); i++) run_slot_and_check(e, (int)i, 100 + (unsigned)i);
        // Twice, with another activation: the staged pieces are reused.
        for (size_t i = 0; i < ts.size(); i++) run_slot_and_check(e, (int)i, 200 + (unsigned)i);
        orvex_npu_close(e);
        for (auto &t : ts) npu_tensor_free(&t);
        return;
    }
    struct Case {
        const char *tag, *width;
        EnvList env;
    } cases[] = {
        {"int8", "0", {{"ORVEX_NPU_KMAX", "64"}, {"ORVEX_NPU_NMAX", "48"}}},
        {"int8 kfit", "0", {{"ORVEX_NPU_KMAX", "64"}, {"ORVEX_NPU_NMAX", "48"}, {"ORVEX_NPU_KFIT", "1"}}},
        {"int8 even", "0", {{"ORVEX_NPU_KMAX", "64"}, {"ORVEX_NPU_NMAX", "48"}, {"ORVEX_NPU_EVEN_KS", "1"}}},
        {"int8 one device", "0", {{"ORVEX_NPU_KMAX", "64"}, {"ORVEX_NPU_NMAX", "48"}, {"ORVEX_NPU_ONEDEV", "1"}}},
        {"int8 cbuf swap", "0", {{"ORVEX_NPU_KMAX", "96"}, {"ORVEX_CBUF_SWAP", ""}}},
        {"int8 serial no fit", "0", {{"ORVEX_NPU_KMAX", "64"}, {"ORVEX_NPU_PLAIN", "1"}, {"ORVEX_NPU_OUT_FIT", "0"}}},
        {"int8 wide", "0", {}},
        {"int8 pooled packing", "0", {{"ORVEX_NPU_KMAX", "64"}, {"STAGE_THREADS", "4"}, {"ORVEX_CPUS", "off"}}},
        {"int4 pooled packing", "1", {{"ORVEX_NPU_KMAX", "64"}, {"STAGE_THREADS", "4"}, {"ORVEX_CPUS", "off"}}},
        {"int4", "1", {{"ORVEX_NPU_KMAX", "64"}, {"ORVEX_NPU_NMAX", "48"}}},
        {"int4 cpu share", "1", {{"ORVEX_NPU_KMAX", "64"}, {"ORVEX_NPU_NMAX", "48"}, {"ORVEX_NPU_CPU_FRAC", "0.3"}}},
        {"int4 one device", "1", {{"ORVEX_NPU_KMAX", "64"}, {"ORVEX_NPU_ONEDEV", "1"}}},
    };
    for (const Case &c : cases) {
        EnvList env = c.env;
        env.push_back({"STAGE_WIDTH", c.width});
        env.push_back({"STAGE_TAG", c.tag});
        ModelRun m = run_under_model(env, std::string(".") + c.tag);
        EXPECT_EQ(m.r.err.find("NOT on the NPU"), std::string::npos) << c.tag << "\n" << m.r.err;
        expect_all_released(m.log, c.tag);
        // Every slice ran, twice.
        const std::string n = tagged(m.r.out, "SLICES ");
        EXPECT_EQ(std::to_string(log_lines(m.log, "task ").size() / 2) + "\n", n) << c.tag;
        EXPECT_EQ(m.log.find("failed"), std::string::npos) << c.tag;
    }
}

// The coefficient tables are built without the lift, and the variable that
// says so is gone again afterwards.
TEST(NpuStageRun, NoLiftIsSetOnlyAroundTheBuild) {
    if (in_child()) {
        orvex_npu *e = orvex_npu_open_mode(64, 32, 2, 0);
        ASSERT_TRUE(e);
        npu_tensor t = make_tensor(32, 64, 64, 0, 5);
        ASSERT_EQ(orvex_npu_add(e, &t), 0);
        EXPECT_EQ(getenv("ORVEX_NO_LIFT"), nullptr);
        const npu_slice *s = &e->slices[0];
        ASSERT_EQ(orvex_bo_prep(e->devices[s->core], (orvex_bo *)&s->coef_bo, 1000000000ll), 0);
        const int32_t *bias = (const int32_t *)s->coef_bo.map;
        for (int l = 0; l < 8; l++) EXPECT_EQ(bias[l], 0) << l;
        run_slot_and_check(e, 0, 9);
        orvex_npu_close(e);
        npu_tensor_free(&t);
        return;
    }
    run_under_model({});
}

// ---------------------------------------------------------------------------
// Refusals

// The child opens an engine, optionally prepares it (STAGE_PRE), stages the
// case's tensor and expects -1 with the counts unchanged and no buffer of
// it alive; then (unless STAGE_NO_AFTER) stages a good tensor, which must
// take the next slot and run correctly.
TEST(NpuStageRefusal, Table) {
    if (in_child()) {
        const int width = env_int("STAGE_WIDTH", 0);
        orvex_npu *e = orvex_npu_open_mode(env_int("STAGE_MAX_K", 8192), env_int("STAGE_MAX_N", 1024),
                                           env_int("STAGE_SLOTS", 4), width);
        ASSERT_TRUE(e);
        const char *pre = getenv("STAGE_PRE");
        pre = pre ? pre : "";
        npu_tensor good = make_tensor(48, 128, 128, width, 77);
        npu_tensor first = make_tensor(32, 64, 64, width, 78);
        if (strstr(pre, "first")) {
            ASSERT_EQ(orvex_npu_add(e, &first), 0);
        }
        if (strstr(pre, "retire")) e->retired = 1;
        const uint32_t room = e->kslice_room;
        if (strstr(pre, "room")) e->kslice_room = 1;
        unsigned long long N, K, G;
        int bits;
        ASSERT_EQ(sscanf(getenv("STAGE_TENSOR"), "%llu:%llu:%llu:%d", &N, &K, &G, &bits), 4);
        npu_tensor t = make_tensor(N, K, G ? G : K, bits == 4, 79);
        if (strstr(pre, "awq")) {
            t.awq = (float *)malloc(K * sizeof(float));
            for (uint64_t j = 0; j < K; j++) t.awq[j] = 1.0f;
            t.awq_hash = 1;
        }
        if (const char *f = getenv("STAGE_FAIL_ALLOC")) orvex_npu_stage_fail_alloc((unsigned)atoi(f));
        const uint32_t nslots = e->nslots, nslices = e->nslices;
        const uint64_t staged = e->slices_staged;
        const double d0 = e->deal_sum[0], d1 = e->deal_sum[1];
        const uint64_t dk = e->deal_k;
        EXPECT_EQ(orvex_npu_add(e, &t), -1);
        orvex_npu_stage_fail_alloc(0);
        EXPECT_EQ(e->nslots, nslots);
        EXPECT_EQ(e->nslices, nslices);
        EXPECT_EQ(e->slices_staged, staged);
        EXPECT_EQ(e->deal_sum[0], d0);
        EXPECT_EQ(e->deal_sum[1], d1);
        EXPECT_EQ(e->deal_k, dk);
        if (nslots < e->slot_cap) {
            const npu_tensor_slot *s = &e->slots[nslots];
            EXPECT_EQ(s->out_bo[0].handle, 0u);
            EXPECT_EQ(s->out_bo[1].handle, 0u);
            EXPECT_EQ(s->cpu_codes, nullptr);
            EXPECT_EQ(s->tensor, nullptr);
        }
        for (uint32_t i = nslices; i < e->slice_cap; i++) {
            EXPECT_EQ(e->slices[i].weight_bo.handle, 0u) << i;
            EXPECT_EQ(e->slices[i].coef_bo.handle, 0u) << i;
            EXPECT_EQ(e->slices[i].regcmd_bo.handle, 0u) << i;
            EXPECT_EQ(e->slices[i].group_scales, nullptr) << i;
        }
        // Every buffer the model still holds belongs to the open and to the
        // slots staged before.
        {
            size_t live = 0;
            for (uint32_t d = 0; d < e->ndev; d++) live += (e->devices[d]->scratch.handle != 0) + 1;
            for (uint32_t i = 0; i < e->nslots; i++) live += e->ndev;
            live += 3 * (size_t)e->nslices;
            const std::string log = read_log(getenv("NPUSIM_LOG"));
            size_t created = 0;
            for (const auto &l : log_lines(log, "create "))
                if (l.find("refused") == std::string::npos) created++;
            EXPECT_EQ(created - log_lines(log, "gem_close ").size(), live) << log;
            printf("live after refusal %zu\n", live);
            fflush(stdout);
        }
        if (!getenv("STAGE_NO_AFTER")) {
            e->kslice_room = room;
            // The same tensor again: a failure that came from outside
            // (a buffer or an allocation) does not come back; a shape the
            // engine cannot take is refused again with nothing made.
            int again = orvex_npu_add(e, &t);
            if (getenv("STAGE_RETRY_OK")) {
                ASSERT_EQ(again, (int)nslots);
                check_slot(e, again);
                run_slot_and_check(e, again, 4);
            } else {
                EXPECT_EQ(again, -1);
                EXPECT_EQ(e->nslots, nslots);
                EXPECT_EQ(e->nslices, nslices);
            }
            const uint32_t next = e->nslots;
            int id = orvex_npu_add(e, &good);
            ASSERT_EQ(id, (int)next);
            check_slot(e, id);
            run_slot_and_check(e, id, 5);
        }
        orvex_npu_close(e);
        npu_tensor_free(&t);
        npu_tensor_free(&good);
        npu_tensor_free(&first);
        return;
    }
    struct Case {
        const char *what;
        EnvList env;
        const char *tensor;
        const char *want;  // the refusal's line, or the MB line as well
    } cases[] = {
        {"retired", {{"STAGE_PRE", "retire"}, {"STAGE_NO_AFTER", "1"}}, "32:64:0:8",
         "orvex: NOT on the NPU -- the hardware path is already retired (K=64 N=32)\n"},
        {"no slots", {{"STAGE_PRE", "first"}, {"STAGE_SLOTS", "1"}, {"STAGE_NO_AFTER", "1"}}, "32:64:0:8",
         "orvex: NOT on the NPU -- no tensor slots left (K=64 N=32)\n"},
        {"rows", {}, "1025:64:0:8", "orvex: NOT on the NPU -- wider than the device was opened for (K=64 N=1025)\n"},
        {"K above max K", {{"STAGE_MAX_K", "2048"}}, "32:2049:0:8",
         "orvex: NOT on the NPU -- rows longer than the device was opened for (K=2049 N=32)\n"},
        {"int8 tensor on int4", {{"STAGE_WIDTH", "1"}}, "32:64:0:8",
         "orvex: NOT on the NPU -- eight bit weights on a device opened for four (K=64 N=32)\n"},
        {"awq on int8", {{"STAGE_PRE", "awq"}}, "32:64:0:4",
         "orvex: NOT on the NPU -- an AWQ factor on a device opened for eight bits would be left out of the packed "
         "input (K=64 N=32)\n"},
        {"group on int8", {}, "32:128:64:4",
         "orvex: NOT on the NPU -- a weight group the consumer cannot honour would be read as one scale a row "
         "(K=128 N=32)\n"},
        {"group not dividing", {{"STAGE_WIDTH", "1"}}, "32:100:64:4",
         "orvex: NOT on the NPU -- a weight group the consumer cannot honour would be read as one scale a row "
         "(K=100 N=32)\n"},
        {"group above kmax", {{"STAGE_WIDTH", "1"}, {"ORVEX_NPU_KMAX", "1024"}}, "32:3072:1536:4",
         "orvex: NOT on the NPU -- a weight group the consumer cannot honour would be read as one scale a row "
         "(K=3072 N=32)\n"},
        {"group narrower than 32", {{"STAGE_WIDTH", "1"}, {"ORVEX_NPU_KMAX", "64"}}, "32:64:16:4",
         "orvex: NOT on the NPU -- a weight group narrower than 32 columns (K=64 N=32)\n"},
        {"K slice room", {{"STAGE_WIDTH", "1"}, {"ORVEX_NPU_KMAX", "64"}, {"STAGE_PRE", "room"}, {"STAGE_RETRY_OK", "1"}},
         "32:128:64:4",
         "orvex: NOT on the NPU -- more K slices than the device has input room for (K=128 N=32)\n"},
        {"tiles rows", {{"STAGE_WIDTH", "1"}}, "40:64:0:4",
         "orvex: NOT on the NPU -- four bit slices that are not whole 16 x 32 tiles (K=64 N=40)\n"},
        {"tiles last chunk", {{"STAGE_WIDTH", "1"}, {"ORVEX_NPU_NMAX", "32"}}, "40:64:0:4",
         "orvex: NOT on the NPU -- four bit slices that are not whole 16 x 32 tiles (K=64 N=40)\n"},
        {"tiles last K slice", {{"STAGE_WIDTH", "1"}, {"STAGE_MAX_K", "8192"}}, "32:5000:0:4",
         "orvex: NOT on the NPU -- four bit slices that are not whole 16 x 32 tiles (K=5000 N=32)\n"},
        {"tiles group 1000", {{"STAGE_WIDTH", "1"}, {"ORVEX_NPU_KMAX", "1024"}}, "32:3000:1000:4",
         "orvex: NOT on the NPU -- four bit slices that are not whole 16 x 32 tiles (K=3000 N=32)\n"},
        {"staging buffer", {{"ORVEX_NPU_KMAX", "40"}, {"STAGE_MAX_N", "8192"}, {"STAGE_MAX_K", "40"},
                            {"STAGE_NO_AFTER", "1"}},
         "8192:40:0:8", "orvex: NOT on the NPU -- a slice too large for the staging buffer (K=40 N=8192)\n"},
        // No slice to stage: a slot without tasks could never run.
        {"no columns", {}, "32:0:0:8", "orvex: NOT on the NPU -- a tensor with no rows or no columns (K=0 N=32)\n"},
        {"no rows", {}, "0:64:0:8", "orvex: NOT on the NPU -- a tensor with no rows or no columns (K=64 N=0)\n"},
        {"no rows int4", {{"STAGE_WIDTH", "1"}}, "0:64:32:4",
         "orvex: NOT on the NPU -- a tensor with no rows or no columns (K=64 N=0)\n"},
        {"slice room", {{"STAGE_WIDTH", "1"}}, "32:128:32:4",
         "orvex: NOT on the NPU -- no slice slots left (K=128 N=32)\n"},
        // The creations at open: two scratch buffers and two input buffers;
        // then the slot's two output buffers and each slice's three.
        {"out bo core 0", {{"NPUSIM_FAIL_BO", "5"}}, "32:5000:0:8",
         "orvex: NOT on the NPU -- an output buffer would not allocate (K=5000 N=32)\n"},
        {"out bo core 1", {{"NPUSIM_FAIL_BO", "6"}}, "32:5000:0:8",
         "orvex: NOT on the NPU -- an output buffer would not allocate (K=5000 N=32)\n"},
        {"out bo mmap", {{"NPUSIM_FAIL_MMAP", "6"}}, "32:5000:0:8",
         "orvex: NOT on the NPU -- an output buffer would not allocate (K=5000 N=32)\n"},
        {"weights bo", {{"NPUSIM_FAIL_BO", "7"}}, "32:5000:0:8",
         "orvex: this slice wanted 0.1 MB of weights and 0.3 MB of coefficients\n"
         "orvex: NOT on the NPU -- a buffer would not allocate (K=4096 N=32)\n"},
        {"coef bo", {{"NPUSIM_FAIL_BO", "8"}}, "32:5000:0:8",
         "orvex: NOT on the NPU -- a buffer would not allocate (K=4096 N=32)\n"},
        {"regcmd bo", {{"NPUSIM_FAIL_BO", "9"}}, "32:5000:0:8",
         "orvex: NOT on the NPU -- a buffer would not allocate (K=4096 N=32)\n"},
        {"second slice weights", {{"NPUSIM_FAIL_BO", "10"}}, "32:5000:0:8",
         "orvex: NOT on the NPU -- a buffer would not allocate (K=904 N=32)\n"},
        {"second slice regcmd", {{"NPUSIM_FAIL_BO", "12"}}, "32:5000:0:8",
         "orvex: NOT on the NPU -- a buffer would not allocate (K=904 N=32)\n"},
        {"second slice mmap", {{"NPUSIM_FAIL_MMAP", "11"}}, "32:5000:0:8",
         "orvex: NOT on the NPU -- a buffer would not allocate (K=904 N=32)\n"},
        // Host allocations: each grouped slice makes its scales, then its
        // bias and row sums; the CPU share comes last.
        {"scale gather", {{"STAGE_WIDTH", "1"}, {"ORVEX_NPU_KMAX", "64"}, {"STAGE_FAIL_ALLOC", "1"}}, "32:128:64:4",
         "orvex: NOT on the NPU -- the scale gather would not allocate (K=64 N=32)\n"},
        {"second scale gather", {{"STAGE_WIDTH", "1"}, {"ORVEX_NPU_KMAX", "64"}, {"STAGE_FAIL_ALLOC", "4"}},
         "32:128:64:4", "orvex: NOT on the NPU -- the scale gather would not allocate (K=64 N=32)\n"},
        {"bias", {{"STAGE_FAIL_ALLOC", "1"}}, "32:5000:0:8", ""},
        {"row sums", {{"STAGE_FAIL_ALLOC", "4"}}, "32:5000:0:8", ""},
        {"cpu share", {{"STAGE_WIDTH", "1"}, {"ORVEX_NPU_KMAX", "64"}, {"ORVEX_NPU_CPU_FRAC", "0.25"},
                       {"STAGE_FAIL_ALLOC", "7"}},
         "100:128:64:4", "orvex: NOT on the NPU -- the CPU's share would not allocate (K=128 N=100)\n"},
        // A stream whose weight pitch does not fit its register field.
        {"empty stream", {{"ORVEX_NPU_KMAX", "32768"}, {"ORVEX_NPU_NMAX", "32"}, {"STAGE_MAX_K", "32768"}}, "32:32768:0:8",
         "orvex: NOT on the NPU -- the register stream came back empty (K=32768 N=32)\n"},
    };
    for (const Case &c : cases) {
        EnvList env = c.env;
        env.push_back({"STAGE_TENSOR", c.tensor});
        for (const auto &kv : c.env)
            if (kv.first.rfind("NPUSIM_FAIL", 0) == 0 || kv.first == "STAGE_FAIL_ALLOC") env.push_back({"STAGE_RETRY_OK", "1"});
        ModelRun m = run_under_model(env, std::string(".") + c.what);
        if (*c.want) {
            EXPECT_EQ(count_of(m.r.err, c.want), 1u) << c.what << "\n" << m.r.err;
        } else {
            EXPECT_EQ(m.r.err.find("NOT on the NPU"), std::string::npos) << c.what << "\n" << m.r.err;
        }
        EXPECT_NE(m.r.out.find("live after refusal"), std::string::npos) << c.what << "\n" << m.r.out << m.r.err;
        expect_all_released(m.log, c.what);
        bool injected = false;
        for (const auto &kv : c.env) injected |= kv.first.rfind("NPUSIM_FAIL", 0) == 0;
        if (injected) {
            EXPECT_NE(m.log.find("refused"), std::string::npos) << c.what << "\n" << m.log;
        }
    }
}

// A staged buffer whose NPU address would reach past 4 GiB is refused by
// the device layer, so staging refuses the tensor: no truncated address
// reaches a stream. A first run shows where the buffers go; then, for each
// buffer staging makes, the address space is moved so that exactly that
// buffer ends past 4 GiB.
TEST(NpuStageRefusal, AddressesPast4GiB) {
    if (in_child()) {
        orvex_npu *e = orvex_npu_open_mode(4096, 256, 4, 0);
        ASSERT_TRUE(e);
        npu_tensor t = make_tensor(32, 4096, 4096, 0, 3);
        const int want = atoi(getenv("STAGE_WANT"));
        int id = orvex_npu_add(e, &t);
        EXPECT_EQ(id, want);
        if (id < 0) {
            EXPECT_EQ(e->nslices, 0u);
            EXPECT_EQ(e->nslots, 0u);
        } else {
            check_slot(e, id);
            for (uint32_t i = 0; i < e->nslices; i++) {
                EXPECT_LE(e->slices[i].weight_bo.npu_addr + e->slices[i].weight_bo.size, 0x100000000ull);
                EXPECT_LE(e->slices[i].coef_bo.npu_addr + e->slices[i].coef_bo.size, 0x100000000ull);
                EXPECT_LE(e->slices[i].regcmd_bo.npu_addr + e->slices[i].regcmd_bo.size, 0x100000000ull);
            }
            run_slot_and_check(e, id, 3);
        }
        orvex_npu_close(e);
        npu_tensor_free(&t);
        return;
    }
    const unsigned long long base = 0xff000000ull;
    ModelRun probe = run_under_model({{"ORVEX_NPU_ONEDEV", "1"}, {"NPUSIM_ADDR_BASE", std::to_string(base)},
                                      {"STAGE_WANT", "0"}},
                                     ".probe");
    expect_all_released(probe.log, "probe");
    // Creations: the scratch buffer and the input buffer at open, then the
    // output buffer, the weights, the coefficients and the stream.
    std::vector<std::pair<unsigned long long, unsigned long long>> made;
    for (const auto &l : log_lines(probe.log, "create dev=")) {
        unsigned long long size = 0, addr = 0;
        const char *sp = strstr(l.c_str(), "size="), *ap = strstr(l.c_str(), "addr=");
        ASSERT_TRUE(sp && ap) << l;
        size = strtoull(sp + 5, NULL, 10);
        addr = strtoull(ap + 5, NULL, 16);
        made.push_back({addr, size});
    }
    ASSERT_EQ(made.size(), 6u) << probe.log;
    const char *want_text[] = {"an output buffer would not allocate", "a buffer would not allocate",
                               "a buffer would not allocate", "a buffer would not allocate"};
    for (size_t i = 2; i < made.size(); i++) {
        const unsigned long long end = made[i].first + made[i].second;
        ASSERT_LT(end, 0x100000000ull);
        const unsigned long long shift = (0x100000000ull - end + 1 + 4095) / 4096 * 4096;
        std::string tag = ".past4g." + std::to_string(i);
        ModelRun m = run_under_model({{"ORVEX_NPU_ONEDEV", "1"}, {"NPUSIM_ADDR_BASE", std::to_string(base + shift)},
                                      {"STAGE_WANT", "-1"}},
                                     tag);
        EXPECT_NE(m.r.err.find(want_text[i - 2]), std::string::npos) << tag << "\n" << m.r.err;
        expect_all_released(m.log, tag);
        EXPECT_EQ(log_lines(m.log, "submit ").size(), 0u) << tag;
    }
}

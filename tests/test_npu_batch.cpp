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

#include <algorithm>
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
    "ORVEX_NPU_TAIL_PLAIN",  "ORVEX_NO_QACT", "BATCH_WIDTHS", "ORVEX_NPU_PACK_POOL_MIN", "ORVEX_NPU_POOL_READ_MIN", "ORVEX_FENCE_SPLIT",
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
static std::vector<float> one_token_rows(npu_tensor *t, const float *X, unsigned M) {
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
            std::vector<unsigned> widths;
            if (getenv("BATCH_WIDTHS")) {
                for (const char *p = getenv("BATCH_WIDTHS"); *p;) {
                    char *end;
                    widths.push_back((unsigned)strtoul(p, &end, 10));
                    p = *end ? end + 1 : end;
                }
            } else {
                for (unsigned M = 2; M <= 64; M += 2) widths.push_back(M);
            }
            for (unsigned M : widths) {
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
                const double d = rel_rms(Y, one_token_rows(&w->t, X.data(), M));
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
          {"ORVEX_NPU_QPACK_PLAIN", "1"}, {"ORVEX_NPU_TAIL_PLAIN", "1"}, {"ORVEX_NPU_SUBMIT_FIRST", "1"},
          {"BATCH_WIDTHS", "2,6,8,10,16,40,64"}}},
        {"int4 gathered, pooled packs",
         {{"BATCH_WIDTH", "1"}, {"ORVEX_NPU_W4V", "1"}, {"ORVEX_NPU_W4_GROUP", "256"}, {"ORVEX_NPU_NMAX", "32"},
          {"ORVEX_NPU_PACK_GATHER", "1"}, {"ORVEX_NPU_PACK_POOL", "1"}, {"ORVEX_NPU_POOL_READ", "0"},
          {"ORVEX_NPU_READ4", "4"}, {"ORVEX_THREADS", "3"}, {"BATCH_WIDTHS", "2,6,8,10,16,40,64"}}},
    };
    for (const Case &c : cases) {
        EnvList env = c.env;
        for (const auto &p : rail) env.push_back(p);
        ModelRun m = run_under_model(env, c.what);
        const bool all = std::none_of(env.begin(), env.end(), [](const auto &p) { return p.first == "BATCH_WIDTHS"; });
        EXPECT_NE(m.r.out.find(all ? "ROWS 896 calls" : "ROWS 196 calls"), std::string::npos) << c.what << "\n"
                                                                                           << m.r.out;
        printf("%s: %s", c.what, tagged(m.r.out, "ROWS ").c_str());
    }
}

// ---------------------------------------------------------------------------
// Shared child set-up: an engine (width BATCH_WIDTH) with tensors of the
// shapes in BATCH_SHAPES ("N:K;N:K"), all of type q8_0 (or q4_0 when the
// engine is int4).

struct Rig {
    orvex_npu *e = nullptr;
    std::vector<Weight *> ws;
    std::vector<int> slots;
    ~Rig() {
        orvex_npu_close(e);
        for (Weight *w : ws) free_weight(w);
    }
};

static void rig_open(Rig *g, const char *shapes_default) {
    const int width = env_int("BATCH_WIDTH", 0);
    g->e = orvex_npu_open_mode((unsigned)env_int("BATCH_MAX_K", 8192), (unsigned)env_int("BATCH_MAX_N", 1024), 16,
                               width);
    ASSERT_TRUE(g->e);
    const char *sp = getenv("BATCH_SHAPES");
    std::string spec = sp && *sp ? sp : shapes_default;
    for (size_t p = 0; p < spec.size();) {
        size_t q = spec.find(';', p);
        if (q == std::string::npos) q = spec.size();
        unsigned long long N, K;
        ASSERT_EQ(sscanf(spec.substr(p, q - p).c_str(), "%llu:%llu", &N, &K), 2);
        Weight *w = make_weight(width ? GGML_TYPE_Q4_0 : GGML_TYPE_Q8_0, N, K);
        g->ws.push_back(w);
        if (env_int("BATCH_AWQ", 0)) {
            w->t.awq = (float *)malloc(K * sizeof(float));
            for (uint64_t j = 0; j < K; j++) w->t.awq[j] = 0.5f + (float)(j % 5) / 4.0f;
            w->t.awq_hash = 0x5151ull + g->ws.size();
        }
        g->slots.push_back(orvex_npu_add(g->e, &w->t));
        ASSERT_GE(g->slots.back(), 0) << spec;
        p = q + 1;
    }
}

// One call of `slot` on M fresh rows through `fn`, checked against the
// reference (deferred calls are flushed first).
typedef int (*entry_fn)(orvex_npu *, int, const float *, unsigned, float *);
static void call_and_check(Rig *g, int slot, unsigned M, entry_fn fn, const char *what) {
    const uint64_t N = g->e->slots[slot].tensor->rows, K = g->e->slots[slot].tensor->k;
    std::vector<float> X = random_rows(M, K);
    std::vector<float> Y(M * N, NAN);
    ASSERT_EQ(fn(g->e, slot, X.data(), M, Y.data()), 0) << what << " M " << M;
    ASSERT_EQ(orvex_npu_flush(g->e), 0) << what;
    const std::vector<float> ref = reference(g->e, slot, X.data(), M);
    ASSERT_TRUE(same_bits(Y, ref)) << what << " M " << M << ": " << first_diff(Y, ref, N);
}

// ---------------------------------------------------------------------------
// The input-surface limits bound the widths

TEST(NpuBatchWidths, SurfaceLimits) {
    if (in_child()) {
        Rig g;
        rig_open(&g, "64:2048");
        const unsigned M = (unsigned)env_int("BATCH_M", 128);
        const uint64_t N = g.ws[0]->t.rows, K = g.ws[0]->t.k;
        std::vector<float> X = random_rows(M, K);
        std::vector<float> Y(M * N, 1234.5f);
        const int rc = orvex_npu_matmul(g.e, g.slots[0], X.data(), M, Y.data());
        printf("RC %d\n", rc);
        if (rc == 0) {
            const std::vector<float> ref = reference(g.e, g.slots[0], X.data(), M);
            EXPECT_TRUE(same_bits(Y, ref)) << first_diff(Y, ref, N);
        } else {
            for (float v : Y) ASSERT_EQ(v, 1234.5f);
        }
        return;
    }
    const char *high = "the input surface on the height axis is past 8192, where the board says every row comes back wrong";
    const char *wide = "the input surface is past the widest the vendor's own file ever splits";
    const char *kfit = "KFIT widened a slice past the input surface ceiling, so this tensor is not batched at all";
    const EnvList w4 = {{"BATCH_WIDTH", "1"}, {"ORVEX_NPU_W4V", "1"}};
    struct Case {
        const char *what;
        EnvList env;
        const char *refusal;  // NULL: the rows come back right
        const char *kn;
    } cases[] = {
        // int8 on the height axis: W = M x floor(K / 32) up to 8192.
        {"int8 128 x 2048", {{"ORVEX_NPU_KMAX", "2048"}, {"BATCH_SHAPES", "64:2048"}}, NULL, ""},
        {"int8 128 x 2080", {{"ORVEX_NPU_KMAX", "4096"}, {"BATCH_SHAPES", "64:2080"}}, high, "(K=2080 N=128)"},
        {"int8 64 x 4096", {{"ORVEX_NPU_KMAX", "4096"}, {"BATCH_SHAPES", "64:4096"}, {"BATCH_M", "64"}}, NULL, ""},
        {"int8 66 x 4096", {{"ORVEX_NPU_KMAX", "4096"}, {"BATCH_SHAPES", "64:4096"}, {"BATCH_M", "66"}}, high,
         "(K=4096 N=66)"},
        // int4 on the width axis: up to 5120.
        {"int4 128 x 1024", {{"ORVEX_NPU_KMAX", "1024"}, {"BATCH_SHAPES", "64:1024"}}, NULL, ""},
        {"int4 128 x 1279 slices", {{"ORVEX_NPU_KMAX", "1248"}, {"BATCH_SHAPES", "64:2496"}}, NULL, ""},
        {"int4 64 x 2048", {{"ORVEX_NPU_KMAX", "2048"}, {"BATCH_SHAPES", "64:2048"}, {"BATCH_M", "64"}}, NULL, ""},
        {"int4 40 x 4096", {{"ORVEX_NPU_KMAX", "4096"}, {"BATCH_SHAPES", "32:4096"}, {"BATCH_M", "40"}}, NULL, ""},
        {"int4 42 x 4096", {{"ORVEX_NPU_KMAX", "4096"}, {"BATCH_SHAPES", "32:4096"}, {"BATCH_M", "42"}}, wide,
         "(K=4096 N=42)"},
        {"int4 42 x 4096 kfit",
         {{"ORVEX_NPU_KMAX", "4096"}, {"BATCH_SHAPES", "32:4096"}, {"BATCH_M", "42"}, {"ORVEX_NPU_KFIT", "1"}}, kfit,
         "(K=4096 N=42)"},
        {"int4 130 x 1024", {{"ORVEX_NPU_KMAX", "1024"}, {"BATCH_SHAPES", "64:1024"}, {"BATCH_M", "162"}}, wide,
         "(K=1024 N=162)"},
    };
    for (const Case &c : cases) {
        EnvList env = c.env;
        if (strncmp(c.what, "int4", 4) == 0)
            for (const auto &p : w4) env.push_back(p);
        ModelRun m = run_under_model(env, c.what);
        if (!c.refusal) {
            EXPECT_NE(m.r.out.find("RC 0"), std::string::npos) << c.what << m.r.err;
        } else {
            EXPECT_NE(m.r.out.find("RC -1"), std::string::npos) << c.what;
            const std::string line = std::string("orvex: NOT on the NPU -- ") + c.refusal + " " + c.kn;
            EXPECT_NE(m.r.err.find(line), std::string::npos) << c.what << "\n" << m.r.err;
        }
    }
}

// ---------------------------------------------------------------------------
// Deferral: every flush point, two records for one key, the overlap with
// the next call, the eager check

TEST(NpuBatchDefer, Modes) {
    if (in_child()) {
        Rig g;
        rig_open(&g, "64:768;128:512");
        orvex_npu *e = g.e;
        const uint64_t Na = 64, Ka = 768, Nb = 128, Kb = 512;
        std::vector<float> Xa = random_rows(16, Ka), Xb = random_rows(32, Kb);
        std::vector<float> Ya(16 * Na, NAN), Yb(32 * Nb, NAN);
        ASSERT_EQ(orvex_npu_matmul_defer(e, g.slots[0], Xa.data(), 16, Ya.data()), 0);
        printf("after A: pending %u\n", e->pending_on);
        // B has a larger M, so the batch buffers grow under A's pending read.
        ASSERT_EQ(orvex_npu_matmul_defer(e, g.slots[1], Xb.data(), 32, Yb.data()), 0);
        printf("after B: pending %u, A read %d\n", e->pending_on,
               (int)same_bits(Ya, reference(e, g.slots[0], Xa.data(), 16)));
        // A refused call (odd width) passes only the flush point of mode 3.
        std::vector<float> Yc(5 * Na, 7.0f);
        EXPECT_EQ(orvex_npu_matmul(e, g.slots[0], Xa.data(), 5, Yc.data()), -1);
        for (float v : Yc) ASSERT_EQ(v, 7.0f);
        printf("after a refusal: pending %u\n", e->pending_on);
        ASSERT_EQ(orvex_npu_flush(e), 0);
        EXPECT_EQ(e->pending_on, 0u);
        EXPECT_EQ(orvex_npu_flush(e), 0);  // nothing pending: 0, nothing changes
        EXPECT_TRUE(same_bits(Ya, reference(e, g.slots[0], Xa.data(), 16))) << first_diff(Ya, reference(e, g.slots[0], Xa.data(), 16), Na);
        EXPECT_TRUE(same_bits(Yb, reference(e, g.slots[1], Xb.data(), 32))) << first_diff(Yb, reference(e, g.slots[1], Xb.data(), 32), Nb);
        // Two deferred calls of one tensor: the second cannot take the
        // first one's record while its read is pending (except where the
        // read was completed before the record was chosen).
        std::vector<float> Y1(16 * Na, NAN), Y2(16 * Na, NAN);
        ASSERT_EQ(orvex_npu_matmul_defer(e, g.slots[0], Xa.data(), 16, Y1.data()), 0);
        ASSERT_EQ(orvex_npu_matmul_defer(e, g.slots[0], Xb.data(), 16, Y2.data()), 0);
        ASSERT_EQ(orvex_npu_flush(e), 0);
        EXPECT_TRUE(same_bits(Y1, reference(e, g.slots[0], Xa.data(), 16)));
        std::vector<float> X2(Xb.begin(), Xb.begin() + 16 * Ka);
        EXPECT_TRUE(same_bits(Y2, reference(e, g.slots[0], Xb.data(), 16)));
        printf("records %u deferred %llu flushed %llu\n", e->n_outs, (unsigned long long)e->dc_deferred,
               (unsigned long long)e->dc_flushed);
        // A plain call after a deferred one passes the flush points of
        // modes 1, 3, 4 and 5; under the modes without one the deferred
        // read stays pending through it. Both results are right either way.
        std::vector<float> Y3(16 * Na, NAN), Y4(32 * Nb, NAN);
        ASSERT_EQ(orvex_npu_matmul_defer(e, g.slots[0], Xa.data(), 16, Y3.data()), 0);
        ASSERT_EQ(orvex_npu_matmul(e, g.slots[1], Xb.data(), 32, Y4.data()), 0);
        printf("after a plain call: pending %u\n", e->pending_on);
        const std::vector<float> R4 = reference(e, g.slots[1], Xb.data(), 32);
        EXPECT_TRUE(same_bits(Y4, R4)) << first_diff(Y4, R4, Nb);
        ASSERT_EQ(orvex_npu_flush(e), 0);
        const std::vector<float> R3 = reference(e, g.slots[0], Xa.data(), 16);
        EXPECT_TRUE(same_bits(Y3, R3)) << first_diff(Y3, R3, Na);
        return;
    }
    // Records: A's and B's keys differ; the second deferred call of A's
    // tensor needs a record of its own unless the first read was already
    // completed when it chose one (modes 0, 2 and 3).
    struct Case {
        const char *mode;
        const char *want;
    } cases[] = {
        {"0", "after A: pending 0\nafter B: pending 0, A read 1\nafter a refusal: pending 0\nrecords 2 deferred 0 flushed 0\nafter a plain call: pending 0\n"},
        {"1", "after A: pending 1\nafter B: pending 1, A read 1\nafter a refusal: pending 1\nrecords 3 deferred 4 flushed 4\nafter a plain call: pending 0\n"},
        {"2", "after A: pending 0\nafter B: pending 0, A read 1\nafter a refusal: pending 0\nrecords 2 deferred 4 flushed 4\nafter a plain call: pending 0\n"},
        {"3", "after A: pending 1\nafter B: pending 1, A read 1\nafter a refusal: pending 0\nrecords 2 deferred 4 flushed 4\nafter a plain call: pending 0\n"},
        {"4", "after A: pending 1\nafter B: pending 1, A read 1\nafter a refusal: pending 1\nrecords 3 deferred 4 flushed 4\nafter a plain call: pending 0\n"},
        {"5", "after A: pending 1\nafter B: pending 1, A read 1\nafter a refusal: pending 1\nrecords 3 deferred 4 flushed 4\nafter a plain call: pending 0\n"},
        {"7", "after A: pending 1\nafter B: pending 1, A read 1\nafter a refusal: pending 1\nrecords 3 deferred 4 flushed 4\nafter a plain call: pending 1\n"},
    };
    for (const Case &c : cases) {
        ModelRun m = run_under_model({{"ORVEX_NPU_KMAX", "256"}, {"ORVEX_NPU_NMAX", "32"},
                                      {"ORVEX_NPU_DEFER_READ", c.mode}},
                                     std::string("mode") + c.mode);
        std::string got;
        for (const char *tag : {"after A: ", "after B: ", "after a refusal: ", "records ", "after a plain call: "}) {
            std::string t = tagged(m.r.out, tag);
            got += tag + t;
        }
        EXPECT_EQ(got, c.want) << "mode " << c.mode;
    }
}

// The hardware path of a batched call is its wall clock less its other
// shares, and an earlier call's pending read that it completes is one of
// them: inside its prep at the flush points of modes 3, 4 and 5, after its
// submits in mode 1. A large deferred A, then a small deferred B that
// completes A's read: B's hardware time, prep and packing (and, in mode 1,
// that read) fit in B's wall clock, and the prep holds the read where the
// flush point is in it. (Sums of one clock's intervals, not timings: each
// share is a separate stretch of the call.)
TEST(NpuBatchDefer, HardwareTimeLeavesOutACompletedRead) {
    if (in_child()) {
        Rig g;
        rig_open(&g, "1024:1024;64:256");
        orvex_npu *e = g.e;
        const long mode = atol(getenv("ORVEX_NPU_DEFER_READ"));
        std::vector<float> Xa = random_rows(64, 1024), Xb = random_rows(2, 256);
        std::vector<float> Ya(64 * 1024, NAN), Yb(2 * 64, NAN);
        ASSERT_EQ(orvex_npu_matmul_defer(e, g.slots[0], Xa.data(), 64, Ya.data()), 0);
        ASSERT_EQ(e->pending_on, 1u);
        const double hw = e->hw_us, prep = e->bprep_us, pack = e->bpack_us, wall = e->bwall_us,
                     read = e->bread_us + e->btail_us;
        ASSERT_EQ(orvex_npu_matmul_defer(e, g.slots[1], Xb.data(), 2, Yb.data()), 0);
        ASSERT_EQ(e->pending_on, 1u);  // B's own read is still pending
        const double dhw = e->hw_us - hw, dprep = e->bprep_us - prep, dpack = e->bpack_us - pack,
                     dwall = e->bwall_us - wall, dread = e->bread_us + e->btail_us - read;
        EXPECT_GT(dread, 0) << "B did not complete A's read";
        EXPECT_GE(dhw, 0);
        // In mode 1 the read is a share of its own; elsewhere it is in the prep.
        const double late = mode == 1 ? dread : 0;
        EXPECT_LE(dhw + dprep + dpack + late, dwall + 1e-3)
            << "hw " << dhw << " prep " << dprep << " pack " << dpack << " read " << dread;
        if (mode != 1) {
            EXPECT_GE(dprep, dread) << "the flushed read is outside the prep";
        }
        ASSERT_EQ(orvex_npu_flush(e), 0);
        EXPECT_TRUE(same_bits(Ya, reference(e, g.slots[0], Xa.data(), 64)));
        EXPECT_TRUE(same_bits(Yb, reference(e, g.slots[1], Xb.data(), 2)));
        return;
    }
    for (const char *mode : {"1", "3", "4", "5"})
        run_under_model({{"ORVEX_NPU_DEFER_READ", mode}}, std::string("mode") + mode);
}

// A deferred call A, then B with jobs the model makes slow: A's read is
// done while B's jobs run, between B's submits and their ends in the
// model's log (its times are this clock's).
TEST(NpuBatchDefer, ReadOverlapsNextCall) {
    if (in_child()) {
        Rig g;
        rig_open(&g, "64:768;64:768");
        orvex_npu *e = g.e;
        std::vector<float> Xa = random_rows(16, 768), Xb = random_rows(16, 768);
        std::vector<float> Ya(16 * 64, NAN), Yb(16 * 64, NAN);
        ASSERT_EQ(orvex_npu_matmul_defer(e, g.slots[0], Xa.data(), 16, Ya.data()), 0);
        ASSERT_EQ(e->pending_on, 1u);
        ASSERT_EQ(orvex_npu_matmul(e, g.slots[1], Xb.data(), 16, Yb.data()), 0);
        EXPECT_EQ(e->pending_on, 0u);
        EXPECT_EQ(orvex_npu_flush(e), 0);
        EXPECT_TRUE(same_bits(Ya, reference(e, g.slots[0], Xa.data(), 16)));
        EXPECT_TRUE(same_bits(Yb, reference(e, g.slots[1], Xb.data(), 16)));
        printf("FLUSH %lld %lld\n", (long long)e->flush_t0, (long long)e->flush_t1);
        return;
    }
    // Jobs 3 and 4 are B's.
    ModelRun m = run_under_model({{"ORVEX_NPU_KMAX", "256"}, {"ORVEX_NPU_NMAX", "32"}, {"NPUSIM_DELAY_US", "300000"},
                                  {"NPUSIM_FAULT_JOBS", "3,4"}, {"ORVEX_NPU_BATCH_PARALLEL", "1"}});
    long long t0 = 0, t1 = 0;
    ASSERT_EQ(sscanf(tagged(m.r.out, "FLUSH ").c_str(), "%lld %lld", &t0, &t1), 2) << m.r.out;
    auto submits = log_lines(m.log, "submit dev=", true);
    ASSERT_EQ(submits.size(), 4u) << m.log;
    long long b_submitted = std::max(log_time(submits[2]), log_time(submits[3]));
    auto e3 = log_lines(m.log, "end job 3 ", true), e4 = log_lines(m.log, "end job 4 ", true);
    ASSERT_EQ(e3.size(), 1u);
    ASSERT_EQ(e4.size(), 1u);
    long long b_ended = std::min(log_time(e3[0]), log_time(e4[0]));
    EXPECT_LE(b_submitted, t0) << "A's read began before B was submitted";
    EXPECT_LT(t0, t1);
    EXPECT_LE(t1, b_ended) << "A's read ended after B's jobs";
}

// ORVEX_NPU_DEFER_CHECK reads every deferred call eagerly as well and
// compares: no difference, and the summary at close.
TEST(NpuBatchDefer, EagerCheck) {
    if (in_child()) {
        Rig g;
        rig_open(&g, "64:768;128:512");
        for (unsigned M : {4u, 16u, 34u}) {
            call_and_check(&g, g.slots[0], M, orvex_npu_matmul_defer, "deferred a");
            call_and_check(&g, g.slots[1], M, orvex_npu_matmul_same_defer, "deferred b");
        }
        printf("CHECK compared %llu differed %llu\n", (unsigned long long)g.e->dc_compared,
               (unsigned long long)g.e->dc_differed);
        return;
    }
    for (const char *mode : {"1", "7"}) {
        ModelRun m = run_under_model({{"ORVEX_NPU_KMAX", "256"}, {"ORVEX_NPU_NMAX", "32"},
                                      {"ORVEX_NPU_DEFER_CHECK", "1"}, {"ORVEX_NPU_DEFER_READ", mode}},
                                     mode);
        EXPECT_EQ(tagged(m.r.out, "CHECK "), "compared 6 differed 0\n") << mode;
        EXPECT_NE(m.r.err.find("orvex: the deferred gather was compared on 6 tensors, 0 differed; 6 deferred, 6 "
                               "flushed\n"),
                  std::string::npos)
            << m.r.err;
        EXPECT_EQ(m.r.err.find("differs at"), std::string::npos);
    }
}

// ---------------------------------------------------------------------------
// Input reuse: the counters, and the packed input handed over once (log)

static std::vector<uint32_t> input_handles(const orvex_npu *e, uint32_t d) {
    std::vector<uint32_t> h;
    for (uint32_t i = 0; i < e->bin_count; i++) h.push_back(e->bin_bo[d][i].handle);
    return h;
}

// FINI requests on the batch input buffers in the model's log so far.
static size_t input_finis(const orvex_npu *e) {
    const std::string log = read_log(getenv("BATCH_LOG"));
    size_t n = 0;
    for (uint32_t d = 0; d < e->ndev; d++)
        for (uint32_t h : input_handles(e, d)) n += count_of(log, "fini dev=" + std::to_string(d) + " handle=" +
                                                                       std::to_string(h) + " ");
    return n;
}

TEST(NpuBatchReuse, CountersAndPacking) {
    if (in_child()) {
        Rig g;
        // a and b share K but are dealt differently (one N chunk, three K
        // slices, the running sums carry over); c is larger.
        rig_open(&g, "32:768;32:768;64:768");
        orvex_npu *e = g.e;
        const int a = g.slots[0], b = g.slots[1], c = g.slots[2];
        std::vector<float> X = random_rows(16, 768), X2 = random_rows(16, 768), Xbig = random_rows(32, 768);
        std::vector<float> Y(40 * 64), Y2(40 * 64);
        auto stats = [&](const char *what) {
            uint64_t reused, packed, why[5];
            orvex_npu_reuse_stats(e, &reused, &packed, why);
            printf("REUSE %s: %llu %llu | %llu %llu %llu %llu %llu | finis %zu\n", what, (unsigned long long)reused,
                   (unsigned long long)packed, (unsigned long long)why[0], (unsigned long long)why[1],
                   (unsigned long long)why[2], (unsigned long long)why[3], (unsigned long long)why[4],
                   input_finis(e));
        };
        ASSERT_EQ(orvex_npu_matmul(e, a, X.data(), 16, Y.data()), 0);
        stats("plain");
        ASSERT_EQ(orvex_npu_matmul_same(e, a, X.data(), 16, Y2.data()), 0);
        EXPECT_EQ(memcmp(Y.data(), Y2.data(), 16 * 32 * sizeof(float)), 0);
        ASSERT_EQ(orvex_npu_matmul_same(e, a, X.data(), 16, Y2.data()), 0);
        EXPECT_EQ(memcmp(Y.data(), Y2.data(), 16 * 32 * sizeof(float)), 0);
        stats("same twice");
        ASSERT_EQ(orvex_npu_matmul_same(e, a, X2.data(), 16, Y2.data()), 0);
        stats("another X");
        ASSERT_EQ(orvex_npu_matmul_same(e, b, X2.data(), 16, Y2.data()), 0);
        EXPECT_TRUE(same_bits(std::vector<float>(Y2.begin(), Y2.begin() + 16 * 32), reference(e, b, X2.data(), 16)));
        stats("other cores");
        ASSERT_EQ(orvex_npu_matmul(e, c, Xbig.data(), 32, Y.data()), 0);
        ASSERT_EQ(orvex_npu_matmul_same(e, c, Xbig.data(), 16, Y2.data()), 0);
        stats("smaller M");
        std::vector<float> Xhuge = random_rows(40, 768);
        ASSERT_EQ(orvex_npu_matmul_same(e, c, Xhuge.data(), 40, Y.data()), 0);
        stats("grown");
        return;
    }
    ModelRun m = run_under_model({{"ORVEX_NPU_KMAX", "256"}, {"ORVEX_NPU_NMAX", "32"}});
    EXPECT_EQ(tagged(m.r.out, "REUSE "),
              // 3 K slices on 2 cores: 3 input buffers packed and handed over.
              "plain: 0 0 | 0 0 0 0 0 | finis 3\n"
              // both cores reuse, twice; nothing handed over again
              "same twice: 4 0 | 0 0 0 0 0 | finis 3\n"
              "another X: 4 2 | 0 2 0 0 0 | finis 6\n"
              // b's slices lie on the other cores
              "other cores: 4 4 | 0 2 0 2 0 | finis 9\n"
              // c's M of 32 grew the buffers (new handles, counted from
              // there): 6 K slices packed, then 6 again for another M
              "smaller M: 4 6 | 0 2 2 2 0 | finis 12\n"
              // the capacities grew again: the records were dropped
              "grown: 4 8 | 2 2 2 2 0 | finis 6\n")
        << m.r.out;
}

// ---------------------------------------------------------------------------
// Refusals: each text in its order, nothing written into the rows, and the
// engine usable afterwards unless it was retired

TEST(NpuBatchRefusals, Table) {
    if (in_child()) {
        Rig g;
        rig_open(&g, "64:768");
        orvex_npu *e = g.e;
        const unsigned M = (unsigned)env_int("BATCH_M", 16);
        int slot = g.slots[0];
        if (getenv("BATCH_SLOT")) slot = env_int("BATCH_SLOT", 0);
        if (env_int("BATCH_RETIRE", 0)) e->retired = 1;
        if (env_int("BATCH_EMPTY", 0)) orvex_npu_batch_fail_emit((unsigned)env_int("BATCH_EMPTY", 0));
        if (env_int("BATCH_ALLOC", 0)) orvex_npu_batch_fail_alloc((unsigned)env_int("BATCH_ALLOC", 0));
        const uint64_t N = g.ws[0]->t.rows, K = g.ws[0]->t.k;
        if (env_int("BATCH_PROBE", 0)) {
            const std::string log = read_log(getenv("BATCH_LOG"));
            size_t made = 0;
            for (const auto &l : log_lines(log, "create "))
                if (l.find("refused") == std::string::npos) made++;
            printf("CREATES %zu\n", made);
        }
        std::vector<float> X = random_rows(M ? M : 1, K);
        std::vector<float> Y(M * N + 1, -3.25f);
        const int rc = env_int("BATCH_DEFER", 0) ? orvex_npu_matmul_defer(e, slot, X.data(), M, Y.data())
                                                 : orvex_npu_matmul(e, slot, X.data(), M, Y.data());
        bool untouched = true;
        for (float v : Y) untouched = untouched && v == -3.25f;
        printf("RC %d untouched %d pending %u retired %u\n", rc, (int)untouched, e->pending_on, e->retired);
        if (rc == 0) {
            EXPECT_EQ(orvex_npu_flush(e), 0);
            std::vector<float> ref = reference(e, slot, X.data(), M);
            EXPECT_TRUE(same_bits(std::vector<float>(Y.begin(), Y.end() - 1), ref));
        }
        // A plain call of width 16 afterwards.
        fprintf(stderr, "THE CALL AFTER\n");
        std::vector<float> X2 = random_rows(16, K), Y2(16 * N);
        const int rc2 = orvex_npu_matmul(e, g.slots[0], X2.data(), 16, Y2.data());
        printf("AFTER %d\n", rc2);
        if (rc2 == 0) {
            EXPECT_TRUE(same_bits(Y2, reference(e, g.slots[0], X2.data(), 16)));
        }
        return;
    }
    const EnvList w4 = {{"BATCH_WIDTH", "1"}, {"ORVEX_NPU_W4V", "1"}};
    const char *odd =
        "an odd batch width, which the accumulator read order cannot express: the surface is organised in pairs of "
        "rows, and 64*P slots per group can only equal the 32*m it needs when m is even";
    const char *m8 = "int4 at m=8 and m=10 misses row 0 of the n=8192 tensors when the NPU rail is below the vendor's OPP";
    const char *midrise = "midrise four bit codes need half a step a row that the batched read does not add";
    const EnvList low_rail = {{"ORVEX_NPU_RAIL_UV", "700000"}, {"ORVEX_NPU_CLK_HZ", "800000000"}};
    struct Case {
        const char *what;
        bool int4;
        EnvList env;
        const char *text;  // NULL: quiet; "" no refusal
        const char *kn;
        const char *after;  // the result of the call that follows
    } cases[] = {
        {"M 1", false, {{"BATCH_M", "1"}}, NULL, "", "AFTER 0"},
        {"M 0", false, {{"BATCH_M", "0"}}, NULL, "", "AFTER 0"},
        {"negative slot", false, {{"BATCH_SLOT", "-1"}}, NULL, "", "AFTER 0"},
        {"slot past the count", false, {{"BATCH_SLOT", "1"}}, NULL, "", "AFTER 0"},
        {"retired", false, {{"BATCH_RETIRE", "1"}}, NULL, "", "AFTER -1"},
        {"int4 switched off", true, {{"ORVEX_NPU_W4_BATCH", "0"}, {"BATCH_M", "9"}}, "int4 batching is switched off",
         "(K=768 N=64)", "AFTER -1"},
        {"int4 on the height axis", true, {{"ORVEX_M_AXIS", "H"}}, "int4 batches on the width axis and this asked for height",
         "(K=768 N=64)", "AFTER -1"},
        {"int4 odd", true, {{"BATCH_M", "9"}}, odd, "(K=768 N=64)", "AFTER 0"},
        {"int4 odd under ANYM", true, {{"BATCH_M", "9"}, {"ORVEX_NPU_W4_ANYM", "1"}}, odd, "(K=768 N=64)", "AFTER 0"},
        {"int4 odd under height", true, {{"BATCH_M", "9"}, {"ORVEX_NPU_W4_BATCH", "height"}}, odd, "(K=768 N=64)",
         "AFTER 0"},
        {"int8 odd", false, {{"BATCH_M", "5"}}, odd, "(K=768 N=64)", "AFTER 0"},
        {"int8 odd 3", false, {{"BATCH_M", "3"}}, odd, "(K=768 N=64)", "AFTER 0"},
        {"int4 m 8 low rail", true, {{"BATCH_M", "8"}}, m8, "(K=768 N=64)", "AFTER 0"},
        {"int4 m 10 low rail", true, {{"BATCH_M", "10"}}, m8, "(K=768 N=64)", "AFTER 0"},
        {"int4 m 8 heightx", true, {{"BATCH_M", "8"}, {"ORVEX_NPU_W4_BATCH", "heightx"}}, m8, "(K=768 N=64)", "AFTER 0"},
        {"int4 m 8 W4_M8", true, {{"BATCH_M", "8"}, {"ORVEX_NPU_W4_M8", ""}}, "", "", "AFTER 0"},
        {"int4 m 8 height", true, {{"BATCH_M", "8"}, {"ORVEX_NPU_W4_BATCH", "height"}}, "", "", "AFTER 0"},
        {"int4 m 8 ANYM", true, {{"BATCH_M", "8"}, {"ORVEX_NPU_W4_ANYM", "1"}}, "", "", "AFTER 0"},
        {"AWQ off", true, {{"BATCH_AWQ", "1"}, {"ORVEX_NPU_AWQ_BATCH", "0"}}, "AWQ's factor is applied a row at a time by request",
         "(K=768 N=64)", "AFTER -1"},
        {"AWQ off, odd first", true, {{"BATCH_AWQ", "1"}, {"ORVEX_NPU_AWQ_BATCH", "0"}, {"BATCH_M", "7"}}, odd,
         "(K=768 N=64)", "AFTER -1"},
        // 4-bit midrise codes: the batched read has no half step on either
        // engine, so the rows go to the CPU (the one-token call adds it).
        {"int8 engine, midrise 4-bit codes", false, {{"ORVEX_NPU_W4", "1"}, {"ORVEX_NPU_W4_MIDRISE", "1"}}, midrise,
         "(K=768 N=64)", "AFTER -1"},
        {"int4 engine, midrise codes", true, {{"ORVEX_NPU_W4_MIDRISE", "1"}}, midrise, "(K=768 N=64)", "AFTER -1"},
        {"int4 engine, grouped midrise codes", true, {{"ORVEX_NPU_W4_MIDRISE", "1"}, {"ORVEX_NPU_W4_GROUP", "256"}},
         midrise, "(K=768 N=64)", "AFTER -1"},
        {"int8 engine, 4-bit codes", false, {{"ORVEX_NPU_W4", "1"}}, "", "", "AFTER 0"},
        {"CPU share", true, {{"ORVEX_NPU_W4_GROUP", "256"}, {"ORVEX_NPU_CPU_FRAC", "0.25"}},
         "batched cannot split rows with the CPU", "(K=768 N=64)", "AFTER -1"},
        {"surface before CPU share", true,
         {{"ORVEX_NPU_W4_GROUP", "256"}, {"ORVEX_NPU_CPU_FRAC", "0.25"}, {"BATCH_M", "642"}},
         "the input surface is past the widest the vendor's own file ever splits", "(K=256 N=642)", "AFTER -1"},
        {"a partly filled block", false, {{"BATCH_SHAPES", "48:768"}},
         "a slice ends in a partly filled block of 32 channels, whose accumulators the batch order places past the "
         "slice's rows; the CPU computes it until a board shows what the NPU writes there",
         "(K=768 N=48)", "AFTER -1"},
        {"an empty stream", false, {{"BATCH_EMPTY", "2"}}, "the batched register stream came back empty",
         "(K=256 N=32)", "AFTER 0"},
        // Host allocations through the test hook, in the order a first call
        // makes them.
        {"input buffer array", false, {{"BATCH_ALLOC", "1"}}, "the batch input buffers would not allocate",
         "(K=256 N=512)", "AFTER 0"},
        {"scratch", false, {{"BATCH_ALLOC", "3"}}, "the batch scratch would not allocate", "(K=256 N=16)", "AFTER 0"},
        {"output pool", false, {{"BATCH_ALLOC", "4"}}, "the batched output pool would not grow", "(K=32 N=16)",
         "AFTER 0"},
        {"first-write flags", false, {{"BATCH_ALLOC", "5"}}, "the first-write flags would not allocate", "(K=2 N=0)",
         "AFTER 0"},
        {"read order table", false, {{"BATCH_ALLOC", "6"}}, "the read order table would not allocate", "(K=16 N=32)",
         "AFTER 0"},
        {"an empty stream, deferred", false, {{"BATCH_EMPTY", "5"}, {"BATCH_DEFER", "1"}},
         "the batched register stream came back empty", "(K=256 N=32)", "AFTER 0"},
    };
    for (const Case &c : cases) {
        EnvList env = {{"ORVEX_NPU_KMAX", "256"}, {"ORVEX_NPU_NMAX", "32"}};
        for (const auto &p : c.env) env.push_back(p);
        if (c.int4)
            for (const auto &p : w4) env.push_back(p);
        if (c.int4)
            for (const auto &p : low_rail) env.push_back(p);
        ModelRun m = run_under_model(env, c.what);
        const std::string rc = tagged(m.r.out, "RC ");
        if (c.text && !*c.text) {
            EXPECT_EQ(rc.rfind("0 untouched 0", 0), 0u) << c.what << "\n" << m.r.out << m.r.err;
        } else {
            EXPECT_EQ(rc.rfind("-1 untouched 1 pending 0", 0), 0u) << c.what << "\n" << m.r.out;
        }
        const std::string err = m.r.err.substr(0, m.r.err.find("THE CALL AFTER"));
        const size_t notes = count_of(err, "orvex: NOT on the NPU -- ");
        if (!c.text || !*c.text) {
            EXPECT_EQ(notes, 0u) << c.what << "\n" << m.r.err;
        } else {
            EXPECT_EQ(notes, 1u) << c.what << "\n" << m.r.err;
            const std::string line = std::string("orvex: NOT on the NPU -- ") + c.text + " " + c.kn + "\n";
            EXPECT_NE(err.find(line), std::string::npos) << c.what << "\n" << m.r.err;
        }
        EXPECT_NE(m.r.out.find(c.after), std::string::npos) << c.what << "\n" << m.r.out;
    }
}

// Failed buffer creations in the model: the first batch input buffer, the
// register-stream buffer and the first output buffer, found by counting
// the creations before the call. The next call rebuilds and succeeds.
TEST(NpuBatchRefusals, BuffersThatWouldNotAllocate) {
    // The refusal table's child body runs the call (BATCH_PROBE prints the
    // count of creations before it).
    const EnvList base = {{"ORVEX_NPU_KMAX", "256"}, {"ORVEX_NPU_NMAX", "32"}};
    std::string log = temp_dir() + "/probe.log";
    unlink(log.c_str());
    std::vector<const char *> names(std::begin(k_switches), std::end(k_switches));
    EnvList e = unset_env(names, {{"NPUSIM_LOG", log}, {"NPUSIM_NODES", "1"}, {"BATCH_LOG", log},
                                  {"ORVEX_NPU_QUANT", "1"}, {"BATCH_PROBE", "1"}});
    for (const auto &p : base) e.push_back(p);
    RunResult r = run_self("NpuBatchRefusals.Table", npusim_env(e));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    unsigned made = 0;
    ASSERT_EQ(sscanf(tagged(r.out, "CREATES ").c_str(), "%u", &made), 1) << r.out;
    // Per core: 3 input buffers (3 K slices) and the stream buffer; then
    // the output record's two buffers.
    struct Case {
        unsigned at;
        const char *text;
        bool mb_line;
    } cases[] = {
        {made + 1, "the batch buffers would not allocate (K=256 N=512)", true},
        {made + 4, "the batch buffers would not allocate (K=256 N=512)", true},
        {made + 8, "the batch buffers would not allocate (K=256 N=512)", true},
        {made + 9, "the batched output would not allocate (K=32 N=16)", false},
        {made + 10, "the batched output would not allocate (K=32 N=16)", false},
    };
    for (const Case &c : cases) {
        const std::string lg = temp_dir() + "/bo" + std::to_string(c.at) + ".log";
        unlink(lg.c_str());
        EnvList e2 = unset_env(names, {{"NPUSIM_LOG", lg}, {"NPUSIM_NODES", "1"}, {"BATCH_LOG", lg},
                                       {"ORVEX_NPU_QUANT", "1"}, {"NPUSIM_FAIL_BO", std::to_string(c.at)}});
        for (const auto &p : base) e2.push_back(p);
        RunResult r2 = run_self("NpuBatchRefusals.Table", npusim_env(e2));
        EXPECT_EQ(r2.status, 0) << c.at << r2.out << r2.err;
        EXPECT_NE(r2.out.find("RC -1 untouched 1 pending 0 retired 0"), std::string::npos) << c.at << r2.out;
        EXPECT_NE(r2.out.find("AFTER 0"), std::string::npos) << c.at << r2.out;
        EXPECT_NE(r2.err.find(std::string("orvex: NOT on the NPU -- ") + c.text), std::string::npos)
            << c.at << "\n" << r2.err;
        EXPECT_EQ(r2.err.find("orvex: the batch buffers wanted ") != std::string::npos, c.mb_line) << r2.err;
        const std::string l2 = read_log(lg);
        EXPECT_EQ(l2.find("violation"), std::string::npos);
        size_t created = 0;
        for (const auto &l : log_lines(l2, "create "))
            if (l.find("refused") == std::string::npos) created++;
        EXPECT_EQ(log_lines(l2, "gem_close ").size(), created) << "every buffer released at close";
    }
}

// ---------------------------------------------------------------------------
// Injected faults: a stalled job and a failed submit during a plain and a
// deferred call

TEST(NpuBatchFaults, StallAndFailedSubmit) {
    if (in_child()) {
        Rig g;
        rig_open(&g, "64:768;64:768");
        orvex_npu *e = g.e;
        const int a = g.slots[0], b = g.slots[1];
        const std::string how = getenv("BATCH_FAULT");
        std::vector<float> Xa = random_rows(16, 768), Xb = random_rows(16, 768);
        std::vector<float> Ya(16 * 64, -1.5f), Yb(16 * 64, -1.5f);
        if (how == "plain" || how == "deferred") {
            const int rc = how == "plain" ? orvex_npu_matmul(e, a, Xa.data(), 16, Ya.data())
                                          : orvex_npu_matmul_defer(e, a, Xa.data(), 16, Ya.data());
            bool untouched = true;
            for (float v : Ya) untouched = untouched && v == -1.5f;
            printf("FAULT rc %d untouched %d pending %u retired %u flush %d\n", rc, (int)untouched, e->pending_on,
                   e->retired, orvex_npu_flush(e));
            // Every later call returns -1 at once.
            printf("FAULT next %d\n", orvex_npu_matmul(e, b, Xb.data(), 16, Yb.data()));
        } else {
            // "under a pending read": A deferred and fine, B hit by the fault.
            ASSERT_EQ(orvex_npu_matmul_defer(e, a, Xa.data(), 16, Ya.data()), 0);
            const int rc = orvex_npu_matmul_defer(e, b, Xb.data(), 16, Yb.data());
            bool untouched = true;
            for (float v : Yb) untouched = untouched && v == -1.5f;
            const int fl = orvex_npu_flush(e);
            printf("FAULT rc %d untouched %d pending %u retired %u flush %d\n", rc, (int)untouched, e->pending_on,
                   e->retired, fl);
            EXPECT_TRUE(same_bits(Ya, reference(e, a, Xa.data(), 16))) << "A's rows after the flush";
        }
        // The caller's CPU fallback: the one-token products of the rows.
        const std::vector<float> cpu = one_token_rows(&g.ws[0]->t, Xa.data(), 16);
        EXPECT_LE(rel_rms(cpu, reference(e, a, Xa.data(), 16)), k_cpu_bound);
        // Output handles, for the waits in the log.
        for (uint32_t i = 0; i < e->n_outs; i++)
            for (uint32_t d = 0; d < e->ndev; d++) printf("OUT %u %u\n", d, e->outs[i].out_bo[d].handle);
        return;
    }
    // The cores run serialised (the model has no rail files) or together.
    struct Case {
        const char *what;
        EnvList env;
        const char *want;
    } cases[] = {
        {"stall, plain", {{"BATCH_FAULT", "plain"}, {"NPUSIM_HANG", "1"}},
         "rc -1 untouched 1 pending 0 retired 1 flush 0\nnext -1\n"},
        {"stall on core 1, deferred", {{"BATCH_FAULT", "deferred"}, {"NPUSIM_HANG", "2"}},
         "rc -1 untouched 1 pending 0 retired 1 flush 0\nnext -1\n"},
        {"stall under a pending read", {{"BATCH_FAULT", "pending"}, {"NPUSIM_HANG", "3"}},
         "rc -1 untouched 1 pending 0 retired 1 flush 0\n"},
        // The job of core 0 runs long; the failed submit of core 1 must
        // still wait for it (closing under it would break the contract).
        {"failed submit, plain", {{"BATCH_FAULT", "plain"}, {"NPUSIM_FAIL_SUBMIT", "2"}, {"NPUSIM_DELAY_US", "200000"}},
         "rc -1 untouched 1 pending 0 retired 1 flush 0\nnext -1\n"},
        {"failed submit, deferred",
         {{"BATCH_FAULT", "deferred"}, {"NPUSIM_FAIL_SUBMIT", "2"}, {"NPUSIM_DELAY_US", "200000"}},
         "rc -1 untouched 1 pending 0 retired 1 flush 0\nnext -1\n"},
        {"failed submit under a pending read",
         {{"BATCH_FAULT", "pending"}, {"NPUSIM_FAIL_SUBMIT", "4"}, {"NPUSIM_DELAY_US", "200000"}},
         "rc -1 untouched 1 pending 0 retired 1 flush 0\n"},
        {"failed first submit under a pending read", {{"BATCH_FAULT", "pending"}, {"NPUSIM_FAIL_SUBMIT", "3"}},
         "rc -1 untouched 1 pending 0 retired 1 flush 0\n"},
    };
    for (const char *parallel : {"0", "1"})
        for (const Case &c : cases) {
            const std::string tag = std::string(c.what) + (parallel[0] == '1' ? ", cores together" : ", serialised");
            EnvList env = {{"ORVEX_NPU_KMAX", "256"}, {"ORVEX_NPU_NMAX", "32"}, {"NPUSIM_HANG_MS", "20000"},
                           {"ORVEX_NPU_BATCH_PARALLEL", parallel}};
            for (const auto &p : c.env) env.push_back(p);
            ModelRun m = run_under_model(env, tag);
            EXPECT_EQ(tagged(m.r.out, "FAULT "), c.want) << tag << "\n" << m.r.err;
            // Every job that was submitted was waited for: a PREP of its
            // output buffer on its device follows it.
            auto lines = log_lines(m.log, "");
            size_t jobs = 0;
            for (size_t i = 0; i < lines.size(); i++) {
                if (lines[i].rfind("job ", 0) != 0) continue;
                jobs++;
                const size_t dp = lines[i].find(" dev="), op = lines[i].find(" out=");
                const std::string dev = lines[i].substr(dp + 5, lines[i].find(' ', dp + 1) - dp - 5);
                const std::string out = lines[i].substr(op + 5);
                bool waited = false;
                for (size_t j = i + 1; j < lines.size() && !waited; j++)
                    waited = lines[j].rfind("prep dev=" + dev + " handle=" + out + " ", 0) == 0;
                EXPECT_TRUE(waited) << tag << ": " << lines[i] << " was not waited for\n" << m.log;
            }
            EXPECT_GT(jobs, 0u) << tag;
        }
}

// ---------------------------------------------------------------------------
// Jobs: tasks and handles of one core's job, the serialised cores

TEST(NpuBatchJobs, OneCoreJob) {
    if (in_child()) {
        Rig g;
        rig_open(&g, "96:128");
        const npu_tensor_slot *s = &g.e->slots[g.slots[0]];
        ASSERT_EQ(s->kslices, 2u);
        ASSERT_EQ(s->nchunks, 3u);
        call_and_check(&g, g.slots[0], 6, orvex_npu_matmul, "one core");
        for (uint32_t i = 0; i < g.e->bin_count; i++) printf("IN %u\n", g.e->bin_bo[0][i].handle);
        // The probes of the last call.
        unsigned core, ks, r0, r1;
        ASSERT_EQ(orvex_npu_slot_deal(g.e, g.slots[0], 4, &core, &ks, &r0, &r1), 0);
        printf("DEAL %u %u %u %u\n", core, ks, r0, r1);
        EXPECT_EQ(orvex_npu_slot_deal(g.e, g.slots[0], 6, &core, &ks, &r0, &r1), -1);
        uint32_t raw;
        float scaled, scale;
        EXPECT_EQ(orvex_npu_slot_word(g.e, g.slots[0], 4, 5, 40, 1, &raw, &scaled, &scale), 0);
        EXPECT_EQ(scale, g.ws[0]->t.scales[40]);
        EXPECT_EQ(orvex_npu_slot_word(g.e, g.slots[0], 4, 6, 40, 1, &raw, &scaled, &scale), -1);  // r past M
        EXPECT_EQ(orvex_npu_slot_word(g.e, g.slots[0], 4, 0, 70, 1, &raw, &scaled, &scale), -1);  // c outside
        return;
    }
    ModelRun m = run_under_model({{"ORVEX_NPU_KMAX", "64"}, {"ORVEX_NPU_NMAX", "32"}, {"ORVEX_NPU_ONEDEV", "1"}});
    auto jobs = log_lines(m.log, "job ");
    ASSERT_EQ(jobs.size(), 1u) << m.log;
    const std::string &j = jobs[0];
    EXPECT_NE(j.find(" dev=0 tasks=6 in="), std::string::npos) << j;
    const std::string in = j.substr(j.find(" in=") + 4, j.find(" out=") - j.find(" in=") - 4);
    EXPECT_EQ(count_of(in, ",") + 1, 14u) << "2 input buffers, then 6 weight and coefficient pairs: " << in;
    const std::string ins = tagged(m.r.out, "IN ");
    unsigned h0 = 0, h1 = 0;
    ASSERT_EQ(sscanf(ins.c_str(), "%u\n%u", &h0, &h1), 2) << ins;
    EXPECT_EQ(in.rfind(std::to_string(h0) + "," + std::to_string(h1) + ",", 0), 0u) << in;
    EXPECT_EQ(log_lines(m.log, "task ").size(), 6u);
    for (const auto &t : log_lines(m.log, "task ")) EXPECT_NE(t.find(" m=6 "), std::string::npos) << t;
    EXPECT_EQ(tagged(m.r.out, "DEAL "), "0 1 32 64\n");
}

// With the cores serialised, core 0's job ends before core 1's is
// submitted; at or above ORVEX_NPU_PARALLEL_MIN_M both run together.
TEST(NpuBatchJobs, SerialisedCores) {
    if (in_child()) {
        Rig g;
        rig_open(&g, "64:768");
        call_and_check(&g, g.slots[0], (unsigned)env_int("BATCH_M", 16), orvex_npu_matmul, "serialised");
        return;
    }
    for (const char *m : {"6", "16"}) {
        ModelRun r = run_under_model({{"ORVEX_NPU_KMAX", "256"}, {"ORVEX_NPU_NMAX", "32"},
                                      {"ORVEX_NPU_BATCH_PARALLEL", "0"}, {"ORVEX_NPU_PARALLEL_MIN_M", "8"},
                                      {"NPUSIM_DELAY_US", "100000"}, {"BATCH_M", m}},
                                     m);
        auto submits = log_lines(r.log, "submit dev=", true);
        auto end1 = log_lines(r.log, "end job 1 ", true);
        ASSERT_EQ(submits.size(), 2u) << r.log;
        ASSERT_EQ(end1.size(), 1u) << r.log;
        if (strcmp(m, "6") == 0)
            EXPECT_LE(log_time(end1[0]), log_time(submits[1])) << "M 6 is below the minimum: serialised";
        else
            EXPECT_LT(log_time(submits[1]), log_time(end1[0])) << "M 16: both cores at once";
    }
}

// ---------------------------------------------------------------------------
// Read variants: the fused pass over the K slices of a chunk (one core, so
// its sums run in the per-slice order), and an int8 batch forced onto the
// width axis, whose read must follow the stream's axis

TEST(NpuBatchRows, ReadVariants) {
    if (in_child()) {
        Rig g;
        rig_open(&g, "96:768");
        for (unsigned M : {2u, 6u, 16u, 64u}) call_and_check(&g, g.slots[0], M, orvex_npu_matmul, "variant");
        printf("FUSED %llu\n", (unsigned long long)g.e->fused_ranges);
        // The fence table: one row, keyed by the largest slice N.
        unsigned key[8], count[8];
        double ms[8], gmac[8];
        const unsigned rows = orvex_npu_batch_fence_widths(g.e, key, ms, gmac, count, 8, 0);
        ASSERT_EQ(rows, 1u);
        printf("FENCE %u %llu %.6f\n", key[0], (unsigned long long)(count[0] == g.e->submits), gmac[0]);
        return;
    }
    struct Case {
        const char *what;
        EnvList env;
        const char *fused;
    } cases[] = {
        {"fused", {{"ORVEX_NPU_ONEDEV", "1"}, {"ORVEX_NPU_READ_FUSE", "1"}, {"ORVEX_NPU_READ4", "0"}}, "12\n"},
        {"not fused", {{"ORVEX_NPU_ONEDEV", "1"}, {"ORVEX_NPU_READ_FUSE", "1"}}, "0\n"},
        {"int8 on the width axis", {{"ORVEX_M_AXIS", "W"}}, "0\n"},
    };
    for (const Case &c : cases) {
        EnvList env = {{"ORVEX_NPU_KMAX", "256"}, {"ORVEX_NPU_NMAX", "32"}};
        for (const auto &p : c.env) env.push_back(p);
        ModelRun m = run_under_model(env, c.what);
        EXPECT_EQ(tagged(m.r.out, "FUSED "), c.fused) << c.what;
        // 768 x 96 x (2 + 6 + 16 + 64) multiply-accumulates.
        EXPECT_EQ(tagged(m.r.out, "FENCE "), "32 1 0.006488\n") << c.what;
    }
}

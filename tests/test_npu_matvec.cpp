// One-token NPU products against the accelerator model: tensors of every
// quantised GGUF type, quantised and staged on int8 and int4 engines, give
// the CPU reference product (bit for bit in the int8 accumulators, within
// 2 ulp after scaling; within a bound derived from the formats on int4
// engines), alone and in groups; the faults the model injects (a failed
// submit, a job that never ends, slow jobs) retire the engine and leave the
// caller's rows to the CPU; the CPU share overlaps the NPU; and the
// refusals.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/gguf.h"
#include "core/kernels.h"
#include "core/pool.h"
#include "npu/npudev.h"
#include "npu/npuquant.h"
#include "npusim/sim_task.h"
#include "support/gguf_writer.h"
#include "support/testutil.h"

using namespace orvex_test;
using namespace sim_test;

// ---------------------------------------------------------------------------
// Running a case in a child under the model

struct ModelRun {
    RunResult r;
    std::string log;
};

// Every switch a case may set is unset unless the case sets it, so the
// machine's environment cannot leak in.
static const char *const k_switches[] = {
    "ORVEX_NPU_KMAX", "ORVEX_NPU_NMAX", "ORVEX_NPU_KFIT", "ORVEX_NPU_EVEN_KS", "ORVEX_NPU_CPU_FRAC",
    "ORVEX_NPU_PLAIN", "ORVEX_NPU_ONEDEV", "ORVEX_NPU_DEAL_INDEX", "ORVEX_NPU_DEAL_US_TASK", "ORVEX_NPU_OUT_FIT",
    "ORVEX_CBUF_SWAP", "ORVEX_NPU_KFIT_WIDE", "ORVEX_NPU_W4_GROUP_FIT", "ORVEX_W4_BITPAT", "ORVEX_NPU_IDLE",
    "ORVEX_ACCEL", "ORVEX_NO_LIFT", "ORVEX_NPU_W4V", "ORVEX_VENDOR_STREAM", "ORVEX_VENDOR_MERGE", "ORVEX_OVERRIDE",
    "ORVEX_M_AXIS", "ORVEX_A_GRAN", "ORVEX_NO_KALIGN", "ORVEX_A8_STRIDE1", "ORVEX_ENTRY_ATOMICS",
    "ORVEX_COEF_ELEMS", "ORVEX_COEF_C", "ORVEX_NPU_W4", "ORVEX_NPU_W4_ONLY", "ORVEX_NPU_INT8_LAYERS",
    "ORVEX_NPU_W4_GROUP", "ORVEX_NPU_W4_SYM", "ORVEX_NPU_W4_CLIP", "ORVEX_NPU_W4_MIDRISE", "ORVEX_NPU_RMS",
    "ORVEX_NPU_AWQ", "ORVEX_NPU_AWQ_LAYERS", "ORVEX_NPU_AWQ_ONLY", "ORVEX_NPU_AWQ_MAP", "ORVEX_NPU_AWQ_SIGN",
    "ORVEX_NPU_AWQ_FLOOR", "ORVEX_NPU_AWQ_CLAMP", "ORVEX_NPU_AWQ_WEIGHTMEANS", "ORVEX_AWQ_STATS", "ORVEX_W4_FILE",
    "ORVEX_CALIB", "ORVEX_CALIB_X", "ORVEX_NPU_A16", "ORVEX_NPU_OUT8", "ORVEX_NPU_CACHE", "ORVEX_NPU_CACHE_STAMP",
    "ORVEX_NPU_SLOW_US", "ORVEX_NPU_NOCHAIN", "ORVEX_NPU_MIN_MBPS", "ORVEX_NPU_FINI", "ORVEX_NPU_INPREP",
    "ORVEX_NPU_AWQ_SHARE", "ORVEX_NPU_MAXTASK", "ORVEX_NPU_SPIN_US", "NPUSIM_FAIL_BO", "NPUSIM_FAIL_MMAP",
    "NPUSIM_FAIL_SUBMIT", "NPUSIM_HANG", "NPUSIM_HANG_MS", "NPUSIM_DELAY_US", "NPUSIM_SKIP_ROWS", "NPUSIM_CORRUPT",
    "NPUSIM_FAULT_JOBS", "NPUSIM_BUSY_POLLS", "NPUSIM_POLL_ERRNO", "NPUSIM_JOB_US", "NPUSIM_MB_US",
    "NPUSIM_ADDR_BASE", "NPUSIM_ADDR_SPAN", "NPUSIM_STRICT",
};

// Runs the current test again in a child under the model, in its strict
// mode (a contract violation ends the child with status 86), and expects
// it to pass with no violation in the log.
static ModelRun run_under_model(const EnvList &extra, const std::string &tag = "") {
    std::string log = temp_dir() + "/" + current_test() + tag + ".log";
    unlink(log.c_str());
    std::vector<const char *> names(std::begin(k_switches), std::end(k_switches));
    EnvList e = unset_env(names, {{"NPUSIM_LOG", log}, {"NPUSIM_NODES", "1"}, {"ORVEX_NPU_MIN_MBPS", "0"}});
    for (const auto &p : extra) {
        bool replaced = false;
        for (auto &q : e)
            if (q.first == p.first) {
                q.second = p.second;
                replaced = true;
            }
        if (!replaced) e.push_back(p);
    }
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

// The model's log so far, from inside a child.
static std::string child_log() {
    const char *p = getenv("NPUSIM_LOG");
    return p ? read_log(p) : std::string();
}

static int env_int(const char *name, int dflt) {
    const char *s = getenv(name);
    return s && *s ? atoi(s) : dflt;
}

static double mono_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

// ---------------------------------------------------------------------------
// Tensors and activations

// A GGUF tensor of `type`, N rows of K columns quantised from random
// floats with the test writer's own block quantisers.
struct Source {
    std::vector<uint8_t> bytes;
    gguf_tensor_info info;
};

static Source make_source(uint32_t type, uint64_t N, uint64_t K, unsigned seed, const char *name) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> w(N * K);
    for (uint64_t r = 0; r < N; r++) {
        const float row_scale = 0.02f * (1.0f + (float)(r % 7));
        for (uint64_t c = 0; c < K; c++) w[r * K + c] = nd(rng) * row_scale * (c % 13 == 0 ? 4.0f : 1.0f);
    }
    Source s;
    s.bytes = quantize(type, w.data(), w.size());
    memset(&s.info, 0, sizeof s.info);
    snprintf(s.info.name, sizeof s.info.name, "%s", name);
    s.info.n_dims = 2;
    s.info.extent[0] = K;
    s.info.extent[1] = N;
    s.info.extent[2] = s.info.extent[3] = 1;
    s.info.type = type;
    s.info.data = s.bytes.data();
    s.info.nbytes = s.bytes.size();
    return s;
}

// A quantised tensor with random codes and scales, for the cases that do
// not need a GGUF source.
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
        for (uint64_t c = 0; c < K; c++) {
            int v = int4 ? (int)(rng() % 16) - 8 : (int)(rng() % 255) - 127;
            t.row_sums[r] += v;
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

// An activation with its whole-vector int8 form made the way the caller
// makes it.
struct Act {
    std::vector<float> x;
    orvex_act act;
};

static void act_make(Act *a, uint64_t K, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> ud(-2.0f, 2.0f);
    a->x.resize(K);
    for (auto &v : a->x) v = ud(rng);
    if (K > 3) a->x[seed % K] = 3.5f;  // one outlier sets the int8 scale
    ASSERT_EQ(orvex_act_alloc(&a->act, (int32_t)K), 0);
    a->act.x = a->x.data();
    a->act.n = (int32_t)K;
    a->act.nblocks = (int32_t)((K + 31) / 32);
    a->act.q1_enabled = 1;
    a->act.q1_ready = 0;
    orvex_act_q1(&a->act);
    ASSERT_EQ(a->act.q1_ready, 1);
}

// Distance in units in the last place between two finite floats.
static int64_t ulps(float a, float b) {
    int32_t ia, ib;
    memcpy(&ia, &a, 4);
    memcpy(&ib, &b, 4);
    const int64_t oa = ia < 0 ? (int64_t)INT32_MIN - ia : ia;
    const int64_t ob = ib < 0 ? (int64_t)INT32_MIN - ib : ib;
    return oa > ob ? oa - ob : ob - oa;
}

// Half of a float as the device takes it: truncated to 10 mantissa bits,
// magnitudes below 2^-14 to zero (written apart from the runtime's
// converter).
static double half_trunc(float x) {
    const double a = fabs((double)x);
    if (a < 0x1p-14) return 0.0;
    int ex;
    frexp(a, &ex);  // a = m 2^ex, 0.5 <= m < 1
    const double q = ldexp(1.0, ex - 11);
    const double r = floor(a / q) * q;
    return x < 0 ? -r : r;
}

// ---------------------------------------------------------------------------
// The checks of one product

// The int8 engine: the accumulators (when `acc` is given) against a naive
// integer sum, and the scaled rows within 2 ulp of npu_matvec. With K at
// most 1024 every accumulator is below 2^24, so (float)acc is exact and
// the two single-precision products after it add at most 1 ulp of the
// result plus its own rounding, against the reference's one rounding of a
// double: below 2 ulp.
static void check_int8(npu_tensor *t, const Act &a, const float *out, const int32_t *acc, const std::string &what) {
    const uint64_t N = t->rows, K = t->k;
    ASSERT_LE(K, 1024u) << what;
    std::vector<float> ref(N);
    npu_matvec(t, &a.act, ref.data(), 0, N);
    for (uint64_t r = 0; r < N; r++) {
        if (acc) {
            int64_t sum = 0;
            for (uint64_t c = 0; c < K; c++) sum += (int64_t)code(t, r, c) * a.act.q1[c];
            ASSERT_EQ((int64_t)acc[r], sum) << what << " row " << r;
        }
        ASSERT_LE(ulps(out[r], ref[r]), 2) << what << " row " << r << ": " << out[r] << " against " << ref[r];
    }
}

// The int4 engine takes the activation as halves (times the AWQ factors);
// the reference rounds it to int8 codes a_c of one scale h. With x'_c the
// activation the device should see (x_c, times f_c with factors):
//   |h a_c - x'_c| <= h / 2, |half(x'_c) - x'_c| <= 2^-10 |x'_c| + 2^-14,
// so a row differs by at most sum_c |s_g| |q_c| (h / 2 + 2^-10 |x'_c| +
// 2^-14) (midrise codes add |s_g| h / 4 per column for the half step),
// plus the float sums: the device's per-slice sums, the engine's sum over
// the slices (or the CPU share's 16-column blocks) and the scaling, each
// at most 2^-24 of the magnitudes summed, gamma = (slices + G / 16 + 32) x
// 2^-24 of sum_c |s_g q_c half(x'_c)| in all; and 2^-23 of the reference
// for its own rounding. A naive double sum over the halves themselves
// must agree within the float-sum part alone.
static void check_int4(const orvex_npu *e, int slot, npu_tensor *t, const Act &a, const float *out,
                       const std::string &what) {
    const uint64_t N = t->rows, K = t->k;
    const uint64_t G = t->group ? t->group : K;
    const uint64_t ng = K / G;
    const bool mid = e->midrise != 0;
    const npu_tensor_slot *s = &e->slots[slot];
    std::vector<float> ref(N);
    npu_matvec(t, &a.act, ref.data(), 0, N);
    std::vector<double> xs(K), xh(K);
    double amax = 0;
    for (uint64_t c = 0; c < K; c++) {
        const float xf = t->awq ? t->awq[c] * a.x[c] : a.x[c];
        xs[c] = xf;
        xh[c] = half_trunc(xf);
        amax = fmax(amax, fabs((double)xf));
    }
    const double h = amax / 127.0;
    const double gamma = ((double)s->n_slices + (double)G / 16.0 + 32.0) * 0x1p-24;
    for (uint64_t r = 0; r < N; r++) {
        const bool grouped_scales = ng > 1;
        double tight = 0, qerr = 0, mag = 0, herr = 0;
        for (uint64_t g = 0; g < ng; g++) {
            const double sg = t->scales[r * (grouped_scales ? ng : 1) + (grouped_scales ? g : 0)];
            double d = 0, half = 0;
            for (uint64_t c = g * G; c < g * G + G; c++) {
                const int q = code(t, r, c);
                d += q * xh[c];
                half += 0.5 * xs[c];
                qerr += fabs(sg) * (abs(q) * (0.5 * h + 0x1p-10 * fabs(xs[c]) + 0x1p-14) + (mid ? 0.25 * h : 0.0));
                mag += fabs(sg) * fabs(q + (mid ? 0.5 : 0.0)) * fabs(xh[c]);
                if (mid) herr += fabs(sg) * 0.5 * (0x1p-10 * fabs(xs[c]) + 0x1p-14);
            }
            tight += sg * (d + (mid ? half : 0.0));
        }
        const double tight_bound = (gamma * mag + herr + 0x1p-23 * fabs(tight)) * 1.01 + 1e-30;
        ASSERT_LE(fabs((double)out[r] - tight), tight_bound)
            << what << " row " << r << " (" << (r < s->npu_rows ? "NPU" : "CPU share") << "): " << out[r]
            << " against the naive sum over halves " << tight;
        const double bound = (qerr + gamma * mag + 0x1p-23 * fabs((double)ref[r])) * 1.01 + 1e-30;
        ASSERT_LE(fabs((double)out[r] - (double)ref[r]), bound)
            << what << " row " << r << ": " << out[r] << " against the reference " << ref[r];
    }
}

static void check_product(orvex_npu *e, int slot, npu_tensor *t, const Act &a, const float *out, bool acc,
                          const std::string &what) {
    if (e->w4)
        check_int4(e, slot, t, a, out, what);
    else
        check_int8(t, a, out, acc ? e->acc_i32 : nullptr, what);
}

// ---------------------------------------------------------------------------
// Products of every quantised type

static const uint32_t k_types[] = {TT_Q4_0, TT_Q4_1, TT_Q8_0, TT_Q6_K};
static const char *type_name(uint32_t t) {
    switch (t) {
        case TT_Q4_0: return "q4_0";
        case TT_Q4_1: return "q4_1";
        case TT_Q8_0: return "q8_0";
        default: return "q6_K";
    }
}

// MV_WIDTH (0 int8, 1 int4 engine), MV_SHAPES "N:K;N:K..." (one K for all),
// MV_AWQ (the tensors carry AWQ factors), MV_GROUP (also the group call
// over 2 and 3 tensors). Every type gets every shape; each tensor is
// staged, then multiplied by two activations, alone and in groups.
TEST(NpuMatvec, EveryTypeMatchesTheReference) {
    if (in_child()) {
        const int width = env_int("MV_WIDTH", 0);
        const bool awq = env_int("MV_AWQ", 0) != 0;
        const bool group = env_int("MV_GROUP", 1) != 0;
        std::vector<std::pair<uint64_t, uint64_t>> shapes;
        {
            std::string spec = getenv("MV_SHAPES");
            for (size_t p = 0; p < spec.size();) {
                size_t q = spec.find(';', p);
                if (q == std::string::npos) q = spec.size();
                unsigned long long N, K;
                ASSERT_EQ(sscanf(spec.substr(p, q - p).c_str(), "%llu:%llu", &N, &K), 2);
                shapes.push_back({N, K});
                p = q + 1;
            }
        }
        uint64_t max_n = 0, K = shapes[0].second;
        for (auto &s : shapes) max_n = s.first > max_n ? s.first : max_n;
        const unsigned count = (unsigned)(shapes.size() * 4);
        orvex_npu *e = orvex_npu_open_mode((unsigned)K, (unsigned)max_n, count, width);
        ASSERT_TRUE(e);
        std::vector<Source> srcs;
        std::vector<npu_tensor> ts(count);
        std::vector<int> ids;
        unsigned seed = 1;
        for (uint32_t type : k_types)
            for (auto &sh : shapes) {
                char name[64];
                snprintf(name, sizeof name, "blk.%u.%s_%llux%llu", seed, type_name(type), (unsigned long long)sh.first,
                         (unsigned long long)sh.second);
                srcs.push_back(make_source(type, sh.first, sh.second, seed, name));
                npu_tensor *t = &ts[ids.size()];
                ASSERT_EQ(npu_tensor_build(t, &srcs.back().info), 0) << name;
                ASSERT_EQ(t->int4, getenv("ORVEX_NPU_W4") ? 1u : 0u) << name;
                if (awq) {
                    ASSERT_TRUE(t->awq) << name;
                }
                const int id = orvex_npu_add(e, t);
                ASSERT_GE(id, 0) << name;
                ids.push_back(id);
                seed++;
            }
        unsigned shares = 0;
        for (int id : ids) shares += e->slots[id].npu_rows < e->slots[id].tensor->rows;
        printf("SHARES %u\n", shares);
        // Alone, twice, so that a stale row of the first call would show.
        for (unsigned pass = 0; pass < 2; pass++)
            for (size_t i = 0; i < ids.size(); i++) {
                npu_tensor *t = &ts[i];
                Act a;
                act_make(&a, K, 100 * pass + (unsigned)i + 7);
                std::vector<float> out(t->rows, NAN);
                ASSERT_EQ(orvex_npu_matvec(e, ids[i], &a.act, out.data()), 0) << t->name;
                check_product(e, ids[i], t, a, out.data(), true, std::string(t->name) + " alone");
                orvex_act_free(&a.act);
            }
        if (group) {
            if (awq) {
                // Tensors share a packed input only with one set of factors:
                // every tensor takes the first one's (the products multiply
                // the activation by them, whatever the codes were made from).
                for (size_t i = 1; i < ts.size(); i++) {
                    memcpy(ts[i].awq, ts[0].awq, K * sizeof(float));
                    ts[i].awq_hash = ts[0].awq_hash;
                }
            }
            for (unsigned n : {2u, 3u})
                for (size_t first = 0; first + n <= ids.size(); first += n) {
                    Act a;
                    act_make(&a, K, 1000 + (unsigned)first * 3 + n);
                    std::vector<std::vector<float>> outs(n);
                    std::vector<float *> op(n);
                    for (unsigned j = 0; j < n; j++) {
                        outs[j].assign(ts[first + j].rows, NAN);
                        op[j] = outs[j].data();
                    }
                    ASSERT_EQ(orvex_npu_matvec_group(e, &ids[first], n, &a.act, op.data()), 0) << first << " " << n;
                    for (unsigned j = 0; j < n; j++)
                        check_product(e, ids[first + j], &ts[first + j], a, op[j], j == n - 1,
                                      std::string(ts[first + j].name) + " in a group of " + std::to_string(n));
                    orvex_act_free(&a.act);
                }
        }
        EXPECT_EQ(e->retired, 0u);
        EXPECT_EQ(e->strikes, 0);
        printf("SUBMITS %llu CALLS %llu\n", (unsigned long long)e->submits, (unsigned long long)e->calls);
        orvex_npu_close(e);
        for (auto &t : ts) npu_tensor_free(&t);
        return;
    }
    struct Case {
        const char *what;
        EnvList env;
        bool cpu_share;
    } cases[] = {
        // int8 engines: 8-bit codes, and 4-bit codes with one scale a row.
        {"int8", {{"MV_WIDTH", "0"}, {"MV_SHAPES", "100:512;72:512"}, {"ORVEX_NPU_KMAX", "192"},
                  {"ORVEX_NPU_NMAX", "64"}}, false},
        {"int8 wide", {{"MV_WIDTH", "0"}, {"MV_SHAPES", "40:1024;33:1024"}}, false},
        {"int8 4-bit codes", {{"MV_WIDTH", "0"}, {"MV_SHAPES", "100:512"}, {"ORVEX_NPU_W4", "1"},
                              {"ORVEX_NPU_KMAX", "256"}, {"ORVEX_NPU_NMAX", "48"}}, false},
        // Midrise 4-bit codes on an int8 engine: the rows need the half step
        // the engine's own `midrise` (int4 only) does not give them.
        {"int8 4-bit midrise codes", {{"MV_WIDTH", "0"}, {"MV_SHAPES", "100:512;72:512"}, {"ORVEX_NPU_W4", "1"},
                                      {"ORVEX_NPU_W4_MIDRISE", "1"}, {"ORVEX_NPU_KMAX", "192"},
                                      {"ORVEX_NPU_NMAX", "48"}}, false},
        {"int8 one device fini inprep", {{"MV_WIDTH", "0"}, {"MV_SHAPES", "64:768"}, {"ORVEX_NPU_ONEDEV", "1"},
                                         {"ORVEX_NPU_KMAX", "256"}, {"ORVEX_NPU_FINI", "1"},
                                         {"ORVEX_NPU_INPREP", "1"}}, false},
        // int4 engines: one scale a row, grouped, with a CPU share, midrise,
        // plain sums, AWQ factors.
        {"int4 ungrouped", {{"MV_WIDTH", "1"}, {"MV_SHAPES", "96:512;64:512"}, {"ORVEX_NPU_W4", "1"},
                            {"ORVEX_NPU_KMAX", "256"}, {"ORVEX_NPU_NMAX", "64"}}, false},
        {"int4 grouped", {{"MV_WIDTH", "1"}, {"MV_SHAPES", "96:512;160:512"}, {"ORVEX_NPU_W4", "1"},
                          {"ORVEX_NPU_W4_GROUP", "128"}, {"ORVEX_NPU_KMAX", "128"}, {"ORVEX_NPU_NMAX", "64"}}, false},
        {"int4 grouped cpu share", {{"MV_WIDTH", "1"}, {"MV_SHAPES", "96:512;160:512"}, {"ORVEX_NPU_W4", "1"},
                                    {"ORVEX_NPU_W4_GROUP", "128"}, {"ORVEX_NPU_KMAX", "128"},
                                    {"ORVEX_NPU_CPU_FRAC", "0.3"}}, true},
        {"int4 grouped cpu share one device", {{"MV_WIDTH", "1"}, {"MV_SHAPES", "112:256"}, {"ORVEX_NPU_W4", "1"},
                                               {"ORVEX_NPU_W4_GROUP", "64"}, {"ORVEX_NPU_ONEDEV", "1"}, {"ORVEX_NPU_KMAX", "64"},
                                               {"ORVEX_NPU_CPU_FRAC", "0.5"}, {"ORVEX_NPU_FINI", "1"}}, true},
        {"int4 grouped midrise cpu share", {{"MV_WIDTH", "1"}, {"MV_SHAPES", "96:512"}, {"ORVEX_NPU_W4", "1"},
                                            {"ORVEX_NPU_W4_GROUP", "128"}, {"ORVEX_NPU_W4_MIDRISE", "1"},
                                            {"ORVEX_NPU_CPU_FRAC", "0.25"}, {"ORVEX_NPU_KMAX", "128"}}, true},
        {"int4 ungrouped midrise", {{"MV_WIDTH", "1"}, {"MV_SHAPES", "64:512"}, {"ORVEX_NPU_W4", "1"},
                                    {"ORVEX_NPU_W4_MIDRISE", "1"}, {"ORVEX_NPU_KMAX", "256"}}, false},
        {"int4 grouped plain", {{"MV_WIDTH", "1"}, {"MV_SHAPES", "96:512"}, {"ORVEX_NPU_W4", "1"},
                                {"ORVEX_NPU_W4_GROUP", "128"}, {"ORVEX_NPU_PLAIN", "1"},
                                {"ORVEX_NPU_CPU_FRAC", "0.3"}, {"ORVEX_NPU_KMAX", "128"}}, false},
        {"int4 grouped plain midrise", {{"MV_WIDTH", "1"}, {"MV_SHAPES", "96:512"}, {"ORVEX_NPU_W4", "1"},
                                        {"ORVEX_NPU_W4_GROUP", "128"}, {"ORVEX_NPU_PLAIN", "1"},
                                        {"ORVEX_NPU_W4_MIDRISE", "1"}, {"ORVEX_NPU_KMAX", "128"}}, false},
        {"int4 awq", {{"MV_WIDTH", "1"}, {"MV_SHAPES", "96:512;64:512"}, {"ORVEX_NPU_W4", "1"},
                      {"ORVEX_NPU_W4_GROUP", "128"}, {"ORVEX_NPU_AWQ", "0.5"}, {"ORVEX_NPU_AWQ_WEIGHTMEANS", "1"},
                      {"MV_AWQ", "1"}, {"ORVEX_NPU_AWQ_SHARE", "1"}, {"ORVEX_NPU_KMAX", "128"}}, false},
        {"int4 awq midrise cpu share", {{"MV_WIDTH", "1"}, {"MV_SHAPES", "96:512"}, {"ORVEX_NPU_W4", "1"},
                                          {"ORVEX_NPU_W4_GROUP", "256"}, {"ORVEX_NPU_AWQ", "0.5"},
                                          {"ORVEX_NPU_KMAX", "256"},
                                          {"ORVEX_NPU_AWQ_WEIGHTMEANS", "1"}, {"MV_AWQ", "1"},
                                          {"ORVEX_NPU_AWQ_SHARE", "1"}, {"ORVEX_NPU_CPU_FRAC", "0.3"},
                                          {"ORVEX_NPU_W4_MIDRISE", "1"}}, true},
    };
    for (const Case &c : cases) {
        ModelRun m = run_under_model(c.env, std::string(".") + c.what);
        EXPECT_EQ(m.r.err.find("NOT on the NPU"), std::string::npos) << c.what << "\n" << m.r.err;
        EXPECT_EQ(m.r.err.find("stopped answering"), std::string::npos) << c.what << "\n" << m.r.err;
        EXPECT_EQ(m.log.find("failed"), std::string::npos) << c.what;
        EXPECT_NE(m.r.out.find("SUBMITS "), std::string::npos) << c.what << "\n" << m.r.out << m.r.err;
        const bool shares = m.r.out.find("SHARES 0\n") == std::string::npos;
        EXPECT_EQ(shares, c.cpu_share) << c.what << "\n" << m.r.out;
    }
}

// ---------------------------------------------------------------------------
// Faults the model injects

// FAULT_KIND: "submit" or "hang" on call FAULT_CALL (1-based) of tensor 0,
// with FAULT_GROUP set the failing call is a group call over tensors 0
// and 1. A grouped int4 tensor with a CPU share (FAULT_WIDTH 1) or an int8
// tensor. The failing call returns -1 with the caller's rows below N'
// untouched (the CPU share may be written), the engine retires with its
// message, every later call returns -1 at once without reaching the
// device, and the route's CPU product equals the reference.
TEST(NpuMatvecFault, RetiresAndLeavesTheRowsToTheCpu) {
    if (in_child()) {
        const int width = env_int("FAULT_WIDTH", 1);
        const bool group = env_int("FAULT_GROUP", 0) != 0;
        const int fail_call = env_int("FAULT_CALL", 1);
        orvex_npu *e = orvex_npu_open_mode(512, 256, 4, width);
        ASSERT_TRUE(e);
        npu_tensor t0 = make_tensor(160, 512, width ? 128 : 512, width, 5);
        npu_tensor t1 = make_tensor(96, 512, width ? 128 : 512, width, 6);
        const int id0 = orvex_npu_add(e, &t0), id1 = orvex_npu_add(e, &t1);
        ASSERT_EQ(id0, 0);
        ASSERT_EQ(id1, 1);
        const uint32_t np = e->slots[0].npu_rows;
        if (width) {
            ASSERT_LT(np, 160u);
        }
        const int ids[2] = {id0, id1};
        std::vector<float> out0(160), out1(96);
        float *outs[2] = {out0.data(), out1.data()};
        for (int call = 1; call <= fail_call; call++) {
            Act a;
            act_make(&a, 512, 40 + call);
            const float sentinel = -12345.5f;
            for (auto &v : out0) v = sentinel;
            for (auto &v : out1) v = sentinel;
            const int rc = group ? orvex_npu_matvec_group(e, ids, 2, &a.act, outs)
                                 : orvex_npu_matvec(e, id0, &a.act, out0.data());
            if (call < fail_call) {
                ASSERT_EQ(rc, 0) << call;
                check_product(e, id0, &t0, a, out0.data(), !group, "before the fault");
                if (group) check_product(e, id1, &t1, a, out1.data(), true, "before the fault");
                orvex_act_free(&a.act);
                continue;
            }
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(e->retired, 1u);
            EXPECT_EQ(e->strikes, 3);
            // Nothing of the NPU's rows was written: not this call's, not
            // the previous call's.
            for (uint32_t r = 0; r < np; r++) ASSERT_EQ(out0[r], sentinel) << r;
            if (group) {
                for (uint32_t r = 0; r < e->slots[1].npu_rows; r++) ASSERT_EQ(out1[r], sentinel) << r;
            }
            // The CPU share is computed while the cores work, before the
            // failure is seen (a group gives up at a failed submit).
            if (!group) {
                for (uint32_t r = np; r < 160; r++) ASSERT_NE(out0[r], sentinel) << r;
            }
            // The route computes the product on the CPU: the reference.
            std::vector<float> ref(160), cpu(160);
            npu_matvec(&t0, &a.act, ref.data(), 0, 160);
            ASSERT_EQ(orvex_pool_npu_matvec(&t0, &a.act, cpu.data()), 0);
            EXPECT_EQ(memcmp(ref.data(), cpu.data(), ref.size() * sizeof(float)), 0);
            // Every later call returns -1 at once, without the device.
            const size_t submits = log_lines(child_log(), "submit ").size();
            const double before = mono_us();
            EXPECT_EQ(orvex_npu_matvec(e, id0, &a.act, out0.data()), -1);
            EXPECT_EQ(orvex_npu_matvec(e, id1, &a.act, out1.data()), -1);
            EXPECT_EQ(orvex_npu_matvec_group(e, ids, 2, &a.act, outs), -1);
            printf("LATER %.0f us\n", mono_us() - before);
            EXPECT_EQ(log_lines(child_log(), "submit ").size(), submits);
            EXPECT_EQ(orvex_npu_add(e, &t1), -1);
            orvex_act_free(&a.act);
        }
        fflush(stderr);
        orvex_npu_close(e);
        npu_tensor_free(&t0);
        npu_tensor_free(&t1);
        return;
    }
    struct Case {
        const char *what;
        EnvList env;
        const char *want;  // the retirement's line
    } cases[] = {
        {"submit fails", {{"NPUSIM_FAIL_SUBMIT", "1"}},
         "orvex: the NPU stopped answering on a 4 task submit (K=512 N=160); everything from here runs on the CPU\n"},
        // Core 1's submit fails while core 0's job runs: that job is waited
        // for before the engine retires (closing it while it runs would be
        // a violation).
        {"second core's submit fails", {{"NPUSIM_FAIL_SUBMIT", "4"}, {"FAULT_CALL", "2"}, {"NPUSIM_DELAY_US", "30000"}},
         "orvex: the NPU stopped answering on a 4 task submit (K=512 N=160); everything from here runs on the CPU\n"},
        {"int8 submit fails", {{"NPUSIM_FAIL_SUBMIT", "1"}, {"FAULT_WIDTH", "0"}},
         "orvex: the NPU stopped answering on a 4 task submit (K=512 N=160); everything from here runs on the CPU\n"},
        // A job that never ends: the wait runs out; the previous call's rows
        // are not handed back as this call's.
        {"hang", {{"NPUSIM_HANG", "3"}, {"FAULT_CALL", "2"}},
         "orvex: the NPU stopped answering on a 4 task submit (K=512 N=160); everything from here runs on the CPU\n"},
        {"int8 hang", {{"NPUSIM_HANG", "4"}, {"FAULT_CALL", "2"}, {"FAULT_WIDTH", "0"}},
         "orvex: the NPU stopped answering on a 4 task submit (K=512 N=160); everything from here runs on the CPU\n"},
        {"group submit fails", {{"NPUSIM_FAIL_SUBMIT", "3"}, {"FAULT_CALL", "2"}, {"FAULT_GROUP", "1"}},
         "orvex: a 4 task group submit failed on device 0\n"},
        {"group second core's submit fails",
         {{"NPUSIM_FAIL_SUBMIT", "4"}, {"FAULT_CALL", "2"}, {"FAULT_GROUP", "1"}, {"NPUSIM_DELAY_US", "30000"}},
         "orvex: a 4 task group submit failed on device 1\n"},
        // A stalled group retires the engine too.
        {"group hang", {{"NPUSIM_HANG", "4"}, {"FAULT_CALL", "2"}, {"FAULT_GROUP", "1"}},
         "orvex: the NPU stopped answering on a 8 task submit (K=512 N=160); everything from here runs on the CPU\n"},
    };
    for (const Case &c : cases) {
        EnvList env = {{"ORVEX_NPU_KMAX", "128"}, {"ORVEX_NPU_CPU_FRAC", "0.3"}};
        for (const auto &kv : c.env) env.push_back(kv);
        ModelRun m = run_under_model(env, std::string(".") + c.what);
        EXPECT_EQ(count_of(m.r.err, c.want), 1u) << c.what << "\n" << m.r.err;
        EXPECT_EQ(count_of(m.r.err, "orvex: the NPU stopped answering") + count_of(m.r.err, "group submit failed"), 1u)
            << c.what << "\n" << m.r.err;
        EXPECT_NE(m.r.err.find("NOT on the NPU -- the hardware path is already retired"), std::string::npos)
            << c.what << "\n" << m.r.err;
        EXPECT_NE(m.r.out.find("LATER "), std::string::npos) << c.what << "\n" << m.r.out << m.r.err;
    }
}

// Slow jobs: NPUSIM_DELAY_US (400 ms) on the jobs NPUSIM_FAULT_JOBS lists
// (one device, so one job a call), against the default allowance of
// 100 ms. Each call that returns 0 must carry the right rows; the string
// of results ("0" or "-" a call) is compared.
TEST(NpuMatvecFault, Watchdog) {
    if (in_child()) {
        orvex_npu *e = orvex_npu_open_mode(512, 256, 2, 0);
        ASSERT_TRUE(e);
        npu_tensor t = make_tensor(48, env_int("WATCH_K", 64), env_int("WATCH_K", 64), 0, 9);
        ASSERT_EQ(orvex_npu_add(e, &t), 0);
        const int calls = env_int("WATCH_CALLS", 5);
        std::string got;
        for (int call = 1; call <= calls; call++) {
            Act a;
            act_make(&a, t.k, 60 + call);
            std::vector<float> out(48, NAN);
            const int rc = orvex_npu_matvec(e, 0, &a.act, out.data());
            got += rc == 0 ? "0" : "-";
            if (rc == 0) {
                check_int8(&t, a, out.data(), e->acc_i32, "call " + std::to_string(call));
            } else {
                // The route computes the product on the CPU: the reference.
                std::vector<float> ref(48);
                npu_matvec(&t, &a.act, ref.data(), 0, 48);
                ASSERT_EQ(orvex_pool_npu_matvec(&t, &a.act, out.data()), 0);
                EXPECT_EQ(memcmp(ref.data(), out.data(), sizeof(float) * 48), 0);
                EXPECT_EQ(e->retired, 1u);
            }
            printf("CALL %d rc %d strikes %d\n", call, rc, e->strikes);
            orvex_act_free(&a.act);
        }
        printf("RESULTS %s\n", got.c_str());
        printf("SLOW %llu\n", (unsigned long long)e->slow_calls);
        orvex_npu_close(e);
        npu_tensor_free(&t);
        return;
    }
    const std::string retire =
        "orvex: the NPU stopped answering on a 1 task submit (K=64 N=48); everything from here runs on the CPU\n";
    struct Case {
        const char *what;
        EnvList env;
        const char *want;
        bool retires;
    } cases[] = {
        {"three slow in a row", {{"NPUSIM_FAULT_JOBS", "2,3,4"}}, "000--", true},
        {"an in-time call between", {{"NPUSIM_FAULT_JOBS", "1,2,4,5"}}, "00000", false},
        {"two slow, then three", {{"NPUSIM_FAULT_JOBS", "1,2,4,5,6"}, {"WATCH_CALLS", "7"}}, "00000--", true},
        // NOCHAIN: the allowance times the tensor's slices (4 here), so a
        // 250 ms job is within it.
        {"nochain", {{"NPUSIM_FAULT_JOBS", "1,2,3"}, {"ORVEX_NPU_NOCHAIN", "1"}, {"WATCH_K", "256"},
                     {"ORVEX_NPU_KMAX", "64"}, {"NPUSIM_DELAY_US", "250000"}},
         "00000", false},
        {"without nochain", {{"NPUSIM_FAULT_JOBS", "1,2,3"}, {"WATCH_K", "256"}, {"ORVEX_NPU_KMAX", "64"},
                             {"NPUSIM_DELAY_US", "250000"}},
         "00---", true},
    };
    for (const Case &c : cases) {
        EnvList env = {{"ORVEX_NPU_ONEDEV", "1"}, {"NPUSIM_DELAY_US", "400000"}};
        for (const auto &kv : c.env) env.push_back(kv);
        ModelRun m = run_under_model(env, std::string(".") + c.what);
        EXPECT_NE(m.r.out.find(std::string("RESULTS ") + c.want + "\n"), std::string::npos)
            << c.what << "\n" << m.r.out << m.r.err;
        if (c.retires) {
            std::string msg = retire;
            if (std::string(c.what) == "without nochain") {
                msg.replace(msg.find("1 task"), 6, "4 task");
                msg.replace(msg.find("K=64"), 4, "K=256");
            }
            EXPECT_EQ(count_of(m.r.err, msg), 1u) << c.what << "\n" << m.r.err;
        } else {
            EXPECT_EQ(m.r.err.find("stopped answering"), std::string::npos) << c.what << "\n" << m.r.err;
        }
    }
}

// The rate floor: below it and after every tensor had about two calls,
// the SLOW message is printed once and slow_calls counts every such call;
// nothing strikes and the results are used.
TEST(NpuMatvecFault, SlowRateIsSaidOnce) {
    if (in_child()) {
        orvex_npu *e = orvex_npu_open_mode(64, 64, 2, 0);
        ASSERT_TRUE(e);
        npu_tensor t = make_tensor(48, 64, 64, 0, 9);
        ASSERT_EQ(orvex_npu_add(e, &t), 0);
        for (int call = 1; call <= 6; call++) {
            Act a;
            act_make(&a, 64, call);
            std::vector<float> out(48);
            ASSERT_EQ(orvex_npu_matvec(e, 0, &a.act, out.data()), 0);
            check_int8(&t, a, out.data(), e->acc_i32, "call");
            if (call == 2) fprintf(stderr, "after 2\n");
            orvex_act_free(&a.act);
        }
        // Submits 1 and 2 do not exceed 2 x 1 slot: calls 3 to 6 count.
        EXPECT_EQ(e->slow_calls, 4u);
        EXPECT_GT(e->worst_gbps, 0.0);
        EXPECT_EQ(e->worst_k, 64u);
        EXPECT_EQ(e->worst_n, 48u);
        EXPECT_EQ(e->retired, 0u);
        orvex_npu_close(e);
        npu_tensor_free(&t);
        return;
    }
    ModelRun m = run_under_model({{"ORVEX_NPU_ONEDEV", "1"}, {"ORVEX_NPU_MIN_MBPS", "100000000"}});
    EXPECT_EQ(count_of(m.r.err, "orvex: the NPU is SLOW, "), 1u) << m.r.err;
    EXPECT_NE(m.r.err.find(" GB/s at K=64 N=48 -- correct but degraded, and nothing is being retired\n"),
              std::string::npos)
        << m.r.err;
    EXPECT_LT(m.r.err.find("after 2"), m.r.err.find("is SLOW")) << m.r.err;
}

// ---------------------------------------------------------------------------
// The CPU share overlaps the NPU

// A grouped int4 tensor with a CPU share: the call's time from submit to
// the end of its read (hw_us) against the CPU share's time (cpu_us) and the
// NPU's, from the submit to the end of the last job in the model's log.
// With the modelled job time about the CPU share's, the call is close to
// the larger of the two, not their sum. Several tensor sizes are staged
// and the one whose CPU share comes closest to the modelled job time is
// measured; the best of five calls is taken (the machine is shared).
TEST(NpuMatvecOverlap, CpuShareRunsWhileTheNpuWorks) {
    if (in_child()) {
        const double job_us = env_int("NPUSIM_JOB_US", 0);
        const uint64_t K = 1024;
        const uint64_t sizes[] = {128, 512, 2048, 8192};
        orvex_npu *e = orvex_npu_open_mode((unsigned)K, 8192, 4, 1);
        ASSERT_TRUE(e);
        std::vector<npu_tensor> ts;
        for (uint64_t N : sizes) ts.push_back(make_tensor(N, K, 256, 1, (unsigned)N));
        for (size_t i = 0; i < ts.size(); i++) ASSERT_EQ(orvex_npu_add(e, &ts[i]), (int)i);
        Act a;
        act_make(&a, K, 3);
        // The CPU share of each, on its own.
        int pick = 0;
        double best = 1e300;
        for (size_t i = 0; i < ts.size(); i++) {
            std::vector<float> out(ts[i].rows);
            double t0 = mono_us();
            cpu_rows(&e->slots[i], a.x.data(), out.data(), 0);
            const double us = mono_us() - t0;
            const double d = fabs(log(us / job_us));
            if (d < best) {
                best = d;
                pick = (int)i;
            }
        }
        double best_hidden = -1, cpu = 0, npu = 0, call = 0;
        for (int rep = 0; rep < 5; rep++) {
            std::vector<float> out(ts[pick].rows);
            const size_t seen = log_lines(child_log(), "end job ").size();
            const size_t seen_sub = log_lines(child_log(), "submit dev=").size();
            const double cpu0 = e->cpu_us, hw0 = e->hw_us;
            ASSERT_EQ(orvex_npu_matvec(e, pick, &a.act, out.data()), 0);
            check_int4(e, pick, &ts[pick], a, out.data(), "overlap");
            const double c = e->cpu_us - cpu0, h = e->hw_us - hw0;
            const std::string log = child_log();
            const auto subs = log_lines(log, "submit dev=", true);
            const auto ends = log_lines(log, "end job ", true);
            ASSERT_GT(subs.size(), seen_sub);
            ASSERT_GT(ends.size(), seen);
            const long long s0 = log_time(subs[seen_sub]);
            long long last = 0;
            for (size_t i = seen; i < ends.size(); i++) last = std::max(last, log_time(ends[i]));
            const double n = (double)(last - s0);
            const double hidden = (c + n - h) / std::min(c, n);
            if (hidden > best_hidden) {
                best_hidden = hidden;
                cpu = c;
                npu = n;
                call = h;
            }
        }
        printf("OVERLAP cpu %.0f us, npu %.0f us, call %.0f us, share of the smaller part hidden %.2f\n", cpu, npu,
               call, best_hidden);
        // At least half of the smaller part is hidden under the larger one.
        EXPECT_GT(best_hidden, 0.5) << "cpu " << cpu << " npu " << npu << " call " << call;
        EXPECT_LT(call, cpu + npu);
        orvex_act_free(&a.act);
        orvex_npu_close(e);
        for (auto &t : ts) npu_tensor_free(&t);
        return;
    }
    ModelRun m = run_under_model({{"ORVEX_NPU_CPU_FRAC", "0.5"}, {"ORVEX_NPU_KMAX", "256"},
                                  {"NPUSIM_JOB_US", under_emulator() ? "40000" : "4000"},
                                  {"ORVEX_NPU_SLOW_US", "10000000"}});
    printf("%s", m.r.out.c_str());
    EXPECT_NE(m.r.out.find("OVERLAP "), std::string::npos) << m.r.out << m.r.err;
}

// ---------------------------------------------------------------------------
// Cores, buffers and the group's task room

// A tensor whose slices all sit on core 0: core 1 still gets the packed
// input (handed back to the device), but no job, and only core 0 is waited
// for.
TEST(NpuMatvecCores, SlicesOnOneCoreOnly) {
    if (in_child()) {
        orvex_npu *e = orvex_npu_open_mode(64, 64, 2, 0);
        ASSERT_TRUE(e);
        ASSERT_EQ(e->ndev, 2u);
        npu_tensor t = make_tensor(48, 64, 64, 0, 3);
        ASSERT_EQ(orvex_npu_add(e, &t), 0);
        ASSERT_EQ(e->slots[0].core_slices[1], 0u);
        Act a;
        act_make(&a, 64, 1);
        std::vector<float> out(48);
        const size_t before = child_log().size();
        ASSERT_EQ(orvex_npu_matvec(e, 0, &a.act, out.data()), 0);
        check_int8(&t, a, out.data(), e->acc_i32, "one core");
        const std::string log = child_log().substr(before);
        char in1[64], out0[64], out1[64];
        snprintf(in1, sizeof in1, "fini dev=1 handle=%u", e->in_bo[1].handle);
        snprintf(out0, sizeof out0, "prep dev=0 handle=%u", e->slots[0].out_bo[0].handle);
        snprintf(out1, sizeof out1, "prep dev=1 handle=%u", e->slots[0].out_bo[1].handle);
        EXPECT_NE(log.find(in1), std::string::npos) << log;
        EXPECT_NE(log.find(out0), std::string::npos) << log;
        EXPECT_EQ(log.find(out1), std::string::npos) << log;
        EXPECT_EQ(log_lines(log, "submit ").size(), 1u) << log;
        EXPECT_EQ(e->submits, 1u);
        EXPECT_EQ(e->in_finis, 2u);
        EXPECT_EQ(e->out_preps, 1u);
        EXPECT_EQ(e->out_used_bytes, 48u * 4);
        EXPECT_EQ(e->calls, 1u);
        orvex_act_free(&a.act);
        orvex_npu_close(e);
        npu_tensor_free(&t);
        return;
    }
    run_under_model({});
}

// The group's task room is counted over every core before the first
// submit: a group that would overflow it on either core returns -1 without
// a message and without reaching the device, and the engine stays live.
TEST(NpuMatvecGroup, TaskRoomIsCountedBeforeAnySubmit) {
    if (in_child()) {
        // K 512 in slices of 256 and one N chunk: 2 slices a tensor, room for 8 tasks.
        orvex_npu *e = orvex_npu_open_mode(512, 64, 8, 0);
        ASSERT_TRUE(e);
        ASSERT_EQ(e->slices_per_tensor, 2u);
        std::vector<npu_tensor> ts;
        for (unsigned i = 0; i < 5; i++) ts.push_back(make_tensor(48, 512, 512, 0, 20 + i));
        int ids[5];
        for (unsigned i = 0; i < 5; i++) ASSERT_EQ(ids[i] = orvex_npu_add(e, &ts[i]), (int)i);
        Act a;
        act_make(&a, 512, 2);
        std::vector<std::vector<float>> outs(5, std::vector<float>(48));
        float *op[5];
        for (unsigned i = 0; i < 5; i++) op[i] = outs[i].data();
        const std::string mode = getenv("ROOM_MODE");
        if (mode == "one device") {
            // Four tensors of two slices: eight tasks on core 0.
            EXPECT_EQ(orvex_npu_matvec_group(e, ids, 4, &a.act, op), -1);
            EXPECT_EQ(log_lines(child_log(), "submit ").size(), 0u);
            // Three fit.
            ASSERT_EQ(orvex_npu_matvec_group(e, ids, 3, &a.act, op), 0);
            for (unsigned i = 0; i < 3; i++) check_int8(&ts[i], a, op[i], nullptr, "group of 3");
        } else {
            // Two devices: one slice of each tensor a core. Core 1 made to
            // look full (core 0 is not): nothing may be submitted.
            for (unsigned i = 0; i < 4; i++) ASSERT_EQ(e->slots[i].core_slices[1], 1u);
            e->slots[3].core_slices[1] += 4;
            EXPECT_EQ(orvex_npu_matvec_group(e, ids, 4, &a.act, op), -1);
            EXPECT_EQ(log_lines(child_log(), "submit ").size(), 0u);
            e->slots[3].core_slices[1] -= 4;
            ASSERT_EQ(orvex_npu_matvec_group(e, ids, 4, &a.act, op), 0);
            for (unsigned i = 0; i < 4; i++) check_int8(&ts[i], a, op[i], nullptr, "group of 4");
        }
        EXPECT_EQ(e->retired, 0u);
        orvex_act_free(&a.act);
        orvex_npu_close(e);
        for (auto &t : ts) npu_tensor_free(&t);
        return;
    }
    ModelRun m1 = run_under_model({{"ROOM_MODE", "one device"}, {"ORVEX_NPU_ONEDEV", "1"}, {"ORVEX_NPU_KMAX", "256"}},
                                  ".one");
    EXPECT_EQ(m1.r.err.find("orvex: "), std::string::npos) << m1.r.err;
    ModelRun m2 = run_under_model({{"ROOM_MODE", "two devices"}, {"ORVEX_NPU_KMAX", "256"}}, ".two");
    EXPECT_EQ(m2.r.err.find("orvex: "), std::string::npos) << m2.r.err;
}

// A slice record the group call cannot read retires the engine with its
// message.
TEST(NpuMatvecGroup, BadSliceRecordRetires) {
    if (in_child()) {
        orvex_npu *e = orvex_npu_open_mode(128, 64, 4, 0);
        ASSERT_TRUE(e);
        npu_tensor t0 = make_tensor(48, 128, 128, 0, 1), t1 = make_tensor(32, 128, 128, 0, 2);
        const int ids[2] = {orvex_npu_add(e, &t0), orvex_npu_add(e, &t1)};
        ASSERT_EQ(ids[0], 0);
        ASSERT_EQ(ids[1], 1);
        Act a;
        act_make(&a, 128, 4);
        std::vector<float> o0(48), o1(32);
        float *op[2] = {o0.data(), o1.data()};
        npu_slice *sl = &e->slices[e->slots[1].first_slice];
        const std::string mode = getenv("BAD_MODE");
        if (mode == "device")
            sl->core = 5;
        else
            sl->out_slot = 1000;
        EXPECT_EQ(orvex_npu_matvec_group(e, ids, 2, &a.act, op), -1);
        EXPECT_EQ(e->retired, 1u);
        EXPECT_EQ(orvex_npu_matvec(e, 0, &a.act, o0.data()), -1);
        sl->core = 0;
        sl->out_slot = 0;
        orvex_act_free(&a.act);
        orvex_npu_close(e);
        npu_tensor_free(&t0);
        npu_tensor_free(&t1);
        return;
    }
    ModelRun m = run_under_model({{"BAD_MODE", "device"}, {"ORVEX_NPU_ONEDEV", "1"}}, ".device");
    EXPECT_EQ(count_of(m.r.err, "orvex: slice 0 of tensor 1 has device 5 of 1 and map "), 1u) << m.r.err;
    ModelRun m2 = run_under_model({{"BAD_MODE", "slot"}, {"ORVEX_NPU_ONEDEV", "1"}}, ".slot");
    EXPECT_EQ(count_of(m2.r.err, "orvex: slice 0 of tensor 1 wants n0 0 + n 32 of 64, slot 1000 of a "), 1u)
        << m2.r.err;
}

// ---------------------------------------------------------------------------
// Refusals

// The lines of `text` that begin with `prefix`.
static std::string lines_with(const std::string &text, const std::string &prefix) {
    std::string r;
    size_t p = 0;
    while (p < text.size()) {
        size_t q = text.find('\n', p);
        if (q == std::string::npos) q = text.size();
        if (text.compare(p, prefix.size(), prefix) == 0) r += text.substr(p, q - p) + "\n";
        p = q + 1;
    }
    return r;
}

TEST(NpuMatvecRefusal, Table) {
    if (in_child()) {
        orvex_npu *e = orvex_npu_open_mode(512, 128, 16, 1);
        ASSERT_TRUE(e);
        // Slots 0, 1: factors; 2: none; 3: K 512; 4: K 256 cut in four
        // slices instead of two; 5 .. 11: seven more like slot 2.
        std::vector<npu_tensor> ts;
        ts.push_back(make_tensor(64, 256, 128, 1, 1));
        ts.push_back(make_tensor(64, 256, 128, 1, 2));
        ts.push_back(make_tensor(64, 256, 128, 1, 3));
        ts.push_back(make_tensor(64, 512, 128, 1, 4));
        ts.push_back(make_tensor(64, 256, 64, 1, 5));
        for (unsigned i = 0; i < 7; i++) ts.push_back(make_tensor(64, 256, 128, 1, 6 + i));
        for (int i = 0; i < 2; i++) {
            ts[i].awq = (float *)malloc(256 * sizeof(float));
            for (int j = 0; j < 256; j++) ts[i].awq[j] = 0.5f + (float)(j % 5) * 0.25f;
        }
        ts[0].awq_hash = 11;
        ts[1].awq_hash = 12;
        for (size_t i = 0; i < ts.size(); i++) ASSERT_EQ(orvex_npu_add(e, &ts[i]), (int)i);
        Act a, b;
        act_make(&a, 256, 1);
        act_make(&b, 512, 2);
        std::vector<float> o[9];
        float *op[9];
        for (int i = 0; i < 9; i++) {
            o[i].assign(128, 0.0f);
            op[i] = o[i].data();
        }
        const int s_awq[2] = {0, 1}, s_some[2] = {2, 0}, s_k[2] = {2, 3}, s_bad[2] = {2, 12}, s_neg[1] = {-1};
        const int s_eight[9] = {2, 5, 6, 7, 8, 9, 10, 11, 2}, s_slicing[2] = {2, 4}, s_one[1] = {0};
        printf("R %d\n", orvex_npu_matvec(e, 2, &b.act, op[0]));             // act n 512, K 256
        printf("R %d\n", orvex_npu_matvec(e, -1, &a.act, op[0]));            // slot out of range
        printf("R %d\n", orvex_npu_matvec(e, 12, &a.act, op[0]));
        printf("R %d\n", orvex_npu_matvec_group(e, s_awq, 2, &a.act, op));   // factors differ
        printf("R %d\n", orvex_npu_matvec_group(e, s_some, 2, &a.act, op));  // only some carry factors
        ts[1].awq_hash = 11;
        printf("R %d\n", orvex_npu_matvec_group(e, s_awq, 2, &a.act, op));   // equal, but no AWQ_SHARE
        printf("R %d\n", orvex_npu_matvec_group(e, s_one, 1, &a.act, op));   // one tensor, no AWQ_SHARE
        printf("R %d\n", orvex_npu_matvec_group(e, s_k, 2, &a.act, op));     // K differ
        printf("R %d\n", orvex_npu_matvec_group(e, s_k, 2, &b.act, op));
        printf("R %d\n", orvex_npu_matvec_group(e, s_slicing, 2, &a.act, op));  // one K, two cuts
        printf("R %d\n", orvex_npu_matvec_group(e, s_bad, 2, &a.act, op));   // slot out of range
        printf("R %d\n", orvex_npu_matvec_group(e, s_neg, 1, &a.act, op));
        printf("R %d\n", orvex_npu_matvec_group(e, s_eight, 9, &a.act, op));  // nine tensors
        printf("R %d\n", orvex_npu_matvec_group(e, s_eight, 0, &a.act, op));
        printf("R %d\n", orvex_npu_matvec_group(e, s_eight, 8, &b.act, op));  // act n differs
        EXPECT_EQ(e->submits, 0u);
        // The single-tensor call multiplies the factors in itself; eight
        // tensors share one input.
        ASSERT_EQ(orvex_npu_matvec(e, 0, &a.act, op[0]), 0);
        check_int4(e, 0, &ts[0], a, op[0], "factors alone");
        ASSERT_EQ(orvex_npu_matvec_group(e, s_eight, 8, &a.act, op), 0);
        for (int i = 0; i < 8; i++) check_int4(e, s_eight[i], &ts[s_eight[i]], a, op[i], "eight");
        EXPECT_EQ(e->submits, 4u);
        EXPECT_EQ(e->retired, 0u);
        e->retired = 1;
        printf("R %d\n", orvex_npu_matvec(e, 2, &a.act, op[0]));
        printf("R %d\n", orvex_npu_matvec_group(e, s_eight, 2, &a.act, op));
        fflush(stdout);
        orvex_act_free(&a.act);
        orvex_act_free(&b.act);
        orvex_npu_close(e);
        for (auto &t : ts) npu_tensor_free(&t);
        return;
    }
    ModelRun m = run_under_model({{"ORVEX_NPU_KMAX", "128"}});
    EXPECT_EQ(count_of(m.r.out, "R -1\n"), 17u) << m.r.out;
    EXPECT_EQ(count_of(m.r.out, "R "), 17u) << m.r.out;
    const std::string want =
        "orvex: NOT on the NPU -- the activation is not this tensor's K (K=512 N=64)\n"
        "orvex: NOT on the NPU -- a group whose AWQ factors differ cannot share one packed input (K=256 N=64)\n"
        "orvex: NOT on the NPU -- a group where only some tensors carry an AWQ factor cannot share one packed input "
        "(K=256 N=64)\n"
        "orvex: NOT on the NPU -- a tensor with an AWQ factor does not share a packed input unless "
        "ORVEX_NPU_AWQ_SHARE=1 (K=256 N=64)\n";
    EXPECT_EQ(lines_with(m.r.err, "orvex: "), want) << m.r.err;
}

// ---------------------------------------------------------------------------
// The small kernels, without the model

TEST(NpuMatvecKernels, ScaledAddIsMultiplyThenAdd) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> ud(-3.0f, 3.0f);
    for (uint32_t n = 0; n < 19; n++) {
        std::vector<float> y(n + 1), a(n + 1), sc(n + 1);
        for (uint32_t i = 0; i <= n; i++) {
            y[i] = ud(rng);
            a[i] = ud(rng) * 1e3f;
            sc[i] = ud(rng) * 1e-3f;
        }
        std::vector<float> want = y;
        for (uint32_t i = 0; i < n; i++) {
            volatile float p = a[i] * sc[i];
            want[i] = y[i] + p;
        }
        scaled_add(y.data(), a.data(), sc.data(), n);
        EXPECT_EQ(memcmp(y.data(), want.data(), (n + 1) * sizeof(float)), 0) << n;
    }
}

// cpu_rows on a slot made by hand: odd K and odd group widths (an odd first
// column in every other group), against a naive double sum; the rows
// below N' are not written.
TEST(NpuMatvecKernels, CpuRowsMatchANaiveSum) {
    for (uint64_t G : {99ull, 33ull, 11ull}) {
        for (int mid = 0; mid < 2; mid++) {
            const uint64_t N = 7, K = 99, np = 2;
            npu_tensor t = make_tensor(N, K, G, 1, (unsigned)G);
            npu_tensor_slot s;
            memset(&s, 0, sizeof s);
            s.tensor = &t;
            s.npu_rows = (uint32_t)np;
            std::vector<uint8_t> codes((N - np) * ((K + 1) / 2));
            memcpy(codes.data(), t.codes + np * ((K + 1) / 2), codes.size());
            s.cpu_codes = codes.data();
            std::vector<float> x(K), out(N, -7.0f);
            std::mt19937 rng(3);
            for (auto &v : x) v = (float)((int)(rng() % 200) - 100) / 32.0f;
            cpu_rows(&s, x.data(), out.data(), mid);
            const uint64_t ng = K / G;
            for (uint64_t r = 0; r < N; r++) {
                if (r < np) {
                    EXPECT_EQ(out[r], -7.0f);
                    continue;
                }
                double want = 0, mag = 0;
                for (uint64_t g = 0; g < ng; g++) {
                    double d = 0;
                    for (uint64_t c = g * G; c < g * G + G; c++) {
                        d += code(&t, r, c) * (double)x[c] + (mid ? 0.5 * x[c] : 0.0);
                        mag += fabs(t.scales[r * ng + g] * code(&t, r, c) * (double)x[c]);
                    }
                    want += t.scales[r * ng + g] * d;
                }
                EXPECT_LE(fabs(out[r] - want), (G / 16.0 + 8) * 0x1p-24 * mag + 0x1p-24 * fabs(want) + 1e-30)
                    << "G " << G << " mid " << mid << " row " << r;
            }
            npu_tensor_free(&t);
        }
    }
}

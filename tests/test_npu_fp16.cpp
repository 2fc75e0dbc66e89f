// fp16 units against the accelerator model (strict: a contract violation
// ends the child, so no case passes over one): plans, windows, groups of
// random shapes against a double product of the half-rounded inputs, the
// input packing bit for bit, the caches of tables and streams, sentinels
// under injected faults, the waits and drains before buffers are reused or
// freed, the single product, and two units in flight at once.
#include <math.h>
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
#include "npu/npufp16.h"
#include "npusim/sim_task.h"
#include "support/testutil.h"

using namespace orvex_test;
using namespace sim_test;

// ---------------------------------------------------------------------------
// Running under the model

struct ModelRun {
    RunResult r;
    std::string log;
};

static std::string log_path_for(const std::string &tag) {
    std::string t = current_test() + tag;
    for (char &c : t)
        if (c == '/') c = '_';
    return temp_dir() + "/" + t + ".log";
}

// Runs the current test again in a child under the model; the child sees
// its log path in NPUSIM_LOG.
static ModelRun run_under_model(const EnvList &extra, const std::string &tag = "") {
    std::string log = log_path_for(tag);
    unlink(log.c_str());
    EnvList e = {{"NPUSIM_LOG", log},
                 {"ORVEX_ACCEL", ORVEX_UNSET},
                 {"NPUSIM_NODES", "1"},
                 {"NPUSIM_STRICT", ORVEX_UNSET},
                 {"ORVEX_FP16_POOL", ORVEX_UNSET},
                 {"ORVEX_FP16_PACK", ORVEX_UNSET},
                 {"ORVEX_FP16_FULLSCAN", ORVEX_UNSET},
                 {"ORVEX_FP16_IN_PREP", ORVEX_UNSET},
                 {"ORVEX_FP16_REGCACHE", ORVEX_UNSET},
                 {"ORVEX_FP16_JOBS", ORVEX_UNSET},
                 {"ORVEX_STAGES", ORVEX_UNSET},
                 {"ORVEX_NPU_ONEDEV", "1"},
                 {"ORVEX_NPU_IDLE", "1"}};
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
    EXPECT_EQ(m.r.status, 0) << tag << "\n" << m.r.out << m.r.err << "\nlog:\n" << m.log.substr(0, 20000);
    EXPECT_EQ(m.r.err.find("contract violation"), std::string::npos) << tag << "\n" << m.r.err;
    return m;
}

#define IN_MODEL(...)                                   \
    do {                                                \
        if (!in_child()) {                              \
            run_under_model({__VA_ARGS__});             \
            return;                                     \
        }                                               \
    } while (0)

static std::string child_log() {
    const char *p = getenv("NPUSIM_LOG");
    return p ? read_log(p) : std::string();
}

static size_t count_of(const std::string &s, const std::string &needle) {
    size_t n = 0;
    for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) n++;
    return n;
}

// ---------------------------------------------------------------------------
// Independent references

// Truncating float to half, as a float value: magnitudes below 2^-14 give
// a signed zero, 65536 and above an infinity, the rest keep 10 mantissa
// bits.
static uint16_t t_half_bits(float x) {
    uint32_t b;
    memcpy(&b, &x, 4);
    uint32_t sign = (b >> 16) & 0x8000;
    int e = (int)((b >> 23) & 0xff) - 127 + 15;
    if (e <= 0) return (uint16_t)sign;
    if (e > 30) return (uint16_t)(sign | 0x7c00);
    return (uint16_t)(sign | (uint32_t)e << 10 | ((b >> 13) & 0x3ff));
}

static double t_half_value(uint16_t h) {
    int e = (h >> 10) & 31, mant = h & 1023;
    double v = e == 0 ? ldexp(mant, -24) : ldexp(1024 + mant, e - 25);
    return (h & 0x8000) ? -v : v;
}

static double t_round(float x) { return t_half_value(t_half_bits(x)); }

// Element index of weight (output channel r, input c) in 16 x 32 fp16
// tiles over n2 rows and ke columns, edge tiles compacted.
static uint64_t t_tile(uint64_t r, uint64_t c, uint64_t n2, uint64_t ke) {
    uint64_t rb = r / 16 * 16, cb = c / 32 * 32;
    uint64_t rows = n2 - rb < 16 ? n2 - rb : 16;
    uint64_t width = ke - cb < 32 ? ke - cb : 32;
    return rb * ke + rows * cb + width * (r % 16) + c % 32;
}

static uint64_t t_keff(uint32_t k) { return (k + 7) / 8 * 8; }
static uint64_t t_wbytes(uint32_t k, uint32_t n) { return (uint64_t)((n + 1) & ~1u) * t_keff(k) * 2; }

// W is K x N, element (j, c) at j * n + c; packed as output channel c,
// input j.
static std::vector<uint16_t> t_pack_w(const std::vector<float> &W, uint32_t k, uint32_t n) {
    std::vector<uint16_t> s(t_wbytes(k, n) / 2, 0);
    uint64_t n2 = (n + 1) & ~1u, ke = t_keff(k);
    for (uint32_t c = 0; c < n; c++)
        for (uint32_t j = 0; j < k; j++) s[t_tile(c, j, n2, ke)] = t_half_bits(W[(size_t)j * n + c]);
    return s;
}

// ---------------------------------------------------------------------------
// One product of a test group, with its host data

struct FillSrc {
    std::vector<const std::vector<float> *> rows;  // per op: the source floats (row-major, stride k)
    std::vector<uint32_t> k;
};

static void test_fill(void *ctx, uint16_t *dst, unsigned op, unsigned row, unsigned count) {
    const FillSrc *f = (const FillSrc *)ctx;
    const float *src = f->rows[op]->data() + (size_t)row * f->k[op];
    for (unsigned c = 0; c < count; c++) dst[c] = t_half_bits(src[c]);
}

struct TOp {
    uint32_t m, k, n;
    uint32_t x_stride = 0, y_stride = 0, causal = 0;
    int use_fill = 0, use_window = 0, window_vcol = 0, keep = 0;
    std::vector<float> xs;     // as laid out for the unit (stride x_stride or k)
    std::vector<float> xrows;  // row-major m x k (what the fill reads)
    std::vector<float> W;      // K x N
    std::vector<uint16_t> host_w;
    orvex_fp16_weights *win = nullptr;
    std::vector<float> y;      // m rows at y_stride
};

static float rnd(std::mt19937 *g) { return (float)(((int)((*g)() % 200001) - 100000) / 50000.0); }

// The input value the unit should see at (r, j), as a double.
static double t_x(const TOp &t, uint32_t r, uint32_t j) {
    if (t.causal && j >= r + t.causal) return 0.0;
    return t_round(t.xrows[(size_t)r * t.k + j]);
}

// Checks rows of a result against the double product of the half-rounded
// inputs, within one half-float unit of the magnitude sum.
static int check_rows(const TOp &t, const float *y, uint64_t ys, const char *what, int skip_last = 0) {
    int bad = 0;
    for (uint32_t r = 0; r + skip_last < t.m; r++)
        for (uint32_t c = 0; c < t.n; c++) {
            double s = 0, mag = 0;
            for (uint32_t j = 0; j < t.k; j++) {
                double p = t_x(t, r, j) * t_round(t.W[(size_t)j * t.n + c]);
                s += p;
                mag += fabs(p);
            }
            double got = y[(uint64_t)r * ys + c];
            if (!(fabs(got - s) <= mag / 2048.0 + 1e-30)) {
                if (bad++ < 3)
                    ADD_FAILURE() << what << " m=" << t.m << " k=" << t.k << " n=" << t.n << " row " << r << " col "
                                  << c << ": " << got << " want " << s << " (mag " << mag << ")";
            }
        }
    return bad;
}

static void make_op(TOp *t, std::mt19937 *g, uint32_t m, uint32_t k, uint32_t n) {
    t->m = m;
    t->k = k;
    t->n = n;
    t->xrows.resize((size_t)m * k);
    for (auto &v : t->xrows) v = rnd(g);
    t->W.resize((size_t)k * n);
    for (auto &v : t->W) v = rnd(g);
}

// Lays out x for the unit at the op's stride.
static void layout_x(TOp *t) {
    uint32_t st = t->x_stride ? t->x_stride : t->k;
    t->xs.assign((size_t)(t->m - 1) * st + t->k, 1e30f);  // the gaps must never be read
    for (uint32_t r = 0; r < t->m; r++)
        for (uint32_t j = 0; j < t->k; j++) t->xs[(size_t)r * st + j] = t->xrows[(size_t)r * t->k + j];
}

// Makes the op's weights: host bytes packed here, or a window filled
// through the runtime's key-row or value-column packers.
static int make_weights(orvex_fp16 *u, TOp *t, uint32_t window_n) {
    if (!t->use_window) {
        t->host_w = t_pack_w(t->W, t->k, t->n);
        return 0;
    }
    t->win = orvex_fp16_w_alloc(u, t->k, window_n);
    if (!t->win) return -1;
    orvex_fp16_w_begin(u, t->win);
    uint16_t *map = orvex_fp16_w_map(t->win);
    // Columns past the op's n (the window is wider) get values of their
    // own, which the product must not see.
    std::vector<float> Wfull((size_t)t->k * window_n);
    for (uint32_t j = 0; j < t->k; j++)
        for (uint32_t c = 0; c < window_n; c++)
            Wfull[(size_t)j * window_n + c] = c < t->n ? t->W[(size_t)j * t->n + c] : 1000.0f;
    if (t->window_vcol) {
        for (uint32_t j = 0; j < t->k; j++) orvex_fp16_pack_vcol(map, t->k, window_n, j, &Wfull[(size_t)j * window_n]);
    } else {
        std::vector<float> row(t->k);
        for (uint32_t c = 0; c < window_n; c++) {
            for (uint32_t j = 0; j < t->k; j++) row[j] = Wfull[(size_t)j * window_n + c];
            orvex_fp16_pack_krow(map, t->k, window_n, c, row.data());
        }
    }
    orvex_fp16_w_end(u, t->win);
    return 0;
}

static orvex_fp16_op to_op(TOp *t, FillSrc *fs) {
    orvex_fp16_op o;
    memset(&o, 0, sizeof o);
    o.m = t->m;
    o.k = t->k;
    o.n = t->n;
    o.x_stride = t->x_stride;
    o.y_stride = t->y_stride;
    o.causal_base = t->causal;
    if (t->use_fill) {
        o.fill = test_fill;
        o.fill_ctx = fs;
    } else {
        o.x = t->xs.data();
    }
    if (t->win) o.window = t->win;
    else o.host_w = t->host_w.data();
    if (!t->keep) {
        uint32_t ys = t->y_stride ? t->y_stride : t->n;
        t->y.assign((size_t)(t->m - 1) * ys + t->n, -7.0f);
        o.y = t->y.data();
    }
    return o;
}

// A random op: m 1..40, k a multiple of 8 (any k for one row), n 32..160,
// strides, causal bases, fill, windows and kept outputs at random.
static void random_op(TOp *t, std::mt19937 *g) {
    uint32_t m = 1 + (*g)() % 40;
    uint32_t k = m == 1 && (*g)() % 4 == 0 ? 32 + (*g)() % 100 : 32 + 8 * ((*g)() % 22);
    uint32_t n = 32 + (*g)() % 129;
    make_op(t, g, m, k, n);
    if ((*g)() % 3 == 0) t->x_stride = k + 1 + (*g)() % 9;
    if ((*g)() % 3 == 0) t->y_stride = n + 1 + (*g)() % 5;
    if ((*g)() % 4 == 0) t->causal = 1 + (*g)() % k;
    t->use_fill = (*g)() % 3 == 0;
    t->use_window = (*g)() % 2;
    t->window_vcol = (*g)() % 2;
    t->keep = (*g)() % 4 == 0;
    layout_x(t);
}

struct Group {
    std::vector<TOp> t;
    std::vector<orvex_fp16_op> ops;
    FillSrc fs;
};

static void build_group(orvex_fp16 *u, Group *G, std::mt19937 *g, unsigned n) {
    G->t.resize(n);
    for (auto &t : G->t) random_op(&t, g);
    for (auto &t : G->t) {
        uint32_t wn = t.n;
        // Some windows are wider than the product, by a multiple of 16.
        if (t.use_window && t.n % 16 == 0 && (*g)() % 2) wn = t.n + 16 * (1 + (*g)() % 3);
        ASSERT_EQ(make_weights(u, &t, wn), 0);
    }
    G->fs.rows.clear();
    G->fs.k.clear();
    for (auto &t : G->t) {
        G->fs.rows.push_back(&t.xrows);
        G->fs.k.push_back(t.k);
    }
    G->ops.clear();
    for (auto &t : G->t) G->ops.push_back(to_op(&t, &G->fs));
}

static void free_group(orvex_fp16 *u, Group *G) {
    for (auto &t : G->t)
        if (t.win) orvex_fp16_w_free(u, t.win);
}

// Checks every op of a group that was waited for.
static int check_group(orvex_fp16 *u, Group *G) {
    int bad = 0;
    for (size_t i = 0; i < G->t.size(); i++) {
        TOp &t = G->t[i];
        if (t.keep) {
            const float *o = orvex_fp16_out_w(u, (unsigned)i);
            EXPECT_TRUE(o) << "op " << i;
            if (o) bad += check_rows(t, o, t.n, "kept");
        } else {
            bad += check_rows(t, t.y.data(), t.y_stride ? t.y_stride : t.n, "copied");
        }
    }
    return bad;
}

// ---------------------------------------------------------------------------
// Plans (no device)

static orvex_fp16_op plan_op(uint32_t m, uint32_t k, uint32_t n) {
    orvex_fp16_op o;
    memset(&o, 0, sizeof o);
    o.m = m;
    o.k = k;
    o.n = n;
    return o;
}

TEST(Fp16Plan, Refusals) {
    orvex_fp16_plan p;
    struct Case {
        const char *what;
        uint32_t m, k, n;
        int ok;
    } cases[] = {
        {"plain", 4, 64, 64, 1},       {"k 31", 1, 31, 64, 0},          {"n 31", 1, 64, 31, 0},
        {"m 0", 0, 64, 64, 0},         {"one row, k 36", 1, 36, 64, 1}, {"two rows, k 36", 2, 36, 64, 0},
        {"two rows, k 40", 2, 40, 64, 1}, {"huge", 0xffffffffu, 0xfffffff8u, 0xffffffffu, 0},
    };
    for (const Case &c : cases) {
        orvex_fp16_op o = plan_op(c.m, c.k, c.n);
        EXPECT_EQ(orvex_fp16_make_plan(&o, 1, &p), c.ok ? 0 : -1) << c.what;
    }
    std::vector<orvex_fp16_op> many(65, plan_op(1, 64, 64));
    EXPECT_EQ(orvex_fp16_make_plan(many.data(), 65, &p), -1);
    EXPECT_EQ(orvex_fp16_make_plan(many.data(), 64, &p), 0);
    EXPECT_EQ(orvex_fp16_make_plan(many.data(), 0, &p), -1);
    EXPECT_EQ(orvex_fp16_make_plan(NULL, 1, &p), -1);
}

TEST(Fp16Plan, RegionsAndSharedTables) {
    orvex_fp16_weights win;
    memset(&win, 0, sizeof win);
    orvex_fp16_op ops[3] = {plan_op(3, 64, 48), plan_op(5, 40, 48), plan_op(2, 96, 80)};
    ops[1].window = &win;
    orvex_fp16_plan p;
    ASSERT_EQ(orvex_fp16_make_plan(ops, 3, &p), 0);
    EXPECT_EQ(p.n_ops, 3u);
    EXPECT_EQ(p.max_n, 80u);
    // Weights: the window op has none.
    EXPECT_EQ(p.w_bytes[0], t_wbytes(64, 48));
    EXPECT_EQ(p.w_bytes[1], 0u);
    EXPECT_EQ(p.w_off[1], 8192u);
    EXPECT_EQ(p.w_off[2], 8192u);
    // Inputs: 64-byte entries of four 8-half atoms per row.
    EXPECT_EQ(p.in_bytes[0], 3u * 2 * 64);
    EXPECT_EQ(p.in_bytes[1], 5u * 2 * 64);
    EXPECT_EQ(p.in_bytes[2], 2u * 3 * 64);
    EXPECT_EQ(p.in_off[1], 4096u);
    EXPECT_EQ(p.in_off[2], 8192u);
    EXPECT_EQ(p.out_bytes[0], 3u * 48 * 4);
    EXPECT_EQ(p.out_off[2], 8192u);
    // The two ops of N 48 share a table; N 80 gets a second, aligned after it.
    EXPECT_EQ(p.n_tables, 2u);
    EXPECT_EQ(p.coef_off[0], 0u);
    EXPECT_EQ(p.coef_off[1], 0u);
    EXPECT_EQ(p.coef_off[2] % 4096, 0u);
    EXPECT_GE(p.coef_off[2], p.coef_bytes[0]);
    EXPECT_LT(p.coef_off[2], p.coef_bytes[0] + 4096);
    for (unsigned i = 0; i < 3; i++) {
        EXPECT_EQ(p.w_off[i] % 4096, 0u);
        EXPECT_EQ(p.in_off[i] % 4096, 0u);
        EXPECT_EQ(p.out_off[i] % 4096, 0u);
    }
}

TEST(Fp16Unit, NullsAnswerQuietly) {
    EXPECT_EQ(orvex_fp16_open_on(NULL), nullptr);
    orvex_fp16_name(NULL, "x");
    EXPECT_EQ(orvex_fp16_device(NULL), nullptr);
    EXPECT_EQ(orvex_fp16_reserve(NULL, NULL, 1), -1);
    orvex_fp16_close(NULL);
    EXPECT_EQ(orvex_fp16_matmul_group_submit(NULL, NULL, 1), -1);
    EXPECT_EQ(orvex_fp16_matmul_group_wait(NULL), -1);
    EXPECT_EQ(orvex_fp16_out_w(NULL, 0), nullptr);
    EXPECT_EQ(orvex_fp16_drain(NULL), 0u);
    EXPECT_EQ(orvex_fp16_release(NULL), 0);
    orvex_fp16_poison_and_release(NULL);
    EXPECT_EQ(orvex_fp16_matmul(NULL, NULL, 1, 32, 32, NULL, NULL), -1);
    uint64_t c = 9, r = 9;
    orvex_fp16_stats(NULL, &c, &r);
    EXPECT_EQ(c + r, 0u);
    EXPECT_EQ(orvex_fp16_submits(NULL), 0u);
    EXPECT_EQ(orvex_fp16_rows_unwritten(NULL), 0u);
    double times[ORVEX_FP16_T_COUNT];
    for (double &t : times) t = 5;
    orvex_fp16_get_times(NULL, times);
    for (double t : times) EXPECT_EQ(t, 0.0);
    orvex_fp16_get_times(NULL, NULL);
    EXPECT_EQ(orvex_fp16_w_alloc(NULL, 64, 64), nullptr);
    EXPECT_EQ(orvex_fp16_w_set_k(NULL, 64), -1);
    EXPECT_EQ(orvex_fp16_w_room(NULL), 0u);
    EXPECT_EQ(orvex_fp16_w_map(NULL), nullptr);
    EXPECT_EQ(orvex_fp16_w_bytes(NULL), 0u);
    orvex_fp16_w_begin(NULL, NULL);
    orvex_fp16_w_end(NULL, NULL);
    orvex_fp16_w_free(NULL, NULL);
    EXPECT_EQ(orvex_fp16_wbytes(40, 33), t_wbytes(40, 33));
    EXPECT_EQ(orvex_fp16_woffset(64, 48, 17, 33), (long)(2 * t_tile(17, 33, 48, 64)));
    EXPECT_EQ(orvex_fp16_woffset(64, 48, 48, 0), -1);
}

// ---------------------------------------------------------------------------
// Windows

TEST(Fp16Window, RoomAndK) {
    IN_MODEL();
    orvex_fp16 *u = orvex_fp16_open();
    ASSERT_TRUE(u);
    EXPECT_EQ(orvex_fp16_w_alloc(u, 31, 64), nullptr);
    EXPECT_EQ(orvex_fp16_w_alloc(u, 64, 31), nullptr);
    orvex_fp16_weights *w = orvex_fp16_w_alloc_room(u, 40, 64, 0);
    ASSERT_TRUE(w);
    EXPECT_EQ(orvex_fp16_w_room(w), 40u);
    EXPECT_EQ(orvex_fp16_w_bytes(w), t_wbytes(40, 64));
    orvex_fp16_w_free(u, w);
    w = orvex_fp16_w_alloc_room(u, 64, 48, 256);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->bo.size, t_wbytes(256, 48) + 4096);
    // Zeroed at creation.
    orvex_fp16_w_begin(u, w);
    const uint16_t *map = orvex_fp16_w_map(w);
    uint64_t nonzero = 0;
    for (uint64_t i = 0; i < w->bo.size / 2; i++) nonzero += map[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    orvex_fp16_w_end(u, w);
    EXPECT_EQ(orvex_fp16_w_set_k(w, 256), 0);
    EXPECT_EQ(orvex_fp16_w_bytes(w), t_wbytes(256, 48));
    EXPECT_EQ(orvex_fp16_w_set_k(w, 257), -1);
    EXPECT_EQ(orvex_fp16_w_set_k(w, 31), -1);
    EXPECT_EQ(w->k, 256u);
    EXPECT_EQ(orvex_fp16_w_set_k(w, 96), 0);
    EXPECT_EQ(w->k, 96u);
    orvex_fp16_w_free(u, w);
    orvex_fp16_close(u);
}

TEST(Fp16Unit, BorrowedDeviceStaysOpen) {
    IN_MODEL();
    orvex_npu *e = orvex_npu_open_mode(1024, 1024, 2, 0);
    ASSERT_TRUE(e);
    orvex_dev *dev = orvex_npu_device(e);
    orvex_fp16 *a = orvex_fp16_open_on(dev);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->borrowed, 1u);
    orvex_fp16 *b = orvex_fp16_open_on(orvex_fp16_device(a));
    ASSERT_TRUE(b);
    EXPECT_EQ(orvex_fp16_device(b), dev);
    orvex_fp16_op o = plan_op(2, 64, 64);
    EXPECT_EQ(orvex_fp16_reserve(a, &o, 1), 0);
    EXPECT_GT(a->cap_outputs, 0u);
    EXPECT_EQ(orvex_fp16_reserve(a, &o, 0), -1);
    orvex_fp16_close(a);
    orvex_fp16_close(b);
    // The device is still the engine's and still works.
    orvex_bo bo = {};
    EXPECT_EQ(orvex_bo_alloc(dev, 4096, &bo), 0);
    orvex_bo_free(dev, &bo);
    orvex_npu_close(e);
    std::string log = child_log();
    EXPECT_EQ(log_lines(log, "close dev=").size(), 1u) << log;
}

// ---------------------------------------------------------------------------
// Groups of random shapes

// Groups of 1 to 64 products; each is run copied and then again with every
// output kept, which must give the same bits.
static void random_groups(unsigned seed) {
    orvex_threads_start(4);
    orvex_fp16 *u = orvex_fp16_open();
    ASSERT_TRUE(u);
    orvex_fp16_name(u, "random");
    std::mt19937 g(seed);
    const unsigned sizes[] = {1, 64, 7, 23, 2, 40};
    for (unsigned n : sizes) {
        Group G;
        build_group(u, &G, &g, n);
        ASSERT_EQ(orvex_fp16_matmul_group_submit(u, G.ops.data(), n), 0) << n;
        ASSERT_EQ(orvex_fp16_matmul_group_wait(u), 0) << n;
        EXPECT_EQ(check_group(u, &G), 0) << "group of " << n;
        // The same group with every output kept in the unit.
        std::vector<orvex_fp16_op> kept = G.ops;
        for (auto &o : kept) o.y = NULL;
        ASSERT_EQ(orvex_fp16_matmul_group(u, kept.data(), n), 0);
        for (unsigned i = 0; i < n; i++) {
            const TOp &t = G.t[i];
            const float *o = orvex_fp16_out_w(u, i);
            ASSERT_TRUE(o);
            if (t.keep) continue;  // its first run was kept too
            uint32_t ys = t.y_stride ? t.y_stride : t.n;
            int differ = 0;
            for (uint32_t r = 0; r < t.m; r++)
                differ += memcmp(o + (size_t)r * t.n, t.y.data() + (size_t)r * ys, (size_t)t.n * 4) != 0;
            EXPECT_EQ(differ, 0) << "op " << i << " of " << n;
        }
        EXPECT_EQ(orvex_fp16_out_w(u, n), nullptr);
        free_group(u, &G);
    }
    EXPECT_EQ(orvex_fp16_rows_unwritten(u), 0u);
    EXPECT_EQ(u->refused, 0u);
    EXPECT_EQ(orvex_fp16_failed(u), 0);
    orvex_fp16_close(u);
}

TEST(Fp16Group, RandomShapes) {
    if (!in_child()) {
        struct Arm {
            const char *tag;
            EnvList env;
        } arms[] = {
            {"default", {}},
            {"scalar, inline", {{"ORVEX_FP16_PACK", "0"}, {"ORVEX_FP16_POOL", "0"}}},
            {"fullscan, in-prep", {{"ORVEX_FP16_FULLSCAN", "1"}, {"ORVEX_FP16_IN_PREP", "1"}}},
            {"split jobs, no stream cache", {{"ORVEX_FP16_JOBS", "split"}, {"ORVEX_FP16_REGCACHE", "0"}}},
        };
        for (const Arm &a : arms) {
            ModelRun m = run_under_model(a.env, a.tag);
            if (a.env.size() && a.env[0].second == std::string("split")) {
                // One request carries one job per product.
                EXPECT_NE(m.log.find("submit dev=0 jobs=64 tasks=64"), std::string::npos) << a.tag;
            } else {
                EXPECT_NE(m.log.find("submit dev=0 jobs=1 tasks=64"), std::string::npos) << a.tag;
            }
        }
        return;
    }
    random_groups(31);
}

// ---------------------------------------------------------------------------
// Packing, bit for bit

// The halves the unit packed for op i, read from its input buffer after
// the wait.
static const uint16_t *packed_of(orvex_fp16 *u, const orvex_fp16_plan *p, unsigned i) {
    return (const uint16_t *)((const uint8_t *)u->inputs.map + p->in_off[i]);
}

TEST(Fp16Group, PackedInputBits) {
    if (!in_child()) {
        run_under_model({}, "vector");
        run_under_model({{"ORVEX_FP16_PACK", "0"}}, "scalar");
        return;
    }
    orvex_threads_start(3);
    orvex_fp16 *u = orvex_fp16_open();
    ASSERT_TRUE(u);
    std::mt19937 g(7);
    // Contiguous, strided, causal (base 1 with k 64: row 0 keeps 1 column,
    // row 63 all), filled, and filled with a causal base.
    Group G;
    G.t.resize(5);
    make_op(&G.t[0], &g, 9, 72, 32);
    make_op(&G.t[1], &g, 5, 40, 32);
    G.t[1].x_stride = 47;
    make_op(&G.t[2], &g, 64, 64, 32);
    G.t[2].causal = 1;
    make_op(&G.t[3], &g, 6, 48, 40);
    G.t[3].use_fill = 1;
    make_op(&G.t[4], &g, 7, 56, 32);
    G.t[4].use_fill = 1;
    G.t[4].causal = 3;
    // Values that exercise the conversion's edges.
    G.t[0].xrows[0] = 1e-5f;
    G.t[0].xrows[1] = 65520.0f;
    G.t[0].xrows[2] = 70000.0f;
    G.t[0].xrows[3] = -NAN;
    G.t[0].xrows[4] = -6.1035156e-05f;
    G.t[0].xrows[5] = 1.0009765625f + 0.0004f;
    for (auto &t : G.t) {
        layout_x(&t);
        ASSERT_EQ(make_weights(u, &t, t.n), 0);
    }
    for (auto &t : G.t) {
        G.fs.rows.push_back(&t.xrows);
        G.fs.k.push_back(t.k);
    }
    for (auto &t : G.t) G.ops.push_back(to_op(&t, &G.fs));
    ASSERT_EQ(orvex_fp16_matmul_group(u, G.ops.data(), 5), 0);
    orvex_fp16_plan p;
    ASSERT_EQ(orvex_fp16_make_plan(G.ops.data(), 5, &p), 0);
    ASSERT_EQ(orvex_bo_prep(u->dev, &u->inputs, 1000000000), 0);
    for (unsigned i = 0; i < 5; i++) {
        const TOp &t = G.t[i];
        const uint16_t *h = packed_of(u, &p, i);
        int bad = 0;
        for (uint32_t r = 0; r < t.m; r++)
            for (uint32_t j = 0; j < t.k; j++) {
                uint16_t want = t.causal && j >= r + t.causal ? 0 : t_half_bits(t.xrows[(size_t)r * t.k + j]);
                if (h[(size_t)r * t.k + j] != want && bad++ < 3)
                    ADD_FAILURE() << "op " << i << " row " << r << " col " << j << ": 0x" << std::hex
                                  << h[(size_t)r * t.k + j] << " want 0x" << want;
            }
        uint64_t end = (p.in_bytes[i] + 4095) / 4096 * 4096 / 2;
        for (uint64_t e = (uint64_t)t.m * t.k; e < end; e++)
            if (h[e] != 0 && bad++ < 3) ADD_FAILURE() << "op " << i << " tail element " << e << " not zero";
        EXPECT_EQ(bad, 0) << "op " << i;
    }
    // The causal op: row 0 one column, row 63 all 64.
    const uint16_t *c = packed_of(u, &p, 2);
    EXPECT_NE(c[0], 0);
    EXPECT_EQ(c[1], 0);
    EXPECT_NE(c[63 * 64 + 63], 0);
    EXPECT_EQ(orvex_bo_fini(u->dev, &u->inputs), 0);
    // The products (op 0 holds infinities and a NaN on purpose).
    for (unsigned i = 1; i < 5; i++) EXPECT_EQ(check_rows(G.t[i], G.t[i].y.data(), G.t[i].n, "packed"), 0);
    // Elements packed and those zeroed as the causal tail.
    uint64_t total = 0, tail = 0;
    for (const TOp &t : G.t) {
        total += (uint64_t)t.m * t.k;
        if (t.causal)
            for (uint32_t r = 0; r < t.m; r++) tail += r + t.causal < t.k ? t.k - (r + t.causal) : 0;
    }
    EXPECT_EQ(u->packed, total);
    EXPECT_EQ(u->causal_zeroed, tail);
    free_group(u, &G);
    orvex_fp16_close(u);
}

// ---------------------------------------------------------------------------
// Caches of coefficient tables and register streams

// The log lines of `log` from the first line containing `from` on.
static std::string log_after(const std::string &log, size_t from) { return from < log.size() ? log.substr(from) : ""; }

TEST(Fp16Group, TablesAndStreamsCached) {
    IN_MODEL();
    orvex_fp16 *u = orvex_fp16_open();
    ASSERT_TRUE(u);
    std::mt19937 g(11);
    Group G;
    G.t.resize(3);
    make_op(&G.t[0], &g, 4, 64, 64);
    G.t[0].use_window = 1;
    make_op(&G.t[1], &g, 3, 96, 48);
    make_op(&G.t[2], &g, 2, 64, 64);
    G.t[2].use_window = 1;
    for (auto &t : G.t) {
        layout_x(&t);
        ASSERT_EQ(make_weights(u, &t, t.n), 0);
    }
    for (auto &t : G.t) G.ops.push_back(to_op(&t, &G.fs));
    ASSERT_EQ(orvex_fp16_matmul_group(u, G.ops.data(), 3), 0);
    EXPECT_EQ(check_group(u, &G), 0);
    EXPECT_EQ(u->stream_rebuilds, 1u);
    uint32_t gen = u->generation;
    uint32_t stream_handle = u->streams.handle, coef_handle = u->coefs.handle;

    // The same shapes again: tables and streams stay; neither buffer is
    // touched.
    size_t mark = child_log().size();
    for (auto &t : G.t) t.y.assign(t.y.size(), -7.0f);
    ASSERT_EQ(orvex_fp16_matmul_group(u, G.ops.data(), 3), 0);
    EXPECT_EQ(check_group(u, &G), 0);
    EXPECT_EQ(u->stream_rebuilds, 1u);
    EXPECT_EQ(u->stream_reuses, 1u);
    EXPECT_EQ(u->generation, gen);
    std::string tail = log_after(child_log(), mark);
    EXPECT_EQ(count_of(tail, "fini dev=0 handle=" + std::to_string(stream_handle) + " "), 0u) << tail;
    EXPECT_EQ(count_of(tail, "fini dev=0 handle=" + std::to_string(coef_handle) + " "), 0u) << tail;

    // Only a window changed: its weight address is patched into the stored
    // stream, which is handed back; the streams count as reused.
    TOp swap = G.t[0];
    swap.win = nullptr;
    for (auto &v : swap.W) v = -v;  // a different surface: the negated weights
    ASSERT_EQ(make_weights(u, &swap, swap.n), 0);
    G.ops[0].window = swap.win;
    G.t[0].W = swap.W;
    orvex_fp16_weights *old_win = G.t[0].win;
    G.t[0].win = swap.win;
    mark = child_log().size();
    ASSERT_EQ(orvex_fp16_matmul_group(u, G.ops.data(), 3), 0);
    EXPECT_EQ(check_group(u, &G), 0);
    EXPECT_EQ(u->stream_rebuilds, 1u);
    EXPECT_EQ(u->stream_reuses, 2u);
    orvex_fp16_w_free(u, old_win);
    tail = log_after(child_log(), mark);
    EXPECT_EQ(count_of(tail, "fini dev=0 handle=" + std::to_string(stream_handle) + " "), 1u) << tail;
    EXPECT_NE(tail.find("w=0x" + [&] {
                  char b[32];
                  snprintf(b, sizeof b, "%x", (unsigned)swap.win->bo.npu_addr);
                  return std::string(b);
              }()),
              std::string::npos)
        << tail;

    // A larger group grows the buffers: a new generation, streams and
    // tables built afresh.
    TOp big;
    make_op(&big, &g, 30, 512, 160);
    layout_x(&big);
    ASSERT_EQ(make_weights(u, &big, big.n), 0);
    G.t.push_back(big);
    G.ops.clear();
    for (auto &t : G.t) G.ops.push_back(to_op(&t, &G.fs));
    mark = child_log().size();
    ASSERT_EQ(orvex_fp16_matmul_group(u, G.ops.data(), 4), 0);
    EXPECT_EQ(check_group(u, &G), 0);
    EXPECT_EQ(u->generation, gen + 1);
    EXPECT_EQ(u->stream_rebuilds, 2u);
    tail = log_after(child_log(), mark);
    EXPECT_EQ(count_of(tail, "create dev=0"), 5u) << tail;
    // And once more: reused at the new size.
    ASSERT_EQ(orvex_fp16_matmul_group(u, G.ops.data(), 4), 0);
    EXPECT_EQ(u->stream_rebuilds, 2u);
    EXPECT_EQ(u->stream_reuses, 3u);
    G.t.pop_back();
    free_group(u, &G);
    orvex_fp16_w_free(u, big.win);
    orvex_fp16_close(u);
}

// A group submitted over a pending one, with the same shapes and a new
// window for its second op: the stored stream of that op is patched. The
// pending group's job reads its second stream when its second task starts
// (150 ms into the job's 300 ms here), so the unit must drain the pending
// group before it touches the streams; the new group's products are right.
TEST(Fp16Group, StreamsPatchedOnlyAfterThePendingGroup) {
    IN_MODEL({"NPUSIM_JOB_US", "300000"}, {"NPUSIM_MB_US", "0"});
    orvex_fp16 *u = orvex_fp16_open();
    ASSERT_TRUE(u);
    std::mt19937 g(13);
    Group G;
    G.t.resize(2);
    make_op(&G.t[0], &g, 4, 64, 64);
    make_op(&G.t[1], &g, 2, 64, 64);
    for (auto &t : G.t) {
        t.use_window = 1;
        layout_x(&t);
        ASSERT_EQ(make_weights(u, &t, t.n), 0);
    }
    for (auto &t : G.t) G.ops.push_back(to_op(&t, &G.fs));
    ASSERT_EQ(orvex_fp16_matmul_group(u, G.ops.data(), 2), 0);
    EXPECT_EQ(check_group(u, &G), 0);
    ASSERT_EQ(orvex_fp16_matmul_group_submit(u, G.ops.data(), 2), 0);
    TOp swap = G.t[1];
    swap.win = nullptr;
    for (auto &v : swap.W) v = -v;
    ASSERT_EQ(make_weights(u, &swap, swap.n), 0);
    orvex_fp16_weights *old_win = G.t[1].win;
    G.t[1].W = swap.W;
    G.t[1].win = swap.win;
    G.ops[1].window = swap.win;
    for (auto &t : G.t) t.y.assign(t.y.size(), -7.0f);
    ASSERT_EQ(orvex_fp16_matmul_group(u, G.ops.data(), 2), 0);
    EXPECT_EQ(check_group(u, &G), 0);
    EXPECT_EQ(u->stream_rebuilds, 1u);
    EXPECT_EQ(u->stream_reuses, 2u);
    EXPECT_EQ(u->never_waited, 1u);
    orvex_fp16_w_free(u, old_win);
    free_group(u, &G);
    orvex_fp16_close(u);
}

// ---------------------------------------------------------------------------
// Refusals and held outputs

TEST(Fp16Group, RefusedOpsAndHeldOutputs) {
    IN_MODEL();
    orvex_fp16 *u = orvex_fp16_open();
    ASSERT_TRUE(u);
    EXPECT_EQ(orvex_fp16_matmul_group_wait(u), -1);  // nothing pending
    std::mt19937 g(3);
    orvex_fp16_weights *w64 = orvex_fp16_w_alloc(u, 64, 64);
    ASSERT_TRUE(w64);
    std::vector<float> x(64 * 4, 0.5f);
    struct Case {
        const char *what;
        uint32_t k, n;
        int has_x;
        int ok;
    } cases[] = {
        {"window n 64, op n 48", 64, 48, 1, 1},
        {"window n 64, op n 40", 64, 40, 1, 0},
        {"window n 64, op n 80", 64, 80, 1, 0},
        {"window k 64, op k 72", 72, 64, 1, 0},
        {"no input", 64, 64, 0, 0},
    };
    uint64_t refused = 0;
    for (const Case &c : cases) {
        orvex_fp16_op o = plan_op(4, c.k, c.n);
        o.window = w64;
        o.x = c.has_x ? x.data() : NULL;
        int rc = orvex_fp16_matmul_group_submit(u, &o, 1);
        EXPECT_EQ(rc, c.ok ? 0 : -1) << c.what;
        if (rc == 0) {
            EXPECT_EQ(orvex_fp16_matmul_group_wait(u), 0) << c.what;
            EXPECT_TRUE(u->held) << c.what;
        } else {
            refused++;
        }
        EXPECT_EQ(u->refused, refused) << c.what;
    }
    // No weights at all.
    orvex_fp16_op o = plan_op(4, 64, 64);
    o.x = x.data();
    EXPECT_EQ(orvex_fp16_matmul_group_submit(u, &o, 1), -1);
    // A group whose every op keeps its output: held, and out_w of the op
    // count is NULL.
    orvex_fp16_op two[2] = {plan_op(4, 64, 64), plan_op(4, 64, 48)};
    for (auto &t : two) {
        t.window = w64;
        t.x = x.data();
    }
    ASSERT_EQ(orvex_fp16_matmul_group(u, two, 2), 0);
    EXPECT_EQ(u->held, 1u);
    EXPECT_TRUE(orvex_fp16_out_w(u, 1));
    EXPECT_EQ(orvex_fp16_out_w(u, 2), nullptr);
    uint64_t off = 1;
    EXPECT_EQ(orvex_fp16_out(u, 0, &off), orvex_fp16_out_w(u, 0));
    EXPECT_EQ(off, 0u);
    EXPECT_EQ(orvex_fp16_release(u), 0);
    EXPECT_EQ(u->held, 0u);
    EXPECT_EQ(orvex_fp16_out_w(u, 0), nullptr);
    orvex_fp16_w_free(u, w64);
    orvex_fp16_close(u);
}

// ---------------------------------------------------------------------------
// Sentinels

// A group of `n` host-weight products of m rows each.
static void simple_group(Group *G, orvex_fp16 *u, std::mt19937 *g, unsigned n, uint32_t m, uint32_t k, int keep) {
    G->t.resize(n);
    for (auto &t : G->t) {
        make_op(&t, g, m, k, 64);
        t.keep = keep;
        layout_x(&t);
        ASSERT_EQ(make_weights(u, &t, t.n), 0);
    }
    G->ops.clear();
    for (auto &t : G->t) G->ops.push_back(to_op(&t, &G->fs));
}

// The model leaves the last 3 rows of every task unwritten: detected by
// the first word and by the full scan, counted, and the rows it wrote are
// right.
TEST(Fp16Sentinel, RowsLeftUnwritten) {
    if (!in_child()) {
        run_under_model({{"NPUSIM_SKIP_ROWS", "3"}}, "first word");
        run_under_model({{"NPUSIM_SKIP_ROWS", "3"}, {"ORVEX_FP16_FULLSCAN", "1"}}, "full scan");
        return;
    }
    orvex_fp16 *u = orvex_fp16_open();
    ASSERT_TRUE(u);
    std::mt19937 g(5);
    Group G;
    simple_group(&G, u, &g, 4, 8, 64, 0);
    EXPECT_EQ(orvex_fp16_matmul_group(u, G.ops.data(), 4), 0);
    EXPECT_EQ(orvex_fp16_rows_unwritten(u), 12u);
    for (auto &t : G.t) EXPECT_EQ(check_rows(t, t.y.data(), t.n, "written rows", 3), 0);
    EXPECT_EQ(u->calls, 4u);
    // Ops of fewer rows than are skipped come back wholly unwritten.
    Group H;
    simple_group(&H, u, &g, 3, 3, 64, 0);
    EXPECT_EQ(orvex_fp16_matmul_group(u, H.ops.data(), 3), -1);
    EXPECT_EQ(u->refused, 3u);
    EXPECT_EQ(orvex_fp16_rows_unwritten(u), 12u + 9u);
    // The single product: nothing written is a failure too.
    std::vector<float> x(3 * 64, 0.25f), y(3 * 64, -1.0f);
    EXPECT_EQ(orvex_fp16_matmul(u, x.data(), 3, 64, 64, H.t[0].host_w.data(), y.data()), -1);
    EXPECT_EQ(y[0], -1.0f);
    orvex_fp16_close(u);
}

// Poison-and-release writes the sentinels for the next group of the same
// layout, which then skips poisoning; a row that group's job leaves
// unwritten is still seen. After a growth the sentinels are gone with the
// old buffer and must be written again.
TEST(Fp16Sentinel, PoisonAndReleaseThenGrowth) {
    if (!in_child()) {
        // Jobs: 1 the first group, 2 the same layout, 3 after the growth.
        run_under_model({{"NPUSIM_SKIP_ROWS", "2"}, {"NPUSIM_FAULT_JOBS", "2,3"}});
        return;
    }
    orvex_fp16 *u = orvex_fp16_open();
    ASSERT_TRUE(u);
    std::mt19937 g(9);
    Group A;
    simple_group(&A, u, &g, 2, 6, 64, 1);
    ASSERT_EQ(orvex_fp16_matmul_group(u, A.ops.data(), 2), 0);
    EXPECT_EQ(u->held, 1u);
    EXPECT_EQ(check_group(u, &A), 0);
    orvex_fp16_poison_and_release(u);
    EXPECT_EQ(u->held, 0u);
    EXPECT_EQ(u->poisoned, 1u);
    // Same layout, new data: poisoning skipped, the skipped rows detected.
    Group B;
    simple_group(&B, u, &g, 2, 6, 64, 1);
    ASSERT_EQ(orvex_fp16_matmul_group_submit(u, B.ops.data(), 2), 0);
    EXPECT_EQ(u->poison_skipped, 1u);
    EXPECT_EQ(u->poison_written, 1u);
    EXPECT_EQ(orvex_fp16_matmul_group_wait(u), 0);
    EXPECT_EQ(orvex_fp16_rows_unwritten(u), 4u);
    for (unsigned i = 0; i < 2; i++) EXPECT_EQ(check_rows(B.t[i], orvex_fp16_out_w(u, i), 64, "B", 2), 0);
    orvex_fp16_poison_and_release(u);
    // Same output layout, but a longer K grows the buffers.
    Group C;
    simple_group(&C, u, &g, 2, 6, 1024, 1);
    uint32_t gen = u->generation;
    ASSERT_EQ(orvex_fp16_matmul_group_submit(u, C.ops.data(), 2), 0);
    EXPECT_EQ(u->generation, gen + 1);
    EXPECT_EQ(u->poison_skipped, 1u);
    EXPECT_EQ(u->poison_written, 2u);
    EXPECT_EQ(orvex_fp16_matmul_group_wait(u), 0);
    EXPECT_EQ(orvex_fp16_rows_unwritten(u), 8u);
    for (unsigned i = 0; i < 2; i++) EXPECT_EQ(check_rows(C.t[i], orvex_fp16_out_w(u, i), 64, "C", 2), 0);
    orvex_fp16_close(u);
}

// The sentinels poison-and-release leaves cover the rows of the group last
// read only. A group of more rows at the same offsets must write its own:
// rows past the held ones still hold an older job's results, and a row its
// job leaves unwritten would come back as that stale row, counted written.
TEST(Fp16Sentinel, LargerGroupAfterPoisonWritesItsOwn) {
    if (!in_child()) {
        // Jobs: 1 the first group of 8 rows, 2 the group of 4, 3 the
        // group of 8 again.
        run_under_model({{"NPUSIM_SKIP_ROWS", "2"}, {"NPUSIM_FAULT_JOBS", "3"}});
        return;
    }
    orvex_fp16 *u = orvex_fp16_open();
    ASSERT_TRUE(u);
    std::mt19937 g(13);
    Group A, B, C;
    simple_group(&A, u, &g, 1, 8, 64, 1);
    ASSERT_EQ(orvex_fp16_matmul_group(u, A.ops.data(), 1), 0);
    EXPECT_EQ(check_group(u, &A), 0);
    simple_group(&B, u, &g, 1, 4, 64, 1);
    ASSERT_EQ(orvex_fp16_matmul_group(u, B.ops.data(), 1), 0);
    EXPECT_EQ(check_group(u, &B), 0);
    orvex_fp16_poison_and_release(u);
    ASSERT_EQ(u->poisoned, 1u);
    simple_group(&C, u, &g, 1, 8, 64, 0);
    const uint32_t gen = u->generation;
    ASSERT_EQ(orvex_fp16_matmul_group_submit(u, C.ops.data(), 1), 0);
    EXPECT_EQ(u->generation, gen);  // the same buffers, so the old rows are there
    EXPECT_EQ(u->poison_skipped, 0u);
    EXPECT_EQ(orvex_fp16_matmul_group_wait(u), 0);
    EXPECT_EQ(orvex_fp16_rows_unwritten(u), 2u);
    EXPECT_EQ(check_rows(C.t[0], C.t[0].y.data(), 64, "C", 2), 0);
    // The two rows the job skipped hold the sentinel, not the first job's
    // rows 6 and 7.
    for (uint32_t r = 6; r < 8; r++) {
        uint32_t w;
        memcpy(&w, &C.t[0].y[(size_t)r * 64], 4);
        EXPECT_EQ(w, ORVEX_FP16_SENTINEL) << "row " << r;
    }
    orvex_fp16_close(u);
}

// ---------------------------------------------------------------------------
// Waits and drains before buffers are reused or freed

// Close with a group still pending: the job is waited for before its
// buffers are freed (the strict model ends the child otherwise).
TEST(Fp16Drain, CloseWithPendingGroup) {
    if (!in_child()) {
        ModelRun m = run_under_model({{"NPUSIM_DELAY_US", "200000"}});
        std::vector<std::string> lines = log_lines(m.log, "", true);
        long long end_t = -1, close_t = -1;
        for (const auto &l : lines) {
            if (l.rfind("end job 1 ", 0) == 0) end_t = log_time(l);
            if (l.rfind("gem_close ", 0) == 0 && close_t < 0) close_t = log_time(l);
        }
        EXPECT_GE(end_t, 0) << m.log;
        EXPECT_GE(close_t, end_t) << m.log;
        return;
    }
    orvex_fp16 *u = orvex_fp16_open();
    ASSERT_TRUE(u);
    std::mt19937 g(1);
    Group G;
    simple_group(&G, u, &g, 3, 4, 64, 0);
    ASSERT_EQ(orvex_fp16_matmul_group_submit(u, G.ops.data(), 3), 0);
    orvex_fp16_close(u);
}

// A reserve that grows the buffers while a group is pending drains it
// first; the unit goes on working.
TEST(Fp16Drain, ReserveWithPendingGroup) {
    IN_MODEL({"NPUSIM_DELAY_US", "100000"});
    orvex_fp16 *u = orvex_fp16_open();
    ASSERT_TRUE(u);
    std::mt19937 g(2);
    Group G;
    simple_group(&G, u, &g, 2, 4, 64, 0);
    ASSERT_EQ(orvex_fp16_matmul_group_submit(u, G.ops.data(), 2), 0);
    // No growth needed: the group stays pending.
    EXPECT_EQ(orvex_fp16_reserve(u, G.ops.data(), 2), 0);
    EXPECT_EQ(u->pending, 1u);
    orvex_fp16_op big = plan_op(64, 2048, 256);
    uint32_t gen = u->generation;
    ASSERT_EQ(orvex_fp16_reserve(u, &big, 1), 0);
    EXPECT_EQ(u->generation, gen + 1);
    EXPECT_EQ(u->pending, 0u);
    EXPECT_EQ(u->never_waited, 1u);
    EXPECT_EQ(orvex_fp16_matmul_group_wait(u), -1);
    ASSERT_EQ(orvex_fp16_matmul_group(u, G.ops.data(), 2), 0);
    EXPECT_EQ(check_group(u, &G), 0);
    // A submit over a pending group drains it too.
    ASSERT_EQ(orvex_fp16_matmul_group_submit(u, G.ops.data(), 2), 0);
    ASSERT_EQ(orvex_fp16_matmul_group_submit(u, G.ops.data(), 2), 0);
    EXPECT_EQ(u->never_waited, 2u);
    ASSERT_EQ(orvex_fp16_matmul_group_wait(u), 0);
    EXPECT_EQ(orvex_fp16_drain(u), 0u);
    orvex_fp16_close(u);
}

// A job that never ends: the wait gives up after its second, fails the
// group and the unit, and every later group and product is refused; the
// close still frees everything. A drain that meets the stall fails the
// unit the same way.
TEST(Fp16Drain, StalledJob) {
    if (!in_child()) {
        ModelRun a = run_under_model({{"NPUSIM_HANG", "1"}}, "wait");
        EXPECT_NE(a.log.find("result=ETIMEDOUT"), std::string::npos) << a.log;
        ModelRun b = run_under_model({{"NPUSIM_HANG", "1"}, {"ORVEX_TEST_DRAIN", "1"}}, "drain");
        EXPECT_NE(b.log.find("result=ETIMEDOUT"), std::string::npos) << b.log;
        return;
    }
    orvex_fp16 *u = orvex_fp16_open();
    ASSERT_TRUE(u);
    std::mt19937 g(4);
    Group G;
    simple_group(&G, u, &g, 2, 4, 64, 0);
    ASSERT_EQ(orvex_fp16_matmul_group_submit(u, G.ops.data(), 2), 0);
    if (getenv("ORVEX_TEST_DRAIN")) {
        EXPECT_EQ(orvex_fp16_matmul_group_submit(u, G.ops.data(), 2), -1);
    } else {
        EXPECT_EQ(orvex_fp16_matmul_group_wait(u), -1);
        EXPECT_EQ(u->refused, 2u);
        EXPECT_EQ(u->calls, 0u);
    }
    EXPECT_EQ(orvex_fp16_failed(u), 1);
    for (auto &t : G.t) EXPECT_EQ(t.y[0], -7.0f);  // nothing half-written handed over
    EXPECT_EQ(orvex_fp16_matmul_group_submit(u, G.ops.data(), 2), -1);
    EXPECT_EQ(orvex_fp16_reserve(u, G.ops.data(), 2), -1);
    std::vector<float> y(4 * 64);
    EXPECT_EQ(orvex_fp16_matmul(u, G.t[0].xs.data(), 4, 64, 64, G.t[0].host_w.data(), y.data()), -1);
    EXPECT_EQ(u->submits, 1u);
    orvex_fp16_close(u);
}

// ---------------------------------------------------------------------------
// The single product

// The value of CNA 0x1090 in the stream of slot `slot` of the unit's stream
// buffer; all ones when the stream does not write it exactly once.
static uint32_t stream_1090(const orvex_fp16 *u, unsigned slot) {
    const uint64_t *w = (const uint64_t *)((const uint8_t *)u->streams.map + 4096ull * slot);
    uint32_t v = 0xffffffffu;
    int seen = 0;
    for (unsigned i = 0; i < 512; i++) {
        if ((w[i] >> 48) == 0x0201 && (w[i] & 0xffff) == 0x1090) {
            v = (uint32_t)(w[i] >> 16);
            seen++;
        }
        if ((w[i] >> 48) == 0x2001 && (w[i] & 0xffff) == 0x5008) break;  // the last enable word
    }
    return seen == 1 ? v : 0xffffffffu;
}

TEST(Fp16Matmul, SingleProduct) {
    IN_MODEL();
    orvex_fp16 *u = orvex_fp16_open();
    ASSERT_TRUE(u);
    std::mt19937 g(8);
    struct Case {
        uint32_t m, k, n;
        int ok;
    } cases[] = {{1, 64, 32, 1}, {5, 96, 80, 1}, {1, 36, 40, 1}, {2, 36, 40, 0}, {3, 31, 40, 0}, {3, 64, 31, 0}, {0, 64, 64, 0}};
    uint64_t refused = 0, calls = 0;
    for (const Case &c : cases) {
        TOp t;
        make_op(&t, &g, c.m ? c.m : 1, c.k, c.n);
        t.m = c.m;
        t.host_w = t_pack_w(t.W, c.k, c.n);
        std::vector<float> y((size_t)(c.m ? c.m : 1) * c.n, -3.0f);
        int rc = orvex_fp16_matmul(u, t.xrows.data(), c.m, c.k, c.n, t.host_w.data(), y.data());
        EXPECT_EQ(rc, c.ok ? 0 : -1) << c.m << "x" << c.k << "x" << c.n;
        if (rc == 0) {
            calls++;
            EXPECT_EQ(check_rows(t, y.data(), c.n, "single"), 0);
            // The input line stride is k >> 3, not K_eff >> 3: the model
            // takes either at m = 1 (its K_eff cannot show k), so only this
            // pins it for a k that is not a multiple of 8.
            EXPECT_EQ(stream_1090(u, 0), c.k >> 3) << c.m << "x" << c.k << "x" << c.n;
        } else {
            refused++;
            EXPECT_EQ(y[0], -3.0f);
        }
    }
    EXPECT_EQ(u->calls, calls);
    EXPECT_EQ(u->refused, refused);
    EXPECT_EQ(orvex_fp16_matmul(u, NULL, 1, 64, 64, &g, NULL), -1);
    // A group after single products rebuilds its caches and is right.
    Group G;
    simple_group(&G, u, &g, 2, 3, 64, 0);
    ASSERT_EQ(orvex_fp16_matmul_group(u, G.ops.data(), 2), 0);
    EXPECT_EQ(check_group(u, &G), 0);
    TOp t;
    make_op(&t, &g, 2, 64, 64);
    t.host_w = t_pack_w(t.W, 64, 64);
    std::vector<float> y(2 * 64);
    ASSERT_EQ(orvex_fp16_matmul(u, t.xrows.data(), 2, 64, 64, t.host_w.data(), y.data()), 0);
    EXPECT_EQ(check_rows(t, y.data(), 64, "single after a group"), 0);
    ASSERT_EQ(orvex_fp16_matmul_group(u, G.ops.data(), 2), 0);
    EXPECT_EQ(check_group(u, &G), 0);
    // A group of one-row products whose k is not a multiple of 8: each
    // stream's CNA 0x1090 is its k >> 3.
    Group H;
    H.t.resize(2);
    make_op(&H.t[0], &g, 1, 36, 40);
    make_op(&H.t[1], &g, 1, 101, 64);
    for (auto &t : H.t) {
        layout_x(&t);
        ASSERT_EQ(make_weights(u, &t, t.n), 0);
    }
    for (auto &t : H.t) H.ops.push_back(to_op(&t, &H.fs));
    ASSERT_EQ(orvex_fp16_matmul_group(u, H.ops.data(), 2), 0);
    EXPECT_EQ(check_group(u, &H), 0);
    EXPECT_EQ(stream_1090(u, 0), 36u >> 3);
    EXPECT_EQ(stream_1090(u, 1), 101u >> 3);
    orvex_fp16_close(u);
}

// ---------------------------------------------------------------------------
// Two units in flight

// Unit b's group is submitted while unit a's runs; both are then waited
// for. On one borrowed device the second job is queued behind the first;
// on two devices of their own they run at the same time.
TEST(Fp16TwoUnits, InFlightTogether) {
    if (!in_child()) {
        for (const char *mode : {"borrowed", "own"}) {
            ModelRun m = run_under_model({{"NPUSIM_DELAY_US", "150000"}, {"ORVEX_TEST_UNITS", mode}}, mode);
            long long submit2 = -1, end1 = -1, start2 = -1;
            int submits = 0;
            for (const auto &l : log_lines(m.log, "", true)) {
                if (l.rfind("submit dev=", 0) == 0 && l.find("refused") == std::string::npos && ++submits == 2)
                    submit2 = log_time(l);
                if (l.rfind("end job 1 ", 0) == 0) end1 = log_time(l);
                if (l.rfind("start job 2 ", 0) == 0) start2 = log_time(l);
            }
            ASSERT_GE(submit2, 0) << m.log;
            ASSERT_GE(end1, 0) << m.log;
            EXPECT_LT(submit2, end1) << mode << "\n" << m.log;
            if (std::string(mode) == "own") {
                EXPECT_LT(start2, end1) << m.log;
            }
        }
        return;
    }
    orvex_threads_start(2);
    std::string mode = getenv("ORVEX_TEST_UNITS");
    orvex_npu *e = NULL;
    orvex_fp16 *a, *b;
    if (mode == "borrowed") {
        e = orvex_npu_open_mode(1024, 1024, 2, 0);
        ASSERT_TRUE(e);
        a = orvex_fp16_open_on(orvex_npu_device(e));
        b = orvex_fp16_open_on(orvex_npu_device(e));
    } else {
        a = orvex_fp16_open();
        b = orvex_fp16_open();
    }
    ASSERT_TRUE(a && b);
    std::mt19937 g(12);
    Group A, B;
    build_group(a, &A, &g, 5);
    build_group(b, &B, &g, 9);
    ASSERT_EQ(orvex_fp16_matmul_group_submit(a, A.ops.data(), 5), 0);
    ASSERT_EQ(orvex_fp16_matmul_group_submit(b, B.ops.data(), 9), 0);
    ASSERT_EQ(orvex_fp16_matmul_group_wait(a), 0);
    ASSERT_EQ(orvex_fp16_matmul_group_wait(b), 0);
    EXPECT_EQ(check_group(a, &A), 0);
    EXPECT_EQ(check_group(b, &B), 0);
    free_group(a, &A);
    free_group(b, &B);
    orvex_fp16_close(b);
    orvex_fp16_close(a);
    orvex_npu_close(e);
}

// ---------------------------------------------------------------------------
// The close report

TEST(Fp16Unit, CloseReport) {
    if (!in_child()) {
        ModelRun m = run_under_model({{"ORVEX_STAGES", "1"}, {"NPUSIM_SKIP_ROWS", "1"}, {"NPUSIM_FAULT_JOBS", "2"}});
        const std::string &err = m.r.err;
        EXPECT_NE(err.find("orvex fp16 scores: 4 calls, 3 submits, 0 refused; "), std::string::npos) << err;
        EXPECT_NE(err.find("orvex fp16:  plan "), std::string::npos) << err;
        EXPECT_NE(err.find("orvex fp16:  1 groups were submitted and never waited on\n"), std::string::npos) << err;
        EXPECT_NE(err.find("orvex fp16:  2 ROWS WERE NEVER WRITTEN by a job that wrote others\n"), std::string::npos)
            << err;
        EXPECT_NE(err.find("% fence, "), std::string::npos) << err;
        EXPECT_NE(err.find(" elements, "), std::string::npos) << err;
        EXPECT_NE(err.find("(vector arm)"), std::string::npos) << err;
        EXPECT_NE(err.find("orvex fp16:  the register streams were already there for 2 of 3 groups\n"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("orvex fp16:  the sentinels were already in the buffer for 0 of 3 groups\n"),
                  std::string::npos)
            << err;
        // A unit without calls prints nothing.
        EXPECT_EQ(err.find("orvex fp16 -:"), std::string::npos) << err;
        return;
    }
    orvex_fp16 *u = orvex_fp16_open();
    ASSERT_TRUE(u);
    orvex_fp16_name(u, "scores");
    std::mt19937 g(6);
    Group G;
    simple_group(&G, u, &g, 2, 4, 64, 0);
    ASSERT_EQ(orvex_fp16_matmul_group(u, G.ops.data(), 2), 0);
    ASSERT_EQ(orvex_fp16_matmul_group(u, G.ops.data(), 2), 0);
    ASSERT_EQ(orvex_fp16_matmul_group_submit(u, G.ops.data(), 2), 0);
    orvex_fp16_close(u);
}

// ---------------------------------------------------------------------------
// The reading rules on host memory, where a job that writes part of a row
// can be played (the model leaves whole rows unwritten only)

TEST(Fp16Stages, ReadRulesOnPartRows) {
    orvex_fp16_op ops[3] = {plan_op(4, 32, 32), plan_op(3, 32, 48), plan_op(2, 32, 32)};
    std::vector<float> y1(3 * 50, -2.0f);
    ops[1].y = y1.data();
    ops[1].y_stride = 50;
    orvex_fp16_plan p;
    ASSERT_EQ(orvex_fp16_make_plan(ops, 3, &p), 0);
    for (int fullscan = 0; fullscan < 2; fullscan++) {
        std::vector<uint8_t> out(p.out_total, 0);
        orvex_fp16_stage s;
        memset(&s, 0, sizeof s);
        s.plan = &p;
        s.ops = ops;
        s.base = out.data();
        s.fullscan = (uint32_t)fullscan;
        fp16_poison_ops(&s, 0, 3);
        float *o0 = (float *)(out.data() + p.out_off[0]);
        float *o1 = (float *)(out.data() + p.out_off[1]);
        uint32_t *w0 = (uint32_t *)o0;
        // Sentinels where they belong, nothing else.
        for (uint32_t r = 0; r < 4; r++)
            for (uint32_t c = 0; c < 32; c++)
                EXPECT_EQ(w0[r * 32 + c], c == 0 || fullscan ? ORVEX_FP16_SENTINEL : 0u) << fullscan;
        // Op 0: rows 0 and 1 whole, row 2 only its first half, row 3 not at
        // all. Op 1: every row whole. Op 2: nothing.
        for (uint32_t r = 0; r < 3; r++)
            for (uint32_t c = 0; c < (r < 2 ? 32u : 16u); c++) o0[r * 32 + c] = (float)(r * 100 + c);
        for (uint32_t r = 0; r < 3; r++)
            for (uint32_t c = 0; c < 48; c++) o1[r * 48 + c] = (float)(r * 1000 + c);
        fp16_read_ops(&s, 0, 3);
        EXPECT_EQ(s.missing[0], fullscan ? 2u : 1u) << fullscan;
        EXPECT_EQ(s.unwritten[0], 0) << fullscan;
        EXPECT_EQ(s.kept[0], 1) << fullscan;
        EXPECT_EQ(s.missing[1], 0u);
        EXPECT_EQ(s.unwritten[1], 0);
        EXPECT_EQ(s.kept[1], 0);
        EXPECT_EQ(s.missing[2], 2u);
        EXPECT_EQ(s.unwritten[2], 1);
        EXPECT_EQ(s.kept[2], 0);
        for (uint32_t r = 0; r < 3; r++) {
            EXPECT_EQ(y1[r * 50 + 47], (float)(r * 1000 + 47));
            EXPECT_EQ(y1[r * 50 + 48], -2.0f);  // the gap of the row stride
        }
        // Every row of an op written in part only: unwritten under the
        // full scan, written by the first words.
        for (uint32_t r = 0; r < 4; r++) o0[r * 32] = 1.0f;
        for (uint32_t r = 0; r < 4; r++) w0[r * 32 + 31] = ORVEX_FP16_SENTINEL;
        fp16_read_ops(&s, 0, 1);
        EXPECT_EQ(s.unwritten[0], fullscan ? 1 : 0) << fullscan;
        EXPECT_EQ(s.missing[0], fullscan ? 4u : 0u) << fullscan;
    }
}

// The language model's product routes and the weight pool: which route each
// product takes (NPU, CPU reference, plain CPU) for every combination of the
// switches, the MAC floor, the K slice width rule, the one-parse switches,
// the pool's lazy build, refusals, failed builds and even row chunks, the
// towers' cache path, the calibration files' bytes, and orvex_run end to
// end with the engine on the accelerator model against the CPU reference.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/kernels.h"
#include "core/llama.h"
#include "core/llama_batch.h"
#include "core/llama_forward.h"
#include "core/llama_route.h"
#include "core/pool.h"
#include "npu/npudev.h"
#include "npu/npupool.h"
#include "npu/npuquant.h"
#include "support/gguf_writer.h"
#include "support/model_writer.h"
#include "support/scripted_model.h"
#include "support/testutil.h"

using namespace orvex_test;

namespace {

// Every switch the routes, the pool and the engine read, unset, so a child
// sees only what its case sets.
const std::vector<const char *> kSwitches = {
    "ORVEX_NPU", "ORVEX_NPU_QUANT", "ORVEX_NO_QACT", "ORVEX_NPU_NOGROUP", "ORVEX_NPU_MIN_MAC", "ORVEX_NPU_MAXN",
    "ORVEX_NPU_KMAX", "ORVEX_NPU_W4_GROUP", "ORVEX_NPU_KMAX_AUTO", "ORVEX_NPU_ROWSPLIT", "ORVEX_NPU_ONLY",
    "ORVEX_NPU_VERBOSE", "ORVEX_NPU_ROWS_MAX", "ORVEX_NPU_REPORT", "ORVEX_CALIB", "ORVEX_CALIB_X",
    "ORVEX_CALIB_N", "ORVEX_NPU_W4", "ORVEX_NPU_W4V", "ORVEX_NPU_CACHE", "ORVEX_NO_WCACHE", "ORVEX_NPU_OUT8",
    "ORVEX_STAGES", "ORVEX_ACT_EAGER", "ORVEX_NPU_A16", "XDG_CACHE_HOME", "ORVEX_THREADS"};

// With the engine the watchdog's allowance is raised far above what a
// loaded machine (or the emulator) may take for a tiny call, so that only
// the injected faults retire it.
RunResult child(const EnvList &env, bool sim) {
    EnvList e = unset_env(kSwitches, env);
    if (sim) e.push_back({"ORVEX_NPU_SLOW_US", "20000000"});
    if (sim) e = npusim_env(e);
    return run_self(current_test(), e);
}

// A weight in memory: GGUF bytes of `type` for rows x k values.
struct Weight {
    std::vector<uint8_t> bytes;
    gguf_tensor_info info;
};

Weight make_weight(const char *name, uint32_t type, uint64_t k, uint64_t rows, uint64_t seed) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v((size_t)(k * rows));
    for (float &x : v) x = u(g);
    Weight w;
    w.bytes = quantize(type, v.data(), v.size());
    memset(&w.info, 0, sizeof w.info);
    snprintf(w.info.name, sizeof w.info.name, "%s", name);
    w.info.n_dims = 2;
    w.info.extent[0] = k;
    w.info.extent[1] = rows;
    w.info.extent[2] = w.info.extent[3] = 1;
    w.info.type = type;
    w.info.data = w.bytes.data();
    w.info.nbytes = w.bytes.size();
    return w;
}

std::vector<float> random_vec(size_t n, uint64_t seed) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float &x : v) x = u(g);
    return v;
}

size_t count_of(const std::string &s, const std::string &what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
    return n;
}

std::string tiny_model(uint32_t type) {
    const std::string path = temp_dir() + "/tiny_" + std::to_string(type) + ".gguf";
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return path;
    ModelOptions o = tiny_options("llama");
    o.type = type;
    o.seed = 7;
    EXPECT_TRUE(write_tiny_model(path, o));
    return path;
}

}  // namespace

// ---------------------------------------------------------------------------
// Switch rules

TEST(NpuRoute, KSliceWidth) {
    struct Case {
        std::vector<uint32_t> widths;
        unsigned want;
    } cases[] = {
        {{896, 4864, 4864}, 2048},                    // qwen2-0.5b: no width a multiple of 1024
        {{2048, 8192}, 1024},                         // 2048 keeps 1024
        {{896, 4864, 1024}, 1024},                    // one multiple is enough
        {{896, 0, 4864}, 2048},                       // zeros are not widths
        {{100, 200, 300, 400, 500, 600, 700, 800}, 2048},       // eight distinct widths
        {{100, 200, 300, 400, 500, 600, 700, 800, 900}, 1024},  // a ninth stops the rule
        {{100, 100, 200, 200, 300, 300, 400, 400, 500, 600, 700, 800}, 2048},  // repeats are one width
        {{}, 2048},
    };
    for (const Case &c : cases)
        EXPECT_EQ(llama_npu_kwidth(c.widths.data(), (unsigned)c.widths.size()), c.want) << c.widths.size();
}

TEST(NpuRoute, OneParseSwitches) {
    if (in_child()) {
        printf("maxn=%u rowsplit=%ld\n", orvex_npu_maxn(), llama_npu_rowsplit());
        return;
    }
    struct Case {
        const char *value;  // nullptr: unset
        const char *maxn, *rowsplit;
    } cases[] = {
        {nullptr, "262144", "0"},   {"", "0", "0"},          {"abc", "0", "0"},
        {"-1", "4294967295", "0"}, {"100", "100", "100"},   {"99999999999", "4294967295", "99999999999"},
        {"64rows", "64", "64"},
    };
    for (const Case &c : cases) {
        EnvList e;
        if (c.value) e = {{"ORVEX_NPU_MAXN", c.value}, {"ORVEX_NPU_ROWSPLIT", c.value}};
        RunResult r = child(e, false);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(std::string("maxn=") + c.maxn + " rowsplit=" + c.rowsplit + "\n"), std::string::npos)
            << (c.value ? c.value : "(unset)") << "\n" << r.out;
    }
}

TEST(NpuRoute, CallWorthFloor) {
    Weight w = make_weight("blk.0.attn_q.weight", TT_Q8_0, 64, 8, 1);
    if (in_child()) {
        const int a = npu_call_worth(999, &w.info);
        const int b = npu_call_worth(1000, &w.info);
        const int c = npu_call_worth(5, &w.info);
        const int d = npu_call_worth(UINT64_MAX, &w.info);
        printf("%d%d%d%d\n", a, b, c, d);
        return;
    }
    RunResult r = child({{"ORVEX_NPU_MIN_MAC", "1000"}}, false);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("0101\n"), std::string::npos) << r.out;
    const std::string line =
        "orvex: blk.0.attn_q.weight stays on the CPU -- that call is 999 MACs, under ORVEX_NPU_MIN_MAC=1000 (said once)\n";
    EXPECT_EQ(count_of(r.err, line), 1u) << r.err;
    EXPECT_EQ(count_of(r.err, "MIN_MAC"), 1u) << r.err;
    // No floor: everything is worth it, and nothing is said.
    RunResult z = child({}, false);
    EXPECT_NE(z.out.find("1111\n"), std::string::npos) << z.out;
    EXPECT_EQ(z.err.find("MIN_MAC"), std::string::npos) << z.err;
}

// ---------------------------------------------------------------------------
// The pool

TEST(WeightPool, RowsFitIsEven) {
    if (in_child()) {
        const uint64_t ks[] = {16, 1024, 3000, 4096, 9000, 300000};
        for (uint64_t k : ks) printf("%u ", rows_fit(nullptr, k));
        printf("\n");
        return;
    }
    struct Case {
        const char *rows_max;
        const char *want;
    } cases[] = {
        // Without an engine k is capped at 4096: 262144 / 4096 = 64.
        {nullptr, "80 80 80 64 64 64 \n"},
        {"79", "78 78 78 64 64 64 \n"},   // an odd limit rounds down to even
        {"63", "62 62 62 62 62 62 \n"},
        {"0", "80 80 80 64 64 64 \n"},
        {"-4", "80 80 80 64 64 64 \n"},
        {"3", "2 2 2 2 2 2 \n"},
        {"1", "2 2 2 2 2 2 \n"},
    };
    for (const Case &c : cases) {
        EnvList e;
        if (c.rows_max) e = {{"ORVEX_NPU_ROWS_MAX", c.rows_max}};
        RunResult r = child(e, false);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.want), std::string::npos) << (c.rows_max ? c.rows_max : "unset") << ": " << r.out;
    }
}

TEST(WeightPool, BuildOnceAndRefusals) {
    Weight a = make_weight("blk.0.attn_q.weight", TT_Q8_0, 64, 8, 1);
    Weight b = make_weight("blk.0.attn_k.weight", TT_Q4_0, 64, 4, 2);
    if (in_child()) {
        orvex_pool p;
        ASSERT_EQ(orvex_pool_init(&p, 2, 0, 0, 0), 0);
        EXPECT_EQ(p.engine, nullptr);
        npu_tensor *t1 = orvex_pool_get(&p, &a.info);
        ASSERT_NE(t1, nullptr);
        EXPECT_EQ(orvex_pool_get(&p, &a.info), t1);  // built once
        EXPECT_EQ(p.count, 1u);
        EXPECT_EQ(orvex_pool_slot(&p, t1), -1);       // no engine: on the CPU
        EXPECT_STREQ(t1->name, "blk.0.attn_q.weight");
        // Other data behind the same record: refused, with one line.
        std::vector<uint8_t> copy = a.bytes;
        a.info.data = copy.data();
        EXPECT_EQ(orvex_pool_get(&p, &a.info), nullptr);
        EXPECT_EQ(orvex_pool_get(&p, &a.info), nullptr);
        a.info.data = a.bytes.data();
        ASSERT_NE(orvex_pool_get(&p, &b.info), nullptr);
        // Full.
        Weight c = make_weight("blk.1.attn_q.weight", TT_Q8_0, 64, 8, 3);
        EXPECT_EQ(orvex_pool_get(&p, &c.info), nullptr);
        EXPECT_EQ(orvex_pool_get(&p, &c.info), nullptr);
        // No engine: the row products refuse and count what was asked.
        std::vector<float> x(64 * 3), y(8 * 3);
        EXPECT_EQ(orvex_pool_rows(&p, &a.info, x.data(), 3, y.data()), -1);
        EXPECT_EQ(p.asked, 1u);
        EXPECT_EQ(orvex_pool_stage_all(&p, nullptr, 0, nullptr, nullptr), -1);
        orvex_pool_report(&p, stdout);
        orvex_pool_fini(&p);
        EXPECT_EQ(p.tensors, nullptr);
        EXPECT_EQ(p.count, 0u);
        orvex_pool_fini(&p);  // twice is fine
        return;
    }
    RunResult r = child({}, false);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(count_of(r.err, "orvex: blk.0.attn_q.weight is staged with different weights behind the same address -- "
                              "it stays on the CPU\n"),
              1u)
        << r.err;
    EXPECT_EQ(count_of(r.err, "orvex: blk.1.attn_q.weight stays on the CPU -- all 2 tensor slots are taken\n"), 1u)
        << r.err;
    EXPECT_NE(r.out.find("orvex NPU pool: 0 of 2 tensors on the hardware; 0 matmuls of 0 rows in 0 ms, 1 asked and 0 "
                         "fell back\n"),
              std::string::npos)
        << r.out;
}

// A tensor whose build fails is not built again: it stays on the plain CPU
// path for the life of the pool.
TEST(WeightPool, FailedBuildIsRemembered) {
    Weight a = make_weight("blk.0.ffn_up.weight", TT_Q8_0, 64, 8, 1);
    a.info.nbytes = 10;  // the data cannot hold the weights
    if (in_child()) {
        orvex_pool p;
        ASSERT_EQ(orvex_pool_init(&p, 4, 0, 0, 0), 0);
        for (int i = 0; i < 3; i++) EXPECT_EQ(orvex_pool_get(&p, &a.info), nullptr);
        EXPECT_EQ(p.count, 0u);
        EXPECT_EQ(p.n_failed, 1u);
        const double ms = orvex_pool_stage_ms;
        EXPECT_EQ(orvex_pool_get(&p, &a.info), nullptr);
        EXPECT_EQ(orvex_pool_stage_ms, ms);  // no build was timed
        orvex_pool_fini(&p);
        return;
    }
    RunResult r = child({}, false);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(count_of(r.err, "orvex: blk.0.ffn_up.weight stays on the CPU -- its data does not hold"), 1u) << r.err;
}

TEST(WeightPool, CachePath) {
    if (in_child()) {
        char buf[600];
        const char *m = getenv("TEST_MODEL");
        char *p = orvex_cache_path(m, buf, sizeof buf);
        printf("[%s]\n", p ? p : "NULL");
        return;
    }
    const std::string dir = temp_dir();
    mkdir((dir + "/home").c_str(), 0755);
    mkdir((dir + "/home/.cache").c_str(), 0755);
    mkdir((dir + "/bare").c_str(), 0755);
    // The longest base name whose cache file name fills the child's 600
    // bytes with its terminator.
    const std::string longest(599 - (dir.size() + strlen("/orvex/")) - strlen(".wq"), 'b');
    struct Case {
        EnvList env;
        std::string want;
    } cases[] = {
        {{{"XDG_CACHE_HOME", dir}, {"TEST_MODEL", "/models/a.gguf"}}, "[" + dir + "/orvex/a.gguf.wq]"},
        {{{"XDG_CACHE_HOME", dir}, {"TEST_MODEL", "plain.gguf"}}, "[" + dir + "/orvex/plain.gguf.wq]"},
        {{{"XDG_CACHE_HOME", ""}, {"HOME", dir + "/home"}, {"TEST_MODEL", "x/b.gguf"}},
         "[" + dir + "/home/.cache/orvex/b.gguf.wq]"},
        {{{"HOME", dir + "/bare"}, {"TEST_MODEL", "b.gguf"}}, "[NULL]"},  // no .cache: not made
        {{{"HOME", ""}, {"TEST_MODEL", "b.gguf"}}, "[NULL]"},
        {{{"XDG_CACHE_HOME", dir}, {"ORVEX_NO_WCACHE", "1"}, {"TEST_MODEL", "b.gguf"}}, "[NULL]"},
        {{{"XDG_CACHE_HOME", dir + "/" + std::string(400, 'd')}, {"TEST_MODEL", "b.gguf"}}, "[NULL]"},
        // A name that does not fit the buffer is not cut into another's.
        {{{"XDG_CACHE_HOME", dir}, {"TEST_MODEL", "m/" + std::string(600, 'b')}}, "[NULL]"},
        {{{"XDG_CACHE_HOME", dir}, {"TEST_MODEL", "m/" + longest}}, "[" + dir + "/orvex/" + longest + ".wq]"},
    };
    for (const Case &c : cases) {
        RunResult r = child(c.env, false);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.want + "\n"), std::string::npos) << c.want << "\n" << r.out;
    }
    struct stat st;
    EXPECT_NE(stat((dir + "/bare/.cache").c_str(), &st), 0);
}

// ---------------------------------------------------------------------------
// Routes

namespace {

// Runs the routes on the tiny model in a child and prints what they did:
// "route <q k v> <wo> calls=<engine calls after the pair>/<after wo>
// pool=<entries> engine=<0|1> id=<npu_id_for of q>", where each product is
// P (the plain path's values) or Q (the NPU's numerics: the CPU reference's
// values, or the engine's within its rounding), judged against references
// made apart from the routes; the engine's call count says which ran there.
void route_child() {
    const std::string path = getenv("TEST_MODEL");
    llama_model m;
    ASSERT_EQ(llama_load(&m, path.c_str()), 0);
    llama_state *s = llama_state_new(&m, 32);
    ASSERT_NE(s, nullptr);
    orvex_npu *e = llama_npu_engine(s);
    const llama_layer *ly = &m.layers[0];
    const uint64_t E = m.n_embd;
    std::vector<float> x = random_vec(E, 11);
    std::vector<float> q(ly->wq->extent[1]), k(ly->wk->extent[1]), v(ly->wv->extent[1]);
    const uint64_t calls0 = e ? e->calls : 0;
    matvec_pair(s, x.data(), ly->wq, q.data(), ly->wk, k.data(), ly->wv, v.data());
    const uint64_t calls_pair = (e ? e->calls : 0) - calls0;
    std::vector<float> xo = random_vec(ly->wo->extent[0], 12), o(ly->wo->extent[1]);
    orvex_act_set(&s->act, xo.data(), (int32_t)xo.size());
    matvec_again(s, ly->wo, o.data());
    const uint64_t calls_all = (e ? e->calls : 0) - calls0;

    // Independent references: the plain product with block int8 forms, and
    // the CPU reference from a tensor quantised apart from the pool.
    auto judge = [&](const gguf_tensor_info *w, const std::vector<float> &in, const std::vector<float> &out) {
        orvex_act a;
        orvex_act_alloc(&a, (int32_t)in.size());
        orvex_act_set(&a, in.data(), (int32_t)in.size());
        orvex_act_blocks(&a);
        std::vector<float> plain(out.size());
        gguf_matvec(w, &a, plain.data(), 0, out.size());
        a.q1_enabled = 1;
        a.q1_ready = 0;
        orvex_act_q1(&a);
        npu_tensor t;
        memset(&t, 0, sizeof t);
        std::vector<float> ref(out.size(), NAN);
        const bool built = npu_tensor_build(&t, w) == 0;
        if (built) npu_matvec(&t, &a, ref.data(), 0, out.size());
        npu_tensor_free(&t);
        orvex_act_free(&a);
        bool is_plain = true, is_ref = built;
        double worst = 0, scale = 0;
        for (size_t i = 0; i < out.size(); i++) {
            if (memcmp(&out[i], &plain[i], 4)) is_plain = false;
            if (built && memcmp(&out[i], &ref[i], 4)) is_ref = false;
            if (built) {
                worst = max_of(worst, fabs((double)out[i] - ref[i]));
                scale = max_of(scale, fabs((double)ref[i]));
            }
        }
        if (is_plain) return 'P';
        // The CPU reference, or the engine: its int8 accumulators are exact,
        // a few roundings in the scales.
        if (is_ref || (built && worst <= 1e-5 * scale)) return 'Q';
        return '?';
    };
    char rq = judge(ly->wq, x, q), rk = judge(ly->wk, x, k), rv = judge(ly->wv, x, v), ro = judge(ly->wo, xo, o);
    int id_q = npu_id_for(s, ly->wq);
    printf("route %c%c%c %c calls=%llu/%llu pool=%u engine=%d id=%s\n", rq, rk, rv, ro,
           (unsigned long long)calls_pair, (unsigned long long)calls_all, s->pool ? s->pool->count : 0u, e ? 1 : 0,
           id_q >= 0 ? "slot" : "none");
    llama_state_free(s);
    llama_free(&m);
}

}  // namespace

TEST(NpuRoute, RouteTable) {
    if (in_child()) {
        route_child();
        return;
    }
    const std::string q8 = tiny_model(TT_Q8_0), f32 = tiny_model(TT_F32);
    struct Case {
        const char *what;
        std::string model;
        bool sim;
        EnvList env;
        std::string want;
    } cases[] = {
        {"no switch", q8, false, {}, "route PPP P calls=0/0 pool=0 engine=0 id=none"},
        {"quant, no engine", q8, false, {{"ORVEX_NPU_QUANT", "1"}}, "route QQQ Q calls=0/0 pool=4 engine=0 id=none"},
        {"quant empty counts as on", q8, false, {{"ORVEX_NPU_QUANT", ""}}, "route QQQ Q calls=0/0 pool=4"},
        {"quant 0", q8, false, {{"ORVEX_NPU_QUANT", "0"}}, "route PPP P calls=0/0 pool=0"},
        {"no q1", q8, false, {{"ORVEX_NPU_QUANT", "1"}, {"ORVEX_NO_QACT", "1"}}, "route PPP P calls=0/0 pool=0"},
        {"f32 weights", f32, false, {{"ORVEX_NPU_QUANT", "1"}}, "route PPP P calls=0/0 pool=0"},
        {"engine, no quant", q8, true, {{"ORVEX_NPU", "1"}}, "route PPP P calls=0/0 pool=0 engine=1 id=none"},
        {"engine", q8, true, {{"ORVEX_NPU", "1"}, {"ORVEX_NPU_QUANT", "1"}},
         "route QQQ Q calls=1/2 pool=4 engine=1 id=slot"},
        {"engine, no group", q8, true, {{"ORVEX_NPU", "1"}, {"ORVEX_NPU_QUANT", "1"}, {"ORVEX_NPU_NOGROUP", "1"}},
         "route QQQ Q calls=3/4 pool=4 engine=1"},
        {"engine, no q1: batched still", q8, true,
         {{"ORVEX_NPU", "1"}, {"ORVEX_NPU_QUANT", "1"}, {"ORVEX_NO_QACT", "1"}},
         "route PPP P calls=0/0 pool=1 engine=1 id=slot"},
        {"engine, under the floor", q8, true,
         {{"ORVEX_NPU", "1"}, {"ORVEX_NPU_QUANT", "1"}, {"ORVEX_NPU_MIN_MAC", "100000000"}},
         "route QQQ Q calls=0/0 pool=4 engine=1 id=slot"},
        {"engine, only q staged", q8, true,
         {{"ORVEX_NPU", "1"}, {"ORVEX_NPU_QUANT", "1"}, {"ORVEX_NPU_ONLY", "attn_q"}},
         "route QQQ Q calls=1/1 pool=4 engine=1 id=slot"},
        // The grouped call has no type test: f32 q, k, v with slots go.
        {"engine, f32", f32, true, {{"ORVEX_NPU", "1"}, {"ORVEX_NPU_QUANT", "1"}},
         "route QQQ P calls=1/1 pool=3 engine=1 id=none"},
        {"no NPU", q8, true, {{"ORVEX_NPU", "1"}, {"ORVEX_NPU_QUANT", "1"}, {"NPUSIM_FAIL_OPEN", "1"}},
         "route QQQ Q calls=0/0 pool=4 engine=0 id=none"},
    };
    for (const Case &c : cases) {
        EnvList env = c.env;
        env.push_back({"TEST_MODEL", c.model});
        env.push_back({"ORVEX_THREADS", "2"});
        env.push_back({"ORVEX_NPU_CACHE", "/nonexistent/dir/no.wq"});
        RunResult r = child(env, c.sim);
        ASSERT_EQ(r.status, 0) << c.what << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.want), std::string::npos) << c.what << "\n" << r.out << r.err;
        const bool open = c.want.find("engine=1") != std::string::npos;
        EXPECT_EQ(r.err.find("orvex: NPU open, routing tensors with n <= ") != std::string::npos, open)
            << c.what << "\n" << r.err;
        if (std::string(c.what) == "no NPU") {
            EXPECT_NE(r.err.find("orvex: no NPU; staying on the CPU\n"), std::string::npos) << r.err;
        }
    }
}

// The state's lines: the engine's open line with its sizes, the CPU
// reference warning once, the K slice note.
TEST(NpuRoute, AttachLines) {
    if (in_child()) {
        llama_model m;
        ASSERT_EQ(llama_load(&m, getenv("TEST_MODEL")), 0);
        for (int i = 0; i < 2; i++) {
            llama_state *s = llama_state_new(&m, 16);
            ASSERT_NE(s, nullptr);
            printf("kmax=%s group=%s\n", getenv("ORVEX_NPU_KMAX") ? getenv("ORVEX_NPU_KMAX") : "-",
                   getenv("ORVEX_NPU_W4_GROUP") ? getenv("ORVEX_NPU_W4_GROUP") : "-");
            llama_state_free(s);
        }
        llama_free(&m);
        return;
    }
    const std::string q8 = tiny_model(TT_Q8_0);
    const std::string warn =
        "orvex: CPU reference with the quantiser, and ORVEX_NPU_W4_GROUP is unset -- this measures ONE SCALE A ROW, "
        "not the group the NPU path pins to 1024. Set ORVEX_NPU_W4_GROUP=1024 to measure what the board runs.\n";
    RunResult r = child({{"TEST_MODEL", q8}, {"ORVEX_NPU_QUANT", "1"}}, false);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.err, warn), 1u) << r.err;
    EXPECT_EQ(count_of(r.out, "kmax=- group=-\n"), 2u) << r.out;
    // An empty ORVEX_NPU_QUANT is off for the warning; a set group silences it.
    for (const EnvList &e : {EnvList{{"ORVEX_NPU_QUANT", ""}}, EnvList{{"ORVEX_NPU_QUANT", "1"}, {"ORVEX_NPU_W4_GROUP", "64"}}}) {
        EnvList env = e;
        env.push_back({"TEST_MODEL", q8});
        RunResult w = child(env, false);
        EXPECT_EQ(w.err.find("ONE SCALE A ROW"), std::string::npos) << w.err;
    }
    // With the engine: the tiny model (n_embd 64, n_ff 96) has no width that
    // is a multiple of 1024, so both switches become 2048.
    ModelOptions o = tiny_options("llama");
    RunResult n = child({{"TEST_MODEL", q8}, {"ORVEX_NPU", "1"}}, true);
    ASSERT_EQ(n.status, 0) << n.err;
    EXPECT_EQ(count_of(n.out, "kmax=2048 group=2048\n"), 2u) << n.out;
    const unsigned staging = 7 * o.n_layer + 1;
    EXPECT_NE(n.err.find("orvex: NPU open, routing tensors with n <= "), std::string::npos) << n.err;
    EXPECT_NE(n.err.find(", staging " + std::to_string(staging) + "\n"), std::string::npos) << n.err;
    EXPECT_NE(n.err.find("orvex: K slices at 2048 -- no tensor of this model is grouped at any candidate width, so the "
                         "weights are unchanged\n"),
              std::string::npos)
        << n.err;
    EXPECT_EQ(n.err.find("ONE SCALE A ROW"), std::string::npos);
    // A set KMAX is kept, and so is the rule when it is switched off.
    RunResult k = child({{"TEST_MODEL", q8}, {"ORVEX_NPU", "1"}, {"ORVEX_NPU_KMAX", "4096"}}, true);
    EXPECT_EQ(count_of(k.out, "kmax=4096 group=-\n"), 2u) << k.out;
    RunResult a = child({{"TEST_MODEL", q8}, {"ORVEX_NPU", "1"}, {"ORVEX_NPU_KMAX_AUTO", "0"}}, true);
    EXPECT_EQ(count_of(a.out, "kmax=1024 group=1024\n"), 2u) << a.out;
    // MAXN bounds N; the line says so.
    RunResult x = child({{"TEST_MODEL", q8}, {"ORVEX_NPU", "1"}, {"ORVEX_NPU_MAXN", "40"}}, true);
    EXPECT_NE(x.err.find("orvex: NPU open, routing tensors with n <= 40, staging"), std::string::npos) << x.err;
}

// ---------------------------------------------------------------------------
// Calibration files

namespace {

void put64(std::vector<uint8_t> &b, uint64_t v) {
    for (int i = 0; i < 8; i++) b.push_back((uint8_t)(v >> (8 * i)));
}

std::vector<uint8_t> file_bytes(const std::string &path) {
    std::vector<uint8_t> b;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return b;
    int c;
    while ((c = fgetc(f)) != EOF) b.push_back((uint8_t)c);
    fclose(f);
    return b;
}

}  // namespace

TEST(NpuRoute, CalibrationFiles) {
    if (in_child()) {
        const char *calib = getenv("ORVEX_CALIB");
        llama_model m;
        ASSERT_EQ(llama_load(&m, getenv("TEST_MODEL")), 0);
        llama_state *s = llama_state_new(&m, 16);
        ASSERT_NE(s, nullptr);
        for (int t = 0; t < 3; t++) ASSERT_NE(llama_forward(s, 1 + t, t), nullptr);
        // What the files must hold, from the pool's own statistics.
        std::vector<uint8_t> want, want_x;
        unsigned n = 0, nx = 0;
        for (uint32_t i = 0; i < s->pool->count; i++) {
            const npu_tensor *t = &s->pool->tensors[i];
            if (!t->calib_sums || !t->calib_count) continue;
            uint8_t name[80] = {0};
            memcpy(name, t->name, strlen(t->name));
            want.insert(want.end(), name, name + 80);
            put64(want, t->k);
            for (uint64_t j = 0; j < t->k; j++) {
                double mean = t->calib_sums[j] / (double)t->calib_count;
                uint8_t b[8];
                memcpy(b, &mean, 8);
                want.insert(want.end(), b, b + 8);
            }
            n++;
            if (!t->calib_x || !t->calib_x_count) continue;
            nx++;
            want_x.insert(want_x.end(), name, name + 80);
            put64(want_x, t->rows);
            put64(want_x, t->k);
            for (int b = 0; b < 4; b++) want_x.push_back((uint8_t)(t->calib_x_count >> (8 * b)));
            const uint8_t *p = (const uint8_t *)t->calib_x;
            want_x.insert(want_x.end(), p, p + (size_t)t->calib_x_count * t->k * 4);
        }
        EXPECT_GT(n, 0u);
        llama_state_free(s);
        llama_free(&m);
        printf("tensors=%u with_x=%u stats=%d x=%d\n", n, nx, file_bytes(calib) == want,
               file_bytes(std::string(calib) + ".x") == want_x);
        return;
    }
    const std::string q8 = tiny_model(TT_Q8_0);
    const std::string dir = temp_dir();
    const std::string path = dir + "/stats.awq";
    RunResult r = child({{"TEST_MODEL", q8}, {"ORVEX_NPU_QUANT", "1"}, {"ORVEX_CALIB", path}, {"ORVEX_CALIB_X", "1"},
                         {"ORVEX_THREADS", "2"}},
                        false);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("calib: wrote 15 tensors to " + path + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("tensors=15 with_x=15 stats=1 x=1\n"), std::string::npos) << r.out;
    // A path whose ".x" name would be cut at 255 bytes: the statistics are
    // written, the raw vectors are skipped with one line.
    std::string longp = dir + "/";
    longp += std::string(254 - longp.size(), 'c');  // 254 bytes: ".x" makes 256
    RunResult l = child({{"TEST_MODEL", q8}, {"ORVEX_NPU_QUANT", "1"}, {"ORVEX_CALIB", longp}, {"ORVEX_CALIB_X", "1"}},
                        false);
    ASSERT_EQ(l.status, 0) << l.out << l.err;
    EXPECT_NE(l.out.find("tensors=15 with_x=15 stats=1 x=0\n"), std::string::npos) << l.out;
    EXPECT_NE(l.err.find("calib: wrote 15 tensors to " + longp + "\n"), std::string::npos) << l.err;
    EXPECT_EQ(count_of(l.err, "would be cut at 255 bytes; the raw activations are not written\n"), 1u) << l.err;
    struct stat st;
    EXPECT_NE(stat((longp + ".x").c_str(), &st), 0);
    EXPECT_NE(stat((longp + ".").c_str(), &st), 0);  // nor under the cut name
    // Without ORVEX_CALIB_X only the statistics.
    const std::string p2 = dir + "/only.awq";
    RunResult o = child({{"TEST_MODEL", q8}, {"ORVEX_NPU_QUANT", "1"}, {"ORVEX_CALIB", p2}}, false);
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("tensors=15 with_x=0 stats=1 x=1\n"), std::string::npos) << o.out;
    EXPECT_NE(stat((p2 + ".x").c_str(), &st), 0);
}

// ---------------------------------------------------------------------------
// The pool's row products on the engine

namespace {

// The m values of the tasks in the model's log, in order.
std::vector<int> task_rows(const std::string &log) {
    std::vector<int> m;
    FILE *f = fopen(log.c_str(), "r");
    if (!f) return m;
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "task ", 5) != 0) continue;
        const char *p = strstr(line, " m=");
        if (p) m.push_back(atoi(p + 3));
    }
    fclose(f);
    return m;
}

}  // namespace

TEST(WeightPool, EvenChunksOnTheEngine) {
    if (in_child()) {
        const unsigned m = (unsigned)atoi(getenv("TEST_M"));
        // The batched order needs whole blocks of 32 channels.
        Weight a = make_weight("blk.0.attn_q.weight", TT_Q8_0, 64, 64, 1);
        Weight b = make_weight("blk.0.attn_k.weight", TT_Q8_0, 64, 32, 2);
        Weight c = make_weight("blk.0.attn_v.weight", TT_Q4_0, 64, 32, 3);
        Weight d = make_weight("blk.0.ffn_down.weight", TT_Q8_0, 96, 32, 4);
        orvex_pool p;
        ASSERT_EQ(orvex_pool_init(&p, 8, 4096, 4096, 0), 0);
        ASSERT_NE(p.engine, nullptr);
        std::vector<float> x = random_vec((size_t)m * 64, 5);
        std::vector<float> y1((size_t)m * 64), y2((size_t)m * 32), y3((size_t)m * 32);
        const bool three = getenv("TEST_THREE") != nullptr;
        if (three) {
            ASSERT_EQ(orvex_pool_rows3(&p, &a.info, &b.info, &c.info, x.data(), m, y1.data(), y2.data(), y3.data()), 0);
            EXPECT_EQ(p.matmuls, 3u);
            EXPECT_EQ(p.rows_done, 3ull * m);
            // Tensors of another K: refused, counted as asked only.
            EXPECT_EQ(orvex_pool_rows3(&p, &a.info, &d.info, &c.info, x.data(), m, y1.data(), y2.data(), y3.data()), -1);
            EXPECT_EQ(p.asked, 6u);
            EXPECT_EQ(p.matmuls, 3u);
            EXPECT_EQ(p.fell_back, 0u);
        } else {
            ASSERT_EQ(orvex_pool_rows(&p, &a.info, x.data(), m, y1.data()), 0);
            EXPECT_EQ(p.matmuls, 1u);
            EXPECT_EQ(p.rows_done, m);
        }
        // Every row against the CPU reference of the pool's own tensor.
        const gguf_tensor_info *ws[3] = {&a.info, &b.info, &c.info};
        std::vector<float> *ys[3] = {&y1, &y2, &y3};
        orvex_act act;
        ASSERT_EQ(orvex_act_alloc(&act, 64), 0);
        double worst = 0;
        for (int w = 0; w < (three ? 3 : 1); w++) {
            npu_tensor *t = orvex_pool_get(&p, ws[w]);
            ASSERT_NE(t, nullptr);
            std::vector<float> ref(t->rows);
            for (unsigned r = 0; r < m; r++) {
                orvex_act_set(&act, x.data() + (size_t)r * 64, 64);
                act.q1_enabled = 1;
                act.q1_ready = 0;
                orvex_act_q1(&act);
                npu_matvec(t, &act, ref.data(), 0, t->rows);
                for (uint64_t j = 0; j < t->rows; j++) {
                    const double want = ref[j], got = (*ys[w])[(size_t)r * t->rows + j];
                    worst = max_of(worst, fabs(got - want) / (fabs(want) + 1e-3));
                }
            }
        }
        orvex_act_free(&act);
        EXPECT_LT(worst, 1e-4);
        orvex_pool_report(&p, stdout);
        orvex_pool_fini(&p);
        return;
    }
    struct Case {
        unsigned m;
        const char *rows_max;
        bool three;
        std::vector<int> want;  // m of each task, in order
    } cases[] = {
        {81, "80", false, {80, 1}},
        {3, "2", false, {2, 1}},
        {1, "80", false, {1}},
        {6, "80", false, {6}},
        {7, "79", false, {6, 1}},  // an odd limit is 78; 7 rows: 6 and the last alone
        {5, "2", true, {2, 2, 2, 2, 2, 2, 1, 1, 1}},
    };
    std::vector<int> big(9, 80);
    big.push_back(8);
    big.push_back(1);
    for (const Case &c : cases) {
        const std::string log = temp_dir() + "/pool" + std::to_string(c.m) + (c.three ? "x3" : "") + ".log";
        EnvList e = {{"TEST_M", std::to_string(c.m)}, {"ORVEX_NPU_ROWS_MAX", c.rows_max}, {"NPUSIM_LOG", log}};
        if (c.three) e.push_back({"TEST_THREE", "1"});
        RunResult r = child(e, true);
        ASSERT_EQ(r.status, 0) << c.m << "\n" << r.out << r.err;
        // These small tensors are one slice on one core: one task a call.
        std::vector<int> got = task_rows(log);
        EXPECT_EQ(got, c.want) << c.m << "\n" << r.err;
        for (int v : got) EXPECT_TRUE(v == 1 || v % 2 == 0) << c.m << ": a batch of " << v;
        if (c.three) {
            // The batched report: the time split, and the later tensors of
            // each chunk declared the same input as the first.
            EXPECT_NE(r.out.find("orvex NPU pool: 3 of 3 tensors on the hardware; 3 matmuls of 15 rows in "),
                      std::string::npos)
                << r.out;
            EXPECT_NE(r.out.find(" ms in the matmul entry, accounted:\n    prep  "), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("\n    ----\n    other "), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("    input reused "), std::string::npos) << r.out;
        }
    }
    {
        const std::string log = temp_dir() + "/pool729.log";
        RunResult r = child({{"TEST_M", "729"}, {"ORVEX_NPU_ROWS_MAX", "80"}, {"NPUSIM_LOG", log}}, true);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(task_rows(log), big);
        EXPECT_NE(r.out.find("orvex NPU pool: 1 of 1 tensors on the hardware; 1 matmuls of 729 rows in "),
                  std::string::npos)
            << r.out;
    }
}

// ---------------------------------------------------------------------------
// The batched pass on the engine

namespace {

// Prefills tokens 1 .. TEST_N of TEST_MODEL with the batched pass and
// writes the last row's logits to TEST_DUMP; prints the pass's result and
// what ran where.
void prefill_child() {
    llama_model m;
    ASSERT_EQ(llama_load(&m, getenv("TEST_MODEL")), 0);
    llama_state *s = llama_state_new(&m, 64);
    ASSERT_NE(s, nullptr);
    const int n = atoi(getenv("TEST_N"));
    std::vector<int32_t> toks(n);
    for (int i = 0; i < n; i++) toks[i] = 1 + (int32_t)((i * 7) % (m.n_vocab - 1));
    if (const char *fa = getenv("TEST_FAIL_ALLOC")) orvex_npu_batch_fail_alloc((unsigned)atoi(fa));
    const int rc = llama_prefill_batch(s, &m, toks.data(), n, 0);
    FILE *f = fopen(getenv("TEST_DUMP"), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(s->logits, 4, m.n_vocab, f);
    fclose(f);
    orvex_npu *e = llama_npu_engine(s);
    printf("prefill rc=%d batched=%d fell=%llu retired=%d outstanding=%u redone=%llu\n", rc,
           e ? orvex_npu_batch_wall(e, 0) > 0 : 0, (unsigned long long)bmm_fell_rows, e ? (int)e->retired : 0,
           s->n_deferred, (unsigned long long)llama_npu_redone_rows);
    llama_state_free(s);
    llama_free(&m);
}

double rel_diff(const std::vector<float> &a, const std::vector<float> &b) {
    if (a.size() != b.size() || a.empty()) return INFINITY;
    double worst = 0, scale = 0;
    for (size_t i = 0; i < a.size(); i++) {
        worst = max_of(worst, fabs((double)a[i] - b[i]));
        scale = max_of(scale, fabs((double)a[i]));
    }
    return worst / scale;
}

}  // namespace

TEST(NpuBatched, PrefillMatchesTheReference) {
    if (in_child()) {
        prefill_child();
        return;
    }
    const char *archs[] = {"llama", "qwen2", "qwen3", "gemma3", "gemma4", "phi3", "smollm3"};
    for (const char *arch : archs) {
        const std::string path = temp_dir() + "/b_" + arch + ".gguf";
        ModelOptions o = tiny_options(arch);
        o.type = TT_Q8_0;
        o.seed = 9;
        ASSERT_TRUE(write_tiny_model(path, o)) << arch;
        for (const char *n : {"9", "12"}) {
            const std::string dr = temp_dir() + "/" + arch + n + ".ref", dn = temp_dir() + "/" + arch + n + ".npu";
            EnvList base = {{"TEST_MODEL", path}, {"TEST_N", n}, {"ORVEX_NPU_QUANT", "1"}, {"ORVEX_THREADS", "2"}};
            EnvList er = base, en = base;
            er.push_back({"TEST_DUMP", dr});
            en.push_back({"TEST_DUMP", dn});
            en.push_back({"ORVEX_NPU", "1"});
            RunResult r = child(er, false);
            ASSERT_EQ(r.status, 0) << arch << "\n" << r.out << r.err;
            EXPECT_NE(r.out.find("prefill rc=0 batched=0"), std::string::npos) << arch << "\n" << r.out;
            RunResult b = child(en, true);
            ASSERT_EQ(b.status, 0) << arch << "\n" << b.out << b.err;
            // Every product ran batched on the engine (gemma4's per-layer
            // input products have shapes the engine refuses): no row fell
            // back, and nothing is left deferred.
            const std::string want = std::string("prefill rc=0 batched=1 ") +
                                     (strcmp(arch, "gemma4") ? "fell=0 " : "") + "";
            EXPECT_NE(b.out.find(want), std::string::npos) << arch << " " << n << "\n" << b.out << b.err;
            EXPECT_NE(b.out.find("retired=0 outstanding=0"), std::string::npos) << arch << "\n" << b.out;
            // One K slice per row at these widths: the batched rows take the
            // one-token numerics, single-precision scaling against double.
            EXPECT_LE(rel_diff(read_floats(dr), read_floats(dn)), 1e-5) << arch << " " << n;
        }
    }
}

// A deferred read that fails (a job that never ends, a failed submit) or a
// split batch: the pass still completes every row, on the CPU where the
// engine could not, and the logits are the reference's.
TEST(NpuBatched, DeferredFailuresAreCompletedOnTheCpu) {
    if (in_child()) {
        prefill_child();
        return;
    }
    const std::string path = temp_dir() + "/d_llama.gguf";
    ModelOptions o = tiny_options("llama");
    o.type = TT_Q8_0;
    o.seed = 4;
    ASSERT_TRUE(write_tiny_model(path, o));
    const std::string dr = temp_dir() + "/d.ref";
    EnvList base = {{"TEST_MODEL", path}, {"TEST_N", "9"}, {"ORVEX_NPU_QUANT", "1"}, {"ORVEX_THREADS", "2"}};
    EnvList er = base;
    er.push_back({"TEST_DUMP", dr});
    RunResult r = child(er, false);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<float> ref = read_floats(dr);
    struct Case {
        const char *what;
        EnvList env;
        const char *want;
    } cases[] = {
        {"rowsplit", {{"ORVEX_NPU_ROWSPLIT", "4"}}, "prefill rc=0 batched=1 fell=0 retired=0 outstanding=0"},
        // The engine waits 2 s for a batched job; these never end in time.
        {"hang at job 1", {{"NPUSIM_HANG", "1"}, {"NPUSIM_HANG_MS", "2500"}}, "prefill rc=0 batched=1"},
        {"hang at job 5", {{"NPUSIM_HANG", "5"}, {"NPUSIM_HANG_MS", "2500"}}, "prefill rc=0 batched=1"},
        {"failed submit 1", {{"NPUSIM_FAIL_SUBMIT", "1"}}, "prefill rc=0"},
        {"failed submit 3", {{"NPUSIM_FAIL_SUBMIT", "3"}}, "prefill rc=0 batched=1"},
        {"deferred read mode 7", {{"ORVEX_NPU_DEFER_READ", "7"}, {"NPUSIM_HANG", "2"}, {"NPUSIM_HANG_MS", "2500"}},
         "prefill rc=0 batched=1"},
    };
    for (const Case &c : cases) {
        const std::string dn = temp_dir() + "/d.npu";
        EnvList en = base;
        en.insert(en.end(), c.env.begin(), c.env.end());
        en.push_back({"TEST_DUMP", dn});
        en.push_back({"ORVEX_NPU", "1"});
        RunResult b = child(en, true);
        ASSERT_EQ(b.status, 0) << c.what << "\n" << b.out << b.err;
        EXPECT_NE(b.out.find(c.want), std::string::npos) << c.what << "\n" << b.out << b.err;
        EXPECT_NE(b.out.find("outstanding=0"), std::string::npos) << c.what << "\n" << b.out;
        EXPECT_LE(rel_diff(ref, read_floats(dn)), 1e-5) << c.what << "\n" << b.err;
    }
    // Host allocations of the batched products failing one at a time, the
    // read-back's among them: a deferred read that cannot complete leaves
    // its rows to the CPU, which makes them before the pass reads them.
    unsigned redone = 0;
    for (int k = 1; k <= 24; k++) {
        const std::string dn = temp_dir() + "/a.npu";
        EnvList en = base;
        en.push_back({"TEST_FAIL_ALLOC", std::to_string(k)});
        en.push_back({"TEST_DUMP", dn});
        en.push_back({"ORVEX_NPU", "1"});
        RunResult b = child(en, true);
        ASSERT_EQ(b.status, 0) << k << "\n" << b.out << b.err;
        EXPECT_NE(b.out.find("prefill rc=0 batched=1"), std::string::npos) << k << "\n" << b.out << b.err;
        EXPECT_LE(rel_diff(ref, read_floats(dn)), 1e-5) << "allocation " << k << "\n" << b.out << b.err;
        if (b.out.find(" redone=0\n") == std::string::npos) redone++;
    }
    EXPECT_GT(redone, 0u) << "no failure left deferred rows behind";
}

// ORVEX_NPU_ROWSPLIT: from R rows on, a deferred batch goes in two halves
// (the first an even count); an odd part sends its last row alone.
TEST(NpuBatched, RowSplit) {
    if (in_child()) {
        prefill_child();
        return;
    }
    const std::string path = temp_dir() + "/s_llama.gguf";
    ModelOptions o = tiny_options("llama");
    o.type = TT_Q8_0;
    o.seed = 6;
    ASSERT_TRUE(write_tiny_model(path, o));
    struct Case {
        const char *rowsplit;  // nullptr: unset
        const char *n;
        std::vector<int> has, lacks;  // task row counts that must (not) appear
    } cases[] = {
        // The attention output is never split (its 8 or 12 rows show), and
        // the last row's output head is a one-row product.
        {nullptr, "9", {8, 1}, {4, 5}},
        {"4", "9", {4, 8, 1}, {5}},  // 9 rows: 4, then 5 = 4 + 1
        {"10", "9", {8}, {4}},       // under the limit: one batch
        {"4", "12", {6, 12}, {5, 7}},  // 12 rows: 6 and 6
        {"0", "12", {12}, {6}},
    };
    for (const Case &c : cases) {
        const std::string log = temp_dir() + "/split.log", dn = temp_dir() + "/split.npu";
        unlink(log.c_str());
        EnvList en = {{"TEST_MODEL", path}, {"TEST_N", c.n}, {"ORVEX_NPU_QUANT", "1"}, {"ORVEX_NPU", "1"},
                      {"TEST_DUMP", dn}, {"NPUSIM_LOG", log}};
        if (c.rowsplit) en.push_back({"ORVEX_NPU_ROWSPLIT", c.rowsplit});
        RunResult b = child(en, true);
        ASSERT_EQ(b.status, 0) << b.out << b.err;
        EXPECT_NE(b.out.find("prefill rc=0 batched=1 fell=0"), std::string::npos) << b.out;
        std::vector<int> rows = task_rows(log);
        auto has = [&](int m) { return std::find(rows.begin(), rows.end(), m) != rows.end(); };
        const std::string what = std::string(c.rowsplit ? c.rowsplit : "unset") + " n=" + c.n;
        for (int m : c.has) {
            EXPECT_TRUE(has(m)) << what << " m=" << m;
        }
        for (int m : c.lacks) {
            EXPECT_FALSE(has(m)) << what << " m=" << m;
        }
    }
}

// Staging a list through the towers' weight cache: the hardware line, the
// cache written once and read by the next pool, and " (no cache)" without
// a path; a pool without an engine refuses.
TEST(WeightPool, StageAll) {
    if (in_child()) {
        Weight a = make_weight("v.blk.0.attn_q.weight", TT_Q8_0, 64, 64, 1);
        Weight b = make_weight("v.blk.0.attn_k.weight", TT_Q8_0, 64, 32, 2);
        Weight wide = make_weight("v.out.weight", TT_Q8_0, 64, 96, 3);
        const gguf_tensor_info *list[4] = {&a.info, nullptr, &b.info, &wide.info};
        const char *cache = getenv("TEST_CACHE");
        for (int round = 0; round < 2; round++) {
            orvex_pool p;
            ASSERT_EQ(orvex_pool_init(&p, 8, 4096, 4096, 0), 0);
            ASSERT_NE(p.engine, nullptr);
            ASSERT_EQ(orvex_pool_stage_all(&p, list, 4, cache && *cache ? cache : nullptr, "stamp1"), 0);
            EXPECT_EQ(p.count, 3u);
            // Asked again: nothing is rebuilt.
            ASSERT_EQ(orvex_pool_stage_all(&p, list, 2, nullptr, nullptr), 0);
            EXPECT_EQ(p.count, 3u);
            orvex_pool_report(&p, stdout);
            orvex_pool_fini(&p);
        }
        return;
    }
    const std::string cache = temp_dir() + "/tower.wq";
    RunResult r = child({{"TEST_CACHE", cache}, {"ORVEX_NPU_MAXN", "64"}}, true);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The 96-row tensor is over ORVEX_NPU_MAXN: it stays on the CPU, said once.
    EXPECT_EQ(count_of(r.err, "orvex: v.out.weight stays on the CPU -- 96 rows is over ORVEX_NPU_MAXN=64 "
                              "(orvex-config, [npu] maxn)\n"),
              1u)
        << r.err;
    EXPECT_EQ(count_of(r.err, "orvex: 2 of 4 tensors ON THE HARDWARE, staged in "), 2u) << r.err;
    EXPECT_EQ(count_of(r.err, "orvex: 2 of 2 tensors ON THE HARDWARE, staged in "), 2u) << r.err;
    EXPECT_EQ(count_of(r.err, " ms (no cache)\n"), 2u) << r.err;
    EXPECT_EQ(count_of(r.err, "orvex: weight cache " + cache + ", writing\n"), 1u) << r.err;
    EXPECT_EQ(count_of(r.err, "orvex: weight cache " + cache + ", reading\n"), 1u) << r.err;
    EXPECT_EQ(count_of(r.out, "orvex NPU pool: 2 of 3 tensors on the hardware; 0 matmuls of 0 rows in 0 ms, 0 asked "
                              "and 0 fell back\n"),
              2u)
        << r.out;
}

// A tower's pool beside a language model's whose cache file is open for
// writing: the tower's staging without a path and its build on first use
// leave that file open and out of it, so the model's two tensors are its
// only records, and the next process reads both while the tower's tensors
// quantise anew.
TEST(WeightPool, TowerBuildsLeaveTheModelsCacheAlone) {
    if (in_child()) {
        Weight x = make_weight("blk.0.attn_q.weight", TT_Q8_0, 64, 64, 1);
        Weight y = make_weight("blk.0.attn_k.weight", TT_Q8_0, 64, 32, 2);
        const uint64_t seed = strtoull(getenv("TEST_SEED"), nullptr, 10);
        Weight t1 = make_weight("v.blk.0.attn_q.weight", TT_Q8_0, 64, 64, seed);
        Weight t2 = make_weight("v.blk.0.attn_k.weight", TT_Q8_0, 64, 32, seed + 1);
        orvex_pool lm, tower;
        ASSERT_EQ(orvex_pool_init(&lm, 4, 0, 0, 0), 0);
        ASSERT_EQ(orvex_pool_init(&tower, 4, 4096, 4096, 0), 0);
        ASSERT_NE(tower.engine, nullptr);
        tower.own_cache = 1;
        const npu_tensor *tx = orvex_pool_get(&lm, &x.info);
        const gguf_tensor_info *list[1] = {&t1.info};
        ASSERT_EQ(orvex_pool_stage_all(&tower, list, 1, nullptr, nullptr), 0);
        const npu_tensor *tt2 = orvex_pool_get(&tower, &t2.info);  // on first use
        const npu_tensor *ty = orvex_pool_get(&lm, &y.info);
        ASSERT_TRUE(tx && ty && tt2 && tower.count == 2);
        // 0: read from the cache, e: quantised.
        auto how = [](const npu_tensor *t) { return t->quant_error == 0.0 ? "0" : "e"; };
        printf("x:%s t1:%s t2:%s y:%s\n", how(tx), how(&tower.tensors[0]), how(tt2), how(ty));
        orvex_pool_fini(&tower);
        orvex_pool_fini(&lm);
        return;
    }
    const std::string cache = temp_dir() + "/lm.wcache";
    const EnvList base = {{"ORVEX_NPU_CACHE", cache}, {"ORVEX_NPU_RMS", "1"}};
    EnvList e1 = base, e2 = base;
    e1.push_back({"TEST_SEED", "3"});
    e2.push_back({"TEST_SEED", "5"});  // the tower's values differ
    RunResult first = child(e1, true);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_EQ(count_of(first.err, "weight cache"), 1u) << first.err;
    EXPECT_EQ(count_of(first.err, "orvex: weight cache " + cache + ", writing\n"), 1u) << first.err;
    EXPECT_NE(first.out.find("x:e t1:e t2:e y:e\n"), std::string::npos) << first.out;
    // The header and the records of x (64 rows) and y (32 rows) of K = 64:
    // name and shape, the codes, one scale and one row sum a row.
    struct stat st;
    ASSERT_EQ(stat(cache.c_str(), &st), 0);
    EXPECT_EQ((uint64_t)st.st_size, 88u + (104u + 64 * 64 + 64 * 8) + (104u + 32 * 64 + 32 * 8));
    RunResult second = child(e2, true);
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_EQ(count_of(second.err, "weight cache"), 1u) << second.err;
    EXPECT_EQ(count_of(second.err, "orvex: weight cache " + cache + ", reading\n"), 1u) << second.err;
    EXPECT_NE(second.out.find("x:0 t1:e t2:e y:0\n"), std::string::npos) << second.out;
}

// ORVEX_NPU_REPORT: the quantiser's table of the pool's tensors at free.
TEST(NpuRoute, QuantiserReportAtFree) {
    if (in_child()) {
        llama_model m;
        ASSERT_EQ(llama_load(&m, getenv("TEST_MODEL")), 0);
        llama_state *s = llama_state_new(&m, 16);
        ASSERT_NE(s, nullptr);
        if (getenv("TEST_RUN")) {
            ASSERT_NE(llama_forward(s, 1, 0), nullptr);
        }
        llama_state_free(s);
        llama_free(&m);
        return;
    }
    const std::string q8 = tiny_model(TT_Q8_0);
    // With the simulated int8 output the tensors have calls to list.
    RunResult r = child({{"TEST_MODEL", q8}, {"ORVEX_NPU_QUANT", "1"}, {"ORVEX_NPU_REPORT", ""}, {"TEST_RUN", "1"},
                         {"ORVEX_NPU_OUT8", "1"}},
                        false);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("min |y|"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("blk.1.ffn_down.weight"), std::string::npos) << r.err;
    // An empty pool prints nothing.
    RunResult e = child({{"TEST_MODEL", q8}, {"ORVEX_NPU_QUANT", "1"}, {"ORVEX_NPU_REPORT", "1"}}, false);
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.err.find("min |y|"), std::string::npos) << e.err;
}

// The inference state: buffer sizes and zeroing, context defaults, cache
// layouts, the worker-pool start, release of partial states, and the 4/8-bit
// cache rounding per row and per V channel against references written
// apart from the production code. Cases that read switches once per
// process, or change process limits, run in fresh processes.
#include <limits.h>
#include <malloc.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/llama.h"
#include "core/pool.h"
#include "npu/npupool.h"
#include "support/gguf_writer.h"
#include "support/model_writer.h"
#include "support/testutil.h"

using namespace orvex_test;

#if defined(__SANITIZE_ADDRESS__)
#define ORVEX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVEX_TEST_ASAN 1
#endif
#endif
#ifndef ORVEX_TEST_ASAN
#define ORVEX_TEST_ASAN 0
#endif

namespace {

// Loads a model of these options (standard error swallowed).
bool load_model(llama_model *m, const ModelOptions &o) {
    static int seq = 0;
    char name[64];
    snprintf(name, sizeof name, "s%d-%s.gguf", ++seq, o.arch.c_str());
    GgufWriter w;
    build_tiny_model(w, o);
    std::string path = write_temp(name, w.bytes());
    testing::internal::CaptureStderr();
    int rc = llama_load(m, path.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0) << err;
    return rc == 0;
}

llama_state *new_state(llama_model *m, int n_ctx, std::string *err = nullptr) {
    testing::internal::CaptureStderr();
    llama_state *s = llama_state_new(m, n_ctx);
    std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return s;
}

long vm_size_kb() {
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f))
        if (!strncmp(line, "VmSize:", 7)) kb = strtol(line + 7, nullptr, 10);
    fclose(f);
    return kb;
}

// Lowers the soft address-space limit to the current size plus `extra`
// bytes; restore() puts the old one back.
struct AsLimit {
    rlimit old{};
    bool set(size_t extra) {
        if (getrlimit(RLIMIT_AS, &old) != 0) return false;
        rlimit r = old;
        r.rlim_cur = (rlim_t)vm_size_kb() * 1024 + extra;
        return setrlimit(RLIMIT_AS, &r) == 0;
    }
    void restore() { setrlimit(RLIMIT_AS, &old); }
};

bool all_zero(const float *p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i] != 0.0f) return false;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sizes.

TEST(LlamaState, BuffersSizedAndZeroed) {
    struct Case { const char *arch; uint32_t n_head_kv; int n_ctx; };
    const Case cases[] = {{"llama", 2, 64}, {"qwen2", 1, 33}, {"gemma4", 2, 40}, {"phi3", 4, 17}, {"gemma3", 2, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arch);
        ModelOptions o = tiny_options(c.arch);
        o.n_head_kv = c.n_head_kv;
        llama_model m;
        ASSERT_TRUE(load_model(&m, o));
        std::string err;
        llama_state *s = new_state(&m, c.n_ctx, &err);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(err, "");
        EXPECT_EQ(s->model, &m);
        EXPECT_EQ(s->n_ctx, c.n_ctx);
        EXPECT_EQ(s->n_past, 0);
        EXPECT_EQ(s->prefill_hint, 0);
        EXPECT_EQ(s->embd, nullptr);
        const size_t L = m.n_layer, E = m.n_embd, hd = m.head_dim, nkv = m.n_head_kv, C = (size_t)c.n_ctx;
        const size_t P = m.n_embd_per_layer;
        struct Buf { const char *name; float *p; size_t n; };
        const Buf bufs[] = {
            {"k_cache", s->k_cache, L * nkv * C * hd},
            {"v_cache", s->v_cache, L * nkv * C * hd},
            {"x", s->x, E},
            {"xb", s->xb, E > m.q_dim ? E : m.q_dim},
            {"xb2", s->xb2, E},
            {"hb", s->hb, m.n_ff},
            {"hb2", s->hb2, m.n_ff},
            {"q", s->q, (size_t)m.n_head * hd},
            {"k", s->k, nkv * hd},
            {"v", s->v, nkv * hd},
            {"att", s->att, (size_t)m.n_head * C},
            {"logits", s->logits, m.n_vocab},
            {"pl_tok", s->pl_tok, L * P},
            {"pl_proj", s->pl_proj, L * P},
            {"pl_gate", s->pl_gate, P},
        };
        EXPECT_EQ(s->kv_floats, L * nkv * C * hd);
        for (const Buf &b : bufs) {
            SCOPED_TRACE(b.name);
            if (b.n == 0) {
                EXPECT_EQ(b.p, nullptr);
                continue;
            }
            ASSERT_NE(b.p, nullptr);
            EXPECT_GE(malloc_usable_size(b.p), b.n * sizeof(float));
            EXPECT_TRUE(all_zero(b.p, b.n));
            memset(b.p, 0x7F, b.n * sizeof(float));  // the whole extent is ours
        }
        EXPECT_EQ(P != 0, std::string(c.arch) == "gemma4");
        size_t widest = std::max<size_t>(std::max<size_t>(E, m.q_dim), std::max<size_t>(m.n_ff, P));
        EXPECT_GE((size_t)s->act.cap, widest);
        EXPECT_NE(s->act.q, nullptr);
        // Members that later passes fill start empty.
        EXPECT_EQ(s->rows_cap, 0);
        const void *later[] = {s->x_rows, s->xb_rows, s->xb2_rows, s->hb_rows, s->hb2_rows, s->q_rows,
                               s->k_rows, s->v_rows, s->att_rows, s->rope_rows, s->rope_done, s->q_gain,
                               s->k_gain, s->pl_rows, s->pl_gate_rows, s->rope_factor_row, s->block_scratch,
                               s->attn_npu};
        for (const void *p : later) EXPECT_EQ(p, nullptr);
        // The weight pool is there from the start, empty, with room for
        // every product weight and no engine unless ORVEX_NPU asked.
        ASSERT_NE(s->pool, nullptr);
        EXPECT_EQ(s->pool->capacity, 9 * m.n_layer + 2);
        EXPECT_EQ(s->pool->count, 0u);
        EXPECT_EQ(s->pool->engine, nullptr);
        EXPECT_EQ(s->block_scratch_block, 0u);
        EXPECT_EQ(s->block_scratch_items, 0u);
        llama_state_free(s);
        llama_free(&m);
    }
}

TEST(LlamaState, ContextSize) {
    struct Case { uint32_t ctx_key; int asked; int want; };  // ctx_key 0: no key
    const Case cases[] = {
        {32768, 0, 4096}, {0, 0, 2048}, {300, 0, 300},  {300, -7, 300}, {300, 1000, 1000},
        {4096, 0, 4096},  {4097, 0, 4096}, {1, 0, 1}, {0xFFFFFFFFu, 0, 4096}, {256, 5, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.ctx_key) + " asked " + std::to_string(c.asked));
        ModelOptions o;
        o.n_ctx = c.ctx_key;
        llama_model m;
        ASSERT_TRUE(load_model(&m, o));
        EXPECT_EQ(m.n_ctx_train, c.ctx_key ? c.ctx_key : 2048u);
        llama_state *s = new_state(&m, c.asked);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->n_ctx, c.want);
        EXPECT_GE(malloc_usable_size(s->att), (size_t)m.n_head * c.want * sizeof(float));
        llama_state_free(s);
        llama_free(&m);
    }
}

TEST(LlamaState, RefusedStates) {
    EXPECT_EQ(llama_state_new(nullptr, 0), nullptr);
    llama_model empty;
    memset(&empty, 0, sizeof empty);
    empty.file.fd = -1;
    EXPECT_EQ(llama_state_new(&empty, 16), nullptr);
    llama_state_free(nullptr);

    // A file whose context length is 0 leaves the default context empty.
    ModelOptions o;
    llama_model m;
    ASSERT_TRUE(load_model(&m, o));
    m.n_ctx_train = 0;
    std::string err;
    EXPECT_EQ(new_state(&m, 0, &err), nullptr);
    EXPECT_EQ(err, "llama: a context of 0 positions holds no token\n");
    llama_state *s = new_state(&m, 8, &err);  // an explicit size still works
    ASSERT_NE(s, nullptr);
    llama_state_free(s);
    llama_free(&m);
}

// A context too large to allocate fails without a message and without
// leaving anything behind.
TEST(LlamaState, HugeContextChild) {
    if (!in_child()) GTEST_SKIP() << "runs only as a child";
    ModelOptions o;
    o.n_layer = 8;
    o.n_embd = 128;
    o.n_head = 4;
    o.n_head_kv = 4;  // 8 x 4 x 2^31 x 32 floats: 8 TiB a cache
    llama_model m;
    ASSERT_TRUE(load_model(&m, o));
    AsLimit lim;
    if (!ORVEX_TEST_ASAN) {
        ASSERT_TRUE(lim.set((size_t)4 << 30));
    }
    std::string err;
    for (int n_ctx : {INT_MAX, 1 << 30, 1 << 29}) {
        EXPECT_EQ(new_state(&m, n_ctx, &err), nullptr) << n_ctx;
        EXPECT_EQ(err, "");
    }
    if (!ORVEX_TEST_ASAN) lim.restore();
    llama_free(&m);
}

TEST(LlamaState, HugeContext) {
    if (under_emulator()) GTEST_SKIP() << "address-space limits would bind the emulator";
    // The sanitizer's allocator reports every refused allocation on stderr
    // and cannot run under an address-space limit.
    if (ORVEX_TEST_ASAN) GTEST_SKIP() << "needs the plain allocator";
    RunResult r = run_self("LlamaState.HugeContextChild", {{"ASAN_OPTIONS", "allocator_may_return_null=1"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(LlamaState, PoolStartChild) {
    if (!in_child()) GTEST_SKIP() << "runs only as a child";
    EXPECT_EQ(orvex_threads(), 1);
    llama_model m;
    ASSERT_TRUE(load_model(&m, ModelOptions()));
    llama_state *s = new_state(&m, 16);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(orvex_threads(), 3);
    llama_state *s2 = new_state(&m, 16);  // a second state starts nothing new
    ASSERT_NE(s2, nullptr);
    EXPECT_EQ(orvex_threads(), 3);
    llama_state_free(s2);
    llama_state_free(s);
    EXPECT_EQ(orvex_threads(), 3);  // the pool outlives the states
    llama_free(&m);
}

TEST(LlamaState, PoolStart) {
    RunResult r = run_self("LlamaState.PoolStartChild", {{"ORVEX_THREADS", "3"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// ---------------------------------------------------------------------------
// Release of partial states.

TEST(LlamaState, FreesAPartialState) {
    // What a failed creation leaves: some buffers made, the rest NULL (run
    // under the sanitizers, a leak or a double free shows).
    llama_model m;
    ASSERT_TRUE(load_model(&m, ModelOptions()));
    for (int upto = 0; upto < 6; upto++) {
        llama_state *s = (llama_state *)calloc(1, sizeof *s);
        ASSERT_NE(s, nullptr);
        s->model = &m;
        float **bufs[] = {&s->k_cache, &s->v_cache, &s->x, &s->att, &s->x_rows, &s->block_scratch};
        for (int i = 0; i < upto; i++) *bufs[i] = (float *)malloc(64);
        if (upto >= 4) {
            ASSERT_EQ(orvex_act_alloc(&s->act, 64), 0);
        }
        llama_state_free(s);
    }
    llama_free(&m);
}

TEST(LlamaState, FailedCreationReleasesChild) {
    if (!in_child()) GTEST_SKIP() << "runs only as a child";
    llama_model m;
    ASSERT_TRUE(load_model(&m, ModelOptions()));
    // 2 x 2 x 262144 x 16 floats: 64 MiB a cache. Room for the K cache and
    // not for the V cache.
    const int n_ctx = 262144;
    long before = vm_size_kb();
    AsLimit lim;
    ASSERT_TRUE(lim.set((size_t)100 << 20));
    std::string err;
    llama_state *s = new_state(&m, n_ctx, &err);
    long after = vm_size_kb();
    lim.restore();
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(err, "");
    EXPECT_LT(after - before, 16 * 1024) << "the K cache was kept";
    s = new_state(&m, n_ctx);
    ASSERT_NE(s, nullptr);
    llama_state_free(s);
    llama_free(&m);
}

TEST(LlamaState, FailedCreationReleases) {
    if (ORVEX_TEST_ASAN || under_emulator()) GTEST_SKIP() << "needs a plain address-space limit";
    RunResult r = run_self("LlamaState.FailedCreationReleasesChild");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// ---------------------------------------------------------------------------
// Cache layouts.

TEST(LlamaState, CacheRowIndex) {
    ModelOptions o;
    o.n_layer = 3;
    o.n_head_kv = 2;
    llama_model m;
    ASSERT_TRUE(load_model(&m, o));
    const uint32_t C = 5;
    llama_state *s = new_state(&m, (int)C);
    ASSERT_NE(s, nullptr);
    const size_t hd = m.head_dim;
    for (int posmajor = 0; posmajor < 2; posmajor++) {
        std::set<size_t> seen;
        for (uint32_t L = 0; L < 3; L++)
            for (uint32_t h = 0; h < 2; h++)
                for (uint32_t p = 0; p < C; p++) {
                    size_t i = llama_kv_index(s, L, h, p, posmajor);
                    // [layer][head][position] or [layer][position][head] rows of hd floats.
                    size_t want = posmajor ? ((L * C + p) * 2 + h) * hd : ((L * 2 + h) * C + p) * hd;
                    EXPECT_EQ(i, want);
                    EXPECT_EQ(i % hd, 0u);
                    EXPECT_LE(i + hd, s->kv_floats);
                    seen.insert(i);
                }
        EXPECT_EQ(seen.size(), (size_t)3 * 2 * C);  // every row its own
    }
    llama_state_free(s);
    llama_free(&m);
}

TEST(LlamaState, PosMajorSwitchChild) {
    if (!in_child()) GTEST_SKIP() << "runs only as a child";
    EXPECT_EQ(llama_kv_posmajor(), atoi(getenv("ORVEX_TEST_WANT")));
    EXPECT_EQ(llama_kv_posmajor(), atoi(getenv("ORVEX_TEST_WANT")));
}

TEST(LlamaState, PosMajorSwitch) {
    const std::pair<const char *, int> cases[] = {{ORVEX_UNSET, 0}, {"", 0}, {"0", 0}, {"1", 1}, {"off", 1}};
    for (auto &c : cases) {
        RunResult r = run_self("LlamaState.PosMajorSwitchChild",
                               {{"ORVEX_KV_POSMAJOR", c.first}, {"ORVEX_TEST_WANT", std::to_string(c.second)}});
        EXPECT_EQ(r.status, 0) << c.first << "\n" << r.out << r.err;
    }
}

// ---------------------------------------------------------------------------
// Rounding switches.

TEST(KvRound, SwitchesChild) {
    if (!in_child()) GTEST_SKIP() << "runs only as a child";
    EXPECT_EQ(kv_bits(), atoi(getenv("ORVEX_TEST_BITS")));
    EXPECT_EQ(kv_v_chan(), atoi(getenv("ORVEX_TEST_CHAN")));
}

TEST(KvRound, Switches) {
    struct Case { const char *bits; int want_bits; const char *axis; int want_chan; };
    const Case cases[] = {
        {ORVEX_UNSET, 0, ORVEX_UNSET, 0}, {"4", 4, "chan", 1}, {"8", 8, "row", 0}, {"6", 0, "Chan", 0},
        {"", 0, "chan ", 0},             {"8abc", 8, "", 0},   {"abc", 0, "chan", 1}, {" 4", 4, "channel", 0},
        {"16", 0, "chan", 1},            {"-8", 0, "c", 0},    {"08", 8, "chan", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.bits) + " / " + c.axis);
        RunResult r = run_self("KvRound.SwitchesChild", {{"ORVEX_KV_BITS", c.bits},
                                                          {"ORVEX_KV_V_AXIS", c.axis},
                                                          {"ORVEX_TEST_BITS", std::to_string(c.want_bits)},
                                                          {"ORVEX_TEST_CHAN", std::to_string(c.want_chan)}});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
}

// ---------------------------------------------------------------------------
// Per-row rounding.

namespace {

// Independent reference: double precision, round half away from zero.
std::vector<double> round_row_ref(const std::vector<float> &x, int bits) {
    double amax = 0;
    for (float v : x) amax = std::max(amax, fabs((double)v));
    std::vector<double> out(x.begin(), x.end());
    if (amax == 0) return out;
    double scale = amax / ((1 << (bits - 1)) - 1);
    for (size_t i = 0; i < x.size(); i++) {
        double q = x[i] / scale;
        double r = q < 0 ? -floor(-q + 0.5) : floor(q + 0.5);
        out[i] = r * scale;
    }
    return out;
}

uint64_t g_seed = 0x1234567;
float frand() {
    g_seed = g_seed * 6364136223846793005ull + 1442695040888963407ull;
    return (float)((g_seed >> 40) * (1.0 / 16777216.0)) * 2.0f - 1.0f;
}

}  // namespace

TEST(KvRound, RowMatchesReference) {
    for (int bits : {4, 8}) {
        const int levels = (1 << (bits - 1)) - 1;
        for (uint32_t n : {1u, 7u, 16u, 32u, 128u}) {
            for (int trial = 0; trial < 40; trial++) {
                SCOPED_TRACE("bits " + std::to_string(bits) + " n " + std::to_string(n));
                std::vector<float> x(n);
                float mag = trial % 3 == 0 ? 1e-3f : trial % 3 == 1 ? 1.0f : 300.0f;
                for (float &v : x) v = frand() * mag;
                std::vector<float> got(n, 99.0f);
                kv_round(got.data(), x.data(), n, bits);
                std::vector<double> ref = round_row_ref(x, bits);
                double amax = 0;
                for (float v : x) amax = std::max(amax, fabs((double)v));
                double scale = amax / levels;
                for (uint32_t i = 0; i < n; i++) {
                    EXPECT_NEAR(got[i], ref[i], 1e-5 * amax) << i;
                    // On the row's grid, within half a step of the input.
                    double k = got[i] / scale;
                    EXPECT_NEAR(k, nearbyint(k), 1e-3) << i;
                    EXPECT_LE(fabs(k), levels + 1e-3) << i;
                    EXPECT_LE(fabs(got[i] - x[i]), scale / 2 * (1 + 1e-5)) << i;
                }
                // In place gives the same.
                std::vector<float> in = x;
                kv_round(in.data(), in.data(), n, bits);
                EXPECT_EQ(in, got);
            }
        }
    }
}

TEST(KvRound, RowEdges) {
    // Scale 1 exactly (maximum 7 at 4 bits, 127 at 8): halves go away from 0.
    std::vector<float> x = {7.0f, 2.5f, -2.5f, 0.5f, -0.5f, 0.49f, -6.5f, 0.0f};
    std::vector<float> got(x.size());
    kv_round(got.data(), x.data(), (uint32_t)x.size(), 4);
    EXPECT_EQ(got, (std::vector<float>{7.0f, 3.0f, -3.0f, 1.0f, -1.0f, 0.0f, -7.0f, 0.0f}));
    std::vector<float> y = {-127.0f, 126.5f, -0.5f, 3.49f};
    kv_round(got.data(), y.data(), 4, 8);
    EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + 4), (std::vector<float>{-127.0f, 127.0f, -1.0f, 3.0f}));
    // A row of zeros stays zeros; other bit counts copy the row; n = 0
    // writes nothing.
    std::vector<float> z(9, 0.0f), out(9, 5.0f);
    kv_round(out.data(), z.data(), 9, 8);
    EXPECT_EQ(out, z);
    std::vector<float> r = {0.123f, -4.5f, 1e-9f};
    for (int bits : {0, 6, 16, -4}) {
        std::vector<float> o(3, 9.0f);
        kv_round(o.data(), r.data(), 3, bits);
        EXPECT_EQ(o, r) << bits;
    }
    std::vector<float> untouched(2, 3.0f);
    kv_round(untouched.data(), r.data(), 0, 4);
    EXPECT_EQ(untouched, (std::vector<float>{3.0f, 3.0f}));
    // 8 bits: 127 levels of the row's own maximum.
    std::vector<float> w = {1.0f, 0.51f, 1.0f / 127.0f * 10.4f};
    kv_round(got.data(), w.data(), 3, 8);
    EXPECT_FLOAT_EQ(got[0], 1.0f);
    EXPECT_FLOAT_EQ(got[1], 65.0f / 127.0f);
    EXPECT_FLOAT_EQ(got[2], 10.0f / 127.0f);
}

// ---------------------------------------------------------------------------
// Per-channel V rounding. g_kvc is process-wide, so every case runs in a
// process of its own.

namespace {

// The model of these cases: 2 layers, 2 KV heads, head width 16.
struct ChanFixture {
    llama_model m;
    llama_state *s = nullptr;
    bool open(int n_ctx) {
        if (!load_model(&m, ModelOptions())) return false;
        s = new_state(&m, n_ctx);
        return s != nullptr;
    }
    void write(uint32_t layer, uint32_t head, int32_t pos, const std::vector<float> &row, int bits = 4) {
        kv_round_chan(s, m.n_layer, m.n_head_kv, layer, head, (uint32_t)row.size(), m.head_dim, pos, row.data(),
                      bits);
    }
    float cell(uint32_t layer, uint32_t head, int32_t pos, uint32_t i) const {
        return s->v_cache[llama_kv_index(s, layer, head, (uint32_t)pos, 0) + i];
    }
    void close() {
        llama_state_free(s);
        s = nullptr;
        llama_free(&m);
    }
};

void chan_scenario() {
    ChanFixture f;
    ASSERT_TRUE(f.open(8));
    // Channel 0: 1, 0.6, then 10 raises the maximum; channel 1 stays 0;
    // channel 2 grows at every position (values kept off the half steps).
    f.write(1, 1, 0, {1.0f, 0.0f, 1.0f});
    f.write(1, 1, 1, {0.6f, 0.0f, 2.2f});
    EXPECT_NEAR(f.cell(1, 1, 0, 0), 1.0f, 1e-6);
    EXPECT_NEAR(f.cell(1, 1, 1, 0), 4.0f / 7.0f, 1e-6);   // 0.6 on the grid of 1/7
    EXPECT_NEAR(f.cell(1, 1, 0, 2), 3 * 2.2f / 7.0f, 1e-6);  // 1 re-rounded: 3.18 steps of 2.2/7
    f.write(1, 1, 2, {10.0f, 0.0f, 3.1f});
    const float s0 = 10.0f / 7.0f;
    EXPECT_NEAR(f.cell(1, 1, 0, 0), s0, 1e-5);            // 1 x 0.7 -> 1 step
    EXPECT_NEAR(f.cell(1, 1, 1, 0), 0.0f, 1e-6);          // 0.6 x 0.7 -> 0 steps
    EXPECT_NEAR(f.cell(1, 1, 2, 0), 10.0f, 1e-5);
    f.write(1, 1, 3, {-3.0f, 0.0f, 4.0f});
    EXPECT_NEAR(f.cell(1, 1, 3, 0), -2.0f * s0, 1e-5);    // -2.1 steps -> -2
    const float s2 = 4.0f / 7.0f;
    const float want2[] = {2 * s2, 4 * s2, 5 * s2, 7 * s2};  // 1.75, 3.85, 5.43, 7 steps
    for (int p = 0; p < 4; p++) {
        EXPECT_NEAR(f.cell(1, 1, p, 2), want2[p], 1e-5) << p;
        EXPECT_EQ(f.cell(1, 1, p, 1), 0.0f) << p;
    }
    // Going back: position 0 again with a small value. The maximum stays 10
    // and nothing else is re-rounded.
    f.write(1, 1, 0, {0.3f, 0.0f, 0.5f});
    EXPECT_EQ(f.cell(1, 1, 0, 0), 0.0f);
    EXPECT_NEAR(f.cell(1, 1, 0, 2), 1 * s2, 1e-6);        // 0.875 steps
    EXPECT_NEAR(f.cell(1, 1, 2, 0), 10.0f, 1e-5);
    // Channels past the row, other heads, other layers and the K cache are
    // untouched.
    for (uint32_t L = 0; L < 2; L++)
        for (uint32_t h = 0; h < 2; h++)
            for (int p = 0; p < 8; p++)
                for (uint32_t i = 0; i < 16; i++) {
                    bool ours = L == 1 && h == 1 && p < 4 && i < 3;
                    if (!ours) {
                        EXPECT_EQ(f.cell(L, h, p, i), 0.0f) << L << h << p << i;
                    }
                }
    EXPECT_TRUE(all_zero(f.s->k_cache, f.s->kv_floats));
    f.close();
}

// Against the reference: after writing positions 0 .. T-1 in order, every
// cell of a channel sits on the grid of that channel's final maximum.
void chan_reference() {
    ChanFixture f;
    const int T = 24;
    ASSERT_TRUE(f.open(T));
    for (int bits : {4, 8}) {
        const int levels = (1 << (bits - 1)) - 1;
        uint32_t layer = bits == 4 ? 0 : 1, head = bits == 4 ? 1 : 0;
        std::vector<std::vector<float>> raw(T, std::vector<float>(16));
        for (int p = 0; p < T; p++) {
            for (uint32_t i = 0; i < 16; i++) {
                float growth = 1.0f + (float)(p * (i % 4)) * 0.2f;  // some channels keep growing
                raw[p][i] = i == 15 ? 0.0f : frand() * growth;
            }
            f.write(layer, head, p, raw[p], bits);
        }
        for (uint32_t i = 0; i < 16; i++) {
            double M = 0;
            for (int p = 0; p < T; p++) M = std::max(M, fabs((double)raw[p][i]));
            for (int p = 0; p < T; p++) {
                double want = 0;
                if (M > 0) {
                    double sc = M / levels, q = raw[p][i] / sc;
                    want = (q < 0 ? -floor(-q + 0.5) : floor(q + 0.5)) * sc;
                }
                EXPECT_NEAR(f.cell(layer, head, p, i), want, 1e-5 * (M + 1)) << bits << " ch " << i << " pos " << p;
            }
        }
    }
    f.close();
}

// A state of another shape gets fresh rounding state; one of the same
// shape keeps the maxima.
void chan_resize() {
    ChanFixture a;
    ASSERT_TRUE(a.open(8));
    a.write(1, 1, 7, {5.0f});
    EXPECT_NEAR(a.cell(1, 1, 7, 0), 5.0f, 1e-6);
    a.close();
    ChanFixture b;
    ASSERT_TRUE(b.open(64));
    b.write(1, 1, 60, {1.0f});
    EXPECT_NEAR(b.cell(1, 1, 60, 0), 1.0f, 1e-6);          // not on the grid of 5/7
    b.write(1, 1, 63, {0.0f, 2.0f});
    EXPECT_NEAR(b.cell(1, 1, 63, 1), 2.0f, 1e-6);
    b.close();
    ChanFixture c;
    ASSERT_TRUE(c.open(64));
    c.write(1, 1, 0, {0.45f});
    EXPECT_NEAR(c.cell(1, 1, 0, 0), 3.0f / 7.0f, 1e-6);    // the maximum 1 was kept
    c.close();
}

// Arguments outside the state write nothing.
void chan_bounds() {
    ChanFixture f;
    ASSERT_TRUE(f.open(4));
    std::vector<float> row(17, 1.0f);
    const uint32_t L = f.m.n_layer, H = f.m.n_head_kv, hd = f.m.head_dim;
    kv_round_chan(f.s, L, H, 2, 0, 16, hd, 0, row.data(), 4);   // layer
    kv_round_chan(f.s, L, H, 0, 2, 16, hd, 0, row.data(), 4);   // head
    kv_round_chan(f.s, L, H, 0, 0, 17, hd, 0, row.data(), 4);   // width
    kv_round_chan(f.s, L, H, 0, 0, 16, hd, 4, row.data(), 4);   // position
    kv_round_chan(f.s, L, H, 0, 0, 16, hd, -1, row.data(), 4);
    kv_round_chan(f.s, L + 1, H, 0, 0, 16, hd, 0, row.data(), 4);  // another shape
    kv_round_chan(f.s, L, H, 0, 0, 16, hd * 2, 0, row.data(), 4);
    kv_round_chan(nullptr, L, H, 0, 0, 16, hd, 0, row.data(), 4);
    EXPECT_TRUE(all_zero(f.s->v_cache, f.s->kv_floats));
    // Bits other than 4 and 8 store the row as it is.
    std::vector<float> r = {0.3f, -0.7f};
    f.write(0, 0, 1, r, 6);
    EXPECT_EQ(f.cell(0, 0, 1, 0), 0.3f);
    EXPECT_EQ(f.cell(0, 0, 1, 1), -0.7f);
    f.close();
}

// When the rounding state cannot be allocated, rows are rounded on their
// own, and the per-channel rounding starts once memory is there.
void chan_nomem() {
    ChanFixture f;
    ASSERT_TRUE(f.open(262144));  // 64 MiB a cache
    std::vector<float> row = {1.0f, 0.6f, -0.2f};
    std::vector<float> want(3);
    kv_round(want.data(), row.data(), 3, 4);
    testing::internal::CaptureStderr();
    AsLimit lim;
    ASSERT_TRUE(lim.set((size_t)8 << 20));
    f.write(0, 0, 5, row);
    f.write(0, 0, 6, row);
    lim.restore();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "llama: no memory for per-channel V rounding; V rows are rounded on their own\n");
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(f.cell(0, 0, 5, i), want[i]);
        EXPECT_EQ(f.cell(0, 0, 6, i), want[i]);
    }
    f.write(0, 0, 7, {0.5f, 0.5f, 0.5f});
    EXPECT_NEAR(f.cell(0, 0, 7, 0), 0.5f, 1e-6);  // its own channel maximum now
    f.close();
}

}  // namespace

TEST(KvRoundChan, Child) {
    if (!in_child()) GTEST_SKIP() << "runs only as a child";
    std::string mode = getenv("ORVEX_TEST_MODE");
    if (mode == "scenario") chan_scenario();
    else if (mode == "reference") chan_reference();
    else if (mode == "resize") chan_resize();
    else if (mode == "bounds") chan_bounds();
    else if (mode == "nomem") chan_nomem();
    else FAIL() << mode;
}

TEST(KvRoundChan, Cases) {
    for (const char *mode : {"scenario", "reference", "resize", "bounds", "nomem"}) {
        SCOPED_TRACE(mode);
        if (!strcmp(mode, "nomem") && (ORVEX_TEST_ASAN || under_emulator())) continue;
        RunResult r = run_self("KvRoundChan.Child", {{"ORVEX_TEST_MODE", mode}});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
}

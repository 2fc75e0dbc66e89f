// Vision attention against a naive double-precision softmax attention over
// a table of row counts, heads, block sizes, key tiles, kernels and
// schedules; bit-identical results across schedules and thread counts;
// the settings' environment rules (each in a fresh process) and setters.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/pool.h"
#include "support/testutil.h"
#include "vision/vision.h"

using namespace orvex_test;

namespace {

struct Mats {
    uint32_t n, width, heads;
    std::vector<float> q, k, v;
};

Mats make(uint32_t n, uint32_t width, uint32_t heads, uint32_t seed) {
    Mats m{n, width, heads, {}, {}, {}};
    uint64_t s = seed * 0x9E3779B97F4A7C15ull + 7;
    auto uni = [&]() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return (float)((double)(s >> 40) / 8388608.0 - 1.0);
    };
    const size_t total = (size_t)n * width;
    m.q.resize(total);
    m.k.resize(total);
    m.v.resize(total);
    for (size_t i = 0; i < total; i++) {
        m.q[i] = 1.5f * uni();
        m.k[i] = 1.5f * uni();
        m.v[i] = uni();
    }
    return m;
}

// softmax_j(scale q_i . k_j) v_j per head, in double precision.
std::vector<double> naive(const Mats &m, float scale) {
    const uint32_t hd = m.width / m.heads;
    std::vector<double> out((size_t)m.n * m.width, 0.0);
    std::vector<double> p(m.n);
    for (uint32_t h = 0; h < m.heads; h++) {
        const size_t c0 = (size_t)h * hd;
        for (uint32_t i = 0; i < m.n; i++) {
            double mx = -INFINITY;
            for (uint32_t j = 0; j < m.n; j++) {
                double d = 0;
                for (uint32_t x = 0; x < hd; x++)
                    d += (double)m.q[(size_t)i * m.width + c0 + x] * m.k[(size_t)j * m.width + c0 + x];
                p[j] = d * scale;
                mx = p[j] > mx ? p[j] : mx;
            }
            double sum = 0;
            for (uint32_t j = 0; j < m.n; j++) sum += (p[j] = exp(p[j] - mx));
            for (uint32_t j = 0; j < m.n; j++)
                for (uint32_t x = 0; x < hd; x++)
                    out[(size_t)i * m.width + c0 + x] += p[j] / sum * m.v[(size_t)j * m.width + c0 + x];
        }
    }
    return out;
}

struct Setting {
    uint32_t qb, kt;
    int fused, sched;
};

std::vector<float> run(const Mats &m, const Setting &s, float scale) {
    orvex_vision_attn_qb_set(s.qb);
    orvex_vision_attn_kt_set(s.kt);
    orvex_vision_attn_fused_set(s.fused);
    orvex_vision_attn_sched_set(s.sched);
    std::vector<float> out((size_t)m.n * m.width, NAN);
    EXPECT_EQ(orvex_vision_attention(m.q.data(), m.k.data(), m.v.data(), out.data(), m.n, m.width, m.heads, scale), 0);
    return out;
}

struct Shape {
    uint32_t n, width, heads;
};

const Shape kShapes[] = {
    {1, 8, 1}, {1, 12, 3}, {2, 8, 2}, {5, 12, 3}, {17, 16, 2}, {64, 16, 4}, {65, 8, 1}, {197, 24, 3}, {577, 16, 2},
};

const Setting kSettings[] = {
    {64, 16, 1, 2}, {64, 16, 0, 2}, {1, 1, 1, 0}, {1, 1, 0, 1}, {3, 4, 1, 1}, {3, 4, 0, 0}, {7, 5, 1, 2},
    {1000, 1000, 1, 2}, {1000, 1000, 0, 1}, {16, 1000, 1, 0}, {64, 16, 1, 9},
};

// Runs the whole table and checks every result against the naive one.
// Returns a checksum of the results' bits, so that runs with other thread
// counts can be compared exactly.
uint64_t check_table() {
    uint64_t sum = 0;
    for (const Shape &sh : kShapes) {
        const Mats m = make(sh.n, sh.width, sh.heads, sh.n * 31 + sh.heads);
        const float scale = 1.0f / sqrtf((float)(sh.width / sh.heads));
        const std::vector<double> want = naive(m, scale);
        for (const Setting &s : kSettings) {
            SCOPED_TRACE(testing::Message() << "n " << sh.n << " width " << sh.width << " heads " << sh.heads
                                            << " qb " << s.qb << " kt " << s.kt << " fused " << s.fused
                                            << " sched " << s.sched);
            const std::vector<float> got = run(m, s, scale);
            double worst = 0;
            for (size_t i = 0; i < got.size(); i++) {
                const double d = fabs(got[i] - want[i]);
                if (d > worst) worst = d;
            }
            // Probabilities and values are O(1); float rounding over a few
            // hundred terms stays far below this.
            EXPECT_LT(worst, 2e-5);
            for (float f : got) {
                uint32_t b;
                memcpy(&b, &f, 4);
                sum = sum * 1000003u + b;
            }
            if (sh.n == 1) {
                for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], m.v[i]) << "n = 1 gives V";
            }
        }
    }
    return sum;
}

}  // namespace

TEST(VisionAttn, AgainstNaiveSoftmax) {
    orvex_threads_start(0);
    check_table();
}

// The same (kernel, qb, kt) gives the same bits under the three schedules.
TEST(VisionAttn, SchedulesGiveIdenticalBits) {
    orvex_threads_start(0);
    const Mats m = make(197, 24, 3, 5);
    const float scale = 0.4f;
    for (int fused = 0; fused <= 1; fused++)
        for (uint32_t qb : {1u, 5u, 64u}) {
            const std::vector<float> a = run(m, {qb, 16, fused, 0}, scale);
            const std::vector<float> b = run(m, {qb, 16, fused, 1}, scale);
            const std::vector<float> c = run(m, {qb, 16, fused, 2}, scale);
            EXPECT_EQ(memcmp(a.data(), b.data(), a.size() * 4), 0) << fused << " " << qb;
            EXPECT_EQ(memcmp(a.data(), c.data(), a.size() * 4), 0) << fused << " " << qb;
        }
}

// Thread counts change who computes which block, never the bits.
TEST(VisionAttn, ThreadCountsGiveIdenticalBits) {
    if (in_child()) {
        orvex_threads_start(0);
        const uint64_t sum = check_table();
        printf("CHECKSUM %llu threads %d\n", (unsigned long long)sum, orvex_threads());
        return;
    }
    std::string first;
    for (const char *t : {"1", "3", "8"}) {
        RunResult r = run_self("VisionAttn.ThreadCountsGiveIdenticalBits", {{"ORVEX_THREADS", t}});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const size_t p = r.out.find("CHECKSUM ");
        ASSERT_NE(p, std::string::npos) << r.out;
        const std::string line = r.out.substr(p, r.out.find(" threads", p) - p);
        EXPECT_NE(r.out.find(std::string("threads ") + t), std::string::npos) << r.out;
        if (first.empty()) first = line;
        EXPECT_EQ(line, first) << "threads " << t;
    }
}

TEST(VisionAttn, EdgeCalls) {
    orvex_vision_attn_qb_set(64);
    orvex_vision_attn_kt_set(16);
    float out[4] = {7, 7, 7, 7};
    const float q[4] = {1, 2, 3, 4};
    // No rows, no heads, or heads wider than the row: nothing to do.
    EXPECT_EQ(orvex_vision_attention(q, q, q, out, 0, 4, 1, 1.0f), 0);
    EXPECT_EQ(orvex_vision_attention(q, q, q, out, 1, 4, 0, 1.0f), 0);
    EXPECT_EQ(orvex_vision_attention(q, q, q, out, 1, 4, 5, 1.0f), 0);
    for (float f : out) EXPECT_EQ(f, 7.0f);
    // Sizes beyond what the kernels take are refused before anything is
    // read or written.
    EXPECT_EQ(orvex_vision_attention(q, q, q, out, 0x80000000u, 4, 1, 1.0f), -1);
    EXPECT_EQ(orvex_vision_attention(q, q, q, out, 1, 0x80000000u, 1, 1.0f), -1);
    for (float f : out) EXPECT_EQ(f, 7.0f);
    // Equal scores: the mean of the values.
    const float k[4] = {0, 0, 0, 0}, v[4] = {1, 3, 5, 7};
    for (int fused = 0; fused <= 1; fused++) {
        orvex_vision_attn_fused_set(fused);
        float o[4];
        ASSERT_EQ(orvex_vision_attention(q, k, v, o, 2, 2, 1, 1.0f), 0);
        EXPECT_FLOAT_EQ(o[0], 3.0f);
        EXPECT_FLOAT_EQ(o[1], 5.0f);
        EXPECT_FLOAT_EQ(o[2], 3.0f);
        EXPECT_FLOAT_EQ(o[3], 5.0f);
    }
}

TEST(VisionAttn, Setters) {
    EXPECT_EQ(orvex_vision_attn_qb_set(0), 64u);
    EXPECT_EQ(orvex_vision_attn_qb(), 64u);
    EXPECT_EQ(orvex_vision_attn_qb_set(5), 5u);
    EXPECT_EQ(orvex_vision_attn_qb(), 5u);
    EXPECT_EQ(orvex_vision_attn_kt_set(0), 16u);
    EXPECT_EQ(orvex_vision_attn_kt_set(3), 3u);
    EXPECT_EQ(orvex_vision_attn_kt(), 3u);
    EXPECT_EQ(orvex_vision_attn_fused_set(7), 1);
    EXPECT_EQ(orvex_vision_attn_fused(), 1);
    EXPECT_EQ(orvex_vision_attn_fused_set(0), 0);
    EXPECT_EQ(orvex_vision_attn_fused(), 0);
    EXPECT_EQ(orvex_vision_attn_sched_set(9), 9);
    EXPECT_EQ(orvex_vision_attn_sched_get(), 9);
    EXPECT_STREQ(orvex_vision_attn_sched_name(0), "flat");
    EXPECT_STREQ(orvex_vision_attn_sched_name(1), "headwise");
    EXPECT_STREQ(orvex_vision_attn_sched_name(2), "share");
    EXPECT_STREQ(orvex_vision_attn_sched_name(3), "?");
    EXPECT_STREQ(orvex_vision_attn_sched_name(-1), "?");
}

// The environment rules, one fresh process per row. The child prints what
// the getters give on first use.
TEST(VisionAttn, EnvironmentRules) {
    if (in_child()) {
        printf("SETTINGS qb %u kt %u fused %d sched %d\n", orvex_vision_attn_qb(), orvex_vision_attn_kt(),
               orvex_vision_attn_fused(), orvex_vision_attn_sched_get());
        return;
    }
    struct Row {
        EnvList env;
        const char *want;
    };
    const Row rows[] = {
        {{}, "qb 64 kt 16 fused 1 sched 2"},
        {{{"ORVEX_VATTN_QB", "12"}, {"ORVEX_VATTN_KT", "1000"}}, "qb 12 kt 1000 fused 1 sched 2"},
        {{{"ORVEX_VATTN_QB", "0"}, {"ORVEX_VATTN_KT", "-3"}}, "qb 64 kt 16 fused 1 sched 2"},
        {{{"ORVEX_VATTN_QB", "abc"}, {"ORVEX_VATTN_KT", "7x"}}, "qb 64 kt 7 fused 1 sched 2"},
        {{{"ORVEX_VATTN_QB", "99999999999"}}, "qb 4294967295 kt 16 fused 1 sched 2"},
        {{{"ORVEX_VATTN_FUSED", "0"}}, "qb 64 kt 16 fused 0 sched 2"},
        {{{"ORVEX_VATTN_FUSED", "no"}}, "qb 64 kt 16 fused 0 sched 2"},
        {{{"ORVEX_VATTN_FUSED", "No"}}, "qb 64 kt 16 fused 1 sched 2"},
        {{{"ORVEX_VATTN_FUSED", "off"}}, "qb 64 kt 16 fused 1 sched 2"},
        {{{"ORVEX_VATTN_FUSED", ""}}, "qb 64 kt 16 fused 1 sched 2"},
        {{{"ORVEX_VATTN_FUSED", "00"}}, "qb 64 kt 16 fused 1 sched 2"},
        {{{"ORVEX_VATTN_SCHED", "flat"}}, "qb 64 kt 16 fused 1 sched 0"},
        {{{"ORVEX_VATTN_SCHED", "headwise"}}, "qb 64 kt 16 fused 1 sched 1"},
        {{{"ORVEX_VATTN_SCHED", "Flat"}}, "qb 64 kt 16 fused 1 sched 2"},
        {{{"ORVEX_VATTN_SCHED", "share"}}, "qb 64 kt 16 fused 1 sched 2"},
        {{{"ORVEX_VATTN_SCHED", ""}}, "qb 64 kt 16 fused 1 sched 2"},
    };
    for (const Row &row : rows) {
        RunResult r = run_self("VisionAttn.EnvironmentRules", row.env);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(std::string("SETTINGS ") + row.want + "\n"), std::string::npos)
            << (row.env.empty() ? "" : row.env[0].first + "=" + row.env[0].second) << "\n" << r.out;
    }
}

// A setting read from the environment is used by the calls: a huge key
// tile behaves as one tile of n keys, a huge block as one block.
TEST(VisionAttn, EnvironmentSettingsAreUsed) {
    if (in_child()) {
        orvex_threads_start(0);
        const Mats m = make(197, 16, 2, 3);
        const float scale = 0.5f;
        const std::vector<double> want = naive(m, scale);
        std::vector<float> out(m.q.size());
        ASSERT_EQ(orvex_vision_attention(m.q.data(), m.k.data(), m.v.data(), out.data(), m.n, m.width, m.heads, scale), 0);
        double worst = 0;
        for (size_t i = 0; i < out.size(); i++) {
            const double d = fabs(out[i] - want[i]);
            if (d > worst) worst = d;
        }
        EXPECT_LT(worst, 2e-5);
        return;
    }
    const EnvList envs[] = {
        {{"ORVEX_VATTN_KT", "1000"}, {"ORVEX_VATTN_QB", "1000"}},
        {{"ORVEX_VATTN_FUSED", "no"}, {"ORVEX_VATTN_SCHED", "headwise"}, {"ORVEX_THREADS", "4"}},
        {{"ORVEX_VATTN_SCHED", "flat"}, {"ORVEX_VATTN_QB", "1"}, {"ORVEX_THREADS", "4"}},
    };
    for (const EnvList &e : envs) {
        RunResult r = run_self("VisionAttn.EnvironmentSettingsAreUsed", e);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
}

// Scratch that does not allocate: -1, and nothing read or written. The
// exact kernel wants 64 x n floats per scratch slot, which for n = 2^30 no
// machine here gives (the child lets a sanitizer's allocator say no too).
TEST(VisionAttn, ScratchFailureIsReported) {
    if (in_child()) {
        FILE *f = fopen("/proc/sys/vm/overcommit_memory", "r");
        int mode = 0;
        if (f) {
            if (fscanf(f, "%d", &mode) != 1) mode = 0;
            fclose(f);
        }
        if (mode == 1) GTEST_SKIP() << "the kernel promises any amount of memory";
        orvex_vision_attn_fused_set(0);
        orvex_vision_attn_qb_set(64);
        float out[4] = {7, 7, 7, 7};
        // Q, K and V are never touched: the call fails before reading them.
        const float *none = reinterpret_cast<const float *>(16);
        EXPECT_EQ(orvex_vision_attention(none, none, none, out, 1u << 30, 1, 1, 1.0f), -1);
        for (float v : out) EXPECT_EQ(v, 7.0f);
        return;
    }
    RunResult r = run_self("VisionAttn.ScratchFailureIsReported", {{"ASAN_OPTIONS", "allocator_may_return_null=1"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

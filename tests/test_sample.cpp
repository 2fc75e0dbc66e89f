// Sampling: the greedy choice with its tie order, and temperature / top-p
// sampling against the xorshift64* sequence and a reference sampler written
// here from the same steps (single precision, a stable sort), plus the edge
// cases of temperature, top-p, the generator state and empty inputs.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "core/llama_forward.h"

namespace {

uint64_t xorshift_step(uint64_t *s) {
    uint64_t x = *s;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    *s = x;
    return x;
}

// The draw in [0, 1) of a generator value, in single precision.
float unit(uint64_t x) { return (float)((x * 0x2545F4914F6CDD1DULL) >> 11) * (1.0f / 9007199254740992.0f); }

int32_t ref_sample(const std::vector<float> &lg, uint64_t *state, float temp, float top_p) {
    const size_t n = lg.size();
    float m = *std::max_element(lg.begin(), lg.end());
    std::vector<std::pair<float, int32_t>> pr(n);
    float total = 0;
    for (size_t i = 0; i < n; i++) {
        pr[i] = {expf((lg[i] - m) / temp), (int32_t)i};
        total += pr[i].first;
    }
    for (auto &p : pr) p.first /= total;
    std::stable_sort(pr.begin(), pr.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    size_t keep = n;
    if (top_p > 0 && top_p < 1) {
        float run = 0;
        for (size_t i = 0; i < n; i++) {
            run += pr[i].first;
            if (run >= top_p) {
                keep = i + 1;
                break;
            }
        }
    }
    float mass = 0;
    for (size_t i = 0; i < keep; i++) mass += pr[i].first;
    const float r = unit(xorshift_step(state)) * mass;
    float run = 0;
    for (size_t i = 0; i < keep; i++) {
        run += pr[i].first;
        if (r < run) return pr[i].second;
    }
    return pr[keep - 1].second;
}

std::vector<float> random_logits(size_t n, uint64_t seed, float spread) {
    std::vector<float> v(n);
    uint64_t s = seed * 0x9E3779B97F4A7C15ull + 7;
    for (float &x : v) x = (unit(xorshift_step(&s)) * 2.0f - 1.0f) * spread;
    return v;
}

}  // namespace

TEST(Argmax, FirstLargestWins) {
    struct Case {
        std::vector<float> v;
        int32_t want;
    } cases[] = {
        {{1, 3, 2}, 1},         {{3, 3, 3}, 0},        {{-5, -1, -1, -7}, 1}, {{0, 2, 9, 9, 9}, 2},
        {{-INFINITY, -1e30f}, 1}, {{INFINITY, INFINITY}, 0}, {{1, NAN, 2}, 2}, {{7}, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(llama_argmax(c.v.data(), (int32_t)c.v.size()), c.want);
    float one = 5;
    EXPECT_EQ(llama_argmax(&one, 1), 0);
    EXPECT_EQ(llama_argmax(&one, 0), 0);
    EXPECT_EQ(llama_argmax(nullptr, 5), 0);
}

TEST(Sample, ColdTemperaturesAreGreedyAndLeaveTheState) {
    std::vector<float> v = {0.5f, 2.0f, 2.0f, -1.0f};
    for (float t : {0.0f, -1.0f, -INFINITY, NAN}) {
        uint64_t s = 1234;
        EXPECT_EQ(llama_sample(v.data(), 4, &s, t, 0.9f), 1) << t;
        EXPECT_EQ(s, 1234u);
    }
    uint64_t s = 99;
    EXPECT_EQ(llama_sample(v.data(), 0, &s, 1.0f, 1.0f), 0);
    EXPECT_EQ(llama_sample(v.data(), -3, &s, 1.0f, 1.0f), 0);
    EXPECT_EQ(s, 99u);
}

TEST(Sample, EqualTokensFollowTheGeneratorInTokenOrder) {
    // Four equal logits: probabilities of exactly 1/4 each, kept in token
    // order, so the token is floor(4 r) for the generator's r.
    std::vector<float> v(4, 1.5f);
    uint64_t s = 0x1234567890abcdefull, mirror = s;
    int seen[4] = {0};
    for (int i = 0; i < 2000; i++) {
        const float r = unit(xorshift_step(&mirror));
        const int32_t want = std::min(3, (int)(r * 4.0f));
        const int32_t got = llama_sample(v.data(), 4, &s, 0.8f, 1.0f);
        ASSERT_EQ(got, want) << i;
        ASSERT_EQ(s, mirror);
        seen[got]++;
    }
    for (int c : seen) EXPECT_GT(c, 400);
}

TEST(Sample, MatchesTheReferenceSampler) {
    struct Case {
        size_t n;
        float spread, temp, top_p;
    } cases[] = {
        {2, 1, 1, 1},      {10, 3, 0.7f, 0.9f}, {100, 5, 1.0f, 0.5f}, {1000, 8, 1.3f, 0.95f},
        {50, 2, 0.05f, 1}, {64, 4, 2.0f, 0.0f}, {300, 6, 0.9f, 0.2f}, {7, 0, 1.0f, 0.6f},
    };
    for (const Case &c : cases) {
        std::vector<float> v = random_logits(c.n, c.n, c.spread);
        uint64_t s = 0xfeedbeefull + c.n, r = s;
        for (int i = 0; i < 300; i++) {
            const int32_t want = ref_sample(v, &r, c.temp, c.top_p);
            ASSERT_EQ(llama_sample(v.data(), (int32_t)c.n, &s, c.temp, c.top_p), want) << c.n << " draw " << i;
            ASSERT_EQ(s, r);
        }
    }
}

TEST(Sample, FrequenciesFollowTheProbabilities) {
    std::vector<float> v = {0.0f, logf(2.0f), logf(3.0f), logf(4.0f)};  // 1:2:3:4 at temp 1
    uint64_t s = 42;
    int count[4] = {0};
    const int draws = 40000;
    for (int i = 0; i < draws; i++) count[llama_sample(v.data(), 4, &s, 1.0f, 1.0f)]++;
    for (int k = 0; k < 4; k++) EXPECT_NEAR(count[k] / (double)draws, (k + 1) / 10.0, 0.01) << k;
    // Temperature 0.5 squares the odds: 1:4:9:16.
    int c2[4] = {0};
    for (int i = 0; i < draws; i++) c2[llama_sample(v.data(), 4, &s, 0.5f, 1.0f)]++;
    for (int k = 0; k < 4; k++) EXPECT_NEAR(c2[k] / (double)draws, (k + 1) * (k + 1) / 30.0, 0.01) << k;
}

TEST(Sample, TopPEdges) {
    // One token of 0.95 with top_p 0.9: always that token, and the state
    // still advances every call.
    std::vector<float> v(20, 0.0f);
    v[13] = logf(0.95f * 19.0f / 0.05f);
    uint64_t s = 7, mirror = 7;
    for (int i = 0; i < 200; i++) {
        EXPECT_EQ(llama_sample(v.data(), 20, &s, 1.0f, 0.9f), 13);
        xorshift_step(&mirror);
        ASSERT_EQ(s, mirror);
    }
    // Four equal tokens: top_p 0.25 keeps one, 0.3 and 0.5 keep two, while
    // 0, negative values and 1 and above keep all four.
    std::vector<float> eq(4, 0.0f);
    struct Case {
        float top_p;
        int kept;
    } cases[] = {{0.25f, 1}, {0.3f, 2}, {0.5f, 2}, {0.6f, 3}, {0.0f, 4}, {-1.0f, 4}, {1.0f, 4}, {2.0f, 4}};
    for (const Case &c : cases) {
        int most = 0;
        uint64_t g = 0x9999;
        for (int i = 0; i < 400; i++) most = std::max(most, (int)llama_sample(eq.data(), 4, &g, 1.0f, c.top_p));
        EXPECT_EQ(most, c.kept - 1) << c.top_p;
    }
}

TEST(Sample, ZeroStateAndImpossibleTokens) {
    // A state of 0 stays 0 and draws r = 0: the most probable token.
    std::vector<float> v = {0.1f, 0.3f, 2.5f, 0.2f};
    uint64_t s = 0;
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(llama_sample(v.data(), 4, &s, 1.0f, 1.0f), 2);
        EXPECT_EQ(s, 0u);
    }
    // Tokens of -inf are never drawn; a very low temperature is greedy.
    std::vector<float> w = {-INFINITY, 1.0f, -INFINITY, 0.9f};
    uint64_t g = 5;
    for (int i = 0; i < 500; i++) {
        const int32_t t = llama_sample(w.data(), 4, &g, 1.0f, 1.0f);
        EXPECT_TRUE(t == 1 || t == 3) << t;
        EXPECT_EQ(llama_sample(w.data(), 4, &g, 1e-4f, 1.0f), 1);
    }
    // A single token is always drawn, with or without top-p.
    float one = -3.0f;
    EXPECT_EQ(llama_sample(&one, 1, &g, 1.0f, 0.5f), 0);
}

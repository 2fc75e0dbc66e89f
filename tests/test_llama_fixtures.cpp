// The language model on files written by an independent writer in the
// layout the common converters use (the shared fixtures' models directory),
// against the next-token probabilities and greedy continuations that an
// independent implementation computed on them. Its README gives how close an
// exact implementation lands: about 1e-5 relative on the probabilities for
// SiLU models, about 2e-3 for gemma models (its GELU comes from a half-float
// table). A disagreement of several percent is a different function.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/llama.h"
#include "core/llama_forward.h"
#include "core/tokenizer.h"
#include "support/testutil.h"

using namespace orvex_test;

namespace {

struct RefCase {
    std::string model, text;
    std::vector<int32_t> ids;
    std::vector<std::pair<int32_t, double>> top;
    std::vector<int32_t> greedy;
};

// The value of "key" in one JSON line of the reference file: the text of a
// string (the file's prompts hold no escapes but \" and \\), or the numbers
// of an array, nested arrays flattened in order.
bool json_string(const std::string &line, const std::string &key, std::string *out) {
    const size_t k = line.find("\"" + key + "\":\"");
    if (k == std::string::npos) return false;
    out->clear();
    for (size_t i = k + key.size() + 4; i < line.size(); i++) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            *out += line[++i];
        } else if (line[i] == '"') {
            return true;
        } else {
            *out += line[i];
        }
    }
    return false;
}

bool json_numbers(const std::string &line, const std::string &key, std::vector<double> *out) {
    const size_t k = line.find("\"" + key + "\":[");
    if (k == std::string::npos) return false;
    out->clear();
    int depth = 0;
    for (size_t i = k + key.size() + 3; i < line.size(); i++) {
        const char c = line[i];
        if (c == '[') {
            depth++;
        } else if (c == ']') {
            if (--depth == 0) return true;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            char *end = nullptr;
            out->push_back(strtod(line.c_str() + i, &end));
            i = (size_t)(end - line.c_str()) - 1;
        }
    }
    return false;
}

std::string models_dir() { return fixtures_dir() + "/models"; }

std::vector<RefCase> read_reference() {
    std::vector<RefCase> cases;
    FILE *f = fopen((models_dir() + "/reference.jsonl").c_str(), "rb");
    if (!f) return cases;
    std::string line;
    int c;
    for (;;) {
        c = fgetc(f);
        if (c != '\n' && c != EOF) {
            line += (char)c;
            continue;
        }
        if (!line.empty()) {
            RefCase r;
            std::vector<double> ids, top, greedy;
            const bool ok = json_string(line, "model", &r.model) && json_string(line, "text", &r.text) &&
                            json_numbers(line, "ids", &ids) && json_numbers(line, "top", &top) &&
                            json_numbers(line, "greedy", &greedy) && top.size() % 2 == 0;
            EXPECT_TRUE(ok) << line;
            if (ok) {
                for (double v : ids) r.ids.push_back((int32_t)v);
                for (size_t i = 0; i < top.size(); i += 2) r.top.push_back({(int32_t)top[i], top[i + 1]});
                for (double v : greedy) r.greedy.push_back((int32_t)v);
                cases.push_back(r);
            }
        }
        line.clear();
        if (c == EOF) break;
    }
    fclose(f);
    return cases;
}

// Probabilities of the full softmax at temperature 1, in double.
std::vector<double> softmax(const float *logits, uint32_t n) {
    double mx = -INFINITY;
    for (uint32_t i = 0; i < n; i++) mx = std::max(mx, (double)logits[i]);
    std::vector<double> p(n);
    double sum = 0;
    for (uint32_t i = 0; i < n; i++) sum += (p[i] = exp((double)logits[i] - mx));
    for (double &v : p) v /= sum;
    return p;
}

// The README's bounds: about 2e-3 for the GELU models, about 1e-5 for the
// SiLU ones (twice that, for a float pass's own summation order).
double bound_for(const llama_model &m) { return m.use_gelu ? 2e-3 : 2e-5; }

}  // namespace

TEST(ConverterFixtures, FilesCarryWhatTheyAreFor) {
    const std::string dir = models_dir();
    FILE *probe = fopen((dir + "/smollm3.gguf").c_str(), "rb");
    if (!probe) GTEST_SKIP() << "no model fixtures under " << dir;
    fclose(probe);
    llama_model sm, g3;
    testing::internal::CaptureStderr();
    const int a = llama_load(&sm, (dir + "/smollm3.gguf").c_str());
    const int b = llama_load(&g3, (dir + "/gemma3-ropescale8.gguf").c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(a, 0) << err;
    ASSERT_EQ(b, 0) << err;
    ASSERT_EQ(sm.n_layer, 8u);
    for (uint32_t l = 0; l < 8; l++) EXPECT_EQ(sm.layers[l].no_rope, l == 3 || l == 7 ? 1u : 0u) << l;
    EXPECT_EQ(g3.rope_scale, 8.0f);
    EXPECT_EQ(g3.swa_window, 4);
    EXPECT_EQ(g3.rope_base, g3.rope_base_swa);  // one base: the scaling alone splits the tables
    EXPECT_TRUE(llama_swa_rope_own(&g3));
    uint32_t full = 0;
    for (uint32_t l = 0; l < g3.n_layer; l++) full += !g3.layers[l].is_swa;
    EXPECT_GT(full, 0u);
    EXPECT_LT(full, g3.n_layer);
    llama_free(&sm);
    llama_free(&g3);
}

TEST(ConverterFixtures, NextTokenProbabilitiesAndGreedyIds) {
    const std::vector<RefCase> cases = read_reference();
    if (cases.empty()) GTEST_SKIP() << "no reference results under " << models_dir();
    int seen_models = 0;
    std::string last_model;
    for (const RefCase &c : cases) {
        SCOPED_TRACE(c.model + ": " + c.text);
        if (c.model != last_model) seen_models++;
        last_model = c.model;
        llama_model m;
        testing::internal::CaptureStderr();
        const int rc = llama_load(&m, (models_dir() + "/" + c.model).c_str());
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(rc, 0) << err;
        // The prompt's ids are the file's own tokenizer's.
        std::vector<int32_t> enc(256);
        const int ne = tokenizer_encode(m.tokenizer, c.text.c_str(), 1, enc.data(), (int)enc.size());
        ASSERT_GT(ne, 0);
        enc.resize((size_t)ne);
        EXPECT_EQ(enc, c.ids);

        llama_state *s = llama_state_new(&m, (int)(c.ids.size() + c.greedy.size() + 8));
        ASSERT_NE(s, nullptr);
        const float *lg = nullptr;
        int32_t pos = 0;
        for (int32_t id : c.ids) {
            lg = llama_forward(s, id, pos++);
            ASSERT_NE(lg, nullptr);
        }
        const double bound = bound_for(m);
        std::vector<double> p = softmax(lg, m.n_vocab);
        double worst = 0;
        for (const auto &t : c.top) {
            ASSERT_LT((uint32_t)t.first, m.n_vocab);
            const double rel = fabs(p[(size_t)t.first] - t.second) / t.second;
            worst = std::max(worst, rel);
            EXPECT_LE(rel, bound) << "token " << t.first << ": " << p[(size_t)t.first] << " against " << t.second;
        }
        // Our own top 20 are theirs, apart from places the bound cannot
        // order (a probability within the bound of the 20th).
        std::vector<int32_t> order(m.n_vocab);
        for (uint32_t i = 0; i < m.n_vocab; i++) order[i] = (int32_t)i;
        std::partial_sort(order.begin(), order.begin() + 20, order.end(),
                          [&](int32_t x, int32_t y) { return p[(size_t)x] > p[(size_t)y]; });
        const double last = c.top.back().second;
        for (int i = 0; i < 20; i++) {
            bool listed = false;
            for (const auto &t : c.top) listed |= t.first == order[(size_t)i];
            EXPECT_TRUE(listed || p[(size_t)order[(size_t)i]] <= last * (1 + 2 * bound))
                << "token " << order[(size_t)i] << " of probability " << p[(size_t)order[(size_t)i]];
        }
        printf("%s, \"%.30s...\": worst relative difference over the top 20: %.3g (bound %.0e)\n", c.model.c_str(),
               c.text.c_str(), worst, bound);

        // Greedy continuation: the same ids while the reference's choice
        // is clear by more than the bound (after a near tie the two may
        // part, and later steps are not comparable).
        for (size_t g = 0; g < c.greedy.size(); g++) {
            std::vector<double> q = softmax(lg, m.n_vocab);
            const int32_t ours = llama_argmax(lg, (int32_t)m.n_vocab);
            double first = 0, second = 0;
            for (uint32_t i = 0; i < m.n_vocab; i++) {
                if (q[i] > first) {
                    second = first;
                    first = q[i];
                } else if (q[i] > second) {
                    second = q[i];
                }
            }
            if (ours != c.greedy[g] && first - second <= 2 * bound * first) {
                printf("  greedy step %zu: a near tie (%.6g, %.6g), compared up to here\n", g, first, second);
                break;
            }
            ASSERT_EQ(ours, c.greedy[g]) << "greedy step " << g;
            lg = llama_forward(s, ours, pos++);
            ASSERT_NE(lg, nullptr);
        }
        llama_state_free(s);
        llama_free(&m);
    }
    EXPECT_EQ(seen_models, 2);
}

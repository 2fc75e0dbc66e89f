// Prompt-lookup speculation. Speculative decoding is compared with plain
// greedy steps through llama_forward on generated models of every
// architecture and on the scripted model, with prompts that repeat
// themselves and prompts that do not: the same tokens, the same n_past and
// the same KV cache rows below it, bit for bit. The drafting rule, the
// batch shape, the junk drafts (from the formula, worked by hand), the
// output cap, the context limit, the refusal latch and the report line are
// checked on their own.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/llama.h"
#include "core/llama_batch.h"
#include "core/llama_forward.h"
#include "core/llama_spec.h"
#include "core/pool.h"
#include "support/gguf_writer.h"
#include "support/model_writer.h"
#include "support/scripted_model.h"
#include "support/testutil.h"

using namespace orvex_test;

namespace {

struct Loaded {
    llama_model m{};
    llama_state *s = nullptr;
    bool ok = false;
    ~Loaded() {
        llama_state_free(s);
        if (ok) llama_free(&m);
    }
};

bool load(Loaded *L, const std::string &path, int n_ctx) {
    // Two pool threads unless the environment names a count: the models
    // are tiny, and a wide pool on a busy machine only waits.
    orvex_threads_start(getenv("ORVEX_THREADS") ? 0 : 2);
    testing::internal::CaptureStderr();
    const int rc = llama_load(&L->m, path.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0) << err;
    if (rc != 0) return false;
    L->ok = true;
    L->s = llama_state_new(&L->m, n_ctx);
    EXPECT_NE(L->s, nullptr);
    return L->s != nullptr;
}

std::string write_arch(const char *arch) {
    GgufWriter w;
    build_tiny_model(w, tiny_options(arch));
    return write_temp(std::string("spec-") + arch + ".gguf", w.bytes());
}

std::string write_scripted(ScriptedModel *sm, const ScriptOptions &o = ScriptOptions()) {
    static int seq = 0;
    const std::string path = temp_dir() + "/spec-scripted" + std::to_string(++seq) + ".gguf";
    EXPECT_TRUE(write_scripted_model(path, o, sm));
    return path;
}

// A plain record for the drafting tests (no model needed).
struct Hist {
    llama_spec sp{};
    std::vector<int32_t> h;
    Hist(std::vector<int32_t> tokens, int k, int cap = 64) : h(std::move(tokens)) {
        h.resize(std::max<size_t>(h.size(), (size_t)cap));
        sp.k = k;
        sp.ngram = 3;
        sp.n_vocab = 1000;
        sp.hist = h.data();
        sp.cap = (int32_t)h.size();
    }
};

Hist with_count(std::vector<int32_t> tokens, int k) {
    const int32_t n = (int32_t)tokens.size();
    Hist H(std::move(tokens), k);
    H.sp.count = n;
    return H;
}

std::vector<int32_t> draft_of(const llama_spec &sp, int limit) {
    int32_t d[5] = {-1, -1, -1, -1, -1};
    const int n = llama_spec_draft(&sp, limit, d);
    return std::vector<int32_t>(d, d + (n > 0 ? n : 0));
}

// Feeds the prompt one token at a time; the greedy choice after it.
int32_t feed(Loaded *L, const std::vector<int32_t> &prompt) {
    const float *lg = nullptr;
    for (int32_t t : prompt) lg = llama_forward(L->s, t, L->s->n_past);
    EXPECT_NE(lg, nullptr);
    return lg ? llama_argmax(lg, (int32_t)L->m.n_vocab) : -1;
}

struct SpecRun {
    std::vector<int32_t> tokens;  // the first greedy token after the prompt, then every later one
    llama_spec sp{};              // counters of a speculative run (the arrays already freed)
};

// Plain greedy: `total` tokens, the last not evaluated.
SpecRun plain_run(Loaded *L, const std::vector<int32_t> &prompt, size_t total) {
    SpecRun r;
    int32_t t = feed(L, prompt);
    r.tokens.push_back(t);
    while (r.tokens.size() < total) {
        const float *lg = llama_forward(L->s, t, L->s->n_past);
        if (!lg) break;
        t = llama_argmax(lg, (int32_t)L->m.n_vocab);
        r.tokens.push_back(t);
    }
    return r;
}

// Speculative: at least `want` tokens (steps return several), the last not
// evaluated.
SpecRun spec_run(Loaded *L, const std::vector<int32_t> &prompt, size_t want, int k, int max_out) {
    SpecRun r;
    int32_t t = feed(L, prompt);
    EXPECT_EQ(llama_spec_init(&r.sp, &L->m, k, 4096), 0);
    for (int32_t p : prompt) llama_spec_push(&r.sp, p);
    r.tokens.push_back(t);
    std::vector<int32_t> out((size_t)max_out + 4, -99);
    while (r.tokens.size() < want) {
        const int32_t before = L->s->n_past;
        const int c = llama_spec_step(&r.sp, L->s, &L->m, t, out.data(), max_out);
        if (c <= 0) {
            ADD_FAILURE() << "step returned " << c;
            break;
        }
        EXPECT_LE(c, max_out);
        for (size_t j = (size_t)max_out; j < out.size(); j++) EXPECT_EQ(out[j], -99) << "written past max_out";
        // The token and every output but the last are evaluated.
        EXPECT_EQ(L->s->n_past, before + c);
        r.tokens.insert(r.tokens.end(), out.begin(), out.begin() + c);
        t = out[(size_t)c - 1];
        // The history holds every token in the order of its position, the
        // coming one aside.
        EXPECT_EQ(r.sp.count, L->s->n_past);
    }
    free(r.sp.hist);
    free(r.sp.logits);
    r.sp.hist = nullptr;
    r.sp.logits = nullptr;
    return r;
}

// Compares the cache rows below n_past of two states; "" when equal.
std::string kv_rows_differ(const Loaded &a, const Loaded &b) {
    if (a.s->n_past != b.s->n_past) return "n_past " + std::to_string(a.s->n_past) + " vs " + std::to_string(b.s->n_past);
    const llama_model &m = a.m;
    for (uint32_t l = 0; l < m.n_layer; l++)
        for (uint32_t h = 0; h < m.n_head_kv; h++)
            for (int32_t p = 0; p < a.s->n_past; p++) {
                const size_t at = llama_kv_index(a.s, l, h, (uint32_t)p, llama_kv_posmajor());
                if (memcmp(a.s->k_cache + at, b.s->k_cache + at, m.head_dim * sizeof(float)) != 0 ||
                    memcmp(a.s->v_cache + at, b.s->v_cache + at, m.head_dim * sizeof(float)) != 0)
                    return "layer " + std::to_string(l) + " head " + std::to_string(h) + " position " +
                           std::to_string(p);
            }
    return "";
}

// A prompt of a phrase said three times, and one of distinct tokens.
std::vector<int32_t> repeating_prompt(uint32_t V) {
    std::vector<int32_t> p;
    for (int r = 0; r < 3; r++)
        for (int i = 0; i < 9; i++) p.push_back((int32_t)((11u * (uint32_t)i + 5u) % V));
    return p;
}
std::vector<int32_t> distinct_prompt(uint32_t V) {
    std::vector<int32_t> p;
    for (int i = 0; i < 27; i++) p.push_back((int32_t)((7u * (uint32_t)i + 3u) % V));
    return p;
}

struct Totals {
    uint64_t drafted = 0, accepted = 0, passes = 0, tokens = 0;
};

// One model, one prompt, one (k, max_out): speculative against plain.
void check_same(const std::string &path, const char *what, const std::vector<int32_t> &prompt, int k, int max_out,
                Totals *tot) {
    SCOPED_TRACE(std::string(what) + " k=" + std::to_string(k) + " max_out=" + std::to_string(max_out));
    Loaded sl, pl;
    ASSERT_TRUE(load(&sl, path, 128));
    ASSERT_TRUE(load(&pl, path, 128));
    const SpecRun s = spec_run(&sl, prompt, 40, k, max_out);
    const SpecRun p = plain_run(&pl, prompt, s.tokens.size());
    EXPECT_EQ(s.tokens, p.tokens);
    EXPECT_EQ(kv_rows_differ(sl, pl), "");
    EXPECT_EQ(s.sp.plain + s.sp.committed, s.tokens.size() - 1);
    EXPECT_LE(s.sp.accepted, s.sp.drafted);
    if (max_out <= 1) {
        EXPECT_EQ(s.sp.drafted, 0u);
    }
    if (tot) {
        tot->drafted += s.sp.drafted;
        tot->accepted += s.sp.accepted;
        tot->passes += s.sp.passes;
        tot->tokens += s.tokens.size() - 1;
    }
}

struct StepCase {
    int k, max_out;
};
const StepCase k_step_cases[] = {{5, 16}, {2, 16}, {1, 16}, {5, 3}, {5, 2}, {5, 1}};
// The architectures take the longest drafts and a cut one.
const StepCase k_arch_cases[] = {{5, 16}, {4, 3}};

const char *const k_archs[] = {"llama", "qwen2", "qwen3", "gemma3", "gemma4", "phi3", "smollm3"};

}  // namespace

// ---------------------------------------------------------------------------
// The same tokens as plain greedy steps.

TEST(Spec, GeneratedModelsOfEveryArchitectureGiveThePlainGreedyTokens) {
    Totals rep, dis;
    for (const char *arch : k_archs) {
        const std::string path = write_arch(arch);
        Loaded probe;
        ASSERT_TRUE(load(&probe, path, 16));
        const uint32_t V = probe.m.n_vocab;
        for (const StepCase &c : k_arch_cases) {
            check_same(path, (std::string(arch) + " repeating").c_str(), repeating_prompt(V), c.k, c.max_out, &rep);
            check_same(path, (std::string(arch) + " distinct").c_str(), distinct_prompt(V), c.k, c.max_out, &dis);
        }
    }
    printf("repeating prompts: drafted %llu, accepted %llu, %llu passes for %llu tokens\n",
           (unsigned long long)rep.drafted, (unsigned long long)rep.accepted, (unsigned long long)rep.passes,
           (unsigned long long)rep.tokens);
    printf("distinct prompts: drafted %llu, accepted %llu, %llu passes for %llu tokens\n",
           (unsigned long long)dis.drafted, (unsigned long long)dis.accepted, (unsigned long long)dis.passes,
           (unsigned long long)dis.tokens);
    // Drafts were made, some accepted and some rejected.
    EXPECT_GT(rep.drafted + dis.drafted, 0u);
    EXPECT_GT(rep.accepted + dis.accepted, 0u);
    EXPECT_LT(rep.accepted + dis.accepted, rep.drafted + dis.drafted);
}

TEST(Spec, ScriptedModelGivesItsScriptWithDraftsAcceptedAndRejected) {
    ScriptedModel sm;
    const std::string path = write_scripted(&sm);
    const std::vector<int32_t> &S = sm.script;
    // Repeating: the script once and its first half again, so what follows
    // is in the history. Not repeating: the script's tokens shuffled, so
    // every lookup finds a token whose old successor is wrong.
    std::vector<int32_t> rep = S;
    rep.insert(rep.end(), S.begin(), S.begin() + (long)S.size() / 2);
    std::vector<int32_t> shuf;
    for (size_t i = 0; i < S.size(); i++) shuf.push_back(S[(i * 5 + 3) % S.size()]);
    ASSERT_EQ(S.size() % 5 != 0, true);
    for (const StepCase &c : k_step_cases) {
        Totals tr, ts;
        check_same(path, "scripted repeating", rep, c.k, c.max_out, &tr);
        check_same(path, "scripted shuffled", shuf, c.k, c.max_out, &ts);
        if (c.max_out > 1) {
            EXPECT_GT(tr.accepted, 0u);
            EXPECT_GT(ts.drafted, ts.accepted);
        }
    }
    // The tokens are the script's.
    Loaded L;
    ASSERT_TRUE(load(&L, path, 128));
    const SpecRun r = spec_run(&L, rep, 30, 5, 16);
    int32_t last = rep.back();
    for (size_t i = 0; i < r.tokens.size(); i++) {
        EXPECT_EQ(r.tokens[i], scripted_next(sm, last)) << i;
        last = r.tokens[i];
    }
}

TEST(Spec, CountersOnAPromptBuiltToRepeat) {
    ScriptedModel sm;
    const std::string path = write_scripted(&sm);
    std::vector<int32_t> prompt = sm.script;
    prompt.insert(prompt.end(), sm.script.begin(), sm.script.end());
    Loaded L;
    ASSERT_TRUE(load(&L, path, 128));
    const SpecRun r = spec_run(&L, prompt, 60, 5, 16);
    const uint64_t tokens = r.tokens.size() - 1;
    EXPECT_GT(r.sp.drafted, 0u);
    EXPECT_GT(2 * r.sp.accepted, r.sp.drafted);  // most drafts accepted
    EXPECT_LT(r.sp.passes, tokens);              // fewer passes than tokens
    EXPECT_LT(3 * r.sp.passes, tokens);          // five drafts a pass, nearly all accepted
    EXPECT_EQ(r.sp.plain + r.sp.committed, tokens);
    char line[256];
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    llama_spec_report(&r.sp, f);
    rewind(f);
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    fclose(f);
    EXPECT_NE(strstr(line, "[spec k=5: "), nullptr) << line;
}

// ---------------------------------------------------------------------------
// Drafting and the batch.

TEST(Spec, DraftFollowsTheMostRecentLongestSuffix) {
    struct Case {
        const char *what;
        std::vector<int32_t> hist;
        int k, limit;
        std::vector<int32_t> want;
    } cases[] = {
        // [5, 6, 7, 5] then the token 6: [7, 5, 6] has no earlier match,
        // [5, 6] matches at the start.
        {"worked case", {5, 6, 7, 5, 6}, 5, 16, {7, 5, 6}},
        {"the most recent occurrence", {1, 2, 9, 1, 2, 8, 1, 2}, 5, 16, {8, 1, 2}},
        {"the longest suffix first", {3, 1, 2, 7, 4, 1, 2, 9, 3, 1, 2}, 5, 16, {7, 4, 1, 2, 9}},
        {"an overlapping match", {1, 1, 1, 1}, 5, 16, {1}},
        {"a single token", {4, 8, 4}, 5, 16, {8, 4}},
        {"no earlier occurrence", {1, 2, 3, 4}, 5, 16, {}},
        {"one token of history", {1}, 5, 16, {}},
        {"empty history", {}, 5, 16, {}},
        {"k limits", {1, 2, 3, 4, 5, 6, 7, 1}, 2, 16, {2, 3}},
        {"a limit below k", {1, 2, 3, 4, 5, 6, 7, 1}, 5, 2, {2, 3}},
        {"a limit of 0", {1, 2, 3, 1}, 5, 0, {}},
    };
    for (const Case &c : cases) {
        Hist H = with_count(c.hist, c.k);
        EXPECT_EQ(draft_of(H.sp, c.limit), c.want) << c.what;
    }
}

TEST(Spec, BatchLengthIsAlwaysEven) {
    const int32_t d[5] = {10, 11, 12, 13, 14};
    struct Case {
        int d;
        std::vector<int32_t> want;
    } cases[] = {
        {1, {7, 10}},
        {2, {7, 10, 11, 11}},
        {3, {7, 10, 11, 12}},
        {4, {7, 10, 11, 12, 13, 13}},
        {5, {7, 10, 11, 12, 13, 14}},
    };
    for (const Case &c : cases) {
        int32_t b[LLAMA_SPEC_MAX_ROWS + 1];
        std::fill(b, b + LLAMA_SPEC_MAX_ROWS + 1, -1);
        const int n = llama_spec_batch(7, d, c.d, b);
        EXPECT_EQ(std::vector<int32_t>(b, b + n), c.want) << c.d;
        EXPECT_EQ(n % 2, 0);
        EXPECT_EQ(b[LLAMA_SPEC_MAX_ROWS], -1);
    }
}

TEST(Spec, JunkDraftsAreTheFixedFormula) {
    // count 5, 1000 tokens: e = 5 x 104729 + 17 = 523662, then + 7919 each.
    Hist H = with_count({1, 2, 3, 4, 5}, 5);
    H.sp.junk = 1;
    EXPECT_EQ(draft_of(H.sp, 16), (std::vector<int32_t>{662, 581, 500, 419, 338}));
    EXPECT_EQ(draft_of(H.sp, 3), (std::vector<int32_t>{662, 581, 500}));
    // count 50000: 50000 x 104729 = 5236450000 wraps to 941482704 in 32 bits;
    // + 17 = 941482721.
    H.sp.count = 50000;
    H.sp.cap = 50000;
    EXPECT_EQ(draft_of(H.sp, 16), (std::vector<int32_t>{721, 640, 559, 478, 397}));
    H.sp.n_vocab = 0;  // no vocabulary: no junk
    EXPECT_EQ(draft_of(H.sp, 16), std::vector<int32_t>{});
}

// ---------------------------------------------------------------------------
// The record.

TEST(Spec, InitClampsAndFreeEmpties) {
    ScriptedModel sm;
    Loaded L;
    ASSERT_TRUE(load(&L, write_scripted(&sm), 32));
    struct Case {
        int k, want;
    } cases[] = {{-3, 1}, {0, 1}, {1, 1}, {3, 3}, {5, 5}, {6, 5}, {1000, 5}};
    for (const Case &c : cases) {
        llama_spec sp;
        ASSERT_EQ(llama_spec_init(&sp, &L.m, c.k, 8), 0);
        EXPECT_EQ(sp.k, c.want) << c.k;
        EXPECT_EQ(sp.ngram, 3);
        EXPECT_EQ(sp.n_vocab, L.m.n_vocab);
        EXPECT_EQ(sp.cap, 8);
        EXPECT_EQ(sp.count, 0);
        EXPECT_EQ(sp.refused, 0);
        EXPECT_EQ(sp.junk, 0);
        EXPECT_EQ(sp.passes + sp.plain + sp.drafted + sp.accepted + sp.committed, 0u);
        ASSERT_NE(sp.hist, nullptr);
        ASSERT_NE(sp.logits, nullptr);
        // The last of the k + 2 rows is writable.
        sp.logits[(size_t)sp.n_vocab * (size_t)(sp.k + 2) - 1] = 1.0f;
        for (int i = 0; i < 10; i++) llama_spec_push(&sp, i);
        EXPECT_EQ(sp.count, 8);  // pushes into a full history are dropped
        EXPECT_EQ(sp.hist[7], 7);
        llama_spec_reset(&sp);
        EXPECT_EQ(sp.count, 0);
        llama_spec_free(&sp);
        llama_spec sz;
        memset(&sz, 0, sizeof sz);
        EXPECT_EQ(memcmp(&sp, &sz, sizeof sp), 0);
    }
    llama_spec sp;
    memset(&sp, 0x5a, sizeof sp);
    EXPECT_EQ(llama_spec_init(&sp, nullptr, 5, 8), -1);
    llama_spec sz;
    memset(&sz, 0, sizeof sz);
    EXPECT_EQ(memcmp(&sp, &sz, sizeof sp), 0);
    // A capacity of 0 holds nothing and drafts nothing; steps are plain.
    ASSERT_EQ(llama_spec_init(&sp, &L.m, 5, -4), 0);
    EXPECT_EQ(sp.cap, 0);
    llama_spec_push(&sp, 3);
    EXPECT_EQ(sp.count, 0);
    llama_spec_free(&sp);
    llama_spec_free(nullptr);
}

TEST(Spec, ReportLine) {
    struct Case {
        uint64_t passes, plain, drafted, accepted, committed;
        int k, refused, junk;
        const char *want;
    } cases[] = {
        {0, 0, 0, 0, 0, 1, 0, 0,
         "[spec k=1: 0 passes, 0 plain, 0 speculative; drafted 0, accepted 0 (0%), committed 0; 0.00 tok/pass]\n"},
        {10, 4, 20, 15, 24, 5, 0, 0,
         "[spec k=5: 10 passes, 4 plain, 6 speculative; drafted 20, accepted 15 (75%), committed 28; 2.80 "
         "tok/pass]\n"},
        {3, 3, 0, 0, 0, 5, 1, 0,
         "[spec k=5: 3 passes, 3 plain, 0 speculative; drafted 0, accepted 0 (0%), committed 3; 1.00 tok/pass, "
         "REFUSED by the batched forward]\n"},
        {2, 0, 10, 1, 3, 5, 1, 1,
         "[spec k=5: 2 passes, 0 plain, 2 speculative; drafted 10, accepted 1 (10%), committed 3; 1.50 tok/pass, "
         "REFUSED by the batched forward, JUNK drafts (control)]\n"},
    };
    for (const Case &c : cases) {
        llama_spec sp{};
        sp.passes = c.passes;
        sp.plain = c.plain;
        sp.drafted = c.drafted;
        sp.accepted = c.accepted;
        sp.committed = c.committed;
        sp.k = c.k;
        sp.refused = c.refused;
        sp.junk = c.junk;
        FILE *f = tmpfile();
        ASSERT_NE(f, nullptr);
        llama_spec_report(&sp, f);
        rewind(f);
        char line[512] = "";
        ASSERT_NE(fgets(line, sizeof line, f), nullptr);
        fclose(f);
        EXPECT_STREQ(line, c.want);
    }
}

// ---------------------------------------------------------------------------
// One step.

TEST(Spec, AllDraftsAcceptedAdvanceByTheDraftAndOne) {
    ScriptedModel sm;
    const std::string path = write_scripted(&sm);
    const std::vector<int32_t> &S = sm.script;
    for (int k = 1; k <= 5; k++) {
        Loaded L;
        ASSERT_TRUE(load(&L, path, 64));
        // The script said once; the step gets its first token again.
        const int32_t t = feed(&L, S);
        ASSERT_EQ(t, S[0]);
        llama_spec sp;
        ASSERT_EQ(llama_spec_init(&sp, &L.m, k, 64), 0);
        for (int32_t p : S) llama_spec_push(&sp, p);
        int32_t out[16];
        const int32_t saved = L.s->n_past;
        const int c = llama_spec_step(&sp, L.s, &L.m, t, out, 16);
        ASSERT_EQ(c, k + 1) << k;
        for (int j = 0; j < c; j++) EXPECT_EQ(out[j], S[(size_t)(1 + j) % S.size()]) << k << " " << j;
        EXPECT_EQ(L.s->n_past, saved + k + 1);
        EXPECT_EQ(sp.drafted, (uint64_t)k);
        EXPECT_EQ(sp.accepted, (uint64_t)k);
        EXPECT_EQ(sp.committed, (uint64_t)k + 1);
        EXPECT_EQ(sp.passes, 1u);
        EXPECT_EQ(sp.plain, 0u);
        // The token and the accepted drafts but the last output are in the
        // history.
        EXPECT_EQ(sp.count, (int32_t)S.size() + 1 + k);
        llama_spec_free(&sp);
    }
}

TEST(Spec, OutputCapLimitsTheDraft) {
    ScriptedModel sm;
    const std::string path = write_scripted(&sm);
    const std::vector<int32_t> &S = sm.script;
    struct Case {
        int max_out, want_c, want_drafted, want_plain;
    } cases[] = {
        {0, 0, 0, 1},  // evaluated, nothing written
        {1, 1, 0, 1},  // no room for a draft: plain
        {2, 2, 1, 0},
        {3, 3, 2, 0},
        {5, 5, 4, 0},
        {6, 6, 5, 0},
        {16, 6, 5, 0},
    };
    for (const Case &c : cases) {
        Loaded L;
        ASSERT_TRUE(load(&L, path, 64));
        const int32_t t = feed(&L, S);
        llama_spec sp;
        ASSERT_EQ(llama_spec_init(&sp, &L.m, 5, 64), 0);
        for (int32_t p : S) llama_spec_push(&sp, p);
        int32_t out[20];
        std::fill(out, out + 20, -99);
        const int32_t saved = L.s->n_past;
        const int rc = llama_spec_step(&sp, L.s, &L.m, t, out, c.max_out);
        EXPECT_EQ(rc, c.want_c) << c.max_out;
        for (int j = c.max_out; j < 20; j++) EXPECT_EQ(out[j], -99) << c.max_out << " " << j;
        for (int j = 0; j < rc; j++) EXPECT_EQ(out[j], S[(size_t)(1 + j) % S.size()]) << c.max_out << " " << j;
        EXPECT_EQ(L.s->n_past, saved + (rc > 0 ? rc : 1)) << c.max_out;
        EXPECT_EQ(sp.drafted, (uint64_t)c.want_drafted) << c.max_out;
        EXPECT_EQ(sp.plain, (uint64_t)c.want_plain) << c.max_out;
        llama_spec_free(&sp);
    }
}

TEST(Spec, DraftReachingTheLastPositionIsDropped) {
    ScriptedModel sm;
    ScriptOptions o;
    o.n_ctx = 32;
    const std::string path = write_scripted(&sm, o);
    const std::vector<int32_t> &S = sm.script;
    const int n_ctx = 32;
    // History: fillers, then the script; the token is the script's first
    // again, so its old successors make a draft of k tokens. The fillers
    // put saved + 1 + k at n_ctx - 1 (verified) or at n_ctx (dropped).
    for (int k = 1; k <= 5; k++)
        for (int reach = 0; reach <= 1; reach++) {
            SCOPED_TRACE("k=" + std::to_string(k) + " reach=" + std::to_string(reach));
            Loaded L;
            ASSERT_TRUE(load(&L, path, n_ctx));
            const int32_t saved = n_ctx - 2 - k + reach;
            ASSERT_GE(saved, (int32_t)S.size());
            std::vector<int32_t> hist((size_t)saved - S.size(), sm.bos);
            hist.insert(hist.end(), S.begin(), S.end());
            feed(&L, hist);
            ASSERT_EQ(L.s->n_past, saved);
            llama_spec sp;
            ASSERT_EQ(llama_spec_init(&sp, &L.m, k, 64), 0);
            for (int32_t p : hist) llama_spec_push(&sp, p);
            int32_t out[16];
            const int c = llama_spec_step(&sp, L.s, &L.m, S[0], out, 16);
            if (reach) {
                EXPECT_EQ(c, 1);
                EXPECT_EQ(sp.plain, 1u);
                EXPECT_EQ(sp.drafted, 0u);
                EXPECT_EQ(L.s->n_past, saved + 1);
            } else {
                EXPECT_EQ(c, k + 1);
                EXPECT_EQ(sp.plain, 0u);
                EXPECT_EQ(sp.drafted, (uint64_t)k);
                EXPECT_EQ(sp.accepted, (uint64_t)k);
                EXPECT_EQ(L.s->n_past, n_ctx - 1);
            }
            EXPECT_EQ(out[0], S[1]);
            llama_spec_free(&sp);
        }
}

TEST(Spec, TokensOutsideTheVocabularyNeverTurnSpeculationOff) {
    ScriptedModel sm;
    Loaded L;
    ASSERT_TRUE(load(&L, write_scripted(&sm), 64));
    const std::vector<int32_t> &S = sm.script;
    const int32_t bad = (int32_t)L.m.n_vocab + 5;
    llama_spec sp;
    ASSERT_EQ(llama_spec_init(&sp, &L.m, 5, 64), 0);
    // The history as a caller might have pushed it: a token the model does
    // not have after S[1]. The draft after S[0] stops before it.
    const std::vector<int32_t> fed = {S[0], S[1], S[2], S[3]};
    feed(&L, fed);
    for (int32_t t : {S[0], S[1], bad, S[3]}) llama_spec_push(&sp, t);
    int32_t out[16];
    testing::internal::CaptureStderr();
    EXPECT_EQ(llama_spec_step(&sp, L.s, &L.m, S[0], out, 16), 2);
    EXPECT_EQ(out[0], S[1]);
    EXPECT_EQ(out[1], S[2]);
    EXPECT_EQ(sp.drafted, 1u);
    // A bad token to evaluate: -1, nothing evaluated, still speculating.
    const int32_t at = L.s->n_past;
    EXPECT_EQ(llama_spec_step(&sp, L.s, &L.m, bad, out, 16), -1);
    EXPECT_EQ(llama_spec_step(&sp, L.s, &L.m, -1, out, 16), -1);
    EXPECT_EQ(L.s->n_past, at);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(sp.refused, 0);
    llama_spec_free(&sp);
}

TEST(Spec, PastTheContextIsMinusOne) {
    ScriptedModel sm;
    Loaded L;
    ASSERT_TRUE(load(&L, write_scripted(&sm), 8));
    llama_spec sp;
    ASSERT_EQ(llama_spec_init(&sp, &L.m, 5, 64), 0);
    const std::vector<int32_t> S(sm.script.begin(), sm.script.begin() + 8);
    feed(&L, S);
    for (int32_t p : S) llama_spec_push(&sp, p);
    ASSERT_EQ(L.s->n_past, 8);
    int32_t out[16];
    EXPECT_EQ(llama_spec_step(&sp, L.s, &L.m, S[0], out, 16), -1);
    EXPECT_EQ(L.s->n_past, 8);
    EXPECT_EQ(llama_spec_step(nullptr, L.s, &L.m, S[0], out, 16), -1);
    EXPECT_EQ(llama_spec_step(&sp, L.s, &L.m, S[0], nullptr, 16), -1);
    llama_spec_free(&sp);
}

// ---------------------------------------------------------------------------
// Switches, each in a process of its own.

namespace {

// The scripted model and the shuffled and repeating prompts under the
// child's environment: the tokens of plain greedy steps, the report on
// standard output.
void child_switch_run() {
    ScriptedModel sm;
    const std::string path = write_scripted(&sm);
    std::vector<int32_t> rep = sm.script;
    rep.insert(rep.end(), sm.script.begin(), sm.script.begin() + 5);
    Loaded sl, pl;
    ASSERT_TRUE(load(&sl, path, 128));
    ASSERT_TRUE(load(&pl, path, 128));
    testing::internal::CaptureStderr();
    SpecRun s = spec_run(&sl, rep, 40, 5, 16);
    const std::string err = testing::internal::GetCapturedStderr();
    const SpecRun p = plain_run(&pl, rep, s.tokens.size());
    EXPECT_EQ(s.tokens, p.tokens);
    EXPECT_EQ(kv_rows_differ(sl, pl), "");
    fputs(err.c_str(), stdout);
    llama_spec_report(&s.sp, stdout);
    printf("@refused %d junk %d drafted %llu accepted %llu plain %llu passes %llu\n", s.sp.refused, s.sp.junk,
           (unsigned long long)s.sp.drafted, (unsigned long long)s.sp.accepted, (unsigned long long)s.sp.plain,
           (unsigned long long)s.sp.passes);
}

size_t count_of(const std::string &s, const std::string &what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
    return n;
}

}  // namespace

TEST(Spec, RefusalLatchesPlainStepsWithOneMessage) {
    if (in_child()) {
        child_switch_run();
        return;
    }
    const RunResult r = run_self(current_test(), unset_env({"ORVEX_SPEC_JUNK", "ORVEX_BATCH_FORCE"},
                                                           {{"ORVEX_KV_POSMAJOR", "1"}}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(count_of(r.out, "orvex: speculation is off -- the batched forward refused this model (a position "
                              "major KV cache)\n"),
              1u)
        << r.out;
    EXPECT_NE(r.out.find(", REFUSED by the batched forward]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("@refused 1 junk 0 drafted 0 accepted 0 "), std::string::npos) << r.out;
}

TEST(Spec, JunkDraftsAreAControlRunWithTheSameTokens) {
    if (in_child()) {
        child_switch_run();
        return;
    }
    const RunResult r = run_self(current_test(), unset_env({"ORVEX_KV_POSMAJOR", "ORVEX_BATCH_FORCE"},
                                                           {{"ORVEX_SPEC_JUNK", "1"}}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(", JUNK drafts (control)]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("@refused 0 junk 1 "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("speculation is off"), std::string::npos) << r.out;
}

TEST(Spec, JunkSwitchOffIsNotJunk) {
    if (in_child()) {
        child_switch_run();
        return;
    }
    const RunResult r = run_self(current_test(), unset_env({"ORVEX_KV_POSMAJOR", "ORVEX_BATCH_FORCE"},
                                                           {{"ORVEX_SPEC_JUNK", "0"}}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("@refused 0 junk 0 "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("JUNK"), std::string::npos) << r.out;
}

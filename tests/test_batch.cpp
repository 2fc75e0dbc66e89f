// The batched forward pass and CPU block attention. The batched pass over
// chunks of 2 to 64 rows is compared bit for bit with the same tokens fed
// one at a time through llama_forward, logits of every row and the whole
// KV cache afterwards, on generated models of every architecture and every
// readable weight type, in fresh processes for the switches that change its
// order of work. Block attention is compared with a naive double-precision
// softmax over a table of blocks, windows, group sizes and positions, and
// bit for bit with single-row attention. Refusals and failures leave the
// state alone.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/kernels.h"
#include "core/llama.h"
#include "core/llama_batch.h"
#include "core/llama_forward.h"
#include "core/llama_stages.h"
#include "core/pool.h"
#include "support/gguf_writer.h"
#include "support/model_writer.h"
#include "support/testutil.h"

using namespace orvex_test;

namespace {

// Owns one model and the state made from it. The state is freed before the model because it keeps
// a pointer to it (Snapshot reads s->model). Use it as a local and do not copy it: the destructor
// frees through raw pointers.
struct Loaded {
    llama_model m{};
    llama_state *s = nullptr;
    ~Loaded() {
        llama_state_free(s);
        llama_free(&m);
    }
};

// The counter puts every fixture of the process in a file of its own, so two models of one
// architecture do not overwrite each other: the first llama model becomes b1-llama.gguf, the next
// b2-llama.gguf.
std::string write_model(const ModelOptions &o) {
    static int seq = 0;
    char name[64];
    snprintf(name, sizeof name, "b%d-%s.gguf", ++seq, o.arch.c_str());
    GgufWriter w;
    build_tiny_model(w, o);
    return write_temp(name, w.bytes());
}

// What the loader prints on standard error is held back and shown only when loading fails. A
// failure is recorded here without ending the test, so callers must stop on false.
bool load(Loaded *L, const std::string &path, int n_ctx) {
    testing::internal::CaptureStderr();
    const int rc = llama_load(&L->m, path.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0) << err;
    if (rc != 0) return false;
    L->s = llama_state_new(&L->m, n_ctx);
    EXPECT_NE(L->s, nullptr);
    return L->s != nullptr;
}

// The token depends on the absolute position only, so however a sequence is cut into chunks it
// holds the same tokens: positions 0, 1 and 2 give 3, 10 and 17 in any vocabulary larger than 17.
int32_t token_at(int p, uint32_t n_vocab) { return (int32_t)((7u * (uint32_t)p + 3u) % n_vocab); }

// Compares representations, not values: 0.0 and -0.0 differ, and two NaNs with the same bits are
// equal, neither of which == would give. n counts floats, and *at is written only when a
// difference is found.
bool same_bits(const float *a, const float *b, size_t n, size_t *at = nullptr) {
    for (size_t i = 0; i < n; i++)
        if (memcmp(a + i, b + i, 4) != 0) {
            if (at) *at = i;
            return false;
        }
    return true;
}

struct TypeCase {
    const char *name;
    uint32_t type;
};
const TypeCase k_types[] = {{"f32", TT_F32},   {"f16", TT_F16},   {"bf16", TT_BF16}, {"q4_0", TT_Q4_0},
                            {"q4_1", TT_Q4_1}, {"q8_0", TT_Q8_0}, {"q6_K", TT_Q6_K}};
const char *const k_archs[] = {"llama", "qwen2", "qwen3", "gemma3", "gemma4", "phi3", "smollm3"};

// The fixture of an architecture and type: smollm3 with a layer that skips
// the rotation, gemma3 with linear rope scaling, llama with per-layer
// feed-forward widths; q6_K rows need 256 elements.
ModelOptions batch_options(const char *arch, uint32_t type) {
    ModelOptions o = tiny_options(arch, !strcmp(arch, "smollm3") ? 4 : 0);
    o.type = type;
    if (type == TT_Q6_K) {
        o.n_embd = 256;
        o.n_ff = 256;
        // The head dimensions have to follow the widened embedding: with 4 heads, 256 gives 128
        // for the full layers and 64 for the sliding ones.
        if (!strcmp(arch, "gemma4")) {
            o.head_dim = 2 * o.n_embd / o.n_head;
            o.head_dim_swa = o.n_embd / o.n_head;
        }
    }
    // The widths 96 and 64 are not multiples of 256, so a q6_K model keeps the single width set
    // above.
    if (!strcmp(arch, "llama") && type != TT_Q6_K) {
        o.ff_layers = {96, 64};
        o.rope_freqs = true;
    }
    if (!strcmp(arch, "gemma3")) o.rope_scale_linear = 4.0f;
    return o;
}

// One architecture and type: the chunks through the batched pass (verify
// for odd-numbered chunks, prefill for the others) against the same tokens
// one at a time. Returns a text of the first difference, "" when none.
std::string compare_batched(const char *arch, uint32_t type, const std::vector<int> &chunks) {
    // Both states load the same file and take the same tokens, so a difference can only come from
    // the way the rows were fed. For k_chunks the total is 95 positions in a context of 99.
    const ModelOptions o = batch_options(arch, type);
    const std::string path = write_model(o);
    int total = 0;
    for (int c : chunks) total += c;
    Loaded one, bat;
    if (!load(&one, path, total + 4) || !load(&bat, path, total + 4)) return "load failed";
    const uint32_t V = one.m.n_vocab;
    // want[p] is the reference row of position p. It is copied out at once, so later calls on the
    // state cannot change it.
    std::vector<std::vector<float>> want;
    for (int p = 0; p < total; p++) {
        float *lg = llama_forward(one.s, token_at(p, V), p);
        if (!lg) return "llama_forward failed at " + std::to_string(p);
        want.emplace_back(lg, lg + V);
    }
    int pos = 0;
    for (size_t c = 0; c < chunks.size(); c++) {
        const int n = chunks[c];
        std::vector<int32_t> toks(n);
        for (int i = 0; i < n; i++) toks[i] = token_at(pos + i, V);
        // Verify hands back the logits of every row, while prefill leaves just the last row's in
        // the state, so the two are checked differently. With k_chunks, chunks 1 and 3 (positions
        // 2 to 4 and 22 to 85) go through verify and the others through prefill.
        if (c % 2) {
            // The filler makes a row that verify leaves unwritten show up as a difference instead
            // of passing as zeros.
            std::vector<float> out((size_t)n * V, -7.0f);
            if (llama_verify_batch(bat.s, &bat.m, toks.data(), n, pos, out.data()) != 0)
                return "verify failed at chunk " + std::to_string(c);
            for (int i = 0; i < n; i++) {
                size_t at = 0;
                if (!same_bits(out.data() + (size_t)i * V, want[pos + i].data(), V, &at))
                    return "verify logits differ at position " + std::to_string(pos + i) + " logit " +
                           std::to_string(at);
            }
        } else {
            if (llama_prefill_batch(bat.s, &bat.m, toks.data(), n, pos) != 0)
                return "prefill failed at chunk " + std::to_string(c);
            size_t at = 0;
            if (!same_bits(bat.s->logits, want[pos + n - 1].data(), V, &at))
                return "prefill logits differ at position " + std::to_string(pos + n - 1) + " logit " +
                       std::to_string(at);
        }
        pos += n;
        // The next chunk starts at pos, so a state that counted its rows wrongly is reported here
        // and not as a puzzling logit difference one chunk later.
        if (bat.s->n_past != pos) return "n_past " + std::to_string(bat.s->n_past);
    }
    size_t at = 0;
    // The size check comes first because the comparisons below run over both caches with the count
    // of one.
    if (one.s->kv_floats != bat.s->kv_floats) return "cache sizes differ";
    // The whole cache is compared, including the four spare positions after the last token, so a
    // batch that writes beyond its own rows is caught even when the logits agree. This needs both
    // states to start from equal caches.
    if (!same_bits(one.s->k_cache, bat.s->k_cache, one.s->kv_floats, &at))
        return "K caches differ at float " + std::to_string(at);
    if (!same_bits(one.s->v_cache, bat.s->v_cache, one.s->kv_floats, &at))
        return "V caches differ at float " + std::to_string(at);
    return "";
}

// The sizes start at 2, the smallest batch that is accepted, and end with 9 after 64, so the last
// chunk runs on buffers already grown for a longer one.
const std::vector<int> k_chunks = {2, 3, 17, 64, 9};

// Child: every architecture, with every type under ORVEX_TEST_FULL and
// otherwise q8_0 (the switches of these runs change the order of the
// attention and row kernels, which no type changes); prints "@ok" or the
// differences.
void child_all() {
    int bad = 0;
    const bool full = getenv("ORVEX_TEST_FULL") != nullptr;
    for (const char *arch : k_archs)
        for (const TypeCase &t : k_types) {
            if (!full && t.type != TT_Q8_0) continue;
            const std::string d = compare_batched(arch, t.type, k_chunks);
            // A difference does not end the loop, so one run lists every failing pair of
            // architecture and type.
            if (!d.empty()) {
                printf("@diff %s %s: %s\n", arch, t.name, d.c_str());
                bad++;
            }
        }
    printf("@threads %d\n", orvex_threads());
    // A difference prints a line but records no test failure, so the exit status alone says
    // nothing about it; the parent must also look for @ok.
    if (!bad) printf("@ok\n");
}

// Child: refusals under the environment's switches.
void child_refusals() {
    Loaded L;
    ASSERT_TRUE(load(&L, write_model(tiny_options("llama")), 16));
    const int32_t toks[4] = {1, 2, 3, 4};
    const char *why = llama_batch_why_not();
    printf("@why %s\n", why ? why : "(none)");
    // The two batches cover positions 0 to 3 and 4 to 7 of the 16. Return codes are printed and
    // not asserted, because the parent expects -1 under some switches and 0 under others.
    const int a = llama_prefill_batch(L.s, &L.m, toks, 4, 0);
    const int b = llama_prefill_batch(L.s, &L.m, toks, 4, 4);
    printf("@rc %d %d\n@n_past %d\n", a, b, L.s->n_past);
    if (a == 0 && b == 0) {
        // The cache the batched pass wrote serves the one-token pass in
        // either layout: both states agree from here on.
        Loaded one;
        ASSERT_TRUE(load(&one, write_model(tiny_options("llama")), 16));
        // toks[p % 4] repeats 1, 2, 3, 4 twice, which is exactly what the two batches held. The
        // second model is generated anew from the same options, so this relies on the generator
        // giving the same weights each time.
        for (int p = 0; p < 8; p++) ASSERT_NE(llama_forward(one.s, toks[p % 4], p), nullptr);
        // Position 8 attends to the eight before it, so equal logits mean that the rows written by
        // the batches were read back correctly by the one-token pass.
        float *x = llama_forward(one.s, 9, 8), *y = llama_forward(L.s, 9, 8);
        ASSERT_TRUE(x && y);
        printf("@same %d\n", same_bits(x, y, L.m.n_vocab) ? 1 : 0);
    }
}

// Child: the batched stage timers and routing counters.
void child_stages() {
    Loaded L;
    ASSERT_TRUE(load(&L, write_model(tiny_options("gemma4")), 16));
    const int32_t toks[5] = {1, 2, 3, 4, 5};
    std::vector<float> out((size_t)3 * L.m.n_vocab);
    // Five rows, then three: the parent expects the 8 rows in 2 chunks that these two calls add up
    // to, so change them together.
    ASSERT_EQ(llama_prefill_batch(L.s, &L.m, toks, 5, 0), 0);
    ASSERT_EQ(llama_verify_batch(L.s, &L.m, toks, 3, 5, out.data()), 0);
    // Times vary from run to run, so the sums are printed only as flags that say whether anything
    // was timed at all.
    double sum = 0, split = 0;
    for (int i = 0; i < LLAMA_N_STAGES; i++) sum += bstage_ms[i];
    for (double v : battn_ms) split += v;
    printf("@rows %u\n@chunks %d\n@timed %d\n@split %d\n@calls %d\n@fell %llu\n@tok %u\n", bstage_rows,
           bstage_chunks, sum > 0 ? 1 : 0, split > 0 ? 1 : 0, bmm_calls > 0 ? 1 : 0,
           (unsigned long long)bmm_fell_rows, stage_tok);
    // The stages that timed nothing, and the report (standard error).
    int zero = 0;
    // The report leaves out stages without time; this count tells the parent how many lines to
    // expect in its table.
    for (int i = 0; i < LLAMA_N_STAGES; i++) zero += !(bstage_ms[i] > 0);
    printf("@zero %d\n", zero);
    fflush(stdout);
    llama_stages_report();
}

// Child: the chunk cap of a model record with the given widths.
void child_cap() {
    // A zeroed record with two widths is enough here: nothing is loaded, and the cap can depend
    // only on these widths and the environment.
    llama_model m{};
    m.n_embd = (uint32_t)atoi(getenv("ORVEX_TEST_E"));
    m.n_ff = (uint32_t)atoi(getenv("ORVEX_TEST_F"));
    printf("@cap %d\n", llama_prefill_chunk_cap(&m));
}

// Every switch that could change the batched pass is unset first, so that settings in the caller's
// shell do not reach the child; extra is then laid over that. A new switch that affects these runs
// belongs in the list too.
EnvList batch_env(const char *which, EnvList extra) {
    EnvList e = unset_env({"ORVEX_THREADS", "ORVEX_ATTN_BLOCK", "ORVEX_ATTN_HR", "ORVEX_ATTN_BLOCK_POOL",
                           "ORVEX_ATTN_AXPY8", "ORVEX_KV_BITS", "ORVEX_KV_V_AXIS", "ORVEX_KV_POSMAJOR",
                           "ORVEX_BATCH_FORCE", "ORVEX_CPU_PLAIN", "ORVEX_EXACT_ATTN", "ORVEX_ROW_POOL",
                           "ORVEX_ROPE_POOL", "ORVEX_ROPE_TAB", "ORVEX_PREFILL_GROUPED", "ORVEX_NPU_ROWSPLIT",
                           "ORVEX_NPU_KMAX", "ORVEX_NPU_KFIT", "ORVEX_STAGES", "ORVEX_POOL_DYNAMIC",
                           "ORVEX_CPUS", "ORVEX_POOL_CPUS", "ORVEX_NPU", "ORVEX_NPU_QUANT", "ORVEX_TEST_FULL"},
                          {{"ORVEX_AFFINITY", "0"}, {"ORVEX_TEST_CASE", which}});
    // An entry of extra takes the place of the one with the same name, so each variable appears
    // once: ORVEX_THREADS=4 replaces the unset entry instead of following it.
    for (auto &kv : extra) {
        bool replaced = false;
        for (auto &have : e)
            if (have.first == kv.first) {
                have.second = kv.second;
                replaced = true;
            }
        if (!replaced) e.push_back(kv);
    }
    return e;
}

// Collects the child's "@key value" lines from among the test framework's own output. "@rc -1 -1"
// becomes m["rc"] = "-1 -1", and "@ok" becomes an empty value, so its presence is tested with
// count(). A repeated key, such as diff, keeps the last value.
std::map<std::string, std::string> at_lines(const std::string &out) {
    std::map<std::string, std::string> m;
    size_t p = 0;
    while (p < out.size()) {
        size_t e = out.find('\n', p);
        // A last line without a newline still counts; p then moves past the end and the loop
        // stops.
        if (e == std::string::npos) e = out.size();
        const std::string line = out.substr(p, e - p);
        if (!line.empty() && line[0] == '@') {
            const size_t sp = line.find(' ');
            // The key runs from after the '@' to the first space: in "@rc 0 0" the space is at 3,
            // so two characters are taken.
            m[line.substr(1, sp == std::string::npos ? std::string::npos : sp - 1)] =
                sp == std::string::npos ? "" : line.substr(sp + 1);
        }
        p = e + 1;
    }
    return m;
}

RunResult fresh(const char *which, EnvList extra) { return run_self("BatchChild.Run", batch_env(which, extra)); }

}  // namespace

// The one entry point for all child cases: fresh() runs this test in a new process and
// ORVEX_TEST_CASE picks the function. In an ordinary run of the suite it skips itself.
TEST(BatchChild, Run) {
    if (!in_child()) GTEST_SKIP() << "runs only as a child";
    struct Case {
        const char *name;
        void (*fn)();
    } cases[] = {{"all", child_all}, {"refusals", child_refusals}, {"cap", child_cap}, {"stages", child_stages}};
    const char *which = getenv("ORVEX_TEST_CASE");
    for (const Case &c : cases)
        if (which && !strcmp(which, c.name)) {
            c.fn();
            fflush(stdout);
            return;
        }
    // A missing or misspelt case must fail, otherwise the child would exit with status 0 having
    // checked nothing.
    FAIL() << "no child case " << (which ? which : "(none)");
}

// ---------------------------------------------------------------------------
// The batched pass against one token at a time.

TEST(Batch, SameLogitsAndCacheAsOneTokenAtATime) {
    // Every architecture and type, inline and on a pool.
    for (const char *threads : {"1", "4"}) {
        // ORVEX_TEST_FULL makes the child go through all 7 architectures with all 7 types, 49
        // pairs for each thread count.
        RunResult r = fresh("all", {{"ORVEX_THREADS", threads}, {"ORVEX_TEST_FULL", "1"}});
        // The status catches crashes and failed loads, the ok line catches differences; neither
        // covers the other.
        EXPECT_EQ(r.status, 0) << threads << " threads\n" << r.out << r.err;
        EXPECT_EQ(at_lines(r.out).count("ok"), 1u) << threads << " threads\n" << r.out;
    }
}

TEST(Batch, SameBitsUnderEverySwitchOfItsOrder) {
    // Each configuration changes how the batched pass orders its work; the
    // one-token pass in the same child is the reference.
    struct Config {
        const char *what;
        EnvList env;
    };
    // A switch holds for the whole child, so settings such as plain kernels or 8-bit cache rows
    // change the reference as well as the batched pass. The test asks that the two agree under
    // each setting, not that the settings agree with each other. Only q8_0 models run here.
    const std::vector<Config> configs = {
        {"one thread", {{"ORVEX_THREADS", "1"}}},
        {"row by row attention", {{"ORVEX_THREADS", "3"}, {"ORVEX_ATTN_BLOCK", "0"}}},
        {"one item a head, four values a step", {{"ORVEX_THREADS", "4"}, {"ORVEX_ATTN_HR", "0"}, {"ORVEX_ATTN_AXPY8", "0"}}},
        {"blocks of 3 inline", {{"ORVEX_THREADS", "4"}, {"ORVEX_ATTN_BLOCK", "3"}, {"ORVEX_ATTN_BLOCK_POOL", "0"}, {"ORVEX_STAGES", "1"}}},
        {"row kernels inline, tables rebuilt", {{"ORVEX_THREADS", "2"}, {"ORVEX_ROW_POOL", "0"}, {"ORVEX_ROPE_TAB", "0"}}},
        {"plain and exact kernels", {{"ORVEX_THREADS", "2"}, {"ORVEX_CPU_PLAIN", "1"}, {"ORVEX_EXACT_ATTN", "1"}}},
        {"grouped per-row products, split", {{"ORVEX_THREADS", "2"}, {"ORVEX_PREFILL_GROUPED", "1"}, {"ORVEX_NPU_ROWSPLIT", "4"}}},
        {"8-bit cache rows", {{"ORVEX_THREADS", "2"}, {"ORVEX_KV_BITS", "8"}}},
        {"static pool shares", {{"ORVEX_THREADS", "3"}, {"ORVEX_POOL_DYNAMIC", "0"}}},
    };
    for (const Config &c : configs) {
        RunResult r = fresh("all", c.env);
        EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out << r.err;
        EXPECT_EQ(at_lines(r.out).count("ok"), 1u) << c.what << "\n" << r.out;
    }
}

// ---------------------------------------------------------------------------
// Refusals and failures.

namespace {

// A copy of the caches, logits and position of a state, to show that a refused call changed none
// of them. Scratch and row buffers are not part of it.
struct Snapshot {
    std::vector<float> k, v, logits;
    int32_t n_past;
    explicit Snapshot(const llama_state *s)
        : k(s->k_cache, s->k_cache + s->kv_floats), v(s->v_cache, s->v_cache + s->kv_floats),
          logits(s->logits, s->logits + s->model->n_vocab), n_past(s->n_past) {}
    bool same(const llama_state *s) const {
        return n_past == s->n_past && same_bits(k.data(), s->k_cache, k.size()) &&
               same_bits(v.data(), s->v_cache, v.size()) && same_bits(logits.data(), s->logits, logits.size());
    }
};

}  // namespace

TEST(Batch, RefusedBatchesTouchNothing) {
    Loaded L;
    ASSERT_TRUE(load(&L, write_model(tiny_options("gemma4")), 16));
    const uint32_t V = L.m.n_vocab;
    std::vector<int32_t> toks(20);
    for (int i = 0; i < 20; i++) toks[i] = token_at(i, V);
    // Five positions are filled first, so that the caches and logits hold real values that a
    // careless refusal could spoil.
    ASSERT_EQ(llama_prefill_batch(L.s, &L.m, toks.data(), 5, 0), 0);
    EXPECT_EQ(L.s->n_past, 5);
    const Snapshot before(L.s);
    std::vector<float> out((size_t)20 * V);
    // The bad token is third, so the whole batch has to be checked before the first row is
    // written; checking row by row would leave two rows in the cache.
    std::vector<int32_t> bad = {1, 2, (int32_t)V + 100, 3};
    std::vector<int32_t> neg = {1, -1};
    llama_model other{};
    // The calls run while this array is being filled, all of them before the loop below, so the
    // snapshot check speaks for the whole set and not for one case. With 5 of 16 positions used,
    // 12 rows at 5 would end at 17, as would 2 rows at 15: one too many each.
    struct Case {
        const char *what;
        int rc;
    } cases[] = {
        {"one row", llama_prefill_batch(L.s, &L.m, toks.data(), 1, 5)},
        {"no rows", llama_prefill_batch(L.s, &L.m, toks.data(), 0, 5)},
        {"past the context", llama_prefill_batch(L.s, &L.m, toks.data(), 12, 5)},
        {"verify past the context", llama_verify_batch(L.s, &L.m, toks.data(), 2, 15, out.data())},
        {"a negative position", llama_prefill_batch(L.s, &L.m, toks.data(), 2, -1)},
        {"a position past the end", llama_prefill_batch(L.s, &L.m, toks.data(), 2, 17)},
        {"a token past the vocabulary", llama_prefill_batch(L.s, &L.m, bad.data(), 4, 5)},
        {"a negative token", llama_prefill_batch(L.s, &L.m, neg.data(), 2, 5)},
        {"another model", llama_prefill_batch(L.s, &other, toks.data(), 2, 5)},
        {"no tokens", llama_prefill_batch(L.s, &L.m, nullptr, 2, 5)},
        {"no logits", llama_verify_batch(L.s, &L.m, toks.data(), 2, 5, nullptr)},
        {"no state", llama_prefill_batch(nullptr, &L.m, toks.data(), 2, 5)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.rc, -1) << c.what;
        EXPECT_TRUE(before.same(L.s)) << c.what;
    }
    // The last position fits exactly.
    EXPECT_EQ(llama_prefill_batch(L.s, &L.m, toks.data() + 5, 11, 5), 0);
    // 5 + 11 = 16 fills the context completely, which shows that the limit refuses the seventeenth
    // position and not the sixteenth. It also shows that the state still works after the refusals.
    EXPECT_EQ(L.s->n_past, 16);
}

TEST(Batch, FewerRowsReuseTheBuffers) {
    Loaded L;
    ASSERT_TRUE(load(&L, write_model(tiny_options("qwen2")), 64));
    std::vector<int32_t> toks(40, 5);
    ASSERT_EQ(llama_prefill_batch(L.s, &L.m, toks.data(), 20, 0), 0);
    // The capacity follows the largest batch so far: 20 rows set it to 20, the 7 after them leave
    // it there, and 30 raise it.
    EXPECT_EQ(L.s->rows_cap, 20);
    EXPECT_EQ(L.s->row_acts_n, 20);
    // Equal addresses after the smaller batch show that nothing was allocated again. They are not
    // compared after the batch of 30, which may move the buffers.
    const float *x = L.s->x_rows, *hb = L.s->hb_rows;
    ASSERT_EQ(llama_prefill_batch(L.s, &L.m, toks.data(), 7, 20), 0);
    EXPECT_EQ(L.s->x_rows, x);
    EXPECT_EQ(L.s->hb_rows, hb);
    EXPECT_EQ(L.s->rows_cap, 20);
    ASSERT_EQ(llama_prefill_batch(L.s, &L.m, toks.data(), 30, 27), 0);
    EXPECT_EQ(L.s->rows_cap, 30);
    EXPECT_EQ(L.s->n_past, 57);
    // The score scratch is one area per worker slot, of block x the keys
    // a block reads, not one per item over the whole context.
    EXPECT_EQ(L.s->block_scratch_items, (uint32_t)orvex_pool_worker_slots());
    // 8 is the default that SwitchDefaults checks. This test runs in the parent's own process, so
    // it counts on ORVEX_ATTN_BLOCK being unset there.
    EXPECT_EQ(L.s->block_scratch_block, 8u);
    // 57 positions are in use out of a context of 64, so a scratch sized for the whole context
    // would fail here.
    EXPECT_LE(L.s->block_scratch_keys, 57u);
}

TEST(Batch, PositionMajorCacheIsRefused) {
    RunResult r = fresh("refusals", {{"ORVEX_KV_POSMAJOR", "1"}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto m = at_lines(r.out);
    EXPECT_EQ(m["why"], "a position major KV cache");
    EXPECT_EQ(m["rc"], "-1 -1");
    EXPECT_EQ(m["n_past"], "0");
    // The warning belongs to the forced case alone; a plain refusal must not print it.
    EXPECT_EQ(r.err.find("ORVEX_BATCH_FORCE"), std::string::npos) << r.err;

    r = fresh("refusals", {{"ORVEX_KV_POSMAJOR", "1"}, {"ORVEX_BATCH_FORCE", "1"}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    m = at_lines(r.out);
    EXPECT_EQ(m["rc"], "0 0");
    EXPECT_EQ(m["n_past"], "8");
    const std::string warn =
        "orvex: ORVEX_BATCH_FORCE -- batching a model that is REFUSED (a position major KV cache). Its output is "
        "not trusted; check the text.\n";
    const size_t at = r.err.find(warn);
    EXPECT_NE(at, std::string::npos) << r.err;
    // The child runs two forced batches, so a warning given per batch would be found a second time
    // after the first match.
    EXPECT_EQ(r.err.find(warn, at + 1), std::string::npos) << "said more than once\n" << r.err;

    EXPECT_EQ(m["same"], "1") << "the forced pass wrote rows the one-token pass does not read";

    // The same child without switches is the control: it shows that the refusal above came from
    // the cache layout and not from the fixture.
    r = fresh("refusals", {});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    m = at_lines(r.out);
    EXPECT_EQ(m["why"], "(none)");
    EXPECT_EQ(m["rc"], "0 0");
    EXPECT_EQ(m["same"], "1");
}

TEST(Batch, StageTimersAndCounters) {
    RunResult r = fresh("stages", {{"ORVEX_STAGES", "1"}, {"ORVEX_ATTN_BLOCK_POOL", "0"}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto m = at_lines(r.out);
    EXPECT_EQ(m["rows"], "8");
    EXPECT_EQ(m["chunks"], "2");
    EXPECT_EQ(m["timed"], "1");
    EXPECT_EQ(m["split"], "1");
    EXPECT_EQ(m["calls"], "1");
    EXPECT_NE(m["fell"], "0");
    EXPECT_EQ(m["tok"], "0");  // nothing went through the one-token pass
    // The batched table lists only the stages that timed something: the
    // batched pass times the ffn rmsnorm with the residual before it, so
    // that stage at least is 0 and left out.
    const size_t head = r.err.find("orvex batched stages: 8 rows in 2 chunks, ");
    const size_t foot = r.err.find("  (\"residual\" after o proj carries the ffn rmsnorm too");
    ASSERT_NE(head, std::string::npos) << r.err;
    ASSERT_NE(foot, std::string::npos) << r.err;
    // From the heading up to the footnote the table has one heading line and one line for each
    // stage that timed something, which the line count below relies on.
    const std::string table = r.err.substr(head, foot - head);
    size_t lines = 0;
    for (char ch : table) lines += ch == '\n';
    const int zero = atoi(m["zero"].c_str());
    EXPECT_GE(zero, 1);
    // The child's zero count and the printed table must tell the same story: with one stage at 0,
    // the heading and the other LLAMA_N_STAGES - 1 stages give LLAMA_N_STAGES lines.
    EXPECT_EQ(lines, 1u + LLAMA_N_STAGES - (size_t)zero) << table;
    EXPECT_EQ(table.find("ffn rmsnorm"), std::string::npos) << table;
    EXPECT_EQ(r.err.find("orvex stages: "), std::string::npos) << r.err;  // no token table without tokens
    // The same batches without ORVEX_STAGES: the counters must stay at 0, so the rows are not
    // counted unless the switch is on.
    r = fresh("stages", {});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    m = at_lines(r.out);
    EXPECT_EQ(m["rows"], "0");
    EXPECT_EQ(m["timed"], "0");
    EXPECT_EQ(m["split"], "0");
}

TEST(Batch, ChunkCap) {
    // The widths are strings because they travel to the child through the environment. 2048 and
    // 0x800 are the same number and must give the same cap, so the switch has to accept
    // hexadecimal.
    struct Case {
        const char *e, *f;
        EnvList env;
        const char *cap;
    } cases[] = {
        {"896", "4864", {}, "160"},
        {"896", "4864", {{"ORVEX_NPU_KMAX", "2048"}}, "80"},
        {"896", "4864", {{"ORVEX_NPU_KMAX", "0x800"}}, "80"},
        {"896", "1536", {{"ORVEX_NPU_KFIT", "1"}}, "106"},
        {"896", "1536", {}, "160"},
        {"0", "0", {}, "80"},
        {"512", "768", {}, "213"},
        {"896", "4864", {{"ORVEX_NPU_KMAX", "0"}}, "33"},
        {"896", "400000", {{"ORVEX_NPU_KMAX", "0"}}, "2"},
    };
    for (const Case &c : cases) {
        EnvList env = c.env;
        env.push_back({"ORVEX_TEST_E", c.e});
        env.push_back({"ORVEX_TEST_F", c.f});
        RunResult r = fresh("cap", env);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(at_lines(r.out)["cap"], c.cap) << c.e << " " << c.f;
    }
}

TEST(Batch, HintAndReason) {
    // A null state must be accepted; the call only has to return.
    llama_prefill_hint(nullptr, 5);
    Loaded L;
    ASSERT_TRUE(load(&L, write_model(tiny_options("llama")), 16));
    llama_prefill_hint(L.s, 12);
    EXPECT_EQ(L.s->prefill_hint, 12);
    llama_prefill_hint(L.s, 0);
    EXPECT_EQ(L.s->prefill_hint, 0);
}

// ---------------------------------------------------------------------------
// Block attention against a naive double softmax.

namespace {

// One row of the table below: rows positions from pos on, with n_head / n_kv query heads sharing
// each KV head. stride is the distance between cache rows and may exceed head_dim; window limits a
// row only when swa is set and window is above 0.
struct AttnCase {
    int rows, pos, block, n_head, n_kv, head_dim, stride, window;
    bool swa;
};

// The cache of one layer (layer 1 of two) with NaN in every position that
// no row may read: past the chunk, and before the first row's window.
struct FakeState {
    // Just the fields set here are filled; the rest of the state stays zero.
    llama_state s{};
    std::vector<float> k, v, att, xb;
    FakeState(const AttnCase &c, int n_ctx, uint64_t seed) {
        s.n_ctx = n_ctx;
        // Two layers of n_kv heads, n_ctx positions and stride floats: the first case has 2 x 2 x
        // 13 x 16 = 832. Layer 0 and the padding between head_dim and stride stay NaN as well, so
        // reading the wrong layer or too wide a row spoils the result too.
        const size_t floats = (size_t)2 * c.n_kv * n_ctx * c.stride;
        k.assign(floats, NAN);
        v.assign(floats, NAN);
        // The xorshift generator below stays at zero forever if it starts there, so the seed must
        // not be 0.
        uint64_t x = seed;
        auto rnd = [&x]() {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            // The top 53 bits over 2^53 give [0, 1), which is stretched to [-1, 1).
            return (float)((double)(x >> 11) / 9007199254740992.0 * 2.0 - 1.0);
        };
        const int last = c.pos + c.rows - 1;
        int lo = 0;
        // The first position that the first row may read: pos 17 with window 6 gives 12, pos 2
        // gives 0. Later rows start higher, but what they must skip is real data by then, so an
        // overlong window in those rows is caught by the comparison with the naive result and not
        // by NaN.
        if (c.swa && c.window > 0) lo = std::max(0, c.pos + 1 - c.window);
        for (int h = 0; h < c.n_kv; h++)
            for (int p = lo; p <= last; p++)
                for (int d = 0; d < c.head_dim; d++) {
                    const size_t at = (((size_t)1 * c.n_kv + h) * n_ctx + p) * c.stride + d;
                    k[at] = 2.0f * rnd();
                    v[at] = rnd();
                }
        // The state points into the vectors, so they must not be resized after this and the object
        // must not be copied.
        s.k_cache = k.data();
        s.v_cache = v.data();
        att.assign((size_t)c.n_head * n_ctx, 0.0f);
        xb.assign((size_t)c.n_head * c.head_dim, 0.0f);
        s.att = att.data();
        s.xb = xb.data();
    }
    // attn_block_cpu leaves its scratch in the state. This state does not come from
    // llama_state_new and is never passed to llama_state_free, so the scratch is freed here.
    ~FakeState() { free(s.block_scratch); }
};

}  // namespace

TEST(BlockAttention, MatchesANaiveSoftmaxAndSingleRowAttention) {
    if (!in_child()) {
        // The switches of the block arm, each in a process of its own.
        const EnvList configs[] = {
            {},
            {{"ORVEX_THREADS", "1"}},
            {{"ORVEX_ATTN_HR", "0"}, {"ORVEX_THREADS", "3"}},
            {{"ORVEX_ATTN_AXPY8", "0"}, {"ORVEX_THREADS", "4"}},
            {{"ORVEX_ATTN_BLOCK_POOL", "0"}, {"ORVEX_STAGES", "1"}},
            {{"ORVEX_CPU_PLAIN", "1"}},
            {{"ORVEX_EXACT_ATTN", "1"}, {"ORVEX_THREADS", "2"}},
        };
        for (const EnvList &env : configs) {
            // The case name is not read by this test; batch_env is used only for its cleared
            // environment.
            EnvList e = batch_env("none", env);
            RunResult r = run_self(current_test(), e);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        }
        return;
    }
    // No model is loaded and no state is created in this test, so the worker threads are started
    // by hand before the first block runs.
    orvex_threads_start(0);
    const AttnCase cases[] = {
        // rows, pos, block, heads, kv heads, head dim, stride, window, swa
        {8, 0, 8, 4, 2, 16, 16, 0, false},    // row 0 attends one position
        {10, 3, 8, 4, 4, 16, 32, 0, false},   // a short last block; a narrower head
        {10, 0, 8, 16, 4, 8, 8, 0, false},    // 16 heads on 4 KV heads
        {33, 40, 8, 2, 1, 24, 24, 0, false},  // one KV head for all
        {20, 17, 8, 4, 2, 16, 16, 6, true},   // window: exactly 6 positions each
        {20, 2, 4, 4, 2, 12, 16, 6, true},    // window reaching back past 0
        {5, 7, 3, 2, 2, 6, 8, 4, true},       // head dim <= 7: sequential dots
        {64, 100, 8, 2, 1, 64, 64, 0, false}, // a long chunk
        {17, 30, 16, 3, 3, 20, 20, 9, true},  // blocks of 16
        {9, 0, 9, 4, 2, 16, 16, 0, true},     // window 0 on a window layer: no limit
        {2, 55, 8, 4, 2, 16, 16, 3, true},    // block wider than the chunk
    };
    for (const AttnCase &c : cases) {
        SCOPED_TRACE("rows " + std::to_string(c.rows) + " pos " + std::to_string(c.pos) + " block " +
                     std::to_string(c.block) + " window " + std::to_string(c.window));
        const int n_ctx = c.pos + c.rows + 5;
        FakeState f(c, n_ctx, 77 + c.rows + c.pos);
        // Each correct output is a weighted mean of values in [-1, 1), so a float left at -5
        // cannot pass for a result.
        std::vector<float> q((size_t)c.rows * c.n_head * c.head_dim), out(q.size(), -5.0f);
        uint64_t x = 99 + c.pos;
        for (float &v : q) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            v = (float)((double)(x >> 40) / 16777216.0 * 2.0 - 1.0);
        }
        attn_rows_job job{};
        job.state = &f.s;
        job.kv_layer = 1;
        job.pos = c.pos;
        job.rows = c.rows;
        job.swa = c.swa;
        job.window = (uint32_t)c.window;
        job.head_dim = (uint32_t)c.head_dim;
        job.stride = (uint32_t)c.stride;
        job.kv_width = (uint32_t)(c.n_kv * c.stride);
        job.group = (uint32_t)(c.n_head / c.n_kv);
        job.n_kv = (uint32_t)c.n_kv;
        job.n_head = (uint32_t)c.n_head;
        job.scale = 0.35f;
        job.q = q.data();
        job.out = out.data();
        // A block is never wider than the chunk: the case of 2 rows with block 8 runs with 2.
        job.block = (uint32_t)std::min(c.block, c.rows);
        ASSERT_EQ(attn_block_cpu(&job), 0);
        // The scratch must be sized by the keys that can be read, up to the last row, and not by
        // n_ctx, which is 5 larger.
        EXPECT_LE(f.s.block_scratch_keys, (uint32_t)(c.pos + c.rows));
        const int group = c.n_head / c.n_kv;
        double worst = 0;
        for (int r = 0; r < c.rows; r++) {
            const int p = c.pos + r;
            // The window includes the row's own position: p = 17 with window 6 reads 12 to 17, and
            // p = 2 reads 0 to 2.
            const int first = c.swa && c.window > 0 ? std::max(0, p + 1 - c.window) : 0;
            for (int h = 0; h < c.n_head; h++) {
                const int kh = h / group;
                const float *qh = q.data() + ((size_t)r * c.n_head + h) * c.head_dim;
                std::vector<double> sc;
                double mx = -INFINITY;
                for (int t = first; t <= p; t++) {
                    const float *kr = f.k.data() + (((size_t)1 * c.n_kv + kh) * n_ctx + t) * c.stride;
                    double d = 0;
                    for (int i = 0; i < c.head_dim; i++) d += (double)qh[i] * kr[i];
                    sc.push_back(d * 0.35);
                    mx = std::max(mx, d * 0.35);
                }
                double sum = 0;
                // The largest score was subtracted first, so the largest term is exp(0) = 1:
                // nothing overflows and the sum is at least 1. sc holds the unnormalised weights
                // from here on.
                for (double &s : sc) sum += (s = exp(s - mx));
                for (int i = 0; i < c.head_dim; i++) {
                    double o = 0;
                    for (int t = first; t <= p; t++)
                        o += sc[(size_t)(t - first)] / sum *
                             f.v[(((size_t)1 * c.n_kv + kh) * n_ctx + t) * c.stride + i];
                    const float got = out[((size_t)r * c.n_head + h) * c.head_dim + i];
                    // This has to be tested separately: std::max(worst, NaN) returns worst, so a
                    // NaN output would vanish from the maximum below.
                    ASSERT_FALSE(std::isnan(got)) << "row " << r << " read a position it may not";
                    worst = std::max(worst, fabs(got - o));
                }
            }
            // Single-row attention of the same position gives the same bits.
            attn_job one{};
            one.state = &f.s;
            one.kv_layer = 1;
            one.pos = p;
            // Single-row attention is given its first position outright, while the block job works
            // it out from swa, window and pos; equal bits therefore check that calculation too.
            one.first = first;
            one.head_dim = (uint32_t)c.head_dim;
            one.stride = (uint32_t)c.stride;
            one.row_width = (uint32_t)(c.n_kv * c.stride);
            one.group = (uint32_t)group;
            one.n_kv = (uint32_t)c.n_kv;
            one.q = q.data() + (size_t)r * c.n_head * c.head_dim;
            one.scale = 0.35f;
            // Writes all heads of this one row to s.xb, which is f.xb, so the comparison has to
            // follow before the next row overwrites it.
            attn_heads(&one, 0, (size_t)c.n_head);
            size_t at = 0;
            EXPECT_TRUE(same_bits(f.xb.data(), out.data() + (size_t)r * c.n_head * c.head_dim,
                                  (size_t)c.n_head * c.head_dim, &at))
                << "row " << r << " float " << at;
        }
        // The tolerance allows for float rounding against the double reference.
        EXPECT_LT(worst, 2e-6) << "against the double softmax";
    }
}

TEST(BlockAttention, RowZeroAtPositionZeroTakesItsOwnValue) {
    AttnCase c{8, 0, 8, 2, 1, 16, 16, 0, false};
    FakeState f(c, 16, 5);
    std::vector<float> q((size_t)8 * 2 * 16, 0.5f), out(q.size(), -1.0f);
    attn_rows_job job{};
    job.state = &f.s;
    job.kv_layer = 1;
    job.pos = 0;
    job.rows = 8;
    job.head_dim = 16;
    job.stride = 16;
    job.kv_width = 16;
    job.group = 2;
    job.n_kv = 1;
    job.n_head = 2;
    job.scale = 1.0f;
    job.q = q.data();
    job.out = out.data();
    job.block = 8;
    ASSERT_EQ(attn_block_cpu(&job), 0);
    // With a single position to attend to, the softmax weight is exactly 1, so the output must
    // equal the value row without any tolerance. Both query heads share KV head 0 and expect the
    // same row, which starts at layer 1 x 16 positions x 16 floats = 256.
    for (int h = 0; h < 2; h++)
        for (int i = 0; i < 16; i++) EXPECT_EQ(out[(size_t)h * 16 + i], f.v[(size_t)1 * 16 * 16 + i]);
}

TEST(BlockAttention, SwitchDefaults) {
    if (!in_child()) {
        // Unset and empty are different: unset gives the default of 8, while an empty string reads
        // as 0. Negative values also become 0, and "12x" shows that digits are read up to the
        // first other character.
        struct Case {
            const char *v;
            int want;
        } cases[] = {{ORVEX_UNSET, 8}, {"", 0}, {"-3", 0}, {"0", 0}, {"5", 5}, {"12x", 12}};
        for (const Case &c : cases) {
            RunResult r = run_self(current_test(), batch_env("none", {{"ORVEX_ATTN_BLOCK", c.v},
                                                                      {"ORVEX_TEST_WANT", std::to_string(c.want)}}));
            EXPECT_EQ(r.status, 0) << c.v << "\n" << r.out << r.err;
        }
        return;
    }
    EXPECT_EQ(attn_block_rows(), atoi(getenv("ORVEX_TEST_WANT")));
}

// Prompt-lookup speculation with the engine on (the accelerator model,
// strict, ORVEX_NPU=1 ORVEX_NPU_QUANT=1). The comparison is with plain
// greedy steps on the same engine: one state, rewound between the runs, so
// the plain steps take the one-token products and the speculative
// verification the batched ones. The scripted model gives exactly the same
// tokens (its script); random models of several architectures give the
// same greedy tokens up to the first step where the plain run's margin
// between its first and second logit is within four times the products'
// bound (1e-5 of the largest logit, which each run may be off the CPU
// reference by: 2e-5 between the two runs, and a margin moves by twice
// what any one logit moves), and past such a step nothing is compared.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/llama.h"
#include "core/llama_batch.h"
#include "core/llama_forward.h"
#include "core/llama_route.h"
#include "core/llama_spec.h"
#include "npu/npudev.h"
#include "support/model_writer.h"
#include "support/scripted_model.h"
#include "support/testutil.h"

using namespace orvex_test;

namespace {

const std::vector<const char *> kSwitches = {
    "ORVEX_NPU", "ORVEX_NPU_QUANT", "ORVEX_NO_QACT", "ORVEX_NPU_NOGROUP", "ORVEX_NPU_MIN_MAC", "ORVEX_NPU_MAXN",
    "ORVEX_NPU_KMAX", "ORVEX_NPU_W4_GROUP", "ORVEX_NPU_KMAX_AUTO", "ORVEX_NPU_ROWSPLIT", "ORVEX_NPU_ONLY",
    "ORVEX_NPU_VERBOSE", "ORVEX_NPU_ROWS_MAX", "ORVEX_NPU_REPORT", "ORVEX_CALIB", "ORVEX_CALIB_X",
    "ORVEX_CALIB_N", "ORVEX_NPU_W4", "ORVEX_NPU_W4V", "ORVEX_NPU_CACHE", "ORVEX_NO_WCACHE", "ORVEX_NPU_OUT8",
    "ORVEX_STAGES", "ORVEX_ACT_EAGER", "ORVEX_NPU_A16", "ORVEX_THREADS", "ORVEX_NPU_DEFER_READ",
    "ORVEX_SPEC_JUNK", "ORVEX_KV_BITS", "ORVEX_KV_POSMAJOR", "ORVEX_BATCH_FORCE"};

RunResult npu_child(const EnvList &env) {
    EnvList e = unset_env(kSwitches, env);
    e.push_back({"ORVEX_THREADS", "2"});
    e.push_back({"ORVEX_NPU_QUANT", "1"});
    e.push_back({"ORVEX_NPU", "1"});
    // Only a fault may retire the engine.
    e.push_back({"ORVEX_NPU_SLOW_US", "20000000"});
    return run_self(current_test(), npusim_env(e));
}

// The products' bound relative to the largest logit.
const double kBound = 1e-5;

struct Step {
    int32_t token;
    double margin, scale;  // first minus second logit, largest |logit|
};

Step choose(const float *lg, uint32_t V) {
    Step s{llama_argmax(lg, (int32_t)V), 0, 0};
    double second = -INFINITY;
    for (uint32_t i = 0; i < V; i++) {
        if ((int32_t)i != s.token && lg[i] > second) second = lg[i];
        if (fabs((double)lg[i]) > s.scale) s.scale = fabs((double)lg[i]);
    }
    s.margin = (double)lg[s.token] - second;
    return s;
}

// Plain greedy from position 0: `total` tokens after the prompt, each with
// the margin of the logits it came from.
std::vector<Step> plain_steps(llama_state *s, llama_model *m, const std::vector<int32_t> &prompt, size_t total) {
    std::vector<Step> out;
    s->n_past = 0;
    const float *lg = nullptr;
    for (int32_t t : prompt) lg = llama_forward(s, t, s->n_past);
    if (!lg) return out;
    out.push_back(choose(lg, m->n_vocab));
    while (out.size() < total) {
        lg = llama_forward(s, out.back().token, s->n_past);
        if (!lg) break;
        out.push_back(choose(lg, m->n_vocab));
    }
    return out;
}

// Speculative greedy from position 0: at least `want` tokens.
std::vector<int32_t> spec_tokens(llama_state *s, llama_model *m, const std::vector<int32_t> &prompt, size_t want,
                                 int k, int max_out, llama_spec *sp) {
    std::vector<int32_t> out;
    s->n_past = 0;
    const float *lg = nullptr;
    for (int32_t t : prompt) lg = llama_forward(s, t, s->n_past);
    if (!lg) return out;
    EXPECT_EQ(llama_spec_init(sp, m, k, 4096), 0);
    for (int32_t p : prompt) llama_spec_push(sp, p);
    int32_t t = llama_argmax(lg, (int32_t)m->n_vocab);
    out.push_back(t);
    std::vector<int32_t> buf((size_t)max_out);
    while (out.size() < want) {
        const int c = llama_spec_step(sp, s, m, t, buf.data(), max_out);
        if (c <= 0) {
            ADD_FAILURE() << "step returned " << c;
            break;
        }
        out.insert(out.end(), buf.begin(), buf.begin() + c);
        t = buf[(size_t)c - 1];
    }
    return out;
}

struct StepCase {
    int k, max_out;
};
const StepCase k_cases[] = {{5, 16}, {4, 3}, {2, 16}};

// In the child: TEST_MODEL, TEST_SCRIPTED (1: the tokens must be equal
// throughout), prompts that repeat and prompts that do not. Prints one
// "@" line per run and the engine's state at the end.
void child_body() {
    llama_model m;
    ASSERT_EQ(llama_load(&m, getenv("TEST_MODEL")), 0);
    llama_state *s = llama_state_new(&m, 128);
    ASSERT_NE(s, nullptr);
    const bool scripted = getenv("TEST_SCRIPTED") != nullptr;
    const uint32_t V = m.n_vocab;
    std::vector<std::vector<int32_t>> prompts;
    if (scripted) {
        // TEST_SCRIPT: the script's ids. The script and its first half
        // again (drafts accepted), and its tokens shuffled (every draft
        // from a lookup is wrong).
        std::vector<int32_t> S;
        for (const char *p = getenv("TEST_SCRIPT"); *p;) {
            S.push_back(atoi(p));
            while (*p && *p != ',') p++;
            if (*p == ',') p++;
        }
        ASSERT_GT(S.size(), 4u);
        std::vector<int32_t> rep = S;
        rep.insert(rep.end(), S.begin(), S.begin() + (long)S.size() / 2);
        std::vector<int32_t> shuf;
        for (size_t i = 0; i < S.size(); i++) shuf.push_back(S[(i * 5 + 3) % S.size()]);
        prompts = {rep, shuf};
    } else {
        std::vector<int32_t> rep, dis;
        for (int r = 0; r < 3; r++)
            for (int i = 0; i < 9; i++) rep.push_back((int32_t)((11u * (uint32_t)i + 5u) % V));
        for (int i = 0; i < 27; i++) dis.push_back((int32_t)((7u * (uint32_t)i + 3u) % V));
        prompts = {rep, dis};
    }
    uint64_t drafted = 0, accepted = 0, compared = 0, skipped = 0;
    double least = INFINITY;  // the smallest margin compared, of the largest logit
    for (size_t pi = 0; pi < prompts.size(); pi++)
        for (const StepCase &c : k_cases) {
            SCOPED_TRACE("prompt " + std::to_string(pi) + " k=" + std::to_string(c.k) +
                         " max_out=" + std::to_string(c.max_out));
            llama_spec sp;
            const std::vector<int32_t> st = spec_tokens(s, &m, prompts[pi], 40, c.k, c.max_out, &sp);
            drafted += sp.drafted;
            accepted += sp.accepted;
            llama_spec_free(&sp);
            const std::vector<Step> pl = plain_steps(s, &m, prompts[pi], st.size());
            ASSERT_EQ(pl.size(), st.size());
            size_t agreed = 0;
            for (size_t i = 0; i < st.size(); i++) {
                if (!scripted && pl[i].margin <= 4 * kBound * pl[i].scale) {
                    // Too close to call: the rest follows different tokens.
                    skipped++;
                    break;
                }
                ASSERT_EQ(st[i], pl[i].token) << "token " << i << " margin " << pl[i].margin << " of "
                                              << pl[i].scale;
                agreed++;
                if (pl[i].margin / pl[i].scale < least) least = pl[i].margin / pl[i].scale;
            }
            compared += agreed;
            if (scripted) {
                int32_t last = prompts[pi].back();
                const std::vector<int32_t> S = [] {
                    std::vector<int32_t> v;
                    for (const char *p = getenv("TEST_SCRIPT"); *p;) {
                        v.push_back(atoi(p));
                        while (*p && *p != ',') p++;
                        if (*p == ',') p++;
                    }
                    return v;
                }();
                for (size_t i = 0; i < st.size(); i++) {
                    // The scripted model's next token: the script's first
                    // after a token outside it, else its successor.
                    int32_t want = S[0];
                    for (size_t j = 0; j < S.size(); j++)
                        if (S[j] == last) {
                            want = S[(j + 1) % S.size()];
                            break;
                        }
                    EXPECT_EQ(st[i], want) << i;
                    last = st[i];
                }
            }
            printf("@run prompt %zu k %d: %zu of %zu tokens compared\n", pi, c.k, agreed, st.size());
        }
    orvex_npu *e = llama_npu_engine(s);
    printf("@engine=%d batched=%d calls=%llu retired=%d outstanding=%u\n", e ? 1 : 0,
           e ? orvex_npu_batch_wall(e, 0) > 0 : 0, (unsigned long long)(e ? e->calls : 0), e ? (int)e->retired : 0,
           s->n_deferred);
    printf("@drafted %llu accepted %llu compared %llu skipped %llu least margin %.3g\n", (unsigned long long)drafted,
           (unsigned long long)accepted, (unsigned long long)compared, (unsigned long long)skipped, least);
    llama_state_free(s);
    llama_free(&m);
}

unsigned long long field(const std::string &out, const char *name) {
    const size_t p = out.find(name);
    return p == std::string::npos ? ~0ull : strtoull(out.c_str() + p + strlen(name), nullptr, 10);
}

void expect_on_the_engine(const RunResult &r, const std::string &what) {
    ASSERT_EQ(r.status, 0) << what << "\n" << r.out << r.err;
    EXPECT_EQ(r.err.find("contract violation"), std::string::npos) << what << "\n" << r.err;
    EXPECT_EQ(r.err.find("speculation is off"), std::string::npos) << what << "\n" << r.err;
    // Verification ran batched on the engine; nothing retired or left deferred.
    EXPECT_NE(r.out.find("@engine=1 batched=1 "), std::string::npos) << what << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(" retired=0 outstanding=0\n"), std::string::npos) << what << "\n" << r.out;
}

}  // namespace

TEST(NpuSpec, ScriptedModelGivesThePlainTokensExactly) {
    if (in_child()) {
        child_body();
        return;
    }
    ScriptedModel sm;
    ScriptOptions o;
    o.type = TT_Q8_0;
    o.output_type = TT_Q8_0;
    o.end_with_eos = false;
    const std::string path = temp_dir() + "/spec_scripted_q8.gguf";
    ASSERT_TRUE(write_scripted_model(path, o, &sm));
    std::string script;
    for (int32_t t : sm.script) {
        if (!script.empty()) script.push_back(',');
        script.append(std::to_string(t));
    }
    const RunResult r = npu_child({{"TEST_MODEL", path}, {"TEST_SCRIPTED", "1"}, {"TEST_SCRIPT", script}});
    expect_on_the_engine(r, "scripted");
    // Drafts were made and accepted (the repeating prompt) and rejected (the
    // shuffled one).
    const unsigned long long drafted = field(r.out, "@drafted "), accepted = field(r.out, " accepted ");
    EXPECT_GT(drafted, 0u) << r.out;
    EXPECT_GT(accepted, 0u) << r.out;
    EXPECT_LT(accepted, drafted) << r.out;
    EXPECT_EQ(field(r.out, " skipped "), 0u) << r.out;
}

TEST(NpuSpec, RandomModelsAgreeWhereTheMarginsExceedTheBound) {
    if (in_child()) {
        child_body();
        return;
    }
    const char *archs[] = {"llama", "qwen2", "gemma3", "phi3", "smollm3"};
    unsigned long long compared = 0, accepted = 0, drafted = 0;
    for (const char *arch : archs) {
        const std::string path = temp_dir() + "/spec_" + arch + ".gguf";
        ModelOptions o = tiny_options(arch);
        o.type = TT_Q8_0;
        o.seed = 5;
        ASSERT_TRUE(write_tiny_model(path, o)) << arch;
        const RunResult r = npu_child({{"TEST_MODEL", path}});
        expect_on_the_engine(r, arch);
        compared += field(r.out, " compared ");
        accepted += field(r.out, " accepted ");
        drafted += field(r.out, "@drafted ");
        const size_t at = r.out.find("@drafted");
        if (at != std::string::npos) printf("%s: %s\n", arch, r.out.substr(at, r.out.find('\n', at) - at).c_str());
    }
    // The comparison had something to compare, with drafts both accepted
    // and rejected.
    EXPECT_GT(compared, 100u);
    EXPECT_GT(accepted, 0u);
    EXPECT_LT(accepted, drafted);
}

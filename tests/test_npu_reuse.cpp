// The batched pass keeps the engine's packed input for k and v (after q)
// and for up (after gate). These tests take the group's leader off the
// engine while the engine still takes the followers, so that the engine
// holds an older packing of the same row buffer (the previous layer's or
// the previous chunk's rows): q past ORVEX_NPU_MAXN, q wider than the
// engine's widest N, and an f16 gate with an f16 output projection (the
// last product on the engine before up is then v, on the same buffer, the
// same shape). A fourth case keeps every product on an int4 engine with
// AWQ factors, so that q, k and v pack the same rows differently. Each
// case, for models of every architecture: every verified row's logits
// against the one-token pass over the CPU reference routes (the same
// quantised weights and numerics without an engine; not for int4, whose
// half-float input the reference does not take) and against the one-token
// pass on the same engine, and orvex_run's speculation giving the text of
// plain greedy decoding on the engine.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/llama.h"
#include "core/llama_batch.h"
#include "core/llama_forward.h"
#include "core/llama_route.h"
#include "npu/npudev.h"
#include "support/model_writer.h"
#include "support/testutil.h"

using namespace orvex_test;

namespace {

const std::vector<const char *> kSwitches = {
    "ORVEX_NPU", "ORVEX_NPU_QUANT", "ORVEX_NO_QACT", "ORVEX_NPU_NOGROUP", "ORVEX_NPU_MIN_MAC", "ORVEX_NPU_MAXN",
    "ORVEX_NPU_KMAX", "ORVEX_NPU_W4_GROUP", "ORVEX_NPU_KMAX_AUTO", "ORVEX_NPU_ROWSPLIT", "ORVEX_NPU_ONLY",
    "ORVEX_NPU_VERBOSE", "ORVEX_NPU_ROWS_MAX", "ORVEX_NPU_REPORT", "ORVEX_CALIB", "ORVEX_CALIB_X",
    "ORVEX_CALIB_N", "ORVEX_NPU_W4", "ORVEX_NPU_W4V", "ORVEX_NPU_CACHE", "ORVEX_NO_WCACHE", "ORVEX_NPU_OUT8",
    "ORVEX_STAGES", "ORVEX_ACT_EAGER", "ORVEX_NPU_A16", "ORVEX_THREADS", "ORVEX_NPU_DEFER_READ",
    "ORVEX_NPU_DEFER_CHECK", "ORVEX_ATTN_BLOCK", "ORVEX_KV_BITS", "ORVEX_KV_POSMAJOR", "ORVEX_BATCH_FORCE",
    "ORVEX_REUSE_SITES", "ORVEX_NPU_REUSE", "ORVEX_DEFER_SITE", "ORVEX_PREFILL_GROUPED", "ORVEX_NPU_AWQ",
    "ORVEX_NPU_AWQ_LAYERS", "ORVEX_NPU_AWQ_ONLY", "ORVEX_NPU_AWQ_MAP", "ORVEX_NPU_AWQ_WEIGHTMEANS",
    "ORVEX_NPU_AWQ_SHARE", "ORVEX_NPU_AWQ_BATCH", "ORVEX_AWQ_STATS", "ORVEX_SPEC", "ORVEX_LOGIT_DUMP",
    "ORVEX_PREFILL_CHUNK", "ORVEX_PREFILL_ONECHUNK", "ORVEX_NO_BATCH_PREFILL", "ORVEX_NPU_W4_M8", "ORVEX_NPU_W4_BATCH",
    "ORVEX_NPU_W4_ANYM"};

EnvList with_engine(EnvList e) {
    e.push_back({"ORVEX_THREADS", "2"});
    e.push_back({"ORVEX_NPU_QUANT", "1"});
    e.push_back({"ORVEX_NPU", "1"});
    // Only a fault may retire the engine.
    e.push_back({"ORVEX_NPU_SLOW_US", "20000000"});
    return npusim_env(e);
}

// The model shapes of the cases.
enum Shape { PLAIN, WIDE_Q, F16_GATE };

std::string model_for(const std::string &arch, Shape shape) {
    ModelOptions o = tiny_options(arch);
    o.type = TT_Q8_0;
    // (Seeds whose one-token rows on the engine keep within the bound of
    // the CPU reference: on some random weights an activation code that
    // rounds the other way moves the logits by more.)
    o.seed = shape == WIDE_Q ? 42 : 38;
    if (shape == WIDE_Q) {
        // Width 448: q, the output projection and down have 448 rows, past
        // the engine's widest N (the vocabulary's: 311, or 388 for the
        // SentencePiece ones); k and v have 224, gate and up 96. The last
        // product on the engine before a layer's k is then the previous
        // layer's up, on the same row buffer and of the same shape.
        o.n_embd = 448;
        o.head_dim = 112;
        if (arch == "gemma4") o.head_dim_swa = 112;
    }
    GgufWriter w;
    const ModelLayout lay = build_tiny_model(w, o);
    if (shape == F16_GATE)
        for (size_t l = 0; l < lay.is_swa.size(); l++)
            for (const char *t : {"ffn_gate.weight", "attn_output.weight"}) {
                GgufWriter::Tensor *x = find_tensor(w, "blk." + std::to_string(l) + "." + t);
                if (!x) continue;
                uint64_t n = 1;
                for (uint64_t d : x->dims) n *= d;
                const std::vector<float> v = dequantize(x->type, x->data.data(), (size_t)n);
                x->type = TT_F16;
                x->data = quantize(TT_F16, v.data(), v.size());
            }
    const std::string path = temp_dir() + "/reuse_" + arch + "_" + std::to_string((int)shape) + ".gguf";
    EXPECT_TRUE(w.write(path)) << path;
    return path;
}

// n tokens spread over the vocabulary.
std::vector<int32_t> tokens_for(uint32_t n_vocab, int n) {
    std::vector<int32_t> t((size_t)n);
    for (int i = 0; i < n; i++) t[(size_t)i] = 1 + (int32_t)(((uint32_t)i * 5u + 2u) % (n_vocab - 1));
    return t;
}

const int kTokens = 17;

// In the child: the tokens one at a time through llama_forward when
// TEST_BATCHED is unset, else verified in two batched passes of 9 and 8
// rows (the second starts with the first's packing on the engine). Every
// row's logits go to TEST_DUMP. Prints how many layers had their leader
// off the engine while the engine took a follower.
void child_body() {
    llama_model m;
    ASSERT_EQ(llama_load(&m, getenv("TEST_MODEL")), 0);
    llama_state *s = llama_state_new(&m, 64);
    ASSERT_NE(s, nullptr);
    const std::vector<int32_t> toks = tokens_for(m.n_vocab, kTokens);
    const size_t V = m.n_vocab;
    std::vector<float> all((size_t)kTokens * V, NAN);
    if (!getenv("TEST_BATCHED")) {
        for (int i = 0; i < kTokens; i++) {
            const float *lg = llama_forward(s, toks[(size_t)i], i);
            ASSERT_NE(lg, nullptr) << i;
            memcpy(&all[(size_t)i * V], lg, V * sizeof(float));
        }
    } else {
        ASSERT_EQ(llama_verify_batch(s, &m, &toks[0], 9, 0, &all[0]), 0);
        ASSERT_EQ(llama_verify_batch(s, &m, &toks[9], kTokens - 9, 9, &all[9 * V]), 0);
    }
    FILE *f = fopen(getenv("TEST_DUMP"), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(all.data(), sizeof(float), all.size(), f);
    fclose(f);
    unsigned q_off = 0, gate_off = 0;
    for (uint32_t l = 0; l < m.n_layer; l++) {
        const llama_layer *ly = &m.layers[l];
        if (ly->wk && npu_id_for(s, ly->wq) < 0 && npu_id_for(s, ly->wk) >= 0) q_off++;
        if (npu_id_for(s, ly->ffn_gate) < 0 && npu_id_for(s, ly->ffn_up) >= 0) gate_off++;
    }
    orvex_npu *e = llama_npu_engine(s);
    uint64_t reused = 0, packed = 0, why[5] = {0};
    orvex_npu_reuse_stats(e, &reused, &packed, why);
    printf("@engine=%d q_off=%u gate_off=%u reused=%llu awq_missed=%llu retired=%d outstanding=%u\n", e ? 1 : 0,
           q_off, gate_off, (unsigned long long)reused, (unsigned long long)why[4], e ? (int)e->retired : 0,
           s->n_deferred);
    llama_state_free(s);
    llama_free(&m);
}

unsigned field(const std::string &out, const char *name) {
    const size_t p = out.find(name);
    return p == std::string::npos ? ~0u : (unsigned)strtoul(out.c_str() + p + strlen(name), nullptr, 10);
}

std::string long_prompt() {
    std::string s;
    for (int i = 0; i < 3; i++) s += "the capital of france is paris, and rome is in italy. ";
    return s;
}

RunResult run(const std::string &model, const std::vector<std::string> &args, const EnvList &env) {
    std::vector<std::string> argv = {program_path("orvex_run"), model};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, with_engine(unset_env(kSwitches, env)));
}

std::string text_of(const RunResult &r) { return r.out.substr(0, r.out.find("\n\n[load")); }

}  // namespace

TEST(NpuReuse, FollowersOfALeaderOffTheEngine) {
    if (in_child()) {
        child_body();
        return;
    }
    const char *archs[] = {"llama", "qwen2", "qwen3", "gemma3", "gemma4", "phi3", "smollm3"};
    // int4 weights with AWQ factors from the weights' column means (each
    // tensor has its own); batches of 8 rows allowed, as the accelerator
    // model has no rail to read.
    const EnvList awq = {{"ORVEX_NPU_W4V", "1"},
                         {"ORVEX_NPU_AWQ", "0.5"},
                         {"ORVEX_NPU_AWQ_WEIGHTMEANS", "1"},
                         {"ORVEX_NPU_W4_M8", "1"}};
    struct Case {
        const char *what;
        Shape shape;
        EnvList env;           // for the references and the engine
        EnvList engine;        // for the engine only
        bool q_off, gate_off;  // the leader that must be off the engine
        bool cpu_ref;          // the CPU reference has the engine's numerics
        bool awq;              // q, k and v carry factors of their own
    } cases[] = {
        {"q past ORVEX_NPU_MAXN", PLAIN, {}, {{"ORVEX_NPU_MAXN", "48"}}, true, false, true, false},
        {"q wider than the engine", WIDE_Q, {}, {}, true, false, true, false},
        // (Without grouping: a one-token group takes an f16 weight to the
        // engine, which the batched products never do, so greedy steps and
        // verification would take the gate with different numerics.)
        {"an f16 gate and output projection", F16_GATE, {{"ORVEX_NPU_NOGROUP", "1"}}, {}, false, true, true, false},
        // The int4 engine's half-float input is not the CPU reference's:
        // here the reference is the one-token pass on the engine alone.
        {"AWQ factors on an int4 engine", PLAIN, awq, {}, false, false, false, true},
    };
    for (const Case &c : cases)
        for (const char *arch : archs) {
            // phi3's gate and up are one tensor: neither goes without the other.
            if (c.shape == F16_GATE && !strcmp(arch, "phi3")) continue;
            const std::string what = std::string(arch) + ", " + c.what;
            const std::string model = model_for(arch, c.shape);
            EnvList engine_env = c.env;
            engine_env.insert(engine_env.end(), c.engine.begin(), c.engine.end());
            // The children: the one-token pass on the CPU reference routes
            // and on the engine, then the batched pass on the engine.
            struct Child {
                const char *what;
                bool engine, batched;
                std::vector<float> rows;
                std::string out;
            } runs[] = {{"one-token, CPU reference", false, false, {}, {}},
                        {"one-token, engine", true, false, {}, {}},
                        {"batched, engine", true, true, {}, {}}};
            for (Child &ch : runs) {
                if (!ch.engine && !c.cpu_ref) continue;
                const std::string dump = temp_dir() + "/reuse.rows";
                EnvList e = ch.engine ? engine_env : c.env;
                e.push_back({"TEST_MODEL", model});
                e.push_back({"TEST_DUMP", dump});
                if (ch.batched) e.push_back({"TEST_BATCHED", "1"});
                e = unset_env(kSwitches, e);
                if (!ch.engine) {
                    e.push_back({"ORVEX_THREADS", "2"});
                    e.push_back({"ORVEX_NPU_QUANT", "1"});
                }
                RunResult r = run_self(current_test(), ch.engine ? with_engine(e) : e);
                ASSERT_EQ(r.status, 0) << what << ", " << ch.what << "\n" << r.out << r.err;
                EXPECT_EQ(r.err.find("contract violation"), std::string::npos) << what << "\n" << r.err;
                ASSERT_NE(r.out.find(ch.engine ? "@engine=1 " : "@engine=0 "), std::string::npos)
                    << what << ", " << ch.what << "\n" << r.out << r.err;
                if (ch.engine) {
                    EXPECT_NE(r.out.find(" retired=0 outstanding=0\n"), std::string::npos) << what << "\n" << r.out;
                }
                ch.rows = read_floats(dump);
                ch.out = r.out;
                ASSERT_FALSE(ch.rows.empty()) << what << ", " << ch.what;
            }
            const Child &b = runs[2];
            // The leader is off the engine in some layer while the engine
            // takes its follower there; or, for AWQ, nothing is off.
            const unsigned q_off = field(b.out, " q_off="), gate_off = field(b.out, " gate_off=");
            if (c.q_off) {
                EXPECT_GT(q_off, 0u) << what << "\n" << b.out;
            } else {
                EXPECT_EQ(q_off, 0u) << what << "\n" << b.out;
            }
            if (c.gate_off) {
                EXPECT_GT(gate_off, 0u) << what << "\n" << b.out;
            } else {
                EXPECT_EQ(gate_off, 0u) << what << "\n" << b.out;
            }
            // With AWQ, k and v meet q's packing of their own rows, made
            // with q's factors.
            if (c.awq) {
                EXPECT_GT(field(b.out, " awq_missed="), 0u) << what << "\n" << b.out;
            }
            // Every batched row within the bound of the one-token reference
            // test, 1e-5 of the row's largest logit, of each reference.
            for (int ri = 0; ri < 2; ri++) {
                const Child &ref = runs[ri];
                if (ref.rows.empty()) continue;
                ASSERT_EQ(b.rows.size(), ref.rows.size()) << what;
                const size_t V = ref.rows.size() / kTokens;
                double worst_case = 0;
                for (int row = 0; row < kTokens; row++) {
                    double worst = 0, scale = 0;
                    size_t bad = 0;
                    for (size_t i = 0; i < V; i++) {
                        const double a = ref.rows[(size_t)row * V + i], g = b.rows[(size_t)row * V + i];
                        if (!std::isfinite(a) || !std::isfinite(g)) bad++;
                        worst = std::max(worst, fabs(a - g));
                        scale = std::max(scale, fabs(a));
                    }
                    ASSERT_GT(scale, 0.0) << what << " row " << row;
                    ASSERT_EQ(bad, 0u) << what << " row " << row;
                    EXPECT_LE(worst, 1e-5 * scale) << what << ", against " << ref.what << ", row " << row;
                    worst_case = std::max(worst_case, worst / scale);
                }
                printf("%s: against %s, largest difference %.3g of the row's largest logit\n", what.c_str(),
                       ref.what, worst_case);
            }
            // Speculation verifies its drafts with the batched pass: the
            // text of plain greedy decoding on the same engine.
            const std::vector<std::string> args = {"-p", long_prompt(), "-n", "24", "--ignore-eos"};
            std::vector<std::string> sargs = args;
            sargs.insert(sargs.end(), {"--spec", "4"});
            RunResult g = run(model, args, engine_env), sp = run(model, sargs, engine_env);
            ASSERT_EQ(g.status, 0) << what << "\n" << g.err;
            ASSERT_EQ(sp.status, 0) << what << "\n" << sp.err;
            EXPECT_NE(sp.err.find("orvex: prompt batched"), std::string::npos) << what << "\n" << sp.err;
            EXPECT_EQ(sp.err.find("contract violation"), std::string::npos) << what << "\n" << sp.err;
            EXPECT_EQ(text_of(sp), text_of(g)) << what;
            unsigned verified = 0;
            const size_t at = sp.out.find("[spec k=4: ");
            ASSERT_NE(at, std::string::npos) << what << "\n" << sp.out;
            ASSERT_EQ(sscanf(sp.out.c_str() + at, "[spec k=4: %*u passes, %*u plain, %u speculative", &verified), 1);
            EXPECT_GT(verified, 0u) << what << "\n" << sp.out;
        }
}

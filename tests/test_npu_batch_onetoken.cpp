// The batched pass on the engine (the accelerator model, strict) against the
// one-token pass over the CPU reference routes (ORVEX_NPU_QUANT=1 without an
// engine: the same quantised weights and the same numerics on the CPU):
// every row's logits of chunked verification, for random models of every
// architecture, with the read deferral on and off and with the row split.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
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
    "ORVEX_NPU_DEFER_CHECK", "ORVEX_ATTN_BLOCK", "ORVEX_KV_BITS", "ORVEX_KV_POSMAJOR", "ORVEX_BATCH_FORCE"};

RunResult child(const EnvList &env, bool sim) {
    EnvList e = unset_env(kSwitches, env);
    e.push_back({"ORVEX_THREADS", "2"});
    e.push_back({"ORVEX_NPU_QUANT", "1"});
    // Only a fault may retire the engine: a loaded machine or the emulator
    // must not trip the watchdog on a tiny call.
    if (sim) e.push_back({"ORVEX_NPU_SLOW_US", "20000000"});
    if (sim) e = npusim_env(e);
    return run_self(current_test(), e);
}

// n tokens spread over the vocabulary.
std::vector<int32_t> tokens_for(uint32_t n_vocab, int n) {
    std::vector<int32_t> t((size_t)n);
    for (int i = 0; i < n; i++) t[(size_t)i] = 1 + (int32_t)(((uint32_t)i * 7u + 3u) % (n_vocab - 1));
    return t;
}

// In the child: TEST_CHUNKS empty feeds the tokens one at a time through
// llama_forward; otherwise a comma list of chunk lengths, each verified in
// one batched pass (or prefilled, written "p<n>"). The rows' logits go to
// TEST_DUMP in order; a prefill's rows before its last stay NaN.
void child_body() {
    llama_model m;
    ASSERT_EQ(llama_load(&m, getenv("TEST_MODEL")), 0);
    llama_state *s = llama_state_new(&m, 64);
    ASSERT_NE(s, nullptr);
    const int n = atoi(getenv("TEST_N"));
    const std::vector<int32_t> toks = tokens_for(m.n_vocab, n);
    const size_t V = m.n_vocab;
    std::vector<float> all((size_t)n * V, NAN);
    const char *chunks = getenv("TEST_CHUNKS");
    int done = 0;
    if (!chunks || !*chunks) {
        for (int i = 0; i < n; i++) {
            const float *lg = llama_forward(s, toks[(size_t)i], i);
            ASSERT_NE(lg, nullptr) << i;
            memcpy(&all[(size_t)i * V], lg, V * sizeof(float));
        }
        done = n;
    } else {
        for (const char *p = chunks; *p;) {
            // "p<n>": a prefill, which gives its last row's logits only.
            const bool prefill = *p == 'p';
            if (prefill) p++;
            const int c = atoi(p);
            ASSERT_GT(c, 1);
            ASSERT_LE(done + c, n);
            if (prefill) {
                ASSERT_EQ(llama_prefill_batch(s, &m, &toks[(size_t)done], c, done), 0) << "chunk at " << done;
                memcpy(&all[(size_t)(done + c - 1) * V], s->logits, V * sizeof(float));
            } else {
                ASSERT_EQ(llama_verify_batch(s, &m, &toks[(size_t)done], c, done, &all[(size_t)done * V]), 0)
                    << "chunk at " << done;
            }
            done += c;
            EXPECT_EQ(s->n_past, done);
            while (*p && *p != ',') p++;
            if (*p == ',') p++;
        }
    }
    ASSERT_EQ(done, n);
    FILE *f = fopen(getenv("TEST_DUMP"), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(all.data(), sizeof(float), all.size(), f);
    fclose(f);
    orvex_npu *e = llama_npu_engine(s);
    printf("@engine=%d batched=%d calls=%llu fell=%llu retired=%d outstanding=%u\n", e ? 1 : 0,
           e ? orvex_npu_batch_wall(e, 0) > 0 : 0, (unsigned long long)(e ? e->calls : 0),
           (unsigned long long)bmm_fell_rows, e ? (int)e->retired : 0, s->n_deferred);
    llama_state_free(s);
    llama_free(&m);
}

}  // namespace

// The engine's batched rows against the reference's one-token rows. With
// one K slice per row at these widths the batched path quantises each row
// as the one-token path does, so the rows take the one-token numerics:
// exact int8 sums, single-precision scaling against the reference's double,
// a few ulp a product; 1e-5 of the row's largest logit leaves room for a
// changed rounding of an activation code downstream.
TEST(NpuBatchedOneToken, EveryRowMatchesTheReferenceRoutes) {
    if (in_child()) {
        child_body();
        return;
    }
    const char *archs[] = {"llama", "qwen2", "qwen3", "gemma3", "gemma4", "phi3", "smollm3"};
    const int n = 17;
    struct Mode {
        const char *what;
        EnvList env;
    } modes[] = {
        {"deferral on (default)", {}},
        {"deferral off", {{"ORVEX_NPU_DEFER_READ", "0"}}},
        {"rowsplit 4", {{"ORVEX_NPU_ROWSPLIT", "4"}}},
        {"rowsplit 4, deferral off", {{"ORVEX_NPU_ROWSPLIT", "4"}, {"ORVEX_NPU_DEFER_READ", "0"}}},
    };
    // An odd chunk (its last row alone), even ones, a long one, and a
    // prefill followed by verification.
    const char *chunkings[] = {"9,8", "2,3,12", "p10,7"};
    // The rows a chunking gives logits for: all but a prefill's earlier rows.
    auto rows_given = [](const char *ch, int total) {
        std::vector<bool> given((size_t)total, true);
        int at = 0;
        for (const char *p = ch; *p;) {
            const bool prefill = *p == 'p';
            if (prefill) p++;
            const int c = atoi(p);
            for (int i = 0; prefill && i < c - 1 && at + i < total; i++) given[(size_t)(at + i)] = false;
            at += c;
            while (*p && *p != ',') p++;
            if (*p == ',') p++;
        }
        return given;
    };
    double worst_seen = 0;
    for (const char *arch : archs)
        for (int padded = 0; padded < 2; padded++) {
            // The tiny vocabularies end in a partly filled block of 32 output
            // rows, which the engine leaves to the CPU: verification's output
            // head then runs row by row on the CPU reference route. The padded
            // variant fills the last block with extra tokens, so that the head
            // runs batched on the engine too.
            ModelOptions o = tiny_options(arch);
            o.type = TT_Q8_0;
            o.seed = 21;
            const std::string path = temp_dir() + "/ot_" + arch + (padded ? "_pad" : "") + ".gguf";
            ASSERT_TRUE(write_tiny_model(path, o)) << arch;
            if (padded) {
                llama_model probe;
                testing::internal::CaptureStderr();
                const int rc = llama_load(&probe, path.c_str());
                testing::internal::GetCapturedStderr();
                ASSERT_EQ(rc, 0) << arch;
                const uint32_t V0 = probe.n_vocab;
                llama_free(&probe);
                for (uint32_t i = 0; (V0 + i) % 32 != 0; i++)
                    o.extra_tokens.push_back("<pad" + std::to_string(i) + ">");
                ASSERT_TRUE(write_tiny_model(path, o)) << arch;
            }
            const std::string dr = temp_dir() + "/" + arch + ".one";
            RunResult r = child({{"TEST_MODEL", path}, {"TEST_N", std::to_string(n)}, {"TEST_DUMP", dr}}, false);
            ASSERT_EQ(r.status, 0) << arch << "\n" << r.out << r.err;
            ASSERT_NE(r.out.find("@engine=0 batched=0"), std::string::npos) << arch << "\n" << r.out;
            const std::vector<float> ref = read_floats(dr);
            ASSERT_FALSE(ref.empty());
            ASSERT_EQ(ref.size() % n, 0u);
            const size_t V = ref.size() / n;
            if (padded) {
                ASSERT_EQ(V % 32, 0u) << arch;
            } else {
                ASSERT_NE(V % 32, 0u) << arch;
            }
            for (const Mode &md : modes)
                for (const char *ch : chunkings) {
                    const std::string what =
                        std::string(arch) + (padded ? " padded" : "") + ", " + md.what + ", chunks " + ch;
                    const std::string dn = temp_dir() + "/" + arch + ".npu";
                    EnvList e = md.env;
                    e.push_back({"TEST_MODEL", path});
                    e.push_back({"TEST_N", std::to_string(n)});
                    e.push_back({"TEST_DUMP", dn});
                    e.push_back({"TEST_CHUNKS", ch});
                    e.push_back({"ORVEX_NPU", "1"});
                    RunResult b = child(e, true);
                    ASSERT_EQ(b.status, 0) << what << "\n" << b.out << b.err;
                    EXPECT_EQ(b.err.find("contract violation"), std::string::npos) << what << "\n" << b.err;
                    // The products ran batched on the engine, nothing retired,
                    // nothing left deferred. Rows that fell back to the CPU: the
                    // unpadded head's, one a row, and nothing else (gemma4's
                    // per-layer input products have shapes the engine refuses).
                    EXPECT_NE(b.out.find("@engine=1 batched=1 "), std::string::npos) << what << "\n" << b.out << b.err;
                    const size_t fp = b.out.find(" fell=");
                    ASSERT_NE(fp, std::string::npos) << what << "\n" << b.out;
                    const unsigned long long fell = strtoull(b.out.c_str() + fp + 6, nullptr, 10);
                    const std::vector<bool> given = rows_given(ch, n);
                    const int prefilled = (int)std::count(given.begin(), given.end(), false);
                    // The verified rows' head: every row of the chunks but the prefills'.
                    const unsigned long long head_rows = (unsigned long long)(n - prefilled - (prefilled ? 1 : 0));
                    if (strcmp(arch, "gemma4") != 0) {
                        EXPECT_EQ(fell, padded ? 0ull : head_rows) << what << "\n" << b.out << b.err;
                    }
                    EXPECT_NE(b.out.find(" retired=0 outstanding=0\n"), std::string::npos) << what << "\n" << b.out;
                    const std::vector<float> got = read_floats(dn);
                    ASSERT_EQ(got.size(), ref.size()) << what;
                    for (int row = 0; row < n; row++) {
                        if (!given[(size_t)row]) continue;
                        double worst = 0, scale = 0;
                        size_t bad = 0;
                        for (size_t i = 0; i < V; i++) {
                            const double a = ref[(size_t)row * V + i], g = got[(size_t)row * V + i];
                            if (!std::isfinite(a) || !std::isfinite(g)) bad++;
                            worst = max_of(worst, fabs(a - g));
                            scale = max_of(scale, fabs(a));
                        }
                        ASSERT_GT(scale, 0.0) << what << " row " << row;
                        ASSERT_EQ(bad, 0u) << what << " row " << row;
                        EXPECT_LE(worst, 1e-5 * scale) << what << " row " << row;
                        worst_seen = max_of(worst_seen, worst / scale);
                    }
                }
        }
    printf("largest difference seen: %.3g of the row's largest logit\n", worst_seen);
}

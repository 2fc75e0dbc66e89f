// The language model on the NPU, end to end: orvex_run with the engine on
// the accelerator model (strict) against the CPU reference routes (the same
// quantised weights on the CPU, no engine): the scripted model's greedy
// tokens exactly, random models' logits after the prompt within the
// products' bound, int8 and int4 engines, injected faults part-way, and the
// engine's report showing that the products ran on the model.
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/gguf_writer.h"
#include "support/model_writer.h"
#include "support/scripted_model.h"
#include "support/testutil.h"

using namespace orvex_test;

namespace {

const std::vector<const char *> kSwitches = {
    "ORVEX_NPU", "ORVEX_NPU_QUANT", "ORVEX_NO_QACT", "ORVEX_NPU_NOGROUP", "ORVEX_NPU_MIN_MAC", "ORVEX_NPU_MAXN",
    "ORVEX_NPU_KMAX", "ORVEX_NPU_W4_GROUP", "ORVEX_NPU_KMAX_AUTO", "ORVEX_NPU_ROWSPLIT", "ORVEX_NPU_ONLY",
    "ORVEX_NPU_VERBOSE", "ORVEX_NPU_ROWS_MAX", "ORVEX_NPU_REPORT", "ORVEX_CALIB", "ORVEX_CALIB_X", "ORVEX_NPU_W4",
    "ORVEX_NPU_W4V", "ORVEX_NPU_A16", "ORVEX_NPU_OUT8", "ORVEX_STAGES", "ORVEX_NPU_CACHE", "ORVEX_LOGIT_DUMP",
    "ORVEX_NPU_W4_ONLY", "ORVEX_NPU_CPU_FRAC"};

struct Script {
    std::string path;
    ScriptedModel m;
};

// The scripted model with int8 (q8_0) matrices and output, saying its
// script over and over (no end token), so any number of tokens is greedy
// and known.
const Script &scripted() {
    static Script s;
    if (s.path.empty()) {
        s.path = temp_dir() + "/scripted_q8.gguf";
        ScriptOptions o;
        o.type = TT_Q8_0;
        o.output_type = TT_Q8_0;
        o.end_with_eos = false;
        EXPECT_TRUE(write_scripted_model(s.path, o, &s.m));
    }
    return s;
}

RunResult run(const std::string &model, const std::vector<std::string> &args, const EnvList &env, bool sim) {
    std::vector<std::string> argv = {program_path("orvex_run"), model};
    argv.insert(argv.end(), args.begin(), args.end());
    EnvList e = unset_env(kSwitches, env);
    e.push_back({"ORVEX_THREADS", "2"});
    // The prompt a token at a time, so that these runs exercise the
    // one-token route and its watchdog at the calls counted here (batched
    // prefill on the engine is tested in test_npu_run).
    e.push_back({"ORVEX_NO_BATCH_PREFILL", "1"});
    // Only the injected faults may retire the engine: the watchdog's
    // allowance is far above what a loaded machine takes for a tiny call.
    if (sim) e.push_back({"ORVEX_NPU_SLOW_US", "20000000"});
    if (sim) e = npusim_env(e);
    return run_program(argv, e);
}

// The engine's report says the products ran on the model: submits, tasks
// and megabytes above zero and no "NOTHING RAN" line.
void expect_ran_on_model(const std::string &err, const std::string &what, bool tiny = false) {
    EXPECT_NE(err.find("orvex: NPU open, routing tensors with n <= "), std::string::npos) << what << "\n" << err;
    EXPECT_EQ(err.find("NOTHING RAN ON THE HARDWARE"), std::string::npos) << what << "\n" << err;
    unsigned tensors = 0;
    unsigned long long slices = 0, submits = 0;
    double mb = 0;
    size_t p = err.find("orvex NPU: ");
    bool found = false;
    while (p != std::string::npos) {
        if (sscanf(err.c_str() + p, "orvex NPU: %u tensors, %llu slices, %llu submits, %lf MB per submit", &tensors,
                   &slices, &submits, &mb) == 4) {
            found = true;
            break;
        }
        p = err.find("orvex NPU: ", p + 1);
    }
    ASSERT_TRUE(found) << what << "\n" << err;
    EXPECT_GT(tensors, 0u) << what;
    EXPECT_GT(slices, 0u) << what;
    EXPECT_GT(submits, 0u) << what;
    // Tiny int4 tensors move less than the two decimals show.
    if (!tiny) {
        EXPECT_GT(mb, 0.0) << what;
    }
    EXPECT_NE(err.find(" ms in the hardware path, "), std::string::npos) << what;
}

size_t count_of_line(const std::string &s, const std::string &what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
    return n;
}

}  // namespace

// Greedy tokens of the scripted model: the engine (int8 and int4) against
// the CPU reference, at least 32 tokens.
TEST(NpuEndToEnd, ScriptedTokensMatchTheReference) {
    const Script &s = scripted();
    const std::vector<std::string> args = {"-p", "The capital of France is", "-n", "40", "-q"};
    struct Case {
        const char *what;
        EnvList env;
    } cases[] = {
        {"int8", {}},
        {"int4", {{"ORVEX_NPU_W4V", "1"}}},
        {"int4, float activations", {{"ORVEX_NPU_W4V", "1"}, {"ORVEX_NPU_A16", "1"}}},
    };
    for (const Case &c : cases) {
        EnvList ref = c.env, npu = c.env;
        ref.push_back({"ORVEX_NPU_QUANT", "1"});
        ref.push_back({"ORVEX_NPU_CACHE", temp_dir() + "/ref.wq"});
        npu.push_back({"ORVEX_NPU_QUANT", "1"});
        npu.push_back({"ORVEX_NPU", "1"});
        npu.push_back({"ORVEX_NPU_CACHE", temp_dir() + "/npu.wq"});
        RunResult r = run(s.path, args, ref, false);
        ASSERT_EQ(r.status, 0) << c.what << "\n" << r.err;
        RunResult n = run(s.path, args, npu, true);
        ASSERT_EQ(n.status, 0) << c.what << "\n" << n.err;
        // The generated text, without the timing lines after it.
        const std::string rt = r.out.substr(0, r.out.find("\n\n[load")), nt = n.out.substr(0, n.out.find("\n\n[load"));
        EXPECT_FALSE(rt.empty());
        EXPECT_EQ(nt, rt) << c.what << "\n" << n.err;
        EXPECT_NE(r.out.find("gen 40 tok"), std::string::npos) << r.out;
        EXPECT_NE(n.out.find("gen 40 tok"), std::string::npos) << n.out;
        EXPECT_NE(r.out.find(s.m.text.substr(0, 20)), std::string::npos) << c.what << "\n" << r.out;
        expect_ran_on_model(n.err, c.what, c.env.size() > 0);
        EXPECT_EQ(r.err.find("orvex: NPU open"), std::string::npos) << r.err;
    }
}

// Random models of every architecture with int8 weights: the logits after
// the prompt agree with the CPU reference's.
TEST(NpuEndToEnd, RandomModelsLogits) {
    const char *archs[] = {"llama", "qwen2", "qwen3", "gemma3", "gemma4", "phi3", "smollm3"};
    for (int w4 = 0; w4 < 3; w4++)
    for (const char *arch : archs) {
        const std::string path = temp_dir() + "/rand_" + arch + ".gguf";
        ModelOptions o = tiny_options(arch);
        o.type = TT_Q8_0;
        o.seed = 3;
        ASSERT_TRUE(write_tiny_model(path, o)) << arch;
        const std::string dr = temp_dir() + "/" + arch + ".ref", dn = temp_dir() + "/" + arch + ".npu";
        const std::vector<std::string> args = {"-p", "hello world, this is a test", "--logits", "3", "-q"};
        EnvList base = {{"ORVEX_NPU_QUANT", "1"}};
        if (w4) base.push_back({"ORVEX_NPU_W4V", "1"});
        if (w4 == 2) base.push_back({"ORVEX_NPU_A16", "1"});
        EnvList er = base, en = base;
        er.push_back({"ORVEX_LOGIT_DUMP", dr});
        en.push_back({"ORVEX_LOGIT_DUMP", dn});
        en.push_back({"ORVEX_NPU", "1"});
        RunResult r = run(path, args, er, false);
        ASSERT_EQ(r.status, 0) << arch << "\n" << r.err;
        RunResult n = run(path, args, en, true);
        ASSERT_EQ(n.status, 0) << arch << "\n" << n.err;
        expect_ran_on_model(n.err, arch, w4);
        std::vector<float> a = read_floats(dr), b = read_floats(dn);
        ASSERT_EQ(a.size(), b.size()) << arch;
        ASSERT_FALSE(a.empty()) << arch;
        double worst = 0, scale = 0;
        for (size_t i = 0; i < a.size(); i++) {
            worst = max_of(worst, fabs((double)a[i] - b[i]));
            scale = max_of(scale, fabs((double)a[i]));
        }
        // int8 engine: exact int8 sums, single-precision scaling against the
        // reference's double: a few ulp a product, 1e-5 leaves room for a
        // changed rounding of one activation code downstream. int4 engine:
        // half-float activations against int8 codes, up to half an int8
        // step (1/254 of the largest |x|) a product, or against float ones
        // (ORVEX_NPU_A16) 2^-11 relative; over the pass's chain of products
        // and norms that gives the 10% and 1% below (5% and 0.3% seen).
        const double tol = w4 == 0 ? 1e-5 : w4 == 1 ? 0.1 : 0.01;
        EXPECT_LE(worst, tol * scale) << arch << " " << w4;
        // The greedy token agrees wherever the reference's margin between
        // its first and second logit exceeds twice the bound.
        size_t top = 0;
        for (size_t i = 1; i < a.size(); i++)
            if (a[i] > a[top]) top = i;
        double second = -INFINITY;
        for (size_t i = 0; i < a.size(); i++)
            if (i != top && a[i] > second) second = a[i];
        size_t top_n = 0;
        for (size_t i = 1; i < b.size(); i++)
            if (b[i] > b[top_n]) top_n = i;
        if (a[top] - second > 2 * tol * scale) {
            EXPECT_EQ(top_n, top) << arch << " " << w4;
        }
        printf("%s %-8s max |logit| %.4g, max difference %.3g (%.3g relative)\n", w4 == 2 ? "a16 " : w4 ? "int4" : "int8", arch, scale, worst, worst / scale);
    }
}

// A fault part-way through the run: the engine retires (with its line for a
// job that never completes or a failed one-token submit), the rest runs on
// the CPU, and the tokens are still the reference's.
TEST(NpuEndToEnd, FaultsPartWayKeepTheTokens) {
    const Script &s = scripted();
    const std::vector<std::string> args = {"-p", "The capital of France is", "-n", "36", "-q"};
    RunResult r = run(s.path, args, {{"ORVEX_NPU_QUANT", "1"}}, false);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string want = r.out.substr(0, r.out.find("\n\n[load"));
    struct Case {
        const char *what;
        EnvList env;
        const char *line;  // the engine's retirement line
    } cases[] = {
        // The one-token wait gives up after 2 s; this job never ends before.
        {"a job that never completes at call 20", {{"NPUSIM_HANG", "20"}, {"NPUSIM_HANG_MS", "4000"}},
         "orvex: the NPU stopped answering on a "},
        {"a failed single submit at call 31", {{"NPUSIM_FAIL_SUBMIT", "31"}, {"ORVEX_NPU_NOGROUP", "1"}},
         "orvex: the NPU stopped answering on a 1 task submit (K="},
        {"a failed group submit at call 31", {{"NPUSIM_FAIL_SUBMIT", "31"}}, "task group submit failed on device "},
        {"a failed first submit", {{"NPUSIM_FAIL_SUBMIT", "1"}}, "task group submit failed on device "},
    };
    for (const Case &c : cases) {
        EnvList e = c.env;
        e.push_back({"ORVEX_NPU_QUANT", "1"});
        e.push_back({"ORVEX_NPU", "1"});
        RunResult n = run(s.path, args, e, true);
        ASSERT_EQ(n.status, 0) << c.what << "\n" << n.err;
        EXPECT_EQ(n.out.substr(0, n.out.find("\n\n[load")), want) << c.what << "\n" << n.err;
        EXPECT_NE(n.out.find("gen 36 tok"), std::string::npos) << c.what << "\n" << n.out;
        EXPECT_EQ(count_of_line(n.err, c.line), 1u) << c.what << "\n" << n.err;
        EXPECT_NE(n.err.find("(RETIRED: it stopped answering)"), std::string::npos) << c.what << "\n" << n.err;
    }
}

// A job slower than the engine's wait (2 s): the wait runs out, the engine
// retires and frees its buffers and devices while the job is still queued
// on the model, and the rest of the run on the CPU gives the reference's
// tokens, in strict mode. The wait's own deadline bounds the run, however
// much longer the job would take.
TEST(NpuEndToEnd, AJobSlowerThanTheWaitKeepsTheTokens) {
    const Script &s = scripted();
    const std::vector<std::string> args = {"-p", "The capital of France is", "-n", "36", "-q"};
    struct Case {
        const char *what;
        EnvList env;
    } cases[] = {
        {"int8", {}},
        {"int4", {{"ORVEX_NPU_W4V", "1"}}},
    };
    for (const Case &c : cases) {
        EnvList ref = c.env;
        ref.push_back({"ORVEX_NPU_QUANT", "1"});
        RunResult r = run(s.path, args, ref, false);
        ASSERT_EQ(r.status, 0) << c.what << "\n" << r.err;
        const std::string want = r.out.substr(0, r.out.find("\n\n[load"));
        const std::string log = temp_dir() + "/slow_job_" + c.what + ".log";
        unlink(log.c_str());
        EnvList e = ref;
        e.push_back({"ORVEX_NPU", "1"});
        e.push_back({"NPUSIM_DELAY_US", "3000000"});
        e.push_back({"NPUSIM_FAULT_JOBS", "25"});
        e.push_back({"NPUSIM_LOG", log});
        RunResult n = run(s.path, args, e, true);
        ASSERT_EQ(n.status, 0) << c.what << "\n" << n.err;
        EXPECT_EQ(n.out.substr(0, n.out.find("\n\n[load")), want) << c.what << "\n" << n.err;
        EXPECT_NE(n.out.find("gen 36 tok"), std::string::npos) << c.what << "\n" << n.out;
        EXPECT_EQ(count_of_line(n.err, "orvex: the NPU stopped answering on a "), 1u) << c.what << "\n" << n.err;
        EXPECT_NE(n.err.find("(RETIRED: it stopped answering)"), std::string::npos) << c.what << "\n" << n.err;
        // The slow job is the one the wait gave up on.
        std::string text;
        FILE *f = fopen(log.c_str(), "r");
        ASSERT_TRUE(f) << log;
        char buf[4096];
        size_t got;
        while ((got = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
        fclose(f);
        EXPECT_NE(text.find("fault job 25: delay"), std::string::npos) << c.what;
        EXPECT_NE(text.find("wait result=ETIMEDOUT"), std::string::npos) << c.what;
        EXPECT_EQ(text.find("violation"), std::string::npos) << c.what << "\n" << text;
    }
}

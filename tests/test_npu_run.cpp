// orvex_run's batched prefill and batch probe with the engine on the
// accelerator model (strict): batched prefill gives the tokens of one-token
// prefill, and the probe finds every staged tensor's batched rows equal to
// its one-row rows at every width, or names the tensor whose product the
// model corrupts.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/model_writer.h"
#include "support/scripted_model.h"
#include "support/testutil.h"

using namespace orvex_test;

namespace {

const std::vector<const char *> kSwitches = {
    "ORVEX_NPU", "ORVEX_NPU_QUANT", "ORVEX_NO_QACT", "ORVEX_NPU_W4V", "ORVEX_NPU_A16", "ORVEX_STAGES",
    "ORVEX_NPU_CACHE", "ORVEX_LOGIT_DUMP", "ORVEX_PREFILL_CHUNK", "ORVEX_PREFILL_ONECHUNK", "ORVEX_NO_BATCH_PREFILL",
    "ORVEX_PROBE_WIDTHS", "ORVEX_PROBE_MAXT", "ORVEX_BATCH_SWEEP", "ORVEX_SPEC", "NPUSIM_CORRUPT",
    "NPUSIM_FAULT_JOBS", "NPUSIM_LOG", "NPUSIM_JOB_US", "ORVEX_NPU_SLOW_US", "ORVEX_NPU_DEFER_READ"};

std::string scripted_path() {
    static std::string path;
    if (path.empty()) {
        path = temp_dir() + "/npu_run_script.gguf";
        ScriptOptions o;
        o.type = TT_Q8_0;
        o.output_type = TT_Q8_0;
        o.end_with_eos = false;
        EXPECT_TRUE(write_scripted_model(path, o, nullptr));
    }
    return path;
}

std::string random_path(const char *arch) {
    const std::string path = temp_dir() + "/npu_run_" + std::string(arch) + ".gguf";
    ModelOptions o = tiny_options(arch);
    o.type = TT_Q8_0;
    o.seed = 9;
    EXPECT_TRUE(write_tiny_model(path, o)) << arch;
    return path;
}

RunResult run(const std::string &model, const std::vector<std::string> &args, const EnvList &env) {
    std::vector<std::string> argv = {program_path("orvex_run"), model};
    argv.insert(argv.end(), args.begin(), args.end());
    EnvList e = unset_env(kSwitches, env);
    e.push_back({"ORVEX_THREADS", "2"});
    // The engine on, unless the caller's own ORVEX_NPU says otherwise.
    bool npu_given = false;
    for (const auto &kv : env) npu_given = npu_given || kv.first == "ORVEX_NPU";
    if (!npu_given) e.push_back({"ORVEX_NPU", "1"});
    e.push_back({"ORVEX_NPU_QUANT", "1"});
    return run_program(argv, npusim_env(e));
}

std::string text_of(const RunResult &r) { return r.out.substr(0, r.out.find("\n\n[load")); }

std::string long_prompt() {
    std::string s;
    for (int i = 0; i < 3; i++) s += "the capital of france is paris, and rome is in italy. ";
    return s;
}

// The rows of the probe's table: width, tensors measured and staged, rows
// that agree and rows checked.
struct ProbeRow {
    unsigned m, measured, staged, agree, checked;
    double worst;
};
std::vector<ProbeRow> probe_rows(const std::string &out) {
    std::vector<ProbeRow> v;
    size_t p = 0;
    while (p < out.size()) {
        size_t q = out.find('\n', p);
        if (q == std::string::npos) q = out.size();
        const std::string line = out.substr(p, q - p);
        ProbeRow r;
        if (sscanf(line.c_str(), "  %u  %u/%u  %le  %u of %u", &r.m, &r.measured, &r.staged, &r.worst, &r.agree,
                   &r.checked) == 6)
            v.push_back(r);
        p = q + 1;
    }
    return v;
}

}  // namespace

// The scripted model exactly, int8 and int4 engines: batched prefill in
// several chunks, in one chunk and a token at a time give the same tokens,
// and those of the CPU reference.
TEST(NpuRun, BatchedPrefillGivesTheTokensOfOneTokenPrefill) {
    const std::string m = scripted_path();
    const std::string lp = long_prompt();
    for (int w4 = 0; w4 < 2; w4++) {
        EnvList base;
        if (w4) base.push_back({"ORVEX_NPU_W4V", "1"});
        EnvList one = base, chunks = base;
        one.push_back({"ORVEX_NO_BATCH_PREFILL", "1"});
        chunks.push_back({"ORVEX_PREFILL_CHUNK", "16"});
        chunks.push_back({"ORVEX_PREFILL_ONECHUNK", "0"});
        const std::vector<std::string> args = {"-p", lp, "-n", "24"};
        RunResult a = run(m, args, one), b = run(m, args, base), c = run(m, args, chunks);
        ASSERT_EQ(a.status, 0) << a.err;
        ASSERT_EQ(b.status, 0) << b.err;
        ASSERT_EQ(c.status, 0) << c.err;
        EXPECT_NE(a.err.find("orvex: prompt a token at a time (ORVEX_NO_BATCH_PREFILL)\n"), std::string::npos);
        EXPECT_NE(b.err.find("orvex: prompt batched"), std::string::npos) << b.err;
        EXPECT_NE(c.err.find("orvex: prompt batched"), std::string::npos) << c.err;
        EXPECT_NE(c.err.find(" (widths 4x16+"), std::string::npos) << c.err;
        EXPECT_EQ(text_of(b), text_of(a)) << w4;
        EXPECT_EQ(text_of(c), text_of(a)) << w4;
        EXPECT_NE(b.err.find("orvex: NPU open"), std::string::npos) << b.err;
        EXPECT_EQ(b.err.find("violation"), std::string::npos) << b.err;
        // A context that the prompt and the budget fill to its last position
        // but one.
        int n_prompt = 0;
        const size_t at = b.out.find("| prompt ");
        ASSERT_NE(at, std::string::npos);
        ASSERT_EQ(sscanf(b.out.c_str() + at, "| prompt %d tok", &n_prompt), 1);
        std::vector<std::string> cargs = args;
        cargs.insert(cargs.end(), {"-c", std::to_string(n_prompt + 24 + 1)});
        RunResult full = run(m, cargs, base);
        ASSERT_EQ(full.status, 0) << full.err;
        EXPECT_EQ(text_of(full), text_of(a)) << w4;
        // Speculation verifies on the engine too, with the same tokens.
        std::vector<std::string> sargs = args;
        sargs.insert(sargs.end(), {"--spec", "4"});
        RunResult s = run(m, sargs, base);
        ASSERT_EQ(s.status, 0) << s.err;
        EXPECT_EQ(text_of(s), text_of(a)) << w4;
    }
}

// Random models of every architecture on the int8 engine, whose products
// are exact sums: the greedy tokens of batched and one-token prefill agree.
TEST(NpuRun, RandomModelsAgreeOnTheInt8Engine) {
    const char *archs[] = {"llama", "qwen2", "qwen3", "gemma3", "gemma4", "phi3", "smollm3"};
    for (const char *arch : archs) {
        const std::string m = random_path(arch);
        const std::vector<std::string> args = {"-p", long_prompt(), "-n", "12", "--ignore-eos"};
        RunResult a = run(m, args, {{"ORVEX_NO_BATCH_PREFILL", "1"}});
        RunResult b = run(m, args, {});
        ASSERT_EQ(a.status, 0) << arch << a.err;
        ASSERT_EQ(b.status, 0) << arch << b.err;
        EXPECT_NE(b.err.find("orvex: prompt batched"), std::string::npos) << arch << b.err;
        EXPECT_EQ(text_of(b), text_of(a)) << arch;
    }
}

// The probe on the model: every staged tensor's batched rows agree at every
// width; the widths list and the tensor cap as they are given.
TEST(NpuRun, BatchProbeAgreesAtEveryWidth) {
    const std::string m = random_path("qwen2");
    RunResult r = run(m, {"-p", "hello there", "--batch-probe", "16"}, {});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("[load"), std::string::npos);
    EXPECT_NE(r.out.find("widths 2 4 8 16   (--batch-probe caps at 16)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("staged tensors are checked (ORVEX_PROBE_MAXT caps this)\n"), std::string::npos);
    EXPECT_NE(r.out.find("  a speed with rows that do not agree is the speed of a wrong answer.\n"),
              std::string::npos);
    EXPECT_EQ(r.out.find("MISS"), std::string::npos) << r.out;
    std::vector<ProbeRow> rows = probe_rows(r.out);
    ASSERT_EQ(rows.size(), 4u) << r.out;
    const unsigned want_m[] = {2, 4, 8, 16};
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(rows[i].m, want_m[i]);
        EXPECT_GT(rows[i].measured, 0u);
        EXPECT_EQ(rows[i].agree, rows[i].checked) << rows[i].m;
        EXPECT_EQ(rows[i].checked, rows[i].measured * rows[i].m);
        EXPECT_LE(rows[i].worst, 1e-3);
    }
    EXPECT_EQ(r.err.find("violation"), std::string::npos);

    // A list given: separators, and the cap rises to its widest width.
    RunResult g = run(m, {"-p", "hello", "--batch-probe", "2"}, {{"ORVEX_PROBE_WIDTHS", "4, ,8"}});
    ASSERT_EQ(g.status, 0) << g.err;
    std::vector<ProbeRow> gr = probe_rows(g.out);
    ASSERT_EQ(gr.size(), 2u) << g.out;
    EXPECT_EQ(gr[0].m, 4u);
    EXPECT_EQ(gr[1].m, 8u);
    // MAXT: only the first three, with the note.
    RunResult t = run(m, {"-p", "hello", "--batch-probe", "2"}, {{"ORVEX_PROBE_MAXT", "3"}});
    ASSERT_EQ(t.status, 0);
    EXPECT_NE(t.out.find("  ORVEX_PROBE_MAXT=3: only the FIRST 3 of "), std::string::npos) << t.out;
    std::vector<ProbeRow> tr = probe_rows(t.out);
    ASSERT_EQ(tr.size(), 1u);
    EXPECT_EQ(tr[0].measured, 3u);

    // Refusals: nothing measured, status 0 (the probe ends the run).
    struct Refusal {
        const char *var, *value, *err;
    };
    const Refusal refusals[] = {
        {"ORVEX_PROBE_WIDTHS", "4;8",
         "orvex: ORVEX_PROBE_WIDTHS stops making sense at \";8\" -- refusing rather than measuring the part before "
         "it\n"},
        {"ORVEX_PROBE_WIDTHS", "1",
         "orvex: ORVEX_PROBE_WIDTHS asks for width 1, and 1 is the decode path rather than a batch -- refusing\n"},
        {"ORVEX_PROBE_WIDTHS", " , ",
         "orvex: ORVEX_PROBE_WIDTHS=\" , \" parsed to nothing; refusing to fall back to the default list, because a "
         "round that silently asks a different question is the failure this probe exists to avoid\n"},
        {"ORVEX_PROBE_MAXT", "0",
         "orvex: ORVEX_PROBE_MAXT=\"0\" parsed to zero, which would check no tensors at all; refusing rather than "
         "quietly walking all of them, because a round that silently asks a different question is the failure this "
         "probe exists to avoid\n"},
    };
    for (const Refusal &f : refusals) {
        RunResult x = run(m, {"-p", "hello", "--batch-probe", "4"}, {{f.var, f.value}});
        EXPECT_EQ(x.status, 0) << f.value;
        EXPECT_NE(x.err.find(f.err), std::string::npos) << f.value << "\n" << x.err;
        EXPECT_EQ(x.out.find("    m    tensors"), std::string::npos) << f.value;
    }
    std::string many;
    for (int i = 0; i < 65; i++) many += "2,";
    RunResult x = run(m, {"-p", "hello", "--batch-probe", "4"}, {{"ORVEX_PROBE_WIDTHS", many}});
    EXPECT_NE(x.err.find("orvex: ORVEX_PROBE_WIDTHS holds at most 64 widths and there are more after \"2,\" -- "
                         "refusing rather than dropping the widest ones\n"),
              std::string::npos)
        << x.err;
}

// The model corrupts the first output word of one batched job: the probe
// reports that tensor as disagreeing, and only it.
TEST(NpuRun, BatchProbeNamesACorruptedTensor) {
    const std::string m = random_path("llama");
    const std::string log = temp_dir() + "/probe.log";
    remove(log.c_str());
    // Prefill of 11 tokens goes in widths 6 and 4 (or 4 and 4 with serial
    // cores), so the jobs with two rows are the probe's.
    const std::vector<std::string> args = {"-p", "the capital of france is paris", "--batch-probe", "2", "-q"};
    RunResult r = run(m, args, {{"ORVEX_PROBE_WIDTHS", "2"}, {"NPUSIM_LOG", log}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("MISS"), std::string::npos) << r.out;
    FILE *f = fopen(log.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[1024];
    long first_two = -1;
    while (fgets(line, sizeof line, f)) {
        long job = 0, task = 0;
        unsigned mm = 0;
        const char *at = strstr(line, " m=");
        if (sscanf(line, "task %ld.%ld", &job, &task) == 2 && at && sscanf(at, " m=%u", &mm) == 1 && mm == 2) {
            first_two = job;
            break;
        }
    }
    fclose(f);
    ASSERT_GE(first_two, 0) << "no two-row job in the log";
    RunResult c = run(m, args,
                      {{"ORVEX_PROBE_WIDTHS", "2"}, {"NPUSIM_CORRUPT", "0x40000000"},
                       {"NPUSIM_FAULT_JOBS", std::to_string(first_two)}});
    ASSERT_EQ(c.status, 0) << c.err;
    std::set<std::string> missed;
    for (size_t p = c.out.find("      MISS "); p != std::string::npos; p = c.out.find("      MISS ", p + 1)) {
        char name[64];
        if (sscanf(c.out.c_str() + p, "      MISS %63s", name) == 1) missed.insert(name);
    }
    EXPECT_EQ(missed, std::set<std::string>{"blk.0.attn_q.weight"}) << c.out;
    // Its slices and its words: the model wrote the wrong word itself.
    EXPECT_NE(c.out.find("           n slice 0 ["), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("HARDWARE WROTE IT, the fresh word is the same wrong one\n"), std::string::npos) << c.out;
    const bool told = c.out.find("      row 0 of blk.0.attn_q.weight at m=2: ") != std::string::npos ||
                      c.out.find("      row 1 of blk.0.attn_q.weight at m=2: ") != std::string::npos;
    EXPECT_TRUE(told) << c.out;
    // The placement table of the first tensor, at the first width.
    EXPECT_NE(c.out.find("  blk.0.attn_q.weight at m=2: "), std::string::npos);
    EXPECT_NE(c.out.find("    (row,ch)   want         landed at    hits   correct is (row,ch) itself\n"),
              std::string::npos)
        << c.out;
    std::vector<ProbeRow> rows = probe_rows(c.out);
    ASSERT_EQ(rows.size(), 1u) << c.out;
    EXPECT_LT(rows[0].agree, rows[0].checked);
    EXPECT_GT(rows[0].worst, 1e-3);
}

// The sweep's experiments run before the table, every one of them, and the
// table still agrees after them.
TEST(NpuRun, BatchSweepRunsItsExperiments) {
    const std::string m = random_path("llama");
    RunResult r = run(m, {"-p", "hello", "--batch-probe", "2", "-q"},
                      {{"ORVEX_BATCH_SWEEP", "1"}, {"ORVEX_PROBE_WIDTHS", "2"}});
    ASSERT_EQ(r.status, 0) << r.err;
    const char *heads[] = {"\n  axis and reading, blk.0.attn_q.weight at m=2, ", "\n    row step on the height axis, atom 4\n",
                           "\n    input packing, height axis, atom 4 read\n",
                           "\n    DPU 0x40b8 on the int4 path, atom 4 read (6 = 3*rows today)\n",
                           "\n    CORE 0x301c half, atom 4 read\n", "\n    both rows fed the SAME activation: ",
                           "\n    CNA geometry against the int8 stream, one word at a time\n"};
    size_t at = 0;
    for (const char *h : heads) {
        const size_t p = r.out.find(h, at);
        EXPECT_NE(p, std::string::npos) << h << "\n" << r.out;
        if (p != std::string::npos) at = p;
    }
    EXPECT_NE(r.out.find("      step  2048   row0 "), std::string::npos);
    EXPECT_NE(r.out.find("      0x40b8   6   row0 "), std::string::npos);
    std::vector<ProbeRow> rows = probe_rows(r.out);
    ASSERT_EQ(rows.size(), 1u) << r.out;
    EXPECT_EQ(rows[0].agree, rows[0].checked);
}

// The staging time is this prefill's: the first run stages the weights and
// says so, and a repeat that stages nothing says nothing of it, its prompt
// time its own.
TEST(NpuRun, StagingIsCountedPerPrefill) {
    const std::string m = random_path("llama");
    RunResult r = run(m, {"-p", "the capital of france is paris", "-n", "2", "-q", "--repeat", "3"}, {});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> reports;
    for (size_t p = r.out.find("\n\n[load "); p != std::string::npos; p = r.out.find("\n\n[load ", p + 1))
        reports.push_back(r.out.substr(p, r.out.find('\n', p + 2) - p));
    ASSERT_EQ(reports.size(), 3u) << r.out;
    // (A staging of 1 ms or less is not shown at all.)
    if (reports[0].find(" ms | staging ") == std::string::npos) printf("the first staging took 1 ms or less\n");
    EXPECT_EQ(reports[1].find("staging"), std::string::npos) << reports[1];
    EXPECT_EQ(reports[2].find("staging"), std::string::npos) << reports[2];
}

// A one-row reference that fails leaves its tensor out with a line rather
// than comparing the batch with rows it never wrote: here the probe's first
// submit fails and retires the engine, so every tensor is skipped and no
// width is measured.
TEST(NpuRun, BatchProbeSkipsATensorWithoutAReference) {
    const std::string m = random_path("llama");
    const std::string log = temp_dir() + "/prefill.log";
    remove(log.c_str());
    const std::vector<std::string> prompt = {"-p", "the capital of france is paris", "-q"};
    std::vector<std::string> a = prompt;
    a.insert(a.end(), {"-n", "0"});
    RunResult pre = run(m, a, {{"NPUSIM_LOG", log}});
    ASSERT_EQ(pre.status, 0) << pre.err;
    FILE *f = fopen(log.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[1024];
    unsigned submits = 0;
    while (fgets(line, sizeof line, f))
        if (!strncmp(line, "submit ", 7)) submits++;
    fclose(f);
    ASSERT_GT(submits, 0u);
    std::vector<std::string> b = prompt;
    b.insert(b.end(), {"--batch-probe", "2"});
    RunResult r = run(m, b, {{"ORVEX_PROBE_WIDTHS", "2"}, {"NPUSIM_FAIL_SUBMIT", std::to_string(submits + 1)}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("      SKIP blk.0.attn_q.weight"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("its one-row reference failed, so there is nothing to compare with\n"), std::string::npos);
    EXPECT_TRUE(probe_rows(r.out).empty()) << r.out;
    EXPECT_EQ(r.out.find("MISS"), std::string::npos) << r.out;
}

namespace {

size_t argmax_of(const std::vector<float> &v) {
    size_t top = 0;
    for (size_t i = 1; i < v.size(); i++)
        if (v[i] > v[top]) top = i;
    return top;
}

}  // namespace

// Random models of every architecture on int8 and int4 engines: the logits
// after a batched prefill on the engine against one-token prefill on the
// engine stay within the products' bound, and the greedy token agrees
// wherever the one-token run's margin exceeds twice that bound.
TEST(NpuRun, RandomModelsBatchedLogitsWithinTheBound) {
    const char *archs[] = {"llama", "qwen2", "qwen3", "gemma3", "gemma4", "phi3", "smollm3"};
    for (int w4 = 0; w4 < 3; w4++)
        for (const char *arch : archs) {
            const std::string m = random_path(arch);
            const std::string dr = temp_dir() + "/b_" + arch + ".ref", dn = temp_dir() + "/b_" + arch + ".npu";
            const std::vector<std::string> args = {"-p", long_prompt(), "--logits", "1"};
            EnvList base;
            if (w4) base.push_back({"ORVEX_NPU_W4V", "1"});
            if (w4 == 2) base.push_back({"ORVEX_NPU_A16", "1"});
            // The reference: the engine, a token at a time.
            EnvList er = base, en = base;
            er.push_back({"ORVEX_LOGIT_DUMP", dr});
            er.push_back({"ORVEX_NO_BATCH_PREFILL", "1"});
            en.push_back({"ORVEX_LOGIT_DUMP", dn});
            RunResult r = run(m, args, er);
            RunResult n = run(m, args, en);
            ASSERT_EQ(r.status, 0) << arch << r.err;
            ASSERT_EQ(n.status, 0) << arch << n.err;
            EXPECT_NE(r.err.find("orvex: NPU open"), std::string::npos) << arch << r.err;
            EXPECT_NE(n.err.find("orvex: NPU open"), std::string::npos) << arch << n.err;
            EXPECT_NE(n.err.find("orvex: prompt batched"), std::string::npos) << arch << n.err;
            const std::vector<float> a = read_floats(dr), b = read_floats(dn);
            ASSERT_EQ(a.size(), b.size()) << arch;
            ASSERT_FALSE(a.empty()) << arch;
            double worst = 0, scale = 0;
            for (size_t i = 0; i < a.size(); i++) {
                const double d = fabs((double)a[i] - b[i]), s = fabs((double)a[i]);
                if (d > worst) worst = d;
                if (s > scale) scale = s;
            }
            const double tol = w4 == 0 ? 1e-5 : w4 == 1 ? 0.1 : 0.01;
            EXPECT_LE(worst, tol * scale) << arch << " " << w4;
            const size_t top = argmax_of(a);
            double second = -1e30;
            for (size_t i = 0; i < a.size(); i++)
                if (i != top && a[i] > second) second = a[i];
            if (a[top] - second > 2 * tol * scale) {
                EXPECT_EQ(argmax_of(b), top) << arch << " " << w4;
            }
        }
}

namespace {

// A llama model whose every layer product fits the engine (its widths stay
// under the vocabulary, the engine's widest N), with enough weights that
// staging them is seen in the report.
std::string staged_path() {
    static std::string path;
    if (path.empty()) {
        path = temp_dir() + "/npu_run_staged.gguf";
        ModelOptions o = tiny_options("llama", 16);
        o.type = TT_Q8_0;
        o.n_embd = 256;
        o.n_ff = 288;
        o.n_head = 4;
        o.n_head_kv = 2;
        o.seed = 3;
        EXPECT_TRUE(write_tiny_model(path, o));
    }
    return path;
}

// The number after `key` in the first line of `text` that holds it; -1
// when none.
double number_after(const std::string &text, const std::string &key) {
    const size_t p = text.find(key);
    if (p == std::string::npos) return -1;
    return atof(text.c_str() + p + key.size());
}

}  // namespace

// ORVEX_STAGES on a first run whose prompt is batched from its first token:
// every weight is staged inside the batched stretches, the batched table
// takes that time out of its stages and names it, and it is the report's
// staging figure; the routing's wrapper time holds the staging of the
// products it routed.
TEST(NpuRun, StagingIsLeftOutOfTheBatchedStages) {
    const std::string m = staged_path();
    RunResult r = run(m, {"-p", long_prompt(), "-n", "2"}, {{"ORVEX_STAGES", "1"}, {"ORVEX_NPU_SLOW_US", "20000000"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("violation"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("orvex: NOT on the NPU"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("orvex: prompt batched"), std::string::npos) << r.err;
    // The report: "staging T ms | prompt N tok in P ms".
    const size_t rep = r.out.find("\n\n[load ");
    ASSERT_NE(rep, std::string::npos) << r.out;
    const std::string report = r.out.substr(rep);
    const double T = number_after(report, "| staging "), P = number_after(report, " tok in ");
    ASSERT_GT(T, 1) << "no staging in the report: " << report;
    // The batched table: "(S ms; X ms of staging excluded)".
    const size_t tab = r.err.find("orvex batched stages: ");
    ASSERT_NE(tab, std::string::npos) << r.err;
    const std::string table = r.err.substr(tab);
    unsigned rows = 0, chunks = 0;
    double a_row = 0, S = -1, X = -1;
    const char *head = "orvex batched stages: %u rows in %u chunks, %lf ms a row (%lf ms; %lf ms of staging";
    ASSERT_EQ(sscanf(table.c_str(), head, &rows, &chunks, &a_row, &S, &X), 5)
        << table;
    EXPECT_NEAR(X, T, 1.0) << table << report;
    // The stages add up to no more than the prompt's time, which leaves the
    // staging out.
    EXPECT_LE(S, P + 1.0) << table << report;
    // The wrapper's share: all but the output head's staging went through
    // the batched routes.
    const double wrap = number_after(table, "ms a row inside the NPU entry, ");
    ASSERT_GE(wrap, 0) << table;
    EXPECT_GE(wrap * rows, X / 2) << table;
    printf("staging: %.0f ms in the report, %.0f ms left out of %.0f ms of batched stages, %.0f ms in the wrapper; "
           "prompt %.0f ms\n",
           T, X, S, wrap * rows, P);
}

// The engine's report on a default batched run: the hardware path of the
// batched calls holds neither their prep, nor their packing, nor a pending
// read they completed, so what is left of the wall clock is not negative.
// A call that the hardware path counts and the wall clock does not (the
// one-token call that retires the engine after three slow ones) is still
// called out.
TEST(NpuRun, EngineReportRemainderOfABatchedRun) {
    const std::string m = random_path("llama");
    const std::vector<std::string> args = {"-p", long_prompt(), "-n", "3"};
    const std::string negative = "that remainder is NEGATIVE";
    for (const char *mode : {"1", "3", "5"}) {
        // (The watchdog's allowance raised, so that a loaded machine does not
        // retire the engine: that would be a real mismatch.)
        RunResult r = run(m, args, {{"ORVEX_NPU_DEFER_READ", mode}, {"ORVEX_NPU_SLOW_US", "20000000"}});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("orvex: prompt batched"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("orvex NPU batched: "), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(negative), std::string::npos) << "mode " << mode << "\n" << r.err;
    }
    RunResult slow = run(m, args, {{"NPUSIM_JOB_US", "20000"}, {"ORVEX_NPU_SLOW_US", "1"}});
    ASSERT_EQ(slow.status, 0) << slow.err;
    EXPECT_NE(slow.err.find("orvex: the NPU stopped answering"), std::string::npos) << slow.err;
    EXPECT_NE(slow.err.find(negative), std::string::npos) << slow.err;
}

// The runner's pieces driven inside the test process: the scripted model
// checked against the forward pass itself, the generation loop at the end of
// the context (which the room check keeps the program from reaching), and
// the thermal, memory and report readers on a stand-in file tree.
#define ORVEX_RUN_NO_MAIN
#include "tools/orvex_run.cpp"

#include <math.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scripted_model.h"
#include "support/testutil.h"
#include "support/text_match.h"

using namespace orvex_test;

namespace {

struct Loaded {
    ScriptedModel sm;
    llama_model m;
    llama_state *st = nullptr;
    bool ok = false;
    Loaded(const std::string &name, const ScriptOptions &o, int n_ctx) {
        const std::string path = temp_dir() + "/" + name;
        if (!write_scripted_model(path, o, &sm) || llama_load(&m, path.c_str()) != 0) return;
        st = llama_state_new(&m, n_ctx);
        ok = st != nullptr;
    }
    ~Loaded() {
        llama_state_free(st);
        if (ok) llama_free(&m);
    }
};

std::string read_all(FILE *f) {
    std::string s;
    rewind(f);
    char buf[4096];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, k);
    return s;
}

void put_file(const std::string &path, const std::string &text) {
    // Makes the directories on the way.
    for (size_t p = 1; (p = path.find('/', p)) != std::string::npos; p++) mkdir(path.substr(0, p).c_str(), 0755);
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fputs(text.c_str(), f);
    fclose(f);
}

void set_root(const std::string &root) { snprintf(g_run_root, sizeof g_run_root, "%s", root.c_str()); }

run_opts defaults() {
    run_opts o;
    static char a0[] = "orvex_run", a1[] = "m.gguf";
    static char *argv[] = {a0, a1, nullptr};
    EXPECT_EQ(parse_args(2, argv, &o), 0);
    return o;
}

}  // namespace

TEST(RunLoop, ScriptedModelFollowsItsScriptThroughTheForwardPass) {
    for (uint32_t type : {TT_F32, TT_Q8_0}) {
        ScriptOptions o;
        o.type = type;
        Loaded L(type == TT_F32 ? "fwd_f32.gguf" : "fwd_q8.gguf", o, 0);
        ASSERT_TRUE(L.ok);
        int32_t ids[64];
        const int n = tokenizer_encode(L.m.tokenizer, "The capital of France is", -1, ids, 64);
        ASSERT_GT(n, 0);
        const float *logits = nullptr;
        for (int i = 0; i < n; i++) logits = llama_forward(L.st, ids[i], L.st->n_past);
        ASSERT_NE(logits, nullptr);
        int32_t last = ids[n - 1];
        for (size_t step = 0; step < 2 * L.sm.script.size(); step++) {
            const int32_t want = scripted_next(L.sm, last);
            EXPECT_EQ(llama_argmax(logits, (int32_t)L.m.n_vocab), want) << step;
            // One logit of about 8, every other about 0.
            for (uint32_t t = 0; t < L.m.n_vocab; t++)
                ASSERT_NEAR(logits[t], (int32_t)t == want ? 8.0f : 0.0f, 1e-3f) << step << " " << t;
            last = want;
            logits = llama_forward(L.st, last, L.st->n_past);
            ASSERT_NE(logits, nullptr);
        }
    }
}

TEST(RunLoop, FullContextStopsWithTheLastTokenShown) {
    Loaded L("ctx.gguf", ScriptOptions(), 16);
    ASSERT_TRUE(L.ok);
    ASSERT_EQ(L.st->n_ctx, 16);
    // Thirteen positions filled: three more can be fed.
    const float *logits = nullptr;
    const int32_t filler = L.sm.bos;
    for (int i = 0; i < 13; i++) logits = llama_forward(L.st, filler, L.st->n_past);
    ASSERT_NE(logits, nullptr);
    run_opts o = defaults();
    o.n_gen = 64;
    uint64_t rng = o.seed;
    FILE *out = tmpfile();
    ASSERT_NE(out, nullptr);
    run_gen g;
    generate(&o, L.st, logits, &rng, out, &g);
    // Three tokens fed, the fourth shown and not fed.
    EXPECT_EQ(read_all(out), " Paris. It is");
    EXPECT_EQ(g.generated, 4);
    EXPECT_EQ(L.st->n_past, 16);
    EXPECT_EQ(g.first_eog, -1);
    fclose(out);
}

TEST(RunLoop, GenerationWithoutLogitsDoesNothing) {
    Loaded L("nologits.gguf", ScriptOptions(), 16);
    ASSERT_TRUE(L.ok);
    run_opts o = defaults();
    uint64_t rng = 1;
    FILE *out = tmpfile();
    run_gen g;
    generate(&o, L.st, nullptr, &rng, out, &g);
    EXPECT_EQ(read_all(out), "");
    EXPECT_EQ(g.generated, 0);
    EXPECT_EQ(L.st->n_past, 0);
    fclose(out);
}

TEST(RunLoop, OptionDefaults) {
    run_opts o = defaults();
    EXPECT_STREQ(o.model, "m.gguf");
    EXPECT_EQ(o.prompt, nullptr);
    EXPECT_EQ(o.prompt_file, nullptr);
    EXPECT_EQ(o.sys, nullptr);
    EXPECT_EQ(o.n_gen, 64);
    EXPECT_EQ(o.n_ctx, 0);
    EXPECT_EQ(o.threads, 0);
    EXPECT_EQ(o.temp, 0.0f);
    EXPECT_EQ(o.top_p, 0.9f);
    EXPECT_EQ(o.seed, 1234u);
    EXPECT_EQ(o.logits, 0);
    EXPECT_EQ(o.bos, -1);
    EXPECT_EQ(o.repeat, 1);
    EXPECT_EQ(o.hold_secs, 0);
    EXPECT_EQ(o.chat + o.tokens + o.info + o.show_special + o.ignore_eos + o.interactive + o.cache + o.quiet, 0);

    static char a0[] = "orvex_run", a1[] = "m.gguf", a2[] = "--seed", a3[] = "0xffffffffffffffff", a4[] = "--no-bos",
         a5[] = "--bos", a6[] = "--top-p", a7[] = "0.5", a8[] = "-n", a9[] = "-7";
    char *argv[] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, nullptr};
    ASSERT_EQ(parse_args(10, argv, &o), 0);
    EXPECT_EQ(o.seed, UINT64_MAX);
    EXPECT_EQ(o.bos, 1);  // the later one wins
    EXPECT_EQ(o.top_p, 0.5f);
    EXPECT_EQ(o.n_gen, -7);
}

TEST(RunLoop, BoardTemperatureAndPeakMemory) {
    const std::string root = temp_dir() + "/root";
    set_root(root);
    EXPECT_EQ(board_temp_c(), 0.0);  // no zones
    EXPECT_EQ(peak_mb(), 0);          // no status file
    put_file(root + "/sys/class/thermal/thermal_zone0/temp", "-5000\n");
    EXPECT_EQ(board_temp_c(), 0.0);  // below 0 counts as 0
    put_file(root + "/sys/class/thermal/thermal_zone1/temp", "45000\n");
    put_file(root + "/sys/class/thermal/thermal_zone3/temp", "not a number\n");
    put_file(root + "/sys/class/thermal/thermal_zone15/temp", "51234\n");
    put_file(root + "/sys/class/thermal/thermal_zone16/temp", "99000\n");  // past the last zone read
    EXPECT_DOUBLE_EQ(board_temp_c(), 51.234);

    put_file(root + "/proc/self/status", "Name:\torvex_run\nVmPeak:\t  999999 kB\n");
    EXPECT_EQ(peak_mb(), 0);
    put_file(root + "/proc/self/status", "Name:\torvex_run\nVmHWM:\t  204900 kB\nVmRSS:\t 1000 kB\n");
    EXPECT_EQ(peak_mb(), 200);

    // The report with the stand-in tree: the halfway line carries the board
    // temperatures, rates count a time of 0 as 1 ms.
    run_gen g;
    memset(&g, 0, sizeof g);
    g.generated = 10;
    g.first_eog = 3;
    g.half_taken = 1;
    g.t_start = 1000;
    g.t_half = 1500;
    g.t_end = 2000;
    g.temp_start = 45.2;
    g.temp_end = 51.7;
    testing::internal::CaptureStdout();
    report(&g, 12.4, 3, 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(text_like(out, "\n\n[load 12 ms | prompt 3 tok in 0 ms, 3000.00 tok/s | gen 10 tok in 1000 ms, "
                               "10.00 tok/s | peak 200 MB]\n"
                               "[first 5 tok 10.00 tok/s, last 5 tok 10.00 tok/s, board 45 -> 52 C{-}]\n"
                               "[the model reached its own end at token 4; the other 6 are --ignore-eos "
                               "continuing a finished turn]\n"))
        << out;
    // Seven tokens: no halfway line; no board reading: no board part.
    g.generated = 7;
    g.first_eog = -1;
    testing::internal::CaptureStdout();
    report(&g, 1, 3, 10);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("[first"), std::string::npos) << out;
    g.generated = 8;
    g.temp_start = 0;
    testing::internal::CaptureStdout();
    report(&g, 1, 3, 10);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[first 4 tok"), std::string::npos) << out;
    EXPECT_EQ(out.find("board"), std::string::npos) << out;
    set_root("");
}

TEST(RunLoop, BudgetOfOneTakesTheHalfwayMarkAtOnce) {
    Loaded L("one.gguf", ScriptOptions(), 32);
    ASSERT_TRUE(L.ok);
    const float *logits = llama_forward(L.st, L.sm.bos, 0);
    ASSERT_NE(logits, nullptr);
    run_opts o = defaults();
    o.n_gen = 1;
    uint64_t rng = o.seed;
    FILE *out = tmpfile();
    run_gen g;
    generate(&o, L.st, logits, &rng, out, &g);
    EXPECT_EQ(read_all(out), " Paris");
    EXPECT_EQ(g.generated, 1);
    EXPECT_EQ(g.half_taken, 1);
    EXPECT_GE(g.t_half, g.t_start);
    EXPECT_LE(g.t_half, g.t_end);
    EXPECT_EQ(L.st->n_past, 2);  // the token is fed
    fclose(out);
}

TEST(RunLoop, CacheVariables) {
    if (in_child()) {
        const std::string model = write_temp("cache-model.gguf", std::string("0123456789"));
        struct stat st;
        ASSERT_EQ(stat(model.c_str(), &st), 0);
        char stamp[64];
        snprintf(stamp, sizeof stamp, "%llu:%llu", (unsigned long long)st.st_size,
                 (unsigned long long)st.st_mtime);
        struct Case {
            std::string model;
            int cache;
            const char *cache_at;
            std::string path, stamp;
        };
        const std::vector<Case> cases = {
            {model, 1, nullptr, model + ".wcache", stamp},
            {model, 0, "", model + ".wcache", stamp},
            {model, 1, "/elsewhere/w.bin", "/elsewhere/w.bin", stamp},
            {model, 0, "/elsewhere/w.bin", "/elsewhere/w.bin", stamp},
            {"/no/such/model.gguf", 1, nullptr, "/no/such/model.gguf.wcache", "nostat"},
        };
        for (const Case &c : cases) {
            run_opts o = defaults();
            o.model = c.model.c_str();
            o.cache = c.cache;
            o.cache_at = c.cache_at;
            ASSERT_EQ(export_cache(&o), 0);
            EXPECT_STREQ(getenv("ORVEX_NPU_CACHE"), c.path.c_str());
            EXPECT_STREQ(getenv("ORVEX_NPU_CACHE_STAMP"), c.stamp.c_str());
        }
        // The longest model name whose cache name still fits, and one more.
        std::string name(RUN_NAME_MAX - 1 - 7, 'm');
        run_opts o = defaults();
        o.model = name.c_str();
        o.cache = 1;
        EXPECT_EQ(export_cache(&o), 0);
        EXPECT_EQ(strlen(getenv("ORVEX_NPU_CACHE")), (size_t)RUN_NAME_MAX - 1);
        name += "m";
        o.model = name.c_str();
        EXPECT_EQ(export_cache(&o), -1);
        return;
    }
    RunResult r = run_self("RunLoop.CacheVariables", {{"ORVEX_NPU_CACHE", ORVEX_UNSET}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

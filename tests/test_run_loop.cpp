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

#include "support/picture_model.h"
#include "support/vision_writer.h"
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

// ---------------------------------------------------------------- pictures

namespace {

// A model and its tower opened the way the runner opens them, with the
// picture encoded.
struct Pictured {
    run_ctx r;
    llama_state *st = nullptr;
    bool ok = false;
    std::string err;
    Pictured(const std::string &model, const std::string &tower, const std::string &picture, int n_ctx) {
        memset(&r, 0, sizeof r);
        if (llama_load(&r.model, model.c_str()) != 0) return;
        r.loaded = 1;
        run_opts o = defaults();
        o.model = model.c_str();
        o.mmproj = tower.empty() ? nullptr : tower.c_str();
        o.image = picture.c_str();
        testing::internal::CaptureStderr();
        const int rc = picture_start(&o, &r);
        err = testing::internal::GetCapturedStderr();
        if (rc != 0) return;
        st = llama_state_new(&r.model, n_ctx);
        ok = st != nullptr;
    }
    ~Pictured() {
        llama_state_free(st);
        r.state = nullptr;
        teardown(&r);
    }
};

struct PictureFiles {
    std::string model, model_no_bos, red, blue, green;
    PictureModel pm;
};

const PictureFiles &picture_files() {
    static PictureFiles f;
    if (!f.model.empty()) return f;
    const std::string d = temp_dir();
    f.model = d + "/pic.gguf";
    f.model_no_bos = d + "/picnb.gguf";
    PictureModelOptions o;
    EXPECT_TRUE(write_picture_model(f.model, o, &f.pm));
    o.file_adds_bos = false;
    EXPECT_TRUE(write_picture_model(f.model_no_bos, o, nullptr));
    EXPECT_TRUE(write_picture_tower(d + "/mmproj-pic.gguf", f.pm.n_embd));
    EXPECT_TRUE(write_picture_tower(d + "/mmproj-picnb.gguf", f.pm.n_embd));
    f.red = d + "/red.png";
    f.blue = d + "/blue.png";
    f.green = d + "/green.png";
    EXPECT_TRUE(write_solid_png(f.red, 255, 0, 0));
    EXPECT_TRUE(write_solid_png(f.blue, 0, 0, 255));
    EXPECT_TRUE(write_solid_png(f.green, 0, 255, 0));
    return f;
}

// The greedy continuation after feeding `ids` with the picture after token
// v (no picture when v < 0).
std::string continuation(Pictured &P, const std::vector<int32_t> &ids, int v) {
    P.st->n_past = 0;
    const float *logits = feed_prompt(P.st, ids.data(), (int)ids.size(), v < 0 ? nullptr : P.r.embd, P.r.n_img,
                                      P.r.embd_width, v);
    run_opts o = defaults();
    o.n_gen = 16;
    uint64_t rng = o.seed;
    FILE *out = tmpfile();
    run_gen g;
    generate(&o, P.st, logits, &rng, out, &g);
    std::string s = read_all(out);
    fclose(out);
    return s;
}

}  // namespace

// The fixture itself: the continuation tells the picture's colour and
// where it sat, at every place the runner can put it (and at the wrong
// ones), for short prompts and for one as long as a chat turn.
TEST(RunLoop, PictureModelTellsColourAndPlace) {
    const PictureFiles &f = picture_files();
    Pictured red(f.model, "", f.red, 0), blue(f.model, "", f.blue, 0), green(f.model, "", f.green, 0);
    ASSERT_TRUE(red.ok && blue.ok && green.ok) << red.err;
    ASSERT_EQ(red.r.n_img, k_picture_rows);
    const int32_t B = f.pm.bos;
    const tokenizer *tk = red.r.model.tokenizer;
    std::vector<int32_t> words(64);
    const int nw = tokenizer_encode(tk, "look at this here", 0, words.data(), 64);
    ASSERT_GT(nw, 2);
    words.resize((size_t)nw);
    std::vector<int32_t> long_words(1024);
    std::string chatty;
    for (int i = 0; i < 30; i++) chatty += "the capital of france is paris. ";
    const int nl = tokenizer_encode(tk, chatty.c_str(), 0, long_words.data(), 1024);
    ASSERT_GT(nl, 150);
    long_words.resize((size_t)nl);
    std::vector<int32_t> with_bos = {B};
    with_bos.insert(with_bos.end(), words.begin(), words.end());
    std::vector<int32_t> long_bos = {B};
    long_bos.insert(long_bos.end(), long_words.begin(), long_words.end());

    struct Case {
        Pictured *P;
        const std::vector<int32_t> *ids;
        int v;
        int mode;
    };
    const std::vector<Case> cases = {
        {&red, &with_bos, 2, PM_RED_AFTER_WORDS},  {&red, &with_bos, 1, PM_RED_AFTER_BOS},
        {&red, &with_bos, 0, PM_RED_FIRST},        {&red, &words, 0, PM_RED_FIRST},
        {&red, &words, 1, PM_RED_AFTER_WORDS},     {&red, &with_bos, nw + 1, PM_LAST},
        {&red, &with_bos, nw, PM_RED_AFTER_WORDS}, {&blue, &with_bos, 3, PM_BLUE_AFTER_WORDS},
        {&blue, &with_bos, 1, PM_BLUE_AFTER_BOS},  {&blue, &words, 0, PM_BLUE_FIRST},
        {&blue, &with_bos, nw + 1, PM_LAST},       {&green, &with_bos, 1, PM_PLAIN},
        {&red, &with_bos, -1, PM_PLAIN},           {&red, &long_bos, 1, PM_RED_AFTER_BOS},
        {&red, &long_bos, 100, PM_RED_AFTER_WORDS}, {&blue, &long_words, 0, PM_BLUE_FIRST},
    };
    for (const Case &c : cases)
        EXPECT_EQ(continuation(*c.P, *c.ids, c.v), f.pm.text[c.mode])
            << "v " << c.v << " of " << c.ids->size() << " mode " << c.mode;
}

// The runner's picture prompt against a feeding written out by hand, on a
// model and a tower of random weights (where every row and every position
// moves the logits): the text before the marker with the begin-of-text
// rule, the picture's rows with llama_forward_embd at the next positions,
// the text after it, a token at a time. The logits agree bit for bit, and a
// picture one place off does not.
TEST(RunLoop, PicturePromptFeedsLikeTheReference) {
    const std::string d = temp_dir();
    const std::string model = d + "/rand.gguf", tower = d + "/rand-tower.gguf", picture = d + "/noise.png";
    ModelOptions mo = tiny_options("llama");
    mo.seed = 11;
    ASSERT_TRUE(write_tiny_model(model, mo));
    VisionSpec vs;
    vs.mm2_out = mo.n_embd;
    ASSERT_FALSE(write_vision_tower("rand-tower.gguf", vs).empty());
    ASSERT_TRUE(write_png(picture, 20, 12, 3, test_pixels(20, 12, 3, 5)));
    Pictured P(model, tower, picture, 0);
    ASSERT_TRUE(P.ok) << P.err;
    ASSERT_EQ(P.r.n_img, 4u);
    ASSERT_EQ(P.r.embd_width, mo.n_embd);
    llama_state *ref = llama_state_new(&P.r.model, 0);
    ASSERT_NE(ref, nullptr);
    const tokenizer *tk = P.r.model.tokenizer;
    const size_t nv = P.r.model.n_vocab;

    struct Case {
        const char *prompt;
        int bos;
        const char *head, *tail;  // the parts as the reference splits them; tail NULL: no marker
    };
    const Case cases[] = {
        {"Look <image> at this", -1, "Look ", " at this"},
        {"Look <image> at this", 0, "Look ", " at this"},
        {"Look <image> at this", 1, "Look ", " at this"},
        {"<image>Look at this", -1, "", "Look at this"},
        {"<image>Look at this", 0, "", "Look at this"},
        {"Look at this<image>", -1, "Look at this", ""},
        {"a <image> b <image> c", -1, "a ", " b <image> c"},  // the first marker only
        {"Look at this", -1, "Look at this", nullptr},
        {"Look at this", 0, "Look at this", nullptr},
        {"Look at this", 1, "Look at this", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.prompt) + " bos " + std::to_string(c.bos));
        std::vector<int32_t> ids(RUN_MAX_IDS);
        int v = -1;
        testing::internal::CaptureStderr();
        const int n = tokenize_picture_prompt(tk, c.prompt, c.bos, ids.data(), RUN_MAX_IDS, &v);
        const std::string note = testing::internal::GetCapturedStderr();
        ASSERT_GT(n, 0);
        EXPECT_EQ(note, c.tail ? "" : "orvex: no <image> in the prompt, so the picture goes first\n");

        // The reference's tokens and the picture's place.
        std::vector<int32_t> head(256), tail(256);
        const int nh = tokenizer_encode(tk, c.head, c.bos, head.data(), 256);
        const int nt = c.tail ? tokenizer_encode(tk, c.tail, 0, tail.data(), 256) : 0;
        ASSERT_GE(nh, 0);
        ASSERT_GE(nt, 0);
        int want_v = nh;
        if (!c.tail) want_v = c.bos != 0 && nh > 0 && head[0] == tk->bos ? 1 : 0;
        EXPECT_EQ(v, want_v);
        std::vector<int32_t> all(head.begin(), head.begin() + nh);
        all.insert(all.end(), tail.begin(), tail.begin() + nt);
        ASSERT_EQ(std::vector<int32_t>(ids.begin(), ids.begin() + n), all);

        auto reference = [&](int at) {
            ref->n_past = 0;
            const float *lg = nullptr;
            int pos = 0;
            for (int i = 0; i <= (int)all.size(); i++) {
                if (i == at)
                    for (uint32_t j = 0; j < P.r.n_img; j++)
                        lg = llama_forward_embd(ref, P.r.embd + (size_t)j * P.r.embd_width, pos++);
                if (i < (int)all.size()) lg = llama_forward(ref, all[(size_t)i], pos++);
            }
            EXPECT_EQ(ref->n_past, pos);
            return std::vector<float>(lg, lg + nv);
        };
        const std::vector<float> want = reference(want_v);

        P.st->n_past = 0;
        const float *got = feed_prompt(P.st, ids.data(), n, P.r.embd, P.r.n_img, P.r.embd_width, v);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(P.st->n_past, n + (int)P.r.n_img);
        EXPECT_EQ(memcmp(got, want.data(), nv * sizeof(float)), 0);
        // One place off gives other logits: the comparison sees placement.
        const std::vector<float> off = reference(want_v < n ? want_v + 1 : want_v - 1);
        EXPECT_NE(memcmp(got, off.data(), nv * sizeof(float)), 0);
    }
    // Without a picture the same call is the plain token-at-a-time feeding.
    std::vector<int32_t> ids(64);
    const int n = tokenizer_encode(tk, "Look at this", -1, ids.data(), 64);
    P.st->n_past = 0;
    const float *plain = feed_prompt(P.st, ids.data(), n, nullptr, P.r.n_img, P.r.embd_width, 0);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(P.st->n_past, n);
    std::vector<float> got(plain, plain + nv);
    ref->n_past = 0;
    const float *lg = nullptr;
    for (int i = 0; i < n; i++) lg = llama_forward(ref, ids[(size_t)i], i);
    EXPECT_EQ(memcmp(got.data(), lg, nv * sizeof(float)), 0);
    llama_state_free(ref);
}

// A picture prompt whose part does not fit the id buffer fails as a whole;
// one that just fits does not.
TEST(RunLoop, PicturePromptPartsMustFitTheIds) {
    const PictureFiles &f = picture_files();
    llama_model m;
    ASSERT_EQ(llama_load(&m, f.model.c_str()), 0);
    int32_t ids[16];
    int v = -1;
    // "x" is one token each here; with the begin-of-text token, 16 ids.
    EXPECT_EQ(tokenize_picture_prompt(m.tokenizer, "xxxxxxxx<image>xxxxxxx", -1, ids, 16, &v), 16);
    EXPECT_EQ(v, 9);
    EXPECT_EQ(tokenize_picture_prompt(m.tokenizer, "xxxxxxxx<image>xxxxxxxx", -1, ids, 16, &v), -1);
    EXPECT_EQ(tokenize_picture_prompt(m.tokenizer, "xxxxxxxxxxxxxxxx<image>", -1, ids, 16, &v), -1);
    EXPECT_EQ(tokenize_picture_prompt(m.tokenizer, "xxxxxxxxxxxxxxx<image>", -1, ids, 16, &v), 16);
    EXPECT_EQ(v, 16);
    llama_free(&m);
}

TEST(RunLoop, DefaultTowerPath) {
    struct Case {
        std::string model, want;
    };
    const std::vector<Case> cases = {
        {"m.gguf", "mmproj-m.gguf"},
        {"dir/m.gguf", "dir/mmproj-m.gguf"},
        {"/a/b/m.gguf", "/a/b/mmproj-m.gguf"},
        {"/m.gguf", "/mmproj-m.gguf"},
        {"a/b/", "a/b/mmproj-"},
        {"./x", "./mmproj-x"},
    };
    char buf[RUN_NAME_MAX];
    for (const Case &c : cases) {
        ASSERT_EQ(default_mmproj(c.model.c_str(), buf, sizeof buf), 0) << c.model;
        EXPECT_EQ(std::string(buf), c.want);
    }
    // The longest model path whose tower name fits, and one byte more: no
    // cut name comes back.
    std::string dir(600, 'd'), name(RUN_NAME_MAX - 1 - 7 - 601, 'm');
    std::string model = dir + "/" + name;
    ASSERT_EQ(default_mmproj(model.c_str(), buf, sizeof buf), 0);
    EXPECT_EQ(strlen(buf), (size_t)RUN_NAME_MAX - 1);
    EXPECT_EQ(std::string(buf), dir + "/mmproj-" + name);
    model += "m";
    EXPECT_EQ(default_mmproj(model.c_str(), buf, sizeof buf), -1);
    EXPECT_EQ(buf[0], 0);
}

// ---------------------------------------------------------------- speculation

namespace {

// Feeds ids a token at a time from position 0; the last logits.
const float *feed_plain(llama_state *st, const std::vector<int32_t> &ids) {
    st->n_past = 0;
    const float *lg = nullptr;
    for (int32_t t : ids) lg = llama_forward(st, t, st->n_past);
    return lg;
}

// Marks every cache row from position `from` on with a NaN pattern; the
// number of those rows still marked afterwards tells whether anything was
// evaluated there.
void mark_rows(llama_state *st, int from) {
    const llama_model *m = st->model;
    const int pm = llama_kv_posmajor();
    for (uint32_t l = 0; l < m->n_layer; l++)
        for (uint32_t h = 0; h < m->n_head_kv; h++)
            for (int p = from; p < st->n_ctx; p++) {
                float *k = st->k_cache + llama_kv_index(st, l, h, (uint32_t)p, pm);
                for (uint32_t i = 0; i < m->head_dim; i++) memset(&k[i], 0xff, sizeof(float));
            }
}
bool rows_marked(const llama_state *st, int from) {
    const llama_model *m = st->model;
    const int pm = llama_kv_posmajor();
    for (uint32_t l = 0; l < m->n_layer; l++)
        for (uint32_t h = 0; h < m->n_head_kv; h++)
            for (int p = from; p < st->n_ctx; p++) {
                const float *k = st->k_cache + llama_kv_index(st, l, h, (uint32_t)p, pm);
                for (uint32_t i = 0; i < m->head_dim; i++) {
                    uint32_t b;
                    memcpy(&b, &k[i], sizeof b);
                    if (b != 0xffffffffu) return false;
                }
            }
    return true;
}

struct GenResult {
    std::string text;
    int generated = 0;
    int n_past = 0;
    uint64_t drafted = 0, accepted = 0;
};

GenResult gen_once(Loaded &L, const std::vector<int32_t> &prompt, int budget, int spec_k, int mark_from = -1) {
    GenResult res;
    const float *logits = feed_plain(L.st, prompt);
    EXPECT_NE(logits, nullptr);
    if (mark_from >= 0) mark_rows(L.st, mark_from);
    run_opts o = defaults();
    o.n_gen = budget;
    o.spec = spec_k;
    uint64_t rng = o.seed;
    run_spec sp;
    spec_start(&o, L.st, &L.m, prompt.data(), (int)prompt.size(), &sp);
    EXPECT_EQ(sp.on, spec_k > 0 ? 1 : 0);
    FILE *out = tmpfile();
    run_gen g;
    generate(&o, L.st, logits, &rng, out, &g, &sp);
    res.text = read_all(out);
    fclose(out);
    res.generated = g.generated;
    res.n_past = L.st->n_past;
    if (sp.on) {
        res.drafted = sp.spec.drafted;
        res.accepted = sp.spec.accepted;
    }
    spec_end(&sp);
    return res;
}

}  // namespace

// Speculation in the runner's loop gives the plain loop's text and leaves
// the cache where the plain loop does when the generation ends inside a
// step's output: at an end of generation that verification accepted, and
// at the budget. No draft past the budget is evaluated at all: every cache
// row past the last position the budget can reach keeps its mark.
TEST(RunLoop, SpeculationEndsWhereThePlainLoopEnds) {
    Loaded L("spec.gguf", ScriptOptions(), 256);
    ASSERT_TRUE(L.ok);
    const int32_t B = L.sm.bos;
    // The script (with its end token) once in the prompt, then a token
    // outside it: the model says the script again and the lookup drafts it,
    // end token and what followed it included.
    std::vector<int32_t> prompt = {B};
    prompt.insert(prompt.end(), L.sm.script.begin(), L.sm.script.end());
    prompt.push_back(B);
    const int P = (int)prompt.size();

    struct Case {
        int budget, k;
    };
    const Case cases[] = {{64, 5}, {64, 1}, {64, 3}, {1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}, {7, 3}, {12, 5}, {13, 5}};
    for (const Case &c : cases) {
        SCOPED_TRACE("budget " + std::to_string(c.budget) + " k " + std::to_string(c.k));
        const GenResult plain = gen_once(L, prompt, c.budget, 0);
        const GenResult spec = gen_once(L, prompt, c.budget, c.k, P + c.budget);
        EXPECT_EQ(spec.text, plain.text);
        EXPECT_EQ(spec.generated, plain.generated);
        EXPECT_EQ(spec.n_past, plain.n_past);
        EXPECT_EQ(plain.n_past, P + plain.generated);
        EXPECT_TRUE(rows_marked(L.st, P + c.budget)) << "a row past the budget was evaluated";
        if (c.budget >= 4 && c.k >= 3) {
            EXPECT_GT(spec.accepted, 0u);
        }
    }
    // The unlimited run ends at the end token inside a draft that was
    // accepted past it: the text stops before it and the cache at the last
    // token shown.
    const GenResult plain = gen_once(L, prompt, 64, 0);
    EXPECT_EQ(plain.generated, 13);
    const GenResult spec = gen_once(L, prompt, 64, 5);
    EXPECT_EQ(spec.n_past, P + 13);

    // The next turn builds on the same cache: its tokens and logits are the
    // plain loop's.
    std::vector<float> want, got;
    for (int way = 0; way < 2; way++) {
        const GenResult r = gen_once(L, prompt, 64, way ? 5 : 0);
        const float *lg = nullptr;
        for (int32_t t : {B, L.sm.script[0], L.sm.script[1]}) lg = llama_forward(L.st, t, L.st->n_past);
        ASSERT_NE(lg, nullptr);
        (way ? got : want).assign(lg, lg + L.m.n_vocab);
        EXPECT_EQ(L.st->n_past, r.n_past + 3);
    }
    EXPECT_EQ(got, want);
}

// The step's ask never passes the budget left, so speculation and plain
// decoding fill the same cache rows for any budget.
TEST(RunLoop, SpeculationSetUpLines) {
    Loaded L("specset.gguf", ScriptOptions(), 64);
    ASSERT_TRUE(L.ok);
    std::vector<int32_t> prompt = {L.sm.bos};
    run_opts o = defaults();
    run_spec sp;
    o.spec = 0;
    EXPECT_EQ(spec_start(&o, L.st, &L.m, prompt.data(), 1, &sp), 0);
    o.spec = 2;
    o.temp = 0.5f;
    testing::internal::CaptureStderr();
    EXPECT_EQ(spec_start(&o, L.st, &L.m, prompt.data(), 1, &sp), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "orvex: --spec is greedy only and --temp was given; not speculating\n");
    o.temp = 0;
    EXPECT_EQ(spec_start(&o, L.st, &L.m, prompt.data(), 1, &sp), 1);
    EXPECT_EQ(sp.spec.k, 2);
    EXPECT_EQ(sp.spec.count, 1);
    spec_end(&sp);
    EXPECT_EQ(sp.on, 0);
}

// The small pieces of the prefill plan.
TEST(RunLoop, PrefillWidthsAndTheirNote) {
    // Even widths only; 8 and 10 follow the overlap rule.
    const int ov = orvex_npu_overlap_ok(NULL, 0);
    struct Case {
        int n, cap, want;
    };
    const Case cases[] = {{1, 80, 0},  {2, 80, 2},   {3, 80, 2},   {38, 80, 38}, {39, 80, 38},
                          {100, 80, 80}, {81, 81, 80}, {5, 1, 0},  {7, 7, 6},    {9, 9, ov ? 8 : 4},
                          {11, 12, ov ? 10 : 6},       {12, 12, 12}, {0, 80, 0}};
    for (const Case &c : cases) EXPECT_EQ(prefill_width(c.n, c.cap), c.want) << c.n << " " << c.cap;

    prefill_widths rec;
    memset(&rec, 0, sizeof rec);
    testing::internal::CaptureStderr();
    prefill_say_widths(&rec);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (int w : {80, 80, 6, 2})
        prefill_note_width(&rec, w);
    testing::internal::CaptureStderr();
    prefill_say_widths(&rec);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), " (widths 2x80+1x6+1x2)");
    for (int w : {4, 8, 10, 12, 12}) prefill_note_width(&rec, w);
    EXPECT_EQ(rec.used, 6);
    EXPECT_EQ(rec.overflow, 1);
    testing::internal::CaptureStderr();
    prefill_say_widths(&rec);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), " (widths 2x80+1x6+1x2+1x4+1x8+1x10+..)");
}

// Stage timing's reset keeps the batched table; a report before anything
// was timed prints nothing.
TEST(RunLoop, StageResetKeepsTheBatchedTimers) {
    const int32_t on = stage_on;
    stage_on = 1;
    const uint32_t tok = stage_tok, rows = bstage_rows;
    stage_tok = 0;
    bstage_rows = 0;
    testing::internal::CaptureStderr();
    llama_stages_report();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    stage_tok = 3;
    stage_ms[0] = 1.5;
    act_ms = 0.25;
    bstage_rows = 4;
    bstage_ms[2] = 2.0;
    llama_stages_reset();
    EXPECT_EQ(stage_tok, 0u);
    EXPECT_EQ(stage_ms[0], 0.0);
    EXPECT_EQ(act_ms, 0.0);
    EXPECT_EQ(bstage_rows, 4u);
    EXPECT_EQ(bstage_ms[2], 2.0);
    // Only batched rows timed: only the batched table.
    testing::internal::CaptureStderr();
    llama_stages_report();
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.rfind("orvex batched stages: 4 rows", 0), 0u) << out;
    EXPECT_EQ(out.find("orvex stages:"), std::string::npos) << out;
    EXPECT_NE(out.find("  q k v                0.50 ms a row"), std::string::npos) << out;
    stage_on = -1;
    testing::internal::CaptureStderr();
    llama_stages_report();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    bstage_ms[2] = 0;
    bstage_rows = rows;
    stage_tok = tok;
    stage_on = on;
}

// The probe's agreement rule and its refusals without an engine.
TEST(RunLoop, ProbeAgreementAndNoEngine) {
    EXPECT_TRUE(llama_probe_agrees(1.0f, 1.0f));
    EXPECT_TRUE(llama_probe_agrees(1.0009f, 1.0f));
    EXPECT_FALSE(llama_probe_agrees(1.0011f, 1.0f));
    EXPECT_TRUE(llama_probe_agrees(0.0009f, 0.0f));
    EXPECT_FALSE(llama_probe_agrees(0.0011f, 0.0f));
    EXPECT_TRUE(llama_probe_agrees(-1000.9f, -1000.0f));
    EXPECT_FALSE(llama_probe_agrees(NAN, 1.0f));
    float x[4];
    llama_probe_fill(x, 4);
    // P = 0, then 0 - 1640531535 mod 2^32 = 2654435761, and so on.
    uint32_t P = 0;
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(x[i], (float)((P >> 9) & 255) / 255.0f - 0.5f);
        P += 2654435761u;
    }
    EXPECT_EQ(x[0], -0.5f);
    Loaded L("probe.gguf", ScriptOptions(), 16);
    ASSERT_TRUE(L.ok);
    testing::internal::CaptureStderr();
    EXPECT_EQ(llama_batch_probe(L.st, &L.m, 4), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "orvex: no NPU staged; nothing to batch\n");
}

// The truncating half conversion, and the fused half softmax of NPU
// attention agreeing with the separate one over every size of the table in
// both arms.
TEST(RunLoop, SoftmaxHalfSelfTest) {
    struct Case {
        float f;
        uint16_t h;
    };
    const Case cases[] = {
        {1.0f, 0x3c00},          {-2.0f, 0xc000},         {0.0f, 0x0000},          {-0.0f, 0x8000},
        {65504.0f, 0x7bff},      {65536.0f, 0x7c00},      {-1e30f, 0xfc00},        {0x1p-14f, 0x0400},
        {0x1p-15f, 0x0000},      {-0x1p-15f, 0x8000},     {1.0009765625f, 0x3c01}, {1.00097f, 0x3c00},
        {0.333333f, 0x3555},
    };
    for (const Case &c : cases) EXPECT_EQ(llama_half_truncate(c.f), c.h) << c.f;
    testing::internal::CaptureStderr();
    EXPECT_EQ(orvex_softmax_half_selftest(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(getenv("ORVEX_FAST_SOFTMAX"), nullptr);
}

// orvex_run --image end to end: the built program with a picture model and
// its tower (tests/support/picture_model.h), whose greedy continuation says
// the picture's colour and where in the prompt its rows sat. Standard
// output, standard error and the exit status are checked; timings in the
// reports are matched by pattern, never compared.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/llama.h"
#include "core/tokenizer.h"
#include "support/picture_model.h"
#include "support/testutil.h"
#include "support/text_match.h"

using namespace orvex_test;

namespace {

const char *const kBos = "<|begin_of_text|>";

std::string report_re(int prompt, int gen) {
    return "\n\n[load {#} ms | prompt " + std::to_string(prompt) + " tok in {#} ms, {.} tok/s | gen " +
           std::to_string(gen) + " tok in {#} ms, {.} tok/s | peak {#} MB]\n";
}

// Standard error without the progress notes ("orvex: " lines), and the
// notes alone.
std::string lines_of(const std::string &err, bool notes) {
    std::string out;
    size_t p = 0;
    while (p < err.size()) {
        size_t q = err.find('\n', p);
        size_t e = q == std::string::npos ? err.size() : q + 1;
        std::string line = err.substr(p, e - p);
        if ((line.rfind("orvex: ", 0) == 0) == notes) out += line;
        p = e;
    }
    return out;
}
std::string errors_only(const std::string &err) { return lines_of(err, false); }
bool has_note(const std::string &err, const std::string &line) {
    std::string all = "\n", want = "\n";
    all += lines_of(err, true);
    want += line;
    want += '\n';
    return all.find(want) != std::string::npos;
}

RunResult run(const std::vector<std::string> &args, const std::string &input = "") {
    std::vector<std::string> argv = {program_path("orvex_run")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, {{"ORVEX_THREADS", "2"}}, input);
}

struct Files {
    std::string dir;
    std::string model, model_nb;      // with their towers beside them
    std::string lone;                 // a model with no tower beside it
    std::string red, blue, green;
    std::string wide_tower, broken_tower, text_file;
    PictureModel pm;
};

const Files &files() {
    static Files f;
    if (!f.dir.empty()) return f;
    f.dir = temp_dir();
    const std::string &d = f.dir;
    f.model = d + "/pic.gguf";
    f.model_nb = d + "/picnb.gguf";
    PictureModelOptions o;
    EXPECT_TRUE(write_picture_model(f.model, o, &f.pm));
    o.file_adds_bos = false;
    EXPECT_TRUE(write_picture_model(f.model_nb, o, nullptr));
    EXPECT_TRUE(write_picture_tower(d + "/mmproj-pic.gguf", f.pm.n_embd));
    EXPECT_TRUE(write_picture_tower(d + "/mmproj-picnb.gguf", f.pm.n_embd));
    mkdir((d + "/lone").c_str(), 0755);
    f.lone = d + "/lone/pic.gguf";
    EXPECT_TRUE(write_picture_model(f.lone, PictureModelOptions(), nullptr));
    PictureTowerOptions wide;
    wide.width = 64;
    f.wide_tower = d + "/wide.gguf";
    EXPECT_TRUE(write_picture_tower(f.wide_tower, f.pm.n_embd, wide));
    PictureTowerOptions broken;
    broken.heads = 3;  // 8 is not a multiple of 3: opens, will not run
    f.broken_tower = d + "/broken.gguf";
    EXPECT_TRUE(write_picture_tower(f.broken_tower, f.pm.n_embd, broken));
    f.red = d + "/red.png";
    f.blue = d + "/blue.png";
    f.green = d + "/green.png";
    EXPECT_TRUE(write_solid_png(f.red, 255, 0, 0));
    EXPECT_TRUE(write_solid_png(f.blue, 0, 0, 255));
    EXPECT_TRUE(write_solid_png(f.green, 0, 255, 0));
    f.text_file = write_temp("words.png", std::string("these are words, not a picture\n"));
    return f;
}

// Tokens of `text` in the picture model's tokenizer.
std::vector<int32_t> tokens_of(const char *text, int add_bos, const std::string &model = "") {
    std::vector<int32_t> ids(8192);
    llama_model m;
    if (llama_load(&m, (model.empty() ? files().model : model).c_str()) != 0) return {};
    const int n = tokenizer_encode(m.tokenizer, text, add_bos, ids.data(), 8192);
    llama_free(&m);
    ids.resize(n > 0 ? (size_t)n : 0);
    return ids;
}

// Script tokens of a mode (its pieces; the end token is not counted).
int gen_of(int mode) {
    const std::string &t = files().pm.text[mode];
    int n = 0;
    for (size_t i = 0; i < t.size(); i++) n += t[i] == ' ' || t[i] == '.';
    return n;
}

std::string place_note(int v) {
    return "orvex: prompt a token at a time, with 4 picture embeddings after token " + std::to_string(v);
}

const char *const kNoMarker = "orvex: no <image> in the prompt, so the picture goes first";

}  // namespace

// The continuation names the picture and the place its rows went to: at
// the marker, right after the begin-of-text token, or first; from the file's
// own begin-of-text flag and from --bos / --no-bos.
TEST(OrvexRunImage, ThePictureGoesWhereThePromptSays) {
    const Files &f = files();
    const int head = (int)tokens_of("look ", 0).size(), tail = (int)tokens_of(" here", 0).size();
    const int words = (int)tokens_of("look here", 0).size();
    ASSERT_GT(head, 0);
    struct Case {
        std::vector<std::string> args;
        int mode;
        int prompt;  // text tokens
        int v;       // the picture after this many tokens; -1 no picture
    };
    const std::vector<Case> cases = {
        {{f.model, "--image", f.red, "-p", "look <image> here"}, PM_RED_AFTER_WORDS, 1 + head + tail, 1 + head},
        {{f.model, "--image", f.red, "-p", "look here"}, PM_RED_AFTER_BOS, 1 + words, 1},
        {{f.model, "--image", f.red, "-p", "look here", "--no-bos"}, PM_RED_FIRST, words, 0},
        {{f.model, "--image", f.red, "-p", "look <image> here", "--no-bos"}, PM_RED_AFTER_WORDS, head + tail, head},
        {{f.model, "--image", f.red, "-p", "<image>look here", "--no-bos"}, PM_RED_FIRST, words, 0},
        {{f.model, "--image", f.red, "-p", "<image>look here"}, PM_RED_AFTER_BOS, 1 + words, 1},
        {{f.model_nb, "--image", f.red, "-p", "look here"}, PM_RED_FIRST, words, 0},
        {{f.model_nb, "--image", f.red, "-p", "look here", "--bos"}, PM_RED_AFTER_BOS, 1 + words, 1},
        {{f.model_nb, "--image", f.red, "-p", "look <image> here"}, PM_RED_AFTER_WORDS, head + tail, head},
        {{f.model, "--image", f.blue, "-p", "look <image> here"}, PM_BLUE_AFTER_WORDS, 1 + head + tail, 1 + head},
        {{f.model, "--image", f.blue, "-p", "look here"}, PM_BLUE_AFTER_BOS, 1 + words, 1},
        {{f.model_nb, "--image", f.blue, "-p", "look here"}, PM_BLUE_FIRST, words, 0},
        {{f.model, "--image", f.blue, "-p", "look here<image>"}, PM_LAST, 1 + words, 1 + words},
        {{f.model, "--image", f.green, "-p", "look <image> here"}, PM_PLAIN, 1 + head + tail, 1 + head},
        {{f.model, "-p", "look <image> here"}, PM_PLAIN, -1, -1},  // no picture: the marker is text
        {{f.model, "--image", f.red, "--mmproj", f.dir + "/mmproj-picnb.gguf", "-p", "look here"},
         PM_RED_AFTER_BOS, 1 + words, 1},
        {{f.lone, "--image", f.red, "--mmproj", f.dir + "/mmproj-pic.gguf", "-p", "look here"}, PM_RED_AFTER_BOS,
         1 + words, 1},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const auto &a : c.args) line += a + " ";
        std::vector<std::string> args = c.args;
        args.push_back("-q");
        RunResult r = run(args);
        ASSERT_EQ(r.status, 0) << line << r.err;
        EXPECT_EQ(errors_only(r.err), "") << line;
        const int prompt = c.prompt < 0 ? (int)tokens_of("look <image> here", -1).size() : c.prompt;
        const int rows = c.v < 0 ? 0 : 4;
        EXPECT_TRUE(text_like(r.out, f.pm.text[c.mode] + report_re(prompt + rows, gen_of(c.mode))))
            << line << "\n" << r.out;
        const bool marker = line.find("<image>") != std::string::npos;
        if (c.v >= 0) {
            EXPECT_TRUE(has_note(r.err, "orvex: " + args[2] + " is 4 tokens through the vision tower")) << r.err;
            EXPECT_EQ(has_note(r.err, kNoMarker), !marker) << line << r.err;
        }
        // -q: no note on the feeding.
        EXPECT_EQ(r.err.find("prompt a token at a time"), std::string::npos) << line;

        // Without -q: the echo of the text tokens, and the place in a note.
        if (c.v < 0) continue;
        RunResult e = run(c.args);
        ASSERT_EQ(e.status, 0) << line;
        EXPECT_TRUE(has_note(e.err, place_note(c.v))) << line << "\n" << e.err;
        const size_t at = e.out.find(f.pm.text[c.mode] + "\n\n[load");
        ASSERT_NE(at, std::string::npos) << e.out;
        std::string echo = e.out.substr(0, at);
        EXPECT_EQ(echo.find("<image>"), std::string::npos) << echo;
        const bool bos = line.find("--bos") != std::string::npos ||
                         (line.find("--no-bos") == std::string::npos && c.args[0] != f.model_nb);
        EXPECT_EQ(echo.rfind(kBos, 0) == 0, bos) << echo;
        // The echo is the text of the prompt's tokens: the prompt without
        // the marker.
        std::string text;
        for (size_t i = 0; i + 1 < c.args.size(); i++)
            if (c.args[i] == "-p") text = c.args[i + 1];
        const size_t mk = text.find("<image>");
        if (mk != std::string::npos) text.erase(mk, 7);
        EXPECT_EQ(echo.substr(bos ? strlen(kBos) : 0), text) << echo;
    }
}

// Every run of --repeat places the same picture at the same place.
TEST(OrvexRunImage, RepeatFeedsThePictureEveryRun) {
    const Files &f = files();
    const int n = (int)tokens_of("look ", -1).size() + (int)tokens_of(" here", 0).size();
    for (const char *prompt : {"look <image> here", "look here"}) {
        RunResult r = run({f.model, "--image", f.red, "-p", prompt, "--repeat", "3", "-q"});
        ASSERT_EQ(r.status, 0) << r.err;
        const int mode = strstr(prompt, "<image>") ? PM_RED_AFTER_WORDS : PM_RED_AFTER_BOS;
        const int tok = strstr(prompt, "<image>") ? n : (int)tokens_of(prompt, -1).size();
        const std::string one = f.pm.text[mode] + report_re(tok + 4, gen_of(mode));
        EXPECT_TRUE(text_like(r.out, one + "\n--- orvex repeat 2 ---\n" + one + "\n--- orvex repeat 3 ---\n" + one))
            << r.out;
        // The picture is encoded once; the place is found at every run.
        const std::string notes = lines_of(r.err, true);
        size_t enc = 0, first = 0;
        for (size_t p = notes.find("through the vision tower"); p != std::string::npos;
             p = notes.find("through the vision tower", p + 1))
            enc++;
        for (size_t p = notes.find(kNoMarker); p != std::string::npos; p = notes.find(kNoMarker, p + 1)) first++;
        EXPECT_EQ(enc, 1u);
        EXPECT_EQ(first, strstr(prompt, "<image>") ? 0u : 3u);
    }
}

namespace {

struct Turn {
    int tok, pos, ctx;
    std::string text;
};

std::vector<Turn> turns_of(const std::string &out) {
    std::vector<Turn> v;
    size_t last = 0;
    for (size_t at = out.find("\n[", 0); at != std::string::npos; at = out.find("\n[", at + 1)) {
        Turn t;
        double r;
        int used = 0;
        if (sscanf(out.c_str() + at + 1, "[%d tok, %lf tok/s, %d/%d context]%n", &t.tok, &r, &t.pos, &t.ctx,
                   &used) != 4 ||
            used == 0 || out.compare(at + 1 + used, 1, "\n") != 0)
            continue;
        t.text = out.substr(last, at - last);
        v.push_back(t);
        last = at + 1 + used + 1;
        at = last - 1;
    }
    return v;
}

// Prompt positions each turn took: its position less the one before and the
// tokens it generated.
std::vector<int> prompt_sizes(const std::vector<Turn> &t) {
    std::vector<int> v;
    int before = 0;
    for (const Turn &x : t) {
        v.push_back(x.pos - before - x.tok);
        before = x.pos;
    }
    return v;
}

}  // namespace

// In a conversation the picture goes into the first turn only; later turns
// are plain text (the cache keeps the picture's rows from the first).
TEST(OrvexRunImage, InteractiveFirstTurnOnly) {
    const Files &f = files();
    const std::string later = "and what now?\nmore\n/exit\n";
    RunResult with = run({f.model, "--image", f.red, "-i", "-n", "8"}, "look here\n" + later);
    RunResult without = run({f.model, "-i", "-n", "8"}, "look here\n" + later);
    RunResult marked = run({f.model, "--image", f.red, "-i", "-n", "8"}, "look <image> here\n" + later);
    ASSERT_EQ(with.status, 0) << with.err;
    ASSERT_EQ(without.status, 0);
    ASSERT_EQ(marked.status, 0);
    EXPECT_EQ(errors_only(with.err), "");
    EXPECT_EQ(errors_only(marked.err), "");
    std::vector<Turn> tw = turns_of(with.out), tp = turns_of(without.out), tm = turns_of(marked.out);
    ASSERT_EQ(tw.size(), 3u) << with.out;
    ASSERT_EQ(tp.size(), 3u) << without.out;
    ASSERT_EQ(tm.size(), 3u) << marked.out;
    // Without the marker the picture goes right after the begin-of-text
    // token, before the system turn; with it, into the user's words.
    EXPECT_EQ(tw[0].text, "\n> " + f.pm.text[PM_RED_AFTER_BOS]);
    EXPECT_EQ(tm[0].text, "\n> " + f.pm.text[PM_RED_AFTER_WORDS]);
    EXPECT_EQ(tp[0].text, "\n> " + f.pm.text[PM_PLAIN]);
    // The picture's four rows in the first turn, none in the later ones.
    std::vector<int> pw = prompt_sizes(tw), pp = prompt_sizes(tp), pm = prompt_sizes(tm);
    EXPECT_EQ(pw[0], pp[0] + 4);
    EXPECT_EQ(pw[1], pp[1]);
    EXPECT_EQ(pw[2], pp[2]);
    EXPECT_EQ(pm[1], pp[1]);
    EXPECT_EQ(pm[2], pp[2]);

    // The first turn from -p, and without the marker: the picture goes
    // right after the begin-of-text token, before the system turn.
    RunResult p = run({f.model, "--image", f.blue, "-i", "-n", "8", "-p", "look here"}, "more\n");
    ASSERT_EQ(p.status, 0);
    std::vector<Turn> t = turns_of(p.out);
    ASSERT_EQ(t.size(), 2u) << p.out;
    EXPECT_EQ(t[0].text, f.pm.text[PM_BLUE_AFTER_BOS]);
    RunResult q = run({f.model, "-i", "-n", "8", "-p", "look here"}, "more\n");
    std::vector<int> a = prompt_sizes(t), b = prompt_sizes(turns_of(q.out));
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(a[0], b[0] + 4);
    EXPECT_EQ(a[1], b[1]);

    // An empty first line and /exit: no turn takes the picture, nothing is
    // generated.
    RunResult e = run({f.model, "--image", f.red, "-i"}, "\n/exit\n");
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out, "\n> \n> ");
}

// --tokens lists the text tokens of a picture prompt, not the rows.
TEST(OrvexRunImage, TokensListTheTextOnly) {
    const Files &f = files();
    std::vector<int32_t> ids = tokens_of("look ", -1), tail = tokens_of(" here", 0);
    ids.insert(ids.end(), tail.begin(), tail.end());
    llama_model m;
    ASSERT_EQ(llama_load(&m, f.model.c_str()), 0);
    std::string want = std::to_string(ids.size()) + " tokens\n";
    for (size_t i = 0; i < ids.size(); i++) {
        char head[32];
        snprintf(head, sizeof head, "%5d  %6d  '", (int)i, ids[i]);
        uint32_t len;
        const char *p = tokenizer_decode(m.tokenizer, ids[i], &len);
        want += head + std::string(p, len) + "'\n";
    }
    llama_free(&m);
    RunResult r = run({f.model, "--image", f.red, "-p", "look <image> here", "--tokens"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want);
    // Without the marker: the whole prompt.
    RunResult plain = run({f.model, "-p", "look here", "--tokens"});
    RunResult pic = run({f.model, "--image", f.red, "-p", "look here", "--tokens"});
    EXPECT_EQ(pic.out, plain.out);
}

// The room check counts the picture's rows with the prompt's tokens.
TEST(OrvexRunImage, RoomForThePictureRows) {
    const Files &f = files();
    const int n = (int)tokens_of("look here", -1).size();
    struct Case {
        int ctx, gen, status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {n + 4 + 5, 4, 0, ""},
        {n + 4 + 4, 4, 1,
         "orvex_run: the prompt fits the " + std::to_string(n + 8) +
             " token context, but not with 4 tokens to generate after it\n"},
        {n + 4 + 1, 0, 0, ""},
        {n + 4, 0, 1, "orvex_run: the prompt is longer than the context\n"},
        {n + 1, 0, 1, "orvex_run: the prompt is longer than the context\n"},  // fits without the picture
    };
    for (const Case &c : cases) {
        RunResult r = run({f.model, "--image", f.red, "-p", "look here", "-q", "-c", std::to_string(c.ctx), "-n",
                           std::to_string(c.gen)});
        EXPECT_EQ(r.status, c.status) << c.ctx;
        EXPECT_EQ(errors_only(r.err), c.err) << c.ctx;
        if (c.status) EXPECT_EQ(r.out, "") << c.ctx;
        else EXPECT_TRUE(text_like(r.out, "{-}" + report_re(n + 4, c.gen < 4 ? c.gen : 4))) << r.out;
    }
    RunResult plain = run({f.model, "-p", "look here", "-q", "-c", std::to_string(n + 1), "-n", "0"});
    EXPECT_EQ(plain.status, 0);
}

// Every failure of the picture's start-up: one clear message, status 1,
// nothing on standard output.
TEST(OrvexRunImage, StartUpFailures) {
    const Files &f = files();
    const std::string lone_tower = f.dir + "/lone/mmproj-pic.gguf";
    struct Case {
        std::vector<std::string> args;
        std::string first;  // the first line of the errors (progress notes left out)
        bool report;        // the tower's report follows
    };
    const std::vector<Case> cases = {
        {{f.lone, "--image", f.red}, "orvex_run: " + lone_tower + " will not open as a gguf\n", true},
        {{f.model, "--image", f.red, "--mmproj", f.dir + "/absent.gguf"},
         "orvex_run: " + f.dir + "/absent.gguf will not open as a gguf\n", true},
        {{f.model, "--image", f.red, "--mmproj", f.model},
         "orvex_run: no vision encoder in " + f.model + " -- an mmproj file is a separate download from the model\n",
         true},
        {{f.model, "--image", f.red, "--mmproj", f.wide_tower},
         "orvex_run: this tower makes 64 wide embeddings and the model takes 96 -- the mmproj belongs to a "
         "different model\n",
         false},
        {{f.model, "--image", f.dir + "/absent.png"}, "orvex_run: " + f.dir + "/absent.png: ", false},
        {{f.model, "--image", f.text_file}, "orvex_run: " + f.text_file + ": ", false},
        {{f.model, "--image", f.red, "--mmproj", f.broken_tower}, "orvex_run: the tower would not run\n", false},
        // The tower is opened before --info and --tokens stop.
        {{f.lone, "--image", f.red, "--info"}, "orvex_run: " + lone_tower + " will not open as a gguf\n", true},
        {{f.lone, "--image", f.red, "--tokens"}, "orvex_run: " + lone_tower + " will not open as a gguf\n", true},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const auto &a : c.args) line += a + " ";
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 1) << line;
        EXPECT_EQ(r.out, "") << line;
        // The GGUF reader may say why a file does not open first.
        std::string err = errors_only(r.err);
        if (err.rfind("gguf: ", 0) == 0) err.erase(0, err.find('\n') + 1);
        EXPECT_EQ(err.compare(0, c.first.size(), c.first), 0) << line << "\n" << err;
        const size_t nl = err.find('\n');
        if (c.report) {
            EXPECT_EQ(err.compare(nl + 1, 13, "vision tower\n"), 0) << err;
            EXPECT_NE(err.find("  projection   "), std::string::npos) << err;
        } else {
            EXPECT_EQ(nl + 1, err.size()) << "one line: " << err;
        }
    }
}

// A model path so long that the tower's name beside it would not fit its
// 1024-byte buffer: one clear line, never a cut name that opens some other
// file. --mmproj still works from there.
TEST(OrvexRunImage, DefaultTowerNameTooLong) {
    const Files &f = files();
    // A directory of 1010 bytes: the model's path fits, the tower's
    // (16 bytes more) does not, and cut to 1023 bytes it would name
    // "mmproj-pic.g" in the same directory -- where a tower waits.
    std::string dir = f.dir;
    ASSERT_LT(dir.size(), 800u);
    while (dir.size() < 1010) {
        const size_t left = 1010 - dir.size() - 1;
        dir += '/';
        dir.append(left > 200 ? 200 : left, 'd');
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir.size();
    }
    ASSERT_EQ(dir.size(), 1010u);
    const std::string model = dir + "/pic.gguf";
    ASSERT_EQ(symlink(f.model.c_str(), model.c_str()), 0);
    const std::string cut = (dir + "/mmproj-pic.gguf").substr(0, 1023);
    ASSERT_EQ(cut, dir + "/mmproj-pic.g");
    ASSERT_TRUE(write_picture_tower(cut, f.pm.n_embd));
    RunResult r = run({model, "--image", f.red, "-q"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(errors_only(r.err), "orvex_run: the vision tower beside " + model +
                                      " would need a name longer than 1023 bytes; name it with --mmproj\n");
    RunResult ok = run({model, "--image", f.red, "-q", "-p", "look here", "--mmproj", f.dir + "/mmproj-pic.gguf"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out.rfind(f.pm.text[PM_RED_AFTER_BOS] + "\n\n[load", 0), 0u) << ok.out;
}

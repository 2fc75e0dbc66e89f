// orvex_clip end to end: the built program on two-tower CLIP files from the
// test writer. Standard output, standard error and the exit status of each
// command line are compared exactly; embeddings, ids and cosines against
// the library's own results printed the same way.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clip/clip.h"
#include "core/revision.h"
#include "support/clip_writer.h"
#include "support/testutil.h"
#include "support/vision_writer.h"
#include "vision/image.h"
#include "vision/vision.h"

using namespace orvex_test;

namespace {

// Expected on standard error with status 2 when no model path comes before --text. A path after
// --text is taken as a sentence, so it does not count as the model.
const char *const kUsage =
    "usage: orvex_clip MODEL.gguf [--image FILE] --text \"...\" [\"...\" ...]\n"
    "       orvex_clip MODEL.gguf --tokens --text \"...\"\n"
    "\n"
    "  A two tower CLIP gguf: the picture and the sentences\n"
    "  land in one space and the cosine says which fits.\n";

// The separate declaration carries the format attribute, which lets the compiler check the
// arguments against the format string at each call.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    // Results longer than 511 characters would be cut by vsnprintf, so long outputs are built up
    // from many short calls.
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// What the library says, printed as the program prints it.
struct Lib {
    // The object owns this handle from constructor to destructor. Copying a Lib would close it
    // twice, so each test block builds its own and lets the scope end close it.
    clip_text ct;
    explicit Lib(const std::string &path) { EXPECT_EQ(orvex_clip_text_open(&ct, path.c_str()), 0); }
    ~Lib() { orvex_clip_text_close(&ct); }
    std::vector<int> ids(const std::string &s) {
        std::vector<int> v(128);
        const int n = orvex_clip_tokenize(&ct, s.c_str(), v.data(), 128, nullptr);
        // A negative result from the tokenizer becomes an empty list instead of a huge size. At
        // most 128 ids are kept.
        v.resize(n < 0 ? 0 : n);
        return v;
    }
    std::vector<float> embed(const std::vector<int> &ids) {
        std::vector<float> out(ct.projection);
        EXPECT_EQ(orvex_clip_encode_text(&ct, ids.data(), (uint32_t)ids.size(), out.data()), 0);
        return out;
    }
    std::string tokens_line(const std::string &s) {
        const std::vector<int> v = ids(s);
        std::string line = fmt("%d", (int)v.size());
        for (int id : v) line += fmt(" %d", id);
        return line + "\n";
    }
    // The output is a header with the width, then one number per line. Seven significant digits
    // must match the program's format exactly, since the texts are compared as strings.
    std::string embedding_text(const std::vector<int> &ids) {
        const std::vector<float> e = embed(ids);
        std::string t = fmt("embedding %u\n", ct.projection);
        for (float x : e) t += fmt("%.7g\n", (double)x);
        return t;
    }
};

// If the model or the picture cannot be opened the result is empty, so the caller has to check its
// size before using it.
std::vector<float> picture_embedding(const std::string &model, const std::string &picture) {
    vision_tower vt;
    std::vector<float> out;
    if (orvex_vision_open(&vt, model.c_str()) == 0) {
        char err[256];
        float *px = orvex_image_load(picture.c_str(), vt.image_size, err, sizeof err);
        if (px) {
            // Normalising changes the pixels in place and has to come before encoding. The pixel
            // buffer belongs to this function, which releases it with free().
            orvex_vision_normalise(&vt, px);
            out.resize(orvex_vision_width(&vt));
            EXPECT_EQ(orvex_vision_encode(&vt, px, out.data()), 0);
            free(px);
        }
    }
    orvex_vision_close(&vt);
    return out;
}

struct Fixture {
    std::string text_only, two_tower, wide, many, long_ctx, picture;
};

const Fixture &fixtures() {
    static Fixture f;
    // The first call writes the files and later calls reuse them; a nonempty text_only marks the
    // work as done.
    if (!f.text_only.empty()) return f;
    // One spec is changed step by step and each file inherits the earlier settings, so the order
    // of these writes matters.
    ClipSpec s;
    f.text_only = write_clip("text.gguf", s);
    s.vision = true;
    f.two_tower = write_clip("two.gguf", s);
    // The picture side becomes 10 wide against the text side's 12, which gives the "widths differ"
    // case its two numbers.
    s.vision_proj = 10;
    f.wide = write_clip("wide.gguf", s);
    s.vision_proj = 0;
    s.vision_projector = VPROJ_MLP;
    s.vspec.mm2 = false;
    // This projector yields 4 embeddings for one picture. Its width of 12 equals the text width,
    // so the refusal is about the number of embeddings and not their size.
    s.vspec.mm0_out = 12;
    f.many = write_clip("many.gguf", s);
    s.vision = false;
    // A context of 300 has room for the 256 ids that the program reads from a longer list.
    s.context = 300;
    f.long_ctx = write_clip("long.gguf", s);
    f.picture = temp_dir() + "/pic.png";
    EXPECT_TRUE(write_png(f.picture, 20, 12, 3, test_pixels(20, 12, 3, 5)));
    return f;
}

std::vector<std::string> numbers(int n, int first) {
    std::vector<std::string> v;
    // Starting at 3 the ids run 3, 40, 77 and so on. They stay below 500, under ids such as 513
    // that the model accepts, so a refusal cannot come from an id out of range.
    for (int i = 0; i < n; i++) v.push_back(std::to_string((first + i * 37) % 500));
    return v;
}

}  // namespace

TEST(OrvexClip, Table) {
    const Fixture &f = fixtures();
    std::string tok_out, sent_out, ids_out, ids_opt_out, long_out, pic_out, trail_out;
    {
        Lib lib(f.text_only);
        tok_out = lib.tokens_line("Hello, world!") + lib.tokens_line("") + lib.tokens_line("don't 42");
        sent_out = fmt("%d tokens  %s\n", (int)lib.ids("Hello, world!").size(), "Hello, world!") +
                   fmt("%d tokens  %s\n", (int)lib.ids("a cat").size(), "a cat");
        ids_out = lib.embedding_text({513, 104, 101, 514});
        ids_opt_out = lib.embedding_text({513, 0});  // strtol reads "--tokens" as 0
    }
    {
        Lib lib(f.long_ctx);
        std::vector<int> first;
        // The first 256 of these equal the first 256 of the 300 ids given to the program, so the
        // expected embedding shows that the rest are dropped.
        for (const std::string &s : numbers(256, 3)) first.push_back(atoi(s.c_str()));
        long_out = lib.embedding_text(first);
    }
    {
        const std::vector<float> pic = picture_embedding(f.two_tower, f.picture);
        // The cosine below reads 12 floats from this vector, so a failed load has to stop the test
        // here.
        ASSERT_EQ(pic.size(), 12u);
        Lib lib(f.two_tower);
        for (const char *s : {"Hello, world!", "a cat", ""})
            pic_out += fmt("%8.4f  %s\n", (double)orvex_cosine(pic.data(), lib.embed(lib.ids(s)).data(), 12), s);
        trail_out = fmt("%d tokens  %s\n", (int)lib.ids("hello").size(), "hello") +
                    fmt("%d tokens  %s\n", (int)lib.ids("-x").size(), "-x");
    }

    // This is a warning and not an error: the ids are still printed and the status stays 0.
    const std::string notascii = "orvex_clip: \"caf\xc3\xa9\" is not ASCII; the word split is\n"
                                 "  approximate there and the ids may differ from the reference\n";
    std::string cafe_line;
    {
        Lib lib(f.text_only);
        cafe_line = lib.tokens_line("caf\xc3\xa9");
    }
    std::vector<std::string> ids300 = numbers(300, 3);

    struct Case {
        const char *what;
        std::vector<std::string> args;
        int status;
        // An `err` of "\x02any" stands for a message whose wording is not fixed here; the loop
        // then only looks for the program's prefix.
        std::string out, err;
    };
    std::vector<std::string> nine_ids{f.text_only, "--text-ids"}, long_ids{f.long_ctx, "--text-ids"};
    for (const std::string &n : numbers(9, 3)) nine_ids.push_back(n);
    for (const std::string &n : ids300) long_ids.push_back(n);
    const std::string missing = temp_dir() + "/none.gguf";
    // 4294967808 is 2^32 + 512, so cutting it to 32 bits would give the usable id 512; the refusal
    // shows that it is not wrapped. An id equal to the vocabulary size is the first one past the
    // end. In "sentence beyond context" the first sentence is already printed when the second
    // fails, so its line is still expected.
    const std::vector<Case> cases = {
        {"no argument", {}, 2, "", kUsage},
        {"version", {"--version", f.text_only}, 0, std::string(orvex_revision()) + "\n", ""},
        {"no model", {"--tokens", "--text", "hello"}, 2, "", kUsage},
        {"model after --text is a sentence", {"--text", f.text_only}, 2, "", kUsage},
        {"tokens", {f.text_only, "--tokens", "--text", "Hello, world!", "", "don't 42"}, 0, tok_out, ""},
        {"tokens, options first", {"--tokens", "-q", f.text_only, "--text", "Hello, world!", "", "don't 42"}, 0,
         tok_out, ""},
        {"tokens, nothing to do", {f.text_only, "--tokens"}, 0, "", ""},
        {"tokens, not ascii", {f.text_only, "--tokens", "--text", "caf\xc3\xa9"}, 0, cafe_line, notascii},
        {"sentences", {f.text_only, "--text", "Hello, world!", "a cat"}, 0, sent_out, ""},
        {"sentence beyond context", {f.text_only, "--text", "Hello, world!", "a b c d e f g h"}, 1,
         sent_out.substr(0, sent_out.find('\n') + 1), "orvex_clip: \"a b c d e f g h\" would not encode\n"},
        {"text ids", {f.text_only, "--text-ids", "513", "104", "101", "514"}, 0, ids_out, ""},
        {"text ids, later options are ids", {f.text_only, "--text-ids", "513", "--tokens"}, 0, ids_opt_out, ""},
        {"text ids, none", {f.text_only, "--text-ids"}, 1, "", "orvex_clip: those ids would not encode\n"},
        {"text ids, past the embedding rows",
         {f.text_only, "--text-ids", "513", std::to_string(clip_test_vocab().size())}, 1, "",
         "orvex_clip: those ids would not encode\n"},
        {"text ids, negative", {f.text_only, "--text-ids", "-1"}, 1, "", "orvex_clip: those ids would not encode\n"},
        {"text ids, huge", {f.text_only, "--text-ids", "4294967808"}, 1, "",
         "orvex_clip: those ids would not encode\n"},
        {"text ids, beyond context", nine_ids, 1, "",
         "orvex_clip: those ids would not encode\n"},
        {"text ids, 256 of 300 read", long_ids, 0, long_out, ""},
        {"picture", {f.two_tower, "--image", f.picture, "--text", "Hello, world!", "a cat", ""}, 0,
         pic_out, ""},
        {"picture, no sentences", {f.two_tower, "--image", f.picture}, 0, "", ""},
        {"after --text, options are sentences", {f.two_tower, "--text", "hello", "-x"}, 0, trail_out, ""},
        {"--image last before no text", {f.two_tower, "--image"}, 0, "", ""},
        {"picture, text-only file", {f.text_only, "--image", f.picture, "--text", "hello"}, 1, "", "\x02any"},
        {"picture missing", {f.two_tower, "--image", missing, "--text", "hello"}, 1, "", "\x02any"},
        {"widths differ", {f.wide, "--image", f.picture, "--text", "hello"}, 1, "",
         "orvex_clip: the two towers land in 10 and 12 wide spaces\n"},
        {"many picture tokens", {f.many, "--image", f.picture, "--text", "hello"}, 1, "",
         "orvex_clip: the vision tower gives 4 embeddings per picture, not one\n"},
        {"not a gguf", {missing, "--text", "hello"}, 1, "", "\x02any"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv{program_path("orvex_clip")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run_program(argv);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        if (c.err != "\x02any") EXPECT_EQ(r.err, c.err);
        else EXPECT_NE(r.err.find("orvex_clip: "), std::string::npos) << r.err;
    }
}

TEST(OrvexClip, FailedOpenPrintsReport) {
    GgufWriter w = clip_writer(ClipSpec());
    // Removing one required tensor makes the open fail while the rest of the file stays readable,
    // so the report has something definite to name.
    drop_tensor(&w, "text_projection.weight");
    const std::string path = write_temp("bad.gguf", w.bytes());
    std::string report;
    {
        clip_text ct;
        EXPECT_EQ(orvex_clip_text_open(&ct, path.c_str()), -1);
        char *buf = nullptr;
        size_t len = 0;
        FILE *m = open_memstream(&buf, &len);
        // The reason comes first and the description second, the order in which the program must
        // print them. Both read the handle after the failed open, so it is closed only afterwards.
        fprintf(m, "orvex_clip: %s\n", orvex_clip_text_why_not(&ct));
        orvex_clip_text_describe(&ct, m);
        // The stream's buffer and length are final only once it is closed, and the buffer then has
        // to be freed by the caller.
        fclose(m);
        report.assign(buf, len);
        free(buf);
        orvex_clip_text_close(&ct);
    }
    // This checks the library's report itself; comparing the two outputs alone would also pass if
    // both left out the tensor's name.
    EXPECT_NE(report.find("    text_projection.weight\n"), std::string::npos);
    RunResult r = run_program({program_path("orvex_clip"), path, "--text", "hello"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, report);
}

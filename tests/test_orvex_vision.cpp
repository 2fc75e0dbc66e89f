// orvex_vision end to end: the built program on towers and pictures from
// the test writers. Standard output, standard error and the exit status of
// each command line are compared exactly; embeddings and planes against
// the library's own results printed the same way.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/revision.h"
#include "support/gguf_writer.h"
#include "support/testutil.h"
#include "support/vision_writer.h"
#include "vision/image.h"
#include "vision/vision.h"

using namespace orvex_test;

namespace {

// Expected byte for byte on standard error, with status 2 and an empty standard output, when the
// program gets no arguments. A change to the program's help text has to be repeated here.
const char *const kUsage =
    "usage: orvex_vision MMPROJ.gguf [--encode] [--image FILE]\n"
    "       orvex_vision --resize FILE SIDE\n"
    "\n"
    "  Reads a vision tower's hparams and tensors and says\n"
    "  whether this build can run it. An mmproj is a\n"
    "  SEPARATE file from the model it belongs to.\n";

// Put in Case::err to leave standard error unchecked. That field is a std::string, so the loop
// compares contents and not addresses, and no real case may expect this exact text.
const char *const kAny = "\x02any";

std::string describe(const vision_tower *vt) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    orvex_vision_describe(vt, f);
    // The stream sets buf and len when it is flushed or closed, so fclose has to come before the
    // string is built. open_memstream allocates the buffer and leaves it to the caller to free.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

std::string g7(float v) {
    char b[64];
    // Seven significant digits and one newline must match the program's own number format, because
    // the results are compared as text.
    snprintf(b, sizeof b, "%.7g\n", (double)v);
    return b;
}

// What --encode prints for `path`, from the library: the synthetic picture
// when `picture` is empty.
std::string expected_embeddings(const std::string &path, const std::string &picture) {
    vision_tower vt;
    // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which does not compile
    // in a function that returns a string.
    EXPECT_EQ(orvex_vision_open(&vt, path.c_str()), 0);
    const uint32_t S = vt.image_size, T = orvex_vision_tokens(&vt), W = orvex_vision_width(&vt);
    std::vector<float> in;
    if (picture.empty()) {
        in.resize(3 * (size_t)S * S);
        // The ramp restarts every 251 values and stays in [-1, 1): j = 0 gives -1, j = 250 about
        // 0.992 and j = 251 gives -1 again. The program must compute its own picture the same way,
        // or the printed digits differ.
        for (size_t j = 0; j < in.size(); j++) in[j] = (float)(j % 251) / 251.0f * 2.0f - 1.0f;
    } else {
        char err[256];
        float *p = orvex_image_load(picture.c_str(), S, err, sizeof err);
        EXPECT_NE(p, nullptr) << err;
        // The loader returns 3 * S * S floats that the caller frees. Copying them lets both
        // branches go on with the same vector.
        in.assign(p, p + 3 * (size_t)S * S);
        free(p);
    }
    std::vector<float> out((size_t)T * W);
    // Normalising works in place and applies to the synthetic picture as well as to a loaded one,
    // so it stands after the branches and before the encode.
    orvex_vision_normalise(&vt, in.data());
    EXPECT_EQ(orvex_vision_encode(&vt, in.data(), out.data()), 0);
    orvex_vision_close(&vt);
    std::string s = "embeddings " + std::to_string(T) + " " + std::to_string(W) + "\n";
    for (float f : out) s += g7(f);
    return s;
}

// The header is followed by one value a line: side 4 gives "pixels 3 4 4" and 48 values. Nothing
// is normalised here, since --resize involves no tower.
std::string expected_planes(const std::string &picture, uint32_t side) {
    char err[256];
    float *p = orvex_image_load(picture.c_str(), side, err, sizeof err);
    EXPECT_NE(p, nullptr) << err;
    std::string s = "pixels 3 " + std::to_string(side) + " " + std::to_string(side) + "\n";
    for (size_t i = 0; i < 3 * (size_t)side * side; i++) s += g7(p[i]);
    free(p);
    return s;
}

std::string report_of(const std::string &path) {
    vision_tower vt;
    // The result is not checked because callers also pass paths that do not open, and the report
    // on such a tower is the text they need.
    orvex_vision_open(&vt, path.c_str());
    std::string r = describe(&vt);
    orvex_vision_close(&vt);
    return r;
}

// A tower whose embeddings are its input picture: S = P = 2, E = 12, no
// layers, identity patch embedding and mm.0, zero positions, mean 0 and
// std 1, so the synthetic picture comes out as it went in.
std::string identity_tower() {
    // One 2 x 2 patch of 3 channels holds 12 values. With a width and an mm.0 output of 12 as
    // well, 12 x 12 identities can carry each value through unchanged, and the single patch gives
    // a single token.
    VisionSpec s;
    s.image_size = 2;
    s.patch_size = 2;
    s.width = 12;
    s.ffn = 12;
    s.heads = 1;
    s.layers = 0;
    s.mm2 = false;
    s.mm0_out = 12;
    s.patch_bias = s.pre_ln = s.post_ln = s.proj_biases = false;
    s.mean = {0, 0, 0};
    s.std = {1, 1, 1};
    GgufWriter w = vision_tower_writer(s);
    std::vector<float> eye(144, 0.0f), zero(12, 0.0f);
    for (int i = 0; i < 12; i++) eye[i * 12 + i] = 1.0f;
    // The writer has already added its own tensors under these names. They are dropped first so
    // that each name is in the file once, with the values below.
    drop_tensor(&w, "v.patch_embd.weight");
    drop_tensor(&w, "v.position_embd.weight");
    drop_tensor(&w, "mm.0.weight");
    // Taken as 12 filters of 2 x 2 x 3, filter i has its only 1 at flattened input i, so output i
    // is input value i.
    w.tensor("v.patch_embd.weight", TT_F32, {2, 2, 3, 12}, eye.data());
    w.tensor("v.position_embd.weight", TT_F32, {12, 1}, zero.data());
    w.tensor("mm.0.weight", TT_F32, {12, 12}, eye.data());
    const std::string path = temp_dir() + "/identity.gguf";
    EXPECT_TRUE(w.write(path));
    return path;
}

}  // namespace

TEST(OrvexVision, CommandLines) {
    // Towers.
    VisionSpec clip;
    clip.projector = VPROJ_CLIP;
    clip.class_embd = true;
    clip.proj_dim = 24;
    const std::string clip_path = write_vision_tower("clip.gguf", clip);
    const std::string mlp_path = write_vision_tower("mlp.gguf", VisionSpec());
    // The clip tower without its class embedding lacks one tensor that its projector needs, which
    // is the 1 in not_usable_bad.
    VisionSpec nocls = clip;
    nocls.class_embd = false;
    const std::string bad_path = write_vision_tower("bad.gguf", nocls);
    // A tower whose tensors are all found but which the encoder refuses, so that the failure comes
    // from the run and not from the check before it.
    VisionSpec seven;
    seven.heads = 7;
    const std::string seven_path = write_vision_tower("seven.gguf", seven);
    const std::string ident = identity_tower();
    // Pictures.
    const std::string pic1 = temp_dir() + "/one.png", pic2 = temp_dir() + "/two.bmp";
    ASSERT_TRUE(write_png(pic1, 40, 30, 3, test_pixels(40, 30, 3, 1)));
    ASSERT_TRUE(write_bmp(pic2, 20, 24, 3, test_pixels(20, 24, 3, 2)));
    const std::string missing = temp_dir() + "/missing.png";

    std::string synthetic = "embeddings 1 12\n";
    for (int j = 0; j < 12; j++) synthetic += g7((float)(j % 251) / 251.0f * 2.0f - 1.0f);
    // The header "embeddings 1 12\n" is 16 characters long, so this looks at the first value, the
    // -1 at the bottom of the ramp.
    EXPECT_EQ(synthetic.substr(16, 3), "-1\n");

    const std::string bad_report = report_of(bad_path);
    // "--resize FILE" without a side is not taken as a resize: the word --resize is then read as
    // the tower's path. This is the report for that path, which does not open.
    const std::string empty_report = report_of("--resize");
    // The leading newline sets this apart from the report. With --encode no report is printed, and
    // standard output starts with the empty line.
    const std::string not_usable_bad =
        "\nnot usable: 1 of the tower's tensors are not in this file under the names this reads\n";

    struct Case {
        const char *name;
        std::vector<std::string> args;
        EnvList env;
        int status;
        std::string out, err;
    };
    // Rules these cases pin down: --image alone implies encoding, the last --image with a value
    // wins, a trailing --image is ignored, and so are words after the side. A side is checked
    // before it is narrowed: 4294967300 is 2^32 + 4 and would pass as 4 in 32 bits. Text such as
    // "abc" counts as side 0.
    const Case cases[] = {
        {"no arguments", {}, {}, 2, "", kUsage},
        {"version", {"--version"}, {}, 0, std::string(orvex_revision()) + "\n", ""},
        {"report", {mlp_path}, {}, 0, report_of(mlp_path), ""},
        {"report with stages on", {clip_path}, {{"ORVEX_STAGES", "1"}}, 0, report_of(clip_path), ""},
        {"not usable", {bad_path}, {}, 1, bad_report + not_usable_bad, ""},
        {"not a file", {missing}, {}, 1, report_of(missing) + "\nnot usable: " + missing + " will not open as a gguf\n",
         kAny},
        {"trailing --image", {mlp_path, "--image"}, {}, 0, report_of(mlp_path), ""},
        {"encode clip", {clip_path, "--encode"}, {}, 0, expected_embeddings(clip_path, ""), ""},
        {"encode mlp", {mlp_path, "--encode"}, {{"ORVEX_THREADS", "3"}}, 0, expected_embeddings(mlp_path, ""), ""},
        {"synthetic picture", {ident, "--encode"}, {}, 0, synthetic, ""},
        {"encode picture", {mlp_path, "--encode", "--image", pic1}, {}, 0, expected_embeddings(mlp_path, pic1), ""},
        {"picture alone", {clip_path, "--image", pic2}, {}, 0, expected_embeddings(clip_path, pic2), ""},
        {"two pictures", {mlp_path, "--image", pic1, "--encode", "--image", pic2}, {}, 0,
         expected_embeddings(mlp_path, pic2), ""},
        {"picture first", {mlp_path, "--image", pic1, "--image"}, {}, 0, expected_embeddings(mlp_path, pic1), ""},
        {"encode not usable", {bad_path, "--encode"}, {}, 1, not_usable_bad, ""},
        {"encode missing picture", {mlp_path, "--image", missing}, {}, 1, "",
         "orvex_vision: " + missing + ": can't fopen\n"},
        {"encode refused", {seven_path, "--encode"}, {}, 1, "", "orvex_vision: the tower would not run\n"},
        {"resize", {"--resize", pic1, "4", "extra"}, {}, 0, expected_planes(pic1, 4), ""},
        {"resize 1", {"--resize", pic2, "1"}, {}, 0, expected_planes(pic2, 1), ""},
        {"resize without side", {"--resize", pic1}, {}, 1,
         empty_report + "\nnot usable: --resize will not open as a gguf\n", kAny},
        {"resize missing", {"--resize", missing, "8"}, {}, 1, "", "orvex_vision: " + missing + ": can't fopen\n"},
        {"resize side 0", {"--resize", pic1, "0"}, {}, 1, "", "orvex_vision: side 0 is not between 1 and 8192\n"},
        {"resize side text", {"--resize", pic1, "abc"}, {}, 1, "", "orvex_vision: side 0 is not between 1 and 8192\n"},
        {"resize side big", {"--resize", pic1, "8193"}, {}, 1, "",
         "orvex_vision: side 8193 is not between 1 and 8192\n"},
        {"resize side wraps", {"--resize", pic1, "4294967300"}, {}, 1, "",
         "orvex_vision: side 4294967300 is not between 1 and 8192\n"},
        {"resize side negative", {"--resize", pic1, "-4"}, {}, 1, "",
         "orvex_vision: side -4 is not between 1 and 8192\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {program_path("orvex_vision")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run_program(argv, c.env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        if (c.err != kAny) {
            EXPECT_EQ(r.err, c.err);
        }
    }
    // Guards the expected text itself: a tower that did not open has to be described with no
    // projector and no tokens.
    EXPECT_NE(empty_report.find("  projection   unrecognised, 0 tokens of 0\n"), std::string::npos);
}

// With ORVEX_STAGES the encode modes end with the stage table on standard
// error, also when the picture does not load (then with nothing in it).
TEST(OrvexVision, StageTable) {
    VisionSpec s;
    s.projector = VPROJ_IDEFICS3;
    s.image_size = 32;
    s.scale_factor = 2;
    s.proj_dim = 16;
    const std::string path = write_vision_tower("st.gguf", s);
    RunResult r = run_program({program_path("orvex_vision"), path, "--encode"}, {{"ORVEX_STAGES", "1"}});
    ASSERT_EQ(r.status, 0) << r.err;
    // rfind with position 0 matches only at the start, so this is a prefix test. The table holds
    // timings, which is why it is searched for pieces and not compared whole.
    EXPECT_EQ(r.err.rfind("orvex vision: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("  pixel shuffle + projector "), std::string::npos) << r.err;
    EXPECT_EQ(r.out.rfind("embeddings 4 16\n", 0), 0u);
    const std::string missing = temp_dir() + "/none.png";
    RunResult m = run_program({program_path("orvex_vision"), path, "--image", missing}, {{"ORVEX_STAGES", "1"}});
    EXPECT_EQ(m.status, 1);
    // Even with ORVEX_STAGES on, the load error is all that standard error may hold here.
    EXPECT_EQ(m.err, "orvex_vision: " + missing + ": can't fopen\n");
}

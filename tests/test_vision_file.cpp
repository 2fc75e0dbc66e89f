// Vision tower files: opening, the key rules and defaults, tensor binding
// with its shape checks and miss texts for each projector, the failure
// texts, the report line by line, the token and width queries and pixel
// normalisation. Fixtures come from the mmproj writer in tests/support.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/gguf_writer.h"
#include "support/testutil.h"
#include "support/vision_writer.h"
#include "vision/vision.h"

using namespace orvex_test;

namespace {

// Catches the report in memory. Closing the stream is what completes buf and len, so the copy is
// made after it, and the buffer is then freed.
std::string describe(const vision_tower *vt) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    orvex_vision_describe(vt, f);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

// A null reason is turned into text, since a std::string must not be built from a null pointer and
// tests want to compare the "no reason" case too.
std::string why(const vision_tower *vt) {
    const char *w = orvex_vision_why_not(vt);
    return w ? w : "(null)";
}

// Writes into the temporary directory and returns the full path. The check is an EXPECT because
// ASSERT cannot be used in a function that returns a value.
std::string write(const std::string &name, const GgufWriter &w) {
    const std::string path = temp_dir() + "/" + name;
    EXPECT_TRUE(w.write(path));
    return path;
}

// Replaces (or adds) a tensor with the given extents, filled with 0.5.
void set_tensor(GgufWriter *w, const std::string &name, const std::vector<uint64_t> &dims) {
    // The old tensor goes first, so the name does not end up in the file twice.
    drop_tensor(w, name);
    // The element count is the product of the extents: {32, 31} gives 992 values, {31} gives 31.
    uint64_t n = 1;
    for (uint64_t d : dims) n *= d;
    std::vector<float> v(n, 0.5f);
    w->tensor(name, TT_F32, dims, v.data());
}

// Opens a tower for the length of a scope. The report is taken straight away, also after a failed
// open, because several tests check what a failed tower prints. Keep it as a local and do not copy
// it: the copy would close the same contents a second time.
struct Opened {
    vision_tower vt;
    int rc;
    std::string report;
    explicit Opened(const std::string &path) {
        rc = orvex_vision_open(&vt, path.c_str());
        report = describe(&vt);
    }
    // Runs after failed opens as well, so tests need no close of their own on any path.
    ~Opened() { orvex_vision_close(&vt); }
};

// The writer's defaults. As the reports below show, they are a 16 x 16 picture in patches of 8,
// width 32, ffn 64, 2 heads, 1 layer, and projector widths of 48 and then 40.
VisionSpec mlp_spec() { return VisionSpec(); }

VisionSpec clip_spec() {
    VisionSpec s;
    s.projector = VPROJ_CLIP;
    // Needed for a CLIP tower to open at all; MissTexts turns it off to get the miss.
    s.class_embd = true;
    s.proj_dim = 24;
    return s;
}

VisionSpec idefics_spec() {
    VisionSpec s;
    s.projector = VPROJ_IDEFICS3;
    // 32 / 8 gives a 4 x 4 grid, and the shuffle by 2 turns its 16 patches into 4 tokens.
    s.image_size = 32;
    s.patch_size = 8;
    s.scale_factor = 2;
    s.proj_dim = 40;
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Whole reports of towers that open.

TEST(VisionFile, ReportsOfGoodTowers) {
    struct Case {
        const char *name;
        VisionSpec spec;
        uint32_t tokens, width;
        const char *report;
    };
    VisionSpec no_mm2 = mlp_spec();
    // The token width then comes from the first matrix, 48 instead of 40.
    no_mm2.mm2 = false;
    VisionSpec quick = clip_spec();
    // Quick GELU, and no values for eps, mean and std, so the report has to show the defaults:
    // 1e-06, 0.4815 and 0.2686.
    quick.use_gelu = 0;
    quick.eps_key = false;
    quick.mean.clear();
    quick.std.clear();
    VisionSpec idef1 = idefics_spec();
    // A factor of 0 has to act as 1: 16 patches stay 16 tokens.
    idef1.scale_factor = 0;
    // Reports are compared whole, so a change to the spacing, the order or the number format of
    // any line fails here.
    const Case cases[] = {
        {"mlp", mlp_spec(), 4, 40,
         "vision tower\n"
         "  image        16 x 16, patches of 8 -> 2 x 2 = 4\n"
         "  width        32, ffn 64, heads 2, layers 1\n"
         "  projection   mlp, 4 tokens of 40\n"
         "  norm eps     1e-05, activation gelu (tanh)\n"
         "  pixels       mean 0.5000 0.2500 0.7500  std 0.5000 0.1250 2.0000\n"
         "  complete     every tensor this needs is here\n"},
        {"mlp_no_mm2", no_mm2, 4, 48,
         "vision tower\n"
         "  image        16 x 16, patches of 8 -> 2 x 2 = 4\n"
         "  width        32, ffn 64, heads 2, layers 1\n"
         "  projection   mlp, 4 tokens of 48\n"
         "  norm eps     1e-05, activation gelu (tanh)\n"
         "  pixels       mean 0.5000 0.2500 0.7500  std 0.5000 0.1250 2.0000\n"
         "  complete     every tensor this needs is here\n"},
        {"clip_defaults", quick, 1, 24,
         "vision tower\n"
         "  image        16 x 16, patches of 8 -> 2 x 2 = 4\n"
         "  width        32, ffn 64, heads 2, layers 1\n"
         "  projection   CLIP, the class token pooled to one embedding of 24\n"
         "  norm eps     1e-06, activation gelu quick\n"
         "  pixels       mean 0.4815 0.4815 0.4815  std 0.2686 0.2686 0.2686\n"
         "  complete     every tensor this needs is here\n"},
        {"idefics3", idefics_spec(), 4, 40,
         "vision tower\n"
         "  image        32 x 32, patches of 8 -> 4 x 4 = 16\n"
         "  width        32, ffn 64, heads 2, layers 1\n"
         "  projection   idefics3, pixel shuffle by 2 so 16 patches become 4 tokens of 40\n"
         "  norm eps     1e-05, activation gelu (tanh)\n"
         "  pixels       mean 0.5000 0.2500 0.7500  std 0.5000 0.1250 2.0000\n"
         "  complete     every tensor this needs is here\n"},
        {"idefics3_scale1", idef1, 16, 40,
         "vision tower\n"
         "  image        32 x 32, patches of 8 -> 4 x 4 = 16\n"
         "  width        32, ffn 64, heads 2, layers 1\n"
         "  projection   idefics3, pixel shuffle by 1 so 16 patches become 16 tokens of 40\n"
         "  norm eps     1e-05, activation gelu (tanh)\n"
         "  pixels       mean 0.5000 0.2500 0.7500  std 0.5000 0.1250 2.0000\n"
         "  complete     every tensor this needs is here\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Opened o(write_vision_tower(std::string(c.name) + ".gguf", c.spec));
        EXPECT_EQ(o.rc, 0);
        // A tower that opened has no reason to give, so the query returns null.
        EXPECT_EQ(why(&o.vt), "(null)");
        EXPECT_EQ(o.report, c.report);
        // The two queries must agree with the numbers in the projection line of the report.
        EXPECT_EQ(orvex_vision_tokens(&o.vt), c.tokens);
        EXPECT_EQ(orvex_vision_width(&o.vt), c.width);
        EXPECT_EQ(o.vt.opened, 1u);
    }
}

// The bound references: class token, optional tensors off, the ffn pair.
TEST(VisionFile, BindsWhatTheFileHas) {
    VisionSpec s = mlp_spec();
    // Switches off what the tower can do without. The class token is then turned on, although an
    // mlp projector does not need one.
    s.patch_bias = s.pre_ln = s.post_ln = s.layer_biases = s.proj_biases = false;
    s.class_embd = true;
    s.layers = 2;
    Opened o(write_vision_tower("bare.gguf", s));
    ASSERT_EQ(o.rc, 0) << why(&o.vt);
    // A bound tensor is a non-null pointer in the record and an absent optional one is null, so
    // code that uses the record can test the pointer.
    EXPECT_TRUE(o.vt.class_embd && o.vt.patch_w && o.vt.pos_embd && o.vt.mm0_w && o.vt.mm2_w);
    EXPECT_FALSE(o.vt.patch_b || o.vt.pre_ln_w || o.vt.pre_ln_b || o.vt.post_ln_w || o.vt.mm0_b || o.vt.mm2_b);
    for (uint32_t l = 0; l < 2; l++) {
        // Every layer needs its eight weights, while all eight biases may be missing without
        // failing the open.
        const vision_layer &L = o.vt.layer[l];
        EXPECT_TRUE(L.ln1_w && L.q_w && L.k_w && L.v_w && L.o_w && L.ln2_w && L.ffn_in_w && L.ffn_out_w);
        EXPECT_FALSE(L.ln1_b || L.q_b || L.k_b || L.v_b || L.o_b || L.ln2_b || L.ffn_in_b || L.ffn_out_b);
        // Which tensor is the input side depends on the file; here ffn_up widens. The layer number
        // in the name shows that each layer got its own tensors.
        EXPECT_STREQ(L.ffn_in_w->name, ("v.blk." + std::to_string(l) + ".ffn_up.weight").c_str());
    }

    // ffn_down stored as E x F is the input, ffn_up the output.
    VisionSpec d = mlp_spec();
    d.ffn_down_is_input = true;
    Opened od(write_vision_tower("down.gguf", d));
    ASSERT_EQ(od.rc, 0) << why(&od.vt);
    // The biases have to change sides together with their weights, so all four names are checked.
    EXPECT_STREQ(od.vt.layer[0].ffn_in_w->name, "v.blk.0.ffn_down.weight");
    EXPECT_STREQ(od.vt.layer[0].ffn_in_b->name, "v.blk.0.ffn_down.bias");
    EXPECT_STREQ(od.vt.layer[0].ffn_out_w->name, "v.blk.0.ffn_up.weight");
    EXPECT_STREQ(od.vt.layer[0].ffn_out_b->name, "v.blk.0.ffn_up.bias");

    // A class embedding of the wrong width is not taken (and not missed);
    // the position embedding then wants one row per patch.
    GgufWriter w = vision_tower_writer(mlp_spec());
    // The tower is 32 wide, so 31 does not fit. The file's position table has 4 rows for 4
    // patches, which is right only if the class token was really left out; with one, 5 rows would
    // be wanted.
    set_tensor(&w, "v.class_embd", {31});
    Opened oc(write("badclass.gguf", w));
    EXPECT_EQ(oc.rc, 0) << why(&oc.vt);
    EXPECT_EQ(oc.vt.class_embd, nullptr);
}

// ---------------------------------------------------------------------------
// Failures and misses.

TEST(VisionFile, FailureTexts) {
    // Not a gguf at all.
    const std::string junk = write_temp("junk.gguf", std::string("not a gguf file, only text......"));
    {
        Opened o(junk);
        EXPECT_EQ(o.rc, -1);
        // The path is part of the text, so the expected string is built from it.
        EXPECT_EQ(why(&o.vt), junk + " will not open as a gguf");
        EXPECT_EQ(o.vt.opened, 0u);
        // Describing a record that failed to open must work and show no projector.
        EXPECT_NE(o.report.find("  projection   unrecognised, 0 tokens of 0\n"), std::string::npos);
    }
    {
        Opened o(temp_dir() + "/absent.gguf");
        // A missing file gets the same wording as one that is not a gguf.
        EXPECT_EQ(why(&o.vt), temp_dir() + "/absent.gguf will not open as a gguf");
    }
    // A language model: no vision encoder; the report shows an empty tower.
    GgufWriter lm;
    // A valid gguf of another kind: it opens as a container and fails at the next step, with a
    // different text.
    lm.kv_str("general.architecture", "llama");
    std::vector<float> e(64, 0.25f);
    lm.tensor("token_embd.weight", TT_F32, {32, 2}, e.data());
    const std::string lmp = write("lm.gguf", lm);
    {
        Opened o(lmp);
        EXPECT_EQ(o.rc, -1);
        EXPECT_EQ(why(&o.vt), "no vision encoder in " + lmp + " -- an mmproj file is a separate download from the model");
        // Nothing was read into the record, so every number is 0, and a use_gelu of 0 prints as
        // quick. The last line speaks of the miss list alone: that list is empty here although the
        // open failed.
        EXPECT_EQ(o.report,
                  "vision tower\n"
                  "  image        0 x 0, patches of 0 -> 0 x 0 = 0\n"
                  "  width        0, ffn 0, heads 0, layers 0\n"
                  "  projection   unrecognised, 0 tokens of 0\n"
                  "  norm eps     0, activation gelu quick\n"
                  "  pixels       mean 0.0000 0.0000 0.0000  std 0.0000 0.0000 0.0000\n"
                  "  complete     every tensor this needs is here\n");
    }
    // has_vision_encoder 0.
    GgufWriter w0 = vision_tower_writer(mlp_spec());
    // The key is dropped before it is added again with 0. A key that is present but 0 must count
    // the same as no encoder.
    drop_kv(&w0, "clip.has_vision_encoder");
    w0.kv_u32("clip.has_vision_encoder", 0);
    const std::string p0 = write("hve0.gguf", w0);
    {
        Opened o(p0);
        EXPECT_EQ(why(&o.vt), "no vision encoder in " + p0 + " -- an mmproj file is a separate download from the model");
    }
    // Patch larger than the picture: every tensor binds, no grid.
    VisionSpec big = mlp_spec();
    // 16 / 32 is 0 in whole numbers, so there is no patch to encode.
    big.patch_size = 32;
    {
        Opened o(write_vision_tower("nogrid.gguf", big));
        EXPECT_EQ(o.rc, -1);
        // The failure does not come from the tensors: the miss list is empty, the report says
        // complete, and the reason names the two sizes instead.
        EXPECT_EQ(o.vt.n_miss, 0u);
        EXPECT_EQ(why(&o.vt), "image_size 16 and patch_size 32 give no patch grid");
        EXPECT_NE(o.report.find("  complete     every tensor this needs is here\n"), std::string::npos);
    }
}

TEST(VisionFile, MissTexts) {
    // edit is a plain function pointer, which the lambdas below convert to because they capture
    // nothing. A null one leaves the writer's file as it is. An empty misses list means that the
    // tower must open.
    struct Case {
        const char *name;
        VisionSpec spec;
        void (*edit)(GgufWriter *);
        std::vector<std::string> misses;
    };
    VisionSpec clip_nocls = clip_spec();
    clip_nocls.class_embd = false;
    VisionSpec id4 = idefics_spec();
    id4.image_size = 24;  // 24 x 24 patches of 1: 576 patches, 36 tokens
    id4.patch_size = 1;
    // A narrow tower keeps the file small: the shuffle by 4 joins 16 patches of 8 values, so the
    // projector input is 128.
    id4.width = 8;
    id4.ffn = 16;
    id4.scale_factor = 4;
    VisionSpec id4odd = id4;
    // 529 is 33 * 16 + 1, so the patches cannot be grouped in blocks of 16.
    id4odd.image_size = 23;  // 529 patches
    // Misses are expected in the order of binding, not of the edits: keys, then the tensors around
    // the blocks with the projector, then the blocks, and last the scale check. A shape reads as
    // row length x rows, and a 0 in the wanted shape is an extent that is not checked.
    const Case cases[] = {
        {"clip_without_class", clip_nocls, nullptr,
         {"v.class_embd (a CLIP tower pools the class token and there is none)"}},
        {"idefics3_576_by_4", id4, nullptr, {}},
        {"idefics3_529_by_4", id4odd, nullptr, {"529 patches do not divide by scale 4 squared"}},
        {"missing_keys", mlp_spec(),
         [](GgufWriter *w) {
             // Three keys fail in one file and all are listed, so one problem does not hide the
             // next.
             drop_kv(w, "clip.vision.patch_size");
             drop_kv(w, "clip.vision.attention.head_count");
             drop_kv(w, "clip.vision.embedding_length");
             w->kv_str("clip.vision.embedding_length", "32");  // wrong type counts as absent
         },
         {"clip.vision.patch_size (a key, not a tensor)", "clip.vision.embedding_length (a key, not a tensor)",
          "clip.vision.attention.head_count (a key, not a tensor)"}},
        {"missing_tensors", mlp_spec(),
         [](GgufWriter *w) {
             // Removed in a different order from the one in which the misses are listed.
             drop_tensor(w, "v.blk.0.attn_k.weight");
             drop_tensor(w, "v.position_embd.weight");
             drop_tensor(w, "mm.0.weight");
             drop_tensor(w, "v.blk.0.attn_k.bias");  // optional: no miss
         },
         {"v.position_embd.weight", "mm.0.weight", "v.blk.0.attn_k.weight"}},
        {"misshaped", mlp_spec(),
         [](GgufWriter *w) {
             // Four wrong shapes. The patch tensor's first three extents count as one, 8 * 8 * 2 =
             // 128 against the 8 * 8 * 3 = 192 wanted. A tensor with a single extent prints as one
             // row length of 1 with 33 rows, so the wanted 32 stands second.
             set_tensor(w, "v.blk.0.attn_q.weight", {32, 31});
             set_tensor(w, "v.blk.0.ln2.weight", {33});
             set_tensor(w, "v.patch_embd.weight", {8, 8, 2, 32});
             set_tensor(w, "v.blk.0.ffn_down.weight", {64, 31});
         },
         {"v.patch_embd.weight is 128x32, wanted 192x32", "v.blk.0.attn_q.weight is 32x31, wanted 32x32",
          "v.blk.0.ln2.weight is 1x33, wanted 0x32", "v.blk.0.ffn_down.weight is 64x31, wanted 64x32"}},
        {"mm0_bias_width", mlp_spec(), [](GgufWriter *w) { set_tensor(w, "mm.0.bias", {47}); },
         {"mm.0.bias is 1x47, wanted 0x48"}},
        {"mm2_input_width", mlp_spec(), [](GgufWriter *w) { set_tensor(w, "mm.2.weight", {47, 40}); },
         {"mm.2.weight is 47x40, wanted 48x0"}},
        {"mm2_bias_width", mlp_spec(), [](GgufWriter *w) { set_tensor(w, "mm.2.bias", {41}); },
         {"mm.2.bias is 1x41, wanted 0x40"}},
        {"fc_bias_width", idefics_spec(), [](GgufWriter *w) { set_tensor(w, "mm.model.fc.bias", {39}); },
         {"mm.model.fc.bias is 1x39, wanted 0x40"}},
        {"fc_bias_without_projection_dim", idefics_spec(),
         [](GgufWriter *w) {
             // Without the key the bias must still match the projector matrix, whose 40 rows give
             // the wanted width.
             drop_kv(w, "clip.vision.projection_dim");
             set_tensor(w, "mm.model.fc.bias", {39});
         },
         {"mm.model.fc.bias is 1x39, wanted 0x40"}},
        {"absurd_patch", mlp_spec(),
         [](GgufWriter *w) {
             // Equal sizes give a grid of 1, so one position row is wanted. Three times the patch
             // area, 3 * (2^32 - 1)^2, is beyond 64 bits, and the text shows it held at the
             // largest 64-bit value, not wrapped to a small number that might match.
             drop_kv(w, "clip.vision.image_size");
             drop_kv(w, "clip.vision.patch_size");
             w->kv_u32("clip.vision.image_size", 0xFFFFFFFFu);
             w->kv_u32("clip.vision.patch_size", 0xFFFFFFFFu);
         },
         {"v.patch_embd.weight is 192x32, wanted 18446744073709551615x32",
                                           "v.position_embd.weight is 32x4, wanted 32x1"}},
        {"absurd_grid", mlp_spec(),
         [](GgufWriter *w) {
             // A signed -1 is read as 4294967295. With patches of 1 the count is that number
             // squared, 18446744065119617025, which still fits in 64 bits and is printed exactly.
             drop_kv(w, "clip.vision.image_size");
             drop_kv(w, "clip.vision.patch_size");
             w->kv_i32("clip.vision.image_size", -1);
             w->kv_u32("clip.vision.patch_size", 1);
         },
         {"v.patch_embd.weight is 192x32, wanted 3x32", "v.position_embd.weight is 32x4, wanted 32x18446744065119617025"}},
        {"absurd_scale", idefics_spec(),
         [](GgufWriter *w) {
             // 2^31 squared is 2^62, and times the width of 32 it passes 64 bits, so the wanted
             // width is held at the maximum. The 16 patches do not divide by 2^62 either, which
             // gives the second miss.
             drop_kv(w, "clip.vision.projector.scale_factor");
             w->kv_u32("clip.vision.projector.scale_factor", 0x80000000u);
         },
         {"mm.model.fc.weight is 128x40, wanted 18446744073709551615x40",
          "16 patches do not divide by scale 2147483648 squared"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh writer, so edits do not carry over.
        GgufWriter w = vision_tower_writer(c.spec);
        if (c.edit) c.edit(&w);
        Opened o(write(std::string(c.name) + ".gguf", w));
        // An ASSERT, because the next loop indexes the list by the expected count.
        ASSERT_EQ(o.vt.n_miss, c.misses.size());
        for (size_t i = 0; i < c.misses.size(); i++) EXPECT_EQ(o.vt.miss[i], c.misses[i]);
        if (c.misses.empty()) {
            EXPECT_EQ(o.rc, 0) << why(&o.vt);
            // A tower that opened has neither a reason nor a MISSING section, so the checks below
            // do not apply.
            continue;
        }
        EXPECT_EQ(o.rc, -1);
        EXPECT_EQ(why(&o.vt), std::to_string(c.misses.size()) +
                                  " of the tower's tensors are not in this file under the names this reads");
        // The section must close the report, so the expected text is compared with its end. It
        // holds the count and then each miss on a line of its own, in list order.
        std::string tail = "  MISSING      " + std::to_string(c.misses.size()) + ", under the names this reads:\n";
        for (const auto &m : c.misses) tail += "    " + m + "\n";
        // Guards the subtraction below, which would wrap to a huge start position if the report
        // were shorter.
        ASSERT_GE(o.report.size(), tail.size());
        EXPECT_EQ(o.report.substr(o.report.size() - tail.size()), tail);
    }
}

TEST(VisionFile, Idefics3TokensAndWidth) {
    VisionSpec s = idefics_spec();
    // 24 x 24 patches of 1 make 576, and 576 / (4 * 4) is 36 tokens. The grid is larger than the
    // factor here, so rows and columns are both grouped.
    s.image_size = 24;
    s.patch_size = 1;
    s.width = 8;
    s.ffn = 16;
    s.scale_factor = 4;
    Opened o(write_vision_tower("id4.gguf", s));
    ASSERT_EQ(o.rc, 0) << why(&o.vt);
    EXPECT_EQ(orvex_vision_tokens(&o.vt), 36u);
    EXPECT_EQ(orvex_vision_width(&o.vt), 40u);
    // The record keeps the factor itself, not its square.
    EXPECT_EQ(o.vt.scale, 4u);
    EXPECT_NE(o.report.find("  projection   idefics3, pixel shuffle by 4 so 576 patches become 36 tokens of 40\n"),
              std::string::npos);
}

// More than 24 problems: the first 24 are kept and counted, and binding
// stops without allocating a table for every claimed layer.
TEST(VisionFile, MissListIsCapped) {
    // A small excess and the largest possible count must give the same result. With the second, a
    // table for each claimed layer would be far too large to allocate.
    for (uint32_t layers : {10u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(layers);
        VisionSpec s = mlp_spec();
        GgufWriter w = vision_tower_writer(s);
        // The file still has the tensors of block 0 alone, so misses begin at block 1.
        drop_kv(&w, "clip.vision.block_count");
        w.kv_u32("clip.vision.block_count", layers);
        Opened o(write("many" + std::to_string(layers) + ".gguf", w));
        EXPECT_EQ(o.rc, -1);
        EXPECT_EQ(o.vt.n_miss, 24u);
        EXPECT_EQ(why(&o.vt), "24 of the tower's tensors are not in this file under the names this reads");
        // A block has eight required weights and its biases are optional, so eight misses belong
        // to each block. Entries 0 to 7 are block 1, 8 to 15 block 2, and 16 to 23 block 3, so the
        // cap of 24 falls at the end of a block.
        EXPECT_EQ(std::string(o.vt.miss[0]), "v.blk.1.ln1.weight");
        EXPECT_EQ(std::string(o.vt.miss[8]), "v.blk.2.ln1.weight");
        EXPECT_EQ(std::string(o.vt.miss[23]), "v.blk.3.ffn_down.weight");
        size_t lines = 0;
        // Misses are indented by four spaces and the other lines by two, so a newline with four
        // spaces counts the misses alone.
        for (size_t p = o.report.find("\n    "); p != std::string::npos; p = o.report.find("\n    ", p + 1)) lines++;
        EXPECT_EQ(lines, 24u);
        EXPECT_NE(o.report.find("  MISSING      24, under the names this reads:\n"), std::string::npos);
    }
}

TEST(VisionFile, KeyRules) {
    // Mean and std stored as f64, or as too-short f32 arrays: the defaults.
    GgufWriter w = vision_tower_writer(mlp_spec());
    // Each key is dropped before its replacement is added, so that the new value is the one being
    // tested.
    drop_kv(&w, "clip.vision.image_mean");
    drop_kv(&w, "clip.vision.image_std");
    const double m64[3] = {0.1, 0.2, 0.3};
    // Three elements, but of the wrong type; the std array below has the right type but one
    // element too few. Neither fails the open.
    w.kv_arr("clip.vision.image_mean", GT_FLOAT64, m64, 3);
    w.kv_arr_f32("clip.vision.image_std", {0.5f, 0.5f});
    drop_kv(&w, "clip.vision.attention.layer_norm_epsilon");
    // The single number is accepted as f64, unlike the array. 0.25 is exact in both widths, so the
    // conversion loses nothing.
    w.kv_f64("clip.vision.attention.layer_norm_epsilon", 0.25);
    drop_kv(&w, "clip.use_gelu");
    // Any nonzero value is stored as 1.
    w.kv_u32("clip.use_gelu", 7);
    drop_kv(&w, "clip.projector_type");
    // Begins like a known type but is not equal to it, so the tower must not be taken for
    // idefics3. It falls to mlp, whose tensors the file has.
    w.kv_str("clip.projector_type", "idefics3-but-longer-than-thirty-one-characters");
    {
        Opened o(write("keys.gguf", w));
        EXPECT_EQ(o.rc, 0) << why(&o.vt);
        EXPECT_EQ(o.vt.projector, (uint32_t)ORVEX_VISION_PROJ_MLP);
        EXPECT_FLOAT_EQ(o.vt.mean[1], 0.48145467f);
        EXPECT_FLOAT_EQ(o.vt.std[2], 0.26862955f);
        EXPECT_FLOAT_EQ(o.vt.eps, 0.25f);
        EXPECT_EQ(o.vt.use_gelu, 1u);
        EXPECT_NE(o.report.find("  norm eps     0.25, activation gelu (tanh)\n"), std::string::npos);
    }
    // An idefics3 file with a visual projection is a CLIP tower; an idefics3
    // scale factor of 0 counts as 1.
    VisionSpec c = clip_spec();
    GgufWriter wc = vision_tower_writer(c);
    wc.kv_str("clip.projector_type", "idefics3");
    {
        Opened o(write("clipidef.gguf", wc));
        EXPECT_EQ(o.rc, 0) << why(&o.vt);
        // The tensors outweigh the type key here.
        EXPECT_EQ(o.vt.projector, (uint32_t)ORVEX_VISION_PROJ_CLIP);
        EXPECT_EQ(o.vt.scale, 1u);
    }
    VisionSpec i0 = idefics_spec();
    i0.scale_factor = 0;
    GgufWriter wi = vision_tower_writer(i0);
    wi.kv_u32("clip.vision.projector.scale_factor", 0);
    {
        Opened o(write("idef0.gguf", wi));
        EXPECT_EQ(o.rc, 0) << why(&o.vt);
        // The stored factor is already corrected to 1, so later divisions by it are defined, and
        // 16 patches stay 16 tokens.
        EXPECT_EQ(o.vt.scale, 1u);
        EXPECT_EQ(orvex_vision_tokens(&o.vt), 16u);
    }
}

TEST(VisionFile, CloseIsSafeAndReleases) {
    // Counted before anything is opened and compared at the end, so a descriptor left behind by
    // any open, failed or not, shows up.
    const int before = open_fd_count();
    {
        vision_tower vt;
        // A zeroed record counts as closed, so closing it without an open must do nothing. A null
        // pointer is accepted too.
        memset(&vt, 0, sizeof vt);
        orvex_vision_close(&vt);
        orvex_vision_close(nullptr);
        ASSERT_EQ(orvex_vision_open(&vt, write_vision_tower("c.gguf", mlp_spec()).c_str()), 0);
        orvex_vision_close(&vt);
        // The close resets the mark, which lets the second close below find nothing to do.
        EXPECT_EQ(vt.opened, 0u);
        orvex_vision_close(&vt);  // twice
        VisionSpec bad = clip_spec();
        bad.class_embd = false;
        // Opening the same record again after its close is allowed. This open fails late, after
        // the file has been read, and its close must still release everything.
        EXPECT_EQ(orvex_vision_open(&vt, write_vision_tower("c2.gguf", bad).c_str()), -1);
        orvex_vision_close(&vt);
    }
    EXPECT_EQ(open_fd_count(), before);
}

TEST(VisionFile, Normalise) {
    vision_tower vt;
    // The record is built by hand: normalisation needs no open tower, just the picture side, mean
    // and std.
    memset(&vt, 0, sizeof vt);
    // A side of 2 gives planes of 4 values, so the three planes fill the 12 floats.
    vt.image_size = 2;
    // The middle deviation is 0 on purpose: that plane must be shifted by its mean but divided by
    // 1, not by 0.
    const float mean[3] = {0.5f, 0.25f, 1.0f}, sd[3] = {0.5f, 0.0f, 2.0f};
    memcpy(vt.mean, mean, sizeof mean);
    memcpy(vt.std, sd, sizeof sd);
    float px[12];
    for (int i = 0; i < 12; i++) px[i] = 0.1f * (float)i;
    orvex_vision_normalise(&vt, px);
    for (int i = 0; i < 12; i++) {
        // Planes lie one after another, so i / 4 is the channel. Value 5 is 0.5 in plane 1 and
        // becomes (0.5 - 0.25) / 1 = 0.25; value 9 is 0.9 in plane 2 and becomes (0.9 - 1) / 2 =
        // -0.05.
        const int c = i / 4;
        const double want = (0.1f * (float)i - mean[c]) / (sd[c] == 0.0f ? 1.0 : sd[c]);
        EXPECT_NEAR(px[i], want, 1e-6) << i;
    }
}

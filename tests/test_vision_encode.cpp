// The vision forward pass against a double-precision reference written
// from the tower's equations (patch embedding, class token and positions,
// pre-norm, blocks of norm / attention / residual / norm / GELU
// feed-forward / residual, post-norm, and the CLIP, idefics3 and mlp
// projectors), for small f32, f16 and q8_0 towers with their optional
// tensors on and off; projector widths beyond the tower's own; the
// refusals; thread counts, the eager int8 path, the exact GELU and the
// stage table, each in a fresh process.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/pool.h"
#include "support/testutil.h"
#include "support/vision_writer.h"
#include "vision/vision.h"

using namespace orvex_test;

namespace {

// Reference values are kept in double throughout, so the rounding error measured against it is
// that of the float code under test.
typedef std::vector<double> Vec;

// ---------------------------------------------------------------------------
// Reference forward pass

struct Ref {
    // Both members are references: a Ref must not outlive the spec and values it was built from.
    // run_table builds it from locals of the same loop pass.
    const VisionSpec &s;
    const VisionValues &val;

    // Optional tensors are switched by presence in the value table, not by the flags of the spec,
    // so the reference follows what the writer really produced.
    bool has(const std::string &n) const { return val.has(n); }
    const std::vector<float> &t(const std::string &n) const { return val.at(n); }

    // rows x out = rows x in times the matrix stored as out rows of in.
    Vec matmul(const Vec &x, size_t rows, size_t in, const std::string &w, const std::string &b, size_t out) const {
        // Output o reads in consecutive floats starting at o * in. With in = 192 and out = 32,
        // output 3 uses W[576] to W[767].
        const std::vector<float> &W = t(w);
        Vec y(rows * out);
        for (size_t r = 0; r < rows; r++)
            for (size_t o = 0; o < out; o++) {
                // The accumulator is double and each float weight is widened before the product,
                // so nothing is rounded to float on the way.
                double acc = 0;
                for (size_t i = 0; i < in; i++) acc += x[r * in + i] * (double)W[o * in + i];
                // A bias that is not in the table adds nothing, which is how one function serves
                // towers with and without biases.
                if (has(b)) acc += t(b)[o];
                y[r * out + o] = acc;
            }
        return y;
    }

    // Layer norm in place, one row at a time. The variance divides by n, not n - 1, and eps sits
    // inside the square root. A row {1, 3} has mean 2 and variance 1 and becomes about {-1, 1}
    // before the scale and shift.
    void norm(Vec *x, size_t rows, size_t n, const std::string &prefix) const {
        for (size_t r = 0; r < rows; r++) {
            double m = 0, v = 0;
            for (size_t i = 0; i < n; i++) m += (*x)[r * n + i];
            m /= n;
            for (size_t i = 0; i < n; i++) v += ((*x)[r * n + i] - m) * ((*x)[r * n + i] - m);
            v /= n;
            for (size_t i = 0; i < n; i++) {
                double y = ((*x)[r * n + i] - m) / sqrt(v + (double)s.eps);
                // Scale comes before shift, and each is looked up separately, so a norm without a
                // bias still gets its weight.
                if (has(prefix + ".weight")) y *= t(prefix + ".weight")[i];
                if (has(prefix + ".bias")) y += t(prefix + ".bias")[i];
                (*x)[r * n + i] = y;
            }
        }
    }

    double gelu(double x) const {
        // A nonzero use_gelu picks the tanh form, zero the quick form below. At x = 1 they give
        // about 0.8412 and 0.8458, a gap far above the tolerance, so a tower that took the wrong
        // branch would show.
        if (s.use_gelu != 0) return 0.5 * x * (1 + tanh(sqrt(2 / M_PI) * (x + 0.044715 * x * x * x)));
        return x / (1 + exp(-1.702 * x));
    }

    // Full attention of all R rows over all R rows, with no mask. Head h owns columns h * hd to h
    // * hd + hd - 1 of q, k, v and of the output, so heads must be nonzero and divide E. With E =
    // 32 and 4 heads, head 1 owns columns 8 to 15.
    Vec attention(const Vec &q, const Vec &k, const Vec &v, size_t R, size_t E) const {
        const size_t H = s.heads, hd = E / H;
        Vec out(R * E, 0.0);
        // One scratch row of scores, overwritten for every head and query.
        Vec p(R);
        for (size_t h = 0; h < H; h++)
            for (size_t i = 0; i < R; i++) {
                // The largest score is found first because the softmax subtracts it. That keeps
                // every exponent at or below 0, so exp cannot overflow, and the ratios stay the
                // same.
                double mx = -INFINITY, sum = 0;
                for (size_t j = 0; j < R; j++) {
                    double d = 0;
                    for (size_t x = 0; x < hd; x++) d += q[i * E + h * hd + x] * k[j * E + h * hd + x];
                    p[j] = d / sqrt((double)hd);
                    if (p[j] > mx) mx = p[j];
                }
                // The scores are replaced by their exponentials while being summed; the division
                // by the sum waits until the output loop.
                for (size_t j = 0; j < R; j++) sum += (p[j] = exp(p[j] - mx));
                // The result is added up in out, which therefore has to start at zero.
                for (size_t j = 0; j < R; j++)
                    for (size_t x = 0; x < hd; x++) out[i * E + h * hd + x] += p[j] / sum * v[j * E + h * hd + x];
            }
        return out;
    }

    // pixels: 3 planes of S x S, already normalised.
    Vec encode(const std::vector<float> &pixels) const {
        // The image side comes from the spec, so pixels must hold 3 * S * S values, already passed
        // through normalised().
        const size_t S = s.image_size, P = s.patch_size, E = s.width, F = s.ffn;
        // A 16 pixel image with patches of 8 gives grid 2, 4 patches, and 3 * 8 * 8 = 192 values
        // in each patch vector.
        const size_t grid = S / P, patches = grid * grid, P3 = 3 * P * P;
        // cls is the row offset of the first patch: 1 when a class token takes row 0, else 0.
        // Later code adds it wherever it turns a patch number into a row.
        const size_t cls = s.class_embd ? 1 : 0, R = patches + cls;
        // Patches are taken row by row over the grid, and each vector holds its whole first plane,
        // then the second, then the third. For S = 16 and P = 8, patch 3, plane 1, y = 2, x = 3
        // goes to 576 + 64 + 16 + 3 = 659 and comes from 256 + 10 * 16 + 11 = 427.
        Vec vecs(patches * P3);
        for (size_t p = 0; p < patches; p++)
            for (size_t c = 0; c < 3; c++)
                for (size_t y = 0; y < P; y++)
                    for (size_t x = 0; x < P; x++)
                        vecs[p * P3 + c * P * P + y * P + x] =
                            pixels[c * S * S + ((p / grid) * P + y) * S + (p % grid) * P + x];
        const Vec emb = matmul(vecs, patches, P3, "v.patch_embd.weight", "v.patch_embd.bias", E);
        Vec h(R * E);
        // Patch rows move down by one when there is a class token, leaving row 0 free for it.
        for (size_t i = 0; i < patches * E; i++) h[cls * E + i] = emb[i];
        if (cls)
            for (size_t e = 0; e < E; e++) h[e] = t("v.class_embd")[e];
        // Positions are added after the class token is in place, since the table has R rows and
        // its first one then belongs to that token.
        for (size_t i = 0; i < R * E; i++) h[i] += t("v.position_embd.weight")[i];
        // The presence of the weight alone decides whether this norm runs; without it the rows go
        // on unchanged.
        if (has("v.pre_ln.weight")) norm(&h, R, E, "v.pre_ln");
        for (uint32_t l = 0; l < s.layers; l++) {
            const std::string b = "v.blk." + std::to_string(l) + ".";
            // The two feed-forward names can be stored either way round. This picks the matrix
            // that widens E to F, and the next line takes the other one for the way back.
            const std::string in = b + (s.ffn_down_is_input ? "ffn_down" : "ffn_up");
            const std::string out = b + (s.ffn_down_is_input ? "ffn_up" : "ffn_down");
            // The norm works on a copy, so h still holds the unnormalised rows that the residual
            // is added to.
            Vec x = h;
            norm(&x, R, E, b + "ln1");
            const Vec q = matmul(x, R, E, b + "attn_q.weight", b + "attn_q.bias", E);
            const Vec k = matmul(x, R, E, b + "attn_k.weight", b + "attn_k.bias", E);
            const Vec v = matmul(x, R, E, b + "attn_v.weight", b + "attn_v.bias", E);
            const Vec a = attention(q, k, v, R, E);
            const Vec o = matmul(a, R, E, b + "attn_out.weight", b + "attn_out.bias", E);
            for (size_t i = 0; i < R * E; i++) h[i] += o[i];
            // The copy is taken again after the attention residual, because the feed-forward half
            // must see the updated rows.
            x = h;
            norm(&x, R, E, b + "ln2");
            Vec f = matmul(x, R, E, in + ".weight", in + ".bias", F);
            // The activation sits between the two matrices, on all R * F values.
            for (double &e : f) e = gelu(e);
            const Vec d = matmul(f, R, F, out + ".weight", out + ".bias", E);
            for (size_t i = 0; i < R * E; i++) h[i] += d[i];
        }
        // A CLIP tower reads row 0 alone from here on, so one row is enough. The other projectors
        // need every row normalised.
        if (has("v.post_ln.weight")) norm(&h, s.projector == VPROJ_CLIP ? 1 : R, E, "v.post_ln");
        // The pooled result is the class token row, projected to a single embedding of proj_dim
        // values.
        if (s.projector == VPROJ_CLIP) return matmul(Vec(h.begin(), h.begin() + E), 1, E, "visual_projection.weight", "", s.proj_dim);
        if (s.projector == VPROJ_IDEFICS3) {
            // A scale factor of 0 counts as 1, which keeps the division defined. With grid 4 and
            // factor 2, g is 2 and T is 4 tokens.
            const size_t sf = s.scale_factor ? s.scale_factor : 1, g = grid / sf, T = g * g;
            // Filled by appending, so the loop order is the layout: token by token, and inside a
            // token its sf x sf patches row by row.
            Vec shuf;
            for (size_t r = 0; r < g; r++)
                for (size_t c = 0; c < g; c++)
                    for (size_t i = 0; i < sf; i++)
                        for (size_t j = 0; j < sf; j++) {
                            // Token r = 0, c = 1 with grid 4 and factor 2 collects patches 2, 3, 6
                            // and 7. Their 32 values each are joined to one row of 128, the input
                            // width of the projector.
                            const size_t p = (r * sf + i) * grid + c * sf + j;
                            shuf.insert(shuf.end(), h.begin() + (long)((p + cls) * E), h.begin() + (long)((p + cls + 1) * E));
                        }
            return matmul(shuf, T, sf * sf * E, "mm.model.fc.weight", "mm.model.fc.bias", s.proj_dim);
        }
        // The mlp projector sees patches only: a class token takes part in attention but is cut
        // off here.
        const Vec rows(h.begin() + (long)(cls * E), h.end());
        Vec t0 = matmul(rows, patches, E, "mm.0.weight", "mm.0.bias", s.mm0_out);
        // Without the second matrix the first product is the output as it stands, with no
        // activation applied.
        if (!s.mm2) return t0;
        for (double &e : t0) e = gelu(e);
        return matmul(t0, patches, s.mm0_out, "mm.2.weight", "mm.2.bias", s.mm2_out);
    }
};

// A repeatable picture from a linear congruential generator: unsigned arithmetic wraps at 32 bits,
// so the same size and seed give the same pixels in every process. The thread count test needs
// that to compare checksums.
std::vector<float> test_picture(uint32_t S, uint32_t seed) {
    std::vector<float> px(3 * (size_t)S * S);
    uint32_t x = seed * 2654435761u + 1;
    for (float &p : px) {
        x = x * 1664525u + 1013904223u;
        // Dropping 8 bits leaves 24, which a float holds exactly, and dividing by 2^24 gives
        // values from 0 up to but not including 1.
        p = (float)(x >> 8) / 16777216.0f;  // 0..1, as a loaded picture
    }
    return px;
}

struct Encoded {
    // Starts at -1, so a tower that does not open looks to the caller like an encode that was
    // refused; why tells the two apart.
    int rc = -1;
    uint32_t tokens = 0, width = 0;
    std::vector<float> out;
    std::string why;
};

// The whole path of a user in order: open, normalise, ask for the sizes, encode, close. Both exits
// close the record, including the one after a failed open.
Encoded encode_file(const std::string &path, const std::vector<float> &raw) {
    Encoded e;
    vision_tower vt;
    if (orvex_vision_open(&vt, path.c_str()) != 0) {
        // The text is copied before the close, so the result does not depend on the record any
        // more. A null reason becomes an empty string.
        e.why = orvex_vision_why_not(&vt) ? orvex_vision_why_not(&vt) : "";
        orvex_vision_close(&vt);
        return e;
    }
    // Normalisation works in place, so it gets a copy and the caller keeps the raw picture for the
    // reference.
    std::vector<float> px = raw;
    orvex_vision_normalise(&vt, px.data());
    e.tokens = orvex_vision_tokens(&vt);
    e.width = orvex_vision_width(&vt);
    // The buffer starts as NaN, so an element that the encode leaves unwritten fails the finite
    // check in ShapesOfOutputs.
    e.out.assign((size_t)e.tokens * e.width, NAN);
    e.rc = orvex_vision_encode(&vt, px.data(), e.out.data());
    orvex_vision_close(&vt);
    return e;
}

// Normalisation as the reference sees it.
std::vector<float> normalised(const VisionSpec &s, std::vector<float> px) {
    // Takes the picture by value and returns the changed copy. An empty mean or std in the spec
    // stands for the default, one value used for all three planes.
    const size_t plane = (size_t)s.image_size * s.image_size;
    for (int c = 0; c < 3; c++) {
        const float m = s.mean.empty() ? 0.48145467f : s.mean[c];
        const float d = s.std.empty() ? 0.26862955f : s.std[c];
        for (size_t i = 0; i < plane; i++) px[c * plane + i] = (px[c * plane + i] - m) / d;
    }
    return px;
}

struct TowerCase {
    std::string name;
    VisionSpec spec;
};

// The smallest tower that exercises each projector: 4 patches, two blocks, four heads. Cases start
// from this and change a few fields.
VisionSpec base(int projector, uint32_t wtype) {
    VisionSpec s;
    s.projector = projector;
    s.image_size = 16;
    s.patch_size = 8;  // 3P² = 192 and every width below are whole q8_0 blocks
    s.width = 32;
    s.ffn = 64;
    s.heads = 4;
    s.layers = 2;
    s.mm0_out = 64;
    s.mm2_out = 40;
    s.wtype = wtype;
    s.vtype = wtype;
    // CLIP pools the class token, so it cannot do without one; Refusals shows that such a file
    // does not open.
    if (projector == VPROJ_CLIP) {
        s.class_embd = true;
        s.proj_dim = 24;
    }
    // The larger picture gives a 4 x 4 grid, which a shuffle by 2 turns into 4 tokens. Their
    // joined width of 4 * 32 = 128 is again a whole number of q8_0 blocks.
    if (projector == VPROJ_IDEFICS3) {
        s.image_size = 32;
        s.scale_factor = 2;
        s.proj_dim = 40;
    }
    return s;
}

// Twelve towers come from three types times four projector forms; the rest change one group of
// options each. The name becomes both the file name and the trace label, so names should stay
// distinct.
std::vector<TowerCase> tower_cases() {
    std::vector<TowerCase> v;
    const struct {
        const char *name;
        uint32_t type;
    } types[] = {{"f32", TT_F32}, {"f16", TT_F16}, {"q8_0", TT_Q8_0}};
    for (const auto &t : types) {
        const std::string n = t.name;
        v.push_back({"clip_" + n, base(VPROJ_CLIP, t.type)});
        v.push_back({"idefics3_" + n, base(VPROJ_IDEFICS3, t.type)});
        v.push_back({"mlp_" + n, base(VPROJ_MLP, t.type)});
        VisionSpec m1 = base(VPROJ_MLP, t.type);
        m1.mm2 = false;
        v.push_back({"mlp_no_mm2_" + n, m1});
    }
    // Optional tensors off, the other ffn naming, quick GELU, a class token
    // in front of an mlp projector, one head, mixed types.
    VisionSpec bare = base(VPROJ_MLP, TT_F32);
    bare.patch_bias = bare.pre_ln = bare.post_ln = bare.layer_biases = bare.proj_biases = false;
    v.push_back({"mlp_bare", bare});
    VisionSpec idb = base(VPROJ_IDEFICS3, TT_F16);
    idb.proj_biases = false;
    idb.post_ln = false;
    idb.ffn_down_is_input = true;
    v.push_back({"idefics3_bare_down", idb});
    VisionSpec quick = base(VPROJ_CLIP, TT_F32);
    quick.use_gelu = 0;
    quick.heads = 1;
    quick.pre_ln = false;
    v.push_back({"clip_quick_one_head", quick});
    VisionSpec mcls = base(VPROJ_MLP, TT_Q8_0);
    mcls.class_embd = true;
    mcls.vtype = TT_F16;
    mcls.use_gelu = 0;
    v.push_back({"mlp_class_token", mcls});
    VisionSpec nol = base(VPROJ_MLP, TT_F16);
    // With no blocks the output depends on embedding, positions, the norms outside the blocks and
    // the projector alone, which narrows down a failure elsewhere.
    nol.layers = 0;
    v.push_back({"mlp_no_layers", nol});
    // Projectors far wider than the tower (a small tower in front of a wide
    // language model): the work rows must cover them.
    VisionSpec wm = base(VPROJ_MLP, TT_F32);
    // 320 and 1000 values per row against a width of 32 and a feed-forward width of 64, so buffers
    // sized by the tower alone would be too small.
    wm.mm0_out = 320;
    wm.mm2_out = 1000;
    v.push_back({"mlp_wide", wm});
    VisionSpec wm1 = wm;
    // Here the 320 wide first product is itself the output.
    wm1.mm2 = false;
    v.push_back({"mlp_wide_no_mm2", wm1});
    VisionSpec wi = base(VPROJ_IDEFICS3, TT_Q8_0);
    wi.proj_dim = 960;
    v.push_back({"idefics3_wide", wi});
    VisionSpec wc = base(VPROJ_CLIP, TT_F16);
    wc.proj_dim = 1000;
    v.push_back({"clip_wide", wc});
    return v;
}

// Returns 0 for an empty vector.
double max_abs(const Vec &v) {
    double m = 0;
    for (double e : v) {
        const double d = fabs(e);
        if (d > m) m = d;
    }
    return m;
}

// Largest error relative to the largest reference value (at least 1).
double compare(const std::vector<float> &got, const Vec &want) {
    // The floor of 1 keeps tiny outputs from inflating the ratio and rules out a division by zero.
    // An error of 4e-6 counts as 1e-6 when the largest value is 4, and stays 4e-6 when it is 0.5.
    const double scale = max_abs(want) > 1.0 ? max_abs(want) : 1.0;
    double worst = 0;
    // The loop runs over want and indexes got the same way, so callers must check that the sizes
    // agree first, as run_table does.
    for (size_t i = 0; i < want.size(); i++) {
        const double d = fabs(got[i] - want[i]) / scale;
        if (d > worst) worst = d;
    }
    return worst;
}

// A rolling checksum over the raw bits, wrapping at 64 bits. It depends on order and on every bit,
// so even 0 and -0 differ. Passing the old sum in chains several outputs together.
uint64_t bits_checksum(const std::vector<float> &v, uint64_t sum) {
    for (float f : v) {
        uint32_t b;
        // Copying the bytes is the defined way to read a float's bit pattern.
        memcpy(&b, &f, 4);
        sum = sum * 1000003u + b;
    }
    return sum;
}

// Runs every tower of the table against the reference with `tol`; returns
// a checksum of all outputs.
uint64_t run_table(double tol) {
    uint64_t sum = 0;
    for (const TowerCase &c : tower_cases()) {
        // Names the tower in any failure message from this pass of the loop.
        SCOPED_TRACE(c.name);
        VisionValues vals;
        // The writer also hands back the tensor values it used, and the reference computes from
        // those instead of reading the file.
        const std::string path = write_vision_tower(c.name + ".gguf", c.spec, &vals);
        const std::vector<float> raw = test_picture(c.spec.image_size, 5);
        const Encoded e = encode_file(path, raw);
        EXPECT_EQ(e.rc, 0) << e.why;
        // Moves on to the next tower, so one failure does not hide the results of the others.
        if (e.rc != 0) continue;
        const Ref ref{c.spec, vals};
        const Vec want = ref.encode(normalised(c.spec, raw));
        EXPECT_EQ(want.size(), e.out.size());
        // Needed before compare, which would otherwise read past the end of a shorter output.
        if (want.size() != e.out.size()) continue;
        EXPECT_LT(compare(e.out, want), tol);
        sum = bits_checksum(e.out, sum);
    }
    return sum;
}

}  // namespace

// Float32 arithmetic against double over two blocks: errors come out near
// 2e-7 of the output's scale; 2e-6 leaves room and catches any wrong term
// (those are of order 1e-3 and up).
#define TOL 2e-6
// The checksum is dropped here; ThreadCounts is the test that compares it.
TEST(VisionEncode, AgainstReference) { run_table(TOL); }

TEST(VisionEncode, ShapesOfOutputs) {
    struct Want {
        int projector;
        uint32_t tokens, width;
    };
    // CLIP gives one embedding of proj_dim 24. idefics3 has 16 patches, shuffled by 2 into 4
    // tokens of 40. mlp keeps its 4 patches, each as wide as mm2_out, 40.
    const Want wants[] = {{VPROJ_CLIP, 1, 24}, {VPROJ_IDEFICS3, 4, 40}, {VPROJ_MLP, 4, 40}};
    for (const Want &w : wants) {
        const VisionSpec s = base(w.projector, TT_F32);
        const Encoded e = encode_file(write_vision_tower("shape.gguf", s), test_picture(s.image_size, 1));
        ASSERT_EQ(e.rc, 0) << e.why;
        EXPECT_EQ(e.tokens, w.tokens);
        EXPECT_EQ(e.width, w.width);
        for (float f : e.out) EXPECT_TRUE(isfinite(f));
    }
}

TEST(VisionEncode, Refusals) {
    // 7 does not divide 32, 64 heads are more than the width, 0 heads.
    for (uint32_t heads : {7u, 64u, 0u}) {
        VisionSpec s = base(VPROJ_MLP, TT_F32);
        s.heads = heads;
        const Encoded e = encode_file(write_vision_tower("heads.gguf", s), test_picture(16, 1));
        // The record may be turned down at opening or at encoding: encode_file reports -1 for
        // both.
        EXPECT_EQ(e.rc, -1) << heads;
    }
    // A record that did not open, and missing arguments.
    vision_tower vt;
    VisionSpec bad = base(VPROJ_CLIP, TT_F32);
    bad.class_embd = false;
    EXPECT_EQ(orvex_vision_open(&vt, write_vision_tower("bad.gguf", bad).c_str()), -1);
    // The picture fits the good tower opened below, and 1024 floats are more than the 4 * 40 it
    // writes.
    std::vector<float> px(3 * 16 * 16, 0.5f), out(1024);
    // Encoding must be refused both while the failed record is still unclosed and again after its
    // close.
    EXPECT_EQ(orvex_vision_encode(&vt, px.data(), out.data()), -1);
    orvex_vision_close(&vt);
    EXPECT_EQ(orvex_vision_encode(&vt, px.data(), out.data()), -1);
    ASSERT_EQ(orvex_vision_open(&vt, write_vision_tower("good.gguf", base(VPROJ_MLP, TT_F32)).c_str()), 0);
    EXPECT_EQ(orvex_vision_encode(&vt, nullptr, out.data()), -1);
    EXPECT_EQ(orvex_vision_encode(&vt, px.data(), nullptr), -1);
    // The valid call comes last, to show that the refused ones left the record usable.
    EXPECT_EQ(orvex_vision_encode(&vt, px.data(), out.data()), 0);
    orvex_vision_close(&vt);
}

// The encode does not depend on the thread count, bit for bit, and each
// thread count still matches the reference.
TEST(VisionEncode, ThreadCounts) {
    // The same test body plays both parts. The child runs the table, prints its checksum and
    // returns; without that return it would go on to start children of its own.
    if (in_child()) {
        printf("CHECKSUM %llu\n", (unsigned long long)run_table(TOL));
        return;
    }
    std::string first;
    for (const char *t : {"1", "2", "5"}) {
        RunResult r = run_self("VisionEncode.ThreadCounts", {{"ORVEX_THREADS", t}});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // The child's output also carries the test framework's own lines, so the checksum is found
        // by its label and cut at the line end.
        const size_t p = r.out.find("CHECKSUM ");
        ASSERT_NE(p, std::string::npos);
        const std::string line = r.out.substr(p, r.out.find('\n', p) - p);
        // The run with one thread sets the value that the runs with 2 and 5 threads must repeat.
        if (first.empty()) first = line;
        EXPECT_EQ(line, first) << t;
    }
}

// Switches that change the arithmetic: the eager int8 activations (the
// block types' products then round each activation block to int8, about
// errors near 6e-3 of the output's scale), the exact GELU, the other attention kernel and
// schedule, each in a fresh process.
TEST(VisionEncode, Switches) {
    if (in_child()) {
        // The tolerance travels through the environment because the child is a separate process.
        // Rows that do not set it are held to TOL.
        const char *tol = getenv("VISION_TEST_TOL");
        run_table(tol ? atof(tol) : TOL);
        return;
    }
    struct Row {
        EnvList env;
    };
    // The eager row alone gets a wider limit, 2e-2, about three times its expected error. The
    // other switches must still agree with the reference to 2e-6.
    const Row rows[] = {
        {{{"ORVEX_ACT_EAGER", "1"}, {"VISION_TEST_TOL", "2e-2"}, {"ORVEX_THREADS", "3"}}},
        {{{"ORVEX_EXACT_GELU", "1"}}},
        {{{"ORVEX_VATTN_FUSED", "0"}, {"ORVEX_VATTN_SCHED", "flat"}, {"ORVEX_THREADS", "4"}}},
        {{{"ORVEX_VATTN_QB", "3"}, {"ORVEX_VATTN_KT", "2"}, {"ORVEX_VATTN_SCHED", "headwise"}}},
        {{{"ORVEX_PLAIN_ATTN", "1"}, {"ORVEX_EXACT_SOFTMAX", "1"}}},
    };
    for (const Row &row : rows) {
        RunResult r = run_self("VisionEncode.Switches", row.env);
        // Prints the first variable of the row as its label, so a row needs at least one entry.
        EXPECT_EQ(r.status, 0) << row.env[0].first << "\n" << r.out << r.err;
    }
}

// The stage table: nothing without ORVEX_STAGES, nine named rows with it.
TEST(VisionEncode, StageTable) {
    if (in_child()) {
        const VisionSpec s = base(VPROJ_IDEFICS3, TT_F32);
        // One encode has to run first, so that there is work for the table to report.
        const Encoded e = encode_file(write_vision_tower("st.gguf", s), test_picture(s.image_size, 2));
        ASSERT_EQ(e.rc, 0);
        char *buf = nullptr;
        size_t len = 0;
        FILE *f = open_memstream(&buf, &len);
        orvex_vision_stages(f);
        // The stream's buffer is complete only once it is flushed or closed, so buf is read after
        // this and then freed here.
        fclose(f);
        // The brackets let the parent cut the table out of the child's other output, and make an
        // empty table visible as TABLE[].
        printf("TABLE[%s]", buf);
        free(buf);
        return;
    }
    RunResult off = run_self("VisionEncode.StageTable", {});
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_NE(off.out.find("TABLE[]"), std::string::npos) << off.out;
    RunResult on = run_self("VisionEncode.StageTable", {{"ORVEX_STAGES", "1"}});
    ASSERT_EQ(on.status, 0) << on.err;
    const size_t p = on.out.find("TABLE[");
    ASSERT_NE(p, std::string::npos);
    // Skips the 6 characters of the opening label and stops before the closing bracket.
    const std::string table = on.out.substr(p + 6, on.out.find(']', p) - p - 6);
    // A reverse search limited to position 0 tests for a prefix.
    EXPECT_EQ(table.rfind("orvex vision: ", 0), 0u) << table;
    EXPECT_NE(table.find(" s accounted for\n"), std::string::npos);
    const char *names[] = {"patch gather + embed", "q k v", "attention", "out proj", "feed forward matmuls",
                           "ffn bias + activation", "layernorms", "residual + position", "pixel shuffle + projector"};
    // at is the newline that ended the last accepted line, at first the header. Each row must
    // start right behind it, which fixes the order and leaves no room for extra lines.
    size_t at = table.find('\n');
    double share = 0;
    for (const char *n : names) {
        char want[64];
        snprintf(want, sizeof want, "  %-26s ", n);
        const size_t q = table.find(want, at);
        ASSERT_EQ(q, at + 1) << n << "\n" << table;
        const size_t e = table.find('\n', q);
        const std::string line = table.substr(q, e - q);
        // 48 characters: indent 2, name 26, space 1, time 8, unit 5, share 5 and the percent sign.
        // The offsets below rely on these widths, with the share starting at 42.
        ASSERT_EQ(line.size(), 2 + 26 + 1 + 8 + 5 + 5 + 1u) << line;
        EXPECT_EQ(line.substr(2 + 26 + 1 + 8, 5), " ms  ");
        EXPECT_EQ(line.back(), '%');
        share += atof(line.substr(2 + 26 + 1 + 8 + 5, 5).c_str());
        at = e;
    }
    // Nine shares rounded to a tenth can be off by up to 0.45 together, so the sum is not held to
    // exactly 100.
    EXPECT_NEAR(share, 100.0, 0.6);
    // The newline of the ninth row is the last character, so nothing follows the table.
    EXPECT_EQ(at, table.size() - 1);
}

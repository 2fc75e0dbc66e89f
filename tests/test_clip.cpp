// CLIP text tower: opening and binding, the tokenizer against ids worked
// out by hand from the test vocabulary, the encoder against a
// double-precision reference written from the model's definition, and the
// cosine.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clip/clip.h"
#include "support/clip_writer.h"
#include "support/testutil.h"

using namespace orvex_test;

namespace {

// Ties one handle to a scope. The destructor closes it even when opening failed, so a refusal test
// can still read the reason and the misses from ct before the scope ends. Keep it in place: a copy
// would hold the same handle and close it a second time.
struct Opened {
    clip_text ct;
    int rc;
    explicit Opened(const std::string &path) { rc = orvex_clip_text_open(&ct, path.c_str()); }
    ~Opened() { orvex_clip_text_close(&ct); }
};

// Captures the report as a string by letting it print into a memory stream.
std::string describe(const clip_text *ct) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    orvex_clip_text_describe(ct, f);
    // buf and len are only settled once the stream is flushed or closed, so the close has to come
    // before the string is built. The buffer then belongs to the caller, hence the free below.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

// An id is a position in the vocabulary. The search returns the first match, so a text listed
// twice gets the lower id, and an absent text gives -1.
int vid(const std::string &text) {
    const std::vector<std::string> v = clip_test_vocab();
    auto it = std::find(v.begin(), v.end(), text);
    return it == v.end() ? -1 : (int)(it - v.begin());
}
// Taking uint8_t keeps bytes of 0x80 and up positive where char is signed. For 'a' (97), B gives
// 97 and W gives 353.
int B(uint8_t c) { return c; }            // a byte symbol inside a word
int W(uint8_t c) { return 256 + c; }      // a byte symbol ending a word

// ---- the double-precision reference ----

struct Ref {
    // Both pointers are borrowed, so the values and the spec must outlive the Ref.
    const VisionValues *v;
    const ClipSpec *s;
    // Widens the stored floats to double, so that the sums below add next to no rounding error of
    // their own.
    std::vector<double> get(const std::string &n) const {
        const auto &f = v->at(n);
        return std::vector<double>(f.begin(), f.end());
    }
    // y = W x (+ b); W stored as `out` rows of `in` values.
    std::vector<double> mv(const std::string &w, const std::string &b, const std::vector<double> &x, size_t in,
                           size_t out) const {
        const std::vector<double> m = get(w);
        std::vector<double> y(out, 0.0);
        for (size_t o = 0; o < out; o++) {
            double acc = 0.0;
            // Row o starts at o * in: with in = 16, output 2 reads m[32] to m[47].
            for (size_t i = 0; i < in; i++) acc += m[o * in + i] * x[i];
            y[o] = acc;
        }
        // Biases are optional. A tower written without them, or a caller that names none, gets the
        // plain product.
        if (!b.empty() && v->has(b)) {
            const std::vector<double> bb = get(b);
            for (size_t o = 0; o < out; o++) y[o] += bb[o];
        }
        return y;
    }
    // Layer normalisation over one position's vector. The variance divides by n, not n - 1: {1, 3}
    // has mean 2 and variance 1, which gives about {-1, 1} before scale and bias.
    std::vector<double> ln(const std::vector<double> &x, const std::string &w, const std::string &b) const {
        const size_t n = x.size();
        double mean = 0.0, var = 0.0;
        for (double e : x) mean += e;
        mean /= (double)n;
        for (double e : x) var += (e - mean) * (e - mean);
        var /= (double)n;
        std::vector<double> y(n);
        const std::vector<double> ww = get(w);
        std::vector<double> bb = v->has(b) ? get(b) : std::vector<double>(n, 0.0);
        // eps sits inside the root, added to the variance. Adding it to the deviation instead
        // would give different values for inputs with little spread.
        for (size_t i = 0; i < n; i++) y[i] = (x[i] - mean) / sqrt(var + (double)s->eps) * ww[i] + bb[i];
        return y;
    }
    // Runs the whole tower one plain step at a time: embed, then per layer attention and
    // feed-forward, each normalised first and added back, then project the last position. ids must
    // hold at least one id, since x[n - 1] is read at the end, and neither the ids nor the length
    // is range-checked here.
    std::vector<double> encode(const std::vector<int> &ids) const {
        // d is the width of one head: width 16 with 2 heads gives 8.
        const size_t E = s->width, F = s->ffn, H = s->heads, d = E / H, n = ids.size();
        // A projection of 0 in the spec means the output is as wide as the tower.
        const size_t P = s->projection ? s->projection : E;
        const std::vector<double> tok = get("t.token_embd.weight"), pos = get("t.position_embd.weight");
        std::vector<std::vector<double>> x(n, std::vector<double>(E));
        for (size_t i = 0; i < n; i++)
            for (size_t c = 0; c < E; c++) x[i][c] = tok[(size_t)ids[i] * E + c] + pos[i * E + c];
        for (uint32_t l = 0; l < s->layers; l++) {
            const std::string p = "t.blk." + std::to_string(l) + ".";
            std::vector<std::vector<double>> q(n), k(n), vv(n), a(n, std::vector<double>(E, 0.0));
            // Queries, keys and values are worked out for all positions before x changes, because
            // the residual step below overwrites x and attention has to see the layer's input.
            for (size_t i = 0; i < n; i++) {
                const std::vector<double> h = ln(x[i], p + "ln1.weight", p + "ln1.bias");
                q[i] = mv(p + "attn_q.weight", p + "attn_q.bias", h, E, E);
                k[i] = mv(p + "attn_k.weight", p + "attn_k.bias", h, E, E);
                vv[i] = mv(p + "attn_v.weight", p + "attn_v.bias", h, E, E);
            }
            // Each head works on its own slice of d columns starting at hd * d. With d = 8, head 1
            // reads and writes columns 8 to 15, so the heads fill a without overlapping.
            for (size_t hd = 0; hd < H; hd++)
                for (size_t r = 0; r < n; r++) {
                    // Position r gets r + 1 scores, for itself and the positions before it.
                    // Leaving later ones out of the list is the causal mask, so no minus infinity
                    // is needed.
                    std::vector<double> sc(r + 1);
                    double mx = -1e300, sum = 0.0;
                    for (size_t j = 0; j <= r; j++) {
                        double dot = 0.0;
                        for (size_t c = 0; c < d; c++) dot += q[r][hd * d + c] * k[j][hd * d + c];
                        sc[j] = dot / sqrt((double)d);
                        mx = std::max(mx, sc[j]);
                    }
                    // Subtracting the largest score makes the biggest exponential exp(0) = 1, so
                    // nothing overflows. The shares stay the same, as the common factor cancels in
                    // the division by sum. Scores {1000, 1000} become {1, 1} and then one half
                    // each.
                    for (size_t j = 0; j <= r; j++) sum += (sc[j] = exp(sc[j] - mx));
                    for (size_t j = 0; j <= r; j++)
                        for (size_t c = 0; c < d; c++) a[r][hd * d + c] += sc[j] / sum * vv[j][hd * d + c];
                }
            for (size_t i = 0; i < n; i++) {
                const std::vector<double> o = mv(p + "attn_out.weight", p + "attn_out.bias", a[i], E, E);
                // Attention's output is added to x, not put in its place, and the second
                // normalisation below must see the sum.
                for (size_t c = 0; c < E; c++) x[i][c] += o[c];
                const std::vector<double> h = ln(x[i], p + "ln2.weight", p + "ln2.bias");
                std::vector<double> f = mv(p + "ffn_down.weight", p + "ffn_down.bias", h, E, F);
                for (double &e : f) {
                    // Nonzero use_gelu takes the tanh form of GELU; 0 takes the quick form, e
                    // times the logistic function of 1.702 e. A spec value of -1 therefore counts
                    // as GELU, in line with the default checked in ClipOpen.Defaults.
                    if (s->use_gelu != 0) e = 0.5 * e * (1.0 + tanh(sqrt(2.0 / M_PI) * (e + 0.044715 * e * e * e)));
                    else e = e / (1.0 + exp(-1.702 * e));
                }
                const std::vector<double> u = mv(p + "ffn_up.weight", p + "ffn_up.bias", f, F, E);
                for (size_t c = 0; c < E; c++) x[i][c] += u[c];
            }
        }
        // The text's vector comes from the last position, the one whose attention reaches the
        // whole sequence.
        const std::vector<double> h = ln(x[n - 1], "t.post_ln.weight", "t.post_ln.bias");
        return mv("text_projection.weight", "", h, E, P);
    }
};

// The allowance is absolute near zero and grows with the value: with tol 2e-4, a wanted 0 may be
// off by 2e-4 and a wanted 3 by 8e-4.
void expect_near_ref(const std::vector<float> &got, const std::vector<double> &want, double tol) {
    // Stops this helper on a size mismatch, so the loop cannot index past want. It returns to the
    // caller without ending the test.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_NEAR(got[i], want[i], tol * (1.0 + fabs(want[i]))) << "value " << i;
}

}  // namespace

// ---- opening ----

TEST(ClipOpen, CompleteTowerAndReport) {
    ClipSpec s;
    Opened o(write_clip("t.gguf", s));
    // The reason is null after a successful open, so it is replaced before it can reach the
    // stream.
    ASSERT_EQ(o.rc, 0) << (orvex_clip_text_why_not(&o.ct) ? orvex_clip_text_why_not(&o.ct) : "");
    EXPECT_EQ(orvex_clip_text_why_not(&o.ct), nullptr);
    EXPECT_EQ(o.ct.width, 16u);
    EXPECT_EQ(o.ct.ffn_width, 22u);
    EXPECT_EQ(o.ct.context, 8u);
    EXPECT_EQ(o.ct.projection, 12u);
    EXPECT_EQ(o.ct.use_gelu, 1);
    // The whole report is compared, spacing included. Vocabulary size and marker ids are computed,
    // so growing the test vocabulary does not break the text.
    const std::string want = "text tower\n"
                             "  width        16, ffn 22, heads 2, layers 2\n"
                             "  context      8, projection to 12\n"
                             "  vocabulary   " + std::to_string(clip_test_vocab().size()) + ", start " +
                             std::to_string(vid("<|startoftext|>")) + ", end " + std::to_string(vid("<|endoftext|>")) +
                             "\n  complete     every piece this needs is here\n";
    EXPECT_EQ(describe(&o.ct), want);
}

TEST(ClipOpen, Defaults) {
    // Leaves out the optional parts together, to see what opening fills in for each.
    ClipSpec s;
    s.context_key = false;
    s.projection = 0;
    s.use_gelu = -1;
    s.biases = false;
    Opened o(write_clip("t.gguf", s));
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(o.ct.context, 77u);
    // Without a projection size, the output falls back to the tower's width of 16, the same rule
    // Ref::encode applies.
    EXPECT_EQ(o.ct.projection, 16u);
    EXPECT_EQ(o.ct.use_gelu, 1);
    // An absent bias is a null pointer and not a miss, so the open still succeeds.
    EXPECT_EQ(o.ct.post_ln_b, nullptr);
    EXPECT_EQ(o.ct.layer[0].q_b, nullptr);
}

TEST(ClipOpen, Refusals) {
    struct Case {
        const char *what;
        // A plain function pointer is enough because none of the lambdas captures anything.
        void (*edit)(GgufWriter *w);
        const char *why;     // prefix after the path, or whole text
        const char *miss;    // first miss, or nullptr
    };
    const Case cases[] = {
        {"no text encoder", [](GgufWriter *w) { drop_kv(w, "clip.has_text_encoder"); }, "has no text encoder", nullptr},
        {"text encoder 0",
         [](GgufWriter *w) {
             // The old key is dropped before the new one is written, so that the file does not
             // carry the key twice. The other replacing edits follow the same order.
             drop_kv(w, "clip.has_text_encoder");
             w->kv_bool("clip.has_text_encoder", 0);
         },
         "has no text encoder", nullptr},
        {"size missing", [](GgufWriter *w) { drop_kv(w, "clip.text.block_count"); },
         "of the text tower's pieces",
         "one of clip.text.{embedding_length, feed_forward_length, block_count, head_count}"},
        {"head count 0",
         [](GgufWriter *w) {
             drop_kv(w, "clip.text.attention.head_count");
             w->kv_u32("clip.text.attention.head_count", 0);
         },
         "1 of the text tower's pieces", "clip.text.attention.head_count is 0"},
        {"no end marker",
         [](GgufWriter *w) {
             drop_kv(w, "tokenizer.ggml.tokens");
             std::vector<std::string> v = clip_test_vocab();
             // Only the end marker is taken out, yet the expected miss names both markers, since
             // the two are reported as a pair.
             v.erase(std::find(v.begin(), v.end(), "<|endoftext|>"));
             w->kv_arr_str("tokenizer.ggml.tokens", v);
         },
         "1 of the text tower's pieces", "the start and end of text markers are not in the vocabulary"},
        {"tokens not strings",
         [](GgufWriter *w) {
             drop_kv(w, "tokenizer.ggml.tokens");
             w->kv_arr_u32("tokenizer.ggml.tokens", {1, 2, 3});
         },
         "1 of the text tower's pieces", "tokenizer.ggml.tokens (a key, not a tensor)"},
        {"tensor missing", [](GgufWriter *w) { drop_tensor(w, "t.blk.1.attn_v.weight"); },
         "1 of the text tower's pieces", "t.blk.1.attn_v.weight"},
        {"vector with inner size 2",
         [](GgufWriter *w) {
             drop_tensor(w, "t.blk.0.ln1.weight");
             // 32 values fill a 2x16 tensor. Its outer size of 16 is right, so the refusal has to
             // come from the inner size.
             std::vector<float> x(32, 1.0f);
             w->tensor("t.blk.0.ln1.weight", TT_F32, {2, 16}, x.data());
         },
         "1 of the text tower's pieces", "t.blk.0.ln1.weight is 2x16, wanted 1x16"},
        {"bias with inner size 2",
         [](GgufWriter *w) {
             drop_tensor(w, "t.blk.0.ffn_down.bias");
             // Likewise 44 values for 2x22: an optional bias still has to have the right shape
             // once it is present.
             std::vector<float> x(44, 1.0f);
             w->tensor("t.blk.0.ffn_down.bias", TT_F32, {2, 22}, x.data());
         },
         "1 of the text tower's pieces", "t.blk.0.ffn_down.bias is 2x22, wanted 1x22"},
        {"position rows",
         [](GgufWriter *w) {
             drop_tensor(w, "t.position_embd.weight");
             // Seven position rows against a context of 8, one row short.
             std::vector<float> x(16 * 7, 0.0f);
             w->tensor("t.position_embd.weight", TT_F32, {16, 7}, x.data());
         },
         "1 of the text tower's pieces", "t.position_embd.weight is 16x7, wanted 16x8"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case edits a fresh, complete writer, so a refusal can only come from that case's
        // own edit.
        GgufWriter w = clip_writer(ClipSpec());
        c.edit(&w);
        const std::string path = write_temp("bad.gguf", w.bytes());
        Opened o(path);
        EXPECT_EQ(o.rc, -1);
        const char *why = orvex_clip_text_why_not(&o.ct);
        ASSERT_NE(why, nullptr);
        // The reason is searched for the expected text, not compared whole, as the temporary path
        // may stand in front of it.
        EXPECT_NE(std::string(why).find(c.why), std::string::npos) << why;
        if (c.miss) {
            ASSERT_GE(o.ct.n_missing, 1u);
            // Miss texts are cut to 79 characters.
            const std::string m = std::string(c.miss).substr(0, 79);
            // The size-missing text has 81 characters, so its last two, "t}", are lost and the
            // stored miss ends in "head_coun".
            EXPECT_EQ(std::string(o.ct.misses[0]), m);
            // The report lists a miss on its own line behind four spaces.
            std::string line(4, ' ');
            line.append(m).append("\n");
            EXPECT_NE(describe(&o.ct).find(line), std::string::npos);
        }
        // Four small ids fit the vocabulary and the context, so the -1 below comes from the tower
        // having been refused.
        int ids[4] = {0, 1, 2, 3};
        std::vector<float> out(16);
        EXPECT_EQ(orvex_clip_encode_text(&o.ct, ids, 4, out.data()), -1);
    }
}

TEST(ClipOpen, NotGguf) {
    const std::string path = write_temp("x.gguf", std::string("not a gguf file at all"));
    Opened o(path);
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(std::string(orvex_clip_text_why_not(&o.ct)), path + " will not open as a gguf");
}

TEST(ClipOpen, MissesStopAtTwentyFour) {
    ClipSpec s;
    s.layers = 5;
    GgufWriter w = clip_writer(s);
    // Eight tensors in each of 5 layers makes 40 absent tensors, well past the limit.
    for (uint32_t l = 0; l < 5; l++)
        for (const char *m : {"ln1.weight", "attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_out.weight",
                              "ln2.weight", "ffn_down.weight", "ffn_up.weight"})
            drop_tensor(&w, "t.blk." + std::to_string(l) + "." + m);
    Opened o(write_temp("m.gguf", w.bytes()));
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.ct.n_missing, 24u);
    // Misses are recorded layer by layer in the order listed above. 24 places hold 3 layers of 8,
    // so the last one is the final tensor of layer 2. The count stops at 24 too and does not go on
    // to 40.
    EXPECT_STREQ(o.ct.misses[23], "t.blk.2.ffn_up.weight");
}

// ---- the tokenizer ----

TEST(ClipTokenize, Table) {
    const int S = vid("<|startoftext|>"), E = vid("<|endoftext|>");
    // Builds the ids of one unmerged word of n bytes: n - 1 inside symbols and one that ends the
    // word.
    auto run = [](int n, int id_b, int id_w) {
        std::vector<int> v(n - 1, id_b);
        v.push_back(id_w);
        return v;
    };
    struct Case {
        std::string text;
        int max;
        std::vector<int> mid;  // between the markers
        int nonascii;
    };
    // A word is cut after 255 bytes, so 300 letters become words of 255 and 45, each with its own
    // ending symbol.
    std::vector<int> a300 = run(255, B('a'), W('a')), a45 = run(45, B('a'), W('a'));
    a300.insert(a300.end(), a45.begin(), a45.end());
    std::vector<int> p300 = run(255, B('!'), W('!')), p45 = run(45, B('!'), W('!'));
    p300.insert(p300.end(), p45.begin(), p45.end());
    // Expected ids leave out the two markers, which the loop adds. max counts the markers: with
    // max 3 one id fits between them and the rest of the text is dropped, while with max 4 both
    // words fit exactly.
    const std::vector<Case> cases = {
        {"Hello, world!", 128, {vid("hello</w>"), W(','), vid("world</w>"), W('!')}, 0},
        {"HELLO   \t\n\rworld ", 128, {vid("hello</w>"), vid("world</w>")}, 0},
        {"don't", 128, {B('d'), B('o'), W('n'), vid("'t</w>")}, 0},
        {"it's we'll", 128, {B('i'), W('t'), B('\''), W('s'), B('w'), W('e'), B('\''), B('l'), W('l')}, 0},
        {"42", 128, {W('4'), W('2')}, 0},
        {"a1b", 128, {W('a'), W('1'), W('b')}, 0},
        {std::string(300, 'a'), 400, a300, 0},
        {std::string(300, '!'), 400, p300, 0},
        {"Hello, world!", 3, {vid("hello</w>")}, 0},
        {"hello world", 4, {vid("hello</w>"), vid("world</w>")}, 0},
        {"", 128, {}, 0},
        {"   ", 128, {}, 0},
        {"a", 128, {W('a')}, 0},  // the duplicate at the end of the vocabulary loses
        {"\xc3\xa9", 128, {B(0xc3), W(0xa9)}, 1},
        {"x\x80 \xad\xff", 128, {W('x'), W(0x80), B(0xad), W(0xff)}, 1},
    };
    Opened o(write_clip("t.gguf", ClipSpec()));
    ASSERT_EQ(o.rc, 0);
    for (const Case &c : cases) {
        // Shortened so that the 300-byte texts do not flood the trace.
        std::string trace = c.text.substr(0, 20);
        trace.append(" max ").append(std::to_string(c.max));
        SCOPED_TRACE(trace);
        std::vector<int> ids(c.max, -7);
        // Starts at a value no row expects, which proves that the call writes the flag even when
        // it is 0.
        int na = -1;
        const int n = orvex_clip_tokenize(&o.ct, c.text.c_str(), ids.data(), c.max, &na);
        std::vector<int> want{S};
        want.insert(want.end(), c.mid.begin(), c.mid.end());
        want.push_back(E);
        // Must stop the test on a mismatch, because n is used as a size just below.
        ASSERT_EQ(n, (int)want.size());
        ids.resize(n);
        EXPECT_EQ(ids, want);
        EXPECT_EQ(na, c.nonascii);
        // A limit of exactly n must lose nothing, and the flag pointer may be null. Results of
        // just the two markers are skipped, since a limit of 2 is refused, as shown after the
        // loop.
        if (n > 2) {
            EXPECT_EQ(orvex_clip_tokenize(&o.ct, c.text.c_str(), ids.data(), n, nullptr), n);
        }
    }
    int ids[2];
    // Preset to 5 to show that the flag is reset to 0 even when the call is refused.
    int na = 5;
    EXPECT_EQ(orvex_clip_tokenize(&o.ct, "hello", ids, 2, &na), -1);
    EXPECT_EQ(na, 0);
}

TEST(ClipTokenize, ByteSymbols) {
    // The GPT-2 map's well-known points: space is U+0120, 0x7f U+0121,
    // 0xad U+0143; printable bytes stand for themselves.
    EXPECT_EQ(gpt2_byte_symbol(0x20), "\xc4\xa0");
    // Bytes that do not stand for themselves are numbered from U+0100 in byte order, so 0x00 takes
    // U+0100.
    EXPECT_EQ(gpt2_byte_symbol(0x00), "\xc4\x80");
    EXPECT_EQ(gpt2_byte_symbol(0x7f), "\xc4\xa1");
    // Following 0x7f at U+0121, byte 0x80 takes U+0122, and 0xa0, 32 further on, takes U+0142,
    // which is c5 82 in UTF-8.
    EXPECT_EQ(gpt2_byte_symbol(0xa0), "\xc5\x82");
    EXPECT_EQ(gpt2_byte_symbol(0xad), "\xc5\x83");
    EXPECT_EQ(gpt2_byte_symbol('A'), "A");
    EXPECT_EQ(gpt2_byte_symbol(0xe9), "\xc3\xa9");
    // Every byte of 0x80 or more inside a word goes through the map, on
    // any char signedness.
    Opened o(write_clip("t.gguf", ClipSpec()));
    ASSERT_EQ(o.rc, 0);
    for (int b = 0x80; b < 0x100; b++) {
        // The leading '!' puts the tested byte second in a single word. The cast may turn it
        // negative, which would index in front of a table if the tokenizer used char directly.
        const char text[3] = {'!', (char)b, 0};
        int ids[8];
        // Four ids: start marker, '!', the byte with its word ending, end marker.
        ASSERT_EQ(orvex_clip_tokenize(&o.ct, text, ids, 8, nullptr), 4) << b;
        EXPECT_EQ(ids[1], B('!'));
        EXPECT_EQ(ids[2], W((uint8_t)b)) << b;
    }
}

// ---- the encoder ----

struct GeluCase {
    int use_gelu;
    // Value given to ORVEX_EXACT_GELU in the child's environment.
    const char *exact;
};

class ClipEncode : public ::testing::TestWithParam<GeluCase> {};

TEST_P(ClipEncode, MatchesReference) {
    const GeluCase g = GetParam();
    // The parent only starts a child with the GELU setting in its environment and judges the
    // result. The comparison itself runs in the child.
    if (!in_child()) {
        // Built from the running test's own names, parameter index included, so the child runs
        // this one case.
        const std::string filter = std::string(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) +
                                   "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        RunResult r = run_self(filter, {{"ORVEX_EXACT_GELU", g.exact}});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // A filter that matches nothing also exits with 0, so the status alone would not prove
        // that the case ran.
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
        return;
    }
    ClipSpec s;
    s.use_gelu = g.use_gelu;
    // The quick form runs without biases and GELU with them, so both layouts are covered without
    // more cases.
    s.biases = g.use_gelu != 0;
    VisionValues vals;
    Opened o(write_clip("t.gguf", s, &vals));
    ASSERT_EQ(o.rc, 0);
    Ref ref{&vals, &s};
    // Lengths 1, 4 and 8: the shortest, a middle one, and the full context.
    const std::vector<std::vector<int>> seqs = {{5}, {513, 1, 2, 3}, {513, 40, 300, 7, 9, 100, 200, 514}};
    for (const auto &ids : seqs) {
        SCOPED_TRACE(ids.size());
        std::vector<float> out(12, 0.0f);
        ASSERT_EQ(orvex_clip_encode_text(&o.ct, ids.data(), (uint32_t)ids.size(), out.data()), 0);
        // Both environment settings are held to the same reference and the same tolerance.
        expect_near_ref(out, ref.encode(ids), 2e-4);
    }
}

INSTANTIATE_TEST_SUITE_P(Gelu, ClipEncode,
                         ::testing::Values(GeluCase{1, "0"}, GeluCase{1, "1"}, GeluCase{0, "0"}, GeluCase{0, "1"}));

TEST(ClipEncodeOne, SingleIdIsProjectedNormalisedRow) {
    ClipSpec s;
    s.layers = 0;
    VisionValues vals;
    Opened o(write_clip("t.gguf", s, &vals));
    ASSERT_EQ(o.rc, 0);
    // With no layers one id gives the projection of the normalised sum of
    // its token row and position row 0.
    Ref ref{&vals, &s};
    const int id = 77;
    std::vector<float> out(12);
    ASSERT_EQ(orvex_clip_encode_text(&o.ct, &id, 1, out.data()), 0);
    // A tighter tolerance than above, as no attention or activation adds to the error.
    expect_near_ref(out, ref.encode({id}), 1e-5);
}

TEST(ClipEncodeOne, Refusals) {
    Opened o(write_clip("t.gguf", ClipSpec()));
    ASSERT_EQ(o.rc, 0);
    // Nine ids, one more than the context of 8; the calls below use as many of them as they need.
    std::vector<int> ids(9, 3);
    std::vector<float> out(12);
    EXPECT_EQ(orvex_clip_encode_text(&o.ct, ids.data(), 0, out.data()), -1);
    EXPECT_EQ(orvex_clip_encode_text(&o.ct, ids.data(), 9, out.data()), -1);  // context + 1
    EXPECT_EQ(orvex_clip_encode_text(&o.ct, ids.data(), 8, out.data()), 0);
    const int V = (int)clip_test_vocab().size();
    // -1 and V lie just outside the valid range. The largest int is there because an offset of id
    // times width 16 would not fit in 32 bits.
    for (int bad : {-1, V, V + 1000, 0x7fffffff}) {
        ids[2] = bad;
        EXPECT_EQ(orvex_clip_encode_text(&o.ct, ids.data(), 3, out.data()), -1) << bad;
    }
    // The last valid id must pass, which pins the bound at V and not one lower.
    ids[2] = V - 1;
    EXPECT_EQ(orvex_clip_encode_text(&o.ct, ids.data(), 3, out.data()), 0);
    // Changes the opened handle directly, to check that encoding tests the head count itself
    // before dividing by it.
    o.ct.heads = 0;
    EXPECT_EQ(orvex_clip_encode_text(&o.ct, ids.data(), 3, out.data()), -1);
    o.ct.heads = 3;  // 16 is not a multiple of 3
    EXPECT_EQ(orvex_clip_encode_text(&o.ct, ids.data(), 3, out.data()), -1);
    // 16 / 32 is 0 in whole numbers, which would make heads of width 0.
    o.ct.heads = 32;  // more heads than width
    EXPECT_EQ(orvex_clip_encode_text(&o.ct, ids.data(), 3, out.data()), -1);
    o.ct.heads = 2;
    clip_text closed;
    // A zeroed handle that was never opened must be refused like any other.
    memset(&closed, 0, sizeof closed);
    EXPECT_EQ(orvex_clip_encode_text(&closed, ids.data(), 3, out.data()), -1);
}

// ---- cosine ----

TEST(ClipCosine, Cases) {
    const float a[4] = {1.0f, -2.0f, 3.0f, 0.5f}, na[4] = {-1.0f, 2.0f, -3.0f, -0.5f};
    const float z[4] = {0, 0, 0, 0}, e0[4] = {1, 0, 0, 0}, e1[4] = {0, 1, 0, 0};
    const float b[4] = {0.3f, 0.1f, -0.7f, 2.0f};
    EXPECT_NEAR(orvex_cosine(a, a, 4), 1.0f, 1e-6f);
    EXPECT_NEAR(orvex_cosine(a, na, 4), -1.0f, 1e-6f);
    // A zero vector has no direction, and the formula would divide 0 by 0. The result is defined
    // as 0, with either argument zero and for length 0.
    EXPECT_EQ(orvex_cosine(a, z, 4), 0.0f);
    EXPECT_EQ(orvex_cosine(z, a, 4), 0.0f);
    EXPECT_EQ(orvex_cosine(a, a, 0), 0.0f);
    EXPECT_EQ(orvex_cosine(e0, e1, 4), 0.0f);
    double ab = 0, aa = 0, bb = 0;
    // Recomputes the value in double: the products sum to about -1.0, the squares to 14.25 and
    // 4.59, giving about -0.124.
    for (int i = 0; i < 4; i++) {
        ab += (double)a[i] * b[i];
        aa += (double)a[i] * a[i];
        bb += (double)b[i] * b[i];
    }
    EXPECT_NEAR(orvex_cosine(a, b, 4), ab / sqrt(aa * bb), 1e-6);
}

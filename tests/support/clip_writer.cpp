// Test-only two-tower CLIP writer. The text half follows the public CLIP
// GGUF convention (t.* tensors, clip.text.* keys); the vision half comes
// from the mmproj writer.
#include "support/clip_writer.h"

#include <math.h>

#include "support/testutil.h"

namespace orvex_test {

// Symbol of one byte in GPT-2's byte-to-unicode table, as UTF-8. A space (0x20) has 32 unprintable
// bytes before it, so it becomes code point 288 (0x120), stored as the two bytes 0xc4 0xa0.
std::string gpt2_byte_symbol(uint8_t b) {
    // Printable bytes stand for themselves; the others are numbered from
    // 256 in byte order.
    auto printable = [](unsigned v) { return (v >= 0x21 && v <= 0x7e) || (v >= 0xa1 && v <= 0xac) || v >= 0xae; };
    unsigned cp = b;
    if (!printable(b)) {
        unsigned k = 0;
        for (unsigned v = 0; v < b; v++)
            if (!printable(v)) k++;
        cp = 256 + k;
    }
    std::string s;
    // 68 bytes are unprintable, so the largest code point is 256 + 67 = 323 and two UTF-8 bytes
    // suffice.
    if (cp < 0x80) {
        s += (char)cp;
    } else {
        s += (char)(0xc0 | (cp >> 6));
        s += (char)(0x80 | (cp & 0x3f));
    }
    return s;
}

std::vector<std::string> clip_test_vocab() {
    std::vector<std::string> v;
    for (int b = 0; b < 256; b++) v.push_back(gpt2_byte_symbol((uint8_t)b));
    for (int b = 0; b < 256; b++) v.push_back(gpt2_byte_symbol((uint8_t)b) + "</w>");
    // These nine take ids 512 to 520, so the start and end markers below get 521 and 522.
    for (const char *m : {"he", "ll", "hell", "hello</w>", "wo", "rl", "worl", "world</w>", "'t</w>"})
        v.push_back(m);
    v.push_back("<|startoftext|>");
    v.push_back("<|endoftext|>");
    // Id 523 repeats the string of id 353 (256 + 'a'), so one token text has two ids.
    v.push_back("a</w>");
    return v;
}

namespace {

struct Rng {
    uint64_t s;
    // Seed 0 still gives the state 0x51; a xorshift state of zero would yield nothing but zeros.
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x51ull) {}
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return (uint32_t)(s >> 16);
    }
    // 24 random bits over 2^23, less 1: the range is [-1, 1), and each value is exact in a float.
    float uni() { return (float)((double)(next() & 0xffffff) / 8388608.0 - 1.0); }
};

struct Put {
    GgufWriter *w;
    VisionValues *vals;
    Rng rng;
    // Stores one tensor and, when values are wanted, records what the stored bytes decode to, so
    // expectations include the quantisation error.
    void put(const std::string &name, uint32_t type, const std::vector<uint64_t> &dims, std::vector<float> x) {
        const uint32_t be = block_elems(type);
        // Blocks must not straddle rows, so a row length that the block size doesn't divide falls
        // back to F32: width 16 with Q8_0 (32 elements) is stored as F32.
        if (be == 0 || dims[0] % be != 0) type = TT_F32;
        std::vector<uint8_t> bytes = quantize(type, x.data(), x.size());
        w->tensor_raw(name, type, dims, bytes);
        if (vals) {
            vals->v[name] = dequantize(type, bytes.data(), x.size());
            vals->dims[name] = dims;
        }
    }
    std::vector<float> random(size_t n, float scale, float offset = 0.0f) {
        std::vector<float> x(n);
        for (auto &e : x) e = offset + scale * rng.uni();
        return x;
    }
};

}  // namespace

GgufWriter clip_writer(const ClipSpec &s, VisionValues *values) {
    GgufWriter w;
    if (s.vision) {
        VisionSpec vs = s.vspec;
        vs.projector = s.vision_projector;
        if (vs.projector == VPROJ_CLIP) vs.class_embd = true;  // a CLIP tower pools the class token
        vs.proj_dim = s.vision_proj ? s.vision_proj : (s.projection ? s.projection : s.width);
        vs.use_gelu = s.use_gelu;
        // This replaces the whole writer, so it must come before the text keys and tensors are
        // added.
        w = vision_tower_writer(vs, values);
    } else {
        if (values) *values = VisionValues();
        w.kv_str("general.architecture", "clip");
        if (s.use_gelu >= 0) w.kv_bool("clip.use_gelu", (uint8_t)s.use_gelu);
    }
    w.kv_bool("clip.has_text_encoder", 1);
    w.kv_u32("clip.text.embedding_length", s.width);
    w.kv_u32("clip.text.feed_forward_length", s.ffn);
    w.kv_u32("clip.text.block_count", s.layers);
    w.kv_u32("clip.text.attention.head_count", s.heads);
    if (s.context_key) w.kv_u32("clip.text.context_length", s.context);
    if (s.projection) w.kv_u32("clip.text.projection_dim", s.projection);
    w.kv_f32("clip.text.attention.layer_norm_epsilon", s.eps);
    const std::vector<std::string> vocab = s.vocab.empty() ? clip_test_vocab() : s.vocab;
    w.kv_arr_str("tokenizer.ggml.tokens", vocab);

    Put p{&w, values, Rng(s.seed)};
    const uint64_t E = s.width, F = s.ffn, V = vocab.size();
    // Without the context key the position table still needs a length, and 77 rows are written.
    const uint64_t C = s.context_key ? s.context : 77, P = s.projection ? s.projection : s.width;
    auto matrix = [&](const std::string &name, uint64_t in, uint64_t out) {
        // Scaling by 1/sqrt(in) keeps products near the size of their input; 16 inputs give a
        // scale of 0.25.
        p.put(name, s.wtype, {in, out}, p.random(in * out, 1.0f / sqrtf((float)in)));
    };
    auto vec = [&](const std::string &name, uint64_t n, float scale, float offset) {
        p.put(name, s.vtype, {n}, p.random(n, scale, offset));
    };
    // All tensors draw from one generator in call order, so adding, dropping or moving a put
    // changes the values of those after it.
    p.put("t.token_embd.weight", s.wtype, {E, V}, p.random(E * V, 0.5f));
    p.put("t.position_embd.weight", s.wtype, {E, C}, p.random(E * C, 0.2f));
    for (uint32_t l = 0; l < s.layers; l++) {
        const std::string b = "t.blk." + std::to_string(l) + ".";
        vec(b + "ln1.weight", E, 0.2f, 1.0f);
        if (s.biases) vec(b + "ln1.bias", E, 0.1f, 0.0f);
        for (const char *m : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
            matrix(b + m + ".weight", E, E);
            if (s.biases) vec(b + m + ".bias", E, 0.1f, 0.0f);
        }
        vec(b + "ln2.weight", E, 0.2f, 1.0f);
        if (s.biases) vec(b + "ln2.bias", E, 0.1f, 0.0f);
        // ffn_down widens from E to F and ffn_up goes back, whatever the names suggest.
        matrix(b + "ffn_down.weight", E, F);
        if (s.biases) vec(b + "ffn_down.bias", F, 0.1f, 0.0f);
        matrix(b + "ffn_up.weight", F, E);
        if (s.biases) vec(b + "ffn_up.bias", E, 0.1f, 0.0f);
    }
    vec("t.post_ln.weight", E, 0.2f, 1.0f);
    if (s.biases) vec("t.post_ln.bias", E, 0.1f, 0.0f);
    // Written even when projection is 0; it is then square (E x E) and has no projection_dim key.
    matrix("text_projection.weight", E, P);
    return w;
}

std::string write_clip(const std::string &name, const ClipSpec &spec, VisionValues *values) {
    GgufWriter w = clip_writer(spec, values);
    const std::string path = temp_dir() + "/" + name;
    // An empty string reports a failed write; values has been filled by then.
    if (!w.write(path)) return "";
    return path;
}

}  // namespace orvex_test

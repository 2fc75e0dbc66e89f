// Test-only mmproj tower and picture writers. The tower layout (key names,
// tensor names and extents) is written from the public mmproj convention;
// pictures go through stb_image_write, GIF through a small LZW encoder of
// its own.
#include "support/vision_writer.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "support/testutil.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace orvex_test {

namespace {

// A 64-bit xorshift generator. A state of zero would stay zero for good, so the constant added to
// the scaled seed keeps seed 0 usable.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x1234567ull) {}
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return (uint32_t)(s >> 16);
    }
    // Uniform in [-1, 1).
    float uni() { return (float)((double)(next() & 0xffffff) / 8388608.0 - 1.0); }
};

// Adds tensors to one writer and, when vals is set, records what they hold. All values come from
// the one rng in call order, so an option that adds a tensor also changes the values of the
// tensors after it.
struct Builder {
    GgufWriter *w;
    VisionValues *vals;
    Rng rng;
    const VisionSpec *spec;

    // Type for a tensor whose rows (as the tower reads them) are `row`
    // elements long: the wanted type when its blocks fit, else f32.
    static uint32_t fit(uint32_t type, uint64_t row) {
        // The zero test comes first so that the remainder is not taken by 0. A row of 48 with
        // blocks of 32 leaves 16 over and falls back to f32.
        const uint32_t be = block_elems(type);
        if (be == 0 || row % be != 0) return TT_F32;
        return type;
    }

    void put(const std::string &name, uint32_t type, const std::vector<uint64_t> &dims, uint64_t row,
             const std::vector<float> &x) {
        const uint32_t t = fit(type, row);
        std::vector<uint8_t> bytes = quantize(t, x.data(), x.size());
        w->tensor_raw(name, t, dims, bytes);
        if (vals) {
            // Decoded from the very bytes handed to the writer, not copied from x, so a test can
            // compare a reader's result with these values even for a lossy type.
            vals->v[name] = dequantize(t, bytes.data(), x.size());
            vals->dims[name] = dims;
        }
    }

    std::vector<float> random(size_t n, float scale, float offset = 0.0f) {
        std::vector<float> x(n);
        for (auto &e : x) e = offset + scale * rng.uni();
        return x;
    }

    // A matrix of `out` rows of `in` elements.
    void matrix(const std::string &name, uint64_t in, uint64_t out) {
        // Inputs set the range: in = 64 gives values within 1/8 of zero, which keeps a row's sum
        // of products from growing with its length.
        put(name, spec->wtype, {in, out}, in, random(in * out, 1.0f / sqrtf((float)in)));
    }
    void vec(const std::string &name, uint64_t n, float scale, float offset = 0.0f) {
        put(name, spec->vtype, {n}, n, random(n, scale, offset));
    }
    void norm(const std::string &prefix, uint64_t n, bool bias) {
        // Weights fall between 0.8 and 1.2, so normalised values are scaled only mildly and no
        // weight is zero.
        vec(prefix + ".weight", n, 0.2f, 1.0f);
        if (bias) vec(prefix + ".bias", n, 0.1f);
    }
};

}  // namespace

// Writes the keys first, then the tensors in a fixed order: embeddings, blocks, projector. The
// same spec gives the same tower, since the seed is part of it. Whatever `values` held before is
// cleared.
GgufWriter vision_tower_writer(const VisionSpec &s, VisionValues *values) {
    GgufWriter w;
    if (values) *values = VisionValues();
    Builder b{&w, values, Rng(s.seed), &s};
    const uint64_t E = s.width, F = s.ffn, P = s.patch_size;
    // With the default 16-pixel image and 8-pixel patches, grid is 2 and patches is 4; a class
    // embedding makes R 5. The test on P avoids a division by zero for a spec with patch size 0.
    const uint64_t grid = P ? s.image_size / P : 0;
    const uint64_t patches = grid * grid;
    const uint64_t R = patches + (s.class_embd ? 1 : 0);

    w.kv_str("general.architecture", "clip");
    w.kv_bool("clip.has_vision_encoder", 1);
    // VPROJ_CLIP gets no projector_type key; such a tower is told apart by its visual_projection
    // tensor alone.
    if (s.projector == VPROJ_IDEFICS3) w.kv_str("clip.projector_type", "idefics3");
    else if (s.projector == VPROJ_MLP) w.kv_str("clip.projector_type", "mlp");
    w.kv_u32("clip.vision.image_size", s.image_size);
    w.kv_u32("clip.vision.patch_size", s.patch_size);
    w.kv_u32("clip.vision.embedding_length", s.width);
    w.kv_u32("clip.vision.feed_forward_length", s.ffn);
    w.kv_u32("clip.vision.block_count", s.layers);
    w.kv_u32("clip.vision.attention.head_count", s.heads);
    // Zero leaves out just the key. The clip and idefics3 projectors below still take their output
    // width from proj_dim, so they need it set.
    if (s.proj_dim) w.kv_u32("clip.vision.projection_dim", s.proj_dim);
    if (s.eps_key) w.kv_f32("clip.vision.attention.layer_norm_epsilon", s.eps);
    if (!s.mean.empty()) w.kv_arr_f32("clip.vision.image_mean", s.mean);
    if (!s.std.empty()) w.kv_arr_f32("clip.vision.image_std", s.std);
    if (s.scale_factor) w.kv_u32("clip.vision.projector.scale_factor", s.scale_factor);
    if (s.use_gelu >= 0) w.kv_bool("clip.use_gelu", (uint8_t)s.use_gelu);

    // A whole kernel of 3 * P * P elements counts as one row for the block fit, although the first
    // extent is P. With P = 8 that is 192 elements, which blocks of 32 divide and blocks of 256 do
    // not.
    b.put("v.patch_embd.weight", s.wtype, {P, P, 3, E}, 3 * P * P,
          b.random(3 * P * P * E, 1.0f / sqrtf((float)(3 * P * P))));
    if (s.patch_bias) b.vec("v.patch_embd.bias", E, 0.1f);
    if (s.class_embd) b.vec("v.class_embd", E, 0.5f);
    // One row of E per position, with the class embedding's row counted in R, so the extent must
    // follow class_embd.
    b.put("v.position_embd.weight", s.vtype, {E, R}, E, b.random(E * R, 0.3f));
    if (s.pre_ln) b.norm("v.pre_ln", E, true);

    for (uint32_t l = 0; l < s.layers; l++) {
        const std::string p = "v.blk." + std::to_string(l) + ".";
        b.norm(p + "ln1", E, s.layer_biases);
        for (const char *m : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
            b.matrix(p + m + ".weight", E, E);
            if (s.layer_biases) b.vec(p + m + ".bias", E, 0.1f);
        }
        b.norm(p + "ln2", E, s.layer_biases);
        // Only the names swap; the extents follow the role. The input matrix maps E to F and the
        // output matrix F to E under either naming, and the biases below match.
        const std::string in = s.ffn_down_is_input ? "ffn_down" : "ffn_up";
        const std::string out = s.ffn_down_is_input ? "ffn_up" : "ffn_down";
        b.matrix(p + in + ".weight", E, F);
        if (s.layer_biases) b.vec(p + in + ".bias", F, 0.1f);
        b.matrix(p + out + ".weight", F, E);
        if (s.layer_biases) b.vec(p + out + ".bias", E, 0.1f);
    }
    if (s.post_ln) b.norm("v.post_ln", E, true);

    if (s.projector == VPROJ_CLIP) {
        b.matrix("visual_projection.weight", E, s.proj_dim);
    } else if (s.projector == VPROJ_IDEFICS3) {
        // An absent scale factor counts as 1. With a factor of 2 and E = 32, fc takes 2 * 2 * 32 =
        // 128 inputs, the width of four patches joined.
        const uint64_t sf = s.scale_factor ? s.scale_factor : 1;
        b.matrix("mm.model.fc.weight", sf * sf * E, s.proj_dim);
        if (s.proj_biases) b.vec("mm.model.fc.bias", s.proj_dim, 0.1f);
    } else {
        b.matrix("mm.0.weight", E, s.mm0_out);
        if (s.proj_biases) b.vec("mm.0.bias", s.mm0_out, 0.1f);
        if (s.mm2) {
            // Its input width has to be mm.0's output width. Without this layer the tower's output
            // is mm0_out wide.
            b.matrix("mm.2.weight", s.mm0_out, s.mm2_out);
            if (s.proj_biases) b.vec("mm.2.bias", s.mm2_out, 0.1f);
        }
    }
    return w;
}

std::string write_vision_tower(const std::string &name, const VisionSpec &spec, VisionValues *values) {
    GgufWriter w = vision_tower_writer(spec, values);
    const std::string path = temp_dir() + "/" + name;
    // An empty path tells the caller that the write failed; `values` has been filled by then all
    // the same.
    if (!w.write(path)) return "";
    return path;
}

// Removes every tensor of that name and keeps the others in order; an unknown name changes
// nothing. A VisionValues filled earlier still lists the tensor.
void drop_tensor(GgufWriter *w, const std::string &name) {
    w->tensors.erase(std::remove_if(w->tensors.begin(), w->tensors.end(),
                                    [&](const GgufWriter::Tensor &t) { return t.name == name; }),
                     w->tensors.end());
}

void drop_kv(GgufWriter *w, const std::string &key) {
    w->kvs.erase(std::remove_if(w->kvs.begin(), w->kvs.end(), [&](const GgufWriter::Kv &k) { return k.key == key; }),
                 w->kvs.end());
}

bool has_tensor(const GgufWriter &w, const std::string &name) {
    for (const auto &t : w.tensors)
        if (t.name == name) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Pictures

bool write_png(const std::string &path, int w, int h, int comp, const std::vector<uint8_t> &px) {
    // The last argument is the distance in bytes between rows, so px must be packed with no
    // padding.
    return stbi_write_png(path.c_str(), w, h, comp, px.data(), w * comp) != 0;
}

bool write_bmp(const std::string &path, int w, int h, int comp, const std::vector<uint8_t> &px) {
    return stbi_write_bmp(path.c_str(), w, h, comp, px.data()) != 0;
}

bool write_jpg(const std::string &path, int w, int h, int comp, const std::vector<uint8_t> &px, int quality) {
    return stbi_write_jpg(path.c_str(), w, h, comp, px.data(), quality) != 0;
}

namespace {

// LZW codes packed least significant bit first into 255-byte sub-blocks.
struct GifBits {
    std::vector<uint8_t> bytes;
    // Between calls acc holds fewer than 8 pending bits, so a 9-bit code needs 16 bits at most and
    // cannot overflow it.
    uint32_t acc = 0;
    int nbits = 0;
    // New codes go above the pending bits and full bytes leave from the bottom. Code 256 at width
    // 9 emits 0x00 and leaves one set bit; code 5 then makes acc 11, emits 0x0B and leaves two
    // bits.
    void put(uint32_t code, int width) {
        acc |= code << nbits;
        nbits += width;
        while (nbits >= 8) {
            bytes.push_back((uint8_t)acc);
            acc >>= 8;
            nbits -= 8;
        }
    }
    // Pads the last partial byte with zero bits. It must follow the last put, or the tail of the
    // stream is missing from bytes.
    void flush() {
        if (nbits > 0) bytes.push_back((uint8_t)acc);
        acc = 0;
        nbits = 0;
    }
};

// Low byte first, as GIF stores its sizes: 258 becomes 0x02, 0x01. The value has to fit in 16
// bits.
void put16(std::vector<uint8_t> *o, int v) {
    o->push_back((uint8_t)(v & 0xff));
    o->push_back((uint8_t)((v >> 8) & 0xff));
}

}  // namespace

// Returns an empty vector when the picture has more than 256 colours, which write_gif takes as
// failure. rgb must hold 3 * w * h bytes.
std::vector<uint8_t> gif_bytes(int w, int h, const std::vector<uint8_t> &rgb) {
    // Palette of the picture's colours (at most 256), in first-seen order.
    std::vector<uint32_t> pal;
    std::vector<uint8_t> idx((size_t)w * h);
    for (size_t i = 0; i < idx.size(); i++) {
        const uint32_t c = (uint32_t)rgb[3 * i] << 16 | (uint32_t)rgb[3 * i + 1] << 8 | rgb[3 * i + 2];
        size_t k = std::find(pal.begin(), pal.end(), c) - pal.begin();
        if (k == pal.size()) {
            // Checked before the colour is added, so k stays at 255 or below and fits the byte
            // index.
            if (pal.size() == 256) return {};
            pal.push_back(c);
        }
        idx[i] = (uint8_t)k;
    }
    std::vector<uint8_t> o = {'G', 'I', 'F', '8', '9', 'a'};
    put16(&o, w);
    put16(&o, h);
    o.push_back(0xF7);  // global table of 256 entries, 8 bits of colour
    o.push_back(0);     // background
    o.push_back(0);     // aspect
    for (int i = 0; i < 256; i++) {
        // The header promises 256 entries whatever the picture uses, so unused ones are filled
        // with black.
        const uint32_t c = i < (int)pal.size() ? pal[i] : 0;
        o.push_back((uint8_t)(c >> 16));
        o.push_back((uint8_t)(c >> 8));
        o.push_back((uint8_t)c);
    }
    o.push_back(0x2C);
    put16(&o, 0);
    put16(&o, 0);
    put16(&o, w);
    put16(&o, h);
    o.push_back(0);  // no local table, not interlaced
    o.push_back(8);  // minimum code size
    // Every pixel as a literal 9-bit code, with a clear code often enough
    // that the decoder's table never grows past 9-bit codes.
    GifBits bits;
    // With a minimum code size of 8, codes 0 to 255 are literals, 256 clears the table and 257
    // ends the data.
    bits.put(256, 9);
    int since_clear = 0;
    for (uint8_t p : idx) {
        // A decoder adds an entry for each code after the first, so 250 codes fill 258 to 506 at
        // most, short of the 512 at which codes widen to 10 bits.
        if (since_clear == 250) {
            bits.put(256, 9);
            since_clear = 0;
        }
        bits.put(p, 9);
        since_clear++;
    }
    bits.put(257, 9);
    bits.flush();
    // Each sub-block starts with its length in one byte: 600 bytes are split into 255, 255 and 90.
    for (size_t p = 0; p < bits.bytes.size(); p += 255) {
        const size_t n = std::min<size_t>(255, bits.bytes.size() - p);
        o.push_back((uint8_t)n);
        o.insert(o.end(), bits.bytes.begin() + (long)p, bits.bytes.begin() + (long)(p + n));
    }
    // An empty sub-block closes the image data, and the trailer byte closes the file.
    o.push_back(0);
    o.push_back(0x3B);
    return o;
}

bool write_gif(const std::string &path, int w, int h, const std::vector<uint8_t> &rgb) {
    std::vector<uint8_t> b = gif_bytes(w, h, rgb);
    // Tested before fopen, so a refused picture neither creates nor truncates a file.
    if (b.empty()) return false;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
    // fclose comes first in the test so that the file is closed even after a short write, and an
    // error while flushing counts too.
    return fclose(f) == 0 && ok;
}

// A byte depends only on its index and the seed, not on the extents, so two pictures with the same
// seed share their leading bytes. The unsigned products wrap by design of the type, which keeps
// the result the same on each run.
std::vector<uint8_t> test_pixels(int w, int h, int comp, uint32_t seed) {
    std::vector<uint8_t> px((size_t)w * h * comp);
    for (size_t i = 0; i < px.size(); i++) {
        uint32_t x = (uint32_t)i * 2654435761u + seed * 40503u;
        x ^= x >> 15;
        x *= 2246822519u;
        x ^= x >> 13;
        px[i] = (uint8_t)(x >> 24);
    }
    return px;
}

}  // namespace orvex_test

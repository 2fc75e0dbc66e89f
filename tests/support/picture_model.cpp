#include "support/picture_model.h"

#include <math.h>

#include "support/vision_writer.h"

namespace orvex_test {

namespace {

// What each mode says, piece by piece (each piece a token of its own).
const std::vector<std::string> k_scripts[PM_COUNT] = {
    {" red", " after", " words", "."}, {" red", " after", " bos", "."}, {" red", " first", "."},
    {" blue", " after", " words", "."}, {" blue", " after", " bos", "."}, {" blue", " first", "."},
    {" no", " picture", "."},           {" picture", " last", "."},
};

// The shape of the model.
constexpr uint32_t E = 96, NH = 4, NKV = 2, HD = E / NH, FF = 32;

// Residual-stream dimensions besides the script tokens' slots (0 to 27).
constexpr uint32_t SCRIPT_SLOTS = 28;
constexpr uint32_t D_PLAIN = 28;      // the faint slot of every other token
constexpr uint32_t D_LAST = 29;       // a picture row's own slot
constexpr uint32_t D_MODE_SLOT = 30;  // 30..35: the six picture modes, read out
constexpr uint32_t D_TEXT = 36;       // "this is a text token" (not the begin-of-text)
constexpr uint32_t D_BOS = 37;        // "this is the begin-of-text token"
constexpr uint32_t D_FLAG = 38;       // "this is a picture row"
constexpr uint32_t D_RED = 39;        // the picture's red and blue
constexpr uint32_t D_BLUE = 40;
constexpr uint32_t D_SEEN_TEXT = 41;  // share of text tokens before a row (layer 0)
constexpr uint32_t D_SEEN_BOS = 42;   // share of begin-of-text tokens before it
constexpr uint32_t D_MODE = 43;       // 43..48: the six modes, as layer 0 finds them

constexpr float k_faint = 0.002f;     // a plain token's own slot
constexpr float k_last = 4.0f;        // a picture row's own slot
constexpr float k_seen_gain = 0.1f;   // layer 0: attention output into the seen shares
constexpr float k_gate_gain = 100.0f; // layer 0: the feed-forward's switches
constexpr float k_threshold = 0.1f;   // a share above this (in normalised units) counts
constexpr float k_words_over_bos = 3.0f;
constexpr float k_mode_gain = 0.1f;   // layer 1: picture modes into the read-out slots

void set_f32(GgufWriter &w, const std::string &name, const std::vector<float> &v) {
    GgufWriter::Tensor *t = find_tensor(w, name);
    if (!t) return;
    t->type = TT_F32;
    t->data = quantize(TT_F32, v.data(), v.size());
}

size_t elems(const GgufWriter::Tensor &t) {
    size_t n = 1;
    for (uint64_t d : t.dims) n *= (size_t)d;
    return n;
}

// A matrix of the tensor's own extents, all zero.
std::vector<float> zeros_of(GgufWriter &w, const std::string &name) {
    GgufWriter::Tensor *t = find_tensor(w, name);
    return std::vector<float>(t ? elems(*t) : 0, 0.0f);
}

}  // namespace

bool write_picture_model(const std::string &path, const PictureModelOptions &o, PictureModel *out) {
    PictureModel pm;
    pm.n_embd = E;
    std::vector<std::string> extra;
    for (int k = 0; k < PM_COUNT; k++)
        for (const std::string &p : k_scripts[k]) {
            extra.push_back(bpe_piece_of(p));
            pm.text[k] += p;
        }
    if (extra.size() != SCRIPT_SLOTS) return false;

    ModelOptions mo = tiny_options("llama", 2);
    mo.type = TT_F32;
    mo.n_embd = E;
    mo.n_ff = FF;
    mo.n_head = NH;
    mo.n_head_kv = NKV;
    mo.n_ctx = o.n_ctx;
    mo.extra_tokens = extra;
    GgufWriter w;
    pm.layout = build_tiny_model(w, mo);
    if (!o.file_adds_bos) w.kv_bool("tokenizer.ggml.add_bos_token", 0);
    const std::vector<std::string> &tokens = pm.layout.tokens;
    const size_t V = tokens.size(), base = V - extra.size();
    for (size_t i = 0; i < base; i++) {
        if (tokens[i] == "<|begin_of_text|>") pm.bos = (int32_t)i;
        if (tokens[i] == "<|end_of_text|>") pm.eos = (int32_t)i;
    }
    if (pm.bos < 0 || pm.eos < 0) return false;

    // Embeddings: a script token is its own strong slot, every other token
    // a faint plain slot; all but the begin-of-text token are text.
    std::vector<float> embd(V * E, 0.0f), outw(V * E, 0.0f);
    for (size_t t = 0; t < V; t++) {
        float *row = &embd[t * E];
        if (t >= base) row[t - base] = 1.0f;
        else row[D_PLAIN] = k_faint;
        row[(int32_t)t == pm.bos ? D_BOS : D_TEXT] = 1.0f;
    }
    // Read-out: each script slot says the script's next token (the end
    // token after the last); the plain, last and mode slots say the first
    // token of their script.
    const float wout = 4.0f;
    size_t slot = 0;
    for (int k = 0; k < PM_COUNT; k++) {
        const size_t first = base + slot, n = k_scripts[k].size();
        for (size_t j = 0; j < n; j++, slot++) {
            const size_t next = j + 1 < n ? base + slot + 1 : (size_t)pm.eos;
            outw[next * E + slot] = wout;
        }
        const uint32_t src = k == PM_PLAIN ? D_PLAIN : k == PM_LAST ? D_LAST : D_MODE_SLOT + (uint32_t)k;
        outw[first * E + src] = wout;
    }
    set_f32(w, "token_embd.weight", embd);
    set_f32(w, "output.weight", outw);
    set_f32(w, "output_norm.weight", std::vector<float>(E, 1.0f));

    for (uint32_t l = 0; l < 2; l++) {
        const std::string p = "blk." + std::to_string(l) + ".";
        set_f32(w, p + "attn_norm.weight", std::vector<float>(E, 1.0f));
        set_f32(w, p + "ffn_norm.weight", std::vector<float>(E, 1.0f));
        std::vector<float> q = zeros_of(w, p + "attn_q.weight"), k = zeros_of(w, p + "attn_k.weight");
        std::vector<float> v = zeros_of(w, p + "attn_v.weight"), wo = zeros_of(w, p + "attn_output.weight");
        std::vector<float> gate = zeros_of(w, p + "ffn_gate.weight"), up = zeros_of(w, p + "ffn_up.weight");
        std::vector<float> down = zeros_of(w, p + "ffn_down.weight");
        // Zero queries: every score is 0, the attention an even mean of the
        // values of the row and all rows before it. Values live in KV head
        // 0 (row r of attn_v is its dimension r), which query head 0 reads;
        // attn_output row d takes query head 0's dimension r at column r.
        auto value = [&](uint32_t r, uint32_t from) { v[(size_t)r * E + from] = 1.0f; };
        auto output = [&](uint32_t d, uint32_t r, float g) { wo[(size_t)d * (NH * HD) + r] = g; };
        if (l == 0) {
            value(0, D_TEXT);
            value(1, D_BOS);
            output(D_SEEN_TEXT, 0, k_seen_gain);
            output(D_SEEN_BOS, 1, k_seen_gain);
            // Six switches: unit u = colour c x place s. Up reads the colour
            // (zero for text rows, so they stay off); the gate opens for
            // "after words" when text came before, for "after the
            // begin-of-text" when only that came before, and for "first"
            // when nothing did.
            for (uint32_t c = 0; c < 2; c++)
                for (uint32_t s = 0; s < 3; s++) {
                    const uint32_t u = c * 3 + s;
                    float *g = &gate[(size_t)u * E];
                    up[(size_t)u * E + (c ? D_BLUE : D_RED)] = 1.0f;
                    if (s == 0) {
                        g[D_SEEN_TEXT] = k_gate_gain;
                        g[D_FLAG] = -k_gate_gain * k_threshold;
                    } else if (s == 1) {
                        g[D_SEEN_BOS] = k_gate_gain;
                        g[D_SEEN_TEXT] = -k_gate_gain * k_words_over_bos;
                        g[D_FLAG] = -k_gate_gain * k_threshold;
                    } else {
                        g[D_SEEN_TEXT] = -k_gate_gain;
                        g[D_SEEN_BOS] = -k_gate_gain;
                        g[D_FLAG] = k_gate_gain * k_threshold;
                    }
                    down[(size_t)(D_MODE + u) * FF + u] = 1.0f;
                }
        } else {
            for (uint32_t u = 0; u < 6; u++) {
                value(u, D_MODE + u);
                output(D_MODE_SLOT + u, u, k_mode_gain);
            }
        }
        set_f32(w, p + "attn_q.weight", q);
        set_f32(w, p + "attn_k.weight", k);
        set_f32(w, p + "attn_v.weight", v);
        set_f32(w, p + "attn_output.weight", wo);
        set_f32(w, p + "ffn_gate.weight", gate);
        set_f32(w, p + "ffn_up.weight", up);
        set_f32(w, p + "ffn_down.weight", down);
    }
    if (!w.write(path)) return false;
    if (out) *out = pm;
    return true;
}

GgufWriter picture_tower_writer(uint32_t n_embd, const PictureTowerOptions &o) {
    VisionSpec s;
    s.image_size = 16;
    s.patch_size = 8;
    s.width = 8;
    s.ffn = 8;
    s.heads = o.heads;
    s.layers = 1;
    s.projector = VPROJ_MLP;
    s.mm0_out = o.width ? o.width : n_embd;
    s.mm2 = false;
    s.pre_ln = false;
    s.post_ln = false;
    s.mean = {0.0f, 0.0f, 0.0f};
    s.std = {1.0f, 1.0f, 1.0f};
    GgufWriter w = vision_tower_writer(s);
    // Everything zero (the blocks then leave each row as it is), but the
    // patch embedding, which takes the patch's mean red, green and blue,
    // and the projector, which puts red and blue into their slots and adds
    // the flag and the last-row slot.
    for (GgufWriter::Tensor &t : w.tensors) {
        std::vector<float> z(elems(t), 0.0f);
        t.type = TT_F32;
        t.data = quantize(TT_F32, z.data(), z.size());
    }
    const uint32_t P = s.patch_size, Ev = s.width, W = s.mm0_out;
    std::vector<float> patch((size_t)3 * P * P * Ev, 0.0f);
    for (uint32_t c = 0; c < 3; c++)
        for (uint32_t i = 0; i < P * P; i++) patch[(size_t)c * (3 * P * P) + c * P * P + i] = 1.0f / (float)(P * P);
    set_f32(w, "v.patch_embd.weight", patch);
    std::vector<float> mm0((size_t)Ev * W, 0.0f), bias(W, 0.0f);
    if (W > D_BLUE) {
        mm0[(size_t)D_RED * Ev + 0] = 1.0f;
        mm0[(size_t)D_BLUE * Ev + 2] = 1.0f;
        bias[D_FLAG] = 1.0f;
        bias[D_LAST] = k_last;
    }
    set_f32(w, "mm.0.weight", mm0);
    set_f32(w, "mm.0.bias", bias);
    return w;
}

bool write_picture_tower(const std::string &path, uint32_t n_embd, const PictureTowerOptions &o) {
    return picture_tower_writer(n_embd, o).write(path);
}

bool write_solid_png(const std::string &path, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> px;
    for (int i = 0; i < 16 * 16; i++) {
        px.push_back(r);
        px.push_back(g);
        px.push_back(b);
    }
    return write_png(path, 16, 16, 3, px);
}

}  // namespace orvex_test

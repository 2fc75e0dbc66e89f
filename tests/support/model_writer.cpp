/*
 * Fills a GgufWriter with the keys, vocabulary and tensors of a small model, and edits the records
 * of such a writer afterwards. build_tiny_model derives the per-layer flags and widths first, then
 * writes the keys, the vocabulary and last the tensors, since the embedding matrices take their
 * row count from the token list. Matrices, norms and biases draw from one generator in emission
 * order, so equal options give equal values, and an added random tensor changes the values of
 * those after it. The editing helpers find records by name in the writer's public vectors, so they
 * must run before the file is written.
 */
#include "support/model_writer.h"

#include <string.h>

#include <algorithm>
#include <map>
#include <utility>

namespace orvex_test {

// Both vocabularies are derived from this text, so a change here moves token ids: the BPE one
// counts byte pairs in it, the SentencePiece one takes its distinct words in order of first
// appearance.
static const char *k_corpus =
    "the quick brown fox jumps over the lazy dog. a small board next to you runs "
    "the model: it reads the file in place, tokenizes the prompt, and generates "
    "text one token at a time. hello there, how are you today? i am fine, thank "
    "you. the weather is nice and the sun is out. what is the capital of france? "
    "the capital of france is paris. one two three four five six seven eight nine ten.";

static const char *k_llama3_template =
    "{% for m in messages %}<|start_header_id|>{{ m.role }}<|end_header_id|>\n\n"
    "{{ m.content }}<|eot_id|>{% endfor %}";

namespace {

// Xorshift generator with 64 bits of state. A zero state would stay zero for good; the added
// constant keeps seed 0 away from it.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 2654435761ull + 0x9E3779B97F4A7C15ull) {}
    float next() {  // uniform in [-1, 1)
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        // The upper 53 bits divided by 2^53 fit a double exactly and give a fraction from 0, which
        // is then stretched to start at -1.
        return (float)((s >> 11) * (1.0 / 9007199254740992.0)) * 2.0f - 1.0f;
    }
};

// Byte-level BPE alphabet: printable bytes stand for themselves, the others
// move to U+0100 and up.
std::string byte_piece(int b) {
    // n counts the bytes below b that do not stand for themselves. For a space (32) all 32 bytes
    // before it are moved, so u = 256 + 32 = U+0120.
    int n = 0, u = b;
    for (int c = 0; c < 256; c++) {
        bool keep = (c >= '!' && c <= '~') || (c >= 0xA1 && c <= 0xAC) || (c >= 0xAE);
        if (c == b) {
            u = keep ? c : 256 + n;
            break;
        }
        if (!keep) n++;
    }
    std::string s;
    // The highest code point reached is 256 + 67 = U+0143, so two UTF-8 bytes are enough. U+0120
    // becomes C4 A0, and a kept byte from 0xA1 up also takes two bytes.
    if (u < 0x80) {
        s += (char)u;
    } else {
        s += (char)(0xC0 | (u >> 6));
        s += (char)(0x80 | (u & 63));
    }
    return s;
}

// Ids run in this order: 256 byte pieces, one token per learned merge, five specials, then the
// extra tokens. Merge m therefore produces id 256 + m.
void bpe_vocab(GgufWriter &w, const ModelOptions &o, ModelLayout *lay) {
    std::vector<std::string> tokens;
    for (int b = 0; b < 256; b++) tokens.push_back(byte_piece(b));
    std::vector<std::vector<std::string>> words;
    std::string c = k_corpus, cur;
    for (size_t i = 0; i <= c.size(); i++) {
        // A space closes the current word and is then added to the emptied cur, so each later word
        // carries its leading space: "the", " quick", " brown". The extra pass at i == c.size()
        // flushes the last word.
        if (i == c.size() || (c[i] == ' ' && !cur.empty())) {
            std::vector<std::string> wd;
            for (unsigned char ch : cur) wd.push_back(byte_piece(ch));
            if (!wd.empty()) words.push_back(wd);
            cur.clear();
        }
        if (i < c.size()) cur += c[i];
    }
    std::vector<std::string> merges;
    for (uint32_t m = 0; m < o.merges; m++) {
        // Pairs are counted anew each round because the previous merge changed the pieces. Words
        // are not deduplicated, so a repeated word weighs as often as it occurs.
        std::map<std::pair<std::string, std::string>, int> count;
        for (auto &wd : words)
            for (size_t i = 0; i + 1 < wd.size(); i++) count[{wd[i], wd[i + 1]}]++;
        std::pair<std::string, std::string> best;
        // Starting at 1 with a strict comparison means a pair must occur at least twice. The map
        // is sorted, so a tie goes to the smallest pair and the vocabulary stays deterministic.
        int bc = 1;
        for (auto &e : count)
            if (e.second > bc) {
                bc = e.second;
                best = e.first;
            }
        // No pair occurs twice any more, so the vocabulary can end up with fewer than o.merges
        // merges.
        if (bc < 2) break;
        // A plain space can separate the two halves because byte_piece moves the space byte to
        // U+0120, so no piece contains one.
        merges.push_back(best.first + " " + best.second);
        tokens.push_back(best.first + best.second);
        for (auto &wd : words) {
            std::vector<std::string> nw;
            for (size_t i = 0; i < wd.size(); i++) {
                // Replacement goes left to right without overlap: merging a+a in "a a a" gives "aa
                // a". The extra i++ skips the right half just consumed.
                if (i + 1 < wd.size() && wd[i] == best.first && wd[i + 1] == best.second) {
                    nw.push_back(best.first + best.second);
                    i++;
                } else {
                    nw.push_back(wd[i]);
                }
            }
            wd = nw;
        }
    }
    // The order matters: the begin and end token ids written below are first_special and
    // first_special + 1.
    const char *specials[] = {"<|begin_of_text|>", "<|end_of_text|>", "<|start_header_id|>", "<|end_header_id|>",
                              "<|eot_id|>"};
    uint32_t first_special = (uint32_t)tokens.size();
    for (const char *s : specials) tokens.push_back(s);
    std::vector<int32_t> types(tokens.size(), 1);
    // GGUF token type 3 marks control tokens, 1 normal ones. The extras come after this loop so
    // that they stay normal.
    for (size_t i = first_special; i < tokens.size(); i++) types[i] = 3;
    for (const std::string &x : o.extra_tokens) {
        tokens.push_back(x);
        types.push_back(1);
    }
    w.kv_str("tokenizer.ggml.model", "gpt2");
    w.kv_str("tokenizer.ggml.pre", "llama-bpe");
    w.kv_arr_str("tokenizer.ggml.tokens", tokens);
    w.kv_arr_i32("tokenizer.ggml.token_type", types);
    w.kv_arr_str("tokenizer.ggml.merges", merges);
    w.kv_u32("tokenizer.ggml.bos_token_id", first_special);
    w.kv_u32("tokenizer.ggml.eos_token_id", first_special + 1);
    w.kv_str("tokenizer.chat_template", o.chat_template.empty() ? k_llama3_template : o.chat_template);
    lay->tokens = tokens;
}

// Ids 0 to 2 are the specials, byte b is id 3 + b, word pairs start at 259, then come the lone
// space piece and the extras. The three vectors must grow together, since type and score are
// matched to a token by index.
void spm_vocab(GgufWriter &w, const ModelOptions &o, ModelLayout *lay) {
    std::vector<std::string> tokens = {"<unk>", "<s>", "</s>"};
    std::vector<int32_t> types = {2, 3, 3};
    std::vector<float> scores = {0.0f, 0.0f, 0.0f};
    char buf[16];
    for (int b = 0; b < 256; b++) {
        snprintf(buf, sizeof buf, "<0x%02X>", b);
        tokens.push_back(buf);
        types.push_back(6);
        scores.push_back(0.0f);
    }
    const std::string space = "\xE2\x96\x81";  // U+2581
    std::vector<std::string> seen;
    std::string c = k_corpus, cur;
    for (size_t i = 0; i <= c.size(); i++) {
        if (i == c.size() || c[i] == ' ') {
            // Splitting drops the space here, unlike in bpe_vocab, and punctuation stays attached,
            // as in "dog.".
            if (!cur.empty() && std::find(seen.begin(), seen.end(), cur) == seen.end()) seen.push_back(cur);
            cur.clear();
        } else {
            cur += c[i];
        }
    }
    for (const std::string &s : {std::string("a"), std::string("e"), std::string("t"), std::string("o")})
        seen.push_back(s);
    // Each word yields a piece with the leading space mark and one without it, scored half a point
    // lower. Word 1, "quick", gives the marked "quick" at -1 and "quicks" at -1.5; every seventh
    // word, from word 0, keeps its second piece without the "s".
    for (size_t i = 0; i < seen.size(); i++) {
        tokens.push_back(space + seen[i]);
        types.push_back(1);
        scores.push_back(-(float)i);
        tokens.push_back(seen[i] + (i % 7 == 0 ? "" : "s"));
        types.push_back(1);
        scores.push_back(-(float)i - 0.5f);
    }
    tokens.push_back(space);
    types.push_back(1);
    // Far below the word scores, so a lone space mark ranks behind every word piece; the extras
    // rank lower still.
    scores.push_back(-1000.0f);
    for (const std::string &x : o.extra_tokens) {
        tokens.push_back(x);
        types.push_back(1);
        scores.push_back(-2000.0f);
    }
    w.kv_str("tokenizer.ggml.model", "llama");
    w.kv_arr_str("tokenizer.ggml.tokens", tokens);
    w.kv_arr_i32("tokenizer.ggml.token_type", types);
    w.kv_arr_f32("tokenizer.ggml.scores", scores);
    w.kv_u32("tokenizer.ggml.bos_token_id", 1);
    w.kv_u32("tokenizer.ggml.eos_token_id", 2);
    // There is no fallback template here: an empty option writes no key, whereas bpe_vocab then
    // writes the llama3 one.
    if (!o.chat_template.empty()) w.kv_str("tokenizer.chat_template", o.chat_template);
    lay->tokens = tokens;
}

// Stores integer values as elem_type, little-endian.
std::vector<uint8_t> pack(uint32_t elem_type, const std::vector<int64_t> &v) {
    std::vector<uint8_t> b;
    for (int64_t x : v) {
        uint8_t e[8] = {0};
        size_t n = 0;
        switch (elem_type) {
        case GT_UINT8: case GT_INT8: case GT_BOOL: n = 1; break;
        case GT_UINT16: case GT_INT16: n = 2; break;
        case GT_UINT32: case GT_INT32: n = 4; break;
        case GT_UINT64: case GT_INT64: n = 8; break;
        case GT_FLOAT32: { float f = (float)x; memcpy(e, &f, 4); n = 4; break; }
        case GT_FLOAT64: { double d = (double)x; memcpy(e, &d, 8); n = 8; break; }
        // Strings, arrays and unknown types keep n at 0 and add no bytes.
        default: break;
        }
        // Integers are cut to their low n bytes: 258 as GT_UINT16 gives 02 01, -2 gives FE FF, and
        // 300 as GT_UINT8 wraps to 44. The float cases have already filled e.
        if (elem_type != GT_FLOAT32 && elem_type != GT_FLOAT64) {
            uint64_t u = (uint64_t)x;
            for (size_t i = 0; i < n; i++) e[i] = (uint8_t)(u >> (8 * i));
        }
        for (size_t i = 0; i < n && i < sizeof e; i++) b.push_back(e[i]);
    }
    return b;
}

bool has(const std::vector<uint32_t> &v, uint32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Carries the one generator through all tensors of a model. It only borrows the writer and the
// options, so both must outlive it.
struct Emit {
    GgufWriter *w;
    const ModelOptions *o;
    Rng rng;

    // The values are drawn before the type is chosen, so the same seed gives the same floats
    // whatever type they are stored in.
    void matrix(const std::string &name, uint64_t cols, uint64_t rows, float scale) {
        std::vector<float> v(cols * rows);
        for (float &x : v) x = rng.next() * scale;
        uint32_t t = o->type;
        uint32_t be = block_elems(t);
        // A row must be whole blocks. With 64 columns q4_0 (32 per block) is kept, while q6_K (256
        // per block) falls back to f32.
        if (be == 0 || cols % be != 0) t = TT_F32;
        w->tensor(name, t, {cols, rows}, v.data());
    }
    // Values lie around 1, from about 0.9 to 1.1, and stay f32 whatever type the matrices use.
    void norm(const std::string &name, uint64_t n) {
        std::vector<float> v(n);
        for (float &x : v) x = 1.0f + 0.1f * rng.next();
        w->tensor(name, TT_F32, {n}, v.data());
    }
    void vec(const std::string &name, uint64_t n, float scale, uint32_t type = TT_F32) {
        std::vector<float> v(n);
        for (float &x : v) x = rng.next() * scale;
        uint32_t be = block_elems(type);
        if (be == 0 || n % be != 0) type = TT_F32;
        w->tensor(name, type, {n}, v.data());
    }
};

}  // namespace

std::string bpe_piece_of(const std::string &text) {
    std::string s;
    for (unsigned char c : text) s += byte_piece(c);
    return s;
}

ModelOptions tiny_options(const std::string &arch, uint32_t n_layer) {
    ModelOptions o;
    o.arch = arch;
    bool gemma = arch == "gemma3" || arch == "gemma4";
    o.n_layer = n_layer ? n_layer : (gemma ? 6 : 2);
    if (arch == "qwen2") o.biases = true;
    if (arch == "qwen3") o.qk_norm = true;
    if (arch == "phi3") o.tokenizer = "llama";
    if (gemma) {
        o.qk_norm = true;
        o.post_norms = true;
        o.tied_output = true;
        o.tokenizer = "llama";
        o.swa_window = 8;
        o.rope_base = 1000000.0f;
        o.rope_base_swa = 10000.0f;
    }
    // gemma4 leaves the period at -1, which build_tiny_model needs before it lets the per-layer
    // array decide.
    if (arch == "gemma3") o.swa_period = 6;
    if (arch == "gemma4") {
        // With the default 64 embedding dimensions and 4 heads, full layers get 32 per head and
        // sliding ones 16.
        o.head_dim = 2 * o.n_embd / o.n_head;
        o.head_dim_swa = o.n_embd / o.n_head;
        o.n_embd_per_layer = 8;
        o.softcap = 30.0f;
        o.rope_freqs = true;
        for (uint32_t l = 0; l < o.n_layer; l++) {
            o.swa_layers.push_back(l % 2 == 0);
            // The last third shares KV: with 6 layers these are 4 and 5, and with fewer than 3
            // layers there are none.
            if (l >= 2 && l >= o.n_layer - o.n_layer / 3) o.no_k_layers.push_back(l);
        }
        if (o.n_layer > 1) o.no_v_layers.push_back(1);
    }
    return o;
}

ModelLayout build_tiny_model(GgufWriter &w, const ModelOptions &o) {
    ModelLayout lay;
    const std::string &A = o.arch;
    const bool phi3 = A == "phi3", gemma4 = A == "gemma4";
    // An explicit head width wins, else 64 / 4 = 16 with the defaults. Zero heads give width 0
    // instead of a division by zero.
    const uint32_t E = o.n_embd, L = o.n_layer, hd = o.head_dim ? o.head_dim : (o.n_head ? E / o.n_head : 0);
    lay.head_dim = hd;

    // Per-layer flags and widths as the loader derives them.
    for (uint32_t l = 0; l < L; l++) {
        // A pattern array counts when it holds integers or bools for every
        // layer; otherwise the period decides (the scalar key when written,
        // which comes first, else 6).
        const uint32_t at = o.swa_array_type;
        const bool int_array = at <= GT_INT32 || at == GT_BOOL || at == GT_UINT64 || at == GT_INT64;
        bool swa = false;
        // An array shorter than the layer count is ignored as a whole, and so is any array once a
        // scalar period is set.
        if (o.swa_window && int_array && !o.swa_layers.empty() && o.swa_layers.size() >= L &&
            o.swa_period < 0) {
            swa = o.swa_layers[l] != 0;
        } else if (o.swa_window) {
            int32_t p = o.swa_period >= 0 ? o.swa_period : 6;
            // The last layer of each period is a full one: with p = 6 layers 0 to 4 slide and
            // layer 5 does not. Periods 0 and 1 give no sliding layers, and p > 0 also guards the
            // modulo.
            swa = p > 0 && (int32_t)(l % (uint32_t)p) < p - 1;
        }
        lay.is_swa.push_back(swa);
        lay.head_dims.push_back(gemma4 && swa && o.head_dim_swa ? o.head_dim_swa : hd);
        uint32_t ff = o.n_ff;
        if (!o.ff_layers.empty()) {
            uint32_t widest = *std::max_element(o.ff_layers.begin(), o.ff_layers.end());
            // A layer whose entry is missing or 0 takes the widest entry: {96, 0, 32} gives 96,
            // 96, 32. The key below still holds the entries as given.
            ff = l < o.ff_layers.size() && o.ff_layers[l] ? o.ff_layers[l] : widest;
        }
        lay.n_ff.push_back(ff);
    }

    w.kv_str("general.architecture", A);
    w.kv_str("general.name", "orvex tiny " + A);
    if (o.n_ctx) w.kv_u32(A + ".context_length", o.n_ctx);
    w.kv_u32(A + ".embedding_length", E);
    w.kv_u32(A + ".block_count", L);
    if (o.ff_layers.empty()) {
        w.kv_u32(A + ".feed_forward_length", o.n_ff);
    } else {
        std::vector<int64_t> v(o.ff_layers.begin(), o.ff_layers.end());
        std::vector<uint8_t> b = pack(o.ff_array_type, v);
        w.kv_arr(A + ".feed_forward_length", o.ff_array_type, b.data(), v.size());
    }
    w.kv_u32(A + ".attention.head_count", o.n_head);
    w.kv_u32(A + ".attention.head_count_kv", o.n_head_kv);
    w.kv_u32(A + ".rope.dimension_count", hd);
    if (o.head_dim) w.kv_u32(A + ".attention.key_length", o.head_dim);
    w.kv_f32(A + ".rope.freq_base", o.rope_base);
    w.kv_f32(A + ".attention.layer_norm_rms_epsilon", 1e-6f);
    if (o.swa_window) w.kv_u32(A + ".attention.sliding_window", o.swa_window);
    // Scalar and array share one key name, so setting both writes two records. The scalar must
    // stay first, as the flags above are derived on that assumption.
    if (o.swa_period >= 0) w.kv_u32(A + ".attention.sliding_window_pattern", (uint32_t)o.swa_period);
    if (!o.swa_layers.empty()) {
        std::vector<int64_t> v(o.swa_layers.begin(), o.swa_layers.end());
        std::vector<uint8_t> b = pack(o.swa_array_type, v);
        w.kv_arr(A + ".attention.sliding_window_pattern", o.swa_array_type, b.data(), v.size());
    }
    if (o.rope_base_swa != 0.0f) w.kv_f32(A + ".rope.freq_base_swa", o.rope_base_swa);
    if (o.softcap != 0.0f) w.kv_f32(A + ".final_logit_softcapping", o.softcap);
    if (o.rope_scale_linear != 0.0f) {
        w.kv_str(A + ".rope.scaling.type", "linear");
        w.kv_f32(A + ".rope.scaling.factor", o.rope_scale_linear);
    }
    if (o.head_dim_swa) w.kv_u32(A + ".attention.key_length_swa", o.head_dim_swa);
    if (o.n_embd_per_layer) w.kv_u32(A + ".embedding_length_per_layer_input", o.n_embd_per_layer);

    // Must run before any tensor is emitted: it fills lay.tokens, whose size is the row count of
    // the embedding and output matrices.
    if (o.tokenizer == "llama") spm_vocab(w, o, &lay);
    else bpe_vocab(w, o, &lay);
    lay.n_vocab = (uint32_t)lay.tokens.size();
    const uint64_t V = lay.n_vocab, P = o.n_embd_per_layer;

    Emit e{&w, &o, Rng(o.seed)};
    e.matrix("token_embd.weight", E, V, 1.0f);
    if (P) {
        // One row per token holds P values for each layer side by side, so 6 layers of 8 make 48
        // columns.
        e.matrix("per_layer_token_embd.weight", L * P, V, 1.0f);
        e.matrix("per_layer_model_proj.weight", E, L * P, 0.2f);
        e.norm("per_layer_proj_norm.weight", P);
    }
    if (o.rope_freqs) {
        // One factor per rotated pair of head dimensions, rising by a quarter: 1, 1.25, 1.5. They
        // are fixed values and leave the generator untouched.
        std::vector<float> f(hd / 2);
        for (size_t i = 0; i < f.size(); i++) f[i] = 1.0f + (float)i / 4.0f;
        w.tensor("rope_freqs.weight", TT_F32, {hd / 2}, f.data());
    }
    for (uint32_t l = 0; l < L; l++) {
        const std::string p = "blk." + std::to_string(l) + ".";
        // Widths follow the layer's own head size. In default gemma4 a full layer has qw = 4 * 32
        // = 128 and kvw = 2 * 32 = 64, a sliding one half of each.
        const uint64_t h = lay.head_dims[l], qw = o.n_head * h, kvw = o.n_head_kv * h, ff = lay.n_ff[l];
        e.norm(p + "attn_norm.weight", E);
        if (phi3) {
            // Query, key and value rows are stacked in one matrix: 64 + 2 * 32 = 128 rows with the
            // default sizes.
            e.matrix(p + "attn_qkv.weight", E, qw + 2 * kvw, 0.2f);
        } else {
            e.matrix(p + "attn_q.weight", E, qw, 0.2f);
            // The V check is nested, so a layer listed in no_k_layers loses both matrices, and one
            // listed only in no_v_layers keeps K.
            if (!has(o.no_k_layers, l)) {
                e.matrix(p + "attn_k.weight", E, kvw, 0.2f);
                if (!has(o.no_v_layers, l)) e.matrix(p + "attn_v.weight", E, kvw, 0.2f);
            }
        }
        if (o.biases) {
            e.vec(p + "attn_q.bias", qw, 0.1f, o.bias_type);
            e.vec(p + "attn_k.bias", kvw, 0.1f, o.bias_type);
            e.vec(p + "attn_v.bias", kvw, 0.1f, o.bias_type);
        }
        if (o.qk_norm) {
            // These norms cover a single head (h), not the whole projection width.
            e.norm(p + "attn_q_norm.weight", h);
            e.norm(p + "attn_k_norm.weight", h);
        }
        e.matrix(p + "attn_output.weight", qw, E, 0.2f);
        if (o.post_norms) e.norm(p + "post_attention_norm.weight", E);
        e.norm(p + "ffn_norm.weight", E);
        if (phi3) {
            // Gate and up share this matrix, hence twice the rows, while ffn_down still takes ff
            // columns.
            e.matrix(p + "ffn_up.weight", E, 2 * ff, 0.2f);
        } else {
            e.matrix(p + "ffn_gate.weight", E, ff, 0.2f);
            e.matrix(p + "ffn_up.weight", E, ff, 0.2f);
        }
        e.matrix(p + "ffn_down.weight", ff, E, 0.2f);
        if (o.post_norms) e.norm(p + "post_ffw_norm.weight", E);
        if (P) {
            e.matrix(p + "inp_gate.weight", E, P, 0.2f);
            e.matrix(p + "proj.weight", P, E, 0.2f);
            e.norm(p + "post_norm.weight", E);
            // The scale differs per layer (0.5, 0.6, 0.7 and so on), so mixing up two layers
            // changes the result.
            float s = 0.5f + 0.1f * (float)l;
            w.tensor(p + "layer_output_scale.weight", TT_F32, {1}, &s);
        }
    }
    e.norm("output_norm.weight", E);
    if (!o.tied_output) e.matrix("output.weight", E, V, 0.5f);
    return lay;
}

bool write_tiny_model(const std::string &path, const ModelOptions &o, ModelLayout *layout) {
    GgufWriter w;
    ModelLayout lay = build_tiny_model(w, o);
    // The layout is handed out before writing, so the caller gets it even when the write fails.
    if (layout) *layout = lay;
    return w.write(path);
}

// Drops every record with the key, including both sliding-window pattern records, whereas the
// put_kv functions change only the first. The others keep their order.
bool remove_kv(GgufWriter &w, const std::string &key) {
    size_t before = w.kvs.size();
    w.kvs.erase(std::remove_if(w.kvs.begin(), w.kvs.end(), [&](const GgufWriter::Kv &k) { return k.key == key; }),
                w.kvs.end());
    return w.kvs.size() != before;
}

bool remove_tensor(GgufWriter &w, const std::string &name) {
    size_t before = w.tensors.size();
    w.tensors.erase(std::remove_if(w.tensors.begin(), w.tensors.end(),
                                   [&](const GgufWriter::Tensor &t) { return t.name == name; }),
                    w.tensors.end());
    return w.tensors.size() != before;
}

// Returns the first match as a pointer into w.tensors; adding or removing tensors can leave it
// dangling.
GgufWriter::Tensor *find_tensor(GgufWriter &w, const std::string &name) {
    for (auto &t : w.tensors)
        if (t.name == name) return &t;
    return nullptr;
}

void put_tensor(GgufWriter &w, const std::string &name, uint32_t type, const std::vector<uint64_t> &dims,
                uint64_t seed) {
    // Empty dims leave n at 1, so such a tensor holds one value.
    uint64_t n = 1;
    for (uint64_t d : dims) n *= d;
    Rng rng(seed);
    std::vector<float> v(n);
    for (float &x : v) x = rng.next() * 0.5f;
    // A type without a known block size cannot be quantised, so it gets four zero bytes per
    // element.
    std::vector<uint8_t> bytes = block_elems(type) ? quantize(type, v.data(), (size_t)n)
                                                   : std::vector<uint8_t>((size_t)n * 4, 0);
    // Replacing in place keeps the tensor's position and its offset fields; only type, extents and
    // data change.
    if (GgufWriter::Tensor *t = find_tensor(w, name)) {
        t->type = type;
        t->dims = dims;
        t->data = bytes;
        return;
    }
    w.tensor_raw(name, type, dims, bytes);
}

void put_kv_u32(GgufWriter &w, const std::string &key, uint32_t v) {
    std::vector<uint8_t> b = pack(GT_UINT32, {(int64_t)v});
    // Rewriting the record where it stands keeps the key order, and a later duplicate of the key
    // stays as it was.
    for (auto &k : w.kvs)
        if (k.key == key) {
            k.type = GT_UINT32;
            k.value = b;
            return;
        }
    w.kv_u32(key, v);
}

void put_kv_int_array(GgufWriter &w, const std::string &key, uint32_t elem_type, const std::vector<int64_t> &v) {
    // A GGUF array value is the element type (u32), the count (u64) and the packed elements. One
    // GT_UINT16 element thus takes 4 + 8 + 2 = 14 bytes.
    std::vector<uint8_t> value = pack(GT_UINT32, {(int64_t)elem_type});
    std::vector<uint8_t> count = pack(GT_UINT64, {(int64_t)v.size()});
    std::vector<uint8_t> elems = pack(elem_type, v);
    value.insert(value.end(), count.begin(), count.end());
    value.insert(value.end(), elems.begin(), elems.end());
    for (auto &k : w.kvs)
        if (k.key == key) {
            k.type = GT_ARRAY;
            k.value = value;
            return;
        }
    w.kv_raw(key, GT_ARRAY, value);
}

}  // namespace orvex_test

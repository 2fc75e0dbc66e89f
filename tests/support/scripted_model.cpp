/*
 * Builds a model file whose greedy output is a fixed list of words, by overwriting the weights of
 * an ordinary tiny model. The writer settles the vocabulary first, then gives each script token a
 * slot in the embedding, and last fills the output matrix so that a slot points to the following
 * token. The helpers look tensors up by name and replace their data in place, doing nothing when
 * the name is absent. scripted_next answers from the same successor rule without running the
 * model, so the two must change together.
 */
#include "support/scripted_model.h"

#include <math.h>

#include <algorithm>

namespace orvex_test {

static const char *const k_specials[] = {"<|begin_of_text|>", "<|end_of_text|>", "<|start_header_id|>",
                                         "<|end_header_id|>", "<|eot_id|>"};

static bool is_special_name(const std::string &s) {
    for (const char *n : k_specials)
        if (s == n) return true;
    return false;
}

// Only ids below limit are searched. -1 means absent, which the writer turns into a failure when
// the script asks for that special.
static int32_t find_piece(const std::vector<std::string> &tokens, size_t limit, const std::string &piece) {
    for (size_t i = 0; i < limit && i < tokens.size(); i++)
        if (tokens[i] == piece) return (int32_t)i;
    return -1;
}

static void set_f32(GgufWriter &w, const std::string &name, const std::vector<float> &v) {
    GgufWriter::Tensor *t = find_tensor(w, name);
    if (!t) return;
    t->type = TT_F32;
    t->data = quantize(TT_F32, v.data(), v.size());
}

static void set_typed(GgufWriter &w, const std::string &name, const std::vector<float> &v, uint32_t type) {
    GgufWriter::Tensor *t = find_tensor(w, name);
    if (!t) return;
    uint32_t be = block_elems(type);
    // A row has to be a whole number of blocks: a row of 64 fits blocks of 32 but not blocks of
    // 256, and then the tensor falls back to F32.
    if (be == 0 || t->dims[0] % be != 0) type = TT_F32;
    t->type = type;
    t->data = quantize(type, v.data(), v.size());
}

static void zero_matrix(GgufWriter &w, const std::string &name, uint32_t type) {
    GgufWriter::Tensor *t = find_tensor(w, name);
    if (!t) return;
    uint64_t n = 1;
    for (uint64_t d : t->dims) n *= d;
    std::vector<float> z((size_t)n, 0.0f);
    uint32_t be = block_elems(type);
    if (be == 0 || t->dims[0] % be != 0) type = TT_F32;
    t->type = type;
    t->data = quantize(type, z.data(), z.size());
}

bool write_scripted_model(const std::string &path, const ScriptOptions &o, ScriptedModel *out) {
    ScriptedModel sm;
    std::vector<std::string> extra;
    for (const std::string &p : o.pieces)
        if (!is_special_name(p)) extra.push_back(bpe_piece_of(p));

    // Slot 0 is the extra one. The 13 default pieces and the end token need 15 slots and keep the
    // width at 64; 70 slots would give 96. Steps of 32 keep the width divisible by the four heads.
    const size_t slots = o.pieces.size() + (o.end_with_eos ? 1 : 0) + 1;
    uint32_t E = 64;
    while (E < slots) E += 32;

    ModelOptions mo = tiny_options("llama", o.n_layer);
    mo.type = TT_F32;
    mo.n_embd = E;
    mo.n_ff = 64;
    mo.n_head = 4;
    mo.n_head_kv = 2;
    mo.n_ctx = o.n_ctx;
    mo.extra_tokens = extra;
    GgufWriter w;
    sm.layout = build_tiny_model(w, mo);
    if (!o.file_adds_bos) w.kv_bool("tokenizer.ggml.add_bos_token", 0);
    const std::vector<std::string> &tokens = sm.layout.tokens;
    // The ids rest on the extra tokens being the last of the vocabulary, in the order given.
    // Counting up from base then gives a repeated word a second id.
    const size_t base = tokens.size() - extra.size();
    sm.bos = find_piece(tokens, base, "<|begin_of_text|>");
    sm.eos = find_piece(tokens, base, "<|end_of_text|>");
    sm.start_header = find_piece(tokens, base, "<|start_header_id|>");
    sm.end_header = find_piece(tokens, base, "<|end_header_id|>");
    sm.eot = find_piece(tokens, base, "<|eot_id|>");

    size_t next_extra = base;
    for (const std::string &p : o.pieces) {
        int32_t id;
        if (is_special_name(p)) {
            id = find_piece(tokens, base, p);
        } else {
            id = (int32_t)next_extra++;
            sm.text += p;
        }
        // A token may occur once only, because its single slot can lead to just one successor.
        if (id < 0 || std::find(sm.script.begin(), sm.script.end(), id) != sm.script.end()) return false;
        sm.script.push_back(id);
    }
    if (o.end_with_eos) {
        if (std::find(sm.script.begin(), sm.script.end(), sm.eos) != sm.script.end()) return false;
        sm.script.push_back(sm.eos);
    }
    if (sm.script.empty()) return false;

    // Slot 0 stands for every token outside the script, slot j + 1 for
    // script[j].
    const uint64_t V = tokens.size();
    std::vector<uint32_t> slot(V, 0);
    for (size_t j = 0; j < sm.script.size(); j++) slot[(size_t)sm.script[j]] = (uint32_t)(j + 1);
    std::vector<float> embd((size_t)(V * E), 0.0f), outw((size_t)(V * E), 0.0f);
    for (uint64_t t = 0; t < V; t++) embd[(size_t)(t * E + slot[t])] = 1.0f;
    // The final norm turns a one-hot row into sqrt(E) in its slot.
    const float weight = o.logit / sqrtf((float)E);
    // Slot s belongs to script[s - 1], so it leads to script[s]: with three tokens, slots 0 to 3
    // lead to script[0], script[1], script[2] and script[0]. At E = 64 and a logit of 8 the weight
    // is 1, and 1 * sqrt(64) gives the 8 back.
    for (size_t s = 0; s <= sm.script.size(); s++) {
        const int32_t next = s < sm.script.size() ? sm.script[s] : sm.script[0];
        outw[(size_t)next * E + s] = weight;
    }
    set_f32(w, "token_embd.weight", embd);
    set_typed(w, "output.weight", outw, o.output_type);
    set_f32(w, "output_norm.weight", std::vector<float>(E, 1.0f));
    for (uint32_t l = 0; l < o.n_layer; l++) {
        const std::string p = "blk." + std::to_string(l) + ".";
        for (const char *n : {"attn_q", "attn_k", "attn_v", "attn_output", "ffn_gate", "ffn_up", "ffn_down"})
            zero_matrix(w, p + n + ".weight", o.type);
    }
    if (!w.write(path)) return false;
    if (out) *out = sm;
    return true;
}

// The literal is split before the 7 because a hex escape takes every hex digit after it and would
// read \xAC7 as one character.
const char kEuroScriptText[] = "Yes, the \xE2\x82\xAC" "7 fix.";

ScriptOptions euro_script_options(bool never_stops) {
    ScriptOptions o;
    o.pieces = {"Yes", ",", " the", " ", "\xE2", "\x82", "\xAC", "7", " fix", "."};
    o.end_with_eos = !never_stops;
    o.n_ctx = 16384;
    o.n_layer = 1;
    return o;
}

int32_t scripted_next(const ScriptedModel &m, int32_t t) {
    for (size_t j = 0; j < m.script.size(); j++)
        if (m.script[j] == t) return j + 1 < m.script.size() ? m.script[j + 1] : m.script[0];
    return m.script.empty() ? -1 : m.script[0];
}

}  // namespace orvex_test

// Test-only writer of small, complete language models of the seven
// architectures (llama, qwen2, qwen3, gemma3, gemma4, phi3, smollm3): the
// hyper-parameter keys, a tokenizer, and every tensor with the names and
// shapes of its architecture (phi3's fused qkv and gate-up, gemma4's
// per-layer inputs and shared KV layers, sliding-window keys). Written from
// the public tensor naming of GGUF language models, with GgufWriter.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "support/gguf_writer.h"

namespace orvex_test {

struct ModelOptions {
    std::string arch = "llama";
    uint32_t type = TT_F32;     // matrices; rows that are not whole blocks of it stay f32
    uint32_t n_layer = 2;
    uint32_t n_embd = 64;
    uint32_t n_ff = 96;
    uint32_t n_head = 4;
    uint32_t n_head_kv = 2;
    uint32_t head_dim = 0;      // 0: n_embd / n_head; otherwise also written as attention.key_length
    uint32_t n_ctx = 256;       // context_length; 0 writes no key
    float rope_base = 10000.0f;
    uint64_t seed = 1;
    bool tied_output = false;   // no output.weight
    bool biases = false;        // attn_q/k/v.bias
    uint32_t bias_type = TT_F32; // of the biases; ones not of whole blocks stay f32
    bool qk_norm = false;       // attn_q_norm and attn_k_norm
    bool post_norms = false;    // post_attention_norm and post_ffw_norm
    bool rope_freqs = false;    // rope_freqs.weight with head_dim / 2 factors
    // Per-layer feed-forward widths, written as an array of ff_array_type
    // (the scalar n_ff is then not written); empty: the scalar.
    std::vector<uint32_t> ff_layers;
    uint32_t ff_array_type = GT_UINT32;
    uint32_t swa_window = 0;    // attention.sliding_window; 0 writes no key
    int32_t swa_period = -1;    // attention.sliding_window_pattern as a scalar; -1 writes none
    // Per-layer sliding-window flags, written as the pattern key (an array
    // of swa_array_type) when not empty.
    std::vector<uint8_t> swa_layers;
    uint32_t swa_array_type = GT_BOOL;
    float rope_base_swa = 0.0f; // rope.freq_base_swa; 0 writes no key
    float softcap = 0.0f;       // final_logit_softcapping; 0 writes no key
    // rope.scaling.type "linear" with this rope.scaling.factor; 0 writes
    // neither key.
    float rope_scale_linear = 0.0f;
    // gemma4
    uint32_t head_dim_swa = 0;  // attention.key_length_swa; 0 writes no key
    uint32_t n_embd_per_layer = 0;
    std::vector<uint32_t> no_k_layers;  // layers without attn_k and attn_v (shared KV)
    std::vector<uint32_t> no_v_layers;  // layers without attn_v (V takes K)
    // Tokenizer: "gpt2" (byte-level BPE with merges learned from a built-in
    // paragraph and llama3 specials) or "llama" (SentencePiece pieces with
    // scores and byte tokens).
    std::string tokenizer = "gpt2";
    uint32_t merges = 160;      // most BPE merges learned
    std::string chat_template;  // written when not empty
    // Normal tokens appended after the vocabulary's own (after the specials),
    // given in the vocabulary's piece form (see bpe_piece_of). A piece may
    // repeat an existing one: it still gets an id of its own.
    std::vector<std::string> extra_tokens;
};

// The byte-level BPE piece that decodes to `text` (each byte mapped to the
// code point that stands for it).
std::string bpe_piece_of(const std::string &text);

// Architecture-typical options: qwen2 biases; qwen3 q/k norms; gemma3 q/k
// and post norms, GELU, a sliding window with period 6, tied output and a
// SentencePiece vocabulary; gemma4 as gemma3 plus a wider full-layer head,
// per-layer flags (window on even layers), per-layer inputs, shared KV in
// the last third of the layers, a layer without V and logit soft-capping;
// phi3 fused tensors and a SentencePiece vocabulary. n_layer 0 keeps the
// architecture's default layer count (6 for gemma, 2 otherwise).
ModelOptions tiny_options(const std::string &arch, uint32_t n_layer = 0);

// What the writer made, as the loader should see it.
struct ModelLayout {
    uint32_t n_vocab = 0;
    uint32_t head_dim = 0;              // full layers
    std::vector<uint8_t> is_swa;        // per layer
    std::vector<uint32_t> head_dims;    // per layer
    std::vector<uint32_t> n_ff;         // per layer
    std::vector<std::string> tokens;
};

// Adds the whole model to w (keys, tokenizer, tensors).
ModelLayout build_tiny_model(GgufWriter &w, const ModelOptions &o);
// Builds and writes the model; false when the file cannot be written.
bool write_tiny_model(const std::string &path, const ModelOptions &o, ModelLayout *layout = nullptr);

// Fixture editing. remove_* return false when nothing matched.
bool remove_kv(GgufWriter &w, const std::string &key);
bool remove_tensor(GgufWriter &w, const std::string &name);
GgufWriter::Tensor *find_tensor(GgufWriter &w, const std::string &name);
// Replaces the tensor of that name (or adds one) by random values of the
// given type and extents.
void put_tensor(GgufWriter &w, const std::string &name, uint32_t type, const std::vector<uint64_t> &dims,
                uint64_t seed = 7);
// Replaces the first record of that key (or adds one) by a uint32 value.
void put_kv_u32(GgufWriter &w, const std::string &key, uint32_t v);
// Replaces the first record of that key (or adds one) by an array of the
// values stored as elem_type: any integer or bool type at its width, or
// float32/float64 holding the value as a float.
void put_kv_int_array(GgufWriter &w, const std::string &key, uint32_t elem_type, const std::vector<int64_t> &v);

}  // namespace orvex_test

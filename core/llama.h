// Language models: loading a GGUF model of one of the seven architectures
// (llama, qwen2, qwen3, gemma3, gemma4, phi3, smollm3) into tensor views of
// its read-only mapping, and the inference state of one sequence with its
// KV cache, work buffers and logits.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/gguf.h"
#include "core/kernels.h"

struct tokenizer;
struct orvex_pool;
struct attn_npu_state;

// One block. Tensor fields point into the file's tensor table (or into
// `split` for phi3's fused tensors); NULL means absent.
struct llama_layer {
    const gguf_tensor_info *attn_norm;
    // gemma4: wk NULL means the layer reads the KV cache of kv_src; wv NULL
    // with wk present means V takes the values of K.
    const gguf_tensor_info *wq, *wk, *wv;
    const gguf_tensor_info *wo;
    const gguf_tensor_info *bq, *bk, *bv;
    const gguf_tensor_info *q_norm, *k_norm;
    const gguf_tensor_info *post_attention_norm;
    const gguf_tensor_info *post_ffw_norm;
    const gguf_tensor_info *inp_gate;   // per-layer input gate
    const gguf_tensor_info *proj;       // per-layer input projection
    const gguf_tensor_info *post_norm;
    const gguf_tensor_info *layer_output_scale;
    const gguf_tensor_info *rope_freqs;
    uint32_t n_ff;       // this layer's feed-forward width
    uint32_t head_dim;   // head_dim_swa on sliding-window layers, else head_dim
    int32_t kv_src;      // layer whose KV cache this layer reads, -1 = its own
    uint32_t is_swa;     // 1 on a sliding-window layer
    uint32_t no_rope;    // 1: q and k skip the rotary step (smollm3's every fourth layer)
    const gguf_tensor_info *ffn_norm, *ffn_gate, *ffn_up, *ffn_down;
    // phi3: views of the fused tensors, in the order q, k, v, gate, up.
    gguf_tensor_info split[5];
};

// A loaded model, in the caller's storage: llama_load fills it, llama_free
// empties it. Tensors are views into the mapping of `file`.
struct llama_model {
    gguf_file file;                  // first member
    struct tokenizer *tokenizer;     // owned
    uint32_t n_embd;
    uint32_t n_layer;
    uint32_t n_head;
    uint32_t n_head_kv;
    uint32_t n_ff;                   // with a per-layer array, its largest entry
    uint32_t n_vocab;                // the tokenizer's token count
    uint32_t head_dim;
    uint32_t n_ctx_train;
    uint32_t q_dim;                  // n_head x head_dim
    int32_t rope_neox;               // 1: pairs (j, j + hd/2); 0: (2j, 2j + 1)
    int32_t swa_window;              // 0 = no sliding window
    int32_t swa_pattern;             // sliding-window layer period, 0 = none
    const gguf_kv *swa_pattern_kv;   // the per-layer sliding-window array, when usable
    const gguf_kv *n_ff_kv;          // the per-layer feed-forward array, when usable
    float rope_base_swa;
    float final_logit_softcap;       // 0 = none
    float embd_scale;
    int32_t use_gelu;                // 1: GELU gate, 0: SiLU gate
    int32_t v_norm;                  // 1: V heads RMS-normalised without a weight
    float attn_scale;
    uint32_t n_embd_per_layer;       // width of the per-layer inputs, 0 = none
    const gguf_tensor_info *per_layer_token_embd;
    const gguf_tensor_info *per_layer_model_proj;
    const gguf_tensor_info *per_layer_proj_norm;
    uint32_t head_dim_swa;           // never above head_dim
    float rms_eps;
    float rope_base;
    // Linear rope scaling: layers without a sliding window take their
    // rotary angles at position / rope_scale; 1 = no scaling.
    float rope_scale;
    const gguf_tensor_info *token_embd;
    const gguf_tensor_info *output_norm;
    const gguf_tensor_info *output;  // token_embd when the file has no readable one
    const gguf_tensor_info *rope_freqs;
    llama_layer *layers;             // n_layer entries, owned
};

// The rope scaling a file asks for, read from `A.rope.scaling.type` and
// `A.rope.scaling.factor` (A = arch). No type key, or the type "none": no
// scaling (factor 1). The type "linear" with a finite factor above 0: that
// factor. Anything else is a file whose positions this build would get
// wrong; `status` says why.
enum {
    LLAMA_ROPE_SCALING_OK = 0,
    LLAMA_ROPE_SCALING_UNKNOWN,     // a type other than "none" and "linear" (in `type`)
    LLAMA_ROPE_SCALING_NOT_TEXT,    // the type key is not a string
    LLAMA_ROPE_SCALING_NO_FACTOR,   // "linear" without a float factor key
    LLAMA_ROPE_SCALING_BAD_FACTOR,  // a factor that is not finite or not above 0 (in `factor`)
};
struct llama_rope_scaling {
    int status;
    float factor;    // 1 unless status is OK with linear scaling, or BAD_FACTOR
    char type[32];   // the type as the file gives it (cut), control bytes as '?'
};
llama_rope_scaling llama_rope_scaling_of(const gguf_file *f, const char *arch);

// Opens the model at `path`. 0, or -1 after one line on standard error; the
// record is zeroed first and left empty (zero, file descriptor -1) on failure.
int llama_load(llama_model *m, const char *path);
// Releases what llama_load made and empties the record; NULL and empty
// records are accepted.
void llama_free(llama_model *m);

// A batched product handed to the engine with its read deferred: kept until
// the flush, so that its rows can be made on the CPU when the read fails.
struct llama_deferred {
    const gguf_tensor_info *w;
    const float *x;
    float *y;
    size_t x_stride, y_stride;
    int32_t m;
};
#define LLAMA_MAX_DEFERRED 8

// The inference state of one sequence of one model. Float buffers are zeroed
// at creation; everything is owned by the state unless noted.
struct llama_state {
    llama_model *model;              // not owned; must outlive the state
    int32_t n_ctx;                   // context size in positions
    int32_t n_past;                  // position of the next token
    int32_t prefill_hint;            // length of the prefill being run
    // n_layer x n_head_kv x n_ctx x head_dim floats each (the model's
    // head_dim is the row stride; narrower layers use the first floats).
    float *k_cache, *v_cache;
    size_t kv_floats;                // floats in each cache
    float *x;                        // n_embd: residual stream
    float *xb;                       // max(n_embd, q_dim)
    float *xb2;                      // n_embd
    const float *embd;               // caller's row replacing the embedding for one pass
    // Row buffers of the batched pass, NULL and 0 until it first runs.
    int32_t rows_cap;
    float *x_rows, *xb_rows, *xb2_rows;
    float *hb_rows, *hb2_rows;
    float *q_rows, *k_rows, *v_rows;
    float *att_rows;
    float *rope_rows;                // 2 tables of head_dim floats per row
    uint8_t *rope_done;              // 2 flags per row
    float *q_gain, *k_gain;          // head_dim floats each
    float *pl_rows;                  // rows x n_layer x n_embd_per_layer
    float *pl_gate_rows;             // rows x n_embd_per_layer
    float *rope_factor_row;          // head_dim floats
    // Activation records of the batched CPU products: one per row of the
    // capacity, each sized like `act`, made with the row buffers.
    orvex_act *row_acts;
    int32_t row_acts_n;
    float *hb, *hb2;                 // n_ff
    float *q;                        // n_head x head_dim
    float *k, *v;                    // n_head_kv x head_dim
    float *att;                      // n_head x n_ctx
    // Score scratch of the batched CPU block attention, NULL until used:
    // one area per pool worker slot of block x keys floats, reused by every
    // item that worker runs.
    float *block_scratch;
    uint32_t block_scratch_block;    // query rows per area it holds
    uint32_t block_scratch_items;    // areas it holds
    uint32_t block_scratch_keys;     // key positions per row it holds
    float *logits;                   // n_vocab
    // Per-layer inputs, only when the model's n_embd_per_layer is not 0.
    float *pl_tok;                   // n_layer x n_embd_per_layer
    float *pl_proj;                  // n_layer x n_embd_per_layer
    float *pl_gate;                  // n_embd_per_layer
    orvex_act act;                   // sized for the widest product input
    orvex_pool *pool;                // the text model's weight pool, NULL without one
    attn_npu_state *attn_npu;        // NPU attention, NULL until it first runs
    // Batched products deferred since the last flush.
    llama_deferred deferred[LLAMA_MAX_DEFERRED];
    uint32_t n_deferred;
};

// Makes a state for `m` with room for n_ctx positions (n_ctx <= 0: the
// smaller of the training context and 4096) and starts the worker pool.
// NULL on failure, with everything made so far released.
llama_state *llama_state_new(llama_model *m, int n_ctx);
void llama_state_free(llama_state *s);

// Float index of the cache row of (layer, KV head, position) in either
// cache: head-major [layer][head][position], or position-major
// [layer][position][head] when posmajor is set. Rows are the model's
// head_dim floats apart.
size_t llama_kv_index(const llama_state *s, uint32_t layer, uint32_t kv_head, uint32_t pos, int posmajor);
// ORVEX_KV_POSMAJOR (orvex_env_flag, default off), read once.
int llama_kv_posmajor(void);

// Cache-row rounding of the model runtime, called by the forward passes
// when they store a K or V row (head-major layout only).
// ORVEX_KV_BITS, read once: 4 or 8, anything else 0.
int kv_bits(void);
// ORVEX_KV_V_AXIS, read once: 1 when it is exactly "chan".
int kv_v_chan(void);
// dst = src rounded to `bits` bits with the row's own maximum (n floats;
// dst may equal src). Bits other than 4 and 8 copy the row unchanged.
void kv_round(float *dst, const float *src, uint32_t n, int bits);
// Stores the V row src (n floats) of (layer, kv_head, pos) into the state's
// V cache, rounded per channel with running maxima kept for the process;
// raising a channel's maximum re-rounds its earlier positions.
void kv_round_chan(llama_state *s, uint32_t n_layer, uint32_t n_head_kv, uint32_t layer,
                   uint32_t kv_head, uint32_t n, uint32_t head_dim, int32_t pos, const float *src,
                   int bits);

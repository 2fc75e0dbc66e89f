// The one-token forward pass of the language models, the row kernels it
// shares with the batched pass, the CPU product routine, the stage timers
// and sampling.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/llama.h"

struct orvex_npu;

// ---------------------------------------------------------------------------
// Forward pass.

// Runs `token` at position `pos` through every layer and returns the state's
// logits (n_vocab floats, valid until the next pass), with n_past = pos + 1.
// NULL, with nothing touched, when pos is negative or at least n_ctx, when
// the token is outside [0, rows of the token embedding) (or of the
// per-layer token embedding), or when the model's shapes are ones the pass
// cannot run (one line on standard error then).
float *llama_forward(llama_state *s, int32_t token, int32_t pos);
// The same pass with the caller's n_embd floats in place of the token
// embedding (entered unscaled; token 0 supplies the per-layer inputs). The
// row is read during the call only.
float *llama_forward_embd(llama_state *s, const float *row, int32_t pos);

// ---------------------------------------------------------------------------
// Products. The caller points s->act at the input vector (its length the
// weight's row length) with orvex_act_set; matvec_again makes the int8
// blocks and computes out[r] = row r . input for every row of the weight,
// on the worker pool when it has more than one thread. When the activation
// holds no vector of the weight's row length the rows are set to 0.
void matvec_again(llama_state *s, const gguf_tensor_info *w, float *out);
// Sets the activation to `input` once (w1's row length) and multiplies it
// with w1, w2 and, when given, w3.
void matvec_pair(llama_state *s, const float *input, const gguf_tensor_info *w1, float *y1,
                 const gguf_tensor_info *w2, float *y2, const gguf_tensor_info *w3, float *y3);

// ---------------------------------------------------------------------------
// Row kernels.

// dst[i] = src[i] / sqrt(mean(src^2) + eps) * w[i], w row 0 of `weight`
// (read on every call into a buffer of the calling thread); dst may be src.
void rmsnorm(float *dst, const float *src, const gguf_tensor_info *weight, uint32_t n, float eps);
// RMS-normalises each of n_heads heads of head_dim floats in place, times
// row 0 of `weight` when one is given.
void qk_norm(float *v, uint32_t n_heads, uint32_t head_dim, const gguf_tensor_info *weight, float eps);
// head_dim / 2 (cos, sin) pairs for position pos; factors (head_dim / 2
// floats) divide the angles when given.
void rope_table(float *table, uint32_t head_dim, int32_t pos, const float *factors, float base);
// The same table at position pos / scale (scale 1 or 0: unscaled).
void rope_table_scaled(float *table, uint32_t head_dim, int32_t pos, float scale, const float *factors,
                       float base);
// The two tables both passes rotate with at pos: the main table (head_dim
// pairs; rope_base, the factors when given, the linear scaling) for layers
// without a sliding window, and, when llama_swa_rope_own says so, the
// sliding-window table (never scaled; its own base and width, or when only
// the scaling differs the main table's at the unscaled position). Each
// table holds room for the model's head_dim floats.
void llama_rope_tables(const llama_model *m, int32_t pos, const float *factors, float *main_table,
                       float *swa_table);
// Whether sliding-window layers rotate with a table of their own.
int llama_swa_rope_own(const llama_model *m);
// Whether the model scales its rope positions linearly.
int llama_rope_scaled(const llama_model *m);
// Rotates n_heads heads of head_dim floats with the table's pairs: (j,
// j + head_dim / 2) when neox is set, else (2j, 2j + 1).
void rope(float *v, uint32_t n_heads, uint32_t head_dim, const float *table, int neox);
// v[i] = exp(s v[i] - s max) / sum, in place.
void softmax_scaled(float *v, int n, float s);
// a[i] = act(a[i]) x b[i].
void silu_mul(float *a, const float *b, int n);
void gelu_mul(float *a, const float *b, int n);
// logits[i] = c tanh(logits[i] / c); nothing when c <= 0.
void softcap_logits(float *logits, int n, float c);

// One layer's single-row attention, handed to attn_heads.
struct attn_job {
    llama_state *state;  // caches, n_ctx, att and the output vector xb
    int32_t kv_layer;    // layer whose cache rows are read
    int32_t pos;         // last position attended
    int32_t first;       // first position attended
    uint32_t head_dim;   // the layer's head width
    uint32_t stride;     // the model's head_dim: cache row stride
    uint32_t row_width;  // n_head_kv x the model's head_dim
    uint32_t group;      // query heads per KV head (0 when there are no KV heads)
    uint32_t n_kv;       // n_head_kv
    const float *q;      // query heads packed at head_dim
    float scale;         // score scale
};
// orvex_range_fn over query heads [first_head, first_head + count).
void attn_heads(void *job, size_t first_head, size_t count);

// Pool jobs over element ranges.
struct act_mul_job {
    float *a;         // gate (hb), rewritten
    const float *b;   // up (hb2)
    uint32_t n;       // the whole run: the last n mod 4 take the exact formula
    int gelu;
};
void act_mul_rows(void *ctx, size_t first, size_t count);
struct softcap_job {
    float *logits;
    float c;
};
void softcap_rows(void *ctx, size_t first, size_t count);

// ---------------------------------------------------------------------------
// Stage timers, process-wide and unlocked (one pass runs at a time).

#define LLAMA_N_STAGES 14
extern int32_t stage_on;                             // ORVEX_STAGES: -1 unread, then 0 or 1
extern const char *const stage_name[LLAMA_N_STAGES];
extern double stage_ms[LLAMA_N_STAGES];              // token path
extern uint32_t stage_tok;
extern double act_ms;                                // making activation int8 forms
extern uint32_t bstage_rows;                         // batched pass
extern double bstage_ms[LLAMA_N_STAGES];
extern double bstage_staged_ms;
extern int32_t bstage_chunks;
extern uint64_t bmm_calls;                           // batched routing
extern uint64_t bmm_fell_rows;
extern double bmm_fell_ms;
extern double bmm_wrap_ms;
extern double bmm_entry_ms;
extern double battn_ms[3];                           // scores, softmax, values
extern orvex_npu *bmm_dev;

// ORVEX_STAGES read once into stage_on; returns it.
int32_t llama_stages_on(void);
// Milliseconds of a monotonic clock, for the stage timers.
double llama_now_ms(void);

// ---------------------------------------------------------------------------
// Sampling.

// Index of the first largest of n floats; 0 when n < 2.
int32_t llama_argmax(const float *logits, int32_t n);
// A token drawn with temperature and top-p from the caller's generator
// state (advanced by one step when it samples); temp <= 0 gives the argmax
// and leaves the state alone; n <= 0 gives 0.
int32_t llama_sample(const float *logits, int32_t n, uint64_t *state, float temp, float top_p);

// ---------------------------------------------------------------------------
// Helpers the batched pass shares with the one-token pass.

// NULL when the pass can run the state's model, else the reason.
const char *llama_pass_check(const llama_state *s);
// Adds row 0 of a bias tensor to n floats (nothing for NULL).
void llama_add_bias(float *v, const gguf_tensor_info *b, uint64_t n);
// The first value of a tensor, 1 when it holds none.
float llama_first_value(const gguf_tensor_info *w);
// orvex_act_set on the state's activation, timed under ORVEX_STAGES.
int llama_act_set_timed(llama_state *s, const float *x, int32_t n);

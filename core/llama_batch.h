// The batched forward pass: n >= 2 consecutive tokens through every layer
// at once (prefill and draft verification), its batched product routes and
// the CPU block attention that attends a whole chunk of rows per layer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/llama.h"

// ---------------------------------------------------------------------------
// The pass.

// Runs tokens[0 .. n-1] at positions pos .. pos + n - 1, leaves the last
// row's logits in the state's logits and sets n_past = pos + n. 0, or -1
// when the pass refuses the batch (n < 2, a position-major cache, a token
// or position out of range, a model other than the state's, no memory for
// the row buffers) or fails: n_past is then unchanged and no cache row
// below pos has been touched; a refusal touches nothing at all.
int llama_prefill_batch(llama_state *s, llama_model *m, const int32_t *tokens, int n, int pos);
// The same pass, then the logits of every row into logits_out (n x n_vocab
// floats, the caller's).
int llama_verify_batch(llama_state *s, llama_model *m, const int32_t *tokens, int n, int pos,
                       float *logits_out);
// NULL, or why the batched pass refuses this process's states: "a position
// major KV cache" when ORVEX_KV_POSMAJOR is on.
const char *llama_batch_why_not(void);
// The largest chunk in rows to hand to llama_prefill_batch.
int llama_prefill_chunk_cap(const llama_model *m);
// How many prompt tokens the coming prefill covers (0: none); NULL ignored.
void llama_prefill_hint(llama_state *s, int tokens);

// The per-head RMS norm of qk_norm with a gain row (head_dim floats) in
// place of a tensor; no gain: unweighted.
void qk_norm_gain(float *v, uint32_t n_heads, uint32_t head_dim, const float *gain, float eps);

// ---------------------------------------------------------------------------
// Batched product routes. Y row i = w x X row i for i < M, rows x_stride
// and y_stride floats apart. Without an NPU engine each runs on the CPU and
// gives exactly the rows of one matvec_again per row.

// The slot of w for batched NPU products, or -1 (always -1 without an
// engine).
int npu_id_for(llama_state *s, const gguf_tensor_info *w);
// Each route returns 1 when the engine took the rows (an odd last row
// computed alone still counts), 0 when they were computed on the CPU.
int matmul_rows_x(llama_state *s, const gguf_tensor_info *w, const float *X, int M, float *Y,
                  size_t x_stride, size_t y_stride, int defer);
// The same for an X the previous batched call took to the engine, so that
// the engine may keep its packed input; site 'k', 'v', 'u' or 0. Only a
// caller that saw that call return 1 may declare it.
int matmul_rows_same_x(llama_state *s, const gguf_tensor_info *w, const float *X, int M, float *Y,
                       size_t x_stride, size_t y_stride, int site, int defer);
// The deferred entry: group 'q' (attention inputs) or 'f' (feed-forward);
// same selects matmul_rows_same_x. 1 only when every part of the rows went
// to the engine.
int matmul_rows_split(llama_state *s, const gguf_tensor_info *w, const float *X, int M, float *Y,
                      size_t x_stride, size_t y_stride, int site, int same, int group);

// ---------------------------------------------------------------------------
// Block attention.

// One layer's attention over a chunk of rows.
struct attn_rows_job {
    llama_state *state;  // caches, scratch
    uint32_t kv_layer;   // layer whose cache rows are read
    int32_t pos;         // position of row 0
    int32_t rows;        // n
    uint32_t swa;        // the layer's sliding-window flag
    uint32_t window;     // the model's swa_window
    uint32_t head_dim;   // the layer's head dim
    uint32_t stride;     // the model's head_dim (cache row stride)
    uint32_t kv_width;   // n_head_kv x the model's head_dim
    uint32_t group;      // query heads per KV head
    uint32_t n_kv;       // n_head_kv
    uint32_t n_head;     // query heads
    float scale;         // score scale
    const float *q;      // the q rows, n_head heads of head_dim each
    float *out;          // the attention rows, same layout
    uint32_t block;      // query rows per block, min(n, attn_block_rows())
};

// Rows per block (ORVEX_ATTN_BLOCK, default 8, read once); 0 attends row
// by row instead.
int attn_block_rows(void);
// Key positions a row of a block of this job reads at most (the widest
// block's key range), for sizing the score scratch ahead.
uint32_t attn_block_keys(const attn_rows_job *job);
// Makes the score scratch hold one area of block x keys floats per pool
// worker slot. 0, or -1 when it cannot be allocated (capacities then 0).
int attn_block_scratch_fit(llama_state *s, uint32_t block, uint32_t keys);
// Attends every row of the job: 0, or -1 when the score scratch cannot be
// had.
int attn_block_cpu(const attn_rows_job *job);
// orvex_range_fn over work items (a query head and a block of rows).
void attn_block_heads(void *job, size_t first, size_t count);

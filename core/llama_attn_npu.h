// NPU attention: during a long batched prefill a layer's attention runs as
// two groups of half-float products per chunk of rows (scores = q x K, then
// probabilities x V) on fp16 units, against fp16 mirrors of the KV cache
// (one K mirror and one V surface per layer and KV head) that follow the
// cache as it is written. A refused or failed layer returns -1 and the
// batched pass runs the CPU block attention for it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/llama.h"
#include "core/llama_batch.h"
#include "npu/npufp16.h"

struct attn_npu_state {
    orvex_fp16 *scores, *values;         // the products' units
    orvex_fp16 *scores2, *values2;       // the second pair for pipelining, or NULL
    orvex_fp16_weights **k_mirror;       // n_layer x n_kv: K = layer head dim, N = k_cap
    orvex_fp16_weights **v_room;         // n_layer x n_kv: K = v_cap, N = layer head dim
    uint32_t n_layer, n_kv;
    uint32_t head_dim;
    uint32_t k_cap;                      // context rounded up to 16
    uint32_t v_cap;                      // positions the V surfaces hold now
    uint32_t rows_per_call;              // query rows per product
    uint32_t v_max;                      // context rounded up to 32
    uint32_t ladder[20];                 // each V capacity the surfaces took
    uint32_t ladder_n;
    uint32_t reserved;                   // 1 once the first-layer reservation ran
    // shape, head_dim, layer index, K extent, V extent, not packed
    uint64_t refused[6];
    uint32_t *layer_hd;                  // per layer
    uint8_t *needs_end;                  // per layer: windows in CPU access since rows were written
    uint32_t *packed;                    // per layer: positions 0 .. packed - 1 are in the windows
    uint64_t layers_run, fell_back;
    double softmax_ms, layer_ms, kv_ms, scores_ms, values_ms;
    // Growth of the V surfaces.
    double grow_ms, alloc_ms;
    uint32_t repacker;                   // 1 when the packer rebuilt the surfaces
    uint64_t moved;                      // surfaces grown in place
    uint32_t grows;                      // growths that had to re-pack
    float *scratch;                      // 64 x v_max floats, one row per op index
    uint32_t failed;                     // 1 while opening and after a failed opening
};

// The softmax's view of one group of a chunk (one per unit pair).
struct attn_softmax_job {
    attn_npu_state *a;
    const attn_rows_job *job;
    uint32_t rows;                       // E: the chunk's rows
    uint32_t done;                       // the chunk's first row
    uint32_t kn;                         // the scores row width
    uint32_t n_ops;
    const float *scores[ORVEX_FP16_MAX_OPS];
};

// The state's NPU attention, opened on the first call that decides for it;
// NULL when it is not used now or its opening failed (then for good).
attn_npu_state *attn_npu_get(llama_state *s);
// One layer's attention into job->out: 0, or -1 when the caller must
// compute it on the CPU (job->out may then hold part of a result).
int attn_npu_layer(const attn_rows_job *job);
// The batched pass's dispatch: NPU attention (with ORVEX_ATTN_NPU_CHECK:
// compared against the CPU, whose result stays). 1 when the layer's rows
// are written, 0 when the caller must run the CPU block attention.
int attn_npu_offer_layer(llama_state *s, const attn_rows_job *job);

// Room for a new V surface: 0, or the prefill hint rounded up to 32 (at
// most v_max) with ORVEX_ATTN_KV_COPY and ORVEX_ATTN_KV_CAP on.
unsigned attn_npu_kv_room(const llama_state *s, const attn_npu_state *a);
// The V cache row of (layer, KV head, position t); the K row is at the
// same offset in the K cache.
float *attn_vcache_at(const llama_state *s, unsigned layer, unsigned head, unsigned stride, unsigned t);
unsigned attn_pipe_groups(void);
unsigned attn_npu_mmax_cap(void);
int attn_reserve_mode(void);
// ORVEX_ATTN_KV_STEP in percent (at least 110; default 200).
unsigned attn_kv_step(void);
// The V capacity a write at position p asks of surfaces holding c now.
uint32_t attn_v_ladder(uint32_t c, uint32_t p, uint32_t vmax, int32_t hint);

// The fused softmax (an orvex_fp16_fill_fn over an attn_softmax_job).
void attn_npu_fill(void *job, uint16_t *dst, unsigned op, unsigned row, unsigned count);
// softmax_scaled of s[0 .. n) with the exponentials in scratch, written to
// dst as truncated half floats.
void softmax_scaled_half(const float *s, float *scratch, uint16_t *dst, int n, float scale);
// The separate softmax over (op, row) items of an attn_softmax_job.
void attn_npu_soft_units(void *job, size_t first, size_t count);

// The mirror hooks of the KV store. After the heads of layer l at position
// p went into the float cache: the batched pass mirrors them (every KV head
// of layer l, head dim hd); the one-token pass reports the write alone.
// Either keeps packed[l] a true prefix.
void attn_npu_mirror_pos(llama_state *s, uint32_t l, int32_t p, uint32_t hd);
void attn_npu_cache_written(llama_state *s, uint32_t l, int32_t p);

// Report, drained units, freed windows, closed units, freed record.
void attn_npu_release(llama_state *s);

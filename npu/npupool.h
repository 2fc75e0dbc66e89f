// The weight pool: the model tensors one model has handed to the NPU. Each
// tensor is quantised once, on first use, into an npu_tensor, staged on the
// pool's own engine when there is one and it fits, and remembered with its
// engine slot (-1 when its quantised copy stays on the CPU). The batched row
// products of the towers go through it.
//
// Main thread only; no locks.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "core/gguf.h"
#include "core/kernels.h"
#include "npu/npuquant.h"

struct orvex_npu;

struct orvex_pool {
    npu_tensor *tensors;              // capacity entries, in the order first asked for
    const gguf_tensor_info **keys;    // the model tensor of each entry
    const void **sources;             // its data pointer when it was staged
    int32_t *slots;                   // engine slot of each entry, -1 on the CPU
    uint64_t asked;                   // tensors asked for by the row products
    uint64_t matmuls;                 // products done on the NPU
    uint64_t fell_back;               // products the NPU refused part-way
    uint64_t rows_done;               // rows multiplied on the NPU
    double ms;                        // milliseconds in the row products
    uint32_t count;                   // entries in use
    uint32_t capacity;                // entries allocated
    orvex_npu *engine;                // owned; NULL when not opened
    // Tensors whose build failed: they stay on the plain CPU path for the
    // life of the pool instead of being built again on every request.
    const gguf_tensor_info **failed;  // capacity entries
    uint32_t n_failed;
    // 1 for a tower's pool (set by its owner after orvex_pool_init): its
    // tensors build only with the cache handed to orvex_pool_stage_all,
    // never with the process's own choice, which is the language model's.
    uint32_t own_cache;
    uint32_t handing;                 // inside orvex_pool_stage_all with a cache path
    // The activation of a single row that a batched product leaves over,
    // which goes through the one-token product (NULL buffers until needed).
    orvex_act act;
};

// Milliseconds spent in orvex_pool_get calls that built a tensor, over all
// pools of the process.
extern double orvex_pool_stage_ms;

// Clears the record, allocates room for `capacity` tensors and, when kmax
// and nmax are both non-zero, opens the engine (w4: the weight width, as
// orvex_npu_open_mode takes it). 0, also without an engine; -1 when the
// arrays cannot be had (the record is then empty).
int orvex_pool_init(orvex_pool *pool, unsigned capacity, int kmax, int nmax, int w4);
// Frees every tensor and array, closes the engine and zeroes the record.
// NULL and zeroed records are accepted.
void orvex_pool_fini(orvex_pool *pool);

// The entry of w, built (and staged) on first use; also returned when it
// stays on the CPU. NULL when it cannot be had.
npu_tensor *orvex_pool_get(orvex_pool *pool, const gguf_tensor_info *w);
// The engine slot of w's entry (looked up only, nothing is built): the slot
// id, or -1 when w has no entry or stays on the CPU.
int orvex_pool_slot(const orvex_pool *pool, const npu_tensor *t);

// Rows per batched engine call for a tensor of row length k (even, at
// least 2).
unsigned rows_fit(const orvex_pool *pool, uint64_t k);

// y (m rows) = x (m rows of K floats) times w on the NPU. 0, or -1 when
// the caller must compute all of y on the CPU.
int orvex_pool_rows(orvex_pool *pool, const gguf_tensor_info *w, const float *x, unsigned m, float *y);
// The same m rows of x times n tensors (1..8) of equal K into y[i].
int orvex_pool_rowsn(orvex_pool *pool, const gguf_tensor_info *const *w, unsigned n, const float *x, unsigned m,
                     float *const *y);
int orvex_pool_rows3(orvex_pool *pool, const gguf_tensor_info *w1, const gguf_tensor_info *w2,
                     const gguf_tensor_info *w3, const float *x, unsigned m, float *y1, float *y2, float *y3);

// Builds and stages a list of tensors with the weight cache open on
// cache_path; without one they build with no cache at all, the process's
// cache choice and any file open on it left untouched. -1 without an
// engine, else 0.
int orvex_pool_stage_all(orvex_pool *pool, const gguf_tensor_info *const *w, unsigned n, const char *cache_path,
                         const char *stamp);
// The towers' weight-cache file for a model path, or NULL (also when the
// name does not fit in size bytes).
char *orvex_cache_path(const char *model_path, char *buf, size_t size);

// The pool's report, then the batched one.
void orvex_pool_report(const orvex_pool *pool, FILE *f);
// The engine's batched-entry time split (nothing without an engine or
// without accounted time).
void orvex_pool_report_batch(const orvex_pool *pool, FILE *f);

// ORVEX_NPU_MAXN, read once (strtol base 10): the widest N handed to an
// engine. Unset: 262144; empty or without digits: 0 (nothing is staged);
// negative: no limit (UINT32_MAX); above UINT32_MAX: UINT32_MAX.
uint32_t orvex_npu_maxn(void);

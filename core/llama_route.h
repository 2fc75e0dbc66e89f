// Where the language model's products run: on the NPU, on the CPU with the
// NPU's numerics (the CPU reference) or on the plain CPU path; the weight
// pool and engine attached to the inference state and released with it;
// the deferred batched rows and the flush that always completes them.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "core/llama.h"

struct orvex_npu;
struct npu_tensor;

// ORVEX_NPU_QUANT (set and not beginning with '0'; empty counts as on),
// read once and shared by every route.
int llama_npu_quant(void);
// 1 when a product of `macs` multiply-accumulates may go to the NPU
// (ORVEX_NPU_MIN_MAC, read once); below the floor one line, once.
int npu_call_worth(uint64_t macs, const gguf_tensor_info *w);
// The slot of w for batched NPU products (staging it on first use), or -1.
int npu_id_for(llama_state *s, const gguf_tensor_info *w);
// The state's engine, NULL without one.
orvex_npu *llama_npu_engine(const llama_state *s);
// ORVEX_NPU_ROWSPLIT, read once (strtol base 10): the row count from which
// a deferred batch splits in two; unset, empty, no digits or not above 0
// give 0 (no split).
long llama_npu_rowsplit(void);
// orvex_act_q1 on the state's activation, timed under ORVEX_STAGES.
void act_q1_timed(llama_state *s);

// The K slice width for a model's row lengths (n widths): 2048 when none
// of its first eight distinct non-zero widths is a multiple of 1024, else
// 1024 (also when a ninth distinct width turns up).
unsigned llama_npu_kwidth(const uint32_t *widths, unsigned n);

// The NPU branch of a batched product: Y row i = w x X row i for i < M,
// on the engine. 0 when every row is done (or deferred: complete after
// llama_npu_flush), -1 when the caller computes all M rows on the CPU.
// `same` declares that X is the previous batched call's input. An odd M
// of 3 or more sends M - 1 rows to the engine and the last row through
// matvec_again.
int llama_rows_npu(llama_state *s, const gguf_tensor_info *w, const float *X, int M, float *Y, size_t x_stride,
                   size_t y_stride, int same, int defer);
// Deferred rows whose read failed or was lost, made again on the CPU
// (process-wide).
extern uint64_t llama_npu_redone_rows;
// Completes every deferred batched product: the engine's pending read, or,
// when it fails, the same rows on the CPU. Always 0: the rows are complete.
int llama_npu_flush(llama_state *s);

// State attachment and release (called by llama_state_new and
// llama_state_free). Attach returns 0, or -1 when the pool's arrays cannot
// be had; a missing NPU is not a failure.
int llama_npu_attach(llama_state *s);
// The quantiser report and the calibration files (before the activation
// goes), and the engine's reports, close and the pool's tensors (last).
void llama_npu_release_reports(llama_state *s);
void llama_npu_release(llama_state *s);

// Writes the calibration files of the pool's tensors to `path` and
// path + ".x"; the number of tensors written (the closing line printed),
// or -1 when the file does not open.
int llama_calib_write(const orvex_pool *pool, const char *path);

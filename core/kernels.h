// CPU kernels: the activation record with its int8 forms, row products over
// the readable tensor types, row dequantisation and the float kernels of
// attention.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/gguf.h"

struct orvex_act {
    const float *x;      // the current vector (not owned)
    int32_t n;
    int32_t nblocks;     // (n + 31) / 32
    int8_t *q;           // block form, nblocks x 32
    float *scale;        // block form: per-block scale
    float *sum;          // block form: per-block float sum of the float values
    // Block form: per-block sum of the rounded values, scale x the sum of the
    // int8 codes. The q4_1 integer path meets its minimum with this sum, so
    // that its block product is the weights' dot product with the rounded
    // block, as every other type's integer path is.
    float *qsum;
    uint32_t blocks_ready;
    int8_t *q1;          // whole-vector form, nblocks x 32
    float q1_scale;
    int32_t q1_ready;
    int32_t q1_enabled;
    int32_t cap;         // largest n the buffers hold (set by orvex_act_alloc)
};

int orvex_act_alloc(orvex_act *act, int32_t n);
void orvex_act_free(orvex_act *act);
// Points the record at a new vector. Returns 0, or -1 (the record then holds
// no vector) when n exceeds the allocated capacity.
int orvex_act_set(orvex_act *act, const float *x, int32_t n);
void orvex_act_blocks(orvex_act *act);
void orvex_act_q1(orvex_act *act);

void gguf_matvec(const gguf_tensor_info *w, const orvex_act *act, float *out, uint64_t row0,
                 uint64_t nrows);
void gguf_matmul(const gguf_tensor_info *w, const orvex_act *acts, int count, float *out,
                 size_t out_stride, uint64_t row0, uint64_t nrows);
void gguf_row_f32(const gguf_tensor_info *w, uint64_t r, float *dst);

float orvex_dot_f32(const float *a, const float *b, int n);
float orvex_expsum_f32(float *x, int n, float max);
void orvex_qk_f32(float *out, int out_stride, const float *q, int q_stride, const float *k,
                  int k_stride, int nq, int nk, float scale, int dim);
void orvex_pv_f32(float *out, int out_stride, const float *v, int v_stride, const float *p,
                  int p_stride, int nq, int nk, int dim);
void orvex_axpy_f32(float *y, const float *x, int n, float a);
int orvex_softmax_exact_set(int on);
int orvex_attn_plain_set(int on);

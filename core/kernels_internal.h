// Internal interface of the kernel sources: the row-range record handed from
// the dispatcher to the per-instruction-set kernels, the kernel variants, and
// test hooks. Not used outside core/kernels*.cpp and the kernel tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/kernels.h"

// One row range of one product: rows [r0, r1) of the weight starting at
// `data`, each `row_bytes` long and holding `nb` whole blocks (elements for
// f32, f16 and bf16) of a row of `n` elements.
struct kernels_rows {
    const uint8_t *data;
    size_t row_bytes;
    uint64_t n;
    uint64_t nb;
    const orvex_act *act;
    float *out;
    uint64_t r0;
    uint64_t r1;
};

// Kernel variants. The portable one runs everywhere; the SIMD one is AVX2
// with FMA and F16C on x86-64 (chosen at run time) and NEON on AArch64
// (its integer block products need the dot-product extension, checked at run
// time). Every variant gives the same bits, except that the payload of a NaN
// that a half weight or scale brings in may differ (it is a NaN either way).
enum {
    KERNELS_PORTABLE = 0,
    KERNELS_SIMD = 1,
};

// The variant in use: the best the CPU has, capped by kernels_set_variant.
int kernels_variant(void);
// Caps the variant (tests compare the variants); returns the one now in use.
int kernels_set_variant(int cap);
// Name of the variant in use, for benchmark and test output.
const char *kernels_variant_name(void);

// Current values of the read-once switches (reading them if not yet read).
int kernels_softmax_exact(void);
int kernels_attn_plain(void);

// Exact half to float conversion (NaN payloads kept).
float kernels_f16_to_f32(uint16_t h);

// Float kernels; one copy per variant (suffix _portable, _avx2).
#define KERNELS_FLOAT_DECLS(sfx)                                                              \
    float kernels_dot_##sfx(const float *a, const float *b, int n);                           \
    void kernels_axpy_##sfx(float *y, const float *x, int n, float a);                        \
    void kernels_qk_##sfx(float *out, int out_stride, const float *q, int q_stride,            \
                          const float *k, int k_stride, int nq, int nk, float scale, int dim); \
    void kernels_pv_##sfx(float *out, int out_stride, const float *v, int v_stride,            \
                          const float *p, int p_stride, int nq, int nk, int dim);              \
    void kernels_float_rows_##sfx(uint32_t type, const kernels_rows *k);

KERNELS_FLOAT_DECLS(portable)
#if defined(__x86_64__)
KERNELS_FLOAT_DECLS(avx2)
#endif

// Integer-path row products of the block types (activation block form ready).
void kernels_int_rows_portable(uint32_t type, const kernels_rows *k);
#if defined(__x86_64__)
void kernels_int_rows_avx2(uint32_t type, const kernels_rows *k);
#endif
#if defined(__aarch64__)
void kernels_int_rows_neon(uint32_t type, const kernels_rows *k);
#endif

// The same for 2 to 16 activations at once (q4_0, q4_1 and q8_0, every
// activation's block form ready): out[a x out_stride + r] for activation a
// and each row r of k's range (k->out is not used), each weight block read
// once for all of them, every activation's sum in the steps of the one-row
// kernels.
#if defined(__x86_64__)
void kernels_int_matmul_avx2(uint32_t type, const kernels_rows *k, const orvex_act *acts, int count,
                             float *out, size_t out_stride);
#endif
#if defined(__aarch64__)
void kernels_int_matmul_neon(uint32_t type, const kernels_rows *k, const orvex_act *acts, int count,
                             float *out, size_t out_stride);
#endif

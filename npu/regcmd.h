// NPU data layouts: the sizes derived from a product's shape, the channel-
// group layout of int8 and fp16 activations, the tile layouts of int8, int4
// and fp16 weights, and the packers that lay host data out in them. Also the
// switch-name cache of this module.
//
// Every function takes the shape of the product (orvex_mm_shape, the first
// member of orvex_mm_desc). None allocates. The layout switches
// (ORVEX_NO_KALIGN, ORVEX_A8_STRIDE1, ORVEX_ENTRY_ATOMICS, ORVEX_A_LAYOUT,
// ORVEX_A_GRAN, ORVEX_NPU_PLAIN) are read through this module's name cache:
// the first lookup of each decides for the process, and it must happen on
// one thread before packers run on several.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "npu/job.h"

// The cache of the module `regcmd`.
const char *orvex_regcmd_env(const char *name);

// Offset value of the offset functions for a weight outside the shape.
#define ORVEX_NO_OFFSET ((uint64_t)-1)

// ---------------------------------------------------------------------------
// Sizes and types

// K rounded up to the alignment unit (8 for int4 weights unless
// ORVEX_A8_STRIDE1, else 16, 32 or 8 by activation type); K itself under
// ORVEX_NO_KALIGN. Saturates at 0xffffffff for a k within 31 of 2^32.
uint32_t orvex_k_eff(const orvex_mm_shape *s);

// Bytes of the weight surface: N2 x K_eff elements of 1 byte (int8), half a
// byte (int4) or 2 bytes (fp16), N2 = n rounded up to even. UINT64_MAX when
// that does not fit 64 bits.
uint64_t orvex_weight_bytes(const orvex_mm_shape *s);

// 64-byte buffer entries one input row takes.
uint32_t orvex_entries_per_row(const orvex_mm_shape *s);

// The activation type announced to the NPU: atype, or 2 for int4 weights
// unless ORVEX_A8_STRIDE1.
int32_t orvex_effective_adtype(const orvex_mm_shape *s);

// Byte offset of fp16 weight (r, c): layout 0 row-major, 1 channel groups
// of 8, 2 the 16 x 32 fp16 tile layout. ORVEX_NO_OFFSET for r >= N2, c >= k
// or another layout.
uint64_t orvex_w16_offset(const orvex_mm_shape *s, uint32_t r, uint32_t c, int layout);

// Element index of weight (r, c) in the tile layout of the shape's weight
// type (32 x 32 int8, 32 x 64 for wtype 1, 16 x 32 otherwise).
// ORVEX_NO_OFFSET for r >= N2 or c >= k.
uint64_t orvex_w8_offset(const orvex_mm_shape *s, uint32_t r, uint32_t c);

// Nibble index of int4 weight (r, c) in the 16 x 32 nibble tile layout
// (even: low nibble of byte index / 2). ORVEX_NO_OFFSET for r >= N2 or
// c >= K_eff.
uint64_t orvex_w4_nibble(const orvex_mm_shape *s, uint32_t r, uint32_t c);

// Bytes that `orvex_pack_input` writes for the shape (the extent of its m
// rows in the int8 input layout); a smaller destination is refused.
uint64_t orvex_input_bytes(const orvex_mm_shape *s);

// Bytes that the fp16 input packers write for the shape.
uint64_t orvex_input_f16_bytes(const orvex_mm_shape *s);

// ---------------------------------------------------------------------------
// Activation packers. Each returns 0, or -1 (writing nothing) when `dst` is
// NULL or `dst_bytes` is smaller than the layout's extent.

// Packs m rows of k activation bytes (row-major, each the signed value plus
// 128) in the int8 input layout; `zero` is the input zero point (its low
// byte is used). The bytes after the data hold zero XOR 0x80 (8-bit
// elements) or 0 (16-bit elements).
int32_t orvex_pack_input(const orvex_mm_shape *s, const uint8_t *src, void *dst, uint64_t dst_bytes,
                         int32_t zero);

// Packs m rows of k floats (row i at x + i x stride) as halves in the fp16
// input layout, zeroing the rest of `dst_bytes`.
int32_t orvex_pack_input_f16_stride(const orvex_mm_shape *s, const float *x, size_t stride, void *dst,
                                    uint64_t dst_bytes);
int32_t orvex_pack_input_f16(const orvex_mm_shape *s, const float *x, void *dst, uint64_t dst_bytes);

// Pieces of the fp16 input pack for the worker pool: the number of whole
// 8-channel groups when m > 1 (0: pack serially, also under
// ORVEX_NPU_PLAIN); the edges (zeroing after the whole groups and the
// partial last group of every row); and whole groups first .. first +
// count - 1 of every row (groups past floor(k / 8) are ignored). Edges once
// plus groups over all ranges give the bytes of orvex_pack_input_f16_stride;
// the groups' bytes lie inside the extent that the edges checked.
uint32_t orvex_pack_input_f16_ngroups(const orvex_mm_shape *s);
int32_t orvex_pack_input_f16_edges(const orvex_mm_shape *s, const float *x, size_t stride, void *dst,
                                   uint64_t dst_bytes);
void orvex_pack_input_f16_groups(const orvex_mm_shape *s, const float *x, size_t stride, void *dst,
                                 uint32_t first, uint32_t count);

// ---------------------------------------------------------------------------
// Weight packers

// Packs weight rows first .. first + count - 1 (rows past n are ignored) of
// a row-major source of k bytes a row into `dst`, an orvex_weight_bytes
// buffer the caller zeroed. int8: each byte is the weight plus 128. int4:
// the low nibble is the weight; a 32-column chunk that would reach
// orvex_weight_bytes is skipped with the rest of its row. Other weight
// types write nothing. Disjoint row ranges may run concurrently.
void orvex_pack_weights_rows(const orvex_mm_shape *s, const uint8_t *src, void *dst, uint32_t first,
                             uint32_t count);

// Zeroes orvex_weight_bytes(s) bytes of `dst`, then packs every row.
void orvex_pack_weights(const orvex_mm_shape *s, const uint8_t *src, void *dst);

// Zeroes `dst_bytes`, then writes every weight (r < n, c < k) of a row-major
// float matrix as a half at orvex_w16_offset(s, r, c, layout) when both
// bytes fit.
void orvex_pack_weights_f16(const orvex_mm_shape *s, const float *x, void *dst, uint64_t dst_bytes,
                            int layout);

// ---------------------------------------------------------------------------
// fp16 key and value surfaces: fp16 weight surfaces (wtype 2, atype 2) of
// K inputs by N outputs in the tile layout, each orvex_weight_bytes of
// {1, K, N, 2, 2} long.

// Writes the K floats of `x` as weight row `row`; nothing when row >= N2.
void orvex_fp16_pack_krow(uint16_t *surface, uint32_t K, uint32_t N, uint32_t row, const float *x);

// Writes the N floats of `x` as input column `col`; nothing when col >= K.
void orvex_fp16_pack_vcol(uint16_t *surface, uint32_t K, uint32_t N, uint32_t col, const float *x);

// Re-lays a V surface of K_old positions as one of K_new positions, keeping
// the first `used` columns; `dst` may equal `src` or be a zeroed surface.
// -1 (nothing moved) unless both are given, N > 0, used > 0,
// K_new >= K_old >= used and both K_eff are multiples of 32.
int32_t orvex_fp16_regrow_vcols(uint16_t *dst, uint32_t K_new, const uint16_t *src, uint32_t K_old,
                                uint32_t N, uint32_t used);

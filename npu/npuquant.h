// Quantised NPU tensors: a model weight turned into 8-bit or 4-bit integer
// codes with float scales per row or per group of columns, the CPU
// reference of the NPU's integer product, the simulated int8 output and its
// report, and the weight cache that keeps quantised tensors across runs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/gguf.h"

struct orvex_act;

// One weight quantised for the NPU. npu_tensor_build fills it,
// npu_tensor_free empties it.
//
// codes: rows x npu_q_stride_t bytes. 8-bit: one code per column,
// -127..127. 4-bit: column c in byte c/2, even column in the low nibble,
// odd column in the high nibble, each a two's complement value -8..7; with
// an odd K the high nibble of a row's last byte is 0.
// scales: rows x groups floats, group g of row r at r * groups + g; a weight
// is code x scale (a 4-bit scale may be negative).
struct npu_tensor {
    int8_t *codes;
    uint32_t int4;          // 1 for 4-bit codes, 0 for 8-bit
    float *scales;
    uint64_t group;         // group width in columns; K for 8-bit tensors
    float *awq;             // K column factors, or NULL
    uint64_t awq_hash;      // fingerprint of the factors, 0 without them
    double *calib_sums;     // K sums of |x| over noted activations, or NULL
    uint64_t calib_count;   // activation vectors noted
    float *calib_x;         // raw activation vectors, K floats each, or NULL
    uint32_t calib_x_count; // raw vectors kept
    uint32_t calib_x_cap;   // raw vectors calib_x has room for
    int32_t *row_sums;      // sum of each row's codes
    uint64_t rows;          // N, the tensor's second extent
    uint64_t k;             // K, the row length
    double quant_error;     // relative RMS error (ORVEX_NPU_RMS), else 0
    float out_scale;        // simulated int8 output: calibrated scale
    float act_scale_ref;    // activation scale seen while calibrating
    double clip_sum;        // sum over calls of the share of clipped outputs
    uint64_t calls;         // calls of npu_quantise_output
    float min_peak;         // smallest per-call largest |y|
    float max_peak;         // largest per-call largest |y|
    char name[80];          // the source tensor's name, NUL-terminated
};

// Quantises w into t (t's previous contents are overwritten, not freed).
// Returns 0 on success, -1 when memory ran out or w's data cannot be read
// (t is then freed and zeroed).
int npu_tensor_build(npu_tensor *t, const gguf_tensor_info *w);
// Frees every array of t and zeroes the record; NULL is allowed.
void npu_tensor_free(npu_tensor *t);

// Bytes per row of t's codes.
uint64_t npu_q_stride_t(const npu_tensor *t);
// 1 when 4-bit weights are on and ORVEX_NPU_W4_ONLY is unset; read once.
int npu_q_packed(void);
// (k + 1) / 2 when npu_q_packed() is 1, else k.
uint64_t npu_q_stride(uint64_t k);

// 1 when t's codes are midrise 4-bit codes (each stands for code + 0.5
// steps): a 4-bit tensor built with ORVEX_NPU_W4_MIDRISE on. Every product
// of such a tensor adds half a step times the activation's sum.
int npu_q_midrise(const npu_tensor *t);

// Groups per row of t (1 when its group width is 0).
uint64_t npu_q_groups(const npu_tensor *t);

// The group width the quantiser uses for a 4-bit tensor of row length k,
// asked for g0 (ORVEX_NPU_W4_GROUP, k when unset) with or without fitting.
uint64_t npu_group_width(uint64_t k, int64_t g0, int fit);

// CPU reference of the NPU product: y[r] for r in [row0, row0 + n), y
// indexed by absolute row; nothing else of y is written. Reads the
// activation's whole-vector int8 form (made beforehand with orvex_act_q1)
// or, with AWQ factors, its floats. Writes only t's calibration fields, and
// only from the range that starts at row 0. Safe over disjoint row ranges
// at the same time.
void npu_matvec(npu_tensor *t, const orvex_act *act, float *y, uint64_t row0, uint64_t n);

// Adds one activation vector to t's calibration fields.
void npu_calib_note(npu_tensor *t, const orvex_act *act);

// ORVEX_NPU_OUT8 as an integer, 0 when unset; read once.
int npu_out8_mode(void);
// Simulates an int8 output on y[0..n) in place (mode <= 0 does nothing).
void npu_quantise_output(npu_tensor *t, float *y, uint64_t n, int mode, float act_scale);
// Prints the output-quantisation table of n tensors to standard error.
void npu_report(const npu_tensor *t, unsigned n);

// Weight cache: hands over a cache path and stamp (NULL path: the
// environment decides again). Closes any open cache file first.
void orvex_wcache_use(const char *path, const char *stamp);
// While on, builds neither read nor write the weight cache: the cache
// choice, and any file open on it, stay as they are for the builds after.
// Returns the setting it replaces, for the caller to put back.
int orvex_wcache_bypass(int on);

// Size of the weight-cache header in bytes.
#define NPU_WCACHE_HEADER 88

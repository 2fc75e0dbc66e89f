// Shared between the quantiser and the weight cache: the header's flag
// bits, the cache steps of a build and a bounded reader for side files.
#pragma once

#include <stdint.h>
#include <stdio.h>

struct npu_tensor;

// The weight-cache header's settings word: the first tensor's group width
// in bits 0-58 and one bit per quantiser switch that changes the codes.
#define NPU_WC_SYM (1ull << 59)
#define NPU_WC_CLIP (1ull << 60)
#define NPU_WC_FIT (1ull << 61)
#define NPU_WC_PACKED (1ull << 62)
#define NPU_WC_MIDRISE (1ull << 63)
#define NPU_WC_GROUP_MASK ((1ull << 59) - 1)

// The cache step before quantising: acts on the cache choice once and,
// while a cache file is being read, reads t's record. Returns 1 when t's
// codes, scales and row sums were filled from the cache, else 0. t must
// have its name, width, group, shape and arrays set. `flags` holds the
// NPU_WC_ bits of this build.
int npu_wcache_read(npu_tensor *t, uint64_t flags);
// The cache step after quantising: appends t's record while a cache file
// is being written.
void npu_wcache_append(const npu_tensor *t);

// A side file read with its size known, so that every count and size in
// it is checked against the bytes left before anything is read, skipped or
// allocated for it.
struct npu_side_file {
    FILE *f;
    uint64_t size;
    uint64_t pos;
};

// Opens a regular file for reading. 0, or -1 (nothing open).
int npu_side_open(npu_side_file *s, const char *path);
void npu_side_close(npu_side_file *s);
uint64_t npu_side_left(const npu_side_file *s);
// Reads n bytes: 0 when all arrived, -1 otherwise (nothing is read when n
// is more than the bytes left).
int npu_side_read(npu_side_file *s, void *dst, uint64_t n);
// Steps over n bytes: 0, or -1 when fewer are left (the position is kept).
int npu_side_skip(npu_side_file *s, uint64_t n);
// Reads a u64 stored little-endian.
int npu_side_u64(npu_side_file *s, uint64_t *v);

// Little-endian u64 in memory.
uint64_t npu_le64(const uint8_t *p);
void npu_put_le64(uint8_t *p, uint64_t v);

// n x m without wrapping: 0 and the product in *out, or -1.
int npu_mul_u64(uint64_t n, uint64_t m, uint64_t *out);

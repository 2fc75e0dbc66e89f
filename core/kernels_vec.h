// Portable vector types and helpers of the kernel sources (GCC vector
// extensions: SSE or AVX on x86-64, NEON on AArch64). Included by each kernel
// source inside the region compiled for its instruction set.
#pragma once

#include <stdint.h>
#include <string.h>

typedef float kv4f __attribute__((vector_size(16)));
typedef int32_t kv4i __attribute__((vector_size(16)));
typedef uint32_t kv4u __attribute__((vector_size(16)));
typedef int8_t kv16c __attribute__((vector_size(16)));
typedef uint8_t kv16b __attribute__((vector_size(16)));

#if defined(__aarch64__)
// GCC keeps 32-byte vectors in memory on AArch64, so the 8-lane type is a
// pair of NEON registers there: lanes 0-3 and 4-7.
#include <arm_neon.h>

struct kv8f {
    float32x4_t lo, hi;
};

static inline kv8f kv8_load(const float *p) { return kv8f{vld1q_f32(p), vld1q_f32(p + 4)}; }

static inline void kv8_store(float *p, kv8f v) {
    vst1q_f32(p, v.lo);
    vst1q_f32(p + 4, v.hi);
}

static inline kv8f kv8_splat(float a) { return kv8f{vdupq_n_f32(a), vdupq_n_f32(a)}; }

static inline kv8f kv8_add(kv8f a, kv8f b) {
    return kv8f{vaddq_f32(a.lo, b.lo), vaddq_f32(a.hi, b.hi)};
}

// The reduction every float dot ends with: lanes 0-3 (the first accumulator)
// and 4-7 (the second) added lane by lane, then ((l0 + l1) + (l2 + l3)).
static inline float kv8_reduce(kv8f acc) {
    const float32x4_t s = vaddq_f32(acc.lo, acc.hi);
    const float32x4_t p = vpaddq_f32(s, s);
    return vgetq_lane_f32(p, 0) + vgetq_lane_f32(p, 1);
}

#else

typedef float kv8f __attribute__((vector_size(32)));
typedef uint32_t kv8u __attribute__((vector_size(32)));
typedef uint16_t kv8h __attribute__((vector_size(16)));

static inline kv8f kv8_load(const float *p) {
    kv8f v;
    memcpy(&v, p, sizeof v);
    return v;
}

static inline void kv8_store(float *p, kv8f v) { memcpy(p, &v, sizeof v); }

static inline kv8f kv8_splat(float a) { return kv8f{a, a, a, a, a, a, a, a}; }

static inline kv8f kv8_add(kv8f a, kv8f b) { return a + b; }

// The reduction every float dot ends with: lanes 0-3 (the first accumulator)
// and 4-7 (the second) added lane by lane, then ((l0 + l1) + (l2 + l3)).
static inline float kv8_reduce(kv8f acc) {
    const kv4f lo = {acc[0], acc[1], acc[2], acc[3]};
    const kv4f hi = {acc[4], acc[5], acc[6], acc[7]};
    const kv4f s = lo + hi;
    return (s[0] + s[1]) + (s[2] + s[3]);
}

// Eight int8 codes as floats, lane by lane (the instruction-set sources
// have faster forms; GCC's vector conversions of narrow types go through
// scalars).
static inline kv8f kv8_from_i8_lanes(const int8_t *p) {
    kv8f v;
    for (int i = 0; i < 8; i++) v[i] = (float)p[i];
    return v;
}

// Eight bf16 values, each the upper half of a float, lane by lane.
static inline kv8f kv8_bf16_lanes(const uint8_t *p) {
    kv8u u;
    for (int i = 0; i < 8; i++) u[i] = (uint32_t)(p[2 * i] | (p[2 * i + 1] << 8)) << 16;
    return (kv8f)u;
}

// Eight halves converted exactly: exponent and mantissa moved into float
// position and scaled by 2^112 (exact for normal and subnormal halves alike),
// with the all-ones exponent mapped to infinity or NaN, payload kept.
static inline kv8f kv8_f16_bits(const uint8_t *p) {
    kv8h h16;
    memcpy(&h16, p, sizeof h16);
    const kv8u h = __builtin_convertvector(h16, kv8u);
    const kv8u sign = (h & 0x8000u) << 16;
    const kv8u em = (h & 0x7fffu) << 13;
    const kv8f scaled = (kv8f)em * kv8_splat(0x1p112f);
    const kv8u special = (kv8u)((h & 0x7c00u) == 0x7c00u);
    const kv8u bits = (special & (em | 0x7f800000u)) | (~special & (kv8u)scaled);
    return (kv8f)(bits | sign);
}

#endif

// One half converted the same way.
static inline float kv_f16_to_f32(uint16_t h) {
    const uint32_t em = (uint32_t)(h & 0x7fffu) << 13;
    uint32_t bits;
    if ((h & 0x7c00u) == 0x7c00u) {
        bits = em | 0x7f800000u;
    } else {
        float f;
        memcpy(&f, &em, 4);
        f = f * 0x1p112f;
        memcpy(&bits, &f, 4);
    }
    bits |= (uint32_t)(h & 0x8000u) << 16;
    float r;
    memcpy(&r, &bits, 4);
    return r;
}

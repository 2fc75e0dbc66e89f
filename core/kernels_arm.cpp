// The AArch64 integer block products with the NEON dot-product instructions
// (ARMv8.2 dotprod), compiled for that extension only inside the region below
// and entered only after the dispatcher in kernels.cpp has found it in the
// CPU's hardware capabilities. The sums are exact, so they give the same bits
// as the portable ones. The float kernels on AArch64 are the portable vector
// code, which is NEON already.
#if defined(__aarch64__)

#include <stdint.h>
#include <string.h>

#include <arm_neon.h>

#include "core/kernels_internal.h"

#pragma GCC push_options
#pragma GCC target("arch=armv8.2-a+dotprod")

// Multiplies rows of block-quantised weights by int8 activation blocks. For each block the integer
// dot product is taken exactly, converted to float, scaled by the activation's block scale and the
// weight block's half-precision scale, and added to the row's running sum in block order. The two
// entry points at the end of each half switch on the weight type: one serves a single activation
// and writes through the row record, the other serves several and writes to a strided output. Both
// only read the activation's block form, so its codes, scales and, for q4_1, rounded sums must be
// filled in beforehand.
static inline uint16_t a_u16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }

// The same exact half conversion as the portable kernels.
static inline float a_half(const uint8_t *p) {
    const uint16_t h = a_u16(p);
    // Puts the half's exponent and mantissa in the float's fields but leaves the exponent bias
    // uncorrected. For 0x3c00 this gives exponent field 15, which reads as 2^-112; the
    // multiplication by 2^112 below makes it 1.0.
    const uint32_t em = (uint32_t)(h & 0x7fffu) << 13;
    uint32_t bits;
    // An all-ones exponent needs its own branch, because scaling would turn infinity into the
    // finite value 65536.
    if ((h & 0x7c00u) == 0x7c00u) {
        bits = em | 0x7f800000u;
    } else {
        float f;
        memcpy(&f, &em, 4);
        // Subnormal halves need no case of their own: 0x0001 becomes the subnormal float 2^-136,
        // and the product is 2^-24. This relies on subnormal inputs not being flushed to zero.
        f = f * 0x1p112f;
        memcpy(&bits, &f, 4);
    }
    bits |= (uint32_t)(h & 0x8000u) << 16;
    float r;
    memcpy(&r, &bits, 4);
    return r;
}

static inline float32x4_t a_half4(const uint8_t *p0, const uint8_t *p1, const uint8_t *p2,
                                  const uint8_t *p3) {
    // Lane u belongs to row u, matching the lane order of the integer sums from a_hsum4.
    const float v[4] = {a_half(p0), a_half(p1), a_half(p2), a_half(p3)};
    return vld1q_f32(v);
}

// Codes of one 32-element block (two 16-byte halves) times activation codes,
// as four int32 partial sums.
static inline int32x4_t a_dot32(int8x16_t w0, int8x16_t w1, int8x16_t a0, int8x16_t a1) {
    // Each int32 lane gathers eight byte products, at most 8 x 128 x 128 = 131072 in size, so it
    // cannot overflow.
    return vdotq_s32(vdotq_s32(vdupq_n_s32(0), w0, a0), w1, a1);
}

static inline int32x4_t a_hsum4(int32x4_t p0, int32x4_t p1, int32x4_t p2, int32x4_t p3) {
    // The first pairwise adds leave two half sums per row, the second joins them, so lane i of the
    // result is the total of input i.
    return vpaddq_s32(vpaddq_s32(p0, p1), vpaddq_s32(p2, p3));
}

// One row's block: its codes (signed) in element order.
static inline void a_codes(uint32_t type, const uint8_t *blk, int8x16_t *w0, int8x16_t *w1) {
    if (type == GGML_TYPE_Q8_0) {
        *w0 = vld1q_s8((const int8_t *)(blk + 2));
        *w1 = vld1q_s8((const int8_t *)(blk + 18));
        return;
    }
    // The codes follow a 2-byte scale in q4_0, and a 2-byte scale plus a 2-byte minimum in q4_1.
    const uint8x16_t v = vld1q_u8(blk + (type == GGML_TYPE_Q4_0 ? 2 : 4));
    // Low nibbles are elements 0-15 and high nibbles 16-31. In q4_0, a first byte of 0x3a gives
    // element 0 the code 10 - 8 = 2 and element 16 the code 3 - 8 = -5.
    int8x16_t lo = vreinterpretq_s8_u8(vandq_u8(v, vdupq_n_u8(15)));
    int8x16_t hi = vreinterpretq_s8_u8(vshrq_n_u8(v, 4));
    // q4_1 codes stay at 0..15, since that type's offset is carried by its minimum, applied later
    // in float.
    if (type == GGML_TYPE_Q4_0) {
        lo = vsubq_s8(lo, vdupq_n_s8(8));
        hi = vsubq_s8(hi, vdupq_n_s8(8));
    }
    *w0 = lo;
    *w1 = hi;
}

// q4_0, q4_1 and q8_0: four rows at a time, one lane of the float sum per row.
static inline __attribute__((always_inline)) void a_small_rows(uint32_t type,
                                                               const kernels_rows *k) {
    const int8_t *aq = k->act->q;
    const float *as = k->act->scale;
    const float *am = k->act->qsum;  // rounded block sums (see the portable loop)
    const uint64_t nb = k->nb;
    const size_t bb = type == GGML_TYPE_Q8_0 ? 34 : (type == GGML_TYPE_Q4_0 ? 18 : 20);
    for (uint64_t r = k->r0; r < k->r1; r += 4) {
        const uint8_t *w[4];
        for (int u = 0; u < 4; u++) {
            // A short last group repeats the final row so that no lane reads beyond the range.
            // With rows 0 to 5, the second group is 4, 5, 5, 5.
            const uint64_t rr = r + u < k->r1 ? r + u : k->r1 - 1;
            w[u] = k->data + rr * k->row_bytes;
        }
        float32x4_t acc = vdupq_n_f32(0.0f);
        for (uint64_t b = 0; b < nb; b++) {
            const size_t off = bb * b;
            const int8x16_t a0 = vld1q_s8(aq + 32 * b);
            const int8x16_t a1 = vld1q_s8(aq + 32 * b + 16);
            int32x4_t p[4];
            for (int u = 0; u < 4; u++) {
                int8x16_t w0, w1;
                a_codes(type, w[u] + off, &w0, &w1);
                p[u] = a_dot32(w0, w1, a0, a1);
            }
            const int32x4_t isum = a_hsum4(p[0], p[1], p[2], p[3]);
            const float32x4_t d = a_half4(w[0] + off, w[1] + off, w[2] + off, w[3] + off);
            const float32x4_t f = vmulq_f32(vdupq_n_f32(as[b]), d);
            // A block total is at most 2^19 in size, so its conversion to float is exact. The
            // scales are multiplied together first; regrouping these products, or fusing them with
            // the additions, would change the rounding.
            float32x4_t t = vmulq_f32(f, vcvtq_f32_s32(isum));
            if (type == GGML_TYPE_Q4_1) {
                const float32x4_t m =
                    a_half4(w[0] + off + 2, w[1] + off + 2, w[2] + off + 2, w[3] + off + 2);
                t = vaddq_f32(vmulq_f32(m, vdupq_n_f32(am[b])), t);
            }
            acc = vaddq_f32(acc, t);
        }
        float s[4];
        vst1q_f32(s, acc);
        // Drops the lanes that hold repeated rows.
        for (int u = 0; u < 4 && r + u < k->r1; u++) k->out[r + u] = s[u];
    }
}

// q6_K, one row at a time, groups of 16 in order.
static void a_q6_k_rows(const kernels_rows *k) {
    const int8_t *aq = k->act->q;
    const float *as = k->act->scale;
    const uint64_t nb = k->nb;
    const uint8x16_t m4 = vdupq_n_u8(15);
    const uint8x16_t m2 = vdupq_n_u8(3);
    const int8x16_t b32 = vdupq_n_s8(32);
    for (uint64_t r = k->r0; r < k->r1; r++) {
        const uint8_t *row = k->data + r * k->row_bytes;
        float acc = 0.0f;
        for (uint64_t b = 0; b < nb; b++) {
            // A block is 210 bytes for 256 elements: 128 bytes of low nibbles, 64 of upper bit
            // pairs, 16 signed group scales and a half scale at 208. It spans eight 32-element
            // activation blocks, hence the steps of 256 codes and 8 scales.
            const uint8_t *blk = row + 210 * b;
            const int8_t *sc = (const int8_t *)(blk + 192);
            const float d = a_half(blk + 208);
            const int8_t *a = aq + 256 * b;
            const float *sa = as + 8 * b;
            int32_t isum[16];
            for (int h = 0; h < 2; h++) {
                for (int part = 0; part < 2; part++) {
                    const uint8x16_t ql0 = vld1q_u8(blk + 64 * h + 16 * part);
                    const uint8x16_t ql1 = vld1q_u8(blk + 64 * h + 32 + 16 * part);
                    const uint8x16_t qh = vld1q_u8(blk + 128 + 32 * h + 16 * part);
                    uint8x16_t q[4];
                    // Each byte of qh supplies the top two bits of four elements that lie 32
                    // apart, one per q[s]. Low nibble 10 with upper bits 2 gives 10 + 32 = 42, and
                    // 42 - 32 = 10 after the bias is removed.
                    q[0] = vorrq_u8(vandq_u8(ql0, m4), vshlq_n_u8(vandq_u8(qh, m2), 4));
                    q[1] = vorrq_u8(vandq_u8(ql1, m4),
                                    vshlq_n_u8(vandq_u8(vshrq_n_u8(qh, 2), m2), 4));
                    q[2] = vorrq_u8(vshrq_n_u8(ql0, 4),
                                    vshlq_n_u8(vandq_u8(vshrq_n_u8(qh, 4), m2), 4));
                    q[3] = vorrq_u8(vshrq_n_u8(ql1, 4), vshlq_n_u8(vshrq_n_u8(qh, 6), 4));
                    for (int s = 0; s < 4; s++) {
                        const int8x16_t w = vsubq_s8(vreinterpretq_s8_u8(q[s]), b32);
                        const int8x16_t av = vld1q_s8(a + 128 * h + 32 * s + 16 * part);
                        // The index is the group's place in element order: h = 1, s = 2, part = 1
                        // fills group 13, whose activation codes start at 128 + 64 + 16 = 208 = 13
                        // x 16.
                        isum[8 * h + 2 * s + part] =
                            vaddvq_s32(vdotq_s32(vdupq_n_s32(0), w, av));
                    }
                }
            }
            // The sums above are produced out of group order, so they are stored first and added
            // here from group 0 to 15; float addition depends on that order.
            for (int g = 0; g < 16; g++) {
                // Two 16-element groups share one activation block, so groups 12 and 13 both use
                // sa[6].
                const float f = ((float)sc[g] * d) * sa[g >> 1];
                const float t = f * (float)isum[g];
                acc = acc + t;
            }
        }
        k->out[r] = acc;
    }
}

void kernels_int_rows_neon(uint32_t type, const kernels_rows *k) {
    // Passing the type as a constant to the always-inlined body lets its per-type tests be
    // resolved at compile time. Types not listed leave the output untouched.
    switch (type) {
    case GGML_TYPE_Q8_0: a_small_rows(GGML_TYPE_Q8_0, k); break;
    case GGML_TYPE_Q4_0: a_small_rows(GGML_TYPE_Q4_0, k); break;
    case GGML_TYPE_Q4_1: a_small_rows(GGML_TYPE_Q4_1, k); break;
    case GGML_TYPE_Q6_K: a_q6_k_rows(k); break;
    default: break;
    }
}

// Several activations: tiles of four rows by four activations, each block
// of the four rows unpacked once and met by each activation in turn, each
// activation's four row sums in the float steps of a_small_rows.
static inline __attribute__((always_inline)) void am_rows(uint32_t type, const kernels_rows *k,
                                                          const orvex_act *acts, int count,
                                                          float *out, size_t os) {
    const uint64_t nb = k->nb;
    const size_t bb = type == GGML_TYPE_Q8_0 ? 34 : (type == GGML_TYPE_Q4_0 ? 18 : 20);
    for (uint64_t r = k->r0; r < k->r1; r += 4) {
        const uint8_t *w[4];
        for (int u = 0; u < 4; u++) {
            const uint64_t rr = r + u < k->r1 ? r + u : k->r1 - 1;
            w[u] = k->data + rr * k->row_bytes;
        }
        for (int a0 = 0; a0 < count; a0 += 4) {
            const int na = count - a0 < 4 ? count - a0 : 4;
            const orvex_act *A[4];
            // A short last tile repeats its final activation to keep four lanes of work. With six
            // activations, the second tile is 4, 5, 5, 5, and only the first na results are
            // stored.
            for (int t = 0; t < 4; t++) A[t] = &acts[a0 + (t < na ? t : na - 1)];
            float32x4_t acc[4] = {vdupq_n_f32(0.0f), vdupq_n_f32(0.0f), vdupq_n_f32(0.0f),
                                  vdupq_n_f32(0.0f)};
            for (uint64_t b = 0; b < nb; b++) {
                const size_t off = bb * b;
                int8x16_t w0[4], w1[4];
                for (int u = 0; u < 4; u++) a_codes(type, w[u] + off, &w0[u], &w1[u]);
                const float32x4_t d = a_half4(w[0] + off, w[1] + off, w[2] + off, w[3] + off);
                float32x4_t m = vdupq_n_f32(0.0f);
                if (type == GGML_TYPE_Q4_1)
                    m = a_half4(w[0] + off + 2, w[1] + off + 2, w[2] + off + 2, w[3] + off + 2);
                for (int t = 0; t < 4; t++) {
                    const int8x16_t a0v = vld1q_s8(A[t]->q + 32 * b);
                    const int8x16_t a1v = vld1q_s8(A[t]->q + 32 * b + 16);
                    int32x4_t p[4];
                    for (int u = 0; u < 4; u++) p[u] = a_dot32(w0[u], w1[u], a0v, a1v);
                    const int32x4_t isum = a_hsum4(p[0], p[1], p[2], p[3]);
                    const float32x4_t f = vmulq_f32(vdupq_n_f32(A[t]->scale[b]), d);
                    float32x4_t tt = vmulq_f32(f, vcvtq_f32_s32(isum));
                    if (type == GGML_TYPE_Q4_1)
                        tt = vaddq_f32(vmulq_f32(m, vdupq_n_f32(A[t]->qsum[b])), tt);
                    acc[t] = vaddq_f32(acc[t], tt);
                }
            }
            for (int t = 0; t < na; t++) {
                float s[4];
                vst1q_f32(s, acc[t]);
                // Rows are indexed by their absolute number, not relative to r0, so separate row
                // ranges can fill the same output.
                float *o = out + (size_t)(a0 + t) * os;
                for (int u = 0; u < 4 && r + u < k->r1; u++) o[r + u] = s[u];
            }
        }
    }
}

void kernels_int_matmul_neon(uint32_t type, const kernels_rows *k, const orvex_act *acts, int count,
                             float *out, size_t out_stride) {
    // q6_K has no case here and would leave the output unwritten; it is handled by
    // kernels_int_rows_neon, one activation at a time.
    switch (type) {
    case GGML_TYPE_Q8_0: am_rows(GGML_TYPE_Q8_0, k, acts, count, out, out_stride); break;
    case GGML_TYPE_Q4_0: am_rows(GGML_TYPE_Q4_0, k, acts, count, out, out_stride); break;
    case GGML_TYPE_Q4_1: am_rows(GGML_TYPE_Q4_1, k, acts, count, out, out_stride); break;
    default: break;
    }
}

#pragma GCC pop_options

#endif

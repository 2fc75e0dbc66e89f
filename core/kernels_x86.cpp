// The x86-64 SIMD kernels: AVX2 with FMA and F16C, compiled for those
// extensions only inside the region below and entered only after the
// dispatcher in kernels.cpp has found them on the CPU. The float kernels are
// the shared portable source with 8-lane fused multiply-adds; the integer
// block products use byte multiply-adds whose sums are exact, so they give
// the same bits as the portable ones.
#if defined(__x86_64__)

#include <stdint.h>
#include <string.h>

#include <immintrin.h>

#include "core/kernels_internal.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma,f16c"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

#include "core/kernels_vec.h"

static inline kv8f kv8_fma(kv8f a, kv8f b, kv8f c) {
    return (kv8f)_mm256_fmadd_ps((__m256)a, (__m256)b, (__m256)c);
}

static inline kv8f kv8_load_f16(const uint8_t *p) {
    return (kv8f)_mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)(const void *)p));
}

static inline kv8f kv8_from_i8(const int8_t *p) {
    return (kv8f)_mm256_cvtepi32_ps(
        _mm256_cvtepi8_epi32(_mm_loadl_epi64((const __m128i *)(const void *)p)));
}

static inline kv8f kv8_load_bf16(const uint8_t *p) {
    return (kv8f)_mm256_slli_epi32(
        _mm256_cvtepu16_epi32(_mm_loadu_si128((const __m128i *)(const void *)p)), 16);
}

static inline kv4f kv4_half4(const uint8_t *p0, const uint8_t *p1, const uint8_t *p2,
                             const uint8_t *p3) {
    const short h0 = (short)(p0[0] | (p0[1] << 8)), h1 = (short)(p1[0] | (p1[1] << 8));
    const short h2 = (short)(p2[0] | (p2[1] << 8)), h3 = (short)(p3[0] | (p3[1] << 8));
    return (kv4f)_mm_cvtph_ps(_mm_setr_epi16(h0, h1, h2, h3, 0, 0, 0, 0));
}

// Four kv8_reduce results at once: lo + hi of each input, then the pairwise
// horizontal adds ((l0 + l1) + (l2 + l3)).
static inline kv4f kv8_reduce4(kv8f a0, kv8f a1, kv8f a2, kv8f a3) {
    const __m256 s01 = _mm256_add_ps(_mm256_permute2f128_ps((__m256)a0, (__m256)a1, 0x20),
                                     _mm256_permute2f128_ps((__m256)a0, (__m256)a1, 0x31));
    const __m256 s23 = _mm256_add_ps(_mm256_permute2f128_ps((__m256)a2, (__m256)a3, 0x20),
                                     _mm256_permute2f128_ps((__m256)a2, (__m256)a3, 0x31));
    const __m256 h = _mm256_hadd_ps(s01, s23);
    const __m256 h2 = _mm256_hadd_ps(h, h);
    const __m256 r = _mm256_permutevar8x32_ps(h2, _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5));
    return (kv4f)_mm256_castps256_ps128(r);
}

#define KERNELS_SFX avx2
#include "core/kernels_float.inc"
#undef KERNELS_SFX

// ---------------------------------------------------------------------------
// Integer block products. Partial sums are 8 lanes of int32, lane i holding
// elements 4i..4i+3; the byte products never saturate: |code| <= 128 against
// |activation| <= 127 in pairs gives at most 32512.

static inline uint16_t x_u16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }

static inline __m256i x_ones16(void) { return _mm256_set1_epi16(1); }

// Signed codes times activation codes.
static inline __m256i x_dot_s8(__m256i w, __m256i a) {
    const __m256i aw = _mm256_sign_epi8(w, w);
    const __m256i sa = _mm256_sign_epi8(a, w);
    return _mm256_madd_epi16(_mm256_maddubs_epi16(aw, sa), x_ones16());
}

// Unsigned codes (0..63) times activation codes.
static inline __m256i x_dot_u8(__m256i w, __m256i a) {
    return _mm256_madd_epi16(_mm256_maddubs_epi16(w, a), x_ones16());
}

// The 32 nibbles of a q4 block in element order (low nibbles first).
static inline __m256i x_nibbles(const uint8_t *qs) {
    const __m128i v = _mm_loadu_si128((const __m128i *)(const void *)qs);
    const __m128i m = _mm_set1_epi8(15);
    return _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(v, 4), m), _mm_and_si128(v, m));
}

// Four rows' partial sums to their four totals.
static inline __m128i x_hsum4(__m256i p0, __m256i p1, __m256i p2, __m256i p3) {
    const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(p0, p1), _mm256_hadd_epi32(p2, p3));
    return _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
}

static inline __m128 x_half4(const uint8_t *p0, const uint8_t *p1, const uint8_t *p2,
                             const uint8_t *p3) {
    return _mm_cvtph_ps(_mm_setr_epi16((short)x_u16(p0), (short)x_u16(p1), (short)x_u16(p2),
                                       (short)x_u16(p3), 0, 0, 0, 0));
}

static inline __m256i x_load32(const void *p) {
    return _mm256_loadu_si256((const __m256i *)p);
}

static inline void x_store_rows(const kernels_rows *k, uint64_t r, __m128 acc) {
    float s[4];
    _mm_storeu_ps(s, acc);
    for (int u = 0; u < 4 && r + u < k->r1; u++) k->out[r + u] = s[u];
}

// Row pointers of a group of four (the last row repeated past the range),
// and the rows of the next group, which the loop prefetches as it goes: the
// rows of a group are short streams that the hardware prefetcher picks up
// late. Prefetches stay on rows of the range.
static inline void x_row_ptrs(const kernels_rows *k, uint64_t r, const uint8_t **w,
                              const uint8_t **pf) {
    for (int u = 0; u < 4; u++) {
        const uint64_t rr = r + u < k->r1 ? r + u : k->r1 - 1;
        const uint64_t nr = r + 4 + u < k->r1 ? r + 4 + u : rr;
        w[u] = k->data + rr * k->row_bytes;
        pf[u] = k->data + nr * k->row_bytes;
    }
}

// q8_0: four rows at a time, one lane of the float sum per row, so each row
// takes exactly the portable sequence of float steps.
static void x_q8_0_rows(const kernels_rows *k) {
    const int8_t *aq = k->act->q;
    const float *as = k->act->scale;
    const uint64_t nb = k->nb;
    for (uint64_t r = k->r0; r < k->r1; r += 4) {
        const uint8_t *w[4], *pf[4];
        x_row_ptrs(k, r, w, pf);
        __m128 acc = _mm_setzero_ps();
        for (uint64_t b = 0; b < nb; b++) {
            const size_t off = 34 * b;
            for (int u = 0; u < 4; u++) _mm_prefetch((const char *)(pf[u] + off), _MM_HINT_T0);
            const __m256i a = x_load32(aq + 32 * b);
            const __m128i isum = x_hsum4(x_dot_s8(x_load32(w[0] + off + 2), a),
                                         x_dot_s8(x_load32(w[1] + off + 2), a),
                                         x_dot_s8(x_load32(w[2] + off + 2), a),
                                         x_dot_s8(x_load32(w[3] + off + 2), a));
            const __m128 d = x_half4(w[0] + off, w[1] + off, w[2] + off, w[3] + off);
            const __m128 f = _mm_mul_ps(_mm_set1_ps(as[b]), d);
            acc = _mm_add_ps(acc, _mm_mul_ps(f, _mm_cvtepi32_ps(isum)));
        }
        x_store_rows(k, r, acc);
    }
}

// q4_0 and q4_1, four rows by two blocks at a time. The two blocks' nibbles
// share one register (block b in the low 128 bits, b + 1 in the high), so a
// single reduction gives the eight exact sums [b: rows 0-3 | b + 1: rows 0-3];
// the float terms then go into each row's lane block by block, as in the
// portable loop. An odd last block is done on its own with the same steps.
static inline __attribute__((always_inline)) void x_q4_rows(uint32_t type,
                                                            const kernels_rows *k) {
    const bool q41 = type == GGML_TYPE_Q4_1;
    const size_t bb = q41 ? 20 : 18;
    const size_t qo = q41 ? 4 : 2;
    const int8_t *aq = k->act->q;
    const float *as = k->act->scale;
    const float *am = k->act->qsum;  // rounded block sums (see the portable loop)
    const uint64_t nb = k->nb;
    const __m256i m4 = _mm256_set1_epi8(15);
    const __m256i ones8 = _mm256_set1_epi8(1);
    const __m256i pair_idx = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
    for (uint64_t r = k->r0; r < k->r1; r += 4) {
        const uint8_t *w[4], *pf[4];
        x_row_ptrs(k, r, w, pf);
        __m128 acc = _mm_setzero_ps();
        uint64_t b = 0;
        for (; b + 2 <= nb; b += 2) {
            const size_t off = bb * b;
            for (int u = 0; u < 4; u++) _mm_prefetch((const char *)(pf[u] + off), _MM_HINT_T0);
            const __m256i a0 = x_load32(aq + 32 * b);
            const __m256i a1 = x_load32(aq + 32 * b + 32);
            const __m256i alo = _mm256_permute2x128_si256(a0, a1, 0x20);
            const __m256i ahi = _mm256_permute2x128_si256(a0, a1, 0x31);
            __m256i p[4];
            for (int u = 0; u < 4; u++) {
                const uint8_t *q = w[u] + off + qo;
                const __m256i v = _mm256_inserti128_si256(
                    _mm256_castsi128_si256(_mm_loadu_si128((const __m128i *)(const void *)q)),
                    _mm_loadu_si128((const __m128i *)(const void *)(q + bb)), 1);
                const __m256i lo = _mm256_and_si256(v, m4);
                const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), m4);
                // Each 16-bit lane: four products, at most 4 x 15 x 127.
                const __m256i s16 =
                    _mm256_add_epi16(_mm256_maddubs_epi16(lo, alo), _mm256_maddubs_epi16(hi, ahi));
                p[u] = _mm256_madd_epi16(s16, x_ones16());
            }
            __m256i isum = _mm256_hadd_epi32(_mm256_hadd_epi32(p[0], p[1]),
                                             _mm256_hadd_epi32(p[2], p[3]));
            if (!q41) {
                // sum (q - 8) a = sum q a - 8 sum a.
                __m256i sa = _mm256_madd_epi16(
                    _mm256_add_epi16(_mm256_maddubs_epi16(ones8, alo), _mm256_maddubs_epi16(ones8, ahi)),
                    x_ones16());
                sa = _mm256_hadd_epi32(sa, sa);
                sa = _mm256_hadd_epi32(sa, sa);
                isum = _mm256_sub_epi32(isum, _mm256_slli_epi32(sa, 3));
            }
            const __m256 d = _mm256_cvtph_ps(_mm_setr_epi16(
                (short)x_u16(w[0] + off), (short)x_u16(w[1] + off), (short)x_u16(w[2] + off),
                (short)x_u16(w[3] + off), (short)x_u16(w[0] + off + bb), (short)x_u16(w[1] + off + bb),
                (short)x_u16(w[2] + off + bb), (short)x_u16(w[3] + off + bb)));
            const __m256 sa2 = _mm256_permutevar8x32_ps(
                _mm256_castps128_ps256(_mm_castpd_ps(_mm_load_sd((const double *)(const void *)(as + b)))),
                pair_idx);
            const __m256 f = _mm256_mul_ps(sa2, d);
            __m256 t = _mm256_mul_ps(f, _mm256_cvtepi32_ps(isum));
            if (q41) {
                const __m256 m = _mm256_cvtph_ps(_mm_setr_epi16(
                    (short)x_u16(w[0] + off + 2), (short)x_u16(w[1] + off + 2),
                    (short)x_u16(w[2] + off + 2), (short)x_u16(w[3] + off + 2),
                    (short)x_u16(w[0] + off + bb + 2), (short)x_u16(w[1] + off + bb + 2),
                    (short)x_u16(w[2] + off + bb + 2), (short)x_u16(w[3] + off + bb + 2)));
                const __m256 ma2 = _mm256_permutevar8x32_ps(
                    _mm256_castps128_ps256(_mm_castpd_ps(_mm_load_sd((const double *)(const void *)(am + b)))),
                    pair_idx);
                t = _mm256_add_ps(_mm256_mul_ps(m, ma2), t);
            }
            acc = _mm_add_ps(acc, _mm256_castps256_ps128(t));
            acc = _mm_add_ps(acc, _mm256_extractf128_ps(t, 1));
        }
        if (b < nb) {
            const size_t off = bb * b;
            const __m256i a = x_load32(aq + 32 * b);
            __m256i p[4];
            for (int u = 0; u < 4; u++) p[u] = x_dot_u8(x_nibbles(w[u] + off + qo), a);
            if (!q41) {
                const __m256i a8 = _mm256_slli_epi32(x_dot_u8(ones8, a), 3);
                for (int u = 0; u < 4; u++) p[u] = _mm256_sub_epi32(p[u], a8);
            }
            const __m128i isum = x_hsum4(p[0], p[1], p[2], p[3]);
            const __m128 d = x_half4(w[0] + off, w[1] + off, w[2] + off, w[3] + off);
            const __m128 f = _mm_mul_ps(_mm_set1_ps(as[b]), d);
            __m128 t = _mm_mul_ps(f, _mm_cvtepi32_ps(isum));
            if (q41) {
                const __m128 m =
                    x_half4(w[0] + off + 2, w[1] + off + 2, w[2] + off + 2, w[3] + off + 2);
                t = _mm_add_ps(_mm_mul_ps(m, _mm_set1_ps(am[b])), t);
            }
            acc = _mm_add_ps(acc, t);
        }
        x_store_rows(k, r, acc);
    }
}

// q6_K, four rows at a time. Each 32-element chunk c of a block (half c / 4,
// shift c mod 4) holds groups 2c and 2c + 1 and meets one activation block;
// one reduction gives the exact group sums as [group 2c: rows 0-3 | group
// 2c + 1: rows 0-3]. The group factors (scale x d) are laid out the same way
// once per block, then multiplied by the activation scale; the float terms go
// into each row's lane group by group.
static inline __m256i x_q6_codes(__m256i lo_bytes, __m256i hi_bits, int s) {
    const __m256i m4 = _mm256_set1_epi8(15);
    const __m256i m2 = _mm256_set1_epi8(3);
    const __m256i lo = s < 2 ? _mm256_and_si256(lo_bytes, m4)
                             : _mm256_and_si256(_mm256_srli_epi16(lo_bytes, 4), m4);
    const __m256i hb = _mm256_and_si256(_mm256_srli_epi16(hi_bits, 2 * s), m2);
    return _mm256_or_si256(lo, _mm256_slli_epi16(hb, 4));
}

static void x_q6_k_rows(const kernels_rows *k) {
    const int8_t *aq = k->act->q;
    const float *as = k->act->scale;
    const uint64_t nb = k->nb;
    const __m256i ones8 = _mm256_set1_epi8(1);
    const __m256i even_odd = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    for (uint64_t r = k->r0; r < k->r1; r += 4) {
        const uint8_t *w[4], *pf[4];
        x_row_ptrs(k, r, w, pf);
        __m128 acc = _mm_setzero_ps();
        for (uint64_t b = 0; b < nb; b++) {
            const size_t off = 210 * b;
            // Group factors: fac[c] = [scale x d of group 2c, rows 0-3 |
            // group 2c + 1, rows 0-3].
            __m256 g[4][2];
            for (int u = 0; u < 4; u++) {
                const uint8_t *blk = w[u] + off;
                _mm_prefetch((const char *)(pf[u] + off), _MM_HINT_T0);
                _mm_prefetch((const char *)(pf[u] + off + 128), _MM_HINT_T0);
                const __m128i sc = _mm_loadu_si128((const __m128i *)(const void *)(blk + 192));
                const __m256 d = _mm256_set1_ps(kv_f16_to_f32(x_u16(blk + 208)));
                const __m256 s0 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(sc));
                const __m256 s1 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(sc, 8)));
                g[u][0] = _mm256_permutevar8x32_ps(_mm256_mul_ps(s0, d), even_odd);
                g[u][1] = _mm256_permutevar8x32_ps(_mm256_mul_ps(s1, d), even_odd);
            }
            __m256 fac[8];
            for (int half = 0; half < 2; half++) {
                const __m256 l01 = _mm256_unpacklo_ps(g[0][half], g[1][half]);
                const __m256 h01 = _mm256_unpackhi_ps(g[0][half], g[1][half]);
                const __m256 l23 = _mm256_unpacklo_ps(g[2][half], g[3][half]);
                const __m256 h23 = _mm256_unpackhi_ps(g[2][half], g[3][half]);
                fac[4 * half + 0] = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(l01), _mm256_castps_pd(l23)));
                fac[4 * half + 1] = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(l01), _mm256_castps_pd(l23)));
                fac[4 * half + 2] = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(h01), _mm256_castps_pd(h23)));
                fac[4 * half + 3] = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(h01), _mm256_castps_pd(h23)));
            }
            const int8_t *a = aq + 256 * b;
            for (int h = 0; h < 2; h++) {
                __m256i ql0[4], ql1[4], qh[4];
                for (int u = 0; u < 4; u++) {
                    const uint8_t *blk = w[u] + off;
                    ql0[u] = x_load32(blk + 64 * h);
                    ql1[u] = x_load32(blk + 64 * h + 32);
                    qh[u] = x_load32(blk + 128 + 32 * h);
                }
                for (int s = 0; s < 4; s++) {
                    const int c = 4 * h + s;
                    const __m256i av = x_load32(a + 32 * c);
                    // sum (q - 32) a = sum q a - 32 sum a, per group lane.
                    const __m256i a32 = _mm256_slli_epi32(x_dot_u8(ones8, av), 5);
                    __m256i p[4];
                    for (int u = 0; u < 4; u++) {
                        const __m256i q = x_q6_codes((s & 1) ? ql1[u] : ql0[u], qh[u], s);
                        p[u] = _mm256_sub_epi32(x_dot_u8(q, av), a32);
                    }
                    const __m256i isum = _mm256_hadd_epi32(_mm256_hadd_epi32(p[0], p[1]),
                                                           _mm256_hadd_epi32(p[2], p[3]));
                    const __m256 f = _mm256_mul_ps(fac[c], _mm256_set1_ps(as[8 * b + c]));
                    const __m256 t = _mm256_mul_ps(f, _mm256_cvtepi32_ps(isum));
                    acc = _mm_add_ps(acc, _mm256_castps256_ps128(t));
                    acc = _mm_add_ps(acc, _mm256_extractf128_ps(t, 1));
                }
            }
        }
        x_store_rows(k, r, acc);
    }
}

void kernels_int_rows_avx2(uint32_t type, const kernels_rows *k) {
    switch (type) {
    case GGML_TYPE_Q8_0: x_q8_0_rows(k); break;
    case GGML_TYPE_Q4_0: x_q4_rows(GGML_TYPE_Q4_0, k); break;
    case GGML_TYPE_Q4_1: x_q4_rows(GGML_TYPE_Q4_1, k); break;
    case GGML_TYPE_Q6_K: x_q6_k_rows(k); break;
    default: break;
    }
}

// Several activations: tiles of four rows by four activations. Each block
// of the four rows is unpacked to signed codes once and met by each
// activation in turn; each activation's four row sums take the float steps
// of the one-activation kernels above, lane by lane.
static inline __m256i xm_codes(uint32_t type, const uint8_t *blk) {
    if (type == GGML_TYPE_Q8_0) return x_load32(blk + 2);
    if (type == GGML_TYPE_Q4_0) return _mm256_sub_epi8(x_nibbles(blk + 2), _mm256_set1_epi8(8));
    return x_nibbles(blk + 4);
}

static inline __attribute__((always_inline)) void xm_rows(uint32_t type, const kernels_rows *k,
                                                          const orvex_act *acts, int count,
                                                          float *out, size_t os) {
    const bool q41 = type == GGML_TYPE_Q4_1;
    const size_t bb = type == GGML_TYPE_Q8_0 ? 34 : (type == GGML_TYPE_Q4_0 ? 18 : 20);
    const uint64_t nb = k->nb;
    for (uint64_t r = k->r0; r < k->r1; r += 4) {
        const uint8_t *w[4], *pf[4];
        x_row_ptrs(k, r, w, pf);
        for (int a0 = 0; a0 < count; a0 += 4) {
            const int na = count - a0 < 4 ? count - a0 : 4;
            const orvex_act *A[4];
            for (int t = 0; t < 4; t++) A[t] = &acts[a0 + (t < na ? t : na - 1)];
            __m128 acc[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
            for (uint64_t b = 0; b < nb; b++) {
                const size_t off = bb * b;
                if (a0 == 0)
                    for (int u = 0; u < 4; u++) _mm_prefetch((const char *)(pf[u] + off), _MM_HINT_T0);
                __m256i wc[4], aw[4];
                for (int u = 0; u < 4; u++) {
                    wc[u] = xm_codes(type, w[u] + off);
                    aw[u] = _mm256_sign_epi8(wc[u], wc[u]);
                }
                const __m128 d = x_half4(w[0] + off, w[1] + off, w[2] + off, w[3] + off);
                __m128 m = _mm_setzero_ps();
                if (q41) m = x_half4(w[0] + off + 2, w[1] + off + 2, w[2] + off + 2, w[3] + off + 2);
                for (int t = 0; t < 4; t++) {
                    const __m256i av = x_load32(A[t]->q + 32 * b);
                    __m256i p[4];
                    for (int u = 0; u < 4; u++)
                        p[u] = _mm256_madd_epi16(_mm256_maddubs_epi16(aw[u], _mm256_sign_epi8(av, wc[u])),
                                                 x_ones16());
                    const __m128i isum = x_hsum4(p[0], p[1], p[2], p[3]);
                    const __m128 f = _mm_mul_ps(_mm_set1_ps(A[t]->scale[b]), d);
                    __m128 tt = _mm_mul_ps(f, _mm_cvtepi32_ps(isum));
                    if (q41) tt = _mm_add_ps(_mm_mul_ps(m, _mm_set1_ps(A[t]->qsum[b])), tt);
                    acc[t] = _mm_add_ps(acc[t], tt);
                }
            }
            for (int t = 0; t < na; t++) {
                float s[4];
                _mm_storeu_ps(s, acc[t]);
                float *o = out + (size_t)(a0 + t) * os;
                for (int u = 0; u < 4 && r + u < k->r1; u++) o[r + u] = s[u];
            }
        }
    }
}

// q4_0 and q4_1: four rows by two blocks at a time as in x_q4_rows, the
// rows' nibbles unpacked once per pair of blocks and met by each of four
// activations; the terms of block b and then b + 1 go into each row's lane.
// An odd last block takes the one-block tile of xm_rows.
static inline __attribute__((always_inline)) void xm_q4_rows(uint32_t type, const kernels_rows *k,
                                                             const orvex_act *acts, int count,
                                                             float *out, size_t os) {
    const bool q41 = type == GGML_TYPE_Q4_1;
    const size_t bb = q41 ? 20 : 18;
    const size_t qo = q41 ? 4 : 2;
    const uint64_t nb = k->nb;
    const __m256i m4 = _mm256_set1_epi8(15);
    const __m256i ones8 = _mm256_set1_epi8(1);
    const __m256i pair_idx = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
    for (uint64_t r = k->r0; r < k->r1; r += 4) {
        const uint8_t *w[4], *pf[4];
        x_row_ptrs(k, r, w, pf);
        for (int a0 = 0; a0 < count; a0 += 4) {
            const int na = count - a0 < 4 ? count - a0 : 4;
            const orvex_act *A[4];
            for (int t = 0; t < 4; t++) A[t] = &acts[a0 + (t < na ? t : na - 1)];
            __m128 acc[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
            uint64_t b = 0;
            for (; b + 2 <= nb; b += 2) {
                const size_t off = bb * b;
                if (a0 == 0)
                    for (int u = 0; u < 4; u++) _mm_prefetch((const char *)(pf[u] + off), _MM_HINT_T0);
                __m256i lo[4], hi[4];
                for (int u = 0; u < 4; u++) {
                    const uint8_t *q = w[u] + off + qo;
                    const __m256i v = _mm256_inserti128_si256(
                        _mm256_castsi128_si256(_mm_loadu_si128((const __m128i *)(const void *)q)),
                        _mm_loadu_si128((const __m128i *)(const void *)(q + bb)), 1);
                    lo[u] = _mm256_and_si256(v, m4);
                    hi[u] = _mm256_and_si256(_mm256_srli_epi16(v, 4), m4);
                }
                const __m256 d = _mm256_cvtph_ps(_mm_setr_epi16(
                    (short)x_u16(w[0] + off), (short)x_u16(w[1] + off), (short)x_u16(w[2] + off),
                    (short)x_u16(w[3] + off), (short)x_u16(w[0] + off + bb), (short)x_u16(w[1] + off + bb),
                    (short)x_u16(w[2] + off + bb), (short)x_u16(w[3] + off + bb)));
                __m256 m = _mm256_setzero_ps();
                if (q41)
                    m = _mm256_cvtph_ps(_mm_setr_epi16(
                        (short)x_u16(w[0] + off + 2), (short)x_u16(w[1] + off + 2),
                        (short)x_u16(w[2] + off + 2), (short)x_u16(w[3] + off + 2),
                        (short)x_u16(w[0] + off + bb + 2), (short)x_u16(w[1] + off + bb + 2),
                        (short)x_u16(w[2] + off + bb + 2), (short)x_u16(w[3] + off + bb + 2)));
                for (int t = 0; t < 4; t++) {
                    const int8_t *aq = A[t]->q;
                    const __m256i a0v = x_load32(aq + 32 * b);
                    const __m256i a1v = x_load32(aq + 32 * b + 32);
                    const __m256i alo = _mm256_permute2x128_si256(a0v, a1v, 0x20);
                    const __m256i ahi = _mm256_permute2x128_si256(a0v, a1v, 0x31);
                    __m256i p[4];
                    for (int u = 0; u < 4; u++) {
                        const __m256i s16 = _mm256_add_epi16(_mm256_maddubs_epi16(lo[u], alo),
                                                             _mm256_maddubs_epi16(hi[u], ahi));
                        p[u] = _mm256_madd_epi16(s16, x_ones16());
                    }
                    __m256i isum = _mm256_hadd_epi32(_mm256_hadd_epi32(p[0], p[1]),
                                                     _mm256_hadd_epi32(p[2], p[3]));
                    if (!q41) {
                        __m256i sa = _mm256_madd_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(ones8, alo),
                                                                        _mm256_maddubs_epi16(ones8, ahi)),
                                                       x_ones16());
                        sa = _mm256_hadd_epi32(sa, sa);
                        sa = _mm256_hadd_epi32(sa, sa);
                        isum = _mm256_sub_epi32(isum, _mm256_slli_epi32(sa, 3));
                    }
                    const __m256 sa2 = _mm256_permutevar8x32_ps(
                        _mm256_castps128_ps256(
                            _mm_castpd_ps(_mm_load_sd((const double *)(const void *)(A[t]->scale + b)))),
                        pair_idx);
                    const __m256 f = _mm256_mul_ps(sa2, d);
                    __m256 tt = _mm256_mul_ps(f, _mm256_cvtepi32_ps(isum));
                    if (q41) {
                        const __m256 ma2 = _mm256_permutevar8x32_ps(
                            _mm256_castps128_ps256(
                                _mm_castpd_ps(_mm_load_sd((const double *)(const void *)(A[t]->qsum + b)))),
                            pair_idx);
                        tt = _mm256_add_ps(_mm256_mul_ps(m, ma2), tt);
                    }
                    acc[t] = _mm_add_ps(acc[t], _mm256_castps256_ps128(tt));
                    acc[t] = _mm_add_ps(acc[t], _mm256_extractf128_ps(tt, 1));
                }
            }
            if (b < nb) {
                const size_t off = bb * b;
                __m256i wc[4], aw[4];
                for (int u = 0; u < 4; u++) {
                    wc[u] = xm_codes(type, w[u] + off);
                    aw[u] = _mm256_sign_epi8(wc[u], wc[u]);
                }
                const __m128 d = x_half4(w[0] + off, w[1] + off, w[2] + off, w[3] + off);
                __m128 m = _mm_setzero_ps();
                if (q41) m = x_half4(w[0] + off + 2, w[1] + off + 2, w[2] + off + 2, w[3] + off + 2);
                for (int t = 0; t < 4; t++) {
                    const __m256i av = x_load32(A[t]->q + 32 * b);
                    __m256i p[4];
                    for (int u = 0; u < 4; u++)
                        p[u] = _mm256_madd_epi16(_mm256_maddubs_epi16(aw[u], _mm256_sign_epi8(av, wc[u])),
                                                 x_ones16());
                    const __m128i isum = x_hsum4(p[0], p[1], p[2], p[3]);
                    const __m128 f = _mm_mul_ps(_mm_set1_ps(A[t]->scale[b]), d);
                    __m128 tt = _mm_mul_ps(f, _mm_cvtepi32_ps(isum));
                    if (q41) tt = _mm_add_ps(_mm_mul_ps(m, _mm_set1_ps(A[t]->qsum[b])), tt);
                    acc[t] = _mm_add_ps(acc[t], tt);
                }
            }
            for (int t = 0; t < na; t++) {
                float s[4];
                _mm_storeu_ps(s, acc[t]);
                float *o = out + (size_t)(a0 + t) * os;
                for (int u = 0; u < 4 && r + u < k->r1; u++) o[r + u] = s[u];
            }
        }
    }
}

void kernels_int_matmul_avx2(uint32_t type, const kernels_rows *k, const orvex_act *acts, int count,
                             float *out, size_t out_stride) {
    switch (type) {
    case GGML_TYPE_Q8_0: xm_rows(GGML_TYPE_Q8_0, k, acts, count, out, out_stride); break;
    case GGML_TYPE_Q4_0: xm_q4_rows(GGML_TYPE_Q4_0, k, acts, count, out, out_stride); break;
    case GGML_TYPE_Q4_1: xm_q4_rows(GGML_TYPE_Q4_1, k, acts, count, out, out_stride); break;
    default: break;
    }
}

#pragma GCC diagnostic pop
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif

// CPU kernels: the activation record, the row products and their dispatch to
// the kernel variants, row dequantisation and the float kernels of attention.
// The portable variant of every kernel lives here; the SIMD ones are in
// kernels_x86.cpp and kernels_arm.cpp and give the same bits.
#include "core/kernels.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <xmmintrin.h>
#endif

#include <math.h>
#include <stdlib.h>
#include <string.h>

#if defined(__aarch64__)
#include <arm_neon.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include "core/env.h"
#include "core/kernels_internal.h"

#pragma GCC diagnostic ignored "-Wpsabi"

#include "core/kernels_vec.h"

// ---------------------------------------------------------------------------
// Switches and variant choice. Each is read once into its slot (-1 until
// read); several threads may do the first read at once and all store the
// same value, through the relaxed atomic helpers of core/env.h.

static int32_t g_exact_softmax = -1;
static int32_t g_attn_plain = -1;
static int32_t g_act_eager = -1;
static int32_t g_no_qact = -1;
static int32_t g_npu_quant = -1;
static int32_t g_variant_best = -1;
static int32_t g_variant_cap = KERNELS_SIMD;

int kernels_softmax_exact(void) {
    return orvex_env_flag_once(&g_exact_softmax, "ORVEX_EXACT_SOFTMAX", 0);
}

int kernels_attn_plain(void) { return orvex_env_flag_once(&g_attn_plain, "ORVEX_PLAIN_ATTN", 0); }

static int act_eager(void) { return orvex_env_flag_once(&g_act_eager, "ORVEX_ACT_EAGER", 0); }

static int no_qact(void) { return orvex_env_first_byte_once(&g_no_qact, "ORVEX_NO_QACT", 0); }

static int npu_quant(void) { return orvex_env_first_byte_once(&g_npu_quant, "ORVEX_NPU_QUANT", 0); }

int orvex_softmax_exact_set(int on) {
    const int v = on != 0;
    orvex_once_set_i32(&g_exact_softmax, v);
    return v;
}

int orvex_attn_plain_set(int on) {
    const int v = on != 0;
    orvex_once_set_i32(&g_attn_plain, v);
    return v;
}

static int variant_detect(void) {
#if defined(__x86_64__)
    __builtin_cpu_init();
    // F16C is bit 29 of ECX in leaf 1 (not every compiler's builtin knows
    // its name).
    unsigned a, b, c = 0, d;
    const bool f16c = __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 29));
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && f16c) {
        return KERNELS_SIMD;
    }
    return KERNELS_PORTABLE;
#elif defined(__aarch64__)
    return (getauxval(AT_HWCAP) & HWCAP_ASIMDDP) ? KERNELS_SIMD : KERNELS_PORTABLE;
#else
    return KERNELS_PORTABLE;
#endif
}

int kernels_variant(void) {
    int32_t best = orvex_once_get_i32(&g_variant_best);
    if (best < 0) {
        best = variant_detect();
        orvex_once_set_i32(&g_variant_best, best);
    }
    const int32_t cap = orvex_once_get_i32(&g_variant_cap);
    return best < cap ? best : cap;
}

int kernels_set_variant(int cap) {
    orvex_once_set_i32(&g_variant_cap, cap <= KERNELS_PORTABLE ? KERNELS_PORTABLE : KERNELS_SIMD);
    return kernels_variant();
}

const char *kernels_variant_name(void) {
    if (kernels_variant() == KERNELS_PORTABLE) return "portable";
#if defined(__x86_64__)
    return "avx2";
#elif defined(__aarch64__)
    return "neon-dotprod";
#else
    return "portable";
#endif
}

// The float kernels have a SIMD copy on x86-64 only; on AArch64 the portable
// vector code is NEON already.
static inline bool float_simd(void) {
#if defined(__x86_64__)
    return kernels_variant() == KERNELS_SIMD;
#else
    return false;
#endif
}

float kernels_f16_to_f32(uint16_t h) { return kv_f16_to_f32(h); }

// ---------------------------------------------------------------------------
// Portable float kernels.

#if defined(__aarch64__)

static inline kv8f kv8_fma(kv8f a, kv8f b, kv8f c) {
    return kv8f{vfmaq_f32(c.lo, a.lo, b.lo), vfmaq_f32(c.hi, a.hi, b.hi)};
}

static inline kv8f kv8_load_f16(const uint8_t *p) {
    const float16x8_t f = vreinterpretq_f16_u16(vld1q_u16((const uint16_t *)(const void *)p));
    return kv8f{vcvt_f32_f16(vget_low_f16(f)), vcvt_high_f32_f16(f)};
}

static inline kv8f kv8_from_i8(const int8_t *p) {
    const int16x8_t h = vmovl_s8(vld1_s8(p));
    return kv8f{vcvtq_f32_s32(vmovl_s16(vget_low_s16(h))), vcvtq_f32_s32(vmovl_high_s16(h))};
}

static inline kv8f kv8_load_bf16(const uint8_t *p) {
    const uint16x8_t h = vld1q_u16((const uint16_t *)(const void *)p);
    return kv8f{vreinterpretq_f32_u32(vshll_n_u16(vget_low_u16(h), 16)),
                vreinterpretq_f32_u32(vshll_high_n_u16(h, 16))};
}

static inline kv4f kv4_half4(const uint8_t *p0, const uint8_t *p1, const uint8_t *p2,
                             const uint8_t *p3) {
    const uint16_t h[4] = {(uint16_t)(p0[0] | (p0[1] << 8)), (uint16_t)(p1[0] | (p1[1] << 8)),
                           (uint16_t)(p2[0] | (p2[1] << 8)), (uint16_t)(p3[0] | (p3[1] << 8))};
    return (kv4f)vcvt_f32_f16(vreinterpret_f16_u16(vld1_u16(h)));
}

// Pairwise adds give ((l0 + l1) + (l2 + l3)) for each input.
static inline kv4f kv8_reduce4(kv8f a0, kv8f a1, kv8f a2, kv8f a3) {
    const float32x4_t s0 = vaddq_f32(a0.lo, a0.hi), s1 = vaddq_f32(a1.lo, a1.hi);
    const float32x4_t s2 = vaddq_f32(a2.lo, a2.hi), s3 = vaddq_f32(a3.lo, a3.hi);
    return (kv4f)vpaddq_f32(vpaddq_f32(s0, s1), vpaddq_f32(s2, s3));
}

#else

static inline kv8f kv8_fma(kv8f a, kv8f b, kv8f c) {
    kv8f r;
    for (int i = 0; i < 8; i++) r[i] = __builtin_fmaf(a[i], b[i], c[i]);
    return r;
}

static inline kv8f kv8_load_f16(const uint8_t *p) { return kv8_f16_bits(p); }

static inline kv8f kv8_from_i8(const int8_t *p) { return kv8_from_i8_lanes(p); }

static inline kv8f kv8_load_bf16(const uint8_t *p) { return kv8_bf16_lanes(p); }

static inline kv4f kv4_half4(const uint8_t *p0, const uint8_t *p1, const uint8_t *p2,
                             const uint8_t *p3) {
    return kv4f{kv_f16_to_f32((uint16_t)(p0[0] | (p0[1] << 8))),
                kv_f16_to_f32((uint16_t)(p1[0] | (p1[1] << 8))),
                kv_f16_to_f32((uint16_t)(p2[0] | (p2[1] << 8))),
                kv_f16_to_f32((uint16_t)(p3[0] | (p3[1] << 8)))};
}

static inline kv4f kv8_reduce4(kv8f a0, kv8f a1, kv8f a2, kv8f a3) {
    return kv4f{kv8_reduce(a0), kv8_reduce(a1), kv8_reduce(a2), kv8_reduce(a3)};
}

#endif

#define KERNELS_SFX portable
#include "core/kernels_float.inc"
#undef KERNELS_SFX

// ---------------------------------------------------------------------------
// Portable integer row products. Per row the float work is pinned: a row sum
// starting at +0 takes one term per block (q6_K: per group) in row order:
//   q4_0, q8_0: (sa x d) x isum
//   q4_1:       m x ma + (sa x d) x isum, ma = the block's `qsum` (sa x
//               the sum of its codes), so both terms see the same rounding
//   q6_K:       ((scale x d) x sa) x isum
// with isum the exact integer sum of code times activation code.

static inline uint16_t rd_u16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }

static inline float rd_half(const uint8_t *p) { return kv_f16_to_f32(rd_u16(p)); }

static inline int32_t idot32(const int8_t *w, const int8_t *a) {
    int32_t s = 0;
    for (int i = 0; i < 32; i++) s += (int32_t)w[i] * (int32_t)a[i];
    return s;
}

static inline int32_t idot16(const int8_t *w, const int8_t *a) {
    int32_t s = 0;
    for (int i = 0; i < 16; i++) s += (int32_t)w[i] * (int32_t)a[i];
    return s;
}

// Nibble codes of a q4_0 or q4_1 block in element order, minus `bias`.
static inline void unpack_nibbles(const uint8_t *qs, int bias, int8_t *w) {
    for (int j = 0; j < 16; j++) {
        w[j] = (int8_t)((qs[j] & 15) - bias);
        w[j + 16] = (int8_t)((qs[j] >> 4) - bias);
    }
}

// q6_K codes minus 32, in element order.
static inline void unpack_q6_k(const uint8_t *blk, int8_t *w) {
    const uint8_t *ql = blk;
    const uint8_t *qh = blk + 128;
    for (int h = 0; h < 2; h++) {
        for (int l = 0; l < 32; l++) {
            const int lo0 = ql[64 * h + l], lo1 = ql[64 * h + 32 + l];
            const int hb = qh[32 * h + l];
            int8_t *o = w + 128 * h + l;
            o[0] = (int8_t)(((lo0 & 15) | ((hb & 3) << 4)) - 32);
            o[32] = (int8_t)(((lo1 & 15) | (((hb >> 2) & 3) << 4)) - 32);
            o[64] = (int8_t)(((lo0 >> 4) | (((hb >> 4) & 3) << 4)) - 32);
            o[96] = (int8_t)(((lo1 >> 4) | (((hb >> 6) & 3) << 4)) - 32);
        }
    }
}

void kernels_int_rows_portable(uint32_t type, const kernels_rows *k) {
    const int8_t *aq = k->act->q;
    const float *as = k->act->scale;
    const float *am = k->act->qsum;
    const uint64_t nb = k->nb;
    for (uint64_t r = k->r0; r < k->r1; r++) {
        const uint8_t *row = k->data + r * k->row_bytes;
        float acc = 0.0f;
        for (uint64_t b = 0; b < nb; b++) {
            int8_t w[256];
            if (type == GGML_TYPE_Q8_0) {
                const uint8_t *blk = row + 34 * b;
                const int32_t isum = idot32((const int8_t *)(blk + 2), aq + 32 * b);
                const float f = as[b] * rd_half(blk);
                const float t = f * (float)isum;
                acc = acc + t;
            } else if (type == GGML_TYPE_Q4_0) {
                const uint8_t *blk = row + 18 * b;
                unpack_nibbles(blk + 2, 8, w);
                const int32_t isum = idot32(w, aq + 32 * b);
                const float f = as[b] * rd_half(blk);
                const float t = f * (float)isum;
                acc = acc + t;
            } else if (type == GGML_TYPE_Q4_1) {
                const uint8_t *blk = row + 20 * b;
                unpack_nibbles(blk + 4, 0, w);
                const int32_t isum = idot32(w, aq + 32 * b);
                const float mm = rd_half(blk + 2) * am[b];
                const float f = as[b] * rd_half(blk);
                const float t = mm + f * (float)isum;
                acc = acc + t;
            } else if (type == GGML_TYPE_Q6_K) {
                const uint8_t *blk = row + 210 * b;
                const int8_t *sc = (const int8_t *)(blk + 192);
                const float d = rd_half(blk + 208);
                unpack_q6_k(blk, w);
                const int8_t *a = aq + 256 * b;
                const float *sa = as + 8 * b;
                for (int g = 0; g < 16; g++) {
                    const int32_t isum = idot16(w + 16 * g, a + 16 * g);
                    const float f = ((float)sc[g] * d) * sa[g >> 1];
                    const float t = f * (float)isum;
                    acc = acc + t;
                }
            }
        }
        k->out[r] = acc;
    }
}

// ---------------------------------------------------------------------------
// Activation record.

static void act_clear(orvex_act *act) { memset(act, 0, sizeof *act); }

static void *zalloc(size_t bytes) {
    // 64-byte alignment for the vector loads; at least one block so that a
    // record for an empty vector still has buffers.
    const size_t size = (bytes + 63) / 64 * 64;
    void *p = aligned_alloc(64, size ? size : 64);
    if (p) memset(p, 0, size ? size : 64);
    return p;
}

int orvex_act_alloc(orvex_act *act, int32_t n) {
    act_clear(act);
    if (n < 0) return -1;
    const size_t nb = ((size_t)n + 31) / 32;
    act->q = (int8_t *)zalloc(nb * 32);
    act->scale = (float *)zalloc(nb * sizeof(float));
    act->sum = (float *)zalloc(nb * sizeof(float));
    act->qsum = (float *)zalloc(nb * sizeof(float));
    act->q1 = (int8_t *)zalloc(nb * 32);
    if (!act->q || !act->scale || !act->sum || !act->qsum || !act->q1) {
        orvex_act_free(act);
        return -1;
    }
    act->cap = n;
    return 0;
}

void orvex_act_free(orvex_act *act) {
    free(act->q);
    free(act->scale);
    free(act->sum);
    free(act->qsum);
    free(act->q1);
    act_clear(act);
}

int orvex_act_set(orvex_act *act, const float *x, int32_t n) {
    const int eager = act_eager();
    const int noq = no_qact();
    const int npuq = npu_quant();
    act->blocks_ready = 0;
    act->q1_ready = 0;
    if (n < 0 || n > act->cap) {
        // Over capacity: the record holds no vector and the products refuse it.
        act->x = nullptr;
        act->n = 0;
        act->nblocks = 0;
        act->q1_enabled = 0;
        return -1;
    }
    act->x = x;
    act->n = n;
    act->nblocks = (int32_t)(((int64_t)n + 31) / 32);
    act->q1_enabled = npuq && !noq && act->q1 != nullptr;
    if (noq) return 0;
    if (act->q && eager) {
        orvex_act_blocks(act);
        orvex_act_q1(act);
    }
    return 0;
}

// The int8 code of one scaled element: lrintf's conversion (to nearest in
// the current rounding mode) narrowed to 8 bits. On x86-64 the C library's
// lrintf is the single 64-bit cvtss2si instruction; it is made here inline,
// with the same result for every input, instead of one call per element.
static inline int8_t act_code(float f) {
#if defined(__x86_64__)
    return (int8_t)_mm_cvtss_si64(_mm_set_ss(f));
#else
    return (int8_t)lrintf(f);
#endif
}

void orvex_act_blocks(orvex_act *act) {
    if (act->blocks_ready || !act->q || !act->scale || !act->sum || !act->qsum) return;
    const float *x = act->x;
    const int32_t n = act->n;
    for (int32_t b = 0; b < act->nblocks; b++) {
        // A whole block is read in place; the last, partial one through a
        // copy padded with zeros.
        float pad[32];
        const float *v = x + 32 * (int64_t)b;
        if (32 * (int64_t)b + 32 > n) {
            for (int i = 0; i < 32; i++) {
                const int64_t j = 32 * (int64_t)b + i;
                pad[i] = j < n ? x[j] : 0.0f;
            }
            v = pad;
        }
        // The largest magnitude as eight running maxima, then the largest of
        // those: the value one pass in order finds (both skip NaNs). The sum
        // keeps its order.
        float lane[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        for (int i = 0; i < 32; i++) {
            const float a = fabsf(v[i]);
            lane[i & 7] = a > lane[i & 7] ? a : lane[i & 7];
        }
        float amax = 0.0f;
        for (int l = 0; l < 8; l++)
            if (lane[l] > amax) amax = lane[l];
        float sum = 0.0f;
        for (int i = 0; i < 32; i++) sum = sum + v[i];
        const float scale = amax / 127.0f;
        act->scale[b] = scale;
        act->sum[b] = sum;
        int8_t *q = act->q + 32 * b;
        int32_t codes = 0;
        if (scale == 0.0f) {
            memset(q, 0, 32);
        } else {
            const float inv = 1.0f / scale;
            for (int i = 0; i < 32; i++) {
                q[i] = act_code(v[i] * inv);
                codes += q[i];
            }
        }
        act->qsum[b] = scale * (float)codes;
    }
    act->blocks_ready = 1;
}

void orvex_act_q1(orvex_act *act) {
    if (act->q1_ready || !act->q1_enabled || !act->q1) return;
    const float *x = act->x;
    const int32_t n = act->n;
    float amax = 0.0f;
    for (int32_t i = 0; i < n; i++) {
        const float a = fabsf(x[i]);
        if (a > amax) amax = a;
    }
    const float scale = n > 0 ? amax / 127.0f : 0.0f;
    act->q1_scale = scale;
    const size_t total = (size_t)act->nblocks * 32;
    if (scale == 0.0f) {
        memset(act->q1, 0, total);
    } else {
        const float inv = 1.0f / scale;
        for (int32_t i = 0; i < n; i++) {
            long v = lrintf(x[i] * inv);
            if (v > 127) v = 127;
            if (v < -127) v = -127;
            act->q1[i] = (int8_t)v;
        }
        memset(act->q1 + n, 0, total - (size_t)n);
    }
    act->q1_ready = 1;
}

// ---------------------------------------------------------------------------
// Products.

static bool block_type(uint32_t t) {
    return t == GGML_TYPE_Q4_0 || t == GGML_TYPE_Q4_1 || t == GGML_TYPE_Q8_0 ||
           t == GGML_TYPE_Q6_K;
}

static bool readable_type(uint32_t t) {
    return block_type(t) || t == GGML_TYPE_F32 || t == GGML_TYPE_F16 || t == GGML_TYPE_BF16;
}

// Rows of the tensor: every extent after the first, saturating.
static uint64_t tensor_rows(const gguf_tensor_info *w) {
    uint64_t rows = 1;
    for (int i = 1; i < 4; i++) {
        const uint64_t e = w->extent[i];
        if (e != 0 && rows > UINT64_MAX / e) return UINT64_MAX;
        rows *= e;
    }
    return rows;
}

// Fills the row-range record; false when the activation does not fit the
// weight (the product then writes nothing). Rows past the tensor's last row
// are dropped from the range.
static bool rows_setup(const gguf_tensor_info *w, const orvex_act *act, uint64_t row0,
                       uint64_t nrows, float *out, kernels_rows *k) {
    const uint64_t n = w->extent[0];
    if (act->n < 0 || (uint64_t)act->n != n || (n != 0 && !act->x)) return false;
    const uint64_t rows = tensor_rows(w);
    uint64_t r1 = nrows > UINT64_MAX - row0 ? UINT64_MAX : row0 + nrows;
    if (r1 > rows) r1 = rows;
    k->data = (const uint8_t *)w->data;
    k->n = n;
    k->act = act;
    k->out = out;
    k->r0 = row0;
    k->r1 = r1 > row0 ? r1 : row0;
    if (readable_type(w->type)) {
        const ggml_type_traits *tr = &g_traits[w->type];
        k->nb = n / tr->block_elems;
        k->row_bytes = (size_t)k->nb * tr->block_bytes;
    } else {
        k->nb = 0;
        k->row_bytes = 0;
    }
    return true;
}

static void rows_run(uint32_t type, const kernels_rows *k) {
    if (k->r0 >= k->r1) return;
    if (!readable_type(type)) {
        for (uint64_t r = k->r0; r < k->r1; r++) k->out[r] = 0.0f;
        return;
    }
    const int simd = kernels_variant() == KERNELS_SIMD;
    if (block_type(type) && k->act->blocks_ready && k->act->q) {
#if defined(__x86_64__)
        if (simd) return kernels_int_rows_avx2(type, k);
#elif defined(__aarch64__)
        if (simd) return kernels_int_rows_neon(type, k);
#endif
        (void)simd;
        return kernels_int_rows_portable(type, k);
    }
#if defined(__x86_64__)
    if (simd) return kernels_float_rows_avx2(type, k);
#endif
    kernels_float_rows_portable(type, k);
}

void gguf_matvec(const gguf_tensor_info *w, const orvex_act *act, float *out, uint64_t row0,
                 uint64_t nrows) {
    kernels_rows k;
    if (!rows_setup(w, act, row0, nrows, out, &k)) return;
    rows_run(w->type, &k);
}

// Several activations against each q4_0, q4_1 or q8_0 block, read once;
// each activation's row sum takes exactly the steps of the integer path.
static void matmul_int_blocks(uint32_t type, const orvex_act *acts, int count, float *out,
                              size_t out_stride, const kernels_rows *k) {
    const size_t bb = type == GGML_TYPE_Q8_0 ? 34 : (type == GGML_TYPE_Q4_0 ? 18 : 20);
    for (uint64_t r = k->r0; r < k->r1; r++) {
        const uint8_t *row = k->data + r * k->row_bytes;
        float acc[16];
        for (int a = 0; a < count; a++) acc[a] = 0.0f;
        for (uint64_t b = 0; b < k->nb; b++) {
            const uint8_t *blk = row + bb * b;
            int8_t wq[32];
            if (type == GGML_TYPE_Q8_0) {
                memcpy(wq, blk + 2, 32);
            } else if (type == GGML_TYPE_Q4_0) {
                unpack_nibbles(blk + 2, 8, wq);
            } else {
                unpack_nibbles(blk + 4, 0, wq);
            }
            const float d = rd_half(blk);
            for (int a = 0; a < count; a++) {
                const int32_t isum = idot32(wq, acts[a].q + 32 * b);
                const float f = acts[a].scale[b] * d;
                float t = f * (float)isum;
                if (type == GGML_TYPE_Q4_1) {
                    const float mm = rd_half(blk + 2) * acts[a].qsum[b];
                    t = mm + t;
                }
                acc[a] = acc[a] + t;
            }
        }
        for (int a = 0; a < count; a++) out[(size_t)a * out_stride + r] = acc[a];
    }
}

void gguf_matmul(const gguf_tensor_info *w, const orvex_act *acts, int count, float *out,
                 size_t out_stride, uint64_t row0, uint64_t nrows) {
    for (int p0 = 0; p0 < count; p0 += 16) {
        const int pc = count - p0 < 16 ? count - p0 : 16;
        const orvex_act *pa = acts + p0;
        float *po = out + (size_t)p0 * out_stride;
        if (pc == 1) {
            gguf_matvec(w, pa, po, row0, nrows);
            continue;
        }
        bool together = (w->type == GGML_TYPE_Q4_0 || w->type == GGML_TYPE_Q4_1 ||
                         w->type == GGML_TYPE_Q8_0) &&
                        pa[0].blocks_ready;
        // Reading several activations' blocks at once needs every one of them
        // made and of the row length; otherwise each goes its own way.
        for (int a = 0; together && a < pc; a++) {
            together = pa[a].blocks_ready && pa[a].q && pa[a].scale && pa[a].qsum &&
                       (uint64_t)pa[a].n == w->extent[0] && pa[a].x;
        }
        kernels_rows k;
        if (together && rows_setup(w, &pa[0], row0, nrows, po, &k)) {
            if (k.r0 >= k.r1) continue;
#if defined(__x86_64__)
            if (kernels_variant() == KERNELS_SIMD) {
                kernels_int_matmul_avx2(w->type, &k, pa, pc, po, out_stride);
                continue;
            }
#elif defined(__aarch64__)
            if (kernels_variant() == KERNELS_SIMD) {
                kernels_int_matmul_neon(w->type, &k, pa, pc, po, out_stride);
                continue;
            }
#endif
            matmul_int_blocks(w->type, pa, pc, po, out_stride, &k);
            continue;
        }
        for (int a = 0; a < pc; a++) gguf_matvec(w, &pa[a], po + (size_t)a * out_stride, row0, nrows);
    }
}

void gguf_row_f32(const gguf_tensor_info *w, uint64_t r, float *dst) {
    const uint64_t n = w->extent[0];
    if (!readable_type(w->type) || r >= tensor_rows(w)) {
        for (uint64_t i = 0; i < n; i++) dst[i] = 0.0f;
        return;
    }
    const ggml_type_traits *tr = &g_traits[w->type];
    const uint64_t nb = n / tr->block_elems;
    const uint8_t *row = (const uint8_t *)w->data + r * (nb * tr->block_bytes);
    switch (w->type) {
    case GGML_TYPE_F32:
        memcpy(dst, row, n * 4);
        break;
    case GGML_TYPE_F16:
        for (uint64_t i = 0; i < n; i++) dst[i] = kv_f16_to_f32(rd_u16(row + 2 * i));
        break;
    case GGML_TYPE_BF16:
        for (uint64_t i = 0; i < n; i++) {
            const uint32_t u = (uint32_t)rd_u16(row + 2 * i) << 16;
            memcpy(dst + i, &u, 4);
        }
        break;
    case GGML_TYPE_Q4_0:
    case GGML_TYPE_Q4_1:
    case GGML_TYPE_Q8_0:
        for (uint64_t b = 0; b < nb; b++) {
            const uint8_t *blk = row + tr->block_bytes * b;
            const float d = rd_half(blk);
            float *o = dst + 32 * b;
            int8_t q[32];
            if (w->type == GGML_TYPE_Q8_0) {
                memcpy(q, blk + 2, 32);
                for (int j = 0; j < 32; j++) o[j] = d * (float)q[j];
            } else if (w->type == GGML_TYPE_Q4_0) {
                unpack_nibbles(blk + 2, 8, q);
                for (int j = 0; j < 32; j++) o[j] = d * (float)q[j];
            } else {
                const float m = rd_half(blk + 2);
                unpack_nibbles(blk + 4, 0, q);
                for (int j = 0; j < 32; j++) o[j] = d * (float)q[j] + m;
            }
        }
        break;
    case GGML_TYPE_Q6_K:
        for (uint64_t b = 0; b < nb; b++) {
            const uint8_t *blk = row + 210 * b;
            const int8_t *sc = (const int8_t *)(blk + 192);
            const float d = rd_half(blk + 208);
            int8_t q[256];
            unpack_q6_k(blk, q);
            float *o = dst + 256 * b;
            for (int i = 0; i < 256; i++) o[i] = (d * (float)sc[i >> 4]) * (float)q[i];
        }
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// Float kernels of attention.

float orvex_dot_f32(const float *a, const float *b, int n) {
#if defined(__x86_64__)
    if (float_simd()) return kernels_dot_avx2(a, b, n);
#endif
    return kernels_dot_portable(a, b, n);
}

void orvex_axpy_f32(float *y, const float *x, int n, float a) {
#if defined(__x86_64__)
    if (float_simd()) return kernels_axpy_avx2(y, x, n, a);
#endif
    kernels_axpy_portable(y, x, n, a);
}

void orvex_qk_f32(float *out, int out_stride, const float *q, int q_stride, const float *k,
                  int k_stride, int nq, int nk, float scale, int dim) {
    if (kernels_attn_plain()) {
        for (int i = 0; i < nq; i++) {
            for (int j = 0; j < nk; j++) {
                out[(size_t)i * out_stride + j] =
                    orvex_dot_f32(q + (size_t)i * q_stride, k + (size_t)j * k_stride, dim) * scale;
            }
        }
        return;
    }
#if defined(__x86_64__)
    if (float_simd()) {
        return kernels_qk_avx2(out, out_stride, q, q_stride, k, k_stride, nq, nk, scale, dim);
    }
#endif
    kernels_qk_portable(out, out_stride, q, q_stride, k, k_stride, nq, nk, scale, dim);
}

void orvex_pv_f32(float *out, int out_stride, const float *v, int v_stride, const float *p,
                  int p_stride, int nq, int nk, int dim) {
    if (kernels_attn_plain()) {
        for (int i = 0; i < nq; i++) {
            for (int j = 0; j < nk; j++) {
                orvex_axpy_f32(out + (size_t)i * out_stride, v + (size_t)j * v_stride, dim,
                               p[(size_t)i * p_stride + j]);
            }
        }
        return;
    }
#if defined(__x86_64__)
    if (float_simd()) {
        return kernels_pv_avx2(out, out_stride, v, v_stride, p, p_stride, nq, nk, dim);
    }
#endif
    kernels_pv_portable(out, out_stride, v, v_stride, p, p_stride, nq, nk, dim);
}

// The four-lane exponential of t = x - max. No step is fused: every multiply
// and add rounds on its own, left to right as written, the same on every
// target. k is rounded with halves away from zero: truncated, then moved by
// one when the dropped fraction reaches a half (y - trunc(y) is exact).
static inline kv4f exp4(kv4f t) {
    const kv4f lo = {-88.0f, -88.0f, -88.0f, -88.0f};
    const kv4f hi = {88.0f, 88.0f, 88.0f, 88.0f};
    kv4i m = t < lo;
    t = (kv4f)((m & (kv4i)lo) | (~m & (kv4i)t));
    m = t > hi;
    t = (kv4f)((m & (kv4i)hi) | (~m & (kv4i)t));
    const kv4f y = t * 1.442695f;
    kv4i k = __builtin_convertvector(y, kv4i);
    const kv4f frac = y - __builtin_convertvector(k, kv4f);
    k = k - (kv4i)(frac >= 0.5f) + (kv4i)(frac <= -0.5f);
    const kv4f kf = __builtin_convertvector(k, kv4f);
    const kv4f r = (t - kf * 0.693359375f) - kf * -0.00021219444f;
    kv4f p = 0.00019875691f * r + 0.0013981999f;
    p = p * r + 0.008333452f;
    p = p * r + 0.041665796f;
    p = p * r + 0.16666666f;
    p = p * r + 0.5f;
    const kv4f e = ((p * r) * r + r) + 1.0f;
    const kv4f pow2k = (kv4f)((kv4u)(k + 127) << 23);
    return e * pow2k;
}

// exp(x - max) in place and its sum: groups of four summed lane by lane in a
// 4-lane accumulator, reduced as ((l0 + l1) + (l2 + l3)), then the n mod 4
// tail added one by one. The exact switch only changes how each exponential
// is computed (expf for every element), not the order of the sum.
float orvex_expsum_f32(float *x, int n, float max) {
    const int exact = kernels_softmax_exact();
    kv4f acc = {0.0f, 0.0f, 0.0f, 0.0f};
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        kv4f e;
        if (exact) {
            for (int u = 0; u < 4; u++) e[u] = expf(x[i + u] - max);
        } else {
            kv4f t;
            memcpy(&t, x + i, 16);
            e = exp4(t - max);
        }
        memcpy(x + i, &e, 16);
        acc = acc + e;
    }
    float s = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    for (; i < n; i++) {
        x[i] = expf(x[i] - max);
        s = s + x[i];
    }
    return s;
}

// The one-token forward pass: embedding, per-layer inputs, attention with
// rotary positions and the KV cache, the gated feed-forward, the output
// head with soft-capping; the row kernels it shares with the batched pass;
// the CPU branch of the product routine; the stage timers.
//
// Floating-point orders are fixed (the build never contracts multiplies and
// adds): every kernel below gives the same bits on every target, pooled or
// inline.
#include "core/llama_forward.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "core/env.h"
#include "core/llama_attn_npu.h"
#include "core/kernels.h"
#include "core/pool.h"
#include "core/llama_route.h"
#include "npu/device.h"
#include "npu/npudev.h"
#include "npu/npupool.h"
#include "npu/npuquant.h"

// ---------------------------------------------------------------------------
// Stage timers.

int32_t stage_on = -1;
const char *const stage_name[LLAMA_N_STAGES] = {
    "token embedding", "attn rmsnorm", "q k v",   "rope + kv copy", "attention",
    "o proj",          "residual",     "ffn rmsnorm", "gate + up",  "silu * up",
    "down",            "residual",     "final rmsnorm", "output head",
};
double stage_ms[LLAMA_N_STAGES];
uint32_t stage_tok;
double act_ms;
uint32_t bstage_rows;
double bstage_ms[LLAMA_N_STAGES];
double bstage_staged_ms;
int32_t bstage_chunks;
uint64_t bmm_calls;
uint64_t bmm_fell_rows;
double bmm_fell_ms;
double bmm_wrap_ms;
double bmm_entry_ms;
double battn_ms[3];
orvex_npu *bmm_dev;

enum {
    ST_EMBD = 0, ST_ATTN_NORM, ST_QKV, ST_ROPE_KV, ST_ATTN, ST_O, ST_RES1,
    ST_FFN_NORM, ST_GATE_UP, ST_ACT, ST_DOWN, ST_RES2, ST_FINAL_NORM, ST_HEAD,
};

double llama_now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec * 1e-6;
}

int32_t llama_stages_on(void) {
    if (stage_on < 0) stage_on = orvex_env_flag("ORVEX_STAGES", 0) ? 1 : 0;
    return stage_on;
}

// The token path's running mark: the time since the last mark goes to the
// stage that ends the stretch.
static double g_mark;

static inline void stage_mark(int stage) {
    if (stage_on != 1) return;
    const double now = llama_now_ms();
    stage_ms[stage] += now - g_mark;
    g_mark = now;
}

// ---------------------------------------------------------------------------
// Switches of the pass, each read once.

static int32_t g_attn_perhead = -1;
static int32_t g_exact_attn = -1;
static int32_t g_exact_softmax = -1;
static int32_t g_exact_silu = -1;
static int32_t g_exact_gelu = -1;
static int32_t g_cpu_plain = -1;
static int32_t g_dbg_layers = -1;
// ORVEX_ATTN_POOL_MIN and ORVEX_ACT_POOL_MIN: -2 unread, -1 unset (the
// pool-size default), else the value (the activation's may be negative:
// never pooled). Stored as 64-bit so that any long fits.
static int64_t g_attn_min_env = -2;
static int64_t g_act_min_env = INT64_MIN;
static int32_t g_act_min_set = -1;

static int cpu_plain(void) { return orvex_env_flag_once(&g_cpu_plain, "ORVEX_CPU_PLAIN", 0); }
static int exact_attn(void) { return orvex_env_flag_once(&g_exact_attn, "ORVEX_EXACT_ATTN", 0); }
static int exact_softmax(void) { return orvex_env_flag_once(&g_exact_softmax, "ORVEX_EXACT_SOFTMAX", 0); }
static int exact_silu(void) { return orvex_env_flag_once(&g_exact_silu, "ORVEX_EXACT_SILU", 0); }
static int exact_gelu(void) { return orvex_env_flag_once(&g_exact_gelu, "ORVEX_EXACT_GELU", 0); }
static int attn_perhead(void) { return orvex_env_flag_once(&g_attn_perhead, "ORVEX_ATTN_PERHEAD", 0); }
static int dbg_layers(void) { return orvex_env_flag_once(&g_dbg_layers, "ORVEX_DBG_LAYERS", 0); }

// A per-call override: 1 pool, 0 inline, -1 unset or empty (the threshold
// decides).
static int pool_override(const char *name) {
    const char *e = getenv(name);
    if (!e || !*e) return -1;
    return e[0] == '0' ? 0 : 1;
}

// Attention is pooled from this position on.
static uint64_t attn_pool_min(int threads) {
    int64_t v = orvex_once_get_i64(&g_attn_min_env);
    if (v == -2) {
        long x;
        v = -1;
        if (orvex_env_long("ORVEX_ATTN_POOL_MIN", 10, &x)) v = x < 0 ? 0 : x;
        orvex_once_set_i64(&g_attn_min_env, v);
    }
    return v >= 0 ? (uint64_t)v : orvex_pool_min(threads, 1.12);
}

// The activation is pooled from this n_ff on; *never is set for a negative
// minimum.
static uint64_t act_pool_min(int threads, int *never) {
    if (orvex_once_get_i32(&g_act_min_set) < 0) {
        long x;
        int set = orvex_env_long("ORVEX_ACT_POOL_MIN", 10, &x);
        orvex_once_set_i64(&g_act_min_env, set ? (int64_t)x : 0);
        orvex_once_set_i32(&g_act_min_set, set ? 1 : 0);
    }
    *never = 0;
    if (orvex_once_get_i32(&g_act_min_set) == 1) {
        const int64_t v = orvex_once_get_i64(&g_act_min_env);
        if (v < 0) {
            *never = 1;
            return UINT64_MAX;
        }
        return (uint64_t)v;
    }
    return orvex_pool_min(threads, 107.52);
}

// ---------------------------------------------------------------------------
// Four-lane helpers (GCC vector extensions: SSE on x86-64, NEON on AArch64).

typedef float fv4 __attribute__((vector_size(16)));
typedef int32_t iv4 __attribute__((vector_size(16)));
typedef uint32_t uv4 __attribute__((vector_size(16)));

static inline fv4 ld4(const float *p) {
    fv4 v;
    memcpy(&v, p, sizeof v);
    return v;
}
static inline void st4(float *p, fv4 v) { memcpy(p, &v, sizeof v); }
static inline fv4 splat4(float a) { return fv4{a, a, a, a}; }

// The fast exponential, lane by lane: t clamped to [-88, 88]; n = t x
// 1.442695 rounded to the nearest integer, halves away from zero; r = t -
// n x 0.6933594 - n x (-0.00021219444); p = 0.5 + r(0.16666666 +
// r(0.041665796 + r(0.008333452 + r(0.0013981999 + r x 0.00019875691))));
// the result (r + p x r^2 + 1) x 2^n, with r^2 = r x r formed first and
// 2^n the float of bits (n + 127) << 23.
static inline fv4 exp4(fv4 t) {
    const fv4 lo = splat4(-88.0f), hi = splat4(88.0f);
    iv4 m = t < lo;
    t = (fv4)((m & (iv4)lo) | (~m & (iv4)t));
    m = t > hi;
    t = (fv4)((m & (iv4)hi) | (~m & (iv4)t));
    const fv4 y = t * 1.442695f;
    iv4 n = __builtin_convertvector(y, iv4);            // toward zero
    const fv4 frac = y - __builtin_convertvector(n, fv4);  // exact
    n = n - (iv4)(frac >= 0.5f) + (iv4)(frac <= -0.5f);
    const fv4 nf = __builtin_convertvector(n, fv4);
    const fv4 r = (t - nf * 0.6933594f) - nf * -0.00021219444f;
    fv4 p = r * 0.00019875691f + 0.0013981999f;
    p = p * r + 0.008333452f;
    p = p * r + 0.041665796f;
    p = p * r + 0.16666666f;
    p = p * r + 0.5f;
    const fv4 r2 = r * r;
    const fv4 e = (r + p * r2) + 1.0f;
    const fv4 pow2n = (fv4)((uv4)(n + 127) << 23);
    return e * pow2n;
}

// ---------------------------------------------------------------------------
// Weight rows read in pieces: elements [first, first + count) of row 0 of a
// tensor (count at most 256, first a multiple of 256) dequantised into dst;
// what the row does not hold in whole blocks reads as 0. Nothing is
// allocated, so any thread may call it.

static const uint32_t ROW_PIECE = 256;

static void row0_piece(const gguf_tensor_info *w, uint64_t first, uint32_t count, float *dst) {
    memset(dst, 0, (size_t)count * sizeof(float));
    if (!w || w->type >= GGML_TYPE_COUNT || !g_traits[w->type].name || !w->nbytes) return;
    const uint64_t be = g_traits[w->type].block_elems, bb = g_traits[w->type].block_bytes;
    if (!be || first >= w->extent[0] || first % be) return;
    uint64_t avail = w->extent[0] - first;
    if (avail > count) avail = count;
    const uint64_t whole = avail / be * be;
    if (!whole) return;
    gguf_tensor_info v = *w;
    v.n_dims = 1;
    v.extent[0] = whole;
    v.extent[1] = v.extent[2] = v.extent[3] = 1;
    v.data = (const uint8_t *)w->data + first / be * bb;
    v.nbytes = whole / be * bb;
    gguf_row_f32(&v, 0, dst);
}

// The first value of a tensor, or 1 when it holds none.
static float first_value(const gguf_tensor_info *w) {
    if (!w || !w->extent[0] || w->type >= GGML_TYPE_COUNT || !g_traits[w->type].name || !w->nbytes)
        return 1.0f;
    const uint64_t be = g_traits[w->type].block_elems;
    if (!be || w->extent[0] < be) return 1.0f;
    float piece[ROW_PIECE];
    row0_piece(w, 0, ROW_PIECE, piece);
    return piece[0];
}

// ---------------------------------------------------------------------------
// Row kernels.

void rmsnorm(float *dst, const float *src, const gguf_tensor_info *weight, uint32_t n, float eps) {
    float sum = 0.0f;
    for (uint32_t i = 0; i < n; i++) sum = sum + src[i] * src[i];
    const float sc = 1.0f / sqrtf(sum / (float)n + eps);
    float w[ROW_PIECE];
    for (uint32_t c = 0; c < n; c += ROW_PIECE) {
        const uint32_t len = n - c < ROW_PIECE ? n - c : ROW_PIECE;
        if (weight) {
            row0_piece(weight, c, len, w);
        } else {
            for (uint32_t i = 0; i < len; i++) w[i] = 1.0f;
        }
        for (uint32_t i = 0; i < len; i++) dst[c + i] = src[c + i] * sc * w[i];
    }
}

void qk_norm(float *v, uint32_t n_heads, uint32_t head_dim, const gguf_tensor_info *weight, float eps) {
    float g[ROW_PIECE];
    for (uint32_t h = 0; h < n_heads; h++) {
        float *x = v + (size_t)h * head_dim;
        float sum = 0.0f;
        for (uint32_t i = 0; i < head_dim; i++) sum = sum + x[i] * x[i];
        const float e = 1.0f / sqrtf(sum / (float)head_dim + eps);
        for (uint32_t c = 0; c < head_dim; c += ROW_PIECE) {
            const uint32_t len = head_dim - c < ROW_PIECE ? head_dim - c : ROW_PIECE;
            if (weight) {
                row0_piece(weight, c, len, g);
                for (uint32_t i = 0; i < len; i++) x[c + i] = e * x[c + i] * g[i];
            } else {
                for (uint32_t i = 0; i < len; i++) x[c + i] = e * x[c + i];
            }
        }
    }
}

void rope_table(float *table, uint32_t head_dim, int32_t pos, const float *factors, float base) {
    const float fpos = (float)pos;
    for (uint32_t i = 0; i < head_dim / 2; i++) {
        const float ex = (float)i * -2.0f / (float)head_dim;
        float angle = powf(base, ex) * fpos;
        if (factors) angle = angle / factors[i];
        float sn, cs;
        sincosf(angle, &sn, &cs);
        table[2 * i] = cs;
        table[2 * i + 1] = sn;
    }
}

void rope_table_scaled(float *table, uint32_t head_dim, int32_t pos, float scale, const float *factors,
                       float base) {
    if (scale == 1.0f || scale == 0.0f) {
        rope_table(table, head_dim, pos, factors, base);
        return;
    }
    const float fpos = (float)pos / scale;
    for (uint32_t i = 0; i < head_dim / 2; i++) {
        const float ex = (float)i * -2.0f / (float)head_dim;
        float angle = powf(base, ex) * fpos;
        if (factors) angle = angle / factors[i];
        float sn, cs;
        sincosf(angle, &sn, &cs);
        table[2 * i] = cs;
        table[2 * i + 1] = sn;
    }
}

static int swa_own_base(const llama_model *m);

void llama_rope_tables(const llama_model *m, int32_t pos, const float *factors, float *main_table,
                       float *swa_table) {
    rope_table_scaled(main_table, m->head_dim, pos, m->rope_scale, factors, m->rope_base);
    if (!llama_swa_rope_own(m)) return;
    if (swa_own_base(m)) {
        rope_table(swa_table, m->head_dim_swa, pos, NULL, m->rope_base_swa);
    } else {
        // Only the scaling differs: the full layers' table at the unscaled
        // position.
        rope_table(swa_table, m->head_dim, pos, factors, m->rope_base);
    }
}

void rope(float *v, uint32_t n_heads, uint32_t head_dim, const float *table, int neox) {
    const uint32_t half = head_dim / 2;
    for (uint32_t h = 0; h < n_heads; h++) {
        float *x = v + (size_t)h * head_dim;
        for (uint32_t j = 0; j < half; j++) {
            const float c = table[2 * j], s = table[2 * j + 1];
            const uint32_t i0 = neox ? j : 2 * j, i1 = neox ? j + half : 2 * j + 1;
            const float x0 = x[i0], x1 = x[i1];
            x[i0] = x0 * c - x1 * s;
            x[i1] = x1 * c + x0 * s;
        }
    }
}

void softmax_scaled(float *v, int n, float s) {
    if (n <= 0) return;
    if (n > 7 && !exact_softmax() && !cpu_plain()) {
        fv4 mv = ld4(v);
        int i = 4;
        for (; i + 4 <= n; i += 4) {
            const fv4 x = ld4(v + i);
            const iv4 gt = x > mv;
            mv = (fv4)((gt & (iv4)x) | (~gt & (iv4)mv));
        }
        float m = mv[0];
        for (int u = 1; u < 4; u++)
            if (mv[u] > m) m = mv[u];
        for (; i < n; i++)
            if (v[i] > m) m = v[i];
        const float f = s * m;
        const fv4 sv = splat4(s), fv = splat4(f);
        fv4 acc0 = splat4(0.0f), acc1 = splat4(0.0f);
        i = 0;
        for (; i + 8 <= n; i += 8) {
            const fv4 e0 = exp4(sv * ld4(v + i) - fv);
            const fv4 e1 = exp4(sv * ld4(v + i + 4) - fv);
            st4(v + i, e0);
            st4(v + i + 4, e1);
            acc0 = acc0 + e0;
            acc1 = acc1 + e1;
        }
        const fv4 acc = acc0 + acc1;
        float total = (acc[0] + acc[1]) + (acc[2] + acc[3]);
        for (; i < n; i++) {
            v[i] = expf(s * v[i] - f);
            total = total + v[i];
        }
        const float inv = 1.0f / total;
        for (i = 0; i < n; i++) v[i] = v[i] * inv;
        return;
    }
    float m = v[0];
    for (int i = 1; i < n; i++)
        if (v[i] > m) m = v[i];
    const float f = s * m;
    float sum = 0.0f;
    for (int i = 0; i < n; i++) {
        v[i] = expf(s * v[i] - f);
        sum = sum + v[i];
    }
    for (int i = 0; i < n; i++) v[i] = v[i] / sum;
}

// Gated activations over elements [first, first + count) of a run of n: the
// elements below n rounded down to a multiple of 4 take the fast formula
// (unless an exact switch is on), the last n mod 4 the exact one. Each
// element's result depends only on its own inputs and its place in the run,
// so every split of the run gives the same bits.
static inline fv4 silu_fast4(fv4 a, fv4 b) { return a / (1.0f + exp4(-a)) * b; }
static inline fv4 gelu_fast4(fv4 a, fv4 b) {
    const fv4 a3 = a * a * a;
    return a / (1.0f + exp4(-1.5957692f * (a + 0.044715f * a3))) * b;
}
static inline float silu_exact(float a, float b) { return 1.0f / (expf(-a) + 1.0f) * a * b; }
static inline float gelu_exact(float a, float b) {
    const float a3 = a * a * a;
    return a * 0.5f * (1.0f + tanhf(0.7978846f * (a + 0.044715f * a3))) * b;
}

static void act_range(float *a, const float *b, size_t first, size_t count, size_t n, int gelu) {
    const int exact = cpu_plain() || (gelu ? exact_gelu() : exact_silu());
    const size_t end = first + count;
    const size_t fast_end = exact ? 0 : n & ~(size_t)3;
    size_t i = first;
    if (i < fast_end) {
        const size_t stop = end < fast_end ? end : fast_end;
        for (; i + 4 <= stop; i += 4) {
            const fv4 av = ld4(a + i), bv = ld4(b + i);
            st4(a + i, gelu ? gelu_fast4(av, bv) : silu_fast4(av, bv));
        }
        // A range that ends inside a group of four (only when a caller
        // splits off grain): the same lane formula, one element at a time.
        for (; i < stop; i++) {
            const fv4 r = gelu ? gelu_fast4(splat4(a[i]), splat4(b[i])) : silu_fast4(splat4(a[i]), splat4(b[i]));
            a[i] = r[0];
        }
    }
    for (; i < end; i++) a[i] = gelu ? gelu_exact(a[i], b[i]) : silu_exact(a[i], b[i]);
}

void silu_mul(float *a, const float *b, int n) {
    if (n > 0) act_range(a, b, 0, (size_t)n, (size_t)n, 0);
}

void gelu_mul(float *a, const float *b, int n) {
    if (n > 0) act_range(a, b, 0, (size_t)n, (size_t)n, 1);
}

void act_mul_rows(void *ctx, size_t first, size_t count) {
    const act_mul_job *j = (const act_mul_job *)ctx;
    if (first >= j->n) return;
    if (count > j->n - first) count = j->n - first;
    act_range(j->a, j->b, first, count, j->n, j->gelu);
}

void softcap_logits(float *logits, int n, float c) {
    if (!(c > 0.0f)) return;
    for (int i = 0; i < n; i++) logits[i] = c * tanhf(logits[i] / c);
}

void softcap_rows(void *ctx, size_t first, size_t count) {
    const softcap_job *j = (const softcap_job *)ctx;
    softcap_logits(j->logits + first, (int)count, j->c);
}

// ---------------------------------------------------------------------------
// Attention over a range of query heads.

static inline float attn_dot(const float *q, const float *k, uint32_t n) {
    if (n > 7 && !exact_attn() && !cpu_plain()) return orvex_dot_f32(q, k, (int)n);
    float s = 0.0f;
    for (uint32_t i = 0; i < n; i++) s = s + q[i] * k[i];
    return s;
}

// y += a x, four lanes at a time (multiply, then add), the tail one by one.
static inline void attn_axpy(float *y, const float *x, uint32_t n, float a) {
    uint32_t i = 0;
    if (!cpu_plain()) {
        const fv4 av = splat4(a);
        for (; i + 4 <= n; i += 4) st4(y + i, ld4(y + i) + av * ld4(x + i));
    }
    for (; i < n; i++) y[i] = y[i] + a * x[i];
}

void attn_heads(void *ctx, size_t first_head, size_t count) {
    const attn_job *j = (const attn_job *)ctx;
    llama_state *s = j->state;
    const size_t n_ctx = (size_t)s->n_ctx, hd = j->head_dim;
    const size_t end = first_head + count;
    if (j->group == 0 || j->n_kv == 0) {
        // No KV heads: nothing to attend.
        for (size_t h = first_head; h < end; h++) memset(s->xb + h * hd, 0, hd * sizeof(float));
        return;
    }
    const int posmajor = llama_kv_posmajor();
    const int perhead = attn_perhead();
    const size_t layer_base = posmajor ? (size_t)j->kv_layer * n_ctx * j->row_width : 0;
    const int32_t p0 = j->first, p1 = j->pos;
    size_t h = first_head;
    while (h < end) {
        const size_t kvh = h / j->group;
        size_t gend = perhead ? h + 1 : (kvh + 1) * j->group;
        if (gend > end) gend = end;
        // Cache row of this KV head at position p.
        size_t row0, step;
        if (posmajor) {
            row0 = layer_base + kvh * j->stride;
            step = j->row_width;
        } else {
            row0 = (((size_t)j->kv_layer * j->n_kv + kvh) * n_ctx) * j->stride;
            step = j->stride;
        }
        for (int32_t p = p0; p <= p1; p++) {
            const float *krow = s->k_cache + row0 + (size_t)p * step;
            for (size_t g = h; g < gend; g++)
                s->att[g * n_ctx + (size_t)p] = j->scale * attn_dot(j->q + g * hd, krow, (uint32_t)hd);
        }
        for (size_t g = h; g < gend; g++) {
            softmax_scaled(s->att + g * n_ctx + (size_t)p0, p1 - p0 + 1, 1.0f);
            memset(s->xb + g * hd, 0, hd * sizeof(float));
        }
        for (int32_t p = p0; p <= p1; p++) {
            const float *vrow = s->v_cache + row0 + (size_t)p * step;
            for (size_t g = h; g < gend; g++)
                attn_axpy(s->xb + g * hd, vrow, (uint32_t)hd, s->att[g * n_ctx + (size_t)p]);
        }
        h = gend;
    }
}

// ---------------------------------------------------------------------------
// Product routine, CPU branch.

static int act_set_timed(llama_state *s, const float *x, int32_t n) {
    if (stage_on != 1) return orvex_act_set(&s->act, x, n);
    const double t0 = llama_now_ms();
    const int r = orvex_act_set(&s->act, x, n);
    act_ms += llama_now_ms() - t0;
    return r;
}

static void act_blocks_timed(llama_state *s) {
    if (stage_on != 1) {
        orvex_act_blocks(&s->act);
        return;
    }
    const double t0 = llama_now_ms();
    orvex_act_blocks(&s->act);
    act_ms += llama_now_ms() - t0;
}

// Rows of a tensor: the product of the extents after the first, saturating.
static uint64_t rows_of(const gguf_tensor_info *t) {
    uint64_t r = 1;
    for (int d = 1; d < 4; d++) {
        if (t->extent[d] && r > UINT64_MAX / t->extent[d]) return UINT64_MAX;
        r *= t->extent[d];
    }
    return r;
}

// The CPU reference of the NPU product over t's rows, on the pool's
// workers when it has more than one thread.
static void reference_rows(llama_state *s, npu_tensor *t, float *out) {
    act_q1_timed(s);
    if (orvex_threads() <= 1) {
        npu_matvec(t, &s->act, out, 0, t->rows);
    } else {
        orvex_pool_npu_matvec(t, &s->act, out);
    }
}

void matvec_again(llama_state *s, const gguf_tensor_info *w, float *out) {
    if (!s || !w || !out) return;
    orvex_act *a = &s->act;
    if (!a->x || a->n < 0 || (uint64_t)a->n != w->extent[0]) {
        // The activation is not a vector of this weight's row length: the
        // product is not formed rather than read past the vector.
        const uint64_t rows = rows_of(w);
        for (uint64_t r = 0; r < rows; r++) out[r] = 0.0f;
        return;
    }
    // The NPU's numerics: on the engine, else the CPU reference.
    if (s->pool && llama_npu_quant() && a->q1_enabled && w->type > 1) {
        npu_tensor *t = orvex_pool_get(s->pool, w);
        if (t) {
            orvex_npu *e = s->pool->engine;
            const int slot = orvex_pool_slot(s->pool, t);
            int done = 0;
            if (e && slot >= 0 && npu_call_worth(w->extent[0] * w->extent[1], w)) {
                if (orvex_npu_needs_q1(e)) act_q1_timed(s);
                done = orvex_npu_matvec(e, slot, a, out) == 0;
            }
            if (!done) reference_rows(s, t, out);
            npu_quantise_output(t, out, t->rows, npu_out8_mode(), a->q1_ready ? a->q1_scale : 0.0f);
            return;
        }
    }
    act_blocks_timed(s);
    if (orvex_threads() <= 1) {
        gguf_matvec(w, a, out, 0, rows_of(w));
    } else {
        orvex_pool_matvec(w, a, out);
    }
}

// The grouped one-token call of two or three weights on the activation:
// 1 when the engine did them all.
static int pair_on_npu(llama_state *s, const gguf_tensor_info *const *w, float *const *y, unsigned n) {
    orvex_npu *e = llama_npu_engine(s);
    if (!e || !llama_npu_quant() || !s->act.q1_enabled) return 0;
    static int32_t nogroup = -1;
    if (orvex_env_flag_once(&nogroup, "ORVEX_NPU_NOGROUP", 0)) return 0;
    uint64_t macs = 0;
    for (unsigned i = 0; i < n; i++) macs += w[i]->extent[0] * w[i]->extent[1];
    if (!npu_call_worth(macs, w[0])) return 0;
    if (orvex_npu_needs_q1(e)) act_q1_timed(s);
    int slots[3];
    float *outs[3];
    for (unsigned i = 0; i < n; i++) {
        if (w[i]->extent[0] != (uint64_t)s->act.n) return 0;
        slots[i] = orvex_pool_slot(s->pool, orvex_pool_get(s->pool, w[i]));
        if (slots[i] < 0) return 0;
        outs[i] = y[i];
    }
    return orvex_npu_matvec_group(e, slots, n, &s->act, outs) == 0;
}

void matvec_pair(llama_state *s, const float *input, const gguf_tensor_info *w1, float *y1,
                 const gguf_tensor_info *w2, float *y2, const gguf_tensor_info *w3, float *y3) {
    if (!s || !w1) return;
    const uint64_t n = w1->extent[0];
    act_set_timed(s, input, n > (uint64_t)INT32_MAX ? -1 : (int32_t)n);
    if (w2 && y1 && y2 && (!w3 || y3)) {
        const gguf_tensor_info *w[3] = {w1, w2, w3};
        float *const y[3] = {y1, y2, y3};
        if (s->act.x && pair_on_npu(s, w, y, w3 ? 3u : 2u)) return;
    }
    // With the NPU's numerics each weight takes its own route.
    const bool npu_numerics = s->pool && llama_npu_quant() && s->act.q1_enabled;
    if (orvex_threads() <= 1 || npu_numerics) {
        matvec_again(s, w1, y1);
        if (w2) matvec_again(s, w2, y2);
        if (w3) matvec_again(s, w3, y3);
        return;
    }
    // On the pool the weights share one row job: each row still gets the
    // bits of its own product, and the pass pays one job instead of three.
    const gguf_tensor_info *const given[3] = {w1, w2, w3};
    float *const given_out[3] = {y1, y2, y3};
    const gguf_tensor_info *ws[3];
    float *outs[3];
    int count = 0;
    for (int i = 0; i < 3; i++) {
        if (!given[i] || !given_out[i]) continue;
        const orvex_act *a = &s->act;
        if (!a->x || a->n < 0 || (uint64_t)a->n != given[i]->extent[0]) {
            matvec_again(s, given[i], given_out[i]);  // the rows are set to 0
            continue;
        }
        ws[count] = given[i];
        outs[count] = given_out[i];
        count++;
    }
    if (count == 0) return;
    act_blocks_timed(s);
    if (orvex_pool_matvec_group(ws, outs, count, &s->act) != 0)
        for (int i = 0; i < count; i++) orvex_pool_matvec(ws[i], &s->act, outs[i]);
}

// One product of the pass: the input holds n_in floats and the output room
// for exactly the weight's rows; anything else leaves the output at 0.
static void product(llama_state *s, const gguf_tensor_info *w, const float *in, uint64_t n_in, float *out,
                    uint64_t n_out) {
    if (w->extent[0] != n_in || rows_of(w) != n_out) {
        memset(out, 0, (size_t)n_out * sizeof(float));
        return;
    }
    act_set_timed(s, in, (int32_t)n_in);
    matvec_again(s, w, out);
}

// ---------------------------------------------------------------------------
// Process-wide scratch: the rope tables and the rope factor row, grown to
// the widest head seen (one pass at a time in the process).

static float *g_rope_main, *g_rope_swa, *g_rope_factors;
static uint32_t g_rope_cap;

static int scratch_fit(uint32_t head_dim) {
    if (head_dim <= g_rope_cap) return 1;
    float *a = (float *)malloc((size_t)head_dim * sizeof(float));
    float *b = (float *)malloc((size_t)head_dim * sizeof(float));
    float *c = (float *)malloc((size_t)head_dim * sizeof(float));
    if (!a || !b || !c) {
        free(a);
        free(b);
        free(c);
        return 0;
    }
    free(g_rope_main);
    free(g_rope_swa);
    free(g_rope_factors);
    g_rope_main = a;
    g_rope_swa = b;
    g_rope_factors = c;
    g_rope_cap = head_dim;
    return 1;
}

// ---------------------------------------------------------------------------
// What the pass needs of a model and a state, so that no step reads or
// writes past a vector, a cache or a tensor row. NULL when it can run, else
// the reason. The loader refuses every model that fails here; a record
// built otherwise is refused by the pass instead.

static int vec_ok(const gguf_tensor_info *t, uint64_t n) { return t && t->extent[0] == n; }
static int mat_ok(const gguf_tensor_info *t, uint64_t cols, uint64_t rows) {
    return t && t->extent[0] == cols && rows_of(t) == rows;
}

static char g_why[160];

static const char *why(const char *fmt, unsigned a, const char *b) {
    snprintf(g_why, sizeof g_why, fmt, a, b);
    return g_why;
}

static int any_swa(const llama_model *m) {
    for (uint32_t l = 0; l < m->n_layer; l++)
        if (m->layers[l].is_swa) return 1;
    return 0;
}

// Whether sliding-window layers have a table of their own: their base or
// head width differs from the full layers', or the full layers' positions
// are scaled and theirs are not.
int llama_swa_rope_own(const llama_model *m) {
    return any_swa(m) && (m->rope_base_swa != m->rope_base || m->head_dim_swa != m->head_dim ||
                          llama_rope_scaled(m));
}

// Whether sliding-window layers rotate with their own base and width (else
// with the full layers' base, width and factors, unscaled).
static int swa_own_base(const llama_model *m) {
    return m->rope_base_swa != m->rope_base || m->head_dim_swa != m->head_dim;
}

int llama_rope_scaled(const llama_model *m) { return m->rope_scale != 1.0f && m->rope_scale != 0.0f; }

static int swa_table_used(const llama_model *m) { return llama_swa_rope_own(m); }

static const char *pass_check(const llama_state *s) {
    const llama_model *m = s->model;
    if (!m || !m->layers || !m->n_layer) return "it has no layers";
    const uint64_t E = m->n_embd, nh = m->n_head, nkv = m->n_head_kv, HD = m->head_dim;
    const uint64_t P = m->n_embd_per_layer, L = m->n_layer;
    if (!E || !nh || !m->n_vocab) return "a width is 0";
    if (!nkv) return "it has no key/value heads";
    if (nh % nkv) return "its query heads do not share the key/value heads evenly";
    if (!HD || HD % 2) return "its head dimension has no rope pairing";
    if (m->q_dim != nh * HD) return "its query width is not heads x head dimension";
    if (s->n_ctx <= 0) return "the state holds no position";
    const uint64_t cap = s->act.cap > 0 ? (uint64_t)s->act.cap : 0;
    if (cap < E || cap < m->q_dim || cap < m->n_ff || cap < P) return "the state's activation is too short";
    if (!s->x || !s->xb || !s->xb2 || !s->hb || !s->hb2 || !s->q || !s->k || !s->v || !s->att || !s->logits ||
        !s->k_cache || !s->v_cache)
        return "the state lacks a buffer";
    if ((uint64_t)s->kv_floats / L / nkv / (uint64_t)s->n_ctx < HD) return "the state's KV cache is too small";
    if (!m->token_embd || m->token_embd->extent[0] != E) return "the token embedding is not n_embd wide";
    if (!vec_ok(m->output_norm, E)) return "the output norm is not n_embd wide";
    if (!m->output || m->output->extent[0] != E || rows_of(m->output) < m->n_vocab)
        return "the output head does not score every token";
    if (m->rope_freqs && m->rope_freqs->extent[0] != HD / 2) return "the rope factors are not head_dim / 2";
    const int swa_own = swa_table_used(m);
    if (swa_own && (m->head_dim_swa == 0 || m->head_dim_swa % 2 || m->head_dim_swa > HD))
        return "its sliding-window head dimension does not fit the cache rows";
    if (P) {
        if (!s->pl_tok || !s->pl_proj || !s->pl_gate) return "the state lacks the per-layer buffers";
        if (!m->per_layer_token_embd || m->per_layer_token_embd->extent[0] != L * P)
            return "the per-layer token embedding is not n_layer x n_embd_per_layer wide";
        if (!mat_ok(m->per_layer_model_proj, E, L * P)) return "the per-layer projection has the wrong shape";
        if (!vec_ok(m->per_layer_proj_norm, P)) return "the per-layer norm has the wrong width";
    }
    for (uint32_t l = 0; l < m->n_layer; l++) {
        const llama_layer *ly = &m->layers[l];
        const uint64_t hd = ly->head_dim, qw = nh * hd, kvw = nkv * hd;
        if (!hd || hd % 2 || hd > HD) return why("layer %u has a head dimension the cache rows do not hold%s", l, "");
        if (ly->is_swa && swa_own && hd > m->head_dim_swa)
            return why("layer %u is wider than its rope table%s", l, "");
        if (!ly->n_ff || ly->n_ff > m->n_ff) return why("layer %u has a feed-forward width out of range%s", l, "");
        if (!vec_ok(ly->attn_norm, E) || !vec_ok(ly->ffn_norm, E))
            return why("layer %u has a norm of the wrong width%s", l, "");
        if (!mat_ok(ly->wq, E, qw) || !mat_ok(ly->wo, qw, E))
            return why("layer %u has a query or output weight of the wrong shape%s", l, "");
        if (ly->wk) {
            if (!mat_ok(ly->wk, E, kvw) || (ly->wv && !mat_ok(ly->wv, E, kvw)))
                return why("layer %u has a key or value weight of the wrong shape%s", l, "");
            if (ly->k_norm && !vec_ok(ly->k_norm, hd)) return why("layer %u has a k norm of the wrong width%s", l, "");
        } else if (ly->kv_src < 0 || (uint32_t)ly->kv_src >= m->n_layer) {
            return why("layer %u has neither key weights nor a layer to share them%s", l, "");
        }
        if (ly->q_norm && !vec_ok(ly->q_norm, hd)) return why("layer %u has a q norm of the wrong width%s", l, "");
        if ((ly->post_attention_norm && !vec_ok(ly->post_attention_norm, E)) ||
            (ly->post_ffw_norm && !vec_ok(ly->post_ffw_norm, E)))
            return why("layer %u has a post norm of the wrong width%s", l, "");
        if (!mat_ok(ly->ffn_gate, E, ly->n_ff) || !mat_ok(ly->ffn_up, E, ly->n_ff) ||
            !mat_ok(ly->ffn_down, ly->n_ff, E))
            return why("layer %u has a feed-forward weight of the wrong shape%s", l, "");
        if (ly->inp_gate) {
            if (!P || !mat_ok(ly->inp_gate, E, P) || !ly->proj || !mat_ok(ly->proj, P, E) ||
                (ly->post_norm && !vec_ok(ly->post_norm, E)))
                return why("layer %u has per-layer input weights of the wrong shape%s", l, "");
        }
    }
    return NULL;
}

// Adds row 0 of a bias tensor of any readable type to n floats (what the
// row does not hold in whole blocks adds 0; the loader refuses a bias of
// another length).
static void add_bias(float *v, const gguf_tensor_info *b, uint64_t n) {
    if (!b) return;
    float piece[ROW_PIECE];
    for (uint64_t c = 0; c < n; c += ROW_PIECE) {
        const uint32_t len = n - c < ROW_PIECE ? (uint32_t)(n - c) : ROW_PIECE;
        row0_piece(b, c, len, piece);
        for (uint32_t i = 0; i < len; i++) v[c + i] = v[c + i] + piece[i];
    }
}

static void add_into(float *x, const float *y, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) x[i] = x[i] + y[i];
}

// ---------------------------------------------------------------------------
// The pass.

float *llama_forward(llama_state *s, int32_t token, int32_t pos) {
    if (!s || !s->model) return NULL;
    if (pos < 0 || pos >= s->n_ctx || token < 0) return NULL;
    const llama_model *m = s->model;
    if (const char *bad = pass_check(s)) {
        fprintf(stderr, "llama: the forward pass cannot run this model: %s\n", bad);
        return NULL;
    }
    const uint32_t E = m->n_embd, P = m->n_embd_per_layer, nh = m->n_head, nkv = m->n_head_kv;
    const uint32_t HD = m->head_dim;
    if ((uint64_t)token >= rows_of(m->token_embd)) return NULL;
    if (P && (uint64_t)token >= rows_of(m->per_layer_token_embd)) return NULL;
    if (!scratch_fit(HD)) return NULL;

    llama_stages_on();
    if (stage_on == 1) {
        g_mark = llama_now_ms();
        stage_tok++;
    }

    // Rope tables for this position.
    const float *factors = NULL;
    if (m->rope_freqs && m->rope_freqs->nbytes) {
        memset(g_rope_factors, 0, (size_t)HD * sizeof(float));
        gguf_row_f32(m->rope_freqs, 0, g_rope_factors);
        factors = g_rope_factors;
    }
    llama_rope_tables(m, pos, factors, g_rope_main, g_rope_swa);
    const float *swa_table = swa_table_used(m) ? g_rope_swa : g_rope_main;

    // Embedding.
    if (s->embd) {
        memcpy(s->x, s->embd, (size_t)E * sizeof(float));
        s->embd = NULL;
    } else {
        gguf_row_f32(m->token_embd, (uint64_t)token, s->x);
        if (m->embd_scale != 1.0f)
            for (uint32_t i = 0; i < E; i++) s->x[i] = s->x[i] * m->embd_scale;
    }
    orvex_note("token embedding", 0, (uint64_t)pos);

    // Per-layer inputs.
    if (P) {
        float *T = s->pl_tok, *U = s->pl_proj;
        gguf_row_f32(m->per_layer_token_embd, (uint64_t)token, T);
        product(s, m->per_layer_model_proj, s->x, E, U, (uint64_t)m->n_layer * P);
        const float inv_e = 1.0f / sqrtf((float)E);
        const float sqrt_p = sqrtf((float)P);
        float norm[ROW_PIECE];
        for (uint32_t l = 0; l < m->n_layer; l++) {
            float *u = U + (size_t)l * P;
            const float *t = T + (size_t)l * P;
            float sum = 0.0f;
            for (uint32_t j = 0; j < P; j++) {
                u[j] = u[j] * inv_e;
                sum = sum + u[j] * u[j];
            }
            const float e = 1.0f / sqrtf(sum / (float)P + m->rms_eps);
            for (uint32_t c = 0; c < P; c += ROW_PIECE) {
                const uint32_t len = P - c < ROW_PIECE ? P - c : ROW_PIECE;
                row0_piece(m->per_layer_proj_norm, c, len, norm);
                for (uint32_t j = 0; j < len; j++)
                    u[c + j] = (e * u[c + j] * norm[j] + sqrt_p * t[c + j]) * 0.70710677f;
            }
        }
    }
    stage_mark(ST_EMBD);

    const int posmajor = llama_kv_posmajor();
    const int bits = posmajor ? 0 : kv_bits();
    const int threads = orvex_threads();
    for (uint32_t l = 0; l < m->n_layer; l++) {
        const llama_layer *ly = &m->layers[l];
        const uint32_t hd = ly->head_dim, qw = nh * hd, kvw = nkv * hd;

        rmsnorm(s->xb, s->x, ly->attn_norm, E, m->rms_eps);
        orvex_note("attn rmsnorm", l, (uint64_t)pos);
        stage_mark(ST_ATTN_NORM);

        if (ly->wk) {
            matvec_pair(s, s->xb, ly->wq, s->q, ly->wk, s->k, ly->wv, s->v);
            if (!ly->wv) memcpy(s->v, s->k, (size_t)kvw * sizeof(float));
        } else {
            product(s, ly->wq, s->xb, E, s->q, qw);
        }
        if (ly->bq) {
            add_bias(s->q, ly->bq, qw);
            add_bias(s->k, ly->bk, kvw);
            add_bias(s->v, ly->bv, kvw);
        }
        if (ly->q_norm) {
            qk_norm(s->q, nh, hd, ly->q_norm, m->rms_eps);
            if (ly->wk) qk_norm(s->k, nkv, hd, ly->k_norm, m->rms_eps);
        }
        if (m->v_norm && ly->wk) qk_norm(s->v, nkv, hd, NULL, m->rms_eps);
        orvex_note("q k v", l, (uint64_t)pos);
        stage_mark(ST_QKV);

        // Layers marked no_rope (smollm3) keep q and k as they are.
        const float *table = ly->is_swa ? swa_table : g_rope_main;
        orvex_note("rope on q", l, nh);
        if (!ly->no_rope) rope(s->q, nh, hd, table, m->rope_neox);
        orvex_note("rope on k", l, nkv);
        if (ly->wk && !ly->no_rope) rope(s->k, nkv, hd, table, m->rope_neox);

        if (ly->wk) {
            orvex_note("the kv cache copy", l, kvw);
            // Each head goes to its own cache row, which is the model's
            // head_dim wide in both layouts; a narrower layer fills the
            // first hd floats of it.
            for (uint32_t h = 0; h < nkv; h++) {
                const size_t row = llama_kv_index(s, l, h, (uint32_t)pos, posmajor);
                const float *kh = s->k + (size_t)h * hd, *vh = s->v + (size_t)h * hd;
                if (!bits) {
                    memcpy(s->k_cache + row, kh, (size_t)hd * sizeof(float));
                    memcpy(s->v_cache + row, vh, (size_t)hd * sizeof(float));
                } else {
                    kv_round(s->k_cache + row, kh, hd, bits);
                    if (kv_v_chan()) {
                        kv_round_chan(s, m->n_layer, nkv, l, h, hd, HD, pos, vh, bits);
                    } else {
                        kv_round(s->v_cache + row, vh, hd, bits);
                    }
                }
            }
            // The fp16 mirror of NPU attention no longer holds this position.
            if (s->attn_npu) attn_npu_cache_written(s, l, pos);
        }
        orvex_note("rope + kv copy", l, (uint64_t)pos);
        stage_mark(ST_ROPE_KV);

        attn_job job;
        job.state = s;
        job.kv_layer = ly->kv_src != -1 ? ly->kv_src : (int32_t)l;
        job.pos = pos;
        job.first = 0;
        if (ly->is_swa && m->swa_window > 0) {
            const int64_t f = (int64_t)pos + 1 - m->swa_window;
            job.first = f > 0 ? (int32_t)f : 0;
        }
        job.head_dim = hd;
        job.stride = HD;
        job.row_width = nkv * HD;
        job.group = nkv ? nh / nkv : 0;
        job.n_kv = nkv;
        job.q = s->q;
        job.scale = m->attn_scale;
        orvex_note("attention: entering", l, nh);
        int pool_attn = pool_override("ORVEX_ATTN_POOL");
        if (pool_attn < 0) pool_attn = (uint64_t)pos >= attn_pool_min(threads);
        if (pool_attn && threads > 1) {
            orvex_note("attention over the pool", l, (uint64_t)threads);
            orvex_parallel_for_grain(attn_heads, &job, nh, 1);
        } else {
            attn_heads(&job, 0, nh);
        }
        orvex_note("attention: done", l, (uint64_t)pos);
        orvex_note("attention", l, (uint64_t)pos);
        stage_mark(ST_ATTN);

        product(s, ly->wo, s->xb, qw, s->xb2, E);
        orvex_note("o proj", l, (uint64_t)pos);
        stage_mark(ST_O);
        if (ly->post_attention_norm) rmsnorm(s->xb2, s->xb2, ly->post_attention_norm, E, m->rms_eps);
        add_into(s->x, s->xb2, E);
        orvex_note("residual", l, (uint64_t)pos);
        stage_mark(ST_RES1);

        rmsnorm(s->xb, s->x, ly->ffn_norm, E, m->rms_eps);
        orvex_note("ffn rmsnorm", l, (uint64_t)pos);
        stage_mark(ST_FFN_NORM);

        const uint32_t ff = ly->n_ff;
        matvec_pair(s, s->xb, ly->ffn_gate, s->hb, ly->ffn_up, s->hb2, NULL, NULL);
        orvex_note("gate + up", l, (uint64_t)pos);
        stage_mark(ST_GATE_UP);

        act_mul_job aj{s->hb, s->hb2, ff, m->use_gelu ? 1 : 0};
        int pool_act = pool_override("ORVEX_ACT_POOL");
        if (pool_act < 0) {
            int never;
            const uint64_t mn = act_pool_min(threads, &never);
            pool_act = !never && (uint64_t)ff >= mn;
        }
        if (pool_act && threads > 1) {
            orvex_parallel_for_grain(act_mul_rows, &aj, ff, 4);
        } else {
            act_mul_rows(&aj, 0, ff);
        }
        orvex_note("silu * up", l, (uint64_t)pos);
        stage_mark(ST_ACT);

        product(s, ly->ffn_down, s->hb, ff, s->xb2, E);
        orvex_note("down", l, (uint64_t)pos);
        stage_mark(ST_DOWN);
        if (ly->post_ffw_norm) rmsnorm(s->xb2, s->xb2, ly->post_ffw_norm, E, m->rms_eps);
        add_into(s->x, s->xb2, E);

        if (ly->inp_gate) {
            float *g = s->pl_gate;
            product(s, ly->inp_gate, s->x, E, g, P);
            gelu_mul(g, s->pl_proj + (size_t)l * P, (int)P);
            product(s, ly->proj, g, P, s->xb2, E);
            if (ly->post_norm) rmsnorm(s->xb2, s->xb2, ly->post_norm, E, m->rms_eps);
            add_into(s->x, s->xb2, E);
        }
        if (ly->layer_output_scale) {
            const float sc = first_value(ly->layer_output_scale);
            for (uint32_t i = 0; i < E; i++) s->x[i] = s->x[i] * sc;
        }
        if (dbg_layers()) {
            double sum = 0.0;
            for (uint32_t i = 0; i < E; i++) sum += (double)s->x[i] * (double)s->x[i];
            fprintf(stderr, "  layer %2u  swa=%d hd=%3u ff=%5u kv=%2d  |x| = %.4f\n", l, (int)ly->is_swa, hd, ff,
                    ly->kv_src, sqrt(sum / (double)E));
        }
        orvex_note("residual", l, (uint64_t)pos);
        stage_mark(ST_RES2);
    }

    const uint32_t last = m->n_layer - 1;
    rmsnorm(s->xb, s->x, m->output_norm, E, m->rms_eps);
    orvex_note("final rmsnorm", last, (uint64_t)pos);
    stage_mark(ST_FINAL_NORM);

    // The head scores the tokenizer's n_vocab tokens: rows past them (a
    // padded table) are left out.
    const gguf_tensor_info *head = m->output;
    gguf_tensor_info head_view;
    if (rows_of(head) != m->n_vocab) {
        head_view = *head;
        const uint64_t be = head->type < GGML_TYPE_COUNT ? g_traits[head->type].block_elems : 0;
        const uint64_t bb = head->type < GGML_TYPE_COUNT ? g_traits[head->type].block_bytes : 0;
        head_view.n_dims = 2;
        head_view.extent[1] = m->n_vocab;
        head_view.extent[2] = head_view.extent[3] = 1;
        head_view.nbytes = be ? (uint64_t)m->n_vocab * (head->extent[0] / be * bb) : 0;
        head = &head_view;
    }
    product(s, head, s->xb, E, s->logits, m->n_vocab);
    if (m->final_logit_softcap > 0.0f) {
        int pool_cap = pool_override("ORVEX_SOFTCAP_POOL");
        if (pool_cap < 0) pool_cap = m->n_vocab > 8192;
        if (pool_cap && threads > 1) {
            softcap_job sj{s->logits, m->final_logit_softcap};
            orvex_parallel_for(softcap_rows, &sj, m->n_vocab);
        } else {
            softcap_logits(s->logits, (int)m->n_vocab, m->final_logit_softcap);
        }
    }
    orvex_note("output head", last, (uint64_t)pos);
    stage_mark(ST_HEAD);

    s->n_past = pos + 1;
    return s->logits;
}

float *llama_forward_embd(llama_state *s, const float *row, int32_t pos) {
    if (!s || !row) return NULL;
    const float *before = s->embd;
    s->embd = row;
    float *r = llama_forward(s, 0, pos);
    if (!r) s->embd = before;
    return r;
}

// ---------------------------------------------------------------------------
// What the batched pass shares with this one.

const char *llama_pass_check(const llama_state *s) { return pass_check(s); }

void llama_add_bias(float *v, const gguf_tensor_info *b, uint64_t n) { add_bias(v, b, n); }

float llama_first_value(const gguf_tensor_info *w) { return first_value(w); }

int llama_act_set_timed(llama_state *s, const float *x, int32_t n) { return act_set_timed(s, x, n); }

// Vision forward pass: patch embedding, class token and positions, the
// transformer blocks, post-norm and the three projectors, with the
// process-wide stage table.
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "core/env.h"
#include "core/kernels.h"
#include "core/pool.h"
#include "npu/npupool.h"
#include "vision/vision.h"

enum {
    ST_PATCH, ST_QKV, ST_ATTN, ST_OUT, ST_FFN_MM, ST_FFN_ACT, ST_NORM, ST_RESID, ST_PROJ, ST_COUNT,
};

static const char *const k_stage_names[ST_COUNT] = {
    "patch gather + embed", "q k v", "attention", "out proj", "feed forward matmuls",
    "ffn bias + activation", "layernorms", "residual + position", "pixel shuffle + projector",
};

// Process-wide stage times in milliseconds; they only grow.
static double g_vstage_ms[ST_COUNT];
static int32_t g_vstages_on = -1;
static int32_t g_exact_gelu = -1;

// Values above this many go to the pool in the GELU.
#define GELU_POOL_MIN 65535

static double now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec * 1e-6;
}

struct stage_clock {
    int on;
    double t;
};

static void stage_start(stage_clock *c) {
    if (c->on) c->t = now_ms();
}

static void stage_stop(stage_clock *c, int stage) {
    if (!c->on) return;
    const double t = now_ms();
    g_vstage_ms[stage] += t - c->t;
    c->t = t;
}

void orvex_vision_stages(FILE *f) {
    double sum = 0.0;
    for (int i = 0; i < ST_COUNT; i++) sum += g_vstage_ms[i];
    if (!(sum > 0.0)) return;
    fprintf(f, "orvex vision: %.1f s accounted for\n", sum / 1e3);
    for (int i = 0; i < ST_COUNT; i++)
        fprintf(f, "  %-26s %8.0f ms  %5.1f%%\n", k_stage_names[i], g_vstage_ms[i], 100.0 * g_vstage_ms[i] / sum);
}

// ---------------------------------------------------------------------------
// Tensor views and rows

static uint64_t elems_of(const gguf_tensor_info *t) {
    uint64_t n = 1;
    const uint32_t nd = t->n_dims < 1 ? 1 : (t->n_dims > 4 ? 4 : t->n_dims);
    for (uint32_t i = 0; i < nd; i++) {
        if (__builtin_mul_overflow(n, t->extent[i], &n)) return UINT64_MAX;
    }
    return n;
}

// The tensor as rows of `len` elements (the layout is unchanged: rows are
// stored one after another). len must divide the element count.
static gguf_tensor_info view_rows(const gguf_tensor_info *t, uint64_t len) {
    gguf_tensor_info v = *t;
    const uint64_t total = elems_of(t);
    v.n_dims = 2;
    v.extent[0] = len;
    v.extent[1] = len ? total / len : 0;
    v.extent[2] = v.extent[3] = 1;
    return v;
}

// The two-dimensional view the products use: row length = the product of
// all extents but the last, row count = the last extent.
static gguf_tensor_info view_matrix(const gguf_tensor_info *t) {
    const uint32_t nd = t->n_dims < 1 ? 1 : (t->n_dims > 4 ? 4 : t->n_dims);
    uint64_t len = 1;
    for (uint32_t i = 0; i + 1 < nd; i++)
        if (__builtin_mul_overflow(len, t->extent[i], &len)) len = UINT64_MAX;
    return view_rows(t, len);
}

static uint32_t block_of(uint32_t type) {
    if (type >= GGML_TYPE_COUNT || !g_traits[type].name) return 0;
    return g_traits[type].block_elems;
}

// Row r of t viewed as rows of n floats, as floats. Whatever the kernel
// cannot fill (an unreadable type, a row that is not whole blocks, a row
// past the end) reads as 0.
static void read_row(const gguf_tensor_info *t, uint64_t n, uint64_t r, float *dst) {
    const uint64_t total = elems_of(t);
    const uint32_t be = block_of(t->type);
    if (n == 0) return;
    if (be == 0 || n % be != 0 || total % n != 0 || r >= total / n) {
        memset(dst, 0, (size_t)n * sizeof(float));
        if (be == 0 || total % n != 0 || r >= total / n) return;
    }
    const gguf_tensor_info v = view_rows(t, n);
    gguf_row_f32(&v, r, dst);
}

// ---------------------------------------------------------------------------
// Rows product: Y (rows x out_w) = X (rows x in_w) times w, plus a bias row.

struct rows_job {
    const gguf_tensor_info *w;   // two-dimensional view
    const float *X;
    float *Y;
    const float *bias;           // out_w floats, or NULL
    const orvex_act *proto;      // the call's activation record
    uint32_t rows, in_w, out_w;
    uint32_t sub;                // weight rows per tile
    uint32_t row;                // one-row job: the input row
};

// A run of weight rows against every input row, a tile of weight rows at a
// time so the tile stays in cache while the input rows pass over it. Each
// input row gets its own activation record (the float path reads only the
// vector).
static void rows_tile_job(void *ctx, size_t first, size_t count) {
    const rows_job *j = (const rows_job *)ctx;
    const size_t end = first + count;
    for (size_t j0 = first; j0 < end; j0 += j->sub) {
        const size_t jn = end - j0 < j->sub ? end - j0 : j->sub;
        for (uint32_t r = 0; r < j->rows; r++) {
            orvex_act a = *j->proto;
            orvex_act_set(&a, j->X + (size_t)r * j->in_w, (int32_t)j->in_w);
            float *y = j->Y + (size_t)r * j->out_w;
            gguf_matvec(j->w, &a, y, j0, jn);
            if (j->bias)
                for (size_t c = j0; c < j0 + jn; c++) y[c] += j->bias[c];
        }
    }
}

// One input row whose int8 forms are made: its weight rows over the pool.
static void rows_one_job(void *ctx, size_t first, size_t count) {
    const rows_job *j = (const rows_job *)ctx;
    float *y = j->Y + (size_t)j->row * j->out_w;
    gguf_matvec(j->w, j->proto, y, first, count);
    if (j->bias)
        for (size_t c = first; c < first + count; c++) y[c] += j->bias[c];
}

// The pool of the tower being encoded, while its products of more than one
// row go to the NPU; NULL at every other time.
static orvex_pool *g_row_pool;
static orvex_vision_rows_fn g_rows_hook;
static void *g_rows_hook_ctx;

void orvex_vision_rows_hook(orvex_vision_rows_fn fn, void *ctx) {
    g_rows_hook = fn;
    g_rows_hook_ctx = ctx;
}

// The product of the row pool, or of the hook while one is set. 0 when Y
// holds it, -1 when the CPU path must compute it.
static int pooled_rows(const gguf_tensor_info *w, const float *X, uint32_t rows, float *Y) {
    if (g_rows_hook) return g_rows_hook(g_rows_hook_ctx, w, X, rows, Y);
    return orvex_pool_rows(g_row_pool, w, X, rows, Y);
}

struct encode_ctx {
    orvex_act act;
    float *bias;   // one row of the widest output
    float *wrow;   // one row for norm weights and position rows
    float *brow;   // one row for norm biases
    stage_clock clock;
    int gelu_tanh;
};

// Adds the bias row (out_w floats) to every one of `rows` output rows.
static void add_bias_rows(float *Y, const float *bias, uint32_t rows, uint32_t out_w) {
    for (uint32_t r = 0; r < rows; r++) {
        float *y = Y + (size_t)r * out_w;
        for (uint32_t i = 0; i < out_w; i++) y[i] += bias[i];
    }
}

// 1 when w's product over `rows` rows may go to the row pool: more than one
// row, a matrix of at most two dimensions whose output rows are exactly
// out_w wide (the pool writes rows at w's own stride).
static int pool_takes(const gguf_tensor_info *w, uint32_t rows, uint32_t in_w, uint32_t out_w) {
    if ((!g_row_pool && !g_rows_hook) || rows < 2 || w->n_dims > 2) return 0;
    const uint64_t n = w->n_dims < 2 ? 1 : w->extent[1];
    return w->extent[0] == in_w && n == out_w;
}

static int rows_mul(encode_ctx *c, const gguf_tensor_info *w, const gguf_tensor_info *b, const float *X,
                    uint32_t rows, uint32_t in_w, float *Y, uint32_t out_w) {
    const gguf_tensor_info v = view_matrix(w);
    if (v.extent[0] != in_w || v.extent[1] < out_w) return -1;
    if (rows == 0 || out_w == 0) return 0;
    if (pool_takes(w, rows, in_w, out_w) && pooled_rows(w, X, rows, Y) == 0) {
        if (b) {
            read_row(b, out_w, 0, c->bias);
            add_bias_rows(Y, c->bias, rows, out_w);
        }
        return 0;
    }
    rows_job j;
    memset(&j, 0, sizeof j);
    j.w = &v;
    j.X = X;
    j.Y = Y;
    j.rows = rows;
    j.in_w = in_w;
    j.out_w = out_w;
    if (b) {
        read_row(b, out_w, 0, c->bias);
        j.bias = c->bias;
    }
    if (orvex_act_set(&c->act, X, (int32_t)in_w) != 0) return -1;
    j.proto = &c->act;
    if (c->act.blocks_ready) {
        // The activation's int8 forms are made eagerly: one input row at a
        // time, sharing the record's forms across the workers.
        for (uint32_t r = 0; r < rows; r++) {
            if (r) orvex_act_set(&c->act, X + (size_t)r * in_w, (int32_t)in_w);
            j.row = r;
            orvex_parallel_for_grain(rows_one_job, &j, out_w, 4);
        }
        return 0;
    }
    const uint64_t row_bytes = v.extent[1] ? w->nbytes / v.extent[1] : 0;
    uint64_t sub = row_bytes ? 32768 / row_bytes : 16;
    j.sub = (uint32_t)(sub < 1 ? 1 : (sub > 16 ? 16 : sub));
    orvex_parallel_for_grain(rows_tile_job, &j, out_w, j.sub);
    return 0;
}

// ---------------------------------------------------------------------------
// Norm and activation

static void layernorm(float *dst, const float *src, const float *weight, const float *bias, uint32_t n, float eps) {
    float sum = 0.0f;
    for (uint32_t i = 0; i < n; i++) sum += src[i];
    const float mean = sum / (float)n;
    float var = 0.0f;
    for (uint32_t i = 0; i < n; i++) {
        const float d = src[i] - mean;
        var += d * d;
    }
    var /= (float)n;
    const float inv = 1.0f / sqrtf(var + eps);
    for (uint32_t i = 0; i < n; i++) {
        float y = (src[i] - mean) * inv;
        if (weight) y = y * weight[i];
        if (bias) y = y + bias[i];
        dst[i] = y;
    }
}

// Normalises `rows` rows of n floats from src into dst (dst may be src).
static void norm_rows(encode_ctx *c, float *dst, const float *src, uint32_t rows, uint32_t n,
                      const gguf_tensor_info *w, const gguf_tensor_info *b, float eps) {
    if (w) read_row(w, n, 0, c->wrow);
    if (b) read_row(b, n, 0, c->brow);
    for (uint32_t r = 0; r < rows; r++)
        layernorm(dst + (size_t)r * n, src + (size_t)r * n, w ? c->wrow : NULL, b ? c->brow : NULL, n, eps);
}

// Four lanes through GCC's vector extensions (SSE on x86, NEON on AArch64).
typedef float v4f __attribute__((vector_size(16)));
typedef int32_t v4i __attribute__((vector_size(16)));

// exp(e) for e in [-88, 88], four lanes: Cephes' single-precision
// polynomial, with e x log2(e) rounded to nearest, ties away from zero.
static inline v4f exp4_cephes(v4f e) {
    const v4f y = e * 1.442695f;
    const v4i t = __builtin_convertvector(y, v4i);  // toward zero
    const v4f frac = y - __builtin_convertvector(t, v4f);
    // Comparisons give -1 in the lanes where they hold.
    const v4i gi = t - (frac >= 0.5f) + (frac <= -0.5f);
    const v4f g = __builtin_convertvector(gi, v4f);
    const v4f f = e - g * 0.693359375f + g * 0.00021219444f;
    const v4f p =
        0.5f + f * (0.16666666f + f * (0.041665796f + f * (0.008333452f + f * (0.0013981999f + f * 0.00019875691f))));
    const v4f r = f + 1.0f + f * f * p;
    const v4i bits = (gi + 127) << 23;
    v4f two;
    memcpy(&two, &bits, sizeof two);
    return r * two;
}

// GELU over one row with an optional bias row, tanh form or quick form.
static void act_span(float *x, uint32_t n, const float *bias, int tanh_form) {
    if (orvex_env_flag_once(&g_exact_gelu, "ORVEX_EXACT_GELU", 0)) {
        for (uint32_t i = 0; i < n; i++) {
            const float v = x[i] + (bias ? bias[i] : 0.0f);
            x[i] = tanh_form ? 0.5f * v * (1.0f + tanhf(0.7978846f * (v + 0.044715f * v * v * v)))
                             : v / (1.0f + expf(-1.702f * v));
        }
        return;
    }
    const float k = tanh_form ? -1.5957692f : -1.702f;
    const uint32_t n4 = n - n % 4;
    const v4f zero = {0.0f, 0.0f, 0.0f, 0.0f};
    for (uint32_t i = 0; i < n4; i += 4) {
        v4f v, b = zero;
        memcpy(&v, x + i, sizeof v);
        if (bias) memcpy(&b, bias + i, sizeof b);
        v = v + b;
        const v4f t = tanh_form ? v + 0.044715f * v * v * v : v;
        v4f z = k * t;
        z = z < -88.0f ? -88.0f : z;
        z = z > 88.0f ? 88.0f : z;
        const v4f out = v / (1.0f + exp4_cephes(z));
        memcpy(x + i, &out, sizeof out);
    }
    for (uint32_t i = n4; i < n; i++) {
        const float v = x[i] + (bias ? bias[i] : 0.0f);
        const float t = tanh_form ? v + 0.044715f * v * v * v : v;
        x[i] = v / (1.0f + expf(k * t));
    }
}

struct act_job {
    float *x;
    const float *bias;
    uint32_t n;
    int tanh_form;
};

static void act_rows_job(void *ctx, size_t first, size_t count) {
    const act_job *j = (const act_job *)ctx;
    for (size_t r = first; r < first + count; r++) act_span(j->x + r * j->n, j->n, j->bias, j->tanh_form);
}

// GELU over rows x n values with an optional bias row.
static void bias_act(float *x, uint32_t rows, uint32_t n, const float *bias, int tanh_form) {
    act_job j = {x, bias, n, tanh_form};
    if ((uint64_t)rows * n > GELU_POOL_MIN) orvex_parallel_for(act_rows_job, &j, rows);
    else act_rows_job(&j, 0, rows);
}

static void add_rows(float *h, const float *d, size_t n) {
    for (size_t i = 0; i < n; i++) h[i] += d[i];
}

// ---------------------------------------------------------------------------
// The forward pass

static int mul_size(uint64_t a, uint64_t b, uint64_t *out) {
    if (__builtin_mul_overflow(a, b, out)) return -1;
    return 0;
}

static uint64_t max64(uint64_t a, uint64_t b) { return a > b ? a : b; }

static uint32_t count32(const gguf_tensor_info *t) {
    const gguf_tensor_info v = view_matrix(t);
    return v.extent[1] > UINT32_MAX ? UINT32_MAX : (uint32_t)v.extent[1];
}

// Allocates n floats counted in 64 bits; NULL when the count overflows.
static float *alloc_floats(uint64_t n) {
    uint64_t bytes;
    if (mul_size(n ? n : 1, sizeof(float), &bytes) != 0 || bytes > SIZE_MAX) return NULL;
    return (float *)malloc((size_t)bytes);
}

static int encode_layers(const vision_tower *vt, encode_ctx *c, float *h, float *x, float *q, float *k, float *v,
                         float *ff, uint32_t R) {
    const uint32_t E = vt->width, F = vt->ffn;
    const float scale = 1.0f / sqrtf((float)(E / vt->heads));
    const size_t RE = (size_t)R * E;
    for (uint32_t l = 0; l < vt->layers; l++) {
        const vision_layer *L = &vt->layer[l];
        stage_start(&c->clock);
        norm_rows(c, x, h, R, E, L->ln1_w, L->ln1_b, vt->eps);
        stage_stop(&c->clock, ST_NORM);
        if (pool_takes(L->q_w, R, E, E) && pool_takes(L->k_w, R, E, E) && pool_takes(L->v_w, R, E, E) &&
            (g_rows_hook ? pooled_rows(L->q_w, x, R, q) == 0 && pooled_rows(L->k_w, x, R, k) == 0 &&
                               pooled_rows(L->v_w, x, R, v) == 0
                         : orvex_pool_rows3(g_row_pool, L->q_w, L->k_w, L->v_w, x, R, q, k, v) == 0)) {
            const gguf_tensor_info *bs[3] = {L->q_b, L->k_b, L->v_b};
            float *ys[3] = {q, k, v};
            for (int i = 0; i < 3; i++)
                if (bs[i]) {
                    read_row(bs[i], E, 0, c->bias);
                    add_bias_rows(ys[i], c->bias, R, E);
                }
        } else if (rows_mul(c, L->q_w, L->q_b, x, R, E, q, E) || rows_mul(c, L->k_w, L->k_b, x, R, E, k, E) ||
                   rows_mul(c, L->v_w, L->v_b, x, R, E, v, E)) {
            return -1;
        }
        stage_stop(&c->clock, ST_QKV);
        if (orvex_vision_attention(q, k, v, x, R, E, vt->heads, scale) != 0) return -1;
        stage_stop(&c->clock, ST_ATTN);
        if (rows_mul(c, L->o_w, L->o_b, x, R, E, q, E)) return -1;
        stage_stop(&c->clock, ST_OUT);
        add_rows(h, q, RE);
        stage_stop(&c->clock, ST_RESID);
        norm_rows(c, x, h, R, E, L->ln2_w, L->ln2_b, vt->eps);
        stage_stop(&c->clock, ST_NORM);
        if (rows_mul(c, L->ffn_in_w, NULL, x, R, E, ff, F)) return -1;
        stage_stop(&c->clock, ST_FFN_MM);
        if (L->ffn_in_b) read_row(L->ffn_in_b, F, 0, c->bias);
        bias_act(ff, R, F, L->ffn_in_b ? c->bias : NULL, c->gelu_tanh);
        stage_stop(&c->clock, ST_FFN_ACT);
        if (rows_mul(c, L->ffn_out_w, L->ffn_out_b, ff, R, F, q, E)) return -1;
        stage_stop(&c->clock, ST_FFN_MM);
        add_rows(h, q, RE);
        stage_stop(&c->clock, ST_RESID);
    }
    return 0;
}

int orvex_vision_encode(const vision_tower *vt, const float *pixels, float *out) {
    if (!vt || !pixels || !out) return -1;
    if (!vt->opened || vt->why[0] || vt->n_miss || vt->patches == 0 || vt->heads == 0 || vt->heads > vt->width ||
        vt->width % vt->heads != 0)
        return -1;
    if (vt->layers && !vt->layer) return -1;
    if (vt->projector < ORVEX_VISION_PROJ_MLP || vt->projector > ORVEX_VISION_PROJ_CLIP) return -1;
    if (!vt->patch_w || !vt->pos_embd) return -1;

    const uint64_t S = vt->image_size, P = vt->patch_size, E = vt->width, F = vt->ffn;
    const uint64_t grid = vt->grid, patches = vt->patches;
    const uint64_t cls = vt->class_embd ? 1 : 0;
    const uint64_t R = patches + cls;
    const uint64_t s = vt->projector == ORVEX_VISION_PROJ_IDEFICS3 && vt->scale ? vt->scale : 1;
    const uint64_t T = orvex_vision_tokens(vt), W = orvex_vision_width(vt);
    uint64_t P3, plane, s2E, tmp;
    if (mul_size(P, P, &P3) || mul_size(P3, 3, &P3) || mul_size(S, S, &plane) || mul_size(plane, 3, &tmp) ||
        mul_size(s * s, E, &s2E) || R > UINT32_MAX)
        return -1;

    // The widest row any product reads or writes: the layers' E and F, the
    // shuffled rows and every projector output.
    uint64_t B = max64(E, F);
    uint64_t w0 = 0;
    if (vt->projector == ORVEX_VISION_PROJ_IDEFICS3) {
        if (!vt->fc_w) return -1;
        B = max64(B, s2E);
        B = max64(B, count32(vt->fc_w));
    } else if (vt->projector == ORVEX_VISION_PROJ_MLP) {
        if (!vt->mm0_w) return -1;
        w0 = count32(vt->mm0_w);
        B = max64(B, w0);
        if (vt->mm2_w) B = max64(B, count32(vt->mm2_w));
    } else {
        if (!vt->visual_proj) return -1;
        B = max64(B, count32(vt->visual_proj));
    }
    B = max64(B, vt->proj_dim);
    const uint64_t A = max64(B, P3);
    if (A > INT32_MAX) return -1;

    uint64_t n_pv, n_re, n_rf, n_t = 0;
    if (mul_size(patches, P3, &n_pv) || mul_size(R, E, &n_re) || mul_size(R, F, &n_rf)) return -1;
    if (vt->projector == ORVEX_VISION_PROJ_MLP && vt->mm2_w && mul_size(patches, w0, &n_t)) return -1;
    if (vt->projector == ORVEX_VISION_PROJ_IDEFICS3) {
        // The shuffled rows hold T x s²E = patches x E values.
        if (T * s * s != patches) return -1;
    }

    encode_ctx c;
    memset(&c, 0, sizeof c);
    c.clock.on = orvex_env_flag_once(&g_vstages_on, "ORVEX_STAGES", 0);
    c.gelu_tanh = vt->use_gelu != 0;
    if (orvex_act_alloc(&c.act, (int32_t)A) != 0) return -1;
    float *pv = alloc_floats(n_pv);
    float *h = alloc_floats(n_re), *x = alloc_floats(n_re);
    float *q = alloc_floats(n_re), *k = alloc_floats(n_re), *v = alloc_floats(n_re);
    float *ff = alloc_floats(n_rf);
    float *t = n_t ? alloc_floats(n_t) : NULL;
    c.bias = alloc_floats(B);
    c.wrow = alloc_floats(B);
    c.brow = alloc_floats(B);
    int rc = -1;
    if (!pv || !h || !x || !q || !k || !v || !ff || (n_t && !t) || !c.bias || !c.wrow || !c.brow) goto done;
    g_row_pool = vt->on_npu ? vt->pool : NULL;

    {
        stage_start(&c.clock);
        // Patch p is grid row p / grid, grid column p mod grid; its vector
        // runs over channel, then pixel row, then pixel column.
        const size_t pp = (size_t)(P * P);
        for (uint64_t p = 0; p < patches; p++) {
            const uint64_t gy = p / grid, gx = p % grid;
            float *dst = pv + (size_t)(p * P3);
            for (uint64_t ch = 0; ch < 3; ch++)
                for (uint64_t y = 0; y < P; y++) {
                    const float *src = pixels + (size_t)(ch * plane + (gy * P + y) * S + gx * P);
                    memcpy(dst + ch * pp + y * P, src, (size_t)P * sizeof(float));
                }
        }
        if (rows_mul(&c, vt->patch_w, vt->patch_b, pv, (uint32_t)patches, (uint32_t)P3, h + cls * E, (uint32_t)E))
            goto done;
        stage_stop(&c.clock, ST_PATCH);

        if (cls) read_row(vt->class_embd, E, 0, h);
        stage_start(&c.clock);
        for (uint64_t i = 0; i < R; i++) {
            read_row(vt->pos_embd, E, i, c.wrow);
            add_rows(h + i * E, c.wrow, (size_t)E);
        }
        stage_stop(&c.clock, ST_RESID);

        if (vt->pre_ln_w || vt->pre_ln_b) norm_rows(&c, h, h, (uint32_t)R, (uint32_t)E, vt->pre_ln_w, vt->pre_ln_b, vt->eps);

        if (encode_layers(vt, &c, h, x, q, k, v, ff, (uint32_t)R) != 0) goto done;

        if (vt->post_ln_w || vt->post_ln_b) {
            const uint32_t rows = vt->projector == ORVEX_VISION_PROJ_CLIP ? 1 : (uint32_t)R;
            norm_rows(&c, h, h, rows, (uint32_t)E, vt->post_ln_w, vt->post_ln_b, vt->eps);
        }

        stage_start(&c.clock);
        if (vt->projector == ORVEX_VISION_PROJ_CLIP) {
            // The pooled class token, on the calling thread.
            const gguf_tensor_info pj = view_matrix(vt->visual_proj);
            if (pj.extent[0] != E || orvex_act_set(&c.act, h, (int32_t)E) != 0) goto done;
            gguf_matvec(&pj, &c.act, out, 0, W);
        } else if (vt->projector == ORVEX_VISION_PROJ_IDEFICS3) {
            const uint64_t g = grid / s;
            for (uint64_t r = 0; r < g; r++)
                for (uint64_t cc = 0; cc < g; cc++) {
                    float *dst = x + (size_t)((r * g + cc) * s2E);
                    for (uint64_t i = 0; i < s; i++)
                        for (uint64_t jj = 0; jj < s; jj++) {
                            const uint64_t patch = (r * s + i) * grid + (cc * s + jj);
                            memcpy(dst, h + (size_t)((patch + cls) * E), (size_t)E * sizeof(float));
                            dst += E;
                        }
                }
            if (rows_mul(&c, vt->fc_w, vt->fc_b, x, (uint32_t)T, (uint32_t)s2E, out, (uint32_t)W)) goto done;
        } else {
            const float *rows = h + cls * E;
            if (!vt->mm2_w) {
                if (rows_mul(&c, vt->mm0_w, vt->mm0_b, rows, (uint32_t)patches, (uint32_t)E, out, (uint32_t)W))
                    goto done;
            } else {
                if (rows_mul(&c, vt->mm0_w, vt->mm0_b, rows, (uint32_t)patches, (uint32_t)E, t, (uint32_t)w0))
                    goto done;
                bias_act(t, (uint32_t)patches, (uint32_t)w0, NULL, c.gelu_tanh);
                if (rows_mul(&c, vt->mm2_w, vt->mm2_b, t, (uint32_t)patches, (uint32_t)w0, out, (uint32_t)W))
                    goto done;
            }
        }
        stage_stop(&c.clock, ST_PROJ);
        rc = 0;
    }

done:
    g_row_pool = NULL;
    free(pv);
    free(h);
    free(x);
    free(q);
    free(k);
    free(v);
    free(ff);
    free(t);
    free(c.bias);
    free(c.wrow);
    free(c.brow);
    orvex_act_free(&c.act);
    return rc;
}

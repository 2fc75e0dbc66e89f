// The audio encoder: two kernel-3 convolutions with GELU, learned
// positions, pre-norm transformer layers with unmasked self-attention and a
// GELU feed-forward block, and a final layer norm. Also the row products,
// layer norm, softmax and GELU that the text decoder shares.
//
// Row products, layer norms and residual additions run on the calling
// thread; attention (one item per head and block of 8 query rows) and
// large GELU spans run on the worker pool. Every item writes its own cells
// only and computes them the same way whichever thread runs it, so the
// output does not depend on the thread count.
#include <math.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/env.h"
#include "core/kernels.h"
#include "core/pool.h"
#include "npu/npupool.h"
#include "speech/whisper.h"

#define ATTN_BLOCK 8

// ---------------------------------------------------------------------------
// Row helpers.

static uint64_t element_count(const gguf_tensor_info *w) {
    uint64_t n = 1;
    for (int i = 0; i < 4; i++)
        if (__builtin_mul_overflow(n, w->extent[i], &n)) return UINT64_MAX;
    return n;
}

static gguf_tensor_info view_rows(const gguf_tensor_info *w, uint64_t k, uint64_t n) {
    gguf_tensor_info v = *w;
    v.n_dims = 2;
    v.extent[0] = k;
    v.extent[1] = n;
    v.extent[2] = 1;
    v.extent[3] = 1;
    return v;
}

// The pool of the model being encoded while its encoder is on the NPU;
// NULL at every other time.
static orvex_pool *rows_pool;
static int encoding;  // 1 while the encoder's layers run
static orvex_whisper_rows_fn rows_hook;
static void *rows_hook_ctx;

void orvex_whisper_rows_hook(orvex_whisper_rows_fn fn, void *ctx) {
    rows_hook = fn;
    rows_hook_ctx = ctx;
}

// The CPU rows product (the convolutions call it directly: they stay on the
// CPU).
static int wrows_cpu(const gguf_tensor_info *w, const float *bias, const float *rows, size_t n, int k, float *out,
                     int nout, orvex_act *act) {
    if (!w || !act || k < 1 || nout < 1 || (n && (!rows || !out))) return -1;
    if (element_count(w) != (uint64_t)k * (uint64_t)nout || k > act->cap) return -1;
    const gguf_tensor_info view = view_rows(w, (uint64_t)k, (uint64_t)nout);
    for (size_t r = 0; r < n; r++) {
        float *o = out + r * (size_t)nout;
        if (orvex_act_set(act, rows + r * (size_t)k, k) != 0) return -1;
        gguf_matvec(&view, act, o, 0, (uint64_t)nout);
        if (bias)
            for (int i = 0; i < nout; i++) o[i] = o[i] + bias[i];
    }
    return 0;
}

static void add_bias(float *out, const float *bias, size_t n, int nout) {
    for (size_t r = 0; r < n; r++) {
        float *o = out + r * (size_t)nout;
        for (int i = 0; i < nout; i++) o[i] = o[i] + bias[i];
    }
}

// 1 when w's product over n rows may go to the row pool: more than one row
// and a matrix of at most two dimensions, k wide and nout tall.
static int pool_takes(const gguf_tensor_info *w, size_t n, int k, int nout) {
    if (!encoding || (!rows_pool && !rows_hook) || n < 2 || n > UINT32_MAX || !w || w->n_dims > 2 || k < 1 || nout < 1) return 0;
    const uint64_t rows = w->n_dims < 2 ? 1 : w->extent[1];
    return w->extent[0] == (uint64_t)k && rows == (uint64_t)nout;
}

int wrows(const gguf_tensor_info *w, const float *bias, const float *rows, size_t n, int k, float *out, int nout,
          orvex_act *act) {
    if (rows && out && pool_takes(w, n, k, nout) &&
        (rows_hook ? rows_hook(rows_hook_ctx, w, rows, (unsigned)n, out)
                   : orvex_pool_rows(rows_pool, w, rows, (unsigned)n, out)) == 0) {
        if (bias) add_bias(out, bias, n, nout);
        return 0;
    }
    return wrows_cpu(w, bias, rows, n, k, out, nout, act);
}

float *wrow1(const gguf_tensor_info *w, float *buf, size_t cap) {
    if (!w || !buf) return NULL;
    const uint64_t n = element_count(w);
    if (n > cap) return NULL;
    const gguf_tensor_info view = view_rows(w, n, 1);
    gguf_row_f32(&view, 0, buf);
    return buf;
}

void wlayernorm(float *dst, const float *src, const float *weight, const float *bias, int n) {
    if (n < 1) return;
    float sum = 0;
    for (int i = 0; i < n; i++) sum = sum + src[i];
    const float mean = sum / (float)n;
    float sq = 0;
    for (int i = 0; i < n; i++) {
        const float d = src[i] - mean;
        sq = sq + d * d;
    }
    const float var = sq / (float)n;
    const float inv = 1.0f / sqrtf(var + 1e-5f);
    for (int i = 0; i < n; i++) {
        float v = (src[i] - mean) * inv;
        if (weight) v = v * weight[i];
        if (bias) v = v + bias[i];
        dst[i] = v;
    }
}

void wsoftmax(float *v, int n) {
    if (n < 1) return;
    float m = v[0];
    for (int i = 1; i < n; i++)
        if (v[i] > m) m = v[i];
    float s = 0;
    for (int i = 0; i < n; i++) {
        v[i] = expf(v[i] - m);
        s = s + v[i];
    }
    for (int i = 0; i < n; i++) v[i] = v[i] / s;
}

// ---------------------------------------------------------------------------
// GELU.

typedef float gelu_v4 __attribute__((vector_size(16)));
typedef int32_t gelu_v4i __attribute__((vector_size(16)));

static int32_t g_exact_gelu = -1;

static int exact_gelu(void) { return orvex_env_flag_once(&g_exact_gelu, "ORVEX_EXACT_GELU", 0); }

// exp(t) of four values already clamped to -88 to 88: n = t x log2(e)
// rounded with halves away from zero, the remainder r = t - n ln2 in two
// steps, a degree-7 polynomial in r and 2^n made in the exponent field.
// Every multiply and add rounds on its own, in the order written.
static inline gelu_v4 gelu_exp4(gelu_v4 t) {
    const gelu_v4 y = t * 1.442695f;
    gelu_v4i k = __builtin_convertvector(y, gelu_v4i);
    const gelu_v4 frac = y - __builtin_convertvector(k, gelu_v4);
    k = k - (gelu_v4i)(frac >= 0.5f) + (gelu_v4i)(frac <= -0.5f);
    const gelu_v4 kf = __builtin_convertvector(k, gelu_v4);
    const gelu_v4 r = (t - kf * 0.693359375f) - kf * -0.00021219444f;
    gelu_v4 q = 0.00019875691f * r + 0.0013981999f;
    q = q * r + 0.008333452f;
    q = q * r + 0.041665796f;
    q = q * r + 0.16666666f;
    q = q * r + 0.5f;
    const gelu_v4 p = (1.0f + r) + (r * r) * q;
    const gelu_v4 pow2 = (gelu_v4)((k + 127) << 23);
    return p * pow2;
}

static inline float gelu_arg(float x) { return -1.5957692f * (x + 0.044715f * (x * x * x)); }

// GELU of one span on the calling thread.
static void gelu_run(float *x, size_t n) {
    if (exact_gelu()) {
        for (size_t i = 0; i < n; i++) {
            const float v = x[i];
            x[i] = 0.5f * v * (1.0f + tanhf(0.7978846f * (v + 0.044715f * (v * v * v))));
        }
        return;
    }
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        gelu_v4 v, t;
        memcpy(&v, x + i, 16);
        for (int u = 0; u < 4; u++) {
            float a = gelu_arg(v[u]);
            // NaN compares false both ways and stays NaN.
            if (a < -88.0f) a = -88.0f;
            if (a > 88.0f) a = 88.0f;
            t[u] = a;
        }
        const gelu_v4 r = v / (1.0f + gelu_exp4(t));
        memcpy(x + i, &r, 16);
    }
    for (; i < n; i++) x[i] = x[i] / (1.0f + expf(gelu_arg(x[i])));
}

struct gelu_job {
    float *x;
    size_t n;
};

// Items of WGELU_BLOCK values, the last one shorter.
static void wgelu_blocks(void *ctx, size_t first, size_t count) {
    const gelu_job *job = (const gelu_job *)ctx;
    for (size_t b = first; b < first + count; b++) {
        const size_t at = b * WGELU_BLOCK;
        if (at >= job->n) break;
        const size_t len = job->n - at < WGELU_BLOCK ? job->n - at : WGELU_BLOCK;
        gelu_run(job->x + at, len);
    }
}

void wgelu_span(float *x, size_t n) {
    if (!x || n == 0) return;
    if (n < WGELU_POOL_MIN) {
        gelu_run(x, n);
        return;
    }
    // Read the switch here so that no worker does the first read.
    (void)exact_gelu();
    gelu_job job = {x, n};
    orvex_parallel_for(wgelu_blocks, &job, (n + WGELU_BLOCK - 1) / WGELU_BLOCK);
}

// ---------------------------------------------------------------------------
// Self-attention, one item per head and block of 8 query rows. The score
// rows are made before the job: one slot of 8 x P floats for each call that
// can run at once, taken and handed back around each call.

struct attn_ctx {
    const float *q, *k, *v;
    float *out;
    int positions;
    int stride;       // w
    int head_dim;
    float scale;
    int blocks;       // ceil(P / 8)
    float *slots;     // nslots x 8 x P
    int32_t *taken;   // nslots flags
    int nslots;
};

static int slot_take(const attn_ctx *c) {
    for (;;) {
        for (int s = 0; s < c->nslots; s++)
            if (!__atomic_exchange_n(&c->taken[s], 1, __ATOMIC_ACQUIRE)) return s;
        sched_yield();
    }
}

static void wattn_rows(void *ctx, size_t first, size_t count) {
    const attn_ctx *c = (const attn_ctx *)ctx;
    const int s = slot_take(c);
    const int P = c->positions, d = c->head_dim, st = c->stride;
    float *scores = c->slots + (size_t)s * ATTN_BLOCK * (size_t)P;
    for (size_t item = first; item < first + count; item++) {
        const int h = (int)(item / (size_t)c->blocks);
        const int r0 = (int)(item % (size_t)c->blocks) * ATTN_BLOCK;
        const int nr = P - r0 < ATTN_BLOCK ? P - r0 : ATTN_BLOCK;
        const size_t col = (size_t)h * (size_t)d;
        orvex_qk_f32(scores, P, c->q + (size_t)r0 * st + col, st, c->k + col, st, nr, P, c->scale, d);
        float *o = c->out + (size_t)r0 * st + col;
        for (int r = 0; r < nr; r++) {
            wsoftmax(scores + (size_t)r * P, P);
            memset(o + (size_t)r * st, 0, (size_t)d * sizeof(float));
        }
        orvex_pv_f32(o, st, c->v + col, st, scores, P, nr, P, d);
    }
    __atomic_store_n(&c->taken[s], 0, __ATOMIC_RELEASE);
}

// ---------------------------------------------------------------------------
// The kernel-3 convolution over the spectrogram's 3000 frames: in holds
// in_ch rows of 3000 frames (band-major), out receives ceil(3000 / stride)
// rows of out_ch values. out[i][o] = bias[o] + sum over taps k and channels
// c of W[o][c][k] x in[c][i stride + k - 1], with a zero frame beyond each
// end. Each tap is one float matrix times the gathered frames, on the CPU.

static int conv1d3(const gguf_tensor_info *w, const float *bias, const float *in, int in_ch, float *out, int out_ch,
                   int stride, orvex_act *act) {
    const size_t R = (WHISPER_FRAMES + (size_t)stride - 1) / (size_t)stride;
    const size_t ic = (size_t)in_ch, oc = (size_t)out_ch;
    if (element_count(w) != 3 * ic * oc) return -1;
    float *taps = (float *)malloc(3 * oc * ic * sizeof(float));
    float *row = (float *)malloc(3 * ic * sizeof(float));
    float *g = (float *)malloc(R * ic * sizeof(float));
    float *s = (float *)malloc(R * oc * sizeof(float));
    int rc = -1;
    if (taps && row && g && s) {
        const gguf_tensor_info wv = view_rows(w, 3 * ic, oc);
        for (size_t o = 0; o < oc; o++) {
            gguf_row_f32(&wv, o, row);
            for (size_t c = 0; c < ic; c++)
                for (size_t k = 0; k < 3; k++) taps[(k * oc + o) * ic + c] = row[3 * c + k];
        }
        memset(out, 0, R * oc * sizeof(float));
        rc = 0;
        for (size_t k = 0; k < 3 && rc == 0; k++) {
            for (size_t c = 0; c < ic; c++) {
                const float *band = in + c * WHISPER_FRAMES;
                for (size_t i = 0; i < R; i++) {
                    const long f = (long)(i * (size_t)stride + k) - 1;
                    g[i * ic + c] = f >= 0 && f < WHISPER_FRAMES ? band[f] : 0.0f;
                }
            }
            gguf_tensor_info tv;
            memset(&tv, 0, sizeof tv);
            tv.n_dims = 2;
            tv.extent[0] = ic;
            tv.extent[1] = oc;
            tv.extent[2] = tv.extent[3] = 1;
            tv.type = GGML_TYPE_F32;
            tv.data = taps + k * oc * ic;
            tv.nbytes = oc * ic * sizeof(float);
            rc = wrows_cpu(&tv, NULL, g, R, in_ch, s, out_ch, act);
            for (size_t i = 0; rc == 0 && i < R * oc; i++) out[i] = out[i] + s[i];
        }
        for (size_t i = 0; rc == 0 && i < R; i++)
            for (size_t o = 0; o < oc; o++) out[i * oc + o] = out[i * oc + o] + bias[o];
    }
    free(taps);
    free(row);
    free(g);
    free(s);
    return rc;
}

// ---------------------------------------------------------------------------
// The encoder.

static void stage_add(int stage, double t0) {
    if (wstage_on != 0) wstage_ms[stage] += orvex_whisper_clock_ms() - t0;
}

static int encoder_tensors_bound(const whisper_model *m) {
    if (!m->conv1_w || !m->conv1_b || !m->conv2_w || !m->conv2_b || !m->audio_pos || !m->ln_post_w ||
        !m->ln_post_b)
        return 0;
    if (m->audio_layers > 0 && !m->enc_layers) return 0;
    for (int i = 0; i < m->audio_layers; i++) {
        const whisper_layer *l = &m->enc_layers[i];
        if (!l->attn_ln_w || !l->attn_ln_b || !l->q_w || !l->q_b || !l->k_w || !l->v_w || !l->v_b || !l->o_w ||
            !l->o_b || !l->mlp_ln_w || !l->mlp_ln_b || !l->mlp0_w || !l->mlp0_b || !l->mlp2_w || !l->mlp2_b)
            return 0;
    }
    return 1;
}

struct enc_buffers {
    float *c1, *c1t, *x, *xn, *q, *k, *v, *hidden, *row_a, *row_b, *slots;
    int32_t *taken;
    int nslots;
    orvex_act act;
};

static void enc_free(enc_buffers *b) {
    free(b->c1);
    free(b->c1t);
    free(b->x);
    free(b->xn);
    free(b->q);
    free(b->k);
    free(b->v);
    free(b->hidden);
    free(b->row_a);
    free(b->row_b);
    free(b->slots);
    free(b->taken);
    orvex_act_free(&b->act);
}

static float *falloc(size_t a, size_t b) {
    size_t n;
    if (__builtin_mul_overflow(a, b, &n) || n > SIZE_MAX / sizeof(float)) return NULL;
    return (float *)malloc((n ? n : 1) * sizeof(float));
}

// Layer norm of every row with the tensors' weight and bias.
static int norm_rows(float *dst, const float *src, size_t rows, int w, const gguf_tensor_info *lw,
                     const gguf_tensor_info *lb, float *row_a, float *row_b, size_t cap) {
    const float *a = wrow1(lw, row_a, cap), *b = wrow1(lb, row_b, cap);
    if (!a || !b) return -1;
    for (size_t p = 0; p < rows; p++) wlayernorm(dst + p * (size_t)w, src + p * (size_t)w, a, b, w);
    return 0;
}

static int encode_layers(const whisper_model *m, enc_buffers *b, float *out, float scale) {
    const int w = m->audio_width, H = m->audio_heads, P = m->audio_positions;
    const size_t pw = (size_t)P * (size_t)w, cap = 4 * (size_t)w;
    orvex_act *act = &b->act;
    double t0;
    for (int li = 0; li < m->audio_layers; li++) {
        const whisper_layer *l = &m->enc_layers[li];
        t0 = orvex_whisper_clock_ms();
        if (norm_rows(b->xn, b->x, (size_t)P, w, l->attn_ln_w, l->attn_ln_b, b->row_a, b->row_b, cap) != 0)
            return -1;
        stage_add(WSTAGE_NORM, t0);

        t0 = orvex_whisper_clock_ms();
        const float *qb = wrow1(l->q_b, b->row_a, cap), *vb = wrow1(l->v_b, b->row_b, cap);
        if (!qb || !vb) return -1;
        const gguf_tensor_info *qkv_w[3] = {l->q_w, l->k_w, l->v_w};
        float *const qkv[3] = {b->q, b->k, b->v};
        if (pool_takes(l->q_w, (size_t)P, w, w) && pool_takes(l->k_w, (size_t)P, w, w) &&
            pool_takes(l->v_w, (size_t)P, w, w) &&
            (rows_hook ? rows_hook(rows_hook_ctx, qkv_w[0], b->xn, (unsigned)P, qkv[0]) == 0 &&
                             rows_hook(rows_hook_ctx, qkv_w[1], b->xn, (unsigned)P, qkv[1]) == 0 &&
                             rows_hook(rows_hook_ctx, qkv_w[2], b->xn, (unsigned)P, qkv[2]) == 0
                       : orvex_pool_rowsn(rows_pool, qkv_w, 3, b->xn, (unsigned)P, qkv) == 0)) {
            add_bias(b->q, qb, (size_t)P, w);
            add_bias(b->v, vb, (size_t)P, w);
        } else if (wrows_cpu(l->q_w, qb, b->xn, (size_t)P, w, b->q, w, act) != 0 ||
                   wrows_cpu(l->k_w, NULL, b->xn, (size_t)P, w, b->k, w, act) != 0 ||
                   wrows_cpu(l->v_w, vb, b->xn, (size_t)P, w, b->v, w, act) != 0) {
            return -1;
        }
        stage_add(WSTAGE_QKV, t0);

        t0 = orvex_whisper_clock_ms();
        attn_ctx ac;
        ac.q = b->q;
        ac.k = b->k;
        ac.v = b->v;
        ac.out = b->xn;
        ac.positions = P;
        ac.stride = w;
        ac.head_dim = w / H;
        ac.scale = scale;
        ac.blocks = (P + ATTN_BLOCK - 1) / ATTN_BLOCK;
        ac.slots = b->slots;
        ac.taken = b->taken;
        ac.nslots = b->nslots;
        orvex_parallel_for(wattn_rows, &ac, (size_t)H * (size_t)ac.blocks);
        stage_add(WSTAGE_ATTN, t0);

        t0 = orvex_whisper_clock_ms();
        const float *ob = wrow1(l->o_b, b->row_a, cap);
        if (!ob || wrows(l->o_w, ob, b->xn, (size_t)P, w, b->q, w, act) != 0) return -1;
        stage_add(WSTAGE_OUT, t0);
        for (size_t i = 0; i < pw; i++) b->x[i] = b->x[i] + b->q[i];

        t0 = orvex_whisper_clock_ms();
        if (norm_rows(b->xn, b->x, (size_t)P, w, l->mlp_ln_w, l->mlp_ln_b, b->row_a, b->row_b, cap) != 0)
            return -1;
        stage_add(WSTAGE_NORM, t0);

        t0 = orvex_whisper_clock_ms();
        const float *b0 = wrow1(l->mlp0_b, b->row_a, cap);
        if (!b0 || wrows(l->mlp0_w, b0, b->xn, (size_t)P, w, b->hidden, 4 * w, act) != 0) return -1;
        stage_add(WSTAGE_FFN, t0);
        t0 = orvex_whisper_clock_ms();
        wgelu_span(b->hidden, pw * 4);
        stage_add(WSTAGE_GELU, t0);
        t0 = orvex_whisper_clock_ms();
        const float *b2 = wrow1(l->mlp2_b, b->row_a, cap);
        if (!b2 || wrows(l->mlp2_w, b2, b->hidden, (size_t)P, 4 * w, b->q, w, act) != 0) return -1;
        stage_add(WSTAGE_FFN, t0);
        for (size_t i = 0; i < pw; i++) b->x[i] = b->x[i] + b->q[i];
    }
    return norm_rows(out, b->x, (size_t)P, w, m->ln_post_w, m->ln_post_b, b->row_a, b->row_b, cap);
}

int orvex_whisper_encode(const whisper_model *m, const float *mel, float *out) {
    if (!m || !mel || !out) return -1;
    const int w = m->audio_width, H = m->audio_heads, P = m->audio_positions;
    // The head count is checked before anything divides by it.
    if (H < 1 || w < H || w % H != 0) return -1;
    if (m->n_missing != 0 || !encoder_tensors_bound(m)) return -1;
    // The second convolution yields 1500 rows: the layers work on exactly
    // those.
    if (P != WHISPER_AUDIO_POSITIONS || m->n_mels < 1 || w > WHISPER_MAX_WIDTH) return -1;
    if (m->audio_pos->extent[0] != (uint64_t)w || element_count(m->audio_pos) < (uint64_t)P * (uint64_t)w)
        return -1;
    const float scale = 1.0f / sqrtf((float)(w / H));
    const size_t pw = (size_t)P * (size_t)w, cap = 4 * (size_t)w;

    enc_buffers b;
    memset(&b, 0, sizeof b);
    // One score slot for each call the pool can run at once, plus one for
    // a job that runs inline.
    const int nslots = orvex_threads() + 1;
    b.nslots = nslots;
    b.c1 = falloc(WHISPER_FRAMES, (size_t)w);
    b.c1t = falloc(WHISPER_FRAMES, (size_t)w);
    b.x = falloc(pw, 1);
    b.xn = falloc(pw, 1);
    b.q = falloc(pw, 1);
    b.k = falloc(pw, 1);
    b.v = falloc(pw, 1);
    b.hidden = falloc(pw, 4);
    b.row_a = falloc(cap, 1);
    b.row_b = falloc(cap, 1);
    b.slots = falloc((size_t)nslots * ATTN_BLOCK, (size_t)P);
    b.taken = (int32_t *)calloc((size_t)nslots, sizeof(int32_t));
    // The activations: rows of up to 4 w, and the first convolution's rows
    // of n_mels, wider than 4 w in a very narrow model.
    const int act_ok = orvex_act_alloc(&b.act, 4 * w > m->n_mels ? 4 * w : m->n_mels) == 0;
    if (!act_ok || !b.c1 || !b.c1t || !b.x || !b.xn || !b.q || !b.k || !b.v || !b.hidden || !b.row_a ||
        !b.row_b || !b.slots || !b.taken) {
        enc_free(&b);
        return -1;
    }
    long stop = 0;
    if (const char *e = getenv("ORVEX_WHISPER_STOP")) stop = strtol(e, NULL, 10);

    int rc = -1;
    do {
        double t0 = orvex_whisper_clock_ms();
        const float *b1 = wrow1(m->conv1_b, b.row_a, cap);
        if (!b1 || conv1d3(m->conv1_w, b1, mel, m->n_mels, b.c1, w, 1, &b.act) != 0) break;
        stage_add(WSTAGE_CONV, t0);
        t0 = orvex_whisper_clock_ms();
        wgelu_span(b.c1, (size_t)WHISPER_FRAMES * (size_t)w);
        stage_add(WSTAGE_GELU, t0);
        if (stop == 1) {
            memcpy(out, b.c1, pw * sizeof(float));
            rc = 0;
            break;
        }

        t0 = orvex_whisper_clock_ms();
        for (size_t f = 0; f < WHISPER_FRAMES; f++)
            for (size_t c = 0; c < (size_t)w; c++) b.c1t[c * WHISPER_FRAMES + f] = b.c1[f * (size_t)w + c];
        const float *b2 = wrow1(m->conv2_b, b.row_a, cap);
        if (!b2 || conv1d3(m->conv2_w, b2, b.c1t, w, b.x, w, 2, &b.act) != 0) break;
        stage_add(WSTAGE_CONV, t0);
        t0 = orvex_whisper_clock_ms();
        wgelu_span(b.x, pw);
        stage_add(WSTAGE_GELU, t0);

        for (int p = 0; p < P; p++) {
            gguf_row_f32(m->audio_pos, (uint64_t)p, b.row_a);
            float *xr = b.x + (size_t)p * (size_t)w;
            for (int i = 0; i < w; i++) xr[i] = xr[i] + b.row_a[i];
        }
        if (stop == 2) {
            memcpy(out, b.x, pw * sizeof(float));
            rc = 0;
            break;
        }
        rows_pool = m->npu_on ? m->pool : NULL;
        encoding = 1;
        rc = encode_layers(m, &b, out, scale);
        encoding = 0;
        rows_pool = NULL;
    } while (0);
    enc_free(&b);
    return rc;
}

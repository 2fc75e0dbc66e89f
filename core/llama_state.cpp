// The inference state of one sequence: KV cache, work vectors, logits and
// the activation record, sized once for the whole context; the optional
// 4- and 8-bit rounding of cache rows.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/env.h"
#include "core/llama_attn_npu.h"
#include "core/llama.h"
#include "core/llama_route.h"
#include "core/llama_stages.h"
#include "core/pool.h"

// A zeroed array of a x b x c x d floats (at least one), or NULL when the
// product does not fit or the allocation fails.
static float *falloc(uint64_t a, uint64_t b = 1, uint64_t c = 1, uint64_t d = 1) {
    uint64_t n;
    if (__builtin_mul_overflow(a, b, &n) || __builtin_mul_overflow(n, c, &n) || __builtin_mul_overflow(n, d, &n))
        return NULL;
    if (n > SIZE_MAX / sizeof(float)) return NULL;
    return (float *)calloc(n ? (size_t)n : 1, sizeof(float));
}

static uint64_t max3(uint64_t a, uint64_t b, uint64_t c) {
    uint64_t m = a > b ? a : b;
    return m > c ? m : c;
}

llama_state *llama_state_new(llama_model *m, int n_ctx) {
    if (!m || !m->layers) return NULL;
    if (n_ctx <= 0) n_ctx = m->n_ctx_train < 4096 ? (int)m->n_ctx_train : 4096;
    if (n_ctx <= 0) {
        fprintf(stderr, "llama: a context of 0 positions holds no token\n");
        return NULL;
    }
    llama_state *s = (llama_state *)calloc(1, sizeof *s);
    if (!s) return NULL;
    s->model = m;
    s->n_ctx = n_ctx;
    s->n_past = 0;

    const uint64_t L = m->n_layer, E = m->n_embd, hd = m->head_dim, nkv = m->n_head_kv, C = (uint64_t)n_ctx;
    const uint64_t P = m->n_embd_per_layer;
    s->k_cache = falloc(L, nkv, C, hd);
    s->v_cache = falloc(L, nkv, C, hd);
    s->kv_floats = (size_t)(L * nkv * C * hd);  // fits: the caches were allocated
    s->x = falloc(E);
    s->xb = falloc(E > m->q_dim ? E : m->q_dim);
    s->xb2 = falloc(E);
    s->hb = falloc(m->n_ff);
    s->hb2 = falloc(m->n_ff);
    s->q = falloc(m->n_head, hd);
    s->k = falloc(nkv, hd);
    s->v = falloc(nkv, hd);
    s->att = falloc(m->n_head, C);
    s->logits = falloc(m->n_vocab);
    bool ok = s->k_cache && s->v_cache && s->x && s->xb && s->xb2 && s->hb && s->hb2 && s->q && s->k && s->v &&
              s->att && s->logits;
    if (ok && P) {
        s->pl_tok = falloc(L, P);
        s->pl_proj = falloc(L, P);
        s->pl_gate = falloc(P);
        ok = s->pl_tok && s->pl_proj && s->pl_gate;
    }
    // The activation takes every product input: the embedding, the
    // attention output, the gated feed-forward and the per-layer inputs.
    // The loader keeps all of these below 2^31.
    uint64_t widest = max3(E, m->q_dim, m->n_ff);
    if (P > widest) widest = P;
    if (ok && orvex_act_alloc(&s->act, (int32_t)widest) != 0) ok = false;
    // The weight pool, and the NPU when asked for.
    if (ok && llama_npu_attach(s) != 0) ok = false;
    if (!ok) {
        s->kv_floats = 0;
        llama_state_free(s);
        return NULL;
    }
    orvex_threads_start(0);
    return s;
}

void llama_state_free(llama_state *s) {
    if (!s) return;
    // Caches, token vectors, per-layer inputs and the batched row buffers.
    free(s->k_cache);
    free(s->v_cache);
    free(s->x);
    free(s->xb);
    free(s->xb2);
    free(s->hb);
    free(s->hb2);
    free(s->q);
    free(s->k);
    free(s->v);
    free(s->pl_tok);
    free(s->pl_proj);
    free(s->pl_gate);
    float *rows[] = {s->x_rows, s->xb_rows, s->xb2_rows, s->hb_rows, s->hb2_rows, s->q_rows, s->k_rows,
                     s->v_rows, s->att_rows, s->rope_rows, s->q_gain, s->k_gain, s->pl_rows, s->pl_gate_rows,
                     s->rope_factor_row};
    for (float *p : rows) free(p);
    free(s->rope_done);
    for (int32_t i = 0; s->row_acts && i < s->row_acts_n; i++) orvex_act_free(&s->row_acts[i]);
    free(s->row_acts);
    // Next come NPU attention (which may borrow the engine's first device)
    // with its report, then the scores, logits and activation; the weight
    // pool's reports, its engine and its tensors go last. A state without
    // NPU members has only the middle step.
    attn_npu_release(s);
    free(s->att);
    free(s->block_scratch);
    free(s->logits);
    orvex_act_free(&s->act);
    if (s->pool) llama_npu_release_reports(s);
    // The stage tables, while the engine they read is still open.
    llama_stages_report();
    if (s->pool) llama_npu_release(s);
    free(s);
}

size_t llama_kv_index(const llama_state *s, uint32_t layer, uint32_t kv_head, uint32_t pos, int posmajor) {
    const llama_model *m = s->model;
    size_t nkv = m->n_head_kv, C = (size_t)s->n_ctx, hd = m->head_dim;
    if (posmajor) return (((size_t)layer * C + pos) * nkv + kv_head) * hd;
    return (((size_t)layer * nkv + kv_head) * C + pos) * hd;
}

int llama_kv_posmajor(void) {
    static int on = -1;
    if (on < 0) on = orvex_env_flag("ORVEX_KV_POSMAJOR", 0);
    return on;
}

int kv_bits(void) {
    static int bits = -1;
    if (bits < 0) {
        bits = 0;
        const char *e = getenv("ORVEX_KV_BITS");
        if (e && *e) {
            long v = strtol(e, NULL, 10);
            if (v == 4 || v == 8) bits = (int)v;
        }
    }
    return bits;
}

int kv_v_chan(void) {
    static int chan = -1;
    if (chan < 0) {
        const char *e = getenv("ORVEX_KV_V_AXIS");
        chan = e && !strcmp(e, "chan");
    }
    return chan;
}

// Rounds half away from zero.
static float half_away(float t) { return t >= 0.0f ? truncf(t + 0.5f) : truncf(t - 0.5f); }

void kv_round(float *dst, const float *src, uint32_t n, int bits) {
    if (!dst || !src) return;
    float amax = 0.0f;
    if (bits == 4 || bits == 8)
        for (uint32_t i = 0; i < n; i++) {
            float a = fabsf(src[i]);
            if (a > amax) amax = a;
        }
    if (amax == 0.0f) {
        if (dst != src) memmove(dst, src, (size_t)n * sizeof(float));
        return;
    }
    float scale = amax / (float)((1 << (bits - 1)) - 1);
    float inv = 1.0f / scale;
    for (uint32_t i = 0; i < n; i++) dst[i] = half_away(src[i] * inv) * scale;
}

// Per-channel V rounding state, process-wide: the raw V values in the V
// cache's layout and the running maximum |value| of every (layer, KV head,
// channel), for the cache shape it was made for.
struct kv_chan_state {
    float *raw;
    float *max;
    size_t raw_floats;
    uint32_t n_layer, n_head_kv, head_dim;
    int32_t n_ctx;
};
static kv_chan_state g_kvc;

// Makes g_kvc fit the state's cache shape. A cache of another shape starts
// afresh (its layout differs); when the arrays cannot be had g_kvc stays
// empty and false is returned.
static bool kvc_fit(const llama_state *s) {
    const llama_model *m = s->model;
    if (g_kvc.raw && g_kvc.n_layer == m->n_layer && g_kvc.n_head_kv == m->n_head_kv &&
        g_kvc.head_dim == m->head_dim && g_kvc.n_ctx == s->n_ctx)
        return true;
    free(g_kvc.raw);
    free(g_kvc.max);
    g_kvc = kv_chan_state{};
    float *raw = falloc(m->n_layer, m->n_head_kv, (uint64_t)s->n_ctx, m->head_dim);
    float *mx = falloc(m->n_layer, m->n_head_kv, m->head_dim);
    if (!raw || !mx) {
        free(raw);
        free(mx);
        static bool said = false;
        if (!said) {
            said = true;
            fprintf(stderr, "llama: no memory for per-channel V rounding; V rows are rounded on their own\n");
        }
        return false;
    }
    g_kvc.raw = raw;
    g_kvc.max = mx;
    g_kvc.raw_floats = (size_t)m->n_layer * m->n_head_kv * (size_t)s->n_ctx * m->head_dim;
    g_kvc.n_layer = m->n_layer;
    g_kvc.n_head_kv = m->n_head_kv;
    g_kvc.head_dim = m->head_dim;
    g_kvc.n_ctx = s->n_ctx;
    return true;
}

void kv_round_chan(llama_state *s, uint32_t n_layer, uint32_t n_head_kv, uint32_t layer, uint32_t kv_head,
                   uint32_t n, uint32_t head_dim, int32_t pos, const float *src, int bits) {
    if (!s || !s->v_cache || !src) return;
    const llama_model *m = s->model;
    if (n_layer != m->n_layer || n_head_kv != m->n_head_kv || head_dim != m->head_dim) return;
    if (layer >= n_layer || kv_head >= n_head_kv || n > head_dim || pos < 0 || pos >= s->n_ctx) return;
    const size_t C = (size_t)s->n_ctx, head = (size_t)layer * n_head_kv + kv_head;
    const size_t row = (head * C + (size_t)pos) * head_dim;
    float *dst = s->v_cache + row;
    if ((bits != 4 && bits != 8) || !kvc_fit(s)) {
        kv_round(dst, src, n, bits);
        return;
    }
    const float levels = (float)((1 << (bits - 1)) - 1);
    for (uint32_t i = 0; i < n; i++) {
        float v = src[i];
        g_kvc.raw[row + i] = v;
        float *mx = &g_kvc.max[head * head_dim + i];
        float a = fabsf(v);
        if (a > *mx) {
            *mx = a;
            float sc = a / levels, inv = 1.0f / sc;
            for (size_t p = 0; p < (size_t)pos; p++) {
                size_t c = (head * C + p) * head_dim + i;
                s->v_cache[c] = half_away(g_kvc.raw[c] * inv) * sc;
            }
            dst[i] = roundf(v / sc) * sc;
        } else if (*mx != 0.0f) {
            float sc = *mx / levels;
            dst[i] = sc * roundf(v / sc);
        } else {
            dst[i] = 0.0f;  // every value of this channel so far was 0
        }
    }
}

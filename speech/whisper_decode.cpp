// The text decoder: cross-attention keys and values made once from the
// encoder output, one token per step through pre-norm layers of masked
// self-attention (over the cache rows filled so far), cross-attention and a
// GELU feed-forward block, then logits over the vocabulary from the token
// embedding. Greedy transcription for English-only models on top.
//
// Everything runs on the calling thread but a large GELU, which the shared
// span rule hands to the worker pool.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/kernels.h"
#include "speech/whisper.h"

static int decoder_tensors_bound(const whisper_model *m) {
    if (!m->text_pos || !m->token_embd || !m->ln_w || !m->ln_b) return 0;
    if (m->text_layers > 0 && !m->dec_layers) return 0;
    for (int i = 0; i < m->text_layers; i++) {
        const whisper_layer *l = &m->dec_layers[i];
        const gguf_tensor_info *const refs[] = {
            l->attn_ln_w, l->attn_ln_b, l->q_w,       l->q_b,        l->k_w,       l->v_w,
            l->v_b,       l->o_w,       l->o_b,       l->cross_ln_w, l->cross_ln_b, l->cross_q_w,
            l->cross_q_b, l->cross_k_w, l->cross_v_w, l->cross_v_b,  l->cross_o_w, l->cross_o_b,
            l->mlp_ln_w,  l->mlp_ln_b,  l->mlp0_w,    l->mlp0_b,     l->mlp2_w,    l->mlp2_b,
        };
        for (const gguf_tensor_info *t : refs)
            if (!t) return 0;
    }
    return 1;
}

static uint64_t rows_of(const gguf_tensor_info *t) { return t->extent[1] * t->extent[2] * t->extent[3]; }

static float *falloc(size_t a, size_t b) {
    size_t n;
    if (__builtin_mul_overflow(a, b, &n) || n > SIZE_MAX / sizeof(float)) return NULL;
    return (float *)calloc(n ? n : 1, sizeof(float));
}

void orvex_whisper_decoder_free(whisper_decoder *d) {
    if (!d) return;
    for (int i = 0; i < d->layers; i++) {
        if (d->cross_k) free(d->cross_k[i]);
        if (d->cross_v) free(d->cross_v[i]);
        if (d->self_k) free(d->self_k[i]);
        if (d->self_v) free(d->self_v[i]);
    }
    free(d->cross_k);
    free(d->cross_v);
    free(d->self_k);
    free(d->self_v);
    free(d->logits);
    orvex_act_free(&d->act);
    free(d->x);
    free(d->xn);
    free(d->y);
    free(d->scores);
    free(d->hidden);
    free(d->row_a);
    free(d->row_b);
    free(d);
}

whisper_decoder *orvex_whisper_decoder_new(const whisper_model *m, const float *enc) {
    if (!m || !enc) return NULL;
    const int W = m->text_width, H = m->text_heads;
    // The head count is checked before anything divides by it.
    if (H < 1 || W < H || W % H != 0) return NULL;
    // The encoder output is read at the text width.
    if (m->audio_width != W || m->audio_positions < 1 || m->text_positions < 1 || m->n_vocab < 1) return NULL;
    if (W > WHISPER_MAX_WIDTH || m->text_layers < 0) return NULL;
    if (m->n_missing != 0 || !decoder_tensors_bound(m)) return NULL;
    if (m->token_embd->extent[0] != (uint64_t)W || rows_of(m->token_embd) < (uint64_t)m->n_vocab ||
        m->text_pos->extent[0] != (uint64_t)W || rows_of(m->text_pos) < (uint64_t)m->text_positions)
        return NULL;

    whisper_decoder *d = (whisper_decoder *)calloc(1, sizeof *d);
    if (!d) return NULL;
    d->model = m;
    d->width = W;
    d->heads = H;
    d->head_dim = W / H;
    d->layers = m->text_layers;
    d->ff_width = 4 * W;
    d->cross_len = m->audio_positions;
    d->positions = m->text_positions;
    const size_t L = (size_t)d->layers, A = (size_t)d->cross_len, T = (size_t)d->positions;
    const size_t cap = 4 * (size_t)W;
    d->cross_k = (float **)calloc(L ? L : 1, sizeof(float *));
    d->cross_v = (float **)calloc(L ? L : 1, sizeof(float *));
    d->self_k = (float **)calloc(L ? L : 1, sizeof(float *));
    d->self_v = (float **)calloc(L ? L : 1, sizeof(float *));
    d->logits = falloc((size_t)m->n_vocab, 1);
    d->x = falloc((size_t)W, 1);
    d->xn = falloc((size_t)W, 1);
    d->y = falloc((size_t)W, 1);
    d->scores = falloc(A > T ? A : T, 1);
    d->hidden = falloc(cap, 1);
    d->row_a = falloc(cap, 1);
    d->row_b = falloc(cap, 1);
    if (orvex_act_alloc(&d->act, 4 * W) != 0 || !d->cross_k || !d->cross_v || !d->self_k || !d->self_v ||
        !d->logits || !d->x || !d->xn || !d->y || !d->scores || !d->hidden || !d->row_a || !d->row_b) {
        orvex_whisper_decoder_free(d);
        return NULL;
    }
    for (size_t i = 0; i < L; i++) {
        const whisper_layer *l = &m->dec_layers[i];
        d->cross_k[i] = falloc(A, (size_t)W);
        d->cross_v[i] = falloc(A, (size_t)W);
        d->self_k[i] = falloc(T, (size_t)W);
        d->self_v[i] = falloc(T, (size_t)W);
        const float *vb = d->cross_k[i] && d->cross_v[i] ? wrow1(l->cross_v_b, d->row_a, cap) : NULL;
        if (!d->self_k[i] || !d->self_v[i] || !vb ||
            wrows(l->cross_k_w, NULL, enc, A, W, d->cross_k[i], W, &d->act) != 0 ||
            wrows(l->cross_v_w, vb, enc, A, W, d->cross_v[i], W, &d->act) != 0) {
            orvex_whisper_decoder_free(d);
            return NULL;
        }
    }
    d->ready = 1;
    return d;
}

// Attention of the query y over n rows of keys and values (stride W), head
// by head, into out.
static void attend(whisper_decoder *d, const float *y, const float *keys, const float *values, int n, float *out) {
    const int W = d->width, hd = d->head_dim;
    const float scale = 1.0f / sqrtf((float)hd);
    for (int h = 0; h < d->heads; h++) {
        const size_t col = (size_t)h * (size_t)hd;
        for (int j = 0; j < n; j++)
            d->scores[j] = orvex_dot_f32(y + col, keys + (size_t)j * W + col, hd) * scale;
        wsoftmax(d->scores, n);
        memset(out + col, 0, (size_t)hd * sizeof(float));
        for (int j = 0; j < n; j++) orvex_axpy_f32(out + col, values + (size_t)j * W + col, hd, d->scores[j]);
    }
}

// dst = layer norm of x with the tensors' weight and bias.
static int norm(whisper_decoder *d, float *dst, const gguf_tensor_info *w, const gguf_tensor_info *b) {
    const size_t cap = (size_t)d->ff_width;
    const float *a = wrow1(w, d->row_a, cap), *c = wrow1(b, d->row_b, cap);
    if (!a || !c) return -1;
    wlayernorm(dst, d->x, a, c, d->width);
    return 0;
}

// out = w x in + bias for one row.
static int product(whisper_decoder *d, const gguf_tensor_info *w, const gguf_tensor_info *bias, const float *in,
                   int k, float *out, int n) {
    const float *b = NULL;
    if (bias && !(b = wrow1(bias, d->row_a, (size_t)d->ff_width))) return -1;
    return wrows(w, b, in, 1, k, out, n, &d->act);
}

static void add_to_x(whisper_decoder *d) {
    for (int i = 0; i < d->width; i++) d->x[i] = d->x[i] + d->y[i];
}

// One layer at position pos; -1 only for a tensor of the wrong size.
static int step_layer(whisper_decoder *d, int li, int pos) {
    const whisper_layer *l = &d->model->dec_layers[li];
    const int W = d->width;
    float *sk = d->self_k[li] + (size_t)pos * W, *sv = d->self_v[li] + (size_t)pos * W;
    if (norm(d, d->xn, l->attn_ln_w, l->attn_ln_b) != 0 || product(d, l->q_w, l->q_b, d->xn, W, d->y, W) != 0 ||
        product(d, l->k_w, NULL, d->xn, W, sk, W) != 0 || product(d, l->v_w, l->v_b, d->xn, W, sv, W) != 0)
        return -1;
    attend(d, d->y, d->self_k[li], d->self_v[li], pos + 1, d->xn);
    if (product(d, l->o_w, l->o_b, d->xn, W, d->y, W) != 0) return -1;
    add_to_x(d);

    if (norm(d, d->xn, l->cross_ln_w, l->cross_ln_b) != 0 ||
        product(d, l->cross_q_w, l->cross_q_b, d->xn, W, d->y, W) != 0)
        return -1;
    attend(d, d->y, d->cross_k[li], d->cross_v[li], d->cross_len, d->xn);
    if (product(d, l->cross_o_w, l->cross_o_b, d->xn, W, d->y, W) != 0) return -1;
    add_to_x(d);

    if (norm(d, d->xn, l->mlp_ln_w, l->mlp_ln_b) != 0 ||
        product(d, l->mlp0_w, l->mlp0_b, d->xn, W, d->hidden, d->ff_width) != 0)
        return -1;
    wgelu_span(d->hidden, (size_t)d->ff_width);
    if (product(d, l->mlp2_w, l->mlp2_b, d->hidden, d->ff_width, d->y, W) != 0) return -1;
    add_to_x(d);
    return 0;
}

const float *orvex_whisper_step(whisper_decoder *d, int token, int pos) {
    if (!d || !d->ready) return NULL;
    const whisper_model *m = d->model;
    // Only rows 0 to pos of the cache are read, so every one of them must
    // have been written by an earlier step (or is written by this one).
    if (token < 0 || token >= m->n_vocab || pos < 0 || pos >= d->positions || pos > d->filled) return NULL;
    const int W = d->width;
    gguf_row_f32(m->token_embd, (uint64_t)token, d->x);
    gguf_row_f32(m->text_pos, (uint64_t)pos, d->y);
    for (int i = 0; i < W; i++) d->x[i] = d->x[i] + d->y[i];
    for (int li = 0; li < d->layers; li++) {
        if (step_layer(d, li, pos) != 0) {
            // The rows of this position are no longer what an earlier step
            // left; the next step must come at pos again at the latest.
            d->filled = pos;
            return NULL;
        }
    }
    d->filled = pos + 1;
    if (norm(d, d->xn, m->ln_w, m->ln_b) != 0) return NULL;
    gguf_tensor_info view = *m->token_embd;
    view.n_dims = 2;
    view.extent[0] = (uint64_t)W;
    view.extent[1] = (uint64_t)m->n_vocab;
    view.extent[2] = view.extent[3] = 1;
    if (orvex_act_set(&d->act, d->xn, W) != 0) return NULL;
    gguf_matvec(&view, &d->act, d->logits, 0, (uint64_t)m->n_vocab);
    return d->logits;
}

int orvex_whisper_transcribe(const whisper_model *m, const float *enc, int *ids, int max) {
    if (!m || m->multilingual) return -1;
    whisper_decoder *d = orvex_whisper_decoder_new(m, enc);
    if (!d) return -1;
    const int timed = wstage_on != 0;
    const double t0 = timed ? orvex_whisper_clock_ms() : 0;
    orvex_whisper_step(d, m->sot, 0);
    const float *logits = orvex_whisper_step(d, m->no_timestamps, 1);
    int i = 0;
    if (logits && max > 0 && ids) {
        for (;;) {
            if (i + 2 >= d->positions) break;
            int a = 0;
            float best = -1e30f;
            for (int t = 0; t < m->n_vocab; t++) {
                if (logits[t] > best) {
                    best = logits[t];
                    a = t;
                }
            }
            if (a == m->eot) break;
            ids[i] = a;
            i = i + 1;
            logits = orvex_whisper_step(d, a, i + 1);
            if (!logits || i >= max) break;
        }
    }
    orvex_whisper_decoder_free(d);
    if (timed) wstage_ms[WSTAGE_DECODER] += orvex_whisper_clock_ms() - t0;
    return i;
}

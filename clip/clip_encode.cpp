// CLIP text encoder: token and position embeddings, pre-norm causal
// transformer layers with a GELU feed-forward block, the final norm of the
// last position and the text projection; and the cosine of two embeddings.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "clip/clip.h"
#include "core/env.h"
#include "core/kernels.h"

// Holds -1 until the first gelu call reads ORVEX_EXACT_GELU; later changes to the variable have no
// effect.
static int32_t g_exact_gelu = -1;

// Layer norm of one row; weight and bias may be NULL.
static void tlayernorm(float *dst, const float *src, const float *weight, const float *bias, uint32_t n, float eps) {
    float sum = 0.0f;
    for (uint32_t i = 0; i < n; i++) sum += src[i];
    // Mean and scale are finished before the first write to dst, and src[i] is read before dst[i]
    // is stored, so dst may be src itself. The variance divides by n: the row 1, 3 has mean 2 and
    // variance 1 and becomes about -1, 1.
    const float mean = sum / (float)n;
    float var = 0.0f;
    for (uint32_t i = 0; i < n; i++) {
        const float d = src[i] - mean;
        var += d * d;
    }
    var /= (float)n;
    // eps sits under the root, so with a positive eps a constant row, whose variance is 0, gives
    // zeros and not a division by zero.
    const float inv = 1.0f / sqrtf(var + eps);
    for (uint32_t i = 0; i < n; i++) {
        float y = (src[i] - mean) * inv;
        if (weight) y *= weight[i];
        if (bias) y += bias[i];
        dst[i] = y;
    }
}

// t seen as `rows` rows of `inner` values: the open has checked that its
// inner size (all extents but the last) and last extent are these.
static gguf_tensor_info view2(const gguf_tensor_info *t, uint64_t inner, uint64_t rows) {
    // The copy still points at the tensor's own data; only the shape is rewritten.
    gguf_tensor_info view = *t;
    view.n_dims = 2;
    view.extent[0] = inner;
    view.extent[1] = rows;
    view.extent[2] = 1;
    view.extent[3] = 1;
    return view;
}

// out row r (N floats) = W x row r (K floats) + bias, for each of n rows.
// W is viewed as K x N whatever its dimension count (the open has checked
// its inner size and last extent). bias holds N floats or is NULL.
static void trows(const gguf_tensor_info *W, const float *bias, const float *rows, uint32_t n, uint32_t K, float *out,
                  uint32_t N, orvex_act *act) {
    const gguf_tensor_info view = view2(W, K, N);
    for (uint32_t r = 0; r < n; r++) {
        float *o = out + (size_t)r * N;
        // act is scratch shared by successive calls and reloaded for each row. It was allocated
        // for the larger of E and F, which covers both values K takes here.
        orvex_act_set(act, rows + (size_t)r * K, (int32_t)K);
        gguf_matvec(&view, act, o, 0, N);
        if (bias)
            for (uint32_t i = 0; i < N; i++) o[i] += bias[i];
    }
}

// exp(t) for four values, t clamped to -88..88, as p x 2^n.
static void fast_exp4(const float *t, float *e) {
    for (int u = 0; u < 4; u++) {
        float x = t[u];
        // The clamp keeps n within -127..127, so the exponent field built below stays within
        // 0..254 and never reaches 255, the pattern for infinity. At -88, n is -127, the field is
        // 0 and the result is exactly 0.
        if (x < -88.0f) x = -88.0f;
        if (x > 88.0f) x = 88.0f;
        const float n = roundf(x * 1.442695f);
        // ln 2 is subtracted in two parts. The first has few significant bits, so n times it is
        // exact and r keeps its precision. For x = 1, n is 1, r about 0.30685 and p about 1.35914;
        // doubled, that gives 2.71828.
        const float r = x - n * 0.693359375f - n * -0.00021219444f;
        const float p =
            1.0f + r +
            r * r *
                (0.5f + r * (0.16666666f +
                             r * (0.041665796f + r * (0.008333452f + r * (0.0013981999f + r * 0.00019875691f)))));
        // Builds 2^n directly as the bits of a float: n plus the bias 127, placed in the exponent
        // field. For n = 1 that is 128 << 23, which is 2.0.
        const uint32_t bits = (uint32_t)((int32_t)n + 127) << 23;
        float scale;
        memcpy(&scale, &bits, sizeof scale);
        e[u] = p * scale;
    }
}

// Activates count values in place. Both forms can be written x / (1 + exp(t)), because 0.5 * (1 +
// tanh(z)) equals 1 / (1 + exp(-2z)); hence the constant -1.5957692, twice -0.7978846. One
// exponential routine thus serves both, while the exact branch calls the math library for each
// value.
static void gelu(float *h, size_t count, int use_gelu) {
    const int exact = orvex_env_flag_once(&g_exact_gelu, "ORVEX_EXACT_GELU", 0);
    if (exact) {
        for (size_t i = 0; i < count; i++) {
            const float x = h[i];
            if (use_gelu) h[i] = 0.5f * x * (1.0f + tanhf(0.7978846f * (x + 0.044715f * x * x * x)));
            else h[i] = x / (1.0f + expf(-1.702f * x));
        }
        return;
    }
    size_t i = 0;
    float t[4], e[4];
    for (; i + 4 <= count; i += 4) {
        for (int u = 0; u < 4; u++) {
            const float x = h[i + u];
            t[u] = use_gelu ? -1.5957692f * (x + 0.044715f * x * x * x) : -1.702f * x;
        }
        fast_exp4(t, e);
        for (int u = 0; u < 4; u++) h[i + u] = h[i + u] / (1.0f + e[u]);
    }
    // The last count % 4 values go through expf, so their final bits can differ from what
    // fast_exp4 would give.
    for (; i < count; i++) {
        const float x = h[i];
        const float tt = use_gelu ? -1.5957692f * (x + 0.044715f * x * x * x) : -1.702f * x;
        h[i] = x / (1.0f + expf(tt));
    }
}

// The n values of a vector tensor as floats in buf, or NULL when the file
// lacks it.
static const float *vec_or_null(const gguf_tensor_info *t, uint32_t n, float *buf) {
    // The result lives in buf and is overwritten by the next call with the same buf, so a weight
    // and a bias needed together take separate buffers. tlayernorm and trows accept the NULL.
    if (!t) return NULL;
    const gguf_tensor_info view = view2(t, n, 1);
    gguf_row_f32(&view, 0, buf);
    return buf;
}

static uint64_t last_extent(const gguf_tensor_info *t) {
    // Zero dimensions read extent[0], and the count is capped at the four extents read here.
    // Extents 512, 1000 give 1000.
    const uint32_t nd = t->n_dims == 0 ? 1 : (t->n_dims > 4 ? 4 : t->n_dims);
    return t->extent[nd - 1];
}

// Checks everything before allocating, then carries x through the layers as the running sum to
// which each block adds its output. Only the last position is projected into out, and out is
// untouched on failure.
int orvex_clip_encode_text(const clip_text *ct, const int *ids, uint32_t n, float *out) {
    if (!ct->opened || ct->n_missing != 0 || !ct->token_embd || !ct->position_embd || !ct->post_ln_w ||
        !ct->text_projection || (ct->layers > 0 && !ct->layer))
        return -1;
    const uint32_t E = ct->width, F = ct->ffn_width, H = ct->heads, P = ct->projection;
    // The heads must split E evenly: with E = 512 and H = 8 each head gets d = 64 values, and
    // scores are scaled by 1/8.
    if (n == 0 || n > ct->context || H == 0 || E == 0 || E < H || E % H != 0 || P == 0) return -1;
    const uint64_t vrows = last_extent(ct->token_embd);
    // Each id is checked here because it is used below as a row number of the token embedding.
    for (uint32_t i = 0; i < n; i++)
        if (ids[i] < 0 || (uint64_t)ids[i] >= vrows) return -1;
    const uint32_t d = E / H;
    const float scale = 1.0f / sqrtf((float)d);
    // wbuf, bbuf and act are used at both widths, so they are sized for the larger.
    const uint32_t M = E > F ? E : F;

    size_t nE, nF, bytes;
    if (__builtin_mul_overflow((size_t)n, (size_t)E, &nE) || __builtin_mul_overflow((size_t)n, (size_t)F, &nF))
        return -1;
    size_t total = 0;
    // Five n x E blocks, one n x F block, n scores, one position row and two buffers of M. With n
    // = 2, E = 4, F = 8 that is 40 + 16 + 2 + 4 + 16 = 78 floats.
    if (__builtin_mul_overflow(nE, (size_t)5, &total) || __builtin_add_overflow(total, nF, &total) ||
        __builtin_add_overflow(total, (size_t)n + E + 2 * (size_t)M, &total) ||
        __builtin_mul_overflow(total, sizeof(float), &bytes))
        return -1;
    float *mem = (float *)malloc(bytes);
    if (!mem) return -1;
    orvex_act act;
    memset(&act, 0, sizeof act);
    if (orvex_act_alloc(&act, (int32_t)M) != 0) {
        free(mem);
        return -1;
    }
    // The blocks are carved in the order of the sum above; a new one must be added in both places.
    float *x = mem, *xn = x + nE, *q = xn + nE, *k = q + nE, *v = k + nE, *hidden = v + nE;
    float *score = hidden + nF, *pos = score + n, *wbuf = pos + E, *bbuf = wbuf + M;

    const gguf_tensor_info tok = view2(ct->token_embd, E, vrows);
    const gguf_tensor_info posv = view2(ct->position_embd, E, ct->context);
    for (uint32_t i = 0; i < n; i++) {
        float *xi = x + (size_t)i * E;
        gguf_row_f32(&tok, (uint64_t)ids[i], xi);
        gguf_row_f32(&posv, i, pos);
        for (uint32_t c = 0; c < E; c++) xi[c] += pos[c];
    }

    for (uint32_t l = 0; l < ct->layers; l++) {
        const clip_text_layer *L = &ct->layer[l];
        const float *w = vec_or_null(L->ln1_w, E, wbuf), *b = vec_or_null(L->ln1_b, E, bbuf);
        for (uint32_t i = 0; i < n; i++) tlayernorm(xn + (size_t)i * E, x + (size_t)i * E, w, b, E, ct->eps);
        // Each bias is decoded into bbuf just before its product, overwriting the previous one, so
        // these calls cannot share biases or be merged.
        trows(L->q_w, vec_or_null(L->q_b, E, bbuf), xn, n, E, q, E, &act);
        trows(L->k_w, vec_or_null(L->k_b, E, bbuf), xn, n, E, k, E, &act);
        trows(L->v_w, vec_or_null(L->v_b, E, bbuf), xn, n, E, v, E, &act);
        for (uint32_t h = 0; h < H; h++) {
            // A head works on columns c0 to c0 + d - 1 of q, k and v in place, without copying
            // them out.
            const size_t c0 = (size_t)h * d;
            for (uint32_t r = 0; r < n; r++) {
                float mx = -INFINITY;
                // j stops at r, so a position attends only to itself and earlier ones.
                for (uint32_t j = 0; j <= r; j++) {
                    score[j] = orvex_dot_f32(q + (size_t)r * E + c0, k + (size_t)j * E + c0, (int)d) * scale;
                    if (score[j] > mx) mx = score[j];
                }
                float sum = 0.0f;
                for (uint32_t j = 0; j <= r; j++) {
                    // Subtracting the maximum makes the largest exponent 0, so expf cannot
                    // overflow. Scores 100 and 99 become 1 and 0.368, and after division 0.731 and
                    // 0.269.
                    score[j] = expf(score[j] - mx);
                    sum += score[j];
                }
                for (uint32_t j = 0; j <= r; j++) score[j] /= sum;
                // Head outputs overwrite the normalized input in xn, which is free once q, k and v
                // have been computed.
                float *dst = xn + (size_t)r * E + c0;
                memset(dst, 0, (size_t)d * sizeof(float));
                for (uint32_t j = 0; j <= r; j++) orvex_axpy_f32(dst, v + (size_t)j * E + c0, (int)d, score[j]);
            }
        }
        // q is reused for the projected output, since no head needs the queries any more.
        trows(L->o_w, vec_or_null(L->o_b, E, bbuf), xn, n, E, q, E, &act);
        for (size_t i = 0; i < nE; i++) x[i] += q[i];
        w = vec_or_null(L->ln2_w, E, wbuf);
        b = vec_or_null(L->ln2_b, E, bbuf);
        for (uint32_t i = 0; i < n; i++) tlayernorm(xn + (size_t)i * E, x + (size_t)i * E, w, b, E, ct->eps);
        trows(L->ffn_down_w, vec_or_null(L->ffn_down_b, F, bbuf), xn, n, E, hidden, F, &act);
        gelu(hidden, nF, ct->use_gelu);
        trows(L->ffn_up_w, vec_or_null(L->ffn_up_b, E, bbuf), hidden, n, F, q, E, &act);
        for (size_t i = 0; i < nE; i++) x[i] += q[i];
    }

    const float *w = vec_or_null(ct->post_ln_w, E, wbuf), *b = vec_or_null(ct->post_ln_b, E, bbuf);
    // With causal attention, only the last position has seen all n ids, so its row alone is
    // normalized, into the first row of xn.
    tlayernorm(xn, x + (size_t)(n - 1) * E, w, b, E, ct->eps);
    trows(ct->text_projection, NULL, xn, 1, E, out, P, &act);
    orvex_act_free(&act);
    free(mem);
    return 0;
}

float orvex_cosine(const float *a, const float *b, uint32_t n) {
    float aa = 0.0f, bb = 0.0f, ab = 0.0f;
    for (uint32_t i = 0; i < n; i++) {
        aa += a[i] * a[i];
        bb += b[i] * b[i];
        ab += a[i] * b[i];
    }
    if (aa <= 0.0f || bb <= 0.0f) return 0.0f;
    // The roots are taken separately because aa * bb could overflow a float where each root does
    // not. For (3, 4) and (4, 3) this is 24 / (5 * 5) = 0.96.
    return ab / (sqrtf(aa) * sqrtf(bb));
}

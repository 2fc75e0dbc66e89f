// CPU block attention of the batched pass: the chunk's rows cut into blocks,
// each work item one query head over one block. Scores four key positions
// at a time, causal and sliding-window limits per row, each row's softmax,
// and the values eight (or four) positions at a time. Every row gets the
// same bits as single-row attention (attn_heads) of its position: the same
// dot products, the same softmax and the value terms added in position
// order.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "core/env.h"
#include "core/kernels.h"
#include "core/llama_batch.h"
#include "core/llama_forward.h"
#include "core/pool.h"

// ---------------------------------------------------------------------------
// Switches, each read once.

static int32_t g_block = -1;
static int32_t g_hr = -1;
static int32_t g_block_pool = -1;
static int32_t g_axpy8 = -1;
static int32_t g_exact_attn = -1;
static int32_t g_cpu_plain = -1;

int attn_block_rows(void) {
    int32_t v = orvex_once_get_i32(&g_block);
    if (v < 0) {
        v = 8;
        const char *e = getenv("ORVEX_ATTN_BLOCK");
        if (e) {
            const long x = *e ? strtol(e, NULL, 10) : 0;
            v = x < 0 ? 0 : (x > INT32_MAX ? INT32_MAX : (int32_t)x);
        }
        orvex_once_set_i32(&g_block, v);
    }
    return v;
}

static int block_hr(void) { return orvex_env_flag_once(&g_hr, "ORVEX_ATTN_HR", 1); }

static int block_pool(void) {
    int32_t v = orvex_once_get_i32(&g_block_pool);
    if (v < 0) {
        const char *e = getenv("ORVEX_ATTN_BLOCK_POOL");
        v = e && e[0] == '0' ? 0 : 1;
        orvex_once_set_i32(&g_block_pool, v);
    }
    return v;
}

// Value positions per step: 8, or 4 when ORVEX_ATTN_AXPY8 reads as 0.
static int value_step(void) {
    int32_t v = orvex_once_get_i32(&g_axpy8);
    if (v < 0) {
        v = 8;
        const char *e = getenv("ORVEX_ATTN_AXPY8");
        if (e && strtol(e, NULL, 10) == 0) v = 4;
        orvex_once_set_i32(&g_axpy8, v);
    }
    return v;
}

static int exact_attn(void) { return orvex_env_flag_once(&g_exact_attn, "ORVEX_EXACT_ATTN", 0); }
static int cpu_plain(void) { return orvex_env_flag_once(&g_cpu_plain, "ORVEX_CPU_PLAIN", 0); }

// ---------------------------------------------------------------------------
// Four-lane helpers.

typedef float fv4 __attribute__((vector_size(16)));

static inline fv4 ld4(const float *p) {
    fv4 v;
    memcpy(&v, p, sizeof v);
    return v;
}
static inline void st4(float *p, fv4 v) { memcpy(p, &v, sizeof v); }

// The dot product of single-row attention: groups of 8 in two four-lane
// fused accumulators (orvex_dot_f32) when head_dim > 7 and no exact switch
// is on, else one sequential sum.
static inline float score_dot(const float *q, const float *k, uint32_t n, int fast) {
    if (fast) return orvex_dot_f32(q, k, (int)n);
    float s = 0.0f;
    for (uint32_t i = 0; i < n; i++) s = s + q[i] * k[i];
    return s;
}

// y += p[t] x[t] for t < k in position order: four elements of y at a time
// (unless plain), each term multiplied and then added, the rest of y one
// element at a time over the k positions.
static inline void value_sum(float *y, const float *const *x, const float *p, int k, uint32_t n, int plain) {
    uint32_t d = 0;
    if (!plain) {
        for (; d + 4 <= n; d += 4) {
            fv4 o = ld4(y + d);
            for (int t = 0; t < k; t++) {
                const fv4 pv = {p[t], p[t], p[t], p[t]};
                o = o + pv * ld4(x[t] + d);
            }
            st4(y + d, o);
        }
    }
    for (; d < n; d++) {
        float o = y[d];
        for (int t = 0; t < k; t++) o = o + p[t] * x[t][d];
        y[d] = o;
    }
}

// ---------------------------------------------------------------------------
// Scratch.

// Window start of the row at position p.
static inline int64_t row_start(const attn_rows_job *j, int64_t p) {
    if (!j->swa || j->window == 0) return 0;
    const int64_t s = p + 1 - (int64_t)j->window;
    return s > 0 ? s : 0;
}

uint32_t attn_block_keys(const attn_rows_job *j) {
    if (j->rows <= 0 || j->pos < 0) return 0;
    const int64_t last = (int64_t)j->pos + j->rows - 1;
    int64_t keys = last + 1;  // a full layer's last block reads 0 .. last
    if (j->swa && j->window > 0) {
        // A block's range runs from its first row's window start to its
        // last row: at most window + block - 1 positions.
        const int64_t w = (int64_t)j->window + (int64_t)(j->block ? j->block : 1) - 1;
        if (w < keys) keys = w;
    }
    return keys > UINT32_MAX ? UINT32_MAX : (uint32_t)keys;
}

int attn_block_scratch_fit(llama_state *s, uint32_t block, uint32_t keys) {
    const uint32_t slots = (uint32_t)orvex_pool_worker_slots();
    if (s->block_scratch && block <= s->block_scratch_block && keys <= s->block_scratch_keys &&
        slots <= s->block_scratch_items)
        return 0;
    // Grow every capacity to at least what it held, so that layers of
    // other shapes do not take turns reallocating.
    if (block < s->block_scratch_block) block = s->block_scratch_block;
    if (keys < s->block_scratch_keys) keys = s->block_scratch_keys;
    uint32_t items = slots > s->block_scratch_items ? slots : s->block_scratch_items;
    free(s->block_scratch);
    s->block_scratch = NULL;
    s->block_scratch_block = s->block_scratch_keys = s->block_scratch_items = 0;
    size_t n;
    if (__builtin_mul_overflow((size_t)block, (size_t)keys, &n) || __builtin_mul_overflow(n, (size_t)items, &n) ||
        n > SIZE_MAX / sizeof(float) || n == 0)
        return -1;
    float *p = (float *)malloc(n * sizeof(float));
    if (!p) return -1;
    s->block_scratch = p;
    s->block_scratch_block = block;
    s->block_scratch_keys = keys;
    s->block_scratch_items = items;
    return 0;
}

// ---------------------------------------------------------------------------
// The items.

// Timers of the serial arm (items on the calling thread under ORVEX_STAGES).
static int g_time_split;

static void block_rows(const attn_rows_job *j, uint32_t h, int32_t r0, int32_t r1, float *area) {
    llama_state *s = j->state;
    const size_t keys_cap = s->block_scratch_keys;
    const size_t n_ctx = (size_t)s->n_ctx, hd = j->head_dim;
    const size_t kvh = h / j->group;
    size_t row0, step;
    if (llama_kv_posmajor()) {
        row0 = (size_t)j->kv_layer * n_ctx * j->kv_width + kvh * j->stride;
        step = j->kv_width;
    } else {
        row0 = ((size_t)j->kv_layer * j->n_kv + kvh) * n_ctx * j->stride;
        step = j->stride;
    }
    const float *kc = s->k_cache + row0, *vc = s->v_cache + row0;
    const int plain = cpu_plain();
    const int fast = hd > 7 && !exact_attn() && !plain;
    const int64_t P0 = (int64_t)j->pos + r0, P1 = (int64_t)j->pos + r1 - 1;
    const int64_t s0 = row_start(j, P0);
    double t0 = g_time_split ? llama_now_ms() : 0.0;

    // Scores, four key positions at a time.
    for (int64_t k = s0; k <= P1; k += 4) {
        const float *kr[4];
        for (int t = 0; t < 4; t++) kr[t] = kc + (size_t)(k + t <= P1 ? k + t : P1) * step;
        for (int32_t r = r0; r < r1; r++) {
            const int64_t p = (int64_t)j->pos + r, sr = row_start(j, p);
            const float *q = j->q + ((size_t)r * j->n_head + h) * hd;
            float *sc = area + (size_t)(r - r0) * keys_cap - s0;
            if (k >= sr && k + 3 <= p) {
                for (int t = 0; t < 4; t++) sc[k + t] = j->scale * score_dot(q, kr[t], (uint32_t)hd, fast);
            } else {
                for (int t = 0; t < 4; t++)
                    if (k + t >= sr && k + t <= p) sc[k + t] = j->scale * score_dot(q, kr[t], (uint32_t)hd, fast);
            }
        }
    }
    double t1 = 0.0;
    if (g_time_split) {
        t1 = llama_now_ms();
        battn_ms[0] += t1 - t0;
    }

    // Softmax per row over its own range.
    for (int32_t r = r0; r < r1; r++) {
        const int64_t p = (int64_t)j->pos + r, sr = row_start(j, p);
        float *sc = area + (size_t)(r - r0) * keys_cap - s0;
        softmax_scaled(sc + sr, (int)(p - sr + 1), 1.0f);
        memset(j->out + ((size_t)r * j->n_head + h) * hd, 0, hd * sizeof(float));
    }
    double t2 = 0.0;
    if (g_time_split) {
        t2 = llama_now_ms();
        battn_ms[1] += t2 - t1;
    }

    // Values, k positions at a time.
    const int kstep = value_step();
    for (int64_t k = s0; k <= P1; k += kstep) {
        const float *vr[8];
        for (int t = 0; t < kstep; t++) vr[t] = vc + (size_t)(k + t <= P1 ? k + t : P1) * step;
        for (int32_t r = r0; r < r1; r++) {
            const int64_t p = (int64_t)j->pos + r, sr = row_start(j, p);
            const float *sc = area + (size_t)(r - r0) * keys_cap - s0;
            float *o = j->out + ((size_t)r * j->n_head + h) * hd;
            if (k >= sr && k + kstep - 1 <= p) {
                value_sum(o, vr, sc + k, kstep, (uint32_t)hd, plain);
            } else {
                for (int t = 0; t < kstep; t++)
                    if (k + t >= sr && k + t <= p) value_sum(o, vr + t, sc + k + t, 1, (uint32_t)hd, plain);
            }
        }
    }
    if (g_time_split) battn_ms[2] += llama_now_ms() - t2;
}

void attn_block_heads(void *ctx, size_t first, size_t count) {
    const attn_rows_job *j = (const attn_rows_job *)ctx;
    llama_state *s = j->state;
    const int slot = orvex_pool_worker_index();
    float *area = s->block_scratch + (size_t)slot * s->block_scratch_block * s->block_scratch_keys;
    const int32_t block = (int32_t)j->block;
    const size_t b = block_hr() ? ((size_t)j->rows + block - 1) / block : 1;
    for (size_t a = first; a < first + count; a++) {
        if (block_hr()) {
            const uint32_t h = (uint32_t)(a / b);
            const int32_t g = (int32_t)(a % b);
            const int32_t r0 = g * block, r1 = r0 + block < j->rows ? r0 + block : j->rows;
            block_rows(j, h, r0, r1, area);
        } else {
            for (int32_t r0 = 0; r0 < j->rows; r0 += block)
                block_rows(j, (uint32_t)a, r0, r0 + block < j->rows ? r0 + block : j->rows, area);
        }
    }
}

int attn_block_cpu(const attn_rows_job *job) {
    llama_state *s = job->state;
    if (job->rows <= 0 || job->block == 0) return 0;
    if (job->group == 0 || job->n_kv == 0) {
        for (int32_t r = 0; r < job->rows; r++)
            memset(job->out + (size_t)r * job->n_head * job->head_dim, 0,
                   (size_t)job->n_head * job->head_dim * sizeof(float));
        return 0;
    }
    if (attn_block_scratch_fit(s, job->block, attn_block_keys(job)) != 0) return -1;
    const size_t b = block_hr() ? ((size_t)job->rows + job->block - 1) / job->block : 1;
    const size_t items = b * job->n_head;
    if (block_pool() && orvex_threads() > 1) {
        orvex_parallel_for_grain(attn_block_heads, (void *)job, items, 1);
    } else {
        g_time_split = llama_stages_on() == 1;
        attn_block_heads((void *)job, 0, items);
        g_time_split = 0;
    }
    return 0;
}

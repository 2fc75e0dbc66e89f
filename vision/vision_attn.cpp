// Vision attention: unmasked softmax attention over every row of one
// picture, cut into query blocks per head and run on the worker pool. Two
// block kernels give the same result up to rounding: the exact one forms a
// whole score row per query, the fused one walks the keys in tiles with an
// online softmax and needs scratch independent of the row count.
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "core/kernels.h"
#include "core/pool.h"
#include "vision/vision.h"

#define QB_DEFAULT 64
#define KT_DEFAULT 16
// Scratch slots per pool thread: each slot walks a contiguous run of the
// schedule's items with its own scratch, so the pool still balances the
// load over several grabs per worker.
#define SLOTS_PER_THREAD 4

enum { SCHED_FLAT = 0, SCHED_HEADWISE = 1, SCHED_SHARE = 2 };

// Process-wide settings: 0 / -1 until read from the environment or set.
static uint32_t g_vattn_qb = 0;
static uint32_t g_vattn_kt = 0;
static int g_vattn_fused = -1;
static int g_vattn_sched = -1;

static uint32_t env_size(const char *name, uint32_t def) {
    const char *e = getenv(name);
    if (!e) return def;
    long v = strtol(e, NULL, 10);
    if (v <= 0) return def;
    if ((unsigned long)v > UINT32_MAX) return UINT32_MAX;
    return (uint32_t)v;
}

uint32_t orvex_vision_attn_qb(void) {
    if (g_vattn_qb == 0) g_vattn_qb = env_size("ORVEX_VATTN_QB", QB_DEFAULT);
    return g_vattn_qb;
}

uint32_t orvex_vision_attn_qb_set(uint32_t v) {
    g_vattn_qb = v ? v : QB_DEFAULT;
    return g_vattn_qb;
}

uint32_t orvex_vision_attn_kt(void) {
    if (g_vattn_kt == 0) g_vattn_kt = env_size("ORVEX_VATTN_KT", KT_DEFAULT);
    return g_vattn_kt;
}

uint32_t orvex_vision_attn_kt_set(uint32_t v) {
    g_vattn_kt = v ? v : KT_DEFAULT;
    return g_vattn_kt;
}

int orvex_vision_attn_fused(void) {
    if (g_vattn_fused < 0) {
        const char *e = getenv("ORVEX_VATTN_FUSED");
        g_vattn_fused = (e && (strcmp(e, "0") == 0 || strcmp(e, "no") == 0)) ? 0 : 1;
    }
    return g_vattn_fused;
}

int orvex_vision_attn_fused_set(int flag) {
    g_vattn_fused = flag != 0;
    return g_vattn_fused;
}

int orvex_vision_attn_sched_get(void) {
    if (g_vattn_sched < 0) {
        const char *e = getenv("ORVEX_VATTN_SCHED");
        if (e && strcmp(e, "flat") == 0) g_vattn_sched = SCHED_FLAT;
        else if (e && strcmp(e, "headwise") == 0) g_vattn_sched = SCHED_HEADWISE;
        else g_vattn_sched = SCHED_SHARE;
    }
    return g_vattn_sched;
}

int orvex_vision_attn_sched_set(int s) {
    g_vattn_sched = s;
    return g_vattn_sched;
}

const char *orvex_vision_attn_sched_name(int s) {
    switch (s) {
    case SCHED_FLAT: return "flat";
    case SCHED_HEADWISE: return "headwise";
    case SCHED_SHARE: return "share";
    default: return "?";
    }
}

// One call's description, shared by the pool workers.
struct vattn_job {
    const float *Q, *K, *V;
    float *out;
    uint32_t n;        // rows
    uint32_t width;    // row stride of all four matrices
    uint32_t hd;       // head width
    uint32_t heads;    // head count
    uint32_t nqb;      // query blocks per head
    uint32_t qb;       // query rows per block (at most n)
    uint32_t kt;       // key rows per tile of the fused kernel (at most n)
    uint32_t fused;
    float scale;
    int sched;
    uint32_t head;     // headwise: the head being processed
    uint64_t items;    // items of the current job
    uint64_t per_slot; // items each scratch slot walks
    float *scratch;    // one run of slot_floats per slot
    size_t slot_floats;
};

// Exact block: a whole score row per query.
static void block_exact(const vattn_job *j, uint32_t h, uint32_t b, float *scores) {
    const uint32_t n = j->n, r0 = b * j->qb;
    const uint32_t rows = (r0 + j->qb < n ? r0 + j->qb : n) - r0;
    const size_t col = (size_t)h * j->hd;
    const float *q = j->Q + (size_t)r0 * j->width + col;
    float *out = j->out + (size_t)r0 * j->width + col;
    orvex_qk_f32(scores, (int)n, q, (int)j->width, j->K + col, (int)j->width, (int)rows, (int)n, j->scale,
                 (int)j->hd);
    for (uint32_t i = 0; i < rows; i++) {
        float *row = scores + (size_t)i * n;
        float m = row[0];
        for (uint32_t k = 1; k < n; k++)
            if (row[k] > m) m = row[k];
        const float sum = orvex_expsum_f32(row, (int)n, m);
        const float inv = sum > 0.0f ? 1.0f / sum : 0.0f;
        for (uint32_t k = 0; k < n; k++) row[k] *= inv;
        memset(out + (size_t)i * j->width, 0, (size_t)j->hd * sizeof(float));
    }
    orvex_pv_f32(out, (int)j->width, j->V + col, (int)j->width, scores, (int)n, (int)rows, (int)n, (int)j->hd);
}

// Fused block: key tiles with a running maximum and sum per query row.
static void block_fused(const vattn_job *j, uint32_t h, uint32_t b, float *scratch) {
    const uint32_t n = j->n, r0 = b * j->qb, kt = j->kt, hd = j->hd;
    const uint32_t rows = (r0 + j->qb < n ? r0 + j->qb : n) - r0;
    const size_t col = (size_t)h * hd;
    float *scores = scratch;                          // qb x kt
    float *acc = scores + (size_t)j->qb * kt;         // qb x hd
    float *mx = acc + (size_t)j->qb * hd;             // qb
    float *sum = mx + j->qb;                          // qb
    const float *q = j->Q + (size_t)r0 * j->width + col;
    for (uint32_t i = 0; i < rows; i++) {
        mx[i] = -INFINITY;
        sum[i] = 0.0f;
    }
    memset(acc, 0, (size_t)rows * hd * sizeof(float));
    for (uint32_t t = 0; t < n; t += kt) {
        const uint32_t c = kt < n - t ? kt : n - t;
        const float *k = j->K + (size_t)t * j->width + col;
        orvex_qk_f32(scores, (int)kt, q, (int)j->width, k, (int)j->width, (int)rows, (int)c, j->scale, (int)hd);
        for (uint32_t i = 0; i < rows; i++) {
            float *row = scores + (size_t)i * kt;
            float m = mx[i], hi = m;
            for (uint32_t x = 0; x < c; x++)
                if (row[x] > hi) hi = row[x];
            if (m < hi) {
                const float u = expf(m - hi);
                float *a = acc + (size_t)i * hd;
                for (uint32_t x = 0; x < hd; x++) a[x] *= u;
                sum[i] *= u;
                mx[i] = hi;
            }
            sum[i] += orvex_expsum_f32(row, (int)c, mx[i]);
        }
        orvex_pv_f32(acc, (int)hd, j->V + (size_t)t * j->width + col, (int)j->width, scores, (int)kt, (int)rows,
                     (int)c, (int)hd);
    }
    for (uint32_t i = 0; i < rows; i++) {
        const float inv = sum[i] > 0.0f ? 1.0f / sum[i] : 0.0f;
        const float *a = acc + (size_t)i * hd;
        float *o = j->out + (size_t)(r0 + i) * j->width + col;
        for (uint32_t x = 0; x < hd; x++) o[x] = a[x] * inv;
    }
}

static void run_block(const vattn_job *j, uint32_t h, uint32_t b, float *scratch) {
    if (j->fused) block_fused(j, h, b, scratch);
    else block_exact(j, h, b, scratch);
}

// Items [a, e) of the current job with one slot's scratch.
static void walk(const vattn_job *j, uint64_t a, uint64_t e, float *scratch) {
    switch (j->sched) {
    case SCHED_FLAT:
        for (uint64_t f = a; f < e; f++) run_block(j, (uint32_t)(f / j->nqb), (uint32_t)(f % j->nqb), scratch);
        break;
    case SCHED_HEADWISE:
        for (uint64_t f = a; f < e; f++) run_block(j, j->head, (uint32_t)f, scratch);
        break;
    default:
        // Items are numbered block-major; the range is walked head by head
        // so that a worker stays on one head's keys and values.
        for (uint32_t h = 0; h < j->heads; h++) {
            uint64_t f = a + ((uint64_t)h + j->heads - a % j->heads) % j->heads;
            for (; f < e; f += j->heads) run_block(j, h, (uint32_t)(f / j->heads), scratch);
        }
        break;
    }
}

// A pool chunk is a run of slots; it walks their items with the scratch of
// its first slot, which no other chunk uses.
static void slots_job(void *ctx, size_t first, size_t count) {
    const vattn_job *j = (const vattn_job *)ctx;
    float *scratch = j->scratch + first * j->slot_floats;
    uint64_t a = (uint64_t)first * j->per_slot;
    uint64_t e = (uint64_t)(first + count) * j->per_slot;
    if (e > j->items) e = j->items;
    if (a < e) walk(j, a, e, scratch);
}

static void run_items(vattn_job *j, uint64_t items, uint64_t slots) {
    j->items = items;
    j->per_slot = (items + slots - 1) / slots;
    const uint64_t used = (items + j->per_slot - 1) / j->per_slot;
    orvex_parallel_for(slots_job, j, (size_t)used);
}

int orvex_vision_attention(const float *Q, const float *K, const float *V, float *out, uint32_t n,
                           uint32_t width, uint32_t heads, float scale) {
    vattn_job j;
    memset(&j, 0, sizeof j);
    const uint32_t qb_set = orvex_vision_attn_qb(), kt_set = orvex_vision_attn_kt();
    j.fused = (uint32_t)orvex_vision_attn_fused();
    j.sched = orvex_vision_attn_sched_get();
    if (j.sched != SCHED_FLAT && j.sched != SCHED_HEADWISE) j.sched = SCHED_SHARE;
    j.hd = heads ? width / heads : 0;
    if (n == 0 || heads == 0 || j.hd == 0) return 0;
    // The kernels take int sizes and strides.
    if (n > INT_MAX || width > INT_MAX) return -1;
    j.Q = Q;
    j.K = K;
    j.V = V;
    j.out = out;
    j.n = n;
    j.width = width;
    j.heads = heads;
    j.scale = scale;
    // A block or tile larger than n behaves as one of n rows.
    j.qb = qb_set < n ? qb_set : n;
    j.kt = kt_set < n ? kt_set : n;
    j.nqb = (n + j.qb - 1) / j.qb;

    // Every slot's scratch is allocated here, before the job, so that a
    // failed allocation leaves nothing half computed.
    uint64_t floats;
    if (j.fused) {
        floats = (uint64_t)j.qb * ((uint64_t)j.hd + j.kt) + 2ull * j.qb;
    } else {
        floats = (uint64_t)j.qb * n;
    }
    const uint64_t per_head = j.sched == SCHED_HEADWISE ? j.nqb : (uint64_t)heads * j.nqb;
    uint64_t slots = (uint64_t)orvex_threads() * SLOTS_PER_THREAD;
    if (slots > per_head) slots = per_head;
    if (slots == 0) slots = 1;
    uint64_t bytes;
    if (__builtin_mul_overflow(floats, slots, &bytes) || __builtin_mul_overflow(bytes, sizeof(float), &bytes) ||
        bytes > SIZE_MAX)
        return -1;
    j.scratch = (float *)malloc((size_t)bytes);
    if (!j.scratch) return -1;
    j.slot_floats = (size_t)floats;

    if (j.sched == SCHED_HEADWISE) {
        for (uint32_t h = 0; h < heads; h++) {
            j.head = h;
            run_items(&j, j.nqb, slots);
        }
    } else {
        run_items(&j, (uint64_t)heads * j.nqb, slots);
    }
    free(j.scratch);
    return 0;
}

// NPU attention: the decision, the units and windows, the mirrors of the KV
// cache and one layer's two product groups with the softmax between them.
#include "core/llama_attn_npu.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/env.h"
#include "core/llama_forward.h"
#include "core/pool.h"
#include "npu/device.h"
#include "npu/job.h"
#include "npu/npudev.h"
#include "npu/regcmd.h"

// ---------------------------------------------------------------------------
// Switches.

static long env_long(const char *name, long def) {
    const char *e = getenv(name);
    // Unset and empty both give the default. Text that does not start with a number is not caught,
    // since strtol reads it as 0.
    if (!e || !*e) return def;
    return strtol(e, NULL, 10);
}

// -1 auto, 0 never, 1 always.
static int attn_mode(void) {
    static int mode = -2;
    // -2 means not read yet, so the environment is looked at once per process. Words other than
    // auto, such as "on", parse as 0 and turn the NPU path off.
    if (mode == -2) {
        const char *e = getenv("ORVEX_ATTN_NPU");
        if (!e || !*e || !strcmp(e, "auto"))
            mode = -1;
        else
            mode = strtol(e, NULL, 10) != 0 ? 1 : 0;
    }
    return mode;
}

// Reads the variable on the first call and keeps the value in the caller's cache. A negative
// setting is stored as 0, because a negative cache means "not read yet".
static long threshold(const char *name, long def, long *cache) {
    if (*cache < 0) {
        long v = env_long(name, def);
        *cache = v < 0 ? 0 : v;
    }
    return *cache;
}

// One cache per variable: decide() uses the first when several query heads share a KV head, the
// second otherwise.
static long g_min = -1, g_mha_min = -1;

// The number of groups a layer's heads are split into, held to 1..8; zero or a negative setting
// means 1. There are at most two unit pairs whatever the number, so with more than two groups the
// pairs take turns.
unsigned attn_pipe_groups(void) {
    static int g = -1;
    if (g < 0) {
        long v = env_long("ORVEX_ATTN_PIPE", 2);
        g = v > 8 ? 8 : v <= 0 ? 1 : (int)v;
    }
    return (unsigned)g;
}

// An upper limit on the rows of one product; 0 means no limit, which is why callers test it before
// comparing. The upper clamp keeps the cast to unsigned lossless.
unsigned attn_npu_mmax_cap(void) {
    static long c = -2;
    if (c == -2) {
        long v = env_long("ORVEX_ATTN_NPU_MMAX", 0);
        c = v < 0 ? 0 : (v > 0x7fffffffL ? 0x7fffffffL : v);
    }
    return (unsigned)c;
}

// Mode 1 reserves when the mirror opens, mode 2 at the first layer that runs. 0 and 3 reserve
// nothing here, and settings above 2 become 3.
int attn_reserve_mode(void) {
    static int r = -2;
    if (r == -2) {
        long v = env_long("ORVEX_ATTN_RESERVE", 0);
        r = v < 0 ? 0 : (v > 2 ? (int)3 : (int)v);
    }
    return r;
}

// The V growth factor in percent: 200 doubles the capacity. Anything below 110 becomes 110, so
// that a step enlarges the surface.
unsigned attn_kv_step(void) {
    static long st = -1;
    if (st < 0) {
        long v = env_long("ORVEX_ATTN_KV_STEP", 200);
        st = v <= 109 ? 110 : (v > 100000 ? 100000 : v);
    }
    return (unsigned)st;
}

// Each use makes a function with its own static, so every flag is read once. The result is
// normalised to 0 or 1 because -1 marks a flag not read yet.
#define FLAG_ONCE(fn, name, def)                              \
    static int fn(void) {                                     \
        static int v = -1;                                    \
        if (v < 0) v = orvex_env_flag(name, def) ? 1 : 0;     \
        return v;                                             \
    }
FLAG_ONCE(kv_copy_on, "ORVEX_ATTN_KV_COPY", 1)
FLAG_ONCE(kv_cap_on, "ORVEX_ATTN_KV_CAP", 1)
FLAG_ONCE(causal_n_on, "ORVEX_ATTN_NPU_CAUSAL_N", 1)
FLAG_ONCE(fuse_on, "ORVEX_ATTN_FUSE_SOFTMAX", 1)
FLAG_ONCE(soft_pool_on, "ORVEX_ATTN_NPU_POOL", 1)
FLAG_ONCE(check_on, "ORVEX_ATTN_NPU_CHECK", 0)

static inline uint32_t up16(uint64_t v) { return (uint32_t)((v + 15) / 16 * 16); }
// The sum is taken in 64 bits, so a length near the top of 32 bits does not wrap before the
// division. 33 becomes 64, and 64 stays 64.
static inline uint32_t up32(uint64_t v) { return (uint32_t)((v + 31) / 32 * 32); }

// The rows one call may carry shrink as the V capacity grows: 32 positions allow 5120 rows, 64
// allow 2560 and 4096 allow 40. Below 32 positions, or above 163840 where v / 32 passes 5120, the
// result is 0 and the mirror cannot be used.
static uint32_t rows_for(uint32_t v) {
    uint32_t r = v >= 32 ? 5120u / (v / 32u) : 0;
    const unsigned cap = attn_npu_mmax_cap();
    if (cap && cap < r) r = cap;
    return r;
}

// The number of positions to set aside behind each V surface so that grow_v can enlarge it in
// place. It is the prefill hint rounded up to 32 and held to v_max, or 0 when there is no hint or
// either switch is off. v_max must be set before this is called.
unsigned attn_npu_kv_room(const llama_state *s, const attn_npu_state *a) {
    if (!s || !a || !kv_copy_on() || !kv_cap_on() || s->prefill_hint <= 0) return 0;
    const uint32_t h = up32((uint64_t)s->prefill_hint);
    return h < a->v_max ? h : a->v_max;
}

// The layout is either layer, position, head or layer, head, position. With stride 64, 2 KV heads
// and a context of 100, layer 1, head 1, position 3 starts at 64 * (2 * 103 + 1) = 13248 in the
// first and at 64 * (100 * 3 + 3) = 19392 in the second. The stride is the model's head_dim, even
// for a layer with narrower heads.
float *attn_vcache_at(const llama_state *s, unsigned layer, unsigned head, unsigned stride, unsigned t) {
    const size_t nkv = s->attn_npu ? s->attn_npu->n_kv : s->model->n_head_kv;
    const size_t C = (size_t)s->n_ctx;
    if (llama_kv_posmajor()) return s->v_cache + (size_t)stride * (nkv * ((size_t)layer * C + t) + head);
    return s->v_cache + (size_t)stride * (C * ((size_t)layer * nkv + head) + t);
}

// The K cache has the layout of the V cache, so the offset found for V is reused.
static const float *kcache_at(const llama_state *s, unsigned layer, unsigned head, unsigned stride, unsigned t) {
    return s->k_cache + (attn_vcache_at(s, layer, head, stride, t) - s->v_cache);
}

// Picks the next V capacity for position p by repeated steps from c, each rounded up to 32. At 200
// percent, c = 32 and p = 100 go 32, 64, 128. The result is held to vmax and can then be below p +
// 1, which the caller must check.
uint32_t attn_v_ladder(uint32_t c, uint32_t p, uint32_t vmax, int32_t hint) {
    const uint64_t need = (uint64_t)p + 1;
    const uint64_t step = attn_kv_step();
    uint64_t cc = c;
    while (cc < need && cc < vmax) {
        const uint64_t t = (step * cc / 100 + 31) / 32 * 32;
        // Adding 32 keeps the loop moving when a step gives no gain, as it does from a capacity of
        // 0.
        cc = t > cc ? t : cc + 32;
    }
    if (cc > vmax) cc = vmax;
    if (hint > 0 && kv_cap_on()) {
        uint64_t hc = up32((uint64_t)hint);
        if (hc > vmax) hc = vmax;
        // A known prompt length can stop the growth early, but only if it still covers p. With c =
        // 256, p = 256 and a hint of 300, the step gives 512 and the hint, rounded to 320, wins.
        if (hc != 0 && hc >= need && hc < cc) cc = hc;
    }
    return (uint32_t)(cc < vmax ? cc : vmax);
}

// ---------------------------------------------------------------------------
// Softmax.

void softmax_scaled_half(const float *s, float *scratch, uint16_t *dst, int n, float scale) {
    if (n <= 0) return;
    // The softmax of a single score is 1 whatever the score, so neither the scratch nor the
    // scaling is needed.
    if (n == 1) {
        dst[0] = orvex_float_to_half(1.0f);
        return;
    }
    // The softmax works in place, so it runs on a copy and the scores stay as they were. scratch
    // must hold n floats.
    memcpy(scratch, s, (size_t)n * sizeof(float));
    softmax_scaled(scratch, n, scale);
    for (int i = 0; i < n; i++) dst[i] = orvex_float_to_half(scratch[i]);
}

// The fill callback of the fused path: it writes row r of op's softmax as half floats into dst. At
// pos 100 with done 0 and r 5, t is 105 and 106 positions are visible. With a sliding window of
// 64, entries 0..41 become zero and the softmax covers 42..105. Entries after the visible ones are
// not written here.
void attn_npu_fill(void *ctx, uint16_t *dst, unsigned op, unsigned r, unsigned count) {
    const attn_softmax_job *J = (const attn_softmax_job *)ctx;
    const attn_rows_job *job = J->job;
    if (op >= J->n_ops || !J->scores[op]) return;
    const uint64_t t = (uint64_t)job->pos + J->done + r;
    uint64_t c = t + 1;
    // dst has count entries and a scratch slot has v_max, so the visible length is cut to both
    // limits before anything is written.
    if (c > count) c = count;
    if (c > J->a->v_cap) c = J->a->v_cap;
    uint64_t f = 0;
    if (job->swa && job->window > 0 && t >= job->window) {
        f = t + 1 - job->window;
        if (f > c) f = c;
    }
    if (f) memset(dst, 0, (size_t)f * sizeof(uint16_t));
    if (c > f) {
        const float *sc = J->scores[op] + (size_t)r * J->kn;
        // Score rows are kn apart. Each op has its own scratch slot of v_max floats, so different
        // ops can be filled at the same time, but two rows of one op would overwrite each other.
        softmax_scaled_half(sc + f, J->a->scratch + (size_t)op * J->a->v_max, dst + f, (int)(c - f), job->scale);
    }
}

// The separate softmax, used when it is not fused into the values product. Items are numbered op
// by op, so with 40 rows per op item 85 is op 2, row 5. Each item changes only its own row, which
// lets the pool split the range anywhere.
void attn_npu_soft_units(void *ctx, size_t first, size_t count) {
    const attn_softmax_job *J = (const attn_softmax_job *)ctx;
    const attn_rows_job *job = J->job;
    for (size_t i = first; i < first + count; i++) {
        const size_t op = i / J->rows, r = i % J->rows;
        if (op >= J->n_ops || !J->scores[op]) continue;
        float *row = (float *)J->scores[op] + r * J->kn;
        const uint64_t t = (uint64_t)job->pos + J->done + r;
        uint64_t v = t + 1;
        if (job->swa && job->window > 0 && t >= job->window) {
            // The positions that have left the sliding window get weight zero and the softmax runs
            // over the window alone. At t = 105 with a window of 64, that is 42 zeros and then 64
            // weights.
            const uint64_t z = v - job->window;
            memset(row, 0, (size_t)z * sizeof(float));
            row += z;
            v = job->window;
        }
        softmax_scaled(row, (int)v, job->scale);
    }
}

// ---------------------------------------------------------------------------
// Opening.

// The NPU engine a state's products run on, whose first device the units
// borrow; states carry no engine of their own yet, so the units open a
// device of their own.
static orvex_npu *attn_engine(llama_state *s) {
    (void)s;
    return NULL;
}

// Without an explicit head size it is derived from the embedding width. The 0 for a model without
// heads is refused by the minimum of 32 in attn_npu_get.
static uint32_t model_hd(const llama_model *m) {
    return m->head_dim ? m->head_dim : (m->n_head ? m->n_embd / m->n_head : 0);
}

// A forced mode skips every test on the prompt. In auto mode a state without a prefill hint stays
// on the CPU, and the hint must reach a threshold that is lower when KV heads are shared: by
// default a hint of 300 passes 272 but not 448.
static int decide(const llama_state *s) {
    const int mode = attn_mode();
    if (mode == 0) return 0;
    if (mode == 1) return 1;
    const llama_model *m = s->model;
    if (s->prefill_hint <= 0) return 0;
    const bool gqa = m->n_head_kv > 0 && m->n_head_kv < m->n_head;
    const long min = gqa ? threshold("ORVEX_ATTN_NPU_MIN", 272, &g_min)
                         : threshold("ORVEX_ATTN_NPU_MHA_MIN", 448, &g_mha_min);
    return s->prefill_hint >= min;
}

// Reserves g ops of the given shape on a unit.
static void reserve_on(orvex_fp16 *u, orvex_fp16_weights *w, unsigned g, uint32_t m, uint32_t k, uint32_t n) {
    // The second unit pair may not exist, so a null unit is simply skipped. g must not exceed
    // ORVEX_FP16_MAX_OPS, the size of the array below.
    if (!u || !w || !g || !m) return;
    orvex_fp16_op ops[ORVEX_FP16_MAX_OPS];
    memset(ops, 0, sizeof ops);
    // One float stands in for the whole input, so this relies on the reservation not reading m
    // rows of k values through x.
    static const float dummy = 0.0f;
    for (unsigned i = 0; i < g; i++) {
        ops[i].x = &dummy;
        ops[i].window = w;
        ops[i].m = m;
        ops[i].k = k;
        ops[i].n = n;
    }
    (void)orvex_fp16_reserve(u, ops, g);
}

// Returns the state's mirror, opening it on the first call that decides for the NPU, or NULL when
// attention belongs on the CPU.
attn_npu_state *attn_npu_get(llama_state *s) {
    if (!s || !s->model) return NULL;
    if (s->attn_npu) return s->attn_npu->failed ? NULL : s->attn_npu;
    // A refusal here stores nothing, so a later call decides again with the hint it finds then. A
    // failure further down is remembered and not tried again.
    if (!decide(s)) return NULL;
    const llama_model *m = s->model;
    attn_npu_state *a = (attn_npu_state *)calloc(1, sizeof *a);
    if (!a) return NULL;
    // The state is attached and marked failed before it is filled. Each early return below can
    // then just leave: later calls see the mark and get NULL, and attn_npu_release frees whatever
    // was allocated.
    s->attn_npu = a;
    a->failed = 1;
    a->n_layer = m->n_layer;
    a->n_kv = m->n_head_kv;
    a->head_dim = model_hd(m);
    // K windows get the full context from the start, while V surfaces begin at 32 positions and
    // grow. The row limit depends on the V capacity, so a small start allows larger calls.
    a->k_cap = s->n_ctx > 0 ? up16((uint64_t)s->n_ctx) : 0;
    a->v_max = s->n_ctx > 0 ? up32((uint64_t)s->n_ctx) : 0;
    a->v_cap = a->v_max < 32 ? a->v_max : 32;
    a->ladder[a->ladder_n++] = a->v_cap;
    a->rows_per_call = a->v_max ? 5120 : 0;
    if (attn_npu_mmax_cap() && attn_npu_mmax_cap() < a->rows_per_call) a->rows_per_call = attn_npu_mmax_cap();
    if (a->head_dim < 32 || a->k_cap < 32 || a->v_cap < 32 || a->n_kv == 0 || a->rows_per_call == 0 ||
        a->n_layer == 0)
        return NULL;
    a->layer_hd = (uint32_t *)calloc(a->n_layer, sizeof(uint32_t));
    if (!a->layer_hd) return NULL;
    uint64_t mirror = 0;
    for (uint32_t l = 0; l < a->n_layer; l++) {
        const uint32_t hd = m->layers[l].head_dim ? m->layers[l].head_dim : a->head_dim;
        // A layer may have narrower heads than the model but not wider ones, because head_dim is
        // the stride used to read the float caches.
        if (hd < 32 || hd > a->head_dim) return NULL;
        a->layer_hd[l] = hd;
        // Two bytes per value, with V counted at its final size rather than the 32 positions it
        // starts with. A context of 4096 with 8 KV heads of 128 takes 16 MB per layer, so 32
        // layers take 512 MB.
        mirror += ((uint64_t)a->v_max + a->k_cap) * a->n_kv * hd * 2;
    }
    // The cap in MB, at each opening; sizes in 64 bits.
    long mb = env_long("ORVEX_ATTN_NPU_MB", 2048);
    if (mb < 0) mb = 0;
    const uint64_t cap = (uint64_t)(uint32_t)(mb > 0x7fffffffL ? 0x7fffffffL : mb) << 20;
    if (mirror > cap) {
        fprintf(stderr,
                "orvex: the fp16 KV mirror wants %llu MB and the cap is %llu; set ORVEX_ATTN_NPU_MB or a smaller "
                "context\n",
                (unsigned long long)(mirror >> 20), (unsigned long long)(cap >> 20));
        return NULL;
    }
    a->scores = orvex_fp16_open_on(orvex_npu_device(attn_engine(s)));
    if (!a->scores) a->scores = orvex_fp16_open();
    if (!a->scores) return NULL;
    orvex_fp16_name(a->scores, "scores");
    // The other units open on the device of the scores unit, so the pairs share one device.
    orvex_dev *dev = orvex_fp16_device(a->scores);
    a->values = orvex_fp16_open_on(dev);
    if (!a->values) {
        orvex_fp16_close(a->scores);
        // Cleared so that attn_npu_release does not close the same unit again.
        a->scores = NULL;
        return NULL;
    }
    orvex_fp16_name(a->values, "values");
    if (attn_pipe_groups() > 1) {
        a->scores2 = orvex_fp16_open_on(dev);
        a->values2 = orvex_fp16_open_on(dev);
        // Both halves of the second pair are needed. If either is missing both are dropped, and
        // the null scores2 makes attn_npu_layer run all heads as one group.
        if (!a->scores2 || !a->values2) {
            fprintf(stderr, "orvex: the pipelined attention wanted a second unit pair and did not get it; running "
                            "one group\n");
            orvex_fp16_close(a->values2);
            orvex_fp16_close(a->scores2);
            a->scores2 = a->values2 = NULL;
        } else {
            orvex_fp16_name(a->scores2, "scores2");
            orvex_fp16_name(a->values2, "values2");
        }
    }
    // Windows are indexed by layer * n_kv + head in both arrays, so i / n_kv gives the layer and i
    // % n_kv the KV head.
    const size_t W = (size_t)a->n_layer * a->n_kv;
    a->k_mirror = (orvex_fp16_weights **)calloc(W, sizeof(void *));
    a->v_room = (orvex_fp16_weights **)calloc(W, sizeof(void *));
    a->needs_end = (uint8_t *)calloc(a->n_layer, 1);
    a->packed = (uint32_t *)calloc(a->n_layer, sizeof(uint32_t));
    a->scratch = (float *)malloc((size_t)ORVEX_FP16_MAX_OPS * a->v_max * sizeof(float));
    if (!a->k_mirror || !a->v_room || !a->needs_end || !a->packed || !a->scratch) return NULL;
    const unsigned room = attn_npu_kv_room(s, a);
    for (size_t i = 0; i < W; i++) {
        const uint32_t hd = a->layer_hd[i / a->n_kv];
        a->k_mirror[i] = orvex_fp16_w_alloc(a->scores, hd, a->k_cap);
        // A failed K window leaves the V entry null as well, so the one test below covers both
        // allocations.
        a->v_room[i] = a->k_mirror[i] ? orvex_fp16_w_alloc_room(a->values, a->v_cap, hd, room) : NULL;
        if (!a->v_room[i]) {
            fprintf(stderr, "orvex: the fp16 KV mirror ran out at buffer %u of %u\n", (unsigned)i, (unsigned)W);
            return NULL;
        }
    }
    // Only now is everything in place and the state usable.
    a->failed = 0;
    if (attn_reserve_mode() == 1) {
        // Sized for the fullest V surface, as rows_for does: a v_max of 4096 gives 40 rows.
        uint32_t C = a->v_max < 32 ? 1 : 5120 / (a->v_max / 32);
        if (attn_npu_mmax_cap() && attn_npu_mmax_cap() < C) C = attn_npu_mmax_cap();
        if (C) {
            unsigned g = m->n_head < 1 ? 1 : (m->n_head > 64 ? 64 : m->n_head);
            // Rounded up to the largest group a layer can form: 33 heads in two groups need 17
            // ops.
            if (a->scores2) g = (g + attn_pipe_groups() - 1) / attn_pipe_groups();
            orvex_fp16 *su[2] = {a->scores, a->scores2}, *vu[2] = {a->values, a->values2};
            for (int p = 0; p < 2; p++) {
                reserve_on(su[p], a->k_mirror[0], g, C, a->head_dim, a->k_cap);
                reserve_on(vu[p], a->v_room[0], g, C, a->v_max, a->head_dim);
            }
        }
    }
    orvex_note("attention: the fp16 mirror is open", a->n_layer, a->n_kv);
    return a;
}

// ---------------------------------------------------------------------------
// Mirrors.

// CPU access to layer l's windows, taken before the first row is written.
static void layer_begin(attn_npu_state *a, uint32_t l) {
    // needs_end pairs each begin with one end, so the mirror can call this for every position it
    // writes without opening the windows twice.
    if (a->needs_end[l]) return;
    for (uint32_t h = 0; h < a->n_kv; h++) {
        orvex_fp16_w_begin(a->scores, a->k_mirror[(size_t)l * a->n_kv + h]);
        orvex_fp16_w_begin(a->values, a->v_room[(size_t)l * a->n_kv + h]);
    }
    a->needs_end[l] = 1;
}

// Gives the windows back after CPU writes. attn_npu_layer calls it before it submits any product
// that reads them.
static void layer_end(attn_npu_state *a, uint32_t l) {
    if (!a->needs_end[l]) return;
    for (uint32_t h = 0; h < a->n_kv; h++) {
        orvex_fp16_w_end(a->scores, a->k_mirror[(size_t)l * a->n_kv + h]);
        orvex_fp16_w_end(a->values, a->v_room[(size_t)l * a->n_kv + h]);
    }
    a->needs_end[l] = 0;
}

// Grows every V surface so that position p fits: 0, or -1 when position p
// stays without a mirror.
static int grow_v(llama_state *s, attn_npu_state *a, uint32_t p) {
    if ((uint64_t)p + 1 > a->v_max) return -1;
    const double t0 = llama_now_ms();
    const uint32_t C = a->v_cap;
    const uint32_t V = attn_v_ladder(C, p, a->v_max, s->prefill_hint);
    if (V < p + 1) return -1;
    // Growth rewrites the V surfaces of all layers, not only the one being written. The other
    // layers stay open for the CPU until their own layer_end.
    for (uint32_t l = 0; l < a->n_layer; l++) layer_begin(a, l);
    int copy = kv_copy_on();
    // The number of positions the old surfaces can hold that come before p; only these can be
    // carried over.
    const uint32_t used = p < C ? p : C;
    const unsigned room = attn_npu_kv_room(s, a);
    double alloc = 0;
    const size_t W = (size_t)a->n_layer * a->n_kv;
    for (size_t i = 0; i < W; i++) {
        orvex_fp16_weights *w = a->v_room[i];
        const uint32_t hd = a->layer_hd[i / a->n_kv];
        bool done = false;
        // The cheap path: the buffer already has room for V positions, so the columns are spread
        // out within it. The new extent is set only after the data has moved.
        if (copy && orvex_fp16_w_room(w) >= V) {
            uint16_t *map = orvex_fp16_w_map(w);
            int ok;
            if (used == 0) {
                memset(map, 0, (size_t)orvex_fp16_wbytes(V, hd));
                ok = 0;
            } else {
                ok = orvex_fp16_regrow_vcols(map, V, map, C, hd, used) == 0 ? 0 : -1;
            }
            if (ok == 0 && orvex_fp16_w_set_k(w, V) == 0) {
                a->moved++;
                done = true;
            } else {
                // One failed move ends copying for the whole growth. The remaining surfaces are
                // only allocated, and all of them are packed again from the float cache at the
                // end.
                copy = 0;
            }
        }
        if (done) continue;
        const double ta = llama_now_ms();
        orvex_fp16_weights *nw = orvex_fp16_w_alloc_room(a->values, V, hd, room);
        alloc += llama_now_ms() - ta;
        if (!nw) {
            fprintf(stderr, "orvex: the fp16 V surface would not grow to %u positions\n", V);
            // The surfaces already grown hold V positions; the others
            // still hold C: the smaller capacity stands for all and the
            // grown ones are re-packed below.
            a->v_cap = C;
            // Surfaces before i already have the extent V and are set back to C. Their contents no
            // longer match that layout, so packed is cleared for every layer and attn_npu_layer
            // packs them again before use.
            for (size_t j = 0; j < i; j++) (void)orvex_fp16_w_set_k(a->v_room[j], C);
            for (uint32_t l = 0; l < a->n_layer; l++) a->packed[l] = 0;
            a->alloc_ms += alloc;
            a->grow_ms += llama_now_ms() - t0;
            return -1;
        }
        // The new surface replaces one that was open for CPU access, so it is opened too and the
        // later layer_end finds a matching begin.
        orvex_fp16_w_begin(a->values, nw);
        if (copy && used > 0 &&
            orvex_fp16_regrow_vcols(orvex_fp16_w_map(nw), V, orvex_fp16_w_map(w), C, hd, used) != 0)
            copy = 0;
        orvex_fp16_w_free(a->values, w);
        a->v_room[i] = nw;
    }
    a->v_cap = V;
    // The ladder is only a record for the report. It stops at 20 entries while growth can go on.
    if (a->ladder_n < 20) a->ladder[a->ladder_n++] = V;
    a->rows_per_call = rows_for(V);
    if (!copy) {
        // Re-pack every surface from the float V cache.
        for (size_t i = 0; i < W; i++) {
            const uint32_t l = (uint32_t)(i / a->n_kv), h = (uint32_t)(i % a->n_kv);
            uint16_t *map = orvex_fp16_w_map(a->v_room[i]);
            // Stops before p: attn_npu_mirror_pos packs position p itself once the growth is done.
            for (uint32_t t = 0; t < p; t++)
                orvex_fp16_pack_vcol(map, V, a->layer_hd[l], t, attn_vcache_at(s, l, h, a->head_dim, t));
        }
        a->repacker = 1;
        a->grows++;
    }
    a->alloc_ms += alloc;
    a->grow_ms += llama_now_ms() - t0;
    orvex_note("attention: the V surface grew", V, a->rows_per_call);
    // A surface too wide for even one row per call counts as a failure, so the position is treated
    // as not mirrored.
    return a->rows_per_call ? 0 : -1;
}

// packed[l] counts the leading positions of layer l that the mirror holds without a gap. From 10,
// mirroring position 10 gives 11 and mirroring 12 changes nothing. A write to position 4 that was
// not mirrored cuts it to 4.
static void advance(attn_npu_state *a, uint32_t l, uint32_t p, bool mirrored) {
    if (mirrored) {
        if (p == a->packed[l]) a->packed[l] = p + 1;
    } else if (p < a->packed[l]) {
        a->packed[l] = p;
    }
}

void attn_npu_mirror_pos(llama_state *s, uint32_t l, int32_t pos, uint32_t hd) {
    if (!s || pos < 0) return;
    attn_npu_state *a = attn_npu_get(s);
    if (!a || l >= a->n_layer) {
        // The mirror is not in use but its counters may exist, so the position is still marked
        // stale. packed is null when the opening stopped early.
        if (s->attn_npu && l < s->attn_npu->n_layer && s->attn_npu->packed) advance(s->attn_npu, l, (uint32_t)pos, false);
        return;
    }
    const uint32_t p = (uint32_t)pos;
    bool ok = p < a->k_cap && hd == a->layer_hd[l];
    // Growth comes before the windows are looked up below, because it can replace the V surfaces
    // and change v_cap.
    if (ok && p >= a->v_cap && grow_v(s, a, p) != 0) ok = false;
    if (ok && a->rows_per_call == 0) ok = false;
    if (ok) {
        layer_begin(a, l);
        for (uint32_t h = 0; h < a->n_kv; h++) {
            const size_t i = (size_t)l * a->n_kv + h;
            orvex_fp16_pack_krow(orvex_fp16_w_map(a->k_mirror[i]), hd, a->k_cap, p,
                                 kcache_at(s, l, h, a->head_dim, p));
            orvex_fp16_pack_vcol(orvex_fp16_w_map(a->v_room[i]), a->v_cap, hd, p,
                                 attn_vcache_at(s, l, h, a->head_dim, p));
        }
    }
    advance(a, l, p, ok);
    // Per-channel V rounding re-rounds earlier positions of the cache when
    // a channel's maximum grows: the mirror no longer holds them.
    if (kv_bits() && kv_v_chan()) a->packed[l] = 0;
}

// For cache writes that bypass the mirror: it lowers packed, and attn_npu_layer then packs again
// from that position. It does not open a mirror that is not there.
void attn_npu_cache_written(llama_state *s, uint32_t l, int32_t p) {
    if (!s || !s->attn_npu || !s->attn_npu->packed || p < 0 || l >= s->attn_npu->n_layer) return;
    advance(s->attn_npu, l, (uint32_t)p, false);
    if (kv_bits() && kv_v_chan()) s->attn_npu->packed[l] = 0;
}

// ---------------------------------------------------------------------------
// One layer.

static void drain_all(attn_npu_state *a) {
    // The second pair is null when attention runs as one group, hence the test on each unit.
    orvex_fp16 *u[4] = {a->scores, a->values, a->scores2, a->values2};
    for (orvex_fp16 *x : u)
        if (x) {
            (void)orvex_fp16_drain(x);
            (void)orvex_fp16_release(x);
        }
}

// A layer that failed part-way: nothing is left pending (the mirror writes
// that follow touch the windows); a unit whose device wait failed ends NPU
// attention for the state, so later layers and mirror writes go to the
// CPU at once.
static int fall_back(attn_npu_state *a) {
    drain_all(a);
    a->fell_back++;
    orvex_fp16 *u[4] = {a->scores, a->values, a->scores2, a->values2};
    for (orvex_fp16 *x : u)
        if (x && orvex_fp16_failed(x)) a->failed = 1;
    return -1;
}

// Waits for a group; a group with any row left unwritten fails too.
static int wait_whole(orvex_fp16 *u) {
    // The count is compared with its value before the wait, so rows missed by earlier groups do
    // not fail this one.
    const uint64_t before = orvex_fp16_rows_unwritten(u);
    if (orvex_fp16_matmul_group_wait(u) != 0) return -1;
    return orvex_fp16_rows_unwritten(u) != before ? -1 : 0;
}

// Runs one layer's rows on the NPU. It returns 0 with job->out filled, or -1 when the CPU must do
// the layer. The checks come first and leave the output alone; a failure after the first submit
// goes through fall_back, and parts of the output may then already be written.
int attn_npu_layer(const attn_rows_job *job) {
    if (!job || !job->state) return -1;
    llama_state *s = job->state;
    attn_npu_state *a = attn_npu_get(s);
    if (!a) return -1;
    const double t0 = llama_now_ms();
    const uint32_t l = job->kv_layer;
    if (job->n_head > 64 || job->rows < 1 || job->pos < 0 || job->n_head < 1) {
        a->refused[0]++;
        return -1;
    }
    if (l >= a->n_layer || a->layer_hd[l] != job->head_dim) {
        a->refused[1]++;
        return -1;
    }
    // The last test keeps i / group inside the KV heads: 32 query heads in groups of 4 need 8 KV
    // heads, and head 31 then reads window 7.
    if (job->n_kv != a->n_kv || job->group == 0 || (uint64_t)job->group * job->n_kv < job->n_head) {
        a->refused[2]++;
        return -1;
    }
    const uint64_t P = (uint64_t)job->pos + (uint64_t)job->rows;
    // The key extent is a multiple of 16 and at least 32. A layer that ends at position 10 rounds
    // to 16 and is refused, while one ending at 17 rounds to 32 and runs.
    const uint64_t Pk = (P + 15) / 16 * 16;
    if (P == 0 || Pk < 32 || a->k_cap < Pk) {
        a->refused[3]++;
        return -1;
    }
    // The V surfaces are not grown here; only attn_npu_mirror_pos does that, when it writes a
    // position beyond the capacity.
    if (a->v_cap < P) {
        a->refused[4]++;
        return -1;
    }
    const uint32_t hd = job->head_dim;
    // The keys this layer reads must all be in its windows.
    if (a->packed[l] < P) {
        const uint32_t from = a->packed[l];
        layer_begin(a, l);
        for (uint32_t h = 0; h < a->n_kv; h++) {
            const size_t i = (size_t)l * a->n_kv + h;
            uint16_t *km = orvex_fp16_w_map(a->k_mirror[i]), *vm = orvex_fp16_w_map(a->v_room[i]);
            // Packs what the mirror lacks from the float caches, which must already hold every
            // position below P.
            for (uint32_t t = from; t < P; t++) {
                orvex_fp16_pack_krow(km, hd, a->k_cap, t, kcache_at(s, l, h, a->head_dim, t));
                orvex_fp16_pack_vcol(vm, a->v_cap, hd, t, attn_vcache_at(s, l, h, a->head_dim, t));
            }
        }
        orvex_note("attention: the mirror caught up", l, P - from);
        a->packed[l] = (uint32_t)P;
    }
    // Needed even when nothing was missing, because attn_npu_mirror_pos leaves the layer's windows
    // open for the CPU.
    layer_end(a, l);
    const double t1 = llama_now_ms();
    a->kv_ms += t1 - t0;

    orvex_fp16 *su[2] = {a->scores, a->scores2}, *vu[2] = {a->values, a->values2};
    const uint32_t nh = job->n_head, rows = (uint32_t)job->rows;
    // Queries and outputs are laid out row by row with the heads side by side, so consecutive rows
    // of one head are nh * hd floats apart.
    const size_t qs = (size_t)nh * hd;
    const unsigned G0 = attn_pipe_groups();
    // The rows are cut to the limit of the current V capacity: at 4096 positions, 100 rows run as
    // 40, 40 and 20.
    for (uint32_t done = 0; done < rows; done += a->rows_per_call) {
        const uint32_t E = rows - done < a->rows_per_call ? rows - done : a->rows_per_call;
        uint64_t kn = (uint64_t)job->pos + done + E;
        kn = (kn + 15) / 16 * 16;
        if (kn < 32) kn = 32;
        // A chunk's rows see no key after its last row, so earlier chunks score fewer keys. In
        // that example, from position 0, the extents are 48, 80 and 112. With the switch off,
        // every chunk uses the full Pk.
        if (kn > Pk || !causal_n_on()) kn = Pk;
        const uint32_t Kn = (uint32_t)kn;
        orvex_fp16_op sops[ORVEX_FP16_MAX_OPS];
        memset(sops, 0, sizeof sops);
        for (uint32_t i = 0; i < nh; i++) {
            orvex_fp16_op *o = &sops[i];
            o->x = job->q + ((size_t)done * nh + i) * hd;
            o->x_stride = (uint32_t)qs;
            o->window = a->k_mirror[(size_t)l * a->n_kv + i / job->group];
            o->m = E;
            o->k = hd;
            o->n = Kn;
        }
        unsigned G = 1, per = nh;
        if (a->scores2 && nh >= G0 && E > 1 && G0 > 1) {
            // Heads per group, rounded up, which can leave fewer groups than asked for: 5 heads in
            // 4 groups gives 2 per group and three groups of 2, 2 and 1.
            per = (nh + G0 - 1) / G0;
            G = (nh + per - 1) / per;  // no empty group
        }
        if (attn_reserve_mode() == 2 && !a->reserved) {
            // Done once per state, with the shape of the first chunk that gets here. A prefill
            // hint narrows the extents below the full context.
            a->reserved = 1;
            uint32_t Kr = a->k_cap, Vr = a->v_max;
            if (s->prefill_hint > 0) {
                const uint32_t h16 = up16((uint64_t)s->prefill_hint), h32 = up32((uint64_t)s->prefill_hint);
                Kr = h16 < Kr ? h16 : Kr;
                Vr = h32 < Vr ? h32 : Vr;
            }
            for (int p = 0; p < (G > 1 ? 2 : 1); p++) {
                reserve_on(su[p], a->k_mirror[0], per, E, hd, Kr);
                reserve_on(vu[p], a->v_room[0], per, E, Vr, hd);
            }
        }
        auto first_of = [&](unsigned j) { return j * per < nh ? j * per : nh; };
        auto count_of = [&](unsigned j) {
            const unsigned f = first_of(j), e = (j + 1) * per < nh ? (j + 1) * per : nh;
            return e - f;
        };
        // One job per unit pair. The fused fill reads it through fill_ctx, so it must stay
        // unchanged while its values group runs. Group j reuses the slot of group j - 2, whose
        // values were waited for in the step before, and fall_back drains the units before these
        // go out of scope.
        attn_softmax_job sj[2];
        double ts = llama_now_ms();
        if (count_of(0) == 0 || orvex_fp16_matmul_group_submit(su[0], sops, count_of(0)) != 0) return fall_back(a);
        a->scores_ms += llama_now_ms() - ts;
        for (unsigned j = 0; j < G; j++) {
            const unsigned pj = j % 2, first = first_of(j), cnt = count_of(j);
            ts = llama_now_ms();
            // The next group's scores start on the other pair before this group's are waited for,
            // so the NPU has work while the CPU handles the softmax.
            if (j + 1 < G && count_of(j + 1) > 0 &&
                orvex_fp16_matmul_group_submit(su[(j + 1) % 2], sops + first_of(j + 1), count_of(j + 1)) != 0)
                return fall_back(a);
            if (wait_whole(su[pj]) != 0) return fall_back(a);
            a->scores_ms += llama_now_ms() - ts;
            attn_softmax_job *J = &sj[pj];
            J->a = a;
            J->job = job;
            J->rows = E;
            J->done = done;
            J->kn = Kn;
            J->n_ops = cnt;
            for (unsigned i = 0; i < cnt; i++) {
                J->scores[i] = orvex_fp16_out_w(su[pj], i);
                if (!J->scores[i]) return fall_back(a);
            }
            // When fused, the softmax runs inside the values product through the fill callback.
            // softmax_ms then stays untouched.
            const bool fused = fuse_on() != 0;
            if (!fused) {
                ts = llama_now_ms();
                const size_t items = (size_t)cnt * E;
                if (soft_pool_on() && orvex_threads() > 1)
                    orvex_parallel_for_grain(attn_npu_soft_units, J, items, 1);
                else
                    attn_npu_soft_units(J, 0, items);
                a->softmax_ms += llama_now_ms() - ts;
            }
            orvex_fp16_op vops[ORVEX_FP16_MAX_OPS];
            memset(vops, 0, sizeof vops);
            for (unsigned i = 0; i < cnt; i++) {
                const unsigned gi = first + i;
                orvex_fp16_op *o = &vops[i];
                o->x = J->scores[i];
                o->x_stride = Kn;
                o->window = a->v_room[(size_t)l * a->n_kv + gi / job->group];
                o->m = E;
                o->k = a->v_cap;
                o->n = hd;
                o->y = job->out + ((size_t)done * nh + gi) * hd;
                o->y_stride = (uint32_t)qs;
                // The number of positions the chunk's first row may see, itself included. Row r
                // sees r more, the same count attn_npu_fill derives.
                o->causal_base = (uint32_t)job->pos + done + 1;
                if (fused) {
                    o->fill = attn_npu_fill;
                    o->fill_ctx = J;
                }
            }
            ts = llama_now_ms();
            if (orvex_fp16_matmul_group_submit(vu[pj], vops, cnt) != 0) return fall_back(a);
            // The scores are given up as soon as the values group is submitted, so this relies on
            // the submit having finished reading them.
            orvex_fp16_poison_and_release(su[pj]);
            // The previous group's values are waited for only after this group's are submitted,
            // which lets the two pairs overlap. The last group has no successor and is waited for
            // after the loop.
            if (j > 0 && wait_whole(vu[(j - 1) % 2]) != 0) return fall_back(a);
            a->values_ms += llama_now_ms() - ts;
        }
        ts = llama_now_ms();
        if (wait_whole(vu[(G - 1) % 2]) != 0) return fall_back(a);
        a->values_ms += llama_now_ms() - ts;
    }
    a->layers_run++;
    a->layer_ms += llama_now_ms() - t0;
    return 0;
}

// Returns 1 when the layer's output is ready and 0 when the caller must compute it on the CPU.
int attn_npu_offer_layer(llama_state *s, const attn_rows_job *job) {
    if (!s || !job || !attn_npu_get(s)) return 0;
    if (!check_on()) return attn_npu_layer(job) == 0 ? 1 : 0;
    if (attn_npu_layer(job) != 0) return 0;
    const size_t n = (size_t)job->rows * job->n_head * job->head_dim;
    float *npu = (float *)malloc(n * sizeof(float));
    if (!npu) return 0;
    // In check mode the NPU result is set aside and the CPU computes the layer again into
    // job->out, so the caller goes on with the CPU's values.
    memcpy(npu, job->out, n * sizeof(float));
    memset(job->out, 0, n * sizeof(float));
    if (attn_block_cpu(job) != 0) {
        free(npu);
        return 0;
    }
    double worst = 0, largest = 0;
    for (size_t i = 0; i < n; i++) {
        const double d = fabs((double)npu[i] - job->out[i]), c = fabs((double)job->out[i]);
        // d != d is true only for NaN. Once worst is NaN no ordinary difference replaces it, so
        // the printed line shows it.
        if (d > worst || d != d) worst = d;
        if (c > largest) largest = c;
    }
    free(npu);
    fprintf(stderr, "orvex: fp16 attention layer %u, %d rows: worst %.4g against a largest of %.4g (%.2g relative)\n",
            job->kv_layer, job->rows, worst, largest, largest > 0 ? worst / largest : 0.0);
    return 1;
}

// ---------------------------------------------------------------------------
// Release.

static void report(const attn_npu_state *a) {
    // Stays silent for a state that never ran a layer or fell back, even if layers were refused.
    if (a->layers_run == 0 && a->fell_back == 0) return;
    uint64_t refused = 0;
    for (uint64_t r : a->refused) refused += r;
    fprintf(stderr, "orvex: fp16 attention ran %llu layers, fell back on %llu, refused %llu\n",
            (unsigned long long)a->layers_run, (unsigned long long)a->fell_back, (unsigned long long)refused);
    if (a->layer_ms > 0)
        fprintf(stderr,
                "orvex:   of %.0f ms in the layer: kv surfaces %.0f  scores group %.0f  softmax %.0f (%s)  values "
                "group %.0f  unaccounted %.0f ms\n",
                a->layer_ms, a->kv_ms, a->scores_ms, a->softmax_ms, soft_pool_on() ? "pooled" : "one core",
                a->values_ms, a->layer_ms - a->kv_ms - a->scores_ms - a->softmax_ms - a->values_ms);
    // The first rung is the opening capacity, so the number of growth steps is ladder_n - 1.
    if (a->ladder_n) {
        fprintf(stderr, "orvex:   V surface ladder:");
        for (uint32_t i = 0; i < a->ladder_n; i++) fprintf(stderr, " %u", a->ladder[i]);
        fprintf(stderr, "  (%u repacks, %.0f ms: %.0f in alloc, %.0f in %s; %llu of %u surfaces moved in place)\n",
                a->ladder_n - 1, a->grow_ms, a->alloc_ms, a->grow_ms - a->alloc_ms,
                a->repacker ? "the packer" : "block copy", (unsigned long long)a->moved,
                a->n_layer * a->n_kv * (a->ladder_n - 1));
    }
    static const char *const labels[6] = {"shape", "head_dim", "layer index", "K extent", "V extent", "not packed"};
    for (int i = 0; i < 6; i++)
        if (a->refused[i]) fprintf(stderr, "orvex:   %-12s %llu\n", labels[i], (unsigned long long)a->refused[i]);
}

void attn_npu_release(llama_state *s) {
    if (!s || !s->attn_npu) return;
    attn_npu_state *a = s->attn_npu;
    report(a);
    // Pending products still use the windows, so they are drained before anything is freed.
    drain_all(a);
    const size_t W = (size_t)a->n_layer * a->n_kv;
    for (size_t i = 0; i < W; i++) {
        // Either array can be missing when the opening stopped early.
        if (a->k_mirror) orvex_fp16_w_free(a->scores, a->k_mirror[i]);
        if (a->v_room) orvex_fp16_w_free(a->values, a->v_room[i]);
    }
    // The units close after their windows, which are freed through them. The scores unit goes last
    // because the others were opened on its device.
    orvex_fp16_close(a->values2);
    orvex_fp16_close(a->scores2);
    orvex_fp16_close(a->values);
    orvex_fp16_close(a->scores);
    free(a->k_mirror);
    free(a->v_room);
    free(a->layer_hd);
    free(a->needs_end);
    free(a->packed);
    free(a->scratch);
    free(a);
    // With the pointer cleared, a later attn_npu_get decides afresh and can open a new mirror.
    s->attn_npu = NULL;
}

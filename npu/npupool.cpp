// The weight pool: lazy build and staging, the batched row products with
// their even chunks, staging a list through the weight cache, the towers'
// cache path and the reports.
#include "npu/npupool.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "core/env.h"
#include "npu/device.h"
#include "npu/job.h"
#include "npu/npudev.h"

// Grows on both exits of orvex_pool_get that follow a build attempt, so a failed build counts too;
// a lookup that finds an existing entry adds nothing.
double orvex_pool_stage_ms = 0.0;

// One flag for each warning, shared by all pools of the process: the first tensor to meet the
// condition is named, and later ones take the same path silently.
static int g_said_other_data, g_said_full, g_said_maxn;

// The monotonic clock keeps differences valid when the wall clock is set. 2 s and 500000 ns give
// 2000.5.
static double mono_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

uint32_t orvex_npu_maxn(void) {
    // -1 marks the value as not read yet. The slot has 64 bits so that the widest limit,
    // 0xffffffff, stays distinct from that mark.
    static int64_t slot = -1;
    int64_t v = orvex_once_get_i64(&slot);
    if (v >= 0) return (uint32_t)v;
    const char *e = getenv("ORVEX_NPU_MAXN");
    if (!e) {
        v = 262144;
    } else {
        long n = strtol(e, NULL, 10);  // empty or no digits: 0
        if (n < 0 || (unsigned long)n > 0xffffffffUL) v = 0xffffffffLL;
        else v = n;
    }
    orvex_once_set_i64(&slot, v);
    return (uint32_t)v;
}

// Rows of a tensor: the product of the extents after the first, saturating.
static uint64_t rows_of(const gguf_tensor_info *w) {
    uint64_t r = 1;
    for (int d = 1; d < 4; d++) {
        // The test divides before multiplying, so the product cannot wrap to a small count. The
        // saturated value is above every 32-bit limit, so orvex_pool_get never hands such a tensor
        // to the engine.
        if (w->extent[d] && r > UINT64_MAX / w->extent[d]) return UINT64_MAX;
        // A zero extent counts as 1, so the result is at least 1 and a limit of 0 refuses every
        // tensor. Extents {512, 100, 0, 0} give 100.
        r *= w->extent[d] ? w->extent[d] : 1;
    }
    return r;
}

// Floats between two output rows: the tensor's last extent.
static uint64_t out_stride(const gguf_tensor_info *w) {
    if (w->n_dims == 0) return 1;
    // Dimension counts above 4 use the fourth extent, index 3. A two-dimensional weight of extents
    // {512, 100} gives 100 floats per output row.
    uint32_t d = w->n_dims > 4 ? 3 : w->n_dims - 1;
    return w->extent[d];
}

int orvex_pool_init(orvex_pool *pool, unsigned capacity, int kmax, int nmax, int w4) {
    if (!pool) return -1;
    memset(pool, 0, sizeof *pool);
    // One element is allocated even for capacity 0, so a NULL from calloc can only mean failure.
    // The capacity itself stays 0, and orvex_pool_get then refuses every tensor.
    const size_t n = capacity ? capacity : 1;
    pool->tensors = (npu_tensor *)calloc(n, sizeof *pool->tensors);
    pool->keys = (const gguf_tensor_info **)calloc(n, sizeof *pool->keys);
    pool->sources = (const void **)calloc(n, sizeof *pool->sources);
    pool->slots = (int32_t *)calloc(n, sizeof *pool->slots);
    pool->failed = (const gguf_tensor_info **)calloc(n, sizeof *pool->failed);
    if (!pool->tensors || !pool->keys || !pool->sources || !pool->slots || !pool->failed) {
        // Works on a half-allocated record because of the memset above: count is 0 and the arrays
        // not obtained are NULL.
        orvex_pool_fini(pool);
        return -1;
    }
    pool->capacity = capacity;
    if (kmax != 0 && nmax != 0) pool->engine = orvex_npu_open_mode((unsigned)kmax, (unsigned)nmax, capacity, w4);
    return 0;
}

void orvex_pool_fini(orvex_pool *pool) {
    if (!pool) return;
    // Only the first count entries hold finished tensors. A failed build has already released its
    // own buffers in npu_tensor_free, so nothing past count needs freeing.
    if (pool->tensors)
        for (uint32_t i = 0; i < pool->count; i++) npu_tensor_free(&pool->tensors[i]);
    free(pool->tensors);
    free(pool->keys);
    free(pool->sources);
    free(pool->slots);
    free(pool->failed);
    orvex_act_free(&pool->act);
    orvex_npu_close(pool->engine);
    // Leaves a record that can be passed here again without freeing anything twice.
    memset(pool, 0, sizeof *pool);
}

static int failed_before(const orvex_pool *pool, const gguf_tensor_info *w) {
    for (uint32_t i = 0; i < pool->n_failed; i++)
        if (pool->failed[i] == w) return 1;
    return 0;
}

// Finds w by the address of its descriptor, not by name, and otherwise builds it into the first
// free entry. The array never grows, so a returned pointer stays valid until orvex_pool_fini.
npu_tensor *orvex_pool_get(orvex_pool *pool, const gguf_tensor_info *w) {
    if (!pool || !w || !pool->tensors) return NULL;
    // 1.
    for (uint32_t i = 0; i < pool->count; i++) {
        if (pool->keys[i] != w) continue;
        // The codes were made from the bytes at this data pointer. If the descriptor now points to
        // other data, the entry would give products of the old weights, so the request is refused
        // rather than rebuilt.
        if (pool->sources[i] == w->data) return &pool->tensors[i];
        if (!g_said_other_data) {
            g_said_other_data = 1;
            fprintf(stderr, "orvex: %s is staged with different weights behind the same address -- it stays on the CPU\n",
                    w->name);
        }
        return NULL;
    }
    if (failed_before(pool, w)) return NULL;
    // 2.
    if (pool->count >= pool->capacity) {
        if (!g_said_full) {
            g_said_full = 1;
            fprintf(stderr, "orvex: %s stays on the CPU -- all %u tensor slots are taken\n", w->name, pool->count);
        }
        return NULL;
    }
    // 3.
    const uint64_t rows = rows_of(w);
    orvex_note(w->name, rows, w->extent[0]);
    const double t0 = mono_ms();
    // The build goes straight into the next free entry, which stays invisible to lookups until
    // count is raised at the end. After a failure the same entry serves the next tensor, as
    // npu_tensor_build clears it first.
    npu_tensor *t = &pool->tensors[pool->count];
    // A tower's tensor outside its handed cache builds with no cache: the
    // environment's names the language model's file, which may be open
    // in the middle of its reading or writing.
    const int bypass = pool->own_cache && !pool->handing;
    const int was = bypass ? orvex_wcache_bypass(1) : 0;
    const int built = npu_tensor_build(t, w);
    // Restored before the result is examined, so the failure return cannot leave the process with
    // its cache bypassed.
    if (bypass) orvex_wcache_bypass(was);
    if (built != 0) {
        orvex_pool_stage_ms += mono_ms() - t0;
        // Building again would fail again (and take as long): the tensor
        // stays on the plain CPU path for the life of the pool.
        if (pool->n_failed < pool->capacity) pool->failed[pool->n_failed++] = w;
        return NULL;
    }
    // 4.
    int32_t slot = -1;
    const int verbose = orvex_env_flag("ORVEX_NPU_VERBOSE", 0);
    if (pool->engine) {
        const char *only = getenv("ORVEX_NPU_ONLY");
        // A substring match on the tensor name. A tensor left out is still quantised and recorded,
        // with slot -1.
        if (!only || strstr(w->name, only)) {
            const uint32_t maxn = orvex_npu_maxn();
            if (rows <= maxn) {
                // A negative result is not an error here: the tensor keeps its quantised copy and
                // is entered as staying on the CPU.
                slot = orvex_npu_add(pool->engine, t);
            } else if (!only && !g_said_maxn) {
                g_said_maxn = 1;
                fprintf(stderr, "orvex: %s stays on the CPU -- %llu rows is over ORVEX_NPU_MAXN=%u (orvex-config, [npu] maxn)\n",
                        w->name, (unsigned long long)rows, maxn);
            }
        }
        if (verbose) fprintf(stderr, "  -> %s\n", slot >= 0 ? "on the NPU" : "on the CPU");
    }
    // 5.
    if (verbose)
        fprintf(stderr, "npu-quant  %-28s  %llu x %llu  rms %.4f%%\n", w->name, (unsigned long long)t->rows,
                (unsigned long long)t->k, t->quant_error * 100.0);
    // 6.
    strncpy(t->name, w->name, sizeof t->name - 1);
    // strncpy writes no terminator when the name fills the field.
    t->name[sizeof t->name - 1] = 0;
    pool->keys[pool->count] = w;
    pool->sources[pool->count] = w->data;
    pool->slots[pool->count] = slot;
    // Raised only after key, source and slot are filled in, since the lookup loop and
    // orvex_pool_slot trust every entry below count.
    pool->count++;
    orvex_pool_stage_ms += mono_ms() - t0;
    return t;
}

int orvex_pool_slot(const orvex_pool *pool, const npu_tensor *t) {
    // Accepts NULL, so callers can pass the result of orvex_pool_get unchecked and test only the
    // slot. The slot index is the entry's distance from the start of the array.
    if (!pool || !t || !pool->tensors || t < pool->tensors || t >= pool->tensors + pool->count) return -1;
    return pool->slots[t - pool->tensors];
}

// Divides a budget of 262144 floats by the row length, capped by the engine's kmax, and limits the
// result to R. With R = 80 and a kmax that does not cap them, k = 2048 gives 128, cut to 80; k =
// 4096 gives 64; k = 6000 gives 43, rounded down to 42.
unsigned rows_fit(const orvex_pool *pool, uint64_t k) {
    long R = 80;
    const char *e = getenv("ORVEX_NPU_ROWS_MAX");
    if (e) {
        long v = strtol(e, NULL, 10);
        if (v > 0) R = v > 262144 ? 262144 : v;
    }
    uint64_t kmax = orvex_npu_kmax(pool ? pool->engine : NULL);
    uint64_t kk = k < kmax ? k : kmax;
    // Very short rows skip the division, which also keeps a row length of 0 from dividing by zero.
    uint64_t r = kk < 32 ? (uint64_t)R : 262144 / kk;
    if (r < 2) r = 2;
    if (r > (uint64_t)R) r = (uint64_t)R;
    // The engine takes even batches only.
    r &= ~(uint64_t)1;
    // R = 1 pulls r down to 1 and the rounding then makes it 0; returning 2 keeps the chunk loop
    // in rows_chunked advancing.
    return r < 2 ? 2u : (unsigned)r;
}

// The single row x (K floats) times the staged tensors through the one-token
// product, with the pool's own activation record. 0 or -1.
static int one_row(orvex_pool *pool, const int *slots, unsigned n, const float *x, uint64_t K, float *const *y) {
    // The activation record takes its length as int32_t, so a longer row must be refused before
    // the casts below.
    if (K > (uint64_t)INT32_MAX) return -1;
    // The record is replaced only when a longer row arrives, so tensors of different widths share
    // it without an allocation per call.
    if (pool->act.cap < (int32_t)K) {
        orvex_act_free(&pool->act);
        if (orvex_act_alloc(&pool->act, (int32_t)K) != 0) return -1;
    }
    orvex_act *a = &pool->act;
    // The float row has to be in place before the integer codes are asked for below.
    if (orvex_act_set(a, x, (int32_t)K) != 0) return -1;
    if (orvex_npu_needs_q1(pool->engine)) {
        // The towers' products take the whole-vector form whatever the
        // text model's switches say.
        a->q1_enabled = 1;
        a->q1_ready = 0;
        orvex_act_q1(a);
    }
    for (unsigned i = 0; i < n; i++)
        if (orvex_npu_matvec(pool->engine, slots[i], a, y[i]) != 0) return -1;
    return 0;
}

// The batched product of m rows over the n tensors (slots), K floats a row:
// chunks of at most r rows, every chunk even; an odd last row goes through
// the one-token product. 0 or -1.
static int rows_chunked(orvex_pool *pool, const int *slots, const uint64_t *S, unsigned n, const float *x,
                        unsigned m, uint64_t K, float *const *y) {
    const unsigned r = rows_fit(pool, K);
    const unsigned even = m & ~1u;
    unsigned done = 0;
    while (done < even) {
        // Both r and the rows left are even, so c is even too. With m = 101 and r = 80 the chunks
        // are 80 and 20 rows, and row 100 goes to one_row.
        unsigned c = even - done < r ? even - done : r;
        const float *xc = x + (size_t)done * K;
        // The tensors form the inner loop because orvex_npu_matmul_same declares its input
        // unchanged since the previous call. That holds only while all n products of one chunk run
        // back to back, so swapping the loops would break it.
        for (unsigned i = 0; i < n; i++) {
            float *yc = y[i] + (size_t)done * S[i];
            int rc = i == 0 ? orvex_npu_matmul(pool->engine, slots[i], xc, c, yc)
                            : orvex_npu_matmul_same(pool->engine, slots[i], xc, c, yc);
            if (rc != 0) return -1;
        }
        done += c;
    }
    if (m & 1) {
        // Eight entries match the limit on n that orvex_pool_rowsn enforces; raising that limit
        // means enlarging this array as well.
        float *yl[8];
        for (unsigned i = 0; i < n; i++) yl[i] = y[i] + (size_t)(m - 1) * S[i];
        if (one_row(pool, slots, n, x + (size_t)(m - 1) * K, K, yl) != 0) return -1;
    }
    return 0;
}

// All or nothing: if one tensor has no engine slot, the whole group is refused before any output
// is written. A refusal inside rows_chunked can come after some chunks are done, which is why the
// caller must then recompute every y.
int orvex_pool_rowsn(orvex_pool *pool, const gguf_tensor_info *const *w, unsigned n, const float *x, unsigned m,
                     float *const *y) {
    if (!pool || !w || n < 1 || n > 8) return -1;
    // Counted before the engine check, so requests the pool cannot serve still show in the report.
    // Matmuls and fell_back need not add up to this number, since a missing slot raises neither.
    pool->asked += n;
    if (!pool->engine || !x || !y) return -1;
    int slots[8];
    uint64_t S[8];
    const uint64_t K = w[0] ? w[0]->extent[0] : 0;
    for (unsigned i = 0; i < n; i++) {
        if (!w[i] || !y[i] || w[i]->extent[0] != K) return -1;
        npu_tensor *t = orvex_pool_get(pool, w[i]);
        slots[i] = orvex_pool_slot(pool, t);
        if (slots[i] < 0) return -1;
        S[i] = out_stride(w[i]);
    }
    // Tested after the loop, so a call with no rows still builds and stages its tensors.
    if (m == 0) return 0;
    // Started after staging, whose time goes to orvex_pool_stage_ms instead.
    const double t0 = mono_ms();
    if (rows_chunked(pool, slots, S, n, x, m, K, y) != 0) {
        pool->fell_back += n;
        pool->ms += mono_ms() - t0;
        return -1;
    }
    pool->matmuls += n;
    // Counts a row once per tensor: 3 tensors over 10 rows add 30.
    pool->rows_done += (uint64_t)n * m;
    pool->ms += mono_ms() - t0;
    return 0;
}

// The one-tensor form of orvex_pool_rowsn: slot, stride and output are passed to rows_chunked as
// arrays of one, and the counters follow the same rules.
int orvex_pool_rows(orvex_pool *pool, const gguf_tensor_info *w, const float *x, unsigned m, float *y) {
    if (!pool || !w) return -1;
    pool->asked += 1;
    if (!pool->engine || !x || !y) return -1;
    npu_tensor *t = orvex_pool_get(pool, w);
    int slot = orvex_pool_slot(pool, t);
    if (slot < 0) return -1;
    if (m == 0) return 0;
    const uint64_t S = out_stride(w);
    float *const ys[1] = {y};
    const double t0 = mono_ms();
    if (rows_chunked(pool, &slot, &S, 1, x, m, w->extent[0], ys) != 0) {
        pool->fell_back += 1;
        pool->ms += mono_ms() - t0;
        return -1;
    }
    pool->matmuls += 1;
    pool->rows_done += m;
    pool->ms += mono_ms() - t0;
    return 0;
}

int orvex_pool_rows3(orvex_pool *pool, const gguf_tensor_info *w1, const gguf_tensor_info *w2,
                     const gguf_tensor_info *w3, const float *x, unsigned m, float *y1, float *y2, float *y3) {
    const gguf_tensor_info *w[3] = {w1, w2, w3};
    float *const y[3] = {y1, y2, y3};
    return orvex_pool_rowsn(pool, w, 3, x, m, y);
}

int orvex_pool_stage_all(orvex_pool *pool, const gguf_tensor_info *const *w, unsigned n, const char *cache_path,
                         const char *stamp) {
    if (!pool || !pool->engine) return -1;
    const double t0 = mono_ms();
    // Without a path the list builds with no cache, whatever the
    // environment names, as the note says.
    int was = 0;
    if (cache_path) {
        orvex_wcache_use(cache_path, stamp);
        // Tells orvex_pool_get that the open cache belongs to this pool, so a pool with own_cache
        // set does not bypass it.
        pool->handing = 1;
    } else {
        was = orvex_wcache_bypass(1);
    }
    // Results are ignored and NULL entries skipped: a tensor that fails to build is remembered by
    // the pool and does not stop the rest of the list.
    for (unsigned i = 0; i < n; i++)
        if (w && w[i]) orvex_pool_get(pool, w[i]);
    unsigned on = 0;
    for (uint32_t i = 0; i < pool->count; i++)
        if (pool->slots[i] >= 0) on++;
    if (cache_path) {
        // Cleared together with closing the cache, so that tensors built later on demand in an
        // own_cache pool bypass the cache again. A return added above this point would have to
        // undo both.
        pool->handing = 0;
        orvex_wcache_use(NULL, NULL);
    } else {
        orvex_wcache_bypass(was);
    }
    if (orvex_diag())
        fprintf(stderr, "orvex: %u of %u tensors ON THE HARDWARE, staged in %.0f ms%s\n", on, n, mono_ms() - t0,
                cache_path ? "" : " (no cache)");
    return 0;
}

char *orvex_cache_path(const char *model_path, char *buf, size_t size) {
    if (!model_path || !buf || size == 0) return NULL;
    if (orvex_env_flag("ORVEX_NO_WCACHE", 0)) return NULL;
    char dir[400];
    const char *xdg = getenv("XDG_CACHE_HOME");
    const char *home = getenv("HOME");
    int len;
    if (xdg && *xdg) len = snprintf(dir, sizeof dir, "%s/orvex", xdg);
    else if (home && *home) len = snprintf(dir, sizeof dir, "%s/.cache/orvex", home);
    else return NULL;
    if (len < 0 || (size_t)len >= sizeof dir) return NULL;  // a cut directory names another place
    // Creates only the last directory level, so its parent must already exist. A directory that is
    // already there is accepted.
    if (mkdir(dir, 0755) != 0 && errno != EEXIST) return NULL;
    const char *base = strrchr(model_path, '/');
    // Only the file name is kept and the suffix is added to it: /models/tower.gguf becomes
    // tower.gguf.wq in the cache directory.
    base = base ? base + 1 : model_path;
    // A cut name would be another file's (the model's own, when it sits in
    // the cache directory): no cache rather than that.
    const int n = snprintf(buf, size, "%s/%s.wq", dir, base);
    if (n < 0 || (size_t)n >= size) return NULL;
    return buf;
}

void orvex_pool_report(const orvex_pool *pool, FILE *f) {
    if (!pool || !f) return;
    unsigned on = 0;
    for (uint32_t i = 0; i < pool->count; i++)
        if (pool->slots[i] >= 0) on++;
    fprintf(f, "orvex NPU pool: %u of %u tensors on the hardware; %lu matmuls of %lu rows in %.0f ms, %lu asked and %lu fell back\n",
            on, pool->count, (unsigned long)pool->matmuls, (unsigned long)pool->rows_done, pool->ms,
            (unsigned long)pool->asked, (unsigned long)pool->fell_back);
    orvex_pool_report_batch(pool, f);
}

// Gives 0 rather than dividing by a zero total.
static double pct(double part, double whole) { return whole > 0 ? part * 100.0 / whole : 0.0; }

void orvex_pool_report_batch(const orvex_pool *pool, FILE *f) {
    if (!pool || !pool->engine || !f) return;
    orvex_npu *e = pool->engine;
    double pack = 0, sub = 0, fence = 0, read = 0, emit = 0, fini = 0;
    unsigned nalloc = 0;
    orvex_npu_batch_split(e, &pack, &sub, &fence, &read, 0);
    const double prep = orvex_npu_batch_prep(e, 0);
    const double scale = orvex_npu_batch_scale(e, 0);
    const double alloc_ms = orvex_npu_batch_alloc(e, &nalloc, 0);
    const double W = orvex_npu_batch_wall(e, 0);
    orvex_npu_batch_pack_split(e, &emit, &fini, 0);
    // emit and fini are left out because they are parts of pack, and alloc_ms because it lies
    // inside prep; adding them would count that time twice.
    const double accounted = pack + sub + fence + read + prep + scale;
    // Written as negated comparisons so that a NaN also ends the report here.
    if (!(accounted > 0) || !(W > 0)) return;
    fprintf(f, "orvex NPU batched: %.0f ms in the matmul entry, accounted:\n", W);
    fprintf(f, "    prep  %8.1f ms  %5.1f%%  buffers, output alloc, the memset of Y\n", prep, pct(prep, W));
    fprintf(f, "    pack  %8.1f ms  %5.1f%%  gather, quantise, pack into the input BO\n", pack, pct(pack, W));
    if (emit + fini > 0)
        fprintf(f, "          of which %8.1f ms emitting register streams, %8.1f ms in FINI ioctls, %8.1f ms the packing\n",
                emit, fini, pack - emit - fini);
    fprintf(f, "    sub   %8.1f ms  %5.1f%%  the submit ioctls\n", sub, pct(sub, W));
    fprintf(f, "    fence %8.1f ms  %5.1f%%  waiting on the hardware\n", fence, pct(fence, W));
    fprintf(f, "    read  %8.1f ms  %5.1f%%  reading the accumulators back\n", read, pct(read, W));
    fprintf(f, "    scale %8.1f ms  %5.1f%%  the tail per channel scale, ungrouped tensors only\n", scale, pct(scale, W));
    fprintf(f, "    ----\n");
    const double other = W - accounted;
    fprintf(f, "    other %8.1f ms  %5.1f%%  %s\n", other, pct(other, W),
            other > pack || other > read ? "LARGER THAN A SHARE WORTH OPTIMISING -- name it first" : "unaccounted");
    if (nalloc != 0)
        fprintf(f, "    (%u batch buffer allocations, %.1f ms, inside prep -- a pool that quietly reallocates is the old bug in new clothes)\n",
                nalloc, alloc_ms);
    uint64_t reused = 0, packed = 0, miss[5] = {0, 0, 0, 0, 0};
    orvex_npu_reuse_stats(e, &reused, &packed, miss);
    // Both zero means no product was declared to share its input, so the next lines tell a
    // disabled switch from a lack of such calls.
    if (reused == 0 && packed == 0) {
        if (orvex_npu_reuse_on())
            fprintf(f, "    input reuse never asked for: no batched call declared its input unchanged\n");
        else
            fprintf(f, "    input reuse OFF (ORVEX_NPU_REUSE=0 is set)\n");
        return;
    }
    fprintf(f, "    input reused %lu times, packed anyway %lu times when declared the same\n", (unsigned long)reused,
            (unsigned long)packed);
    // The miss reasons explain only inputs packed again despite the declaration, so without any
    // there is nothing to list.
    if (packed == 0) return;
    for (int i = 0; i < 5; i++)
        if (miss[i]) fprintf(f, "        %6lu  %s\n", (unsigned long)miss[i], orvex_npu_reuse_reason[i]);
}

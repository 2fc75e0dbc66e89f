// Batched products: M activation rows times one staged tensor on the NPU's
// cores. A call packs each K slice of the rows once per core into the
// batch input buffers, writes one register stream per slice with the batch
// width, submits one job per core, waits for both and reads the
// accumulators back (npu/npudev_read.cpp), or leaves the read pending for
// the next call to do while its own jobs run.
//
// Main thread only; the worker pool runs the row quantisation and the
// pooled half-float packing inside a call.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/env.h"
#include "core/pool.h"
#include "npu/npudev.h"
#include "npu/regcmd.h"

// ---------------------------------------------------------------------------
// Refusal texts (the note compares them by pointer)

static const char *const R_W4_OFF = "int4 batching is switched off";
static const char *const R_W4_AXIS = "int4 batches on the width axis and this asked for height";
static const char *const R_ODD =
    "an odd batch width, which the accumulator read order cannot express: the surface is organised in pairs of "
    "rows, and 64*P slots per group can only equal the 32*m it needs when m is even";
static const char *const R_W4_M8 =
    "int4 at m=8 and m=10 misses row 0 of the n=8192 tensors when the NPU rail is below the vendor's OPP";
static const char *const R_AWQ = "AWQ's factor is applied a row at a time by request";
static const char *const R_MIDRISE = "midrise four bit codes need half a step a row that the batched read does not add";
static const char *const R_SURF_WIDE = "the input surface is past the widest the vendor's own file ever splits";
static const char *const R_SURF_KFIT =
    "KFIT widened a slice past the input surface ceiling, so this tensor is not batched at all";
static const char *const R_SURF_HIGH =
    "the input surface on the height axis is past 8192, where the board says every row comes back wrong";
static const char *const R_CPU_SHARE = "batched cannot split rows with the CPU";
static const char *const R_PART_BLOCK =
    "a slice ends in a partly filled block of 32 channels, whose accumulators the batch order places past the "
    "slice's rows; the CPU computes it until a board shows what the NPU writes there";
static const char *const R_IN_ARRAY = "the batch input buffers would not allocate";
static const char *const R_BUFFERS = "the batch buffers would not allocate";
static const char *const R_SCRATCH = "the batch scratch would not allocate";
static const char *const R_POOL = "the batched output pool would not grow";
static const char *const R_OUT = "the batched output would not allocate";
static const char *const R_FLAGS = "the first-write flags would not allocate";
static const char *const R_EMPTY = "the batched register stream came back empty";
static const char *const R_PACK = "the batch input did not fit its buffer";

// The index is the reason code that batch_call picks at step 14.2 and counts in reuse_miss, so
// entries cannot be reordered without changing the codes there.
const char *const orvex_npu_reuse_reason[5] = {
    "dropped by a leader",
    "a different input",
    "a different shape",
    "the K slices are on the other device",
    "a different AWQ factor on the same input",
};

// ---------------------------------------------------------------------------
// Switches read once per process

static int32_t g_reuse = -1;
// In these switches -1 means not read yet. The first use stores 0 or 1, so a later change of the
// environment has no effect in the same process.
static int32_t g_batch_zero = -1;
static int32_t g_submit_first = -1;
static int32_t g_pack_gather = -1;
static int32_t g_qpack_plain = -1;
static int32_t g_fence_split = -1;
// Countdown to a forced empty register stream: 0 leaves emission alone, and n makes the nth
// emission from now count as empty.
static unsigned g_fail_emit;

// On when set and not beginning with '0'.
static int on_unless_zero(int32_t *slot, const char *name) {
    if (*slot < 0) {
        // An empty value counts as on, because its first character is the terminator and not '0'.
        // An unset variable gives 0.
        const char *s = getenv(name);
        *slot = s && *s != '0' ? 1 : 0;
    }
    return *slot;
}

// Reuse is on by default; only a value that begins with '0' turns it off. This is the opposite
// default to on_unless_zero.
int orvex_npu_reuse_on(void) {
    if (g_reuse < 0) {
        const char *s = getenv("ORVEX_NPU_REUSE");
        g_reuse = s && *s == '0' ? 0 : 1;
    }
    return g_reuse;
}

// Only a value that parses to exactly 1 counts. It makes batch_call start with core 1 when there
// are two devices.
static int submit_first(void) {
    if (g_submit_first < 0) {
        const char *s = getenv("ORVEX_NPU_SUBMIT_FIRST");
        g_submit_first = s && strtol(s, NULL, 10) == 1 ? 1 : 0;
    }
    return g_submit_first;
}

// Any nonzero number turns this on. Text that is not a number parses to 0 and leaves it off.
static int fence_split(void) {
    if (g_fence_split < 0) {
        const char *s = getenv("ORVEX_FENCE_SPLIT");
        g_fence_split = s && strtol(s, NULL, 10) != 0 ? 1 : 0;
    }
    return g_fence_split;
}

void orvex_npu_batch_fail_emit(unsigned n) { g_fail_emit = n; }

static unsigned g_fail_alloc;

void orvex_npu_batch_fail_alloc(unsigned n) { g_fail_alloc = n; }

// One countdown is shared by every allocation site that asks. After a setting of 3 the first two
// checks return 0, the third returns 1, and the later ones return 0 again, since the test for zero
// comes before the decrement and keeps the unsigned counter from wrapping.
int batch_alloc_fails(void) { return g_fail_alloc && --g_fail_alloc == 0; }

// Each output pointer may be null. A null engine gives zeros, and reasons must have room for five
// counts, in the order of orvex_npu_reuse_reason.
void orvex_npu_reuse_stats(orvex_npu *e, uint64_t *reused, uint64_t *packed, uint64_t *reasons) {
    if (reused) *reused = e ? e->reuse_hits : 0;
    if (packed) *packed = e ? e->reuse_packed : 0;
    if (reasons)
        for (int i = 0; i < 5; i++) reasons[i] = e ? e->reuse_miss[i] : 0;
}

// ---------------------------------------------------------------------------
// Small helpers

static inline unsigned u32_of(uint64_t v) { return v > 0xffffffffull ? 0xffffffffu : (unsigned)v; }

// Bit i lives in word i / 64 at position i % 64, so K slice 70 is bit 6 of word 1. The caller
// keeps i below the bitmap's size, as nothing is checked here.
static inline int bit_get(const uint64_t *b, uint32_t i) { return (int)((b[i / 64] >> (i % 64)) & 1); }
static inline void bit_set(uint64_t *b, uint32_t i) { b[i / 64] |= 1ull << (i % 64); }

static void drop_reuse(orvex_npu *e) {
    for (int d = 0; d < 2; d++) e->reuse[d].valid = 0;
}

// The fence on core d's output buffer of record b: the wait, its time, the
// split wait and the fence table. 0 when the job ended, else the wait's
// error.
static int fence(orvex_npu *e, npu_batch_out *b, uint32_t d, uint32_t key_n, uint64_t macs) {
    const double t0 = now_us();
    const int rc = orvex_bo_prep(e->devices[d], &b->out_bo[d], 2000000000ll);
    const double us = now_us() - t0;
    e->bfence_us += us;
    // The first wait has already returned, so the time taken here is that of a repeated prep on
    // the same buffer. It is kept apart from bfence_us, together with the buffer's size.
    if (fence_split()) {
        const double t1 = now_us();
        orvex_bo_prep(e->devices[d], &b->out_bo[d], 2000000000ll);
        e->fsplit_us += now_us() - t1;
        e->fsplit_bytes += b->out_bo[d].size;
        e->fsplit_count++;
    }
    // The table has one row per key_n, found by a linear search and appended on first sight. Once
    // it is full, a new key_n is left out of the table, while bfence_us still counts its wait.
    const uint32_t cap = (uint32_t)(sizeof e->fence / sizeof e->fence[0]);
    uint32_t i = 0;
    while (i < e->fence_rows && i < cap && e->fence[i].n != key_n) i++;
    if (i == e->fence_rows && i < cap) {
        memset(&e->fence[i], 0, sizeof e->fence[i]);
        e->fence[i].n = key_n;
        e->fence_rows++;
    }
    if (i < cap) {
        e->fence[i].us += us;
        e->fence[i].macs += macs;
        e->fence[i].count++;
    }
    // The bit is cleared even when the wait failed, so settle does not wait for this core a second
    // time after a bad fence.
    b->inflight &= ~(1u << d);
    return rc;
}

// Waits for every core of b still marked in flight (after a failure, so
// that nothing the next call rewrites is still in use by a job).
static void settle(orvex_npu *e, npu_batch_out *b) {
    // The results of these waits are dropped: the caller is already on a failure path and returns
    // -1 whatever they say.
    for (uint32_t d = 0; d < 2; d++)
        if (b->inflight & (1u << d)) {
            orvex_bo_prep(e->devices[d], &b->out_bo[d], 2000000000ll);
            b->inflight &= ~(1u << d);
        }
}

// A failed fence: the engine is retired, the other jobs are waited for.
static int fence_failed(orvex_npu *e, npu_batch_out *b) {
    // The other core's job is waited for before the engine is marked retired. From then on
    // batch_call returns -1 at its first test, so no more batched work is submitted.
    settle(e, b);
    e->strikes = 3;
    e->retired = 1;
    return -1;
}

// ---------------------------------------------------------------------------
// Buffers

static void free_batch_buffers(orvex_npu *e) {
    // Both possible cores are walked, not just ndev. The array pointer and the count are reset, so
    // a second call does not free the same input buffers twice. The capacities are left for the
    // caller to set.
    for (uint32_t d = 0; d < 2; d++) {
        orvex_dev *dev = e->devices[d];
        if (e->bin_bo[d]) {
            for (uint32_t i = 0; i < e->bin_count; i++) orvex_bo_free(dev, &e->bin_bo[d][i]);
            free(e->bin_bo[d]);
            e->bin_bo[d] = NULL;
        }
        orvex_bo_free(dev, &e->bstream_bo[d]);
    }
    e->bin_count = 0;
}

// Step 8: raises the capacities to the call's values and rebuilds the
// batch buffers. 0, or -1 after its refusal note (capacity 0 then).
static int grow_batch(orvex_npu *e, uint32_t M, uint32_t nks, uint32_t spc) {
    const double t0 = now_us();
    // Each capacity only rises here, on its own. With capacities of 4 rows and 6 K slices, a call
    // for 8 rows and 2 slices gives 8 and 6, so alternating between two tensors does not rebuild
    // the buffers each time.
    if (M > e->bcap_m) e->bcap_m = M;
    if (nks > e->bcap_kslices) e->bcap_kslices = nks;
    if (spc > e->bcap_core_slices) e->bcap_core_slices = spc;
    // The reuse records describe input buffers and bitmaps that are freed below, so they must stop
    // being valid first.
    drop_reuse(e);
    // The slice stride doubles once for a K fit, which can widen a slice past kmax, and once more
    // for int4, whose half floats take two bytes where int8 takes one. With kmax 1024, 8 rows,
    // int4 and no K fit that is 1024 * 8 * 2 = 16384 bytes.
    const uint64_t f = (e->kfit || e->kfit_wide ? 2u : 1u) * (e->w4 ? 2u : 1u);
    e->bin_stride = (uint64_t)e->kmax * e->bcap_m * f;
    free_batch_buffers(e);
    // Either one buffer holds all the K slices, bin_stride bytes apart, or each K slice has a
    // buffer of its own. The packing and the input addresses in batch_call follow the same choice.
    const uint32_t count = e->bin_onebo ? 1u : e->bcap_kslices;
    const uint64_t in_bytes = e->bin_onebo ? e->bin_stride * e->bcap_kslices + 4096 : e->bin_stride + 4096;
    const uint64_t stream_bytes = (uint64_t)e->bcap_core_slices * 4096;
    const unsigned rep_n = u32_of((uint64_t)e->bcap_m * e->nmax);
    for (uint32_t d = 0; d < e->ndev; d++) {
        // The entries start zeroed, so a cleanup after a partial failure can tell buffers that
        // were never allocated. bin_count is still 0 in this loop, so a failure here frees the
        // arrays without walking their entries.
        e->bin_bo[d] = batch_alloc_fails() ? NULL : (orvex_bo *)calloc(count, sizeof(orvex_bo));
        if (!e->bin_bo[d]) {
            free_batch_buffers(e);
            // A capacity of 0 rows makes the next call fail the capacity test of step 8, since M
            // is at least 2, and so build the buffers again instead of using missing ones.
            e->bcap_m = 0;
            return whine(e, R_IN_ARRAY, e->kmax, rep_n);
        }
    }
    // The count is set before the buffers are allocated, so that free_batch_buffers reaches the
    // ones that succeeded when a later one fails.
    e->bin_count = count;
    for (uint32_t d = 0; d < e->ndev; d++) {
        int bad = 0;
        for (uint32_t i = 0; i < count && !bad; i++)
            bad = orvex_bo_alloc(e->devices[d], in_bytes, &e->bin_bo[d][i]) != 0;
        if (!bad) bad = orvex_bo_alloc(e->devices[d], stream_bytes, &e->bstream_bo[d]) != 0;
        if (bad) {
            fprintf(stderr, "orvex: the batch buffers wanted %.1f MB and would not allocate\n",
                    ((double)count * (double)in_bytes + (double)stream_bytes) / 1e6);
            free_batch_buffers(e);
            e->bcap_m = 0;
            return whine(e, R_BUFFERS, e->kmax, rep_n);
        }
    }
    // Room for one K slice of all rows, doubled for a widened slice. The slices are gathered and
    // quantised one after another, so they share this scratch.
    const uint64_t elems = (uint64_t)e->bcap_m * e->kmax * (e->kfit || e->kfit_wide ? 2u : 1u);
    free(e->bgather);
    free(e->bquant);
    free(e->row_scales);
    free(e->ksets);
    e->bgather = (float *)malloc((size_t)elems * sizeof(float));
    e->bquant = (int8_t *)malloc((size_t)elems);
    // One scale per row and K slice; pack_slice writes row r of slice ks at ks * M + r.
    e->bcap_row_scales = (uint64_t)e->bcap_m * e->bcap_kslices;
    e->row_scales = (float *)calloc((size_t)e->bcap_row_scales, sizeof(float));
    // Rounded up to whole words: 64 slices take one word and 65 take two. Three bitmaps share the
    // block: the packed slices of core 0, those of core 1, and the slices the current core needs.
    e->kset_words = (e->bcap_kslices + 63) / 64;
    e->ksets = (uint64_t *)calloc((size_t)e->kset_words * 3, sizeof(uint64_t));
    if (!e->bgather || !e->bquant || !e->row_scales || !e->ksets || batch_alloc_fails()) {
        free(e->bgather);
        free(e->bquant);
        free(e->row_scales);
        free(e->ksets);
        e->bgather = NULL;
        e->bquant = NULL;
        e->row_scales = NULL;
        e->ksets = NULL;
        e->bcap_row_scales = 0;
        e->kset_words = 0;
        free_batch_buffers(e);
        const unsigned mcap = e->bcap_m;
        e->bcap_m = 0;
        return whine(e, R_SCRATCH, e->kmax, mcap);
    }
    // These pointers lead into ksets, so they must be set again whenever that block is replaced.
    e->reuse[0].kslices = e->ksets;
    e->reuse[1].kslices = e->ksets + e->kset_words;
    e->balloc_us += now_us() - t0;
    e->balloc_count++;
    return 0;
}

// Step 9: the output record for key (n, spc) with room for M rows; its
// index, or -1 after the refusal note.
static int take_record(orvex_npu *e, uint32_t n, uint32_t spc, uint32_t M) {
    // A record whose read is still pending is passed over, because its accumulators have not been
    // read yet. Two records with the same key can therefore exist side by side.
    uint32_t i = 0;
    while (i < e->n_outs && !(e->outs[i].key_n == n && e->outs[i].key_spc == spc && !e->outs[i].pending)) i++;
    if (i == e->n_outs) {
        if (e->n_outs == e->outs_cap) {
            // The capacity goes 8, 16, 32 and so on. The comparison with the old capacity catches
            // a doubling that wraps to a smaller number, which then fails like a refused
            // allocation.
            const uint32_t cap = e->outs_cap ? e->outs_cap * 2 : 8;
            npu_batch_out *grown = cap > e->outs_cap && !batch_alloc_fails()
                                       ? (npu_batch_out *)realloc(e->outs, cap * sizeof *grown)
                                       : NULL;
            if (!grown) return whine(e, R_POOL, n, M);
            memset(grown + e->outs_cap, 0, (cap - e->outs_cap) * sizeof *grown);
            // Growing can move the whole array. That is why this function returns an index, and
            // why batch_call takes its pointer to the record only after this call.
            e->outs = grown;
            e->outs_cap = cap;
        }
        npu_batch_out *b = &e->outs[e->n_outs++];
        memset(b, 0, sizeof *b);
        b->key_n = n;
        b->key_spc = spc;
    }
    npu_batch_out *b = &e->outs[i];
    // A job left in flight on this record must end before its buffer is written again or freed
    // below. Each wait is paired with a fini before the buffer goes back into use.
    if (b->inflight) {
        for (uint32_t d = 0; d < 2; d++)
            if (b->inflight & (1u << d)) {
                orvex_bo_prep(e->devices[d], &b->out_bo[d], 2000000000ll);
                orvex_bo_fini(e->devices[d], &b->out_bo[d]);
            }
        b->inflight = 0;
    }
    // M is not part of the key: a record only grows, and a smaller batch uses the front of the
    // larger buffer.
    if (b->m_cap < M) {
        const double t0 = now_us();
        // Four bytes per accumulator plus 1024 spare elements. For 3 slices of n = 512 and 8 rows
        // that is 4 * (12288 + 1024) = 53248 bytes on each device.
        const uint64_t bytes = 4ull * ((uint64_t)spc * n * M + 1024);
        for (uint32_t d = 0; d < 2; d++) orvex_bo_free(e->devices[d], &b->out_bo[d]);
        // The capacity is 0 until all the new buffers exist, so a record whose allocation failed
        // stays in the table and is allocated again on its next use.
        b->m_cap = 0;
        for (uint32_t d = 0; d < e->ndev; d++)
            if (orvex_bo_alloc(e->devices[d], bytes, &b->out_bo[d]) != 0) {
                for (uint32_t c = 0; c < 2; c++) orvex_bo_free(e->devices[c], &b->out_bo[c]);
                return whine(e, R_OUT, n, M);
            }
        b->m_cap = M;
        e->balloc_us += now_us() - t0;
        e->balloc_count++;
    }
    // Stored as the index plus one, unlike the return value.
    e->out_cur = i + 1;
    return (int)i;
}

// ---------------------------------------------------------------------------
// Packing

// The int8 row quantisation of one gathered row of k floats: bytes q + 128
// and the row's scale.
static float quant_row(const float *x, uint32_t k, uint8_t *q, int plain) {
    // The scale maps the row's largest magnitude to 127. For a row of 0.5 and -2.0 the maximum is
    // 2, the scale is 2/127 and the multiplier is about 63.5: 0.5 becomes 32 and is stored as 160,
    // and -2.0 becomes -127 and is stored as 1.
    float a = 0;
    if (plain) {
        for (uint32_t j = 0; j < k; j++) {
            const float v = fabsf(x[j]);
            if (v > a) a = v;
        }
    } else {
        // Four running maxima give the same result as the plain loop. The tail that does not fill
        // a group of four goes into the first one, and the four are merged at the end. A NaN fails
        // the comparison in both forms and so never becomes the maximum.
        float m4[4] = {0, 0, 0, 0};
        uint32_t j = 0;
        for (; j + 4 <= k; j += 4)
            for (int l = 0; l < 4; l++) {
                const float v = fabsf(x[j + l]);
                if (v > m4[l]) m4[l] = v;
            }
        for (; j < k; j++) {
            const float v = fabsf(x[j]);
            if (v > m4[0]) m4[0] = v;
        }
        for (int l = 0; l < 4; l++)
            if (m4[l] > a) a = m4[l];
    }
    // A row of zeros keeps scale 1 and multiplier 1, so nothing is divided by zero and each byte
    // is 128.
    float s = 1.0f, mul = 1.0f;
    if (a > 0) {
        s = a / 127.0f;
        // A very small maximum can underflow to a scale of 0 after the division by 127; the
        // multiplier is then 0 instead of infinity.
        mul = s != 0 ? 1.0f / s : 0.0f;
    }
    // After the clamp the values lie in -127..127, so the stored bytes lie in 1..255 and 0 is not
    // produced. A NaN passes both clamps, as its comparisons are false, and ends as 128.
    for (uint32_t j = 0; j < k; j++) {
        float r = nearbyintf(x[j] * mul);
        if (r > 127.0f) r = 127.0f;
        if (r < -127.0f) r = -127.0f;
        // NaN stays out of the integer conversion.
        if (!(r == r)) r = 0.0f;
        q[j] = (uint8_t)((int)r + 128);
    }
    return s;
}

// Describes a window of k columns starting at k0 in rows that are K floats apart. The rows land in
// dst packed tightly, k floats apart.
struct gather_ctx {
    const float *X;
    uint64_t K;
    uint32_t k0, k;
    const float *awq;
    float *dst;
};

static void gather_rows(void *vctx, size_t first, size_t count) {
    const gather_ctx *c = (const gather_ctx *)vctx;
    for (size_t r = first; r < first + count; r++) {
        const float *src = c->X + r * c->K + c->k0;
        float *dst = c->dst + r * c->k;
        // The factor is indexed by the column's place in the whole tensor and not in the slice:
        // column 3 of a slice that starts at k0 = 512 uses awq[515].
        if (c->awq)
            for (uint32_t j = 0; j < c->k; j++) dst[j] = src[j] * c->awq[c->k0 + j];
        else
            memcpy(dst, src, (size_t)c->k * sizeof(float));
    }
}

// Input rows and output bytes are both k apart, so rows must already be gathered before
// quantisation.
struct quant_ctx {
    const float *rows;
    uint32_t k;
    uint8_t *q;
    float *scales;  // row r's scale at scales[r]
    int plain;
};

// A row writes only its own k bytes and its own scale, so ranges of rows can run on different pool
// threads without locking.
static void quant_rows(void *vctx, size_t first, size_t count) {
    const quant_ctx *c = (const quant_ctx *)vctx;
    for (size_t r = first; r < first + count; r++)
        c->scales[r] = quant_row(c->rows + r * c->k, c->k, c->q + r * c->k, c->plain);
}

struct f16_ctx {
    const orvex_mm_shape *shape;
    const float *x;
    size_t stride;
    void *dst;
};

static void f16_groups(void *vctx, size_t first, size_t count) {
    const f16_ctx *c = (const f16_ctx *)vctx;
    orvex_pack_input_f16_groups(c->shape, c->x, c->stride, c->dst, (uint32_t)first, (uint32_t)count);
}

// The smallest group count for which pack_pool mode 2 uses the pool. It is read once per engine.
// Base 0 lets the variable be decimal, octal or hexadecimal; without a value the pool's own
// estimate is used.
static uint32_t pack_pool_min(orvex_npu *e) {
    if (!e->pack_pool_set) {
        const char *s = getenv("ORVEX_NPU_PACK_POOL_MIN");
        uint64_t v = s && *s ? strtoul(s, NULL, 0) : orvex_pool_min(orvex_threads(), 1.12);
        e->pack_pool_min = u32_of(v);
        e->pack_pool_set = 1;
    }
    return e->pack_pool_min;
}

// Packs K slice ks (the slice sl's shape with m = M) of X into dst.
static int pack_slice(orvex_npu *e, const npu_tensor *t, const npu_slice *sl, uint32_t ks, const float *X,
                      uint32_t M, void *dst, uint64_t dst_bytes) {
    const uint32_t k = sl->desc.shape.k, k0 = sl->k0;
    // The staged shape is shared by later calls, so the batch width goes into a copy.
    orvex_mm_shape sh = sl->desc.shape;
    sh.m = M;
    // The int8 path quantises from tightly packed rows, and both a narrower slice and an AWQ
    // factor need a copy. Only a full-width int4 slice without a factor can be packed straight
    // from X, unless the switch forces the gather.
    const int gather = !e->w4 || k < t->k || t->awq || on_unless_zero(&g_pack_gather, "ORVEX_NPU_PACK_GATHER");
    const int pooled = e->pack_pool != 0;
    double t0 = now_us();
    if (gather) {
        gather_ctx g = {X, t->k, k0, k, t->awq, e->bgather};
        gather_rows(&g, 0, M);
    }
    double t1 = now_us();
    e->gather_us += t1 - t0;
    int rc;
    if (!e->w4) {
        uint8_t *q = (uint8_t *)e->bquant;
        // The scales of slice ks start at ks * M, with the call's own M and not the capacity: with
        // M = 8, row 3 of slice 2 is entry 19.
        quant_ctx qc = {e->bgather, k, q, e->row_scales + (uint64_t)ks * M,
                        orvex_env_flag_once(&g_qpack_plain, "ORVEX_NPU_QPACK_PLAIN", 0)};
        if (pooled)
            orvex_parallel_for(quant_rows, &qc, M);
        else
            quant_rows(&qc, 0, M);
        rc = orvex_pack_input(&sh, q, dst, dst_bytes, sl->desc.in_zero);
        e->packs_inline++;
    } else {
        const float *x = gather ? e->bgather : X + k0;
        const size_t stride = gather ? k : (size_t)t->k;
        const uint32_t ng = orvex_pack_input_f16_ngroups(&sh);
        // Mode 1 uses the pool whenever there are groups, and mode 2 only from the minimum count
        // up. Other modes, or a shape with no groups, pack on the calling thread.
        if (ng && (e->pack_pool == 1 || (e->pack_pool == 2 && ng >= pack_pool_min(e)))) {
            // The edges are done first and alone receive the size of the destination. The groups
            // carry no size, so they must not run when this step fails.
            rc = orvex_pack_input_f16_edges(&sh, x, stride, dst, dst_bytes);
            if (rc == 0) {
                f16_ctx fc = {&sh, x, stride, dst};
                orvex_parallel_for(f16_groups, &fc, ng);
            }
            e->packs_pooled++;
        } else {
            rc = orvex_pack_input_f16_stride(&sh, x, stride, dst, dst_bytes);
            e->packs_inline++;
        }
    }
    e->packer_us += now_us() - t1;
    return rc;
}

// ---------------------------------------------------------------------------
// One call

static int batch_call(orvex_npu *e, int slot, const float *X, unsigned M, float *Y, int deferred) {
    // 1.
    if (!e || e->retired || slot < 0 || (uint32_t)slot >= e->nslots || M < 2 || !X || !Y) return -1;
    const double wall0 = now_us();
    // An immediate call has mode 0 and reads its own results before returning, whatever the defer
    // mode is.
    const long mode = deferred ? batch_defer_mode() : 0;
    // Kept apart from mode because an immediate call may still find a read left by an earlier
    // deferred one. The value picks when that read is completed: 3 before the checks, 4 once the
    // output record is taken, 5 just before packing, 1 after this call's submits.
    const long fmode = batch_defer_mode();
    // 2.
    if (fmode == 3 && e->pending_on && batch_complete_pending(e) != 0) return -1;
    npu_tensor_slot *s = &e->slots[slot];
    const npu_tensor *t = s->tensor;
    const unsigned kq = u32_of(t->k), nq = u32_of(t->rows);
    // 3.
    if (e->w4) {
        const char *wb = getenv("ORVEX_NPU_W4_BATCH");
        // The value "height" passes over all the int4 checks in this block, but the odd width test
        // after it still applies.
        if (!(wb && strcmp(wb, "height") == 0)) {
            if (wb && *wb == '0') return whine(e, R_W4_OFF, kq, nq);
            if (!orvex_m_axis_wide_for(1)) return whine(e, R_W4_AXIS, kq, nq);
            if (!orvex_env_flag("ORVEX_NPU_W4_ANYM", 0)) {
                if (!orvex_acc_width_ok(M)) return whine(e, R_ODD, kq, nq);
                if ((M == 8 || M == 10) && !orvex_env_present("ORVEX_NPU_W4_M8") && !overlap_safe(NULL, 0))
                    return whine(e, R_W4_M8, kq, nq);
            }
        }
    }
    // Odd widths collide in the accumulator order on either axis, whatever
    // the int4 switches say.
    if (!orvex_acc_width_ok(M)) return whine(e, R_ODD, kq, nq);
    // 4.
    if (t->awq && !orvex_env_flag("ORVEX_NPU_AWQ_BATCH", 1)) return whine(e, R_AWQ, kq, nq);
    // Midrise codes stand for code + 0.5: every row would need half its
    // activation sum per K slice (times the row or group scale) on top of
    // what the device summed, and neither the int8 nor the int4 read adds
    // it. The caller computes such a tensor's rows on the CPU.
    if (npu_q_midrise(t)) return whine(e, R_MIDRISE, kq, nq);
    // 7 (the shape is needed by the surface limit).
    const npu_slice *sl0 = &e->slices[s->first_slice];
    // The largest k and n size the surface and the output stride for all slices, so every slice
    // gets an equal place even when the last one is smaller.
    uint32_t kbig = 0, nbig = 0, per_core[2] = {0, 0};
    int part_block = 0;
    for (uint32_t i = 0; i < s->n_slices; i++) {
        const npu_slice *sl = &sl0[i];
        if (sl->desc.shape.k > kbig) kbig = sl->desc.shape.k;
        if (sl->desc.shape.n > nbig) nbig = sl->desc.shape.n;
        per_core[sl->core & 1]++;
        // For example, n = 100 leaves 4 channels in its last block, and one such slice is enough
        // to refuse the whole tensor.
        if (sl->desc.shape.n % 32) part_block = 1;
    }
    // The busier core sets the size: five slices split 3 and 2 give 3 stream slots and 3 output
    // places on each core.
    const uint32_t spc = per_core[0] > per_core[1] ? per_core[0] : per_core[1];
    const uint32_t nks = s->kslices;
    // 5.
    if (!orvex_env_flag("ORVEX_NPU_ANY_SURFACE", 0)) {
        // With kbig 8192 and 16 rows W is 16 * 256 = 4096, which passes both limits. With 32 rows
        // it is 8192, which is refused on the width axis and just accepted on the height axis.
        const uint64_t W = (uint64_t)M * (kbig / 32);
        if (batch_wide(e)) {
            if (W > 5120) return whine(e, e->kfit ? R_SURF_KFIT : R_SURF_WIDE, kbig, M);
        } else if (W > 8192) {
            return whine(e, R_SURF_HIGH, kbig, M);
        }
    }
    // 6.
    if (s->npu_rows != t->rows) return whine(e, R_CPU_SHARE, kq, nq);
    if (part_block) return whine(e, R_PART_BLOCK, kq, nq);
    if (s->n_slices == 0 || spc == 0) return -1;
    // 8.
    if (M > e->bcap_m || nks > e->bcap_kslices || spc > e->bcap_core_slices || !e->ksets) {
        // The checks above come first, so a refused shape does not cause buffers to be rebuilt.
        if (grow_batch(e, M, nks, spc) != 0) return -1;
    }
    // 9.
    e->bout_stride = 4ull * nbig * M;
    const int ri = take_record(e, nbig, spc, M);
    if (ri < 0) return -1;
    e->out_cur_slot = (uint32_t)slot;
    // 10.
    if (fmode == 4 && e->pending_on && batch_complete_pending(e) != 0) return -1;
    // 11.
    if (e->first_write_size < s->nchunks || !e->first_write) {
        // At least one byte is requested, since a realloc to size 0 may return null and would look
        // like a failure.
        uint8_t *f = batch_alloc_fails() ? NULL : (uint8_t *)realloc(e->first_write, s->nchunks ? s->nchunks : 1);
        if (!f) return whine(e, R_FLAGS, s->nchunks, 0);
        e->first_write = f;
    }
    // This holds the call's own chunk count and not the largest ever allocated, so a call with
    // more chunks than the one before it goes through realloc again.
    e->first_write_size = s->nchunks;
    memset(e->first_write, 0, s->nchunks);
    memset(e->pair_bitmap, 0, sizeof e->pair_bitmap);
    if (on_unless_zero(&g_batch_zero, "ORVEX_NPU_BATCH_ZERO")) memset(Y, 0, (size_t)M * t->rows * sizeof(float));
    // 12.
    if (!e->same_input) drop_reuse(e);
    // 13.
    if (fmode == 5 && e->pending_on && batch_complete_pending(e) != 0) return -1;
    // The call's own shares of its wall clock that are not the hardware
    // path: the prep (which holds a pending read completed at the flush
    // points above), the packing side and a pending read completed after
    // the submits.
    const double prep_us = now_us() - wall0;
    double side_us = 0, late_read_us = 0;
    e->bprep_us += prep_us;
    // 14.
    npu_batch_out *b = &e->outs[ri];
    uint64_t *call_set = e->ksets + 2 * e->kset_words;
    uint64_t macs[2] = {0, 0};
    // With a single device only step 0 runs, so it must start at core 0 whatever the switch says.
    const uint32_t first_core = e->ndev == 2 && submit_first() ? 1u : 0u;
    const int serial = e->ndev == 2 && batch_serial() && (parallel_min_m() == 0 || M < parallel_min_m());
    uint32_t submitted = 0;
    for (uint32_t step = 0; step < e->ndev; step++) {
        const uint32_t d = step == 0 ? first_core : 1u - first_core;
        orvex_dev *dev = e->devices[d];
        const double side0 = now_us();
        // 14.1
        memset(call_set, 0, (size_t)e->kset_words * sizeof(uint64_t));
        uint32_t ntask = 0;
        for (uint32_t i = 0; i < s->n_slices; i++)
            if (sl0[i].core == d) {
                // Slices are stored K slice by K slice, each with nchunks entries: with 4 chunks,
                // entry 9 belongs to K slice 2.
                bit_set(call_set, i / s->nchunks);
                ntask++;
            }
        // A core without slices gets no job. Its bit in submitted stays clear, so it is neither
        // waited for nor read at step 16.
        if (ntask == 0) continue;
        // 14.2
        npu_reuse *rr = &e->reuse[d];
        int reuse = 0;
        // The slice width stands for how K was split. Two tensors of equal K but different slice
        // widths lay out the input differently and cannot share it.
        const uint32_t width = sl0[0].desc.shape.k;
        // The input is recognised by its address and not by its contents, so the caller of a
        // "same" entry promises that the rows have not changed. The packed slices may be more than
        // this core needs, but none may be missing.
        if (e->same_input) {
            int reason = -1;
            if (!rr->valid) {
                reason = 0;
            } else if (rr->x != X) {
                reason = 1;
            } else if (rr->m != M || rr->k != t->k || rr->in_zero != sl0[0].desc.in_zero || rr->width != width) {
                reason = 2;
            } else if (rr->awq_hash != t->awq_hash) {
                reason = 4;
            } else {
                for (uint32_t ks = 0; ks < nks && reason < 0; ks++)
                    if (bit_get(call_set, ks) && !bit_get(rr->kslices, ks)) reason = 3;
            }
            if (reason < 0) {
                reuse = 1;
                e->reuse_hits++;
            } else {
                e->reuse_packed++;
                e->reuse_miss[reason]++;
                // Invalidated before the packing starts, so a call that fails halfway does not
                // leave partly rewritten buffers marked as reusable.
                rr->valid = 0;
            }
        } else {
            rr->valid = 0;
        }
        // 14.3
        if (e->inprep) {
            // A reused input is not written, so it needs no CPU access. The register stream is
            // written on each call and is prepared either way.
            if (!reuse) {
                if (e->bin_onebo)
                    orvex_bo_prep(dev, &e->bin_bo[d][0], 1000000000ll);
                else
                    for (uint32_t ks = 0; ks < nks; ks++)
                        if (bit_get(call_set, ks)) orvex_bo_prep(dev, &e->bin_bo[d][ks], 1000000000ll);
            }
            orvex_bo_prep(dev, &e->bstream_bo[d], 1000000000ll);
        }
        // 14.4
        uint32_t nh = 0, nt = 0;
        orvex_task *tasks = (orvex_task *)e->tasks;
        if (e->bin_onebo) {
            e->handles[nh++] = e->bin_bo[d][0].handle;
        } else {
            for (uint32_t ks = 0; ks < nks; ks++)
                if (bit_get(call_set, ks)) e->handles[nh++] = e->bin_bo[d][ks].handle;
        }
        // 14.5
        uint64_t *packed = rr->kslices;
        // On reuse the bitmap is kept whole, because it describes what the buffers hold and not
        // what this call needs.
        if (!reuse) memset(packed, 0, (size_t)e->kset_words * sizeof(uint64_t));
        int packed_any = 0, failed = 0;
        const char *why = NULL;
        unsigned why_k = 0, why_n = 0;
        double emit_us = 0;
        for (uint32_t i = 0; i < s->n_slices && !failed; i++) {
            const npu_slice *sl = &sl0[i];
            if (sl->core != d) continue;
            const uint32_t ks = i / s->nchunks;
            orvex_bo *in = &e->bin_bo[d][e->bin_onebo ? 0 : ks];
            const uint64_t in_off = e->bin_onebo ? (uint64_t)ks * e->bin_stride : 0;
            // The first chunk of a K slice on this core packs the input, and the core's other
            // chunks of that slice find the bit set and share it.
            if (!reuse && !bit_get(packed, ks)) {
                if (pack_slice(e, t, sl, ks, X, M, (uint8_t *)in->map + in_off, e->bin_stride) != 0) {
                    failed = 1;
                    why = R_PACK;
                    why_k = sl->desc.shape.k;
                    why_n = M;
                    break;
                }
                bit_set(packed, ks);
                packed_any = 1;
            }
            // 14.6
            const double e0 = now_us();
            // A copy takes the batch width and the batch buffers' addresses, so the staged
            // descriptor keeps its own.
            orvex_mm_desc desc = sl->desc;
            desc.shape.m = M;
            desc.in_addr = (uint32_t)(in->npu_addr + in_off);
            // The place counts this core's slices and not the entry index i. With nbig 512 and 8
            // rows the stride is 16384 bytes, so the core's third slice starts at 32768.
            desc.out_addr = (uint32_t)(b->out_bo[d].npu_addr + (uint64_t)nt * e->bout_stride);
            uint64_t *words = (uint64_t *)((uint8_t *)e->bstream_bo[d].map + (uint64_t)nt * 4096);
            uint64_t nw = orvex_emit_job(&desc, words, ORVEX_STREAM_SLOT_WORDS);
            if (g_fail_emit && --g_fail_emit == 0) nw = 0;
            emit_us += now_us() - e0;
            if (nw == 0) {
                failed = 1;
                why = R_EMPTY;
                why_k = sl->desc.shape.k;
                why_n = sl->desc.shape.n;
                break;
            }
            tasks[nt].regcmd = (uint32_t)(e->bstream_bo[d].npu_addr + (uint64_t)nt * 4096);
            tasks[nt].count = (uint32_t)nw;
            nt++;
            e->handles[nh++] = sl->weight_bo.handle;
            e->handles[nh++] = sl->coef_bo.handle;
            e->mb_moved += (double)orvex_weight_bytes(&sl->desc.shape) / 1e6;
            macs[d] += (uint64_t)sl->desc.shape.k * sl->desc.shape.n * M;
        }
        e->emit_us += emit_us;
        // 14.7
        const double f0 = now_us();
        if (!reuse) {
            if (e->bin_onebo) {
                if (packed_any) orvex_bo_fini(dev, &e->bin_bo[d][0]);
            } else {
                for (uint32_t ks = 0; ks < nks; ks++)
                    if (bit_get(packed, ks)) orvex_bo_fini(dev, &e->bin_bo[d][ks]);
            }
        }
        // This runs before the failure test below, so the stream buffer's CPU access is closed on
        // both paths.
        orvex_bo_fini(dev, &e->bstream_bo[d]);
        e->fini_b_us += now_us() - f0;
        if (failed) {
            rr->valid = 0;
            e->bpack_us += now_us() - side0;
            // The other core may already have been started in an earlier step, and its job must
            // end before this call gives up its buffers.
            settle(e, b);
            whine(e, why, why_k, why_n);
            return -1;
        }
        // 14.8
        if (packed_any) {
            // A plain call fills this in too, which is what lets a following "same" call reuse its
            // input. The key is written only after every slice was packed and emitted.
            rr->x = X;
            rr->m = M;
            rr->k = t->k;
            rr->in_zero = sl0[0].desc.in_zero;
            rr->width = width;
            rr->awq_hash = t->awq_hash;
            rr->valid = 1;
        }
        const double side = now_us() - side0;
        e->bpack_us += side;
        side_us += side;
        // 14.9
        orvex_job_desc job = {tasks, nt, e->handles, nh, &b->out_bo[d].handle, 1};
        const double s0 = now_us();
        const int rc = orvex_submit_jobs(dev, &job, 1);
        e->bsubmit_us += now_us() - s0;
        // A refused submit retires the engine, while a packing or emission failure above only
        // fails the call.
        if (rc != 0) {
            settle(e, b);
            e->strikes = 3;
            e->retired = 1;
            return -1;
        }
        // The two masks differ later on: a fence clears its inflight bit, while submitted keeps
        // the core for the readback.
        b->inflight |= 1u << d;
        submitted |= 1u << d;
        e->submits++;
        // 14.10
        if (serial && fence(e, b, d, nbig, macs[d]) != 0) {
            fence_failed(e, b);
            return -1;
        }
    }
    // 15.
    if (fmode == 1 && e->pending_on) {
        // The older read runs on the CPU while this call's jobs run on the NPU. Its time is
        // measured so that hw_us can leave it out.
        const double r0 = now_us();
        const int late = batch_complete_pending(e);
        late_read_us = now_us() - r0;
        if (late != 0) {
            settle(e, b);
            return -1;
        }
    }
    // 16. Every fence first, so that a failed one leaves Y untouched.
    int bad = 0;
    // There is no early exit, so the second core is waited for even when the first fence fails. In
    // serial mode the bits are already clear and nothing is waited for twice.
    for (uint32_t d = 0; d < e->ndev; d++)
        if (b->inflight & (1u << d)) bad |= fence(e, b, d, nbig, macs[d]) != 0;
    if (bad) {
        fence_failed(e, b);
        return -1;
    }
    // The hardware path of a batched call: its wall clock up to its fences
    // less the shares above, so the submits, the fences and what the CPU
    // did while the jobs ran.
    e->hw_us += now_us() - wall0 - prep_us - side_us - late_read_us;
    int rc = 0;
    if (mode == 0) {
        // The table first, so that its failure leaves Y as it was.
        if (batch_table_for(e, M) != 0) return -1;
        // An error on one core does not stop the other's read, so after a failed read Y may be
        // partly written. The tail scaling is done only when both succeeded.
        for (uint32_t d = 0; d < e->ndev; d++)
            if ((submitted & (1u << d)) && batch_read_device(e, (uint32_t)ri, slot, M, Y, d) != 0) rc = -1;
        // 17.
        if (rc == 0) tail_scale_apply(e, slot, Y, M);
    } else {
        // The jobs have finished by now; only the read is put off, so Y does not hold this call's
        // result on return.
        rc = batch_record_pending(e, (uint32_t)ri, slot, M, Y, submitted);
    }
    return rc;
}

// ---------------------------------------------------------------------------
// Entry points

static int timed_call(orvex_npu *e, int slot, const float *X, unsigned M, float *Y, int deferred) {
    const double t0 = now_us();
    const int rc = batch_call(e, slot, X, M, Y, deferred);
    // Refused and failed calls add their time as well.
    if (e) e->bwall_us += now_us() - t0;
    return rc;
}

int orvex_npu_matmul(orvex_npu *e, int slot, const float *X, unsigned M, float *Y) {
    // Each of the four entries sets same_input before its call, so a value left by an earlier call
    // does not decide. Here 0 makes the call pack its input afresh.
    if (e) e->same_input = 0;
    return timed_call(e, slot, X, M, Y, 0);
}

int orvex_npu_matmul_defer(orvex_npu *e, int slot, const float *X, unsigned M, float *Y) {
    if (e) e->same_input = 0;
    return timed_call(e, slot, X, M, Y, 1);
}

int orvex_npu_matmul_same(orvex_npu *e, int slot, const float *X, unsigned M, float *Y) {
    // With reuse switched off this is 0 and the call behaves like orvex_npu_matmul.
    if (e) e->same_input = (uint32_t)orvex_npu_reuse_on();
    const int rc = timed_call(e, slot, X, M, Y, 0);
    if (e) e->same_input = 0;
    return rc;
}

int orvex_npu_matmul_same_defer(orvex_npu *e, int slot, const float *X, unsigned M, float *Y) {
    if (e) e->same_input = (uint32_t)orvex_npu_reuse_on();
    return timed_call(e, slot, X, M, Y, 1);
}

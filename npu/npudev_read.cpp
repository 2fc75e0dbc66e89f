// Batched read-back: where each row's accumulators lie (the read order
// table), the K-slice sums of each output chunk with the row scales of
// int8 inputs or the group scales of int4 tensors, the weight scales of
// ungrouped tensors, the one deferred read an engine may hold, and two
// probes of the last call's accumulators.
//
// Main thread only; reads and scales of large batches run on the worker
// pool and end before the call returns.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/env.h"
#include "core/pool.h"
#include "npu/npudev.h"
#include "npu/regcmd.h"

// Turns the accumulator words in each core's output buffer into rows of floats in Y. A read makes
// sure the read order table fits M, then walks the core's slices; first_write tells whether a
// chunk is stored or added to. Weight scales of ungrouped tensors are multiplied in once, after
// the cores are summed. A deferred call parks its parameters, flags and row scales in e->pending,
// and completion swaps them in, reads, and swaps the current ones back. So first_write, row_scales
// and bout_stride must belong to the call being read.
static const char *const R_TABLE = "the read order table would not allocate";

// This start value means the variable has not been read yet; batch_defer_mode replaces it on first
// use.
static long g_defer_mode = -0x7fffffffL;
static int32_t g_defer_check = -1;
static int32_t g_no_read = -1;
static int32_t g_tail_plain = -1;

// Mode 0 reads at once, 2 records and completes in the same call, and other values leave the read
// pending. Unset gives 1; text that is not a number parses to 0 and so reads at once.
long batch_defer_mode(void) {
    if (g_defer_mode == -0x7fffffffL) {
        const char *s = getenv("ORVEX_NPU_DEFER_READ");
        g_defer_mode = s ? strtol(s, NULL, 10) : 1;
        // A setting equal to the start value is moved up by one, or it would be parsed again on
        // each call.
        if (g_defer_mode == -0x7fffffffL) g_defer_mode = -0x7ffffffeL;
    }
    return g_defer_mode;
}

static int defer_check(void) { return orvex_env_flag_once(&g_defer_check, "ORVEX_NPU_DEFER_CHECK", 0); }

int batch_wide(const orvex_npu *e) { return orvex_m_axis_wide_for(e->w4 ? 1 : 0) ? 1 : 0; }

// True when the slices' group scales take the place of the tail scale: int4, with a group that
// divides K, is smaller than K and fits kmax. K = 1024 with G = 128 qualifies if kmax is at least
// 128; G = K does not.
static int is_grouped(const orvex_npu *e, const npu_tensor *t) {
    const uint64_t K = t->k, G = t->group;
    return e->w4 && G > 0 && G < K && K % G == 0 && G <= e->kmax;
}

// ---------------------------------------------------------------------------
// The read order table

int batch_table_for(orvex_npu *e, uint32_t M) {
    const uint32_t wide = (uint32_t)batch_wide(e);
    // One entry serves four channels, rounded up: nmax = 10 needs 3 entries per row.
    const uint32_t R = (e->nmax + 3) / 4;
    // The table is reused while row count, row length and layout match. The layout key holds w4
    // with the wide flag one bit above it, so 1 and 1 give 3.
    if (e->read_order && e->read_order_m == M && e->read_order_w4 == (e->w4 | wide << 1) &&
        e->read_order_len == R)
        return 0;
    free(e->read_order);
    e->read_order = batch_alloc_fails() ? NULL : (uint32_t *)malloc((size_t)M * R * sizeof(uint32_t));
    // Zero until the table is filled, so a failed allocation leaves no row count behind for a
    // table that does not exist.
    e->read_order_m = 0;
    if (!e->read_order) return whine(e, R_TABLE, M, e->nmax);
    // Looked up only when a table is built, so a change shows after the next rebuild. Flat means
    // nmax words per row: with nmax = 8, row 1 and j = 1 give word 12.
    const int flat = orvex_env_flag("ORVEX_NPU_READ_FLAT", 0);
    for (uint32_t r = 0; r < M; r++)
        for (uint32_t j = 0; j < R; j++)
            e->read_order[(uint64_t)r * R + j] = flat ? 4 * j + r * e->nmax : orvex_acc_index(r, 4 * j, M, (int)wide);
    // Both start true only if M splits into whole blocks, and a single entry out of place clears
    // them. Rows 0 to 3 with entries 100, 104, 108 and 112 for one j pass both tests.
    uint32_t pairs = M % 2 == 0, quads = M % 4 == 0;
    for (uint32_t r = 0; r + 1 < M && (pairs || quads); r++)
        for (uint32_t j = 0; j < R; j++) {
            const uint32_t a = e->read_order[(uint64_t)r * R + j];
            if (r % 2 == 0 && e->read_order[(uint64_t)(r + 1) * R + j] != a + 4) pairs = 0;
            if (quads && r % 4 == 0 && r + 3 < M)
                for (uint32_t t = 1; t < 4; t++)
                    if (e->read_order[(uint64_t)(r + t) * R + j] != a + 4 * t) quads = 0;
        }
    e->read_pairs_ok = pairs;
    e->read_quads_ok = quads;
    e->read_order_m = M;
    e->read_order_len = R;
    e->read_order_w4 = e->w4 | wide << 1;
    return 0;
}

// ---------------------------------------------------------------------------
// Reading one core

// The value of accumulator (r, c) of slice sl read at base: int8 as its
// integer, int4 as its float times the slice's group scale when it has one.
static inline float word_value(const orvex_npu *e, const npu_slice *sl, const uint32_t *base, const uint32_t *order,
                               uint32_t M, uint32_t r, uint32_t c) {
    (void)M;
    (void)r;
    // An entry gives the first of four consecutive words: channel 6 is order[1] + 2.
    const uint32_t w = base[order[c / 4] + c % 4];
    if (!e->w4) return (float)(int32_t)w;  // the caller applies the row scale
    float f;
    memcpy(&f, &w, 4);
    if (sl->group_scales) f = f * sl->group_scales[c];
    return f;
}

// One read job, shared read-only by the workers, which write separate rows of Y. Its slices, up to
// eight, cover the same output chunk, so the channel range of sl[0] stands for them all.
struct slice_read {
    const orvex_npu *e;
    const npu_slice *sl[8];
    const uint32_t *base[8];
    const float *rs[8];  // int8: the row scales of each slice's K slice (index r)
    uint32_t count;
    uint32_t M;
    uint64_t N;
    float *Y;
    // Nonzero overwrites Y, zero adds to it.
    int store;
};

// int4 rows P at a time (P = 2 or 4): the table says the words of rows r
// to r + P - 1 for channels 4j .. 4j + 3 lie next to each other, so one
// entry serves P rows. The same values as the one-row form.
static void read_rows_grouped(const slice_read *c, size_t first, size_t n, uint32_t P) {
    const orvex_npu *e = c->e;
    const uint32_t R = e->read_order_len;
    const npu_slice *sl = c->sl[0];
    const uint32_t ch = sl->desc.shape.n, row0 = sl->row0;
    const uint32_t *base = c->base[0];
    const float *gs = sl->group_scales;
    // Steps P rows at once, so first and n must be multiples of P; read_rows checks that before it
    // calls.
    for (size_t r = first; r < first + n; r += P) {
        const uint32_t *order = e->read_order + r * R;
        for (uint32_t j = 0; j < ch / 4; j++) {
            // Only row r's entry is looked up; row r + t follows 4 * t words on. For t = 2 and l =
            // 1 the word is w[9].
            const uint32_t *w = base + order[j];
            for (uint32_t t = 0; t < P; t++) {
                float *y = c->Y + (r + t) * c->N + row0 + 4 * j;
                for (uint32_t l = 0; l < 4; l++) {
                    float f;
                    // The word holds the bits of a float; memcpy reinterprets them where a pointer
                    // cast would break the aliasing rules.
                    memcpy(&f, &w[4 * t + l], 4);
                    if (gs) f = f * gs[4 * j + l];
                    y[l] = c->store ? f : y[l] + f;
                }
            }
        }
    }
}

static void read_rows(void *vctx, size_t first, size_t n) {
    const slice_read *c = (const slice_read *)vctx;
    const orvex_npu *e = c->e;
    const uint32_t R = e->read_order_len;
    const uint32_t ch = c->sl[0]->desc.shape.n, row0 = c->sl[0]->row0;
    // The block form neither applies row scales, nor sums slices, nor handles a last group of
    // fewer than four channels, so those cases take the loop below.
    if (e->w4 && c->count == 1 && ch % 4 == 0) {
        const uint32_t P = e->read4 == 4 && e->read_quads_ok ? 4 : e->read4 == 2 && e->read_pairs_ok ? 2 : 1;
        // A range that does not start and end on a block boundary falls back to single rows, with
        // the same values.
        if (P > 1 && first % P == 0 && n % P == 0) {
            read_rows_grouped(c, first, n, P);
            return;
        }
    }
    for (size_t r = first; r < first + n; r++) {
        const uint32_t *order = e->read_order + r * R;
        float *y = c->Y + r * c->N + row0;
        for (uint32_t j = 0; j < ch; j++) {
            float v = 0;
            for (uint32_t q = 0; q < c->count; q++) {
                float x = word_value(e, c->sl[q], c->base[q], order, c->M, (uint32_t)r, j);
                if (!e->w4) x = x * c->rs[q][r];
                // The slices are summed with each other before Y is touched. When adding to Y,
                // rounding can therefore differ slightly from adding the slices one by one.
                v = q == 0 ? x : v + x;
            }
            y[j] = c->store ? v : y[j] + v;
        }
    }
}

// pool_read 1 always uses the pool, 2 uses it once channels times rows reach poolread_min, and
// other values stay on the calling thread.
static void run_read(orvex_npu *e, slice_read *job) {
    const uint64_t work = (uint64_t)job->sl[0]->desc.shape.n * job->M;
    const int pool = e->pool_read == 1 || (e->pool_read == 2 && work >= poolread_min(e));
    if (pool) {
        // The grain equals the block size, because read_rows can use its block form only on ranges
        // aligned to it.
        const size_t grain = e->read4 == 4 ? 4 : e->read4 == 2 ? 2 : 1;
        if (job->count > 1)
            orvex_parallel_for(read_rows, job, job->M);
        else
            orvex_parallel_for_grain(read_rows, job, job->M, grain);
        e->reads_pooled++;
    } else {
        read_rows(job, 0, job->M);
        e->reads_inline++;
    }
}

// Counts each chunk and core pair once, however many slices it has. Chunk 3 on core 1 is bit 7;
// pairs from bit 256 up are not counted.
static void note_pair(orvex_npu *e, uint32_t d, uint32_t chunk) {
    const uint32_t bit = chunk * 2 + d;
    if (bit < 256) {
        if (!((e->pair_bitmap[bit / 64] >> (bit % 64)) & 1)) e->pairs_read++;
        e->pair_bitmap[bit / 64] |= 1ull << (bit % 64);
    }
}

// Adds core d's share of record rec to Y, without the tail scale. Slices of one core lie
// bout_stride bytes apart in slot order, so a slice's place is its rank among that core's slices,
// not its index in the slot.
int batch_read_device(orvex_npu *e, uint32_t rec, int slot, uint32_t M, float *Y, uint32_t d) {
    const double t0 = now_us();
    npu_batch_out *b = &e->outs[rec];
    // With the variable set, Y and first_write stay as they are, but the timing and the closing
    // call on the buffer still happen.
    if (!orvex_env_flag_once(&g_no_read, "ORVEX_NPU_NO_READ", 0)) {
        if (batch_table_for(e, M) != 0) return -1;
        const npu_tensor_slot *s = &e->slots[slot];
        const npu_slice *sl0 = &e->slices[s->first_slice];
        const uint64_t N = s->tensor->rows;
        const uint8_t *map = (const uint8_t *)b->out_bo[d].map;
        // Position of each slice among core d's.
        uint32_t pos = 0;
        // Slices are numbered K slice by K slice, with nc chunks in each. With nc = 3, slice 7 is
        // chunk 1 of K slice 2.
        const uint32_t nc = s->nchunks ? s->nchunks : 1;
        // Chunks done by the fused pass.
        uint8_t fused_done[64];
        memset(fused_done, 0, sizeof fused_done);
        // The fused pass sums the K slices of a chunk that lie on this core in one sweep over Y,
        // instead of one sweep per slice.
        if (e->read_fuse && e->read4 == 0 && s->nchunks) {
            for (uint32_t c = 0; c < s->nchunks && c < 64; c++) {
                slice_read job;
                memset(&job, 0, sizeof job);
                uint32_t p = 0, cnt = 0, more = 0;
                for (uint32_t i = 0; i < s->n_slices; i++) {
                    if (sl0[i].core != d) continue;
                    if (i % nc == c) {
                        if (cnt < 8) {
                            job.sl[cnt] = &sl0[i];
                            job.base[cnt] = (const uint32_t *)(map + (uint64_t)p * e->bout_stride);
                            // Row scales lie in runs of M, one run per K slice, so K slice 2
                            // starts at 2 * M.
                            job.rs[cnt] = e->row_scales ? e->row_scales + (uint64_t)(i / nc) * M : NULL;
                            cnt++;
                        } else {
                            more = 1;
                        }
                    }
                    // Counts slices of other chunks too, since they also take up a place in the
                    // core's buffer.
                    p++;
                }
                // A lone slice, or more than eight, is left to the loop below, which reads them
                // singly.
                if (cnt < 2 || more) continue;
                job.e = e;
                job.count = cnt;
                job.M = M;
                job.N = N;
                job.Y = Y;
                // The first write to a chunk overwrites, so Y need not be cleared beforehand. The
                // flag is set after run_read returns, when all rows are done, and later cores then
                // add.
                job.store = e->first_write[c] == 0;
                run_read(e, &job);
                e->first_write[c] = 1;
                fused_done[c] = 1;
                e->fused_ranges++;
                e->fused_slices += cnt;
                e->slices_read += cnt;
                note_pair(e, d, c);
            }
        }
        for (uint32_t i = 0; i < s->n_slices; i++) {
            const npu_slice *sl = &sl0[i];
            if (sl->core != d) continue;
            // The position advances before the fused check; skipping it for finished chunks would
            // shift the base of the slices after them.
            const uint32_t p = pos++;
            const uint32_t chunk = sl->row0 / e->nmax;
            if (chunk < 64 && fused_done[chunk]) continue;
            slice_read job;
            memset(&job, 0, sizeof job);
            job.e = e;
            job.sl[0] = sl;
            job.base[0] = (const uint32_t *)(map + (uint64_t)p * e->bout_stride);
            job.rs[0] = e->row_scales ? e->row_scales + (uint64_t)(i / nc) * M : NULL;
            job.count = 1;
            job.M = M;
            job.N = N;
            job.Y = Y;
            // A chunk beyond the flags is added to whatever Y already holds.
            job.store = chunk < e->first_write_size ? e->first_write[chunk] == 0 : 0;
            run_read(e, &job);
            if (chunk < e->first_write_size) e->first_write[chunk] = 1;
            e->slices_read++;
            note_pair(e, d, chunk);
        }
    }
    e->bread_us += now_us() - t0;
    if (!e->skip_fini) orvex_bo_fini(e->devices[d], &b->out_bo[d]);
    return 0;
}

// ---------------------------------------------------------------------------
// The tail scale

struct tail_job {
    const float *scales;
    uint64_t groups;
    uint64_t N;
    float *Y;
};

static void tail_rows(void *vctx, size_t first, size_t n) {
    const tail_job *c = (const tail_job *)vctx;
    for (size_t r = first; r < first + n; r++) {
        float *y = c->Y + r * c->N;
        // Each channel has groups consecutive scales and the first is used: with groups = 4,
        // channel 3 takes scales[12].
        for (uint64_t j = 0; j < c->N; j++) y[j] = y[j] * c->scales[j * c->groups];
    }
}

// Scales Y in place, so it must run exactly once per call, after the last core has been added; a
// second run would apply the scale twice. Grouped tensors return early, as their group scales went
// in word by word.
void tail_scale_apply(orvex_npu *e, int slot, float *Y, uint32_t M) {
    const npu_tensor *t = e->slots[slot].tensor;
    if (is_grouped(e, t)) return;
    const double t0 = now_us();
    tail_job job = {t->scales, npu_q_groups(t), t->rows, Y};
    if (orvex_env_flag_once(&g_tail_plain, "ORVEX_NPU_TAIL_PLAIN", 0)) {
        for (uint32_t r = 0; r < M; r++)
            for (uint64_t j = 0; j < t->rows; j++) Y[r * t->rows + j] = Y[r * t->rows + j] * t->scales[j * job.groups];
    } else if (e->pool_read == 1 || (e->pool_read == 2 && (uint64_t)M * t->rows >= poolread_min(e))) {
        orvex_parallel_for(tail_rows, &job, M);
    } else {
        tail_rows(&job, 0, M);
    }
    e->btail_us += now_us() - t0;
}

// ---------------------------------------------------------------------------
// The pending read

static int grow_bytes(void **p, uint64_t *cap, uint64_t want) {
    // Callers pass copies of their pointer and capacity and write them back on success. A failed
    // realloc leaves the old block valid, so the caller's own pair still holds.
    if (*p && *cap >= want) return 0;
    void *n = realloc(*p, (size_t)(want ? want : 1));
    if (!n) return -1;
    *p = n;
    *cap = want;
    return 0;
}

// Reads every core of mask into Y and applies the tail scale; -1 when a
// read failed (the other cores are still read).
static int read_all(orvex_npu *e, uint32_t rec, int slot, uint32_t M, float *Y, uint32_t mask) {
    // Bit d of mask selects core d: mask 5 reads cores 0 and 2. After a failed read Y stays
    // incomplete and unscaled.
    if (batch_table_for(e, M) != 0) return -1;
    int rc = 0;
    for (uint32_t d = 0; d < e->ndev; d++)
        if ((mask & (1u << d)) && batch_read_device(e, rec, slot, M, Y, d) != 0) rc = -1;
    if (rc == 0) tail_scale_apply(e, slot, Y, M);
    return rc;
}

// Y is kept as a pointer, so it and the slot must stay valid until the read completes. Returns 0
// when the read is recorded or already done.
int batch_record_pending(orvex_npu *e, uint32_t rec, int slot, uint32_t M, float *Y, uint32_t core_mask) {
    const long mode = batch_defer_mode();
    if (mode == 0) return read_all(e, rec, slot, M, Y, core_mask);
    // Modes without a flush point: an older read is completed first.
    if (e->pending_on && batch_complete_pending(e) != 0) return -1;
    const npu_tensor *t = e->slots[slot].tensor;
    const uint64_t MN = (uint64_t)M * t->rows;
    const uint32_t nflags = e->first_write_size;
    // 1.
    if (defer_check()) {
        // The check reads the same accumulators now, into a side buffer, for comparison at
        // completion. That read sets first_write, so the flags are saved and put back; otherwise
        // the real read would add where it should store.
        uint8_t saved[256];
        uint8_t *flags = nflags <= sizeof saved ? saved : (uint8_t *)malloc(nflags);
        uint64_t cap = e->pending.check_cap * sizeof(float);
        void *p = e->pending.check;
        if (flags && grow_bytes(&p, &cap, MN * sizeof(float)) == 0) {
            e->pending.check = (float *)p;
            e->pending.check_cap = cap / sizeof(float);
            memcpy(flags, e->first_write, nflags);
            // Y is copied first because chunks already flagged as written are added to, not
            // stored.
            memcpy(e->pending.check, Y, (size_t)MN * sizeof(float));
            read_all(e, rec, slot, M, e->pending.check, core_mask);
            memcpy(e->first_write, flags, nflags);
        }
        if (flags != saved) free(flags);
    }
    // 2.
    uint64_t fcap = e->pending.flags_cap;
    void *fp = e->pending.flags;
    int ok = grow_bytes(&fp, &fcap, nflags) == 0;
    if (ok) {
        e->pending.flags = (uint8_t *)fp;
        e->pending.flags_cap = (uint32_t)fcap;
        // The engine's flags may belong to another call by the time the read runs, so it keeps its
        // own copy.
        memcpy(e->pending.flags, e->first_write, nflags);
    }
    // One scale per K slice and row: 2 K slices and 128 rows make 256. Int4 has none to save.
    const uint64_t nrs = e->w4 ? 0 : (uint64_t)e->slots[slot].kslices * M;
    if (ok && nrs) {
        uint64_t rcap = e->pending.row_scales_cap * sizeof(float);
        void *rp = e->pending.row_scales;
        ok = grow_bytes(&rp, &rcap, nrs * sizeof(float)) == 0;
        if (ok) {
            e->pending.row_scales = (float *)rp;
            e->pending.row_scales_cap = rcap / sizeof(float);
            memcpy(e->pending.row_scales, e->row_scales, (size_t)nrs * sizeof(float));
        }
    }
    // Without memory for the copies the read is done at once, while the engine's own arrays still
    // match the call.
    if (!ok) return read_all(e, rec, slot, M, Y, core_mask);
    // 3.
    e->pending.record = rec;
    e->pending.slot = slot;
    e->pending.out = Y;
    e->pending.m = M;
    e->pending.core_mask = core_mask;
    e->pending.flags_count = nflags;
    // The stride places slices in the output buffer, so it is kept with the record in case a later
    // call uses another.
    e->pending.out_stride = e->bout_stride;
    e->pending_on = 1;
    e->outs[rec].pending = 1;
    e->dc_deferred++;
    // 4.
    if (mode == 2) return batch_complete_pending(e);
    return 0;
}

static int differs(float a, float b) {
    const double s = fabs((double)a) + fabs((double)b);
    const double t = s > 1 ? s * 0.0001 : 0.0001;
    return !(fabs((double)a - (double)b) <= t);
}

// Runs the recorded read under its own flags, stride and row scales, then restores the current
// call's. A failed core does not stop the others, but it skips the tail scale and the check.
int batch_complete_pending(orvex_npu *e) {
    if (!e->pending_on) return 0;
    e->flush_t0 = now_us();
    npu_pending *p = &e->pending;
    // 1. The pending call's flags and output stride in place of the current
    // ones: the arrays are swapped whole, so no flag of either is lost.
    uint8_t *cur_flags = e->first_write;
    const uint32_t cur_size = e->first_write_size;
    e->first_write = p->flags;
    e->first_write_size = p->flags_count;
    const uint64_t cur_stride = e->bout_stride;
    e->bout_stride = p->out_stride;
    // 2.
    float *cur_rs = e->row_scales;
    // Swapped only for int8 with both arrays present; the same flag guards the way back.
    const int swap_rs = !e->w4 && e->row_scales && p->row_scales;
    if (swap_rs) e->row_scales = p->row_scales;
    // 3.
    int rc = 0;
    for (uint32_t d = 0; d < e->ndev; d++)
        if ((p->core_mask & (1u << d)) && batch_read_device(e, p->record, p->slot, p->m, p->out, d) != 0) rc = -1;
    // 4.
    if (swap_rs) e->row_scales = cur_rs;
    // The flag array returns to the record, so the next deferred call can reuse its memory.
    p->flags = e->first_write;
    e->first_write = cur_flags;
    e->first_write_size = cur_size;
    e->bout_stride = cur_stride;
    const npu_tensor *t = e->slots[p->slot].tensor;
    if (rc == 0) tail_scale_apply(e, p->slot, p->out, p->m);
    // 5.
    if (defer_check() && p->check && rc == 0) {
        const uint64_t MN = (uint64_t)p->m * t->rows;
        const uint64_t n = MN < p->check_cap ? MN : p->check_cap;
        for (uint64_t i = 0; i < n; i++)
            if (differs(p->out[i], p->check[i])) {
                if (e->dc_differed < 8)
                    fprintf(stderr,
                            "orvex: the deferred gather differs at tensor k=%u n=%u, row %u channel %u: %g against %g\n",
                            (unsigned)t->k, (unsigned)t->rows, (unsigned)(i / t->rows), (unsigned)(i % t->rows),
                            (double)p->out[i], (double)p->check[i]);
                // The loop stops at the first mismatch, so this counts calls, not values; the
                // first eight are printed.
                e->dc_differed++;
                break;
            }
        e->dc_compared++;
    }
    // 6.
    e->outs[p->record].pending = 0;
    // Cleared after a failure as well: the read is not retried, and rc is the one report of it.
    e->pending_on = 0;
    e->dc_flushed++;
    e->flush_t1 = now_us();
    return rc;
}

// A null engine or no pending read counts as success.
int orvex_npu_flush(orvex_npu *e) {
    if (!e || !e->pending_on) return 0;
    return batch_complete_pending(e);
}

// ---------------------------------------------------------------------------
// Probes

int orvex_npu_slot_deal(orvex_npu *e, int slot, unsigned i, unsigned *core, unsigned *kslice, unsigned *row0,
                        unsigned *row_end) {
    if (!e || slot < 0 || (uint32_t)slot >= e->nslots) return -1;
    const npu_tensor_slot *s = &e->slots[slot];
    if (i >= s->n_slices) return -1;
    const npu_slice *sl = &e->slices[s->first_slice + i];
    if (core) *core = sl->core;
    // Undoes the slice numbering: with 3 chunks, slice 7 belongs to K slice 2.
    if (kslice) *kslice = s->nchunks ? i / s->nchunks : 0;
    if (row0) *row0 = sl->row0;
    // The end is exclusive: row0 = 64 with 32 channels gives 96.
    if (row_end) *row_end = sl->row0 + sl->desc.shape.n;
    return 0;
}

int orvex_npu_slot_word(orvex_npu *e, int slot, unsigned i, unsigned r, unsigned c, int wait, uint32_t *raw,
                        float *scaled, float *scale) {
    // out_cur is the record's index plus one, and 0 means there is none. The slot must be the one
    // that record was made for.
    if (!e || slot < 0 || (uint32_t)slot >= e->nslots || !e->out_cur || e->out_cur > e->n_outs ||
        e->out_cur_slot != (uint32_t)slot || !e->read_order)
        return -1;
    const npu_tensor_slot *s = &e->slots[slot];
    if (i >= s->n_slices || r >= e->read_order_m) return -1;
    const npu_slice *sl = &e->slices[s->first_slice + i];
    // c counts channels of the whole tensor and must fall inside this slice; cc below is relative
    // to the slice.
    if (c < sl->row0 || c >= sl->row0 + sl->desc.shape.n) return -1;
    npu_batch_out *b = &e->outs[e->out_cur - 1];
    if (wait) orvex_bo_prep(e->devices[sl->core], &b->out_bo[sl->core], 2000000000ll);
    uint32_t p = 0;
    // Ranks the slice among its core's slices, as batch_read_device does.
    for (uint32_t j = 0; j < i; j++)
        if (e->slices[s->first_slice + j].core == sl->core) p++;
    const uint32_t cc = c - sl->row0;
    // Byte offset: with p = 1, a stride of 4096, cc = 6 and an entry of 20, it is 4096 + 4 * (20 +
    // 2) = 4184.
    const uint64_t at = (uint64_t)p * e->bout_stride +
                        4ull * (e->read_order[(uint64_t)r * e->read_order_len + cc / 4] + cc % 4);
    if (!b->out_bo[sl->core].map || at + 4 > b->out_bo[sl->core].size) return -1;
    uint32_t w;
    memcpy(&w, (const uint8_t *)b->out_bo[sl->core].map + at, 4);
    const npu_tensor *t = s->tensor;
    const uint64_t groups = npu_q_groups(t);
    float v = 0, sc = 1.0f;
    // scaled times scale is what the slice adds to the final Y. For grouped int4 the scale stays
    // 1, since no tail scale follows.
    if (!e->w4) {
        const uint32_t ks = s->nchunks ? i / s->nchunks : 0;
        const uint64_t at_rs = (uint64_t)ks * e->read_order_m + r;
        // A missing or too short row scale array yields 0 instead of a read past its end.
        v = e->row_scales && at_rs < e->bcap_row_scales ? e->row_scales[at_rs] * (float)(int32_t)w : 0.0f;
        sc = t->scales[(uint64_t)c * groups];
    } else {
        float f;
        memcpy(&f, &w, 4);
        if (is_grouped(e, t) && sl->group_scales) {
            v = sl->group_scales[cc] * f;
        } else {
            v = f;
            sc = t->scales[(uint64_t)c * groups];
        }
    }
    if (raw) *raw = w;
    if (scaled) *scaled = v;
    if (scale) *scale = sc;
    return 0;
}

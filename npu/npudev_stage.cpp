// Weight staging: one quantised tensor cut into K slices and N chunks, the
// pieces dealt to the two cores, and each piece's weights (in the NPU
// layout), coefficient table and register stream written into buffer
// objects once, for the life of the engine.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/env.h"
#include "core/pool.h"
#include "npu/npudev.h"
#include "npu/regcmd.h"

// ---------------------------------------------------------------------------
// Refusal texts: the note compares them by pointer, so each is one constant.

static const char *const R_RETIRED = "the hardware path is already retired";
static const char *const R_SLOTS = "no tensor slots left";
static const char *const R_WIDE_N = "wider than the device was opened for";
static const char *const R_LONG_K = "rows longer than the device was opened for";
static const char *const R_INT8_ON_4 = "eight bit weights on a device opened for four";
static const char *const R_AWQ_ON_8 =
    "an AWQ factor on a device opened for eight bits would be left out of the packed input";
static const char *const R_GROUP = "a weight group the consumer cannot honour would be read as one scale a row";
static const char *const R_NARROW_GROUP = "a weight group narrower than 32 columns";
static const char *const R_KROOM = "more K slices than the device has input room for";
static const char *const R_TILES = "four bit slices that are not whole 16 x 32 tiles";
static const char *const R_STAGE_ROOM = "a slice too large for the staging buffer";
static const char *const R_NO_WEIGHTS = "a tensor with no rows or no columns";
static const char *const R_SLICE_ROOM = "no slice slots left";
static const char *const R_OUT_BO = "an output buffer would not allocate";
static const char *const R_BO = "a buffer would not allocate";
static const char *const R_GATHER = "the scale gather would not allocate";
static const char *const R_EMPTY = "the register stream came back empty";
static const char *const R_CPU_SHARE = "the CPU's share would not allocate";

// ---------------------------------------------------------------------------
// Host allocations, with the test hook that makes one of them fail

static unsigned g_fail_at;  // the allocation that fails, counted from the hook's call; 0 none

// Counting starts at one: n = 1 fails the very next stage_alloc, n = 3 the third. The counter
// reaches zero as it fires, so the hook disarms itself and later allocations succeed. Device
// buffers do not pass through here and are not counted.
void orvex_npu_stage_fail_alloc(unsigned n) { g_fail_at = n; }

static void *stage_alloc(uint64_t bytes, int zero) {
    if (g_fail_at) {
        if (--g_fail_at == 0) return NULL;
    }
    // malloc(0) may return NULL, which the callers would take for a failure, so an empty request
    // asks for one byte.
    if (bytes == 0) bytes = 1;
    if (bytes > (uint64_t)SIZE_MAX) return NULL;
    return zero ? calloc(1, (size_t)bytes) : malloc((size_t)bytes);
}

// ---------------------------------------------------------------------------
// The cut

static uint64_t ceil_div64(uint64_t a, uint64_t b) { return b ? (a + b - 1) / b : 0; }

// One group becomes one K slice, so the group must divide K and fit the input width kmax. A group
// as wide as K is plain one-scale-a-row and counts as ungrouped. G > 0 is tested before the modulo
// to keep zero out of the division.
static int is_grouped(const orvex_npu *e, const npu_tensor *t) {
    const uint64_t K = t->k, G = t->group;
    return e->w4 && G > 0 && G < K && K % G == 0 && G <= e->kmax;
}

// The standard slice width for a tensor of K columns cut into nk slices.
static uint32_t std_width(const orvex_npu *e, const npu_tensor *t, uint64_t K, uint32_t nk) {
    uint64_t w = is_grouped(e, t) ? t->group : e->kmax;
    // Evens out the slices instead of leaving a thin last one. With K = 5000, kmax = 4096 and nk =
    // 2, half is 2500, rounded up to 2528, so the slices are 2528 and 2472 rather than 4096 and
    // 904. The last test keeps the final slice from being empty. A grouped tensor keeps its group
    // as width, because rounding K / nk up to 32 gives either the group itself or something wider,
    // which is refused.
    if (e->even_ks && !e->kfit && nk > 1) {
        uint64_t ev = (ceil_div64(K, nk) + 31) / 32 * 32;
        if (ev != 0 && ev <= w && (uint64_t)(nk - 1) * ev < K) w = ev;
    }
    return (uint32_t)w;
}

// All slices but the last have the standard width and the last takes what remains, so the widths
// add up to K. Under kfit the last can be wider than kmax. Zero comes back when there is nothing
// left to cover.
uint32_t slice_k(const orvex_npu *e, const npu_tensor *t, uint64_t K, uint32_t nk, uint32_t ks) {
    if (nk == 0) return 0;
    const uint64_t w = std_width(e, t, K, nk);
    if (ks + 1 < nk) return (uint32_t)w;
    const uint64_t used = (uint64_t)(nk - 1) * w;
    return used < K ? (uint32_t)(K - used) : 0;
}

void npu_stage_plan_of(const orvex_npu *e, const npu_tensor *t, npu_stage_plan *p) {
    memset(p, 0, sizeof *p);
    const uint64_t K = t->k, N = t->rows;
    p->grouped = (uint32_t)is_grouped(e, t);
    uint64_t nk = p->grouped ? K / t->group : ceil_div64(K, e->kmax);
    // Drops the partial slice and lets the one before it absorb the remainder. K = 5000 with kmax
    // = 4096 goes from two slices to a single one of 5000, always under twice kmax, which is why
    // check_cut doubles the unpack room for kfit.
    if (e->kfit && !p->grouped && nk > 1 && K % e->kmax != 0) {
        nk--;
        p->narrowed = 1;
    }
    // The counts saturate instead of wrapping, so an absurd tensor still looks too large to
    // check_cut rather than small.
    p->nk = nk > 0xffffffffull ? 0xffffffffu : (uint32_t)nk;
    p->width = std_width(e, t, K, p->nk);
    uint64_t np = N;
    // Leaves the bottom rows to the CPU. The device's share is rounded down to whole blocks of 16
    // rows, which the four bit tile check asks for, and never falls below 16. With N = 1000 and
    // cpu_frac = 0.1 it is 900, cut to 896, and the CPU gets 104 rows.
    if (p->grouped && e->cpu_frac > 0 && !e->plain && N >= 64) {
        uint64_t keep = (uint64_t)((double)N * (1.0 - e->cpu_frac));
        keep = keep / 16 * 16;
        if (keep < 16) keep = 16;
        np = keep < N ? keep : N;
    }
    p->npu_rows = np > 0xffffffffull ? 0xffffffffu : (uint32_t)np;
    const uint64_t nc = ceil_div64(np, e->nmax);
    p->nc = nc > 0xffffffffull ? 0xffffffffu : (uint32_t)nc;
}

// ---------------------------------------------------------------------------
// The deal

static double slice_cost(const orvex_npu *e, uint32_t rows, uint32_t width) {
    // The estimate is a part that grows with the bytes, where four bit codes take half a byte
    // each, plus a fixed part for the task, so a thin slice still weighs something in the deal.
    double mb = (double)rows * (double)width;
    if (e->w4) mb /= 2;
    return mb / 1e6 * 110.0 + deal_us_task();
}

// The core of slice (ks, c); the chosen core's running sum in `sum` grows
// by the slice's cost.
static uint32_t deal(const orvex_npu *e, double sum[2], uint32_t ks, uint32_t c, uint32_t nc, uint32_t rows,
                     uint32_t width) {
    // The result depends only on the arguments and the running sums. orvex_npu_add relies on that:
    // it deals once to count and again to place, and both passes must agree.
    if (e->ndev < 2) return 0;
    uint32_t core;
    // With deal_index set the slices alternate by position, whatever they cost. Otherwise the
    // lighter core takes the slice, and a tie goes to core 0.
    if (e->deal_index)
        core = (uint32_t)(((uint64_t)ks * nc + c) % 2);
    else
        core = sum[0] > sum[1] ? 1u : 0u;
    sum[core] += slice_cost(e, rows, width);
    return core;
}

// ---------------------------------------------------------------------------
// Weights

struct stage_ctx {
    orvex_npu *e;
    const npu_tensor *t;
    const orvex_mm_desc *desc;
    // row0 and k0 are the slice's top left corner in the whole tensor; the row numbers given to
    // pack_rows count from row0.
    uint32_t row0, k0, width;
};

// The code of row r, column c: the byte, or the sign-extended nibble.
static inline int code_at(const npu_tensor *t, const int8_t *row, uint64_t c) {
    if (!t->int4) return row[c];
    // Even columns sit in the low nibble and odd ones in the high. The byte 0xF3 gives 3 for
    // column 0 and 15 - 16 = -1 for column 1.
    const uint8_t b = (uint8_t)row[c / 2];
    const int v = (c & 1) ? b >> 4 : b & 15;
    return v >= 8 ? v - 16 : v;
}

// Unpacks and packs a range of the slice's rows, either the whole slice in one go or as a piece of
// a pool run. The ranges write separate rows of unpack_buf, so the workers need no lock there.
static void pack_rows(void *vctx, size_t first, size_t count) {
    const stage_ctx *ctx = (const stage_ctx *)vctx;
    const orvex_npu *e = ctx->e;
    const npu_tensor *t = ctx->t;
    const uint64_t stride = npu_q_stride_t(t);
    const uint32_t width = ctx->width;
    for (size_t i = first; i < first + count; i++) {
        const int8_t *row = t->codes + (ctx->row0 + i) * stride;
        // Rows lie in unpack_buf at the slice's own width with no padding, so the room needed is
        // rows times width, as check_cut measures it.
        uint8_t *dst = e->unpack_buf + i * width;
        for (uint32_t j = 0; j < width; j++) {
            const int v = code_at(t, row, (uint64_t)ctx->k0 + j);
            // Four bit codes keep their two's complement nibble, so -1 becomes 15. Eight bit codes
            // are shifted to unsigned, so -128 becomes 0 and 127 becomes 255.
            dst[j] = e->w4 ? (uint8_t)(v & 15) : (uint8_t)(v + 128);
        }
    }
    orvex_pack_weights_rows(&ctx->desc->shape, e->unpack_buf, e->stage_buf, (uint32_t)first, (uint32_t)count);
}

// ---------------------------------------------------------------------------
// Undoing a staging that failed part-way

struct stage_entry {
    uint32_t nslices;
    uint64_t slices_staged;
    double deal_sum[2];
    uint64_t deal_k;
};

// Also works on a half-made slice: orvex_npu_add clears the entry before filling it, so what was
// never made is still zero. Clearing it again here leaves no stale pointer to free twice.
static void release_slice(orvex_npu *e, npu_slice *s) {
    orvex_dev *d = s->core < e->ndev ? e->devices[s->core] : NULL;
    orvex_bo_free(d, &s->weight_bo);
    orvex_bo_free(d, &s->coef_bo);
    orvex_bo_free(d, &s->regcmd_bo);
    free(s->group_scales);
    memset(s, 0, sizeof *s);
}

// Releases every buffer and array made for slot `id` and its slices from
// index at->nslices up to `upto` (exclusive, the slice being made
// included), and puts the counts and the deal back.
static int stage_undo(orvex_npu *e, uint32_t id, const stage_entry *at, uint32_t upto) {
    // Callers pass nslices + 1 while a slice is being made, because the count only grows once a
    // slice is complete, and plain nslices once they all are. The return value is always -1, so a
    // caller can return it directly.
    if (upto > e->slice_cap) upto = e->slice_cap;
    for (uint32_t i = at->nslices; i < upto; i++) release_slice(e, &e->slices[i]);
    npu_tensor_slot *s = &e->slots[id];
    orvex_bo_free(e->devices[0], &s->out_bo[0]);
    if (e->ndev == 2) orvex_bo_free(e->devices[1], &s->out_bo[1]);
    free(s->cpu_codes);
    memset(s, 0, sizeof *s);
    e->nslices = at->nslices;
    e->slices_staged = at->slices_staged;
    e->deal_sum[0] = at->deal_sum[0];
    e->deal_sum[1] = at->deal_sum[1];
    e->deal_k = at->deal_k;
    return -1;
}

// ---------------------------------------------------------------------------
// Staging

// Refusals judged from the cut alone, before anything is made.
static const char *check_cut(const orvex_npu *e, const npu_tensor *t, const npu_stage_plan *p) {
    // Gives the reason as a pointer, or NULL when the cut is acceptable. Since nothing has been
    // allocated yet, a refusal here needs no undo.
    const uint64_t K = t->k;
    if (p->grouped && t->group < ORVEX_NPU_MIN_GROUP) return R_NARROW_GROUP;
    if (p->grouped && p->nk > e->kslice_room) return R_KROOM;
    // The products are taken in 64 bits, since two 32 bit counts could wrap and slip under the
    // limit. The first test is the limit for one tensor, the second what is left of the whole
    // table.
    if ((uint64_t)p->nk * p->nc > e->slices_per_tensor || (uint64_t)e->nslices + (uint64_t)p->nk * p->nc > e->slice_cap)
        return R_SLICE_ROOM;
    // No slice at all: a slot without tasks could never run (a job with no
    // task is refused at submit), so the tensor stays on the CPU.
    if (p->nk == 0 || p->nc == 0) return R_NO_WEIGHTS;
    // The bytes of unpack_buf, as the engine made it.
    const uint64_t unpack_bytes = (uint64_t)e->nmax * e->kmax * (e->kfit || e->kfit_wide ? 2u : 1u) + e->max_k;
    // The distinct slice shapes: the standard width and the last one, by
    // the full chunk height and the last one.
    const uint32_t widths[2] = {p->width, slice_k(e, t, K, p->nk, p->nk - 1)};
    // The zero counts were refused above, so nc - 1 cannot wrap. With 1000 rows and nmax = 384
    // there are three chunks, the full height is 384 and the last is 1000 - 768 = 232.
    const uint32_t rows[2] = {p->nc > 1 ? e->nmax : p->npu_rows,
                              p->npu_rows - (p->nc - 1) * e->nmax};
    // With a single slice or chunk only the last shape exists, so the loop starts at 1 and does
    // not judge a standard shape that is never staged.
    for (int a = p->nk > 1 ? 0 : 1; a < 2; a++)
        for (int b = p->nc > 1 ? 0 : 1; b < 2; b++) {
            const orvex_mm_shape sh = {1, widths[a], rows[b], e->w4, 2 * e->w4};
            if (e->w4) {
                // The packer leaves out the weights outside whole tiles.
                const uint64_t n2 = ((uint64_t)rows[b] + 1) & ~1ull;
                // An odd row count is first rounded up to even, so 47 rows pass as 48, while 46
                // are refused.
                if (n2 % 16 != 0 || orvex_k_eff(&sh) % 32 != 0) return R_TILES;
            }
            const uint64_t wb = orvex_weight_bytes(&sh);
            // Two host buffers are at stake: the packed form goes to stage_buf, the unpacked one
            // byte a code to unpack_buf.
            if (wb > e->stage_bytes || (uint64_t)rows[b] * widths[a] > unpack_bytes) return R_STAGE_ROOM;
        }
    return NULL;
}

// Returns the slot number, or -1 with the engine's slices, slots and deal as they were. The slot
// keeps the pointer to t, so the tensor must outlive it. stage_buf and unpack_buf are reused for
// each slice, so adds on one engine must not overlap.
int orvex_npu_add(orvex_npu *e, npu_tensor *t) {
    if (!e || !t) return -1;
    // 1.
    const double start = now_us();
    if (e->first_add_us == 0) e->first_add_us = start;
    orvex_note(t->name, t->rows, t->k);
    const uint64_t K = t->k, N = t->rows;
    const unsigned kq = (unsigned)(K > 0xffffffffull ? 0xffffffffu : K);
    const unsigned nq = (unsigned)(N > 0xffffffffull ? 0xffffffffu : N);
    // 2.
    if (e->retired) return whine(e, R_RETIRED, kq, nq);
    if (e->nslots >= e->slot_cap) return whine(e, R_SLOTS, kq, nq);
    if (N > e->max_n) return whine(e, R_WIDE_N, kq, nq);
    if (K > e->max_k) return whine(e, R_LONG_K, kq, nq);
    if (e->w4 && !t->int4) return whine(e, R_INT8_ON_4, kq, nq);
    if (!e->w4 && t->awq) return whine(e, R_AWQ_ON_8, kq, nq);
    const uint64_t G = t->group;
    // A group of zero, or one at least as wide as the row, passes as one scale a row. Past this
    // line a narrower group is certain to satisfy is_grouped, so the plan cannot quietly treat it
    // as ungrouped.
    if (G > 0 && G < K && (!e->w4 || K % G != 0 || G > e->kmax)) return whine(e, R_GROUP, kq, nq);
    // 3, 4.
    npu_stage_plan p;
    npu_stage_plan_of(e, t, &p);
    if (const char *why = check_cut(e, t, &p)) return whine(e, why, kq, nq);
    const uint32_t nk = p.nk, nc = p.nc, np = p.npu_rows;

    // Taken before the deal is reset below, so that a failed add also gives back the balance of
    // the previous K.
    stage_entry at = {e->nslices, e->slices_staged, {e->deal_sum[0], e->deal_sum[1]}, e->deal_k};
    // 5.
    if (e->deal_k != K) {
        // The running balance is shared by consecutive tensors with the same K and starts afresh
        // when K changes.
        e->deal_sum[0] = e->deal_sum[1] = 0;
        e->deal_k = K;
    }
    // 6.
    uint32_t count[2] = {0, 0};
    {
        // A rehearsal on a copy of the sums, to learn how many output slots each core needs before
        // its buffer is made. The loop order and the arguments must match the real deal below, or
        // a core could be given more slices than its buffer holds.
        double sum[2] = {e->deal_sum[0], e->deal_sum[1]};
        for (uint32_t ks = 0; ks < nk; ks++) {
            const uint32_t width = slice_k(e, t, K, nk, ks);
            for (uint32_t c = 0; c < nc; c++) {
                const uint32_t rows = np - c * e->nmax < e->nmax ? np - c * e->nmax : e->nmax;
                count[deal(e, sum, ks, c, nc, rows, width)]++;
            }
        }
    }
    // 7.
    const uint32_t id = e->nslots;
    npu_tensor_slot *slot = &e->slots[id];
    memset(slot, 0, sizeof *slot);
    const uint32_t out_rows = e->nmax < np ? e->nmax : np;
    // An output slot takes four bytes a row of the tallest chunk: 896 rows with nmax = 512 give
    // 2048 bytes. With the switch off the engine's widest stride is used instead.
    slot->out_stride = orvex_env_flag("ORVEX_NPU_OUT_FIT", 1) ? 4u * out_rows : e->out_stride_max;
    for (uint32_t d = 0; d < e->ndev; d++) {
        // The extra slot gives a core that was dealt no slices a buffer of real size. Three slices
        // at a stride of 2048 make 4 * 2048 + 4096 = 12288 bytes.
        const uint64_t bytes = (uint64_t)slot->out_stride * (count[d] + 1) + 4096;
        if (orvex_bo_alloc(e->devices[d], bytes, &slot->out_bo[d]) != 0) {
            stage_undo(e, id, &at, at.nslices);
            return whine(e, R_OUT_BO, kq, nq);
        }
    }
    // 8.
    const uint64_t stride = npu_q_stride_t(t);
    const uint64_t groups = p.grouped ? K / G : 1;
    uint32_t out_slot[2] = {0, 0};
    for (uint32_t ks = 0; ks < nk; ks++) {
        // 8.1
        const uint32_t width = slice_k(e, t, K, nk, ks);
        // The offset uses the standard width, not this slice's own, because the last slice may be
        // narrower or wider than those before it.
        const uint32_t k0 = ks * p.width;
        for (uint32_t c = 0; c < nc; c++) {
            const uint32_t row0 = c * e->nmax;
            const uint32_t rows = np - row0 < e->nmax ? np - row0 : e->nmax;
            const uint32_t core = deal(e, e->deal_sum, ks, c, nc, rows, width);
            orvex_dev *dev = e->devices[core];
            // 8.2
            orvex_note("staging a slice", rows, width);
            // 8.3
            npu_slice *s = &e->slices[e->nslices];
            memset(s, 0, sizeof *s);
            s->row0 = row0;
            s->k0 = k0;
            // Numbered separately for each core, so a core's outputs lie in its own buffer without
            // gaps, in staging order.
            s->out_slot = out_slot[core]++;
            s->core = core;
            // 8.4
            orvex_mm_desc *desc = &s->desc;
            desc->shape = {1, width, rows, e->w4, 2 * e->w4};
            // The tensor's own scales stay out of the job: the descriptor carries unit scales and
            // no channel scales.
            desc->in_scale = 1.0f;
            desc->w_scale = 1.0f;
            desc->ch_scales = NULL;
            desc->out_scale = 1.0f;
            desc->in_zero = 128;
            desc->coef_zero = 128;
            desc->out_zero = 0;
            desc->cbuf_window = orvex_env_present("ORVEX_CBUF_SWAP") ? 1u - core : core;
            desc->wide_out = 1;
            // 8.5
            const uint64_t wbytes = orvex_weight_bytes(&desc->shape);
            const uint64_t cbytes = orvex_coef_bytes(desc);
            // The chain stops at the first failure and the buffers after it stay zeroed, which is
            // the state release_slice expects of a half-made slice.
            if (orvex_bo_alloc(dev, wbytes + 4096, &s->weight_bo) != 0 ||
                orvex_bo_alloc(dev, cbytes + 4096, &s->coef_bo) != 0 ||
                orvex_bo_alloc(dev, 4096, &s->regcmd_bo) != 0) {
                fprintf(stderr, "orvex: this slice wanted %.1f MB of weights and %.1f MB of coefficients\n",
                        (double)wbytes / 1e6, (double)cbytes / 1e6);
                whine(e, R_BO, width, rows);
                return stage_undo(e, id, &at, e->nslices + 1);
            }
            // 8.6
            if (p.grouped) {
                s->group_scales = (float *)stage_alloc((uint64_t)rows * sizeof(float), 0);
                if (!s->group_scales) {
                    whine(e, R_GATHER, width, rows);
                    return stage_undo(e, id, &at, e->nslices + 1);
                }
                // The scales are stored row by row, one for each group, and a slice covers exactly
                // one group. With K = 128 and G = 32 there are 4 a row, so row 5 of the slice at
                // k0 = 64 reads index 5 * 4 + 2 = 22.
                for (uint32_t j = 0; j < rows; j++)
                    s->group_scales[j] = t->scales[(uint64_t)(row0 + j) * groups + k0 / G];
            }
            // 8.7
            desc->in_addr = (uint32_t)(e->in_bo[core].npu_addr + (uint64_t)ks * e->in_stride);
            // The addresses must be in the descriptor before the register stream is emitted from
            // it, so these buffers have to stay in place for as long as the stream is used.
            desc->w_addr = (uint32_t)s->weight_bo.npu_addr;
            desc->out_addr = (uint32_t)(slot->out_bo[core].npu_addr + (uint64_t)s->out_slot * slot->out_stride);
            desc->coef_addr = (uint32_t)s->coef_bo.npu_addr;
            // 8.8
            memset(e->stage_buf, 0, (size_t)wbytes);
            stage_ctx ctx = {e, t, desc, row0, k0, width};
            if (e->serial_pack)
                pack_rows(&ctx, 0, rows);
            else
                orvex_parallel_for(pack_rows, &ctx, rows);
            orvex_bo_prep(dev, &s->weight_bo, 1000000000ll);
            memcpy(s->weight_bo.map, e->stage_buf, (size_t)wbytes);
            orvex_bo_fini(dev, &s->weight_bo);
            // 8.9
            int32_t *bias = (int32_t *)stage_alloc((uint64_t)rows * sizeof(int32_t), 1);
            // Both arrays start at zero. The bias stays that way, and the row sums are filled only
            // for eight bit weights.
            int32_t *rowsum = (int32_t *)stage_alloc((uint64_t)rows * sizeof(int32_t), 1);
            if (!bias || !rowsum) {
                free(bias);
                free(rowsum);
                return stage_undo(e, id, &at, e->nslices + 1);
            }
            if (!e->w4) {
                for (uint32_t j = 0; j < rows; j++) {
                    const int8_t *row = t->codes + (uint64_t)(row0 + j) * stride;
                    int32_t sum = 0;
                    // Sums the signed codes of this slice's columns only, not the whole row and
                    // not the shifted bytes that pack_rows wrote.
                    for (uint32_t l = 0; l < width; l++) sum += code_at(t, row, (uint64_t)k0 + l);
                    rowsum[j] = sum;
                }
            }
            // An environment variable holds for the whole process, so it is set only around the
            // coefficient table and is gone again before the register stream is emitted.
            setenv("ORVEX_NO_LIFT", "1", 1);
            orvex_bo_prep(dev, &s->coef_bo, 1000000000ll);
            orvex_build_coefs(desc, bias, rowsum, s->coef_bo.map);
            orvex_bo_fini(dev, &s->coef_bo);
            unsetenv("ORVEX_NO_LIFT");
            free(bias);
            free(rowsum);
            // 8.10
            orvex_bo_prep(dev, &s->regcmd_bo, 1000000000ll);
            s->words = (uint32_t)orvex_emit_job(desc, (uint64_t *)s->regcmd_bo.map, ORVEX_STREAM_SLOT_WORDS);
            orvex_bo_fini(dev, &s->regcmd_bo);
            if (s->words == 0) {
                whine(e, R_EMPTY, width, rows);
                return stage_undo(e, id, &at, e->nslices + 1);
            }
            // 8.11
            e->nslices++;
            e->slices_staged++;
        }
    }
    // 9.
    slot->tensor = t;
    // The slices of a tensor are contiguous, chunks running fastest: slice (ks, c) is at
    // first_slice + ks * nc + c.
    slot->first_slice = at.nslices;
    slot->n_slices = nk * nc;
    slot->nchunks = nc;
    slot->kslices = nk;
    slot->npu_rows = np;
    for (uint32_t i = 0; i < slot->n_slices; i++) {
        const npu_slice *s = &e->slices[slot->first_slice + i];
        double mb = (double)s->desc.shape.k * (double)s->desc.shape.n / 1e6;
        if (e->w4) mb /= 2;
        // account_call reads these totals for each call, so the load of a core is worked out once
        // here.
        slot->core_slices[s->core]++;
        slot->core_mb[s->core] += mb;
    }
    // 11.
    if (np < N) {
        // A CPU share exists only for grouped tensors, which are four bit, so a row takes half a
        // byte a column. The copy drops whatever padding the source stride has.
        const uint64_t row_bytes = (K + 1) / 2;
        slot->cpu_codes = (uint8_t *)stage_alloc((N - np) * row_bytes, 0);
        if (!slot->cpu_codes) {
            whine(e, R_CPU_SHARE, kq, nq);
            return stage_undo(e, id, &at, e->nslices);
        }
        for (uint64_t r = np; r < N; r++)
            memcpy(slot->cpu_codes + (r - np) * row_bytes, t->codes + r * stride, (size_t)row_bytes);
    }
    // 12.
    slot->mb = (double)np * (double)K / 1e6;
    if (e->w4) slot->mb /= 2;
    const double end = now_us();
    e->add_us += end - start;
    if (e->kfit) {
        e->kfit_seen++;
        if (p.narrowed) e->kfit_narrowed++;
    }
    // 13.
    if ((id & 15) == 15) {
        // Runs from the first add to now, so the part not spent in this function, shown as
        // quantising, is everything the caller did in between.
        const double total = (end - e->first_add_us) / 1000;
        fprintf(stderr, "orvex NPU: %u tensors staged, %.0f ms of which %.0f ms adding and %.0f ms quantising\n",
                id + 1, total, e->add_us / 1000, total - e->add_us / 1000);
    }
    // 14.
    e->nslots++;
    // The slot was written at index id before nslots grew, so a failure on the way never showed a
    // half-filled slot in the count.
    return (int)id;
}

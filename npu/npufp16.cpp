// fp16 units: the unit record, its buffer plan and growth, the product
// groups with their caches and sentinels, the single product, the weight
// windows and the close report.
#include "npu/npufp16.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "core/env.h"
#include "core/pool.h"
#include "npu/regcmd.h"

// Runs float matrix products on the NPU as 16-bit half floats, with 32-bit results. A group goes
// through submit, which plans regions in five shared buffers, packs inputs, writes sentinels and
// starts the job, and then through wait, which fences, checks the sentinels and copies or keeps
// the results. Buffers pass between host and device by orvex_bo_prep and orvex_bo_fini, and the
// pending and held flags record who has the outputs. A generation number ties the cached
// coefficient tables, register streams and sentinels to the current buffers. After a failed wait
// the unit refuses further work.
#define FP16_SLOT_BYTES 4096u
// Regions in the weight, input, output and coefficient buffers start on multiples of this.
#define FP16_ALIGN 4096u
static const int64_t k_wait_ns = 1000000000;  // 1 s

// ---------------------------------------------------------------------------
// Switches

static int32_t g_pool = -1;      // ORVEX_FP16_POOL, read once
static int32_t g_vector = -1;    // ORVEX_FP16_PACK, read once
static int32_t g_fullscan = -1;  // ORVEX_FP16_FULLSCAN, read once

static int pool_on(void) { return orvex_env_flag_once(&g_pool, "ORVEX_FP16_POOL", 1); }
static int vector_on(void) { return orvex_env_flag_once(&g_vector, "ORVEX_FP16_PACK", 1); }
// Poisoning and reading must use the same mode: a full read over outputs poisoned only at the row
// heads would miss a row written in part. Reading the switch once keeps sentinels left by one
// group valid for the next.
static int fullscan_on(void) { return orvex_env_flag_once(&g_fullscan, "ORVEX_FP16_FULLSCAN", 0); }

// The monotonic clock does not jump when the wall clock is set, so stage differences cannot turn
// negative.
static double now_ms(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

// Rounds up to a multiple of a, which must not be zero: 5000 with a 4096 step gives 9095 / 4096 *
// 4096 = 8192. Zero stays zero, so an op with a weight window takes no room in the weight buffer.
static uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Submit saves this sum on entry, and wait subtracts it from the later sum to find the time no
// stage accounts for.
static double times_sum(const orvex_fp16 *u) {
    double s = 0;
    for (int i = 0; i < ORVEX_FP16_T_COUNT; i++) s += u->times[i];
    return s;
}

static orvex_mm_shape shape_of(uint32_t m, uint32_t k, uint32_t n) { return orvex_mm_shape{m, k, n, 2, 2}; }

// The descriptor of an fp16 product with its four addresses.
static orvex_mm_desc desc_of(uint32_t m, uint32_t k, uint32_t n, uint64_t in, uint64_t w, uint64_t out,
                             uint64_t coef) {
    orvex_mm_desc d;
    memset(&d, 0, sizeof d);
    d.shape = shape_of(m, k, n);
    // Addresses are cut to 32 bits here, so buffers must lie below 4 GiB. op_ok checks this for
    // weight windows.
    d.in_addr = (uint32_t)in;
    d.w_addr = (uint32_t)w;
    d.out_addr = (uint32_t)out;
    d.coef_addr = (uint32_t)coef;
    // Scales of one and zero points of zero leave the values as they are: fp16 products are not
    // quantized.
    d.in_scale = 1.0f;
    d.w_scale = 1.0f;
    d.ch_scales = NULL;
    d.out_scale = 1.0f;
    d.in_zero = 0;
    d.coef_zero = 0;
    d.out_zero = 0;
    d.cbuf_window = (uint32_t)orvex_cbuf_window();
    d.wide_out = 1;
    return d;
}

// ---------------------------------------------------------------------------
// Half floats, eight at a time

typedef uint32_t fv4u __attribute__((vector_size(16)));
typedef int32_t fv4i __attribute__((vector_size(16)));
typedef uint16_t fv4h __attribute__((vector_size(8)));

// The truncating conversion of orvex_float_to_half, four lanes.
static inline void f2h4(const float *x, uint16_t *h) {
    fv4u b;
    // Copying through memcpy lets x have any alignment, which the row offsets used by the callers
    // need.
    memcpy(&b, x, 16);
    fv4u sign = (b >> 16) & 0x8000u;
    // Moves the exponent from bias 127 to bias 15. For 1.0f the field is 127, so e is 15 and the
    // half is 15 << 10 = 0x3c00. The lanes are signed because small floats give a negative e.
    fv4i e = (fv4i)((b >> 23) & 0xffu) - 112;
    // Dropping the low 13 mantissa bits rounds toward zero, never to nearest.
    fv4u mant = (b >> 13) & 0x3ffu;
    fv4u normal = sign | ((fv4u)e << 10) | mant;
    fv4u inf = sign | 0x7c00u;
    // Vector comparisons give all ones or all zeros per lane, so the masks below pick a result
    // without branches. Magnitudes under 2^-14 become a signed zero, with no subnormal halves.
    fv4u tiny = (fv4u)(e <= 0);
    // An e of 31 or more becomes infinity: 65536.0f has field 143, so e is 31. A NaN has field 255
    // and also comes out as infinity.
    fv4u huge = (fv4u)(e > 30);
    fv4u r = (tiny & sign) | (~tiny & huge & inf) | (~tiny & ~huge & normal);
    fv4h out = __builtin_convertvector(r, fv4h);
    memcpy(h, &out, 8);
}

// With vector set, 19 values take two rounds of eight and three scalar steps. Both paths must give
// the same bits, or a value's result would depend on its position in the run.
static void f2h_run(const float *x, uint16_t *h, uint64_t n, int vector) {
    uint64_t j = 0;
    if (vector)
        for (; j + 8 <= n; j += 8) {
            f2h4(x + j, h + j);
            f2h4(x + j + 4, h + j + 4);
        }
    for (; j < n; j++) h[j] = orvex_float_to_half(x[j]);
}

// ---------------------------------------------------------------------------
// Plan

int orvex_fp16_make_plan(const orvex_fp16_op *ops, unsigned n, orvex_fp16_plan *plan) {
    // The plan's arrays are fixed at ORVEX_FP16_MAX_OPS entries, so a larger group is refused
    // before anything is indexed.
    if (!ops || !plan || n < 1 || n > ORVEX_FP16_MAX_OPS) return -1;
    orvex_fp16_plan p;
    memset(&p, 0, sizeof p);
    const uint64_t region_max = 0xffffffffull;  // a region beyond this fits no buffer
    for (unsigned i = 0; i < n; i++) {
        const orvex_fp16_op *op = &ops[i];
        if (op->m == 0 || op->k < 32 || op->n < 32) return -1;
        // Rows are packed K halves apart, and the stream describes a line
        // stride of K / 8 16-byte units: the two agree only when K is a
        // multiple of 8 (a single row has no stride).
        if (op->m >= 2 && op->k % 8 != 0) return -1;
        orvex_mm_shape s = shape_of(op->m, op->k, op->n);
        // The addresses can be zero because this descriptor only serves to ask for the size of the
        // coefficient table.
        orvex_mm_desc d = desc_of(op->m, op->k, op->n, 0, 0, 0, 0);
        // Windowed ops bring their own weight buffer, so they reserve nothing in the unit's.
        uint64_t wb = op->window ? 0 : orvex_weight_bytes(&s);
        uint64_t ib = (uint64_t)orvex_entries_per_row(&s) * op->m * 64;
        // Results are 4 bytes each: m = 10 and n = 100 need 4000 bytes, and the next op's output
        // then starts at offset 4096.
        uint64_t ob = (uint64_t)op->m * op->n * 4;
        uint64_t cb = orvex_coef_bytes(&d);
        if (wb > region_max || ib > region_max || ob > region_max || cb > region_max) return -1;
        p.w_off[i] = p.w_total;
        p.w_bytes[i] = wb;
        p.w_total += round_up(wb, FP16_ALIGN);
        p.in_off[i] = p.in_total;
        p.in_bytes[i] = ib;
        p.in_total += round_up(ib, FP16_ALIGN);
        p.out_off[i] = p.out_total;
        p.out_bytes[i] = ob;
        p.out_total += round_up(ob, FP16_ALIGN);
        // Ops with the same n and the same table size share one coefficient table. Ops with n of
        // 64, 64 and 128 need two tables if the first two have equal table sizes, and the second
        // op then points at the first one's table.
        unsigned t = 0;
        while (t < p.n_tables && !(p.table_n[t] == op->n && p.table_bytes[t] == cb)) t++;
        if (t == p.n_tables) {
            p.table_n[t] = op->n;
            p.table_off[t] = p.coef_total;
            p.table_bytes[t] = cb;
            p.coef_total += round_up(cb, FP16_ALIGN);
            p.n_tables++;
        }
        p.coef_off[i] = p.table_off[t];
        p.coef_bytes[i] = cb;
        if (op->n > p.max_n) p.max_n = op->n;
        // The totals are tested after each op. Each region was already limited to 32 bits, so
        // these 64-bit sums cannot wrap before the test.
        if (p.w_total > region_max || p.in_total > region_max || p.out_total > region_max ||
            p.coef_total > region_max)
            return -1;
    }
    // The caller's plan is written only after every op has passed, so a refusal leaves it as it
    // was.
    p.n_ops = n;
    *plan = p;
    return 0;
}

// ---------------------------------------------------------------------------
// Unit and growth

static orvex_fp16 *unit_new(orvex_dev *dev, uint32_t borrowed) {
    orvex_fp16 *u = (orvex_fp16 *)calloc(1, sizeof *u);
    if (!u) return NULL;
    u->dev = dev;
    u->borrowed = borrowed;
    return u;
}

orvex_fp16 *orvex_fp16_open(void) {
    orvex_dev *dev = orvex_open(NULL);
    if (!dev) return NULL;
    orvex_fp16 *u = unit_new(dev, 0);
    if (!u) orvex_close(dev);
    return u;
}

// The device stays the caller's: close leaves it open, and it must outlive the unit.
orvex_fp16 *orvex_fp16_open_on(orvex_dev *dev) {
    if (!dev) return NULL;
    return unit_new(dev, 1);
}

// Only the pointer is kept, so the string must live until close, where the report prints it.
void orvex_fp16_name(orvex_fp16 *u, const char *name) {
    if (u) u->name = name;
}

orvex_dev *orvex_fp16_device(const orvex_fp16 *u) { return u ? u->dev : NULL; }

// The records are cleared after freeing so that no old map or handle stays in the unit. On the
// first growth they are still all zero, so orvex_bo_free is relied on to accept such a record.
static void free_buffers(orvex_fp16 *u) {
    orvex_bo *b[5] = {&u->weights, &u->inputs, &u->outputs, &u->coefs, &u->streams};
    for (orvex_bo *x : b) {
        orvex_bo_free(u->dev, x);
        memset(x, 0, sizeof *x);
    }
}

// Waits for a pending group and drops its results: nothing is copied to the ops' y pointers. It
// returns the running count of groups dropped this way, or 0 when nothing was pending, so 0 does
// not tell whether the unit has failed.
uint64_t orvex_fp16_drain(orvex_fp16 *u) {
    if (!u || !u->pending) return 0;
    u->pending = 0;
    double t0 = now_ms();
    // A wait that fails leaves the buffer in the device's hands: nothing to
    // hand back, and the unit is not used again.
    if (orvex_bo_prep(u->dev, &u->outputs, k_wait_ns) == 0) orvex_bo_fini(u->dev, &u->outputs);
    else u->failed = 1;
    u->times[ORVEX_FP16_T_FENCE] += now_ms() - t0;
    u->held = 0;
    u->poisoned = 0;
    u->never_waited++;
    return u->never_waited;
}

// Grows the buffers to at least the given sizes. All five are reallocated
// together; their contents are not kept.
static int want(orvex_fp16 *u, uint64_t w, uint64_t i, uint64_t o, uint64_t c, uint64_t s) {
    // Nothing happens when all five sizes already fit, and so addresses, caches and sentinels
    // survive from one group to the next.
    if (u->cap_weights >= w && u->cap_inputs >= i && u->cap_outputs >= o && u->cap_coefs >= c &&
        u->cap_streams >= s)
        return 0;
    // The buffers about to be freed may still be the device's.
    if (u->pending) {
        orvex_fp16_drain(u);
        if (u->failed) return -1;
    }
    // Held results are lost here, and pointers obtained from orvex_fp16_out become invalid.
    if (u->held) {
        orvex_bo_fini(u->dev, &u->outputs);
        u->held = 0;
    }
    u->poisoned = 0;
    free_buffers(u);
    // Capacities only grow: with 8192 bytes of weights and a request for 4096, the new buffer
    // still has 8192. Alternating groups of different shapes thus settle on one set of sizes.
    if (w > u->cap_weights) u->cap_weights = w;
    if (i > u->cap_inputs) u->cap_inputs = i;
    if (o > u->cap_outputs) u->cap_outputs = o;
    if (c > u->cap_coefs) u->cap_coefs = c;
    if (s > u->cap_streams) u->cap_streams = s;
    // New buffers have new addresses and none of the old contents, so everything cached against
    // the old generation must stop matching.
    u->generation++;
    u->coef_count = 0;
    u->rc_count = 0;
    uint64_t caps[5] = {u->cap_weights, u->cap_inputs, u->cap_outputs, u->cap_coefs, u->cap_streams};
    orvex_bo *b[5] = {&u->weights, &u->inputs, &u->outputs, &u->coefs, &u->streams};
    for (int k = 0; k < 5; k++) {
        if (orvex_bo_alloc(u->dev, caps[k], b[k]) != 0 || !b[k]->map) {
            free_buffers(u);
            // With the capacities back at zero, the next call sees the buffers as too small and
            // tries again instead of using freed ones.
            u->cap_weights = u->cap_inputs = u->cap_outputs = u->cap_coefs = u->cap_streams = 0;
            return -1;
        }
    }
    return 0;
}

// The extra page keeps each size above zero, even for weights when every op has a window. The
// streams get one 4096-byte slot per op plus a spare.
static int want_plan(orvex_fp16 *u, const orvex_fp16_plan *p) {
    return want(u, p->w_total + FP16_ALIGN, p->in_total + FP16_ALIGN, p->out_total + FP16_ALIGN,
                p->coef_total + FP16_ALIGN, ((uint64_t)p->n_ops + 1) * FP16_SLOT_BYTES);
}

// Growing ahead of time keeps the allocation out of the first submit. It can drain a pending group
// and drop held results, as any growth does.
int orvex_fp16_reserve(orvex_fp16 *u, const orvex_fp16_op *ops, unsigned n) {
    if (!u || u->failed) return -1;
    orvex_fp16_plan p;
    if (orvex_fp16_make_plan(ops, n, &p) != 0) return -1;
    return want_plan(u, &p);
}

static void report(const orvex_fp16 *u) {
    const double *t = u->times;
    double a = times_sum(u);
    fprintf(stderr, "orvex fp16 %s: %llu calls, %llu submits, %llu refused; %.0f ms accounted\n",
            u->name ? u->name : "-", (unsigned long long)u->calls, (unsigned long long)u->submits,
            (unsigned long long)u->refused, a);
    // The percentages below divide by this sum, so a unit with no accounted time stops here.
    if (!(a > 0)) return;
    fprintf(stderr,
            "orvex fp16:  plan %.0f  wcopy %.0f  pack %.0f  psync %.0f  coefs %.0f  emit %.0f  poison %.0f  submit "
            "%.0f  fence %.0f  read %.0f  other %.0f ms\n",
            t[ORVEX_FP16_T_PLAN], t[ORVEX_FP16_T_WCOPY], t[ORVEX_FP16_T_PACK], t[ORVEX_FP16_T_PSYNC],
            t[ORVEX_FP16_T_COEFS], t[ORVEX_FP16_T_EMIT], t[ORVEX_FP16_T_POISON], t[ORVEX_FP16_T_SUBMIT],
            t[ORVEX_FP16_T_FENCE], t[ORVEX_FP16_T_READ], t[ORVEX_FP16_T_OTHER]);
    if (u->never_waited)
        fprintf(stderr, "orvex fp16:  %llu groups were submitted and never waited on\n",
                (unsigned long long)u->never_waited);
    if (u->rows_unwritten)
        fprintf(stderr, "orvex fp16:  %llu ROWS WERE NEVER WRITTEN by a job that wrote others\n",
                (unsigned long long)u->rows_unwritten);
    fprintf(stderr, "orvex fp16:  %.0f%% fence, %.0f%% weight copy, %.3f ms a call\n",
            t[ORVEX_FP16_T_FENCE] / a * 100.0, t[ORVEX_FP16_T_WCOPY] / a * 100.0, a / (double)u->calls);
    if (u->packed)
        fprintf(stderr, "orvex fp16:  pack %llu elements, %.2f ns each (%s arm)\n", (unsigned long long)u->packed,
                t[ORVEX_FP16_T_PACK] * 1e6 / (double)u->packed, vector_on() ? "vector" : "scalar");
    double f = t[ORVEX_FP16_T_FENCE];
    // MACs per millisecond divided by 1e9 are TMAC/s: 2e9 MACs in 4 ms of fence give 0.5.
    if (u->macs && f > 0)
        fprintf(stderr, "orvex fp16:  %.1f GMAC in %.0f ms of fence = %.3f TMAC/s, %.0f us a submit\n",
                (double)u->macs / 1e9, f, (double)u->macs / f / 1e9,
                u->submits ? f * 1000.0 / (double)u->submits : 0.0);
    if (u->poison_skipped || u->poison_written)
        fprintf(stderr, "orvex fp16:  the sentinels were already in the buffer for %llu of %llu groups\n",
                (unsigned long long)u->poison_skipped,
                (unsigned long long)(u->poison_skipped + u->poison_written));
    if (u->stream_rebuilds || u->stream_reuses)
        fprintf(stderr, "orvex fp16:  the register streams were already there for %llu of %llu groups\n",
                (unsigned long long)u->stream_reuses,
                (unsigned long long)(u->stream_rebuilds + u->stream_reuses));
    if (u->causal_zeroed && u->packed)
        fprintf(stderr, "orvex fp16:  %llu of them memset as the causal tail (%.0f%%)\n",
                (unsigned long long)u->causal_zeroed, (double)u->causal_zeroed * 100.0 / (double)u->packed);
}

void orvex_fp16_close(orvex_fp16 *u) {
    if (!u) return;
    // A group still pending is waited for: its buffers are the device's
    // until the job ends.
    orvex_fp16_drain(u);
    // At least one finished call is required because the report divides by the number of calls.
    if (orvex_env_flag("ORVEX_STAGES", 0) && u->calls > 0) report(u);
    if (u->held) {
        orvex_bo_fini(u->dev, &u->outputs);
        u->held = 0;
    }
    free_buffers(u);
    if (!u->borrowed) orvex_close(u->dev);
    free(u);
}

// ---------------------------------------------------------------------------
// Host-side stages

void fp16_pack_ops(void *ctx, size_t first, size_t count) {
    orvex_fp16_stage *s = (orvex_fp16_stage *)ctx;
    for (size_t i = first; i < first + count; i++) {
        const orvex_fp16_op *op = &s->ops[i];
        uint16_t *dst = (uint16_t *)(s->base + s->plan->in_off[i]);
        uint64_t k = op->k, m = op->m;
        // Counts are in halves, two bytes each. The region's size caps the total, so no row is
        // written beyond the planned bytes.
        uint64_t total = s->plan->in_bytes[i] / 2;
        if (m * k < total) total = m * k;
        uint64_t written = 0, zeroed = 0;
        if (op->fill) {
            for (uint64_t r = 0; r < m && written < total; r++) {
                uint64_t len = total - written < k ? total - written : k;
                uint64_t c = len;
                // Row r keeps its first r + causal_base values and the rest become zeros. With
                // causal_base 5 and k 32, row 0 keeps 5 and zeroes 27, row 1 keeps 6, and from row
                // 27 on the whole row is kept. A base of 0 turns this off.
                if (op->causal_base && r + op->causal_base < len) c = r + op->causal_base;
                if (c < len) memset(dst + written + c, 0, (size_t)(len - c) * 2);
                zeroed += len - c;
                // The callback gets c, the number of values to produce. The causal tail is already
                // zeroed by then, so a callback writing more than c values would overwrite it.
                op->fill(op->fill_ctx, dst + written, (unsigned)i, (unsigned)r, (unsigned)c);
                written += len;
            }
        } else if ((op->x_stride == 0 || op->x_stride == op->k) && op->causal_base == 0) {
            f2h_run(op->x, dst, total, (int)s->vector);
            written = total;
        } else {
            // A stride of 0 means rows k floats apart.
            uint64_t stride = op->x_stride ? op->x_stride : k;
            for (uint64_t r = 0; r < m && written < total; r++) {
                uint64_t len = total - written < k ? total - written : k;
                uint64_t c = len;
                if (op->causal_base && r + op->causal_base < len) c = r + op->causal_base;
                f2h_run(op->x + r * stride, dst + written, c, (int)s->vector);
                if (c < len) memset(dst + written + c, 0, (size_t)(len - c) * 2);
                zeroed += len - c;
                written += len;
            }
        }
        // Clears the rest of the region up to its page end, so no values of an earlier group
        // remain there. The rounded end lies inside the buffer because the plan rounds its totals
        // the same way.
        uint64_t end = round_up(s->plan->in_bytes[i], FP16_ALIGN) / 2;
        if (written < end) memset(dst + written, 0, (size_t)(end - written) * 2);
        s->packed[i] = written;
        s->zeroed[i] = zeroed;
    }
}

// The release path poisons from saved sizes and has no ops array, so the m_of and n_of arrays take
// precedence when set.
static uint32_t op_m(const orvex_fp16_stage *s, size_t i) { return s->m_of ? s->m_of[i] : s->ops[i].m; }
static uint32_t op_n(const orvex_fp16_stage *s, size_t i) { return s->n_of ? s->n_of[i] : s->ops[i].n; }

// Marks the outputs so that the read can tell which rows the device wrote. The default marks just
// the first word of each row, which costs m writes instead of m * n.
void fp16_poison_ops(void *ctx, size_t first, size_t count) {
    orvex_fp16_stage *s = (orvex_fp16_stage *)ctx;
    for (size_t i = first; i < first + count; i++) {
        uint32_t *w = (uint32_t *)(s->base + s->plan->out_off[i]);
        uint64_t m = op_m(s, i), n = op_n(s, i);
        if (s->fullscan) {
            for (uint64_t j = 0; j < m * n; j++) w[j] = ORVEX_FP16_SENTINEL;
        } else {
            for (uint64_t r = 0; r < m; r++) w[r * n] = ORVEX_FP16_SENTINEL;
        }
    }
}

void fp16_read_ops(void *ctx, size_t first, size_t count) {
    orvex_fp16_stage *s = (orvex_fp16_stage *)ctx;
    for (size_t i = first; i < first + count; i++) {
        const orvex_fp16_op *op = &s->ops[i];
        const uint32_t *w = (const uint32_t *)(s->base + s->plan->out_off[i]);
        uint64_t m = op->m, n = op->n;
        uint64_t written = 0;
        if (s->fullscan) {
            // Every word was poisoned: a row counts as written only when
            // none of its words still holds the sentinel.
            for (uint64_t r = 0; r < m; r++) {
                const uint32_t *row = w + r * n;
                uint64_t j = 0;
                while (j < n && row[j] != ORVEX_FP16_SENTINEL) j++;
                if (j == n) written++;
            }
        } else {
            for (uint64_t r = 0; r < m; r++)
                if (w[r * n] != ORVEX_FP16_SENTINEL) written++;
        }
        // An op counts as unwritten only when none of its rows were written. With 3 of 4 rows
        // present, missing is 1 and the op is still delivered.
        s->missing[i] = (uint32_t)(m - written);
        s->unwritten[i] = m * n == 0 || written == 0;
        s->kept[i] = 0;
        if (s->unwritten[i]) continue;
        // Results go to y if the op has one, with a y_stride of 0 meaning rows n floats apart.
        // Otherwise the op is marked kept, and wait leaves the output buffer with the host for
        // orvex_fp16_out.
        if (op->y) {
            uint64_t ys = op->y_stride ? op->y_stride : n;
            if (ys == n) memcpy(op->y, w, (size_t)(m * n) * 4);
            else
                for (uint64_t r = 0; r < m; r++) memcpy(op->y + r * ys, w + r * n, (size_t)n * 4);
        } else {
            s->kept[i] = 1;
        }
    }
}

// Both ways return only after the whole range is done as far as the callers are concerned: they
// use the stage's per-op counters right after this call.
static void run_stage(orvex_range_fn fn, orvex_fp16_stage *s, unsigned n) {
    if (pool_on()) orvex_parallel_for(fn, s, n);
    else fn(s, 0, n);
}

// ---------------------------------------------------------------------------
// Groups

// Checks an op against the rules of a group: an input, weights, and a
// window that fits.
static int op_ok(const orvex_fp16_op *op) {
    if (!op->x && !op->fill) return 0;
    if (!op->host_w && !op->window) return 0;
    if (op->window) {
        const orvex_fp16_weights *w = op->window;
        // The descriptor holds 32-bit addresses, so a window above that range cannot be used.
        if (!w->bo.map || !w->bo.handle || w->bo.npu_addr > 0xffffffffull) return 0;
        // A window fits only its current k, but an op may use fewer of its n. A narrower n must be
        // a multiple of 16: with a window of n = 128, ops with n = 64 pass and ops with n = 72 do
        // not.
        if (w->k != op->k || op->n > w->n) return 0;
        if (op->n != w->n && op->n % 16 != 0) return 0;
    }
    return 1;
}

// Ends a stage: its elapsed milliseconds go to stage `which`.
static void stage_end(orvex_fp16 *u, int which, double *t) {
    double now = now_ms();
    u->times[which] += now - *t;
    *t = now;
}

// On success the job is running and the group must be finished with orvex_fp16_matmul_group_wait.
// Another submit before that drains it and drops its results. Returns -1 if the group was refused
// or could not be started.
int orvex_fp16_matmul_group_submit(orvex_fp16 *u, const orvex_fp16_op *ops, unsigned n) {
    if (!u) return -1;
    if (u->failed) return -1;
    double start = now_ms(), t = start;
    double stage_at_start = times_sum(u);
    // The sentinels poison-and-release left are tested against the value
    // the unit had on entry.
    uint32_t was_poisoned = u->poisoned;
    uint32_t poison_gen = u->poison_gen;

    // 1. Clear the way.
    if (u->pending) {
        orvex_fp16_drain(u);
        if (u->failed) {
            stage_end(u, ORVEX_FP16_T_PLAN, &t);
            return -1;
        }
    } else if (u->held) {
        orvex_bo_fini(u->dev, &u->outputs);
    }
    u->held = 0;
    u->poisoned = 0;

    // 2. Plan and check.
    orvex_fp16_plan plan;
    int ok = orvex_fp16_make_plan(ops, n, &plan) == 0;
    // op_ok reads the ops only if the plan succeeded, which also rules out a NULL array and a
    // count out of range.
    for (unsigned i = 0; ok && i < n; i++) ok = op_ok(&ops[i]);
    if (!ok) {
        u->refused++;
        stage_end(u, ORVEX_FP16_T_PLAN, &t);
        return -1;
    }

    // 3. Grow.
    if (want_plan(u, &plan) != 0) {
        stage_end(u, ORVEX_FP16_T_PLAN, &t);
        return -1;
    }

    // 4. Are the sentinels already in place?
    int skip = was_poisoned && poison_gen == u->generation && plan.n_ops == u->last.n_ops;
    for (unsigned i = 0; skip && i < n; i++)
        skip = plan.out_off[i] == u->last.out_off[i] && ops[i].m == u->held_m[i] && ops[i].n == u->held_n[i];
    if (skip) u->poison_skipped++;
    else u->poison_written++;
    stage_end(u, ORVEX_FP16_T_PLAN, &t);

    // Collects errors from handing buffers back. They are tested together after step 10, before
    // anything is submitted.
    int rc = 0;
    // 5. Weight copy.
    int any_host = 0;
    // A group made only of windowed ops skips the copy and never touches the weight buffer.
    for (unsigned i = 0; i < n; i++) any_host |= !ops[i].window;
    if (any_host) {
        if (orvex_bo_prep(u->dev, &u->weights, k_wait_ns) != 0) {
            u->failed = 1;
            return -1;
        }
        for (unsigned i = 0; i < n; i++)
            if (!ops[i].window) memcpy((uint8_t *)u->weights.map + plan.w_off[i], ops[i].host_w, plan.w_bytes[i]);
        rc |= orvex_bo_fini(u->dev, &u->weights);
        stage_end(u, ORVEX_FP16_T_WCOPY, &t);
    }

    // 6. Inputs.
    if (orvex_env_flag("ORVEX_FP16_IN_PREP", 0)) {
        if (orvex_bo_prep(u->dev, &u->inputs, k_wait_ns) != 0) {
            u->failed = 1;
            return -1;
        }
        stage_end(u, ORVEX_FP16_T_PSYNC, &t);
    }
    orvex_fp16_stage st;
    memset(&st, 0, sizeof st);
    st.plan = &plan;
    st.ops = ops;
    st.base = (uint8_t *)u->inputs.map;
    st.fullscan = (uint32_t)fullscan_on();
    st.vector = (uint32_t)vector_on();
    run_stage(fp16_pack_ops, &st, n);
    for (unsigned i = 0; i < n; i++) {
        u->packed += st.packed[i];
        u->causal_zeroed += st.zeroed[i];
    }
    stage_end(u, ORVEX_FP16_T_PACK, &t);
    rc |= orvex_bo_fini(u->dev, &u->inputs);
    stage_end(u, ORVEX_FP16_T_PSYNC, &t);

    // 7. Descriptors.
    orvex_mm_desc desc[ORVEX_FP16_MAX_OPS];
    for (unsigned i = 0; i < n; i++) {
        const orvex_fp16_op *op = &ops[i];
        uint64_t w = op->window ? op->window->bo.npu_addr : u->weights.npu_addr + plan.w_off[i];
        desc[i] = desc_of(op->m, op->k, op->n, u->inputs.npu_addr + plan.in_off[i], w,
                          u->outputs.npu_addr + plan.out_off[i], u->coefs.npu_addr + plan.coef_off[i]);
    }

    // 8. Coefficient tables.
    int coefs_same = u->coef_count && u->coef_gen == u->generation && u->coef_count == plan.n_tables;
    for (unsigned t2 = 0; coefs_same && t2 < plan.n_tables; t2++)
        coefs_same = u->coef_n[t2] == plan.table_n[t2] && u->coef_off[t2] == plan.table_off[t2] &&
                     u->coef_bytes[t2] == plan.table_bytes[t2];
    if (!coefs_same) {
        if (orvex_bo_prep(u->dev, &u->coefs, k_wait_ns) != 0) {
            u->failed = 1;
            return -1;
        }
        for (unsigned t2 = 0; t2 < plan.n_tables; t2++) {
            // Several ops can share a table; the first one that points at it supplies the
            // descriptor. The search ends because each table was added for some op of this plan.
            unsigned i = 0;
            while (plan.coef_off[i] != plan.table_off[t2]) i++;
            orvex_build_coefs(&desc[i], NULL, NULL, (uint8_t *)u->coefs.map + plan.table_off[t2]);
            u->coef_n[t2] = plan.table_n[t2];
            u->coef_off[t2] = plan.table_off[t2];
            u->coef_bytes[t2] = plan.table_bytes[t2];
        }
        rc |= orvex_bo_fini(u->dev, &u->coefs);
        u->coef_count = plan.n_tables;
        u->coef_gen = u->generation;
        stage_end(u, ORVEX_FP16_T_COEFS, &t);
    }

    // 9. Register streams.
    int reuse = orvex_env_flag("ORVEX_FP16_REGCACHE", 1) && u->rc_count && u->rc_gen == u->generation &&
                u->rc_count == n;
    for (unsigned i = 0; reuse && i < n; i++)
        reuse = u->rc_m[i] == ops[i].m && u->rc_k[i] == ops[i].k && u->rc_n[i] == ops[i].n &&
                u->rc_in[i] == desc[i].in_addr && u->rc_out[i] == desc[i].out_addr &&
                u->rc_coef[i] == desc[i].coef_addr;
    int stream_prep = 0;
    if (reuse) {
        for (unsigned i = 0; reuse && i < n; i++) {
            if (u->rc_w[i] == desc[i].w_addr) continue;
            // The stream buffer is taken from the device only when the first change is needed, and
            // only once; a later rebuild uses the same hold.
            if (!stream_prep) {
                if (orvex_bo_prep(u->dev, &u->streams, k_wait_ns) != 0) {
                    u->failed = 1;
                    return -1;
                }
                stream_prep = 1;
            }
            uint64_t *slot = (uint64_t *)((uint8_t *)u->streams.map + (uint64_t)i * FP16_SLOT_BYTES);
            // Exactly one place must have been patched. Any other count drops the cached streams,
            // and all of them are emitted again below.
            if (orvex_patch_weight_addr(slot, u->rc_words[i], desc[i].w_addr) != 1) reuse = 0;
            else u->rc_w[i] = desc[i].w_addr;
        }
    }
    if (!reuse) {
        if (!stream_prep) {
            if (orvex_bo_prep(u->dev, &u->streams, k_wait_ns) != 0) {
                u->failed = 1;
                return -1;
            }
            stream_prep = 1;
        }
        // Emptied first, so that an emit failing halfway leaves no cache entry describing
        // half-rewritten slots.
        u->rc_count = 0;
        for (unsigned i = 0; i < n; i++) {
            // Each op has its own fixed slot: op 2 starts at byte 8192. The task addresses in step
            // 11 use the same spacing.
            uint64_t *slot = (uint64_t *)((uint8_t *)u->streams.map + (uint64_t)i * FP16_SLOT_BYTES);
            uint64_t words = orvex_emit_job(&desc[i], slot, ORVEX_STREAM_SLOT_WORDS);
            if (words == 0) {
                orvex_bo_fini(u->dev, &u->streams);
                stage_end(u, ORVEX_FP16_T_EMIT, &t);
                return -1;
            }
            u->rc_m[i] = ops[i].m;
            u->rc_k[i] = ops[i].k;
            u->rc_n[i] = ops[i].n;
            u->rc_in[i] = desc[i].in_addr;
            u->rc_out[i] = desc[i].out_addr;
            u->rc_w[i] = desc[i].w_addr;
            u->rc_coef[i] = desc[i].coef_addr;
            u->rc_words[i] = words;
        }
        u->rc_count = n;
        u->rc_gen = u->generation;
        u->stream_rebuilds++;
    } else {
        u->stream_reuses++;
    }
    // The device reads the streams from what was handed back.
    if (stream_prep) rc |= orvex_bo_fini(u->dev, &u->streams);
    stage_end(u, ORVEX_FP16_T_EMIT, &t);

    // 10. Sentinels.
    if (!skip) {
        if (orvex_bo_prep(u->dev, &u->outputs, k_wait_ns) != 0) {
            u->failed = 1;
            return -1;
        }
        st.base = (uint8_t *)u->outputs.map;
        st.m_of = NULL;
        st.n_of = NULL;
        run_stage(fp16_poison_ops, &st, n);
        rc |= orvex_bo_fini(u->dev, &u->outputs);
        stage_end(u, ORVEX_FP16_T_POISON, &t);
    }
    // A buffer the device did not take back would run the job on stale data.
    if (rc) return -1;

    // 11. The job.
    orvex_task tasks[ORVEX_FP16_MAX_OPS];
    uint32_t in_h[3 + ORVEX_FP16_MAX_OPS];
    uint32_t n_in = 0;
    in_h[n_in++] = u->inputs.handle;
    in_h[n_in++] = u->weights.handle;
    in_h[n_in++] = u->coefs.handle;
    for (unsigned i = 0; i < n; i++) {
        tasks[i].regcmd = (uint32_t)(u->streams.npu_addr + (uint64_t)i * FP16_SLOT_BYTES);
        tasks[i].count = (uint32_t)u->rc_words[i];
        if (!ops[i].window) continue;
        uint32_t h = ops[i].window->bo.handle;
        // Ops sharing a window list its handle once. The search starts after the three fixed
        // handles, and the array has room for one more handle per op, so it cannot overflow.
        uint32_t j = 3;
        while (j < n_in && in_h[j] != h) j++;
        if (j == n_in) in_h[n_in++] = h;
    }
    uint32_t out_h[1] = {u->outputs.handle};
    orvex_job_desc jobs[ORVEX_FP16_MAX_OPS];
    uint32_t n_jobs;
    const char *split = getenv("ORVEX_FP16_JOBS");
    if (split && strcmp(split, "split") == 0) {
        // In split mode each op becomes a job of its own, but every job lists all the inputs and
        // the shared output buffer. Otherwise one job carries all the tasks.
        for (unsigned i = 0; i < n; i++) jobs[i] = orvex_job_desc{&tasks[i], 1, in_h, n_in, out_h, 1};
        n_jobs = n;
    } else {
        jobs[0] = orvex_job_desc{tasks, n, in_h, n_in, out_h, 1};
        n_jobs = 1;
    }
    int src = orvex_submit_jobs(u->dev, jobs, n_jobs);
    stage_end(u, ORVEX_FP16_T_SUBMIT, &t);
    if (src != 0) return -1;

    // 12. Pending.
    u->submits++;
    for (unsigned i = 0; i < n; i++) u->macs += (uint64_t)ops[i].m * ops[i].k * ops[i].n;
    u->pplan = plan;
    // The ops are copied, so the caller's array may go away after submit. What they point to is
    // not copied: each y must stay valid until the wait.
    memcpy(u->pops, ops, n * sizeof *ops);
    u->pn = n;
    u->pmode = st.vector;
    u->pending = 1;
    // Wait uses these two values to work out the time that belongs to no stage.
    u->submit_start_ms = start;
    u->submit_stage_ms = stage_at_start;
    return 0;
}

// Finishes the pending group. It returns 0 only if every op had output; ops that did are still
// delivered when another did not. Without a pending group it returns -1.
int orvex_fp16_matmul_group_wait(orvex_fp16 *u) {
    if (!u || !u->pending) return -1;
    // Cleared before the wait, so a failed one is not waited for again by a drain or by close.
    u->pending = 0;
    unsigned n = u->pn;
    double t = now_ms();
    int prc = orvex_bo_prep(u->dev, &u->outputs, k_wait_ns);
    stage_end(u, ORVEX_FP16_T_FENCE, &t);
    if (prc != 0) {
        // The job did not end in time, or failed: nothing of it is read,
        // and the unit takes no more groups.
        u->failed = 1;
        u->refused += n;
        return -1;
    }
    orvex_fp16_stage st;
    memset(&st, 0, sizeof st);
    st.plan = &u->pplan;
    st.ops = u->pops;
    st.base = (uint8_t *)u->outputs.map;
    st.fullscan = (uint32_t)fullscan_on();
    st.vector = u->pmode;
    run_stage(fp16_read_ops, &st, n);
    unsigned unwritten = 0, kept = 0;
    for (unsigned i = 0; i < n; i++) {
        u->rows_unwritten += st.missing[i];
        unwritten += st.unwritten[i];
        kept += st.kept[i];
        // The sizes outlive the ops here, since poison-and-release and the next submit's sentinel
        // check need them.
        u->held_m[i] = u->pops[i].m;
        u->held_n[i] = u->pops[i].n;
    }
    u->last = u->pplan;
    // One kept op is enough to hold the whole output buffer until a release, a growth, the next
    // product or close.
    if (kept) {
        u->held = 1;
    } else {
        u->held = 0;
        orvex_bo_fini(u->dev, &u->outputs);
    }
    stage_end(u, ORVEX_FP16_T_READ, &t);
    // Time from submit entry to here, less what the stages gained meanwhile: 12 ms elapsed with 11
    // ms in stages leaves 1 ms. Whatever the caller did between submit and wait falls in here too.
    double other = (t - u->submit_start_ms) - (times_sum(u) - u->submit_stage_ms);
    if (other > 0) u->times[ORVEX_FP16_T_OTHER] += other;
    if (unwritten) {
        u->refused += unwritten;
        return -1;
    }
    u->calls += n;
    return 0;
}

int orvex_fp16_matmul_group(orvex_fp16 *u, const orvex_fp16_op *ops, unsigned n) {
    if (orvex_fp16_matmul_group_submit(u, ops, n) != 0) return -1;
    return orvex_fp16_matmul_group_wait(u);
}

// The pointer reads the device buffer directly and is good only while the results are held. The
// offset is in bytes from the start of the output buffer. NULL means nothing is held or i is
// beyond the last group.
const float *orvex_fp16_out(const orvex_fp16 *u, unsigned i, uint64_t *offset) {
    if (!u || !u->held || i >= u->last.n_ops || !u->outputs.map) return NULL;
    if (offset) *offset = u->last.out_off[i];
    return (const float *)((const uint8_t *)u->outputs.map + u->last.out_off[i]);
}

const float *orvex_fp16_out_w(const orvex_fp16 *u, unsigned i) { return orvex_fp16_out(u, i, NULL); }

// Hands kept results back without sentinels, so the next group has to write its own. With nothing
// held it does nothing and returns 0.
int orvex_fp16_release(orvex_fp16 *u) {
    if (!u || !u->held) return 0;
    int rc = orvex_bo_fini(u->dev, &u->outputs);
    u->held = 0;
    u->poisoned = 0;
    return rc;
}

// Writes the next group's sentinels while the host still has the buffer. If that group has the
// same output layout, its submit can skip step 10 with its extra prep and fini.
void orvex_fp16_poison_and_release(orvex_fp16 *u) {
    if (!u || !u->held) return;
    double t = now_ms();
    orvex_fp16_stage st;
    memset(&st, 0, sizeof st);
    st.plan = &u->last;
    st.ops = NULL;
    st.m_of = u->held_m;
    st.n_of = u->held_n;
    st.base = (uint8_t *)u->outputs.map;
    st.fullscan = (uint32_t)fullscan_on();
    run_stage(fp16_poison_ops, &st, u->last.n_ops);
    int rc = orvex_bo_fini(u->dev, &u->outputs);
    u->held = 0;
    // The sentinels count only for the buffers they were written into.
    u->poisoned = rc == 0;
    u->poison_gen = u->generation;
    stage_end(u, ORVEX_FP16_T_POISON, &t);
}

// ---------------------------------------------------------------------------
// Single product

int orvex_fp16_matmul(orvex_fp16 *u, const float *x, unsigned m, unsigned k, unsigned n, const void *w, float *y) {
    if (!u) return -1;
    if (!x || !w || !y || m == 0 || k < 32 || n < 32 || (m >= 2 && k % 8 != 0)) {
        u->refused++;
        return -1;
    }
    if (u->failed) return -1;
    // Its buffers are the group's: a pending group is waited for first.
    if (u->pending) {
        orvex_fp16_drain(u);
        if (u->failed) return -1;
    }
    if (u->held) orvex_bo_fini(u->dev, &u->outputs);
    u->held = 0;
    u->poisoned = 0;
    orvex_mm_shape s = shape_of(m, k, n);
    orvex_mm_desc d0 = desc_of(m, k, n, 0, 0, 0, 0);
    uint64_t wb = orvex_weight_bytes(&s);
    uint64_t ib = ((uint64_t)m * orvex_entries_per_row(&s) + 64) * 64;
    uint64_t ob = ((uint64_t)m * n + 1024) * 4;
    uint64_t cb = orvex_coef_bytes(&d0);
    if (wb > 0xffffffffull || ib > 0xffffffffull || ob > 0xffffffffull) {
        u->refused++;
        return -1;
    }
    if (want(u, wb + FP16_ALIGN, ib, ob, cb + FP16_ALIGN, FP16_SLOT_BYTES) != 0) return -1;
    orvex_mm_desc d = desc_of(m, k, n, u->inputs.npu_addr, u->weights.npu_addr, u->outputs.npu_addr,
                              u->coefs.npu_addr);
    int rc = 0;
    orvex_bo *pre[4] = {&u->weights, &u->inputs, &u->coefs, &u->streams};
    for (orvex_bo *b : pre)
        if (orvex_bo_prep(u->dev, b, k_wait_ns) != 0) {
            u->failed = 1;
            return -1;
        }
    memcpy(u->weights.map, w, (size_t)wb);
    uint64_t in_used = (uint64_t)m * orvex_entries_per_row(&s) * 64;
    // The region is cleared before packing, so whatever lies beyond the m * k packed halves is
    // zero rather than left over from an earlier product.
    memset(u->inputs.map, 0, (size_t)in_used);
    f2h_run(x, (uint16_t *)u->inputs.map, (uint64_t)m * k, vector_on());
    orvex_build_coefs(&d, NULL, NULL, u->coefs.map);
    // This product wrote its table and stream at the start of the shared buffers, so the next
    // group must not take them for its own.
    u->coef_count = 0;
    u->rc_count = 0;
    uint64_t words = orvex_emit_job(&d, (uint64_t *)u->streams.map, ORVEX_STREAM_SLOT_WORDS);
    // All four buffers go back to the device even when no stream was emitted, so a refusal leaves
    // none with the host.
    for (orvex_bo *b : pre) rc |= orvex_bo_fini(u->dev, b);
    if (words == 0 || rc) {
        u->refused++;
        return -1;
    }
    if (orvex_bo_prep(u->dev, &u->outputs, k_wait_ns) != 0) {
        u->failed = 1;
        return -1;
    }
    uint32_t *o = (uint32_t *)u->outputs.map;
    uint64_t mn = (uint64_t)m * n;
    // Every word is marked here, whatever the full-scan switch says.
    for (uint64_t i = 0; i < mn; i++) o[i] = ORVEX_FP16_SENTINEL;
    if (orvex_bo_fini(u->dev, &u->outputs) != 0) {
        u->refused++;
        return -1;
    }
    uint32_t in_h[3] = {u->inputs.handle, u->weights.handle, u->coefs.handle};
    uint32_t out_h[1] = {u->outputs.handle};
    if (orvex_submit(u->dev, &u->streams, (uint32_t)words, in_h, 3, out_h, 1) != 0) {
        u->refused++;
        return -1;
    }
    u->submits++;
    u->macs += mn * k;
    // This prep is the fence: it returns once the job is done with the outputs, or fails after the
    // timeout.
    if (orvex_bo_prep(u->dev, &u->outputs, k_wait_ns) != 0) {
        u->failed = 1;
        u->refused++;
        return -1;
    }
    // Stops at the first word that changed, so after a normal run it looks at very little. Only an
    // output still full of sentinels is refused, and y is then left untouched.
    uint64_t i = 0;
    while (i < mn && o[i] == ORVEX_FP16_SENTINEL) i++;
    int written = i < mn;
    if (written) memcpy(y, o, (size_t)mn * 4);
    orvex_bo_fini(u->dev, &u->outputs);
    if (!written) {
        u->refused++;
        return -1;
    }
    u->calls++;
    return 0;
}

// ---------------------------------------------------------------------------
// Counters

void orvex_fp16_stats(const orvex_fp16 *u, uint64_t *calls, uint64_t *refused) {
    if (calls) *calls = u ? u->calls : 0;
    if (refused) *refused = u ? u->refused : 0;
}

uint64_t orvex_fp16_submits(const orvex_fp16 *u) { return u ? u->submits : 0; }

uint64_t orvex_fp16_rows_unwritten(const orvex_fp16 *u) { return u ? u->rows_unwritten : 0; }

int orvex_fp16_failed(const orvex_fp16 *u) { return u ? (int)u->failed : 0; }

void orvex_fp16_get_times(const orvex_fp16 *u, double *times) {
    if (!times) return;
    for (int i = 0; i < ORVEX_FP16_T_COUNT; i++) times[i] = u ? u->times[i] : 0.0;
}

// ---------------------------------------------------------------------------
// Weight windows

uint64_t orvex_fp16_wbytes(unsigned k, unsigned n) {
    orvex_mm_shape s = shape_of(1, k, n);
    return orvex_weight_bytes(&s);
}

// Gives the place of one weight in the device's layout, or -1 when the layout has none for that
// row and column.
long orvex_fp16_woffset(unsigned k, unsigned n, unsigned row, unsigned col) {
    orvex_mm_shape s = shape_of(1, k, n);
    uint64_t off = orvex_w16_offset(&s, row, col, 2);
    return off == ORVEX_NO_OFFSET ? -1 : (long)off;
}

// Allocates a window for k now and up to room later, so that k can grow without a new buffer. A
// room below k is raised to k.
orvex_fp16_weights *orvex_fp16_w_alloc_room(orvex_fp16 *u, unsigned k, unsigned n, unsigned room) {
    if (!u || k < 32 || n < 32) return NULL;
    if (room < k) room = k;
    uint64_t bytes = orvex_fp16_wbytes(k, n), room_bytes = orvex_fp16_wbytes(room, n);
    // Leaves space for the 4096 bytes added below, so the full size still fits in 32 bits.
    if (room_bytes > 0xffffffffull - 4096) return NULL;
    orvex_fp16_weights *w = (orvex_fp16_weights *)calloc(1, sizeof *w);
    if (!w) return NULL;
    if (orvex_bo_alloc(u->dev, room_bytes + 4096, &w->bo) != 0 || !w->bo.map) {
        free(w);
        return NULL;
    }
    if (orvex_bo_prep(u->dev, &w->bo, k_wait_ns) != 0) {
        orvex_bo_free(u->dev, &w->bo);
        free(w);
        return NULL;
    }
    // Weights the caller never fills in read as zero.
    memset(w->bo.map, 0, (size_t)w->bo.size);
    orvex_bo_fini(u->dev, &w->bo);
    w->bytes = bytes;
    w->room_bytes = room_bytes;
    w->k = k;
    w->n = n;
    w->room = room;
    return w;
}

orvex_fp16_weights *orvex_fp16_w_alloc(orvex_fp16 *u, unsigned k, unsigned n) {
    return orvex_fp16_w_alloc_room(u, k, n, k);
}

// Changes which k the window serves, within its room: a window made with k = 64 and room = 256
// accepts 128 and refuses 512. Nothing in the map moves, so the caller must write the weights to
// suit the new k. Ops must then use exactly this k.
int orvex_fp16_w_set_k(orvex_fp16_weights *w, unsigned k) {
    if (!w || k < 32 || k > w->room) return -1;
    uint64_t b = orvex_fp16_wbytes(k, w->n);
    if (b > w->room_bytes) return -1;
    w->bytes = b;
    w->k = k;
    return 0;
}

unsigned orvex_fp16_w_room(const orvex_fp16_weights *w) { return w ? w->room : 0; }

uint16_t *orvex_fp16_w_map(const orvex_fp16_weights *w) { return w ? (uint16_t *)w->bo.map : NULL; }

// Takes the window for the host. Writes through orvex_fp16_w_map belong between this call and
// orvex_fp16_w_end, which hands the buffer back to the device.
void orvex_fp16_w_begin(orvex_fp16 *u, orvex_fp16_weights *w) {
    if (u && w) (void)orvex_bo_prep(u->dev, &w->bo, k_wait_ns);
}

void orvex_fp16_w_end(orvex_fp16 *u, orvex_fp16_weights *w) {
    if (u && w) (void)orvex_bo_fini(u->dev, &w->bo);
}

// The window keeps no device pointer of its own, so it must be freed through a unit on the device
// it was allocated on, before that device is closed.
void orvex_fp16_w_free(orvex_fp16 *u, orvex_fp16_weights *w) {
    if (!u || !w) return;
    orvex_bo_free(u->dev, &w->bo);
    free(w);
}

uint64_t orvex_fp16_w_bytes(const orvex_fp16_weights *w) { return w ? w->bytes : 0; }

// The engine's statistics: the one-token cost model and its 3x3 solver,
// the getters of the batched times, the note on whether the two cores
// overlap, and the engine's report on standard error.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "npu/npudev.h"

// ---------------------------------------------------------------------------
// The cost model

void account_call(orvex_npu *e, const int *slots, unsigned n, double us) {
    if (!e) return;
    // 1.
    double m0 = 0, m1 = 0, s0 = 0, s1 = 0;
    // A null list or a slot number out of range adds no load, but the call itself is still counted
    // and still enters the fit.
    for (unsigned i = 0; slots && i < n; i++) {
        if (slots[i] < 0 || (uint32_t)slots[i] >= e->nslots) continue;
        const npu_tensor_slot *s = &e->slots[slots[i]];
        m0 += s->core_mb[0];
        m1 += s->core_mb[1];
        s0 += s->core_slices[0];
        s1 += s->core_slices[1];
    }
    // 2.
    const double m = m0 > m1 ? m0 : m1;
    // The largest weight load and the largest task count are taken separately and may come from
    // different cores. Three slices of 1 MB in all on core 0 against one slice of 5 MB on core 1
    // give t = 3 and m = 5.
    const double t = s0 > s1 ? s0 : s1;
    // 3.
    e->calls += 1;
    e->task_sum += (uint64_t)t;
    e->busy_mb += m;
    // Holds both cores' load, where busy_mb holds the larger one; the report divides one by the
    // other to show the imbalance.
    e->mb_sum += m0 + m1;
    // 4.
    if (e->ndev == 2) {
        // A call that put no weights on either core belongs to none of the three classes and must
        // not move last_side either.
        int counted = 1;
        if (m0 > 0 && m1 > 0)
            e->both_calls += 1;
        else if (m0 > 0)
            e->core0_calls += 1;
        else if (m1 > 0)
            e->core1_calls += 1;
        else
            counted = 0;
        if (counted) {
            // A call that uses both cores counts as side 0. A negative last_side means no call has
            // been seen yet, so the first one is no switch. Both cores, then core 1 alone, then
            // both again gives sides 0, 1, 0 and two switches.
            const int32_t side = m0 > 0 ? 0 : 1;
            if (e->last_side >= 0 && e->last_side != side) e->side_switches += 1;
            e->last_side = side;
        }
    }
    // 5.
    e->fit_n += 1;
    // These are the sums of a least squares fit of us = a0 + a1 * t + a2 * m. Keeping only sums
    // lets the report solve it without storing the calls; fit_yy is there for the size of the
    // error.
    e->fit_t += t;
    e->fit_m += m;
    e->fit_tt += t * t;
    e->fit_tm += t * m;
    e->fit_mm += m * m;
    e->fit_y += us;
    e->fit_ty += t * us;
    e->fit_my += m * us;
    e->fit_yy += us * us;
}

// Gauss-Jordan elimination with row pivoting. It overwrites A and b, so callers pass copies. It
// returns 0 with the answer in x, or -1 with x untouched when the system is singular or not
// finite.
int solve3(double A[3][3], double b[3], double x[3]) {
    // 1.
    double a = 0;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            if (fabs(A[i][j]) > a || A[i][j] != A[i][j]) a = fabs(A[i][j]);
    // A NaN entry was copied into a by the self-comparison above and no later number replaces it,
    // so this one test turns away NaN, infinity and an all-zero matrix.
    if (!(a > 0) || !isfinite(a)) return -1;
    // The limit is relative to the largest entry, so the verdict does not change when the whole
    // matrix is scaled.
    const double thr = a * 1e-12;
    // 2.
    for (int c = 0; c < 3; c++) {
        int r = c;
        for (int i = c + 1; i < 3; i++)
            if (fabs(A[i][c]) > fabs(A[r][c])) r = i;
        // Written as a negation so that a NaN pivot fails too. This is where calls that all look
        // alike end up: if t is 2 every time, the second column is twice the first and nothing is
        // left to divide by.
        if (!(fabs(A[r][c]) >= thr)) return -1;
        if (r != c) {
            for (int k = 0; k < 3; k++) {
                double tmp = A[r][k];
                A[r][k] = A[c][k];
                A[c][k] = tmp;
            }
            double tmp = b[r];
            b[r] = b[c];
            b[c] = tmp;
        }
        // Clears the column above the pivot as well as below it, so the matrix ends up diagonal
        // and needs no back substitution.
        for (int i = 0; i < 3; i++) {
            if (i == c) continue;
            // The factor is fixed before the inner loop, because that loop's first step overwrites
            // A[i][c].
            const double f = A[i][c] / A[c][c];
            for (int k = c; k < 3; k++) A[i][k] -= f * A[c][k];
            b[i] -= f * b[c];
        }
    }
    // 3.
    for (int i = 0; i < 3; i++) x[i] = b[i] / A[i][i];
    return 0;
}

// ---------------------------------------------------------------------------
// Getters of the batched statistics

static void put(double *p, double v) {
    // The getters accept a null pointer for a figure the caller does not want.
    if (p) *p = v;
}
static void put_u(unsigned *p, unsigned v) {
    if (p) *p = v;
}

// The times are kept in microseconds and handed out in milliseconds. Without an engine the outputs
// are set to zero, so the caller never reads stale values.
void orvex_npu_batch_split(orvex_npu *e, double *pack, double *submit, double *fence, double *read, int reset) {
    if (!e) {
        put(pack, 0), put(submit, 0), put(fence, 0), put(read, 0);
        return;
    }
    put(pack, e->bpack_us / 1000);
    put(submit, e->bsubmit_us / 1000);
    put(fence, e->bfence_us / 1000);
    put(read, e->bread_us / 1000);
    // Clears only these four counters, and after they were read. orvex_npu_report adds the pack,
    // submit and fence times into its own totals, so a reset before the report takes them out of
    // it.
    if (reset) e->bpack_us = e->bsubmit_us = e->bfence_us = e->bread_us = 0;
}

double orvex_npu_batch_prep(orvex_npu *e, int reset) {
    if (!e) return 0;
    const double v = e->bprep_us / 1000;
    if (reset) e->bprep_us = 0;
    return v;
}

double orvex_npu_batch_scale(orvex_npu *e, int reset) {
    if (!e) return 0;
    // The figure comes from btail_us, the counter to look for when tracing who fills it.
    const double v = e->btail_us / 1000;
    if (reset) e->btail_us = 0;
    return v;
}

// The time and the number of allocations are read and cleared together, so an average made from
// the two covers the same span.
double orvex_npu_batch_alloc(orvex_npu *e, unsigned *count, int reset) {
    if (!e) {
        put_u(count, 0);
        return 0;
    }
    const double v = e->balloc_us / 1000;
    put_u(count, e->balloc_count);
    if (reset) {
        e->balloc_us = 0;
        e->balloc_count = 0;
    }
    return v;
}

double orvex_npu_batch_wall(orvex_npu *e, int reset) {
    if (!e) return 0;
    const double v = e->bwall_us / 1000;
    // The report uses this same counter for its end to end time and to decide whether to print the
    // overlap note, so both lose the batched calls made before a reset.
    if (reset) e->bwall_us = 0;
    return v;
}

void orvex_npu_batch_gather_split(orvex_npu *e, double *gather, double *packer, int reset) {
    if (!e) {
        put(gather, 0), put(packer, 0);
        return;
    }
    put(gather, e->gather_us / 1000);
    put(packer, e->packer_us / 1000);
    // Resets this pair alone; the pack total in orvex_npu_batch_split has its own counter and runs
    // on.
    if (reset) e->gather_us = e->packer_us = 0;
}

void orvex_npu_batch_pack_split(orvex_npu *e, double *emit, double *fini, int reset) {
    if (!e) {
        put(emit, 0), put(fini, 0);
        return;
    }
    put(emit, e->emit_us / 1000);
    put(fini, e->fini_b_us / 1000);
    // The two times are cleared as a pair and independently of the gather and packer times.
    if (reset) e->emit_us = e->fini_b_us = 0;
}

void orvex_npu_batch_fence_split(orvex_npu *e, double *ms, double *gib, unsigned *count, int reset) {
    if (!e) {
        put(ms, 0), put(gib, 0), put_u(count, 0);
        return;
    }
    put(ms, e->fsplit_us / 1000);
    // Binary gigabytes, 2^30 bytes, unlike the report, which works in units of a million bytes.
    put(gib, (double)e->fsplit_bytes / 1073741824.0);
    put_u(count, e->fsplit_count);
    if (reset) {
        e->fsplit_us = 0;
        e->fsplit_bytes = 0;
        e->fsplit_count = 0;
    }
}

// Copies up to max rows into parallel arrays, any of which may be null, and returns how many rows
// it covered.
unsigned orvex_npu_batch_fence_widths(orvex_npu *e, unsigned *key, double *ms, double *gmac, unsigned *count,
                                      unsigned max, int reset) {
    if (!e) return 0;
    const uint32_t cap = (uint32_t)(sizeof e->fence / sizeof e->fence[0]);
    // The row count is held to the size of the table, so the loop cannot read past its end even if
    // the count went beyond it.
    const uint32_t rows = e->fence_rows < cap ? e->fence_rows : cap;
    unsigned n = 0;
    for (; n < rows && n < max; n++) {
        const npu_fence_row *f = &e->fence[n];
        if (key) key[n] = f->n;
        if (ms) ms[n] = f->us / 1000;
        // Here the unit is 1e9 operations, so dividing gmac by ms and multiplying by 1000 gives a
        // rate a second.
        if (gmac) gmac[n] = (double)f->macs / 1e9;
        if (count) count[n] = f->count;
    }
    // Clears the whole table, including rows that did not fit into max, so a caller with short
    // arrays loses those.
    if (reset) {
        memset(e->fence, 0, sizeof e->fence);
        e->fence_rows = 0;
    }
    return n;
}

// ---------------------------------------------------------------------------
// The overlap note

static char g_overlap_note[160];

// The text lives in one static buffer: the pointer stays valid, but the next call rewrites what it
// points to, and two threads must not call this at once.
const char *orvex_npu_overlap_note(void) {
    // The word comes from what batch_serial decides; the environment value below is only quoted as
    // the reason. An empty value counts as not set and falls through to npu_overlap_why.
    const char *how = batch_serial() ? "serialised" : "overlapped";
    const char *v = getenv("ORVEX_NPU_BATCH_PARALLEL");
    if (v && *v)
        snprintf(g_overlap_note, sizeof g_overlap_note, "the two cores %s by ORVEX_NPU_BATCH_PARALLEL=%s", how, v);
    else
        snprintf(g_overlap_note, sizeof g_overlap_note, "the two cores %s: %s", how, npu_overlap_why());
    return g_overlap_note;
}

// ---------------------------------------------------------------------------
// The report

typedef unsigned long long ull;

// a / b, or 0 when b is 0 (or the quotient is not a number).
static double ratio(double a, double b) {
    if (b == 0) return 0;
    const double r = a / b;
    // Only a NaN differs from itself, so this catches it without a library call.
    return r == r ? r : 0;
}

static void report_cost_model(orvex_npu *e, double bwall) {
    FILE *f = stderr;
    // 7.1
    fprintf(f, "orvex NPU: %llu calls, %llu tasks and %.0f MB on the busier core, %.0f us a call\n", (ull)e->calls,
            (ull)e->task_sum, e->busy_mb, ratio(e->hw_us, (double)e->calls));
    // 7.2
    if (e->ndev == 2) {
        // An even share is the total divided by the cores. A call with 30 MB and 10 MB gives 30 /
        // 20 = 1.50. The busier side is picked call by call, so two calls leaning opposite ways
        // still show 1.50 although the cores' totals are equal.
        if (e->mb_sum > 0)
            fprintf(f,
                    "orvex NPU: the busier core carried %.2fx an even share of the weights (1.00 is balanced, 2.00 is "
                    "one core idle)%s\n",
                    ratio(e->busy_mb, e->mb_sum / e->ndev),
                    e->deal_index ? " -- ORVEX_NPU_DEAL_INDEX is set, so this is the old per tensor deal" : "");
        // Can be less than the number of calls, since account_call leaves out those without
        // weights. It is the base of the percentage below.
        const uint64_t C = e->both_calls + e->core0_calls + e->core1_calls;
        fprintf(f, "orvex NPU: of %llu calls %llu used both cores, %llu device 0 only, %llu device 1 only\n", (ull)C,
                (ull)e->both_calls, (ull)e->core0_calls, (ull)e->core1_calls);
        fprintf(f,
                "orvex NPU: so core 0 would change IOMMU domain %llu times (%.2f%% of its jobs) and core 1 zero -- "
                "MODELLED from the submit shape and drm_sched_pick_best's tie, not read from the kernel, and core 0's "
                "is a LOWER bound\n",
                (ull)e->side_switches, ratio((double)e->side_switches * 100, (double)C));
        if (bwall > 0) fprintf(f, "orvex NPU: batched calls, %s\n", orvex_npu_overlap_note());
    }
    // 7.3
    if (e->slices_read > 0)
        fprintf(f,
                "orvex NPU: the read walked Y %llu times over %llu (device, output range) pairs (%llu of them are the "
                "K slices; fusing those is ORVEX_NPU_READ_FUSE and it measured SLOWER, see read_rows)\n",
                (ull)e->slices_read, (ull)e->pairs_read,
                (ull)(e->slices_read > e->pairs_read ? e->slices_read - e->pairs_read : 0));
    // 7.4
    if (e->in_finis > 0)
        fprintf(f,
                "orvex NPU: the activation clean was charged on %.1f MB over %llu finis; the slots a call touches are "
                "%.1f MB. Its PREP is already off (ORVEX_NPU_INPREP) because the device only reads it; the clean is "
                "what makes the bytes visible, and DRM_ROCKET_FINI_BO takes a handle with no range\n",
                (double)e->in_fini_bytes / 1e6, (ull)e->in_finis, (double)e->in_used_bytes / 1e6);
    // 7.5
    if (e->out_preps > 0) {
        // Worked out in double so that it can go below zero instead of wrapping. At the rate used
        // in the text, 138 MB of difference comes to 10 ms.
        const double diff = (double)e->out_prep_bytes - (double)e->out_used_bytes;
        fprintf(f,
                "orvex NPU: the output invalidate was charged on %.1f MB over %llu preps; the slots actually written "
                "are %.1f MB, so %.1f MB is out_stride being nmax*4 rather than the tensor's n (about %.0f ms at "
                "npu_prep_cost's 13.8 GB/s, an upper bound)\n",
                (double)e->out_prep_bytes / 1e6, (ull)e->out_preps, (double)e->out_used_bytes / 1e6, diff / 1e6,
                diff / 13.8e9 * 1000);
    }
    // 7.6
    if (e->fused_ranges > 0)
        fprintf(f, "orvex NPU: the fused read took %llu ranges carrying %llu slices, so Y was touched %llu times fewer\n",
                (ull)e->fused_ranges, (ull)e->fused_slices,
                (ull)(e->fused_slices > e->fused_ranges ? e->fused_slices - e->fused_ranges : 0));
    // 7.7
    if (e->packs_pooled + e->packs_inline > 0)
        fprintf(f, "orvex NPU: packed %llu activations on the pool and %llu one thread (%s)\n", (ull)e->packs_pooled,
                (ull)e->packs_inline,
                e->pack_pool == 1   ? "ORVEX_NPU_PACK_POOL=1, always"
                : e->pack_pool == 0 ? "ORVEX_NPU_PACK_POOL=0, never"
                                    : "pooled from ORVEX_NPU_PACK_POOL_MIN groups");
    // 7.8
    if (e->reads_pooled + e->reads_inline > 0)
        fprintf(f, "orvex NPU: read back %llu slots on the pool and %llu one thread (%s)\n", (ull)e->reads_pooled,
                (ull)e->reads_inline,
                e->pool_read == 1   ? "ORVEX_NPU_POOL_READ=1, always"
                : e->pool_read == 0 ? "ORVEX_NPU_POOL_READ=0, never"
                                    : "pooled from ORVEX_NPU_POOL_READ_MIN elements of output");
    // 7.9
    double A[3][3] = {{e->fit_n, e->fit_t, e->fit_m}, {e->fit_t, e->fit_tt, e->fit_tm}, {e->fit_m, e->fit_tm, e->fit_mm}};
    // The matrix and this vector are local copies, because solve3 destroys its input and the sums
    // are needed again for the error below.
    double b[3] = {e->fit_y, e->fit_ty, e->fit_my};
    double x[3] = {0, 0, 0};
    // Without a fit there are no coefficients, so the two lines that depend on them are skipped.
    if (solve3(A, b, x) != 0) {
        fprintf(f,
                "orvex NPU: the cost model did not fit (the calls do not separate 'a task' from 'a MB': %llu calls, "
                "tasks summed %.0f, MB summed %.1f)\n",
                (ull)e->calls, e->fit_t, e->fit_m);
        fprintf(f, "orvex NPU: too few distinct shapes to split that into a fixed and a per byte part\n");
        return;
    }
    const double a0 = x[0], a1 = x[1], a2 = x[2];
    // Microseconds a MB times MB, turned into milliseconds. MB divided by ms is also GB/s, so 5000
    // MB in 500 ms prints as 10. A noisy fit can make a2 negative, and the guard on E then prints
    // a rate of zero.
    const double E = a2 * e->busy_mb / 1000;
    fprintf(f,
            "orvex NPU: us a call = %.0f + %.1f a task + %.1f a MB (both on the busier core), so of %.0f ms in the "
            "hardware path %.0f ms is per call, %.0f ms is per task and %.0f ms is the weights at %.2f GB/s across %u "
            "core%s\n",
            a0, a1, a2, e->decode_us / 1000, (double)e->calls * a0 / 1000, (double)e->task_sum * a1 / 1000, E,
            E > 0 ? ratio(e->mb_moved, E) : 0.0, e->ndev, e->ndev == 1 ? "" : "s");
    if (e->decode_us > 0) {
        // The sum of squared errors, obtained from the stored sums alone: for a least squares
        // solution it equals the sum of y squared less each coefficient times its right hand side.
        const double R = e->fit_yy - a0 * e->fit_y - a1 * e->fit_ty - a2 * e->fit_my;
        // Rounding can push a nearly perfect fit slightly below zero, which sqrt would turn into
        // NaN, so that case counts as no error. The result is the root mean square distance of a
        // call from the line.
        const double d = R > 0 ? sqrt(ratio(R, e->fit_n)) : 0;
        fprintf(f,
                "orvex NPU: %.0f%% of the %.0f ms DECODE hardware path is dispatch rather than bytes (the batched "
                "entry is not in this ratio), and a typical call sits %.0f us off that line, %.1f%% of the %.0f us it "
                "takes\n",
                ratio(((double)e->calls * a0 + (double)e->task_sum * a1) / 1000 * 100, e->decode_us / 1000),
                e->decode_us / 1000, d, ratio(d * 100 * e->fit_n, e->fit_y), ratio(e->fit_y, e->fit_n));
    }
}

// Prints to standard error and resets nothing, so it can be called more than once and each report
// covers everything counted so far. Most sections appear only when their counters moved.
void orvex_npu_report(orvex_npu *e) {
    if (!e) return;
    FILE *f = stderr;
    // 1.
    fprintf(f, "orvex NPU: weights are %s, %u devices\n", e->w4 ? "int4" : "int8", e->ndev);
    // 2.
    orvex_spin_report();
    // 3.
    fprintf(f, "orvex NPU: %u tensors, %llu slices, %llu submits, %.2f MB per submit%s\n", e->nslots,
            (ull)e->slices_staged, (ull)e->submits, ratio(e->mb_moved, (double)e->submits),
            e->retired ? "  (RETIRED: it stopped answering)" : "");
    const double bwall = e->bwall_us;
    // Wall time of the direct and the batched calls together, in milliseconds; the hardware and
    // packing times are taken off it to show what is left over.
    const double W = (e->call_us + bwall) / 1000;
    // 4.
    if (e->submits > 0)
        fprintf(f,
                "orvex NPU: %.0f ms in the hardware path, %.2f GB/s of weights, %.0f us a submit -- a call issues one "
                "per core and waits on both, so that is a CALL's wall clock over %u\n"
                "orvex NPU: of that, %.0f ms submitting, %.0f ms waiting for the fence (the invalidate is in there), "
                "%.0f ms summing the slices, %.0f ms in the flush\n"
                "orvex NPU: and %.0f ms packing the activation, which is ON TOP of the hardware path above; %.0f ms "
                "was the CPU's own share of the projections, inside the fence window\n"
                "orvex NPU: %.0f ms in these calls end to end, so %.0f ms of them is neither hardware nor packing\n",
                e->hw_us / 1000, ratio(e->mb_moved, e->hw_us) * 1000, ratio(e->hw_us, (double)e->submits), e->ndev,
                e->submit_us / 1000, e->wait_us / 1000, e->sum_us / 1000, e->fini_us / 1000, e->pack_us / 1000,
                e->cpu_us / 1000, W, W - (e->hw_us + e->pack_us + e->bpack_us) / 1000);
    // 5.
    const double S = e->submit_us + e->wait_us + e->bsubmit_us + e->bfence_us;
    // The time behind this rate covers submitting and waiting in both the direct and the batched
    // path. MB a microsecond times 1000 is GB/s: 2000 MB in 200000 us is 0.01, so 10 GB/s.
    if (S > 0 && e->mb_moved > 0)
        fprintf(f,
                "orvex NPU: of that, %.0f ms was submitting and waiting, and the weights move at %.2f GB/s against "
                "THAT -- the rest of the window is the read back\n",
                S / 1000, ratio(e->mb_moved, S) * 1000);
    // 6.
    if (e->call_us + bwall - e->hw_us - e->pack_us - e->bpack_us < 0)
        fprintf(f,
                "orvex NPU: that remainder is NEGATIVE, so the hardware path and the wall clock are counting different "
                "calls -- the rate above is not a fact about the hardware\n");
    // 7.
    if (e->calls > 3) report_cost_model(e, bwall);
    // 8.
    if (e->slow_calls > 0)
        fprintf(f,
                "orvex NPU: %llu of %llu submits came in under %.1f GB/s, worst %.2f at K=%u N=%u\n"
                "orvex NPU: the floor is a RATE, so the stall that trips it scales with the tensor -- and only the "
                "three UNGROUPED ones are watched at all, of which K=2048 N=2048 is the smallest and trips on a 1 ms "
                "hiccup\n",
                (ull)e->slow_calls, (ull)e->submits, e->min_gbps, e->worst_gbps, e->worst_k, e->worst_n);
    // 9.
    if (e->kfit) fprintf(f, "orvex NPU: KFIT narrowed %u of %u staged tensors\n", e->kfit_narrowed, e->kfit_seen);
    // 10.
    if (e->kfit_wide) fprintf(f, "orvex NPU: KFIT narrowed 0 of 0 staged tensors (wide buffers only, no slicing)\n");
    // 11.
    if (e->submits == 0) fprintf(f, "orvex NPU: NOTHING RAN ON THE HARDWARE. Every number in this run came from the CPU.\n");
}

// The stage tables (reset and report), the batch probe and its agreement
// rule.
#include "core/llama_stages.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/env.h"
#include "core/kernels.h"
#include "core/llama_attn_npu.h"
#include "core/llama_forward.h"
#include "core/llama_route.h"
#include "npu/npudev.h"
#include "npu/npupool.h"

// ---------------------------------------------------------------------------
// Stage tables

void llama_stages_reset(void) {
    // Clears the per-token table only; the batched counters (bstage_ and bmm_) keep their values.
    for (int i = 0; i < LLAMA_N_STAGES; i++) stage_ms[i] = 0;
    stage_tok = 0;
    act_ms = 0;
}

double llama_stage_ms(void) { return orvex_pool_stage_ms; }

// Splits the time inside the NPU entry into the engine's own phases. The caller makes sure that
// rows is above 0 and bmm_dev is set, as every figure is divided by rows and read from that
// engine.
static void report_engine_split(double rows) {
    orvex_npu *e = bmm_dev;
    double pack = 0, submit = 0, fence = 0, read = 0;
    // The last argument is 0 here and in the other engine queries of this report, while the batch
    // probe passes 1 where it wants each width to start from fresh figures.
    orvex_npu_batch_split(e, &pack, &submit, &fence, &read, 0);
    const double scale = orvex_npu_batch_scale(e, 0);
    const double prep = orvex_npu_batch_prep(e, 0);
    // The unaccounted column is the entry time less the six phases before it. The phases are timed
    // apart from the entry, so this column shows how much of the entry they fail to explain.
    fprintf(stderr, "  %-16s pack %.2f  submit %.2f  fence %.2f  read %.2f  scale %.2f  prep %.2f  unaccounted %.2f ms a row\n",
            "of the entry:", pack / rows, submit / rows, fence / rows, read / rows, scale / rows, prep / rows,
            (bmm_entry_ms - pack - submit - fence - read - scale - prep) / rows);
    unsigned key[8], count[8];
    double ms[8], gmac[8];
    const unsigned n = orvex_npu_batch_fence_widths(e, key, ms, gmac, count, 8, 0);
    // Bounded by 8 as well as by n, since the four arrays hold eight entries whatever number the
    // engine returns.
    for (unsigned i = 0; i < n && i < 8; i++) {
        // GMAC / 1000 gives TMAC and ms / 1000 gives seconds: 500 GMAC over 250 ms is 0.5 / 0.25 =
        // 2 TMAC/s. A width without fence time shows 0 instead of dividing by zero.
        const double tmacs = ms[i] > 0 ? gmac[i] / 1000.0 / (ms[i] / 1000.0) : 0.0;
        fprintf(stderr, "  %-16s n %5u  fence %7.1f ms over %5u calls  %8.1f GMAC  %5.2f TMAC/s\n",
                i == 0 ? "of the fence:" : "", key[i], ms[i], count[i], gmac[i], tmacs);
    }
    double gather = 0, packer = 0;
    orvex_npu_batch_gather_split(e, &gather, &packer, 0);
    fprintf(stderr, "  %-16s gather %.2f  packer %.2f  the rest %.2f ms a row\n", "of the pack:", gather / rows,
            packer / rows, (pack - gather - packer) / rows);
    double emit = 0, fini = 0;
    orvex_npu_batch_pack_split(e, &emit, &fini, 0);
    // Printed only when one of the two was timed. Both are already contained in the rest of the
    // line above, so they must not be added to it.
    if (emit > 0 || fini > 0)
        fprintf(stderr, "  %-16s emit %.2f  fini %.2f ms a row  (these two are `the rest` above)\n", "of that rest:",
                emit / rows, fini / rows);
    double split_ms = 0, gib = 0;
    unsigned preps = 0;
    orvex_npu_batch_fence_split(e, &split_ms, &gib, &preps, 0);
    if (preps > 0) {
        // GiB are turned into bytes and divided by ms x 1e6, which gives decimal GB/s: 1 GiB in
        // 100 ms is 1073741824 / 1e8, about 10.74.
        const double gbs = split_ms > 0 ? gib * 1073741824.0 / (split_ms * 1e6) : 0.0;
        fprintf(stderr, "  %-16s invalidate %.2f  the wait %.2f ms a row  (%.2f GiB over %u preps, %.2f GB/s)\n",
                "of the fence:", split_ms / rows, (fence - split_ms) / rows, gib, preps, gbs);
    }
}

void llama_stages_report(void) {
    // Nothing is printed unless staging is on and something was counted. The batched and the
    // per-token tables are independent, so either or both can follow, each dividing by its own
    // count, which its own test keeps above 0.
    if (stage_on <= 0 || (bstage_rows == 0 && stage_tok == 0)) return;
    if (bstage_rows) {
        const double rows = bstage_rows;
        // The percentages are shares of this sum of the stages, not of wall time, so the printed
        // rows add up to about 100.
        double S = 0;
        for (int i = 0; i < LLAMA_N_STAGES; i++) S += bstage_ms[i];
        fprintf(stderr, "orvex batched stages: %u rows in %u chunks, %.2f ms a row (%.0f ms; %.0f ms of staging excluded)\n",
                bstage_rows, (unsigned)bstage_chunks, S / rows, S, bstage_staged_ms);
        for (int i = 0; i < LLAMA_N_STAGES; i++)
            if (bstage_ms[i] > 0)
                fprintf(stderr, "  %-16s %8.2f ms a row     %5.1f%%\n", stage_name[i], bstage_ms[i] / rows,
                        S > 0 ? bstage_ms[i] * 100.0 / S : 0.0);
        fprintf(stderr, "  (\"residual\" after o proj carries the ffn rmsnorm too, and \"rope + kv copy\" only the rope)\n");
        if (bmm_calls)
            fprintf(stderr,
                    "  %-16s %llu calls: %.2f ms a row inside the NPU entry, %.2f in its wrapper (staging included), "
                    "%.2f on the CPU (%llu rows fell back)\n",
                    "matmul rows:", (unsigned long long)bmm_calls, bmm_entry_ms / rows, bmm_wrap_ms / rows,
                    bmm_fell_ms / rows, (unsigned long long)bmm_fell_rows);
        if (battn_ms[0] + battn_ms[1] + battn_ms[2] > 0)
            fprintf(stderr, "  %-16s scores %.2f  softmax %.2f  values %.2f ms a row  (the serial block arm's split)\n",
                    "attention:", battn_ms[0] / rows, battn_ms[1] / rows, battn_ms[2] / rows);
        // The engine's split needs both a batched call and an engine to ask; rows is above 0
        // because this stands inside the bstage_rows branch.
        if (bmm_calls && bmm_dev) report_engine_split(rows);
    }
    if (stage_tok) {
        const double tok = stage_tok;
        double S = 0;
        for (int i = 0; i < LLAMA_N_STAGES; i++) S += stage_ms[i];
        fprintf(stderr, "orvex stages: %u tokens, %.1f ms a token\n", stage_tok, S / tok);
        for (int i = 0; i < LLAMA_N_STAGES; i++)
            fprintf(stderr, "  %-16s %8.2f ms a token   %5.1f%%\n", stage_name[i], stage_ms[i] / tok,
                    S > 0 ? stage_ms[i] * 100.0 / S : 0.0);
        // act_ms is printed beside the table but left out of S, because that time already lies
        // within the stages and would be counted twice.
        fprintf(stderr, "  %-16s %8.2f ms a token          (inside the rows above)\n", "quantising x", act_ms / tok);
    }
}

// ---------------------------------------------------------------------------
// The batch probe

int llama_probe_agrees(float y, float r) {
    // The differences are taken in double so that subtracting two close floats adds no rounding of
    // its own to the comparison.
    const double d = fabs((double)y - (double)r), a = fabs((double)r);
    // A NaN on either side makes d NaN, and only NaN differs from itself; such a value counts as
    // wrong.
    if (!(d == d)) return 0;
    // The bound is relative above 0.001 and absolute below it, where a ratio would blow up near
    // zero. For r = 2 a difference of 0.002 passes; for r = 0 a value of 0.001 at most does.
    return a > 0.001 ? d <= 0.001 * a : d <= 0.001;
}

static double rel_err(float y, float r) {
    // Uses the same switch at 0.001 as llama_probe_agrees, so for tiny references the reported
    // error is the plain difference. A NaN is passed on and the caller has to handle it.
    const double d = fabs((double)y - (double)r), a = fabs((double)r);
    return a > 0.001 ? d / a : d;
}

void llama_probe_fill(float *x, uint64_t n) {
    // The sequence starts from the same value in each call, so refilling a buffer restores exactly
    // the input that earlier references were computed from; batch_sweep depends on this.
    uint32_t P = 0;
    for (uint64_t i = 0; i < n; i++) {
        // Eight bits of P become one of 256 steps from -0.5 to 0.5. The first value is -0.5; P
        // then wraps to 2654435761, whose bits give 188, so the second is 188 / 255 - 0.5, about
        // 0.237.
        x[i] = (float)((P >> 9) & 255) / 255.0f - 0.5f;
        P -= 1640531535u;
    }
}

static const unsigned MS_DEFAULT[] = {2, 4, 8, 16, 32, 48, 64, 80};
#define PROBE_MAX_WIDTHS 64

// Parses ORVEX_PROBE_WIDTHS into w; the count, or -1 after the refusal.
static int probe_widths(const char *s, unsigned *w) {
    // Accepts digits separated by blanks, tabs or commas and keeps the order and any duplicates.
    // Each refusal prints its reason, and the caller then stops without measuring anything.
    int n = 0;
    const char *p = s;
    while (*p) {
        if (*p == ' ' || *p == '\t' || *p == ',') {
            p++;
            continue;
        }
        // Also catches signs and the tail of a malformed number: in "4x" the 4 is stored, p then
        // stands on the x, and the whole list is refused.
        if (*p < '0' || *p > '9') {
            fprintf(stderr,
                    "orvex: ORVEX_PROBE_WIDTHS stops making sense at \"%s\" -- refusing rather than measuring the part "
                    "before it\n",
                    p);
            return -1;
        }
        // Tested before parsing, so w is never written past its 64 entries; trailing separators
        // after the 64th width are still accepted.
        if (n == PROBE_MAX_WIDTHS) {
            fprintf(stderr,
                    "orvex: ORVEX_PROBE_WIDTHS holds at most %u widths and there are more after \"%s\" -- refusing "
                    "rather than dropping the widest ones\n",
                    PROBE_MAX_WIDTHS, p);
            return -1;
        }
        char *end = NULL;
        unsigned long v = strtoul(p, &end, 10);
        // unsigned long may be wider than 32 bits. Without the clamp the cast below would keep
        // only the low bits, and 4294967298 would turn into width 2.
        if (v > 0xffffffffUL) v = 0xffffffffUL;
        if (v < 2) {
            fprintf(stderr,
                    "orvex: ORVEX_PROBE_WIDTHS asks for width %u, and 1 is the decode path rather than a batch -- "
                    "refusing\n",
                    (unsigned)v);
            return -1;
        }
        w[n++] = (unsigned)v;
        p = end;
    }
    if (n == 0) {
        fprintf(stderr,
                "orvex: ORVEX_PROBE_WIDTHS=\"%s\" parsed to nothing; refusing to fall back to the default list, "
                "because a round that silently asks a different question is the failure this probe exists to "
                "avoid\n",
                s);
        return -1;
    }
    return n;
}

// Grows *buf to hold n floats; 0 or -1.
static int grow(float **buf, size_t *cap, size_t n) {
    if (n <= *cap) return 0;
    // Guards the multiplication in the realloc call, which would otherwise wrap and return a
    // buffer that is too small.
    if (n > SIZE_MAX / sizeof(float)) return -1;
    float *p = (float *)realloc(*buf, n * sizeof(float));
    // A failed realloc leaves the old block valid, and *buf still points to it, so the caller can
    // free it as usual.
    if (!p) return -1;
    *buf = p;
    *cap = n;
    return 0;
}

// The slices of K slice 0 that hold wrong channels of row r (y against
// ref), with the cores of the K slices of each.
static void miss_slices(orvex_npu *e, int slot, const float *y, const float *ref, uint64_t N) {
    const unsigned ns = e->slots[slot].n_slices;
    unsigned chunk = 0;
    for (unsigned i = 0; i < ns; i++) {
        unsigned core = 0, ks = 0, row0 = 0, end = 0;
        // Several K slices cover the same range of output channels. Looking only at those with ks
        // 0 visits each range once, and chunk numbers these ranges rather than the slots.
        if (orvex_npu_slot_deal(e, slot, i, &core, &ks, &row0, &end) != 0 || ks != 0) continue;
        unsigned wrong = 0;
        // The range is cut at N because y and ref hold just N values for the row, whatever end the
        // deal reports.
        for (uint64_t c = row0; c < end && c < N; c++) wrong += !llama_probe_agrees(y[c], ref[c]);
        if (wrong) {
            printf("           n slice %u [%u,%u) on core %u: %u wrong; its K slices on cores", chunk, row0, end, core,
                   wrong);
            for (unsigned j = 0; j < ns; j++) {
                // Slices with the same first channel work on the same outputs from different parts
                // of the input, so any of their cores could have spoiled the sum.
                unsigned cj = 0, kj = 0, rj = 0, ej = 0;
                if (orvex_npu_slot_deal(e, slot, j, &cj, &kj, &rj, &ej) == 0 && rj == row0) printf(" %u", cj);
            }
            printf("\n");
        }
        chunk++;
    }
}

// One wrong value with the words every slice holds for it, as they stand
// and after a fresh wait.
static void miss_value(orvex_npu *e, int slot, unsigned r, unsigned c, float want, float got) {
    printf("           (%u,%u) want %.4e got %.4e |", r, c, want, got);
    const unsigned ns = e->slots[slot].n_slices;
    // An output value is the sum of the partial results of its K slices, times the scale. Both
    // sums therefore run over all slices that can supply a word for (r, c), and the scale is
    // applied once at the end.
    double stale_sum = 0, fresh_sum = 0, word_scale = 1;
    int stale = 0;
    for (unsigned i = 0; i < ns; i++) {
        uint32_t raw = 0;
        float v = 0, sc = 1;
        unsigned core = 0, ks = 0;
        if (orvex_npu_slot_deal(e, slot, i, &core, &ks, NULL, NULL) != 0) continue;
        if (orvex_npu_slot_word(e, slot, i, r, c, 0, &raw, &v, &sc) != 0) continue;
        printf(" k%u/core%u %.4e [%08x]", ks, core, v, raw);
        stale_sum += v;
        word_scale = sc;
        stale = 1;
    }
    // When no slice could supply a word there is nothing to compare, and a verdict from two empty
    // sums would be meaningless.
    if (!stale) {
        printf(" | no slot word (another tensor was called since)\n");
        return;
    }
    printf(" | fresh");
    for (unsigned i = 0; i < ns; i++) {
        uint32_t raw = 0;
        float v = 0, sc = 1;
        unsigned ks = 0;
        if (orvex_npu_slot_deal(e, slot, i, NULL, &ks, NULL, NULL) != 0) continue;
        // The same words are read again with the fresh flag set to 1; a change from the first pass
        // means that the earlier read came too soon.
        if (orvex_npu_slot_word(e, slot, i, r, c, 1, &raw, &v, &sc) != 0) continue;
        printf(" k%u %.4e [%08x]", ks, v, raw);
        fresh_sum += v;
    }
    const float fresh = (float)(fresh_sum * word_scale), old = (float)(stale_sum * word_scale);
    // The fresh sum is compared with the wanted value first. With want 1.0 and got 0.5, a fresh
    // 1.0 points to the read, a fresh 0.5 to the product itself, and a fresh 0.8 to neither.
    const char *verdict = llama_probe_agrees(fresh, want)  ? "STALE READ, the fresh word is right"
                          : llama_probe_agrees(fresh, got) ? "HARDWARE WROTE IT, the fresh word is the same wrong one"
                                                           : "NEITHER, the fresh word is a third value";
    printf(" -> %.4e (stale sum %.4e): %s\n", fresh, old, verdict);
}

// Where the first measured tensor's wanted values landed in the batch.
static void placement_table(const char *name, const float *Y, const float *R, unsigned M, uint64_t N) {
    const size_t total = (size_t)M * N;
    auto first_hit = [&](float want, size_t *at) {
        // Searches the whole batch, stores the position of the first agreeing value and counts all
        // of them. *at is left alone when there is no hit, so callers look at the count first.
        size_t hits = 0;
        for (size_t j = 0; j < total; j++)
            if (llama_probe_agrees(Y[j], want)) {
                if (!hits) *at = j;
                hits++;
            }
        return hits;
    };
    // Each wanted value costs a scan of the full batch, so this loop makes total x total
    // comparisons. The caller runs the table just once, for the first tensor measured at the first
    // width.
    size_t found = 0;
    for (size_t j = 0; j < total; j++) {
        size_t at = 0;
        found += first_hit(R[j], &at) > 0;
    }
    printf("  %s at m=%u: %zu of %zu wanted values are somewhere in the batch\n", name, M, found, total);
    for (unsigned r = 0; r < M && r < 3; r++) {
        printf("    row%u batched  ", r);
        for (uint64_t c = 0; c < 6 && c < N; c++) printf("%9.3f", Y[(size_t)r * N + c]);
        printf("\n    row%u one row  ", r);
        for (uint64_t c = 0; c < 6 && c < N; c++) printf("%9.3f", R[(size_t)r * N + c]);
        printf("\n");
    }
    // Being somewhere in the batch and being in place are counted separately: a row with many of
    // the first and few of the second was computed but stored in another layout.
    for (unsigned r = 0; r < M && r < 4; r++) {
        size_t in = 0;
        for (uint64_t c = 0; c < N; c++) {
            size_t at = 0;
            in += first_hit(R[(size_t)r * N + c], &at) > 0;
        }
        printf("    row%u: %zu of %u of its values are in the batch\n", r, in, (unsigned)N);
    }
    for (unsigned r = 0; r < M && r < 4; r++) {
        size_t agree = 0;
        long first_wrong = -1;
        for (uint64_t c = 0; c < N; c++) {
            if (llama_probe_agrees(Y[(size_t)r * N + c], R[(size_t)r * N + c])) agree++;
            else if (first_wrong < 0) first_wrong = (long)c;
        }
        printf("    row%u in place: %zu of %u channels agree", r, agree, (unsigned)N);
        if (first_wrong < 0) printf(", the whole row\n");
        else printf(", first wrong at channel %ld\n", first_wrong);
    }
    size_t unique = 0;
    for (size_t j = 0; j < total; j++) {
        size_t same = 0;
        // The scan ends at the second match, since all that matters is whether a value has a twin.
        // A value finds itself, so exactly one match means that it is unique and its landing place
        // unambiguous.
        for (size_t q = 0; q < total && same < 2; q++)
            if (llama_probe_agrees(R[q], R[j])) same++;
        unique += same == 1;
    }
    printf("    the reference has %zu unique values in %zu (the table is only as good as that)\n", unique, total);
    printf("    %-10s %-12s %-12s %-6s %s\n", "(row,ch)", "want", "landed at", "hits", "correct is (row,ch) itself");
    // The sampling step grows with the row: N = 64 gives 4, and N = 2048 gives 2048 / 32 + 4 = 68.
    // Row 1 is sampled four times more coarsely.
    const uint64_t s = N < 128 ? 4 : N / 32 + 4;
    for (unsigned r = 0; r < 2 && r < M; r++) {
        const uint64_t step = r == 0 ? s : 4 * s;
        for (uint64_t c = 0; c < N;) {
            const float want = R[(size_t)r * N + c];
            size_t at = 0;
            const size_t hits = first_hit(want, &at);
            if (hits)
                printf("    (%u,%-5u) %12.4f (%zu,%-5zu) %-6zu%s\n", r, (unsigned)c, want, at / N, at % N, hits,
                       at == (size_t)r * N + c ? "  <= correct" : "");
            else
                printf("    (%u,%-5u) %12.4f %-12s %-6s\n", r, (unsigned)c, want, "nowhere", "-");
            // Channels 0 to 63 are listed one by one, where a regular displacement is easiest to
            // see. With a step of 68 the next ones are 131 and 199.
            c = c < 63 ? c + 1 : c + step;
        }
    }
}

// The two-row experiments on the first staged tensor (ORVEX_BATCH_SWEEP).
// Each sets a variable, runs a two-row product and counts the channels of
// each row that agree with the one-row references.
static const char *const READS[] = {"acc", "flat", "2", "4", "8", "16", "32"};

struct sweep_ctx {
    orvex_npu *e;
    int slot;
    uint64_t K, N;
    float *X, *Y, *R;
    orvex_act *act;
};

// Agreements of rows 0 and 1 after one product; 0 when it refused.
static int sweep_run(sweep_ctx *w, unsigned *a0, unsigned *a1) {
    *a0 = *a1 = 0;
    // The counts were zeroed before the call, so a setting that the engine refuses shows as 0
    // agreements in the tables instead of repeating the previous run's numbers.
    if (orvex_npu_matmul(w->e, w->slot, w->X, 2, w->Y) != 0) return 0;
    for (uint64_t c = 0; c < w->N; c++) {
        *a0 += llama_probe_agrees(w->Y[c], w->R[c]);
        *a1 += llama_probe_agrees(w->Y[w->N + c], w->R[w->N + c]);
    }
    return 1;
}

static int sweep_refs(sweep_ctx *w) {
    int ok = 1;
    for (unsigned r = 0; r < 2; r++) {
        // The activation has to be set before its blocks are formed, and the q1 form is made only
        // for an engine that asks for it. matvec then reads the prepared activation, while matmul
        // takes the raw floats.
        orvex_act_set(w->act, w->X + r * w->K, (int32_t)w->K);
        orvex_act_blocks(w->act);
        if (orvex_npu_needs_q1(w->e)) orvex_act_q1(w->act);
        if (orvex_npu_matvec(w->e, w->slot, w->act, w->R + r * w->N) != 0) ok = 0;
    }
    return ok;
}

static void batch_sweep(orvex_npu *e, int slot, const npu_tensor *t, orvex_act *act) {
    sweep_ctx w = {e, slot, t->k, t->rows, NULL, NULL, NULL, act};
    const unsigned N = (unsigned)w.N;
    w.X = (float *)malloc(2 * w.K * sizeof(float));
    w.Y = (float *)malloc(2 * w.N * sizeof(float));
    w.R = (float *)malloc(2 * w.N * sizeof(float));
    if (!w.X || !w.Y || !w.R) {
        free(w.X);
        free(w.Y);
        free(w.R);
        return;
    }
    // One continuous fill across both rows makes them differ, so agreement in row 1 cannot come
    // from a copy of row 0.
    llama_probe_fill(w.X, 2 * w.K);
    // The references are computed once, before the experiments change any variable, and all of
    // them are judged against these values.
    if (!sweep_refs(&w)) {
        printf("\n  the sweep's one-row references on %s failed; no sweep\n", t->name);
        free(w.X);
        free(w.Y);
        free(w.R);
        return;
    }
    unsigned a0, a1;
    char num[16];
    printf("\n  axis and reading, %s at m=2, %u channels a row\n", t->name, N);
    printf("    axis  read     row0        row1\n");
    // The row step is held at 0 while axis and reading vary, so that each table changes as little
    // as possible at a time.
    setenv("ORVEX_BATCH_ROWSTEP", "0", 1);
    unsetenv("ORVEX_M_AXIS");
    for (int axis = 0; axis < 2; axis++) {
        if (axis) setenv("ORVEX_M_AXIS", "w", 1);
        for (const char *label : READS) {
            setenv("ORVEX_BATCH_READ", label, 1);
            sweep_run(&w, &a0, &a1);
            printf("      %s  %-5s  %5u/%-5u  %5u/%-5u%s\n", axis ? "w" : "h", label, a0, N, a1, N,
                   a0 == N && a1 == N ? "   <== both rows" : "");
        }
    }
    unsetenv("ORVEX_M_AXIS");
    // The reading stays at 4 for all remaining experiments and is unset only at the end, because
    // their headings name it as the fixed setting.
    setenv("ORVEX_BATCH_READ", "4", 1);
    printf("\n    row step on the height axis, atom 4\n");
    // Powers of two from 1 to 2048, twelve runs. Only row 1 decides the mark, since row 0 starts
    // at offset 0 whatever the step is.
    for (int step = 1; step <= 2048; step *= 2) {
        snprintf(num, sizeof num, "%d", step);
        setenv("ORVEX_BATCH_ROWSTEP", num, 1);
        sweep_run(&w, &a0, &a1);
        printf("      step %5d   row0 %5u/%-5u   row1 %5u/%-5u%s\n", step, a0, N, a1, N,
               a1 == N ? "   <== that is it" : "");
    }
    // Each experiment removes its variable before the next begins; a leftover setting would mix
    // two changes in one result.
    unsetenv("ORVEX_BATCH_ROWSTEP");
    printf("\n    input packing, height axis, atom 4 read\n");
    const char *packs[] = {"[k/atom][m][atom]", "rows contiguous", "rows at the CBUF stride"};
    for (int l = 0; l < 3; l++) {
        snprintf(num, sizeof num, "%d", l);
        setenv("ORVEX_BATCH_PACK", num, 1);
        sweep_run(&w, &a0, &a1);
        printf("      pack %d %-22s row0 %5u/%-5u   row1 %5u/%-5u%s\n", l, packs[l], a0, N, a1, N,
               a0 == N && a1 == N ? "   <== both rows" : "");
    }
    unsetenv("ORVEX_BATCH_PACK");
    printf("\n    DPU 0x40b8 on the int4 path, atom 4 read (6 = 3*rows today)\n");
    for (unsigned l = 0; l <= 16; l++) {
        snprintf(num, sizeof num, "%u", l);
        setenv("ORVEX_DPU_40B8", num, 1);
        sweep_run(&w, &a0, &a1);
        printf("      0x40b8 %3u   row0 %5u/%-5u   row1 %5u/%-5u%s%s\n", l, a0, N, a1, N, l == 6 ? "   <- today" : "",
               a0 == N && a1 == N ? "   <== both rows" : "");
    }
    unsetenv("ORVEX_DPU_40B8");
    printf("\n    CORE 0x301c half, atom 4 read\n");
    for (int half = 0; half < 2; half++) {
        if (half) setenv("ORVEX_W4_301C", "high", 1);
        else unsetenv("ORVEX_W4_301C");
        sweep_run(&w, &a0, &a1);
        printf("      M in the %-4s half   row0 %5u/%-5u   row1 %5u/%-5u%s%s\n", half ? "high" : "low", a0, N, a1, N,
               half ? "" : "   <- today", a0 == N && a1 == N ? "   <== both rows" : "");
    }
    unsetenv("ORVEX_W4_301C");
    // Row 1 now has the input of row 0, so its correct output is the reference of row 0. That
    // separates a row that was never computed from one that was computed and put elsewhere.
    memcpy(w.X + w.K, w.X, w.K * sizeof(float));
    if (orvex_npu_matmul(e, slot, w.X, 2, w.Y) == 0) {
        unsigned same = 0;
        for (uint64_t c = 0; c < w.N; c++) same += llama_probe_agrees(w.Y[w.N + c], w.R[c]);
        printf("\n    both rows fed the SAME activation: row1 matches row0 in %u of %u\n", same, N);
        printf("      %s\n", same < 101 ? "so row 1 is NOT produced at all" : "so two rows ARE produced and row 1 is misplaced");
    }
    // Row 1 of X was overwritten above. The fill is repeatable, so this makes w.R valid again for
    // both rows.
    llama_probe_fill(w.X, 2 * w.K);
    printf("\n    CNA geometry against the int8 stream, one word at a time\n");
    setenv("ORVEX_BATCH_CNADIFF", "-1", 1);
    (void)orvex_npu_matmul(e, slot, w.X, 2, w.Y);
    for (int l = 0; l <= 3; l++) {
        snprintf(num, sizeof num, "%d", l);
        setenv("ORVEX_BATCH_CNADIFF", num, 1);
        if (!sweep_run(&w, &a0, &a1)) continue;
        unsetenv("ORVEX_BATCH_CNADIFF");
        unsigned alive = 0;
        // After each changed word a one-row product runs with the variable unset. It checks that
        // the engine still gives correct answers, as later results would mean nothing otherwise.
        // w.Y can be reused because a0 and a1 are already counted.
        orvex_act_set(act, w.X, (int32_t)w.K);
        orvex_act_blocks(act);
        if (orvex_npu_needs_q1(e)) orvex_act_q1(act);
        if (orvex_npu_matvec(e, slot, act, w.Y) == 0)
            for (uint64_t c = 0; c < w.N; c++) alive += llama_probe_agrees(w.Y[c], w.R[c]);
        printf("      cnadiff %d   row0 %5u/%-5u   row1 %5u/%-5u   alive %u/%u%s\n", l, a0, N, a1, N, alive, N,
               alive < N ? "   THE BLOCK IS GONE, stop reading here" : a1 > 100 ? "   <== rows appear" : "");
        // Any channel lost in the one-row check ends the series at once; the variables are still
        // removed below.
        if (alive < N) break;
    }
    unsetenv("ORVEX_BATCH_CNADIFF");
    unsetenv("ORVEX_BATCH_READ");
    free(w.X);
    free(w.Y);
    free(w.R);
}

int llama_batch_probe(llama_state *state, const llama_model *model, unsigned cap) {
    const char *widths_env = getenv("ORVEX_PROBE_WIDTHS");
    const char *maxt_env = getenv("ORVEX_PROBE_MAXT");
    orvex_pool *pool = state ? state->pool : NULL;
    orvex_npu *e = pool ? pool->engine : NULL;
    if (!e) {
        fprintf(stderr, "orvex: no NPU staged; nothing to batch\n");
        return -1;
    }
    unsigned widths[PROBE_MAX_WIDTHS];
    int nw;
    if (!widths_env || !widths_env[0]) {
        nw = (int)(sizeof MS_DEFAULT / sizeof MS_DEFAULT[0]);
        memcpy(widths, MS_DEFAULT, sizeof MS_DEFAULT);
    } else {
        nw = probe_widths(widths_env, widths);
        if (nw < 0) return -1;
        // Widths that were asked for explicitly raise the cap, so the break at M > cap can only
        // cut the default list, which is in ascending order.
        for (int i = 0; i < nw; i++)
            if (widths[i] > cap) cap = widths[i];
    }
    unsigned long maxt = 0;
    const int maxt_set = maxt_env && maxt_env[0];
    if (maxt_set) {
        maxt = strtoul(maxt_env, NULL, 10);
        // strtoul returns 0 both for "0" and for text without digits, so both are refused here.
        if (maxt == 0) {
            fprintf(stderr,
                    "orvex: ORVEX_PROBE_MAXT=\"%s\" parsed to zero, which would check no tensors at all; refusing "
                    "rather than quietly walking all of them, because a round that silently asks a different "
                    "question is the failure this probe exists to avoid\n",
                    maxt_env);
            return -1;
        }
    }
    unsigned staged = 0;
    uint64_t kmax = 0;
    // A negative slot marks a tensor that is not on the NPU. The largest k among the staged ones
    // sizes the single activation shared by all tensors and widths.
    for (uint32_t i = 0; i < pool->count; i++) {
        if (pool->slots[i] < 0) continue;
        staged++;
        if (pool->tensors[i].k > kmax) kmax = pool->tensors[i].k;
    }
    if (staged == 0) {
        fprintf(stderr, "orvex: no NPU staged; nothing to batch\n");
        return -1;
    }
    // The activation functions take the length as int32_t, so a larger k could not be passed on
    // intact.
    if (kmax > 0x7fffffff) return -1;
    orvex_act act;
    memset(&act, 0, sizeof act);
    if (orvex_act_alloc(&act, (int32_t)kmax) != 0) return -1;

    printf("\n  batching %u layers, checked before it is timed; widths", model ? model->n_layer : 0);
    for (int i = 0; i < nw; i++)
        if (widths[i] <= cap) printf(" %u", widths[i]);
    printf("   (--batch-probe caps at %u)\n", cap);
    if (maxt_set && maxt < staged)
        printf("  ORVEX_PROBE_MAXT=%lu: only the FIRST %lu of %u staged tensors are checked. Those are layer 0's "
               "projections and the start of layer 1, so every shape an ordinary layer has is covered -- but NOT the "
               "output head, which is staged last and is the one shape nothing else resembles. A width that is "
               "exact here is exact on a layer, not on the model.\n",
               maxt, maxt, staged);
    else
        printf("  all %u staged tensors are checked (ORVEX_PROBE_MAXT caps this)\n", staged);
    printf("    m    tensors   worst rel   rows that agree     one row    batched  speedup  us a row    GB/s   where "
           "the batched time went, ms (prep is buffers and the output zero; rest is what none of them caught)\n");

    // The sweep runs on the first staged tensor alone and before the widths are timed, so its
    // settings are gone again by then.
    if (orvex_env_flag("ORVEX_BATCH_SWEEP", 0))
        for (uint32_t i = 0; i < pool->count; i++)
            if (pool->slots[i] >= 0) {
                batch_sweep(e, pool->slots[i], &pool->tensors[i], &act);
                break;
            }

    float *X = NULL, *Y = NULL, *R = NULL;
    size_t xcap = 0, ycap = 0, rcap = 0;
    // Stays -1 until some width has measured at least one tensor. Disagreeing rows do not make it
    // a failure; they appear in the table.
    int result = -1, out_of_memory = 0;
    for (int wi = 0; wi < nw && !out_of_memory; wi++) {
        const unsigned M = widths[wi];
        if (M > cap) break;
        double d0 = 0;
        // These readings are thrown away. The calls are made with 1 as the last argument so that
        // the figures printed after the tensor loop belong to this width alone.
        orvex_npu_batch_split(e, &d0, &d0, &d0, &d0, 1);
        orvex_npu_batch_prep(e, 1);
        orvex_npu_batch_scale(e, 1);
        unsigned dc = 0;
        orvex_npu_batch_alloc(e, &dc, 1);
        unsigned measured = 0, visited = 0, misses = 0, dumped = 0, rows_ok = 0, rows_checked = 0;
        int first_bad_row_told = 0;
        double worst = 0, one_ms = 0, batch_ms = 0, mb = 0;
        for (uint32_t i = 0; i < pool->count; i++) {
            const int slot = pool->slots[i];
            if (slot < 0) continue;
            // The limit counts staged tensors visited, including those skipped later because a
            // product failed, so each width looks at the same tensors.
            if (maxt_set && visited >= maxt) break;
            visited++;
            const npu_tensor *t = &pool->tensors[i];
            const uint64_t K = t->k, N = t->rows;
            // The buffers only grow and are kept across tensors and widths. A failed allocation
            // ends both loops but still reaches the common frees below.
            if (grow(&X, &xcap, (size_t)M * K) || grow(&Y, &ycap, (size_t)M * N) || grow(&R, &rcap, (size_t)M * N)) {
                out_of_memory = 1;
                break;
            }
            llama_probe_fill(X, (uint64_t)M * K);
            // The one-row references; a row whose product fails leaves the
            // tensor out rather than comparing against stale rows.
            int ref_ok = 1;
            // The time for the M single rows includes preparing the activation, as that work is
            // needed for each row when rows are sent one at a time.
            double t0 = llama_now_ms();
            for (unsigned r = 0; r < M && ref_ok; r++) {
                orvex_act_set(&act, X + (size_t)r * K, (int32_t)K);
                orvex_act_blocks(&act);
                if (orvex_npu_needs_q1(e)) orvex_act_q1(&act);
                if (orvex_npu_matvec(e, slot, &act, R + (size_t)r * N) != 0) ref_ok = 0;
            }
            one_ms += llama_now_ms() - t0;
            if (!ref_ok) {
                printf("      SKIP %-24s k=%-5llu n=%-5llu its one-row reference failed, so there is nothing to "
                       "compare with\n",
                       t->name, (unsigned long long)K, (unsigned long long)N);
                continue;
            }
            t0 = llama_now_ms();
            const int rc = orvex_npu_matmul(e, slot, X, M, Y);
            const double bt = llama_now_ms() - t0;
            if (rc != 0) continue;
            batch_ms += bt;
            if (wi == 0 && measured == 0) placement_table(t->name, Y, R, M, N);
            measured++;
            // K x N is counted once for the product, not once per row, so the GB/s column reflects
            // weights passed over per batch. A 4096 x 4096 tensor adds 16.78.
            mb += (double)K * (double)N / 1e6;
            for (unsigned r = 0; r < M; r++) {
                const float *y = Y + (size_t)r * N, *ref = R + (size_t)r * N;
                double row_worst = 0;
                uint64_t wrong = 0, first = 0, last = 0;
                for (uint64_t c = 0; c < N; c++) {
                    const double re = rel_err(y[c], ref[c]);
                    // NaN fails every comparison and would slip past a plain maximum, so it is
                    // recorded as infinity, which later finite errors cannot replace.
                    if (re > row_worst || !(re == re)) row_worst = re == re ? re : INFINITY;
                    if (!llama_probe_agrees(y[c], ref[c])) {
                        if (!wrong) first = c;
                        last = c;
                        wrong++;
                    }
                }
                if (row_worst > worst) worst = row_worst;
                rows_checked++;
                if (!wrong) {
                    rows_ok++;
                    continue;
                }
                // The detail is limited for each width: 40 rows are described, and single values
                // stop at 12 in all and 4 in a row. The agreement counts still cover every row.
                if (misses < 40) {
                    misses++;
                    printf("      MISS %-24s k=%-5llu n=%-5llu row %u of %u, worst rel %.2e\n", t->name,
                           (unsigned long long)K, (unsigned long long)N, r, M, row_worst);
                    printf("           wrong channels %llu..%llu, %llu of %llu\n", (unsigned long long)first,
                           (unsigned long long)last, (unsigned long long)wrong, (unsigned long long)N);
                    miss_slices(e, slot, y, ref, N);
                    unsigned in_row = 0;
                    for (uint64_t c = first; c <= last && dumped < 12 && in_row < 4; c++) {
                        if (llama_probe_agrees(y[c], ref[c])) continue;
                        // This relies on the engine still holding the words of the product just
                        // made, so no other product may run between the matmul and this dump.
                        miss_value(e, slot, r, (unsigned)c, ref[c], y[c]);
                        dumped++;
                        in_row++;
                    }
                }
                if (!first_bad_row_told) {
                    first_bad_row_told = 1;
                    const uint64_t nm = N * (uint64_t)M;
                    // Keeps the search near 1e9 comparisons, since each wanted value may scan M x
                    // N results. With N = 4096 and M = 80 that gives 3051 values; the limits are
                    // at least 64 and at most N.
                    uint64_t tn = (uint64_t)1000000000 / (nm > 0 ? nm : 1);
                    if (tn < 64) tn = 64;
                    if (tn > N) tn = N;
                    size_t found = 0, zeros = 0;
                    for (uint64_t c = 0; c < tn; c++) {
                        for (size_t j = 0; j < (size_t)M * N; j++)
                            if (llama_probe_agrees(Y[j], ref[c])) {
                                found++;
                                break;
                            }
                    }
                    // Exact zeros are counted because a row of them suggests output that was never
                    // written, while other wrong values suggest a misplaced or miscalculated row.
                    for (uint64_t c = 0; c < N; c++)
                        if (y[c] == 0.0f) zeros++;
                    printf("      row %u of %s at m=%u: %zu of the first %zu wanted values are somewhere in the batch, "
                           "and %zu of the row's %u slots came back exactly zero\n",
                           r, t->name, M, found, (size_t)tn, zeros, (unsigned)N);
                    printf("        wanted ");
                    for (uint64_t c = 0; c < 6 && c < N; c++) printf("%11.4g", ref[c]);
                    printf("\n        got    ");
                    for (uint64_t c = 0; c < 6 && c < N; c++) printf("%11.4g", y[c]);
                    printf("\n");
                }
            }
        }
        // A width for which no tensor was measured prints no line, which also keeps the division
        // by measured x M below from being a division by zero.
        if (measured) {
            double pack = 0, submit = 0, fence = 0, read = 0;
            orvex_npu_batch_split(e, &pack, &submit, &fence, &read, 1);
            const double prep = orvex_npu_batch_prep(e, 1);
            unsigned nalloc = 0;
            const double alloc = orvex_npu_batch_alloc(e, &nalloc, 1);
            const double scale = orvex_npu_batch_scale(e, 1);
            char tens[32];
            snprintf(tens, sizeof tens, "%u/%u", measured, staged);
            // Microseconds a row are averaged over tensors and rows: 160 ms for 200 tensors at M =
            // 8 is 160000 / 1600 = 100. The rest column subtracts prep but not alloc, which is
            // shown as a part of prep.
            printf("  %3u  %9s  %10.2e  %6u of %-6u  %7.0f ms %7.0f ms  %5.2fx  %7.1f  %6.2f   prep %4.0f (alloc %4.0f "
                   "x%u)  pack %4.0f  submit %3.0f  fence %5.0f  read %4.0f  scale %4.0f  rest %4.0f\n",
                   M, tens, worst, rows_ok, rows_checked, one_ms, batch_ms, batch_ms > 0 ? one_ms / batch_ms : 0.0,
                   batch_ms * 1000.0 / ((double)measured * M), batch_ms > 0 ? mb / batch_ms : 0.0, prep, alloc, nalloc,
                   pack, submit, fence, read, scale, batch_ms - prep - pack - submit - fence - read - scale);
            result = 0;
        }
    }
    if (!out_of_memory)
        printf("\n  a speed with rows that do not agree is the speed of a wrong answer.\n  the bar is relative and "
               "1e-3: these are float sums of thousands of\n  terms in two orders and will not be bit identical.\n");
    fflush(stdout);
    free(X);
    free(Y);
    free(R);
    orvex_act_free(&act);
    return result;
}

// ---------------------------------------------------------------------------
// The fused half softmax against the separate one

// A float to a half by truncation: the exponent rebased by 112 (0 or less:
// a signed zero; above 30: a signed infinity), the top 10 mantissa bits.
uint16_t llama_half_truncate(float f) {
    uint32_t b;
    memcpy(&b, &f, sizeof b);
    const uint16_t sign = (uint16_t)((b >> 16) & 0x8000);
    // Float exponents are biased by 127 and half exponents by 15, hence 112. For 1.0 this is 127 -
    // 112 = 15, which gives 0x3c00.
    const int e = (int)((b >> 23) & 0xff) - 112;
    // Values below the smallest normal half, 2^-14, become zero; no subnormal halves are produced.
    if (e <= 0) return sign;
    // A NaN has exponent 255 and so ends up here too, coming out as an infinity with its sign.
    if (e > 30) return (uint16_t)(sign | 0x7c00);
    // The lower 13 mantissa bits are dropped without rounding: 0.1f is 0x3dcccccd, its exponent
    // becomes 11 and its top mantissa bits are 0x266, so the result is 0x2e66.
    return (uint16_t)(sign | (uint16_t)(e << 10) | (uint16_t)((b >> 13) & 0x3ff));
}

int orvex_softmax_half_selftest(void) {
    // The lengths lie on and around 8 and 16 and include long odd ones, so that both full groups
    // of elements and leftovers are exercised.
    static const int ns[] = {1, 2, 3, 7, 8, 9, 12, 15, 16, 31, 64, 100, 853, 1024};
    float *x = (float *)malloc(2048 * sizeof(float));
    float *scratch = (float *)malloc(2048 * sizeof(float));
    uint16_t *halves = (uint16_t *)malloc(2048 * sizeof(uint16_t));
    if (!x || !scratch || !halves) {
        free(x);
        free(scratch);
        free(halves);
        return 1;
    }
    const char *arms[] = {"1", "0"};
    const float scale = 0.0883883f;
    int failures = 0;
    for (int arm = 0; arm < 2; arm++) {
        // The arm number in a failure message is the index, not the setting: arm 0 runs with the
        // variable at 1 and arm 1 with it at 0.
        setenv("ORVEX_FAST_SOFTMAX", arms[arm], 1);
        for (int n : ns) {
            // Gives an uneven but repeatable input between -8.5 and 14.5, with every seventh
            // element raised by 6 so that the softmax has clear peaks. Element 0 is 6 - 8.5 =
            // -2.5.
            for (int j = 0; j < n; j++) x[j] = (j % 7 == 0 ? 6.0f : 0.0f) + (float)((j * 37 % 101) - 50) * 0.17f;
            float *copy = (float *)malloc((size_t)n * sizeof(float));
            if (!copy) {
                failures++;
                break;
            }
            // softmax_scaled overwrites its input, so it works on a copy and the fused version
            // gets the same untouched values from x.
            memcpy(copy, x, (size_t)n * sizeof(float));
            softmax_scaled(copy, n, scale);
            softmax_scaled_half(x, scratch, halves, n, scale);
            for (int j = 0; j < n; j++) {
                const uint16_t sep = llama_half_truncate(copy[j]);
                // The comparison is bit for bit, without a tolerance: the fused version has to
                // match the separate softmax followed by truncation exactly.
                if (sep != halves[j]) {
                    fprintf(stderr, "  arm %d n=%d: element %d is %04x fused and %04x separate\n", arm, n, j,
                            halves[j], sep);
                    // Only the first differing element of a length is reported, so the result
                    // counts failed combinations of arm and length, and 0 means that all agree.
                    failures++;
                    break;
                }
            }
            free(copy);
        }
    }
    unsetenv("ORVEX_FAST_SOFTMAX");
    free(x);
    free(scratch);
    free(halves);
    return failures;
}

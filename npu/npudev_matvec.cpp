// One-token products: one activation vector times one staged tensor, or
// times up to eight staged tensors of one K that share one packed input.
// A call packs the activation into each core's input buffer, submits one
// job per core, computes the CPU's share of rows while the cores work,
// waits, sums the K slices of each row and scales the sums into the
// caller's floats. It allocates nothing; its scratch is the engine's.
//
// A stalled NPU is retired here: a failed submit, a failed wait on an
// output buffer, or three one-token calls in a row slower than the
// allowance. Once retired, every call returns -1 at once and the caller
// computes on the CPU.
#include <math.h>
#include <stdio.h>
#include <string.h>

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "core/kernels.h"
#include "npu/npudev.h"
#include "npu/regcmd.h"

// ---------------------------------------------------------------------------
// Refusal texts (the note compares them by pointer)

static const char *const R_ACT_K = "the activation is not this tensor's K";
static const char *const R_ACT_FORM = "the activation has no form this device reads";
static const char *const R_AWQ_SHARE =
    "a tensor with an AWQ factor does not share a packed input unless ORVEX_NPU_AWQ_SHARE=1";
static const char *const R_AWQ_SOME = "a group where only some tensors carry an AWQ factor cannot share one packed input";
static const char *const R_AWQ_DIFF = "a group whose AWQ factors differ cannot share one packed input";

#define OUT_WAIT_NS 2000000000ll
#define IN_PREP_NS 1000000000ll

static uint32_t u32_of(uint64_t v) { return v > 0xffffffffull ? 0xffffffffu : (uint32_t)v; }

// The task room of one group job: four tensors' worth of slices (the job
// scratch holds at least that many tasks and their handles).
static uint64_t task_room(const orvex_npu *e) { return 4ull * e->slices_per_tensor; }

static const npu_slice *slice_of(const orvex_npu *e, const npu_tensor_slot *s, uint32_t i) {
    return &e->slices[s->first_slice + i];
}

static int grouped_slot(const orvex_npu *e, const npu_tensor_slot *s) {
    const npu_tensor *t = s->tensor;
    return e->w4 && t->group > 0 && t->group < t->k && t->k % t->group == 0 && t->group <= e->kmax;
}

// ---------------------------------------------------------------------------
// Small kernels

typedef float mv4f __attribute__((vector_size(16)));

static inline mv4f load4(const float *p) {
    mv4f v;
    memcpy(&v, p, sizeof v);
    return v;
}

void scaled_add(float *y, const float *a, const float *sc, uint32_t n) {
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const mv4f p = load4(a + i) * load4(sc + i);
        const mv4f r = load4(y + i) + p;
        memcpy(y + i, &r, sizeof r);
    }
    for (; i < n; i++) y[i] = y[i] + a[i] * sc[i];
}

// acc + a x b, fused on AArch64 (the boards). The order of the CPU share's
// block sums is free, so the x86-64 build, which has no fused instruction
// in its baseline, multiplies, then adds.
static inline mv4f fma4(mv4f acc, mv4f a, mv4f b) {
#if defined(__aarch64__)
    return (mv4f)vfmaq_f32((float32x4_t)acc, (float32x4_t)a, (float32x4_t)b);
#else
    return acc + a * b;
#endif
}

static inline int nib(const uint8_t *row, uint64_t c) {
    const uint8_t b = row[c >> 1];
    const int v = (c & 1) ? b >> 4 : b & 15;
    return v >= 8 ? v - 16 : v;
}

// Single-precision dot of the 4-bit codes of columns [c0, c1) of one row
// with x: an odd first column alone, then 16 columns at a time into four
// 4-lane accumulators, then the rest one by one.
static float dot4(const uint8_t *row, const float *x, uint64_t c0, uint64_t c1) {
    float head = 0.0f;
    uint64_t c = c0;
    if (c < c1 && (c & 1)) {
        head = (float)nib(row, c) * x[c];
        c++;
    }
    mv4f a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
    for (; c + 16 <= c1; c += 16) {
        const uint8_t *b = row + (c >> 1);
        float w[16];
        for (int j = 0; j < 8; j++) {
            w[2 * j] = (float)((int8_t)(uint8_t)(b[j] << 4) >> 4);
            w[2 * j + 1] = (float)((int8_t)b[j] >> 4);
        }
        a0 = fma4(a0, load4(w), load4(x + c));
        a1 = fma4(a1, load4(w + 4), load4(x + c + 4));
        a2 = fma4(a2, load4(w + 8), load4(x + c + 8));
        a3 = fma4(a3, load4(w + 12), load4(x + c + 12));
    }
    const mv4f s = (a0 + a1) + (a2 + a3);
    float sum = head + ((s[0] + s[1]) + (s[2] + s[3]));
    for (; c < c1; c++) sum += (float)nib(row, c) * x[c];
    return sum;
}

void cpu_rows(const npu_tensor_slot *s, const float *x, float *out, int midrise) {
    const npu_tensor *t = s->tensor;
    if (!t || !s->cpu_codes) return;
    const uint64_t K = t->k, N = t->rows;
    const uint64_t G = t->group ? t->group : (K ? K : 1);
    const uint64_t ng = npu_q_groups(t);
    const uint64_t rb = (K + 1) / 2;
    // Midrise codes stand for code + 0.5: each group adds half its
    // activation sum, as the NPU's slices do.
    double half[64];
    const uint64_t nh = midrise && ng <= 64 ? ng : 0;
    for (uint64_t gi = 0; gi < nh; gi++) {
        const uint64_t c0 = gi * G, c1 = K - c0 < G ? K : c0 + G;
        double sum = 0.0;
        for (uint64_t c = c0; c < c1; c++) sum += (double)x[c];
        half[gi] = 0.5 * sum;
    }
    for (uint64_t r = s->npu_rows; r < N; r++) {
        const uint8_t *row = s->cpu_codes + (r - s->npu_rows) * rb;
        double acc = 0.0;
        for (uint64_t gi = 0; gi < ng; gi++) {
            const uint64_t c0 = gi * G, c1 = K - c0 < G ? K : c0 + G;
            double d = (double)dot4(row, x, c0, c1);
            if (midrise) {
                if (gi < nh) {
                    d += half[gi];
                } else {
                    double sum = 0.0;
                    for (uint64_t c = c0; c < c1; c++) sum += (double)x[c];
                    d += 0.5 * sum;
                }
            }
            acc += (double)t->scales[r * ng + gi] * d;
        }
        out[r] = (float)acc;
    }
}

// x16[i] = x_i (times the AWQ factor when there is one) rounded through
// half floats, as the NPU sees the activation.
static void make_x16(orvex_npu *e, const npu_tensor *t, const float *x, uint64_t K) {
    if (t->awq) {
        for (uint64_t i = 0; i < K; i++) e->x16[i] = orvex_half_to_float(orvex_float_to_half(t->awq[i] * x[i]));
    } else {
        for (uint64_t i = 0; i < K; i++) e->x16[i] = orvex_half_to_float(orvex_float_to_half(x[i]));
    }
}

// ---------------------------------------------------------------------------
// Steps shared by both calls

// Packs the activation into every core's input buffer, K slice by K slice
// as `s` cuts it. `scratch_always` copies into x_scratch (with the slice
// sum) also without midrise or plain sums.
static void pack_input(orvex_npu *e, const npu_tensor_slot *s, const orvex_act *act, int scratch_always,
                       int count, int note_group) {
    const npu_tensor *t = s->tensor;
    for (uint32_t d = 0; d < e->ndev; d++) {
        orvex_dev *dev = e->devices[d];
        if (note_group) orvex_note("a group: packing the activation", d, s->kslices);
        if (e->inprep) orvex_bo_prep(dev, &e->in_bo[d], IN_PREP_NS);
        uint8_t *base = (uint8_t *)e->in_bo[d].map;
        for (uint32_t ks = 0; ks < s->kslices; ks++) {
            const npu_slice *first = slice_of(e, s, ks * s->nchunks);
            const uint32_t k0 = first->k0, k = first->desc.shape.k;
            uint8_t *dst = base + (uint64_t)ks * e->in_stride;
            if (e->w4) {
                const float *x = act->x + k0;
                if (t->awq) {
                    for (uint32_t l = 0; l < k; l++) e->x_scratch[l] = t->awq[k0 + l] * x[l];
                    x = e->x_scratch;
                }
                if (e->midrise || e->plain || scratch_always) {
                    if (x != e->x_scratch) {
                        memcpy(e->x_scratch, x, (size_t)k * sizeof(float));
                        x = e->x_scratch;
                    }
                    double sum = 0.0;
                    for (uint32_t l = 0; l < k; l++) sum += (double)x[l];
                    e->slice_sums[ks] = sum;
                }
                orvex_pack_input_f16(&first->desc.shape, x, dst, e->in_stride);
            } else {
                const int8_t *q = act->q1 + k0;
                for (uint32_t l = 0; l < k; l++) e->unpack_buf[l] = (uint8_t)(q[l] + 128);
                orvex_pack_input(&first->desc.shape, e->unpack_buf, dst, e->in_stride, first->desc.in_zero & 0xff);
            }
        }
        orvex_bo_fini(dev, &e->in_bo[d]);
        if (count) {
            e->in_finis += 1;
            e->in_used_bytes += (uint64_t)s->kslices * e->in_stride;
            e->in_fini_bytes += e->in_bo[d].size;
        }
    }
}

// Adds the tasks and weight and table handles of s's slices on core d to
// the job being built (tasks and in-handle counts in *nt, *nh).
static void add_tasks(orvex_npu *e, const npu_tensor_slot *s, uint32_t d, uint32_t *nt, uint32_t *nh) {
    orvex_task *tasks = (orvex_task *)e->tasks;
    for (uint32_t i = 0; i < s->n_slices; i++) {
        const npu_slice *sl = slice_of(e, s, i);
        if (sl->core != d) continue;
        tasks[*nt].regcmd = (uint32_t)sl->regcmd_bo.npu_addr;
        tasks[*nt].count = sl->words;
        (*nt)++;
        e->handles[(*nh)++] = sl->weight_bo.handle;
        e->handles[(*nh)++] = sl->coef_bo.handle;
    }
}

// Waits for the output buffers of the cores in `mask` that already have a
// job, ignoring the result: used on the way out of a call that cannot go
// on, so that no job is left running on buffers the next call reuses.
static void drain(orvex_npu *e, const npu_tensor_slot *const *ss, unsigned n, uint32_t mask) {
    for (unsigned i = 0; i < n; i++)
        for (uint32_t d = 0; d < e->ndev; d++)
            if ((mask & (1u << d)) && ss[i]->out_bo[d].handle)
                orvex_bo_prep(e->devices[d], (orvex_bo *)&ss[i]->out_bo[d], OUT_WAIT_NS);
}

static int retire_stopped(orvex_npu *e, unsigned tasks, uint64_t K, uint64_t N) {
    e->strikes = 3;
    e->retired = 1;
    fprintf(stderr,
            "orvex: the NPU stopped answering on a %u task submit (K=%u N=%u); everything from here runs on the CPU\n",
            tasks, u32_of(K), u32_of(N));
    return -1;
}

// Sums the K slices of s into its accumulator and returns it (out itself
// for a grouped tensor without plain sums).
static void *sum_slices(orvex_npu *e, const npu_tensor_slot *s, float *out, int grouped, int note_group) {
    const uint32_t N = u32_of(s->tensor->rows), np = s->npu_rows;
    void *accp;
    if (!e->w4) {
        memset(e->acc_i32, 0, (size_t)N * sizeof(int32_t));
        accp = e->acc_i32;
    } else if (!grouped || e->plain) {
        memset(e->acc_f32, 0, (size_t)np * sizeof(float));
        accp = e->acc_f32;
    } else {
        memset(out, 0, (size_t)np * sizeof(float));
        accp = out;
    }
    for (uint32_t i = 0; i < s->n_slices; i++) {
        const npu_slice *sl = slice_of(e, s, i);
        const uint32_t n = sl->desc.shape.n, row0 = sl->row0;
        const uint8_t *wb = (const uint8_t *)s->out_bo[sl->core].map + (uint64_t)sl->out_slot * s->out_stride;
        if (!e->w4) {
            if (note_group) orvex_note("a group: summing an int8 slice", n, row0);
            // Added as unsigned words: the device's 32-bit sums wrap.
            uint32_t *acc = (uint32_t *)accp + row0;
            const uint32_t *w = (const uint32_t *)(const void *)wb;
            for (uint32_t j = 0; j < n; j++) acc[j] += w[j];
        } else if (!grouped) {
            float *acc = (float *)accp + row0;
            const float *w = (const float *)(const void *)wb;
            for (uint32_t j = 0; j < n; j++) acc[j] += w[j];
        } else {
            float *acc = (float *)accp + row0;
            const float *w = (const float *)(const void *)wb;
            const float *g = sl->group_scales;
            const double u = e->midrise ? 0.5 * e->slice_sums[i / s->nchunks] : 0.0;
            if (u != 0.0) {
                for (uint32_t j = 0; j < n; j++) acc[j] += (float)(((double)w[j] + u) * (double)g[j]);
            } else if (!e->plain) {
                scaled_add(acc, w, g, n);
            } else {
                for (uint32_t j = 0; j < n; j++) acc[j] += (float)((double)w[j] * (double)g[j]);
            }
        }
    }
    return accp;
}

// Scales the accumulator into out (nothing for a grouped tensor whose
// rows were summed into out).
static void scale_out(orvex_npu *e, const npu_tensor_slot *s, const orvex_act *act, const void *accp, float *out,
                      int grouped) {
    const npu_tensor *t = s->tensor;
    const uint64_t N = t->rows, ng = npu_q_groups(t);
    if (!e->w4) {
        const int32_t *acc = (const int32_t *)accp;
        const float h = act->q1_scale;
        if (npu_q_midrise(t)) {
            // Midrise 4-bit codes on an int8 engine: the device summed code x a,
            // the codes stand for code + 0.5, so every row lacks half the
            // activation's code sum (the int4 engine's own `midrise` does not
            // cover this engine). acc + m is a multiple of 0.5 and exact as a
            // float while |acc + m| < 2^23.
            int64_t qs = 0;
            for (uint64_t c = 0; c < t->k; c++) qs += act->q1[c];
            const double m = 0.5 * (double)qs;
            for (uint64_t r = 0; r < N; r++) out[r] = (float)((double)acc[r] + m) * h * t->scales[r * ng];
        } else {
            for (uint64_t r = 0; r < N; r++) out[r] = (float)acc[r] * h * t->scales[r * ng];
        }
    } else if (!grouped) {
        const float *acc = (const float *)accp;
        double m = 0.0;
        if (e->midrise)
            for (uint32_t ks = 0; ks < s->kslices; ks++) m += e->slice_sums[ks];
        m *= 0.5;
        for (uint64_t r = 0; r < s->npu_rows; r++)
            out[r] = (float)((double)t->scales[r * ng] * ((double)acc[r] + m));
    } else if (accp != out) {
        memcpy(out, accp, (size_t)s->npu_rows * sizeof(float));
    }
}

// ---------------------------------------------------------------------------
// One tensor

int orvex_npu_matvec(orvex_npu *e, int slot, orvex_act *act, float *out) {
    // 1.
    const double t0 = now_us();
    if (!e || e->retired || slot < 0 || (uint32_t)slot >= e->nslots) return -1;
    npu_tensor_slot *s = &e->slots[slot];
    const npu_tensor *t = s->tensor;
    const uint64_t K = t->k, N = t->rows;
    // 2.
    orvex_note("a matvec on one tensor", (uint64_t)slot, act ? (uint64_t)(uint32_t)act->n : 0);
    if (!act || !out) return -1;
    if (act->n < 0 || (uint64_t)act->n != K) return whine(e, R_ACT_K, (unsigned)act->n, u32_of(N));
    if (e->w4 ? !act->x : (!act->q1 || !act->q1_ready)) return whine(e, R_ACT_FORM, u32_of(K), u32_of(N));
    const int grouped = grouped_slot(e, s);
    // 3.
    const double p0 = now_us();
    pack_input(e, s, act, 0, 1, 0);
    e->pack_us += now_us() - p0;
    // 4.
    const double c0 = now_us();
    uint32_t mask = 0;
    for (uint32_t d = 0; d < e->ndev; d++) {
        uint32_t nt = 0, nh = 0;
        e->handles[nh++] = e->in_bo[d].handle;
        add_tasks(e, s, d, &nt, &nh);
        if (nt == 0) continue;
        const uint32_t oh = s->out_bo[d].handle;
        const orvex_job_desc job = {(const orvex_task *)e->tasks, nt, e->handles, nh, &oh, 1};
        if (orvex_submit_jobs(e->devices[d], &job, 1) != 0) {
            e->strikes = 3;
            break;
        }
        mask |= 1u << d;
        e->submits += 1;
    }
    e->submit_us += now_us() - c0;
    // 5. The CPU share, while the cores work.
    if (s->cpu_codes && s->npu_rows < N) {
        const double x0 = now_us();
        make_x16(e, t, act->x, K);
        cpu_rows(s, e->x16, out, (int)e->midrise);
        e->cpu_us += now_us() - x0;
    }
    // 6. A failed submit: the job of a core that did take one is waited
    // for before the engine retires, so no buffer stays the device's.
    const npu_tensor_slot *ss[1] = {s};
    if (e->strikes > 2) {
        drain(e, ss, 1, mask);
        return retire_stopped(e, s->n_slices, K, N);
    }
    // 7. A wait that fails leaves the buffer as the previous call wrote
    // it, or still the device's: nothing of it is read.
    const double w0 = now_us();
    int wait_failed = 0;
    for (uint32_t d = 0; d < e->ndev; d++) {
        if (!(mask & (1u << d))) continue;
        if (orvex_bo_prep(e->devices[d], &s->out_bo[d], OUT_WAIT_NS) != 0) wait_failed = 1;
        e->out_prep_bytes += s->out_bo[d].size;
        e->out_preps += 1;
    }
    e->wait_us += now_us() - w0;
    if (wait_failed) return retire_stopped(e, s->n_slices, K, N);
    for (uint32_t i = 0; i < s->n_slices; i++) {
        const npu_slice *sl = slice_of(e, s, i);
        if (mask & (1u << sl->core)) e->out_used_bytes += 4ull * sl->desc.shape.n;
    }
    // 8.
    const double s0 = now_us();
    const void *accp = sum_slices(e, s, out, grouped, 0);
    e->sum_us += now_us() - s0;
    // 9.
    if (!e->skip_fini) {
        const double f0 = now_us();
        for (uint32_t d = 0; d < e->ndev; d++)
            if (mask & (1u << d)) orvex_bo_fini(e->devices[d], &s->out_bo[d]);
        e->fini_us += now_us() - f0;
    }
    // 10. The watchdog.
    e->mb_moved += s->mb;
    double call = now_us() - c0;
    e->hw_us += call;
    e->decode_us += call;
    if (!(call > 0)) call = 1e-3;
    const double rate = s->mb / call * 1000.0;
    const int one[1] = {slot};
    account_call(e, one, 1, call);
    const double allowance = e->slow_us * (e->nochain ? (double)s->n_slices : 1.0);
    if (call <= s->mb * 1000.0 + allowance)
        e->strikes = 0;
    else
        e->strikes += 1;
    if (rate < e->min_gbps && e->submits > 2ull * e->nslots) {
        e->slow_calls += 1;
        if (e->worst_gbps == 0 || rate < e->worst_gbps) {
            e->worst_gbps = rate;
            e->worst_k = u32_of(K);
            e->worst_n = u32_of(N);
        }
        if (!e->slow_said) {
            e->slow_said = 1;
            fprintf(stderr,
                    "orvex: the NPU is SLOW, %.2f GB/s at K=%u N=%u -- correct but degraded, and nothing is being "
                    "retired\n",
                    rate, u32_of(K), u32_of(N));
        }
    }
    if (e->strikes > 2) return retire_stopped(e, s->n_slices, K, N);
    // 11.
    scale_out(e, s, act, accp, out, grouped);
    // 12.
    e->call_us += now_us() - t0;
    orvex_note("something outside the NPU code", 0, 0);
    return 0;
}

// ---------------------------------------------------------------------------
// A group of tensors sharing one packed input

// The tensors of a group must share the first one's K slicing: the packed
// input is cut by the first tensor's K slices.
static int same_kslices(const orvex_npu *e, const npu_tensor_slot *a, const npu_tensor_slot *b) {
    if (a->kslices != b->kslices) return 0;
    for (uint32_t ks = 0; ks < a->kslices; ks++) {
        const npu_slice *x = slice_of(e, a, ks * a->nchunks), *y = slice_of(e, b, ks * b->nchunks);
        if (x->k0 != y->k0 || x->desc.shape.k != y->desc.shape.k) return 0;
    }
    return 1;
}

int orvex_npu_matvec_group(orvex_npu *e, const int *slots, unsigned n, orvex_act *act, float **outs) {
    const double t0 = now_us();
    // 1.
    if (!e || e->retired || n == 0 || n > 8 || !slots || !outs) return -1;
    const npu_tensor_slot *ss[8];
    for (unsigned i = 0; i < n; i++) {
        if (slots[i] < 0 || (uint32_t)slots[i] >= e->nslots || !outs[i]) return -1;
        ss[i] = &e->slots[slots[i]];
    }
    const npu_tensor *t0t = ss[0]->tensor;
    const uint64_t K = t0t->k;
    const unsigned kq = u32_of(K), nq = u32_of(t0t->rows);
    // 2. AWQ factors, judged on the first tensor.
    const int awq = t0t->awq != NULL;
    for (unsigned i = 1; i < n; i++) {
        const npu_tensor *ti = ss[i]->tensor;
        if ((ti->awq != NULL) != awq) return whine(e, R_AWQ_SOME, kq, nq);
        if (awq && ti->awq_hash != t0t->awq_hash) return whine(e, R_AWQ_DIFF, kq, nq);
    }
    if (awq && !e->awq_share) return whine(e, R_AWQ_SHARE, kq, nq);
    // 3.
    orvex_note("a group: checking the entries", n, act ? (uint64_t)(uint32_t)act->n : 0);
    if (!act || act->n < 0 || (uint64_t)act->n != K) return -1;
    for (unsigned i = 1; i < n; i++)
        if (ss[i]->tensor->k != K || !same_kslices(e, ss[0], ss[i])) return -1;
    if (e->w4 ? !act->x : (!act->q1 || !act->q1_ready)) return whine(e, R_ACT_FORM, kq, nq);
    // The task room of every core is counted before anything is packed or
    // submitted: a call that gave up after core 0's submit would leave that
    // job running on buffers the next call reuses.
    const uint64_t room = task_room(e);
    for (uint32_t d = 0; d < e->ndev; d++) {
        uint64_t tasks = 0;
        for (unsigned i = 0; i < n; i++) tasks += ss[i]->core_slices[d];
        if (tasks >= room) return -1;
    }
    // 4.
    const double p0 = now_us();
    pack_input(e, ss[0], act, awq, 0, 1);
    e->pack_us += now_us() - p0;
    // 5.
    const double c0 = now_us();
    uint32_t mask = 0;
    unsigned all_tasks = 0;
    for (uint32_t d = 0; d < e->ndev; d++) {
        orvex_note("a group: building the joblist", d, n);
        uint32_t nt = 0, nh = 0, no = 0;
        uint32_t oh[8];
        e->handles[nh++] = e->in_bo[d].handle;
        for (unsigned i = 0; i < n; i++) {
            const uint32_t before = nt;
            add_tasks(e, ss[i], d, &nt, &nh);
            if (nt > before) oh[no++] = ss[i]->out_bo[d].handle;
        }
        if (no == 0) continue;
        orvex_note("a group: submitting", nt, nh);
        const orvex_job_desc job = {(const orvex_task *)e->tasks, nt, e->handles, nh, oh, no};
        if (orvex_submit_jobs(e->devices[d], &job, 1) != 0) {
            drain(e, ss, n, mask);
            e->strikes = 3;
            e->retired = 1;
            fprintf(stderr, "orvex: a %u task group submit failed on device %u\n", nt, d);
            return -1;
        }
        mask |= 1u << d;
        all_tasks += nt;
        e->submits += 1;
    }
    e->submit_us += now_us() - c0;
    // 6. The CPU share, while the cores work.
    int share = 0;
    for (unsigned i = 0; i < n; i++) share |= ss[i]->cpu_codes && ss[i]->npu_rows < ss[i]->tensor->rows;
    if (share) {
        orvex_note("a group: the CPU's own rows", n, K);
        const double x0 = now_us();
        make_x16(e, t0t, act->x, K);
        for (unsigned i = 0; i < n; i++)
            if (ss[i]->cpu_codes && ss[i]->npu_rows < ss[i]->tensor->rows) cpu_rows(ss[i], e->x16, outs[i], (int)e->midrise);
        e->cpu_us += now_us() - x0;
    }
    // 7. Every output buffer of every device; a failed wait retires the
    // engine as a failed submit does (nothing of the buffers is read).
    const double w0 = now_us();
    int wait_failed = 0;
    for (unsigned i = 0; i < n; i++)
        for (uint32_t d = 0; d < e->ndev; d++) {
            orvex_note("a group: waiting on the fence", i, d);
            orvex_bo *bo = (orvex_bo *)&ss[i]->out_bo[d];
            if (orvex_bo_prep(e->devices[d], bo, OUT_WAIT_NS) != 0) wait_failed = 1;
            e->out_prep_bytes += bo->size;
            e->out_preps += 1;
        }
    e->wait_us += now_us() - w0;
    if (wait_failed) return retire_stopped(e, all_tasks, K, t0t->rows);
    // 8.
    double sum_us = 0, fini_us = 0;
    for (unsigned i = 0; i < n; i++) {
        const npu_tensor_slot *s = ss[i];
        const npu_tensor *t = s->tensor;
        const int grouped = grouped_slot(e, s);
        const double a0 = now_us();
        orvex_note("a group: clearing the accumulator", t->rows, s->npu_rows);
        for (uint32_t j = 0; j < s->n_slices; j++) {
            const npu_slice *sl = slice_of(e, s, j);
            orvex_note("a group: reading a slice back", i, s->n_slices);
            orvex_note("a group: a slice's device and out slot", sl->core, sl->out_slot);
            if (sl->core >= e->ndev || !s->out_bo[sl->core].map) {
                fprintf(stderr, "orvex: slice %u of tensor %u has device %u of %u and map %p\n", j, i, sl->core,
                        e->ndev, (void *)NULL);
                e->retired = 1;
                return -1;
            }
            const uint32_t sn = sl->desc.shape.n;
            orvex_note("a group: a slice's width and offset", sn, sl->row0);
            const orvex_bo *bo = &s->out_bo[sl->core];
            if ((uint64_t)sl->row0 + sn > e->max_n || sn > e->nmax ||
                ((uint64_t)sl->out_slot + 1) * s->out_stride > bo->size) {
                fprintf(stderr, "orvex: slice %u of tensor %u wants n0 %u + n %u of %u, slot %u of a %zu byte buffer\n",
                        j, i, sl->row0, sn, e->max_n, sl->out_slot, (size_t)bo->size);
                e->retired = 1;
                return -1;
            }
            if (mask & (1u << sl->core)) e->out_used_bytes += 4ull * sn;
        }
        const void *accp = sum_slices(e, s, outs[i], grouped, 1);
        sum_us += now_us() - a0;
        if (!e->skip_fini) {
            const double f0 = now_us();
            for (uint32_t d = 0; d < e->ndev; d++) orvex_bo_fini(e->devices[d], (orvex_bo *)&s->out_bo[d]);
            fini_us += now_us() - f0;
        }
        if (accp != outs[i]) {
            orvex_note("a group: converting to the caller's rows", t->rows, (uint64_t)(uintptr_t)t->scales);
            scale_out(e, s, act, accp, outs[i], grouped);
        }
        e->mb_moved += s->mb;
    }
    // 9.
    e->fini_us += fini_us;
    e->sum_us += sum_us;
    const double call = now_us() - c0;
    e->hw_us += call;
    e->decode_us += call;
    account_call(e, slots, n, call);
    e->call_us += now_us() - t0;
    orvex_note("something outside the NPU code", 0, 0);
    return 0;
}

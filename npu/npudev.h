// The NPU matrix engine: one engine per weight pool, two device handles (one
// per NPU core), the records of staged tensors, opening and closing, the
// hold on /dev/cpu_dma_latency, the supply-rail check that decides whether
// both cores may run batched jobs at once, the refusal note and the
// engine's switches. Staging, the products and the report fill and read
// the same record from their own modules.
//
// Main thread only; no locks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "npu/device.h"
#include "npu/job.h"
#include "npu/npuquant.h"

// Smallest column group a grouped int4 tensor may have on an engine: the
// input buffer and the slice sums have room for ceil(max K / this) K slices
// on int4 engines, and staging refuses tensors that would need more.
#define ORVEX_NPU_MIN_GROUP 32u

// One K slice by N chunk of a staged tensor. A tensor's slices are
// consecutive and K-slice major.
struct npu_slice {
    orvex_bo weight_bo;     // weights in the NPU layout: orvex_weight_bytes + 4096
    orvex_bo coef_bo;       // coefficient table: orvex_coef_bytes + 4096
    orvex_bo regcmd_bo;     // register stream: 4096 bytes, at most 512 words
    orvex_mm_desc desc;     // the slice's task descriptor
    uint32_t words;         // register-stream word count
    uint32_t row0;          // first output row (N chunk x NMAX)
    uint32_t k0;            // first K column
    uint32_t out_slot;      // position of the output in its core's output buffer
    uint32_t core;          // 0 or 1
    float *group_scales;    // grouped int4: the group's scale per row, else NULL
};

// One staged tensor; the index in the engine's slots is its id.
struct npu_tensor_slot {
    npu_tensor *tensor;     // owned by the weight pool
    orvex_bo out_bo[2];     // per-core output buffer; core 1's only with two devices
    uint32_t out_stride;    // bytes between two slice outputs of one core
    uint32_t first_slice;   // index of the first slice in the engine's slices
    uint32_t n_slices;      // kslices x nchunks
    uint32_t nchunks;
    uint32_t kslices;
    double mb;              // megabytes of weights on the NPU
    uint32_t npu_rows;      // rows computed on the NPU; the rest is the CPU share
    uint8_t *cpu_codes;     // CPU share: (K + 1) / 2 bytes a row, or NULL
    double core_mb[2];      // megabytes per core
    uint32_t core_slices[2];// slices per core
};

// One output record of the batched products, kept in the engine's pool.
struct npu_batch_out {
    uint32_t key_n;         // largest slice N of the calls it serves
    uint32_t key_spc;       // slices per core of those calls
    uint32_t m_cap;         // rows its output buffers were made for; 0 none yet
    uint32_t inflight;      // bit d: core d's job writes here and was not waited for
    orvex_bo out_bo[2];     // per-core output buffer
    uint32_t pending;       // 1 while it holds a deferred read
};

// Per-core memory of the last packed batch input.
struct npu_reuse {
    const float *x;
    uint32_t m;
    uint64_t k;
    int32_t in_zero;
    uint32_t width;         // the standard slice width of the cut it was packed for
    uint64_t *kslices;      // bitmap of the K slices packed (into the engine's kset array)
    uint64_t awq_hash;
    uint32_t valid;
};

// One row of the batched-wait table, by shape.
struct npu_fence_row {
    uint32_t n;             // largest slice N
    double us;
    uint64_t macs;
    uint32_t count;
};

// A deferred batched read.
struct npu_pending {
    uint32_t record;        // index into the output pool
    int32_t slot;
    float *out;             // the caller's output rows
    uint32_t m;
    uint32_t core_mask;
    uint8_t *flags;         // copy of the first-write flags
    uint32_t flags_cap;
    uint32_t flags_count;
    uint64_t out_stride;
    float *row_scales;      // copy of the row scales
    uint64_t row_scales_cap;
    float *check;           // copy for ORVEX_NPU_DEFER_CHECK
    uint64_t check_cap;
};

struct orvex_npu {
    orvex_dev *devices[2];
    uint32_t ndev;
    int32_t latency_fd;
    orvex_bo in_bo[2];
    uint32_t in_stride;
    uint32_t out_stride_max;
    uint32_t slices_per_tensor;
    uint32_t maxtask;
    uint64_t out_prep_bytes;
    uint64_t out_used_bytes;
    uint64_t out_preps;
    uint64_t in_fini_bytes;
    uint64_t in_used_bytes;
    uint64_t in_finis;
    uint8_t *unpack_buf;
    int32_t *acc_i32;
    uint32_t w4;
    uint32_t midrise;
    uint32_t awq_share;
    double *slice_sums;
    float *x_scratch;
    float *acc_f32;
    uint8_t *stage_buf;
    double add_us;
    double first_add_us;
    uint64_t *tasks;
    uint32_t *handles;
    uint32_t nmax;
    uint32_t kmax;
    uint32_t max_n;
    double deal_sum[2];
    uint64_t deal_k;
    uint32_t deal_index;
    npu_slice *slices;
    uint32_t nslices;
    uint32_t slice_cap;
    npu_tensor_slot *slots;
    uint32_t nslots;
    uint32_t slot_cap;
    // Batch state.
    orvex_bo *bin_bo[2];        // per core: one input buffer per K slice, or one in all
    uint32_t bin_count;
    uint32_t bin_onebo;
    orvex_bo bstream_bo[2];     // per-core register stream of batched calls
    uint32_t bcap_m;
    uint64_t bcap_row_scales;
    uint32_t bcap_kslices;
    uint32_t bcap_core_slices;
    npu_reuse reuse[2];
    uint32_t same_input;
    uint64_t reuse_hits;
    uint64_t reuse_packed;
    uint64_t reuse_miss[5];
    uint64_t bin_stride;
    uint64_t bout_stride;
    npu_batch_out *outs;
    uint32_t n_outs;
    uint32_t outs_cap;
    uint32_t out_cur;           // index + 1 of the last call's record; 0 none
    uint32_t out_cur_slot;
    uint64_t *ksets;            // three K-slice bitmaps: the two reuse records, the call's own
    uint32_t kset_words;        // u64 words of each
    float *bgather;
    int8_t *bquant;
    // Read-back state.
    uint32_t *read_order;
    uint32_t read_order_m;
    uint32_t read_order_len;
    uint32_t read_order_w4;
    uint32_t read_quads_ok;
    uint32_t read_pairs_ok;
    // Batched statistics.
    double bpack_us;
    double bsubmit_us;
    double bfence_us;
    double bread_us;
    double fsplit_us;
    uint64_t fsplit_bytes;
    uint32_t fsplit_count;
    npu_fence_row fence[8];
    uint32_t fence_rows;
    double gather_us;
    double packer_us;
    uint32_t pack_pool;
    uint32_t pack_pool_min;
    uint64_t packs_pooled;
    uint64_t packs_inline;
    uint32_t read_fuse;
    uint64_t fused_ranges;
    uint64_t fused_slices;
    double emit_us;
    double fini_b_us;
    double bwall_us;
    double bprep_us;
    double btail_us;
    uint8_t *first_write;
    uint32_t first_write_size;
    npu_pending pending;
    uint32_t pending_on;
    uint64_t dc_differed;
    uint64_t dc_compared;
    uint64_t dc_deferred;
    uint64_t dc_flushed;
    double flush_t0, flush_t1;  // the last completion of a pending read began and ended (us)
    double balloc_us;
    uint32_t balloc_count;
    float *row_scales;
    // One-token statistics and the cost model.
    uint64_t submits;
    double mb_moved;
    double hw_us;
    double decode_us;
    double submit_us, wait_us, sum_us, fini_us, pack_us, cpu_us, call_us;
    uint64_t calls, task_sum;
    double busy_mb;
    uint64_t both_calls, core0_calls, core1_calls, side_switches;
    int32_t last_side;
    double mb_sum;
    double fit_n, fit_t, fit_m, fit_tt, fit_tm, fit_mm, fit_y, fit_ty, fit_my, fit_yy;
    // Watchdog and retirement.
    double slow_us;
    double min_gbps;
    uint64_t slow_calls;
    double worst_gbps;
    uint32_t worst_k, worst_n;
    int32_t strikes;
    uint32_t retired;
    uint32_t nochain;
    uint32_t slow_said;
    uint32_t skip_fini;
    uint32_t inprep;
    uint32_t plain;
    uint32_t pool_read_set;
    uint32_t pack_pool_set;
    uint32_t group_fit;
    uint32_t kfit;
    uint32_t even_ks;
    uint32_t kfit_narrowed, kfit_seen;
    uint32_t kfit_wide;
    const char *noted[32];
    uint32_t n_noted;
    uint32_t serial_pack;
    uint32_t pool_read;
    uint32_t poolread_min;
    uint64_t reads_pooled, reads_inline, slices_read, pairs_read;
    uint64_t pair_bitmap[4];
    uint32_t read4;
    double cpu_frac;
    float *x16;
    uint64_t slices_staged;
    // Room of the one-token input buffer and of slice_sums, in K slices:
    // the most K slices a staged tensor may have on this engine.
    uint32_t kslice_room;
    // The max K the engine was opened for; staging refuses longer rows.
    uint32_t max_k;
    // Bytes of stage_buf: one slice's weights in the NPU layout must fit.
    uint64_t stage_bytes;
};

// width: -1 ORVEX_NPU_W4V decides, 0 int8 weights, other values int4.
orvex_npu *orvex_npu_open_mode(unsigned max_k, unsigned max_n, unsigned nslots, int width);
orvex_npu *orvex_npu_open(unsigned max_k, unsigned max_n, unsigned nslots);
// Releases every buffer on the device that made it; NULL and partly opened
// engines are accepted. A deferred read still pending is dropped unwritten:
// the caller flushes before closing.
void orvex_npu_close(orvex_npu *e);
// release non-zero drops the latency hold; 0 takes it again silently
// unless ORVEX_NPU_IDLE is set. NULL does nothing.
void orvex_npu_idle(orvex_npu *e, int release);

orvex_dev *orvex_npu_device(orvex_npu *e);
int orvex_npu_batches(orvex_npu *e);
int orvex_npu_needs_q1(orvex_npu *e);
uint32_t orvex_npu_kmax(orvex_npu *e);
uint64_t orvex_npu_submits(orvex_npu *e);
// Runs the rail check now; the reason goes to buf (size bytes) when given.
int orvex_npu_overlap_ok(char *buf, size_t size);

// ---------------------------------------------------------------------------
// Inside the engine's modules

// The refusal note: prints once per text (by pointer) per engine while
// diagnostics are on. Returns -1, the result of every refusal.
int whine(orvex_npu *e, const char *text, unsigned k, unsigned n);
// Takes the latency hold while none is held.
void qos_hold(orvex_npu *e, int loud);
int overlap_safe(char *buf, size_t size);
long npu_rail_uv(void);
long sysfs_long(const char *path);
// 1 when the cores must not run batched jobs at the same time; decided at
// the first call and kept for the process.
int batch_serial(void);
// The reason text of the serial-cores decision (empty before it is made).
const char *npu_overlap_why(void);
uint32_t parallel_min_m(void);
double deal_us_task(void);
uint32_t poolread_min(orvex_npu *e);
double now_us(void);

// ---------------------------------------------------------------------------
// Weight staging (npu/npudev_stage.cpp)

// Stages t on the engine for the engine's life: the new slot id (0, 1, 2 ...
// in staging order), or -1 when the tensor stays on the CPU (refused, or a
// staging that failed; every buffer it made is released again and the
// slot and slice counts are as they were).
int orvex_npu_add(orvex_npu *e, npu_tensor *t);

// How staging would cut t on e: the tensor's slices and chunks.
struct npu_stage_plan {
    uint32_t grouped;   // int4 engine, one scale per row and group
    uint32_t width;     // standard K slice width
    uint32_t nk;        // K slices
    uint32_t narrowed;  // ORVEX_NPU_KFIT took one slice away
    uint32_t npu_rows;  // N': rows on the NPU, the rest is the CPU share
    uint32_t nc;        // N chunks
};
// Fills p for t on e from the slicing rules alone (no refusal is judged).
void npu_stage_plan_of(const orvex_npu *e, const npu_tensor *t, npu_stage_plan *p);
// The width of K slice ks of t (K columns, nk slices).
uint32_t slice_k(const orvex_npu *e, const npu_tensor *t, uint64_t K, uint32_t nk, uint32_t ks);

// For tests: the n-th host allocation that staging makes from now on fails
// (0: none fails).
void orvex_npu_stage_fail_alloc(unsigned n);

// ---------------------------------------------------------------------------
// One-token products (npu/npudev_matvec.cpp)

// out[0 .. N-1] = slot's tensor times act's vector; 0, or -1 when nothing
// usable was written (the caller computes the product on the CPU). An int8
// engine reads act's whole-vector int8 form (orvex_act_q1 first, as
// orvex_npu_needs_q1 says), an int4 engine its floats. A submit that fails,
// a wait on the outputs that fails and three calls in a row slower than the
// allowance retire the engine; every later call returns -1 at once.
int orvex_npu_matvec(orvex_npu *e, int slot, orvex_act *act, float *out);
// outs[i][0 .. N_i-1] = slots[i]'s tensor times act for i < n (1 to 8
// tensors of one K and one K slicing) with one packed input and one job
// per core; 0 or -1.
int orvex_npu_matvec_group(orvex_npu *e, const int *slots, unsigned n, orvex_act *act, float **outs);
// The CPU share of slot s: out[N' .. N-1] from its cpu_codes and the
// tensor's scales, x the activation rounded through half floats (times the
// AWQ factors when the tensor has them); with midrise codes each group
// adds half its activation sum.
void cpu_rows(const npu_tensor_slot *s, const float *x, float *out, int midrise);
// y[i] = y[i] + a[i] x sc[i] for i < n in single precision (multiply, then
// add), four lanes at a time and a scalar tail.
void scaled_add(float *y, const float *a, const float *sc, uint32_t n);

// ---------------------------------------------------------------------------
// Statistics, cost model and report (npu/npudev_stats.cpp)

// Adds one one-token call over the n slots that took `us` microseconds
// from submit to the end of the read.
void account_call(orvex_npu *e, const int *slots, unsigned n, double us);
// Gauss-Jordan elimination with partial pivoting: 0 and x solving A x = b,
// or -1 when A is singular. A and b are modified.
int solve3(double A[3][3], double b[3], double x[3]);

// Batched times in milliseconds since open or the last reset; a non-zero
// reset zeroes what the getter read. A NULL engine gives zeros.
void orvex_npu_batch_split(orvex_npu *e, double *pack, double *submit, double *fence, double *read, int reset);
double orvex_npu_batch_prep(orvex_npu *e, int reset);
double orvex_npu_batch_scale(orvex_npu *e, int reset);
double orvex_npu_batch_alloc(orvex_npu *e, unsigned *count, int reset);
double orvex_npu_batch_wall(orvex_npu *e, int reset);
void orvex_npu_batch_gather_split(orvex_npu *e, double *gather, double *packer, int reset);
void orvex_npu_batch_pack_split(orvex_npu *e, double *emit, double *fini, int reset);
void orvex_npu_batch_fence_split(orvex_npu *e, double *ms, double *gib, unsigned *count, int reset);
// Copies up to max rows of the batched-wait table and returns how many.
unsigned orvex_npu_batch_fence_widths(orvex_npu *e, unsigned *key, double *ms, double *gmac, unsigned *count,
                                      unsigned max, int reset);
// Whether the two cores overlap their batched jobs, and why; a process-wide
// text rewritten at each call.
const char *orvex_npu_overlap_note(void);
// The engine's report on standard error; NULL prints nothing.
void orvex_npu_report(orvex_npu *e);

// For tests: a directory that stands in for "/" when the regulator and
// clock files are read (NULL or "" restores the real tree). Returns 0, or
// -1 when the path is too long.
int orvex_npu_sysfs_root_set(const char *root);

// ---------------------------------------------------------------------------
// Batched products (npu/npudev_batch.cpp)
//
// Y (M rows of N floats) = X (M rows of K floats) times the staged tensor
// of `slot`, for M of at least 2 (even). 0 when the product is complete,
// -1 when it was refused or failed before anything the caller may use was
// written: the caller computes the rows on the CPU. The deferred forms may
// leave Y unread until orvex_npu_flush; the same-input forms declare that X
// holds the rows of the previous batched call, so its packed input may be
// used again.
int orvex_npu_matmul(orvex_npu *e, int slot, const float *X, unsigned M, float *Y);
int orvex_npu_matmul_defer(orvex_npu *e, int slot, const float *X, unsigned M, float *Y);
int orvex_npu_matmul_same(orvex_npu *e, int slot, const float *X, unsigned M, float *Y);
int orvex_npu_matmul_same_defer(orvex_npu *e, int slot, const float *X, unsigned M, float *Y);
// 1 unless ORVEX_NPU_REUSE begins with '0'; read once.
int orvex_npu_reuse_on(void);
// The reused and packed-anyway counts and the five miss reasons (zeros for
// a NULL engine); reasons has room for 5.
void orvex_npu_reuse_stats(orvex_npu *e, uint64_t *reused, uint64_t *packed, uint64_t *reasons);
// The texts of the five miss reasons, in counter order.
extern const char *const orvex_npu_reuse_reason[5];

// For tests: the n-th batched register stream emitted from now on comes
// back empty (0: none does).
void orvex_npu_batch_fail_emit(unsigned n);
// For tests: the n-th host allocation of the batched products from now on
// fails (0: none does).
void orvex_npu_batch_fail_alloc(unsigned n);
int batch_alloc_fails(void);

// ---------------------------------------------------------------------------
// Batched read-back and deferral (npu/npudev_read.cpp)

// Completes the pending deferred read: 0 when none is pending or it was
// read, -1 when a part of it failed. NULL gives 0.
int orvex_npu_flush(orvex_npu *e);
// Slice i of a staged slot: its core, K slice, first output row and end.
int orvex_npu_slot_deal(orvex_npu *e, int slot, unsigned i, unsigned *core, unsigned *kslice, unsigned *row0,
                        unsigned *row_end);
// One accumulator of the last batched call (slice i, batch row r, output
// row c): the raw word, the value scaled as the read scales it and the
// weight scale still to apply. -1 unless it is one of the last call's.
int orvex_npu_slot_word(orvex_npu *e, int slot, unsigned i, unsigned r, unsigned c, int wait, uint32_t *raw,
                        float *scaled, float *scale);

// Inside the engine: the deferral mode (ORVEX_NPU_DEFER_READ, read once);
// reading core d's accumulators of record `rec` (an index) into Y; the
// tail scale; recording and completing the pending read.
long batch_defer_mode(void);
// Brings the read order table up to M rows; -1 (after the refusal note)
// when it cannot be allocated.
int batch_table_for(orvex_npu *e, uint32_t M);
int batch_read_device(orvex_npu *e, uint32_t rec, int slot, uint32_t M, float *Y, uint32_t d);
void tail_scale_apply(orvex_npu *e, int slot, float *Y, uint32_t M);
int batch_record_pending(orvex_npu *e, uint32_t rec, int slot, uint32_t M, float *Y, uint32_t core_mask);
int batch_complete_pending(orvex_npu *e);
// 1 when the batch of the engine goes along the width axis.
int batch_wide(const orvex_npu *e);

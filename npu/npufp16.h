// fp16 units: groups of half-float matrix products on the NPU, whose
// weights change while the program runs (the two products of NPU
// attention). A unit owns five grow-only buffer objects (weights, inputs,
// outputs, coefficient tables, register streams) on a device of its own or
// on one borrowed from the NPU engine. Weights that persist between
// products live in weight windows: buffer objects holding a K x N half-
// float surface in the NPU's fp16 weight layout, which the caller fills row
// by row (orvex_fp16_pack_krow, orvex_fp16_pack_vcol) and hands to the
// products by reference.
//
// Every product computes Y (M x N, f32) = X (M x K, as half floats) times
// W (K x N, half floats in the fp16 weight layout), unit scales, no bias.
// A group of 1 to 64 products is submitted as one job and waited for
// later; the caller computes, packs or reads another unit's group
// meanwhile. Each output row's first word (every word under
// ORVEX_FP16_FULLSCAN) is set to a sentinel before the job runs, so rows
// the NPU never wrote are seen after it.
//
// One thread drives a unit; the worker pool runs its packing (with the
// caller's fill function), poisoning and reading loops inside a call.
// Several units may share one device and have groups pending at the same
// time. Every function accepts NULL and answers NULL, 0 or -1 without a
// message.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "npu/device.h"
#include "npu/job.h"

// The most products in one group.
#define ORVEX_FP16_MAX_OPS 64
// The output sentinel: a row whose first word still holds it after the job
// was not written.
#define ORVEX_FP16_SENTINEL 0xdeadbeefu

// Writes `count` half floats of input row `row` of op number `op` (its index
// in the group) to dst; the unit has already zeroed the row's columns from
// `count` to K. Called on worker-pool threads: the ops of a group are
// shared out among the threads and the rows of one op are filled one after
// another by the same thread, in row order. It must not submit work to the
// pool.
typedef void (*orvex_fp16_fill_fn)(void *ctx, uint16_t *dst, unsigned op, unsigned row, unsigned count);

// A weight window: a K x N surface in the fp16 weight layout for the
// current K, inside a buffer sized for K = room.
struct orvex_fp16_weights {
    orvex_bo bo;          // room_bytes + 4096, zeroed at creation
    uint64_t bytes;       // orvex_weight_bytes of {1, k, n, 2, 2}
    uint64_t room_bytes;  // the same for K = room
    uint32_t k;           // current K (at least 32)
    uint32_t n;           // N (at least 32)
    uint32_t room;        // largest K the buffer holds
};

// One product of a group.
struct orvex_fp16_op {
    const float *x;                // M rows of K floats at x_stride; not read when fill is set
    const void *host_w;            // K x N halves in the fp16 weight layout, copied at each submit
    orvex_fp16_weights *window;    // weights in a window, used in place of host_w
    float *y;                      // M rows of N floats at y_stride; NULL keeps the output in the unit
    uint32_t m, k, n;
    uint32_t x_stride;             // floats between input rows; 0 means K
    uint32_t y_stride;             // floats between output rows; 0 means N
    uint32_t causal_base;          // 0: full rows; else row r keeps min(K, r + causal_base) columns
    orvex_fp16_fill_fn fill;       // optional producer of the input rows as half floats
    void *fill_ctx;
};

// Where each op of a group lives in the unit's buffers.
struct orvex_fp16_plan {
    uint64_t w_off[ORVEX_FP16_MAX_OPS], w_bytes[ORVEX_FP16_MAX_OPS];
    uint64_t in_off[ORVEX_FP16_MAX_OPS], in_bytes[ORVEX_FP16_MAX_OPS];
    uint64_t out_off[ORVEX_FP16_MAX_OPS], out_bytes[ORVEX_FP16_MAX_OPS];
    uint64_t coef_off[ORVEX_FP16_MAX_OPS], coef_bytes[ORVEX_FP16_MAX_OPS];
    // Coefficient tables, shared by ops of the same N and table size.
    uint32_t n_tables;
    uint32_t table_n[ORVEX_FP16_MAX_OPS];
    uint64_t table_off[ORVEX_FP16_MAX_OPS];
    uint64_t table_bytes[ORVEX_FP16_MAX_OPS];
    uint64_t w_total, in_total, out_total, coef_total;
    uint32_t n_ops;
    uint32_t max_n;
};

// Stage times, in milliseconds, in the order orvex_fp16_get_times copies
// them.
enum {
    ORVEX_FP16_T_WCOPY,
    ORVEX_FP16_T_PACK,
    ORVEX_FP16_T_COEFS,
    ORVEX_FP16_T_EMIT,
    ORVEX_FP16_T_SUBMIT,
    ORVEX_FP16_T_FENCE,
    ORVEX_FP16_T_READ,
    ORVEX_FP16_T_PSYNC,
    ORVEX_FP16_T_PLAN,
    ORVEX_FP16_T_POISON,
    ORVEX_FP16_T_OTHER,
    ORVEX_FP16_T_COUNT
};

struct orvex_fp16 {
    orvex_dev *dev;
    uint32_t borrowed;             // 1: the device is someone else's, not closed with the unit
    orvex_bo weights, inputs, outputs, coefs, streams;
    uint64_t cap_weights, cap_inputs, cap_outputs, cap_coefs, cap_streams;
    // Counters.
    uint64_t calls;                // ops read back with at least one row written
    uint64_t refused;
    uint64_t submits;
    uint64_t packed;               // elements packed
    uint64_t causal_zeroed;        // of them, zeroed as the causal tail
    uint64_t rows_unwritten;       // rows never written, of ops that came back written
    uint64_t poison_skipped;       // groups whose sentinels were already in place
    uint64_t poison_written;       // groups that had to write them
    uint64_t macs;                 // multiply-accumulates submitted
    uint64_t stream_rebuilds;
    uint64_t stream_reuses;
    const char *name;              // the caller's text, shown in the report
    double times[ORVEX_FP16_T_COUNT];
    uint32_t generation;           // incremented each time the buffers are reallocated
    // Coefficient-table cache.
    uint32_t coef_gen;
    uint32_t coef_count;           // 0: nothing cached
    uint32_t coef_n[ORVEX_FP16_MAX_OPS];
    uint64_t coef_off[ORVEX_FP16_MAX_OPS];
    uint64_t coef_bytes[ORVEX_FP16_MAX_OPS];
    // Register-stream cache.
    uint32_t rc_m[ORVEX_FP16_MAX_OPS], rc_k[ORVEX_FP16_MAX_OPS], rc_n[ORVEX_FP16_MAX_OPS];
    uint32_t rc_in[ORVEX_FP16_MAX_OPS], rc_out[ORVEX_FP16_MAX_OPS], rc_w[ORVEX_FP16_MAX_OPS],
        rc_coef[ORVEX_FP16_MAX_OPS];
    uint64_t rc_words[ORVEX_FP16_MAX_OPS];
    uint32_t rc_gen;
    uint32_t rc_count;             // 0: nothing cached
    // The group last read.
    orvex_fp16_plan last;
    uint32_t held;                 // 1 while the output buffer stays in CPU access
    uint32_t held_m[ORVEX_FP16_MAX_OPS], held_n[ORVEX_FP16_MAX_OPS];
    uint32_t poisoned;             // the sentinels of that layout are in the output buffer
    uint32_t poison_gen;           // the generation they were written for
    // The pending group.
    orvex_fp16_plan pplan;
    orvex_fp16_op pops[ORVEX_FP16_MAX_OPS];
    uint32_t pn;
    uint32_t pmode;                // packing mode: 1 vector, 0 scalar
    uint32_t pending;
    uint64_t never_waited;         // groups drained without a wait
    double submit_start_ms;
    double submit_stage_ms;        // the sum of the stage times at that start
    // 1 once a wait on the device timed out or failed: the unit refuses
    // every later group and product, and its callers compute on the CPU.
    uint32_t failed;
};

// ---------------------------------------------------------------------------
// Unit

// A unit on a device of its own (the default node); NULL without memory or
// device.
orvex_fp16 *orvex_fp16_open(void);
// A unit on dev, which stays the caller's (several units may share one);
// NULL for a NULL dev or without memory. A unit must be closed before the
// device it borrows.
orvex_fp16 *orvex_fp16_open_on(orvex_dev *dev);
// Keeps the pointer (the callers pass literals).
void orvex_fp16_name(orvex_fp16 *u, const char *name);
orvex_dev *orvex_fp16_device(const orvex_fp16 *u);

// Plans 1..64 ops: -1 for NULL ops, n outside 1..64, an op with m = 0,
// k < 32 or n < 32, an op of several rows whose k is not a multiple of 8
// (its packed rows would not match the input line stride the stream
// describes), or a region that would not fit a buffer.
int orvex_fp16_make_plan(const orvex_fp16_op *ops, unsigned n, orvex_fp16_plan *plan);

// Plans the ops and grows the buffers to fit them without submitting. -1
// for a NULL unit, a failed plan or growth, or a failed unit. A pending
// group is drained first when the buffers must grow.
int orvex_fp16_reserve(orvex_fp16 *u, const orvex_fp16_op *ops, unsigned n);

// The report (ORVEX_STAGES on); waits for a group still pending; ends CPU
// access to a held output buffer; frees the buffers; closes the device
// unless borrowed; frees the unit. NULL is ignored.
void orvex_fp16_close(orvex_fp16 *u);

// ---------------------------------------------------------------------------
// Groups

// 0 when the group was submitted (it is then pending); -1 otherwise, and
// nothing of a refused group runs. A group still pending is drained first
// (counted as never waited on).
int orvex_fp16_matmul_group_submit(orvex_fp16 *u, const orvex_fp16_op *ops, unsigned n);
// 0 when every op came back with at least one written row; -1 when nothing
// was pending, for a NULL unit, when some op came back wholly unwritten, or
// when the wait on the device failed (the unit is then failed). Written ops
// are copied to their destinations or kept in the unit.
int orvex_fp16_matmul_group_wait(orvex_fp16 *u);
// Submit, then wait.
int orvex_fp16_matmul_group(orvex_fp16 *u, const orvex_fp16_op *ops, unsigned n);

// Op i's M x N floats (row stride N) in the held output buffer; NULL when
// nothing is held or i is not below the group's op count. Valid until the
// next submit, release, poison-and-release or close.
const float *orvex_fp16_out_w(const orvex_fp16 *u, unsigned i);
// The same pointer; *offset (when given) receives the op's output offset.
const float *orvex_fp16_out(const orvex_fp16 *u, unsigned i, uint64_t *offset);

// Waits for a pending group (1 s), hands the output buffer back, drops the
// held and poisoned state, counts the group as never waited on and returns
// that running count; 0 when nothing was pending or u is NULL. A wait that
// fails leaves the unit failed.
uint64_t orvex_fp16_drain(orvex_fp16 *u);
// Hands a held output buffer back and clears held and poisoned; returns
// that call's result, else 0.
int orvex_fp16_release(orvex_fp16 *u);
// When the output buffer is held: writes the sentinels of the group last
// read, hands the buffer back and sets poisoned, so that the next submit
// with the same output layout can skip poisoning.
void orvex_fp16_poison_and_release(orvex_fp16 *u);

// One product with weights already in the fp16 weight layout, run as its
// own job and waited for. 0, or -1 (and y is not written).
int orvex_fp16_matmul(orvex_fp16 *u, const float *x, unsigned m, unsigned k, unsigned n, const void *w, float *y);

// Counters.
void orvex_fp16_stats(const orvex_fp16 *u, uint64_t *calls, uint64_t *refused);
uint64_t orvex_fp16_submits(const orvex_fp16 *u);
// Rows never written by a job that wrote other rows of their op, over the
// unit's life: a wait that returns 0 while this count grew left part of
// some op unwritten.
uint64_t orvex_fp16_rows_unwritten(const orvex_fp16 *u);
// 1 once the unit failed (a wait on the device timed out or failed).
int orvex_fp16_failed(const orvex_fp16 *u);
// The eleven stage times in the order weight copy, pack, coefficients,
// emit, submit, fence, read, input sync, plan, poison, other (zeros for a
// NULL unit, nothing for a NULL destination).
void orvex_fp16_get_times(const orvex_fp16 *u, double *times);

// ---------------------------------------------------------------------------
// Weight windows (the unit gives the device; windows are used by the units
// of the device that made them)

// A window of K = k and N = n with room for K up to max(k, room), zeroed;
// NULL for a NULL unit, k or n below 32, or a buffer that cannot be made.
orvex_fp16_weights *orvex_fp16_w_alloc_room(orvex_fp16 *u, unsigned k, unsigned n, unsigned room);
orvex_fp16_weights *orvex_fp16_w_alloc(orvex_fp16 *u, unsigned k, unsigned n);
// Changes K without moving data: -1 for NULL, k below 32 or above the room,
// or more bytes than the room holds.
int orvex_fp16_w_set_k(orvex_fp16_weights *w, unsigned k);
unsigned orvex_fp16_w_room(const orvex_fp16_weights *w);
uint16_t *orvex_fp16_w_map(const orvex_fp16_weights *w);
// CPU access to the window's buffer, and its hand-back; the caller writes
// rows between them, and ends before the next product reads the window.
void orvex_fp16_w_begin(orvex_fp16 *u, orvex_fp16_weights *w);
void orvex_fp16_w_end(orvex_fp16 *u, orvex_fp16_weights *w);
void orvex_fp16_w_free(orvex_fp16 *u, orvex_fp16_weights *w);
uint64_t orvex_fp16_w_bytes(const orvex_fp16_weights *w);
uint64_t orvex_fp16_wbytes(unsigned k, unsigned n);
// Byte offset of weight (row, col) in the fp16 tile layout.
long orvex_fp16_woffset(unsigned k, unsigned n, unsigned row, unsigned col);

// ---------------------------------------------------------------------------
// Host-side stages of a group, as the worker pool runs them over op
// indices (orvex_range_fn). Exposed for the benchmarks: they work on any
// memory laid out by the plan.

struct orvex_fp16_stage {
    const orvex_fp16_plan *plan;
    const orvex_fp16_op *ops;
    uint8_t *base;                 // the inputs (pack) or outputs (poison, read) region
    uint32_t fullscan;             // sentinels in every word
    uint32_t vector;               // packing converts 8 floats at a time
    // Per op, written by the stage.
    uint64_t packed[ORVEX_FP16_MAX_OPS];
    uint64_t zeroed[ORVEX_FP16_MAX_OPS];
    uint32_t missing[ORVEX_FP16_MAX_OPS];   // rows not written
    uint8_t unwritten[ORVEX_FP16_MAX_OPS];
    uint8_t kept[ORVEX_FP16_MAX_OPS];       // op output left in the unit
    // For poisoning the group last read: its m and n per op (NULL: the
    // ops' own).
    const uint32_t *m_of;
    const uint32_t *n_of;
};

void fp16_pack_ops(void *ctx, size_t first, size_t count);
void fp16_poison_ops(void *ctx, size_t first, size_t count);
void fp16_read_ops(void *ctx, size_t first, size_t count);

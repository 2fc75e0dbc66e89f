// NPU jobs: the matmul task descriptor, the switch-name cache of this module,
// the coefficient table of the output stage, the order of batched 32-bit
// accumulators, half-float conversions, the register command stream with its
// developer hooks, and the process-wide switch for progress, refusal and
// report notes.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------------------
// Matmul task descriptor

// The shape of one product, as the layout functions (npu/regcmd.h) see it.
struct orvex_mm_shape {
    uint32_t m;      // rows of the activation (1 for one-token products)
    uint32_t k;      // input channels
    uint32_t n;      // output channels
    uint32_t wtype;  // weights: 0 int8, 1 int4, 2 fp16
    uint32_t atype;  // activations: 0, 1 or 2 (channel groups of 16, 32 or 8)
};

// One matmul task, in the caller's storage. The shape comes first so that
// &desc->shape is what the layout functions take.
struct orvex_mm_desc {
    orvex_mm_shape shape;
    uint32_t in_addr;          // NPU address of the packed input
    uint32_t w_addr;           // NPU address of the packed weights
    uint32_t out_addr;         // NPU address of the output
    uint32_t coef_addr;        // NPU address of the coefficient table
    float in_scale;
    float w_scale;
    const float *ch_scales;    // per-output-channel scales, or NULL: w_scale for all
    float out_scale;
    int32_t in_zero;
    int32_t coef_zero;
    int32_t out_zero;
    uint32_t cbuf_window;      // 1: the second convolution-buffer window
    uint32_t wide_out;         // non-zero: raw 32-bit accumulators out
};

static_assert(sizeof(orvex_mm_shape) == 20, "shape is five u32");
static_assert(offsetof(orvex_mm_shape, m) == 0 && offsetof(orvex_mm_shape, k) == 4 &&
                  offsetof(orvex_mm_shape, n) == 8 && offsetof(orvex_mm_shape, wtype) == 12 &&
                  offsetof(orvex_mm_shape, atype) == 16,
              "shape field order");
static_assert(offsetof(orvex_mm_desc, shape) == 0, "the shape is the descriptor's first member");
static_assert(offsetof(orvex_mm_desc, in_addr) == 20 && offsetof(orvex_mm_desc, w_addr) == 24 &&
                  offsetof(orvex_mm_desc, out_addr) == 28 && offsetof(orvex_mm_desc, coef_addr) == 32 &&
                  offsetof(orvex_mm_desc, in_scale) == 36 && offsetof(orvex_mm_desc, w_scale) == 40,
              "descriptor addresses and scales");
static_assert(sizeof(void *) != 8 ||
                  (offsetof(orvex_mm_desc, ch_scales) == 48 && offsetof(orvex_mm_desc, out_scale) == 56 &&
                   offsetof(orvex_mm_desc, in_zero) == 60 && offsetof(orvex_mm_desc, coef_zero) == 64 &&
                   offsetof(orvex_mm_desc, out_zero) == 68 && offsetof(orvex_mm_desc, cbuf_window) == 72 &&
                   offsetof(orvex_mm_desc, wide_out) == 76 && sizeof(orvex_mm_desc) == 80),
              "descriptor layout on 64-bit targets");

// The shape part of a descriptor.
static inline const orvex_mm_shape *orvex_mm_shape_of(const orvex_mm_desc *desc) { return &desc->shape; }

// ---------------------------------------------------------------------------
// Switch-name cache

// A cache of 64 switch names and the result of each one's first lookup (the
// value text, or unset). The first lookup of a name decides for the rest of
// the process; once all slots are used, new names go to the environment on
// every lookup and are not kept. Hits take no lock; a miss takes `lock`
// while it fills the next slot, so lookups may come from several threads.
#define ORVEX_ENV_CACHE_SLOTS 64
struct orvex_env_cache {
    const char *name[ORVEX_ENV_CACHE_SLOTS];   // private copies
    const char *value[ORVEX_ENV_CACHE_SLOTS];  // private copies, NULL = unset
    uint32_t used;                             // published slots (atomic access)
    pthread_mutex_t lock;
};
#define ORVEX_ENV_CACHE_INIT {{}, {}, 0, PTHREAD_MUTEX_INITIALIZER}

// The value text of `name` through `cache`, NULL when unset. The returned
// text stays valid for the life of the process, except for names read
// after the cache filled up (those are the environment's own strings).
const char *orvex_env_cache_get(orvex_env_cache *cache, const char *name);

// The cache of the module `job`.
const char *orvex_job_env(const char *name);

// ---------------------------------------------------------------------------
// Coefficient table

// Bytes to allocate for the coefficient table of `desc`: G x 64 + 4 x C + 256
// with G = ceil(n / 8) and C from ORVEX_COEF_ELEMS (65536 when unset; at least
// 8192; 0 or not a number means k x n), and never less than the table needs
// (its closing word lies at 80G) plus 256 bytes.
uint64_t orvex_coef_bytes(const orvex_mm_desc *desc);

// Zeroes orvex_coef_bytes(desc) bytes at `dst` and writes the table for the
// n channels of `desc` from `bias` and `rowsum` (n values each; NULL counts
// as all zero). ORVEX_NO_LIFT is decided at the first build of the process.
void orvex_build_coefs(const orvex_mm_desc *desc, const int32_t *bias, const int32_t *rowsum, void *dst);

// ---------------------------------------------------------------------------
// Accumulator order of batched products

// Position, in 32-bit elements, of the accumulator of batch row `row` and
// output channel `ch` in the output of a batched task of `width` rows;
// `wide` is 1 when the task used the wide batch axis. ORVEX_ACC_A is read at
// the first call with a width of 2 or more.
uint32_t orvex_acc_index(uint32_t row, uint32_t ch, uint32_t width, int wide);

// 1 when batches of `width` rows have a one-to-one accumulator order (even
// widths), else 0.
int32_t orvex_acc_width_ok(uint32_t width);

// ---------------------------------------------------------------------------
// Half floats

// Exact binary16 to binary32: subnormals normalised, infinities and NaNs keep
// their payload (mantissa << 13, exponent all ones).
float orvex_half_to_float(uint16_t h);

// Truncating binary32 to binary16: magnitudes below 2^-14 give a signed zero,
// 65536 and above (and infinities and NaNs) a signed infinity, the rest keep
// the top 10 mantissa bits (no rounding, no subnormal halves).
uint16_t orvex_float_to_half(float x);

// ---------------------------------------------------------------------------
// Register command stream (npu/job_stream.cpp)
//
// A command word writes one 32-bit value into one register of one unit:
// unit id << 48 | value << 16 | register address, little-endian in memory.

enum {
    ORVEX_UNIT_CNA = 0x0201,   // reads input and weights into the convolution buffer
    ORVEX_UNIT_0401 = 0x0401,  // registers 0x2810-0x2820, int4 and fp16 tasks only
    ORVEX_UNIT_CORE = 0x0801,  // the compute core
    ORVEX_UNIT_DPU = 0x1001,   // output stage, writes the results
    ORVEX_UNIT_RDMA = 0x2001,  // the output stage's read of the coefficient table
};

// Words of one stream: 143 for int8 weights, 148 for int4 and fp16.
#define ORVEX_STREAM_WORDS_INT8 143
#define ORVEX_STREAM_WORDS_WIDE 148
// Words of one 4096-byte register-command slot, every caller's capacity.
#define ORVEX_STREAM_SLOT_WORDS 512

// Writes the register stream of `desc` into `words` (at most `cap` words)
// and returns its word count. 0 when it did not fit (the words written so
// far stay in the buffer and must not be submitted) and when a value of
// `desc` does not fit its register field: m, k or n of 0, a weight or
// activation type above 2, K_eff or n above 65536, E' x H above 65535
// (E' the input entries of one line, H its lines), W above 65535 (W lines
// of the wide batch axis), a weight pitch (CNA 0x1030) above 65535 or, for
// int4 weights under ORVEX_W4_PAIRED, n above 32768. The caller then
// computes on the CPU.
//
// The developer hooks act inside it: ORVEX_VENDOR_STREAM replaces the whole
// stream by a reference file (with this task's input, weight, output and
// coefficient addresses patched in; ORVEX_VENDOR_TRAILER appends three
// enable words), ORVEX_OVERRIDE rewrites single register values as words
// are written, and ORVEX_VENDOR_MERGE merges a reference file's registers
// into a stream that fitted (ORVEX_MERGE_UNITS picks the units). A reference
// file that cannot be opened or holds no whole word ends the process with
// exit status 2. Main thread only.
uint64_t orvex_emit_job(const orvex_mm_desc *desc, uint64_t *words, uint64_t cap);

// ORVEX_CBUF_WINDOW as a decimal number, 0 when unset: the fp16 unit's
// convolution-buffer window.
int32_t orvex_cbuf_window(void);

// The batch axis shared by the stream and the batched read-back: 0 when
// ORVEX_M_AXIS begins with H or h, 1 when with W or w, otherwise `dflt`
// (1 for int4 weights, 0 otherwise gives the stream's own choice).
int32_t orvex_m_axis_wide_for(int32_t dflt);

// Rewrites every CNA word of register 0x1110 (the weight address) among the
// first `count` words to carry `addr`; returns how many it rewrote.
int32_t orvex_patch_weight_addr(uint64_t *words, uint64_t count, uint32_t addr);

// 1 for int4 weights when ORVEX_W4_PAIRED is set, else 0.
int32_t orvex_w4_paired(const orvex_mm_shape *shape);

// 0 when ORVEX_VENDOR_STREAM is unset. Otherwise reads that reference
// stream (at most 512 words; exit status 2 when it cannot be opened or is
// empty) and stores, for each pointer given, 1 + the low 16 bits of the last
// value of register 0x1028 (K_eff), 1 + the low 16 bits of the last value of
// 0x1024 (N2) and the last value of 0x101c (weight bytes), a register that
// does not occur counting as 0; returns 1.
int32_t orvex_vendor_stream_shape(uint32_t *out_k, uint32_t *out_n, uint64_t *out_wbytes);

// ---------------------------------------------------------------------------
// Notes switch

// 1 while progress notes print (the start value), 0 after orvex_diag_quiet(1).
int32_t orvex_diag(void);
void orvex_diag_quiet(int quiet);

// NPU jobs: the matmul task descriptor, the switch-name cache of this module,
// the coefficient table of the output stage, the order of batched 32-bit
// accumulators, half-float conversions, and the process-wide switch for
// progress, refusal and report notes.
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
// Notes switch

// 1 while progress notes print (the start value), 0 after orvex_diag_quiet(1).
int32_t orvex_diag(void);
void orvex_diag_quiet(int quiet);

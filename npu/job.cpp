/*
 * Helper steps around one matmul job, from reading switches to locating results. Environment
 * switches go through a cache that keeps the first answer, and that decides the size and content
 * of the coefficient table. The table is sized by one function and filled by another, so the
 * caller must allocate before building, and its scales pass through the half-float conversion.
 * After a batched task has run, the accumulator index tells where a row and channel landed in the
 * output. The accumulator order has its own switch, read once outside the cache.
 */
#include "npu/job.h"

#include <stdlib.h>
#include <string.h>

// ---------------------------------------------------------------------------
// Switch-name cache

const char *orvex_env_cache_get(orvex_env_cache *c, const char *name) {
    if (!name) return nullptr;
    // Pairs with the release store below: a reader that sees a count also sees the finished name
    // and value of each slot under it, so the scan needs no lock.
    uint32_t used = __atomic_load_n(&c->used, __ATOMIC_ACQUIRE);
    for (uint32_t i = 0; i < used; i++)
        if (strcmp(c->name[i], name) == 0) return c->value[i];
    if (used >= ORVEX_ENV_CACHE_SLOTS) return getenv(name);

    pthread_mutex_lock(&c->lock);
    // Another thread may have kept the name meanwhile.
    uint32_t now = c->used;
    // Slots below `used` were already compared without the lock, so only those published since
    // then need checking.
    for (uint32_t i = used; i < now; i++) {
        if (strcmp(c->name[i], name) == 0) {
            const char *kept = c->value[i];
            pthread_mutex_unlock(&c->lock);
            return kept;
        }
    }
    // The lookup stays under the lock so that two threads missing the same name cannot keep two
    // answers.
    const char *v = getenv(name);
    if (now >= ORVEX_ENV_CACHE_SLOTS) {
        pthread_mutex_unlock(&c->lock);
        return v;
    }
    char *nc = strdup(name);
    char *vc = v ? strdup(v) : nullptr;
    if (!nc || (v && !vc)) {  // out of memory: answer without keeping it
        free(nc);
        free(vc);
        pthread_mutex_unlock(&c->lock);
        return v;
    }
    c->name[now] = nc;
    // A null value is kept too, so a switch that was unset at its first lookup stays unset.
    c->value[now] = vc;
    // Published last: raising the count before both pointers are stored would let a lock-free
    // reader use an empty slot.
    __atomic_store_n(&c->used, now + 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&c->lock);
    return vc;
}

// One instance serves this module and the stream emitter, so a switch read by both has one answer
// while it is cached.
static orvex_env_cache g_job_env = ORVEX_ENV_CACHE_INIT;

const char *orvex_job_env(const char *name) { return orvex_env_cache_get(&g_job_env, name); }

// ---------------------------------------------------------------------------
// Coefficient table

// Largest table allocation in 4-byte elements that ORVEX_COEF_ELEMS (or k x n)
// can ask for; a 16 GiB table is far beyond any 32-bit NPU address range, and
// the cap keeps the byte count (plus the callers' slack) from wrapping.
static const uint64_t COEF_ELEMS_MAX = 1ull << 32;

uint64_t orvex_coef_bytes(const orvex_mm_desc *desc) {
    const orvex_mm_shape *s = &desc->shape;
    uint64_t groups = ((uint64_t)s->n + 7) / 8;
    uint64_t elems = 65536;
    const char *v = orvex_job_env("ORVEX_COEF_ELEMS");
    if (v) {
        uint64_t e = strtoul(v, nullptr, 0);
        if (e == 0) e = (uint64_t)s->k * s->n;
        elems = e < 8192 ? 8192 : e;
    }
    if (elems > COEF_ELEMS_MAX) elems = COEF_ELEMS_MAX;
    uint64_t bytes = groups * 64 + 4 * elems + 256;
    // The table itself ends with the closing word at 80G.
    uint64_t need = groups * 80 + 256;
    // The larger need wins only when 16 x groups exceeds 4 x elems. At the minimum of 8192
    // elements that means more than 2048 groups, or n above 16384.
    return bytes < need ? need : bytes;
}

static void put_u32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static void put_u16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

// Float to int32, truncating toward zero, clamped at the ends of the range
// (NaN gives 0), so that a zero or non-finite scale ratio stays defined.
static int32_t trunc_clamp_i32(float v) {
    if (v != v) return 0;
    // INT32_MAX has no exact float, so the test uses 2^31, the first value that does not fit;
    // casting it would be undefined.
    if (v >= 2147483648.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return (int32_t)v;
}

// Each group of eight channels fills a 64-byte block: 32-bit terms at 0, 16-bit offsets at 32 and
// 16-bit constants at 48. The half-float scales follow all blocks, then the closing word. `dst`
// must hold orvex_coef_bytes(desc) bytes, since all of them are cleared first.
void orvex_build_coefs(const orvex_mm_desc *desc, const int32_t *bias, const int32_t *rowsum, void *dst) {
    if (!desc || !dst) return;
    const orvex_mm_shape *s = &desc->shape;
    const char *cv = orvex_job_env("ORVEX_COEF_C");
    uint16_t cconst = cv ? (uint16_t)strtol(cv, nullptr, 10) : 16;
    // Read at every build; the cache makes the first build's answer stick.
    bool lift_on = orvex_job_env("ORVEX_NO_LIFT") == nullptr;

    uint8_t *t = (uint8_t *)dst;
    memset(t, 0, orvex_coef_bytes(desc));

    uint32_t n = s->n;
    uint64_t groups = ((uint64_t)n + 7) / 8;
    uint32_t lift = 0;
    if (lift_on) {
        float ratio = (desc->in_scale * desc->w_scale) / desc->out_scale;
        // Expresses 128 output steps in accumulator units, with 0.5 added to round a positive
        // ratio's result: a ratio of 0.5 gives 256.
        lift = (uint32_t)trunc_clamp_i32(128.0f / ratio + 0.5f);
    }
    // Bias arithmetic wraps in 32 bits.
    uint32_t zdiff = (uint32_t)desc->in_zero - 128u;
    uint16_t coff = (uint16_t)((s->wtype == 1 ? 0u : 128u) - (uint32_t)desc->coef_zero);

    uint32_t last = 0;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t b = bias ? (uint32_t)bias[i] : 0u;
        uint32_t r = rowsum ? (uint32_t)rowsum[i] : 0u;
        // With bias 1000, row sum 50, in_zero 130 and lift 256 this is 1000 - 50 x 2 + 256 = 1156.
        // At in_zero 128 the row sum drops out.
        uint32_t term = b - r * zdiff + lift;
        // Channel 10 is lane 2 of block 1, so its three values go to bytes 72, 100 and 116.
        uint8_t *g = t + 64 * (uint64_t)(i / 8);
        put_u32(g + 4 * (i % 8), term);
        put_u16(g + 32 + 2 * (i % 8), coff);
        put_u16(g + 48 + 2 * (i % 8), cconst);
        last = term;
    }
    // Lanes past the last channel repeat it.
    for (uint64_t j = n; j < groups * 8; j++) {
        uint8_t *g = t + 64 * (j / 8);
        put_u32(g + 4 * (j % 8), last);
        put_u16(g + 32 + 2 * (j % 8), coff);
        put_u16(g + 48 + 2 * (j % 8), cconst);
    }
    uint8_t *scales = t + 64 * groups;
    for (uint64_t i = 0; i < groups * 8; i++) {
        // `ch_scales` holds n values, so padding lanes must not index it and take `w_scale`.
        float sc = desc->ch_scales && i < n ? desc->ch_scales[i] : desc->w_scale;
        put_u16(scales + 2 * i, orvex_float_to_half(sc));
    }
    // 64 bytes of block plus 16 bytes of scales per group give 80; the emitter computes the same
    // end address for its register.
    put_u32(t + 80 * groups, 0x1004);
}

// ---------------------------------------------------------------------------
// Accumulator order

enum { ACC_PLAIN, ACC_SWAP, ACC_ROLESWAP, ACC_ROLESWAP2 };

static pthread_once_t g_acc_once = PTHREAD_ONCE_INIT;
static uint32_t g_acc_a = 4;
static int g_acc_variant = ACC_PLAIN;

// Runs under pthread_once, so the variant and the offset stay fixed afterwards. Text other than
// the three names is parsed as the offset for the plain order.
static void acc_read_switch(void) {
    const char *v = getenv("ORVEX_ACC_A");
    if (!v) return;
    if (strcmp(v, "swap") == 0) g_acc_variant = ACC_SWAP;
    else if (strcmp(v, "roleswap") == 0) g_acc_variant = ACC_ROLESWAP;
    else if (strcmp(v, "roleswap2") == 0) g_acc_variant = ACC_ROLESWAP2;
    else g_acc_a = (uint32_t)strtoul(v, nullptr, 0);
}

uint32_t orvex_acc_index(uint32_t row, uint32_t ch, uint32_t width, int wide) {
    // Returns before the division by g, which would be zero here, and before the switch is read.
    if (width < 2) return ch;
    pthread_once(&g_acc_once, acc_read_switch);
    uint32_t g = width / 2;
    uint32_t h = 32 * width * (ch / 32);
    uint32_t bit4 = (ch >> 4) & 1;
    uint32_t q = (ch >> 2) & 3;
    uint32_t r = ch & 3;
    switch (g_acc_variant) {
    case ACC_SWAP:
        return h + 32 * g * (row / g) + r + (bit4 ? 0 : g_acc_a) + 8 * (g * q + row % g);
    case ACC_ROLESWAP:
        return h + (bit4 ? 32 * g : 0) + r + 4 * (row / g) + 8 * (g * q + row % g);
    case ACC_ROLESWAP2:
        return h + (bit4 ? 32 * g : 0) + 8 * g * q + r + 4 * row;
    default:
        if (wide) return h + (bit4 ? 32 * g : 0) + 8 * g * q + r + 4 * row;
        // For width 4, row 2, channel 21: g = 2, q = 1, r = 1 and bit4 is set, so the default
        // offset of 4 gives 64 + 1 + 4 + 16 = 85. The wide order above gives 64 + 16 + 1 + 8 = 89.
        return h + 32 * g * (row / g) + r + (bit4 ? g_acc_a : 0) + 8 * (g * q + row % g);
    }
}

// An odd width can make positions collide: with width 5 in the narrow default order, row 4 channel
// 8 and row 0 channel 32 both land on 128 + 32 = 160.
int32_t orvex_acc_width_ok(uint32_t width) { return (width & 1) == 0; }

// ---------------------------------------------------------------------------
// Half floats

float orvex_half_to_float(uint16_t h) {
    uint32_t sign = (uint32_t)(h & 0x8000) << 16;
    uint32_t e = (h >> 10) & 0x1f;
    uint32_t m = h & 0x3ff;
    uint32_t bits;
    if (e == 0) {
        if (m == 0) {
            bits = sign;
        } else {
            // Subnormal: shift the leading one up to the implicit place.
            uint32_t fe = 113;
            // Ends because m is non-zero here. For 0x0001 ten shifts take fe from 113 to 103,
            // which is 2^-24.
            while (!(m & 0x400)) {
                m <<= 1;
                fe--;
            }
            bits = sign | fe << 23 | (m & 0x3ff) << 13;
        }
    } else if (e == 31) {
        bits = sign | 0x7f800000u | m << 13;
    } else {
        // The exponent biases are 127 and 15, hence 112: 0x3c00 has e = 15, becomes 127 and yields
        // 1.0.
        bits = sign | (e + 112) << 23 | m << 13;
    }
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

uint16_t orvex_float_to_half(float x) {
    uint32_t b;
    memcpy(&b, &x, 4);
    uint16_t sign = (uint16_t)((b >> 16) & 0x8000);
    int32_t e = (int32_t)((b >> 23) & 0xff) - 112;
    if (e <= 0) return sign;
    if (e > 30) return sign | 0x7c00;
    // For 0.1 the rebased exponent is 11 and the kept mantissa 0x266, giving 0x2e66.
    return (uint16_t)(sign | (uint32_t)e << 10 | ((b >> 13) & 0x3ff));
}

// ---------------------------------------------------------------------------
// Notes switch

static int32_t g_diag = 1;

int32_t orvex_diag(void) { return g_diag; }

// A later call with 0 turns the notes back on.
void orvex_diag_quiet(int quiet) { g_diag = quiet ? 0 : 1; }

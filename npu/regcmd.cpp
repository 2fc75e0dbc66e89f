/*
 * Works out where each activation and weight of a matrix product lies in the NPU's buffers, and
 * copies host data there. The shape and the environment switches give an alignment unit and padded
 * row and column counts, which the weight functions share. Activations are stored in channel
 * groups that run through the rows, weights in tiles. The activation packers pair an
 * element-by-element path with quicker ones for the usual layout. Switch values and the plain-path
 * flags outlive a call, so a switch counts only if set before its first use.
 */
#include "npu/regcmd.h"

#include <stdlib.h>
#include <string.h>

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

// ---------------------------------------------------------------------------
// Switches

static orvex_env_cache g_regcmd_env = ORVEX_ENV_CACHE_INIT;

const char *orvex_regcmd_env(const char *name) { return orvex_env_cache_get(&g_regcmd_env, name); }

static bool sw_present(const char *name) { return orvex_regcmd_env(name) != nullptr; }

// `def` applies only to an unset switch; a value without leading digits gives 0, as strtol does.
static long sw_long(const char *name, long def) {
    const char *v = orvex_regcmd_env(name);
    return v ? strtol(v, nullptr, 10) : def;
}

// ORVEX_NPU_PLAIN, kept once per packer in `slot` (-1 until read).
static bool plain_once(int *slot) {
    // Relaxed order is enough, since the flag guards no other data and threads racing through the
    // first read store the same value.
    int v = __atomic_load_n(slot, __ATOMIC_RELAXED);
    if (v < 0) {
        v = sw_present("ORVEX_NPU_PLAIN") ? 1 : 0;
        __atomic_store_n(slot, v, __ATOMIC_RELAXED);
    }
    return v != 0;
}

// ---------------------------------------------------------------------------
// Derived quantities

static uint64_t min_u64(uint64_t a, uint64_t b) { return a < b ? a : b; }

// Channels per activation group.
static uint32_t group_channels(uint32_t atype) { return atype == 0 ? 16 : atype == 1 ? 32 : 8; }

// int4 weights take 16-bit (or 8-channel) activations unless ORVEX_A8_STRIDE1.
static bool int4_narrow(const orvex_mm_shape *s) { return s->wtype == 1 && !sw_present("ORVEX_A8_STRIDE1"); }

static uint32_t align_unit(const orvex_mm_shape *s) { return int4_narrow(s) ? 8 : group_channels(s->atype); }

static uint64_t k_eff64(const orvex_mm_shape *s) {
    if (sw_present("ORVEX_NO_KALIGN")) return s->k;
    uint64_t a = align_unit(s);
    // Rounds up by division: k = 100 with a unit of 16 gives 115 / 16 = 7, so 112.
    return ((uint64_t)s->k + a - 1) / a * a;
}

static uint64_t n2_of(uint32_t n) { return ((uint64_t)n + 1) & ~(uint64_t)1; }

uint32_t orvex_k_eff(const orvex_mm_shape *s) {
    uint64_t k = k_eff64(s);
    return k > UINT32_MAX ? UINT32_MAX : (uint32_t)k;
}

uint64_t orvex_weight_bytes(const orvex_mm_shape *s) {
    // Counts in pairs of rows, so that int4's half byte per weight stays a whole number; `per` is
    // what a pair takes per column. For int8 with n = 5 and 112 padded columns this is 3 * 112 * 2
    // = 672, the same as 6 rows of 112.
    uint64_t half_rows = ((uint64_t)s->n + 1) / 2;
    uint64_t per = s->wtype == 0 ? 2 : s->wtype == 1 ? 1 : 4;
    uint64_t v;
    if (__builtin_mul_overflow(half_rows, k_eff64(s), &v) || __builtin_mul_overflow(v, per, &v)) return UINT64_MAX;
    return v;
}

uint32_t orvex_entries_per_row(const orvex_mm_shape *s) {
    uint64_t a = align_unit(s);
    // Rounds up twice, to atoms of one alignment unit and then to entries of `p` atoms: k = 100
    // with a unit of 16 is 7 atoms, hence 2 entries of 4.
    uint64_t atoms = ((uint64_t)s->k + a - 1) / a;
    uint64_t p = sw_long("ORVEX_ENTRY_ATOMICS", 4) == 8 ? 8 : 4;
    return (uint32_t)((atoms + p - 1) / p);
}

int32_t orvex_effective_adtype(const orvex_mm_shape *s) { return int4_narrow(s) ? 2 : (int32_t)s->atype; }

// Element index of (r, c) in a tile layout of nt x kt tiles over n2 rows and
// ke columns; edge blocks and tiles are compacted.
static uint64_t tile_index(uint64_t r, uint64_t c, uint64_t n2, uint64_t ke, uint64_t nt, uint64_t kt) {
    uint64_t rb = r / nt * nt;
    uint64_t cb = c / kt * kt;
    // The last block may have fewer than nt rows and the last tile fewer than kt columns. Stepping
    // by these real sizes leaves no gaps, so the surface ends at n2 * ke.
    uint64_t rows = min_u64(nt, n2 - rb);
    uint64_t width = min_u64(kt, ke - cb);
    // Blocks above, tiles to the left in this block, then the place inside the tile. With 16 x 32
    // tiles, n2 = 20 and ke = 64, element (17, 40) is 16 * 64 + 4 * 32 + 32 * 1 + 8 = 1192.
    return rb * ke + rows * cb + width * (r % nt) + c % kt;
}

uint64_t orvex_w16_offset(const orvex_mm_shape *s, uint32_t r, uint32_t c, int layout) {
    uint64_t n2 = n2_of(s->n);
    if (r >= n2 || c >= s->k) return ORVEX_NO_OFFSET;
    uint64_t ke = k_eff64(s);
    switch (layout) {
    case 0: return ((uint64_t)r * ke + c) * 2;
    // A group of 8 channels holds its n2 rows before the next group starts: with n2 = 6, (3, 10)
    // is element (1 * 6 + 3) * 8 + 2 = 74, byte 148.
    case 1: return (((uint64_t)(c / 8) * n2 + r) * 8 + c % 8) * 2;
    case 2: return tile_index(r, c, n2, ke, 16, 32) * 2;
    default: return ORVEX_NO_OFFSET;
    }
}

uint64_t orvex_w8_offset(const orvex_mm_shape *s, uint32_t r, uint32_t c) {
    uint64_t n2 = n2_of(s->n);
    if (r >= n2 || c >= s->k) return ORVEX_NO_OFFSET;
    uint64_t nt = s->wtype <= 1 ? 32 : 16;
    uint64_t kt = s->wtype == 1 ? 64 : 32;
    return tile_index(r, c, n2, k_eff64(s), nt, kt);
}

// Unlike tile_index, edge tiles take their full 512 nibbles too, so an index can lie beyond the n2
// * ke nibbles of the surface. With ke = 64, (17, 40) is in tile 1 * 2 + 1 = 3, at nibble 3 * 512
// + 32 + 8 = 1576.
static uint64_t nibble_index(uint64_t r, uint64_t c, uint64_t ke) {
    uint64_t ktiles = (ke + 31) / 32;
    return ((r / 16) * ktiles + c / 32) * 512 + (r % 16) * 32 + c % 32;
}

uint64_t orvex_w4_nibble(const orvex_mm_shape *s, uint32_t r, uint32_t c) {
    uint64_t ke = k_eff64(s);
    if (r >= n2_of(s->n) || c >= ke) return ORVEX_NO_OFFSET;
    return nibble_index(r, c, ke);
}

// ---------------------------------------------------------------------------
// int8 input layout

struct in_layout {
    uint64_t m, k;
    uint64_t esz;   // bytes per element: 1, or 2 (value in the high byte)
    uint64_t g;     // group width
    bool chmajor;   // ORVEX_A_LAYOUT = 2
};

static in_layout input_layout(const orvex_mm_shape *s) {
    in_layout l;
    l.m = s->m;
    l.k = s->k;
    l.esz = int4_narrow(s) && s->atype != 2 ? 2 : 1;
    long g = sw_long("ORVEX_A_GRAN", 0);
    // Zero, a negative value or no switch falls back to the alignment unit, so the group width can
    // be divided by.
    l.g = g > 0 ? (uint64_t)g : align_unit(s);
    l.chmajor = sw_long("ORVEX_A_LAYOUT", 0) == 2;
    return l;
}

// Channel-major order puts the m values of one channel side by side. The grouped order puts g
// channels of one row side by side, then the same channels of the next row: with m = 3 and g = 16,
// row 1, channel 20 lies at (1 * 3 + 1) * 16 + 4 = 68.
static uint64_t input_index(const in_layout *l, uint64_t i, uint64_t c) {
    if (l->chmajor) return c * l->m + i;
    return (c / l->g * l->m + i) * l->g + c % l->g;
}

// Bytes from the start of the buffer to the end of the last element written
// (the last channel of the last row lies furthest). UINT64_MAX when a huge
// ORVEX_A_GRAN makes that overflow, so that every buffer is refused.
static uint64_t input_need(const in_layout *l) {
    if (l->m == 0 || l->k == 0) return 0;
    typedef unsigned __int128 u128;
    uint64_t c = l->k - 1, i = l->m - 1;
    // The formula of input_index in 128 bits; the two must change together, or the size check no
    // longer covers what the packer writes.
    u128 at = l->chmajor ? (u128)c * l->m + i : ((u128)(c / l->g) * l->m + i) * l->g + c % l->g;
    u128 bytes = (at + 1) * l->esz;
    return bytes > UINT64_MAX ? UINT64_MAX : (uint64_t)bytes;
}

uint64_t orvex_input_bytes(const orvex_mm_shape *s) {
    in_layout l = input_layout(s);
    return input_need(&l);
}

// Copies n activation bytes as signed values (XOR 0x80).
static void xor_copy8(uint8_t *d, const uint8_t *src, size_t n) {
    // Flipping the top bit subtracts 128 modulo 256: 130 becomes 2, and 0 becomes 0x80, which is
    // -128. The last loop takes the tail, so nothing beyond n bytes is touched.
    size_t j = 0;
#if defined(__aarch64__)
    uint8x16_t bias = vdupq_n_u8(0x80);
    for (; j + 16 <= n; j += 16) vst1q_u8(d + j, veorq_u8(vld1q_u8(src + j), bias));
#else
    typedef uint8_t v16u8 __attribute__((vector_size(16)));
    for (; j + 16 <= n; j += 16) {
        v16u8 v;
        memcpy(&v, src + j, 16);
        v ^= 0x80;
        memcpy(d + j, &v, 16);
    }
#endif
    for (; j < n; j++) d[j] = src[j] ^ 0x80;
}

// The same as 16-bit elements: low byte 0, high byte the signed value.
static void xor_copy16(uint8_t *d, const uint8_t *src, size_t n) {
    size_t j = 0;
#if defined(__aarch64__)
    uint8x16_t bias = vdupq_n_u8(0x80);
    uint8x16x2_t pair;
    pair.val[0] = vdupq_n_u8(0);
    for (; j + 16 <= n; j += 16) {
        pair.val[1] = veorq_u8(vld1q_u8(src + j), bias);
        vst2q_u8(d + 2 * j, pair);
    }
#endif
    for (; j < n; j++) {
        d[2 * j] = 0;
        d[2 * j + 1] = src[j] ^ 0x80;
    }
}

static int g_plain_input = -1;

int32_t orvex_pack_input(const orvex_mm_shape *s, const uint8_t *src, void *dst, uint64_t dst_bytes, int32_t zero) {
    if (!s) return -1;
    in_layout l = input_layout(s);
    uint64_t need = input_need(&l);
    if (dst_bytes < need || (need && !src)) return -1;
    if (dst_bytes == 0) return 0;
    if (!dst) return -1;
    uint8_t *d = (uint8_t *)dst;
    // Padding stands for the zero point and so gets the same conversion as the data: zero = 128
    // gives 0. In 16-bit elements it is plain 0.
    uint8_t fill = l.esz == 1 ? (uint8_t)((uint8_t)zero ^ 0x80) : 0;

    if (l.chmajor || plain_once(&g_plain_input)) {
        memset(d, fill, dst_bytes);
        for (uint64_t i = 0; i < l.m; i++) {
            for (uint64_t c = 0; c < l.k; c++) {
                uint8_t v = src[i * l.k + c] ^ 0x80;
                uint64_t at = input_index(&l, i, c) * l.esz;
                if (l.esz == 2) {
                    d[at] = 0;
                    d[at + 1] = v;
                } else {
                    d[at] = v;
                }
            }
        }
        return 0;
    }

    // With one row the grouped index is just c, since c / g * g + c % g = c, so the row is one
    // straight copy for any group width.
    if (l.m == 1) {
        uint64_t data = l.esz * l.k;
        memset(d + data, fill, dst_bytes - data);
        if (l.esz == 2) xor_copy16(d, src, l.k);
        else xor_copy8(d, src, l.k);
        return 0;
    }
    uint64_t whole = l.m ? l.k / l.g : 0;
    uint64_t data = l.esz * l.m * l.g * whole;
    // Only the bytes after the whole groups need filling, as the copies overwrite the rest
    // completely. It must come before the partial group is written, which lies in the filled range
    // and whose unused channels keep the fill.
    memset(d + data, fill, dst_bytes - data);
    for (uint64_t f = 0; f < whole; f++) {
        for (uint64_t i = 0; i < l.m; i++) {
            const uint8_t *from = src + i * l.k + f * l.g;
            uint8_t *to = d + ((f * l.m + i) * l.g) * l.esz;
            if (l.esz == 2) xor_copy16(to, from, l.g);
            else xor_copy8(to, from, l.g);  // G = 16: one vector
        }
    }
    uint64_t rest = l.k - l.g * whole;
    // k = 100 with groups of 16 leaves 4 channels; each row still advances a full group, so 12
    // filler elements follow its 4 values.
    if (rest && l.m) {
        for (uint64_t i = 0; i < l.m; i++) {
            const uint8_t *from = src + i * l.k + whole * l.g;
            uint8_t *to = d + ((whole * l.m + i) * l.g) * l.esz;
            if (l.esz == 2) xor_copy16(to, from, rest);
            else xor_copy8(to, from, rest);
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// fp16 input layout

// Four floats to four halves, truncating, with integer lane operations (the
// hardware conversion rounds to nearest).
static inline void f2h4(const float *x, uint16_t *h) {
#if defined(__aarch64__)
    // Subtracting 112 moves the exponent bias from 127 to 15, and the top 10 of the 23 mantissa
    // bits are kept. For 1.0f the exponent field 127 becomes 15, and 15 << 10 is 0x3c00.
    uint32x4_t b = vreinterpretq_u32_f32(vld1q_f32(x));
    uint32x4_t sign = vandq_u32(vshrq_n_u32(b, 16), vdupq_n_u32(0x8000));
    int32x4_t e = vsubq_s32(vreinterpretq_s32_u32(vandq_u32(vshrq_n_u32(b, 23), vdupq_n_u32(0xff))),
                            vdupq_n_s32(112));
    uint32x4_t mant = vandq_u32(vshrq_n_u32(b, 13), vdupq_n_u32(0x3ff));
    uint32x4_t normal = vorrq_u32(vorrq_u32(sign, vshlq_n_u32(vreinterpretq_u32_s32(e), 10)), mant);
    uint32x4_t inf = vorrq_u32(sign, vdupq_n_u32(0x7c00));
    uint32x4_t tiny = vcleq_s32(e, vdupq_n_s32(0));
    uint32x4_t huge = vcgtq_s32(e, vdupq_n_s32(30));
    // Exponents of 0 or less become a signed zero, so no subnormal halves arise; those above 30
    // become infinity.
    uint32x4_t r = vbslq_u32(tiny, sign, vbslq_u32(huge, inf, normal));
    vst1_u16(h, vmovn_u32(r));
#else
    typedef uint32_t v4u __attribute__((vector_size(16)));
    typedef int32_t v4i __attribute__((vector_size(16)));
    typedef uint16_t v4h __attribute__((vector_size(8)));
    v4u b;
    memcpy(&b, x, 16);
    v4u sign = (b >> 16) & 0x8000;
    v4i e = (v4i)((b >> 23) & 0xff) - 112;
    v4u mant = (b >> 13) & 0x3ff;
    v4u normal = sign | ((v4u)e << 10) | mant;
    v4u inf = sign | 0x7c00;
    v4u tiny = (v4u)(e <= 0);
    v4u huge = (v4u)(e > 30);
    v4u r = (tiny & sign) | (~tiny & huge & inf) | (~tiny & ~huge & normal);
    v4h out = __builtin_convertvector(r, v4h);
    memcpy(h, &out, 8);
#endif
}

// n floats to halves: four at a time, the rest one by one.
static void f2h_run(const float *x, uint16_t *h, size_t n) {
    size_t j = 0;
    for (; j + 4 <= n; j += 4) f2h4(x + j, h + j);
    for (; j < n; j++) h[j] = orvex_float_to_half(x[j]);
}

// Half index of (row i, channel c) among m rows.
static uint64_t f16_index(uint64_t m, uint64_t i, uint64_t c) { return (c / 8 * m + i) * 8 + c % 8; }

// Bytes up to the end of the last half written (saturating).
static uint64_t f16_need(const orvex_mm_shape *s) {
    if (s->m == 0 || s->k == 0) return 0;
    unsigned __int128 bytes = (unsigned __int128)(f16_index(s->m, s->m - 1, s->k - 1) + 1) * 2;
    return bytes > UINT64_MAX ? UINT64_MAX : (uint64_t)bytes;
}

uint64_t orvex_input_f16_bytes(const orvex_mm_shape *s) { return f16_need(s); }

// The partial last group (channels 8 floor(k / 8) .. k - 1) of every row.
static void f16_partial(const orvex_mm_shape *s, const float *x, size_t stride, uint16_t *h) {
    uint64_t m = s->m, whole = s->k / 8, rest = s->k % 8;
    if (!rest) return;
    // A row owns 8 halves in the last group; those past `rest` are not written here, so the caller
    // must zero them first.
    for (uint64_t i = 0; i < m; i++) {
        const float *row = x + i * stride + whole * 8;
        uint16_t *to = h + (whole * m + i) * 8;
        for (uint64_t c = 0; c < rest; c++) to[c] = orvex_float_to_half(row[c]);
    }
}

static void f16_groups(const orvex_mm_shape *s, const float *x, size_t stride, uint16_t *h, uint64_t first,
                       uint64_t count) {
    uint64_t m = s->m;
    for (uint64_t g = first; g < first + count; g++) {
        for (uint64_t i = 0; i < m; i++) {
            const float *from = x + i * stride + g * 8;
            uint16_t *to = h + (g * m + i) * 8;
            f2h4(from, to);
            f2h4(from + 4, to + 4);
        }
    }
}

static int g_plain_f16 = -1;

int32_t orvex_pack_input_f16_stride(const orvex_mm_shape *s, const float *x, size_t stride, void *dst,
                                    uint64_t dst_bytes) {
    if (!s) return -1;
    uint64_t need = f16_need(s);
    if (dst_bytes < need || (need && !x)) return -1;
    if (dst_bytes == 0) return 0;
    if (!dst) return -1;
    uint8_t *d = (uint8_t *)dst;
    uint16_t *h = (uint16_t *)dst;
    uint64_t m = s->m, k = s->k;

    if (plain_once(&g_plain_f16) || m == 0) {
        memset(d, 0, dst_bytes);
        for (uint64_t i = 0; i < m; i++)
            for (uint64_t c = 0; c < k; c++) h[f16_index(m, i, c)] = orvex_float_to_half(x[i * stride + c]);
        return 0;
    }
    if (m == 1) {
        memset(d + 2 * k, 0, dst_bytes - 2 * k);
        f2h_run(x, h, k);
        return 0;
    }
    uint64_t whole = k / 8;
    // The whole groups, 16 bytes per row each, are overwritten in full, so zeroing starts behind
    // them. It has to precede f16_partial, which relies on it.
    memset(d + m * whole * 16, 0, dst_bytes - m * whole * 16);
    f16_groups(s, x, stride, h, 0, whole);
    f16_partial(s, x, stride, h);
    return 0;
}

int32_t orvex_pack_input_f16(const orvex_mm_shape *s, const float *x, void *dst, uint64_t dst_bytes) {
    if (!s) return -1;
    return orvex_pack_input_f16_stride(s, x, s->k, dst, dst_bytes);
}

static int g_plain_ngroups = -1;

uint32_t orvex_pack_input_f16_ngroups(const orvex_mm_shape *s) {
    if (plain_once(&g_plain_ngroups)) return 0;
    return s->m > 1 ? s->k / 8 : 0;
}

int32_t orvex_pack_input_f16_edges(const orvex_mm_shape *s, const float *x, size_t stride, void *dst,
                                   uint64_t dst_bytes) {
    if (!s) return -1;
    uint64_t need = f16_need(s);
    if (dst_bytes < need || (need && !x)) return -1;
    if (dst_bytes == 0) return 0;
    if (!dst) return -1;
    // Bytes below `from` belong to orvex_pack_input_f16_groups and are left alone, so the edges
    // may be written before, after or alongside the groups.
    uint64_t from = (uint64_t)s->m * (s->k / 8) * 16;
    memset((uint8_t *)dst + from, 0, dst_bytes - from);
    f16_partial(s, x, stride, (uint16_t *)dst);
    return 0;
}

void orvex_pack_input_f16_groups(const orvex_mm_shape *s, const float *x, size_t stride, void *dst, uint32_t first,
                                 uint32_t count) {
    if (!s || !x || !dst) return;
    uint64_t whole = s->k / 8;
    if (first >= whole) return;
    uint64_t n = min_u64(count, whole - first);
    f16_groups(s, x, stride, (uint16_t *)dst, first, n);
}

// ---------------------------------------------------------------------------
// Weight packers

void orvex_pack_weights_rows(const orvex_mm_shape *s, const uint8_t *src, void *dst, uint32_t first,
                             uint32_t count) {
    if (!s || !src || !dst) return;
    uint64_t n = s->n, k = s->k;
    uint64_t end = min_u64((uint64_t)first + count, n);
    uint64_t ke = k_eff64(s);
    uint8_t *d = (uint8_t *)dst;
    if (s->wtype == 0) {
        uint64_t n2 = n2_of(s->n);
        for (uint64_t r = first; r < end; r++) {
            const uint8_t *row = src + r * k;
            for (uint64_t c0 = 0; c0 < k; c0 += 32)
                xor_copy8(d + tile_index(r, c0, n2, ke, 32, 32), row + c0, min_u64(32, k - c0));
        }
    } else if (s->wtype == 1) {
        uint64_t wb = orvex_weight_bytes(s);
        for (uint64_t r = first; r < end; r++) {
            const uint8_t *row = src + r * k;
            for (uint64_t c0 = 0; c0 < k; c0 += 32) {
                // nibble_index does not compact edge tiles, so a chunk may fall outside the
                // surface; indices rise with the column, so the chunks after it do as well.
                uint64_t len = min_u64(32, k - c0);
                // A chunk whose last nibble lies past the surface ends the row.
                if (nibble_index(r, c0 + len - 1, ke) / 2 >= wb) break;
                // A row takes 16 bytes of its tile, so two rows never share a byte, and each chunk
                // starts in a low nibble.
                uint8_t *to = d + nibble_index(r, c0, ke) / 2;
                uint64_t j = 0;
                for (; j + 2 <= len; j += 2)
                    to[j / 2] = (uint8_t)((row[c0 + j] & 0x0f) | (row[c0 + j + 1] & 0x0f) << 4);
                if (j < len) to[j / 2] = (uint8_t)((to[j / 2] & 0xf0) | (row[c0 + j] & 0x0f));
            }
        }
    }
}

void orvex_pack_weights(const orvex_mm_shape *s, const uint8_t *src, void *dst) {
    if (!s || !dst) return;
    // Zeroing comes first because the row packer does not write the padding rows and columns.
    memset(dst, 0, orvex_weight_bytes(s));
    orvex_pack_weights_rows(s, src, dst, 0, s->n);
}

void orvex_pack_weights_f16(const orvex_mm_shape *s, const float *x, void *dst, uint64_t dst_bytes, int layout) {
    if (!s || !dst || !dst_bytes) return;
    memset(dst, 0, dst_bytes);
    if (!x) return;
    uint8_t *d = (uint8_t *)dst;
    for (uint32_t r = 0; r < s->n; r++) {
        for (uint32_t c = 0; c < s->k; c++) {
            uint64_t off = orvex_w16_offset(s, r, c, layout);
            // Testing `off` against dst_bytes before subtracting keeps the difference from
            // wrapping. The loop goes on after a weight that does not fit, since tile order is not
            // row order and later weights may still fit.
            if (off == ORVEX_NO_OFFSET || off > dst_bytes || dst_bytes - off < 2) continue;
            uint16_t h = orvex_float_to_half(x[(uint64_t)r * s->k + c]);
            memcpy(d + off, &h, 2);
        }
    }
}

// ---------------------------------------------------------------------------
// fp16 key and value surfaces

static orvex_mm_shape surface_shape(uint32_t K, uint32_t N) { return orvex_mm_shape{1, K, N, 2, 2}; }

void orvex_fp16_pack_krow(uint16_t *surface, uint32_t K, uint32_t N, uint32_t row, const float *x) {
    if (!surface || !x) return;
    orvex_mm_shape s = surface_shape(K, N);
    uint64_t n2 = n2_of(N), ke = k_eff64(&s);
    if (row >= n2) return;
    for (uint64_t c0 = 0; c0 < K; c0 += 32)
        f2h_run(x + c0, surface + tile_index(row, c0, n2, ke, 16, 32), min_u64(32, K - c0));
}

void orvex_fp16_pack_vcol(uint16_t *surface, uint32_t K, uint32_t N, uint32_t col, const float *x) {
    if (!surface || !x || col >= K) return;
    orvex_mm_shape s = surface_shape(K, N);
    uint64_t n2 = n2_of(N), ke = k_eff64(&s);
    // One row down within a tile is one real tile width further, which can be below 32 in the last
    // tile: K = 40 and col = 35 give 8 with the usual padding, so consecutive rows are 8 halves
    // apart.
    uint64_t width = min_u64(32, ke - col / 32 * 32);
    for (uint64_t r0 = 0; r0 < N; r0 += 16) {
        uint16_t *to = surface + tile_index(r0, col, n2, ke, 16, 32);
        uint64_t rows = min_u64(16, N - r0);
        for (uint64_t j = 0; j < rows; j++) to[j * width] = orvex_float_to_half(x[r0 + j]);
    }
}

int32_t orvex_fp16_regrow_vcols(uint16_t *dst, uint32_t K_new, const uint16_t *src, uint32_t K_old, uint32_t N,
                                uint32_t used) {
    if (!dst || !src || N == 0 || used == 0 || K_new < K_old || K_old < used) return -1;
    orvex_mm_shape so = surface_shape(K_old, N), sn = surface_shape(K_new, N);
    uint64_t ke_old = k_eff64(&so), ke_new = k_eff64(&sn);
    // With multiples of 32 every tile has its full width, so the kept tiles of a block form one
    // run at its start in both surfaces. A narrower last tile would break that.
    if (ke_old % 32 || ke_new % 32) return -1;
    uint64_t n2 = n2_of(N);
    uint64_t tiles = ((uint64_t)used + 31) / 32;
    bool in_place = dst == src;
    // From the last 16-row block down: a new block never starts before its
    // old place, so no block overwrites one not yet moved.
    for (uint64_t b = (n2 - 1) / 16 * 16 + 16; b >= 16;) {
        // b starts one block past the last and is lowered first, so the unsigned value never goes
        // below 0.
        b -= 16;
        uint64_t rows = min_u64(16, n2 - b);
        uint64_t moved = rows * tiles * 32;
        // A block's old and new places can overlap, hence memmove. Growing 32 columns to 64 with N
        // = 20 and used = 10 first moves the block at row 16, 128 halves from 512 to 1024, then
        // the block at row 0 onto itself.
        memmove(dst + b * ke_new, src + b * ke_old, moved * 2);
        // In place, the space behind the kept tiles may hold old data, so it is cleared. It starts
        // beyond b * ke_old, where the blocks still to be moved end.
        if (in_place) memset(dst + b * ke_new + moved, 0, (rows * ke_new - moved) * 2);
    }
    return 0;
}

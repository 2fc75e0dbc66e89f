// CPU kernels: activation forms, row products of every readable type in both
// paths, row dequantisation, the float kernels of attention and their
// switches. References here are written apart from the kernels: naive double
// sums, the test writer's decoder, and scalar transcriptions of the pinned
// float orders.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/kernels.h"
#include "core/kernels_internal.h"
#include "support/gguf_writer.h"
#include "support/testutil.h"

using namespace orvex_test;

namespace {

// ---------------------------------------------------------------------------
// Helpers

uint32_t fbits(float f) {
    // Copies the bit pattern, since comparing bits is stricter than ==: it tells -0 from +0 and
    // lets a NaN equal itself. The tests use it wherever a kernel must follow a float order to the
    // last bit.
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// The inverse of fbits, used to build values from their fields: 0x7f800000 gives infinity, and (k
// + 127) << 23 gives 2^k for k from -126 to 127.
float bitsf(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// A counter advanced by a fixed odd step and then mixed, all in 64-bit wrapping integers, so a
// seed gives the same sequence on every target. The constant in CrossTarget depends on this:
// changing the mixing, or the number of draws made anywhere on that path, changes the hash.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed) {}
    uint64_t next() {
        uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Both ends are included, so hi must not be below lo, and hi - lo + 1 must fit an int.
    // range(0, 1) is a coin toss.
    int range(int lo, int hi) { return lo + (int)(next() % (uint64_t)(hi - lo + 1)); }
    // Exactly representable values k / 4096 with |k| <= 10000.
    float val() { return (float)range(-10000, 10000) / 4096.0f; }
    // The top 53 bits over 2^53 give a double in [0, 1), stretched to [-1, 1). The last step to
    // float can round up, so 1.0f itself is possible.
    float uni() { return (float)((double)(next() >> 11) / 9007199254740992.0 * 2.0 - 1.0); }
};

// The loops over these lists also derive their seeds from the type, so each type gets its own
// data, and the fixed hash depends on the order of this list.
const uint32_t kAllTypes[] = {TT_F32, TT_F16, TT_BF16, TT_Q4_0, TT_Q4_1, TT_Q8_0, TT_Q6_K};
// The types packed in blocks of 32 or 256 elements behind a shared scale. Only these have an
// integer path of their own and can leave a partial block at the end of a row.
const uint32_t kBlockTypes[] = {TT_Q4_0, TT_Q4_1, TT_Q8_0, TT_Q6_K};

std::string tname(uint32_t t) {
    switch (t) {
    case TT_F32: return "f32";
    case TT_F16: return "f16";
    case TT_BF16: return "bf16";
    case TT_Q4_0: return "q4_0";
    case TT_Q4_1: return "q4_1";
    case TT_Q8_0: return "q8_0";
    case TT_Q6_K: return "q6_K";
    default: return "type " + std::to_string(t);
    }
}

// A weight held in memory: `rows` rows of n elements. Row r starts at
// r x (whole blocks of n) x block bytes.
struct Weight {
    // info.data points into this vector's buffer. Moving a Weight keeps the buffer, so returning
    // one by value works, but the info of a copy still points at the source's bytes. Fill the
    // vector first and call set_info last.
    std::vector<uint8_t> bytes;
    gguf_tensor_info info;
};

// The division drops a partial block, as the kernels are expected to do. A q8_0 row of 300
// elements holds 9 whole blocks of 34 bytes, so rows lie 306 bytes apart and the last 12 elements
// have no bytes at all.
size_t row_bytes(uint32_t type, uint64_t n) {
    return (size_t)(n / block_elems(type)) * block_bytes(type);
}

// Takes the address and size of bytes as they are now, so it must run after the vector has its
// final contents. It does not check n and rows against the size, which lets tests describe rows
// that end in a partial block.
void set_info(Weight *w, uint32_t type, uint64_t n, uint64_t rows) {
    memset(&w->info, 0, sizeof w->info);
    snprintf(w->info.name, sizeof w->info.name, "w");
    w->info.n_dims = 2;
    w->info.extent[0] = n;
    w->info.extent[1] = rows;
    w->info.extent[2] = 1;
    w->info.extent[3] = 1;
    w->info.type = type;
    w->info.data = w->bytes.data();
    w->info.nbytes = w->bytes.size();
}

// Exponent fields 0 and 31 are never drawn, so a scale is never zero, subnormal, infinite or NaN.
// The largest is e = 16 with m = 1023: 2 x (1 + 1023/1024), about 3.998.
uint16_t random_scale_half(Rng *rng) {
    // Normal halves from 2^-7 to just under 2^2, either sign.
    const uint16_t e = (uint16_t)rng->range(8, 16);
    const uint16_t m = (uint16_t)rng->range(0, 1023);
    const uint16_t s = (uint16_t)(rng->range(0, 1) << 15);
    return (uint16_t)(s | (e << 10) | m);
}

// Stores the low byte first whatever the host's byte order, and needs no alignment. row_codes
// joins the two bytes back the same way.
void put16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

// Raw random blocks: random codes, finite random scales.
Weight random_weight(uint32_t type, uint64_t n, uint64_t rows, uint64_t seed) {
    // Fills the whole buffer with random bytes first and then overwrites only the fields where
    // random bits could be infinite or NaN. Integer codes and the q6_K group scales keep their
    // random bytes, so the extremes such as -128 turn up as well.
    Rng rng(seed);
    Weight w;
    const size_t rb = row_bytes(type, n);
    // The 64 extra bytes are cut off again below, but filling them uses up 64 draws before the
    // first scale is drawn. Changing that number changes every weight made here, and with them the
    // fixed hash.
    w.bytes.resize(rb * rows + 64);
    for (auto &b : w.bytes) b = (uint8_t)rng.next();
    const uint32_t bb = block_bytes(type);
    const size_t nblk = rb * rows / bb;
    for (size_t i = 0; i < nblk; i++) {
        uint8_t *blk = w.bytes.data() + i * bb;
        switch (type) {
        case TT_F32: {
            const float v = rng.val();
            memcpy(blk, &v, 4);
            break;
        }
        case TT_F16: put16(blk, f32_to_f16(rng.val())); break;
        case TT_BF16: put16(blk, f32_to_bf16(rng.val())); break;
        case TT_Q4_0:
        case TT_Q8_0: put16(blk, random_scale_half(&rng)); break;
        case TT_Q4_1:
            put16(blk, random_scale_half(&rng));
            put16(blk + 2, random_scale_half(&rng));
            break;
        // In a 210-byte q6_K block the scale comes last: 128 bytes of low code bits, 64 bytes of
        // high code bits and 16 group scales stand before it, hence offset 208.
        case TT_Q6_K: put16(blk + 208, random_scale_half(&rng)); break;
        }
    }
    // Shrinking before set_info makes nbytes the exact size of the rows.
    w.bytes.resize(rb * rows);
    set_info(&w, type, n, rows);
    return w;
}

// A weight quantised from floats by the test writer.
Weight quantised_weight(uint32_t type, uint64_t n, uint64_t rows, const std::vector<float> &v) {
    // All rows are quantised in one run, so v must hold n x rows floats and n must be a whole
    // number of blocks. Otherwise a block would straddle two rows and row r would no longer start
    // at r x row_bytes.
    Weight w;
    w.bytes = quantize(type, v.data(), v.size());
    set_info(&w, type, n, rows);
    return w;
}

// Owns one activation record and frees it on every way out of a test, a failed ASSERT included.
// Copying is deleted because two owners would free the same buffers. The constructor uses EXPECT
// because ASSERT returns from its function, which a constructor does not allow.
struct Act {
    orvex_act a;
    explicit Act(int32_t cap) { EXPECT_EQ(orvex_act_alloc(&a, cap), 0); }
    ~Act() { orvex_act_free(&a); }
    Act(const Act &) = delete;
    Act &operator=(const Act &) = delete;
};

// Selects a kernel variant for the length of a scope. The destructor goes back to KERNELS_SIMD,
// not to the variant that was set before, so scopes must not be nested: the outer one would lose
// its setting when the inner one ends.
struct Variant {
    explicit Variant(int v) { kernels_set_variant(v); }
    ~Variant() { kernels_set_variant(KERNELS_SIMD); }
};

// The tests also use these values as indexes into two-element arrays such as res[v] and sc[v], so
// the two constants have to be 0 and 1.
const int kVariants[] = {KERNELS_PORTABLE, KERNELS_SIMD};

std::vector<float> matvec(const Weight &w, orvex_act *act, bool blocks, uint64_t row0,
                          uint64_t nrows) {
    // Making the int8 form switches the record to the integer path until the next orvex_act_set.
    // Passing blocks = false does not undo that, so on one activation the float call must come
    // before the integer call.
    if (blocks) orvex_act_blocks(act);
    // The output covers every row of the tensor and the kernel writes row r at index r, not at r -
    // row0. Rows outside the range keep the marker -12345, which lets callers see stray writes.
    std::vector<float> out(w.info.extent[1], -12345.0f);
    gguf_matvec(&w.info, act, out.data(), row0, nrows);
    return out;
}

void expect_same_bits(const std::vector<float> &a, const std::vector<float> &b,
                      const std::string &what) {
    // A failed ASSERT leaves only this helper, and the calling test goes on. Reporting stops at
    // the first differing element, so one wrong kernel does not flood the log with thousands of
    // lines.
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t i = 0; i < a.size(); i++) {
        if (fbits(a[i]) != fbits(b[i])) {
            ADD_FAILURE() << what << ": element " << i << ": " << a[i] << " vs " << b[i];
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// Scalar transcriptions of the pinned float orders.

float ref_dot(const float *a, const float *b, int n) {
    // Eight running sums, one per lane, each updated with a single rounding by fmaf. For n = 19
    // the lanes take elements 0..15 in two turns and the plain loop takes the last three.
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int l = 0; l < 8; l++) acc[l] = fmaf(a[i + l], b[i + l], acc[l]);
    }
    // The order of this fold is part of the result: lanes 0..3 first meet lanes 4..7, then
    // neighbours are paired. Adding the eight lanes from left to right would round differently and
    // break the bit comparisons.
    float s[4];
    for (int l = 0; l < 4; l++) s[l] = acc[l] + acc[l + 4];
    float r = (s[0] + s[1]) + (s[2] + s[3]);
    for (; i < n; i++) {
        // The tail forms the product first and then adds it, two roundings where the lanes have
        // one. Elements past the last multiple of 8 must keep this form, and they are added after
        // the lanes are folded.
        const float p = a[i] * b[i];
        r = r + p;
    }
    return r;
}

// Each element stands alone here, so there is no summing order to keep. What matters is the split:
// elements in whole groups of 8 are fused, the rest round twice.
void ref_axpy(float *y, const float *x, int n, float a) {
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int l = 0; l < 8; l++) y[i + l] = fmaf(a, x[i + l], y[i + l]);
    }
    for (; i < n; i++) {
        const float p = a * x[i];
        y[i] = y[i] + p;
    }
}

float ref_exp_lane(float t) {
    // The clamps bound k to -127..127, so the exponent field built below stays within 0..254 and
    // can never turn into infinity. Minus infinity becomes -88 here and then 0 at the end.
    if (t < -88.0f) t = -88.0f;
    if (t > 88.0f) t = 88.0f;
    // Splits t into k ln 2 + r with r small. ln 2 is subtracted in two parts: 0.693359375 is
    // 355/512, so its product with k is exact, and the second part corrects the remainder. For t =
    // 1, k is 1 and r about 0.30685.
    const float k = roundf(t * 1.442695f);
    const float r = t - k * 0.693359375f - k * -0.00021219444f;
    // The coefficients are close to 1/2, 1/6, 1/24, 1/120 and onwards, so p x r x r + r + 1 is the
    // series of e^r. The nesting fixes the order of the roundings and must match the kernel.
    const float p =
        ((((0.00019875691f * r + 0.0013981999f) * r + 0.008333452f) * r + 0.041665796f) * r +
         0.16666666f) * r + 0.5f;
    // Builds 2^k straight from the exponent field. At k = -127 the field is 0 and the factor is 0,
    // not a subnormal, so any t below about -87.68 gives exactly 0. ExpsumEdgeCases relies on
    // this.
    const uint32_t e = (uint32_t)((int)k + 127) << 23;
    return (p * r * r + r + 1.0f) * bitsf(e);
}

float ref_expsum(float *x, int n, float max, bool exact) {
    // Overwrites x with the exponentials and returns their sum, 0 when n is 0. Lane l adds
    // elements l, l + 4, l + 8 and so on, and the four sums are paired only at the end.
    float acc[4] = {0, 0, 0, 0};
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        for (int l = 0; l < 4; l++) {
            x[i + l] = exact ? expf(x[i + l] - max) : ref_exp_lane(x[i + l] - max);
            acc[l] = acc[l] + x[i + l];
        }
    }
    float s = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    // The tail uses expf whatever `exact` says, so a vector of fewer than four elements never
    // meets the lane exponential. With n = 5, elements 0..3 take the lanes and element 4 takes
    // expf.
    for (; i < n; i++) {
        x[i] = expf(x[i] - max);
        s = s + x[i];
    }
    return s;
}

// Decoded codes of one row, in element order, written from the layouts.
struct Codes {
    // Flat over the whole row: block b of a 32-element type begins at 32 x b, group g of q6_K at
    // 16 x g.
    std::vector<int> q;       // code minus the bias (q4_0: -8, q6_K: -32)
    std::vector<float> d;     // per block
    std::vector<float> m;     // q4_1 minimum per block
    // Sixteen to a block, one for each group of 16 elements, so the block of group g is g / 16.
    std::vector<int> sc;      // q6_K group scales
};

// Meant for the block types; a dense type would leave all four vectors empty. The layouts are
// spelled out here a second time, apart from the kernels, so that one misreading cannot hide in
// both.
Codes row_codes(const Weight &w, uint64_t r) {
    const uint32_t type = w.info.type;
    const uint64_t n = w.info.extent[0];
    const uint64_t nb = n / block_elems(type);
    const uint8_t *row = w.bytes.data() + r * row_bytes(type, n);
    Codes c;
    for (uint64_t b = 0; b < nb; b++) {
        const uint8_t *blk = row + b * block_bytes(type);
        auto half = [](const uint8_t *p) { return f16_to_f32((uint16_t)(p[0] | (p[1] << 8))); };
        if (type == TT_Q8_0) {
            c.d.push_back(half(blk));
            for (int j = 0; j < 32; j++) c.q.push_back((int8_t)blk[2 + j]);
        } else if (type == TT_Q4_0 || type == TT_Q4_1) {
            const int off = type == TT_Q4_0 ? 2 : 4;
            c.d.push_back(half(blk));
            if (type == TT_Q4_1) c.m.push_back(half(blk + 2));
            for (int j = 0; j < 32; j++) {
                const uint8_t byte = blk[off + j % 16];
                // Byte j holds element j in its low half and element j + 16 in its high half. A
                // first byte of 0xF0 gives element 0 the code 0 and element 16 the code 15, which
                // for q4_0 become -8 and 7.
                const int q = j < 16 ? (byte & 15) : (byte >> 4);
                c.q.push_back(type == TT_Q4_0 ? q - 8 : q);
            }
        } else if (type == TT_Q6_K) {
            c.d.push_back(half(blk + 208));
            for (int g = 0; g < 16; g++) c.sc.push_back((int8_t)blk[192 + g]);
            for (int i = 0; i < 256; i++) {
                // Splits an element index into half h of 128, strip s of 32 and place l. Element
                // 200 is h = 1, s = 2, l = 8: its low four bits are the high half of byte 72, its
                // top two bits are bits 4 and 5 of byte 168.
                const int h = i / 128, s = (i % 128) / 32, l = i % 32;
                const uint8_t lb = (s == 0 || s == 2) ? blk[64 * h + l] : blk[64 * h + 32 + l];
                const int lo = s < 2 ? (lb & 15) : (lb >> 4);
                const int hi = (blk[128 + 32 * h + l] >> (2 * s)) & 3;
                // The joined code runs from 0 to 63, so the stored value runs from -32 to 31.
                c.q.push_back((lo | (hi << 4)) - 32);
            }
        }
    }
    return c;
}

// The integer path of one row in its pinned float order.
float ref_int_row(const Weight &w, uint64_t r, const orvex_act *act) {
    // Reads q, scale and qsum from the record, so the int8 form must have been made before the
    // call. The integer sums are exact, so only the float steps after them have an order to keep.
    const Codes c = row_codes(w, r);
    float acc = 0.0f;
    if (w.info.type == TT_Q6_K) {
        for (size_t g = 0; g < c.sc.size(); g++) {
            int32_t isum = 0;
            for (int i = 0; i < 16; i++) isum += c.q[16 * g + i] * act->q[16 * g + i];
            // Groups have 16 elements and activation blocks 32, so two groups share one activation
            // scale, hence g / 2. The weight's two scales are multiplied first and the
            // activation's scale last, the reverse of the other block types below.
            const float f = ((float)c.sc[g] * c.d[g / 16]) * act->scale[g / 2];
            acc = acc + f * (float)isum;
        }
        return acc;
    }
    for (size_t b = 0; b < c.d.size(); b++) {
        int32_t isum = 0;
        for (int i = 0; i < 32; i++) isum += c.q[32 * b + i] * act->q[32 * b + i];
        // The two scales are multiplied before the integer sum comes in. That sum is at most 32 x
        // 128 x 127 = 520192 in size, below 2^24, so turning it into a float loses nothing.
        float t = (act->scale[b] * c.d[b]) * (float)isum;
        // The minimum is multiplied with the sum of the rounded activation, not of the float one,
        // so both terms see the same numbers. Q4_1IntegerPathErrsLikeQ4_0 measures what the other
        // choice would cost.
        if (w.info.type == TT_Q4_1) t = c.m[b] * act->qsum[b] + t;
        acc = acc + t;
    }
    return acc;
}

// The float path of one row in its pinned float order.
float ref_float_row(const Weight &w, uint64_t r, const float *x) {
    // Each block, or each group of q6_K, goes through ref_dot on its bare codes, and the scales
    // are applied once to the finished sum. Scaling every weight first would give nearly the same
    // number but other bits.
    const Codes c = row_codes(w, r);
    float acc = 0.0f;
    if (w.info.type == TT_Q6_K) {
        for (size_t g = 0; g < c.sc.size(); g++) {
            float qf[16];
            for (int i = 0; i < 16; i++) qf[i] = (float)c.q[16 * g + i];
            const float s = ref_dot(qf, x + 16 * g, 16);
            acc = acc + ((float)c.sc[g] * c.d[g / 16]) * s;
        }
        return acc;
    }
    for (size_t b = 0; b < c.d.size(); b++) {
        float qf[32], ones[32];
        for (int i = 0; i < 32; i++) {
            qf[i] = (float)c.q[32 * b + i];
            ones[i] = 1.0f;
        }
        float t = c.d[b] * ref_dot(qf, x + 32 * b, 32);
        // A dot product with ones is a plain sum of x, but in the eight-lane order of ref_dot,
        // which is the order this term has to follow.
        if (w.info.type == TT_Q4_1) t = t + c.m[b] * ref_dot(ones, x + 32 * b, 32);
        acc = acc + t;
    }
    return acc;
}

float ref_dense_row(const Weight &w, uint64_t r, const float *x) {
    const uint64_t n = w.info.extent[0];
    // Dense types are converted first and then go through one dot product over the whole row, tail
    // included. There are no blocks here, so a row of 300 ends with 4 elements in the separately
    // rounded tail.
    const std::vector<float> v =
        dequantize(w.info.type, w.bytes.data() + r * row_bytes(w.info.type, n), n);
    return ref_dot(v.data(), x, (int)n);
}

bool is_dense(uint32_t t) { return t == TT_F32 || t == TT_F16 || t == TT_BF16; }

std::vector<float> random_x(uint64_t n, uint64_t seed) {
    Rng rng(seed);
    std::vector<float> x(n);
    for (auto &v : x) v = rng.val();
    return x;
}

// ---------------------------------------------------------------------------
// Half floats

// Value of a half from its fields, in double: independent of every
// conversion under test.
double half_value(uint16_t h) {
    // A zero exponent means m x 2^-24, otherwise the value is (1024 + m) x 2^(e - 25): 0x3C00 has
    // e = 15 and m = 0, so 1024 x 2^-10 = 1. Exponent 31 is not handled, so callers must take
    // infinities and NaNs out first. Negating 0.0 keeps the sign of -0.
    const int s = h >> 15, e = (h >> 10) & 31, m = h & 1023;
    double v = e == 0 ? ldexp((double)m, -24) : ldexp(1024.0 + m, e - 25);
    return s ? -v : v;
}

TEST(Half, EveryValueDecodesExactly) {
    // All 65536 halves are laid out as one row, so element h of the output is the decoded form of
    // the bit pattern h.
    std::vector<uint8_t> bytes(65536 * 2);
    for (uint32_t h = 0; h < 65536; h++) put16(&bytes[2 * h], (uint16_t)h);
    for (int v : kVariants) {
        Variant scope(v);
        Weight w;
        w.bytes = bytes;
        set_info(&w, TT_F16, 65536, 1);
        std::vector<float> out(65536);
        gguf_row_f32(&w.info, 0, out.data());
        for (uint32_t h = 0; h < 65536; h++) {
            const int e = (h >> 10) & 31;
            uint32_t want;
            if (e == 31) {
                // Infinities and NaNs are expected field by field: sign to bit 31, exponent all
                // ones, the ten payload bits moved up by 13. A NaN must therefore come out with
                // its payload unchanged, which only a comparison of bits can show.
                want = ((h & 0x8000u) << 16) | 0x7f800000u | ((h & 1023u) << 13);
            } else {
                want = fbits((float)half_value((uint16_t)h));
            }
            ASSERT_EQ(fbits(out[h]), want) << "half " << h << " variant " << v;
            ASSERT_EQ(fbits(kernels_f16_to_f32((uint16_t)h)), want) << "half " << h;
        }
    }
}

// Every half through the product: 65536 rows of [h, 0 x 7] times [1, 0 x 7]
// give h + 0 (NaN stays NaN).
TEST(Half, EveryValueThroughTheProduct) {
    std::vector<uint8_t> bytes(65536 * 16, 0);
    for (uint32_t h = 0; h < 65536; h++) put16(&bytes[16 * h], (uint16_t)h);
    Weight w;
    w.bytes = bytes;
    set_info(&w, TT_F16, 8, 65536);
    // Only element 0 is multiplied by 1, and the other seven weights are zeros. No infinity under
    // test ever meets a zero factor, so a NaN in the output can only come from a NaN weight.
    const float x[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    Act act(8);
    orvex_act_set(&act.a, x, 8);
    for (int v : kVariants) {
        Variant scope(v);
        std::vector<float> out(65536);
        gguf_matvec(&w.info, &act.a, out.data(), 0, 65536);
        for (uint32_t h = 0; h < 65536; h++) {
            // Arithmetic may change the payload of a NaN, so after a product only the fact that it
            // is one is checked.
            if (((h >> 10) & 31) == 31 && (h & 1023)) {
                ASSERT_TRUE(isnan(out[h])) << "half " << h;
                continue;
            }
            const float want = (((h >> 10) & 31) == 31) ? bitsf(((h & 0x8000u) << 16) | 0x7f800000u)
                                                        : (float)half_value((uint16_t)h);
            // The sums start at +0, and +0 plus -0 is +0, so the half 0x8000 has to come out as +0
            // here although it decodes to -0. Adding 0.0f gives the expected value the same
            // change.
            ASSERT_EQ(fbits(out[h]), fbits(want + 0.0f)) << "half " << h << " variant " << v;
        }
    }
}

TEST(Half, EveryBf16ValueDecodes) {
    std::vector<uint8_t> bytes(65536 * 2);
    for (uint32_t h = 0; h < 65536; h++) put16(&bytes[2 * h], (uint16_t)h);
    Weight w;
    w.bytes = bytes;
    set_info(&w, TT_BF16, 65536, 1);
    std::vector<float> out(65536);
    gguf_row_f32(&w.info, 0, out.data());
    // A bf16 is the upper half of a float, so the expected bits are just the input moved up by 16,
    // NaNs included.
    for (uint32_t h = 0; h < 65536; h++) ASSERT_EQ(fbits(out[h]), h << 16) << h;
}

// ---------------------------------------------------------------------------
// Golden blocks built by hand from the block layouts.

struct Golden {
    // One encoded block with the floats it must decode to. The length of `want` doubles as the row
    // length in the test below, so it has to equal the block's element count.
    uint32_t type;
    std::vector<uint8_t> block;
    std::vector<float> want;
};

std::vector<Golden> golden_blocks() {
    std::vector<Golden> g;
    {
        // q8_0: d = 0.5, codes -16..15 in order.
        Golden q{TT_Q8_0, std::vector<uint8_t>(34), {}};
        // 0x3800 has exponent field 14 and no fraction bits, which is 2^-1. The other scales here
        // are read the same way: 0x4000 is 2, 0x3400 is 0.25, 0xBC00 is -1.
        put16(&q.block[0], 0x3800);
        for (int j = 0; j < 32; j++) q.block[2 + j] = (uint8_t)(int8_t)(j - 16);
        for (int j = 0; j < 32; j++) q.want.push_back(0.5f * (float)(j - 16));
        g.push_back(q);
        // q8_0 extremes: d = -2, codes -128, 127, 0, 1, rest 0.
        Golden e{TT_Q8_0, std::vector<uint8_t>(34, 0), std::vector<float>(32, -0.0f)};
        put16(&e.block[0], 0xC000);
        e.block[2] = 0x80;
        e.block[3] = 0x7f;
        e.block[5] = 1;
        // With a scale of -2 a code of -128 gives 256 and 127 gives -254. A code of 0 gives -0,
        // hence the -0.0f used to fill `want`: the decoder is compared bit by bit, so +0 would
        // fail.
        e.want[0] = 256.0f;
        e.want[1] = -254.0f;
        e.want[2] = -0.0f;
        e.want[3] = -2.0f;
        g.push_back(e);
    }
    {
        // q4_0: d = 2, qs[j] = j | (15 - j) << 4: element j = 2 (j - 8),
        // element j + 16 = 2 (7 - j).
        Golden q{TT_Q4_0, std::vector<uint8_t>(18), {}};
        put16(&q.block[0], 0x4000);
        // At j = 3 the byte is 3 | 12 << 4 = 0xC3. Element 3 is then 2 x (3 - 8) = -10 and element
        // 19 is 2 x (12 - 8) = 8.
        for (int j = 0; j < 16; j++) q.block[2 + j] = (uint8_t)(j | ((15 - j) << 4));
        q.want = {-16, -14, -12, -10, -8, -6, -4, -2, 0, 2, 4, 6, 8, 10, 12, 14,
                  14,  12,  10,  8,   6,  4,  2,  0,  -2, -4, -6, -8, -10, -12, -14, -16};
        g.push_back(q);
    }
    {
        // q4_1: d = 0.25, m = -1, qs[j] = (j & 15) | 3 << 4.
        Golden q{TT_Q4_1, std::vector<uint8_t>(20), {}};
        put16(&q.block[0], 0x3400);
        put16(&q.block[2], 0xBC00);
        for (int j = 0; j < 16; j++) q.block[4 + j] = (uint8_t)(j | (3 << 4));
        for (int j = 0; j < 16; j++) q.want.push_back(0.25f * (float)j - 1.0f);
        // The high halves all hold code 3, so elements 16..31 are 0.25 x 3 - 1 = -0.25.
        for (int j = 0; j < 16; j++) q.want.push_back(-0.25f);
        g.push_back(q);
    }
    {
        // q6_K: code of element i = (7 i + 3) mod 64, group scales g - 8,
        // d = 0.25; scattered into ql/qh as the layout describes.
        Golden q{TT_Q6_K, std::vector<uint8_t>(210, 0), {}};
        // Several elements share a byte and are or-ed in, so the block has to start as zeros.
        // Element 100 has code 703 mod 64 = 63: its low part 15 goes to the high half of byte 36
        // and its top part 3 to bits 6 and 7 of byte 132.
        for (int i = 0; i < 256; i++) {
            const int code = (7 * i + 3) % 64;
            const int h = i / 128, s = (i % 128) / 32, l = i % 32;
            uint8_t &lb = (s == 0 || s == 2) ? q.block[64 * h + l] : q.block[64 * h + 32 + l];
            lb |= (uint8_t)((code & 15) << (s < 2 ? 0 : 4));
            q.block[128 + 32 * h + l] |= (uint8_t)((code >> 4) << (2 * s));
        }
        for (int gi = 0; gi < 16; gi++) q.block[192 + gi] = (uint8_t)(int8_t)(gi - 8);
        put16(&q.block[208], 0x3400);
        // Signs of zero count here as well. Group 8 has scale 0, so its elements with a code below
        // 32 are expected as -0.
        for (int i = 0; i < 256; i++) {
            q.want.push_back((float)(0.25 * (i / 16 - 8) * ((7 * i + 3) % 64 - 32)));
        }
        // Spot values worked by hand: element 0 has code 3 in group 0,
        // element 255 code (1785 + 3) mod 64 = 60 in group 15.
        EXPECT_EQ(q.want[0], 0.25f * -8 * (3 - 32));
        EXPECT_EQ(q.want[255], 0.25f * 7 * (60 - 32));
        g.push_back(q);
    }
    return g;
}

TEST(Golden, BlocksDecodeToTheExpectedFloats) {
    for (const Golden &g : golden_blocks()) {
        SCOPED_TRACE(tname(g.type));
        Weight w;
        w.bytes = g.block;
        set_info(&w, g.type, g.want.size(), 1);
        std::vector<float> out(g.want.size());
        gguf_row_f32(&w.info, 0, out.data());
        for (size_t i = 0; i < out.size(); i++) {
            EXPECT_EQ(fbits(out[i]), fbits(g.want[i])) << "element " << i;
        }
        // The test writer's decoder reads the same layout.
        const std::vector<float> dq = dequantize(g.type, g.block.data(), g.want.size());
        for (size_t i = 0; i < out.size(); i++) EXPECT_EQ(dq[i], g.want[i]) << "writer " << i;
        // And the product of the block with a one-hot vector picks the element.
        Act act((int32_t)g.want.size());
        // A step of 37 tries element 0 of a 32-element block, and elements 0, 37, 74 up to 222 of
        // a q6_K block, which fall into different groups and strips.
        for (size_t i = 0; i < g.want.size(); i += 37) {
            std::vector<float> x(g.want.size(), 0.0f);
            // The single 1 is the largest value of its block, so its int8 code is 127 and the
            // block scale 1/127. Every other code is 0.
            x[i] = 1.0f;
            orvex_act_set(&act.a, x.data(), (int32_t)x.size());
            float y = -1;
            gguf_matvec(&w.info, &act.a, &y, 0, 1);
            // Compared with == and not by bits: a product starts from +0, so an element of -0
            // comes back as +0.
            EXPECT_EQ(y, g.want[i]) << "float path, element " << i;
            orvex_act_blocks(&act.a);
            gguf_matvec(&w.info, &act.a, &y, 0, 1);
            EXPECT_EQ(y, g.want[i]) << "integer path, element " << i;
        }
    }
}

TEST(RowF32, MatchesTheWriterDecoderForEveryType) {
    for (uint32_t type : kAllTypes) {
        SCOPED_TRACE(tname(type));
        // 512 is a whole number of blocks for every type, so the decoder has to fill the entire
        // row. Five rows check that each one starts at its own offset.
        const uint64_t n = 512, rows = 5;
        const Weight w = random_weight(type, n, rows, 11 + type);
        for (uint64_t r = 0; r < rows; r++) {
            std::vector<float> out(n);
            gguf_row_f32(&w.info, r, out.data());
            const std::vector<float> want =
                dequantize(type, w.bytes.data() + r * row_bytes(type, n), n);
            expect_same_bits(out, want, "row " + std::to_string(r));
        }
    }
}

// ---------------------------------------------------------------------------
// Products

// Exactly quantisable activations: each 32-block is a power of two times
// integers in -127..127 with one element at +-127, so its int8 form is exact
// and both paths see the same numbers.
std::vector<float> exact_x(uint64_t n, uint64_t seed) {
    Rng rng(seed);
    std::vector<float> x(n);
    for (uint64_t b = 0; b * 32 < n; b++) {
        const float s = ldexpf(1.0f, rng.range(-10, 2));
        // One element per block is forced to the largest magnitude, so the block's scale comes out
        // as s itself: with s = 0.25 the largest value is 31.75, and 31.75 / 127 = 0.25. n should
        // be a multiple of 32, or `top` may fall past the end and the last block would lose this.
        const uint64_t top = b * 32 + rng.next() % 32;
        for (uint64_t i = b * 32; i < b * 32 + 32 && i < n; i++) {
            int q = rng.range(-127, 127);
            if (i == top) q = rng.range(0, 1) ? 127 : -127;
            x[i] = s * (float)q;
        }
    }
    return x;
}

TEST(Matvec, FloatAndIntegerPathsAgreeOnExactInputs) {
    for (uint32_t type : kAllTypes) {
        for (uint64_t n : {256ull, 512ull, 4096ull}) {
            SCOPED_TRACE(tname(type) + " n " + std::to_string(n));
            const uint64_t rows = 9;
            const Weight w = random_weight(type, n, rows, 100 + type * 7 + n);
            const std::vector<float> x = exact_x(n, 5 + n);
            Act act((int32_t)n);
            for (int v : kVariants) {
                Variant scope(v);
                ASSERT_EQ(orvex_act_set(&act.a, x.data(), (int32_t)n), 0);
                // Float path first: the next call makes the int8 form, and the record would then
                // stay on the integer path. The orvex_act_set above starts each variant afresh.
                const std::vector<float> fl = matvec(w, &act.a, false, 0, rows);
                const std::vector<float> in = matvec(w, &act.a, true, 0, rows);
                // The int8 form is exact.
                for (uint64_t i = 0; i < n; i++) {
                    ASSERT_EQ(act.a.scale[i / 32] * (float)act.a.q[i], x[i]) << i;
                }
                // Equal bits can be asked for because the inner sums are exact. Each x is s times
                // a small integer, so the float dot is exactly s x isum, and since s is a power of
                // two, d x (s x isum) rounds just as (s x d) x isum does.
                expect_same_bits(fl, in, "variant " + std::to_string(v));
            }
        }
    }
}

// Both paths against their orders written out in scalar code, for several
// shapes, row ranges and both variants.
TEST(Matvec, PathsFollowTheirPinnedOrders) {
    struct Shape { uint64_t n, rows, row0, nrows; };
    // The last two lengths are no multiple of 32: 520 is 16 blocks of 32 plus 8 elements, and 300
    // is 9 blocks plus 12. For q6_K they hold two blocks and one. Several shapes start past row 0
    // or stop before the last row, so a kernel that handles rows in groups meets odd starts and
    // remainders.
    const Shape shapes[] = {{256, 1, 0, 1},  {512, 7, 0, 7},   {512, 9, 2, 5},
                            {768, 6, 3, 3},  {4096, 5, 0, 5},  {1280, 13, 1, 11},
                            {520, 4, 0, 4},  {300, 3, 0, 3}};
    for (uint32_t type : kAllTypes) {
        for (const Shape &s : shapes) {
            SCOPED_TRACE(tname(type) + " n " + std::to_string(s.n) + " rows " +
                         std::to_string(s.row0) + "+" + std::to_string(s.nrows));
            const Weight w = random_weight(type, s.n, s.rows, 7 * s.n + s.rows + type);
            const std::vector<float> x = random_x(s.n, s.n + 3);
            Act act((int32_t)s.n);
            for (int v : kVariants) {
                Variant scope(v);
                SCOPED_TRACE("variant " + std::to_string(v));
                orvex_act_set(&act.a, x.data(), (int32_t)s.n);
                const std::vector<float> fl = matvec(w, &act.a, false, s.row0, s.nrows);
                const std::vector<float> in = matvec(w, &act.a, true, s.row0, s.nrows);
                for (uint64_t r = 0; r < s.rows; r++) {
                    const bool inside = r >= s.row0 && r < s.row0 + s.nrows;
                    // Rows outside the asked range must still hold the marker that matvec put
                    // there.
                    if (!inside) {
                        EXPECT_EQ(fl[r], -12345.0f) << "row " << r << " written";
                        EXPECT_EQ(in[r], -12345.0f) << "row " << r << " written";
                        continue;
                    }
                    const float want_f = is_dense(type) ? ref_dense_row(w, r, x.data())
                                                        : ref_float_row(w, r, x.data());
                    // ref_int_row reads the int8 form out of the record, so it can only run after
                    // the integer call above has made it. Dense types have no integer path and
                    // must give the float result both times.
                    const float want_i = is_dense(type) ? want_f : ref_int_row(w, r, &act.a);
                    EXPECT_EQ(fbits(fl[r]), fbits(want_f)) << "float path row " << r;
                    EXPECT_EQ(fbits(in[r]), fbits(want_i)) << "integer path row " << r;
                }
            }
        }
    }
}

TEST(Matvec, VariantsGiveTheSameBits) {
    for (uint32_t type : kAllTypes) {
        for (uint64_t n : {32ull, 64ull, 256ull, 288ull, 2048ull, 11008ull}) {
            // q6_K has no whole block at 32 and 64 elements; rows that short are the subject of
            // ShortRowsGiveZero. At 288 it has one block and 32 elements left over.
            if (n < block_elems(type)) continue;
            SCOPED_TRACE(tname(type) + " n " + std::to_string(n));
            const uint64_t rows = 11;
            const Weight w = random_weight(type, n, rows, 3 * n + type);
            const std::vector<float> x = random_x(n, n);
            Act act((int32_t)n);
            std::vector<float> res[2][2];
            for (int v : kVariants) {
                Variant scope(v);
                orvex_act_set(&act.a, x.data(), (int32_t)n);
                // Stored by variant and path, so that after the loop the two variants can be held
                // against each other without any reference in between.
                res[v][0] = matvec(w, &act.a, false, 0, rows);
                res[v][1] = matvec(w, &act.a, true, 0, rows);
            }
            expect_same_bits(res[0][0], res[1][0], "float path");
            expect_same_bits(res[0][1], res[1][1], "integer path");
        }
    }
}

// Against a double-precision sum of the writer's decoded weights. Float path:
// within 2e-5 of sum |w x|. Integer path: against the activation as its
// int8 form stands (same bound), and against the float activation within the
// int8 rounding, half a block scale per element, plus that bound.
TEST(Matvec, MatchesADoubleReference) {
    // The bound is relative to the sum of |w x| and not to the result. Terms of both signs may
    // cancel to almost nothing while their rounding errors stay, so a bound on the result itself
    // would fail for no good reason.
    const double rel = 2e-5;
    for (uint32_t type : kAllTypes) {
        for (uint64_t n : {256ull, 4096ull, 11008ull}) {
            // quantised_weight needs rows made of whole blocks.
            if (n % block_elems(type)) continue;
            SCOPED_TRACE(tname(type) + " n " + std::to_string(n));
            const uint64_t rows = 6;
            Rng rng(n + type);
            std::vector<float> wv(n * rows);
            for (auto &v : wv) v = rng.uni();
            const Weight w = quantised_weight(type, n, rows, wv);
            std::vector<float> x(n);
            for (auto &v : x) v = rng.uni() * 3.0f;
            Act act((int32_t)n);
            orvex_act_set(&act.a, x.data(), (int32_t)n);
            const std::vector<float> fl = matvec(w, &act.a, false, 0, rows);
            const std::vector<float> in = matvec(w, &act.a, true, 0, rows);
            for (uint64_t r = 0; r < rows; r++) {
                const std::vector<float> dq = dequantize(type, w.bytes.data() + r * row_bytes(type, n), n);
                // Every type's integer path, q4_1's minimum included, is the
                // decoded weights times the int8 form.
                double ref = 0, mag = 0, refq = 0, magq = 0, qerr = 0;
                for (uint64_t i = 0; i < n; i++) {
                    const double xq = (double)act.a.scale[i / 32] * act.a.q[i];
                    ref += (double)dq[i] * x[i];
                    mag += fabs((double)dq[i] * x[i]);
                    refq += (double)dq[i] * xq;
                    magq += fabs((double)dq[i] * xq);
                    // Rounding to int8 moves an element by at most half its block's scale, and its
                    // weight carries that into the product. Summed over the row this is the
                    // largest gap the integer path may show against the float activation.
                    qerr += fabs((double)dq[i]) * act.a.scale[i / 32] * 0.5;
                }
                EXPECT_NEAR(fl[r], ref, rel * mag + 1e-30) << "float path row " << r;
                if (is_dense(type)) {
                    EXPECT_EQ(fbits(in[r]), fbits(fl[r])) << "dense types ignore the int8 form";
                } else {
                    EXPECT_NEAR(in[r], refq, rel * magq + 1e-30) << "integer path row " << r;
                    // The factor 1.001 leaves a little room for the rounding in the scale and the
                    // quotient, where a code can end up slightly more than half a step away.
                    EXPECT_NEAR(in[r], ref, qerr * 1.001 + rel * mag) << "integer path row " << r;
                }
            }
        }
    }
}

// The integer path's error against the exact product (a double sum of the
// decoded weights times the float activation), q4_1 beside q4_0 on the same
// weights and activations. q4_1's codes are all of one sign, so a minimum
// term that used the float block sum while the code term used the rounded
// block would weigh each element's rounding with d x q (as large as the
// whole range of the weights) instead of the weight itself; with the rounded
// block's own sum both paths err like q4_0. The figures go to the test log.
TEST(Matvec, Q4_1IntegerPathErrsLikeQ4_0) {
    const uint64_t n = 2048, rows = 48, n_x = 24;
    Rng rng(77);
    std::vector<float> wv(n * rows);
    for (auto &e : wv) e = rng.uni() * 0.05f;
    // Activations of mixed sizes with a few outliers, as a norm output is;
    // each product sees a fresh one, since one activation's rounding gives
    // q4_1's minimum term one common error over all rows.
    std::vector<std::vector<float>> xs(n_x, std::vector<float>(n));
    // About one element in 41 can be eight times larger. Such an outlier sets the scale of its
    // whole block: with a largest value of 8 the step is 8/127, about 0.063, instead of 0.008, so
    // its neighbours are rounded much more coarsely.
    for (auto &x : xs)
        for (uint64_t i = 0; i < n; i++) x[i] = rng.uni() * (rng.range(0, 40) == 0 ? 8.0f : 1.0f);
    const Weight w0 = quantised_weight(TT_Q4_0, n, rows, wv), w1 = quantised_weight(TT_Q4_1, n, rows, wv);
    std::vector<std::vector<float>> dq[2];
    std::vector<Codes> codes1;
    for (uint64_t r = 0; r < rows; r++) {
        dq[0].push_back(dequantize(TT_Q4_0, w0.bytes.data() + r * row_bytes(TT_Q4_0, n), n));
        dq[1].push_back(dequantize(TT_Q4_1, w1.bytes.data() + r * row_bytes(TT_Q4_1, n), n));
        // Kept for the minimum of each block, which the comparison below needs on its own.
        codes1.push_back(row_codes(w1, r));
    }
    double rms[2] = {0, 0};    // q4_0, q4_1 (the integer paths as built)
    double rms_float_min = 0;  // q4_1 with its minimum times the float block sum
    double rms_float = 0;      // q4_1's float path
    for (int v : kVariants) {
        Variant scope(v);
        Act act((int32_t)n);
        double err2[2] = {0, 0}, ref2[2] = {0, 0}, err2_float_min = 0, err2_float = 0;
        for (const auto &x : xs) {
            for (int k = 0; k < 2; k++) {
                const Weight &w = k ? w1 : w0;
                // Set again for each weight, because the integer call for q4_0 has left the record
                // on the integer path.
                orvex_act_set(&act.a, x.data(), (int32_t)n);
                const std::vector<float> fl = matvec(w, &act.a, false, 0, rows);
                const std::vector<float> in = matvec(w, &act.a, true, 0, rows);
                for (uint64_t r = 0; r < rows; r++) {
                    double ref = 0;
                    for (uint64_t i = 0; i < n; i++) ref += (double)dq[k][r][i] * x[i];
                    // Errors and references are squared and summed over all rows and activations
                    // before dividing. A single product that happens to lie near zero therefore
                    // cannot blow up the relative figure.
                    err2[k] += (in[r] - ref) * (in[r] - ref);
                    ref2[k] += ref * ref;
                    if (k == 1) {
                        // The same product with the minimum meeting the float sum.
                        double alt = in[r];
                        // The integer result holds m x qsum for each block. Adding m x (sum -
                        // qsum) turns that term into m x sum, which gives the other form of the
                        // product without a second kernel.
                        for (uint64_t b = 0; b < n / 32; b++)
                            alt += (double)codes1[r].m[b] * ((double)act.a.sum[b] - (double)act.a.qsum[b]);
                        err2_float_min += (alt - ref) * (alt - ref);
                        err2_float += (fl[r] - ref) * (fl[r] - ref);
                    }
                }
            }
        }
        // Overwritten for each variant, so the figures recorded after the loop are those of the
        // last one in kVariants.
        rms[0] = sqrt(err2[0] / ref2[0]);
        rms[1] = sqrt(err2[1] / ref2[1]);
        rms_float_min = sqrt(err2_float_min / ref2[1]);
        rms_float = sqrt(err2_float / ref2[1]);
        printf("q4_1 accuracy (%s): relative rms error of the integer path: q4_0 %.4f, q4_1 %.4f; "
               "q4_1 with the float block sum %.4f; q4_1 float path %.2g\n",
               kernels_variant_name(), rms[0], rms[1], rms_float_min, rms_float);
        // The first bound lets q4_1 be at most a quarter worse than q4_0. The second asks the
        // float-sum form to be at least half as bad again as the real path, so the test would also
        // notice if the data stopped showing the difference.
        EXPECT_LT(rms[1], 1.25 * rms[0]);
        EXPECT_GT(rms_float_min, 1.5 * rms[1]);
        EXPECT_LT(rms_float, 1e-5);
    }
    char buf[128];
    snprintf(buf, sizeof buf, "q4_0 %.4f q4_1 %.4f float-sum-min %.4f float-path %.2g", rms[0], rms[1],
             rms_float_min, rms_float);
    RecordProperty("relative_rms_error", buf);
}

TEST(Matvec, ShortRowsGiveZero) {
    struct Case { uint32_t type; uint64_t n; };
    // Each length is below one block of its type. The last case is special: 32 elements make a
    // full activation block but only an eighth of a q6_K block.
    const Case cases[] = {{TT_Q4_0, 31}, {TT_Q4_1, 16}, {TT_Q8_0, 1}, {TT_Q6_K, 255}, {TT_Q6_K, 32}};
    for (const Case &c : cases) {
        SCOPED_TRACE(tname(c.type) + " n " + std::to_string(c.n));
        // Enough bytes for one whole block; rows hold no whole block.
        Weight w;
        // The bytes are not zero, so a kernel that read a block anyway would not give zero by
        // chance.
        w.bytes.assign(block_bytes(c.type) * 2, 0x55);
        set_info(&w, c.type, c.n, 2);
        std::vector<float> x(c.n, 1.0f);
        Act act((int32_t)c.n);
        for (int v : kVariants) {
            Variant scope(v);
            orvex_act_set(&act.a, x.data(), (int32_t)c.n);
            const std::vector<float> fl = matvec(w, &act.a, false, 0, 2);
            const std::vector<float> in = matvec(w, &act.a, true, 0, 2);
            for (int r = 0; r < 2; r++) {
                // The bits must be those of +0: neither the marker nor -0 passes.
                EXPECT_EQ(fbits(fl[r]), 0u);
                EXPECT_EQ(fbits(in[r]), 0u);
            }
        }
    }
}

// A row length that is not a whole number of blocks: only the whole blocks
// counted from the row's first element are read; the rest of the row's
// output floats stay as they were.
TEST(Matvec, PartialBlocksAreLeftOut) {
    for (uint32_t type : kBlockTypes) {
        SCOPED_TRACE(tname(type));
        const uint64_t be = block_elems(type);
        // One and a half blocks: 48 elements, or 384 for q6_K. Rows are then one block apart, and
        // row 1 starts exactly where the leftover half of row 0 would have been.
        const uint64_t n = be + be / 2, rows = 2;
        // The whole tensor (3 blocks) as a reader would map it; rows start at
        // r x one block.
        Weight w = random_weight(type, be, 3, 40 + type);
        // Describes the same bytes anew with longer rows. info.data does not move, since the
        // vector is left alone.
        set_info(&w, type, n, rows);
        const std::vector<float> x = random_x(n, 9);
        Act act((int32_t)n);
        orvex_act_set(&act.a, x.data(), (int32_t)n);
        Weight one = random_weight(type, be, 3, 40 + type);  // same bytes, rows of one block
        Act act1((int32_t)be);
        // The order matters: `act` is set only once, before this loop, so the float round must
        // come before the round that makes its int8 form.
        for (bool blocks : {false, true}) {
            std::vector<float> got(rows, -1.0f), want(3, -1.0f);
            if (blocks) orvex_act_blocks(&act.a);
            gguf_matvec(&w.info, &act.a, got.data(), 0, rows);
            for (uint64_t r = 0; r < rows; r++) {
                // Holds only the first block's worth of x, so `want` is the product of the whole
                // block alone. The blocks of 32 are formed separately, so the longer activation
                // has the same int8 values over this stretch.
                orvex_act_set(&act1.a, x.data(), (int32_t)be);
                if (blocks) orvex_act_blocks(&act1.a);
                gguf_matvec(&one.info, &act1.a, want.data(), r, 1);
                EXPECT_EQ(fbits(got[r]), fbits(want[r])) << "row " << r << " blocks " << blocks;
            }
        }
        // Four floats longer than the row and filled with 7, so a write into the leftover half or
        // past the row shows up below.
        std::vector<float> dst(n + 4, 7.0f);
        gguf_row_f32(&w.info, 1, dst.data());
        const std::vector<float> want = dequantize(type, w.bytes.data() + block_bytes(type), be);
        for (uint64_t i = 0; i < be; i++) EXPECT_EQ(dst[i], want[i]) << i;
        for (uint64_t i = be; i < n + 4; i++) EXPECT_EQ(dst[i], 7.0f) << "written past the blocks " << i;
    }
}

TEST(Matvec, UnreadableTypeWritesZerosInRangeOnly) {
    for (uint32_t type : {4u, 6u, 12u, 29u, 31u, 1000u}) {
        SCOPED_TRACE(type);
        Weight w;
        w.bytes.assign(4096, 0xAA);
        // 4096 bytes of 0xAA stand behind the row, so zeros in the output mean the type was turned
        // down and not that the data was empty. Rows 3..6 must be cleared, while the other rows
        // keep their marker.
        set_info(&w, type, 64, 10);
        std::vector<float> x(64, 1.0f);
        Act act(64);
        orvex_act_set(&act.a, x.data(), 64);
        for (bool blocks : {false, true}) {
            const std::vector<float> out = matvec(w, &act.a, blocks, 3, 4);
            for (int r = 0; r < 10; r++) {
                EXPECT_EQ(fbits(out[r]), r >= 3 && r < 7 ? 0u : fbits(-12345.0f)) << r;
            }
        }
        std::vector<float> dst(64, 5.0f);
        gguf_row_f32(&w.info, 2, dst.data());
        for (float f : dst) EXPECT_EQ(fbits(f), 0u);
    }
}

// Rows past the tensor's last row are neither read nor written; a row index
// past it gives zeros from gguf_row_f32.
TEST(Matvec, RowsPastTheTensorAreLeftAlone) {
    const Weight w = random_weight(TT_Q8_0, 64, 3, 1);
    std::vector<float> x = random_x(64, 2);
    Act act(64);
    orvex_act_set(&act.a, x.data(), 64);
    // Larger than the tensor's three rows, so a write to a row that does not exist lands in memory
    // the test can look at.
    std::vector<float> out(8, -1.0f);
    gguf_matvec(&w.info, &act.a, out.data(), 1, 6);
    EXPECT_NE(out[1], -1.0f);
    EXPECT_NE(out[2], -1.0f);
    for (int r = 3; r < 8; r++) EXPECT_EQ(out[r], -1.0f) << r;
    // row0 + nrows wraps round to 1 here. A kernel that compared this sum with the row count would
    // go wrong, so the count has to be cut by subtraction: 3 - 2 leaves one row.
    gguf_matvec(&w.info, &act.a, out.data(), 2, UINT64_MAX);
    for (int r = 3; r < 8; r++) EXPECT_EQ(out[r], -1.0f) << r;
    std::vector<float> dst(64, 3.0f);
    gguf_row_f32(&w.info, 3, dst.data());
    for (float f : dst) EXPECT_EQ(fbits(f), 0u);
}

TEST(Matvec, ActivationOfAnotherLengthIsRefused) {
    const Weight w = random_weight(TT_Q4_0, 128, 4, 3);
    std::vector<float> x = random_x(256, 4);
    Act act(256);
    // Shorter, longer and empty against a row of 128. A mismatch must leave the output as it was:
    // neither zeros nor a product over the shorter length is accepted.
    for (int32_t n : {96, 160, 0}) {
        orvex_act_set(&act.a, x.data(), n);
        for (bool blocks : {false, true}) {
            const std::vector<float> out = matvec(w, &act.a, blocks, 0, 4);
            for (float f : out) EXPECT_EQ(f, -12345.0f) << "n " << n;
        }
    }
}

TEST(Matvec, DisjointRowRangesFromSeveralThreads) {
    for (uint32_t type : {TT_Q8_0, TT_Q4_0, TT_F16, TT_Q6_K}) {
        SCOPED_TRACE(tname(type));
        const uint64_t n = 1024, rows = 203;
        const Weight w = random_weight(type, n, rows, 77 + type);
        const std::vector<float> x = random_x(n, 78);
        Act act((int32_t)n);
        orvex_act_set(&act.a, x.data(), (int32_t)n);
        for (bool blocks : {false, true}) {
            // Runs before any thread starts, so for the integer round the int8 form is finished by
            // then. The threads share the record, and each writes its own rows of `par`.
            const std::vector<float> one = matvec(w, &act.a, blocks, 0, rows);
            std::vector<float> par(rows, -1.0f);
            std::vector<std::thread> th;
            // Rounded up: (203 + 5) / 6 = 34, so the first five threads take 34 rows each and the
            // sixth takes the remaining 33.
            const uint64_t share = (rows + 5) / 6;
            for (uint64_t t = 0; t < 6; t++) {
                th.emplace_back([&, t] {
                    const uint64_t r0 = t * share;
                    const uint64_t cnt = r0 >= rows ? 0 : (rows - r0 < share ? rows - r0 : share);
                    gguf_matvec(&w.info, &act.a, par.data(), r0, cnt);
                });
            }
            for (auto &t : th) t.join();
            expect_same_bits(one, par, blocks ? "integer path" : "float path");
        }
    }
}

// ---------------------------------------------------------------------------
// gguf_matmul

TEST(Matmul, EqualsOneProductPerActivation) {
    struct Case { uint32_t type; int count; bool all_ready; };
    // The counts run from 1 to 33, with 16 and its neighbours among them, so groups of activations
    // of several sizes end both evenly and with a remainder.
    const Case cases[] = {{TT_Q8_0, 20, true}, {TT_Q4_0, 17, true}, {TT_Q4_0, 2, true},
                          {TT_Q8_0, 1, true},  {TT_Q8_0, 5, false}, {TT_Q4_1, 18, true},
                          {TT_Q6_K, 3, true},  {TT_F16, 4, true},   {TT_F32, 3, false},
                          {TT_Q8_0, 16, true}, {TT_Q4_0, 33, true}, {TT_Q4_1, 7, true},
                          {TT_Q8_0, 3, true},  {TT_Q4_0, 6, true},  {TT_Q4_1, 16, true},
                          {TT_Q8_0, 14, true}};
    // Every variant, and shapes where the four-row and four-activation tiles
    // have tails (rows 1 .. 7 of 9; 3 and 16 blocks a row).
    for (int v : kVariants)
    for (uint64_t n : {96ull, 512ull}) {
    Variant scope(v);
    const uint64_t rows = 9, row0 = 1, nrows = 7;
    for (const Case &c : cases) {
        SCOPED_TRACE(tname(c.type) + " count " + std::to_string(c.count) + " n " + std::to_string(n) +
                     " variant " + std::to_string(v));
        const Weight w = random_weight(c.type, n, rows, c.count + c.type);
        std::vector<std::vector<float>> xs;
        std::vector<orvex_act> acts(c.count);
        for (int a = 0; a < c.count; a++) {
            xs.push_back(random_x(n, 1000 + a));
            ASSERT_EQ(orvex_act_alloc(&acts[a], (int32_t)n), 0);
            orvex_act_set(&acts[a], xs[a].data(), (int32_t)n);
            // Without all_ready, every third activation keeps the float path.
            if (c.all_ready || a % 3 != 1) orvex_act_blocks(&acts[a]);
        }
        // Three spare floats follow the rows of each activation and must keep their -9, which
        // shows that the kernel steps by stride and not by the row count.
        const size_t stride = rows + 3;
        std::vector<float> out(stride * c.count, -9.0f);
        gguf_matmul(&w.info, acts.data(), c.count, out.data(), stride, row0, nrows);
        for (int a = 0; a < c.count; a++) {
            std::vector<float> want(rows, -9.0f);
            // Uses the same record, with whatever form it has by now, so an activation left
            // without its int8 form is expected to take the float path inside gguf_matmul too.
            gguf_matvec(&w.info, &acts[a], want.data(), row0, nrows);
            for (uint64_t r = 0; r < stride; r++) {
                const float expect = r < rows ? want[r] : -9.0f;
                EXPECT_EQ(fbits(out[a * stride + r]), fbits(expect)) << "act " << a << " row " << r;
            }
        }
        for (auto &a : acts) orvex_act_free(&a);
    }
    }
}

// ---------------------------------------------------------------------------
// Activation record

TEST(Act, BlockFormOfKnownVectors) {
    std::vector<float> x(80);
    for (int i = 0; i < 80; i++) x[i] = (float)(i % 7) - 3.0f + 0.25f * (float)(i % 3);
    for (int i = 32; i < 64; i++) x[i] = 0.0f;  // a block of zeros
    x[5] = -9.5f;                               // largest magnitude of block 0
    // Lies just past the 70 elements set below. Everything else in block 2 is at most 3.5 in size,
    // so reading this value would change that block's scale and sum.
    x[70] = 6.0f;
    Act act(80);
    ASSERT_EQ(orvex_act_set(&act.a, x.data(), 70), 0);
    // 70 elements round up to three blocks of 32, the last one with 6 elements.
    EXPECT_EQ(act.a.nblocks, 3);
    EXPECT_EQ(act.a.blocks_ready, 0u);
    orvex_act_blocks(&act.a);
    EXPECT_EQ(act.a.blocks_ready, 1u);
    EXPECT_EQ(act.a.q[5], -127);
    EXPECT_EQ(act.a.scale[0], 9.5f / 127.0f);
    EXPECT_EQ(act.a.scale[1], 0.0f);
    EXPECT_EQ(act.a.sum[1], 0.0f);
    for (int i = 32; i < 64; i++) EXPECT_EQ(act.a.q[i], 0);
    // Block 2 holds elements 64..69; the rest count as 0 (x[70] is past n).
    float amax = 0, sum = 0;
    // The sum is built from left to right in float, because the record's sum is compared exactly
    // and another order could round differently.
    for (int i = 64; i < 70; i++) {
        amax = fmaxf(amax, fabsf(x[i]));
        sum += x[i];
    }
    EXPECT_EQ(act.a.scale[2], amax / 127.0f);
    EXPECT_EQ(act.a.sum[2], sum);
    for (int i = 70; i < 96; i++) EXPECT_EQ(act.a.q[i], 0) << i;
    // Every code is the rounded quotient, within -127..127, the block's
    // sum is the sequential float sum and its rounded sum the scale times
    // the codes' sum.
    for (int b = 0; b < 3; b++) {
        float s = 0;
        int32_t codes = 0;
        for (int i = 32 * b; i < 32 * b + 32 && i < 70; i++) s += x[i];
        for (int i = 32 * b; i < 32 * b + 32; i++) codes += act.a.q[i];
        EXPECT_EQ(act.a.sum[b], s);
        EXPECT_EQ(fbits(act.a.qsum[b]), fbits(act.a.scale[b] * (float)codes)) << b;
        for (int i = 32 * b; i < 32 * b + 32 && i < 70; i++) {
            // The block of zeros has scale 0, so the quotient below would be undefined; its codes
            // have been checked above.
            if (act.a.scale[b] == 0) continue;
            EXPECT_LE(fabs((double)x[i] / act.a.scale[b] - act.a.q[i]), 0.5 + 1e-5) << i;
            EXPECT_LE(abs(act.a.q[i]), 127);
        }
    }
    // The all-zero block gives zero products.
    Weight w = random_weight(TT_Q8_0, 32, 1, 5);
    std::vector<float> z(32, 0.0f);
    Act za(32);
    orvex_act_set(&za.a, z.data(), 32);
    orvex_act_blocks(&za.a);
    float y = -1;
    gguf_matvec(&w.info, &za.a, &y, 0, 1);
    EXPECT_EQ(fbits(y), 0u);
}

TEST(Act, WholeVectorForm) {
    std::vector<float> x = {0.5f, -2.0f, 1.0f, 3.0f, -0.25f};
    Act act(40);
    orvex_act_set(&act.a, x.data(), 5);
    // Disabled without ORVEX_NPU_QUANT: nothing is made.
    EXPECT_EQ(act.a.q1_enabled, 0);
    orvex_act_q1(&act.a);
    EXPECT_EQ(act.a.q1_ready, 0);
    // Set by hand, so the test does not depend on the environment. orvex_act_set sets the field
    // anew, which is why it is repeated after every later call.
    act.a.q1_enabled = 1;
    // The filler shows how far the write goes: elements 5..31 of the single block must become 0,
    // and element 32 must still be 99.
    memset(act.a.q1, 99, 64);
    orvex_act_q1(&act.a);
    EXPECT_EQ(act.a.q1_ready, 1);
    EXPECT_EQ(act.a.q1_scale, 3.0f / 127.0f);
    EXPECT_EQ(act.a.q1[3], 127);
    // The expected code uses the reciprocal of the scale: 127 / 3 is about 42.33, so -2 becomes
    // -84.67 and rounds to -85.
    EXPECT_EQ(act.a.q1[1], (int8_t)lrintf(-2.0f * (1.0f / (3.0f / 127.0f))));
    for (int i = 5; i < 32; i++) EXPECT_EQ(act.a.q1[i], 0) << i;
    EXPECT_EQ(act.a.q1[32], 99) << "written past nblocks x 32";
    // n = 0: scale 0 and nothing to write.
    orvex_act_set(&act.a, x.data(), 0);
    act.a.q1_enabled = 1;
    orvex_act_q1(&act.a);
    EXPECT_EQ(act.a.q1_scale, 0.0f);
    EXPECT_EQ(act.a.q1_ready, 1);
    // Negative extreme.
    std::vector<float> y = {1.0f, -4.0f};
    orvex_act_set(&act.a, y.data(), 2);
    act.a.q1_enabled = 1;
    orvex_act_q1(&act.a);
    EXPECT_EQ(act.a.q1[1], -127);
    // The scale is 4/127, so 1 becomes 31.75 and rounds to 32.
    EXPECT_EQ(act.a.q1[0], 32);
}

TEST(Act, CapacityIsEnforced) {
    std::vector<float> x = random_x(200, 1);
    Act act(64);
    EXPECT_EQ(act.a.cap, 64);
    EXPECT_EQ(orvex_act_set(&act.a, x.data(), 64), 0);
    EXPECT_EQ(orvex_act_set(&act.a, x.data(), 65), -1);
    // A refused set empties the record instead of keeping the earlier activation, so later
    // products cannot run on old data by mistake.
    EXPECT_EQ(act.a.x, nullptr);
    EXPECT_EQ(act.a.n, 0);
    orvex_act_blocks(&act.a);
    act.a.q1_enabled = 1;
    orvex_act_q1(&act.a);
    // The products refuse and write nothing.
    const Weight w = random_weight(TT_Q8_0, 65, 3, 2);
    for (bool blocks : {false, true}) {
        const std::vector<float> out = matvec(w, &act.a, blocks, 0, 3);
        for (float f : out) EXPECT_EQ(f, -12345.0f);
    }
    std::vector<orvex_act> two(2);
    // Plain copies that share the buffers of `act`. They are never freed here, since the owner
    // frees them once.
    two[0] = act.a;
    two[1] = act.a;
    std::vector<float> out(6, -3.0f);
    gguf_matmul(&w.info, two.data(), 2, out.data(), 3, 0, 3);
    for (float f : out) EXPECT_EQ(f, -3.0f);
    EXPECT_EQ(orvex_act_set(&act.a, x.data(), -1), -1);
    // An unallocated record takes nothing.
    orvex_act bare;
    // A zeroed record has capacity 0, so one element is too many while an empty activation still
    // fits. Making blocks on it must not mark it as ready.
    memset(&bare, 0, sizeof bare);
    EXPECT_EQ(orvex_act_set(&bare, x.data(), 1), -1);
    EXPECT_EQ(orvex_act_set(&bare, x.data(), 0), 0);
    orvex_act_blocks(&bare);
    EXPECT_EQ(bare.blocks_ready, 0u);
}

TEST(Act, AllocAndFree) {
    orvex_act a;
    // Filled with rubbish, so the null pointer and zero capacity checked below must have been
    // written by the failing call itself.
    memset(&a, 0x5a, sizeof a);
    EXPECT_EQ(orvex_act_alloc(&a, -5), -1);
    EXPECT_EQ(a.q, nullptr);
    EXPECT_EQ(a.cap, 0);
    ASSERT_EQ(orvex_act_alloc(&a, 100), 0);
    EXPECT_NE(a.q, nullptr);
    EXPECT_NE(a.q1, nullptr);
    // 100 elements need four blocks, so 128 codes exist and must start as zeros.
    for (int i = 0; i < 128; i++) EXPECT_EQ(a.q[i], 0);
    orvex_act_free(&a);
    EXPECT_EQ(a.q, nullptr);
    EXPECT_EQ(a.scale, nullptr);
    EXPECT_EQ(a.cap, 0);
    ASSERT_EQ(orvex_act_alloc(&a, 0), 0);
    orvex_act_free(&a);
}

// ---------------------------------------------------------------------------
// Float kernels

TEST(Float, DotAndAxpyFollowTheirOrders) {
    Rng rng(5);
    for (int v : kVariants) {
        Variant scope(v);
        // Goes through every tail length from 0 to 7 with 0 to 8 full turns of the eight lanes,
        // and includes the empty vector.
        for (int n = 0; n <= 70; n++) {
            std::vector<float> a(n), b(n), y(n), yr;
            for (int i = 0; i < n; i++) {
                a[i] = rng.uni();
                // The factor 100 makes the terms differ widely in size, so a change in the order
                // of adding is more likely to show in the bits.
                b[i] = rng.uni() * 100.0f;
                y[i] = rng.uni();
            }
            EXPECT_EQ(fbits(orvex_dot_f32(a.data(), b.data(), n)), fbits(ref_dot(a.data(), b.data(), n)))
                << "n " << n;
            yr = y;
            const float s = rng.uni();
            orvex_axpy_f32(y.data(), a.data(), n, s);
            ref_axpy(yr.data(), a.data(), n, s);
            expect_same_bits(y, yr, "axpy n " + std::to_string(n));
        }
    }
}

TEST(Float, AttentionTilesEqualThePlainForms) {
    struct Shape { int nq, nk, dim, extra; };
    // The counts of queries and keys leave different remainders, the dimensions include ones that
    // are not a multiple of 8, and two shapes have no queries or no keys at all.
    const Shape shapes[] = {{5, 3, 64, 0},  {4, 2, 8, 0},   {1, 1, 1, 0},   {8, 7, 20, 3},
                            {3, 9, 16, 0},  {12, 16, 128, 5}, {6, 5, 37, 1}, {4, 4, 15, 0},
                            {9, 1, 80, 2},  {0, 4, 32, 0},  {4, 0, 32, 0},  {7, 33, 96, 0}};
    for (const Shape &s : shapes) {
        SCOPED_TRACE(std::to_string(s.nq) + "x" + std::to_string(s.nk) + " dim " + std::to_string(s.dim));
        Rng rng(s.nq * 100 + s.nk * 10 + s.dim);
        // With extra above 0 the strides of queries, keys and outputs are longer than their rows,
        // by amounts that differ for the keys. A kernel that mixed up two strides would read the
        // wrong rows.
        const int qs = s.dim + s.extra, ks = s.dim + 2 * s.extra, os = s.nk + s.extra;
        // At least one row is allocated, so the shapes with zero queries or keys still have real
        // memory behind their pointers.
        std::vector<float> q(std::max(1, s.nq) * qs), k(std::max(1, s.nk) * ks);
        for (auto &f : q) f = rng.uni();
        for (auto &f : k) f = rng.uni();
        std::vector<float> p(std::max(1, s.nq) * os), vv(std::max(1, s.nk) * ks);
        for (auto &f : p) f = rng.uni();
        for (auto &f : vv) f = rng.uni();
        const int vo = s.dim + s.extra;
        std::vector<float> init(std::max(1, s.nq) * vo);
        for (auto &f : init) f = rng.uni();
        std::vector<float> sc[2][2], pv[2][2];
        for (int v : kVariants) {
            Variant scope(v);
            for (int plain = 0; plain < 2; plain++) {
                // The setter returns the value now in force, brought down to 0 or 1, so passing 5
                // has to return 1.
                EXPECT_EQ(orvex_attn_plain_set(plain * 5), plain);
                sc[v][plain].assign(std::max(1, s.nq) * os, -7.0f);
                orvex_qk_f32(sc[v][plain].data(), os, q.data(), qs, k.data(), ks, s.nq, s.nk, 0.125f, s.dim);
                // orvex_pv_f32 adds to its output, so both forms start from the same random rows.
                // Starting from zeros would miss a kernel that overwrites.
                pv[v][plain] = init;
                orvex_pv_f32(pv[v][plain].data(), vo, vv.data(), ks, p.data(), os, s.nq, s.nk, s.dim);
            }
        }
        // Back to the tiled form, so the tests that follow in this process are not run on the
        // plain one.
        orvex_attn_plain_set(0);
        for (int v : kVariants) {
            expect_same_bits(sc[v][0], sc[v][1], "qk tiles vs plain");
            expect_same_bits(pv[v][0], pv[v][1], "pv tiles vs plain");
        }
        expect_same_bits(sc[0][0], sc[1][0], "qk variants");
        expect_same_bits(pv[0][0], pv[1][0], "pv variants");
        // Against the scalar order, and nothing outside the outputs touched.
        for (int i = 0; i < s.nq; i++) {
            for (int j = 0; j < os; j++) {
                const float got = sc[1][0][i * os + j];
                if (j >= s.nk) {
                    EXPECT_EQ(got, -7.0f);
                    continue;
                }
                // The scale is applied once to the finished dot product, not to the single terms.
                EXPECT_EQ(fbits(got), fbits(ref_dot(&q[i * qs], &k[j * ks], s.dim) * 0.125f));
            }
            std::vector<float> row(init.begin() + i * vo, init.begin() + i * vo + vo);
            // The value rows are added one after another in the order of j, since float addition
            // rounds after each. Only s.dim elements change, so the comparison over vo also covers
            // the gap behind them.
            for (int j = 0; j < s.nk; j++) ref_axpy(row.data(), &vv[j * ks], s.dim, p[i * os + j]);
            for (int c = 0; c < vo; c++) EXPECT_EQ(fbits(pv[1][0][i * vo + c]), fbits(row[c])) << i << "," << c;
        }
    }
}

TEST(Float, ExpsumFollowsTheFourLaneExponential) {
    Rng rng(9);
    for (int n : {0, 1, 3, 4, 5, 8, 13, 64, 203}) {
        std::vector<float> x(n);
        // Spreads the scores over -100..20. After the maximum is taken off they can reach about
        // -120, so the lower clamp gets used as well.
        for (auto &f : x) f = rng.uni() * 60.0f - 40.0f;
        // For an empty vector max_element returns the end, which must not be read, hence the 0.
        const float mx = n ? *std::max_element(x.begin(), x.end()) : 0.0f;
        std::vector<float> xr = x;
        const float s = orvex_expsum_f32(x.data(), n, mx);
        const float sr = ref_expsum(xr.data(), n, mx, false);
        EXPECT_EQ(fbits(s), fbits(sr)) << "n " << n;
        expect_same_bits(x, xr, "n " + std::to_string(n));
    }
    // Accuracy of the lanes against exp in double.
    for (int i = 0; i <= 2000; i++) {
        // Starts at -87, just above the cut where the lanes fall to 0: there k is -126, the
        // smallest power of two with a nonzero exponent field.
        const float t = -87.0f + 87.0f * (float)i / 2000.0f;
        float v[4] = {t, t, t, t};
        orvex_expsum_f32(v, 4, 0.0f);
        EXPECT_NEAR(v[0], exp((double)t), 3e-7 * exp((double)t)) << t;
    }
}

TEST(Float, ExpsumEdgeCases) {
    // A lane whose k comes out as -127 gives exactly 0; the same value in the
    // tail goes through expf and stays tiny but positive.
    float x[5] = {-87.9f, 0.0f, -1.0f, -87.9f, -87.9f};
    // -87.9 x 1.442695 is about -126.8, which rounds to -127, and that is why both lanes holding
    // it are 0. Element 4 is the tail.
    const float s = orvex_expsum_f32(x, 5, 0.0f);
    EXPECT_EQ(fbits(x[0]), 0u);
    EXPECT_EQ(fbits(x[3]), 0u);
    EXPECT_EQ(x[1], 1.0f);
    EXPECT_EQ(fbits(x[4]), fbits(expf(-87.9f)));
    EXPECT_GT(x[4], 0.0f);
    // The same order as in ref_expsum, with the two lanes that became 0 written as zeros.
    EXPECT_EQ(fbits(s), fbits(((0.0f + x[1]) + (x[2] + 0.0f)) + x[4]));
    // Three elements all go through expf.
    float y[3] = {1.0f, -2.5f, 0.75f};
    const float sy = orvex_expsum_f32(y, 3, 1.0f);
    EXPECT_EQ(fbits(y[0]), fbits(expf(0.0f)));
    EXPECT_EQ(fbits(y[1]), fbits(expf(-3.5f)));
    EXPECT_EQ(fbits(y[2]), fbits(expf(0.75f - 1.0f)));
    EXPECT_EQ(fbits(sy), fbits((0.0f + y[0]) + y[1] + y[2]));
    // Clamping: far below gives 0, masked scores (-inf) give 0.
    float z[4] = {-1000.0f, -INFINITY, 0.0f, 50.0f};
    // The last value lies above the given maximum. Nothing demands that the maximum is the real
    // one, and e^50 still fits a float.
    orvex_expsum_f32(z, 4, 0.0f);
    EXPECT_EQ(fbits(z[0]), 0u);
    EXPECT_EQ(fbits(z[1]), 0u);
    EXPECT_EQ(z[2], 1.0f);
    EXPECT_EQ(fbits(z[3]), fbits(ref_exp_lane(50.0f)));
}

TEST(Float, ExactSoftmaxSetterSwitchesToExpf) {
    Rng rng(3);
    std::vector<float> x(23);
    for (auto &f : x) f = rng.uni() * 10.0f;
    // On first and off second, so the switch ends up off for the tests that follow. Of the 23
    // elements 20 take the lanes, and the last three use expf in both modes.
    for (int on : {1, 0}) {
        EXPECT_EQ(orvex_softmax_exact_set(on ? 9 : 0), on);
        EXPECT_EQ(kernels_softmax_exact(), on);
        std::vector<float> a = x, b = x;
        const float s = orvex_expsum_f32(a.data(), 23, 10.0f);
        const float sr = ref_expsum(b.data(), 23, 10.0f, on != 0);
        EXPECT_EQ(fbits(s), fbits(sr));
        expect_same_bits(a, b, on ? "exact" : "lanes");
    }
}

// ---------------------------------------------------------------------------
// Switches read from the environment, each case in a fresh process.

TEST(Switches, Child) {
    if (!in_child()) GTEST_SKIP() << "runs only as a child";
    const std::string want = getenv("ORVEX_TEST_WANT") ? getenv("ORVEX_TEST_WANT") : "";
    // want: five characters, 0 or 1, for exact softmax, plain attention,
    // q1 enabled, blocks made at set, q1 made at set.
    ASSERT_EQ(want.size(), 5u);
    std::vector<float> x = random_x(64, 1);
    Act act(64);
    // Comes before the setenv calls, because setting an activation is where the quantisation
    // switches take effect.
    orvex_act_set(&act.a, x.data(), 64);
    const int exact = kernels_softmax_exact();
    const int plain = kernels_attn_plain();
    // Read once: later changes of the environment are not seen.
    setenv("ORVEX_EXACT_SOFTMAX", want[0] == '1' ? "0" : "1", 1);
    setenv("ORVEX_PLAIN_ATTN", want[1] == '1' ? "0" : "1", 1);
    setenv("ORVEX_NPU_QUANT", want[2] == '1' ? "0" : "1", 1);
    // The opposite of the line above: this switch turns the whole-vector form off, so it is raised
    // where that form is expected.
    setenv("ORVEX_NO_QACT", want[2] == '1' ? "1" : "0", 1);
    setenv("ORVEX_ACT_EAGER", want[3] == '1' ? "0" : "1", 1);
    EXPECT_EQ(exact, want[0] - '0');
    EXPECT_EQ(plain, want[1] - '0');
    EXPECT_EQ(kernels_softmax_exact(), want[0] - '0');
    EXPECT_EQ(kernels_attn_plain(), want[1] - '0');
    EXPECT_EQ(act.a.q1_enabled, want[2] - '0');
    EXPECT_EQ((int)act.a.blocks_ready, want[3] - '0');
    EXPECT_EQ(act.a.q1_ready, want[4] - '0');
    // A second activation of another length, to show that the switches kept from the first read
    // also hold for later calls.
    orvex_act_set(&act.a, x.data(), 32);
    EXPECT_EQ(act.a.q1_enabled, want[2] - '0');
    EXPECT_EQ((int)act.a.blocks_ready, want[3] - '0');
    // The exponential follows the switch.
    float a[8], b[8];
    for (int i = 0; i < 8; i++) a[i] = b[i] = -0.37f * (float)i;
    const float s = orvex_expsum_f32(a, 8, 0.0f);
    const float sr = ref_expsum(b, 8, 0.0f, want[0] == '1');
    EXPECT_EQ(fbits(s), fbits(sr));
    for (int i = 0; i < 8; i++) EXPECT_EQ(fbits(a[i]), fbits(b[i])) << i;
    // The setters override the environment.
    EXPECT_EQ(orvex_attn_plain_set(want[1] == '1' ? 0 : 1), want[1] == '1' ? 0 : 1);
    EXPECT_EQ(kernels_attn_plain(), want[1] == '1' ? 0 : 1);
}

TEST(Switches, EnvironmentRules) {
    const char *U = ORVEX_UNSET;
    // `want` uses the five places that the child reads. "00111" stands for: exact softmax off,
    // plain attention off, q1 enabled, and both forms already made when the activation is set.
    struct Case { const char *exact, *plain, *npu, *noq, *eager, *want; };
    const Case cases[] = {
        // exact and plain: flag rule (empty and '0...' off, anything else on)
        {U, U, U, U, U, "00000"},
        {"1", "1", U, U, U, "11000"},
        {"", "", U, U, U, "00000"},
        {"0", "00", U, U, U, "00000"},
        {"off", "no", U, U, U, "11000"},
        // npu quant: first-byte rule, empty counts as on
        {U, U, "1", U, U, "00100"},
        {U, U, "", U, U, "00100"},
        {U, U, "0", U, U, "00000"},
        {U, U, "yes", U, U, "00100"},
        // no qact: first-byte rule, empty counts as on; it wins over both
        {U, U, "1", "", "1", "00000"},
        {U, U, "1", "1", "1", "00000"},
        {U, U, "1", "0", U, "00100"},
        // eager: flag rule; both forms at once (q1 only when enabled)
        {U, U, U, U, "1", "00010"},
        {U, U, "1", U, "1", "00111"},
        {U, U, "1", U, "", "00100"},
        {U, U, U, U, "0", "00000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("want ") + c.want);
        // The checks run in the child and only its exit status comes back, so its output is
        // attached to tell which one failed.
        RunResult r = run_self("Switches.Child", {{"ORVEX_EXACT_SOFTMAX", c.exact},
                                                   {"ORVEX_PLAIN_ATTN", c.plain},
                                                   {"ORVEX_NPU_QUANT", c.npu},
                                                   {"ORVEX_NO_QACT", c.noq},
                                                   {"ORVEX_ACT_EAGER", c.eager},
                                                   {"ORVEX_TEST_WANT", c.want}});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
}

TEST(Switches, FirstReadFromSeveralThreads) {
    // Runs itself again in a child, because earlier tests in this process may already have read
    // the switches, and then no thread would be the first.
    if (!in_child()) {
        RunResult r = run_self("Switches.FirstReadFromSeveralThreads",
                               {{"ORVEX_PLAIN_ATTN", "1"}, {"ORVEX_EXACT_SOFTMAX", ORVEX_UNSET}});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return;
    }
    std::vector<std::thread> th;
    // Each thread writes its own element, so the results need no lock, and join makes them visible
    // before they are read.
    std::vector<int> seen(8, -1), seen2(8, -1);
    for (int t = 0; t < 8; t++) {
        th.emplace_back([&, t] {
            seen[t] = kernels_attn_plain();
            seen2[t] = kernels_softmax_exact();
        });
    }
    for (auto &t : th) t.join();
    for (int t = 0; t < 8; t++) {
        EXPECT_EQ(seen[t], 1);
        EXPECT_EQ(seen2[t], 0);
    }
}

// ---------------------------------------------------------------------------
// The same inputs give the same bits on every target and variant: a hash of
// a fixed set of outputs against a constant (the AArch64 build runs this
// under qemu).

struct Fnv {
    // FNV-1a: each byte is xored in before the multiplication, so the result depends on the order
    // of the bytes and not only on their values.
    uint64_t h = 0xcbf29ce484222325ull;
    void byte(uint8_t b) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    void f(float v) {
        // The bytes are taken by shifting, lowest first, so the byte order of the host does not
        // enter the hash.
        const uint32_t u = fbits(v);
        for (int i = 0; i < 4; i++) byte((uint8_t)(u >> (8 * i)));
    }
    void fs(const std::vector<float> &v) {
        for (float x : v) f(x);
    }
};

uint64_t fixed_outputs_hash() {
    Fnv h;
    // 556 is 17 blocks of 32 plus 12 elements, and two blocks of 256 plus 44, so the handling of
    // partial blocks and dense tails is part of the hash. The seeds, shapes and order of all steps
    // here are fixed with the constant.
    const uint64_t n = 556, rows = 7;
    const std::vector<float> x = random_x(n, 2024);
    Act act((int32_t)n);
    for (uint32_t type : kAllTypes) {
        const Weight w = random_weight(type, n, rows, 31 * type + 1);
        orvex_act_set(&act.a, x.data(), (int32_t)n);
        h.fs(matvec(w, &act.a, false, 0, rows));
        // Leaves out row 0, so its untouched marker is hashed too and a stray write would change
        // the result.
        h.fs(matvec(w, &act.a, true, 1, rows - 1));
        // Starts as zeros because the decoder leaves the elements past the last whole block alone.
        // Without this the hash would take in undefined values.
        std::vector<float> row(n, 0.0f);
        gguf_row_f32(&w.info, 3, row.data());
        h.fs(row);
    }
    // The int8 form belongs to the same x for every type, so hashing it once after the loop is
    // enough. It covers 18 blocks, the last one filled up with zeros.
    for (int i = 0; i < act.a.nblocks * 32; i++) h.byte((uint8_t)act.a.q[i]);
    for (int b = 0; b < act.a.nblocks; b++) {
        h.f(act.a.scale[b]);
        h.f(act.a.sum[b]);
        h.f(act.a.qsum[b]);
    }
    act.a.q1_enabled = 1;
    orvex_act_q1(&act.a);
    h.f(act.a.q1_scale);
    for (int i = 0; i < act.a.nblocks * 32; i++) h.byte((uint8_t)act.a.q1[i]);
    const std::vector<float> a = random_x(300, 1), b = random_x(300, 2);
    for (int m = 0; m <= 40; m++) h.f(orvex_dot_f32(a.data(), b.data(), m));
    std::vector<float> y = random_x(45, 3);
    orvex_axpy_f32(y.data(), a.data(), 45, 0.3f);
    h.fs(y);
    std::vector<float> sc(7 * 5);
    // 7 queries 37 apart take 259 floats of a, and 5 keys 40 apart end within the first 200 of b.
    // The scores are then used as weights in the next product, so a wrong score also spoils that
    // output.
    orvex_qk_f32(sc.data(), 5, a.data(), 37, b.data(), 40, 7, 5, 0.17f, 37);
    h.fs(sc);
    std::vector<float> o = random_x(6 * 37, 4);
    orvex_pv_f32(o.data(), 37, b.data(), 37, sc.data(), 5, 6, 5, 37);
    h.fs(o);
    std::vector<float> e(64);
    Rng rng(8);
    // Scores from -92 to 0, so some lanes fall below the cut and give 0. 64 is a multiple of 4, so
    // no element reaches expf, whose last bit may differ from one C library to another.
    for (auto &v : e) v = -(float)rng.range(0, 92000) / 1000.0f;
    h.f(orvex_expsum_f32(e.data(), 64, 0.5f));
    h.fs(e);
    return h.h;
}

TEST(CrossTarget, FixedOutputsHash) {
    printf("kernels: best variant on this CPU is %s\n", kernels_variant_name());
    // Must hold for both variants. A change to any pinned order, to the generator or to the inputs
    // above needs a new constant, and a failure prints the value it got.
    const uint64_t want = 0xefa25289869ebc1cull;
    for (int v : kVariants) {
        Variant scope(v);
        const uint64_t got = fixed_outputs_hash();
        EXPECT_EQ(got, want) << "variant " << kernels_variant_name() << ": 0x" << std::hex << got;
    }
}

}  // namespace

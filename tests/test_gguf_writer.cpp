// The fixture writer and its block quantisers: hand-built golden blocks,
// quantise/dequantise round trips, the half and bfloat16 conversions over
// every bit pattern, and the file layout byte by byte.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/gguf_writer.h"

using namespace orvex_test;

static uint32_t bits_of(float f) {
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

static float float_of(uint32_t b) {
    float f;
    memcpy(&f, &b, 4);
    return f;
}

// The exact value of a half bit pattern, computed in double from its fields.
static double half_value(uint16_t h) {
    const int sign = (h >> 15) ? -1 : 1;
    const int exp = (h >> 10) & 31;
    const int man = h & 1023;
    if (exp == 0) return sign * ldexp((double)man, -24);
    if (exp == 31) return man ? NAN : sign * INFINITY;
    return sign * ldexp((double)(1024 + man), exp - 25);
}

// ---------------------------------------------------------------------------
// Half and bfloat16

TEST(Half, EveryBitPatternDecodesExactlyAndRoundTrips) {
    for (uint32_t i = 0; i < 65536; i++) {
        const uint16_t h = (uint16_t)i;
        const float f = f16_to_f32(h);
        const bool nan = ((h >> 10) & 31) == 31 && (h & 1023) != 0;
        if (nan) {
            ASSERT_TRUE(isnan(f)) << std::hex << i;
            const uint16_t back = f32_to_f16(f);
            ASSERT_EQ(back & 0x7c00, 0x7c00) << std::hex << i;
            ASSERT_NE(back & 0x03ff, 0) << std::hex << i;
            ASSERT_EQ(back & 0x8000, h & 0x8000) << std::hex << i;
            continue;
        }
        ASSERT_EQ((double)f, half_value(h)) << std::hex << i;
        ASSERT_EQ(signbit(f) != 0, (h & 0x8000) != 0) << std::hex << i;
        ASSERT_EQ(f32_to_f16(f), h) << std::hex << i;
    }
}

// Every midpoint between neighbouring halves goes to the even one, and the
// floats just beside it go to the nearer one; both signs.
TEST(Half, RoundsToNearestEven) {
    for (uint32_t i = 0; i < 0x7c00; i++) {
        const uint16_t lo = (uint16_t)i, hi = (uint16_t)(i + 1);
        // Above 65504 the next step would be 65536, which overflows to inf.
        const double b = hi == 0x7c00 ? 65536.0 : half_value(hi);
        const float mid = (float)((half_value(lo) + b) / 2);
        ASSERT_EQ((double)mid, (half_value(lo) + b) / 2) << i;  // exact
        const uint16_t even = (lo & 1) ? hi : lo;
        for (int s = 0; s < 2; s++) {
            const float sg = s ? -1.0f : 1.0f;
            const uint16_t sb = s ? 0x8000 : 0;
            ASSERT_EQ(f32_to_f16(sg * mid), (uint16_t)(even | sb)) << std::hex << i;
            ASSERT_EQ(f32_to_f16(sg * nextafterf(mid, 0.0f)), (uint16_t)(lo | sb)) << std::hex << i;
            ASSERT_EQ(f32_to_f16(sg * nextafterf(mid, INFINITY)), (uint16_t)(hi | sb)) << std::hex << i;
        }
    }
}

TEST(Half, SpecialValues) {
    struct Case { float in; uint16_t out; };
    const Case cases[] = {
        {0.0f, 0x0000}, {-0.0f, 0x8000}, {1.0f, 0x3c00}, {-2.0f, 0xc000},
        {65504.0f, 0x7bff}, {65519.99f, 0x7bff}, {65520.0f, 0x7c00}, {1e10f, 0x7c00},
        {-1e10f, 0xfc00}, {INFINITY, 0x7c00}, {-INFINITY, 0xfc00},
        {ldexpf(1.0f, -24), 0x0001}, {ldexpf(1.0f, -25), 0x0000},            // tie to even 0
        {ldexpf(1.5f, -25), 0x0001}, {ldexpf(3.0f, -25), 0x0002},            // 1.5 ulp: tie to 2
        {ldexpf(1.0f, -14), 0x0400}, {ldexpf(1023.5f, -24), 0x0400},         // rounds up to normal
        {float_of(0x00000001), 0x0000}, {float_of(0x80400000), 0x8000},      // f32 subnormals
    };
    for (const Case &c : cases) EXPECT_EQ(f32_to_f16(c.in), c.out) << c.in;
    EXPECT_TRUE(isnan(f16_to_f32(f32_to_f16(NAN))));
    // A NaN whose payload lives only in the low bits must not become inf.
    const uint16_t h = f32_to_f16(float_of(0x7f800001));
    EXPECT_EQ(h & 0x7c00, 0x7c00);
    EXPECT_NE(h & 0x03ff, 0);
}

TEST(BFloat16, EveryBitPatternRoundTrips) {
    for (uint32_t i = 0; i < 65536; i++) {
        const float f = bf16_to_f32((uint16_t)i);
        ASSERT_EQ(bits_of(f), i << 16);
        if (isnan(f)) {
            ASSERT_TRUE(isnan(bf16_to_f32(f32_to_bf16(f)))) << std::hex << i;
        } else {
            ASSERT_EQ(f32_to_bf16(f), (uint16_t)i) << std::hex << i;
        }
    }
}

TEST(BFloat16, RoundsToNearestEven) {
    struct Case { uint32_t in; uint16_t out; };
    const Case cases[] = {
        {0x3f800000, 0x3f80}, {0x3f807fff, 0x3f80}, {0x3f808000, 0x3f80},  // tie, even below
        {0x3f808001, 0x3f81}, {0x3f818000, 0x3f82},                        // tie, odd below
        {0xbf818000, 0xbf82}, {0x7f7fffff, 0x7f80}, {0xff7fffff, 0xff80},  // overflow to inf
        {0x7f800000, 0x7f80}, {0x00000001, 0x0000}, {0x00008000, 0x0000},
        {0x40490fdb, 0x4049},                                              // pi -> 3.140625
    };
    for (const Case &c : cases) EXPECT_EQ(f32_to_bf16(float_of(c.in)), c.out) << std::hex << c.in;
    // NaNs whose payload is only in the dropped bits stay NaN.
    for (uint32_t nan : {0x7f800001u, 0xff800001u, 0x7fc00000u}) {
        const uint16_t b = f32_to_bf16(float_of(nan));
        EXPECT_TRUE(isnan(bf16_to_f32(b))) << std::hex << nan;
        EXPECT_EQ(b & 0x8000, (nan >> 16) & 0x8000);
    }
}

// ---------------------------------------------------------------------------
// Type sizes

TEST(TypeSizes, TableAndByteCounts) {
    struct Case { uint32_t type, elems, bytes; };
    const Case cases[] = {
        {TT_F32, 1, 4}, {TT_F16, 1, 2}, {TT_Q4_0, 32, 18}, {TT_Q4_1, 32, 20},
        {TT_Q8_0, 32, 34}, {TT_Q6_K, 256, 210}, {TT_BF16, 1, 2},
        {4, 0, 0}, {6, 0, 0}, {13, 0, 0}, {15, 0, 0}, {29, 0, 0}, {31, 0, 0}, {1000, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(block_elems(c.type), c.elems) << c.type;
        EXPECT_EQ(block_bytes(c.type), c.bytes) << c.type;
    }
    EXPECT_EQ(type_bytes(TT_Q6_K, 512), 420u);
    EXPECT_EQ(type_bytes(TT_Q4_0, 96), 54u);
    EXPECT_EQ(type_bytes(TT_F16, 7), 14u);
    EXPECT_EQ(type_bytes(6, 32), 0u);
    // Unsupported types and partial blocks give nothing.
    const float x[32] = {};
    EXPECT_TRUE(quantize(6, x, 32).empty());
    EXPECT_TRUE(quantize(TT_Q8_0, x, 31).empty());
    EXPECT_TRUE(dequantize(TT_Q4_1, x, 16).empty());
}

// ---------------------------------------------------------------------------
// Golden blocks, decoded values worked out by hand from the block layouts.

TEST(Golden, Q8_0) {
    uint8_t blk[34] = {};
    blk[0] = 0x00; blk[1] = 0x38;  // d = 0.5
    blk[2 + 0] = 1;
    blk[2 + 1] = 0xff;              // -1
    blk[2 + 2] = 127;
    blk[2 + 3] = 0x80;              // -128
    blk[2 + 31] = 0xfe;             // -2
    std::vector<float> want(32, 0.0f);
    want[0] = 0.5f; want[1] = -0.5f; want[2] = 63.5f; want[3] = -64.0f; want[31] = -1.0f;
    EXPECT_EQ(dequantize(TT_Q8_0, blk, 32), want);
}

TEST(Golden, Q4_0) {
    uint8_t blk[18];
    memset(blk, 0x88, sizeof blk);  // every nibble 8 -> 0
    blk[0] = 0x00; blk[1] = 0x40;   // d = 2
    blk[2 + 0] = 0x9f;              // element 0: 15 -> 14, element 16: 9 -> 2
    blk[2 + 3] = 0x80;              // element 3: 0 -> -16, element 19: 8 -> 0
    blk[2 + 15] = 0x07;             // element 15: 7 -> -2, element 31: 0 -> -16
    std::vector<float> want(32, 0.0f);
    want[0] = 14.0f; want[16] = 2.0f; want[3] = -16.0f; want[15] = -2.0f; want[31] = -16.0f;
    EXPECT_EQ(dequantize(TT_Q4_0, blk, 32), want);
}

TEST(Golden, Q4_1) {
    uint8_t blk[20] = {};
    blk[0] = 0x00; blk[1] = 0x3c;   // d = 1
    blk[2] = 0x00; blk[3] = 0xc0;   // m = -2
    blk[4 + 0] = 0x5a;              // element 0: 10 -> 8, element 16: 5 -> 3
    blk[4 + 15] = 0xf0;             // element 15: 0 -> -2, element 31: 15 -> 13
    std::vector<float> want(32, -2.0f);
    want[0] = 8.0f; want[16] = 3.0f; want[31] = 13.0f;
    EXPECT_EQ(dequantize(TT_Q4_1, blk, 32), want);
}

TEST(Golden, Q6_K) {
    uint8_t blk[210] = {};
    uint8_t *ql = blk, *qh = blk + 128, *sc = blk + 192;
    for (int g = 0; g < 16; g++) sc[g] = (uint8_t)(int8_t)(g - 5);  // -5 .. 10
    blk[208] = 0x00; blk[209] = 0x38;  // d = 0.5
    // With every bit zero, q = 0 and each element of group g (elements
    // 16g .. 16g+15) is 0.5 * (g - 5) * -32 = -16 * (g - 5).
    std::vector<float> want(256);
    for (int i = 0; i < 256; i++) want[i] = -16.0f * (float)(i / 16 - 5);
    // Element 0 (half 0, s 0, l 0): low nibble of ql[0], bits 0-1 of qh[0],
    // scales[0] = -5. q = 11 | 2 << 4 = 43 -> 0.5 * -5 * 11.
    ql[0] = 0x0b; qh[0] = 0x02; want[0] = -27.5f;
    // Element 113 (half 0, s 3, l 17): high nibble of ql[49], bits 6-7 of
    // qh[17], scales[7] = 2. q = 7 | 3 << 4 = 55 -> 0.5 * 2 * 23.
    ql[49] = 0x70; qh[17] = 0xc0; want[113] = 23.0f;
    // Element 165 (half 1, s 1, l 5): low nibble of ql[101], bits 2-3 of
    // qh[37], scales[10] = 5. q = 15 | 1 << 4 = 31 -> 0.5 * 5 * -1.
    ql[101] = 0x0f; qh[37] = 0x04; want[165] = -2.5f;
    // Element 223 (half 1, s 2, l 31): high nibble of ql[95], bits 4-5 of
    // qh[63], scales[13] = 8. q = 3 | 3 << 4 = 51 -> 0.5 * 8 * 19.
    ql[95] = 0x30; qh[63] = 0x30; want[223] = 76.0f;
    // Element 130 (half 1, s 0, l 2): low nibble of ql[66], bits 0-1 of
    // qh[34], scales[8] = 3. q = 1 | 1 << 4 = 17 -> 0.5 * 3 * -15. Its
    // neighbours in the same bytes (elements 194, 162, 226) stay at q = 0.
    ql[66] = 0x01; qh[34] = 0x01; want[130] = -22.5f;
    EXPECT_EQ(dequantize(TT_Q6_K, blk, 256), want);

    // The second of two blocks decodes from its own bytes.
    std::vector<uint8_t> two(420, 0);
    memcpy(two.data() + 210, blk, 210);
    std::vector<float> got = dequantize(TT_Q6_K, two.data(), 512);
    ASSERT_EQ(got.size(), 512u);
    for (int i = 0; i < 256; i++) EXPECT_EQ(got[i], 0.0f);
    for (int i = 0; i < 256; i++) EXPECT_EQ(got[256 + i], want[i]) << i;
}

TEST(Golden, FloatTypes) {
    const uint8_t f16[] = {0x00, 0x3c, 0x00, 0xc0, 0x01, 0x00, 0xff, 0x7b, 0x00, 0xfc, 0x00, 0x80};
    const std::vector<float> want16 = {1.0f, -2.0f, ldexpf(1.0f, -24), 65504.0f, -INFINITY, -0.0f};
    std::vector<float> got = dequantize(TT_F16, f16, 6);
    EXPECT_EQ(got, want16);
    EXPECT_TRUE(signbit(got[5]));
    const uint8_t bf16[] = {0x80, 0x3f, 0x49, 0x40, 0x80, 0xff};
    EXPECT_EQ(dequantize(TT_BF16, bf16, 3), (std::vector<float>{1.0f, 3.140625f, -INFINITY}));
    const float f32[] = {1.5f, -0.25f};
    EXPECT_EQ(dequantize(TT_F32, f32, 2), (std::vector<float>{1.5f, -0.25f}));
}

// ---------------------------------------------------------------------------
// Round trips

// Two blocks' worth (or more) of values with varied block magnitudes, an
// outlier, a block offset from zero and a constant block.
static std::vector<float> sample_values(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; i++) {
        const float scale = (float)ldexp(1.0, (int)((i / 32) % 7) - 3);
        x[i] = u(rng) * scale;
    }
    x[5] = 9.0f;
    for (size_t i = 64; i < 96 && i < n; i++) x[i] = 3.0f + u(rng) * 0.5f;
    for (size_t i = 96; i < 128 && i < n; i++) x[i] = -0.75f;
    return x;
}

static float block_amax(const float *x, size_t n) {
    float m = 0.0f;
    for (size_t i = 0; i < n; i++) m = fmaxf(m, fabsf(x[i]));
    return m;
}

TEST(RoundTrip, ErrorWithinBoundPerType) {
    const size_t n = 1024;
    for (uint32_t seed : {1u, 2u, 3u}) {
        const std::vector<float> x = sample_values(n, seed);
        struct Case { uint32_t type; const char *name; };
        const Case cases[] = {{TT_Q8_0, "q8_0"}, {TT_Q4_0, "q4_0"}, {TT_Q4_1, "q4_1"},
                              {TT_Q6_K, "q6_K"}, {TT_F16, "f16"}, {TT_BF16, "bf16"},
                              {TT_F32, "f32"}};
        for (const Case &c : cases) {
            const std::vector<uint8_t> q = quantize(c.type, x.data(), n);
            ASSERT_EQ(q.size(), type_bytes(c.type, n)) << c.name;
            const std::vector<float> y = dequantize(c.type, q.data(), n);
            ASSERT_EQ(y.size(), n);
            const size_t be = block_elems(c.type);
            for (size_t i = 0; i < n; i++) {
                const float *blk = x.data() + i / be * be;
                const float amax = block_amax(blk, be);
                float lo = blk[0], hi = blk[0];
                for (size_t k = 0; k < be; k++) { lo = fminf(lo, blk[k]); hi = fmaxf(hi, blk[k]); }
                double bound = 0.0;
                switch (c.type) {
                case TT_Q8_0: bound = amax / 254.0 * 1.01; break;   // half a step
                case TT_Q4_0: bound = amax / 8.0 * 1.01; break;     // a full step at the +8 edge
                case TT_Q4_1: bound = (hi - lo) / 30.0 * 1.01 + fabsf(lo) / 1024.0; break;
                // A full group step at the +32 edge plus 32 times half a
                // step of the 8-bit group scale (d = amax / (32 * 127)).
                case TT_Q6_K: bound = amax * (1.0 / 32 + 16.5 / (32 * 127)) * 1.01; break;
                case TT_F16: bound = fabsf(x[i]) / 2048.0; break;
                case TT_BF16: bound = fabsf(x[i]) / 256.0; break;
                case TT_F32: bound = 0.0; break;
                }
                ASSERT_LE(fabs((double)y[i] - x[i]), bound + 1e-7)
                    << c.name << " seed " << seed << " element " << i << " x " << x[i] << " y " << y[i];
            }
        }
    }
}

TEST(RoundTrip, RepresentableValuesAreExact) {
    // q8_0: integer multiples of 0.25 reaching +-127 steps in every block.
    {
        std::vector<float> x(64);
        for (int i = 0; i < 64; i++) x[i] = 0.25f * (float)((i * 37) % 255 - 127);
        x[10] = 0.25f * 127; x[40] = -0.25f * 127;
        EXPECT_EQ(dequantize(TT_Q8_0, quantize(TT_Q8_0, x.data(), 64).data(), 64), x);
    }
    // q4_0: d * (q - 8) with q = 0 present in each block.
    {
        std::vector<float> x(64);
        for (int i = 0; i < 64; i++) x[i] = 0.375f * (float)((i * 5) % 16 - 8);
        x[0] = x[33] = -8 * 0.375f;
        EXPECT_EQ(dequantize(TT_Q4_0, quantize(TT_Q4_0, x.data(), 64).data(), 64), x);
    }
    // q4_1: m + q d with q = 0 and 15 both present.
    {
        std::vector<float> x(64);
        for (int i = 0; i < 64; i++) x[i] = -3.25f + 0.5f * (float)((i * 7) % 16);
        x[1] = -3.25f; x[2] = -3.25f + 7.5f; x[40] = -3.25f; x[41] = -3.25f + 7.5f;
        EXPECT_EQ(dequantize(TT_Q4_1, quantize(TT_Q4_1, x.data(), 64).data(), 64), x);
    }
    // q6_K: d * s_g * (q - 32), d = 2^-6, largest |s_g| 127, each group
    // holding a q = 0 element; one group all zero.
    {
        const int s[16] = {127, -100, 3, 64, 0, -1, 90, -127, 12, 33, -64, 1, 77, -5, 100, 2};
        std::vector<float> x(512);
        for (int i = 0; i < 512; i++) {
            const int g = (i % 256) / 16;
            int q = (i * 37 + 5) % 64;
            if (i % 16 == g % 16) q = 0;
            x[i] = 0.015625f * (float)s[g] * (float)(q - 32);
        }
        const std::vector<uint8_t> q = quantize(TT_Q6_K, x.data(), 512);
        EXPECT_EQ(dequantize(TT_Q6_K, q.data(), 512), x);
        // The stored scales are the chosen ones.
        for (int g = 0; g < 16; g++) EXPECT_EQ((int8_t)q[192 + g], s[g]) << g;
        EXPECT_EQ(q[208] | (q[209] << 8), 0x2400);  // 2^-6 as a half
    }
    // f16 and bf16: values with short mantissas.
    {
        const std::vector<float> x = {1.0f, -0.5f, 1024.0f, 3.0f / 1024, -65504.0f, 0.0f, ldexpf(1.0f, -24), 7.0f};
        EXPECT_EQ(dequantize(TT_F16, quantize(TT_F16, x.data(), x.size()).data(), x.size()), x);
        const std::vector<float> y = {1.0f, -0.5f, 3.0f, -ldexpf(1.0f, 100), 0.0f, 0.0078125f};
        EXPECT_EQ(dequantize(TT_BF16, quantize(TT_BF16, y.data(), y.size()).data(), y.size()), y);
    }
}

TEST(RoundTrip, ZeroBlocksGiveZeroScalesAndZeros) {
    const std::vector<float> x(512, 0.0f);
    for (uint32_t type : {TT_Q8_0, TT_Q4_0, TT_Q4_1, TT_Q6_K, TT_F16, TT_BF16}) {
        const std::vector<uint8_t> q = quantize(type, x.data(), 512);
        const std::vector<float> y = dequantize(type, q.data(), 512);
        ASSERT_EQ(y.size(), 512u) << type;
        for (size_t i = 0; i < 512; i++) ASSERT_EQ(y[i], 0.0f) << type << " " << i;
    }
    // The scale fields themselves are zero.
    EXPECT_EQ(quantize(TT_Q8_0, x.data(), 32)[0] | quantize(TT_Q8_0, x.data(), 32)[1], 0);
    EXPECT_EQ(quantize(TT_Q4_0, x.data(), 32)[0] | quantize(TT_Q4_0, x.data(), 32)[1], 0);
    const std::vector<uint8_t> q41 = quantize(TT_Q4_1, x.data(), 32);
    EXPECT_EQ(q41[0] | q41[1] | q41[2] | q41[3], 0);
    const std::vector<uint8_t> q6 = quantize(TT_Q6_K, x.data(), 256);
    EXPECT_EQ(q6[208] | q6[209], 0);
    // A block of one repeated value is handled as well (q4_1: d = 0).
    const std::vector<float> c(32, -1.5f);
    EXPECT_EQ(dequantize(TT_Q4_1, quantize(TT_Q4_1, c.data(), 32).data(), 32), c);
}

// ---------------------------------------------------------------------------
// File layout

static uint32_t rd32(const std::vector<uint8_t> &b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | b.at(at + i);
    return v;
}

static uint64_t rd64(const std::vector<uint8_t> &b, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | b.at(at + i);
    return v;
}

static std::string rdstr(const std::vector<uint8_t> &b, size_t at, size_t n) {
    return std::string(b.begin() + at, b.begin() + at + n);
}

TEST(Layout, TinyFileByteByByte) {
    struct Case { uint64_t align, data_start, y_offset, size; };
    // Header 24, kv 8+17+4+4 -> 57, "tensor.x" info 8+8+4+8+4+8 -> 97,
    // "y" info 8+1+4+16+4+8 -> 138.
    const Case cases[] = {{32, 160, 32, 198}, {48, 144, 48, 198}, {1, 138, 8, 152}};
    for (const Case &c : cases) {
        GgufWriter w;
        w.alignment = c.align;
        w.kv_u32("general.alignment", (uint32_t)c.align);
        const float xs[2] = {1.0f, -2.0f};
        w.tensor("tensor.x", TT_F32, {2}, xs);
        const float ys[3] = {1.0f, 0.5f, -0.0f};
        w.tensor("y", TT_F16, {3, 1}, ys);
        const std::vector<uint8_t> b = w.bytes();
        ASSERT_EQ(b.size(), c.size) << c.align;

        EXPECT_EQ(rdstr(b, 0, 4), "GGUF");
        EXPECT_EQ(rd32(b, 0), 0x46554747u);
        EXPECT_EQ(rd32(b, 4), 3u);
        EXPECT_EQ(rd64(b, 8), 2u);   // tensors
        EXPECT_EQ(rd64(b, 16), 1u);  // kvs
        EXPECT_EQ(rd64(b, 24), 17u);
        EXPECT_EQ(rdstr(b, 32, 17), "general.alignment");
        EXPECT_EQ(rd32(b, 49), GT_UINT32);
        EXPECT_EQ(rd32(b, 53), (uint32_t)c.align);

        EXPECT_EQ(rd64(b, 57), 8u);
        EXPECT_EQ(rdstr(b, 65, 8), "tensor.x");
        EXPECT_EQ(rd32(b, 73), 1u);
        EXPECT_EQ(rd64(b, 77), 2u);
        EXPECT_EQ(rd32(b, 85), TT_F32);
        EXPECT_EQ(rd64(b, 89), 0u);

        EXPECT_EQ(rd64(b, 97), 1u);
        EXPECT_EQ(rdstr(b, 105, 1), "y");
        EXPECT_EQ(rd32(b, 106), 2u);
        EXPECT_EQ(rd64(b, 110), 3u);
        EXPECT_EQ(rd64(b, 118), 1u);
        EXPECT_EQ(rd32(b, 126), TT_F16);
        EXPECT_EQ(rd64(b, 130), c.y_offset);

        for (size_t i = 138; i < c.data_start; i++) EXPECT_EQ(b[i], 0) << "pad " << i;
        const size_t ds = c.data_start;
        EXPECT_EQ(rd32(b, ds), 0x3f800000u);
        EXPECT_EQ(rd32(b, ds + 4), 0xc0000000u);
        for (size_t i = ds + 8; i < ds + c.y_offset; i++) EXPECT_EQ(b[i], 0) << "gap " << i;
        const uint8_t yb[6] = {0x00, 0x3c, 0x00, 0x38, 0x00, 0x80};
        for (int i = 0; i < 6; i++) EXPECT_EQ(b[ds + c.y_offset + i], yb[i]) << i;
    }
}

TEST(Layout, KvValueEncodings) {
    struct Case { const char *what; uint32_t type; std::vector<uint8_t> value; };
    GgufWriter w;
    w.kv_u8("a", 0xab);
    w.kv_i8("a", -2);
    w.kv_u16("a", 0x1234);
    w.kv_i16("a", -2);
    w.kv_u32("a", 0x12345678);
    w.kv_i32("a", -2);
    w.kv_f32("a", 1.0f);
    w.kv_bool("a", 7);
    w.kv_str("a", "hi");
    w.kv_u64("a", 0x0102030405060708ull);
    w.kv_i64("a", -2);
    w.kv_f64("a", 1.0);
    w.kv_arr_u32("a", {1, 0x01020304});
    w.kv_arr_i32("a", {-1});
    w.kv_arr_f32("a", {-2.0f});
    w.kv_arr_str("a", {"x", ""});
    const uint16_t u16s[2] = {0x0102, 0x0304};
    w.kv_arr("a", GT_UINT16, u16s, 2);
    w.kv_arr("a", GT_ARRAY, nullptr, 5);  // header only
    w.kv_raw("a", 99, {1, 2, 3});
    const Case cases[] = {
        {"u8", GT_UINT8, {0xab}},
        {"i8", GT_INT8, {0xfe}},
        {"u16", GT_UINT16, {0x34, 0x12}},
        {"i16", GT_INT16, {0xfe, 0xff}},
        {"u32", GT_UINT32, {0x78, 0x56, 0x34, 0x12}},
        {"i32", GT_INT32, {0xfe, 0xff, 0xff, 0xff}},
        {"f32", GT_FLOAT32, {0x00, 0x00, 0x80, 0x3f}},
        {"bool", GT_BOOL, {7}},
        {"str", GT_STRING, {2, 0, 0, 0, 0, 0, 0, 0, 'h', 'i'}},
        {"u64", GT_UINT64, {8, 7, 6, 5, 4, 3, 2, 1}},
        {"i64", GT_INT64, {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {"f64", GT_FLOAT64, {0, 0, 0, 0, 0, 0, 0xf0, 0x3f}},
        {"arr u32", GT_ARRAY, {4, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 4, 3, 2, 1}},
        {"arr i32", GT_ARRAY, {5, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}},
        {"arr f32", GT_ARRAY, {6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xc0}},
        {"arr str", GT_ARRAY, {8, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,
                               1, 0, 0, 0, 0, 0, 0, 0, 'x', 0, 0, 0, 0, 0, 0, 0, 0}},
        {"arr u16", GT_ARRAY, {2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 2, 1, 4, 3}},
        {"arr arr", GT_ARRAY, {9, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}},
        {"raw", 99, {1, 2, 3}},
    };
    const size_t nc = sizeof cases / sizeof cases[0];
    ASSERT_EQ(w.kvs.size(), nc);
    // Walk the written records and compare each with its case.
    const std::vector<uint8_t> b = w.bytes();
    EXPECT_EQ(rd64(b, 8), 0u);
    EXPECT_EQ(rd64(b, 16), (uint64_t)nc);
    size_t at = 24;
    for (const Case &c : cases) {
        ASSERT_EQ(rd64(b, at), 1u) << c.what;
        EXPECT_EQ(b.at(at + 8), 'a');
        EXPECT_EQ(rd32(b, at + 9), c.type) << c.what;
        at += 13;
        ASSERT_LE(at + c.value.size(), b.size()) << c.what;
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + at, b.begin() + at + c.value.size()), c.value) << c.what;
        at += c.value.size();
    }
    // No tensors: the file ends at the padded end of the records.
    EXPECT_EQ(b.size(), (at + 31) / 32 * 32);
}

TEST(Layout, TensorPlacementAndOddShapes) {
    GgufWriter w;
    w.version = 2;
    std::vector<float> q(32);
    for (int i = 0; i < 32; i++) q[i] = 0.25f * (float)(127 - 8 * i);  // d = 0.25 exactly
    w.tensor("q", TT_Q8_0, {32}, q.data());                          // 34 bytes at 0
    w.tensor_info_at("bad", TT_F32, {4}, 1000);                       // no bytes
    w.tensor_raw("raw", 77, {3}, {9, 8, 7});                          // at 64
    const float one = 2.0f;
    w.tensor("scalar", TT_F32, {}, &one);                             // 0 dims, at 96
    w.tensor_info_at("five", TT_F32, {1, 1, 1, 1, 2}, 0);             // 5 dims as given
    EXPECT_EQ(w.tensors[0].offset, 0u);
    EXPECT_EQ(w.tensors[2].offset, 64u);
    EXPECT_EQ(w.tensors[3].offset, 96u);
    const std::vector<uint8_t> b = w.bytes();
    EXPECT_EQ(rd32(b, 4), 2u);
    EXPECT_EQ(rd64(b, 8), 5u);
    size_t at = 24;
    struct Info { const char *name; std::vector<uint64_t> dims; uint32_t type; uint64_t offset; };
    const Info infos[] = {
        {"q", {32}, TT_Q8_0, 0}, {"bad", {4}, TT_F32, 1000}, {"raw", {3}, 77, 64},
        {"scalar", {}, TT_F32, 96}, {"five", {1, 1, 1, 1, 2}, TT_F32, 0},
    };
    for (const Info &t : infos) {
        const size_t len = strlen(t.name);
        ASSERT_EQ(rd64(b, at), len);
        EXPECT_EQ(rdstr(b, at + 8, len), t.name);
        at += 8 + len;
        ASSERT_EQ(rd32(b, at), (uint32_t)t.dims.size()) << t.name;
        at += 4;
        for (uint64_t e : t.dims) { EXPECT_EQ(rd64(b, at), e) << t.name; at += 8; }
        EXPECT_EQ(rd32(b, at), t.type) << t.name;
        EXPECT_EQ(rd64(b, at + 4), t.offset) << t.name;
        at += 12;
    }
    const size_t ds = (at + 31) / 32 * 32;
    // The data area ends after the last tensor with bytes: 96 + 4.
    ASSERT_EQ(b.size(), ds + 100);
    const std::vector<float> back = dequantize(TT_Q8_0, b.data() + ds, 32);
    EXPECT_EQ(back, q);
    EXPECT_EQ(b[ds + 64], 9);
    EXPECT_EQ(b[ds + 66], 7);
    EXPECT_EQ(rd32(b, ds + 96), 0x40000000u);

    // Changing the alignment afterwards lays the data out again.
    w.alignment = 8;
    const std::vector<uint8_t> b8 = w.bytes();
    const size_t ds8 = (at + 7) / 8 * 8;
    ASSERT_EQ(b8.size(), ds8 + 48 + 4);  // q 0..34, raw at 40, scalar at 48
    EXPECT_EQ(b8[ds8 + 40], 9);
    EXPECT_EQ(rd32(b8, ds8 + 48), 0x40000000u);
}

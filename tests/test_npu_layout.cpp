// NPU data layouts: sizes, offsets, the activation and weight packers, the
// fp16 key and value surfaces and their regrowth. References are written
// here from the layout descriptions, apart from the production code; the
// fast packers are compared with the plain ones (ORVEX_NPU_PLAIN) through
// digests of the same random cases in two processes.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "npu/job.h"
#include "npu/regcmd.h"
#include "support/testutil.h"

using namespace orvex_test;

// Checks the NPU size, offset and packing functions against slow reference formulas kept beside
// the tests. The ref_ functions turn a row and column into a place and fill a prepared buffer one
// element at a time; tests compare that buffer with the library's output, often with guard bytes
// behind it to catch stray writes. Test bodies run in child processes, because the library reads a
// switch once and keeps the answer. Tests over several switches pass the case number to the child
// in ORVEX_T_CASE, and FastEqualsPlain compares digests printed by its children. A new switch that
// changes a layout belongs in this list, or a value set in the caller's shell could reach the
// tests.
static const char *const k_switches[] = {
    "ORVEX_NO_KALIGN", "ORVEX_A8_STRIDE1", "ORVEX_ENTRY_ATOMICS", "ORVEX_A_LAYOUT",
    "ORVEX_A_GRAN",    "ORVEX_NPU_PLAIN",  "ORVEX_COEF_C",        "ORVEX_NO_LIFT",
};

// Entries in extra are the switches a test wants set; the names in k_switches are meant to be
// absent otherwise, so that expected numbers hold whatever the parent's environment contains.
static EnvList clean_env(const EnvList &extra = {}) {
    return unset_env(std::vector<const char *>(std::begin(k_switches), std::end(k_switches)), extra);
}

// Runs the current test again in a fresh process with a clean environment
// plus the given switches; the body after this line runs only there.
#define RUN_IN_CHILD(...) ORVEX_RERUN_IN_CHILD(clean_env(__VA_ARGS__))

// The order is m input rows, k channels, n weight rows: k comes before n, although weight sources
// are indexed as row n by column k. Swapping the two still compiles, so check the order when
// adding cases.
static orvex_mm_shape shape(uint32_t m, uint32_t k, uint32_t n, uint32_t wtype, uint32_t atype) {
    return orvex_mm_shape{m, k, n, wtype, atype};
}

// ---------------------------------------------------------------------------
// References

static bool env_on(const char *name) { return getenv(name) != nullptr; }
// An unset name and text without leading digits both give 0, which callers treat as "use the
// default". Trailing text is ignored, so "8x" reads as 8, and a sign is kept, so "-4" reads as -4.
static long env_long(const char *name) {
    const char *v = getenv(name);
    return v ? strtol(v, nullptr, 10) : 0;
}

// Channels per group by activation type: 16 for 0, 32 for 1, and 8 for any other value, including
// types with no case of their own.
static uint64_t ref_c2(uint32_t atype) { return atype == 0 ? 16 : atype == 1 ? 32 : 8; }
// True for int4 weights unless ORVEX_A8_STRIDE1 is present. It lowers the alignment to 8 whatever
// the activation type, and for types other than 2 it also widens input elements to 16 bits.
static bool ref_narrow(const orvex_mm_shape &s) { return s.wtype == 1 && !env_on("ORVEX_A8_STRIDE1"); }
static uint64_t ref_align(const orvex_mm_shape &s) { return ref_narrow(s) ? 8 : ref_c2(s.atype); }
// Rounds k up to the alignment in 64 bits, so a k near the 32-bit limit does not wrap. For k =
// 4100 and alignment 16: (4100 + 15) / 16 = 257, times 16 = 4112. Only the presence of
// ORVEX_NO_KALIGN counts, so an empty value or "0" also turns rounding off.
static uint64_t ref_keff(const orvex_mm_shape &s) {
    if (env_on("ORVEX_NO_KALIGN")) return s.k;
    uint64_t a = ref_align(s);
    return (s.k + a - 1) / a * a;
}
// Rounds n up to an even row count; the 1ull makes the sum 64-bit, so n = 0xffffffff gives 2^32
// instead of 0.
static uint64_t ref_n2(const orvex_mm_shape &s) { return (s.n + 1ull) / 2 * 2; }

// Tile layout: blocks of nt rows, tiles of kt columns, edge ones compacted.
static uint64_t ref_tile(uint64_t r, uint64_t c, uint64_t n2, uint64_t ke, uint64_t nt, uint64_t kt) {
    // Rows 32..39 of n2 = 40 with nt = 32 make a block of 8 rows, and columns 32..47 of ke = 48
    // make a tile 16 wide. Weight (33, 40) is therefore at 32 * 48 + 8 * 32 + 16 * 1 + 8 = 1816.
    // Using the full nt or kt at the edges would leave holes and run past n2 * ke. The caller must
    // keep r < n2 and c < ke, or the unsigned subtractions wrap.
    uint64_t block = r / nt, tile = c / kt;
    uint64_t rows_in_block = std::min(nt, n2 - nt * block);
    uint64_t tile_width = std::min(kt, ke - kt * tile);
    return nt * block * ke + rows_in_block * kt * tile + tile_width * (r % nt) + c % kt;
}

// Nibble index in whole 16 x 32 tiles of 512 nibbles. Edge tiles are not compacted here, unlike
// ref_tile, so a ke that is not a multiple of 32 can place nibbles beyond the surface. With ke =
// 64, (17, 35) gives (1 * 2 + 1) * 512 + 1 * 32 + 3 = 1571.
static uint64_t ref_nibble(uint64_t r, uint64_t c, uint64_t ke) {
    return ((r / 16) * ((ke + 31) / 32) + c / 32) * 512 + (r % 16) * 32 + c % 32;
}

// Converts by truncating toward zero, not by rounding to nearest. NaN becomes a signed infinity,
// magnitudes from 65536 up become infinity, and those below 2^-14 become signed zero, so no
// subnormals appear. Thus 65520 gives 0x7bff, the same as 65504.
static uint16_t ref_half(float x) {
    uint16_t sign = signbit(x) ? 0x8000 : 0;
    double a = fabs((double)x);
    if (isnan(x) || a >= 65536.0) return sign | 0x7c00;
    if (a < 0x1p-14) return sign;
    int e;
    // frexp returns a fraction in [0.5, 1), so the usual exponent is e - 1. For 1.0, e is 1, m is
    // 1024, and the result is 15 << 10 = 0x3c00. The range checks above keep the biased exponent
    // within 1..30.
    frexp(a, &e);
    double m = floor(ldexp(a, 10 - (e - 1)));
    return (uint16_t)(sign | (uint16_t)((e - 1 + 15) << 10) | (uint16_t)(m - 1024));
}

// Describes where input channel c of row i goes, counted in elements and not bytes; callers
// multiply by esz. Groups of g channels hold all m rows before the next group starts.
struct RefInput {
    uint64_t esz, g;
    bool chmajor;
    // With m = 2 and g = 16, row 1 channel 17 is (1 * 2 + 1) * 16 + 1 = 49. The channel-major form
    // ignores g and stores the m values of one channel side by side.
    uint64_t index(const orvex_mm_shape &s, uint64_t i, uint64_t c) const {
        if (chmajor) return c * s.m + i;
        return (c / g * s.m + i) * g + c % g;
    }
};

// The element size follows from the weight type as well as the activation type: int4 weights take
// 16-bit inputs unless atype is 2. A zero or negative ORVEX_A_GRAN falls back to the alignment,
// which also keeps g from being a zero divisor.
static RefInput ref_input_layout(const orvex_mm_shape &s) {
    RefInput l;
    l.esz = ref_narrow(s) && s.atype != 2 ? 2 : 1;
    long g = env_long("ORVEX_A_GRAN");
    l.g = g > 0 ? (uint64_t)g : ref_align(s);
    l.chmajor = env_long("ORVEX_A_LAYOUT") == 2;
    return l;
}

// Searches for the highest index instead of computing it, so it holds for grouped and
// channel-major layouts alike. The last group is counted only up to its last channel: m = 2, k =
// 20, g = 16 ends at index 51, giving 52 bytes and not 64. An empty m or k gives 0.
static uint64_t ref_input_need(const orvex_mm_shape &s) {
    RefInput l = ref_input_layout(s);
    uint64_t top = 0;
    for (uint64_t i = 0; i < s.m; i++)
        for (uint64_t c = 0; c < s.k; c++) top = std::max(top, l.index(s, i, c) + 1);
    return top * l.esz;
}

static std::vector<uint8_t> ref_pack_input(const orvex_mm_shape &s, const uint8_t *src, uint64_t bytes, int zero) {
    RefInput l = ref_input_layout(s);
    // Gaps and the tail hold the zero point in signed form for 8-bit elements: 130 becomes 130 ^
    // 0x80 = 2. Only the low byte of zero matters. For 16-bit elements the filler is plain 0,
    // whatever the zero point.
    std::vector<uint8_t> d(bytes, l.esz == 1 ? (uint8_t)((zero & 0xff) ^ 0x80) : 0);
    for (uint64_t i = 0; i < s.m; i++) {
        for (uint64_t c = 0; c < s.k; c++) {
            // Moves unsigned 0..255 to signed -128..127, which is the same as flipping the top
            // bit. The 16-bit form multiplies by 256, and even -128 * 256 = -32768 still fits.
            int8_t v = (int8_t)(src[i * s.k + c] - 128);
            uint64_t at = l.index(s, i, c) * l.esz;
            if (l.esz == 2) {
                int16_t w = (int16_t)(v * 256);
                memcpy(&d[at], &w, 2);
            } else {
                d[at] = (uint8_t)v;
            }
        }
    }
    return d;
}

// The group width is fixed at 8 halves and, unlike the int8 input, does not follow ORVEX_A_GRAN or
// ORVEX_A_LAYOUT.
static uint64_t ref_f16_index(uint64_t m, uint64_t i, uint64_t c) { return (c / 8 * m + i) * 8 + c % 8; }

// The stride counts floats between row starts and may exceed k; source values from k up to the
// stride are skipped. Gaps and tail stay zero.
static std::vector<uint8_t> ref_pack_f16(const orvex_mm_shape &s, const float *x, size_t stride, uint64_t bytes) {
    std::vector<uint8_t> d(bytes, 0);
    for (uint64_t i = 0; i < s.m; i++) {
        for (uint64_t c = 0; c < s.k; c++) {
            uint16_t h = ref_half(x[i * stride + c]);
            memcpy(&d[2 * ref_f16_index(s.m, i, c)], &h, 2);
        }
    }
    return d;
}

// The last row's last channel has the highest index, so no search is needed. For m = 3, k = 20 it
// is (2 * 3 + 2) * 8 + 3 = 67, so 68 halves or 136 bytes. The early return keeps m - 1 and k - 1
// from wrapping.
static uint64_t ref_f16_need(const orvex_mm_shape &s) {
    if (!s.m || !s.k) return 0;
    return 2 * (ref_f16_index(s.m, s.m - 1, s.k - 1) + 1);
}

// Padding columns k..ke-1 and the padding row of an odd n stay at signed 0, not at the shifted
// value of a zero source byte, which would be 0x80.
static std::vector<uint8_t> ref_pack_int8_weights(const orvex_mm_shape &s, const uint8_t *src) {
    uint64_t n2 = ref_n2(s), ke = ref_keff(s);
    std::vector<uint8_t> d(n2 * ke, 0);
    for (uint64_t r = 0; r < s.n; r++)
        for (uint64_t c = 0; c < s.k; c++) d[ref_tile(r, c, n2, ke, 32, 32)] = (uint8_t)(src[r * s.k + c] - 128);
    return d;
}

// int4: a 32-column chunk whose last nibble falls past the surface ends its row.
static std::vector<uint8_t> ref_pack_int4_weights(const orvex_mm_shape &s, const uint8_t *src) {
    uint64_t ke = ref_keff(s);
    uint64_t wb = ref_n2(s) / 2 * ke;
    std::vector<uint8_t> d(wb, 0);
    for (uint64_t r = 0; r < s.n; r++) {
        for (uint64_t c0 = 0; c0 < s.k; c0 += 32) {
            uint64_t end = std::min<uint64_t>(c0 + 32, s.k);
            // The test uses the chunk's last nibble, so a chunk is packed whole or not at all.
            // Leaving the row is enough, since its later chunks lie further on. With ke = 40 and n
            // = 16 the surface has 320 bytes: row 3's second chunk ends in byte 307 and fits, row
            // 4's would end in byte 323.
            if (ref_nibble(r, end - 1, ke) / 2 >= wb) break;
            for (uint64_t c = c0; c < end; c++) {
                uint64_t nib = ref_nibble(r, c, ke);
                uint8_t v = src[r * s.k + c] & 0x0f;
                // Even nibbles take the low half of the byte and odd ones the high half. The OR
                // relies on the buffer starting at zero.
                d[nib / 2] |= nib % 2 ? (uint8_t)(v << 4) : v;
            }
        }
    }
    return d;
}

// One FNV-1a step per byte. The hash so far is passed in and returned, so several buffers chain
// into one digest and their order matters.
static uint64_t fnv(uint64_t h, const void *p, size_t n) {
    const uint8_t *b = (const uint8_t *)p;
    for (size_t i = 0; i < n; i++) h = (h ^ b[i]) * 0x100000001b3ull;
    return h;
}

// A float from a mix of ordinary values and the conversion's edges.
static float random_float(std::mt19937 &rng) {
    switch (rng() % 8) {
    case 0: {
        uint32_t u = (uint32_t)rng();
        float f;
        memcpy(&f, &u, 4);
        return f;
    }
    case 1: {
        const float edges[] = {0.0f, -0.0f, INFINITY, -INFINITY, NAN, 65504.0f, 65520.0f, 65536.0f,
                               0x1p-14f, 0x1p-15f, 1e-5f, -70000.0f, 1.0f, -1.0f};
        return edges[rng() % (sizeof edges / sizeof edges[0])];
    }
    default:
        return std::uniform_real_distribution<float>(-8.0f, 8.0f)(rng);
    }
}

// ---------------------------------------------------------------------------
// Sizes and types

TEST(Sizes, Defaults) {
    RUN_IN_CHILD();
    struct Case {
        orvex_mm_shape s;
        uint32_t k_eff;
        uint64_t weight_bytes;
        uint32_t entries;
        int32_t adtype;
    };
    const Case cases[] = {
        {shape(1, 4100, 8, 0, 0), 4112, 4 * 4112 * 2, 65, 0},    // atoms 257
        {shape(1, 4100, 8, 0, 1), 4128, 4 * 4128 * 2, 33, 1},    // atoms 129
        {shape(1, 4100, 8, 1, 0), 4104, 4 * 4104, 129, 2},       // int4: A = 8
        {shape(1, 4100, 8, 1, 2), 4104, 4 * 4104, 129, 2},
        {shape(1, 4100, 8, 2, 2), 4104, 4 * 4104 * 4, 129, 2},
        {shape(1, 4100, 8, 0, 7), 4104, 4 * 4104 * 2, 129, 7},   // any other atype: groups of 8
        {shape(1, 32, 3, 0, 0), 32, 128, 1, 0},                  // N2 = 4 rows
        {shape(1, 32, 3, 1, 2), 32, 64, 1, 2},
        {shape(1, 32, 3, 2, 2), 32, 256, 1, 2},
        {shape(1, 0, 0, 0, 0), 0, 0, 0, 0},
        {shape(1, 1, 1, 0, 0), 16, 32, 1, 0},
        {shape(1, 4096, 1024, 1, 2), 4096, 512 * 4096, 128, 2},
        {shape(1, 0xffffffffu, 2, 0, 0), 0xffffffffu, 2ull * 0x100000000ull, 0x4000000, 0},  // K_eff saturates
        {shape(1, 0xfffffff0u, 0xffffffffu, 2, 2), 0xfffffff0u, UINT64_MAX, 0x8000000, 2},  // bytes overflow
    };
    // For k = 4100 with atype 0, 4112 / 16 = 257 atoms, four to an entry, rounded up to 65. In the
    // saturating case only K_eff is clamped to 32 bits; the byte and entry counts still come from
    // 2^32.
    for (const Case &c : cases) {
        SCOPED_TRACE("k " + std::to_string(c.s.k) + " n " + std::to_string(c.s.n) + " wtype " +
                     std::to_string(c.s.wtype) + " atype " + std::to_string(c.s.atype));
        EXPECT_EQ(orvex_k_eff(&c.s), c.k_eff);
        EXPECT_EQ(orvex_weight_bytes(&c.s), c.weight_bytes);
        EXPECT_EQ(orvex_entries_per_row(&c.s), c.entries);
        EXPECT_EQ(orvex_effective_adtype(&c.s), c.adtype);
    }
}

TEST(Sizes, Switches) {
    struct Case {
        EnvList env;
        orvex_mm_shape s;
        uint32_t k_eff;
        uint32_t entries;
        int32_t adtype;
    };
    const Case cases[] = {
        {{{"ORVEX_NO_KALIGN", "1"}}, shape(1, 4100, 8, 0, 0), 4100, 65, 0},
        {{{"ORVEX_NO_KALIGN", ""}}, shape(1, 4100, 8, 1, 0), 4100, 129, 2},   // presence
        {{{"ORVEX_NO_KALIGN", "0"}}, shape(1, 4100, 8, 0, 1), 4100, 33, 1},
        {{{"ORVEX_A8_STRIDE1", "1"}}, shape(1, 4100, 8, 1, 0), 4112, 65, 0},   // int4 keeps atype
        {{{"ORVEX_A8_STRIDE1", "1"}}, shape(1, 4100, 8, 1, 1), 4128, 33, 1},
        {{{"ORVEX_ENTRY_ATOMICS", "8"}}, shape(1, 4100, 8, 0, 0), 4112, 33, 0},
        {{{"ORVEX_ENTRY_ATOMICS", "16"}}, shape(1, 4100, 8, 0, 0), 4112, 65, 0},
        {{{"ORVEX_ENTRY_ATOMICS", "8x"}}, shape(1, 4100, 8, 1, 0), 4104, 65, 2},
    };
    // The parent runs one child per table row and checks only its exit status; the comparisons
    // below happen in the child. A fresh process per row is required because a switch, once read,
    // stays decided.
    if (!in_child()) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.env[0].first + "=" + c.env[0].second);
            EnvList env = c.env;
            // The pointer difference is the row's index in the table. The child builds the same
            // table, so the number is enough to find the row again.
            env.push_back({"ORVEX_T_CASE", std::to_string(&c - cases)});
            RunResult r = run_self(current_test(), clean_env(env));
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        }
        return;
    }
    const Case &c = cases[atoi(getenv("ORVEX_T_CASE"))];
    // The second pass repeats the checks after the environment has been turned around: set
    // switches are removed and unset ones get "8". Results that still match show that the values
    // were kept from the first pass.
    for (int pass = 0; pass < 2; pass++) {
        EXPECT_EQ(orvex_k_eff(&c.s), c.k_eff);
        EXPECT_EQ(orvex_entries_per_row(&c.s), c.entries);
        EXPECT_EQ(orvex_effective_adtype(&c.s), c.adtype);
        // Later changes are not seen: the first lookup of each name decided.
        for (const char *name : k_switches) {
            if (getenv(name)) unsetenv(name);
            else setenv(name, "8", 1);
        }
    }
}

TEST(Offsets, WorkedExamples) {
    RUN_IN_CHILD();
    // int8 tiles, n = 40, K_eff = 48: rows 32..39 form a block of 8 rows.
    orvex_mm_shape s = shape(1, 48, 40, 0, 0);
    // In the table below, 1919 is the last byte of the 40 x 48 surface, and row 40 and column 48
    // are the first ones outside it. Row 0xffffffff checks that a huge index is refused and does
    // not wrap into range.
    struct W8 { uint32_t r, c; uint64_t want; };
    const W8 w8[] = {
        {33, 40, 32 * 48 + 8 * 32 + 16 * 1 + 8},  // 1816
        {0, 0, 0}, {0, 31, 31}, {0, 32, 1024}, {1, 0, 32}, {1, 33, 1024 + 16 + 1},
        {32, 0, 1536}, {39, 47, 1919}, {31, 47, 1024 + 31 * 16 + 15},
        {40, 0, ORVEX_NO_OFFSET}, {0, 48, ORVEX_NO_OFFSET}, {0xffffffffu, 0, ORVEX_NO_OFFSET},
    };
    for (const W8 &w : w8) EXPECT_EQ(orvex_w8_offset(&s, w.r, w.c), w.want) << w.r << "," << w.c;
    // n odd: the padding row n is inside N2.
    orvex_mm_shape odd = shape(1, 48, 39, 0, 0);
    // n = 39 rounds up to 40 rows, so row 39 can be addressed although it holds no weight, and it
    // ends the surface at 40 * 48 - 1.
    EXPECT_EQ(orvex_w8_offset(&odd, 39, 47), 1919u);
    EXPECT_EQ(orvex_w8_offset(&odd, 40, 0), ORVEX_NO_OFFSET);
    // wtype 1 in the int8 form: 32 x 64 tiles.
    orvex_mm_shape w1 = shape(1, 80, 40, 1, 2);  // K_eff 80
    // Columns 64..79 form a tile 16 wide, so (33, 70) is 2560 + 512 + 16 + 6 = 3094.
    EXPECT_EQ(orvex_w8_offset(&w1, 33, 70), 32 * 80 + 8 * 64 + 16 * 1 + 6u);
    EXPECT_EQ(orvex_w8_offset(&w1, 2, 63), 2 * 64 + 63u);
    // fp16 tiles (16 x 32): wtype 2 in w8 form and w16 layout 2 agree.
    orvex_mm_shape f = shape(1, 48, 40, 2, 2);
    // With 16-row blocks, row 17 lies in the full block of rows 16..31, so the tile step is 16 *
    // 32, not 8 * 32 as for row 33. The result 1304 counts halves; orvex_w16_offset returns bytes,
    // 2608 for the same weight.
    EXPECT_EQ(orvex_w8_offset(&f, 17, 40), 16 * 48 + 16 * 32 + 16 * 1 + 8u);
    // Layout 0 is plain rows of K_eff halves, layout 1 groups of 8 columns running over all N2
    // rows, and layout 2 the tiles. Other layout numbers must give ORVEX_NO_OFFSET.
    struct W16 { uint32_t r, c; int layout; uint64_t want; };
    const W16 w16[] = {
        {17, 40, 2, 2 * (16 * 48 + 16 * 32 + 16 * 1 + 8)},  // 2608
        {33, 40, 2, 2 * (32 * 48 + 8 * 32 + 16 * 1 + 8)},   // 3632
        {17, 40, 0, 2 * (17 * 48 + 40)},
        {17, 40, 1, 2 * ((5 * 40 + 17) * 8 + 0)},
        {3, 13, 1, 2 * ((1 * 40 + 3) * 8 + 5)},
        {39, 47, 2, 2 * (40 * 48 - 1)},
        {17, 40, 3, ORVEX_NO_OFFSET}, {17, 40, -1, ORVEX_NO_OFFSET},
        {40, 0, 0, ORVEX_NO_OFFSET}, {0, 48, 2, ORVEX_NO_OFFSET},
    };
    for (const W16 &w : w16)
        EXPECT_EQ(orvex_w16_offset(&f, w.r, w.c, w.layout), w.want) << w.r << "," << w.c << " layout " << w.layout;
    // int4 nibbles: 16 x 32 tiles, two columns a byte.
    orvex_mm_shape q = shape(1, 64, 32, 1, 2);
    EXPECT_EQ(orvex_w4_nibble(&q, 0, 0), 0u);
    EXPECT_EQ(orvex_w4_nibble(&q, 0, 33), 512 + 1u);
    EXPECT_EQ(orvex_w4_nibble(&q, 17, 35), (1 * 2 + 1) * 512 + 1 * 32 + 3u);
    EXPECT_EQ(orvex_w4_nibble(&q, 32, 0), ORVEX_NO_OFFSET);
    EXPECT_EQ(orvex_w4_nibble(&q, 0, 64), ORVEX_NO_OFFSET);
}

// For aligned shapes (n even, k = K_eff; for int4 also N2 a multiple of 16
// and K_eff of 32) every weight has its own place, and the places fill the
// surface exactly. Exhaustive over small shapes.
TEST(Offsets, WeightMapsAreBijections) {
    RUN_IN_CHILD();
    for (uint32_t wtype = 0; wtype < 3; wtype++) {
        // The row counts sit on and next to multiples of 16 and 32, so that both full blocks and
        // short last blocks are covered.
        for (uint32_t n : {2u, 4u, 6u, 8u, 14u, 16u, 18u, 30u, 32u, 34u, 46u, 48u, 62u, 64u, 66u, 96u, 98u}) {
            for (uint32_t k = 16; k <= 160; k += 16) {
                orvex_mm_shape s = shape(1, k, n, wtype, 0);
                // A k that is rounded up would leave padding places that no weight reaches, and
                // the count below would not match.
                if (orvex_k_eff(&s) != k) continue;
                // int4 tiles are not compacted at the edges, so the map fills the surface only
                // when both sides are whole tiles.
                if (wtype == 1 && (n % 16 || k % 32)) continue;
                SCOPED_TRACE("wtype " + std::to_string(wtype) + " n " + std::to_string(n) + " k " +
                             std::to_string(k));
                uint64_t wb = orvex_weight_bytes(&s);
                // Places are counted in the unit each type uses: bytes for int8, nibbles for int4
                // (two to a byte) and halves for fp16 (two bytes each).
                uint64_t places = wtype == 0 ? wb : wtype == 1 ? 2 * wb : wb / 2;
                // This equality carries the proof: n * k distinct places, each below n * k, must
                // cover the whole surface, so no separate check for holes is needed.
                ASSERT_EQ(places, (uint64_t)n * k);
                std::vector<bool> seen(places, false);
                for (uint32_t r = 0; r < n; r++) {
                    for (uint32_t c = 0; c < k; c++) {
                        uint64_t at;
                        if (wtype == 0) at = orvex_w8_offset(&s, r, c);
                        else if (wtype == 1) at = orvex_w4_nibble(&s, r, c);
                        else {
                            uint64_t off = orvex_w16_offset(&s, r, c, 2);
                            ASSERT_EQ(off % 2, 0u);
                            at = off / 2;
                        }
                        ASSERT_LT(at, places) << r << "," << c;
                        ASSERT_FALSE(seen[at]) << r << "," << c;
                        seen[at] = true;
                        uint64_t ref = wtype == 1 ? ref_nibble(r, c, k)
                                                  : ref_tile(r, c, n, k, wtype == 0 ? 32 : 16, 32);
                        ASSERT_EQ(at, ref) << r << "," << c;
                    }
                }
                // The other fp16 layouts are bijections too.
                if (wtype == 2) {
                    for (int layout = 0; layout < 2; layout++) {
                        std::vector<bool> seen2(places, false);
                        for (uint32_t r = 0; r < n; r++)
                            for (uint32_t c = 0; c < k; c++) {
                                uint64_t at = orvex_w16_offset(&s, r, c, layout) / 2;
                                ASSERT_LT(at, places);
                                ASSERT_FALSE(seen2[at]);
                                seen2[at] = true;
                            }
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// int8 input packing

static std::vector<uint8_t> pack_input(const orvex_mm_shape &s, const std::vector<uint8_t> &src, uint64_t bytes,
                                       int zero) {
    // Starts from 0xcd with 32 guard bytes behind the stated size. The packer is told only the
    // stated size, so a changed guard byte is a write past it. The guard is cut off before
    // returning, and callers compare just the packed part.
    std::vector<uint8_t> d(bytes + 32, 0xcd);
    EXPECT_EQ(orvex_pack_input(&s, src.data(), d.data(), bytes, zero), 0);
    for (uint64_t i = bytes; i < bytes + 32; i++) EXPECT_EQ(d[i], 0xcd) << "written past dst_bytes at " << i;
    d.resize(bytes);
    return d;
}

// A step of 7 is odd, so the bytes repeat only after 256 positions. In these small inputs a value
// that lands in the wrong place therefore shows up.
static std::vector<uint8_t> iota_bytes(size_t n, uint8_t start) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(start + 7 * i);
    return v;
}

TEST(PackInput, WorkedExamples) {
    RUN_IN_CHILD();
    // m = 1, k = 20, zero 128, a 64-byte buffer.
    std::vector<uint8_t> src = iota_bytes(20, 3);
    // One row needs no grouping: channel c is byte c. The input takes 20 bytes and the other 44
    // must be filled too, here with 128 ^ 0x80 = 0.
    std::vector<uint8_t> d = pack_input(shape(1, 20, 8, 0, 0), src, 64, 128);
    for (int c = 0; c < 20; c++) EXPECT_EQ(d[c], src[c] ^ 0x80) << c;
    for (int b = 20; b < 64; b++) EXPECT_EQ(d[b], 0) << b;
    // Another zero point fills with zero XOR 0x80.
    d = pack_input(shape(1, 20, 8, 0, 0), src, 64, 130);
    for (int b = 20; b < 64; b++) EXPECT_EQ(d[b], 2) << b;
    d = pack_input(shape(1, 20, 8, 0, 0), src, 64, 0x17f);  // only the low byte counts
    for (int b = 20; b < 64; b++) EXPECT_EQ(d[b], 0xff) << b;

    // m = 2, k = 20, G = 16.
    std::vector<uint8_t> two = iota_bytes(40, 11);
    // Row 0 takes bytes 0..15 and row 1 bytes 16..31; the second group starts at 32 with 4
    // channels of row 0, and row 1 follows at 48. Bytes 36..47 and 52..63 belong to no channel and
    // hold 140 ^ 0x80 = 12.
    d = pack_input(shape(2, 20, 8, 0, 0), two, 64, 140);
    for (int c = 0; c < 16; c++) {
        EXPECT_EQ(d[c], two[c] ^ 0x80);
        EXPECT_EQ(d[16 + c], two[20 + c] ^ 0x80);
    }
    for (int c = 16; c < 20; c++) {
        EXPECT_EQ(d[32 + c - 16], two[c] ^ 0x80);
        EXPECT_EQ(d[48 + c - 16], two[20 + c] ^ 0x80);
    }
    for (int b = 36; b < 48; b++) EXPECT_EQ(d[b], 140 ^ 0x80) << b;
    for (int b = 52; b < 64; b++) EXPECT_EQ(d[b], 140 ^ 0x80) << b;

    // int4 weights, atype 0: 16-bit elements, each the signed value times 256.
    d = pack_input(shape(1, 20, 8, 1, 0), src, 64, 130);
    for (int c = 0; c < 20; c++) {
        int16_t e;
        memcpy(&e, &d[2 * c], 2);
        EXPECT_EQ(e, (int8_t)(src[c] - 128) * 256) << c;
    }
    for (int b = 40; b < 64; b++) EXPECT_EQ(d[b], 0) << b;
    // The same for two rows, in groups of 8 channels.
    d = pack_input(shape(2, 20, 8, 1, 0), two, 96, 128);
    for (int i = 0; i < 2; i++)
        for (int c = 0; c < 20; c++) {
            int16_t e;
            memcpy(&e, &d[2 * (((c / 8) * 2 + i) * 8 + c % 8)], 2);
            EXPECT_EQ(e, (int8_t)(two[i * 20 + c] - 128) * 256) << i << "," << c;
        }
    // int4 weights with fp16 activations keep 8-bit elements (groups of 8).
    d = pack_input(shape(2, 20, 8, 1, 2), two, 48, 128);
    EXPECT_EQ(d, ref_pack_input(shape(2, 20, 8, 1, 2), two.data(), 48, 128));
    // With groups of 8, byte 8 is channel 0 of row 1; with groups of 16 it would still belong to
    // row 0.
    EXPECT_EQ(d[8], two[20] ^ 0x80);

    // m = 0 and k = 0 fill the whole buffer.
    d = pack_input(shape(0, 20, 8, 0, 0), src, 16, 100);
    EXPECT_EQ(d, std::vector<uint8_t>(16, 100 ^ 0x80));
    d = pack_input(shape(3, 0, 8, 0, 0), src, 16, 100);
    EXPECT_EQ(d, std::vector<uint8_t>(16, 100 ^ 0x80));
    orvex_mm_shape two_rows = shape(2, 20, 8, 0, 0);
    EXPECT_EQ(orvex_input_bytes(&two_rows), 52u);
}

TEST(PackInput, SmallDestinationIsRefused) {
    RUN_IN_CHILD();
    struct Case { orvex_mm_shape s; uint64_t need; };
    const Case cases[] = {
        {shape(1, 20, 8, 0, 0), 20}, {shape(2, 20, 8, 0, 0), 52}, {shape(1, 20, 8, 1, 0), 40},
        {shape(3, 17, 8, 0, 1), 2 * 32 + 16 + 1}, {shape(2, 16, 8, 0, 0), 32}, {shape(0, 5, 8, 0, 0), 0},
    };
    // The source byte 0x55 packs to 0xd5, which differs from the 0xcd background, so a packed byte
    // cannot be mistaken for an untouched one.
    std::vector<uint8_t> src(64 * 4, 0x55);
    for (const Case &c : cases) {
        SCOPED_TRACE("m " + std::to_string(c.s.m) + " k " + std::to_string(c.s.k));
        EXPECT_EQ(orvex_input_bytes(&c.s), c.need);
        std::vector<uint8_t> d(256, 0xcd);
        // One byte too few, no bytes and a null source are refused, and each refusal must leave
        // the destination untouched. A shape that needs nothing skips this part, because need - 1
        // would wrap.
        if (c.need) {
            EXPECT_EQ(orvex_pack_input(&c.s, src.data(), d.data(), c.need - 1, 128), -1);
            EXPECT_EQ(d, std::vector<uint8_t>(256, 0xcd));
            EXPECT_EQ(orvex_pack_input(&c.s, src.data(), d.data(), 0, 128), -1);
            EXPECT_EQ(orvex_pack_input(&c.s, nullptr, d.data(), 256, 128), -1);
        }
        // A null destination is refused even where the shape needs no bytes, since 256 bytes would
        // still have to be filled.
        EXPECT_EQ(orvex_pack_input(&c.s, src.data(), nullptr, 256, 128), -1);
        EXPECT_EQ(d, std::vector<uint8_t>(256, 0xcd));
        // The exact size must succeed, and the byte just behind it must keep its background value.
        EXPECT_EQ(orvex_pack_input(&c.s, src.data(), d.data(), c.need, 128), 0);
        EXPECT_EQ(d[c.need], 0xcd);
    }
    // Nothing to write needs no buffer.
    orvex_mm_shape empty = shape(0, 20, 8, 0, 0);
    EXPECT_EQ(orvex_pack_input(&empty, nullptr, nullptr, 0, 128), 0);
    EXPECT_EQ(orvex_pack_input_f16(&empty, nullptr, nullptr, 0), 0);
    // fp16 input as well.
    orvex_mm_shape s = shape(3, 20, 8, 2, 2);
    std::vector<float> x(60, 1.0f);
    uint64_t need = orvex_input_f16_bytes(&s);
    EXPECT_EQ(need, 2u * ((2 * 3 + 2) * 8 + 4));
    std::vector<uint8_t> d(need + 8, 0xcd);
    EXPECT_EQ(orvex_pack_input_f16(&s, x.data(), d.data(), need - 1), -1);
    // The edge packer checks the size of the whole surface, not just the part it writes itself.
    // This matters because orvex_pack_input_f16_groups takes no size at all.
    EXPECT_EQ(orvex_pack_input_f16_edges(&s, x.data(), 20, d.data(), need - 1), -1);
    EXPECT_EQ(orvex_pack_input_f16_stride(&s, nullptr, 20, d.data(), need), -1);
    EXPECT_EQ(d, std::vector<uint8_t>(need + 8, 0xcd));
    EXPECT_EQ(orvex_pack_input_f16(&s, x.data(), d.data(), need), 0);
    EXPECT_EQ(d[need], 0xcd);
}

TEST(PackInput, LayoutSwitches) {
    struct Case { EnvList env; orvex_mm_shape s; };
    const Case cases[] = {
        {{{"ORVEX_A_LAYOUT", "2"}}, shape(3, 5, 8, 0, 0)},     // channel-major
        {{{"ORVEX_A_LAYOUT", "2"}}, shape(1, 20, 8, 1, 0)},
        {{{"ORVEX_A_LAYOUT", "1"}}, shape(3, 21, 8, 0, 0)},
        {{{"ORVEX_A_GRAN", "8"}}, shape(3, 21, 8, 0, 0)},
        {{{"ORVEX_A_GRAN", "8"}}, shape(1, 21, 8, 0, 1)},       // m = 1: simply c
        {{{"ORVEX_A_GRAN", "0"}}, shape(3, 21, 8, 0, 1)},       // 0 means A
        {{{"ORVEX_A_GRAN", "-4"}}, shape(3, 21, 8, 0, 0)},
        {{{"ORVEX_A_GRAN", "40"}}, shape(2, 21, 8, 0, 0)},      // one partial group wider than k
        {{{"ORVEX_A8_STRIDE1", "1"}}, shape(2, 21, 8, 1, 0)},   // int4, 8-bit elements, G = 16
        {{{"ORVEX_NPU_PLAIN", "1"}}, shape(2, 21, 8, 0, 0)},
    };
    if (!in_child()) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.env[0].first + "=" + c.env[0].second);
            EnvList env = c.env;
            env.push_back({"ORVEX_T_CASE", std::to_string(&c - cases)});
            RunResult r = run_self(current_test(), clean_env(env));
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        }
        return;
    }
    const Case &c = cases[atoi(getenv("ORVEX_T_CASE"))];
    // The children below run with the switch already set, and the references read the same
    // environment, so both sides follow the same layout.
    std::vector<uint8_t> src = iota_bytes(c.s.m * c.s.k, 5);
    uint64_t need = orvex_input_bytes(&c.s);
    ASSERT_EQ(need, ref_input_need(c.s));
    std::vector<uint8_t> d = pack_input(c.s, src, need + 19, 77);
    EXPECT_EQ(d, ref_pack_input(c.s, src.data(), need + 19, 77));
    // Spells out the channel-major order with literal numbers, so this case does not rest on
    // RefInput alone.
    if (env_long("ORVEX_A_LAYOUT") == 2 && c.s.m == 3) {
        for (int ch = 0; ch < 5; ch++)
            for (int i = 0; i < 3; i++) EXPECT_EQ(d[ch * 3 + i], src[i * 5 + ch] ^ 0x80);
    }
}

// A group width from the environment that makes the layout's extent overflow
// refuses every buffer instead of wrapping.
TEST(PackInput, HugeGroupWidthIsRefused) {
    RUN_IN_CHILD({{"ORVEX_A_GRAN", "4611686018427387904"}});  // 2^62
    orvex_mm_shape s = shape(8, 5, 8, 0, 0);
    // Row 7 would start at 7 * 2^62, which is beyond 64 bits. The size is reported as UINT64_MAX,
    // so no real buffer is large enough and the packer refuses.
    EXPECT_EQ(orvex_input_bytes(&s), UINT64_MAX);
    std::vector<uint8_t> src(40, 1), d(64, 0xcd);
    EXPECT_EQ(orvex_pack_input(&s, src.data(), d.data(), d.size(), 128), -1);
    EXPECT_EQ(d, std::vector<uint8_t>(64, 0xcd));
    // One row needs no group width.
    orvex_mm_shape one = shape(1, 5, 8, 0, 0);
    // With m = 1 the position is simply c, so the extent stays 5 however wide the group is.
    EXPECT_EQ(orvex_input_bytes(&one), 5u);
    EXPECT_EQ(orvex_pack_input(&one, src.data(), d.data(), d.size(), 128), 0);
}

// ---------------------------------------------------------------------------
// fp16 input packing

TEST(PackInputF16, WorkedExamples) {
    RUN_IN_CHILD();
    std::vector<float> x(64);
    for (size_t i = 0; i < x.size(); i++) x[i] = 0.5f + (float)i;
    // m = 1: contiguous halves, the rest zero.
    orvex_mm_shape one = shape(1, 13, 4, 2, 2);
    std::vector<uint8_t> d(48, 0xcd);
    // 13 halves take 26 bytes. The call is told 40, so bytes 26..39 must become zero, while the
    // last 8 of the 48 lie outside and must not change.
    EXPECT_EQ(orvex_pack_input_f16(&one, x.data(), d.data(), 40), 0);
    for (int c = 0; c < 13; c++) {
        uint16_t h;
        memcpy(&h, &d[2 * c], 2);
        EXPECT_EQ(h, ref_half(x[c])) << c;
    }
    for (int b = 26; b < 40; b++) EXPECT_EQ(d[b], 0) << b;
    for (int b = 40; b < 48; b++) EXPECT_EQ(d[b], 0xcd) << b;
    // m = 3, k = 20, row stride 21: groups of 8 channels holding all rows.
    orvex_mm_shape three = shape(3, 20, 4, 2, 2);
    // 72 halves are three groups of 3 rows by 8 channels. The 10 extra bytes and the unused half
    // of the third group must come out as zero.
    std::vector<uint8_t> e(2 * 72 + 10, 0xcd);
    EXPECT_EQ(orvex_pack_input_f16_stride(&three, x.data(), 21, e.data(), e.size()), 0);
    for (int i = 0; i < 3; i++)
        for (int c = 0; c < 20; c++) {
            uint16_t h;
            memcpy(&h, &e[2 * (((c / 8) * 3 + i) * 8 + c % 8)], 2);
            EXPECT_EQ(h, ref_half(x[i * 21 + c])) << i << "," << c;
        }
    EXPECT_EQ(e, ref_pack_f16(three, x.data(), 21, e.size()));
    // The pooled pieces.
    EXPECT_EQ(orvex_pack_input_f16_ngroups(&three), 2u);
    for (uint32_t k : {0u, 7u, 8u, 100u}) {
        orvex_mm_shape s = shape(1, k, 4, 2, 2);
        EXPECT_EQ(orvex_pack_input_f16_ngroups(&s), 0u) << k;
    }
    orvex_mm_shape none = shape(0, 16, 4, 2, 2);
    EXPECT_EQ(orvex_pack_input_f16_ngroups(&none), 0u);
    std::vector<uint8_t> z(32, 0xcd);
    EXPECT_EQ(orvex_pack_input_f16(&none, x.data(), z.data(), 32), 0);
    EXPECT_EQ(z, std::vector<uint8_t>(32, 0));
}

// Edges once plus whole groups over any split of ranges, on several threads
// at once, give the bytes of the serial pack.
TEST(PackInputF16, PiecesEqualTheSerialPack) {
    RUN_IN_CHILD();
    std::mt19937 rng(5);
    for (int it = 0; it < 200; it++) {
        // m starts at 2 because a single row has no groups to split.
        uint32_t m = 2 + rng() % 9, k = rng() % 200;
        orvex_mm_shape s = shape(m, k, 4, 2, 2);
        size_t stride = s.k + rng() % 4;
        std::vector<float> x(s.m * stride + 8);
        for (float &f : x) f = random_float(rng);
        uint64_t bytes = orvex_input_f16_bytes(&s) + rng() % 40;
        // The two buffers start with different bytes, so a place that neither way of packing
        // writes shows up as a difference.
        std::vector<uint8_t> serial(bytes, 0xcd), pooled(bytes, 0xab);
        ASSERT_EQ(orvex_pack_input_f16_stride(&s, x.data(), stride, serial.data(), bytes), 0);
        uint32_t groups = orvex_pack_input_f16_ngroups(&s);
        ASSERT_EQ(groups, s.k / 8);
        // The edges go in once, before the threads start; the group calls alone would not fill the
        // tail or a partial last group.
        ASSERT_EQ(orvex_pack_input_f16_edges(&s, x.data(), stride, pooled.data(), bytes), 0);
        std::vector<std::thread> threads;
        uint32_t first = 0;
        while (first < groups) {
            // The last range may reach past the last group, so the group packer has to clamp it. A
            // group covers its own 16 * m bytes, so ranges do not overlap and need no lock.
            uint32_t count = 1 + rng() % 5;
            // first and count are captured by value because the loop changes them while the
            // threads run.
            threads.emplace_back([&, first, count]() {
                orvex_pack_input_f16_groups(&s, x.data(), stride, pooled.data(), first, count);
            });
            first += count;
        }
        for (auto &t : threads) t.join();
        // Ranges past the last group change nothing.
        orvex_pack_input_f16_groups(&s, x.data(), stride, pooled.data(), groups, 3);
        ASSERT_EQ(pooled, serial) << "m " << s.m << " k " << s.k;
        ASSERT_EQ(serial, ref_pack_f16(s, x.data(), stride, bytes));
    }
}

TEST(PackInputF16, PlainHasNoGroups) {
    RUN_IN_CHILD({{"ORVEX_NPU_PLAIN", "1"}});
    orvex_mm_shape s = shape(4, 100, 4, 2, 2);
    EXPECT_EQ(orvex_pack_input_f16_ngroups(&s), 0u);
    // Setting the switch to an empty value and then removing it must not bring the groups back,
    // since the first call has already decided.
    setenv("ORVEX_NPU_PLAIN", "", 1);
    unsetenv("ORVEX_NPU_PLAIN");
    EXPECT_EQ(orvex_pack_input_f16_ngroups(&s), 0u);
}

// The fast packers and the plain ones give the same bytes: each process
// checks the reference and prints a digest of everything it packed; the
// digests of the fast and the plain run must agree.
TEST(Packers, FastEqualsPlain) {
    if (!in_child()) {
        // Each set of switches runs twice, fast and plain. The widths 8 and 24 differ from the
        // default 16, and ORVEX_A8_STRIDE1 brings int4 weights to 8-bit inputs.
        const EnvList configs[] = {
            {}, {{"ORVEX_A_GRAN", "8"}}, {{"ORVEX_A_GRAN", "24"}}, {{"ORVEX_A8_STRIDE1", "1"}},
            {{"ORVEX_A_LAYOUT", "2"}}, {{"ORVEX_NO_KALIGN", "1"}},
        };
        for (const EnvList &cfg : configs) {
            std::string digest[2];
            for (int plain = 0; plain < 2; plain++) {
                EnvList env = cfg;
                if (plain) env.push_back({"ORVEX_NPU_PLAIN", "1"});
                SCOPED_TRACE((cfg.empty() ? std::string("defaults") : cfg[0].first + "=" + cfg[0].second) +
                             (plain ? " plain" : " fast"));
                RunResult r = run_self(current_test(), clean_env(env));
                EXPECT_EQ(r.status, 0) << r.out << r.err;
                size_t at = r.out.find("DIGEST ");
                // A child that fails an assertion leaves the test before it prints, so the missing
                // line is reported here instead of two empty digests comparing equal.
                ASSERT_NE(at, std::string::npos) << r.out;
                digest[plain] = r.out.substr(at, r.out.find('\n', at) - at);
            }
            EXPECT_EQ(digest[0], digest[1]);
        }
        return;
    }
    // The fixed seed gives the fast and the plain process the same sequence of cases. Adding,
    // removing or reordering a draw changes later cases, but does so in both. The hash starts from
    // the usual 64-bit FNV offset basis.
    std::mt19937 rng(2024);
    uint64_t h = 0xcbf29ce484222325ull;
    for (int it = 0; it < 400; it++) {
        // One draw per line, so that every target sees the same cases.
        uint32_t m = rng() % 6 == 0 ? rng() % 2 : 1 + rng() % 9;
        // k may be 0 and m may be 0, so empty inputs are among the cases, and the fill alone is
        // then compared.
        uint32_t k = rng() % 300;
        uint32_t wtype = rng() % 3;
        uint32_t atype = rng() % 4;
        orvex_mm_shape s = shape(m, k, 8, wtype, atype);
        int zero = (int)(rng() % 256);
        std::vector<uint8_t> src(s.m * s.k);
        for (uint8_t &b : src) b = (uint8_t)rng();
        // Up to 69 bytes beyond the need, so that the tail fill is tested at many lengths.
        uint64_t bytes = orvex_input_bytes(&s) + rng() % 70;
        ASSERT_EQ(orvex_input_bytes(&s), ref_input_need(s));
        std::vector<uint8_t> d = pack_input(s, src, bytes, zero);
        ASSERT_EQ(d, ref_pack_input(s, src.data(), bytes, zero))
            << "m " << s.m << " k " << s.k << " wtype " << s.wtype << " atype " << s.atype;
        h = fnv(h, d.data(), d.size());
    }
    for (int it = 0; it < 400; it++) {
        uint32_t m = rng() % 6 == 0 ? rng() % 2 : 1 + rng() % 9;
        uint32_t k = rng() % 300;
        orvex_mm_shape s = shape(m, k, 8, 2, 2);
        size_t stride = s.k + rng() % 5;
        std::vector<float> x(s.m * stride + 4);
        for (float &f : x) f = random_float(rng);
        uint64_t bytes = orvex_input_f16_bytes(&s) + rng() % 70;
        ASSERT_EQ(orvex_input_f16_bytes(&s), ref_f16_need(s));
        std::vector<uint8_t> d(bytes + 16, 0xcd);
        ASSERT_EQ(orvex_pack_input_f16_stride(&s, x.data(), stride, d.data(), bytes), 0);
        for (uint64_t i = bytes; i < bytes + 16; i++) ASSERT_EQ(d[i], 0xcd);
        d.resize(bytes);
        ASSERT_EQ(d, ref_pack_f16(s, x.data(), stride, bytes)) << "m " << s.m << " k " << s.k;
        h = fnv(h, d.data(), d.size());
        // Without a gap between rows, the call that takes no stride must give the same bytes.
        if (stride == s.k) {
            std::vector<uint8_t> e(bytes, 0xab);
            ASSERT_EQ(orvex_pack_input_f16(&s, x.data(), e.data(), bytes), 0);
            ASSERT_EQ(e, d);
        }
    }
    printf("DIGEST %016llx\n", (unsigned long long)h);
}

// ---------------------------------------------------------------------------
// Weight packers

TEST(PackWeights, Int8Tiles) {
    RUN_IN_CHILD();
    std::mt19937 rng(3);
    for (int it = 0; it < 150; it++) {
        uint32_t k = 1 + rng() % 150, n = 1 + rng() % 100, atype = rng() % 3;
        orvex_mm_shape s = shape(1, k, n, 0, atype);
        std::vector<uint8_t> src(s.n * s.k);
        for (uint8_t &b : src) b = (uint8_t)rng();
        uint64_t wb = orvex_weight_bytes(&s);
        ASSERT_EQ(wb, ref_n2(s) * ref_keff(s));
        // The whole-matrix call starts on 0xcd and must write the padding zeros itself, because
        // the reference has zeros there.
        std::vector<uint8_t> whole(wb + 16, 0xcd);
        orvex_pack_weights(&s, src.data(), whole.data());
        for (uint64_t i = wb; i < wb + 16; i++) ASSERT_EQ(whole[i], 0xcd);
        whole.resize(wb);
        ASSERT_EQ(whole, ref_pack_int8_weights(s, src.data())) << "n " << s.n << " k " << s.k;
        // Disjoint row ranges on several threads give the same surface.
        std::vector<uint8_t> rows(wb, 0);
        std::vector<std::thread> threads;
        // The last range may run past n and has to be cut off. No two ranges share a row, and the
        // tile map gives each weight its own byte, so the threads never write the same place.
        for (uint32_t first = 0; first < s.n;) {
            uint32_t count = 1 + rng() % 40;
            threads.emplace_back([&, first, count]() { orvex_pack_weights_rows(&s, src.data(), rows.data(), first, count); });
            first += count;
        }
        for (auto &t : threads) t.join();
        ASSERT_EQ(rows, whole);
    }
    // The worked shape: weight (33, 40) of n = 40, K_eff = 48 at byte 1816.
    orvex_mm_shape s = shape(1, 48, 40, 0, 0);
    // A source byte of 128 packs to 0, so only the two changed weights can show: 133 becomes 5 and
    // 0 becomes 0x80. The count at the end checks that nothing else is set.
    std::vector<uint8_t> src(40 * 48, 128);
    src[33 * 48 + 40] = 128 + 5;
    src[0] = 0;  // -128
    std::vector<uint8_t> d(orvex_weight_bytes(&s));
    orvex_pack_weights(&s, src.data(), d.data());
    EXPECT_EQ(d[1816], 5);
    EXPECT_EQ(d[0], 0x80);
    EXPECT_EQ(std::count(d.begin(), d.end(), 0), (long)d.size() - 2);
}

TEST(PackWeights, Int4Nibbles) {
    RUN_IN_CHILD();
    std::mt19937 rng(4);
    for (int it = 0; it < 200; it++) {
        // Half the cases are whole 16 x 32 tiles; the others have free sizes, where chunks past
        // the surface must be dropped.
        bool aligned = it % 2 == 0;
        uint32_t n = aligned ? 16 * (1 + rng() % 6) : 1 + rng() % 70;
        uint32_t k = aligned ? 32 * (1 + rng() % 5) : 1 + rng() % 150;
        orvex_mm_shape s = shape(1, k, n, 1, 2);
        std::vector<uint8_t> src(n * k);
        for (uint8_t &b : src) b = (uint8_t)rng();  // the high nibble must be ignored
        uint64_t wb = orvex_weight_bytes(&s);
        ASSERT_EQ(wb, ref_n2(s) / 2 * ref_keff(s));
        std::vector<uint8_t> whole(wb + 64, 0xcd);
        orvex_pack_weights(&s, src.data(), whole.data());
        for (uint64_t i = wb; i < wb + 64; i++) ASSERT_EQ(whole[i], 0xcd) << "past the surface, n " << n << " k " << k;
        whole.resize(wb);
        ASSERT_EQ(whole, ref_pack_int4_weights(s, src.data())) << "n " << n << " k " << k;
        std::vector<uint8_t> rows(wb, 0);
        std::vector<std::thread> threads;
        // Threads may work on neighbouring rows because a row's part of a tile is 32 nibbles,
        // exactly 16 bytes, so two rows never share a byte.
        for (uint32_t first = 0; first < n;) {
            uint32_t count = 1 + rng() % 20;
            threads.emplace_back([&, first, count]() { orvex_pack_weights_rows(&s, src.data(), rows.data(), first, count); });
            first += count;
        }
        for (auto &t : threads) t.join();
        ASSERT_EQ(rows, whole);
    }
    // A lone last nibble keeps the byte's high half (read-modify-write).
    orvex_mm_shape s = shape(1, 33, 16, 1, 2);  // K_eff 40
    std::vector<uint8_t> src(16 * 33, 0);
    src[32] = 0x07;  // row 0, column 32
    std::vector<uint8_t> d(orvex_weight_bytes(&s), 0);
    // Column 32 opens the second tile: nibble 512, byte 256, low half. Column 33 does not exist in
    // the source, so the high half must keep the 0xa put there beforehand.
    uint64_t at = orvex_w4_nibble(&s, 0, 32) / 2;
    d[at] = 0xa0;
    orvex_pack_weights_rows(&s, src.data(), d.data(), 0, 1);
    EXPECT_EQ(d[at], 0xa7);
    // K_eff 40 is not a multiple of 32: rows 4..15 lose their second chunk,
    // whose nibbles would lie past the 320-byte surface.
    orvex_mm_shape t = shape(1, 40, 16, 1, 2);
    ASSERT_EQ(orvex_weight_bytes(&t), 320u);
    std::vector<uint8_t> ones(16 * 40, 0x01);
    // The surface is zeroed and 1024 guard bytes follow. The second chunks of rows 4..15 would
    // start at bytes 320 to 496, inside the guard, so a missing cut-off would be seen there.
    std::vector<uint8_t> e(320 + 1024, 0xcd);
    memset(e.data(), 0, 320);
    orvex_pack_weights_rows(&t, ones.data(), e.data(), 0, 16);
    for (size_t i = 320; i < e.size(); i++) ASSERT_EQ(e[i], 0xcd) << i;
    for (uint32_t r = 0; r < 16; r++)
        EXPECT_EQ(e[orvex_w4_nibble(&t, r, 0) / 2], 0x11) << r;
    // Rows 0..3 keep their second chunk: row 3's lies at 256 + 3 * 16 = 304, below 320. Two
    // weights of 1 share a byte, hence 0x11.
    for (uint32_t r = 0; r < 4; r++) EXPECT_EQ(e[orvex_w4_nibble(&t, r, 32) / 2], 0x11) << r;
    // Row ranges past n, and fp16 weights, write nothing.
    std::vector<uint8_t> f(320, 0);
    // first = 16 equals n, so the range is empty from the start.
    orvex_pack_weights_rows(&t, ones.data(), f.data(), 16, 5);
    orvex_mm_shape h = shape(1, 40, 16, 2, 2);
    orvex_pack_weights_rows(&h, ones.data(), f.data(), 0, 16);
    EXPECT_EQ(f, std::vector<uint8_t>(320, 0));
}

TEST(PackWeights, F16Layouts) {
    RUN_IN_CHILD();
    std::mt19937 rng(8);
    for (int it = 0; it < 60; it++) {
        uint32_t k = 1 + rng() % 100, n = 1 + rng() % 50;
        orvex_mm_shape s = shape(1, k, n, 2, 2);
        std::vector<float> x(s.n * s.k);
        for (float &f : x) f = random_float(rng);
        uint64_t wb = orvex_weight_bytes(&s);
        // Layout 3 does not exist. It must still clear the buffer, which is why want stays all
        // zero for it.
        for (int layout = 0; layout < 4; layout++) {
            // Room for layout 1, which spreads channel groups over N2 rows.
            uint64_t room = std::max<uint64_t>(wb, 2 * ((s.k + 7) / 8) * 8 * ref_n2(s));
            uint64_t bytes = it % 3 == 0 ? room / 2 + 1 : room;  // a short buffer takes what fits
            std::vector<uint8_t> d(bytes + 8, 0xcd);
            orvex_pack_weights_f16(&s, x.data(), d.data(), bytes, layout);
            for (uint64_t i = bytes; i < bytes + 8; i++) ASSERT_EQ(d[i], 0xcd);
            std::vector<uint8_t> want(bytes, 0);
            if (layout < 3) {
                for (uint64_t r = 0; r < s.n; r++)
                    for (uint64_t c = 0; c < s.k; c++) {
                        uint64_t at = layout == 0 ? r * ref_keff(s) + c
                                      : layout == 1 ? ((c / 8) * ref_n2(s) + r) * 8 + c % 8
                                                    : ref_tile(r, c, ref_n2(s), ref_keff(s), 16, 32);
                        // A half is written only if both its bytes fit. With 161 bytes, half 79
                        // ends at byte 159 and is kept, while half 80 would need byte 161 and is
                        // left out.
                        if (2 * at + 2 > bytes) continue;
                        uint16_t hv = ref_half(x[r * s.k + c]);
                        memcpy(&want[2 * at], &hv, 2);
                    }
            }
            d.resize(bytes);
            ASSERT_EQ(d, want) << "layout " << layout << " n " << s.n << " k " << s.k;
        }
    }
}

// ---------------------------------------------------------------------------
// fp16 key and value surfaces

static std::vector<uint16_t> surface(uint32_t K, uint32_t N) {
    // A zeroed surface counted in halves, with K rounded up to K_eff and N to an even number; K =
    // 40, N = 6 gives 240.
    orvex_mm_shape s = shape(1, K, N, 2, 2);
    return std::vector<uint16_t>(orvex_weight_bytes(&s) / 2, 0);
}

TEST(Surfaces, KeyRows) {
    RUN_IN_CHILD();
    // K = 40, N = 6: one chunk of 32 halves, one of 8 in the next tile.
    std::vector<float> x(40);
    for (int i = 0; i < 40; i++) x[i] = 1.0f + (float)i;
    std::vector<uint16_t> sf = surface(40, 6);
    ASSERT_EQ(sf.size(), 240u);
    // Row 2 is split over two tiles. The first 32 values start at half 64; the second tile begins
    // after 6 * 32 = 192 halves and is 8 wide, so the rest starts at 192 + 16 = 208.
    orvex_fp16_pack_krow(sf.data(), 40, 6, 2, x.data());
    for (size_t i = 0; i < sf.size(); i++) {
        uint16_t want = 0;
        if (i >= 64 && i < 96) want = ref_half(x[i - 64]);          // (2, 0): 32 x 2
        if (i >= 208 && i < 216) want = ref_half(x[32 + i - 208]);  // (2, 32): 6 x 32 + 8 x 2
        ASSERT_EQ(sf[i], want) << i;
    }
    // row = N2 writes nothing; row n of an odd n is the padding row.
    std::vector<uint16_t> before = sf;
    // N = 6 and N = 5 both round to 6 rows, so row 6 is the first one outside in both calls.
    orvex_fp16_pack_krow(sf.data(), 40, 6, 6, x.data());
    orvex_fp16_pack_krow(sf.data(), 40, 5, 6, x.data());
    EXPECT_EQ(sf, before);
    orvex_fp16_pack_krow(sf.data(), 40, 5, 5, x.data());
    EXPECT_NE(sf, before);

    // Every row by krow equals the whole matrix packed in the tile layout.
    std::mt19937 rng(9);
    for (int it = 0; it < 80; it++) {
        uint32_t K = 1 + rng() % 140, N = 1 + rng() % 60;
        orvex_mm_shape s = shape(1, K, N, 2, 2);
        std::vector<float> w(N * K);
        for (float &f : w) f = random_float(rng);
        std::vector<uint16_t> a = surface(K, N), b = surface(K, N);
        // The rows are written one by one onto zeros. The padding row of an odd N is never written
        // and has to match the zeros of the whole pack.
        for (uint32_t r = 0; r < N; r++) orvex_fp16_pack_krow(a.data(), K, N, r, &w[r * K]);
        orvex_pack_weights_f16(&s, w.data(), b.data(), b.size() * 2, 2);
        ASSERT_EQ(a, b) << "K " << K << " N " << N;
    }
}

TEST(Surfaces, ValueColumns) {
    RUN_IN_CHILD();
    std::mt19937 rng(10);
    for (int it = 0; it < 80; it++) {
        uint32_t K = 1 + rng() % 140, N = 1 + rng() % 60;
        orvex_mm_shape s = shape(1, K, N, 2, 2);
        std::vector<float> w(N * K);  // w[r][c]: value c of output channel r
        for (float &f : w) f = random_float(rng);
        std::vector<uint16_t> a = surface(K, N), b = surface(K, N);
        std::vector<float> col(N);
        for (uint32_t c = 0; c < K; c++) {
            // A value column takes one element from each output channel, so it touches every row
            // of the surface, while a key row stays within its own row.
            for (uint32_t r = 0; r < N; r++) col[r] = w[r * K + c];
            orvex_fp16_pack_vcol(a.data(), K, N, c, col.data());
        }
        orvex_pack_weights_f16(&s, w.data(), b.data(), b.size() * 2, 2);
        ASSERT_EQ(a, b) << "K " << K << " N " << N;
        std::vector<uint16_t> before = a;
        orvex_fp16_pack_vcol(a.data(), K, N, K, col.data());  // col >= K: nothing
        ASSERT_EQ(a, before);
    }
}

// A V surface of K positions whose first `used` columns hold values.
static std::vector<uint16_t> v_surface(uint32_t K, uint32_t N, uint32_t used, size_t halves, uint32_t seed) {
    std::vector<uint16_t> sf(halves, 0);
    std::vector<float> col(N);
    for (uint32_t c = 0; c < used; c++) {
        // Columns lie 250 apart, while the fp16 step at these sizes is at most 16, so a misplaced
        // column is visible even after truncation. The largest values used stay far below 65504,
        // so none turns into infinity.
        for (uint32_t r = 0; r < N; r++) col[r] = (float)(seed + c * 1000 + r) * 0.25f;
        orvex_fp16_pack_vcol(sf.data(), K, N, c, col.data());
    }
    return sf;
}

TEST(Surfaces, RegrowWorkedExample) {
    RUN_IN_CHILD();
    // K_old 64, K_new 128, used 40, N 20, in place.
    const uint32_t Ko = 64, Kn = 128, N = 20, used = 40;
    size_t halves = surface(Kn, N).size();
    ASSERT_EQ(halves, 20u * 128);
    std::vector<uint16_t> sf = v_surface(Ko, N, used, halves, 1);
    // The call below reads and writes the same memory, so the old content must be copied first to
    // be compared afterwards.
    std::vector<uint16_t> old = sf;
    ASSERT_EQ(orvex_fp16_regrow_vcols(sf.data(), Kn, sf.data(), Ko, N, used), 0);
    // The grown surface must equal one packed at K = 128 from the start. 40 used columns take two
    // tiles of 32, which are moved whole.
    EXPECT_EQ(sf, v_surface(Kn, N, used, halves, 1));
    // Block 1 (rows 16..19): 4 rows x 2 tiles moved from 16 x 64 to 16 x 128.
    for (size_t i = 0; i < 4 * 64; i++) EXPECT_EQ(sf[16 * 128 + i], old[16 * 64 + i]) << i;
    // Block 0: 16 rows x 2 tiles stay in place; its tiles 3 and 4 are zero.
    for (size_t i = 0; i < 16 * 64; i++) EXPECT_EQ(sf[i], old[i]) << i;
    // This range includes halves 1024..1279, where block 1 stood before. A move that did not clear
    // them would leave old values showing as columns of block 0.
    for (size_t i = 16 * 64; i < 16 * 128; i++) EXPECT_EQ(sf[i], 0) << i;
    for (size_t i = 16 * 128 + 4 * 64; i < halves; i++) EXPECT_EQ(sf[i], 0) << i;
    // Into a fresh zeroed surface.
    std::vector<uint16_t> fresh(halves, 0);
    ASSERT_EQ(orvex_fp16_regrow_vcols(fresh.data(), Kn, old.data(), Ko, N, used), 0);
    EXPECT_EQ(fresh, sf);
}

TEST(Surfaces, RegrowRefusals) {
    RUN_IN_CHILD();
    struct Case { const char *what; uint32_t Kn, Ko, N, used; bool null_dst, null_src; };
    // Both widths must be multiples of 32. Only then are all tiles full width, and a tile's place
    // inside its block does not depend on K, so whole tiles can be copied. A width of 48 ends in a
    // tile of 16 that would have to be laid out anew.
    const Case cases[] = {
        {"used above K_old", 128, 64, 20, 65, false, false},
        {"K_old 48", 128, 48, 20, 40, false, false},
        {"K_new 136", 136, 64, 20, 40, false, false},
        {"K_new below K_old", 32, 64, 20, 10, false, false},
        {"N 0", 128, 64, 0, 10, false, false},
        {"used 0", 128, 64, 20, 0, false, false},
        {"no destination", 128, 64, 20, 10, true, false},
        {"no source", 128, 64, 20, 10, false, true},
        {"K_old 40", 128, 40, 20, 40, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint16_t> sf = v_surface(64, 20, 40, 20 * 256, 3);
        std::vector<uint16_t> before = sf;
        // The same buffer serves as source and destination, so a refusal that came after a partial
        // move would show in the comparison.
        EXPECT_EQ(orvex_fp16_regrow_vcols(c.null_dst ? nullptr : sf.data(), c.Kn, c.null_src ? nullptr : sf.data(),
                                          c.Ko, c.N, c.used),
                  -1);
        EXPECT_EQ(sf, before);
    }
}

TEST(Surfaces, RegrowNoKalign) {
    RUN_IN_CHILD({{"ORVEX_NO_KALIGN", "1"}});
    std::vector<uint16_t> sf(20 * 256, 7), before = sf;
    EXPECT_EQ(orvex_fp16_regrow_vcols(sf.data(), 128, sf.data(), 36, 20, 30), -1);  // K_eff 36
    EXPECT_EQ(orvex_fp16_regrow_vcols(sf.data(), 100, sf.data(), 64, 20, 30), -1);  // K_eff 100
    EXPECT_EQ(sf, before);
    // With rounding off, 64 and 128 are still multiples of 32 and are accepted; the refusal
    // depends on the width and not on the switch.
    EXPECT_EQ(orvex_fp16_regrow_vcols(sf.data(), 128, sf.data(), 64, 20, 30), 0);
}

// Regrowing equals packing the same columns at the new K, in place or not.
TEST(Surfaces, RegrowEqualsPackingAtTheNewK) {
    RUN_IN_CHILD();
    std::mt19937 rng(12);
    for (int it = 0; it < 300; it++) {
        uint32_t Ko = 32 * (1 + rng() % 4);
        // K_new may equal K_old, in which case nothing has to move.
        uint32_t Kn = Ko + 32 * (rng() % 4);
        // Up to 70 rows give five blocks, which makes overlap in place matter. From 64 to 128,
        // block 1 moves to half 16 * 128 = 2048, exactly where old block 2 starts (32 * 64), so
        // block 2 has to be moved before it is overwritten.
        uint32_t N = 1 + rng() % 70;
        uint32_t used = 1 + rng() % Ko;
        size_t halves = surface(Kn, N).size();
        std::vector<uint16_t> want = v_surface(Kn, N, used, halves, it);
        // The old surface is built in a buffer already sized for the new K; growing in place needs
        // that room behind it.
        std::vector<uint16_t> sf = v_surface(Ko, N, used, halves, it);
        std::vector<uint16_t> src = sf;
        ASSERT_EQ(orvex_fp16_regrow_vcols(sf.data(), Kn, sf.data(), Ko, N, used), 0);
        ASSERT_EQ(sf, want) << "Ko " << Ko << " Kn " << Kn << " N " << N << " used " << used;
        std::vector<uint16_t> fresh(halves, 0);
        ASSERT_EQ(orvex_fp16_regrow_vcols(fresh.data(), Kn, src.data(), Ko, N, used), 0);
        ASSERT_EQ(fresh, want);
    }
    // Columns at or past `used` outside the kept tiles are dropped in place.
    std::vector<uint16_t> sf = v_surface(96, 20, 96, surface(128, 20).size(), 5);
    // 33 used columns round up to two tiles, so columns 33..63 travel along with them, and columns
    // 64..95 of the old surface are cleared.
    ASSERT_EQ(orvex_fp16_regrow_vcols(sf.data(), 128, sf.data(), 96, 20, 33), 0);
    std::vector<uint16_t> kept = v_surface(128, 20, 64, sf.size(), 5);
    EXPECT_EQ(sf, kept);  // tiles 0 and 1 (columns 0..63) survive whole
}

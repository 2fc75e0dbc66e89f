// Quantised NPU tensors: the quantiser's modes on hand-made rows, its
// properties on every readable weight type, the group-width and width
// rules, AWQ factors and their statistics file, the ORVEX_W4_FILE overlay,
// the CPU reference product against a double-precision sum computed here
// from the codes, calibration notes, the simulated int8 output and its
// report. Weights are gguf_tensor_info records filled in memory over bytes
// from the test writer's quantize(); reference values come from its
// dequantize(), which shares no code with the runtime.
//
// Most quantiser switches are read at each build and a few once per
// process, so every case with its own environment runs in a child process
// (the NpuQuantChild suite, skipped in the parent).
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/gguf.h"
#include "core/kernels.h"
#include "core/pool.h"
#include "npu/npuquant.h"
#include "support/gguf_writer.h"
#include "support/testutil.h"

using namespace orvex_test;

// ---------------------------------------------------------------------------
// Helpers

// A weight in memory: its bytes and a tensor record pointing at them.
struct Weight {
    // The record's data pointer refers to this buffer, so it must stay in place while the record
    // is used. Copying a Weight would leave the copy's record pointing at the first one's bytes;
    // the tests hold it through a unique_ptr instead.
    std::vector<uint8_t> bytes;
    std::vector<float> values;  // what the bytes decode to (test writer)
    gguf_tensor_info info;
};

// The input floats are encoded to the given type and decoded again, because a lossy type does not
// give back v. Tests compare against values, which is what the stored bytes really hold. v needs k
// x rows entries in row order; extent[0] is the column count and extent[1] the row count.
static std::unique_ptr<Weight> make_weight(const std::string &name, uint32_t type, uint64_t k,
                                           uint64_t rows, const std::vector<float> &v) {
    auto w = std::make_unique<Weight>();
    w->bytes = quantize(type, v.data(), v.size());
    w->values = dequantize(type, w->bytes.data(), v.size());
    memset(&w->info, 0, sizeof w->info);
    snprintf(w->info.name, sizeof w->info.name, "%s", name.c_str());
    w->info.n_dims = 2;
    w->info.extent[0] = k;
    w->info.extent[1] = rows;
    w->info.extent[2] = 1;
    w->info.extent[3] = 1;
    w->info.type = type;
    w->info.data = w->bytes.data();
    w->info.nbytes = w->bytes.size();
    return w;
}

// One generator state is shared by all the random helpers, so the data a test sees depends on the
// order of its calls. A new process starts from the same seed, which keeps a child's data
// repeatable.
static uint64_t g_seed = 12345;
static float rnd() {  // uniform in [-1, 1)
    g_seed = g_seed * 6364136223846793005ull + 1442695040888963407ull;
    // The top 53 bits of the state fit a double exactly, so the quotient lies in [0, 1) before it
    // is stretched to a width of 2 and shifted down by 1.
    return (float)((double)(g_seed >> 11) / (double)(1ull << 53) * 2.0 - 1.0);
}

static std::vector<float> random_values(size_t n, float scale = 1.0f) {
    std::vector<float> v(n);
    for (auto &x : v) x = rnd() * scale;
    return v;
}

// Code of column c of row r, decoded here from the stored bytes.
static int code_of(const npu_tensor *t, uint64_t r, uint64_t c) {
    // Packed rows hold two codes per byte and start on a byte boundary, so an odd K rounds up: K =
    // 3 takes 2 bytes. The stride is worked out here and not asked of the runtime, to keep the
    // check independent.
    const uint64_t stride = t->int4 ? (t->k + 1) / 2 : t->k;
    const uint8_t *row = (const uint8_t *)t->codes + r * stride;
    if (!t->int4) return (int8_t)row[c];
    // The even column sits in the low nibble and the odd one in the high nibble, so columns 0 and
    // 1 share byte 0.
    int nib = (c % 2 == 0) ? (row[c / 2] & 0xF) : (row[c / 2] >> 4);
    // Two's complement sign extension of four bits: 7 stays 7, 8 becomes -8 and 15 becomes -1.
    return nib >= 8 ? nib - 16 : nib;
}

// A group of 0 counts as one group over the whole row, which also avoids a division by zero.
// Scales are stored row by row, so group g of row r is at r x groups_of(t) + g.
static uint64_t groups_of(const npu_tensor *t) { return t->group ? t->k / t->group : 1; }

// An activation record filled by hand: floats and the whole-vector int8
// form (amax / 127, round to nearest even).
struct Act {
    std::vector<float> x;
    std::vector<int8_t> q1;
    orvex_act act;
};

// The record points into the vectors of the same Act, so the Act must outlive any product that
// uses it. The vectors are filled to their final size before their pointers are taken; growing
// them later could move the data.
static std::unique_ptr<Act> make_act(const std::vector<float> &x) {
    auto a = std::make_unique<Act>();
    a->x = x;
    float amax = 0;
    for (float v : x) amax = fmaxf(amax, fabsf(v));
    const float s = amax / 127.0f;
    // The codes are padded with zeros to whole blocks of 32: 35 values take 64 codes in 2 blocks.
    // Zero padding adds nothing to a sum that runs over whole blocks.
    a->q1.assign((x.size() + 31) / 32 * 32, 0);
    for (size_t i = 0; i < x.size(); i++) {
        // An all-zero vector has scale 0 and would divide 0 by 0, so its codes are set to 0
        // directly. Otherwise the largest magnitude lands on 127 or -127, and the clamp on the
        // next line guards against rounding past it.
        long q = s != 0 ? lrintf(x[i] / s) : 0;
        a->q1[i] = (int8_t)(q < -127 ? -127 : q > 127 ? 127 : q);
    }
    memset(&a->act, 0, sizeof a->act);
    a->act.x = a->x.data();
    a->act.n = (int32_t)x.size();
    a->act.nblocks = (int32_t)((x.size() + 31) / 32);
    a->act.q1 = a->q1.data();
    a->act.q1_scale = s;
    a->act.q1_ready = 1;
    a->act.q1_enabled = 1;
    return a;
}

// The integer product in double from the codes: per group sum of code x a
// (plus half the group's activation sum for midrise 4-bit codes), scaled.
static double ref_int_row(const npu_tensor *t, uint64_t r, const std::vector<int> &a, double h,
                          bool mid) {
    // A code q stands for q x scale, or (q + 0.5) x scale when mid is set. The half is added per
    // column here, which equals adding half of the group's activation sum. Example: codes 2 and -1
    // with activations 4 and 6 give 2, and 7 with mid. The activation scale h is common to the row
    // and is applied last.
    const uint64_t G = t->group ? t->group : t->k;
    double acc = 0;
    for (uint64_t g = 0; g < groups_of(t); g++) {
        double d = 0;
        for (uint64_t c = g * G; c < (g + 1) * G && c < t->k; c++) {
            d += (double)code_of(t, r, c) * a[c];
            if (mid) d += 0.5 * a[c];
        }
        acc += (double)t->scales[r * groups_of(t) + g] * d;
    }
    return h * acc;
}

// Largest size of one row's terms, for a tolerance.
static double row_mag(const npu_tensor *t, uint64_t r, const std::vector<double> &a) {
    // Signed terms can cancel to a tiny result while their rounding errors do not, so tolerances
    // are set relative to this sum of absolute terms. The 1 added to each code covers the midrise
    // half step and keeps columns with code 0 in the bound.
    double m = 0;
    for (uint64_t c = 0; c < t->k; c++)
        m += fabs((double)t->scales[r * groups_of(t) + c / (t->group ? t->group : t->k)] *
                  (fabs((double)code_of(t, r, c)) + 1) * a[c]);
    return m;
}

// Writes the low byte first, whatever the byte order of the host.
static void put_u64(std::vector<uint8_t> &b, uint64_t v) {
    for (int i = 0; i < 8; i++) b.push_back((uint8_t)(v >> (8 * i)));
}
// The name field is always 80 bytes, filled up with zeros. A longer name is cut, and a name of 80
// bytes or more leaves no terminating zero.
static void put_name(std::vector<uint8_t> &b, const std::string &name) {
    std::vector<uint8_t> f(80, 0);
    memcpy(f.data(), name.data(), name.size() < 80 ? name.size() : 80);
    b.insert(b.end(), f.begin(), f.end());
}
// The doubles are copied in the host's own byte order, without a count; callers write the count
// before them.
static void put_f64s(std::vector<uint8_t> &b, const std::vector<double> &v) {
    for (double d : v) {
        uint8_t x[8];
        memcpy(x, &d, 8);
        b.insert(b.end(), x, x + 8);
    }
}
static void put_f32(std::vector<uint8_t> &b, float f) {
    uint8_t x[4];
    memcpy(x, &f, 4);
    b.insert(b.end(), x, x + 4);
}

// Every switch this module reads, removed so that a child sees only what
// its case sets.
static EnvList clean_env(const EnvList &extra) {
    static const char *names[] = {
        "ORVEX_NPU_W4", "ORVEX_NPU_W4V", "ORVEX_NPU_W4_ONLY", "ORVEX_NPU_INT8_LAYERS",
        "ORVEX_NPU_W4_GROUP", "ORVEX_NPU_W4_GROUP_FIT", "ORVEX_NPU_W4_SYM", "ORVEX_NPU_W4_CLIP",
        "ORVEX_NPU_W4_MIDRISE", "ORVEX_NPU_RMS", "ORVEX_NPU_AWQ", "ORVEX_NPU_AWQ_LAYERS",
        "ORVEX_NPU_AWQ_ONLY", "ORVEX_NPU_AWQ_MAP", "ORVEX_NPU_AWQ_SIGN", "ORVEX_NPU_AWQ_FLOOR",
        "ORVEX_NPU_AWQ_CLAMP", "ORVEX_NPU_AWQ_WEIGHTMEANS", "ORVEX_AWQ_STATS", "ORVEX_W4_FILE",
        "ORVEX_CALIB", "ORVEX_CALIB_X", "ORVEX_CALIB_N", "ORVEX_NPU_A16", "ORVEX_NPU_OUT8",
        "ORVEX_NPU_CAL", "ORVEX_NPU_CACHE", "ORVEX_NPU_CACHE_STAMP", "ORVEX_THREADS"};
    EnvList e;
    // Each switch is first marked unset, so a value exported in the developer's shell cannot leak
    // into a child.
    for (const char *n : names) e.push_back({n, ORVEX_UNSET});
    // Extra settings are applied in order and a later one replaces an earlier one of the same
    // name. The tests rely on this: mode_env() asks for group 4, and a caller that appends group
    // 32 gets 32.
    for (const auto &p : extra) {
        for (auto &q : e)
            if (q.first == p.first) q.second = p.second;
        // A name outside the list, such as ORVEX_TEST_MODE, is appended once. A later setting of
        // the same name then finds that entry in the loop above and overwrites it.
        bool found = false;
        for (auto &q : e) found |= q.first == p.first;
        if (!found) e.push_back(p);
    }
    // Hands the parent's temporary directory to the child.
    e.push_back({"ORVEX_TEST_DIR", temp_dir()});
    return e;
}

// Checks the exit status with EXPECT, not ASSERT, so the output still reaches the caller, which
// can compare it as well. Both streams are put into the failure text, since a failed assertion
// inside the child is only visible there.
static RunResult child(const std::string &test, const EnvList &env) {
    RunResult r = run_self("NpuQuantChild." + test, clean_env(env));
    EXPECT_EQ(r.status, 0) << test << "\n--- stdout\n" << r.out << "\n--- stderr\n" << r.err;
    return r;
}

static size_t count_of(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
    return n;
}

// GTEST_SKIP returns from the enclosing function, so this must stand directly in the test body. It
// has to come before the ORVEX_TEST_ variables are read: in the parent they may be unset, and a
// std::string made from a null getenv() result is undefined.
#define CHILD_ONLY() \
    if (!in_child()) GTEST_SKIP() << "runs only as a child"

// ---------------------------------------------------------------------------
// Group width

TEST(NpuGroup, WidthTable) {
    // The requested width is g0, and fit asks for a divisor to be searched for. Without fit, a g0
    // that does not divide k falls back to the whole row. With fit, the search goes down from g0
    // to 2: for k = 12 and g0 = 5, 5 fails and 4 divides, so 4 is expected where the unfitted
    // answer is 12.
    struct Case { uint64_t k; int64_t g0; int fit; uint64_t want; };
    const Case cases[] = {
        {2048, 1000, 0, 2048},  // does not divide: one group per row
        {2048, 1000, 1, 512},   // fitted: largest divisor at most 1000
        {2048, 2048, 1, 1024},  // unset (= K) under fit: largest proper divisor
        {2048, 2048, 0, 2048},
        {2048, 128, 0, 128},
        {2048, 128, 1, 128},
        {2039, 2039, 1, 2039},  // prime: K
        {2039, 0, 1, 2039},
        {2039, 64, 1, 2039},    // no divisor in [2, 64]: falls through, 64 does not divide
        {2048, 0, 0, 2048},
        {2048, 0, 1, 1024},
        {2048, -5, 0, 2048},    // negative counts as larger than K
        {2048, -5, 1, 1024},
        {2048, 3000, 1, 1024},
        {2048, 1, 1, 1},        // start 1: falls through, 1 divides
        {12, 5, 0, 12},
        {12, 5, 1, 4},
        {12, 6, 1, 6},
        {6, 4, 1, 3},
        {1, 1, 1, 1},
        {2, 2, 1, 2},           // largest proper divisor of 2 at least 2: none
        {0, 0, 0, 0},
        {0, 7, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("k " + std::to_string(c.k) + " g0 " + std::to_string(c.g0) + " fit " +
                     std::to_string(c.fit));
        EXPECT_EQ(npu_group_width(c.k, c.g0, c.fit), c.want);
    }
}

// ---------------------------------------------------------------------------
// The quantiser on hand-made rows

struct QCase {
    // This label does two jobs: mode_env() turns it into switches for the child, and the child
    // uses it to pick its own rows from the table.
    const char *mode;
    std::vector<float> x;          // one row, f32
    // One scale per group, so the length also states how many groups the row must be split into.
    std::vector<float> scales;
    std::vector<int> codes;
};

// The child runs with group width 4, so a row of 8 has two groups and a row of 3 falls back to
// one. In the first case the scale is 6 / -8 = -0.75; then 1 gives -1.33, rounded to -1, and -2
// gives 2.67, rounded to 3. With equal magnitudes of 2, the second value would need code +8 and is
// clamped to 7. In the last case, the full scale has error 3 x 0.01 = 0.03, while the next
// candidate, 0.975, already loses 0.04 on the -8 alone.
static std::vector<QCase> quant_cases() {
    return {
        // 4-bit asymmetric: the extreme lands on -8 whatever its sign.
        {"w4", {6, 1, -2, 0}, {-0.75f}, {-8, -1, 3, 0}},
        {"w4", {-6, 3, 0, 1.5f}, {0.75f}, {-8, 4, 0, 2}},
        // Equal magnitudes: the first in column order decides the sign.
        {"w4", {2, -2, 1, 0}, {-0.25f}, {-8, 7, -4, 0}},
        {"w4", {-2, 2, 1, 0}, {0.25f}, {-8, 7, 4, 0}},
        {"w4", {0, 0, 0, 0}, {0.0f}, {0, 0, 0, 0}},
        {"w4", {6, 1, -2, 0, 0, 0, 0, 0}, {-0.75f, 0.0f}, {-8, -1, 3, 0, 0, 0, 0, 0}},
        {"w4", {1, -8, 4}, {1.0f}, {1, -8, 4}},  // K = 3: one group of 3
        // 8-bit: scale amax / 127, ties to even.
        {"w8", {127, -63.5f, 1, 0}, {1.0f}, {127, -64, 1, 0}},
        {"w8", {-254, 1, 3, 0.5f}, {2.0f}, {-127, 0, 2, 0}},
        {"w8", {0, 0, 0, 0}, {0.0f}, {0, 0, 0, 0}},
        // Symmetric 4-bit: amax / 7, codes -7..7.
        {"w4sym", {7, -3.5f, 1, 0}, {1.0f}, {7, -4, 1, 0}},
        {"w4sym", {-14, 14, 3, 0}, {2.0f}, {-7, 7, 2, 0}},
        // Midrise 4-bit: amax / 7.5, code = round(x / s - 0.5).
        {"w4mid", {7.5f, -7.5f, 0.1f, 3}, {1.0f}, {7, -8, 0, 2}},
        {"w4mid", {-15, 15, 0, 1}, {2.0f}, {-8, 7, 0, 0}},
        // Clip search: the unshrunk scale wins here ...
        {"w4clip", {-8, 0.9f, 0.9f, 0.9f}, {1.0f}, {-8, 1, 1, 1}},
    };
}

// ... and a shrunk one here: forty values at 2.5 and one outlier at -8
// prefer 0.85 (candidate 6), which puts the 2.5s on code 3.
static QCase clip_shrinks() {
    // The unshrunk scale is 1, where each 2.5 rounds to the even code 2 and loses 0.25, 10 in
    // total. At 0.85 each 2.5 becomes 2.55, together 0.1, and -8 is clamped to -6.8 for 1.44, so
    // 1.54 in total. The neighbours 0.875 and 0.825 cost about 1.63 and 1.99.
    QCase c{"w4clip", {-8}, {(1.0f - 6.0f * 0.025f) * 1.0f}, {-8}};
    for (int i = 0; i < 40; i++) {
        c.x.push_back(2.5f);
        c.codes.push_back(3);
    }
    return c;
}

// Eight bits is the width without any switch, so w8 adds none. The group width is set there too,
// which lets the tests see that 8-bit tensors keep one scale per row regardless.
static EnvList mode_env(const std::string &mode) {
    EnvList e = {{"ORVEX_NPU_W4_GROUP", "4"}};
    if (mode != "w8") e.push_back({"ORVEX_NPU_W4", "1"});
    if (mode == "w4sym") e.push_back({"ORVEX_NPU_W4_SYM", "1"});
    if (mode == "w4mid") e.push_back({"ORVEX_NPU_W4_MIDRISE", "1"});
    if (mode == "w4clip") e.push_back({"ORVEX_NPU_W4_CLIP", "1"});
    return e;
}

TEST(NpuQuantChild, Table) {
    CHILD_ONLY();
    const std::string mode = getenv("ORVEX_TEST_MODE");
    std::vector<QCase> cases = quant_cases();
    cases.push_back(clip_shrinks());
    for (const QCase &c : cases) {
        // The switches were chosen by the parent for one mode, so only that mode's rows can be
        // checked in this process.
        if (mode != c.mode) continue;
        const uint64_t K = c.x.size();
        SCOPED_TRACE(mode + " K " + std::to_string(K) + " x0 " + std::to_string(c.x[0]));
        // The clip search case needs all 41 values in one group, because the outlier must compete
        // with the forty equal values for the same scale.
        if (K == 41) setenv("ORVEX_NPU_W4_GROUP", "41", 1);  // read at each build
        auto w = make_weight("blk.0.ffn_up.weight", TT_F32, K, 1, c.x);
        npu_tensor t;
        ASSERT_EQ(npu_tensor_build(&t, &w->info), 0);
        EXPECT_EQ(t.int4, mode == "w8" ? 0u : 1u);
        EXPECT_EQ(t.rows, 1u);
        EXPECT_EQ(t.k, K);
        // ASSERT is needed here, since the loop below indexes the scales by the expected group
        // count.
        ASSERT_EQ(groups_of(&t), c.scales.size());
        for (size_t g = 0; g < c.scales.size(); g++) EXPECT_FLOAT_EQ(t.scales[g], c.scales[g]);
        int sum = 0;
        for (uint64_t j = 0; j < K; j++) {
            EXPECT_EQ(code_of(&t, 0, j), c.codes[j]) << "column " << j;
            sum += c.codes[j];
        }
        // The stored sum is over the plain codes, so in midrise mode it does not include the half
        // steps.
        EXPECT_EQ(t.row_sums[0], sum);
        EXPECT_EQ(t.awq, nullptr);
        EXPECT_EQ(t.awq_hash, 0u);
        EXPECT_STREQ(t.name, "blk.0.ffn_up.weight");
        if (t.int4 && K % 2) {
            EXPECT_EQ(npu_q_stride_t(&t), (K + 1) / 2);
            // With an odd K the last byte holds one code in its low nibble. For K = 3 that is byte
            // 1, whose high nibble must be zero so that the stored bytes are the same from build
            // to build.
            EXPECT_EQ((uint8_t)t.codes[K / 2] >> 4, 0) << "pad nibble";
        }
        npu_tensor_free(&t);
        // Freeing must also clear the record, so that a stale one reads as empty and does not
        // point at released memory.
        EXPECT_EQ(t.codes, nullptr);
        EXPECT_EQ(t.rows, 0u);
        // The width is read at each build, so the 41 set above would carry over into the next
        // case; this puts back the 4 that the table assumes.
        unsetenv("ORVEX_NPU_W4_GROUP");
        setenv("ORVEX_NPU_W4_GROUP", "4", 1);
    }
}

// One child per mode, so that no switch of one mode is still set while another is tested.
TEST(NpuQuant, ModesTable) {
    for (const char *mode : {"w8", "w4", "w4sym", "w4mid", "w4clip"}) {
        SCOPED_TRACE(mode);
        EnvList e = mode_env(mode);
        e.push_back({"ORVEX_TEST_MODE", mode});
        child("Table", e);
    }
}

// ---------------------------------------------------------------------------
// Properties over the readable types

// The chosen clip scale against every candidate, in double here.
static void check_clip_choice(const std::vector<double> &x, float s0, float chosen) {
    // Starting from the unshrunk scale settles the all-zero group: s0 is 0, each candidate is
    // skipped, and 0 is the expected answer.
    float best = s0;
    double best_e = -1;
    // The 21 candidates run from the full scale down to half of it in steps of 2.5 percent.
    // Clipping the outlier costs more with each step while the small values gain resolution.
    for (int l = 0; l <= 20; l++) {
        float c = (1.0f - (float)l * 0.025f) * s0;
        if (c == 0.0f) continue;
        double e = 0;
        for (double v : x) {
            // The quotient is formed in float so that values close to a rounding boundary get the
            // same code as in the runtime. Only the error is summed in double.
            long q = lrintf((float)v / c);
            q = q < -8 ? -8 : q > 7 ? 7 : q;
            e += (v - (double)q * c) * (v - (double)q * c);
        }
        // A strict comparison keeps the earlier candidate on a tie, which is the larger scale.
        if (best_e < 0 || e < best_e) {
            best_e = e;
            best = c;
        }
    }
    // Exact equality is possible because the winning candidate is built with the same float
    // expression, not approximated.
    EXPECT_EQ(chosen, best);
}

TEST(NpuQuantChild, Properties) {
    CHILD_ONLY();
    // Four threads make the second build below really share its rows out, which gives the
    // comparison with the serial build its meaning.
    orvex_threads_start(4);
    const std::string mode = getenv("ORVEX_TEST_MODE");
    const bool int4 = mode != "w8";
    const bool mid = mode == "w4mid";
    // Asymmetric, clip and midrise codes use the full range -8..7. The symmetric modes leave out
    // the lowest value, so they stop at -7 or -127.
    const int lo = !int4 ? -127 : mode == "w4sym" ? -7 : -8;
    const int hi = !int4 ? 127 : 7;
    // Each K is a whole number of blocks of its type. The last case, K = 33, is both odd and not
    // divisible by the group width of 32, so it covers the pad nibble and the single-group
    // fallback together.
    struct TCase { uint32_t type; uint64_t k; uint64_t rows; };
    const TCase types[] = {{TT_F32, 96, 13}, {TT_F16, 64, 17}, {TT_BF16, 64, 9},
                           {TT_Q4_0, 128, 37}, {TT_Q4_1, 96, 21}, {TT_Q8_0, 256, 40},
                           {TT_Q6_K, 256, 11}, {TT_F32, 33, 5}};
    for (const TCase &tc : types) {
        SCOPED_TRACE(mode + " " + std::to_string(tc.type) + " K " + std::to_string(tc.k));
        auto w = make_weight("blk.2.attn_q.weight", tc.type, tc.k, tc.rows,
                             random_values(tc.k * tc.rows, 3.0f));
        // Serial (ORVEX_NPU_RMS, read at each build) and pooled builds.
        setenv("ORVEX_NPU_RMS", "1", 1);
        npu_tensor serial;
        ASSERT_EQ(npu_tensor_build(&serial, &w->info), 0);
        // Removed before the second build, because the switch is read per build and would
        // otherwise make this one serial too.
        unsetenv("ORVEX_NPU_RMS");
        npu_tensor t;
        ASSERT_EQ(npu_tensor_build(&t, &w->info), 0);
        const uint64_t stride = npu_q_stride_t(&t);
        EXPECT_EQ(stride, int4 ? (tc.k + 1) / 2 : tc.k);
        // The group width decides how many scales there are, so it must agree before the scale
        // arrays are compared byte by byte. Identical bytes are required: each row is quantised on
        // its own, whichever thread takes it.
        ASSERT_EQ(t.group, serial.group);
        EXPECT_EQ(memcmp(t.codes, serial.codes, tc.rows * stride), 0);
        EXPECT_EQ(memcmp(t.scales, serial.scales, tc.rows * groups_of(&t) * 4), 0);
        EXPECT_EQ(memcmp(t.row_sums, serial.row_sums, tc.rows * 4), 0);
        // The error is measured only in the serial build, so the pooled one must leave it at zero.
        EXPECT_EQ(t.quant_error, 0.0);
        if (!int4) { EXPECT_EQ(t.group, tc.k); }

        const uint64_t G = t.group;
        // A midrise code stands for the middle of its step, half a scale above the code itself.
        const double h = mid ? 0.5 : 0.0;
        double err = 0, ref = 0;
        for (uint64_t r = 0; r < tc.rows; r++) {
            long sum = 0;
            for (uint64_t c = 0; c < tc.k; c++) {
                const int q = code_of(&t, r, c);
                sum += q;
                ASSERT_GE(q, lo);
                ASSERT_LE(q, hi);
                const double x = w->values[r * tc.k + c];
                const double s = t.scales[r * groups_of(&t) + c / G];
                // Reconstruction error against the decoded weight, in double. With a negative
                // scale the code has the opposite sign to the weight, and the product still comes
                // out right.
                const double e = x - ((double)q + h) * s;
                err += e * e;
                ref += x * x;
                // The half-step bound holds only where no clamping took place. Codes at either end
                // of the range are left out, since a clamped weight can lie further away: with
                // scale -0.25, a weight of -2 is stored as 7 and misses by a whole step.
                if (q > lo && q < hi) {
                    EXPECT_LE(fabs(e), fabs(s) / 2 * (1 + 1e-5) + 1e-30)
                        << "row " << r << " col " << c << " x " << x << " q " << q;
                }
            }
            EXPECT_EQ(t.row_sums[r], sum) << "row " << r;
            if (mode == "w4clip") {
                for (uint64_t g = 0; g < groups_of(&t); g++) {
                    std::vector<double> x(w->values.begin() + r * tc.k + g * G,
                                          w->values.begin() + r * tc.k + (g + 1) * G);
                    // Finds the group's largest magnitude with its sign. The strict comparison
                    // keeps the first of equal magnitudes, the same rule the hand-made rows test.
                    float A = 0, M = 0;
                    for (double v : x)
                        if (fabsf((float)v) > M) {
                            M = fabsf((float)v);
                            A = (float)v;
                        }
                    // Multiplying by -1/8 puts the extreme value on code -8: an extreme of -8
                    // gives scale 1, and an extreme of 6 gives -0.75.
                    check_clip_choice(x, A * -0.125f, t.scales[r * groups_of(&t) + g]);
                }
            }
        }
        // The reported error is relative: the root of the summed squared error over the summed
        // squared weights, for the whole tensor and not as a mean of row errors.
        EXPECT_NEAR(serial.quant_error, sqrt(err / ref), 1e-9 * sqrt(err / ref) + 1e-15);
        // q4_0 weights are already on a 4-bit grid that the asymmetric
        // quantiser meets exactly.
        if (tc.type != TT_Q4_0 || !int4 || mode == "w4sym" || mode == "w4mid") {
            EXPECT_GT(serial.quant_error, 0.0);
        }
        npu_tensor_free(&serial);
        npu_tensor_free(&t);
    }
}

TEST(NpuQuant, Properties) {
    for (const char *mode : {"w8", "w4", "w4sym", "w4mid", "w4clip"}) {
        SCOPED_TRACE(mode);
        EnvList e = mode_env(mode);
        e.push_back({"ORVEX_TEST_MODE", mode});
        // Replaces the group width of 4 from mode_env(). At 32 the groups line up with the
        // 32-value blocks of q4_0, so each group of such a tensor comes from a single block scale.
        e.push_back({"ORVEX_NPU_W4_GROUP", "32"});
        child("Properties", e);
    }
}

// ---------------------------------------------------------------------------
// The reference product

TEST(NpuQuantChild, Product) {
    CHILD_ONLY();
    orvex_threads_start(4);
    const std::string mode = getenv("ORVEX_TEST_MODE");
    const bool mid = mode == "w4mid";
    struct PCase { uint32_t type; uint64_t k; uint64_t rows; };
    const PCase cases[] = {{TT_Q8_0, 256, 45}, {TT_Q4_0, 96, 33}, {TT_F32, 35, 20},
                           {TT_F16, 160, 7}};
    for (const PCase &pc : cases) {
        SCOPED_TRACE(mode + " type " + std::to_string(pc.type) + " K " + std::to_string(pc.k));
        // Seven divides 35 into five groups of odd length, so group borders fall inside a byte
        // when the codes are packed.
        if (pc.k == 35) setenv("ORVEX_NPU_W4_GROUP", "7", 1);
        auto w = make_weight("blk.1.ffn_down.weight", pc.type, pc.k, pc.rows,
                             random_values(pc.k * pc.rows, 2.0f));
        npu_tensor t;
        ASSERT_EQ(npu_tensor_build(&t, &w->info), 0);
        // Set back right after the build, so that the next case starts from 32.
        setenv("ORVEX_NPU_W4_GROUP", "32", 1);
        auto a = make_act(random_values(pc.k, 5.0f));
        // Takes the codes without the zero padding that make_act() adds.
        std::vector<int> qa(a->q1.begin(), a->q1.begin() + pc.k);
        std::vector<double> mag(pc.k);
        // Activation sizes in real units, so row_mag() gives a bound in the same units as the
        // output.
        for (uint64_t c = 0; c < pc.k; c++) mag[c] = fabs((double)qa[c]) * a->act.q1_scale;

        std::vector<float> y(pc.rows, 0.0f);
        npu_matvec(&t, &a->act, y.data(), 0, pc.rows);
        for (uint64_t r = 0; r < pc.rows; r++) {
            const double ref = ref_int_row(&t, r, qa, a->act.q1_scale, mid);
            EXPECT_NEAR(y[r], ref, 1e-6 * row_mag(&t, r, mag) + 1e-30) << "row " << r;
        }
        // The pool's built-in row job gives the same bits.
        std::vector<float> yp(pc.rows, -1.0f);
        // The output starts at -1, so a row that no thread wrote would show up in the comparison.
        ASSERT_EQ(orvex_pool_npu_matvec(&t, &a->act, yp.data()), 0);
        // The bits must match, not just the values within a tolerance: a result may not depend on
        // how the rows were divided among threads.
        EXPECT_EQ(memcmp(y.data(), yp.data(), pc.rows * 4), 0);

        // A range writes only its rows.
        std::vector<float> yr(pc.rows, 1234.5f);
        // The last two arguments are the first row and the number of rows, and the output is
        // indexed by the absolute row, so this writes y[5] to y[8]. In the case with 7 rows, the
        // range also runs past the end.
        npu_matvec(&t, &a->act, yr.data(), 5, 4);
        for (uint64_t r = 0; r < pc.rows; r++) {
            if (r >= 5 && r < 9) EXPECT_EQ(yr[r], y[r]) << r;
            else EXPECT_EQ(yr[r], 1234.5f) << r;
        }
        // A range past the end is cut at the last row.
        std::vector<float> ye(pc.rows, 7.0f);
        // Starts two rows before the end and asks for 100. Without the cut this would write beyond
        // the output buffer; the row just before the range must keep its 7.
        npu_matvec(&t, &a->act, ye.data(), pc.rows - 2, 100);
        EXPECT_EQ(ye[pc.rows - 1], y[pc.rows - 1]);
        EXPECT_EQ(ye[pc.rows - 3], 7.0f);

        // The float path (read at each call): codes times the floats.
        setenv("ORVEX_NPU_A16", "1", 1);
        std::vector<float> yf(pc.rows, 0.0f);
        npu_matvec(&t, &a->act, yf.data(), 0, pc.rows);
        unsetenv("ORVEX_NPU_A16");
        const uint64_t G = t.group;
        for (uint64_t r = 0; r < pc.rows; r++) {
            double acc = 0, m = 0;
            for (uint64_t g = 0; g < groups_of(&t); g++) {
                double d = 0;
                for (uint64_t c = g * G; c < (g + 1) * G; c++) {
                    // The same sum as the integer reference, but with the unrounded activation, so
                    // no activation scale is applied at the end.
                    d += (code_of(&t, r, c) + (mid ? 0.5 : 0.0)) * (double)a->x[c];
                    m += fabs((code_of(&t, r, c) + 1.0) * a->x[c] * t.scales[r * groups_of(&t) + g]);
                }
                acc += (double)t.scales[r * groups_of(&t) + g] * d;
            }
            EXPECT_NEAR(yf[r], acc, 1e-6 * m + 1e-30) << "row " << r;
        }
        // An activation of another length gives zeros, never old values.
        auto bad = make_act(random_values(pc.k + 1));
        std::vector<float> yz(pc.rows, 9.0f);
        npu_matvec(&t, &bad->act, yz.data(), 0, pc.rows);
        for (float v : yz) EXPECT_EQ(v, 0.0f);
        npu_tensor_free(&t);
    }
}

TEST(NpuQuant, ProductMatchesCodeReference) {
    for (const char *mode : {"w8", "w4", "w4sym", "w4mid"}) {
        SCOPED_TRACE(mode);
        EnvList e = mode_env(mode);
        e.push_back({"ORVEX_TEST_MODE", mode});
        e.push_back({"ORVEX_NPU_W4_GROUP", "32"});
        child("Product", e);
    }
}

// An 8-bit tensor never gets the midrise half step.
TEST(NpuQuantChild, MidriseSkipsEightBit) {
    CHILD_ONLY();
    // The largest weight is 127, so the scale is 1 and the codes equal the weights; this makes the
    // expected sum easy to read.
    auto w = make_weight("blk.0.ffn_up.weight", TT_F32, 4, 1, {127, -50, 3, 0});
    npu_tensor t;
    ASSERT_EQ(npu_tensor_build(&t, &w->info), 0);
    ASSERT_EQ(t.int4, 0u);
    auto a = make_act({1, 1, 1, 1});
    float y = 0;
    npu_matvec(&t, &a->act, &y, 0, 1);
    // Scale 1, activation codes 127 with scale 1/127: the plain sum 80,
    // and no 0.5 x 4 x 127 / 127 added.
    EXPECT_FLOAT_EQ(y, 80.0f);
    npu_tensor_free(&t);
}

TEST(NpuQuant, MidriseSkipsEightBit) { child("MidriseSkipsEightBit", {{"ORVEX_NPU_W4_MIDRISE", "1"}}); }

// ---------------------------------------------------------------------------
// Width, group and packing switches

TEST(NpuQuantChild, Width) {
    CHILD_ONLY();
    const int want_q = atoi(getenv("ORVEX_TEST_PACKED"));
    // This is an answer for the whole process and not for one tensor. Under ORVEX_NPU_W4_ONLY it
    // is 0 although some tensors have 4 bits, and under ORVEX_NPU_INT8_LAYERS it is 1 although
    // some have 8. Code that holds a tensor should use npu_q_stride_t().
    EXPECT_EQ(npu_q_packed(), want_q);
    // Five columns take 3 bytes when packed and 5 when not.
    EXPECT_EQ(npu_q_stride(5), want_q ? 3u : 5u);
    // The names cover two layers of different blocks, a tensor with no layer number, a K with many
    // divisors, and the prime 2039, which can only be one group.
    struct Case { const char *name; uint64_t k; };
    const Case cases[] = {{"blk.1.attn_q.weight", 64}, {"blk.3.ffn_up.weight", 64},
                          {"output.weight", 64}, {"blk.1.ffn_gate.weight", 2048},
                          {"blk.5.ffn_down.weight", 2039}};
    std::string got;
    for (const Case &c : cases) {
        auto w = make_weight(c.name, TT_F32, c.k, 1, random_values(c.k));
        npu_tensor t;
        ASSERT_EQ(npu_tensor_build(&t, &w->info), 0);
        // The results are collected in one string as name=width/group, so a failure shows the
        // outcome for all the tensors at once. The trailing space is part of the expected text.
        got += std::string(c.name) + "=" + (t.int4 ? "4" : "8") + "/" + std::to_string(t.group) +
               " ";
        if (!t.int4) { EXPECT_EQ(t.group, c.k); }
        npu_tensor_free(&t);
    }
    EXPECT_EQ(got, getenv("ORVEX_TEST_WANT"));
}

TEST(NpuQuant, WidthAndGroupSwitches) {
    struct Case { EnvList env; int packed; std::string want; };
    const std::string all8 =
        "blk.1.attn_q.weight=8/64 blk.3.ffn_up.weight=8/64 output.weight=8/64 "
        "blk.1.ffn_gate.weight=8/2048 blk.5.ffn_down.weight=8/2039 ";
    // Expected results for each set of switches. A layer range applies only to names with a layer
    // number, so output.weight stays at 4 bits under 1-3. A range that does not parse changes
    // nothing. A group of 1000 does not divide any of these widths and gives whole rows, until the
    // fit switch lowers it to 32 for K = 64 and to 512 for K = 2048.
    const Case cases[] = {
        {{}, 0, all8},
        {{{"ORVEX_NPU_W4", "0"}}, 0, all8},
        {{{"ORVEX_NPU_W4", ""}}, 0, all8},
        {{{"ORVEX_NPU_W4", "1"}},
         1,
         "blk.1.attn_q.weight=4/64 blk.3.ffn_up.weight=4/64 output.weight=4/64 "
         "blk.1.ffn_gate.weight=4/2048 blk.5.ffn_down.weight=4/2039 "},
        {{{"ORVEX_NPU_W4V", "yes"}, {"ORVEX_NPU_W4_GROUP", "16"}},
         1,
         "blk.1.attn_q.weight=4/16 blk.3.ffn_up.weight=4/16 output.weight=4/16 "
         "blk.1.ffn_gate.weight=4/16 blk.5.ffn_down.weight=4/2039 "},
        {{{"ORVEX_NPU_W4", "1"}, {"ORVEX_NPU_W4_ONLY", "ffn"}},
         0,
         "blk.1.attn_q.weight=8/64 blk.3.ffn_up.weight=4/64 output.weight=8/64 "
         "blk.1.ffn_gate.weight=4/2048 blk.5.ffn_down.weight=4/2039 "},
        {{{"ORVEX_NPU_W4", "1"}, {"ORVEX_NPU_INT8_LAYERS", "1-3"}},
         1,
         "blk.1.attn_q.weight=8/64 blk.3.ffn_up.weight=8/64 output.weight=4/64 "
         "blk.1.ffn_gate.weight=8/2048 blk.5.ffn_down.weight=4/2039 "},
        {{{"ORVEX_NPU_W4", "1"}, {"ORVEX_NPU_INT8_LAYERS", "5"}},
         1,
         "blk.1.attn_q.weight=4/64 blk.3.ffn_up.weight=4/64 output.weight=4/64 "
         "blk.1.ffn_gate.weight=4/2048 blk.5.ffn_down.weight=8/2039 "},
        {{{"ORVEX_NPU_W4", "1"}, {"ORVEX_NPU_INT8_LAYERS", "x"}},
         1,
         "blk.1.attn_q.weight=4/64 blk.3.ffn_up.weight=4/64 output.weight=4/64 "
         "blk.1.ffn_gate.weight=4/2048 blk.5.ffn_down.weight=4/2039 "},
        {{{"ORVEX_NPU_W4", "1"}, {"ORVEX_NPU_W4_GROUP", "1000"}},
         1,
         "blk.1.attn_q.weight=4/64 blk.3.ffn_up.weight=4/64 output.weight=4/64 "
         "blk.1.ffn_gate.weight=4/2048 blk.5.ffn_down.weight=4/2039 "},
        {{{"ORVEX_NPU_W4", "1"}, {"ORVEX_NPU_W4_GROUP", "1000"}, {"ORVEX_NPU_W4_GROUP_FIT", "1"}},
         1,
         "blk.1.attn_q.weight=4/32 blk.3.ffn_up.weight=4/32 output.weight=4/32 "
         "blk.1.ffn_gate.weight=4/512 blk.5.ffn_down.weight=4/2039 "},
        {{{"ORVEX_NPU_W4", "1"}, {"ORVEX_NPU_W4_GROUP_FIT", "1"}},
         1,
         "blk.1.attn_q.weight=4/32 blk.3.ffn_up.weight=4/32 output.weight=4/32 "
         "blk.1.ffn_gate.weight=4/1024 blk.5.ffn_down.weight=4/2039 "},
        // Cut to a signed 32-bit value: 2^32 + 16 is 16.
        {{{"ORVEX_NPU_W4", "1"}, {"ORVEX_NPU_W4_GROUP", "4294967312"}},
         1,
         "blk.1.attn_q.weight=4/16 blk.3.ffn_up.weight=4/16 output.weight=4/16 "
         "blk.1.ffn_gate.weight=4/16 blk.5.ffn_down.weight=4/2039 "},
        {{{"ORVEX_NPU_W4", "1"}, {"ORVEX_NPU_W4_GROUP", "-16"}},
         1,
         "blk.1.attn_q.weight=4/64 blk.3.ffn_up.weight=4/64 output.weight=4/64 "
         "blk.1.ffn_gate.weight=4/2048 blk.5.ffn_down.weight=4/2039 "},
    };
    for (const Case &c : cases) {
        std::string trace;
        for (const auto &p : c.env) trace += p.first + "=" + p.second + " ";
        SCOPED_TRACE(trace);
        EnvList e = c.env;
        e.push_back({"ORVEX_TEST_PACKED", std::to_string(c.packed)});
        e.push_back({"ORVEX_TEST_WANT", c.want});
        child("Width", e);
    }
}

// ---------------------------------------------------------------------------
// AWQ factors

// Factors computed here from statistics, as the rule gives them.
static std::vector<float> awq_oracle(const std::vector<double> &stat, uint64_t rows,
                                     double alpha, double sign = -1, double f = 0.001,
                                     double C = 6) {
    const size_t K = stat.size();
    double total = 0;
    for (double s : stat) total += s;
    // The floor is a fraction f of the mean over all columns. It lifts columns that were hardly
    // active, and with a negative exponent it keeps a column of zeros from becoming infinite.
    const double floor_v = total / ((double)rows * K) * f;
    std::vector<double> u(K);
    double ls = 0;
    for (size_t j = 0; j < K; j++) {
        // Example with alpha 0.5 and the default sign: means of 1 and 4 give 1 and 0.5. Their
        // geometric mean is 0.707, so the factors are 1.414 and 0.707. The row count divides the
        // floor and the means alike, so it cancels in that last step.
        u[j] = pow(std::max(floor_v, stat[j] / rows), sign * alpha);
        ls += log(u[j]);
    }
    // Dividing by the geometric mean centres the factors around 1. It is formed through logarithms
    // because a direct product over thousands of columns could overflow or vanish.
    const double gm = exp(ls / K);
    std::vector<float> out(K);
    // The clamp comes after the normalising, so each factor lies in [1/C, C], but their geometric
    // mean may then differ from 1.
    for (size_t j = 0; j < K; j++) out[j] = (float)std::min(C, std::max(1 / C, u[j] / gm));
    return out;
}

static uint64_t hash_oracle(const std::vector<float> &f) {
    // Folds in the bit pattern of each factor as one 32-bit word, xor before multiply. Two factors
    // that differ only in the last bit therefore give different input, and so does another column
    // order.
    uint64_t h = 0x14650fb0739d0383ull;
    for (float v : f) {
        uint32_t b;
        memcpy(&b, &v, 4);
        h ^= b;
        h *= 0x100000001b3ull;
    }
    return h;
}

static std::vector<double> awq_stats(uint64_t K) {
    std::vector<double> s(K);
    // One column in seven can be up to about twenty times larger, so that the factors spread and
    // some reach the clamp. The 0.05 keeps each statistic above zero.
    for (uint64_t j = 0; j < K; j++) s[j] = 0.05 + fabs(rnd()) * (j % 7 == 0 ? 20 : 1);
    return s;
}

// That is 54 groups of 96; group 42 covers columns 4032 to 4127 and so straddles column 4096. The
// number is also a multiple of 32, which the q8_0 weights need.
static const uint64_t kAwqK = 5184;  // groups of 96 cross the product's 4096-column tiles
static const uint64_t kAwqRows = 24;

// Writes the statistics file the AWQ cases read: a record of the right
// name and a wrong count, one of another name, then the right one.
static std::string write_stats_file(const std::string &name, const std::vector<double> &stat) {
    // A record is an 80-byte name, a 64-bit count and that many doubles. The reader must step over
    // each decoy by the decoy's own count, and must match the count as well as the name. Had it
    // used a decoy, its constant columns would make all the factors equal.
    std::vector<uint8_t> b;
    put_name(b, name);
    put_u64(b, stat.size() + 1);
    put_f64s(b, std::vector<double>(stat.size() + 1, 99.0));
    put_name(b, "blk.7.other.weight");
    put_u64(b, stat.size());
    put_f64s(b, std::vector<double>(stat.size(), 55.0));
    put_name(b, name);
    put_u64(b, stat.size());
    put_f64s(b, stat);
    return write_temp("stats.awq", b);
}

TEST(NpuQuantChild, AwqFromFile) {
    CHILD_ONLY();
    orvex_threads_start(3);
    // A fixed seed, then statistics, weights and activation in this order: changing the order
    // changes the data of the case.
    g_seed = 99;
    const std::string name = "blk.3.ffn_up.weight";
    const std::vector<double> stat = awq_stats(kAwqK);
    auto w = make_weight(name, TT_Q8_0, kAwqK, kAwqRows, random_values(kAwqK * kAwqRows, 2));
    setenv("ORVEX_AWQ_STATS", write_stats_file(name, stat).c_str(), 1);
    const char *sg = getenv("ORVEX_NPU_AWQ_SIGN");
    const char *fl = getenv("ORVEX_NPU_AWQ_FLOOR");
    const char *cl = getenv("ORVEX_NPU_AWQ_CLAMP");
    const double f = fl ? atof(fl) : 0.001;
    double C = cl ? atof(cl) : 6;
    // Mirrors how bad settings are treated: a clamp of 0 or less becomes 2, and a floor outside
    // (0, 1) falls back to 0.001. The case with floor 1.5 and clamp 0 runs through both.
    if (C <= 0) C = 2;
    const std::vector<float> want = awq_oracle(stat, kAwqRows, atof(getenv("ORVEX_TEST_ALPHA")),
                                               sg && *sg == '+' ? 1 : -1,
                                               f > 0 && f < 1 ? f : 0.001, C);
    npu_tensor t;
    ASSERT_EQ(npu_tensor_build(&t, &w->info), 0);
    ASSERT_NE(t.awq, nullptr);
    ASSERT_EQ(t.int4, 1u);
    for (uint64_t j = 0; j < kAwqK; j++) {
        EXPECT_FLOAT_EQ(t.awq[j], want[j]) << j;
        EXPECT_GE(t.awq[j], (float)(1 / C) * 0.99999f);
        EXPECT_LE(t.awq[j], (float)C * 1.00001f);
    }
    // The hash is taken over the tensor's own factors, because those may differ from the computed
    // ones in the last bit and a hash allows no tolerance.
    EXPECT_EQ(t.awq_hash, hash_oracle(std::vector<float>(t.awq, t.awq + kAwqK)));

    // The codes quantise W / factor.
    const uint64_t G = t.group;
    for (uint64_t r = 0; r < kAwqRows; r++)
        for (uint64_t c = 0; c < kAwqK; c++) {
            const int q = code_of(&t, r, c);
            // Codes at the ends of the range may be clamped, so the half-step bound does not apply
            // to them.
            if (q <= -8 || q >= 7) continue;
            const double x = w->values[r * kAwqK + c] / t.awq[c];
            const double s = t.scales[r * groups_of(&t) + c / G];
            ASSERT_LE(fabs(x - q * s), fabs(s) / 2 * (1 + 1e-5)) << r << " " << c;
        }

    // The product quantises x x factor and equals the code reference; the
    // factors cancel, so it stays near the float product.
    auto a = make_act(random_values(kAwqK, 3));
    // The activation is multiplied by the factors before it is quantised, so its scale comes from
    // the largest product. The ready-made codes in the record were scaled without factors and
    // cannot be used here.
    float h = 0;
    for (uint64_t j = 0; j < kAwqK; j++) h = fmaxf(h, fabsf(a->x[j] * t.awq[j]));
    h /= 127.0f;
    std::vector<int> qa(kAwqK);
    std::vector<double> mag(kAwqK);
    for (uint64_t j = 0; j < kAwqK; j++) {
        long q = lrintf(a->x[j] * t.awq[j] / h);
        qa[j] = (int)(q < -127 ? -127 : q > 127 ? 127 : q);
        mag[j] = fabs((double)qa[j]) * h;
    }
    std::vector<float> y(kAwqRows, 5.0f);
    npu_matvec(&t, &a->act, y.data(), 0, kAwqRows);
    std::vector<float> yp(kAwqRows, 6.0f);
    ASSERT_EQ(orvex_pool_npu_matvec(&t, &a->act, yp.data()), 0);
    EXPECT_EQ(memcmp(y.data(), yp.data(), sizeof(float) * kAwqRows), 0);
    for (uint64_t r = 0; r < kAwqRows; r++) {
        // Compares with the exact sum over the codes, so the tolerance only has to cover float
        // rounding.
        EXPECT_NEAR(y[r], ref_int_row(&t, r, qa, h, false), 1e-6 * row_mag(&t, r, mag)) << r;
        double exact = 0, m = 0;
        for (uint64_t c = 0; c < kAwqK; c++) {
            exact += (double)w->values[r * kAwqK + c] * a->x[c];
            m += fabs((double)w->values[r * kAwqK + c] * a->x[c]);
        }
        // Compares with the unquantised product, so the bound is loose: a tenth of the summed term
        // sizes. Factors applied on one side only would not cancel.
        EXPECT_NEAR(y[r], exact, 0.1 * m) << r;
    }
    npu_tensor_free(&t);
    EXPECT_EQ(t.awq, nullptr);
}

TEST(NpuQuant, AwqFactorsFromStatistics) {
    struct Case { EnvList env; const char *alpha; };
    // The tensor under test is blk.3.ffn_up.weight, and alpha is the value expected to be in force
    // for it. In the case with noeq and =1, those two entries have no usable pattern and are
    // passed over; up=0.25 then applies even though ORVEX_NPU_AWQ_ONLY names another kind of
    // tensor.
    const Case cases[] = {
        {{{"ORVEX_NPU_AWQ", "0.5"}}, "0.5"},
        {{{"ORVEX_NPU_AWQ", "0.7"}, {"ORVEX_NPU_AWQ_SIGN", "+"}}, "0.7"},
        {{{"ORVEX_NPU_AWQ", "1"}, {"ORVEX_NPU_AWQ_FLOOR", "0.5"}, {"ORVEX_NPU_AWQ_CLAMP", "3"}},
         "1"},
        {{{"ORVEX_NPU_AWQ", "2"}, {"ORVEX_NPU_AWQ_FLOOR", "1.5"}, {"ORVEX_NPU_AWQ_CLAMP", "0"}},
         "2"},
        // The map sets alpha for the first pattern found in the name.
        {{{"ORVEX_NPU_AWQ_MAP", "attn_q=0.5,ffn=0.3"}}, "0.3"},
        {{{"ORVEX_NPU_AWQ", "0.9"}, {"ORVEX_NPU_AWQ_ONLY", "attn"}, {"ORVEX_NPU_AWQ_MAP", "noeq,=1,up=0.25"}},
         "0.25"},
        {{{"ORVEX_NPU_AWQ", "0.4"}, {"ORVEX_NPU_AWQ_LAYERS", "2-4"}}, "0.4"},
    };
    for (const Case &c : cases) {
        std::string trace;
        for (const auto &p : c.env) trace += p.first + "=" + p.second + " ";
        SCOPED_TRACE(trace);
        EnvList e = c.env;
        e.push_back({"ORVEX_NPU_W4", "1"});
        e.push_back({"ORVEX_NPU_W4_GROUP", "96"});
        e.push_back({"ORVEX_TEST_ALPHA", c.alpha});
        child("AwqFromFile", e);
    }
}

// Builds the named tensors and prints, per tensor, whether it has factors.
TEST(NpuQuantChild, AwqWhich) {
    CHILD_ONLY();
    const uint64_t K = 64, rows = 4;
    std::string names = getenv("ORVEX_TEST_NAMES");
    std::string stats_mode = getenv("ORVEX_TEST_STATS") ? getenv("ORVEX_TEST_STATS") : "";
    std::vector<uint8_t> file;
    size_t p = 0;
    std::vector<std::string> list;
    // Splits the comma list by hand; the last name has no comma after it and ends at the end of
    // the string.
    while (p < names.size()) {
        size_t q = names.find(',', p);
        if (q == std::string::npos) q = names.size();
        list.push_back(names.substr(p, q - p));
        p = q + 1;
    }
    for (const auto &n : list) {
        put_name(file, n);
        if (stats_mode == "lying") {
            // Besides being too large for the file, this count times 8 bytes is 2^64, which wraps
            // to 0 in 64-bit arithmetic. A size check that multiplies first would let it through.
            put_u64(file, 1ull << 61);  // more than the file holds
            continue;
        }
        put_u64(file, K);
        // All columns get the same value, so the computed factors are all 1. Such a tensor still
        // counts as having factors, which is all this test asks.
        put_f64s(file, std::vector<double>(K, stats_mode == "zero" ? 0.0 : 1.0 + n.size()));
    }
    // In the mode without statistics the variable stays unset, so there is no file to open.
    if (stats_mode != "none") setenv("ORVEX_AWQ_STATS", write_temp("w.awq", file).c_str(), 1);
    std::string out;
    for (const auto &n : list) {
        auto w = make_weight(n, TT_F32, K, rows, random_values(K * rows));
        npu_tensor t;
        ASSERT_EQ(npu_tensor_build(&t, &w->info), 0);
        out += n + (t.awq ? "=awq " : "=plain ");
        if (!t.awq) { EXPECT_EQ(t.awq_hash, 0u); }
        if (!t.int4) { EXPECT_EQ(t.group, K); }
        npu_tensor_free(&t);
    }
    printf("%s\n", out.c_str());
}

TEST(NpuQuant, AwqWhichTensors) {
    const std::string declining =
        "orvex: AWQ is on but no activation statistics were found (first: blk.1.attn_q.weight) "
        "-- DECLINING it. The fallback measured 40% WORSE than leaving AWQ off. Record them with "
        "ORVEX_CALIB=<file>, then point ORVEX_AWQ_STATS at it or leave it beside the gguf as "
        "<model>.gguf.awq.\n";
    const std::string eight =
        "orvex: ORVEX_NPU_AWQ is a four bit method and these weights are 8 bit -- ignoring it. "
        "It measured worse at eight bits even where it is applied correctly.\n";
    const std::string means =
        "orvex: AWQ from the column means of the WEIGHTS, which measured 40% worse than off. "
        "This is a control, not a setting.\n";
    const std::string zero =
        "orvex: the AWQ statistics of blk.1.attn_q.weight give no usable column factors -- "
        "DECLINING AWQ for it\n";
    struct Case { EnvList env; std::string stats; std::string want; std::string err; };
    const std::string names = "blk.1.attn_q.weight,blk.3.ffn_up.weight,output.weight";
    const std::string w4 = "1";
    // Standard error is compared as a whole, so each expected message must appear exactly once
    // although three tensors are built. A layer range leaves out layer 1 but not output.weight,
    // which has no layer number. An empty ORVEX_NPU_AWQ_ONLY restricts nothing, and a map entry
    // switches the method on for its tensors even when the general value is 0.
    const Case cases[] = {
        {{{"ORVEX_NPU_W4", w4}, {"ORVEX_NPU_AWQ", "0.5"}}, "ok",
         "blk.1.attn_q.weight=awq blk.3.ffn_up.weight=awq output.weight=awq ", ""},
        // An 8-bit tensor never carries factors; the note is said once.
        {{{"ORVEX_NPU_AWQ", "0.5"}}, "ok",
         "blk.1.attn_q.weight=plain blk.3.ffn_up.weight=plain output.weight=plain ", eight},
        {{{"ORVEX_NPU_AWQ_MAP", "ffn=0.5"}}, "ok",
         "blk.1.attn_q.weight=plain blk.3.ffn_up.weight=plain output.weight=plain ", eight},
        {{{"ORVEX_NPU_W4", w4}, {"ORVEX_NPU_AWQ", "0.5"}, {"ORVEX_NPU_AWQ_LAYERS", "2-4"}}, "ok",
         "blk.1.attn_q.weight=plain blk.3.ffn_up.weight=awq output.weight=awq ", ""},
        {{{"ORVEX_NPU_W4", w4}, {"ORVEX_NPU_AWQ", "0.5"}, {"ORVEX_NPU_AWQ_ONLY", "ffn"}}, "ok",
         "blk.1.attn_q.weight=plain blk.3.ffn_up.weight=awq output.weight=plain ", ""},
        {{{"ORVEX_NPU_W4", w4}, {"ORVEX_NPU_AWQ", "0.5"}, {"ORVEX_NPU_AWQ_ONLY", ""}}, "ok",
         "blk.1.attn_q.weight=awq blk.3.ffn_up.weight=awq output.weight=awq ", ""},
        {{{"ORVEX_NPU_W4", w4}, {"ORVEX_NPU_AWQ", "0"}, {"ORVEX_NPU_AWQ_MAP", "output=0.5"}}, "ok",
         "blk.1.attn_q.weight=plain blk.3.ffn_up.weight=plain output.weight=awq ", ""},
        // No statistics: declined, said once, the builds succeed.
        {{{"ORVEX_NPU_W4", w4}, {"ORVEX_NPU_AWQ", "0.5"}}, "none",
         "blk.1.attn_q.weight=plain blk.3.ffn_up.weight=plain output.weight=plain ", declining},
        {{{"ORVEX_NPU_W4", w4}, {"ORVEX_NPU_AWQ", "0.5"}}, "lying",
         "blk.1.attn_q.weight=plain blk.3.ffn_up.weight=plain output.weight=plain ", declining},
        {{{"ORVEX_NPU_W4", w4}, {"ORVEX_NPU_AWQ", "0.5"}, {"ORVEX_NPU_AWQ_WEIGHTMEANS", "1"}},
         "none", "blk.1.attn_q.weight=awq blk.3.ffn_up.weight=awq output.weight=awq ", means},
        // Statistics that sum to zero say nothing about the columns.
        {{{"ORVEX_NPU_W4", w4}, {"ORVEX_NPU_AWQ", "0.5"}}, "zero",
         "blk.1.attn_q.weight=plain blk.3.ffn_up.weight=plain output.weight=plain ", zero},
    };
    for (const Case &c : cases) {
        std::string trace = c.stats + " ";
        for (const auto &p : c.env) trace += p.first + "=" + p.second + " ";
        SCOPED_TRACE(trace);
        EnvList e = c.env;
        e.push_back({"ORVEX_TEST_NAMES", names});
        e.push_back({"ORVEX_TEST_STATS", c.stats});
        RunResult r = child("AwqWhich", e);
        EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), c.want + "\n");  // gtest's lines follow
        EXPECT_EQ(r.err, c.err);
    }
}

// The weight-means control: factors from the column means of |W|.
TEST(NpuQuantChild, AwqWeightMeans) {
    CHILD_ONLY();
    const uint64_t K = 128, rows = 6;
    auto w = make_weight("blk.0.ffn_gate.weight", TT_Q8_0, K, rows, random_values(K * rows, 4));
    // Summed over the decoded weights and not the random input, because the runtime sees only the
    // stored q8_0 bytes.
    std::vector<double> stat(K, 0.0);
    for (uint64_t r = 0; r < rows; r++)
        for (uint64_t c = 0; c < K; c++) stat[c] += fabs((double)w->values[r * K + c]);
    npu_tensor t;
    ASSERT_EQ(npu_tensor_build(&t, &w->info), 0);
    ASSERT_NE(t.awq, nullptr);
    // Uses the default floor, clamp and sign, since this child sets none of them.
    const std::vector<float> want = awq_oracle(stat, rows, 0.5);
    for (uint64_t j = 0; j < K; j++) EXPECT_FLOAT_EQ(t.awq[j], want[j]) << j;
    npu_tensor_free(&t);
}

TEST(NpuQuant, AwqWeightMeans) {
    child("AwqWeightMeans", {{"ORVEX_NPU_W4", "1"},
                             {"ORVEX_NPU_AWQ", "0.5"},
                             {"ORVEX_NPU_AWQ_WEIGHTMEANS", "1"}});
}

// ---------------------------------------------------------------------------
// ORVEX_W4_FILE

static std::vector<uint8_t> w4_record(const std::string &name, uint64_t rows, uint64_t cols,
                                      const std::vector<int8_t> &codes,
                                      const std::vector<float> &scales) {
    // Record layout: an 80-byte name, rows, columns, then one byte per code and one float scale
    // per row. Codes are unpacked in the file even when the tensor is to hold 4 bits.
    std::vector<uint8_t> b;
    put_name(b, name);
    put_u64(b, rows);
    put_u64(b, cols);
    for (int8_t c : codes) b.push_back((uint8_t)c);
    for (float s : scales) put_f32(b, s);
    return b;
}

TEST(NpuQuantChild, W4File) {
    CHILD_ONLY();
    const uint64_t K = 5, rows = 3;
    const std::string name = "blk.0.attn_v.weight";
    const std::string kind = getenv("ORVEX_TEST_KIND");
    const bool int4 = getenv("ORVEX_NPU_W4") != nullptr;
    // All the codes lie in -8..7, so the same record is valid at both widths; the negative scale
    // checks that the sign is taken over as it stands.
    std::vector<int8_t> codes = {1, -2, 3, -4, 5, -8, 7, 0, 0, 1, 6, 6, -6, 2, -1};
    std::vector<float> scales = {0.5f, -0.25f, 2.0f};
    // A record of another tensor comes first, so the wanted one is found only if the reader works
    // out that record's length correctly.
    std::vector<uint8_t> f = w4_record("blk.9.other", 2, 3, std::vector<int8_t>(6, 9), {1, 2});
    if (kind == "loaded" || kind == "cut") {
        std::vector<uint8_t> rec = w4_record(name, rows, K, codes, scales);
        // One byte short, so the last scale is incomplete. The record must be refused as a whole
        // and not taken over in part.
        if (kind == "cut") rec.resize(rec.size() - 1);
        f.insert(f.end(), rec.begin(), rec.end());
    } else if (kind == "shape") {
        std::vector<uint8_t> rec = w4_record(name, rows, K + 1, std::vector<int8_t>(18, 1), scales);
        f.insert(f.end(), rec.begin(), rec.end());
    } else if (kind == "lying") {
        std::vector<uint8_t> rec;
        put_name(rec, "x");
        // The product of the two sizes is 2^80, which wraps to 0 in 64 bits. The record stands at
        // the front of the file, so the reader meets it before anything else.
        put_u64(rec, 1ull << 40);
        put_u64(rec, 1ull << 40);
        f.insert(f.begin(), rec.begin(), rec.end());
    } else if (kind == "range") {
        // 9 does not fit in four signed bits, and 8-bit codes run from -127 to 127. One bad code
        // rejects the record.
        codes[3] = int4 ? 9 : -128;  // not a value of the width
        std::vector<uint8_t> rec = w4_record(name, rows, K, codes, scales);
        f.insert(f.end(), rec.begin(), rec.end());
    } else if (kind == "longname") {
        // The 80-byte name field starts with the tensor's name but holds
        // more bytes after it: another tensor.
        std::vector<uint8_t> rec = w4_record(name, rows, K, codes, scales);
        rec[name.size()] = 'x';
        f.insert(f.end(), rec.begin(), rec.end());
    }
    const std::string path = write_temp("w4.bin", f);
    auto w = make_weight(name, TT_F32, K, rows, random_values(K * rows, 3));
    npu_tensor plain;
    // Built before ORVEX_W4_FILE is set, so this is the built-in quantiser's own result, and it
    // prints nothing about a file.
    ASSERT_EQ(npu_tensor_build(&plain, &w->info), 0);
    setenv("ORVEX_W4_FILE", kind == "nofile" ? "/nonexistent/w4" : path.c_str(), 1);
    npu_tensor t;
    ASSERT_EQ(npu_tensor_build(&t, &w->info), 0);
    const uint64_t stride = npu_q_stride_t(&t);
    if (kind == "loaded") {
        // The file gives one scale per row, so a loaded tensor has a single group of K columns.
        EXPECT_EQ(t.group, K);
        for (uint64_t r = 0; r < rows; r++) {
            int sum = 0;
            for (uint64_t c = 0; c < K; c++) {
                EXPECT_EQ(code_of(&t, r, c), codes[r * K + c]) << r << " " << c;
                sum += codes[r * K + c];
            }
            EXPECT_EQ(t.row_sums[r], sum);
            EXPECT_EQ(t.scales[r], scales[r]);
            if (int4) { EXPECT_EQ((uint8_t)t.codes[r * stride + stride - 1] >> 4, 0); }
        }
    } else {
        // When the record is refused, the result must be the built-in one to the last byte, with
        // no trace of codes already read.
        EXPECT_EQ(t.group, plain.group);
        EXPECT_EQ(memcmp(t.codes, plain.codes, rows * stride), 0);
        EXPECT_EQ(memcmp(t.scales, plain.scales, rows * groups_of(&t) * 4), 0);
        EXPECT_EQ(memcmp(t.row_sums, plain.row_sums, rows * 4), 0);
    }
    npu_tensor_free(&plain);
    npu_tensor_free(&t);
}

TEST(NpuQuant, W4FileOverlay) {
    const std::string loaded = "w4file: blk.0.attn_v.weight loaded\n";
    const std::string missing =
        "w4file: blk.0.attn_v.weight NOT in the file, using the built-in quantiser\n";
    struct Case { const char *kind; std::string err; };
    const Case cases[] = {{"loaded", loaded}, {"cut", missing},   {"shape", missing},
                          {"lying", missing}, {"range", missing}, {"longname", missing},
                          {"nofile", missing}, {"none", missing}};
    for (bool int4 : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.kind) + (int4 ? " 4-bit" : " 8-bit"));
            EnvList e = {{"ORVEX_TEST_KIND", c.kind}, {"ORVEX_NPU_W4_GROUP", "5"}};
            if (int4) e.push_back({"ORVEX_NPU_W4", "1"});
            RunResult r = child("W4File", e);
            // An exact comparison: one message for the one build that had the file set.
            EXPECT_EQ(r.err, c.err);
        }
    }
}

// ---------------------------------------------------------------------------
// Calibration notes

TEST(NpuQuantChild, Calibration) {
    CHILD_ONLY();
    const uint64_t K = 32, rows = 12;
    auto w = make_weight("blk.0.attn_k.weight", TT_Q8_0, K, rows, random_values(K * rows));
    npu_tensor t;
    ASSERT_EQ(npu_tensor_build(&t, &w->info), 0);
    // The notes are allocated at the first use, not when the tensor is built.
    EXPECT_EQ(t.calib_sums, nullptr);
    std::vector<std::unique_ptr<Act>> acts;
    // Each activation has a different range, so a sum with one left out or counted twice would not
    // match.
    for (int i = 0; i < 4; i++) acts.push_back(make_act(random_values(K, 1.0f + i)));
    std::vector<float> y(rows);
    // Only the range that starts at row 0 notes.
    npu_matvec(&t, &acts[0]->act, y.data(), 5, 7);
    EXPECT_EQ(t.calib_count, 0u);
    // A product split over threads calls this once per range, and only one range starts at row 0,
    // so the whole product is noted once.
    npu_matvec(&t, &acts[0]->act, y.data(), 0, 5);
    npu_matvec(&t, &acts[1]->act, y.data(), 0, rows);
    EXPECT_EQ(t.calib_count, 2u);
    ASSERT_NE(t.calib_sums, nullptr);
    ASSERT_NE(t.calib_x, nullptr);
    // The capacity comes from ORVEX_CALIB_N = 2 at the first note.
    EXPECT_EQ(t.calib_x_cap, 2u);
    // ORVEX_CALIB_N is read at each note; the buffer keeps its size.
    setenv("ORVEX_CALIB_N", "10", 1);
    npu_matvec(&t, &acts[2]->act, y.data(), 0, rows);
    // The note can also be made directly, without a product.
    npu_calib_note(&t, &acts[3]->act);
    EXPECT_EQ(t.calib_count, 4u);
    EXPECT_EQ(t.calib_x_count, 2u);
    EXPECT_EQ(t.calib_x_cap, 2u);
    // The sums cover all four activations, while the stored vectors are the first two in call
    // order, one after the other. Once the buffer is full, further vectors are dropped but still
    // counted in the sums.
    for (uint64_t j = 0; j < K; j++) {
        double s = 0;
        for (auto &a : acts) s += fabs((double)a->x[j]);
        EXPECT_DOUBLE_EQ(t.calib_sums[j], s) << j;
        EXPECT_EQ(t.calib_x[j], acts[0]->x[j]);
        EXPECT_EQ(t.calib_x[K + j], acts[1]->x[j]);
    }
    // An activation of another length is not noted.
    auto bad = make_act(random_values(K - 1));
    npu_calib_note(&t, &bad->act);
    EXPECT_EQ(t.calib_count, 4u);
    npu_tensor_free(&t);
    EXPECT_EQ(t.calib_sums, nullptr);
    EXPECT_EQ(t.calib_x, nullptr);
    EXPECT_EQ(t.calib_x_count, 0u);
}

TEST(NpuQuant, CalibrationNotes) {
    // ORVEX_CALIB_X is set to an empty string here, and the vectors are still kept: being set is
    // what counts.
    child("Calibration", {{"ORVEX_CALIB", "/unused"}, {"ORVEX_CALIB_X", ""}, {"ORVEX_CALIB_N", "2"}});
}

TEST(NpuQuantChild, CalibrationOff) {
    CHILD_ONLY();
    auto w = make_weight("blk.0.attn_k.weight", TT_Q8_0, 32, 4, random_values(128));
    npu_tensor t;
    ASSERT_EQ(npu_tensor_build(&t, &w->info), 0);
    auto a = make_act(random_values(32));
    std::vector<float> y(4);
    npu_matvec(&t, &a->act, y.data(), 0, 4);
    // Adding 0u makes the expected count unsigned, to match the field it is compared with.
    EXPECT_EQ(t.calib_count, atoi(getenv("ORVEX_TEST_WANT")) + 0u);
    EXPECT_EQ(t.calib_x, nullptr);
    npu_tensor_free(&t);
}

// Keeping vectors does not start the notes by itself; ORVEX_CALIB does, even when empty. With
// ORVEX_CALIB_N at 0 the sums are noted but no vector buffer is made, so the pointer is null in
// all three children.
TEST(NpuQuant, CalibrationSwitches) {
    child("CalibrationOff", {{"ORVEX_TEST_WANT", "0"}, {"ORVEX_CALIB_X", "1"}});
    child("CalibrationOff", {{"ORVEX_TEST_WANT", "1"}, {"ORVEX_CALIB", ""}});
    child("CalibrationOff",
          {{"ORVEX_TEST_WANT", "1"}, {"ORVEX_CALIB", "x"}, {"ORVEX_CALIB_X", "1"}, {"ORVEX_CALIB_N", "0"}});
}

// ---------------------------------------------------------------------------
// Simulated int8 output

TEST(NpuOut8, Modes) {
    // The output is changed in place, so want is the value after rounding to the int8 grid. act is
    // the activation scale passed with the call, and clip is the share of the outputs cut off by
    // this call.
    struct Call { std::vector<float> y; float act; std::vector<float> want; double clip; };
    struct Case { int mode; std::vector<Call> calls; };
    // In mode 1, a peak of 254 gives scale 2, and 5 / 2 = 2.5 rounds to the even 2, so 4 comes
    // back. In mode 2, the first peak of 127 fixes the scale at 1, so 300 and -300 are both cut to
    // 127: two of three values. In mode 3, a peak of 254 raises the scale to 2, and -3 becomes -4.
    const Case cases[] = {
        {0, {{{254, 5}, 0, {254, 5}, 0}}},
        {-1, {{{254, 5}, 0, {254, 5}, 0}}},
        // Mode 1: each call's own scale. 2.5 rounds to 2.
        {1, {{{254, 5}, 0, {254, 4}, 0}, {{-127, 0.4f, 0.6f}, 0, {-127, 0, 1}, 0}}},
        // Mode 2: the first call sets the scale; later larger outputs clip.
        {2, {{{127, 10}, 0.5f, {127, 10}, 0},
             {{300, -300, 5}, 0.25f, {127, -127, 5}, 2.0 / 3},
             {{1, 2, 3, 4}, 0, {1, 2, 3, 4}, 0}}},
        // Mode 3: calibrated over the first ORVEX_NPU_CAL (32) calls.
        {3, {{{127, 10}, 0.5f, {127, 10}, 0}, {{254, -3}, 0.25f, {254, -4}, 0}}},
        // Mode 4 while calibrating: the activation ratio is 1.
        {4, {{{127, 10}, 0.5f, {127, 10}, 0}, {{100, 3}, 0.25f, {100, 3}, 0}}},
        {1, {{{}, 0, {}, 0}}},
        {1, {{{0, 0}, 0, {0, 0}, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        npu_tensor t;
        // A zeroed record is enough, as the simulation works on the output and on its own running
        // figures. It is shared by the calls of a case because the later modes depend on earlier
        // calls.
        memset(&t, 0, sizeof t);
        double clip = 0;
        for (const Call &call : c.calls) {
            std::vector<float> y = call.y;
            npu_quantise_output(&t, y.data(), y.size(), c.mode, call.act);
            ASSERT_EQ(y.size(), call.want.size());
            for (size_t i = 0; i < y.size(); i++) EXPECT_FLOAT_EQ(y[i], call.want[i]) << i;
            clip += call.clip;
        }
        // Mode 0 and negative modes leave the output and the counters alone. An empty output in an
        // active mode still counts as a call.
        EXPECT_EQ(t.calls, c.mode > 0 ? c.calls.size() : 0u);
        EXPECT_NEAR(t.clip_sum, clip, 1e-12);
        // An empty output has no elements to divide the clipped count by; a NaN here would spoil
        // the sum for all later calls.
        EXPECT_FALSE(isnan(t.clip_sum));
    }
}

TEST(NpuOut8, Peaks) {
    npu_tensor t;
    memset(&t, 0, sizeof t);
    std::vector<float> a = {3, -9}, b = {0.5f}, c = {-20, 1};
    npu_quantise_output(&t, a.data(), 2, 1, 0);
    // The first call must set the minimum itself. Taken from the zeroed record, the minimum would
    // stay at 0 for good.
    EXPECT_EQ(t.min_peak, 9.0f);
    EXPECT_EQ(t.max_peak, 9.0f);
    npu_quantise_output(&t, b.data(), 1, 1, 0);
    npu_quantise_output(&t, c.data(), 2, 1, 0);
    EXPECT_EQ(t.min_peak, 0.5f);
    EXPECT_EQ(t.max_peak, 20.0f);
}

TEST(NpuQuantChild, Out8Env) {
    CHILD_ONLY();
    EXPECT_EQ(npu_out8_mode(), atoi(getenv("ORVEX_TEST_WANT")));
    setenv("ORVEX_NPU_OUT8", "7", 1);  // read once: not seen
    EXPECT_EQ(npu_out8_mode(), atoi(getenv("ORVEX_TEST_WANT")));
    // ORVEX_NPU_CAL calls calibrate mode 3.
    npu_tensor t;
    memset(&t, 0, sizeof t);
    const int cal = atoi(getenv("ORVEX_TEST_CAL"));
    for (int i = 0; i < cal; i++) {
        // The peaks rise by 127 per call, so call i needs scale i + 1, and the scale after the
        // last calibrating call equals their number.
        std::vector<float> y = {(float)(i + 1) * 127};
        npu_quantise_output(&t, y.data(), 1, 3, 1);
    }
    EXPECT_FLOAT_EQ(t.out_scale, (float)cal);
    // A larger peak after calibration must not move the scale, so the value is cut to 127 times
    // it. With 3 calls, 8 x 127 comes back as 3 x 127.
    std::vector<float> y = {(float)(cal + 5) * 127};
    npu_quantise_output(&t, y.data(), 1, 3, 1);
    EXPECT_FLOAT_EQ(t.out_scale, (float)cal);
    EXPECT_FLOAT_EQ(y[0], 127.0f * cal);
    // Mode 4 after calibrating: the scale follows the activation's.
    npu_tensor u;
    memset(&u, 0, sizeof u);
    for (int i = 0; i < cal; i++) {
        std::vector<float> c = {127};
        npu_quantise_output(&u, c.data(), 1, 4, 0.5f);
    }
    // Calibration saw output scale 1 with activation scale 0.5, a ratio of 2. At activation scale
    // 0.25 the output scale is therefore 0.5: 100 would need code 200 and is cut to 127, giving
    // 63.5, while 3 is code 6 and comes back unchanged. One of two values was clipped.
    std::vector<float> z = {100, 3};
    npu_quantise_output(&u, z.data(), 2, 4, 0.25f);
    EXPECT_FLOAT_EQ(z[0], 63.5f);
    EXPECT_FLOAT_EQ(z[1], 3.0f);
    EXPECT_DOUBLE_EQ(u.clip_sum, 0.5);
}

// The count is 32 when ORVEX_NPU_CAL is unset, and a negative one acts as 1. A mode that is not a
// number reads as 0. The child passes its modes to the simulation directly, so ORVEX_NPU_OUT8 only
// affects what npu_out8_mode() returns.
TEST(NpuOut8, Switches) {
    child("Out8Env", {{"ORVEX_TEST_WANT", "0"}, {"ORVEX_TEST_CAL", "32"}});
    child("Out8Env", {{"ORVEX_NPU_OUT8", "3"}, {"ORVEX_TEST_WANT", "3"}, {"ORVEX_TEST_CAL", "32"}});
    child("Out8Env", {{"ORVEX_NPU_OUT8", "x"}, {"ORVEX_TEST_WANT", "0"}, {"ORVEX_NPU_CAL", "3"},
                      {"ORVEX_TEST_CAL", "3"}});
    child("Out8Env", {{"ORVEX_NPU_CAL", "-4"}, {"ORVEX_TEST_WANT", "0"}, {"ORVEX_TEST_CAL", "1"}});
}

TEST(NpuQuantChild, Report) {
    CHILD_ONLY();
    npu_tensor t[3];
    memset(t, 0, sizeof t);
    strcpy(t[0].name, "blk.0.attn_q.weight");
    strcpy(t[1].name, "never.called");
    strcpy(t[2].name, "blk.1.ffn_down.weight");
    // The first tensor sees peaks of 254 and 2, hence a ratio of 127. The third sees only zeros,
    // and its ratio must print as 0 and not as a division by zero.
    std::vector<float> a = {254, 5}, b = {-2, 1}, c = {0, 0};
    npu_quantise_output(&t[0], a.data(), 2, 1, 0);
    npu_quantise_output(&t[0], b.data(), 2, 1, 0);
    npu_quantise_output(&t[2], c.data(), 2, 1, 0);
    npu_report(t, 3);
    // With no tensors the heading is still printed, which is the fourth line the parent expects.
    npu_report(t, 0);
}

TEST(NpuQuant, Report) {
    RunResult r = child("Report", {});
    char l1[200], l2[200], l3[200], l4[200];
    snprintf(l1, sizeof l1, "\n%-28s  %10s %10s %8s  %8s\n", "tensor", "min |y|", "max |y|",
             "ratio", "clip%");
    snprintf(l2, sizeof l2, "%-28s  %10.3f %10.3f %8.1f  %8.3f\n", "blk.0.attn_q.weight", 2.0,
             254.0, 127.0, 0.0);
    snprintf(l3, sizeof l3, "%-28s  %10.3f %10.3f %8.1f  %8.3f\n", "blk.1.ffn_down.weight", 0.0,
             0.0, 0.0, 0.0);
    snprintf(l4, sizeof l4, "\n%-28s  %10s %10s %8s  %8s\n", "tensor", "min |y|", "max |y|",
             "ratio", "clip%");
    // The tensor that was never called has no line, and the others keep their order in the array.
    EXPECT_EQ(r.err, std::string(l1) + l2 + l3 + l4);
}

// ---------------------------------------------------------------------------
// Failures

TEST(NpuQuantChild, Failures) {
    CHILD_ONLY();
    static uint8_t some[64];
    gguf_tensor_info w;
    memset(&w, 0, sizeof w);
    strcpy(w.name, "blk.9.huge.weight");
    w.n_dims = 2;
    w.extent[0] = 1ull << 30;
    w.extent[1] = 1ull << 30;
    w.extent[2] = w.extent[3] = 1;
    w.type = GGML_TYPE_F32;
    w.data = some;
    npu_tensor t;
    // Filled with a non-zero pattern, so the comparison with a zeroed record proves that a failed
    // build clears the whole record. A caller may then treat it as empty and free it.
    memset(&t, 0x5a, sizeof t);
    // Claims more bytes than the codes could ever get: the allocation
    // fails before any weight is read.
    w.nbytes = 1ull << 62;
    EXPECT_EQ(npu_tensor_build(&t, &w), -1);
    npu_tensor zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(memcmp(&t, &zero, sizeof t), 0);
    // Data that does not cover its rows.
    w.extent[0] = 16;
    w.extent[1] = 2;
    // Two rows of 16 floats need 128 bytes, but only 60 are claimed.
    w.nbytes = sizeof some - 4;
    memset(&t, 0x5a, sizeof t);
    EXPECT_EQ(npu_tensor_build(&t, &w), -1);
    EXPECT_EQ(memcmp(&t, &zero, sizeof t), 0);
    // A type the runtime cannot read, and a K that is not a whole number
    // of blocks.
    w.nbytes = sizeof some;
    w.type = 7;
    EXPECT_EQ(npu_tensor_build(&t, &w), -1);
    w.type = GGML_TYPE_Q8_0;
    // A q8_0 block holds 32 values, so a row of 16 is half a block.
    w.extent[0] = 16;
    EXPECT_EQ(npu_tensor_build(&t, &w), -1);
    EXPECT_EQ(npu_tensor_build(&t, nullptr), -1);
    // Null arguments must be accepted without touching memory; reaching the end of the test is the
    // check.
    npu_tensor_free(nullptr);
    npu_matvec(nullptr, nullptr, nullptr, 0, 1);
}

TEST(NpuQuant, Failures) {
    // By default the sanitizers abort the process on an allocation this large. With this option
    // they return null, as an ordinary allocator does, and the failure path can run.
    RunResult r = child("Failures", {{"ASAN_OPTIONS", "allocator_may_return_null=1"},
                                     {"TSAN_OPTIONS", "allocator_may_return_null=1"}});
    // The size in the message is 2^60 codes of one byte each, in units of a million bytes.
    EXPECT_NE(r.err.find("orvex: blk.9.huge.weight stays on the CPU -- its 1073741824 x "
                         "1073741824 quantised copy needs 1152921504607 MB and would not allocate\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("orvex: blk.9.huge.weight stays on the CPU -- its data does not hold 2 "
                         "x 16 weights of type f32\n"),
              std::string::npos)
        << r.err;
    // Four builds fail with a message: the huge one, the short data, the unreadable type and the
    // partial block. The build with a null record fails silently.
    EXPECT_EQ(count_of(r.err, "stays on the CPU"), 4u) << r.err;
}

// An empty tensor builds and multiplies to nothing.
TEST(NpuQuant, EmptyTensor) {
    auto w = make_weight("blk.0.empty", TT_F32, 8, 0, {});
    npu_tensor t;
    ASSERT_EQ(npu_tensor_build(&t, &w->info), 0);
    EXPECT_EQ(t.rows, 0u);
    auto a = make_act(random_values(8));
    float y = 3;
    // The requested row lies past the end of a tensor with no rows, so the range is cut to nothing
    // and the output keeps its old value.
    npu_matvec(&t, &a->act, &y, 0, 1);
    EXPECT_EQ(y, 3.0f);
    npu_tensor_free(&t);
}

// Coefficient tables, the batched accumulator order, half floats, the task
// descriptor and the two switch-name caches of the NPU modules.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npu/job.h"
#include "npu/regcmd.h"
#include "support/testutil.h"

using namespace orvex_test;

// Every switch these modules read; children start with all of them unset.
static const char *const k_switches[] = {
    "ORVEX_COEF_C",     "ORVEX_COEF_ELEMS",    "ORVEX_NO_LIFT", "ORVEX_ACC_A",    "ORVEX_NO_KALIGN",
    "ORVEX_A8_STRIDE1", "ORVEX_ENTRY_ATOMICS", "ORVEX_A_LAYOUT", "ORVEX_A_GRAN", "ORVEX_NPU_PLAIN",
};

static EnvList clean_env(const EnvList &extra = {}) {
    return unset_env(std::vector<const char *>(std::begin(k_switches), std::end(k_switches)), extra);
}

// Runs the current test again in a fresh process with a clean environment
// plus `extra`; the body after this line runs only there.
#define RUN_IN_CHILD(...) ORVEX_RERUN_IN_CHILD(clean_env(__VA_ARGS__))

static uint32_t rd32(const std::vector<uint8_t> &b, uint64_t at) {
    return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}
static uint16_t rd16(const std::vector<uint8_t> &b, uint64_t at) { return (uint16_t)(b[at] | b[at + 1] << 8); }

static orvex_mm_desc make_desc(uint32_t k, uint32_t n, uint32_t wtype = 0) {
    orvex_mm_desc d;
    memset(&d, 0, sizeof d);
    d.shape = {1, k, n, wtype, wtype == 1 ? 2u : 0u};
    d.in_scale = d.w_scale = d.out_scale = 1.0f;
    d.in_zero = 128;
    d.coef_zero = 128;
    return d;
}

// ---------------------------------------------------------------------------
// Task descriptor

TEST(Descriptor, ShapeIsTheFirstMember) {
    orvex_mm_desc d = make_desc(4096, 1024, 1);
    const orvex_mm_shape *s = orvex_mm_shape_of(&d);
    EXPECT_EQ((const void *)s, (const void *)&d);
    // A one-token int4 product of K 4096 and N 1024 as the layout functions see it.
    uint32_t f[5];
    memcpy(f, s, sizeof f);
    EXPECT_EQ(f[0], 1u);
    EXPECT_EQ(f[1], 4096u);
    EXPECT_EQ(f[2], 1024u);
    EXPECT_EQ(f[3], 1u);
    EXPECT_EQ(f[4], 2u);
}

// ---------------------------------------------------------------------------
// Switch-name caches

TEST(NameCache, FirstLookupDecidesUnsetIncluded) {
    RUN_IN_CHILD({{"ORVEX_T_SET", "one"}});
    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass ? "regcmd" : "job");
        const char *(*get)(const char *) = pass ? orvex_regcmd_env : orvex_job_env;
        if (pass) setenv("ORVEX_T_SET", "one", 1), unsetenv("ORVEX_T_UNSET");
        const char *v = get("ORVEX_T_SET");
        ASSERT_NE(v, nullptr);
        EXPECT_STREQ(v, "one");
        EXPECT_EQ(get("ORVEX_T_UNSET"), nullptr);
        setenv("ORVEX_T_SET", "two", 1);
        setenv("ORVEX_T_UNSET", "now", 1);
        EXPECT_STREQ(get("ORVEX_T_SET"), "one");
        EXPECT_EQ(get("ORVEX_T_UNSET"), nullptr);
        unsetenv("ORVEX_T_SET");
        EXPECT_STREQ(get("ORVEX_T_SET"), "one");
    }
}

TEST(NameCache, SixtyFifthNameGoesToTheEnvironmentEachTime) {
    RUN_IN_CHILD();
    char name[32];
    for (int i = 0; i < 64; i++) {
        snprintf(name, sizeof name, "ORVEX_T_%d", i);
        if (i % 2) setenv(name, "x", 1);
        EXPECT_EQ(orvex_job_env(name) != nullptr, i % 2 == 1) << name;
    }
    // The 64 names stay as first seen.
    for (int i = 0; i < 64; i++) {
        snprintf(name, sizeof name, "ORVEX_T_%d", i);
        if (i % 2) unsetenv(name);
        else setenv(name, "y", 1);
        EXPECT_EQ(orvex_job_env(name) != nullptr, i % 2 == 1) << name;
    }
    // The 65th is read anew at every lookup.
    EXPECT_EQ(orvex_job_env("ORVEX_T_LATE"), nullptr);
    setenv("ORVEX_T_LATE", "a", 1);
    EXPECT_STREQ(orvex_job_env("ORVEX_T_LATE"), "a");
    setenv("ORVEX_T_LATE", "b", 1);
    EXPECT_STREQ(orvex_job_env("ORVEX_T_LATE"), "b");
    unsetenv("ORVEX_T_LATE");
    EXPECT_EQ(orvex_job_env("ORVEX_T_LATE"), nullptr);
    // The other module's cache is its own: it still keeps new names.
    setenv("ORVEX_T_LATE", "c", 1);
    EXPECT_STREQ(orvex_regcmd_env("ORVEX_T_LATE"), "c");
    unsetenv("ORVEX_T_LATE");
    EXPECT_STREQ(orvex_regcmd_env("ORVEX_T_LATE"), "c");
    EXPECT_EQ(orvex_job_env("ORVEX_T_LATE"), nullptr);
}

TEST(NameCache, OwnCacheRecord) {
    orvex_env_cache c = ORVEX_ENV_CACHE_INIT;
    EXPECT_EQ(orvex_env_cache_get(&c, nullptr), nullptr);
    EXPECT_EQ(orvex_env_cache_get(&c, "ORVEX_T_SURELY_UNSET_NAME"), nullptr);
    EXPECT_EQ(c.used, 1u);
    EXPECT_EQ(orvex_env_cache_get(&c, "ORVEX_T_SURELY_UNSET_NAME"), nullptr);
    EXPECT_EQ(c.used, 1u);
    EXPECT_STREQ(c.name[0], "ORVEX_T_SURELY_UNSET_NAME");
    free((void *)c.name[0]);
}

// ---------------------------------------------------------------------------
// Coefficient table: sizes

TEST(CoefBytes, Table) {
    struct Case {
        const char *elems;  // ORVEX_COEF_ELEMS, nullptr = unset
        uint32_t k, n;
        uint64_t bytes;
    };
    const uint64_t G_1M = (1u << 20) / 8;
    const Case cases[] = {
        {nullptr, 64, 8, 64 + 262144 + 256},          // 262464
        {"100", 64, 8, 64 + 32768 + 256},             // at least 8192 elements
        {"0x10000", 64, 8, 64 + 262144 + 256},        // any base
        {"020000", 64, 8, 64 + 4 * 8192 + 256},       // octal 8192
        {"0", 4096, 8, 64 + 4 * 32768 + 256},         // k x n
        {"0", 16, 8, 64 + 32768 + 256},               // k x n below the floor
        {"junk", 4096, 8, 64 + 4 * 32768 + 256},      // not a number counts as 0
        {"70000", 64, 9, 128 + 280000 + 256},         // two groups
        {nullptr, 64, 0, 262400},                     // no channels
        {nullptr, 64, 1, 64 + 262144 + 256},
        {"-1", 64, 8, 64 + 4 * (1ull << 32) + 256},   // strtoul wraps; the allocation is capped
        // Wide channel counts: never less than the table (closing word at 80G).
        {"8192", 64, 1u << 20, 80 * G_1M + 256},
        {nullptr, 64, 1u << 20, 80 * G_1M + 256},
        {nullptr, 64, 131072, 64 * 16384 + 262144 + 256},  // 80G + 256 still below
        {"0", 0xffffffffu, 0xffffffffu, 64 * 536870912ull + 4 * (1ull << 32) + 256},
    };
    if (!in_child()) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.elems ? c.elems : "(unset)") + " k=" + std::to_string(c.k) +
                         " n=" + std::to_string(c.n));
            EnvList env = {{"ORVEX_COEF_ELEMS", c.elems ? c.elems : ORVEX_UNSET},
                           {"ORVEX_T_K", std::to_string(c.k)},
                           {"ORVEX_T_N", std::to_string(c.n)},
                           {"ORVEX_T_WANT", std::to_string(c.bytes)}};
            RunResult r = run_self(current_test(), clean_env(env));
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        }
        return;
    }
    orvex_mm_desc d = make_desc((uint32_t)strtoul(getenv("ORVEX_T_K"), nullptr, 10),
                                (uint32_t)strtoul(getenv("ORVEX_T_N"), nullptr, 10));
    EXPECT_EQ(orvex_coef_bytes(&d), strtoull(getenv("ORVEX_T_WANT"), nullptr, 10));
    // The first lookup decides.
    setenv("ORVEX_COEF_ELEMS", "12345678", 1);
    EXPECT_EQ(orvex_coef_bytes(&d), strtoull(getenv("ORVEX_T_WANT"), nullptr, 10));
}

// The table of wide channel counts fits its allocation.
TEST(CoefBytes, WideTableStaysInside) {
    RUN_IN_CHILD({{"ORVEX_COEF_ELEMS", "8192"}});
    for (uint32_t n : {16504u, 40000u, 1u << 18}) {
        SCOPED_TRACE(n);
        orvex_mm_desc d = make_desc(64, n);
        uint64_t bytes = orvex_coef_bytes(&d);
        uint64_t g = (n + 7) / 8;
        ASSERT_GE(bytes, 80 * g + 4);
        // Exactly the allocation, so the sanitizers see any write past it.
        std::vector<uint8_t> t(bytes);
        std::vector<int32_t> bias(n, 3), rows(n, 0);
        orvex_build_coefs(&d, bias.data(), rows.data(), t.data());
        EXPECT_EQ(rd32(t, 80 * g), 0x1004u);
        EXPECT_EQ(rd32(t, 64 * (g - 1) + 28), 131u);
    }
}

// ---------------------------------------------------------------------------
// Coefficient table: contents

// Truncating binary16 of a finite double in the normal half range, written
// from the number's value (frexp) rather than its bits.
static uint16_t ref_half_rtz(double x) {
    uint16_t sign = signbit(x) ? 0x8000 : 0;
    double a = fabs(x);
    if (!(a >= 0x1p-14)) return sign;
    if (!(a < 65536.0)) return sign | 0x7c00;
    int e;
    frexp(a, &e);                                  // a in [2^(e-1), 2^e)
    double m = floor(ldexp(a, 10 - (e - 1)));      // [1024, 2048)
    return (uint16_t)(sign | (uint16_t)((e - 1 + 15) << 10) | (uint16_t)(m - 1024));
}

struct CoefRef {
    bool lift;
    uint16_t cconst;
};

// The table as the format describes it, computed with 64-bit integers
// reduced modulo 2^32 and a float lift clamped to the int32 range.
static std::vector<uint8_t> ref_coefs(const orvex_mm_desc *d, const int32_t *bias, const int32_t *rowsum,
                                      uint64_t size, CoefRef how) {
    std::vector<uint8_t> t(size, 0);
    uint32_t n = d->shape.n;
    uint64_t g = (n + 7) / 8;
    int64_t lift = 0;
    if (how.lift) {
        float ratio = (d->in_scale * d->w_scale) / d->out_scale;
        float v = 128.0f / ratio + 0.5f;
        if (isnan(v)) lift = 0;
        else if (v >= 2147483648.0f) lift = INT32_MAX;
        else if (v <= -2147483648.0f) lift = INT32_MIN;
        else lift = (int64_t)truncf(v);
    }
    int64_t off = (d->shape.wtype == 1 ? 0 : 128) - (int64_t)d->coef_zero;
    auto put = [&](uint64_t at, uint64_t v, int bytes) {
        for (int b = 0; b < bytes; b++) t[at + b] = (uint8_t)(v >> (8 * b));
    };
    for (uint64_t j = 0; j < 8 * g; j++) {
        uint64_t i = j < n ? j : n - 1;
        int64_t term = (int64_t)bias[i] - (int64_t)rowsum[i] * ((int64_t)d->in_zero - 128) + lift;
        put(64 * (j / 8) + 4 * (j % 8), (uint64_t)term & 0xffffffffu, 4);
        put(64 * (j / 8) + 32 + 2 * (j % 8), (uint64_t)off & 0xffff, 2);
        put(64 * (j / 8) + 48 + 2 * (j % 8), how.cconst, 2);
        float sc = d->ch_scales && j < n ? d->ch_scales[j] : d->w_scale;
        put(64 * g + 2 * j, ref_half_rtz(sc), 2);
    }
    put(80 * g, 0x1004, 4);
    return t;
}

static std::vector<uint8_t> build(const orvex_mm_desc *d, const std::vector<int32_t> &bias,
                                  const std::vector<int32_t> &rowsum) {
    uint64_t bytes = orvex_coef_bytes(d);
    std::vector<uint8_t> t(bytes + 64, 0xa5);
    orvex_build_coefs(d, bias.data(), rowsum.data(), t.data());
    for (uint64_t i = bytes; i < bytes + 64; i++) EXPECT_EQ(t[i], 0xa5) << "written past the table at " << i;
    t.resize(bytes);
    return t;
}

TEST(Coefs, WorkedExamples) {
    RUN_IN_CHILD();
    orvex_mm_desc d = make_desc(64, 3);
    std::vector<int32_t> bias = {10, 20, 30}, zero(3, 0), five(3, 5);
    std::vector<uint8_t> t = build(&d, bias, zero);
    ASSERT_EQ(t.size(), 262464u);
    const uint32_t terms[8] = {138, 148, 158, 158, 158, 158, 158, 158};
    for (int l = 0; l < 8; l++) {
        EXPECT_EQ(rd32(t, 4 * l), terms[l]) << "lane " << l;
        EXPECT_EQ(rd16(t, 32 + 2 * l), 0u);
        EXPECT_EQ(rd16(t, 48 + 2 * l), 16u);
        EXPECT_EQ(rd16(t, 64 + 2 * l), 0x3c00u);
    }
    EXPECT_EQ(rd32(t, 80), 0x1004u);
    for (uint64_t i = 84; i < t.size(); i++) ASSERT_EQ(t[i], 0) << i;

    // in_zero 130 and rowsum 5: each term 10 lower.
    d.in_zero = 130;
    t = build(&d, bias, five);
    for (int l = 0; l < 8; l++) EXPECT_EQ(rd32(t, 4 * l), terms[l] - 10) << "lane " << l;

    // int4 weights: the offset is 0 - coef_zero; int8 and fp16: 128 - coef_zero.
    struct Off { uint32_t wtype; int32_t coef_zero; uint16_t want; };
    for (const Off &o : {Off{0, 128, 0}, Off{0, 0, 128}, Off{0, 200, (uint16_t)-72}, Off{1, 128, (uint16_t)-128},
                         Off{1, 0, 0}, Off{2, 100, 28}, Off{0, 0x12345, (uint16_t)(128 - 0x12345)}}) {
        orvex_mm_desc e = make_desc(64, 3, o.wtype);
        e.coef_zero = o.coef_zero;
        t = build(&e, bias, zero);
        for (int l = 0; l < 8; l++) EXPECT_EQ(rd16(t, 32 + 2 * l), o.want) << "wtype " << o.wtype << " lane " << l;
    }

    // Per-channel scales; missing lanes and a NULL ch_scales give w_scale.
    float scales[3] = {0.5f, 2.0f, -3.0f};
    d = make_desc(64, 3);
    d.w_scale = 0.25f;
    d.ch_scales = scales;
    t = build(&d, bias, zero);
    const uint16_t halves[8] = {0x3800, 0x4000, 0xc200, 0x3400, 0x3400, 0x3400, 0x3400, 0x3400};
    for (int l = 0; l < 8; l++) EXPECT_EQ(rd16(t, 64 + 2 * l), halves[l]) << "lane " << l;
    d.ch_scales = nullptr;
    t = build(&d, bias, zero);
    for (int l = 0; l < 8; l++) EXPECT_EQ(rd16(t, 64 + 2 * l), 0x3400u) << "lane " << l;

    // The fp16 unit passes one zeroed array as both; NULL arrays count as zero.
    d = make_desc(64, 17, 2);
    std::vector<int32_t> z(17, 0);
    orvex_build_coefs(&d, z.data(), z.data(), nullptr);  // no destination: nothing happens
    std::vector<uint8_t> a = build(&d, z, z);
    std::vector<uint8_t> b(orvex_coef_bytes(&d), 0xff);
    orvex_build_coefs(&d, nullptr, nullptr, b.data());
    EXPECT_EQ(a, b);
    EXPECT_EQ(rd32(a, 64 * 2 + 4), 128u);
    EXPECT_EQ(rd32(a, 80 * 3), 0x1004u);
}

TEST(Coefs, LiftClampAndWrap) {
    RUN_IN_CHILD();
    struct Case {
        const char *what;
        float in_scale, w_scale, out_scale;
        int32_t bias, rowsum, in_zero;
        uint32_t want;
    };
    const float nan = NAN, inf = INFINITY;
    const Case cases[] = {
        {"unit scales", 1, 1, 1, 0, 0, 128, 128},
        {"ratio 0.5", 0.5f, 1, 1, 0, 0, 128, 256},
        {"ratio 3", 3, 1, 1, 0, 0, 128, 43},           // 42.67 + 0.5 truncated
        {"ratio -1", -1, 1, 1, 0, 0, 128, (uint32_t)-127},  // -127.5 toward zero
        {"zero ratio", 1, 0, 1, 0, 0, 128, 0x7fffffffu},
        {"negative zero ratio", 1, -0.0f, 1, 0, 0, 128, 0x80000000u},
        {"tiny ratio", 1e-9f, 1, 1, 0, 0, 128, 0x7fffffffu},
        {"infinite ratio", 1, 1, 0, 5, 0, 128, 5},       // 128 / inf + 0.5 = 0.5
        {"infinite scale", inf, 1, 1, 5, 0, 128, 5},
        {"NaN scale", nan, 1, 1, 5, 0, 128, 5},
        {"NaN ratio 0/0", 0, 1, 0, 5, 0, 128, 5},
        {"bias wraps", 1, 1, 1, INT32_MAX, 0, 128, 0x8000007fu},
        {"product wraps", 1, 1, 1, 7, 0x10000, 0x10080, 135},
        {"in_zero INT32_MIN", 1, 1, 1, 0, 2, INT32_MIN, 256 + 128},
        {"in_zero below", 1, 1, 1, 0, -3, 0, (uint32_t)(-384 + 128)},
        {"clamped lift wraps with the bias", 1, 0, 1, 1, 0, 128, 0x80000000u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        orvex_mm_desc d = make_desc(64, 1);
        d.in_scale = c.in_scale;
        d.w_scale = c.w_scale;
        d.out_scale = c.out_scale;
        d.in_zero = c.in_zero;
        std::vector<int32_t> bias = {c.bias}, rows = {c.rowsum};
        std::vector<uint8_t> t = build(&d, bias, rows);
        EXPECT_EQ(rd32(t, 0), c.want);
        EXPECT_EQ(rd32(t, 28), c.want);  // lane 7 repeats channel 0
    }
}

TEST(Coefs, RandomTablesMatchTheFormat) {
    RUN_IN_CHILD();
    std::mt19937 rng(11);
    for (int it = 0; it < 300; it++) {
        uint32_t n = 1 + rng() % 70;
        uint32_t k = 1 + rng() % 300, wtype = rng() % 3;
        orvex_mm_desc d = make_desc(k, n, wtype);
        std::uniform_real_distribution<float> sc(-4.0f, 4.0f);
        d.in_scale = sc(rng);
        d.w_scale = sc(rng);
        d.out_scale = sc(rng);
        d.in_zero = (int32_t)rng();
        d.coef_zero = (int32_t)(rng() % 512) - 256;
        std::vector<float> chs(n);
        for (float &f : chs) f = ldexpf(sc(rng), (int)(rng() % 40) - 20);
        if (rng() % 2) d.ch_scales = chs.data();
        std::vector<int32_t> bias(n), rows(n);
        for (uint32_t i = 0; i < n; i++) bias[i] = (int32_t)rng(), rows[i] = (int32_t)rng();
        std::vector<uint8_t> t = build(&d, bias, rows);
        EXPECT_EQ(t, ref_coefs(&d, bias.data(), rows.data(), t.size(), {true, 16})) << "case " << it;
    }
}

TEST(Coefs, ConstantSwitch) {
    struct Case { const char *value; uint16_t want; };
    const Case cases[] = {{nullptr, 16}, {"3", 3}, {"-3", 0xfffd}, {"x", 0}, {"70000", 70000 & 0xffff},
                          {"0x20", 0}, {"", 0}};
    if (!in_child()) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.value ? c.value : "(unset)");
            RunResult r = run_self(current_test(), clean_env({{"ORVEX_COEF_C", c.value ? c.value : ORVEX_UNSET},
                                                              {"ORVEX_T_WANT", std::to_string(c.want)}}));
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        }
        return;
    }
    uint16_t want = (uint16_t)atoi(getenv("ORVEX_T_WANT"));
    orvex_mm_desc d = make_desc(64, 2);
    std::vector<int32_t> z(2, 0);
    for (int pass = 0; pass < 2; pass++) {
        std::vector<uint8_t> t = build(&d, z, z);
        for (int l = 0; l < 8; l++) EXPECT_EQ(rd16(t, 48 + 2 * l), want) << "lane " << l;
        setenv("ORVEX_COEF_C", "99", 1);  // not seen: the first lookup decided
    }
}

// ORVEX_NO_LIFT: whatever the first build of the process saw holds for every
// later build.
TEST(Coefs, NoLiftFirstBuildDecides) {
    struct Case {
        const char *start;   // the variable when the process starts
        bool staging_first;  // the first build sets and removes it around itself
        bool lift;           // every build carries the lift
    };
    const Case cases[] = {
        {nullptr, false, true},
        {nullptr, true, false},
        {"1", false, false},
        {"", false, false},   // presence rule
        {"0", false, false},
    };
    if (!in_child()) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.start ? c.start : "(unset)") + (c.staging_first ? " staging first" : ""));
            RunResult r = run_self(current_test(),
                                   clean_env({{"ORVEX_NO_LIFT", c.start ? c.start : ORVEX_UNSET},
                                              {"ORVEX_T_STAGING", c.staging_first ? "1" : "0"},
                                              {"ORVEX_T_LIFT", c.lift ? "1" : "0"}}));
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        }
        return;
    }
    bool staging = getenv("ORVEX_T_STAGING")[0] == '1';
    uint32_t want = getenv("ORVEX_T_LIFT")[0] == '1' ? 128 : 0;
    orvex_mm_desc d = make_desc(64, 1);
    std::vector<int32_t> z(1, 0);
    auto term = [&]() { return rd32(build(&d, z, z), 0); };
    if (staging) setenv("ORVEX_NO_LIFT", "1", 1);
    EXPECT_EQ(term(), want);
    if (staging) unsetenv("ORVEX_NO_LIFT");
    EXPECT_EQ(term(), want);
    setenv("ORVEX_NO_LIFT", "1", 1);
    EXPECT_EQ(term(), want);
    unsetenv("ORVEX_NO_LIFT");
    EXPECT_EQ(term(), want);
}

// ---------------------------------------------------------------------------
// Accumulator order

TEST(AccIndex, WorkedExamples) {
    RUN_IN_CHILD();
    struct Case { uint32_t row, ch, width; int wide; uint32_t want; };
    const Case cases[] = {
        {1, 0, 2, 0, 32}, {0, 16, 2, 0, 4}, {0, 4, 2, 0, 8}, {1, 33, 2, 0, 97},
        {3, 17, 4, 1, 77},
        {0, 0, 2, 0, 0}, {0, 37, 1, 0, 37}, {5, 37, 1, 1, 37}, {9, 37, 0, 0, 37},
        // width 4, plain: h + 64 (row / 2) + r + 4 bit4 + 8 (2q + row % 2)
        {3, 17, 4, 0, 64 + 1 + 4 + 8}, {2, 45, 4, 0, 128 + 64 + 1 + 0 + 8 * 6},
    };
    for (const Case &c : cases)
        EXPECT_EQ(orvex_acc_index(c.row, c.ch, c.width, c.wide), c.want)
            << "row " << c.row << " ch " << c.ch << " width " << c.width << " wide " << c.wide;
    EXPECT_EQ(orvex_acc_width_ok(8), 1);
    EXPECT_EQ(orvex_acc_width_ok(0), 1);
    EXPECT_EQ(orvex_acc_width_ok(7), 0);
    EXPECT_EQ(orvex_acc_width_ok(1), 0);
    EXPECT_EQ(orvex_acc_width_ok(0xfffffffeu), 1);
}

static bool acc_one_to_one(uint32_t width, int wide, uint32_t channels) {
    std::vector<bool> seen((size_t)width * channels, false);
    for (uint32_t row = 0; row < width; row++) {
        for (uint32_t ch = 0; ch < channels; ch++) {
            uint32_t at = orvex_acc_index(row, ch, width, wide);
            if (at >= seen.size() || seen[at]) return false;
            seen[at] = true;
        }
    }
    return true;
}

// The plain order is one-to-one for every even width. For odd widths it is
// one-to-one only at width 1 (the identity) and, on the high axis, width 3
// (g = 1 leaves one row per half-block); every odd width from 5 up on the
// high axis, and every odd width from 3 up on the wide axis, maps two
// accumulators to one place. Those widths are refused by the batched path
// (orvex_acc_width_ok).
TEST(AccIndex, OneToOneForEvenWidths) {
    RUN_IN_CHILD();
    for (int wide = 0; wide < 2; wide++) {
        std::vector<uint32_t> odd_ok;
        for (uint32_t w = 1; w <= 128; w++) {
            bool ok = acc_one_to_one(w, wide, 96);
            if (w % 2 == 0) EXPECT_TRUE(ok) << "width " << w << " wide " << wide;
            else if (ok) odd_ok.push_back(w);
        }
        std::vector<uint32_t> want = wide ? std::vector<uint32_t>{1} : std::vector<uint32_t>{1, 3};
        EXPECT_EQ(odd_ok, want) << "wide " << wide;
    }
}

// The variants of ORVEX_ACC_A, from the first call with a width of 2 or more.
TEST(AccIndex, Variants) {
    struct Case { const char *value; };
    const Case cases[] = {{"swap"}, {"roleswap"}, {"roleswap2"}, {"8"}, {"0x8"}, {"junk"}, {"4"}, {"SWAP"}};
    if (!in_child()) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.value);
            RunResult r = run_self(current_test(), clean_env({{"ORVEX_T_ACC", c.value}}));
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        }
        return;
    }
    std::string v = getenv("ORVEX_T_ACC");
    // Width 1 does not read the switch, so it can still be set now.
    EXPECT_EQ(orvex_acc_index(3, 40, 1, 0), 40u);
    setenv("ORVEX_ACC_A", v.c_str(), 1);
    uint32_t A = (v == "8" || v == "0x8") ? 8 : v == "4" ? 4 : 0;
    auto want = [&](uint32_t row, uint32_t ch, uint32_t width, int wide) -> uint32_t {
        uint32_t g = width / 2, h = 32 * width * (ch / 32), b4 = (ch >> 4) & 1, q = (ch >> 2) & 3, r = ch & 3;
        uint32_t high_a = h + 32 * g * (row / g) + r + 8 * (g * q + row % g);
        uint32_t across = h + (b4 ? 32 * g : 0) + 8 * g * q + r + 4 * row;
        if (v == "swap") return high_a + (b4 ? 0 : 4);
        if (v == "roleswap") return h + (b4 ? 32 * g : 0) + r + 4 * (row / g) + 8 * (g * q + row % g);
        if (v == "roleswap2") return across;
        return wide ? across : high_a + (b4 ? A : 0);
    };
    for (uint32_t width : {2u, 4u, 6u, 16u})
        for (int wide = 0; wide < 2; wide++)
            for (uint32_t row = 0; row < width; row++)
                for (uint32_t ch = 0; ch < 70; ch++)
                    ASSERT_EQ(orvex_acc_index(row, ch, width, wide), want(row, ch, width, wide))
                        << v << " row " << row << " ch " << ch << " width " << width << " wide " << wide;
    // Hand values: width 2, row 1, ch 0 and ch 16.
    if (v == "swap") {
        EXPECT_EQ(orvex_acc_index(1, 0, 2, 0), 36u);
        EXPECT_EQ(orvex_acc_index(0, 16, 2, 1), 0u);
    }
    if (v == "roleswap" || v == "roleswap2") {
        EXPECT_EQ(orvex_acc_index(1, 16, 2, 0), 32u + 4u);
    }
    // Kept for the process.
    unsetenv("ORVEX_ACC_A");
    EXPECT_EQ(orvex_acc_index(1, 16, 4, 0), want(1, 16, 4, 0));
}

// ---------------------------------------------------------------------------
// Half floats

#if defined(__aarch64__)
typedef __fp16 ref_half;
#else
typedef _Float16 ref_half;
#endif

static float compiler_half_to_float(uint16_t h) {
    ref_half v;
    memcpy(&v, &h, 2);
    return (float)v;
}

static uint32_t float_bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

static float bits_float(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

TEST(Half, ToFloatAllValues) {
    for (uint32_t h = 0; h < 65536; h++) {
        float ours = orvex_half_to_float((uint16_t)h);
        float ref = compiler_half_to_float((uint16_t)h);
        if ((h & 0x7c00) == 0x7c00 && (h & 0x3ff)) {
            // NaN: the payload is kept as is (the compiler may quiet it).
            ASSERT_TRUE(isnan(ref)) << std::hex << h;
            ASSERT_EQ(float_bits(ours), (h & 0x8000) << 16 | 0x7f800000u | (h & 0x3ff) << 13) << std::hex << h;
        } else {
            ASSERT_EQ(float_bits(ours), float_bits(ref)) << std::hex << h;
        }
    }
    EXPECT_EQ(orvex_half_to_float(0x0001), ldexpf(1.0f, -24));
    EXPECT_EQ(float_bits(orvex_half_to_float(0x7c01)), 0x7f802000u);
    EXPECT_EQ(float_bits(orvex_half_to_float(0x8000)), 0x80000000u);
    EXPECT_EQ(orvex_half_to_float(0x03ff), ldexpf(1023.0f, -24));
}

// Truncation against the value (frexp) reference and against the compiler's
// exact half widening: the result is the largest half not above |x|.
static testing::AssertionResult truncates(float x) {
    uint16_t h = orvex_float_to_half(x);
    float a = fabsf(x);
    auto fail = [&]() {
        char buf[96];
        snprintf(buf, sizeof buf, "x = %a (bits %08x) gave %04x", (double)x, float_bits(x), h);
        return testing::AssertionFailure() << buf;
    };
    if ((h & 0x8000) != (signbit(x) ? 0x8000 : 0)) return fail();
    if (isnan(x) || a >= 65536.0f) return (h & 0x7fff) == 0x7c00 ? testing::AssertionSuccess() : fail();
    if (a < 0x1p-14f) return (h & 0x7fff) == 0 ? testing::AssertionSuccess() : fail();
    if (h != ref_half_rtz(x)) return fail();
    uint16_t mag = h & 0x7fff;
    if (!(compiler_half_to_float(mag) <= a) || !(compiler_half_to_float((uint16_t)(mag + 1)) > a)) return fail();
    return testing::AssertionSuccess();
}

TEST(Half, FromFloatTruncates) {
    // Every float exponent of the normal half range, edge and random mantissas.
    std::mt19937 rng(7);
    for (uint32_t e = 113; e <= 142; e++) {
        for (uint32_t mant : {0u, 1u, 0x1fffu, 0x2000u, 0x2001u, 0x3fffu, 0x7fe000u, 0x7fffffu}) {
            ASSERT_TRUE(truncates(bits_float(e << 23 | mant)));
            ASSERT_TRUE(truncates(bits_float(0x80000000u | e << 23 | mant)));
        }
        for (int i = 0; i < 2000; i++) {
            uint32_t sign = rng() & 0x80000000u, mant = rng() & 0x7fffff;
            ASSERT_TRUE(truncates(bits_float(sign | e << 23 | mant)));
        }
    }
    // Random floats of every magnitude.
    for (int i = 0; i < 1000000; i++) ASSERT_TRUE(truncates(bits_float((uint32_t)rng())));
    // Every half value and its float neighbours.
    for (uint32_t h = 0x0400; h < 0x7c00; h++) {
        float v = orvex_half_to_float((uint16_t)h);
        ASSERT_TRUE(truncates(v));
        ASSERT_TRUE(truncates(nextafterf(v, 0.0f)));
        ASSERT_TRUE(truncates(nextafterf(v, INFINITY)));
        ASSERT_TRUE(truncates(-v));
    }

    struct Case { float x; uint16_t want; };
    const Case cases[] = {
        {1e-5f, 0x0000},           {-1e-5f, 0x8000},         {0x1p-14f, 0x0400},
        {nextafterf(0x1p-14f, 0), 0x0000}, {65504.0f, 0x7bff}, {65520.0f, 0x7bff},
        {nextafterf(65536.0f, 0), 0x7bff}, {65536.0f, 0x7c00}, {70000.0f, 0x7c00},
        {-70000.0f, 0xfc00},       {INFINITY, 0x7c00},       {-INFINITY, 0xfc00},
        {NAN, 0x7c00},             {-NAN, 0xfc00},           {1.0f, 0x3c00},
        {1.00097656f, 0x3c01},     {nextafterf(1.00097656f, 0), 0x3c00}, {-2.0f, 0xc000},
        {0.0f, 0x0000},            {-0.0f, 0x8000},          {0x1p-24f, 0x0000},
        {0.33333334f, 0x3555},     {3.14159274f, 0x4248},
    };
    for (const Case &c : cases) EXPECT_EQ(orvex_float_to_half(c.x), c.want) << c.x;
    // A quiet NaN with payload bits, of either sign.
    EXPECT_EQ(orvex_float_to_half(bits_float(0x7fc12345u)), 0x7c00);
    EXPECT_EQ(orvex_float_to_half(bits_float(0xff812345u)), 0xfc00);
}

// The three switch rules, the number readers and the read-once slots. The
// functions here read the environment on every call (the once helpers keep
// their own slots, local to each test), so the cases set the variable
// in-process, on the test's only thread.
#include <limits.h>
#include <math.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/env.h"

// Checks the environment helpers row by row: the first three tests put one value at a time into a
// single variable, call the helpers and compare the results with that row's columns. The variable
// belongs to the whole process, so each test unsets it at the end to keep its last value from
// reaching the next. The last test sets it once, before its threads start, and lets them race on
// shared slots instead.
static const char *const kVar = "ORVEX_TEST_SWITCH";

// A null pointer removes the variable, which the rows treat differently from an empty string. The
// overwrite argument 1 matters, since with 0 setenv would keep the previous row's value.
static void set_var(const char *v) {
    if (v) setenv(kVar, v, 1);
    else unsetenv(kVar);
}

TEST(Env, Rules) {
    // Unset gives the default. Empty is off for the flag but on for the first byte. Otherwise the
    // first character decides: "0x1" is off, while " 0" and "off" are on.
    struct Case {
        const char *value;  // nullptr: unset
        int flag_def0, flag_def1, first_byte, first_byte_def1, present;
    } cases[] = {
        {nullptr, 0, 1, 0, 1, 0},
        {"", 0, 0, 1, 1, 1},
        {"0", 0, 0, 0, 0, 1},
        {"00", 0, 0, 0, 0, 1},
        {"0x1", 0, 0, 0, 0, 1},
        {"1", 1, 1, 1, 1, 1},
        {"10", 1, 1, 1, 1, 1},
        {"off", 1, 1, 1, 1, 1},
        {"no", 1, 1, 1, 1, 1},
        {"false", 1, 1, 1, 1, 1},
        {" 0", 1, 1, 1, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? std::string("\"") + c.value + "\"" : std::string("unset"));
        set_var(c.value);
        EXPECT_EQ(orvex_env_flag(kVar, 0), c.flag_def0);
        EXPECT_EQ(orvex_env_flag(kVar, 1), c.flag_def1);
        EXPECT_EQ(orvex_env_first_byte(kVar), c.first_byte);
        EXPECT_EQ(orvex_env_first_byte_def(kVar, 0), c.first_byte);
        EXPECT_EQ(orvex_env_first_byte_def(kVar, 1), c.first_byte_def1);
        EXPECT_EQ(orvex_env_present(kVar), c.present);
    }
    set_var(nullptr);
}

TEST(Env, Numbers) {
    // Trailing text is accepted and overflow still reports success, clamped to LONG_MAX. Base 10
    // stops at the x of "0x1f" and gives 0, where base 0 gives 31; "010" is 10 or 8 likewise.
    struct Case {
        const char *value;
        int ok10;
        long v10;
        int ok0;
        long v0;
        int okd;
        double vd;
    } cases[] = {
        {nullptr, 0, 0, 0, 0, 0, 0},
        {"", 0, 0, 0, 0, 0, 0},
        {"abc", 0, 0, 0, 0, 0, 0},
        {"12", 1, 12, 1, 12, 1, 12},
        {" -7x", 1, -7, 1, -7, 1, -7},
        {"0x1f", 1, 0, 1, 31, 1, 31},
        {"010", 1, 10, 1, 8, 1, 10},
        {"2.5", 1, 2, 1, 2, 1, 2.5},
        {"99999999999999999999999", 1, LONG_MAX, 1, LONG_MAX, 1, 1e23},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? std::string("\"") + c.value + "\"" : std::string("unset"));
        set_var(c.value);
        // A marker value, so that a failed read is seen to leave the output untouched.
        long v = -12345;
        EXPECT_EQ(orvex_env_long(kVar, 10, &v), c.ok10);
        EXPECT_EQ(v, c.ok10 ? c.v10 : -12345);
        v = -12345;
        EXPECT_EQ(orvex_env_long(kVar, 0, &v), c.ok0);
        EXPECT_EQ(v, c.ok0 ? c.v0 : -12345);
        double d = -1.5;
        EXPECT_EQ(orvex_env_double(kVar, &d), c.okd);
        EXPECT_EQ(d, c.okd ? c.vd : -1.5);
    }
    set_var("0x10");
    unsigned long u = 0;
    EXPECT_EQ(orvex_env_ulong(kVar, 0, &u), 1);
    EXPECT_EQ(u, 16u);
    set_var(nullptr);
    EXPECT_EQ(orvex_env_ulong(kVar, 0, &u), 0);
}

TEST(Env, ReadOnceKeepsTheFirstValue) {
    // In the unset row only presence would expose a second read, because "1" gives the same flag
    // and first byte as the defaults.
    struct Case { const char *first, *later; int flag, first_byte, present; } cases[] = {
        {nullptr, "1", 1, 1, 0},  // unset at the first read: the defaults (1) stick
        {"", "1", 0, 1, 1},
        {"0", "1", 0, 0, 1},
        {"1", "0", 1, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first ? std::string("\"") + c.first + "\"" : std::string("unset"));
        // Fresh slots for each row; a filled one would return the previous row's answer.
        int32_t flag = -1, first_byte = -1, present = -1;
        set_var(c.first);
        EXPECT_EQ(orvex_env_flag_once(&flag, kVar, 1), c.flag);
        EXPECT_EQ(orvex_env_first_byte_once(&first_byte, kVar, 1), c.first_byte);
        EXPECT_EQ(orvex_env_present_once(&present, kVar), c.present);
        set_var(c.later);
        EXPECT_EQ(orvex_env_flag_once(&flag, kVar, 1), c.flag);
        EXPECT_EQ(orvex_env_first_byte_once(&first_byte, kVar, 1), c.first_byte);
        EXPECT_EQ(orvex_env_present_once(&present, kVar), c.present);
        EXPECT_EQ(flag, c.flag);
    }
    set_var(nullptr);
}

TEST(Env, OnceSlotsFromManyThreads) {
    // First reads on several threads at once; each stores the same value.
    // Under ThreadSanitizer a plain load and store here would be a report.
    setenv(kVar, "1", 1);
    int32_t slot = -1;
    int64_t wide = -1;
    double real = -1.0;
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own element and nothing reallocates.
    std::vector<int> seen(8, -1);
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&, i] {
            int v = orvex_env_flag_once(&slot, kVar, 0);
            // A negative slot counts as unfilled, and 40000000000 does not fit in 32 bits, so a
            // truncated store would show.
            if (orvex_once_get_i64(&wide) < 0) orvex_once_set_i64(&wide, 40000000000);
            if (orvex_once_get_f64(&real) < 0) orvex_once_set_f64(&real, 2.5);
            seen[i] = v;
        });
    for (auto &t : threads) t.join();
    for (int v : seen) EXPECT_EQ(v, 1);
    EXPECT_EQ(orvex_once_get_i32(&slot), 1);
    EXPECT_EQ(orvex_once_get_i64(&wide), 40000000000);
    EXPECT_EQ(orvex_once_get_f64(&real), 2.5);
    unsetenv(kVar);
}

// Test helpers for runs against the accelerator model: a test case re-run
// in a child with the model loaded, the child's log, one task submitted and
// waited for, and its product checked against the naive one.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npusim/sim_task.h"
#include "support/testutil.h"

namespace sim_test {

// The exit status with which the model's strict mode ends a process.
static const int k_violation_status = 86;

// The environment of a child under the model: its log, no named node, the
// default batch axis, and `extra` on top.
inline orvex_test::EnvList model_env(const orvex_test::EnvList &extra, std::string *log_path) {
    std::string log = orvex_test::temp_dir() + "/" + orvex_test::current_test() + ".log";
    unlink(log.c_str());
    orvex_test::EnvList e = {{"NPUSIM_LOG", log}, {"ORVEX_ACCEL", ORVEX_UNSET}, {"ORVEX_M_AXIS", ORVEX_UNSET}};
    for (const auto &p : extra) e.push_back(p);
    if (log_path) *log_path = log;
    return orvex_test::npusim_env(e);
}

// Re-runs the current test in a child under the model; the child must pass.
inline void run_under_model(const orvex_test::EnvList &extra) {
    std::string log;
    orvex_test::RunResult r = orvex_test::run_self(orvex_test::current_test(), model_env(extra, &log));
    EXPECT_EQ(r.status, 0) << r.out << r.err << "\nlog:\n" << read_log(log);
}

// Re-runs the current test in a child under the model and returns how it
// ended, with its log.
inline orvex_test::RunResult run_model_child(const orvex_test::EnvList &extra, std::string *log_text = nullptr) {
    std::string log;
    orvex_test::RunResult r = orvex_test::run_self(orvex_test::current_test(), model_env(extra, &log));
    if (log_text) *log_text = read_log(log);
    return r;
}

inline std::string child_log() { return read_log(getenv("NPUSIM_LOG")); }

// The job of a task submitted, then its output waited for.
inline int run_task(orvex_dev *dev, Task *t, int64_t timeout_ns = 2000000000) {
    Job j;
    make_job(t, &j);
    int rc = orvex_submit_jobs(dev, &j.desc, 1);
    if (rc) return rc;
    return orvex_bo_prep(dev, &t->out, timeout_ns);
}

inline void expect_product(const Task *t) {
    const orvex_mm_shape &s = t->desc.shape;
    std::vector<double> y = reference(t);
    for (uint32_t i = 0; i < s.m; i++)
        for (uint32_t c = 0; c < s.n; c++) {
            double want = y[(size_t)i * s.n + c], got = result(t, i, c);
            // Products of halves and small integers sum exactly in double,
            // so the stored single is the rounded exact sum.
            if (s.wtype != 0) want = (double)(float)want;
            ASSERT_EQ(got, want) << "row " << i << " ch " << c;
        }
}

inline Task small_task(orvex_dev *dev, orvex_mm_shape shape, unsigned seed, uint32_t cbuf_window = 0) {
    std::mt19937 rng(seed);
    Task t;
    t.desc.shape = shape;
    t.desc.cbuf_window = cbuf_window;
    fill_random(&t, &rng);
    EXPECT_EQ(build(dev, &t), 0);
    return t;
}

}  // namespace sim_test

// The body after it runs only in a child under the model, which must pass.
#define IN_MODEL(...)                                  \
    if (!orvex_test::in_child()) {                     \
        sim_test::run_under_model(orvex_test::EnvList{__VA_ARGS__}); \
        return;                                        \
    }

// Test helpers: temporary files, running programs and re-running one test
// case in a fresh process with its own environment.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace orvex_test {

struct RunResult {
    int status = -1;      // exit status when the process exited, else -1
    int signal = 0;       // terminating signal, else 0
    std::string out;      // standard output
    std::string err;      // standard error (emulator noise removed)
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Runs argv[0] with the given arguments (through the cross emulator when the
// tests run under one), with env added to (or, for a value of nullptr-like
// "\x01unset", removed from) the environment, and stdin from `input`.
RunResult run_program(const std::vector<std::string> &argv, const EnvList &env = {},
                      const std::string &input = "");

// The accelerator model (tests/npusim): the path of libnpusim.so, and the
// environment that loads it into a program or a re-run child, with `extra`
// appended (NPUSIM_ switches, say). run_program hands LD_PRELOAD to the
// cross emulator with -E, so the model is loaded into the guest program
// and not into the emulator.
std::string npusim_path();
EnvList npusim_env(const EnvList &extra = {});

// Path of a built program (e.g. "orvex_check") in the build tree.
std::string program_path(const std::string &name);

// Re-runs the current test binary with only `test_filter` selected and the
// extra environment; inside that child in_child() is true. A test body
// written as
//   if (in_child()) { ... the case ...; return; }
//   auto r = run_self("Suite.Name", {{"ORVEX_X", "1"}});
// runs its case in a process of its own.
void set_self_path(const char *argv0);
// True when the tests run under the cross emulator.
bool under_emulator();
bool in_child();
// "Suite.Name" of the running test.
std::string current_test();
// An environment in which every name listed is unset, with `extra` applied
// over it (an entry of `extra` replaces one of the same name).
EnvList unset_env(const std::vector<const char *> &names, const EnvList &extra = {});
RunResult run_self(const std::string &test_filter, const EnvList &env = {});

// A fresh temporary directory for the current test, removed at exit.
std::string temp_dir();
// Writes bytes to a new file in temp_dir() and returns its path.
std::string write_temp(const std::string &name, const std::vector<uint8_t> &bytes);
std::string write_temp(const std::string &name, const std::string &text);

// Directory of the shared fixtures: ORVEX_TEST_FIXTURES, else the build's
// ORVEX_FIXTURES_DIR (by default ../shared/fixtures beside the checkout).
std::string fixtures_dir();

// Number of open file descriptors of this process.
int open_fd_count();

// The floats of a file of raw native f32 values (a logits dump); empty when
// it cannot be read.
std::vector<float> read_floats(const std::string &path);

// The larger of two values, through a volatile so that no fmax reduction is
// formed in a loop (one crashes the AArch64 cross compiler's vectoriser).
inline double max_of(double a, double b) {
    volatile double v = b;
    return v > a ? v : a;
}

}  // namespace orvex_test

#define ORVEX_UNSET "\x01unset"

// Re-runs the current test in a fresh process with the environment `env`
// and expects it to pass; the rest of the body runs only in that child.
#define ORVEX_RERUN_IN_CHILD(env)                                                      \
    do {                                                                               \
        if (!orvex_test::in_child()) {                                                 \
            orvex_test::RunResult r_ = orvex_test::run_self(orvex_test::current_test(), (env)); \
            EXPECT_EQ(r_.status, 0) << r_.out << r_.err;                               \
            return;                                                                    \
        }                                                                              \
    } while (0)

// The accelerator device layer against the accelerator model (and, for the
// node search, against the real kernel): request records, one request for
// all jobs, the polling wait and its accounting, clean-up when a buffer
// cannot be mapped or lies beyond 32-bit addresses.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npusim/sim_task.h"
#include "support/testutil.h"

using namespace orvex_test;
using namespace sim_test;

// Runs the current test again in a child process under the accelerator model and expects it to
// pass. The result goes back to the caller, which may look further at the output.
static RunResult run_under_model(const EnvList &extra) {
    std::string log = temp_dir() + "/" + current_test() + ".log";
    // The log has a fixed name per test, so one left from an earlier run is removed before its
    // lines can be counted.
    unlink(log.c_str());
    // Clears settings that the developer's own shell may carry, since they would change which node
    // opens or how long the wait polls.
    EnvList e = {{"NPUSIM_LOG", log}, {"ORVEX_ACCEL", ORVEX_UNSET}, {"ORVEX_NPU_SPIN_US", ORVEX_UNSET}};
    // The test's settings come after the defaults, as some name the same variable, ORVEX_ACCEL for
    // one, and have to replace it.
    for (const auto &p : extra) e.push_back(p);
    RunResult r = run_self(current_test(), npusim_env(e));
    EXPECT_EQ(r.status, 0) << r.out << r.err << "\nlog:\n" << read_log(log);
    return r;
}

// Must come first in a test body. The parent returns from the test here, so what follows runs in
// the child alone.
#define IN_MODEL(...)                          \
    if (!in_child()) {                         \
        run_under_model(EnvList{__VA_ARGS__}); \
        return;                                \
    }

// Valid in the child, where the parent has set NPUSIM_LOG. It reads the file anew on each call, so
// call it again after further requests.
static std::string child_log() { return read_log(getenv("NPUSIM_LOG")); }

// Builds a task with repeatable data from a fixed seed. The caller has to release it before
// closing the device. A failed build is noted but does not stop the test, because ASSERT cannot
// return from a function with a result.
static Task small_task(orvex_dev *dev, orvex_mm_shape shape, unsigned seed) {
    std::mt19937 rng(seed);
    Task t;
    t.desc.shape = shape;
    fill_random(&t, &rng);
    EXPECT_EQ(build(dev, &t), 0);
    return t;
}

// ---------------------------------------------------------------------------
// Records and request numbers are checked at compile time in npu/device.h;
// here the same numbers are spelled out once more.

TEST(DeviceRecords, RequestNumbers) {
    // A Linux ioctl number carries the size of its record, so a changed record layout changes the
    // number as well.
    EXPECT_EQ(ORVEX_DRM_ROCKET_CREATE_BO, 0xC0186440u);
    EXPECT_EQ(ORVEX_DRM_ROCKET_SUBMIT, 0x40186441u);
    EXPECT_EQ(ORVEX_DRM_ROCKET_PREP_BO, 0x40106442u);
    EXPECT_EQ(ORVEX_DRM_ROCKET_FINI_BO, 0x40086443u);
    EXPECT_EQ(ORVEX_DRM_GEM_CLOSE, 0x40086409u);
}

// ---------------------------------------------------------------------------
// Submission

TEST(DeviceSubmit, TwoJobsGoInOneRequest) {
    IN_MODEL();
    orvex_dev *dev = orvex_open(NULL);
    ASSERT_TRUE(dev);
    std::vector<Task> t;
    // Five different shapes, from 32 by 8 up to 96 by 12, so that a mixed-up task or buffer shows
    // in the results.
    for (unsigned i = 0; i < 5; i++) t.push_back(small_task(dev, {1, 32 + 16 * i, 8 + i, 0, 0}, 40 + i));
    orvex_task tasks[5];
    std::vector<uint32_t> in, out;
    for (unsigned i = 0; i < 5; i++) {
        tasks[i] = {(uint32_t)t[i].cmd.npu_addr, (uint32_t)t[i].words};
        // Three input handles per task, in task order: the first job takes the first 9 and the
        // second job the other 6.
        for (uint32_t h : {t[i].in.handle, t[i].w.handle, t[i].coef.handle}) in.push_back(h);
        out.push_back(t[i].out.handle);
    }
    // The jobs point into tasks, in and out, so those must not grow or move until the submission
    // is done.
    orvex_job_desc jobs[2] = {{tasks, 3, in.data(), 9, out.data(), 3},
                              {tasks + 3, 2, in.data() + 9, 6, out.data() + 3, 2}};
    ASSERT_EQ(orvex_submit_jobs(dev, jobs, 2), 0);
    for (unsigned i = 0; i < 5; i++) {
        // Waits for the output before the CPU reads it, for up to two seconds.
        ASSERT_EQ(orvex_bo_prep(dev, &t[i].out, 2000000000), 0);
        std::vector<double> y = reference(&t[i]);
        for (uint32_t c = 0; c < t[i].desc.shape.n; c++) EXPECT_EQ(result(&t[i], 0, c), y[c]);
    }
    std::string log = child_log();
    auto submits = log_lines(log, "submit ");
    ASSERT_EQ(submits.size(), 1u);
    EXPECT_EQ(submits[0], "submit dev=0 jobs=2 tasks=5");
    auto j = log_lines(log, "job ");
    ASSERT_EQ(j.size(), 2u);
    EXPECT_NE(j[0].find("tasks=3"), std::string::npos);
    EXPECT_NE(j[1].find("tasks=2"), std::string::npos);
    // The second job's first task is the fourth stream.
    char want[64];
    // Jobs count from 1 in the log and tasks from 0. The space at the end keeps a shorter address
    // from matching the start of a longer one.
    snprintf(want, sizeof want, "task 2.0 addr=0x%x ", tasks[3].regcmd);
    EXPECT_EQ(log_lines(log, want).size(), 1u);
    for (auto &x : t) release(dev, &x);
    orvex_close(dev);
}

TEST(DeviceSubmit, EmptyJobListsAreRefusedWithoutARequest) {
    IN_MODEL();
    orvex_dev *dev = orvex_open(NULL);
    ASSERT_TRUE(dev);
    orvex_task dummy = {0, 1};
    // One job has a task pointer but a count of 0, the other has nothing at all. Together they
    // hold no task, so there is nothing to send.
    orvex_job_desc none[2] = {{&dummy, 0, NULL, 0, NULL, 0}, {NULL, 0, NULL, 0, NULL, 0}};
    EXPECT_EQ(orvex_submit_jobs(dev, none, 2), -22);
    EXPECT_EQ(orvex_submit_jobs(dev, none, 0), -22);
    EXPECT_EQ(orvex_submit_jobs(dev, NULL, 1), -22);
    EXPECT_EQ(orvex_submit_jobs(NULL, none, 1), -22);
    // Tasks promised but not given.
    orvex_job_desc bad = {NULL, 2, NULL, 0, NULL, 0};
    EXPECT_EQ(orvex_submit_jobs(dev, &bad, 1), -22);
    // The address is exactly 4 GiB, one past what a 32-bit task address can hold; cut to 32 bits
    // it would turn into 0.
    orvex_bo far = {1, 0x100000000ull, 4096, NULL};
    EXPECT_EQ(orvex_submit(dev, &far, 10, NULL, 0, NULL, 0), -34);
    // No submit line in the log proves that the calls above were refused before reaching the
    // driver.
    EXPECT_EQ(log_lines(child_log(), "submit ").size(), 0u);
    orvex_close(dev);
}

TEST(DeviceSubmit, DriverErrorIsReturned) {
    IN_MODEL({"NPUSIM_FAIL_SUBMIT", "1"});
    orvex_dev *dev = orvex_open(NULL);
    ASSERT_TRUE(dev);
    Task t = small_task(dev, {1, 32, 8, 0, 0}, 50);
    // The driver's own error number comes back negated, not folded into a general failure.
    EXPECT_EQ(orvex_submit(dev, &t.cmd, (uint32_t)t.words, &t.in.handle, 1, &t.out.handle, 1), -EIO);
    release(dev, &t);
    orvex_close(dev);
}

// ---------------------------------------------------------------------------
// The polling wait

struct PollCase {
    // Also the key by which the child finds its row, so names must be unique.
    const char *name;
    EnvList env;
    int with_job;
    int64_t timeout_ns;
    int32_t rc;
    // Expected values of the spin counters: waits that polled, those that ended while polling, and
    // those that went on to block.
    uint64_t tries, won, lost;
    size_t busy_answers;  // zero-deadline PREPs answered busy (-1: not checked)
};

// Rows with an exact busy count use a budget of five seconds, so the wait wins by poll number and
// not by time. The last row goes the other way: a job delayed by 100 ms outlasts a budget of 200
// us, so the wait blocks and still succeeds.
static const PollCase k_polls[] = {
    {"idle", {}, 0, 1000000000, 0, 1, 1, 0, 0},
    {"busy for 3 polls",
     {{"NPUSIM_BUSY_POLLS", "3"}, {"NPUSIM_JOB_US", "0"}, {"NPUSIM_MB_US", "0"}, {"ORVEX_NPU_SPIN_US", "5000000"}},
     1, 1000000000, 0, 1, 1, 0, 3},
    {"timed-out answers count as busy",
     {{"NPUSIM_BUSY_POLLS", "2"}, {"NPUSIM_JOB_US", "0"}, {"NPUSIM_MB_US", "0"}, {"ORVEX_NPU_SPIN_US", "5000000"},
      {"NPUSIM_POLL_ERRNO", "ETIMEDOUT"}},
     1, 1000000000, 0, 1, 1, 0, 2},
    {"never idle", {{"NPUSIM_HANG", "1"}, {"ORVEX_NPU_SPIN_US", "1000"}}, 1, 50000000, -ETIMEDOUT, 1, 0, 1, (size_t)-1},
    {"spin budget 0", {{"ORVEX_NPU_SPIN_US", "0"}}, 1, 1000000000, 0, 0, 0, 0, 0},
    {"negative budget", {{"ORVEX_NPU_SPIN_US", "-5"}}, 1, 1000000000, 0, 0, 0, 0, 0},
    {"slow job falls back to blocking", {{"NPUSIM_DELAY_US", "100000"}, {"ORVEX_NPU_SPIN_US", "200"}}, 1, 2000000000, 0,
     1, 0, 1, (size_t)-1},
};

static const PollCase *poll_case(const std::string &name) {
    for (const PollCase &c : k_polls)
        if (name == c.name) return &c;
    return NULL;
}

// Each row runs in a process of its own, because the spin counters are global and the settings
// come from the environment. The first half is the child's part, the loop below the parent's.
TEST(DevicePrep, PollingTable) {
    if (in_child()) {
        const PollCase *pc = poll_case(getenv("POLL_CASE"));
        ASSERT_TRUE(pc);
        orvex_dev *dev = orvex_open(NULL);
        ASSERT_TRUE(dev);
        Task t = small_task(dev, {1, 32, 8, 0, 0}, 60);
        if (pc->with_job) {
            Job j;
            make_job(&t, &j);
            ASSERT_EQ(orvex_submit_jobs(dev, &j.desc, 1), 0);
        }
        EXPECT_EQ(orvex_bo_prep(dev, &t.out, pc->timeout_ns), pc->rc);
        EXPECT_EQ(orvex_spin_tries, pc->tries);
        EXPECT_EQ(orvex_spin_won, pc->won);
        EXPECT_EQ(orvex_spin_lost, pc->lost);
        std::string log = child_log();
        // A result starting with E is an error name, so EBUSY and ETIMEDOUT answers are both
        // counted.
        size_t busy = log_lines(log, "prep dev=0 handle=" + std::to_string(t.out.handle) + " poll result=E").size();
        // Rows marked -1 spin for a stretch of time, so their number of polls varies from run to
        // run.
        if (pc->busy_answers != (size_t)-1) {
            EXPECT_EQ(busy, pc->busy_answers);
        }
        // With a budget of 0 or below, the wait has to block at once without a single poll.
        if (pc->tries == 0) {
            EXPECT_EQ(log_lines(log, "prep dev=0 handle=" + std::to_string(t.out.handle) + " poll").size(), 0u);
        }
        if (pc->rc == 0 && pc->with_job) {
            std::vector<double> y = reference(&t);
            for (uint32_t c = 0; c < 8; c++) EXPECT_EQ(result(&t, 0, c), y[c]);
        }
        // Prints the counters to stderr, where the parent looks for them. It has to follow the
        // wait, or there would be nothing to report.
        orvex_spin_report();
        release(dev, &t);
        orvex_close(dev);
        return;
    }
    for (const PollCase &pc : k_polls) {
        SCOPED_TRACE(pc.name);
        EnvList e = pc.env;
        e.push_back({"POLL_CASE", pc.name});
        RunResult r = run_under_model(e);
        bool has_report = r.err.find("orvex spin: ") != std::string::npos;
        // A process that never polled prints no report line.
        EXPECT_EQ(has_report, pc.tries > 0) << r.err;
        if (pc.won == 1 && pc.lost == 0) {
            EXPECT_NE(r.err.find("orvex spin: 1 polls, 1 won without blocking (100%, mean "), std::string::npos) << r.err;
        }
        if (pc.lost == 1) {
            EXPECT_NE(r.err.find(" won without blocking (0%, mean 0 us), 1 fell back (mean "), std::string::npos) << r.err;
        }
    }
}

// ---------------------------------------------------------------------------
// Buffers

TEST(DeviceBo, ArgumentsAndSizes) {
    IN_MODEL();
    orvex_dev *dev = orvex_open(NULL);
    ASSERT_TRUE(dev);
    // Marker values, to show that refused calls leave the record as it was.
    orvex_bo bo = {7, 8, 9, NULL};
    EXPECT_EQ(orvex_bo_alloc(dev, 0, &bo), -22);
    EXPECT_EQ(orvex_bo_alloc(dev, 0x100000000ull, &bo), -22);
    // 4 GiB plus 4096: cut to 32 bits the size would be 4096 and look valid.
    EXPECT_EQ(orvex_bo_alloc(dev, 0x100001000ull, &bo), -22);
    EXPECT_EQ(orvex_bo_alloc(NULL, 64, &bo), -22);
    EXPECT_EQ(orvex_bo_alloc(dev, 64, NULL), -22);
    EXPECT_EQ(bo.handle, 7u);
    EXPECT_EQ(bo.npu_addr, 8u);
    EXPECT_EQ(bo.size, 9u);
    // Only the scratch buffer reached the driver.
    EXPECT_EQ(log_lines(child_log(), "create ").size(), 1u);
    ASSERT_EQ(orvex_bo_alloc(dev, 100, &bo), 0);
    // The record keeps the size asked for, with no rounding up to a page.
    EXPECT_EQ(bo.size, 100u);
    EXPECT_NE(bo.map, nullptr);
    uint64_t addr = bo.npu_addr;
    orvex_bo_free(dev, &bo);
    // Freeing clears the handle and the mapping but keeps address and size. The cleared fields
    // turn a second free into a no-op.
    EXPECT_EQ(bo.handle, 0u);
    EXPECT_EQ(bo.map, nullptr);
    EXPECT_EQ(bo.npu_addr, addr);
    EXPECT_EQ(bo.size, 100u);
    orvex_bo_free(dev, &bo);  // unmapped: nothing
    orvex_bo_free(dev, NULL);
    orvex_close(dev);
    orvex_close(NULL);
    std::string log = child_log();
    // One close for the buffer and one for the scratch buffer; the repeated and null frees added
    // none.
    EXPECT_EQ(log_lines(log, "gem_close ").size(), 2u);
    EXPECT_EQ(log_lines(log, "close dev=0 live=0").size(), 1u);
}

// Mapping number 2 fails (number 1 is the scratch buffer's).
TEST(DeviceBo, MmapFailureReleasesTheHandle) {
    IN_MODEL({"NPUSIM_FAIL_MMAP", "2"});
    orvex_dev *dev = orvex_open(NULL);
    ASSERT_TRUE(dev);
    orvex_bo bo = {};
    // The handle already exists when mapping fails, so it has to be given back before the error
    // returns. The log lines below check that it was.
    EXPECT_EQ(orvex_bo_alloc(dev, 4096, &bo), -ENOMEM);
    EXPECT_EQ(bo.handle, 0u);
    EXPECT_EQ(bo.map, nullptr);
    std::string log = child_log();
    EXPECT_EQ(log_lines(log, "create dev=0 handle=2 ").size(), 1u);
    EXPECT_EQ(log_lines(log, "gem_close dev=0 handle=2").size(), 1u);
    // Only mapping number 2 fails, so the same device must go on working afterwards.
    ASSERT_EQ(orvex_bo_alloc(dev, 4096, &bo), 0);
    orvex_bo_free(dev, &bo);
    orvex_close(dev);
    EXPECT_EQ(log_lines(child_log(), "close dev=0 live=0").size(), 1u);
}

// A buffer whose NPU addresses pass 4 GiB is released and refused.
TEST(DeviceBo, AddressAbove4GiBIsRefused) {
    IN_MODEL({"NPUSIM_ADDR_BASE", "0xffffe000"});
    orvex_dev *dev = orvex_open(NULL);
    ASSERT_TRUE(dev);
    // The scratch buffer took 0xffffe000; the next one would start past 4 GiB.
    EXPECT_EQ(dev->scratch.npu_addr, 0xffffe000ull);
    orvex_bo bo = {};
    EXPECT_EQ(orvex_bo_alloc(dev, 64, &bo), -34);
    EXPECT_EQ(bo.handle, 0u);
    std::string log = child_log();
    EXPECT_EQ(log_lines(log, "gem_close dev=0 handle=2").size(), 1u);
    // The address is checked before mapping, so the refused buffer was never mapped and only its
    // handle needed closing.
    EXPECT_EQ(log_lines(log, "mmap dev=0 handle=2").size(), 0u);
    orvex_close(dev);
    EXPECT_EQ(log_lines(child_log(), "close dev=0 live=0").size(), 1u);
}

TEST(DeviceBo, BufferEndingAt4GiBIsAccepted) {
    // The base lies 4096 bytes below 4 GiB. A buffer may end exactly at the limit, since its end
    // address is one past the last byte used.
    IN_MODEL({"NPUSIM_ADDR_BASE", "0xfffff000"});
    orvex_dev *dev = orvex_open(NULL);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->scratch.npu_addr, 0xfffff000ull);
    EXPECT_NE(dev->scratch.map, nullptr);
    orvex_close(dev);
}

// ---------------------------------------------------------------------------
// The device node

TEST(DeviceOpen, NamedNodeThatDoesNotOpen) {
    IN_MODEL({"ORVEX_ACCEL", "/nonexistent"});
    // A node named in the environment that does not open is an error; no other node is tried in
    // its place.
    EXPECT_EQ(orvex_open(NULL), nullptr);
    EXPECT_EQ(orvex_open("/nonexistent/either"), nullptr);
    // The path argument wins over ORVEX_ACCEL, which still names the missing node here.
    orvex_dev *dev = orvex_open("/dev/accel/accel0");
    EXPECT_NE(dev, nullptr);
    orvex_close(dev);
}

// On the real kernel: /dev/null opens, but answers no request.
TEST(DeviceOpen, DevNullFailsAllocationCleanly) {
    if (!in_child()) {
        // With LD_PRELOAD unset nothing stands between the test and the kernel.
        RunResult r = run_self(current_test(), {{"ORVEX_ACCEL", "/dev/null"}, {"LD_PRELOAD", ORVEX_UNSET}});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return;
    }
    // Counted before the open, so that the last check can show the close gave back each
    // descriptor.
    int fds = open_fd_count();
    orvex_dev *dev = orvex_open(NULL);
    ASSERT_NE(dev, nullptr);
    // Opening succeeds even though the scratch buffer could not be made; its fields stay empty,
    // and closing has to cope with that.
    EXPECT_EQ(dev->scratch.handle, 0u);
    EXPECT_EQ(dev->scratch.map, nullptr);
    orvex_bo bo = {};
    // The kernel answers ENOTTY; qemu-user answers a request it does not
    // know with ENOSYS.
    int32_t rc = orvex_bo_alloc(dev, 4096, &bo);
    EXPECT_TRUE(rc == -ENOTTY || (under_emulator() && rc == -ENOSYS)) << rc;
    EXPECT_EQ(bo.handle, 0u);
    orvex_close(dev);
    EXPECT_EQ(open_fd_count(), fds);
}

TEST(DeviceOpen, NoNodeAtAll) {
    if (!in_child()) {
        RunResult r = run_self(current_test(), {{"ORVEX_ACCEL", "/nonexistent"}, {"LD_PRELOAD", ORVEX_UNSET}});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return;
    }
    EXPECT_EQ(orvex_open(NULL), nullptr);
}

// The first open installs the crash handler (seen on SIGILL, which the
// sanitizers leave alone).
TEST(DeviceOpen, InstallsTheCrashNote) {
    // The variable is cleared in case the surrounding environment sets it, as the handler is
    // expected to be installed.
    IN_MODEL({"ORVEX_NO_CRASH_NOTE", ORVEX_UNSET});
    struct sigaction sa;
    sigaction(SIGILL, NULL, &sa);
    // The default action has to be in place beforehand, otherwise the check after the open would
    // prove nothing.
    EXPECT_EQ(sa.sa_handler, SIG_DFL);
    orvex_dev *dev = orvex_open(NULL);
    ASSERT_TRUE(dev);
    sigaction(SIGILL, NULL, &sa);
    EXPECT_NE(sa.sa_handler, SIG_DFL);
    EXPECT_EQ(dev->fd >= 0, true);
    orvex_close(dev);
}

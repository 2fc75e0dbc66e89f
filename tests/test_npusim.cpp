// The accelerator model against the runtime: tasks built by the runtime's
// packers, coefficient builder and stream emitter, run by the model, equal a
// naive product of the unpacked operands; the injected faults behave as
// documented; the device and CPU views keep a missing hand-back or wait
// visible; the contract checks fail deliberately broken tasks.
#include <errno.h>
#include <fcntl.h>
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

// Runs the current test in a child with the model loaded and `extra` set.
static void run_under_model(const EnvList &extra) {
    std::string log = temp_dir() + "/" + current_test() + ".log";
    unlink(log.c_str());
    EnvList e = {{"NPUSIM_LOG", log}, {"ORVEX_ACCEL", ORVEX_UNSET}, {"ORVEX_M_AXIS", ORVEX_UNSET}};
    for (const auto &p : extra) e.push_back(p);
    RunResult r = run_self(current_test(), npusim_env(e));
    EXPECT_EQ(r.status, 0) << r.out << r.err << "\nlog:\n" << read_log(log);
}

#define IN_MODEL(...)                        \
    if (!in_child()) {                       \
        run_under_model(EnvList{__VA_ARGS__}); \
        return;                              \
    }

static std::string child_log() { return read_log(getenv("NPUSIM_LOG")); }

// Submits one task, waits for it and returns the wait's result.
static int run_task(orvex_dev *dev, Task *t, int64_t timeout_ns = 2000000000) {
    Job j;
    make_job(t, &j);
    int rc = orvex_submit_jobs(dev, &j.desc, 1);
    if (rc) return rc;
    return orvex_bo_prep(dev, &t->out, timeout_ns);
}

static void expect_product(const Task *t) {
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

// ---------------------------------------------------------------------------
// Products

struct ShapeCase {
    uint32_t wtype;
    std::vector<uint32_t> ms;
    uint32_t kstep, kmax, nstep, nmax;
};

static void random_products(const ShapeCase &sc, unsigned seed, int rounds) {
    orvex_dev *dev = orvex_open(NULL);
    ASSERT_TRUE(dev);
    std::mt19937 rng(seed);
    for (int round = 0; round < rounds; round++) {
        Task t;
        t.desc.shape.m = sc.ms[rng() % sc.ms.size()];
        t.desc.shape.k = sc.kstep * (1 + rng() % (sc.kmax / sc.kstep));
        t.desc.shape.n = sc.nstep * (1 + rng() % (sc.nmax / sc.nstep));
        t.desc.shape.wtype = sc.wtype;
        t.desc.shape.atype = sc.wtype == 0 ? 0 : 2;
        SCOPED_TRACE(testing::Message() << "wtype " << sc.wtype << " m " << t.desc.shape.m << " k "
                                        << t.desc.shape.k << " n " << t.desc.shape.n);
        fill_random(&t, &rng);
        ASSERT_EQ(build(dev, &t), 0);
        ASSERT_EQ(run_task(dev, &t), 0);
        expect_product(&t);
        release(dev, &t);
    }
    orvex_close(dev);
    EXPECT_EQ(log_lines(child_log(), "fail ").size(), 0u);
}

// int8: any k and n; batches of even widths on the high axis.
TEST(NpusimProduct, Int8MatchesNaive) {
    IN_MODEL();
    random_products({0, {1, 1, 2, 4, 6}, 1, 300, 1, 90}, 1, 24);
}

TEST(NpusimProduct, Int8WideAxis) {
    IN_MODEL({"ORVEX_M_AXIS", "w"});
    random_products({0, {2, 4, 8}, 1, 200, 1, 70}, 2, 10);
}

// int4: K a multiple of 32 and N of 16, so the nibble tiles fit the surface;
// batches on the wide axis by default.
TEST(NpusimProduct, Int4MatchesNaive) {
    IN_MODEL();
    random_products({1, {1, 1, 2, 4}, 32, 256, 16, 96}, 3, 16);
}

TEST(NpusimProduct, Int4HighAxis) {
    IN_MODEL({"ORVEX_M_AXIS", "h"});
    random_products({1, {2, 6}, 32, 192, 16, 64}, 4, 8);
}

// fp16: row-major inputs and outputs.
TEST(NpusimProduct, Fp16MatchesNaive) {
    IN_MODEL();
    random_products({2, {1, 2, 3, 5}, 8, 160, 1, 80}, 5, 16);
}

TEST(NpusimProduct, LogNamesTheDecodedTask) {
    IN_MODEL();
    orvex_dev *dev = orvex_open(NULL);
    ASSERT_TRUE(dev);
    std::mt19937 rng(9);
    Task t;
    t.desc.shape = {4, 64, 48, 0, 0};
    fill_random(&t, &rng);
    ASSERT_EQ(build(dev, &t), 0);
    ASSERT_EQ(run_task(dev, &t), 0);
    auto tasks = log_lines(child_log(), "task 1.0 ");
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_NE(tasks[0].find("words=143 wtype=int8 act=int8 m=4 k=64 n=48 axis=high"), std::string::npos) << tasks[0];
    release(dev, &t);
    orvex_close(dev);
}

// ---------------------------------------------------------------------------
// Views

// Without the hand-back the device still sees the zeroed input.
TEST(NpusimViews, InputWithoutFiniIsNotSeen) {
    IN_MODEL();
    orvex_dev *dev = orvex_open(NULL);
    ASSERT_TRUE(dev);
    std::mt19937 rng(11);
    Task t;
    t.desc.shape = {1, 64, 16, 0, 0};
    fill_random(&t, &rng);
    ASSERT_EQ(build(dev, &t), 0);
    ASSERT_EQ(run_task(dev, &t), 0);
    expect_product(&t);
    // New input written on the CPU but not handed back: the old one is used.
    Task t2 = t;
    for (auto &v : t2.a8) v = (uint8_t)(v ^ 0x55);
    orvex_pack_input(&t.desc.shape, t2.a8.data(), t.in.map, t.in.size, 128);
    ASSERT_EQ(run_task(dev, &t), 0);
    expect_product(&t);
    // Handed back, it is.
    ASSERT_EQ(orvex_bo_fini(dev, &t.in), 0);
    ASSERT_EQ(run_task(dev, &t2), 0);
    expect_product(&t2);
    release(dev, &t);
    orvex_close(dev);
}

// Results reach the CPU view only through the wait.
TEST(NpusimViews, OutputOnlyAfterTheWait) {
    IN_MODEL({"NPUSIM_JOB_US", "0"}, {"NPUSIM_MB_US", "0"});
    orvex_dev *dev = orvex_open(NULL);
    ASSERT_TRUE(dev);
    std::mt19937 rng(12);
    Task t;
    t.desc.shape = {1, 32, 8, 0, 0};
    fill_random(&t, &rng);
    ASSERT_EQ(build(dev, &t), 0);
    Job j;
    make_job(&t, &j);
    ASSERT_EQ(orvex_submit_jobs(dev, &j.desc, 1), 0);
    std::vector<int32_t> before(8);
    memcpy(before.data(), t.out.map, 32);
    EXPECT_EQ(before, std::vector<int32_t>(8, 0));
    ASSERT_EQ(orvex_bo_prep(dev, &t.out, 1000000000), 0);
    expect_product(&t);
    release(dev, &t);
    orvex_close(dev);
}

// ---------------------------------------------------------------------------
// Faults

static Task small_task(orvex_dev *dev, orvex_mm_shape shape, unsigned seed) {
    std::mt19937 rng(seed);
    Task t;
    t.desc.shape = shape;
    fill_random(&t, &rng);
    EXPECT_EQ(build(dev, &t), 0);
    return t;
}

TEST(NpusimFault, FirstOpenFails) {
    IN_MODEL({"NPUSIM_FAIL_OPEN", "1"});
    EXPECT_EQ(orvex_open(NULL), nullptr);
    orvex_dev *dev = orvex_open(NULL);
    EXPECT_NE(dev, nullptr);
    orvex_close(dev);
    EXPECT_EQ(log_lines(child_log(), "open path=/dev/accel/accel0 refused").size(), 1u);
}

TEST(NpusimFault, SecondOpenFails) {
    IN_MODEL({"NPUSIM_FAIL_OPEN", "2"});
    orvex_dev *a = orvex_open(NULL);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(orvex_open(NULL), nullptr);
    orvex_close(a);
}

TEST(NpusimFault, BufferCreationK) {
    // Creation 1 is the scratch buffer of the open.
    IN_MODEL({"NPUSIM_FAIL_BO", "3"});
    orvex_dev *dev = orvex_open(NULL);
    ASSERT_TRUE(dev);
    EXPECT_NE(dev->scratch.map, nullptr);
    orvex_bo a = {}, b = {}, c = {};
    EXPECT_EQ(orvex_bo_alloc(dev, 100, &a), 0);
    EXPECT_EQ(orvex_bo_alloc(dev, 100, &b), -ENOMEM);
    EXPECT_EQ(b.handle, 0u);
    EXPECT_EQ(b.map, nullptr);
    EXPECT_EQ(orvex_bo_alloc(dev, 100, &c), 0);
    orvex_bo_free(dev, &a);
    orvex_bo_free(dev, &c);
    orvex_close(dev);
}

TEST(NpusimFault, SubmitFails) {
    IN_MODEL({"NPUSIM_FAIL_SUBMIT", "1"});
    orvex_dev *dev = orvex_open(NULL);
    ASSERT_TRUE(dev);
    Task t = small_task(dev, {1, 32, 8, 0, 0}, 21);
    Job j;
    make_job(&t, &j);
    EXPECT_EQ(orvex_submit_jobs(dev, &j.desc, 1), -EIO);
    EXPECT_EQ(run_task(dev, &t), 0);
    expect_product(&t);
    release(dev, &t);
    orvex_close(dev);
}

TEST(NpusimFault, NeverCompletes) {
    IN_MODEL({"NPUSIM_HANG", "1"});
    orvex_dev *dev = orvex_open(NULL);
    ASSERT_TRUE(dev);
    Task t = small_task(dev, {1, 32, 8, 0, 0}, 22);
    EXPECT_EQ(run_task(dev, &t, 30000000), -ETIMEDOUT);
    EXPECT_EQ(((int32_t *)t.out.map)[0], 0);
    // Everything queued behind it hangs too.
    EXPECT_EQ(run_task(dev, &t, 30000000), -ETIMEDOUT);
    release(dev, &t);
    orvex_close(dev);
}

TEST(NpusimFault, DelayedCompletion) {
    IN_MODEL({"NPUSIM_DELAY_US", "200000"});
    orvex_dev *dev = orvex_open(NULL);
    ASSERT_TRUE(dev);
    Task t = small_task(dev, {1, 32, 8, 0, 0}, 23);
    // A deadline shorter than the delay runs out; a longer one sees the result.
    EXPECT_EQ(run_task(dev, &t, 20000000), -ETIMEDOUT);
    EXPECT_EQ(orvex_bo_prep(dev, &t.out, 2000000000), 0);
    expect_product(&t);
    release(dev, &t);
    orvex_close(dev);
}

// The last rows stay as they were: a sentinel put there before the job survives.
TEST(NpusimFault, RowsLeftUnwritten) {
    IN_MODEL({"NPUSIM_SKIP_ROWS", "2"}, {"NPUSIM_FAULT_JOBS", "2"});
    orvex_dev *dev = orvex_open(NULL);
    ASSERT_TRUE(dev);
    Task t = small_task(dev, {4, 32, 32, 2, 2}, 24);
    ASSERT_EQ(run_task(dev, &t), 0);  // job 1: untouched by the fault
    expect_product(&t);
    uint32_t *y = (uint32_t *)t.out.map;
    for (int i = 0; i < 4; i++) y[i * 32] = 0xdeadbeef;
    ASSERT_EQ(orvex_bo_fini(dev, &t.out), 0);
    ASSERT_EQ(run_task(dev, &t), 0);  // job 2
    EXPECT_NE(y[0], 0xdeadbeefu);
    EXPECT_NE(y[32], 0xdeadbeefu);
    EXPECT_EQ(y[64], 0xdeadbeefu);
    EXPECT_EQ(y[96], 0xdeadbeefu);
    EXPECT_EQ(log_lines(child_log(), "fault job 2: skip rows 2").size(), 1u);
    release(dev, &t);
    orvex_close(dev);
}

TEST(NpusimFault, CorruptedOutput) {
    IN_MODEL({"NPUSIM_CORRUPT", "0x10"});
    orvex_dev *dev = orvex_open(NULL);
    ASSERT_TRUE(dev);
    Task t = small_task(dev, {1, 48, 8, 0, 0}, 25);
    ASSERT_EQ(run_task(dev, &t), 0);
    std::vector<double> y = reference(&t);
    EXPECT_EQ((int32_t)result(&t, 0, 0), (int32_t)y[0] ^ 0x10);
    for (int c = 1; c < 8; c++) EXPECT_EQ(result(&t, 0, c), y[c]);
    release(dev, &t);
    orvex_close(dev);
}

TEST(NpusimFault, DmaLatencyIsAnswered) {
    IN_MODEL();
    int fd = open("/dev/cpu_dma_latency", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int32_t v = 100;
    ASSERT_EQ(write(fd, &v, 4), 4);
    close(fd);
    EXPECT_EQ(log_lines(child_log(), "latency close value=100").size(), 1u);
}

// ---------------------------------------------------------------------------
// Contract checks: each case breaks one thing of a good task; the job fails,
// the wait on its output answers EIO and the log says why.

struct BrokenCase {
    const char *name;
    orvex_mm_shape shape;
    int how;
    const char *why;
};

enum {
    B_TOO_LONG, B_PAST_BUFFER, B_WORD_AFTER_ENABLES, B_NO_ENABLES, B_INPUT_NOT_LISTED, B_OUTPUT_NOT_LISTED,
    B_WEIGHTS_OUTSIDE, B_CLOSING_WORD, B_ODD_BATCH, B_INT4_TILES, B_STAGED_OUTPUT, B_UNKNOWN_UNIT, B_SHAPE
};

static const BrokenCase k_broken[] = {
    {"too long", {1, 32, 8, 0, 0}, B_TOO_LONG, "more than the 512"},
    {"past its buffer", {1, 32, 8, 0, 0}, B_PAST_BUFFER, "stream 0x"},
    {"word after the enables", {1, 32, 8, 0, 0}, B_WORD_AFTER_ENABLES, "is not at the end"},
    {"no enables", {1, 32, 8, 0, 0}, B_NO_ENABLES, "does not end with the enable words of CNA, CORE, DPU and RDMA"},
    {"input not listed", {1, 32, 8, 0, 0}, B_INPUT_NOT_LISTED, "does not list among its inputs"},
    {"output not listed", {1, 32, 8, 0, 0}, B_OUTPUT_NOT_LISTED, "does not list among its outputs"},
    {"weights outside", {1, 64, 16, 0, 0}, B_WEIGHTS_OUTSIDE, "weights range"},
    {"closing word", {1, 32, 8, 0, 0}, B_CLOSING_WORD, "closing word"},
    {"odd batch", {3, 32, 8, 0, 0}, B_ODD_BATCH, "not one to one"},
    {"int4 tiles past the surface", {1, 40, 16, 1, 2}, B_INT4_TILES, "past the"},
    {"staged output", {1, 32, 8, 0, 0}, B_STAGED_OUTPUT, "output stage"},
    {"unknown unit", {1, 32, 8, 0, 0}, B_UNKNOWN_UNIT, "unknown unit"},
    {"shape registers disagree", {1, 32, 8, 0, 0}, B_SHAPE, "CNA 0x101c = 0x100, but"},
};

static uint64_t *find_word(Task *t, uint32_t reg) {
    uint64_t *w = (uint64_t *)t->cmd.map;
    for (uint64_t i = 0; i < t->words; i++)
        if ((w[i] & 0xffff) == reg) return &w[i];
    return NULL;
}

TEST(NpusimContract, BrokenTasksFailLoudly) {
    IN_MODEL({"NPUSIM_STRICT", "0"});
    orvex_dev *dev = orvex_open(NULL);
    ASSERT_TRUE(dev);
    uint64_t job_no = 0;
    for (const BrokenCase &bc : k_broken) {
        SCOPED_TRACE(bc.name);
        std::mt19937 rng(31);
        Task t;
        t.desc.shape = bc.shape;
        if (bc.how == B_STAGED_OUTPUT) t.desc.wide_out = 0;
        fill_random(&t, &rng);
        ASSERT_EQ(build(dev, &t), 0);
        if (bc.how == B_STAGED_OUTPUT) {
            // build() asks for raw outputs; emit again without them.
            t.desc.wide_out = 0;
            t.words = orvex_emit_job(&t.desc, (uint64_t *)t.cmd.map, 512);
        }
        Job j;
        make_job(&t, &j);
        uint64_t *w = (uint64_t *)t.cmd.map;
        switch (bc.how) {
        case B_TOO_LONG: j.task.count = 513; break;
        case B_PAST_BUFFER: j.task.regcmd = (uint32_t)(t.cmd.npu_addr + 4096 - 16); break;
        case B_WORD_AFTER_ENABLES: w[t.words] = w[0]; j.task.count++; break;
        case B_NO_ENABLES: j.task.count -= 4; break;
        case B_INPUT_NOT_LISTED: j.in[0] = t.w.handle; break;
        case B_OUTPUT_NOT_LISTED: j.out[0] = t.coef.handle; break;
        case B_WEIGHTS_OUTSIDE:
            orvex_patch_weight_addr(w, t.words, (uint32_t)(t.w.npu_addr + t.w.size - 64));
            break;
        case B_CLOSING_WORD: ((uint32_t *)t.coef.map)[20] = 0; break;
        case B_UNKNOWN_UNIT: w[5] = (w[5] & 0x0000ffffffffffffull) | (0x4001ull << 48); break;
        case B_SHAPE: {
            uint64_t *p = find_word(&t, 0x107c);
            ASSERT_TRUE(p);
            *p += 16ull << 16;
            break;
        }
        default: break;
        }
        ASSERT_EQ(orvex_bo_fini(dev, &t.cmd), 0);
        ASSERT_EQ(orvex_bo_fini(dev, &t.coef), 0);
        ASSERT_EQ(orvex_submit_jobs(dev, &j.desc, 1), 0);
        job_no++;
        orvex_bo *out = bc.how == B_OUTPUT_NOT_LISTED ? &t.coef : &t.out;
        EXPECT_EQ(orvex_bo_prep(dev, out, 1000000000), -EIO);
        auto fails = log_lines(child_log(), "fail job " + std::to_string(job_no) + " task 0: ");
        ASSERT_EQ(fails.size(), 1u);
        EXPECT_NE(fails[0].find(bc.why), std::string::npos) << fails[0];
        release(dev, &t);
    }
    orvex_close(dev);
}

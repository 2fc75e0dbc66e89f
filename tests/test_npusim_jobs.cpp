// The accelerator model's jobs: a submit returns at once and the job runs
// beside the CPU over its modelled duration; while a job has not ended its
// buffers belong to the device, and a driver that touches them (a write, a
// hand-back, a close, a second writer) is stopped, while a driver that
// works on other buffers meanwhile is not; a wait blocks until the job
// ends; each task reads its stream when it starts, so a stream changed or
// closed before then is stopped; a job whose wait ran out lets its buffers
// go as a hang does, but not its outputs to the CPU; each descriptor has an
// address space of its own, reused as buffers are closed.
#include <errno.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npusim/sim_run.h"

using namespace orvex_test;
using namespace sim_test;

static long long mono_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// The time field of the one log line beginning with `prefix`, -1 if not one.
static long long line_time(const std::string &log, const std::string &prefix) {
    auto v = log_lines(log, prefix, true);
    return v.size() == 1 ? log_time(v[0]) : -1;
}

// ---------------------------------------------------------------------------
// Overlap

// With a modelled duration of 120 ms the submit returns long before the job
// ends, and the CPU's work between the submit and the wait lies inside the
// job's run in the log's times.
TEST(NpusimTiming, SubmitReturnsBeforeTheJobEnds) {
    IN_MODEL({"NPUSIM_JOB_US", "120000"}, {"NPUSIM_MB_US", "0"});
    orvex_dev *dev = orvex_open(NULL);
    ASSERT_TRUE(dev);
    Task t = small_task(dev, {4, 64, 40, 0, 0}, 1);
    Job j;
    make_job(&t, &j);
    long long before = mono_us();
    ASSERT_EQ(orvex_submit_jobs(dev, &j.desc, 1), 0);
    long long returned = mono_us();
    // Work on the CPU: 30 ms of spinning, with a poll in the middle that
    // still finds the output busy.
    while (mono_us() < returned + 10000) {}
    EXPECT_EQ(orvex_bo_prep(dev, &t.out, 0), -EBUSY);
    while (mono_us() < returned + 30000) {}
    long long work_done = mono_us();
    ASSERT_EQ(orvex_bo_prep(dev, &t.out, 2000000000), 0);
    long long waited = mono_us();
    expect_product(&t);
    std::string log = child_log();
    long long sub = line_time(log, "submit dev=0 "), start = line_time(log, "start job 1 "),
              end = line_time(log, "end job 1 ");
    ASSERT_GT(sub, 0) << log;
    ASSERT_GT(start, 0) << log;
    ASSERT_GT(end, 0) << log;
    EXPECT_LE(before, sub);
    EXPECT_LE(sub, start);
    // The modelled duration: the job ends 120 ms after its submit at the earliest.
    EXPECT_GE(end - sub, 120000);
    // The submit returned before the job ended, and the CPU's work ran
    // while the job did.
    EXPECT_LT(returned, end);
    EXPECT_LT(work_done, end);
    EXPECT_LT(start, work_done);
    EXPECT_LE(end, waited);
    release(dev, &t);
    orvex_close(dev);
}

// Two descriptors (two cores) run their jobs at the same time.
TEST(NpusimTiming, TwoDescriptorsRunTogether) {
    IN_MODEL({"NPUSIM_JOB_US", "100000"}, {"NPUSIM_MB_US", "0"});
    orvex_dev *a = orvex_open(NULL), *b = orvex_open(NULL);
    ASSERT_TRUE(a && b);
    Task ta = small_task(a, {1, 64, 40, 0, 0}, 2), tb = small_task(b, {1, 64, 40, 0, 0}, 3);
    Job ja, jb;
    make_job(&ta, &ja);
    make_job(&tb, &jb);
    ASSERT_EQ(orvex_submit_jobs(a, &ja.desc, 1), 0);
    ASSERT_EQ(orvex_submit_jobs(b, &jb.desc, 1), 0);
    ASSERT_EQ(orvex_bo_prep(a, &ta.out, 2000000000), 0);
    ASSERT_EQ(orvex_bo_prep(b, &tb.out, 2000000000), 0);
    expect_product(&ta);
    expect_product(&tb);
    std::string log = child_log();
    long long s1 = line_time(log, "start job 1 "), e1 = line_time(log, "end job 1 ");
    long long s2 = line_time(log, "start job 2 "), e2 = line_time(log, "end job 2 ");
    EXPECT_LT(s2, e1) << log;
    EXPECT_LT(s1, e2) << log;
    release(a, &ta);
    release(b, &tb);
    orvex_close(a);
    orvex_close(b);
}

// Jobs of one descriptor run one after the other, in submission order.
TEST(NpusimTiming, JobsOfOneDescriptorQueue) {
    IN_MODEL({"NPUSIM_JOB_US", "5000"}, {"NPUSIM_MB_US", "0"});
    orvex_dev *dev = orvex_open(NULL);
    ASSERT_TRUE(dev);
    Task t1 = small_task(dev, {1, 64, 40, 0, 0}, 4), t2 = small_task(dev, {1, 64, 40, 0, 0}, 5);
    Job j1, j2;
    make_job(&t1, &j1);
    make_job(&t2, &j2);
    ASSERT_EQ(orvex_submit_jobs(dev, &j1.desc, 1), 0);
    ASSERT_EQ(orvex_submit_jobs(dev, &j2.desc, 1), 0);
    // The second job's output is waited for first: the first job is done then.
    ASSERT_EQ(orvex_bo_prep(dev, &t2.out, 2000000000), 0);
    EXPECT_EQ(orvex_bo_prep(dev, &t1.out, 0), 0);
    expect_product(&t1);
    expect_product(&t2);
    std::string log = child_log();
    EXPECT_LE(line_time(log, "end job 1 "), line_time(log, "start job 2 ")) << log;
    release(dev, &t1);
    release(dev, &t2);
    orvex_close(dev);
}

// A wait on an input of a running job blocks until the job ends; a poll
// answers busy.
TEST(NpusimTiming, WaitOnAnInputBlocks) {
    IN_MODEL({"NPUSIM_JOB_US", "200000"}, {"NPUSIM_MB_US", "0"});
    orvex_dev *dev = orvex_open(NULL);
    ASSERT_TRUE(dev);
    Task t = small_task(dev, {1, 64, 40, 0, 0}, 6);
    Job j;
    make_job(&t, &j);
    ASSERT_EQ(orvex_submit_jobs(dev, &j.desc, 1), 0);
    EXPECT_EQ(orvex_bo_prep(dev, &t.w, 0), -EBUSY);
    ASSERT_EQ(orvex_bo_prep(dev, &t.w, 2000000000), 0);
    long long waited = mono_us();
    EXPECT_LE(line_time(child_log(), "end job 1 "), waited);
    ASSERT_EQ(orvex_bo_prep(dev, &t.out, 0), 0);
    expect_product(&t);
    release(dev, &t);
    orvex_close(dev);
}

// ---------------------------------------------------------------------------
// Ownership

enum Own {
    O_WRITE_INPUT,      // a CPU write into the input after its hand-back
    O_WRITE_WEIGHTS,    // ... into the weights
    O_WRITE_OUTPUT,     // ... into the output
    O_FINI_INPUT,       // a hand-back of the input
    O_FINI_OUTPUT,      // a hand-back of the output
    O_CLOSE_WEIGHTS,    // GEM_CLOSE of the weights
    O_CLOSE_OUTPUT,     // GEM_CLOSE of the output
    O_SECOND_WRITER,    // a second submit writing the same output
    O_OVERLAP,          // two jobs of one submit writing one range
    O_CLOSE_DEVICE,     // the descriptor closed while the job runs
    O_FINI_BEFORE_WAIT, // the output handed back after the job, before a wait
};

struct OwnCase {
    const char *name;
    Own how;
    const char *why;
};

static const OwnCase k_own[] = {
    {"write input", O_WRITE_INPUT, "the CPU wrote handle 2 on dev 0 while job 1, which reads it, had not ended"},
    {"write weights", O_WRITE_WEIGHTS, "the CPU wrote handle 3 on dev 0 while job 1, which reads it"},
    {"write output", O_WRITE_OUTPUT, "the CPU wrote handle 4 on dev 0 while job 1, which writes it"},
    {"fini input", O_FINI_INPUT, "FINI of handle 2 on dev 0 while job 1, which reads it, has not ended"},
    {"fini output", O_FINI_OUTPUT, "FINI of handle 4 on dev 0 while job 1, which writes it, has not ended"},
    {"close weights", O_CLOSE_WEIGHTS, "GEM_CLOSE of handle 3 on dev 0 while job 1, which reads it, has not ended"},
    {"close output", O_CLOSE_OUTPUT, "GEM_CLOSE of handle 4 on dev 0 while job 1, which writes it"},
    {"second writer", O_SECOND_WRITER, "submit 2 on dev 0 writes handle 4, which job 1 of an earlier submit still writes"},
    {"overlapping jobs of one submit", O_OVERLAP, "jobs 1 and 2 of submit 1 both write bytes 0.. of handle 4"},
    {"close device", O_CLOSE_DEVICE, "dev 0 is closed while job 1 has not ended"},
    {"fini before the wait", O_FINI_BEFORE_WAIT, "FINI of handle 4 on dev 0 before any wait since job 1 wrote it"},
};

static void own_case(const OwnCase &oc) {
    orvex_dev *dev = orvex_open(NULL);
    ASSERT_TRUE(dev);
    // Handles: 1 scratch, 2 input, 3 weights, 4 output, 5 table, 6 stream.
    Task t = small_task(dev, {1, 64, 40, 0, 0}, 11);
    ASSERT_EQ(t.in.handle, 2u);
    ASSERT_EQ(t.out.handle, 4u);
    Job j;
    make_job(&t, &j);
    if (oc.how == O_OVERLAP) {
        orvex_job_desc two[2] = {j.desc, j.desc};
        ASSERT_EQ(orvex_submit_jobs(dev, two, 2), 0);
    } else {
        ASSERT_EQ(orvex_submit_jobs(dev, &j.desc, 1), 0);
    }
    switch (oc.how) {
    case O_WRITE_INPUT: ((uint8_t *)t.in.map)[1] ^= 1; break;
    case O_WRITE_WEIGHTS: ((uint8_t *)t.w.map)[100] ^= 1; break;
    case O_WRITE_OUTPUT: ((uint8_t *)t.out.map)[8] ^= 1; break;
    case O_FINI_INPUT: orvex_bo_fini(dev, &t.in); break;
    case O_FINI_OUTPUT: orvex_bo_fini(dev, &t.out); break;
    case O_CLOSE_WEIGHTS: orvex_bo_free(dev, &t.w); break;
    case O_CLOSE_OUTPUT: orvex_bo_free(dev, &t.out); break;
    case O_SECOND_WRITER: orvex_submit_jobs(dev, &j.desc, 1); break;
    case O_OVERLAP: break;
    case O_CLOSE_DEVICE: close(dev->fd); break;
    case O_FINI_BEFORE_WAIT: {
        // Past the job's end (its modelled 200 ms), but no wait.
        long long until = mono_us() + 400000;
        while (mono_us() < until) usleep(1000);
        orvex_bo_fini(dev, &t.out);
        break;
    }
    }
    orvex_bo_prep(dev, &t.out, 2000000000);
    printf("NOT STOPPED\n");
    release(dev, &t);
    orvex_close(dev);
}

TEST(NpusimOwnership, EachViolationIsCaught) {
    if (in_child()) {
        const char *name = getenv("OWN_CASE");
        for (const OwnCase &oc : k_own)
            if (!strcmp(oc.name, name)) own_case(oc);
        return;
    }
    for (const OwnCase &oc : k_own) {
        SCOPED_TRACE(oc.name);
        std::string log;
        RunResult r = run_model_child({{"OWN_CASE", oc.name}, {"NPUSIM_JOB_US", "200000"}, {"NPUSIM_MB_US", "0"}}, &log);
        EXPECT_EQ(r.status, k_violation_status) << r.out << r.err << "\nlog:\n" << log;
        EXPECT_NE(r.err.find(std::string("npusim: contract violation: ") + oc.why), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("NOT STOPPED"), std::string::npos);
        EXPECT_EQ(log_lines(log, std::string("violation: ") + oc.why).size(), 1u) << log;
    }
}

// With strict mode off a violation is reported and the run goes on.
TEST(NpusimOwnership, StrictModeOff) {
    if (in_child()) {
        own_case(k_own[0]);
        return;
    }
    std::string log;
    RunResult r = run_model_child(
        {{"OWN_CASE", k_own[0].name}, {"NPUSIM_STRICT", "0"}, {"NPUSIM_JOB_US", "200000"}, {"NPUSIM_MB_US", "0"}}, &log);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("NOT STOPPED"), std::string::npos);
    EXPECT_NE(r.err.find(std::string("npusim: contract violation: ") + k_own[0].why), std::string::npos) << r.err;
    EXPECT_EQ(log_lines(log, "violation: ").size(), 1u) << log;
}

// The deferred pattern: while a job runs on one input buffer, the CPU packs
// and hands back the next input in another, and reads the output of an
// earlier job; then it waits and submits the next job. Nothing is wrong.
TEST(NpusimOwnership, WorkOnOtherBuffersWhileAJobRuns) {
    IN_MODEL({"NPUSIM_JOB_US", "200000"}, {"NPUSIM_MB_US", "0"});
    orvex_dev *dev = orvex_open(NULL);
    ASSERT_TRUE(dev);
    Task a = small_task(dev, {2, 64, 40, 0, 0}, 21), b = small_task(dev, {2, 64, 40, 0, 0}, 22);
    // b's input and weights are packed again while a's job runs.
    Job ja;
    make_job(&a, &ja);
    ASSERT_EQ(orvex_submit_jobs(dev, &ja.desc, 1), 0);
    for (auto &v : b.a8) v = (uint8_t)(v ^ 0x33);
    orvex_pack_input(&b.desc.shape, b.a8.data(), b.in.map, b.in.size, 128);
    ASSERT_EQ(orvex_bo_fini(dev, &b.in), 0);
    EXPECT_EQ(orvex_bo_prep(dev, &a.out, 0), -EBUSY);
    ASSERT_EQ(orvex_bo_prep(dev, &a.out, 2000000000), 0);
    Job jb;
    make_job(&b, &jb);
    ASSERT_EQ(orvex_submit_jobs(dev, &jb.desc, 1), 0);
    // a's results are read, and a's input rewritten, while b's job runs.
    expect_product(&a);
    for (auto &v : a.a8) v = (uint8_t)(v ^ 0x55);
    orvex_pack_input(&a.desc.shape, a.a8.data(), a.in.map, a.in.size, 128);
    ASSERT_EQ(orvex_bo_fini(dev, &a.in), 0);
    ASSERT_EQ(orvex_bo_prep(dev, &b.out, 2000000000), 0);
    expect_product(&b);
    // After a job ended its input may be written without a wait on it.
    ASSERT_EQ(orvex_submit_jobs(dev, &ja.desc, 1), 0);
    ASSERT_EQ(orvex_bo_prep(dev, &a.out, 2000000000), 0);
    expect_product(&a);
    for (auto &v : a.a8) v = (uint8_t)(v ^ 0x11);
    orvex_pack_input(&a.desc.shape, a.a8.data(), a.in.map, a.in.size, 128);
    ASSERT_EQ(orvex_bo_fini(dev, &a.in), 0);
    ASSERT_EQ(run_task(dev, &a), 0);
    expect_product(&a);
    release(dev, &a);
    release(dev, &b);
    orvex_close(dev);
    EXPECT_EQ(log_lines(child_log(), "violation").size(), 0u);
}

// Several products sharing one input, one output and one table buffer, at
// 4096-aligned offsets and one stream slot each, as the fp16 unit's groups
// and the engine's batched slices lay them out: one job of all tasks, or
// one job per task in one submit (the split form); the jobs write disjoint
// ranges of the output buffer.
struct Group {
    std::vector<orvex_mm_desc> d;
    std::vector<uint64_t> in_off, w_off, out_off, coef_off;
    std::vector<std::vector<float>> x, w;
    orvex_bo in = {}, wt = {}, out = {}, coef = {}, cmd = {};
    std::vector<orvex_task> tasks;
};

static uint64_t up4k(uint64_t v) { return (v + 4095) & ~4095ull; }

static void build_group(orvex_dev *dev, Group *g, const std::vector<orvex_mm_shape> &shapes, std::mt19937 *rng) {
    uint64_t ti = 0, tw = 0, to = 0, tc = 0;
    for (const orvex_mm_shape &s : shapes) {
        orvex_mm_desc d = {};
        d.shape = s;
        d.in_scale = d.w_scale = d.out_scale = 1.0f;
        d.wide_out = 1;
        d.cbuf_window = (uint32_t)orvex_cbuf_window();
        g->in_off.push_back(ti);
        g->w_off.push_back(tw);
        g->out_off.push_back(to);
        g->coef_off.push_back(tc);
        ti += up4k((uint64_t)orvex_entries_per_row(&s) * s.m * 64);
        tw += up4k(orvex_weight_bytes(&s));
        to += up4k((uint64_t)s.m * s.n * 4);
        tc += up4k(orvex_coef_bytes(&d));
        g->d.push_back(d);
        std::vector<float> x((size_t)s.m * s.k), w((size_t)s.n * s.k);
        for (auto &v : x) v = (float)((int)((*rng)() % 128) - 64) / 16.0f;
        for (auto &v : w) v = (float)((int)((*rng)() % 128) - 64) / 16.0f;
        g->x.push_back(x);
        g->w.push_back(w);
    }
    ASSERT_EQ(orvex_bo_alloc(dev, ti + 4096, &g->in), 0);
    ASSERT_EQ(orvex_bo_alloc(dev, tw + 4096, &g->wt), 0);
    ASSERT_EQ(orvex_bo_alloc(dev, to + 4096, &g->out), 0);
    ASSERT_EQ(orvex_bo_alloc(dev, tc + 4096, &g->coef), 0);
    ASSERT_EQ(orvex_bo_alloc(dev, 4096 * (shapes.size() + 1), &g->cmd), 0);
    for (size_t i = 0; i < g->d.size(); i++) {
        orvex_mm_desc &d = g->d[i];
        const orvex_mm_shape *s = &d.shape;
        d.in_addr = (uint32_t)(g->in.npu_addr + g->in_off[i]);
        d.w_addr = (uint32_t)(g->wt.npu_addr + g->w_off[i]);
        d.out_addr = (uint32_t)(g->out.npu_addr + g->out_off[i]);
        d.coef_addr = (uint32_t)(g->coef.npu_addr + g->coef_off[i]);
        // Inputs row-major, m rows of k halves one after the other.
        uint16_t *h = (uint16_t *)((uint8_t *)g->in.map + g->in_off[i]);
        for (size_t e = 0; e < g->x[i].size(); e++) h[e] = orvex_float_to_half(g->x[i][e]);
        orvex_pack_weights_f16(s, g->w[i].data(), (uint8_t *)g->wt.map + g->w_off[i], orvex_weight_bytes(s), 2);
        std::vector<int32_t> zero(s->n, 0);
        orvex_build_coefs(&d, zero.data(), zero.data(), (uint8_t *)g->coef.map + g->coef_off[i]);
        uint64_t words = orvex_emit_job(&d, (uint64_t *)((uint8_t *)g->cmd.map + 4096 * i), 512);
        ASSERT_GT(words, 0u);
        g->tasks.push_back({(uint32_t)(g->cmd.npu_addr + 4096 * i), (uint32_t)words});
    }
    // Sentinels in the first word of every output row.
    for (size_t i = 0; i < g->d.size(); i++)
        for (uint32_t r = 0; r < g->d[i].shape.m; r++)
            ((uint32_t *)((uint8_t *)g->out.map + g->out_off[i]))[r * g->d[i].shape.n] = 0xdeadbeef;
    for (orvex_bo *b : {&g->in, &g->wt, &g->out, &g->coef, &g->cmd}) ASSERT_EQ(orvex_bo_fini(dev, b), 0);
}

static void expect_group(const Group &g) {
    for (size_t i = 0; i < g.d.size(); i++) {
        const orvex_mm_shape &s = g.d[i].shape;
        const float *y = (const float *)((const uint8_t *)g.out.map + g.out_off[i]);
        for (uint32_t r = 0; r < s.m; r++)
            for (uint32_t c = 0; c < s.n; c++) {
                double want = 0;
                for (uint32_t k = 0; k < s.k; k++) want += (double)g.x[i][(size_t)r * s.k + k] * g.w[i][(size_t)c * s.k + k];
                ASSERT_EQ(y[(size_t)r * s.n + c], (float)want) << "op " << i << " row " << r << " ch " << c;
            }
    }
}

TEST(NpusimOwnership, GroupsInOneJobOrSplitIntoJobsOfOneSubmit) {
    IN_MODEL({"ORVEX_CBUF_WINDOW", "1"});
    orvex_dev *dev = orvex_open(NULL);
    ASSERT_TRUE(dev);
    std::mt19937 rng(31);
    std::vector<orvex_mm_shape> shapes = {{4, 64, 64, 2, 2}, {4, 64, 48, 2, 2}, {1, 96, 32, 2, 2}, {16, 32, 64, 2, 2}};
    for (int split = 0; split < 2; split++) {
        SCOPED_TRACE(split ? "split" : "one job");
        Group g;
        build_group(dev, &g, shapes, &rng);
        uint32_t in[3] = {g.in.handle, g.wt.handle, g.coef.handle}, out[1] = {g.out.handle};
        std::vector<orvex_job_desc> jobs;
        if (split) {
            for (size_t i = 0; i < g.tasks.size(); i++) jobs.push_back({&g.tasks[i], 1, in, 3, out, 1});
        } else {
            jobs.push_back({g.tasks.data(), (uint32_t)g.tasks.size(), in, 3, out, 1});
        }
        ASSERT_EQ(orvex_submit_jobs(dev, jobs.data(), (uint32_t)jobs.size()), 0);
        ASSERT_EQ(orvex_bo_prep(dev, &g.out, 2000000000), 0);
        expect_group(g);
        for (orvex_bo *b : {&g.in, &g.wt, &g.out, &g.coef, &g.cmd}) orvex_bo_free(dev, b);
    }
    orvex_close(dev);
    std::string log = child_log();
    EXPECT_EQ(log_lines(log, "violation").size(), 0u) << log;
    EXPECT_EQ(log_lines(log, "submit dev=0 jobs=4 tasks=4").size(), 1u) << log;
}

// Two groups in flight on one device, each in buffers of its own (two fp16
// units sharing a device): the second is built and submitted while the
// first runs, and they are waited for in the other order.
TEST(NpusimOwnership, TwoGroupsInFlightOnOneDevice) {
    IN_MODEL({"NPUSIM_JOB_US", "20000"}, {"NPUSIM_MB_US", "0"});
    orvex_dev *dev = orvex_open(NULL);
    ASSERT_TRUE(dev);
    std::mt19937 rng(32);
    Group a, b;
    build_group(dev, &a, {{2, 64, 64, 2, 2}, {2, 64, 32, 2, 2}}, &rng);
    uint32_t ain[3] = {a.in.handle, a.wt.handle, a.coef.handle}, aout[1] = {a.out.handle};
    orvex_job_desc ja = {a.tasks.data(), (uint32_t)a.tasks.size(), ain, 3, aout, 1};
    ASSERT_EQ(orvex_submit_jobs(dev, &ja, 1), 0);
    build_group(dev, &b, {{8, 32, 48, 2, 2}}, &rng);
    uint32_t bin[3] = {b.in.handle, b.wt.handle, b.coef.handle}, bout[1] = {b.out.handle};
    orvex_job_desc jb = {b.tasks.data(), (uint32_t)b.tasks.size(), bin, 3, bout, 1};
    ASSERT_EQ(orvex_submit_jobs(dev, &jb, 1), 0);
    ASSERT_EQ(orvex_bo_prep(dev, &b.out, 2000000000), 0);
    ASSERT_EQ(orvex_bo_prep(dev, &a.out, 0), 0);
    expect_group(a);
    expect_group(b);
    for (Group *g : {&a, &b})
        for (orvex_bo *x : {&g->in, &g->wt, &g->out, &g->coef, &g->cmd}) orvex_bo_free(dev, x);
    orvex_close(dev);
    EXPECT_EQ(log_lines(child_log(), "violation").size(), 0u);
}

// A hung job's buffers may be handed back, written, closed and written by a
// later submit; the hang ends when its descriptor is closed.
TEST(NpusimOwnership, AHungJobsBuffersMayBeClosed) {
    IN_MODEL({"NPUSIM_HANG", "1"});
    orvex_dev *dev = orvex_open(NULL);
    ASSERT_TRUE(dev);
    Task t = small_task(dev, {1, 64, 40, 0, 0}, 41);
    EXPECT_EQ(run_task(dev, &t, 20000000), -ETIMEDOUT);
    ((uint8_t *)t.in.map)[0] ^= 1;
    orvex_bo_fini(dev, &t.in);
    EXPECT_EQ(run_task(dev, &t, 20000000), -ETIMEDOUT);
    release(dev, &t);
    orvex_close(dev);
    std::string log = child_log();
    EXPECT_EQ(log_lines(log, "violation").size(), 0u) << log;
    EXPECT_EQ(log_lines(log, "end job 1 dev=0 hang").size(), 1u) << log;
}

// After NPUSIM_HANG_MS a hang ends without writing anything, and the jobs
// queued behind it run.
TEST(NpusimOwnership, AHangEndsAfterItsTime) {
    IN_MODEL({"NPUSIM_HANG", "1"}, {"NPUSIM_HANG_MS", "50"});
    orvex_dev *dev = orvex_open(NULL);
    ASSERT_TRUE(dev);
    Task t = small_task(dev, {1, 64, 40, 0, 0}, 42);
    EXPECT_EQ(run_task(dev, &t, 2000000000), 0);
    EXPECT_EQ(((int32_t *)t.out.map)[0], 0);
    EXPECT_EQ(run_task(dev, &t, 2000000000), 0);
    expect_product(&t);
    release(dev, &t);
    orvex_close(dev);
}

// ---------------------------------------------------------------------------
// Streams read when their tasks start, and jobs whose wait ran out

// Waits until the child's log has a line beginning with `prefix`; the
// deadline only turns a model that never logs it into a failure.
static void wait_for_line(const std::string &prefix) {
    long long until = mono_us() + 20000000;
    while (log_lines(child_log(), prefix).empty()) {
        ASSERT_LT(mono_us(), until) << "no line " << prefix;
        usleep(1000);
    }
}

// One job of two tasks, t1's then t2's.
struct Pair {
    orvex_task tasks[2];
    uint32_t in[6], out[2];
    orvex_job_desc desc;
};

static void make_pair(const Task *a, const Task *b, Pair *p) {
    const Task *t[2] = {a, b};
    for (int i = 0; i < 2; i++) {
        p->tasks[i] = {(uint32_t)t[i]->cmd.npu_addr, (uint32_t)t[i]->words};
        p->in[3 * i] = t[i]->in.handle;
        p->in[3 * i + 1] = t[i]->w.handle;
        p->in[3 * i + 2] = t[i]->coef.handle;
        p->out[i] = t[i]->out.handle;
    }
    p->desc = {p->tasks, 2, p->in, 6, p->out, 2};
}

// A register value bit of the first word of a task's stream, in the CPU view.
static void rewrite_stream(Task *t) { ((uint64_t *)t->cmd.map)[0] ^= 1ull << 16; }

static void submit_one(orvex_dev *dev, const Task *t) {
    Job j;
    make_job(t, &j);
    ASSERT_EQ(orvex_submit_jobs(dev, &j.desc, 1), 0);
}

static void submit_pair(orvex_dev *dev, const Task *a, const Task *b) {
    Pair p;
    make_pair(a, b, &p);
    ASSERT_EQ(orvex_submit_jobs(dev, &p.desc, 1), 0);
}

// Jobs 1 (t1) and 2 (t2) queued on one descriptor; a wait on job 1 that
// runs out (job 1 is the slow one).
static void two_jobs_wait_runs_out(orvex_dev *dev, Task *t1, Task *t2) {
    submit_one(dev, t1);
    submit_one(dev, t2);
    ASSERT_EQ(orvex_bo_prep(dev, &t1->out, 20000000), -ETIMEDOUT);
}

struct LateCase {
    const char *name;
    EnvList env;
    const char *why;  // the violation, or NULL: none, and the child passes
    void (*body)(orvex_dev *dev, Task *t1, Task *t2);
    int closes = 0;   // the body frees the buffers and closes the device itself
};

// Handles: 1 scratch; t1 2 input, 3 weights, 4 output, 5 table, 6 stream;
// t2 7 .. 11 the same. Every job's run is 300 ms, so a task queued behind
// another, or the second task of a job, starts long after the CPU's step.
static const EnvList k_slow_first = {{"NPUSIM_DELAY_US", "200000"}, {"NPUSIM_FAULT_JOBS", "1"}};
static const LateCase k_late[] = {
    {"queued stream rewritten", {},
     "job 2 task 0 on dev 0: the stream in handle 11 changed in its CPU view between the submit and the task's start "
     "(word 0: ",
     [](orvex_dev *dev, Task *t1, Task *t2) {
         submit_one(dev, t1);
         submit_one(dev, t2);
         rewrite_stream(t2);
     }},
    {"queued stream rewritten and handed back", {},
     "job 2 task 0 on dev 0: the stream in handle 11 changed in its device view",
     [](orvex_dev *dev, Task *t1, Task *t2) {
         submit_one(dev, t1);
         submit_one(dev, t2);
         rewrite_stream(t2);
         orvex_bo_fini(dev, &t2->cmd);
     }},
    {"queued stream closed", {},
     "GEM_CLOSE of handle 11 on dev 0, which holds the stream of task 0 of job 2, before that task started",
     [](orvex_dev *dev, Task *t1, Task *t2) {
         submit_one(dev, t1);
         submit_one(dev, t2);
         orvex_bo_free(dev, &t2->cmd);
     }},
    {"later task's stream rewritten", {},
     "job 1 task 1 on dev 0: the stream in handle 11 changed in its CPU view",
     [](orvex_dev *dev, Task *t1, Task *t2) {
         submit_pair(dev, t1, t2);
         wait_for_line("start task 1.0 ");
         rewrite_stream(t2);
     }},
    {"later task's stream closed", {},
     "GEM_CLOSE of handle 11 on dev 0, which holds the stream of task 1 of job 1, before that task started",
     [](orvex_dev *dev, Task *t1, Task *t2) {
         submit_pair(dev, t1, t2);
         wait_for_line("start task 1.0 ");
         orvex_bo_free(dev, &t2->cmd);
     }},
    {"stream behind an expired job rewritten", k_slow_first,
     "job 2 task 0 on dev 0: the stream in handle 11 changed in its device view",
     [](orvex_dev *dev, Task *t1, Task *t2) {
         two_jobs_wait_runs_out(dev, t1, t2);
         rewrite_stream(t2);
         orvex_bo_fini(dev, &t2->cmd);
     }},
    {"stream behind an expired job closed", k_slow_first,
     "GEM_CLOSE of handle 11 on dev 0, which holds the stream of task 0 of job 2, before that task started",
     [](orvex_dev *dev, Task *t1, Task *t2) {
         two_jobs_wait_runs_out(dev, t1, t2);
         orvex_bo_free(dev, &t2->cmd);
     }},
    {"expired job's output written", k_slow_first,
     "the CPU wrote handle 4 on dev 0 while job 1, which writes it, had not ended",
     [](orvex_dev *dev, Task *t1, Task *t2) {
         two_jobs_wait_runs_out(dev, t1, t2);
         ((uint8_t *)t1->out.map)[8] ^= 1;
         orvex_bo_prep(dev, &t1->out, 2000000000);
     }},
    {"expired job's output written, then closed", k_slow_first,
     "the CPU wrote handle 4 on dev 0 while job 1, which writes it, had not ended",
     [](orvex_dev *dev, Task *t1, Task *t2) {
         two_jobs_wait_runs_out(dev, t1, t2);
         ((uint8_t *)t1->out.map)[8] ^= 1;
         orvex_bo_free(dev, &t1->out);
     }},
    {"output behind an expired job written, then the device closed", k_slow_first,
     "the CPU wrote handle 9 on dev 0 while job 2, which writes it, had not ended",
     [](orvex_dev *dev, Task *t1, Task *t2) {
         two_jobs_wait_runs_out(dev, t1, t2);
         ((uint8_t *)t2->out.map)[8] ^= 1;
         close(dev->fd);
     }},
    // What may be done.
    {"streams rewritten and closed once their tasks started", {}, NULL,
     [](orvex_dev *dev, Task *t1, Task *t2) {
         submit_pair(dev, t1, t2);
         wait_for_line("start task 1.0 ");
         rewrite_stream(t1);
         orvex_bo_fini(dev, &t1->cmd);
         wait_for_line("start task 1.1 ");
         orvex_bo_free(dev, &t1->cmd);
         orvex_bo_free(dev, &t2->cmd);
         ASSERT_EQ(orvex_bo_prep(dev, &t1->out, 2000000000), 0);
         ASSERT_EQ(orvex_bo_prep(dev, &t2->out, 2000000000), 0);
         expect_product(t1);
         expect_product(t2);
     }},
    {"stream behind a hang rewritten and closed", {{"NPUSIM_HANG", "1"}}, NULL,
     [](orvex_dev *dev, Task *t1, Task *t2) {
         submit_one(dev, t1);
         submit_one(dev, t2);
         rewrite_stream(t2);
         orvex_bo_fini(dev, &t2->cmd);
         orvex_bo_free(dev, &t2->cmd);
         EXPECT_EQ(orvex_bo_prep(dev, &t2->out, 20000000), -ETIMEDOUT);
     }},
    // The runtime gives up after the wait: the buffers of the slow job and
    // of the job behind it are written, handed back and closed (the
    // stream of the job behind it goes with the descriptor), and the
    // descriptor is closed before either ends.
    {"buffers let go after the wait ran out", k_slow_first, NULL,
     [](orvex_dev *dev, Task *t1, Task *t2) {
         two_jobs_wait_runs_out(dev, t1, t2);
         ((uint8_t *)t1->in.map)[1] ^= 1;
         orvex_bo_fini(dev, &t1->in);
         orvex_bo_fini(dev, &t1->out);
         ((uint8_t *)t2->in.map)[1] ^= 1;
         ((uint8_t *)t2->w.map)[100] ^= 1;
         release(dev, t1);
         for (orvex_bo *b : {&t2->in, &t2->w, &t2->out, &t2->coef}) orvex_bo_free(dev, b);
         orvex_close(dev);
     },
     1},
    // A later submit may write the slow job's output; a wait that sees it
    // through sees the later job's product.
    {"a later job writes the expired job's output", k_slow_first, NULL,
     [](orvex_dev *dev, Task *t1, Task *t2) {
         two_jobs_wait_runs_out(dev, t1, t2);
         submit_one(dev, t1);
         // Jobs 1, 2 and 3 take 1.1 s together.
         ASSERT_EQ(orvex_bo_prep(dev, &t1->out, 5000000000ll), 0);
         expect_product(t1);
     }},
};

static void late_case(const LateCase &lc) {
    orvex_dev *dev = orvex_open(NULL);
    ASSERT_TRUE(dev);
    Task t1 = small_task(dev, {1, 64, 40, 0, 0}, 61), t2 = small_task(dev, {1, 64, 40, 0, 0}, 62);
    ASSERT_EQ(t1.cmd.handle, 6u);
    ASSERT_EQ(t2.cmd.handle, 11u);
    lc.body(dev, &t1, &t2);
    if (testing::Test::HasFatalFailure()) return;
    if (lc.why) {
        // The jobs are seen through: a violation at a task's start or at
        // a job's end comes before these waits return.
        orvex_bo_prep(dev, &t1.out, 2000000000);
        orvex_bo_prep(dev, &t2.out, 2000000000);
        printf("NOT STOPPED\n");
    } else if (!lc.closes) {
        release(dev, &t1);
        release(dev, &t2);
        orvex_close(dev);
    }
}

TEST(NpusimStreams, ReadWhenTheTaskStarts) {
    if (in_child()) {
        const char *name = getenv("LATE_CASE");
        for (const LateCase &lc : k_late)
            if (!strcmp(lc.name, name)) late_case(lc);
        return;
    }
    for (const LateCase &lc : k_late) {
        SCOPED_TRACE(lc.name);
        EnvList env = {{"LATE_CASE", lc.name}, {"NPUSIM_JOB_US", "300000"}, {"NPUSIM_MB_US", "0"}};
        for (const auto &p : lc.env) env.push_back(p);
        std::string log;
        RunResult r = run_model_child(env, &log);
        if (!lc.why) {
            EXPECT_EQ(r.status, 0) << r.out << r.err << "\nlog:\n" << log;
            EXPECT_EQ(log_lines(log, "violation").size(), 0u) << log;
        } else {
            EXPECT_EQ(r.status, k_violation_status) << r.out << r.err << "\nlog:\n" << log;
            EXPECT_NE(r.err.find(std::string("npusim: contract violation: ") + lc.why), std::string::npos) << r.err;
            EXPECT_EQ(r.out.find("NOT STOPPED"), std::string::npos);
            EXPECT_EQ(log_lines(log, std::string("violation: ") + lc.why).size(), 1u) << log;
        }
        // The wait that ran out gave up on the slow job and the one behind it.
        if (lc.env.size() && lc.env[0].first == std::string("NPUSIM_DELAY_US")) {
            EXPECT_EQ(log_lines(log, "expire job 1 dev=0").size(), 1u) << log;
            EXPECT_EQ(log_lines(log, "expire job 2 dev=0").size(), 1u) << log;
        }
    }
}

// With strict mode off a stream changed before its task starts fails that
// job: nothing more of it runs and its output answers EIO; the job before
// it is unharmed.
TEST(NpusimStreams, StrictModeOffFailsTheJob) {
    if (!in_child()) {
        std::string log;
        RunResult r = run_model_child({{"NPUSIM_STRICT", "0"}, {"NPUSIM_JOB_US", "200000"}, {"NPUSIM_MB_US", "0"}}, &log);
        EXPECT_EQ(r.status, 0) << r.out << r.err << "\nlog:\n" << log;
        EXPECT_EQ(log_lines(log, "violation: job 2 task 0 on dev 0: the stream in handle 11 changed").size(), 1u)
            << log;
        EXPECT_EQ(log_lines(log, "end job 2 dev=0 failed").size(), 1u) << log;
        return;
    }
    orvex_dev *dev = orvex_open(NULL);
    ASSERT_TRUE(dev);
    Task t1 = small_task(dev, {1, 64, 40, 0, 0}, 63), t2 = small_task(dev, {1, 64, 40, 0, 0}, 64);
    submit_one(dev, &t1);
    submit_one(dev, &t2);
    rewrite_stream(&t2);
    EXPECT_EQ(orvex_bo_prep(dev, &t2.out, 2000000000), -EIO);
    ASSERT_EQ(orvex_bo_prep(dev, &t1.out, 0), 0);
    expect_product(&t1);
    release(dev, &t1);
    release(dev, &t2);
    orvex_close(dev);
}

// ---------------------------------------------------------------------------
// Address spaces

// Every descriptor has its own 32-bit space from the same base: the ninth
// gets the addresses the first got. Released ranges are handed out again.
TEST(NpusimAddress, EachDescriptorHasItsOwnSpace) {
    IN_MODEL();
    std::vector<orvex_dev *> devs;
    std::vector<orvex_bo> bos(9);
    for (int i = 0; i < 9; i++) {
        orvex_dev *d = orvex_open(NULL);
        ASSERT_TRUE(d);
        devs.push_back(d);
        ASSERT_EQ(orvex_bo_alloc(d, 64u << 20, &bos[i]), 0);
        EXPECT_EQ(bos[i].npu_addr, bos[0].npu_addr);
        EXPECT_EQ(d->scratch.npu_addr, devs[0]->scratch.npu_addr);
        EXPECT_LT(bos[i].npu_addr + bos[i].size, 0x100000000ull);
    }
    // A range released is reused; a larger request goes past it.
    orvex_bo a = {}, b = {}, c = {};
    ASSERT_EQ(orvex_bo_alloc(devs[0], 100000, &a), 0);
    ASSERT_EQ(orvex_bo_alloc(devs[0], 4096, &b), 0);
    uint64_t at = a.npu_addr;
    orvex_bo_free(devs[0], &a);
    ASSERT_EQ(orvex_bo_alloc(devs[0], 200000, &c), 0);
    EXPECT_GT(c.npu_addr, b.npu_addr);
    ASSERT_EQ(orvex_bo_alloc(devs[0], 90000, &a), 0);
    EXPECT_EQ(a.npu_addr, at);
    // Most of the 4 GiB range of one descriptor can be taken.
    std::vector<orvex_bo> big(3);
    for (auto &x : big) ASSERT_EQ(orvex_bo_alloc(devs[1], 700u << 20, &x), 0);
    for (auto &x : big) EXPECT_LE(x.npu_addr + x.size, 0x100000000ull);
    for (auto &x : big) orvex_bo_free(devs[1], &x);
    for (orvex_bo *x : {&a, &b, &c}) orvex_bo_free(devs[0], x);
    for (int i = 0; i < 9; i++) {
        orvex_bo_free(devs[i], &bos[i]);
        orvex_close(devs[i]);
    }
}

// NPUSIM_ADDR_BASE past 4 GiB: the first buffer's address does not fit 32
// bits, and the device layer refuses it.
TEST(NpusimAddress, ABasePast4GiBIsRefusedByTheDeviceLayer) {
    IN_MODEL({"NPUSIM_ADDR_BASE", "0x100000000"});
    orvex_dev *dev = orvex_open(NULL);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->scratch.map, nullptr);
    orvex_bo bo = {};
    EXPECT_EQ(orvex_bo_alloc(dev, 4096, &bo), -34);
    orvex_close(dev);
}

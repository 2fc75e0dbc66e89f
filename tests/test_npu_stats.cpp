// The engine's statistics: the 3x3 solver against known systems, the cost
// model's sums from scripted calls, the report's lines, the getters and
// their resets, the pool's batched report, and the note on whether the two
// cores overlap.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npu/npudev.h"
#include "npu/npupool.h"
#include "support/testutil.h"

using namespace orvex_test;

// What f writes to standard error.
template <class F>
static std::string capture_stderr(F f) {
    // Flushed before descriptor 2 is swapped, so text already buffered goes to the real standard
    // error and does not turn up in the capture.
    fflush(stderr);
    FILE *tmp = tmpfile();
    if (!tmp) return "(no temporary file)";
    // The copy keeps the real standard error open while descriptor 2 points at the temporary file.
    // The swap is made at the descriptor, so it catches what f writes through stdio and what it
    // writes straight to descriptor 2.
    int saved = dup(2);
    dup2(fileno(tmp), 2);
    f();
    // Without this flush, anything f left in the buffer would go out after the restore, to the
    // real standard error, and be lost from the result.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out;
    // Both descriptors share one file offset, which stands at the end after f has written, so
    // reading must first go back to the start.
    rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
    fclose(tmp);
    return out;
}

// An engine record made by hand: the statistics read nothing else.
struct Engine {
    // Owned by this struct and freed in its destructor. A copied Engine would free the same record
    // twice, so helpers take a pointer to it.
    orvex_npu *e;
    // Backing store for e->slots. Tests may hold a slot's index across later add_slot calls, but
    // not its address, because the vector can move when it grows.
    std::vector<npu_tensor_slot> slots;
    explicit Engine(uint32_t ndev) {
        // calloc starts every counter at 0, so a test sets only the fields it is about. last_side
        // must start at -1, meaning no side yet; at 0, a first call on core 1 would look like a
        // switch from core 0.
        e = (orvex_npu *)calloc(1, sizeof *e);
        e->ndev = ndev;
        e->last_side = -1;
        e->latency_fd = -1;
    }
    ~Engine() { free(e); }
    // Adds a tensor with the given megabytes and slice counts for core 0 and core 1, leaves the
    // rest of the slot zero, and returns the index that account_call takes.
    int add_slot(double mb0, double mb1, uint32_t s0, uint32_t s1) {
        npu_tensor_slot s;
        memset(&s, 0, sizeof s);
        s.core_mb[0] = mb0;
        s.core_mb[1] = mb1;
        s.core_slices[0] = s0;
        s.core_slices[1] = s1;
        slots.push_back(s);
        // Set again after every push, since push_back may have moved the array and left the old
        // pointer dangling.
        e->slots = slots.data();
        e->slot_cap = e->nslots = (uint32_t)slots.size();
        return (int)slots.size() - 1;
    }
};

// ---------------------------------------------------------------------------
// The solver

TEST(NpuStatsSolve, KnownSystems) {
    // The identity gives b back.
    {
        double A[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, b[3] = {3, -2, 7}, x[3];
        ASSERT_EQ(solve3(A, b, x), 0);
        EXPECT_EQ(x[0], 3);
        EXPECT_EQ(x[1], -2);
        EXPECT_EQ(x[2], 7);
    }
    // A zero on the diagonal needs the row swap.
    {
        // The rows read 2 x1 = 4, x0 = 5 and 4 x2 = 8, so x is (5, 2, 2). Row 0 has nothing in
        // column 0, and elimination without a swap would divide by zero.
        double A[3][3] = {{0, 2, 0}, {1, 0, 0}, {0, 0, 4}}, b[3] = {4, 5, 8}, x[3];
        ASSERT_EQ(solve3(A, b, x), 0);
        EXPECT_EQ(x[0], 5);
        EXPECT_EQ(x[1], 2);
        EXPECT_EQ(x[2], 2);
    }
    {
        // An anti-diagonal matrix: row 0 gives x2 = 1 and row 2 gives x0 = 3, so the answer is b
        // in reverse.
        double A[3][3] = {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}}, b[3] = {1, 2, 3}, x[3];
        ASSERT_EQ(solve3(A, b, x), 0);
        EXPECT_EQ(x[0], 3);
        EXPECT_EQ(x[1], 2);
        EXPECT_EQ(x[2], 1);
    }
    // Random well-conditioned systems, at several scales: b = A x in
    // double, and the solution comes back to rounding.
    std::mt19937 rng(7);
    // The generator has a fixed seed, so the same 200 systems come up on each run and a failing
    // trial number can be reproduced.
    for (int trial = 0; trial < 200; trial++) {
        // The scale runs through 13 powers of ten, 1e-6 to 1e6, so a pivot cutoff that is too
        // coarse for small but sound systems would show here.
        const double scale = pow(10.0, (double)(trial % 13) - 6);
        double A[3][3], A0[3][3], b[3], want[3], x[3];
        for (int i = 0; i < 3; i++) {
            want[i] = (double)((int)(rng() % 2001) - 1000) / 7.0;
            for (int j = 0; j < 3; j++) A[i][j] = (double)((int)(rng() % 2001) - 1000) / 100.0;
            // Entries lie in -10 to 10, so the two off the diagonal add up to at most 20 in size,
            // while the diagonal is at least 40 - 10 = 30. That rules out a singular matrix by
            // chance.
            A[i][i] += 40;  // diagonally dominant
        }
        for (int i = 0; i < 3; i++) {
            b[i] = 0;
            for (int j = 0; j < 3; j++) {
                // A is scaled before b is summed from it, so both sides carry the same factor and
                // want remains the solution at every scale.
                A[i][j] *= scale;
                A0[i][j] = A[i][j];
                b[i] += A[i][j] * want[j];
            }
        }
        ASSERT_EQ(solve3(A, b, x), 0) << trial;
        // The tolerance is absolute near zero and relative for larger values: 1e-9 for a wanted 0,
        // about 1e-7 for a wanted 100.
        for (int i = 0; i < 3; i++) EXPECT_NEAR(x[i], want[i], 1e-9 * (1 + fabs(want[i]))) << trial << " " << i;
        (void)A0;
    }
    // The normal equations of an exact line y = 50 + 5 t + 100 m.
    {
        const double t[] = {1, 4, 2, 1}, m[] = {2, 1, 3, 2};
        double s[10] = {0};
        for (int i = 0; i < 4; i++) {
            const double y = 50 + 5 * t[i] + 100 * m[i];
            // s[0] to s[5] are the six distinct entries of the symmetric matrix and s[6] to s[8]
            // the right-hand side. The four y are 255, 170, 360 and 255, and the first row checks
            // out as 4 * 50 + 8 * 5 + 8 * 100 = 1040, their sum.
            s[0] += 1, s[1] += t[i], s[2] += m[i], s[3] += t[i] * t[i], s[4] += t[i] * m[i], s[5] += m[i] * m[i];
            s[6] += y, s[7] += t[i] * y, s[8] += m[i] * y;
        }
        double A[3][3] = {{s[0], s[1], s[2]}, {s[1], s[3], s[4]}, {s[2], s[4], s[5]}}, b[3] = {s[6], s[7], s[8]}, x[3];
        ASSERT_EQ(solve3(A, b, x), 0);
        EXPECT_NEAR(x[0], 50, 1e-9);
        EXPECT_NEAR(x[1], 5, 1e-9);
        EXPECT_NEAR(x[2], 100, 1e-9);
    }
}

// Each matrix here must be refused with -1. In "dependent columns" the third column is the sum of
// the other two, as in 3 + 4 = 7, though no two rows are multiples. "The same shape every call" is
// what four calls of 2 tasks and 3 MB add up to: n = 4, sum t = 8, sum m = 12, sum tt = 16, sum tm
// = 24, sum mm = 36.
TEST(NpuStatsSolve, SingularSystems) {
    struct Case {
        const char *what;
        double A[3][3];
    } cases[] = {
        {"zero", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
        {"two equal rows", {{1, 2, 3}, {4, 5, 6}, {1, 2, 3}}},
        {"a row of zeros", {{1, 2, 3}, {0, 0, 0}, {4, 5, 7}}},
        {"rank one", {{1, 2, 3}, {2, 4, 6}, {3, 6, 9}}},
        {"dependent columns", {{1, 1, 2}, {3, 4, 7}, {5, 6, 11}}},
        {"below the threshold", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1e-13}}},
        {"the same shape every call", {{4, 8, 12}, {8, 16, 24}, {12, 24, 36}}},
        {"not a number", {{NAN, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
        {"infinite", {{INFINITY, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
    };
    for (auto &c : cases) {
        double b[3] = {1, 2, 3}, x[3] = {-1, -1, -1};
        // NaN compares false with everything, so a pivot test of the form "smaller than the
        // cutoff" would let that case through; the expected -1 guards against it.
        EXPECT_EQ(solve3(c.A, b, x), -1) << c.what;
    }
    // Just above the threshold still solves.
    double A[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1e-11}}, b[3] = {1, 1, 1e-11}, x[3];
    // With the 1e-13 case above, this brackets the cutoff: a last pivot of 1e-13 is refused and
    // one of 1e-11 is solved. A change of the cutoff beyond that range fails one of the two.
    ASSERT_EQ(solve3(A, b, x), 0);
    EXPECT_NEAR(x[2], 1, 1e-9);
}

// ---------------------------------------------------------------------------
// The cost model's sums

TEST(NpuStatsAccount, ScriptedCalls) {
    Engine g(2);
    // The four slots cover each way a tensor can lie: on both cores, on core 0, on core 1, and on
    // neither.
    const int both = g.add_slot(1, 1, 2, 2);
    const int zero = g.add_slot(2, 0, 3, 0);
    const int one = g.add_slot(0, 0.5, 0, 1);
    const int none = g.add_slot(0, 0, 0, 0);
    struct Call {
        std::vector<int> slots;
        double us;
    } calls[] = {
        {{both}, 100}, {{zero}, 200}, {{one}, 50}, {{zero, one}, 300}, {{one}, 40}, {{none}, 10}, {{one, 99, -1}, 45},
    };
    // The last call also names slots 99 and -1, outside the four that exist. The expected sums
    // count it as a call on the slot called one alone, so such indices must be skipped without
    // dropping the call.
    for (auto &c : calls) account_call(g.e, c.slots.data(), (unsigned)c.slots.size(), c.us);
    orvex_npu *e = g.e;
    // The call on the empty slot counts here and in fit_n with its 10 us, but belongs to no core,
    // so the three core counts below add up to 6 and not 7.
    EXPECT_EQ(e->calls, 7u);
    // Busier core's tasks: 2, 3, 1, 3, 1, 0, 1.
    EXPECT_EQ(e->task_sum, 11u);
    // Slots of a call are summed per core first and the larger core is taken after that. For the
    // call on zero and one, core 0 has 2 MB and core 1 has 0.5, so busy_mb grows by 2 and mb_sum
    // by 2.5.
    EXPECT_DOUBLE_EQ(e->busy_mb, 1 + 2 + 0.5 + 2 + 0.5 + 0 + 0.5);
    EXPECT_DOUBLE_EQ(e->mb_sum, 2 + 2 + 0.5 + 2.5 + 0.5 + 0 + 0.5);
    EXPECT_EQ(e->both_calls, 2u);
    EXPECT_EQ(e->core0_calls, 1u);
    EXPECT_EQ(e->core1_calls, 3u);
    // Sides 0 0 1 0 1 (none not counted) 1: three switches.
    EXPECT_EQ(e->side_switches, 3u);
    // A call that uses both cores counts as side 0, so the sides come from the sequence both,
    // zero, one, zero with one, one, one. The empty call leaves the last side as it was.
    EXPECT_EQ(e->last_side, 1);
    // The fit sums are the normal equations' entries, with t the busier core's tasks, m its
    // megabytes and y the time. The 300 us call has t = 3 and m = 2, so it adds 9 to fit_tt, 6 to
    // fit_tm, 900 to fit_ty and 600 to fit_my.
    EXPECT_EQ(e->fit_n, 7);
    EXPECT_EQ(e->fit_t, 11);
    EXPECT_DOUBLE_EQ(e->fit_m, 6.5);
    EXPECT_DOUBLE_EQ(e->fit_tt, 4 + 9 + 1 + 9 + 1 + 0 + 1);
    EXPECT_DOUBLE_EQ(e->fit_tm, 2 * 1 + 3 * 2 + 1 * 0.5 + 3 * 2 + 0.5 + 0 + 0.5);
    EXPECT_DOUBLE_EQ(e->fit_mm, 1 + 4 + 0.25 + 4 + 0.25 + 0 + 0.25);
    EXPECT_DOUBLE_EQ(e->fit_y, 745);
    EXPECT_DOUBLE_EQ(e->fit_ty, 200 + 600 + 50 + 900 + 40 + 0 + 45);
    EXPECT_DOUBLE_EQ(e->fit_my, 100 + 400 + 25 + 600 + 20 + 0 + 22.5);
    EXPECT_DOUBLE_EQ(e->fit_yy, 1e4 + 4e4 + 2500 + 9e4 + 1600 + 100 + 2025);

    // One device: no core counts and no sides.
    Engine h(1);
    // With two devices this slot would count as a call on core 0 alone; with one there is nothing
    // to balance, so last_side must keep its starting -1.
    const int a = h.add_slot(1, 0, 1, 0);
    account_call(h.e, &a, 1, 10);
    account_call(h.e, &a, 1, 10);
    EXPECT_EQ(h.e->calls, 2u);
    EXPECT_EQ(h.e->both_calls + h.e->core0_calls + h.e->core1_calls + h.e->side_switches, 0u);
    EXPECT_EQ(h.e->last_side, -1);
    // A null engine must be ignored; returning at all is the check.
    account_call(NULL, &a, 1, 10);
}

// ---------------------------------------------------------------------------
// The report

static const char *const k_nothing = "orvex NPU: NOTHING RAN ON THE HARDWARE. Every number in this run came from the CPU.\n";

TEST(NpuStatsReport, NothingRan) {
    Engine g(2);
    // The count is set with no slot array behind it, since e->slots is still null. This works as
    // long as the report prints the count and does not walk the slots.
    g.e->nslots = 3;
    g.e->slices_staged = 7;
    EXPECT_EQ(capture_stderr([&] { orvex_npu_report(g.e); }),
              std::string("orvex NPU: weights are int8, 2 devices\n"
                          "orvex NPU: 3 tensors, 7 slices, 0 submits, 0.00 MB per submit\n") +
                  k_nothing);
    // The retired mark is added to the tensor line and the weight type follows w4, while the
    // closing warning stays because there are still no submits.
    g.e->retired = 1;
    g.e->w4 = 1;
    EXPECT_EQ(capture_stderr([&] { orvex_npu_report(g.e); }),
              std::string("orvex NPU: weights are int4, 2 devices\n"
                          "orvex NPU: 3 tensors, 7 slices, 0 submits, 0.00 MB per submit  (RETIRED: it stopped "
                          "answering)\n") +
                  k_nothing);
    // A null engine gives no output at all, not even the warning that nothing ran.
    EXPECT_EQ(capture_stderr([&] { orvex_npu_report(NULL); }), "");
}

// Four one-token calls on one device on the line y = 50000 + 5000 t +
// 100000 m, and the times a run of them would leave.
static void script_one_device(Engine *g, int ncalls) {
    // The slots are (2 MB, 1 slice), (1 MB, 4 slices) and (3 MB, 2 slices). In the order used, t
    // is 1, 4, 2, 1 and m is 2, 1, 3, 2, the same points as in the solver's exact line.
    const int s0 = g->add_slot(2, 0, 1, 0), s1 = g->add_slot(1, 0, 4, 0), s2 = g->add_slot(3, 0, 2, 0);
    const int order[] = {s0, s1, s2, s0};
    // ncalls may be at most 4, the length of order. The totals set after the loop are those of
    // four calls whatever ncalls is.
    for (int i = 0; i < ncalls; i++) {
        const npu_tensor_slot &s = g->slots[order[i]];
        // The four times come out as 255000, 170000, 360000 and 255000 us. Their sum is 1040000,
        // the value given to hw_us below; change one and the other must follow.
        account_call(g->e, &order[i], 1, 50000 + 5000 * s.core_slices[0] + 100000 * s.core_mb[0]);
    }
    orvex_npu *e = g->e;
    e->w4 = 1;
    e->slices_staged = 7;
    e->submits = 4;
    // Set by hand and much larger than the 8 MB of the slots, to give readable rates: 8000 MB in
    // 1.04 s is 7.69 GB/s, and in the 0.8 s of submitting and waiting it is 10.00 GB/s.
    e->mb_moved = 8000;
    e->hw_us = e->decode_us = 1040000;
    e->submit_us = 100000;
    e->wait_us = 700000;
    e->sum_us = 50000;
    e->pack_us = 200000;
    e->cpu_us = 30000;
    // The end-to-end time leaves a remainder of 1400 - 1040 - 200 = 160 ms, after the hardware
    // path and the packing.
    e->call_us = 1400000;
}

TEST(NpuStatsReport, ScriptedOneDevice) {
    Engine g(1);
    script_one_device(&g, 4);
    // The whole text is compared, so any added, dropped or reworded line fails. The fit gives 4 *
    // 50 = 200 ms per call, 8 * 5 = 40 ms per task and 8 * 100 = 800 ms for weights; (200 + 40) /
    // 1040 is the 23% of dispatch.
    const std::string want =
        "orvex NPU: weights are int4, 1 devices\n"
        "orvex NPU: 3 tensors, 7 slices, 4 submits, 2000.00 MB per submit\n"
        "orvex NPU: 1040 ms in the hardware path, 7.69 GB/s of weights, 260000 us a submit -- a call issues one per "
        "core and waits on both, so that is a CALL's wall clock over 1\n"
        "orvex NPU: of that, 100 ms submitting, 700 ms waiting for the fence (the invalidate is in there), 50 ms "
        "summing the slices, 0 ms in the flush\n"
        "orvex NPU: and 200 ms packing the activation, which is ON TOP of the hardware path above; 30 ms was the "
        "CPU's own share of the projections, inside the fence window\n"
        "orvex NPU: 1400 ms in these calls end to end, so 160 ms of them is neither hardware nor packing\n"
        "orvex NPU: of that, 800 ms was submitting and waiting, and the weights move at 10.00 GB/s against THAT -- "
        "the rest of the window is the read back\n"
        "orvex NPU: 4 calls, 8 tasks and 8 MB on the busier core, 260000 us a call\n"
        "orvex NPU: us a call = 50000 + 5000.0 a task + 100000.0 a MB (both on the busier core), so of 1040 ms in "
        "the hardware path 200 ms is per call, 40 ms is per task and 800 ms is the weights at 10.00 GB/s across 1 "
        "core\n"
        "orvex NPU: 23% of the 1040 ms DECODE hardware path is dispatch rather than bytes (the batched entry is not "
        "in this ratio), and a typical call sits 0 us off that line, 0.0% of the 260000 us it takes\n";
    EXPECT_EQ(capture_stderr([&] { orvex_npu_report(g.e); }), want);
}

// Three calls: no cost-model section.
TEST(NpuStatsReport, ThreeCallsHaveNoCostModel) {
    // Three points fix three unknowns exactly, so a fit through them would have no error left to
    // judge it by. The section starts at four calls, and below that even the message about a
    // failed fit must be absent.
    Engine g(1);
    script_one_device(&g, 3);
    const std::string out = capture_stderr([&] { orvex_npu_report(g.e); });
    EXPECT_EQ(out.find(" calls, "), std::string::npos) << out;
    EXPECT_EQ(out.find("us a call ="), std::string::npos) << out;
    EXPECT_EQ(out.find("did not fit"), std::string::npos) << out;
    // Shows that the rest of the report was still printed, so the missing lines above do not come
    // from an empty capture.
    EXPECT_NE(out.find("ms in the hardware path"), std::string::npos) << out;
}

// Calls of one shape: the fit is singular.
TEST(NpuStatsReport, OneShapeDoesNotFit) {
    Engine g(1);
    const int s = g.add_slot(1.5, 0, 2, 0);
    // The times differ, 100 to 104 us with a mean of 102, but t = 2 and m = 1.5 in every call. The
    // matrix rows are then multiples of each other and solve3 refuses them.
    for (int i = 0; i < 5; i++) account_call(g.e, &s, 1, 100 + i);
    g.e->submits = 5;
    g.e->hw_us = 510;
    g.e->mb_moved = 7.5;
    const std::string out = capture_stderr([&] { orvex_npu_report(g.e); });
    // The same 7.5 MB appears twice: as 8 on the first line, printed without decimals, and as 7.5
    // in the explanation.
    EXPECT_NE(out.find("orvex NPU: 5 calls, 10 tasks and 8 MB on the busier core, 102 us a call\n"
                       "orvex NPU: the cost model did not fit (the calls do not separate 'a task' from 'a MB': 5 "
                       "calls, tasks summed 10, MB summed 7.5)\n"
                       "orvex NPU: too few distinct shapes to split that into a fixed and a per byte part\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("us a call ="), std::string::npos) << out;
}

// Two devices: the balance, the core counts, the modelled IOMMU switches
// and the batched overlap note; then every optional line.
TEST(NpuStatsReport, TwoDevicesAndEveryOptionalLine) {
    // The decision on overlapping the cores is made once per process, so its environment has to be
    // settled before the first report asks for it.
    ORVEX_RERUN_IN_CHILD(unset_env({"ORVEX_NPU_RAIL_UV", "ORVEX_NPU_CLK_HZ"},
                                   {{"ORVEX_NPU_BATCH_PARALLEL", "1"}}));
    Engine g(2);
    const int both = g.add_slot(1, 1, 2, 2), zero = g.add_slot(2, 0, 3, 0), one = g.add_slot(0, 0.5, 0, 1);
    // -1 fills the second place when a call has one slot; the loop below turns it into a count of
    // 1, so it is never passed on as an index.
    const int seq[][2] = {{both, -1}, {zero, -1}, {one, -1}, {zero, one}, {one, -1}};
    const double us[] = {300, 410, 120, 520, 118};
    for (int i = 0; i < 5; i++) account_call(g.e, seq[i], seq[i][1] < 0 ? 1 : 2, us[i]);
    orvex_npu *e = g.e;
    e->submits = 9;
    e->mb_moved = 9;
    e->hw_us = e->decode_us = 1468;
    e->call_us = 1500;
    e->bwall_us = 2000;
    e->deal_index = 1;
    std::string out = capture_stderr([&] { orvex_npu_report(e); });
    // The busier core carried 1 + 2 + 0.5 + 2 + 0.5 = 6 MB of 7.5 in all, and 6 over an even share
    // of 3.75 is 1.60. The sides run 0, 0, 1, 0, 1, which makes 3 switches in 5 calls, or 60%.
    EXPECT_NE(out.find("orvex NPU: the busier core carried 1.60x an even share of the weights (1.00 is balanced, 2.00 "
                       "is one core idle) -- ORVEX_NPU_DEAL_INDEX is set, so this is the old per tensor deal\n"
                       "orvex NPU: of 5 calls 2 used both cores, 1 device 0 only, 2 device 1 only\n"
                       "orvex NPU: so core 0 would change IOMMU domain 3 times (60.00% of its jobs) and core 1 zero -- "
                       "MODELLED from the submit shape and drm_sched_pick_best's tie, not read from the kernel, and "
                       "core 0's is a LOWER bound\n"
                       "orvex NPU: batched calls, the two cores overlapped by ORVEX_NPU_BATCH_PARALLEL=1\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" across 2 cores\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("KFIT"), std::string::npos) << out;
    // The remainder is still positive here, 1500 - 1468 = 32 us with no packing time.
    EXPECT_EQ(out.find("NEGATIVE"), std::string::npos) << out;

    // Every optional line.
    e->deal_index = 0;
    // 30 walks over 12 pairs make the 18 extra ones the report puts down to the K slices.
    e->slices_read = 30;
    e->pairs_read = 12;
    e->in_finis = 4;
    e->in_fini_bytes = 4000000;
    e->in_used_bytes = 1500000;
    // The report's difference is 20.0 - 6.2 = 13.8 MB, which at the 13.8 GB/s it quotes takes
    // about 1 ms. Megabytes here are 1000000 bytes.
    e->out_preps = 8;
    e->out_prep_bytes = 20000000;
    e->out_used_bytes = 6200000;
    // 17 slices carried in 5 ranges save 12 walks, the number the fused line prints.
    e->fused_ranges = 5;
    e->fused_slices = 17;
    e->packs_pooled = 3;
    e->packs_inline = 4;
    e->pack_pool = 1;
    e->reads_pooled = 6;
    e->reads_inline = 7;
    e->pool_read = 2;
    e->slow_calls = 2;
    e->min_gbps = 2.0;
    e->worst_gbps = 0.25;
    e->worst_k = 2048;
    e->worst_n = 1024;
    e->kfit = 1;
    e->kfit_narrowed = 3;
    e->kfit_seen = 7;
    // The remainder becomes 1500 - 1468 - 5000 = -4968 us.
    e->pack_us = 5000;  // more than the wall: the remainder is negative
    out = capture_stderr([&] { orvex_npu_report(e); });
    const char *lines[] = {
        "orvex NPU: that remainder is NEGATIVE, so the hardware path and the wall clock are counting different calls "
        "-- the rate above is not a fact about the hardware\n",
        "orvex NPU: the busier core carried 1.60x an even share of the weights (1.00 is balanced, 2.00 is one core "
        "idle)\n",
        "orvex NPU: the read walked Y 30 times over 12 (device, output range) pairs (18 of them are the K slices; "
        "fusing those is ORVEX_NPU_READ_FUSE and it measured SLOWER, see read_rows)\n",
        "orvex NPU: the activation clean was charged on 4.0 MB over 4 finis; the slots a call touches are 1.5 MB. Its "
        "PREP is already off (ORVEX_NPU_INPREP) because the device only reads it; the clean is what makes the bytes "
        "visible, and DRM_ROCKET_FINI_BO takes a handle with no range\n",
        "orvex NPU: the output invalidate was charged on 20.0 MB over 8 preps; the slots actually written are 6.2 MB, "
        "so 13.8 MB is out_stride being nmax*4 rather than the tensor's n (about 1 ms at npu_prep_cost's 13.8 GB/s, "
        "an upper bound)\n",
        "orvex NPU: the fused read took 5 ranges carrying 17 slices, so Y was touched 12 times fewer\n",
        "orvex NPU: packed 3 activations on the pool and 4 one thread (ORVEX_NPU_PACK_POOL=1, always)\n",
        "orvex NPU: read back 6 slots on the pool and 7 one thread (pooled from ORVEX_NPU_POOL_READ_MIN elements of "
        "output)\n",
        "orvex NPU: 2 of 9 submits came in under 2.0 GB/s, worst 0.25 at K=2048 N=1024\n"
        "orvex NPU: the floor is a RATE, so the stall that trips it scales with the tensor -- and only the three "
        "UNGROUPED ones are watched at all, of which K=2048 N=2048 is the smallest and trips on a 1 ms hiccup\n",
        "orvex NPU: KFIT narrowed 3 of 7 staged tensors\n",
    };
    size_t at = 0;
    for (const char *l : lines) {
        // Each search starts at the beginning of the text and not at the last match, so a line
        // that is present but too early is reported as out of order and not as missing. A missing
        // line leaves at unchanged, and the later lines are still checked.
        size_t p = out.find(l);
        EXPECT_NE(p, std::string::npos) << l << "\n---\n" << out;
        if (p != std::string::npos) {
            EXPECT_GE(p, at) << "out of order: " << l;
            at = p;
        }
    }
    EXPECT_EQ(out.find(k_nothing), std::string::npos);
    // The pool modes' other texts, and the wide-buffer KFIT line.
    e->pack_pool = 0;
    // For both settings 0 means never, 1 always and 2 from a minimum size. The three reports in
    // this test go through all three values of each.
    e->pool_read = 1;
    e->kfit = 0;
    // kfit_narrowed and kfit_seen still hold 3 and 7 from above, but with kfit at 0 and only the
    // wide buffers on, the line is expected to read 0 of 0.
    e->kfit_wide = 1;
    out = capture_stderr([&] { orvex_npu_report(e); });
    EXPECT_NE(out.find("(ORVEX_NPU_PACK_POOL=0, never)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("(ORVEX_NPU_POOL_READ=1, always)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("orvex NPU: KFIT narrowed 0 of 0 staged tensors (wide buffers only, no slicing)\n"),
              std::string::npos)
        << out;
    e->pack_pool = 2;
    e->pool_read = 0;
    out = capture_stderr([&] { orvex_npu_report(e); });
    EXPECT_NE(out.find("(pooled from ORVEX_NPU_PACK_POOL_MIN groups)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("(ORVEX_NPU_POOL_READ=0, never)\n"), std::string::npos) << out;
}

// Zero time, zero megabytes and zero calls where the report divides: no
// line shows a quotient that is not a number.
TEST(NpuStatsReport, DivisionsAreGuarded) {
    ORVEX_RERUN_IN_CHILD(unset_env({}, {{"ORVEX_NPU_BATCH_PARALLEL", "1"}}));
    // Both device counts are tried because the balance and switch lines, with divisions of their
    // own, belong to the two-device report.
    for (uint32_t ndev = 1; ndev <= 2; ndev++) {
        Engine g(ndev);
        // None of the slots has megabytes, and the calls take 0 us, so every rate would be 0 / 0.
        // The tasks still count: 0 + 1 + 3 + 0 + 1 = 5.
        const int a = g.add_slot(0, 0, 0, 0), b = g.add_slot(0, 0, 1, 0), c = g.add_slot(0, 0, 0, 3);
        const int seq[] = {a, b, c, a, b};
        for (int s : seq) account_call(g.e, &s, 1, 0);
        g.e->submits = 5;
        // Non-zero counts with zero bytes behind them, so that the optional lines are exercised
        // with empty sums as well.
        g.e->bwall_us = 1;
        g.e->out_preps = 1;
        g.e->in_finis = 1;
        g.e->slow_calls = 1;
        const std::string out = capture_stderr([&] { orvex_npu_report(g.e); });
        EXPECT_EQ(out.find("nan"), std::string::npos) << out;
        // This is a plain substring search, so a new report line with a word such as "info" in it
        // would fail here too.
        EXPECT_EQ(out.find("inf"), std::string::npos) << out;
        EXPECT_NE(out.find("0.00 GB/s of weights, 0 us a submit"), std::string::npos) << out;
        EXPECT_NE(out.find("5 calls, 5 tasks and 0 MB on the busier core, 0 us a call"), std::string::npos) << out;
    }
    // A fitted model with no weights at all: E is 0 and so is the rate.
    Engine g(1);
    const int s1 = g.add_slot(1, 0, 1, 0), s2 = g.add_slot(2, 0, 3, 0), s3 = g.add_slot(3, 0, 2, 0);
    const int seq[] = {s1, s2, s3, s1};
    // The time depends on the tasks alone, 12, 16, 14 and 12 us, so the fit is 10 a call, 2 a task
    // and 0 a MB. mb_moved is left at 0, and the rate must print as 0.00.
    for (int s : seq) account_call(g.e, &s, 1, 10 + 2 * g.slots[s].core_slices[0]);
    g.e->submits = 4;
    const std::string out = capture_stderr([&] { orvex_npu_report(g.e); });
    EXPECT_NE(out.find("is the weights at 0.00 GB/s across 1 core\n"), std::string::npos) << out;
    // decode_us is 0 here, so the line with the dispatch share of the decode path, which would
    // divide by it, must be left out.
    EXPECT_EQ(out.find("DECODE"), std::string::npos) << out;
    EXPECT_EQ(out.find("nan"), std::string::npos) << out;
}

// ---------------------------------------------------------------------------
// Getters

TEST(NpuStatsGetters, ValuesAndResets) {
    Engine g(2);
    orvex_npu *e = g.e;
    // Restores every timer and the fence table at once, so a later block can start from known
    // values after a reset. Times are stored in microseconds and the getters give milliseconds, as
    // in 1500 to 1.5.
    auto fill = [&] {
        e->bpack_us = 1500, e->bsubmit_us = 2500, e->bfence_us = 3500, e->bread_us = 4500;
        e->bprep_us = 250, e->btail_us = 750;
        e->balloc_us = 1250, e->balloc_count = 3;
        e->bwall_us = 9000;
        e->gather_us = 100, e->packer_us = 200;
        e->emit_us = 300, e->fini_b_us = 400;
        // 3 << 29 bytes is 1.5 * 2^30, so the getter's 1.5 is in units of 2^30 bytes. The fence
        // rows differ: 4000000000 there reads as 4.0, in units of 10^9.
        e->fsplit_us = 5000, e->fsplit_bytes = 3ull << 29, e->fsplit_count = 6;
        e->fence_rows = 3;
        e->fence[0] = {2048, 1000, 4000000000ull, 2};
        e->fence[1] = {4096, 3000, 500000000ull, 5};
        e->fence[2] = {8192, 7000, 1000000000ull, 1};
    };
    fill();
    double a, b, c, d;
    unsigned n;
    // The first pass reads without resetting and the second with it, both expecting the same
    // values. That proves that a plain read clears nothing and that a resetting read returns the
    // sum from before the reset.
    for (int reset = 0; reset < 2; reset++) {
        orvex_npu_batch_split(e, &a, &b, &c, &d, reset);
        EXPECT_EQ(a, 1.5);
        EXPECT_EQ(b, 2.5);
        EXPECT_EQ(c, 3.5);
        EXPECT_EQ(d, 4.5);
        EXPECT_EQ(orvex_npu_batch_prep(e, reset), 0.25);
        EXPECT_EQ(orvex_npu_batch_scale(e, reset), 0.75);
        EXPECT_EQ(orvex_npu_batch_alloc(e, &n, reset), 1.25);
        EXPECT_EQ(n, 3u);
        EXPECT_EQ(orvex_npu_batch_wall(e, reset), 9.0);
        orvex_npu_batch_gather_split(e, &a, &b, reset);
        EXPECT_EQ(a, 0.1);
        EXPECT_EQ(b, 0.2);
        orvex_npu_batch_pack_split(e, &a, &b, reset);
        EXPECT_EQ(a, 0.3);
        EXPECT_EQ(b, 0.4);
        orvex_npu_batch_fence_split(e, &a, &b, &n, reset);
        EXPECT_EQ(a, 5.0);
        EXPECT_EQ(b, 1.5);
        EXPECT_EQ(n, 6u);
        unsigned key[4] = {}, cnt[4] = {};
        double ms[4] = {}, gmac[4] = {};
        // A limit of 2 returns the rows copied, not the 3 held, and must leave key[2] untouched.
        // The reset argument is 0 in both passes, because clearing here would empty the table
        // before the full read below.
        EXPECT_EQ(orvex_npu_batch_fence_widths(e, key, ms, gmac, cnt, 2, 0), 2u);
        EXPECT_EQ(key[0], 2048u);
        EXPECT_EQ(key[1], 4096u);
        EXPECT_EQ(key[2], 0u);
        EXPECT_EQ(ms[1], 3.0);
        EXPECT_EQ(gmac[0], 4.0);
        EXPECT_EQ(gmac[1], 0.5);
        EXPECT_EQ(cnt[1], 5u);
        // Room for 4 with 3 rows held gives 3, so the result is the smaller of the two.
        EXPECT_EQ(orvex_npu_batch_fence_widths(e, key, ms, gmac, cnt, 4, reset), 3u);
        EXPECT_EQ(key[2], 8192u);
        EXPECT_EQ(ms[2], 7.0);
        EXPECT_EQ(gmac[2], 1.0);
        EXPECT_EQ(cnt[2], 1u);
    }
    // After the resets every sum reads 0, and the count with it.
    orvex_npu_batch_split(e, &a, &b, &c, &d, 0);
    EXPECT_EQ(a + b + c + d, 0);
    EXPECT_EQ(orvex_npu_batch_prep(e, 0), 0);
    EXPECT_EQ(orvex_npu_batch_scale(e, 0), 0);
    EXPECT_EQ(orvex_npu_batch_alloc(e, &n, 0), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(orvex_npu_batch_wall(e, 0), 0);
    orvex_npu_batch_gather_split(e, &a, &b, 0);
    EXPECT_EQ(a + b, 0);
    orvex_npu_batch_pack_split(e, &a, &b, 0);
    EXPECT_EQ(a + b, 0);
    orvex_npu_batch_fence_split(e, &a, &b, &n, 0);
    EXPECT_EQ(a + b, 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(orvex_npu_batch_fence_widths(e, NULL, NULL, NULL, NULL, 8, 0), 0u);
    // Reading without arrays copies nothing but still counts and resets.
    fill();
    EXPECT_EQ(orvex_npu_batch_fence_widths(e, NULL, NULL, NULL, NULL, 8, 0), 3u);
    // A limit of 0 copies and returns nothing, yet the reset still clears the table, as the next
    // read shows.
    EXPECT_EQ(orvex_npu_batch_fence_widths(e, NULL, NULL, NULL, NULL, 0, 1), 0u);
    EXPECT_EQ(orvex_npu_batch_fence_widths(e, NULL, NULL, NULL, NULL, 8, 0), 0u);
    // The allocation count is optional; one reset leaves the other sums.
    EXPECT_EQ(orvex_npu_batch_alloc(e, NULL, 1), 1.25);
    EXPECT_EQ(orvex_npu_batch_alloc(e, &n, 0), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(orvex_npu_batch_wall(e, 0), 9.0);
    // The cost-model sums are never reset by the getters.
    const int s = g.add_slot(1, 0, 1, 0);
    // These sums are meant to cover the whole run, so a resetting getter must leave the call count
    // and fit_y as account_call set them.
    account_call(e, &s, 1, 5);
    orvex_npu_batch_split(e, &a, &b, &c, &d, 1);
    EXPECT_EQ(e->calls, 1u);
    EXPECT_EQ(e->fit_y, 5);
}

TEST(NpuStatsGetters, NullEngineGivesZeros) {
    // The outputs start at 7 so that a getter which returned early without writing them would be
    // caught; callers may use the values without checking the engine first.
    double a = 7, b = 7, c = 7, d = 7;
    unsigned n = 7;
    orvex_npu_batch_split(NULL, &a, &b, &c, &d, 1);
    EXPECT_EQ(a + b + c + d, 0);
    EXPECT_EQ(orvex_npu_batch_prep(NULL, 1), 0);
    EXPECT_EQ(orvex_npu_batch_scale(NULL, 0), 0);
    EXPECT_EQ(orvex_npu_batch_alloc(NULL, &n, 1), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(orvex_npu_batch_wall(NULL, 0), 0);
    a = b = 7;
    orvex_npu_batch_gather_split(NULL, &a, &b, 0);
    EXPECT_EQ(a + b, 0);
    a = b = 7;
    orvex_npu_batch_pack_split(NULL, &a, &b, 0);
    EXPECT_EQ(a + b, 0);
    a = b = 7;
    n = 7;
    orvex_npu_batch_fence_split(NULL, &a, &b, &n, 0);
    EXPECT_EQ(a + b, 0);
    EXPECT_EQ(n, 0u);
    unsigned key[2] = {7, 7};
    EXPECT_EQ(orvex_npu_batch_fence_widths(NULL, key, NULL, NULL, NULL, 2, 1), 0u);
}

// ---------------------------------------------------------------------------
// The pool's batched report: the remainder of the wall time is named as a
// share worth optimising when it is larger than the packing or the read,
// and as unaccounted otherwise.

TEST(NpuPoolBatchReport, RemainderLabel) {
    // Neither text contains the other, which lets the test also check that the wrong label is
    // absent.
    static const char *const k_large = "LARGER THAN A SHARE WORTH OPTIMISING -- name it first";
    static const char *const k_small = "unaccounted";
    struct Case {
        const char *what;
        // other is the remainder the case is built to leave; the wall time is worked out from it
        // below.
        double pack, read, other;  // ms
        bool large;
    } cases[] = {
        {"below both", 10, 12, 5, false},
        {"above the packing only", 2, 12, 5, true},
        {"above the read only", 10, 2, 5, true},
        {"above both", 2, 3, 5, true},
        {"equal to both", 5, 5, 5, false},
        {"negative", 10, 12, -3, false},
    };
    for (const Case &c : cases) {
        Engine g(1);
        orvex_npu *e = g.e;
        // prep, submit, fence and scale 1 ms each.
        e->bprep_us = e->bsubmit_us = e->bfence_us = e->btail_us = 1000;
        e->bpack_us = c.pack * 1000;
        e->bread_us = c.read * 1000;
        // The 4 stands for the four fixed stages of 1 ms each. In the first case W is 10 + 12 + 4
        // + 5 = 31, so the report must find 5.0 ms and 16.1% by subtraction. "Equal to both" pins
        // the comparison as strictly larger, and a negative remainder gets the small label.
        const double W = c.pack + c.read + 4 + c.other;
        e->bwall_us = W * 1000;
        orvex_pool pool;
        memset(&pool, 0, sizeof pool);
        pool.engine = e;
        char *buf = NULL;
        size_t len = 0;
        FILE *f = open_memstream(&buf, &len);
        ASSERT_TRUE(f);
        orvex_pool_report_batch(&pool, f);
        // buf and len are only settled once the stream is flushed or closed, so the close comes
        // before the string is built. The buffer then belongs to the caller, who frees it.
        fclose(f);
        const std::string out(buf, len);
        free(buf);
        char want[200];
        // The leading newline and the rule line are part of the match, so the remainder's place
        // right under the rule and its column widths are checked along with the label.
        snprintf(want, sizeof want, "\n    ----\n    other %8.1f ms  %5.1f%%  %s\n", c.other, c.other * 100.0 / W,
                 c.large ? k_large : k_small);
        EXPECT_NE(out.find(want), std::string::npos) << c.what << "\n" << out;
        EXPECT_EQ(out.find(c.large ? k_small : k_large), std::string::npos) << c.what << "\n" << out;
    }
}

// ---------------------------------------------------------------------------
// The overlap note: one child per case, as the serial-cores decision is
// made once per process.

TEST(NpuStatsOverlap, Wording) {
    // The same test body runs as parent and child. The child prints its note and returns; without
    // that return it would go on to start children of its own.
    if (in_child()) {
        const char *note = orvex_npu_overlap_note();
        EXPECT_LT(strlen(note), 160u);
        // The prefix lets the parent find the note among the test framework's own output.
        printf("NOTE %s\n", note);
        // The note is rewritten at each call, from the same decision.
        EXPECT_STREQ(orvex_npu_overlap_note(), note);
        return;
    }
    struct Case {
        // ORVEX_NPU_BATCH_PARALLEL, when given, decides and is quoted as written, so "00"
        // serialises and shows as 00. Otherwise the rail and clock decide, in microvolts and
        // hertz: 800000 is 800 mV and meets the 800 asked at 800 MHz, 750000 falls short, and a
        // rail of -1 counts as unreadable and serialises.
        EnvList env;
        const char *want;
    } cases[] = {
        {{{"ORVEX_NPU_BATCH_PARALLEL", "1"}}, "the two cores overlapped by ORVEX_NPU_BATCH_PARALLEL=1"},
        {{{"ORVEX_NPU_BATCH_PARALLEL", "0"}}, "the two cores serialised by ORVEX_NPU_BATCH_PARALLEL=0"},
        {{{"ORVEX_NPU_BATCH_PARALLEL", "00"}}, "the two cores serialised by ORVEX_NPU_BATCH_PARALLEL=00"},
        {{{"ORVEX_NPU_BATCH_PARALLEL", ORVEX_UNSET}, {"ORVEX_NPU_RAIL_UV", "800000"}, {"ORVEX_NPU_CLK_HZ", "800000000"}},
         "the two cores overlapped: 800 MHz at 800 mV, the vendor asks 800"},
        {{{"ORVEX_NPU_BATCH_PARALLEL", ""}, {"ORVEX_NPU_RAIL_UV", "750000"}, {"ORVEX_NPU_CLK_HZ", "800000000"}},
         "the two cores serialised: 800 MHz at 750 mV, the vendor asks 800"},
        {{{"ORVEX_NPU_BATCH_PARALLEL", ORVEX_UNSET}, {"ORVEX_NPU_RAIL_UV", "-1"}, {"ORVEX_NPU_CLK_HZ", "700000000"}},
         "the two cores serialised: the NPU rail is not readable, 700 MHz"},
    };
    for (const Case &c : cases) {
        RunResult r = run_self(current_test(), c.env);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // The newline after the wanted text makes sure the note ends there and has nothing added.
        EXPECT_NE(r.out.find(std::string("NOTE ") + c.want + "\n"), std::string::npos) << c.want << "\n" << r.out;
    }
    // A value of any length stays within the note's 160 bytes.
    std::string longv(1000, 'x');
    RunResult r = run_self(current_test(), {{"ORVEX_NPU_BATCH_PARALLEL", longv}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string head = "NOTE the two cores overlapped by ORVEX_NPU_BATCH_PARALLEL=";
    size_t p = r.out.find(head);
    ASSERT_NE(p, std::string::npos) << r.out;
    size_t end = r.out.find('\n', p);
    // The 5 is the length of "NOTE ", so the difference is the note alone. 159 characters and the
    // closing zero fill the 160 bytes exactly, which shows the value was cut and not dropped.
    EXPECT_EQ(end - p - 5, 159u) << r.out;
}

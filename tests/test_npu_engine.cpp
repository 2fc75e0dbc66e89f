// The NPU engine's opening, closing and policies: device handles per core,
// clean-up after every failed buffer creation, the latency hold, the
// switches, the rail check and the refusal note.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npu/npudev.h"
#include "npusim/sim_task.h"
#include "support/testutil.h"

using namespace orvex_test;
using namespace sim_test;

// Checks an engine's life cycle and its switches, mostly by running a test twice. The parent half
// starts the same test again as a child process under the accelerator model. The child takes the
// in_child() branch, opens engines and checks their fields. The parent then judges what the child
// left behind: exit status, printed text and the model's log, where each open must have its close.
// Tests of the rail check, the accessors and the refusal note need no device, so they call the
// functions directly in the test process, on a fake sysfs tree or a zeroed engine.
struct ModelRun {
    // Exit status, stdout and stderr of the child; a check that fails inside the child reaches the
    // parent through the status.
    RunResult r;
    // The model's log of the whole run, read after the child has ended, so the releases made on
    // the way out are in it.
    std::string log;
};

// Runs the current test again in a child under the accelerator model.
static ModelRun run_under_model(const EnvList &extra, const std::string &tag = "") {
    // The tag keeps the logs of several runs in one test apart. Runs that share a tag share the
    // file, which is why it is removed first: otherwise a child that wrote no log would be judged
    // by the lines of an earlier one.
    std::string log = temp_dir() + "/" + current_test() + tag + ".log";
    unlink(log.c_str());
    // Switches that would change the device count, the latency hold or the sizes are unset, so
    // that a value in the caller's environment can't alter the expected numbers.
    EnvList e = {{"NPUSIM_LOG", log},          {"ORVEX_ACCEL", ORVEX_UNSET},  {"ORVEX_NPU_ONEDEV", ORVEX_UNSET},
                 {"ORVEX_NPU_IDLE", ORVEX_UNSET}, {"ORVEX_NPU_KMAX", ORVEX_UNSET}, {"ORVEX_NPU_NMAX", ORVEX_UNSET},
                 {"NPUSIM_NODES", "1"}};
    // The extras go in after the defaults, and the cases depend on the later entry winning: the
    // one-device test passes ORVEX_NPU_ONEDEV=1 although the list above has just unset it.
    for (const auto &p : extra) e.push_back(p);
    ModelRun m;
    m.r = run_self(current_test(), npusim_env(e));
    m.log = read_log(log);
    // EXPECT and not ASSERT, since a fatal gtest assertion can't be used in a function that
    // returns a value. After a failed child the caller's own checks still run on whatever output
    // there is.
    EXPECT_EQ(m.r.status, 0) << tag << "\n" << m.r.out << m.r.err << "\nlog:\n" << m.log;
    return m;
}

// The model opens its log and its memory files on first use; touching its
// latency node once first keeps those descriptors out of the counts.
static int settled_fd_count() {
    // The result is not checked: if the node can't be opened the count is still taken, just
    // without the settling.
    int fd = open("/dev/cpu_dma_latency", O_RDWR | O_CLOEXEC);
    if (fd >= 0) close(fd);
    return open_fd_count();
}

static size_t count_of(const std::string &s, const std::string &needle) {
    // The search resumes one character after a hit, not after its end. The needles used here can't
    // overlap themselves, so this gives the number of separate occurrences.
    size_t n = 0;
    for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) n++;
    return n;
}

// Every device descriptor the model opened was closed with no buffer alive,
// every buffer created was released, and every latency hold was dropped.
static void expect_all_released(const std::string &log, const std::string &tag) {
    // Refused opens are left out because they gave no descriptor that could be closed. With the
    // first open refused the expected number is 0, and the log must then show no close either.
    size_t opens = 0;
    for (const auto &l : log_lines(log, "open path="))
        if (l.find("refused") == std::string::npos) opens++;
    EXPECT_EQ(log_lines(log, "close dev=").size(), opens) << tag << "\n" << log;
    // A buffer still alive when its device closes would leave a count other than 0 on that line,
    // so as many "live=0" as opens means no device was closed too early.
    EXPECT_EQ(count_of(log, "live=0"), opens) << tag << "\n" << log;
    // A refused creation made no buffer and needs no release. A buffer that was created but then
    // failed to map does count here, so the clean-up after a failed mmap is covered as well.
    size_t created = 0;
    for (const auto &l : log_lines(log, "create "))
        if (l.find("refused") == std::string::npos) created++;
    EXPECT_EQ(log_lines(log, "gem_close ").size(), created) << tag << "\n" << log;
    EXPECT_EQ(log_lines(log, "latency open").size(), log_lines(log, "latency close").size()) << tag << "\n" << log;
}

// ---------------------------------------------------------------------------
// Opening and closing

TEST(NpuEngineOpen, TwoCores) {
    if (in_child()) {
        // Taken before the engine exists and compared after the close, so a descriptor that the
        // engine forgets shows up even if the model's log doesn't mention it.
        int fds = settled_fd_count();
        orvex_npu *e = orvex_npu_open_mode(2048, 1024, 4, 0);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->ndev, 2u);
        EXPECT_TRUE(e->devices[0] && e->devices[1]);
        EXPECT_NE(e->in_bo[0].handle, 0u);
        EXPECT_NE(e->in_bo[1].handle, 0u);
        EXPECT_EQ(orvex_npu_device(e), e->devices[0]);
        EXPECT_EQ(e->last_side, -1);
        EXPECT_EQ(e->slot_cap, 4u);
        // K 2048 fits within the default kmax of 4096, so one slice serves a tensor, and 4 slots
        // times 1 slice give the slice_cap of 4 below.
        EXPECT_EQ(e->slices_per_tensor, 1u);
        EXPECT_EQ(e->slice_cap, 4u);
        // The stride follows the default nmax of 8192, not the 1024 passed to the open: 4 x 8192 =
        // 32768.
        EXPECT_EQ(e->out_stride_max, 4u * 8192u);
        EXPECT_GE(e->latency_fd, 0);
        // An int8 engine answers 1 to both this and needs_q1; the NullEngine test shows an int4
        // one answering 0 to both.
        EXPECT_EQ(orvex_npu_batches(e), 1);
        EXPECT_EQ(orvex_npu_needs_q1(e), 1);
        EXPECT_EQ(orvex_npu_kmax(e), 4096u);
        EXPECT_EQ(orvex_npu_submits(e), 0u);
        orvex_npu_close(e);
        EXPECT_EQ(open_fd_count(), fds);
        return;
    }
    ModelRun m = run_under_model({{"NPUSIM_NODES", "1"}});
    EXPECT_EQ(log_lines(m.log, "open path=").size(), 2u) << m.log;
    // With both cores open the idle-core message must not appear.
    EXPECT_EQ(m.r.err.find("only one NPU file"), std::string::npos) << m.r.err;
    expect_all_released(m.log, "two cores");
}

// With the switch set the second core is not tried at all, so the log holds a single open and the
// message about an idle core stays away. That sets it apart from SecondOpenFails, where the engine
// also ends with one device but has to say so.
TEST(NpuEngineOpen, OneDevSwitch) {
    if (in_child()) {
        orvex_npu *e = orvex_npu_open(1024, 512, 2);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->ndev, 1u);
        EXPECT_EQ(e->devices[1], nullptr);
        EXPECT_EQ(e->in_bo[1].handle, 0u);
        orvex_npu_close(e);
        return;
    }
    ModelRun m = run_under_model({{"ORVEX_NPU_ONEDEV", "1"}});
    EXPECT_EQ(log_lines(m.log, "open path=").size(), 1u) << m.log;
    EXPECT_EQ(m.r.err.find("only one NPU file"), std::string::npos) << m.r.err;
    expect_all_released(m.log, "onedev");
}

// Losing the second core is not an error: the engine opens with one device, tells the user once,
// and closes as usual.
TEST(NpuEngineOpen, SecondOpenFails) {
    if (in_child()) {
        orvex_npu *e = orvex_npu_open(1024, 512, 2);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->ndev, 1u);
        EXPECT_EQ(e->devices[1], nullptr);
        orvex_npu_close(e);
        return;
    }
    ModelRun m = run_under_model({{"NPUSIM_FAIL_OPEN", "2"}});
    EXPECT_EQ(count_of(m.r.err, "orvex: only one NPU file could be opened; the second core stays idle\n"), 1u)
        << m.r.err;
    expect_all_released(m.log, "second open fails");
}

// A machine without the device is an ordinary case, so the open returns NULL and stderr may not
// contain the word "orvex" at all. Closing NULL must be harmless, so that a caller can close
// without a test of its own.
TEST(NpuEngineOpen, NoDeviceGivesNullSilently) {
    if (in_child()) {
        EXPECT_EQ(orvex_npu_open(1024, 512, 2), nullptr);
        orvex_npu_close(NULL);
        return;
    }
    ModelRun m = run_under_model({{"NPUSIM_FAIL_OPEN", "1"}});
    EXPECT_EQ(m.r.err.find("orvex"), std::string::npos) << m.r.err;
    expect_all_released(m.log, "no device");
}

// The buffer creations of an opening with two cores: each device's own
// scratch buffer (the device layer tolerates its loss), then the engine's
// input buffer of each core. Failing one of the engine's gives NULL and
// nothing left alive; the model's log is the witness.
TEST(NpuEngineOpen, FailureAtEachBufferCreation) {
    if (in_child()) {
        // The count has to match at the end on both paths: after a refused open, which must close
        // its devices itself, and after an engine that opened and was closed.
        int fds = settled_fd_count();
        // The parent passes the width and the expected outcome through the environment, as the
        // child is the same test started afresh and shares no variables with it.
        orvex_npu *e = orvex_npu_open_mode(4096, 2048, 8, atoi(getenv("ENGINE_TEST_WIDTH")));
        const char *want = getenv("ENGINE_TEST_WANT");
        // "0" means the open must fail as a whole. Otherwise both devices must be there, since a
        // lost scratch buffer may not cost a core.
        if (want[0] == '0') {
            EXPECT_EQ(e, nullptr);
        } else {
            ASSERT_TRUE(e);
            EXPECT_EQ(e->ndev, 2u);
            orvex_npu_close(e);
        }
        EXPECT_EQ(open_fd_count(), fds);
        return;
    }
    struct Case {
        // var names the model's fault switch, which is the number of the call that fails, and want
        // is "1" if the engine should still open. Creations 1 and 2 are the scratch buffers and
        // are tolerated; 3 and 4 are the input buffers of the two cores and are not.
        const char *var, *which, *want;
    } cases[] = {
        {"NPUSIM_FAIL_BO", "1", "1"},   {"NPUSIM_FAIL_BO", "2", "1"},   {"NPUSIM_FAIL_BO", "3", "0"},
        {"NPUSIM_FAIL_BO", "4", "0"},   {"NPUSIM_FAIL_MMAP", "3", "0"}, {"NPUSIM_FAIL_MMAP", "4", "0"},
    };
    // Six faults at two weight widths make twelve children. The tag carries all three values, so
    // each run has its own log and a failure names its case.
    for (const char *width : {"0", "1"}) {
        for (const Case &c : cases) {
            std::string tag = std::string(c.var) + "=" + c.which + " width " + width;
            ModelRun m = run_under_model(
                {{c.var, c.which}, {"ENGINE_TEST_WANT", c.want}, {"ENGINE_TEST_WIDTH", width}}, "." + tag);
            // Proves that the fault really struck. Without it a wrong call number would let the
            // case pass as a plain, successful open.
            EXPECT_NE(m.log.find("refused"), std::string::npos) << tag << "\n" << m.log;
            expect_all_released(m.log, tag);
        }
    }
}

// ---------------------------------------------------------------------------
// Sizes

TEST(NpuEngineSizes, GroupedTensorsHaveRoomForTheirSlices) {
    if (in_child()) {
        orvex_npu *e8 = orvex_npu_open_mode(4096, 1024, 2, 0);
        ASSERT_TRUE(e8);
        // The parent sets ORVEX_NPU_KMAX to 1024, so a tensor of K 4096 needs 4096 / 1024 = 4
        // slices.
        EXPECT_EQ(e8->kmax, 1024u);
        EXPECT_EQ(e8->slices_per_tensor, 4u);
        EXPECT_EQ(e8->kslice_room, 4u);
        // One input region for each of the 4 K slices. The cast comes first so that the product is
        // formed in 64 bits.
        EXPECT_GE(e8->in_bo[0].size, (uint64_t)e8->in_stride * 4);
        orvex_npu_close(e8);
        // An int4 engine may meet a tensor of K 4096 in groups of 32: 128
        // K slices, each with its region of the input and its sum.
        orvex_npu *e4 = orvex_npu_open_mode(4096, 1024, 2, 1);
        ASSERT_TRUE(e4);
        EXPECT_EQ(e4->slices_per_tensor, 4u);
        // slices_per_tensor stays at 4, but the room is sized for the smallest group: 4096 / 32 =
        // 128 K slices, which is the number used in the checks below.
        EXPECT_EQ(e4->kslice_room, 4096u / ORVEX_NPU_MIN_GROUP);
        EXPECT_GE(e4->in_bo[0].size, (uint64_t)e4->in_stride * 128);
        EXPECT_GE(e4->in_bo[1].size, (uint64_t)e4->in_stride * 128);
        // Every region and sum is writable.
        memset(e4->in_bo[0].map, 0x5a, (size_t)e4->in_stride * 128);
        for (unsigned i = 0; i < 128; i++) e4->slice_sums[i] = i;
        // The arrays are filled to the full extent that 128 K slices may need: 4 x 128 = 512 tasks
        // here, and 9 x 128 + 8 = 1160 handles on the next line.
        for (unsigned i = 0; i < 4 * 128; i++) e4->tasks[i] = i;
        for (unsigned i = 0; i < 9 * 128 + 8; i++) e4->handles[i] = i;
        orvex_npu_close(e4);
        return;
    }
    // The slice numbers in the child hold just for this kmax; at the default of 4096 one K slice
    // would do for the int8 engine.
    run_under_model({{"ORVEX_NPU_KMAX", "1024"}});
}

TEST(NpuEngineSizes, ImpossibleSizesFailCleanly) {
    if (in_child()) {
        // 2^32 - 1 rows by 2^32 - 1 slots: the slice room does not fit.
        EXPECT_EQ(orvex_npu_open_mode(0xffffffffu, 0xffffffffu, 0xffffffffu, 0), nullptr);
        return;
    }
    // 32 is the smallest value that either switch takes (the Table cases raise 8 and 1 to it), so
    // it gives the largest slice count: K of 2^32 - 1 needs 2^27 slices a tensor, before the slots
    // multiply that further. The open must return NULL and leave nothing alive.
    ModelRun m = run_under_model({{"ORVEX_NPU_NMAX", "32"}, {"ORVEX_NPU_KMAX", "32"}});
    expect_all_released(m.log, "impossible sizes");
}

// Builds the pending state by hand instead of submitting a product, so that the output pointer can
// be an address that no write survives. If the close tried to finish the read, the child would
// crash and the parent would see its status.
TEST(NpuEngineClose, PendingReadIsDroppedUnwritten) {
    if (in_child()) {
        orvex_npu *e = orvex_npu_open_mode(1024, 256, 2, 0);
        ASSERT_TRUE(e);
        // A deferred read whose output rows were already released by the
        // caller: closing must not touch them.
        e->pending_on = 1;
        e->pending.out = (float *)(uintptr_t)0x10;  // would fault if written
        e->pending.m = 4;
        // These two blocks are handed over to the engine; the test doesn't free them itself.
        e->pending.flags = (uint8_t *)malloc(16);
        e->pending.flags_cap = 16;
        e->pending.row_scales = (float *)malloc(64);
        e->pending.row_scales_cap = 16;
        orvex_npu_close(e);
        return;
    }
    ModelRun m = run_under_model({});
    expect_all_released(m.log, "pending read");
}

TEST(NpuEngineClose, ReleasesStagedBuffersOnTheirDevice) {
    if (in_child()) {
        orvex_npu *e = orvex_npu_open_mode(1024, 256, 2, 0);
        ASSERT_TRUE(e);
        // Both devices are used below, so a run with one core has to stop here instead of
        // allocating on a NULL device.
        ASSERT_EQ(e->ndev, 2u);
        // Hand-made staged state: a slice on each core and an output buffer
        // per core for the slot, as staging leaves them.
        for (uint32_t c = 0; c < 2; c++) {
            // The core number ties the slice to the device that its buffers come from. A buffer
            // handle means something just on the descriptor that made it, so the close has to go
            // by this number.
            npu_slice *s = &e->slices[c];
            s->core = c;
            ASSERT_EQ(orvex_bo_alloc(e->devices[c], 8192, &s->weight_bo), 0);
            ASSERT_EQ(orvex_bo_alloc(e->devices[c], 8192, &s->coef_bo), 0);
            ASSERT_EQ(orvex_bo_alloc(e->devices[c], 4096, &s->regcmd_bo), 0);
            s->group_scales = (float *)malloc(64);
            // One slot has an output buffer on each core, so the loop fills out_bo[0] and
            // out_bo[1] of the same slot.
            ASSERT_EQ(orvex_bo_alloc(e->devices[c], 4096, &e->slots[0].out_bo[c]), 0);
        }
        e->slots[0].cpu_codes = (uint8_t *)malloc(32);
        // The buffers were put in place directly, so the counts that say two slices and one slot
        // are in use have to be set by hand too.
        e->nslices = 2;
        e->nslots = 1;
        orvex_npu_close(e);
        return;
    }
    ModelRun m = run_under_model({});
    // A handle released on the wrong descriptor would show as a live buffer
    // at that device's close.
    expect_all_released(m.log, "staged buffers");
}

// ---------------------------------------------------------------------------
// The latency hold

TEST(NpuEngineLatency, HoldAndIdle) {
    if (in_child()) {
        orvex_npu *e = orvex_npu_open_mode(1024, 256, 2, 0);
        ASSERT_TRUE(e);
        // Tests for presence, not value, to match the rule that the last case checks with an empty
        // string. The parent's defaults unset the variable, so it is there just when a case adds
        // it.
        const bool idle = getenv("ORVEX_NPU_IDLE") != NULL;
        EXPECT_EQ(e->latency_fd >= 0, !idle);
        orvex_npu_idle(e, 1);
        EXPECT_EQ(e->latency_fd, -1);
        orvex_npu_idle(e, 1);  // nothing held: nothing to do
        EXPECT_EQ(e->latency_fd, -1);
        orvex_npu_idle(e, 0);
        EXPECT_EQ(e->latency_fd >= 0, !idle);
        // With idling allowed this is -1 and must stay -1; otherwise a second open here would leak
        // the first descriptor and also upset the parent's count of two.
        int fd = e->latency_fd;
        orvex_npu_idle(e, 0);  // already held: the same descriptor
        EXPECT_EQ(e->latency_fd, fd);
        orvex_npu_idle(NULL, 0);
        orvex_npu_idle(NULL, 1);
        orvex_npu_close(e);
        return;
    }
    // Expected once although the hold is taken twice, as the second time, after an idle spell, is
    // silent. The 100 us in the text is the default that the log shows as value=100.
    const char *loud = "orvex NPU: holding the CPUs out of idle states deeper than 100 us while the NPU is open "
                       "(ORVEX_NPU_IDLE=1 to allow them)\n";
    {
        ModelRun m = run_under_model({}, ".held");
        // Held at open (loudly), dropped, taken again silently, dropped at close.
        EXPECT_EQ(log_lines(m.log, "latency open").size(), 2u) << m.log;
        EXPECT_EQ(log_lines(m.log, "latency close value=100").size(), 2u) << m.log;
        EXPECT_EQ(count_of(m.r.err, loud), 1u) << m.r.err;
        expect_all_released(m.log, "held");
    }
    {
        ModelRun m = run_under_model({{"ORVEX_NPU_DMA_LATENCY_US", "37"}}, ".value");
        // The value is read again when the hold is retaken, or kept: either way both closes must
        // show 37, not the default.
        EXPECT_EQ(log_lines(m.log, "latency close value=37").size(), 2u) << m.log;
        EXPECT_NE(m.r.err.find("deeper than 37 us"), std::string::npos) << m.r.err;
    }
    {
        // Presence rule: even an empty value keeps the CPUs free.
        ModelRun m = run_under_model({{"ORVEX_NPU_IDLE", ""}}, ".idle");
        EXPECT_EQ(log_lines(m.log, "latency open").size(), 0u) << m.log;
        EXPECT_EQ(m.r.err.find("holding"), std::string::npos) << m.r.err;
    }
}

// ---------------------------------------------------------------------------
// Switches: each rule and its odd cases, one child process per case. The
// child prints the fields; the parent looks for the expected one.

static void print_fields(const orvex_npu *e) {
    // Prints one line of name=value pairs, with a space after each value. The patterns in the
    // table end in that space, so that "nmax=32 " can't match nmax=320. spt is last and is
    // followed by the newline, hence its pattern without a space. The default case and a few
    // others span several fields, so a change in the order or the format here has to be made there
    // too.
    printf("nmax=%u kmax=%u slow_us=%.0f nochain=%u maxtask=%u min_gbps=%.3f w4=%u skip_fini=%u inprep=%u "
           "bin_onebo=%u plain=%u serial_pack=%u cpu_frac=%.2f midrise=%u awq_share=%u kfit=%u group_fit=%u "
           "even_ks=%u pool_read=%u pack_pool=%u read_fuse=%u read4=%u kfit_wide=%u deal_index=%u ndev=%u "
           "spt=%u\n",
           e->nmax, e->kmax, e->slow_us, e->nochain, e->maxtask, e->min_gbps, e->w4, e->skip_fini, e->inprep,
           e->bin_onebo, e->plain, e->serial_pack, e->cpu_frac, e->midrise, e->awq_share, e->kfit, e->group_fit,
           e->even_ks, e->pool_read, e->pack_pool, e->read_fuse, e->read4, e->kfit_wide, e->deal_index, e->ndev,
           e->slices_per_tensor);
}

TEST(NpuEngineSwitches, Table) {
    if (in_child()) {
        int width = atoi(getenv("ENGINE_TEST_WIDTH"));
        // K 8192 is twice the default kmax, which gives the spt=2 of the default line, and N 8192
        // is as large as the default nmax.
        orvex_npu *e = orvex_npu_open_mode(8192, 8192, 2, width);
        ASSERT_TRUE(e);
        print_fields(e);
        orvex_npu_close(e);
        return;
    }
    struct Case {
        // want is a piece of the child's line, and width is the last argument of
        // orvex_npu_open_mode. The odd rows follow the number parsers: strtoul turns "-5" into a
        // huge value, which ends at the cap of 8192, while "0x10" read in base 10 stops at the x
        // and gives 0. A setting that moves two fields far apart in the line has two rows, as with
        // ORVEX_NPU_W4_GROUP_FIT.
        const char *var, *value, *width, *want;
    } cases[] = {
        // Defaults.
        {"ORVEX_TEST_NOTHING", "1", "0",
         "nmax=8192 kmax=4096 slow_us=100000 nochain=0 maxtask=0 min_gbps=2.000 w4=0 skip_fini=1 inprep=0 "
         "bin_onebo=0 plain=0 serial_pack=0 cpu_frac=0.00 midrise=0 awq_share=0 kfit=0 group_fit=0 even_ks=0 "
         "pool_read=2 pack_pool=2 read_fuse=0 read4=2 kfit_wide=0 deal_index=0 ndev=2 spt=2"},
        // strtoul base 0.
        {"ORVEX_NPU_NMAX", "0x1000", "0", "nmax=4096 "},
        {"ORVEX_NPU_NMAX", "010", "0", "nmax=32 "},  // octal 8, raised to 32
        {"ORVEX_NPU_NMAX", "0", "0", "nmax=8192 "},
        {"ORVEX_NPU_NMAX", "", "0", "nmax=8192 "},
        {"ORVEX_NPU_NMAX", "junk", "0", "nmax=8192 "},
        {"ORVEX_NPU_NMAX", "-5", "0", "nmax=8192 "},
        {"ORVEX_NPU_NMAX", "99999999999999999999", "0", "nmax=8192 "},
        {"ORVEX_NPU_KMAX", "2048", "0", "kmax=2048 "},
        {"ORVEX_NPU_KMAX", "0", "0", "kmax=4096 "},
        {"ORVEX_NPU_KMAX", "", "0", "kmax=4096 "},
        {"ORVEX_NPU_KMAX", "1", "0", "kmax=32 "},
        {"ORVEX_NPU_KMAX", "0x7fffffff", "0", "kmax=4096 "},
        {"ORVEX_NPU_SLOW_US", "0x10", "0", "slow_us=16 "},
        {"ORVEX_NPU_SLOW_US", "", "0", "slow_us=0 "},
        {"ORVEX_NPU_MAXTASK", "7", "0", "maxtask=7 "},
        {"ORVEX_NPU_MIN_MBPS", "500", "0", "min_gbps=0.500 "},
        {"ORVEX_NPU_MIN_MBPS", "0x3e8", "0", "min_gbps=1.000 "},
        // Flags: empty and '0...' are off, anything else on.
        {"ORVEX_NPU_NOCHAIN", "1", "0", "nochain=1 "},
        {"ORVEX_NPU_NOCHAIN", "yes", "0", "nochain=1 "},
        {"ORVEX_NPU_NOCHAIN", "", "0", "nochain=0 "},
        {"ORVEX_NPU_NOCHAIN", "00", "0", "nochain=0 "},
        {"ORVEX_NPU_FINI", "1", "0", "skip_fini=0 "},
        {"ORVEX_NPU_FINI", "0", "0", "skip_fini=1 "},
        {"ORVEX_NPU_INPREP", "1", "0", "inprep=1 "},
        {"ORVEX_NPU_BIN_ONEBO", "1", "0", "bin_onebo=1 "},
        {"ORVEX_NPU_PLAIN", "1", "0", "plain=1 serial_pack=1 "},
        {"ORVEX_W4_BITPAT", "1", "0", "plain=0 serial_pack=1 "},
        {"ORVEX_NPU_AWQ_SHARE", "1", "0", "awq_share=1 "},
        {"ORVEX_NPU_EVEN_KS", "1", "0", "even_ks=1 "},
        {"ORVEX_NPU_READ_FUSE", "1", "0", "read_fuse=1 "},
        {"ORVEX_NPU_DEAL_INDEX", "1", "0", "deal_index=1 "},
        {"ORVEX_NPU_ONEDEV", "1", "0", "ndev=1 "},
        {"ORVEX_NPU_ONEDEV", "0", "0", "ndev=2 "},
        {"ORVEX_NPU_W4_GROUP_FIT", "1", "0", "group_fit=1 "},
        {"ORVEX_NPU_W4_GROUP_FIT", "1", "0", "spt=4"},
        {"ORVEX_NPU_KFIT", "1", "0", "kfit=1 "},
        {"ORVEX_NPU_KFIT_WIDE", "1", "0", "kfit=0 group_fit=0 even_ks=0 pool_read=2 pack_pool=2 read_fuse=0 "
                                          "read4=2 kfit_wide=1 "},
        // The midrise correction only on int4 engines.
        {"ORVEX_NPU_W4_MIDRISE", "1", "0", "midrise=0 "},
        {"ORVEX_NPU_W4_MIDRISE", "1", "1", "midrise=1 "},
        // The weight width: -1 lets ORVEX_NPU_W4V decide by its first byte.
        {"ORVEX_NPU_W4V", "1", "0", "w4=0 "},
        {"ORVEX_NPU_W4V", "1", "-1", "w4=1 "},
        {"ORVEX_NPU_W4V", "x", "-1", "w4=1 "},
        {"ORVEX_NPU_W4V", "0", "-1", "w4=0 "},
        {"ORVEX_NPU_W4V", "", "-1", "w4=0 "},
        {"ORVEX_NPU_W4V", "0", "5", "w4=1 "},
        // First-byte rule: unset or empty the default 2.
        {"ORVEX_NPU_POOL_READ", "", "0", "pool_read=2 "},
        {"ORVEX_NPU_POOL_READ", "0", "0", "pool_read=0 "},
        {"ORVEX_NPU_POOL_READ", "2", "0", "pool_read=1 "},
        {"ORVEX_NPU_POOL_READ", "no", "0", "pool_read=1 "},
        {"ORVEX_NPU_PACK_POOL", "", "0", "pack_pool=2 "},
        {"ORVEX_NPU_PACK_POOL", "0x", "0", "pack_pool=0 "},
        {"ORVEX_NPU_PACK_POOL", "1", "0", "pack_pool=1 "},
        // strtod, clamped.
        {"ORVEX_NPU_CPU_FRAC", "-1", "0", "cpu_frac=0.00 "},
        {"ORVEX_NPU_CPU_FRAC", "2", "0", "cpu_frac=0.90 "},
        {"ORVEX_NPU_CPU_FRAC", "0.25", "0", "cpu_frac=0.25 "},
        {"ORVEX_NPU_CPU_FRAC", "nan", "0", "cpu_frac=0.00 "},
        // strtol base 10, 1 meaning 4.
        {"ORVEX_NPU_READ4", "1", "0", "read4=4 "},
        {"ORVEX_NPU_READ4", "0", "0", "read4=0 "},
        {"ORVEX_NPU_READ4", "3", "0", "read4=3 "},
        {"ORVEX_NPU_READ4", "0x10", "0", "read4=0 "},
        {"ORVEX_NPU_READ4", "-2", "0", "read4=0 "},
    };
    for (const Case &c : cases) {
        std::string tag = std::string(c.var) + "=\"" + c.value + "\" width " + c.width;
        // All the cases use one tag and so one log file, which run_under_model removes before each
        // run. What is judged here is the child's stdout.
        ModelRun m = run_under_model({{c.var, c.value}, {"ENGINE_TEST_WIDTH", c.width}}, ".sw");
        // A search, not a comparison, because gtest's own lines surround the printed fields.
        EXPECT_NE(m.r.out.find(c.want), std::string::npos) << tag << "\nwant " << c.want << "\ngot " << m.r.out;
    }
}

TEST(NpuEngineSwitches, Messages) {
    if (in_child()) {
        // Two engines are open in one process, which is what tells a message given once per
        // process from one given at each open.
        orvex_npu *a = orvex_npu_open_mode(1024, 256, 2, atoi(getenv("ENGINE_TEST_WIDTH")));
        orvex_npu *b = orvex_npu_open_mode(1024, 256, 2, atoi(getenv("ENGINE_TEST_WIDTH")));
        ASSERT_TRUE(a && b);
        orvex_npu_close(a);
        orvex_npu_close(b);
        return;
    }
    // The whole text is compared, with the value 9 that the case sets, so the user sees which
    // setting had no effect.
    const char *maxtask = "orvex: ORVEX_NPU_MAXTASK=9 is IGNORED -- nothing in this tree reads it, so this run is "
                          "the same as one without it\n";
    const char *kfit = "orvex: ORVEX_NPU_KFIT changes the K split and int4 sums its slices in FLOAT, so the answer "
                       "can move -- it did on gemma-3-1b in round 415\n";
    {
        ModelRun m = run_under_model({{"ORVEX_NPU_MAXTASK", "9"}, {"ENGINE_TEST_WIDTH", "0"}}, ".maxtask");
        EXPECT_EQ(count_of(m.r.err, maxtask), 1u) << m.r.err;  // once per process
    }
    {
        ModelRun m = run_under_model({{"ORVEX_NPU_KFIT", "1"}, {"ENGINE_TEST_WIDTH", "1"}}, ".kfit4");
        EXPECT_EQ(count_of(m.r.err, kfit), 2u) << m.r.err;  // at each open
    }
    {
        // The warning is about int4 sums, so an int8 engine with the same switch must stay silent.
        ModelRun m = run_under_model({{"ORVEX_NPU_KFIT", "1"}, {"ENGINE_TEST_WIDTH", "0"}}, ".kfit8");
        EXPECT_EQ(count_of(m.r.err, kfit), 0u) << m.r.err;
    }
}

// ---------------------------------------------------------------------------
// The rail check

class NpuRail : public testing::Test {
protected:
    void SetUp() override {
        // Both overrides win over the sysfs files, so one left in the environment would hide the
        // tree that a test builds.
        unsetenv("ORVEX_NPU_RAIL_UV");
        unsetenv("ORVEX_NPU_CLK_HZ");
        // A directory per test, so that the regulators one test creates are not found by the next.
        root_ = temp_dir() + "/" + current_test();
        mkdir(root_.c_str(), 0755);
        // If the root can't be set, the fatal assertion keeps the test body from running against
        // the machine's real sysfs.
        ASSERT_EQ(orvex_npu_sysfs_root_set(root_.c_str()), 0);
    }
    void TearDown() override {
        // The root and the environment belong to the process, and tests that follow in it must
        // find the real paths and no overrides.
        orvex_npu_sysfs_root_set(NULL);
        unsetenv("ORVEX_NPU_RAIL_UV");
        unsetenv("ORVEX_NPU_CLK_HZ");
    }
    // Creates the directories under the root one level at a time. rel has to begin with a slash:
    // for "/sys/class" the search from index 1 finds the slash at 4, so "/sys" is appended and
    // made, then "/class". The result of mkdir is ignored since most levels exist already from an
    // earlier call.
    void mkpath(const std::string &rel) {
        std::string p = root_;
        size_t i = 0;
        while (i < rel.size()) {
            size_t j = rel.find('/', i + 1);
            if (j == std::string::npos) j = rel.size();
            p += rel.substr(i, j - i);
            mkdir(p.c_str(), 0755);
            i = j;
        }
    }
    void put(const std::string &rel, const std::string &text) {
        // Everything before the last slash is the directory, so rel needs at least one slash.
        mkpath(rel.substr(0, rel.rfind('/')));
        // Opening with "w" empties an existing file, so a test can put a new value in the same
        // place and ask again.
        FILE *f = fopen((root_ + rel).c_str(), "w");
        ASSERT_TRUE(f);
        fputs(text.c_str(), f);
        fclose(f);
    }
    // An empty uv leaves out the microvolts file, which gives a regulator that has the right name
    // but no readable value.
    void regulator(const std::string &dir, const std::string &name, const std::string &uv) {
        put("/sys/class/regulator/" + dir + "/name", name + "\n");
        if (!uv.empty()) put("/sys/class/regulator/" + dir + "/microvolts", uv + "\n");
    }
    std::string root_;
};

// The rows pin both sides of each step: up to 600 MHz asks 725 mV, 700 asks 775, 800 asks 800 and
// 900 asks 850. Comparison is in Hz and microvolts while the text cuts to MHz and mV, so 600000001
// Hz still reads "600 MHz" but already asks 775. A clock of 0 or below counts as 800 MHz, and an
// unreadable rail is reported before a clock above the table.
TEST_F(NpuRail, TableThroughTheOverrides) {
    struct Case {
        const char *hz, *uv;
        int want;
        const char *why;
    } cases[] = {
        {"600000000", "725000", 1, "600 MHz at 725 mV, the vendor asks 725"},
        {"600000000", "724999", 0, "600 MHz at 724 mV, the vendor asks 725"},
        {"600000001", "725000", 0, "600 MHz at 725 mV, the vendor asks 775"},
        {"700000000", "775000", 1, "700 MHz at 775 mV, the vendor asks 775"},
        {"700000001", "775000", 0, "700 MHz at 775 mV, the vendor asks 800"},
        {"800000000", "800000", 1, "800 MHz at 800 mV, the vendor asks 800"},
        {"900000000", "850000", 1, "900 MHz at 850 mV, the vendor asks 850"},
        {"900000000", "849999", 0, "900 MHz at 849 mV, the vendor asks 850"},
        {"900000001", "999999", 0, "900 MHz is above the vendor's table"},
        {"900000001", "-1", 0, "the NPU rail is not readable, 900 MHz"},
        {"1000000000", "1000000", 0, "1000 MHz is above the vendor's table"},
        {"500000000", "-1", 0, "the NPU rail is not readable, 500 MHz"},
        {"0", "800000", 1, "800 MHz at 800 mV, the vendor asks 800"},
        {"-5", "700000", 0, "800 MHz at 700 mV, the vendor asks 800"},
    };
    for (const Case &c : cases) {
        setenv("ORVEX_NPU_CLK_HZ", c.hz, 1);
        setenv("ORVEX_NPU_RAIL_UV", c.uv, 1);
        char why[96] = "";
        EXPECT_EQ(orvex_npu_overlap_ok(why, sizeof why), c.want) << c.hz << " " << c.uv;
        EXPECT_STREQ(why, c.why) << c.hz << " " << c.uv;
        // The reason is optional: with no buffer the answer must be the same.
        EXPECT_EQ(orvex_npu_overlap_ok(NULL, 0), c.want) << c.hz << " " << c.uv;
    }
    // A short buffer takes a truncated, terminated reason.
    setenv("ORVEX_NPU_CLK_HZ", "800000000", 1);
    setenv("ORVEX_NPU_RAIL_UV", "800000", 1);
    // "800 MHz" has 7 characters, so with the terminator it exactly fills the 8 bytes. The x
    // filling makes a missing terminator visible.
    char small[8];
    memset(small, 'x', sizeof small);
    EXPECT_EQ(overlap_safe(small, sizeof small), 1);
    EXPECT_STREQ(small, "800 MHz");
}

TEST_F(NpuRail, ClockFileMissing) {
    // The rail is fixed at 800 mV for the whole test, so the answers change with the clock alone.
    // With neither a clock file nor an override the check assumes 800 MHz.
    setenv("ORVEX_NPU_RAIL_UV", "800000", 1);
    char why[96];
    EXPECT_EQ(orvex_npu_overlap_ok(why, sizeof why), 1);
    EXPECT_STREQ(why, "800 MHz at 800 mV, the vendor asks 800");
    // An empty override reads the file instead.
    setenv("ORVEX_NPU_CLK_HZ", "", 1);
    put("/sys/kernel/debug/clk/clk_rknn_dsu0/clk_rate", "1000000000\n");
    EXPECT_EQ(orvex_npu_overlap_ok(why, sizeof why), 0);
    EXPECT_STREQ(why, "1000 MHz is above the vendor's table");
    // 800 mV is more than the 725 asked for at 600 MHz, so the lower clock turns the refusal into
    // a yes. The answer is worked out afresh at each call; batch_serial is what keeps one for the
    // process.
    put("/sys/kernel/debug/clk/clk_rknn_dsu0/clk_rate", "600000000\n");
    EXPECT_EQ(orvex_npu_overlap_ok(why, sizeof why), 1);
    EXPECT_STREQ(why, "600 MHz at 800 mV, the vendor asks 725");
    // Text that isn't a number reads as -1, which leads to the same assumed 800 MHz as a missing
    // file.
    put("/sys/kernel/debug/clk/clk_rknn_dsu0/clk_rate", "garbage\n");
    EXPECT_EQ(sysfs_long("/sys/kernel/debug/clk/clk_rknn_dsu0/clk_rate"), -1);
    EXPECT_EQ(orvex_npu_overlap_ok(why, sizeof why), 1);
    EXPECT_STREQ(why, "800 MHz at 800 mV, the vendor asks 800");
}

TEST_F(NpuRail, RegulatorWalk) {
    // No regulator directory at all.
    EXPECT_EQ(npu_rail_uv(), -1);
    char why[96];
    // Fixes the clock at 700 MHz, which asks 775 mV, so the checks below depend on the rail alone.
    setenv("ORVEX_NPU_CLK_HZ", "700000000", 1);
    EXPECT_EQ(orvex_npu_overlap_ok(why, sizeof why), 0);
    EXPECT_STREQ(why, "the NPU rail is not readable, 700 MHz");
    // Other rails, a hidden entry and a name that only begins like ours.
    regulator("regulator.0", "vdd_cpu_big0_s0", "1000000");
    regulator(".hidden", "vdd_npu_s0", "999000");
    regulator("regulator.1", "vdd_npu_s0x", "998000");
    EXPECT_EQ(npu_rail_uv(), -1);
    // Ours, without a readable value: still not readable.
    regulator("regulator.2", "vdd_npu_s0", "");
    EXPECT_EQ(npu_rail_uv(), -1);
    // With a negative value somewhere and a good one: the good one, in
    // whichever order the directory lists them.
    regulator("regulator.3", "vdd_npu_s0", "-7");
    regulator("regulator.4", "vdd_npu_s0", "787500");
    EXPECT_EQ(npu_rail_uv(), 787500);
    EXPECT_EQ(orvex_npu_overlap_ok(why, sizeof why), 1);
    // 787500 uV is shown as 787 mV, cut and not rounded.
    EXPECT_STREQ(why, "700 MHz at 787 mV, the vendor asks 775");
    // The override wins over the tree; an empty one does not.
    setenv("ORVEX_NPU_RAIL_UV", "700000", 1);
    // 700 mV from the override is below the 775 asked, so the answer flips although the tree still
    // holds the good value.
    EXPECT_EQ(npu_rail_uv(), 700000);
    EXPECT_EQ(orvex_npu_overlap_ok(why, sizeof why), 0);
    setenv("ORVEX_NPU_RAIL_UV", "", 1);
    EXPECT_EQ(npu_rail_uv(), 787500);
}

// A root that is too long has to be refused rather than cut, because a cut path would point at
// some other directory.
TEST_F(NpuRail, OverlongRootIsRefused) {
    std::string big(600, 'a');
    EXPECT_EQ(orvex_npu_sysfs_root_set(big.c_str()), -1);
}

// ---------------------------------------------------------------------------
// Accessors and the refusal note

TEST(NpuEngineAccessors, NullEngine) {
    // Without an engine the accessors give plain defaults: the kmax of 4096 that an engine has
    // when no switch is set, no submits and no device.
    EXPECT_EQ(orvex_npu_kmax(NULL), 4096u);
    EXPECT_EQ(orvex_npu_needs_q1(NULL), 1);
    EXPECT_EQ(orvex_npu_batches(NULL), 0);
    EXPECT_EQ(orvex_npu_submits(NULL), 0u);
    EXPECT_EQ(orvex_npu_device(NULL), nullptr);
    // A zeroed struct with a few fields set is enough, since the accessors read fields and need no
    // open device. The values 1024 and 12 differ from the NULL answers, so a default can't pass
    // for a field.
    orvex_npu w4 = {};
    w4.w4 = 1;
    w4.kmax = 1024;
    w4.submits = 12;
    EXPECT_EQ(orvex_npu_batches(&w4), 0);
    EXPECT_EQ(orvex_npu_needs_q1(&w4), 0);
    EXPECT_EQ(orvex_npu_kmax(&w4), 1024u);
    EXPECT_EQ(orvex_npu_submits(&w4), 12u);
}

// 34 texts, two more than an engine remembers. Their contents differ, so their pointers differ
// too, which matters because the note tells texts apart by address.
static const char *const kRefusals[34] = {
    "r00", "r01", "r02", "r03", "r04", "r05", "r06", "r07", "r08", "r09", "r10", "r11",
    "r12", "r13", "r14", "r15", "r16", "r17", "r18", "r19", "r20", "r21", "r22", "r23",
    "r24", "r25", "r26", "r27", "r28", "r29", "r30", "r31", "r32", "r33",
};

// Zeroed engines stand for freshly opened ones with nothing noted yet. The repeat with the same K
// and N is silent, and the second engine speaks again because the memory belongs to the engine.
// The -1 comes back whether or not a line is printed, so a caller can return it straight on.
TEST(NpuEngineWhine, OncePerTextPerEngine) {
    // Diagnostics are a process-wide setting, so it is switched on here and not left to what ran
    // before.
    orvex_diag_quiet(0);
    orvex_npu *a = (orvex_npu *)calloc(1, sizeof(orvex_npu));
    orvex_npu *b = (orvex_npu *)calloc(1, sizeof(orvex_npu));
    const char *text = "no tensor slots left";
    testing::internal::CaptureStderr();
    EXPECT_EQ(whine(a, text, 4096, 1024), -1);
    EXPECT_EQ(whine(a, text, 4096, 1024), -1);
    EXPECT_EQ(whine(b, text, 8, 9), -1);
    EXPECT_EQ(whine(b, text, 8, 9), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "orvex: NOT on the NPU -- no tensor slots left (K=4096 N=1024)\n"
                   "orvex: NOT on the NPU -- no tensor slots left (K=8 N=9)\n");
    // Texts are told apart by pointer: an equal text elsewhere is new.
    static const char other[] = "no tensor slots left";
    testing::internal::CaptureStderr();
    whine(a, other, 1, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "orvex: NOT on the NPU -- no tensor slots left (K=1 N=2)\n");
    free(a);
    free(b);
}

TEST(NpuEngineWhine, ThirtyTwoRemembered) {
    orvex_diag_quiet(0);
    orvex_npu *e = (orvex_npu *)calloc(1, sizeof(orvex_npu));
    testing::internal::CaptureStderr();
    // The first round prints all 34 and fills the 32 places with r00 to r31. In the second those
    // are silent, while r32 and r33, for which there was no room, print again.
    for (int round = 0; round < 2; round++)
        for (const char *t : kRefusals) whine(e, t, 1, 1);
    std::string err = testing::internal::GetCapturedStderr();
    // The count has to stop at 32, as one more would be written past the end of the list.
    EXPECT_EQ(e->n_noted, 32u);
    for (int i = 0; i < 34; i++) {
        std::string line = std::string("orvex: NOT on the NPU -- ") + kRefusals[i] + " (K=1 N=1)\n";
        EXPECT_EQ(count_of(err, line), i < 32 ? 1u : 2u) << kRefusals[i];
    }
    free(e);
}

// A text refused in silence must not use up its one chance to be seen: once diagnostics are back
// on, the same text on the same engine prints as if it were new.
TEST(NpuEngineWhine, SilentWhileDiagnosticsAreOff) {
    orvex_npu *e = (orvex_npu *)calloc(1, sizeof(orvex_npu));
    const char *text = "a buffer would not allocate";
    orvex_diag_quiet(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(whine(e, text, 3, 4), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(e->n_noted, 0u);  // not recorded either
    orvex_diag_quiet(0);
    testing::internal::CaptureStderr();
    whine(e, text, 3, 4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "orvex: NOT on the NPU -- a buffer would not allocate (K=3 N=4)\n");
    free(e);
}

// ---------------------------------------------------------------------------
// Process-wide decisions, each in a fresh process.

TEST(NpuEngineOnce, SerialCoresDecision) {
    if (in_child()) {
        // In the child, want is the expected batch_serial(): 1 to run the cores one after the
        // other, 0 to let them overlap.
        int want = atoi(getenv("ENGINE_TEST_WANT"));
        EXPECT_EQ(batch_serial(), want);
        // Kept for the process even when the switches change.
        setenv("ORVEX_NPU_BATCH_PARALLEL", want ? "1" : "0", 1);
        // Both switches now argue for the opposite answer: with want 1 they ask for parallel and
        // give 900 mV, with want 0 they ask for serial and give 1 uV. Any fresh look at them would
        // change the result.
        setenv("ORVEX_NPU_RAIL_UV", want ? "900000" : "1", 1);
        EXPECT_EQ(batch_serial(), want);
        // Printed after the switches were changed, so the reason must also be the one from the
        // first decision.
        printf("why=[%s]\n", npu_overlap_why());
        return;
    }
    struct Case {
        // A set ORVEX_NPU_BATCH_PARALLEL decides alone, whatever the rail, and leaves the reason
        // empty. Empty or unset, the rail check decides: at 800 MHz, 900 mV passes and gives 0,
        // while 700 mV is under the 800 asked and gives 1.
        const char *parallel, *uv, *want, *why;
    } cases[] = {
        {"0", "900000", "1", "why=[]"},
        {"1", "1", "0", "why=[]"},
        {"", "900000", "0", "why=[800 MHz at 900 mV, the vendor asks 800]"},
        {ORVEX_UNSET, "700000", "1", "why=[800 MHz at 700 mV, the vendor asks 800]"},
    };
    for (const Case &c : cases) {
        // No accelerator model is needed, as the decision rests on the environment alone. A new
        // process per case is, because the first answer stays for the life of the process.
        RunResult r = run_self(current_test(), {{"ORVEX_NPU_BATCH_PARALLEL", c.parallel},
                                                {"ORVEX_NPU_RAIL_UV", c.uv},
                                                {"ORVEX_NPU_CLK_HZ", "800000000"},
                                                {"ENGINE_TEST_WANT", c.want}});
        EXPECT_EQ(r.status, 0) << c.parallel << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.why), std::string::npos) << r.out;
    }
}

TEST(NpuEngineOnce, SmallDecisions) {
    if (in_child()) {
        printf("min_m=%u deal=%.3f\n", parallel_min_m(), deal_us_task());
        // 99 differs from each expected value, so the second line printed shows whether the first
        // reading was kept.
        setenv("ORVEX_NPU_PARALLEL_MIN_M", "99", 1);
        setenv("ORVEX_NPU_DEAL_US_TASK", "99", 1);
        printf("again min_m=%u deal=%.3f\n", parallel_min_m(), deal_us_task());
        return;
    }
    struct Case {
        // m and d are the two switches. "-3" gives 0 and "12x" gives the 12 before the letter. An
        // empty d falls back to 4.810, whereas "0" is a real value and gives 0.000.
        const char *m, *d, *want;
    } cases[] = {
        {ORVEX_UNSET, ORVEX_UNSET, "min_m=0 deal=4.810\nagain min_m=0 deal=4.810\n"},
        {"8", "2.5", "min_m=8 deal=2.500\nagain min_m=8 deal=2.500\n"},
        {"-3", "", "min_m=0 deal=4.810\n"},
        {"12x", "0", "min_m=12 deal=0.000\n"},
    };
    for (const Case &c : cases) {
        RunResult r =
            run_self(current_test(), {{"ORVEX_NPU_PARALLEL_MIN_M", c.m}, {"ORVEX_NPU_DEAL_US_TASK", c.d}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
    }
}

// Runs in the test process itself, as the value is kept in the engine and not for the process. A
// zeroed engine counts as not having read it yet: the first keeps 32, from 0x20, after the
// variable has changed, and the second, asked later, gets 64.
TEST(NpuEngineOnce, PoolReadMinimumPerEngine) {
    orvex_npu *e = (orvex_npu *)calloc(1, sizeof(orvex_npu));
    setenv("ORVEX_NPU_POOL_READ_MIN", "0x20", 1);
    EXPECT_EQ(poolread_min(e), 32u);
    setenv("ORVEX_NPU_POOL_READ_MIN", "64", 1);
    EXPECT_EQ(poolread_min(e), 32u);  // once per engine
    orvex_npu *f = (orvex_npu *)calloc(1, sizeof(orvex_npu));
    EXPECT_EQ(poolread_min(f), 64u);
    // The variable was set in the shared test process, so it is removed before later tests can
    // read it.
    unsetenv("ORVEX_NPU_POOL_READ_MIN");
    free(e);
    free(f);
}

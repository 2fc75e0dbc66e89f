// The NPU matrix engine: opening, closing, the latency hold, the rail check,
// the refusal note and the small accessors.
#include "npu/npudev.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "core/env.h"
#include "core/pool.h"
#include "npu/regcmd.h"

// ---------------------------------------------------------------------------
// Process-wide state (main thread only)

static int32_t g_serial = -1;          // serial-cores decision, -1 undecided
// Filled by batch_serial, and only when the rail check makes the decision; it stays empty while
// nothing is decided or when ORVEX_NPU_BATCH_PARALLEL settles it.
static char g_overlap_why[96];
// 64 bits wide so that -1 can mean "not read yet" beside the full 32-bit range parallel_min_m may
// store.
static int64_t g_parallel_min_m = -1;
// Negative means not read yet; deal_us_task stores nothing below 0, so the environment is parsed
// once.
static double g_deal_us_task = -1.0;
// Set after the first MAXTASK notice, so opening several engines in one process prints it once.
static int g_maxtask_said;
static int32_t g_defer_check = -1;
// Prefix for every sysfs path read here. While it is empty the paths begin at the real /sys; a
// test tree can be put in front of them.
static char g_sysfs_root[512];

double now_us(void) {
    // The monotonic clock does not jump when the wall clock is set, so differences between two
    // calls are usable as durations. 2 s and 500000 ns give 2000500.0.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

// ---------------------------------------------------------------------------
// Switches

// Unset or empty gives def, a first character '0' gives 0, anything else 1.
static uint32_t sw_first_byte(const char *name, uint32_t def) {
    const char *s = getenv(name);
    if (!s || !*s) return def;
    return *s == '0' ? 0u : 1u;
}

static uint32_t sw_flag(const char *name) { return (uint32_t)orvex_env_flag(name, 0); }

// strtoul base 0 when set (an empty value converts to 0).
static unsigned long sw_ulong(const char *name, unsigned long def) {
    // Base 0 accepts hex and octal as well, so "0x10" is 16 and "010" is 8. Text without digits
    // converts to 0, not to def.
    const char *s = getenv(name);
    if (!s) return def;
    return strtoul(s, NULL, 0);
}

// NMAX and KMAX divide the slice arithmetic: 0, empty, unconvertible and
// absurd values give the default, small ones are raised to 32.
#define NPU_DIM_MAX 65536ul
static uint32_t sw_dim(const char *name, uint32_t def) {
    const char *s = getenv(name);
    if (!s || !*s) return def;
    char *end = NULL;
    // strtoul sets errno on overflow but does not clear it on success, so a stale value would make
    // the check below reject a good number.
    errno = 0;
    unsigned long v = strtoul(s, &end, 0);
    // strtoul accepts a minus sign and wraps the result, hence the test for '-'. With a default of
    // 4096, "70000" and "abc" give 4096, while "16" goes on and is raised to 32.
    if (end == s || errno || v == 0 || v > NPU_DIM_MAX || *s == '-') return def;
    return v < 32 ? 32u : (uint32_t)v;
}

// ---------------------------------------------------------------------------
// The refusal note

int whine(orvex_npu *e, const char *text, unsigned k, unsigned n) {
    // The result is -1 on every path, so a caller can refuse and return in one statement, whether
    // or not anything is printed.
    if (!orvex_diag()) return -1;
    if (e) {
        // Repeats are found by comparing pointers, not characters, and the pointer is kept in the
        // engine. Text must therefore outlive e, as a string literal does. K and N are not part of
        // the match: the same reason with another shape stays quiet.
        for (uint32_t i = 0; i < e->n_noted && i < 32; i++)
            if (e->noted[i] == text) return -1;
        // Once 32 reasons are stored, a new one is still printed but no longer remembered, so it
        // prints each time it occurs.
        if (e->n_noted < 32) e->noted[e->n_noted++] = text;
    }
    fprintf(stderr, "orvex: NOT on the NPU -- %s (K=%u N=%u)\n", text, k, n);
    return -1;
}

// ---------------------------------------------------------------------------
// The latency hold

void qos_hold(orvex_npu *e, int loud) {
    // A descriptor other than -1 means the hold is already taken, so repeated calls neither open
    // the file twice nor lose the first descriptor.
    if (!e || e->latency_fd != -1) return;
    long value = 100;
    const char *s = getenv("ORVEX_NPU_DMA_LATENCY_US");
    // The limit is in microseconds. An empty or unconvertible value becomes 0, which is the
    // strictest request, not the default of 100.
    if (s) value = strtol(s, NULL, 10);
    int32_t v = (int32_t)value;
    int fd = open("/dev/cpu_dma_latency", O_RDWR | O_CLOEXEC);
    int err = 0;
    if (fd < 0) {
        err = errno;
    } else {
        // The kernel takes a binary 32-bit value here and honours it only while the descriptor
        // stays open. That is why success stores fd in the engine instead of closing it.
        ssize_t w = write(fd, &v, sizeof v);
        if (w == (ssize_t)sizeof v) {
            e->latency_fd = fd;
            if (loud)
                fprintf(stderr,
                        "orvex NPU: holding the CPUs out of idle states deeper than %d us while the NPU is open "
                        "(ORVEX_NPU_IDLE=1 to allow them)\n",
                        (int)v);
            return;
        }
        // A short write leaves errno unset, so EIO stands in for it. The value is saved before
        // close, which may change errno.
        err = w < 0 ? errno : EIO;
        close(fd);
    }
    if (loud)
        fprintf(stderr,
                "orvex NPU: could not hold /dev/cpu_dma_latency (%s); deep idle stays allowed, which costs about a "
                "quarter of decode\n",
                strerror(err));
}

// Closing the descriptor is what withdraws the request from the kernel. Going back to -1 lets a
// later qos_hold take it again and makes a second drop harmless.
static void qos_drop(orvex_npu *e) {
    if (e->latency_fd >= 0) close(e->latency_fd);
    e->latency_fd = -1;
}

// Nonzero release gives up the latency hold, zero takes it again without messages. The environment
// switch blocks only the taking, so a release goes through regardless.
void orvex_npu_idle(orvex_npu *e, int release) {
    if (!e) return;
    if (release) {
        qos_drop(e);
        return;
    }
    if (orvex_env_present("ORVEX_NPU_IDLE")) return;
    qos_hold(e, 0);
}

// ---------------------------------------------------------------------------
// The rail check

int orvex_npu_sysfs_root_set(const char *root) {
    // NULL clears the prefix, the same as passing an empty string.
    if (!root) root = "";
    size_t len = strlen(root);
    // The comparison leaves room for the terminator, so 511 characters are the longest root
    // accepted. A longer one returns -1 and leaves the previous root in place.
    if (len >= sizeof g_sysfs_root) return -1;
    memcpy(g_sysfs_root, root, len + 1);
    return 0;
}

// Reads one decimal number from a file below the sysfs root. A path that is too long, a failed
// open and unparsable content all come back as -1, so callers test for a negative value.
long sysfs_long(const char *path) {
    char full[1024];
    int w = snprintf(full, sizeof full, "%s%s", g_sysfs_root, path);
    // A truncated path could name a different file, so it is refused before the open.
    if (w < 0 || (size_t)w >= sizeof full) return -1;
    FILE *f = fopen(full, "re");
    if (!f) return -1;
    long v = -1;
    if (fscanf(f, "%ld", &v) != 1) v = -1;
    fclose(f);
    return v;
}

// Returns the NPU supply in microvolts, or -1 if it cannot be read. Regulator numbering is not
// fixed, so the entries are searched for the one whose name file says vdd_npu_s0; a nonempty
// ORVEX_NPU_RAIL_UV skips the search.
long npu_rail_uv(void) {
    long v = 0;
    const char *s = getenv("ORVEX_NPU_RAIL_UV");
    if (s && *s) return strtol(s, NULL, 10);
    char dir_path[600];
    snprintf(dir_path, sizeof dir_path, "%s/sys/class/regulator", g_sysfs_root);
    DIR *d = opendir(dir_path);
    if (!d) return -1;
    long result = -1;
    struct dirent *de;
    while ((de = readdir(d)) != NULL) {
        if (de->d_name[0] == '.') continue;
        char path[320];
        int w = snprintf(path, sizeof path, "/sys/class/regulator/%s/name", de->d_name);
        if (w < 0 || (size_t)w >= sizeof path) continue;
        char full[1024];
        w = snprintf(full, sizeof full, "%s%s", g_sysfs_root, path);
        if (w < 0 || (size_t)w >= sizeof full) continue;
        FILE *f = fopen(full, "re");
        if (!f) continue;
        char name[64];
        // The width keeps the 64-byte buffer within bounds, and %s stops at the newline that ends
        // a sysfs value, so strcmp sees the bare name.
        int got = fscanf(f, "%63s", name);
        fclose(f);
        if (got != 1 || strcmp(name, "vdd_npu_s0") != 0) continue;
        w = snprintf(path, sizeof path, "/sys/class/regulator/%s/microvolts", de->d_name);
        if (w < 0 || (size_t)w >= sizeof path) continue;
        v = sysfs_long(path);
        result = v;
        // A matching regulator with an unreadable voltage does not end the search; a later match
        // may still supply one. If none does, the result stays negative.
        if (v >= 0) break;
    }
    closedir(d);
    return result;
}

// Decides whether the rail voltage is enough for the present clock to run both cores at once, and
// writes the reason into buf. At 750 MHz and 790000 uV the 800 MHz row applies, which needs
// 800000, so the result is 0 and the text reads "750 MHz at 790 mV, the vendor asks 800".
int overlap_safe(char *buf, size_t size) {
    char scratch[96];
    // Callers that want only the verdict may pass no buffer; the text then goes to scratch, so the
    // code below needs no special case.
    if (!buf || size == 0) {
        buf = scratch;
        size = sizeof scratch;
    }
    long rail = npu_rail_uv();
    long clk;
    const char *s = getenv("ORVEX_NPU_CLK_HZ");
    if (s && *s)
        clk = strtol(s, NULL, 10);
    else
        clk = sysfs_long("/sys/kernel/debug/clk/clk_rknn_dsu0/clk_rate");
    long need;
    // An unreadable clock, or an override that converts to 0, is treated as 800 MHz. The message
    // then shows that assumed figure, not a measured one.
    if (clk <= 0) {
        clk = 800000000L;
        need = 800000;
    } else if (clk <= 600000000L) {
        need = 725000;
    } else if (clk <= 700000000L) {
        need = 775000;
    } else if (clk <= 800000000L) {
        need = 800000;
    } else if (clk <= 900000000L) {
        need = 850000;
    } else {
        // Above 900 MHz there is no required voltage to compare with, so the answer is 0 whatever
        // the rail reads. The rail only selects which reason is given.
        if (rail < 0)
            snprintf(buf, size, "the NPU rail is not readable, %ld MHz", clk / 1000000);
        else
            snprintf(buf, size, "%ld MHz is above the vendor's table", clk / 1000000);
        return 0;
    }
    if (rail < 0) {
        snprintf(buf, size, "the NPU rail is not readable, %ld MHz", clk / 1000000);
        return 0;
    }
    snprintf(buf, size, "%ld MHz at %ld mV, the vendor asks %ld", clk / 1000000, rail / 1000, need / 1000);
    // The comparison uses full microvolts while the text is cut to millivolts: a rail of 799600
    // prints as 799 and fails a need of 800000.
    return rail >= need ? 1 : 0;
}

// Reads the rail and clock afresh on each call, unlike batch_serial, which keeps its first
// decision for the process.
int orvex_npu_overlap_ok(char *buf, size_t size) { return overlap_safe(buf, size); }

// Returns 1 when the cores must take turns. The variable has the opposite sense: a first character
// '0' turns parallel off and gives 1, anything else gives 0 without consulting the rail.
int batch_serial(void) {
    if (g_serial < 0) {
        const char *s = getenv("ORVEX_NPU_BATCH_PARALLEL");
        if (s && *s)
            g_serial = *s == '0' ? 1 : 0;
        else
            g_serial = overlap_safe(g_overlap_why, sizeof g_overlap_why) ? 0 : 1;
    }
    return g_serial;
}

const char *npu_overlap_why(void) { return g_overlap_why; }

uint32_t parallel_min_m(void) {
    if (g_parallel_min_m < 0) {
        long v = 0;
        const char *s = getenv("ORVEX_NPU_PARALLEL_MIN_M");
        if (s) v = strtol(s, NULL, 10);
        if (v < 0) v = 0;
        // Clamping to 32 bits keeps the cast in the return from wrapping a huge threshold round to
        // a small one.
        if (v > 0xffffffffL) v = 0xffffffffL;
        g_parallel_min_m = v;
    }
    return (uint32_t)g_parallel_min_m;
}

double deal_us_task(void) {
    if (g_deal_us_task < 0) {
        double v = 4.81;
        const char *s = getenv("ORVEX_NPU_DEAL_US_TASK");
        if (s && *s) v = strtod(s, NULL);
        // A negative or unconvertible cost would read as "not decided yet".
        if (!(v >= 0)) v = 0;
        // The negated comparison above also catches not-a-number, which would otherwise fail every
        // later test against 0.
        g_deal_us_task = v;
    }
    return g_deal_us_task;
}

uint32_t poolread_min(orvex_npu *e) {
    // With an engine the threshold is worked out once and kept there; without one it is computed
    // on each call. A later change to the variable does not reach an engine that has already
    // asked.
    if (e && e->pool_read_set) return e->poolread_min;
    uint64_t v;
    const char *s = getenv("ORVEX_NPU_POOL_READ_MIN");
    if (s && *s)
        v = strtoul(s, NULL, 0);
    else
        v = orvex_pool_min(orvex_threads(), 573.44);
    uint32_t r = v > 0xffffffffull ? 0xffffffffu : (uint32_t)v;
    if (e) {
        e->poolread_min = r;
        e->pool_read_set = 1;
    }
    return r;
}

// ---------------------------------------------------------------------------
// Accessors

orvex_dev *orvex_npu_device(orvex_npu *e) { return e ? e->devices[0] : NULL; }
int orvex_npu_batches(orvex_npu *e) { return e && e->w4 == 0 ? 1 : 0; }
// Without an engine this answers 1 while orvex_npu_batches answers 0, so the two agree only when
// an engine exists.
int orvex_npu_needs_q1(orvex_npu *e) { return !e || e->w4 == 0 ? 1 : 0; }
// The value for a missing engine equals the default that opening uses for KMAX.
uint32_t orvex_npu_kmax(orvex_npu *e) { return e ? e->kmax : 4096u; }
uint64_t orvex_npu_submits(orvex_npu *e) { return e ? e->submits : 0; }

// ---------------------------------------------------------------------------
// Opening and closing

// a x b, or 0 with *ok cleared on overflow.
static uint64_t mul64(uint64_t a, uint64_t b, int *ok) {
    // ok is only ever cleared, never set, so a chain of products and sums can share one flag and
    // be checked once at the end.
    uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) {
        *ok = 0;
        return 0;
    }
    return r;
}
static uint64_t add64(uint64_t a, uint64_t b, int *ok) {
    uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) {
        *ok = 0;
        return 0;
    }
    return r;
}

// Zeroed array of count (at least 1) elements of size bytes; NULL on
// overflow or exhausted memory.
static void *zalloc(uint64_t count, uint64_t size) {
    // calloc may return NULL for zero bytes; asking for one element makes NULL mean failure and
    // nothing else.
    if (count == 0) count = 1;
    int ok = 1;
    uint64_t bytes = mul64(count, size, &ok);
    if (!ok || bytes > (uint64_t)SIZE_MAX) return NULL;
    return calloc((size_t)count, (size_t)size);
}

// The bound keeps a core number outside the two-entry device array from being used as an index.
static orvex_dev *core_dev(orvex_npu *e, uint32_t core) { return core < 2 ? e->devices[core] : NULL; }

// Also serves as the error path of opening, so any array may still be NULL. Buffers go first
// because freeing them needs their open device, then the devices are closed, and the tables that
// hold the buffer records are freed last.
void orvex_npu_close(orvex_npu *e) {
    if (!e) return;
    // 1. A deferred read still pending is dropped: the output rows it would
    // write belong to the caller, who may have released them already.
    e->pending_on = 0;
    // 2.
    if (orvex_env_flag_once(&g_defer_check, "ORVEX_NPU_DEFER_CHECK", 0))
        fprintf(stderr, "orvex: the deferred gather was compared on %lu tensors, %lu differed; %lu deferred, %lu flushed\n",
                (unsigned long)e->dc_compared, (unsigned long)e->dc_differed, (unsigned long)e->dc_deferred,
                (unsigned long)e->dc_flushed);
    // 3.
    free(e->pending.flags);
    free(e->pending.row_scales);
    free(e->pending.check);
    e->pending.flags = NULL;
    e->pending.row_scales = NULL;
    e->pending.check = NULL;
    e->pending.flags_cap = 0;
    e->pending.row_scales_cap = 0;
    e->pending.check_cap = 0;
    // 4.
    qos_drop(e);
    // 5.
    if (e->devices[0]) {
        // The count in use is capped by the allocated capacity, and is 0 if the table was never
        // allocated, so the walk cannot leave the array.
        uint32_t ns = e->slices ? (e->nslices < e->slice_cap ? e->nslices : e->slice_cap) : 0;
        for (uint32_t i = 0; i < ns; i++) {
            npu_slice *s = &e->slices[i];
            orvex_dev *d = core_dev(e, s->core);
            orvex_bo_free(d, &s->weight_bo);
            orvex_bo_free(d, &s->coef_bo);
            orvex_bo_free(d, &s->regcmd_bo);
        }
        // Heap members are released over the whole capacity, not just the entries in use. The
        // table starts zeroed, so untouched entries only pass NULL to free.
        for (uint32_t i = 0; e->slices && i < e->slice_cap; i++) {
            free(e->slices[i].group_scales);
            e->slices[i].group_scales = NULL;
        }
        for (uint32_t i = 0; e->slots && i < e->slot_cap; i++) {
            free(e->slots[i].cpu_codes);
            e->slots[i].cpu_codes = NULL;
        }
        uint32_t nt = e->slots ? (e->nslots < e->slot_cap ? e->nslots : e->slot_cap) : 0;
        for (uint32_t i = 0; i < nt; i++) {
            orvex_bo_free(e->devices[0], &e->slots[i].out_bo[0]);
            if (e->ndev == 2) orvex_bo_free(e->devices[1], &e->slots[i].out_bo[1]);
        }
        uint32_t no = e->outs ? (e->n_outs < e->outs_cap ? e->n_outs : e->outs_cap) : 0;
        for (uint32_t i = 0; i < no; i++) {
            orvex_bo_free(e->devices[0], &e->outs[i].out_bo[0]);
            if (e->ndev == 2) orvex_bo_free(e->devices[1], &e->outs[i].out_bo[1]);
        }
        // Each device's own input, batch and stream buffers are released just before that device
        // is closed. The per-slice and per-slot buffers had to go earlier, while both devices were
        // open.
        for (uint32_t d = 0; d < 2; d++) {
            orvex_dev *dev = e->devices[d];
            if (!dev) continue;
            orvex_bo_free(dev, &e->in_bo[d]);
            if (e->bin_bo[d]) {
                for (uint32_t i = 0; i < e->bin_count; i++) orvex_bo_free(dev, &e->bin_bo[d][i]);
                free(e->bin_bo[d]);
                e->bin_bo[d] = NULL;
            }
            orvex_bo_free(dev, &e->bstream_bo[d]);
            orvex_close(dev);
            e->devices[d] = NULL;
        }
    }
    // 6.
    free(e->slices);
    free(e->slots);
    free(e->unpack_buf);
    free(e->acc_i32);
    free(e->acc_f32);
    free(e->x_scratch);
    free(e->x16);
    free(e->stage_buf);
    free(e->bgather);
    free(e->bquant);
    free(e->row_scales);
    free(e->read_order);
    free(e->outs);
    free(e->first_write);
    free(e->ksets);
    free(e->slice_sums);
    free(e->tasks);
    free(e->handles);
    free(e);
}

// Rounds up: 5000 over 4096 gives 2, and 0 gives 0. b must not be 0, which sw_dim ensures for NMAX
// and KMAX. A quotient beyond 32 bits clears ok, and the returned value is then cut off.
static uint32_t ceil_div(uint64_t a, uint64_t b, int *ok) {
    uint64_t q = (a + b - 1) / b;
    if (q > 0xffffffffull) *ok = 0;
    return (uint32_t)q;
}

// Builds an engine for tensors up to max_k by max_n with nslots slots, returning NULL on failure.
// A width of -1 leaves the choice to ORVEX_NPU_W4V, 0 selects w4 off and any other value w4 on.
orvex_npu *orvex_npu_open_mode(unsigned max_k, unsigned max_n, unsigned nslots, int width) {
    // 1.
    orvex_npu *e = (orvex_npu *)calloc(1, sizeof *e);
    if (!e) return NULL;
    // calloc left 0 here, which is a valid descriptor number. Without -1, qos_hold would think the
    // hold was taken and closing would shut descriptor 0.
    e->latency_fd = -1;
    e->last_side = -1;
    // 2.
    e->devices[0] = orvex_open(NULL);
    if (!e->devices[0]) {
        // Nothing but the struct exists yet, so a plain free is enough; later failures go through
        // orvex_npu_close.
        free(e);
        return NULL;
    }
    e->ndev = 1;
    // 3.
    if (!orvex_env_flag("ORVEX_NPU_ONEDEV", 0)) {
        // The second device is optional: failure leaves ndev at 1 and opening continues.
        e->devices[1] = orvex_open(NULL);
        if (e->devices[1])
            e->ndev = 2;
        else
            fprintf(stderr, "orvex: only one NPU file could be opened; the second core stays idle\n");
    }
    // 4. Switches.
    e->nmax = sw_dim("ORVEX_NPU_NMAX", 8192);
    e->kmax = sw_dim("ORVEX_NPU_KMAX", 4096);
    e->slow_us = (double)sw_ulong("ORVEX_NPU_SLOW_US", 100000);
    e->nochain = sw_flag("ORVEX_NPU_NOCHAIN");
    unsigned long maxtask = sw_ulong("ORVEX_NPU_MAXTASK", 0);
    e->maxtask = maxtask > 0xffffffffull ? 0xffffffffu : (uint32_t)maxtask;
    if (e->maxtask && !g_maxtask_said) {
        g_maxtask_said = 1;
        fprintf(stderr,
                "orvex: ORVEX_NPU_MAXTASK=%u is IGNORED -- nothing in this tree reads it, so this run is the same as "
                "one without it\n",
                e->maxtask);
    }
    // Divided by 1000 to change the unit, so the default 2000 is stored as 2.0.
    e->min_gbps = (double)sw_ulong("ORVEX_NPU_MIN_MBPS", 2000) / 1000.0;
    e->max_n = max_n;
    e->max_k = max_k;
    e->slot_cap = nslots;
    if (width == -1) {
        const char *s = getenv("ORVEX_NPU_W4V");
        e->w4 = s && *s && *s != '0' ? 1u : 0u;
    } else {
        e->w4 = width == 0 ? 0u : 1u;
    }
    e->skip_fini = sw_flag("ORVEX_NPU_FINI") ? 0u : 1u;
    e->inprep = sw_flag("ORVEX_NPU_INPREP");
    e->bin_onebo = sw_flag("ORVEX_NPU_BIN_ONEBO");
    e->plain = sw_flag("ORVEX_NPU_PLAIN");
    e->serial_pack = e->plain || sw_flag("ORVEX_W4_BITPAT") ? 1u : 0u;
    {
        double f = 0;
        const char *s = getenv("ORVEX_NPU_CPU_FRAC");
        if (s) f = strtod(s, NULL);
        if (!(f > 0)) f = 0;  // negative and not-a-number
        if (f > 0.9) f = 0.9;
        e->cpu_frac = f;
    }
    e->midrise = e->w4 && sw_flag("ORVEX_NPU_W4_MIDRISE") ? 1u : 0u;
    e->awq_share = sw_flag("ORVEX_NPU_AWQ_SHARE");
    e->kfit = sw_flag("ORVEX_NPU_KFIT");
    if (e->kfit && e->w4)
        fprintf(stderr, "orvex: ORVEX_NPU_KFIT changes the K split and int4 sums its slices in FLOAT, so the answer "
                        "can move -- it did on gemma-3-1b in round 415\n");
    e->group_fit = sw_flag("ORVEX_NPU_W4_GROUP_FIT");
    e->even_ks = sw_flag("ORVEX_NPU_EVEN_KS");
    // The default of 2 keeps "not set" distinct from an explicit 0 or 1, which are the only values
    // the variable itself can produce.
    e->pool_read = sw_first_byte("ORVEX_NPU_POOL_READ", 2);
    e->pack_pool = sw_first_byte("ORVEX_NPU_PACK_POOL", 2);
    e->read_fuse = sw_flag("ORVEX_NPU_READ_FUSE");
    {
        long r4 = 2;
        const char *s = getenv("ORVEX_NPU_READ4");
        if (s) r4 = strtol(s, NULL, 10);
        // 1 is taken as plain "on" and becomes 4. Unset leaves 2, an empty value converts to 0,
        // and anything negative or beyond 32 bits also becomes 0.
        if (r4 == 1) r4 = 4;
        if (r4 < 0 || r4 > 0xffffffffL) r4 = 0;
        e->read4 = (uint32_t)r4;
    }
    // KFIT takes precedence, so the two flags are never both set.
    e->kfit_wide = e->kfit ? 0u : sw_flag("ORVEX_NPU_KFIT_WIDE");
    e->deal_index = sw_flag("ORVEX_NPU_DEAL_INDEX");

    // 5. Sizes, in 64 bits with overflow checks.
    int ok = 1;
    // Either fitting switch allows a slice up to twice KMAX wide, so the buffers below are sized
    // for that: 4096 becomes 8192.
    const uint64_t kwide = (uint64_t)e->kmax * (e->kfit || e->kfit_wide ? 2u : 1u);
    uint32_t kslices = ceil_div(max_k, e->kmax, &ok);
    if (e->group_fit) kslices = (uint32_t)mul64(kslices, 2, &ok);
    const uint32_t nchunks = ceil_div(max_n, e->nmax, &ok);
    // With the default limits, max_k 5000 and max_n 20000 give 2 K slices by 3 N chunks, so 6
    // slices per tensor; 10 slots then need a table of 60.
    uint64_t spt = mul64(kslices, nchunks, &ok);
    if (spt > 0xffffffffull) ok = 0;
    e->slices_per_tensor = (uint32_t)spt;
    uint64_t scap = mul64(spt, nslots, &ok);
    if (scap > 0xffffffffull) ok = 0;
    e->slice_cap = (uint32_t)scap;
    // A grouped int4 tensor has K / G slices of its group width G, which
    // may be far narrower than KMAX.
    uint32_t room = kslices;
    if (e->w4) {
        uint32_t g = ceil_div(max_k, ORVEX_NPU_MIN_GROUP, &ok);
        // Takes the larger of the two counts, so scratch sized from room covers both the KMAX
        // split and the narrowest grouping.
        if (g > room) room = g;
    }
    // A max_k of 0 yields no slices; at least one row of room is still kept.
    if (room < 1) room = 1;
    e->kslice_room = room;
    // Job scratch covers the most slices a tensor may have.
    uint64_t task_slices = mul64(room, nchunks, &ok);
    if (task_slices < spt) task_slices = spt;
    orvex_mm_shape in_shape = {1, (uint32_t)(kwide > 0xffffffffull ? 0xffffffffu : kwide), e->nmax, 0, 0};
    uint64_t in_stride = mul64(orvex_entries_per_row(&in_shape), e->w4 ? 128u : 64u, &ok);
    if (in_stride > 0xffffffffull) ok = 0;
    e->in_stride = (uint32_t)in_stride;
    // Four bytes per output value, so the default NMAX of 8192 gives 32768. NMAX is at most 65536,
    // so this cannot overflow.
    e->out_stride_max = 4u * e->nmax;
    const uint64_t slice_bytes = mul64(e->nmax, kwide, &ok);
    const uint64_t unpack_bytes = add64(slice_bytes, max_k, &ok);
    const uint64_t stage_bytes = add64(slice_bytes, 4096, &ok);
    e->stage_bytes = stage_bytes;
    // Four task entries per slice, and below nine handles per slice plus eight for the job: 6
    // slices give 24 tasks and 62 handles.
    const uint64_t n_tasks = mul64(4, task_slices, &ok);
    const uint64_t n_handles = add64(mul64(9, task_slices, &ok), 8, &ok);
    const uint64_t in_bytes = add64(mul64(in_stride, room, &ok), 4096, &ok);
    // One test covers all the arithmetic above. It must come before the allocations, because after
    // an overflow the sizes are 0 or cut off and would give arrays that are too small.
    if (!ok) {
        orvex_npu_close(e);
        return NULL;
    }

    // 6. Arrays.
    e->slots = (npu_tensor_slot *)zalloc(nslots, sizeof(npu_tensor_slot));
    e->slices = (npu_slice *)zalloc(e->slice_cap, sizeof(npu_slice));
    e->unpack_buf = (uint8_t *)zalloc(unpack_bytes, 1);
    e->acc_i32 = (int32_t *)zalloc(max_n, sizeof(int32_t));
    e->acc_f32 = (float *)zalloc(max_n, sizeof(float));
    e->x_scratch = (float *)zalloc(max_k, sizeof(float));
    e->x16 = (float *)zalloc(max_k, sizeof(float));
    e->stage_buf = (uint8_t *)zalloc(stage_bytes, 1);
    e->slice_sums = (double *)zalloc(room, sizeof(double));
    e->tasks = (uint64_t *)zalloc(n_tasks, sizeof(uint64_t));
    e->handles = (uint32_t *)zalloc(n_handles, sizeof(uint32_t));
    if (!e->slots || !e->slices || !e->unpack_buf || !e->acc_i32 || !e->acc_f32 || !e->x_scratch || !e->x16 ||
        !e->stage_buf || !e->slice_sums || !e->tasks || !e->handles) {
        orvex_npu_close(e);
        return NULL;
    }
    // 7. One-token input buffers.
    for (uint32_t d = 0; d < e->ndev; d++) {
        // Each open device gets its own buffer, with one stride for every K slice a tensor may
        // have.
        if (orvex_bo_alloc(e->devices[d], in_bytes, &e->in_bo[d]) != 0) {
            orvex_npu_close(e);
            return NULL;
        }
    }
    // 8.
    if (!orvex_env_present("ORVEX_NPU_IDLE")) qos_hold(e, 1);
    return e;
}

orvex_npu *orvex_npu_open(unsigned max_k, unsigned max_n, unsigned nslots) {
    return orvex_npu_open_mode(max_k, max_n, nslots, -1);
}

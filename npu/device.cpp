/*
 * Drives the accelerator through ioctl requests on its device node and leaves a short note on
 * standard error when the process dies of a fatal signal. A buffer is created by the driver,
 * mapped for the CPU, filled, handed over with orvex_bo_fini, named in a submitted job and claimed
 * back with orvex_bo_prep before its results are read. Buffers must be freed before orvex_close,
 * because releasing a handle needs the open descriptor. The crash note, the polling budget and the
 * polling counters are process-wide and have no locking.
 */
#include "npu/device.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

// The crash note: written on the main thread before each step, read only by
// the signal handler.
static const char *volatile g_note_what = "nothing yet";
// Volatile, because normal code does not read these values and the compiler could otherwise drop
// or delay stores that the handler depends on.
static volatile uint64_t g_note_a = 0;
static volatile uint64_t g_note_b = 0;
static int g_note_installed = 0;

void orvex_note(const char *what, uint64_t a, uint64_t b) {
    g_note_what = what;
    g_note_a = a;
    g_note_b = b;
}

// Decimal digits of v at p, most significant first; returns the count.
static size_t put_u64(char *p, uint64_t v) {
    // The largest 64-bit value has 20 digits. The do-while loop makes 0 come out as one digit
    // instead of nothing.
    char tmp[20];
    size_t n = 0;
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    for (size_t i = 0; i < n; i++) p[i] = tmp[n - 1 - i];
    return n;
}

static size_t put_str(char *p, const char *s) {
    size_t n = 0;
    while (s[n]) {
        p[n] = s[n];
        n++;
    }
    return n;
}

// Runs in signal context: no stdio, no heap, one write.
static void crash_handler(int sig) {
    // The prefix takes 16 bytes and the loop stops at 208, so `what` is cut to 192 characters. The
    // rest needs at most 61 bytes: 10 of fixed text, two numbers of 20 digits, a signal of 10 and
    // the newline. That ends at 269 of 288.
    char line[288];
    size_t len = put_str(line, "\norvex: died in ");
    const char *what = g_note_what;
    if (what)
        while (*what && len <= 207) line[len++] = *what++;
    len += put_str(line + len, " (");
    len += put_u64(line + len, g_note_a);
    len += put_str(line + len, ", ");
    len += put_u64(line + len, g_note_b);
    len += put_str(line + len, ") sig=");
    len += put_u64(line + len, (uint64_t)(uint32_t)sig);
    line[len++] = '\n';
    ssize_t r = write(2, line, len);
    (void)r;
    // With the default action restored, raising the signal again ends the process by that same
    // signal, so its parent still sees the real cause.
    signal(sig, SIG_DFL);
    raise(sig);
}

void orvex_note_install(void) {
    if (g_note_installed) return;
    // Set before the environment is read, so the first call decides for good, even when it
    // installs nothing.
    g_note_installed = 1;
    if (getenv("ORVEX_NO_CRASH_NOTE")) return;
    signal(SIGSEGV, crash_handler);
    signal(SIGBUS, crash_handler);
    signal(SIGILL, crash_handler);
    signal(SIGFPE, crash_handler);
}

// ---------------------------------------------------------------------------
// Device and buffers

uint64_t orvex_spin_tries = 0;
// Won and lost need not add up to tries: polling that ends in another error counts in neither.
uint64_t orvex_spin_won = 0;
uint64_t orvex_spin_won_us = 0;
uint64_t orvex_spin_lost = 0;
uint64_t orvex_spin_lost_us = 0;

// One request; -errno on failure.
static int32_t drm_request(int32_t fd, uint32_t request, void *record) {
    if (ioctl(fd, (unsigned long)request, record) == 0) return 0;
    // Should errno be 0 after a failure, -5 is returned, so that a failed request cannot look like
    // success.
    return errno ? -errno : -5;
}

static void gem_close(int32_t fd, uint32_t handle) {
    orvex_drm_gem_close r = {handle, 0};
    (void)drm_request(fd, ORVEX_DRM_GEM_CLOSE, &r);
}

static int32_t open_node(const char *path) { return open(path, O_RDWR | O_CLOEXEC); }

orvex_dev *orvex_open(const char *path) {
    orvex_note_install();
    int32_t fd = -1;
    if (!path || !*path) {
        const char *e = getenv("ORVEX_ACCEL");
        if (e && *e) path = e;
    }
    if (path && *path) {
        fd = open_node(path);
    } else {
        for (unsigned i = 0; i < 16 && fd < 0; i++) {
            char name[32];
            snprintf(name, sizeof name, "/dev/accel/accel%u", i);
            fd = open_node(name);
        }
    }
    if (fd < 0) return NULL;
    // Zeroed so that scratch counts as having no buffer if its allocation below fails; that
    // failure is tolerated, and orvex_close then skips it.
    orvex_dev *dev = (orvex_dev *)calloc(1, sizeof *dev);
    if (!dev) {
        close(fd);
        return NULL;
    }
    dev->fd = fd;
    (void)orvex_bo_alloc(dev, 4096, &dev->scratch);
    return dev;
}

void orvex_close(orvex_dev *dev) {
    if (!dev) return;
    orvex_bo_free(dev, &dev->scratch);
    close(dev->fd);
    free(dev);
}

int32_t orvex_bo_alloc(orvex_dev *dev, uint64_t size, orvex_bo *bo) {
    // The request carries a 32-bit size: larger sizes are refused rather
    // than cut to their low bits.
    if (!dev || !bo || size == 0 || size > 0xffffffffull) return -22;
    orvex_drm_create_bo c = {(uint32_t)size, 0, 0, 0};
    int32_t rc = drm_request(dev->fd, ORVEX_DRM_ROCKET_CREATE_BO, &c);
    if (rc) return rc;
    // Streams and tasks carry 32-bit addresses: a buffer reaching past
    // 4 GiB could never be used by a job.
    if (c.npu_addr > 0x100000000ull || size > 0x100000000ull - c.npu_addr) {
        // The end may touch 4 GiB but not pass it: address 0xFFFFF000 with size 0x1000 is
        // accepted, with 0x2000 refused. Testing the address first keeps the subtraction from
        // wrapping.
        gem_close(dev->fd, c.handle);
        return -34;
    }
    if (c.offset > (uint64_t)INT64_MAX) {
        gem_close(dev->fd, c.handle);
        return -22;
    }
    void *map = mmap(NULL, (size_t)size, PROT_READ | PROT_WRITE, MAP_SHARED, dev->fd, (off_t)c.offset);
    if (map == MAP_FAILED) {
        // Saved before gem_close, whose own request may change errno.
        int32_t err = errno ? -errno : -12;
        gem_close(dev->fd, c.handle);
        return err;
    }
    bo->handle = c.handle;
    bo->npu_addr = c.npu_addr;
    bo->size = size;
    bo->map = map;
    return 0;
}

void orvex_bo_free(orvex_dev *dev, orvex_bo *bo) {
    // A cleared map marks the buffer as freed, so a second call does nothing.
    if (!bo || !bo->map) return;
    munmap(bo->map, (size_t)bo->size);
    bo->map = NULL;
    if (dev && bo->handle) {
        gem_close(dev->fd, bo->handle);
        bo->handle = 0;
    }
}

static int64_t mono_ns(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// ORVEX_NPU_SPIN_US, kept once read; a negative value is read again.
static long g_spin_us = -1;

int32_t orvex_bo_prep(orvex_dev *dev, orvex_bo *bo, int64_t timeout_ns) {
    if (!dev || !bo) return -22;
    int64_t entry = mono_ns();
    orvex_drm_prep_bo p = {bo->handle, 0, 1};
    if (g_spin_us < 0) {
        const char *e = getenv("ORVEX_NPU_SPIN_US");
        g_spin_us = e ? strtol(e, NULL, 10) : 200;
    }
    long budget = g_spin_us;
    if (budget > 0) {
        orvex_spin_tries++;
        for (;;) {
            // A deadline of 1 ns on the monotonic clock is long past, so the request reports the
            // state without waiting. At least one poll is made before the budget is checked.
            p.deadline_ns = 1;
            int32_t rc = drm_request(dev->fd, ORVEX_DRM_ROCKET_PREP_BO, &p);
            int64_t now = mono_ns();
            if (rc == 0) {
                orvex_spin_won++;
                orvex_spin_won_us += (uint64_t)(now - entry) / 1000;
                return 0;
            }
            // A deadline in the past may be answered as busy or as timed out.
            if (rc != -EBUSY && rc != -EINTR && rc != -ETIMEDOUT) return rc;
            if (now - entry > (int64_t)budget * 1000) {
                orvex_spin_lost++;
                orvex_spin_lost_us += (uint64_t)(now - entry) / 1000;
                break;
            }
        }
    }
    int32_t rc;
    do {
        // The deadline counts from entry, so polling uses up part of the timeout: 1 ms with 200 us
        // of polling leaves about 800 us. Being absolute, it is not extended by a retry after
        // -EINTR.
        p.deadline_ns = entry + timeout_ns;
        rc = drm_request(dev->fd, ORVEX_DRM_ROCKET_PREP_BO, &p);
    } while (rc == -EINTR);
    return rc;
}

int32_t orvex_bo_fini(orvex_dev *dev, orvex_bo *bo) {
    if (!dev || !bo) return -22;
    orvex_drm_fini_bo f = {bo->handle, 0};
    return drm_request(dev->fd, ORVEX_DRM_ROCKET_FINI_BO, &f);
}

int32_t orvex_submit_jobs(orvex_dev *dev, const orvex_job_desc *jobs, uint32_t count) {
    if (!dev || !jobs || count == 0) return -22;
    uint64_t total = 0;
    for (uint32_t j = 0; j < count; j++) {
        if (jobs[j].n_tasks && !jobs[j].tasks) return -22;
        total += jobs[j].n_tasks;
    }
    // The task array's size must not wrap.
    if (total == 0 || total > 0xffffffffull) return -22;
    orvex_drm_job *recs = (orvex_drm_job *)calloc(count, sizeof *recs);
    orvex_task *all = (orvex_task *)calloc((size_t)total, sizeof *all);
    if (!recs || !all) {
        free(recs);
        free(all);
        return -12;
    }
    size_t next = 0;
    for (uint32_t j = 0; j < count; j++) {
        const orvex_job_desc *d = &jobs[j];
        orvex_drm_job *r = &recs[j];
        // The tasks of all jobs are packed into one array and each record points at its own part.
        // Jobs with 2, 0 and 3 tasks start at 0, 2 and 2.
        r->tasks = (uint64_t)(uintptr_t)(all + next);
        if (d->n_tasks) memcpy(all + next, d->tasks, (size_t)d->n_tasks * sizeof *all);
        next += d->n_tasks;
        // Handle lists are passed by pointer, not copied, so the caller's arrays must stay valid
        // until the request returns.
        r->in_handles = (uint64_t)(uintptr_t)d->in_handles;
        r->out_handles = (uint64_t)(uintptr_t)d->out_handles;
        r->task_count = d->n_tasks;
        r->task_struct_size = sizeof(orvex_task);
        r->in_count = d->n_in;
        r->out_count = d->n_out;
    }
    orvex_drm_submit s = {(uint64_t)(uintptr_t)recs, count, sizeof(orvex_drm_job), 0};
    int32_t rc = drm_request(dev->fd, ORVEX_DRM_ROCKET_SUBMIT, &s);
    free(recs);
    free(all);
    return rc;
}

int32_t orvex_submit(orvex_dev *dev, const orvex_bo *stream_bo, uint32_t n_commands, const uint32_t *in_handles,
                     uint32_t n_in, const uint32_t *out_handles, uint32_t n_out) {
    if (!dev || !stream_bo) return -22;
    if (stream_bo->npu_addr > 0xffffffffull) return -34;
    // The range check above makes this cast lossless. Locals are enough here, as orvex_submit_jobs
    // finishes its request before returning.
    orvex_task t = {(uint32_t)stream_bo->npu_addr, n_commands};
    orvex_job_desc j = {&t, 1, in_handles, n_in, out_handles, n_out};
    return orvex_submit_jobs(dev, &j, 1);
}

void orvex_spin_report(void) {
    if (orvex_spin_tries == 0) return;
    double tries = (double)orvex_spin_tries;
    double won = (double)orvex_spin_won, lost = (double)orvex_spin_lost;
    fprintf(stderr,
            "orvex spin: %llu polls, %llu won without blocking (%.0f%%, mean %.0f us), %llu fell back (mean %.0f us "
            "of polling before they did)\n",
            (unsigned long long)orvex_spin_tries, (unsigned long long)orvex_spin_won, 100.0 * won / tries,
            orvex_spin_won ? (double)orvex_spin_won_us / won : 0.0, (unsigned long long)orvex_spin_lost,
            orvex_spin_lost ? (double)orvex_spin_lost_us / lost : 0.0);
}

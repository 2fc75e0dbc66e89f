// npusim: a userspace model of the Rockchip NPU's accelerator driver and of
// the NPU itself, for tests. Loaded with LD_PRELOAD, it answers open,
// openat, close, ioctl, mmap and munmap for the accelerator nodes and
// /dev/cpu_dma_latency, and passes every other call through. The library
// exports only those entry points (a version script hides everything else,
// the static C++ runtime included), so it never shadows the sanitizers'
// allocator in the test process.
//
// It is written from the driver's request records, the register stream
// table, the operand layouts, the coefficient table and the accumulator
// order as documented for this project, and deliberately shares no code
// with the runtime: the tests meet two readings of the same description.
// tests/npusim/README.md describes the model at more length.
//
// Nodes answered: /dev/accel/accel0 .. accel(NPUSIM_NODES - 1) (default 1
// node), the /dev/accel/accel%u path ORVEX_ACCEL names, and the path
// NPUSIM_PATH names. Every open gives a descriptor with its own handle table
// and its own NPU address space, [NPUSIM_ADDR_BASE, NPUSIM_ADDR_BASE +
// NPUSIM_ADDR_SPAN) (defaults 0x10000000, and the rest of the 32-bit range;
// a base within 16 MiB of 4 GiB or above gets a span of 16 MiB, so that a
// test can make a descriptor hand out an address past 4 GiB). Every buffer
// is followed by a guard page; ranges released by GEM_CLOSE are reused.
//
// Buffers are memfd-backed with two views. The CPU view is what mmap maps;
// the device view is what jobs read and write. FINI copies CPU -> device;
// a successful PREP copies device -> CPU when a job wrote the buffer since
// the last copy.
//
// Jobs run asynchronously. SUBMIT checks the request, decodes and checks
// every task's register stream and coefficient table at once (a stream is
// read from its buffer's device view at submit, and a copy of its words
// kept), and queues the jobs on the descriptor's own thread; the request
// returns at once. The thread runs the jobs of its descriptor one after the
// other: each computes its products from the device views and ends
// NPUSIM_JOB_US + NPUSIM_MB_US per MB of weights (defaults 20 and 100 us)
// after its modelled start (when its submit returned, or when the
// descriptor's previous job ended), or when the computation is done if that
// takes longer. Its tasks start evenly over that run (a delay comes after
// them), and each reads its stream again when it starts. A PREP of a buffer
// that a job not yet ended reads or writes blocks until the job ends (or
// answers busy to a deadline already past), as the driver does.
//
// Contract violations:
//   - a task whose stream or table breaks a rule (every register the stream
//     table describes is decoded and cross-checked, and must come in the
//     table's order; the reason names the register), an operand outside the descriptor's buffers or not listed
//     in the job's handles;
//   - while a job has not ended: a FINI or GEM_CLOSE of a buffer it reads
//     or writes, a CPU write into such a buffer (seen as a change of the CPU
//     view between the submit and the job's end), a later submit whose job
//     writes a buffer that the job writes, closing the descriptor;
//   - two jobs of one submit whose outputs overlap in one buffer (disjoint
//     ranges of one buffer are fine);
//   - a FINI of a buffer that a job wrote and that has not been waited for
//     since (it would wipe the results);
//   - a task's stream changed in either view, or its buffer closed, before
//     the task started (the buffer is not in the job's lists: nothing keeps
//     it alive).
// Strict mode (NPUSIM_STRICT, on unless it is "0"): the first violation
// prints "npusim: contract violation: ..." to standard error, logs it and
// ends the process at once with exit status 86, so no test passes over one.
// With NPUSIM_STRICT=0 the violation is printed and logged, a failing task
// fails its job (nothing more of it runs, and every PREP of a buffer the job
// writes answers EIO until a later job writes it successfully), and any
// other request goes on as the driver would carry it out. Injected hangs are
// exempt from the ownership rules: the buffers of a hung job may be handed
// back, written, closed and written by a later submit. So may those of a job
// whose wait ran out (ETIMEDOUT) and of the jobs queued behind it then,
// except that the CPU must leave their outputs alone until they end, and
// their streams are checked as any job's.
//
// Faults (numbers count from 1 over the whole process; lists are
// comma-separated):
//   NPUSIM_FAIL_OPEN=list   these opens of model nodes fail (ENODEV)
//   NPUSIM_FAIL_BO=list     these CREATE_BO requests fail (ENOMEM)
//   NPUSIM_FAIL_MMAP=list   these mmaps of model buffers fail (ENOMEM)
//   NPUSIM_FAIL_SUBMIT=list these SUBMIT requests fail (EIO)
//   NPUSIM_HANG=list        these jobs do not end, nor does anything queued
//                           behind them on their descriptor, until the
//                           descriptor is closed or NPUSIM_HANG_MS
//                           milliseconds (default 60000) have passed; a hang
//                           that ends writes nothing
//   NPUSIM_DELAY_US=us      jobs end this much later (after their tasks)
//   NPUSIM_SKIP_ROWS=r      the last r batch rows of every task output stay
//                           unwritten (m = 1: the whole output)
//   NPUSIM_CORRUPT=x        the first output word of every task is XORed
//                           with x (0 or not a number: 0x80000000)
//   NPUSIM_FAULT_JOBS=list  DELAY, SKIP_ROWS and CORRUPT act on these jobs
//                           only (unset: every job)
//   NPUSIM_BUSY_POLLS=k     a job answers busy to its first k zero-deadline
//                           PREPs whatever the time
//   NPUSIM_POLL_ERRNO=e     the answer of a busy zero-deadline PREP: EBUSY
//                           (default), ETIMEDOUT or a number
//   NPUSIM_A_GRAN=g         channel group of int8 inputs (default: the
//                           runtime's ORVEX_A_GRAN when set and not 0, else
//                           the alignment, 16)
//   NPUSIM_ATYPE=1          int8 streams are of activation type 1 (32-channel
//                           atoms and groups); otherwise type 0 (16), the
//                           only type the engine emits: no register tells
//                           the two apart
//   NPUSIM_STRICT=0         violations do not end the process
//   NPUSIM_LOG=path         appends one line per request, job and task
//
// The model reads the runtime's stream switches (ORVEX_M_AXIS,
// ORVEX_CBUF_W1_BANK, ORVEX_CBUF_W0_END, ORVEX_CBUF_W0_DATA,
// ORVEX_FP16_WINDOW, ORVEX_CNA_1098, ORVEX_W4_F16DPU, ORVEX_W4_RDMA_MASK,
// ORVEX_W4_BITPAT, ORVEX_W4_PAIRED, ORVEX_W4_301C, ORVEX_DPU_406C,
// ORVEX_DPU_4070, ORVEX_DPU_40B8, ORVEX_WIDE8, ORVEX_A8_STRIDE1,
// ORVEX_NO_KALIGN, ORVEX_ENTRY_ATOMICS, ORVEX_A_GRAN, ORVEX_COEF_C) the way
// the runtime does: each at the first task that needs it, kept for the
// rest of the process. Output stages other than the raw 32-bit pass-through
// (all six stage bits), and an output clamp (DPU 0x406c, 0x4070) other than
// the full 32-bit range, are refused, whatever switch selected them.
//
// Log lines (one per event, fields as key=value; every line ends with
// " t=US", the CLOCK_MONOTONIC time of the event in microseconds):
//   open path=P fd=F dev=D | open path=P refused errno=E
//   latency open fd=F | latency close value=V
//   create dev=D handle=H size=S addr=0xA | create dev=D size=S refused errno=E
//   mmap dev=D handle=H size=S | mmap dev=D refused errno=E
//   munmap dev=D handle=H
//   gem_close dev=D handle=H
//   fini dev=D handle=H
//   prep dev=D handle=H poll|wait result=0|EBUSY|ETIMEDOUT|EIO|...
//   submit dev=D jobs=J tasks=T | submit dev=D refused errno=E: why
//   job J dev=D tasks=T in=H,H out=H
//   task J.T addr=0xA words=W wtype=int8|int4|fp16 act=int8|fp16 m=M k=K n=N axis=high|wide
//        in=0xA w=0xA out=0xA coef=0xA
//   fail job J task T: why
//   fault job J: hang|delay|skip rows R|corrupt
//   start job J dev=D
//   start task J.T dev=D
//   expire job J dev=D
//   end job J dev=D ok|failed|hang
//   violation: why
//   close dev=D live=L
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

static const int k_violation_status = 86;

// ---------------------------------------------------------------------------
// The real functions

typedef int (*open_fn)(const char *, int, ...);
typedef int (*openat_fn)(int, const char *, int, ...);
typedef int (*close_fn)(int);
typedef int (*ioctl_fn)(int, unsigned long, ...);
typedef void *(*mmap_fn)(void *, size_t, int, int, int, off_t);
typedef int (*munmap_fn)(void *, size_t);

static open_fn r_open, r_open64;
static openat_fn r_openat, r_openat64;
static close_fn r_close;
static ioctl_fn r_ioctl;
static mmap_fn r_mmap, r_mmap64;
static munmap_fn r_munmap;

static void resolve(void) {
    if (r_close) return;
    r_open = (open_fn)dlsym(RTLD_NEXT, "open");
    r_open64 = (open_fn)dlsym(RTLD_NEXT, "open64");
    r_openat = (openat_fn)dlsym(RTLD_NEXT, "openat");
    r_openat64 = (openat_fn)dlsym(RTLD_NEXT, "openat64");
    r_ioctl = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
    r_mmap = (mmap_fn)dlsym(RTLD_NEXT, "mmap");
    r_mmap64 = (mmap_fn)dlsym(RTLD_NEXT, "mmap64");
    r_munmap = (munmap_fn)dlsym(RTLD_NEXT, "munmap");
    if (!r_open64) r_open64 = r_open;
    if (!r_openat64) r_openat64 = r_openat;
    if (!r_mmap64) r_mmap64 = r_mmap;
    r_close = (close_fn)dlsym(RTLD_NEXT, "close");
}

// ---------------------------------------------------------------------------
// Model state

struct SimBuf {
    uint32_t handle;
    uint64_t size;     // asked for
    uint64_t alloc;    // page-rounded
    uint64_t addr;     // NPU address
    uint64_t offset;   // mmap offset
    int memfd;
    uint8_t *cpu;      // the model's own window on the CPU view
    uint8_t *dev;      // the device view
    int dirty;         // a job wrote it since the last copy to the CPU
    uint64_t dirty_by; // that job
    int dirty_lax;     // that job's wait had run out: a FINI may wipe it
    uint64_t failed_by;  // a failed job that should have written it (0: none)
    int holds;         // jobs not yet ended that list it
    int closed;        // its handle is gone; released when the last hold ends
};

// One decoded task, ready to run.
struct TaskPlan {
    uint32_t ti;
    int wtype, act16, wide, rowmajor;
    uint64_t m, n, K, N2;
    uint32_t G;
    uint64_t fp16_stride;
    SimBuf *bi, *bw, *bo;
    uint64_t in_off, w_off, out_off, out_words;
    // The stream as the submit read it: the task reads it again when it
    // starts, and both views must still hold these words then.
    SimBuf *sb;          // its buffer; NULL once the task started or the buffer is closed
    uint64_t s_off;
    int s_closed;        // the buffer was closed before the task started
    std::vector<uint8_t> stream;
};

enum { J_QUEUED, J_RUNNING, J_DONE };

struct SimJob {
    uint64_t seq;
    uint64_t submit_no;
    int state;
    int hang;
    int exempt;          // a hang, or queued behind one: no ownership rules
    int expired;         // a wait on it, or on a job ahead of it, ran out
    int failed;          // a task broke the contract (non-strict mode)
    int faulted;         // DELAY, SKIP_ROWS and CORRUPT apply
    uint32_t polls;
    int64_t submit_ns, done_ns;
    int64_t due_ns;      // its modelled end (INT64_MAX: not known yet)
    int64_t dur_ns;      // its modelled duration
    int64_t run_ns;      // the part of it over which its tasks start (the rest is NPUSIM_DELAY_US)
    uint32_t started;    // tasks started
    double mb;
    std::vector<uint32_t> in, out;
    std::vector<TaskPlan> plans;
    std::vector<SimBuf *> held;      // every buffer it lists, once each
    std::vector<uint64_t> cpu_hash;  // their CPU views at the submit
};

struct SimDev {
    int fd;
    int slot;
    uint64_t base, end;
    std::map<uint64_t, uint64_t> free_ranges;  // start -> length
    uint32_t next_handle;
    std::map<uint32_t, SimBuf *> bufs;
    std::vector<SimJob *> jobs;  // submitted, not yet reaped
    pthread_t worker;
    int has_worker;
    int stop;
    int64_t busy_until;  // the modelled end of its last job
};

struct SimMap {
    void *addr;
    size_t len;
    int dev_fd;
    uint32_t handle;
};

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond;  // every change of a job's state or a queue
static std::map<int, SimDev *> *g_devs;
static std::set<int> *g_latency;
static std::vector<SimMap> *g_maps;
static int g_ready;
static int g_log = -1;
static uint64_t g_opens, g_creates, g_mmaps, g_submits, g_jobs;

// Settings
static unsigned g_nodes = 1;
static uint64_t g_addr_base = 0x10000000ull, g_addr_span = 0;
static std::set<uint64_t> *g_fail_open, *g_fail_bo, *g_fail_mmap, *g_fail_submit, *g_hang, *g_fault_jobs;
static int64_t g_job_ns = 20000, g_mb_ns = 100000, g_delay_ns = 0, g_hang_ns = 60000000000ll;
static uint32_t g_skip_rows = 0;
static int g_corrupt = 0;
static uint32_t g_corrupt_x = 0;
static uint32_t g_busy_polls = 0;
static int g_poll_errno = EBUSY;
static uint32_t g_a_gran = 0;  // 0: the runtime's rule
static int g_atype1 = 0;       // 1: int8 activations of type 1 (32-channel atoms)
static int g_strict = 1;
static std::string *g_extra_path, *g_accel_env;

static void parse_list(const char *name, std::set<uint64_t> *out) {
    const char *e = getenv(name);
    while (e && *e) {
        char *end;
        unsigned long long v = strtoull(e, &end, 10);
        if (end == e) break;
        out->insert(v);
        e = end;
        while (*e == ',' || *e == ' ') e++;
    }
}

static long long env_num(const char *name, long long dflt) {
    const char *e = getenv(name);
    if (!e || !*e) return dflt;
    return strtoll(e, NULL, 0);
}

static void fork_prepare(void) { pthread_mutex_lock(&g_lock); }
static void fork_parent(void) { pthread_mutex_unlock(&g_lock); }
// A forked child has none of the descriptors' threads.
static void fork_child(void) {
    pthread_mutex_unlock(&g_lock);
    if (g_devs)
        for (auto &p : *g_devs) p.second->has_worker = 0;
}

static void init_locked(void) {
    if (g_ready) return;
    g_ready = 1;
    resolve();
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&g_cond, &ca);
    pthread_condattr_destroy(&ca);
    pthread_atfork(fork_prepare, fork_parent, fork_child);
    g_devs = new std::map<int, SimDev *>;
    g_latency = new std::set<int>;
    g_maps = new std::vector<SimMap>;
    g_fail_open = new std::set<uint64_t>;
    g_fail_bo = new std::set<uint64_t>;
    g_fail_mmap = new std::set<uint64_t>;
    g_fail_submit = new std::set<uint64_t>;
    g_hang = new std::set<uint64_t>;
    g_fault_jobs = new std::set<uint64_t>;
    parse_list("NPUSIM_FAIL_OPEN", g_fail_open);
    parse_list("NPUSIM_FAIL_BO", g_fail_bo);
    parse_list("NPUSIM_FAIL_MMAP", g_fail_mmap);
    parse_list("NPUSIM_FAIL_SUBMIT", g_fail_submit);
    parse_list("NPUSIM_HANG", g_hang);
    parse_list("NPUSIM_FAULT_JOBS", g_fault_jobs);
    long long v = env_num("NPUSIM_NODES", 1);
    g_nodes = v < 0 ? 0 : v > 64 ? 64 : (unsigned)v;
    g_addr_base = (uint64_t)env_num("NPUSIM_ADDR_BASE", (long long)g_addr_base) & ~4095ull;
    const uint64_t top = 0x100000000ull, min_span = 0x1000000ull;
    uint64_t dflt_span = g_addr_base + min_span <= top ? top - g_addr_base : min_span;
    g_addr_span = (uint64_t)env_num("NPUSIM_ADDR_SPAN", (long long)dflt_span) & ~4095ull;
    if (g_addr_span < 0x100000) g_addr_span = 0x100000;
    g_job_ns = env_num("NPUSIM_JOB_US", 20) * 1000;
    g_mb_ns = env_num("NPUSIM_MB_US", 100) * 1000;
    g_delay_ns = env_num("NPUSIM_DELAY_US", 0) * 1000;
    g_hang_ns = env_num("NPUSIM_HANG_MS", 60000) * 1000000;
    if (g_job_ns < 0) g_job_ns = 0;
    if (g_mb_ns < 0) g_mb_ns = 0;
    if (g_delay_ns < 0) g_delay_ns = 0;
    if (g_hang_ns < 0) g_hang_ns = 0;
    v = env_num("NPUSIM_SKIP_ROWS", 0);
    g_skip_rows = v < 0 ? 0 : v > 0xffffffffll ? 0xffffffffu : (uint32_t)v;
    const char *c = getenv("NPUSIM_CORRUPT");
    if (c) {
        g_corrupt = 1;
        g_corrupt_x = (uint32_t)strtoul(c, NULL, 0);
        if (!g_corrupt_x) g_corrupt_x = 0x80000000u;
    }
    v = env_num("NPUSIM_BUSY_POLLS", 0);
    g_busy_polls = v < 0 ? 0 : (uint32_t)v;
    const char *pe = getenv("NPUSIM_POLL_ERRNO");
    if (pe && *pe) {
        if (!strcmp(pe, "ETIMEDOUT")) g_poll_errno = ETIMEDOUT;
        else if (!strcmp(pe, "EBUSY")) g_poll_errno = EBUSY;
        else if (!strcmp(pe, "EINTR")) g_poll_errno = EINTR;
        else if (atoi(pe) > 0) g_poll_errno = atoi(pe);
    }
    v = env_num("NPUSIM_A_GRAN", 0);
    g_a_gran = v <= 0 || v > 4096 ? 0 : (uint32_t)v;
    const char *at = getenv("NPUSIM_ATYPE");
    g_atype1 = at && !strcmp(at, "1");
    const char *st = getenv("NPUSIM_STRICT");
    g_strict = !(st && !strcmp(st, "0"));
    const char *xp = getenv("NPUSIM_PATH");
    g_extra_path = new std::string(xp ? xp : "");
    const char *ae = getenv("ORVEX_ACCEL");
    g_accel_env = new std::string(ae ? ae : "");
    const char *lp = getenv("NPUSIM_LOG");
    if (lp && *lp) g_log = r_open(lp, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

static int64_t now_ns(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void logf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void logf(const char *fmt, ...) {
    if (g_log < 0) return;
    char line[1100];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, 1024, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (n > 1023) n = 1023;
    n += snprintf(line + n, sizeof line - (size_t)n, " t=%lld\n", (long long)(now_ns() / 1000));
    ssize_t w = write(g_log, line, (size_t)n);
    (void)w;
}

// A contract violation outside a task: printed and logged; in strict mode
// the process ends here.
static void violation(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void violation(const char *fmt, ...) {
    char buf[768];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    logf("violation: %s", buf);
    fprintf(stderr, "npusim: contract violation: %s\n", buf);
    if (g_strict) {
        fprintf(stderr, "npusim: strict mode ends the process (exit status %d; NPUSIM_STRICT=0 goes on)\n",
                k_violation_status);
        _exit(k_violation_status);
    }
}

static const char *errname(int e) {
    switch (e) {
    case 0: return "0";
    case EBUSY: return "EBUSY";
    case ETIMEDOUT: return "ETIMEDOUT";
    case EIO: return "EIO";
    case EINTR: return "EINTR";
    case ENOENT: return "ENOENT";
    case EINVAL: return "EINVAL";
    default: return "E?";
    }
}

// The runtime's stream switches, each read at its first use and kept.
static const char *sw(const char *name) {
    static std::map<std::string, std::pair<int, std::string>> *cache;
    if (!cache) cache = new std::map<std::string, std::pair<int, std::string>>;
    auto it = cache->find(name);
    if (it == cache->end()) {
        const char *v = getenv(name);
        it = cache->emplace(name, std::make_pair(v ? 1 : 0, std::string(v ? v : ""))).first;
    }
    return it->second.first ? it->second.second.c_str() : NULL;
}

static uint32_t sw_u32(const char *name, uint32_t dflt) {
    const char *v = sw(name);
    return v ? (uint32_t)strtoul(v, NULL, 0) : dflt;
}

// Accelerator node numbers: "/dev/accel/accel" and decimal digits.
static int accel_number(const char *path) {
    static const char pre[] = "/dev/accel/accel";
    if (strncmp(path, pre, sizeof pre - 1)) return -1;
    const char *p = path + sizeof pre - 1;
    if (!*p || strlen(p) > 3) return -1;
    int v = 0;
    for (; *p; p++) {
        if (*p < '0' || *p > '9') return -1;
        v = v * 10 + (*p - '0');
    }
    return v;
}

static int is_model_node(const char *path) {
    if (!path) return 0;
    if (!g_extra_path->empty() && *g_extra_path == path) return 1;
    int n = accel_number(path);
    if (n < 0) return 0;
    if ((unsigned)n < g_nodes) return 1;
    return *g_accel_env == path;
}

static int fresh_fd(const char *name, int flags) {
    return (int)syscall(SYS_memfd_create, name, (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
}

static void *worker_main(void *arg);

// Opens a model path, or returns -2 when the path is not the model's.
static int model_open(const char *path, int flags) {
    if (!path) return -2;
    pthread_mutex_lock(&g_lock);
    init_locked();
    int fd = -2;
    if (!strcmp(path, "/dev/cpu_dma_latency")) {
        fd = fresh_fd("npusim-latency", flags);
        if (fd >= 0) {
            g_latency->insert(fd);
            logf("latency open fd=%d", fd);
        }
    } else if (is_model_node(path)) {
        uint64_t k = ++g_opens;
        if (g_fail_open->count(k)) {
            logf("open path=%s refused errno=%d", path, ENODEV);
            errno = ENODEV;
            fd = -1;
        } else {
            fd = fresh_fd("npusim-accel", flags);
            if (fd >= 0) {
                std::set<int> used;
                for (auto &p : *g_devs) used.insert(p.second->slot);
                int slot = 0;
                while (used.count(slot)) slot++;
                SimDev *d = new SimDev();
                d->fd = fd;
                d->slot = slot;
                d->base = g_addr_base;
                d->end = g_addr_base + g_addr_span;
                d->free_ranges[d->base] = g_addr_span;
                d->next_handle = 1;
                d->stop = 0;
                d->has_worker = pthread_create(&d->worker, NULL, worker_main, d) == 0;
                (*g_devs)[fd] = d;
                logf("open path=%s fd=%d dev=%d", path, fd, slot);
            }
        }
    }
    pthread_mutex_unlock(&g_lock);
    return fd;
}

// ---------------------------------------------------------------------------
// Buffers and the address space

// First fit of `len` bytes; 0 when the space is full.
static uint64_t space_take(SimDev *d, uint64_t len) {
    for (auto it = d->free_ranges.begin(); it != d->free_ranges.end(); ++it) {
        if (it->second < len) continue;
        uint64_t at = it->first, rest = it->second - len;
        d->free_ranges.erase(it);
        if (rest) d->free_ranges[at + len] = rest;
        return at;
    }
    return 0;
}

static void space_give(SimDev *d, uint64_t at, uint64_t len) {
    auto next = d->free_ranges.lower_bound(at);
    if (next != d->free_ranges.end() && at + len == next->first) {
        len += next->second;
        d->free_ranges.erase(next);
    }
    auto prev = d->free_ranges.lower_bound(at);
    if (prev != d->free_ranges.begin()) {
        --prev;
        if (prev->first + prev->second == at) {
            prev->second += len;
            return;
        }
    }
    d->free_ranges[at] = len;
}

static void buf_release(SimDev *d, SimBuf *b) {
    if (d) space_give(d, b->addr, b->alloc + 4096);
    r_munmap(b->cpu, b->alloc);
    r_munmap(b->dev, b->alloc);
    r_close(b->memfd);
    delete b;
}

// A 64-bit digest of the CPU view, to see whether the CPU wrote a buffer.
static uint64_t cpu_digest(const SimBuf *b) {
    const uint8_t *p = b->cpu;
    uint64_t h = 0x9e3779b97f4a7c15ull ^ b->size, n = b->size / 8;
    for (uint64_t i = 0; i < n; i++) {
        uint64_t w;
        memcpy(&w, p + 8 * i, 8);
        h = (h ^ w) * 0x100000001b3ull;
        h ^= h >> 29;
    }
    for (uint64_t i = n * 8; i < b->size; i++) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

// ---------------------------------------------------------------------------
// Requests

struct CreateRec { uint32_t size, handle; uint64_t addr, offset; };
struct SubmitRec { uint64_t jobs; uint32_t count, size; uint64_t reserved; };
struct JobRec { uint64_t tasks, in, out; uint32_t ntasks, tsize, nin, nout; };
struct TaskRec { uint32_t addr, words; };
struct PrepRec { uint32_t handle, reserved; int64_t deadline; };
struct HandleRec { uint32_t handle, reserved; };
static_assert(sizeof(CreateRec) == 24 && sizeof(SubmitRec) == 24 && sizeof(JobRec) == 40 && sizeof(TaskRec) == 8 &&
                  sizeof(PrepRec) == 16 && sizeof(HandleRec) == 8,
              "driver records");

static int do_create(SimDev *d, CreateRec *c) {
    uint64_t k = ++g_creates;
    if (g_fail_bo->count(k)) {
        logf("create dev=%d size=%u refused errno=%d", d->slot, c->size, ENOMEM);
        return -ENOMEM;
    }
    if (c->size == 0) {
        logf("create dev=%d size=0 refused errno=%d", d->slot, EINVAL);
        return -EINVAL;
    }
    uint64_t alloc = ((uint64_t)c->size + 4095) & ~4095ull;
    // A guard page after every buffer, so that no range runs from one into the next.
    uint64_t at = space_take(d, alloc + 4096);
    if (!at) {
        logf("create dev=%d size=%u refused errno=%d (address range full)", d->slot, c->size, ENOMEM);
        return -ENOMEM;
    }
    SimBuf *b = new SimBuf();
    b->memfd = (int)syscall(SYS_memfd_create, "npusim-bo", MFD_CLOEXEC);
    if (b->memfd < 0 || ftruncate(b->memfd, (off_t)(2 * alloc)) != 0) {
        if (b->memfd >= 0) r_close(b->memfd);
        delete b;
        space_give(d, at, alloc + 4096);
        return -ENOMEM;
    }
    void *cpu = r_mmap(NULL, alloc, PROT_READ | PROT_WRITE, MAP_SHARED, b->memfd, 0);
    void *dev = r_mmap(NULL, alloc, PROT_READ | PROT_WRITE, MAP_SHARED, b->memfd, (off_t)alloc);
    if (cpu == MAP_FAILED || dev == MAP_FAILED) {
        if (cpu != MAP_FAILED) r_munmap(cpu, alloc);
        if (dev != MAP_FAILED) r_munmap(dev, alloc);
        r_close(b->memfd);
        delete b;
        space_give(d, at, alloc + 4096);
        return -ENOMEM;
    }
    b->cpu = (uint8_t *)cpu;
    b->dev = (uint8_t *)dev;
    b->handle = d->next_handle++;
    b->size = c->size;
    b->alloc = alloc;
    b->addr = at;
    b->offset = (uint64_t)b->handle << 32;
    d->bufs[b->handle] = b;
    c->handle = b->handle;
    c->addr = b->addr;
    c->offset = b->offset;
    logf("create dev=%d handle=%u size=%u addr=0x%llx", d->slot, b->handle, c->size, (unsigned long long)b->addr);
    return 0;
}

static SimBuf *find_buf(SimDev *d, uint32_t h) {
    auto it = d->bufs.find(h);
    return it == d->bufs.end() ? NULL : it->second;
}

static int lists(const std::vector<uint32_t> &v, uint32_t h) {
    for (uint32_t x : v)
        if (x == h) return 1;
    return 0;
}

// A job not yet ended that lists handle h and whose buffers the device
// owns (not an injected hang, nor one the runtime gave up on), or NULL.
static SimJob *owner_of(SimDev *d, uint32_t h) {
    for (SimJob *j : d->jobs)
        if (j->state != J_DONE && !j->exempt && !j->expired && (lists(j->in, h) || lists(j->out, h))) return j;
    return NULL;
}

// The CPU must have left the i-th buffer job j holds as it was at the
// submit (outputs only: of a job whose wait ran out).
static void check_cpu_write(SimDev *d, const SimJob *j, size_t i, int outputs_only) {
    SimBuf *b = j->held[i];
    int writes = lists(j->out, b->handle);
    if (b->closed || (outputs_only && !writes) || cpu_digest(b) == j->cpu_hash[i]) return;
    violation("the CPU wrote handle %u on dev %d while job %llu, which %s it, had not ended", b->handle, d->slot,
              (unsigned long long)j->seq, writes ? "writes" : "reads");
}

// GEM_CLOSE of a buffer that holds the stream of a task not yet started:
// the task would read freed memory. The task forgets the buffer.
static void stream_closed(SimDev *d, SimBuf *b) {
    for (SimJob *j : d->jobs) {
        if (j->state == J_DONE) continue;
        for (size_t ti = j->started; ti < j->plans.size(); ti++) {
            TaskPlan &p = j->plans[ti];
            if (p.sb != b) continue;
            p.sb = NULL;
            p.s_closed = 1;
            if (!j->exempt && !j->failed)
                violation("GEM_CLOSE of handle %u on dev %d, which holds the stream of task %zu of job %llu, before "
                          "that task started",
                          b->handle, d->slot, ti, (unsigned long long)j->seq);
        }
    }
}

static int do_gem_close(SimDev *d, HandleRec *r) {
    SimBuf *b = find_buf(d, r->handle);
    if (!b) return -ENOENT;
    if (r->reserved) return -EINVAL;
    if (SimJob *j = owner_of(d, r->handle))
        violation("GEM_CLOSE of handle %u on dev %d while job %llu, which %s it, has not ended", r->handle, d->slot,
                  (unsigned long long)j->seq, lists(j->out, r->handle) ? "writes" : "reads");
    // An output of a job whose wait ran out: the CPU's writes so far.
    for (SimJob *j : d->jobs)
        if (j->state != J_DONE && j->expired && !j->failed)
            for (size_t i = 0; i < j->held.size(); i++)
                if (j->held[i] == b) check_cpu_write(d, j, i, 1);
    stream_closed(d, b);
    d->bufs.erase(r->handle);
    logf("gem_close dev=%d handle=%u", d->slot, r->handle);
    if (b->holds) b->closed = 1;
    else buf_release(d, b);
    return 0;
}

static int job_finished(const SimJob *j) { return j->state == J_DONE && j->polls >= g_busy_polls; }

static int do_fini(SimDev *d, HandleRec *r) {
    SimBuf *b = find_buf(d, r->handle);
    if (!b) return -ENOENT;
    if (r->reserved) return -EINVAL;
    if (SimJob *j = owner_of(d, r->handle))
        violation("FINI of handle %u on dev %d while job %llu, which %s it, has not ended", r->handle, d->slot,
                  (unsigned long long)j->seq, lists(j->out, r->handle) ? "writes" : "reads");
    else if (b->dirty && !b->dirty_lax)
        violation("FINI of handle %u on dev %d before any wait since job %llu wrote it: the results would be lost",
                  r->handle, d->slot, (unsigned long long)b->dirty_by);
    memcpy(b->dev, b->cpu, b->size);
    b->dirty = 0;
    logf("fini dev=%d handle=%u", d->slot, r->handle);
    return 0;
}

// The latest job of the descriptor that lists handle h and is not finished.
static SimJob *pending_for(SimDev *d, uint32_t h) {
    SimJob *found = NULL;
    for (SimJob *j : d->jobs) {
        if (job_finished(j)) continue;
        if (lists(j->in, h) || lists(j->out, h)) found = j;
    }
    return found;
}

static int prep_finish(SimDev *d, SimBuf *b, int poll) {
    if (b->failed_by) {
        logf("prep dev=%d handle=%u %s result=EIO (job %llu failed)", d->slot, b->handle, poll ? "poll" : "wait",
             (unsigned long long)b->failed_by);
        return -EIO;
    }
    if (b->dirty) {
        memcpy(b->cpu, b->dev, b->size);
        b->dirty = 0;
    }
    logf("prep dev=%d handle=%u %s result=0", d->slot, b->handle, poll ? "poll" : "wait");
    return 0;
}

// A wait on handle h ran out: the runtime gives up on the jobs it waited
// for and on every job queued behind them on the descriptor.
static void expire(SimDev *d, uint32_t h) {
    int on = 0;
    for (SimJob *j : d->jobs) {
        if (j->state == J_DONE) continue;
        if (!on && (lists(j->in, h) || lists(j->out, h))) on = 1;
        if (on && !j->exempt && !j->expired) {
            j->expired = 1;
            logf("expire job %llu dev=%d", (unsigned long long)j->seq, d->slot);
        }
    }
}

static timespec to_ts(int64_t ns) {
    timespec ts;
    ts.tv_sec = (time_t)(ns / 1000000000);
    ts.tv_nsec = (long)(ns % 1000000000);
    return ts;
}

// Called with the lock held; waits on the condition (which drops it).
// `fd` names the descriptor, looked up again after every wait. The answer
// follows the modelled schedule: a job whose modelled end has come is
// waited for even while the model is still computing it.
static int do_prep(int fd, PrepRec *p) {
    int poll = p->deadline <= now_ns();
    for (;;) {
        auto it = g_devs->find(fd);
        if (it == g_devs->end()) return -EBADF;
        SimDev *d = it->second;
        SimBuf *b = find_buf(d, p->handle);
        if (!b) return -ENOENT;
        if (p->reserved) return -EINVAL;
        SimJob *j = pending_for(d, p->handle);
        if (!j) return prep_finish(d, b, poll);
        int64_t t = now_ns();
        if (j->state == J_DONE) {
            if (!poll) {
                j->polls = g_busy_polls;  // a blocking wait sees the job through
                continue;
            }
            j->polls++;
        } else if (!j->hang && j->due_ns <= (poll ? t : p->deadline)) {
            pthread_cond_wait(&g_cond, &g_lock);
            continue;
        } else if (!poll) {
            if (p->deadline <= t) {
                logf("prep dev=%d handle=%u wait result=ETIMEDOUT", d->slot, p->handle);
                expire(d, p->handle);
                return -ETIMEDOUT;
            }
            timespec ts = to_ts(p->deadline);
            pthread_cond_timedwait(&g_cond, &g_lock, &ts);
            continue;
        } else if (j->polls < g_busy_polls) {
            j->polls++;
        }
        logf("prep dev=%d handle=%u poll result=%s", d->slot, p->handle, errname(g_poll_errno));
        return -g_poll_errno;
    }
}

// ---------------------------------------------------------------------------
// Decoding and checking one task

enum { U_CNA, U_0401, U_CORE, U_DPU, U_RDMA, U_COUNT };

static const char *const k_unit_names[U_COUNT] = {"CNA", "0x0401", "CORE", "DPU", "RDMA"};

struct TaskCtx {
    SimDev *d;
    const SimJob *job;
    std::string why;
};

static int fail(TaskCtx *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static int fail(TaskCtx *c, const char *fmt, ...) {
    char buf[768];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    c->why = buf;
    return -1;
}

static int unit_index(uint32_t id) {
    switch (id) {
    case 0x0201: return U_CNA;
    case 0x0401: return U_0401;
    case 0x0801: return U_CORE;
    case 0x1001: return U_DPU;
    case 0x2001: return U_RDMA;
    default: return -1;
    }
}

// The buffer of the descriptor holding [addr, addr + len), or NULL.
static SimBuf *range_buf(SimDev *d, uint64_t addr, uint64_t len) {
    for (auto &p : d->bufs) {
        SimBuf *b = p.second;
        if (addr >= b->addr && addr - b->addr <= b->size && len <= b->size - (addr - b->addr)) return b;
    }
    return NULL;
}

static int operand(TaskCtx *c, const char *what, uint64_t addr, uint64_t len, int output, SimBuf **out) {
    SimBuf *b = range_buf(c->d, addr, len);
    if (!b)
        return fail(c, "the %s range 0x%llx + %llu bytes lies inside no buffer of this descriptor", what,
                    (unsigned long long)addr, (unsigned long long)len);
    if (!lists(output ? c->job->out : c->job->in, b->handle))
        return fail(c, "the %s lies in handle %u, which the job does not list among its %s", what, b->handle,
                    output ? "outputs" : "inputs");
    *out = b;
    return 0;
}

static double half_value(uint16_t h) {
    int s = h >> 15, e = (h >> 10) & 31, m = h & 1023;
    double v;
    if (e == 0) v = ldexp((double)m, -24);
    else if (e == 31) v = m ? NAN : INFINITY;
    else v = ldexp((double)(m | 1024), e - 25);
    return s ? -v : v;
}

// Position, in 32-bit words, of the accumulator of (row, ch) in a batched
// output of m rows: blocks of 32 channels hold 32 x m words.
static uint64_t acc_pos(uint32_t row, uint32_t ch, uint32_t m, int wide) {
    uint64_t g = m / 2;
    uint64_t h = 32ull * m * (ch / 32);
    uint64_t bit4 = (ch >> 4) & 1, q = (ch >> 2) & 3, r = ch & 3;
    if (wide) return h + (bit4 ? 32 * g : 0) + 8 * g * q + r + 4ull * row;
    return h + 32 * g * (row / g) + r + (bit4 ? 4 : 0) + 8 * (g * q + row % g);
}

// One register the stream must write: its value, or either of two values.
struct Want {
    int u;
    uint32_t reg;
    uint32_t val, alt;
    int has_alt;
    int times;
    const char *why;
};

// The registers of a task form in stream order, with their values; `order`
// holds every place of the stream (a register written twice has two).
struct Wants {
    std::vector<Want> v;
    std::vector<uint32_t> order;
    void add(int u, uint32_t reg, uint32_t val, const char *why = "") {
        v.push_back({u, reg, val, 0, 0, 1, why});
        order.push_back((uint32_t)u << 16 | reg);
    }
    void add2(int u, uint32_t reg, uint32_t val, uint32_t alt, const char *why) {
        v.push_back({u, reg, val, alt, 1, 1, why});
        order.push_back((uint32_t)u << 16 | reg);
    }
    // A register written twice with one value: its first place here, the
    // second where again() is called.
    void twice(int u, uint32_t reg, uint32_t val, const char *why) {
        v.push_back({u, reg, val, 0, 0, 2, why});
        order.push_back((uint32_t)u << 16 | reg);
    }
    void again(int u, uint32_t reg) { order.push_back((uint32_t)u << 16 | reg); }
    void zeros(int u, uint32_t first, uint32_t last) {
        for (uint32_t r = first; r <= last; r += 4) add(u, r, 0);
    }
};

// The process's coefficient bias term: every table carries the same one,
// 0, or 128 when the first table built in the process had the lift.
static int g_bias_known;
static int32_t g_bias;

// Checks the coefficient table of n channels at p (80 x ceil(n / 8) + 4
// bytes) for a raw-stage task.
static int check_coefs(TaskCtx *c, const uint8_t *p, uint64_t n, int wtype, uint32_t coef) {
    uint64_t G = (n + 7) / 8;
    int16_t want_off = wtype == 1 ? -128 : wtype == 2 ? 128 : 0;
    const char *cc = sw("ORVEX_COEF_C");
    int16_t want_c = cc ? (int16_t)strtol(cc, NULL, 10) : 16;
    for (uint64_t g = 0; g < G; g++)
        for (uint64_t l = 0; l < 8; l++) {
            uint64_t ch = 8 * g + l;
            const char *lane = ch < n ? "channel" : "padded lane";
            int32_t bias;
            int16_t off, k;
            memcpy(&bias, p + 64 * g + 4 * l, 4);
            memcpy(&off, p + 64 * g + 32 + 2 * l, 2);
            memcpy(&k, p + 64 * g + 48 + 2 * l, 2);
            if (!g_bias_known && (bias == 0 || bias == 128)) {
                g_bias_known = 1;
                g_bias = bias;
            }
            if (!g_bias_known || bias != g_bias)
                return fail(c,
                            "coefficient table 0x%x, %s %llu: bias term %d (byte %llu), but every table of the process "
                            "carries %s",
                            coef, lane, (unsigned long long)ch, bias, (unsigned long long)(64 * g + 4 * l),
                            g_bias_known ? (g_bias ? "the lift 128" : "0") : "0 or the lift 128");
            if (off != want_off)
                return fail(c, "coefficient table 0x%x, %s %llu: coefficient offset %d (byte %llu), %s weights want %d",
                            coef, lane, (unsigned long long)ch, off, (unsigned long long)(64 * g + 32 + 2 * l),
                            wtype == 0 ? "int8" : wtype == 1 ? "int4" : "fp16", want_off);
            if (k != want_c)
                return fail(c, "coefficient table 0x%x, %s %llu: constant %d (byte %llu), ORVEX_COEF_C gives %d", coef,
                            lane, (unsigned long long)ch, k, (unsigned long long)(64 * g + 48 + 2 * l), want_c);
        }
    for (uint64_t i = 0; i < 8 * G; i++) {
        uint16_t h;
        memcpy(&h, p + 64 * G + 2 * i, 2);
        if (h != 0x3c00)
            return fail(c, "coefficient table 0x%x: the scale half of %s %llu (byte %llu) is 0x%04x, not 0x3c00 (1.0)",
                        coef, i < n ? "channel" : "padded lane", (unsigned long long)i,
                        (unsigned long long)(64 * G + 2 * i), h);
    }
    uint32_t closing;
    memcpy(&closing, p + 80 * G, 4);
    if (closing != 0x1004)
        return fail(c, "the coefficient table's closing word at 0x%llx is 0x%x, not 0x1004",
                    (unsigned long long)coef + 80 * G, closing);
    return 0;
}

static uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Decodes and checks task `ti` of a job, filling `plan`. 0, or -1 with the
// reason in c->why.
static int decode_task(TaskCtx *c, uint64_t seq, uint32_t ti, const TaskRec *t, TaskPlan *plan, double *mb) {
    SimDev *d = c->d;
    if (t->words == 0) return fail(c, "the task has no words");
    if (t->words > 512) return fail(c, "the stream has %u words, more than the 512 of a slot", t->words);
    SimBuf *sb = range_buf(d, t->addr, (uint64_t)t->words * 8);
    if (!sb)
        return fail(c, "the stream 0x%x + %u words lies inside no buffer of this descriptor", t->addr, t->words);
    const uint8_t *sp = sb->dev + (t->addr - sb->addr);
    uint32_t nw = t->words;

    // Words: unit, register and value; the four enable words come last.
    std::vector<uint32_t> wu(nw), wr(nw), wv(nw);
    for (uint32_t i = 0; i < nw; i++) {
        uint64_t w;
        memcpy(&w, sp + 8ull * i, 8);
        uint32_t unit = (uint32_t)(w >> 48), value = (uint32_t)(w >> 16), reg = (uint32_t)(w & 0xffff);
        int u = unit_index(unit);
        if (u < 0) return fail(c, "word %u names unknown unit 0x%04x", i, unit);
        static const uint32_t digit[U_COUNT] = {1, 2, 3, 4, 5};
        if ((reg >> 12) != digit[u])
            return fail(c, "word %u writes register 0x%04x through unit 0x%04x", i, reg, unit);
        wu[i] = (uint32_t)u;
        wr[i] = reg;
        wv[i] = value;
    }
    static const int k_enable_units[4] = {U_CNA, U_CORE, U_DPU, U_RDMA};
    uint32_t body = nw;
    while (body > 0 && (wr[body - 1] & 0xfff) == 0x008 && wu[body - 1] != U_0401) body--;
    for (uint32_t i = 0; i < body; i++)
        if ((wr[i] & 0xfff) == 0x008 && wu[i] != U_0401) return fail(c, "enable word %u is not at the end of the stream", i);
    int enables_ok = nw - body == 4 && nw >= 4;
    for (int e = 0; enables_ok && e < 4; e++)
        enables_ok = (int)wu[body + e] == k_enable_units[e] && wv[body + e] == 0x1d;
    if (!enables_ok)
        return fail(c, "the stream does not end with the enable words of CNA, CORE, DPU and RDMA (0x1d each, in this "
                       "order)");

    // Every value each register received.
    std::map<uint32_t, std::vector<uint32_t>> seen;
    for (uint32_t i = 0; i < body; i++) seen[(uint32_t)wu[i] << 16 | wr[i]].push_back(wv[i]);
    auto get = [&](int u, uint32_t reg, uint32_t *v) -> int {
        auto it = seen.find((uint32_t)u << 16 | reg);
        if (it == seen.end()) return fail(c, "%s 0x%04x is never written", k_unit_names[u], reg);
        *v = it->second[0];
        return 0;
    };

    // The fields the product needs.
    uint32_t v100c = 0, v5010 = 0, v402c = 0, v107c = 0, v1038 = 0, v1044 = 0, v1090 = 0, in_addr = 0, w_addr = 0,
             out_addr = 0, coef = 0;
    if (get(U_CNA, 0x100c, &v100c) || get(U_RDMA, 0x5010, &v5010) || get(U_DPU, 0x402c, &v402c) ||
        get(U_CNA, 0x107c, &v107c) || get(U_CNA, 0x1038, &v1038) || get(U_CNA, 0x1044, &v1044) ||
        get(U_CNA, 0x1090, &v1090) || get(U_CNA, 0x1088, &in_addr) || get(U_CNA, 0x1110, &w_addr) ||
        get(U_DPU, 0x4018, &out_addr) || get(U_RDMA, 0x5020, &coef))
        return -1;

    // Weight and activation types.
    uint32_t wsel = v100c & ~(1u << 29);
    int wtype = wsel == 0 ? 0 : wsel == 0x600120 ? 1 : wsel == 0x200120 ? 2 : -1;
    if (wtype < 0) return fail(c, "CNA 0x100c = 0x%x names no weight type", v100c);
    int act16 = (v100c >> 29) & 1;
    int a8s = sw("ORVEX_A8_STRIDE1") != NULL;
    if (wtype == 0 && act16) return fail(c, "CNA 0x100c = 0x%x: int8 weights with fp16 activations are not modelled", v100c);
    if (wtype == 2 && !act16) return fail(c, "CNA 0x100c = 0x%x: fp16 weights with int8 activations are not modelled", v100c);
    if (wtype == 1 && !act16 && !a8s)
        return fail(c, "CNA 0x100c = 0x%x: int4 weights take fp16 activations unless ORVEX_A8_STRIDE1 is set", v100c);

    // Geometry.
    uint64_t m = (uint64_t)v5010 + 1, n = (uint64_t)v402c + 1, K = (uint64_t)v107c + 1;
    if (m > 65536) return fail(c, "RDMA 0x5010 = 0x%x: a batch of %llu rows is past what the model runs", v5010, (unsigned long long)m);
    if (n > (1u << 20)) return fail(c, "DPU 0x402c = 0x%x: %llu output channels is past what the model runs", v402c, (unsigned long long)n);
    if (K > (1u << 20)) return fail(c, "CNA 0x107c = 0x%x: K of %llu is past what the model runs", v107c, (unsigned long long)K);
    uint64_t N2 = (n + 1) & ~1ull;
    const char *axis_sw = sw("ORVEX_M_AXIS");
    int ax_w = axis_sw && (axis_sw[0] == 'W' || axis_sw[0] == 'w');
    int ax_h = axis_sw && (axis_sw[0] == 'H' || axis_sw[0] == 'h');
    int wide = m >= 2 && (ax_w || (!ax_h && wtype == 1));
    uint64_t W = wide ? m : 1, H = wide ? 1 : m;

    // Alignment, entries per row.
    int nokalign = sw("ORVEX_NO_KALIGN") != NULL;
    const char *ea = sw("ORVEX_ENTRY_ATOMICS");
    uint64_t P = ea && strtol(ea, NULL, 10) == 8 ? 8 : 4;
    // int8 activations: type 0 (16-channel atoms), or type 1 (32) when
    // NPUSIM_ATYPE says so; the stream itself cannot tell them apart.
    uint64_t A = act16 || (wtype == 1 && !a8s) ? 8 : g_atype1 ? 32 : 16;
    uint64_t E = ceil_div(ceil_div(K, A), P);
    if (!nokalign && K % A)
        return fail(c, "CNA 0x107c = 0x%x: K_eff %llu is not a multiple of the alignment %llu", v107c,
                    (unsigned long long)K, (unsigned long long)A);
    uint64_t Ep = E * W;
    int big = wide && Ep > 4096;

    // CBUF windows.
    const char *bs = sw("ORVEX_CBUF_W1_BANK");
    long bank_l = bs ? strtol(bs, NULL, 10) : 7;
    uint32_t bank = bank_l >= 1 && bank_l <= 13 ? (uint32_t)bank_l : 7;
    uint32_t w0end = sw_u32("ORVEX_CBUF_W0_END", 7);
    if (w0end < 1 || w0end > 14) w0end = 7;
    uint32_t w0data = sw_u32("ORVEX_CBUF_W0_DATA", 0x1000);
    if (w0data < 1 || w0data > 0x3000) w0data = 0x1000;
    uint32_t v38_1 = (bank + 7 < 14 ? bank + 7 : 14) | 0x100, v38_0 = w0end;
    if (v1038 != v38_0 && v1038 != v38_1)
        return fail(c, "CNA 0x1038 = 0x%x is neither CBUF window: 0x%x (first) or 0x%x (second, bank %u)", v1038, v38_0,
                    v38_1, bank);
    int cw = v1038 == v38_1;
    uint32_t d40 = cw ? ((bank * 0x400) | ((bank * 0x400 + 0x1000) << 16)) : w0data << 16;

    // Switch-dependent forms.
    const char *fw = sw("ORVEX_FP16_WINDOW");
    int geom = fw && !strcmp(fw, "geom");
    int flat = wtype == 2 && !geom;
    uint32_t F = sw_u32("ORVEX_W4_F16DPU", 0);
    int flat1 = (wtype == 2 && !geom) || (F & 1);
    int bitpat = wtype == 1 && sw("ORVEX_W4_BITPAT") != NULL;
    int paired = sw("ORVEX_W4_PAIRED") != NULL;
    const char *h3 = sw("ORVEX_W4_301C");
    int h301 = h3 && !strcmp(h3, "high");
    uint32_t R = wtype == 1 ? sw_u32("ORVEX_W4_RDMA_MASK", 0) : 0;

    uint64_t WB64 = ((n + 1) / 2) * K * (wtype == 0 ? 2 : wtype == 1 ? 1 : 4);
    uint32_t WB = (uint32_t)WB64, PK = (uint32_t)(WB64 / N2);
    uint32_t m32 = (uint32_t)m, n32 = (uint32_t)n, K32 = (uint32_t)K, W32 = (uint32_t)W, H32 = (uint32_t)H,
             N2_32 = (uint32_t)N2, Ep32 = (uint32_t)Ep;

    // The stream's registers and their values, as the stream table gives them.
    Wants ws;
    ws.add(U_CNA, 0x1004, 0xe);
    ws.add(U_CORE, 0x3004, 0xe);
    ws.twice(U_CNA, 0x1038, v1038, "the CBUF window end, written twice");
    ws.add(U_DPU, 0x4004, 0xe);
    ws.add(U_RDMA, 0x5004, 0xe);
    ws.add(U_CNA, 0x100c, v100c);
    ws.add(U_CNA, 0x1010, 0xfff);
    ws.add(U_CNA, 0x1014, 9);
    ws.add(U_CNA, 0x1018, 0x40000404u + (cw ? bank : 0) + (big ? 0x101 : 0), "0x40000404 + the window's bank + 0x101 for a big surface");
    ws.add(U_CNA, 0x101c, WB, "the weight bytes of N2 x K_eff");
    ws.add(U_CNA, 0x1020, PK, "the weight bytes per row, WB / N2");
    ws.add(U_CNA, 0x1024, N2_32 - 1, "N2 - 1");
    ws.add(U_CNA, 0x1028, (K32 - 1) | (Ep32 * H32) << 16, "K_eff - 1 | E' x H << 16");
    ws.add(U_CNA, 0x102c, (W32 - 1) << 16 | (H32 - 1), wide ? "the batch on the wide axis, (W - 1) << 16" : "the batch on the high axis, H - 1");
    ws.add(U_CNA, 0x1030, (W32 - 1) | (wtype ? PK : 2 * PK) << 16, "W - 1 | the row pitch << 16");
    ws.add(U_CNA, 0x1034, W32 * H32 - 1, "W x H - 1");
    ws.again(U_CNA, 0x1038);
    ws.add(U_CNA, 0x103c, (cw ? bank * 0x400 : 0) | Ep32 << 16, "the window's bank x 0x400 | E' << 16");
    ws.add(U_CNA, 0x1040, d40 + (big ? 0x4000000u : 0), "the window's data field");
    ws.add(U_CNA, 0x1044, Ep32 | W32 << 16, "E' | W << 16, E' the 64-byte entries of the input rows");
    ws.add(U_CNA, 0x1048, 0xb);
    ws.add(U_CNA, 0x104c, 0x10001);
    ws.add(U_CNA, 0x1050, 0x10001);
    ws.zeros(U_CNA, 0x1054, 0x1074);
    ws.add(U_CNA, 0x1078, (W32 - 1) << 16 | (H32 - 1), "(W - 1) << 16 | H - 1");
    ws.add(U_CNA, 0x107c, K32 - 1);
    ws.add(U_CNA, 0x1080, 0);
    ws.add(U_CNA, 0x1084, 0);
    ws.add(U_CNA, 0x1088, in_addr);
    ws.add(U_CNA, 0x108c, 0xf000f);
    if (wtype == 2) {
        if (nokalign || K < 8) ws.add(U_CNA, 0x1090, K32 >> 3, "k >> 3");
        else ws.add2(U_CNA, 0x1090, K32 >> 3, (K32 >> 3) - 1, "k >> 3");
    } else {
        ws.add(U_CNA, 0x1090, W32 * 4, "W x 4");
    }
    ws.add(U_CNA, 0x1094, flat ? 1 : W32 * H32, flat ? "1 (the flat fp16 window)" : "W x H");
    ws.add(U_CNA, 0x1098, sw_u32("ORVEX_CNA_1098", (W32 * H32 + 3) & ~3u), "W x H rounded up to 4, or ORVEX_CNA_1098");
    ws.add(U_CNA, 0x109c, 0);
    ws.add(U_CNA, 0x1100, 0);
    ws.add(U_CNA, 0x1104, 0);
    ws.add(U_CNA, 0x1110, w_addr);
    ws.add(U_CNA, 0x1140, 0);
    ws.add(U_CNA, 0x1144, 0);
    ws.add(U_CNA, 0x118c, flat ? 0 : wide ? (W32 - 1) | (W32 - 1) << 16 : (W32 - 1) << 16 | (H32 - 1), "the geometric window");
    if (wtype != 0) {
        ws.add(U_0401, 0x2810, 0);
        ws.add(U_0401, 0x2814, 0);
        ws.add(U_0401, 0x2818, cw ? bank << 26 : 0, "the window's bank << 26");
        ws.add(U_0401, 0x281c, 0);
        ws.add(U_0401, 0x2820, cw ? bank << 3 : 0, "the window's bank << 3");
    }
    ws.add(U_CORE, 0x3018, (wtype == 1 && !bitpat) || wtype == 2 ? 0x10000200u : 0x10000001u, "the weight type's core mode");
    ws.add(U_CORE, 0x301c,
           wide ? (W32 - 1) | (H32 - 1) << 16 : (wtype == 1 && !bitpat && !h301) ? m32 - 1 : (m32 - 1) << 16,
           "the batch rows, m - 1, in the core's geometry");
    ws.add(U_CORE, 0x3020, bitpat ? (paired ? 2 * n32 - 1 : n32 > 8 ? ((n32 + 15) & ~15u) * 2 - 17 : n32 - 1) : n32 - 1,
           "n - 1");
    ws.add(U_CORE, 0x3024, 0);
    static const char *const raw = "the raw 32-bit output stage, the only one modelled";
    ws.add(U_DPU, 0x400c, 0x40000004);
    ws.add(U_DPU, 0x4010, 0xa0000002u, raw);
    ws.add(U_DPU, 0x4014, 0);
    ws.add(U_DPU, 0x4018, out_addr);
    ws.add(U_DPU, 0x401c, flat1 ? 1 : W32 * H32, flat1 ? "1 (flat)" : "W x H");
    ws.add(U_DPU, 0x4020, flat1 ? 0 : W32 - 1, flat1 ? "0 (flat)" : "W - 1");
    ws.add(U_DPU, 0x4024, wide ? H32 - 1 : m32 - 1, wide ? "H - 1" : "m - 1");
    ws.add(U_DPU, 0x4028, (wtype == 2 || (F & 2)) ? (n32 >> 2) - 1 : 0, wtype == 2 ? "(n >> 2) - 1" : "0");
    ws.add(U_DPU, 0x402c, n32 - 1);
    ws.add(U_DPU, 0x4030, ((wtype == 1 && paired) ? 2 * n32 - 1 : n32 - 1) << 16 | 0x310,
           "n - 1 << 16 | 0x310 of the raw output stage");
    ws.add(U_DPU, 0x4034, wide ? (W32 - 1) | (H32 - 1) << 16 : (m32 - 1) << 16, wide ? "W - 1 | (H - 1) << 16" : "(m - 1) << 16");
    ws.add(U_DPU, 0x4038, 0x53, raw);
    ws.add(U_DPU, 0x403c, 0);
    ws.add(U_DPU, 0x4044, 2, raw);
    ws.add(U_DPU, 0x4048, 0x80000000u);
    ws.add(U_DPU, 0x404c, 0x7fffffff);
    ws.add(U_DPU, 0x4050, 0x23333, raw);
    ws.add(U_DPU, 0x4058, 0x80000000u);
    ws.add(U_DPU, 0x405c, 0x7fffffff);
    ws.add(U_DPU, 0x4060, 0x903);
    // The output clamp: only the full 32-bit range passes the raw sums, so
    // another value is refused like another stage value, whoever set it.
    ws.add(U_DPU, 0x406c, 0x80000000u,
           sw("ORVEX_DPU_406C") ? "the raw 32-bit output stage, the only one modelled (ORVEX_DPU_406C is set)" : raw);
    ws.add(U_DPU, 0x4070, 0x7fffffff,
           sw("ORVEX_DPU_4070") ? "the raw 32-bit output stage, the only one modelled (ORVEX_DPU_4070 is set)" : raw);
    ws.add(U_DPU, 0x4074, 0x80000000u);
    ws.add(U_DPU, 0x4078, 0x7fffffff);
    ws.add(U_DPU, 0x407c, 0x10041c1);
    ws.add(U_DPU, 0x4080, 0);
    ws.add(U_DPU, 0x4084, 1);
    ws.add(U_DPU, 0x4088, 0x80000000u);
    ws.add(U_DPU, 0x408c, 0x7fffffff);
    ws.add(U_DPU, 0x4090, 0);
    ws.add(U_DPU, 0x4094, 0);
    ws.add(U_DPU, 0x409c, 0);
    ws.add(U_DPU, 0x40a4, 0x80000000u);
    ws.add(U_DPU, 0x40a8, 0x7fffffff);
    ws.add(U_DPU, 0x40ac, 0, raw);
    ws.add(U_DPU, 0x40b0, 1, raw);
    ws.add(U_DPU, 0x40b4, 0, raw);
    if (sw("ORVEX_DPU_40B8")) {
        ws.add(U_DPU, 0x40b8, sw_u32("ORVEX_DPU_40B8", 0), "ORVEX_DPU_40B8");
    } else if (wtype == 2) {
        ws.add(U_DPU, 0x40b8, (n32 >> 2) + 3 - ((n32 * m32) >> 2), "(n >> 2) + 3 - ((n x m) >> 2)");
    } else {
        // 3m: every task the runtime builds asks for wide outputs (m would
        // be the narrow reading, which the stream cannot tell apart).
        ws.add(U_DPU, 0x40b8, 3 * m32, "3m (every task asks for wide outputs)");
    }
    ws.add(U_DPU, 0x40bc, 0);
    ws.add(U_DPU, 0x40c0, 0x4440100);
    ws.add(U_DPU, 0x40c8, 0);
    ws.add(U_DPU, 0x40cc, 0);
    ws.add(U_DPU, 0x40d0, 0x40ffff);
    ws.zeros(U_DPU, 0x4100, 0x4120);
    ws.add(U_DPU, 0x4130, 0);
    ws.zeros(U_DPU, 0x4140, 0x4154);
    ws.add(U_DPU, 0x4160, 0);
    ws.add(U_DPU, 0x4170, 0);
    ws.add(U_DPU, 0x4174, 0);
    ws.zeros(U_DPU, 0x4184, 0x4194);
    ws.add(U_RDMA, 0x500c, 0);
    ws.add(U_RDMA, 0x5010, m32 - 1);
    ws.add(U_RDMA, 0x5014, n32 - 1, "n - 1");
    ws.add(U_RDMA, 0x5018, 0);
    ws.add(U_RDMA, 0x501c, (R & 1) ? 0 : 0x710);
    ws.add(U_RDMA, 0x5020, coef);
    uint64_t Gc = (n + 7) / 8;
    ws.add(U_RDMA, 0x5024, (uint32_t)(coef + 80 * Gc), "the table's closing word, 80 x ceil(n / 8) bytes in");
    ws.add(U_RDMA, 0x5028, 0);
    ws.add(U_RDMA, 0x502c, 0);
    ws.add(U_RDMA, 0x5030, 0);
    ws.add(U_RDMA, 0x5034, (R & 2) ? 0x4000004cu : 0x41);
    ws.add(U_RDMA, 0x5038, 0);
    ws.add(U_RDMA, 0x5040, (R & 4) ? H32 : 0);
    ws.add(U_RDMA, 0x5044, (R & 8) ? 0x280a1u : 0x40000010u);
    ws.add(U_RDMA, 0x5048, 0);
    ws.add(U_RDMA, 0x504c, 0);
    ws.add(U_RDMA, 0x5064, 0);
    ws.add(U_RDMA, 0x506c, 0);
    ws.add(U_RDMA, 0x5078, 0);
    ws.add(U_RDMA, 0x507c, 0);

    char ctx[160];
    snprintf(ctx, sizeof ctx, "decoded %s m=%llu n=%llu K_eff=%llu axis=%s", wtype == 0 ? "int8" : wtype == 1 ? "int4" : "fp16",
             (unsigned long long)m, (unsigned long long)n, (unsigned long long)K, wide ? "wide" : "high");
    std::map<uint32_t, const Want *> want_of;
    for (const Want &w : ws.v) want_of[(uint32_t)w.u << 16 | w.reg] = &w;
    // In stream order, so the first register that contradicts is named.
    std::set<uint32_t> done;
    for (uint32_t i = 0; i < body; i++) {
        uint32_t key = wu[i] << 16 | wr[i];
        auto it = want_of.find(key);
        if (it == want_of.end())
            return fail(c, "%s 0x%04x (word %u, value 0x%x) is not a register this task form's stream writes (%s)",
                        k_unit_names[wu[i]], wr[i], i, wv[i], ctx);
        const Want &w = *it->second;
        const std::vector<uint32_t> &vals = seen[key];
        if ((int)vals.size() != w.times)
            return fail(c, "%s 0x%04x is written %zu times, the stream writes it %s", k_unit_names[w.u], w.reg,
                        vals.size(), w.times == 1 ? "once" : "twice");
        if (wv[i] != w.val && !(w.has_alt && wv[i] == w.alt)) {
            if (w.has_alt)
                return fail(c, "%s 0x%04x = 0x%x, but %s gives 0x%x or 0x%x (%s)", k_unit_names[w.u], w.reg, wv[i],
                            *w.why ? w.why : "the stream table", w.val, w.alt, ctx);
            return fail(c, "%s 0x%04x = 0x%x, but %s gives 0x%x (%s)", k_unit_names[w.u], w.reg, wv[i],
                        *w.why ? w.why : "the stream table", w.val, ctx);
        }
        done.insert(key);
    }
    for (const Want &w : ws.v)
        if (!done.count((uint32_t)w.u << 16 | w.reg))
            return fail(c, "%s 0x%04x is never written (%s)", k_unit_names[w.u], w.reg, ctx);
    // The order of the stream table is part of the format (CNA 0x1038 in
    // its two places).
    for (uint32_t i = 0; i < body && i < ws.order.size(); i++) {
        uint32_t key = wu[i] << 16 | wr[i];
        if (key != ws.order[i])
            return fail(c, "%s 0x%04x (word %u) stands where the stream table has %s 0x%04x: registers out of order (%s)",
                        k_unit_names[wu[i]], wr[i], i, k_unit_names[ws.order[i] >> 16], ws.order[i] & 0xffff, ctx);
    }

    // Weights.
    uint64_t wneed = WB64;
    if (wtype == 1 && (K & 1)) return fail(c, "int4 weights with an odd K of %llu", (unsigned long long)K);
    uint64_t wextent = wneed;
    if (wtype == 1) {
        uint64_t ct = (K + 31) / 32, fb = (n - 1) / 16;
        uint64_t maxnib = (fb * ct + ct - 1) * 512 + ((n - 1) % 16) * 32 + (K - 1) % 32;
        wextent = maxnib / 2 + 1;
        if (wextent > wneed)
            return fail(c, "int4 weight tiles reach byte %llu, past the %llu weight bytes of CNA 0x101c (N2 %llu, K %llu)",
                        (unsigned long long)wextent, (unsigned long long)wneed, (unsigned long long)N2,
                        (unsigned long long)K);
    }

    // Output order, and that it is one to one.
    int rowmajor_out = wtype == 2 || m == 1;
    uint64_t out_words;
    if (rowmajor_out) {
        out_words = m * n;
    } else {
        if (m % 2) return fail(c, "a batch of %llu rows: its accumulator order is not one to one", (unsigned long long)m);
        out_words = 0;
        std::vector<uint8_t> hit((size_t)(32 * m * ((n + 31) / 32)), 0);
        for (uint64_t i = 0; i < m; i++)
            for (uint64_t ch = 0; ch < n; ch++) {
                uint64_t p = acc_pos((uint32_t)i, (uint32_t)ch, (uint32_t)m, wide);
                if (p >= hit.size() || hit[p])
                    return fail(c, "the accumulator order of %llu rows maps two results to word %llu",
                                (unsigned long long)m, (unsigned long long)p);
                hit[p] = 1;
                if (p + 1 > out_words) out_words = p + 1;
            }
    }

    // Input extent.
    uint64_t in_bytes, fp16_stride = 0;
    uint32_t G = g_a_gran;
    if (!G) {
        const char *ag = sw("ORVEX_A_GRAN");
        long agv = ag ? strtol(ag, NULL, 10) : 0;
        G = agv > 0 && agv <= 4096 ? (uint32_t)agv : (uint32_t)A;
    }
    if (!act16) {
        in_bytes = m == 1 ? K : ((K + G - 1) / G) * m * G;
    } else if (wtype == 2) {
        if (m > 1 && (uint64_t)v1090 * 8 != K)
            return fail(c, "CNA 0x1090 = %u: fp16 input rows whose k is not a multiple of 8 cannot be described for a batch of %llu rows", v1090,
                        (unsigned long long)m);
        fp16_stride = K;
        in_bytes = 2 * (m * K);
    } else {
        in_bytes = m == 1 ? 2 * K : 2 * ((K + 7) / 8) * m * 8;
    }

    SimBuf *bi, *bw, *bo, *bc;
    if (operand(c, "input", in_addr, in_bytes, 0, &bi) || operand(c, "weights", w_addr, wextent, 0, &bw) ||
        operand(c, "coefficient table", coef, 80 * Gc + 4, 0, &bc) ||
        operand(c, "output", out_addr, out_words * 4, 1, &bo))
        return -1;
    if (check_coefs(c, bc->dev + (coef - bc->addr), n, wtype, coef)) return -1;

    logf("task %llu.%u addr=0x%x words=%u wtype=%s act=%s m=%llu k=%llu n=%llu axis=%s in=0x%x w=0x%x out=0x%x "
         "coef=0x%x",
         (unsigned long long)seq, ti, t->addr, t->words, wtype == 0 ? "int8" : wtype == 1 ? "int4" : "fp16",
         act16 ? "fp16" : "int8", (unsigned long long)m, (unsigned long long)K, (unsigned long long)n,
         wide ? "wide" : "high", in_addr, w_addr, out_addr, coef);
    *mb += (double)wneed / 1e6;

    plan->ti = ti;
    plan->wtype = wtype;
    plan->act16 = act16;
    plan->wide = wide;
    plan->rowmajor = rowmajor_out;
    plan->m = m;
    plan->n = n;
    plan->K = K;
    plan->N2 = N2;
    plan->G = G;
    plan->fp16_stride = fp16_stride;
    plan->bi = bi;
    plan->bw = bw;
    plan->bo = bo;
    plan->in_off = in_addr - bi->addr;
    plan->w_off = w_addr - bw->addr;
    plan->out_off = out_addr - bo->addr;
    plan->out_words = out_words;
    return 0;
}

// Runs one decoded task on the device views (without the lock: every
// buffer it touches is held by its job).
static void run_task(const TaskPlan &p, int faulted) {
    const uint64_t m = p.m, n = p.n, K = p.K, N2 = p.N2;
    const int wtype = p.wtype, act16 = p.act16;
    const uint32_t G = p.G;
    const uint8_t *X = p.bi->dev + p.in_off;
    const uint8_t *Wt = p.bw->dev + p.w_off;
    uint8_t *Y = p.bo->dev + p.out_off;

    auto act = [&](uint64_t i, uint64_t col) -> double {
        if (!act16) {
            uint64_t idx = m == 1 ? col : ((col / G) * m + i) * G + col % G;
            return (double)(int8_t)X[idx];
        }
        uint64_t idx = wtype == 2 ? i * p.fp16_stride + col : m == 1 ? col : ((col / 8) * m + i) * 8 + col % 8;
        uint16_t h;
        memcpy(&h, X + 2 * idx, 2);
        return half_value(h);
    };
    auto tile_index = [&](uint64_t r, uint64_t col, uint64_t NT, uint64_t KT) -> uint64_t {
        uint64_t rb = NT * (r / NT);
        uint64_t rows_in_block = N2 - rb < NT ? N2 - rb : NT;
        uint64_t cb = KT * (col / KT);
        uint64_t tile_w = K - cb < KT ? K - cb : KT;
        return rb * K + rows_in_block * cb + tile_w * (r % NT) + col % KT;
    };
    auto weight = [&](uint64_t r, uint64_t col) -> double {
        if (wtype == 0) return (double)(int8_t)Wt[tile_index(r, col, 32, 32)];
        if (wtype == 2) {
            uint16_t h;
            memcpy(&h, Wt + 2 * tile_index(r, col, 16, 32), 2);
            return half_value(h);
        }
        uint64_t nib = ((r / 16) * ((K + 31) / 32) + col / 32) * 512 + (r % 16) * 32 + col % 32;
        uint8_t byte = Wt[nib / 2];
        int v = (nib & 1) ? byte >> 4 : byte & 15;
        return (double)(v >= 8 ? v - 16 : v);
    };

    uint64_t rows_written = m;
    if (faulted && g_skip_rows) rows_written = g_skip_rows >= m ? 0 : m - g_skip_rows;
    // Every operand as a double once; the sums are exact (int8 products
    // stay far below 2^53 in total), and int8 ones wrap to 32 bits.
    std::vector<double> xs((size_t)(rows_written * K)), wcol(K);
    for (uint64_t i = 0; i < rows_written; i++)
        for (uint64_t col = 0; col < K; col++) xs[(size_t)(i * K + col)] = act(i, col);
    for (uint64_t ch = 0; ch < n; ch++) {
        for (uint64_t col = 0; col < K; col++) wcol[col] = weight(ch, col);
        for (uint64_t i = 0; i < rows_written; i++) {
            uint64_t pos = p.rowmajor ? i * n + ch : acc_pos((uint32_t)i, (uint32_t)ch, (uint32_t)m, p.wide);
            const double *x = &xs[(size_t)(i * K)];
            double s = 0;
            for (uint64_t col = 0; col < K; col++) s += x[col] * wcol[col];
            uint32_t word;
            if (wtype == 0) {
                int32_t v = (int32_t)(uint32_t)(uint64_t)(int64_t)s;
                memcpy(&word, &v, 4);
            } else {
                float f = (float)s;
                memcpy(&word, &f, 4);
            }
            memcpy(Y + 4 * pos, &word, 4);
        }
    }
    if (faulted && g_corrupt && rows_written > 0) {
        uint32_t word;
        memcpy(&word, Y, 4);
        word ^= g_corrupt_x;
        memcpy(Y, &word, 4);
    }
}

// ---------------------------------------------------------------------------
// Jobs

// Drops the holds of an ended job; buffers closed meanwhile are released.
static void unhold(SimDev *d, SimJob *j) {
    for (SimBuf *b : j->held)
        if (--b->holds == 0 && b->closed) buf_release(d, b);
    j->held.clear();
}

// Waits on the condition until `until` (absolute, monotonic) or a stop.
static void sleep_until(SimDev *d, int64_t until) {
    while (!d->stop && now_ns() < until) {
        timespec ts = to_ts(until);
        pthread_cond_timedwait(&g_cond, &g_lock, &ts);
    }
}

// Ends job j: checks that the CPU left its buffers alone (its outputs
// only, when its wait ran out), marks the results, wakes the waiters. With
// the lock held.
static void end_job(SimDev *d, SimJob *j, const char *how) {
    if (!j->exempt && !j->failed) {
        for (size_t i = 0; i < j->held.size(); i++) check_cpu_write(d, j, i, j->expired);
        for (const TaskPlan &p : j->plans) {
            p.bo->dirty = 1;
            p.bo->dirty_by = j->seq;
            p.bo->dirty_lax = j->expired;
            p.bo->failed_by = 0;
        }
    }
    j->state = J_DONE;
    j->done_ns = now_ns();
    logf("end job %llu dev=%d %s", (unsigned long long)j->seq, d->slot, how);
    unhold(d, j);
    pthread_cond_broadcast(&g_cond);
}

// Fails job j at the start of task ti (non-strict mode): nothing more of
// it runs, and its outputs answer EIO.
static void fail_at_start(SimDev *d, SimJob *j, uint32_t ti, const char *why) {
    logf("fail job %llu task %u: %s", (unsigned long long)j->seq, ti, why);
    j->failed = 1;
    for (uint32_t h : j->out)
        if (SimBuf *b = find_buf(d, h)) b->failed_by = j->seq;
}

// The first 64-bit word of a view that differs from the submit's copy, or -1.
static long first_change(const uint8_t *view, const std::vector<uint8_t> &copy) {
    for (size_t i = 0; i < copy.size(); i += 8)
        if (memcmp(view + i, copy.data() + i, 8)) return (long)(i / 8);
    return -1;
}

// Task ti of job j starts: it reads its stream now, which must be what the
// submit read, in the device view and in the CPU view. 0, or -1 when the
// task fails. With the lock held.
static int stream_at_start(SimDev *d, SimJob *j, uint32_t ti) {
    TaskPlan &p = j->plans[ti];
    if (p.s_closed) {  // reported at the GEM_CLOSE
        fail_at_start(d, j, ti, "its stream's buffer was closed before the task started");
        return -1;
    }
    static const char *const views[2] = {"device", "CPU"};
    for (int v = 0; v < 2; v++) {
        const uint8_t *at = (v ? p.sb->cpu : p.sb->dev) + p.s_off;
        long w = first_change(at, p.stream);
        if (w < 0) continue;
        uint64_t now, then;
        memcpy(&now, at + 8 * w, 8);
        memcpy(&then, p.stream.data() + 8 * w, 8);
        char why[256];
        snprintf(why, sizeof why,
                 "the stream in handle %u changed in its %s view between the submit and the task's start (word %ld: "
                 "0x%016llx, submitted 0x%016llx)",
                 p.sb->handle, views[v], w, (unsigned long long)now, (unsigned long long)then);
        fprintf(stderr, "npusim: job %llu task %u fails: %s\n", (unsigned long long)j->seq, ti, why);
        violation("job %llu task %u on dev %d: %s", (unsigned long long)j->seq, ti, d->slot, why);
        fail_at_start(d, j, ti, why);
        return -1;
    }
    return 0;
}

// The descriptor's thread: runs its jobs in submission order.
static void *worker_main(void *arg) {
    SimDev *d = (SimDev *)arg;
    pthread_mutex_lock(&g_lock);
    for (;;) {
        SimJob *j = NULL;
        for (SimJob *x : d->jobs)
            if (x->state == J_QUEUED) {
                j = x;
                break;
            }
        if (d->stop) break;
        if (!j) {
            pthread_cond_wait(&g_cond, &g_lock);
            continue;
        }
        j->state = J_RUNNING;
        int64_t start = now_ns();
        logf("start job %llu dev=%d", (unsigned long long)j->seq, d->slot);
        if (j->hang) {
            sleep_until(d, start + g_hang_ns);
            end_job(d, j, "hang");
            d->busy_until = now_ns();
            continue;
        }
        if (j->due_ns == INT64_MAX) {  // queued behind a hang that has ended
            j->due_ns = start + j->dur_ns;
            pthread_cond_broadcast(&g_cond);
        }
        // The tasks start one after the other over the job's run (its
        // delay, if any, comes after them); each reads its stream then.
        const int64_t t0 = j->due_ns - j->dur_ns;
        const uint32_t nt = (uint32_t)j->plans.size();
        for (uint32_t ti = 0; ti < nt && !j->failed; ti++) {
            if (ti) sleep_until(d, t0 + j->run_ns * ti / nt);
            if (d->stop) break;
            if (!j->exempt && stream_at_start(d, j, ti)) break;
            j->started = ti + 1;
            j->plans[ti].sb = NULL;
            logf("start task %llu.%u dev=%d", (unsigned long long)j->seq, ti, d->slot);
            pthread_mutex_unlock(&g_lock);
            run_task(j->plans[ti], j->faulted);
            pthread_mutex_lock(&g_lock);
        }
        sleep_until(d, j->due_ns);
        end_job(d, j, j->failed ? "failed" : "ok");
    }
    pthread_mutex_unlock(&g_lock);
    return NULL;
}

static int ranges_overlap(uint64_t a, uint64_t alen, uint64_t b, uint64_t blen) { return a < b + blen && b < a + alen; }

static int do_submit(SimDev *d, SubmitRec *s) {
    uint64_t k = ++g_submits;
    if (g_fail_submit->count(k)) {
        logf("submit dev=%d refused errno=%d: injected", d->slot, EIO);
        return -EIO;
    }
    auto refuse = [&](int e, const char *why) {
        logf("submit dev=%d refused errno=%d: %s", d->slot, e, why);
        return -e;
    };
    if (s->size != sizeof(JobRec)) return refuse(EINVAL, "job record size is not 40");
    if (s->reserved) return refuse(EINVAL, "reserved field is not 0");
    if (s->count == 0 || !s->jobs) return refuse(EINVAL, "no jobs");
    const JobRec *jr = (const JobRec *)(uintptr_t)s->jobs;
    uint64_t tasks = 0;
    for (uint32_t j = 0; j < s->count; j++) {
        if (jr[j].tsize != sizeof(TaskRec)) return refuse(EINVAL, "task record size is not 8");
        if (jr[j].ntasks == 0 || !jr[j].tasks) return refuse(EINVAL, "a job without tasks");
        if ((jr[j].nin && !jr[j].in) || (jr[j].nout && !jr[j].out)) return refuse(EINVAL, "a missing handle array");
        const uint32_t *in = (const uint32_t *)(uintptr_t)jr[j].in;
        const uint32_t *out = (const uint32_t *)(uintptr_t)jr[j].out;
        for (uint32_t i = 0; i < jr[j].nin; i++)
            if (!find_buf(d, in[i])) return refuse(ENOENT, "an input handle this descriptor does not have");
        for (uint32_t i = 0; i < jr[j].nout; i++)
            if (!find_buf(d, out[i])) return refuse(ENOENT, "an output handle this descriptor does not have");
        tasks += jr[j].ntasks;
    }
    logf("submit dev=%d jobs=%u tasks=%llu", d->slot, s->count, (unsigned long long)tasks);

    // Reap the jobs that are through.
    std::vector<SimJob *> keep;
    for (SimJob *j : d->jobs) {
        if (job_finished(j)) delete j;
        else keep.push_back(j);
    }
    d->jobs.swap(keep);

    // A job not yet ended that writes a buffer this submit writes.
    for (uint32_t j = 0; j < s->count; j++) {
        const uint32_t *out = (const uint32_t *)(uintptr_t)jr[j].out;
        for (uint32_t i = 0; i < jr[j].nout; i++)
            for (SimJob *o : d->jobs)
                if (o->state != J_DONE && !o->exempt && !o->expired && lists(o->out, out[i]))
                    violation("submit %llu on dev %d writes handle %u, which job %llu of an earlier submit still writes",
                              (unsigned long long)k, d->slot, out[i], (unsigned long long)o->seq);
    }

    std::vector<SimJob *> fresh;
    for (uint32_t j = 0; j < s->count; j++) {
        SimJob *job = new SimJob();
        job->seq = ++g_jobs;
        job->submit_no = k;
        job->state = J_QUEUED;
        job->polls = 0;
        job->hang = 0;
        job->failed = 0;
        job->mb = 0;
        job->submit_ns = now_ns();
        const uint32_t *in = (const uint32_t *)(uintptr_t)jr[j].in;
        const uint32_t *out = (const uint32_t *)(uintptr_t)jr[j].out;
        job->in.assign(in, in + jr[j].nin);
        job->out.assign(out, out + jr[j].nout);
        std::string ins, outs;
        for (uint32_t h : job->in) ins += (ins.empty() ? "" : ",") + std::to_string(h);
        for (uint32_t h : job->out) outs += (outs.empty() ? "" : ",") + std::to_string(h);
        logf("job %llu dev=%d tasks=%u in=%s out=%s", (unsigned long long)job->seq, d->slot, jr[j].ntasks, ins.c_str(),
             outs.c_str());
        job->faulted = g_fault_jobs->empty() || g_fault_jobs->count(job->seq);
        for (SimJob *o : d->jobs)
            if (o->state != J_DONE && o->exempt) job->exempt = 1;
        for (SimJob *o : fresh)
            if (o->exempt) job->exempt = 1;
        // A job queued behind a hang on its descriptor hangs with it: it
        // runs only when the hang ends.
        if (g_hang->count(job->seq)) {
            job->hang = 1;
            job->exempt = 1;
            logf("fault job %llu: hang", (unsigned long long)job->seq);
        } else {
            if (job->faulted && g_skip_rows) logf("fault job %llu: skip rows %u", (unsigned long long)job->seq, g_skip_rows);
            if (job->faulted && g_corrupt) logf("fault job %llu: corrupt", (unsigned long long)job->seq);
            if (job->faulted && g_delay_ns) logf("fault job %llu: delay", (unsigned long long)job->seq);
            const TaskRec *tr = (const TaskRec *)(uintptr_t)jr[j].tasks;
            for (uint32_t ti = 0; ti < jr[j].ntasks; ti++) {
                TaskCtx c;
                c.d = d;
                c.job = job;
                TaskPlan plan;
                if (decode_task(&c, job->seq, ti, &tr[ti], &plan, &job->mb)) {
                    logf("fail job %llu task %u: %s", (unsigned long long)job->seq, ti, c.why.c_str());
                    fprintf(stderr, "npusim: job %llu task %u fails: %s\n", (unsigned long long)job->seq, ti,
                            c.why.c_str());
                    violation("job %llu task %u on dev %d: %s", (unsigned long long)job->seq, ti, d->slot, c.why.c_str());
                    job->failed = 1;
                    job->plans.clear();
                    for (uint32_t h : job->out)
                        if (SimBuf *b = find_buf(d, h)) b->failed_by = job->seq;
                    break;
                }
                plan.sb = range_buf(d, tr[ti].addr, (uint64_t)tr[ti].words * 8);
                plan.s_off = tr[ti].addr - plan.sb->addr;
                plan.s_closed = 0;
                plan.stream.assign(plan.sb->dev + plan.s_off, plan.sb->dev + plan.s_off + 8ull * tr[ti].words);
                job->plans.push_back(plan);
            }
        }
        // Jobs of one submit may write one buffer, in disjoint ranges.
        for (const TaskPlan &p : job->plans)
            for (SimJob *o : fresh)
                for (const TaskPlan &q : o->plans)
                    if (p.bo == q.bo && ranges_overlap(p.out_off, 4 * p.out_words, q.out_off, 4 * q.out_words))
                        violation("jobs %llu and %llu of submit %llu both write bytes %llu.. of handle %u on dev %d",
                                  (unsigned long long)o->seq, (unsigned long long)job->seq, (unsigned long long)k,
                                  (unsigned long long)(p.out_off > q.out_off ? p.out_off : q.out_off), p.bo->handle,
                                  d->slot);
        job->run_ns = g_job_ns + (int64_t)(job->mb * (double)g_mb_ns);
        job->dur_ns = job->run_ns + (job->faulted ? g_delay_ns : 0);
        // Hold every listed buffer and note its CPU view.
        std::set<uint32_t> hs(job->in.begin(), job->in.end());
        hs.insert(job->out.begin(), job->out.end());
        for (uint32_t h : hs)
            if (SimBuf *b = find_buf(d, h)) {
                b->holds++;
                job->held.push_back(b);
                job->cpu_hash.push_back(job->exempt || job->failed ? 0 : cpu_digest(b));
            }
        fresh.push_back(job);
    }
    // The modelled schedule: each job after the descriptor's earlier ones,
    // the first not before the request returns (the model's own decoding
    // takes nothing from the modelled time). The descriptor's thread runs
    // jobs in order, so nothing passes a hang either.
    int64_t t_ret = now_ns();
    for (SimJob *j : fresh) {
        if (j->exempt || d->busy_until == INT64_MAX) {
            j->due_ns = INT64_MAX;
            d->busy_until = INT64_MAX;
        } else {
            int64_t start = d->busy_until > t_ret ? d->busy_until : t_ret;
            j->due_ns = start + j->dur_ns;
            d->busy_until = j->due_ns;
        }
        d->jobs.push_back(j);
    }
    pthread_cond_broadcast(&g_cond);
    return 0;
}

// ---------------------------------------------------------------------------
// Interposed entry points

static int open_common(open_fn real, const char *path, int flags, mode_t mode) {
    int fd = model_open(path, flags);
    if (fd != -2) return fd;
    return real(path, flags, mode);
}

SIM_EXPORT int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = (mode_t)va_arg(ap, int);
        va_end(ap);
    }
    resolve();
    return open_common(r_open, path, flags, mode);
}

SIM_EXPORT int open64(const char *path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = (mode_t)va_arg(ap, int);
        va_end(ap);
    }
    resolve();
    return open_common(r_open64, path, flags, mode);
}

SIM_EXPORT int __open_2(const char *path, int flags) {
    resolve();
    return open_common(r_open, path, flags, 0);
}

SIM_EXPORT int __open64_2(const char *path, int flags) {
    resolve();
    return open_common(r_open64, path, flags, 0);
}

static int openat_common(openat_fn real, int dirfd, const char *path, int flags, mode_t mode) {
    if (path && path[0] == '/') {
        int fd = model_open(path, flags);
        if (fd != -2) return fd;
    }
    return real(dirfd, path, flags, mode);
}

SIM_EXPORT int openat(int dirfd, const char *path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = (mode_t)va_arg(ap, int);
        va_end(ap);
    }
    resolve();
    return openat_common(r_openat, dirfd, path, flags, mode);
}

SIM_EXPORT int openat64(int dirfd, const char *path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = (mode_t)va_arg(ap, int);
        va_end(ap);
    }
    resolve();
    return openat_common(r_openat64, dirfd, path, flags, mode);
}

SIM_EXPORT int close(int fd) {
    resolve();
    pthread_mutex_lock(&g_lock);
    if (g_ready) {
        auto it = g_devs->find(fd);
        if (it != g_devs->end()) {
            SimDev *d = it->second;
            for (SimJob *j : d->jobs) {
                if (j->state == J_DONE || j->exempt) continue;
                if (!j->expired) {
                    violation("dev %d is closed while job %llu has not ended", d->slot, (unsigned long long)j->seq);
                    break;
                }
                // The closing ends a job whose wait ran out: the CPU must
                // have left its outputs alone until now.
                if (!j->failed)
                    for (size_t i = 0; i < j->held.size(); i++) check_cpu_write(d, j, i, 1);
            }
            logf("close dev=%d live=%zu", d->slot, d->bufs.size());
            // Stop the descriptor's thread; a job it is computing runs to its end.
            d->stop = 1;
            pthread_cond_broadcast(&g_cond);
            if (d->has_worker) {
                pthread_t w = d->worker;
                pthread_mutex_unlock(&g_lock);
                pthread_join(w, NULL);
                pthread_mutex_lock(&g_lock);
            }
            for (SimJob *j : d->jobs) {
                for (SimBuf *b : j->held)
                    if (--b->holds == 0 && b->closed) buf_release(NULL, b);
                delete j;
            }
            for (auto &p : d->bufs) buf_release(NULL, p.second);
            for (auto &mp : *g_maps)
                if (mp.dev_fd == fd) mp.dev_fd = -1;
            g_devs->erase(fd);
            delete d;
        } else if (g_latency->count(fd)) {
            int32_t v = 0;
            ssize_t got = pread(fd, &v, sizeof v, 0);
            if (got == (ssize_t)sizeof v) logf("latency close value=%d", v);
            else logf("latency close value=none");
            g_latency->erase(fd);
        }
    }
    pthread_mutex_unlock(&g_lock);
    return r_close(fd);
}

SIM_EXPORT int ioctl(int fd, unsigned long request, ...) __THROW {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    resolve();
    pthread_mutex_lock(&g_lock);
    SimDev *d = NULL;
    if (g_ready) {
        auto it = g_devs->find(fd);
        if (it != g_devs->end()) d = it->second;
    }
    if (!d) {
        pthread_mutex_unlock(&g_lock);
        return r_ioctl(fd, request, arg);
    }
    int rc;
    if (!arg) {
        rc = -EFAULT;
    } else {
        switch ((uint32_t)request) {
        case 0xC0186440u: rc = do_create(d, (CreateRec *)arg); break;
        case 0x40186441u: rc = do_submit(d, (SubmitRec *)arg); break;
        case 0x40106442u: rc = do_prep(fd, (PrepRec *)arg); break;
        case 0x40086443u: rc = do_fini(d, (HandleRec *)arg); break;
        case 0x40086409u: rc = do_gem_close(d, (HandleRec *)arg); break;
        default:
            logf("ioctl dev=%d request=0x%lx refused errno=%d", d->slot, request, ENOTTY);
            rc = -ENOTTY;
        }
    }
    pthread_mutex_unlock(&g_lock);
    if (rc < 0) {
        errno = -rc;
        return -1;
    }
    return rc;
}

static void *mmap_common(mmap_fn real, void *addr, size_t len, int prot, int flags, int fd, off_t off) {
    pthread_mutex_lock(&g_lock);
    SimDev *d = NULL;
    if (g_ready) {
        auto it = g_devs->find(fd);
        if (it != g_devs->end()) d = it->second;
    }
    if (!d) {
        pthread_mutex_unlock(&g_lock);
        return real(addr, len, prot, flags, fd, off);
    }
    void *res = MAP_FAILED;
    int err = 0;
    uint64_t k = ++g_mmaps;
    SimBuf *b = NULL;
    for (auto &p : d->bufs)
        if (p.second->offset == (uint64_t)off) b = p.second;
    if (g_fail_mmap->count(k)) err = ENOMEM;
    else if (!b) err = EINVAL;
    else if (len == 0 || len > b->alloc || !(flags & MAP_SHARED)) err = EINVAL;
    if (!err) {
        res = r_mmap(addr, len, prot, flags, b->memfd, 0);
        if (res == MAP_FAILED) err = errno;
    }
    if (err) {
        logf("mmap dev=%d refused errno=%d", d->slot, err);
        res = MAP_FAILED;
    } else {
        g_maps->push_back({res, len, fd, b->handle});
        logf("mmap dev=%d handle=%u size=%zu", d->slot, b->handle, len);
    }
    pthread_mutex_unlock(&g_lock);
    if (err) errno = err;
    return res;
}

SIM_EXPORT void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) __THROW {
    resolve();
    return mmap_common(r_mmap, addr, len, prot, flags, fd, off);
}

SIM_EXPORT void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off_t off) __THROW {
    resolve();
    return mmap_common(r_mmap64, addr, len, prot, flags, fd, off);
}

SIM_EXPORT int munmap(void *addr, size_t len) __THROW {
    resolve();
    pthread_mutex_lock(&g_lock);
    if (g_ready) {
        for (size_t i = 0; i < g_maps->size(); i++) {
            SimMap &mp = (*g_maps)[i];
            if (mp.addr == addr) {
                auto it = g_devs->find(mp.dev_fd);
                logf("munmap dev=%d handle=%u", it == g_devs->end() ? -1 : it->second->slot, mp.handle);
                g_maps->erase(g_maps->begin() + (long)i);
                break;
            }
        }
    }
    pthread_mutex_unlock(&g_lock);
    return r_munmap(addr, len);
}

// npusim: a userspace model of the Rockchip NPU's accelerator driver and of
// the NPU itself, for tests. Loaded with LD_PRELOAD, it answers open,
// openat, close, ioctl, mmap and munmap for the accelerator nodes and
// /dev/cpu_dma_latency, and passes every other call through.
//
// It is written from the driver's request records, the register stream
// table, the operand layouts and the accumulator order as documented for
// this project, and deliberately shares no code with the runtime: the tests
// meet two readings of the same description.
//
// Nodes answered: /dev/accel/accel0 .. accel(NPUSIM_NODES - 1) (default 1
// node), the /dev/accel/accel%u path ORVEX_ACCEL names, and the path
// NPUSIM_PATH names. Every open gives a descriptor with its own handle table
// and its own range of NPU addresses (NPUSIM_ADDR_BASE + slot x
// NPUSIM_ADDR_SPAN, defaults 0x10000000 and 0x20000000).
//
// Buffers are memfd-backed with two views. The CPU view is what mmap maps;
// the device view is what jobs read and write. FINI copies CPU -> device;
// a successful PREP copies device -> CPU when a job wrote the buffer since
// the last copy. A job runs at submit on the device views (so its inputs are
// what was handed back before the submit), and completes after
// NPUSIM_JOB_US + NPUSIM_MB_US per MB of weights (defaults 20 and 100 us),
// queued behind the descriptor's earlier jobs.
//
// Contract violations fail the job: nothing more of it runs, a line goes to
// standard error and to the log, and every PREP of a buffer the job writes
// answers EIO until a later job writes it successfully.
//
// Faults (numbers count from 1 over the whole process; lists are
// comma-separated):
//   NPUSIM_FAIL_OPEN=list   these opens of model nodes fail (ENODEV)
//   NPUSIM_FAIL_BO=list     these CREATE_BO requests fail (ENOMEM)
//   NPUSIM_FAIL_MMAP=list   these mmaps of model buffers fail (ENOMEM)
//   NPUSIM_FAIL_SUBMIT=list these SUBMIT requests fail (EIO)
//   NPUSIM_HANG=list        these jobs never complete, nor does anything
//                           queued behind them on their descriptor
//   NPUSIM_DELAY_US=us      jobs complete this much later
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
//   NPUSIM_A_GRAN=g         channel group of int8 inputs (default 16)
//   NPUSIM_LOG=path         appends one line per request and decoded task
//
// Log lines (one per event, fields as key=value):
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
    int dirty;         // the device wrote it since the last copy to the CPU
    uint64_t failed_by;  // a failed job that should have written it (0: none)
};

struct SimJob {
    uint64_t seq;
    int64_t done_ns;
    int hang;
    uint32_t polls;
    std::vector<uint32_t> in, out;
};

struct SimDev {
    int fd;
    int slot;
    uint64_t base, next, end;
    uint32_t next_handle;
    int64_t busy_until;
    int hung;
    std::map<uint32_t, SimBuf *> bufs;
    std::vector<SimJob> jobs;
};

struct SimMap {
    void *addr;
    size_t len;
    int dev_fd;
    uint32_t handle;
};

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static std::map<int, SimDev *> *g_devs;
static std::set<int> *g_latency;
static std::vector<SimMap> *g_maps;
static int g_ready;
static int g_log = -1;
static uint64_t g_opens, g_creates, g_mmaps, g_submits, g_jobs;

// Settings
static unsigned g_nodes = 1;
static uint64_t g_addr_base = 0x10000000ull, g_addr_span = 0x20000000ull;
static std::set<uint64_t> *g_fail_open, *g_fail_bo, *g_fail_mmap, *g_fail_submit, *g_hang, *g_fault_jobs;
static int64_t g_job_ns = 20000, g_mb_ns = 100000, g_delay_ns = 0;
static uint32_t g_skip_rows = 0;
static int g_corrupt = 0;
static uint32_t g_corrupt_x = 0;
static uint32_t g_busy_polls = 0;
static int g_poll_errno = EBUSY;
static uint32_t g_a_gran = 16;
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

static void init_locked(void) {
    if (g_ready) return;
    g_ready = 1;
    resolve();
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
    g_addr_base = (uint64_t)env_num("NPUSIM_ADDR_BASE", (long long)g_addr_base);
    g_addr_span = (uint64_t)env_num("NPUSIM_ADDR_SPAN", (long long)g_addr_span);
    if (g_addr_span < 0x100000) g_addr_span = 0x100000;
    g_job_ns = env_num("NPUSIM_JOB_US", 20) * 1000;
    g_mb_ns = env_num("NPUSIM_MB_US", 100) * 1000;
    g_delay_ns = env_num("NPUSIM_DELAY_US", 0) * 1000;
    if (g_job_ns < 0) g_job_ns = 0;
    if (g_mb_ns < 0) g_mb_ns = 0;
    if (g_delay_ns < 0) g_delay_ns = 0;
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
    v = env_num("NPUSIM_A_GRAN", 16);
    g_a_gran = v <= 0 || v > 4096 ? 16 : (uint32_t)v;
    const char *xp = getenv("NPUSIM_PATH");
    g_extra_path = new std::string(xp ? xp : "");
    const char *ae = getenv("ORVEX_ACCEL");
    g_accel_env = new std::string(ae ? ae : "");
    const char *lp = getenv("NPUSIM_LOG");
    if (lp && *lp) g_log = r_open(lp, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

static void logf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void logf(const char *fmt, ...) {
    if (g_log < 0) return;
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if ((size_t)n > sizeof line - 2) n = (int)sizeof line - 2;
    line[n++] = '\n';
    ssize_t w = write(g_log, line, (size_t)n);
    (void)w;
}

static int64_t now_ns(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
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
                d->base = g_addr_base + (uint64_t)slot * g_addr_span;
                d->next = d->base;
                d->end = d->base + g_addr_span;
                d->next_handle = 1;
                (*g_devs)[fd] = d;
                logf("open path=%s fd=%d dev=%d", path, fd, slot);
            }
        }
    }
    pthread_mutex_unlock(&g_lock);
    return fd;
}

static void buf_release(SimDev *d, SimBuf *b) {
    (void)d;
    r_munmap(b->cpu, b->alloc);
    r_munmap(b->dev, b->alloc);
    r_close(b->memfd);
    delete b;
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
    // A guard page between buffers, so that no range runs from one into the next.
    if (d->next + alloc > d->end) {
        logf("create dev=%d size=%u refused errno=%d (address range full)", d->slot, c->size, ENOMEM);
        return -ENOMEM;
    }
    SimBuf *b = new SimBuf();
    b->memfd = (int)syscall(SYS_memfd_create, "npusim-bo", MFD_CLOEXEC);
    if (b->memfd < 0 || ftruncate(b->memfd, (off_t)(2 * alloc)) != 0) {
        if (b->memfd >= 0) r_close(b->memfd);
        delete b;
        return -ENOMEM;
    }
    void *cpu = r_mmap(NULL, alloc, PROT_READ | PROT_WRITE, MAP_SHARED, b->memfd, 0);
    void *dev = r_mmap(NULL, alloc, PROT_READ | PROT_WRITE, MAP_SHARED, b->memfd, (off_t)alloc);
    if (cpu == MAP_FAILED || dev == MAP_FAILED) {
        if (cpu != MAP_FAILED) r_munmap(cpu, alloc);
        if (dev != MAP_FAILED) r_munmap(dev, alloc);
        r_close(b->memfd);
        delete b;
        return -ENOMEM;
    }
    b->cpu = (uint8_t *)cpu;
    b->dev = (uint8_t *)dev;
    b->handle = d->next_handle++;
    b->size = c->size;
    b->alloc = alloc;
    b->addr = d->next;
    b->offset = (uint64_t)b->handle << 32;
    d->next += alloc + 4096;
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

static int do_gem_close(SimDev *d, HandleRec *r) {
    SimBuf *b = find_buf(d, r->handle);
    if (!b) return -ENOENT;
    if (r->reserved) return -EINVAL;
    d->bufs.erase(r->handle);
    logf("gem_close dev=%d handle=%u", d->slot, r->handle);
    buf_release(d, b);
    return 0;
}

static int job_done(const SimJob &j, int64_t t) { return !j.hang && t >= j.done_ns && j.polls >= g_busy_polls; }

static int do_fini(SimDev *d, HandleRec *r) {
    SimBuf *b = find_buf(d, r->handle);
    if (!b) return -ENOENT;
    if (r->reserved) return -EINVAL;
    int64_t t = now_ns();
    for (const SimJob &j : d->jobs)
        for (uint32_t h : j.out)
            if (h == r->handle && !job_done(j, t))
                logf("fini dev=%d handle=%u while job %llu that writes it still runs", d->slot, r->handle,
                     (unsigned long long)j.seq);
    memcpy(b->dev, b->cpu, b->size);
    logf("fini dev=%d handle=%u", d->slot, r->handle);
    return 0;
}

// The latest job of the descriptor that touches handle h and is not done.
static SimJob *pending_for(SimDev *d, uint32_t h, int64_t t) {
    SimJob *found = NULL;
    for (SimJob &j : d->jobs) {
        if (job_done(j, t)) continue;
        int hit = 0;
        for (uint32_t x : j.in) hit |= x == h;
        for (uint32_t x : j.out) hit |= x == h;
        if (hit) found = &j;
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

// Called with the lock held; may drop it while sleeping. `fd` names the
// descriptor, looked up again after every sleep.
static int do_prep(int fd, PrepRec *p) {
    int poll = p->deadline <= now_ns();
    for (;;) {
        auto it = g_devs->find(fd);
        if (it == g_devs->end()) return -EBADF;
        SimDev *d = it->second;
        SimBuf *b = find_buf(d, p->handle);
        if (!b) return -ENOENT;
        if (p->reserved) return -EINVAL;
        int64_t t = now_ns();
        SimJob *j = pending_for(d, p->handle, t);
        if (!j) return prep_finish(d, b, poll);
        if (poll) {
            if (j->polls < g_busy_polls) j->polls++;
            logf("prep dev=%d handle=%u poll result=%s", d->slot, p->handle, errname(g_poll_errno));
            return -g_poll_errno;
        }
        // Blocking: sleep until the job is due or the deadline passes.
        int64_t until = j->hang ? p->deadline : (j->done_ns < p->deadline ? j->done_ns : p->deadline);
        if (!j->hang && j->done_ns <= t) {
            j->polls = g_busy_polls;  // a blocking wait sees the job through
            continue;
        }
        if (until <= t) {
            logf("prep dev=%d handle=%u wait result=ETIMEDOUT", d->slot, p->handle);
            return -ETIMEDOUT;
        }
        pthread_mutex_unlock(&g_lock);
        timespec ts;
        ts.tv_sec = (time_t)(until / 1000000000);
        ts.tv_nsec = (long)(until % 1000000000);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) == EINTR) {}
        pthread_mutex_lock(&g_lock);
    }
}

// ---------------------------------------------------------------------------
// Decoding and executing one task

enum { U_CNA, U_0401, U_CORE, U_DPU, U_RDMA, U_COUNT };

struct RegFile {
    std::map<uint32_t, uint32_t> r[U_COUNT];
};

struct TaskCtx {
    SimDev *d;
    const SimJob *job;
    std::string why;
};

static int fail(TaskCtx *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static int fail(TaskCtx *c, const char *fmt, ...) {
    char buf[512];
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

static const char *const k_unit_names[U_COUNT] = {"CNA", "0x0401", "CORE", "DPU", "RDMA"};

static int get_reg(TaskCtx *c, const RegFile *rf, int u, uint32_t reg, uint32_t *v) {
    auto it = rf->r[u].find(reg);
    if (it == rf->r[u].end()) return fail(c, "%s 0x%04x is never written", k_unit_names[u], reg);
    *v = it->second;
    return 0;
}

// The buffer of the descriptor holding [addr, addr + len), or NULL.
static SimBuf *range_buf(SimDev *d, uint64_t addr, uint64_t len) {
    for (auto &p : d->bufs) {
        SimBuf *b = p.second;
        if (addr >= b->addr && addr - b->addr <= b->size && len <= b->size - (addr - b->addr)) return b;
    }
    return NULL;
}

static int listed(const std::vector<uint32_t> &v, uint32_t h) {
    for (uint32_t x : v)
        if (x == h) return 1;
    return 0;
}

static int operand(TaskCtx *c, const char *what, uint64_t addr, uint64_t len, int output, SimBuf **out) {
    SimBuf *b = range_buf(c->d, addr, len);
    if (!b)
        return fail(c, "the %s range 0x%llx + %llu bytes lies inside no buffer of this descriptor", what,
                    (unsigned long long)addr, (unsigned long long)len);
    if (!listed(output ? c->job->out : c->job->in, b->handle))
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

static int exec_task(TaskCtx *c, uint64_t seq, uint32_t ti, const TaskRec *t, int faulted, double *mb) {
    SimDev *d = c->d;
    if (t->words == 0) return fail(c, "the task has no words");
    if (t->words > 512) return fail(c, "the stream has %u words, more than the 512 of a slot", t->words);
    SimBuf *sb = range_buf(d, t->addr, (uint64_t)t->words * 8);
    if (!sb)
        return fail(c, "the stream 0x%x + %u words lies inside no buffer of this descriptor", t->addr, t->words);
    const uint8_t *sp = sb->dev + (t->addr - sb->addr);

    // Decode into the units' register files.
    RegFile rf;
    std::vector<int> enable(t->words, 0);
    for (uint32_t i = 0; i < t->words; i++) {
        uint64_t w;
        memcpy(&w, sp + 8ull * i, 8);
        uint32_t unit = (uint32_t)(w >> 48), value = (uint32_t)(w >> 16), reg = (uint32_t)(w & 0xffff);
        int u = unit_index(unit);
        if (u < 0) return fail(c, "word %u names unknown unit 0x%04x", i, unit);
        static const uint32_t digit[U_COUNT] = {1, 2, 3, 4, 5};
        if ((reg >> 12) != digit[u])
            return fail(c, "word %u writes register 0x%04x through unit 0x%04x", i, reg, unit);
        rf.r[u][reg] = value;
        if ((reg & 0xfff) == 0x008 && u != U_0401) {
            if (value != 0x1d) return fail(c, "word %u enables %s with 0x%x, not 0x1d", i, k_unit_names[u], value);
            enable[i] = 1 << u;
        }
    }
    uint32_t first_enable = t->words;
    while (first_enable > 0 && enable[first_enable - 1]) first_enable--;
    int mask = 0;
    for (uint32_t i = 0; i < t->words; i++) {
        if (enable[i] && i < first_enable) return fail(c, "enable word %u is not at the end of the stream", i);
        mask |= enable[i];
    }
    int need = (1 << U_CNA) | (1 << U_CORE) | (1 << U_DPU);
    if ((mask & need) != need) return fail(c, "the stream does not end with the CNA, CORE and DPU enable words");

    uint32_t v100c, v5010, v102c, v402c, v5014, v1024, v107c, v1028, wb, in_addr, w_addr, out_addr, coef, coef_end,
        v1090;
    if (get_reg(c, &rf, U_CNA, 0x100c, &v100c) || get_reg(c, &rf, U_RDMA, 0x5010, &v5010) ||
        get_reg(c, &rf, U_CNA, 0x102c, &v102c) || get_reg(c, &rf, U_DPU, 0x402c, &v402c) ||
        get_reg(c, &rf, U_RDMA, 0x5014, &v5014) || get_reg(c, &rf, U_CNA, 0x1024, &v1024) ||
        get_reg(c, &rf, U_CNA, 0x107c, &v107c) || get_reg(c, &rf, U_CNA, 0x1028, &v1028) ||
        get_reg(c, &rf, U_CNA, 0x101c, &wb) || get_reg(c, &rf, U_CNA, 0x1088, &in_addr) ||
        get_reg(c, &rf, U_CNA, 0x1110, &w_addr) || get_reg(c, &rf, U_DPU, 0x4018, &out_addr) ||
        get_reg(c, &rf, U_RDMA, 0x5020, &coef) || get_reg(c, &rf, U_RDMA, 0x5024, &coef_end) ||
        get_reg(c, &rf, U_CNA, 0x1090, &v1090))
        return -1;

    // Weight and activation types.
    uint32_t wsel = v100c & 0x600120;
    int wtype = wsel == 0 ? 0 : wsel == 0x600120 ? 1 : wsel == 0x200120 ? 2 : -1;
    if (wtype < 0) return fail(c, "CNA 0x100c = 0x%x names no weight type", v100c);
    int act16 = (v100c >> 29) & 1;
    if (wtype == 0 && act16) return fail(c, "int8 weights with fp16 activations are not modelled");

    // Output stage: only the raw 32-bit pass-through is modelled.
    static const struct { uint32_t reg, want; } k_raw[] = {
        {0x4010, 0xa0000002u}, {0x4044, 2}, {0x4050, 0x23333}, {0x40ac, 0}, {0x40b0, 1}, {0x40b4, 0}};
    for (const auto &s : k_raw) {
        uint32_t v;
        if (get_reg(c, &rf, U_DPU, s.reg, &v)) return -1;
        if (v != s.want)
            return fail(c, "DPU 0x%04x = 0x%x: the output stage is not the raw 32-bit pass-through, the only one modelled",
                        s.reg, v);
    }

    // Geometry.
    uint64_t m = (uint64_t)v5010 + 1, n = (uint64_t)v402c + 1, K = (uint64_t)v107c + 1;
    uint64_t W = (v102c >> 16) + 1ull, H = (v102c & 0xffff) + 1ull;
    int wide = W > 1;
    if (wide ? (W != m || H != 1) : (H != m || W != 1))
        return fail(c, "CNA 0x102c = 0x%x does not lay out the %llu batch rows on one axis", v102c,
                    (unsigned long long)m);
    if ((uint64_t)v5014 + 1 != n) return fail(c, "RDMA 0x5014 and DPU 0x402c disagree on n");
    uint64_t N2 = (n + 1) & ~1ull;
    if ((uint64_t)v1024 + 1 != N2) return fail(c, "CNA 0x1024 = 0x%x, but n = %llu", v1024, (unsigned long long)n);
    if ((v1028 & 0xffff) + 1ull != K) return fail(c, "CNA 0x1028 and CNA 0x107c disagree on K");
    uint64_t wneed = wtype == 0 ? N2 * K : wtype == 1 ? N2 * K / 2 : N2 * K * 2;
    if (wtype == 1 && (K & 1)) return fail(c, "int4 weights with an odd K of %llu", (unsigned long long)K);
    if (wb != wneed)
        return fail(c, "CNA 0x101c holds %u weight bytes, the shape needs %llu", wb, (unsigned long long)wneed);
    uint64_t wextent = wneed;
    if (wtype == 1) {
        uint64_t ct = (K + 31) / 32, fb = (n - 1) / 16;
        uint64_t maxnib = (fb * ct + ct - 1) * 512 + ((n - 1) % 16) * 32 + (K - 1) % 32;
        wextent = maxnib / 2 + 1;
        if (wextent > wb)
            return fail(c, "int4 weight tiles reach byte %llu, past the %u weight bytes (N2 %llu, K %llu)",
                        (unsigned long long)wextent, wb, (unsigned long long)N2, (unsigned long long)K);
    }

    // Output order, and that it is one to one.
    int rowmajor_out = wtype == 2 || m == 1;
    uint64_t out_words;
    if (rowmajor_out) {
        out_words = m * n;
    } else {
        if (m % 2) return fail(c, "a batch of %llu rows: its accumulator order is not one to one", (unsigned long long)m);
        out_words = 0;
        std::vector<uint8_t> seen((size_t)(32 * m * ((n + 31) / 32)), 0);
        for (uint64_t i = 0; i < m; i++)
            for (uint64_t ch = 0; ch < n; ch++) {
                uint64_t p = acc_pos((uint32_t)i, (uint32_t)ch, (uint32_t)m, wide);
                if (p >= seen.size() || seen[p])
                    return fail(c, "the accumulator order of %llu rows maps two results to word %llu",
                                (unsigned long long)m, (unsigned long long)p);
                seen[p] = 1;
                if (p + 1 > out_words) out_words = p + 1;
            }
    }

    // Input extent.
    uint64_t in_bytes, fp16_stride = 0;
    uint32_t G = g_a_gran;
    if (!act16) {
        in_bytes = m == 1 ? K : ((K + G - 1) / G) * m * G;
    } else if (wtype == 2) {
        if (m > 1 && (uint64_t)v1090 * 8 != K)
            return fail(c, "CNA 0x1090 = %u: fp16 input rows of K %llu cannot be described", v1090,
                        (unsigned long long)K);
        fp16_stride = K;
        in_bytes = 2 * (m * K);
    } else {
        in_bytes = m == 1 ? 2 * K : 2 * ((K + 7) / 8) * m * 8;
    }

    // Coefficient table.
    uint64_t Gc = (n + 7) / 8;
    if ((uint64_t)coef_end != (uint64_t)coef + 80 * Gc)
        return fail(c, "RDMA 0x5024 = 0x%x does not point at the table's closing word 0x%llx", coef_end,
                    (unsigned long long)coef + 80 * Gc);

    SimBuf *bi, *bw, *bo, *bc;
    if (operand(c, "input", in_addr, in_bytes, 0, &bi) || operand(c, "weights", w_addr, wextent, 0, &bw) ||
        operand(c, "coefficient table", coef, 80 * Gc + 4, 0, &bc) ||
        operand(c, "output", out_addr, out_words * 4, 1, &bo))
        return -1;
    uint32_t closing;
    memcpy(&closing, bc->dev + (coef_end - bc->addr), 4);
    if (closing != 0x1004)
        return fail(c, "the coefficient table's closing word at 0x%x is 0x%x, not 0x1004", coef_end, closing);

    logf("task %llu.%u addr=0x%x words=%u wtype=%s act=%s m=%llu k=%llu n=%llu axis=%s in=0x%x w=0x%x out=0x%x "
         "coef=0x%x",
         (unsigned long long)seq, ti, t->addr, t->words, wtype == 0 ? "int8" : wtype == 1 ? "int4" : "fp16",
         act16 ? "fp16" : "int8", (unsigned long long)m, (unsigned long long)K, (unsigned long long)n,
         wide ? "wide" : "high", in_addr, w_addr, out_addr, coef);
    *mb += (double)wneed / 1e6;

    // Operands as the device sees them.
    const uint8_t *X = bi->dev + (in_addr - bi->addr);
    const uint8_t *Wt = bw->dev + (w_addr - bw->addr);
    uint8_t *Y = bo->dev + (out_addr - bo->addr);

    auto act = [&](uint64_t i, uint64_t col) -> double {
        if (!act16) {
            uint64_t idx = m == 1 ? col : ((col / G) * m + i) * G + col % G;
            return (double)(int8_t)X[idx];
        }
        uint64_t idx = wtype == 2 ? i * fp16_stride + col : m == 1 ? col : ((col / 8) * m + i) * 8 + col % 8;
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
    for (uint64_t i = 0; i < rows_written; i++) {
        for (uint64_t ch = 0; ch < n; ch++) {
            uint64_t pos = rowmajor_out ? i * n + ch : acc_pos((uint32_t)i, (uint32_t)ch, (uint32_t)m, wide);
            uint32_t word;
            if (wtype == 0) {
                int64_t s = 0;
                for (uint64_t col = 0; col < K; col++) s += (int64_t)act(i, col) * (int64_t)weight(ch, col);
                int32_t v = (int32_t)(uint32_t)(uint64_t)s;
                memcpy(&word, &v, 4);
            } else {
                double s = 0;
                for (uint64_t col = 0; col < K; col++) s += act(i, col) * weight(ch, col);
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
    bo->dirty = 1;
    bo->failed_by = 0;
    return 0;
}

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

    // Drop jobs that are done.
    int64_t t = now_ns();
    std::vector<SimJob> keep;
    for (const SimJob &j : d->jobs)
        if (!job_done(j, t)) keep.push_back(j);
    d->jobs.swap(keep);

    for (uint32_t j = 0; j < s->count; j++) {
        SimJob job;
        job.seq = ++g_jobs;
        job.polls = 0;
        job.hang = 0;
        const uint32_t *in = (const uint32_t *)(uintptr_t)jr[j].in;
        const uint32_t *out = (const uint32_t *)(uintptr_t)jr[j].out;
        job.in.assign(in, in + jr[j].nin);
        job.out.assign(out, out + jr[j].nout);
        std::string ins, outs;
        for (uint32_t h : job.in) ins += (ins.empty() ? "" : ",") + std::to_string(h);
        for (uint32_t h : job.out) outs += (outs.empty() ? "" : ",") + std::to_string(h);
        logf("job %llu dev=%d tasks=%u in=%s out=%s", (unsigned long long)job.seq, d->slot, jr[j].ntasks,
             ins.c_str(), outs.c_str());
        int faulted = g_fault_jobs->empty() || g_fault_jobs->count(job.seq);
        if (g_hang->count(job.seq)) d->hung = 1;
        double mb = 0;
        if (d->hung) {
            job.hang = 1;
            logf("fault job %llu: hang", (unsigned long long)job.seq);
        } else {
            if (faulted && g_skip_rows) logf("fault job %llu: skip rows %u", (unsigned long long)job.seq, g_skip_rows);
            if (faulted && g_corrupt) logf("fault job %llu: corrupt", (unsigned long long)job.seq);
            const TaskRec *tr = (const TaskRec *)(uintptr_t)jr[j].tasks;
            for (uint32_t ti = 0; ti < jr[j].ntasks; ti++) {
                TaskCtx c;
                c.d = d;
                c.job = &job;
                if (exec_task(&c, job.seq, ti, &tr[ti], faulted, &mb)) {
                    logf("fail job %llu task %u: %s", (unsigned long long)job.seq, ti, c.why.c_str());
                    fprintf(stderr, "npusim: job %llu task %u fails: %s\n", (unsigned long long)job.seq, ti,
                            c.why.c_str());
                    for (uint32_t h : job.out)
                        if (SimBuf *b = find_buf(d, h)) b->failed_by = job.seq;
                    break;
                }
            }
        }
        int64_t start = d->busy_until > t ? d->busy_until : t;
        job.done_ns = start + g_job_ns + (int64_t)(mb * (double)g_mb_ns);
        if (faulted && g_delay_ns) {
            job.done_ns += g_delay_ns;
            logf("fault job %llu: delay", (unsigned long long)job.seq);
        }
        d->busy_until = job.done_ns;
        d->jobs.push_back(job);
    }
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
            logf("close dev=%d live=%zu", d->slot, d->bufs.size());
            for (auto &p : d->bufs) buf_release(d, p.second);
            for (auto &mp : *g_maps)
                if (mp.dev_fd == fd) mp.dev_fd = -1;
            delete d;
            g_devs->erase(it);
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

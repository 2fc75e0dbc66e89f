#include "core/pool.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <type_traits>

#include "core/env.h"
#include "core/gguf.h"
#include "core/kernels.h"
#include "npu/job.h"
#include "npu/npuquant.h"

// The pool record.
//
// The job fields (fn, ctx, the row job's fields, n, chunk) are plain: the
// submitter writes them before it publishes the job's generation and leaves
// them alone until every worker has reported done; a worker reads them only
// after it has seen the new generation. `lock` guards only the two sleeper
// flags' hand-over to the condition variables (see "Waiting" below).
struct worker_pool {
    std::atomic<int32_t> n_threads{0}; // 0 until started, 1 when jobs run inline
    pthread_t threads[ORVEX_POOL_MAX_THREADS];
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t go = PTHREAD_COND_INITIALIZER;
    pthread_cond_t done_cond = PTHREAD_COND_INITIALIZER;
    std::atomic<uint32_t> generation{0}; // bumped once per job; wraps harmlessly
    std::atomic<int32_t> done{0};        // workers finished with the current job
    std::atomic<int32_t> sleepers{0};    // workers blocked (or about to block) on go
    std::atomic<int32_t> waiting{0};     // the submitter blocked (or about to) on done_cond
    std::atomic<int32_t> busy{0};        // a job is in flight
    // The workers plus the submitter outnumber the CPUs they may run on:
    // every step of a spin also yields the CPU.
    std::atomic<int32_t> crowded{0};
    // Until this time (CLOCK_MONOTONIC, ns) nobody spins: a spinning thread
    // of the pool lost its CPU to other work a moment ago.
    std::atomic<int64_t> calm_until{0};
    // Calm spells in a row that ended in another lost CPU: each doubles the
    // next one, so that a machine busy with other work is probed less often.
    std::atomic<int32_t> strikes{0};
    // The built-in row job: up to ORVEX_POOL_GROUP_MAX weights that share
    // the activation, their rows numbered one weight after the other
    // (weight k holds the job's rows [row_end[k - 1], row_end[k])).
    const gguf_tensor_info *weight[ORVEX_POOL_GROUP_MAX] = {};
    float *out[ORVEX_POOL_GROUP_MAX] = {};
    uint64_t row_end[ORVEX_POOL_GROUP_MAX] = {};
    int32_t n_weights = 0;
    npu_tensor *npu_weight = nullptr;  // set: rows go through npu_matvec
    const orvex_act *act = nullptr;
    // The current job.
    uint64_t n = 0;
    orvex_range_fn fn = nullptr;       // none: the built-in row job
    void *ctx = nullptr;
    std::atomic<uint64_t> next{0};     // dynamic mode: next item not handed out
    uint64_t chunk = 0;                // items per grab; 0: static shares
};

static_assert(std::is_unsigned_v<decltype(worker_pool::generation)::value_type>,
              "the generation must wrap, not overflow");

static worker_pool g_pool;

// Set on pool workers: a job submitted from inside a job runs inline.
static thread_local int t_pool_worker;
// The calling thread's worker index (see orvex_pool_worker_index).
static thread_local int32_t t_worker_index;

// One job as a worker sees it.
struct pool_job {
    orvex_range_fn fn;
    void *ctx;
    const gguf_tensor_info *weight[ORVEX_POOL_GROUP_MAX];
    float *out[ORVEX_POOL_GROUP_MAX];
    uint64_t row_end[ORVEX_POOL_GROUP_MAX];
    int32_t n_weights;
    npu_tensor *npu_weight;
    const orvex_act *act;
    uint64_t n;
    uint64_t chunk;
    int32_t n_threads;
};

static void run_chunk(const pool_job *job, uint64_t first, uint64_t count) {
    if (job->fn) {
        job->fn(job->ctx, (size_t)first, (size_t)count);
        return;
    }
    if (job->npu_weight) {
        npu_matvec(job->npu_weight, job->act, job->out[0], first, count);
        return;
    }
    // Each weight's part of [first, first + count), by the weight's own rows.
    const uint64_t end = first + count;
    uint64_t start = 0;
    for (int32_t k = 0; k < job->n_weights && start < end; k++) {
        const uint64_t stop = job->row_end[k];
        const uint64_t lo = first > start ? first : start;
        const uint64_t hi = end < stop ? end : stop;
        if (lo < hi) gguf_matvec(job->weight[k], job->act, job->out[k], lo - start, hi - lo);
        start = stop;
    }
}

// ---- Waiting ----
//
// Both sides first spin for a bounded time on an atomic (with the CPU's
// pause or yield hint), then block on their condition variable exactly as a
// plain condition-variable pool would. The fast path takes no lock:
//
// - The submitter writes the job fields, then stores the new generation with
//   release order; a worker that loads that generation with acquire order
//   (in its spin or under the lock) sees every job field written before it.
// - A worker increments done with a release read-modify-write after its
//   last write to the job's outputs; the submitter loads done with acquire
//   order, and the increments form one release sequence, so once it reads
//   n_threads every worker's outputs are visible to it.
//
// The hand-over to a blocked thread must not lose a wake-up. A worker about
// to block takes the lock, announces itself in `sleepers`, and loads the
// generation again before it waits; the submitter stores the generation and
// then loads `sleepers`. Each side puts a sequentially consistent fence
// between its store and its load. The two fences are ordered one way or the
// other: if the submitter's comes first, the worker's re-check sees the new
// generation and it does not wait; if the worker's comes first, the
// submitter sees the sleeper, takes the lock (which the worker holds until
// it is inside pthread_cond_wait) and broadcasts. With acquire and release
// alone, or with sequentially consistent loads and stores but no fence as
// some emulators translate them, the store and the later load may pass each
// other and both sides miss. The done side is the same with `waiting`, the
// done count and done_cond: the submitter announces itself and re-checks
// done under the lock; the worker that completes the count loads `waiting`
// after its increment and a fence, and signals under the lock only when the
// submitter sleeps.

// Spin budgets: long enough to cover the serial stretch between two jobs of
// a forward pass (a norm, a rope, an activation), short enough that an idle
// program stops burning its CPUs well within a millisecond.
static const int64_t k_worker_spin_ns = 200000;
static const int64_t k_submit_spin_ns = 200000;
// A gap this long between two looks of a spin means the thread lost its CPU.
static const int64_t k_gap_ns = 500000;
// After such a gap every wait of the pool blocks at once for this long,
// doubled for each such spell in a row, up to 32 times.
static const int64_t k_calm_ns = 50000000;
static const int32_t k_max_strikes = 5;

static inline void cpu_relax(void) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield" ::: "memory");
#endif
}

static inline int64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// Spins until ready() holds (true) or `budget_ns` has passed (false). Each
// step pauses; when the pool is crowded it also yields the CPU, so that a
// spinning thread makes way for the pool's thread that shares its CPU and
// has work to do.
//
// Spinning pays only while the pool's threads have their CPUs to
// themselves. When other work competes for them, a spinning thread is
// descheduled like any busy one and the job it is about to serve waits for
// it for a whole time slice, whereas a blocked thread that is woken gets a
// CPU at once. So a spin that finds a long gap between two of its looks (it
// lost its CPU meanwhile) gives up, and unless the pool is crowded (where
// the yields explain such gaps) no wait of the pool spins for the next
// k_calm_ns: they block exactly as a plain condition-variable pool does.
// A spell that is followed by another lost CPU doubles the next one; once
// the pool has spun through k_calm_ns without losing a CPU, the spells are
// short again.
template <class Ready>
static bool spin_until(Ready ready, int64_t budget_ns) {
    const bool crowded = g_pool.crowded.load(std::memory_order_relaxed) != 0;
    const int64_t start = now_ns();
    if (start < g_pool.calm_until.load(std::memory_order_relaxed)) return false;
    int64_t last = start;
    for (uint32_t i = 1;; i++) {
        cpu_relax();
        if (crowded) sched_yield();
        if (ready()) {
            if (g_pool.strikes.load(std::memory_order_relaxed) &&
                start - g_pool.calm_until.load(std::memory_order_relaxed) >= k_calm_ns)
                g_pool.strikes.store(0, std::memory_order_relaxed);
            return true;
        }
        if (crowded || (i & 15) == 0) {
            const int64_t t = now_ns();
            if (t - last >= k_gap_ns) {
                if (!crowded) {
                    const int32_t k = g_pool.strikes.load(std::memory_order_relaxed);
                    g_pool.calm_until.store(t + (k_calm_ns << k), std::memory_order_relaxed);
                    if (k < k_max_strikes) g_pool.strikes.store(k + 1, std::memory_order_relaxed);
                }
                return false;
            }
            // Out of budget, or another of the pool's threads lost its CPU.
            if (t - start >= budget_ns || t < g_pool.calm_until.load(std::memory_order_relaxed))
                return false;
            last = t;
        }
    }
}

// A worker's wait for the generation after `seen`; returns it.
static uint32_t wait_generation(uint32_t seen) {
    uint32_t g = g_pool.generation.load(std::memory_order_acquire);
    if (g != seen) return g;
    if (spin_until([&] { return (g = g_pool.generation.load(std::memory_order_acquire)) != seen; },
                   k_worker_spin_ns))
        return g;
    pthread_mutex_lock(&g_pool.lock);
    g_pool.sleepers.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    while ((g = g_pool.generation.load(std::memory_order_acquire)) == seen)
        pthread_cond_wait(&g_pool.go, &g_pool.lock);
    g_pool.sleepers.fetch_sub(1, std::memory_order_relaxed);
    pthread_mutex_unlock(&g_pool.lock);
    return g;
}

// The submitter's wait until all `threads` workers have reported done.
static void wait_done(int32_t threads) {
    auto all_done = [&] { return g_pool.done.load(std::memory_order_acquire) >= threads; };
    if (all_done() || spin_until(all_done, k_submit_spin_ns)) return;
    pthread_mutex_lock(&g_pool.lock);
    g_pool.waiting.store(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    while (g_pool.done.load(std::memory_order_acquire) < threads)
        pthread_cond_wait(&g_pool.done_cond, &g_pool.lock);
    g_pool.waiting.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&g_pool.lock);
}

static void *worker_main(void *arg) {
    const uint64_t index = (uint64_t)(uintptr_t)arg;
    t_pool_worker = 1;
    t_worker_index = (int32_t)index;
    // Workers are made before the first job, so the first generation to
    // serve is the one after 0.
    uint32_t seen = 0;
    for (;;) {
        seen = wait_generation(seen);
        pool_job job;
        job.fn = g_pool.fn;
        job.ctx = g_pool.ctx;
        job.n_weights = g_pool.n_weights;
        for (int32_t k = 0; k < ORVEX_POOL_GROUP_MAX; k++) {
            job.weight[k] = g_pool.weight[k];
            job.out[k] = g_pool.out[k];
            job.row_end[k] = g_pool.row_end[k];
        }
        job.npu_weight = g_pool.npu_weight;
        job.act = g_pool.act;
        job.n = g_pool.n;
        job.chunk = g_pool.chunk;
        job.n_threads = g_pool.n_threads.load(std::memory_order_relaxed);

        if (job.chunk) {
            for (;;) {
                uint64_t first = g_pool.next.fetch_add(job.chunk, std::memory_order_relaxed);
                if (first >= job.n) break;
                uint64_t left = job.n - first;
                run_chunk(&job, first, left < job.chunk ? left : job.chunk);
            }
        } else {
            uint64_t t = (uint64_t)job.n_threads;
            uint64_t share = job.n / t + (job.n % t != 0);
            uint64_t first;
            if (!__builtin_mul_overflow(index, share, &first) && first < job.n) {
                uint64_t left = job.n - first;
                run_chunk(&job, first, left < share ? left : share);
            }
        }

        // The last worker to finish wakes the submitter if it sleeps.
        if (g_pool.done.fetch_add(1, std::memory_order_release) + 1 == job.n_threads &&
            (std::atomic_thread_fence(std::memory_order_seq_cst),
             g_pool.waiting.load(std::memory_order_relaxed))) {
            pthread_mutex_lock(&g_pool.lock);
            pthread_cond_signal(&g_pool.done_cond);
            pthread_mutex_unlock(&g_pool.lock);
        }
    }
    return nullptr;
}

static int32_t g_pool_dynamic = -1;

// Items per grab for a job of n items: about four grabs per worker, rounded
// up to the grain; 0 selects static shares.
static uint64_t pool_chunk(uint64_t n, int32_t threads, uint64_t grain) {
    if (!orvex_env_first_byte_once(&g_pool_dynamic, "ORVEX_POOL_DYNAMIC", 1)) return 0;
    uint64_t t = (uint64_t)threads;
    // Every worker overshoots `next` by one grab at the end; a job so large
    // that this could wrap the counter takes static shares instead.
    if (n > UINT64_MAX / (t + 2)) return 0;
    if (grain == 0) grain = 1;
    uint64_t per = 4 * t;
    uint64_t c = n < per ? 1 : n / per;
    if (grain != 1) {
        uint64_t r = c % grain;
        if (r) c = c > UINT64_MAX - (grain - r) ? n : c + (grain - r);
    }
    return c < n ? c : n;
}

// The fields of a job besides its size: a range function and its context,
// or the built-in row job's weights, outputs and activation.
struct pool_work {
    orvex_range_fn fn;
    void *ctx;
    const gguf_tensor_info *const *weight;
    float *const *out;
    const uint64_t *row_end;
    int32_t n_weights;
    npu_tensor *npu_weight;
    const orvex_act *act;
};

static void pool_run(const pool_work *w, uint64_t n, uint64_t grain) {
    int32_t threads = g_pool.n_threads.load(std::memory_order_relaxed);
    pool_job inline_job;
    inline_job.fn = w->fn;
    inline_job.ctx = w->ctx;
    inline_job.n_weights = w->n_weights;
    for (int32_t k = 0; k < ORVEX_POOL_GROUP_MAX; k++) {
        inline_job.weight[k] = k < w->n_weights ? w->weight[k] : nullptr;
        inline_job.out[k] = k < w->n_weights ? w->out[k] : nullptr;
        inline_job.row_end[k] = k < w->n_weights ? w->row_end[k] : 0;
    }
    inline_job.npu_weight = w->npu_weight;
    inline_job.act = w->act;
    inline_job.n = n;
    inline_job.chunk = 0;
    inline_job.n_threads = 1;
    if (threads < 2 || t_pool_worker) {
        // A worker keeps its own index; a caller running inline takes the
        // slot after the workers' (0 without workers).
        if (!t_pool_worker) t_worker_index = threads < 2 ? 0 : threads;
        run_chunk(&inline_job, 0, n);
        return;
    }
    if (n == 0) return;
    if (g_pool.busy.exchange(1, std::memory_order_acquire)) {
        // Another thread's job is in flight: do this one here.
        t_worker_index = threads;
        run_chunk(&inline_job, 0, n);
        return;
    }
    g_pool.fn = w->fn;
    g_pool.ctx = w->ctx;
    g_pool.n_weights = inline_job.n_weights;
    for (int32_t k = 0; k < ORVEX_POOL_GROUP_MAX; k++) {
        g_pool.weight[k] = inline_job.weight[k];
        g_pool.out[k] = inline_job.out[k];
        g_pool.row_end[k] = inline_job.row_end[k];
    }
    g_pool.npu_weight = w->npu_weight;
    g_pool.act = w->act;
    g_pool.n = n;
    g_pool.next.store(0, std::memory_order_relaxed);
    g_pool.done.store(0, std::memory_order_relaxed);
    g_pool.chunk = pool_chunk(n, threads, grain);
    // Publish (release, see "Waiting"), then wake the workers that sleep.
    g_pool.generation.store(g_pool.generation.load(std::memory_order_relaxed) + 1,
                            std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (g_pool.sleepers.load(std::memory_order_relaxed) > 0) {
        pthread_mutex_lock(&g_pool.lock);
        pthread_cond_broadcast(&g_pool.go);
        pthread_mutex_unlock(&g_pool.lock);
    }
    wait_done(threads);
    g_pool.fn = nullptr;
    g_pool.ctx = nullptr;
    for (int32_t k = 0; k < ORVEX_POOL_GROUP_MAX; k++) {
        g_pool.weight[k] = nullptr;
        g_pool.out[k] = nullptr;
    }
    g_pool.n_weights = 0;
    g_pool.npu_weight = nullptr;
    g_pool.act = nullptr;
    g_pool.busy.store(0, std::memory_order_release);
}

static void pool_run_fn(orvex_range_fn fn, void *ctx, uint64_t n, uint64_t grain) {
    pool_work w = {fn, ctx, nullptr, nullptr, nullptr, 0, nullptr, nullptr};
    pool_run(&w, n, grain);
}

void orvex_parallel_for(orvex_range_fn fn, void *ctx, size_t n) {
    pool_run_fn(fn, ctx, n, 1);
}

void orvex_parallel_for_grain(orvex_range_fn fn, void *ctx, size_t n, size_t grain) {
    pool_run_fn(fn, ctx, n, grain);
}

// Rows of a tensor for a row job; false (with a message) when they overflow.
static bool job_rows(const gguf_tensor_info *w, uint64_t *rows) {
    uint64_t r = w->extent[1];
    if (__builtin_mul_overflow(r, w->extent[2], &r) || __builtin_mul_overflow(r, w->extent[3], &r)) {
        fprintf(stderr, "orvex: %s has too many rows for a row job\n", w->name);
        return false;
    }
    *rows = r;
    return true;
}

int orvex_pool_matvec(const gguf_tensor_info *w, const orvex_act *act, float *out) {
    return orvex_pool_matvec_group(&w, &out, 1, act);
}

int orvex_pool_matvec_group(const gguf_tensor_info *const *w, float *const *out, int count,
                            const orvex_act *act) {
    bool given = w && out && act && count >= 1 && count <= ORVEX_POOL_GROUP_MAX;
    for (int k = 0; given && k < count; k++) given = w[k] && out[k];
    if (!given) {
        fprintf(stderr, "orvex: row job without a weight, an activation or an output\n");
        return -1;
    }
    uint64_t row_end[ORVEX_POOL_GROUP_MAX];
    uint64_t total = 0;
    for (int k = 0; k < count; k++) {
        uint64_t rows;
        if (!job_rows(w[k], &rows)) return -1;
        if (__builtin_add_overflow(total, rows, &total)) {
            fprintf(stderr, "orvex: %s has too many rows for a row job\n", w[k]->name);
            return -1;
        }
        row_end[k] = total;
    }
    pool_work job = {nullptr, nullptr, w, out, row_end, count, nullptr, act};
    pool_run(&job, total, 1);
    return 0;
}

int orvex_pool_npu_matvec(npu_tensor *t, const orvex_act *act, float *out) {
    if (!t || !act || !out) {
        fprintf(stderr, "orvex: row job without a weight, an activation or an output\n");
        return -1;
    }
    const gguf_tensor_info *none[1] = {nullptr};
    float *outs[1] = {out};
    uint64_t end[1] = {t->rows};
    pool_work job = {nullptr, nullptr, none, outs, end, 1, t, act};
    pool_run(&job, t->rows, 1);
    return 0;
}

int orvex_pool_worker_index(void) { return t_worker_index; }

int orvex_pool_worker_slots(void) {
    int32_t t = g_pool.n_threads.load(std::memory_order_relaxed);
    return t < 2 ? 1 : t + 1;
}

int orvex_threads(void) {
    int32_t t = g_pool.n_threads.load(std::memory_order_relaxed);
    return t ? t : 1;
}

// ---- Pool sizing ----

static double g_barrier_us = -1.0;

double orvex_pool_barrier_us(void) {
    double v = orvex_once_get_f64(&g_barrier_us);
    if (v < 0) {
        const char *e = getenv("ORVEX_POOL_BARRIER_US");
        if (!e || !*e) v = 50.0;
        else v = strtod(e, nullptr);
        if (v < 0) v = 0.0;
        orvex_once_set_f64(&g_barrier_us, v);
    }
    return v;
}

uint64_t orvex_pool_min(int threads, double items_per_us) {
    if (threads < 2 || !(items_per_us > 0)) return UINT64_MAX;
    double v = orvex_pool_barrier_us() * items_per_us / (1.0 - 1.0 / threads);
    // A barrier of NaN or infinity (or a product past 2^64) never pools.
    if (v != v || v >= 18446744073709551616.0) return UINT64_MAX;
    if (v <= 0) return 0;
    return (uint64_t)v;
}

// ---- CPU placement ----

static char g_sysfs_root[512];
static std::atomic<int32_t> g_pinned_cpu{-1};
static cpu_set_t g_cpus_inherited;
static int g_cpus_autopinned;

int orvex_sysfs_root_set(const char *root) {
    if (!root) root = "";
    size_t len = strlen(root);
    if (len >= sizeof g_sysfs_root) return -1;
    memcpy(g_sysfs_root, root, len + 1);
    return 0;
}

static int cpufreq_path(char *buf, size_t cap, int cpu, const char *leaf) {
    int k = snprintf(buf, cap, "%s/sys/devices/system/cpu/cpu%d/cpufreq/%s", g_sysfs_root, cpu, leaf);
    return k > 0 && (size_t)k < cap ? 0 : -1;
}

// The first line of a cpufreq file (at most cap - 1 bytes, newline
// removed); "" when it cannot be read.
static void read_line(int cpu, const char *leaf, char *buf, size_t cap) {
    char path[640];
    buf[0] = 0;
    if (cpufreq_path(path, sizeof path, cpu, leaf)) return;
    FILE *f = fopen(path, "re");
    if (!f) return;
    if (!fgets(buf, (int)cap, f)) buf[0] = 0;
    fclose(f);
    char *nl = strchr(buf, '\n');
    if (nl) *nl = 0;
}

// A cpufreq file holding one integer: 0 when it does not open or its first
// word is not a number.
static long read_number(int cpu, const char *leaf) {
    char line[64];
    read_line(cpu, leaf, line, sizeof line);
    char *end = nullptr;
    long v = strtol(line, &end, 10);
    return end == line ? 0 : v;
}

int orvex_cpus_parse(const char *text, cpu_set_t *mask) {
    CPU_ZERO(mask);
    const char *p = text;
    while (p && *p) {
        char *end = nullptr;
        long first = strtol(p, &end, 10);
        if (end == p) break;
        long last = first;
        p = end;
        if (*p == '-') {
            const char *q = p + 1;
            last = strtol(q, &end, 10);
            if (end == q) break;  // "3-" with no end: nothing more is taken
            p = end;
        }
        if (last > CPU_SETSIZE - 1) last = CPU_SETSIZE - 1;
        for (long c = first < 0 ? 0 : first; c <= last; c++) CPU_SET((int)c, mask);
        while (*p == ',' || *p == ' ') p++;
    }
    return CPU_COUNT(mask);
}

// The allowed CPUs with the highest cpuinfo_max_freq, when they are fewer
// than all allowed CPUs; 0 (and an empty mask) otherwise.
static int cpus_fastest_cluster(cpu_set_t *mask) {
    CPU_ZERO(mask);
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed)) return 0;
    static long max_freq[CPU_SETSIZE];
    long best = 0;
    for (int c = 0; c < CPU_SETSIZE; c++) {
        max_freq[c] = CPU_ISSET(c, &allowed) ? read_number(c, "cpuinfo_max_freq") : 0;
        if (max_freq[c] > best) best = max_freq[c];
    }
    if (best <= 0) return 0;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &allowed) && max_freq[c] == best) CPU_SET(c, mask);
    int count = CPU_COUNT(mask);
    if (count == CPU_COUNT(&allowed)) {
        CPU_ZERO(mask);
        return 0;
    }
    return count;
}

// Records the lowest CPU of the mask as the pinned one and says what its
// governor and clock are.
static void cpu_clock_report(const cpu_set_t *mask) {
    int cpu = -1;
    for (int c = 0; c < CPU_SETSIZE && cpu < 0; c++)
        if (CPU_ISSET(c, mask)) cpu = c;
    if (cpu < 0) return;
    g_pinned_cpu.store(cpu, std::memory_order_relaxed);
    char governor[32];
    read_line(cpu, "scaling_governor", governor, sizeof governor);
    long khz = read_number(cpu, "scaling_cur_freq");
    if (!governor[0] && khz == 0) return;
    if (orvex_diag())
        fprintf(stderr, "orvex: cpu%d governor %s, %ld MHz idle\n", cpu,
                governor[0] ? governor : "(unknown)", khz / 1000);
}

long orvex_cpu_mhz(void) {
    int cpu = g_pinned_cpu.load(std::memory_order_relaxed);
    if (cpu < 0) return 0;
    return read_number(cpu, "scaling_cur_freq") / 1000;
}

// Pins the calling thread by ORVEX_CPUS or to the fastest cluster. Returns
// 1 when ORVEX_CPUS is "off" (no placement at all), else 0.
static int place_caller(void) {
    const char *cpus = getenv("ORVEX_CPUS");
    if (cpus && !strcmp(cpus, "off")) return 1;
    if (cpus && *cpus) {
        cpu_set_t mask;
        int k = orvex_cpus_parse(cpus, &mask);
        if (k > 0) {
            if (pthread_setaffinity_np(pthread_self(), sizeof mask, &mask) != 0)
                fprintf(stderr, "orvex: ORVEX_CPUS=%s did not apply\n", cpus);
            else if (orvex_diag())
                fprintf(stderr, "orvex: pinned to CPUs %s, %d of them\n", cpus, k);
        }
        cpu_clock_report(&mask);
        return 0;
    }
    if (!orvex_env_flag("ORVEX_AFFINITY", 1)) return 0;
    cpu_set_t fast;
    int k = cpus_fastest_cluster(&fast);
    if (k <= 0) return 0;
    if (pthread_getaffinity_np(pthread_self(), sizeof g_cpus_inherited, &g_cpus_inherited) != 0)
        CPU_ZERO(&g_cpus_inherited);
    if (pthread_setaffinity_np(pthread_self(), sizeof fast, &fast) != 0) {
        if (orvex_diag()) fprintf(stderr, "orvex: could not pin to the fast cluster\n");
        return 0;
    }
    if (orvex_diag())
        fprintf(stderr,
                "orvex: this thread on the fastest cluster, %d CPUs (ORVEX_AFFINITY=0 to leave it to "
                "the scheduler)\n",
                k);
    g_cpus_autopinned = 1;
    cpu_clock_report(&fast);
    return 0;
}

// Puts the workers on ORVEX_POOL_CPUS, or back on the caller's mask from
// before an automatic pin.
static void place_workers(int32_t count) {
    const char *cpus = getenv("ORVEX_POOL_CPUS");
    if (cpus && *cpus) {
        cpu_set_t mask;
        int k = orvex_cpus_parse(cpus, &mask);
        if (k == 0) return;
        int failed = 0;
        for (int32_t i = 0; i < count; i++)
            if (pthread_setaffinity_np(g_pool.threads[i], sizeof mask, &mask) != 0) failed = 1;
        if (failed)
            fprintf(stderr, "orvex: ORVEX_POOL_CPUS=%s did not apply\n", cpus);
        else if (orvex_diag())
            fprintf(stderr, "orvex: the pool's %d threads on CPUs %s, %d of them\n", count, cpus, k);
        return;
    }
    int inherited = CPU_COUNT(&g_cpus_inherited);
    if (!g_cpus_autopinned || inherited == 0) return;
    int failed = 0;
    for (int32_t i = 0; i < count; i++)
        if (pthread_setaffinity_np(g_pool.threads[i], sizeof g_cpus_inherited, &g_cpus_inherited) != 0)
            failed = 1;
    if (failed)
        fprintf(stderr, "orvex: the pool kept the caller's narrowed mask\n");
    else if (orvex_diag())
        fprintf(stderr, "orvex: the pool's %d threads back on all %d CPUs\n", count, inherited);
}

// The CPUs the submitting thread and the workers may run on together (the
// online count when a mask cannot be read).
static int usable_cpus(void) {
    cpu_set_t all, worker;
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (pthread_getaffinity_np(pthread_self(), sizeof all, &all) != 0 ||
        pthread_getaffinity_np(g_pool.threads[0], sizeof worker, &worker) != 0)
        return online > 0 ? (int)online : 1;
    CPU_OR(&all, &all, &worker);
    return CPU_COUNT(&all);
}

static pthread_mutex_t g_start_lock = PTHREAD_MUTEX_INITIALIZER;

static int32_t clamp_threads(long t) {
    return t > ORVEX_POOL_MAX_THREADS ? ORVEX_POOL_MAX_THREADS : (int32_t)t;
}

int orvex_threads_start(int n) {
    pthread_mutex_lock(&g_start_lock);
    int32_t have = g_pool.n_threads.load(std::memory_order_relaxed);
    if (have != 0) {
        pthread_mutex_unlock(&g_start_lock);
        return have;
    }
    int placement_off = place_caller();

    int32_t want = 1;
    long env_threads = 0;
    if (n > 0) {
        want = clamp_threads(n);
    } else if (orvex_env_long("ORVEX_THREADS", 10, &env_threads) && env_threads > 0) {
        want = clamp_threads(env_threads);
    } else {
        long online = sysconf(_SC_NPROCESSORS_ONLN);
        if (online > 0) want = clamp_threads(online);
    }

    int32_t made = 0;
    if (want > 1) {
        for (int32_t i = 0; i < want; i++) {
            if (pthread_create(&g_pool.threads[i], nullptr, worker_main, (void *)(uintptr_t)i) != 0)
                break;
            made++;
        }
        if (made < want)
            fprintf(stderr, "orvex: could start only %d of %d pool threads\n", made, want);
    }
    // Fewer than two workers: every job runs on the caller (a lone worker
    // that did start just waits for a job that never comes).
    int32_t threads = made >= 2 ? made : 1;
    pthread_mutex_lock(&g_pool.lock);
    g_pool.n_threads.store(threads, std::memory_order_relaxed);
    pthread_mutex_unlock(&g_pool.lock);
    if (threads > 1 && !placement_off) place_workers(threads);
    if (threads > 1) g_pool.crowded.store(threads + 1 > usable_cpus(), std::memory_order_relaxed);
    pthread_mutex_unlock(&g_start_lock);
    return threads;
}

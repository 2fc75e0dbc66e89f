#include "core/pool.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <type_traits>

#include "core/env.h"
#include "core/gguf.h"
#include "core/kernels.h"
#include "npu/job.h"
#include "npu/npuquant.h"

// The pool record. Everything but n_threads and next is guarded by lock;
// a worker reads the job fields only after it has seen a new generation
// under the lock, and the submitter leaves them alone until every worker
// has reported done.
struct worker_pool {
    std::atomic<int32_t> n_threads{0}; // 0 until started, 1 when jobs run inline
    pthread_t threads[ORVEX_POOL_MAX_THREADS];
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t go = PTHREAD_COND_INITIALIZER;
    pthread_cond_t done_cond = PTHREAD_COND_INITIALIZER;
    uint32_t generation = 0;           // bumped once per job; wraps harmlessly
    int32_t done = 0;                  // workers finished with the current job
    int32_t busy = 0;                  // a job is in flight
    // The built-in row job.
    const gguf_tensor_info *weight = nullptr;
    npu_tensor *npu_weight = nullptr;  // set: rows go through npu_matvec
    const orvex_act *act = nullptr;
    float *out = nullptr;
    // The current job.
    uint64_t n = 0;
    orvex_range_fn fn = nullptr;       // none: the built-in row job
    void *ctx = nullptr;
    std::atomic<uint64_t> next{0};     // dynamic mode: next item not handed out
    uint64_t chunk = 0;                // items per grab; 0: static shares
};

static_assert(std::is_unsigned_v<decltype(worker_pool::generation)>,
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
    const gguf_tensor_info *weight;
    npu_tensor *npu_weight;
    const orvex_act *act;
    float *out;
    uint64_t n;
    uint64_t chunk;
    int32_t n_threads;
};

static void run_chunk(const pool_job *job, uint64_t first, uint64_t count) {
    if (job->fn) {
        job->fn(job->ctx, (size_t)first, (size_t)count);
        return;
    }
    if (job->npu_weight) npu_matvec(job->npu_weight, job->act, job->out, first, count);
    else gguf_matvec(job->weight, job->act, job->out, first, count);
}

static void *worker_main(void *arg) {
    const uint64_t index = (uint64_t)(uintptr_t)arg;
    t_pool_worker = 1;
    t_worker_index = (int32_t)index;
    // Workers are made before the first job, so the first generation to
    // serve is the one after 0.
    uint32_t seen = 0;
    for (;;) {
        pthread_mutex_lock(&g_pool.lock);
        while (g_pool.generation == seen) pthread_cond_wait(&g_pool.go, &g_pool.lock);
        seen = g_pool.generation;
        pool_job job;
        job.fn = g_pool.fn;
        job.ctx = g_pool.ctx;
        job.weight = g_pool.weight;
        job.npu_weight = g_pool.npu_weight;
        job.act = g_pool.act;
        job.out = g_pool.out;
        job.n = g_pool.n;
        job.chunk = g_pool.chunk;
        job.n_threads = g_pool.n_threads.load(std::memory_order_relaxed);
        pthread_mutex_unlock(&g_pool.lock);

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

        pthread_mutex_lock(&g_pool.lock);
        if (++g_pool.done == job.n_threads) pthread_cond_signal(&g_pool.done_cond);
        pthread_mutex_unlock(&g_pool.lock);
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

static void pool_run(orvex_range_fn fn, void *ctx, uint64_t n, uint64_t grain,
                     const gguf_tensor_info *weight, const orvex_act *act, float *out,
                     npu_tensor *npu_weight = nullptr) {
    int32_t threads = g_pool.n_threads.load(std::memory_order_relaxed);
    pool_job inline_job = {fn, ctx, weight, npu_weight, act, out, n, 0, 1};
    if (threads < 2 || t_pool_worker) {
        // A worker keeps its own index; a caller running inline takes the
        // slot after the workers' (0 without workers).
        if (!t_pool_worker) t_worker_index = threads < 2 ? 0 : threads;
        run_chunk(&inline_job, 0, n);
        return;
    }
    if (n == 0) return;
    pthread_mutex_lock(&g_pool.lock);
    if (g_pool.busy) {
        // Another thread's job is in flight: do this one here.
        pthread_mutex_unlock(&g_pool.lock);
        t_worker_index = threads;
        run_chunk(&inline_job, 0, n);
        return;
    }
    g_pool.busy = 1;
    g_pool.fn = fn;
    g_pool.ctx = ctx;
    g_pool.weight = weight;
    g_pool.npu_weight = npu_weight;
    g_pool.act = act;
    g_pool.out = out;
    g_pool.n = n;
    g_pool.next.store(0, std::memory_order_relaxed);
    g_pool.done = 0;
    g_pool.chunk = pool_chunk(n, threads, grain);
    g_pool.generation++;
    pthread_cond_broadcast(&g_pool.go);
    while (g_pool.done < threads) pthread_cond_wait(&g_pool.done_cond, &g_pool.lock);
    g_pool.fn = nullptr;
    g_pool.ctx = nullptr;
    g_pool.weight = nullptr;
    g_pool.npu_weight = nullptr;
    g_pool.act = nullptr;
    g_pool.out = nullptr;
    g_pool.busy = 0;
    pthread_mutex_unlock(&g_pool.lock);
}

void orvex_parallel_for(orvex_range_fn fn, void *ctx, size_t n) {
    pool_run(fn, ctx, n, 1, nullptr, nullptr, nullptr);
}

void orvex_parallel_for_grain(orvex_range_fn fn, void *ctx, size_t n, size_t grain) {
    pool_run(fn, ctx, n, grain, nullptr, nullptr, nullptr);
}

int orvex_pool_matvec(const gguf_tensor_info *w, const orvex_act *act, float *out) {
    if (!w || !act || !out) {
        fprintf(stderr, "orvex: row job without a weight, an activation or an output\n");
        return -1;
    }
    uint64_t rows = w->extent[1];
    if (__builtin_mul_overflow(rows, w->extent[2], &rows) ||
        __builtin_mul_overflow(rows, w->extent[3], &rows)) {
        fprintf(stderr, "orvex: %s has too many rows for a row job\n", w->name);
        return -1;
    }
    pool_run(nullptr, nullptr, rows, 1, w, act, out);
    return 0;
}

int orvex_pool_npu_matvec(npu_tensor *t, const orvex_act *act, float *out) {
    if (!t || !act || !out) {
        fprintf(stderr, "orvex: row job without a weight, an activation or an output\n");
        return -1;
    }
    pool_run(nullptr, nullptr, t->rows, 1, nullptr, act, out, t);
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
    pthread_mutex_unlock(&g_start_lock);
    return threads;
}

// The worker pool, its sizing rule and CPU placement. The pool starts once
// per process and its switches are read once, so nearly every case runs in
// a child process of its own (PoolChild.Run, selected by ORVEX_TEST_CASE)
// that prints "@key=value" lines for the parent to check.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/gguf.h"
#include "core/kernels.h"
#include "core/pool.h"
#include "npu/job.h"
#include "support/testutil.h"

using namespace orvex_test;

// ---- A pthread_create that can be told to fail ----
//
// With ORVEX_TEST_CREATE_LIMIT=k in the environment, the first k thread
// creations succeed and the later ones fail with EAGAIN; without it every
// call goes to the C library's (or a sanitizer's) pthread_create. It also
// counts the threads the process made (a sanitizer's or an emulator's own
// threads do not pass through here).
static std::atomic<long> g_creates{0};

// A refused call leaves the count alone, so once the limit is reached every later call is refused
// as well. Only creations that succeed are counted, which lets child_threads compare the count
// before and after the pool starts.
extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                              void *(*start)(void *), void *arg) {
    typedef int (*create_fn)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    // RTLD_NEXT asks for the next definition after this one in the search order. Calling
    // pthread_create by name here would come straight back into this function and recurse without
    // end.
    static create_fn real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
    // The limit is read once, at the first creation in the process. Unset gives -1, which the test
    // below treats as no limit, while 0 is a real limit that refuses even the first thread.
    static long limit = [] {
        const char *e = getenv("ORVEX_TEST_CREATE_LIMIT");
        return e ? strtol(e, nullptr, 10) : -1L;
    }();
    // With a limit of 2 the first two creations see counts 0 and 1 and go through; the third sees
    // 2 and gets EAGAIN. The error is the return value, as for all pthread calls, and errno is not
    // touched.
    if (limit >= 0 && g_creates.load() >= limit) return EAGAIN;
    int rc = real(thread, attr, start, arg);
    if (rc == 0) g_creates++;
    return rc;
}

// With ORVEX_TEST_AFFINITY_FAIL=self, setting the calling thread's own
// affinity fails; with "others", setting any other thread's fails.
extern "C" int pthread_setaffinity_np(pthread_t thread, size_t size, const cpu_set_t *mask) {
    typedef int (*set_fn)(pthread_t, size_t, const cpu_set_t *);
    static set_fn real = (set_fn)dlsym(RTLD_NEXT, "pthread_setaffinity_np");
    // Unlike the creation limit, this variable is looked up on every call. Any value other than
    // the two names falls through to the real function.
    const char *fail = getenv("ORVEX_TEST_AFFINITY_FAIL");
    if (fail) {
        // The pool's pin of its caller arrives here with the caller's own handle, and a change
        // made to a worker from outside arrives with another one. Comparing handles lets a case
        // fail one kind and leave the other working.
        bool self = pthread_equal(thread, pthread_self());
        if ((!strcmp(fail, "self") && self) || (!strcmp(fail, "others") && !self)) return EINVAL;
    }
    return real(thread, size, mask);
}

// ---- Helpers shared by parent and child ----

static pid_t my_tid() { return gettid(); }

static std::string cpus_text(const std::vector<int> &cpus) {
    std::string s;
    // Sixteen bytes hold the longest piece: a comma, a sign, ten digits and the terminator make
    // 13.
    char num[16];
    for (int c : cpus) {
        snprintf(num, sizeof num, s.empty() ? "%d" : ",%d", c);
        s.append(num);
    }
    return s;
}

// The scan goes upwards from CPU 0, so equal masks give equal text, and the tests can compare sets
// as strings such as "0,1,6".
static std::string mask_text(const cpu_set_t &m) {
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &m)) cpus.push_back(c);
    return cpus_text(cpus);
}

// A plain comma-separated list of CPU numbers (the test's own format).
static cpu_set_t mask_of(const char *list) {
    cpu_set_t m;
    CPU_ZERO(&m);
    // Each turn reads one number and steps over one comma. For "0,2" strtol stops at the comma, p
    // moves to the 2, and the next turn stops at the end of the text.
    for (const char *p = list; p && *p;) {
        char *end;
        long c = strtol(p, &end, 10);
        // Without this exit, text with no digits would leave p where it is and the loop would
        // never end.
        if (end == p) break;
        CPU_SET((int)c, &m);
        p = *end == ',' ? end + 1 : end;
    }
    return m;
}

// On failure the list is empty, so the placement tests that need certain CPUs skip instead of
// running with wrong numbers.
static std::vector<int> allowed_cpus() {
    cpu_set_t m;
    std::vector<int> v;
    if (sched_getaffinity(0, sizeof m, &m)) return v;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &m)) v.push_back(c);
    return v;
}

// Repeated keys keep all their values in printed order; the "worker" and "min" checks depend on
// that. Lines without a leading @, such as the test framework's own progress output, are ignored.
static std::map<std::string, std::vector<std::string>> at_lines(const std::string &out) {
    std::map<std::string, std::vector<std::string>> m;
    size_t p = 0;
    while (p < out.size()) {
        size_t q = out.find('\n', p);
        // A last line without a newline is still taken: its end is set to the end of the text, and
        // p then moves past it and stops the loop.
        if (q == std::string::npos) q = out.size();
        std::string line = out.substr(p, q - p);
        if (line.size() > 1 && line[0] == '@') {
            size_t eq = line.find('=');
            // The split is at the first '=', so a value may hold further ones. "@main=0,1" becomes
            // key "main" with value "0,1".
            if (eq != std::string::npos) m[line.substr(1, eq - 1)].push_back(line.substr(eq + 1));
        }
        p = q + 1;
    }
    return m;
}

// A key that is absent, or printed twice, gives a marker text that no expected value equals, so a
// plain string comparison also catches a child that skipped a line or printed it again.
static std::string one(const std::map<std::string, std::vector<std::string>> &m, const std::string &k) {
    auto it = m.find(k);
    if (it == m.end() || it->second.size() != 1) return "<missing or repeated>";
    return it->second[0];
}

// Environment for a child: placement left alone unless a case asks for it.
static EnvList child_env(const char *which, EnvList extra) {
    EnvList e = {{"ORVEX_TEST_CASE", which},      {"ORVEX_CPUS", ORVEX_UNSET},
                 {"ORVEX_POOL_CPUS", ORVEX_UNSET}, {"ORVEX_AFFINITY", "0"},
                 {"ORVEX_THREADS", ORVEX_UNSET},   {"ORVEX_POOL_DYNAMIC", ORVEX_UNSET},
                 {"ORVEX_POOL_BARRIER_US", ORVEX_UNSET}};
    // An extra entry replaces an earlier one of the same name instead of standing beside it. The
    // search covers entries already added, so if a name comes twice in extra the later one wins;
    // the placement cases use this to override their own ORVEX_AFFINITY and ORVEX_THREADS.
    for (auto &kv : extra) {
        bool replaced = false;
        for (auto &have : e)
            if (have.first == kv.first) {
                have.second = kv.second;
                replaced = true;
            }
        if (!replaced) e.push_back(kv);
    }
    return e;
}

// The case name travels in ORVEX_TEST_CASE, so a new child case needs an entry in the table of
// PoolChild.Run as well as a call here.
static RunResult child(const char *which, EnvList extra) {
    return run_self("PoolChild.Run", child_env(which, std::move(extra)));
}

// ---- Recording range functions ----

struct Call {
    // One entry for each time the pool called the range function. The kernel thread id tells a
    // chunk run by a worker from one run inline by the submitter.
    uint64_t first, count;
    pid_t tid;
};

// The mutex guards calls, which grows. The hits vector must have its full size before the job is
// submitted; workers write it without the lock because their ranges are meant to be disjoint, and
// an item run twice or not at all shows as a count other than 1.
struct Recorder {
    std::mutex m;
    std::vector<Call> calls;
    std::vector<int> hits;
};

static void record_fn(void *ctx, size_t first, size_t count) {
    Recorder *r = (Recorder *)ctx;
    // The counting is done before the lock is taken, so the workers stay parallel. A call with
    // count 0 skips this loop but is still recorded below, which is how the tests see the single
    // inline call for an empty job.
    for (size_t i = first; i < first + count; i++) r->hits[i]++;
    std::lock_guard<std::mutex> g(r->m);
    r->calls.push_back({first, count, my_tid()});
}

// The chunk a dynamic job of n items should use, from the sizing rule:
// n / (4 x threads) (1 below 4 x threads) rounded up to the grain; no chunk
// can be longer than the job.
static uint64_t want_chunk(uint64_t n, int threads, uint64_t grain) {
    // The arithmetic is 128 bits wide because the grain can be UINT64_MAX: adding g - 1 in the
    // rounding step would wrap in 64 bits.
    unsigned __int128 per = 4 * (unsigned __int128)threads;
    unsigned __int128 c = n < per ? 1 : n / per;
    unsigned __int128 g = grain ? grain : 1;
    // Rounds up to a multiple of the grain. For 1000 items, 4 threads and grain 8: 1000 / 16 is
    // 62, and (62 + 7) / 8 * 8 is 64.
    if (g != 1) c = (c + g - 1) / g * g;
    // A grain larger than the job ends here: 100 items with grain 1000 give a rounded chunk of
    // 1000, which is cut to 100, so the whole job is one chunk.
    return c < n ? (uint64_t)c : n;
}

// ---- Child cases ----

// Every item exactly once and the chunk boundaries of the mode, over a table
// of sizes and grains.
// The items case's own deadline: a job that never ends (a lost wake-up)
// ends the child with this status and a line saying so, long before the
// test runner's timeout.
#define ITEMS_HUNG_STATUS 3

static void child_items() {
    const int deadline_s = under_emulator() ? 300 : 20;
    // The watchdog is detached because nobody joins it when the case ends in time; it then goes
    // away with the process. It must start before the first job, since a hung job leaves the main
    // thread blocked and unable to check the time itself.
    std::thread([deadline_s] {
        std::this_thread::sleep_for(std::chrono::seconds(deadline_s));
        fprintf(stderr, "the items case did not finish within %d s\n", deadline_s);
        // _exit ends the whole process from this thread at once, without running destructors or
        // exit handlers, which could themselves wait on the stuck pool.
        _exit(ITEMS_HUNG_STATUS);
    }).detach();
    const int want_threads = atoi(getenv("ORVEX_TEST_T"));
    const bool dynamic = atoi(getenv("ORVEX_TEST_DYNAMIC")) != 0;
    // Until the pool is started the count reads 1. The start is called with 0, so the number must
    // come from ORVEX_THREADS.
    ASSERT_EQ(orvex_threads(), 1);
    ASSERT_EQ(orvex_threads_start(0), want_threads);
    ASSERT_EQ(orvex_threads(), want_threads);
    const pid_t me = my_tid();
    // The sizes straddle the points where the rules change: 4 x threads is 16 for four threads and
    // 32 for eight, and 64 is also one of the grains. Zero comes first, so the empty jobs all run
    // before the first job with items.
    const uint64_t sizes[] = {0, 1, 2, 3, 7, 10, 15, 16, 17, 31, 32, 33, 63, 64, 65,
                              100, 1000, 1001, 4096, 100003, 262147};
    // Grain 0 must act like 1. The three largest grains exceed every size in the table, so each
    // gives one chunk over the whole job, and they also show whether rounding up to the grain
    // overflows.
    const uint64_t grains[] = {0, 1, 2, 3, 4, 8, 64, 1000, 1ull << 40, 1ull << 63, UINT64_MAX};
    int job = 0;
    for (uint64_t n : sizes) {
        for (uint64_t grain : grains) {
            SCOPED_TRACE("n " + std::to_string(n) + " grain " + std::to_string(grain));
            Recorder r;
            r.hits.assign(n, 0);
            // Even sizes with grain 1 go through the plain entry point. They face the same checks
            // as the rest, so orvex_parallel_for is held to the behaviour of grain 1.
            if (grain == 1 && n % 2 == 0) orvex_parallel_for(record_fn, &r, n);
            else orvex_parallel_for_grain(record_fn, &r, n, grain);
            // The counter moves only for jobs with items, because the test of n comes first and
            // cuts the rest off. The environment is therefore changed once, right after the first
            // such job, and all later jobs must still follow the original mode.
            if (n > 0 && job++ == 0) {
                // The mode is read once, at the first job with items: a
                // later change of the environment is not seen.
                setenv("ORVEX_POOL_DYNAMIC", dynamic ? "0" : "1", 1);
            }
            // Reading the counts without a lock relies on the job being complete when the call
            // returns.
            for (uint64_t i = 0; i < n; i++) ASSERT_EQ(r.hits[i], 1) << "item " << i;
            // Workers record their chunks in whatever order they finish. Sorted by first item, the
            // chunks can be checked as a gapless tiling of the range.
            std::sort(r.calls.begin(), r.calls.end(),
                      [](const Call &a, const Call &b) { return a.first < b.first; });
            if (want_threads == 1) {
                // Inline: one call over the whole range, even for no items.
                ASSERT_EQ(r.calls.size(), 1u);
                EXPECT_EQ(r.calls[0].first, 0u);
                EXPECT_EQ(r.calls[0].count, n);
                EXPECT_EQ(r.calls[0].tid, me);
                continue;
            }
            if (n == 0) {
                EXPECT_TRUE(r.calls.empty());
                continue;
            }
            uint64_t step;
            if (dynamic) {
                step = want_chunk(n, want_threads, grain);
            } else {
                // A static share is n / threads rounded up. Ten items on 4 threads give shares of
                // 3, 3, 3 and 1; five items give 2, 2 and 1, so one worker gets nothing and the
                // number of calls may be below the thread count.
                step = n / want_threads + (n % want_threads != 0);
                ASSERT_LE(r.calls.size(), (size_t)want_threads);
            }
            uint64_t at = 0;
            std::set<pid_t> tids;
            for (const Call &c : r.calls) {
                EXPECT_EQ(c.first, at);
                // Only the last chunk may be short. In dynamic mode 1001 items on 4 threads with
                // grain 1 give chunks of 62: sixteen full ones cover 992 items and the last holds
                // 9.
                EXPECT_EQ(c.count, std::min(step, n - at));
                EXPECT_NE(c.tid, me) << "the submitter computed a chunk";
                tids.insert(c.tid);
                at += c.count;
            }
            EXPECT_EQ(at, n);
            EXPECT_LE(tids.size(), (size_t)want_threads);
            // In dynamic mode one worker may take several chunks, so the thread count is only an
            // upper bound there. Static shares must each run on a different worker, hence the
            // equality.
            if (!dynamic) {
                EXPECT_EQ(tids.size(), r.calls.size()) << "one share per worker";
            }
        }
    }
}

// The thread count rules and that the pool starts only once.
static void child_threads() {
    const char *n_env = getenv("ORVEX_TEST_N");
    int n = n_env ? atoi(n_env) : 0;
    auto created = [] { return (int)g_creates.load(); };
    // The count is taken before the start so that the differences printed below hold just the
    // threads made since then.
    int before = created();
    printf("@before=%d\n", orvex_threads());
    printf("@start=%d\n", orvex_threads_start(n));
    printf("@threads=%d\n", orvex_threads());
    printf("@created=%d\n", created() - before);
    // Neither another number nor 0 may resize a running pool. The count of threads and the count
    // of creations are both printed again, so extra workers would show even if the reported size
    // stayed the same.
    orvex_threads_start(7);
    orvex_threads_start(0);
    printf("@again=%d\n", orvex_threads());
    printf("@created_again=%d\n", created() - before);
    // Still usable.
    Recorder r;
    r.hits.assign(999, 0);
    orvex_parallel_for(record_fn, &r, 999);
    int bad = 0;
    // Counts the items that did not run exactly once, whether skipped or repeated.
    for (int h : r.hits) bad += h != 1;
    printf("@bad_items=%d\n", bad);
}

// The barrier switch and the sizing rule.
static void child_barrier() {
    // Seventeen significant digits print a double exactly enough to read it back unchanged; short
    // values such as 50 still print as plain "50", and the parent compares the text.
    printf("@barrier=%.17g\n", orvex_pool_barrier_us());
    // The order of these pairs is a contract with BarrierAndMinimum, which lists its expected
    // minimums by position. A pair added or moved here must be added or moved in every row there.
    struct Q { int threads; double ipu; } qs[] = {
        {4, 1.12}, {2, 1.0}, {8, 0.875}, {1000000, 1.0}, {1, 1.0}, {0, 5.0},
        {-3, 5.0}, {4, 0.0}, {4, -1.0}, {4, NAN}, {4, 1e300}, {4, INFINITY},
    };
    for (const Q &q : qs) printf("@min=%llu\n", (unsigned long long)orvex_pool_min(q.threads, q.ipu));
    // The value was already read above, so this change must have no effect; the parent expects
    // both printed values to be equal.
    setenv("ORVEX_POOL_BARRIER_US", "7", 1);
    printf("@barrier_later=%.17g\n", orvex_pool_barrier_us());
}

// Thread creation that fails part way.
static void child_create() {
    int t = orvex_threads_start(0);
    printf("@threads=%d\n", t);
    printf("@orvex_threads=%d\n", orvex_threads());
    const pid_t me = my_tid();
    int inline_jobs = 0, bad = 0;
    for (int job = 0; job < 50; job++) {
        Recorder r;
        r.hits.assign(1000, 0);
        orvex_parallel_for(record_fn, &r, 1000);
        for (int h : r.hits) bad += h != 1;
        // A job counts as inline when one call covered it and that call ran on the submitting
        // thread. A single call on a worker's thread would not count.
        inline_jobs += r.calls.size() == 1 && r.calls[0].tid == me;
    }
    printf("@bad_items=%d\n", bad);
    printf("@inline_jobs=%d\n", inline_jobs);
}

// A job submitted from inside a range function runs inline on that worker.
struct Inner {
    int calls;
    pid_t tid;
    size_t first, count;
};

static void nested_inner(void *ctx, size_t first, size_t count) {
    Inner *in = (Inner *)ctx;
    in->calls++;
    in->tid = my_tid();
    in->first = first;
    in->count = count;
}

struct Nested {
    // Each item has its own int in both vectors, so workers on neighbouring items write different
    // objects. A vector of bool packs its elements into shared words and would make those writes
    // race.
    std::vector<int> hits, inline_ok;
};

static void nested_outer(void *ctx, size_t first, size_t count) {
    Nested *s = (Nested *)ctx;
    for (size_t i = first; i < first + count; i++) {
        s->hits[i]++;
        // The range starts at 99 and 99 so that the later test for 0 and 3 passes only if the
        // inner function really wrote them. The struct lives on the worker's stack, so the inner
        // job must be finished when the call returns.
        Inner in = {0, 0, 99, 99};
        orvex_parallel_for(nested_inner, &in, 3);
        s->inline_ok[i] = in.calls == 1 && in.tid == my_tid() && in.first == 0 && in.count == 3;
    }
}

static void child_nested() {
    // The count is passed directly because the child environment leaves ORVEX_THREADS unset for
    // this case.
    ASSERT_EQ(orvex_threads_start(4), 4);
    Nested s;
    s.hits.assign(40, 0);
    s.inline_ok.assign(40, 0);
    orvex_parallel_for(nested_outer, &s, 40);
    for (int i = 0; i < 40; i++) {
        EXPECT_EQ(s.hits[i], 1);
        EXPECT_EQ(s.inline_ok[i], 1) << "item " << i;
    }
}

// Many jobs of every shape, from one submitter and then two at once, with
// plain (non-atomic) writes to the items: under ThreadSanitizer any overlap
// of ranges, or a result read before its job is complete, is a report. Each
// item costs some work so that the workers really run side by side.
struct Stress {
    std::vector<uint32_t> hits, vals;
};

// The value depends on the index alone, so the submitter can compute it again after the job and
// compare. Unsigned arithmetic wraps by definition, so the overflow in the loop is intended.
static uint32_t item_value(size_t i) {
    uint32_t h = (uint32_t)i;
    for (int k = 0; k < 24; k++) h = h * 2654435761u + 12345u;
    return h;
}

static void stress_fn(void *ctx, size_t first, size_t count) {
    Stress *s = (Stress *)ctx;
    for (size_t i = first; i < first + count; i++) {
        s->hits[i]++;
        s->vals[i] = item_value(i);
    }
}

// The seed fixes the whole sequence of sizes and grains, so a run can be repeated. All buffers are
// local, so two threads can call this at once, and failures come back as a count for the caller to
// check.
static int stress_jobs(uint32_t seed, int jobs) {
    const uint64_t grains[] = {0, 1, 2, 4, 8, 64};
    Stress s;
    s.hits.assign(5000, 0);
    s.vals.assign(5000, 0);
    int bad = 0;
    for (int j = 0; j < jobs; j++) {
        seed = seed * 1664525u + 1013904223u;
        // Sizes run from 0 to 4999, within the 5000 elements set up above, so empty jobs are part
        // of the mix. Size and grain are taken from the seed after a shift, which drops its lowest
        // bits.
        uint64_t n = (seed >> 8) % 5000;
        uint64_t grain = grains[(seed >> 4) % 6];
        orvex_parallel_for_grain(stress_fn, &s, n, grain);
        // Each checked item is set back to zero for the next job, because the buffers are reused.
        // An item wrongly run beyond n keeps its count, so a later, larger job finds 2 there and
        // reports it.
        for (uint64_t i = 0; i < n; i++) {
            bad += s.hits[i] != 1 || s.vals[i] != item_value(i);
            s.hits[i] = 0;
            s.vals[i] = 0;
        }
    }
    return bad;
}

// The first job of the process: one item per worker, and every worker
// waits inside its item until all have arrived, then makes the first read
// of the pool's read-once switch at the same moment as the others.
struct Rendezvous {
    // The thread count and the two vectors are set up before the job starts; afterwards each
    // worker writes just its own item's elements.
    std::atomic<int> arrived{0};
    int threads = 0;
    std::vector<uint64_t> min_seen;
    std::vector<pid_t> tids;
};

static void rendezvous_fn(void *ctx, size_t first, size_t count) {
    Rendezvous *r = (Rendezvous *)ctx;
    for (size_t i = first; i < first + count; i++) {
        // Relaxed order is enough for a counter that carries no other data. It also creates no
        // ordering between the workers, so ThreadSanitizer can still see a race in the first read
        // of the switch.
        r->arrived.fetch_add(1, std::memory_order_relaxed);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool late = false;
        while (r->arrived.load(std::memory_order_relaxed) < r->threads)
            if (std::chrono::steady_clock::now() > until) {
                late = true;
                break;
            }
        // Arriving late adds a million, so the parent's comparison with 74 fails for that item.
        // This happens, for example, when one worker is given two items: it waits inside the first
        // one for an arrival it would have to make itself.
        r->min_seen[i] = orvex_pool_min(4, 1.12) + (late ? 1000000 : 0);
        r->tids[i] = my_tid();
    }
}

static void child_stress() {
    int t = orvex_threads_start(0);
    // With one thread the jobs would run inline and there would be nothing to meet or to overlap.
    ASSERT_GE(t, 2);
    Rendezvous rv;
    rv.threads = t;
    rv.min_seen.assign((size_t)t, 0);
    rv.tids.assign((size_t)t, 0);
    // As many items as threads gives chunks of one item in both modes: the dynamic rule yields 1
    // below 4 x threads, and the static share is t / t.
    orvex_parallel_for(rendezvous_fn, &rv, (size_t)t);
    std::set<pid_t> distinct(rv.tids.begin(), rv.tids.end());
    EXPECT_EQ(distinct.size(), (size_t)t);
    // The expected 74 belongs to the default barrier of 50, since the switch is unset in this
    // child: 50 x 1.12 x 4 / 3 is 74.67, cut to a whole number.
    for (int i = 0; i < t; i++) EXPECT_EQ(rv.min_seen[i], 74u) << "item " << i;
    EXPECT_EQ(stress_jobs(1, 1500), 0);
    // Two submitters at once: one of them gets the pool, the other runs its
    // job inline; both see every item once.
    int bad_a = -1, bad_b = -1;
    // Different seeds give the two submitters different job sequences, and each works on its own
    // buffers. The results start at -1, so a thread that never stored its count fails the check,
    // and they are read after both joins.
    std::thread a([&] { bad_a = stress_jobs(2, 300); });
    std::thread b([&] { bad_b = stress_jobs(3, 300); });
    a.join();
    b.join();
    EXPECT_EQ(bad_a, 0);
    EXPECT_EQ(bad_b, 0);
}

// The two ways each side waits: jobs that follow each other closely (the
// workers still spinning), jobs after a pause long enough for every worker
// to block, jobs whose items take long enough that the submitter blocks
// too, and the mixtures of them; a lost wake-up hangs the child, which the
// alarm ends. Then an idle pool must not burn its CPUs: the process's CPU
// time over a pause, once the workers have had time to block.
struct Slow {
    std::vector<uint32_t> hits;
    int sleep_item;  // this item sleeps, or -1
    int sleep_us;
};

static void slow_fn(void *ctx, size_t first, size_t count) {
    Slow *s = (Slow *)ctx;
    for (size_t i = first; i < first + count; i++) {
        s->hits[i]++;
        // With sleep_item at -1 no index matches and the job runs at full speed. The sleep holds
        // up one chunk, while the submitter has to wait for that chunk to end.
        if ((int)i == s->sleep_item) usleep((useconds_t)s->sleep_us);
    }
}

static double process_cpu_ms() {
    // This clock adds up the CPU time of all threads in the process, so spinning workers show in
    // it even while the calling thread sleeps.
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static void child_waits() {
    // SIGALRM ends the process by default, so a hang reaches the parent as a failed status instead
    // of blocking the test run.
    alarm(240);
    int t = orvex_threads_start(0);
    printf("@threads=%d\n", t);
    uint32_t seed = 7;
    int bad = 0;
    for (int j = 0; j < 400; j++) {
        seed = seed * 1664525u + 1013904223u;
        Slow s;
        // At least one item, so that every job really goes to the pool and the remainder below
        // never divides by zero.
        const size_t n = 1 + (seed >> 8) % 300;
        s.hits.assign(n, 0);
        // A quarter of the jobs have one slow item (the submitter outwaits
        // its spin); a quarter come after a pause (the workers block).
        const int kind = (int)((seed >> 4) % 4);
        // Kind 1 puts a sleep of 300 to 999 microseconds into one random item, kind 2 waits 1000
        // to 2999 microseconds before submitting, and kinds 0 and 3 follow the previous job at
        // once. Their random order produces the mixtures.
        s.sleep_item = kind == 1 ? (int)((seed >> 12) % n) : -1;
        s.sleep_us = 300 + (int)((seed >> 16) % 700);
        if (kind == 2) usleep(1000 + (seed >> 20) % 2000);
        orvex_parallel_for(slow_fn, &s, n);
        for (size_t i = 0; i < n; i++) bad += s.hits[i] != 1;
    }
    printf("@bad=%d\n", bad);
    // The workers get 50 ms to stop spinning before the measurement starts; otherwise the tail of
    // the last job would count as idle time.
    usleep(50000);
    const double c0 = process_cpu_ms();
    usleep(300000);
    printf("@idle_cpu_ms=%.1f\n", process_cpu_ms() - c0);
    // And the pool still answers after its idle time.
    Slow s;
    s.hits.assign(1000, 0);
    s.sleep_item = -1;
    s.sleep_us = 0;
    orvex_parallel_for(slow_fn, &s, 1000);
    int after = 0;
    for (uint32_t h : s.hits) after += h != 1;
    printf("@bad_after=%d\n", after);
}

// Placement: the calling thread's and the workers' masks as the kernel
// reports them, and the clock of the pinned CPU.
struct Masks {
    std::vector<std::string> text;
    std::vector<pid_t> tids;
};

static void mask_fn(void *ctx, size_t first, size_t count) {
    Masks *m = (Masks *)ctx;
    for (size_t i = first; i < first + count; i++) {
        cpu_set_t s;
        // Thread id 0 means the calling thread, so each worker reports its own mask and not that
        // of the process's first thread.
        m->text[i] = sched_getaffinity(0, sizeof s, &s) ? "error" : mask_text(s);
        m->tids[i] = my_tid();
    }
}

static void child_place() {
    // The order matters: on Linux a new thread inherits the affinity mask of its creator, so the
    // mask must be in place before the pool starts for the workers and the pin to begin from it.
    if (const char *m = getenv("ORVEX_TEST_MASK")) {
        cpu_set_t s = mask_of(m);
        ASSERT_EQ(sched_setaffinity(0, sizeof s, &s), 0);
    }
    if (const char *root = getenv("ORVEX_TEST_SYSFS")) {
        // The root must be changed before the start, because the choice of the fastest cluster is
        // made there and has to see the test's tree.
        ASSERT_EQ(orvex_sysfs_root_set(root), 0);
    }
    // The presence of the variable is what counts, not its value. It is applied before the start
    // because the placement notes are written during it.
    if (getenv("ORVEX_TEST_QUIET")) orvex_diag_quiet(1);
    printf("@mhz_before=%ld\n", orvex_cpu_mhz());
    int t = orvex_threads_start(0);
    printf("@threads=%d\n", t);
    cpu_set_t s;
    printf("@main=%s\n", sched_getaffinity(0, sizeof s, &s) ? "error" : mask_text(s).c_str());
    if (t > 1) {
        // Static shares of one item: every worker reports its own mask.
        Masks m;
        m.text.assign((size_t)t, "");
        m.tids.assign((size_t)t, 0);
        orvex_parallel_for(mask_fn, &m, (size_t)t);
        std::set<pid_t> distinct(m.tids.begin(), m.tids.end());
        printf("@distinct_workers=%zu\n", distinct.size());
        for (auto &x : m.text) printf("@worker=%s\n", x.c_str());
    }
    printf("@mhz=%ld\n", orvex_cpu_mhz());
    if (const char *path = getenv("ORVEX_TEST_REWRITE")) {
        // The clock is read again on every call.
        const char *texts[] = {"2000500\n", "abc\n", "  812345 kHz\n"};
        for (const char *text : texts) {
            FILE *f = fopen(path, "w");
            ASSERT_TRUE(f);
            fputs(text, f);
            // Closing the file writes out the buffered text; without it the next read of the clock
            // could still find an empty file.
            fclose(f);
            printf("@mhz_again=%ld\n", orvex_cpu_mhz());
        }
    }
}

// In an ordinary run this test skips itself. When a parent case has started the process, it looks
// up the named function and runs it as the body of the test, so a failed assertion inside becomes
// the child's failure.
TEST(PoolChild, Run) {
    if (!in_child()) GTEST_SKIP() << "runs only as a child";
    struct Case { const char *name; void (*fn)(); } cases[] = {
        {"items", child_items},   {"threads", child_threads}, {"barrier", child_barrier},
        {"create", child_create}, {"nested", child_nested},   {"stress", child_stress},
        {"place", child_place},   {"waits", child_waits},
    };
    const char *which = getenv("ORVEX_TEST_CASE");
    for (const Case &c : cases)
        if (which && !strcmp(which, c.name)) {
            c.fn();
            fflush(stdout);
            return;
        }
    // A misspelt case name fails here; silently returning would let a parent that checks just the
    // status pass without testing anything.
    FAIL() << "no child case " << (which ? which : "(none)");
}

// ---- Parent cases ----

static int online_threads() {
    // This is the default the pool is expected to choose: one per online CPU, at least 1 even when
    // sysconf reports an error, and at most the pool's maximum.
    long c = sysconf(_SC_NPROCESSORS_ONLN);
    if (c < 1) return 1;
    return c > ORVEX_POOL_MAX_THREADS ? ORVEX_POOL_MAX_THREADS : (int)c;
}

TEST(Pool, EveryItemOnceWithTheChunksOfEachMode) {
    // An empty value and "off" leave the dynamic mode on; in this table just the texts "0" and
    // "00", which are the number zero, select static shares.
    struct Mode { const char *env; bool dynamic; } modes[] = {
        {ORVEX_UNSET, true}, {"", true}, {"1", true}, {"off", true}, {"0", false}, {"00", false},
    };
    // One thread covers the inline path, three gives shares that do not divide evenly, and the
    // rest are powers of two. Each pairing with a mode needs a fresh child because the pool cannot
    // be restarted or switched.
    for (int t : {1, 2, 3, 4, 8}) {
        for (const Mode &m : modes) {
            SCOPED_TRACE("threads " + std::to_string(t) + " ORVEX_POOL_DYNAMIC=" +
                         (m.env == std::string(ORVEX_UNSET) ? "(unset)" : m.env));
            RunResult r = child("items", {{"ORVEX_THREADS", std::to_string(t)},
                                          {"ORVEX_POOL_DYNAMIC", m.env},
                                          {"ORVEX_TEST_T", std::to_string(t)},
                                          {"ORVEX_TEST_DYNAMIC", m.dynamic ? "1" : "0"}});
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(r.err, "");
            // One hung job is enough to know: the other modes would only
            // wait out their deadlines too.
            if (r.status == ITEMS_HUNG_STATUS) return;
        }
    }
}

TEST(Pool, ChunkSizesOfTheRule) {
    // The sizing rule as worked examples; the items case checks the pool
    // against the same rule on every shape.
    EXPECT_EQ(want_chunk(10, 4, 1), 1u);
    EXPECT_EQ(want_chunk(1000, 4, 8), 64u);
    EXPECT_EQ(want_chunk(1000, 4, 1), 62u);
    EXPECT_EQ(want_chunk(1000, 4, 0), 62u);
    // 15 is below 4 x 4, so the chunk starts at 1 and is rounded up to the grain of 4.
    EXPECT_EQ(want_chunk(15, 4, 4), 4u);
}

TEST(Pool, ThreadCount) {
    const int online = online_threads();
    // A positive n beats the environment; zero or a negative n falls back to it. A variable that
    // is unset, empty, not a number or not positive gives the online count, "2x" is read as its
    // leading 2, and both sources are cut at the pool's maximum, even for digits too long for a
    // long.
    struct Case { const char *env; int n; int want; } cases[] = {
        {"3", 0, 3},
        {"1", 0, 1},
        {ORVEX_UNSET, 0, online},
        {"", 0, online},
        {"0", 0, online},
        {"-4", 0, online},
        {"abc", 0, online},
        {"2x", 0, 2},
        {"99999", 0, ORVEX_POOL_MAX_THREADS},
        {"99999999999999999999999", 0, ORVEX_POOL_MAX_THREADS},
        {"3", 5, 5},
        {"3", 1, 1},
        {ORVEX_UNSET, 100000, ORVEX_POOL_MAX_THREADS},
        {"5", -2, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("ORVEX_THREADS=") + c.env + " n " + std::to_string(c.n));
        RunResult r = child("threads", {{"ORVEX_THREADS", c.env}, {"ORVEX_TEST_N", std::to_string(c.n)}});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.err, "");
        auto m = at_lines(r.out);
        EXPECT_EQ(one(m, "before"), "1");
        EXPECT_EQ(one(m, "start"), std::to_string(c.want));
        EXPECT_EQ(one(m, "threads"), std::to_string(c.want));
        // One thread: no workers at all.
        EXPECT_EQ(one(m, "created"), std::to_string(c.want > 1 ? c.want : 0));
        EXPECT_EQ(one(m, "again"), std::to_string(c.want));
        // The submitter does no items itself, so a pool of three creates three threads, not two.
        // The number must be unchanged after the two further start calls.
        EXPECT_EQ(one(m, "created_again"), std::to_string(c.want > 1 ? c.want : 0));
        EXPECT_EQ(one(m, "bad_items"), "0");
    }
}

TEST(Pool, BarrierAndMinimum) {
    const std::string max = "18446744073709551615";
    // The finite minimums fit barrier x second argument x threads / (threads - 1), cut to a whole
    // number: 10 x 1.12 x 4 / 3 is 14.9, so 14, and 10 x 2 / 1 is 20. Fewer than two threads, a
    // second argument that is not positive, or a result that is NaN or too large gives the 64-bit
    // maximum. With barrier 0 the 1e300 entry is 0, but infinity times 0 is NaN and gives the
    // maximum.
    struct Case { const char *env; const char *barrier; std::vector<std::string> mins; } cases[] = {
        // (4, 1.12) (2, 1) (8, 0.875) (1e6, 1) (1, 1) (0, 5) (-3, 5) (4, 0) (4, -1) (4, NaN)
        // (4, 1e300) (4, inf)
        {ORVEX_UNSET, "50", {"74", "100", "50", "50", max, max, max, max, max, max, max, max}},
        {"", "50", {"74", "100", "50", "50", max, max, max, max, max, max, max, max}},
        {"10", "10", {"14", "20", "10", "10", max, max, max, max, max, max, max, max}},
        {"0x10", "16", {"23", "32", "16", "16", max, max, max, max, max, max, max, max}},
        {"-5", "0", {"0", "0", "0", "0", max, max, max, max, max, max, "0", max}},
        {"0", "0", {"0", "0", "0", "0", max, max, max, max, max, max, "0", max}},
        {"abc", "0", {"0", "0", "0", "0", max, max, max, max, max, max, "0", max}},
        {"1e30", "1e+30", {max, max, max, max, max, max, max, max, max, max, max, max}},
        {"inf", "inf", {max, max, max, max, max, max, max, max, max, max, max, max}},
        {"nan", "nan", {max, max, max, max, max, max, max, max, max, max, max, max}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("ORVEX_POOL_BARRIER_US=") + c.env);
        RunResult r = child("barrier", {{"ORVEX_POOL_BARRIER_US", c.env}});
        ASSERT_EQ(r.status, 0) << r.out;
        auto m = at_lines(r.out);
        EXPECT_EQ(one(m, "barrier"), c.barrier);
        EXPECT_EQ(one(m, "barrier_later"), c.barrier) << "read once";
        // Compares all twelve printed values at once, in the order in which the child asked for
        // them.
        EXPECT_EQ(m["min"], c.mins);
    }
}

TEST(Pool, WorkersThatCannotBeCreated) {
    // Six threads are wanted. Being allowed one ends like being allowed none: the pool reports 1
    // thread and all 50 jobs run inline, yet the note still says that 1 of 6 could be started.
    // From two upwards the pool works with what it got.
    struct Case { int limit; int threads; bool note; } cases[] = {
        {0, 1, true}, {1, 1, true}, {2, 2, true}, {5, 5, true}, {6, 6, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("creations allowed " + std::to_string(c.limit));
        RunResult r = child("create", {{"ORVEX_THREADS", "6"},
                                       {"ORVEX_TEST_CREATE_LIMIT", std::to_string(c.limit)}});
        ASSERT_EQ(r.status, 0) << r.out;
        auto m = at_lines(r.out);
        EXPECT_EQ(one(m, "threads"), std::to_string(c.threads));
        EXPECT_EQ(one(m, "orvex_threads"), std::to_string(c.threads));
        EXPECT_EQ(one(m, "bad_items"), "0");
        EXPECT_EQ(one(m, "inline_jobs"), c.threads == 1 ? "50" : "0");
        EXPECT_EQ(r.err, c.note ? "orvex: could start only " + std::to_string(c.limit) +
                                      " of 6 pool threads\n"
                                : "");
    }
}

TEST(Pool, JobFromInsideAJobRunsInline) {
    RunResult r = child("nested", {});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(Pool, Stress) {
    for (const char *dyn : {"1", "0"}) {
        SCOPED_TRACE(std::string("ORVEX_POOL_DYNAMIC=") + dyn);
        RunResult r = child("stress", {{"ORVEX_THREADS", "8"}, {"ORVEX_POOL_DYNAMIC", dyn}});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
    }
}

TEST(Pool, SpinningAndBlockingWaits) {
    // 2 and 8 threads, and more workers than CPUs (every spin then yields).
    const std::string crowded = std::to_string(online_threads() + 3);
    for (const std::string &t : {std::string("2"), std::string("8"), crowded}) {
        for (const char *dyn : {"1", "0"}) {
            SCOPED_TRACE("threads " + t + " ORVEX_POOL_DYNAMIC=" + dyn);
            RunResult r = child("waits", {{"ORVEX_THREADS", t}, {"ORVEX_POOL_DYNAMIC", dyn}});
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(r.err, "");
            auto m = at_lines(r.out);
            EXPECT_EQ(one(m, "threads"), t);
            EXPECT_EQ(one(m, "bad"), "0");
            EXPECT_EQ(one(m, "bad_after"), "0");
            // Workers spinning through the pause would spend about threads x
            // 300 ms; blocked ones next to nothing. The bound is one CPU's
            // worth of a third of the pause.
            EXPECT_LT(atof(one(m, "idle_cpu_ms").c_str()), 100.0) << "the idle workers kept spinning";
        }
    }
}

// This holds as long as no test starts the pool in the parent process. A new test that needs a
// running pool must start it in a child, or the result here would depend on the order of the
// tests.
TEST(Pool, BeforeStartJobsRunInline) {
    // This process never starts the pool.
    EXPECT_EQ(orvex_threads(), 1);
    for (uint64_t n : {0, 1, 100}) {
        Recorder r;
        r.hits.assign(n, 0);
        // The grain of 8 must not split the job: inline, even 100 items arrive as one call on the
        // calling thread, and 0 items still give one call.
        orvex_parallel_for_grain(record_fn, &r, n, 8);
        ASSERT_EQ(r.calls.size(), 1u);
        EXPECT_EQ(r.calls[0].first, 0u);
        EXPECT_EQ(r.calls[0].count, n);
        EXPECT_EQ(r.calls[0].tid, my_tid());
    }
    EXPECT_EQ(orvex_cpu_mhz(), 0);
}

// ---- CPU lists ----

TEST(CpuList, Parse) {
    // Parsing keeps what it has read and stops at the first thing it cannot use: "2;4" gives 2,
    // and "1,3-" gives 1. A reversed range is empty, and a range that sticks out is clipped to 0
    // to 1023, so "-2-1" gives 0 and 1. Overlapping ranges count each CPU once: "0-2,1-3" returns
    // 4.
    struct Case { const char *text; std::vector<int> cpus; } cases[] = {
        {"0-3, 6", {0, 1, 2, 3, 6}},
        {"3-1", {}},
        {"5000", {}},
        {"2;4", {2}},
        {"", {}},
        {"x", {}},
        {"7", {7}},
        {"  1 ,, ,2", {1, 2}},
        {"1,2,", {1, 2}},
        {"1020-5000", {1020, 1021, 1022, 1023}},
        {"-2-1", {0, 1}},
        {"-5", {}},
        {"3-", {}},
        {"1,3-", {1}},
        {"4-4", {4}},
        {"0-2,1-3", {0, 1, 2, 3}},
        {"1023,1024", {1023}},
        {"9999999999999999999999-2", {}},
        {"5 6", {5, 6}},
        {"5\t6", {5, 6}},  // strtol skips the tab
        {"1-2x3", {1, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        cpu_set_t m;
        CPU_ZERO(&m);
        // CPU 9 is in none of the expected sets, so a parser that just added to the mask would be
        // caught in every case.
        CPU_SET(9, &m);  // cleared by the parser
        int k = orvex_cpus_parse(c.text, &m);
        EXPECT_EQ(k, (int)c.cpus.size());
        EXPECT_EQ(mask_text(m), cpus_text(c.cpus));
    }
}

// ---- Placement ----

struct FakeCpu {
    long max_khz;          // cpuinfo_max_freq; 0 leaves the file out
    const char *governor;  // nullptr leaves the file out
    long cur_khz;          // scaling_cur_freq; 0 leaves the file out
};

static void mkdirs(const std::string &path) {
    // Creates each prefix that ends before a slash, then the full path: "/a/b" makes "/a" and then
    // "/a/b". Starting at 1 steps over the leading slash. The result of mkdir is ignored because
    // most prefixes exist already.
    for (size_t p = 1; p <= path.size(); p++)
        if (p == path.size() || path[p] == '/') mkdir(path.substr(0, p).c_str(), 0755);
}

static void put(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_TRUE(f) << path;
    fputs(text.c_str(), f);
    fclose(f);
}

static std::string cpufreq_dir(const std::string &root, int cpu) {
    return root + "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq";
}

// A sysfs tree under a fresh directory with the given CPUs' cpufreq files.
static std::string fake_tree(const std::string &name, const std::map<int, FakeCpu> &cpus) {
    std::string root = temp_dir() + "/" + name;
    mkdirs(root + "/sys/devices/system/cpu");
    // A CPU that is not in the map gets no cpufreq directory at all, which is a different case
    // from a directory with some files left out. Values end in a newline, as the kernel's own
    // files do.
    for (auto &[cpu, f] : cpus) {
        std::string d = cpufreq_dir(root, cpu);
        mkdirs(d);
        if (f.max_khz) put(d + "/cpuinfo_max_freq", std::to_string(f.max_khz) + "\n");
        if (f.governor) put(d + "/scaling_governor", std::string(f.governor) + "\n");
        if (f.cur_khz) put(d + "/scaling_cur_freq", std::to_string(f.cur_khz) + "\n");
    }
    return root;
}

// The expected result of one child run with the pool's placement. The err text is the complete
// standard error, so an extra, missing or reordered note fails the case.
struct PlaceCase {
    std::string label;
    EnvList env;
    std::string main_mask;
    std::string worker_mask;  // "" when no workers
    std::string err;
    long mhz;
};

static void check_place(const PlaceCase &c, int threads) {
    SCOPED_TRACE(c.label);
    RunResult r = child("place", c.env);
    ASSERT_EQ(r.status, 0) << r.out;
    auto m = at_lines(r.out);
    EXPECT_EQ(one(m, "mhz_before"), "0");
    EXPECT_EQ(one(m, "threads"), std::to_string(threads));
    EXPECT_EQ(one(m, "main"), c.main_mask);
    if (threads > 1) {
        // The masks are meaningful only if each came from a different worker; one worker answering
        // for several items would hide a thread that was placed wrongly.
        EXPECT_EQ(one(m, "distinct_workers"), std::to_string(threads));
        EXPECT_EQ(m["worker"], std::vector<std::string>((size_t)threads, c.worker_mask));
    } else {
        EXPECT_EQ(m.count("worker"), 0u);
    }
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(one(m, "mhz"), std::to_string(c.mhz));
}

TEST(Placement, FastestClusterAndWorkers) {
    std::vector<int> cpus = allowed_cpus();
    if (cpus.size() < 4) GTEST_SKIP() << "needs four CPUs";
    // The four CPUs come from what this process may use, so the test also works in a container
    // that does not own CPU 0. The child is narrowed to exactly these four through
    // ORVEX_TEST_MASK.
    const int a = cpus[0], b = cpus[1], c = cpus[2], d = cpus[3];
    const std::string all4 = cpus_text({a, b, c, d}), fast = cpus_text({c, d});
    const std::string lo = std::to_string(a), pair = cpus_text({a, b});
    // Big cores c and d, little cores a and b.
    const std::string big_little = fake_tree("big_little", {
        {a, {1800000, "schedutil", 1008000}},
        {b, {1800000, "schedutil", 1008000}},
        {c, {2400000, "schedutil", 1416000}},
        {d, {2400000, "schedutil", 1416000}},
    });
    const std::string no_governor = fake_tree("no_governor", {
        {a, {1800000, nullptr, 0}},
        {b, {1800000, nullptr, 0}},
        {c, {2400000, nullptr, 1416000}},
        {d, {2400000, nullptr, 1416000}},
    });
    const std::string no_clock = fake_tree("no_clock", {
        {a, {1800000, nullptr, 0}},
        {b, {1800000, nullptr, 0}},
        {c, {2400000, nullptr, 0}},
        {d, {2400000, nullptr, 0}},
    });
    const std::string one_fast = fake_tree("one_fast", {
        {a, {1800000, nullptr, 0}},
        {b, {1800000, nullptr, 0}},
        {c, {1800000, nullptr, 0}},
        {d, {2200000, "performance", 2200000}},
    });
    // With no CPU faster than the others there is nothing to choose, and the cases expect the
    // masks to stay as they were and no notes.
    const std::string same = fake_tree("same", {
        {a, {1800000, "schedutil", 1008000}},
        {b, {1800000, "schedutil", 1008000}},
        {c, {1800000, "schedutil", 1008000}},
        {d, {1800000, "schedutil", 1008000}},
    });
    const std::string empty = fake_tree("empty", {});
    const std::string pin_line =
        "orvex: this thread on the fastest cluster, 2 CPUs (ORVEX_AFFINITY=0 to leave it to the "
        "scheduler)\n";
    // The note names the lowest CPU of the chosen set and shows its scaling_cur_freq in MHz:
    // 1416000 kHz becomes 1416.
    const std::string clock_line = "orvex: cpu" + std::to_string(c) + " governor schedutil, 1416 MHz idle\n";
    const std::string back_line = "orvex: the pool's 3 threads back on all 4 CPUs\n";
    // The extras go behind the defaults, and child_env lets the later entry of a name win, so a
    // case can override any of them. Static shares are needed so that each of the three workers
    // gets exactly one item and reports its mask.
    auto env = [&](const std::string &root, EnvList extra) {
        EnvList e = {{"ORVEX_THREADS", "3"},     {"ORVEX_POOL_DYNAMIC", "0"},
                     {"ORVEX_TEST_MASK", all4},  {"ORVEX_TEST_SYSFS", root},
                     {"ORVEX_AFFINITY", ORVEX_UNSET}};
        for (auto &kv : extra) e.push_back(kv);
        return e;
    };
    // The notes come in the order of the steps: the caller's pin, its clock, then the workers.
    // Quiet mode drops them, and also the line about a failed automatic pin, but a list that did
    // not apply and workers left on the narrowed mask are still reported. An empty ORVEX_CPUS
    // counts as unset, while an empty ORVEX_AFFINITY acts like 0.
    const PlaceCase cases[] = {
        {"automatic pin", env(big_little, {}), fast, all4, pin_line + clock_line + back_line, 1416},
        {"automatic pin, ORVEX_AFFINITY=1", env(big_little, {{"ORVEX_AFFINITY", "1"}}), fast, all4,
         pin_line + clock_line + back_line, 1416},
        {"automatic pin, empty ORVEX_CPUS and ORVEX_POOL_CPUS",
         env(big_little, {{"ORVEX_CPUS", ""}, {"ORVEX_POOL_CPUS", ""}}), fast, all4,
         pin_line + clock_line + back_line, 1416},
        {"automatic pin, notes off", env(big_little, {{"ORVEX_TEST_QUIET", "1"}}), fast, all4, "", 1416},
        {"one fast CPU", env(one_fast, {}), std::to_string(d), all4,
         "orvex: this thread on the fastest cluster, 1 CPUs (ORVEX_AFFINITY=0 to leave it to the "
         "scheduler)\norvex: cpu" + std::to_string(d) + " governor performance, 2200 MHz idle\n" +
             back_line,
         2200},
        {"no governor file", env(no_governor, {}), fast, all4,
         pin_line + "orvex: cpu" + std::to_string(c) + " governor (unknown), 1416 MHz idle\n" + back_line,
         1416},
        {"no governor or clock file", env(no_clock, {}), fast, all4, pin_line + back_line, 0},
        {"ORVEX_AFFINITY=0", env(big_little, {{"ORVEX_AFFINITY", "0"}}), all4, all4, "", 0},
        {"ORVEX_AFFINITY empty", env(big_little, {{"ORVEX_AFFINITY", ""}}), all4, all4, "", 0},
        {"ORVEX_CPUS=off", env(big_little, {{"ORVEX_CPUS", "off"}, {"ORVEX_POOL_CPUS", pair}}), all4,
         all4, "", 0},
        {"no cpufreq files", env(empty, {}), all4, all4, "", 0},
        {"equal clocks", env(same, {}), all4, all4, "", 0},
        {"ORVEX_POOL_CPUS after the automatic pin", env(big_little, {{"ORVEX_POOL_CPUS", pair}}), fast,
         pair, pin_line + clock_line + "orvex: the pool's 3 threads on CPUs " + pair + ", 2 of them\n",
         1416},
        {"ORVEX_POOL_CPUS naming no CPU", env(big_little, {{"ORVEX_POOL_CPUS", "x"}}), fast, fast,
         pin_line + clock_line, 1416},
        {"ORVEX_POOL_CPUS that cannot apply", env(big_little, {{"ORVEX_POOL_CPUS", "1000"}}), fast, fast,
         pin_line + clock_line + "orvex: ORVEX_POOL_CPUS=1000 did not apply\n", 1416},
        {"ORVEX_POOL_CPUS that cannot apply, notes off",
         env(big_little, {{"ORVEX_POOL_CPUS", "1000"}, {"ORVEX_TEST_QUIET", "1"}}), fast, fast,
         "orvex: ORVEX_POOL_CPUS=1000 did not apply\n", 1416},
        {"ORVEX_CPUS naming one CPU", env(big_little, {{"ORVEX_CPUS", lo}}), lo, lo,
         "orvex: pinned to CPUs " + lo + ", 1 of them\norvex: cpu" + lo +
             " governor schedutil, 1008 MHz idle\n",
         1008},
        {"ORVEX_CPUS and ORVEX_POOL_CPUS", env(big_little, {{"ORVEX_CPUS", lo}, {"ORVEX_POOL_CPUS", all4}}),
         lo, all4,
         "orvex: pinned to CPUs " + lo + ", 1 of them\norvex: cpu" + lo +
             " governor schedutil, 1008 MHz idle\norvex: the pool's 3 threads on CPUs " + all4 +
             ", 4 of them\n",
         1008},
        {"the pin fails", env(big_little, {{"ORVEX_TEST_AFFINITY_FAIL", "self"}}), all4, all4,
         "orvex: could not pin to the fast cluster\n", 0},
        {"the pin fails, notes off",
         env(big_little, {{"ORVEX_TEST_AFFINITY_FAIL", "self"}, {"ORVEX_TEST_QUIET", "1"}}), all4, all4,
         "", 0},
        {"the workers cannot go back", env(big_little, {{"ORVEX_TEST_AFFINITY_FAIL", "others"}}), fast,
         fast, pin_line + clock_line + "orvex: the pool kept the caller's narrowed mask\n", 1416},
        {"the workers cannot go back, notes off",
         env(big_little, {{"ORVEX_TEST_AFFINITY_FAIL", "others"}, {"ORVEX_TEST_QUIET", "1"}}), fast, fast,
         "orvex: the pool kept the caller's narrowed mask\n", 1416},
        {"ORVEX_CPUS 3-1", env(big_little, {{"ORVEX_CPUS", "3-1"}}), all4, all4, "", 0},
        {"ORVEX_CPUS 5000", env(big_little, {{"ORVEX_CPUS", "5000"}}), all4, all4, "", 0},
        {"ORVEX_CPUS that cannot apply", env(big_little, {{"ORVEX_CPUS", "1000"}}), all4, all4,
         "orvex: ORVEX_CPUS=1000 did not apply\n", 0},
        {"ORVEX_CPUS that cannot apply, notes off",
         env(big_little, {{"ORVEX_CPUS", "1000"}, {"ORVEX_TEST_QUIET", "1"}}), all4, all4,
         "orvex: ORVEX_CPUS=1000 did not apply\n", 0},
    };
    for (const PlaceCase &pc : cases) check_place(pc, 3);

    // One thread: the caller is still pinned, and there are no workers.
    check_place({"automatic pin, one thread", env(big_little, {{"ORVEX_THREADS", "1"}}), fast, "",
                 pin_line + clock_line, 1416},
                1);

    // The clock is read on every call.
    SCOPED_TRACE("clock read again");
    // This run comes last among the users of big_little because it overwrites the clock file of
    // CPU c and leaves it changed; any case after it would read a different idle clock.
    RunResult r = child("place", env(big_little, {{"ORVEX_TEST_REWRITE",
                                                   cpufreq_dir(big_little, c) + "/scaling_cur_freq"}}));
    ASSERT_EQ(r.status, 0) << r.out;
    auto m = at_lines(r.out);
    EXPECT_EQ(one(m, "mhz"), "1416");
    // The three answers belong to the three texts child_place writes, in that order. A cached
    // clock would repeat 1416.
    EXPECT_EQ(m["mhz_again"], (std::vector<std::string>{"2000", "0", "812"}));
}

TEST(Placement, ExplicitLists) {
    std::vector<int> cpus = allowed_cpus();
    auto has = [&](int c) { return std::find(cpus.begin(), cpus.end(), c) != cpus.end(); };
    for (int c : {0, 1, 2, 3, 6})
        if (!has(c)) GTEST_SKIP() << "needs CPUs 0-3 and 6";
    // CPUs 2 and 3 have no files in this tree. The "2;4" case therefore pins to CPU 2 without a
    // clock line and with a clock of 0.
    const std::string tree = fake_tree("explicit", {
        {0, {2000000, "performance", 2000000}},
        {1, {2000000, "performance", 2000000}},
        {6, {2400000, "performance", 2400000}},
    });
    // These children get no ORVEX_TEST_MASK, so they start with this process's own mask, and
    // workers that go back after the automatic pin must end up on all of it.
    const std::string inherited = cpus_text(cpus);
    EnvList base = {{"ORVEX_THREADS", "4"}, {"ORVEX_POOL_DYNAMIC", "0"}, {"ORVEX_TEST_SYSFS", tree},
                    {"ORVEX_AFFINITY", ORVEX_UNSET}};
    auto with = [&](EnvList extra) {
        EnvList e = base;
        for (auto &kv : extra) e.push_back(kv);
        return e;
    };
    // The note repeats the list as the user wrote it, followed by the number of CPUs really taken:
    // "0-3, 6" counts 5. The caller's pin and the workers' list are independent, so the workers
    // may run on CPUs the caller left.
    const PlaceCase cases[] = {
        {"0-3, 6", with({{"ORVEX_CPUS", "0-3, 6"}}), "0,1,2,3,6", "0,1,2,3,6",
         "orvex: pinned to CPUs 0-3, 6, 5 of them\norvex: cpu0 governor performance, 2000 MHz idle\n",
         2000},
        {"2;4", with({{"ORVEX_CPUS", "2;4"}}), "2", "2", "orvex: pinned to CPUs 2;4, 1 of them\n", 0},
        {"6-6 with the workers on 0-1",
         with({{"ORVEX_CPUS", "6-6"}, {"ORVEX_POOL_CPUS", "0-1"}}), "6", "0,1",
         "orvex: pinned to CPUs 6-6, 1 of them\norvex: cpu6 governor performance, 2400 MHz idle\n"
         "orvex: the pool's 4 threads on CPUs 0-1, 2 of them\n",
         2400},
        // Unset: the fastest cluster of the tree is CPU 6 alone.
        {"automatic", with({}), "6", inherited,
         "orvex: this thread on the fastest cluster, 1 CPUs (ORVEX_AFFINITY=0 to leave it to the "
         "scheduler)\norvex: cpu6 governor performance, 2400 MHz idle\n"
         "orvex: the pool's 4 threads back on all " + std::to_string(cpus.size()) + " CPUs\n",
         2400},
    };
    for (const PlaceCase &pc : cases) check_place(pc, 4);
}

// ---- The built-in row job ----

static void child_rows() {
    int t = orvex_threads_start(0);
    printf("@threads=%d\n", t);
    // Rows of small integers: every product is exact in float.
    struct Shape { uint64_t n, rows2, rows3; } shapes[] = {{32, 1, 1}, {64, 7, 1}, {32, 37, 3}, {96, 1000, 1}};
    int bad = 0;
    for (const Shape &s : shapes) {
        const uint64_t rows = s.rows2 * s.rows3;
        std::vector<float> wdata(rows * s.n), x(s.n);
        // Weights lie between -5 and 5 and inputs between -2 and 2, so a row of 96 sums to at most
        // 960 in size. All partial sums are small whole numbers that float holds exactly, so the
        // result does not depend on the order of the additions and can be compared for equality.
        for (uint64_t r = 0; r < rows; r++)
            for (uint64_t i = 0; i < s.n; i++) wdata[r * s.n + i] = (float)((r * 7 + i * 3) % 11) - 5.0f;
        for (uint64_t i = 0; i < s.n; i++) x[i] = (float)(i % 5) - 2.0f;
        gguf_tensor_info w = {};
        snprintf(w.name, sizeof w.name, "w");
        w.n_dims = s.rows3 > 1 ? 3 : 2;
        w.extent[0] = s.n;
        w.extent[1] = s.rows2;
        w.extent[2] = s.rows3;
        w.extent[3] = 1;
        w.type = GGML_TYPE_F32;
        w.data = wdata.data();
        w.nbytes = wdata.size() * 4;
        orvex_act act = {};
        act.x = x.data();
        act.n = (int32_t)s.n;
        // The number of blocks of 32 values, rounded up: 32, 64 and 96 give 1, 2 and 3.
        act.nblocks = (int32_t)((s.n + 31) / 32);
        // Guard cells on both sides catch a write outside the rows.
        std::vector<float> out(rows + 2, 12345.0f);
        // The output starts one element into the buffer, behind the first guard cell, so row r is
        // found at out[r + 1].
        if (orvex_pool_matvec(&w, &act, out.data() + 1) != 0) bad++;
        bad += out[0] != 12345.0f || out[rows + 1] != 12345.0f;
        for (uint64_t r = 0; r < rows; r++) {
            double ref = 0;
            for (uint64_t i = 0; i < s.n; i++) ref += (double)wdata[r * s.n + i] * x[i];
            bad += out[r + 1] != (float)ref;
        }
    }
    printf("@bad=%d\n", bad);

    // Several weights in one job: the rows of all of them are handed out as
    // one range, so chunks cross from one weight into the next; every
    // output gets its own weight's products and nothing outside its rows.
    {
        const uint64_t n = 64;
        const uint64_t rows[3] = {37, 5, 1000};
        std::vector<float> x(n);
        for (uint64_t i = 0; i < n; i++) x[i] = (float)(i % 7) - 3.0f;
        orvex_act act = {};
        act.x = x.data();
        act.n = (int32_t)n;
        act.nblocks = (int32_t)((n + 31) / 32);
        std::vector<float> wdata[3], outs[3];
        gguf_tensor_info ws[3] = {};
        // Each weight uses other multipliers in its pattern, so a row computed from the wrong
        // weight gives other products and is noticed. The values stay within -6 to 6, small enough
        // for exact sums here too.
        for (int k = 0; k < 3; k++) {
            wdata[k].resize(rows[k] * n);
            for (uint64_t r = 0; r < rows[k]; r++)
                for (uint64_t i = 0; i < n; i++)
                    wdata[k][r * n + i] = (float)((r * (5 + k) + i * (3 + k)) % 13) - 6.0f;
            snprintf(ws[k].name, sizeof ws[k].name, "w%d", k);
            ws[k].n_dims = 2;
            ws[k].extent[0] = n;
            ws[k].extent[1] = rows[k];
            ws[k].extent[2] = 1;
            ws[k].extent[3] = 1;
            ws[k].type = GGML_TYPE_F32;
            ws[k].data = wdata[k].data();
            ws[k].nbytes = wdata[k].size() * 4;
        }
        int group_bad = 0;
        for (int count = 1; count <= 3; count++) {
            const gguf_tensor_info *wp[3];
            float *op[3];
            // The choice rotates with the group size: one weight uses w0, two use w1 and w2, three
            // use w2, w0 and w1. The large weight thus stands at different places, and the borders
            // between weights fall at different rows.
            for (int k = 0; k < count; k++) {
                // Each weight's output between guard cells.
                wp[k] = &ws[(k + count - 1) % 3];
                outs[k].assign(wp[k]->extent[1] + 2, 777.0f);
                op[k] = outs[k].data() + 1;
            }
            if (orvex_pool_matvec_group(wp, op, count, &act) != 0) group_bad++;
            for (int k = 0; k < count; k++) {
                const uint64_t nr = wp[k]->extent[1];
                const float *wd = (const float *)wp[k]->data;
                // The last guard cell follows the weight's own row count, so a chunk that runs
                // past the end of one weight into the next is caught here instead of spoiling
                // another output.
                group_bad += outs[k][0] != 777.0f || outs[k][nr + 1] != 777.0f;
                for (uint64_t r = 0; r < nr; r++) {
                    double ref = 0;
                    for (uint64_t i = 0; i < n; i++) ref += (double)wd[r * n + i] * x[i];
                    group_bad += op[k][r] != (float)ref;
                }
            }
        }
        printf("@group_bad=%d\n", group_bad);
        // Refused: no weights, too many, a missing weight or output, and rows
        // whose sum overflows.
        const gguf_tensor_info *wp[4] = {&ws[0], &ws[1], &ws[2], &ws[0]};
        float spare[4][1000];
        float *op[4] = {spare[0], spare[1], spare[2], spare[3]};
        printf("@group_none=%d\n", orvex_pool_matvec_group(wp, op, 0, &act));
        // Three weights are accepted above and four are refused, although all four pointers and
        // outputs are valid; the count alone is the reason.
        printf("@group_four=%d\n", orvex_pool_matvec_group(wp, op, 4, &act));
        const gguf_tensor_info *holed[2] = {&ws[0], nullptr};
        printf("@group_hole=%d\n", orvex_pool_matvec_group(holed, op, 2, &act));
        float *no_out[2] = {spare[0], nullptr};
        printf("@group_no_out=%d\n", orvex_pool_matvec_group(wp, no_out, 2, &act));
        gguf_tensor_info big[2] = {};
        // Each weight has 2^62 x 2 = 2^63 rows, which still fits in 64 bits, but two of them add
        // up to 2^64 and would wrap to 0. The parent expects the message to name big1, the weight
        // at which the sum goes over. No data is attached, so the refusal must come before any row
        // is read.
        for (int k = 0; k < 2; k++) {
            snprintf(big[k].name, sizeof big[k].name, "big%d", k);
            big[k].extent[0] = n;
            big[k].extent[1] = 1ull << 62;
            big[k].extent[2] = 2;
            big[k].extent[3] = 1;
        }
        const gguf_tensor_info *bp[2] = {&big[0], &big[1]};
        printf("@group_sum=%d\n", orvex_pool_matvec_group(bp, op, 2, &act));
    }

    gguf_tensor_info huge = {};
    snprintf(huge.name, sizeof huge.name, "huge");
    // Here the product within a single weight overflows: 2^40 x 2^40 is 2^80. The activation is
    // left empty, yet the expected message is about the rows, so that check has to come before the
    // one for missing parts.
    huge.extent[0] = 32;
    huge.extent[1] = 1ull << 40;
    huge.extent[2] = 1ull << 40;
    huge.extent[3] = 1;
    orvex_act act = {};
    float out1;
    printf("@huge=%d\n", orvex_pool_matvec(&huge, &act, &out1));
    printf("@null=%d\n", orvex_pool_matvec(nullptr, &act, &out1));
}

TEST(PoolChild, Rows) {
    if (!in_child()) GTEST_SKIP() << "runs only as a child";
    child_rows();
}

TEST(Pool, BuiltInRowJob) {
    for (const char *t : {"1", "2", "5"}) {
        for (const char *dyn : {"1", "0"}) {
            SCOPED_TRACE(std::string("threads ") + t + " ORVEX_POOL_DYNAMIC=" + dyn);
            // This test selects its child by the test name PoolChild.Rows, so it goes around the
            // table of PoolChild.Run and builds the environment itself.
            RunResult r = run_self("PoolChild.Rows", child_env("rows", {{"ORVEX_THREADS", t},
                                                                        {"ORVEX_POOL_DYNAMIC", dyn}}));
            ASSERT_EQ(r.status, 0) << r.out;
            auto m = at_lines(r.out);
            EXPECT_EQ(one(m, "threads"), t);
            EXPECT_EQ(one(m, "bad"), "0");
            EXPECT_EQ(one(m, "huge"), "-1");
            EXPECT_EQ(one(m, "null"), "-1");
            EXPECT_EQ(one(m, "group_bad"), "0");
            for (const char *k : {"group_none", "group_four", "group_hole", "group_no_out", "group_sum"})
                EXPECT_EQ(one(m, k), "-1") << k;
            const std::string refused = "orvex: row job without a weight, an activation or an output\n";
            // The order follows the calls in child_rows: no weights, four weights, a missing
            // weight and a missing output give the same line four times, then come the two
            // overflows, and last the null weight.
            EXPECT_EQ(r.err, refused + refused + refused + refused +
                                 "orvex: big1 has too many rows for a row job\n"
                                 "orvex: huge has too many rows for a row job\n" +
                                 refused);
        }
    }
}

// ---- Worker indices ----

namespace {

// Recording both directions is needed: by_tid shows a thread that reported two indices, and
// by_index shows one index used by two threads. Neither map alone reveals both. All members are
// guarded by the mutex.
struct IndexSeen {
    std::mutex m;
    std::map<pid_t, std::set<int>> by_tid;
    std::map<int, std::set<pid_t>> by_index;
    int over = 0;  // indices at or past the slot count
    int nested_moved = 0;
};

void index_fn(void *ctx, size_t, size_t count) {
    IndexSeen *s = (IndexSeen *)ctx;
    const int idx = orvex_pool_worker_index();
    // A job submitted from inside runs inline and keeps the worker's index.
    struct Inner { int idx; int moved; } in{idx, 0};
    // The lambda captures nothing, so that it converts to the plain function pointer the pool
    // takes; the index to compare with goes through the context pointer instead.
    orvex_parallel_for([](void *c, size_t, size_t) {
        Inner *i = (Inner *)c;
        if (orvex_pool_worker_index() != i->idx) i->moved = 1;
    }, &in, 3);
    // The busy loop makes a chunk last long enough for other workers to take chunks of the same
    // job. The volatile variable keeps the compiler from removing it, and it runs before the lock
    // so that it does not put the workers in a queue.
    volatile uint64_t spin = 0;
    for (size_t k = 0; k < count * 2000; k++) spin = spin + k;
    std::lock_guard<std::mutex> g(s->m);
    s->by_tid[my_tid()].insert(idx);
    s->by_index[idx].insert(my_tid());
    if (idx < 0 || idx >= orvex_pool_worker_slots()) s->over++;
    s->nested_moved += in.moved;
}

}  // namespace

// The test is its own child: the parent starts one process for each thread count, and each child
// walks the same loop but skips all counts except the one in ORVEX_TEST_T. The pool is started in
// the children alone.
TEST(Pool, EachThreadHasItsOwnWorkerIndex) {
    for (const char *t : {"1", "2", "5"}) {
        SCOPED_TRACE(std::string("threads ") + t);
        if (!in_child()) {
            RunResult r = run_self(current_test(), child_env("index", {{"ORVEX_THREADS", t}, {"ORVEX_TEST_T", t}}));
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            continue;
        }
        if (strcmp(getenv("ORVEX_TEST_T"), t)) continue;
        orvex_threads_start(0);
        const int threads = atoi(t);
        EXPECT_EQ(orvex_threads(), threads);
        // A pool has one slot more than it has workers, so two threads give 3 slots and five give
        // 6; without workers there is a single slot. Code that keeps data per index must size it
        // by this number and not by the thread count.
        EXPECT_EQ(orvex_pool_worker_slots(), threads < 2 ? 1 : threads + 1);
        IndexSeen s;
        // Twenty jobs share one record, so an index that changed from one job to the next would
        // also appear as a second entry for that thread.
        for (int rep = 0; rep < 20; rep++) orvex_parallel_for(index_fn, &s, 64);
        EXPECT_EQ(s.over, 0);
        EXPECT_EQ(s.nested_moved, 0);
        for (auto &kv : s.by_tid) EXPECT_EQ(kv.second.size(), 1u) << "a thread changed its index";
        for (auto &kv : s.by_index) EXPECT_EQ(kv.second.size(), 1u) << "two threads share index " << kv.first;
        // With one thread everything runs inline on the caller, which must then report index 0.
        if (threads < 2) {
            ASSERT_EQ(s.by_index.size(), 1u);
            EXPECT_EQ(s.by_index.begin()->first, 0);
        }
    }
}

// Row products of every readable type, reported as GB/s of weight bytes read
// next to the machine's plain read bandwidth measured in the same run, at one
// thread and at all threads ("of_read" is the ratio). Weights of rows of 4096
// (11008 rows) and 11008 (4096 rows) elements are made from random bytes with
// finite scales; block types run both the integer path (activation blocks
// made, as the forward pass does) and the float path.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <benchmark/benchmark.h>

#include "core/kernels.h"
#include "core/kernels_internal.h"

namespace {

// ---------------------------------------------------------------------------
// A small persistent pool in the manner of the runtime's: the caller and
// the workers take chunks of about n / (4 x threads) items from a shared
// counter, so a thread that the system delays holds up only its own chunk.

struct BenchPool {
    int n = 1;
    std::vector<std::thread> threads;
    std::mutex mu;
    std::condition_variable go, done_cv;
    uint64_t generation = 0;
    int done = 0;
    int active = 1;
    bool stop = false;
    uint64_t items = 0, chunk = 1;
    std::atomic<uint64_t> next{0};
    std::function<void(uint64_t, uint64_t)> job;

    void work() {
        for (;;) {
            const uint64_t first = next.fetch_add(chunk, std::memory_order_relaxed);
            if (first >= items) return;
            job(first, first + chunk < items ? chunk : items - first);
        }
    }

    void start(int count) {
        n = count;
        for (int i = 1; i < n; i++) {
            threads.emplace_back([this, i] {
                uint64_t seen = 0;
                for (;;) {
                    bool take;
                    {
                        std::unique_lock<std::mutex> lock(mu);
                        go.wait(lock, [&] { return stop || generation != seen; });
                        if (stop) return;
                        seen = generation;
                        take = i < active;
                    }
                    if (take) work();
                    std::lock_guard<std::mutex> lock(mu);
                    if (++done == n - 1) done_cv.notify_one();
                }
            });
        }
    }

    // Runs fn(first, count) over [0, items) on `use` threads, chunk starts on
    // multiples of `grain`.
    void run(int use, uint64_t count, uint64_t grain,
             const std::function<void(uint64_t, uint64_t)> &fn) {
        if (use <= 1 || n == 1) {
            fn(0, count);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mu);
            job = fn;
            items = count;
            chunk = count / (4 * (uint64_t)use);
            chunk = (chunk + grain - 1) / grain * grain;
            if (chunk == 0) chunk = grain;
            next.store(0, std::memory_order_relaxed);
            active = use;
            done = 0;
            generation++;
        }
        go.notify_all();
        work();
        std::unique_lock<std::mutex> lock(mu);
        done_cv.wait(lock, [&] { return done == n - 1; });
    }

    void finish() {
        {
            std::lock_guard<std::mutex> lock(mu);
            stop = true;
        }
        go.notify_all();
        for (auto &t : threads) t.join();
    }
};

BenchPool g_pool;
int g_all_threads = 1;

// ---------------------------------------------------------------------------
// Plain read bandwidth: summing a buffer far larger than the caches.

#if defined(__x86_64__)
__attribute__((target("avx2"))) uint64_t read_sum_avx2(const uint8_t *p, size_t n) {
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    for (size_t i = 0; i + 128 <= n; i += 128) {
        a0 = _mm256_add_epi64(a0, _mm256_load_si256((const __m256i *)(p + i)));
        a1 = _mm256_add_epi64(a1, _mm256_load_si256((const __m256i *)(p + i + 32)));
        a2 = _mm256_add_epi64(a2, _mm256_load_si256((const __m256i *)(p + i + 64)));
        a3 = _mm256_add_epi64(a3, _mm256_load_si256((const __m256i *)(p + i + 96)));
    }
    const __m256i s = _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3));
    uint64_t out[4];
    _mm256_storeu_si256((__m256i *)out, s);
    return out[0] + out[1] + out[2] + out[3];
}
#endif

uint64_t read_sum(const uint8_t *p, size_t n) {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) return read_sum_avx2(p, n);
#endif
    uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    for (size_t i = 0; i + 32 <= n; i += 32) {
        uint64_t v[4];
        memcpy(v, p + i, 32);
        a0 += v[0];
        a1 += v[1];
        a2 += v[2];
        a3 += v[3];
    }
    return a0 + a1 + a2 + a3;
}

const size_t kReadBytes = (size_t)512 << 20;
uint8_t *g_read_buf;

uint8_t *read_buffer() {
    if (!g_read_buf) {
        g_read_buf = (uint8_t *)aligned_alloc(64, kReadBytes);
        for (size_t i = 0; i < kReadBytes; i += 8) {
            const uint64_t v = i * 0x9e3779b97f4a7c15ull;
            memcpy(g_read_buf + i, &v, 8);
        }
    }
    return g_read_buf;
}

double read_pass(int threads) {
    const uint8_t *buf = read_buffer();
    std::atomic<uint64_t> sink{0};
    // Items of 64 KB.
    g_pool.run(threads, kReadBytes >> 16, 1, [&](uint64_t first, uint64_t count) {
        sink.fetch_add(read_sum(buf + (first << 16), count << 16), std::memory_order_relaxed);
    });
    return (double)sink.load();
}

// Best read bandwidth over a few passes, measured once per thread count.
double g_read_gbs[2];

double read_bandwidth_gbs(int which) {
    if (g_read_gbs[which] == 0) {
        const int threads = which ? g_all_threads : 1;
        double best = 0;
        read_pass(threads);
        for (int i = 0; i < 5; i++) {
            const auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(read_pass(threads));
            const double s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            const double gbs = (double)kReadBytes / s / 1e9;
            if (gbs > best) best = gbs;
        }
        g_read_gbs[which] = best;
    }
    return g_read_gbs[which];
}

void BM_read(benchmark::State &state, int which) {
    const int threads = which ? g_all_threads : 1;
    const uint8_t *buf = read_buffer();
    (void)buf;
    for (auto _ : state) benchmark::DoNotOptimize(read_pass(threads));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kReadBytes);
    state.counters["threads"] = threads;
}

// ---------------------------------------------------------------------------
// Weights

// The weight of one benchmark in as many copies as it takes to pass 256 MB,
// read in turn, so that no copy is still in the caches when it comes round
// again (as in a forward pass, where every layer has its own weights).
struct BenchWeight {
    uint32_t type = 0;
    uint64_t n = 0, rows = 0;
    size_t bytes = 0;
    std::vector<std::vector<uint8_t>> copies;
    std::vector<gguf_tensor_info> infos;
};

BenchWeight g_weight;
std::vector<float> g_x;

void put16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

const BenchWeight &weight(uint32_t type, uint64_t n) {
    const uint64_t rows = n == 4096 ? 11008 : 4096;
    if (g_weight.type == type && g_weight.n == n && !g_weight.copies.empty()) return g_weight;
    g_weight.copies.clear();
    g_weight.infos.clear();
    const ggml_type_traits *tr = &g_traits[type];
    const size_t row_bytes = n / tr->block_elems * tr->block_bytes;
    g_weight.type = type;
    g_weight.n = n;
    g_weight.rows = rows;
    g_weight.bytes = row_bytes * rows;
    std::vector<uint8_t> bytes(g_weight.bytes);
    uint64_t s = 88172645463325252ull;
    for (size_t i = 0; i < bytes.size(); i++) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        bytes[i] = (uint8_t)s;
    }
    // Finite values and scales: small normal halves.
    const size_t nblk = bytes.size() / tr->block_bytes;
    for (size_t b = 0; b < nblk; b++) {
        uint8_t *blk = bytes.data() + b * tr->block_bytes;
        const uint16_t h = (uint16_t)(0x2000 | (blk[0] & 0x3ff));
        switch (type) {
        case GGML_TYPE_F32: {
            const float v = (float)(int8_t)blk[1] / 128.0f;
            memcpy(blk, &v, 4);
            break;
        }
        case GGML_TYPE_F16:
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q8_0: put16(blk, h); break;
        case GGML_TYPE_BF16: put16(blk, (uint16_t)(0x3c00 | (blk[0] & 0x7f))); break;
        case GGML_TYPE_Q4_1:
            put16(blk, h);
            put16(blk + 2, h);
            break;
        case GGML_TYPE_Q6_K: put16(blk + 208, h); break;
        }
    }
    size_t ncopies = ((size_t)256 << 20) / g_weight.bytes + 1;
    if (ncopies < 2) ncopies = 2;
    g_weight.copies.assign(ncopies, bytes);
    for (size_t c = 0; c < ncopies; c++) {
        gguf_tensor_info info;
        memset(&info, 0, sizeof info);
        info.n_dims = 2;
        info.extent[0] = n;
        info.extent[1] = rows;
        info.extent[2] = 1;
        info.extent[3] = 1;
        info.type = type;
        info.data = g_weight.copies[c].data();
        info.nbytes = g_weight.bytes;
        g_weight.infos.push_back(info);
    }
    return g_weight;
}

void BM_matvec(benchmark::State &state, uint32_t type, uint64_t n, bool int_path, int which) {
    const BenchWeight &w = weight(type, n);
    const int threads = which ? g_all_threads : 1;
    if (g_x.size() < n) {
        g_x.resize(11008);
        for (size_t i = 0; i < g_x.size(); i++) g_x[i] = (float)((int)(i * 37 % 201) - 100) / 64.0f;
    }
    orvex_act act;
    if (orvex_act_alloc(&act, (int32_t)n) != 0) {
        state.SkipWithError("activation allocation failed");
        return;
    }
    orvex_act_set(&act, g_x.data(), (int32_t)n);
    if (int_path) orvex_act_blocks(&act);
    std::vector<float> out(w.rows);
    size_t copy = 0;
    for (auto _ : state) {
        const gguf_tensor_info *info = &w.infos[copy];
        copy = copy + 1 == w.infos.size() ? 0 : copy + 1;
        g_pool.run(threads, w.rows, 4, [&](uint64_t first, uint64_t count) {
            gguf_matvec(info, &act, out.data(), first, count);
        });
        benchmark::ClobberMemory();
    }
    orvex_act_free(&act);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)w.bytes);
    const double read = read_bandwidth_gbs(which);
    state.counters["threads"] = threads;
    state.counters["read_GBps"] = read;
    state.counters["of_read"] = benchmark::Counter(
        (double)state.iterations() * (double)w.bytes / 1e9 / read,
        benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char **argv) {
    g_all_threads = (int)std::thread::hardware_concurrency();
    if (g_all_threads < 1) g_all_threads = 1;
    g_pool.start(g_all_threads);
    printf("kernels: %s, all threads = %d\n", kernels_variant_name(), g_all_threads);
    printf("read bandwidth (best of 5 passes over %llu MB): 1 thread %.2f GB/s, all threads %.2f GB/s\n",
           (unsigned long long)(kReadBytes >> 20), read_bandwidth_gbs(0), read_bandwidth_gbs(1));

    const struct { uint32_t type; const char *name; } types[] = {
        {GGML_TYPE_Q8_0, "q8_0"}, {GGML_TYPE_Q4_0, "q4_0"}, {GGML_TYPE_Q4_1, "q4_1"},
        {GGML_TYPE_Q6_K, "q6_K"}, {GGML_TYPE_F16, "f16"},   {GGML_TYPE_BF16, "bf16"},
        {GGML_TYPE_F32, "f32"},
    };
    for (int which = 0; which < 2; which++) {
        const char *tn = which ? "all" : "1";
        benchmark::RegisterBenchmark((std::string("read/threads:") + tn).c_str(), BM_read, which)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    for (const auto &t : types) {
        for (uint64_t n : {4096ull, 11008ull}) {
            for (int which = 0; which < 2; which++) {
                const bool block = g_traits[t.type].block_elems > 1;
                for (int ip = block ? 1 : 0; ip >= 0; ip--) {
                    std::string name = std::string("matvec/") + t.name + (block ? (ip ? "/int" : "/float") : "") +
                                       "/row:" + std::to_string(n) + "/threads:" + (which ? "all" : "1");
                    benchmark::RegisterBenchmark(name.c_str(), BM_matvec, t.type, n, ip != 0, which)
                        ->UseRealTime()
                        ->Unit(benchmark::kMillisecond);
                }
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_pool.finish();
    return 0;
}

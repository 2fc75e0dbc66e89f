// Row products of every readable type, reported as GB/s of weight bytes read
// next to the machine's plain read bandwidth measured in the same run, at one
// thread and at all threads of the worker pool: one weight per job (the
// runtime's built-in row job, as the forward pass runs it) and eight weights
// per job (most of the pool's per-job cost left out); "of_read" is the ratio. Weights of rows of 4096 (11008 rows) and 11008
// (4096 rows) elements are made from random bytes with finite scales; block
// types run both the integer path (activation blocks made, as the forward
// pass does) and the float path.
//
// The read bandwidth is the better of two plain reads of a 512 MB buffer:
// one sequential stream per thread, and four streams per thread side by side
// (which is how the row products read, four rows at a time); for the ratios
// each is taken as the median of seven passes before the run starts.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <benchmark/benchmark.h>

#include "core/kernels.h"
#include "core/kernels_internal.h"
#include "core/pool.h"

namespace {

int g_all_threads = 1;

// ---------------------------------------------------------------------------
// Plain read bandwidth: summing a buffer far larger than the caches.

// Sums n bytes (a multiple of 512) as `streams` equal parts read side by
// side, 32 bytes from each part in turn.
#if defined(__x86_64__)
__attribute__((target("avx2"))) uint64_t read_sum_avx2(const uint8_t *p, size_t n, int streams) {
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    if (streams == 1) {
        for (size_t i = 0; i + 128 <= n; i += 128) {
            a0 = _mm256_add_epi64(a0, _mm256_load_si256((const __m256i *)(p + i)));
            a1 = _mm256_add_epi64(a1, _mm256_load_si256((const __m256i *)(p + i + 32)));
            a2 = _mm256_add_epi64(a2, _mm256_load_si256((const __m256i *)(p + i + 64)));
            a3 = _mm256_add_epi64(a3, _mm256_load_si256((const __m256i *)(p + i + 96)));
        }
    } else {
        const size_t q = n / 4;
        for (size_t i = 0; i + 32 <= q; i += 32) {
            a0 = _mm256_add_epi64(a0, _mm256_load_si256((const __m256i *)(p + i)));
            a1 = _mm256_add_epi64(a1, _mm256_load_si256((const __m256i *)(p + q + i)));
            a2 = _mm256_add_epi64(a2, _mm256_load_si256((const __m256i *)(p + 2 * q + i)));
            a3 = _mm256_add_epi64(a3, _mm256_load_si256((const __m256i *)(p + 3 * q + i)));
        }
    }
    const __m256i s = _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3));
    uint64_t out[4];
    _mm256_storeu_si256((__m256i *)out, s);
    return out[0] + out[1] + out[2] + out[3];
}
#endif

uint64_t read_sum(const uint8_t *p, size_t n, int streams) {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) return read_sum_avx2(p, n, streams);
#endif
    const size_t part = n / (size_t)streams;
    uint64_t a[4] = {0, 0, 0, 0};
    for (size_t i = 0; i + 8 <= part; i += 8) {
        for (int s = 0; s < streams; s++) {
            uint64_t v;
            memcpy(&v, p + (size_t)s * part + i, 8);
            a[s & 3] += v;
        }
    }
    return a[0] + a[1] + a[2] + a[3];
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

struct ReadJob {
    const uint8_t *buf;
    int streams;
    std::atomic<uint64_t> sink;
};

// Items of 64 KB.
void read_range(void *ctx, size_t first, size_t count) {
    ReadJob *job = (ReadJob *)ctx;
    job->sink.fetch_add(read_sum(job->buf + (first << 16), count << 16, job->streams),
                        std::memory_order_relaxed);
}

double read_pass(int threads, int streams) {
    ReadJob job;
    job.buf = read_buffer();
    job.streams = streams;
    job.sink.store(0, std::memory_order_relaxed);
    if (threads <= 1) {
        read_range(&job, 0, kReadBytes >> 16);
    } else {
        orvex_parallel_for(read_range, &job, kReadBytes >> 16);
    }
    return (double)job.sink.load();
}

// Read bandwidth for the ratios: the median of seven passes of each read,
// the better of the two, measured once per thread count.
double g_read_gbs[2];

double read_bandwidth_gbs(int which) {
    if (g_read_gbs[which] == 0) {
        const int threads = which ? g_all_threads : 1;
        double best = 0;
        read_pass(threads, 1);
        for (int streams : {1, 4}) {
            std::vector<double> gbs;
            for (int i = 0; i < 7; i++) {
                const auto t0 = std::chrono::steady_clock::now();
                benchmark::DoNotOptimize(read_pass(threads, streams));
                const double s =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                gbs.push_back((double)kReadBytes / s / 1e9);
            }
            std::sort(gbs.begin(), gbs.end());
            if (gbs[3] > best) best = gbs[3];
        }
        g_read_gbs[which] = best;
    }
    return g_read_gbs[which];
}

void BM_read(benchmark::State &state, int which, int streams) {
    const int threads = which ? g_all_threads : 1;
    for (auto _ : state) benchmark::DoNotOptimize(read_pass(threads, streams));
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

// Several weights in one pool job: rows of weight k are items k x rows ..
// (k + 1) x rows - 1.
struct MultiJob {
    const BenchWeight *w;
    size_t first_copy;
    const orvex_act *act;
    float *out;
};

const int kWeightsPerJob = 8;

void multi_range(void *ctx, size_t first, size_t count) {
    const MultiJob *job = (const MultiJob *)ctx;
    const uint64_t rows = job->w->rows;
    while (count > 0) {
        const uint64_t k = first / rows, r = first % rows;
        const uint64_t len = count < rows - r ? count : rows - r;
        const gguf_tensor_info *info = &job->w->infos[(job->first_copy + k) % job->w->infos.size()];
        gguf_matvec(info, job->act, job->out + k * rows, r, len);
        first += len;
        count -= len;
    }
}

// which: 0 one thread; 1 all threads, one weight per pool job (the built-in
// row job, as the forward pass runs it); 2 all threads, kWeightsPerJob
// weights per job, which leaves out most of the pool's per-job cost.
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
    std::vector<float> out(w.rows * kWeightsPerJob);
    size_t copy = 0;
    const int per_iter = which == 2 ? kWeightsPerJob : 1;
    for (auto _ : state) {
        const gguf_tensor_info *info = &w.infos[copy];
        if (which == 0) {
            gguf_matvec(info, &act, out.data(), 0, w.rows);
        } else if (which == 1) {
            orvex_pool_matvec(info, &act, out.data());
        } else {
            MultiJob job = {&w, copy, &act, out.data()};
            orvex_parallel_for(multi_range, &job, (size_t)w.rows * kWeightsPerJob);
        }
        copy = (copy + per_iter) % w.infos.size();
        benchmark::ClobberMemory();
    }
    orvex_act_free(&act);
    const double bytes = (double)state.iterations() * (double)w.bytes * per_iter;
    state.SetBytesProcessed((int64_t)bytes);
    const double read = read_bandwidth_gbs(which ? 1 : 0);
    state.counters["threads"] = threads;
    state.counters["read_GBps"] = read;
    state.counters["of_read"] = benchmark::Counter(bytes / 1e9 / read, benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char **argv) {
    // The runtime's pool, all online CPUs unless ORVEX_THREADS says otherwise.
    g_all_threads = orvex_threads_start(0);
    printf("kernels: %s, all threads = %d\n", kernels_variant_name(), g_all_threads);
    printf("read bandwidth (median of 7 passes over %llu MB, better of 1 and 4 streams): "
           "1 thread %.2f GB/s, all threads %.2f GB/s\n",
           (unsigned long long)(kReadBytes >> 20), read_bandwidth_gbs(0), read_bandwidth_gbs(1));

    const struct { uint32_t type; const char *name; } types[] = {
        {GGML_TYPE_Q8_0, "q8_0"}, {GGML_TYPE_Q4_0, "q4_0"}, {GGML_TYPE_Q4_1, "q4_1"},
        {GGML_TYPE_Q6_K, "q6_K"}, {GGML_TYPE_F16, "f16"},   {GGML_TYPE_BF16, "bf16"},
        {GGML_TYPE_F32, "f32"},
    };
    for (int which = 0; which < 2; which++) {
        for (int streams : {1, 4}) {
            const std::string name = std::string("read/streams:") + std::to_string(streams) +
                                     "/threads:" + (which ? "all" : "1");
            benchmark::RegisterBenchmark(name.c_str(), BM_read, which, streams)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    for (const auto &t : types) {
        for (uint64_t n : {4096ull, 11008ull}) {
            for (int which = 0; which < 3; which++) {
                const bool block = g_traits[t.type].block_elems > 1;
                for (int ip = block ? 1 : 0; ip >= 0; ip--) {
                    static const char *const kThreads[3] = {"/threads:1", "/threads:all",
                                                            "/threads:all/weights_per_job:8"};
                    const std::string name = std::string("matvec/") + t.name +
                                             (block ? (ip ? "/int" : "/float") : "") +
                                             "/row:" + std::to_string(n) + kThreads[which];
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
    return 0;
}

// Tokens per second of the one-token forward pass on a model of realistic
// size, next to the limit that memory bandwidth sets for it: every token
// reads every weight once, so tokens/s cannot exceed (read bandwidth) /
// (weight bytes). The model is written at benchmark time into a temporary
// file (random blocks with finite scales, 1B-class llama shapes: 16 layers
// of 2048 wide, 32 query and 8 KV heads of 64, feed-forward 8192, 128256
// tokens with a tied output head) in q8_0 and in q4_0, and removed
// afterwards. ORVEX_BENCH_FORWARD_SMALL=1 uses a model about ten times
// smaller. The read bandwidth is measured in the same run with the
// runtime's own worker pool over a buffer far larger than the caches.
//
// BM_decode_route puts the plain route next to the CPU reference route
// (ORVEX_NPU_QUANT=1 without an engine: the products on the int8 or int4
// codes the NPU would use), at 1 and 8 threads, for q8_0 weights (int8
// codes) and q4_0 weights with ORVEX_NPU_W4=1 (int4 codes). The switches
// and the pool's thread count are fixed for a process, so each of these
// runs in a child process of this program that prints its decode rate.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/llama.h"
#include "core/llama_forward.h"
#include "core/pool.h"
#include "bench/bench_model.h"

namespace {

using namespace orvex_bench;

const Shape k_1b = {2048, 16, 32, 8, 8192, 128256};
const Shape k_small = {768, 8, 12, 4, 2048, 32000};

Shape shape() { return getenv("ORVEX_BENCH_FORWARD_SMALL") ? k_small : k_1b; }

// ---------------------------------------------------------------------------
// Read bandwidth with the worker pool.

const size_t kReadBytes = (size_t)1 << 30;
uint8_t *g_read;

struct ReadJob {
    const uint8_t *p;
    std::atomic<uint64_t> sink{0};
};

void read_range(void *ctx, size_t first, size_t count) {
    ReadJob *j = (ReadJob *)ctx;
    // Items of 1 MiB; four independent sums keep the loads in flight.
    uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    const uint8_t *p = j->p + (first << 20);
    const size_t n = count << 20;
    for (size_t i = 0; i < n; i += 32) {
        uint64_t v[4];
        memcpy(v, p + i, 32);
        a0 += v[0];
        a1 += v[1];
        a2 += v[2];
        a3 += v[3];
    }
    j->sink.fetch_add(a0 + a1 + a2 + a3, std::memory_order_relaxed);
}

double g_bandwidth;

double read_bandwidth_gbs() {
    if (g_bandwidth > 0) return g_bandwidth;
    orvex_threads_start(0);
    if (!g_read) {
        g_read = (uint8_t *)aligned_alloc(64, kReadBytes);
        if (!g_read) return 0;
        for (size_t i = 0; i < kReadBytes; i += 8) {
            const uint64_t v = i * 0x9e3779b97f4a7c15ull;
            memcpy(g_read + i, &v, 8);
        }
    }
    ReadJob j;
    j.p = g_read;
    orvex_parallel_for(read_range, &j, kReadBytes >> 20);
    double best = 0;
    for (int i = 0; i < 5; i++) {
        const auto t0 = std::chrono::steady_clock::now();
        orvex_parallel_for(read_range, &j, kReadBytes >> 20);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::max(best, (double)kReadBytes / s / 1e9);
    }
    benchmark::DoNotOptimize(j.sink.load());
    free(g_read);
    g_read = nullptr;
    g_bandwidth = best;
    return best;
}

void BM_read_bandwidth(benchmark::State &state) {
    double gbs = 0;
    for (auto _ : state) gbs = read_bandwidth_gbs();
    state.counters["GB_per_s"] = gbs;
    state.counters["threads"] = orvex_threads();
}

// One generated model per type, made at its first benchmark call and kept
// for the repetitions; removed at the end of the run.
struct Bench {
    char path[64] = "";
    uint64_t weight_bytes = 0;
    llama_model m{};
    llama_state *s = nullptr;
    int32_t pos = 0;
    bool tried = false;
};
Bench g_bench[2];

Bench *bench_model(uint32_t type) {
    Bench *b = &g_bench[type == 2 ? 1 : 0];
    if (b->tried) return b->s ? b : nullptr;
    b->tried = true;
    strcpy(b->path, "/tmp/orvex-bench-forward-XXXXXX");
    const int fd = mkstemp(b->path);
    if (fd < 0) return nullptr;
    close(fd);
    b->weight_bytes = write_model(b->path, shape(), type);
    if (!b->weight_bytes || llama_load(&b->m, b->path) != 0) {
        unlink(b->path);
        return nullptr;
    }
    b->s = llama_state_new(&b->m, 512);
    if (!b->s) {
        llama_free(&b->m);
        unlink(b->path);
        return nullptr;
    }
    // Warm-up: the mapping faulted in and the pass's scratch made.
    for (int p = 0; p < 4; p++) llama_forward(b->s, p + 1, p);
    b->pos = 4;
    return b;
}

void bench_cleanup() {
    for (Bench &b : g_bench) {
        if (!b.s) continue;
        llama_state_free(b.s);
        llama_free(&b.m);
        unlink(b.path);
        b.s = nullptr;
    }
}

void BM_forward(benchmark::State &state, uint32_t type) {
    Bench *b = bench_model(type);
    if (!b) {
        state.SkipWithError("the model could not be written or loaded");
        return;
    }
    const double gbs = read_bandwidth_gbs();
    const int32_t nv = (int32_t)b->m.n_vocab;
    for (auto _ : state) {
        float *lg = llama_forward(b->s, (b->pos * 7 + 3) % nv, b->pos);
        benchmark::DoNotOptimize(lg);
        if (++b->pos == b->s->n_ctx) b->pos = 0;
    }
    const double gb = (double)b->weight_bytes / 1e9;
    state.counters["tok_per_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    state.counters["weight_GB"] = gb;
    state.counters["read_GB_per_s"] = gbs;
    state.counters["limit_tok_per_s"] = gbs > 0 ? gbs / gb : 0;
    state.counters["of_limit"] =
        benchmark::Counter((double)state.iterations() * gb / (gbs > 0 ? gbs : 1), benchmark::Counter::kIsRate);
    state.counters["threads"] = orvex_threads();
}

// ---------------------------------------------------------------------------
// Plain and CPU reference routes, one child process a measurement.

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int route_child(const char *path) {
    llama_model m{};
    if (llama_load(&m, path) != 0) return 1;
    llama_state *s = llama_state_new(&m, 512);
    if (!s) return 1;
    const bool small = getenv("ORVEX_BENCH_FORWARD_SMALL") != nullptr;
    const int reps = small ? 1 : 3, n = small ? 4 : 24;
    // Warm-up: the mapping faulted in and, on the reference route, every
    // tensor quantised.
    for (int p = 0; p < 2; p++)
        if (!llama_forward(s, p + 1, p)) return 1;
    double best = 1e30;
    int32_t pos = 2;
    for (int r = 0; r < reps; r++) {
        const double t0 = now_s();
        for (int i = 0; i < n; i++, pos++)
            if (!llama_forward(s, (pos * 7 + 3) % (int32_t)m.n_vocab, pos)) return 1;
        best = std::min(best, (now_s() - t0) / n);
    }
    printf("@decode %.3f\n@threads %d\n", 1.0 / best, orvex_threads());
    llama_state_free(s);
    llama_free(&m);
    return 0;
}

void BM_decode_route(benchmark::State &state, uint32_t type, int threads, bool reference) {
    Bench *b = bench_model(type);
    if (!b) {
        state.SkipWithError("the model could not be written or loaded");
        return;
    }
    double rate = 0;
    int ran_threads = 0;
    for (auto _ : state) {
        char cmd[512];
        snprintf(cmd, sizeof cmd,
                 "ORVEX_THREADS=%d ORVEX_NPU_QUANT=%s ORVEX_NPU_W4=%s ORVEX_NPU_CACHE= ORVEX_BENCH_FORWARD_CHILD=%s "
                 "/proc/%d/exe",
                 threads, reference ? "1" : "0", reference && type == 2 ? "1" : "0", b->path, (int)getpid());
        FILE *p = popen(cmd, "r");
        if (!p) {
            state.SkipWithError("the child did not start");
            return;
        }
        std::string out;
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        if (pclose(p) != 0) {
            state.SkipWithError("the child failed");
            return;
        }
        const size_t at = out.find("@decode "), th = out.find("@threads ");
        rate = at == std::string::npos ? 0 : atof(out.c_str() + at + 8);
        ran_threads = th == std::string::npos ? 0 : atoi(out.c_str() + th + 9);
    }
    state.counters["threads"] = ran_threads;
    state.counters["decode_tok_per_s"] = rate;
}

}  // namespace

BENCHMARK(BM_read_bandwidth)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_forward, q8_0, 8u)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_forward, q4_0, 2u)->Unit(benchmark::kMillisecond)->UseRealTime();
#define ROUTE(name, type, threads, ref) \
    BENCHMARK_CAPTURE(BM_decode_route, name, type, threads, ref)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()
ROUTE(q8_0_plain_1_thread, 8u, 1, false);
ROUTE(q8_0_reference_1_thread, 8u, 1, true);
ROUTE(q8_0_plain_8_threads, 8u, 8, false);
ROUTE(q8_0_reference_8_threads, 8u, 8, true);
ROUTE(q4_0_plain_1_thread, 2u, 1, false);
ROUTE(q4_0_int4_reference_1_thread, 2u, 1, true);
ROUTE(q4_0_plain_8_threads, 2u, 8, false);
ROUTE(q4_0_int4_reference_8_threads, 2u, 8, true);

int main(int argc, char **argv) {
    if (const char *child = getenv("ORVEX_BENCH_FORWARD_CHILD")) return route_child(child);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // With ORVEX_STAGES=1, where the tokens of both models went.
    if (stage_on == 1 && stage_tok) {
        double total = 0;
        for (int i = 0; i < LLAMA_N_STAGES; i++) total += stage_ms[i];
        printf("stages over %u tokens, %.2f ms a token:\n", stage_tok, total / stage_tok);
        for (int i = 0; i < LLAMA_N_STAGES; i++)
            printf("  %-16s %8.3f ms a token  %5.1f%%\n", stage_name[i], stage_ms[i] / stage_tok,
                   total > 0 ? stage_ms[i] * 100 / total : 0.0);
        printf("  %-16s %8.3f ms a token\n", "quantising x", act_ms / stage_tok);
    }
    bench_cleanup();
    return 0;
}

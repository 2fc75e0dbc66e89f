// Worker pool dispatch overhead: the wall time of one job whose range
// function does (almost) nothing, against calling the function directly.
// The difference is what a job costs beyond its work, the figure behind
// the ORVEX_POOL_BARRIER_US default. Thread count: ORVEX_THREADS, else
// every online CPU.
#include <stdint.h>
#include <stdio.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "core/kernels.h"
#include "core/pool.h"

// Stand-in for the CPU kernels until they are linked into the core; the
// benchmarks here never run the built-in row job.
__attribute__((weak)) void gguf_matvec(const gguf_tensor_info *, const orvex_act *, float *, uint64_t,
                                       uint64_t) {}

static std::vector<uint32_t> g_items(1 << 20);

static void touch(void *ctx, size_t first, size_t count) {
    uint32_t *v = (uint32_t *)ctx;
    for (size_t i = first; i < first + count; i++) v[i]++;
}

// One job of `items` items per iteration: items = threads gives one item per
// worker (pure dispatch), larger jobs add a few chunk grabs each.
static void BM_PoolJob(benchmark::State &state) {
    const size_t items = (size_t)state.range(0) * (size_t)orvex_threads();
    for (auto _ : state) {
        orvex_parallel_for(touch, g_items.data(), items);
        benchmark::ClobberMemory();
    }
    state.counters["threads"] = orvex_threads();
    state.counters["items"] = (double)items;
}
BENCHMARK(BM_PoolJob)->Arg(1)->Arg(4)->Arg(64)->UseRealTime();

static void BM_PoolJobGrain4(benchmark::State &state) {
    const size_t items = (size_t)state.range(0) * (size_t)orvex_threads();
    for (auto _ : state) {
        orvex_parallel_for_grain(touch, g_items.data(), items, 4);
        benchmark::ClobberMemory();
    }
    state.counters["threads"] = orvex_threads();
}
BENCHMARK(BM_PoolJobGrain4)->Arg(64)->UseRealTime();

// The same work run inline on the calling thread, as a job below the pool
// minimum would be.
static void BM_InlineCall(benchmark::State &state) {
    const size_t items = (size_t)state.range(0) * (size_t)orvex_threads();
    for (auto _ : state) {
        touch(g_items.data(), 0, items);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_InlineCall)->Arg(1)->Arg(4)->Arg(64)->UseRealTime();

int main(int argc, char **argv) {
    orvex_threads_start(0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    fprintf(stderr, "pool threads: %d, barrier default %.0f us\n", orvex_threads(), orvex_pool_barrier_us());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

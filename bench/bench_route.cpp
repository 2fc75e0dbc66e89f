// Decode rate of the plain route next to the CPU reference route
// (ORVEX_NPU_QUANT=1 without an engine: the products on the int8 or int4
// codes the NPU would use), at 1 and 8 threads, for q8_0 weights (int8
// codes) and q4_0 weights with ORVEX_NPU_W4=1 (int4 codes), on a 1B-class
// llama (16 layers of 2048 wide, 32 query and 8 KV heads of 64, feed-forward
// 8192, 128256 tokens, tied head) written at benchmark time;
// ORVEX_BENCH_FORWARD_SMALL=1 uses a model about ten times smaller. The
// switches and the pool's thread count are fixed for a process, so each
// measurement runs in a child process of this program that prints its rate.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_model.h"
#include "core/llama.h"
#include "core/llama_forward.h"
#include "core/pool.h"

namespace {

using namespace orvex_bench;

const Shape k_1b = {2048, 16, 32, 8, 8192, 128256};
const Shape k_small = {768, 8, 12, 4, 2048, 32000};

Shape shape() { return getenv("ORVEX_BENCH_FORWARD_SMALL") ? k_small : k_1b; }

// One generated model per type, written at its first use and removed at the
// end of the run.
struct Model {
    char path[64] = "";
    bool tried = false, ok = false;
};
Model g_models[2];

const char *model_path(uint32_t type) {
    Model *b = &g_models[type == 2 ? 1 : 0];
    if (b->tried) return b->ok ? b->path : nullptr;
    b->tried = true;
    strcpy(b->path, "/tmp/orvex-bench-route-XXXXXX");
    const int fd = mkstemp(b->path);
    if (fd < 0) return nullptr;
    close(fd);
    b->ok = write_model(b->path, shape(), type) != 0;
    if (!b->ok) unlink(b->path);
    return b->ok ? b->path : nullptr;
}

void models_remove() {
    for (Model &b : g_models)
        if (b.ok) unlink(b.path);
}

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
    const char *path = model_path(type);
    if (!path) {
        state.SkipWithError("the model could not be written");
        return;
    }
    double rate = 0;
    int ran_threads = 0;
    for (auto _ : state) {
        char cmd[512];
        snprintf(cmd, sizeof cmd,
                 "ORVEX_THREADS=%d ORVEX_NPU_QUANT=%s ORVEX_NPU_W4=%s ORVEX_NPU_CACHE= ORVEX_BENCH_ROUTE_CHILD=%s "
                 "/proc/%d/exe",
                 threads, reference ? "1" : "0", reference && type == 2 ? "1" : "0", path, (int)getpid());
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
    if (const char *child = getenv("ORVEX_BENCH_ROUTE_CHILD")) return route_child(child);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    models_remove();
    return 0;
}

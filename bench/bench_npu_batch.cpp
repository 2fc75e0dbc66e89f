// Batched NPU products on 0.5B-class shapes (hidden 896, feed-forward 4864)
// at batch widths 16, 64 and 128, run against the accelerator model
// (tests/npusim, loaded by re-executing this program with LD_PRELOAD), next
// to the CPU's batched product of the same rows (gguf_matmul over q8_0).
//
// The model computes each job on the host, so an NPU call's wall clock is
// no figure about a board; what counts is the host-side split the engine's
// statistics give per call: packing the rows (gather and pack), writing the
// register streams, reading the accumulators back and the tail scale.
// ORVEX_BENCH_FORWARD_SMALL=1 keeps only the square shape.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/gguf.h"
#include "core/kernels.h"
#include "core/pool.h"
#include "npu/job.h"
#include "npu/npudev.h"
#include "npu/npuquant.h"

namespace {

// Times batched matrix products of three weight shapes on the accelerator engine and on the CPU,
// using the same q8_0 weights for both. The program first replaces itself with a copy that has the
// accelerator model preloaded, then runs the registered cases. The first case to run builds one
// shared engine and stages every weight on it; later cases pick a weight by shape index. The NPU
// cases clear the engine's clocks after a warm-up call, loop, flush, and turn the clocks into
// averages per call.
struct Shape {
    uint64_t n, k;
    const char *what;
};
const Shape kShapes[] = {{896, 896, "attn_q"}, {4864, 896, "ffn_up"}, {896, 4864, "ffn_down"}};

// Unset, empty, or any value starting with 0 means the full set, so "01" also counts as off.
bool small() {
    const char *s = getenv("ORVEX_BENCH_FORWARD_SMALL");
    return s && *s && *s != '0';
}

// Xorshift state shared by weights and inputs, so the values a case gets depend on what ran before
// it. It must stay nonzero, because zero maps to itself.
uint64_t g_x = 88172645463325252ull;
// Keeps the top 53 bits, as many as a double holds exactly, scales them to 0..1 and stretches that
// to -1..1.
float rnd() {
    g_x ^= g_x << 13;
    g_x ^= g_x >> 7;
    g_x ^= g_x << 17;
    return (float)((double)(g_x >> 11) / (double)(1ull << 53) * 2.0 - 1.0);
}

// A q8_0 weight of random values: blocks of a half scale and 32 codes.
struct Weight {
    std::vector<uint8_t> bytes;
    gguf_tensor_info info;
    npu_tensor t;
    int slot = -1;
};

Weight *make_weight(const Shape &s) {
    Weight *w = new Weight;
    const uint64_t blocks = s.k / 32 * s.n;
    w->bytes.resize(blocks * 34);
    for (uint64_t b = 0; b < blocks; b++) {
        float v[32], a = 0;
        for (float &x : v) {
            x = rnd() * 0.05f;
            a = fabsf(x) > a ? fabsf(x) : a;
        }
        // The codes are computed from the scale after its rounding to half, since that is the
        // scale stored with them. With a peak of 0.05 the scale is about 0.000394, so a value of
        // 0.02 becomes code 51.
        const uint16_t d = orvex_float_to_half(a / 127.0f);
        const float df = orvex_half_to_float(d);
        uint8_t *p = w->bytes.data() + b * 34;
        memcpy(p, &d, 2);
        for (int i = 0; i < 32; i++) p[2 + i] = (uint8_t)(int8_t)lrintf(df > 0 ? v[i] / df : 0);
    }
    memset(&w->info, 0, sizeof w->info);
    snprintf(w->info.name, sizeof w->info.name, "blk.0.%s.weight", s.what);
    w->info.n_dims = 2;
    w->info.extent[0] = s.k;
    w->info.extent[1] = s.n;
    w->info.extent[2] = w->info.extent[3] = 1;
    w->info.type = GGML_TYPE_Q8_0;
    // The info only points into bytes, so the vector must not be resized or freed while the info
    // is in use; gguf_matmul reads it in the CPU cases.
    w->info.data = w->bytes.data();
    w->info.nbytes = w->bytes.size();
    memset(&w->t, 0, sizeof w->t);
    if (npu_tensor_build(&w->t, &w->info) != 0) {
        fprintf(stderr, "bench_npu_batch: the tensor did not build\n");
        exit(1);
    }
    return w;
}

struct Rig {
    orvex_npu *e = nullptr;
    std::vector<Weight *> ws;
};

// Built on first use and kept until the process ends. The CPU cases come through here too, so they
// also need an engine that opens. Weights are appended in kShapes order, which lets one index
// serve both arrays.
Rig &rig() {
    static Rig r;
    if (!r.e) {
        r.e = orvex_npu_open_mode(4864, 4864, 8, 0);
        if (!r.e) {
            fprintf(stderr, "bench_npu_batch: no engine (is the accelerator model loaded?)\n");
            exit(1);
        }
        for (const Shape &s : kShapes) {
            Weight *w = make_weight(s);
            w->slot = orvex_npu_add(r.e, &w->t);
            if (w->slot < 0) {
                fprintf(stderr, "bench_npu_batch: %s was not staged\n", s.what);
                exit(1);
            }
            r.ws.push_back(w);
        }
    }
    return r;
}

std::vector<float> rows(unsigned M, uint64_t K) {
    std::vector<float> X(M * K);
    for (float &x : X) x = rnd();
    return X;
}

void BM_npu_batch(benchmark::State &state) {
    const unsigned shape = (unsigned)state.range(0), M = (unsigned)state.range(1);
    Rig &r = rig();
    Weight *w = r.ws[shape];
    std::vector<float> X = rows(M, w->t.k), Y(M * w->t.rows);
    const int deferred = (int)state.range(2);
    // One call outside the timing sizes the buffers.
    if (orvex_npu_matmul(r.e, w->slot, X.data(), M, Y.data()) != 0) {
        state.SkipWithError("the engine refused the call");
        return;
    }
    double d0, d1, d2, d3;
    // The values read here are dropped. The counters below are not differences against them, so
    // they rely on these reads resetting the clocks after the warm-up call.
    orvex_npu_batch_split(r.e, &d0, &d1, &d2, &d3, 1);
    orvex_npu_batch_gather_split(r.e, &d0, &d1, 1);
    orvex_npu_batch_pack_split(r.e, &d0, &d1, 1);
    orvex_npu_batch_scale(r.e, 1);
    orvex_npu_batch_wall(r.e, 1);
    uint64_t calls = 0;
    for (auto _ : state) {
        const int rc = deferred ? orvex_npu_matmul_defer(r.e, w->slot, X.data(), M, Y.data())
                                : orvex_npu_matmul(r.e, w->slot, X.data(), M, Y.data());
        if (rc != 0) {
            state.SkipWithError("a call failed");
            break;
        }
        calls++;
    }
    // A deferred call may leave work pending, so this has to come before the clocks are read and
    // before X and Y go out of scope.
    orvex_npu_flush(r.e);
    double pack_side, submit, fence, read, gather, packer, emit, fini;
    orvex_npu_batch_split(r.e, &pack_side, &submit, &fence, &read, 1);
    orvex_npu_batch_gather_split(r.e, &gather, &packer, 1);
    orvex_npu_batch_pack_split(r.e, &emit, &fini, 1);
    const double scale = orvex_npu_batch_scale(r.e, 1);
    const double wall = orvex_npu_batch_wall(r.e, 1);
    // Avoids dividing by zero when the very first timed call fails. A clock total of 0.5 ms over
    // 10 calls is shown as 50 us.
    const double c = calls ? (double)calls : 1.0;
    // Milliseconds per call of the engine's own clocks, shown in us.
    state.counters["pack_us"] = (gather + packer) * 1000 / c;
    state.counters["emit_us"] = emit * 1000 / c;
    state.counters["read_us"] = read * 1000 / c;
    state.counters["scale_us"] = scale * 1000 / c;
    // Leaves out fence, the wait for the model, which is reported separately as model_wait_us.
    state.counters["host_us"] = (gather + packer + emit + fini + read + scale + submit) * 1000 / c;
    state.counters["model_wait_us"] = fence * 1000 / c;
    state.counters["wall_us"] = wall * 1000 / c;
    state.SetLabel(kShapes[shape].what);
}

void BM_cpu_matmul(benchmark::State &state) {
    const unsigned shape = (unsigned)state.range(0), M = (unsigned)state.range(1);
    Rig &r = rig();
    Weight *w = r.ws[shape];
    const uint64_t K = w->t.k, N = w->t.rows;
    std::vector<float> X = rows(M, K), Y(M * N);
    std::vector<orvex_act> acts(M);
    for (unsigned i = 0; i < M; i++) {
        memset(&acts[i], 0, sizeof acts[i]);
        orvex_act_alloc(&acts[i], (int32_t)K);
    }
    for (auto _ : state) {
        for (unsigned i = 0; i < M; i++) {
            // Preparing the activations is inside the timed loop, as packing is for the NPU call,
            // so both sides start from float rows.
            orvex_act_set(&acts[i], X.data() + i * K, (int32_t)K);
            orvex_act_blocks(&acts[i]);
        }
        gguf_matmul(&w->info, acts.data(), (int)M, Y.data(), N, 0, N);
        benchmark::DoNotOptimize(Y.data());
    }
    for (auto &a : acts) orvex_act_free(&a);
    state.SetLabel(kShapes[shape].what);
}

// The bound 3 must follow the length of kShapes. The full set gives 18 NPU cases (3 shapes, 3
// widths, deferred or not) and 9 CPU cases; the small one gives 6 and 3. The argument order must
// match ArgNames and the state.range indices.
void widths(benchmark::internal::Benchmark *b, bool defer) {
    for (int s = 0; s < (small() ? 1 : 3); s++)
        for (int m : {16, 64, 128}) {
            if (defer)
                b->Args({s, m, 0})->Args({s, m, 1});
            else
                b->Args({s, m});
        }
}

}  // namespace

BENCHMARK(BM_npu_batch)
    ->ArgNames({"shape", "M", "deferred"})
    ->Apply([](benchmark::internal::Benchmark *b) { widths(b, true); })
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_cpu_matmul)
    ->ArgNames({"shape", "M"})
    ->Apply([](benchmark::internal::Benchmark *b) { widths(b, false); })
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

int main(int argc, char **argv) {
#ifdef ORVEX_BENCH_NPUSIM
    // Re-executed once with the accelerator model loaded.
    if (!getenv("ORVEX_BENCH_NPUSIM_LOADED")) {
        // This marker survives the exec and stops the new process from starting itself again.
        setenv("ORVEX_BENCH_NPUSIM_LOADED", "1", 1);
        // The dynamic linker reads LD_PRELOAD only at program start, hence the exec.
        setenv("LD_PRELOAD", ORVEX_BENCH_NPUSIM, 1);
        setenv("NPUSIM_NODES", "1", 1);
        // The last argument 0 keeps a value the user has already set, unlike the overwriting calls
        // above.
        setenv("ORVEX_NPU_KMAX", "2048", 0);
        setenv("ORVEX_NPU_IDLE", "1", 0);
        unsetenv("ORVEX_NPU_W4V");
        unsetenv("ORVEX_NPU_W4");
        // Passes argv on unchanged, so benchmark flags reach the second run. It returns only on
        // failure.
        execv("/proc/self/exe", argv);
        perror("bench_npu_batch: execv");
        return 1;
    }
#else
    fprintf(stderr, "bench_npu_batch: built without the accelerator model\n");
    return 0;
#endif
    orvex_threads_start(0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

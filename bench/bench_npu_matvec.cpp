// One-token NPU products on the shapes of a 0.5B-class model (K x N: 896 x
// 896, 896 x 4864, 4864 x 896 and the 896 x 151936 output head), staged
// from q8_0 weights on an int8 engine, an int4 engine with one scale a row
// (KMAX 1024, as the text model opens it) and an int4 engine with groups of
// 128 columns and a quarter of the rows left to the CPU; next to them the
// CPU reference product of the same tensor on the worker pool.
//
// No machine here has the NPU: the program runs itself again with the
// accelerator model preloaded (tests/npusim), so the device's time is the
// model's and says nothing of the board. The host-side costs are real and
// are what the counters report per call: pack (the activation into both
// cores' input buffers), submit, wait, sum (the K slices of each row),
// scale (the rest of the call: the scaling into the caller's rows and the
// bookkeeping), cpu (the CPU share, inside the wait window), and ref_us,
// the CPU reference product's time for the same tensor.
//
// ORVEX_BENCH_FORWARD_SMALL=1 cuts the output head to 16384 rows so that a
// brief run stays quick.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/gguf.h"
#include "core/kernels.h"
#include "core/pool.h"
#include "npu/npudev.h"
#include "npu/npuquant.h"

namespace {

struct Shape {
    uint64_t k, n;
};

const Shape kShapes[] = {{896, 896}, {896, 4864}, {4864, 896}, {896, 151936}};
const char *const kModes[] = {"int8", "int4", "int4_g128_cpu"};

uint64_t head_rows() { return getenv("ORVEX_BENCH_FORWARD_SMALL") ? 16384 : 151936; }

uint16_t half_of(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    int e = (int)((u >> 23) & 0xff) - 127 + 15;
    return (uint16_t)((e << 10) | ((u >> 13) & 0x3ff));
}

// q8_0 rows of K columns from a xorshift stream.
std::vector<uint8_t> q8_source(uint64_t K, uint64_t N, gguf_tensor_info *info, const char *name) {
    const uint64_t blocks = K / 32 * N;
    std::vector<uint8_t> bytes(blocks * 34);
    uint64_t x = 88172645463325252ull ^ (K * 131 + N);
    for (uint64_t b = 0; b < blocks; b++) {
        uint8_t *p = bytes.data() + b * 34;
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const uint16_t d = half_of(0.002f + (float)(x % 1000) * 1e-5f);
        memcpy(p, &d, 2);
        for (int i = 0; i < 32; i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            memcpy(p + 2 + i, &x, 8);
        }
        for (int i = 2; i < 34; i++)
            if (p[i] == 0x80) p[i] = 0x81;
    }
    memset(info, 0, sizeof *info);
    snprintf(info->name, sizeof info->name, "%s", name);
    info->n_dims = 2;
    info->extent[0] = K;
    info->extent[1] = N;
    info->extent[2] = info->extent[3] = 1;
    info->type = GGML_TYPE_Q8_0;
    info->data = bytes.data();
    info->nbytes = bytes.size();
    return bytes;
}

// One engine per mode with the four tensors staged on it.
struct Engine {
    orvex_npu *e = nullptr;
    npu_tensor t[4];
    int slot[4] = {-1, -1, -1, -1};
    bool tried = false;
};
Engine g_engines[3];

void set_mode_env(int mode) {
    unsetenv("ORVEX_NPU_CACHE");
    unsetenv("ORVEX_W4_FILE");
    unsetenv("ORVEX_NPU_AWQ");
    unsetenv("ORVEX_NPU_AWQ_MAP");
    if (mode == 0) {
        unsetenv("ORVEX_NPU_W4");
        unsetenv("ORVEX_NPU_W4_GROUP");
        unsetenv("ORVEX_NPU_KMAX");
        unsetenv("ORVEX_NPU_CPU_FRAC");
    } else if (mode == 1) {
        setenv("ORVEX_NPU_W4", "1", 1);
        setenv("ORVEX_NPU_W4_GROUP", "1024", 1);
        setenv("ORVEX_NPU_KMAX", "1024", 1);
        unsetenv("ORVEX_NPU_CPU_FRAC");
    } else {
        setenv("ORVEX_NPU_W4", "1", 1);
        setenv("ORVEX_NPU_W4_GROUP", "128", 1);
        setenv("ORVEX_NPU_KMAX", "128", 1);
        setenv("ORVEX_NPU_CPU_FRAC", "0.25", 1);
    }
}

Engine *engine(int mode) {
    Engine *g = &g_engines[mode];
    if (g->tried) return g->e ? g : nullptr;
    g->tried = true;
    set_mode_env(mode);
    // The model's device time is not the board's: a watchdog tuned for the
    // board would retire an engine whose large calls the model computes
    // slowly.
    setenv("ORVEX_NPU_SLOW_US", "600000000", 1);
    g->e = orvex_npu_open_mode(4864, (unsigned)head_rows(), 4, mode == 0 ? 0 : 1);
    if (!g->e) return nullptr;
    for (int i = 0; i < 4; i++) {
        const uint64_t K = kShapes[i].k, N = i == 3 ? head_rows() : kShapes[i].n;
        gguf_tensor_info info;
        char name[64];
        snprintf(name, sizeof name, "blk.0.bench_%llux%llu", (unsigned long long)K, (unsigned long long)N);
        std::vector<uint8_t> src = q8_source(K, N, &info, name);
        memset(&g->t[i], 0, sizeof g->t[i]);
        if (npu_tensor_build(&g->t[i], &info) != 0) continue;
        g->slot[i] = orvex_npu_add(g->e, &g->t[i]);
    }
    return g;
}

void BM_npu_matvec(benchmark::State &state) {
    const int mode = (int)state.range(0), si = (int)state.range(1);
    Engine *g = engine(mode);
    if (!g || g->slot[si] < 0) {
        state.SkipWithError(g ? "the tensor was not staged" : "no NPU (the accelerator model did not load)");
        return;
    }
    orvex_npu *e = g->e;
    npu_tensor *t = &g->t[si];
    const uint64_t K = t->k, N = t->rows;
    std::vector<float> x(K), out(N), ref(N);
    for (uint64_t i = 0; i < K; i++) x[i] = (float)((i * 37) % 101) / 50.0f - 1.0f;
    orvex_act act;
    if (orvex_act_alloc(&act, (int32_t)K) != 0) {
        state.SkipWithError("activation");
        return;
    }
    act.x = x.data();
    act.n = (int32_t)K;
    act.nblocks = (int32_t)((K + 31) / 32);
    act.q1_enabled = 1;
    orvex_act_q1(&act);
    const double pack0 = e->pack_us, sub0 = e->submit_us, wait0 = e->wait_us, sum0 = e->sum_us, cpu0 = e->cpu_us,
                 call0 = e->call_us, hw0 = e->hw_us, fini0 = e->fini_us;
    uint64_t calls = 0, failed = 0;
    for (auto _ : state) {
        if (orvex_npu_matvec(e, g->slot[si], &act, out.data()) != 0) failed++;
        benchmark::DoNotOptimize(out.data());
        calls++;
    }
    // The CPU reference product of the same tensor, on the worker pool.
    const int reps = calls < 3 ? 3 : (int)(calls < 20 ? calls : 20);
    const auto r0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; i++) {
        orvex_pool_npu_matvec(t, &act, ref.data());
        benchmark::DoNotOptimize(ref.data());
    }
    const double ref_us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - r0).count() / reps;
    const double c = calls ? (double)calls : 1.0;
    const double pack = (e->pack_us - pack0) / c, call = (e->call_us - call0) / c, hw = (e->hw_us - hw0) / c;
    state.counters["pack_us"] = pack;
    state.counters["submit_us"] = (e->submit_us - sub0) / c;
    state.counters["wait_us"] = (e->wait_us - wait0) / c;
    state.counters["sum_us"] = (e->sum_us - sum0) / c;
    state.counters["fini_us"] = (e->fini_us - fini0) / c;
    state.counters["scale_us"] = call - pack - hw;
    state.counters["cpu_us"] = (e->cpu_us - cpu0) / c;
    state.counters["host_us"] = pack + (e->sum_us - sum0) / c + (call - pack - hw);
    state.counters["ref_us"] = ref_us;
    state.counters["failed"] = (double)failed;
    state.counters["MB"] = e->slots[g->slot[si]].mb;
    char label[96];
    snprintf(label, sizeof label, "%s K=%llu N=%llu", kModes[mode], (unsigned long long)K, (unsigned long long)N);
    state.SetLabel(label);
    orvex_act_free(&act);
}

void register_all() {
    for (int mode = 0; mode < 3; mode++)
        for (int si = 0; si < 4; si++) {
            std::string name = std::string("BM_npu_matvec/") + kModes[mode] + "/" + std::to_string(kShapes[si].k) +
                               "x" + std::to_string(si == 3 ? head_rows() : kShapes[si].n);
            benchmark::RegisterBenchmark(name.c_str(), BM_npu_matvec)->Args({mode, si})->Unit(benchmark::kMicrosecond);
        }
}

// Runs this program again with the accelerator model preloaded, unless
// that has happened already or the model was not built.
void preload_model(char **argv) {
#ifdef ORVEX_BENCH_NPUSIM
    if (getenv("ORVEX_BENCH_NPUSIM_CHILD")) return;
    if (access(ORVEX_BENCH_NPUSIM, R_OK) != 0) return;
    setenv("ORVEX_BENCH_NPUSIM_CHILD", "1", 1);
    setenv("LD_PRELOAD", ORVEX_BENCH_NPUSIM, 1);
    setenv("ORVEX_NPU_IDLE", "1", 1);
    if (!getenv("ORVEX_NPU_MIN_MBPS")) setenv("ORVEX_NPU_MIN_MBPS", "0", 1);
    execv("/proc/self/exe", argv);
    perror("bench_npu_matvec: exec");
#else
    (void)argv;
#endif
}

}  // namespace

int main(int argc, char **argv) {
    preload_model(argv);
    orvex_diag_quiet(1);
    orvex_threads_start(0);
    benchmark::Initialize(&argc, argv);
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (Engine &g : g_engines) {
        orvex_npu_close(g.e);
        for (npu_tensor &t : g.t) npu_tensor_free(&t);
    }
    return 0;
}

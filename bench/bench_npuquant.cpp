// Staging cost of the NPU quantiser, the wait users see at start-up before
// the weight cache exists: one 4096 x 11008 q8_0 tensor (an FFN matrix of a
// 7B model, 47.9 MB) quantised to int8 rows and to int4 groups of 128 on
// all threads of the worker pool, and on the calling thread alone (the
// ORVEX_NPU_RMS path, which also sums the error). Reported per tensor and
// as source MB/s. The CPU reference product over the result follows, as
// weight bytes read per second.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "core/gguf.h"
#include "core/kernels.h"
#include "core/pool.h"
#include "npu/npuquant.h"

namespace {

// Builds one random q8_0 tensor in memory and times two things on it: npu_tensor_build together
// with its free, and the matrix product over a tensor built once beforehand. Both benchmarks take
// the weights from source(), which fills them on its first call, and choose the code width through
// environment variables, so set_width has to come before the build it is meant for.
const uint64_t kK = 4096, kRows = 11008;

struct Source {
    std::vector<uint8_t> bytes;
    // data points into bytes, so a Source is handed out by reference: a copy would still point at
    // the original's buffer.
    gguf_tensor_info info;
};

// Half-float bits of a small positive scale.
uint16_t half_of(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    // Rebias the exponent from 127 to 15 and cut the mantissa to 10 bits without rounding: 0.002f
    // is 1.024 x 2^-9, so e is 6, the mantissa 24 and the result 0x1818. Sign, zero and values
    // outside the normal half range are not handled; the scales made here, 0.002 to just under
    // 0.012, lie inside it.
    int e = (int)((u >> 23) & 0xff) - 127 + 15;
    return (uint16_t)((e << 10) | ((u >> 13) & 0x3ff));
}

const Source &source() {
    static Source s;
    if (s.bytes.empty()) {
        const uint64_t blocks = kK / 32 * kRows;
        s.bytes.resize(blocks * 34);
        // A fixed, nonzero xorshift seed gives the same weights in each run; from zero the
        // generator would stay at zero.
        uint64_t x = 88172645463325252ull;
        for (uint64_t b = 0; b < blocks; b++) {
            uint8_t *p = s.bytes.data() + b * 34;
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            uint16_t d = half_of(0.002f + (float)(x % 1000) * 1e-5f);
            memcpy(p, &d, 2);
            for (int i = 0; i < 32; i++) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                p[2 + i] = (uint8_t)(x >> 24);
            }
        }
        memset(&s.info, 0, sizeof s.info);
        strcpy(s.info.name, "blk.0.ffn_up.weight");
        s.info.n_dims = 2;
        s.info.extent[0] = kK;
        s.info.extent[1] = kRows;
        s.info.extent[2] = s.info.extent[3] = 1;
        s.info.type = GGML_TYPE_Q8_0;
        s.info.data = s.bytes.data();
        s.info.nbytes = s.bytes.size();
    }
    return s;
}

void set_width(bool int4) {
    unsetenv("ORVEX_NPU_CACHE");
    unsetenv("ORVEX_W4_FILE");
    unsetenv("ORVEX_NPU_AWQ");
    unsetenv("ORVEX_NPU_AWQ_MAP");
    if (int4) {
        setenv("ORVEX_NPU_W4", "1", 1);
        setenv("ORVEX_NPU_W4_GROUP", "128", 1);
    } else {
        unsetenv("ORVEX_NPU_W4");
        unsetenv("ORVEX_NPU_W4_GROUP");
    }
}

void BM_quantise(benchmark::State &state) {
    const bool int4 = state.range(0) != 0;
    const bool serial = state.range(1) != 0;
    const Source &src = source();
    set_width(int4);
    // set_width leaves this switch alone, so it is set here and cleared after the loop, which a
    // failed build also reaches through the break.
    if (serial) setenv("ORVEX_NPU_RMS", "1", 1);
    else unsetenv("ORVEX_NPU_RMS");
    for (auto _ : state) {
        npu_tensor t;
        if (npu_tensor_build(&t, &src.info) != 0) {
            state.SkipWithError("build failed");
            break;
        }
        benchmark::DoNotOptimize(t.codes);
        npu_tensor_free(&t);
    }
    unsetenv("ORVEX_NPU_RMS");
    state.counters["threads"] = serial ? 1 : orvex_threads();
    state.counters["src_MB/s"] = benchmark::Counter(
        (double)src.bytes.size() / 1e6 * (double)state.iterations(), benchmark::Counter::kIsRate);
    // Counts weights alone, 45.1 million per build, while src_MB/s also includes the 2-byte scale
    // of each 32-weight block.
    state.counters["Mweights/s"] = benchmark::Counter(
        (double)(kK * kRows) / 1e6 * (double)state.iterations(), benchmark::Counter::kIsRate);
}

void BM_reference_product(benchmark::State &state) {
    const bool int4 = state.range(0) != 0;
    const Source &src = source();
    set_width(int4);
    npu_tensor t;
    if (npu_tensor_build(&t, &src.info) != 0) {
        state.SkipWithError("build failed");
        return;
    }
    std::vector<float> x(kK), y(kRows);
    std::vector<int8_t> q1(kK);
    for (uint64_t i = 0; i < kK; i++) {
        x[i] = sinf((float)i * 0.37f);
        // |x| is at most 1, so the code stays within -127..127: i = 1 gives 0.3616, code 46, and
        // 46 / 127 reads back as 0.3622.
        q1[i] = (int8_t)lrintf(x[i] * 127.0f);
    }
    orvex_act act;
    memset(&act, 0, sizeof act);
    // act borrows the buffers of x and q1, so both vectors must outlive the loop.
    act.x = x.data();
    act.n = (int32_t)kK;
    act.nblocks = (int32_t)(kK / 32);
    act.q1 = q1.data();
    act.q1_scale = 1.0f / 127.0f;
    act.q1_ready = 1;
    for (auto _ : state) {
        orvex_pool_npu_matvec(&t, &act, y.data());
        benchmark::DoNotOptimize(y.data());
    }
    const double bytes = (double)(kRows * npu_q_stride_t(&t));
    state.counters["threads"] = orvex_threads();
    state.counters["weight_GB/s"] =
        benchmark::Counter(bytes / 1e9 * (double)state.iterations(), benchmark::Counter::kIsRate);
    npu_tensor_free(&t);
}

}  // namespace

// Wall time, since the calling thread's CPU time would miss work done on the pool's threads.
BENCHMARK(BM_quantise)
    ->ArgNames({"int4_g128", "one_thread"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_reference_product)
    ->ArgNames({"int4_g128"})
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

int main(int argc, char **argv) {
    orvex_threads_start(0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

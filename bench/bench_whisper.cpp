// The speech encoder on 30 s of audio (the fixed 3000 frames) and one
// decoder step, for a model shaped like whisper base (512 wide, 6 layers,
// 8 heads) and one shaped like whisper tiny (384 wide, 4 layers, 6 heads),
// with random f16 matrices, at the worker pool's thread count (all CPUs
// unless ORVEX_THREADS says otherwise). "rtf" is the encoder's time over
// the 30 s of audio it covers; the stage table of each shape goes to
// standard error.
//
// The NPU route (BM_WhisperEncodeNpu) puts the encoder of smaller models
// on an int8 weight pool against the accelerator model of the tests (the
// program re-executes itself with it preloaded). The model computes the
// products in software, so its wall time is no board's; the host side per
// encoding comes from the engine's statistics: "pack_ms" (gathering,
// quantising and packing the rows), "read_ms" (reading the accumulators
// back), "scale_ms" (the per channel scales), "prep_ms", "sub_ms" and
// "fence_ms", next to the float route (BM_WhisperEncode) of the same
// shapes. ORVEX_BENCH_FORWARD_SMALL=1 keeps only the smallest NPU shape.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include "core/pool.h"
#include "npu/npudev.h"
#include "npu/npupool.h"
#include "speech/whisper.h"

namespace {

uint16_t to_half(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    const uint32_t sign = (u >> 16) & 0x8000u;
    int32_t e = (int32_t)((u >> 23) & 0xff) - 127 + 15;
    uint32_t m = u & 0x7fffffu;
    if (e <= 0) return (uint16_t)sign;  // the values here are never that small
    if (e >= 31) return (uint16_t)(sign | 0x7c00u);
    m += 0x1000u;  // round half up on the dropped bits
    if (m & 0x800000u) {
        m = 0;
        e++;
    }
    return (uint16_t)(sign | (uint32_t)e << 10 | m >> 13);
}

struct Rng {
    uint64_t s;
    float next(float a) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return a * ((float)(s >> 40) / 8388608.0f - 1.0f);
    }
};

// A model built in memory: every tensor the encoder and decoder bind.
struct BenchModel {
    whisper_model m;
    std::vector<gguf_tensor_info> infos;
    std::vector<std::vector<uint8_t>> data;
    std::vector<whisper_layer> enc, dec;
    Rng rng{12345};

    const gguf_tensor_info *tensor(uint64_t inner, uint64_t outer, bool half, float scale) {
        const uint64_t n = inner * outer;
        std::vector<uint8_t> d(n * (half ? 2 : 4));
        for (uint64_t i = 0; i < n; i++) {
            const float v = rng.next(scale);
            if (half) {
                const uint16_t h = to_half(v);
                memcpy(&d[2 * i], &h, 2);
            } else {
                memcpy(&d[4 * i], &v, 4);
            }
        }
        gguf_tensor_info t;
        memset(&t, 0, sizeof t);
        t.n_dims = 2;
        t.extent[0] = inner;
        t.extent[1] = outer;
        t.extent[2] = t.extent[3] = 1;
        t.type = half ? GGML_TYPE_F16 : GGML_TYPE_F32;
        data.push_back(std::move(d));
        t.data = data.back().data();
        t.nbytes = data.back().size();
        infos.push_back(t);
        return nullptr;  // bound after every tensor is made (the vector moves)
    }

    void layer(whisper_layer *l, uint64_t w, bool cross, std::vector<const gguf_tensor_info **> *refs) {
        const float mw = 1.7f / sqrtf((float)w);
        auto add = [&](const gguf_tensor_info **r, uint64_t inner, uint64_t outer, bool half, float scale) {
            tensor(inner, outer, half, scale);
            refs->push_back(r);
        };
        add(&l->attn_ln_w, 1, w, false, 1.0f);
        add(&l->attn_ln_b, 1, w, false, 0.1f);
        add(&l->q_w, w, w, true, mw);
        add(&l->q_b, 1, w, false, 0.1f);
        add(&l->k_w, w, w, true, mw);
        add(&l->v_w, w, w, true, mw);
        add(&l->v_b, 1, w, false, 0.1f);
        add(&l->o_w, w, w, true, mw);
        add(&l->o_b, 1, w, false, 0.1f);
        if (cross) {
            add(&l->cross_ln_w, 1, w, false, 1.0f);
            add(&l->cross_ln_b, 1, w, false, 0.1f);
            add(&l->cross_q_w, w, w, true, mw);
            add(&l->cross_q_b, 1, w, false, 0.1f);
            add(&l->cross_k_w, w, w, true, mw);
            add(&l->cross_v_w, w, w, true, mw);
            add(&l->cross_v_b, 1, w, false, 0.1f);
            add(&l->cross_o_w, w, w, true, mw);
            add(&l->cross_o_b, 1, w, false, 0.1f);
        }
        add(&l->mlp_ln_w, 1, w, false, 1.0f);
        add(&l->mlp_ln_b, 1, w, false, 0.1f);
        add(&l->mlp0_w, w, 4 * w, true, mw);
        add(&l->mlp0_b, 1, 4 * w, false, 0.1f);
        add(&l->mlp2_w, 4 * w, w, true, mw / 2);
        add(&l->mlp2_b, 1, w, false, 0.1f);
    }

    BenchModel(int width, int layers, int heads) {
        memset(&m, 0, sizeof m);
        m.fd = -1;
        m.n_vocab = 51864;
        m.audio_positions = 1500;
        m.audio_width = m.text_width = width;
        m.audio_heads = m.text_heads = heads;
        m.audio_layers = m.text_layers = layers;
        m.text_positions = 448;
        m.n_mels = 80;
        m.eot = 50256;
        m.sot = 50257;
        m.no_timestamps = 50362;
        const uint64_t w = (uint64_t)width;
        enc.resize((size_t)layers);
        dec.resize((size_t)layers);
        infos.reserve(64 + 24 * 2 * (size_t)layers);
        data.reserve(64 + 24 * 2 * (size_t)layers);
        std::vector<const gguf_tensor_info **> refs;
        auto add = [&](const gguf_tensor_info **r, uint64_t inner, uint64_t outer, bool half, float scale) {
            tensor(inner, outer, half, scale);
            refs.push_back(r);
        };
        add(&m.conv1_w, 3 * 80, w, true, 1.7f / sqrtf(240.0f));
        add(&m.conv1_b, 1, w, false, 0.1f);
        add(&m.conv2_w, 3 * w, w, true, 1.7f / sqrtf(3.0f * (float)w));
        add(&m.conv2_b, 1, w, false, 0.1f);
        add(&m.audio_pos, w, 1500, false, 0.5f);
        add(&m.ln_post_w, 1, w, false, 1.0f);
        add(&m.ln_post_b, 1, w, false, 0.1f);
        add(&m.text_pos, w, 448, false, 0.5f);
        add(&m.token_embd, w, 51864, true, 0.5f);
        add(&m.ln_w, 1, w, false, 1.0f);
        add(&m.ln_b, 1, w, false, 0.1f);
        for (int i = 0; i < layers; i++) layer(&enc[(size_t)i], w, false, &refs);
        for (int i = 0; i < layers; i++) layer(&dec[(size_t)i], w, true, &refs);
        for (size_t i = 0; i < refs.size(); i++) *refs[i] = &infos[i];
        m.enc_layers = enc.data();
        m.dec_layers = dec.data();
    }
};

std::vector<float> bench_mel() {
    Rng r{99};
    std::vector<float> mel((size_t)80 * 3000);
    for (float &v : mel) v = 0.35f + r.next(1.1f);
    return mel;
}

// 0 and 1: base and tiny; 2 and 3: the NPU route's smaller shapes.
BenchModel *shape(int which) {
    static BenchModel *models[4];
    static const int dims[4][3] = {{512, 6, 8}, {384, 4, 6}, {64, 1, 2}, {128, 2, 4}};
    if (!models[which]) models[which] = new BenchModel(dims[which][0], dims[which][1], dims[which][2]);
    return models[which];
}

const char *shape_name(int which) {
    static const char *const names[4] = {"base 512x6, 8 heads", "tiny 384x4, 6 heads", "small 64x1, 2 heads",
                                         "small 128x2, 4 heads"};
    return names[which];
}

void BM_WhisperEncode(benchmark::State &state) {
    BenchModel *bm = shape((int)state.range(0));
    const std::vector<float> mel = bench_mel();
    std::vector<float> out((size_t)1500 * bm->m.audio_width);
    memset(wstage_ms, 0, sizeof wstage_ms);
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (orvex_whisper_encode(&bm->m, mel.data(), out.data()) != 0) {
            state.SkipWithError("the encoder failed");
            break;
        }
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(out.data());
    }
    if (state.iterations() > 0) state.counters["rtf"] = total / (double)state.iterations() / 30.0;
    state.counters["threads"] = orvex_threads();
    state.SetLabel(shape_name((int)state.range(0)));
    fprintf(stderr, "%s, %d threads, %llu encodings:\n", shape_name((int)state.range(0)), orvex_threads(),
            (unsigned long long)state.iterations());
    orvex_whisper_stages(stderr);
}

// One decoder step at position 100 (the cache holds 100 rows before it).
void BM_WhisperDecoderStep(benchmark::State &state) {
    BenchModel *bm = shape((int)state.range(0));
    std::vector<float> enc((size_t)1500 * bm->m.text_width);
    Rng r{7};
    for (float &v : enc) v = r.next(1.5f);
    whisper_decoder *d = orvex_whisper_decoder_new(&bm->m, enc.data());
    if (!d) {
        state.SkipWithError("no decoder");
        return;
    }
    for (int p = 0; p < 100; p++) orvex_whisper_step(d, 1000 + p, p);
    for (auto _ : state) benchmark::DoNotOptimize(orvex_whisper_step(d, 220, 100));
    orvex_whisper_decoder_free(d);
    state.SetLabel(shape_name((int)state.range(0)));
}

// The encoder on the NPU: the pool the open would make, staged up front.
void BM_WhisperEncodeNpu(benchmark::State &state) {
    BenchModel *bm = shape((int)state.range(0));
    whisper_model &m = bm->m;
    orvex_pool pool;
    const int w = m.audio_width;
    if (orvex_pool_init(&pool, (unsigned)(m.audio_layers + m.text_layers) * 12 + 8, 4 * w, 4 * w, 0) != 0 ||
        !pool.engine) {
        orvex_pool_fini(&pool);
        state.SkipWithError("no NPU engine (no accelerator model?)");
        return;
    }
    std::vector<const gguf_tensor_info *> list;
    for (int i = 0; i < m.audio_layers; i++) {
        const whisper_layer *l = &m.enc_layers[i];
        for (const gguf_tensor_info *t : {l->q_w, l->k_w, l->v_w, l->o_w, l->mlp0_w, l->mlp2_w}) list.push_back(t);
    }
    orvex_pool_stage_all(&pool, list.data(), (unsigned)list.size(), NULL, NULL);
    m.pool = &pool;
    m.npu_on = 1;
    const std::vector<float> mel = bench_mel();
    std::vector<float> out((size_t)1500 * w);
    orvex_whisper_encode(&m, mel.data(), out.data());  // buffers, outside the clock
    orvex_npu *e = pool.engine;
    double pack, sub, fence, read;
    orvex_npu_batch_split(e, &pack, &sub, &fence, &read, 1);
    orvex_npu_batch_prep(e, 1);
    orvex_npu_batch_scale(e, 1);
    const uint64_t matmuls0 = pool.matmuls, fell0 = pool.fell_back;
    for (auto _ : state) {
        if (orvex_whisper_encode(&m, mel.data(), out.data()) != 0) {
            state.SkipWithError("the encoder failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    const double n = state.iterations() > 0 ? (double)state.iterations() : 1.0;
    orvex_npu_batch_split(e, &pack, &sub, &fence, &read, 0);
    state.counters["pack_ms"] = pack / n;
    state.counters["sub_ms"] = sub / n;
    state.counters["fence_ms"] = fence / n;
    state.counters["read_ms"] = read / n;
    state.counters["prep_ms"] = orvex_npu_batch_prep(e, 0) / n;
    state.counters["scale_ms"] = orvex_npu_batch_scale(e, 0) / n;
    state.counters["npu_matmuls"] = (double)(pool.matmuls - matmuls0) / n;
    state.counters["fell_back"] = (double)(pool.fell_back - fell0);
    state.SetLabel(shape_name((int)state.range(0)));
    m.pool = NULL;
    m.npu_on = 0;
    orvex_pool_fini(&pool);
}

}  // namespace

BENCHMARK(BM_WhisperEncode)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WhisperEncode)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WhisperDecoderStep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) {
#ifdef ORVEX_BENCH_NPUSIM
    // Re-executed once with the accelerator model loaded, for the NPU
    // route; the float route is the same with or without it.
    if (!getenv("ORVEX_BENCH_NPUSIM_LOADED") && access(ORVEX_BENCH_NPUSIM, R_OK) == 0) {
        setenv("ORVEX_BENCH_NPUSIM_LOADED", "1", 1);
        setenv("LD_PRELOAD", ORVEX_BENCH_NPUSIM, 1);
        setenv("ORVEX_NPU_IDLE", "1", 0);
        unsetenv("ORVEX_NPU_W4V");
        unsetenv("ORVEX_NPU_W4");
        execv("/proc/self/exe", argv);
        perror("bench_whisper: execv");
        return 1;
    }
#endif
    orvex_threads_start(0);
    wstage_on = 1;
    {
        auto *b = benchmark::RegisterBenchmark("BM_WhisperEncodeNpu", BM_WhisperEncodeNpu);
        b->Arg(2);
        if (!getenv("ORVEX_BENCH_FORWARD_SMALL")) b->Arg(3);
        b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

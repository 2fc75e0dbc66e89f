// Encode time of two vision towers of realistic shape with random q8_0
// matrices, written to a temporary mmproj file at start-up:
//  - clip_b32_224: CLIP ViT-B/32 at 224 pixels (width 768, ffn 3072, 12
//    heads, 12 layers, patches of 32, class token, projection 512);
//  - siglip_b16_384: a SigLIP-B/16 tower at 384 pixels (width 768, ffn
//    3072, 12 heads, 12 layers, patches of 16: 576 patches) with an
//    idefics3 projector, shuffle 2, to 960.
// The encode runs on the process-wide worker pool: all online CPUs, or
// ORVEX_THREADS; the "threads" counter says which. ORVEX_STAGES adds the
// tower's stage table on standard error.
//
// The NPU route (BM_encode_npu) opens a tower with ORVEX_NPU=1 against the
// accelerator model of the tests (the program re-executes itself with it
// preloaded) on smaller CLIP-like shapes, since the model computes the
// products in software: its wall time is no board's. What it measures is
// the host side per encode, from the engine's statistics: "pack_ms"
// (gathering, quantising and packing the rows), "read_ms" (reading the
// accumulators back), "scale_ms" (the per channel scales), "prep_ms"
// (buffers and output allocation), "sub_ms" (submits) and "fence_ms"
// (waiting on the model), next to the float route (BM_encode) of the same
// shape. ORVEX_BENCH_FORWARD_SMALL=1 keeps only the smallest NPU shape.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/pool.h"
#include "npu/npudev.h"
#include "npu/npupool.h"
#include "vision/vision.h"

namespace {

// ---------------------------------------------------------------------------
// A minimal GGUF v3 writer for the two towers.

struct Out {
    std::vector<uint8_t> b;
    void u8(uint8_t v) { b.push_back(v); }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
    }
    void u64(uint64_t v) {
        for (int i = 0; i < 8; i++) b.push_back((uint8_t)(v >> (8 * i)));
    }
    void f32(float f) {
        uint32_t u;
        memcpy(&u, &f, 4);
        u32(u);
    }
    void str(const std::string &s) {
        u64(s.size());
        b.insert(b.end(), s.begin(), s.end());
    }
};

struct Tensor {
    std::string name;
    uint32_t type;  // 0 f32, 8 q8_0
    std::vector<uint64_t> dims;
    std::vector<uint8_t> data;
};

struct Kv {
    std::string key;
    uint32_t type;
    Out value;
};

uint16_t half_of(float f) {
    // Normal values only (the scales here are).
    uint32_t u;
    memcpy(&u, &f, 4);
    const uint32_t sign = (u >> 16) & 0x8000u;
    const int e = (int)((u >> 23) & 0xff) - 127 + 15;
    uint32_t m = (u & 0x7fffff) + 0x1000;  // round to nearest
    if (m & 0x800000) {
        m = 0;
        return (uint16_t)(sign | (uint32_t)(e + 1) << 10);
    }
    return (uint16_t)(sign | (uint32_t)e << 10 | m >> 13);
}

// xorshift64: fast enough to fill a hundred megabytes at start-up.
struct Rng {
    uint64_t s = 0x9E3779B97F4A7C15ull;
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    float uni() { return (float)((double)(next() >> 40) / 8388608.0 - 1.0); }  // [-1, 1)
};

struct Writer {
    std::vector<Kv> kvs;
    std::vector<Tensor> tensors;
    Rng rng;

    void kv_u32(const std::string &k, uint32_t v) {
        Kv kv{k, 4, {}};
        kv.value.u32(v);
        kvs.push_back(kv);
    }
    void kv_bool(const std::string &k, bool v) {
        Kv kv{k, 7, {}};
        kv.value.u8(v);
        kvs.push_back(kv);
    }
    void kv_f32(const std::string &k, float v) {
        Kv kv{k, 6, {}};
        kv.value.f32(v);
        kvs.push_back(kv);
    }
    void kv_str(const std::string &k, const std::string &v) {
        Kv kv{k, 8, {}};
        kv.value.str(v);
        kvs.push_back(kv);
    }
    void kv_f32x3(const std::string &k, float a, float b, float c) {
        Kv kv{k, 9, {}};
        kv.value.u32(6);
        kv.value.u64(3);
        kv.value.f32(a);
        kv.value.f32(b);
        kv.value.f32(c);
        kvs.push_back(kv);
    }
    // A vector of n floats around `offset`.
    void vec(const std::string &name, uint64_t n, float scale, float offset, uint64_t count = 1) {
        Tensor t{name, 0, count == 1 ? std::vector<uint64_t>{n} : std::vector<uint64_t>{n, count}, {}};
        t.data.resize(n * count * 4);
        for (uint64_t i = 0; i < n * count; i++) {
            const float f = offset + scale * rng.uni();
            memcpy(&t.data[i * 4], &f, 4);
        }
        tensors.push_back(std::move(t));
    }
    // `out` rows of `in` elements in q8_0, random codes, scale 1 / sqrt(in).
    void q8(const std::string &name, std::vector<uint64_t> dims, uint64_t in, uint64_t out) {
        Tensor t{name, 8, std::move(dims), {}};
        const uint64_t blocks = in * out / 32;
        t.data.resize(blocks * 34);
        const uint16_t d = half_of(1.0f / (127.0f * sqrtf((float)in / 3.0f)));
        for (uint64_t b = 0; b < blocks; b++) {
            uint8_t *p = &t.data[b * 34];
            p[0] = (uint8_t)d;
            p[1] = (uint8_t)(d >> 8);
            for (int i = 0; i < 32; i += 8) {
                uint64_t r = rng.next();
                for (int k = 0; k < 8; k++, r >>= 8) p[2 + i + k] = (uint8_t)(r & 0xff) == 0x80 ? 0x81 : (uint8_t)(r & 0xff);
            }
        }
        tensors.push_back(std::move(t));
    }

    bool write(const std::string &path) const {
        Out o;
        o.u32(0x46554747u);
        o.u32(3);
        o.u64(tensors.size());
        o.u64(kvs.size());
        for (const Kv &kv : kvs) {
            o.str(kv.key);
            o.u32(kv.type);
            o.b.insert(o.b.end(), kv.value.b.begin(), kv.value.b.end());
        }
        uint64_t off = 0;
        for (const Tensor &t : tensors) {
            o.str(t.name);
            o.u32((uint32_t)t.dims.size());
            for (uint64_t d : t.dims) o.u64(d);
            o.u32(t.type);
            o.u64(off);
            off += (t.data.size() + 31) / 32 * 32;
        }
        while (o.b.size() % 32) o.u8(0);
        FILE *f = fopen(path.c_str(), "wb");
        if (!f) return false;
        bool ok = fwrite(o.b.data(), 1, o.b.size(), f) == o.b.size();
        static const uint8_t zeros[32] = {0};
        for (const Tensor &t : tensors) {
            ok = ok && fwrite(t.data.data(), 1, t.data.size(), f) == t.data.size();
            const size_t pad = (32 - t.data.size() % 32) % 32;
            ok = ok && fwrite(zeros, 1, pad, f) == pad;
        }
        return fclose(f) == 0 && ok;
    }
};

struct Shape {
    const char *name;
    uint32_t S, P, E, F, heads, layers;
    bool clip;  // CLIP projector with a class token, else idefics3 s = 2 to 960
};

const Shape kShapes[] = {
    {"clip_b32_224", 224, 32, 768, 3072, 12, 12, true},
    {"siglip_b16_384", 384, 16, 768, 3072, 12, 12, false},
    // The NPU route's shapes (and the float route of the same).
    {"clip_w64_l2", 64, 16, 64, 256, 2, 2, true},
    {"clip_w256_l4", 224, 32, 256, 1024, 4, 4, true},
};

std::string make_tower(const Shape &s) {
    Writer w;
    const uint64_t E = s.E, F = s.F, P = s.P, grid = s.S / s.P, R = grid * grid + (s.clip ? 1 : 0);
    w.kv_bool("clip.has_vision_encoder", true);
    w.kv_u32("clip.vision.image_size", s.S);
    w.kv_u32("clip.vision.patch_size", s.P);
    w.kv_u32("clip.vision.embedding_length", s.E);
    w.kv_u32("clip.vision.feed_forward_length", s.F);
    w.kv_u32("clip.vision.block_count", s.layers);
    w.kv_u32("clip.vision.attention.head_count", s.heads);
    w.kv_u32("clip.vision.projection_dim", s.clip ? 512 : 960);
    w.kv_f32("clip.vision.attention.layer_norm_epsilon", 1e-5f);
    w.kv_f32x3("clip.vision.image_mean", 0.5f, 0.5f, 0.5f);
    w.kv_f32x3("clip.vision.image_std", 0.5f, 0.5f, 0.5f);
    w.kv_bool("clip.use_gelu", !s.clip);
    if (!s.clip) {
        w.kv_str("clip.projector_type", "idefics3");
        w.kv_u32("clip.vision.projector.scale_factor", 2);
    }
    w.q8("v.patch_embd.weight", {P, P, 3, E}, 3 * P * P, E);
    w.vec("v.patch_embd.bias", E, 0.1f, 0.0f);
    if (s.clip) w.vec("v.class_embd", E, 0.5f, 0.0f);
    w.vec("v.position_embd.weight", E, 0.3f, 0.0f, R);
    if (s.clip) {
        w.vec("v.pre_ln.weight", E, 0.1f, 1.0f);
        w.vec("v.pre_ln.bias", E, 0.1f, 0.0f);
    }
    for (uint32_t l = 0; l < s.layers; l++) {
        const std::string b = "v.blk." + std::to_string(l) + ".";
        w.vec(b + "ln1.weight", E, 0.1f, 1.0f);
        w.vec(b + "ln1.bias", E, 0.1f, 0.0f);
        for (const char *m : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
            w.q8(b + m + ".weight", {E, E}, E, E);
            w.vec(b + m + ".bias", E, 0.1f, 0.0f);
        }
        w.vec(b + "ln2.weight", E, 0.1f, 1.0f);
        w.vec(b + "ln2.bias", E, 0.1f, 0.0f);
        w.q8(b + "ffn_up.weight", {E, F}, E, F);
        w.vec(b + "ffn_up.bias", F, 0.1f, 0.0f);
        w.q8(b + "ffn_down.weight", {F, E}, F, E);
        w.vec(b + "ffn_down.bias", E, 0.1f, 0.0f);
    }
    w.vec("v.post_ln.weight", E, 0.1f, 1.0f);
    w.vec("v.post_ln.bias", E, 0.1f, 0.0f);
    if (s.clip) {
        w.q8("visual_projection.weight", {E, 512}, E, 512);
    } else {
        w.q8("mm.model.fc.weight", {4 * E, 960}, 4 * E, 960);
    }
    const char *tmp = getenv("TMPDIR");
    const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvex-bench-" + s.name + "-" +
                             std::to_string((long)getpid()) + ".gguf";
    if (!w.write(path)) return "";
    return path;
}

void BM_encode(benchmark::State &state, const Shape *shape) {
    const std::string path = make_tower(*shape);
    vision_tower vt;
    if (path.empty() || orvex_vision_open(&vt, path.c_str()) != 0) {
        state.SkipWithError("tower did not open");
        if (!path.empty()) {
            orvex_vision_close(&vt);
            unlink(path.c_str());
        }
        return;
    }
    const uint32_t S = vt.image_size;
    std::vector<float> px(3 * (size_t)S * S);
    for (size_t j = 0; j < px.size(); j++) px[j] = (float)(j % 251) / 251.0f;
    orvex_vision_normalise(&vt, px.data());
    std::vector<float> out((size_t)orvex_vision_tokens(&vt) * orvex_vision_width(&vt));
    for (auto _ : state) {
        if (orvex_vision_encode(&vt, px.data(), out.data()) != 0) {
            state.SkipWithError("encode failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // With ORVEX_STAGES set, where the time went (summed over every run so
    // far in this process).
    orvex_vision_stages(stderr);
    state.counters["threads"] = orvex_threads();
    state.counters["tokens"] = orvex_vision_tokens(&vt);
    orvex_vision_close(&vt);
    unlink(path.c_str());
}

// The same encode with the tower on the NPU (the accelerator model), and
// the engine's host-side split per encode.
void BM_encode_npu(benchmark::State &state, const Shape *shape) {
    const std::string path = make_tower(*shape);
    vision_tower vt;
    setenv("ORVEX_NPU", "1", 1);
    const int rc = path.empty() ? -1 : orvex_vision_open(&vt, path.c_str());
    unsetenv("ORVEX_NPU");
    if (rc != 0 || !vt.on_npu) {
        state.SkipWithError(rc != 0 ? "tower did not open" : "the tower stayed on the CPU (no accelerator model?)");
        if (!path.empty()) {
            orvex_vision_close(&vt);
            unlink(path.c_str());
        }
        return;
    }
    orvex_npu *e = vt.pool->engine;
    const uint32_t S = vt.image_size;
    std::vector<float> px(3 * (size_t)S * S);
    for (size_t j = 0; j < px.size(); j++) px[j] = (float)(j % 251) / 251.0f;
    orvex_vision_normalise(&vt, px.data());
    std::vector<float> out((size_t)orvex_vision_tokens(&vt) * orvex_vision_width(&vt));
    // A first encode outside the clock (buffers), then the statistics from
    // zero.
    orvex_vision_encode(&vt, px.data(), out.data());
    double pack, sub, fence, read;
    orvex_npu_batch_split(e, &pack, &sub, &fence, &read, 1);
    orvex_npu_batch_prep(e, 1);
    orvex_npu_batch_scale(e, 1);
    const uint64_t matmuls0 = vt.pool->matmuls, fell0 = vt.pool->fell_back;
    for (auto _ : state) {
        if (orvex_vision_encode(&vt, px.data(), out.data()) != 0) {
            state.SkipWithError("encode failed");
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
    state.counters["npu_matmuls"] = (double)(vt.pool->matmuls - matmuls0) / n;
    state.counters["fell_back"] = (double)(vt.pool->fell_back - fell0);
    state.counters["threads"] = orvex_threads();
    state.counters["tokens"] = orvex_vision_tokens(&vt);
    orvex_vision_close(&vt);
    unlink(path.c_str());
}

}  // namespace

BENCHMARK_CAPTURE(BM_encode, clip_b32_224, &kShapes[0])->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_encode, siglip_b16_384, &kShapes[1])->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_encode, clip_w64_l2, &kShapes[2])->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_encode, clip_w256_l4, &kShapes[3])->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) {
#ifdef ORVEX_BENCH_NPUSIM
    // Re-executed once with the accelerator model loaded, for the NPU
    // route; the float route is the same with or without it.
    if (!getenv("ORVEX_BENCH_NPUSIM_LOADED") && access(ORVEX_BENCH_NPUSIM, R_OK) == 0) {
        setenv("ORVEX_BENCH_NPUSIM_LOADED", "1", 1);
        setenv("LD_PRELOAD", ORVEX_BENCH_NPUSIM, 1);
        setenv("ORVEX_NPU_IDLE", "1", 0);
        setenv("ORVEX_NO_WCACHE", "1", 1);  // the towers are random and temporary
        unsetenv("ORVEX_NPU_W4V");
        unsetenv("ORVEX_NPU_W4");
        execv("/proc/self/exe", argv);
        perror("bench_vision: execv");
        return 1;
    }
#endif
    const bool small = getenv("ORVEX_BENCH_FORWARD_SMALL") != nullptr;
    for (int i = 2; i < (small ? 3 : 4); i++)
        benchmark::RegisterBenchmark((std::string("BM_encode_npu/") + kShapes[i].name).c_str(), BM_encode_npu,
                                     &kShapes[i])
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

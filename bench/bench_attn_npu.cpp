// Host-side cost of one layer's NPU attention next to CPU block attention,
// for the last chunk of a prompt of 512, 2048 and 8192 positions: 8 query
// heads over 2 KV heads of width 64, the chunk's rows being the rows per
// product NPU attention takes at that V capacity (5120 / (positions / 32):
// 320, 80 and 20). The stages are those the CPU runs per layer while the
// NPU computes, on host memory laid out by the units' plans:
//   fill      the values inputs through the fused softmax (attn_npu_fill):
//             scaled softmax of each scores row, truncated to halves, the
//             causal tail zeroed by the unit
//   sentinel  the sentinels of both groups' outputs
//   softmax   the separate softmax (ORVEX_ATTN_FUSE_SOFTMAX=0) in place
//   copy      the sentinel scan of both groups, scores kept in place,
//             values copied to the attention rows
//   cpu       attn_block_cpu over the same rows
// The device's part (the jobs) is not in these figures. Thread count:
// ORVEX_THREADS, else every online CPU. ORVEX_BENCH_FORWARD_SMALL=1 keeps
// 512 positions only.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "core/llama.h"
#include "core/llama_attn_npu.h"
#include "core/llama_batch.h"
#include "core/pool.h"
#include "npu/npufp16.h"

namespace {

const unsigned k_heads = 8, k_kv = 2, k_hd = 64;

struct Layer {
    unsigned P, rows, pos, kn;
    std::vector<float> q, out, scores, k_cache, v_cache;
    std::vector<float> scratch;
    llama_model model{};
    llama_state state{};
    attn_npu_state a{};
    attn_rows_job job{};
    attn_softmax_job sj{};
    orvex_fp16_weights kw{}, vw{};
    orvex_fp16_op sops[k_heads], vops[k_heads];
    orvex_fp16_plan sp, vp;
    std::vector<uint8_t> v_in, s_out, v_out;
    ~Layer() { free(state.block_scratch); }
};

void make_layer(Layer *L, unsigned P) {
    L->P = P;
    L->rows = 5120 / (P / 32);
    L->pos = P - L->rows;
    L->kn = (P + 15) / 16 * 16;
    const size_t qw = (size_t)k_heads * k_hd;
    L->q.resize((size_t)L->rows * qw);
    for (size_t i = 0; i < L->q.size(); i++) L->q[i] = sinf((float)i * 0.37f);
    L->out.assign(L->q.size(), 0.0f);
    L->scores.resize((size_t)k_heads * L->rows * L->kn);
    for (size_t i = 0; i < L->scores.size(); i++) L->scores[i] = cosf((float)i * 0.11f) * 4.0f;
    L->k_cache.resize((size_t)k_kv * P * k_hd);
    L->v_cache.resize(L->k_cache.size());
    for (size_t i = 0; i < L->k_cache.size(); i++) {
        L->k_cache[i] = sinf((float)i * 0.013f);
        L->v_cache[i] = cosf((float)i * 0.029f);
    }
    L->model.n_head = k_heads;
    L->model.n_head_kv = k_kv;
    L->model.head_dim = k_hd;
    L->state.model = &L->model;
    L->state.n_ctx = (int32_t)P;
    L->state.k_cache = L->k_cache.data();
    L->state.v_cache = L->v_cache.data();
    L->a.v_cap = P;
    L->a.v_max = P;
    L->scratch.resize((size_t)ORVEX_FP16_MAX_OPS * P);
    L->a.scratch = L->scratch.data();
    attn_rows_job &j = L->job;
    j.state = &L->state;
    j.pos = (int32_t)L->pos;
    j.rows = (int32_t)L->rows;
    j.head_dim = k_hd;
    j.stride = k_hd;
    j.kv_width = k_kv * k_hd;
    j.group = k_heads / k_kv;
    j.n_kv = k_kv;
    j.n_head = k_heads;
    j.scale = 0.125f;
    j.q = L->q.data();
    j.out = L->out.data();
    j.block = (uint32_t)attn_block_rows();
    L->sj.a = &L->a;
    L->sj.job = &L->job;
    L->sj.rows = L->rows;
    L->sj.kn = L->kn;
    L->sj.n_ops = k_heads;
    for (unsigned h = 0; h < k_heads; h++) L->sj.scores[h] = L->scores.data() + (size_t)h * L->rows * L->kn;
    for (unsigned h = 0; h < k_heads; h++) {
        orvex_fp16_op &s = L->sops[h];
        memset(&s, 0, sizeof s);
        s.x = L->q.data() + (size_t)h * k_hd;
        s.x_stride = (uint32_t)qw;
        s.window = &L->kw;
        s.m = L->rows;
        s.k = k_hd;
        s.n = L->kn;
        orvex_fp16_op &v = L->vops[h];
        memset(&v, 0, sizeof v);
        v.x = L->sj.scores[h];
        v.x_stride = L->kn;
        v.window = &L->vw;
        v.y = L->out.data() + (size_t)h * k_hd;
        v.y_stride = (uint32_t)qw;
        v.m = L->rows;
        v.k = P;
        v.n = k_hd;
        v.causal_base = L->pos + 1;
        v.fill = attn_npu_fill;
        v.fill_ctx = &L->sj;
    }
    orvex_fp16_make_plan(L->sops, k_heads, &L->sp);
    orvex_fp16_make_plan(L->vops, k_heads, &L->vp);
    L->v_in.assign(L->vp.in_total, 0);
    L->s_out.assign(L->sp.out_total, 0);
    L->v_out.assign(L->vp.out_total, 0);
}

orvex_fp16_stage stage_of(const orvex_fp16_plan *p, const orvex_fp16_op *ops, uint8_t *base) {
    orvex_fp16_stage s;
    memset(&s, 0, sizeof s);
    s.plan = p;
    s.ops = ops;
    s.base = base;
    s.vector = 1;
    return s;
}

void counters(benchmark::State &state, const Layer &L) {
    state.counters["rows"] = L.rows;
    state.counters["threads"] = orvex_threads();
}

void BM_AttnNpuFill(benchmark::State &state) {
    Layer L;
    make_layer(&L, (unsigned)state.range(0));
    orvex_fp16_stage s = stage_of(&L.vp, L.vops, L.v_in.data());
    for (auto _ : state) {
        orvex_parallel_for(fp16_pack_ops, &s, k_heads);
        benchmark::ClobberMemory();
    }
    counters(state, L);
}

void BM_AttnNpuSentinel(benchmark::State &state) {
    Layer L;
    make_layer(&L, (unsigned)state.range(0));
    orvex_fp16_stage s = stage_of(&L.sp, L.sops, L.s_out.data());
    orvex_fp16_stage v = stage_of(&L.vp, L.vops, L.v_out.data());
    for (auto _ : state) {
        orvex_parallel_for(fp16_poison_ops, &s, k_heads);
        orvex_parallel_for(fp16_poison_ops, &v, k_heads);
        benchmark::ClobberMemory();
    }
    counters(state, L);
}

void BM_AttnNpuSoftmax(benchmark::State &state) {
    Layer L;
    make_layer(&L, (unsigned)state.range(0));
    const size_t items = (size_t)k_heads * L.rows;
    for (auto _ : state) {
        orvex_parallel_for_grain(attn_npu_soft_units, &L.sj, items, 1);
        benchmark::ClobberMemory();
    }
    counters(state, L);
}

void BM_AttnNpuCopy(benchmark::State &state) {
    Layer L;
    make_layer(&L, (unsigned)state.range(0));
    for (auto *o : {&L.s_out, &L.v_out}) {
        float *f = (float *)o->data();
        for (size_t i = 0; i < o->size() / 4; i++) f[i] = 0.5f;
    }
    std::vector<orvex_fp16_op> kept(L.sops, L.sops + k_heads);
    orvex_fp16_stage s = stage_of(&L.sp, kept.data(), L.s_out.data());
    orvex_fp16_stage v = stage_of(&L.vp, L.vops, L.v_out.data());
    for (auto _ : state) {
        orvex_parallel_for(fp16_read_ops, &s, k_heads);
        orvex_parallel_for(fp16_read_ops, &v, k_heads);
        benchmark::ClobberMemory();
    }
    counters(state, L);
}

void BM_AttnCpuBlock(benchmark::State &state) {
    Layer L;
    make_layer(&L, (unsigned)state.range(0));
    for (auto _ : state) {
        if (attn_block_cpu(&L.job) != 0) state.SkipWithError("no score scratch");
        benchmark::ClobberMemory();
    }
    counters(state, L);
}

void positions(benchmark::internal::Benchmark *b) {
    b->Arg(512);
    if (!getenv("ORVEX_BENCH_FORWARD_SMALL")) b->Arg(2048)->Arg(8192);
    b->UseRealTime()->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK(BM_AttnNpuFill)->Apply(positions);
BENCHMARK(BM_AttnNpuSentinel)->Apply(positions);
BENCHMARK(BM_AttnNpuSoftmax)->Apply(positions);
BENCHMARK(BM_AttnNpuCopy)->Apply(positions);
BENCHMARK(BM_AttnCpuBlock)->Apply(positions);

int main(int argc, char **argv) {
    orvex_threads_start(0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

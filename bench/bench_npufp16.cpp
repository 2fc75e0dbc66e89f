// Host-side cost of an fp16 product group the shape of one attention head
// block: 8 query heads of head width 64 at 512, 2048 and 8192 positions,
// with rows per product 5120 / (positions / 32) (320, 80 and 20), so that
// a values product's input stays at 163840 halves. The stages are the
// unit's own worker-pool loops on host memory laid out by its plan:
//   pack_x     the scores inputs: query rows at the row stride of all heads
//   pack_fill  the values inputs through a fill callback that converts a
//              float row of probabilities to half floats (the softmax's
//              place), with the causal tail zeroed by the unit
//   poison     the sentinels of both groups' outputs (first words)
//   scan_copy  the sentinel scan of both groups, the scores kept in place,
//              the values copied to the output rows
// The device's part (the job itself) is not in these figures. Thread
// count: ORVEX_THREADS, else every online CPU.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "core/pool.h"
#include "npu/job.h"
#include "npu/npufp16.h"

namespace {

const unsigned k_heads = 8;
const unsigned k_hd = 64;

struct Block {
    unsigned pos, rows;
    std::vector<float> q;       // rows x (heads x hd)
    std::vector<float> probs;   // per head: rows x pos
    std::vector<float> out;     // rows x (heads x hd)
    orvex_fp16_op scores[k_heads], values[k_heads];
    orvex_fp16_plan sp, vp;
    std::vector<uint8_t> s_in, v_in, s_out, v_out;
};

struct FillCtx {
    const Block *b;
};

void fill_probs(void *ctx, uint16_t *dst, unsigned op, unsigned row, unsigned count) {
    const Block *b = ((const FillCtx *)ctx)->b;
    const float *src = b->probs.data() + ((size_t)op * b->rows + row) * b->pos;
    for (unsigned c = 0; c < count; c++) dst[c] = orvex_float_to_half(src[c]);
}

FillCtx g_fill;

void make_block(Block *b, unsigned pos) {
    b->pos = pos;
    b->rows = 5120 / (pos / 32);
    b->q.assign((size_t)b->rows * k_heads * k_hd, 0.125f);
    b->probs.assign((size_t)k_heads * b->rows * pos, 1.0f / (float)pos);
    b->out.assign((size_t)b->rows * k_heads * k_hd, 0.0f);
    g_fill.b = b;
    static orvex_fp16_weights window;  // never read: the plan leaves windows out
    for (unsigned h = 0; h < k_heads; h++) {
        orvex_fp16_op &s = b->scores[h];
        memset(&s, 0, sizeof s);
        s.x = b->q.data() + (size_t)h * k_hd;
        s.x_stride = k_heads * k_hd;
        s.window = &window;
        s.m = b->rows;
        s.k = k_hd;
        s.n = pos;
        orvex_fp16_op &v = b->values[h];
        memset(&v, 0, sizeof v);
        v.window = &window;
        v.y = b->out.data() + (size_t)h * k_hd;
        v.y_stride = k_heads * k_hd;
        v.m = b->rows;
        v.k = pos;
        v.n = k_hd;
        // The last chunk of a prompt: row r sees positions up to pos - rows + r.
        v.causal_base = pos - b->rows + 1;
        v.fill = fill_probs;
        v.fill_ctx = &g_fill;
    }
    orvex_fp16_make_plan(b->scores, k_heads, &b->sp);
    orvex_fp16_make_plan(b->values, k_heads, &b->vp);
    b->s_in.assign(b->sp.in_total, 0);
    b->v_in.assign(b->vp.in_total, 0);
    b->s_out.assign(b->sp.out_total, 0);
    b->v_out.assign(b->vp.out_total, 0);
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

// Writes every output word, as a finished job would.
void finish(std::vector<uint8_t> *out) {
    float *f = (float *)out->data();
    for (size_t i = 0; i < out->size() / 4; i++) f[i] = 0.5f;
}

void counters(benchmark::State &state, const Block &b) {
    state.counters["rows"] = b.rows;
    state.counters["threads"] = orvex_threads();
}

void BM_Fp16PackX(benchmark::State &state) {
    Block b;
    make_block(&b, (unsigned)state.range(0));
    orvex_fp16_stage s = stage_of(&b.sp, b.scores, b.s_in.data());
    for (auto _ : state) {
        orvex_parallel_for(fp16_pack_ops, &s, k_heads);
        benchmark::ClobberMemory();
    }
    counters(state, b);
    state.SetItemsProcessed((int64_t)state.iterations() * k_heads * b.rows * k_hd);
}

void BM_Fp16PackFill(benchmark::State &state) {
    Block b;
    make_block(&b, (unsigned)state.range(0));
    orvex_fp16_stage s = stage_of(&b.vp, b.values, b.v_in.data());
    for (auto _ : state) {
        orvex_parallel_for(fp16_pack_ops, &s, k_heads);
        benchmark::ClobberMemory();
    }
    counters(state, b);
    state.SetItemsProcessed((int64_t)state.iterations() * k_heads * b.rows * b.pos);
}

void BM_Fp16Poison(benchmark::State &state) {
    Block b;
    make_block(&b, (unsigned)state.range(0));
    orvex_fp16_stage s = stage_of(&b.sp, b.scores, b.s_out.data());
    orvex_fp16_stage v = stage_of(&b.vp, b.values, b.v_out.data());
    for (auto _ : state) {
        orvex_parallel_for(fp16_poison_ops, &s, k_heads);
        orvex_parallel_for(fp16_poison_ops, &v, k_heads);
        benchmark::ClobberMemory();
    }
    counters(state, b);
    state.SetItemsProcessed((int64_t)state.iterations() * k_heads * b.rows * 2);
}

void BM_Fp16ScanCopy(benchmark::State &state) {
    Block b;
    make_block(&b, (unsigned)state.range(0));
    finish(&b.s_out);
    finish(&b.v_out);
    std::vector<orvex_fp16_op> kept(b.scores, b.scores + k_heads);
    orvex_fp16_stage s = stage_of(&b.sp, kept.data(), b.s_out.data());
    orvex_fp16_stage v = stage_of(&b.vp, b.values, b.v_out.data());
    for (auto _ : state) {
        orvex_parallel_for(fp16_read_ops, &s, k_heads);
        orvex_parallel_for(fp16_read_ops, &v, k_heads);
        benchmark::ClobberMemory();
    }
    counters(state, b);
    state.SetBytesProcessed((int64_t)state.iterations() * k_heads * b.rows * k_hd * 4);
}

}  // namespace

BENCHMARK(BM_Fp16PackX)->Arg(512)->Arg(2048)->Arg(8192)->UseRealTime();
BENCHMARK(BM_Fp16PackFill)->Arg(512)->Arg(2048)->Arg(8192)->UseRealTime();
BENCHMARK(BM_Fp16Poison)->Arg(512)->Arg(2048)->Arg(8192)->UseRealTime();
BENCHMARK(BM_Fp16ScanCopy)->Arg(512)->Arg(2048)->Arg(8192)->UseRealTime();

int main(int argc, char **argv) {
    orvex_threads_start(0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

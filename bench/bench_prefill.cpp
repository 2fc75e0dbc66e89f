// Prefill through the batched forward pass next to one-token decoding, on
// the CPU, on the 0.5B-class qwen2 shape (24 layers of 896, 14 query and 2
// KV heads of 64, feed-forward 4864, 151936 tokens, a tied output head) in
// q8_0 and q4_0, at 1 and 8 threads. Prefill reads each weight block once
// for up to 16 rows, decoding once per token, so prefill should run several
// times the decode rate once decoding is bound by memory. The models are
// written at benchmark time into temporary files and removed afterwards;
// ORVEX_BENCH_FORWARD_SMALL=1 uses a tiny shape and short runs.
//
// The pool's thread count is fixed for a process, so each measurement runs
// in a child process of this program with ORVEX_THREADS set; the child
// prints its rates and the benchmark reports them as counters.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_model.h"
#include "core/llama.h"
#include "core/llama_batch.h"
#include "core/kernels.h"
#include "core/llama_forward.h"

namespace {

using namespace orvex_bench;

const Shape k_05b = {896, 24, 14, 2, 4864, 151936};
const Shape k_small = {256, 4, 4, 2, 512, 4096};

bool small() { return getenv("ORVEX_BENCH_FORWARD_SMALL") != nullptr; }
Shape shape() { return small() ? k_small : k_05b; }

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// The child: one model, one thread count.

// Prefill of n tokens from position 0 in chunks of the cap; seconds, or a
// negative value on failure.
double prefill_once(llama_state *s, llama_model *m, int n) {
    std::vector<int32_t> toks(n);
    for (int i = 0; i < n; i++) toks[i] = (int32_t)((i * 7 + 3) % m->n_vocab);
    const int cap = llama_prefill_chunk_cap(m);
    const double t0 = now_s();
    for (int at = 0; at < n;) {
        int c = n - at < cap ? n - at : cap;
        if (n - at - c == 1) c--;  // no chunk of one row at the end
        if (llama_prefill_batch(s, m, toks.data() + at, c, at) != 0) return -1;
        at += c;
    }
    return now_s() - t0;
}

int child_main(const char *path) {
    llama_model m{};
    if (llama_load(&m, path) != 0) return 1;
    llama_state *s = llama_state_new(&m, 512);
    if (!s) return 1;
    const int reps = small() ? 1 : 3, decode_n = small() ? 4 : 24;
    // Warm-up: the mapping faulted in, the scratch made.
    if (prefill_once(s, &m, 16) < 0) return 1;
    double best_decode = 1e30;
    for (int r = 0; r < reps; r++) {
        const double t0 = now_s();
        for (int i = 0; i < decode_n; i++)
            if (!llama_forward(s, (i * 5 + 1) % (int)m.n_vocab, 16 + i)) return 1;
        const double t = (now_s() - t0) / decode_n;
        if (t < best_decode) best_decode = t;
    }
    printf("@decode %.3f\n", 1.0 / best_decode);
    for (int n : {64, 256}) {
        double best = 1e30;
        for (int r = 0; r < reps; r++) {
            const double t = prefill_once(s, &m, n);
            if (t < 0) return 1;
            if (t < best) best = t;
        }
        printf("@prefill%d %.3f\n", n, n / best);
    }
    llama_state_free(s);
    llama_free(&m);
    return 0;
}

// ---------------------------------------------------------------------------
// The parent.

struct Model {
    char path[64] = "";
    bool tried = false, ok = false;
};
Model g_models[2];

const char *model_path(uint32_t type) {
    Model *md = &g_models[type == 2 ? 1 : 0];
    if (!md->tried) {
        md->tried = true;
        strcpy(md->path, "/tmp/orvex-bench-prefill-XXXXXX");
        const int fd = mkstemp(md->path);
        if (fd >= 0) {
            close(fd);
            md->ok = write_model(md->path, shape(), type) != 0;
            if (!md->ok) unlink(md->path);
        }
    }
    return md->ok ? md->path : nullptr;
}

double field(const std::string &out, const char *key) {
    const size_t at = out.find(std::string("@") + key + " ");
    return at == std::string::npos ? 0.0 : atof(out.c_str() + at + strlen(key) + 2);
}

void BM_prefill(benchmark::State &state, uint32_t type, int threads) {
    const char *path = model_path(type);
    if (!path) {
        state.SkipWithError("the model could not be written");
        return;
    }
    std::string out;
    for (auto _ : state) {
        char cmd[512];
        snprintf(cmd, sizeof cmd, "ORVEX_THREADS=%d ORVEX_BENCH_PREFILL_CHILD=%s /proc/%d/exe", threads, path,
                 (int)getpid());
        FILE *p = popen(cmd, "r");
        if (!p) {
            state.SkipWithError("the child did not start");
            return;
        }
        char buf[256];
        out.clear();
        while (fgets(buf, sizeof buf, p)) out += buf;
        if (pclose(p) != 0) {
            state.SkipWithError("the child failed");
            return;
        }
    }
    const double dec = field(out, "decode"), p64 = field(out, "prefill64"), p256 = field(out, "prefill256");
    state.counters["threads"] = threads;
    state.counters["decode_tok_per_s"] = dec;
    state.counters["prefill64_tok_per_s"] = p64;
    state.counters["prefill256_tok_per_s"] = p256;
    state.counters["prefill64_x_decode"] = dec > 0 ? p64 / dec : 0;
    state.counters["prefill256_x_decode"] = dec > 0 ? p256 / dec : 0;
}

// One thread: 16 activations against an 896 x 4864 weight through
// gguf_matmul (each block read once for all 16), next to 16 gguf_matvec
// calls of the same rows; the same bits either way.
void BM_matmul16(benchmark::State &state, uint32_t type, bool together) {
    const uint64_t K = 896, R = small() ? 512 : 4864;
    TensorPlan plan{"w", type, K, R, 0, type_bytes(type, K * R)};
    std::vector<uint8_t> bytes;
    Rng rng{12345};
    fill(bytes, plan, &rng);
    gguf_tensor_info w{};
    snprintf(w.name, sizeof w.name, "w");
    w.n_dims = 2;
    w.extent[0] = K;
    w.extent[1] = R;
    w.extent[2] = w.extent[3] = 1;
    w.type = type;
    w.data = bytes.data();
    w.nbytes = bytes.size();
    std::vector<std::vector<float>> xs(16, std::vector<float>(K));
    std::vector<orvex_act> acts(16);
    for (int a = 0; a < 16; a++) {
        for (uint64_t i = 0; i < K; i++) xs[a][i] = (float)((rng.next() % 2001) - 1000) * 1e-3f;
        orvex_act_alloc(&acts[a], (int32_t)K);
        orvex_act_set(&acts[a], xs[a].data(), (int32_t)K);
        orvex_act_blocks(&acts[a]);
    }
    std::vector<float> out(16 * R);
    for (auto _ : state) {
        if (together) {
            gguf_matmul(&w, acts.data(), 16, out.data(), R, 0, R);
        } else {
            for (int a = 0; a < 16; a++) gguf_matvec(&w, &acts[a], out.data() + a * R, 0, R);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["GMAC_per_s"] =
        benchmark::Counter((double)state.iterations() * 16.0 * (double)(K * R) / 1e9, benchmark::Counter::kIsRate);
    for (auto &a : acts) orvex_act_free(&a);
}

void cleanup() {
    for (Model &m : g_models)
        if (m.ok) unlink(m.path);
}

}  // namespace

BENCHMARK_CAPTURE(BM_prefill, q8_0_1_thread, 8u, 1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_prefill, q8_0_8_threads, 8u, 8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_prefill, q4_0_1_thread, 2u, 1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_prefill, q4_0_8_threads, 2u, 8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_CAPTURE(BM_matmul16, q8_0_matmul, 8u, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_matmul16, q8_0_16_matvec, 8u, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_matmul16, q4_0_matmul, 2u, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_matmul16, q4_0_16_matvec, 2u, false)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    if (const char *child = getenv("ORVEX_BENCH_PREFILL_CHILD")) return child_main(child);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    cleanup();
    return 0;
}

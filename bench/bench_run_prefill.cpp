// orvex_run's own prompt rate with batched prefill next to one-token
// prefill (ORVEX_NO_BATCH_PREFILL), as the program reports it, on the
// 0.5B-class shape (24 layers of 896, 14 query and 2 KV heads of 64,
// feed-forward 4864, 151936 tokens) in q8_0, with a prompt of 256 tokens,
// on the CPU at 8 threads (ORVEX_THREADS overrides). The model is written
// at benchmark time into a temporary file and removed afterwards;
// ORVEX_BENCH_FORWARD_SMALL=1 uses a tiny shape and a 64-token prompt.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_model.h"
#include "core/llama.h"
#include "core/tokenizer.h"

#ifndef ORVEX_BENCH_BIN_DIR
#define ORVEX_BENCH_BIN_DIR "."
#endif

namespace {

using namespace orvex_bench;

const Shape k_05b = {896, 24, 14, 2, 4864, 151936};
const Shape k_small = {256, 4, 4, 2, 512, 4096};

bool small() { return getenv("ORVEX_BENCH_FORWARD_SMALL") != nullptr; }

struct Files {
    char model[64] = "";
    char prompt[64] = "";
    int tokens = 0;
    bool tried = false, ok = false;
};
Files g_files;

// The model and a prompt file of exactly the wanted token count (letters
// that the tokenizer takes a byte each, after the begin-of-text token).
const Files *files() {
    Files *f = &g_files;
    if (f->tried) return f->ok ? f : nullptr;
    f->tried = true;
    const int want = small() ? 64 : 256;
    strcpy(f->model, "/tmp/orvex-bench-run-XXXXXX");
    int fd = mkstemp(f->model);
    if (fd < 0) return nullptr;
    close(fd);
    if (write_model(f->model, small() ? k_small : k_05b, 8u) == 0) {
        unlink(f->model);
        return nullptr;
    }
    llama_model m{};
    if (llama_load(&m, f->model) != 0) {
        unlink(f->model);
        return nullptr;
    }
    std::string text;
    int n = 0;
    static int32_t ids[8192];
    const char letters[] = "abcdefghijklmnopqrstuvwxyz";
    for (int i = 0; i < 4 * want && n < want; i++) {
        text += letters[(i * 7) % 26];
        n = tokenizer_encode(m.tokenizer, text.c_str(), -1, ids, 8192);
    }
    llama_free(&m);
    strcpy(f->prompt, "/tmp/orvex-bench-prompt-XXXXXX");
    fd = mkstemp(f->prompt);
    if (fd < 0 || write(fd, text.data(), text.size()) != (ssize_t)text.size()) {
        if (fd >= 0) close(fd);
        unlink(f->model);
        return nullptr;
    }
    close(fd);
    f->tokens = n;
    f->ok = n == want;
    return f->ok ? f : nullptr;
}

// One run of orvex_run: its reported prompt rate, or -1.
double prompt_rate(const Files *f, bool batched, int threads) {
    char cmd[512];
    snprintf(cmd, sizeof cmd, "%sORVEX_THREADS=%d %s/orvex_run %s -f %s -n 1 -q 2>/dev/null",
             batched ? "" : "ORVEX_NO_BATCH_PREFILL=1 ", threads, ORVEX_BENCH_BIN_DIR, f->model, f->prompt);
    FILE *p = popen(cmd, "r");
    if (!p) return -1;
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    if (pclose(p) != 0) return -1;
    const size_t at = out.find("prompt ");
    int tok = 0;
    double ms = 0, rate = 0;
    if (at == std::string::npos || sscanf(out.c_str() + at, "prompt %d tok in %lf ms, %lf tok/s", &tok, &ms, &rate) != 3)
        return -1;
    return rate;
}

void BM_run_prefill(benchmark::State &state) {
    const Files *f = files();
    if (!f) {
        state.SkipWithError("the model or the prompt could not be written");
        return;
    }
    const char *t = getenv("ORVEX_THREADS");
    const int threads = t && atoi(t) > 0 ? atoi(t) : 8;
    const int rounds = small() ? 1 : 3;
    double best_b = 0, best_o = 0;
    for (auto _ : state) {
        // The two ways alternate, and the fastest round of each counts.
        for (int r = 0; r < rounds; r++) {
            const double b = prompt_rate(f, true, threads), o = prompt_rate(f, false, threads);
            if (b < 0 || o < 0) {
                state.SkipWithError("orvex_run failed");
                return;
            }
            if (b > best_b) best_b = b;
            if (o > best_o) best_o = o;
        }
    }
    state.counters["prompt_tokens"] = f->tokens;
    state.counters["threads"] = threads;
    state.counters["batched_tok_per_s"] = best_b;
    state.counters["one_token_tok_per_s"] = best_o;
    state.counters["batched_x_one_token"] = best_o > 0 ? best_b / best_o : 0;
}

}  // namespace

BENCHMARK(BM_run_prefill)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_files.ok || g_files.tried) {
        if (g_files.model[0]) unlink(g_files.model);
        if (g_files.prompt[0]) unlink(g_files.prompt);
    }
    return 0;
}

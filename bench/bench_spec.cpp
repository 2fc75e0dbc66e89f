// Greedy decoding with and without prompt-lookup speculation on the CPU at
// 8 threads (ORVEX_THREADS overrides), on the 0.5B-class qwen2 shape (24
// layers of 896, 14 query and 2 KV heads of 64, feed-forward 4864, 151936
// tokens) in q8_0, with three prompts:
//  - repeating: a 256-token script and its first quarter again, so what the
//    model says next is in the history and nearly every draft is accepted;
//  - distinct: tokens the model never says, so no lookup finds anything
//    and every step is plain (the cost of looking);
//  - shuffled: the script's tokens in a shuffled order, so every lookup
//    finds the last token and proposes its wrong old successors: five
//    drafts a step, all rejected (the worst case).
// The model is written at benchmark time into a temporary file (removed
// afterwards): its block matrices are random with tiny scales, so every
// product costs what it costs in a real model, while the residual stream
// stays the token's one-hot embedding and the output head maps the slot of
// each script token to the next one, so greedy decoding says the script in
// a cycle. The same tokens are decoded both ways in alternating rounds of
// the same run (the fastest round of each counts) and checked to agree; the
// counters give both rates, their ratio and the acceptance rate. ORVEX_BENCH_FORWARD_SMALL=1 uses a tiny shape and
// short runs.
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
#include "core/llama_forward.h"
#include "core/llama_spec.h"
#include "core/pool.h"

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
// The scripted model.

const uint32_t k_script_len = 256;  // at most n_embd: one slot per script token
int32_t script_token(uint32_t j) { return (int32_t)(259 + 3 * j); }

// q8_0 rows: random codes in -8..8 under the scale d (0: zero rows).
void random_rows(std::vector<uint8_t> &buf, uint64_t cols, uint64_t rows, float d, Rng *rng) {
    buf.assign((size_t)(cols * rows / 32 * 34), 0);
    const uint16_t dh = f16_bits(d);
    for (uint64_t b = 0; b < cols * rows / 32; b++) {
        uint8_t *blk = buf.data() + b * 34;
        memcpy(blk, &dh, 2);
        for (int i = 0; i < 32; i++) blk[2 + i] = (uint8_t)(int8_t)((int)(rng->next() % 17) - 8);
    }
}

// Sets row r of a q8_0 matrix to `value` in column c and 0 elsewhere.
void one_hot_row(std::vector<uint8_t> &buf, uint64_t cols, uint64_t r, uint64_t c, float value) {
    uint8_t *row = buf.data() + (size_t)(r * (cols / 32) * 34);
    memset(row, 0, (size_t)(cols / 32 * 34));
    const uint16_t dh = f16_bits(value / 127.0f);
    for (uint64_t b = 0; b < cols / 32; b++) memcpy(row + b * 34, &dh, 2);
    row[(c / 32) * 34 + 2 + c % 32] = 127;
}

bool write_scripted(const std::string &path, const Shape &sh) {
    const std::vector<TensorPlan> ts = plan_model(sh, 8, 8);
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    Out o{f};
    write_header(o, sh, 1000000.0f, ts);
    static const uint8_t zeros[32] = {0};
    Rng rng{0x9E3779B97F4A7C15ull};
    std::vector<uint8_t> data;
    uint64_t at = 0;
    const float tiny = 1.0f / 16384.0f;  // the smallest normal half
    for (const TensorPlan &t : ts) {
        o.bytes(zeros, (size_t)(t.offset - at));
        if (t.type == 0) {
            data.resize((size_t)t.bytes);
            const float one = 1.0f;
            for (uint64_t i = 0; i < t.cols; i++) memcpy(data.data() + 4 * i, &one, 4);
        } else if (t.name == "token_embd.weight") {
            random_rows(data, t.cols, t.rows, 1.0f / 1024.0f, &rng);
            for (uint32_t j = 0; j < k_script_len; j++) one_hot_row(data, t.cols, (uint64_t)script_token(j), j, 1.0f);
        } else if (t.name == "output.weight") {
            random_rows(data, t.cols, t.rows, tiny, &rng);
            for (uint32_t j = 0; j < k_script_len; j++)
                one_hot_row(data, t.cols, (uint64_t)script_token((j + 1) % k_script_len), j, 8.0f);
        } else {
            random_rows(data, t.cols, t.rows, tiny, &rng);
        }
        o.bytes(data.data(), data.size());
        at = t.offset + t.bytes;
    }
    return o.ok && fclose(f) == 0;
}

// ---------------------------------------------------------------------------
// The runs.

struct Bench {
    char path[64] = "";
    llama_model m{};
    llama_state *s = nullptr;
    bool tried = false;
};
Bench g_bench;

Bench *bench_model() {
    Bench *b = &g_bench;
    if (b->tried) return b->s ? b : nullptr;
    b->tried = true;
    // The pool's width is fixed at its start: 8 threads unless the
    // environment says otherwise.
    orvex_threads_start(getenv("ORVEX_THREADS") ? 0 : 8);
    strcpy(b->path, "/tmp/orvex-bench-spec-XXXXXX");
    const int fd = mkstemp(b->path);
    if (fd < 0) return nullptr;
    close(fd);
    if (!write_scripted(b->path, shape()) || llama_load(&b->m, b->path) != 0) {
        unlink(b->path);
        return nullptr;
    }
    b->s = llama_state_new(&b->m, 512);
    if (!b->s) {
        llama_free(&b->m);
        unlink(b->path);
    }
    return b->s ? b : nullptr;
}

void bench_cleanup() {
    if (!g_bench.s) return;
    llama_state_free(g_bench.s);
    llama_free(&g_bench.m);
    unlink(g_bench.path);
    g_bench.s = nullptr;
}

enum Prompt { REPEATING, DISTINCT, SHUFFLED };

std::vector<int32_t> prompt_of(Prompt p) {
    std::vector<int32_t> t;
    if (p == REPEATING) {
        for (uint32_t j = 0; j < k_script_len; j++) t.push_back(script_token(j));
        for (uint32_t j = 0; j < k_script_len / 4; j++) t.push_back(script_token(j));
    } else if (p == DISTINCT) {
        for (uint32_t j = 0; j < k_script_len; j++) t.push_back((int32_t)(3 + j));  // byte tokens
    } else {
        for (uint32_t j = 0; j < k_script_len; j++) t.push_back(script_token((97 * j + 5) % k_script_len));
    }
    return t;
}

// Prefills the prompt from position 0; the greedy token after it, or -1.
int32_t prefill(Bench *b, const std::vector<int32_t> &prompt) {
    const int n = (int)prompt.size();
    const int cap = llama_prefill_chunk_cap(&b->m);
    for (int at = 0; at < n;) {
        int c = n - at < cap ? n - at : cap;
        if (n - at - c == 1) c--;  // no chunk of one row at the end
        if (c < 2) {
            if (!llama_forward(b->s, prompt[at], at)) return -1;
            c = 1;
        } else if (llama_prefill_batch(b->s, &b->m, prompt.data() + at, c, at) != 0) {
            return -1;
        }
        at += c;
    }
    return llama_argmax(b->s->logits, (int32_t)b->m.n_vocab);
}

// Greedy decoding of at least n_gen tokens after the prompt, plain or
// speculative; the tokens into `got`, seconds as the result (negative on
// failure).
double decode(Bench *b, const std::vector<int32_t> &prompt, size_t n_gen, llama_spec *sp, std::vector<int32_t> *got) {
    int32_t t = prefill(b, prompt);
    if (t < 0) return -1;
    got->assign(1, t);
    if (sp) {
        llama_spec_reset(sp);
        for (int32_t p : prompt) llama_spec_push(sp, p);
    }
    int32_t out[16];
    const double t0 = now_s();
    while (got->size() < n_gen + 1) {
        if (sp) {
            const int c = llama_spec_step(sp, b->s, &b->m, t, out, 16);
            if (c <= 0) return -1;
            got->insert(got->end(), out, out + c);
            t = out[c - 1];
        } else {
            const float *lg = llama_forward(b->s, t, b->s->n_past);
            if (!lg) return -1;
            t = llama_argmax(lg, (int32_t)b->m.n_vocab);
            got->push_back(t);
        }
    }
    return now_s() - t0;
}

void BM_spec(benchmark::State &state, Prompt which) {
    Bench *b = bench_model();
    if (!b) {
        state.SkipWithError("the model could not be written or loaded");
        return;
    }
    const std::vector<int32_t> prompt = prompt_of(which);
    const size_t n_gen = small() ? 16 : 64;
    const int rounds = small() ? 1 : 3;
    llama_spec sp;
    if (llama_spec_init(&sp, &b->m, 5, 1024) != 0) {
        state.SkipWithError("no memory for the speculation record");
        return;
    }
    // The machine is shared: the two ways alternate, and the fastest round
    // of each counts.
    double plain_best = 0, spec_best = 0;
    std::vector<int32_t> plain, spec;
    for (auto _ : state) {
        for (int r = 0; r < rounds; r++) {
            const double tp = decode(b, prompt, n_gen, nullptr, &plain);
            const double ts = decode(b, prompt, n_gen, &sp, &spec);
            if (tp <= 0 || ts <= 0) {
                state.SkipWithError("a decoding step failed");
                break;
            }
            const double rp = (double)(plain.size() - 1) / tp, rs = (double)(spec.size() - 1) / ts;
            if (rp > plain_best) plain_best = rp;
            if (rs > spec_best) spec_best = rs;
            spec.resize(plain.size());
            if (spec != plain) {
                state.SkipWithError("speculation gave other tokens than plain greedy steps");
                break;
            }
        }
    }
    state.counters["plain_tok_per_s"] = plain_best;
    state.counters["spec_tok_per_s"] = spec_best;
    state.counters["spec_x_plain"] = plain_best > 0 ? spec_best / plain_best : 0;
    state.counters["accepted_pct"] = sp.drafted ? 100.0 * (double)sp.accepted / (double)sp.drafted : 0;
    state.counters["tok_per_pass"] = sp.passes ? (double)(sp.plain + sp.committed) / (double)sp.passes : 0;
    state.counters["threads"] = orvex_threads();
    llama_spec_report(&sp, stderr);
    llama_spec_free(&sp);
}

}  // namespace

BENCHMARK_CAPTURE(BM_spec, repeating, REPEATING)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_spec, distinct, DISTINCT)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_spec, shuffled, SHUFFLED)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench_cleanup();
    return 0;
}

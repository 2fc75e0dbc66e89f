// Tokens per second of the one-token forward pass on models of realistic
// size, next to the limit that memory bandwidth sets for them: every token
// reads every weight once, so tokens/s cannot exceed (read bandwidth) /
// (weight bytes). Two shapes, each in q8_0 and q4_0, written at benchmark
// time into temporary files (random blocks with finite scales, tied output
// heads) and removed afterwards:
// - qwen05b: a 0.5B-class qwen2 (24 layers of 896 wide, 14 query and 2 KV
//   heads of 64, q, k and v biases, feed-forward 4864, 151936 tokens);
// - llama1b: a 1B-class llama (16 layers of 2048 wide, 32 query and 8 KV
//   heads of 64, feed-forward 8192, 128256 tokens).
// ORVEX_BENCH_FORWARD_SMALL=1 uses models about ten times smaller.
//
// The worker pool starts once per process, so with ORVEX_THREADS unset the
// program writes the models once and runs itself again for each thread
// count (1, 2, 4, 8 and every online CPU; 1, 2 and every CPU in the small
// mode; or the list in ORVEX_BENCH_FORWARD_THREADS, such as "1,3,6"), passing
// its arguments on, and ends with a table of decode speed against thread
// count. With ORVEX_THREADS set it runs at that count only. The read
// bandwidth is measured in every run with the runtime's own worker pool over
// a buffer far larger than the caches; the table sets every count against
// the bandwidth of the run with the most threads.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/llama.h"
#include "core/llama_forward.h"
#include "core/pool.h"
#include "bench/bench_model.h"

namespace {

using namespace orvex_bench;

bool small() { return getenv("ORVEX_BENCH_FORWARD_SMALL") != nullptr; }

// The models: shape index and tensor type.
struct ModelKind {
    const char *name;
    Shape full, reduced;
    uint32_t type;
};

Shape make_shape(uint32_t e, uint32_t l, uint32_t h, uint32_t kv, uint32_t ff, uint32_t v, const char *arch) {
    Shape s = {e, l, h, kv, ff, v};
    s.arch = arch;
    return s;
}

const ModelKind k_models[] = {
    {"qwen05b_q8_0", make_shape(896, 24, 14, 2, 4864, 151936, "qwen2"),
     make_shape(256, 6, 4, 2, 1024, 32000, "qwen2"), 8},
    {"qwen05b_q4_0", make_shape(896, 24, 14, 2, 4864, 151936, "qwen2"),
     make_shape(256, 6, 4, 2, 1024, 32000, "qwen2"), 2},
    {"llama1b_q8_0", make_shape(2048, 16, 32, 8, 8192, 128256, "llama"),
     make_shape(768, 8, 12, 4, 2048, 32000, "llama"), 8},
    {"llama1b_q4_0", make_shape(2048, 16, 32, 8, 8192, 128256, "llama"),
     make_shape(768, 8, 12, 4, 2048, 32000, "llama"), 2},
};
const int k_n_models = (int)(sizeof k_models / sizeof k_models[0]);

// ---------------------------------------------------------------------------
// Read bandwidth with the worker pool.

size_t read_bytes() { return small() ? (size_t)256 << 20 : (size_t)1 << 30; }
uint8_t *g_read;

struct ReadJob {
    const uint8_t *p;
    std::atomic<uint64_t> sink{0};
};

void read_range(void *ctx, size_t first, size_t count) {
    ReadJob *j = (ReadJob *)ctx;
    // Items of 1 MiB; four independent sums keep the loads in flight.
    uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    const uint8_t *p = j->p + (first << 20);
    const size_t n = count << 20;
    for (size_t i = 0; i < n; i += 32) {
        uint64_t v[4];
        memcpy(v, p + i, 32);
        a0 += v[0];
        a1 += v[1];
        a2 += v[2];
        a3 += v[3];
    }
    j->sink.fetch_add(a0 + a1 + a2 + a3, std::memory_order_relaxed);
}

double g_bandwidth;

double read_bandwidth_gbs() {
    if (g_bandwidth > 0) return g_bandwidth;
    orvex_threads_start(0);
    const size_t bytes = read_bytes();
    if (!g_read) {
        g_read = (uint8_t *)aligned_alloc(64, bytes);
        if (!g_read) return 0;
        for (size_t i = 0; i < bytes; i += 8) {
            const uint64_t v = i * 0x9e3779b97f4a7c15ull;
            memcpy(g_read + i, &v, 8);
        }
    }
    ReadJob j;
    j.p = g_read;
    orvex_parallel_for(read_range, &j, bytes >> 20);
    double best = 0;
    for (int i = 0; i < 5; i++) {
        const auto t0 = std::chrono::steady_clock::now();
        orvex_parallel_for(read_range, &j, bytes >> 20);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::max(best, (double)bytes / s / 1e9);
    }
    benchmark::DoNotOptimize(j.sink.load());
    free(g_read);
    g_read = nullptr;
    g_bandwidth = best;
    return best;
}

void BM_read_bandwidth(benchmark::State &state) {
    double gbs = 0;
    for (auto _ : state) gbs = read_bandwidth_gbs();
    state.counters["GB_per_s"] = gbs;
    state.counters["threads"] = orvex_threads();
}

// ---------------------------------------------------------------------------
// Model files: written by the run that sweeps the thread counts and handed
// to the runs it starts in ORVEX_BENCH_FORWARD_FILES ("path:bytes" per
// model, separated by ';', in the order of k_models), or written by a
// single run itself.

struct ModelFile {
    std::string path;
    uint64_t weight_bytes = 0;
    bool owned = false;  // written by this process: removed at its end
};
ModelFile g_files[k_n_models];

bool write_file(int i) {
    char path[64];
    strcpy(path, "/tmp/orvex-bench-forward-XXXXXX");
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    close(fd);
    const ModelKind &k = k_models[i];
    const uint64_t bytes = write_model(path, small() ? k.reduced : k.full, k.type);
    if (!bytes) {
        unlink(path);
        return false;
    }
    g_files[i].path = path;
    g_files[i].weight_bytes = bytes;
    g_files[i].owned = true;
    return true;
}

void files_from_env() {
    const char *e = getenv("ORVEX_BENCH_FORWARD_FILES");
    if (!e) return;
    std::string all = e;
    size_t p = 0;
    for (int i = 0; i < k_n_models && p <= all.size(); i++) {
        size_t q = all.find(';', p);
        if (q == std::string::npos) q = all.size();
        const std::string item = all.substr(p, q - p);
        const size_t colon = item.rfind(':');
        if (colon != std::string::npos && colon > 0) {
            g_files[i].path = item.substr(0, colon);
            g_files[i].weight_bytes = strtoull(item.c_str() + colon + 1, nullptr, 10);
        }
        p = q + 1;
    }
}

void files_remove() {
    for (ModelFile &f : g_files)
        if (f.owned) {
            unlink(f.path.c_str());
            f.owned = false;
        }
}

// ---------------------------------------------------------------------------
// The forward pass.

// One loaded model per kind, made at its first benchmark call and kept for
// the repetitions.
struct Bench {
    llama_model m{};
    llama_state *s = nullptr;
    int32_t pos = 0;
    bool tried = false;
};
Bench g_bench[k_n_models];

Bench *bench_model(int i) {
    Bench *b = &g_bench[i];
    if (b->tried) return b->s ? b : nullptr;
    b->tried = true;
    if (g_files[i].path.empty() && !write_file(i)) return nullptr;
    if (llama_load(&b->m, g_files[i].path.c_str()) != 0) return nullptr;
    b->s = llama_state_new(&b->m, 512);
    if (!b->s) {
        llama_free(&b->m);
        return nullptr;
    }
    // Warm-up: the mapping faulted in and the pass's scratch made.
    for (int p = 0; p < 4; p++) llama_forward(b->s, p + 1, p);
    b->pos = 4;
    return b;
}

void bench_cleanup() {
    for (Bench &b : g_bench) {
        if (!b.s) continue;
        llama_state_free(b.s);
        llama_free(&b.m);
        b.s = nullptr;
    }
    files_remove();
}

// The result of each model for the sweep's table: "name tok_per_s GB_per_s".
void report(const char *name, double tok_s, double gbs) {
    const char *path = getenv("ORVEX_BENCH_FORWARD_RESULTS");
    if (!path) return;
    FILE *f = fopen(path, "a");
    if (!f) return;
    fprintf(f, "%s %.6g %.6g\n", name, tok_s, gbs);
    fclose(f);
}

void BM_forward(benchmark::State &state, int i) {
    Bench *b = bench_model(i);
    if (!b) {
        state.SkipWithError("the model could not be written or loaded");
        return;
    }
    const double gbs = read_bandwidth_gbs();
    const int32_t nv = (int32_t)b->m.n_vocab;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        float *lg = llama_forward(b->s, (b->pos * 7 + 3) % nv, b->pos);
        benchmark::DoNotOptimize(lg);
        if (++b->pos == b->s->n_ctx) b->pos = 0;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double gb = (double)g_files[i].weight_bytes / 1e9;
    state.counters["tok_per_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    state.counters["weight_GB"] = gb;
    state.counters["read_GB_per_s"] = gbs;
    state.counters["limit_tok_per_s"] = gbs > 0 ? gbs / gb : 0;
    state.counters["of_limit"] =
        benchmark::Counter((double)state.iterations() * gb / (gbs > 0 ? gbs : 1), benchmark::Counter::kIsRate);
    state.counters["threads"] = orvex_threads();
    if (secs > 0) report(k_models[i].name, (double)state.iterations() / secs, gbs);
}

// ---------------------------------------------------------------------------
// The sweep over thread counts.

std::vector<int> sweep_counts() {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online < 1) online = 1;
    if (online > ORVEX_POOL_MAX_THREADS) online = ORVEX_POOL_MAX_THREADS;
    std::vector<int> counts;
    if (const char *e = getenv("ORVEX_BENCH_FORWARD_THREADS")) {
        for (const char *p = e; *p;) {
            char *end;
            long v = strtol(p, &end, 10);
            if (end == p) break;
            if (v >= 1 && v <= ORVEX_POOL_MAX_THREADS) counts.push_back((int)v);
            p = *end == ',' ? end + 1 : end;
        }
    } else if (small()) {
        counts = {1, 2, (int)online};
    } else {
        counts = {1, 2, 4, 8, (int)online};
    }
    std::vector<int> out;
    for (int c : counts) {
        if (!getenv("ORVEX_BENCH_FORWARD_THREADS") && c > online) continue;
        if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    }
    return out;
}

// Runs this program at one thread count; false when it did not end well.
bool run_at(const char *self, char **argv, int threads, const std::string &files, const std::string &results) {
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const std::string t = std::to_string(threads);
        setenv("ORVEX_THREADS", t.c_str(), 1);
        setenv("ORVEX_BENCH_FORWARD_FILES", files.c_str(), 1);
        setenv("ORVEX_BENCH_FORWARD_RESULTS", results.c_str(), 1);
        execv(self, argv);
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int sweep(char **argv) {
    char self[4096];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) {
        fprintf(stderr, "bench_forward: cannot find its own program\n");
        return 1;
    }
    self[len] = 0;
    // Only the models that the filter selects are written.
    std::string filter;
    for (char **a = argv + 1; *a; a++)
        if (!strncmp(*a, "--benchmark_filter=", 19)) filter = *a + 19;
    std::string files;
    for (int i = 0; i < k_n_models; i++) {
        if (i) files += ';';
        const bool wanted = filter.empty() || filter == "." || filter == "all" ||
                            std::string(k_models[i].name).find(filter) != std::string::npos ||
                            filter.find(k_models[i].name) != std::string::npos;
        if (!wanted) continue;
        if (!write_file(i)) {
            fprintf(stderr, "bench_forward: the %s model could not be written\n", k_models[i].name);
            files_remove();
            return 1;
        }
        files += g_files[i].path + ":" + std::to_string(g_files[i].weight_bytes);
    }
    char results[64];
    strcpy(results, "/tmp/orvex-bench-forward-results-XXXXXX");
    const int fd = mkstemp(results);
    if (fd < 0) {
        files_remove();
        return 1;
    }
    close(fd);
    const std::vector<int> counts = sweep_counts();
    // name -> threads -> (tok/s, GB/s)
    std::map<std::string, std::map<int, std::pair<double, double>>> got;
    bool ok = true;
    for (int t : counts) {
        printf("---- %d thread%s\n", t, t == 1 ? "" : "s");
        if (FILE *f = fopen(results, "w")) fclose(f);
        if (!run_at(self, argv, t, files, results)) {
            fprintf(stderr, "bench_forward: the run at %d threads failed\n", t);
            ok = false;
            continue;
        }
        FILE *f = fopen(results, "r");
        char name[64];
        double tok = 0, gbs = 0;
        while (f && fscanf(f, "%63s %lf %lf", name, &tok, &gbs) == 3) got[name][t] = {tok, gbs};
        if (f) fclose(f);
    }
    unlink(results);
    files_remove();
    if (!got.empty()) {
        printf("\ndecode tokens/s by thread count; limit = read bandwidth / weight bytes, with the bandwidth of\n"
               "the run with the most threads (and, in brackets, of the run at that count)\n");
        printf("%-14s %7s %9s %8s %9s %9s\n", "model", "threads", "tok/s", "of limit", "read GB/s", "vs fewer");
        for (int i = 0; i < k_n_models; i++) {
            auto it = got.find(k_models[i].name);
            if (it == got.end()) continue;
            const double gb = (double)g_files[i].weight_bytes / 1e9;
            double ref_gbs = 0;
            int most = 0;
            for (auto &kv : it->second)
                if (kv.first > most) {
                    most = kv.first;
                    ref_gbs = kv.second.second;
                }
            double best_fewer = 0;
            for (auto &kv : it->second) {
                const double tok = kv.second.first, gbs = kv.second.second;
                const double limit = ref_gbs > 0 ? ref_gbs / gb : 0;
                const double own = gbs > 0 ? gbs / gb : 0;
                char vs[32] = "";
                if (best_fewer > 0) snprintf(vs, sizeof vs, "%.2f", tok / best_fewer);
                printf("%-14s %7d %9.2f %7.1f%% %9.2f %9s   (own limit %.1f tok/s, %.1f%%)\n", k_models[i].name,
                       kv.first, tok, limit > 0 ? 100 * tok / limit : 0.0, gbs, vs, own,
                       own > 0 ? 100 * tok / own : 0.0);
                best_fewer = std::max(best_fewer, tok);
            }
        }
    }
    return ok ? 0 : 1;
}

}  // namespace

BENCHMARK(BM_read_bandwidth)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_forward, qwen05b_q8_0, 0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_forward, qwen05b_q4_0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_forward, llama1b_q8_0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_forward, llama1b_q4_0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) {
    const char *threads = getenv("ORVEX_THREADS");
    if (!threads || !*threads) {
        // Google Benchmark's own options are checked by the runs themselves.
        return sweep(argv);
    }
    files_from_env();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // With ORVEX_STAGES=1, where the tokens of all models went.
    if (stage_on == 1 && stage_tok) {
        double total = 0;
        for (int i = 0; i < LLAMA_N_STAGES; i++) total += stage_ms[i];
        printf("stages over %u tokens, %.2f ms a token:\n", stage_tok, total / stage_tok);
        for (int i = 0; i < LLAMA_N_STAGES; i++)
            printf("  %-16s %8.3f ms a token  %5.1f%%\n", stage_name[i], stage_ms[i] / stage_tok,
                   total > 0 ? stage_ms[i] * 100 / total : 0.0);
        printf("  %-16s %8.3f ms a token\n", "quantising x", act_ms / stage_tok);
    }
    bench_cleanup();
    return 0;
}

// NPU attention against the accelerator model (strict: a contract
// violation ends the child with status 86, and the parent also fails on the
// text). Each case runs one sequence of steps (batched prefills and
// one-token steps) on two states of one generated model: the reference
// state never opens NPU attention (its prefill hint stays 0), the other
// opens it at its first hinted prefill. The reference is CPU block
// attention; the NPU state's logits must agree within the fp16 bound, or
// equal them bit for bit when every layer fell back.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/llama.h"
#include "core/llama_attn_npu.h"
#include "core/llama_batch.h"
#include "core/llama_forward.h"
#include "npu/job.h"
#include "npusim/sim_task.h"
#include "support/gguf_writer.h"
#include "support/model_writer.h"
#include "support/testutil.h"

using namespace orvex_test;
using namespace sim_test;

namespace {

// The fp16 bound on the logits: |npu - cpu| <= k_bound x (1 + max |cpu|)
// over every logit of the sequence. The keys, values and probabilities go
// through truncated half floats (relative error below 2^-10 each), so each
// attention output is off by about 2^-9 of its magnitude; a few layers of
// small random weights carry that into the logits without growing it much
// (the runs here stay below 2e-3).
const double k_bound = 1.0 / 128;

struct Loaded {
    llama_model m{};
    llama_state *s = nullptr;
    ~Loaded() {
        llama_state_free(s);
        llama_free(&m);
    }
};

ModelOptions model_of(const std::string &which) {
    if (which == "gqa") {
        ModelOptions o = tiny_options("llama", 3);
        o.n_embd = 128;
        o.n_head = 4;
        o.n_head_kv = 2;
        return o;
    }
    if (which == "gqa32") {  // 32 query heads over 8 KV heads
        ModelOptions o = tiny_options("llama", 1);
        o.n_embd = 1024;
        o.n_head = 32;
        o.n_head_kv = 8;
        o.n_ff = 64;
        return o;
    }
    if (which == "mha") {
        ModelOptions o = tiny_options("llama", 2);
        o.n_embd = 128;
        o.n_head = 4;
        o.n_head_kv = 4;
        return o;
    }
    if (which == "swa") {  // gemma3: layers 0 .. 4 slide over 8 positions
        ModelOptions o = tiny_options("gemma3", 6);
        o.n_embd = 128;
        o.n_head = 4;
        o.n_head_kv = 2;
        return o;
    }
    // gemma4: head dims 64 and 32 (sliding), shared KV layers, V from K.
    ModelOptions o = tiny_options("gemma4", 6);
    o.n_embd = 128;
    o.n_head = 4;
    o.n_head_kv = 2;
    o.head_dim = 64;
    o.head_dim_swa = 32;
    return o;
}

bool load(Loaded *L, const std::string &path, int n_ctx) {
    testing::internal::CaptureStderr();
    const int rc = llama_load(&L->m, path.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0) << err;
    if (rc != 0) return false;
    L->s = llama_state_new(&L->m, n_ctx);
    EXPECT_NE(L->s, nullptr);
    return L->s != nullptr;
}

int32_t token_at(int p, uint32_t n_vocab, int salt) { return (int32_t)((7u * (uint32_t)p + 3u + 13u * (uint32_t)salt) % n_vocab); }

// A step: a batch of n rows at pos (n >= 2), or n one-token steps from pos.
struct Step {
    char kind;  // 'b' batch, 't' one-token steps
    int pos, n;
    int salt;   // changes the tokens (a rewound sequence takes new ones)
};

// Runs the steps; every logit row the steps give goes to out.
bool run_steps(Loaded *L, const std::vector<Step> &steps, bool hint, std::vector<float> *out) {
    const uint32_t V = L->m.n_vocab;
    for (const Step &st : steps) {
        if (st.kind == 'b') {
            std::vector<int32_t> toks(st.n);
            for (int i = 0; i < st.n; i++) toks[i] = token_at(st.pos + i, V, st.salt);
            if (hint) llama_prefill_hint(L->s, st.n);
            const int rc = llama_prefill_batch(L->s, &L->m, toks.data(), st.n, st.pos);
            llama_prefill_hint(L->s, 0);
            if (rc != 0) return false;
            out->insert(out->end(), L->s->logits, L->s->logits + V);
        } else {
            for (int i = 0; i < st.n; i++) {
                float *lg = llama_forward(L->s, token_at(st.pos + i, V, st.salt), st.pos + i);
                if (!lg) return false;
                out->insert(out->end(), lg, lg + V);
            }
        }
    }
    return true;
}

struct Outcome {
    std::vector<float> npu, cpu;
    uint64_t layers_run = 0, fell_back = 0, refused = 0;
    bool opened = false;
};

Outcome run_case(const std::string &model, const std::vector<Step> &steps, int n_ctx = 256) {
    Outcome r;
    GgufWriter w;
    build_tiny_model(w, model_of(model));
    const std::string path = write_temp(model + ".gguf", w.bytes());
    Loaded ref, npu;
    if (!load(&ref, path, n_ctx) || !load(&npu, path, n_ctx)) return r;
    EXPECT_TRUE(run_steps(&ref, steps, false, &r.cpu));
    EXPECT_TRUE(run_steps(&npu, steps, true, &r.npu));
    EXPECT_EQ(ref.s->attn_npu, nullptr);
    if (npu.s->attn_npu) {
        const attn_npu_state *a = npu.s->attn_npu;
        r.opened = !a->failed;
        r.layers_run = a->layers_run;
        r.fell_back = a->fell_back;
        for (uint64_t x : a->refused) r.refused += x;
    }
    return r;
}

// The largest |npu - cpu| over the largest |cpu| + 1.
double worst(const Outcome &o) {
    double d = 0, big = 0;
    for (size_t i = 0; i < o.cpu.size() && i < o.npu.size(); i++) {
        const double e = fabs((double)o.npu[i] - o.cpu[i]);
        if (!(e <= d)) d = e;
        big = std::max(big, fabs((double)o.cpu[i]));
    }
    return d / (1.0 + big);
}

bool same_bits(const Outcome &o) {
    return o.cpu.size() == o.npu.size() && memcmp(o.cpu.data(), o.npu.data(), o.cpu.size() * 4) == 0;
}

// The environment of a child: NPU attention in auto mode with thresholds
// low enough for short prompts, the switches of this Part unset, the model
// in strict mode with a log.
EnvList child_env(const EnvList &extra, std::string *log) {
    std::string t = current_test();
    for (char &c : t)
        if (c == '/') c = '_';
    static int seq = 0;
    t.append("_").append(std::to_string(++seq));
    for (char &c : t)
        if (c == '/' || c == ',') c = '_';
    *log = temp_dir() + "/" + t + ".log";
    unlink(log->c_str());
    EnvList e = {{"NPUSIM_LOG", *log},       {"ORVEX_ACCEL", ORVEX_UNSET},
                 {"NPUSIM_NODES", "1"},      {"NPUSIM_STRICT", ORVEX_UNSET},
                 {"ORVEX_ATTN_NPU", ORVEX_UNSET}, {"ORVEX_ATTN_NPU_MIN", "1"},
                 {"ORVEX_ATTN_NPU_MHA_MIN", "1"}, {"ORVEX_ATTN_NPU_MB", ORVEX_UNSET},
                 {"ORVEX_ATTN_NPU_MMAX", ORVEX_UNSET}, {"ORVEX_ATTN_PIPE", ORVEX_UNSET},
                 {"ORVEX_ATTN_RESERVE", ORVEX_UNSET}, {"ORVEX_ATTN_KV_COPY", ORVEX_UNSET},
                 {"ORVEX_ATTN_KV_CAP", ORVEX_UNSET}, {"ORVEX_ATTN_KV_STEP", ORVEX_UNSET},
                 {"ORVEX_ATTN_NPU_CAUSAL_N", ORVEX_UNSET}, {"ORVEX_ATTN_FUSE_SOFTMAX", ORVEX_UNSET},
                 {"ORVEX_ATTN_NPU_POOL", ORVEX_UNSET}, {"ORVEX_ATTN_NPU_CHECK", ORVEX_UNSET},
                 {"ORVEX_ATTN_BLOCK", ORVEX_UNSET}, {"ORVEX_KV_BITS", ORVEX_UNSET},
                 {"ORVEX_KV_V_AXIS", ORVEX_UNSET}, {"ORVEX_NPU", ORVEX_UNSET},
                 {"ORVEX_THREADS", "4"}};
    for (const auto &p : extra) {
        bool replaced = false;
        for (auto &q : e)
            if (q.first == p.first) {
                q.second = p.second;
                replaced = true;
            }
        if (!replaced) e.push_back(p);
    }
    return npusim_env(e);
}

struct Child {
    RunResult r;
    std::string log;
};

// Runs the current test in a child; it must pass with no violation.
Child in_model(const EnvList &extra) {
    Child c;
    std::string log;
    c.r = run_self(current_test(), child_env(extra, &log));
    c.log = read_log(log);
    std::string tag;
    for (const auto &p : extra) tag += p.first + "=" + p.second + " ";
    EXPECT_EQ(c.r.status, 0) << tag << "\n" << c.r.out << c.r.err.substr(0, 8000);
    EXPECT_EQ(c.r.err.find("contract violation"), std::string::npos) << tag << "\n" << c.r.err.substr(0, 8000);
    return c;
}

// The model's log says every buffer went with its descriptor.
void expect_all_released(const std::string &log) {
    const std::vector<std::string> closes = log_lines(log, "close dev=");
    ASSERT_FALSE(closes.empty()) << log.substr(0, 4000);
    for (const auto &l : closes) EXPECT_NE(l.find("live=0"), std::string::npos) << l;
}

// The prompt prefilled in batches, then one-token steps, then a second
// batch: the one-token positions are not in the mirror when the second
// batch's layers read them.
const std::vector<Step> k_extended = {{'b', 0, 40, 0}, {'b', 40, 24, 0}, {'t', 64, 10, 0}, {'b', 74, 30, 0},
                                      {'t', 104, 3, 0}};
// A rewound sequence: one-token steps write new tokens below what the mirror
// holds, then a batch reads them.
const std::vector<Step> k_rewound = {{'b', 0, 48, 0}, {'t', 20, 6, 1}, {'b', 26, 20, 1}};

}  // namespace

// ---------------------------------------------------------------------------
// Logits within the bound of CPU block attention.

TEST(AttnNpu, LogitsWithinTheFp16Bound) {
    if (!in_child()) {
        const char *models[] = {"gqa", "mha", "swa", "gemma4"};
        for (const char *m : models) {
            Child c = in_model({{"ORVEX_TEST_MODEL", m}});
            expect_all_released(c.log);
            EXPECT_NE(c.log.find("wtype=fp16"), std::string::npos) << m;
        }
        // The switches, on the grouped and the sliding-window models.
        const EnvList arms[] = {
            {{"ORVEX_ATTN_PIPE", "1"}},
            {{"ORVEX_ATTN_PIPE", "3"}},
            {{"ORVEX_ATTN_FUSE_SOFTMAX", "0"}},
            {{"ORVEX_ATTN_FUSE_SOFTMAX", "0"}, {"ORVEX_ATTN_NPU_POOL", "0"}},
            {{"ORVEX_ATTN_NPU_MMAX", "7"}},
            {{"ORVEX_ATTN_NPU_CAUSAL_N", "0"}},
            {{"ORVEX_ATTN_KV_COPY", "0"}},
            {{"ORVEX_ATTN_KV_CAP", "0"}, {"ORVEX_ATTN_KV_STEP", "150"}},
            {{"ORVEX_ATTN_RESERVE", "1"}},
            {{"ORVEX_ATTN_RESERVE", "2"}},
            {{"ORVEX_ATTN_BLOCK", "3"}},
            {{"ORVEX_KV_BITS", "8"}},
            {{"ORVEX_THREADS", "1"}},
        };
        for (const char *m : {"gqa", "swa"})
            for (EnvList e : arms) {
                e.push_back({"ORVEX_TEST_MODEL", m});
                in_model(e);
            }
        return;
    }
    const std::string model = getenv("ORVEX_TEST_MODEL");
    for (const auto *steps : {&k_extended, &k_rewound}) {
        Outcome o = run_case(model, *steps);
        ASSERT_TRUE(o.opened) << model;
        EXPECT_GT(o.layers_run, 0u) << model;
        EXPECT_EQ(o.fell_back, 0u) << model;
        EXPECT_EQ(o.refused, 0u) << model;
        const double d = worst(o);
        fprintf(stderr, "worst %s: %.3g\n", model.c_str(), d);
        EXPECT_LE(d, k_bound) << model;
        // Not the CPU's bits: the layers really ran in half floats.
        EXPECT_FALSE(same_bits(o)) << model;
    }
}

// ORVEX_ATTN_NPU_CHECK runs both and keeps the CPU rows: the logits are the
// CPU's bits, and each layer prints its comparison.
TEST(AttnNpu, CheckKeepsTheCpuResult) {
    if (!in_child()) {
        Child c = in_model({{"ORVEX_ATTN_NPU_CHECK", "1"}});
        EXPECT_NE(c.r.err.find("orvex: fp16 attention layer 0, 40 rows: worst "), std::string::npos) << c.r.err;
        return;
    }
    Outcome o = run_case("gqa", k_extended);
    EXPECT_GT(o.layers_run, 0u);
    EXPECT_TRUE(same_bits(o));
}

// ---------------------------------------------------------------------------
// Faults in the fp16 jobs: the layer falls back to the CPU.

TEST(AttnNpu, FaultsFallBackToTheCpu) {
    if (!in_child()) {
        struct Case {
            EnvList env;
            const char *from_first;  // "1": every NPU layer faults
        };
        const Case cases[] = {
            {{{"NPUSIM_SKIP_ROWS", "1"}}, "1"},
            {{{"NPUSIM_SKIP_ROWS", "1"}, {"NPUSIM_FAULT_JOBS", "6"}}, "0"},
            {{{"NPUSIM_SKIP_ROWS", "1"}, {"NPUSIM_FAULT_JOBS", "3"}, {"ORVEX_ATTN_FUSE_SOFTMAX", "0"}}, "0"},
            {{{"NPUSIM_SKIP_ROWS", "1"}, {"ORVEX_ATTN_PIPE", "1"}}, "1"},
            {{{"NPUSIM_HANG", "1"}, {"NPUSIM_HANG_MS", "3000"}}, "1"},
            {{{"NPUSIM_HANG", "7"}, {"NPUSIM_HANG_MS", "3000"}}, "0"},
            {{{"NPUSIM_FAIL_SUBMIT", "2"}}, "0"},
        };
        for (const Case &c : cases) {
            EnvList e = c.env;
            e.push_back({"ORVEX_TEST_FIRST", c.from_first});
            Child ch = in_model(e);
            expect_all_released(ch.log);
            EXPECT_NE(ch.r.err.find("fell back on"), std::string::npos) << ch.r.err;
        }
        return;
    }
    const bool from_first = !strcmp(getenv("ORVEX_TEST_FIRST"), "1");
    Outcome o = run_case("gqa", k_extended);
    EXPECT_GT(o.fell_back, 0u);
    if (from_first) {
        EXPECT_EQ(o.layers_run, 0u);
        EXPECT_TRUE(same_bits(o));
    } else {
        EXPECT_GT(o.layers_run, 0u);
        EXPECT_LE(worst(o), k_bound);
    }
}

// ---------------------------------------------------------------------------
// Two unit pairs in flight and the release.

TEST(AttnNpu, TwoPairsInFlightAndReleased) {
    if (!in_child()) {
        Child c = in_model({{"NPUSIM_JOB_US", "20000"}, {"ORVEX_STAGES", "1"}});
        // Job 1 is layer 0's first scores group, job 2 its second (on the
        // second pair): submitted before job 1 ended.
        long long submit2 = -1, end1 = -1;
        int submits = 0;
        for (const auto &l : log_lines(c.log, "", true)) {
            if (l.rfind("submit dev=", 0) == 0 && ++submits == 2) submit2 = log_time(l);
            if (l.rfind("end job 1 ", 0) == 0) end1 = log_time(l);
        }
        ASSERT_GE(submit2, 0) << c.log.substr(0, 4000);
        ASSERT_GE(end1, 0);
        EXPECT_LT(submit2, end1);
        // Two ops per group (4 heads in two groups).
        EXPECT_NE(c.log.find("job 1 dev="), std::string::npos);
        EXPECT_NE(log_lines(c.log, "job 2 dev=")[0].find("tasks=2"), std::string::npos);
        // 40 rows at position 0: the scores product covers 48 keys.
        EXPECT_NE(log_lines(c.log, "task 1.1 ")[0].find(" m=40 k=32 n=48 "), std::string::npos)
            << log_lines(c.log, "task 1.1 ")[0];
        expect_all_released(c.log);
        // Three groups of 32 heads: 11, 11 and 10 ops, alternating pairs.
        Child p3 = in_model({{"ORVEX_ATTN_PIPE", "3"}, {"ORVEX_TEST_MODEL", "gqa32"}});
        const std::vector<std::string> jobs = log_lines(p3.log, "job ");
        ASSERT_GE(jobs.size(), 6u) << p3.log.substr(0, 4000);
        const char *want[] = {"tasks=11", "tasks=11", "tasks=11", "tasks=10", "tasks=11", "tasks=10"};
        for (int i = 0; i < 6; i++) EXPECT_NE(jobs[i].find(want[i]), std::string::npos) << i << ": " << jobs[i];
        expect_all_released(p3.log);
        // The report at release.
        EXPECT_NE(c.r.err.find("orvex: fp16 attention ran "), std::string::npos) << c.r.err;
        EXPECT_NE(c.r.err.find("orvex:   V surface ladder: 32 64"), std::string::npos) << c.r.err;
        return;
    }
    const char *m = getenv("ORVEX_TEST_MODEL");
    Outcome o = run_case(m ? m : "gqa", k_extended);
    EXPECT_GT(o.layers_run, 0u);
    EXPECT_EQ(o.fell_back, 0u);
    EXPECT_LE(worst(o), k_bound);
}

// ---------------------------------------------------------------------------
// Opening: the decision, the capacities, the MB cap and the refusals.

TEST(AttnNpu, DecisionAndCapacities) {
    if (!in_child()) {
        // mode, hint, model, want open
        const char *cases[][4] = {
            {"auto", "300", "gqa8", "1"}, {"auto", "271", "gqa8", "0"}, {"auto", "300", "mha", "0"},
            {"auto", "448", "mha", "1"},  {"1", "0", "mha", "1"},       {"0", "5000", "gqa8", "0"},
            {"", "0", "gqa8", "0"},
        };
        for (auto &c : cases)
            in_model({{"ORVEX_ATTN_NPU", c[0]},
                      {"ORVEX_ATTN_NPU_MIN", ORVEX_UNSET},
                      {"ORVEX_ATTN_NPU_MHA_MIN", ORVEX_UNSET},
                      {"ORVEX_TEST_HINT", c[1]},
                      {"ORVEX_TEST_MODEL", c[2]},
                      {"ORVEX_TEST_WANT", c[3]}});
        return;
    }
    ModelOptions o = model_of("mha");
    if (!strcmp(getenv("ORVEX_TEST_MODEL"), "gqa8")) {
        o.n_embd = 1024;
        o.n_head = 32;
        o.n_head_kv = 8;
        o.n_layer = 1;
        o.n_ff = 64;
    }
    GgufWriter w;
    build_tiny_model(w, o);
    Loaded L;
    ASSERT_TRUE(load(&L, write_temp("d.gguf", w.bytes()), 1000));
    llama_prefill_hint(L.s, atoi(getenv("ORVEX_TEST_HINT")));
    attn_npu_state *a = attn_npu_get(L.s);
    EXPECT_EQ(a != nullptr, !strcmp(getenv("ORVEX_TEST_WANT"), "1"));
    if (a) {
        EXPECT_EQ(a->k_cap, 1008u);
        EXPECT_EQ(a->v_max, 1024u);
        EXPECT_EQ(a->v_cap, 32u);
        EXPECT_EQ(a->ladder_n, 1u);
        EXPECT_EQ(a->rows_per_call, 5120u);
        EXPECT_NE(a->scores2, nullptr);
        // 65 query heads are refused as a shape.
        attn_rows_job job{};
        job.state = L.s;
        job.rows = 2;
        job.n_head = 65;
        job.head_dim = a->layer_hd[0];
        job.n_kv = a->n_kv;
        job.group = 1;
        EXPECT_EQ(attn_npu_layer(&job), -1);
        EXPECT_EQ(a->refused[0], 1u);
        job.n_head = 4;
        job.kv_layer = a->n_layer;
        EXPECT_EQ(attn_npu_layer(&job), -1);
        EXPECT_EQ(a->refused[1], 1u);
        job.kv_layer = 0;
        job.n_kv = a->n_kv + 1;
        EXPECT_EQ(attn_npu_layer(&job), -1);
        EXPECT_EQ(a->refused[2], 1u);
        job.n_kv = a->n_kv;
        job.group = a->n_kv ? 4 / a->n_kv + 1 : 1;
        job.rows = 2;  // P = 2: below 32 keys
        EXPECT_EQ(attn_npu_layer(&job), -1);
        EXPECT_EQ(a->refused[3], 1u);
        job.pos = 30;  // P = 32 keys but the V surfaces hold 32: fits; 40 does not
        job.rows = 10;
        EXPECT_EQ(attn_npu_layer(&job), -1);
        EXPECT_EQ(a->refused[4], 1u);
    }
}

// The mirror cap: 2048 MB by default (it does not wrap in 32 bits), the
// message and the CPU when the mirror would not fit.
TEST(AttnNpu, MirrorCap) {
    if (!in_child()) {
        in_model({{"ORVEX_TEST_CAP", "default"}});
        in_model({{"ORVEX_TEST_CAP", "4095"}, {"ORVEX_ATTN_NPU_MB", "4095"}});
        Child c = in_model({{"ORVEX_TEST_CAP", "0"}, {"ORVEX_ATTN_NPU_MB", "0"}});
        EXPECT_NE(c.r.err.find("orvex: the fp16 KV mirror wants 0 MB and the cap is 0; set ORVEX_ATTN_NPU_MB or a "
                               "smaller context\n"),
                  std::string::npos)
            << c.r.err;
        return;
    }
    const bool off = !strcmp(getenv("ORVEX_TEST_CAP"), "0");
    Outcome o = run_case("gqa", k_extended);
    EXPECT_EQ(o.opened, !off);
    if (off) EXPECT_TRUE(same_bits(o));
    else EXPECT_GT(o.layers_run, 0u);
}

// ---------------------------------------------------------------------------
// Pieces without the device.

TEST(AttnNpu, GrowthLadder) {
    // step 200, Vmax 1024.
    EXPECT_EQ(attn_v_ladder(32, 40, 1024, 0), 64u);
    EXPECT_EQ(attn_v_ladder(32, 100, 1024, 0), 128u);
    EXPECT_EQ(attn_v_ladder(256, 256, 1024, 300), 320u);
    EXPECT_EQ(attn_v_ladder(320, 330, 1024, 300), 640u);
    EXPECT_EQ(attn_v_ladder(512, 1000, 1024, 0), 1024u);
    EXPECT_EQ(attn_v_ladder(32, 31, 1024, 0), 32u);
}

TEST(AttnNpu, SoftmaxHalfAndWindow) {
    // n = 0 writes nothing, n = 1 writes 1.0.
    uint16_t d[64];
    float scratch[64];
    const float s[64] = {0};
    memset(d, 0xab, sizeof d);
    softmax_scaled_half(s, scratch, d, 0, 1.0f);
    EXPECT_EQ(d[0], 0xababu);
    softmax_scaled_half(s, scratch, d, 1, 1.0f);
    EXPECT_EQ(d[0], 0x3c00u);
    // Against a double softmax, truncated.
    float v[40];
    for (int i = 0; i < 40; i++) v[i] = sinf((float)i * 0.7f) * 3.0f;
    softmax_scaled_half(v, scratch, d, 40, 0.5f);
    double mx = -1e30, sum = 0;
    for (int i = 0; i < 40; i++) mx = std::max(mx, 0.5 * v[i]);
    for (int i = 0; i < 40; i++) sum += exp(0.5 * v[i] - mx);
    for (int i = 0; i < 40; i++) {
        const double want = exp(0.5 * v[i] - mx) / sum;
        EXPECT_NEAR(orvex_half_to_float(d[i]), want, want / 512 + 1e-6) << i;
        EXPECT_LE(orvex_half_to_float(d[i]), want * (1 + 1e-5)) << "truncated, never rounded up: " << i;
    }
    // A sliding-window row at position 10 with window 4: probabilities only
    // at 7 .. 10.
    attn_npu_state a{};
    a.v_cap = 32;
    a.v_max = 32;
    std::vector<float> scr(64 * 32);
    a.scratch = scr.data();
    attn_rows_job job{};
    job.pos = 10;
    job.swa = 1;
    job.window = 4;
    job.scale = 1.0f;
    float scores[16];
    for (int i = 0; i < 16; i++) scores[i] = (float)i * 0.1f;
    attn_softmax_job J{};
    J.a = &a;
    J.job = &job;
    J.rows = 1;
    J.kn = 16;
    J.n_ops = 1;
    J.scores[0] = scores;
    uint16_t row[32];
    memset(row, 0xff, sizeof row);
    attn_npu_fill(&J, row, 0, 0, 11);
    double total = 0;
    for (int i = 0; i < 11; i++) {
        const float p = orvex_half_to_float(row[i]);
        if (i < 7) EXPECT_EQ(p, 0.0f) << i;
        else EXPECT_GT(p, 0.2f) << i;
        total += p;
    }
    EXPECT_NEAR(total, 1.0, 4.0 / 1024);
    // The separate softmax gives the same window in floats.
    float fr[16];
    memcpy(fr, scores, sizeof fr);
    J.scores[0] = fr;
    attn_npu_soft_units(&J, 0, 1);
    for (int i = 0; i < 7; i++) EXPECT_EQ(fr[i], 0.0f);
    for (int i = 7; i < 11; i++) EXPECT_NEAR(fr[i], orvex_half_to_float(row[i]), 2e-3);
}

TEST(AttnNpu, SwitchReaders) {
    if (!in_child()) {
        const char *cases[][3] = {{"", "2", "0"}, {"9", "8", "0"}, {"0", "1", "0"}, {"-3", "1", "0"},
                                  {"3", "3", "5"}};
        for (auto &c : cases) {
            RunResult r = run_self(current_test(), {{"ORVEX_ATTN_PIPE", c[0]},
                                                    {"ORVEX_ATTN_NPU_MMAX", c[2]},
                                                    {"ORVEX_TEST_WANT", c[1]},
                                                    {"ORVEX_TEST_MMAX", c[2]}});
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        }
        return;
    }
    EXPECT_EQ(attn_pipe_groups(), (unsigned)atoi(getenv("ORVEX_TEST_WANT")));
    EXPECT_EQ(attn_npu_mmax_cap(), (unsigned)atoi(getenv("ORVEX_TEST_MMAX")));
}

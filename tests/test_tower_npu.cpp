// The vision tower and the speech encoder on the NPU, end to end under the
// accelerator model: orvex_vision --encode and orvex_whisper --encode /
// --transcribe with ORVEX_NPU=1 against
//  - a reference computed here from the pool's own quantised tensors (the
//    same int8 codes and scales) by the batched products' rule, fed to the
//    library's forward pass through its rows hook: equal text;
//  - the float CPU tower: within a stated bound;
// plus the weight cache's stamp (a file of the same base name and shape is
// told apart), faults at open and during an encode, and the up-front
// staging limits. A run in which the model reports a contract violation
// fails (strict mode ends it with status 86, and the log is searched too).
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npu/npupool.h"
#include "npu/npuquant.h"
#include "speech/whisper.h"
#include "support/gguf_writer.h"
#include "support/model_writer.h"
#include "support/picture_model.h"
#include "support/testutil.h"
#include "support/vision_writer.h"
#include "support/whisper_ref.h"
#include "support/whisper_writer.h"
#include "vision/vision.h"

using namespace orvex_test;

namespace {

// Switches that would change what a run does, unset for every program run.
const std::vector<const char *> kSwitches = {
    "ORVEX_NPU", "ORVEX_NPU_W4", "ORVEX_NPU_W4V", "ORVEX_NPU_A16", "ORVEX_NPU_CACHE", "ORVEX_NPU_CACHE_STAMP",
    "ORVEX_NO_WCACHE", "ORVEX_NPU_ONLY", "ORVEX_NPU_MAXN", "ORVEX_NPU_ROWS_MAX", "ORVEX_NPU_VERBOSE",
    "ORVEX_ACT_EAGER", "ORVEX_STAGES", "ORVEX_NPU_INT8_LAYERS", "ORVEX_NPU_W4_ONLY", "ORVEX_W4_FILE",
    "ORVEX_AWQ_STATS", "ORVEX_NPU_DEFER_READ", "ORVEX_NPU_CPU_FRAC", "NPUSIM_FAIL_OPEN", "NPUSIM_FAIL_BO",
    "NPUSIM_FAIL_SUBMIT", "NPUSIM_HANG", "NPUSIM_STRICT", "NPUSIM_LOG", "NPUSIM_DELAY_US", "NPUSIM_FAULT_JOBS"};

// ---------------------------------------------------------------------------
// The reference product: the batched rule of the engine, from the codes and
// scales of an npu_tensor. Each input row (the whole K: these tensors fit
// one K slice) is quantised to int8 with the step largest |x| / 127, values
// rounded half to even and clamped to +-127; the int8 sums are exact; the
// sum times the step, then times the weight row's scale.

struct RefPool {
    orvex_pool pool;  // no engine: only the quantised tensors
    bool failed = false;
};

int ref_rows(void *ctx, const gguf_tensor_info *w, const float *X, unsigned m, float *Y) {
    RefPool *rp = (RefPool *)ctx;
    npu_tensor *t = orvex_pool_get(&rp->pool, w);
    if (!t || t->int4 || t->awq) {
        rp->failed = true;
        return -1;
    }
    const uint64_t K = t->k, N = t->rows;
    std::vector<int> q(K);
    for (unsigned r = 0; r < m; r++) {
        const float *x = X + r * K;
        float a = 0;
        for (uint64_t j = 0; j < K; j++) a = fabsf(x[j]) > a ? fabsf(x[j]) : a;
        float step = 1.0f, mul = 1.0f;
        if (a > 0) {
            step = a / 127.0f;
            mul = 1.0f / step;
        }
        for (uint64_t j = 0; j < K; j++) {
            const float v = nearbyintf(x[j] * mul);
            q[j] = (int)(v > 127 ? 127 : v < -127 ? -127 : v);
        }
        for (uint64_t c = 0; c < N; c++) {
            int64_t acc = 0;
            const int8_t *codes = t->codes + c * K;
            for (uint64_t j = 0; j < K; j++) acc += (int64_t)q[j] * codes[j];
            const float v = (float)(int32_t)acc * step;
            Y[r * N + c] = v * t->scales[c];
        }
    }
    return 0;
}

std::string g7(float v) {
    char b[64];
    snprintf(b, sizeof b, "%.7g\n", (double)v);
    return b;
}

std::vector<float> parse_floats(const std::string &text, size_t skip_lines = 1) {
    std::vector<float> v;
    size_t p = 0;
    for (size_t i = 0; i < skip_lines && p != std::string::npos; i++) {
        p = text.find('\n', p);
        if (p != std::string::npos) p++;
    }
    while (p != std::string::npos && p < text.size()) {
        v.push_back(strtof(text.c_str() + p, nullptr));
        p = text.find('\n', p);
        if (p != std::string::npos) p++;
    }
    return v;
}

// Relative RMS distance of a from b.
double rel_rms(const std::vector<float> &a, const std::vector<float> &b) {
    if (a.size() != b.size() || a.empty()) return INFINITY;
    double num = 0, den = 0;
    for (size_t i = 0; i < a.size(); i++) {
        num += ((double)a[i] - b[i]) * ((double)a[i] - b[i]);
        den += (double)b[i] * b[i];
    }
    return den > 0 ? sqrt(num / den) : sqrt(num);
}

std::string read_file(const std::string &path) {
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

struct ToolRun {
    RunResult r;
    std::string log;
};

// The `cache` of run_tool that leaves the tower cache's variables to
// `extra`.
const std::string kCacheAsGiven = "(as given)";

// A program run with ORVEX_NPU=1 (unless `npu` is false) under the strict
// accelerator model, its tower cache under `cache` (empty: none).
ToolRun run_tool(const std::string &prog, const std::vector<std::string> &args, const EnvList &extra, bool npu,
             const std::string &cache, bool sim = true) {
    static int serial = 0;
    const std::string log = temp_dir() + "/sim" + std::to_string(++serial) + ".log";
    EnvList e = extra;
    if (npu) e.push_back({"ORVEX_NPU", "1"});
    e.push_back({"ORVEX_THREADS", "2"});
    if (cache == kCacheAsGiven) {
    } else if (cache.empty()) {
        e.push_back({"ORVEX_NO_WCACHE", "1"});
    } else {
        e.push_back({"XDG_CACHE_HOME", cache});
    }
    e.push_back({"NPUSIM_LOG", log});
    e = unset_env(kSwitches, e);
    if (sim) e = npusim_env(e);
    std::vector<std::string> argv = {program_path(prog)};
    argv.insert(argv.end(), args.begin(), args.end());
    ToolRun out;
    out.r = run_program(argv, e);
    out.log = read_file(log);
    return out;
}

// No contract violation reported by the model, in the output or the log.
void expect_clean(const ToolRun &run, const std::string &what) {
    EXPECT_NE(run.r.status, 86) << what << ": the model ended the run\n" << run.r.err;
    EXPECT_EQ(run.r.err.find("contract violation"), std::string::npos) << what << "\n" << run.r.err;
    EXPECT_EQ(run.log.find("violation:"), std::string::npos) << what << "\n" << run.log.substr(0, 2000);
}

// The pool report at close: "on" of "count" tensors on the hardware and at
// least one product done there; its figures through the pointers.
bool pool_report(const std::string &err, unsigned *on, unsigned *count, unsigned long *matmuls,
                 unsigned long *fell_back) {
    size_t p = err.find("orvex NPU pool: ");
    if (p == std::string::npos) return false;
    unsigned long rows = 0, asked = 0;
    double ms = 0;
    return sscanf(err.c_str() + p,
                  "orvex NPU pool: %u of %u tensors on the hardware; %lu matmuls of %lu rows in %lf ms, %lu asked "
                  "and %lu fell back",
                  on, count, matmuls, &rows, &ms, &asked, fell_back) == 7;
}

// ---------------------------------------------------------------------------
// Vision towers.

// The synthetic picture orvex_vision encodes without --image.
std::vector<float> synthetic(uint32_t S) {
    std::vector<float> in(3 * (size_t)S * S);
    for (size_t j = 0; j < in.size(); j++) in[j] = (float)(j % 251) / 251.0f * 2.0f - 1.0f;
    return in;
}

// What orvex_vision --encode prints for the tower at `path`, computed in
// this process: in float on the CPU, or with every product the NPU would
// take replaced by the reference product.
std::string vision_expected(const std::string &path, bool reference) {
    vision_tower vt;
    EXPECT_EQ(orvex_vision_open(&vt, path.c_str()), 0) << orvex_vision_why_not(&vt);
    const uint32_t T = orvex_vision_tokens(&vt), W = orvex_vision_width(&vt);
    std::vector<float> in = synthetic(vt.image_size), out((size_t)T * W);
    orvex_vision_normalise(&vt, in.data());
    RefPool rp;
    if (reference) {
        EXPECT_EQ(orvex_pool_init(&rp.pool, 8 * vt.layers + 4, 0, 0, 0), 0);
        orvex_vision_rows_hook(ref_rows, &rp);
    }
    EXPECT_EQ(orvex_vision_encode(&vt, in.data(), out.data()), 0);
    if (reference) {
        orvex_vision_rows_hook(nullptr, nullptr);
        EXPECT_FALSE(rp.failed);
        EXPECT_GT(rp.pool.count, 0u);
        orvex_pool_fini(&rp.pool);
    }
    orvex_vision_close(&vt);
    std::string s = "embeddings " + std::to_string(T) + " " + std::to_string(W) + "\n";
    for (float f : out) s += g7(f);
    return s;
}

struct TowerCase {
    const char *label;
    int projector;
    uint32_t wtype;
    uint32_t image_size = 0;  // 0: tower_spec's
};

// Towers whose batched products all fit the engine (every N a multiple of
// 32; the engine refuses a batch whose slice ends in a partly filled block
// of 32 channels). Every row count is even.
VisionSpec tower_spec(int projector, uint32_t wtype) {
    VisionSpec s;
    s.projector = projector;
    s.wtype = wtype;
    s.layers = 2;
    if (projector == VPROJ_CLIP) {
        // 3 x 3 patches and the class token: 10 rows.
        s.image_size = 24;
        s.class_embd = true;
        s.proj_dim = 24;
    } else if (projector == VPROJ_IDEFICS3) {
        // 4 x 4 patches shuffled by 2 into 4 rows of 4 E.
        s.image_size = 32;
        s.scale_factor = 2;
        s.proj_dim = 64;
    } else {
        s.image_size = 16;  // 4 patches
        s.mm0_out = 64;
        s.mm2_out = 32;
    }
    return s;
}

const TowerCase kTowers[] = {
    {"CLIP, q8_0", VPROJ_CLIP, TT_Q8_0},         {"CLIP, f16", VPROJ_CLIP, TT_F16},
    {"idefics3, q8_0", VPROJ_IDEFICS3, TT_Q8_0}, {"idefics3, f16", VPROJ_IDEFICS3, TT_F16},
    {"mlp, q8_0", VPROJ_MLP, TT_Q8_0},           {"mlp, f16", VPROJ_MLP, TT_F16},
    // 2 x 2 patches and the class token: 5 rows, the last through the
    // one-token product.
    {"CLIP, odd rows", VPROJ_CLIP, TT_Q8_0, 16},
};

// Bound of the NPU tower against the float CPU tower (relative RMS over
// all embeddings): int8 weights and activations through two layers and the
// projector.
const double kVisionBound = 0.03;

}  // namespace

// Every projector kind with q8_0 and f16 weights: the embeddings of the NPU
// run equal the reference of the pool's own tensors, are near the float
// tower, and the report says the products ran on the model.
TEST(VisionNpu, EncodeOnTheModel) {
    for (size_t i = 0; i < sizeof kTowers / sizeof kTowers[0]; i++) {
        const TowerCase &c = kTowers[i];
        SCOPED_TRACE(c.label);
        VisionSpec spec = tower_spec(c.projector, c.wtype);
        if (c.image_size) spec.image_size = c.image_size;
        const std::string path = write_vision_tower("tower_" + std::to_string(i) + ".gguf", spec);
        const ToolRun run = run_tool("orvex_vision", {path, "--encode"}, {}, true, "");
        expect_clean(run, c.label);
        ASSERT_EQ(run.r.status, 0) << run.r.err;
        unsigned on = 0, count = 0;
        unsigned long matmuls = 0, fell = 0;
        ASSERT_TRUE(pool_report(run.r.err, &on, &count, &matmuls, &fell)) << run.r.err;
        EXPECT_EQ(on, count) << run.r.err;
        EXPECT_GT(on, 0u);
        EXPECT_GT(matmuls, 0u);
        EXPECT_EQ(fell, 0u) << run.r.err;
        EXPECT_NE(run.r.err.find("tensors ON THE HARDWARE"), std::string::npos) << run.r.err;
        EXPECT_GT(count_of(run.log, "end job"), 0u);
        EXPECT_EQ(count_of(run.log, " failed"), 0u) << run.log.substr(0, 2000);

        const std::string ref = vision_expected(path, true);
        EXPECT_TRUE(run.r.out == ref) << run.r.out.substr(0, 400) << "\nwanted\n" << ref.substr(0, 400);
        const std::string cpu = vision_expected(path, false);
        EXPECT_FALSE(run.r.out == cpu) << "the NPU run gave the float tower's output bit for bit";
        const double d = rel_rms(parse_floats(run.r.out), parse_floats(cpu));
        EXPECT_LE(d, kVisionBound);
        printf("  %-16s NPU against the float tower: relative RMS %.5f\n", c.label, d);
    }
}

// ---------------------------------------------------------------------------
// The speech encoder.

namespace {

std::string source_dir() {
    std::string f = __FILE__;
    return f.substr(0, f.rfind('/'));
}

// A recording of speech made with espeak-ng ("The quick brown fox jumps
// over the lazy dog."), resampled to 16 kHz by sox.
std::string speech_wav() { return source_dir() + "/data/speech_fox_16k.wav"; }

// A generated model wide enough for the engine (every N a multiple of 32).
WhisperHeader speech_header(int layers = 2) {
    WhisperHeader h;
    h.audio_width = 32;
    h.audio_heads = 2;
    h.audio_layers = layers;
    h.text_width = 32;
    h.text_heads = 2;
    return h;
}

struct SpeechExpected {
    std::string encode;      // what --encode prints
    std::string transcript;  // what --transcribe prints
    std::vector<int> ids;
    std::vector<float> enc;
};

// orvex_whisper's output for the recording, computed in this process: the
// float encoder, or its NPU-bound products replaced by the reference.
SpeechExpected speech_expected(const std::string &model, const std::string &wav, bool reference) {
    SpeechExpected e;
    whisper_model m;
    EXPECT_EQ(orvex_whisper_open(&m, model.c_str()), 0) << orvex_whisper_why_not(&m);
    size_t n = 0;
    char err[256];
    float *x = orvex_wav_load(wav.c_str(), &n, err, sizeof err);
    EXPECT_NE(x, nullptr) << err;
    std::vector<float> mel((size_t)m.n_mels * WHISPER_FRAMES);
    EXPECT_EQ(orvex_whisper_mel(&m, x, n, mel.data()), 0);
    free(x);
    e.enc.resize((size_t)m.audio_positions * m.audio_width);
    RefPool rp;
    if (reference) {
        EXPECT_EQ(orvex_pool_init(&rp.pool, 12 * (m.audio_layers + m.text_layers) + 8, 0, 0, 0), 0);
        orvex_whisper_rows_hook(ref_rows, &rp);
    }
    EXPECT_EQ(orvex_whisper_encode(&m, mel.data(), e.enc.data()), 0);
    if (reference) {
        orvex_whisper_rows_hook(nullptr, nullptr);
        EXPECT_FALSE(rp.failed);
        EXPECT_EQ(rp.pool.count, 6u * m.audio_layers);
        orvex_pool_fini(&rp.pool);
    }
    e.encode = "encoder " + std::to_string(m.audio_positions) + " " + std::to_string(m.audio_width) + "\n";
    for (float f : e.enc) e.encode += g7(f);
    int ids[448];
    const int k = orvex_whisper_transcribe(&m, e.enc.data(), ids, 448);
    EXPECT_GE(k, 0);
    for (int i = 0; i < k; i++) {
        e.ids.push_back(ids[i]);
        e.transcript += orvex_whisper_token(&m, ids[i]);
    }
    e.transcript += "\n";
    orvex_whisper_close(&m);
    return e;
}

// Bound of the NPU encoder against the float encoder (relative RMS over the
// 1500 output rows).
const double kSpeechBound = 0.03;

}  // namespace

// The recording through a generated model: the NPU encoder's output equals
// the reference of the pool's tensors and is near the float encoder; the
// transcript tokens equal the float run's.
TEST(WhisperNpu, EncodeAndTranscribeOnTheModel) {
    const std::string model = temp_dir() + "/speech.bin";
    ASSERT_TRUE(WhisperWriter::model(speech_header(), 300).write(model));
    const SpeechExpected ref = speech_expected(model, speech_wav(), true);
    const SpeechExpected cpu = speech_expected(model, speech_wav(), false);

    const ToolRun enc = run_tool("orvex_whisper", {model, "--encode", "--audio", speech_wav()}, {}, true, "");
    expect_clean(enc, "--encode");
    ASSERT_EQ(enc.r.status, 0) << enc.r.err;
    unsigned on = 0, count = 0;
    unsigned long matmuls = 0, fell = 0;
    ASSERT_TRUE(pool_report(enc.r.err, &on, &count, &matmuls, &fell)) << enc.r.err;
    EXPECT_EQ(on, 12u);
    EXPECT_EQ(count, 12u);
    EXPECT_EQ(matmuls, 12u) << enc.r.err;
    EXPECT_EQ(fell, 0u) << enc.r.err;
    EXPECT_NE(enc.r.err.find("orvex: 12 of 12 tensors ON THE HARDWARE"), std::string::npos) << enc.r.err;
    EXPECT_GT(count_of(enc.log, "end job"), 0u);
    EXPECT_TRUE(enc.r.out == ref.encode) << enc.r.out.substr(0, 300) << "\nwanted\n" << ref.encode.substr(0, 300);
    EXPECT_FALSE(enc.r.out == cpu.encode);
    const double d = rel_rms(parse_floats(enc.r.out), cpu.enc);
    EXPECT_LE(d, kSpeechBound);
    printf("  encoder on the NPU against the float encoder: relative RMS %.5f\n", d);

    const ToolRun tr = run_tool("orvex_whisper", {model, "--transcribe", "--audio", speech_wav()}, {}, true, "");
    expect_clean(tr, "--transcribe");
    ASSERT_EQ(tr.r.status, 0) << tr.r.err;
    const ToolRun tc = run_tool("orvex_whisper", {model, "--transcribe", "--audio", speech_wav()}, {}, false, "");
    ASSERT_EQ(tc.r.status, 0) << tc.r.err;
    EXPECT_EQ(tc.r.out, cpu.transcript);
    EXPECT_EQ(tr.r.out, ref.transcript);
    EXPECT_EQ(ref.ids, cpu.ids) << "the transcript tokens of the NPU's numerics differ from the float run's";
    EXPECT_EQ(tr.r.out, tc.r.out);
    printf("  transcript of %zu tokens, the same on the NPU and on the CPU\n", cpu.ids.size());
}

// ---------------------------------------------------------------------------
// The weight cache: named after the file's base name, told apart by the
// stamp's size and modification time.

namespace {

// Sets a file's modification time to `sec` seconds.
void set_mtime(const std::string &path, time_t sec) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = sec;
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

uint64_t file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
}

struct Variant {
    std::string path, want;  // the file and what its encode must print
};

// A tower (vision) or a speech model (!vision) named "same.*" in its own
// directory: values from `seed`, `bigger` adding bytes that change nothing
// the tower computes.
Variant write_variant(bool vision, const std::string &dir, uint32_t seed, bool bigger, time_t mtime) {
    Variant v;
    mkdir(dir.c_str(), 0755);
    if (vision) {
        VisionSpec s = tower_spec(VPROJ_MLP, TT_Q8_0);
        s.seed = seed;
        GgufWriter w = vision_tower_writer(s);
        if (bigger) w.kv_str("test.padding", "some bytes more");
        v.path = dir + "/same.gguf";
        EXPECT_TRUE(w.write(v.path));
        set_mtime(v.path, mtime);
        v.want = vision_expected(v.path, true);
    } else {
        WhisperWriter w = whisper_random_model(speech_header(1), seed);
        if (bigger) w.vocab.push_back("padding");
        v.path = dir + "/same.bin";
        EXPECT_TRUE(w.write(v.path));
        set_mtime(v.path, mtime);
        v.want = speech_expected(v.path, speech_wav(), true).encode;
    }
    return v;
}

ToolRun encode_with_cache(bool vision, const std::string &path, const std::string &cache) {
    if (vision) return run_tool("orvex_vision", {path, "--encode"}, {}, true, cache);
    return run_tool("orvex_whisper", {path, "--encode", "--audio", speech_wav()}, {}, true, cache);
}

}  // namespace

TEST(TowerNpuCache, AnotherFileOfTheSameNameIsRebuilt) {
    for (bool vision : {true, false}) {
        SCOPED_TRACE(vision ? "vision tower" : "speech encoder");
        const std::string base = temp_dir() + (vision ? "/v" : "/s");
        mkdir(base.c_str(), 0755);
        const std::string cache = base + "/cache";
        mkdir(cache.c_str(), 0755);  // the cache's own directory is made, not its parent
        const std::string wq = cache + "/orvex/same." + (vision ? "gguf" : "bin") + ".wq";
        const time_t t0 = 1700000000;
        const Variant a = write_variant(vision, base + "/a", 1, false, t0);
        const Variant b = write_variant(vision, base + "/b", 2, false, t0 + 5);
        const Variant c = write_variant(vision, base + "/c", 3, true, t0);
        ASSERT_EQ(file_size(a.path), file_size(b.path));
        ASSERT_NE(file_size(a.path), file_size(c.path));
        ASSERT_NE(a.want, b.want);
        ASSERT_NE(a.want, c.want);
        const std::string writing = "orvex: weight cache " + wq + ", writing\n";
        const std::string reading = "orvex: weight cache " + wq + ", reading\n";
        const std::string rebuild =
            "orvex: weight cache " + wq + " does not match this model or this quantiser, rebuilding\n";
        struct Step {
            const char *label;
            const Variant *v;
            std::string says;
        } steps[] = {
            {"first run writes", &a, writing},
            {"the same file reads", &a, reading},
            {"same name and size, another time", &b, rebuild},
            {"same name and time, another size", &c, rebuild},
            {"the file that wrote it last reads", &c, reading},
        };
        for (const Step &s : steps) {
            SCOPED_TRACE(s.label);
            const ToolRun run = encode_with_cache(vision, s.v->path, cache);
            expect_clean(run, s.label);
            ASSERT_EQ(run.r.status, 0) << run.r.err;
            EXPECT_NE(run.r.err.find(s.says), std::string::npos) << run.r.err;
            EXPECT_TRUE(run.r.out == s.v->want) << run.r.out.substr(0, 200) << "\nwanted\n" << s.v->want.substr(0, 200);
        }
    }
}

// The stamp names the open file's size and modification time, then the
// shape.
TEST(TowerNpuCache, StampsNameSizeAndTime) {
    const Variant v = write_variant(true, temp_dir() + "/st", 1, false, 1700000123);
    vision_tower vt;
    ASSERT_EQ(orvex_vision_open(&vt, v.path.c_str()), 0);
    char stamp[64];
    ASSERT_EQ(orvex_vision_stamp(&vt, stamp, sizeof stamp), 0);
    const std::string want = std::to_string(file_size(v.path)) + ":1700000123.000000000:32:64:2:0";
    EXPECT_EQ(std::string(stamp), want);
    char tiny[8];
    EXPECT_EQ(orvex_vision_stamp(&vt, tiny, sizeof tiny), -1);
    orvex_vision_close(&vt);

    const Variant s = write_variant(false, temp_dir() + "/ss", 1, false, 1700000456);
    whisper_model m;
    ASSERT_EQ(orvex_whisper_open(&m, s.path.c_str()), 0);
    ASSERT_EQ(orvex_whisper_stamp(&m, stamp, sizeof stamp), 0);
    EXPECT_EQ(std::string(stamp), std::to_string(file_size(s.path)) + ":1700000456.000000000:32:1:51864");
    orvex_whisper_close(&m);
}

namespace {

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

// Two towers (and two speech models) of one shape and other values, encoded
// one after the other while the environment names a weight cache, as
// orvex_run --cache sets it for its language model. The towers' tensors,
// staged up front without a cache path of their own or built on first use
// past the up-front limit, never go to that file: it is neither written nor
// read, and the second model's output equals the reference of its own
// quantised tensors, within the bound of its float run. A HOME without
// .cache gives no path and creates nothing.
TEST(TowerNpuCache, NeverTheEnvironmentsCache) {
    const std::string dir = temp_dir() + "/env";
    mkdir(dir.c_str(), 0755);
    const std::string home = dir + "/home";  // no .cache in it
    mkdir(home.c_str(), 0755);
    const std::string own = dir + "/own", off = dir + "/off";
    mkdir(own.c_str(), 0755);
    mkdir(off.c_str(), 0755);
    // 40 layers, past the up-front limit of 34: the last six are built on
    // first use in every case.
    VisionSpec vs = tower_spec(VPROJ_MLP, TT_Q8_0);
    vs.layers = 40;
    vs.seed = 1;
    const std::string va = write_vision_tower("tower_a.gguf", vs);
    vs.seed = 2;
    const std::string vb = write_vision_tower("tower_b.gguf", vs);
    const std::string sa = dir + "/speech_a.bin", sb = dir + "/speech_b.bin";
    ASSERT_TRUE(whisper_random_model(speech_header(1), 1).write(sa));
    ASSERT_TRUE(whisper_random_model(speech_header(1), 2).write(sb));
    const std::string vb_ref = vision_expected(vb, true), vb_cpu = vision_expected(vb, false);
    const SpeechExpected sb_ref = speech_expected(sb, speech_wav(), true);
    const SpeechExpected sb_cpu = speech_expected(sb, speech_wav(), false);
    ASSERT_FALSE(vb_ref == vision_expected(va, true));
    ASSERT_FALSE(sb_ref.encode == speech_expected(sa, speech_wav(), true).encode);

    struct Case {
        const char *label;
        EnvList env;
        bool own_cache;  // the towers have a cache of their own (under `own`)
        bool speech;     // the speech models too
    } cases[] = {
        {"HOME without .cache", {{"HOME", home}, {"XDG_CACHE_HOME", ORVEX_UNSET}}, false, true},
        {"neither HOME nor XDG_CACHE_HOME", {{"HOME", ORVEX_UNSET}, {"XDG_CACHE_HOME", ORVEX_UNSET}}, false, false},
        {"ORVEX_NO_WCACHE", {{"XDG_CACHE_HOME", off}, {"ORVEX_NO_WCACHE", "1"}}, false, false},
        {"a cache of their own", {{"XDG_CACHE_HOME", own}}, true, false},
    };
    int n = 0;
    auto env_of = [&](const Case &c, std::string *env_cache) {
        *env_cache = dir + "/lm" + std::to_string(n++) + ".wcache";
        EnvList e = c.env;
        e.push_back({"ORVEX_NPU_CACHE", *env_cache});
        e.push_back({"ORVEX_NPU_CACHE_STAMP", "1234:5678"});
        return e;
    };
    auto encode = [&](bool vision, const std::string &model, const EnvList &e) {
        return vision ? run_tool("orvex_vision", {model, "--encode"}, e, true, kCacheAsGiven)
                      : run_tool("orvex_whisper", {model, "--encode", "--audio", speech_wav()}, e, true,
                                 kCacheAsGiven);
    };
    // What every run must say about the caches.
    auto expect_caches = [&](const ToolRun &run, const Case &c, const std::string &model,
                             const std::string &env_cache) {
        EXPECT_EQ(run.r.err.find(env_cache), std::string::npos) << run.r.err;
        EXPECT_FALSE(exists(env_cache)) << "the environment's cache was written";
        if (c.own_cache) {
            const std::string base = model.substr(model.rfind('/') + 1);
            EXPECT_EQ(count_of(run.r.err, "orvex: weight cache "), 1u) << run.r.err;
            EXPECT_NE(run.r.err.find("orvex: weight cache " + own + "/orvex/" + base + ".wq, writing\n"),
                      std::string::npos)
                << run.r.err;
        } else {
            EXPECT_EQ(run.r.err.find("weight cache"), std::string::npos) << run.r.err;
            EXPECT_EQ(count_of(run.r.err, " ms (no cache)\n"), 1u) << run.r.err;
        }
    };
    for (bool vision : {true, false})
        for (const Case &c : cases) {
            if (!vision && !c.speech) continue;
            SCOPED_TRACE(std::string(vision ? "vision: " : "speech: ") + c.label);
            std::string env_cache;
            const EnvList e = env_of(c, &env_cache);
            ToolRun run;
            for (const std::string &model : {vision ? va : sa, vision ? vb : sb}) {
                run = encode(vision, model, e);
                expect_clean(run, c.label);
                ASSERT_EQ(run.r.status, 0) << run.r.err;
                expect_caches(run, c, model, env_cache);
            }
            // The second model's output.
            const std::string &ref = vision ? vb_ref : sb_ref.encode;
            EXPECT_TRUE(run.r.out == ref) << run.r.out.substr(0, 300) << "\nwanted\n" << ref.substr(0, 300);
            const double d = rel_rms(parse_floats(run.r.out), vision ? parse_floats(vb_cpu) : sb_cpu.enc);
            EXPECT_LE(d, vision ? kVisionBound : kSpeechBound);
            printf("  %s, %s: relative RMS %.5f against the float run\n", vision ? "vision" : "speech", c.label,
                   d);
        }
    EXPECT_FALSE(exists(home + "/.cache")) << "a HOME without .cache got one";
    EXPECT_FALSE(exists(off + "/orvex")) << "ORVEX_NO_WCACHE made the cache directory";

    // 64 encoder layers with a cache of their own: the last layer's six
    // matrices, built on first use, do not go to the environment's file.
    const std::string deep = dir + "/deep.bin";
    ASSERT_TRUE(WhisperWriter::model(speech_header(64), 300).write(deep));
    std::string env_cache;
    const Case &c = cases[3];
    const ToolRun run = run_tool("orvex_whisper", {deep, "--encode", "--seconds", "1"},
                                 env_of(c, &env_cache), true, kCacheAsGiven);
    expect_clean(run, "64 layers");
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    expect_caches(run, c, deep, env_cache);
}

namespace {

size_t argmax_of(const std::vector<float> &v) {
    return v.empty() ? 0 : (size_t)(std::max_element(v.begin(), v.end()) - v.begin());
}

// Bound of the prompt's logits with the tower and the language model on
// the NPU against the run with the float tower and the model's products on
// the CPU from the same codes (relative RMS over the vocabulary): the
// tower's int8 rounding and the engine's int8 activations.
const double kRunBound = 0.05;

}  // namespace

// orvex_run --cache with a picture, first with tower A and then with tower
// B of the same shape and other values, in a HOME without .cache: the
// towers build with no cache, so the language model's file holds its own
// tensors only. The second run reads that file to its end and its logits
// equal the run of tower B without any cache, within the bound of tower
// B's float run and apart from tower A's.
TEST(TowerNpuCache, RunnerKeepsTheTowerOutOfTheModelsCache) {
    const std::string dir = temp_dir() + "/run";
    mkdir(dir.c_str(), 0755);
    const std::string home = dir + "/home";
    mkdir(home.c_str(), 0755);
    const std::string model = dir + "/lm.gguf";
    ModelOptions o = tiny_options("llama");
    o.type = TT_Q8_0;
    ASSERT_TRUE(write_tiny_model(model, o));
    VisionSpec vs;
    vs.layers = 2;
    vs.mm0_out = o.n_embd;
    vs.mm2_out = o.n_embd;
    vs.seed = 1;
    const std::string ta = dir + "/tower_a.gguf", tb = dir + "/tower_b.gguf";
    ASSERT_TRUE(vision_tower_writer(vs).write(ta));
    vs.seed = 2;
    ASSERT_TRUE(vision_tower_writer(vs).write(tb));
    const std::string pic = dir + "/pic.png";
    ASSERT_TRUE(write_png(pic, 16, 16, 3, test_pixels(16, 16, 3, 7)));
    const std::string wcache = model + ".wcache";

    int serial = 0;
    // One run's logits after the prompt; `cache` adds --cache.
    auto run = [&](const std::string &tower, bool npu, bool cache, ToolRun *out) {
        const std::string dump = dir + "/logits" + std::to_string(serial++);
        std::vector<std::string> args = {model, "--image", pic, "--mmproj", tower, "-p", "look", "--logits", "3"};
        if (cache) args.push_back("--cache");
        const EnvList e = {{"ORVEX_NPU_QUANT", "1"}, {"ORVEX_LOGIT_DUMP", dump}, {"HOME", home},
                           {"XDG_CACHE_HOME", ORVEX_UNSET}};
        *out = run_tool("orvex_run", args, e, npu, kCacheAsGiven, npu);
        if (npu) expect_clean(*out, tower);
        EXPECT_EQ(out->r.status, 0) << out->r.err;
        return read_floats(dump);
    };
    ToolRun first, second, clean, cpu;
    run(ta, true, true, &first);
    const std::vector<float> got = run(tb, true, true, &second);
    const std::vector<float> plain = run(tb, true, false, &clean);
    const std::vector<float> float_b = run(tb, false, false, &cpu);
    const std::vector<float> float_a = run(ta, false, false, &cpu);
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(got.size(), float_b.size());

    EXPECT_NE(first.r.err.find("orvex: weight cache " + wcache + ", writing\n"), std::string::npos) << first.r.err;
    EXPECT_NE(second.r.err.find("orvex: weight cache " + wcache + ", reading\n"), std::string::npos)
        << second.r.err;
    for (const ToolRun *r : {&first, &second}) {
        EXPECT_EQ(count_of(r->r.err, "orvex: weight cache "), 1u) << r->r.err;
        EXPECT_EQ(r->r.err.find("out of step"), std::string::npos) << r->r.err;
        EXPECT_EQ(count_of(r->r.err, " ms (no cache)\n"), 1u) << r->r.err;
    }
    EXPECT_TRUE(got == plain) << "the logits differ from tower B's run without a cache";
    const double d = rel_rms(got, float_b), apart = rel_rms(float_a, float_b);
    EXPECT_LE(d, kRunBound);
    EXPECT_GT(apart, 10 * kRunBound) << "the two towers are not told apart";
    EXPECT_EQ(argmax_of(got), argmax_of(float_b));
    printf("  logits against tower B's float run: relative RMS %.5f (tower A's float run: %.3f)\n", d, apart);
    EXPECT_FALSE(exists(home + "/.cache")) << "a HOME without .cache got one";
}

// A language model's cache that an earlier run wrote with a tower's records
// in front of the model's own (the tower's file, then the model's records,
// under one header made by the tower's first tensor and the model's stamp).
// The file is never rewritten while it describes the first tensor the model
// builds: with a header that does not describe it (a tower of another
// width) it is rebuilt as any such file is, and the next run reads it; with
// one that does (a tower as wide as the model) its first record is out of
// step, the run quantises and the file is left as it is. Either way the
// logits are the run's without a cache.
TEST(TowerNpuCache, ModelCachesWithTowerRecordsInFront) {
    for (uint32_t width : {32u, 64u}) {
        SCOPED_TRACE("tower width " + std::to_string(width));
        const std::string dir = temp_dir() + "/old" + std::to_string(width);
        mkdir(dir.c_str(), 0755);
        const std::string home = dir + "/home", xdg = dir + "/xdg";
        mkdir(home.c_str(), 0755);
        mkdir(xdg.c_str(), 0755);
        const std::string model = dir + "/lm.gguf";
        ModelOptions o = tiny_options("llama");
        o.type = TT_Q8_0;
        ASSERT_TRUE(write_tiny_model(model, o));
        ASSERT_EQ(o.n_embd, 64u);
        VisionSpec vs;
        vs.width = width;
        vs.layers = 2;
        vs.mm0_out = o.n_embd;
        vs.mm2_out = o.n_embd;
        const std::string tower = dir + "/tower.gguf";
        ASSERT_TRUE(vision_tower_writer(vs).write(tower));
        const std::string pic = dir + "/pic.png";
        ASSERT_TRUE(write_png(pic, 16, 16, 3, test_pixels(16, 16, 3, 7)));
        const std::string wcache = model + ".wcache";
        int serial = 0;
        auto run = [&](bool cache, const std::string &cache_home, ToolRun *out) {
            const std::string dump = dir + "/logits" + std::to_string(serial++);
            std::vector<std::string> args = {model, "--image", pic, "--mmproj", tower, "-p", "look", "--logits", "3"};
            if (cache) args.push_back("--cache");
            EnvList e = {{"ORVEX_NPU_QUANT", "1"}, {"ORVEX_LOGIT_DUMP", dump}, {"HOME", home}};
            e.push_back({"XDG_CACHE_HOME", cache_home.empty() ? std::string(ORVEX_UNSET) : cache_home});
            *out = run_tool("orvex_run", args, e, true, kCacheAsGiven);
            expect_clean(*out, "run");
            EXPECT_EQ(out->r.status, 0) << out->r.err;
            return read_floats(dump);
        };
        ToolRun r;
        // The tower's own file, and the model's file of its own records.
        const std::vector<float> plain = run(false, xdg, &r);
        const std::string own = read_file(xdg + "/orvex/tower.gguf.wq");
        run(true, "", &r);
        const std::string mine = read_file(wcache);
        ASSERT_GT(own.size(), 88u);
        ASSERT_GT(mine.size(), 88u);
        const std::string old = own.substr(0, 24) + mine.substr(24, 64) + own.substr(88) + mine.substr(88);
        {
            FILE *f = fopen(wcache.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(fwrite(old.data(), 1, old.size(), f), old.size());
            fclose(f);
        }
        const std::vector<float> got = run(true, "", &r);
        EXPECT_TRUE(got == plain) << "the logits differ from the run without a cache";
        if (width != o.n_embd) {
            EXPECT_NE(r.r.err.find("orvex: weight cache " + wcache +
                                   " does not match this model or this quantiser, rebuilding\n"
                                   "orvex: weight cache " + wcache + ", writing\n"),
                      std::string::npos)
                << r.r.err;
            EXPECT_TRUE(read_file(wcache) == mine) << "the rebuilt file is not the model's own";
            const std::vector<float> again = run(true, "", &r);
            EXPECT_NE(r.r.err.find("orvex: weight cache " + wcache + ", reading\n"), std::string::npos) << r.r.err;
            EXPECT_TRUE(again == plain);
        } else {
            EXPECT_NE(r.r.err.find("orvex: weight cache " + wcache + ", reading\n"
                                   "orvex: weight cache is out of step at blk.0.attn_q.weight, ignoring the rest "
                                   "of it\n"),
                      std::string::npos)
                << r.r.err;
            EXPECT_TRUE(read_file(wcache) == old) << "the file was touched";
        }
    }
}

// ---------------------------------------------------------------------------
// Faults.

// Faults at open (no device, a failing allocation) and at the first NPU
// product leave the float CPU tower's output; a fault later in an encode
// (a failing submit, a stalled job) hands the rest to the CPU, within the
// bound.
TEST(TowerNpuFaults, FallBackToTheCpu) {
    const std::string tower = write_vision_tower("faults.gguf", tower_spec(VPROJ_MLP, TT_Q8_0));
    const std::string speech = temp_dir() + "/faults.bin";
    ASSERT_TRUE(WhisperWriter::model(speech_header(), 300).write(speech));
    const std::string tower_cpu = vision_expected(tower, false);
    const SpeechExpected speech_cpu = speech_expected(speech, speech_wav(), false);
    const std::string tower_ref = vision_expected(tower, true);
    const SpeechExpected speech_ref = speech_expected(speech, speech_wav(), true);
    std::string every_bo;
    for (int i = 1; i <= 200; i++) {
        if (i > 1) every_bo.push_back(',');
        every_bo.append(std::to_string(i));
    }
    enum { CPU, REF, NEAR };
    struct Case {
        const char *label;
        EnvList vision_env, speech_env;
        int want;  // CPU: the float tower's output; REF: the reference's; NEAR: within the bound
    } cases[] = {
        {"no device", {{"NPUSIM_FAIL_OPEN", "1"}}, {{"NPUSIM_FAIL_OPEN", "1"}}, CPU},
        {"every buffer allocation fails", {{"NPUSIM_FAIL_BO", every_bo}}, {{"NPUSIM_FAIL_BO", every_bo}}, CPU},
        // A scratch buffer of the engine's open that it does without.
        {"the first buffer allocation fails", {{"NPUSIM_FAIL_BO", "1"}}, {{"NPUSIM_FAIL_BO", "1"}}, REF},
        {"the first submit fails", {{"NPUSIM_FAIL_SUBMIT", "1"}}, {{"NPUSIM_FAIL_SUBMIT", "1"}}, CPU},
        // After the first products: the vision tower's fourth, the speech
        // encoder's hundredth (its q, k and v take 57 submits).
        {"a later submit fails", {{"NPUSIM_FAIL_SUBMIT", "4"}}, {{"NPUSIM_FAIL_SUBMIT", "100"}}, NEAR},
        {"a later job stalls", {{"NPUSIM_HANG", "4"}, {"NPUSIM_HANG_MS", "10000"}},
         {{"NPUSIM_HANG", "100"}, {"NPUSIM_HANG_MS", "10000"}}, NEAR},
    };
    for (bool vision : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(vision ? "vision: " : "speech: ") + c.label);
            const ToolRun run = vision ? run_tool("orvex_vision", {tower, "--encode"}, c.vision_env, true, "")
                                       : run_tool("orvex_whisper", {speech, "--encode", "--audio", speech_wav()},
                                                  c.speech_env, true, "");
            expect_clean(run, c.label);
            ASSERT_EQ(run.r.status, 0) << run.r.err;
            const std::string &cpu = vision ? tower_cpu : speech_cpu.encode;
            if (c.want == CPU) {
                EXPECT_TRUE(run.r.out == cpu) << run.r.err;
                if (strcmp(c.label, "no device") == 0) {
                    EXPECT_NE(run.r.err.find(vision ? "orvex: the vision tower stays on the CPU\n"
                                                    : "orvex: the whisper encoder stays on the CPU\n"),
                              std::string::npos)
                        << run.r.err;
                }
            } else if (c.want == REF) {
                EXPECT_TRUE(run.r.out == (vision ? tower_ref : speech_ref.encode)) << run.r.err;
            } else {
                EXPECT_FALSE(run.r.out == cpu) << "nothing ran on the NPU before the fault\n" << run.r.err;
                const double d = rel_rms(parse_floats(run.r.out), parse_floats(cpu));
                EXPECT_LE(d, vision ? kVisionBound : kSpeechBound);
                unsigned on = 0, count = 0;
                unsigned long matmuls = 0, fell = 0;
                ASSERT_TRUE(pool_report(run.r.err, &on, &count, &matmuls, &fell)) << run.r.err;
                EXPECT_GE(fell, 1u) << run.r.err;
                EXPECT_GE(matmuls, 1u) << run.r.err;
                printf("  %s, %s: relative RMS %.5f against the float tower\n", vision ? "vision" : "speech",
                       c.label, d);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Staging limits and a second engine.

// A tower of 40 layers: 204 matrices (34 layers) and the projector's two
// are staged at open, the other 36 on first use.
TEST(VisionNpu, FortyLayersStageTheFirst34UpFront) {
    VisionSpec s = tower_spec(VPROJ_MLP, TT_Q8_0);
    s.layers = 40;
    const std::string path = write_vision_tower("forty.gguf", s);
    const ToolRun run = run_tool("orvex_vision", {path, "--encode"}, {}, true, "");
    expect_clean(run, "40 layers");
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    EXPECT_NE(run.r.err.find("orvex: 206 of 206 tensors ON THE HARDWARE, staged in "), std::string::npos) << run.r.err;
    unsigned on = 0, count = 0;
    unsigned long matmuls = 0, fell = 0;
    ASSERT_TRUE(pool_report(run.r.err, &on, &count, &matmuls, &fell)) << run.r.err;
    EXPECT_EQ(count, 242u);
    EXPECT_EQ(on, 242u);
    EXPECT_EQ(fell, 0u);
    EXPECT_TRUE(run.r.out == vision_expected(path, true));
}

// The staging comes before the open fails with the no-grid text, and the
// pool is released after the failed open.
TEST(VisionNpu, StagedBeforeTheNoGridFailure) {
    VisionSpec s = tower_spec(VPROJ_MLP, TT_Q8_0);
    s.image_size = 4;  // patch_size 8
    const std::string path = write_vision_tower("nogrid.gguf", s);
    const ToolRun run = run_tool("orvex_vision", {path}, {}, true, "");
    expect_clean(run, "no grid");
    EXPECT_EQ(run.r.status, 1) << run.r.err;
    const size_t staged = run.r.err.find("orvex: 14 of 14 tensors ON THE HARDWARE");
    const size_t why = run.r.out.find("not usable: image_size 4 and patch_size 8 give no patch grid");
    EXPECT_NE(staged, std::string::npos) << run.r.err;
    EXPECT_NE(why, std::string::npos) << run.r.out;
    // The pool report at close comes after the staging note.
    EXPECT_LT(staged, run.r.err.find("orvex NPU pool: 14 of 14 tensors on the hardware; 0 matmuls"));
    // Every descriptor the engine opened was closed with nothing live.
    EXPECT_EQ(count_of(run.log, "open path=/dev/accel/"), 2u);
    EXPECT_EQ(count_of(run.log, "\nclose dev="), 2u);
    EXPECT_EQ(count_of(run.log, " live=0"), 2u) << run.log.substr(run.log.size() - 500);
}

// 64 encoder layers: the first 63 layers' 378 matrices at open, the last
// layer's six on first use.
TEST(WhisperNpu, SixtyFourLayersStageTheFirst63UpFront) {
    const std::string model = temp_dir() + "/deep.bin";
    ASSERT_TRUE(WhisperWriter::model(speech_header(64), 300).write(model));
    const ToolRun run =
        run_tool("orvex_whisper", {model, "--encode", "--seconds", "1"}, {{"ORVEX_WHISPER_STOP", ORVEX_UNSET}}, true, "");
    expect_clean(run, "64 layers");
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    EXPECT_NE(run.r.err.find("orvex: 378 of 378 tensors ON THE HARDWARE, staged in "), std::string::npos) << run.r.err;
    unsigned on = 0, count = 0;
    unsigned long matmuls = 0, fell = 0;
    ASSERT_TRUE(pool_report(run.r.err, &on, &count, &matmuls, &fell)) << run.r.err;
    EXPECT_EQ(count, 384u);
    EXPECT_EQ(on, 384u);
    EXPECT_EQ(matmuls, 384u);
    EXPECT_EQ(fell, 0u);
}

// orvex_run with a picture and ORVEX_NPU=1: the language model's engine and
// the tower's own are open at once (four descriptors, two per engine), and
// the continuation is the CPU run's.
TEST(VisionNpu, TwoEnginesWithALanguageModel) {
    const std::string dir = temp_dir() + "/two";
    mkdir(dir.c_str(), 0755);
    PictureModel pm;
    ASSERT_TRUE(write_picture_model(dir + "/pic.gguf", PictureModelOptions(), &pm));
    ASSERT_TRUE(write_picture_tower(dir + "/mmproj-pic.gguf", pm.n_embd));
    ASSERT_TRUE(write_solid_png(dir + "/red.png", 255, 0, 0));
    const std::vector<std::string> args = {dir + "/pic.gguf", "--image", dir + "/red.png", "-p", "look here", "-q"};
    const ToolRun cpu = run_tool("orvex_run", args, {{"ORVEX_NPU_QUANT", "1"}}, false, "", false);
    ASSERT_EQ(cpu.r.status, 0) << cpu.r.err;
    const ToolRun npu = run_tool("orvex_run", args, {{"ORVEX_NPU_QUANT", "1"}}, true, "");
    expect_clean(npu, "two engines");
    ASSERT_EQ(npu.r.status, 0) << npu.r.err;
    // The text before the timing report.
    const std::string text = cpu.r.out.substr(0, cpu.r.out.find("\n\n[load"));
    EXPECT_NE(text.find("red"), std::string::npos) << cpu.r.out;
    EXPECT_EQ(npu.r.out.substr(0, npu.r.out.find("\n\n[load")), text);
    EXPECT_NE(npu.r.err.find("orvex NPU pool: "), std::string::npos) << npu.r.err;
    // The most descriptors open at one time.
    int live = 0, most = 0;
    for (size_t p = 0; p < npu.log.size();) {
        size_t q = npu.log.find('\n', p);
        if (q == std::string::npos) q = npu.log.size();
        const std::string line = npu.log.substr(p, q - p);
        if (line.rfind("open path=/dev/accel/", 0) == 0) most = std::max(most, ++live);
        if (line.rfind("close dev=", 0) == 0) live--;
        p = q + 1;
    }
    EXPECT_EQ(most, 4) << npu.log.substr(0, 1000);
}

// ORVEX_NPU off opens no device; a pool that refuses every tensor
// (ORVEX_NPU_MAXN=0) leaves every product to the CPU: both give the float
// tower's output.
TEST(TowerNpuFaults, OffOrRefusedIsTheCpuTower) {
    const std::string tower = write_vision_tower("off.gguf", tower_spec(VPROJ_IDEFICS3, TT_F16));
    const std::string speech = temp_dir() + "/off.bin";
    ASSERT_TRUE(WhisperWriter::model(speech_header(1), 300).write(speech));
    const std::string tower_cpu = vision_expected(tower, false);
    const std::string speech_cpu = speech_expected(speech, speech_wav(), false).encode;
    for (bool vision : {true, false})
        for (bool npu : {false, true}) {
            SCOPED_TRACE(std::string(vision ? "vision, " : "speech, ") + (npu ? "refused" : "off"));
            const EnvList env = npu ? EnvList{{"ORVEX_NPU_MAXN", "0"}} : EnvList{};
            const ToolRun run = vision ? run_tool("orvex_vision", {tower, "--encode"}, env, npu, "")
                                       : run_tool("orvex_whisper", {speech, "--encode", "--audio", speech_wav()},
                                                  env, npu, "");
            expect_clean(run, "off");
            ASSERT_EQ(run.r.status, 0) << run.r.err;
            EXPECT_TRUE(run.r.out == (vision ? tower_cpu : speech_cpu)) << run.r.err;
            EXPECT_EQ(count_of(run.log, "open path=/dev/accel/"), npu ? 2u : 0u);
            if (npu) {
                EXPECT_NE(run.r.err.find(" 0 of "), std::string::npos) << run.r.err;
            }
        }
}

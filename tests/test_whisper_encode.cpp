// The audio encoder against a double-precision model written from its
// equations (tests/support/whisper_ref), at each debug exit; thread-count
// independence to the bit; both GELU forms; the refusals; the stage
// accounting; and the shared row helpers against naive references.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/pool.h"
#include "speech/whisper.h"
#include "support/gguf_writer.h"
#include "support/testutil.h"
#include "support/whisper_ref.h"
#include "support/whisper_writer.h"

using namespace orvex_test;

namespace {

// Largest |got - want| / (1 + |want|), the tolerance's measure.
double max_err(const float *got, const std::vector<double> &want) {
    double e = 0;
    for (size_t i = 0; i < want.size(); i++) {
        const double d = fabs((double)got[i] - want[i]) / (1.0 + fabs(want[i]));
        if (!(d <= e)) e = d;  // NaN counts as the largest
    }
    return e;
}

// The encoder's tolerance against the double model: float sums over at
// most 1500 terms of values near 1, through two convolutions and the
// layers; the measured worst case is a few 1e-6.
const double kEncodeTol = 5e-5;

// Two layers 20 wide with 2 heads: head width 10, so the float kernels run
// an 8-wide step and a tail.
WhisperHeader enc_header() {
    WhisperHeader h;
    h.audio_width = h.text_width = 20;
    h.audio_heads = h.text_heads = 2;
    h.audio_layers = 2;
    return h;
}

std::vector<float> test_mel(int n_mels, uint64_t seed = 5) {
    return whisper_random_values(seed, (size_t)n_mels * 3000, -0.8f, 1.5f);
}

struct Fixture {
    WhisperWriter w;
    std::string path;
    WhisperRef ref;
    std::vector<float> mel;
    std::vector<double> want[3];  // stop 0, 1, 2
    Fixture() : w(whisper_random_model(enc_header(), 11)), ref(w) {
        path = temp_dir() + "/enc.bin";
        EXPECT_TRUE(w.write(path));
        mel = test_mel(w.h.n_mels);
    }
    const std::vector<double> &reference(int stop) {
        if (want[stop].empty()) want[stop] = ref.encode(mel, stop);
        return want[stop];
    }
};

Fixture &fixture() {
    static Fixture *f = new Fixture();
    return *f;
}

bool write_floats(const char *path, const float *x, size_t n) {
    FILE *f = fopen(path, "wb");
    if (!f) return false;
    const bool ok = fwrite(x, 4, n, f) == n;
    return fclose(f) == 0 && ok;
}

// Runs the encoder case in a fresh process with env and returns its output.
std::vector<float> encode_in_child(const EnvList &env, const std::string &tag) {
    const std::string out = temp_dir() + "/enc_" + tag + ".f32";
    EnvList e = env;
    e.push_back({"ORVEX_TEST_MODEL", fixture().path});
    e.push_back({"ORVEX_TEST_OUT", out});
    RunResult r = run_self("WhisperEncodeChild.Encode", e);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return read_floats(out);
}

}  // namespace

// The child side of the cases below: opens ORVEX_TEST_MODEL, encodes the
// test spectrogram and writes the output to ORVEX_TEST_OUT.
TEST(WhisperEncodeChild, Encode) {
    if (!in_child()) return;
    if (const char *t = getenv("ORVEX_THREADS")) {
        orvex_threads_start(0);
        ASSERT_EQ(orvex_threads(), atoi(t));
    }
    whisper_model m;
    ASSERT_EQ(orvex_whisper_open(&m, getenv("ORVEX_TEST_MODEL")), 0) << orvex_whisper_why_not(&m);
    const std::vector<float> mel = test_mel(m.n_mels);
    std::vector<float> out((size_t)m.audio_positions * m.audio_width, NAN);
    ASSERT_EQ(orvex_whisper_encode(&m, mel.data(), out.data()), 0);
    ASSERT_TRUE(write_floats(getenv("ORVEX_TEST_OUT"), out.data(), out.size()));
    orvex_whisper_close(&m);
}

// Full encoder and both debug exits against the double model.
TEST(WhisperEncode, AgainstDoubleReference) {
    Fixture &f = fixture();
    const size_t n = (size_t)1500 * 20;
    {
        whisper_model m;
        ASSERT_EQ(orvex_whisper_open(&m, f.path.c_str()), 0) << orvex_whisper_why_not(&m);
        std::vector<float> out(n, NAN);
        ASSERT_EQ(orvex_whisper_encode(&m, f.mel.data(), out.data()), 0);
        const double e = max_err(out.data(), f.reference(0));
        EXPECT_LT(e, kEncodeTol);
        printf("encoder: largest error %.3g\n", e);
        orvex_whisper_close(&m);
    }
    for (int stop : {1, 2}) {
        SCOPED_TRACE(stop);
        const std::vector<float> out = encode_in_child({{"ORVEX_WHISPER_STOP", std::to_string(stop)}},
                                                       "stop" + std::to_string(stop));
        ASSERT_EQ(out.size(), n);
        const double e = max_err(out.data(), f.reference(stop));
        EXPECT_LT(e, kEncodeTol);
        printf("stop %d: largest error %.3g\n", stop, e);
    }
    // Other values of the variable change nothing.
    const std::vector<float> three = encode_in_child({{"ORVEX_WHISPER_STOP", "3"}}, "stop3");
    ASSERT_EQ(three.size(), n);
    EXPECT_LT(max_err(three.data(), f.reference(0)), kEncodeTol);
}

// Negative controls: the reference itself tells the stages apart, so the
// comparisons above cannot pass with a wrong exit.
TEST(WhisperEncode, ReferenceStagesDiffer) {
    Fixture &f = fixture();
    std::vector<float> stop1(f.reference(1).begin(), f.reference(1).end());
    std::vector<float> stop2(f.reference(2).begin(), f.reference(2).end());
    EXPECT_GT(max_err(stop1.data(), f.reference(2)), 0.1);
    EXPECT_GT(max_err(stop2.data(), f.reference(0)), 0.1);
}

// The first convolution's frame 0 takes a zero frame for tap 0, frames 0
// and 1 for taps 1 and 2; its last frame a zero frame for tap 2.
TEST(WhisperEncode, FirstConvolutionEdges) {
    Fixture &f = fixture();
    const std::vector<double> &c1 = f.reference(1);
    const std::vector<double> &W = f.ref.at("encoder.conv1.weight"), &B = f.ref.at("encoder.conv1.bias");
    for (int o = 0; o < 20; o++) {
        double s = B[o];
        for (int c = 0; c < 80; c++)
            for (int k = 1; k < 3; k++) s += W[(size_t)k + 3 * ((size_t)c + 80 * o)] * f.mel[(size_t)c * 3000 + k - 1];
        EXPECT_NEAR(c1[o], whisper_ref_gelu(s), 1e-12);
    }
    const std::vector<float> out = encode_in_child({{"ORVEX_WHISPER_STOP", "1"}}, "edge");
    ASSERT_EQ(out.size(), 30000u);
    for (int o = 0; o < 20; o++) EXPECT_NEAR(out[o], c1[o], 1e-4 * (1 + fabs(c1[o])));
}

// The pool's share of the work (attention items, GELU blocks) does not
// change a bit of the output.
TEST(WhisperEncode, SameBitsAtEveryThreadCount) {
    const std::vector<float> one = encode_in_child({{"ORVEX_THREADS", "1"}}, "t1");
    const std::vector<float> eight = encode_in_child({{"ORVEX_THREADS", "8"}}, "t8");
    const std::vector<float> three = encode_in_child({{"ORVEX_THREADS", "3"}}, "t3");
    ASSERT_EQ(one.size(), 30000u);
    ASSERT_EQ(eight.size(), one.size());
    ASSERT_EQ(three.size(), one.size());
    EXPECT_EQ(memcmp(one.data(), eight.data(), one.size() * 4), 0);
    EXPECT_EQ(memcmp(one.data(), three.data(), one.size() * 4), 0);
    EXPECT_LT(max_err(one.data(), fixture().reference(0)), kEncodeTol);
}

// A width of 128 sends the first convolution's GELU (3000 x 128 values) to
// the pool: still the same bits at 1 and 8 threads.
TEST(WhisperEncode, PooledGeluSameBits) {
    WhisperHeader h = enc_header();
    h.audio_width = h.text_width = 128;
    h.audio_heads = h.text_heads = 4;
    h.audio_layers = 1;
    WhisperWriter w = whisper_random_model(h, 3);
    const std::string path = temp_dir() + "/wide.bin";
    ASSERT_TRUE(w.write(path));
    std::vector<std::vector<float>> outs;
    for (const char *t : {"1", "8"}) {
        const std::string out = temp_dir() + "/wide_" + t + ".f32";
        RunResult r = run_self("WhisperEncodeChild.Encode", {{"ORVEX_THREADS", t},
                                                             {"ORVEX_TEST_MODEL", path},
                                                             {"ORVEX_TEST_OUT", out},
                                                             {"ORVEX_WHISPER_STOP", "1"}});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        outs.push_back(read_floats(out));
        ASSERT_EQ(outs.back().size(), (size_t)1500 * 128);
    }
    EXPECT_EQ(memcmp(outs[0].data(), outs[1].data(), outs[0].size() * 4), 0);
    const std::vector<double> want = WhisperRef(w).encode(test_mel(80), 1);
    EXPECT_LT(max_err(outs[0].data(), want), kEncodeTol);
}

// The tanh form agrees with the fast form and with the reference.
TEST(WhisperEncode, ExactGeluAgrees) {
    const std::vector<float> exact = encode_in_child({{"ORVEX_EXACT_GELU", "1"}}, "exact");
    const std::vector<float> fast = encode_in_child({{"ORVEX_EXACT_GELU", "0"}}, "fast");
    ASSERT_EQ(exact.size(), 30000u);
    ASSERT_EQ(fast.size(), 30000u);
    EXPECT_LT(max_err(exact.data(), fixture().reference(0)), kEncodeTol);
    std::vector<double> f(fast.begin(), fast.end());
    EXPECT_LT(max_err(exact.data(), f), kEncodeTol);
    // The two forms round differently somewhere.
    EXPECT_NE(memcmp(exact.data(), fast.data(), exact.size() * 4), 0);
}

// Refusals leave the output untouched.
TEST(WhisperEncode, Refusals) {
    Fixture &f = fixture();
    whisper_model m;
    ASSERT_EQ(orvex_whisper_open(&m, f.path.c_str()), 0);
    std::vector<float> out(30000, 7.0f);
    auto untouched = [&] {
        for (float v : out)
            if (v != 7.0f) return false;
        return true;
    };
    struct Case {
        const char *label;
        void (*edit)(whisper_model *);
    };
    const Case cases[] = {
        {"no heads", [](whisper_model *c) { c->audio_heads = 0; }},
        {"negative heads", [](whisper_model *c) { c->audio_heads = -2; }},
        {"heads do not divide the width", [](whisper_model *c) { c->audio_heads = 3; }},
        {"more heads than width", [](whisper_model *c) { c->audio_heads = 40; }},
        {"a miss recorded", [](whisper_model *c) { c->n_missing = 1; }},
        {"a tensor unbound", [](whisper_model *c) { c->conv2_b = nullptr; }},
        {"no layer table", [](whisper_model *c) { c->enc_layers = nullptr; }},
        {"positions not 1500", [](whisper_model *c) { c->audio_positions = 1499; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        whisper_model copy = m;
        c.edit(&copy);
        EXPECT_EQ(orvex_whisper_encode(&copy, f.mel.data(), out.data()), -1);
        EXPECT_TRUE(untouched());
    }
    // A layer tensor missing.
    whisper_layer layers[2] = {m.enc_layers[0], m.enc_layers[1]};
    layers[1].mlp2_b = nullptr;
    whisper_model copy = m;
    copy.enc_layers = layers;
    EXPECT_EQ(orvex_whisper_encode(&copy, f.mel.data(), out.data()), -1);
    EXPECT_EQ(orvex_whisper_encode(&m, nullptr, out.data()), -1);
    EXPECT_EQ(orvex_whisper_encode(&m, f.mel.data(), nullptr), -1);
    EXPECT_EQ(orvex_whisper_encode(nullptr, f.mel.data(), out.data()), -1);
    EXPECT_TRUE(untouched());
    orvex_whisper_close(&m);

    // A file whose width is not a multiple of its heads opens, and the
    // encoder refuses it.
    WhisperHeader h = enc_header();
    h.audio_heads = 3;
    const std::string p = temp_dir() + "/heads3.bin";
    ASSERT_TRUE(WhisperWriter::model(h).write(p));
    ASSERT_EQ(orvex_whisper_open(&m, p.c_str()), 0) << orvex_whisper_why_not(&m);
    EXPECT_EQ(orvex_whisper_encode(&m, f.mel.data(), out.data()), -1);
    EXPECT_TRUE(untouched());
    orvex_whisper_close(&m);
}

// The encoder's stage times: added while the switch is unread or on, not
// when the first spectrogram found it off.
TEST(WhisperEncode, StageAccounting) {
    if (in_child()) {
        whisper_model m;
        ASSERT_EQ(orvex_whisper_open(&m, getenv("ORVEX_TEST_MODEL")), 0);
        const char *mode = getenv("ORVEX_TEST_MODE");
        std::vector<float> out((size_t)1500 * m.audio_width);
        std::vector<float> mel = test_mel(m.n_mels);
        if (strcmp(mode, "mel") == 0) {
            std::vector<float> x(16000, 0.1f);
            ASSERT_EQ(orvex_whisper_mel(&m, x.data(), x.size(), mel.data()), 0);
        } else {
            ASSERT_EQ(wstage_on, -1);
        }
        ASSERT_EQ(orvex_whisper_encode(&m, mel.data(), out.data()), 0);
        const bool on = strcmp(mode, "unread") == 0 || getenv("ORVEX_STAGES")[0] == '1';
        for (int s : {WSTAGE_CONV, WSTAGE_QKV, WSTAGE_ATTN, WSTAGE_OUT, WSTAGE_FFN, WSTAGE_GELU, WSTAGE_NORM}) {
            if (on) {
                EXPECT_GT(wstage_ms[s], 0.0) << wstage_name[s];
            } else {
                EXPECT_EQ(wstage_ms[s], 0.0) << wstage_name[s];
            }
        }
        EXPECT_EQ(wstage_ms[WSTAGE_DECODER], 0.0);
        if (strcmp(mode, "unread") == 0) {
            EXPECT_EQ(wstage_ms[WSTAGE_MEL], 0.0);
        }
        orvex_whisper_close(&m);
        return;
    }
    struct Case {
        const char *mode, *stages;
    };
    for (const Case &c : {Case{"unread", "0"}, Case{"mel", "0"}, Case{"mel", "1"}}) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.stages);
        RunResult r = run_self("WhisperEncode.StageAccounting", {{"ORVEX_TEST_MODEL", fixture().path},
                                                                 {"ORVEX_TEST_MODE", c.mode},
                                                                 {"ORVEX_STAGES", c.stages}});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
}

// ---------------------------------------------------------------------------
// The shared helpers.

// GELU in both forms against the double tanh form, over ordinary values and
// the extremes; the span's last n mod 4 values take the library exponential.
TEST(WhisperGelu, BothFormsAgainstDouble) {
    if (in_child()) {
        std::vector<float> x;
        for (int i = -4000; i <= 4000; i++) x.push_back((float)i * 0.003f);
        for (float v : {0.0f, -0.0f, 1e-30f, -1e-30f, 30.0f, -30.0f, 1e4f, -1e4f, 1e20f, -1e20f, 88.0f, -9.5f})
            x.push_back(v);
        x.push_back(0.7f);  // n mod 4 = 2: the last two through expf
        std::vector<float> y = x;
        wgelu_span(y.data(), y.size());
        for (size_t i = 0; i < x.size(); i++) {
            const double want = whisper_ref_gelu((double)x[i]);
            // The argument of the exponential carries a float rounding of
            // its own, up to 88 in size: relative to x, 1e-6 covers it.
            const double tol = 1e-6 * fabs((double)x[i]) + 1e-7;
            EXPECT_NEAR(y[i], want, tol) << "x = " << x[i];
        }
        // A span cut into pieces that keep the groups of four gives the
        // same bits, whatever is left for the tail.
        std::vector<float> z = x;
        wgelu_span(z.data(), 4000);
        wgelu_span(z.data() + 4000, z.size() - 4000);
        EXPECT_EQ(memcmp(y.data(), z.data(), y.size() * 4), 0);
        // The infinities and NaN.
        float s[4] = {INFINITY, -INFINITY, NAN, 1.0f};
        wgelu_span(s, 4);
        EXPECT_EQ(s[0], INFINITY);
        EXPECT_TRUE(isnan(s[2]));
        return;
    }
    for (const char *v : {"0", "1", ORVEX_UNSET}) {
        SCOPED_TRACE(v);
        RunResult r = run_self("WhisperGelu.BothFormsAgainstDouble", {{"ORVEX_EXACT_GELU", v}});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
}

// From 262144 values the span goes to the pool in blocks of 4096: the
// same bits as the blocks done one by one on this thread.
TEST(WhisperGelu, PooledSpanSameBits) {
    if (in_child()) {
        orvex_threads_start(0);
        ASSERT_EQ(orvex_threads(), 8);
        for (size_t n : {(size_t)262143, (size_t)262144, (size_t)262144 + 4096 + 3}) {
            SCOPED_TRACE(n);
            std::vector<float> x = whisper_random_values(n, n, -6.0f, 6.0f);
            std::vector<float> pooled = x, pieces = x;
            wgelu_span(pooled.data(), n);
            for (size_t at = 0; at < n; at += 4096) wgelu_span(pieces.data() + at, std::min((size_t)4096, n - at));
            EXPECT_EQ(memcmp(pooled.data(), pieces.data(), n * 4), 0);
            EXPECT_NEAR(pooled[n - 1], whisper_ref_gelu(x[n - 1]), 1e-6);
        }
        return;
    }
    for (const char *v : {"0", "1"}) {
        RunResult r = run_self("WhisperGelu.PooledSpanSameBits", {{"ORVEX_THREADS", "8"}, {"ORVEX_EXACT_GELU", v}});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
}

// The switch is read once, at the first GELU.
TEST(WhisperGelu, SwitchReadOnce) {
    if (in_child()) {
        float a = 1.3f, b = 1.3f;
        wgelu_span(&a, 1);
        setenv("ORVEX_EXACT_GELU", getenv("ORVEX_EXACT_GELU")[0] == '1' ? "0" : "1", 1);
        wgelu_span(&b, 1);
        EXPECT_EQ(a, b);
        // Groups of four show the form (the tail is expf either way).
        float v[4] = {1.3f, -0.4f, 2.2f, -3.1f};
        wgelu_span(v, 4);
        uint32_t u[4];
        memcpy(u, v, 16);
        printf("form %08x%08x%08x%08x\n", u[0], u[1], u[2], u[3]);
        return;
    }
    std::string out[2];
    for (int i = 0; i < 2; i++) {
        RunResult r = run_self("WhisperGelu.SwitchReadOnce", {{"ORVEX_EXACT_GELU", i ? "1" : "0"}});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const size_t at = r.out.find("form ");
        ASSERT_NE(at, std::string::npos);
        out[i] = r.out.substr(at, 37);
    }
    // The two forms give different bits for these values, so the form of
    // each child is the one it started with.
    EXPECT_NE(out[0], out[1]);
}

TEST(WhisperHelpers, LayerNormAndSoftmax) {
    for (int n : {1, 3, 8, 20, 77}) {
        SCOPED_TRACE(n);
        std::vector<float> x = whisper_random_values(n, n, -3.0f, 5.0f);
        std::vector<float> w = whisper_random_values(n + 1, n, 0.5f, 1.5f), b = whisper_random_values(n + 2, n, -1, 1);
        double mean = 0, var = 0;
        for (float v : x) mean += v;
        mean /= n;
        for (float v : x) var += (v - mean) * (v - mean);
        var /= n;
        for (int mode = 0; mode < 3; mode++) {
            std::vector<float> y(n);
            wlayernorm(y.data(), x.data(), mode ? w.data() : nullptr, mode == 2 ? b.data() : nullptr, n);
            for (int i = 0; i < n; i++) {
                double want = (x[i] - mean) / sqrt(var + 1e-5);
                if (mode) want *= w[i];
                if (mode == 2) want += b[i];
                EXPECT_NEAR(y[i], want, 2e-6 * (1 + fabs(want)));
            }
        }
        // In place.
        std::vector<float> y = x, z(n);
        wlayernorm(z.data(), x.data(), w.data(), b.data(), n);
        wlayernorm(y.data(), y.data(), w.data(), b.data(), n);
        EXPECT_EQ(y, z);

        std::vector<float> s = x;
        wsoftmax(s.data(), n);
        double mx = -1e300, sum = 0;
        for (float v : x) mx = std::max(mx, (double)v);
        for (float v : x) sum += exp(v - mx);
        for (int i = 0; i < n; i++) EXPECT_NEAR(s[i], exp(x[i] - mx) / sum, 1e-6);
    }
    // Large scores do not overflow.
    float big[3] = {1000.0f, 1000.0f, -1000.0f};
    wsoftmax(big, 3);
    EXPECT_FLOAT_EQ(big[0], 0.5f);
    EXPECT_FLOAT_EQ(big[1], 0.5f);
    EXPECT_EQ(big[2], 0.0f);
}

TEST(WhisperHelpers, RowProducts) {
    const int K = 37, N = 11;
    const std::vector<float> wv = whisper_random_values(1, (size_t)K * N, -1, 1);
    const std::vector<float> bias = whisper_random_values(2, N, -1, 1);
    const std::vector<float> rows = whisper_random_values(3, (size_t)K * 5, -2, 2);
    std::vector<uint16_t> half(wv.size());
    std::vector<float> wh(wv.size());
    for (size_t i = 0; i < wv.size(); i++) {
        half[i] = f32_to_f16(wv[i]);
        wh[i] = f16_to_f32(half[i]);
    }
    // Tensors stored as a whisper file does it: a matrix {K, N}, or three
    // dimensions with the same element count.
    auto tensor = [&](uint32_t type, std::vector<uint64_t> ext) {
        gguf_tensor_info t;
        memset(&t, 0, sizeof t);
        t.n_dims = (uint32_t)ext.size();
        for (int i = 0; i < 4; i++) t.extent[i] = i < (int)ext.size() ? ext[i] : 1;
        t.type = type;
        t.data = type == 0 ? (const void *)wv.data() : (const void *)half.data();
        t.nbytes = wv.size() * (type == 0 ? 4 : 2);
        return t;
    };
    orvex_act act;
    ASSERT_EQ(orvex_act_alloc(&act, 64), 0);
    for (uint32_t type : {0u, 1u}) {
        for (int with_bias = 0; with_bias < 2; with_bias++) {
            const std::vector<float> &W = type == 0 ? wv : wh;
            for (const std::vector<uint64_t> &ext : {std::vector<uint64_t>{(uint64_t)K, (uint64_t)N},
                                                     std::vector<uint64_t>{1, (uint64_t)K, (uint64_t)N}}) {
                const gguf_tensor_info t = tensor(type, ext);
                std::vector<float> out(5 * N, NAN);
                ASSERT_EQ(wrows(&t, with_bias ? bias.data() : nullptr, rows.data(), 5, K, out.data(), N, &act), 0);
                for (int r = 0; r < 5; r++) {
                    for (int n = 0; n < N; n++) {
                        double s = with_bias ? bias[n] : 0;
                        for (int k = 0; k < K; k++) s += (double)W[(size_t)n * K + k] * rows[(size_t)r * K + k];
                        EXPECT_NEAR(out[(size_t)r * N + n], s, 1e-5 * (1 + fabs(s)));
                    }
                }
            }
        }
    }
    const gguf_tensor_info t = tensor(0, {(uint64_t)K, (uint64_t)N});
    std::vector<float> out(5 * N, 3.0f);
    // The element count must match, and the rows fit the activation.
    EXPECT_EQ(wrows(&t, nullptr, rows.data(), 5, K - 1, out.data(), N, &act), -1);
    EXPECT_EQ(wrows(&t, nullptr, rows.data(), 5, K, out.data(), N + 1, &act), -1);
    orvex_act small;
    ASSERT_EQ(orvex_act_alloc(&small, 16), 0);
    EXPECT_EQ(wrows(&t, nullptr, rows.data(), 5, K, out.data(), N, &small), -1);
    EXPECT_EQ(wrows(nullptr, nullptr, rows.data(), 5, K, out.data(), N, &act), -1);
    for (float v : out) EXPECT_EQ(v, 3.0f);
    orvex_act_free(&small);
    orvex_act_free(&act);

    // One row of the whole tensor.
    std::vector<float> buf((size_t)K * N + 1, NAN);
    const gguf_tensor_info t3 = tensor(1, {1, (uint64_t)K, (uint64_t)N});
    ASSERT_EQ(wrow1(&t3, buf.data(), buf.size()), buf.data());
    for (size_t i = 0; i < wh.size(); i++) EXPECT_EQ(buf[i], wh[i]);
    EXPECT_EQ(wrow1(&t3, buf.data(), wh.size() - 1), nullptr);
    EXPECT_EQ(wrow1(nullptr, buf.data(), buf.size()), nullptr);
}

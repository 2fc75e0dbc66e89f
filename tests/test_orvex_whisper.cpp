// orvex_whisper end to end: the built program on models and WAV files made
// by the test writers. Standard output, standard error and the exit status
// are compared exactly; spectrogram printouts against the same computation
// done in this process.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/revision.h"
#include "speech/whisper.h"
#include "support/testutil.h"
#include "support/whisper_writer.h"

using namespace orvex_test;

namespace {

const char *const kUsage =
    "usage: orvex_whisper MODEL.bin [--mel] [--encode] [--transcribe] [--logits]\n"
    "       [--audio FILE.wav] [--seconds N]\n"
    "\n"
    "  MODEL.bin is a whisper.cpp ggml model, not a gguf.\n";

const char *const kReport =
    "whisper model\n"
    "  audio        8 wide, 2 heads, 1 layers, 1500 positions\n"
    "  text         8 wide, 2 heads, 1 layers, 16 positions\n"
    "  mel          80 bands over 201 fft bins\n"
    "  vocabulary   51864, 300 in the file, English only\n"
    "  markers      sot 50257, eot 50256, no timestamps 50362\n"
    "  tensors      50\n"
    "  complete     every tensor this needs is here\n";

const char *const kEmptyReport =
    "whisper model\n"
    "  audio        0 wide, 0 heads, 0 layers, 0 positions\n"
    "  text         0 wide, 0 heads, 0 layers, 0 positions\n"
    "  mel          0 bands over 0 fft bins\n"
    "  vocabulary   0, 0 in the file, English only\n"
    "  markers      sot 0, eot 0, no timestamps 0\n"
    "  tensors      0\n"
    "  complete     every tensor this needs is here\n";

RunResult run(const std::vector<std::string> &args, const EnvList &env = {}) {
    std::vector<std::string> argv = {program_path("orvex_whisper")};
    argv.insert(argv.end(), args.begin(), args.end());
    EnvList e = env;
    bool stages = false;
    for (const auto &p : e) stages |= p.first == "ORVEX_STAGES";
    if (!stages) e.push_back({"ORVEX_STAGES", ORVEX_UNSET});
    return run_program(argv, e);
}

const std::string &model_path() {
    static std::string path;
    if (path.empty()) {
        path = temp_dir() + "/tiny.bin";
        EXPECT_TRUE(WhisperWriter::model(WhisperHeader(), 300).write(path));
    }
    return path;
}

// The printout of the spectrogram of these samples, made in this process.
std::string mel_text(const std::vector<float> &samples) {
    static whisper_model m;
    static bool open = false;
    if (!open) {
        EXPECT_EQ(orvex_whisper_open(&m, model_path().c_str()), 0);
        open = true;
    }
    std::vector<float> out((size_t)m.n_mels * 3000);
    EXPECT_EQ(orvex_whisper_mel(&m, samples.data(), samples.size(), out.data()), 0);
    std::string s = "mel 80 3000\n";
    char buf[64];
    for (float v : out) {
        snprintf(buf, sizeof buf, "%.7g\n", (double)v);
        s += buf;
    }
    return s;
}

std::vector<float> sawtooth(size_t seconds) {
    std::vector<float> x(seconds * 16000);
    for (size_t j = 0; j < x.size(); j++) x[j] = (float)(j % 1009) / 1009.0f * 2.0f - 1.0f;
    return x;
}

std::string repeat_line(const std::string &line, size_t n) {
    std::string s;
    s.reserve(line.size() * n);
    for (size_t i = 0; i < n; i++) s += line;
    return s;
}

}  // namespace

TEST(OrvexWhisper, UsageAndVersion) {
    struct Case { std::vector<std::string> args; };
    for (const Case &c : {Case{{}}, Case{{"--mel"}}, Case{{"--audio", "x.wav"}}, Case{{"--seconds", "3"}},
                          Case{{"--mel", "--transcribe", "-x"}}}) {
        std::string label;
        for (const auto &a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kUsage);
    }
    RunResult r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(orvex_revision()) + "\n");
    EXPECT_EQ(r.err, "");
    // Only as the first argument: elsewhere an ignored dash word.
    r = run({model_path(), "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kReport);
}

TEST(OrvexWhisper, ReportMode) {
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{model_path()}, {model_path(), "second.bin"}, {"--frobnicate", model_path()},
          {model_path(), "--audio"}, {model_path(), "--seconds", "5"}}) {
        SCOPED_TRACE(args.size());
        RunResult r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, kReport);
        EXPECT_EQ(r.err, "");
    }
}

TEST(OrvexWhisper, ModelThatFailsToOpen) {
    struct Case {
        const char *label;
        std::function<std::string()> path;
        std::string err;  // "{P}" stands for the path
    };
    WhisperWriter lacking = WhisperWriter::model(WhisperHeader(), 300);
    lacking.remove("encoder.conv1.bias");
    const std::string lacking_path = temp_dir() + "/lacking.bin";
    ASSERT_TRUE(lacking.write(lacking_path));
    const std::string gguf_path = write_temp("model.gguf", std::vector<uint8_t>{'G', 'G', 'U', 'F', 3, 0, 0, 0});
    const Case cases[] = {
        {"missing", [] { return std::string("/nonexistent/m.bin"); },
         std::string("orvex_whisper: {P} will not open\n") + kEmptyReport},
        {"a gguf", [&] { return gguf_path; },
         std::string("orvex_whisper: {P} is not a whisper.cpp model: the magic is 0x46554747, not 0x67676d6c\n") +
             kEmptyReport},
        {"lacking a tensor", [&] { return lacking_path; },
         "orvex_whisper: 1 of the model's tensors are not in this file under the names this reads\n"
         "whisper model\n"
         "  audio        8 wide, 2 heads, 1 layers, 1500 positions\n"
         "  text         8 wide, 2 heads, 1 layers, 16 positions\n"
         "  mel          80 bands over 201 fft bins\n"
         "  vocabulary   51864, 300 in the file, English only\n"
         "  markers      sot 50257, eot 50256, no timestamps 50362\n"
         "  tensors      49\n"
         "  MISSING      1:\n"
         "    encoder.conv1.bias\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string p = c.path();
        for (bool mel : {false, true}) {
            RunResult r = mel ? run({p, "--mel"}) : run({p});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            std::string want = c.err;
            for (size_t at; (at = want.find("{P}")) != std::string::npos;) want.replace(at, 3, p);
            EXPECT_EQ(r.err, want);
        }
    }
}

TEST(OrvexWhisper, MelOfSilence) {
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{model_path(), "--mel", "--seconds", "0"},
          {"--seconds", "0", "--mel", model_path()},
          {model_path(), "--mel", "--seconds", "zero"}}) {
        RunResult r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out == "mel 80 3000\n" + repeat_line("-1.5\n", 80 * 3000)) << r.out.substr(0, 200);
    }
}

TEST(OrvexWhisper, MelOfSawtooth) {
    const std::string one = mel_text(sawtooth(1));
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{model_path(), "--mel"}, {model_path(), "--mel", "--seconds", "1"},
          {model_path(), "--mel", "--seconds"}, {model_path(), "--mel", "--audio"}}) {
        SCOPED_TRACE(args.back());
        RunResult r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out == one) << r.out.substr(0, 200);
    }
    RunResult r = run({model_path(), "--mel", "--seconds", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == mel_text(sawtooth(3)));
    EXPECT_FALSE(r.out == one);
}

TEST(OrvexWhisper, MelOfWavFile) {
    std::vector<int16_t> raw(22050 * 2);
    for (size_t i = 0; i < raw.size(); i++) raw[i] = (int16_t)((int)(i * 37 % 20011) - 10005);
    const std::string wav = write_temp("a.wav", WavWriter::pcm16(22050, 2, raw).bytes());
    size_t n = 0;
    char err[256];
    float *x = orvex_wav_load(wav.c_str(), &n, err, sizeof err);
    ASSERT_NE(x, nullptr) << err;
    const std::string want = mel_text(std::vector<float>(x, x + n));
    free(x);
    RunResult r = run({model_path(), "--audio", wav, "--mel"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == want) << r.out.substr(0, 200);

    // With ORVEX_STAGES the stage table follows on standard error.
    r = run({model_path(), "--audio", wav, "--mel"}, {{"ORVEX_STAGES", "1"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == want);
    EXPECT_EQ(r.err.rfind("orvex whisper: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\n  mel spectrogram        "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n  the decoder                   0 ms    0.0%\n"), std::string::npos) << r.err;
}

TEST(OrvexWhisper, BadWavAndBadCommandLines) {
    const std::string bad = write_temp("bad.wav", std::string("RIFF\x04\0\0\0AVI ", 12));
    const std::string eight = write_temp("eight.wav", [] {
        WavWriter w;
        w.fmt(1, 1, 16000, 8);
        w.chunk("data", {1, 2, 3});
        return w.bytes();
    }());
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {{model_path(), "--mel", "--audio", bad}, 1, "orvex_whisper: " + bad + " is not a RIFF/WAVE file\n"},
        {{model_path(), "--mel", "--audio", eight}, 1,
         "orvex_whisper: " + eight + " is format 1 at 8 bits; this reads 16 bit PCM\n"},
        {{model_path(), "--mel", "--audio", "/nonexistent/a.wav"}, 1,
         "orvex_whisper: /nonexistent/a.wav will not open\n"},
        {{model_path(), "--mel", "--seconds", "-1"}, 2, "orvex_whisper: --seconds takes 0 to 3600, not -1\n"},
        {{model_path(), "--mel", "--seconds", "3601"}, 2, "orvex_whisper: --seconds takes 0 to 3600, not 3601\n"},
        {{model_path(), "--seconds", "99999999999999999999"}, 2,
         "orvex_whisper: --seconds takes 0 to 3600, not 99999999999999999999\n"},
        {{model_path(), "--encode"}, 1,
         "orvex_whisper: --encode needs the audio encoder, which this build does not have yet\n"},
        {{model_path(), "--mel", "--transcribe"}, 1,
         "orvex_whisper: --transcribe needs the audio encoder, which this build does not have yet\n"},
        {{"/nonexistent/m.bin", "--logits"}, 1,
         "orvex_whisper: --logits needs the audio encoder, which this build does not have yet\n"},
    };
    for (const Case &c : cases) {
        std::string label;
        for (const auto &a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// orvex_whisper end to end: the built program on models and WAV files made
// by the test writers. Standard output, standard error and the exit status
// are compared exactly; printouts of the spectrogram, the encoder output,
// the logits and the transcript against the same computation done in this
// process, and transcripts of a crafted model against the known answer.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/revision.h"
#include "speech/whisper.h"
#include "support/testutil.h"
#include "support/whisper_ref.h"
#include "support/whisper_writer.h"

using namespace orvex_test;

namespace {

// Printed on standard error with status 2 when the command line names no model. The tests compare
// it byte for byte, so a change to the program's wording, line breaks or final newline has to be
// made here too.
const char *const kUsage =
    "usage: orvex_whisper MODEL.bin [--mel] [--encode] [--transcribe] [--logits]\n"
    "       [--audio FILE.wav] [--seconds N]\n"
    "\n"
    "  MODEL.bin is a whisper.cpp ggml model, not a gguf.\n";

// The report for the model of model_path(): the widths, heads, layers and positions are those of a
// default WhisperHeader, and 300 is the token count passed to the writer. Tests that build other
// models spell out their own report.
const char *const kReport =
    "whisper model\n"
    "  audio        8 wide, 2 heads, 1 layers, 1500 positions\n"
    "  text         8 wide, 2 heads, 1 layers, 16 positions\n"
    "  mel          80 bands over 201 fft bins\n"
    "  vocabulary   51864, 300 in the file, English only\n"
    "  markers      sot 50257, eot 50256, no timestamps 50362\n"
    "  tensors      50\n"
    "  complete     every tensor this needs is here\n";

// The report after a refusal gives what was read and no verdict: of a
// file that is no speech model, nothing.
const char *const kEmptyReport = "whisper model\n";

// Starts the program with these arguments and waits for its output and status. Unless the caller
// sets ORVEX_STAGES itself, the variable is unset for the child: a value inherited from the
// developer's shell would add the stage table to standard error and break each test that expects
// it empty.
RunResult run(const std::vector<std::string> &args, const EnvList &env = {}) {
    std::vector<std::string> argv = {program_path("orvex_whisper")};
    argv.insert(argv.end(), args.begin(), args.end());
    EnvList e = env;
    bool stages = false;
    for (const auto &p : e) stages |= p.first == "ORVEX_STAGES";
    if (!stages) e.push_back({"ORVEX_STAGES", ORVEX_UNSET});
    return run_program(argv, e);
}

// Writes the shared tiny model on first use and returns the same path afterwards. The path is
// stored before the write, so a failed write is reported once, by the first caller, and later
// callers still get the path.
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
    // The model is opened once and kept open for the life of the process, since several tests need
    // a spectrogram of the same file. Nothing closes it, so model_path()'s file must not be
    // rewritten with other contents.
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
        // Must be the program's own number format: the texts are compared as strings, so a
        // different precision would fail even with equal floats. Seven significant digits also
        // means that differences below that are not seen.
        snprintf(buf, sizeof buf, "%.7g\n", (double)v);
        s += buf;
    }
    return s;
}

// The same signal the program makes up when it gets no --audio, at 16000 samples a second. It
// repeats every 1009 samples, rising from -1 at j = 0 to about 0.998 at j = 1008. The expression
// is evaluated in float; regrouping it could change low bits and so the printed digits.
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
    // None of these names a model. "x.wav" and "3" do not count as one because the option before
    // them takes them as its value, and a dash word such as "-x" is never a model. The empty list
    // is the program started bare.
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
    // Without a mode option the program only reports. A second plain word, an unknown dash word
    // before the model, an --audio with nothing after it and a --seconds that no mode uses all
    // leave the report and the empty standard error unchanged.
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
        // A function, so that the path is asked for only when the case runs; the lambdas capture
        // the local paths by reference, and these stay alive until the loop below is done.
        std::function<std::string()> path;
        std::string err;  // "{P}" stands for the path
    };
    WhisperWriter lacking = WhisperWriter::model(WhisperHeader(), 300);
    // One tensor out of the usual 50, hence "tensors 49" and a MISSING list of a single name in
    // the expected text.
    lacking.remove("encoder.conv1.bias");
    const std::string lacking_path = temp_dir() + "/lacking.bin";
    ASSERT_TRUE(lacking.write(lacking_path));
    // Read as a little-endian 32 bit number, the bytes G G U F (47 47 55 46 in hex) give the
    // 0x46554747 of the expected message. The file needs nothing beyond that, as it is refused on
    // its magic.
    const std::string gguf_path = write_temp("model.gguf", std::vector<uint8_t>{'G', 'G', 'U', 'F', 3, 0, 0, 0});
    WhisperHeader small_vocab;
    // Large enough for sot 50257 and eot 50256 but short of the no-timestamps marker 50362, so it
    // is this last marker that the refusal names.
    small_vocab.n_vocab = 50300;
    const std::string small_vocab_path = temp_dir() + "/small_vocab.bin";
    ASSERT_TRUE(WhisperWriter::model(small_vocab, 300).write(small_vocab_path));
    WhisperHeader no_vocab;
    const std::string no_vocab_path = temp_dir() + "/no_vocab.bin";
    {
        std::vector<uint8_t> bytes = WhisperWriter::bare(no_vocab, 0).bytes();
        bytes.resize(bytes.size() - 4);  // ends before the token count
        const std::string p = write_temp("no_vocab.bin", bytes);
        // The case table uses no_vocab_path, which was put together by hand; this makes sure that
        // write_temp put the file at that very place.
        ASSERT_EQ(p, no_vocab_path);
    }
    const Case cases[] = {
        {"missing", [] { return std::string("/nonexistent/m.bin"); },
         std::string("orvex_whisper: {P} will not open\n") + kEmptyReport},
        {"a gguf", [&] { return gguf_path; },
         std::string("orvex_whisper: {P} is not a whisper.cpp model: the magic is 0x46554747, not 0x67676d6c\n") +
             kEmptyReport},
        // Refused on its header: the header as read, and nothing of what
        // was never read.
        {"a vocabulary short of the markers", [&] { return small_vocab_path; },
         "orvex_whisper: {P}: a vocabulary of 50300 does not reach the no-timestamps marker 50362\n"
         "whisper model\n"
         "  audio        8 wide, 2 heads, 1 layers, 1500 positions\n"
         "  text         8 wide, 2 heads, 1 layers, 16 positions\n"
         "  mel          80 bands over 201 fft bins\n"},
        {"no vocabulary", [&] { return no_vocab_path; },
         "orvex_whisper: {P}: no vocabulary\n"
         "whisper model\n"
         "  audio        8 wide, 2 heads, 1 layers, 1500 positions\n"
         "  text         8 wide, 2 heads, 1 layers, 16 positions\n"
         "  mel          80 bands over 201 fft bins\n"},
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
        // The model is opened before any mode is looked at, so --mel must change nothing: the same
        // error and partial report on standard error, status 1, and no start of a spectrogram on
        // standard output.
        for (bool mel : {false, true}) {
            RunResult r = mel ? run({p, "--mel"}) : run({p});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            std::string want = c.err;
            // Puts the real path in for each "{P}", searching from the start again after each
            // replacement. A text without the mark, as in the missing tensor case, passes through
            // unchanged. The loop ends only because the path itself does not contain "{P}".
            for (size_t at; (at = want.find("{P}")) != std::string::npos;) want.replace(at, 3, p);
            EXPECT_EQ(r.err, want);
        }
    }
}

TEST(OrvexWhisper, MelOfSilence) {
    // "zero" is not a number and counts as 0 seconds, and the options may stand before the model.
    // With no sound each value is Whisper's floor: the power is held at 1e-10, its log10 is -10,
    // and (-10 + 4) / 4 = -1.5.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{model_path(), "--mel", "--seconds", "0"},
          {"--seconds", "0", "--mel", model_path()},
          {model_path(), "--mel", "--seconds", "zero"}}) {
        RunResult r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // Compared inside EXPECT_TRUE so that a failure prints the first 200 characters and not
        // two texts of 240001 lines. The other large printouts are compared in the same way.
        EXPECT_TRUE(r.out == "mel 80 3000\n" + repeat_line("-1.5\n", 80 * 3000)) << r.out.substr(0, 200);
    }
}

TEST(OrvexWhisper, MelOfSawtooth) {
    const std::string one = mel_text(sawtooth(1));
    // One second of sawtooth is the default. A --seconds or --audio that ends the command line has
    // no value to take and leaves that default in place.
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
    // Guards the comparison above: if --seconds were ignored, or the spectrogram did not depend on
    // the samples, the two outputs would be the same.
    EXPECT_FALSE(r.out == one);
}

TEST(OrvexWhisper, MelOfWavFile) {
    std::vector<int16_t> raw(22050 * 2);
    // 22050 stereo frames, one second, at a rate other than the model's 16000, so both the mixing
    // to one channel and the resampling are on the path. The values run from -10005 to 10005 and
    // fit 16 bits.
    for (size_t i = 0; i < raw.size(); i++) raw[i] = (int16_t)((int)(i * 37 % 20011) - 10005);
    const std::string wav = write_temp("a.wav", WavWriter::pcm16(22050, 2, raw).bytes());
    size_t n = 0;
    char err[256];
    float *x = orvex_wav_load(wav.c_str(), &n, err, sizeof err);
    ASSERT_NE(x, nullptr) << err;
    // The samples are copied into a vector before x is freed; the loader's buffer belongs to the
    // caller. As the expected text uses the library's own loader, this test is about the program
    // passing the file through the same steps, not about the loader's arithmetic.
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
    // rfind with position 0 can match only at the very start, so this is a "starts with" test. The
    // same form is used for the other prefixes in these tests.
    EXPECT_EQ(r.err.rfind("orvex whisper: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\n  mel spectrogram        "), std::string::npos) << r.err;
    // The decoder's row is printed even though --mel never runs the decoder, with a time of zero.
    // The spaces are part of the check, since they are the table's columns.
    EXPECT_NE(r.err.find("\n  the decoder                   0 ms    0.0%\n"), std::string::npos) << r.err;
}

TEST(OrvexWhisper, BadWavAndBadCommandLines) {
    // The length 12 is given because the size field holds zero bytes, at which a plain C string
    // would end. The result is a well-formed RIFF start whose form type is "AVI " instead of
    // "WAVE".
    const std::string bad = write_temp("bad.wav", std::string("RIFF\x04\0\0\0AVI ", 12));
    // PCM (format 1), one channel, 16000 a second, but 8 bits a sample. The refusal quotes the
    // format and the bits, so it rests on the fmt chunk and not on the three data bytes.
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

namespace {

// Prints head as it is, so head must bring its own newline, then one value a line. The text has n
// + 1 lines, which ModeTable relies on when it counts them.
std::string fmt_floats(const char *head, const float *x, size_t n) {
    std::string s = head;
    char buf[64];
    for (size_t i = 0; i < n; i++) {
        snprintf(buf, sizeof buf, "%.7g\n", (double)x[i]);
        s += buf;
    }
    return s;
}

// What each mode prints for a model and samples, computed in this process.
struct Expected {
    std::string encode, logits, transcript;
    // The number of token ids written. Below zero or at zero the loop that builds the transcript
    // does not run and the transcript is a lone newline, so a test that relies on it should look
    // at this first, as ModeTable does.
    int transcribe_rc = 0;
};

// Runs the whole chain in this process: samples to spectrogram, spectrogram to encoder output, and
// from that both the logits and the transcript. The checks are EXPECTs and do not stop the
// function, so after a failure the later texts may be wrong or empty, and the first failure
// reported is the one to look at.
Expected expected_for(const std::string &path, const std::vector<float> &samples) {
    Expected e;
    whisper_model m;
    EXPECT_EQ(orvex_whisper_open(&m, path.c_str()), 0);
    std::vector<float> mel((size_t)m.n_mels * 3000);
    EXPECT_EQ(orvex_whisper_mel(&m, samples.data(), samples.size(), mel.data()), 0);
    std::vector<float> enc((size_t)m.audio_positions * m.audio_width);
    EXPECT_EQ(orvex_whisper_encode(&m, mel.data(), enc.data()), 0);
    char head[64];
    snprintf(head, sizeof head, "encoder %d %d\n", (int)m.audio_positions, (int)m.audio_width);
    e.encode = fmt_floats(head, enc.data(), enc.size());
    whisper_decoder *d = orvex_whisper_decoder_new(&m, enc.data());
    EXPECT_NE(d, nullptr);
    if (d) {
        // The prompt has two tokens, and their order and positions matter: sot at 0, then the
        // no-timestamps marker at 1. The logits of the first step are not used; only those after
        // the whole prompt are what --logits prints.
        EXPECT_NE(orvex_whisper_step(d, m.sot, 0), nullptr);
        const float *l = orvex_whisper_step(d, m.no_timestamps, 1);
        EXPECT_NE(l, nullptr);
        snprintf(head, sizeof head, "logits %d\n", (int)m.n_vocab);
        // Formatted before the decoder is freed: l is a pointer the decoder handed out, and this
        // function never owns it.
        if (l) e.logits = fmt_floats(head, l, (size_t)m.n_vocab);
        orvex_whisper_decoder_free(d);
    }
    int ids[448];
    e.transcribe_rc = orvex_whisper_transcribe(&m, enc.data(), ids, 448);
    for (int i = 0; i < e.transcribe_rc; i++) e.transcript += orvex_whisper_token(&m, ids[i]);
    // The program ends the transcript with a newline even when there is no text.
    e.transcript += "\n";
    orvex_whisper_close(&m);
    return e;
}

// Computed once and shared, as a full encoder and decoder run is slow next to the rest. It stands
// for the tiny model on the program's default sound, one second of sawtooth.
const Expected &expected_tiny() {
    static Expected e = expected_for(model_path(), sawtooth(1));
    return e;
}

// A model whose transcript is known: every decoder weight zero, position
// p's embedding 1000 (e_p - e_{p+T}), and each chosen token's embedding the
// sum of (e_p - e_{p+T}) over the positions p that choose it, so the step
// at position p picks its token (the first choice is made at position 1).
std::string crafted_model(const std::string &name, const std::vector<std::pair<int, int>> &choose,
                          int32_t n_vocab = 51864, int32_t text_heads = 2) {
    // Each position owns two columns, p and p + T, hence a width of 2T = 32. The plus and minus
    // pair has a mean of zero, so the layer norm only scales it: the deviation is sqrt(2 * 1000 *
    // 1000 / 32) = 250 and the pair becomes 4 and -4. A token that chose p scores 4 + 4 = 8, the
    // others about 0.
    const int T = 16, W = 2 * T;
    WhisperHeader h;
    h.n_vocab = n_vocab;
    h.audio_width = h.text_width = W;
    h.audio_heads = 2;
    h.text_heads = text_heads;
    h.text_positions = T;
    // With no token count given the file holds a text for each of the n_vocab ids, so marker texts
    // with high ids can be printed too.
    WhisperWriter w = WhisperWriter::model(h);
    for (WhisperTensor &t : w.tensors) {
        // The encoder keeps the writer's values. What it puts out does not matter to the
        // transcript, because the zeroed decoder weights drop its contribution.
        if (t.name.rfind("decoder.", 0) != 0) continue;
        size_t n = 1;
        for (uint32_t d : t.dims) n *= d;
        std::vector<float> v(n, 0.0f);
        // The final layer norm must keep a scale of one. With zero here, as in the other decoder
        // tensors, all logits would be equal and no position could choose a token.
        if (t.name == "decoder.ln.weight") v.assign(n, 1.0f);
        if (t.name == "decoder.positional_embedding") {
            for (int p = 0; p < T; p++) {
                // A thousand is large against the entries of at most a few units in the token
                // embedding that is added to it, so the token fed in at a position cannot sway the
                // choice made there.
                v[(size_t)p * W + p] = 1000.0f;
                v[(size_t)p * W + p + T] = -1000.0f;
            }
        }
        if (t.name == "decoder.token_embedding.weight") {
            for (const auto &c : choose) {
                // Added and not assigned, because a token may be chosen at several positions, as a
                // doubled letter in a word is. c.first must be below T and c.second below n_vocab;
                // nothing here checks either.
                v[(size_t)c.second * W + c.first] += 1.0f;
                v[(size_t)c.second * W + c.first + T] -= 1.0f;
            }
        }
        whisper_set_values(&w, t.name, v);
    }
    const std::string path = temp_dir() + "/" + name;
    EXPECT_TRUE(w.write(path));
    return path;
}

// The vocabulary's text of "!" + id for ids below 94.
int char_id(char c) { return c - '!'; }

// Gives each character its position, from 1 on, and puts eot after the last. "fox" becomes (1,
// 69), (2, 78), (3, 87), (4, 50256); an empty text only (1, 50256). Text may be 14 characters at
// most, so that eot still falls on position 15, the last one crafted_model has.
std::vector<std::pair<int, int>> spell(const std::string &text, int eot = 50256) {
    std::vector<std::pair<int, int>> v;
    int p = 1;
    for (char c : text) v.push_back({p++, char_id(c)});
    v.push_back({p, eot});
    return v;
}

}  // namespace

// Every mode: which one wins, what it prints, and its status.
TEST(OrvexWhisper, ModeTable) {
    const Expected &e = expected_tiny();
    ASSERT_GE(e.transcribe_rc, 0);
    const std::string mel = mel_text(sawtooth(1));
    struct Case {
        std::vector<std::string> args;
        const std::string *out;
    };
    const std::string mp = model_path();
    // The order of the options does not count. --logits wins over --transcribe, that over
    // --encode, and that over --mel. An unknown "-q" and an --audio without a value are passed
    // over.
    const Case cases[] = {
        {{mp, "--encode"}, &e.encode},
        {{"--encode", mp, "--mel"}, &e.encode},
        {{mp, "--encode", "--seconds", "1"}, &e.encode},
        {{mp, "--logits"}, &e.logits},
        {{mp, "--logits", "--transcribe"}, &e.logits},
        {{mp, "--transcribe", "--encode", "--logits", "--mel"}, &e.logits},
        {{mp, "--transcribe"}, &e.transcript},
        {{mp, "--mel", "--transcribe", "--encode"}, &e.transcript},
        {{mp, "--mel", "--encode", "--audio"}, &e.encode},
        {{mp, "--mel", "-q"}, &mel},
    };
    for (const Case &c : cases) {
        std::string label;
        for (const auto &a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out == *c.out) << r.out.substr(0, 300);
    }
    // The logits of the tiny model: one line per id.
    EXPECT_EQ(std::count(e.logits.begin(), e.logits.end(), '\n'), 51864 + 1);
    // 1500 positions of 8 values, and the head line.
    EXPECT_EQ(std::count(e.encode.begin(), e.encode.end(), '\n'), 1500 * 8 + 1);
}

TEST(OrvexWhisper, EncodeAndLogitsOfAWavFile) {
    std::vector<int16_t> raw(16000);
    // A sine of amplitude 8000 with a ramp of up to 76 * 40 = 3040 on top, so the peak of 11040
    // stays within 16 bits.
    for (size_t i = 0; i < raw.size(); i++) raw[i] = (int16_t)(8000 * sin((double)i * 0.05) + (double)(i % 77) * 40);
    const std::string wav = write_temp("speech.wav", WavWriter::pcm16(16000, 1, raw).bytes());
    size_t n = 0;
    char err[256];
    float *x = orvex_wav_load(wav.c_str(), &n, err, sizeof err);
    ASSERT_NE(x, nullptr) << err;
    const Expected e = expected_for(model_path(), std::vector<float>(x, x + n));
    free(x);
    for (const char *mode : {"--encode", "--logits", "--transcribe"}) {
        SCOPED_TRACE(mode);
        RunResult r = run({model_path(), mode, "--audio", wav});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // The third character tells the modes apart: e, l or t.
        const std::string &want = mode[2] == 'e' ? e.encode : mode[2] == 'l' ? e.logits : e.transcript;
        EXPECT_TRUE(r.out == want) << r.out.substr(0, 300);
    }
    // The file has to make a difference: a program that ignored --audio and used its sawtooth
    // would give expected_tiny's output.
    EXPECT_FALSE(e.encode == expected_tiny().encode);
}

// Transcripts of the crafted model: the text, an empty one, the cap.
TEST(OrvexWhisper, TranscribeCrafted) {
    std::vector<std::pair<int, int>> all;  // a letter at every position, no end
    std::string all_text;
    for (int p = 1; p < 16; p++) {
        all.push_back({p, char_id((char)('a' + p))});
        // Positions 1 to 15 choose the letters b to p, but only b to o are expected. Of the 16
        // positions the prompt takes two, which leaves 14 tokens; the letter at position 15 would
        // show up if the cap were one too high.
        if (p < 15) all_text += (char)('a' + p);
    }
    struct Case {
        const char *label;
        std::vector<std::pair<int, int>> choose;
        std::string out;
    };
    const Case cases[] = {
        {"a word", spell("fox"), "fox\n"},
        {"eot first: only the newline", spell(""), "\n"},
        {"the cap of T - 2 tokens", all, all_text + "\n"},
        {"marker texts are printed as they are", {{1, 50257}, {2, 50265}, {3, 50256}},
         "<|startoftranscript|><|ja|>\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = crafted_model("crafted.bin", c.choose);
        RunResult r = run({path, "--transcribe"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(OrvexWhisper, FailuresOfTheNewModes) {
    // With 51865 entries the markers move up by one, so the end token is 50257 here and not
    // spell's default.
    const std::string multi = crafted_model("multi.bin", spell("hi", 50257), 51865);
    // Three heads do not divide the text width of 32, so the decoder cannot run, while the encoder
    // with its two heads still does.
    const std::string heads3 = crafted_model("heads3.bin", spell("hi"), 51864, 3);
    WhisperHeader h;
    // Three heads do not divide the audio width of 8 either. The model still opens: its report and
    // --mel succeed, and the failure comes only in the modes that need the encoder.
    h.audio_heads = 3;
    const std::string aheads3 = temp_dir() + "/aheads3.bin";
    ASSERT_TRUE(WhisperWriter::model(h, 300).write(aheads3));
    const char *const kMulti =
        "orvex_whisper: this is a multilingual model, and the prompt it needs carries a language\n"
        "  and a task token that this does not build yet. Use an .en model.\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const Case cases[] = {
        {{multi, "--transcribe"}, 1, "", kMulti},
        {{multi, "--transcribe", "--encode"}, 1, "", kMulti},
        // The decoder runs for such a model: the logits print.
        {{multi, "--logits"}, 0, "logits 51865\n", ""},
        {{heads3, "--transcribe"}, 1, "", ""},
        {{heads3, "--logits"}, 1, "", ""},
        {{heads3, "--encode"}, 0, "encoder 1500 32\n", ""},
        {{aheads3, "--encode"}, 1, "", "orvex_whisper: the encoder failed\n"},
        {{aheads3, "--transcribe"}, 1, "", "orvex_whisper: the encoder failed\n"},
        {{aheads3, "--logits", "--mel"}, 1, "", "orvex_whisper: the encoder failed\n"},
        {{aheads3, "--mel", "--seconds", "0"}, 0, "mel 80 3000\n-1.5\n", ""},
        {{aheads3}, 0, "whisper model\n", ""},
        {{model_path(), "--encode", "--audio", "/nonexistent/a.wav"}, 1, "",
         "orvex_whisper: /nonexistent/a.wav will not open\n"},
        {{"/nonexistent/m.bin", "--logits"}, 1, "", "orvex_whisper: /nonexistent/m.bin will not open\n"},
    };
    for (const Case &c : cases) {
        std::string label;
        for (const auto &a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        // Printouts are compared by their start.
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
        // An empty prefix matches anything, so an empty expectation is checked apart: it means
        // that nothing at all may be printed.
        if (c.out.empty()) {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        // Standard error is compared whole except for the missing model, where the bare report
        // follows the message; ModelThatFailsToOpen checks that full text.
        if (c.args[0] != "/nonexistent/m.bin") {
            EXPECT_EQ(r.err, c.err);
        }
    }
}

// The id of a marker text in the writer's vocabulary of n_vocab entries.
int writer_id(int32_t n_vocab, const std::string &text) {
    // Gives the lowest id with this text, or -1 when the layout lacks it. Callers assert that the
    // result is not negative before using it.
    for (int32_t id = 0; id < n_vocab; id++)
        if (whisper_token_text(n_vocab, id) == text) return id;
    return -1;
}

// English-only below 51865 entries, multilingual from 51865 on (51866 is the
// newest large models' layout): the report gives the file's own markers and
// the multilingual ones are refused for transcription.
TEST(OrvexWhisper, VocabularyLayouts) {
    const char *const kMulti =
        "orvex_whisper: this is a multilingual model, and the prompt it needs carries a language\n"
        "  and a task token that this does not build yet. Use an .en model.\n";
    for (const int32_t n_vocab : {51864, 51865, 51866}) {
        SCOPED_TRACE(n_vocab);
        const bool multi = n_vocab >= 51865;
        const int sot = writer_id(n_vocab, "<|startoftranscript|>");
        const int eot = writer_id(n_vocab, "<|endoftext|>");
        const int no_ts = writer_id(n_vocab, "<|notimestamps|>");
        ASSERT_GE(sot, 0);
        ASSERT_GE(eot, 0);
        ASSERT_GE(no_ts, 0);
        // The end token differs between the layouts, so it has to be the one looked up; with a
        // fixed id the English-only transcript or the multilingual ones would lose their end.
        const std::string path = crafted_model("vocab.bin", spell("hi", eot), n_vocab);
        char lines[256];
        snprintf(lines, sizeof lines,
                 "  vocabulary   %d, %d in the file, %s\n"
                 "  markers      sot %d, eot %d, no timestamps %d\n",
                 (int)n_vocab, (int)n_vocab, multi ? "multilingual" : "English only", sot, eot, no_ts);
        const std::string report = std::string("whisper model\n"
                                               "  audio        32 wide, 2 heads, 1 layers, 1500 positions\n"
                                               "  text         32 wide, 2 heads, 1 layers, 16 positions\n"
                                               "  mel          80 bands over 201 fft bins\n") +
                                   lines +
                                   "  tensors      50\n"
                                   "  complete     every tensor this needs is here\n";
        RunResult r = run({path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, report);
        EXPECT_EQ(r.err, "");

        r = run({path, "--transcribe"});
        EXPECT_EQ(r.status, multi ? 1 : 0);
        EXPECT_EQ(r.out, multi ? "" : "hi\n");
        EXPECT_EQ(r.err, multi ? kMulti : "");

        // The first logits are those after the file's own sot and
        // no-timestamps markers.
        r = run({path, "--logits"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind("logits " + std::to_string(n_vocab) + "\n", 0), 0u);
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), n_vocab + 1);
    }
}

// A quantised file: the first line says so and names the type; the report
// with the quantised tensors follows; status 1 in every mode.
TEST(OrvexWhisper, QuantisedFileRefused) {
    struct Case {
        int32_t type;
        const char *name;
    };
    for (const Case c : {Case{kWhisperQ8_0, "q8_0"}, Case{kWhisperQ5_1, "q5_1"}}) {
        SCOPED_TRACE(c.name);
        WhisperHeader h;
        // ggml's q8_0 and q5_1 store values in blocks of 32, so a row must be a multiple of 32
        // wide. The default width of 8 would not fill one block.
        h.audio_width = h.text_width = 32;
        const WhisperWriter w = WhisperWriter::model(h, 300, c.type);
        const std::string path = temp_dir() + "/quantised-" + c.name + ".bin";
        ASSERT_TRUE(w.write(path));
        std::string list;
        int n = 0;
        // Built in the order of the writer's tensors, and the comparison is exact, so the program
        // has to list them in that order too.
        for (const WhisperTensor &t : w.tensors) {
            if (t.type != c.type) continue;
            list += "    " + t.name + " is " + c.name + ", not f32 or f16\n";
            n++;
        }
        // Ties the count to the literal 17 after MISSING in the text below. "tensors 50" stays as
        // it is: the quantised ones are counted as present in the file, yet not as usable.
        ASSERT_EQ(n, 17);  // 6 encoder matrices, 10 decoder ones, the token embedding
        const std::string err = "orvex_whisper: " + path + " is quantised (" + c.name +
                                " tensors): this build reads only f32 and f16 whisper files\n"
                                "whisper model\n"
                                "  audio        32 wide, 2 heads, 1 layers, 1500 positions\n"
                                "  text         32 wide, 2 heads, 1 layers, 16 positions\n"
                                "  mel          80 bands over 201 fft bins\n"
                                "  vocabulary   51864, 300 in the file, English only\n"
                                "  markers      sot 50257, eot 50256, no timestamps 50362\n"
                                "  tensors      50\n"
                                "  MISSING      17:\n" +
                                list;
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{path}, {path, "--transcribe"}, {path, "--mel"}}) {
            RunResult r = run(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, err);
        }
    }
}

// --seconds is clamped to 0 to 3600 and never overflows the sample count.
TEST(OrvexWhisper, SecondsClamped) {
    const std::string silence = "mel 80 3000\n" + repeat_line("-1.5\n", 80 * 3000);
    // The spectrogram reads the first 480200 samples: 31 s stand for any
    // longer sawtooth.
    const std::string longer = mel_text(sawtooth(31));
    struct Case {
        const char *seconds;
        const std::string *out;
    };
    // The long numbers of twenty nines are beyond 64 bits and must land on the nearer limit, 0 or
    // 3600, and not wrap round. At 3600 seconds the sound is 57600000 samples, of which the
    // sawtooth's start is the same as in the 31 second one.
    for (const Case &c : {Case{"-1", &silence}, Case{"-99999999999999999999", &silence}, Case{"0", &silence},
                          Case{"3600", &longer}, Case{"3601", &longer}, Case{"99999999999999999999", &longer}}) {
        SCOPED_TRACE(c.seconds);
        RunResult r = run({model_path(), "--mel", "--seconds", c.seconds});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out == *c.out) << r.out.substr(0, 200);
    }
}

// With ORVEX_STAGES the table names the encoder's and the decoder's stages.
TEST(OrvexWhisper, StageTableOfTheEncoderAndDecoder) {
    RunResult r = run({model_path(), "--transcribe"}, {{"ORVEX_STAGES", "1"}});
    EXPECT_EQ(r.status, 0);
    // The table goes to standard error only; the transcript must be the same as without it.
    EXPECT_TRUE(r.out == expected_tiny().transcript);
    EXPECT_EQ(r.err.rfind("orvex whisper: ", 0), 0u) << r.err;
    for (const char *name : {"mel spectrogram", "the two convolutions", "q k v", "attention", "out proj",
                             "feed forward matmuls", "gelu", "layernorms", "the decoder"}) {
        char line[64];
        // The table's own row layout: two spaces, the name padded to 22, a space. The newline in
        // front ties the name to the start of a row, so a name inside another line does not count.
        snprintf(line, sizeof line, "\n  %-22s ", name);
        EXPECT_NE(r.err.find(line), std::string::npos) << name << "\n" << r.err;
    }
    // Ten lines: the total and the nine stages.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 10);
}

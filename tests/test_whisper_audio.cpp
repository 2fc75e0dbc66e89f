// The audio front end: WAV loading against files made by the test writer,
// the frame transform and the log-mel spectrogram against naive
// double-precision references, thread-count independence, the stage
// table, and a real speech recording.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/pool.h"
#include "speech/whisper.h"
#include "support/testutil.h"
#include "support/whisper_writer.h"

using namespace orvex_test;

namespace {

const double kPi = 3.14159265358979323846;

// Scanning resumes after each placeholder in the source text, not in the output, so a path that
// itself holds "{P}" is not expanded again. Text without a placeholder comes back unchanged.
std::string subst(const std::string &s, const std::string &path) {
    std::string out;
    size_t p = 0;
    for (;;) {
        size_t q = s.find("{P}", p);
        if (q == std::string::npos) break;
        out += s.substr(p, q - p) + path;
        p = q + 3;
    }
    return out + s.substr(p);
}

// Cuts the compiler's path of this source at its last slash, to find the data directory beside it.
// If the build passes a relative path the result is relative too, and then depends on the working
// directory. With no slash, rfind gives npos and the whole name comes back.
std::string source_dir() {
    std::string f = __FILE__;
    return f.substr(0, f.rfind('/'));
}

// The outcome of one load. The samples are a copy, so nothing here needs freeing; err is filled on
// failure alone, and ok tells a successful load of zero samples from a failed one.
struct Loaded {
    bool ok = false;
    std::vector<float> samples;
    std::string err;
};

// Runs the loader with poisoned outputs: count starts at a wrong value, so a failing load that
// forgets to zero it is caught, and the buffer holds no zero byte, so a terminator has to come
// from the loader.
Loaded load(const std::string &path) {
    Loaded r;
    size_t count = 12345;
    char err[256];
    memset(err, 'z', sizeof err);
    float *x = orvex_wav_load(path.c_str(), &count, err, sizeof err);
    if (x) {
        r.ok = true;
        // Copy before the free below: the loader hands over a malloc'd array that the caller owns.
        r.samples.assign(x, x + count);
        free(x);
    } else {
        EXPECT_EQ(count, 0u);
        EXPECT_LT(strlen(err), sizeof err);
        r.err = err;
    }
    return r;
}

// The path goes back to the caller because the loader's messages begin with it; the table test
// puts it into the expected text with subst.
Loaded load_bytes(const std::vector<uint8_t> &bytes, std::string *path) {
    *path = write_temp("a.wav", bytes);
    return load(*path);
}

// Dividing by 32768 is exact in float: an int16 fits the 24-bit mantissa and the divisor is a
// power of two. That is why tests may compare these values with EXPECT_EQ. -32768 becomes -1.0 and
// 32767 stays just below 1.
std::vector<float> scaled(const std::vector<int16_t> &s) {
    std::vector<float> v;
    for (int16_t x : s) v.push_back((float)x / 32768.0f);
    return v;
}

// The cast to int16 does not clamp, so callers keep start + step * (n - 1) in range. The longest
// ramp here has 1323 values in steps of 13 from -2500 and ends at 14686.
std::vector<int16_t> ramp16(size_t n, int step, int start = -3000) {
    std::vector<int16_t> v;
    for (size_t i = 0; i < n; i++) v.push_back((int16_t)(start + step * (int)i));
    return v;
}

// A record holding only what the spectrogram reads: the real filter bank
// of 80 bands over 201 bins.
struct BankModel {
    // m.filters points into this vector, so a whisper_model copied out of here stays usable only
    // while this object lives, and a copied BankModel would still point at the first one's bank.
    std::vector<float> bank = mel_filter_bank(80, 201);
    whisper_model m;
    BankModel() {
        memset(&m, 0, sizeof m);
        // Zero, which the memset leaves, is a valid descriptor; -1 marks that no file is open.
        m.fd = -1;
        m.filters = bank.data();
        m.mel_bands = m.n_mels = 80;
        m.fft_bins = 201;
    }
};

// The log10 band energies of frame t, in double, written from the
// definitions: periodic Hann window, reflected start, a plain DFT.
// Mode 0 reflects the start about sample 0 (in[-k]); 1 repeats sample 0
// (in[-k - 1]) and 2 pads with zeros, for negative controls.
std::vector<double> ref_frame(const std::vector<float> &x, int t, const std::vector<float> &bank, int bands,
                              int bins, int mode = 0) {
    // Signed, because k below runs negative for the first frames and is compared with n.
    const long n = (long)x.size();
    std::vector<double> frame(400);
    for (int j = 0; j < 400; j++) {
        // Frame t covers samples 160t - 200 to 160t + 199: -200 to 199 for t = 0, -40 to 359 for t
        // = 1. From t = 2 on no index is negative.
        const long k = 160L * t - 200 + j;
        double s = 0;
        // s stays 0 past the end of the input, and also where the input is too short to supply a
        // reflected sample.
        if (k >= 0 && k < n) s = x[(size_t)k];
        if (k < 0 && mode == 0 && -k < n) s = x[(size_t)-k];
        if (k < 0 && mode == 1 && -k - 1 < n) s = x[(size_t)(-k - 1)];
        // Dividing by 400 and not 399 makes the window periodic: it is 0 at j = 0, 1 at j = 200,
        // and does not come back to 0 at j = 399.
        frame[j] = s * 0.5 * (1 - cos(2 * kPi * j / 400));
    }
    // The tables are built on the first call and reused by later ones. The plain transform costs
    // 400 products per bin, so computing cos and sin each time would make the long tests slow.
    static std::vector<double> cs, sn;
    if (cs.empty()) {
        for (int r = 0; r < 400; r++) {
            cs.push_back(cos(2 * kPi * r / 400));
            sn.push_back(sin(2 * kPi * r / 400));
        }
    }
    std::vector<double> p(bins);
    for (int b = 0; b < bins; b++) {
        double re = 0, im = 0;
        for (int j = 0; j < 400; j++) {
            // The angle repeats after 400 steps, so b * j can be reduced modulo 400 to index the
            // table. For b = 25, j = 20 the product 500 reads entry 100, a quarter turn.
            re += frame[j] * cs[(size_t)(b * j % 400)];
            im -= frame[j] * sn[(size_t)(b * j % 400)];
        }
        p[b] = re * re + im * im;
    }
    std::vector<double> out(bands);
    for (int m = 0; m < bands; m++) {
        double e = 0;
        // The bank is stored row by row, one row of bins weights per band. A wrong bins value
        // would shift each later row.
        for (int b = 0; b < bins; b++) e += (double)bank[(size_t)m * bins + b] * p[b];
        // The clamp keeps log10 away from zero: an empty band gives exactly -10.
        out[m] = log10(std::max(e, 1e-10));
    }
    return out;
}

// Returns the spectrogram laid out band by band, 3000 frames each, so band m at frame t is out[m *
// 3000 + t]. At 160 samples a frame this is 480000 samples, or 30 seconds. The fill of 99 makes an
// entry the code never writes stand out.
std::vector<float> mel_of(const whisper_model *m, const std::vector<float> &x) {
    std::vector<float> out((size_t)m->mel_bands * 3000, 99.0f);
    EXPECT_EQ(orvex_whisper_mel(m, x.data(), x.size(), out.data()), 0);
    return out;
}

}  // namespace

TEST(WavLoad, Table) {
    // One row of the table. make runs inside the loop, while the captured sample vectors still
    // live. err may hold "{P}" for the path; want is ignored when err is set.
    struct Case {
        const char *label;
        std::function<std::vector<uint8_t>()> make;
        const char *err;                 // nullptr: loads
        std::vector<float> want;         // the samples when it loads
    };
    const std::vector<int16_t> mono = {0, 1, -1, 32767, -32768, 12345, -20000};
    const std::vector<int16_t> stereo = {100, 300, -32768, 32767, 5, -6, 32767, 32767};
    std::vector<float> stereo_mean;
    // The mean of two samples over 32768 is their sum over 65536, exact in float too. The pair
    // 100, 300 gives 400 / 65536; -32768 with 32767 gives -1 / 65536, which an integer mean would
    // lose.
    for (size_t i = 0; i < stereo.size(); i += 2)
        stereo_mean.push_back((float)(((double)stereo[i] + stereo[i + 1]) / 65536.0));
    // A row with a null err and an empty want expects a non-null result with count 0. Nine
    // channels, fewer samples than channels, empty data and a lone 32 kHz sample are such
    // successes, not errors.
    const Case cases[] = {
        {"mono 16 kHz", [&] { return WavWriter::pcm16(16000, 1, mono).bytes(); }, nullptr, scaled(mono)},
        {"stereo mean", [&] { return WavWriter::pcm16(16000, 2, stereo).bytes(); }, nullptr, stereo_mean},
        {"odd chunk before fmt",
         [&] {
             WavWriter w;
             // A body of five bytes. RIFF puts a pad byte after an odd body, so a reader that adds
             // only the stated size would look for the fmt header one byte early.
             w.chunk("LIST", {'I', 'N', 'F', 'O', 'x'});
             w.fmt(1, 1, 16000, 16);
             w.data16(mono);
             return w.bytes();
         },
         nullptr, scaled(mono)},
        {"chunks between fmt and data",
         [&] {
             WavWriter w;
             w.fmt(1, 1, 16000, 16);
             // An odd chunk and then an empty one: the walk has to step over the pad byte, and
             // still move on by the 8 header bytes when the size is 0.
             w.chunk("fact", {1, 2, 3});
             w.chunk("junk", {});
             w.data16(mono);
             return w.bytes();
         },
         nullptr, scaled(mono)},
        {"fmt of 18 bytes",
         [&] {
             WavWriter w;
             w.fmt(1, 1, 16000, 16, 2);
             w.data16(mono);
             return w.bytes();
         },
         nullptr, scaled(mono)},
        {"later fmt replaces earlier",
         [&] {
             WavWriter w;
             // This format would be refused for its 8 bits, so the row passes only if the fmt
             // nearest before the data decides and the check waits until the data is reached.
             w.fmt(1, 2, 8000, 8);
             w.fmt(1, 1, 16000, 16);
             w.data16(mono);
             return w.bytes();
         },
         nullptr, scaled(mono)},
        {"data size beyond the file",
         [&] {
             WavWriter w = WavWriter::pcm16(16000, 1, mono);
             // Index 1 is the data chunk, after fmt. With size_given the header carries the stated
             // size instead of the body's length, and the loader is expected to take just the
             // bytes that are there.
             w.chunks[1].size_given = true;
             w.chunks[1].size = 1000000;
             return w.bytes();
         },
         nullptr, scaled(mono)},
        {"data size 4 GiB",
         [&] {
             WavWriter w = WavWriter::pcm16(16000, 1, mono);
             w.chunks[1].size_given = true;
             // The largest size a header can state. Adding even the 8 header bytes to it wraps in
             // 32 bits, so clipping to the file's end needs wider arithmetic or a comparison
             // against the bytes left.
             w.chunks[1].size = 0xffffffffu;
             return w.bytes();
         },
         nullptr, scaled(mono)},
        {"half a sample at the end",
         [&] {
             WavWriter w = WavWriter::pcm16(16000, 1, mono);
             // Fifteen bytes of data hold seven samples; the extra byte is dropped and must not
             // become an eighth sample.
             w.chunks[1].body.push_back(0x7f);
             return w.bytes();
         },
         nullptr, scaled(mono)},
        {"stereo with a lone sample at the end",
         [&] {
             std::vector<int16_t> s = stereo;
             // Nine values in two channels make four whole frames. The lone 999 has no partner and
             // is dropped, not averaged with something past the end.
             s.push_back(999);
             return WavWriter::pcm16(16000, 2, s).bytes();
         },
         nullptr, stereo_mean},
        {"9 channels", [&] { return WavWriter::pcm16(16000, 9, ramp16(90, 7)).bytes(); }, nullptr, {}},
        {"fewer samples than channels", [&] { return WavWriter::pcm16(16000, 3, {5, 6}).bytes(); }, nullptr, {}},
        {"empty data", [&] { return WavWriter::pcm16(16000, 1, {}).bytes(); }, nullptr, {}},
        {"empty data at 8 kHz", [&] { return WavWriter::pcm16(8000, 1, {}).bytes(); }, nullptr, {}},
        {"one sample at 32 kHz", [&] { return WavWriter::pcm16(32000, 1, {77}).bytes(); }, nullptr, {}},
        {"8-bit",
         [&] {
             WavWriter w;
             w.fmt(1, 1, 16000, 8);
             w.chunk("data", {1, 2, 3, 4});
             return w.bytes();
         },
         "{P} is format 1 at 8 bits; this reads 16 bit PCM", {}},
        {"WAVE_FORMAT_EXTENSIBLE",
         [&] {
             WavWriter w;
             // 0xfffe is 65534 in the message. The bit depth is 16 as wanted, so it is the format
             // tag that refuses this file.
             w.fmt(0xfffe, 2, 16000, 16, 24);
             w.data16(stereo);
             return w.bytes();
         },
         "{P} is format 65534 at 16 bits; this reads 16 bit PCM", {}},
        {"float samples",
         [&] {
             WavWriter w;
             // Format 3 is IEEE float, so here both the tag and the depth differ from 16 bit PCM.
             w.fmt(3, 1, 16000, 32);
             w.chunk("data", std::vector<uint8_t>(16, 0));
             return w.bytes();
         },
         "{P} is format 3 at 32 bits; this reads 16 bit PCM", {}},
        {"data before fmt",
         [&] {
             WavWriter w;
             // Chunks are taken in file order: when the data comes up no format is known yet, and
             // the later fmt does not bring it back.
             w.data16(mono);
             w.fmt(1, 1, 16000, 16);
             return w.bytes();
         },
         "{P} has no usable data chunk", {}},
        {"no data chunk",
         [&] {
             WavWriter w;
             w.fmt(1, 1, 16000, 16);
             return w.bytes();
         },
         "{P} has no usable data chunk", {}},
        {"fmt of 14 bytes",
         [&] {
             WavWriter w;
             // The fields run up to the block size: format 1, one channel, 0x3e80 = 16000 Hz. The
             // two bytes with the bits per sample are left out, so the chunk cannot be used.
             w.chunk("fmt ", {1, 0, 1, 0, 0x80, 0x3e, 0, 0, 0, 0, 0, 0, 2, 0});
             w.data16(mono);
             return w.bytes();
         },
         "{P} has no usable data chunk", {}},
        {"fmt cut by the end of the file",
         [&] {
             std::vector<uint8_t> b = WavWriter::pcm16(16000, 1, {}).bytes();
             // Keeps the 12-byte file header, the 8-byte chunk header and 10 of the 16 bytes of
             // fmt, so reading the fields in full would run past the 30 bytes of the file.
             b.resize(12 + 8 + 10);
             return b;
         },
         "{P} has no usable data chunk", {}},
        {"zero channels",
         [&] {
             WavWriter w;
             // Zero channels would become a divisor when samples are grouped into frames, so such
             // a fmt has to be refused before the data is used.
             w.fmt(1, 0, 16000, 16);
             w.data16(mono);
             return w.bytes();
         },
         "{P} has no usable data chunk", {}},
        {"zero rate",
         [&] {
             WavWriter w;
             // Zero gets the general message, unlike 999 Hz below, which is refused by name as too
             // low.
             w.fmt(1, 1, 0, 16);
             w.data16(mono);
             return w.bytes();
         },
         "{P} has no usable data chunk", {}},
        {"rate 999", [&] { return WavWriter::pcm16(999, 1, mono).bytes(); },
         "{P} has a sample rate of 999 Hz; this reads 1000 Hz and above", {}},
        {"huge chunk before fmt",
         [&] {
             WavWriter w;
             w.chunk("LIST", {1, 2});
             w.chunks[0].size_given = true;
             // The chunk body starts at offset 20, and 20 + 0xfffffff0 wraps to 4 in 32 bits: a
             // narrow offset would send the walk backwards. The expected result is that the walk
             // ends there and the chunks after it are not found.
             w.chunks[0].size = 0xfffffff0u;
             w.fmt(1, 1, 16000, 16);
             w.data16(mono);
             return w.bytes();
         },
         "{P} has no usable data chunk", {}},
        {"RIFX", [&] {
             WavWriter w = WavWriter::pcm16(16000, 1, mono);
             // RIFX is the big-endian form of the container; its tag alone is enough to refuse it.
             w.riff = "RIFX";
             return w.bytes();
         }, "{P} is not a RIFF/WAVE file", {}},
        {"AVI", [&] {
             WavWriter w = WavWriter::pcm16(16000, 1, mono);
             w.wave = "AVI ";
             return w.bytes();
         }, "{P} is not a RIFF/WAVE file", {}},
        {"eleven bytes", [&] { return std::vector<uint8_t>{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V'}; },
         "{P} is not a RIFF/WAVE file", {}},
        {"empty file", [&] { return std::vector<uint8_t>{}; }, "{P} is not a RIFF/WAVE file", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string path;
        const Loaded r = load_bytes(c.make(), &path);
        if (c.err) {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.err, subst(c.err, path));
            continue;
        }
        // A fatal check: the loop below indexes both vectors, so it must not run after a failed
        // load or a differing count.
        ASSERT_TRUE(r.ok) << r.err;
        ASSERT_EQ(r.samples.size(), c.want.size());
        // Exact equality is fair here, because the expected values have no rounding in float.
        for (size_t i = 0; i < c.want.size(); i++) EXPECT_EQ(r.samples[i], c.want[i]) << i;
    }
}

TEST(WavLoad, MissingFileAndErrorBuffers) {
    // Nothing is written under this name, so opening the file is what fails.
    const std::string path = temp_dir() + "/none.wav";
    Loaded r = load(path);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, path + " will not open");

    // A short buffer holds the start of the text; no buffer is allowed.
    const std::string bad = write_temp("bad.wav", std::string("RIFX...."));
    char small[8];
    size_t count = 7;
    EXPECT_EQ(orvex_wav_load(bad.c_str(), &count, small, sizeof small), nullptr);
    // The message begins with the path, so the 8-byte buffer must hold the path's first 7
    // characters and a terminator. This relies on the path being at least that long.
    EXPECT_EQ(std::string(small), bad.substr(0, 7));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(orvex_wav_load(bad.c_str(), &count, nullptr, 0), nullptr);
    const std::string good = write_temp("good.wav", WavWriter::pcm16(16000, 1, {1, 2}).bytes());
    // The count pointer may be null as well; the caller then learns only whether the load worked.
    float *x = orvex_wav_load(good.c_str(), nullptr, nullptr, 0);
    ASSERT_NE(x, nullptr);
    free(x);
}

// Linear resampling: an 8 kHz file of N frames gives 2N samples, the odd
// ones halfway between their neighbours and the last one held.
TEST(WavLoad, Resampling) {
    const std::vector<int16_t> in = ramp16(50, 97);
    std::string path;
    Loaded r = load_bytes(WavWriter::pcm16(8000, 1, in).bytes(), &path);
    ASSERT_TRUE(r.ok) << r.err;
    // 50 frames x 16000 / 8000.
    ASSERT_EQ(r.samples.size(), 100u);
    const std::vector<float> s = scaled(in);
    for (size_t i = 0; i < 50; i++) {
        // Even outputs fall right on an input frame, so the interpolation weight is 0 and the
        // value must come through unchanged.
        EXPECT_EQ(r.samples[2 * i], s[i]) << i;
        // The first odd output lies between -3000 and -2903 and is -2951.5 / 32768. After the last
        // frame there is no neighbour, so that frame stands in for it.
        const float next = i + 1 < 50 ? s[i + 1] : s[49];
        EXPECT_NEAR(r.samples[2 * i + 1], 0.5 * s[i] + 0.5 * next, 1e-7) << i;
    }
    EXPECT_EQ(r.samples.back(), s.back());

    // Other rates against a double-precision interpolation.
    struct Rate { uint32_t rate; uint16_t channels; };
    // The set goes both up and down in rate, includes 1000 Hz, the lowest rate accepted, and has
    // files with two and three channels. 44100 gives a whole 160 samples; 96000 gives 73.5, where
    // the count has to be cut.
    for (const Rate &c : {Rate{44100, 1}, Rate{22050, 2}, Rate{48000, 1}, Rate{11025, 1}, Rate{1000, 1},
                          Rate{96000, 3}}) {
        SCOPED_TRACE(c.rate);
        const size_t frames = 441;
        const std::vector<int16_t> raw = ramp16(frames * c.channels, 13, -2500);
        // The channels are averaged first and the mean is interpolated. Both steps are linear, so
        // the order does not change the exact result.
        std::vector<double> mono(frames);
        for (size_t f = 0; f < frames; f++) {
            double sum = 0;
            for (size_t ch = 0; ch < c.channels; ch++) sum += raw[f * c.channels + ch] / 32768.0;
            mono[f] = sum / c.channels;
        }
        r = load_bytes(WavWriter::pcm16(c.rate, c.channels, raw).bytes(), &path);
        ASSERT_TRUE(r.ok) << r.err;
        const double ratio = 16000.0 / c.rate;
        const double exact = frames * ratio;
        EXPECT_NEAR((double)r.samples.size(), exact, 1.0);
        // The count may fall short by part of a sample but must not exceed the exact length; the
        // 1e-9 covers rounding in the ratio.
        EXPECT_LE((double)r.samples.size(), exact + 1e-9);
        for (size_t i = 0; i < r.samples.size(); i++) {
            // Output i sits at t input frames. At 44100 Hz output 1 is at 2.75625, so it takes
            // 0.24375 of frame 2 and 0.75625 of frame 3.
            const double t = i / ratio;
            const size_t k = std::min((size_t)t, frames - 1);
            // Holds the last frame when t falls after it, as in the 8 kHz case.
            const size_t k1 = std::min(k + 1, frames - 1);
            const double want = (1 - (t - k)) * mono[k] + (t - k) * mono[k1];
            EXPECT_NEAR(r.samples[i], want, 2e-6) << i;
        }
    }
}

TEST(WhisperFft, AgainstNaiveDft) {
    uint64_t s = 12345;
    // The sizes include the halving chain 400, 200, 100, 50, 25, powers of two, odd lengths and 1,
    // so both even splits and lengths that cannot be halved are checked.
    for (int n : {1, 2, 3, 4, 5, 8, 25, 50, 100, 200, 400, 399, 16, 6}) {
        SCOPED_TRACE(n);
        std::vector<float> x(n);
        double scale = 0;
        for (int i = 0; i < n; i++) {
            // A linear congruential generator; unsigned overflow wraps by definition, so the
            // sequence is the same on each run. The high bits are used because the low ones repeat
            // with short periods.
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            x[i] = (float)((int)((s >> 33) % 20001) - 10000) / 10000.0f;
            // The sum of magnitudes is the most a bin can reach, so the tolerance below grows with
            // it and suits both n = 1 and n = 400.
            scale += fabs(x[i]);
        }
        // Real and imaginary parts alternate, for n bins and not just the lower half. The fill of
        // 123 reveals bins left unwritten.
        std::vector<float> out(2 * (size_t)n, 123.0f);
        ASSERT_EQ(orvex_whisper_fft(x.data(), n, out.data()), 0);
        for (int k = 0; k < n; k++) {
            double re = 0, im = 0;
            for (int j = 0; j < n; j++) {
                re += x[j] * cos(2 * kPi * j * k / n);
                im -= x[j] * sin(2 * kPi * j * k / n);
            }
            EXPECT_NEAR(out[2 * k], re, 2e-6 * scale + 1e-7) << k;
            EXPECT_NEAR(out[2 * k + 1], im, 2e-6 * scale + 1e-7) << k;
        }
    }
    float x[1] = {0}, out[2];
    // The sizes just outside 1 to 400 are refused. The arrays here hold one input and one bin, so
    // for 401 the refusal has to come before the data is touched.
    EXPECT_EQ(orvex_whisper_fft(x, 0, out), -1);
    EXPECT_EQ(orvex_whisper_fft(x, 401, out), -1);
}

// With no signal every band is log10(1e-10) = -10, the maximum too, so
// every value is (-10 + 4) / 4.
TEST(WhisperMel, SilenceIsMinusOnePointFive) {
    BankModel b;
    // No samples, one sample, and more than the 480000 that fit in 3000 frames, so the surplus has
    // to be ignored.
    for (size_t n : {(size_t)0, (size_t)1, (size_t)500000}) {
        SCOPED_TRACE(n);
        const std::vector<float> zeros(n, 0.0f);
        const std::vector<float> out = mel_of(&b.m, zeros);
        for (size_t i = 0; i < out.size(); i++) ASSERT_EQ(out[i], -1.5f) << i;
    }
    std::vector<float> out(80 * 3000, 7.0f);
    // A null sample pointer is taken as silence, even with a count of 99. The equal minimum and
    // maximum below prove that each of the 7.0 entries was replaced.
    ASSERT_EQ(orvex_whisper_mel(&b.m, nullptr, 99, out.data()), 0);
    EXPECT_EQ(*std::min_element(out.begin(), out.end()), -1.5f);
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), -1.5f);
}

// A one-second ramp: every frame that touches it (the first one reflected
// about sample 0, the last one running into the zeros after the end)
// against the double reference, and the silent frames after it at the
// floor.
TEST(WhisperMel, RampAgainstDoubleReference) {
    BankModel b;
    std::vector<float> x(16000);
    for (size_t i = 0; i < x.size(); i++) x[i] = -0.9f + 1.8f * (float)i / 16000.0f;
    const std::vector<float> out = mel_of(&b.m, x);

    // 16199 / 160 gives 101: frame 101 starts at sample 15960 and still reaches the ramp, while
    // frame 102 starts at 16120, beyond the last sample, 15999.
    const int last = (16000 + 199) / 160;  // the last frame that reaches a sample
    std::vector<std::vector<double>> ref;
    // Starts at -10 because the silent frames take part in the maximum too.
    double top = -10;
    for (int t = 0; t <= last; t++) {
        ref.push_back(ref_frame(x, t, b.bank, 80, 201));
        for (double v : ref.back()) top = std::max(top, v);
    }
    // Values more than 8 below the maximum are raised to that floor, then shifted and scaled. The
    // result therefore spans at most 8 / 4 = 2.
    auto norm = [&](double v) { return (std::max(v, top - 8) + 4) / 4; };
    double worst = 0;
    for (int t = 0; t <= last; t++)
        for (int m = 0; m < 80; m++) {
            const double d = fabs(out[(size_t)m * 3000 + t] - norm(ref[t][m]));
            worst = std::max(worst, d);
            ASSERT_LT(d, 2e-3) << "frame " << t << " band " << m;
        }
    EXPECT_LT(worst, 2e-3);
    // The frames of the ramp's two ends are not at the floor everywhere.
    int above = 0;
    // norm(-100) is the floor itself, since the clamp replaces -100 by top - 8. Counting bands
    // clearly above it shows that the comparison was not just floor against floor.
    for (int m = 0; m < 80; m++) above += out[(size_t)m * 3000] > norm(-100) + 0.01f;
    EXPECT_GE(above, 8);
    // The last frame of band 0, far past the ramp, stands for silence. The later entries must
    // equal it exactly, not just nearly.
    const float floor_v = out[2999];
    EXPECT_NEAR(floor_v, norm(-10), 1e-4);
    for (int t = last + 1; t < 3000; t++)
        for (int m = 0; m < 80; m++) ASSERT_EQ(out[(size_t)m * 3000 + t], floor_v) << t << " " << m;
    // The largest value is the maximum's image, (M + 4) / 4.
    EXPECT_NEAR(*std::max_element(out.begin(), out.end()), (top + 4) / 4, 1e-3);
}

// Frame 0 is centred on sample 0: its left half is samples 200 down to 1,
// not a copy that repeats sample 0 and not zeros.
TEST(WhisperMel, FirstFrameReflectsWithoutRepeating) {
    BankModel b;
    std::vector<float> x(1000);
    uint64_t s = 7;
    for (size_t i = 0; i < x.size(); i++) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // Noise, because neighbouring samples differ strongly: shifting the reflection by one
        // sample then changes the bands enough to see.
        x[i] = (float)((int)((s >> 33) % 2001) - 1000) / 1500.0f;
    }
    const std::vector<float> out = mel_of(&b.m, x);
    // 1199 / 160 gives 7. The maximum is taken over frames 0 to 7, since it sets the floor for
    // frame 0 as well.
    const int last = (1000 + 199) / 160;
    double top = -10;
    for (int t = 0; t <= last; t++)
        for (double v : ref_frame(x, t, b.bank, 80, 201)) top = std::max(top, v);
    auto norm = [&](double v) { return (std::max(v, top - 8) + 4) / 4; };
    const std::vector<double> r0 = ref_frame(x, 0, b.bank, 80, 201);
    for (int m = 0; m < 80; m++) EXPECT_NEAR(out[(size_t)m * 3000], norm(r0[m]), 2e-3) << m;

    // The other readings of the start (repeating sample 0, or zeros) give
    // clearly other values.
    for (int mode : {1, 2}) {
        const std::vector<double> alt = ref_frame(x, 0, b.bank, 80, 201, mode);
        double diff = 0;
        // The largest gap over the bands must exceed 0.02, ten times the tolerance above, so the
        // check on frame 0 really tells the three readings apart.
        for (int m = 0; m < 80; m++) diff = std::max(diff, fabs(out[(size_t)m * 3000] - norm(alt[m])));
        EXPECT_GT(diff, 0.02) << mode;
    }
}

// A bank of one-hot rows picks single power bins out: a tone's bin stands
// out, its mirror image in the upper half of the 400 bins equals it, and a
// bank with fewer columns than the frame's bins works.
TEST(WhisperMel, OneHotBankFindsATone) {
    whisper_model m;
    memset(&m, 0, sizeof m);
    // Bin 375 is 400 - 25, the mirror of the tone's bin; 24 and 26 are its neighbours; 100 and 0
    // lie far away.
    const int picks[] = {25, 375, 24, 26, 100, 0};
    std::vector<float> bank(6 * 400, 0.0f);
    for (int r = 0; r < 6; r++) bank[(size_t)r * 400 + picks[r]] = 1.0f;
    m.filters = bank.data();
    m.mel_bands = m.n_mels = 6;
    // All 400 bins, not the usual 201, so the upper half must be filled in for the mirror row to
    // read the right power.
    m.fft_bins = 400;
    std::vector<float> x(480000);
    for (size_t i = 0; i < x.size(); i++) x[i] = 0.5f * (float)sin(2 * kPi * 1000.0 * (double)i / 16000.0);
    std::vector<float> out((size_t)6 * 3000);
    ASSERT_EQ(orvex_whisper_mel(&m, x.data(), x.size(), out.data()), 0);
    // 1000 Hz is bin 25 of 400 at 16 kHz; a Hann window leaks into its
    // neighbours only.
    const size_t t = 1500;
    // The tone repeats every 16 samples and the hop of 160 is ten periods, so frames away from the
    // ends see the same wave. Frame 1500 is one of them.
    EXPECT_EQ(out[0 * 3000 + t], *std::max_element(out.begin(), out.end()));
    EXPECT_NEAR(out[1 * 3000 + t], out[0 * 3000 + t], 1e-5);
    // A Hann window gives each neighbour half the amplitude, a quarter of the power: log10(1/4) is
    // -0.6, about 0.15 lower after the division by 4.
    EXPECT_LT(out[2 * 3000 + t], out[0 * 3000 + t]);
    EXPECT_LT(out[3 * 3000 + t], out[0 * 3000 + t]);
    // The far bins hold almost no power, so they lie close to the floor, some 2 below the tone,
    // and the margin of 0.5 is wide.
    EXPECT_LT(out[4 * 3000 + t], out[2 * 3000 + t] - 0.5f);
    EXPECT_LT(out[5 * 3000 + t], out[2 * 3000 + t] - 0.5f);

    // The same array is now read as 3 rows of 30. Of its first 90 entries only index 25 is set, so
    // row 0 still picks the tone and rows 1 and 2 are empty, which must give the floor and not an
    // infinity.
    m.mel_bands = m.n_mels = 3;
    m.fft_bins = 30;
    std::vector<float> small((size_t)3 * 3000, 5.0f);
    ASSERT_EQ(orvex_whisper_mel(&m, x.data(), x.size(), small.data()), 0);
    for (float v : small) EXPECT_TRUE(std::isfinite(v));
}

TEST(WhisperMel, RefusesAnUnusableBank) {
    BankModel b;
    std::vector<float> out(80 * 3000);
    // Each case starts from a fresh copy of the good record, so a refusal can come only from the
    // one field changed.
    whisper_model m = b.m;
    // One more column than the frame has bins.
    m.fft_bins = 401;
    EXPECT_EQ(orvex_whisper_mel(&m, nullptr, 0, out.data()), -1);
    m = b.m;
    m.filters = nullptr;
    EXPECT_EQ(orvex_whisper_mel(&m, nullptr, 0, out.data()), -1);
    m = b.m;
    m.mel_bands = 0;
    EXPECT_EQ(orvex_whisper_mel(&m, nullptr, 0, out.data()), -1);
    EXPECT_EQ(orvex_whisper_mel(&b.m, nullptr, 0, nullptr), -1);
    EXPECT_EQ(orvex_whisper_mel(nullptr, nullptr, 0, out.data()), -1);
}

// The frames are split over the pool; the result must not depend on how.
TEST(WhisperMel, SameAtEveryThreadCount) {
    // The test plays two parts: the parent starts this same test again as child processes, and
    // each child takes this branch. That gives every thread count a fresh process with its own
    // pool.
    if (in_child()) {
        const int want = atoi(getenv("ORVEX_THREADS"));
        // The count of 0 leaves the choice to ORVEX_THREADS; the assertion after it makes sure the
        // child really runs with the number asked for.
        orvex_threads_start(0);
        ASSERT_EQ(orvex_threads(), want);
        BankModel b;
        // Longer than the 480000 samples used, so each of the 3000 frames has real work and none
        // is silent.
        std::vector<float> x(481000);
        uint64_t s = 99;
        for (size_t i = 0; i < x.size(); i++) {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            x[i] = 0.3f * sinf((float)i * 0.01f) + (float)((int)((s >> 33) % 2001) - 1000) / 5000.0f;
        }
        const std::vector<float> out = mel_of(&b.m, x);
        // The result goes to the parent as raw floats in a file, so no digits are lost in
        // printing.
        FILE *f = fopen(getenv("ORVEX_TEST_MEL_OUT"), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(out.data(), 4, out.size(), f), out.size());
        fclose(f);
        return;
    }
    std::vector<std::string> results;
    for (const char *n : {"1", "8", "3"}) {
        const std::string path = temp_dir() + "/mel_" + n + ".bin";
        // The name must match this TEST exactly, or the child would not run this branch.
        RunResult r = run_self("WhisperMel.SameAtEveryThreadCount",
                               {{"ORVEX_THREADS", n}, {"ORVEX_TEST_MEL_OUT", path}});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        FILE *f = fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::string bytes;
        char buf[65536];
        size_t got;
        while ((got = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, got);
        fclose(f);
        // 960000 bytes. Without this check, short or empty files could compare equal and prove
        // nothing.
        ASSERT_EQ(bytes.size(), 80u * 3000 * 4);
        results.push_back(bytes);
    }
    // Compared byte by byte, so even a last-bit difference counts. EXPECT_TRUE keeps a failure
    // from printing both blobs.
    EXPECT_TRUE(results[0] == results[1]);
    EXPECT_TRUE(results[0] == results[2]);
}

TEST(WhisperStages, ReadOnceAtTheFirstSpectrogram) {
    if (in_child()) {
        // -1 means the variable has not been looked at. This holds only in a new process, which is
        // why the test runs itself again.
        EXPECT_EQ(wstage_on, -1);
        BankModel b;
        mel_of(&b.m, std::vector<float>(1000, 0.25f));
        const bool on = getenv("ORVEX_STAGES") && getenv("ORVEX_STAGES")[0] == '1';
        EXPECT_EQ(wstage_on, on ? 1 : 0);
        if (on) {
            EXPECT_GT(wstage_ms[WSTAGE_MEL], 0.0);
        } else {
            EXPECT_EQ(wstage_ms[WSTAGE_MEL], 0.0);
        }
        // Starts at 1 to leave out the spectrogram's own entry; computing a spectrogram must not
        // charge time to another stage.
        for (int i = 1; i < WSTAGE_COUNT; i++) EXPECT_EQ(wstage_ms[i], 0.0);
        // Later changes of the variable are not seen.
        setenv("ORVEX_STAGES", on ? "0" : "1", 1);
        mel_of(&b.m, std::vector<float>(10, 0.25f));
        EXPECT_EQ(wstage_on, on ? 1 : 0);
        return;
    }
    for (const char *v : {"1", ORVEX_UNSET}) {
        SCOPED_TRACE(v);
        RunResult r = run_self("WhisperStages.ReadOnceAtTheFirstSpectrogram", {{"ORVEX_STAGES", v}});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
}

TEST(WhisperStages, Report) {
    // The table is global to the process, so it is saved here and put back at the end for tests
    // that run later.
    double saved[WSTAGE_COUNT];
    memcpy(saved, wstage_ms, sizeof saved);
    auto text = [] {
        char *buf = nullptr;
        size_t len = 0;
        FILE *f = open_memstream(&buf, &len);
        orvex_whisper_stages(f);
        // The buffer and length of a memory stream are settled by the close, so the string is
        // built after it, and the buffer is then the caller's to free.
        fclose(f);
        std::string s(buf, len);
        free(buf);
        return s;
    };
    memset(wstage_ms, 0, sizeof wstage_ms);
    // With a total of zero nothing is printed, which also avoids dividing by it for the
    // percentages.
    EXPECT_EQ(text(), "");
    // The three values add up to 1500 ms, the 1.5 s of the heading. 499.6 prints as 500 but its
    // share is 499.6 / 1500 = 33.3%; 0.4 ms rounds to 0 and still keeps its line.
    wstage_ms[WSTAGE_MEL] = 1000;
    wstage_ms[WSTAGE_GELU] = 499.6;
    wstage_ms[WSTAGE_DECODER] = 0.4;
    EXPECT_EQ(text(),
              "orvex whisper: 1.5 s accounted for\n"
              "  mel spectrogram            1000 ms   66.7%\n"
              "  the two convolutions          0 ms    0.0%\n"
              "  q k v                         0 ms    0.0%\n"
              "  attention                     0 ms    0.0%\n"
              "  out proj                      0 ms    0.0%\n"
              "  feed forward matmuls          0 ms    0.0%\n"
              "  gelu                        500 ms   33.3%\n"
              "  layernorms                    0 ms    0.0%\n"
              "  the decoder                   0 ms    0.0%\n");
    memcpy(wstage_ms, saved, sizeof saved);
}

// The writer's filter bank: triangles of unit area on the mel scale.
TEST(WhisperWriterBank, TrianglesOfUnitArea) {
    const std::vector<float> bank = mel_filter_bank(80, 201);
    ASSERT_EQ(bank.size(), 80u * 201);
    int prev_peak = -1;
    for (int m = 0; m < 80; m++) {
        const float *row = &bank[(size_t)m * 201];
        double sum = 0;
        int peak = 0, nonzero = 0;
        for (int b = 0; b < 201; b++) {
            EXPECT_GE(row[b], 0.0f);
            sum += row[b];
            nonzero += row[b] > 0;
            // The strict comparison keeps the first of equal peaks, so the falling check below
            // also accepts a flat top.
            if (row[b] > row[peak]) peak = b;
        }
        EXPECT_GT(nonzero, 0) << m;
        // Equal peaks are allowed: the lowest bands are narrower than the 40 Hz between bins, so
        // two may peak at the same one.
        EXPECT_GE(peak, prev_peak) << m;
        prev_peak = peak;
        // 40 Hz between bins: the sampled area is close to 1, closer once a
        // band spans several bins.
        EXPECT_NEAR(sum * 40.0, 1.0, m >= 50 ? 0.02 : 0.1) << m;
        // Rising then falling.
        for (int b = 1; b <= peak; b++) EXPECT_GE(row[b], row[b - 1]) << m;
        for (int b = peak + 1; b < 201; b++) EXPECT_LE(row[b], row[b - 1]) << m;
    }
    // The first band rises from 0 Hz and peaks at bin 1 (40 Hz, past its
    // top at 37.2 Hz): (74.5 - 40) / 37.2 x 2 / 74.5; the last ends at 8 kHz.
    EXPECT_NEAR(bank[1], 0.0248626, 1e-6);
    // Bin 2 is 80 Hz, past the band's upper edge of 74.5 Hz.
    EXPECT_EQ(bank[2], 0.0f);
    EXPECT_EQ(bank[0], 0.0f);
    EXPECT_GT(bank[1], 0.0f);
    // Bin 200 is exactly 8000 Hz, the foot of the last triangle, so its weight is 0, while bin 199
    // at 7960 Hz still lies inside.
    EXPECT_EQ(bank[(size_t)79 * 201 + 200], 0.0f);
    EXPECT_GT(bank[(size_t)79 * 201 + 199], 0.0f);
}

// A recording of speech made with espeak-ng and resampled to 16 kHz mono
// 16-bit by sox (tests/data/speech_fox_16k.wav, "The quick brown fox jumps
// over the lazy dog.").
TEST(WhisperRealAudio, SpeechRecording) {
    const std::string path = source_dir() + "/data/speech_fox_16k.wav";
    Loaded r = load(path);
    ASSERT_TRUE(r.ok) << r.err;
    // About 2.8 seconds. The file is already at 16 kHz, so the count must match exactly and the
    // resampler plays no part.
    ASSERT_EQ(r.samples.size(), 44555u);
    double sq = 0, peak = 0;
    for (float v : r.samples) {
        ASSERT_GE(v, -1.0f);
        // The upper bound is strict because the largest sample, 32767 / 32768, is below 1, while
        // -32768 gives exactly -1.
        ASSERT_LT(v, 1.0f);
        sq += (double)v * v;
        peak = std::max(peak, (double)fabsf(v));
    }
    // sox's own measure of the file: RMS 0.0959, peak 0.809.
    EXPECT_NEAR(sqrt(sq / r.samples.size()), 0.0959, 0.001);
    EXPECT_NEAR(peak, 0.809, 0.001);

    BankModel b;
    const std::vector<float> out = mel_of(&b.m, r.samples);
    const float hi = *std::max_element(out.begin(), out.end());
    const float lo = *std::min_element(out.begin(), out.end());
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
    // The clamp at 8 below the maximum becomes 2 after the division by 4; the small extra allows
    // for float rounding.
    EXPECT_LE(hi - lo, 2.0f + 1e-5f);
    EXPECT_GT(hi - lo, 1.0f);
    EXPECT_GT(hi, 0.0f);
    EXPECT_LT(hi, 3.0f);
    // After the speech ends every frame sits at the floor.
    const int end = (44555 + 199) / 160 + 1;
    // end is 44754 / 160 + 1 = 280. Frame 279 still reaches the last samples; frame 280 starts at
    // 44600, after sample 44554, so from there on the input is zeros.
    for (int t = end; t < 3000; t++)
        for (int m = 0; m < 80; m++) ASSERT_EQ(out[(size_t)m * 3000 + t], lo) << t << " " << m;
    // The speech frames carry energy: in most of them the loudest band is
    // well above the floor, and the low bands (voice) beat the top ones.
    int loud = 0;
    double low = 0, top = 0;
    // Stops before frame 279, which is partly zeros.
    for (int t = 0; t < end - 1; t++) {
        float best = lo;
        for (int m = 0; m < 80; m++) best = std::max(best, out[(size_t)m * 3000 + t]);
        // A step of 1.0 is four powers of ten in energy, half of the whole range above the floor.
        loud += best > lo + 1.0f;
        for (int m = 0; m < 20; m++) low += out[(size_t)m * 3000 + t];
        for (int m = 60; m < 80; m++) top += out[(size_t)m * 3000 + t];
    }
    EXPECT_GT(loud, (end - 1) / 2);
    EXPECT_GT(low, top);

    // A few frames against the double reference.
    double mx = -10;
    // The reference is computed for all 280 frames although five are compared, because the floor
    // depends on the maximum over the whole recording.
    std::vector<std::vector<double>> ref(end);
    for (int t = 0; t < end; t++) {
        ref[t] = ref_frame(r.samples, t, b.bank, 80, 201);
        for (double v : ref[t]) mx = std::max(mx, v);
    }
    // Two reflected frames at the start, two inside the speech, and the last one, which runs into
    // the zeros.
    for (int t : {0, 1, 100, 200, end - 1})
        for (int m = 0; m < 80; m++)
            EXPECT_NEAR(out[(size_t)m * 3000 + t], (std::max(ref[t][m], mx - 8) + 4) / 4, 2e-3) << t << " " << m;
}

// espeak-ng's own output is 22050 Hz: when the tool is installed, a fresh
// recording loads through the resampler with the count the rate gives.
TEST(WhisperRealAudio, FreshEspeakRecording) {
    if (under_emulator() || access("/usr/bin/espeak-ng", X_OK) != 0) GTEST_SKIP() << "espeak-ng is not installed";
    const std::string path = temp_dir() + "/espeak.wav";
    RunResult g = run_program({"/usr/bin/espeak-ng", "-w", path, "Testing one two three."});
    ASSERT_EQ(g.status, 0) << g.err;
    Loaded r = load(path);
    ASSERT_TRUE(r.ok) << r.err;
    // The data chunk of espeak-ng's file, read apart from the loader.
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> bytes;
    int c;
    while ((c = fgetc(f)) != EOF) bytes.push_back((uint8_t)c);
    fclose(f);
    // 44 bytes is the smallest usual header: 12 for the file, 24 for fmt and 8 for the data
    // chunk's own. The fixed offset below needs them.
    ASSERT_GT(bytes.size(), 44u);
    uint32_t rate;
    // The rate sits 4 bytes into the fmt body, at 12 + 8 + 4, provided fmt is the first chunk.
    // memcpy avoids an unaligned read and takes the bytes in host order, so this expects a
    // little-endian machine.
    memcpy(&rate, &bytes[24], 4);
    size_t data = 0;
    for (size_t p = 12; p + 8 <= bytes.size();) {
        uint32_t size;
        memcpy(&size, &bytes[p + 4], 4);
        if (memcmp(&bytes[p], "data", 4) == 0) {
            // The stated size is cut to the bytes in the file. The loop condition guarantees p + 8
            // is within it, so the subtraction cannot go below zero.
            data = std::min<size_t>(size, bytes.size() - p - 8);
            break;
        }
        p += 8 + size + (size & 1);
    }
    ASSERT_GT(data, 0u);
    // Two bytes a frame, which holds for one channel of 16 bits.
    const double frames = (double)(data / 2);
    // At 22050 Hz, 22050 frames should give 16000 samples; the slack of 1 covers the cut fraction.
    EXPECT_NEAR((double)r.samples.size(), frames * 16000.0 / rate, 1.0);
    BankModel b;
    const std::vector<float> out = mel_of(&b.m, r.samples);
    const float hi = *std::max_element(out.begin(), out.end());
    const float lo = *std::min_element(out.begin(), out.end());
    EXPECT_LE(hi - lo, 2.0f + 1e-5f);
    EXPECT_GT(hi - lo, 1.0f);
}

// Writers of whisper.cpp speech models and RIFF/WAVE files for the tests.
#include "support/whisper_writer.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "support/gguf_writer.h"

namespace orvex_test {

namespace {

// Shifts the low byte out first, so the output is little-endian whatever the host: the default
// magic 0x67676d6c goes out as 6c 6d 67 67.
void put_u32(std::vector<uint8_t> *o, uint32_t v) {
    for (int i = 0; i < 4; i++) o->push_back((uint8_t)(v >> (8 * i)));
}
void put_i32(std::vector<uint8_t> *o, int32_t v) { put_u32(o, (uint32_t)v); }
void put_u16(std::vector<uint8_t> *o, uint16_t v) {
    o->push_back((uint8_t)v);
    o->push_back((uint8_t)(v >> 8));
}
void put_f32(std::vector<uint8_t> *o, float f) {
    uint32_t u;
    // Copies the bit pattern; a plain cast would convert the value instead and turn 0.5 into 0.
    memcpy(&u, &f, 4);
    put_u32(o, u);
}

// The language markers of the speech vocabularies, in id order.
const char *const kLanguages[] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su",
};
const int kLanguageCount = (int)(sizeof kLanguages / sizeof kLanguages[0]);
// whisper_token_text places the task and timestamp markers after this list, so a lost or added
// entry would shift all their ids.
static_assert(sizeof kLanguages / sizeof kLanguages[0] == 99, "99 language markers");

// Linear below 1000 Hz at 200/3 Hz a mel, logarithmic above with 27 mels per factor of 6.4. The
// branches meet at 15 mel for 1000 Hz, and 6400 Hz gives 15 + 27 = 42.
double hz_to_mel(double f) {
    const double f_sp = 200.0 / 3.0, min_log_hz = 1000.0, min_log_mel = min_log_hz / f_sp;
    const double logstep = log(6.4) / 27.0;
    if (f >= min_log_hz) return min_log_mel + log(f / min_log_hz) / logstep;
    return f / f_sp;
}

// Exact inverse of hz_to_mel, so the constants of both must change together; 42 mel gives 6400 Hz
// again.
double mel_to_hz(double m) {
    const double f_sp = 200.0 / 3.0, min_log_hz = 1000.0, min_log_mel = min_log_hz / f_sp;
    const double logstep = log(6.4) / 27.0;
    if (m >= min_log_mel) return min_log_hz * exp(logstep * (m - min_log_mel));
    return f_sp * m;
}

uint64_t name_seed(const std::string &name) {
    uint64_t h = 1469598103934665603ull;
    // The multiplication wraps modulo 2^64 by design. Byte order matters, so names with the same
    // letters in another order get different seeds.
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
    return h;
}

// One block of 32 values as q8_0: an f16 scale, then 32 signed bytes.
void put_q8_0(std::vector<uint8_t> *o, const float *x) {
    float amax = 0;
    for (int i = 0; i < 32; i++) amax = fmaxf(amax, fabsf(x[i]));
    // The largest magnitude maps to 127 or -127. With amax 0.254 the scale is 0.002 and 0.1
    // becomes 50. An all-zero block takes id = 0, which avoids dividing by zero and stores 32 zero
    // bytes.
    const float d = amax / 127.0f, id = d > 0 ? 1.0f / d : 0.0f;
    put_u16(o, f32_to_f16(d));
    for (int i = 0; i < 32; i++) o->push_back((uint8_t)(int8_t)lrintf(x[i] * id));
}

// One block of 32 values as q5_1: f16 scale and minimum, the 32 fifth bits
// as a u32, then 16 bytes of low nibbles (value j low, value j + 16 high).
void put_q5_1(std::vector<uint8_t> *o, const float *x) {
    float lo = x[0], hi = x[0];
    for (int i = 1; i < 32; i++) {
        lo = fminf(lo, x[i]);
        hi = fmaxf(hi, x[i]);
    }
    // 31 steps span the block's range: lo = -1 and hi = 2.1 give d = 0.1, and the value 0 becomes
    // 10. In a constant block d and id are 0, so each code is 0 and the minimum alone carries the
    // value.
    const float d = (hi - lo) / 31.0f, id = d > 0 ? 1.0f / d : 0.0f;
    put_u16(o, f32_to_f16(d));
    put_u16(o, f32_to_f16(lo));
    uint8_t q[32];
    uint32_t qh = 0;
    for (int i = 0; i < 32; i++) {
        long v = lrintf((x[i] - lo) * id);
        q[i] = (uint8_t)(v < 0 ? 0 : v > 31 ? 31 : v);
        // Codes need 5 bits but a nibble holds 4. Code 21 (10101 in binary) sets bit i here and
        // leaves 5 for the nibble.
        qh |= (uint32_t)(q[i] >> 4) << i;
    }
    put_u32(o, qh);
    for (int j = 0; j < 16; j++) o->push_back((uint8_t)((q[j] & 15) | (q[j + 16] & 15) << 4));
}

std::vector<uint8_t> encode(int32_t type, const std::vector<float> &v) {
    std::vector<uint8_t> out;
    if (type == kWhisperQ8_0 || type == kWhisperQ5_1) {
        for (size_t i = 0; i < v.size(); i += 32) {
            float block[32] = {0};
            // Stops at the end of v and leaves the rest of the block zero: 40 values make two
            // blocks, the second with 8 values and 24 zeros.
            for (size_t j = 0; j < 32 && i + j < v.size(); j++) block[j] = v[i + j];
            if (type == kWhisperQ8_0) put_q8_0(&out, block);
            else put_q5_1(&out, block);
        }
    } else if (type == 0) {
        out.resize(v.size() * 4);
        memcpy(out.data(), v.data(), out.size());
    } else {
        // Type 1 and any type number the writer has no encoding for land here, so a record with an
        // unknown type still carries two bytes a value.
        out.reserve(v.size() * 2);
        for (float f : v) put_u16(&out, f32_to_f16(f));
    }
    return out;
}

// Multiplies in 64 bits so that two large 32-bit dims don't wrap. No dims give 1, and a zero dim
// gives 0.
uint64_t product(const std::vector<uint32_t> &dims) {
    uint64_t n = 1;
    for (uint32_t d : dims) n *= d;
    return n;
}

}  // namespace

std::vector<float> mel_filter_bank(int n_mels, int n_bins, double sample_rate) {
    // Negative sizes become 0 before the cast; cast directly they would ask for a huge allocation.
    std::vector<float> w((size_t)(n_mels > 0 ? n_mels : 0) * (size_t)(n_bins > 0 ? n_bins : 0), 0.0f);
    // One bin would make n_fft 0 and the division below meaningless, so the caller gets zeros of
    // the requested shape.
    if (n_mels <= 0 || n_bins < 2) return w;
    const int n_fft = 2 * (n_bins - 1);
    std::vector<double> fft_hz(n_bins), mel_hz(n_mels + 2);
    for (int b = 0; b < n_bins; b++) fft_hz[b] = sample_rate * b / n_fft;
    const double lo = hz_to_mel(0.0), hi = hz_to_mel(sample_rate / 2);
    // Band m rises from edge m to m + 1 and falls to m + 2, hence two more edges than bands. They
    // are evenly spaced in mel, not in Hz.
    for (int i = 0; i < n_mels + 2; i++) mel_hz[i] = mel_to_hz(lo + (hi - lo) * i / (n_mels + 1));
    for (int m = 0; m < n_mels; m++) {
        const double d0 = mel_hz[m + 1] - mel_hz[m], d1 = mel_hz[m + 2] - mel_hz[m + 1];
        // A triangle's area is half its width times its height, so a peak of 2 / width gives area
        // 1.
        const double norm = 2.0 / (mel_hz[m + 2] - mel_hz[m]);
        for (int b = 0; b < n_bins; b++) {
            const double lower = (fft_hz[b] - mel_hz[m]) / d0;
            const double upper = (mel_hz[m + 2] - fft_hz[b]) / d1;
            // The lower of the two slopes is the triangle, and it is negative outside the band.
            // With edges 100, 200 and 300 Hz, a bin at 150 has slopes 0.5 and 1.5 and takes 0.5.
            double v = lower < upper ? lower : upper;
            if (v < 0) v = 0;
            w[(size_t)m * n_bins + b] = (float)(v * norm);
        }
    }
    return w;
}

std::string whisper_token_text(int32_t n_vocab, int32_t id) {
    // Multilingual vocabularies have 51865 entries and more; every entry
    // beyond 51865 is one more language marker after <|su|>: <|yue|> in
    // the 51866 of the newest large models, then stand-ins.
    const int32_t ml = n_vocab >= 51865 ? 1 : 0;
    const int32_t languages = kLanguageCount + (ml ? n_vocab - 51865 : 0);
    // Each range starts where the previous one ends. For n_vocab 51866, lang0 is 50259, <|yue|> is
    // 50358 and task0 is 50359; for 51864, task0 is 50357.
    const int32_t eot = 50256 + ml, sot = eot + 1, lang0 = sot + 1, task0 = lang0 + languages;
    static const char *const kTasks[] = {"<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>",
                                         "<|nocaptions|>", "<|notimestamps|>"};
    char buf[32];
    // Covers '!' to '~', the printable ASCII characters without the space. The tests below run in
    // id order, each relying on the earlier ones having failed.
    if (id >= 0 && id < 94) return std::string(1, (char)('!' + id));
    if (id < eot) {
        snprintf(buf, sizeof buf, "t%d", (int)id);
        return buf;
    }
    if (id == eot) return "<|endoftext|>";
    if (id == sot) return "<|startoftranscript|>";
    if (id < task0) {
        const int32_t l = id - lang0;
        if (l < kLanguageCount) snprintf(buf, sizeof buf, "<|%s|>", kLanguages[l]);
        else if (l == kLanguageCount) snprintf(buf, sizeof buf, "<|yue|>");
        else snprintf(buf, sizeof buf, "<|lang%d|>", (int)l);
        return buf;
    }
    if (id < task0 + 6) return kTasks[id - task0];
    // Timestamps step by 0.02 s. With n_vocab 51864 they start at id 50363, so the last id, 51863,
    // is 1500 steps on and reads <|30.00|>.
    snprintf(buf, sizeof buf, "<|%.2f|>", (id - (task0 + 6)) * 0.02);
    return buf;
}

// The values depend on name and position alone, so a test can recompute what a tensor holds
// without reading the file. A smaller n gives a prefix of the longer sequence.
std::vector<float> whisper_fill_values(const std::string &name, size_t n) {
    std::vector<float> v(n);
    uint64_t s = name_seed(name);
    for (size_t i = 0; i < n; i++) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // Takes the high bits because the low bits of a generator modulo 2^64 repeat after short
        // periods. The remainder 0 to 2000 becomes int before the subtraction, so it can go
        // negative; the results lie in -0.25 to 0.25, and 1500 gives 0.125.
        v[i] = (float)((int)((s >> 33) % 2001) - 1000) / 4000.0f;
    }
    return v;
}

// The number of values is not compared with dims, so the caller keeps them in step. n_dims and
// name_len stay -1, which makes build() derive them.
void WhisperWriter::tensor(const std::string &name, int32_t type, const std::vector<uint32_t> &dims,
                           const std::vector<float> &values) {
    WhisperTensor t;
    t.name = name;
    t.type = type;
    t.dims = dims;
    t.data = encode(type, values);
    tensors.push_back(t);
}

void WhisperWriter::tensor_fill(const std::string &name, int32_t type, const std::vector<uint32_t> &dims) {
    tensor(name, type, dims, whisper_fill_values(name, (size_t)product(dims)));
}

// Returns the first match, or null. The pointer goes into the tensors vector, so adding or
// removing a tensor can invalidate it.
WhisperTensor *WhisperWriter::find(const std::string &name) {
    for (auto &t : tensors)
        if (t.name == name) return &t;
    return nullptr;
}

// Removes the first match only; a duplicate name survives. Later records move up, which changes
// their data_offsets().
bool WhisperWriter::remove(const std::string &name) {
    for (size_t i = 0; i < tensors.size(); i++) {
        if (tensors[i].name == name) {
            tensors.erase(tensors.begin() + (long)i);
            return true;
        }
    }
    return false;
}

WhisperWriter WhisperWriter::bare(const WhisperHeader &h, int32_t vocab_entries) {
    WhisperWriter w;
    w.h = h;
    if (h.mel_bands == 80 && h.fft_bins == 201) {
        w.filters = mel_filter_bank(80, 201);
    } else if (h.mel_bands > 0 && h.fft_bins > 0) {
        w.filters = mel_filter_bank(h.mel_bands, h.fft_bins);
        // mel_filter_bank gives zeros for a single bin; this puts nonzero weights in the same
        // shape.
        if (h.fft_bins < 2) w.filters.assign((size_t)h.mel_bands * h.fft_bins, 0.01f);
    }
    const int32_t n = vocab_entries < 0 ? h.n_vocab : vocab_entries;
    w.vocab.reserve(n > 0 ? (size_t)n : 0);
    // The text depends on the header's n_vocab, not on n, so a shortened vocabulary keeps each
    // marker at its id in the full one.
    for (int32_t i = 0; i < n; i++) w.vocab.push_back(whisper_token_text(h.n_vocab, i));
    return w;
}

WhisperWriter WhisperWriter::model(const WhisperHeader &h, int32_t vocab_entries, int32_t wtype) {
    WhisperWriter w = bare(h, vocab_entries);
    // Negative header fields become 0, giving empty tensors instead of dims near 2^32.
    auto u = [](int32_t v) { return v > 0 ? (uint32_t)v : 0u; };
    const uint32_t aw = u(h.audio_width), tw = u(h.text_width), mels = u(h.n_mels);
    w.tensor_fill("encoder.positional_embedding", 0, {aw, u(h.audio_positions)});
    // Rows of 3 do not make whole blocks: quantised files keep the
    // convolutions in f16.
    const int32_t ctype = wtype == 0 || wtype == 1 ? wtype : 1;
    w.tensor_fill("encoder.conv1.weight", ctype, {3, mels, aw});
    w.tensor_fill("encoder.conv1.bias", 0, {1, aw});
    w.tensor_fill("encoder.conv2.weight", ctype, {3, aw, aw});
    w.tensor_fill("encoder.conv2.bias", 0, {1, aw});
    // p ends in a dot and k joins "_ln" without one, giving names such as
    // decoder.blocks.0.cross_attn_ln.weight. Keys have no bias, unlike queries, values and
    // outputs.
    auto block = [&](const std::string &p, uint32_t width, bool cross) {
        const std::vector<std::string> kinds = cross ? std::vector<std::string>{"attn", "cross_attn"}
                                                     : std::vector<std::string>{"attn"};
        for (const std::string &k : kinds) {
            w.tensor_fill(p + k + ".query.weight", wtype, {width, width});
            w.tensor_fill(p + k + ".query.bias", 0, {width});
            w.tensor_fill(p + k + ".key.weight", wtype, {width, width});
            w.tensor_fill(p + k + ".value.weight", wtype, {width, width});
            w.tensor_fill(p + k + ".value.bias", 0, {width});
            w.tensor_fill(p + k + ".out.weight", wtype, {width, width});
            w.tensor_fill(p + k + ".out.bias", 0, {width});
            w.tensor_fill(p + k + "_ln.weight", 0, {width});
            w.tensor_fill(p + k + "_ln.bias", 0, {width});
        }
        w.tensor_fill(p + "mlp.0.weight", wtype, {width, 4 * width});
        w.tensor_fill(p + "mlp.0.bias", 0, {4 * width});
        w.tensor_fill(p + "mlp.2.weight", wtype, {4 * width, width});
        w.tensor_fill(p + "mlp.2.bias", 0, {width});
        w.tensor_fill(p + "mlp_ln.weight", 0, {width});
        w.tensor_fill(p + "mlp_ln.bias", 0, {width});
    };
    for (int32_t i = 0; i < h.audio_layers; i++) block("encoder.blocks." + std::to_string(i) + ".", aw, false);
    w.tensor_fill("encoder.ln_post.weight", 0, {aw});
    w.tensor_fill("encoder.ln_post.bias", 0, {aw});
    w.tensor_fill("decoder.positional_embedding", 0, {tw, u(h.text_positions)});
    // Sized by the header's n_vocab even when vocab_entries writes fewer texts.
    w.tensor_fill("decoder.token_embedding.weight", wtype, {tw, u(h.n_vocab)});
    for (int32_t i = 0; i < h.text_layers; i++) block("decoder.blocks." + std::to_string(i) + ".", tw, true);
    w.tensor_fill("decoder.ln.weight", 0, {tw});
    w.tensor_fill("decoder.ln.bias", 0, {tw});
    return w;
}

// bytes() and data_offsets() both run this, so the offsets match the written bytes even when a
// test has overridden counts or lengths.
static std::vector<uint8_t> build(const WhisperWriter &w, std::vector<uint64_t> *offsets) {
    std::vector<uint8_t> o;
    const WhisperHeader &h = w.h;
    put_u32(&o, h.magic);
    // The order is the file format; the fields have no tags, so swapping two would silently change
    // their meaning.
    for (int32_t v : {h.n_vocab, h.audio_positions, h.audio_width, h.audio_heads, h.audio_layers,
                      h.text_positions, h.text_width, h.text_heads, h.text_layers, h.n_mels, h.file_type,
                      h.mel_bands, h.fft_bins})
        put_i32(&o, v);
    for (float f : w.filters) put_f32(&o, f);
    // Leaves out the vocabulary, tensors and tail as well, so data_offsets() is then empty.
    if (w.cut_before_count) return o;
    put_i32(&o, w.count_given ? w.token_count : (int32_t)w.vocab.size());
    for (const std::string &s : w.vocab) {
        put_u32(&o, (uint32_t)s.size());
        o.insert(o.end(), s.begin(), s.end());
    }
    for (const WhisperTensor &t : w.tensors) {
        // The overrides change only the numbers written. All of dims and the whole name still
        // follow, so a test can make a record that contradicts itself.
        put_i32(&o, t.n_dims < 0 ? (int32_t)t.dims.size() : t.n_dims);
        put_i32(&o, t.name_len < 0 ? (int32_t)t.name.size() : t.name_len);
        put_i32(&o, t.type);
        for (uint32_t d : t.dims) put_u32(&o, d);
        o.insert(o.end(), t.name.begin(), t.name.end());
        // Taken after the name, where the data begins: with two dims and a 4-byte name that is 12
        // + 8 + 4 = 24 bytes into the record.
        if (offsets) offsets->push_back(o.size());
        o.insert(o.end(), t.data.begin(), t.data.end());
    }
    o.insert(o.end(), w.tail.begin(), w.tail.end());
    return o;
}

std::vector<uint8_t> WhisperWriter::bytes() const { return build(*this, nullptr); }

std::vector<uint64_t> WhisperWriter::data_offsets() const {
    std::vector<uint64_t> off;
    build(*this, &off);
    return off;
}

bool WhisperWriter::write(const std::string &path) const {
    const std::vector<uint8_t> b = bytes();
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
    // fclose comes first so that the file is closed after a short write too. Its result counts
    // because buffered bytes may fail to reach the disk only then.
    return fclose(f) == 0 && ok;
}

void WavWriter::fmt(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, size_t extra) {
    std::vector<uint8_t> b;
    put_u16(&b, format);
    put_u16(&b, channels);
    put_u32(&b, rate);
    // Bytes per second, then bytes per frame over all channels: 16000 Hz, 2 channels and 16 bits
    // give 64000 and 4.
    put_u32(&b, rate * channels * (bits / 8u));
    put_u16(&b, (uint16_t)(channels * (bits / 8u)));
    put_u16(&b, bits);
    for (size_t i = 0; i < extra; i++) b.push_back((uint8_t)(0xA0 + i));
    chunk("fmt ", b);
}

void WavWriter::data16(const std::vector<int16_t> &samples) {
    std::vector<uint8_t> b;
    b.reserve(samples.size() * 2);
    for (int16_t s : samples) put_u16(&b, (uint16_t)s);
    chunk("data", b);
}

void WavWriter::chunk(const std::string &id, const std::vector<uint8_t> &body) {
    Chunk c;
    c.id = id;
    c.body = body;
    chunks.push_back(c);
}

std::vector<uint8_t> WavWriter::bytes() const {
    std::vector<uint8_t> body;
    for (const Chunk &c : chunks) {
        std::string id = c.id;
        // Ids take exactly four bytes: shorter ones are padded with spaces, longer ones cut.
        id.resize(4, ' ');
        body.insert(body.end(), id.begin(), id.end());
        put_u32(&body, c.size_given ? c.size : (uint32_t)c.body.size());
        body.insert(body.end(), c.body.begin(), c.body.end());
        // The pad follows the real body length, not an overridden size. The chunk's own size
        // leaves it out, but the RIFF size below includes it.
        if (c.body.size() & 1) body.push_back(0);
    }
    std::vector<uint8_t> o;
    std::string r = riff, w = wave;
    r.resize(4, ' ');
    w.resize(4, ' ');
    o.insert(o.end(), r.begin(), r.end());
    // Counts the 4-byte form type and the chunks, not the 8 bytes before them. Three mono samples
    // from pcm16 give 4 + 24 + 14 = 42 in a 50-byte file.
    put_u32(&o, (uint32_t)(4 + body.size()));
    o.insert(o.end(), w.begin(), w.end());
    o.insert(o.end(), body.begin(), body.end());
    return o;
}

WavWriter WavWriter::pcm16(uint32_t rate, uint16_t channels, const std::vector<int16_t> &samples) {
    WavWriter w;
    // Format 1 is PCM. It goes before the data so that a reader going front to back knows the
    // sample layout in time.
    w.fmt(1, channels, rate, 16);
    w.data16(samples);
    return w;
}

}  // namespace orvex_test

// Test-only writers of whisper.cpp ggml speech models and of RIFF/WAVE
// files, written from the public formats (not from the readers), so that
// readers and writers check each other.
#pragma once

#include <stdint.h>
#include <stddef.h>

#include <string>
#include <vector>

namespace orvex_test {

// The header of a speech model, in file order. The defaults are a small
// English-only model with the real marker ids, 80 mel bands over 201 bins
// and the encoder's 1500 positions.
struct WhisperHeader {
    uint32_t magic = 0x67676d6c;
    int32_t n_vocab = 51864;
    int32_t audio_positions = 1500;
    int32_t audio_width = 8;
    int32_t audio_heads = 2;
    int32_t audio_layers = 1;
    int32_t text_positions = 16;
    int32_t text_width = 8;
    int32_t text_heads = 2;
    int32_t text_layers = 1;
    int32_t n_mels = 80;
    int32_t file_type = 1;
    int32_t mel_bands = 80;
    int32_t fft_bins = 201;
};

// A mel filter bank of n_mels triangular bands over n_bins FFT bins
// (n_fft = 2 (n_bins - 1)) at sample_rate, on the Slaney mel scale with
// each band scaled to unit area, as the speech models ship it. Band-major.
std::vector<float> mel_filter_bank(int n_mels, int n_bins, double sample_rate = 16000);

// The text of token id in a vocabulary of n_vocab: the byte-level pieces
// get stand-in texts, the markers their real texts at their real ids
// (<|endoftext|> at 50256, <|startoftranscript|> at 50257, ...,
// <|notimestamps|> at 50362, each one later when n_vocab is 51865 or more;
// each entry beyond 51865 is one more language marker, <|yue|> first, so
// the task markers move up with them), then the timestamps <|0.00|>
// onwards.
std::string whisper_token_text(int32_t n_vocab, int32_t id);

// The quantised ggml types the writer encodes (blocks of 32 values).
constexpr int32_t kWhisperQ5_1 = 7;  // 24 bytes a block
constexpr int32_t kWhisperQ8_0 = 8;  // 34 bytes a block

struct WhisperTensor {
    std::string name;
    int32_t type = 0;               // 0 f32, 1 f16, 7 q5_1, 8 q8_0, anything else as given
    int32_t n_dims = -1;            // -1: dims.size()
    int32_t name_len = -1;          // -1: name.size()
    std::vector<uint32_t> dims;     // file order, row length first
    std::vector<uint8_t> data;      // the record's data bytes as written
};

struct WhisperWriter {
    WhisperHeader h;
    std::vector<float> filters;     // mel_bands x fft_bins as written
    std::vector<std::string> vocab; // entries as written
    bool count_given = false;       // write token_count instead of vocab.size()
    int32_t token_count = 0;
    bool cut_before_count = false;  // end the file right after the filters
    std::vector<WhisperTensor> tensors;
    std::vector<uint8_t> tail;      // raw bytes after the last record

    // A complete model for header h: the filter bank (the real one when
    // the header has 80 bands over 201 bins, else a bank of the header's
    // shape), vocab_entries texts (-1: n_vocab of them) and every tensor
    // the reader binds, matrices in wtype (0 f32, 1 f16, 7 q5_1, 8 q8_0;
    // with a quantised wtype the convolutions stay f16 and the widths must
    // be multiples of 32), vectors and positions in f32, with deterministic
    // values.
    static WhisperWriter model(const WhisperHeader &h, int32_t vocab_entries = -1, int32_t wtype = 1);
    // Only the header, filters and vocabulary of model(), no tensors.
    static WhisperWriter bare(const WhisperHeader &h, int32_t vocab_entries = -1);

    // Appends a tensor with values quantised to type (0, 1, 7 or 8; a
    // quantised tensor's last block is padded with zeros).
    void tensor(const std::string &name, int32_t type, const std::vector<uint32_t> &dims,
                const std::vector<float> &values);
    // Appends a tensor with deterministic values of the right count.
    void tensor_fill(const std::string &name, int32_t type, const std::vector<uint32_t> &dims);
    WhisperTensor *find(const std::string &name);
    bool remove(const std::string &name);

    std::vector<uint8_t> bytes() const;
    // Offset of each tensor's data in bytes(), in record order.
    std::vector<uint64_t> data_offsets() const;
    bool write(const std::string &path) const;
};

// The values the writer puts in a tensor of n elements named name.
std::vector<float> whisper_fill_values(const std::string &name, size_t n);

// A RIFF/WAVE file built from chunks in order. Odd chunks get their pad
// byte, as RIFF has it.
struct WavWriter {
    struct Chunk {
        std::string id;
        std::vector<uint8_t> body;
        bool size_given = false;    // write `size` instead of body.size()
        uint32_t size = 0;
    };
    std::vector<Chunk> chunks;
    std::string riff = "RIFF";
    std::string wave = "WAVE";

    // A "fmt " chunk of 16 + extra bytes.
    void fmt(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, size_t extra = 0);
    // A "data" chunk of interleaved 16-bit samples.
    void data16(const std::vector<int16_t> &samples);
    void chunk(const std::string &id, const std::vector<uint8_t> &body);
    std::vector<uint8_t> bytes() const;

    // The usual file: one "fmt " chunk of PCM at 16 bits, then the data.
    static WavWriter pcm16(uint32_t rate, uint16_t channels, const std::vector<int16_t> &samples);
};

}  // namespace orvex_test

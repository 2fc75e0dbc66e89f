// Speech models in whisper.cpp's ggml container: the model file, the audio
// front end (WAV loading and the log-mel spectrogram) and the speech stage
// timing table.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "core/gguf.h"

#define WHISPER_MAGIC 0x67676d6cu
#define WHISPER_MISS_MAX 24
#define WHISPER_MISS_LEN 80
#define WHISPER_WHY_LEN 192

// The spectrogram: 3000 frames of 160 samples at 16 kHz (30 s), each frame
// a 400-sample window centred on its hop.
#define WHISPER_SAMPLE_RATE 16000
#define WHISPER_FRAMES 3000
#define WHISPER_HOP 160
#define WHISPER_WINDOW 400
// The encoder's two convolutions halve the 3000 frames into 1500 rows.
#define WHISPER_AUDIO_POSITIONS 1500

// Header bounds checked at open.
#define WHISPER_MAX_VOCAB (1 << 20)
#define WHISPER_MAX_WIDTH 16384
#define WHISPER_MAX_HEADS 1024
#define WHISPER_MAX_LAYERS 256
#define WHISPER_MAX_POSITIONS 65536
#define WHISPER_MAX_MELS 1024
// More tensor records than this end the table.
#define WHISPER_MAX_TENSORS 100000

// The tensors of one layer; the nine cross-attention references stay NULL
// in encoder layers.
struct whisper_layer {
    const gguf_tensor_info *attn_ln_w, *attn_ln_b;
    const gguf_tensor_info *q_w, *q_b;
    const gguf_tensor_info *k_w;
    const gguf_tensor_info *v_w, *v_b;
    const gguf_tensor_info *o_w, *o_b;
    const gguf_tensor_info *cross_ln_w, *cross_ln_b;
    const gguf_tensor_info *cross_q_w, *cross_q_b;
    const gguf_tensor_info *cross_k_w;
    const gguf_tensor_info *cross_v_w, *cross_v_b;
    const gguf_tensor_info *cross_o_w, *cross_o_b;
    const gguf_tensor_info *mlp_ln_w, *mlp_ln_b;
    const gguf_tensor_info *mlp0_w, *mlp0_b;
    const gguf_tensor_info *mlp2_w, *mlp2_b;
};

// An opened speech model, in the caller's storage. Filled by
// orvex_whisper_open (also far enough for describe and close after a failed
// open), emptied by orvex_whisper_close.
struct whisper_model {
    int32_t fd;            // -1 when the record holds no file
    const void *map;       // read-only private mapping of the whole file
    uint64_t size;

    int32_t n_vocab;
    int32_t audio_positions;
    int32_t audio_width;
    int32_t audio_heads;
    int32_t audio_layers;
    int32_t text_positions;
    int32_t text_width;
    int32_t text_heads;
    int32_t text_layers;
    int32_t n_mels;
    int32_t file_type;

    const float *filters;  // mel_bands rows of fft_bins, inside the mapping
    int32_t mel_bands;
    int32_t fft_bins;

    char **token_text;     // n_vocab slots, NULL where the file has no text
    int32_t vocab_in_file;
    int32_t eot;
    int32_t sot;
    int32_t no_timestamps;
    int32_t multilingual;

    gguf_tensor_info *tensors;
    uint64_t n_tensors;
    void **copies;         // heap copies of tensor data not 4-byte aligned
    uint64_t n_copies;

    const gguf_tensor_info *conv1_w, *conv1_b, *conv2_w, *conv2_b;
    const gguf_tensor_info *audio_pos, *ln_post_w, *ln_post_b;
    const gguf_tensor_info *text_pos, *token_embd, *ln_w, *ln_b;
    whisper_layer *enc_layers;   // audio_layers of them
    whisper_layer *dec_layers;   // text_layers of them

    char misses[WHISPER_MISS_MAX][WHISPER_MISS_LEN];
    uint32_t n_missing;
    char why[WHISPER_WHY_LEN];

    int32_t npu_on;        // 1 when the encoder's matrices are on the NPU
};

// Opens a model file. 0, or -1 with the failure text in `why` (empty when
// memory ran out). Call orvex_whisper_close afterwards in both cases.
int orvex_whisper_open(whisper_model *model, const char *path);
// Releases everything the open made; takes a record from a failed open and
// an already closed one.
void orvex_whisper_close(whisper_model *model);
// The last failure text, or NULL when there is none.
const char *orvex_whisper_why_not(const whisper_model *model);
// The model report.
void orvex_whisper_describe(const whisper_model *model, FILE *out);
// The text of a token id; "" outside 0 to n_vocab - 1 or without text.
const char *orvex_whisper_token(const whisper_model *model, int id);

// Reads a RIFF/WAVE file of 16-bit PCM, mixes it down to mono and resamples
// it linearly to 16000 Hz. Returns a heap array of *count samples in -1 to 1
// (never NULL on success, even for zero samples), or NULL with a one-line
// text in err (cut to err_len).
float *orvex_wav_load(const char *path, size_t *count, char *err, size_t err_len);

// The log-mel spectrogram of count samples at 16 kHz into out, mel_bands x
// 3000 floats, band-major (band b of frame t at b x 3000 + t), normalised
// for the encoder. Frames run on the worker pool. 0, or -1 for a model
// without a usable filter bank.
int orvex_whisper_mel(const whisper_model *model, const float *samples, size_t count, float *out);

// The transform the spectrogram applies to each frame: n real values (1 to
// 400) to n complex bins, interleaved (re, im) in out[2n]. -1 for another n.
int orvex_whisper_fft(const float *x, int n, float *out);

// Speech stage timing, process-wide, added to over the process's life.
#define WSTAGE_COUNT 9
enum {
    WSTAGE_MEL = 0,
    WSTAGE_CONV = 1,
    WSTAGE_QKV = 2,
    WSTAGE_ATTN = 3,
    WSTAGE_OUT = 4,
    WSTAGE_FFN = 5,
    WSTAGE_GELU = 6,
    WSTAGE_NORM = 7,
    WSTAGE_DECODER = 8,
};
extern const char *const wstage_name[WSTAGE_COUNT];
extern double wstage_ms[WSTAGE_COUNT];
// -1 until the first spectrogram reads ORVEX_STAGES, then its value.
extern int32_t wstage_on;

// Monotonic clock in milliseconds.
double orvex_whisper_clock_ms(void);
// Prints the speech stage table when any stage has time.
void orvex_whisper_stages(FILE *out);

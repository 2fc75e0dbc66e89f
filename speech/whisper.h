// Speech models in whisper.cpp's ggml container: the model file, the audio
// front end (WAV loading and the log-mel spectrogram), the audio encoder,
// the text decoder with greedy transcription, and the speech stage timing
// table.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "core/gguf.h"
#include "core/kernels.h"

#define WHISPER_MAGIC 0x67676d6cu
#define WHISPER_MISS_MAX 24
#define WHISPER_MISS_LEN 80
#define WHISPER_WHY_LEN 192
#define WHISPER_OTHER_TYPES_MAX 4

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

struct orvex_pool;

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
    int32_t multilingual;  // n_vocab of 51865 or more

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
    // Tensor types other than f32 and f16 in the table, in the order first
    // seen, at most WHISPER_OTHER_TYPES_MAX of them; any refuses the file.
    int32_t other_types[WHISPER_OTHER_TYPES_MAX];
    uint32_t n_other_types;
    char why[WHISPER_WHY_LEN];
    // How far the open read the file (WHISPER_READ_*): the report gives
    // what was read, and a verdict on the tensors only once they were.
    int32_t read_to;

    // The encoder's NPU weight pool (heap, owned; NULL unless ORVEX_NPU was
    // on at open and its engine opened) and its flag: 1 when the encoder's
    // products of more than one row go to the pool.
    orvex_pool *pool;
    int32_t npu_on;
};

enum {
    WHISPER_READ_NOTHING,     // the file would not open, or is no speech model
    WHISPER_READ_HEADER,      // the header values (those the file holds)
    WHISPER_READ_VOCABULARY,  // and the vocabulary, with its markers
    WHISPER_READ_TENSORS,     // and the tensor table, bound to the names it needs
};

// Opens a model file. 0, or -1 with the failure text in `why` (empty when
// memory ran out). Call orvex_whisper_close afterwards in both cases.
int orvex_whisper_open(whisper_model *model, const char *path);
// Releases everything the open made (the NPU pool too, after its report
// when diagnostics are on); takes a record from a failed open and an
// already closed one.
void orvex_whisper_close(whisper_model *model);
// The encoder's weight-cache stamp: the open file's size and modification
// time, then audio width, audio layers and vocabulary size. 0, or -1 when
// the file cannot be looked at or the stamp does not fit.
int orvex_whisper_stamp(const whisper_model *model, char *buf, size_t size);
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

// The audio encoder: the spectrogram (n_mels rows of 3000 frames,
// band-major) to audio_positions rows of audio_width floats, position-major,
// into out. 0, or -1 (out untouched or partly written) when the head count
// does not divide the width, the model lacks tensors, or memory runs out.
// With ORVEX_WHISPER_STOP 1 the output is the first convolution's (after
// its GELU), with 2 the second's plus the positions.
int orvex_whisper_encode(const whisper_model *model, const float *mel, float *out);

// Row products and row helpers shared by the encoder and the decoder.
//
// Developer hook (process-wide): while fn is set, every encoder product the
// NPU would take (more than one row through a matrix of at most two
// dimensions, the convolutions excepted) is handed to fn instead, on or off
// the NPU. fn writes n rows of w's row count and returns 0 (the bias is
// then added), or -1 to leave the product to the CPU. NULL removes it.
// Tests feed a reference of the NPU's numerics through it.
typedef int (*orvex_whisper_rows_fn)(void *ctx, const gguf_tensor_info *w, const float *x, unsigned n, float *out);
void orvex_whisper_rows_hook(orvex_whisper_rows_fn fn, void *ctx);

// out row r (nout floats) = w viewed as nout rows of k, times row r of
// rows (k floats), plus bias (nout floats, may be NULL), for r below n, on
// the calling thread, or, while the encoder runs on the NPU and n is above
// 1, on the encoder's pool. 0, or -1 when w does not hold k x nout elements
// or k exceeds the activation's capacity.
int wrows(const gguf_tensor_info *w, const float *bias, const float *rows, size_t n, int k, float *out, int nout,
          orvex_act *act);
// The whole tensor as one float row in buf (room for cap floats): buf, or
// NULL when w is NULL or holds more than cap elements.
float *wrow1(const gguf_tensor_info *w, float *buf, size_t cap);
// Layer norm of one row of n (epsilon 1e-5, population variance, in
// float); weight and bias may be NULL. dst may be src.
void wlayernorm(float *dst, const float *src, const float *weight, const float *bias, int n);
// Softmax in place.
void wsoftmax(float *v, int n);
// GELU in place: the fast exponential form, or the tanh form with
// ORVEX_EXACT_GELU (read once at the first GELU). Spans of 262144 values
// and more go to the worker pool in items of 4096.
void wgelu_span(float *x, size_t n);
#define WGELU_POOL_MIN 262144
#define WGELU_BLOCK 4096

// The text decoder for one encoder output: cross-attention keys and values
// made once, a self-attention cache filled position by position.
struct whisper_decoder {
    const whisper_model *model;  // not owned
    int32_t width;               // W = text_width
    int32_t heads;
    int32_t head_dim;            // W / heads
    int32_t layers;
    int32_t ff_width;            // 4 W
    int32_t cross_len;           // A = audio_positions
    int32_t positions;           // T = text_positions
    int32_t filled;              // cache rows 0 to filled - 1 are written
    float **cross_k, **cross_v;  // per layer, A x W
    float **self_k, **self_v;    // per layer, T x W, zeroed at creation
    float *logits;               // n_vocab, the last step's
    orvex_act act;               // vectors of up to 4 W
    float *x, *xn, *y;           // W each
    float *scores;               // max(T, A)
    float *hidden;               // 4 W
    float *row_a, *row_b;        // 4 W each: bias and norm rows
    int32_t ready;
};

// A decoder for the encoder output enc (audio_positions rows of the text
// width), or NULL when the text heads do not divide the width, the widths
// of encoder and decoder differ, the model lacks tensors, or memory runs
// out.
whisper_decoder *orvex_whisper_decoder_new(const whisper_model *model, const float *enc);
void orvex_whisper_decoder_free(whisper_decoder *dec);
// Feeds token at pos and returns the logits (n_vocab floats, valid until the
// next step), or NULL, leaving the cache as it was, for a decoder that is
// not ready, a token outside 0 to n_vocab - 1, or a pos outside 0 to T - 1
// or beyond the positions filled so far (positions go in order from 0; a
// step at pos makes pos + 1 the next one).
const float *orvex_whisper_step(whisper_decoder *dec, int token, int pos);
// Greedy transcription with the prompt sot, no_timestamps: at most max ids
// (and at most text_positions - 2), ending before eot. The count written,
// or -1 for a multilingual model or when no decoder can be made.
int orvex_whisper_transcribe(const whisper_model *model, const float *enc, int *ids, int max);

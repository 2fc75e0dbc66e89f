// The audio front end: RIFF/WAVE loading (mix-down to mono, linear
// resampling to 16 kHz), the log-mel spectrogram of 3000 frames with the
// model's own filter bank, and the speech stage timing table.
#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "core/env.h"
#include "core/pool.h"
#include "speech/whisper.h"

// Stage timing.

const char *const wstage_name[WSTAGE_COUNT] = {
    "mel spectrogram", "the two convolutions", "q k v", "attention", "out proj",
    "feed forward matmuls", "gelu", "layernorms", "the decoder",
};
double wstage_ms[WSTAGE_COUNT];
int32_t wstage_on = -1;

double orvex_whisper_clock_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

void orvex_whisper_stages(FILE *out) {
    double sum = 0;
    for (int i = 0; i < WSTAGE_COUNT; i++) sum += wstage_ms[i];
    if (sum <= 0) return;
    fprintf(out, "orvex whisper: %.1f s accounted for\n", sum / 1000);
    for (int i = 0; i < WSTAGE_COUNT; i++)
        fprintf(out, "  %-22s %8.0f ms  %5.1f%%\n", wstage_name[i], wstage_ms[i], wstage_ms[i] * 100 / sum);
}

// WAV loading.

#define WAV_MIN_RATE 1000
#define WAV_MAX_CHANNELS 8

static void set_err(char *err, size_t err_len, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
static void set_err(char *err, size_t err_len, const char *fmt, ...) {
    if (!err || err_len == 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, err_len, fmt, ap);
    va_end(ap);
}

static uint32_t le32(const unsigned char *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint16_t le16(const unsigned char *p) { return (uint16_t)(p[0] | p[1] << 8); }

// Reads up to `frames` frames of `channels` interleaved 16-bit samples and
// stores each frame's mean; returns the number of whole frames read.
static size_t read_frames(FILE *f, unsigned channels, size_t frames, float *dst) {
    enum { BLOCK = 1024 };
    int16_t buf[BLOCK * WAV_MAX_CHANNELS];
    unsigned char raw[BLOCK * WAV_MAX_CHANNELS * 2];
    size_t done = 0;
    while (done < frames) {
        size_t want = frames - done;
        if (want > BLOCK) want = BLOCK;
        const size_t got = fread(raw, 2 * (size_t)channels, want, f);
        for (size_t i = 0; i < got * channels; i++) buf[i] = (int16_t)le16(raw + 2 * i);
        for (size_t i = 0; i < got; i++) {
            float sum = 0;
            for (unsigned c = 0; c < channels; c++) sum += (float)buf[i * channels + c] * (1.0f / 32768.0f);
            dst[done + i] = sum / (float)channels;
        }
        done += got;
        if (got < want) break;
    }
    return done;
}

// The samples of n input frames at `rate`, resampled linearly to 16 kHz.
static float *resample(const float *in, size_t n, uint32_t rate, size_t *out_n) {
    const double ratio = (double)WHISPER_SAMPLE_RATE / (double)rate;
    const size_t m = (size_t)((double)n * ratio);
    float *out = (float *)malloc((m ? m : 1) * sizeof *out);
    if (!out) return NULL;
    for (size_t i = 0; i < m; i++) {
        const double t = (double)i / ratio;
        size_t k = (size_t)t;
        if (k >= n) k = n - 1;
        const float f = (float)(t - (double)k);
        const size_t k1 = k + 1 >= n ? n - 1 : k + 1;
        out[i] = (1.0f - f) * in[k] + f * in[k1];
    }
    if (m == 0) out[0] = 0;
    *out_n = m;
    return out;
}

// The "data" chunk of `size` bytes at the file's position. Returns the
// samples or NULL with the text set.
static float *load_data(FILE *f, const char *path, uint64_t file_size, uint32_t size, unsigned format,
                        unsigned channels, uint32_t rate, unsigned bits, size_t *count, char *err,
                        size_t err_len) {
    const off_t here = ftello(f);
    if (here < 0) {
        set_err(err, err_len, "%s has no usable data chunk", path);
        return NULL;
    }
    if (format != 1 || bits != 16) {
        set_err(err, err_len, "%s is format %u at %u bits; this reads 16 bit PCM", path, format, bits);
        return NULL;
    }
    if (rate < WAV_MIN_RATE) {
        set_err(err, err_len, "%s has a sample rate of %u Hz; this reads %u Hz and above", path, (unsigned)rate,
                (unsigned)WAV_MIN_RATE);
        return NULL;
    }
    // A size field larger than the file holds counts only what is there.
    uint64_t bytes = size;
    const uint64_t left = file_size > (uint64_t)here ? file_size - (uint64_t)here : 0;
    if (bytes > left) bytes = left;
    const size_t frames = (size_t)((bytes / 2) / channels);
    float *in = (float *)malloc((frames ? frames : 1) * sizeof *in);
    if (!in) {
        set_err(err, err_len, "%s: no memory for %llu samples", path, (unsigned long long)frames);
        return NULL;
    }
    size_t n = 0;
    if (channels <= WAV_MAX_CHANNELS && bytes / 2 >= channels) n = read_frames(f, channels, frames, in);
    if (n == 0) in[0] = 0;
    if (rate == WHISPER_SAMPLE_RATE) {
        *count = n;
        return in;
    }
    size_t m = 0;
    float *out = resample(in, n, rate, &m);
    free(in);
    if (!out) {
        set_err(err, err_len, "%s: no memory for the resampled audio", path);
        return NULL;
    }
    *count = m;
    return out;
}

float *orvex_wav_load(const char *path, size_t *count, char *err, size_t err_len) {
    size_t dummy = 0;
    if (!count) count = &dummy;
    *count = 0;
    if (err && err_len) err[0] = 0;
    if (!path) {
        set_err(err, err_len, "(null) will not open");
        return NULL;
    }
    FILE *f = fopen(path, "rb");
    if (!f) {
        set_err(err, err_len, "%s will not open", path);
        return NULL;
    }
    struct stat st;
    uint64_t file_size = 0;
    if (fstat(fileno(f), &st) == 0 && st.st_size > 0) file_size = (uint64_t)st.st_size;

    float *result = NULL;
    unsigned char head[12];
    if (fread(head, 1, 12, f) != 12 || memcmp(head, "RIFF", 4) != 0 || memcmp(head + 8, "WAVE", 4) != 0) {
        set_err(err, err_len, "%s is not a RIFF/WAVE file", path);
        fclose(f);
        return NULL;
    }
    unsigned format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    for (;;) {
        unsigned char ch[8];
        if (fread(ch, 1, 8, f) != 8) {
            set_err(err, err_len, "%s has no usable data chunk", path);
            break;
        }
        const uint32_t size = le32(ch + 4);
        if (memcmp(ch, "fmt ", 4) == 0) {
            unsigned char body[16];
            if (size < 16 || fread(body, 1, 16, f) != 16) {
                set_err(err, err_len, "%s has no usable data chunk", path);
                break;
            }
            format = le16(body);
            channels = le16(body + 2);
            rate = le32(body + 4);
            bits = le16(body + 14);
            if (fseeko(f, (off_t)(size - 16), SEEK_CUR) != 0) {
                set_err(err, err_len, "%s has no usable data chunk", path);
                break;
            }
        } else if (memcmp(ch, "data", 4) == 0) {
            if (channels == 0 || rate == 0) {
                set_err(err, err_len, "%s has no usable data chunk", path);
                break;
            }
            result = load_data(f, path, file_size, size, format, channels, rate, bits, count, err, err_len);
            break;
        } else {
            const uint64_t skip = (uint64_t)size + (size & 1u);
            if (fseeko(f, (off_t)skip, SEEK_CUR) != 0) {
                set_err(err, err_len, "%s has no usable data chunk", path);
                break;
            }
        }
    }
    fclose(f);
    if (!result) *count = 0;
    return result;
}

// The spectrogram.

#define PI_D 3.14159265358979323846
// Floats of scratch fft_rec needs below a transform of n points: three
// times n at every even level, halving each time.
#define FFT_SCRATCH (6 * WHISPER_WINDOW)

// The sines and cosines of one transform size, worked out once per
// spectrogram rather than at every butterfly. They are the very numbers
// the butterflies would compute: the twiddle of a half of m points at k,
// (cos, sin)(-2 pi k / m) in double rounded to float, equals the top
// size's at k x n / m, since numerator and denominator of the angle scale
// by the same power of two, which rounding does not see.
struct fft_plan {
    int n;                                   // the top size
    int base;                                // the odd size (or 1) the halving ends in
    float tw_c[WHISPER_WINDOW / 2];          // (cos, sin)(-2 pi k / n), k < n / 2
    float tw_s[WHISPER_WINDOW / 2];
    double base_c[WHISPER_WINDOW];           // (cos, sin)(-2 pi r / base), r < base
    double base_s[WHISPER_WINDOW];
};

static void fft_plan_make(fft_plan *p, int n) {
    p->n = n;
    p->base = n;
    while (p->base > 1 && (p->base & 1) == 0) p->base /= 2;
    for (int k = 0; k < n / 2; k++) {
        const double a = -2.0 * PI_D * (double)k / (double)n;
        p->tw_c[k] = (float)cos(a);
        p->tw_s[k] = (float)sin(a);
    }
    for (int r = 0; r < p->base; r++) {
        const double a = -2.0 * PI_D * (double)r / (double)p->base;
        p->base_c[r] = cos(a);
        p->base_s[r] = sin(a);
    }
}

// n real values (n = the plan's size over a power of two) to n complex
// bins, interleaved (re, im). Even sizes split into the even- and
// odd-indexed halves; odd sizes take a direct transform in double.
static void fft_rec(const fft_plan *p, const float *x, int n, float *out, float *scratch) {
    if (n == 1) {
        out[0] = x[0];
        out[1] = 0;
        return;
    }
    if (n & 1) {
        for (int k = 0; k < n; k++) {
            double re = 0, im = 0;
            int r = 0;  // (j x k) mod n, stepped along j
            for (int j = 0; j < n; j++) {
                re += (double)x[j] * p->base_c[r];
                im += (double)x[j] * p->base_s[r];
                r += k;
                if (r >= n) r -= n;
            }
            out[2 * k] = (float)re;
            out[2 * k + 1] = (float)im;
        }
        return;
    }
    const int h = n / 2;
    const int stride = p->n / n;
    float *even = scratch, *odd = scratch + h;
    float *e = scratch + n, *o = scratch + 2 * n;
    for (int i = 0; i < h; i++) {
        even[i] = x[2 * i];
        odd[i] = x[2 * i + 1];
    }
    fft_rec(p, even, h, e, scratch + 3 * n);
    fft_rec(p, odd, h, o, scratch + 3 * n);
    for (int k = 0; k < h; k++) {
        const float c = p->tw_c[k * stride], s = p->tw_s[k * stride];
        const float ore = o[2 * k], oim = o[2 * k + 1];
        const float tre = ore * c - oim * s;
        const float tim = oim * c + ore * s;
        out[2 * k] = e[2 * k] + tre;
        out[2 * k + 1] = e[2 * k + 1] + tim;
        out[2 * (k + h)] = e[2 * k] - tre;
        out[2 * (k + h) + 1] = e[2 * k + 1] - tim;
    }
}

int orvex_whisper_fft(const float *x, int n, float *out) {
    if (!x || !out || n < 1 || n > WHISPER_WINDOW) return -1;
    fft_plan plan;
    fft_plan_make(&plan, n);
    float scratch[FFT_SCRATCH];
    fft_rec(&plan, x, n, out, scratch);
    return 0;
}

struct mel_job {
    const float *filters;
    int32_t bands;
    int32_t bins;
    const float *in;
    size_t count;
    const float *window;
    const fft_plan *plan;
    float *out;
};

// One item per frame; all scratch lives on the worker's stack.
static void mel_frames(void *ctx, size_t first, size_t n) {
    const mel_job *job = (const mel_job *)ctx;
    float frame[WHISPER_WINDOW];
    float bins[2 * WHISPER_WINDOW];
    float power[WHISPER_WINDOW];
    float scratch[FFT_SCRATCH];
    for (size_t t = first; t < first + n; t++) {
        for (int j = 0; j < WHISPER_WINDOW; j++) {
            const long long k = (long long)(WHISPER_HOP * t) - WHISPER_WINDOW / 2 + j;
            float s = 0;
            if (k >= 0) {
                if ((unsigned long long)k < job->count) s = job->in[k];
            } else if ((unsigned long long)-k < job->count) {
                s = job->in[-k];
            }
            frame[j] = s * job->window[j];
        }
        fft_rec(job->plan, frame, WHISPER_WINDOW, bins, scratch);
        for (int b = 0; b < job->bins; b++) power[b] = bins[2 * b] * bins[2 * b] + bins[2 * b + 1] * bins[2 * b + 1];
        for (int m = 0; m < job->bands; m++) {
            const float *row = job->filters + (size_t)m * (size_t)job->bins;
            double e = 0;
            for (int b = 0; b < job->bins; b++) e += (double)row[b] * (double)power[b];
            if (e < 1e-10) e = 1e-10;
            job->out[(size_t)m * WHISPER_FRAMES + t] = (float)log10(e);
        }
    }
}

int orvex_whisper_mel(const whisper_model *model, const float *samples, size_t count, float *out) {
    if (!model || !out || !model->filters || model->mel_bands < 1 || model->mel_bands > WHISPER_MAX_MELS ||
        model->fft_bins < 1 || model->fft_bins > WHISPER_WINDOW)
        return -1;
    if (!samples) count = 0;
    float window[WHISPER_WINDOW];
    window[0] = 0;
    for (int i = 1; i < WHISPER_WINDOW; i++)
        window[i] = 0.5f * (1.0f - cosf((float)i * 6.2831855f / (float)WHISPER_WINDOW));
    if (wstage_on < 0) wstage_on = orvex_env_flag("ORVEX_STAGES", 0);
    const double t0 = orvex_whisper_clock_ms();

    fft_plan plan;
    fft_plan_make(&plan, WHISPER_WINDOW);
    mel_job job = {model->filters, model->mel_bands, model->fft_bins, samples, count, window, &plan, out};
    orvex_parallel_for(mel_frames, &job, WHISPER_FRAMES);

    const size_t total = (size_t)model->mel_bands * WHISPER_FRAMES;
    double top = -1e30;
    for (size_t i = 0; i < total; i++)
        if ((double)out[i] > top) top = (double)out[i];
    const double floor_v = top - 8.0;
    for (size_t i = 0; i < total; i++) {
        double v = (double)out[i];
        if (v < floor_v) v = floor_v;
        out[i] = (float)((v + 4.0) / 4.0);
    }
    if (wstage_on) wstage_ms[WSTAGE_MEL] += orvex_whisper_clock_ms() - t0;
    return 0;
}

// orvex_whisper: opens a whisper.cpp ggml speech model and reports on it,
// or prints the log-mel spectrogram of a WAV file (or of synthetic audio).
// The encoder, the decoder and transcription are not built yet: their
// modes are refused with a message rather than ignored.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/revision.h"
#include "speech/whisper.h"

#define SECONDS_MAX 3600

static const char *const k_usage =
    "usage: orvex_whisper MODEL.bin [--mel] [--encode] [--transcribe] [--logits]\n"
    "       [--audio FILE.wav] [--seconds N]\n"
    "\n"
    "  MODEL.bin is a whisper.cpp ggml model, not a gguf.\n";

static int usage(void) {
    fputs(k_usage, stderr);
    return 2;
}

// N seconds of a sawtooth of period 1009 samples in -1 to 1.
static float *sawtooth(long seconds, size_t *count) {
    const size_t n = (size_t)seconds * WHISPER_SAMPLE_RATE;
    float *x = (float *)malloc((n ? n : 1) * sizeof *x);
    if (!x) return NULL;
    for (size_t j = 0; j < n; j++) x[j] = (float)(j % 1009) / 1009.0f * 2.0f - 1.0f;
    *count = n;
    return x;
}

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    if (strcmp(argv[1], "--version") == 0) {
        printf("%s\n", orvex_revision());
        return 0;
    }
    const char *model_path = NULL, *audio_path = NULL;
    const char *seconds_arg = NULL;
    long seconds = 1;
    int mel = 0;
    const char *unbuilt = NULL;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (strcmp(a, "--mel") == 0) {
            mel = 1;
        } else if (strcmp(a, "--encode") == 0 || strcmp(a, "--transcribe") == 0 || strcmp(a, "--logits") == 0) {
            if (!unbuilt) unbuilt = a;
        } else if (strcmp(a, "--audio") == 0) {
            if (i + 1 < argc) audio_path = argv[++i];
        } else if (strcmp(a, "--seconds") == 0) {
            if (i + 1 < argc) {
                seconds_arg = argv[++i];
                seconds = strtol(seconds_arg, NULL, 10);
            }
        } else if (a[0] != '-') {
            if (!model_path) model_path = a;
        }
    }
    if (!model_path) return usage();
    if (unbuilt) {
        fprintf(stderr, "orvex_whisper: %s needs the audio encoder, which this build does not have yet\n", unbuilt);
        return 1;
    }
    if (seconds < 0 || seconds > SECONDS_MAX) {
        fprintf(stderr, "orvex_whisper: --seconds takes 0 to %d, not %s\n", SECONDS_MAX, seconds_arg);
        return 2;
    }

    whisper_model model;
    if (orvex_whisper_open(&model, model_path) != 0) {
        const char *why = orvex_whisper_why_not(&model);
        fprintf(stderr, "orvex_whisper: %s\n", why ? why : "");
        orvex_whisper_describe(&model, stderr);
        orvex_whisper_close(&model);
        return 1;
    }
    if (!mel) {
        orvex_whisper_describe(&model, stdout);
        orvex_whisper_close(&model);
        return 0;
    }

    int status = 0;
    float *samples = NULL, *spec = NULL;
    size_t count = 0;
    if (audio_path) {
        char err[256];
        samples = orvex_wav_load(audio_path, &count, err, sizeof err);
        if (!samples) {
            fprintf(stderr, "orvex_whisper: %s\n", err);
            status = 1;
        }
    } else {
        samples = sawtooth(seconds, &count);
        if (!samples) status = 1;
    }
    if (status == 0) {
        const size_t n = (size_t)model.n_mels * WHISPER_FRAMES;
        spec = (float *)malloc(n * sizeof *spec);
        if (!spec || orvex_whisper_mel(&model, samples, count, spec) != 0) {
            fprintf(stderr, "orvex_whisper: the spectrogram failed\n");
            status = 1;
        } else {
            printf("mel %d %d\n", (int)model.n_mels, WHISPER_FRAMES);
            for (size_t i = 0; i < n; i++) printf("%.7g\n", (double)spec[i]);
            if (fflush(stdout) != 0) status = 1;
        }
    }
    orvex_whisper_stages(stderr);
    free(spec);
    free(samples);
    orvex_whisper_close(&model);
    return status;
}

// orvex_whisper: opens a whisper.cpp ggml speech model and reports on it,
// or, for a WAV file (or synthetic audio), prints the log-mel spectrogram,
// the encoder output, the first logits of the decoder or the greedy
// transcript.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/revision.h"
#include "speech/whisper.h"

// --seconds is clamped to 0 to an hour of synthetic audio.
#define SECONDS_MAX 3600
// Room for the transcript's ids: the text context of the released models.
#define TRANSCRIPT_MAX 448

static const char *const k_usage =
    "usage: orvex_whisper MODEL.bin [--mel] [--encode] [--transcribe] [--logits]\n"
    "       [--audio FILE.wav] [--seconds N]\n"
    "\n"
    "  MODEL.bin is a whisper.cpp ggml model, not a gguf.\n";

// Returns the exit status 2 so that main can return the call directly, which keeps bad usage
// distinct from status 1 for a failed run.
static int usage(void) {
    fputs(k_usage, stderr);
    return 2;
}

// N seconds (0 to SECONDS_MAX) of a sawtooth of period 1009 samples in -1
// to 1.
static float *sawtooth(long seconds, size_t *count) {
    const size_t n = (size_t)seconds * WHISPER_SAMPLE_RATE;
    // Zero seconds still asks for one float, so a null result can only mean that the allocation
    // failed. The count is written on success only, and the caller frees the buffer.
    float *x = (float *)malloc((n ? n : 1) * sizeof *x);
    if (!x) return NULL;
    // j = 0 gives -1, j = 1008 gives about 0.998, and j = 1009 wraps back to -1.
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
    long seconds = 1;
    int mel = 0, encode = 0, transcribe = 0, logits = 0;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (strcmp(a, "--mel") == 0) {
            mel = 1;
        } else if (strcmp(a, "--encode") == 0) {
            encode = 1;
        } else if (strcmp(a, "--transcribe") == 0) {
            transcribe = 1;
        } else if (strcmp(a, "--logits") == 0) {
            logits = 1;
        } else if (strcmp(a, "--audio") == 0) {
            // The value is consumed here so that the loop does not take it for the model path. As
            // the last argument, the option is ignored and the default stays.
            if (i + 1 < argc) audio_path = argv[++i];
        } else if (strcmp(a, "--seconds") == 0) {
            if (i + 1 < argc) seconds = strtol(argv[++i], NULL, 10);
        } else if (a[0] != '-') {
            // The first word without a dash is the model and later ones are ignored, as are
            // unknown options.
            if (!model_path) model_path = a;
        }
    }
    if (!model_path) return usage();
    // The clamp has to come before sawtooth, whose cast to size_t would turn a negative count into
    // a huge one. Text that is not a number has already become 0.
    if (seconds < 0) seconds = 0;
    if (seconds > SECONDS_MAX) seconds = SECONDS_MAX;

    whisper_model model;
    if (orvex_whisper_open(&model, model_path) != 0) {
        // The model is still asked for its reason, described and closed after a failed open. All
        // of it goes to stderr, leaving stdout empty on failure.
        const char *why = orvex_whisper_why_not(&model);
        fprintf(stderr, "orvex_whisper: %s\n", why ? why : "");
        orvex_whisper_describe(&model, stderr);
        orvex_whisper_close(&model);
        return 1;
    }
    // With no output chosen the run ends here, so --audio or --seconds alone loads and computes
    // nothing.
    if (!mel && !encode && !transcribe && !logits) {
        orvex_whisper_describe(&model, stdout);
        orvex_whisper_close(&model);
        return 0;
    }

    // Each stage below runs only while status is 0 and sets it to 1 on failure. The buffers start
    // null, so the single clean-up at the end is valid wherever the chain stopped.
    int status = 0;
    float *samples = NULL, *spec = NULL, *enc = NULL;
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
    // The size does not depend on count: a second and an hour of audio get a spectrogram buffer of
    // the same size.
    const size_t n_mel = (size_t)model.n_mels * WHISPER_FRAMES;
    if (status == 0) {
        spec = (float *)malloc(n_mel * sizeof *spec);
        if (!spec || orvex_whisper_mel(&model, samples, count, spec) != 0) {
            fprintf(stderr, "orvex_whisper: the spectrogram failed\n");
            status = 1;
        }
    }
    const size_t n_enc = (size_t)model.audio_positions * (size_t)model.audio_width;
    // The encoder is skipped when only --mel was given, since that output needs just spec.
    if (status == 0 && (logits || transcribe || encode)) {
        enc = (float *)malloc(n_enc * sizeof *enc);
        if (!enc || orvex_whisper_encode(&model, spec, enc) != 0) {
            fprintf(stderr, "orvex_whisper: the encoder failed\n");
            status = 1;
        }
    }
    if (status == 0) {
        // One result is printed even if several options are given, in the order logits,
        // transcript, encoder, mel. With --mel --encode, for example, only the encoder output
        // appears.
        if (logits) {
            whisper_decoder *dec = orvex_whisper_decoder_new(&model, enc);
            const float *l = NULL;
            // The two prompt tokens go in at positions 0 and 1. The first result is only tested
            // for null, and the logits printed are those that follow the second token. A null from
            // either step, or a null dec, leaves l null.
            if (dec && orvex_whisper_step(dec, model.sot, 0)) l = orvex_whisper_step(dec, model.no_timestamps, 1);
            if (!l) {
                status = 1;
            } else {
                printf("logits %d\n", (int)model.n_vocab);
                // l is not freed here, and it is read before the decoder is released.
                for (int i = 0; i < model.n_vocab; i++) printf("%.7g\n", (double)l[i]);
            }
            orvex_whisper_decoder_free(dec);
        } else if (transcribe) {
            int ids[TRANSCRIPT_MAX];
            const int n = orvex_whisper_transcribe(&model, enc, ids, TRANSCRIPT_MAX);
            // A negative n means failure, while 0 is a valid empty transcript that prints just the
            // newline.
            if (n < 0) {
                if (model.multilingual)
                    fprintf(stderr,
                            "orvex_whisper: this is a multilingual model, and the prompt it needs carries a "
                            "language\n  and a task token that this does not build yet. Use an .en model.\n");
                status = 1;
            } else {
                // Token texts are written back to back with no separator added, so any spacing has
                // to come from the tokens themselves.
                for (int i = 0; i < n; i++) fputs(orvex_whisper_token(&model, ids[i]), stdout);
                fputs("\n", stdout);
            }
        } else if (encode) {
            printf("encoder %d %d\n", (int)model.audio_positions, (int)model.audio_width);
            for (size_t i = 0; i < n_enc; i++) printf("%.7g\n", (double)enc[i]);
        } else {
            printf("mel %d %d\n", (int)model.n_mels, WHISPER_FRAMES);
            for (size_t i = 0; i < n_mel; i++) printf("%.7g\n", (double)spec[i]);
        }
        // Output is buffered, so a write error such as a full disk may show up only at this flush.
        // It turns an otherwise good run into status 1.
        if (fflush(stdout) != 0) status = 1;
    }
    orvex_whisper_stages(stderr);
    free(enc);
    free(spec);
    free(samples);
    orvex_whisper_close(&model);
    return status;
}

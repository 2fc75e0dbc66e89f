// orvex_clip: prints the CLIP token ids of sentences, the text embedding
// of a list of ids, or ranks sentences against a picture by the cosine of
// their embeddings in a two-tower CLIP file.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "clip/clip.h"
#include "core/revision.h"
#include "vision/image.h"
#include "vision/vision.h"

// Goes to stderr with exit status 2 when there are no arguments or no model name is found; a
// failure after that point gives status 1.
static const char *const k_usage =
    "usage: orvex_clip MODEL.gguf [--image FILE] --text \"...\" [\"...\" ...]\n"
    "       orvex_clip MODEL.gguf --tokens --text \"...\"\n"
    "\n"
    "  A two tower CLIP gguf: the picture and the sentences\n"
    "  land in one space and the cosine says which fits.\n";

#define TOKEN_ROOM 128
#define ID_ROOM 256

// Prints one line per sentence, the count and then the ids. The first sentence that fails ends the
// run with 1, after the lines before it have been printed.
static int tokens_mode(const clip_text *ct, char **list, int n) {
    int ids[TOKEN_ROOM];
    for (int a = 0; a < n; a++) {
        // Reset for each sentence, so one sentence's warning can't carry over to the next. The
        // warning leaves the exit status alone.
        int nonascii = 0;
        const int count = orvex_clip_tokenize(ct, list[a], ids, TOKEN_ROOM, &nonascii);
        if (nonascii)
            fprintf(stderr,
                    "orvex_clip: \"%s\" is not ASCII; the word split is\n  approximate there and the ids may differ "
                    "from the reference\n",
                    list[a]);
        if (count < 0) {
            fprintf(stderr, "orvex_clip: %s did not tokenize\n", list[a]);
            return 1;
        }
        printf("%d", count);
        for (int i = 0; i < count; i++) printf(" %d", ids[i]);
        printf("\n");
    }
    return 0;
}

// Takes the words as decimal ids of one sequence, so the whole list yields a single embedding,
// printed one float per line.
static int ids_mode(const clip_text *ct, char **list, int n) {
    int ids[ID_ROOM];
    uint32_t count = 0;
    for (int a = 0; a < n && count < ID_ROOM; a++) {
        // The range test comes before the cast: with a 64-bit long, 4294967297 would otherwise
        // narrow to the valid-looking id 1.
        const long v = strtol(list[a], NULL, 10);
        // Anything outside an int is as unencodable as any other bad id.
        ids[count++] = (v < 0 || v > INT32_MAX) ? -1 : (int)v;
    }
    const uint32_t P = ct->projection;
    // At least one float is requested because malloc(0) may return NULL, which the next test would
    // take for a failure.
    float *out = (float *)malloc((size_t)(P ? P : 1) * sizeof(float));
    if (!out || orvex_clip_encode_text(ct, ids, count, out) != 0) {
        fprintf(stderr, "orvex_clip: those ids would not encode\n");
        free(out);
        return 1;
    }
    printf("embedding %u\n", P);
    for (uint32_t i = 0; i < P; i++) printf("%.7g\n", (double)out[i]);
    free(out);
    return 0;
}

// The picture's one embedding (width floats, malloc'd) or NULL after a
// message.
static float *picture_embedding(vision_tower *vt, const char *model, const char *picture, uint32_t P) {
    if (orvex_vision_open(vt, model) != 0) {
        const char *w = orvex_vision_why_not(vt);
        fprintf(stderr, "orvex_clip: %s\n", w ? w : "the vision tower will not open");
        return NULL;
    }
    // Starts empty so that the message below prints a valid string even if the loader writes
    // nothing.
    char err[256] = "";
    float *px = orvex_image_load(picture, vt->image_size, err, sizeof err);
    if (!px) {
        fprintf(stderr, "orvex_clip: %s\n", err);
        return NULL;
    }
    const uint32_t T = orvex_vision_tokens(vt), W = orvex_vision_width(vt);
    // The caller compares the picture as a single vector, so a tower with several rows is turned
    // away before anything is encoded.
    if (T != 1) {
        fprintf(stderr, "orvex_clip: the vision tower gives %u embeddings per picture, not one\n", T);
        free(px);
        return NULL;
    }
    orvex_vision_normalise(vt, px);
    size_t n, bytes;
    float *emb = NULL;
    // An overflow leaves emb NULL, so it ends in the same error path as a failed malloc. With T at
    // 1 and W at 512, bytes is 2048.
    if (!__builtin_mul_overflow((size_t)T, (size_t)W, &n) && !__builtin_mul_overflow(n, sizeof(float), &bytes))
        emb = (float *)malloc(bytes ? bytes : 1);
    if (!emb || orvex_vision_encode(vt, px, emb) != 0) {
        fprintf(stderr, "orvex_clip: the tower would not run\n");
        free(emb);
        free(px);
        return NULL;
    }
    free(px);
    // The cosine gets one length, P, for both vectors, so the widths must agree before the
    // embedding is handed out.
    if (W != P) {
        fprintf(stderr, "orvex_clip: the two towers land in %u and %u wide spaces\n", W, P);
        free(emb);
        return NULL;
    }
    return emb;
}

// A NULL picture selects the token count output instead of the cosine. The picture stays the
// caller's to free.
static int sentences(const clip_text *ct, char **list, int n, const float *picture) {
    const uint32_t P = ct->projection;
    // One buffer serves all sentences; each result is used before the next overwrites it.
    float *emb = (float *)malloc((size_t)(P ? P : 1) * sizeof(float));
    int ids[TOKEN_ROOM];
    for (int a = 0; a < n; a++) {
        const int count = orvex_clip_tokenize(ct, list[a], ids, TOKEN_ROOM, NULL);
        // The sign of count is tested before the cast, which would turn -1 into 4294967295.
        if (!emb || count < 0 || orvex_clip_encode_text(ct, ids, (uint32_t)count, emb) != 0) {
            fprintf(stderr, "orvex_clip: \"%s\" would not encode\n", list[a]);
            free(emb);
            return 1;
        }
        if (picture) printf("%8.4f  %s\n", (double)orvex_cosine(picture, emb, P), list[a]);
        else printf("%d tokens  %s\n", count, list[a]);
    }
    free(emb);
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fputs(k_usage, stderr);
        return 2;
    }
    if (strcmp(argv[1], "--version") == 0) {
        printf("%s\n", orvex_revision());
        return 0;
    }
    const char *model = NULL, *picture = NULL;
    // With first at argc the list is empty unless --text or --text-ids moves it.
    int tokens = 0, by_ids = 0, first = argc;
    // Both text options end the scan, so later words count as text even when they start with a
    // dash, and the model and --image must come earlier. For "orvex_clip m.gguf --image a.png
    // --text cat dog", argc is 7, first is 5 and n is 2.
    for (int a = 1; a < argc; a++) {
        const char *s = argv[a];
        if (strcmp(s, "--image") == 0) {
            if (a + 1 < argc) picture = argv[++a];
        } else if (strcmp(s, "--tokens") == 0) {
            tokens = 1;
        } else if (strcmp(s, "--text-ids") == 0) {
            by_ids = 1;
            first = a + 1;
            break;
        } else if (strcmp(s, "--text") == 0) {
            first = a + 1;
            break;
        } else if (s[0] != '-') {
            if (!model) model = s;
        }
    }
    if (!model) {
        fputs(k_usage, stderr);
        return 2;
    }
    char **list = argv + first;
    const int n = argc - first;

    static clip_text ct;
    if (orvex_clip_text_open(&ct, model) != 0) {
        const char *w = orvex_clip_text_why_not(&ct);
        fprintf(stderr, "orvex_clip: %s\n", w ? w : "");
        orvex_clip_text_describe(&ct, stderr);
        orvex_clip_text_close(&ct);
        return 1;
    }
    int status;
    static vision_tower vt;
    int vt_open = 0;
    // --tokens wins over --text-ids, and both win over --image, in which case the vision tower is
    // never opened.
    if (tokens) {
        status = tokens_mode(&ct, list, n);
    } else if (by_ids) {
        status = ids_mode(&ct, list, n);
    } else if (picture) {
        // Set before the call because picture_embedding leaves the tower to main on every path,
        // including a failed open.
        vt_open = 1;
        float *emb = picture_embedding(&vt, model, picture, ct.projection);
        status = emb ? sentences(&ct, list, n, emb) : 1;
        free(emb);
    } else {
        status = sentences(&ct, list, n, NULL);
    }
    if (vt_open) orvex_vision_close(&vt);
    orvex_clip_text_close(&ct);
    return status;
}

// orvex_vision: says whether a vision-tower (mmproj) file can run here,
// encodes a picture (or a synthetic one) with it and prints the
// embeddings, or only loads and stretches a picture and prints its planes.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/revision.h"
#include "vision/image.h"
#include "vision/vision.h"

static const char *const k_usage =
    "usage: orvex_vision MMPROJ.gguf [--encode] [--image FILE]\n"
    "       orvex_vision --resize FILE SIDE\n"
    "\n"
    "  Reads a vision tower's hparams and tensors and says\n"
    "  whether this build can run it. An mmproj is a\n"
    "  SEPARATE file from the model it belongs to.\n";

// Turns a null reason into an empty string, because printing a null pointer with %s is undefined.
static const char *why_text(const vision_tower *vt) {
    const char *w = orvex_vision_why_not(vt);
    return w ? w : "";
}

static int resize_mode(const char *file, const char *side_text) {
    // Text without leading digits parses as 0 and is refused by the range check below, while "12x"
    // is read as 12. The check must come before the casts to uint32_t, which would wrap a negative
    // side into a large one.
    const long side = strtol(side_text, NULL, 10);
    if (side < 1 || side > ORVEX_IMAGE_MAX_SIDE) {
        fprintf(stderr, "orvex_vision: side %ld is not between 1 and %d\n", side, ORVEX_IMAGE_MAX_SIDE);
        return 1;
    }
    char text[256];
    float *px = orvex_image_load(file, (uint32_t)side, text, sizeof text);
    if (!px) {
        fprintf(stderr, "orvex_vision: %s\n", text);
        return 1;
    }
    // Three planes of side x side values, so side 224 gives 150528 lines after the header.
    const size_t n = (size_t)3 * (size_t)side * (size_t)side;
    printf("pixels 3 %u %u\n", (unsigned)side, (unsigned)side);
    for (size_t i = 0; i < n; i++) printf("%.7g\n", (double)px[i]);
    free(px);
    return 0;
}

// 3 x S x S floats, value j = (j mod 251) / 251 x 2 - 1; NULL with the
// reason in text when it does not allocate.
static float *synthetic_picture(uint32_t S, char *text, size_t cap) {
    size_t n, bytes;
    float *px = NULL;
    // The product is built up in n and each step is checked, so a size that overflows skips malloc
    // and leaves px null, sharing the error path with a failed allocation. Asking for at least 1
    // byte keeps a zero size from looking like a failure.
    if (!__builtin_mul_overflow((size_t)S, (size_t)S, &n) && !__builtin_mul_overflow(n, (size_t)3, &n) &&
        !__builtin_mul_overflow(n, sizeof(float), &bytes))
        px = (float *)malloc(bytes ? bytes : 1);
    if (!px) {
        snprintf(text, cap, "%u x %u will not allocate", S, S);
        return NULL;
    }
    // j = 0 gives -1, j = 250 gives about 0.992 and j = 251 starts again at -1, so 1 itself is not
    // reached.
    for (size_t j = 0; j < n; j++) px[j] = (float)(j % 251) / 251.0f * 2.0f - 1.0f;
    return px;
}

static int encode_mode(vision_tower *vt, const char *picture) {
    const uint32_t S = vt->image_size, T = orvex_vision_tokens(vt), W = orvex_vision_width(vt);
    char text[256] = "";
    float *in = picture ? orvex_image_load(picture, S, text, sizeof text) : synthetic_picture(S, text, sizeof text);
    float *out = NULL;
    // Stays 1 until the embeddings have been printed, so each earlier failure can fall through to
    // the shared clean-up, where freeing a null pointer does nothing.
    int status = 1;
    if (!in) {
        fprintf(stderr, "orvex_vision: %s\n", text);
    } else {
        size_t n, bytes;
        // n is read again only when out is non-null, which implies that both multiplications
        // succeeded.
        if (!__builtin_mul_overflow((size_t)T, (size_t)W, &n) && !__builtin_mul_overflow(n, sizeof(float), &bytes))
            out = (float *)malloc(bytes ? bytes : 1);
        if (out) {
            // Changes the pixels in place and has to run before the encode. Loaded and synthetic
            // pictures both pass through it.
            orvex_vision_normalise(vt, in);
            if (orvex_vision_encode(vt, in, out) != 0) {
                fprintf(stderr, "orvex_vision: the tower would not run\n");
            } else {
                printf("embeddings %u %u\n", T, W);
                for (size_t i = 0; i < n; i++) printf("%.7g\n", (double)out[i]);
                status = 0;
            }
        }
    }
    free(in);
    free(out);
    // Pushes the embeddings out before the stage report, so the two keep their order when both
    // streams go to one place.
    fflush(stdout);
    orvex_vision_stages(stderr);
    return status;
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
    if (argc >= 4 && strcmp(argv[1], "--resize") == 0) return resize_mode(argv[2], argv[3]);

    const char *mmproj = argv[1];
    const char *picture = NULL;
    int encode = 0;
    // Starts at 1, so the path itself is scanned too and matches neither option. Other words are
    // ignored, and an --image with nothing after it leaves picture null.
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--encode") == 0) {
            encode = 1;
        } else if (strcmp(argv[i], "--image") == 0) {
            if (i + 1 >= argc) break;
            picture = argv[++i];
        }
    }

    vision_tower vt;
    const int rc = orvex_vision_open(&vt, mmproj);
    int status;
    // The description is printed even when the open failed, with the reason after it. Either
    // option alone selects encoding: --image needs no --encode, and --encode without a picture
    // uses the synthetic one.
    if (!encode && !picture) {
        orvex_vision_describe(&vt, stdout);
        if (rc == 0) {
            fflush(stdout);
            orvex_vision_stages(stderr);
            status = 0;
        } else {
            printf("\nnot usable: %s\n", why_text(&vt));
            status = 1;
        }
    } else if (rc != 0) {
        printf("\nnot usable: %s\n", why_text(&vt));
        status = 1;
    } else {
        status = encode_mode(&vt, picture);
    }
    fflush(stdout);
    orvex_vision_close(&vt);
    return status;
}

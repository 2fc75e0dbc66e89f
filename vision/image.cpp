// Picture loading through stb_image (Debian's libstb-dev), compiled here
// once with only the JPEG, PNG, BMP and GIF decoders and a cap on the
// picture's dimensions, then a bilinear stretch to the tower's square.
// The file is read into memory and decoded from there, after a check of
// its JPEG Huffman tables that this version of the decoder lacks.
#include "vision/image.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wtype-limits"
#pragma GCC diagnostic ignored "-Wcast-qual"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
// The decoder copies zero bytes from or to a NULL pointer for an empty
// chunk (a zero-length PNG IDAT is legal), which the C library does not
// allow even for no bytes; its copies go through this instead.
static inline void *stbi_copy(void *dst, const void *src, size_t n) { return n ? memcpy(dst, src, n) : dst; }
#define memcpy stbi_copy
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STBI_ONLY_GIF
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_MAX_DIMENSIONS ORVEX_IMAGE_MAX_DIM
#include <stb_image.h>
#undef memcpy
#pragma GCC diagnostic pop

static void set_err(char *err, size_t errlen, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
static void set_err(char *err, size_t errlen, const char *fmt, ...) {
    if (!err || errlen == 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, errlen, fmt, ap);
    va_end(ap);
    // One printable line: the decoder's reasons can quote bytes of the
    // file (an unknown PNG chunk's name), and paths can hold anything.
    for (char *c = err; *c; c++)
        if ((unsigned char)*c < 0x20 || *c == 0x7f) *c = '?';
}

// The whole file in memory; NULL with the decoder's own wording for the
// reason. A file of ORVEX_IMAGE_MAX_FILE bytes or more is refused.
static unsigned char *read_file(const char *path, size_t *len, const char **why) {
    FILE *f = fopen(path, "rb");
    if (!f) {
        *why = "can't fopen";
        return NULL;
    }
    size_t cap = 1 << 16, n = 0;
    unsigned char *buf = (unsigned char *)malloc(cap);
    while (buf) {
        if (n == cap) {
            if (cap >= ORVEX_IMAGE_MAX_FILE) {
                free(buf);
                fclose(f);
                *why = "too large";
                return NULL;
            }
            cap = cap * 2 > ORVEX_IMAGE_MAX_FILE ? ORVEX_IMAGE_MAX_FILE : cap * 2;
            unsigned char *t = (unsigned char *)realloc(buf, cap);
            if (!t) {
                free(buf);
                buf = NULL;
                break;
            }
            buf = t;
        }
        const size_t got = fread(buf + n, 1, cap - n, f);
        n += got;
        if (got == 0) break;  // the end, or a read error: what was read is the file
    }
    fclose(f);
    if (!buf) {
        *why = "outofmem";
        return NULL;
    }
    *len = n;
    return buf;
}

// Debian's stb_image (2.27) builds a JPEG Huffman table without checking
// that the table's 16 code counts add up to at most 256, and then writes
// past the table for a forged DHT segment. The JPEG marker segments are
// walked here first, over the same bytes the decoder gets, and such a file
// is refused with the reason later stb_image versions give. Reads past the
// end give 0, as they do in the decoder. Returns 1 when the bytes are not
// a JPEG or every table is sound.
static int jpeg_tables_ok(const unsigned char *b, size_t n) {
    size_t p = 0;
    auto get = [&]() -> int { return p < n ? b[p++] : (p++, -1); };
    // The decoder's own test: 0xFF, any number of fill bytes, SOI.
    int c = get();
    if (c != 0xFF) return 1;
    do c = get();
    while (c == 0xFF);
    if (c != 0xD8) return 1;
    while (p < n) {
        c = get();
        if (c != 0xFF) continue;  // entropy-coded data between markers
        do c = get();
        while (c == 0xFF);
        if (c < 0 || c == 0xD9) return 1;
        if (c == 0x00 || c == 0x01 || (c >= 0xD0 && c <= 0xD8)) continue;  // no segment
        const int hi = get(), lo = get();
        if (hi < 0 || lo < 0) return 1;
        const size_t len = (size_t)hi << 8 | (size_t)lo;
        if (len < 2) return 1;
        if (c != 0xC4) {
            p += len - 2;
            continue;
        }
        size_t left = len - 2;
        while (left > 0) {
            if (get() < 0) return 1;  // table class and number
            int sum = 0;
            for (int i = 0; i < 16; i++) {
                const int k = get();
                sum += k < 0 ? 0 : k;
            }
            if (sum > 256) return 0;
            if (p >= n) return 1;
            p += (size_t)sum;
            if (left <= 17 + (size_t)sum) break;
            left -= 17 + (size_t)sum;
        }
    }
    return 1;
}

static int clampi(int v, int hi) { return v < 0 ? 0 : (v > hi ? hi : v); }

float *orvex_image_load(const char *path, uint32_t side, char *err, size_t errlen) {
    if (err && errlen) err[0] = 0;
    if (!path) path = "";
    if (side < 1 || side > ORVEX_IMAGE_MAX_SIDE) {
        set_err(err, errlen, "side %u is not between 1 and %u", side, (unsigned)ORVEX_IMAGE_MAX_SIDE);
        return NULL;
    }
    // The file is read here and decoded from memory, so that the check
    // above and the decoder see the same bytes (decoding from a stream,
    // the decoder can only rewind within its first 128-byte buffer).
    size_t len = 0;
    const char *why = NULL;
    unsigned char *file = read_file(path, &len, &why);
    if (!file) {
        set_err(err, errlen, "%s: %s", path, why);
        return NULL;
    }
    if (!jpeg_tables_ok(file, len)) {
        free(file);
        set_err(err, errlen, "%s: bad DHT header", path);
        return NULL;
    }
    int w = 0, h = 0, channels = 0;
    unsigned char *pix = stbi_load_from_memory(file, (int)len, &w, &h, &channels, 0);
    free(file);
    if (!pix) {
        why = stbi_failure_reason();
        set_err(err, errlen, "%s: %s", path, why ? why : "unknown failure");
        return NULL;
    }
    if (channels < 1 || w <= 0 || h <= 0) {
        free(pix);
        set_err(err, errlen, "%s: %dx%d with %d channels", path, w, h, channels);
        return NULL;
    }
    // 3 x side x side floats; side is at most ORVEX_IMAGE_MAX_SIDE, the
    // product is still checked.
    size_t plane, bytes;
    float *out = NULL;
    if (!__builtin_mul_overflow((size_t)side, (size_t)side, &plane) &&
        !__builtin_mul_overflow(plane, 3 * sizeof(float), &bytes))
        out = (float *)malloc(bytes);
    if (!out) {
        free(pix);
        set_err(err, errlen, "%u x %u will not allocate", side, side);
        return NULL;
    }

    // Column taps are the same for every row.
    int *xa = (int *)malloc((size_t)side * sizeof(int));
    int *xb = (int *)malloc((size_t)side * sizeof(int));
    float *wxs = (float *)malloc((size_t)side * sizeof(float));
    if (!xa || !xb || !wxs) {
        free(xa);
        free(xb);
        free(wxs);
        free(out);
        free(pix);
        set_err(err, errlen, "%u x %u will not allocate", side, side);
        return NULL;
    }
    const float fw = (float)w, fh = (float)h, fs = (float)side;
    for (uint32_t x = 0; x < side; x++) {
        const float fx = ((float)x + 0.5f) * fw / fs - 0.5f;
        const float x0 = floorf(fx);
        wxs[x] = fx - x0;
        xa[x] = clampi((int)x0, w - 1);
        xb[x] = clampi((int)x0 + 1, w - 1);
    }
    const size_t ch = (size_t)channels, stride = (size_t)w * ch;
    for (int c = 0; c < 3; c++) {
        const size_t src = (size_t)(c < channels - 1 ? c : channels - 1);
        float *dst = out + (size_t)c * plane;
        for (uint32_t y = 0; y < side; y++) {
            const float fy = ((float)y + 0.5f) * fh / fs - 0.5f;
            const float y0 = floorf(fy);
            const float wy = fy - y0;
            const unsigned char *ra = pix + (size_t)clampi((int)y0, h - 1) * stride;
            const unsigned char *rb = pix + (size_t)clampi((int)y0 + 1, h - 1) * stride;
            float *o = dst + (size_t)y * side;
            for (uint32_t x = 0; x < side; x++) {
                const float wx = wxs[x];
                const size_t ia = (size_t)xa[x] * ch + src, ib = (size_t)xb[x] * ch + src;
                const float bot = (float)rb[ib] * wx + (float)rb[ia] * (1.0f - wx);
                const float top = (float)ra[ib] * wx + (float)ra[ia] * (1.0f - wx);
                o[x] = (bot * wy + top * (1.0f - wy)) / 255.0f;
            }
        }
    }
    free(xa);
    free(xb);
    free(wxs);
    free(pix);
    return out;
}

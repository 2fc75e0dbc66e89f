// libFuzzer target for the picture loader: any file either decodes into
// side x side planes of values in 0..1, or fails with a one-line reason
// that names the file. The loader reads a path, so each input goes through
// an in-memory file of this process's own, named by its /proc/self/fd
// path.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "vision/image.h"

static char g_path[64];
static int g_fd = -1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (g_fd < 0) {
        g_fd = memfd_create("orvex-fuzz-image", 0);
        if (g_fd < 0) __builtin_trap();
        snprintf(g_path, sizeof g_path, "/proc/self/fd/%d", g_fd);
    }
    if (ftruncate(g_fd, 0) != 0) __builtin_trap();
    if (size && pwrite(g_fd, data, size, 0) != (ssize_t)size) __builtin_trap();
    // A side that varies with the input without taking its bytes away from
    // the decoder: 1 to 40.
    const uint32_t side = 1 + (uint32_t)(size % 40);
    char err[128];
    memset(err, 'x', sizeof err);
    float *px = orvex_image_load(g_path, side, err, sizeof err);
    if (px) {
        for (size_t i = 0; i < 3 * (size_t)side * side; i++)
            if (!(px[i] >= 0.0f && px[i] <= 1.0f)) __builtin_trap();
        free(px);
    } else {
        if (!memchr(err, 0, sizeof err)) __builtin_trap();
        if (strncmp(err, g_path, strlen(g_path)) != 0) __builtin_trap();
        for (const char *c = err; *c; c++)
            if ((unsigned char)*c < 0x20 || *c == 0x7f) __builtin_trap();
    }
    return 0;
}

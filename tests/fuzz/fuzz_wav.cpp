// libFuzzer target for the WAV loader: any input either loads samples in
// -1 to 1 (a valid array even when there are none) or fails with a
// one-line text, and leaves no descriptor behind.
#include <fcntl.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "speech/whisper.h"

static int lowest_free_fd() {
    int fd = fcntl(0, F_DUPFD, 0);
    if (fd < 0) fd = open("/dev/null", O_RDONLY);
    if (fd >= 0) close(fd);
    return fd;
}

static volatile double g_sink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const int mfd = memfd_create("wav-fuzz", MFD_CLOEXEC);
    if (mfd < 0) return 0;
    size_t off = 0;
    while (off < size) {
        ssize_t n = write(mfd, data + off, size - off);
        if (n <= 0) {
            close(mfd);
            return 0;
        }
        off += (size_t)n;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", mfd);
    const int free_before = lowest_free_fd();

    char err[256];
    memset(err, 'q', sizeof err);
    size_t count = 77;
    const size_t err_len = 1 + size % sizeof err;
    float *x = orvex_wav_load(path, &count, err, err_len);
    if (x) {
        double sum = 0;
        for (size_t i = 0; i < count; i++) {
            if (!(x[i] >= -1.0f && x[i] <= 1.0f)) __builtin_trap();
            sum += x[i];
        }
        g_sink = sum;
        free(x);
    } else {
        if (count != 0) __builtin_trap();
        const char *end = (const char *)memchr(err, 0, err_len);
        if (!end) __builtin_trap();
        if (err_len > 1 && end == err) __builtin_trap();
        if (memchr(err, '\n', (size_t)(end - err))) __builtin_trap();
    }
    // No text buffer and no count are allowed too.
    float *y = orvex_wav_load(path, NULL, NULL, 0);
    if ((x == NULL) != (y == NULL)) __builtin_trap();
    free(y);
    if (lowest_free_fd() != free_before) __builtin_trap();
    close(mfd);
    return 0;
}

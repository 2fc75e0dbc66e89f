// libFuzzer target for the GGUF reader: any input either opens, and then
// every record, array payload and tensor byte it points at can be read, or
// fails leaving an empty record and no descriptor behind.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/gguf.h"

// Lowest free descriptor number, to see that nothing is left open.
static int lowest_free_fd() {
    // F_DUPFD from 0 picks the lowest unused number. It fails when descriptor 0 is closed, and
    // open then gives the lowest number instead.
    int fd = fcntl(0, F_DUPFD, 0);
    if (fd < 0) fd = open("/dev/null", O_RDONLY);
    if (fd >= 0) close(fd);
    return fd;
}

static bool record_empty(const gguf_file *f) {
    // The descriptor must be -1 rather than 0, since 0 is a valid descriptor.
    return f->fd == -1 && !f->map && !f->size && !f->version && !f->kv && !f->n_kv && !f->tensors &&
           !f->n_tensors && !f->data && !f->alignment;
}

// Strings, nested arrays and unknown types give 0, which exercise treats as a failure for an
// array's element type.
static uint64_t scalar_size(uint32_t t) {
    switch (t) {
    case GGUF_TYPE_UINT8: case GGUF_TYPE_INT8: case GGUF_TYPE_BOOL: return 1;
    case GGUF_TYPE_UINT16: case GGUF_TYPE_INT16: return 2;
    case GGUF_TYPE_UINT32: case GGUF_TYPE_INT32: case GGUF_TYPE_FLOAT32: return 4;
    case GGUF_TYPE_UINT64: case GGUF_TYPE_INT64: case GGUF_TYPE_FLOAT64: return 8;
    default: return 0;
    }
}

// Compares n with the bytes left instead of forming p + n, which could wrap. With size 100 and p
// at offset 96, n = 4 passes and n = 5 fails; an empty range right at the end passes.
static bool inside(const gguf_file *f, const void *p, uint64_t n) {
    const uint8_t *b = (const uint8_t *)f->map, *q = (const uint8_t *)p;
    return q >= b && (uint64_t)(q - b) <= f->size && n <= f->size - (uint64_t)(q - b);
}

// Volatile, so the compiler can't drop the reads that feed the sum.
static volatile uint64_t g_sink;

static void exercise(const gguf_file *f) {
    uint64_t sum = 0;
    char buf[64];
    for (uint64_t i = 0; i < f->n_kv; i++) {
        const gguf_kv *kv = &f->kv[i];
        const char *key = kv->key;
        if (!gguf_find(f, key)) __builtin_trap();
        uint32_t u = 0;
        float x = 0;
        sum += (uint64_t)gguf_get_u32(f, key, &u) + u;
        // Adds 1, or 0 for NaN, because converting an arbitrary float to an integer can be
        // undefined.
        if (gguf_get_f32(f, key, &x) == 0) sum += (uint64_t)(x == x);
        // Cycles through 0 to 64 by record index, so small and full buffers are both tried. At 0,
        // a reported success traps.
        const size_t cap = (size_t)(i % (sizeof buf + 1));
        if (gguf_get_str(f, key, buf, cap) == 0) {
            if (strlen(buf) >= cap) __builtin_trap();
            sum += (uint8_t)buf[0];
        }
        sum += strlen(key);
        if (kv->type == GGUF_TYPE_STRING) {
            if (!inside(f, kv->str, kv->str_len)) __builtin_trap();
            for (uint64_t k = 0; k < kv->str_len; k++) sum += (uint8_t)kv->str[k];
        } else if (kv->type == GGUF_TYPE_ARRAY) {
            const uint8_t *p = (const uint8_t *)kv->arr_data;
            if (kv->arr_type == GGUF_TYPE_STRING) {
                // The raw run of length-prefixed strings.
                for (uint64_t k = 0; k < kv->arr_count; k++) {
                    uint64_t len;
                    // The prefix must be in bounds before it is read, and memcpy copes with any
                    // alignment.
                    if (!inside(f, p, 8)) __builtin_trap();
                    memcpy(&len, p, 8);
                    p += 8;
                    if (!inside(f, p, len)) __builtin_trap();
                    for (uint64_t j = 0; j < len; j++) sum += p[j];
                    p += len;
                }
            } else {
                const uint64_t es = scalar_size(kv->arr_type);
                // Dividing first keeps the product below from overflowing, and rejecting 0 first
                // keeps the division valid.
                if (es == 0 || kv->arr_count > f->size / es) __builtin_trap();
                const uint64_t n = kv->arr_count * es;
                if (!inside(f, p, n)) __builtin_trap();
                for (uint64_t j = 0; j < n; j++) sum += p[j];
            }
        }
    }
    for (uint64_t i = 0; i < f->n_tensors; i++) {
        const gguf_tensor_info *t = &f->tensors[i];
        if (!gguf_tensor(f, t->name)) __builtin_trap();
        sum += strlen(ggml_type_name(t->type));
        if (!inside(f, t->data, t->nbytes)) __builtin_trap();
        const uint8_t *d = (const uint8_t *)t->data;
        for (uint64_t j = 0; j < t->nbytes; j++) sum += d[j];
    }
    // These names may be absent, so the results are ignored.
    gguf_find(f, "general.alignment");
    gguf_tensor(f, "");
    g_sink = sum;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const int mfd = memfd_create("gguf-fuzz", MFD_CLOEXEC);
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

    // Taken while mfd is open, so that both readings count it.
    const int free_before = lowest_free_fd();
    gguf_file f;
    // Non-zero filler exposes any field that a failed open leaves unset.
    memset(&f, 0xa5, sizeof f);
    if (gguf_open(&f, path) == 0) {
        exercise(&f);
    } else if (!record_empty(&f)) {
        __builtin_trap();
    }
    // Also runs after a failed open, and again below on the emptied record, so closing must be
    // repeatable.
    gguf_close(&f);
    if (!record_empty(&f)) __builtin_trap();
    gguf_close(&f);
    if (lowest_free_fd() != free_before) __builtin_trap();
    close(mfd);
    return 0;
}

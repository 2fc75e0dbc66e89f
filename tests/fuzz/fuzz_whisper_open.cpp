// libFuzzer target for the whisper.cpp model reader: any input either opens
// or fails with a text; either way the record describes itself, every
// tensor it indexed can be read whole, every bound reference points into
// its table, and close leaves an empty record and no descriptor behind.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "speech/whisper.h"

// F_DUPFD from 0 yields the lowest unused number, which is closed again. It fails when descriptor
// 0 is itself closed; open() then picks the lowest number too.
static int lowest_free_fd() {
    int fd = fcntl(0, F_DUPFD, 0);
    if (fd < 0) fd = open("/dev/null", O_RDONLY);
    if (fd >= 0) close(fd);
    return fd;
}

// memcmp covers padding as well, so close must reset the whole record and not just its fields. The
// fd has to be -1 because 0 is a valid descriptor.
static bool record_empty(const whisper_model *m) {
    whisper_model z;
    memset(&z, 0, sizeof z);
    z.fd = -1;
    return memcmp(m, &z, sizeof z) == 0;
}

// Compares n with the space left instead of adding it to the offset, which could wrap. With size
// 100 and offset 96, n = 4 passes and n = 5 fails.
static bool inside_map(const whisper_model *m, const void *p, uint64_t n) {
    const uint8_t *b = (const uint8_t *)m->map, *q = (const uint8_t *)p;
    return b && q >= b && (uint64_t)(q - b) <= m->size && n <= m->size - (uint64_t)(q - b);
}

// Matches only the start of a copy; a pointer into its middle does not count.
static bool is_copy(const whisper_model *m, const void *p) {
    for (uint64_t i = 0; i < m->n_copies; i++)
        if (m->copies[i] == p) return true;
    return false;
}

// Null passes as an unbound reference; callers separately demand the ones a successful open must
// bind.
static bool in_table(const whisper_model *m, const gguf_tensor_info *t) {
    return t == NULL || (t >= m->tensors && t < m->tensors + m->n_tensors);
}

// The volatile store keeps the compiler from dropping the reads summed in exercise().
static volatile uint64_t g_sink;

// Runs after failed opens too, on whatever was filled in; rc == 0 only adds stricter demands.
static void exercise(const whisper_model *m, int rc) {
    static FILE *devnull = fopen("/dev/null", "w");
    uint64_t sum = 0;
    if (memchr(m->why, 0, sizeof m->why) == NULL) __builtin_trap();
    if (rc == 0 && orvex_whisper_why_not(m) != NULL) __builtin_trap();
    if (m->n_missing > WHISPER_MISS_MAX) __builtin_trap();
    for (uint32_t i = 0; i < m->n_missing; i++)
        if (memchr(m->misses[i], 0, WHISPER_MISS_LEN) == NULL) __builtin_trap();
    if (devnull) orvex_whisper_describe(m, devnull);
    if (m->filters) {
        const uint64_t n = (uint64_t)m->mel_bands * (uint64_t)m->fft_bins;
        if (m->fft_bins < 1 || m->fft_bins > WHISPER_WINDOW || m->mel_bands != m->n_mels) __builtin_trap();
        if (!inside_map(m, m->filters, n * 4)) __builtin_trap();
        // Comparing a value with itself reads it and adds 0 for NaN, 1 otherwise, avoiding a
        // float-to-integer conversion that is undefined for NaN.
        for (uint64_t i = 0; i < n; i++) sum += (uint64_t)(m->filters[i] == m->filters[i]);
    }
    // Includes ids just outside both ends, which must still give a string. Steps are 1 up to 100,
    // then 97 (100, 197, 294), to bound the time on large vocabularies.
    for (int id = -2; id < m->n_vocab + 2 && id < 60000; id += (id < 100 ? 1 : 97))
        sum += strlen(orvex_whisper_token(m, id));
    // The stride can jump over the last id, so it is asked for separately.
    sum += strlen(orvex_whisper_token(m, m->n_vocab - 1));
    for (uint64_t i = 0; i < m->n_tensors; i++) {
        const gguf_tensor_info *t = &m->tensors[i];
        if (t->n_dims < 1 || t->n_dims > 4) __builtin_trap();
        // A quantised record is indexed in place (never copied) and refuses
        // the file; its bytes must still lie inside the mapping.
        const bool plain = t->type == 0 || t->type == 1;
        if (!plain && (rc == 0 || !inside_map(m, t->data, t->nbytes))) __builtin_trap();
        if (memchr(t->name, 0, sizeof t->name) == NULL) __builtin_trap();
        uint64_t count = 1;
        for (int d = 0; d < 4; d++) {
            // Unused extents must be 1 for the four-way product to be the element count: 3 x 80 x
            // 1 x 1 gives 240, or 480 bytes for type 1.
            if (d >= (int)t->n_dims && t->extent[d] != 1) __builtin_trap();
            count *= t->extent[d];
        }
        if (plain && t->nbytes != count * (t->type == 0 ? 4 : 2)) __builtin_trap();
        // Four-byte alignment is required even of the two-byte type.
        if (plain && t->nbytes && ((uintptr_t)t->data & 3u)) __builtin_trap();
        if (!inside_map(m, t->data, t->nbytes) && !is_copy(m, t->data)) __builtin_trap();
        const uint8_t *d = (const uint8_t *)t->data;
        for (uint64_t j = 0; j < t->nbytes; j++) sum += d[j];
    }
    const gguf_tensor_info *wide[] = {m->conv1_w, m->conv1_b, m->conv2_w, m->conv2_b, m->audio_pos, m->ln_post_w,
                                      m->ln_post_b, m->text_pos, m->token_embd, m->ln_w, m->ln_b};
    for (const gguf_tensor_info *t : wide) {
        if (!in_table(m, t)) __builtin_trap();
        if (rc == 0 && !t) __builtin_trap();
    }
    if (m->enc_layers || m->dec_layers) {
        const int layers[2] = {m->audio_layers, m->text_layers};
        const whisper_layer *arr[2] = {m->enc_layers, m->dec_layers};
        for (int k = 0; k < 2; k++) {
            if (!arr[k]) continue;
            for (int i = 0; i < layers[k]; i++) {
                // Walks the layer as an array of tensor pointers, which holds only while
                // whisper_layer has no other kind of field.
                const gguf_tensor_info *const *refs = (const gguf_tensor_info *const *)&arr[k][i];
                for (size_t r = 0; r < sizeof(whisper_layer) / sizeof(void *); r++) {
                    if (!in_table(m, refs[r])) __builtin_trap();
                    if (refs[r]) sum += refs[r]->nbytes;
                }
                // Encoder layers must leave their cross references null.
                if (k == 0 && (arr[k][i].cross_q_w || arr[k][i].cross_ln_w)) __builtin_trap();
                if (rc == 0 && (!arr[k][i].q_w || !arr[k][i].mlp2_b)) __builtin_trap();
            }
        }
    }
    g_sink = sum;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const int mfd = memfd_create("whisper-fuzz", MFD_CLOEXEC);
    if (mfd < 0) return 0;
    size_t off = 0;
    while (off < size) {
        ssize_t n = write(mfd, data + off, size - off);
        // A failed write drops the input instead of trapping, since the reader has not run yet.
        if (n <= 0) {
            close(mfd);
            return 0;
        }
        off += (size_t)n;
    }
    char path[64];
    // Opening this path gives a new file offset, so the reader starts at byte 0 although mfd
    // stands at the end.
    snprintf(path, sizeof path, "/proc/self/fd/%d", mfd);

    const int free_before = lowest_free_fd();
    whisper_model m;
    // Garbage fill exposes any field that open leaves unset, even when it fails.
    memset(&m, 0xa5, sizeof m);
    const int rc = orvex_whisper_open(&m, path);
    if (rc != 0 && rc != -1) __builtin_trap();
    exercise(&m, rc);
    orvex_whisper_close(&m);
    if (!record_empty(&m)) __builtin_trap();
    // Closing an already emptied record must be harmless.
    orvex_whisper_close(&m);
    if (lowest_free_fd() != free_before) __builtin_trap();
    close(mfd);
    return 0;
}

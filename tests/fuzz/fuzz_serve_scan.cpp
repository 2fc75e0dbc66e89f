// libFuzzer target for the chat server's request scanners: any body, with
// its first byte choosing the chat format, goes through build_prompt and
// the lookups the server makes. The body is copied into a heap block of
// exactly its length plus the NUL the server adds, so a read past it is
// caught; the prompt buffer has a guard zone behind it that must stay
// untouched, and the prompt must end at a NUL inside the buffer.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tools/serve_scan.h"

#define GUARD 64

static char g_out[SERVE_PROMPT_CAP + GUARD];

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const int fmt = data[0] % 6;  // 5: an unknown format, written as llama3
    data++;
    size--;
    char *body = (char *)malloc(size + 1);
    if (!body) return 0;
    memcpy(body, data, size);
    body[size] = 0;
    const char *end = body + size;

    memset(g_out, 0x5A, sizeof g_out);
    long r = build_prompt(body, end, g_out, fmt);
    for (size_t i = SERVE_PROMPT_CAP; i < sizeof g_out; i++)
        if (g_out[i] != 0x5A) abort();
    if (r != 0 && !memchr(g_out, 0, SERVE_PROMPT_CAP)) abort();

    // The fields the server reads, each bounded by the body.
    static const char *const keys[] = {"stream", "max_tokens", "max_completion_tokens", "temperature",
                                       "messages", "system", "model"};
    for (const char *k : keys) {
        const char *v = j_find(body, end, k);
        if (v && (v < body || v > end)) abort();
    }
    char small[40];
    const char *v = j_find(body, end, "model");
    if (v && v < end && *v == '"') {
        size_t n = j_str(v, end, small, sizeof small);
        if (n > sizeof small - 2 || small[n] != 0) abort();
    }
    char part[100];
    v = j_find(body, end, "system");
    if (v) {
        size_t n = j_content(v, end, part, sizeof part);
        if (n >= sizeof part) abort();
    }
    FILE *null = fopen("/dev/null", "w");
    if (null) {
        j_escape(null, body, size);
        fclose(null);
    }
    free(body);
    return 0;
}

// libFuzzer target for the chat server's request reader, driven from a byte
// script: the first byte picks the request timeout, then each op byte either
// delivers the next 1 to 64 (or 16 to 1024) input bytes as one read, moves
// the clock on (or, not moving it, stops or starts reading the body as the
// server does while it waits for room), or ends the input. Every read is a heap block of exactly
// its size, so a read past it is caught. After every step the reader's
// record must hold together (bounded texts, the body within its length and
// NUL-terminated, states only moving forward); at the end a request that
// came whole without a timeout must equal the one read from all the bytes
// in a single read.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tools/serve_http.h"

static void check(const serve_request *r) {
    if (r->state < SERVE_RQ_LINE || r->state > SERVE_RQ_DROP) abort();
    if (strnlen(r->method, sizeof r->method) >= sizeof r->method) abort();
    if (strnlen(r->path, sizeof r->path) >= sizeof r->path) abort();
    if (r->line_kept >= SERVE_LINE_CAP) abort();
    if (r->body) {
        if (r->body_got > r->clen || r->body_got >= r->body_cap || r->body[r->body_got] != 0) abort();
        if (r->body_cap > (size_t)r->clen + 1) abort();
        if (r->clen > SERVE_BODY_MAX || r->too_large) abort();
    }
    if (r->too_large && !r->wants_body) abort();
    if (r->body_short && (r->state != SERVE_RQ_READY || r->body_got >= r->clen)) abort();
    if (r->state == SERVE_RQ_BODY && !r->body) abort();
    if (!r->body && r->body_cap) abort();
    if (r->state == SERVE_RQ_BODY && r->body_deadline > r->limit) abort();
    if (r->no_room && (r->state != SERVE_RQ_READY || r->body_short || !r->held)) abort();
    if (r->too_large + r->bad_length + r->no_room > 1) abort();
    if (r->bad_length && (!r->wants_body || r->body)) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const double timeout = 1.0 + (double)(data[0] % 8);
    size_t i = 1;
    serve_request *r = (serve_request *)malloc(sizeof(serve_request));
    if (!r) return 0;
    serve_request_init(r, 0.0, timeout, 4.0 * timeout);
    double now = 0.0;
    std::string all;  // every byte delivered while the request was being read
    int ended = 0, timed = 0;
    while (i < size && !ended) {
        const uint8_t op = data[i++];
        const int before = r->state;
        switch (op & 3) {
        case 0:
        case 1: {
            size_t n = (size_t)(op >> 2) + 1;
            if (op & 1) n *= 16;
            if (n > size - i) n = size - i;
            if (r->state > SERVE_RQ_BODY) {
                i += n;
                break;
            }
            char *chunk = (char *)malloc(n ? n : 1);
            if (!chunk) break;
            memcpy(chunk, data + i, n);
            i += n;
            const size_t used = serve_request_feed(r, chunk, n, now);
            if (used > n) abort();
            if (used < n && r->state != SERVE_RQ_READY && r->state != SERVE_RQ_DROP) abort();
            all.append(chunk, n);
            free(chunk);
            break;
        }
        case 2:
            // A clock op that does not move the clock holds the body (the
            // server waiting for room to read it).
            if ((op >> 2) == 0) serve_request_hold(r, now, !r->held);
            now += 0.25 * (double)(op >> 2);
            serve_request_tick(r, now);
            if (r->state != before) timed = 1;
            break;
        default:
            serve_request_eof(r, now);
            ended = 1;
            if (r->state == SERVE_RQ_LINE || r->state == SERVE_RQ_HEADERS || r->state == SERVE_RQ_BODY) abort();
            break;
        }
        check(r);
        // Only forward: a whole request (or a dropped one) stays so.
        if (r->state < before || (before >= SERVE_RQ_READY && r->state != before)) abort();
    }

    if (r->state == SERVE_RQ_READY && !timed) {
        serve_request *w = (serve_request *)malloc(sizeof(serve_request));
        if (w) {
            serve_request_init(w, 0.0, timeout, 4.0 * timeout);
            char *copy = (char *)malloc(all.size() ? all.size() : 1);
            if (copy) {
                memcpy(copy, all.data(), all.size());
                serve_request_feed(w, copy, all.size(), 0.0);
                free(copy);
            }
            if (ended) serve_request_eof(w, 0.0);
            check(w);
            if (w->state != SERVE_RQ_READY) abort();
            if (strcmp(w->method, r->method) != 0 || strcmp(w->path, r->path) != 0) abort();
            if (w->clen != r->clen || w->too_large != r->too_large || w->body_got != r->body_got) abort();
            if (r->body_got && memcmp(w->body, r->body, r->body_got) != 0) abort();
            serve_request_free(w);
            free(w);
        }
    }
    serve_request_free(r);
    free(r);
    return 0;
}

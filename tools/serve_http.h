// HTTP side of the chat server: the request reader and the status lines and
// error replies. Header-only so that orvex_serve, its tests and its fuzz
// target compile the same code.
//
// The reader is a state machine fed bytes as they arrive, with the clock
// passed in; it never touches a descriptor. The server runs one per
// connection that has not yet sent a whole request, and a socket loop
// around them (poll) decides which one to feed.
#pragma once

#include <ctype.h>
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include "tools/serve_scan.h"

#define SERVE_LINE_CAP 8192
#define SERVE_BODY_MAX ((unsigned long)8 << 20)
#define SERVE_HEADERS_MAX ((size_t)256 << 10)
// A body is first given this much room (or its length, if smaller), and
// room for the whole of it only when more bytes arrive: a connection whose
// body the server is not reading yet holds no more than what it has read.
#define SERVE_BODY_FIRST ((size_t)64 << 10)
// A body buffer this large or larger is a mapping of its own: it grows in
// place or moves without a copy, and its memory goes back to the system
// when it is freed, whatever the allocator's own policy.
#define SERVE_BODY_MAPPED ((size_t)128 << 10)

enum {
    SERVE_RQ_LINE,     // reading the request line
    SERVE_RQ_HEADERS,  // reading header lines
    SERVE_RQ_BODY,     // reading Content-Length body bytes
    SERVE_RQ_READY,    // a whole request: answer it
    SERVE_RQ_DROP,     // close without a reply
};

struct serve_request {
    int state;
    double head_deadline;  // the headers must be complete by then
    double idle_s;         // longest pause inside a body
    double body_deadline;  // moved on by every body byte, never past limit
    double limit;          // the whole request must be in by then
    // The line being read (request line or one header line): at most
    // SERVE_LINE_CAP - 1 bytes are kept, the rest is read and dropped.
    char line[SERVE_LINE_CAP];
    size_t line_kept;
    size_t head_bytes;  // request line and header bytes read so far
    char method[16];
    char path[256];
    unsigned long clen;  // Content-Length (the last one wins)
    int clen_bad;        // past the range of the type (413, as too large)
    int clen_negative;   // a Content-Length with a minus sign (400)
    int head_too_long;   // a head past SERVE_HEADERS_MAX (413, with its own text)
    int wants_body;      // a POST to a chat path
    int too_large;       // ready, with a Content-Length or a head the server refuses (413)
    int bad_length;      // ready, with a Content-Length that is no length (400)
    int held;            // the server is not reading the body (no room for it yet)
    int no_room;         // ready: the body found no room before the request's limit (413)
    char *body;          // body_cap bytes (at most clen + 1), NUL after what arrived
    size_t body_cap;
    size_t body_got;
    int body_short;  // ready: the body stopped short of Content-Length past the timeout (400)
    int eof;         // the client ended its input (or a read failed)
    int read_failed; // that end was a failed read (a reset), not a client done sending
};

static inline int serve_chat_path(const char *path) {
    return strstr(path, "/chat/completions") != NULL || strstr(path, "/messages") != NULL;
}

// A fresh reader at time now: the headers must arrive within timeout
// seconds, a body may pause for at most timeout seconds at a time, and
// everything must be in within limit_s seconds.
static inline void serve_request_init(serve_request *r, double now, double timeout, double limit_s) {
    r->state = SERVE_RQ_LINE;
    r->head_deadline = now + timeout;
    r->idle_s = timeout;
    r->body_deadline = 0.0;
    r->limit = now + (limit_s > timeout ? limit_s : timeout);
    r->line[0] = 0;
    r->line_kept = 0;
    r->head_bytes = 0;
    r->method[0] = r->path[0] = 0;
    r->clen = 0;
    r->clen_bad = 0;
    r->clen_negative = 0;
    r->head_too_long = 0;
    r->wants_body = 0;
    r->too_large = 0;
    r->bad_length = 0;
    r->held = 0;
    r->no_room = 0;
    r->body = NULL;
    r->body_cap = 0;
    r->body_got = 0;
    r->body_short = 0;
    r->eof = 0;
    r->read_failed = 0;
}

// The length of the mapping behind a buffer of cap bytes.
static inline size_t serve_body_map_len(size_t cap) {
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    return (cap + page - 1) / page * page;
}

// Resizes a body buffer of old_cap bytes to cap (cap > old_cap); NULL when
// memory ran out, the buffer then unchanged.
static inline char *serve_body_resize(char *p, size_t old_cap, size_t cap) {
    if (cap < SERVE_BODY_MAPPED) return (char *)realloc(p, cap);
    void *q;
    if (p && old_cap >= SERVE_BODY_MAPPED) {
        q = mremap(p, serve_body_map_len(old_cap), serve_body_map_len(cap), MREMAP_MAYMOVE);
    } else {
        q = mmap(NULL, serve_body_map_len(cap), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (q != MAP_FAILED && p) {
            memcpy(q, p, old_cap);
            free(p);
        }
    }
    return q == MAP_FAILED ? NULL : (char *)q;
}

static inline void serve_request_free(serve_request *r) {
    if (r->body && r->body_cap >= SERVE_BODY_MAPPED)
        munmap(r->body, serve_body_map_len(r->body_cap));
    else
        free(r->body);
    r->body = NULL;
    r->body_cap = 0;
}

// Copies the first word of *s (at most cap - 1 bytes kept) and moves *s past
// it.
static inline void serve_take_word(const char **s, char *out, size_t cap) {
    const char *p = *s;
    while (*p == ' ' || *p == '\t') p++;
    size_t w = 0;
    while (*p && !isspace((unsigned char)*p)) {
        if (w < cap - 1) out[w++] = *p;
        p++;
    }
    out[w] = 0;
    *s = p;
}

// The headers are over: decide whether a body follows.
static inline void serve_request_headers_done(serve_request *r, double now) {
    r->wants_body = strcmp(r->method, "POST") == 0 && serve_chat_path(r->path);
    if (!r->wants_body) {
        r->state = SERVE_RQ_READY;
        return;
    }
    if (r->head_too_long || r->clen_bad || (!r->clen_negative && r->clen > SERVE_BODY_MAX)) {
        r->too_large = 1;
        r->state = SERVE_RQ_READY;
        return;
    }
    if (r->clen_negative) {
        r->bad_length = 1;
        r->state = SERVE_RQ_READY;
        return;
    }
    r->body_cap = ((size_t)r->clen < SERVE_BODY_FIRST ? (size_t)r->clen : SERVE_BODY_FIRST) + 1;
    r->body = (char *)malloc(r->body_cap);
    if (!r->body) {
        r->body_cap = 0;
        r->state = SERVE_RQ_DROP;
        return;
    }
    r->body[0] = 0;
    r->body_got = 0;
    r->body_deadline = now + r->idle_s;
    if (r->body_deadline > r->limit) r->body_deadline = r->limit;
    r->state = r->clen == 0 ? SERVE_RQ_READY : SERVE_RQ_BODY;
}

// One whole line (without its end when it was cut) has been read.
static inline void serve_request_line_done(serve_request *r, double now) {
    r->line[r->line_kept] = 0;
    if (r->state == SERVE_RQ_LINE) {
        const char *s = r->line;
        serve_take_word(&s, r->method, sizeof r->method);
        serve_take_word(&s, r->path, sizeof r->path);
        r->state = SERVE_RQ_HEADERS;
    } else {
        const char *h = r->line;
        if (h[0] == '\r' || h[0] == '\n') {
            serve_request_headers_done(r, now);
        } else if (strncasecmp(h, "Content-Length:", 15) == 0) {
            const char *v = h + 15;
            while (*v == ' ' || *v == '\t') v++;
            errno = 0;
            const unsigned long n = strtoul(v, NULL, 10);
            // strtoul would wrap a negative value: that is no length at
            // all, and one past the range is too large.
            r->clen_negative = *v == '-';
            r->clen_bad = !r->clen_negative && errno == ERANGE;
            r->clen = r->clen_negative ? 0 : n;
        }
    }
    r->line_kept = 0;
    r->line[0] = 0;
}

// Feeds n bytes that arrived at time now. Returns how many were taken: all
// of them, or fewer when the request became whole (the rest is not part
// of it).
static inline size_t serve_request_feed(serve_request *r, const char *p, size_t n, double now) {
    size_t used = 0;
    while (used < n && (r->state == SERVE_RQ_LINE || r->state == SERVE_RQ_HEADERS || r->state == SERVE_RQ_BODY)) {
        if (r->state == SERVE_RQ_BODY) {
            size_t k = n - used;
            if (k > r->clen - r->body_got) k = (size_t)(r->clen - r->body_got);
            if (r->body_got + k + 1 > r->body_cap) {
                // Past the first room: room for the whole body.
                char *grown = serve_body_resize(r->body, r->body_cap, (size_t)r->clen + 1);
                if (!grown) {
                    r->state = SERVE_RQ_DROP;
                    return used;
                }
                r->body = grown;
                r->body_cap = (size_t)r->clen + 1;
            }
            memcpy(r->body + r->body_got, p + used, k);
            r->body_got += k;
            r->body[r->body_got] = 0;
            used += k;
            r->body_deadline = now + r->idle_s;
            if (r->body_deadline > r->limit) r->body_deadline = r->limit;
            if (r->body_got == r->clen) r->state = SERVE_RQ_READY;
            continue;
        }
        const char *s = p + used;
        const size_t avail = n - used;
        const char *nl = (const char *)memchr(s, '\n', avail);
        const size_t take = nl ? (size_t)(nl - s) + 1 : avail;
        if (r->line_kept < SERVE_LINE_CAP - 1) {
            size_t k = take < SERVE_LINE_CAP - 1 - r->line_kept ? take : SERVE_LINE_CAP - 1 - r->line_kept;
            memcpy(r->line + r->line_kept, s, k);
            r->line_kept += k;
        }
        used += take;
        r->head_bytes += take;
        if (r->head_bytes > SERVE_HEADERS_MAX) {
            // So long a head is refused: the headers end here, and a chat
            // request gets its 413.
            if (r->state == SERVE_RQ_LINE) serve_request_line_done(r, now);
            r->head_too_long = 1;
            r->line_kept = 0;
            serve_request_headers_done(r, now);
            continue;
        }
        if (nl) serve_request_line_done(r, now);
    }
    return used;
}

// The client ended its input (or reading failed). A missing request line
// closes without a reply; the headers end with the input; a body is what
// arrived.
static inline void serve_request_eof(serve_request *r, double now) {
    r->eof = 1;
    switch (r->state) {
    case SERVE_RQ_LINE:
        if (r->line_kept == 0) {
            r->state = SERVE_RQ_DROP;
            return;
        }
        serve_request_line_done(r, now);
        serve_request_headers_done(r, now);
        break;
    case SERVE_RQ_HEADERS:
        if (r->line_kept > 0) serve_request_line_done(r, now);
        if (r->state == SERVE_RQ_HEADERS) serve_request_headers_done(r, now);
        break;
    default: break;
    }
    if (r->state == SERVE_RQ_BODY) r->state = SERVE_RQ_READY;  // the body is what arrived
}

// The clock has reached now: a request whose headers are not complete by
// its deadline is dropped; a body that stalls gets its 400, and one that
// the server held unread up to the request's limit its 413.
static inline void serve_request_tick(serve_request *r, double now) {
    if ((r->state == SERVE_RQ_LINE || r->state == SERVE_RQ_HEADERS) && now >= r->head_deadline) {
        r->state = SERVE_RQ_DROP;
    } else if (r->state == SERVE_RQ_BODY && r->held) {
        if (now >= r->limit) {
            r->no_room = 1;
            r->state = SERVE_RQ_READY;
        }
    } else if (r->state == SERVE_RQ_BODY && now >= r->body_deadline) {
        r->body_short = 1;
        r->state = SERVE_RQ_READY;
    }
}

// Grows the body's buffer to cap bytes (at most its length and the NUL);
// 0, or -1 when memory ran out (the buffer is unchanged).
static inline int serve_request_grow(serve_request *r, size_t cap) {
    if (cap > (size_t)r->clen + 1) cap = (size_t)r->clen + 1;
    if (!r->body || cap <= r->body_cap) return 0;
    char *grown = serve_body_resize(r->body, r->body_cap, cap);
    if (!grown) return -1;
    r->body = grown;
    r->body_cap = cap;
    return 0;
}

// Body bytes the buffer takes before it has to grow.
static inline size_t serve_request_room(const serve_request *r) {
    if (r->state != SERVE_RQ_BODY) return 0;
    size_t room = r->body_cap - 1 - r->body_got;
    if (room > (size_t)r->clen - r->body_got) room = (size_t)r->clen - r->body_got;
    return room;
}

// The server stops reading the body (it has no room for more of it) at
// time now, or reads it again. While it is not read, the client's pauses
// are not timed (the server cannot tell them), but its whole-request
// limit stands: at the limit the request is answered that there was no
// room. Read again, its pause is timed from then on.
static inline void serve_request_hold(serve_request *r, double now, int held) {
    if (r->state != SERVE_RQ_BODY) return;
    r->held = held;
    if (!held) {
        r->body_deadline = now + r->idle_s;
        if (r->body_deadline > r->limit) r->body_deadline = r->limit;
    }
}

// When the reader next needs the clock (a deadline), or a negative value
// when it waits for nothing.
static inline double serve_request_wake(const serve_request *r) {
    if (r->state == SERVE_RQ_LINE || r->state == SERVE_RQ_HEADERS) return r->head_deadline;
    if (r->state == SERVE_RQ_BODY) return r->held ? r->limit : r->body_deadline;
    return -1.0;
}

// ---------------------------------------------------------------- replies

static inline void serve_head_200(FILE *o, const char *type) {
    fprintf(o,
            "HTTP/1.1 200 OK\r\nContent-Type: %s\r\n"
            "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: *\r\n"
            "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n",
            type);
    if (strcmp(type, "text/event-stream") == 0) fputs("Cache-Control: no-cache\r\n", o);
    fputs("Connection: close\r\n\r\n", o);
}

static inline void serve_reply_404(FILE *o) {
    fputs("HTTP/1.1 404 Not Found\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n", o);
}

// An error reply with its JSON body in the dialect's form: status 400, 413
// or 500 (the Anthropic error types invalid_request_error,
// request_too_large and api_error).
static inline void serve_reply_error(FILE *o, int status, int anthropic, const char *message) {
    const char *line = "400 Bad Request", *type = "invalid_request_error";
    if (status == 413) {
        line = "413 Payload Too Large";
        type = "request_too_large";
    } else if (status == 500) {
        line = "500 Internal Server Error";
        type = "api_error";
    }
    fprintf(o,
            "HTTP/1.1 %s\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: application/json\r\n"
            "Connection: close\r\n\r\n",
            line);
    if (anthropic) fprintf(o, "{\"type\":\"error\",\"error\":{\"type\":\"%s\",\"message\":\"", type);
    else fputs("{\"error\":{\"message\":\"", o);
    j_escape(o, message, strlen(message));
    fputs("\"}}\n", o);
}

// Request scanning of the chat server: bounded scanners over a raw JSON
// body (no tree is built, nothing is validated) and the chat prompt built
// from a request's "system" entry and "messages" array. Header-only so that
// orvex_serve, its tests and its fuzz target compile the same code.
//
// Every scanner reads only bytes of [p, end) plus the byte at `end` itself
// where noted; callers keep the body NUL-terminated so that byte exists.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "core/tokenizer.h"

#define SERVE_PROMPT_CAP 65536
#define SERVE_CONTENT_CAP 32768
#define SERVE_SYSTEM_CAP 16384
#define SERVE_ROLE_CAP 32

// Value of `key` at depth 1 of the walk that starts at p: the first byte
// after the key's closing quote that is neither a space nor a colon (may be
// `end`), or NULL when no such key exists. A string equal to the key counts
// as the key only when a colon follows it (after spaces).
static inline const char *j_find(const char *p, const char *end, const char *key) {
    if (!p || !end || p >= end) return NULL;
    const size_t klen = strlen(key);
    int depth = 0;
    int in_str = 0;
    for (const char *q = p; q < end; q++) {
        const char c = *q;
        if (in_str) {
            if (c == '\\') {
                q++;  // the escaped byte (the loop test stops at end)
            } else if (c == '"') {
                in_str = 0;
            }
            continue;
        }
        if (c == '[' || c == '{') {
            depth++;
        } else if (c == ']' || c == '}') {
            depth--;
        } else if (c == '"') {
            in_str = 1;
            if (depth != 1) continue;
            const char *s = q + 1;
            if ((size_t)(end - s) <= klen) continue;  // the closing quote must lie before end
            if (memcmp(s, key, klen) != 0 || s[klen] != '"') continue;
            const char *a = s + klen + 1;
            while (a < end && *a == ' ') a++;
            if (a >= end || *a != ':') continue;  // a value equal to the key
            while (a < end && (*a == ' ' || *a == ':')) a++;
            return a;
        }
    }
    return NULL;
}

static inline size_t j_put_cp(char *out, uint32_t cp) {
    if (cp < 0x80) {
        out[0] = (char)cp;
        return 1;
    }
    if (cp < 0x800) {
        out[0] = (char)(0xC0 | (cp >> 6));
        out[1] = (char)(0x80 | (cp & 0x3F));
        return 2;
    }
    out[0] = (char)(0xE0 | ((cp >> 12) & 0x0F));
    out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[2] = (char)(0x80 | (cp & 0x3F));
    return 3;
}

// Decodes the JSON string whose opening quote is at p into buf (at most
// cap - 2 bytes, then a NUL); the rest of a longer string is skipped.
// Returns the number of bytes written before the NUL.
static inline size_t j_str(const char *p, const char *end, char *buf, size_t cap) {
    if (cap == 0) return 0;
    const size_t limit = cap >= 4 ? cap - 4 : 0;
    size_t w = 0;
    const char *q = p + 1;
    while (q < end && *q != '"' && w < limit) {
        const char c = *q;
        if (c != '\\') {
            buf[w++] = c;
            q++;
            continue;
        }
        if (q + 1 >= end) {  // a backslash as the last byte
            buf[w++] = '\\';
            q++;
            continue;
        }
        const char e = q[1];
        q += 2;
        switch (e) {
        case 'n': buf[w++] = '\n'; break;
        case 't': buf[w++] = '\t'; break;
        case 'r': buf[w++] = '\r'; break;
        case 'b': buf[w++] = '\b'; break;
        case 'f': buf[w++] = '\f'; break;
        case 'u': {
            uint32_t cp = 0;
            for (int i = 0; i < 4 && q < end; i++, q++) {
                const unsigned char h = (unsigned char)*q;
                const uint32_t v = (h >= '0' && h <= '9') ? (uint32_t)(h - '0') : (uint32_t)((h | 0x20) - 87);
                cp = cp * 16 + v;
            }
            w += j_put_cp(buf + w, cp);
            break;
        }
        default: buf[w++] = e; break;
        }
    }
    buf[w] = 0;
    return w;
}

// Steps through the objects at the top level of a JSON array: *q starts just
// past the '[' and is left past each object returned as [*obj, *oend).
// Strings are skipped whole; a stray '}' at the top level is ignored; the
// array's ']' or the end of the text ends the walk (0).
static inline int j_next_object(const char **q, const char *end, const char **obj, const char **oend) {
    int depth = 0;
    int in_str = 0;
    const char *start = NULL;
    for (const char *p = *q; p < end; p++) {
        const char c = *p;
        if (in_str) {
            if (c == '\\') p++;
            else if (c == '"') in_str = 0;
            continue;
        }
        if (c == '"') {
            in_str = 1;
        } else if (c == '{') {
            if (depth == 0) start = p;
            depth++;
        } else if (c == '}') {
            if (depth == 0) continue;
            if (--depth == 0) {
                *obj = start;
                *oend = p + 1;
                *q = p + 1;
                return 1;
            }
        } else if (c == ']' && depth == 0) {
            break;
        }
    }
    *q = end;
    return 0;
}

// Plain text of a message content: a string, or an array whose objects'
// "text" strings are joined. Returns the bytes written; buf is left alone
// when p is at or past end or at neither a string nor an array.
static inline size_t j_content(const char *p, const char *end, char *buf, size_t cap) {
    if (!p || p >= end || cap == 0) return 0;
    if (*p == '"') return j_str(p, end, buf, cap);
    if (*p != '[') return 0;
    size_t w = 0;
    const char *q = p + 1, *obj, *oend;
    while (j_next_object(&q, end, &obj, &oend)) {
        const char *v = j_find(obj, oend, "text");
        if (v && v < oend && *v == '"' && cap > 8 && w < cap - 8) w += j_str(v, oend, buf + w, cap - w);
    }
    buf[w] = 0;
    return w;
}

// One UTF-8 sequence at s[0, n): the number of bytes of the well-formed
// sequence that starts there (1 to 4), or 0 when none does. *prefix gets the
// length of its longest start that could still be completed (at least 1):
// the bytes one U+FFFD stands for, and, when *cut is set, a sequence that
// was whole so far and only ran out of bytes. Overlong forms, encoded
// surrogates and values past U+10FFFF are not well-formed.
static inline size_t utf8_seq(const unsigned char *s, size_t n, size_t *prefix, int *cut) {
    *prefix = 1;
    *cut = 0;
    if (n == 0) return 0;
    const unsigned char c = s[0];
    if (c < 0x80) return 1;
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) need = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;  // a continuation byte, C0, C1 or F5 and above
    }
    for (size_t i = 1; i < need; i++) {
        if (i >= n) {
            *prefix = i;
            *cut = 1;
            return 0;
        }
        const unsigned char b = s[i];
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) {
            *prefix = i;
            return 0;
        }
    }
    return need;
}

// Length of a character left unfinished at the end of p[0, n): the last 1
// to 3 bytes when they are the start of a well-formed sequence that only
// lacks its last bytes, else 0.
static inline size_t utf8_open_tail(const char *p, size_t n) {
    const unsigned char *u = (const unsigned char *)p;
    for (size_t i = 1; i <= 3 && i <= n; i++) {
        const unsigned char c = u[n - i];
        if ((c & 0xC0) == 0x80) continue;
        size_t prefix;
        int cut;
        if (c >= 0xC2 && utf8_seq(u + n - i, i, &prefix, &cut) == 0 && cut && prefix == i) return i;
        return 0;
    }
    return 0;
}

// Writes len bytes as the content of a JSON string. Well-formed UTF-8 goes
// out unchanged; every byte that is not part of a well-formed sequence
// becomes U+FFFD (one for each longest start of a sequence that breaks off),
// so the output is always valid UTF-8.
static inline void j_escape(FILE *f, const char *s, size_t len) {
    const unsigned char *u = (const unsigned char *)s;
    for (size_t i = 0; i < len;) {
        const unsigned char c = u[i];
        if (c >= 0x80) {
            size_t prefix;
            int cut;
            const size_t k = utf8_seq(u + i, len - i, &prefix, &cut);
            if (k > 0) {
                fwrite(u + i, 1, k, f);
                i += k;
            } else {
                fputs("\xEF\xBF\xBD", f);
                i += prefix;
            }
            continue;
        }
        switch (c) {
        case '"': fputs("\\\"", f); break;
        case '\\': fputs("\\\\", f); break;
        case '\n': fputs("\\n", f); break;
        case '\r': fputs("\\r", f); break;
        case '\t': fputs("\\t", f); break;
        default:
            if (c < 0x20) fprintf(f, "\\u%04x", c);
            else fputc(c, f);
        }
        i++;
    }
}

// Scratch of build_prompt, reused by every call (one request at a time).
struct serve_scan_bufs {
    char content[SERVE_CONTENT_CAP];
    char system[SERVE_SYSTEM_CAP];
};
inline serve_scan_bufs g_serve_scan;

// Writes the conversation of a chat request as a prompt in the chat format
// `chat`, ending with an open assistant turn, into out (SERVE_PROMPT_CAP
// bytes, NUL-terminated). 0 when the body has no "messages" array, else a
// non-zero value (the prompt length before the opening plus the opening's
// full length).
static inline long build_prompt(const char *body, const char *end, char *out, int chat) {
    const size_t size = SERVE_PROMPT_CAP;
    out[0] = 0;
    const char *msgs = j_find(body, end, "messages");
    if (!msgs || msgs >= end || *msgs != '[') return 0;
    size_t pos = 0;
    char *sys = g_serve_scan.system;
    char *content = g_serve_scan.content;
    sys[0] = 0;
    const char *sv = j_find(body, end, "system");
    if (sv && j_content(sv, end, sys, SERVE_SYSTEM_CAP) > 0)
        chat_append(&pos, size, chat_turn(out, size, chat, "system", sys));
    const char *q = msgs + 1, *obj, *oend;  // lookups stay inside each message
    while (j_next_object(&q, end, &obj, &oend)) {
        char role[SERVE_ROLE_CAP];
        strcpy(role, "user");
        const char *rv = j_find(obj, oend, "role");
        if (rv && rv < oend && *rv == '"') j_str(rv, oend, role, sizeof role);
        content[0] = 0;  // a message without a usable content adds nothing
        const char *cv = j_find(obj, oend, "content");
        if (cv) j_content(cv, oend, content, SERVE_CONTENT_CAP);
        chat_append(&pos, size, chat_turn(out + pos, size - pos, chat, role, content));
        if (pos + 256 > size - 1) {
            // Too close to the end: open the assistant turn in what is
            // left and drop the remaining messages.
            long r = chat_open(out + pos, size - pos, chat, "assistant");
            chat_append(&pos, size, r);
            return (long)pos;
        }
    }
    long r = chat_open(out + pos, size - pos, chat, "assistant");
    return (long)pos + r;
}

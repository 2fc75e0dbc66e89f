// orvex_serve: serves one language model over HTTP/1.1 with OpenAI-style
// (/v1/chat/completions) and Anthropic-style (/v1/messages, with
// /v1/messages/count_tokens) chat endpoints, whole or streamed as
// server-sent events. One connection at a time on the main thread; the
// inference state and its KV cache carry over between requests, and a
// request that shares a prefix with the tokens already in the cache is
// evaluated only from the first token that differs.
//
// Every connection gets receive and send timeouts (ORVEX_SERVE_TIMEOUT
// seconds, default 30) and the request as a whole a deadline of four of
// them, so a silent, stalled or vanished client cannot hold the server.
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/env.h"
#include "core/llama.h"
#include "core/llama_forward.h"
#include "core/revision.h"
#include "core/tokenizer.h"
#include "tools/serve_scan.h"

#define SERVE_CACHED_CAP 16384
#define SERVE_IDS_CAP 8192
#define SERVE_ACC_CAP 65536
#define SERVE_LINE_CAP 8192
#define SERVE_BODY_MAX ((unsigned long)8 << 20)
#define SERVE_HEADERS_MAX ((size_t)256 << 10)

static const char *const k_usage =
    "usage: orvex_serve MODEL.gguf [--port N] [--host A] [-c CTX] [-t THREADS] [--name NAME]\n"
    "  POST /v1/chat/completions   (stream:true supported)\n"
    "  GET  /v1/models\n";

static const char *const k_chat_names[5] = {"llama3", "chatml", "phi3", "gemma", "gemma4"};

// ---------------------------------------------------------------- process state

static int N_CTX = 2048;
static uint64_t SEED = 1234;
static const char *MODEL_NAME = "orvex";
static int CHAT = CHAT_LLAMA3;
static llama_model M;
static llama_state *ST = NULL;
static int32_t CACHED[SERVE_CACHED_CAP];
static int CACHED_N = 0;
static char acc[SERVE_ACC_CAP];
static int32_t ids[2][SERVE_IDS_CAP];
static char prompt[2][SERVE_PROMPT_CAP];

static int32_t g_no_kv_reuse = -1;  // ORVEX_NO_KV_REUSE, read at the first chat request
static int g_timeout_s = 30;        // ORVEX_SERVE_TIMEOUT

// The NPU engine's CPU-latency hold: taken for the computation of a chat
// request (idle 0) and dropped between connections (idle 1). The state
// carries no engine yet (its pool is NULL), so there is nothing to hold or
// release and this does nothing.
static void serve_npu_idle(llama_state *st, int idle) {
    (void)st;
    (void)idle;
}

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// ---------------------------------------------------------------- reading

// Buffered reader over the connection's descriptor. Writing goes through a
// stream of its own, so the two directions never share a stdio buffer.
struct serve_conn {
    int fd;
    int eof;          // end of input, a read error, a timeout or the deadline
    double deadline;  // monotonic seconds
    size_t pos, len;
    char buf[8192];
};

static int conn_fill(serve_conn *c) {
    if (c->eof) return 0;
    for (;;) {
        if (now_s() > c->deadline) break;
        ssize_t r = read(c->fd, c->buf, sizeof c->buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        c->pos = 0;
        c->len = (size_t)r;
        return 1;
    }
    c->eof = 1;
    return 0;
}

// Reads one line through its line feed, keeping at most cap - 1 bytes (the
// rest of a longer line is read and dropped) and a NUL. Returns the number
// of bytes read in all, or -1 at the end of input before any byte.
static long conn_line(serve_conn *c, char *out, size_t cap) {
    size_t kept = 0, total = 0;
    for (;;) {
        if (c->pos >= c->len && !conn_fill(c)) break;
        const char *s = c->buf + c->pos;
        const size_t avail = c->len - c->pos;
        const char *nl = (const char *)memchr(s, '\n', avail);
        const size_t take = nl ? (size_t)(nl - s) + 1 : avail;
        if (kept < cap - 1) {
            size_t k = take < cap - 1 - kept ? take : cap - 1 - kept;
            memcpy(out + kept, s, k);
            kept += k;
        }
        total += take;
        c->pos += take;
        if (nl) break;
    }
    out[kept] = 0;
    return total == 0 ? -1 : (long)total;
}

// Reads up to n body bytes; returns how many arrived before the end of
// input.
static size_t conn_read(serve_conn *c, char *dst, size_t n) {
    size_t got = 0;
    while (got < n) {
        if (c->pos < c->len) {
            size_t k = c->len - c->pos;
            if (k > n - got) k = n - got;
            memcpy(dst + got, c->buf + c->pos, k);
            c->pos += k;
            got += k;
            continue;
        }
        if (c->eof || now_s() > c->deadline) break;
        ssize_t r = read(c->fd, dst + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            c->eof = 1;
            break;
        }
        got += (size_t)r;
    }
    return got;
}

static void set_timeouts(int fd, double seconds) {
    struct timeval tv;
    tv.tv_sec = (time_t)seconds;
    tv.tv_usec = (suseconds_t)((seconds - (double)tv.tv_sec) * 1e6);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Ends a connection: the reply out, the write side shut so the client sees
// the end of the reply, then a short drain of what the client still sends
// (a close with unread input would reset the connection and could cost the
// client the reply), then the descriptor closed.
static void conn_end(FILE *out, int fd) {
    fflush(out);
    shutdown(fd, SHUT_WR);
    set_timeouts(fd, 0.2);
    const double until = now_s() + 1.0;
    size_t drained = 0;
    char scratch[4096];
    while (drained < ((size_t)1 << 20) && now_s() < until) {
        ssize_t r = read(fd, scratch, sizeof scratch);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        drained += (size_t)r;
    }
    fclose(out);
}

// ---------------------------------------------------------------- replies

static void head_200(FILE *o, const char *type) {
    fprintf(o,
            "HTTP/1.1 200 OK\r\nContent-Type: %s\r\n"
            "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: *\r\n"
            "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n",
            type);
    if (strcmp(type, "text/event-stream") == 0) fputs("Cache-Control: no-cache\r\n", o);
    fputs("Connection: close\r\n\r\n", o);
}

static void head_400(FILE *o) {
    fputs("HTTP/1.1 400 Bad Request\r\nAccess-Control-Allow-Origin: *\r\n"
          "Content-Type: application/json\r\nConnection: close\r\n\r\n",
          o);
}

static void reply_404(FILE *o) {
    fputs("HTTP/1.1 404 Not Found\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n", o);
}

static void reply_413(FILE *o) {
    fputs("HTTP/1.1 413 Payload Too Large\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n", o);
}

static void reply_500(FILE *o) { fputs("HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\n", o); }

static void put_name(FILE *o) { j_escape(o, MODEL_NAME, strlen(MODEL_NAME)); }

static void reply_error(FILE *o, int anthropic, const char *message) {
    head_400(o);
    if (anthropic)
        fprintf(o, "{\"type\":\"error\",\"error\":{\"type\":\"invalid_request_error\",\"message\":\"%s\"}}\n", message);
    else
        fprintf(o, "{\"error\":{\"message\":\"%s\"}}\n", message);
}

static void reply_no_fit(FILE *o, int anthropic, int limit) {
    char msg[96];
    snprintf(msg, sizeof msg, "the conversation does not fit in %d tokens", limit);
    reply_error(o, anthropic, msg);
}

// Length of an unfinished UTF-8 character at the end of p[0, n): 0 to 3.
static size_t utf8_open_tail(const char *p, size_t n) {
    for (size_t i = 1; i <= 3 && i <= n; i++) {
        const unsigned char c = (unsigned char)p[n - i];
        if ((c & 0xC0) == 0x80) continue;
        size_t need = 1;
        if (c >= 0xF0 && c < 0xF8) need = 4;
        else if (c >= 0xE0 && c < 0xF0) need = 3;
        else if (c >= 0xC0 && c < 0xE0) need = 2;
        return need > i ? i : 0;
    }
    return 0;
}

struct serve_reply {
    FILE *out;
    int anthropic;
    int stream;
    long when;           // request time, seconds
    int write_ok;        // cleared by the first failed write
    char carry[4];       // unfinished UTF-8 character of the last piece
    size_t carry_n;
};

static void event_piece(serve_reply *r, const char *s, size_t n) {
    FILE *o = r->out;
    if (r->anthropic) {
        fputs("event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
              "\"delta\":{\"type\":\"text_delta\",\"text\":\"",
              o);
        j_escape(o, s, n);
        fputs("\"}}\n\n", o);
    } else {
        fprintf(o, "data: {\"id\":\"chatcmpl-%ld\",\"object\":\"chat.completion.chunk\",\"created\":%ld,\"model\":\"",
                r->when, r->when);
        put_name(o);
        fputs("\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"", o);
        j_escape(o, s, n);
        fputs("\"},\"finish_reason\":null}]}\n\n", o);
    }
    if (fflush(o) != 0 || ferror(o)) r->write_ok = 0;
}

// Sends one generated piece as an event, holding back an unfinished UTF-8
// character until the next piece completes it.
static void stream_piece(serve_reply *r, const char *s, size_t n) {
    std::string text(r->carry, r->carry_n);
    text.append(s, n);
    const size_t tail = utf8_open_tail(text.data(), text.size());
    const size_t send = text.size() - tail;
    memcpy(r->carry, text.data() + send, tail);
    r->carry_n = tail;
    if (send > 0) event_piece(r, text.data(), send);
}

// ---------------------------------------------------------------- requests

static int chat_path(const char *path) {
    return strstr(path, "/chat/completions") != NULL || strstr(path, "/messages") != NULL;
}

static void serve_count(FILE *o, const char *body, const char *end, int anthropic) {
    long count = 0;
    if (build_prompt(body, end, prompt[1], CHAT) != 0) {
        int r = tokenizer_encode(M.tokenizer, prompt[1], -1, ids[1], SERVE_IDS_CAP);
        if (r < 0) {
            // More ids than the buffer holds: count into one sized for the
            // prompt (a byte never gives more than one id).
            const size_t cap = strlen(prompt[1]) + 8;
            std::vector<int32_t> big(cap);
            r = tokenizer_encode(M.tokenizer, prompt[1], -1, big.data(), (int)cap);
        }
        if (r < 0) {
            reply_error(o, anthropic, "the conversation could not be tokenized");
            return;
        }
        count = r;
    }
    head_200(o, "application/json");
    fprintf(o, "{\"input_tokens\":%ld}\n", count);
}

static void serve_chat(FILE *o, const char *body, const char *end, int anthropic) {
    serve_reply r = {};
    r.out = o;
    r.anthropic = anthropic;
    r.write_ok = 1;

    const char *sv = j_find(body, end, "stream");
    r.stream = sv && end - sv >= 4 && memcmp(sv, "true", 4) == 0;
    long a = 512;
    const char *mv = j_find(body, end, "max_tokens");
    if (!mv) mv = j_find(body, end, "max_completion_tokens");
    if (mv && mv < end && isdigit((unsigned char)*mv)) {
        a = strtol(mv, NULL, 10);
        if (a < 1) a = 1;
        if (a > 4096) a = 4096;
    }
    float t = 0.0f;
    const char *tv = j_find(body, end, "temperature");
    if (tv && tv < end && (*tv == '-' || isdigit((unsigned char)*tv))) t = (float)strtod(tv, NULL);
    r.when = (long)time(NULL);

    if (build_prompt(body, end, prompt[0], CHAT) == 0) {
        reply_error(o, anthropic, "no messages");
        return;
    }
    if (!ST) {
        ST = llama_state_new(&M, N_CTX);
        CACHED_N = 0;
        if (!ST) {
            reply_500(o);
            return;
        }
    }
    serve_npu_idle(ST, 0);
    tokenizer *tok = M.tokenizer;
    const int n = tokenizer_encode(tok, prompt[0], -1, ids[0], SERVE_IDS_CAP);
    if (n < 1 || n + 8 >= ST->n_ctx) {
        // A prompt beyond the id buffer names that limit when it is the
        // smaller one.
        int limit = ST->n_ctx;
        if (n < 0 && limit > SERVE_IDS_CAP) limit = SERVE_IDS_CAP;
        reply_no_fit(o, anthropic, limit);
        return;
    }

    int keep = 0;
    if (orvex_env_flag_once(&g_no_kv_reuse, "ORVEX_NO_KV_REUSE", 0)) {
        ST->n_past = 0;
        CACHED_N = 0;
    } else {
        int k = 0;
        const int lim = CACHED_N < n - 1 ? CACHED_N : n - 1;
        while (k < lim && CACHED[k] == ids[0][k]) k++;
        keep = k < ST->n_past ? k : ST->n_past;
        ST->n_past = keep;
        CACHED_N = keep;
    }
    const float *logits = NULL;
    for (int i = keep; i < n; i++) {
        logits = llama_forward(ST, ids[0][i], ST->n_past);
        if (!logits) {
            if (CACHED_N > ST->n_past) CACHED_N = ST->n_past;
            reply_500(o);
            return;
        }
        if (CACHED_N < SERVE_CACHED_CAP) CACHED[CACHED_N++] = ids[0][i];
    }
    if (keep > 0) fprintf(stderr, "  kv: kept %d of %d prompt tokens\n", keep, n);

    const int b = a + n < ST->n_ctx ? (int)a : ST->n_ctx - n - 1;
    if (r.stream) {
        head_200(o, "text/event-stream");
        if (anthropic) {
            fprintf(o,
                    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_%ld\","
                    "\"type\":\"message\",\"role\":\"assistant\",\"model\":\"",
                    r.when);
            put_name(o);
            fprintf(o,
                    "\",\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,"
                    "\"usage\":{\"input_tokens\":%d,\"output_tokens\":0}}}\n\n",
                    n);
            fputs("event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
                  "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n",
                  o);
        }
        if (fflush(o) != 0 || ferror(o)) r.write_ok = 0;
    }

    const int n_vocab = (int)M.n_vocab;
    int count = 0, eog = 0;
    size_t acc_n = 0;
    while (r.write_ok) {
        const int32_t token = t > 0.0f ? llama_sample(logits, n_vocab, &SEED, t, 0.9f) : llama_argmax(logits, n_vocab);
        if (tokenizer_is_eog(tok, token)) {
            eog = 1;
            break;
        }
        uint32_t len = 0;
        const char *text = tokenizer_decode(tok, token, &len);
        if (!tokenizer_is_control(tok, token) && len > 0) {
            if (r.stream) {
                stream_piece(&r, text, len);
            } else if (acc_n + len <= SERVE_ACC_CAP - 1) {
                memcpy(acc + acc_n, text, len);
                acc_n += len;
            }
        }
        count++;
        if (!r.write_ok) break;  // the client is gone: nothing more to compute
        if (ST->n_past >= ST->n_ctx) break;
        logits = llama_forward(ST, token, ST->n_past);
        if (!logits) break;
        if (CACHED_N < SERVE_CACHED_CAP) CACHED[CACHED_N++] = token;
        if (count >= b) break;
    }
    if (!r.write_ok) return;
    if (r.stream && r.carry_n > 0) {
        event_piece(&r, r.carry, r.carry_n);
        r.carry_n = 0;
    }

    if (!r.stream) {
        head_200(o, "application/json");
        if (anthropic) {
            fprintf(o, "{\"id\":\"msg_%ld\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"", r.when);
            put_name(o);
            fputs("\",\"content\":[{\"type\":\"text\",\"text\":\"", o);
            j_escape(o, acc, acc_n);
            fprintf(o,
                    "\"}],\"stop_reason\":\"%s\",\"stop_sequence\":null,\"usage\":{\"input_tokens\":%d,"
                    "\"output_tokens\":%d}}\n",
                    eog ? "end_turn" : "max_tokens", n, count);
        } else {
            fprintf(o, "{\"id\":\"chatcmpl-%ld\",\"object\":\"chat.completion\",\"created\":%ld,\"model\":\"", r.when,
                    r.when);
            put_name(o);
            fputs("\",\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"", o);
            j_escape(o, acc, acc_n);
            fprintf(o,
                    "\"},\"finish_reason\":\"%s\"}],\"usage\":{\"prompt_tokens\":%d,\"completion_tokens\":%d,"
                    "\"total_tokens\":%d}}\n",
                    eog ? "stop" : "length", n, count, n + count);
        }
    } else if (anthropic) {
        fputs("event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n", o);
        fprintf(o,
                "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"%s\","
                "\"stop_sequence\":null},\"usage\":{\"output_tokens\":%d}}\n\n",
                eog ? "end_turn" : "max_tokens", count);
        fputs("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n", o);
    } else {
        fprintf(o, "data: {\"id\":\"chatcmpl-%ld\",\"object\":\"chat.completion.chunk\",\"created\":%ld,\"model\":\"",
                r.when, r.when);
        put_name(o);
        fprintf(o, "\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"%s\"}]}\n\ndata: [DONE]\n\n",
                eog ? "stop" : "length");
    }
}

// Copies the first word of *s (at most cap - 1 bytes kept) and moves *s past
// it and the spaces after it.
static void take_word(const char **s, char *out, size_t cap) {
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

static void serve_one(int fd) {
    set_timeouts(fd, (double)g_timeout_s);
    FILE *out = fdopen(fd, "w");
    if (!out) {
        close(fd);
        return;
    }
    serve_conn *c = (serve_conn *)malloc(sizeof(serve_conn));
    if (!c) {
        fclose(out);
        return;
    }
    c->fd = fd;
    c->eof = 0;
    c->deadline = now_s() + 4.0 * g_timeout_s;
    c->pos = c->len = 0;

    char line[SERVE_LINE_CAP];
    if (conn_line(c, line, sizeof line) < 0) {
        free(c);
        conn_end(out, fd);
        return;
    }
    char method[16], path[256];
    const char *s = line;
    take_word(&s, method, sizeof method);
    take_word(&s, path, sizeof path);

    unsigned long clen = 0;
    int clen_bad = 0;
    size_t head_bytes = 0;
    for (;;) {
        char h[SERVE_LINE_CAP];
        const long got = conn_line(c, h, sizeof h);
        if (got < 0 || h[0] == '\r' || h[0] == '\n') break;
        head_bytes += (size_t)got;
        if (head_bytes > SERVE_HEADERS_MAX) {
            clen_bad = 1;
            break;
        }
        if (strncasecmp(h, "Content-Length:", 15) == 0) {
            const char *v = h + 15;
            while (*v == ' ' || *v == '\t') v++;
            errno = 0;
            const unsigned long n = strtoul(v, NULL, 10);
            clen_bad = errno == ERANGE || *v == '-';  // strtoul would wrap a negative value
            clen = n;
        }
    }

    const int is_post = strcmp(method, "POST") == 0;
    const int is_get = strcmp(method, "GET") == 0;
    if (strcmp(method, "OPTIONS") == 0) {
        head_200(out, "text/plain");
    } else if (is_get && strstr(path, "/v1/models")) {
        head_200(out, "application/json");
        fputs("{\"object\":\"list\",\"data\":[{\"id\":\"", out);
        put_name(out);
        fprintf(out, "\",\"object\":\"model\",\"created\":%ld,\"owned_by\":\"orvex\"}]}\n", (long)time(NULL));
    } else if (is_get && (strcmp(path, "/health") == 0 || strcmp(path, "/v1/health") == 0)) {
        head_200(out, "application/json");
        fputs("{\"status\":\"ok\",\"model\":\"", out);
        put_name(out);
        fprintf(out, "\",\"context\":%d}\n", N_CTX);
    } else if (is_get && strcmp(path, "/") == 0) {
        head_200(out, "text/plain");
        fprintf(out,
                "orvex, model %s, context %d\nPOST /v1/chat/completions      (OpenAI)\n"
                "POST /v1/messages              (Anthropic)\nPOST /v1/messages/count_tokens\n"
                "GET  /v1/models   GET /health\n",
                MODEL_NAME, N_CTX);
    } else if (is_post && chat_path(path)) {
        if (clen_bad || clen > SERVE_BODY_MAX) {
            reply_413(out);
        } else {
            char *body = (char *)malloc((size_t)clen + 1);
            if (body) {
                const size_t got = conn_read(c, body, (size_t)clen);
                body[got] = 0;
                char shown[256];
                size_t i = 0;
                for (; path[i]; i++) {
                    const unsigned char ch = (unsigned char)path[i];
                    shown[i] = ch < 0x20 || ch == 0x7F ? '?' : (char)ch;
                }
                shown[i] = 0;
                fprintf(stderr, "  POST %s  %zu bytes\n", shown, got);
                const char *end = body + got;
                const int anthropic = strstr(path, "/messages") != NULL;
                if (strstr(path, "/count_tokens")) serve_count(out, body, end, anthropic);
                else serve_chat(out, body, end, anthropic);
                free(body);
            }
        }
    } else {
        reply_404(out);
    }
    free(c);
    conn_end(out, fd);
}

// ---------------------------------------------------------------- start-up

static int usage(void) {
    fputs(k_usage, stderr);
    return 2;
}

int main(int argc, char **argv) {
    if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
        printf("%s\n", orvex_revision());
        return 0;
    }
    const char *path = NULL;
    const char *host = "0.0.0.0";
    long port = 11434;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        const int has_value = strcmp(a, "--port") == 0 || strcmp(a, "--host") == 0 || strcmp(a, "-c") == 0 ||
                              strcmp(a, "-t") == 0 || strcmp(a, "--name") == 0;
        if (has_value) {
            if (i + 1 >= argc) return usage();
            const char *v = argv[++i];
            if (strcmp(a, "--port") == 0) {
                port = strtol(v, NULL, 10);
                if (port < 1 || port > 65535) return usage();
            } else if (strcmp(a, "--host") == 0) {
                struct in_addr probe;
                if (inet_pton(AF_INET, v, &probe) != 1) return usage();
                host = v;
            } else if (strcmp(a, "-c") == 0) {
                long c = strtol(v, NULL, 10);
                N_CTX = c > 1 << 30 ? 1 << 30 : c < 0 ? 0 : (int)c;
            } else if (strcmp(a, "-t") == 0) {
                // Like the runner's option: the worker pool reads
                // ORVEX_THREADS when the state starts it.
                if (strtol(v, NULL, 10) > 0) setenv("ORVEX_THREADS", v, 1);
            } else {
                MODEL_NAME = v;
            }
        } else if (a[0] == '-') {
            return usage();
        } else if (path) {
            return usage();
        } else {
            path = a;
        }
    }
    if (!path) {
        fputs("orvex_serve: which model?\n", stderr);
        return 2;
    }
    long tmo = 0;
    if (orvex_env_long("ORVEX_SERVE_TIMEOUT", 10, &tmo) && tmo > 0) g_timeout_s = tmo > 3600 ? 3600 : (int)tmo;

    signal(SIGPIPE, SIG_IGN);
    fprintf(stderr, "orvex_serve: loading %s\n", path);
    if (llama_load(&M, path) != 0) return 1;
    CHAT = chat_format_of(M.tokenizer);
    fprintf(stderr, "  chat format: %s\n", k_chat_names[CHAT >= 0 && CHAT <= 4 ? CHAT : 0]);
    if (!MODEL_NAME[0] || strcmp(MODEL_NAME, "orvex") == 0) {
        const char *slash = strrchr(path, '/');
        MODEL_NAME = slash ? slash + 1 : path;
    }
    if (N_CTX <= 0) N_CTX = (int)(M.n_ctx_train > (1u << 30) ? (1u << 30) : M.n_ctx_train);
    ST = llama_state_new(&M, N_CTX);
    if (!ST) {
        fprintf(stderr, "orvex_serve: no room for %d tokens\n", N_CTX);
        return 1;
    }
    if (N_CTX <= 0) N_CTX = ST->n_ctx;

    // Warm-up: a few tokens through the forward pass, then a fresh state.
    int32_t warm[4];
    const int nw = tokenizer_encode(M.tokenizer, "hello", 1, warm, 4);
    for (int i = 0; i < nw; i++)
        if (!llama_forward(ST, warm[i], ST->n_past)) break;
    llama_state_free(ST);
    ST = llama_state_new(&M, N_CTX);
    serve_npu_idle(ST, 1);

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, host, &addr.sin_addr);
    int one = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(fd, 8) != 0) {
        fprintf(stderr, "orvex_serve: port %d: %s\n", (int)port, strerror(errno));
        return 1;
    }
    fprintf(stderr,
            "orvex_serve: %s on http://%s:%d  (model %s, ctx %d)\n"
            "  one request at a time: the NPU is serial, so they queue\n",
            "ready", host, (int)port, MODEL_NAME, N_CTX);

    for (;;) {
        const int c = accept4(fd, NULL, NULL, SOCK_CLOEXEC);
        if (c >= 0) {
            serve_one(c);
            if (ST) serve_npu_idle(ST, 1);
            continue;
        }
        const int e = errno;
        if (e == EINTR) continue;
        // Errors a client can cause: the connection died before it was
        // taken, or the network under it went away. Try the next one.
        if (e == ECONNABORTED || e == EPROTO || e == ENETDOWN || e == ENOPROTOOPT || e == EHOSTDOWN ||
            e == ENONET || e == EHOSTUNREACH || e == EOPNOTSUPP || e == ENETUNREACH || e == EPERM ||
            e == ETIMEDOUT || e == EAGAIN)
            continue;
        // Out of descriptors or memory: wait for some to come back.
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
            struct timespec ts = {0, 100 * 1000 * 1000};
            nanosleep(&ts, NULL);
            continue;
        }
        fprintf(stderr, "orvex_serve: accept: %s\n", strerror(e));
        return 1;
    }
}

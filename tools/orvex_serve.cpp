// orvex_serve: serves one language model over HTTP/1.1 with OpenAI-style
// (/v1/chat/completions) and Anthropic-style (/v1/messages, with
// /v1/messages/count_tokens) chat endpoints, whole or streamed as
// server-sent events. One request is answered at a time, on the main
// thread; the inference state and its KV cache carry over between requests, and a
// request that shares a prefix with the tokens already in the cache is
// evaluated only from the first token that differs.
//
// Requests are read from every connection at once (poll), so a client that
// sends nothing, or sends slowly, holds nobody up: its headers must be in
// within ORVEX_SERVE_REQUEST_TIMEOUT seconds (default 5) of its connection,
// a body may pause for as long, and the whole request must be in within
// four times ORVEX_SERVE_TIMEOUT (default 30 s), which is also the send
// timeout of replies. A client that goes away during a whole answer stops
// its generation. Every body gets one read's worth of room of its own;
// more than that comes from a shared budget of 32 MB as it is read, and a
// body that finds none waits unread until room frees, its whole-request
// limit still running. With 256 connections pending, a new one is taken
// in place of the oldest that has sent nothing, or else the oldest whose
// request is not yet whole.
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/llama.h"
#include "core/llama_forward.h"
#include "core/revision.h"
#include "core/tokenizer.h"
#include "tools/serve_http.h"
#include "tools/serve_scan.h"

#define SERVE_CACHED_CAP 16384
#define SERVE_IDS_CAP 8192
#define SERVE_ACC_CAP 65536
#define SERVE_BACKLOG 512      // a burst of a few hundred clients queues, not reset
#define SERVE_PENDING_MAX 256  // connections read at once (see accept_some)
// Request bodies past their first room held at once (what they have
// read, a step at a time), until their request is answered: a body that
// finds no room for its next step waits, unread, in the kernel. One body
// alone always gets in, whatever its length.
#define SERVE_BODY_BUDGET ((size_t)32 << 20)
// Reads of a connection still in its headers are this small, so the body
// bytes that come with them stay few until the body gets its room.
#define SERVE_HEAD_READ ((size_t)16 << 10)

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
static double g_request_timeout_s = 5.0;  // ORVEX_SERVE_REQUEST_TIMEOUT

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

// ---------------------------------------------------------------- connections

static void set_timeouts(int fd, double seconds) {
    struct timeval tv;
    tv.tv_sec = (time_t)seconds;
    tv.tv_usec = (suseconds_t)((seconds - (double)tv.tv_sec) * 1e6);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

static void set_blocking(int fd, int blocking) {
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, blocking ? fl & ~O_NONBLOCK : fl | O_NONBLOCK);
}

// What a zero-timeout poll and a non-blocking read say of the client
// during a whole answer: CLIENT_HERE, CLIENT_GONE (the connection was reset
// or broke), or CLIENT_ENDED: its input has ended, which a client that
// closed and one that only shut its sending side both look like. Bytes the
// client still sends are read and dropped.
enum { CLIENT_HERE, CLIENT_GONE, CLIENT_ENDED };
static int client_state(int fd) {
    struct pollfd p;
    p.fd = fd;
    p.events = POLLIN | POLLRDHUP;
    p.revents = 0;
    if (poll(&p, 1, 0) <= 0) return CLIENT_HERE;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return CLIENT_GONE;
    char scratch[512];
    const ssize_t r = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (r == 0) return CLIENT_ENDED;
    if (r < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR ? CLIENT_GONE : CLIENT_HERE;
    return CLIENT_HERE;
}

// ---------------------------------------------------------------- replies

static void put_name(FILE *o) { j_escape(o, MODEL_NAME, strlen(MODEL_NAME)); }

static void reply_error(FILE *o, int anthropic, const char *message) { serve_reply_error(o, 400, anthropic, message); }

static void reply_no_fit(FILE *o, int anthropic, int limit) {
    char msg[96];
    snprintf(msg, sizeof msg, "the conversation does not fit in %d tokens", limit);
    reply_error(o, anthropic, msg);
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
    serve_head_200(o, "application/json");
    fprintf(o, "{\"input_tokens\":%ld}\n", count);
}

// watch_fd: the connection to watch for a client that goes away during a
// whole (non-streamed) answer, or -1 (not watched).
static void serve_chat(FILE *o, const char *body, const char *end, int anthropic, int watch_fd) {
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
            serve_reply_error(o, 500, anthropic, "the inference state could not be made");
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
            serve_reply_error(o, 500, anthropic, "the model failed on the prompt");
            return;
        }
        if (CACHED_N < SERVE_CACHED_CAP) CACHED[CACHED_N++] = ids[0][i];
    }
    if (keep > 0) fprintf(stderr, "  kv: kept %d of %d prompt tokens\n", keep, n);

    const int b = a + n < ST->n_ctx ? (int)a : ST->n_ctx - n - 1;
    if (r.stream) {
        serve_head_200(o, "text/event-stream");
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
    int count = 0, eog = 0, head_sent = 0;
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
        if (!r.stream && watch_fd >= 0) {
            // A client whose input ended may still be reading (it only
            // shut its sending side). The reply's head goes out now, as it
            // would at the end: a client that has closed answers it with a
            // reset, and the next look sees that.
            const int cs = client_state(watch_fd);
            if (cs == CLIENT_ENDED && !head_sent) {
                serve_head_200(o, "application/json");
                head_sent = 1;
                if (fflush(o) != 0 || ferror(o)) r.write_ok = 0;
            }
            if (cs == CLIENT_GONE || !r.write_ok) {
                fprintf(stderr, "  client went away: generation stopped after %d tokens\n", count);
                return;
            }
        }
        if (ST->n_past >= ST->n_ctx) break;
        logits = llama_forward(ST, token, ST->n_past);
        if (!logits) break;
        if (CACHED_N < SERVE_CACHED_CAP) CACHED[CACHED_N++] = token;
        if (count >= b) break;
    }
    if (!r.write_ok) return;
    // A character still unfinished when generation ends is dropped: the
    // reply never ends inside a UTF-8 sequence.
    r.carry_n = 0;
    acc_n -= utf8_open_tail(acc, acc_n);

    if (!r.stream) {
        if (!head_sent) serve_head_200(o, "application/json");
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

// ---------------------------------------------------------------- connections

// Every accepted connection that has not sent a whole request yet, whose
// whole request waits for its turn, or whose reply is out and which is
// being drained before it is closed. Reading is spread over all of them
// (poll); generation is one request at a time.
struct pending_conn {
    int fd;
    int draining;        // the reply is out: read and drop until the client closes
    double drain_until;  // then close anyway
    size_t drained;
    uint64_t seq;        // order in which the connections were taken
    uint64_t round;      // the round of the loop that took it
    uint64_t ready_seq;  // order in which the requests became whole; 0 = not yet
    uint64_t wait_seq;   // order in which bodies began to wait for room; 0 = not waiting
    size_t reserved;     // bytes of the body budget held (its buffer past its first room)
    serve_request *rq;   // NULL while draining
};

static std::vector<pending_conn> g_pending;
static uint64_t g_conn_seq = 0;
static uint64_t g_round = 0;
static uint64_t g_ready_seq = 0;
static uint64_t g_wait_seq = 0;
static size_t g_waiting = 0;        // connections whose body waits for room
static size_t g_body_reserved = 0;  // of SERVE_BODY_BUDGET
static char g_rbuf[65536];

// A body's first room (its length, up to one read of SERVE_BODY_FIRST
// bytes) is its own and counts against no budget: the pending cap bounds
// those. Past it, the buffer grows a read at a time as the body arrives,
// and each step comes out of the shared budget, so the budget holds what
// bodies have sent, not what they declare. A step is taken only when the
// bodies holding budget can still all be read to their ends one after
// another, oldest first: for each of them, what it still lacks and what
// it and every younger one hold fit in the budget together. The oldest
// can then always grow (a body alone always can), a body that trickles
// holds no more than it sent, and whatever holds budget finishes, or
// meets its own limit. 0 when there is no room for it now.
struct body_share {
    uint64_t seq;
    size_t held, lacks;
};
static std::vector<body_share> g_shares;

static int body_grow(pending_conn *c) {
    serve_request *rq = c->rq;
    const size_t full = (size_t)rq->clen + 1;
    if (rq->body_cap >= full) return 1;
    g_shares.clear();
    for (const pending_conn &p : g_pending) {
        if (p.draining || !p.rq || (p.reserved == 0 && &p != c)) continue;
        const serve_request *q = p.rq;
        const size_t lacks = q->state == SERVE_RQ_BODY ? (size_t)q->clen + 1 - q->body_cap : 0;
        g_shares.push_back({p.seq, p.reserved, lacks});
    }
    std::sort(g_shares.begin(), g_shares.end(),
              [](const body_share &a, const body_share &b) { return a.seq > b.seq; });
    // A read's worth, or an eighth of what it has when that is more (so
    // a large body is not copied over again a read at a time).
    size_t step = std::max(SERVE_BODY_FIRST, (rq->body_cap - 1) / 8);
    if (step > full - rq->body_cap) step = full - rq->body_cap;
    // Youngest first: `younger` is what the bodies from this one on hold.
    // The step leaves the body's own sum as it is, and adds to that of
    // every older one.
    size_t younger = 0;
    for (const body_share &b : g_shares) {
        younger += b.held;
        if (b.seq > c->seq) continue;
        const size_t sum = younger + b.lacks;
        if (sum > SERVE_BODY_BUDGET) return 0;
        if (b.seq < c->seq && SERVE_BODY_BUDGET - sum < step) step = SERVE_BODY_BUDGET - sum;
    }
    if (step == 0) return 0;
    const size_t cap = rq->body_cap + step;
    if (serve_request_grow(rq, cap) != 0) {
        rq->state = SERVE_RQ_DROP;  // out of memory: close it
        return 1;
    }
    g_body_reserved += step;
    c->reserved += step;
    return 1;
}

// Returns the connection's room, and takes it off the waiting list.
static void body_release(pending_conn *c) {
    g_body_reserved -= c->reserved;
    c->reserved = 0;
    if (c->wait_seq) {
        c->wait_seq = 0;
        g_waiting--;
    }
}

// The body has filled its room and there is none for more: it waits,
// unread, behind any body already waiting, its limit running.
static void body_wait(pending_conn *c, double now) {
    c->wait_seq = ++g_wait_seq;
    g_waiting++;
    serve_request_hold(c->rq, now, 1);
}

static void pending_add(int fd, int draining) {
    pending_conn c;
    c.fd = fd;
    c.draining = draining;
    c.drain_until = now_s() + 1.0;
    c.drained = 0;
    c.seq = ++g_conn_seq;
    c.round = g_round;
    c.ready_seq = 0;
    c.wait_seq = 0;
    c.reserved = 0;
    c.rq = NULL;
    if (!draining) {
        c.rq = (serve_request *)malloc(sizeof(serve_request));
        if (!c.rq) {
            close(fd);
            return;
        }
        serve_request_init(c.rq, now_s(), g_request_timeout_s, 4.0 * g_timeout_s);
    }
    g_pending.push_back(c);
}

// Reads what the connection has for us without waiting: every read says
// so itself, since a drained descriptor shares the blocking mode that its
// reply was sent in. A body reads no more than its room holds. Returns 0
// when it is to be closed now (a drained connection that ended).
static int pending_read(pending_conn *c, double now) {
    for (int round = 0; round < 16; round++) {
        size_t want = sizeof g_rbuf;
        if (!c->draining) {
            serve_request *rq = c->rq;
            if (c->wait_seq) return 1;  // no room for its body yet
            if (rq->state == SERVE_RQ_LINE || rq->state == SERVE_RQ_HEADERS) {
                want = SERVE_HEAD_READ;
            } else if (rq->state == SERVE_RQ_BODY) {
                if (serve_request_room(rq) == 0 && !body_grow(c)) {
                    body_wait(c, now);
                    return 1;
                }
                if (rq->state != SERVE_RQ_BODY) return 1;
                const size_t room = serve_request_room(rq);
                if (room < want) want = room;
            }
        }
        const ssize_t r = recv(c->fd, g_rbuf, want, MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 1;
        if (c->draining) {
            if (r <= 0) return 0;
            c->drained += (size_t)r;
            if (c->drained > ((size_t)1 << 20)) return 0;
            continue;
        }
        if (r <= 0) {
            // The end of input (a failed read counts as one, but its client
            // is gone rather than done sending).
            if (r < 0) c->rq->read_failed = 1;
            serve_request_eof(c->rq, now);
            return 1;
        }
        // Bytes past a whole request are not part of it and are dropped;
        // reading on only notices a client that ends its input right
        // after sending.
        if (c->rq->state != SERVE_RQ_READY) serve_request_feed(c->rq, g_rbuf, (size_t)r, now);
    }
    return 1;
}

// Answers one whole request on its connection (made blocking again for the
// reply, with the send timeout).
static void serve_one(int fd, serve_request *rq) {
    set_blocking(fd, 1);
    set_timeouts(fd, (double)g_timeout_s);
    FILE *out = fdopen(fd, "w");
    if (!out) {
        close(fd);
        return;
    }
    const char *method = rq->method, *path = rq->path;
    const int is_post = strcmp(method, "POST") == 0;
    const int is_get = strcmp(method, "GET") == 0;
    if (strcmp(method, "OPTIONS") == 0) {
        serve_head_200(out, "text/plain");
    } else if (is_get && strstr(path, "/v1/models")) {
        serve_head_200(out, "application/json");
        fputs("{\"object\":\"list\",\"data\":[{\"id\":\"", out);
        put_name(out);
        fprintf(out, "\",\"object\":\"model\",\"created\":%ld,\"owned_by\":\"orvex\"}]}\n", (long)time(NULL));
    } else if (is_get && (strcmp(path, "/health") == 0 || strcmp(path, "/v1/health") == 0)) {
        serve_head_200(out, "application/json");
        fputs("{\"status\":\"ok\",\"model\":\"", out);
        put_name(out);
        fprintf(out, "\",\"context\":%d}\n", N_CTX);
    } else if (is_get && strcmp(path, "/") == 0) {
        serve_head_200(out, "text/plain");
        fprintf(out,
                "orvex, model %s, context %d\nPOST /v1/chat/completions      (OpenAI)\n"
                "POST /v1/messages              (Anthropic)\nPOST /v1/messages/count_tokens\n"
                "GET  /v1/models   GET /health\n",
                MODEL_NAME, N_CTX);
    } else if (is_post && serve_chat_path(path)) {
        const int anthropic = strstr(path, "/messages") != NULL;
        if (rq->too_large || rq->no_room) {
            char msg[128];
            if (rq->head_too_long)
                snprintf(msg, sizeof msg, "the request head is larger than %zu bytes", SERVE_HEADERS_MAX);
            else if (rq->no_room)
                snprintf(msg, sizeof msg, "there was no room to read the request body within %d seconds",
                         4 * g_timeout_s);
            else
                snprintf(msg, sizeof msg, "the request body is larger than %lu bytes", SERVE_BODY_MAX);
            serve_reply_error(out, 413, anthropic, msg);
        } else if (rq->bad_length) {
            reply_error(out, anthropic, "the Content-Length is not a valid length");
        } else {
            char shown[256];
            size_t i = 0;
            for (; path[i]; i++) {
                const unsigned char ch = (unsigned char)path[i];
                shown[i] = ch < 0x20 || ch == 0x7F ? '?' : (char)ch;
            }
            shown[i] = 0;
            fprintf(stderr, "  POST %s  %zu bytes\n", shown, rq->body_got);
            const char *body = rq->body, *end = rq->body + rq->body_got;
            if (rq->body_short) reply_error(out, anthropic, "the request body ended before its Content-Length");
            else if (strstr(path, "/count_tokens")) serve_count(out, body, end, anthropic);
            else {
                // A body that the end of input cut short came from a client
                // that shut its sending side when done: it is served as it
                // is and never looked at. Any other is watched.
                const int cut_by_end = rq->eof && !rq->read_failed && rq->body_got < rq->clen;
                serve_chat(out, body, end, anthropic, cut_by_end ? -1 : fd);
            }
        }
    } else {
        serve_reply_404(out);
    }
    fflush(out);
    // The write side is shut so the client sees the end of the reply; the
    // descriptor stays open a moment longer for draining (below).
    shutdown(fd, SHUT_WR);
    const int keep = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    fclose(out);
    if (keep >= 0) pending_add(keep, 1);
}

static void pending_close(size_t i) {
    pending_conn &c = g_pending[i];
    close(c.fd);
    body_release(&c);
    if (c.rq) {
        serve_request_free(c.rq);
        free(c.rq);
    }
    g_pending[i] = g_pending.back();
    g_pending.pop_back();
}

// A connection that may make room for a new one when the set is full: one
// taken before this round of the loop (so it has been read at least once)
// whose request is not yet whole. 2 for one that has sent no byte, 1 for
// any other, 0 when it may not be closed.
static int evictable(const pending_conn &c) {
    if (c.draining || c.round >= g_round) return 0;
    const serve_request *rq = c.rq;
    if (rq->state == SERVE_RQ_LINE && rq->head_bytes == 0 && rq->line_kept == 0) return 2;
    return rq->state == SERVE_RQ_LINE || rq->state == SERVE_RQ_HEADERS || rq->state == SERVE_RQ_BODY;
}

// Which connections this round may close to make room: those that have
// sent no byte while there are any at the start of the round, else those
// whose request is not yet whole (so a round that runs out of silent
// connections does not go on to a client that is sending), else none.
static int g_evict_kind = 0;

static int evict_kind_now(void) {
    int kind = 0;
    for (size_t i = 0; i < g_pending.size() && kind < 2; i++) {
        const int k = evictable(g_pending[i]);
        if (k > kind) kind = k;
    }
    return kind;
}

// Closes, without a reply, the oldest connection of this round's kind.
// 0 when there is none left.
static int evict_one(int dry_run) {
    size_t best = g_pending.size();
    for (size_t i = 0; i < g_pending.size(); i++) {
        if (g_evict_kind == 0 || evictable(g_pending[i]) != g_evict_kind) continue;
        if (best == g_pending.size() || g_pending[i].seq < g_pending[best].seq) best = i;
    }
    if (best == g_pending.size()) return 0;
    if (!dry_run) pending_close(best);
    return 1;
}

// Takes the connections waiting in the listen queue: as many as there is
// room for, and then one more for each connection it can close in its
// place (evict_one).
static void accept_some(int lfd) {
    for (;;) {
        const int full = g_pending.size() >= SERVE_PENDING_MAX;
        if (full && !evict_one(1)) return;
        const int c = accept4(lfd, NULL, NULL, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c >= 0) {
            if (full) evict_one(0);
            pending_add(c, 0);
            continue;
        }
        const int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) return;
        if (e == EINTR) continue;
        // Errors a client can cause: the connection died before it was
        // taken, or the network under it went away. Try the next one.
        if (e == ECONNABORTED || e == EPROTO || e == ENETDOWN || e == ENOPROTOOPT || e == EHOSTDOWN ||
            e == ENONET || e == EHOSTUNREACH || e == EOPNOTSUPP || e == ENETUNREACH || e == EPERM ||
            e == ETIMEDOUT)
            continue;
        // Out of descriptors or memory: wait for some to come back.
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
            struct timespec ts = {0, 100 * 1000 * 1000};
            nanosleep(&ts, NULL);
            return;
        }
        fprintf(stderr, "orvex_serve: accept: %s\n", strerror(e));
        exit(1);
    }
}

// For ever: wait on the listening socket and every connection still
// sending its request (or being drained), read whatever is ready, drop
// what timed out, and answer the request that became whole first.
static void serve_loop(int lfd) {
    std::vector<struct pollfd> pfd;
    std::vector<size_t> who;
    std::vector<size_t> waiting;
    for (;;) {
        g_round++;
        double now = now_s();
        int have_ready = 0;
        double wake = -1.0;
        pfd.clear();
        who.clear();
        if (g_waiting > 0) {
            // Bodies waiting for room get it oldest first, as far as the
            // budget goes; each is timed for its pause again from then on.
            // The time it waited counts against its whole-request limit
            // like any other. One that still finds none does not stop a
            // younger one that fits (the oldest holding budget always
            // fits, and it may be behind).
            waiting.clear();
            for (size_t i = 0; i < g_pending.size(); i++)
                if (g_pending[i].wait_seq) waiting.push_back(i);
            std::sort(waiting.begin(), waiting.end(),
                      [](size_t a, size_t b) { return g_pending[a].seq < g_pending[b].seq; });
            for (size_t i : waiting) {
                pending_conn &c = g_pending[i];
                if (!body_grow(&c)) continue;
                c.wait_seq = 0;
                g_waiting--;
                serve_request_hold(c.rq, now, 0);
            }
        }
        // With the set full, the listening socket is watched only while a
        // connection could make room.
        g_evict_kind = evict_kind_now();
        const int can_accept = g_pending.size() < SERVE_PENDING_MAX || g_evict_kind != 0;
        if (can_accept) pfd.push_back({lfd, POLLIN, 0});
        for (size_t i = 0; i < g_pending.size(); i++) {
            const pending_conn &c = g_pending[i];
            const double w = c.draining ? c.drain_until : serve_request_wake(c.rq);
            if (w >= 0.0 && (wake < 0.0 || w < wake)) wake = w;
            if (c.wait_seq) continue;  // not read until its body has room
            if (!c.draining && c.rq->state == SERVE_RQ_READY) {
                have_ready = 1;
                continue;
            }
            pfd.push_back({c.fd, (short)(POLLIN | POLLRDHUP), 0});
            who.push_back(i);
        }
        int ms = -1;
        if (have_ready) ms = 0;
        else if (wake >= 0.0) ms = wake <= now ? 0 : (int)((wake - now) * 1000.0) + 1;
        const int n = poll(pfd.data(), pfd.size(), ms);
        if (n < 0 && errno != EINTR) {
            struct timespec ts = {0, 10 * 1000 * 1000};
            nanosleep(&ts, NULL);
        }
        now = now_s();
        if (n > 0) {
            const size_t off = can_accept ? 1 : 0;
            // Reads first (accepting appends to the list and may close
            // others: the indices stay until then).
            std::vector<size_t> gone;
            for (size_t k = off; k < pfd.size(); k++) {
                if (!pfd[k].revents) continue;
                if (!pending_read(&g_pending[who[k - off]], now)) gone.push_back(who[k - off]);
            }
            for (size_t i : gone) g_pending[i].draining = 2;  // closed below
            if (can_accept && (pfd[0].revents & POLLIN)) accept_some(lfd);
        }
        now = now_s();
        for (size_t i = g_pending.size(); i-- > 0;) {
            pending_conn &c = g_pending[i];
            if (c.draining) {
                if (c.draining == 2 || now >= c.drain_until) pending_close(i);
                continue;
            }
            serve_request_tick(c.rq, now);
            if (c.wait_seq && c.rq->state != SERVE_RQ_BODY) {
                c.wait_seq = 0;  // its limit came while it waited
                g_waiting--;
            }
            if (c.rq->state == SERVE_RQ_DROP) pending_close(i);
            else if (c.rq->state == SERVE_RQ_READY && c.ready_seq == 0) c.ready_seq = ++g_ready_seq;
        }
        size_t first = g_pending.size();
        for (size_t i = 0; i < g_pending.size(); i++) {
            const pending_conn &c = g_pending[i];
            if (!c.draining && c.ready_seq && (first == g_pending.size() || c.ready_seq < g_pending[first].ready_seq))
                first = i;
        }
        if (first == g_pending.size()) continue;
        pending_conn c = g_pending[first];
        g_pending[first] = g_pending.back();
        g_pending.pop_back();
        serve_one(c.fd, c.rq);
        body_release(&c);
        serve_request_free(c.rq);
        free(c.rq);
        if (ST) serve_npu_idle(ST, 1);
    }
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
    double rto = 0.0;
    if (orvex_env_double("ORVEX_SERVE_REQUEST_TIMEOUT", &rto) && rto > 0.0)
        g_request_timeout_s = rto > 3600.0 ? 3600.0 : rto < 0.05 ? 0.05 : rto;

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

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, host, &addr.sin_addr);
    int one = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(fd, SERVE_BACKLOG) != 0) {
        fprintf(stderr, "orvex_serve: port %d: %s\n", (int)port, strerror(errno));
        return 1;
    }
    fprintf(stderr,
            "orvex_serve: %s on http://%s:%d  (model %s, ctx %d)\n"
            "  one request at a time: the NPU is serial, so they queue\n",
            "ready", host, (int)port, MODEL_NAME, N_CTX);

    serve_loop(fd);
}

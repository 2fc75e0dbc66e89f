// The chat server's request reader, driven from byte scripts with a clock of
// its own (request line, headers, Content-Length, a body over many reads,
// the end of input and the timeouts), and its error replies.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/serve_http.h"

namespace {

// One step of a script: bytes arriving at a time, the client ending its
// input, or the clock moving on.
struct Step {
    // Tells run() which call the step becomes. The bytes field matters only for BYTES, while the
    // time in at is used by all three kinds.
    enum Kind { BYTES, END, CLOCK } kind;
    std::string bytes;
    // Seconds on the script's own clock, counted from the 0.0 that run() gives to init. It is an
    // absolute time, not a delay after the previous step.
    double at = 0.0;
};
// With the default time of 0.0 the clock never moves, so a script that gives no times can't run
// into a timeout.
Step bytes(const std::string &b, double at = 0.0) { return {Step::BYTES, b, at}; }
Step end_of_input(double at = 0.0) { return {Step::END, "", at}; }
Step clock_at(double at) { return {Step::CLOCK, "", at}; }

// How a request is refused: 413 for its body's length or for its head,
// 400 for a length that is none.
enum { kBodyTooLarge = 1, kHeadTooLong, kBadLength };

// A copy of what a request ended as, so that the request itself can be freed before a test
// compares anything.
struct Outcome {
    int state = -1;
    std::string method, path, body;
    unsigned long clen = 0;
    int refused = 0, body_short = 0, eof = 0;
    size_t unused = 0;  // bytes the reader left (past the request)
};

// Runs a script from time 0 with a request timeout of 5 s and a limit of
// 120 s; every chunk is fed from a heap block of exactly its size.
Outcome run(const std::vector<Step> &script) {
    // Memory from malloc is not cleared, so init has to set every field that is read afterwards,
    // including the body pointer, which is tested for null below.
    serve_request *r = (serve_request *)malloc(sizeof(serve_request));
    serve_request_init(r, 0.0, 5.0, 120.0);
    Outcome o;
    for (const Step &s : script) {
        if (s.kind == Step::BYTES) {
            char *p = (char *)malloc(s.bytes.size() + 1);
            memcpy(p, s.bytes.data(), s.bytes.size());
            // The clock moves before the bytes are offered, so a timeout that is already due wins
            // over bytes arriving at the same moment. In the trickle row the last header comes at
            // 5.5 s, after the 5 s allowed, and the request is dropped.
            serve_request_tick(r, s.at);
            // Bytes are fed only while the request is still being read. This relies on the reading
            // states being numbered up to SERVE_RQ_BODY, with READY and DROP above it. Feed
            // returns how many bytes it took, and the rest count as unused, as does a whole chunk
            // that comes after the end.
            if (r->state <= SERVE_RQ_BODY) o.unused += s.bytes.size() - serve_request_feed(r, p, s.bytes.size(), s.at);
            else o.unused += s.bytes.size();
            free(p);
        } else if (s.kind == Step::END) {
            // As with bytes, a timeout due by this time is settled before the end of input is
            // reported.
            serve_request_tick(r, s.at);
            serve_request_eof(r, s.at);
        } else {
            serve_request_tick(r, s.at);
        }
    }
    o.state = r->state;
    o.method = r->method;
    o.path = r->path;
    o.clen = r->clen;
    // The body pointer may be null, so it is checked first. When there is a body, a zero byte must
    // follow the body_got bytes received, even if the body stopped short.
    if (r->body) {
        EXPECT_EQ(r->body[r->body_got], 0);
        o.body.assign(r->body, r->body_got);
    }
    // A head that is too long is looked for only under too_large, so the reader has to set both
    // flags for it. With too_large alone the body's length is the cause.
    o.refused = r->too_large ? (r->head_too_long ? kHeadTooLong : kBodyTooLarge) : r->bad_length ? kBadLength : 0;
    // A request is refused for one reason at most. The row with a negative length followed by an
    // oversized head depends on this: only the head's refusal may remain.
    EXPECT_LE(r->too_large + r->bad_length, 1);
    o.body_short = r->body_short;
    o.eof = r->eof;
    serve_request_free(r);
    free(r);
    return o;
}

// The 11 is the length of "hello world", which the tests append. Rows that append less leave the
// request waiting for more body.
const std::string kPost = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n";

TEST(ServeRequest, ScriptTable) {
    struct Case {
        const char *what;
        std::vector<Step> script;
        int state;
        std::string method, path, body;
        int refused, body_short;
    };
    const std::string big_line(20000, 'p');
    // The head has 5 s from the connection, however its bytes trickle in, but a body is timed from
    // its latest bytes: "hello" at 1.0 s is still waiting at 5.5 s and ends short at 6.0 s. Reads
    // at 1, 5, 9 and 13 s are 4 s apart, so that body completes. A refused request still ends
    // READY with its flag set. DROP is expected only when the head times out or the input ends
    // with no request line. Overlong names are cut, not refused: 15 characters of the method, 255
    // of the path.
    const Case cases[] = {
        {"a GET", {bytes("GET /health HTTP/1.1\r\nHost: x\r\n\r\n")}, SERVE_RQ_READY, "GET", "/health", "", 0, 0},
        {"bare line feeds", {bytes("GET /v1/models HTTP/1.1\nA: b\n\n")}, SERVE_RQ_READY, "GET", "/v1/models", "", 0, 0},
        {"a POST in one read", {bytes(kPost + "hello world")}, SERVE_RQ_READY, "POST", "/v1/chat/completions",
         "hello world", 0, 0},
        {"a POST byte by byte", {}, SERVE_RQ_READY, "POST", "/v1/chat/completions", "hello world", 0, 0},
        {"bytes past the body are not the body", {bytes(kPost + "hello worldEXTRA")}, SERVE_RQ_READY, "POST",
         "/v1/chat/completions", "hello world", 0, 0},
        {"a GET has no body", {bytes("GET /health HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello")}, SERVE_RQ_READY, "GET",
         "/health", "", 0, 0},
        {"no Content-Length: empty body", {bytes("POST /v1/messages HTTP/1.1\r\n\r\n")}, SERVE_RQ_READY, "POST",
         "/v1/messages", "", 0, 0},
        {"the last Content-Length wins",
         {bytes("POST /v1/messages HTTP/1.1\r\nContent-Length: 99\r\ncontent-length:  3\r\n\r\nabcdef")},
         SERVE_RQ_READY, "POST", "/v1/messages", "abc", 0, 0},
        {"a negative length", {bytes("POST /v1/messages HTTP/1.1\r\nContent-Length: -1\r\n\r\n")}, SERVE_RQ_READY,
         "POST", "/v1/messages", "", kBadLength, 0},
        {"minus zero", {bytes("POST /v1/messages HTTP/1.1\r\nContent-Length:  -0\r\n\r\n")}, SERVE_RQ_READY,
         "POST", "/v1/messages", "", kBadLength, 0},
        {"a negative length, and then a good one",
         {bytes("POST /v1/messages HTTP/1.1\r\nContent-Length: -5\r\nContent-Length: 2\r\n\r\n{}")},
         SERVE_RQ_READY, "POST", "/v1/messages", "{}", 0, 0},
        {"a length past 2^64", {bytes("POST /v1/messages HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n")},
         SERVE_RQ_READY, "POST", "/v1/messages", "", kBodyTooLarge, 0},
        {"a length past the cap", {bytes("POST /v1/messages HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n")},
         SERVE_RQ_READY, "POST", "/v1/messages", "", kBodyTooLarge, 0},
        {"silent", {clock_at(5.0)}, SERVE_RQ_DROP, "", "", "", 0, 0},
        {"silent, not yet", {clock_at(4.9)}, SERVE_RQ_LINE, "", "", "", 0, 0},
        {"headers cut short", {bytes("POST /v1/chat/completions HTTP/1.1\r\nContent-Le"), clock_at(5.0)},
         SERVE_RQ_DROP, "POST", "/v1/chat/completions", "", 0, 0},
        {"a trickle is timed from the connection",
         {bytes("GET /health HTTP/1.1\r\n", 1.0), bytes("A: b\r\n", 2.0), bytes("B: c\r\n", 4.0),
          bytes("C: d\r\n", 5.5)},
         SERVE_RQ_DROP, "GET", "/health", "", 0, 0},
        {"a body that stops short", {bytes(kPost + "hello", 1.0), clock_at(5.5)}, SERVE_RQ_BODY, "POST",
         "/v1/chat/completions", "hello", 0, 0},
        {"a body that stops short past the timeout", {bytes(kPost + "hello", 1.0), clock_at(6.0)}, SERVE_RQ_READY,
         "POST", "/v1/chat/completions", "hello", 0, 1},
        {"a slow body keeps going",
         {bytes(kPost + "hel", 1.0), bytes("lo ", 5.0), bytes("wor", 9.0), bytes("ld", 13.0)}, SERVE_RQ_READY, "POST",
         "/v1/chat/completions", "hello world", 0, 0},
        {"a body that pauses past the timeout",
         {bytes(kPost, 1.0), bytes("h", 4.0), bytes("e", 8.0), clock_at(30.0)}, SERVE_RQ_READY, "POST",
         "/v1/chat/completions", "he", 0, 1},
        {"the client ends its input in the body", {bytes(kPost + "hello"), end_of_input()}, SERVE_RQ_READY, "POST",
         "/v1/chat/completions", "hello", 0, 0},
        {"the client ends its input in the headers",
         {bytes("POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 4\r\n"), end_of_input()}, SERVE_RQ_READY,
         "POST", "/v1/chat/completions", "", 0, 0},
        {"a request line without its end", {bytes("GET /health"), end_of_input()}, SERVE_RQ_READY, "GET", "/health",
         "", 0, 0},
        {"no request line", {end_of_input()}, SERVE_RQ_DROP, "", "", "", 0, 0},
        {"a long request line keeps its first bytes", {bytes("GET /" + big_line + " HTTP/1.1\r\n\r\n")},
         SERVE_RQ_READY, "GET", ("/" + big_line).substr(0, 255), "", 0, 0},
        {"a long method", {bytes("ABCDEFGHIJKLMNOPQRSTUVWXYZ / HTTP/1.1\r\n\r\n")}, SERVE_RQ_READY,
         "ABCDEFGHIJKLMNO", "/", "", 0, 0},
        {"a head past the cap",
         {bytes("POST /v1/messages HTTP/1.1\r\n" + std::string(300000, 'h') + "\r\nContent-Length: 2\r\n\r\n{}")},
         SERVE_RQ_READY, "POST", "/v1/messages", "", kHeadTooLong, 0},
        {"a head past the cap after a negative length",
         {bytes("POST /v1/messages HTTP/1.1\r\nContent-Length: -1\r\n" + std::string(300000, 'h') + "\r\n\r\n")},
         SERVE_RQ_READY, "POST", "/v1/messages", "", kHeadTooLong, 0},
    };
    for (const Case &c0 : cases) {
        Case c = c0;
        // An empty script stands for the byte by byte row, whose steps are built here. Its 78
        // bytes come 1 ms apart, the last at 0.077 s, well inside the timeout. Any other row left
        // with an empty script would be given this same request.
        if (c.script.empty()) {
            const std::string all = kPost + "hello world";
            for (size_t i = 0; i < all.size(); i++) c.script.push_back(bytes(all.substr(i, 1), 0.001 * (double)i));
        }
        Outcome o = run(c.script);
        EXPECT_EQ(o.state, c.state) << c.what;
        EXPECT_EQ(o.method, c.method) << c.what;
        EXPECT_EQ(o.path, c.path) << c.what;
        EXPECT_EQ(o.body, c.body) << c.what;
        EXPECT_EQ(o.refused, c.refused) << c.what;
        EXPECT_EQ(o.body_short, c.body_short) << c.what;
    }
}

TEST(ServeRequest, EverySplitGivesTheSameRequest) {
    // However the bytes are cut into reads, the request is the same.
    const std::string requests[] = {
        kPost + "hello world",
        "GET /v1/models?x=1 HTTP/1.1\r\nA: b\r\nContent-Length: 3\r\n\r\n",
        "POST /v1/messages HTTP/1.1\nContent-Length:7\n\n{\"a\":1}",
    };
    for (const std::string &req : requests) {
        // The request in a single read is the reference for all the cuts below.
        const Outcome whole = run({bytes(req)});
        EXPECT_EQ(whole.state, SERVE_RQ_READY) << req;
        for (size_t i = 1; i < req.size(); i++) {
            // Two cuts make three reads. Starting j at i makes the middle read empty the first
            // time, so a feed of zero bytes is covered too. The step of 7 keeps the number of runs
            // down; the first cut still falls at each position.
            for (size_t j = i; j < req.size(); j += 7) {
                const Outcome o = run({bytes(req.substr(0, i)), bytes(req.substr(i, j - i)), bytes(req.substr(j))});
                EXPECT_EQ(o.state, whole.state) << i << " " << j;
                EXPECT_EQ(o.method, whole.method) << i << " " << j;
                EXPECT_EQ(o.path, whole.path) << i << " " << j;
                EXPECT_EQ(o.body, whole.body) << i << " " << j;
                EXPECT_EQ(o.clen, whole.clen) << i << " " << j;
            }
        }
    }
}

TEST(ServeRequest, EndOfInputIsKept) {
    Outcome o = run({bytes(kPost + "hello world"), end_of_input()});
    EXPECT_EQ(o.state, SERVE_RQ_READY);
    // End of input after the request is complete sets the flag but changes neither state nor body.
    // The second run shows that completing a request does not set it by itself.
    EXPECT_EQ(o.eof, 1);
    EXPECT_EQ(o.body, "hello world");
    o = run({bytes(kPost + "hello world")});
    EXPECT_EQ(o.eof, 0);
}

TEST(ServeRequest, BodyRoomGrowsOnlyWithItsBytes) {
    // A large body is first given a small room, and its whole length only
    // once more bytes than that arrive; the body read over many sizes of
    // read is the body sent.
    const size_t len = 3 * SERVE_BODY_FIRST + 17;
    std::string body(len, 0);
    // The pattern repeats every 23 bytes, so a misplaced piece shows up: 1000 bytes off is 11
    // letters off, as 1000 = 43 * 23 + 11.
    for (size_t i = 0; i < len; i++) body[i] = (char)('a' + i % 23);
    const std::string head = "POST /v1/messages HTTP/1.1\r\nContent-Length: " + std::to_string(len) + "\r\n\r\n";
    // The sizes sit around the point of growth: many small reads, one that exactly fills the first
    // room, one that is a byte over it, and the whole body at once.
    for (size_t piece : {(size_t)1000, SERVE_BODY_FIRST, SERVE_BODY_FIRST + 1, len}) {
        serve_request *r = (serve_request *)malloc(sizeof(serve_request));
        serve_request_init(r, 0.0, 5.0, 120.0);
        // The head goes in alone, so the first room can be checked before any body byte arrives.
        // The extra 1 in each capacity is for the closing zero.
        EXPECT_EQ(serve_request_feed(r, head.data(), head.size(), 0.0), head.size());
        ASSERT_EQ(r->state, SERVE_RQ_BODY);
        EXPECT_EQ(r->body_cap, SERVE_BODY_FIRST + 1) << piece;
        for (size_t off = 0; off < len; off += piece) {
            const size_t k = std::min(piece, len - off);
            std::vector<char> chunk(body.begin() + (long)off, body.begin() + (long)(off + k));
            EXPECT_EQ(serve_request_feed(r, chunk.data(), k, 0.0), k);
            // Up to SERVE_BODY_FIRST bytes the room stays as it was; one byte more takes it
            // straight to the full length, with no sizes between.
            EXPECT_EQ(r->body_cap, r->body_got < SERVE_BODY_FIRST + 1 ? SERVE_BODY_FIRST + 1 : len + 1) << piece;
        }
        ASSERT_EQ(r->state, SERVE_RQ_READY) << piece;
        EXPECT_EQ(std::string(r->body, r->body_got), body) << piece;
        EXPECT_EQ(r->body[r->body_got], 0);
        serve_request_free(r);
        free(r);
    }
}

TEST(ServeRequest, ABodyHeldUnreadKeepsItsLimit) {
    // A body the server stops reading at 3 s (it has no room for it) is not
    // timed for its pauses meanwhile, but its whole limit (20 s) stands:
    // at the limit it is answered that there was no room.
    serve_request *r = (serve_request *)malloc(sizeof(serve_request));
    serve_request_init(r, 0.0, 5.0, 20.0);
    // The temporary string lives until the call returns, so its pointer is good for the feed but
    // must not be kept by the reader.
    serve_request_feed(r, (kPost + "hel").data(), kPost.size() + 3, 1.0);
    ASSERT_EQ(r->state, SERVE_RQ_BODY);
    serve_request_hold(r, 3.0, 1);
    // Without the hold, the pause would run out at 6 s, 5 s after the last bytes. While held, the
    // next time to wake is the limit, counted from the start of the request.
    EXPECT_EQ(serve_request_wake(r), 20.0);
    serve_request_tick(r, 19.9);
    EXPECT_EQ(r->state, SERVE_RQ_BODY);
    serve_request_tick(r, 20.0);
    EXPECT_EQ(r->state, SERVE_RQ_READY);
    EXPECT_EQ(r->no_room, 1);
    // Only 3 of the 11 bytes came, yet the body is not reported short: ending while held is
    // reported as no_room instead.
    EXPECT_EQ(r->body_short, 0);
    serve_request_free(r);
    // Read again at 12 s, its pause is timed from then (a stall from 12 s
    // ends it at 17 s), and bytes that keep coming stop at the unmoved
    // limit.
    for (int keeps_sending = 0; keeps_sending < 2; keeps_sending++) {
        serve_request_init(r, 0.0, 5.0, 20.0);
        serve_request_feed(r, (kPost + "hel").data(), kPost.size() + 3, 1.0);
        serve_request_hold(r, 3.0, 1);
        // This is 10 s after the last bytes, twice the allowed pause, and must not end the request
        // while it is held.
        serve_request_tick(r, 11.0);
        serve_request_hold(r, 12.0, 0);
        const double end = keeps_sending ? 20.0 : 17.0;
        if (keeps_sending) {
            // These gaps of 3 s and 4 s stay under the 5 s pause. The last byte would allow
            // waiting until 24 s, so it is the limit that ends the request at 20 s.
            serve_request_feed(r, "l", 1, 15.0);
            serve_request_feed(r, "o", 1, 19.0);
        }
        serve_request_tick(r, end - 0.1);
        EXPECT_EQ(r->state, SERVE_RQ_BODY) << keeps_sending;
        serve_request_tick(r, end);
        EXPECT_EQ(r->state, SERVE_RQ_READY) << keeps_sending;
        // Once reading has resumed, either ending counts as a short body, and the earlier hold
        // leaves no trace in no_room.
        EXPECT_EQ(r->body_short, 1) << keeps_sending;
        EXPECT_EQ(r->no_room, 0) << keeps_sending;
        serve_request_free(r);
    }
    free(r);
}

std::string error_of(int status, int anthropic, const char *msg) {
    char *mem = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&mem, &len);
    serve_reply_error(f, status, anthropic, msg);
    // The buffer and its length are settled only once the stream is flushed or closed, so the
    // close has to come before they are read. The buffer then belongs to the caller, who frees it.
    fclose(f);
    std::string s(mem, len);
    free(mem);
    return s;
}

TEST(ServeReplies, ErrorBodiesInBothDialects) {
    struct Case {
        int status;
        // The type is expected only in the second dialect; the first carries just the message.
        const char *line, *type;
    };
    const Case cases[] = {
        {400, "400 Bad Request", "invalid_request_error"},
        {413, "413 Payload Too Large", "request_too_large"},
        {500, "500 Internal Server Error", "api_error"},
    };
    for (const Case &c : cases) {
        // The reply gives no Content-Length, so closing the connection is what marks the end of
        // its body. The whole text is compared, so header order and the final line feed count as
        // well.
        const std::string head = std::string("HTTP/1.1 ") + c.line +
                                 "\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: application/json\r\n"
                                 "Connection: close\r\n\r\n";
        // The quotes in the message check JSON escaping: each one must come out with a backslash
        // before it.
        EXPECT_EQ(error_of(c.status, 0, "it \"broke\""), head + "{\"error\":{\"message\":\"it \\\"broke\\\"\"}}\n");
        EXPECT_EQ(error_of(c.status, 1, "it broke"),
                  head + "{\"type\":\"error\",\"error\":{\"type\":\"" + c.type + "\",\"message\":\"it broke\"}}\n");
    }
}

}  // namespace

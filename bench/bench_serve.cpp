// Time to first token and tokens per second through orvex_serve against
// the forward pass run directly in this process, on the same generated
// model and prompt: the server's per-token work beside llama_forward is
// decoding a piece and writing one event, so the two rates should agree.
// Then the second turn of a conversation with KV reuse against a server
// started with ORVEX_NO_KV_REUSE=1: with reuse only the new turn is
// evaluated.
//
// The model is written at run time into a temporary file: random q8_0
// blocks in 0.5B-class shapes (24 layers of 896, 14 query and 2 KV heads
// of 64, feed-forward 4864, 151936 tokens with a tied output head), removed
// afterwards. ORVEX_BENCH_FORWARD_SMALL=1 uses a small model and a short
// run (as CI does). Command-line arguments are ignored. Figures go to
// standard output; nothing is asserted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <math.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/llama.h"
#include "core/llama_forward.h"
#include "core/tokenizer.h"
#include "tools/serve_scan.h"
#include "bench/bench_model.h"

#ifndef ORVEX_BENCH_BIN_DIR
// Measures the same request body twice, first by running the model in this process and then by
// posting it over loopback HTTP to a spawned server, and afterwards times a follow-up turn on two
// fresh servers, one with KV reuse and one without. The steps run strictly one after another, so
// the measurements do not compete for cores. The model and the server logs share one temporary
// directory: each server has to be stopped, which deletes its log, before main can remove that
// directory.
#define ORVEX_BENCH_BIN_DIR "."
#endif

extern char **environ;

namespace {

using namespace orvex_bench;

const Shape k_half_b = {896, 24, 14, 2, 4864, 151936};
const Shape k_small = {256, 4, 4, 2, 768, 32000};

Shape shape() { return getenv("ORVEX_BENCH_FORWARD_SMALL") ? k_small : k_half_b; }

double now_s() {
    struct timespec ts;
    // Monotonic, so a change of the system clock cannot distort an interval; the values only mean
    // something as differences.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// A user message of about `words` words.
std::string user_text(int words, unsigned seed) {
    static const char *const w[] = {"the", "board", "runs", "a", "model", "on", "its", "cores", "and", "npu",
                                    "while", "tokens", "stream", "to", "clients", "over", "http", "quickly"};
    std::string t;
    unsigned x = seed;
    for (int i = 0; i < words; i++) {
        // A linear congruential step whose low bits repeat quickly, hence the shift by 16 before
        // the modulo. Seed 1 first gives 1103527590, which shifted is 16838, and modulo 18 picks
        // word 8, "and". The same seed gives the same text, which lets both second-turn servers
        // see identical prompts.
        x = x * 1103515245u + 12345u;
        if (i) t += ' ';
        t += w[(x >> 16) % (sizeof w / sizeof w[0])];
    }
    return t;
}

std::string body_of(const std::vector<std::pair<std::string, std::string>> &turns, int max_tokens, bool stream) {
    std::string b = "{\"model\":\"m\",\"max_tokens\":" + std::to_string(max_tokens) + (stream ? ",\"stream\":true" : "") +
                    ",\"messages\":[";
    for (size_t i = 0; i < turns.size(); i++) {
        if (i) b += ',';
        b += "{\"role\":\"" + turns[i].first + "\",\"content\":\"";
        for (char c : turns[i].second) {
            if (c == '"' || c == '\\') b += '\\';
            // Control characters are dropped rather than escaped. The cast keeps UTF-8 bytes of
            // 0x80 and above, which would compare as negative where char is signed.
            if ((unsigned char)c < 0x20) continue;
            b += c;
        }
        b += "\"}";
    }
    return b + "]}";
}

// ---------------------------------------------------------------------------
// In-process reference: the forward pass on the same prompt.

struct Figures {
    double ttft_ms = 0;
    double tok_s = 0;
    int tokens = 0;
    int prompt = 0;
};

// Load or state failure returns zeroed Figures, which main's ratios check for before dividing.
// Loading and a short warm-up happen before the clock starts, so neither counts towards the time
// to first token.
Figures direct(const std::string &model, const std::string &body, int max_tokens) {
    Figures f;
    llama_model m;
    if (llama_load(&m, model.c_str()) != 0) return f;
    llama_state *st = llama_state_new(&m, 2048);
    if (!st) {
        llama_free(&m);
        return f;
    }
    int32_t warm[4];
    int nw = tokenizer_encode(m.tokenizer, "hello", 1, warm, 4);
    for (int i = 0; i < nw; i++) llama_forward(st, warm[i], st->n_past);
    // Rewind to position 0, so the prompt does not continue after the warm-up tokens.
    st->n_past = 0;
    static char prompt[SERVE_PROMPT_CAP];
    // The prompt is rendered from the very JSON body the server will receive. This comes before
    // t0, so tokenising is timed but rendering is not.
    build_prompt(body.c_str(), body.c_str() + body.size(), prompt, chat_format_of(m.tokenizer));
    std::vector<int32_t> ids(8192);
    const double t0 = now_s();
    int n = tokenizer_encode(m.tokenizer, prompt, -1, ids.data(), (int)ids.size());
    const float *logits = nullptr;
    for (int i = 0; i < n; i++) logits = llama_forward(st, ids[(size_t)i], st->n_past);
    int32_t tok = logits ? llama_argmax(logits, (int32_t)m.n_vocab) : 0;
    uint32_t len;
    // The decoded piece is not used; the call keeps the cost of turning a token into text inside
    // the timing.
    tokenizer_decode(m.tokenizer, tok, &len);
    const double t1 = now_s();
    // The first token comes from the prompt's own logits, so it belongs to the time to first
    // token. An end-of-generation token is counted too, and then ends the loop.
    int count = 1;
    while (count < max_tokens && !tokenizer_is_eog(m.tokenizer, tok)) {
        logits = llama_forward(st, tok, st->n_past);
        if (!logits) break;
        tok = llama_argmax(logits, (int32_t)m.n_vocab);
        tokenizer_decode(m.tokenizer, tok, &len);
        count++;
    }
    const double t2 = now_s();
    f.prompt = n;
    f.ttft_ms = (t1 - t0) * 1e3;
    f.tokens = count;
    // Of 32 tokens only 31 are produced between t1 and t2, hence count - 1; a single token has no
    // interval and reports 0.
    f.tok_s = count > 1 ? (count - 1) / (t2 - t1) : 0;
    llama_state_free(st);
    llama_free(&m);
    return f;
}

// ---------------------------------------------------------------------------
// The server.

struct Server {
    pid_t pid = -1;
    int port = 0;
    std::string log;
};

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero, so the kernel picks a free port, which getsockname then reads back.
    bind(fd, (sockaddr *)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    close(fd);
    return ntohs(a.sin_port);
}

std::string slurp(const std::string &path) {
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

bool start(Server *s, const std::string &model, bool no_reuse) {
    s->port = free_port();
    // The first-turn server and the later one with reuse get the same log name. A leftover "ready
    // on" would end the wait too early, so the log is truncated at spawn and deleted by stop().
    s->log = model + (no_reuse ? ".noreuse.log" : ".log");
    const std::string bin = std::string(ORVEX_BENCH_BIN_DIR) + "/orvex_serve";
    const std::string port = std::to_string(s->port);
    const char *argv[] = {bin.c_str(), model.c_str(), "--host", "127.0.0.1", "--port", port.c_str(), "-c", "2048",
                          nullptr};
    // Copy the environment without an inherited ORVEX_NO_KV_REUSE, which would otherwise switch
    // reuse off in the run meant to have it.
    std::vector<std::string> envs;
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "ORVEX_NO_KV_REUSE=", 18) != 0) envs.push_back(*e);
    if (no_reuse) envs.push_back("ORVEX_NO_KV_REUSE=1");
    // The pointers are taken only once envs is complete, because a push_back could reallocate and
    // move the strings they refer to.
    std::vector<char *> ev;
    for (auto &e : envs) ev.push_back(const_cast<char *>(e.c_str()));
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, s->log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawn(&s->pid, bin.c_str(), &fa, nullptr, const_cast<char **>(argv), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    // Poll the log every 20 ms for up to 300 s, giving up early if the process exits. A timeout
    // leaves the server running, so the caller must call stop() after a false return as well.
    const double until = now_s() + 300;
    while (now_s() < until) {
        if (slurp(s->log).find("ready on") != std::string::npos) return true;
        int status;
        if (waitpid(s->pid, &status, WNOHANG) == s->pid) return false;
        usleep(20000);
    }
    return false;
}

void stop(Server *s) {
    if (s->pid > 0) {
        kill(s->pid, SIGTERM);
        int status;
        // Wait for the exit, so the old server no longer uses cores or memory when the next
        // measurement starts.
        waitpid(s->pid, &status, 0);
        s->pid = -1;
    }
    // The log is gone after this; callers that want its text read it first.
    unlink(s->log.c_str());
}

// Posts an Anthropic request and reads the reply, noting when the first
// and the last text delta arrived.
struct Exchange {
    std::string reply;
    // Seconds from now_s(). A failed connect leaves them all at 0.
    double sent = 0, first = 0, last = 0;
    int output_tokens = 0;
};

Exchange post(const Server &s, const std::string &body) {
    Exchange x;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)s.port);
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return x;
    }
    std::string req = "POST /v1/messages HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    x.sent = now_s();
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[65536];
    size_t seen = 0;
    // Reads until the peer closes the connection or an error occurs; Content-Length in the reply
    // is not looked at.
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        const double t = now_s();
        x.reply.append(buf, (size_t)n);
        size_t p;
        // Deltas that arrive in one recv share its time stamp. seen moves only past a match, so a
        // marker split between two reads is found once its second half is in.
        while ((p = x.reply.find("content_block_delta\ndata:", seen)) != std::string::npos) {
            if (x.first == 0) x.first = t;
            x.last = t;
            seen = p + 1;
        }
    }
    close(fd);
    // Search from the end, so that the last count in the reply is taken if there are several; 16
    // is the length of the key with its quotes and colon.
    size_t u = x.reply.rfind("\"output_tokens\":");
    if (u != std::string::npos) x.output_tokens = atoi(x.reply.c_str() + u + 16);
    // Without a delta, as in a reply that was not streamed, both times become the end of the
    // reply.
    if (x.first == 0) x.first = x.last = now_s();
    return x;
}

std::string text_of(const std::string &reply) {
    size_t p = reply.find("\"text\":\"");
    size_t q = reply.find("\"}],\"stop_reason\"");
    if (p == std::string::npos || q == std::string::npos || q < p) return "";
    std::string t = reply.substr(p + 8, q - p - 8), o;
    for (size_t i = 0; i < t.size(); i++) {
        if (t[i] == '\\' && i + 1 < t.size()) {
            i++;
            if (t[i] == 'u') i += 4;
            continue;
        }
        o += t[i];
    }
    return o;
}

}  // namespace

int main(int, char **) {
    signal(SIGPIPE, SIG_IGN);
    const bool small = getenv("ORVEX_BENCH_FORWARD_SMALL") != nullptr;
    const Shape sh = shape();
    const int gen = small ? 16 : 32;
    const int words = small ? 24 : 30;
    char tmpl[] = "/tmp/orvex-bench-serve-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string model = std::string(tmpl) + "/model.gguf";
    printf("bench_serve: writing a %s model (%u layers of %u, %u tokens, q8_0)\n", small ? "small" : "0.5B-class",
           sh.n_layer, sh.n_embd, sh.n_vocab);
    fflush(stdout);
    const uint64_t bytes = write_model(model, sh, 8);
    if (!bytes) {
        fprintf(stderr, "bench_serve: cannot write %s\n", model.c_str());
        return 1;
    }
    const std::string first_user = user_text(words, 1);
    const std::string body1 = body_of({{"user", first_user}}, gen, true);

    Figures d = direct(model, body1, gen);
    printf("\nfirst turn, %d prompt tokens, %d generated (greedy):\n", d.prompt, d.tokens);
    printf("  %-34s TTFT %9.1f ms   %7.2f tok/s\n", "llama_forward in process", d.ttft_ms, d.tok_s);
    fflush(stdout);

    Server s;
    if (!start(&s, model, false)) {
        fprintf(stderr, "bench_serve: the server did not start\n%s", slurp(s.log).c_str());
        stop(&s);
        unlink(model.c_str());
        rmdir(tmpl);
        return 1;
    }
    Exchange x = post(s, body1);
    const double srv_ttft = (x.first - x.sent) * 1e3;
    // The same count - 1 rule as in direct(). If every delta came in one read, last equals first
    // and the rate is reported as 0.
    const double srv_rate = x.output_tokens > 1 && x.last > x.first ? (x.output_tokens - 1) / (x.last - x.first) : 0;
    printf("  %-34s TTFT %9.1f ms   %7.2f tok/s   (%d tokens)\n", "orvex_serve, streamed", srv_ttft, srv_rate,
           x.output_tokens);
    stop(&s);

    // Second turn: the first exchange whole, then a follow-up streamed.
    double second[2] = {0, 0};
    int second_prompt_words = small ? 8 : 10;
    for (int reuse_off = 0; reuse_off < 2; reuse_off++) {
        // A new server for each setting, so neither starts with the other's cached prefix.
        Server t;
        if (!start(&t, model, reuse_off == 1)) {
            fprintf(stderr, "bench_serve: the server did not start\n");
            stop(&t);
            break;
        }
        // Not streamed, because the follow-up has to repeat the complete answer as its assistant
        // turn.
        Exchange a = post(t, body_of({{"user", first_user}}, gen, false));
        const std::string answer = text_of(a.reply);
        Exchange b = post(t, body_of({{"user", first_user}, {"assistant", answer}, {"user", user_text(second_prompt_words, 2)}},
                                     gen, true));
        second[reuse_off] = (b.first - b.sent) * 1e3;
        const std::string log = slurp(t.log);
        // The last such line belongs to the latest request that logged one. Printing starts after
        // its two-space indent and includes the newline: with k = 100 and the newline at 140, that
        // is 39 characters from 102.
        size_t k = log.rfind("  kv: kept ");
        printf("\nsecond turn, %s:\n  TTFT %9.1f ms   %s", reuse_off ? "ORVEX_NO_KV_REUSE=1" : "KV reuse", second[reuse_off],
               k == std::string::npos ? "(no prefix kept)\n" : log.substr(k + 2, log.find('\n', k) - k - 1).c_str());
        stop(&t);
    }
    // A server that failed to start leaves its entry at 0, and the ratio is then left out.
    if (second[0] > 0 && second[1] > 0)
        printf("\nsecond-turn TTFT with reuse / without: %.3f\n", second[0] / second[1]);
    printf("server / in-process: TTFT %.3f, tok/s %.3f\n", d.ttft_ms > 0 ? srv_ttft / d.ttft_ms : 0,
           d.tok_s > 0 ? srv_rate / d.tok_s : 0);
    unlink(model.c_str());
    rmdir(tmpl);
    return 0;
}

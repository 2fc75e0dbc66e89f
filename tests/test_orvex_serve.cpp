// orvex_serve over loopback: the server is started on a free port of
// 127.0.0.1 with a scripted model (its greedy answer to any prompt is a
// known text), and the tests talk HTTP to it over plain sockets: the exact
// bytes of every route, both dialects whole and streamed, token counting,
// errors, the budget and temperature fields, KV reuse through the server's
// log, the command line, and robustness cases bounded in count and time.
// The official Node client libraries run against it when node and npm are
// there.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/llama.h"
#include "core/tokenizer.h"
#include "support/model_writer.h"
#include "support/scripted_model.h"
#include "support/testutil.h"

#ifndef ORVEX_SERVE_EMU
// A build can define this as the emulator command with '|' between its words; emulator_prefix
// splits it, so one word may hold spaces without any shell quoting.
#define ORVEX_SERVE_EMU ""
#endif
#ifndef ORVEX_NODE_SRC
#define ORVEX_NODE_SRC ""
#endif
#ifndef ORVEX_NODE_WORK
#define ORVEX_NODE_WORK ""
#endif

// POSIX leaves it to the program to declare this variable. spawn copies the entries to build the
// child's environment and leaves the test's own environment untouched.
extern char **environ;

using namespace orvex_test;

namespace {

// The answer the tests expect from the script model. Several tests paste it straight into JSON, in
// requests and in expected replies, so a script with quotes, backslashes or control bytes would
// need escaping there first.
const char *const kScript = kEuroScriptText;

// The monotonic clock keeps the deadline loops right when the wall clock is set meanwhile. A value
// means something only as a difference from another one taken in the same boot.
double now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// ---------------------------------------------------------------------------
// The scripted models of tests/support: greedy decoding after any prompt
// says the script (kScript, the euro sign as three one-byte tokens) and
// stops, or, for the endless variant, starts again. A third one says bytes
// that are no UTF-8.

struct Scripted {
    std::string path;
    std::vector<int32_t> script_ids;  // without the end-of-text token
    std::string text;                 // what the script decodes to
    int eos = -1;
    // Set last by make_scripted, so an early return leaves it false with why filled in. The
    // fixture's SetUp checks it before a test body runs.
    bool ok = false;
    std::string why;  // what went wrong when not ok
};

// Writes the model file and records what a server loading it should say. It reports failure in the
// result instead of asserting, because its results are kept in statics that many tests share and
// each of those tests has to report the failure itself.
Scripted make_scripted(const std::string &name, const ScriptOptions &o) {
    Scripted s;
    s.path = temp_dir() + "/" + name;
    ScriptedModel sm;
    if (!write_scripted_model(s.path, o, &sm)) {
        s.why = "the scripted model could not be written";
        return s;
    }
    s.script_ids = sm.script;
    // With end_with_eos the last id of the script is the end-of-text token. It is dropped here so
    // that script_ids.size() equals the completion token count the server reports for a whole
    // answer.
    if (o.end_with_eos) s.script_ids.pop_back();
    s.text = sm.text;
    s.eos = sm.eos;
    s.ok = true;
    return s;
}

// The tokenizer of the scripted model, loaded in the test for oracles.
struct Vocab {
    llama_model m;
    bool ok = false;
    // A failed load shows only in ok, and the destructor then skips llama_free. encode and piece
    // read the loaded tokenizer, so they need ok to be true.
    explicit Vocab(const std::string &path) { ok = llama_load(&m, path.c_str()) == 0; }
    ~Vocab() {
        if (ok) llama_free(&m);
    }
    // Gives the token ids the tests count and compare with the server's numbers. The buffer has
    // one slot per byte and eight more, so "Hello" gets 13. A negative result of tokenizer_encode
    // becomes an empty vector, which makes a later comparison of counts fail instead of reading
    // stale ids.
    std::vector<int32_t> encode(const std::string &text, int add_bos = -1) const {
        std::vector<int32_t> ids(text.size() + 8);
        int n = tokenizer_encode(m.tokenizer, text.c_str(), add_bos, ids.data(), (int)ids.size());
        ids.resize(n < 0 ? 0 : (size_t)n);
        return ids;
    }
    // The string is built from pointer and length, so a piece that is a lone byte of a longer
    // character comes back as it stands. The tests that look for split characters depend on that.
    std::string piece(int id) const {
        uint32_t len = 0;
        const char *p = tokenizer_decode(m.tokenizer, id, &len);
        return std::string(p, len);
    }
};

// Renders one message as it should appear in the prompt. Joining the l3 text of the messages and
// then kOpen gives the whole prompt, whose encoded length is the oracle for the usage numbers, the
// token counts and the "kept N of M" log lines.
std::string l3(const std::string &role, const std::string &text) {
    return "<|start_header_id|>" + role + "<|end_header_id|>\n\n" + text + "<|eot_id|>";
}
// Ends a prompt: the assistant's header without text or <|eot_id|>, because the model writes on
// from here.
const char kOpen[] = "<|start_header_id|>assistant<|end_header_id|>\n\n";

// ---------------------------------------------------------------------------
// Processes.

std::vector<std::string> emulator_prefix() {
    std::vector<std::string> v;
    std::string s = ORVEX_SERVE_EMU;
    size_t p = 0;
    // Each round cuts one word off: "a|b c|d" gives "a", "b c" and "d". Empty words are skipped by
    // q > p. After the last word q is s.size(), so p becomes one more than the size and the loop
    // ends, also when the text ends in '|'.
    while (!s.empty() && p <= s.size()) {
        size_t q = s.find('|', p);
        if (q == std::string::npos) q = s.size();
        if (q > p) v.push_back(s.substr(p, q - p));
        p = q + 1;
    }
    return v;
}

// Starts a program with the test's environment overlaid by env, input from /dev/null and both
// outputs written to freshly truncated files. It returns the child's pid, which the caller has to
// wait for, or -1 when the start failed. A program name without a slash is looked up in PATH.
pid_t spawn(const std::vector<std::string> &argv, const EnvList &env, const std::string &out_path,
            const std::string &err_path, const std::string &cwd = "") {
    std::vector<std::string> envs;
    for (char **e = environ; *e; e++) {
        std::string kv = *e;
        bool replaced = false;
        // The comparison takes in the '=', so overriding ORVEX_NPU drops that entry and keeps
        // ORVEX_NPU_QUANT. Dropping the inherited entry matters because two entries of one name
        // would leave it to the child which value it sees.
        for (auto &p : env)
            if (kv.compare(0, p.first.size() + 1, p.first + "=") == 0) replaced = true;
        if (!replaced) envs.push_back(kv);
    }
    for (auto &p : env) envs.push_back(p.first + "=" + p.second);
    // These vectors hold bare pointers into argv and envs. Both must stay unchanged until
    // posix_spawnp has returned: growing envs after this point could move its strings and leave
    // the pointers dangling.
    std::vector<char *> av, ev;
    for (auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    for (auto &e : envs) ev.push_back(const_cast<char *>(e.c_str()));
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string sh;
    // Declared outside the block below because av points into these strings when cwd is given, and
    // posix_spawnp reads them after that block has ended.
    std::vector<std::string> wrapped;
    if (!cwd.empty()) {
        // posix_spawn has no portable chdir action: go through the shell.
        sh = "cd \"$0\" && exec \"$@\"";
        // After "-c" and the script, the next word becomes $0 and the rest become "$@", so
        // directory and arguments reach the shell as words and need no quoting. exec replaces the
        // shell by the program, so the returned pid is the program's own and a kill reaches it.
        // When cd fails the program is not started and the shell exits with a failure status.
        wrapped = {"/bin/sh", "-c", sh, cwd};
        for (auto &a : argv) wrapped.push_back(a);
        av.clear();
        for (auto &a : wrapped) av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
    }
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    // On an error posix_spawnp leaves pid unspecified, so its return code decides. A program that
    // cannot be executed may instead show up later as a child that exits with status 127.
    return rc == 0 ? pid : -1;
}

// A file that is missing or cannot be opened reads as an empty string. Server relies on this while
// it polls for a log the child may not have created yet, and prepare_clients takes an empty result
// as a file it cannot read.
std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Runs a host program (never through the emulator) with a time limit;
// the exit status, or -1 when it was killed or did not start.
int run_host(const std::vector<std::string> &argv, double seconds, std::string *out, std::string *err,
             const std::string &cwd = "", const EnvList &env = {}) {
    const std::string dir = temp_dir();
    // Gives each call its own pair of output files, so an earlier call's output is not
    // overwritten. The counter has no lock: calls have to come from one thread at a time.
    static int seq = 0;
    const std::string o = dir + "/host_out_" + std::to_string(seq), e = dir + "/host_err_" + std::to_string(seq);
    seq++;
    pid_t pid = spawn(argv, env, o, e, cwd);
    if (pid < 0) return -1;
    int status = 0;
    const double until = now_s() + seconds;
    bool done = false;
    // waitpid has no time limit of its own, so the loop asks without blocking every 20 ms and
    // checks the deadline in between.
    while (now_s() < until) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            done = true;
            break;
        }
        usleep(20000);
    }
    // The blocking wait after SIGKILL reaps the child, so no zombie stays behind and nothing is
    // written by it any more when the files are read below.
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // The output is handed over after a timeout too, so a failing test can print how far the
    // program came. When the start itself failed the function has already returned and both
    // strings keep their old contents.
    if (out) *out = slurp(o);
    if (err) *err = slurp(e);
    // A process ended by a signal has no exit status. It is reported as -1, which no normal exit
    // can give, since those lie between 0 and 255.
    if (!done || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Binding to port 0 lets the kernel choose an unused port, and getsockname reads the choice back.
// The socket is closed before the server binds the port, so another process may take it in
// between; the retry loop in Server covers that case.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(fd, (sockaddr *)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Owns one orvex_serve process. pid > 0 means there is a child still to be reaped, and ok means
// its ready line was seen in the log. port and log belong to the latest attempt to start it.
struct Server {
    pid_t pid = -1;
    int port = 0;
    std::string log;
    bool ok = false;

    // Makes up to three attempts, each with a new port and a new log. A child that exits before
    // its ready line, for instance because its port was taken meanwhile, leads to the next
    // attempt; a failed spawn ends the construction at once. Nothing is asserted here, so a test
    // has to check ok itself and can print log_text() to say why.
    Server(const std::string &model, const std::vector<std::string> &extra = {}, const EnvList &env = {}) {
        const std::string dir = temp_dir();
        // Shared by all servers of the test process, so two that live at once, as in the random
        // model test, write to separate logs.
        static int seq = 0;
        for (int attempt = 0; attempt < 3 && !ok; attempt++) {
            port = free_port();
            log = dir + "/serve_" + std::to_string(seq++) + ".log";
            std::vector<std::string> argv = emulator_prefix();
            EnvList e = env;
            // Under the emulator a preloaded library belongs to the guest.
            if (!argv.empty()) {
                // Each LD_PRELOAD entry is moved from the environment into "-E NAME=value" words.
                // They are added before the program path, so the emulator reads them and the
                // server does not get them as arguments, and the emulator process itself runs
                // without the library.
                EnvList kept;
                for (auto &p : e) {
                    if (p.first == "LD_PRELOAD") {
                        argv.push_back("-E");
                        argv.push_back("LD_PRELOAD=" + p.second);
                    } else {
                        kept.push_back(p);
                    }
                }
                e.swap(kept);
            }
            argv.push_back(program_path("orvex_serve"));
            argv.push_back(model);
            argv.insert(argv.end(), {"--host", "127.0.0.1", "--port", std::to_string(port)});
            // The test's own flags come after host and port. They are options only, since the
            // model path has already been given and a second path is a usage error.
            argv.insert(argv.end(), extra.begin(), extra.end());
            e.push_back({"ORVEX_THREADS", "2"});
            // spawn replaces inherited entries but does not merge two of the same name within its
            // list. The default timeout is therefore added only when the test has not set one,
            // otherwise the child would get both values.
            bool has_timeout = false;
            for (auto &p : env) has_timeout |= p.first == "ORVEX_SERVE_TIMEOUT";
            if (!has_timeout) e.push_back({"ORVEX_SERVE_TIMEOUT", "2"});
            // The log is the server's error output; whatever it prints to standard output is
            // dropped.
            pid = spawn(argv, e, "/dev/null", log);
            if (pid < 0) return;
            const double until = now_s() + 120.0;
            while (now_s() < until) {
                std::string text = slurp(log);
                // Waiting for this line in the log, instead of trying to connect, means the server
                // has not yet seen any connection when a test begins. The log is read afresh in
                // each round, and a line that is only half written is simply found on the next
                // one.
                if (text.find("ready on http://127.0.0.1:" + std::to_string(port)) != std::string::npos) {
                    ok = true;
                    break;
                }
                int status;
                if (waitpid(pid, &status, WNOHANG) == pid) {
                    // The successful waitpid has reaped the child, so its pid may be given to
                    // another process. Resetting it keeps stop() from sending a signal to that
                    // process.
                    pid = -1;
                    break;
                }
                usleep(20000);
            }
            // Reached with a live child only when the 120 seconds ran out. It has to be ended
            // here, because the next attempt overwrites pid and nothing could reap this child
            // afterwards.
            if (!ok && pid > 0) stop();
        }
    }
    ~Server() { stop(); }
    // Asks the server to end and waits until it has, without a time limit. Resetting pid makes a
    // second call do nothing, so a test may stop the server early to read its complete log and
    // leave the rest to the destructor.
    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status;
            waitpid(pid, &status, 0);
            pid = -1;
        }
    }
    std::string log_text() const { return slurp(log); }
    // With WNOHANG waitpid returns 0 just while the child is running. A server that has crashed
    // but has not been reaped therefore counts as not alive, which a probe with signal 0 would not
    // show.
    bool alive() const {
        int status;
        return pid > 0 && waitpid(pid, &status, WNOHANG) == 0;
    }
};

// Returns a blocking socket that the caller closes, or -1 when the connection was not accepted.
// rcvbuf sets a small receive buffer for the client that stops reading; 0 keeps the system's
// default.
int connect_to(int port, int rcvbuf = 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The size has to be set before connect, because the receive window and its scaling are
    // settled while the connection is being set up.
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// send may take only part of the data, so the loop goes on from the offset reached. MSG_NOSIGNAL
// turns writing to a connection the server has closed into a false result; without it SIGPIPE
// would end the whole test program.
bool send_all(int fd, const std::string &data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t r = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (r <= 0) return false;
        off += (size_t)r;
    }
    return true;
}

// Reads until the server closes (or `seconds` pass).
std::string read_all(int fd, double seconds = 120.0) {
    std::string out;
    const double until = now_s() + seconds;
    char buf[65536];
    while (now_s() < until) {
        pollfd p{fd, POLLIN, 0};
        // Waiting in slices of 100 ms brings the loop back to its deadline check; a plain recv on
        // a silent connection could block far beyond it.
        int r = poll(&p, 1, 100);
        if (r <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    return out;
}

// One whole exchange: the raw request out, the raw reply back.
std::string http_exchange(int port, const std::string &request) {
    int fd = connect_to(port);
    // This text equals no real reply, so a refused connection fails the caller's comparison with a
    // message that says what happened.
    if (fd < 0) return "<no connection>";
    // The result is not looked at, because the server may answer before it has taken the whole
    // request, as it does for a body that is too large, and the reply is still what the test wants
    // to see.
    send_all(fd, request);
    // Reading up to the close gives the whole reply: the heads below carry "Connection: close" and
    // no Content-Length.
    std::string r = read_all(fd);
    close(fd);
    return r;
}

// Content-Length counts bytes, not characters: the euro sign of the script adds three to it. The
// body is sent as given, so it must already be complete JSON where the test wants a valid request.
std::string post(int port, const std::string &path, const std::string &body) {
    return http_exchange(port, "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::string get(int port, const std::string &path) {
    return http_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
}

// These heads include the empty line, so head + body can be compared with an entire reply. A
// changed order, a missing header or an extra one fails the comparison.
const std::string kJsonHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Headers: *\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\nConnection: close\r\n\r\n";
const std::string kTextHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Headers: *\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\nConnection: close\r\n\r\n";
const std::string kSseHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nAccess-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Headers: *\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
    "Cache-Control: no-cache\r\nConnection: close\r\n\r\n";
// The error heads differ from the good ones in more than the status: Access-Control-Allow-Origin
// comes before Content-Type, and the lists of allowed headers and methods are left out.
const std::string k400Head =
    "HTTP/1.1 400 Bad Request\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: application/json\r\n"
    "Connection: close\r\n\r\n";
// This one is a whole reply rather than only a head: a 404 has no body and therefore no
// Content-Type either.
const std::string k404 = "HTTP/1.1 404 Not Found\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
const std::string k413Head = "HTTP/1.1 413 Payload Too Large\r\nAccess-Control-Allow-Origin: *\r\n"
                             "Content-Type: application/json\r\nConnection: close\r\n\r\n";

// Replaces the request time in ids and "created" by T, after checking that
// every occurrence carries the same number.
std::string untime(const std::string &reply) {
    // Group 1 keeps the part that names the field and group 2 holds the digits, so
    // "chatcmpl-1700000000" becomes "chatcmpl-T". The expected texts of the tests contain the same
    // T, which makes replies comparable although the time differs with each request.
    static const std::regex re("(chatcmpl-|msg_|\"created\":)([0-9]+)");
    std::string out;
    std::string seen;
    auto begin = std::sregex_iterator(reply.begin(), reply.end(), re);
    size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        const std::smatch &m = *it;
        if (seen.empty()) seen = m[2].str();
        EXPECT_EQ(m[2].str(), seen) << "one request time per reply";
        // Copies the text between the previous match and this one, then the kept prefix and the T.
        // last then moves past the match, and what follows the final match is added after the
        // loop.
        out += reply.substr(last, (size_t)m.position(0) - last) + m[1].str() + "T";
        last = (size_t)(m.position(0) + m.length(0));
    }
    out += reply.substr(last);
    return out;
}

// Checks only the structure: a lead byte, then the right number of continuation bytes. 0xE2 >> 4
// is 14, so it opens three bytes, while 0x80 fits no lead pattern and fails. That is enough to
// find pieces that split a character. Overlong forms pass here; StrictJson::utf8_char refuses
// them.
bool valid_utf8(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = (unsigned char)s[i];
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; k++)
            if (((unsigned char)s[i + k] & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// A strict JSON reader (RFC 8259), written apart from the server: one
// value with optional white space around it; strings over well-formed
// UTF-8 only (no overlong form, no surrogate, nothing past U+10FFFF), no
// raw control bytes, escapes as the grammar lists them with \u surrogates
// in pairs.
struct StrictJson {
    // A reference, not a copy, so the text has to outlive the reader; valid() keeps the reader
    // within one call.
    const std::string &s;
    // The first byte not yet read. The methods move it forward as they accept input. After a false
    // result it may stand in the middle of a token, so the failure is final; lit is the exception
    // and moves it only on a match.
    size_t i = 0;
    explicit StrictJson(const std::string &text) : s(text) {}
    bool at(char c) const { return i < s.size() && s[i] == c; }
    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
    }
    // compare stops at the end of the text, so a word cut short such as "tru" is a mismatch and
    // not a read past the end. Because i stays put on failure, value can try several words in a
    // row.
    bool lit(const char *w) {
        const size_t n = strlen(w);
        if (s.compare(i, n, w) != 0) return false;
        i += n;
        return true;
    }
    bool hex4(unsigned *v) {
        if (i + 4 > s.size()) return false;
        *v = 0;
        for (int k = 0; k < 4; k++) {
            const char c = s[i++];
            const int d = isdigit((unsigned char)c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                             : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (d < 0) return false;
            *v = *v * 16 + (unsigned)d;
        }
        return true;
    }
    // Decodes the character at i and moves past it only when it is valid. For E2 82 AC the lead
    // byte gives 2, then 2 << 6 | 0x02 = 0x82 and 0x82 << 6 | 0x2C = 0x20AC, the euro sign.
    bool utf8_char() {
        const unsigned char c = (unsigned char)s[i];
        int n;
        uint32_t cp;
        if (c < 0x80) return false;  // handled by the caller
        if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07;
        else return false;
        // Has to come before the loop, which reads n - 1 bytes beyond i. A character cut off by
        // the end of the text fails here; one cut off by a quote fails in the loop instead.
        if (i + n > s.size()) return false;
        for (int k = 1; k < n; k++) {
            const unsigned char d = (unsigned char)s[i + k];
            if ((d & 0xC0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3F);
        }
        // The smallest code point that needs n bytes. C0 AF decodes to 0x2F, below 0x80, and is
        // refused as overlong. ED A0 80 gives 0xD800, a surrogate, and F4 90 80 80 gives 0x110000,
        // beyond the last code point.
        const uint32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += (size_t)n;
        return true;
    }
    // Reads one string with its quotes, for keys and values alike. It only judges the text and
    // does not decode it; unescape does that for the tests that need the contents.
    bool string() {
        if (!at('"')) return false;
        i++;
        while (i < s.size()) {
            const unsigned char c = (unsigned char)s[i];
            if (c == '"') {
                i++;
                return true;
            }
            if (c < 0x20) return false;
            if (c >= 0x80) {
                // utf8_char has already moved i past the character, hence the continue without a
                // step of its own.
                if (!utf8_char()) return false;
                continue;
            }
            if (c != '\\') {
                i++;
                continue;
            }
            // Steps over the backslash to the escape letter; a text that ends right after a
            // backslash is refused instead of being read beyond its end.
            if (++i >= s.size()) return false;
            const char e = s[i++];
            if (strchr("\"\\/bfnrt", e)) continue;
            if (e != 'u') return false;
            unsigned v;
            if (!hex4(&v)) return false;
            // A low surrogate may only come second, so one that opens an escape is refused. The
            // pair d83d de00 passes through the branch below, while a lone d800 finds no second
            // escape there and fails.
            if (v >= 0xDC00 && v <= 0xDFFF) return false;
            if (v >= 0xD800 && v <= 0xDBFF) {
                unsigned w;
                if (!lit("\\u") || !hex4(&w) || w < 0xDC00 || w > 0xDFFF) return false;
            }
        }
        // Reached when the text ran out before the closing quote.
        return false;
    }
    // After a leading 0 no further digit is taken. For "01" the reader stops before the 1, and the
    // caller then finds neither a comma nor a closing bracket, so the text is refused without a
    // special rule for leading zeros.
    bool number() {
        const size_t start = i;
        if (at('-')) i++;
        if (at('0')) i++;
        else if (i < s.size() && s[i] >= '1' && s[i] <= '9')
            while (i < s.size() && isdigit((unsigned char)s[i])) i++;
        else return false;
        if (at('.')) {
            i++;
            // A point needs at least one digit after it, and so does an exponent further down:
            // "1." and "1e" are refused.
            if (!(i < s.size() && isdigit((unsigned char)s[i]))) return false;
            while (i < s.size() && isdigit((unsigned char)s[i])) i++;
        }
        if (at('e') || at('E')) {
            i++;
            if (at('+') || at('-')) i++;
            if (!(i < s.size() && isdigit((unsigned char)s[i]))) return false;
            while (i < s.size() && isdigit((unsigned char)s[i])) i++;
        }
        return i > start;
    }
    // The limit keeps the recursion, and with it the stack, bounded. Texts nested deeper than 64
    // levels are refused although the grammar would allow them, which is far beyond what the
    // server's replies use.
    bool value(int depth = 0) {
        if (depth > 64) return false;
        ws();
        if (at('"')) return string();
        if (at('{') || at('[')) {
            const char close = s[i] == '{' ? '}' : ']';
            const bool obj = close == '}';
            i++;
            ws();
            // The empty container is settled before the loop, because inside it an element must
            // follow. After the comma of {"a":1,} the loop therefore asks for a key, finds the
            // bracket and refuses the text.
            if (at(close)) {
                i++;
                return true;
            }
            for (;;) {
                if (obj) {
                    ws();
                    if (!string()) return false;
                    ws();
                    if (!at(':')) return false;
                    i++;
                }
                if (!value(depth + 1)) return false;
                ws();
                if (at(close)) {
                    i++;
                    return true;
                }
                if (!at(',')) return false;
                i++;
            }
        }
        if (lit("true") || lit("false") || lit("null")) return true;
        // Numbers come last as the only form left. Any other byte, and the end of the text as
        // well, fails there because it is neither a digit nor a minus sign.
        return number();
    }
    // Requires the value to use up the whole text. The white space after it is skipped first,
    // because the server ends its JSON bodies with a newline; {"a":1}x still has a byte left and
    // is refused.
    static bool valid(const std::string &text) {
        StrictJson j(text);
        if (!j.value()) return false;
        j.ws();
        return j.i == text.size();
    }
};

// The reply's body after its head (the empty line).
std::string body_of(const std::string &reply) {
    const size_t p = reply.find("\r\n\r\n");
    // A reply without the empty line gives an empty body. StrictJson refuses that, so a broken
    // reply cannot pass as valid JSON. The 4 is the length of the separator itself.
    return p == std::string::npos ? std::string() : reply.substr(p + 4);
}

// The JSON texts of an event stream's "data: " lines, [DONE] left out.
std::vector<std::string> event_data(const std::string &reply) {
    std::vector<std::string> out;
    std::istringstream in(body_of(reply));
    std::string line;
    // Relies on the JSON of an event standing on one line. The "event: " lines and the empty lines
    // between events fail the prefix test, and substr(6) drops "data: ".
    while (std::getline(in, line))
        if (line.rfind("data: ", 0) == 0 && line != "data: [DONE]") out.push_back(line.substr(6));
    return out;
}

// Decodes the JSON string escapes of the writer (\" \\ \n \r \t \uXXXX
// below 0x20).
std::string unescape(const std::string &s) {
    std::string o;
    for (size_t i = 0; i < s.size(); i++) {
        // A backslash that is the very last byte has nothing to escape and is kept as an ordinary
        // character.
        if (s[i] != '\\' || i + 1 >= s.size()) {
            o += s[i];
            continue;
        }
        char e = s[++i];
        if (e == 'n') o += '\n';
        else if (e == 'r') o += '\r';
        else if (e == 't') o += '\t';
        else if (e == 'u' && i + 4 < s.size()) {
            o += (char)strtol(s.substr(i + 1, 4).c_str(), nullptr, 16);
            i += 4;
        } else o += e;
    }
    return o;
}

// The texts of the stream's delta events, in order.
std::vector<std::string> deltas(const std::string &reply, bool anthropic) {
    // The exact bytes before the text of a delta. The closing chunk of an OpenAI stream has an
    // empty "delta":{} and does not match, so only events that carry text are collected.
    const std::string mark = anthropic ? "\"text_delta\",\"text\":\"" : "\"delta\":{\"content\":\"";
    // Includes the empty line that ends an event. A quote or newline inside the text is escaped,
    // so this sequence cannot occur within it and the first match is the real end.
    const std::string close = anthropic ? "\"}}\n\n" : "\"},\"finish_reason\":null}]}\n\n";
    std::vector<std::string> out;
    size_t p = 0;
    while ((p = reply.find(mark, p)) != std::string::npos) {
        p += mark.size();
        size_t q = reply.find(close, p);
        // An event cut off before its end is left out, so a broken stream shows up as missing
        // text.
        if (q == std::string::npos) break;
        out.push_back(unescape(reply.substr(p, q - p)));
        p = q;
    }
    return out;
}

// Counts occurrences that do not overlap, since the search goes on after each match. what must not
// be empty, because p would then stop moving.
int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) n++;
    return n;
}

// ---------------------------------------------------------------------------
// Fixtures shared by the suites: one scripted model, one endless one.

// The bytes the invalid-UTF-8 model says, one token each, and what a
// strict reader should see of them: U+FFFD for each byte that cannot start
// or continue a character, and for each start of a character that breaks
// off.
const char *const kBadPieces[] = {"a", "\xFF", "b", "\x80", "c", "\xC0\xAF", "d", "\xED\xA0\x80",
                                  "e", "\xF4\x90\x80\x80", "f", "\xE2\x82", "g", "\xF0\x9F\x98", "\x80h"};
// A macro and not a constant, so that the compiler joins it with the neighbouring literals.
// Keeping it a literal of its own also matters: a hex escape takes as many hex digits as follow,
// and in one literal \xBD would swallow the "b" after it.
#define FFFD "\xEF\xBF\xBD"
// Follows the pieces above. C0 AF gives two replacements, ED A0 80 three and F4 90 80 80 four,
// since none of those bytes may start or continue a character there. E2 82 is a proper start that
// "g" breaks off, so it gives one. F0 9F 98 is completed by the 80 of the next piece and comes out
// whole.
const char kBadSeen[] = "a" FFFD "b" FFFD "c" FFFD FFFD "d" FFFD FFFD FFFD "e" FFFD FFFD FFFD FFFD "f" FFFD
                        "g\xF0\x9F\x98\x80h";

struct Models {
    Scripted script, endless, bad;
};

// The model files are written on the first call and shared by the rest of the test process. The
// static initialiser runs once, so tests can hold references into the result for as long as they
// run.
const Models &models() {
    static Models m = [] {
        Models r;
        r.script = make_scripted("scripted.gguf", euro_script_options(false));
        r.endless = make_scripted("endless.gguf", euro_script_options(true));
        // Starts from the same options as the script model and replaces only the pieces, so both
        // models differ in what they say and not in how they end.
        ScriptOptions b = euro_script_options(false);
        b.pieces.assign(std::begin(kBadPieces), std::end(kBadPieces));
        r.bad = make_scripted("bad_utf8.gguf", b);
        return r;
    }();
    return m;
}

// Builds a request body that both dialects accept. extra is pasted in front of "messages", so it
// is either empty or ends with a comma, and both arguments have to be JSON text already: nothing
// is escaped here.
std::string chat_body(const std::string &extra, const std::string &user = "Hello") {
    return "{\"model\":\"m\"," + extra + "\"messages\":[{\"role\":\"user\",\"content\":\"" + user + "\"}]}";
}

// Makes sure the shared models exist before a test body runs; a fatal failure in SetUp keeps the
// body from running. It starts no server, so a test creates its own with the flags and environment
// it needs.
class ServeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(models().script.ok) << "scripted model: " << models().script.why;
        ASSERT_TRUE(models().endless.ok) << "endless model: " << models().endless.why;
        ASSERT_TRUE(models().bad.ok) << "invalid UTF-8 model: " << models().bad.why;
    }
};

// ---------------------------------------------------------------------------

TEST_F(ServeTest, ScriptedModelGreedyTextIsTheScript) {
    // The oracle of the other tests: decoding the script's tokens gives the
    // script, and the greedy answer is checked through the server below.
    Vocab v(models().script.path);
    ASSERT_TRUE(v.ok);
    std::string text;
    // The decoded pieces are put together here by the tokenizer alone, without a server, so a
    // failure in this test points to the model writer or the tokenizer and not to the HTTP side.
    for (int id : models().script.script_ids) text += v.piece(id);
    EXPECT_EQ(text, kScript);
    // The euro sign comes in pieces that split it, so streams must carry.
    bool split = false;
    for (int id : models().script.script_ids) split |= !valid_utf8(v.piece(id));
    EXPECT_TRUE(split);
}

TEST_F(ServeTest, RoutesExactBytes) {
    Server s(models().script.path, {"-c", "512", "--name", "tiny"});
    ASSERT_TRUE(s.ok) << s.log_text();
    struct Case {
        std::string request;
        std::string reply;
    };
    const std::string models_json = "{\"object\":\"list\",\"data\":[{\"id\":\"tiny\",\"object\":\"model\",\"created\":T,"
                                    "\"owned_by\":\"orvex\"}]}\n";
    const std::string health = "{\"status\":\"ok\",\"model\":\"tiny\",\"context\":512}\n";
    // The rows go to one server in turn and pin down the routing as it is. A query is accepted
    // after /v1/models but not after /health, the models path may have something in front of it,
    // and "messages" given as a string counts as no messages.
    const Case cases[] = {
        {"OPTIONS /anything HTTP/1.1\r\n\r\n", kTextHead},
        {"GET /v1/models HTTP/1.1\r\n\r\n", kJsonHead + models_json},
        {"GET /v1/models?x=1 HTTP/1.1\r\n\r\n", kJsonHead + models_json},
        {"GET /v2/v1/models HTTP/1.1\r\n\r\n", kJsonHead + models_json},
        {"GET /health HTTP/1.1\r\n\r\n", kJsonHead + health},
        {"GET /v1/health HTTP/1.1\r\n\r\n", kJsonHead + health},
        {"GET /health?x=1 HTTP/1.1\r\n\r\n", k404},
        {"GET / HTTP/1.1\r\n\r\n",
         kTextHead + "orvex, model tiny, context 512\nPOST /v1/chat/completions      (OpenAI)\n"
                     "POST /v1/messages              (Anthropic)\nPOST /v1/messages/count_tokens\n"
                     "GET  /v1/models   GET /health\n"},
        {"GET /v1/chat/completions HTTP/1.1\r\n\r\n", k404},
        {"POST /v1/other HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", k404},
        {"DELETE /v1/models HTTP/1.1\r\n\r\n", k404},
        {"BREW /health HTTP/1.1\r\n\r\n", k404},
        {"GET\r\n\r\n", k404},
        // Without Content-Length (chunked too) the body is empty.
        {"POST /v1/chat/completions HTTP/1.1\r\n\r\n", k400Head + "{\"error\":{\"message\":\"no messages\"}}\n"},
        {"POST /v1/messages HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         k400Head + "{\"type\":\"error\",\"error\":{\"type\":\"invalid_request_error\",\"message\":\"no messages\"}}\n"},
        {"POST /v1/chat/completions HTTP/1.1\r\ncontent-length: 17\r\n\r\n{\"messages\":\"hi\"}",
         k400Head + "{\"error\":{\"message\":\"no messages\"}}\n"},
        {"POST /v1/messages/count_tokens HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", kJsonHead + "{\"input_tokens\":0}\n"},
    };
    // Each request goes out as raw bytes, so the malformed ones reach the server unaltered. The
    // whole reply is compared, head included, with the times replaced by T.
    for (const Case &c : cases) EXPECT_EQ(untime(http_exchange(s.port, c.request)), c.reply) << c.request;
    // A request line that never arrives: the connection closes without a
    // reply.
    int fd = connect_to(s.port);
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_all(fd), "");
    close(fd);
    EXPECT_TRUE(s.alive());
}

TEST_F(ServeTest, BothDialectsWholeAndStreamed) {
    Server s(models().script.path, {"-c", "512", "--name", "tiny"});
    ASSERT_TRUE(s.ok) << s.log_text();
    Vocab v(models().script.path);
    ASSERT_TRUE(v.ok);
    // The prompt length the server should report: the message in its template and then the opened
    // answer. k is the length of the script without the end-of-text token, so the usage check also
    // shows that this token is not counted.
    const int n = (int)v.encode(l3("user", "Hello") + kOpen).size();
    const int k = (int)models().script.script_ids.size();
    const std::string text = kScript;  // no byte of it needs escaping
    char usage[160];

    snprintf(usage, sizeof usage, "\"usage\":{\"prompt_tokens\":%d,\"completion_tokens\":%d,\"total_tokens\":%d}}\n", n,
             k, n + k);
    EXPECT_EQ(untime(post(s.port, "/v1/chat/completions", chat_body(""))),
              kJsonHead +
                  "{\"id\":\"chatcmpl-T\",\"object\":\"chat.completion\",\"created\":T,\"model\":\"tiny\",\"choices\":[{"
                  "\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"" +
                  text + "\"},\"finish_reason\":\"stop\"}]," + usage);

    snprintf(usage, sizeof usage, "\"usage\":{\"input_tokens\":%d,\"output_tokens\":%d}}\n", n, k);
    EXPECT_EQ(untime(post(s.port, "/v1/messages", chat_body("\"max_tokens\":64,"))),
              kJsonHead +
                  "{\"id\":\"msg_T\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"tiny\",\"content\":[{"
                  "\"type\":\"text\",\"text\":\"" +
                  text + "\"}],\"stop_reason\":\"end_turn\",\"stop_sequence\":null," + usage);

    // OpenAI stream: one chunk per piece, the euro sign whole in one of
    // them, then the final chunk and [DONE].
    std::string r = untime(post(s.port, "/v1/chat/completions", chat_body("\"stream\":true,")));
    ASSERT_EQ(r.compare(0, kSseHead.size(), kSseHead), 0) << r;
    std::vector<std::string> d = deltas(r, false);
    std::string joined;
    for (auto &p : d) {
        EXPECT_TRUE(valid_utf8(p)) << p;
        joined += p;
    }
    EXPECT_EQ(joined, text);
    EXPECT_EQ((int)d.size(), k - 2);  // the three pieces of the euro sign go out as one event
    const std::string chunk = "data: {\"id\":\"chatcmpl-T\",\"object\":\"chat.completion.chunk\",\"created\":T,"
                              "\"model\":\"tiny\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"";
    // The expected stream is built from the pieces just received. The checks above tie those
    // pieces to the script in text and number; this one ties down every byte around them, the
    // order of the events and the end of the stream.
    std::string expect = kSseHead;
    for (auto &p : d) expect += chunk + p + "\"},\"finish_reason\":null}]}\n\n";
    expect += "data: {\"id\":\"chatcmpl-T\",\"object\":\"chat.completion.chunk\",\"created\":T,\"model\":\"tiny\","
              "\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
    EXPECT_EQ(r, expect);

    // Anthropic stream, every event in its order.
    r = untime(post(s.port, "/v1/messages", chat_body("\"stream\": true,\"max_tokens\":64,")));
    d = deltas(r, true);
    joined.clear();
    for (auto &p : d) joined += p;
    EXPECT_EQ(joined, text);
    // The opening message already carries the prompt's token count with output_tokens 0, because
    // nothing has been generated yet. The final output count follows in message_delta.
    expect = kSseHead +
             "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_T\",\"type\":\"message\","
             "\"role\":\"assistant\",\"model\":\"tiny\",\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,"
             "\"usage\":{\"input_tokens\":" +
             std::to_string(n) +
             ",\"output_tokens\":0}}}\n\n"
             "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{"
             "\"type\":\"text\",\"text\":\"\"}}\n\n";
    for (auto &p : d)
        expect += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
                  "\"text_delta\",\"text\":\"" +
                  p + "\"}}\n\n";
    expect += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
              "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\","
              "\"stop_sequence\":null},\"usage\":{\"output_tokens\":" +
              std::to_string(k) +
              "}}\n\n"
              "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
    EXPECT_EQ(r, expect);
    // "stream" with another value is a whole answer.
    r = post(s.port, "/v1/chat/completions", chat_body("\"stream\":false,"));
    EXPECT_EQ(r.compare(0, kJsonHead.size(), kJsonHead), 0);
    // The chat paths are logged.
    EXPECT_NE(s.log_text().find("  POST /v1/messages  "), std::string::npos);
}

TEST_F(ServeTest, ModelNameWithQuote) {
    const std::string name = "my \"q\" \\model";
    // The name as it has to stand inside JSON. Plain text, meaning the page at / and the log,
    // carries the raw name, so the test needs both forms and a mix-up of the two fails.
    const std::string esc = "my \\\"q\\\" \\\\model";
    Server s(models().script.path, {"-c", "256", "--name", name});
    ASSERT_TRUE(s.ok) << s.log_text();
    EXPECT_NE(get(s.port, "/v1/models").find("\"id\":\"" + esc + "\""), std::string::npos);
    EXPECT_NE(get(s.port, "/health").find("\"model\":\"" + esc + "\""), std::string::npos);
    EXPECT_NE(get(s.port, "/").find("orvex, model " + name + ", context 256\n"), std::string::npos);
    const std::string model = "\"model\":\"" + esc + "\"";
    EXPECT_NE(post(s.port, "/v1/chat/completions", chat_body("")).find(model), std::string::npos);
    std::string r = post(s.port, "/v1/chat/completions", chat_body("\"stream\":true,"));
    // An OpenAI stream repeats the model name in each chunk. Counting "data: {" takes in those
    // chunks and leaves out [DONE], which has no brace.
    EXPECT_EQ(count_of(r, model), count_of(r, "data: {"));
    EXPECT_NE(post(s.port, "/v1/messages", chat_body("")).find(model), std::string::npos);
    // The Anthropic stream names the model once, in message_start.
    EXPECT_EQ(count_of(post(s.port, "/v1/messages", chat_body("\"stream\":true,")), model), 1);
    EXPECT_NE(s.log_text().find("(model " + name + ", ctx 256)"), std::string::npos);
}

TEST_F(ServeTest, DefaultNameIsTheFileName) {
    Server s(models().script.path, {"-c", "256"});
    ASSERT_TRUE(s.ok) << s.log_text();
    // The server was given the full path in the temporary directory; only its last component may
    // appear as the name.
    EXPECT_NE(get(s.port, "/health").find("\"model\":\"scripted.gguf\""), std::string::npos);
}

// The generated text and the finish reason of a whole OpenAI answer.
struct Answer {
    std::string text, finish;
    int completion = -1, prompt = -1;
};
Answer openai_answer(int port, const std::string &body);
// The answer in a whole OpenAI-style reply.
Answer answer_of(const std::string &r) {
    Answer a;
    size_t p = r.find("\"content\":\"");
    size_t q = r.find("\"},\"finish_reason\":\"");
    if (p == std::string::npos || q == std::string::npos) return a;
    a.text = unescape(r.substr(p + 11, q - p - 11));
    size_t f = q + 20;
    a.finish = r.substr(f, r.find('"', f) - f);
    size_t c = r.find("\"completion_tokens\":");
    if (c != std::string::npos) a.completion = atoi(r.c_str() + c + 20);
    size_t pt = r.find("\"prompt_tokens\":");
    if (pt != std::string::npos) a.prompt = atoi(r.c_str() + pt + 16);
    return a;
}
Answer openai_answer(int port, const std::string &body) {
    return answer_of(post(port, "/v1/chat/completions", body));
}

TEST_F(ServeTest, BudgetAndTemperature) {
    Server s(models().script.path, {"-c", "512"});
    ASSERT_TRUE(s.ok) << s.log_text();
    Vocab v(models().script.path);
    const auto &ids = models().script.script_ids;
    const int k = (int)ids.size();
    // The expected text for a budget of count tokens, joined from the script's pieces; for two
    // tokens of this script it is "Yes,". count must not exceed k.
    auto prefix = [&](int count) {
        std::string t;
        for (int i = 0; i < count; i++) t += v.piece(ids[i]);
        return t;
    };
    struct Case {
        std::string fields;
        int tokens;  // generated; k means the whole script and "stop"
    };
    // The rows show how the budget is chosen. Zero still yields one token, and a value that does
    // not start with a digit falls back to the default, which is longer than the script.
    // max_tokens wins over max_completion_tokens even when it cannot be read: the row with "x" and
    // 1 gives the whole script.
    const Case cases[] = {
        {"\"max_tokens\":2,", 2},
        {"\"max_tokens\":0,", 1},
        {"\"max_tokens\":-5,", k},  // not a digit: 512
        {"\"max_tokens\":\"x\",", k},
        {"\"max_tokens\":100000,", k},
        {"\"max_completion_tokens\":3,", 3},
        {"\"max_tokens\":4,\"max_completion_tokens\":1,", 4},
        {"\"max_tokens\":\"x\",\"max_completion_tokens\":1,", k},
        {"\"temperature\":-1,\"max_tokens\":3,", 3},
        {"\"temperature\":\"hot\",", k},
        {"\"temperature\":0,", k},
    };
    for (const Case &c : cases) {
        Answer a = openai_answer(s.port, chat_body(c.fields));
        EXPECT_EQ(a.text, prefix(c.tokens)) << c.fields;
        // A budget below k ends with "length". At k the model reaches its own end, which is a
        // "stop" even where a huge budget was asked for.
        EXPECT_EQ(a.finish, c.tokens == k ? "stop" : "length") << c.fields;
        EXPECT_EQ(a.completion, c.tokens) << c.fields;
    }
    // The Anthropic reason at the budget.
    EXPECT_NE(post(s.port, "/v1/messages", chat_body("\"max_tokens\":1,")).find("\"stop_reason\":\"max_tokens\""),
              std::string::npos);
    // A high temperature samples: the text leaves the script, the budget
    // still holds.
    Answer hot = openai_answer(s.port, chat_body("\"temperature\":50,\"max_tokens\":6,"));
    EXPECT_NE(hot.text, prefix(6));
    // An upper bound and not an equality, since sampling may draw the end of the text before the
    // sixth token.
    EXPECT_LE(hot.completion, 6);
}

// Uses no fixture and no server, so a mistake in the reader shows here by itself and not as a
// puzzling failure of the tests that rely on it.
TEST(ServeStrictJson, ReaderTable) {
    // The oracle of the UTF-8 tests accepts what strict parsers accept and
    // nothing else.
    const std::pair<std::string, bool> cases[] = {
        {"{\"a\":[1,-2.5e3,true,null,\"x\\u00e9\\ud83d\\ude00\"]}", true},
        {"{\"a\":\"\xE2\x82\xAC\"}", true},
        {"{\"a\":\"\xE2\x82\"}", false},          // cut short
        {"{\"a\":\"\xE2\x82\xAC", false},         // no closing quote
        {"{\"a\":\"\xFF\"}", false},
        {"{\"a\":\"\xC0\xAF\"}", false},          // overlong
        {"{\"a\":\"\xED\xA0\x80\"}", false},      // surrogate
        {"{\"a\":\"\xF4\x90\x80\x80\"}", false},  // past U+10FFFF
        {"{\"a\":\"\\ud800\"}", false},
        {"{\"a\":\"\x01\"}", false},
        {"{\"a\":01}", false},
        {"{\"a\":1,}", false},
        {"{\"a\":1}\n", true},
        {"{\"a\":1}x", false},
    };
    for (const auto &c : cases) EXPECT_EQ(StrictJson::valid(c.first), c.second) << c.first;
}

// The generated text of a whole answer of either dialect, decoded.
std::string whole_text(const std::string &reply, bool anthropic) {
    const std::string open = anthropic ? "\"content\":[{\"type\":\"text\",\"text\":\"" : "\"message\":{\"role\":\"assistant\",\"content\":\"";
    const std::string close = anthropic ? "\"}],\"stop_reason\":\"" : "\"},\"finish_reason\":\"";
    const size_t p = reply.find(open), q = reply.find(close);
    // A distinct text instead of an empty one, so that a reply without the expected frame cannot
    // be taken for an empty answer.
    if (p == std::string::npos || q == std::string::npos || q < p) return "<no text>";
    return unescape(reply.substr(p + open.size(), q - p - open.size()));
}

// Every reply and every event of both dialects, whole and streamed, is
// strict UTF-8 JSON, and says `seen`; the usage counts the model's tokens.
void expect_strict_replies(int port, const std::string &fields, const std::string &seen, int tokens,
                           const std::string &what) {
    for (int anthropic = 0; anthropic < 2; anthropic++) {
        const std::string path = anthropic ? "/v1/messages" : "/v1/chat/completions";
        const std::string tag = what + (anthropic ? " anthropic" : " openai");
        std::string r = post(port, path, chat_body(fields));
        // A fatal check returns from this helper only. The calling test goes on, which is why what
        // is part of each message: it says which call failed.
        ASSERT_EQ(r.compare(0, kJsonHead.size(), kJsonHead), 0) << tag << r;
        EXPECT_TRUE(StrictJson::valid(body_of(r))) << tag << " whole: " << body_of(r);
        EXPECT_EQ(whole_text(r, anthropic), seen) << tag;
        const std::string usage = anthropic ? "\"output_tokens\":" : "\"completion_tokens\":";
        // The character after the number belongs to the search: without it a count of 1 would also
        // be found in 12. The OpenAI usage goes on with a comma there, while the Anthropic object
        // ends.
        EXPECT_NE(r.find(usage + std::to_string(tokens) + (anthropic ? "}" : ",")), std::string::npos) << tag << r;

        r = post(port, path, chat_body("\"stream\":true," + fields));
        ASSERT_EQ(r.compare(0, kSseHead.size(), kSseHead), 0) << tag << r;
        const std::vector<std::string> events = event_data(r);
        // The least a stream without any text consists of. Anthropic still sends message_start,
        // content_block_start, content_block_stop, message_delta and message_stop; OpenAI sends
        // its closing chunk.
        EXPECT_GE(events.size(), anthropic ? 5u : 1u) << tag;
        for (const std::string &e : events) EXPECT_TRUE(StrictJson::valid(e)) << tag << " event: " << e;
        std::string joined;
        for (const std::string &d : deltas(r, anthropic)) joined += d;
        EXPECT_EQ(joined, seen) << tag << " streamed";
        if (anthropic) {
            EXPECT_NE(r.find("\"output_tokens\":" + std::to_string(tokens) + "}}"), std::string::npos) << tag;
        }
    }
}

TEST_F(ServeTest, BudgetEndsInsideACharacter) {
    Server s(models().script.path, {"-c", "512"});
    ASSERT_TRUE(s.ok) << s.log_text();
    Vocab v(models().script.path);
    const auto &ids = models().script.script_ids;
    // The budgets whose last token leaves the euro sign unfinished.
    std::vector<int> cuts;
    std::string text;
    // text grows by one token per round, and i + 1 is the budget that produces it. The three bytes
    // of the euro sign are three tokens, so the text is broken after the first and after the
    // second of them and whole again after the third: two cuts, as asserted below.
    for (size_t i = 0; i < ids.size(); i++) {
        text += v.piece(ids[i]);
        if (!valid_utf8(text)) cuts.push_back((int)i + 1);
    }
    ASSERT_EQ(cuts.size(), 2u);
    // What a reader should see at those budgets: the text up to the first byte of the euro sign,
    // with the unfinished bytes left out. The usage still counts them, so text and token count
    // differ on purpose here.
    const std::string before = std::string(kScript).substr(0, std::string(kScript).find("\xE2"));
    for (int b : cuts)
        expect_strict_replies(s.port, "\"max_tokens\":" + std::to_string(b) + ",", before, b,
                              "budget " + std::to_string(b));
    // The budget that completes the character says it.
    expect_strict_replies(s.port, "\"max_tokens\":" + std::to_string(cuts.back() + 1) + ",", before + "\xE2\x82\xAC",
                          cuts.back() + 1, "budget after the character");
}

TEST_F(ServeTest, InvalidBytesOfTheModelBecomeReplacementCharacters) {
    Server s(models().bad.path, {"-c", "512"});
    ASSERT_TRUE(s.ok) << s.log_text();
    // One token per entry of kBadPieces. The usage has to count these tokens and not the
    // characters that were sent, whose number differs because some pieces turn into several
    // replacements and two share one character.
    const int k = (int)models().bad.script_ids.size();
    expect_strict_replies(s.port, "", kBadSeen, k, "invalid bytes");
}

TEST_F(ServeTest, BudgetCapAndContextLimit) {
    if (under_emulator()) GTEST_SKIP() << "4096 generated tokens take too long under the emulator";
    Server s(models().endless.path, {"-c", "8192"});
    ASSERT_TRUE(s.ok) << s.log_text();
    // The context of 8192 leaves room for more than the cap, and the endless model does not stop
    // by itself, so the cap of 4096 is what ends this answer.
    Answer a = openai_answer(s.port, chat_body("\"max_tokens\":100000,"));
    EXPECT_EQ(a.completion, 4096);
    EXPECT_EQ(a.finish, "length");
    Server small(models().endless.path, {"-c", "64"});
    ASSERT_TRUE(small.ok);
    Vocab v(models().endless.path);
    const int n = (int)v.encode(l3("user", "Hello") + kOpen).size();
    Answer b = openai_answer(small.port, chat_body("\"max_tokens\":4000,"));
    // Here the context is the limit and not the 4000 asked for. With a prompt of 20 tokens, for
    // example, the count would have to be 64 - 20 - 1 = 43.
    EXPECT_EQ(b.completion, 64 - n - 1);
}

TEST_F(ServeTest, ErrorsDoNotFit) {
    Server s(models().script.path, {"-c", "64"});
    ASSERT_TRUE(s.ok) << s.log_text();
    const std::string longer(400, 'w');
    EXPECT_EQ(post(s.port, "/v1/chat/completions", chat_body("", longer)),
              k400Head + "{\"error\":{\"message\":\"the conversation does not fit in 64 tokens\"}}\n");
    EXPECT_EQ(post(s.port, "/v1/messages", chat_body("", longer)),
              k400Head +
                  "{\"type\":\"error\",\"error\":{\"type\":\"invalid_request_error\",\"message\":\"the conversation "
                  "does not fit in 64 tokens\"}}\n");
    // The context needs nine free positions after the prompt.
    Vocab v(models().script.path);
    std::string fits, too_long;
    // Looks for user texts right at the limit by growing the message one letter at a time. The
    // largest prompt that fits has n = 55 tokens, as 55 + 8 < 64, and at n = 56 the request is
    // refused.
    for (int extra = 0; extra < 64; extra++) {
        std::string user(extra, 'w');
        int n = (int)v.encode(l3("user", user) + kOpen).size();
        if (n + 8 < 64) fits = user;
        if (n + 8 == 64 && too_long.empty()) too_long = user;
    }
    ASSERT_FALSE(fits.empty());
    EXPECT_EQ(post(s.port, "/v1/chat/completions", chat_body("", fits)).compare(0, kJsonHead.size(), kJsonHead), 0);
    // A longer run of letters may merge into fewer tokens, so the count can jump past 56. Then no
    // such text exists and this half of the check is left out.
    if (!too_long.empty()) {
        EXPECT_EQ(post(s.port, "/v1/chat/completions", chat_body("", too_long)).compare(0, k400Head.size(), k400Head),
                  0);
    }
}

// A conversation text of many distinct short words: about one token a byte
// pair in the scripted vocabulary.
std::string many_tokens_text(size_t bytes) {
    std::string t;
    // A constant start value gives the same text in each run, so the token counts can be
    // reproduced. The arithmetic is unsigned and wraps, which the language defines.
    unsigned x = 12345;
    while (t.size() < bytes) {
        x = x * 1103515245u + 12345u;
        t += (char)('a' + (x >> 16) % 26);
        // Puts a space after about a third of the letters, which breaks the text into short words.
        if ((x >> 8) % 3 == 0) t += ' ';
    }
    return t;
}

TEST_F(ServeTest, TokenCounting) {
    // The context is larger than 8192, so the refusal at the end of this test can only name the id
    // buffer as its limit and not the context.
    Server s(models().script.path, {"-c", "10000"});
    ASSERT_TRUE(s.ok) << s.log_text();
    Vocab v(models().script.path);
    // Uses the two other shapes of input: the system text as a field of its own, which has to come
    // first in the prompt, and a message whose content is a list of parts.
    const std::string sys_body =
        "{\"system\":\"Be brief.\",\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"Hi\"}]}]}";
    const int n = (int)v.encode(l3("system", "Be brief.") + l3("user", "Hi") + kOpen).size();
    const std::string expect = kJsonHead + "{\"input_tokens\":" + std::to_string(n) + "}\n";
    EXPECT_EQ(post(s.port, "/v1/messages/count_tokens", sys_body), expect);
    EXPECT_EQ(post(s.port, "/v1/chat/completions/count_tokens", sys_body), expect);
    // Above the id buffer: the real count, and a chat request names the
    // limit that applied.
    const std::string big = many_tokens_text(30000);
    const int nb = (int)v.encode(l3("user", big) + kOpen).size();
    // Without this guard a smaller text would fit into the buffer, and the two checks below would
    // not test what lies beyond it.
    ASSERT_GT(nb, 8192);
    EXPECT_EQ(post(s.port, "/v1/messages/count_tokens", chat_body("", big)),
              kJsonHead + "{\"input_tokens\":" + std::to_string(nb) + "}\n");
    EXPECT_EQ(post(s.port, "/v1/chat/completions", chat_body("", big)),
              k400Head + "{\"error\":{\"message\":\"the conversation does not fit in 8192 tokens\"}}\n");
}

// The model file's BOS flag decides whether prompts and counts begin with
// BOS: a model whose file says no BOS counts one token fewer than the same
// model without the key (which reads as BOS), in token counts and in the
// prompt tokens of a chat answer alike.
TEST_F(ServeTest, PromptsTakeTheFilesBosFlag) {
    ScriptOptions o = euro_script_options(false);
    o.file_adds_bos = false;
    const Scripted no_bos = make_scripted("no_bos.gguf", o);
    ASSERT_TRUE(no_bos.ok) << no_bos.why;
    const std::string body = chat_body("\"max_tokens\":2,");
    const std::string prompt = l3("user", "Hello") + kOpen;
    int counted[2] = {0, 0}, used[2] = {0, 0};
    for (int with_bos = 0; with_bos < 2; with_bos++) {
        const std::string &path = with_bos ? models().script.path : no_bos.path;
        Vocab v(path);
        ASSERT_TRUE(v.ok);
        ASSERT_GE(v.m.tokenizer->bos, 0);
        const std::vector<int32_t> ids = v.encode(prompt, with_bos);  // BOS given explicitly
        Server s(path, {"-c", "256"});
        ASSERT_TRUE(s.ok) << s.log_text();
        EXPECT_EQ(post(s.port, "/v1/messages/count_tokens", body),
                  kJsonHead + "{\"input_tokens\":" + std::to_string(ids.size()) + "}\n")
            << with_bos;
        const Answer a = openai_answer(s.port, body);
        EXPECT_EQ(a.prompt, (int)ids.size()) << with_bos;
        EXPECT_EQ(a.text, "Yes,") << with_bos;
        counted[with_bos] = (int)ids.size();
        used[with_bos] = a.prompt;
    }
    EXPECT_EQ(counted[1], counted[0] + 1);
    EXPECT_EQ(used[1], used[0] + 1);
}

// Collects the log lines that tell how much of a prompt was reused. A request that reuses nothing
// leaves no such line, so the tests look at how many there are as well as at the text of the
// latest.
std::vector<std::string> kv_lines(const std::string &log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("  kv: kept ", 0) == 0) out.push_back(line);
    return out;
}

TEST_F(ServeTest, KvReuse) {
    Server s(models().script.path, {"-c", "512"});
    ASSERT_TRUE(s.ok) << s.log_text();
    Vocab v(models().script.path);
    const std::string first = chat_body("", "Hello");
    const std::vector<int32_t> p1 = v.encode(l3("user", "Hello") + kOpen);
    const int n1 = (int)p1.size();
    post(s.port, "/v1/chat/completions", first);
    EXPECT_TRUE(kv_lines(s.log_text()).empty());
    // The same request again evaluates only its last prompt token.
    post(s.port, "/v1/chat/completions", first);
    std::vector<std::string> lines = kv_lines(s.log_text());
    ASSERT_EQ(lines.size(), 1u);
    // At most n1 - 1 tokens can be kept: the last prompt token has to be evaluated again, because
    // that yields the scores for the first token of the answer.
    EXPECT_EQ(lines[0], "  kv: kept " + std::to_string(n1 - 1) + " of " + std::to_string(n1) + " prompt tokens");
    // Token counting leaves the cache alone.
    post(s.port, "/v1/messages/count_tokens", chat_body("", "Something else entirely"));
    // A follow-up turn keeps what it shares with the cache: the prompt and
    // the answer that was evaluated.
    const std::string follow = "{\"messages\":[{\"role\":\"user\",\"content\":\"Hello\"},{\"role\":\"assistant\","
                               "\"content\":\"" +
                               std::string(kScript) + "\"},{\"role\":\"user\",\"content\":\"More\"}]}";
    // What the cache should hold now: the first prompt and then the ids of the generated answer.
    // It is built by hand because the answer's own ids are compared here and not a fresh encoding
    // of its text.
    std::vector<int32_t> cached = p1;
    for (int id : models().script.script_ids) cached.push_back(id);
    const std::vector<int32_t> p2 = v.encode(l3("user", "Hello") + l3("assistant", kScript) + l3("user", "More") + kOpen);
    size_t common = 0;
    while (common < cached.size() && common + 1 < p2.size() && cached[common] == p2[common]) common++;
    // Makes sure that the follow-up shares the whole first prompt. Otherwise a server that kept
    // less would still match the number expected below.
    ASSERT_GT(common, (size_t)n1 - 1);
    Answer a = openai_answer(s.port, follow);
    EXPECT_EQ(a.text, kScript);
    lines = kv_lines(s.log_text());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "  kv: kept " + std::to_string(common) + " of " + std::to_string(p2.size()) + " prompt tokens");
    // A different conversation shares only its first tokens.
    post(s.port, "/v1/chat/completions", chat_body("", "Zebra"));
    lines = kv_lines(s.log_text());
    const std::vector<int32_t> p3 = v.encode(l3("user", "Zebra") + kOpen);
    // Comparing with p2 alone is enough although the cache also holds the answer to it: the two
    // prompts already part within the first user message. The + 1 again leaves out the last prompt
    // token.
    size_t c3 = 0;
    while (c3 < p2.size() && c3 + 1 < p3.size() && p2[c3] == p3[c3]) c3++;
    // Without any shared token there would be no line to look for, so the check applies only when
    // the two prompts begin alike.
    if (c3 > 0) {
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[2], "  kv: kept " + std::to_string(c3) + " of " + std::to_string(p3.size()) + " prompt tokens");
    }
}

// The whole answer's content as it stands in the reply (still escaped), to
// put back into the next request as the assistant's message.
std::string raw_content(const std::string &reply) {
    const std::string open = "\"message\":{\"role\":\"assistant\",\"content\":\"";
    const size_t p = reply.find(open), q = reply.find("\"},\"finish_reason\":\"");
    // Gives an empty text for an error reply as well as for an answer without text. The test that
    // uses it therefore checks the head of the reply first.
    if (p == std::string::npos || q == std::string::npos || q < p) return "";
    return reply.substr(p + open.size(), q - p - open.size());
}

// Reaches the length of the shorter vector when that one is a prefix of the other. The rule that
// the last prompt token is not kept is not applied here; a caller has to add it where it matters.
size_t common_prefix(const std::vector<int32_t> &a, const std::vector<int32_t> &b) {
    size_t k = 0;
    while (k < a.size() && k < b.size() && a[k] == b[k]) k++;
    return k;
}

// KV reuse against a model whose attention reads the cache (random
// weights): every answer with reuse is byte for byte the answer of a server
// that evaluates each prompt from position 0, over several follow-up turns,
// and a follow-up that changes an earlier message keeps only the prefix the
// two prompts share.
TEST(ServeKvReuse, RandomModelAnswersEqualFreshEvaluation) {
    ModelOptions o = tiny_options("llama");
    o.n_ctx = 1024;
    // A constant seed makes the same weights in each run, so a failure can be repeated. n_ctx
    // above matches the -c 1024 given to both servers.
    o.seed = 23;
    const std::string path = temp_dir() + "/random_kv.gguf";
    ASSERT_TRUE(write_tiny_model(path, o));
    Server reuse(path, {"-c", "1024"});
    // Loads the same file as the other server; the environment variable is the only difference, so
    // a difference between the answers must come from the reuse.
    Server fresh(path, {"-c", "1024"}, {{"ORVEX_NO_KV_REUSE", "1"}});
    ASSERT_TRUE(reuse.ok) << reuse.log_text();
    ASSERT_TRUE(fresh.ok) << fresh.log_text();
    Vocab v(path);
    ASSERT_TRUE(v.ok);

    const char *const users[] = {"Hello there", "Tell me more about the river", "And the bridge?", "Thanks, bye"};
    std::vector<std::pair<std::string, std::string>> turns;  // role, content as JSON string text
    // Pastes the contents in as they are. They are either the plain texts above or the still
    // escaped content of an earlier reply, so both are valid JSON text.
    auto body_of_turns = [&](const std::vector<std::pair<std::string, std::string>> &t) {
        std::string b = "{\"max_tokens\":12,\"messages\":[";
        for (size_t i = 0; i < t.size(); i++)
            b += std::string(i ? "," : "") + "{\"role\":\"" + t[i].first + "\",\"content\":\"" + t[i].second + "\"}";
        return b + "]}";
    };
    auto prompt_ids = [&](const std::vector<std::pair<std::string, std::string>> &t) {
        std::string p;
        // The server tokenizes the decoded text, so the contents are unescaped first. Without that
        // an answer with a quote or a control byte would give a wrong token count here.
        for (auto &m : t) p += l3(m.first, unescape(m.second));
        return v.encode(p + kOpen);
    };
    std::vector<int32_t> last_prompt;
    size_t kv_seen = 0;
    int nonempty = 0;
    for (const char *u : users) {
        turns.push_back({"user", u});
        const std::string body = body_of_turns(turns);
        const std::string a = untime(post(reuse.port, "/v1/chat/completions", body));
        const std::string b = untime(post(fresh.port, "/v1/chat/completions", body));
        ASSERT_EQ(a.compare(0, kJsonHead.size(), kJsonHead), 0) << a;
        EXPECT_EQ(a, b) << "turn " << turns.size();
        const std::vector<int32_t> ids = prompt_ids(turns);
        const std::vector<std::string> kv = kv_lines(reuse.log_text());
        if (!last_prompt.empty()) {
            // The cache holds the last prompt and more: at least what the
            // two prompts share is kept, never the last prompt token.
            ASSERT_EQ(kv.size(), kv_seen + 1) << reuse.log_text();
            int kept = -1, of = -1;
            ASSERT_EQ(sscanf(kv.back().c_str(), "  kv: kept %d of %d", &kept, &of), 2);
            EXPECT_EQ(of, (int)ids.size());
            EXPECT_GE(kept, (int)std::min(common_prefix(last_prompt, ids), ids.size() - 1));
            EXPECT_LT(kept, (int)ids.size());
        }
        kv_seen = kv.size();
        last_prompt = ids;
        const std::string content = raw_content(a);
        nonempty += !content.empty();
        turns.push_back({"assistant", content});
    }
    // Should the model say nothing in any turn, equal answers would prove little about the cache.
    EXPECT_GT(nonempty, 0) << "the random model said nothing at all";
    EXPECT_TRUE(kv_lines(fresh.log_text()).empty());

    // Change the first message and keep the rest: only the tokens before
    // the change are kept, and the answer is still the fresh one.
    turns.push_back({"user", "One more"});
    turns[0].second = "Hello where";
    const std::string body = body_of_turns(turns);
    const std::string a = untime(post(reuse.port, "/v1/chat/completions", body));
    const std::string b = untime(post(fresh.port, "/v1/chat/completions", body));
    EXPECT_EQ(a, b);
    const std::vector<int32_t> ids = prompt_ids(turns);
    const size_t common = common_prefix(last_prompt, ids);
    // Confirms that the two prompts part early. The shared part then ends well inside the last
    // prompt, so the exact count expected below does not depend on what the cache holds beyond it.
    ASSERT_LT(common, last_prompt.size() / 2);
    const std::vector<std::string> kv = kv_lines(reuse.log_text());
    ASSERT_EQ(kv.size(), kv_seen + 1);
    EXPECT_EQ(kv.back(), "  kv: kept " + std::to_string(common) + " of " + std::to_string(ids.size()) + " prompt tokens");
}

TEST_F(ServeTest, KvReuseOff) {
    Server s(models().script.path, {"-c", "512"}, {{"ORVEX_NO_KV_REUSE", "1"}});
    ASSERT_TRUE(s.ok) << s.log_text();
    // With reuse on, the second and the third of these equal requests would leave a log line each,
    // as KvReuse shows. Here none may appear while the text stays the same.
    for (int i = 0; i < 3; i++) EXPECT_EQ(openai_answer(s.port, chat_body("")).text, kScript);
    EXPECT_TRUE(kv_lines(s.log_text()).empty());
}

TEST(ServeCommandLine, UsageAndStartupErrors) {
    const std::string usage =
        "usage: orvex_serve MODEL.gguf [--port N] [--host A] [-c CTX] [-t THREADS] [--name NAME]\n"
        "  POST /v1/chat/completions   (stream:true supported)\n  GET  /v1/models\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::string model = "/nonexistent/m.gguf";
    const Case cases[] = {
        {{}, 2, "orvex_serve: which model?\n"},
        {{"--port", "8080"}, 2, "orvex_serve: which model?\n"},
        {{model, "--bogus"}, 2, usage},
        {{model, "other.gguf"}, 2, usage},
        {{model, "--port"}, 2, usage},
        {{model, "--port", "0"}, 2, usage},
        {{model, "--port", "65536"}, 2, usage},
        {{model, "--port", "70000"}, 2, usage},  // never its low 16 bits
        {{model, "--host", "localhost"}, 2, usage},  // an address, not a name
        {{model, "--port", "http"}, 2, usage},
        {{model, "--host", "example.org"}, 2, usage},
        {{model, "--host", "127.0.0.300"}, 2, usage},
        {{model, "--host", ""}, 2, usage},
        {{model, "--name"}, 2, usage},
        {{model, "-c"}, 2, usage},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {program_path("orvex_serve")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run_program(argv);
        EXPECT_EQ(r.status, c.status) << argv.size();
        EXPECT_EQ(r.err, c.err) << (c.args.empty() ? "" : c.args.back());
    }
    RunResult v = run_program({program_path("orvex_serve"), "--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_FALSE(v.out.empty());
    RunResult bad = run_program({program_path("orvex_serve"), model, "--port", "9"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err.rfind("orvex_serve: loading /nonexistent/m.gguf\n", 0), 0u) << bad.err;
}

TEST_F(ServeTest, PortInUseFailsWithStatusOne) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, (sockaddr *)&a, sizeof a), 0);
    // Listening keeps the port occupied, and the socket stays open until the program has ended. A
    // socket that was only bound might let the server share the port, depending on its socket
    // options.
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    const int port = ntohs(a.sin_port);
    RunResult r = run_program({program_path("orvex_serve"), models().script.path, "--host", "127.0.0.1", "--port",
                               std::to_string(port), "-c", "64"});
    close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("orvex_serve: port " + std::to_string(port) + ": "), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------
// Robustness: each case bounded; the server must answer the next client.

bool answers(const Server &s) { return get(s.port, "/health").compare(0, kJsonHead.size(), kJsonHead) == 0; }

// True while the server keeps the connection open and has sent nothing.
bool still_open(int fd) {
    pollfd p{fd, (short)(POLLIN | POLLRDHUP), 0};
    // A timeout of 0 makes this a snapshot: no ready descriptor means that neither a reply nor a
    // close nor an error has arrived so far.
    return poll(&p, 1, 0) == 0;
}

// Sends one byte every 100 ms until the server closes the connection (or
// `seconds` pass); the time it took.
struct Trickler {
    int fd = -1;
    // closed_after stays negative while the thread is still sending and is written as its last
    // act, so join the thread before relying on the final value.
    double started = 0, closed_after = -1;
    std::thread th;
    std::atomic<bool> stop{false};
    Trickler(int port, double seconds) {
        fd = connect_to(port);
        started = now_s();
        // Started last, because the thread uses fd and started, which have to be set by then.
        th = std::thread([this, seconds] {
            const std::string head = "GET /health HTTP/1.1\r\nX-Slow: ";
            size_t i = 0;
            while (!stop && now_s() - started < seconds) {
                // Once the start of the header is out, its value is continued with x for ever. The
                // empty line does not come, so the request stays unfinished although bytes keep
                // arriving.
                const char c = i < head.size() ? head[i] : 'x';
                i++;
                if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
                pollfd p{fd, (short)(POLLIN | POLLRDHUP), 0};
                // The wait both sets the pace and notices the server. When something arrives, one
                // byte is read: data lets the loop go on, while an end or an error ends it.
                if (poll(&p, 1, 100) > 0) {
                    char b;
                    if (recv(fd, &b, 1, 0) <= 0) break;
                }
            }
            closed_after = now_s() - started;
        });
    }
    // The thread has to be finished before fd is closed, as it may still be sending on it.
    // joinable covers a test that has joined the thread itself.
    ~Trickler() {
        stop = true;
        if (th.joinable()) th.join();
        if (fd >= 0) close(fd);
    }
};

TEST_F(ServeTest, HeldConnectionsHoldNobody) {
    // A request timeout long enough that nothing below is near it.
    const double timeout = under_emulator() ? 12.0 : 4.0;
    Server s(models().script.path, {"-c", "256"}, {{"ORVEX_SERVE_REQUEST_TIMEOUT", std::to_string(timeout)}});
    ASSERT_TRUE(s.ok) << s.log_text();
    std::vector<int> held;
    for (int i = 0; i < 3; i++) held.push_back(connect_to(s.port));  // silent
    held.push_back(connect_to(s.port));
    send_all(held.back(), "POST /v1/chat/completions HTTP/1.1\r\nContent-Le");  // headers half-sent
    held.push_back(connect_to(s.port));
    send_all(held.back(), "GET /health HTTP/1.1\r\nHost: x\r\n");  // no empty line
    for (int fd : held) ASSERT_GE(fd, 0);
    const double t_open = now_s();
    // Everything below is over by this deadline (the request timeout and
    // a margin): a server that stops dropping connections fails here
    // instead of holding the test.
    const double until = t_open + timeout + (under_emulator() ? 30.0 : 6.0);
    Trickler trickle(s.port, until - t_open);
    usleep(300 * 1000);  // the server has taken them all

    const double t0 = now_s();
    const std::string health = get(s.port, "/health");
    const double t1 = now_s();
    const Answer chat = openai_answer(s.port, chat_body(""));
    const double t2 = now_s();
    EXPECT_EQ(health.compare(0, kJsonHead.size(), kJsonHead), 0) << health;
    EXPECT_EQ(chat.text, kScript);
    // Answered while every held connection was still open: nothing waited
    // for them.
    for (size_t i = 0; i < held.size(); i++) EXPECT_TRUE(still_open(held[i])) << i;
    EXPECT_LT(trickle.closed_after, 0.0);
    printf("  held: 3 silent, 2 half-sent, 1 trickling; health answered in %.0f ms, chat in %.0f ms "
           "(request timeout %.0f s)\n",
           (t1 - t0) * 1e3, (t2 - t1) * 1e3, timeout);

    // Each held connection is closed without a reply once the request
    // timeout has passed, the trickler too.
    for (size_t i = 0; i < held.size(); i++) {
        EXPECT_EQ(read_all(held[i], std::max(0.0, until - now_s())), "") << i;
        EXPECT_FALSE(still_open(held[i])) << i << " is still open at the deadline";
        close(held[i]);
    }
    const double t_closed = now_s() - t_open;
    trickle.th.join();
    EXPECT_GE(trickle.closed_after, 0.0);
    EXPECT_LT(trickle.closed_after, until - t_open - 0.5) << "the trickler was never closed";
    printf("  held connections closed %.1f s after they opened, the trickler after %.1f s\n", t_closed,
           trickle.closed_after);
    EXPECT_TRUE(answers(s));
}

// Content-Length promises more than arrives and the client waits: 400 in
// the dialect's form, and nothing is generated from the part that came.
TEST_F(ServeTest, BodyShortOfItsLength) {
    Server s(models().script.path, {"-c", "256"}, {{"ORVEX_SERVE_REQUEST_TIMEOUT", "1"}});
    ASSERT_TRUE(s.ok) << s.log_text();
    const std::string body = chat_body("");
    const std::string msg = "the request body ended before its Content-Length";
    for (int anthropic = 0; anthropic < 2; anthropic++) {
        int fd = connect_to(s.port);
        // Promises 40 bytes more than are sent and keeps the connection open, so the server can
        // only give up by its own time limit of one second.
        send_all(fd, std::string("POST ") + (anthropic ? "/v1/messages" : "/v1/chat/completions") +
                         " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size() + 40) + "\r\n\r\n" + body);
        const std::string r = read_all(fd, 60);
        close(fd);
        EXPECT_EQ(r, k400Head + (anthropic ? "{\"type\":\"error\",\"error\":{\"type\":\"invalid_request_error\",\"message\":\"" +
                                                 msg + "\"}}\n"
                                           : "{\"error\":{\"message\":\"" + msg + "\"}}\n"));
    }
    // Both requests hold the same prompt. Had the server generated from them, the second would
    // have reused the first one's tokens and left such a line.
    EXPECT_EQ(s.log_text().find("  kv: "), std::string::npos);
    // A client that ends its input early is served what arrived.
    int fd = connect_to(s.port);
    send_all(fd, "POST /v1/chat/completions HTTP/1.1\r\nContent-Length: " + std::to_string(body.size() + 40) +
                     "\r\n\r\n" + body);
    shutdown(fd, SHUT_WR);
    const std::string r = read_all(fd, 60);
    close(fd);
    EXPECT_EQ(r.compare(0, kJsonHead.size(), kJsonHead), 0) << r;
    EXPECT_NE(r.find(std::string("\"content\":\"") + kScript + "\""), std::string::npos) << r;
}

TEST_F(ServeTest, OversizedAndShortRequests) {
    Server s(models().script.path, {"-c", "256"}, {{"ORVEX_SERVE_TIMEOUT", "1"}});
    ASSERT_TRUE(s.ok) << s.log_text();
    // A 20 KB header line.
    std::string big = "GET /health HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\nHost: x\r\n\r\n";
    EXPECT_EQ(http_exchange(s.port, big).compare(0, kJsonHead.size(), kJsonHead), 0);
    // So large a request line too: the path is its first 255 bytes.
    EXPECT_EQ(http_exchange(s.port, "GET /" + std::string(20000, 'p') + " HTTP/1.1\r\n\r\n"), k404);
    // Content-Length beyond the cap, at 2^64-1 and past it. The 413
    // carries a JSON error in the dialect's form.
    const std::string too_large = "the request body is larger than 8388608 bytes";
    for (const char *len : {"100000000", "18446744073709551615", "99999999999999999999999", "8388609"}) {
        std::string req = std::string("POST /v1/chat/completions HTTP/1.1\r\nContent-Length: ") + len + "\r\n\r\n{\"me";
        EXPECT_EQ(http_exchange(s.port, req), k413Head + "{\"error\":{\"message\":\"" + too_large + "\"}}\n") << len;
    }
    // A negative length is no length: 400, in both dialects.
    const std::string invalid = "the Content-Length is not a valid length";
    for (const char *len : {"-1", "-0", "-18446744073709551615"}) {
        std::string req = std::string("POST /v1/chat/completions HTTP/1.1\r\nContent-Length: ") + len + "\r\n\r\n{}";
        EXPECT_EQ(http_exchange(s.port, req), k400Head + "{\"error\":{\"message\":\"" + invalid + "\"}}\n") << len;
    }
    EXPECT_EQ(http_exchange(s.port, "POST /v1/messages HTTP/1.1\r\nContent-Length: -5\r\n\r\n{}"),
              k400Head + "{\"type\":\"error\",\"error\":{\"type\":\"invalid_request_error\",\"message\":\"" + invalid +
                  "\"}}\n");
    // A head past 256 KB gets a 413 that says so (the body's length is
    // not what is wrong); a GET with so long a head is still served.
    const std::string long_head = "X-Pad: " + std::string(300000, 'h') + "\r\n";
    EXPECT_EQ(http_exchange(s.port, "POST /v1/chat/completions HTTP/1.1\r\n" + long_head + "Content-Length: 2\r\n\r\n{}"),
              k413Head + "{\"error\":{\"message\":\"the request head is larger than 262144 bytes\"}}\n");
    EXPECT_EQ(http_exchange(s.port, "GET /health HTTP/1.1\r\n" + long_head + "\r\n").compare(0, kJsonHead.size(), kJsonHead),
              0);
    const std::string r413 = http_exchange(s.port, "POST /v1/messages HTTP/1.1\r\nContent-Length: 9999999999\r\n\r\n");
    EXPECT_EQ(r413, k413Head + "{\"type\":\"error\",\"error\":{\"type\":\"request_too_large\",\"message\":\"" +
                        too_large + "\"}}\n");
    EXPECT_TRUE(StrictJson::valid(body_of(r413)));
    // Exactly at the cap is read (here: fewer bytes arrive, the client
    // closes its side).
    int fd = connect_to(s.port);
    const std::string body = chat_body("\"max_tokens\":2,");
    send_all(fd, "POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 8388608\r\n\r\n" + body);
    shutdown(fd, SHUT_WR);
    std::string r = read_all(fd, 60);
    close(fd);
    EXPECT_EQ(r.compare(0, kJsonHead.size(), kJsonHead), 0) << r.substr(0, 200);
    EXPECT_NE(r.find("\"completion_tokens\":2"), std::string::npos);
    // Control bytes of the path are not written to the log as they are.
    http_exchange(s.port, "POST /v1/messages\x1b[2J\x07 HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
    std::string log = s.log_text();
    EXPECT_NE(log.find("  POST /v1/messages?[2J?  2 bytes\n"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_TRUE(answers(s));
}

TEST_F(ServeTest, ClientsThatVanishOrStopReading) {
    Server s(models().endless.path, {"-c", "2048"}, {{"ORVEX_SERVE_TIMEOUT", "1"}});
    ASSERT_TRUE(s.ok) << s.log_text();
    // Asks for far more than a client will read: the endless model keeps producing text, so the
    // server is certain to be in the middle of the stream when the client goes away.
    const std::string stream_req = [] {
        std::string b = chat_body("\"stream\":true,\"max_tokens\":4096,");
        return "POST /v1/chat/completions HTTP/1.1\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
    }();
    for (int round = 0; round < 3; round++) {
        // Reads the first event and goes away (a reset on the last round).
        int fd = connect_to(s.port);
        send_all(fd, stream_req);
        std::string got;
        char buf[4096];
        const double until = now_s() + 60;
        while (got.find("data: ") == std::string::npos && now_s() < until) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, (size_t)n);
        }
        EXPECT_NE(got.find("data: "), std::string::npos);
        if (round == 2) {
            // Lingering for zero seconds makes close send a reset and throw away unsent data. The
            // server then meets an error at once and not an orderly end of the connection.
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(fd);
        EXPECT_TRUE(answers(s)) << round;
    }
    // Stops reading with a small window: the send timeout frees the server.
    int stalled = connect_to(s.port, 2048);
    send_all(stalled, stream_req);
    // Asked while the stalled connection is still open, so the answer cannot come from its having
    // been closed.
    EXPECT_TRUE(answers(s));
    close(stalled);
    EXPECT_EQ(openai_answer(s.port, chat_body("\"max_tokens\":3,")).completion, 3);
    EXPECT_TRUE(s.alive());
}

// Counts the entries of the process's descriptor directory, or gives -1 when the output is no
// number. The tests compare two counts of one process and attach no meaning to the number itself.
int fd_count(pid_t pid) {
    std::string out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    int n = 0;
    std::string cmd;
    if (FILE *f = popen(("ls " + dir + " | wc -l").c_str(), "r")) {
        if (fscanf(f, "%d", &n) != 1) n = -1;
        pclose(f);
    }
    return n;
}

// Reads the resident size from the status file, which states it in kB; atol skips the blanks after
// the six characters of "VmRSS:". The result is -1 when the process is gone or the line is
// missing.
long rss_kb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
    return -1;
}

TEST_F(ServeTest, VanishedClientStopsAWholeAnswer) {
    Server s(models().endless.path, {"-c", "8192"});
    ASSERT_TRUE(s.ok) << s.log_text();
    const std::string b = chat_body("\"max_tokens\":4096,");
    int fd = connect_to(s.port);
    send_all(fd, "POST /v1/chat/completions HTTP/1.1\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b);
    // Gone once generation has begun.
    const double until = now_s() + 60;
    while (s.log_text().find("  POST /v1/chat/completions") == std::string::npos && now_s() < until) usleep(2000);
    // A whole answer has no stream events whose sending could fail during generation, so the
    // server has to notice the closed connection in some other way.
    close(fd);
    std::string log;
    static const std::regex re("  client went away: generation stopped after ([0-9]+) tokens\n");
    std::smatch m;
    while (now_s() < until) {
        log = s.log_text();
        if (std::regex_search(log, m, re)) break;
        usleep(10000);
    }
    // Searches again so that a timeout of the loop fails with the log in the message. The matches
    // point into log, which must stay unchanged while m is used.
    ASSERT_TRUE(std::regex_search(log, m, re)) << log;
    const int tokens = atoi(m[1].str().c_str());
    EXPECT_LT(tokens, 4096);
    printf("  the vanished client's generation stopped after %d of 4096 tokens\n", tokens);
    EXPECT_TRUE(answers(s));
}

// A client that is gone by the time its whole answer is generated stops
// it like one that goes away during it: reset while its body was still
// coming or right after it, or closed right after sending (its request
// read together with the end of its input, as when it gave up while
// queued).
TEST_F(ServeTest, ClientGoneBeforeItsTurnStopsAWholeAnswer) {
    Server s(models().endless.path, {"-c", "8192"});
    ASSERT_TRUE(s.ok) << s.log_text();
    const std::string b = chat_body("\"max_tokens\":4096,");
    const std::string req = "POST /v1/chat/completions HTTP/1.1\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
    static const std::regex re("  client went away: generation stopped after ([0-9]+) tokens\n");
    const struct {
        const char *what;
        size_t cut;  // bytes of the request left unsent
        bool reset;
    } cases[] = {{"reset inside the body", 5, true}, {"reset after the body", 0, true}, {"closed after the body", 0, false}};
    int seen = 0;
    for (const auto &c : cases) {
        int fd = connect_to(s.port);
        // A cut of 5 leaves the last five bytes of the body out, so the reset reaches the server
        // while it still waits for them.
        send_all(fd, req.substr(0, req.size() - c.cut));
        if (c.reset) {
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(fd);
        const double until = now_s() + 60;
        std::string log;
        int found = 0;
        while (now_s() < until) {
            log = s.log_text();
            // A default-constructed iterator marks the end, so the distance is the number of
            // matches in the log so far. The log keeps growing over the cases, hence the
            // comparison with seen and not with zero.
            std::sregex_iterator it(log.begin(), log.end(), re), stop;
            found = (int)std::distance(it, stop);
            if (found > seen) break;
            usleep(10000);
        }
        // Exactly one more line per case: the vanished client is reported, and it is reported
        // once.
        ASSERT_EQ(found, seen + 1) << c.what << "\n" << log;
        seen = found;
        EXPECT_TRUE(answers(s)) << c.what;
    }
}

// A client that shuts only its sending side after a whole request still
// reads: it gets its whole answer, whether the end of its input arrives
// with the request or while the answer is being generated.
TEST_F(ServeTest, HalfClosedClientGetsItsWholeAnswer) {
    Server s(models().endless.path, {"-c", "1024"});
    ASSERT_TRUE(s.ok) << s.log_text();
    const std::string b = chat_body("\"max_tokens\":64,");
    const std::string req = "POST /v1/chat/completions HTTP/1.1\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
    for (int round = 0; round < 8; round++) {
        const bool during = round % 2 == 1;  // else right after sending
        // Counted before the request goes out, so the rise of this number tells the odd rounds
        // that the server has taken this request and not an earlier one.
        const int posts = count_of(s.log_text(), "  POST /v1/chat/completions");
        int fd = connect_to(s.port);
        send_all(fd, req);
        if (during) {
            const double until = now_s() + 60;
            while (count_of(s.log_text(), "  POST /v1/chat/completions") == posts && now_s() < until) usleep(1000);
        }
        // Closes only the sending direction. The server sees the end of its input, just as with a
        // full close, yet the reply must still come.
        shutdown(fd, SHUT_WR);
        const std::string r = read_all(fd, 60);
        close(fd);
        EXPECT_EQ(r.compare(0, kJsonHead.size(), kJsonHead), 0) << round << ": " << r;
        EXPECT_TRUE(StrictJson::valid(body_of(r))) << round << ": " << r;
        EXPECT_NE(r.find("\"completion_tokens\":64,"), std::string::npos) << round << ": " << r;
    }
    EXPECT_EQ(s.log_text().find("client went away"), std::string::npos) << s.log_text();
}

TEST_F(ServeTest, BurstOfConcurrentChatRequests) {
    Server s(models().script.path, {"-c", "256"});
    ASSERT_TRUE(s.ok) << s.log_text();
    EXPECT_TRUE(answers(s));
    // Taken after one answered request, so that descriptors opened on first use are part of the
    // baseline.
    const int fds_before = fd_count(s.pid);
    const int n = 300;
    const std::string b = chat_body("\"max_tokens\":2,");
    const std::string req =
        "POST /v1/chat/completions HTTP/1.1\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
    std::vector<int> fds;
    int refused = 0;
    const double t0 = now_s();
    // All requests go out before a single reply is read, so the clients really wait at the same
    // time. Refused connections are counted and not fatal, which lets the final line show how many
    // there were.
    for (int i = 0; i < n; i++) {
        int fd = connect_to(s.port);
        if (fd < 0) {
            refused++;
            continue;
        }
        fds.push_back(fd);
        send_all(fd, req);
    }
    std::vector<std::string> replies(fds.size());
    std::vector<char> done(fds.size(), 0);
    int resets = 0, open_n = (int)fds.size();
    const double until = now_s() + (under_emulator() ? 600 : 180);
    char buf[4096];
    while (open_n > 0 && now_s() < until) {
        std::vector<pollfd> p;
        // Maps a slot of the poll list back to its client; finished clients are left out, so the
        // two numberings differ.
        std::vector<size_t> idx;
        for (size_t i = 0; i < fds.size(); i++)
            if (!done[i]) {
                p.push_back({fds[i], POLLIN, 0});
                idx.push_back(i);
            }
        if (poll(p.data(), p.size(), 200) <= 0) continue;
        for (size_t k = 0; k < p.size(); k++) {
            if (!p[k].revents) continue;
            const size_t i = idx[k];
            const ssize_t r = recv(fds[i], buf, sizeof buf, 0);
            if (r > 0) {
                replies[i].append(buf, (size_t)r);
                continue;
            }
            // A reset may cost a client the rest of its reply, so it is counted apart from the
            // orderly close that ends a good one.
            if (r < 0 && errno == ECONNRESET) resets++;
            done[i] = 1;
            open_n--;
        }
    }
    const double t1 = now_s();
    int ok = 0;
    const std::string want = std::string("\"content\":\"") + "Yes," + "\"";
    for (const std::string &r : replies) ok += r.compare(0, kJsonHead.size(), kJsonHead) == 0 && r.find(want) != std::string::npos;
    for (int fd : fds) close(fd);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(ok, n);
    printf("  %d concurrent chat requests: %d answered, %d resets, in %.1f s\n", n, ok, resets, t1 - t0);
    // Every descriptor comes back once the clients are gone.
    int fds_after = -1;
    // The server may notice a closed client a little later, so the count is repeated for up to 200
    // * 50 ms = 10 seconds before it is judged.
    for (int i = 0; i < 200 && (fds_after = fd_count(s.pid)) != fds_before; i++) usleep(50000);
    EXPECT_EQ(fds_after, fds_before);
    EXPECT_TRUE(answers(s));
}

// Works for any field of the status file that is given in kB. Asking for the ':' right after the
// name keeps a field from matching another whose name only begins alike. VmHWM is the highest
// resident size so far, so short peaks between two calls are not missed.
long status_kb(pid_t pid, const char *field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const size_t n = strlen(field);
    while (std::getline(f, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return atol(line.c_str() + n + 1);
    return -1;
}

// The server's memory for request bodies held at once (32 MB).
const long kBodyBudgetKb = 32 << 10;

// The environment of a server whose memory is measured: under the
// sanitizer, freed blocks would otherwise sit in its quarantine.
EnvList measured_env(EnvList e = {}) {
#if defined(__SANITIZE_ADDRESS__)
    const char *a = getenv("ASAN_OPTIONS");
    // spawn replaces an inherited entry by the one given, so the options already set have to be
    // carried over here. The new one is put last, where it overrides an earlier value of the same
    // option.
    std::string opts = a && *a ? std::string(a) + ":" : std::string();
    e.push_back({"ASAN_OPTIONS", opts + "quarantine_size_mb=0"});
#endif
    return e;
}

// A request of exactly the largest body the server takes: a short
// conversation padded with a field it ignores.
std::string largest_chat_request(const std::string &fields) {
    // Measures the body with an empty pad; what is missing to 8 MiB is then filled with x. If it
    // were 100 bytes long, the pad would get 8388608 - 100 = 8388508 bytes and the body would be
    // exactly at the cap.
    const std::string empty = chat_body(fields + "\"pad\":\"\",");
    const std::string body = chat_body(fields + "\"pad\":\"" + std::string((8u << 20) - empty.size(), 'x') + "\",");
    return "POST /v1/chat/completions HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Many clients send the largest body at once. Every one is answered as its
// short conversation is, while the server holds no more of them than its
// body budget (its peak resident size grows by less than the budget and a
// margin); without the budget it would hold them all.
TEST_F(ServeTest, ManyLargeBodiesAtOnceStayWithinTheBudget) {
    // The last of them waits for room for all the others: a whole-request
    // limit (four times the timeout) that a slow machine stays within.
    Server s(models().script.path, {"-c", "256"}, measured_env({{"ORVEX_SERVE_TIMEOUT", "30"}}));
    ASSERT_TRUE(s.ok) << s.log_text();
    const Answer want = openai_answer(s.port, chat_body("\"max_tokens\":3,"));
    ASSERT_EQ(want.completion, 3);
    const long hwm_before = status_kb(s.pid, "VmHWM");
    const long rss_before = status_kb(s.pid, "VmRSS");
    ASSERT_GT(hwm_before, 0);
    const std::string req = largest_chat_request("\"max_tokens\":3,");
    ASSERT_EQ(req.size() - req.find("\r\n\r\n") - 4, (size_t)8 << 20);
    const int n = 40;
    std::vector<int> fds;
    for (int i = 0; i < n; i++) {
        const int fd = connect_to(s.port);
        ASSERT_GE(fd, 0);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fds.push_back(fd);
    }
    std::vector<size_t> sent(n, 0);
    std::vector<std::string> replies(n);
    std::vector<char> done(n, 0);
    int open_n = n, resets = 0;
    long hwm_seen = hwm_before;
    const double until = now_s() + (under_emulator() ? 600 : 180);
    char buf[65536];
    while (open_n > 0 && now_s() < until) {
        std::vector<pollfd> p;
        std::vector<int> idx;
        for (int i = 0; i < n; i++)
            if (!done[i]) {
                p.push_back({fds[i], (short)(POLLIN | (sent[i] < req.size() ? POLLOUT : 0)), 0});
                idx.push_back(i);
            }
        const long hwm = status_kb(s.pid, "VmHWM");
        if (hwm > hwm_seen) hwm_seen = hwm;
        if (poll(p.data(), p.size(), 200) <= 0) continue;
        for (size_t k = 0; k < p.size(); k++) {
            const int i = idx[k];
            if (p[k].revents & POLLOUT) {
                const ssize_t w = send(fds[i], req.data() + sent[i], req.size() - sent[i], MSG_NOSIGNAL);
                if (w > 0) sent[i] += (size_t)w;
            }
            if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t r = recv(fds[i], buf, sizeof buf, 0);
            if (r > 0) {
                replies[i].append(buf, (size_t)r);
                continue;
            }
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (r < 0) resets++;
            done[i] = 1;
            open_n--;
        }
    }
    for (int fd : fds) close(fd);
    const long hwm_after = status_kb(s.pid, "VmHWM");
    if (hwm_after > hwm_seen) hwm_seen = hwm_after;
    int ok = 0;
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(sent[i], req.size()) << i;
        const std::string &r = replies[i];
        const Answer a = answer_of(r);
        const bool good = r.compare(0, kJsonHead.size(), kJsonHead) == 0 && StrictJson::valid(body_of(r)) &&
                          a.text == want.text && a.completion == 3;
        EXPECT_TRUE(good) << i << ": " << r.substr(0, 400);
        ok += good;
    }
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(count_of(s.log_text(), "  POST /v1/chat/completions  8388608 bytes\n"), n);
    printf("  %d clients x 8 MB bodies at once: %d answered; server resident %ld kB before (peak %ld kB), peak %ld kB "
           "during (+%ld kB; budget %ld kB)\n",
           n, ok, rss_before, hwm_before, hwm_seen, hwm_seen - hwm_before, kBodyBudgetKb);
    // The budget, the first small read of every waiting body and the
    // allocator's own slack.
    EXPECT_LT(hwm_seen, hwm_before + kBodyBudgetKb + (24 << 10));
    EXPECT_TRUE(answers(s));
}

// A body that waits for room is not timed out for its pauses meanwhile,
// but its whole-request limit stands. First, four bodies of the largest
// size (A) hold the whole budget and are finished slowly, each pause
// shorter than the request timeout; four more (B), sent in full straight
// away, wait for them longer than that timeout and are answered. Then one
// body (L) whose headers came first waits behind four that hold the
// budget past L's limit (A', trickling their last bytes): L is answered
// at its limit that there was no room, while A' still hold it.
TEST_F(ServeTest, ABodyWaitingForRoomKeepsItsLimit) {
    const double pause = under_emulator() ? 1.0 : 0.3;
    const int serve_timeout = under_emulator() ? 3 : 1;  // the limit is four times this
    Server s(models().script.path, {"-c", "256"},
             {{"ORVEX_SERVE_REQUEST_TIMEOUT", std::to_string(pause * 4)},
              {"ORVEX_SERVE_TIMEOUT", std::to_string(serve_timeout)}});
    ASSERT_TRUE(s.ok) << s.log_text();
    const Answer want = openai_answer(s.port, chat_body("\"max_tokens\":3,"));
    const std::string req = largest_chat_request("\"max_tokens\":3,");
    const size_t head_n = req.find("\r\n\r\n") + 4;
    const size_t held_back = 8;
    const std::string most = req.substr(0, req.size() - held_back);
    auto finish_slowly = [&](int fd, size_t n) {
        for (size_t k = 0; k < n; k++) {
            usleep((useconds_t)(pause * 1e6));
            if (!send_all(fd, req.substr(req.size() - n + k, 1))) return;
        }
    };
    int a[4], b[4];
    for (int &fd : a) {
        fd = connect_to(s.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, most));
    }
    std::vector<std::thread> threads;
    for (int &fd : b) {
        fd = connect_to(s.port);
        ASSERT_GE(fd, 0);
        threads.emplace_back([&, fd] { send_all(fd, req); });
    }
    for (int k = 0; k < 4; k++) threads.emplace_back([&, k] { finish_slowly(a[k], held_back); });
    std::vector<std::string> replies;
    for (int fd : a) replies.push_back(read_all(fd, 120));
    for (int fd : b) replies.push_back(read_all(fd, 120));
    for (std::thread &t : threads) t.join();
    threads.clear();
    for (int fd : a) close(fd);
    for (int fd : b) close(fd);
    for (size_t i = 0; i < replies.size(); i++) {
        const std::string &r = replies[i];
        EXPECT_EQ(r.compare(0, kJsonHead.size(), kJsonHead), 0) << i << ": " << r.substr(0, 300);
        EXPECT_EQ(answer_of(r).text, want.text) << i << ": " << r.substr(0, 300);
    }
    EXPECT_EQ(count_of(s.log_text(), "  POST /v1/chat/completions  8388608 bytes\n"), 8) << s.log_text();

    const int late = connect_to(s.port);
    ASSERT_GE(late, 0);
    ASSERT_TRUE(send_all(late, req.substr(0, head_n)));
    usleep((useconds_t)(pause * 1e6));
    // A' send all but the last bytes of their bodies at once (so together
    // they hold the budget) and then a byte per pause, for longer than
    // their limit.
    const size_t trickled = (size_t)(4.0 * serve_timeout / pause) + 6;
    const std::string held_most = req.substr(0, req.size() - trickled - 64);
    for (int &fd : a) {
        fd = connect_to(s.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, held_most));
    }
    usleep((useconds_t)(pause * 1e6));  // they are read
    threads.emplace_back([&] { send_all(late, req.substr(head_n)); });
    std::atomic<bool> stop{false};
    threads.emplace_back([&] {
        for (size_t k = 0; k < trickled && !stop; k++) {
            usleep((useconds_t)(pause * 1e6));
            for (int fd : a) send(fd, "x", 1, MSG_NOSIGNAL);
        }
    });
    const std::string r_late = read_all(late, 120);
    int a_had_reply = 0;
    for (int fd : a) {
        pollfd p{fd, POLLIN, 0};
        a_had_reply += poll(&p, 1, 0);
    }
    std::vector<std::string> held_replies;
    for (int fd : a) held_replies.push_back(read_all(fd, 120));
    stop = true;
    for (std::thread &t : threads) t.join();
    close(late);
    for (int fd : a) close(fd);
    EXPECT_EQ(r_late, k413Head + "{\"error\":{\"message\":\"there was no room to read the request body within " +
                          std::to_string(4 * serve_timeout) + " seconds\"}}\n");
    EXPECT_EQ(a_had_reply, 0) << "the late body was answered only once the budget was free";
    for (const std::string &r : held_replies)
        EXPECT_EQ(r, k400Head + "{\"error\":{\"message\":\"the request body ended before its Content-Length\"}}\n");
    EXPECT_TRUE(answers(s));
}

// A finished client that sends one more byte and stays open: the server
// drains it without waiting on it. Round after round, the next request is
// answered long before the send timeout (60 s here) that a blocking read
// of the drained connection would wait.
TEST_F(ServeTest, AByteAfterAnAnswerHoldsNobody) {
    Server s(models().script.path, {"-c", "256"}, {{"ORVEX_SERVE_TIMEOUT", "60"}});
    ASSERT_TRUE(s.ok) << s.log_text();
    std::vector<int> finished;
    for (int round = 0; round < 3; round++) {
        const int fd = connect_to(s.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, "GET /health HTTP/1.1\r\n\r\n"));
        const std::string r = read_all(fd, 20);
        EXPECT_EQ(r.compare(0, kJsonHead.size(), kJsonHead), 0) << round << ": " << r;
        ASSERT_EQ(send(fd, "x", 1, MSG_NOSIGNAL), 1);
        finished.push_back(fd);
        usleep(50000);  // the byte is in while the server drains the connection
        const int next = connect_to(s.port);
        ASSERT_GE(next, 0);
        ASSERT_TRUE(send_all(next, "GET /health HTTP/1.1\r\n\r\n"));
        const std::string h = read_all(next, 20);
        close(next);
        EXPECT_EQ(h.compare(0, kJsonHead.size(), kJsonHead), 0) << round << ": the next request waited";
    }
    for (int fd : finished) close(fd);
    EXPECT_TRUE(answers(s));
}

// An honest client: its headers, and 50 ms later its small body. The time
// from its connection to its whole answer, or -1 when none came within
// `seconds`.
double honest_request(int port, double seconds, std::string *reply) {
    const std::string body = chat_body("\"max_tokens\":3,");
    const double t0 = now_s();
    const int fd = connect_to(port);
    if (fd < 0) return -1.0;
    send_all(fd, "POST /v1/chat/completions HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    usleep(50000);
    send_all(fd, body);
    *reply = read_all(fd, seconds);
    close(fd);
    const double t = now_s() - t0;
    return t < seconds && reply->find("\"completion_tokens\":3") != std::string::npos ? t : -1.0;
}

// Connections that send nothing and connect again whenever the server
// closes them, kept at `count` open (non-blocking connects, one thread).
struct SilentCrowd {
    int port, count;
    std::vector<int> fds;
    std::atomic<bool> stop{false};
    std::atomic<long> reconnects{0};
    std::thread th;
    int open_one() const {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        if (connect(fd, (sockaddr *)&a, sizeof a) != 0 && errno != EINPROGRESS) {
            close(fd);
            return -1;
        }
        return fd;
    }
    SilentCrowd(int port_, int count_) : port(port_), count(count_) {
        for (int i = 0; i < count; i++) fds.push_back(open_one());
        th = std::thread([this] {
            std::vector<pollfd> p(fds.size());
            char buf[256];
            while (!stop) {
                for (size_t i = 0; i < fds.size(); i++) {
                    if (fds[i] < 0) fds[i] = open_one();
                    p[i] = {fds[i], (short)(POLLIN | POLLRDHUP), 0};
                }
                if (poll(p.data(), p.size(), 50) <= 0) continue;
                for (size_t i = 0; i < fds.size(); i++) {
                    if (!p[i].revents || fds[i] < 0) continue;
                    if ((p[i].revents & POLLIN) && !(p[i].revents & (POLLERR | POLLHUP | POLLRDHUP)) &&
                        recv(fds[i], buf, sizeof buf, MSG_DONTWAIT) > 0)
                        continue;
                    close(fds[i]);
                    fds[i] = open_one();
                    reconnects++;
                }
            }
        });
    }
    ~SilentCrowd() {
        stop = true;
        th.join();
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
};

// Raises this process's descriptor limit (the server inherits it) to at
// least `want` where the hard limit allows; the soft limit it has then.
long raise_fd_limit(long want) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
    if ((long)rl.rlim_cur < want) {
        rl.rlim_cur = rl.rlim_max == RLIM_INFINITY || (long)rl.rlim_max >= want ? (rlim_t)want : rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    return (long)rl.rlim_cur;
}

// An honest two-write request is answered promptly whatever the other
// connections do: 4 and then 12 bodies of a declared 8 MB that trickle in a
// byte at a time, a finished client that sends one more byte after each
// answer and stays open, and 1,000 silent connections that connect again
// whenever they are closed. The trickling bodies, whose limit is 40 s, are
// all still unanswered when the honest requests are answered; each honest
// request is answered within a deadline (the request timeout and 2 s for
// its generation) that none of them comes near; and the server's memory
// stays within its body budget.
TEST_F(ServeTest, NoClientHoldsAnHonestOne) {
    const double request_timeout = 5.0;
    const double deadline = request_timeout + (under_emulator() ? 30.0 : 2.0);
    // 1,000 where the descriptor limit can be raised for them; else as
    // many as it allows, still well past the server's 256.
    const long limit = raise_fd_limit(1200);
    const int silent_n = (int)std::min(1000L, limit - 150);
    ASSERT_GE(silent_n, 600) << "the descriptor limit is " << limit;
    if (silent_n < 1000) printf("  the descriptor limit is %ld: %d silent connections\n", limit, silent_n);
    Server s(models().script.path, {"-c", "256"},
             measured_env({{"ORVEX_SERVE_REQUEST_TIMEOUT", "5"}, {"ORVEX_SERVE_TIMEOUT", "10"}}));
    ASSERT_TRUE(s.ok) << s.log_text();
    std::string reply;
    ASSERT_GT(honest_request(s.port, deadline, &reply), 0.0) << reply;
    const long hwm_before = status_kb(s.pid, "VmHWM");
    long hwm_seen = hwm_before;
    const int rounds = 5;
    std::vector<std::string> figures;
    // Honest requests one after another; the slowest time to an answer.
    auto honest_rounds = [&](const char *what) {
        double worst = 0.0, sum = 0.0;
        int answered = 0;
        for (int i = 0; i < rounds; i++) {
            const double t = honest_request(s.port, deadline, &reply);
            EXPECT_GT(t, 0.0) << what << " " << i << ": " << reply.substr(0, 300);
            if (t < 0.0) continue;
            answered++;
            if (t > worst) worst = t;
            sum += t;
            hwm_seen = std::max(hwm_seen, status_kb(s.pid, "VmHWM"));
            usleep(100000);
        }
        char line[160];
        snprintf(line, sizeof line, "%s: %d of %d honest requests answered, in %.0f ms on average, %.0f ms at most",
                 what, answered, rounds, answered ? sum / answered * 1e3 : 0.0, worst * 1e3);
        figures.push_back(line);
    };

    for (int n : {4, 12}) {
        std::vector<int> tricklers;
        for (int i = 0; i < n; i++) {
            const int fd = connect_to(s.port);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(send_all(fd, "POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 8388608\r\n\r\n{"));
            tricklers.push_back(fd);
        }
        std::atomic<bool> stop{false};
        std::thread trickle([&] {
            while (!stop) {
                for (int fd : tricklers) send(fd, "\"", 1, MSG_NOSIGNAL);
                for (int k = 0; k < 10 && !stop; k++) usleep(100000);
            }
        });
        usleep(1200000);  // a byte or two of each is in
        const std::string what = std::to_string(n) + " trickling 8 MB bodies";
        honest_rounds(what.c_str());
        for (size_t i = 0; i < tricklers.size(); i++) EXPECT_TRUE(still_open(tricklers[i])) << what << " " << i;
        stop = true;
        trickle.join();
        for (int fd : tricklers) close(fd);
    }

    {
        std::atomic<bool> stop{false};
        std::atomic<int> extra_bytes{0};
        std::thread finisher([&] {
            std::vector<int> open_fds;
            while (!stop) {
                const int fd = connect_to(s.port);
                if (fd < 0) break;
                send_all(fd, "GET /health HTTP/1.1\r\n\r\n");
                read_all(fd, 30);
                if (send(fd, "x", 1, MSG_NOSIGNAL) == 1) extra_bytes++;
                open_fds.push_back(fd);
                usleep(50000);
            }
            for (int fd : open_fds) close(fd);
        });
        usleep(300000);
        honest_rounds("a finished client sending one more byte after each answer");
        stop = true;
        finisher.join();
        EXPECT_GT(extra_bytes.load(), rounds);
    }

    {
        SilentCrowd crowd(s.port, silent_n);
        usleep(1500000);  // the server's set is full
        const std::string what = std::to_string(silent_n) + " silent connections that reconnect";
        honest_rounds(what.c_str());
        char line[96];
        snprintf(line, sizeof line, "  (the silent connections were closed and made again %ld times)",
                 crowd.reconnects.load());
        figures.push_back(line);
    }
    const long hwm_after = status_kb(s.pid, "VmHWM");
    if (hwm_after > hwm_seen) hwm_seen = hwm_after;
    for (const std::string &f : figures) printf("  %s\n", f.c_str());
    printf("  server peak resident %ld kB before, %ld kB after (+%ld kB; body budget %ld kB)\n", hwm_before, hwm_seen,
           hwm_seen - hwm_before, kBodyBudgetKb);
    EXPECT_LT(hwm_seen, hwm_before + kBodyBudgetKb + (24 << 10));
    EXPECT_TRUE(answers(s));
}

// Bodies that send a little more than their first room quickly and then
// trickle hold the budget only for what they sent: an honest request with
// a body of a few reads (200 kB, in two writes) is answered well within
// its deadline while four such bodies of a declared 8 MB are still open,
// their whole-request limit (40 s) far off. A small honest body likewise.
TEST_F(ServeTest, TricklingBodiesHoldOnlyWhatTheySent) {
    const double deadline = 5.0 + (under_emulator() ? 30.0 : 2.0);
    Server s(models().script.path, {"-c", "256"},
             measured_env({{"ORVEX_SERVE_REQUEST_TIMEOUT", "5"}, {"ORVEX_SERVE_TIMEOUT", "10"}}));
    ASSERT_TRUE(s.ok) << s.log_text();
    const Answer want = openai_answer(s.port, chat_body("\"max_tokens\":3,"));
    ASSERT_EQ(want.completion, 3);
    const long hwm_before = status_kb(s.pid, "VmHWM");
    std::vector<int> tricklers;
    const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 8388608\r\n\r\n";
    for (int i = 0; i < 4; i++) {
        const int fd = connect_to(s.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, head + "{\"pad\":\"" + std::string(70000, 'x')));
        tricklers.push_back(fd);
    }
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop) {
            for (int fd : tricklers) send(fd, "x", 1, MSG_NOSIGNAL);
            for (int k = 0; k < 10 && !stop; k++) usleep(100000);
        }
    });
    usleep(500000);  // their first bytes are read
    for (size_t pad : {(size_t)0, (size_t)200000}) {
        const std::string body = chat_body("\"max_tokens\":3,\"pad\":\"" + std::string(pad, 'x') + "\",");
        const double t0 = now_s();
        const int fd = connect_to(s.port);
        ASSERT_GE(fd, 0);
        const size_t half = body.size() / 2;
        ASSERT_TRUE(send_all(fd, "POST /v1/chat/completions HTTP/1.1\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, half)));
        usleep(50000);
        ASSERT_TRUE(send_all(fd, body.substr(half)));
        const std::string r = read_all(fd, deadline);
        const double t = now_s() - t0;
        close(fd);
        EXPECT_EQ(r.compare(0, kJsonHead.size(), kJsonHead), 0) << body.size() << ": " << r.substr(0, 300);
        EXPECT_EQ(answer_of(r).text, want.text) << body.size() << ": " << r.substr(0, 300);
        EXPECT_LT(t, deadline) << body.size();
        printf("  a %zu-byte body in two writes against 4 trickling 8 MB bodies: answered after %.0f ms\n",
               body.size(), t * 1e3);
    }
    for (size_t i = 0; i < tricklers.size(); i++) EXPECT_TRUE(still_open(tricklers[i])) << i;
    stop = true;
    trickle.join();
    for (int fd : tricklers) close(fd);
    const long hwm_after = status_kb(s.pid, "VmHWM");
    printf("  server peak resident %ld kB before, %ld kB after\n", hwm_before, hwm_after);
    EXPECT_LT(hwm_after, hwm_before + kBodyBudgetKb + (24 << 10));
    EXPECT_TRUE(answers(s));
}

TEST_F(ServeTest, ManySequentialRequests) {
    Server s(models().script.path, {"-c", "256"});
    ASSERT_TRUE(s.ok) << s.log_text();
    const int total = under_emulator() ? 40 : 200;
    const std::string bodies[] = {chat_body("\"max_tokens\":3,"), chat_body("\"stream\":true,\"max_tokens\":2,", "Hi"),
                                  "{\"messages\":[]}"};
    int ok = 0;
    int fds_warm = -1;
    long rss_warm = -1;
    for (int i = 0; i < total; i++) {
        std::string r;
        switch (i % 4) {
        case 0: r = post(s.port, "/v1/chat/completions", bodies[0]); break;
        case 1: r = post(s.port, "/v1/messages", bodies[1]); break;
        case 2: r = post(s.port, "/v1/messages/count_tokens", bodies[2]); break;
        default: r = get(s.port, "/v1/models"); break;
        }
        ok += r.compare(0, 15, "HTTP/1.1 200 OK") == 0;
        // The baseline is taken after a quarter of the requests, when each of the four kinds has
        // been served several times, so memory set up on first use does not count as growth.
        if (i == total / 4) {
            usleep(50000);  // the server closes a connection once its client has
            fds_warm = fd_count(s.pid);
            rss_warm = rss_kb(s.pid);
        }
    }
    EXPECT_EQ(ok, total);
    int fds_end = -1;
    // Gives the server up to 40 * 50 ms = 2 seconds to close the last connections before the
    // counts are compared.
    for (int i = 0; i < 40 && (fds_end = fd_count(s.pid)) != fds_warm; i++) usleep(50000);
    EXPECT_EQ(fds_end, fds_warm);
    const long rss_end = rss_kb(s.pid);
    // Compares two moments of the same run, so the size of the model does not matter. Less than 4
    // MB may be added by the remaining three quarters of the requests.
    EXPECT_LT(rss_end - rss_warm, 4096) << rss_warm << " -> " << rss_end << " kB";
}

// ---------------------------------------------------------------------------
// Real clients.

bool have_host_program(const char *name) {
    std::string out;
    // "command -v" is built into the shell and succeeds when the name is found. The name is pasted
    // into the command, so it has to be a plain word.
    return run_host({"/bin/sh", "-c", std::string("command -v ") + name}, 30, &out, nullptr) == 0;
}

TEST_F(ServeTest, CurlClient) {
    if (!have_host_program("curl")) GTEST_SKIP() << "curl is not installed";
    Server s(models().script.path, {"-c", "256", "--name", "tiny"});
    ASSERT_TRUE(s.ok) << s.log_text();
    const std::string url = "http://127.0.0.1:" + std::to_string(s.port);
    std::string out, err;
    // curl's own limit of 60 seconds is shorter than the 90 given to run_host, so a hanging
    // request ends with curl's message in err and not with a kill that explains nothing.
    ASSERT_EQ(run_host({"curl", "-sS", "--max-time", "60", "-H", "Content-Type: application/json", "-d", chat_body(""),
                        url + "/v1/chat/completions"},
                       90, &out, &err),
              0)
        << err;
    EXPECT_NE(out.find(std::string("\"content\":\"") + kScript + "\""), std::string::npos) << out;
    // -N turns off curl's output buffering for the stream. The last event of the dialect has to be
    // in the output, which shows that the stream was read to its end.
    ASSERT_EQ(run_host({"curl", "-sS", "-N", "--max-time", "60", "-d", chat_body("\"stream\":true,"),
                        url + "/v1/messages"},
                       90, &out, &err),
              0)
        << err;
    EXPECT_NE(out.find("event: message_stop"), std::string::npos) << out;
    ASSERT_EQ(run_host({"curl", "-sS", "--max-time", "30", url + "/health"}, 60, &out, &err), 0) << err;
    EXPECT_EQ(out, "{\"status\":\"ok\",\"model\":\"tiny\",\"context\":256}\n");
}

// Where the official client libraries cannot run here. CI sets
// ORVEX_REQUIRE_CLIENT_LIBRARIES, and there that is a failure: a passing CI
// run has always run the clients.
#define CLIENTS_UNAVAILABLE(why)                                                          \
    do {                                                                                  \
        const char *req_ = getenv("ORVEX_REQUIRE_CLIENT_LIBRARIES");                      \
        if (req_ && *req_ && *req_ != '0') FAIL() << "required, but " << why;             \
        GTEST_SKIP() << why;                                                              \
    } while (0)

// Copies the client test into its work directory and installs the client
// libraries there once. CLIENTS_READY: ready; CLIENTS_UNAVAILABLE_: *why says
// what is missing on this machine; CLIENTS_BROKEN: *why names a file of the
// test that could not be read.
enum { CLIENTS_READY, CLIENTS_UNAVAILABLE_, CLIENTS_BROKEN };
// Returns a state instead of skipping or failing by itself, because the googletest macros return
// only from the function they stand in; PREPARE_CLIENTS turns the state into the outcome of the
// test.
int prepare_clients(const std::string &src, const std::string &work, std::string *why) {
    if (src.empty() || work.empty()) {
        *why = "the Node client test directory is not configured";
        return CLIENTS_UNAVAILABLE_;
    }
    if (!have_host_program("node") || !have_host_program("npm")) {
        *why = "node and npm are not installed: the official client libraries are not tested";
        return CLIENTS_UNAVAILABLE_;
    }
    // The result is not needed: the directory often exists from an earlier run, and if it could
    // not be made the steps below fail. Only the last component is created, so its parent has to
    // exist.
    mkdir(work.c_str(), 0755);
    for (const char *f : {"package.json", "clients.mjs"}) {
        std::string text = slurp(src + "/" + f);
        if (text.empty()) {
            *why = std::string("cannot read ") + f;
            return CLIENTS_BROKEN;
        }
        // Copied on each call, so a changed client script takes effect even when the libraries are
        // already installed.
        std::ofstream(work + "/" + f, std::ios::binary) << text;
    }
    struct stat st;
    // Both libraries must be there, since an interrupted install may have left only one. This
    // looks at their presence and not at their versions.
    const bool installed = stat((work + "/node_modules/openai/package.json").c_str(), &st) == 0 &&
                           stat((work + "/node_modules/@anthropic-ai/sdk/package.json").c_str(), &st) == 0;
    if (!installed) {
        std::string out, err;
        // Runs in the work directory, where the copied package.json says what to install and where
        // node_modules is looked for above.
        int rc = run_host({"npm", "install", "--no-audit", "--no-fund", "--loglevel=error"}, 280, &out, &err, work);
        if (rc != 0) {
            *why = "npm install of the client libraries failed (no registry?): " + err.substr(0, 400);
            return CLIENTS_UNAVAILABLE_;
        }
    }
    return CLIENTS_READY;
}

// A macro, so that FAIL and GTEST_SKIP return from the test itself. A file of the test that cannot
// be read is a failure everywhere, while missing tools only skip the test unless the environment
// demands the clients.
#define PREPARE_CLIENTS(src, work)                                  \
    do {                                                            \
        std::string why_;                                           \
        const int ready_ = prepare_clients(src, work, &why_);       \
        if (ready_ == CLIENTS_BROKEN) FAIL() << why_;               \
        if (ready_ != CLIENTS_READY) CLIENTS_UNAVAILABLE(why_);     \
    } while (0)

TEST_F(ServeTest, NodeClientLibraries) {
    const std::string src = ORVEX_NODE_SRC, work = ORVEX_NODE_WORK;
    PREPARE_CLIENTS(src, work);
    std::string out, err;
    Server s(models().script.path, {"-c", "512"});
    ASSERT_TRUE(s.ok) << s.log_text();
    int rc = run_host({"node", work + "/clients.mjs", std::to_string(s.port), kScript}, 240, &out, &err, work);
    EXPECT_EQ(rc, 0) << out << err;
    // Asks for the summary line as well as for status 0, so a script that ended early without
    // running its checks would not pass.
    EXPECT_NE(out.find(" passed, 0 failed"), std::string::npos) << out << err;
    printf("%s", out.c_str());
}

// The same chats with the NPU on under the accelerator model: int8 weights
// staged on the engine, the same text as without it.
TEST_F(ServeTest, NodeClientLibrariesOnTheNpu) {
    const std::string src = ORVEX_NODE_SRC, work = ORVEX_NODE_WORK;
    PREPARE_CLIENTS(src, work);
    std::string out, err;
    ScriptOptions o = euro_script_options(false);
    o.type = TT_Q8_0;
    o.output_type = TT_Q8_0;
    static const Scripted q8 = make_scripted("scripted_q8.gguf", o);
    ASSERT_TRUE(q8.ok) << q8.why;
    // The quantized model has to carry the same script, because the client run below is given
    // kScript just as in the test without the NPU.
    ASSERT_EQ(q8.text, models().script.text);
    Server s(q8.path, {"-c", "512"},
             npusim_env({{"ORVEX_NPU", "1"}, {"ORVEX_NPU_QUANT", "1"}, {"ORVEX_NPU_CACHE", temp_dir() + "/npu.wq"}}));
    ASSERT_TRUE(s.ok) << s.log_text();
    int rc = run_host({"node", work + "/clients.mjs", std::to_string(s.port), kScript}, 240, &out, &err, work);
    EXPECT_EQ(rc, 0) << out << err;
    EXPECT_NE(out.find(" passed, 0 failed"), std::string::npos) << out << err;
    // Stopped before the log is read, so that messages written while the server shuts down are
    // part of what is checked below.
    s.stop();
    const std::string log = s.log_text();
    // Without this line the clients could pass on the CPU alone; it proves that the NPU was really
    // opened. The next check wants a log free of reported violations.
    EXPECT_NE(log.find("orvex: NPU open, routing tensors with n <= "), std::string::npos) << log;
    EXPECT_EQ(log.find("violation"), std::string::npos) << log;
    printf("%s", out.c_str());
}

}  // namespace

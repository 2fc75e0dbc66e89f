/*
 * Runs programs as child processes with their output captured, and gives tests their temporary
 * files and environments. run_self goes through run_program with the path stored by set_self_path,
 * which therefore has to be called first. The environment helpers only build lists of changes;
 * run_program merges them with the inherited environment at the moment of the spawn. The temporary
 * directory is made on first use, shared by the whole process and removed at exit.
 */
#include "support/testutil.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char **environ;

namespace orvex_test {

static std::string g_self;

// Splits the configured command at each '|' and skips empty fields, so "a|-L||b" gives a, -L and
// b. An empty result means that programs run directly.
static std::vector<std::string> emulator() {
    std::vector<std::string> v;
    std::string s = ORVEX_TEST_EMULATOR;
    size_t p = 0;
    while (!s.empty() && p <= s.size()) {
        size_t q = s.find('|', p);
        if (q == std::string::npos) q = s.size();
        if (q > p) v.push_back(s.substr(p, q - p));
        p = q + 1;
    }
    return v;
}

std::string npusim_path() { return ORVEX_TEST_NPUSIM; }

EnvList npusim_env(const EnvList &extra) {
    EnvList e;
    e.push_back({"LD_PRELOAD", npusim_path()});
#if ORVEX_TEST_SANITIZE
    // The model is preloaded ahead of the sanitizer runtime, which then has
    // to be told that this order is intended.
    const char *a = getenv("ASAN_OPTIONS");
    // Options already set are kept in front, joined by a colon, so the child still honours them.
    std::string opts = a && *a ? std::string(a) + ":" : std::string();
    e.push_back({"ASAN_OPTIONS", opts + "verify_asan_link_order=0"});
#endif
    for (const auto &p : extra) e.push_back(p);
    return e;
}

std::string program_path(const std::string &name) { return std::string(ORVEX_TEST_BIN_DIR) + "/" + name; }

std::string fixtures_dir() {
    const char *e = getenv("ORVEX_TEST_FIXTURES");
    if (e && *e) return e;
    return ORVEX_TEST_FIXTURES;
}

// Qemu-user announces a guest's fatal signal on its own standard error.
static std::string strip_emulator_noise(const std::string &err) {
    std::string out;
    size_t p = 0;
    while (p < err.size()) {
        size_t q = err.find('\n', p);
        size_t e = q == std::string::npos ? err.size() : q + 1;
        std::string line = err.substr(p, e - p);
        if (line.rfind("qemu: uncaught target signal", 0) != 0) out += line;
        p = e;
    }
    return out;
}

// A failure to start shows as status -1 with signal 0. The call returns after both output streams
// have ended and the child has been reaped.
RunResult run_program(const std::vector<std::string> &argv_in, const EnvList &env, const std::string &input) {
    RunResult r;
    std::vector<std::string> argv = emulator();
    for (const auto &a : argv_in) argv.push_back(a);

    // Environment: the current one with the changes applied.
    std::vector<std::string> envs;
    for (char **e = environ; *e; e++) {
        std::string kv = *e;
        // A name listed in env drops the inherited entry whether it is to be changed or unset; the
        // next loop adds back only those with a value.
        std::string k = kv.substr(0, kv.find('='));
        bool replaced = false;
        for (const auto &p : env)
            if (p.first == k) replaced = true;
        if (!replaced) envs.push_back(kv);
    }
    for (const auto &p : env)
        if (p.second != ORVEX_UNSET) envs.push_back(p.first + "=" + p.second);

    // Under the emulator a preloaded library belongs to the guest.
    if (!emulator().empty()) {
        std::vector<std::string> kept;
        std::vector<std::string> pre;
        for (auto &kv : envs) {
            if (kv.rfind("LD_PRELOAD=", 0) == 0) pre.push_back(kv);
            else kept.push_back(kv);
        }
        envs.swap(kept);
        // Inserts right behind the emulator's own words, the value first and then -E at the same
        // place, which puts -E in front: {emu, prog} becomes {emu, -E, LD_PRELOAD=x, prog}.
        size_t at = emulator().size();
        for (auto &kv : pre) {
            argv.insert(argv.begin() + (long)at, kv);
            argv.insert(argv.begin() + (long)at, "-E");
            at += 2;
        }
    }

    // These arrays point into argv and envs, so neither may change from here until the spawn.
    std::vector<char *> av, ev;
    for (auto &a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto &e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);

    int pin[2], pout[2], perr[2];
    // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
    // own stdin open and never see its end. The copies dup2 makes on 0, 1 and 2 do not carry the
    // flag.
    if (pipe2(pin, O_CLOEXEC) || pipe2(pout, O_CLOEXEC) || pipe2(perr, O_CLOEXEC)) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
    posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
    posix_spawn_file_actions_adddup2(&fa, perr[1], 2);
    pid_t pid;
    // The error comes back as the return value, not in errno, hence strerror(rc).
    int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its copies of the child's ends: with a write end still open here, the
    // reads below would never report end of file.
    close(pin[0]);
    close(pout[1]);
    close(perr[1]);
    if (rc != 0) {
        close(pin[1]);
        close(pout[0]);
        close(perr[0]);
        r.err = std::string("spawn failed: ") + strerror(rc);
        return r;
    }
    // With the signal ignored, writing to a child that has closed its stdin returns an error
    // instead of killing the test process. The setting stays for the rest of the process.
    signal(SIGPIPE, SIG_IGN);
    size_t in_off = 0;
    if (input.empty()) {
        close(pin[1]);
        pin[1] = -1;
    }
    bool out_open = true, err_open = true;
    // Both outputs are drained in one loop, since reading one to its end first would hang once the
    // child had filled the other's pipe. Unsent input does not keep the loop going.
    while (out_open || err_open) {
        pollfd fds[3];
        int n = 0;
        int io = -1, ie = -1, ii = -1;
        if (out_open) { fds[n] = {pout[0], POLLIN, 0}; io = n++; }
        if (err_open) { fds[n] = {perr[0], POLLIN, 0}; ie = n++; }
        if (pin[1] >= 0) { fds[n] = {pin[1], POLLOUT, 0}; ii = n++; }
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        char buf[65536];
        // Any event counts, a hang-up included: the read then returns 0, which marks the stream as
        // ended.
        if (io >= 0 && fds[io].revents) {
            ssize_t k = read(pout[0], buf, sizeof buf);
            if (k > 0) r.out.append(buf, k); else out_open = false;
        }
        if (ie >= 0 && fds[ie].revents) {
            ssize_t k = read(perr[0], buf, sizeof buf);
            if (k > 0) r.err.append(buf, k); else err_open = false;
        }
        if (ii >= 0 && fds[ii].revents) {
            ssize_t k = write(pin[1], input.data() + in_off, input.size() - in_off);
            if (k > 0) in_off += k;
            if (k <= 0 || in_off == input.size()) { close(pin[1]); pin[1] = -1; }
        }
    }
    if (pin[1] >= 0) close(pin[1]);
    close(pout[0]);
    close(perr[0]);
    int st = 0;
    // A signal may interrupt the wait, so it is repeated. Afterwards only one of status and signal
    // is set and the other keeps its default.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
    if (!emulator().empty()) r.err = strip_emulator_noise(r.err);
    return r;
}

bool in_child() {
    const char *e = getenv("ORVEX_TEST_CHILD");
    return e && *e == '1';
}

std::string current_test() {
    const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
    return t ? std::string(t->test_suite_name()) + "." + t->name() : std::string();
}

EnvList unset_env(const std::vector<const char *> &names, const EnvList &extra) {
    EnvList e;
    for (const char *n : names) e.push_back({n, ORVEX_UNSET});
    for (const auto &p : extra) {
        bool replaced = false;
        // With names {A, B} and extra {B=1}, the result is A unset and B=1, in the order of names.
        for (auto &q : e)
            if (q.first == p.first) q.second = p.second, replaced = true;
        if (!replaced) e.push_back(p);
    }
    return e;
}

RunResult run_self(const std::string &filter, const EnvList &env) {
    EnvList e = env;
    e.push_back({"ORVEX_TEST_CHILD", "1"});
    return run_program({g_self, "--gtest_filter=" + filter, "--gtest_brief=1"}, e);
}

static std::string g_tmp;

static void remove_tree(const std::string &path) {
    DIR *d = opendir(path.c_str());
    if (d) {
        while (dirent *de = readdir(d)) {
            std::string n = de->d_name;
            if (n == "." || n == "..") continue;
            std::string p = path + "/" + n;
            struct stat st;
            // lstat does not follow links, so a symbolic link to a directory is unlinked and its
            // target is left alone.
            if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) remove_tree(p);
            else unlink(p.c_str());
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

// A forked child inherits the exit handler and g_tmp; comparing process ids stops it from deleting
// the directory its parent still uses.
static pid_t g_tmp_owner;

static void cleanup_tmp() {
    if (!g_tmp.empty() && getpid() == g_tmp_owner) remove_tree(g_tmp);
}

std::string temp_dir() {
    if (g_tmp.empty()) {
        const char *base = getenv("TMPDIR");
        std::string t = std::string(base && *base ? base : "/tmp") + "/orvex-test-XXXXXX";
        // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back(0);
        if (!mkdtemp(buf.data())) abort();
        g_tmp = buf.data();
        g_tmp_owner = getpid();
        atexit(cleanup_tmp);
    }
    return g_tmp;
}

// A name used before is overwritten, as the directory is shared. Any failure aborts, so callers
// need not check the path.
std::string write_temp(const std::string &name, const std::vector<uint8_t> &bytes) {
    std::string p = temp_dir() + "/" + name;
    FILE *f = fopen(p.c_str(), "wb");
    if (!f) abort();
    if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
    fclose(f);
    return p;
}

std::string write_temp(const std::string &name, const std::string &text) {
    return write_temp(name, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<float> read_floats(const std::string &path) {
    std::vector<float> v;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return v;
    // Bytes left over at the end are dropped: a file of 10 bytes gives two floats.
    float x;
    while (fread(&x, sizeof x, 1, f) == 1) v.push_back(x);
    fclose(f);
    return v;
}

int open_fd_count() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent *de = readdir(d))
        if (de->d_name[0] != '.') n++;
    closedir(d);
    return n - 1;  // the directory's own descriptor
}

void set_self_path(const char *argv0) { g_self = argv0; }

bool under_emulator() { return !emulator().empty(); }

}  // namespace orvex_test


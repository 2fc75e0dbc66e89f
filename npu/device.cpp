#include "npu/device.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// The crash note: written on the main thread before each step, read only by
// the signal handler.
static const char *volatile g_note_what = "nothing yet";
static volatile uint64_t g_note_a = 0;
static volatile uint64_t g_note_b = 0;
static int g_note_installed = 0;

void orvex_note(const char *what, uint64_t a, uint64_t b) {
    g_note_what = what;
    g_note_a = a;
    g_note_b = b;
}

// Decimal digits of v at p, most significant first; returns the count.
static size_t put_u64(char *p, uint64_t v) {
    char tmp[20];
    size_t n = 0;
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    for (size_t i = 0; i < n; i++) p[i] = tmp[n - 1 - i];
    return n;
}

static size_t put_str(char *p, const char *s) {
    size_t n = 0;
    while (s[n]) {
        p[n] = s[n];
        n++;
    }
    return n;
}

// Runs in signal context: no stdio, no heap, one write.
static void crash_handler(int sig) {
    char line[288];
    size_t len = put_str(line, "\norvex: died in ");
    const char *what = g_note_what;
    if (what)
        while (*what && len <= 207) line[len++] = *what++;
    len += put_str(line + len, " (");
    len += put_u64(line + len, g_note_a);
    len += put_str(line + len, ", ");
    len += put_u64(line + len, g_note_b);
    len += put_str(line + len, ") sig=");
    len += put_u64(line + len, (uint64_t)(uint32_t)sig);
    line[len++] = '\n';
    ssize_t r = write(2, line, len);
    (void)r;
    signal(sig, SIG_DFL);
    raise(sig);
}

void orvex_note_install(void) {
    if (g_note_installed) return;
    g_note_installed = 1;
    if (getenv("ORVEX_NO_CRASH_NOTE")) return;
    signal(SIGSEGV, crash_handler);
    signal(SIGBUS, crash_handler);
    signal(SIGILL, crash_handler);
    signal(SIGFPE, crash_handler);
}

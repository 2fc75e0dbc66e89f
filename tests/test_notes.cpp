// Progress-note switch and the crash note printed by the fatal-signal handler.
#include <signal.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "npu/device.h"
#include "npu/job.h"
#include "support/testutil.h"

using namespace orvex_test;

// Under the sanitizers the children keep the default fatal-signal actions.
static EnvList child_env(const EnvList &extra) {
    // With its own handlers on, a sanitizer would print a report to stderr, and the parents
    // compare the child's whole stderr with the crash line. One string serves both runtimes.
    const char *no_handlers = "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0";
    EnvList e = extra;
    e.push_back({"ASAN_OPTIONS", no_handlers});
    e.push_back({"TSAN_OPTIONS", no_handlers});
    return e;
}

TEST(Diag, QuietTurnsNotesOffAndOn) {
    // Needs notes to be on when the test starts; the closing orvex_diag_quiet(0) leaves them on
    // for later tests in this process.
    EXPECT_EQ(orvex_diag(), 1);
    orvex_diag_quiet(1);
    EXPECT_EQ(orvex_diag(), 0);
    orvex_diag_quiet(0);
    EXPECT_EQ(orvex_diag(), 1);
    // A nonzero value other than 1 quiets the notes too.
    orvex_diag_quiet(7);
    EXPECT_EQ(orvex_diag(), 0);
    orvex_diag_quiet(0);
}

// The child cases: each installs the handler, records a note chosen by
// ORVEX_TEST_NOTE and raises ORVEX_TEST_SIG.
TEST(CrashNote, Child) {
    if (!in_child()) GTEST_SKIP() << "runs only as a child";
    static std::string long_text(300, 'x');
    const char *which = getenv("ORVEX_TEST_NOTE");
    orvex_note_install();
    orvex_note_install();  // a second call changes nothing
    // A name that matches none of these branches, such as "none", records no note, so the handler
    // reports its initial state.
    if (which && !strcmp(which, "down")) orvex_note("down", 7, 12);
    if (which && !strcmp(which, "long")) orvex_note(long_text.c_str(), 1, 2);
    if (which && !strcmp(which, "neg")) orvex_note("neg", (uint64_t)-1, 0);
    if (which && !strcmp(which, "null")) orvex_note(nullptr, 3, 4);
    int sig = atoi(getenv("ORVEX_TEST_SIG"));
    // The signal has to end the process here: a child that got past this line would exit normally
    // and fail the parent's check of r.signal.
    raise(sig);
}

TEST(CrashNote, LineAndSignal) {
    struct Case { const char *note; int sig; std::string line; };
    // The text before the numbers is cut at 208 characters. The prefix takes 16 of them, newline
    // included, so 192 of the 300 x's remain and the numbers and signal still follow.
    const std::string cut = "\norvex: died in " + std::string(208 - 16, 'x');
    const Case cases[] = {
        {"down", SIGSEGV, "\norvex: died in down (7, 12) sig=11\n"},
        {"none", SIGSEGV, "\norvex: died in nothing yet (0, 0) sig=11\n"},
        {"down", SIGBUS, "\norvex: died in down (7, 12) sig=" + std::to_string(SIGBUS) + "\n"},
        {"down", SIGILL, "\norvex: died in down (7, 12) sig=" + std::to_string(SIGILL) + "\n"},
        {"down", SIGFPE, "\norvex: died in down (7, 12) sig=" + std::to_string(SIGFPE) + "\n"},
        {"long", SIGSEGV, cut + " (1, 2) sig=11\n"},
        {"neg", SIGSEGV, "\norvex: died in neg (18446744073709551615, 0) sig=11\n"},
        {"null", SIGSEGV, "\norvex: died in  (3, 4) sig=11\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.note) + " sig " + std::to_string(c.sig));
        // ORVEX_NO_CRASH_NOTE is unset so that a value inherited from the caller's environment
        // cannot silence the child.
        RunResult r = run_self("CrashNote.Child", child_env({{"ORVEX_TEST_NOTE", c.note},
                                                   {"ORVEX_TEST_SIG", std::to_string(c.sig)},
                                                   {"ORVEX_NO_CRASH_NOTE", ORVEX_UNSET}}));
        EXPECT_EQ(r.signal, c.sig);
        // Comparing all of stderr also shows that the doubled install prints a single line.
        EXPECT_EQ(r.err, c.line);
    }
}

TEST(CrashNote, SwitchSilencesIt) {
    // Presence of the variable decides, not its value: empty and "0" silence the note just as "1"
    // does.
    for (const char *v : {"", "1", "0"}) {
        SCOPED_TRACE(std::string("ORVEX_NO_CRASH_NOTE=") + v);
        RunResult r = run_self("CrashNote.Child", child_env({{"ORVEX_TEST_NOTE", "down"},
                                                   {"ORVEX_TEST_SIG", std::to_string(SIGSEGV)},
                                                   {"ORVEX_NO_CRASH_NOTE", v}}));
        // Only the line goes away; the process still dies of the same signal.
        EXPECT_EQ(r.signal, SIGSEGV);
        EXPECT_EQ(r.err, "");
    }
}

// The test binaries' main: records the binary's own path so that a test can
// re-run one case in a fresh process.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/testutil.h"

int main(int argc, char **argv) {
    // The test binary's own path, for re-running one case in a child.
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0 && !orvex_test::under_emulator()) {
        buf[n] = 0;
        orvex_test::set_self_path(buf);
    } else {
        orvex_test::set_self_path(argv[0]);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

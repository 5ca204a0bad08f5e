// Test main for executables that start libobs: results are flushed, then the process ends without
// running exit handlers. libobs's graphics thread may still be compiling shaders with Mesa's LLVM
// while exit() destroys LLVM's statics, which crashes a test that has already passed.
// A test stuck in libobs is reported (test, step, libobs's log, stacks) before CTest's time-out:
// VX_WATCHDOG_SEC, set below each program's CTest time-out.
#include "MediaFixture.h"
#include "TestWatchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const char* bound = std::getenv("VX_WATCHDOG_SEC");
    vxtest::TestWatchdog::install(std::chrono::seconds(bound ? std::atoi(bound) : 100),
                                  [] { return vxtest::currentMediaLog(); });
    int rc = RUN_ALL_TESTS();
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
}

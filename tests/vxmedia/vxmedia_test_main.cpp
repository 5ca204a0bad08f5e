// Test main for executables that start libobs: results are flushed, then the process ends without
// running exit handlers. libobs's graphics thread may still be compiling shaders with Mesa's LLVM
// while exit() destroys LLVM's statics, which crashes a test that has already passed.
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
}

// Test main with a widgets application object. It leaves without exit handlers: libobs's
// graphics thread may still be drawing (see tests/vxmedia).
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
}

// Test main with a Qt application object (queued signals need its event loop). It leaves without
// exit handlers: libobs's graphics thread may still be drawing (see tests/vxmedia).
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
}

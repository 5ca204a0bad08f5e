#include <QApplication>

#include <gtest/gtest.h>

// The web-API layer runs on the Qt interface thread and may show a toast: a full application
// object (offscreen platform in the test environment).
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// Test entry of the web-login program's tests: a temporary home (so the hand-off log lands in a
// folder of this run), a hand-off block of this process's own, Qt WebEngine set up for a machine
// without a screen, then one QApplication.
#include "TestWebLogin.h"

#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

int main(int argc, char* argv[])
{
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/vxgate_home_XXXXXX"));
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/config")));
    qputenv("VXLOGINSHM_NAME_SUFFIX", QByteArray("vxgatetest") + QByteArray::number(::getpid()));
    vxtest::weblogin::prepareWebEngineEnvironment();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

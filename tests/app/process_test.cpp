// vxlive and the start-up windows in child processes: start-up order, single instance, and an
// update that installs and ends the program.
#include "AppTestFixture.h"

#include "Md5.h"
#include "file_version.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

using namespace apptest;
using vxtest::waitUntil;

namespace {

QString runDir()
{
    return QStringLiteral(VX_APP_RUN_DIR);
}

class AppProcess : public WebApiFixture
{
protected:
    void SetUp() override
    {
        WebApiFixture::SetUp();
        home = dir.path() + "/home dir";
        QDir().mkpath(home + "/config");
        QDir().mkpath(home + "/runtime");
    }
    void TearDown() override
    {
        for (QProcess* p : children) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
            delete p;
        }
    }

    QProcess* start(const QString& program)
    {
        auto* p = new QProcess;
        children << p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.insert("XDG_CONFIG_HOME", home + "/config");
        env.insert("XDG_RUNTIME_DIR", home + "/runtime");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("VXLIVE_SETTINGS", qEnvironmentVariable("VXLIVE_SETTINGS"));
        p->setProcessEnvironment(env);
        p->setWorkingDirectory(runDir());
        p->setProcessChannelMode(QProcess::ForwardedChannels);
        p->start(program, QStringList());
        EXPECT_TRUE(p->waitForStarted(10000)) << program.toStdString();
        return p;
    }

    QByteArray logText() const
    {
        const QDir logs(home + "/config/VXLive/logs");
        QFile f(logs.entryInfoList({"vxlive-*.txt"}).value(0).filePath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QString home;
    QList<QProcess*> children;
};

} // namespace

TEST_F(AppProcess, VxliveSendsServerTimeFirstAndWaitsForTheHost)
{
    server.setReply("v1/version/client", 200, updateReply("NO"));
    QProcess* vx = start(runDir() + "/vxlive");
    ASSERT_TRUE(waitUntil([&] { return !server.requests("v1/version/client").isEmpty(); }, 20000));
    ASSERT_TRUE(waitUntil([&] { return !server.requests("v1/common/get-url").isEmpty(); }, 10000));
    waitUntil([] { return false; }, 500);
    EXPECT_EQ(vx->state(), QProcess::Running); // the sign-in window is up

    const QByteArray log = logText();
    EXPECT_TRUE(log.contains("----------------------start----------------------"));
    EXPECT_TRUE(log.contains("App version=1.0.0.1"));
    EXPECT_TRUE(log.contains("[main]App version=1.0.0.1"));
    const int time = log.indexOf("site/time");
    const int version = log.indexOf("v1/version/client");
    ASSERT_GE(time, 0);
    EXPECT_LT(time, version);
}

TEST_F(AppProcess, SecondStartAsksAndSendsNothing)
{
    server.setReply("v1/version/client", 200, updateReply("NO"));
    QProcess* first = start(runDir() + "/vxlive");
    ASSERT_TRUE(waitUntil([&] { return !server.requests("v1/version/client").isEmpty(); }, 20000));

    QProcess* second = start(runDir() + "/vxlive");
    ASSERT_TRUE(waitUntil(
        [&] { return logText().contains("Warnning:vxlive.exe is already running"); }, 20000));
    waitUntil([] { return false; }, 1000);
    EXPECT_EQ(second->state(), QProcess::Running); // waiting for the host's answer
    EXPECT_EQ(server.requests("site/time").size(), 1);
    second->kill();
    second->waitForFinished(5000);
    first->kill();
    first->waitForFinished(5000);

    // The lock went with the first instance: the next start is not asked.
    start(runDir() + "/vxlive");
    ASSERT_TRUE(waitUntil([&] { return server.requests("site/time").size() == 2; }, 20000));
    EXPECT_EQ(logText().count("Warnning:vxlive.exe is already running"), 1);
}

TEST_F(AppProcess, MatchingPackageIsStartedAndTheProgramExitsZero)
{
    const QString marker = dir.path() + "/installed";
    const QByteArray package = "#!/bin/sh\necho installed > '" + marker.toUtf8() + "'\n";
    server.setReply("pkg/VXAssistSetup", 200, package, "application/octet-stream");
    server.setReply("v1/version/client", 200,
                    updateReply("FORCE", server.baseUrl() + "pkg/VXAssistSetup",
                                QString::fromStdString(md5Hex(package.toStdString(), 0))));
    QProcess* child = start(QStringLiteral(VX_APP_TEST_BIN_DIR) + "/vx_update_child");
    ASSERT_TRUE(waitUntil([&] { return child->state() == QProcess::NotRunning; }, 30000));
    EXPECT_EQ(child->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child->exitCode(), 0);
    // The installer runs detached, from a folder whose path holds a blank.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(marker); }, 10000));
    EXPECT_TRUE(QFile::exists(home + "/config/VXLive/updates/VXAssistSetup.exe"));
}

// A package whose digest does not match is refused: never made executable, never started. The
// install path ends the process, so it is watched from outside.
TEST_F(AppProcess, MismatchingPackageIsNeverMadeExecutableNorStarted)
{
    const QString marker = dir.path() + "/installed";
    const QByteArray package = "#!/bin/sh\necho installed > '" + marker.toUtf8() + "'\n";
    struct Offer
    {
        const char* what;
        std::string md5;
    };
    const Offer offers[] = {
        {"other package", md5Hex("#!/bin/sh\nexit 0\n", 0)},
        {"upper case", md5Hex(package.toStdString(), 1)},
        {"empty digest", ""},
        {"digest and more", md5Hex(package.toStdString(), 0) + " "},
    };
    const QString saved = home + "/config/VXLive/updates/VXAssistSetup.exe";
    for (const Offer& o : offers) {
        SCOPED_TRACE(o.what);
        server.setReply("pkg/VXAssistSetup", 200, package, "application/octet-stream");
        server.setReply("v1/version/client", 200,
                        updateReply("FORCE", server.baseUrl() + "pkg/VXAssistSetup",
                                    QString::fromStdString(o.md5)));
        QProcess* child = start(QStringLiteral(VX_APP_TEST_BIN_DIR) + "/vx_update_child");
        ASSERT_TRUE(waitUntil([&] { return child->state() == QProcess::NotRunning; }, 30000));
        EXPECT_EQ(child->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child->exitCode(), 5); // refused: the sign-in window came up
        QFile file(saved);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), package);
        EXPECT_FALSE(file.permissions() &
                     (QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther));
        waitUntil([] { return false; }, 300);
        EXPECT_FALSE(QFile::exists(marker));
    }
}

TEST(AppFileVersion, VxliveCarriesTheBuildVersion)
{
    EXPECT_EQ(getFileVersion((runDir() + "/vxlive").toStdString()), VXLIVE_FILE_VERSION);
}

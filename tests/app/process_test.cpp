// vxlive and the start-up windows in child processes: start-up order, single instance, and an
// update that installs and ends the program.
#include "AppTestFixture.h"

#include "Md5.h"
#include "file_version.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPoint>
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
        if (HasFatalFailure())
            return;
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

    QProcess* start(const QString& program) { return launch(program, false); }

    // vxlive on the test's X server, so that its windows can be found and clicked (xdotool);
    // its output kept for the test to read.
    QProcess* startOnX(const QString& program) { return launch(program, true); }

    QProcess* launch(const QString& program, bool onX)
    {
        auto* p = new QProcess;
        children << p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.insert("XDG_CONFIG_HOME", home + "/config");
        env.insert("XDG_RUNTIME_DIR", home + "/runtime");
        env.insert("QT_QPA_PLATFORM", onX ? "xcb" : "offscreen");
        env.insert("VXLIVE_SETTINGS", qEnvironmentVariable("VXLIVE_SETTINGS"));
        p->setProcessEnvironment(env);
        p->setWorkingDirectory(runDir());
        p->setProcessChannelMode(onX ? QProcess::MergedChannels : QProcess::ForwardedChannels);
        p->start(program, QStringList());
        EXPECT_TRUE(p->waitForStarted(10000)) << program.toStdString();
        return p;
    }

    // The visible window of `pid` of the given size, waited for; "" when none came.
    static QString waitWindow(qint64 pid, int width, int height, int timeoutMs)
    {
        QString found;
        waitUntil(
            [&] {
                const QStringList ids = xdo({"search", "--onlyvisible", "--pid",
                                             QString::number(pid), "--name", "VX直播伴侣"})
                                            .split('\n', Qt::SkipEmptyParts);
                for (const QString& id : ids) {
                    const QString shell = xdo({"getwindowgeometry", "--shell", id});
                    if (shell.contains(QStringLiteral("WIDTH=%1\n").arg(width)) &&
                        shell.contains(QStringLiteral("HEIGHT=%1\n").arg(height)))
                        found = id;
                }
                return !found.isEmpty();
            },
            timeoutMs);
        return found;
    }

    // A click of the left button at (x, y) of the window. Other tests' windows share the X
    // server and, with no window manager, may lie over the same place (a parallel run of the
    // same box opens exactly there): the window is raised and the pointer checked to be over it
    // before the click, bounded.
    static bool click(const QString& window, int x, int y)
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            xdo({"windowraise", window});
            xdo({"mousemove", "--sync", "--window", window, QString::number(x),
                 QString::number(y)});
            const QString under = xdo({"getmouselocation", "--shell"});
            if (under.contains(QStringLiteral("WINDOW=%1\n").arg(window))) {
                xdo({"click", "1"});
                return true;
            }
            waitUntil([] { return false; }, 100);
        }
        return false;
    }

    static QString xdo(const QStringList& args)
    {
        QProcess p;
        p.start(QStringLiteral("xdotool"), args);
        if (!p.waitForFinished(15000)) {
            p.kill();
            p.waitForFinished(2000);
        }
        return QString::fromUtf8(p.readAllStandardOutput());
    }

    static bool haveXdotool()
    {
        QProcess p;
        p.start(QStringLiteral("xdotool"), {QStringLiteral("version")});
        return p.waitForFinished(10000) && p.exitCode() == 0;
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

// The confirm box of a second start, 350 x 180: "确定" at (100, 130) 64 x 30, "取消" at
// (196, 130) 64 x 30, the head's close button at (321, 10) 15 x 15.
struct Decline
{
    const char* name;
    QPoint at;
};

void PrintTo(const Decline& d, std::ostream* os)
{
    *os << d.name;
}

class AppSecondStart : public AppProcess, public ::testing::WithParamInterface<Decline>
{
};

// Declined, the second start ends at once with 0: no window but the box, nothing sent, and no
// end banner (its log ends with the warning line).
TEST_P(AppSecondStart, DeclinedEndsWithZeroAndNothingElse)
{
    if (!haveXdotool())
        GTEST_SKIP() << "needs xdotool (scripts/bootstrap installs it)";
    server.setReply("v1/version/client", 200, updateReply("NO"));
    QProcess* first = start(runDir() + "/vxlive");
    ASSERT_TRUE(waitUntil([&] { return !server.requests("v1/common/get-url").isEmpty(); }, 20000));
    // The first instance has logged its replies and waits for the host.
    int size = -1;
    QElapsedTimer unchanged;
    ASSERT_TRUE(waitUntil(
        [&] {
            const int now = logText().size();
            if (now != size) {
                size = now;
                unchanged.start();
            }
            return unchanged.elapsed() >= 500;
        },
        10000));

    QProcess* second = startOnX(runDir() + "/vxlive");
    const QString box = waitWindow(second->processId(), 350, 180, 20000);
    ASSERT_FALSE(box.isEmpty()) << "no confirm box; output: " << second->readAll().toStdString();
    ASSERT_TRUE(click(box, GetParam().at.x(), GetParam().at.y()))
        << "another window stayed over the confirm box";
    ASSERT_TRUE(waitUntil([&] { return second->state() == QProcess::NotRunning; }, 15000))
        << "still running after the click";
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_EQ(server.requests("site/time").size(), 1);
    EXPECT_EQ(server.requests("v1/version/client").size(), 1);
    EXPECT_EQ(first->state(), QProcess::Running);

    const QByteArray log = logText();
    EXPECT_EQ(log.count("Warnning:vxlive.exe is already running"), 1);
    EXPECT_FALSE(log.contains("----------------------end----------------------"));
    EXPECT_TRUE(log.trimmed().endsWith("Warnning:vxlive.exe is already running"))
        << log.right(300).toStdString();
    EXPECT_FALSE(second->readAll().contains("secondary instance"));
}

INSTANTIATE_TEST_SUITE_P(Box, AppSecondStart,
                         ::testing::Values(Decline{"cancel", {228, 145}},
                                           Decline{"headClose", {328, 17}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Confirmed, the second start warns through libobs's log output (level 200, not vxlive's log)
// and goes on as a full instance.
TEST_F(AppProcess, ConfirmedSecondStartWarnsThroughLibobsAndRuns)
{
    if (!haveXdotool())
        GTEST_SKIP() << "needs xdotool (scripts/bootstrap installs it)";
    server.setReply("v1/version/client", 200, updateReply("NO"));
    start(runDir() + "/vxlive");
    ASSERT_TRUE(waitUntil([&] { return !server.requests("v1/version/client").isEmpty(); }, 20000));

    QProcess* second = startOnX(runDir() + "/vxlive");
    const QString box = waitWindow(second->processId(), 350, 180, 20000);
    ASSERT_FALSE(box.isEmpty()) << "no confirm box";
    ASSERT_TRUE(click(box, 132, 145)) << "another window stayed over the confirm box";
    ASSERT_TRUE(waitUntil([&] { return server.requests("site/time").size() == 2; }, 20000))
        << "the confirmed instance sent nothing";
    QByteArray output;
    EXPECT_TRUE(waitUntil(
        [&] {
            output += second->readAll();
            return output.contains("secondary instance");
        },
        10000));
    EXPECT_TRUE(output.contains("warning: User is now running a secondary instance of vxlive.exe!"))
        << output.toStdString();
    EXPECT_FALSE(logText().contains("secondary instance"));
    EXPECT_EQ(second->state(), QProcess::Running);
}

// The sign-in window closed by its close button is the last window: the event loop ends, main()
// logs the end banner and the program exits with 0.
TEST_F(AppProcess, LastWindowClosedEndsWithTheEndBannerAndZero)
{
    if (!haveXdotool())
        GTEST_SKIP() << "needs xdotool (scripts/bootstrap installs it)";
    server.setReply("v1/version/client", 200, updateReply("NO"));
    QProcess* vx = startOnX(runDir() + "/vxlive");
    const QString login = waitWindow(vx->processId(), 430, 390, 20000);
    ASSERT_FALSE(login.isEmpty()) << "no sign-in window";
    EXPECT_FALSE(logText().contains("----------------------end----------------------"));
    ASSERT_TRUE(click(login, 410, 17))
        << "another window stayed over the sign-in window"; // loginCloseBtn
    ASSERT_TRUE(waitUntil([&] { return vx->state() == QProcess::NotRunning; }, 15000));
    EXPECT_EQ(vx->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(vx->exitCode(), 0);
    const QByteArray log = logText();
    const int start = log.indexOf("----------------------start----------------------");
    const int end = log.indexOf("----------------------end----------------------");
    ASSERT_GE(start, 0);
    ASSERT_GT(end, start);
    // Written by main() itself, as its last line.
    const QByteArray line = log.mid(log.lastIndexOf('\n', end) + 1);
    EXPECT_TRUE(line.contains("[main]")) << line.toStdString();
    EXPECT_EQ(log.count("----------------------end----------------------"), 1);
    EXPECT_TRUE(log.trimmed().endsWith("----------------------end----------------------"));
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

// No digest given and a package that can no longer be read: two empty digests are no match, so
// the installer is never started.
TEST_F(AppProcess, EmptyDigestWithAnUnreadablePackageIsRefused)
{
    const QString marker = dir.path() + "/installed";
    const QByteArray package = "#!/bin/sh\necho installed > '" + marker.toUtf8() + "'\n";
    server.setDelayedReply("pkg/VXAssistSetup", 1500, 200, package);
    server.setReply("v1/version/client", 200,
                    updateReply("FORCE", server.baseUrl() + "pkg/VXAssistSetup", ""));
    const QString saved = home + "/config/VXLive/updates/VXAssistSetup.exe";
    QProcess* child = start(QStringLiteral(VX_APP_TEST_BIN_DIR) + "/vx_update_child");
    // The file is created when the download starts; it goes before the package arrives.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(saved); }, 20000));
    ASSERT_TRUE(QFile::remove(saved));
    ASSERT_TRUE(waitUntil([&] { return child->state() == QProcess::NotRunning; }, 30000));
    EXPECT_EQ(child->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child->exitCode(), 5); // refused: the sign-in window came up
    waitUntil([] { return false; }, 300);
    EXPECT_FALSE(QFile::exists(marker));
}

TEST(AppFileVersion, VxliveCarriesTheBuildVersion)
{
    EXPECT_EQ(getFileVersion((runDir() + "/vxlive").toStdString()), VXLIVE_FILE_VERSION);
}

// The whole host road on one machine, started as a user starts it (scripts/run, then
// scripts/run --host2) and driven through the windows on the X server of the test (xdotool):
// sign-in, going live with the camera stand-ins, a co-host started by the platform's command,
// stopping and closing. Checked from outside: what the platform saw, the recorded streams'
// pictures, the uploaded log zips, and that nothing either vxlive wrote holds a session id or the
// secret.
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPoint>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <quazip.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <iostream>

namespace {

const QString kTitle = QStringLiteral("VX直播伴侣");

// Output of a program (bounded).
QString output(const QString& program, const QStringList& args, int timeoutMs = 15000,
               int* exitCode = nullptr)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(2000);
    }
    if (exitCode)
        *exitCode = p.exitCode();
    return QString::fromUtf8(p.readAllStandardOutput());
}

QString xdo(const QStringList& args)
{
    return output(QStringLiteral("xdotool"), args);
}

bool waitFor(const std::function<bool()>& pred, int timeoutMs, int stepMs = 100)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QThread::msleep(stepMs);
    }
    return true;
}

struct Window
{
    QString id;
    int width = 0;
    int height = 0;
};

// Visible windows titled VX直播伴侣 of one process.
QList<Window> windowsOf(qint64 pid)
{
    QList<Window> out;
    const QStringList ids =
        xdo({"search", "--all", "--onlyvisible", "--pid", QString::number(pid), "--name", kTitle})
            .split('\n', Qt::SkipEmptyParts);
    for (const QString& id : ids) {
        Window w{id};
        const QString shell = xdo({"getwindowgeometry", "--shell", id});
        w.width = QRegularExpression("WIDTH=(\\d+)").match(shell).captured(1).toInt();
        w.height = QRegularExpression("HEIGHT=(\\d+)").match(shell).captured(1).toInt();
        out << w;
    }
    return out;
}

// The window of that size (sign-in 430x390, main 1024x680), waited for, and moved to `at`: with
// no window manager both hosts' windows would open at the same place, and a click meant for one
// could land on the other.
QString waitWindow(qint64 pid, int width, int height, int timeoutMs, QPoint at)
{
    QString found;
    waitFor(
        [&] {
            for (const Window& w : windowsOf(pid))
                if (w.width == width && w.height == height)
                    found = w.id;
            return !found.isEmpty();
        },
        timeoutMs, 20);
    if (!found.isEmpty())
        xdo({"windowmove", "--sync", found, QString::number(at.x()), QString::number(at.y())});
    return found;
}

void click(const QString& window, int x, int y)
{
    // Without a window manager both hosts' windows open at the same place: the one clicked
    // comes to the top first.
    xdo({"windowraise", window});
    QThread::msleep(100);
    xdo({"mousemove", "--window", window, QString::number(x), QString::number(y)});
    QThread::msleep(100);
    xdo({"click", "1"});
    QThread::msleep(300);
}

// A picture of the whole X screen into $VX_E2E_SHOTS (when set), to see what the road looked like.
void shot(const QString& name)
{
    const QString dir = qEnvironmentVariable("VX_E2E_SHOTS");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    output("ffmpeg", {"-v", "error", "-y", "-f", "x11grab", "-i", qEnvironmentVariable("DISPLAY"),
                      "-frames:v", "1", dir + "/" + name + ".png"});
}

void type(const QString& text)
{
    xdo({"type", "--delay", "30", text});
}

// The RGB of one pixel of the frame at `second` of a recording; false when none decodes.
bool pixelAt(const QString& file, double second, double fx, double fy, int rgb[3])
{
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg",
                 {"-v", "error", "-ss", QString::number(second), "-i", file, "-frames:v", "1",
                  "-vf", "scale=320:180", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    if (!ffmpeg.waitForFinished(30000))
        return false;
    const QByteArray frame = ffmpeg.readAllStandardOutput();
    const int at = (int(fy * 180) * 320 + int(fx * 320)) * 3;
    if (frame.size() < 320 * 180 * 3)
        return false;
    for (int i = 0; i < 3; ++i)
        rgb[i] = static_cast<unsigned char>(frame[at + i]);
    return true;
}

bool near(const int rgb[3], int colour, int tolerance = 40)
{
    const int want[3] = {(colour >> 16) & 0xff, (colour >> 8) & 0xff, colour & 0xff};
    for (int i = 0; i < 3; ++i)
        if (std::abs(rgb[i] - want[i]) > tolerance)
            return false;
    return true;
}

constexpr int kOrange = 0xE8702A; // host1's stand-in
constexpr int kBlue = 0x2A6FE8;   // host2's stand-in

// One host started through the run command.
struct Host
{
    Host(QString identity, QString password, QString programId, QPoint at)
        : identity(std::move(identity)), password(std::move(password)),
          programId(std::move(programId)), at(at)
    {
    }
    QString identity;
    QString password;
    QString programId;
    QProcess script;
    QPoint at; // where its windows are put on the screen
    qint64 vxlivePid = 0;
    qint64 liveSinceMs = 0;

    QString window(int width, int height, int timeoutMs)
    {
        return waitWindow(vxlivePid, width, height, timeoutMs, at);
    }

    qint64 findVxlive()
    {
        const QString pids =
            output("pgrep", {"-P", QString::number(script.processId()), "-x", "vxlive"});
        vxlivePid = pids.split('\n', Qt::SkipEmptyParts).value(0).toLongLong();
        return vxlivePid;
    }
};

class HostRoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            GTEST_SKIP() << "needs an X server (CTest runs this under xvfb-run)";
        if (output("sh", {"-c", "command -v xdotool"}).isEmpty())
            GTEST_SKIP() << "needs xdotool (scripts/bootstrap installs it)";
        ASSERT_TRUE(dir.isValid());
        // VX_E2E_KEEP=1 keeps the road's folder (settings, logs, recordings) to look at, when the
        // program is run directly: under CTest the test runner removes its temporary folder.
        if (qEnvironmentVariable("VX_E2E_KEEP") == QLatin1String("1")) {
            dir.setAutoRemove(false);
            std::cout << "the road's folder: " << dir.path().toStdString() << std::endl;
        }
    }

    void TearDown() override
    {
        if (HasFailure())
            shot("failure");
        for (Host* h : {&host1, &host2}) {
            if (h->script.state() != QProcess::NotRunning) {
                ::kill(-pid_t(h->script.processId()), SIGTERM); // its own process group
                if (!h->script.waitForFinished(15000))
                    ::kill(-pid_t(h->script.processId()), SIGKILL);
                h->script.waitForFinished(5000);
            }
        }
        if (HasFailure()) {
            std::cerr << readAll(road() + "/platform.log").toStdString();
            for (Host* h : {&host1, &host2})
                std::cerr << h->identity.toStdString() << ":\n"
                          << h->script.readAllStandardOutput().toStdString();
        }
    }

    static QString readAll(const QString& file)
    {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    QString state() const { return dir.filePath("state"); }
    QString road() const { return dir.filePath("road"); }

    QString platform(const QStringList& args)
    {
        return output(VX_DEVPLATFORM_EXE, QStringList(args) << "--dir" << state());
    }

    void start(Host& h, const QStringList& args)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("QT_QPA_PLATFORM"); // real X windows, not the tests' offscreen platform
        env.remove("VXLIVE_SETTINGS");
        env.insert("VX_LOCAL_ROAD", dir.path());
        env.insert("VX_STANDIN", "1");
        env.insert("VX_ROAD_RECORD", "1");
        env.insert("VX_ROAD_WEB_LOGIN_AUTO", "host2");
        env.insert("VX_ROAD_PRIVATE_RUNTIME", "1");
        h.script.setProcessEnvironment(env);
        h.script.setProcessChannelMode(QProcess::MergedChannels);
        // A process group of its own, so that everything it started can be ended together.
        h.script.start("setsid", QStringList{"bash", VX_RUN_SCRIPT} << args);
    }

    bool signInWithAccount(Host& h, const QString& signInWindow)
    {
        // No window manager: the window is given the keyboard focus directly.
        QThread::msleep(500);
        xdo({"windowfocus", "--sync", signInWindow});
        click(signInWindow, 222, 133); // mobileText
        type(h.identity);
        click(signInWindow, 222, 178); // passwdText
        type(h.password);
        click(signInWindow, 222, 247); // loginBtn
        return !h.window(1024, 680, 20000).isEmpty();
    }

    bool sessionOf(const Host& h)
    {
        return QRegularExpression(QRegularExpression::escape(h.identity) +
                                  " \\(user \\d+\\): [1-9]\\d* session")
            .match(platform({"status"}))
            .hasMatch();
    }

    bool isLive(const Host& h)
    {
        return QRegularExpression(QRegularExpression::escape(h.identity) +
                                  " \\(user \\d+\\): [^;]*, live")
            .match(platform({"status"}))
            .hasMatch();
    }

    QTemporaryDir dir;
    Host host1{"host1", "vxdemo1", "20001", {0, 0}};
    Host host2{"host2", "vxdemo2", "20002", {896, 400}};
};

TEST_F(HostRoad, TwoHostsSignInGoLiveCohostStopAndLeaveNoSecrets)
{
    QElapsedTimer clock;
    clock.start();
    const QDateTime roadStart = QDateTime::currentDateTime().addSecs(-1);

    // The first host: the run command starts the platform, the ingest and vxlive.
    start(host1, {});
    ASSERT_TRUE(waitFor([&] { return host1.findVxlive() > 0; }, 30000));
    const QString signIn1 = host1.window(430, 390, 30000);
    ASSERT_FALSE(signIn1.isEmpty()) << "no sign-in window";
    std::cout << "run command to sign-in window: " << clock.elapsed() << " ms" << std::endl;
    ASSERT_TRUE(signInWithAccount(host1, signIn1)) << "no main window after the account sign-in";
    EXPECT_TRUE(waitFor([&] { return sessionOf(host1); }, 5000));

    // The second host, through QQ when the web-login program is there (the platform's page
    // signs host2 in by itself), else with its account.
    start(host2, {"--host2"});
    ASSERT_TRUE(waitFor([&] { return host2.findVxlive() > 0; }, 30000));
    const QString signIn2 = host2.window(430, 390, 30000);
    ASSERT_FALSE(signIn2.isEmpty());
    const bool webLogin = QFileInfo::exists(qEnvironmentVariable("VX_BUILD_DIR") + "/run/VXGate");
    if (webLogin) {
        click(signIn2, 260 + 21, 330 + 21); // qqLoginBtn
        ASSERT_FALSE(host2.window(1024, 680, 60000).isEmpty())
            << "no main window after the QQ sign-in";
    } else {
        std::cout << "VXGate is not built: host2 signs in with its account" << std::endl;
        ASSERT_TRUE(signInWithAccount(host2, signIn2));
    }
    EXPECT_TRUE(waitFor([&] { return sessionOf(host2); }, 5000));

    // Both go live: the ingest receives both streams.
    for (Host* h : {&host1, &host2}) {
        const QString main = h->window(1024, 680, 5000);
        shot("live-" + h->identity);
        click(main, 553 + 75, 612 + 18); // liveBtn
        ASSERT_TRUE(waitFor([&] { return isLive(*h); }, 20000)) << h->identity.toStdString();
        h->liveSinceMs = QDateTime::currentMSecsSinceEpoch();
    }
    QThread::sleep(4);

    // The platform's command pairs them; the accept event goes over both room connections.
    const qint64 cohostAtMs = QDateTime::currentMSecsSinceEpoch();
    const QString started = platform({"cohost", "start", "host1", "host2"});
    EXPECT_TRUE(started.startsWith("ok co-host 10001-10002")) << started.toStdString();
    const int delivered =
        QRegularExpression("sent to (\\d+) room").match(started).captured(1).toInt();
    EXPECT_EQ(delivered, 2) << "co-host accept event not delivered to both room connections";
    QThread::sleep(8);
    shot("cohost");
    const QString sessions = platform({"sessions"});
    EXPECT_TRUE(platform({"cohost", "stop", "host1"}).startsWith("ok"));
    QThread::sleep(2);

    // Both stop and close; the run command then stops what it started.
    for (Host* h : {&host1, &host2}) {
        const QString main = h->window(1024, 680, 5000);
        shot("stop-" + h->identity);
        click(main, 553 + 75, 612 + 18); // liveBtn: stop
        ASSERT_TRUE(waitFor([&] { return !isLive(*h); }, 20000)) << h->identity.toStdString();
    }
    QThread::sleep(2);
    for (Host* h : {&host2, &host1}) {
        const QString main = h->window(1024, 680, 5000);
        click(main, 975 + 24, 24); // mainWinCloseBtn
        EXPECT_TRUE(h->script.waitForFinished(30000)) << h->identity.toStdString();
    }
    std::cout << "whole road: " << clock.elapsed() << " ms" << std::endl;
    EXPECT_TRUE(platform({"status"}).isEmpty()) << "the platform still runs";

    // The co-host pictures travel through a media server, which the run command starts only in a
    // private network namespace (then the settings name it): wherever one can be made, it must be.
    const bool mediaServer = readAll(road() + "/host1.ini").contains("rtcServerUrl=");
    const bool privateNetPossible =
        !output("sh",
                {"-c", "command -v janus >/dev/null && { unshare --net true || "
                       "unshare --user --map-root-user --net true; } 2>/dev/null && echo yes"})
             .isEmpty();
    EXPECT_EQ(mediaServer, privateNetPossible) << readAll(road() + "/janus.log").toStdString();
    if (!mediaServer)
        std::cout << "no private network namespace here (root or user namespaces): the co-host "
                     "pictures are not checked"
                  << std::endl;
    // Each recording shows its host's stand-in; during the co-host, when the events arrived,
    // the right half shows the other host's picture.
    for (Host* h : {&host1, &host2}) {
        const QString file = state() + "/ingest/rec/" + h->programId + ".flv";
        ASSERT_TRUE(QFileInfo::exists(file)) << file.toStdString();
        const int own = h == &host1 ? kOrange : kBlue;
        const int other = h == &host1 ? kBlue : kOrange;
        int rgb[3];
        ASSERT_TRUE(pixelAt(file, 2.0, 0.5, 0.2, rgb)) << file.toStdString();
        EXPECT_TRUE(near(rgb, own))
            << h->identity.toStdString() << " shows " << rgb[0] << "," << rgb[1] << "," << rgb[2];
        if (mediaServer) {
            const double at = (cohostAtMs - h->liveSinceMs) / 1000.0 + 6.0;
            ASSERT_TRUE(pixelAt(file, at, 0.75, 0.2, rgb));
            std::cout << h->identity.toStdString() << " co-host area at " << at << " s: " << rgb[0]
                      << "," << rgb[1] << "," << rgb[2] << std::endl;
            EXPECT_TRUE(near(rgb, other)) << h->identity.toStdString() << " co-host area shows "
                                          << rgb[0] << "," << rgb[1] << "," << rgb[2];
        }
    }

    // The uploaded zips hold both log files of each host.
    for (const QString userId : {"10001", "10002"}) {
        const QStringList zips =
            QDir(state() + "/uploads").entryList({userId + "-*.zip"}, QDir::Files);
        ASSERT_FALSE(zips.isEmpty()) << "no upload of " << userId.toStdString();
        QuaZip zip(state() + "/uploads/" + zips.first());
        ASSERT_TRUE(zip.open(QuaZip::mdUnzip));
        const QStringList names = zip.getFileNameList();
        EXPECT_TRUE(names.filter(QRegularExpression("^vxlive-.*\\.txt$")).size() == 1)
            << names.join(' ').toStdString();
        EXPECT_TRUE(names.filter(QRegularExpression("^obslog.*\\.log$")).size() == 1)
            << names.join(' ').toStdString();
    }

    // Nothing either vxlive wrote holds a session id or the application secret: their home and
    // working folders, and whatever appeared in the temporary folder (which both inherit) and
    // /dev/shm (the hand-off block) during the road, outside this test's own folder (where the
    // platform keeps the secret).
    QStringList secrets = sessions.mid(3).split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
    ASSERT_GE(secrets.size(), 2) << sessions.toStdString();
    secrets << readAll(state() + "/app-secret").trimmed();
    int scanned = 0;
    // Files below `top`; with `since`, only those written since then outside this test's folder.
    const auto scan = [&](const QString& top, const QDateTime& since) {
        QDirIterator it(top, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            const QFileInfo info = it.fileInfo();
            if (since.isValid() && (file.startsWith(dir.path() + '/') ||
                                    info.lastModified() < since || info.size() > 64 * 1024 * 1024))
                continue;
            QFile f(file);
            if (!f.open(QIODevice::ReadOnly))
                continue;
            const QByteArray bytes = f.readAll();
            ++scanned;
            for (const QString& s : secrets)
                EXPECT_FALSE(bytes.contains(s.toUtf8())) << file.toStdString() << " holds a secret";
        }
    };
    for (const QString& top : {road() + "/host1-home", road() + "/host2-home",
                               road() + "/host1-work", road() + "/host2-work"})
        scan(top, QDateTime());
    for (const QString& top : {QDir::tempPath(), QStringLiteral("/dev/shm")})
        scan(top, roadStart);
    EXPECT_GT(scanned, 4);
}

} // namespace

// The whole host road on one machine, started as a user starts it (scripts/run, then
// scripts/run --host2) and driven through the windows on the X server of the test (xdotool):
// sign-in, going live with the camera stand-ins, a co-host started by the platform's command,
// stopping and closing. Checked from outside: what the platform saw, the recorded streams'
// pictures and sound, the uploaded log zips, and that nothing either vxlive wrote holds a session
// id or the secret.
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

#include "Sound.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>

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

// Frames of a recording, sampled a few times a second, small enough to read colours from.
struct Frame
{
    double second = 0; // the frame's time in the recording
    QByteArray rgb;    // kScanWidth x kScanHeight, 3 bytes a pixel
};
constexpr int kScanWidth = 64;
constexpr int kScanHeight = 36;

struct Scan
{
    QList<Frame> frames;
    QString error; // why nothing or too little was decoded
};

// Every frame at `fps` from `fromSecond` to the end of a recording (which may still be growing),
// or for `seconds` when given, from one ffmpeg run; each frame carries its own time (showinfo),
// so no frame count is assumed.
Scan scanRecording(const QString& file, double fromSecond, int fps, double seconds = 0)
{
    Scan scan;
    QStringList args = {"-nostdin",
                        "-nostats",
                        "-v",
                        "info",
                        "-copyts",
                        "-ss",
                        QString::number(fromSecond, 'f', 3)};
    if (seconds > 0)
        args << "-t" << QString::number(seconds, 'f', 3);
    args << "-i" << file << "-an"
         << "-vf"
         << QString("fps=%1,scale=%2:%3,showinfo").arg(fps).arg(kScanWidth).arg(kScanHeight) << "-f"
         << "rawvideo"
         << "-pix_fmt"
         << "rgb24"
         << "-";
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", args);
    if (!ffmpeg.waitForFinished(120000)) {
        ffmpeg.kill();
        ffmpeg.waitForFinished(5000);
        scan.error = "ffmpeg did not finish in 120 s";
    }
    const QByteArray pictures = ffmpeg.readAllStandardOutput();
    const QString log = QString::fromUtf8(ffmpeg.readAllStandardError());
    static const QRegularExpression frameLine(
        "\\bn:\\s*\\d+\\s+pts:\\s*-?\\d+\\s+pts_time:([-0-9.e]+)");
    const int size = kScanWidth * kScanHeight * 3;
    auto it = frameLine.globalMatch(log);
    for (int at = 0; it.hasNext() && at + size <= pictures.size(); at += size)
        scan.frames << Frame{it.next().captured(1).toDouble(), pictures.mid(at, size)};
    if (scan.frames.isEmpty() && scan.error.isEmpty())
        scan.error =
            "no frame decoded from " + QString::number(fromSecond) + " s: " + log.right(600);
    return scan;
}

// The colour at a place of a scanned frame (fractions of the width and height).
std::array<int, 3> colourAt(const Frame& f, double fx, double fy)
{
    const int at = (int(fy * kScanHeight) * kScanWidth + int(fx * kScanWidth)) * 3;
    return {static_cast<unsigned char>(f.rgb[at]), static_cast<unsigned char>(f.rgb[at + 1]),
            static_cast<unsigned char>(f.rgb[at + 2])};
}

bool near(const std::array<int, 3>& rgb, int colour, int tolerance = 40)
{
    const int want[3] = {(colour >> 16) & 0xff, (colour >> 8) & 0xff, colour & 0xff};
    for (int i = 0; i < 3; ++i)
        if (std::abs(rgb[size_t(i)] - want[i]) > tolerance)
            return false;
    return true;
}

std::string describe(const Frame& f, const std::array<int, 3>& rgb)
{
    return QString("%1 s: %2,%3,%4")
        .arg(f.second, 0, 'f', 2)
        .arg(rgb[0])
        .arg(rgb[1])
        .arg(rgb[2])
        .toStdString();
}

// The co-host area (right half) of a recording: when the partner's colour first shows there, how
// long it has shown since without a break, and the frames that broke it after it first showed.
struct PartnerSeen
{
    int firstIndex = -1;
    double firstSecond = -1;
    double lastSecond = -1;    // the last frame of the scan that showed the partner
    double unbrokenSince = -1; // start of the run of partner frames that reaches the scan's end
    QStringList breaks;        // frames after the first sighting that did not show the partner
    std::string lastSeen;      // the scan's last frame, for a message

    double unbroken() const { return unbrokenSince < 0 ? 0 : lastSecond - unbrokenSince; }
};

constexpr double kCohostX = 0.75;
constexpr double kCohostY = 0.2;

PartnerSeen partnerIn(const QList<Frame>& frames, int partner)
{
    PartnerSeen seen;
    for (int i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        const auto rgb = colourAt(f, kCohostX, kCohostY);
        seen.lastSeen = describe(f, rgb);
        if (!near(rgb, partner)) {
            if (seen.firstIndex >= 0)
                seen.breaks << QString::fromStdString(describe(f, rgb));
            seen.unbrokenSince = -1;
            continue;
        }
        if (seen.firstIndex < 0) {
            seen.firstIndex = i;
            seen.firstSecond = f.second;
        }
        if (seen.unbrokenSince < 0)
            seen.unbrokenSince = f.second;
        seen.lastSecond = f.second;
    }
    return seen;
}

// A growing recording read a piece at a time: each poll decodes only what came since the last.
struct RecordingWatch
{
    double from = 0;
    QList<Frame> frames;
    QString error;

    void poll(const QString& file)
    {
        const double start = frames.isEmpty() ? from : frames.last().second + 0.01;
        const Scan scan = scanRecording(file, start, 4);
        error = scan.error;
        for (const Frame& f : scan.frames)
            if (frames.isEmpty() || f.second > frames.last().second + 1e-3)
                frames << f;
    }
};

// The last video packet's time in a recording, -1 when none is read.
double lastVideoSecond(const QString& file)
{
    const QString times = output("ffprobe",
                                 {"-v", "error", "-select_streams", "v", "-show_entries",
                                  "packet=pts_time", "-of", "csv=p=0", file},
                                 60000);
    const QStringList lines = times.split('\n', Qt::SkipEmptyParts);
    bool ok = false;
    const double last = lines.isEmpty() ? -1 : lines.last().trimmed().toDouble(&ok);
    return ok ? last : -1;
}

constexpr int kOrange = 0xE8702A; // host1's stand-in
constexpr int kBlue = 0x2A6FE8;   // host2's stand-in

// Sound. Each host's microphone hears a test tone of its own (the run command's private sound
// server: 440 Hz for host1, 660 Hz for host2), judged in 100 ms windows by its own frequency, so
// that the other host's tone in the same recording does not count.
constexpr double kFirstSoundSecond = 1.0; // the encoder's start is left out
constexpr double kOwnBeforeSeconds = 4.0; // own sound judged before the co-host
// The co-host sound capture plays the partner's voice at the co-host volume: a capture created at
// full volume becomes 15 % when no co-host volume is saved, as on this road; libobs multiplies the
// samples by it.
constexpr int kCohostVolumePercent = 15;
// Own tone in the recording against what its microphone hears: AAC and resampling.
constexpr double kOwnToleranceDb = 3;
constexpr double kOwnShare = 0.9;
// The partner's tone has crossed the engine too (Opus, the echo canceller, jitter buffers that a
// busy machine drains now and then).
constexpr double kPartnerToleranceDb = 6;
constexpr double kPartnerShare = 0.75;
constexpr size_t kPartnerSettleWindows = 10; // a second after it first sounds
constexpr size_t kPartnerJudgedWindows = 30; // the co-host lasts until this many are recorded
// A tone that must not sound stays this far under the level it would have.
constexpr double kAbsentBelowDb = 20;

double volumeDb(int percent)
{
    return 20.0 * std::log10(percent / 100.0);
}

// A recording's sound on its own time line (the pictures' times), and how long it is.
std::vector<short> soundOf(const QString& file)
{
    return vxtest::decodeSound(file.toStdString(), true);
}

double secondsOf(const std::vector<short>& sound)
{
    return double(sound.size()) / vxtest::kSoundRate;
}

// The level (dB of full scale) of `hz` as a host's microphone hears it: the default input of the
// host's private sound server, recorded for a few seconds with parec. -120 when nothing was
// recorded.
double microphoneDb(const QString& pulseDir, int hz, QString* error)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PULSE_SERVER", "unix:" + pulseDir + "/native");
    env.insert("PULSE_RUNTIME_PATH", pulseDir + "/runtime");
    env.insert("PULSE_STATE_PATH", pulseDir + "/state");
    env.insert("PULSE_COOKIE", pulseDir + "/cookie");
    QProcess parec;
    parec.setProcessEnvironment(env);
    // A room nobody else listens to at a low latency hands its first blocks over only after a
    // second or two.
    parec.start("timeout", {"5", "parec", "--format=s16le", "--rate=48000", "--channels=1", "--raw",
                            "--latency-msec=20"});
    if (!parec.waitForFinished(15000)) {
        parec.kill();
        parec.waitForFinished(2000);
    }
    const QByteArray bytes = parec.readAllStandardOutput();
    std::vector<short> samples(size_t(bytes.size()) / 2);
    if (!samples.empty())
        memcpy(samples.data(), bytes.constData(), samples.size() * 2);
    const auto windows = vxtest::toneWindows(samples, hz, 0.1, 0.3);
    if (windows.size() < 10 && error)
        *error = "parec on " + pulseDir + " recorded " + QString::number(samples.size()) +
                 " samples: " + QString::fromUtf8(parec.readAllStandardError());
    return vxtest::medianDb(windows);
}

// A tone's 100 ms windows in a stretch of a recording, [from, until) seconds.
std::vector<vxtest::SoundWindow> toneIn(const std::vector<short>& sound, int hz, double from,
                                        double until)
{
    std::vector<vxtest::SoundWindow> windows = vxtest::toneWindows(sound, hz, 0.1, from);
    while (!windows.empty() && windows.back().at + 0.1 > until)
        windows.pop_back();
    return windows;
}

size_t countWindows(const std::vector<vxtest::SoundWindow>& windows,
                    const std::function<bool(double)>& db)
{
    return size_t(std::count_if(windows.begin(), windows.end(),
                                [&](const vxtest::SoundWindow& w) { return db(w.db); }));
}

// A tone that begins during a recording: from `from` seconds on it first sounds at `db` (within
// the tolerance) in three windows in a row; a settling second later its windows up to `until` are
// judged.
struct ToneRun
{
    double startedAt = -1; // -1: not (yet) heard
    size_t good = 0;
    std::vector<vxtest::SoundWindow> judged;
    std::vector<vxtest::SoundWindow> seen; // the last windows looked at, for a message

    bool holds(double share) const { return !judged.empty() && good >= share * judged.size(); }
};

ToneRun toneRun(const std::vector<short>& sound, int hz, double db, double tolerance, double from,
                double until)
{
    ToneRun run;
    const auto windows = toneIn(sound, hz, from, until);
    const auto at = [&](size_t i) { return std::fabs(windows[i].db - db) <= tolerance; };
    size_t start = windows.size();
    for (size_t i = 0; i + 2 < windows.size() && start == windows.size(); ++i)
        if (at(i) && at(i + 1) && at(i + 2))
            start = i;
    if (start == windows.size()) {
        run.seen.assign(windows.end() - long(std::min<size_t>(windows.size(), 30)), windows.end());
        return run;
    }
    run.startedAt = windows[start].at;
    for (size_t i = start + kPartnerSettleWindows; i < windows.size(); ++i) {
        run.judged.push_back(windows[i]);
        run.good += at(i) ? 1 : 0;
    }
    run.seen = run.judged;
    return run;
}

// One host started through the run command.
struct Host
{
    Host(QString identity, QString password, QString programId, int toneHz, QPoint at)
        : identity(std::move(identity)), password(std::move(password)),
          programId(std::move(programId)), toneHz(toneHz), at(at)
    {
    }
    QString identity;
    QString password;
    QString programId;
    int toneHz; // what its microphone hears
    QProcess script;
    QPoint at; // where its windows are put on the screen
    qint64 vxlivePid = 0;
    qint64 liveSinceMs = 0;

    QString window(int width, int height, int timeoutMs)
    {
        return waitWindow(vxlivePid, width, height, timeoutMs, at);
    }

    // A program started by this host's vxlive (0 when none runs).
    qint64 childNamed(const QString& name) const { return childOf(vxlivePid, name); }

    qint64 findVxlive()
    {
        vxlivePid = childOf(script.processId(), "vxlive");
        return vxlivePid;
    }

    // The first child of that process with that name (0 when none).
    static qint64 childOf(qint64 parent, const QString& name)
    {
        return output("pgrep", {"-P", QString::number(parent), "-x", name})
            .split('\n', Qt::SkipEmptyParts)
            .value(0)
            .toLongLong();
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
            for (Host* h : {&host1, &host2}) {
                std::cerr << h->identity.toStdString() << ":\n"
                          << h->script.readAllStandardOutput().toStdString();
                // What vxlive itself and its libobs logged: the step the road stopped at (a
                // click that never arrived, a refused request, a stream that did not connect).
                for (const char* folder : {"logs", "obs_logs"})
                    std::cerr << logEnds(*h, folder, 80).toStdString();
            }
        }
    }

    // The last lines of each log file of one of the host's log folders ("logs": vxlive's own and
    // the hand-off library's; "obs_logs": libobs's).
    QString logEnds(const Host& h, const char* folder, int lines) const
    {
        QString out;
        QDirIterator logs(road() + "/" + h.identity + "-home/config/VXLive/" + folder,
                          {"*.log", "*.txt"}, QDir::Files);
        while (logs.hasNext()) {
            const QString file = logs.next();
            out += "--- the end of " + file + ":\n" + lastLines(readAll(file), lines) + "\n";
        }
        return out;
    }

    // Where a host stands, short enough to come first in a failure's message: the end of its run
    // command's output so far (VXGate's own output goes there too) and of vxlive's log.
    QString trace(Host& h, int lines) const
    {
        // No event loop runs here: what the run command wrote is read in first.
        for (int i = 0; i < 100 && h.script.waitForReadyRead(0); ++i) {
        }
        const QString said = QString::fromUtf8(h.script.peek(h.script.bytesAvailable()));
        return "--- the end of " + h.identity + "'s run command output:\n" +
               lastLines(said, lines) + "\n" + logEnds(h, "logs", lines);
    }

    static QString lastLines(const QString& text, int count)
    {
        const QStringList lines = text.split('\n');
        return lines.mid(std::max(0, int(lines.size()) - count)).join('\n');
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
        env.insert("VX_ROAD_SOUND",
                   "private"); // each host its own test tone, not the machine's sound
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
    Host host1{"host1", "vxdemo1", "20001", 440, {0, 0}};
    Host host2{"host2", "vxdemo2", "20002", 660, {896, 400}};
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
    ASSERT_TRUE(signInWithAccount(host1, signIn1)) << "no main window after the account sign-in\n"
                                                   << trace(host1, 25).toStdString();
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
        // The click starts VXGate, whose page (the platform's) signs host2 in by itself.
        bool gateRan = false;
        const bool signedIn = waitFor(
            [&] {
                gateRan = gateRan || host2.childNamed("VXGate") > 0;
                return !host2.window(1024, 680, 0).isEmpty();
            },
            60000, 250);
        ASSERT_TRUE(signedIn) << "no main window 60 s after the QQ button was clicked; VXGate "
                              << (gateRan ? "ran" : "was never seen running") << "\n"
                              << trace(host2, 25).toStdString();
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
        ASSERT_TRUE(waitFor([&] { return isLive(*h); }, 20000))
            << h->identity.toStdString() << " not live 20 s after its live button was clicked\n"
            << trace(*h, 25).toStdString();
        h->liveSinceMs = QDateTime::currentMSecsSinceEpoch();
    }
    const auto recordingOf = [&](const Host& h) {
        return state() + "/ingest/rec/" + h.programId + ".flv";
    };
    const auto partnerOf = [&](const Host& h) { return &h == &host1 ? kBlue : kOrange; };
    const auto partnerHost = [&](const Host& h) -> const Host& {
        return &h == &host1 ? host2 : host1;
    };

    // A stretch of each host's own picture and sound before the co-host: each recording is waited
    // for until it holds a few seconds of sound after its first (bounded). What it holds then was
    // recorded before the co-host began.
    std::map<const Host*, double> beforeCohost;
    const bool stretch = waitFor(
        [&] {
            bool both = true;
            for (const Host* h : {&host1, &host2}) {
                beforeCohost[h] = secondsOf(soundOf(recordingOf(*h)));
                both = both && beforeCohost[h] >= kFirstSoundSecond + kOwnBeforeSeconds;
            }
            return both;
        },
        30000, 500);
    ASSERT_TRUE(stretch) << "waited 30 s for " << kFirstSoundSecond + kOwnBeforeSeconds
                         << " s of sound in each recording; host1 " << beforeCohost[&host1]
                         << " s, host2 " << beforeCohost[&host2] << " s";
    // The tones as the microphones hear them, the measure of what the recordings carry.
    std::map<const Host*, double> micDb;
    for (const Host* h : {&host1, &host2}) {
        QString error;
        micDb[h] = microphoneDb(road() + "/" + h->identity + "-pulse", h->toneHz, &error);
        ASSERT_GT(micDb[h], -40.0) << h->identity.toStdString() << "'s microphone does not hear "
                                   << h->toneHz << " Hz: " << error.toStdString();
    }

    // The co-host pictures travel through a media server, which the run command starts only in a
    // private network namespace (then the settings name it): wherever one can be made, it must be.
    const bool mediaServer = readAll(road() + "/host1.ini").contains("rtcServerUrl=");
    // The partner's tone as the co-host sound capture puts it into a host's recording.
    const auto partnerDbIn = [&](const Host& h) {
        return micDb[&partnerHost(h)] + volumeDb(kCohostVolumePercent);
    };

    // The platform's command pairs them; the accept event goes over both room connections.
    const qint64 cohostAtMs = QDateTime::currentMSecsSinceEpoch();
    const QString started = platform({"cohost", "start", "host1", "host2"});
    EXPECT_TRUE(started.startsWith("ok co-host 10001-10002")) << started.toStdString();
    const int delivered =
        QRegularExpression("sent to (\\d+) room").match(started).captured(1).toInt();
    EXPECT_EQ(delivered, 2) << "co-host accept event not delivered to both room connections";

    // The co-host lasts until each recording at the ingest has shown the partner's picture for a
    // few seconds without a break, and has carried the partner's voice for a few seconds since
    // (bounded): how soon that happens depends on the machine (a first GStreamer start, a busy
    // CPU), so no fixed wait would do.
    constexpr double kSustainedSeconds = 4.0;
    constexpr int kCohostDeadlineMs = 60000;
    std::map<const Host*, RecordingWatch> watch;
    std::map<const Host*, PartnerSeen> live;
    std::map<const Host*, ToneRun> voice;
    std::map<const Host*, qint64> seenAtMs; // when the test first found it at the ingest
    if (mediaServer) {
        for (const Host* h : {&host1, &host2})
            // The platform saw the host live a little before its first packet reached the
            // ingest: starting a few seconds earlier keeps the co-host start inside the scan.
            watch[h].from = std::max(0.0, (cohostAtMs - h->liveSinceMs) / 1000.0 - 3.0);
        waitFor(
            [&] {
                bool both = true;
                for (const Host* h : {&host1, &host2}) {
                    watch[h].poll(recordingOf(*h));
                    live[h] = partnerIn(watch[h].frames, partnerOf(*h));
                    if (live[h].firstIndex >= 0 && !seenAtMs.count(h))
                        seenAtMs[h] = QDateTime::currentMSecsSinceEpoch();
                    if (live[h].firstIndex >= 0)
                        voice[h] =
                            toneRun(soundOf(recordingOf(*h)), partnerHost(*h).toneHz,
                                    partnerDbIn(*h), kPartnerToleranceDb, live[h].firstSecond, 1e9);
                    both = both && live[h].unbroken() >= kSustainedSeconds &&
                           voice[h].judged.size() >= kPartnerJudgedWindows;
                }
                return both;
            },
            kCohostDeadlineMs, 500);
        for (const Host* h : {&host1, &host2}) {
            EXPECT_GE(live[h].unbroken(), kSustainedSeconds)
                << h->identity.toStdString() << ": waited " << kCohostDeadlineMs / 1000
                << " s for the partner's picture in the co-host area of the recording for "
                << kSustainedSeconds << " s unbroken; " << watch[h].frames.size()
                << " frames read from " << watch[h].from << " s; saw it first at "
                << live[h].firstSecond << " s, unbroken for " << live[h].unbroken()
                << " s, last frame " << live[h].lastSeen << " " << watch[h].error.toStdString();
            EXPECT_GE(voice[h].judged.size(), kPartnerJudgedWindows)
                << h->identity.toStdString() << ": waited " << kCohostDeadlineMs / 1000
                << " s for the partner's " << partnerHost(*h).toneHz << " Hz at " << partnerDbIn(*h)
                << " dB (within " << kPartnerToleranceDb
                << " dB) in the recording after its picture showed at " << live[h].firstSecond
                << " s; first heard at " << voice[h].startedAt << " s; the last windows:\n"
                << vxtest::describe(voice[h].seen);
        }
    } else {
        QThread::sleep(8);
    }
    shot("cohost");
    const QString sessions = platform({"sessions"});
    // What each recording holds now was recorded during the co-host.
    std::map<const Host*, double> cohostUntil;
    for (const Host* h : {&host1, &host2})
        cohostUntil[h] = secondsOf(soundOf(recordingOf(*h)));
    EXPECT_TRUE(platform({"cohost", "stop", "host1"}).startsWith("ok"));
    QThread::sleep(2); // a stretch of the layout without the co-host before stopping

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
    // Each recording shows its host's stand-in; during the co-host the right half shows the
    // other host's picture from its first appearance until the co-host stopped, without a break.
    for (Host* h : {&host1, &host2}) {
        const QString file = recordingOf(*h);
        ASSERT_TRUE(QFileInfo::exists(file)) << file.toStdString();
        const Scan start = scanRecording(file, 2.0, 1, 1.0);
        ASSERT_FALSE(start.frames.isEmpty())
            << file.toStdString() << ": " << start.error.toStdString();
        const auto rgb = colourAt(start.frames.first(), 0.5, 0.2);
        EXPECT_TRUE(near(rgb, partnerOf(*h) == kBlue ? kOrange : kBlue))
            << h->identity.toStdString() << " shows " << describe(start.frames.first(), rgb);
        // Before the co-host the host's own microphone is heard, whole and at its level, and the
        // partner's voice is not.
        {
            const std::vector<short> sound = soundOf(file);
            const auto own = toneIn(sound, h->toneHz, kFirstSoundSecond, beforeCohost[h]);
            const auto other =
                toneIn(sound, partnerHost(*h).toneHz, kFirstSoundSecond, beforeCohost[h]);
            std::cout << h->identity.toStdString() << ": own " << h->toneHz
                      << " Hz before the co-host " << vxtest::medianDb(own) << " dB (microphone "
                      << micDb[h] << " dB), the partner's " << partnerHost(*h).toneHz << " Hz "
                      << vxtest::medianDb(other) << " dB" << std::endl;
            EXPECT_GE(own.size(), size_t(kOwnBeforeSeconds * 10) - 1);
            EXPECT_GE(
                countWindows(
                    own, [&](double db) { return std::fabs(db - micDb[h]) <= kOwnToleranceDb; }),
                kOwnShare * own.size())
                << h->identity.toStdString() << ": own " << h->toneHz << " Hz at " << micDb[h]
                << " dB before the co-host; windows:\n"
                << vxtest::describe(own);
            EXPECT_GE(countWindows(
                          other, [&](double db) { return db < partnerDbIn(*h) - kAbsentBelowDb; }),
                      kOwnShare * other.size())
                << h->identity.toStdString() << ": the partner's " << partnerHost(*h).toneHz
                << " Hz before the co-host; windows:\n"
                << vxtest::describe(other);
        }
        if (!mediaServer)
            continue;
        // The closed recording, over the stretch the co-host was waited for.
        const Scan scan = scanRecording(file, watch[h].from, 4);
        const PartnerSeen seen = partnerIn(scan.frames, partnerOf(*h));
        ASSERT_GE(seen.firstIndex, 0)
            << h->identity.toStdString() << ": the partner's picture "
            << "never shows in the co-host area; " << scan.frames.size() << " frames from "
            << watch[h].from << " s, last " << seen.lastSeen << " " << scan.error.toStdString();
        EXPECT_GT(seen.firstIndex, 0)
            << h->identity.toStdString() << ": the scan began after the partner first showed";
        QStringList breaks;
        for (const QString& b : seen.breaks)
            if (b.section(' ', 0, 0).toDouble() <= live[h].lastSecond)
                breaks << b;
        EXPECT_TRUE(breaks.isEmpty())
            << h->identity.toStdString() << ": the partner's picture first showed at "
            << seen.firstSecond << " s, then frames without it (co-host area): "
            << breaks.mid(0, 8).join("; ").toStdString();
        // What viewers hear: the partner's voice, carried by the engine to this host's speaker and
        // captured from there at the co-host volume, joins the host's own microphone once the
        // partner's picture shows, and lasts while the co-host does.
        const std::vector<short> sound = soundOf(file);
        const double ownDb = micDb[h];
        const double partnerDb = partnerDbIn(*h);
        const int partnerHz = partnerHost(*h).toneHz;
        const ToneRun heard = toneRun(sound, partnerHz, partnerDb, kPartnerToleranceDb,
                                      seen.firstSecond, cohostUntil[h]);
        const auto during = toneIn(sound, h->toneHz, seen.firstSecond, cohostUntil[h]);
        std::cout << h->identity.toStdString() << ": own " << h->toneHz << " Hz during the co-host "
                  << vxtest::medianDb(during) << " dB, the partner's " << partnerHz << " Hz "
                  << vxtest::medianDb(heard.judged) << " dB (expected " << partnerDb
                  << " dB), first heard at " << heard.startedAt << " s, " << heard.good << " of "
                  << heard.judged.size() << " windows at the level" << std::endl;
        EXPECT_GE(heard.judged.size(), kPartnerJudgedWindows)
            << h->identity.toStdString() << ": the partner's " << partnerHz << " Hz at "
            << partnerDb << " dB, from its picture at " << seen.firstSecond << " s until "
            << cohostUntil[h] << " s: first heard at " << heard.startedAt << " s; windows:\n"
            << vxtest::describe(heard.seen);
        if (heard.judged.size() >= kPartnerJudgedWindows) {
            EXPECT_TRUE(heard.holds(kPartnerShare))
                << h->identity.toStdString() << ": the partner's " << partnerHz << " Hz at "
                << partnerDb << " dB in only " << heard.good << " of " << heard.judged.size()
                << " windows from " << heard.startedAt << " s; windows:\n"
                << vxtest::describe(heard.judged);
        }
        EXPECT_GE(countWindows(during,
                               [&](double db) { return std::fabs(db - ownDb) <= kOwnToleranceDb; }),
                  kOwnShare * during.size())
            << h->identity.toStdString() << ": own " << h->toneHz << " Hz at " << ownDb
            << " dB during the co-host; windows:\n"
            << vxtest::describe(during);

        // When the partner's first picture reached the ingest: the recording's last packet was
        // written when the file was last changed. The test's own polls bound it from above.
        const double lastSecond = lastVideoSecond(file);
        if (lastSecond > 0) {
            const qint64 firstAtMs = QFileInfo(file).lastModified().toMSecsSinceEpoch() -
                                     qint64((lastSecond - seen.firstSecond) * 1000);
            std::cout << h->identity.toStdString()
                      << ": co-host start command to the partner's first picture at the ingest: "
                      << firstAtMs - cohostAtMs << " ms (at " << seen.firstSecond
                      << " s of the recording, frames sampled 4 a second); found there by the "
                         "test's polls after "
                      << (seenAtMs.count(h) ? seenAtMs[h] - cohostAtMs : -1) << " ms" << std::endl;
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

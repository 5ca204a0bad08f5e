// The studio's speed goals, each side by side with vxmedia alone doing the same part of the job
// in the same run (no main window, no web API):
//   1. sign-in to the first preview frame: LoginWindow::onLoginSuccess until the main window is
//      shown and its preview shows the scene's watermark; peer: core_init into a plain X window
//      of the preview's size until the same pixel shows;
//   2. live button to the first video packet at a local nginx RTMP ingest (through the scripted
//      web API's get-push-stream and start-live); peer: core_start_stream to the first video
//      packet;
//   3. one status-bar refresh while live; peer: the same six label texts set without sampling;
//   4. CPU while live at 1280x720, 30 fps, x264 1800 kbit/s with the window shown and its preview
//      drawn; peer: vxmedia streaming the same scene without any window, as bench_vxmedia does.
// The scene: a moving 1280x720 test picture at 30 fps (libobs's media source over libavfilter's
// testsrc2) and the watermark.
// Run by hand from a Release build under an X server:
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/benchmarks/bench_studio [seconds]
#include "MediaFixture.h"
#include "ProcCpu.h"
#include "RtmpIngest.h"
#include "TestHttpsServer.h"
#include "TestSettings.h"

#include "AppConfig.h"
#include "AppHost.h"
#include "AppSettings.h"
#include "BleLog.h"
#include "HttpManager.h"
#include "LiveMainWindow.h"
#include "LoginUserInfo.h"
#include "LoginWindow.h"
#include "PathManager.h"
#include "Singleton.h"
#include "StatusBar.h"
#include "StyleSheet.h"
#include "UserInfo.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

using namespace vxtest;
using namespace vxbench;

namespace {

constexpr int kWidth = 1280, kHeight = 720, kFps = 30, kKbps = 1800;
constexpr int kWarmupSeconds = 3;
using Clock = std::chrono::steady_clock;

double ms(Clock::time_point a, Clock::time_point b = Clock::now())
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

void pump(int msTotal)
{
    const auto end = Clock::now() + std::chrono::milliseconds(msTotal);
    while (Clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Runs the event loop until pred() or timeoutMs; true when pred() held.
bool pumpUntil(const std::function<bool()>& pred, int timeoutMs)
{
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (Clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    return true;
}

QByteArray envelope(int code, const QJsonObject& data = {})
{
    QJsonObject o{{"code", code}, {"msg", ""}};
    if (!data.isEmpty())
        o.insert("data", data);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// True once the FLV recording holds a video tag (type 9) after its header.
bool hasVideoPacket(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), {});
    size_t pos = 13; // header (9) and the first previous-tag size (4)
    while (pos + 11 <= b.size()) {
        const size_t size = (size_t(b[pos + 1]) << 16) | (size_t(b[pos + 2]) << 8) | b[pos + 3];
        if (b[pos] == 9 && pos + 11 + size <= b.size())
            return true;
        pos += 11 + size + 4;
    }
    return false;
}

// A point of the watermark in a preview of the given size (canvas fitted).
struct PreviewProbe
{
    int x, y;
    PreviewProbe(int w, int h)
    {
        const double scale = std::min(double(w) / kWidth, double(h) / kHeight);
        const int dx = int((w - kWidth * scale) / 2), dy = int((h - kHeight * scale) / 2);
        // The window places the watermark (100 x 40) at x = width - 150, y = 0.
        x = dx + int((kWidth - 150 + 15) * scale);
        y = dy + int(20 * scale);
    }
    bool shows(Display* dpy, Window wnd) const
    {
        XImage* img = XGetImage(dpy, wnd, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!img)
            return false;
        const unsigned long p = XGetPixel(img, 0, 0);
        XDestroyImage(img);
        const int r = int((p >> 16) & 255), g = int((p >> 8) & 255), b = int(p & 255);
        if (getenv("VX_BENCH_DEBUG"))
            fprintf(stderr, "probe %d,%d: %d %d %d\n", x, y, r, g, b);
        // The watermark's light plate over the black canvas.
        return r > 200 && g > 200 && b > 200;
    }
};

bool addMovingPicture()
{
    if (core_create_new_source("ffmpeg_source", "picture", 1) != 0)
        return false;
    const std::string s = "{\"is_local_file\":false,\"input\":\"testsrc2=size=1280x720:rate=30\","
                          "\"input_format\":\"lavfi\",\"looping\":true}";
    core_set_source_settings("picture", s.c_str(), "");
    core_sceneitem_set_info("picture", VXMEDIA_LAYOUT_FIT);
    return core_set_source_order("watermark", 2);
}

double steadyCpu(int seconds)
{
    const double c0 = processCpu(getpid());
    const auto t0 = Clock::now();
    pump(seconds * 1000);
    return (processCpu(getpid()) - c0) / (ms(t0) / 1000.0);
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(5, atoi(argv[1])) : 20;
    const std::string run = env("VX_RUN_DIR").empty() ? VX_RUN_DIR_DEFAULT : env("VX_RUN_DIR");
    setenv("QT_QPA_PLATFORM", "xcb", 1);

    // A working folder laid out like the run folder; per-user folders in a temporary home.
    static TempDir root;
    const std::string work = root.str("work"), home = root.str("home");
    std::filesystem::create_directories(work + "/plugins");
    std::filesystem::create_directories(home);
    writeFile(work + "/plugin_config/basic.json", basicJson(kWidth, kHeight, kFps, kKbps));
    std::filesystem::create_directory_symlink(run + "/data", work + "/data");
    std::filesystem::create_directory_symlink(run + "/images", work + "/images");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    if (chdir(work.c_str()) != 0)
        return 2;

    QApplication app(argc, argv);
    loadStyleSheet(QString::fromStdString(run + "/style.qss"));
    gLogger->setLogDir(QString::fromStdString(PathManager::getLogDir()));
    gLogger->setFileOutput(true);

    TestHttpsServer server;
    RtmpIngest ingest;
    if (!server.start() || !ingest.start()) {
        fprintf(stderr, "test peers did not start\n");
        _exit(1);
    }
    QTemporaryDir settingsDir;
    writeApiSettings(settingsDir.path(), server);
    AppSettings::reload();
    server.setReply("site/time", 200,
                    envelope(200, {{"time", QDateTime::currentSecsSinceEpoch()}}));
    server.setReply("v1/common/get-url", 200, envelope(200));
    server.setReply("v1/version/client", 200, envelope(200, {{"updateType", "NO"}}));
    server.setReply("v1/common/public-key", 200, envelope(-1));
    server.setReply("v1/room/check-enter-room", 200, envelope(-1));
    server.setReply("v1/program/get-push-stream", 200,
                    envelope(200, {{"source", QString::fromStdString(ingest.url("studio"))}}));
    for (const char* p : {"v1/program/start-live", "v1/program/stop-live",
                          "v1/program/save-live-time", "v1/upload/live-log"})
        server.setReply(p, 200, envelope(200));
    server.setReply("v1/pk/pk-info", 200, envelope(-1240));

    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        fprintf(stderr, "no X display\n");
        _exit(1);
    }
    const std::string plugins = PathManager::getPluginsDir();
    const std::string config = PathManager::getPluginConfigDir();
    const std::string data = PathManager::getDataDir() + "plugins/%module%";
    auto init = [&](void* wnd) {
        return core_init(wnd, plugins.c_str(), data.c_str(), config.c_str(), config.c_str(),
                         PathManager::getObsLogFilePath().c_str(),
                         PathManager::getCrashDir().c_str(), nullptr);
    };

    // ---- peer: vxmedia alone ----
    Window plain = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 720, 540, 0, 0, 0);
    XMapWindow(dpy, plain);
    XSync(dpy, False);
    const PreviewProbe probe(720, 540);
    auto t = Clock::now();
    init(reinterpret_cast<void*>(plain));
    core_create_new_source("watermark", "watermark", 1);
    core_set_source_size("watermark", 100, 40);
    core_set_source_pos("watermark", kWidth - 150, 0);
    pumpUntil([&] { return probe.shows(dpy, plain); }, 20000);
    const double peerFirstFrame = ms(t);

    init(nullptr); // no window at all
    core_create_new_source("watermark", "watermark", 1);
    core_set_source_size("watermark", 100, 40);
    core_set_source_pos("watermark", kWidth - 150, 0);
    addMovingPicture();
    pump(1000);
    t = Clock::now();
    core_start_stream(ingest.url("peer").c_str());
    pumpUntil([&] { return hasVideoPacket(ingest.recording("peer")); }, 20000);
    const double peerFirstPacket = ms(t);
    pump(kWarmupSeconds * 1000);
    const double peerCpu = steadyCpu(seconds);
    core_stop_stream();
    pump(1000);
    XDestroyWindow(dpy, plain);
    XSync(dpy, False);

    // ---- the studio ----
    AppHost host;
    pumpUntil([&] { return host.loginWindow->isVisible(); }, 20000);
    LoginUserInfo user;
    user.userId = "4242";
    user.programId = "p-1";
    user.sessionId = "s-1";
    user.avatar = (server.baseUrl() + "avatar.jpg").toStdString();
    t = Clock::now();
    host.loginWindow->onLoginSuccess(user);
    LiveMainWindow* window = host.liveMainWindow;
    QWidget* preview = window->findChild<QWidget*>("previewWidget");
    pumpUntil([&] { return window->isVisible() && probe.shows(dpy, Window(preview->winId())); },
              20000);
    const double studioFirstFrame = ms(t);

    addMovingPicture();
    pump(1000);
    QPushButton* live = window->findChild<QPushButton*>("liveBtn");
    t = Clock::now();
    live->click();
    pumpUntil([&] { return hasVideoPacket(ingest.recording("studio")); }, 20000);
    const double studioFirstPacket = ms(t);
    pump(kWarmupSeconds * 1000);
    const double studioCpu = steadyCpu(seconds);

    // One status-bar refresh, many times, while live.
    StatusBar* bar = window->statusBar();
    bar->stop();
    constexpr int kRefreshes = 2000;
    std::vector<double> refresh;
    for (int i = 0; i < kRefreshes; ++i) {
        const auto a = Clock::now();
        bar->updateStatusBar();
        refresh.push_back(ms(a));
    }
    QLabel* labels[6];
    const char* names[] = {"cpuLabel",         "fpsLabel",    "rateLabel",
                           "droppedRateLabel", "memoryLabel", "liveTimeLabel"};
    for (int i = 0; i < 6; ++i)
        labels[i] = window->findChild<QLabel*>(names[i]);
    std::vector<double> labelsOnly;
    for (int i = 0; i < kRefreshes; ++i) {
        const auto a = Clock::now();
        for (QLabel* l : labels)
            l->setText(QString::number(i));
        labelsOnly.push_back(ms(a));
    }
    live->click();
    pumpUntil([&] { return window->liveState() == 3; }, 20000);
    std::sort(refresh.begin(), refresh.end());
    std::sort(labelsOnly.begin(), labelsOnly.end());
    auto mean = [](const std::vector<double>& v) {
        double s = 0;
        for (double x : v)
            s += x;
        return s / double(v.size());
    };

    printf("bench_studio: %dx%d at %d fps, x264 %d kbit/s, %d s steady state per side\n", kWidth,
           kHeight, kFps, kKbps, seconds);
    printf("1. sign-in to first preview frame: %.0f ms (goal < 1000); vxmedia alone into a plain "
           "window: %.0f ms\n",
           studioFirstFrame, peerFirstFrame);
    printf("2. live button to first video packet at the ingest: %.0f ms (goal < 1500); "
           "core_start_stream alone: %.0f ms\n",
           studioFirstPacket, peerFirstPacket);
    printf("3. one status-bar refresh: mean %.3f ms, median %.3f ms, p99 %.3f ms (goal < 0.5); "
           "the six label texts alone: mean %.3f ms\n",
           mean(refresh), refresh[refresh.size() / 2], refresh[refresh.size() * 99 / 100],
           mean(labelsOnly));
    printf("4. CPU while live: studio with its window %.1f%% of a core; vxmedia without a window "
           "%.1f%%; ratio %.2f (goal <= 1.2)\n",
           studioCpu * 100, peerCpu * 100, peerCpu > 0 ? studioCpu / peerCpu : 0.0);
    fflush(stdout);
    ingest.stop();
    std::error_code ec;
    std::filesystem::remove_all(ingest.dir.path, ec);
    std::filesystem::remove_all(root.path, ec);
    _exit(0);
}

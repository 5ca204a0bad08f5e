// The live road of the main window against the scripted web API and a local nginx RTMP ingest:
// what the platform receives, what reaches the ingest, what the host sees.
#include "StudioFixture.h"

#include "LiveTimeProcess.h"
#include "MicBroadcast.h"
#include "PrivatePulse.h"
#include "RtmpIngest.h"
#include "SignalDefine.h"
#include "TestEncoder.h"
#include "StatusBar.h"
#include "ThreadWorker.h"
#include "WebApi.h"
#include "PathManager.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>

#include <vxmedia.h>

#include <dirent.h>

#include <cmath>

#include <thread>

using namespace studiotest;
using vxtest::waitUntil;

namespace {

const char* kPush = "v1/program/get-push-stream";
const char* kStart = "v1/program/start-live";
const char* kStop = "v1/program/stop-live";
const char* kSave = "v1/program/save-live-time";
const char* kUpload = "v1/upload/live-log";

int countEntries(const char* folder)
{
    int n = 0;
    if (DIR* d = opendir(folder)) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

int sceneSources()
{
    const char* text = core_get_source_from_scene("obs_normal");
    return text ? QJsonDocument::fromJson(text).object().value("sources_list").toArray().size()
                : -1;
}

class Live : public WindowFixture
{
public:
    void SetUp() override
    {
        WindowFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(ingest.start());
        pushReply(200, ingest.url("k1"));
        server.setReply(kStart, 200, envelope(200));
        server.setReply(kStop, 200, envelope(200));
        server.setReply(kSave, 200, envelope(200));
        server.setReply(kUpload, 200, envelope(200));
        server.setReply("v1/pk/pk-info", 200, envelope(-1240));
        // The scene shows something to encode.
        ASSERT_EQ(core_create_new_source("color_source", "fill", 1), 0);
        core_set_source_settings("fill", "{\"width\":640,\"height\":360,\"color\":4278255360}", "");
    }
    void pushReply(int code, const std::string& url)
    {
        server.setReply(kPush, 200,
                        envelope(code, QJsonObject{{"source", QString::fromStdString(url)}}));
    }
    QStringList paths() const
    {
        QStringList out;
        for (const auto& r : server.requests())
            if (r.path.startsWith("/v1/program") || r.path.startsWith("/v1/upload"))
                out << r.path.mid(1);
        return out;
    }
    bool waitState(int state, int ms = 15000)
    {
        return waitUntil([&] { return window->liveState() == state; }, ms);
    }
    // Start through the button and wait until the ingest records.
    void goLive(const std::string& key = "k1")
    {
        liveBtn()->click();
        ASSERT_TRUE(waitState(1));
        ASSERT_TRUE(waitUntil(
            [&] {
                QFileInfo f(QString::fromStdString(ingest.recording(key)));
                return f.exists() && f.size() > 20000;
            },
            20000))
            << ingest.errorLog();
    }
    void stopLive()
    {
        liveBtn()->click();
        ASSERT_TRUE(waitState(3));
    }

    vxtest::RtmpIngest ingest;
};

TEST_F(Live, GoesLiveToTheIngestShowsFiguresAndStops)
{
    window->show();
    liveBtn()->click();
    EXPECT_FALSE(liveBtn()->isEnabled());
    EXPECT_EQ(liveBtn()->text(), "开始直播...");
    ASSERT_TRUE(waitState(1));
    EXPECT_EQ(liveBtn()->text(), "结束直播");
    EXPECT_TRUE(liveBtn()->isEnabled());
    const QJsonObject start = jsonBody(server.requests(kStart).first());
    EXPECT_EQ(start.value("width").toString(), "640");
    EXPECT_EQ(start.value("height").toString(), "360");

    // The stream reaches the ingest; the status bar shows its real figures and the duration counts.
    const std::string rec = ingest.recording("k1");
    ASSERT_TRUE(
        waitUntil([&] { return QFileInfo(QString::fromStdString(rec)).size() > 50000; }, 20000))
        << ingest.errorLog();
    ASSERT_TRUE(waitUntil(
        [&] {
            window->statusBar()->updateStatusBar();
            return window->statusBar()->lastSample().kbps > 100 &&
                   window->statusBar()->lastSample().fps >= 20 && window->liveDuration() >= 2;
        },
        15000));
    const StatusSample s = window->statusBar()->lastSample();
    EXPECT_EQ(child<QLabel>(window.get(), "rateLabel")->text(),
              QString("码率:%1kb/s").arg(int(s.kbps)));
    EXPECT_EQ(child<QLabel>(window.get(), "fpsLabel")->text(), QString("帧率:%1").arg(s.fps));
    EXPECT_EQ(child<QLabel>(window.get(), "liveTimeLabel")->text(),
              formatLiveTime(window->liveDuration()));
    EXPECT_NE(child<QLabel>(window.get(), "liveTimeLabel")->text(), "00:00:00");

    liveBtn()->click();
    EXPECT_FALSE(liveBtn()->isEnabled());
    EXPECT_EQ(liveBtn()->text(), "停播中...");
    EXPECT_EQ(window->liveDuration(), 0);
    ASSERT_TRUE(waitState(3));
    EXPECT_EQ(liveBtn()->text(), "开始直播");
    // The stop road's three requests travel on connections of their own: their order of arrival
    // is not the order of sending.
    ASSERT_TRUE(waitUntil([&] { return paths().size() == 5; }, 15000))
        << paths().join(' ').toStdString();
    QStringList stopRoad = paths().mid(2);
    stopRoad.sort();
    EXPECT_EQ(paths().mid(0, 2), (QStringList{kPush, kStart}));
    EXPECT_EQ(stopRoad, (QStringList{kSave, kStop, kUpload}));
    const QJsonObject last = jsonBody(server.requests(kSave).last());
    EXPECT_EQ(last.value("stop").toString(), "1");
    EXPECT_GE(last.value("validTime").toString().toInt(), 2);
    // Not closing: the archive stays in the logs folder.
    EXPECT_TRUE(QFile::exists(QString::fromStdString(PathManager::getLogDir()) + "/tmpfile.zip"));

    // What the ingest recorded: H.264 at the set size, and AAC.
    const std::string probe = vxtest::run(
        "timeout 30 ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" +
        rec + "'");
    EXPECT_NE(probe.find("h264,640,360"), std::string::npos) << probe;
    EXPECT_NE(probe.find("aac"), std::string::npos) << probe;
}

// The host's microphone as viewers hear it, from a private sound server's 440 Hz input: the tone
// at its level in every 100 ms window, then about 6 dB lower once the slider is at 50, then
// silence once the mute button is pressed. Nothing in the test creates the microphone.
class LiveMic : public Live
{
protected:
    vxtest::PrivatePulse pulse; // names the sound server before the window starts vxmedia
};

TEST_F(LiveMic, SliderAndMuteAreHeardAtTheIngest)
{
    ASSERT_TRUE(pulse.isReady()) << pulse.logText();
    using vxtest::PrivatePulse;
    const double reference = vxtest::medianDb(
        vxtest::soundWindows(pulse.record(PrivatePulse::kSourceName, 4.5), 0.1, 0.2));
    ASSERT_GT(reference, -30.0);
    auto* slider = child<QSlider>(window.get(), "inputAudioSlider");
    EXPECT_EQ(slider->value(), 100);
    // Live once the broadcast's mix carries the microphone, not only once the microphone
    // delivers: libobs places its sound by timestamps, a little later.
    vxtest::MixMonitor mix;
    ASSERT_TRUE(vxtest::waitForMicrophone(15));
    ASSERT_TRUE(mix.waitForSound(0.5, 15)) << mix.timeline(os_gettime_ns());

    const uint64_t live = os_gettime_ns();
    goLive();
    QTest::qWait(3500);
    slider->setValue(50);
    QTest::qWait(3500);
    child<QPushButton>(window.get(), "audioInputBtn")->click();
    QTest::qWait(3500);
    stopLive();

    const std::vector<vxtest::SoundWindow> windows =
        vxtest::soundWindows(vxtest::recordedSound(ingest.recording("k1")), 0.1, 1.0);
    ASSERT_GE(windows.size(), 60u);
    // Each window is full, half or silent, in that order, with no window out of place but those
    // at the two changes.
    const auto phase = [&](const vxtest::SoundWindow& w) {
        if (std::fabs(w.hz - PrivatePulse::kSourceHz) <= PrivatePulse::kSourceHz * 0.03) {
            if (std::fabs(w.db - reference) <= 1.5)
                return 0;
            if (std::fabs(w.db - (reference - 6.02)) <= 1.5)
                return 1;
        }
        return w.db < -60.0 ? 2 : -1;
    };
    int counts[3] = {0, 0, 0}, current = 0, misplaced = 0;
    for (const auto& w : windows) {
        const int p = phase(w);
        if (p >= current) {
            current = p;
            ++counts[p];
        } else {
            ++misplaced;
        }
    }
    const std::string seen =
        vxtest::describe(windows) + "the mix, from the click on live:\n" + mix.timeline(live);
    EXPECT_LE(misplaced, 4) << "reference " << reference << " dB\n" << seen;
    EXPECT_GE(counts[0], 15) << seen;
    EXPECT_GE(counts[1], 25) << seen;
    EXPECT_GE(counts[2], 25) << seen;
}

TEST_F(Live, ProgrammeLeftLiveIsStoppedFirstThenStarted)
{
    pushReply(-1133, "");
    server.setDelayedReply(kStop, 300, 200, envelope(200));
    liveBtn()->click();
    ASSERT_TRUE(waitUntil([&] { return !server.requests(kStop).isEmpty(); }, 10000));
    pushReply(200, ingest.url("k1"));
    EXPECT_EQ(liveBtn()->text(), "开始直播...");
    ASSERT_TRUE(waitState(1));
    EXPECT_EQ(paths().mid(0, 4), (QStringList{kPush, kStop, kPush, kStart}));
    stopLive();
}

TEST_F(Live, ProgrammeLeftLiveThatCannotBeStoppedEndsInANotice)
{
    pushReply(-1133, "");
    server.setReply(kStop, 200, envelope(31, {}, "busy"));
    liveBtn()->click();
    ASSERT_TRUE(waitUntil([&] { return !noticeLine(1).isEmpty(); }, 10000));
    EXPECT_EQ(noticeLine(1), "节目已开播,停播失败");
    EXPECT_EQ(noticeLine(2), "code=31,msg=busy");
    EXPECT_EQ(window->liveState(), 3);
    EXPECT_TRUE(liveBtn()->isEnabled());
}

// The clock rejection waits on a timer: the interface keeps running, and the request is sent
// again half a second later, with no notice and no start.
TEST_F(Live, ClockRejectionAsksAgainAfterHalfASecondWithoutBlocking)
{
    pushReply(-12, "");
    QElapsedTimer clock;
    clock.start();
    liveBtn()->click();
    ASSERT_TRUE(waitUntil([&] { return !server.requests(kPush).isEmpty(); }, 10000));
    pushReply(200, ingest.url("k1"));
    // Timers of the interface thread keep firing during the wait.
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(20);
    ASSERT_TRUE(waitUntil([&] { return server.requests(kPush).size() == 2; }, 10000));
    const qint64 between = clock.elapsed();
    EXPECT_GE(between, 500);
    EXPECT_GE(ticks, 10);
    EXPECT_EQ(noticeLine(1), "");
    ASSERT_TRUE(waitState(1));
    EXPECT_EQ(server.requests(kStart).size(), 1);
    stopLive();
}

struct FailCase
{
    const char* name;
    std::function<void(vxtest::TestHttpsServer&, Live&)> script;
    const char* line1;
    const char* line2;
};

void PrintTo(const FailCase& c, std::ostream* os)
{
    *os << c.name;
}

class LiveFails : public Live, public ::testing::WithParamInterface<FailCase>
{
};

// Failures and bad replies of the peer end in their notice and the idle state, the button usable.
TEST_P(LiveFails, EndInTheNoticeAndIdle)
{
    GetParam().script(server, *this);
    liveBtn()->click();
    ASSERT_TRUE(waitUntil([&] { return !noticeLine(1).isEmpty(); }, 20000));
    EXPECT_EQ(noticeLine(1), QString::fromUtf8(GetParam().line1));
    if (GetParam().line2) {
        EXPECT_EQ(noticeLine(2), QString::fromUtf8(GetParam().line2));
    }
    ASSERT_TRUE(waitState(3));
    EXPECT_TRUE(liveBtn()->isEnabled());
    EXPECT_EQ(liveBtn()->text(), "开始直播");
}

INSTANTIATE_TEST_SUITE_P(
    Replies, LiveFails,
    ::testing::Values(
        FailCase{"pushNetwork", [](auto& s, auto&) { s.setReply(kPush, 502, "bad gateway"); },
                 "获取流地址失败,code=-10001", "请检查网络"},
        FailCase{"pushNotJson", [](auto& s, auto&) { s.setReply(kPush, 200, "<html>"); },
                 "获取流地址失败,code=-10000", ""},
        FailCase{"pushRefused",
                 [](auto& s, auto&) { s.setReply(kPush, 200, envelope(-3, {}, "无权限")); },
                 "获取流地址失败,code=-3", "无权限"},
        FailCase{"startFails",
                 [](auto& s, auto&) { s.setReply(kStart, 200, envelope(500, {}, "x")); },
                 "开播失败", "code=500,msg=x"},
        FailCase{"startNotJson", [](auto& s, auto&) { s.setReply(kStart, 200, "oops"); },
                 "开播失败", "code=-10000,msg="},
        FailCase{"pushWithoutData", [](auto& s, auto&) { s.setReply(kPush, 200, envelope(200)); },
                 "流地址异常", nullptr},
        FailCase{"pushNotAnAddress", [](auto&, auto& t) { t.pushReply(200, "live-k"); },
                 "流地址异常", nullptr},
        FailCase{"pushNotRtmp",
                 [](auto&, auto& t) { t.pushReply(200, "http://127.0.0.1:9/live/k"); },
                 "连接服务器异常,请检查网络!", nullptr},
        FailCase{"ingestRefuses",
                 [](auto&, auto& t) {
                     t.pushReply(200, "rtmp://127.0.0.1:" + std::to_string(vxtest::freePort()) +
                                          "/live/k");
                 },
                 "连接服务器异常,请检查网络!", nullptr},
        // The chosen encoder cannot open (a hardware encoder without its device): the broadcast
        // ends at once with the encoder's reason, instead of staying live with nothing sent.
        FailCase{"encoderCannotOpen",
                 [](auto&, auto&) {
                     vxtest::TestEncoder::registerType("vxtest_broken_h264", "h264", false);
                     ASSERT_TRUE(set_stream_output_video_encoder("vxtest_broken_h264"));
                 },
                 "推流失败,code=-8", vxtest::TestEncoder::kNoDevice}),
    [](const auto& info) { return std::string(info.param.name); });

// The ingest goes away and comes back: reconnect events, and the broadcast goes on.
TEST_F(Live, IngestThatComesBackReconnects)
{
    QStringList events;
    QObject::connect(gSignalDefine, &SignalDefine::obsCallbackSignal, window.get(),
                     [&](ObsStreamCallbackInfo e) { events << QString::fromStdString(e.cbName); });
    goLive();
    ingest.stop();
    ASSERT_TRUE(waitUntil([&] { return events.contains("OBSOutputReconnect"); }, 20000));
    ASSERT_TRUE(ingest.start());
    ASSERT_TRUE(waitUntil([&] { return events.contains("OBSOutputReconnectSuccess"); }, 30000));
    EXPECT_EQ(window->liveState(), 1);
    EXPECT_EQ(noticeLine(1), "");
    stopLive();
}

// The ingest goes away for good. vxmedia retries 20 times with libobs's growing delays (many
// minutes) before it reports the lost connection; that last report is handed to the media-event
// hub here as vxmedia would make it, after the real reconnect attempts have begun.
TEST_F(Live, IngestThatStaysAwayEndsTheBroadcastWithItsNotice)
{
    QStringList events;
    QObject::connect(gSignalDefine, &SignalDefine::obsCallbackSignal, window.get(),
                     [&](ObsStreamCallbackInfo e) { events << QString::fromStdString(e.cbName); });
    goLive();
    ingest.stop();
    ASSERT_TRUE(waitUntil([&] { return events.count("OBSOutputReconnect") >= 2; }, 30000));
    EXPECT_EQ(window->liveState(), 1);
    std::thread([] { obsCoreCallback("OBSStopStreaming", -5, "Disconnected"); }).join();
    ASSERT_TRUE(waitUntil([&] { return !noticeLine(1).isEmpty(); }, 10000));
    EXPECT_EQ(noticeLine(1), "与服务器断开连接，请检查网络!");
    EXPECT_EQ(noticeLine(2), "Disconnected");
    ASSERT_TRUE(waitState(3));
    ASSERT_TRUE(waitUntil(
        [&] {
            return !server.requests(kUpload).isEmpty() && !server.requests(kStop).isEmpty() &&
                   !server.requests(kSave).isEmpty();
        },
        15000));
    EXPECT_EQ(jsonBody(server.requests(kSave).last()).value("stop").toString(), "1");
}

// A failure of a stream already over (idle) starts no new broadcast.
TEST_F(Live, StreamFailureWhileIdleStartsNothing)
{
    obsCoreCallback("OBSStopStreaming", -5, "late");
    QTest::qWait(200);
    EXPECT_EQ(window->liveState(), 3);
    EXPECT_TRUE(server.requests(kPush).isEmpty());
    EXPECT_EQ(noticeLine(1), "");
}

// The hard stop (reporter): idle at once, stream stopped, stop-live sent without waiting.
TEST_F(Live, HardStopReturnsToIdleAtOnce)
{
    goLive();
    window->stopLiveHard();
    EXPECT_EQ(window->liveState(), 3);
    EXPECT_EQ(liveBtn()->text(), "开始直播");
    ASSERT_TRUE(waitUntil([&] { return !server.requests(kStop).isEmpty(); }, 10000));
    EXPECT_TRUE(server.requests(kUpload).isEmpty());
}

// The reporter's own end of a broadcast reaches the real window: the platform's answer to the
// live-time report ends the broadcast as the hard stop does, with the code's notice.
struct ReporterEnd
{
    const char* name;
    int code;
    int replies; // reports answered with the code before the broadcast ends
    const char* notice;
};

void PrintTo(const ReporterEnd& c, std::ostream* os)
{
    *os << c.name;
}

class LiveReporterEnds : public Live, public ::testing::WithParamInterface<ReporterEnd>
{
};

TEST_P(LiveReporterEnds, TheBroadcastEndsAndTheHostIsTold)
{
    const ReporterEnd& c = GetParam();
    QList<ObsStreamCallbackInfo> events;
    QObject::connect(gSignalDefine, &SignalDefine::obsCallbackSignal, window.get(),
                     [&](ObsStreamCallbackInfo e) { events << e; });
    goLive();
    server.setReply(kSave, 200, envelope(c.code, {}, "m"));
    // The report period is the product's 15 s: each report is sent here as its timer would (a
    // report of the timer itself on a slow machine counts the same).
    const int before = server.requests(kSave).size();
    auto answered = [&] { return server.requests(kSave).size() - before; };
    while (answered() < c.replies) {
        ASSERT_EQ(window->liveState(), 1) << "ended early, after " << answered() << " replies";
        const int sent = server.requests(kSave).size();
        window->liveTimeProcess()->onTimeout();
        ASSERT_TRUE(waitUntil([&] { return server.requests(kSave).size() > sent; }, 10000));
        ASSERT_TRUE(waitUntil([] { return manager()->inFlightCount() == 0; }, 10000));
    }
    ASSERT_TRUE(waitState(3, 5000)) << "state " << window->liveState();
    EXPECT_EQ(liveBtn()->text(), "开始直播");
    EXPECT_TRUE(liveBtn()->isEnabled());
    EXPECT_EQ(noticeLine(1), QString::fromUtf8(c.notice));
    EXPECT_FALSE(window->liveTimeProcess()->isReporting());
    // The stream stops at the media library and the platform is told, without a final report.
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const ObsStreamCallbackInfo& e : events)
                if (e.cbName == "OBSStopStreaming" && e.code == 0)
                    return true;
            return false;
        },
        15000))
        << events.size() << " stream events";
    ASSERT_TRUE(waitUntil([&] { return server.requests(kStop).size() == 1; }, 10000));
    EXPECT_EQ(answered(), c.replies);
    EXPECT_TRUE(server.requests(kUpload).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, LiveReporterEnds,
    ::testing::Values(ReporterEnd{"signedOut", -17, 1, "用户未登录,请登录后重新开播"},
                      ReporterEnd{"programmeOver", -1135, 1, "节目已停播,请重新开播!"},
                      ReporterEnd{"fourFailures", 500, 4, "提交时长失败，请检查网络!"}),
    [](const auto& info) { return std::string(info.param.name); });

// Ten broadcasts in one process leave as many threads, descriptors and scene sources as before.
TEST_F(Live, TenCyclesLeaveNoThreadsDescriptorsOrSourcesBehind)
{
    // Process-wide helpers live from their first use on: the worker thread, and Qt's network
    // threads and connections of the first request.
    ThreadWorker::getInstance();
    WebApi::getPkInfo(nullptr);
    ASSERT_TRUE(waitUntil([] { return manager()->inFlightCount() == 0; }, 10000));
    QTest::qWait(500);
    const int threads = countEntries("/proc/self/task");
    const int fds = countEntries("/proc/self/fd");
    const int sources = sceneSources();
    for (int i = 0; i < 10; ++i) {
        // Each broadcast really reaches the ingest before it is stopped.
        const std::string key = "cycle" + std::to_string(i);
        pushReply(200, ingest.url(key));
        goLive(key);
        stopLive();
    }
    ASSERT_TRUE(waitUntil([] { return manager()->inFlightCount() == 0; }, 10000));
    // Threads and connections wind down once libobs has finished the last stop (the encoder
    // drains first, slowly on a loaded machine). Fewer is fine: Qt's pooled helper threads end
    // after 30 idle seconds.
    EXPECT_TRUE(waitUntil([&] { return countEntries("/proc/self/task") <= threads; }, 40000))
        << countEntries("/proc/self/task") << " threads, " << threads << " before";
    // (Fewer is fine: the peer may close a kept-alive connection in between.)
    EXPECT_TRUE(waitUntil([&] { return countEntries("/proc/self/fd") <= fds; }, 10000))
        << countEntries("/proc/self/fd") << " descriptors, " << fds << " before";
    EXPECT_EQ(sceneSources(), sources);
}

} // namespace

// The real-time engine through a Janus of the test's own: set-up rules, channel membership,
// picture exchange within a process and across processes, failures of the server, and
// members that misbehave.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's run time: the bytes its allocator has handed out and not taken back (GCC
// installs no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "JanusTestEnvironment.h"
#include "PeerProcess.h"
#include "RogueMember.h"
#include "rtcengine/RtcEngine.h"

using namespace agora;
using namespace std::chrono_literals;

namespace {

const char* kAppId = "0123456789abcdef0123456789ABCDEF";
// Flat colours survive VP8 within a few steps.
constexpr int kTolerance = 4;

bool near(int a, int b)
{
    return std::abs(a - b) <= kTolerance;
}

struct Seen
{
    int width = 0, height = 0, y = 0, u = 0, v = 0, count = 0;
};

// Records events and pictures; waits are bounded.
class Recorder : public rtc::IRtcEngineEventHandler, public media::IVideoFrameObserver
{
public:
    explicit Recorder(int luma) : mLuma(luma) {}

    void onJoinChannelSuccess(const char*, rtc::user_id_t uid, int) override
    {
        note("joined " + std::to_string(uid));
    }
    void onUserJoined(rtc::user_id_t uid, int) override { note("user " + std::to_string(uid)); }
    void onUserOffline(rtc::user_id_t uid, int reason) override
    {
        note("offline " + std::to_string(uid) + " " + std::to_string(reason));
    }
    void onLeaveChannel(const rtc::RtcStats&) override { note("left"); }
    void onError(int err, const char*) override { note("error " + std::to_string(err)); }
    void onConnectionLost() override { note("lost"); }
    void onWarning(int warn, const char*) override { note("warn " + std::to_string(warn)); }
    void onConnectionInterrupted() override { note("interrupted"); }
    void onRejoinChannelSuccess(const char*, rtc::user_id_t uid, int) override
    {
        note("rejoined " + std::to_string(uid));
    }

    bool onCaptureVideoFrame(VideoFrame& frame) override
    {
        callbacks++;
        captures++;
        const size_t cw = (frame.width + 1) / 2, ch = (frame.height + 1) / 2;
        memset(frame.yBuffer, mLuma, static_cast<size_t>(frame.width) * frame.height);
        memset(frame.uBuffer, 0x30, cw * ch);
        memset(frame.vBuffer, 0xC0, cw * ch);
        frame.yStride = frame.width;
        frame.uStride = frame.vStride = static_cast<int>(cw);
        return sending.load();
    }
    bool onRenderVideoFrame(unsigned int uid, VideoFrame& frame) override
    {
        callbacks++;
        const auto* y = static_cast<unsigned char*>(frame.yBuffer);
        const auto* u = static_cast<unsigned char*>(frame.uBuffer);
        const auto* v = static_cast<unsigned char*>(frame.vBuffer);
        // Samples from the middle, away from the codec's edges.
        const int cx = frame.width / 2, cy = frame.height / 2;
        std::lock_guard<std::mutex> lock(mMutex);
        Seen& seen = mPictures[uid];
        seen.width = frame.width;
        seen.height = frame.height;
        seen.y = y[static_cast<size_t>(cy) * frame.yStride + cx];
        seen.u = u[static_cast<size_t>(cy / 2) * frame.uStride + cx / 2];
        seen.v = v[static_cast<size_t>(cy / 2) * frame.vStride + cx / 2];
        seen.count++;
        mChanged.notify_all();
        return true;
    }

    // The waits are bounded by a clock; their bound covers a process's first media on a busy
    // machine (GStreamer's start, the DTLS key, ICE on a loaded loopback). A failure says what
    // was waited for and what was seen. from: only events after that mark count.
    ::testing::AssertionResult waitFor(const std::string& line,
                                       std::chrono::milliseconds timeout = kWait, size_t from = 0)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        if (mChanged.wait_for(lock, timeout, [&] {
                return std::find(mOrder.begin() + std::min(from, mOrder.size()), mOrder.end(),
                                 line) != mOrder.end();
            })) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << "waited " << timeout.count() << " ms for \"" << line << "\"; " << sawLocked();
    }
    bool seen(const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& line : mLines) {
            if (line.compare(0, prefix.size(), prefix) == 0) {
                return true;
            }
        }
        return false;
    }
    // A picture of uid with the given size and (within the tolerance) colour.
    ::testing::AssertionResult waitForPicture(unsigned uid, int width, int height, int y, int u,
                                              int v, std::chrono::milliseconds timeout = kWait)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        if (mChanged.wait_for(lock, timeout, [&] {
                auto it = mPictures.find(uid);
                return it != mPictures.end() && it->second.width == width &&
                       it->second.height == height && near(it->second.y, y) &&
                       near(it->second.u, u) && near(it->second.v, v);
            })) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << "waited " << timeout.count() << " ms for a picture of " << uid << " at " << width
               << "x" << height << " YUV " << y << "," << u << "," << v << "; " << sawLocked();
    }
    ::testing::AssertionResult waitForPictures(unsigned uid, int count,
                                               std::chrono::milliseconds timeout = kWait)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        if (mChanged.wait_for(lock, timeout, [&] { return mPictures[uid].count >= count; })) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "waited " << timeout.count() << " ms for " << count
                                             << " pictures of " << uid << "; " << sawLocked();
    }
    int pictures(unsigned uid)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mPictures.find(uid);
        return it == mPictures.end() ? 0 : it->second.count;
    }
    int count(const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        int n = 0;
        for (const auto& line : mLines) {
            n += line.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        }
        return n;
    }
    Seen last(unsigned uid)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mPictures[uid];
    }
    // The connection events (interrupted, lost, rejoined) in the order they came, one text;
    // from: only those after that mark.
    std::string connectionEvents(size_t from = 0)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return connectionEventsLocked(from);
    }
    // The number of events so far, for waits and connectionEvents that start after it.
    size_t mark()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mOrder.size();
    }
    // Waits (bounded) until no interruption is in progress: a busy machine's stall may have
    // interrupted the session, and its recovery must be over before a test breaks something.
    ::testing::AssertionResult waitUntilConnected(std::chrono::milliseconds timeout = kWait)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        if (mChanged.wait_for(lock, timeout, [&] {
                const std::string events = connectionEventsLocked(0);
                const size_t last = events.rfind(", ");
                return events.empty() ||
                       events.compare(last == std::string::npos ? 0 : last + 2, 8, "rejoined") == 0;
            })) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "waited " << timeout.count()
                                             << " ms for the session to come back; " << sawLocked();
    }

    // Every event line in the order it came, each with its time since the recorder was made.
    std::string eventLog()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return eventLogLocked();
    }

    std::atomic<bool> sending{true};
    std::atomic<int> captures{0};
    std::atomic<int> callbacks{0};

    static constexpr std::chrono::milliseconds kWait = 45000ms;

private:
    // With the lock held.
    std::string connectionEventsLocked(size_t from) const
    {
        std::string events;
        for (size_t i = from; i < mOrder.size(); ++i) {
            const std::string& line = mOrder[i];
            if (line == "interrupted" || line == "lost" || line.compare(0, 8, "rejoined") == 0) {
                events += (events.empty() ? "" : ", ") + line;
            }
        }
        return events;
    }
    std::string eventLogLocked() const
    {
        std::string log;
        for (size_t i = 0; i < mOrder.size(); ++i) {
            log += " [+" + std::to_string(mTimes[i]) + " ms " + mOrder[i] + "]";
        }
        return log.empty() ? " none" : log;
    }
    // The events and last pictures so far (with the lock held).
    std::string sawLocked() const
    {
        std::string text = "saw events:" + eventLogLocked();
        for (const auto& [uid, seen] : mPictures) {
            text += "; " + std::to_string(seen.count) + " pictures of " + std::to_string(uid) +
                    ", the last " + std::to_string(seen.width) + "x" + std::to_string(seen.height) +
                    " YUV " + std::to_string(seen.y) + "," + std::to_string(seen.u) + "," +
                    std::to_string(seen.v);
        }
        return text;
    }

    void note(const std::string& line)
    {
        callbacks++;
        const long at = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - mMade)
                                              .count());
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.insert(line);
        mOrder.push_back(line);
        mTimes.push_back(at);
        mChanged.notify_all();
    }

    int mLuma;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::set<std::string> mLines;
    std::vector<std::string> mOrder;
    std::vector<long> mTimes;
    const std::chrono::steady_clock::time_point mMade = std::chrono::steady_clock::now();
    std::map<unsigned, Seen> mPictures;
};

// Engines are released (waiting for their threads) before the recorders they call go: declare
// the Engine after its Recorder.
struct ReleaseEngine
{
    void operator()(rtc::IRtcEngine* engine) const { engine->release(true); }
};
using Engine = std::unique_ptr<rtc::IRtcEngine, ReleaseEngine>;

// An engine set up the way the co-host plug-in does it.
Engine startEngine(Recorder& recorder, int width = 512, int height = 576,
                   const std::string& url = JanusTestEnvironment::get().url(),
                   const char* appId = kAppId)
{
    Engine engine(createAgoraRtcEngine());
    rtc::RtcEngineContext context;
    context.eventHandler = &recorder;
    context.appId = appId;
    context.serverUrl = url.c_str();
    EXPECT_EQ(engine->initialize(context), 0);
    void* media = nullptr;
    EXPECT_EQ(engine->queryInterface(rtc::AGORA_IID_MEDIA_ENGINE, &media), 0);
    void* parameters = nullptr;
    EXPECT_EQ(engine->queryInterface(rtc::AGORA_IID_RTC_ENGINE_PARAMETER, &parameters), 0);
    static_cast<media::IMediaEngine*>(media)->registerVideoFrameObserver(&recorder);
    EXPECT_EQ(static_cast<rtc::IRtcEngineParameter*>(parameters)
                  ->setParameters("{\"che.video.local.camera_index\":1024}"),
              0);
    static_cast<rtc::IRtcEngineParameter*>(parameters)->release();
    static_cast<media::IMediaEngine*>(media)->release();
    EXPECT_EQ(engine->enableVideo(), 0);
    EXPECT_EQ(engine->setChannelProfile(0), 0);
    EXPECT_EQ(engine->enableAudio(), 0);
    EXPECT_EQ(engine->setVideoProfile(width, height, 15, 1100), 0);
    return engine;
}

// An engine with only its handler, server and secret set, as in the server's failure cases;
// result is what initialize returned.
Engine bareEngine(Recorder& recorder, const std::string& url, const char* secret, int& result)
{
    Engine engine(createAgoraRtcEngine());
    rtc::RtcEngineContext context;
    context.eventHandler = &recorder;
    context.appId = kAppId;
    context.serverUrl = url.c_str();
    context.serverSecret = secret;
    result = engine->initialize(context);
    return engine;
}

// The engine's member joins channel as uid and is told it is in.
::testing::AssertionResult joined(rtc::IRtcEngine& engine, Recorder& recorder, const char* channel,
                                  unsigned uid)
{
    const int result = engine.joinChannel("", channel, "", uid);
    if (result != 0) {
        return ::testing::AssertionFailure()
               << "joinChannel(" << channel << ", " << uid << ") returned " << result;
    }
    if (!recorder.waitFor("joined " + std::to_string(uid))) {
        return ::testing::AssertionFailure() << uid << " was not told it joined " << channel;
    }
    return ::testing::AssertionSuccess();
}

// A joins channel as uid 1 and B as uid 2; then each shows the other's flat picture (the luma
// its recorder paints, the chroma every recorder paints) at the engines' 512 x 576.
::testing::AssertionResult joinedAndSeeEachOther(rtc::IRtcEngine& engineA, Recorder& a, int lumaA,
                                                 rtc::IRtcEngine& engineB, Recorder& b, int lumaB,
                                                 const char* channel)
{
    auto result = joined(engineA, a, channel, 1);
    if (result) {
        result = joined(engineB, b, channel, 2);
    }
    if (result && !a.waitForPicture(2, 512, 576, lumaB, 0x30, 0xC0)) {
        result = ::testing::AssertionFailure() << "1 saw no picture of 2 in " << channel;
    }
    if (result && !b.waitForPicture(1, 512, 576, lumaA, 0x30, 0xC0)) {
        result = ::testing::AssertionFailure() << "2 saw no picture of 1 in " << channel;
    }
    return result;
}

// A peer's "render <uid> <w> <h> <y> <u> <v>" line with the colour within the tolerance.
bool peerSawPicture(PeerProcess& peer, unsigned uid, int y, int u, int v, int timeoutMs = 20000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const std::string prefix = "render " + std::to_string(uid) + " 512 576 ";
    while (std::chrono::steady_clock::now() < deadline) {
        std::string line;
        const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              deadline - std::chrono::steady_clock::now())
                                              .count());
        if (!peer.waitFor(prefix, left > 0 ? left : 1, &line)) {
            return false;
        }
        int py = 0, pu = 0, pv = 0;
        if (sscanf(line.c_str() + prefix.size(), "%d %d %d", &py, &pu, &pv) == 3 && near(py, y) &&
            near(pu, u) && near(pv, v)) {
            return true;
        }
    }
    return false;
}

// Resident memory of this process in kB.
long residentKb()
{
    FILE* file = fopen("/proc/self/status", "r");
    long kb = 0;
    char line[256];
    while (file && fgets(line, sizeof(line), file)) {
        if (sscanf(line, "VmRSS: %ld kB", &kb) == 1) {
            break;
        }
    }
    if (file) {
        fclose(file);
    }
    return kb;
}

class RtcEngineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(JanusTestEnvironment::get().ready()) << JanusTestEnvironment::get().why();
    }
    std::string url() const { return JanusTestEnvironment::get().url(); }
};

} // namespace

TEST(RtcAppId, OnlyThirtyTwoHexDigitsAreValid)
{
    struct
    {
        const char* id;
        bool valid;
    } cases[] = {
        {"0123456789abcdef0123456789abcdef", true},
        {"0123456789ABCDEF0123456789ABCDEF", true},
        {"0123456789abcdef0123456789abcde", false},   // 31
        {"0123456789abcdef0123456789abcdef0", false}, // 33
        {"0123456789abcdef0123456789abcdeg", false},
        // The characters just outside each range of hex digits, first, inside and last.
        {"/123456789abcdef0123456789abcdef", false},
        {"0123456789abcdef:123456789abcdef", false},
        {"0123456789abcdef0123456789abcde@", false},
        {"G123456789abcdef0123456789abcdef", false},
        {"0123456789abcdef`123456789abcdef", false},
        {"0123456789abcdef0123456789abcdeG", false},
        {" 123456789abcdef0123456789abcdef", false},
        {"0123456789abcdef0123456789abcd\xc3\xa9", false}, // 32 bytes, 31 characters
        {"", false},
        {nullptr, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rtc::isValidAppId(c.id), c.valid) << (c.id ? c.id : "(null)");
    }
}

TEST_F(RtcEngineTest, RefusesWorkBeforeAValidInitialise)
{
    struct
    {
        const char* appId;
        const char* url;
        int result;
    } cases[] = {
        {"not-an-app-id", "ws://127.0.0.1:8188", rtc::ERR_INVALID_APP_ID},
        // The engine refuses what the check refuses, wherever the odd character stands.
        {"G123456789abcdef0123456789abcdef", "ws://127.0.0.1:8188", rtc::ERR_INVALID_APP_ID},
        {"0123456789abcdef:123456789abcdef", "ws://127.0.0.1:8188", rtc::ERR_INVALID_APP_ID},
        {"0123456789abcdef0123456789abcdeg", "ws://127.0.0.1:8188", rtc::ERR_INVALID_APP_ID},
        {kAppId, nullptr, rtc::ERR_INVALID_ARGUMENT},
        {kAppId, "", rtc::ERR_INVALID_ARGUMENT},
        {kAppId, "http://127.0.0.1:8088/janus", rtc::ERR_INVALID_ARGUMENT},
    };
    for (const auto& c : cases) {
        Engine engine(createAgoraRtcEngine());
        rtc::RtcEngineContext context;
        context.appId = c.appId;
        context.serverUrl = c.url;
        EXPECT_EQ(engine->initialize(context), c.result) << (c.url ? c.url : "(null)");
        void* media = reinterpret_cast<void*>(1);
        EXPECT_EQ(engine->queryInterface(rtc::AGORA_IID_MEDIA_ENGINE, &media),
                  rtc::ERR_NOT_INITIALIZED);
        EXPECT_EQ(media, nullptr);
        EXPECT_EQ(engine->joinChannel("", "room", "", 7), rtc::ERR_NOT_INITIALIZED);
        engine.reset();
    }
}

TEST_F(RtcEngineTest, RejectsBadChannelNamesAndASecondJoin)
{
    Recorder recorder(0x40);
    Engine engine = startEngine(recorder);
    EXPECT_EQ(engine->joinChannel("", "", "", 1), rtc::ERR_INVALID_CHANNEL_NAME);
    EXPECT_EQ(engine->joinChannel("", std::string(65, 'a').c_str(), "", 1),
              rtc::ERR_INVALID_CHANNEL_NAME);
    EXPECT_EQ(engine->joinChannel("", "line\nbreak", "", 1), rtc::ERR_INVALID_CHANNEL_NAME);
    EXPECT_TRUE(joined(*engine, recorder, "room", 1));
    EXPECT_EQ(engine->joinChannel("", "room", "", 1), rtc::ERR_JOIN_CHANNEL_REJECTED);
    engine->leaveChannel();
    EXPECT_TRUE(recorder.waitFor("left"));
    // After leaving, the same uid can join again at once.
    EXPECT_EQ(engine->joinChannel("", "room", "", 1), 0);
    EXPECT_FALSE(recorder.seen("error"));
    engine.reset();
}

TEST_F(RtcEngineTest, TwoEnginesInOneChannelExchangePictures)
{
    Recorder a(0x40), b(0x90);
    Engine engineA = startEngine(a);
    Engine engineB = startEngine(b);
    ASSERT_EQ(engineA->joinChannel("", "pk-1", "", 1001), 0);
    ASSERT_EQ(engineB->joinChannel("", "pk-1", "", 1002), 0);
    EXPECT_TRUE(a.waitFor("user 1002"));
    EXPECT_TRUE(b.waitFor("user 1001"));
    EXPECT_TRUE(a.waitForPicture(1002, 512, 576, 0x90, 0x30, 0xC0));
    EXPECT_TRUE(b.waitForPicture(1001, 512, 576, 0x40, 0x30, 0xC0));

    engineB->leaveChannel();
    EXPECT_TRUE(a.waitFor("offline 1002 0")); // left on purpose
    engineA.reset();
    engineB.reset();
}

TEST_F(RtcEngineTest, OddPictureSizesTravelWhole)
{
    Recorder a(0x21), b(0x82);
    Engine engineA = startEngine(a, 331, 257);
    Engine engineB = startEngine(b, 64, 48);
    ASSERT_EQ(engineA->joinChannel("", "odd", "", 1), 0);
    ASSERT_EQ(engineB->joinChannel("", "odd", "", 2), 0);
    EXPECT_TRUE(b.waitForPicture(1, 331, 257, 0x21, 0x30, 0xC0));
    EXPECT_TRUE(a.waitForPicture(2, 64, 48, 0x82, 0x30, 0xC0));
    engineA.reset();
    engineB.reset();
}

TEST_F(RtcEngineTest, ChannelsAndAppIdsKeepApart)
{
    Recorder a(0x40), b(0x90), c(0x70);
    Engine engineA = startEngine(a);
    Engine engineB = startEngine(b);
    Engine engineC = startEngine(c, 512, 576, url(), "ffffffffffffffffffffffffffffffff");
    ASSERT_TRUE(joined(*engineA, a, "room-a", 1));
    ASSERT_TRUE(joined(*engineB, b, "room-b", 2));
    ASSERT_TRUE(joined(*engineC, c, "room-a", 3)); // same name, other app id
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(a.seen("user"));
    EXPECT_FALSE(b.seen("user"));
    EXPECT_FALSE(c.seen("user"));
    EXPECT_EQ(a.pictures(3), 0);
    engineA.reset();
    engineB.reset();
    engineC.reset();
}

TEST_F(RtcEngineTest, EnginesInTwoProcessesSeeEachOther)
{
    Recorder a(0x40);
    Engine engine = startEngine(a);
    ASSERT_TRUE(joined(*engine, a, "pk-x", 11));
    PeerProcess peer(url(), kAppId, "pk-x", 22, 0xB0);
    ASSERT_TRUE(peer.running());
    EXPECT_TRUE(peer.waitFor("joined 22", 20000));
    EXPECT_TRUE(peer.waitFor("user 11", 20000));
    EXPECT_TRUE(peerSawPicture(peer, 11, 0x40, 0x30, 0xC0));
    EXPECT_TRUE(a.waitFor("user 22"));
    EXPECT_TRUE(a.waitForPicture(22, 512, 576, 0xB0, 0x60, 0xA0));
    peer.stop();
    EXPECT_TRUE(a.waitFor("offline 22 0"));
    engine.reset();
}

TEST_F(RtcEngineTest, AKilledMemberIsReportedOfflineWithinSecondsAndMayComeBack)
{
    Recorder a(0x40);
    Engine engine = startEngine(a);
    ASSERT_TRUE(joined(*engine, a, "pk-y", 11));
    {
        PeerProcess peer(url(), kAppId, "pk-y", 22, 0xB0);
        ASSERT_TRUE(peer.waitFor("user 11", 20000));
        EXPECT_TRUE(a.waitForPicture(22, 512, 576, 0xB0, 0x60, 0xA0));
        peer.kill();
    }
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_TRUE(a.waitFor("offline 22 0", 5000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 3s);
    // The dead member's uid is free again.
    PeerProcess again(url(), kAppId, "pk-y", 22, 0xB4);
    EXPECT_TRUE(again.waitFor("joined 22", 20000));
    EXPECT_TRUE(a.waitForPicture(22, 512, 576, 0xB4, 0x60, 0xA0));
    engine.reset();
}

TEST_F(RtcEngineTest, AThirdMemberSeesBoth)
{
    Recorder a(0x40);
    Engine engine = startEngine(a);
    ASSERT_TRUE(joined(*engine, a, "pk-3", 11));
    PeerProcess b(url(), kAppId, "pk-3", 22, 0x80);
    ASSERT_TRUE(b.waitFor("user 11", 20000));
    PeerProcess c(url(), kAppId, "pk-3", 33, 0xC0);
    EXPECT_TRUE(c.waitFor("user 11", 20000));
    EXPECT_TRUE(c.waitFor("user 22", 20000));
    EXPECT_TRUE(peerSawPicture(c, 11, 0x40, 0x30, 0xC0));
    EXPECT_TRUE(peerSawPicture(c, 22, 0x80, 0x60, 0xA0));
    EXPECT_TRUE(peerSawPicture(b, 33, 0xC0, 0x60, 0xA0));
    EXPECT_TRUE(a.waitForPicture(33, 512, 576, 0xC0, 0x60, 0xA0));
    EXPECT_TRUE(a.waitForPicture(22, 512, 576, 0x80, 0x60, 0xA0));
    engine.reset();
}

TEST_F(RtcEngineTest, ALiveUidCannotJoinTwice)
{
    Recorder a(0x40), b(0x50);
    Engine engineA = startEngine(a);
    Engine engineB = startEngine(b);
    ASSERT_TRUE(joined(*engineA, a, "same", 5));
    EXPECT_EQ(engineB->joinChannel("", "same", "", 5), 0);
    EXPECT_TRUE(b.waitFor("error " + std::to_string(rtc::ERR_JOIN_CHANNEL_REJECTED)));
    EXPECT_FALSE(b.seen("joined"));
    // After a failed join the engine may join again.
    EXPECT_TRUE(joined(*engineB, b, "same", 6));
    EXPECT_TRUE(a.waitFor("user 6"));
    engineA.reset();
    engineB.reset();
}

TEST_F(RtcEngineTest, AServerThatIsDownOrRefusesFailsTheJoinInBoundedTime)
{
    vxtest::JanusServer locked;
    std::string why;
    ASSERT_TRUE(locked.start(&why, 8190, "right-secret")) << why;
    // With the right secret the server lets a member in. It joins first: the process's one-time
    // media set-up (GStreamer's start, the DTLS key; seconds on a busy machine, long done when
    // the co-host plug-in joins) is then behind the failures timed below.
    Recorder ok(0x40);
    int initialised = -1;
    Engine engine = bareEngine(ok, locked.url(), "right-secret", initialised);
    ASSERT_EQ(initialised, 0);
    EXPECT_TRUE(joined(*engine, ok, "room", 1));
    struct
    {
        std::string url;
        const char* secret;
        int error;
    } cases[] = {
        {"ws://127.0.0.1:8199", "", rtc::ERR_NET_DOWN},                 // nothing listens
        {locked.url(), "wrong-secret", rtc::ERR_JOIN_CHANNEL_REJECTED}, // refused
        {"ws://127.0.0.1:8190/not-janus", "", rtc::ERR_JOIN_CHANNEL_REJECTED},
    };
    for (const auto& c : cases) {
        Recorder a(0x40);
        Engine failing = bareEngine(a, c.url, c.secret, initialised);
        ASSERT_EQ(initialised, 0);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(failing->joinChannel("", "room", "", 1), 0);
        EXPECT_TRUE(a.waitFor("error " + std::to_string(c.error), 8000ms)) << c.url;
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count(),
                  7000)
            << c.url;
        EXPECT_FALSE(a.seen("joined")) << c.url;
        failing.reset();
    }
    // The server going away interrupts the connection, and after the engine's bounded time
    // (10 s) it is reported lost; the engine keeps trying to come back.
    ASSERT_TRUE(ok.waitUntilConnected());
    const size_t killed = ok.mark();
    locked.kill();
    EXPECT_TRUE(ok.waitFor("interrupted", 5000ms, killed));
    EXPECT_TRUE(ok.waitFor("lost", Recorder::kWait, killed));
    EXPECT_EQ(ok.connectionEvents(killed), "interrupted, lost") << "events:" << ok.eventLog();
    EXPECT_FALSE(ok.seen("error")) << "events:" << ok.eventLog();
    engine.reset();
}

// ---- losing the server or the network, and coming back ---------------------------------------

// Short recovery periods for the engines a test makes (read when they join): first retry after
// 100 ms, at most 500 ms apart, lost after 1.5 s, a silent stream noticed after 1.2 s.
class RecoveryTest : public RtcEngineTest
{
protected:
    void SetUp() override
    {
        RtcEngineTest::SetUp();
        setenv("VXRTC_RECOVERY_MS", "100,500,1500,1200", 1);
    }
    void TearDown() override
    {
        unsetenv("VXRTC_RECOVERY_MS");
        unsetenv("VXRTC_REMOTE_REPORT_DELAY_MS");
    }

    // The connection events since the mark from are one of the expected texts, each ending in
    // the rejoin, followed by nothing but short stalls ("interrupted, rejoined <uid>", never
    // lost): after coming back, a busy machine's first pictures may stay away longer than the
    // short stall period above.
    static ::testing::AssertionResult cameBack(Recorder& recorder, size_t from, unsigned uid,
                                               const std::vector<std::string>& expected)
    {
        const std::string rejoined = "rejoined " + std::to_string(uid);
        const std::string events = recorder.connectionEvents(from);
        for (const std::string& start : expected) {
            if (events.compare(0, start.size(), start) != 0) {
                continue;
            }
            std::string rest = events.substr(start.size());
            const std::string stall = ", interrupted, " + rejoined;
            while (rest.compare(0, stall.size(), stall) == 0) {
                rest.erase(0, stall.size());
            }
            if (rest.empty()) {
                return ::testing::AssertionSuccess();
            }
        }
        return ::testing::AssertionFailure()
               << "connection events \"" << events << "\"; all:" << recorder.eventLog();
    }

    // Waits (bounded) for count more pictures of uid at the recorder; the milliseconds until the
    // first of them, or -1.
    static long newPicturesAfter(Recorder& recorder, unsigned uid, int count,
                                 std::chrono::milliseconds timeout = 15000ms)
    {
        const auto from = std::chrono::steady_clock::now();
        const int before = recorder.pictures(uid);
        if (!recorder.waitForPictures(uid, before + 1, timeout)) {
            return -1;
        }
        const long first = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - from)
                                                 .count());
        return recorder.waitForPictures(uid, before + count, timeout) ? first : -1;
    }
};

TEST_F(RecoveryTest, AServerThatDiesAndComesBackCarriesTheCohostAgain)
{
    vxtest::JanusServer server;
    std::string why;
    ASSERT_TRUE(server.start(&why, 8191)) << why;
    Recorder a(0x40), b(0x90);
    Engine engineA = startEngine(a, 512, 576, server.url());
    Engine engineB = startEngine(b, 512, 576, server.url());
    ASSERT_TRUE(joinedAndSeeEachOther(*engineA, a, 0x40, *engineB, b, 0x90, "pk-back"));
    // The short stall period may have interrupted a session on a busy machine: the events
    // counted are those after the server's end.
    ASSERT_TRUE(a.waitUntilConnected());
    ASSERT_TRUE(b.waitUntilConnected());
    const size_t killedA = a.mark(), killedB = b.mark();

    server.kill();
    EXPECT_TRUE(a.waitFor("interrupted", 5000ms, killedA));
    EXPECT_TRUE(b.waitFor("interrupted", 5000ms, killedB));
    EXPECT_TRUE(a.waitFor("lost", 5000ms, killedA))
        << "not reported lost 1.5 s after the interruption";
    // The co-host plug-in joins again when the camera changes: while coming back that is taken
    // (and tried at once), another channel is not.
    EXPECT_EQ(engineA->joinChannel("", "pk-back", "", 1), 0);
    EXPECT_EQ(engineA->joinChannel("", "pk-other", "", 1), rtc::ERR_JOIN_CHANNEL_REJECTED);
    ASSERT_TRUE(server.start(&why, 8191)) << why;
    const long backA = newPicturesAfter(a, 2, 10);
    const long backB = newPicturesAfter(b, 1, 10);
    EXPECT_GE(backA, 0) << "1 never saw 2 again after the server came back";
    EXPECT_GE(backB, 0) << "2 never saw 1 again after the server came back";
    EXPECT_TRUE(a.waitForPicture(2, 512, 576, 0x90, 0x30, 0xC0));
    EXPECT_TRUE(a.waitFor("rejoined 1", 10000ms, killedA));
    EXPECT_TRUE(b.waitFor("rejoined 2", 10000ms, killedB));
    EXPECT_TRUE(a.waitUntilConnected());
    EXPECT_TRUE(b.waitUntilConnected());
    EXPECT_TRUE(cameBack(a, killedA, 1, {"interrupted, lost, rejoined 1"}));
    EXPECT_TRUE(cameBack(b, killedB, 2, {"interrupted, lost, rejoined 2"}));
    EXPECT_FALSE(a.seen("error")) << "events:" << a.eventLog();
    EXPECT_EQ(engineA->joinChannel("", "pk-back", "", 1), rtc::ERR_JOIN_CHANNEL_REJECTED)
        << "a second join while in the channel";
    printf("figure: server back to the partner's picture: %ld ms and %ld ms\n", backA, backB);
    engineA.reset();
    engineB.reset();
}

TEST_F(RecoveryTest, ANetworkDownForThreeSecondsComesBack)
{
    Recorder a(0x40), b(0x90);
    Engine engineA = startEngine(a);
    Engine engineB = startEngine(b);
    ASSERT_TRUE(joinedAndSeeEachOther(*engineA, a, 0x40, *engineB, b, 0x90, "pk-link"));
    ASSERT_TRUE(a.waitUntilConnected());
    ASSERT_TRUE(b.waitUntilConnected());
    const size_t downA = a.mark(), downB = b.mark();

    // The private network's one ICE link: every picture travels over it.
    ASSERT_EQ(system("ip link set vxice0 down"), 0);
    std::this_thread::sleep_for(3000ms);
    ASSERT_EQ(system("ip link set vxice0 up"), 0);
    const long backA = newPicturesAfter(a, 2, 10);
    const long backB = newPicturesAfter(b, 1, 10);
    EXPECT_GE(backA, 0) << "1 never saw 2 again after the network came back";
    EXPECT_GE(backB, 0) << "2 never saw 1 again after the network came back";
    // Pictures stopped for 3 s: each engine noticed (interrupted) and came back (rejoined).
    EXPECT_TRUE(a.waitFor("rejoined 1", 10000ms, downA));
    EXPECT_TRUE(b.waitFor("rejoined 2", 10000ms, downB));
    EXPECT_TRUE(a.waitUntilConnected());
    EXPECT_TRUE(b.waitUntilConnected());
    EXPECT_TRUE(
        cameBack(a, downA, 1, {"interrupted, rejoined 1", "interrupted, lost, rejoined 1"}));
    EXPECT_TRUE(
        cameBack(b, downB, 2, {"interrupted, rejoined 2", "interrupted, lost, rejoined 2"}));
    printf("figure: network back to the partner's picture: %ld ms and %ld ms\n", backA, backB);
    engineA.reset();
    engineB.reset();
}

namespace {

// The subscriptions to the member feed that the test Janus holds: its Admin API's session and
// handle ids of each VideoRoom subscriber handle whose stream comes from feed.
std::vector<std::pair<uint64_t, uint64_t>> subscriptionsTo(uint64_t feed)
{
    const vxtest::JanusServer& janus = JanusTestEnvironment::get().janus;
    std::vector<std::pair<uint64_t, uint64_t>> found;
    Json::Value request;
    request["janus"] = "list_sessions";
    const Json::Value sessions = janus.admin(request);
    for (const Json::Value& session : sessions["sessions"]) {
        request = Json::Value();
        request["janus"] = "list_handles";
        request["session_id"] = session;
        const Json::Value handles = janus.admin(request)["handles"];
        for (const Json::Value& handle : handles) {
            request["janus"] = "handle_info";
            request["handle_id"] = handle;
            const Json::Value info = janus.admin(request)["info"]["plugin_specific"];
            if (info["type"].asString() != "subscriber") {
                continue;
            }
            for (const Json::Value& stream : info["streams"]) {
                if (stream["feed_id"].isUInt64() && stream["feed_id"].asUInt64() == feed) {
                    found.emplace_back(session.asUInt64(), handle.asUInt64());
                    break;
                }
            }
        }
    }
    return found;
}

} // namespace

// The server hangs up one side's receiving connection (as a failed connection would end): that
// side reports the interruption, makes the subscription again and reports the rejoin, and the
// partner's picture is back; the other side goes on as before.
// On a busy machine the server may report a connection up before the session has taken in the
// answer that made it. Here each session learns of an applied description 1.5 s late, longer than
// a connection on this machine takes to come up: the connections stay and nothing is interrupted
// (a session that forgot the early report remade its sending connection once the stall period had
// passed, and again after each remake, every few seconds).
TEST_F(RecoveryTest, AConnectionUpBeforeItsAnswerIsTakenStaysUp)
{
    // A stall is noticed after 3 s here, so that a busy machine's short ones pass unnoticed.
    setenv("VXRTC_RECOVERY_MS", "100,500,1500,3000", 1);
    setenv("VXRTC_REMOTE_REPORT_DELAY_MS", "1500", 1);
    Recorder a(0x40), b(0x90);
    Engine engineA = startEngine(a);
    Engine engineB = startEngine(b);
    ASSERT_TRUE(joinedAndSeeEachOther(*engineA, a, 0x40, *engineB, b, 0x90, "pk-early-up"));
    // Each sending connection is judged 3 s after the late report, 4.5 s after its answer.
    EXPECT_FALSE(a.waitFor("interrupted", 8000ms)) << "events:" << a.eventLog();
    EXPECT_FALSE(b.waitFor("interrupted", 1000ms)) << "events:" << b.eventLog();
    EXPECT_GE(newPicturesAfter(a, 2, 30), 0) << a.eventLog();
    EXPECT_GE(newPicturesAfter(b, 1, 30), 0) << b.eventLog();
    engineA.reset();
    engineB.reset();
}

TEST_F(RecoveryTest, AReceivingConnectionHungUpComesBack)
{
    Recorder a(0x40), b(0x90);
    Engine engineA = startEngine(a);
    Engine engineB = startEngine(b);
    ASSERT_TRUE(joinedAndSeeEachOther(*engineA, a, 0x40, *engineB, b, 0x90, "pk-recv"));
    ASSERT_TRUE(a.waitUntilConnected());
    ASSERT_TRUE(b.waitUntilConnected());
    // A's subscription to B's pictures: the one handle of the room on feed 2.
    const auto before = subscriptionsTo(2);
    ASSERT_EQ(before.size(), 1u) << "subscriptions to 2 in the server";
    const size_t hungUpA = a.mark();
    const int picturesB = b.pictures(1);

    Json::Value hangup;
    hangup["janus"] = "hangup_webrtc";
    hangup["session_id"] = Json::UInt64(before[0].first);
    hangup["handle_id"] = Json::UInt64(before[0].second);
    const auto hungUp = std::chrono::steady_clock::now();
    const Json::Value answer = JanusTestEnvironment::get().janus.admin(hangup);
    ASSERT_EQ(answer["janus"].asString(), "success") << answer;

    ASSERT_TRUE(a.waitFor("interrupted", 5000ms, hungUpA));
    ASSERT_TRUE(a.waitFor("rejoined 1", 15000ms, hungUpA));
    const long back = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - hungUp)
                                            .count());
    // Pictures after the rejoin came over the new subscription: B's colour, at B's size.
    EXPECT_GE(newPicturesAfter(a, 2, 10), 0) << "1 saw no picture of 2 after the rejoin";
    EXPECT_TRUE(a.waitForPicture(2, 512, 576, 0x90, 0x30, 0xC0));
    EXPECT_TRUE(a.waitUntilConnected());
    // The hang-up's events come first, in order (a new connection's DTLS handshake on a busy
    // machine may outlast the short lost period); a busy machine's own stalls may follow.
    const std::string events = a.connectionEvents(hungUpA);
    EXPECT_TRUE(events.rfind("interrupted, rejoined 1", 0) == 0 ||
                events.rfind("interrupted, lost, rejoined 1", 0) == 0)
        << "connection events \"" << events << "\"; all:" << a.eventLog();
    const auto after = subscriptionsTo(2);
    ASSERT_EQ(after.size(), 1u) << "subscriptions to 2 in the server after the rejoin";
    EXPECT_NE(after[0].second, before[0].second) << "the hung-up handle is still in use";
    EXPECT_EQ(after[0].first, before[0].first) << "A's session was made again";
    // B lost nothing: A is still in the channel, and A's pictures kept coming (a busy machine's
    // stalls of B's own come and go).
    EXPECT_TRUE(b.waitForPictures(1, picturesB + 15));
    EXPECT_FALSE(b.seen("offline 1")) << "events:" << b.eventLog();
    EXPECT_TRUE(b.waitUntilConnected());
    EXPECT_FALSE(a.seen("offline 2")) << "events:" << a.eventLog();
    EXPECT_FALSE(a.seen("error")) << "events:" << a.eventLog();
    printf("figure: receiving connection hung up to the rejoin: %ld ms\n", back);
    engineA.reset();
    engineB.reset();
}

// The co-host plug-in releases the engine while holding the lock its capture callback takes;
// an asynchronous release must not wait for that callback.
TEST_F(RtcEngineTest, AsyncReleaseDoesNotWaitForABlockedCallback)
{
    struct Blocking : Recorder
    {
        Blocking() : Recorder(0x40) {}
        bool onCaptureVideoFrame(VideoFrame& frame) override
        {
            entered = true;
            std::lock_guard<std::mutex> lock(*gate);
            return Recorder::onCaptureVideoFrame(frame);
        }
        std::mutex* gate = nullptr;
        std::atomic<bool> entered{false};
    };
    // An asynchronous release names no moment after which the engine's threads are done with
    // the handler, so it (and the mutex it takes) outlive the test.
    Blocking& blocking = *new Blocking;
    std::mutex& gate = *new std::mutex;
    blocking.gate = &gate;
    Engine engine = startEngine(blocking);
    std::unique_lock<std::mutex> hold(gate);
    ASSERT_EQ(engine->joinChannel("", "room", "", 1), 0);
    for (int i = 0; i < 1000 && !blocking.entered; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(blocking.entered.load());
    void* media = nullptr;
    engine->queryInterface(rtc::AGORA_IID_MEDIA_ENGINE, &media);
    static_cast<media::IMediaEngine*>(media)->registerVideoFrameObserver(nullptr);
    engine->leaveChannel();
    engine.release()->release(
        false); // returns although the capture thread is stuck in the callback
    const int before = blocking.captures.load();
    hold.unlock();
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(blocking.captures.load(), before + 1); // no new capture after unregistering
}

// Once release(false) returns, neither events nor pictures reach the handler and observer,
// although the other member keeps sending and then leaves.
TEST_F(RtcEngineTest, NoCallbackAfterAnAsyncReleaseReturns)
{
    Recorder a(0x40), b(0x90);
    Engine engineA = startEngine(a);
    Engine engineB = startEngine(b);
    ASSERT_TRUE(joinedAndSeeEachOther(*engineA, a, 0x40, *engineB, b, 0x90, "pk-r"));
    engineA.release()->release(false); // no leave first: the engine's own leave must not call back
    const int after = a.callbacks.load();
    std::this_thread::sleep_for(1000ms);
    engineB->leaveChannel();
    std::this_thread::sleep_for(500ms);
    // One callback may have passed the gate just before release closed it.
    EXPECT_LE(a.callbacks.load(), after + 1);
    EXPECT_FALSE(a.seen("left"));
    engineB.reset();
}

// ---- members that are not to be trusted -----------------------------------------------------

// A member's id is the one the server bound to its connection: another connection cannot
// claim it, and what a member calls itself changes nothing.
TEST_F(RtcEngineTest, AMemberCannotSpeakAsAnother)
{
    Recorder a(0x40), b(0x90);
    Engine engineA = startEngine(a);
    Engine engineB = startEngine(b);
    ASSERT_TRUE(joinedAndSeeEachOther(*engineA, a, 0x40, *engineB, b, 0x90, "pk-id"));

    RogueMember rogue;
    ASSERT_TRUE(rogue.connect(url()));
    const uint64_t first = rogue.attach();
    ASSERT_NE(first, 0u);
    EXPECT_EQ(rogue.join(first, kAppId, "pk-id", 2), 436); // B's id is taken
    const uint64_t second = rogue.attach();
    EXPECT_EQ(rogue.join(second, kAppId, "pk-id", 3, "2"), 0); // calls itself "2"
    EXPECT_TRUE(a.waitFor("user 3"));
    rogue.close(); // its departure is its own, not B's
    EXPECT_TRUE(a.waitFor("offline 3 0"));
    EXPECT_TRUE(a.waitForPictures(2, a.pictures(2) + 5)); // B's pictures keep coming
    EXPECT_FALSE(a.seen("offline 2"));
    engineA.reset();
    engineB.reset();
}

// A member's keyframes declare the picture size the decoder allocates for; sizes beyond the
// engine's limit are never decoded, so such a member costs no memory.
TEST_F(RtcEngineTest, AMemberDeclaringHugePicturesCostsNoMemory)
{
    Recorder a(0x40);
    Engine engine = startEngine(a);
    ASSERT_TRUE(joined(*engine, a, "pk-big", 1));

    std::atomic<bool> inflate{true};
    RogueMember rogue;
    ASSERT_TRUE(rogue.connect(url()));
    const uint64_t handle = rogue.attach();
    ASSERT_EQ(rogue.join(handle, kAppId, "pk-big", 66), 0);
    ASSERT_TRUE(rogue.publish(handle, [&](std::vector<uint8_t>& frame) {
        // Keyframe header: 14-bit width and height after the start code; 16000 x 16000
        // would be about 384 MB per decoded picture.
        if (inflate && frame.size() >= 10 && (frame[0] & 1) == 0) {
            frame[6] = 16000 & 0xff;
            frame[7] = 16000 >> 8;
            frame[8] = 16000 & 0xff;
            frame[9] = 16000 >> 8;
        }
    }));
    ASSERT_TRUE(a.waitFor("user 66"));
    const long before = residentKb();
    std::this_thread::sleep_for(4000ms);
    EXPECT_EQ(a.pictures(66), 0);
    EXPECT_LT(residentKb() - before, 64 * 1024) << "kB taken while the member sent 4 s";
    // The same member with honest pictures is shown: the path itself works.
    inflate = false;
    EXPECT_TRUE(a.waitForPicture(66, 64, 64, 0x7e, 0x80, 0x80, 8000ms));
    engine.reset();
}

namespace {

// Memory this process holds, in kB: its resident memory; under AddressSanitizer, whose
// quarantine keeps freed memory resident for a while, what its allocator has handed out and
// not taken back.
long heldKb()
{
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    return residentKb();
#endif
}

} // namespace

// A member whose frame never ends (no packet carries the marker bit, and hardly any starts a
// frame) makes the receiving side hold no more than its bound on a member's encoded
// frame, however much the member sends: the rest is dropped. The partner's pictures keep coming
// meanwhile, and the member is shown again once it sends whole frames.
TEST_F(RtcEngineTest, AFrameWithoutEndCostsBoundedMemory)
{
    Recorder a(0x40), b(0x90);
    Engine engineA = startEngine(a);
    Engine engineB = startEngine(b);
    ASSERT_TRUE(joinedAndSeeEachOther(*engineA, a, 0x40, *engineB, b, 0x90, "pk-endless"));

    // Its frames padded to kFrameBytes, 60 a second in packets of 8000 bytes: first whole (the
    // memory such traffic takes anyway, backlogs of a busy machine included), then without their
    // ends. One packet in kStartEvery bytes starts a frame, so that a receiver that lost a
    // packet (and with it the frame being gathered) starts gathering again.
    enum Mode
    {
        kHonest,
        kPadded,
        kEndless
    };
    constexpr size_t kFrameBytes = 96 * 1024;
    constexpr uint64_t kStartEvery = 16ull << 20;
    constexpr uint64_t kGathered = 12ull << 20;
    std::atomic<int> mode{kHonest};
    std::atomic<uint64_t> lastStart{~0ull}; // in units of kStartEvery
    std::atomic<uint64_t> padded{0}, flooded{0};
    RogueMember rogue;
    ASSERT_TRUE(rogue.connect(url()));
    const uint64_t handle = rogue.attach();
    ASSERT_EQ(rogue.join(handle, kAppId, "pk-endless", 66), 0);
    ASSERT_TRUE(rogue.publish(
        handle,
        [&](std::vector<uint8_t>& frame) {
            if (mode != kHonest) {
                frame.resize(kFrameBytes, 0x5a);
            }
        },
        [&](bool& marker, uint8_t* payload, size_t size) {
            if (mode == kPadded) {
                padded += size;
            }
            if (mode != kEndless || size == 0) {
                return;
            }
            marker = false;
            const bool start = (payload[0] & 0x17) == 0x10; // S bit, partition 0
            const uint64_t part = flooded.load() / kStartEvery;
            if (start && lastStart.exchange(part) == part) {
                payload[0] &= ~0x10;
            }
            flooded += size;
        },
        60, 8000));
    // Its honest pictures are shown: the path itself works.
    ASSERT_TRUE(a.waitForPicture(66, 64, 64, 0x7e, 0x80, 0x80));
    mode = kPadded;
    ASSERT_TRUE(a.waitForPictures(66, a.pictures(66) + 120));
    ASSERT_TRUE(a.waitUntilConnected());

    // The memory held once the member has sent kGathered bytes past its second start from now
    // (bounded: a busy machine sends slower), the least of the last second, as a busy machine's
    // backlogs come and go (a frame without end only grows); the seconds it took.
    auto heldAfterSending = [&](std::atomic<uint64_t>& bytes, long* held) {
        const auto start = std::chrono::steady_clock::now();
        const uint64_t until = (bytes.load() / kStartEvery + 2) * kStartEvery + kGathered;
        std::vector<std::pair<std::chrono::steady_clock::time_point, long>> samples;
        do {
            samples.emplace_back(std::chrono::steady_clock::now(), heldKb());
            std::this_thread::sleep_for(50ms);
        } while (bytes.load() < until && std::chrono::steady_clock::now() < start + 60s);
        EXPECT_GE(bytes.load(), until) << "the member sent too slowly to tell";
        const auto end = std::chrono::steady_clock::now();
        *held = samples.back().second;
        for (const auto& [at, kb] : samples) {
            if (end - at <= 1s) {
                *held = std::min(*held, kb);
            }
        }
        return std::chrono::duration<double>(end - start).count();
    };
    long control = 0, held = 0;
    heldAfterSending(padded, &control);
    const int partnerBefore = a.pictures(2);
    mode = kEndless;
    // Pictures on their way when it began (a busy machine's backlog) are shown; then none.
    int rogueFlooding = a.pictures(66);
    for (int quiet = 0, i = 0; quiet < 10 && i < 100; ++i) {
        std::this_thread::sleep_for(100ms);
        const int now = a.pictures(66);
        quiet = now == rogueFlooding ? quiet + 1 : 0;
        rogueFlooding = now;
    }
    const double seconds = heldAfterSending(flooded, &held);
    const uint64_t sent = flooded.load();
    const int partnerDuring = a.pictures(2) - partnerBefore;
    const int rogueDuring = a.pictures(66) - rogueFlooding;
    mode = kHonest;
    printf("figure: %llu MiB without a frame's end in %.1f s; then held %ld kB more than after "
           "as much in whole frames\n",
           static_cast<unsigned long long>(sent >> 20), seconds, held - control);
    // One bounded frame (1 MiB) per receiving engine (A and B) and a few packets' worth; without
    // the bound each would hold the 12 MiB gathered since the last start. Under AddressSanitizer
    // the figure is its allocator's live bytes, which what a loaded machine keeps queued moves by
    // megabytes more (8.6 MiB seen at a load of 30; 15.6 MiB without the bound, idle).
#if defined(__SANITIZE_ADDRESS__)
    constexpr long kHeldLimitKb = 12 * 1024;
#else
    constexpr long kHeldLimitKb = 8 * 1024;
#endif
    EXPECT_LT(held - control, kHeldLimitKb)
        << "kB held while the member sent " << (sent >> 20) << " MiB without a frame's end";
    EXPECT_EQ(rogueDuring, 0) << "pictures of the member while its frame had no end";
    // The partner's 15 pictures a second went on (loaded machines get some slack).
    EXPECT_GE(partnerDuring, static_cast<int>(seconds * 15 * 0.4))
        << "pictures of 2 in " << seconds << " s";
    EXPECT_TRUE(a.waitForPicture(2, 512, 576, 0x90, 0x30, 0xC0));
    // Whole frames again: the member is shown again.
    EXPECT_TRUE(a.waitForPictures(66, a.pictures(66) + 5));
    EXPECT_TRUE(a.waitForPicture(66, 64, 64, 0x7e, 0x80, 0x80));
    EXPECT_FALSE(a.seen("offline 66")) << "events:" << a.eventLog();
    EXPECT_FALSE(a.seen("offline 2")) << "events:" << a.eventLog();
    rogue.close();
    engineA.reset();
    engineB.reset();
}

// The room is closed to whoever lacks its PIN: such a member is refused by the server and never
// becomes a member for the engine.
TEST_F(RtcEngineTest, AMemberWithoutTheRoomPinIsRefused)
{
    Recorder a(0x40);
    Engine engine = startEngine(a);
    ASSERT_TRUE(joined(*engine, a, "pk-pin", 1));
    RogueMember rogue;
    ASSERT_TRUE(rogue.connect(url()));
    const int refused = rogue.join(rogue.attach(), kAppId, "pk-pin", 68, "", false);
    EXPECT_NE(refused, 0) << "joined without the PIN";
    std::this_thread::sleep_for(1000ms);
    EXPECT_FALSE(a.seen("user 68"));
    engine.reset();
}

// Members beyond the channel's limit are not taken in (no state, no subscription).
TEST_F(RtcEngineTest, MembersPerChannelAreBounded)
{
    Recorder a(0x40);
    Engine engine = startEngine(a);
    ASSERT_TRUE(joined(*engine, a, "pk-many", 1));
    RogueMember rogue;
    ASSERT_TRUE(rogue.connect(url()));
    for (uint64_t id = 100; id < 120; ++id) {
        EXPECT_EQ(rogue.join(rogue.attach(), kAppId, "pk-many", id), 0);
    }
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(a.count("user "), 16);
    engine.reset();
}

// Five members that stop reading altogether (stopped processes) change nothing for the
// others: pictures keep their rate, and leaving stays quick.
TEST_F(RtcEngineTest, SilentMembersSlowNoOne)
{
    Recorder a(0x40), b(0x90);
    Engine engineA = startEngine(a);
    Engine engineB = startEngine(b);
    ASSERT_EQ(engineA->joinChannel("", "pk-slow", "", 1), 0);
    ASSERT_EQ(engineB->joinChannel("", "pk-slow", "", 2), 0);
    std::vector<std::unique_ptr<PeerProcess>> silent;
    for (unsigned uid = 10; uid < 15; ++uid) {
        silent.push_back(std::make_unique<PeerProcess>(url(), kAppId, "pk-slow", uid, 0x60, 60));
    }
    for (auto& peer : silent) {
        ASSERT_TRUE(peer->waitFor("render 1 ", 30000));
    }
    for (auto& peer : silent) {
        kill(peer->pid(), SIGSTOP);
    }
    ASSERT_TRUE(b.waitForPicture(1, 512, 576, 0x40, 0x30, 0xC0));
    const int before = b.pictures(1);
    std::this_thread::sleep_for(3000ms);
    // 45 at the full rate; a stalled sender (as with a member that must be waited for) gives a
    // handful. Loaded test machines get some slack.
    EXPECT_GE(b.pictures(1) - before, 24) << "pictures in 3 s at 15 per second";
    const auto leaving = std::chrono::steady_clock::now();
    engineA->leaveChannel();
    engineA.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - leaving, 1500ms);
    EXPECT_TRUE(b.waitFor("offline 1 0"));
    for (auto& peer : silent) {
        kill(peer->pid(), SIGCONT);
        peer->kill();
    }
    engineB.reset();
}

// ---- who may do what in a channel's room ----------------------------------------------------

namespace {

Json::Value parseJson(const std::string& text)
{
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    reader->parse(text.data(), text.data() + text.size(), &value, &errors);
    return value;
}

// Names of the files under folder (recursively) whose names end in suffix.
void findFiles(const std::string& folder, const std::string& suffix, std::vector<std::string>* out)
{
    DIR* dir = opendir(folder.c_str());
    if (!dir) {
        return;
    }
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string path = folder + "/" + name;
        if (entry->d_type == DT_DIR) {
            findFiles(path, suffix, out);
        } else if (name.size() >= suffix.size() &&
                   name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            out->push_back(path);
        }
    }
    closedir(dir);
}

// The settings our engines give a channel's room, for members that make it before them.
const char* const kOurRoomSettings =
    R"("is_private":false,"publishers":17,"bitrate":850000,"fir_freq":3,"videocodec":"vp8",)"
    R"("notify_joining":true,"lock_record":true)";

// What "list" says of the channel's room (null when it is not listed).
Json::Value listedRoom(RogueMember& rogue, uint64_t handle, const char* channel)
{
    Json::Value body;
    body["request"] = "list";
    const uint64_t number = vxrtc::janusRoomFor(kAppId, channel).number;
    const Json::Value answer = rogue.request(handle, body);
    for (const Json::Value& room : answer["list"]) {
        if (room["room"].asUInt64() == number) {
            return room;
        }
    }
    return Json::Value();
}

} // namespace

// Clear-text WebSocket carries the server's secret: only to a server on this machine.
TEST(RtcServerUrl, ClearTextOnlyToThisMachine)
{
    struct ErrorLog : rtc::IRtcEngineEventHandler
    {
        void onError(int err, const char* msg) override
        {
            errors.push_back(std::to_string(err) + " " + msg);
        }
        std::vector<std::string> errors;
    };
    struct
    {
        const char* url;
        bool accepted;
    } cases[] = {
        {"ws://127.0.0.1:8188", true},
        {"ws://127.4.5.6:8188/janus", true},
        {"ws://[::1]:8188", true},
        {"ws://localhost:8188", true},
        {"ws://LocalHost", true},
        {"wss://janus.example.com:8989", true},
        {"wss://10.1.2.3", true},
        {"ws://10.1.2.3:8188", false},
        {"ws://janus.example.com", false},
        {"ws://127.0.0.1.example.com", false},
        {"ws://localhost.example.com", false},
        {"ws://127.0.0.1@10.1.2.3", false}, // user info, then the real host
        {"ws://0.0.0.0:8188", false},
        {"ws://[fe80::1]:8188", false},
    };
    for (const auto& c : cases) {
        ErrorLog handler;
        Engine engine(createAgoraRtcEngine());
        rtc::RtcEngineContext context;
        context.eventHandler = &handler;
        context.appId = kAppId;
        context.serverUrl = c.url;
        context.serverSecret = "secret";
        const int result = engine->initialize(context);
        EXPECT_EQ(result, c.accepted ? 0 : rtc::ERR_INVALID_ARGUMENT) << c.url;
        if (c.accepted) {
            EXPECT_TRUE(handler.errors.empty()) << c.url;
            continue;
        }
        ASSERT_EQ(handler.errors.size(), 1u) << c.url;
        EXPECT_NE(handler.errors[0].find("use wss://"), std::string::npos) << handler.errors[0];
        EXPECT_EQ(engine->joinChannel("", "room", "", 7), rtc::ERR_NOT_INITIALIZED) << c.url;
    }
}

// The room of a channel keeps its secret from everyone: a member can neither kick another, nor
// destroy, change or record the room, with any secret it could come up with.
TEST_F(RtcEngineTest, NoMemberCanKickDestroyOrRecord)
{
    Recorder a(0x40), b(0x90);
    Engine engineA = startEngine(a);
    Engine engineB = startEngine(b);
    ASSERT_TRUE(joinedAndSeeEachOther(*engineA, a, 0x40, *engineB, b, 0x90, "pk-admin"));

    char pattern[] = "/tmp/vxrec-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string recDir = pattern;
    RogueMember rogue;
    ASSERT_TRUE(rogue.connect(url()));
    const uint64_t handle = rogue.attach();
    ASSERT_EQ(rogue.join(handle, kAppId, "pk-admin", 3), 0);
    const vxrtc::JanusRoom room = vxrtc::janusRoomFor(kAppId, "pk-admin");
    // None, the PIN, and the one a member could derive from the app id and the channel.
    gchar* derived = g_compute_checksum_for_string(
        G_CHECKSUM_SHA256, "vxrtc secret\n0123456789abcdef0123456789abcdef\npk-admin", -1);
    const std::string secrets[] = {"", room.pin, derived};
    g_free(derived);
    const std::string requests[] = {
        R"({"request":"kick","id":2})",
        R"({"request":"kick","id":1})",
        R"({"request":"destroy"})",
        R"({"request":"enable_recording","record":true})",
        R"({"request":"edit","new_rec_dir":")" + recDir + R"(","new_lock_record":false})",
        R"({"request":"edit","new_secret":"mine"})",
        R"({"request":"allowed","action":"enable","allowed":["mine"]})",
        R"({"request":"rtp_forward","publisher_id":2,"host":"127.0.0.1","video_port":5004})",
    };
    for (const std::string& secret : secrets) {
        for (const std::string& text : requests) {
            Json::Value body = parseJson(text);
            body["room"] = Json::UInt64(room.number);
            if (!secret.empty()) {
                body["secret"] = secret;
            }
            const Json::Value answer = rogue.request(handle, body);
            EXPECT_TRUE(answer.isMember("error_code"))
                << text << " with secret \"" << secret << "\" was answered " << answer;
        }
    }
    // Its own publisher recorded into the room's folder (there is none).
    Json::Value configure;
    configure["request"] = "configure";
    configure["record"] = true;
    rogue.request(handle, configure);

    const Json::Value listed = listedRoom(rogue, handle, "pk-admin");
    EXPECT_EQ(listed["record"], false) << listed;
    EXPECT_EQ(listed["lock_record"], true) << listed;
    // The hosts keep seeing each other; no one was dropped.
    EXPECT_TRUE(a.waitForPictures(2, a.pictures(2) + 15));
    EXPECT_TRUE(b.waitForPictures(1, b.pictures(1) + 15));
    EXPECT_FALSE(a.seen("offline 2"));
    EXPECT_FALSE(b.seen("offline 1"));
    EXPECT_FALSE(a.seen("error"));
    EXPECT_FALSE(b.seen("error"));
    rogue.close();
    engineA.reset();
    engineB.reset();
    // Nothing was recorded, in the folder asked for or where Janus runs.
    std::vector<std::string> recordings;
    findFiles(recDir, ".mjr", &recordings);
    findFiles(JanusTestEnvironment::get().janus.folder(), ".mjr", &recordings);
    findFiles(".", ".mjr", &recordings);
    EXPECT_TRUE(recordings.empty())
        << recordings.size() << " recordings, first " << (recordings.empty() ? "" : recordings[0]);
    rmdir(recDir.c_str());
}

// A room that exists before our members come (anyone may make it) is joined only when its
// settings are the ones our engines give: never one that records or lets anyone record.
TEST_F(RtcEngineTest, ARoomMadeInAdvanceIsJoinedOnlyWithOurSettings)
{
    char pattern[] = "/tmp/vxrec-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string recDir = pattern;
    const std::string ours = kOurRoomSettings;
    struct
    {
        const char* channel;
        std::string settings;
        bool joins;
    } cases[] = {
        {"pk-adv-hidden", R"({"is_private":true,"record":true,"rec_dir":")" + recDir + "\"}",
         false},
        {"pk-adv-records", "{" + ours + R"(,"record":true,"rec_dir":")" + recDir + "\"}", false},
        {"pk-adv-unlocked", "{" + ours + R"(,"lock_record":false,"secret":"x"})", false},
        {"pk-adv-private", "{" + ours + R"(,"is_private":true})", false},
        {"pk-adv-big", "{" + ours + R"(,"publishers":40})", false},
        {"pk-adv-h264", "{" + ours + R"(,"videocodec":"h264"})", false},
        // The same settings as ours: nothing tells it from a room one of our engines made.
        {"pk-adv-same", "{" + ours + "}", true},
    };
    RogueMember rogue;
    ASSERT_TRUE(rogue.connect(url()));
    const uint64_t handle = rogue.attach();
    for (const auto& c : cases) {
        Json::Value settings = parseJson(c.settings);
        ASSERT_TRUE(settings.isObject()) << c.settings;
        ASSERT_EQ(rogue.createRoom(handle, kAppId, c.channel, settings), 0) << c.channel;
        Recorder a(0x40);
        Engine engine = startEngine(a);
        ASSERT_EQ(engine->joinChannel("", c.channel, "", 1), 0);
        if (c.joins) {
            EXPECT_TRUE(a.waitFor("joined 1")) << c.channel;
        } else {
            EXPECT_TRUE(a.waitFor("error " + std::to_string(rtc::ERR_JOIN_CHANNEL_REJECTED)))
                << c.channel;
            EXPECT_FALSE(a.seen("joined")) << c.channel;
        }
        engine.reset();
    }
    std::vector<std::string> recordings;
    findFiles(recDir, ".mjr", &recordings);
    EXPECT_TRUE(recordings.empty()) << recordings.size() << " recordings";
    rmdir(recDir.c_str());
}

// A member that takes the partner's id before the partner comes is shown by no one: the
// partner's join fails, but it stays in the room as a claim of its id, and an id claimed twice
// is shown for neither claimant.
TEST_F(RtcEngineTest, AMemberHoldingThePartnersIdIsShownByNoOne)
{
    RogueMember rogue;
    ASSERT_TRUE(rogue.connect(url()));
    const uint64_t handle = rogue.attach();
    // It makes the room as our engines would, so that they join it.
    const Json::Value ours = parseJson(std::string("{") + kOurRoomSettings + "}");
    ASSERT_EQ(rogue.createRoom(handle, kAppId, "pk-claim", ours), 0);
    ASSERT_EQ(rogue.join(handle, kAppId, "pk-claim", 2), 0);
    ASSERT_TRUE(rogue.publish(handle, nullptr));

    Recorder a(0x40), b(0x90);
    Engine engineB = startEngine(b);
    ASSERT_EQ(engineB->joinChannel("", "pk-claim", "", 2), 0);
    EXPECT_TRUE(b.waitFor("error " + std::to_string(rtc::ERR_JOIN_CHANNEL_REJECTED)));
    Engine engineA = startEngine(a);
    ASSERT_TRUE(joined(*engineA, a, "pk-claim", 1));
    EXPECT_TRUE(a.waitFor("warn " + std::to_string(rtc::WARN_USER_ID_CLAIMED_TWICE)));
    // For two seconds of A's own sending, A shows nothing under the partner's id.
    const int captures = a.captures.load();
    for (int i = 0; i < 400 && a.captures.load() < captures + 30; ++i) {
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_GE(a.captures.load(), captures + 30);
    EXPECT_EQ(a.pictures(2), 0);
    EXPECT_EQ(b.pictures(2), 0);
    EXPECT_FALSE(b.seen("joined"));
    rogue.close();
    engineA.reset();
    engineB.reset();
}

// The stand-in real-time engine: set-up rules, channel membership and picture exchange
// between engines in one process and across processes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include "PeerProcess.h"
#include "TestRuntimeDir.h"
#include "rtcengine/RtcEngine.h"

using namespace agora;
using namespace std::chrono_literals;

namespace {

const char* kAppId = "0123456789abcdef0123456789ABCDEF";

// Records events and pictures; waits are bounded.
class Recorder : public rtc::IRtcEngineEventHandler, public media::IVideoFrameObserver
{
public:
    // Giving each Recorder its own luma lets a render line show whose picture arrived.
    explicit Recorder(int luma) : mLuma(luma) {}

    void onJoinChannelSuccess(const char*, rtc::user_id_t uid, int) override
    {
        note("joined " + std::to_string(uid));
    }
    void onUserJoined(rtc::user_id_t uid, int) override { note("user " + std::to_string(uid)); }
    void onUserOffline(rtc::user_id_t uid, int reason) override
    {
        // The tests expect reason 0 for a member that left and 1 for one that was dropped.
        note("offline " + std::to_string(uid) + " " + std::to_string(reason));
    }
    void onLeaveChannel(const rtc::RtcStats&) override { note("left"); }

    // The observer supplies the picture here: it writes into the engine's buffers and reports the
    // strides it used.
    bool onCaptureVideoFrame(VideoFrame& frame) override
    {
        captures++;
        // Chroma is halved in both directions, rounding up: 331x257 gives 166x129.
        const size_t cw = (frame.width + 1) / 2, ch = (frame.height + 1) / 2;
        memset(frame.yBuffer, mLuma, static_cast<size_t>(frame.width) * frame.height);
        // 0x30 and 0xC0 come out in render lines as 48 and 192.
        memset(frame.uBuffer, 0x30, cw * ch);
        memset(frame.vBuffer, 0xC0, cw * ch);
        frame.yStride = frame.width;
        frame.uStride = frame.vStride = static_cast<int>(cw);
        return sending.load();
    }
    bool onRenderVideoFrame(unsigned int uid, VideoFrame& frame) override
    {
        const unsigned char* y = static_cast<unsigned char*>(frame.yBuffer);
        const unsigned char* u = static_cast<unsigned char*>(frame.uBuffer);
        const unsigned char* v = static_cast<unsigned char*>(frame.vBuffer);
        // Index of the last luma byte, taking the rows as packed without padding: 294911 for
        // 512x576. Noting both the first and last byte shows whether the picture arrived to its
        // end. A 512x576 picture from uid 1002 with luma 0x90 reads "render 1002 512x576 144/144
        // 48 192".
        const size_t last = static_cast<size_t>(frame.width) * frame.height - 1;
        note("render " + std::to_string(uid) + " " + std::to_string(frame.width) + "x" +
             std::to_string(frame.height) + " " + std::to_string(y[0]) + "/" +
             std::to_string(y[last]) + " " + std::to_string(u[0]) + " " + std::to_string(v[0]));
        return true;
    }

    // Matches the whole line. Lines are never removed, so one noted earlier satisfies the call at
    // once.
    bool waitFor(const std::string& line, std::chrono::milliseconds timeout = 5000ms)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, timeout, [&] { return mLines.count(line) != 0; });
    }
    // Looks only at what has been noted so far, without waiting; a prefix such as "user" covers
    // every uid.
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

    // Atomic because the engine's threads use these while a test reads them.
    std::atomic<bool> sending{true};
    std::atomic<int> captures{0};

private:
    // The set keeps one copy of a repeated line, so a steady stream of equal pictures does not
    // grow it.
    void note(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.insert(line);
        mChanged.notify_all();
    }

    int mLuma;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::set<std::string> mLines;
};

// An engine set up the way the co-host plug-in does it.
rtc::IRtcEngine* startEngine(Recorder& recorder, int width = 512, int height = 576)
{
    rtc::IRtcEngine* engine = createAgoraRtcEngine();
    rtc::RtcEngineContext context;
    context.eventHandler = &recorder;
    context.appId = kAppId;
    EXPECT_EQ(engine->initialize(context), 0);
    // Interfaces come back as void*, so each cast below has to match the id that was asked for.
    void* media = nullptr;
    EXPECT_EQ(engine->queryInterface(rtc::AGORA_IID_MEDIA_ENGINE, &media), 0);
    void* parameters = nullptr;
    EXPECT_EQ(engine->queryInterface(rtc::AGORA_IID_RTC_ENGINE_PARAMETER, &parameters), 0);
    static_cast<media::IMediaEngine*>(media)->registerVideoFrameObserver(&recorder);
    EXPECT_EQ(static_cast<rtc::IRtcEngineParameter*>(parameters)
                  ->setParameters("{\"che.video.local.camera_index\":1024}"),
              0);
    // These releases give back only the two interface pointers; the observer and the engine stay
    // in use.
    static_cast<rtc::IRtcEngineParameter*>(parameters)->release();
    static_cast<media::IMediaEngine*>(media)->release();
    EXPECT_EQ(engine->enableVideo(), 0);
    EXPECT_EQ(engine->setChannelProfile(0), 0);
    EXPECT_EQ(engine->enableAudio(), 0);
    EXPECT_EQ(engine->setVideoProfile(width, height, 15, 1100), 0);
    return engine;
}

// gtest builds a new fixture for each test, so the runtime folder object is made before the test
// body runs and destroyed after it.
class RtcEngineTest : public ::testing::Test
{
protected:
    TestRuntimeDir runtime;
};

} // namespace

// The cases sit on the edges of the rule: one digit short, one too many, and g, the first letter
// past the hex digits. No engine is started, so the fixture is not needed.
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
        {"", false},
        {nullptr, false},
    };
    for (const auto& c : cases) {
        // Streaming a null char pointer is not allowed, hence the replacement text.
        EXPECT_EQ(rtc::isValidAppId(c.id), c.valid) << (c.id ? c.id : "(null)");
    }
}

TEST_F(RtcEngineTest, RefusesWorkBeforeAValidInitialise)
{
    rtc::IRtcEngine* engine = createAgoraRtcEngine();
    rtc::RtcEngineContext context;
    context.appId = "not-an-app-id";
    EXPECT_EQ(engine->initialize(context), rtc::ERR_INVALID_APP_ID);
    // Starts out non-null so that the check below proves a refused query clears the pointer.
    void* media = reinterpret_cast<void*>(1);
    EXPECT_EQ(engine->queryInterface(rtc::AGORA_IID_MEDIA_ENGINE, &media),
              rtc::ERR_NOT_INITIALIZED);
    EXPECT_EQ(media, nullptr);
    EXPECT_EQ(engine->joinChannel("", "room", "", 7), rtc::ERR_NOT_INITIALIZED);
    // An engine whose initialize was refused still has to be released.
    engine->release(true);
}

TEST_F(RtcEngineTest, RejectsBadChannelNamesAndASecondJoin)
{
    Recorder recorder(0x40);
    rtc::IRtcEngine* engine = startEngine(recorder);
    // An empty name, one of 65 characters and one with a line break are each refused, and none of
    // these refusals prevents the valid join that follows.
    EXPECT_EQ(engine->joinChannel("", "", "", 1), rtc::ERR_INVALID_CHANNEL_NAME);
    EXPECT_EQ(engine->joinChannel("", std::string(65, 'a').c_str(), "", 1),
              rtc::ERR_INVALID_CHANNEL_NAME);
    EXPECT_EQ(engine->joinChannel("", "line\nbreak", "", 1), rtc::ERR_INVALID_CHANNEL_NAME);
    EXPECT_EQ(engine->joinChannel("", "room", "", 1), 0);
    EXPECT_TRUE(recorder.waitFor("joined 1"));
    EXPECT_EQ(engine->joinChannel("", "room", "", 1), rtc::ERR_JOIN_CHANNEL_REJECTED);
    engine->leaveChannel();
    // Leaving is confirmed by an event, so the test waits for it before joining again.
    EXPECT_TRUE(recorder.waitFor("left"));
    // After leaving, the same uid can join again at once.
    EXPECT_EQ(engine->joinChannel("", "room", "", 1), 0);
    engine->release(true);
}

TEST_F(RtcEngineTest, TwoEnginesInOneChannelExchangePictures)
{
    // In the expected lines these read as decimal: 0x40 is 64 and 0x90 is 144.
    Recorder a(0x40), b(0x90);
    rtc::IRtcEngine* engineA = startEngine(a);
    rtc::IRtcEngine* engineB = startEngine(b);
    // ASSERT rather than EXPECT, since without both joins every wait below would only run into its
    // timeout.
    ASSERT_EQ(engineA->joinChannel("", "pk-1", "", 1001), 0);
    ASSERT_EQ(engineB->joinChannel("", "pk-1", "", 1002), 0);
    EXPECT_TRUE(a.waitFor("user 1002"));
    EXPECT_TRUE(b.waitFor("user 1001"));
    // Each side must see the other's luma, which also shows that the pictures are not its own
    // coming back.
    EXPECT_TRUE(a.waitFor("render 1002 512x576 144/144 48 192"));
    EXPECT_TRUE(b.waitFor("render 1001 512x576 64/64 48 192"));

    engineB->leaveChannel();
    EXPECT_TRUE(a.waitFor("offline 1002 0")); // left on purpose
    engineA->release(true);
    engineB->release(true);
}

// With 331x257 the chroma planes are 166x129, and with 2x2 they are a single sample each. Rounding
// down anywhere would shift or shorten a plane, and the last luma byte or the chroma values could
// then differ.
TEST_F(RtcEngineTest, OddPictureSizesTravelWhole)
{
    Recorder a(0x21), b(0x22);
    rtc::IRtcEngine* engineA = startEngine(a, 331, 257);
    rtc::IRtcEngine* engineB = startEngine(b, 2, 2);
    ASSERT_EQ(engineA->joinChannel("", "odd", "", 1), 0);
    ASSERT_EQ(engineB->joinChannel("", "odd", "", 2), 0);
    EXPECT_TRUE(b.waitFor("render 1 331x257 33/33 48 192"));
    EXPECT_TRUE(a.waitFor("render 2 2x2 34/34 48 192"));
    engineA->release(true);
    engineB->release(true);
}

TEST_F(RtcEngineTest, ChannelsAndAppIdsKeepApart)
{
    Recorder a(0x40), b(0x90), c(0x70);
    rtc::IRtcEngine* engineA = startEngine(a);
    rtc::IRtcEngine* engineB = startEngine(b);
    // Set up by hand because startEngine always uses kAppId. Engines A and C share a channel name
    // but not an App ID; A and B share the App ID but not the channel.
    rtc::IRtcEngine* engineC = createAgoraRtcEngine();
    rtc::RtcEngineContext context;
    context.eventHandler = &c;
    context.appId = "ffffffffffffffffffffffffffffffff";
    ASSERT_EQ(engineC->initialize(context), 0);
    ASSERT_EQ(engineA->joinChannel("", "room-a", "", 1), 0);
    ASSERT_EQ(engineB->joinChannel("", "room-b", "", 2), 0);
    ASSERT_EQ(engineC->joinChannel("", "room-a", "", 3), 0);
    // All three must be in their channels first, or the silence checked below would prove nothing.
    EXPECT_TRUE(a.waitFor("joined 1"));
    EXPECT_TRUE(b.waitFor("joined 2"));
    EXPECT_TRUE(c.waitFor("joined 3"));
    // An absence cannot be waited for, so the engines get a fixed time in which a wrong "user"
    // event could show up.
    std::this_thread::sleep_for(800ms);
    EXPECT_FALSE(a.seen("user"));
    EXPECT_FALSE(b.seen("user"));
    EXPECT_FALSE(c.seen("user"));
    engineA->release(true);
    engineB->release(true);
    engineC->release(true);
}

TEST_F(RtcEngineTest, EnginesInTwoProcessesSeeEachOther)
{
    Recorder a(0x40);
    rtc::IRtcEngine* engine = startEngine(a);
    ASSERT_EQ(engine->joinChannel("", "pk-x", "", 11), 0);
    PeerProcess peer(kAppId, "pk-x", 22, 0xB0);
    ASSERT_TRUE(peer.running());
    EXPECT_TRUE(peer.waitFor("joined 22", 5000));
    EXPECT_TRUE(peer.waitFor("user 11", 5000));
    // The peer prints its own format: width and height separated by a space, and one luma value.
    EXPECT_TRUE(peer.waitFor("render 11 512 576 64 48 192", 5000));
    EXPECT_TRUE(a.waitFor("user 22"));
    // 176 is the 0xB0 given to the peer. Its chroma of 96 and 160 differs from Recorder's 48 and
    // 192, so the picture must come from the other process.
    EXPECT_TRUE(a.waitFor("render 22 512x576 176/176 96 160"));
    peer.stop();
    // Reason 0 shows that stop() lets the peer leave properly, unlike kill() in the next test.
    EXPECT_TRUE(a.waitFor("offline 22 0"));
    engine->release(true);
}

TEST_F(RtcEngineTest, AMemberThatDiesIsDroppedAndItsNameFreed)
{
    Recorder a(0x40);
    rtc::IRtcEngine* engine = startEngine(a);
    ASSERT_EQ(engine->joinChannel("", "pk-y", "", 11), 0);
    {
        PeerProcess peer(kAppId, "pk-y", 22, 0xB0);
        // The peer has to be a full member before it is killed, otherwise there would be nobody to
        // drop.
        ASSERT_TRUE(peer.waitFor("user 11", 5000));
        EXPECT_TRUE(a.waitFor("user 22"));
        peer.kill();
    }
    EXPECT_TRUE(a.waitFor("offline 22 1")); // dropped, not left
    // The dead member's uid is free again.
    PeerProcess again(kAppId, "pk-y", 22, 0xB0);
    EXPECT_TRUE(again.waitFor("joined 22", 5000));
    EXPECT_TRUE(a.waitFor("render 22 512x576 176/176 96 160"));
    engine->release(true);
}

TEST_F(RtcEngineTest, ALiveUidCannotJoinTwice)
{
    Recorder a(0x40), b(0x50);
    rtc::IRtcEngine* engineA = startEngine(a);
    rtc::IRtcEngine* engineB = startEngine(b);
    ASSERT_EQ(engineA->joinChannel("", "same", "", 5), 0);
    // The clash is reported by joinChannel itself, not by a later event. It needs the first join
    // to have succeeded, hence the ASSERT above.
    EXPECT_EQ(engineB->joinChannel("", "same", "", 5), rtc::ERR_JOIN_CHANNEL_REJECTED);
    engineA->release(true);
    engineB->release(true);
}

TEST_F(RtcEngineTest, AFolderOpenToOthersIsRefused)
{
    // The folder is created before any engine joins, so the engine finds it already there with the
    // wrong mode.
    std::string root = runtime.path() + "/vxrtc";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    // mkdir's mode is reduced by the umask: with 077 the folder would end up 0700, closed to
    // others, and the test would miss its case. chmod sets 0755 regardless.
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    Recorder a(0x40);
    rtc::IRtcEngine* engine = startEngine(a);
    EXPECT_EQ(engine->joinChannel("", "room", "", 1), rtc::ERR_FAILED);
    engine->release(true);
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
            // Set before taking the gate, so the test can tell that the engine's thread has
            // reached the callback and is about to block.
            entered = true;
            std::lock_guard<std::mutex> lock(*gate);
            // captures goes up only in here, so it cannot change while the test holds the gate.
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
    rtc::IRtcEngine* engine = startEngine(blocking);
    // Taken before joining, so that the very first capture blocks.
    std::unique_lock<std::mutex> hold(gate);
    ASSERT_EQ(engine->joinChannel("", "room", "", 1), 0);
    // Polls for about two seconds at most (200 x 10 ms), so a missing callback fails the test
    // instead of hanging it.
    for (int i = 0; i < 200 && !blocking.entered; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(blocking.entered.load());
    void* media = nullptr;
    engine->queryInterface(rtc::AGORA_IID_MEDIA_ENGINE, &media);
    // The observer is removed while one callback is still stuck inside it; this call and
    // leaveChannel must also return without waiting for the gate.
    static_cast<media::IMediaEngine*>(media)->registerVideoFrameObserver(nullptr);
    engine->leaveChannel();
    engine->release(false); // returns although the capture thread is stuck in the callback
    // Read with the gate still held, so no capture can slip in between the reading and the unlock.
    const int before = blocking.captures.load();
    hold.unlock();
    std::this_thread::sleep_for(300ms);
    // The one extra capture allowed is the blocked callback finishing once the gate opens.
    EXPECT_LE(blocking.captures.load(), before + 1); // no new capture after unregistering
}

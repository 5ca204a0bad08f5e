// The stream against a real local RTMP ingest (nginx with the RTMP module).
#include <gtest/gtest.h>
#include "Picture.h"
#include "StreamFixture.h"
#include "TestEncoder.h"
#include "TestSources.h"

#include <json/json.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

using namespace vxtest;

namespace {

struct Event
{
    std::string name;
    int code;
    std::string data;
};

std::mutex gMtx;
std::condition_variable gCv;
std::vector<Event> gEvents;
// When set, the event handler itself asks for the stop at the next reconnect event: libobs's
// sender is then still winding down, the narrowest moment of a reconnect.
std::atomic<bool> gStopAtReconnect{false};
std::atomic<int> gStoppedAtReconnect{-1}; // what core_stop_stream returned there (-1: not yet)

void onEvent(const char* name, int code, const char* data)
{
    {
        std::lock_guard<std::mutex> lock(gMtx);
        gEvents.push_back({name ? name : "", code, data ? data : ""});
        gCv.notify_all();
    }
    if (name && std::string(name) == "OBSOutputReconnect" && gStopAtReconnect.exchange(false))
        gStoppedAtReconnect = core_stop_stream() ? 1 : 0;
}

// Waits (bounded) for the next event of that name after the given index; returns its index or -1.
int waitEvent(const std::string& name, size_t from, int seconds)
{
    std::unique_lock<std::mutex> lock(gMtx);
    int found = -1;
    gCv.wait_for(lock, std::chrono::seconds(seconds), [&] {
        for (size_t i = from; i < gEvents.size(); ++i)
            if (gEvents[i].name == name) {
                found = static_cast<int>(i);
                return true;
            }
        return false;
    });
    return found;
}

Event eventAt(int i)
{
    std::lock_guard<std::mutex> lock(gMtx);
    return gEvents.at(static_cast<size_t>(i));
}

size_t eventCount()
{
    std::lock_guard<std::mutex> lock(gMtx);
    return gEvents.size();
}

Json::Value parseJson(const std::string& text)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errs;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    r->parse(text.data(), text.data() + text.size(), &v, &errs);
    return v;
}

class VxMediaStream : public StreamFixture
{
protected:
    void SetUp() override
    {
        StreamFixture::SetUp();
        if (HasFatalFailure())
            return;
        CoreCallback cb = onEvent;
        core_cb_set(&cb);
        // Picture and sound: a colour and a looping generated tone.
        std::string tone = media.dir.str("tone.wav");
        run("timeout 30 ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=2 -ac 2 -ar "
            "48000 " +
            tone);
        ASSERT_EQ(core_create_new_source("color_source", "picture", 1), 0);
        core_set_source_settings("picture", "{\"width\":640,\"height\":360,\"color\":4278255360}",
                                 "");
        ASSERT_EQ(core_create_new_source("ffmpeg_source", "tone", 1), 0);
        std::string s = "{\"local_file\":\"" + tone + "\",\"is_local_file\":true,\"looping\":true}";
        ASSERT_TRUE(core_set_source_settings("tone", s.c_str(), ""));
    }
};

} // namespace

TEST_F(VxMediaStream, ReachesTheIngestWithH264AtTheConfiguredSizeAndAac)
{
    ASSERT_TRUE(ingest.start());
    size_t base = eventCount();
    ASSERT_TRUE(core_start_stream(ingest.url("host1").c_str()));
    ASSERT_GE(waitEvent("OBSStartStreaming", base, 15), 0);
    EXPECT_FALSE(core_start_stream(ingest.url("again").c_str())); // one stream at a time
    std::this_thread::sleep_for(std::chrono::seconds(4));

    int fps = 0, dropped = -1;
    double kbps = 0, rate = -1;
    core_get_stream_fps(&fps);
    core_get_stream_bitrate(&kbps);
    core_get_stream_dropframes_rate(&dropped, &rate);
    EXPECT_GT(fps, 10);
    EXPECT_GT(kbps, 100.0);
    EXPECT_GE(dropped, 0);
    EXPECT_GE(rate, 0.0);

    ASSERT_TRUE(core_stop_stream());
    int stop = waitEvent("OBSStopStreaming", base, 15);
    ASSERT_GE(stop, 0);
    EXPECT_EQ(eventAt(stop).code, 0);
    ingest.stop(); // closes the recording

    std::string probe =
        run("timeout 30 ffprobe -v error -show_entries stream=codec_type,codec_name,width,height "
            "-show_entries format=duration -of json " +
            ingest.recording("host1"));
    Json::Value info = parseJson(probe);
    ASSERT_TRUE(info["streams"].isArray()) << probe;
    bool video = false, audio = false;
    for (const auto& st : info["streams"]) {
        if (st["codec_type"].asString() == "video") {
            video = true;
            EXPECT_EQ(st["codec_name"].asString(), "h264");
            EXPECT_EQ(st["width"].asInt(), 640);
            EXPECT_EQ(st["height"].asInt(), 360);
        } else if (st["codec_type"].asString() == "audio") {
            audio = true;
            EXPECT_EQ(st["codec_name"].asString(), "aac");
        }
    }
    EXPECT_TRUE(video);
    EXPECT_TRUE(audio);
    // Audio packets cover the time the stream ran (about 4 s).
    std::string last = run(
        "timeout 30 ffprobe -v error -select_streams a -show_entries packet=pts_time -of csv=p=0 " +
        ingest.recording("host1") + " | tail -1");
    double seconds = atof(last.c_str());
    EXPECT_GT(seconds, 2.5) << last;
    EXPECT_LT(seconds, 12.0) << last;
}

// What viewers get: every sampled frame of the recording shows the scene's colours at their places
// (a blank or garbled picture, swapped colour channels or misplaced sources fail), a camera's
// YUV picture included.
TEST_F(VxMediaStream, RecordingShowsTheSceneColoursAtTheirPlaces)
{
    KnownScene scene(640, 360);
    ASSERT_TRUE(scene.create());
    TestCamera::registerType();
    ASSERT_TRUE(addTestCamera(scene, "camera", 360, 130, 160, 90));
    ASSERT_TRUE(ingest.start());
    size_t base = eventCount();
    ASSERT_TRUE(core_start_stream(ingest.url("picture").c_str()));
    ASSERT_GE(waitEvent("OBSStartStreaming", base, 15), 0);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(core_stop_stream());
    ASSERT_GE(waitEvent("OBSStopStreaming", base, 15), 0);
    ingest.stop();

    std::vector<RgbImage> frames = decodeFrames(ingest.recording("picture"), 640, 360, 10);
    ASSERT_GE(frames.size(), 5u) << "about 90 frames were streamed";
    const std::string shots = env("VX_TEST_PICTURES"); // a folder for a person to look into
    if (!shots.empty())
        frames.back().savePng(shots + "/stream-frame.png");
    for (const auto& frame : frames) {
        std::string bad = scene.mismatches(frame, 1.0, 24);
        EXPECT_EQ(bad, "") << "frame " << frame.index;
        if (!bad.empty())
            break;
    }
}

namespace {

size_t threadCount()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

} // namespace

// A stream whose encoder cannot open (a hardware encoder without its device) ends at once: a stop
// event with the encoder error code and the encoder's own reason, no start event, no thread left
// behind, and the next stream starts.
TEST_F(VxMediaStream, EncoderThatCannotOpenEndsWithAStopAndLeavesNothingRunning)
{
    TestEncoder::registerType("vxtest_broken_h264", "h264", false);
    ASSERT_TRUE(set_stream_output_video_encoder("vxtest_broken_h264"));
    ASSERT_TRUE(ingest.start());
    const size_t threadsBefore = threadCount();
    size_t base = eventCount();
    EXPECT_FALSE(core_start_stream(ingest.url("broken").c_str()));
    const int stop = waitEvent("OBSStopStreaming", base, 10);
    ASSERT_GE(stop, 0) << "no stop event within 10 s";
    EXPECT_EQ(eventAt(stop).code, -8);
    EXPECT_EQ(eventAt(stop).data, TestEncoder::kNoDevice);
    EXPECT_EQ(waitEvent("OBSStartStreaming", base, 0), -1);

    size_t threads = threadCount();
    for (int i = 0; i < 100 && threads > threadsBefore; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        threads = threadCount();
    }
    EXPECT_LE(threads, threadsBefore) << "threads still running 10 s after the failed start";
    EXPECT_EQ(waitEvent("OBSStopStreaming", static_cast<size_t>(stop) + 1, 1), -1)
        << "the stop was reported twice";

    ASSERT_TRUE(set_stream_output_video_encoder("obs_x264"));
    base = eventCount();
    ASSERT_TRUE(core_start_stream(ingest.url("after").c_str()));
    EXPECT_GE(waitEvent("OBSStartStreaming", base, 15), 0);
    EXPECT_TRUE(core_stop_stream());
}

TEST_F(VxMediaStream, ClosedPortEndsWithConnectFailed)
{
    size_t base = eventCount();
    ASSERT_TRUE(
        core_start_stream(("rtmp://127.0.0.1:" + std::to_string(freePort()) + "/live/k").c_str()));
    int stop = waitEvent("OBSStopStreaming", base, 20);
    ASSERT_GE(stop, 0);
    EXPECT_EQ(eventAt(stop).code, -2);
    EXPECT_EQ(waitEvent("OBSStartStreaming", base, 0), -1);
}

TEST_F(VxMediaStream, AddressWithoutServerEndsWithBadPath)
{
    size_t base = eventCount();
    bool started = core_start_stream("nokey");
    if (started) {
        int stop = waitEvent("OBSStopStreaming", base, 20);
        ASSERT_GE(stop, 0);
        EXPECT_EQ(eventAt(stop).code, -1);
    }
    // Either way the library is ready for the next stream.
    ASSERT_TRUE(ingest.start());
    base = eventCount();
    ASSERT_TRUE(core_start_stream(ingest.url("next").c_str()));
    EXPECT_GE(waitEvent("OBSStartStreaming", base, 15), 0);
}

TEST_F(VxMediaStream, LostIngestReconnectsWhenItReturns)
{
    ASSERT_TRUE(ingest.start());
    size_t base = eventCount();
    ASSERT_TRUE(core_start_stream(ingest.url("host2").c_str()));
    ASSERT_GE(waitEvent("OBSStartStreaming", base, 15), 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));

    ingest.stop();
    int lost = waitEvent("OBSOutputReconnect", base, 20);
    ASSERT_GE(lost, 0);
    ASSERT_TRUE(ingest.start());
    int back = waitEvent("OBSOutputReconnectSuccess", static_cast<size_t>(lost), 30);
    ASSERT_GE(back, 0);
    EXPECT_EQ(waitEvent("OBSStopStreaming", base, 0), -1); // it never stopped

    ASSERT_TRUE(core_stop_stream());
    int stop = waitEvent("OBSStopStreaming", base, 15);
    ASSERT_GE(stop, 0);
    EXPECT_EQ(eventAt(stop).code, 0);
}

// A stop asked for while the output waits to reconnect ends the stream for good: it is reported
// once, with code 0, no reconnect follows, even when the ingest returns, and the next stream
// starts normally (the stopped output is released without waiting for ever). The stop comes
// from the test's thread after the reconnect event, or from the event itself.
void stopWhileReconnecting(RtmpIngest& ingest, bool fromTheEvent, const std::string& key)
{
    ASSERT_TRUE(ingest.start());
    size_t base = eventCount();
    ASSERT_TRUE(core_start_stream(ingest.url(key).c_str()));
    ASSERT_GE(waitEvent("OBSStartStreaming", base, 15), 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));

    gStoppedAtReconnect = -1;
    gStopAtReconnect = fromTheEvent;
    ingest.stop();
    const int lost = waitEvent("OBSOutputReconnect", base, 20);
    ASSERT_GE(lost, 0);
    if (!fromTheEvent) {
        EXPECT_TRUE(core_stop_stream());
    }
    const int stop = waitEvent("OBSStopStreaming", static_cast<size_t>(lost), 15);
    ASSERT_GE(stop, 0) << "the stop asked for during the reconnect was not reported in 15 s";
    EXPECT_EQ(eventAt(stop).code, 0);
    if (fromTheEvent) {
        // The event's own thread returns from core_stop_stream just after the stop was reported.
        for (int i = 0; i < 500 && gStoppedAtReconnect < 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(gStoppedAtReconnect, 1);
    }

    ASSERT_TRUE(ingest.start());
    std::this_thread::sleep_for(std::chrono::seconds(3)); // past the first reconnect attempt
    EXPECT_EQ(waitEvent("OBSOutputReconnectSuccess", static_cast<size_t>(lost), 0), -1);
    EXPECT_EQ(waitEvent("OBSStartStreaming", static_cast<size_t>(lost), 0), -1);
    EXPECT_EQ(waitEvent("OBSStopStreaming", static_cast<size_t>(stop) + 1, 0), -1)
        << "the stop was reported twice";
    base = eventCount();
    ASSERT_TRUE(core_start_stream(ingest.url(key + "b").c_str()));
    EXPECT_GE(waitEvent("OBSStartStreaming", base, 15), 0);
    EXPECT_TRUE(core_stop_stream());
    EXPECT_GE(waitEvent("OBSStopStreaming", base, 15), 0);
}

TEST_F(VxMediaStream, StopWhileReconnectingEndsTheStream)
{
    stopWhileReconnecting(ingest, false, "host3");
}

TEST_F(VxMediaStream, StopAtTheReconnectEventEndsTheStream)
{
    stopWhileReconnecting(ingest, true, "host4");
}

namespace {

// The first retry's delay of the streams started while it lives (each next retry waits 1.5 times
// longer, as in the product).
struct FirstRetryDelay
{
    explicit FirstRetryDelay(int ms)
    {
        setenv("VXMEDIA_RECONNECT_DELAY_MS", std::to_string(ms).c_str(), 1);
    }
    ~FirstRetryDelay() { unsetenv("VXMEDIA_RECONNECT_DELAY_MS"); }
};

int countEvents(const std::string& name, size_t from, size_t to)
{
    std::lock_guard<std::mutex> lock(gMtx);
    int n = 0;
    for (size_t i = from; i < to && i < gEvents.size(); ++i)
        n += gEvents[i].name == name;
    return n;
}

// The events from that index on, for failure messages.
std::string eventsSince(size_t from)
{
    std::lock_guard<std::mutex> lock(gMtx);
    std::string text;
    for (size_t i = from; i < gEvents.size(); ++i)
        text += gEvents[i].name + "(" + std::to_string(gEvents[i].code) + ") ";
    return text.empty() ? "no events" : text;
}

} // namespace

// The ingest stays away through more than one retry, then returns: a later retry connects, the
// stream goes on without a stop, and the ingest receives the scene's pictures again.
TEST_F(VxMediaStream, IngestAwayForSeveralRetriesGetsThePicturesAgainWhenItReturns)
{
    FirstRetryDelay delay(100);
    KnownScene scene(640, 360);
    ASSERT_TRUE(scene.create());
    ASSERT_TRUE(ingest.start());
    size_t base = eventCount();
    ASSERT_TRUE(core_start_stream(ingest.url("away").c_str()));
    ASSERT_GE(waitEvent("OBSStartStreaming", base, 15), 0) << eventsSince(base);
    std::this_thread::sleep_for(std::chrono::seconds(1));

    ingest.stop();
    std::filesystem::remove(ingest.recording("away")); // what comes after the return only
    const int lost = waitEvent("OBSOutputReconnect", base, 20);
    ASSERT_GE(lost, 0) << "the lost ingest was not noticed in 20 s: " << eventsSince(base);
    const int again = waitEvent("OBSOutputReconnect", static_cast<size_t>(lost) + 1, 20);
    ASSERT_GE(again, 0) << "no second retry in 20 s: " << eventsSince(base);
    EXPECT_FALSE(core_start_stream(ingest.url("other").c_str()))
        << "one stream at a time, also while its connection is retried";
    ASSERT_TRUE(ingest.start());
    const int back = waitEvent("OBSOutputReconnectSuccess", static_cast<size_t>(again), 30);
    ASSERT_GE(back, 0) << "not connected again 30 s after the ingest returned: "
                       << eventsSince(base);
    EXPECT_EQ(waitEvent("OBSStopStreaming", base, 0), -1) << eventsSince(base);
    EXPECT_EQ(countEvents("OBSOutputReconnectSuccess", base, eventCount()), 1) << eventsSince(base);

    // The ingest records what it receives: wait (bounded) for a few seconds' worth at 900 kbit/s.
    const std::string recording = ingest.recording("away");
    std::error_code ec;
    uintmax_t received = 0;
    for (int i = 0; i < 300 && received < 300000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const uintmax_t size = std::filesystem::file_size(recording, ec);
        received = ec ? 0 : size;
    }
    EXPECT_GE(received, 300000u) << "bytes the ingest recorded within 30 s of the return";
    ASSERT_TRUE(core_stop_stream());
    const int stop = waitEvent("OBSStopStreaming", base, 15);
    ASSERT_GE(stop, 0) << eventsSince(base);
    EXPECT_EQ(eventAt(stop).code, 0);
    ingest.stop();

    std::vector<RgbImage> frames = decodeFrames(recording, 640, 360, 3);
    ASSERT_GE(frames.size(), 5u) << "frames the ingest received after the return (every third)";
    for (const auto& frame : frames) {
        std::string bad = scene.mismatches(frame, 1.0, 24);
        EXPECT_EQ(bad, "") << "frame " << frame.index;
        if (!bad.empty())
            break;
    }
}

// The ingest never returns: every retry fails, and after the last one the stream ends with one
// stop event (connection lost); nothing follows, even when the ingest comes back, and the next
// stream starts.
TEST_F(VxMediaStream, IngestThatStaysAwayEndsTheStreamOnceAfterTheLastRetry)
{
    FirstRetryDelay delay(1); // the first retry is due while the encoders are still stopping
    ASSERT_TRUE(ingest.start());
    size_t base = eventCount();
    ASSERT_TRUE(core_start_stream(ingest.url("gone").c_str()));
    ASSERT_GE(waitEvent("OBSStartStreaming", base, 15), 0) << eventsSince(base);
    std::this_thread::sleep_for(std::chrono::seconds(1));

    ingest.stop();
    // 20 retries, 1 ms growing by half each time: about 7 s of delays.
    const int stop = waitEvent("OBSStopStreaming", base, 90);
    ASSERT_GE(stop, 0) << "the stream did not end 90 s after the ingest went: "
                       << eventsSince(base);
    EXPECT_EQ(eventAt(stop).code, -5);
    EXPECT_EQ(countEvents("OBSOutputReconnect", base, static_cast<size_t>(stop)), 20)
        << eventsSince(base);
    EXPECT_EQ(countEvents("OBSOutputReconnectSuccess", base, eventCount()), 0);

    ASSERT_TRUE(ingest.start());
    EXPECT_FALSE(core_stop_stream()) << "the stream had already ended";
    std::this_thread::sleep_for(std::chrono::seconds(2)); // a retry would come within this
    EXPECT_EQ(eventCount(), static_cast<size_t>(stop) + 1)
        << "events after the end: " << eventsSince(static_cast<size_t>(stop) + 1);

    base = eventCount();
    ASSERT_TRUE(core_start_stream(ingest.url("next").c_str()));
    EXPECT_GE(waitEvent("OBSStartStreaming", base, 15), 0) << eventsSince(base);
    EXPECT_TRUE(core_stop_stream());
    EXPECT_GE(waitEvent("OBSStopStreaming", base, 15), 0) << eventsSince(base);
}

namespace {

// In the ingest's place on its port: accepts connections and never answers, so an RTMP handshake
// made to it waits; each connection is closed after `hold`.
class MuteListener
{
public:
    MuteListener(int port, std::chrono::milliseconds hold) : mHold(hold)
    {
        mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(mFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        mListening =
            bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(mFd, 8) == 0;
        if (mListening)
            mThread = std::thread([this] { serve(); });
    }
    ~MuteListener()
    {
        mQuit = true;
        if (mThread.joinable())
            mThread.join();
        close(mFd);
    }
    bool listening() const { return mListening; }
    int accepted() const { return mAccepted; }

private:
    void serve()
    {
        using Clock = std::chrono::steady_clock;
        std::vector<std::pair<int, Clock::time_point>> open;
        while (!mQuit) {
            pollfd p{mFd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                const int c = accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    open.emplace_back(c, Clock::now());
                    ++mAccepted;
                }
            }
            for (auto it = open.begin(); it != open.end();) {
                if (Clock::now() - it->second >= mHold) {
                    close(it->first);
                    it = open.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& c : open)
            close(c.first);
    }

    std::chrono::milliseconds mHold;
    int mFd = -1;
    bool mListening = false;
    std::atomic<bool> mQuit{false};
    std::atomic<int> mAccepted{0};
    std::thread mThread;
};

} // namespace

// A stop asked for while a retry is connecting (to a server that does not answer) ends that
// retry too: core_stop_stream returns once it has, the stop is reported once with code 0, and
// nothing follows when the retry's connection then fails.
TEST_F(VxMediaStream, StopWhileARetryIsConnectingEndsTheStream)
{
    FirstRetryDelay delay(100);
    ASSERT_TRUE(ingest.start());
    size_t base = eventCount();
    ASSERT_TRUE(core_start_stream(ingest.url("mute").c_str()));
    ASSERT_GE(waitEvent("OBSStartStreaming", base, 15), 0) << eventsSince(base);
    std::this_thread::sleep_for(std::chrono::seconds(1));

    ingest.stop();
    MuteListener mute(ingest.port(), std::chrono::milliseconds(1500));
    ASSERT_TRUE(mute.listening());
    const int lost = waitEvent("OBSOutputReconnect", base, 20);
    ASSERT_GE(lost, 0) << "the lost ingest was not noticed in 20 s: " << eventsSince(base);
    for (int i = 0; i < 2000 && mute.accepted() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(mute.accepted(), 0) << "no retry connected in 20 s: " << eventsSince(base);

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(core_stop_stream());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
    const int stop = waitEvent("OBSStopStreaming", static_cast<size_t>(lost), 15);
    ASSERT_GE(stop, 0) << "the stop was not reported in 15 s: " << eventsSince(base);
    EXPECT_EQ(eventAt(stop).code, 0);
    std::this_thread::sleep_for(std::chrono::seconds(2)); // past the mute connection's end
    EXPECT_EQ(eventCount(), static_cast<size_t>(stop) + 1)
        << "events after the stop: " << eventsSince(static_cast<size_t>(stop) + 1);
}

// A second channel member in its own process for the engine and plug-in tests. It sends
// pictures of one flat colour and prints what the engine tells it, one line per event:
//   joined <uid> | user <uid> | offline <uid> <reason> | render <uid> <w> <h> <y> <u> <v>
//   | warn <code> <message> | sound <record|playback|mixed|member> <uid> <calls> <peak>
// It runs until its standard input closes or the given seconds pass. With VXRTC_PEER_AUDIO=1 in
// its environment it turns sound on (its microphone and speaker are PulseAudio's defaults).
// With VXRTC_PEER_FLASH=<start>,<period ms>,<length ms> (start: CLOCK_MONOTONIC nanoseconds) its
// picture is white for the first <length ms> of every period from <start> on, and it prints
//   flash <n> <monotonic ns>   for the first white picture of each flash, when it was taken.
//   vxrtc_peer serverUrl appId channel uid luma seconds [u v]   (chroma 0x60 0xA0 by default)
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "rtcengine/RtcEngine.h"

namespace {

std::mutex gPrintMutex;

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...)
{
    std::lock_guard<std::mutex> lock(gPrintMutex);
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    printf("\n");
    fflush(stdout);
}

class Handler : public agora::rtc::IRtcEngineEventHandler
{
public:
    void onJoinChannelSuccess(const char*, agora::rtc::user_id_t uid, int) override
    {
        say("joined %u", uid);
    }
    void onUserJoined(agora::rtc::user_id_t uid, int) override { say("user %u", uid); }
    void onUserOffline(agora::rtc::user_id_t uid, int reason) override
    {
        say("offline %u %d", uid, reason);
    }
    void onError(int err, const char* msg) override { say("error %d %s", err, msg); }
    void onWarning(int warn, const char* msg) override { say("warn %d %s", warn, msg); }
    // So that a test's failure shows whether this member lost its connection and came back.
    void onConnectionInterrupted() override { say("connection interrupted"); }
    void onConnectionLost() override { say("connection lost"); }
    void onRejoinChannelSuccess(const char*, agora::rtc::user_id_t, int elapsed) override
    {
        say("connection back after %d ms", elapsed);
    }
};

// Sound frames: a line for the first of each kind and every 100th after it.
class SoundObserver : public agora::media::IAudioFrameObserver
{
public:
    bool onRecordAudioFrame(AudioFrame& frame) override { return note(0, 0, frame); }
    bool onPlaybackAudioFrame(AudioFrame& frame) override { return note(1, 0, frame); }
    bool onMixedAudioFrame(AudioFrame& frame) override { return note(2, 0, frame); }
    bool onPlaybackAudioFrameBeforeMixing(unsigned int uid, AudioFrame& frame) override
    {
        return note(3, uid, frame);
    }

private:
    bool note(int kind, unsigned uid, const AudioFrame& frame)
    {
        static const char* const names[] = {"record", "playback", "mixed", "member"};
        const int calls = ++mCalls[kind];
        if (calls == 1 || calls % 100 == 0) {
            int peak = 0;
            const auto* samples = static_cast<const short*>(frame.buffer);
            for (int i = 0; i < frame.samples * frame.channels; ++i) {
                peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
            }
            say("sound %s %u %d %d", names[kind], uid, calls, peak);
        }
        return true;
    }
    std::atomic<int> mCalls[4] = {};
};

class Observer : public agora::media::IVideoFrameObserver
{
public:
    int luma = 0x50;
    int u = 0x60;
    int v = 0xA0;
    // The flash schedule (VXRTC_PEER_FLASH); period 0: none.
    int64_t flashStart = 0, flashPeriod = 0, flashLength = 0;
    int64_t lastFlash = -1;

    bool onCaptureVideoFrame(VideoFrame& frame) override
    {
        const int cw = (frame.width + 1) / 2, ch = (frame.height + 1) / 2;
        bool white = false;
        if (flashPeriod > 0) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const int64_t ns = now.tv_sec * 1000000000LL + now.tv_nsec;
            const int64_t since = ns - flashStart;
            const int64_t n = since / flashPeriod;
            white = since >= 0 && since % flashPeriod < flashLength;
            if (white && n != lastFlash) {
                lastFlash = n;
                say("flash %lld %lld", static_cast<long long>(n), static_cast<long long>(ns));
            }
        }
        memset(frame.yBuffer, white ? 235 : luma, static_cast<size_t>(frame.width) * frame.height);
        memset(frame.uBuffer, white ? 128 : u, static_cast<size_t>(cw) * ch);
        memset(frame.vBuffer, white ? 128 : v, static_cast<size_t>(cw) * ch);
        return true;
    }
    bool onRenderVideoFrame(unsigned int uid, VideoFrame& frame) override
    {
        // The first pictures of each member, so that a busy member does not hide another.
        int count;
        {
            std::lock_guard<std::mutex> lock(countMutex);
            count = perMember[uid]++;
        }
        if (count < 60) {
            say("render %u %d %d %d %d %d", uid, frame.width, frame.height,
                static_cast<unsigned char*>(frame.yBuffer)[0],
                static_cast<unsigned char*>(frame.uBuffer)[0],
                static_cast<unsigned char*>(frame.vBuffer)[0]);
        }
        return true;
    }
    std::mutex countMutex;
    std::map<unsigned, int> perMember;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 7) {
        fprintf(stderr, "usage: %s serverUrl appId channel uid luma seconds\n", argv[0]);
        return 2;
    }
    const char* serverUrl = argv[1];
    const char* appId = argv[2];
    const char* channel = argv[3];
    const unsigned uid = static_cast<unsigned>(strtoul(argv[4], nullptr, 10));
    const int seconds = atoi(argv[6]);
    static Handler handler;
    static Observer observer;
    static SoundObserver soundObserver;
    const char* audio = getenv("VXRTC_PEER_AUDIO");
    const bool sound = audio && strcmp(audio, "1") == 0;
    observer.luma = atoi(argv[5]);
    if (const char* flash = getenv("VXRTC_PEER_FLASH")) {
        long long start = 0, period = 0, length = 0;
        if (sscanf(flash, "%lld,%lld,%lld", &start, &period, &length) == 3 && period > 0) {
            observer.flashStart = start;
            observer.flashPeriod = period * 1000000;
            observer.flashLength = length * 1000000;
        }
    }
    if (argc >= 9) {
        observer.u = atoi(argv[7]);
        observer.v = atoi(argv[8]);
    }
    agora::rtc::IRtcEngine* engine = createAgoraRtcEngine();
    agora::rtc::RtcEngineContext context;
    context.eventHandler = &handler;
    context.appId = appId;
    context.serverUrl = serverUrl;
    if (engine->initialize(context) != 0) {
        say("error initialize");
        return 1;
    }
    void* media = nullptr;
    engine->queryInterface(agora::rtc::AGORA_IID_MEDIA_ENGINE, &media);
    static_cast<agora::media::IMediaEngine*>(media)->registerVideoFrameObserver(&observer);
    if (sound) {
        static_cast<agora::media::IMediaEngine*>(media)->registerAudioFrameObserver(&soundObserver);
    }
    static_cast<agora::media::IMediaEngine*>(media)->release();
    engine->enableVideo();
    if (sound) {
        engine->enableAudio();
    }
    engine->setVideoProfile(512, 576, 15, 1100);
    int rc = engine->joinChannel("", channel, "", uid);
    if (rc != 0) {
        say("error join %d", rc);
        return 1;
    }
    for (int waited = 0; waited < seconds * 10; ++waited) {
        struct pollfd pfd = {0, POLLIN, 0};
        if (poll(&pfd, 1, 100) > 0) {
            char buffer[64];
            if (read(0, buffer, sizeof(buffer)) <= 0) {
                break;
            }
        }
    }
    engine->leaveChannel();
    engine->release(true);
    return 0;
}

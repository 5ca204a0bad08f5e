// Our real-time engine: engine operations and the event handler. Members of a channel meet on a
// Janus server (VideoRoom plug-in): each publishes its pictures over WebRTC and receives every
// other member's.
#pragma once

#include <cstdint>

#include "rtcengine/MediaEngine.h"

#define VXRTC_API __attribute__((visibility("default")))

namespace agora {
namespace rtc {

using user_id_t = unsigned int;

// Result codes of the engine operations (0 = success).
enum ERROR_CODE_TYPE
{
    ERR_OK = 0,
    ERR_FAILED = -1,
    ERR_INVALID_ARGUMENT = -2,
    ERR_NOT_READY = -3,
    ERR_NOT_SUPPORTED = -4,
    ERR_NOT_INITIALIZED = -7,
    ERR_TIMEDOUT = -10,
    ERR_NET_DOWN = -14, // the channel server cannot be reached or dropped the connection
    ERR_JOIN_CHANNEL_REJECTED = -17,
    ERR_INVALID_APP_ID = -101,
    ERR_INVALID_CHANNEL_NAME = -102,
};

// Warnings (onWarning): the engine goes on.
enum WARN_CODE_TYPE
{
    // Two members claim one user id: pictures under that id are not passed on.
    // A member whose user id is taken fails to join (ERR_JOIN_CHANNEL_REJECTED) but stays in
    // the room as a second claim of the id until it leaves.
    WARN_USER_ID_CLAIMED_TWICE = 1802,
    // Sound is on but a sound device cannot be used (no PulseAudio, no input or output device,
    // a missing element): the message says why. Reported once per stay in a channel; pictures
    // go on, and so does the other direction of sound when it works.
    WARN_AUDIO_PLAYOUT_FAILED = 1014,
    WARN_AUDIO_RECORDING_FAILED = 1016,
};

// Numbers accepted by queryInterface.
enum INTERFACE_ID_TYPE
{
    AGORA_IID_RTC_ENGINE_PARAMETER = 3,
    AGORA_IID_MEDIA_ENGINE = 4,
};

enum CHANNEL_PROFILE_TYPE
{
    CHANNEL_PROFILE_COMMUNICATION = 0,
    CHANNEL_PROFILE_LIVE_BROADCASTING = 1,
};

// Why a remote user went away.
enum USER_OFFLINE_REASON_TYPE
{
    USER_OFFLINE_QUIT = 0,
    USER_OFFLINE_DROPPED = 1,
};

struct RtcStats
{
    unsigned int duration = 0; // seconds in the channel
    unsigned int txBytes = 0;
    unsigned int rxBytes = 0;
    unsigned int userCount = 0;
};

// Every event has an empty default; handlers override what they need. Events arrive on the
// engine's own threads.
class IRtcEngineEventHandler
{
public:
    virtual ~IRtcEngineEventHandler() = default;
    virtual void onJoinChannelSuccess(const char* channel, user_id_t uid, int elapsed)
    {
        (void)channel, (void)uid, (void)elapsed;
    }
    virtual void onRejoinChannelSuccess(const char* channel, user_id_t uid, int elapsed)
    {
        (void)channel, (void)uid, (void)elapsed;
    }
    virtual void onWarning(int warn, const char* msg) { (void)warn, (void)msg; }
    virtual void onError(int err, const char* msg) { (void)err, (void)msg; }
    virtual void onLeaveChannel(const RtcStats& stats) { (void)stats; }
    virtual void onAudioDeviceStateChanged(const char* deviceId, int deviceType, int deviceState)
    {
        (void)deviceId, (void)deviceType, (void)deviceState;
    }
    virtual void onFirstRemoteVideoDecoded(user_id_t uid, int width, int height, int elapsed)
    {
        (void)uid, (void)width, (void)height, (void)elapsed;
    }
    virtual void onFirstRemoteVideoFrame(user_id_t uid, int width, int height, int elapsed)
    {
        (void)uid, (void)width, (void)height, (void)elapsed;
    }
    virtual void onUserJoined(user_id_t uid, int elapsed) { (void)uid, (void)elapsed; }
    virtual void onUserOffline(user_id_t uid, int reason) { (void)uid, (void)reason; }
    virtual void onUserMuteAudio(user_id_t uid, bool muted) { (void)uid, (void)muted; }
    virtual void onConnectionLost() {}
    virtual void onConnectionInterrupted() {}
    virtual void onRefreshRecordingServiceStatus(int status) { (void)status; }
};

struct RtcEngineContext
{
    IRtcEngineEventHandler* eventHandler = nullptr;
    const char* appId = nullptr; // 32 hexadecimal digits
    // The channel server: a Janus WebSocket address ("ws://host:port" or "wss://..."), and its
    // API secret when it is set up with one (null or empty otherwise).
    const char* serverUrl = nullptr;
    const char* serverSecret = nullptr;
};

// Parameters interface: engine options given as a JSON object text.
class IRtcEngineParameter
{
public:
    virtual void release() = 0;
    virtual int setParameters(const char* parameters) = 0;

protected:
    virtual ~IRtcEngineParameter() = default;
};

class IRtcEngine
{
public:
    // No event or observer callback starts after release returns. sync = true also waits for
    // the engine's threads (and so for a callback in progress); false returns at once and lets
    // them end on their own (safe to call while holding a lock that an observer callback takes).
    virtual void release(bool sync = false) = 0;
    virtual int initialize(const RtcEngineContext& context) = 0;
    // AGORA_IID_MEDIA_ENGINE gives an agora::media::IMediaEngine, AGORA_IID_RTC_ENGINE_PARAMETER
    // an IRtcEngineParameter; the caller releases what it gets.
    virtual int queryInterface(int iid, void** inter) = 0;
    virtual int enableVideo() = 0;
    virtual int setChannelProfile(int profile) = 0;
    // Sound for the next join: the member sends its microphone (the default PulseAudio input,
    // echo-cancelled against what it plays) as Opus and plays the other members' sound on the
    // default output. Without it a member neither sends nor plays sound.
    virtual int enableAudio() = 0;
    virtual int setVideoProfile(int width, int height, int frameRate, int bitrateKbps) = 0;
    // uid 0 lets the engine choose one. The join completes asynchronously with
    // onJoinChannelSuccess, or fails with onError (ERR_NET_DOWN, ERR_TIMEDOUT,
    // ERR_JOIN_CHANNEL_REJECTED) within a bounded time; a second join while in a channel is
    // rejected.
    virtual int joinChannel(const char* token, const char* channelId, const char* info,
                            user_id_t uid) = 0;
    virtual int leaveChannel() = 0;

protected:
    virtual ~IRtcEngine() = default;
};

// True for exactly 32 hexadecimal digits.
VXRTC_API bool isValidAppId(const char* appId);

} // namespace rtc
} // namespace agora

// The engine factory.
extern "C" VXRTC_API agora::rtc::IRtcEngine* createAgoraRtcEngine();

// Starts the engine's once-per-process media set-up (GStreamer's plug-in registry, which a fresh
// machine scans for seconds, and the DTLS certificate) on a thread of its own and returns at
// once. initialize starts it too; called earlier (when the program starts), it is done before a
// co-host begins, and its load on the machine never meets a broadcast.
extern "C" VXRTC_API void prepareAgoraRtcEngine();

// One stay in a channel, as a member of a Janus VideoRoom: the signalling and the WebRTC
// pipelines run on the session's own GLib thread; a capture thread asks the video observer for
// pictures at the profile's rate and hands them to the publishing pipeline; a render thread
// passes the newest decoded picture of each remote member to the observer.
//
// Remote members are not trusted: a member's id is the feed id the server bound to its
// connection; each member holds at most one decoded picture and a bounded amount of encoded
// data in our process, and nothing it does (or fails to do) makes another member wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gst/gst.h>
#include <json/json.h>

#include "EngineShared.h"
#include "JanusRoom.h"

namespace vxrtc {

class JanusSignal;
class WebRtcPeer;

// How the session comes back after losing the server or a connection. Tests shorten them.
struct RecoveryPeriods
{
    int firstRetryMs = 250;  // the first retry after a loss; each next one waits twice as long,
    int maxRetryMs = 2000;   // up to this
    int lostAfterMs = 10000; // still not back after this long: onConnectionLost (retries go on)
    // A connection not up this long after it was set up is made again. A stream that brings
    // nothing this long interrupts the session; one silent twice as long is made again (a short
    // network blip passes without one).
    int stallMs = 3000;
};

struct SessionConfig
{
    std::string appId;
    std::string serverUrl;
    std::string serverSecret;
    std::string channel;
    uint32_t uid = 0;
    std::vector<std::string> iceAddresses; // empty: every address of the machine
    RecoveryPeriods recovery;
    int remoteReportDelayMs = 0; // tests: see WebRtcPeer::setRemoteReportDelay
    bool audio = false;          // sound on (enableAudio before the join)
};

// Limits that bound what remote members can make us hold.
constexpr int kMaxRemoteMembers = 16;
constexpr int kMaxPictureSide = 1920;
constexpr size_t kMaxEncodedFrame = 1024 * 1024;
// Sound: 48 kHz mono 16-bit, mixed and played in 10 ms steps.
constexpr int kSoundRate = 48000;
constexpr int kSoundStep = kSoundRate / 100;
// A member's sound starts once this much is waiting (jitter), and never holds more than the
// backlog: beyond it the oldest goes, down to the start level.
constexpr int kSoundStartMs = 60;
constexpr int kSoundBacklogMs = 200;
// A member's pictures wait for its sound (lip sync) at most this long, and at most this many of
// them (and bytes of them) wait: beyond, the oldest go unseen.
constexpr int kMaxSoundHoldMs = 500;
// A member's sound leaves it some 40 ms after its picture of the same moment: the microphone's
// and the echo canceller's 10 ms blocks, Opus's 20 ms frames and look-ahead (measured: the
// broadcast's sound 51-54 ms behind its picture without this).
constexpr int kSoundSentLaterMs = 40;
constexpr size_t kMaxWaitingPictures = 16;
constexpr size_t kMaxWaitingBytes = 8 * 1024 * 1024;
// Opus over RTP: one packet holds at most 120 ms of at most 1275 bytes per 20 ms frame; a
// member sends a packet per 10 ms at most. Anything beyond is dropped before the decoder.
constexpr size_t kMaxOpusPayload = 6 * 1275;
constexpr int kMaxSoundPacketsPerSecond = 110;

class ChannelSession : public std::enable_shared_from_this<ChannelSession>
{
public:
    static std::shared_ptr<ChannelSession> create(std::shared_ptr<EngineShared> shared,
                                                  SessionConfig config);
    ~ChannelSession();

    void start();
    // Leaves: never waits, so it may be called from under a lock an observer callback takes.
    void stop();
    // Waits for the threads (wait) or lets them finish alone.
    void finish(bool wait);
    // The join failed for good (reported with onError); the engine may join again.
    bool failed() const { return mFailed.load(); }
    // Joined once, and now coming back after a loss.
    bool interrupted() const { return mInterruptedFlag.load(); }
    const SessionConfig& config() const { return mConfig; }
    // The next retry of a session that is coming back is made at once.
    void retryNow();

    // Runs work on a thread of the engine's own, which exit and unload wait for (bounded) like
    // the sessions' threads.
    static void spawnDetached(std::function<void()> work);
    // Bounded wait, at library unload, for threads of released engines.
    static void drainThreads(int timeoutMs);
    // At process exit: stops every session still running and waits (bounded) for all threads.
    static void stopAllAtExit(int timeoutMs);

    // Picture mailbox of one remote member, between its decoding thread and the render thread.
    // Wakes the render thread (a slot got a picture).
    void pictureReady();

    struct Slot
    {
        uint32_t uid = 0;
        std::mutex mutex;
        // Decoded pictures (packed I420), oldest first, each shown once the member's sound of
        // the same moment is heard: it waits as long as that sound is held between its decoder
        // and the speaker (soundHoldMs). Without sound only the newest waits.
        struct Picture
        {
            std::vector<uint8_t> data;
            int width = 0;
            int height = 0;
            int64_t decodedAtMs = 0;
        };
        std::deque<Picture> waiting;
        size_t waitingBytes = 0;
        std::vector<std::vector<uint8_t>> spare; // buffers to reuse, a few at most
        std::vector<uint8_t> decoding;           // decoder side only
        // How long the member's sound is held before it is heard (ms, smoothed; the mixer's);
        // 0 when none of it plays.
        std::atomic<int> soundHoldMs{0};
        double soundHoldSmoothedMs = 0; // the mixer's own
        // Guards on the encoded side (the member's streaming thread only).
        size_t frameBytes = 0;    // RTP payload bytes of the frame being assembled
        bool dropFrame = false;   // rest of an oversized frame
        bool needKeyframe = true; // nothing decodes until a keyframe of acceptable size
        std::atomic<uint64_t> receivedBytes{0}; // the pictures' RTP
        ChannelSession* session = nullptr;
        // Decoded sound, between the member's streaming thread and the mixer (soundMutex).
        std::mutex soundMutex;
        std::vector<int16_t> sound; // oldest first
        bool soundStarted = false;  // playing; stops when the member runs dry
        // Guards on the encoded sound (the member's streaming thread only).
        int64_t soundSecondStart = 0;
        int soundPackets = 0;
        std::atomic<uint64_t> soundBytes{0}; // the sound's RTP
    };

    // Sound of this session's own devices (device streaming thread).
    void recorded(int16_t* samples, int count);
    // A sound device failed (session thread).
    void soundDeviceError(GstMessage* message);

private:
    struct Remote
    {
        uint32_t uid = 0;
        uint64_t handle = 0;
        uint64_t generation = 0;
        std::shared_ptr<WebRtcPeer> peer;
        std::shared_ptr<Slot> slot;
        // Watchdog: the connection must come up (Janus's webrtcup) by upBy, then bring bytes.
        bool up = false;
        int64_t upBy = 0;
        uint64_t lastBytes = 0;
        int64_t lastProgressAt = 0;
        bool stalled = false; // silent past stallMs: reported, made again past twice that
    };

    ChannelSession(std::shared_ptr<EngineShared> shared, SessionConfig config);

    // Session thread.
    void loopMain();
    void connect();
    void attachPublisher();
    void joinRoom(bool mayCreate);
    void openRoom();
    void checkRoom(const Json::Value& expected);
    void joined(const Json::Value& data);
    void startPublishing();
    void handleEvent(const Json::Value& message);
    void handlePublisherData(const Json::Value& data);
    bool addMember(uint64_t id);
    void addPublisher(uint64_t id);
    void subscribe(uint32_t uid);
    void subscriberOffer(uint32_t uid, uint64_t generation, const Json::Value& jsep);
    void dropSubscription(uint32_t uid);
    // The subscription to uid while it is still the one made as generation, else null (dropped
    // or made again since).
    Remote* subscription(uint32_t uid, uint64_t generation);
    void removeMember(uint32_t uid, int reason);
    void contest(uint32_t uid);
    void warn(int code, const std::string& why);
    void fail(int error, const std::string& why);

    // Recovery (session thread).
    void signalLost(const std::string& why);
    void publishLost(const std::string& why);
    // The subscription to uid broke (or could not be made): made again after the backoff.
    void subscriptionLost(uint32_t uid);
    void beginInterruption();
    void scheduleRetry();
    void retry();
    void tick();
    void checkRestored(int64_t now);
    void handleMediaEvent(const Json::Value& message);
    void shutdown();
    void stopPublisher();
    void teardownMedia();
    int elapsedMs() const;

    // Other threads.
    void captureLoop();
    void renderLoop();
    void spawn(void (ChannelSession::*loop)(), std::thread* thread);
    static void decodedPad(GstElement* webrtc, GstPad* pad, gpointer data);

    // Sound (SessionAudio.cpp). The device pipeline (microphone with echo cancellation, and
    // the speaker) lives for the whole stay; the network side is part of the connections.
    void startSoundDevices();
    bool buildSoundDevices(bool microphone, bool speaker, std::string* why);
    void stopSoundDevices();
    void soundWarning(int code, const std::string& why);
    std::string publisherSoundBranch(const std::string& ssrc) const;
    static void soundPad(GstElement* pipeline, GstPad* pad, Slot* slot, bool play);
    void soundLoop();

    std::shared_ptr<EngineShared> mShared;
    SessionConfig mConfig;
    JanusRoom mRoom;
    int64_t mJoinedAt;

    GMainContext* mContext;
    GMainLoop* mLoop;
    std::shared_ptr<JanusSignal> mSignal;
    uint64_t mPublisherHandle = 0;
    uint64_t mPrivateId = 0;
    uint64_t mFeedId = 0;    // our member id in the room: the user id, or a claim id
    bool mClaimOnly = false; // our user id is held by another member
    int mRoomRounds = 0;
    std::set<uint32_t> mContested; // user ids claimed by two members
    bool mAllContested = false;
    bool mJoined = false;
    bool mShutDown = false;
    bool mErrorReported = false;
    std::set<uint32_t> mMembers;
    std::set<uint32_t> mFeeds; // members that publish
    std::map<uint32_t, Remote> mRemotes;
    uint64_t mNextGeneration = 1;
    std::shared_ptr<WebRtcPeer> mPublisher;

    // Recovery state: what is down and waits for the next retry.
    bool mEverJoined = false;
    bool mSignalDown = false;
    bool mPublishDown = false;
    std::set<uint32_t> mSubscriptionsDown;
    bool mInterrupted = false;
    bool mLostReported = false;
    int64_t mInterruptedAt = 0;
    int mAttempt = 0;
    int64_t mNextRetryAt = 0; // 0: no retry due
    bool mPublisherUp = false;
    int64_t mPublisherUpBy = 0;
    int64_t mPublisherSilentSince = 0; // the server stopped receiving our pictures
    GSource* mTick = nullptr;

    std::atomic<bool> mStop{false};
    std::atomic<bool> mFailed{false};
    std::atomic<bool> mInterruptedFlag{false};
    // Capture thread: when it last handed a picture to the sending pipeline.
    std::atomic<int64_t> mLastPushAt{0};
    std::thread mLoopThread;
    std::thread mCaptureThread;
    std::thread mRenderThread;
    std::thread mSoundThread;

    // Publishing: the capture thread pushes into mAppsrc while mPublishing.
    std::mutex mPublishMutex;
    GstElement* mAppsrc = nullptr;
    GstElement* mSoundAppsrc = nullptr; // the microphone's way into the sending pipeline
    std::atomic<bool> mPublishing{false};
    std::atomic<uint64_t> mTxBytes{0};

    // Capture and render threads' sleep.
    std::mutex mWakeMutex;
    std::condition_variable mWake;
    bool mPicturesWaiting = false;

    // Slots the render thread serves.
    std::mutex mSlotsMutex;
    std::map<uint32_t, std::shared_ptr<Slot>> mSlots;
    std::set<uint32_t> mFirstFrameSeen; // render thread only

    // Sound devices (session thread), and what they hand the mixer.
    GstElement* mSoundDevices = nullptr;
    GSource* mSoundBusWatch = nullptr;
    std::string mProbeName;
    std::atomic<bool> mSoundOn{false}; // sound on and its elements present
    bool mMicrophoneOn = false;
    bool mSpeakerOn = false;
    bool mRecordWarned = false;
    bool mPlayoutWarned = false;
    std::mutex mSoundMutex;
    GstElement* mSpeakerAppsrc = nullptr; // under mSoundMutex
    // Sound handed to the speaker that it has not played yet (ns; the speaker's streaming thread).
    std::atomic<int64_t> mSpeakerHeldNs{0};
    std::vector<int16_t> mRecordedSound; // under mSoundMutex: for the mixed frames
};

} // namespace vxrtc

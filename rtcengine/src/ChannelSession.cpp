// ChannelSession: its threads, its start and stop, and its end after a failure or a leave.
#include "ChannelSession.h"

#include <algorithm>
#include <chrono>

#include "JanusSignal.h"
#include "MediaSetup.h"
#include "SessionCommon.h"
#include "WebRtcPeer.h"

namespace vxrtc {

using agora::rtc::IRtcEngineEventHandler;

namespace {

// Threads of engines released without waiting; the library waits for them before it goes.
std::mutex gLiveMutex;
std::condition_variable gLiveChanged;
int gLiveThreads = 0;
int gSetupThreads = 0; // of them, the process's media set-up (spawnDetached)
std::vector<std::weak_ptr<ChannelSession>> gSessions; // under gLiveMutex

struct UnloadDrain
{
    ~UnloadDrain() { ChannelSession::drainThreads(3000); }
} gUnloadDrain;

// A cold plug-in registry scan on a busy machine.
constexpr int kMediaSetupMs = 60000;

} // namespace

std::shared_ptr<ChannelSession> ChannelSession::create(std::shared_ptr<EngineShared> shared,
                                                       SessionConfig config)
{
    return std::shared_ptr<ChannelSession>(
        new ChannelSession(std::move(shared), std::move(config)));
}

ChannelSession::ChannelSession(std::shared_ptr<EngineShared> shared, SessionConfig config)
    : mShared(std::move(shared)), mConfig(std::move(config)),
      mRoom(janusRoomFor(mConfig.appId, mConfig.channel)), mJoinedAt(monotonicMs()),
      mContext(g_main_context_new()), mLoop(g_main_loop_new(mContext, FALSE))
{
    mFeedId = mConfig.uid;
}

ChannelSession::~ChannelSession()
{
    g_main_loop_unref(mLoop);
    g_main_context_unref(mContext);
}

void ChannelSession::spawn(void (ChannelSession::*loop)(), std::thread* thread)
{
    {
        std::lock_guard<std::mutex> lock(gLiveMutex);
        ++gLiveThreads;
    }
    std::shared_ptr<ChannelSession> self = shared_from_this();
    *thread = std::thread([self, loop]() mutable {
        ((*self).*loop)();
        self.reset();
        std::lock_guard<std::mutex> lock(gLiveMutex);
        --gLiveThreads;
        gLiveChanged.notify_all();
    });
}

void ChannelSession::spawnDetached(std::function<void()> work)
{
    {
        std::lock_guard<std::mutex> lock(gLiveMutex);
        ++gLiveThreads;
        ++gSetupThreads;
    }
    std::thread([work = std::move(work)]() {
        work();
        std::lock_guard<std::mutex> lock(gLiveMutex);
        --gLiveThreads;
        --gSetupThreads;
        gLiveChanged.notify_all();
    }).detach();
}

void ChannelSession::start()
{
    {
        std::lock_guard<std::mutex> lock(gLiveMutex);
        gSessions.erase(std::remove_if(gSessions.begin(), gSessions.end(),
                                       [](const std::weak_ptr<ChannelSession>& session) {
                                           return session.expired();
                                       }),
                        gSessions.end());
        gSessions.push_back(shared_from_this());
    }
    spawn(&ChannelSession::loopMain, &mLoopThread);
    spawn(&ChannelSession::captureLoop, &mCaptureThread);
    spawn(&ChannelSession::renderLoop, &mRenderThread);
    spawn(&ChannelSession::soundLoop, &mSoundThread);
}

void ChannelSession::stop()
{
    if (mStop.exchange(true)) {
        return;
    }
    std::weak_ptr<ChannelSession> weak = shared_from_this();
    invokeOn(mContext, [weak]() {
        if (auto self = weak.lock()) {
            self->shutdown();
        }
    });
    std::lock_guard<std::mutex> lock(mWakeMutex);
    mWake.notify_all();
}

void ChannelSession::finish(bool wait)
{
    for (std::thread* thread : {&mCaptureThread, &mRenderThread, &mSoundThread, &mLoopThread}) {
        if (!thread->joinable()) {
            continue;
        }
        if (wait && thread->get_id() != std::this_thread::get_id()) {
            thread->join();
        } else {
            thread->detach();
        }
    }
}

void ChannelSession::stopAllAtExit(int timeoutMs)
{
    mediaExiting();
    std::vector<std::shared_ptr<ChannelSession>> sessions;
    {
        std::lock_guard<std::mutex> lock(gLiveMutex);
        for (auto& weak : gSessions) {
            if (auto session = weak.lock()) {
                sessions.push_back(session);
            }
        }
        gSessions.clear();
    }
    for (auto& session : sessions) {
        session->stop();
    }
    sessions.clear();
    drainThreads(timeoutMs);
    // A session thread may be inside the certificate's RSA key still (seconds on a busy
    // machine; it cannot be cut short): OpenSSL, cleaned up after this handler, must outlive it.
    // None starts from here on (mediaExiting).
    finishCertificate();
}

void ChannelSession::drainThreads(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(gLiveMutex);
    gLiveChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [] { return gLiveThreads == gSetupThreads; });
    // The media set-up cannot be cut short, and a process that ends under it crashes: it gets
    // longer (a cold registry scan on a busy machine).
    gLiveChanged.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, kMediaSetupMs / 2)),
                          [] { return gSetupThreads == 0; });
}

int ChannelSession::elapsedMs() const
{
    return static_cast<int>(monotonicMs() - mJoinedAt);
}

void ChannelSession::loopMain()
{
    g_main_context_push_thread_default(mContext);
    // The process's media set-up may still be running (a first join on a fresh machine): this
    // thread waits for it, never the caller of the join. A stop before the loop runs has its
    // shutdown queued on the context; it runs (and quits the loop) inside the run below, since a
    // quit before the run would be lost.
    const int media = waitForMedia(
        kMediaSetupMs,
        [](const void* session) {
            return static_cast<const ChannelSession*>(session)->mStop.load();
        },
        this);
    mTick = g_timeout_source_new(100);
    std::weak_ptr<ChannelSession> weak = shared_from_this();
    g_source_set_callback(
        mTick,
        [](gpointer data) -> gboolean {
            if (auto self = static_cast<std::weak_ptr<ChannelSession>*>(data)->lock()) {
                self->tick();
            }
            return G_SOURCE_CONTINUE;
        },
        new std::weak_ptr<ChannelSession>(weak),
        [](gpointer data) { delete static_cast<std::weak_ptr<ChannelSession>*>(data); });
    g_source_attach(mTick, mContext);
    if (!mStop.load()) {
        if (media == 1) {
            startSoundDevices();
            connect(); // the DTLS certificate is made once the server lets us in
        } else {
            fail(agora::rtc::ERR_NOT_SUPPORTED, media < 0
                                                    ? "GStreamer or a WebRTC element is missing"
                                                    : "media set-up did not finish in time");
        }
    }
    g_main_loop_run(mLoop);
    // Let the goodbye and the WebSocket close go out before the connection is dropped.
    GSource* grace = g_timeout_source_new(200);
    g_source_set_callback(
        grace,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        mLoop, nullptr);
    g_source_attach(grace, mContext);
    g_main_loop_run(mLoop);
    g_source_destroy(grace);
    g_source_unref(grace);
    mSignal.reset();
    while (g_main_context_iteration(mContext, FALSE)) {
    }
    g_main_context_pop_thread_default(mContext);
}

void ChannelSession::fail(int error, const std::string& why)
{
    if (mShutDown) {
        return;
    }
    if (mEverJoined) {
        signalLost(why); // once in, the session comes back by itself
        return;
    }
    const std::vector<uint32_t> members(mMembers.begin(), mMembers.end());
    for (uint32_t uid : members) {
        removeMember(uid, agora::rtc::USER_OFFLINE_DROPPED);
    }
    teardownMedia();
    if (mSignal) {
        mSignal->close();
    }
    mJoined = false;
    mFailed = true; // before the report: a handler may join again at once
    if (!mErrorReported) {
        mErrorReported = true;
        mShared->event([&](IRtcEngineEventHandler* h) { h->onError(error, why.c_str()); });
    }
}

// The sending connection and its source gone; the frame path sees mPublishing first.
void ChannelSession::stopPublisher()
{
    mPublishing = false;
    {
        std::lock_guard<std::mutex> lock(mPublishMutex);
        for (GstElement** source : {&mAppsrc, &mSoundAppsrc}) {
            if (*source) {
                gst_object_unref(*source);
                *source = nullptr;
            }
        }
    }
    if (mPublisher) {
        mPublisher->stop();
        mPublisher.reset();
    }
    mPublisherUp = false;
    mPublisherUpBy = 0;
    mPublisherSilentSince = 0;
}

void ChannelSession::teardownMedia()
{
    stopPublisher();
    while (!mRemotes.empty()) {
        dropSubscription(mRemotes.begin()->first);
    }
}

void ChannelSession::shutdown()
{
    if (mShutDown) {
        return;
    }
    const bool wasJoined = mJoined;
    if (mJoined && mSignal && mSignal->isOpen()) {
        Json::Value leave;
        leave["janus"] = "message";
        leave["handle_id"] = Json::UInt64(mPublisherHandle);
        leave["body"]["request"] = "leave";
        mSignal->send(leave);
    }
    mShutDown = true;
    if (mTick) {
        g_source_destroy(mTick);
        g_source_unref(mTick);
        mTick = nullptr;
    }
    teardownMedia();
    stopSoundDevices();
    if (mSignal) {
        mSignal->close();
    }
    if (wasJoined) {
        agora::rtc::RtcStats stats;
        stats.duration = static_cast<unsigned>(elapsedMs() / 1000);
        stats.txBytes = static_cast<unsigned>(mTxBytes.load());
        stats.userCount = static_cast<unsigned>(mMembers.size() + 1);
        mShared->event([&](IRtcEngineEventHandler* h) { h->onLeaveChannel(stats); });
    }
    g_main_loop_quit(mLoop);
}

} // namespace vxrtc

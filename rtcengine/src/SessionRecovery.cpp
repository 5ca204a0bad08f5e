// ChannelSession's recovery: after losing the server, the sending connection or a receiving one,
// the session reports the interruption, makes what broke again (backoff, bounded), and reports
// the rejoin once everything is back. A watchdog on the session thread notices connections that
// never come up or go silent.
#include "ChannelSession.h"

#include <algorithm>

#include "JanusSignal.h"
#include "SessionCommon.h"
#include "WebRtcPeer.h"

namespace vxrtc {

using agora::rtc::IRtcEngineEventHandler;

namespace {

constexpr int kTickMs = 100;

} // namespace

void ChannelSession::retryNow()
{
    std::weak_ptr<ChannelSession> weak = shared_from_this();
    invokeOn(mContext, [weak]() {
        auto self = weak.lock();
        if (self && !self->mShutDown && self->mInterrupted && self->mNextRetryAt != 0) {
            self->mNextRetryAt = monotonicMs();
        }
    });
}

void ChannelSession::beginInterruption()
{
    if (!mInterrupted) {
        mInterrupted = true;
        mInterruptedFlag = true;
        mLostReported = false;
        mInterruptedAt = monotonicMs();
        mAttempt = 0;
        mShared->event([](IRtcEngineEventHandler* h) { h->onConnectionInterrupted(); });
    }
    scheduleRetry();
}

void ChannelSession::scheduleRetry()
{
    const RecoveryPeriods& periods = mConfig.recovery;
    int64_t wait = periods.firstRetryMs;
    for (int i = 0; i < mAttempt && wait < periods.maxRetryMs; ++i) {
        wait *= 2;
    }
    wait = std::min<int64_t>(wait, periods.maxRetryMs);
    const int64_t at = monotonicMs() + wait;
    // An earlier retry already due stays as it is.
    if (mNextRetryAt == 0 || at < mNextRetryAt) {
        mNextRetryAt = at;
    }
}

void ChannelSession::signalLost(const std::string& why)
{
    (void)why;
    if (mShutDown) {
        return;
    }
    // Everything hangs on the server's session: the connections go with it and are made again
    // after the rejoin; the members stay until the room says otherwise.
    teardownMedia();
    if (mSignal) {
        mSignal->close();
        mSignal.reset();
    }
    mJoined = false;
    mPublisherHandle = 0;
    mPrivateId = 0;
    mRoomRounds = 0;
    mSignalDown = true;
    mPublishDown = false;
    mSubscriptionsDown.clear();
    mFeeds.clear();
    beginInterruption();
}

void ChannelSession::publishLost(const std::string& why)
{
    (void)why;
    if (mShutDown || mSignalDown) {
        return;
    }
    stopPublisher();
    if (mSignal && mPublisherHandle) {
        Json::Value body;
        body["request"] = "unpublish";
        mSignal->message(mPublisherHandle, body, Json::Value(), kRequestMs, nullptr);
    }
    mPublishDown = true;
    beginInterruption();
}

void ChannelSession::subscriptionLost(uint32_t uid)
{
    if (mShutDown) {
        return;
    }
    dropSubscription(uid);
    if (mSignalDown || !mFeeds.count(uid)) {
        return; // the member no longer publishes: nothing to come back to
    }
    mSubscriptionsDown.insert(uid);
    beginInterruption();
}

void ChannelSession::retry()
{
    mNextRetryAt = 0;
    ++mAttempt;
    if (mSignalDown) {
        connect(); // rejoins, publishes and subscribes again; a failure schedules the next try
        return;
    }
    if (mPublishDown) {
        mPublishDown = false;
        startPublishing();
    }
    const std::set<uint32_t> down = std::move(mSubscriptionsDown);
    mSubscriptionsDown.clear();
    for (uint32_t uid : down) {
        if (mFeeds.count(uid) && !mRemotes.count(uid)) {
            subscribe(uid);
        }
    }
}

void ChannelSession::handleMediaEvent(const Json::Value& message)
{
    // Janus tells a publisher when it stops (and starts again) receiving its pictures.
    if (idOf(message["sender"]) != mPublisherHandle || message["type"].asString() != "video") {
        return;
    }
    if (message["receiving"].asBool()) {
        mPublisherSilentSince = 0;
    } else if (mPublisherSilentSince == 0) {
        mPublisherSilentSince = monotonicMs();
    }
}

void ChannelSession::tick()
{
    if (mShutDown) {
        return;
    }
    const int64_t now = monotonicMs();
    const RecoveryPeriods& periods = mConfig.recovery;
    if (mInterrupted && !mLostReported && now - mInterruptedAt >= periods.lostAfterMs) {
        mLostReported = true;
        mShared->event([](IRtcEngineEventHandler* h) { h->onConnectionLost(); });
    }
    if (!mSignalDown && mJoined) {
        // Our pictures: the connection must come up, and the server must keep receiving what
        // the capture thread sends (a camera that sends nothing is no fault of the connection).
        if (mPublisher && !mPublisherUp && mPublisherUpBy != 0 && now > mPublisherUpBy) {
            publishLost("the sending connection did not come up");
        } else if (mPublisherSilentSince != 0 && now - mPublisherSilentSince > periods.stallMs &&
                   now - mLastPushAt.load() < periods.stallMs) {
            if (now - mPublisherSilentSince > 2 * periods.stallMs) {
                publishLost("the server receives none of our pictures");
            } else if (!mInterrupted) {
                beginInterruption();
            }
        }
        std::vector<uint32_t> stalled;
        for (auto& entry : mRemotes) {
            Remote& remote = entry.second;
            if (!remote.slot || remote.upBy == 0) {
                continue; // not set up yet
            }
            // Pictures or sound: a member whose pictures pause (a camera that stopped, an
            // encoder behind) while its sound still comes has a working connection, and making
            // it again would cut the sound.
            const uint64_t bytes =
                remote.slot->receivedBytes.load() + remote.slot->soundBytes.load();
            if (bytes != remote.lastBytes) {
                remote.lastBytes = bytes;
                remote.lastProgressAt = now;
                remote.stalled = false;
            }
            const int64_t silent = now - remote.lastProgressAt;
            if ((!remote.up && now > remote.upBy) || (remote.up && silent > 2 * periods.stallMs)) {
                stalled.push_back(entry.first);
            } else if (remote.up && silent > periods.stallMs && !remote.stalled) {
                remote.stalled = true;
                beginInterruption();
            }
        }
        for (uint32_t uid : stalled) {
            subscriptionLost(uid);
        }
    }
    if (mInterrupted && mNextRetryAt != 0 && now >= mNextRetryAt) {
        retry();
    }
    checkRestored(now);
}

void ChannelSession::checkRestored(int64_t now)
{
    if (!mInterrupted || mSignalDown || !mJoined || mPublishDown || !mPublisherUp ||
        mPublisherSilentSince != 0 || !mSubscriptionsDown.empty() || mNextRetryAt != 0) {
        return;
    }
    for (const auto& entry : mRemotes) {
        if (!entry.second.up || entry.second.stalled) {
            return;
        }
    }
    mInterrupted = false;
    mInterruptedFlag = false;
    mAttempt = 0;
    const std::string channel = mConfig.channel;
    const uint32_t uid = mConfig.uid;
    const int elapsed = static_cast<int>(now - mInterruptedAt);
    mShared->event([&](IRtcEngineEventHandler* h) {
        h->onRejoinChannelSuccess(channel.c_str(), uid, elapsed);
    });
}

} // namespace vxrtc

// ChannelSession's members: who is in the channel, within the bound on their number.
#include "ChannelSession.h"

#include "SessionCommon.h"

namespace vxrtc {

using agora::rtc::IRtcEngineEventHandler;

bool ChannelSession::addMember(uint64_t id)
{
    if (isClaimId(id)) {
        contest(static_cast<uint32_t>(id & 0xFFFFFFFFULL));
        return false;
    }
    if (id == 0 || id > 0xFFFFFFFFULL || id == mConfig.uid) {
        return false; // not one of ours: our ids are 32-bit
    }
    const uint32_t uid = static_cast<uint32_t>(id);
    if (mMembers.count(uid)) {
        return true;
    }
    if (mMembers.size() >= static_cast<size_t>(kMaxRemoteMembers)) {
        return false;
    }
    mMembers.insert(uid);
    const int elapsed = elapsedMs();
    mShared->event([&](IRtcEngineEventHandler* h) { h->onUserJoined(uid, elapsed); });
    return true;
}

void ChannelSession::addPublisher(uint64_t id)
{
    if (!addMember(id)) {
        return;
    }
    const uint32_t uid = static_cast<uint32_t>(id);
    mFeeds.insert(uid);
    if (!mRemotes.count(uid) && !mSubscriptionsDown.count(uid) && !mAllContested &&
        !mContested.count(uid)) {
        subscribe(uid);
    }
}

void ChannelSession::removeMember(uint32_t uid, int reason)
{
    mFeeds.erase(uid);
    mSubscriptionsDown.erase(uid);
    dropSubscription(uid);
    if (mMembers.erase(uid) == 0) {
        return;
    }
    mShared->event([&](IRtcEngineEventHandler* h) { h->onUserOffline(uid, reason); });
}

// A second member claims uid: which of them is who the id names cannot be told, so neither's
// pictures are taken, for the rest of the stay.
void ChannelSession::contest(uint32_t uid)
{
    if (uid == 0 || uid == mConfig.uid || mAllContested || mContested.count(uid)) {
        return;
    }
    if (mContested.size() >= kMaxContested) {
        mAllContested = true;
        while (!mRemotes.empty()) {
            dropSubscription(mRemotes.begin()->first);
        }
        warn(agora::rtc::WARN_USER_ID_CLAIMED_TWICE,
             "too many user ids claimed twice: no member is shown");
        return;
    }
    mContested.insert(uid);
    dropSubscription(uid);
    warn(agora::rtc::WARN_USER_ID_CLAIMED_TWICE,
         "user id " + std::to_string(uid) + " is claimed by two members: neither is shown");
}

void ChannelSession::warn(int code, const std::string& why)
{
    mShared->event([&](IRtcEngineEventHandler* h) { h->onWarning(code, why.c_str()); });
}

} // namespace vxrtc

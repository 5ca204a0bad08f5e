// ChannelSession's signalling: the Janus session, the room join (and its creation), and the
// room's events.
#include "ChannelSession.h"

#include "JanusSignal.h"
#include "MediaSetup.h"
#include "SessionCommon.h"

namespace vxrtc {

using agora::rtc::IRtcEngineEventHandler;

// Starts a chain that runs on through replies: open, attachPublisher, openRoom, joinRoom, joined.
// Needs a shared_ptr to own the session, as shared_from_this demands. The callbacks hold it
// weakly, since the session owns mSignal and a strong capture would keep both alive for good. Both
// handlers are set before open, so nothing that comes early is missed.
void ChannelSession::connect()
{
    mSignal = std::make_shared<JanusSignal>(mContext, mConfig.serverUrl, mConfig.serverSecret);
    std::weak_ptr<ChannelSession> weak = shared_from_this();
    mSignal->onEvent([weak](const Json::Value& message) {
        if (auto self = weak.lock()) {
            self->handleEvent(message);
        }
    });
    mSignal->onLost([weak](const std::string& why) {
        auto self = weak.lock();
        // A reply or loss that arrives during shutdown must neither report an error nor start a
        // new step; the other callbacks here make the same test first.
        if (!self || self->mShutDown) {
            return;
        }
        self->fail(agora::rtc::ERR_NET_DOWN, why);
    });
    mSignal->open(kRequestMs, [weak](bool ok, int error, const std::string& why) {
        auto self = weak.lock();
        if (!self || self->mShutDown) {
            return;
        }
        if (!ok) {
            self->fail(error, why);
            return;
        }
        // Our pictures need it; a server that is down or refuses is reported without waiting
        // for the RSA key (seconds on a busy machine). Made once per process.
        makeCertificate();
        self->attachPublisher();
    });
}

// Gets the handle through which the room is made, checked and joined. handleEvent compares senders
// with it to tell our own connection and the room's news from the subscriptions.
void ChannelSession::attachPublisher()
{
    Json::Value attach;
    attach["janus"] = "attach";
    attach["plugin"] = "janus.plugin.videoroom";
    std::weak_ptr<ChannelSession> weak = shared_from_this();
    mSignal->request(attach, kRequestMs,
                     [weak](bool ok, const Json::Value& reply, const std::string& why) {
                         auto self = weak.lock();
                         if (!self || self->mShutDown) {
                             return;
                         }
                         // A reply that is ok but carries no usable id counts as a failure too,
                         // since later messages could not be addressed.
                         const uint64_t handle = idOf(reply["data"]["id"]);
                         if (!ok || handle == 0) {
                             self->fail(agora::rtc::ERR_JOIN_CHANNEL_REJECTED,
                                        "channel server has no video room: " + why);
                             return;
                         }
                         self->mPublisherHandle = handle;
                         self->openRoom();
                     });
}

// mayCreate says whether a missing room leads back to openRoom. Only checkRoom passes true; after
// our own creation, or for a claim, a missing room is an error.
void ChannelSession::joinRoom(bool mayCreate)
{
    Json::Value body;
    body["request"] = "join";
    body["ptype"] = "publisher";
    body["room"] = Json::UInt64(mRoom.number);
    body["pin"] = mRoom.pin;
    body["id"] = Json::UInt64(mFeedId);
    body["display"] = "";
    std::weak_ptr<ChannelSession> weak = shared_from_this();
    mSignal->message(mPublisherHandle, body, Json::Value(), kRequestMs,
                     [weak, mayCreate](bool ok, const Json::Value& reply, const std::string& why) {
                         auto self = weak.lock();
                         if (!self || self->mShutDown) {
                             return;
                         }
                         const Json::Value& data = reply["plugindata"]["data"];
                         if (ok && data["videoroom"].asString() == "joined") {
                             self->joined(data);
                             return;
                         }
                         const int code = errorCodeOf(reply);
                         // Creating and joining could chase each other when a room keeps
                         // vanishing. openRoom counts its rounds, and at kRoomRounds this falls
                         // through to the refusal below.
                         if (code == kNoSuchRoom && mayCreate && self->mRoomRounds < kRoomRounds) {
                             self->openRoom(); // gone since it was checked
                         } else if (code == kIdExists && !self->mClaimOnly) {
                             // Another member holds our id (it may have taken it on purpose).
                             // The join fails, but we stay in the room under a claim id until
                             // we leave, so that the others see the id claimed twice and show
                             // neither member.
                             self->mClaimOnly = true;
                             // The next request reads mFeedId for its "id", so the claim id has to
                             // be in place before joinRoom runs.
                             self->mFeedId = claimIdFor(self->mConfig.uid);
                             self->joinRoom(false);
                         } else if (code == kIdExists) {
                             self->fail(agora::rtc::ERR_JOIN_CHANNEL_REJECTED,
                                        "user id already in the channel");
                         } else {
                             self->fail(agora::rtc::ERR_JOIN_CHANNEL_REJECTED,
                                        "channel server refused the join: " + why);
                         }
                     });
}

// Makes the channel's room with our settings; one that exists already is checked first.
void ChannelSession::openRoom()
{
    // Counted before the request, whatever its outcome, because joinRoom compares the count with
    // kRoomRounds.
    ++mRoomRounds;
    // The one added to kMaxRemoteMembers is this session itself. The bitrate goes from kilobits to
    // bits per second, so 500 would become 500000.
    Json::Value create =
        roomCreateRequest(mRoom, randomRoomSecret(), kMaxRemoteMembers + 1, kMaxBitrateKbps * 1000);
    std::weak_ptr<ChannelSession> weak = shared_from_this();
    mSignal->message(mPublisherHandle, create, Json::Value(), kRequestMs,
                     [weak, create](bool ok, const Json::Value& reply, const std::string& why) {
                         auto self = weak.lock();
                         if (!self || self->mShutDown) {
                             return;
                         }
                         if (ok) {
                             self->joinRoom(false);
                         } else if (errorCodeOf(reply) == kRoomExists) {
                             Json::Value expected = create;
                             // The secret was drawn at random for this request, so a room made by
                             // another member could not match it. The remaining fields are what
                             // checkRoom compares.
                             expected.removeMember("secret");
                             self->checkRoom(expected); // made by another member
                         } else {
                             self->fail(agora::rtc::ERR_JOIN_CHANNEL_REJECTED,
                                        "channel server refused the channel: " + why);
                         }
                     });
}

// Ends a join in one of three ways: as a claim, as the first entry, or as a return after a lost
// connection. The last two share the tail that takes in the members and starts publishing.
void ChannelSession::joined(const Json::Value& data)
{
    if (mClaimOnly) {
        // In the room only as a claim: no members, no pictures, the join reported failed.
        mFailed = true;
        mErrorReported = true;
        mShared->event([](IRtcEngineEventHandler* h) {
            h->onError(agora::rtc::ERR_JOIN_CHANNEL_REJECTED, "user id already in the channel");
        });
        return;
    }
    mJoined = true;
    mSignalDown = false;
    // Sent along with the subscriber joins in subscribe().
    mPrivateId = idOf(data["private_id"]);
    const std::string channel = mConfig.channel;
    const uint32_t uid = mConfig.uid;
    const int elapsed = elapsedMs();
    // onJoinChannelSuccess is reported for the first entry only; a return to the room goes without
    // it and compares the members instead.
    if (!mEverJoined) {
        mEverJoined = true;
        mShared->event([&](IRtcEngineEventHandler* h) {
            h->onJoinChannelSuccess(channel.c_str(), uid, elapsed);
        });
    } else {
        // Back in the room: members that went while we were away are reported gone.
        std::set<uint64_t> present;
        // Both lists count as present. Looking at one alone would report members of the other as
        // gone.
        for (const char* list : {"attendees", "publishers"}) {
            for (const Json::Value& member : data[list]) {
                present.insert(idOf(member["id"]));
            }
        }
        // The loop walks a copy, so it holds even when removeMember erases from mMembers.
        const std::vector<uint32_t> members(mMembers.begin(), mMembers.end());
        for (uint32_t member : members) {
            if (!present.count(member)) {
                removeMember(member, agora::rtc::USER_OFFLINE_DROPPED);
            }
        }
    }
    // Later events tell of changes only, so those already in the room are taken from the join
    // reply.
    for (const Json::Value& attendee : data["attendees"]) {
        addMember(idOf(attendee["id"]));
    }
    for (const Json::Value& publisher : data["publishers"]) {
        addPublisher(idOf(publisher["id"]));
    }
    startPublishing();
}

void ChannelSession::handleEvent(const Json::Value& message)
{
    // A claim takes no part in the room, so its events are dropped, a timeout included: its
    // failure is reported by the join itself.
    if (mShutDown || mClaimOnly) {
        return;
    }
    const std::string kind = message["janus"].asString();
    const uint64_t sender = idOf(message["sender"]);
    if (kind == "timeout") {
        fail(agora::rtc::ERR_NET_DOWN, "channel server ended the session");
        return;
    }
    if (kind == "media") {
        handleMediaEvent(message);
        return;
    }
    if (kind == "webrtcup") {
        if (sender == mPublisherHandle && mPublisher) {
            mPublisherUp = true;
        }
        for (auto& entry : mRemotes) {
            // An entry without a peer has no connection that could be up. The progress time starts
            // afresh here, so time spent connecting is not counted as a stall.
            if (entry.second.handle == sender && entry.second.peer) {
                entry.second.up = true;
                entry.second.lastProgressAt = monotonicMs();
            }
        }
        return;
    }
    // Room news is read from the publisher handle alone. An "event" from a subscription's handle
    // matches no branch and ends without effect.
    if (kind == "event" && sender == mPublisherHandle) {
        handlePublisherData(message["plugindata"]["data"]);
        return;
    }
    if (kind == "hangup" && sender == mPublisherHandle) {
        publishLost("the sending connection hung up");
        return;
    }
    if (kind == "hangup") {
        // A subscription's connection failed: made again, the member stays.
        for (auto& entry : mRemotes) {
            if (entry.second.handle == sender) {
                subscriptionLost(entry.first);
                // The loop must end here, since subscriptionLost may change mRemotes and leave the
                // iterator invalid.
                break;
            }
        }
    }
}

// One message may carry several of these keys. A missing list is null and loops zero times.
void ChannelSession::handlePublisherData(const Json::Value& data)
{
    if (!data.isObject()) {
        return;
    }
    for (const Json::Value& publisher : data["publishers"]) {
        addPublisher(idOf(publisher["id"]));
    }
    if (data["joining"].isObject()) {
        addMember(idOf(data["joining"]["id"]));
    }
    for (const char* gone : {"unpublished", "leaving"}) {
        const uint64_t id = idOf(data[gone]);
        // Ids beyond 32 bits are no member uids. Without this test the cast would cut 0x100000005
        // down to 5 and drop the wrong member.
        if (id == 0 || id > 0xFFFFFFFFULL) {
            continue;
        }
        const uint32_t uid = static_cast<uint32_t>(id);
        mFeeds.erase(uid);
        mSubscriptionsDown.erase(uid);
        dropSubscription(uid);
        // "unpublished" ends only the member's stream and the member stays; "leaving" removes the
        // member as well. The std::string makes this compare the text, not the pointers.
        if (gone == std::string("leaving")) {
            removeMember(uid, agora::rtc::USER_OFFLINE_QUIT);
        }
    }
}

// A room we did not make is joined only when its settings are the ones we would have given it:
// never one that records, or whose recording any member may turn on.
void ChannelSession::checkRoom(const Json::Value& expected)
{
    // Asks for the whole room list and picks ours by number. It runs only after openRoom was told
    // that the room exists.
    Json::Value body;
    body["request"] = "list";
    std::weak_ptr<ChannelSession> weak = shared_from_this();
    mSignal->message(
        mPublisherHandle, body, Json::Value(), kRequestMs,
        [weak, expected](bool ok, const Json::Value& reply, const std::string& why) {
            auto self = weak.lock();
            if (!self || self->mShutDown) {
                return;
            }
            if (!ok) {
                self->fail(agora::rtc::ERR_JOIN_CHANNEL_REJECTED,
                           "channel server did not list its rooms: " + why);
                return;
            }
            // Stays null when our number is not listed, and is compared in that state.
            Json::Value listed;
            for (const Json::Value& room : reply["plugindata"]["data"]["list"]) {
                if (idOf(room["room"]) == self->mRoom.number) {
                    listed = room;
                }
            }
            const std::string mismatch = roomSettingsMismatch(listed, expected);
            if (!mismatch.empty()) {
                self->fail(agora::rtc::ERR_JOIN_CHANNEL_REJECTED,
                           "the channel's room was not made by us and is not joined: " + mismatch);
                return;
            }
            // The room can vanish between the list and the join, so here a missing room may be
            // made again.
            self->joinRoom(true);
        });
}

} // namespace vxrtc

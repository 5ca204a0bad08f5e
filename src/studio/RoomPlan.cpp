/*
 * Holds the room part's rules as plain functions of their arguments, plus one shared clock. The
 * clock is the only state here, and a mutex guards it.
 */
#include "RoomPlan.h"

#include "JsonHelper.h"

#include <mutex>
#include <utility>

namespace RoomPlan {

namespace {

std::mutex gClockMutex;
std::shared_ptr<const ChatClock> gClock;

} // namespace

bool pkPollDue(bool living, int64_t now, int64_t lastPoll, int replacements)
{
    // With three replacements and a last poll at 100, a tick at 109 sends nothing and one at 110
    // does.
    return living && now - lastPoll >= kPkPollSpacingSeconds &&
           replacements >= kReplacementsBeforePolling;
}

PkAction pkReply(int code)
{
    if (code == 200)
        return PkAction::Attach;
    if (code == kNoPkSession)
        return PkAction::Keep;
    // Any other code, including a failed request, takes the layout down.
    return PkAction::Remove;
}

std::string pkChannel(const std::string& launchUserId, const std::string& pkUserId)
{
    return launchUserId + "-" + pkUserId;
}

std::string roomTokenText(const std::string& userId, const std::string& sessionId,
                          const std::string& programId, int timestamp)
{
    Json::Value token(Json::objectValue);
    token["userId"] = userId;
    token["sessionId"] = sessionId;
    token["programId"] = programId;
    // Stored as a JSON string, not a number.
    token["timestamp"] = std::to_string(timestamp);
    return JsonHelper::toString(token);
}

std::string roomPageAddress(const std::string& enterRoomUrl, const std::string& token)
{
    return enterRoomUrl + "?token=" + token;
}

std::shared_ptr<const ChatClock> clock()
{
    std::lock_guard<std::mutex> lock(gClockMutex);
    // Created on first use. Callers share ownership, so a clock they hold outlives a later
    // setClock.
    if (!gClock)
        gClock = std::make_shared<const ChatClock>();
    return gClock;
}

void setClock(std::shared_ptr<const ChatClock> clock)
{
    std::lock_guard<std::mutex> lock(gClockMutex);
    // Passing null brings the system clock back at the next clock() call.
    gClock = std::move(clock);
}

} // namespace RoomPlan

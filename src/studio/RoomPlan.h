#pragma once

#include "ChatClock.h"

#include <cstdint>
#include <memory>
#include <string>

// The decisions of the studio's room part, apart from any widget or request: when a failed room
// check is asked again, when the co-host state is polled, what a pk-info reply does to the
// co-host layout, and the room page's token text and address.
namespace RoomPlan {

// A failed "v1/room/check-enter-room" is asked again after this pause.
constexpr int kRoomCheckRetrySeconds = 2;
// The window's timer: heartbeat, client replacement and co-host poll.
constexpr int kTickSeconds = 2;
// Co-host polls come at least this far apart ...
constexpr int64_t kPkPollSpacingSeconds = 10;
// ... and only once the room-message client has been replaced this often.
constexpr int kReplacementsBeforePolling = 3;
// The pk-info code for "no co-host session".
constexpr int kNoPkSession = -1240;

// Whether the timer's tick at now sends a co-host poll.
bool pkPollDue(bool living, int64_t now, int64_t lastPoll, int replacements);

enum class PkAction
{
    Attach, // the co-host layout goes on (it stays as it is when already on)
    Keep,   // nothing changes
    Remove  // the co-host layout is taken down
};
PkAction pkReply(int code);
// The co-host channel: the two hosts' ids joined by "-".
std::string pkChannel(const std::string& launchUserId, const std::string& pkUserId);

// The room page token's plain text: compact JSON of the four ids, one line ending with "\n".
std::string roomTokenText(const std::string& userId, const std::string& sessionId,
                          const std::string& programId, int timestamp);
// The room page with its token; the token is URL-safe Base64 and goes in as it is.
std::string roomPageAddress(const std::string& enterRoomUrl, const std::string& token);

// The time source of the room part: the window's pauses and poll spacing and the room-message
// clients it creates. The system clock unless a test installed a faster one.
std::shared_ptr<const ChatClock> clock();
void setClock(std::shared_ptr<const ChatClock> clock);

} // namespace RoomPlan

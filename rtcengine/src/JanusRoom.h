// How a channel maps onto a Janus VideoRoom: the room number and its join PIN are derived from
// the app id and the channel name, so that one app id's channels are out of reach of another's.
// The room's secret (kick, destroy, edit, recording) is random per creation and kept by no one:
// no member, whatever it holds, can use those requests on a room one of our engines made.
#pragma once

#include <cstdint>
#include <string>

#include <json/json.h>

namespace vxrtc {

struct JanusRoom
{
    uint64_t number = 0; // below 2^53, so that every JSON reader keeps it exact
    std::string pin;     // required by Janus to join (publisher or subscriber)
};

JanusRoom janusRoomFor(const std::string& appId, const std::string& channel);

// 32 hexadecimal digits from the system's random source.
std::string randomRoomSecret();

// The VideoRoom "create" request for the room: public (so that a member finding it can check
// its settings with "list"), never recorded, recording locked behind the secret.
Json::Value roomCreateRequest(const JanusRoom& room, const std::string& secret, int publishers,
                              int bitrate);

// Why a room as "list" describes it is not one we would have made (recording on, no PIN,
// other limits...), or empty when it matches the create request.
std::string roomSettingsMismatch(const Json::Value& listed, const Json::Value& created);

// Member ids: a member joins under its 32-bit user id. A member whose id is already taken joins
// under a claim id, (n << 32) | uid with n >= 1, so that the others learn that the user id is
// claimed twice. Claim ids stay below 2^53.
uint64_t claimIdFor(uint32_t uid);
inline bool isClaimId(uint64_t id)
{
    return id > 0xFFFFFFFFULL && id < (1ULL << 53);
}

} // namespace vxrtc

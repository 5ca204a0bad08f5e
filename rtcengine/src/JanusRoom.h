// How a channel maps onto a Janus VideoRoom: the room number and its join PIN are derived from
// the app id and the channel name, so that one app id's channels are out of reach of another's.
#pragma once

#include <cstdint>
#include <string>

namespace vxrtc {

struct JanusRoom
{
    uint64_t number = 0; // below 2^53, so that every JSON reader keeps it exact
    std::string pin;     // required by Janus to join (publisher or subscriber)
    std::string secret;  // required by Janus to change or destroy the room
};

JanusRoom janusRoomFor(const std::string& appId, const std::string& channel);

} // namespace vxrtc

#pragma once

#include <chrono>
#include <cstdint>

// Time source of the room-message client: whole seconds of the system clock (UTC) and the real
// length of the client's pauses. The client's rules are written in these seconds; a test may hand
// the client a clock of its own so that they pass faster, without changing the rules.
class ChatClock
{
public:
    virtual ~ChatClock() = default;

    // Seconds since the epoch.
    virtual int64_t now() const;
    // How long a pause of the given number of seconds lasts in real time.
    virtual std::chrono::milliseconds length(int seconds) const;
};

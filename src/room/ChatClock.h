#pragma once

#include <cstdint>

// Time source of the room-message client: whole seconds of the system clock (UTC) and the
// client's sleeps. The client's rules are written in these seconds; a test may hand the client
// a clock of its own so that they pass faster, without changing the rules.
class ChatClock
{
public:
    virtual ~ChatClock() = default;

    // Seconds since the epoch.
    virtual int64_t now() const;
    // Blocks the calling thread for the given number of seconds.
    virtual void sleep(int seconds) const;
};

/*
 * Reads whole seconds from the system clock and converts pause lengths one to one.
 */
#include "ChatClock.h"

#include <chrono>
#include <ctime>

int64_t ChatClock::now() const
{
    return static_cast<int64_t>(std::time(nullptr));
}

std::chrono::milliseconds ChatClock::length(int seconds) const
{
    return std::chrono::seconds(seconds);
}

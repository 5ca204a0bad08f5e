/*
 * Shifts the local time by a shared offset, adding in 64 bits.
 */
#include "ServerClock.h"

#include <ctime>

int32_t serverTimeOffset = 0;

int64_t getServerTimestamp()
{
    return static_cast<int64_t>(std::time(nullptr)) + static_cast<int64_t>(serverTimeOffset);
}

#pragma once

#include <cstdint>

// Server clock minus local clock in seconds, learnt from the "site/time" reply; 0 at start.
extern int32_t serverTimeOffset;

// Seconds since 1970 on the server's clock: time(NULL) + serverTimeOffset.
int64_t getServerTimestamp();

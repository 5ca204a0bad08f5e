#pragma once

#include <cstdint>

// What the status bar reads from the window whose labels it fills (the main window). The labels
// themselves are found among the window's children by object name.
class StatusBarHost
{
public:
    virtual ~StatusBarHost() = default;

    // True while the host is not idle (requesting, starting or live).
    virtual bool isLiving() const = 0;
    // Seconds since the broadcast started, 0 when not live.
    virtual int64_t liveDuration() const = 0;
};

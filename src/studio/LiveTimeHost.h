#pragma once

#include <QString>

// What the live-time reporter asks of the window whose broadcast it reports (the main window).
class LiveTimeHost
{
public:
    virtual ~LiveTimeHost() = default;

    // Ends the broadcast at once, without asking the platform first.
    virtual void stopLiveHard() = 0;
    // Tells the host why its broadcast ended.
    virtual void showLiveTimeNotice(const QString& text) = 0;
};

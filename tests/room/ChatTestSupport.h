#pragma once

// Shared pieces of the room-message client's tests: a hand-driven clock, waiting with the Qt
// event loop running (the client's socket lives on the calling thread), and reading our log.

#include "ChatClock.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

// Time stands still until the test moves it; one clock second of a pause is kTickMs of real time
// (or the tick given), so the client's rules run unchanged, only faster.
class TestChatClock : public ChatClock
{
public:
    static constexpr int kTickMs = 10;

    explicit TestChatClock(int64_t start = 1800000000, int tickMs = kTickMs)
        : mNow(start), mTickMs(tickMs)
    {
    }

    int64_t now() const override { return mNow; }
    std::chrono::milliseconds length(int seconds) const override
    {
        return std::chrono::milliseconds(seconds * mTickMs);
    }

    void set(int64_t t) { mNow = t; }
    void advance(int64_t seconds) { mNow += seconds; }

private:
    std::atomic<int64_t> mNow;
    const int mTickMs;
};

// Runs the Qt event loop until pred holds or timeoutMs of real time have passed.
bool pumpUntil(const std::function<bool()>& pred, int timeoutMs = 10000);
// Runs the Qt event loop for ms of real time.
void pumpFor(int ms);

// Sets up a private HOME/XDG folder and working folder (with plugin_config/) for this process
// and sends our log there. Call once from main after the QCoreApplication exists.
void setUpChatTestEnvironment();
// The whole log of this process so far.
std::string readLog();
// How often text occurs in the log.
int logCount(const std::string& text);

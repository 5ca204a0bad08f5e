#include "ChatClock.h"

#include <chrono>
#include <ctime>
#include <thread>

int64_t ChatClock::now() const
{
    return static_cast<int64_t>(std::time(nullptr));
}

void ChatClock::sleep(int seconds) const
{
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// libobs's log caught by a test program (base_set_log_handler with LogCapture::handler): every
// line with its level, to count, search and wait for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace obstest {

// Collects formatted log messages with their levels, so a test can count, search or wait for them.
// handler is the static entry point and finds its object through param, which must therefore
// outlive its registration. One mutex guards the lines, and each new line wakes the waiters.
struct LogCapture
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<int, std::string>> lines;

    static void handler(int level, const char* format, va_list args, void* param)
    {
        char text[4096];
        // Formatted before locking, into a fixed buffer: a longer message is cut to 4095
        // characters plus the terminator.
        vsnprintf(text, sizeof(text), format, args);
        auto* self = static_cast<LogCapture*>(param);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.emplace_back(level, text);
        self->changed.notify_all();
    }
    size_t count(int level, const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const auto& line : lines) {
            // Level and whole text must match; contains() accepts a part at any level.
            n += (line.first == level && line.second == text) ? 1 : 0;
        }
        return n;
    }
    bool contains(const std::string& part)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& line : lines) {
            if (line.second.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    bool waitFor(int level, const std::string& text, int timeoutMs = 5000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Lines already captured count as well, so call clear() first to wait for a new one.
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (const auto& line : lines) {
                if (line.first == level && line.second == text) {
                    return true;
                }
            }
            return false;
        });
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.clear();
    }
};

} // namespace obstest

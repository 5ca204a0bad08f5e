// A watchdog for test programs whose tests may hang inside a library (libobs, GStreamer): when
// one test runs longer than its bound, it prints which test, what the test said it waited for,
// the test's own log tail and every thread's stack, then ends the program with a failure, before
// CTest's time-out would end it without a word.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace vxtest {

class TestWatchdog : public ::testing::EmptyTestEventListener
{
public:
    // One per program, installed in main before RUN_ALL_TESTS.
    // `logPath` names a file whose tail tells what the test's library was doing (libobs's log).
    static TestWatchdog& install(std::chrono::seconds bound,
                                 std::function<std::string()> logPath = {})
    {
        static TestWatchdog* dog = [&] {
            auto* made = new TestWatchdog(bound, std::move(logPath));
            ::testing::UnitTest::GetInstance()->listeners().Append(made); // gtest owns it
            return made;
        }();
        return *dog;
    }

    // What the running test waits for now, printed if it never comes.
    static void step(const std::string& what)
    {
        if (TestWatchdog* dog = sInstance) {
            std::lock_guard<std::mutex> lock(dog->mMutex);
            dog->mStep = what;
        }
    }
    void OnTestStart(const ::testing::TestInfo& info) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mTest = std::string(info.test_suite_name()) + "." + info.name();
        mStep = "(none named)";
        mDeadline = std::chrono::steady_clock::now() + mBound;
        mArmed = true;
        mChanged.notify_all();
    }
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mArmed = false;
        mChanged.notify_all();
    }

private:
    TestWatchdog(std::chrono::seconds bound, std::function<std::string()> logPath)
        : mBound(bound), mLogPath(std::move(logPath))
    {
        sInstance = this;
        std::thread([this] { watch(); }).detach();
    }

    void watch()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            mChanged.wait(lock, [&] { return mArmed; });
            const auto deadline = mDeadline;
            if (mChanged.wait_until(lock, deadline,
                                    [&] { return !mArmed || mDeadline != deadline; }))
                continue;
            report();
            fflush(stdout);
            fflush(stderr);
            _exit(3);
        }
    }

    // Called with the lock held; the program ends right after.
    void report()
    {
        fprintf(stderr,
                "\nwatchdog: %s still runs after %lld s (bound of this program's tests); it waited "
                "for: %s\n",
                mTest.c_str(), static_cast<long long>(mBound.count()), mStep.c_str());
        const std::string log = mLogPath ? mLogPath() : std::string();
        if (!log.empty()) {
            std::ifstream in(log);
            std::stringstream text;
            text << in.rdbuf();
            const std::string all = text.str();
            fprintf(stderr, "watchdog: last lines of %s:\n%s\n", log.c_str(),
                    all.substr(all.size() > 6000 ? all.size() - 6000 : 0).c_str());
        }
        // Every thread's stack, from a debugger attached to this process (bounded).
        const std::string cmd = "timeout 60 gdb -q -batch -nx -p " + std::to_string(getpid()) +
                                " -ex 'thread apply all bt 30' 2>&1 | grep -E '^(Thread|#)' >&2";
        fprintf(stderr, "watchdog: threads:\n");
        fflush(stderr);
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "watchdog: no stacks (gdb missing or not allowed to attach)\n");
    }

    static inline TestWatchdog* sInstance = nullptr;
    const std::chrono::seconds mBound;
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mArmed = false;
    std::chrono::steady_clock::time_point mDeadline;
    std::string mTest;
    std::string mStep;
    const std::function<std::string()> mLogPath;
};

} // namespace vxtest

// A watchdog for test programs whose tests may hang inside a library (libobs, GStreamer): when
// one test runs longer than its bound, it prints which test, what the test said it waited for,
// the test's own log tail and every thread's stack, then ends the program with a failure, before
// CTest's time-out would end it without a word. A test that crashes the program is named too,
// with the crashing thread's stack.
#pragma once

#include <gtest/gtest.h>

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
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
        snprintf(sCrashingTest, sizeof sCrashingTest, "%s", mTest.c_str());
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
        installCrashReport();
        std::thread([this] { watch(); }).detach();
    }

    // A fatal signal names the running test and prints the crashing thread's stack, then ends the
    // program by the same signal. Only async-signal-safe calls in the handler (backtrace is loaded
    // once beforehand, so that it allocates nothing then).
    static void installCrashReport()
    {
#ifndef __SANITIZE_ADDRESS__ // AddressSanitizer reports a crash better itself
        void* warm[1];
        backtrace(warm, 1);
        static char altStack[64 * 1024];
        stack_t stack = {};
        stack.ss_sp = altStack;
        stack.ss_size = sizeof altStack;
        sigaltstack(&stack, nullptr);
        struct sigaction action = {};
        action.sa_handler = onFatalSignal;
        action.sa_flags = SA_ONSTACK | SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
            sigaction(sig, &action, nullptr);
#endif
    }
    static void say(const char* text)
    {
        if (write(STDERR_FILENO, text, strlen(text)) < 0)
            return;
    }
    static void onFatalSignal(int sig)
    {
        char number[16];
        int at = static_cast<int>(sizeof number) - 1;
        number[at] = 0;
        for (int n = sig; n > 0 || at == static_cast<int>(sizeof number) - 1; n /= 10)
            number[--at] = static_cast<char>('0' + n % 10);
        say("\nwatchdog: ");
        say(sCrashingTest[0] ? sCrashingTest : "(no test running)");
        say(" crashed the program: signal ");
        say(number + at);
        say("; the crashing thread's stack:\n");
        void* frames[64];
        backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
        raise(sig); // the default action again (SA_RESETHAND)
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
    static inline char sCrashingTest[512] = {};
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

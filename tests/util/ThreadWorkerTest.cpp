/*
 * Checks a process-wide task worker from outside: tasks run one after another on a single thread
 * that is not the caller's, and queuing a task does not wait for a running one. The tasks note
 * their number in a Recorder, which the tests poll through waitFor, as the first one does with the
 * log file. Both tests share the worker from getInstance, so the exact log counts in the first
 * hold only if nothing in the process used the worker earlier.
 */
#include "BleLog.h"
#include "ThreadWorker.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Polls until pred holds or the bound passes.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(10))
{
    const auto end = Clock::now() + bound;
    while (!pred()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Filled on the worker and read by the test, hence the mutex. Entry i of both vectors belongs to
// the same task; the tests index them directly only after size() has shown that the last add is
// done.
struct Recorder
{
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    void add(int i)
    {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return order.size();
    }
};

QByteArray readLog()
{
    QFile f(gLogger->getLogFilePath());
    // A file that cannot be opened yet reads as empty, so a waitFor on its content simply polls
    // again.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Logs are checked in this one test, which makes the worker itself.
TEST(ThreadWorker, RunsTasksInOrderOnOneOtherThreadAndLogsEachStep)
{
    QTemporaryDir dir;
    // The log target must be set before the first getInstance, because the "ThreadWorker started"
    // line is counted below.
    gLogger->setLogDir(dir.path());
    gLogger->setFileOutput(true);

    // Made from two threads at once: still one worker.
    ThreadWorker* seen[2] = {};
    std::thread a([&] { seen[0] = ThreadWorker::getInstance(); });
    std::thread b([&] { seen[1] = ThreadWorker::getInstance(); });
    a.join();
    b.join();
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0], seen[1]);
    ThreadWorker* worker = ThreadWorker::getInstance();
    EXPECT_EQ(worker, seen[0]);

    // Idle: one "WorkerProcImpl" before the first wait, then nothing while waiting.
    ASSERT_TRUE(waitFor(
        [] { return readLog().count("[ThreadWorker::WorkerProcImpl]WorkerProcImpl\r\n") == 1; }));
    // Long enough for a loop that woke at shorter intervals and logged each time to give itself
    // away.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const QByteArray idle = readLog();
    EXPECT_EQ(idle.count("[ThreadWorker::WorkerProcImpl]WorkerProcImpl\r\n"), 1);

    Recorder rec;
    constexpr int kTasks = 20;
    for (int i = 0; i < kTasks; ++i) {
        // The number is captured by value, so each task keeps its own while the loop moves on.
        worker->addTask([&rec, i] { rec.add(i); });
    }
    ASSERT_TRUE(waitFor([&] { return rec.size() == kTasks; }));
    for (int i = 0; i < kTasks; ++i) {
        EXPECT_EQ(rec.order[i], i);
        EXPECT_EQ(rec.threads[i], rec.threads[0]);
    }
    EXPECT_NE(rec.threads[0], std::this_thread::get_id());

    // After the last task the loop logs once more and waits.
    ASSERT_TRUE(waitFor([] {
        // 21 lines: one before the first wait and one after each of the 20 tasks. The last can be
        // written after rec is full, so the log needs its own wait.
        return readLog().count("[ThreadWorker::WorkerProcImpl]WorkerProcImpl\r\n") == kTasks + 1;
    }));
    const QByteArray log = readLog();
    EXPECT_EQ(log.count("[ThreadWorker::ThreadWorker]ThreadWorker started\r\n"), 1);
    EXPECT_EQ(log.count("[ThreadWorker::WorkerProcImpl]WorkerProcImpl,isStop=0\r\n"), 1);
    EXPECT_EQ(log.count("[ThreadWorker::WorkerProcImpl]get one task and do it\r\n"), kTasks);
    EXPECT_EQ(log.count("[info]["), log.count("\r\n")) << "every line at info level";
    gLogger->setFileOutput(false);
}

TEST(ThreadWorker, AddTaskNeverWaitsForARunningTask)
{
    ThreadWorker* worker = ThreadWorker::getInstance();
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> firstStarted{false};
    Recorder rec;
    worker->addTask([&] {
        firstStarted = true;
        std::unique_lock<std::mutex> lock(m);
        // The bound lets the worker go on even if the test never sets release.
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
        rec.add(1);
    });
    // Only once the first task is running does the timing below show that addTask returns during a
    // task.
    ASSERT_TRUE(waitFor([&] { return firstStarted.load(); }));
    const auto before = Clock::now();
    worker->addTask([&] { rec.add(2); });
    // A task may queue further tasks from inside the worker.
    worker->addTask([&] {
        // Queued while task 3 runs, with 2 and 3 already ahead of it, so 4 comes last.
        ThreadWorker::getInstance()->addTask([&] { rec.add(4); });
        rec.add(3);
    });
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(500));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rec.size(), 0u) << "the second task waits for the first";
    {
        std::lock_guard<std::mutex> lock(m);
        // Changed under the mutex the task waits with, so the change cannot fall between its check
        // and its sleep and leave the notify unheard.
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(waitFor([&] { return rec.size() == 4; }));
    EXPECT_EQ(rec.order, (std::vector<int>{1, 2, 3, 4}));
}

} // namespace

#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// The one background thread for work that must not run on the interface thread: tasks run one
// at a time, in the order they were added. Created on first use; lives until the process ends.
class ThreadWorker
{
public:
    static ThreadWorker* getInstance();

    // Queues the task and returns at once.
    void addTask(std::function<void()> task);

    ThreadWorker(const ThreadWorker&) = delete;
    ThreadWorker& operator=(const ThreadWorker&) = delete;

private:
    ThreadWorker();
    void WorkerProcImpl();

    std::thread thread;
    std::condition_variable condition;
    bool isStop = false;
    std::deque<std::function<void()>> tasks;
    std::mutex mutex;
};

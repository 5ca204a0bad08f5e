/*
 * Runs queued tasks one after another on a single detached thread. addTask appends under the mutex
 * and signals the condition; WorkerProcImpl waits on it, takes the oldest task and runs it.
 */
#include "ThreadWorker.h"

#include "BleLog.h"

#include <chrono>

ThreadWorker* ThreadWorker::getInstance()
{
    // Allocated and not deleted, because the detached thread may still use the object while static
    // destructors run.
    static ThreadWorker* instance = new ThreadWorker();
    return instance;
}

ThreadWorker::ThreadWorker()
{
    // Started last, once every member it uses exists. Never joined: it runs until process exit.
    thread = std::thread(&ThreadWorker::WorkerProcImpl, this);
    thread.detach();
    LOG_INFO("ThreadWorker started");
}

void ThreadWorker::addTask(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        tasks.push_back(std::move(task));
    }
    // Signalled after unlocking, so the woken worker need not wait for the mutex.
    condition.notify_one();
}

void ThreadWorker::WorkerProcImpl()
{
    bool stop = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        isStop = false;
        stop = isStop;
    }
    LOG_INFO("WorkerProcImpl,isStop=%d", stop ? 1 : 0);
    for (;;) {
        LOG_INFO("WorkerProcImpl");
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex);
            while (tasks.empty() && !isStop) {
                // Bounded wait: an idle worker wakes once a second.
                condition.wait_for(lock, std::chrono::seconds(1));
            }
            if (isStop) {
                return;
            }
            LOG_INFO("get one task and do it");
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        // Run without the mutex, so a task may itself call addTask and a long one does not block
        // callers.
        task();
    }
}

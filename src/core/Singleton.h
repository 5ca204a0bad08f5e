#pragma once

#include <atomic>
#include <mutex>

// A lazily created process-wide object of T, made by T's default constructor on first use behind
// a mutex of its own per type, never deleted. A class with a private constructor befriends
// Singleton<T>.
template <typename T> class Singleton
{
public:
    static T* getInstance()
    {
        T* p = instance.load(std::memory_order_acquire);
        if (p) {
            return p;
        }
        std::lock_guard<std::mutex> lock(mutex);
        p = instance.load(std::memory_order_relaxed);
        if (!p) {
            p = new T();
            instance.store(p, std::memory_order_release);
        }
        return p;
    }

protected:
    Singleton() = default;

private:
    static inline std::mutex mutex;
    static inline std::atomic<T*> instance{nullptr};
};

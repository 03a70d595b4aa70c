/*
 * Runs queued work on a fixed set of threads. Each thread loops in serve, taking jobs in order
 * from one mutex-guarded queue. The destructor sets stopping_, wakes all threads and joins them;
 * serve ends only once the queue is empty.
 */
#include "main/pools.h"

namespace sablo {

ThreadPool::ThreadPool(std::size_t threads) {
    threads_.reserve(threads);
    // threads_ is the last member, so the mutex, condition and queue exist before any thread
    // serves.
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard hold(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void ThreadPool::post(std::function<void()> work) {
    {
        std::lock_guard hold(mutex_);
        queue_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void ThreadPool::serve() {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock hold(mutex_);
            wake_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
            // Empty here means stopping, so queued work is finished before threads exit.
            if (queue_.empty()) return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            // Runs outside the lock so other threads can take work meanwhile.
            work();
        } catch (...) {
            // A task that throws has ended abnormally; its awaiter sees that through its future.
        }
    }
}

}  // namespace sablo

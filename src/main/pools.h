#pragma once
// The thread pools: `tasks` runs the page's task commands, `blocking` runs blocking work (panels
// while they wait, file copies, engine hashing, preview reads). A task that throws has "ended
// abnormally"; run_blocking reports that as TaskFailed so each caller can give its sentence.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace sablo {

class ThreadPool {
  public:
    explicit ThreadPool(std::size_t threads);
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    // Runs what is queued, then joins the threads.
    ~ThreadPool();

    // Queues `work`; returns at once. Any thread. An exception thrown by `work` is swallowed.
    void post(std::function<void()> work);

  private:
    void serve();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;  // guarded by mutex_
    bool stopping_ = false;                    // guarded by mutex_
    std::vector<std::thread> threads_;
};

struct Pools {
    ThreadPool tasks{4};
    ThreadPool blocking{16};
};

struct TaskFailed {};

// Runs `work` on `pool` and waits for it. Call from a task thread, never from the pool itself.
template <class F>
auto run_blocking(ThreadPool& pool, F work) -> std::expected<std::invoke_result_t<F>, TaskFailed> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
    auto outcome = task->get_future();
    pool.post([task] { (*task)(); });
    try {
        if constexpr (std::is_void_v<R>) {
            outcome.get();
            return {};
        } else {
            return outcome.get();
        }
    } catch (...) {
        return std::unexpected(TaskFailed{});
    }
}

}  // namespace sablo

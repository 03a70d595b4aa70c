#pragma once
// Locks as the desktop uses them: a mutex over a value that is marked broken when a holder fails
// (an exception leaves the holder's scope), and the action guard, a one-permit lock that is only
// ever tried. A broken lock is reported to every later taker and never repaired.

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace sablo {

// A value of T behind one mutex. lock() waits for the mutex; it gives none when the lock is
// broken (the mutex is released again). Any thread.
template <class T>
class Guarded {
  public:
    class Lock {
      public:
        Lock(Lock&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        Lock& operator=(Lock&&) = delete;
        ~Lock() { unlock(); }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

        // Releases the mutex early; a holder that is unwinding marks the lock broken.
        void unlock() {
            if (owner_ == nullptr) return;
            if (std::uncaught_exceptions() > exceptions_) owner_->broken_ = true;
            owner_->mutex_.unlock();
            owner_ = nullptr;
        }

      private:
        friend class Guarded;
        explicit Lock(Guarded& owner) : owner_(&owner), exceptions_(std::uncaught_exceptions()) {}
        Guarded* owner_;
        int exceptions_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    [[nodiscard]] std::optional<Lock> lock() {
        mutex_.lock();
        if (broken_) {
            mutex_.unlock();
            return std::nullopt;
        }
        return Lock(*this);
    }

    // What a holder failing does; also lets tests break the lock on purpose.
    void mark_broken() {
        std::lock_guard hold(mutex_);
        broken_ = true;
    }
    bool broken() {
        std::lock_guard hold(mutex_);
        return broken_;
    }
    // Shows the value to `look` under the mutex, broken or not; for tests that check what a
    // refused holder left unchanged.
    template <class Look>
    void inspect(Look look) {
        std::lock_guard hold(mutex_);
        look(static_cast<const T&>(value_));
    }

  private:
    std::mutex mutex_;
    bool broken_ = false;  // guarded by mutex_
    T value_;              // guarded by mutex_
};

// The action guard: guards no data; taken only by trying. The permit releases it when dropped.
class ActionGuard {
  public:
    class Permit {
      public:
        Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        Permit& operator=(Permit&&) = delete;
        ~Permit() {
            if (owner_ != nullptr) owner_->held_.store(false);
        }

      private:
        friend class ActionGuard;
        explicit Permit(ActionGuard& owner) : owner_(&owner) {}
        ActionGuard* owner_;
    };

    // The permit, or none at once when another action holds the guard. Any thread.
    [[nodiscard]] std::optional<Permit> try_take() {
        bool expected = false;
        if (!held_.compare_exchange_strong(expected, true)) return std::nullopt;
        return Permit(*this);
    }
    bool held() const { return held_.load(); }

  private:
    std::atomic<bool> held_{false};
};

}  // namespace sablo

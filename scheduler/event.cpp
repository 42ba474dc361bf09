#include "scheduler/event.hpp"

#include "scheduler/containers.hpp"
#include "scheduler/scheduler.hpp"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>

namespace marl {
namespace {

using Fiber = Scheduler::Fiber;

time_point saturating_add(time_point start, std::chrono::nanoseconds duration) {
    using rep = std::chrono::nanoseconds::rep;
    const rep base = start.time_since_epoch().count();
    const rep step = duration.count();
    if (step > 0 && base > std::numeric_limits<rep>::max() - step) {
        return time_point::max();
    }
    if (step < 0 && base < std::numeric_limits<rep>::min() - step) {
        return time_point::min();
    }
    return start + duration;
}

// The time a wait for a duration starts from: the bound scheduler's, or the
// system clock's on a thread that bound none.
time_point wait_start() {
    if (Scheduler* scheduler = Scheduler::get()) {
        return scheduler->time_now();
    }
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

class Event::Shared final : public Fiber::WaiterList {
public:
    Shared(Allocator* allocator, Mode mode, bool initial_state)
        : waiters_(allocator), mode_(mode), signalled_(initial_state) {}

    void signal() {
        lock l(mutex_);
        if (signalled_) {
            return;
        }
        signalled_ = true;
        if (num_waiting_ <= 0) {
            return;
        }
        lock c(waiters_mutex_);
        if (mode_ == Mode::Auto) {
            wake_one(c);
        } else {
            for (Fiber* fiber : waiters_) {
                fiber->notify();
            }
            c.unlock();
            if (num_waiting_on_condition_ > 0) {
                condition_.notify_all();
            }
        }
    }

    void clear() {
        lock l(mutex_);
        signalled_ = false;
    }

    bool is_signalled() {
        lock l(mutex_);
        return signalled_;
    }

    void wait(const std::shared_ptr<Shared>& self) {
        lock l(mutex_);
        if (!signalled_) {
            if (Fiber* fiber = Fiber::current()) {
                wait_on_fiber(l, fiber, nullptr, self);
            } else {
                ++num_waiting_;
                ++num_waiting_on_condition_;
                condition_.wait(l, [this] { return signalled_; });
                --num_waiting_on_condition_;
                --num_waiting_;
            }
        }
        if (mode_ == Mode::Auto) {
            signalled_ = false;
        }
    }

    bool wait_for(std::chrono::nanoseconds duration, const std::shared_ptr<Shared>& self) {
        lock l(mutex_);
        const time_point deadline = saturating_add(wait_start(), duration);
        bool result = true;
        if (!signalled_) {
            if (Fiber* fiber = Fiber::current()) {
                result = wait_on_fiber(l, fiber, &deadline, self);
            } else {
                result = wait_on_condition(l, deadline);
            }
        }
        if (result && mode_ == Mode::Auto) {
            signalled_ = false;
        }
        return result;
    }

    void clear_waiters() {
        lock l(mutex_);
        lock c(waiters_mutex_);
        while (!waiters_.empty()) {
            unlist(waiters_.begin());
        }
    }

    void remove_freed(Fiber* fiber) override {
        lock c(waiters_mutex_);
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if (*it == fiber) {
                unlist(it);
                return;
            }
        }
    }

private:
    using Waiters = containers::list<Fiber*>;

    // Event mutex held by `l`. The fiber stays listed, newest first, for as
    // long as it waits; a wake-up that finds the event consumed by another
    // waiter blocks again with its entry in place.
    bool wait_on_fiber(lock& l, Fiber* fiber, const time_point* deadline, const std::shared_ptr<Shared>& self) {
        ++num_waiting_;
        Waiters::iterator entry = Waiters::iterator(nullptr);
        {
            lock c(waiters_mutex_);
            entry = waiters_.emplace_front(fiber);
        }
        fiber->set_waiter_list(self);
        auto signalled = [this] { return signalled_; };
        bool result = true;
        if (deadline != nullptr) {
            result = fiber->wait(l, *deadline, signalled);
        } else {
            fiber->wait(l, signalled);
        }
        {
            lock c(waiters_mutex_);
            // clear_waiters may have taken the entry already (and it may
            // carry another fiber since).
            if (*entry == fiber) {
                unlist(entry);
            }
            // A signal that chose this waiter is not consumed by a wait that
            // gave up: it goes on to the next waiter, or nobody would wake
            // for an event that stays set.
            if (!result && signalled_ && mode_ == Mode::Auto && num_waiting_ > 0) {
                wake_one(c);
            }
        }
        fiber->set_waiter_list(nullptr);
        return result;
    }

    // Event mutex held by `l`; the deadline is on the system clock.
    bool wait_on_condition(lock& l, time_point deadline) {
        ++num_waiting_;
        ++num_waiting_on_condition_;
        bool result = false;
        for (;;) {
            condition_.wait_until(l, deadline);
            if (std::chrono::system_clock::now() >= deadline) {
                result = signalled_;
                break;
            }
            if (signalled_) {
                result = true;
                break;
            }
        }
        --num_waiting_on_condition_;
        --num_waiting_;
        return result;
    }

    // Event mutex and waiter-list mutex (`c`) held: releases one waiter, the
    // newest fiber first, else a thread. `c` may be released.
    void wake_one(lock& c) {
        if (!waiters_.empty()) {
            (*waiters_.begin())->notify();
            return;
        }
        c.unlock();
        if (num_waiting_on_condition_ > 0) {
            condition_.notify_one();
        }
    }

    // Waiter-list mutex held.
    void unlist(Waiters::iterator entry) {
        *entry = nullptr;
        waiters_.erase(entry);
        --num_waiting_;
    }

    std::mutex mutex_;          // guards signalled_ and orders waiters against signals
    std::mutex waiters_mutex_;  // guards waiters_
    Waiters waiters_;
    std::condition_variable condition_;    // ordinary threads wait here, under mutex_
    std::atomic<int32_t> num_waiting_{0};  // fiber and thread waiters
    std::atomic<int32_t> num_waiting_on_condition_{0};
    const Mode mode_;
    bool signalled_;
};

Event::Event(Mode mode, bool initial_state, Allocator* allocator)
    : shared_(allocator->make_shared<Shared>(allocator, mode, initial_state)) {}

void Event::signal() const { shared_->signal(); }

void Event::clear() const { shared_->clear(); }

bool Event::is_signalled() const { return shared_->is_signalled(); }

void Event::wait() const { shared_->wait(shared_); }

bool Event::wait_for(std::chrono::nanoseconds duration) const { return shared_->wait_for(duration, shared_); }

void Event::clear_waiters() const { shared_->clear_waiters(); }

}  // namespace marl

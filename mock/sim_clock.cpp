#include "mock/sim_clock.hpp"

#include <algorithm>
#include <limits>

namespace vorn {

sim_clock::time_point sim_clock::saturating_add(time_point now, duration d) {
    using rep = std::chrono::nanoseconds::rep;
    constexpr rep max = std::numeric_limits<rep>::max();
    constexpr rep min = std::numeric_limits<rep>::min();
    const rep base = now.time_since_epoch().count();
    const rep micros = d.count();
    if (micros > 0 && micros > (max - std::max<rep>(base, 0)) / 1000) {
        return time_point::max();
    }
    if (micros < 0 && micros < (min - std::min<rep>(base, 0)) / 1000) {
        return time_point::min();
    }
    return now + std::chrono::nanoseconds(micros * 1000);
}

void sim_clock::set_time(time_point now) {
    const int64_t ns = now.time_since_epoch().count();
    const int64_t before = now_.exchange(ns);
    if (waiters_.load() == 0) return;
    if (ns < before) {
        // A fresh start: every wait was on the run that ended, and ends.
        notify_waiting_threads();
        return;
    }
    const bool targets = ns >= earliest_target_.load();
    bool predicates = targets;
    if (!targets && predicate_waiters_.load() != 0) {
        predicates = predicate_wake_due();
        if (!predicates) {
            // Paid by the next due step or before the sim thread stands still.
            if (!wake_owed_.load(std::memory_order_relaxed)) wake_owed_.store(true, std::memory_order_relaxed);
            return;
        }
    }
    if (predicates) {
        if (wake_owed_.load(std::memory_order_relaxed)) wake_owed_.store(false, std::memory_order_relaxed);
        // Under the mutex: a waiter between its check and its wait would
        // otherwise miss the step.
        std::lock_guard<std::mutex> lock(mutex_);
        predicate_condition_.notify_all();
        if (targets) target_condition_.notify_all();
    }
}

bool sim_clock::deliver_owed_wake() {
    if (!wake_owed_.load(std::memory_order_relaxed) || !wake_owed_.exchange(false)) return false;
    // As a notify: the waiters re-check what the held-back steps changed.
    if (waiters_.load() != 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        predicate_condition_.notify_all();
    }
    return true;
}

bool sim_clock::predicate_wake_due() {
    const int64_t steady_ns = std::chrono::steady_clock::now().time_since_epoch().count();
    if (steady_ns < next_predicate_wake_.load()) return false;
    next_predicate_wake_.store(steady_ns + wake_interval_ns_);
    return true;
}

void sim_clock::notify_waiting_threads() const {
    if (waiters_.load() != 0) {
        // Under the mutex: a waiter between its predicate check and its wait
        // would otherwise miss the change it is told about.
        std::lock_guard<std::mutex> lock(mutex_);
        predicate_condition_.notify_all();
        target_condition_.notify_all();
    }
}

void sim_clock::sleep_for(duration d) const { wait(true, d, time_point(), nullptr); }

bool sim_clock::sleep_for(duration d, const std::function<bool()>& predicate) const {
    return wait(true, d, time_point(), &predicate);
}

void sim_clock::sleep_until(time_point point) const { wait(false, duration(), point, nullptr); }

bool sim_clock::sleep_until(time_point point, const std::function<bool()>& predicate) const {
    return wait(false, duration(), point, &predicate);
}

bool sim_clock::wait_until(time_point point, std::chrono::nanoseconds real_limit) const {
    wait(false, duration(), point, nullptr, std::min(real_limit, max_wait));
    return time_now() >= point;
}

bool sim_clock::wait(bool relative, duration d, time_point point, const std::function<bool()>* predicate,
                     std::chrono::nanoseconds real_limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    const time_point began = time_now();
    const time_point target = relative ? saturating_add(began, d) : point;
    // Counted with its target before the first read of the time: see the
    // header. The mutex is held whenever the targets change.
    struct Waiting {
        const sim_clock& clock;
        int64_t target;
        bool with_predicate;
        bool counted = true;
        Waiting(const sim_clock& c, int64_t t, bool p) : clock(c), target(t), with_predicate(p) {
            ++clock.waiters_;
            if (with_predicate) ++clock.predicate_waiters_;
            clock.targets_.push_back(target);
            if (target < clock.earliest_target_.load()) clock.earliest_target_.store(target);
        }
        void leave() {
            auto& targets = clock.targets_;
            targets.erase(std::find(targets.begin(), targets.end(), target));
            clock.earliest_target_.store(targets.empty() ? std::numeric_limits<int64_t>::max()
                                                         : *std::min_element(targets.begin(), targets.end()));
            if (with_predicate) --clock.predicate_waiters_;
            --clock.waiters_;
            counted = false;
        }
        ~Waiting() {
            if (counted) leave();
        }
    } waiting(*this, target.time_since_epoch().count(), predicate != nullptr);
    std::condition_variable& condition = predicate != nullptr ? predicate_condition_ : target_condition_;

    // Or the clock went back: a fresh start ended the run the wait counted on.
    auto reached = [this, target, began] {
        const time_point now = time_now();
        return now >= target || now < began;
    };

    if (!reached() && !(predicate != nullptr && (*predicate)())) {
        // One deadline per call: notifications never extend the cap.
        const auto deadline = std::chrono::steady_clock::now() + real_limit;
        for (;;) {
            if (reached() || (predicate != nullptr && (*predicate)())) {
                break;
            }
            if (condition.wait_until(lock, deadline) == std::cv_status::timeout) {
                if (predicate != nullptr && !reached()) {
                    (void)(*predicate)();
                }
                break;
            }
        }
    }

    waiting.leave();
    return predicate != nullptr ? (*predicate)() : false;
}

}  // namespace vorn

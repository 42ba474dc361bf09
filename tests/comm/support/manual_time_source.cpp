/*
 * Implements a clock whose time changes by explicit moves, so tests decide when a sleeper wakes. A
 * sleep without a predicate moves the clock itself; one with a predicate loops in sleep_until_with
 * until the deadline, the predicate or a clock set back ends it. One mutex and one condition
 * variable serve both directions: moves and notifies wake sleepers, and sleepers report back
 * through settled, on which wait_for_sleepers waits.
 */
#include "comm/support/manual_time_source.hpp"

#include <cstdio>
#include <cstdlib>

namespace vorn::testing {
namespace {
// A sleeper left waiting this long means a test forgot to move the clock.
constexpr auto stuck_after = std::chrono::seconds(60);
}  // namespace

ManualTimeSource::ManualTimeSource() : now(std::chrono::seconds(1'700'000'000)) {}

ManualTimeSource::ManualTimeSource(time_point start) : now(start) {}

ManualTimeSource::time_point ManualTimeSource::time_now() const {
    std::lock_guard lock(mutex);
    return now;
}

void ManualTimeSource::move_to(time_point t) const {
    {
        std::lock_guard lock(mutex);
        if (t <= now) return;
        now = t;
        ++epoch;
        // Sleepers counted so far saw the old time; they count again once they have looked at the
        // new one.
        settled = 0;
    }
    changed.notify_all();
}

void ManualTimeSource::advance(std::chrono::nanoseconds d) const { move_to(time_now() + d); }

void ManualTimeSource::start_again_at(time_point t) const {
    {
        std::lock_guard lock(mutex);
        now = t;
        ++epoch;
        settled = 0;
    }
    changed.notify_all();
}

void ManualTimeSource::sleep_for(microseconds duration) const { move_to(time_now() + duration); }

void ManualTimeSource::sleep_until(time_point deadline) const { move_to(deadline); }

bool ManualTimeSource::sleep_for(microseconds duration, const std::function<bool()>& stop) const {
    return sleep_until_with(time_now() + duration, stop);
}

bool ManualTimeSource::sleep_until(time_point deadline, const std::function<bool()>& stop) const {
    return sleep_until_with(deadline, stop);
}

void ManualTimeSource::notify_waiting_threads() const {
    {
        std::lock_guard lock(mutex);
        ++notifications;
    }
    changed.notify_all();
}

bool ManualTimeSource::sleep_until_with(time_point deadline, const std::function<bool()>& stop) const {
    // A clock set back (start_again_at) ends the sleep: its deadline was on the old run.
    const time_point began = time_now();
    while (true) {
        uint64_t seen_notifications;
        {
            std::lock_guard lock(mutex);
            // Taken before stop() runs, so a notify that arrives during that call still ends the
            // wait below at once.
            seen_notifications = notifications;
            if (now >= deadline || now < began) break;
        }
        // The predicate runs without the clock's lock: it may take others.
        if (stop()) return true;
        std::unique_lock lock(mutex);
        // The clock may have moved while stop() ran unlocked.
        if (now >= deadline || now < began) break;
        const uint64_t seen_epoch = epoch;
        ++settled;
        changed.notify_all();
        const bool woken = changed.wait_for(lock, stuck_after,
                                            [&] { return epoch != seen_epoch || notifications != seen_notifications; });
        // After a move, settled was already reset to 0, and taking one off could wrap the unsigned
        // count.
        if (epoch == seen_epoch) --settled;
        if (!woken) {
            std::fprintf(stderr, "ManualTimeSource: a sleeper waited %llds for the clock to move\n",
                         static_cast<long long>(stuck_after.count()));
            std::abort();
        }
    }
    // At the deadline the predicate decides the result, again evaluated without the lock.
    return stop();
}

bool ManualTimeSource::wait_for_sleepers(size_t count) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return settled >= count; });
}

bool ManualTimeSource::step(std::chrono::nanoseconds d, size_t count) const {
    // A move forward resets settled, so the wait counts sleepers that have seen the new time; with
    // d at 0 the earlier count still stands.
    advance(d);
    return wait_for_sleepers(count);
}

}  // namespace vorn::testing

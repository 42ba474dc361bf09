/*
 * Grants a turn to one thread at a time in order of arrival, and lets the holder take it again.
 * Each taker queues a ticket, and the holder's ticket stays at the front until its last give_back
 * removes it and wakes the waiters.
 */
#include "comm/host_turn.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "comm/interruption.hpp"

namespace vorn {

HostTurn::HostTurn(duration patience, std::function<void()> give_up)
    : patience(patience), give_up(std::move(give_up)) {}

bool HostTurn::take(bool wait) {
    using steady = std::chrono::steady_clock;
    const auto me = std::this_thread::get_id();
    std::unique_lock lock(mutex);
    if (depth > 0 && holder == me) {
        ++depth;
        return true;
    }
    if (!wait && !line.empty()) return false;
    const std::uint64_t ticket = next_ticket++;
    if (line.empty()) handed_over = steady::now();
    line.push_back(ticket);
    const bool interruptible = has_interruption_check();
    const auto waiting_since = steady::now();
    while (line.front() != ticket) {
        const auto now = steady::now();
        auto wake = steady::time_point::max();
        if (patience) {
            // Patience restarts at each handover: with 5 s, a wait begun at 0 s and a handover at
            // 3 s, the limit is 8 s.
            const auto limit = std::max(waiting_since, handed_over) + *patience;
            if (now >= limit) {
                leave_line(ticket);
                lock.unlock();
                give_up();
                throw std::logic_error("the turn's give-up function raised nothing");
            }
            wake = limit;
        }
        if (interruptible) wake = std::min(wake, now + interruption_slice);
        if (wake == steady::time_point::max()) {
            front_changed.wait(lock);
        } else {
            front_changed.wait_until(lock, wake);
        }
        if (!interruptible || line.front() == ticket) continue;
        // Without the lock: the check may take other locks (an interpreter's).
        lock.unlock();
        try {
            check_interruption();
        } catch (...) {
            lock.lock();
            // The ticket may have reached the front during the check; leaving then passes the turn
            // on instead of blocking the line.
            leave_line(ticket);
            throw;
        }
        lock.lock();
    }
    holder = me;
    depth = 1;
    return true;
}

void HostTurn::give_back() {
    std::lock_guard lock(mutex);
    if (--depth > 0) return;
    holder = std::thread::id{};
    leave_line(line.front());
}

void HostTurn::leave_line(std::uint64_t ticket) {
    const bool was_front = line.front() == ticket;
    std::erase(line, ticket);
    if (!was_front) return;
    handed_over = std::chrono::steady_clock::now();
    // All are woken because each waiter knows only its own ticket.
    front_changed.notify_all();
}

}  // namespace vorn

#pragma once
// vorn::HostTurn: a turn that host threads take one at a time, in the order they came, so
// that what a caller does in its turn is not interleaved with what another caller does (the
// frames of two transfers to one actuator, the pause conditions of two runs of one
// simulation).
//
// The thread that holds the turn may take it again: the takes nest, and the turn passes on
// when the outermost is given back. A thread that waits for it runs its interruption check
// (comm/interruption.hpp) at least every interruption_slice, with no lock held; the check's
// exception takes it out of the line and ends the wait. With a patience, a waiter also gives
// up once the holder has kept the turn that long while it waited (a line that moves on is
// no reason to): the turn's give-up function raises the error it ends with.
//
// Threads: any host thread takes and gives back. The mutex inside is a leaf lock, held only
// to take or hand on the turn, never while the holder works: the turn is no lock that
// nests, and a holder may wait for anything that does not wait for the turn.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace vorn {

class HostTurn {
public:
    using duration = std::chrono::steady_clock::duration;

    /// Waiters wait as long as the holder keeps the turn.
    HostTurn() = default;
    /// Waiters give up once the holder has kept the turn `patience` while they waited:
    /// `give_up` is called, with no lock held, and raises the error the wait ends with.
    HostTurn(duration patience, std::function<void()> give_up);
    HostTurn(const HostTurn&) = delete;
    HostTurn& operator=(const HostTurn&) = delete;

    /// Takes the turn, in line behind those who came first. With `wait` false it takes the
    /// turn only when nobody holds it or waits for it, and returns false otherwise.
    bool take(bool wait = true);
    /// Gives back one take of the calling thread, the holder.
    void give_back();

    /// Holds the turn for its scope.
    class Scope {
    public:
        explicit Scope(HostTurn& turn) : turn(turn), owned(turn.take(true)) {}
        /// Takes the turn only when nobody holds it or waits for it; owns() tells.
        Scope(HostTurn& turn, std::try_to_lock_t) : turn(turn), owned(turn.take(false)) {}
        ~Scope() {
            if (owned) turn.give_back();
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        bool owns() const { return owned; }

    private:
        HostTurn& turn;
        bool owned;
    };

private:
    // Leaves the line without the turn; the next in line is woken when `ticket` was first.
    void leave_line(std::uint64_t ticket);

    const std::optional<duration> patience;
    const std::function<void()> give_up;

    std::mutex mutex;
    std::condition_variable front_changed;
    std::deque<std::uint64_t> line;                       // mutex; the front ticket holds the turn
    std::uint64_t next_ticket = 0;                        // mutex
    std::thread::id holder;                               // mutex
    int depth = 0;                                        // mutex; the holder's takes not given back
    std::chrono::steady_clock::time_point handed_over{};  // mutex; when the front last changed
};

}  // namespace vorn

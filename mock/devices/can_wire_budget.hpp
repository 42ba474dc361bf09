// The wire time of one simulated CAN bus: when a frame goes on the wire, and
// how long its sender waits for room.
//
// The rule is the CAN controller's bit-rate limiter, counted once for the whole
// bus instead of once per device, so that the senders together use the bus as
// one sender alone may: every frame counts 64 bits whatever its length; a
// window of 1 ms opens with the first frame after the last window's end and
// takes the frames whose bits fit the bit rate times 1 ms, and the one that
// goes over it (16 at 1 Mbit/s, 2 at 125 kbit/s). A frame that finds its window
// full is booked into the next window with room, and its sender waits until
// that window starts. Nobody waits while the bus has room, nor sleeps after a
// frame of its own. A lone sender of bursts is limited as its own limiter
// would limit it: a window's frames, then the next window's a millisecond
// later.
//
// Sharing: while senders wait for room, none takes more than its share of two
// windows in a row (even among the senders of those windows, and a quarter
// over, so that room nobody else asks for in time is still used), unless no
// sender waiting for that window or a later one has had fewer. So a sender
// that asks early in every window, because its device happens to step first,
// leaves room for one that asks late, and equal demand gets about equal
// shares. A real bus gives the lowest identifier all it asks for; this one has
// no arbitration by identifier.
//
// Bus time: the senders' clocks are not one clock. Devices in lock-step keep
// their own simulated clocks within a step of each other (a gateway's idle
// step can take it milliseconds ahead of its actuators), and devices paced to
// real time share only the wall clock (the bus reads each sender's time; see
// can_bus.hpp). So a frame whose sender's clock reads a time before the
// current window's start counts from that start: it never goes past a
// window's count, nor waits longer than the windows ahead of it last.
//
// Not thread-safe: the bus calls it under its lock.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <utility>
#include <vector>

namespace comm::can {

class wire_budget_t {
public:
    static constexpr int64_t window_ns = 1'000'000;
    static constexpr int64_t no_time = std::numeric_limits<int64_t>::min();

    struct admission_t {
        // true: the frame goes on the wire now, at `at_ns` of bus time. false:
        // its window starts at `at_ns`; the sender waits `wait_ns` of its own
        // time and transmits it again with the booking, `at_ns`.
        bool admitted = false;
        int64_t at_ns = 0;
        int64_t wait_ns = 0;
    };

    // The frames a window takes at `throughput` bit/s: those whose 64 bits fit
    // into a millisecond's bits, and the one that goes over them.
    static uint32_t frames_per_window(float throughput);

    // One frame of `sender` (its identity only), whose clock reads `now_ns` of
    // bus time, at `throughput` bit/s; `booked_ns` is the booking of a frame
    // that waited for its window (no_time: none), which then goes at once.
    admission_t admit(int64_t now_ns, int64_t booked_ns, float throughput, const void* sender);

    // A window still open or booked, or the one before them: its start, and the
    // frames it holds, in all and of each sender.
    struct window_t {
        int64_t start_ns = 0;
        uint32_t frames = 0;
        std::vector<std::pair<const void*, uint32_t>> senders;

        uint32_t frames_of(const void* sender) const;
        void count(const void* sender);
    };
    const std::deque<window_t>& windows() const { return windows_; }

private:
    struct waiter_t {
        const void* sender;
        int64_t until_ns;  // the start of the latest window it waited for
    };

    // The most frames `sender` may have in two windows in a row while others wait.
    uint32_t share_of(const void* sender, uint32_t room) const;
    // Whether `window` has room for a frame of `sender`.
    bool takes(std::deque<window_t>::const_iterator window, const void* sender, uint32_t room, uint32_t share) const;

    std::deque<window_t> windows_;   // under way and booked, in time order
    window_t previous_;              // the last that ended
    std::vector<waiter_t> waiters_;  // senders that waited for a window lately
};

}  // namespace comm::can

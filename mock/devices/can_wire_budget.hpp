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
// step can take it milliseconds ahead of its actuators); devices paced to real
// time read one shared clock, the wall clock, each at the instant its simulated
// time stands for (at most 20 ms behind the wall; see can_bus.hpp). A sender's bus
// time is its clock plus an offset:
// - Its own clock: the offset is 0 for a sender that comes to a fresh bus. One
//   that comes behind where the bus stands (the latest bus time a sender stood
//   at), or whose clock went back (a reset) or that comes from the shared
//   clock (pacing switched off), goes on from where the bus stands.
// - The shared clock: one offset for all its senders, 0 on a fresh bus, raised
//   when a sender that comes to it would be behind where the bus stands
//   (pacing switched on after an unpaced stretch that ran ahead of real time).
//   A paced device held back by the machine lags the others by at most that
//   bound, and catches up over its own time line.
// So the bus follows its devices through a reset or a switch of pacing,
// wherever their clocks start again, and a frame after either finds the bus
// as a fresh set-up's would. A sender whose bus time is behind the window
// under way (a lock-step device a step behind, or one still on its own clock
// while others already share the wall's) counts from the later of the bus
// time its last frame went at and that window's start: it waits only for room
// on the bus, never for the distance between its clock and the bus's.
// The bus keeps this for at most `max_senders` senders (those on the wire
// longest ago are forgotten first; a forgotten sender comes back as a fresh
// one) and forgets a sender the bus says has left.
//
// Not thread-safe: the bus calls it under its lock.
#pragma once

#include <cstddef>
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

    static constexpr size_t max_senders = 64;

    // Which clock a sender's time is read from (see above).
    enum class clock_kind_t { own, shared };

    // One frame of `sender` (its identity only), whose clock of kind `clock`
    // reads `now_ns`, at `throughput` bit/s; `booked_ns` is the booking of a
    // frame that waited for its window (no_time: none), which then goes at once.
    admission_t admit(int64_t now_ns, int64_t booked_ns, float throughput, const void* sender,
                      clock_kind_t clock = clock_kind_t::own);
    // The sender has left the bus: a sender at its address later is a fresh one.
    void forget(const void* sender);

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
    // The senders whose bus time it follows.
    size_t senders_followed() const { return senders_.size(); }
    // The shared clock's offset (0 while no sender came to it).
    int64_t shared_offset_ns() const { return shared_offset_ns_ == no_time ? 0 : shared_offset_ns_; }

private:
    struct sender_t {
        const void* who;
        int64_t clock_ns;    // its clock at its last frame
        clock_kind_t clock;  // the kind of that clock
        int64_t offset_ns;   // its bus time less its clock
        int64_t reached_ns;  // the bus time its last frame went at
    };

    // The sender's record, its offset set for a sender that is new, whose clock
    // went back or that changed its kind of clock.
    sender_t& follow(const void* sender, int64_t now_ns, clock_kind_t clock);

    struct waiter_t {
        const void* sender;
        int64_t until_ns;  // the start of the latest window it waited for
    };

    // The most frames `sender` may have in two windows in a row while others wait.
    uint32_t share_of(const void* sender, uint32_t room) const;
    // Whether `window` has room for a frame of `sender`.
    bool takes(std::deque<window_t>::const_iterator window, const void* sender, uint32_t room, uint32_t share) const;

    std::deque<window_t> windows_;        // under way and booked, in time order
    window_t previous_;                   // the last that ended
    std::vector<waiter_t> waiters_;       // senders that waited for a window lately
    std::vector<sender_t> senders_;       // at most max_senders
    int64_t standing_ns_ = 0;             // the latest bus time a sender stood at
    int64_t shared_offset_ns_ = no_time;  // of the shared clock; no_time: none came yet
};

}  // namespace comm::can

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
// time stands for (see can_bus.hpp). Each frame counts at its sender's own bus
// time: its clock plus an offset of its own, which is 0 unless the bus stood
// ahead of that clock when the sender came:
// - Its own clock: a sender that comes to the bus more than `catching_up_ns`
//   behind where the bus stands (the latest bus time a sender's clock read, not
//   where frames were booked ahead of every clock), whose
//   clock went back (a reset) or that comes from the shared clock (pacing
//   switched off) goes on from where the bus stands. One that comes less far
//   behind is in step with the others and keeps its clock.
// - The shared clock: a sender that comes to it while the bus stands ahead of
//   the clock's present (pacing switched on after an unpaced stretch that ran
//   ahead of real time) goes on from there; otherwise it counts at its own
//   instant, wherever the others are. So a sender that comes back, or that
//   came behind, never moves the bus.
// - Either clock, others already on it: a sender that comes takes their
//   offset (the largest), as long as that leaves it within `catching_up_ns`
//   of where the bus stands. A switch of pacing reaches a set-up's members one
//   after another while those not yet switched move the bus on; so the members
//   of one switch count on one offset, not each on where the bus stood as it
//   came, milliseconds apart for good.
// So the bus follows its devices through a reset or a switch of pacing,
// wherever their clocks start again, and a frame after either finds the bus
// as a fresh set-up's would. A sender on a clock of its own whose bus time is
// behind the window under way (a lock-step device a step behind) counts from
// the later of the bus time its last frame went at and that window's start
// (or the latest clock, with no window open): it waits only for room on the
// bus, never for the distance between its clock and the bus's. Such a frame is
// up to a step ahead of its sender's clock, and so is one that goes at its
// booking: a window ends only once a sender's clock has passed it, never by
// such a frame, or whichever came first would end it for every sender, and the
// bus would run ahead of all their clocks by a step a window.
//
// A paced sender behind the others (the machine gave it the processor later)
// counts at its own instant: the windows of that instant are the ones it
// shared with the others, and the room they left is its to take. The budget
// keeps the windows that ended for `kept_ns` behind the latest clock; a paced
// frame goes into the first of them from its instant on that has room (beyond
// its share: nobody waits for that room any more), at once where a gap shorter
// than a window lies before it, or into a new window where the wire had none
// for a whole window's time. Where none has room before the window under way,
// it goes on as a sender in step does. So a busy machine, which spreads the
// devices' clocks over milliseconds, does not crowd all their frames into the
// windows of the device furthest ahead, and feeds the wire can carry keep
// their rate; and a device catching up (below) takes only what room the
// others left it: no window carries more than the wire.
//
// Catching up: a paced device more than `catching_up_ns` behind the wall
// clock got no processor for a while (a busy machine, a debugger, a stopped
// process) and now runs through its backlog of simulated time. Within the
// windows kept it takes their room as above; a set-up held back as a whole
// finds them empty and shares them. Further back the windows of its time are
// gone: its frames count on its own time line instead, at an even share of
// the wire (the bus's room divided among the senders heard within the last
// `idle_ns`) over many windows, a window's frames at most at once. A set-up
// held back as a whole so carries no more than the wire on its devices' time
// lines, each its share, and comes back to windows where nothing was booked
// ahead.
//
// The budget follows up to `max_senders` senders, more than a bus holds
// nodes, and forgets a sender the bus says has left; when full, it forgets
// the senders idle for `idle_ns` first, and only then the one on the wire
// longest ago. A sender that comes back after it was forgotten is a fresh one.
//
// Not thread-safe: the bus calls it under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace comm::can {

class wire_budget_t {
public:
    static constexpr int64_t window_ns = 1'000'000;
    static constexpr int64_t no_time = std::numeric_limits<int64_t>::min();
    // How far behind the wall clock a paced sender is catching up (see above).
    static constexpr int64_t catching_up_ns = 20'000'000;
    // How long a sender is heard of after its last frame.
    static constexpr int64_t idle_ns = 1'000'000'000;
    // How far behind the latest clock the windows that ended are kept (see above): as
    // long as a sender is heard of.
    static constexpr int64_t kept_ns = idle_ns;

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

    // Every node a bus may hold, and harnesses beside them.
    static constexpr size_t max_senders = 1024;

    // Which clock a sender's time is read from (see above).
    enum class clock_kind_t { own, shared };

    // One frame of `sender` (its identity only), whose clock of kind `clock`
    // reads `now_ns`, at `throughput` bit/s; `booked_ns` is the booking of a
    // frame that waited for its window (no_time: none), which then goes at once.
    // `behind_ns`: how far the clock reads behind its present (the wall clock,
    // for the shared one); 0 for a clock of its own.
    admission_t admit(int64_t now_ns, int64_t booked_ns, float throughput, const void* sender,
                      clock_kind_t clock = clock_kind_t::own, int64_t behind_ns = 0);
    // The sender has left the bus: a sender at its address later is a fresh one.
    void forget(const void* sender);

    // A window: its start, and the frames it holds, in all and of each sender.
    struct window_t {
        int64_t start_ns = 0;
        uint32_t frames = 0;
        std::vector<std::pair<const void*, uint32_t>> senders;

        uint32_t frames_of(const void* sender) const;
        void count(const void* sender);
    };
    // The windows under way and booked (those the latest clock has not passed).
    std::vector<window_t> windows() const;
    // The senders whose bus time it follows.
    size_t senders_followed() const { return senders_.size(); }
    // The latest bus time a sender stood at.
    int64_t standing_ns() const { return standing_ns_; }
    // How far paced senders' bus time is ahead of the shared clock: the largest offset of
    // those it follows (0 while the bus never stood ahead of the wall clock as they came).
    int64_t shared_offset_ns() const;

private:
    struct sender_t {
        const void* who;
        int64_t clock_ns;    // its clock at its last frame
        clock_kind_t clock;  // the kind of that clock
        int64_t offset_ns;   // its bus time less its clock
        int64_t reached_ns;  // the bus time its last frame went at
        // Catching up: the bus time its next frame is due at on an even share's pace.
        int64_t due_ns;
    };

    // The sender's record, its offset set for a sender that is new, whose clock
    // went back or that changed its kind of clock.
    sender_t& follow(const void* sender, int64_t now_ns, clock_kind_t clock, int64_t behind_ns);
    // The largest offset of the senders other than `self` (null: none left out) on a clock
    // of kind `clock`, if any.
    std::optional<int64_t> offset_of_others_on(clock_kind_t clock, const sender_t* self) const;
    // Room for a fresh sender: the idle ones forgotten, or else the one on the wire longest ago.
    void make_room();
    // The senders heard within idle_ns, `self` among them.
    uint32_t senders_heard(const sender_t& self) const;
    // A frame of a sender that is catching up, on its own time line at an even share.
    admission_t admit_catching_up(sender_t& self, int64_t at, float throughput);

    struct waiter_t {
        const void* sender;
        int64_t until_ns;  // the start of the latest window it waited for
    };

    // The first window that the latest clock has not passed (windows_.end(): none).
    std::deque<window_t>::const_iterator first_open() const;
    // The most frames `sender` may have in two windows in a row while others wait.
    uint32_t share_of(const void* sender, uint32_t room) const;
    // Whether `window` has room for a frame of `sender`.
    bool takes(std::deque<window_t>::const_iterator window, const void* sender, uint32_t room, uint32_t share) const;

    std::deque<window_t> windows_;   // kept, under way and booked, in time order
    window_t previous_;              // the last that was no longer kept
    std::vector<waiter_t> waiters_;  // senders that waited for a window lately
    std::vector<sender_t> senders_;  // at most max_senders
    int64_t standing_ns_ = 0;        // the latest bus time a sender stood at
    int64_t clock_ns_ = no_time;     // the latest bus time a sender's clock read
};

}  // namespace comm::can

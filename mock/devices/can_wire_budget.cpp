#include "mock/devices/can_wire_budget.hpp"

#include <algorithm>
#include <cstdlib>

namespace comm::can {

namespace {

constexpr uint32_t frame_bits = 64;  // every frame counts 8 bytes

}  // namespace

uint32_t wire_budget_t::frames_per_window(float throughput) {
    return static_cast<uint32_t>(throughput / 1000.0f) / frame_bits + 1;
}

uint32_t wire_budget_t::window_t::frames_of(const void* sender) const {
    for (const auto& [who, frames_of_who] : senders)
        if (who == sender) return frames_of_who;
    return 0;
}

void wire_budget_t::window_t::count(const void* sender) {
    ++frames;
    for (auto& [who, frames_of_who] : senders) {
        if (who == sender) {
            ++frames_of_who;
            return;
        }
    }
    senders.push_back({sender, 1});
}

uint32_t wire_budget_t::share_of(const void* sender, uint32_t room) const {
    if (waiters_.empty()) return 2 * room;
    // The senders of the windows under way and booked and of the one before, and this one.
    std::vector<const void*> senders{sender};
    const auto add_senders_of = [&senders](const window_t& window) {
        for (const auto& [who, frames] : window.senders)
            if (std::find(senders.begin(), senders.end(), who) == senders.end()) senders.push_back(who);
    };
    const auto open = first_open();
    add_senders_of(open == windows_.begin() ? previous_ : *std::prev(open));
    for (auto window = open; window != windows_.end(); ++window)
        add_senders_of(*window);
    const auto sharing = static_cast<uint32_t>(senders.size());
    const uint32_t two_windows = 2 * room;
    // The even share of two windows and a quarter over it (5/4 of two_windows / sharing),
    // rounded down, one frame at least: with many senders the share is a frame or two,
    // and a whole frame more would let the sender that asks first in every window take
    // half as much again as the others. Room that no other sender asks for in time is
    // still used: a sender over its share takes it while no waiter has had fewer.
    return std::max<uint32_t>(1, (5 * two_windows) / (4 * sharing));
}

std::deque<wire_budget_t::window_t>::const_iterator wire_budget_t::first_open() const {
    return std::partition_point(windows_.begin(), windows_.end(),
                                [this](const window_t& w) { return w.start_ns + window_ns <= clock_ns_; });
}

std::vector<wire_budget_t::window_t> wire_budget_t::windows() const { return {first_open(), windows_.end()}; }

bool wire_budget_t::takes(std::deque<window_t>::const_iterator window, const void* sender, uint32_t room,
                          uint32_t share) const {
    if (window->frames >= room) return false;
    const window_t& before = window == windows_.begin() ? previous_ : *std::prev(window);
    const auto lately = [&](const void* who) { return before.frames_of(who) + window->frames_of(who); };
    const uint32_t mine = lately(sender);
    if (mine < share) return true;
    // Over its share only while no sender waiting for this window or a later one has fewer.
    return std::none_of(waiters_.begin(), waiters_.end(), [&](const waiter_t& waiter) {
        return waiter.sender != sender && waiter.until_ns >= window->start_ns && lately(waiter.sender) < mine;
    });
}

void wire_budget_t::make_room() {
    const int64_t heard_since = standing_ns_ - idle_ns;
    std::erase_if(senders_, [heard_since](const sender_t& s) { return s.reached_ns < heard_since; });
    if (senders_.size() < max_senders) return;
    const auto longest_ago =
        std::min_element(senders_.begin(), senders_.end(),
                         [](const sender_t& x, const sender_t& y) { return x.reached_ns < y.reached_ns; });
    senders_.erase(longest_ago);
}

wire_budget_t::sender_t& wire_budget_t::follow(const void* sender, int64_t now_ns, clock_kind_t clock,
                                               int64_t behind_ns) {
    auto self = std::find_if(senders_.begin(), senders_.end(), [sender](const sender_t& s) { return s.who == sender; });
    const bool fresh = self == senders_.end();
    if (fresh) {
        if (senders_.size() >= max_senders) make_room();
        self = senders_.insert(senders_.end(), sender_t{sender, now_ns, clock, 0, no_time, no_time});
    }
    const bool comes = fresh || self->clock != clock;
    // Where the bus stands for a sender that comes to it: the latest bus time a sender's
    // clock read. Not where frames went: on a full bus a sender behind the others books
    // windows ahead of every clock, tens of milliseconds when many catch up at once, and
    // a sender set there would stand as far ahead of all the others, its windows its own
    // (an actuator reset beside fifteen others took all it asked for, six frames a
    // millisecond of sixteen, and starved the rest).
    const int64_t stands = clock_ns_ == no_time ? 0 : clock_ns_;
    // Where the clock it comes with stands: the wall clock's present for the shared one.
    const int64_t present = clock == clock_kind_t::shared ? now_ns + behind_ns : now_ns;
    // The members of a set-up whose pacing is switched come one after another, and those
    // not yet switched run on and move the bus meanwhile: judged each against where the
    // bus stands as it comes, each would take an offset of its own, milliseconds apart.
    // Their bus times would then stand apart for good, the one furthest ahead ending the
    // windows before the others reach them (four feeds lost a tenth of the wire). So one
    // that comes to a clock others already count on takes their offset, as long as that
    // leaves it within `catching_up_ns` of where the bus stands, either way.
    const std::optional<int64_t> peers = comes ? offset_of_others_on(clock, &*self) : std::nullopt;
    if (peers && std::abs(stands - (present + *peers)) <= catching_up_ns) {
        self->offset_ns = *peers;
    } else if (clock == clock_kind_t::shared) {
        // Only a bus that stands ahead of the shared clock's present (an unpaced stretch ran
        // ahead of real time) moves a sender that comes to it: behind the present, a paced
        // device is catching up, and it counts on its own time line.
        if (comes) self->offset_ns = std::max<int64_t>(0, stands - present);
    } else if (comes) {
        // Far behind where the bus stands, a clock that comes to it tells nothing of where
        // the bus is: it goes on from there. A few windows behind, it is in step with the
        // others (a lock-step member a step behind, a device whose fresh run joined its
        // set-up's time) and keeps its clock: set where the bus stands, its frames would
        // count ahead of theirs and close the windows under way early. On a fresh bus bus
        // time is the senders' time.
        const int64_t behind = stands - now_ns;
        self->offset_ns = behind > catching_up_ns ? behind : 0;
    } else if (now_ns < self->clock_ns) {
        // A reset: wherever its clock starts again.
        self->offset_ns = stands - now_ns;
    }
    self->clock = clock;
    self->clock_ns = now_ns;
    return *self;
}

std::optional<int64_t> wire_budget_t::offset_of_others_on(clock_kind_t clock, const sender_t* self) const {
    std::optional<int64_t> offset;
    for (const sender_t& s : senders_)
        if (&s != self && s.clock == clock) offset = std::max(offset.value_or(s.offset_ns), s.offset_ns);
    return offset;
}

int64_t wire_budget_t::shared_offset_ns() const {
    return std::max<int64_t>(0, offset_of_others_on(clock_kind_t::shared, nullptr).value_or(0));
}

void wire_budget_t::forget(const void* sender) {
    std::erase_if(senders_, [sender](const sender_t& s) { return s.who == sender; });
}

uint32_t wire_budget_t::senders_heard(const sender_t& self) const {
    const int64_t heard_since = standing_ns_ - idle_ns;
    const auto others = std::count_if(senders_.begin(), senders_.end(), [&](const sender_t& s) {
        return &s != &self && s.reached_ns != no_time && s.reached_ns >= heard_since;
    });
    return static_cast<uint32_t>(others) + 1;
}

wire_budget_t::admission_t wire_budget_t::admit_catching_up(sender_t& self, int64_t at, float throughput) {
    // An even share of the wire is one frame every `spacing` of bus time. A sender that used
    // less may send up to a window's frames at once, as its controller would: a feed's
    // state goes out whole, and only the rate over many windows is held to the share.
    const int64_t room = frames_per_window(throughput);
    const int64_t sharing = senders_heard(self);
    const int64_t spacing = (sharing * window_ns + room - 1) / room;
    const int64_t burst = room;
    const int64_t due = std::max(self.due_ns, at - (burst - 1) * spacing);
    self.due_ns = due + spacing;
    if (due <= at) {
        self.reached_ns = at;
        return {true, at, 0};
    }
    self.reached_ns = due;
    return {false, due, due - at};
}

wire_budget_t::admission_t wire_budget_t::admit(int64_t now_ns, int64_t booked_ns, float throughput, const void* sender,
                                                clock_kind_t clock, int64_t behind_ns) {
    sender_t& self = follow(sender, now_ns, clock, behind_ns);
    clock_ns_ = std::max(clock_ns_, now_ns + self.offset_ns);
    // Its window counted it when it booked.
    if (booked_ns != no_time) {
        self.reached_ns = booked_ns;
        return {true, booked_ns, 0};
    }
    // The windows of bus time kept: from `kept_ns` behind the latest clock on.
    const int64_t kept_from = clock_ns_ - kept_ns;
    if (clock == clock_kind_t::shared && behind_ns > catching_up_ns && now_ns + self.offset_ns < kept_from) {
        return admit_catching_up(self, now_ns + self.offset_ns, throughput);
    }
    self.due_ns = no_time;
    // Windows that ended are kept for `kept_ns` behind the latest clock: a paced sender a
    // little behind the others counts in the windows of its own time (see above).
    while (!windows_.empty() && windows_.front().start_ns + window_ns <= kept_from) {
        // The last window that ended tells what each sender sent lately.
        previous_ = std::move(windows_.front());
        windows_.pop_front();
    }
    // A sender that lags counts from where its last frame went, or from where the bus
    // stands, the window under way or the latest clock: it never goes past a window's
    // count, nor waits for the distance to its clock. A window ends once a sender's clock
    // has passed it, not at a frame that went at its booking or was counted into a later
    // window than its clock's. Those are a step ahead of their sender's clock at most, but
    // whichever of them came first would end the window for everybody, and the bus would
    // run ahead of every clock by a step a window.
    int64_t at = std::max(now_ns + self.offset_ns, self.reached_ns);
    const auto open = windows_.begin() + (first_open() - windows_.cbegin());
    const int64_t under_way = open == windows_.end() ? clock_ns_ : open->start_ns;
    std::erase_if(waiters_, [until = std::max(at, under_way)](const waiter_t& waiter) {
        return waiter.until_ns + 2 * window_ns <= until;
    });
    const uint32_t room = frames_per_window(throughput);
    const uint32_t share = share_of(sender, room);
    // A paced sender's clock is the wall-clock instant its simulated time stands for: a
    // little behind the others, it takes the room that the windows of its own instant,
    // as long as they are kept, have left: the first from its time on that has room, or
    // a new one where the wire had no window for a whole window's time (never
    // overlapping one). Nobody waits for such room any more (the latest clock has passed
    // it): the sender takes it beyond its share, and from a gap shorter than a window
    // before it, it goes at once. Where they have no room, it goes on as one in step.
    auto window = windows_.end();
    bool at_once = false;
    if (clock == clock_kind_t::shared && at >= kept_from && at < under_way) {
        window = std::partition_point(windows_.begin(), open,
                                      [at](const window_t& w) { return w.start_ns + window_ns <= at; });
        at_once = true;
        for (;; ++window) {
            const int64_t free_from =
                window == windows_.begin() ? at : std::max(at, std::prev(window)->start_ns + window_ns);
            const int64_t next = window == open ? under_way : window->start_ns;
            if (next - free_from >= window_ns) {
                window = windows_.insert(window, {free_from, 0, {}});
                break;
            }
            if (window == open) {
                window = windows_.end();
                break;
            }
            if (takes(window, sender, room, 2 * room)) break;
            at_once = false;
        }
    }
    if (window == windows_.end()) {
        at_once = false;
        at = std::max(at, under_way);
        // Not into a window that ended before the frame's time.
        window = std::find_if(windows_.begin(), windows_.end(),
                              [at](const window_t& w) { return w.start_ns + window_ns > at; });
        while (window != windows_.end() && !takes(window, sender, room, share))
            ++window;
        if (window == windows_.end()) {
            // Every window is full: the next one starts as the last ends, or now.
            const int64_t start = windows_.empty() ? at : std::max(at, windows_.back().start_ns + window_ns);
            window = windows_.insert(windows_.end(), {start, 0, {}});
        }
    }
    standing_ns_ = std::max(standing_ns_, at);
    window->count(sender);
    const int64_t slot = at_once ? at : std::max(at, window->start_ns);
    if (slot == at) {
        self.reached_ns = at;
        return {true, at, 0};
    }
    const auto known = std::find_if(waiters_.begin(), waiters_.end(),
                                    [sender](const waiter_t& waiter) { return waiter.sender == sender; });
    if (known == waiters_.end())
        waiters_.push_back({sender, slot});
    else
        known->until_ns = std::max(known->until_ns, slot);
    return {false, slot, slot - at};
}

}  // namespace comm::can

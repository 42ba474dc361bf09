// The wire time of the simulated CAN bus: a lone sender limited as its own
// limiter limits it, senders together as one and served in turn, clocks that
// differ by a step or lag, and clocks that start again or change their base.
#include "mock/devices/can_wire_budget.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <vector>

namespace {

using comm::can::wire_budget_t;
using ::testing::ElementsAre;

constexpr int64_t us = 1000;  // ns
// Senders, by their identity.
constexpr char a = 'a', b = 'b', c = 'c';

// Senders that each send `frames` frames back to back from their own clock, on one
// budget; the sender whose clock is earliest goes next (the first named on a tie), and
// it waits for its window as the budget says. The times in microseconds at which each
// sender's frames went on the wire.
std::map<char, std::vector<int64_t>> send(float throughput, std::map<char, std::pair<int64_t, int>> senders) {
    wire_budget_t wire;
    struct state_t {
        int64_t clock_ns;
        int left;
        int64_t booked = wire_budget_t::no_time;
    };
    std::map<char, state_t> states;
    for (const auto& [name, start_and_frames] : senders)
        states[name] = {start_and_frames.first * us, start_and_frames.second};
    std::map<char, std::vector<int64_t>> sent;
    for (;;) {
        auto next = states.end();
        for (auto it = states.begin(); it != states.end(); ++it)
            if (it->second.left > 0 && (next == states.end() || it->second.clock_ns < next->second.clock_ns)) next = it;
        if (next == states.end()) return sent;
        state_t& s = next->second;
        const auto admission = wire.admit(s.clock_ns, s.booked, throughput, &next->second);
        s.clock_ns += admission.wait_ns;
        if (admission.admitted) {
            sent[next->first].push_back(admission.at_ns / us);
            --s.left;
            s.booked = wire_budget_t::no_time;
        } else {
            s.booked = admission.at_ns;
        }
    }
}

TEST(CanWireTime, ALoneSenderSendsAWindowsFramesThenTheNextWindowsAMillisecondLater) {
    // 64 bits a frame: a window takes the frames whose bits fit into a millisecond and
    // the one that goes over: 2 at 125 kbit/s, 16 at 1 Mbit/s, 126 at 8 Mbit/s.
    EXPECT_THAT(send(125000.0f, {{'a', {500, 4}}})['a'], ElementsAre(500, 500, 1500, 1500));
    for (const auto& [throughput, window] : std::vector<std::pair<float, int>>{{1e6f, 16}, {8e6f, 126}}) {
        EXPECT_EQ(wire_budget_t::frames_per_window(throughput), static_cast<uint32_t>(window));
        const std::vector<int64_t> times = send(throughput, {{'a', {500, 2 * window + 1}}})['a'];
        std::vector<int64_t> expected(window, 500);
        expected.insert(expected.end(), window, 1500);
        expected.push_back(2500);
        EXPECT_EQ(times, expected) << throughput;
    }
}

TEST(CanWireTime, AFrameWaitsOnlyForWhatIsLeftOfAFullWindowAndNobodyWaitsWhileThereIsRoom) {
    // 10 frames at 0 and 6 at 400 us fill the window [0, 1 ms): the next frame, at
    // 600 us, waits the 400 us left of it. Frames that find room go at once, whoever
    // sends them: two senders of 6 frames every 5 ms never wait.
    wire_budget_t wire;
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(wire.admit(0, wire_budget_t::no_time, 1e6f, &a).wait_ns, 0);
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(wire.admit(400 * us, wire_budget_t::no_time, 1e6f, &a).admitted);
    const auto waits = wire.admit(600 * us, wire_budget_t::no_time, 1e6f, &a);
    EXPECT_FALSE(waits.admitted);
    EXPECT_EQ(waits.at_ns, 1000 * us);
    EXPECT_EQ(waits.wait_ns, 400 * us);
    EXPECT_EQ(wire.admit(1000 * us, waits.at_ns, 1e6f, &a).at_ns, 1000 * us);

    wire_budget_t room;
    for (int64_t period = 0; period < 10; ++period) {
        for (const int64_t offset : {0, 1300}) {
            for (int frame = 0; frame < 6; ++frame) {
                const auto admission =
                    room.admit((period * 5000 + offset) * us, wire_budget_t::no_time, 1e6f, offset == 0 ? &a : &b);
                EXPECT_TRUE(admission.admitted);
                EXPECT_EQ(admission.at_ns, (period * 5000 + offset) * us);
            }
        }
    }
}

TEST(CanWireTime, SendersTogetherSendNoMoreThanOneAloneAndWaitersGoInTheOrderTheyAsked) {
    // However many share the bus, no window carries more than one sender alone may send
    // in it, 16 frames at 1 Mbit/s, and senders that keep it busy are done within a
    // window of when one sender of all their frames would be.
    const std::vector<int64_t> lone = send(1e6f, {{'a', {0, 60}}})['a'];
    for (const auto& senders : std::vector<std::map<char, std::pair<int64_t, int>>>{
             {{'a', {0, 30}}, {'b', {0, 30}}},
             {{'a', {0, 20}}, {'b', {0, 20}}, {'c', {0, 20}}},
             {{'a', {0, 50}}, {'b', {0, 10}}},
         }) {
        std::map<int64_t, int> by_window;
        int64_t last = 0;
        for (const auto& [name, times] : send(1e6f, senders)) {
            for (const int64_t at : times)
                ++by_window[at / 1000];
            last = std::max(last, times.back());
        }
        for (const auto& [window, frames] : by_window)
            EXPECT_LE(frames, 16) << window << " ms, " << senders.size() << " senders";
        EXPECT_LE(last, lone.back() + 1000) << senders.size() << " senders";
    }
    // Once the window is full, each frame that asks is booked behind those that asked
    // before it: a sender that asks late does not get ahead of one that waits.
    wire_budget_t wire;
    for (int i = 0; i < 16; ++i)
        wire.admit(0, wire_budget_t::no_time, 1e6f, &a);
    std::vector<int64_t> booked;
    for (int i = 0; i < 20; ++i)
        booked.push_back(wire.admit(100 * us, wire_budget_t::no_time, 1e6f, &b).at_ns / us);
    EXPECT_EQ(std::count(booked.begin(), booked.end(), 1000), 16);
    EXPECT_EQ(std::count(booked.begin(), booked.end(), 2000), 4);
    const auto late = wire.admit(1500 * us, wire_budget_t::no_time, 1e6f, &c);
    EXPECT_EQ(late.at_ns, 2000 * us);
    EXPECT_EQ(late.wait_ns, 500 * us);
}

TEST(CanWireTime, ASenderWhoseClockIsBehindCountsFromTheWindowsStartAndWaitsOnlyForWhatIsLeftOfIt) {
    // Lock-step keeps clocks within a step, not as one: b's clock reads 700 us when a,
    // at 1000 us, has filled the window. b's frame would have gone before a's on a real
    // bus, but the window's count is spent: b waits the millisecond that is left of the
    // window, not the 300 us more its clock has to go, and then goes at its booking,
    // though its own clock reads 1700 us.
    wire_budget_t wire;
    for (int i = 0; i < 16; ++i)
        EXPECT_TRUE(wire.admit(1000 * us, wire_budget_t::no_time, 1e6f, &a).admitted);
    const auto booked = wire.admit(700 * us, wire_budget_t::no_time, 1e6f, &b);
    EXPECT_FALSE(booked.admitted);
    EXPECT_EQ(booked.at_ns, 2000 * us);
    EXPECT_EQ(booked.wait_ns, 1000 * us);
    const auto goes = wire.admit(1700 * us, booked.at_ns, 1e6f, &b);
    EXPECT_TRUE(goes.admitted);
    EXPECT_EQ(goes.at_ns, 2000 * us);

    // With room in the window, a frame from behind its start goes at once and counts in it.
    wire_budget_t room;
    room.admit(1000 * us, wire_budget_t::no_time, 1e6f, &a);
    const auto behind = room.admit(700 * us, wire_budget_t::no_time, 1e6f, &b);
    EXPECT_TRUE(behind.admitted);
    EXPECT_EQ(behind.at_ns, 1000 * us);
    ASSERT_EQ(room.windows().size(), 1u);
    EXPECT_EQ(room.windows().front().start_ns, 1000 * us);
    EXPECT_EQ(room.windows().front().frames, 2u);
    EXPECT_EQ(room.windows().front().frames_of(&b), 1u);
}

TEST(CanWireTime, ASenderWhoseClockLagsWaitsOnlyForRoomNeverForTheDistanceToTheBus) {
    // Another sender fills the window at 30 ms; then b sends 32 frames back to back, its
    // clock in step or behind by 3 or 20 ms (a paced device that got no processor for a
    // while), new to the bus or known to it. Its frames take the next two windows' room
    // and b waits for that room only: 2 ms of its own time, whatever its lag.
    for (const int64_t lag_us : {0, 3000, 20'000}) {
        for (const bool known : {false, true}) {
            SCOPED_TRACE(std::to_string(lag_us) + " us behind, " + (known ? "known" : "new"));
            wire_budget_t wire;
            int64_t clock = 30'000 * us - lag_us * us;
            if (known) wire.admit(clock - 1000 * us, wire_budget_t::no_time, 1e6f, &b);
            for (int i = 0; i < 16; ++i)
                wire.admit(30'000 * us, wire_budget_t::no_time, 1e6f, &a);
            const int64_t start = clock;
            int64_t last_at = 0;
            for (int frame = 0; frame < 32; ++frame) {
                auto admission = wire.admit(clock, wire_budget_t::no_time, 1e6f, &b);
                clock += admission.wait_ns;
                if (!admission.admitted) admission = wire.admit(clock, admission.at_ns, 1e6f, &b);
                last_at = admission.at_ns;
            }
            EXPECT_EQ(clock - start, 2000 * us);
            EXPECT_EQ(last_at, 32'000 * us);
        }
    }
}

TEST(CanWireTime, AClockThatStartsAgainOrChangesItsKindFindsTheBusAsAFreshOne) {
    // Two senders send a frame every 200 us each, 10 frames a millisecond together, for 50
    // ms; then their clocks change, b's 5 ms after a's, and they send on for 50 ms. On a
    // fresh bus they never wait: nor after a reset (a clock of its own back to 0), nor
    // when pacing is switched on (from their own clocks to the shared wall clock, which
    // reads less or more than they did) or off. Bus time goes on from where it stood.
    using kind = wire_budget_t::clock_kind_t;
    struct case_t {
        const char* name;
        kind before, after;
        int64_t after_us;  // where a changed clock reads at its change
        bool both;         // whether b's clock changes too
    };
    for (const case_t c :
         std::vector<case_t>{{"a reset of both", kind::own, kind::own, 0, true},
                             {"a reset of one", kind::own, kind::own, 0, false},
                             {"pacing on, the wall clock behind", kind::own, kind::shared, 10'000, true},
                             {"pacing on, the wall clock ahead", kind::own, kind::shared, 900'000, true},
                             {"pacing off", kind::shared, kind::own, 20'000, true}}) {
        SCOPED_TRACE(c.name);
        wire_budget_t wire;
        int64_t waited = 0;
        const auto send = [&](const char* who, int64_t clock_us, kind clock) {
            waited += wire.admit(clock_us * us, wire_budget_t::no_time, 1e6f, who, clock).wait_ns;
        };
        for (int64_t t = 0; t < 50'000; t += 200) {
            send(&a, t, c.before);
            send(&b, t + 100, c.before);
        }
        EXPECT_EQ(waited, 0);
        for (int64_t t = 0; t < 50'000; t += 200) {
            send(&a, c.after_us + t, c.after);
            if (!c.both || t < 5000) {
                send(&b, 50'000 + t + 100, c.before);
            } else {
                // A clock of its own starts again at b's change; the shared one is a's too.
                send(&b, c.after_us + (c.after == kind::shared ? t : t - 5000) + 100, c.after);
            }
        }
        EXPECT_EQ(waited, 0);
        for (const auto& window : wire.windows())
            EXPECT_LE(window.frames, 16u);
    }
}

TEST(CanWireTime, MembersSwitchedOneAfterAnotherComeToTheBusOnOneOffset) {
    // Four members of a set-up on a bus with room, a frame each a millisecond. Their pacing
    // is switched one after another, and the members already switched, or not yet, run a
    // step (1 ms) ahead of the one that comes, moving where the bus stands meanwhile. Once
    // all came, frames at one reading of their clocks go at one bus time: the switch left
    // their bus times as far apart as their clocks, not a step more for each that came
    // later (where the one furthest ahead would end every window before the others reach
    // it, for good).
    using kind = wire_budget_t::clock_kind_t;
    struct case_t {
        const char* name;
        kind before, after;
        int64_t before_us, after_us;  // where the clocks read at the switch, before and after
    };
    const char members[4] = {'w', 'x', 'y', 'z'};
    for (const case_t c : std::vector<case_t>{
             {"pacing off, the members' clocks behind the wall clock", kind::shared, kind::own, 100'000, 40'000},
             {"pacing on, an unpaced stretch ahead of the wall clock", kind::own, kind::shared, 500'000, 100'000}}) {
        SCOPED_TRACE(c.name);
        wire_budget_t wire;
        const auto send = [&](const char& who, int64_t clock_us, kind clock) {
            return wire.admit(clock_us * us, wire_budget_t::no_time, 1e6f, &who, clock).at_ns / us;
        };
        for (int64_t t = c.before_us - 50'000; t < c.before_us; t += 1000)
            for (const char& m : members)
                send(m, t, c.before);
        for (size_t came = 0; came < 4; ++came) {
            for (size_t m = 0; m < 4; ++m)
                if (m != came)
                    send(members[m], (m < came ? c.after_us : c.before_us) + 1000, m < came ? c.after : c.before);
            send(members[came], c.after_us, c.after);
        }
        std::vector<int64_t> bus_less_clock;
        for (int64_t t = c.after_us + 2000; t < c.after_us + 20'000; t += 1000) {
            bus_less_clock.clear();
            for (const char& m : members)
                bus_less_clock.push_back(send(m, t, c.after) - t);
        }
        EXPECT_THAT(bus_less_clock, ::testing::Each(bus_less_clock.front()));
        for (const auto& window : wire.windows())
            EXPECT_LE(window.frames, 16u);
    }
}

TEST(CanWireTime, TenThousandShortLivedSendersLeaveTheBudgetSmall) {
    // Each sends a few frames and is gone; what the budget keeps stays bounded.
    wire_budget_t wire;
    std::vector<char> senders(10'000);
    for (size_t i = 0; i < senders.size(); ++i) {
        for (int frame = 0; frame < 3; ++frame)
            wire.admit(static_cast<int64_t>(i) * 200 * us, wire_budget_t::no_time, 1e6f, &senders[i]);
    }
    EXPECT_LE(wire.windows().size(), 2u);
    EXPECT_LE(wire.senders_followed(), wire_budget_t::max_senders);
    // One that the bus says has left is forgotten at once.
    wire.forget(&senders.back());
    EXPECT_LE(wire.senders_followed(), wire_budget_t::max_senders - 1);
}

// Feeds of `senders` actuators: each sends a state of 6 frames, then waits `period_us`
// from its last frame before it sends the next, as the firmware's feed does. The one
// whose clock is earliest goes next, and on a tie always the same one first: one
// device that steps first in every simulated instant. The states each sent in 100 ms.
std::vector<int> feed(int senders, int64_t period_us) {
    wire_budget_t wire;
    struct state_t {
        int64_t clock_ns = 0;
        int left = 6;
        int64_t booked = wire_budget_t::no_time;
        int states = 0;
    };
    std::vector<state_t> states(senders);
    for (;;) {
        auto next = std::min_element(states.begin(), states.end(),
                                     [](const state_t& x, const state_t& y) { return x.clock_ns < y.clock_ns; });
        if (next->clock_ns >= 100'000 * us) break;
        const auto admission = wire.admit(next->clock_ns, next->booked, 1e6f, &*next);
        next->clock_ns += admission.wait_ns;
        next->booked = admission.admitted ? wire_budget_t::no_time : admission.at_ns;
        if (admission.admitted && --next->left == 0) {
            ++next->states;
            next->left = 6;
            next->clock_ns += period_us * us;
        }
    }
    std::vector<int> sent;
    for (const state_t& s : states)
        sent.push_back(s.states);
    return sent;
}

TEST(CanWireTime, FeedsThatAskForMoreThanTheBusCarriesShareItAndFillIt) {
    // Whoever asks first in every instant would take the room if frames that found room
    // always went: of eight 1000 Hz feeds the first would get seven times the last one's
    // states, of four six times. Each gets its share (eight: an even one; four: at least
    // 70 % of the others' mean, in this order that always favours the same ones), and
    // the bus carries close to its 16 frames a millisecond. Feeds it can carry (sixteen
    // at 100 Hz) all get their rate.
    // Sixteen: none above a quarter over the others' mean either, though a share of two
    // windows is then less than two frames (counted in whole frames, rounded up, it let
    // the first of them take half as much again as the mean).
    struct case_t {
        int senders;
        double least, most;  // of the mean
    };
    for (const case_t c : std::vector<case_t>{{8, 0.9, 1.1}, {4, 0.7, 1.2}, {16, 0.85, 1.25}}) {
        const std::vector<int> sent = feed(c.senders, 1000);
        const int total = std::accumulate(sent.begin(), sent.end(), 0);
        EXPECT_GE(6 * total, 90 * 16) << c.senders << " feeds";  // frames in 100 ms
        for (const int each : sent) {
            EXPECT_GE(each, c.least * total / c.senders) << c.senders << " feeds";
            EXPECT_LE(each, c.most * total / c.senders) << c.senders << " feeds";
        }
    }
    for (const int each : feed(16, 10'000))
        EXPECT_GE(each, 9);
}

// `senders` feeds on clocks of their own in lock-step: each device may run up to `step_us`
// ahead of the one furthest behind, and which of those steps next is a deterministic
// shuffle, as the sim threads of a busy set-up take turns. Each feed sends a state of 6
// frames every millisecond (at once, when it is behind), more than its share. The frames the bus
// carried in the 200 ms the slowest clock went through, and how far the bus stood ahead
// of that clock at the end.
struct lockstep_run_t {
    int64_t admitted = 0;
    int64_t ahead_ns = 0;
};

lockstep_run_t lockstep_feeds(int senders, int64_t step_us) {
    struct state_t {
        int64_t clock_ns = 0;
        int left = 6;
        int64_t booked = wire_budget_t::no_time;
        int64_t due_ns = 0;  // the next state's
    };
    std::vector<state_t> states(senders);
    wire_budget_t wire;
    lockstep_run_t run;
    uint32_t shuffle = 12345;
    for (;;) {
        const int64_t slowest = std::min_element(states.begin(), states.end(), [](const state_t& x, const state_t& y) {
                                    return x.clock_ns < y.clock_ns;
                                })->clock_ns;
        if (slowest >= 200'000 * us) break;
        std::vector<state_t*> may_step;
        for (state_t& s : states)
            if (s.clock_ns <= slowest + step_us * us) may_step.push_back(&s);
        shuffle = shuffle * 1103515245u + 12345u;
        state_t& next = *may_step[(shuffle >> 16) % may_step.size()];
        const auto admission = wire.admit(next.clock_ns, next.booked, 1e6f, &next);
        next.clock_ns += admission.wait_ns;
        next.booked = admission.admitted ? wire_budget_t::no_time : admission.at_ns;
        if (admission.admitted) {
            ++run.admitted;
            if (--next.left == 0) {
                next.left = 6;
                next.due_ns += 1'000 * us;
                next.clock_ns = std::max(next.clock_ns, next.due_ns);
            }
        }
    }
    run.ahead_ns = wire.standing_ns() - 200'000 * us;
    return run;
}

TEST(CanWireTime, SendersInLockStepAStepApartSendNoMoreThanTheWireOverTheirClocks) {
    // A frame that goes at its booking, or is counted in the window under way, is up to a
    // step ahead of its sender's clock. Whichever such frame came first must not end the
    // window for the others: the bus would run ahead of every clock by up to a step a
    // window, and carry more than the wire over the devices' own time (seventeen feeds, a
    // step of 1 ms: 30 frames a millisecond of their clocks, the bus 190 ms ahead of them
    // after 200 ms).
    for (const auto& [senders, step_us] : std::vector<std::pair<int, int64_t>>{{4, 200}, {17, 200}, {17, 1000}}) {
        SCOPED_TRACE(std::to_string(senders) + " senders, a step of " + std::to_string(step_us) + " us");
        const lockstep_run_t run = lockstep_feeds(senders, step_us);
        // The clocks ahead of the slowest stand up to a step further on.
        EXPECT_LE(run.admitted, 16 * (200 + step_us / 1000 + 2));
        EXPECT_GE(run.admitted, 15 * 200);
        EXPECT_LE(run.ahead_ns, step_us * us + 2'000 * us);
    }
}

}  // namespace

namespace {

struct paced_run_t {
    int64_t admitted = 0;   // frames that went on the wire in the second of wall time
    int64_t ahead_ns = 0;   // how far the bus stood ahead of the wall clock at its end
    std::vector<int> each;  // frames of each sender
};

// `senders` paced senders on one budget, each asking for a frame every millisecond of
// its own time, half of them `behind_ns` behind the wall clock, for a second of it. The
// sender whose frame is due earliest on the wall goes next; one that waits for its
// window transmits again at its booking.
paced_run_t paced_senders(int senders, int64_t behind_ns) {
    using kind = wire_budget_t::clock_kind_t;
    constexpr int64_t second = 1'000'000'000;
    struct sender_t {
        int64_t behind;
        int64_t clock_ns = 0;  // its own time of its next frame
        int64_t due_ns = 0;    // its next frame's time in its feed
        int64_t booked = wire_budget_t::no_time;
    };
    std::vector<sender_t> all;
    for (int i = 0; i < senders; ++i)
        all.push_back({i % 2 == 1 ? behind_ns : 0});
    wire_budget_t wire;
    paced_run_t run;
    run.each.assign(senders, 0);
    for (;;) {
        auto next = std::min_element(all.begin(), all.end(), [](const sender_t& x, const sender_t& y) {
            return x.clock_ns + x.behind < y.clock_ns + y.behind;
        });
        if (next->clock_ns + next->behind >= second) break;
        const auto admission = wire.admit(next->clock_ns, next->booked, 1e6f, &*next, kind::shared, next->behind);
        if (!admission.admitted) {
            next->booked = admission.at_ns;
            next->clock_ns += admission.wait_ns;
            continue;
        }
        next->booked = wire_budget_t::no_time;
        ++run.admitted;
        ++run.each[static_cast<size_t>(next - all.begin())];
        next->due_ns += 1'000'000;
        next->clock_ns = std::max(next->clock_ns, next->due_ns);
    }
    run.ahead_ns = wire.standing_ns() - second;
    return run;
}

}  // namespace

TEST(CanWireTime, PacedSendersOfABusOfAnySizeTogetherSendNoMoreThanTheWireCarries) {
    // However many paced senders share the bus, up to every node id it may hold, the bus
    // carries its 16 frames a millisecond at 1 Mbit/s and no more, each sender gets a
    // share, and bus time stays with the wall clock: a sender a few milliseconds behind
    // the others, new to the bus or not, never moves it ahead.
    for (const int senders : {64, 65, 70, 127}) {
        SCOPED_TRACE(std::to_string(senders) + " senders");
        const paced_run_t run = paced_senders(senders, 5'000'000);
        EXPECT_LE(run.admitted, 16'000 + 16);
        EXPECT_GE(run.admitted, 15'000);
        EXPECT_LE(run.ahead_ns, 1'000'000);
        const double mean = static_cast<double>(run.admitted) / senders;
        for (size_t i = 0; i < run.each.size(); ++i)
            EXPECT_GE(run.each[i], 0.5 * mean) << "sender " << i;
    }
}

TEST(CanWireTime, ASenderForgottenOrIdleComesBackWithoutMovingTheBus) {
    // A sender the bus says has left comes back a few milliseconds behind the others as a
    // fresh one, and again after a second and a half of silence: bus time goes on from
    // where the others are, never from where the one that came back would have it.
    using kind = wire_budget_t::clock_kind_t;
    wire_budget_t wire;
    int64_t t = 0;
    const auto tick = [&](int64_t until_us) {
        for (; t < until_us * us; t += 100 * us)
            wire.admit(t, wire_budget_t::no_time, 1e6f, &a, kind::shared, 0);
    };
    wire.admit(0, wire_budget_t::no_time, 1e6f, &b, kind::shared, 0);
    tick(10'000);
    wire.forget(&b);
    for (int i = 0; i < 5; ++i) {
        wire.admit(t - 5000 * us, wire_budget_t::no_time, 1e6f, &b, kind::shared, 5000 * us);
        tick(t / us + 1000);
    }
    EXPECT_LE(wire.standing_ns(), t);
    tick(1'500'000);
    for (int i = 0; i < 5; ++i) {
        wire.admit(t - 5000 * us, wire_budget_t::no_time, 1e6f, &b, kind::shared, 5000 * us);
        tick(t / us + 1000);
    }
    EXPECT_LE(wire.standing_ns(), t);
}

TEST(CanWireTime, APacedSenderThatComesGoesOnWhereTheClocksStandNotWhereFramesWereBooked) {
    // Paced sender a lags: it sends 80 frames while its clock moves 0.4 ms, so that it
    // books five windows ahead of it. Sender c then comes (an actuator started afresh)
    // with the wall clock where a's stands: it counts at its own instant, as a does, and
    // not five windows ahead of every clock, where it would find windows nobody else books.
    using kind = wire_budget_t::clock_kind_t;
    wire_budget_t wire;
    int64_t clock = 0;
    int64_t booked = wire_budget_t::no_time;
    for (int sent = 0; sent < 80; clock += 5 * us) {
        const auto admission = wire.admit(clock, booked, 1e6f, &a, kind::shared, 0);
        booked = admission.admitted ? wire_budget_t::no_time : admission.at_ns;
        sent += admission.admitted ? 1 : 0;
    }
    ASSERT_LE(clock, 500 * us);
    ASSERT_GE(wire.standing_ns(), 4000 * us) << "a booked no windows ahead of its clock";
    wire.admit(clock, wire_budget_t::no_time, 1e6f, &c, kind::shared, 0);
    EXPECT_EQ(wire.shared_offset_ns(), 0);
}

TEST(CanWireTime, SendersCatchingUpShareTheWireOnTheirOwnTimeLines) {
    // Eight paced senders, each asking for far more than the bus carries, were held back
    // together for half a second: behind the wall clock by more than a few windows, they
    // run through their backlog, each at an even share of the wire on its own time line
    // (two frames a millisecond, after a window's frames at first), not the whole wire each. Back at real time, they
    // find no window booked ahead of them and share the wire again.
    using kind = wire_budget_t::clock_kind_t;
    constexpr int64_t ms = 1'000'000;
    wire_budget_t wire;
    std::vector<int> sent(8, 0);
    std::vector<int64_t> clocks(8, 0);
    std::vector<int64_t> booked(8, wire_budget_t::no_time);
    // Catching up: the wall clock stands at 600 ms while their clocks run from 100 ms to 600 ms.
    const auto run = [&](int64_t from, int64_t to, bool held) {
        std::fill(clocks.begin(), clocks.end(), from);
        std::fill(sent.begin(), sent.end(), 0);
        for (;;) {
            const auto next = std::min_element(clocks.begin(), clocks.end());
            if (*next >= to) return;
            const size_t i = static_cast<size_t>(next - clocks.begin());
            const int64_t behind = held ? 600 * ms - *next : 0;
            const auto admission = wire.admit(*next, booked[i], 1e6f, &sent[i], kind::shared, behind);
            *next += admission.wait_ns + (admission.admitted ? 10'000 : 0);
            booked[i] = admission.admitted ? wire_budget_t::no_time : admission.at_ns;
            if (admission.admitted) ++sent[i];
        }
    };
    run(0, 100 * ms, false);
    run(100 * ms, 580 * ms, true);
    for (const int each : sent) {
        EXPECT_LE(each, 2 * 480 + 16);
        EXPECT_GE(each, 2 * 480 - 20);
    }
    run(600 * ms, 700 * ms, false);
    const int total = std::accumulate(sent.begin(), sent.end(), 0);
    EXPECT_GE(total, 16 * 100 - 32);
    EXPECT_LE(total, 16 * 100 + 16);
    for (const int each : sent)
        EXPECT_GE(each, 0.8 * total / 8);
}

namespace {

// Sixteen paced feeds of a state (6 frames) every 10 ms from the last frame, as the
// firmware's feed does, for a second of each one's own time: 9.6 frames a millisecond,
// which the wire carries. Each device falls behind the wall clock and catches up again as
// a busy machine lets it: feed i is behind by `lags_ms`[(i + n) % size] during the n-th
// 50 ms of the wall. The one whose next frame is due earliest on the wall goes next; one
// that waits for its window transmits again at its booking. The states each sent, the
// time each waited for the wire, and the most frames any 10 ms of bus time carried.
struct lagging_feeds_t {
    std::vector<int> states;
    std::vector<int64_t> waited_ns;
    int most_in_10_ms = 0;
};

lagging_feeds_t lagging_feeds(const std::vector<int64_t>& lags_ms) {
    using kind = wire_budget_t::clock_kind_t;
    constexpr int feeds = 16;
    constexpr int64_t ms = 1'000'000;
    struct state_t {
        int64_t clock_ns = 0;
        int left = 6;
        int64_t booked = wire_budget_t::no_time;
    };
    std::vector<state_t> all(feeds);
    for (int i = 0; i < feeds; ++i)
        all[i].clock_ns = i * 600 * us;  // feeds started one after the other
    const auto behind = [&](size_t i, int64_t clock_ns) {
        // The lag of the 50 ms of the wall the clock stands in (without the lag itself).
        const auto n = static_cast<size_t>(clock_ns / (50 * ms));
        return lags_ms[(i + n) % lags_ms.size()] * ms;
    };
    wire_budget_t wire;
    lagging_feeds_t run;
    run.states.assign(feeds, 0);
    run.waited_ns.assign(feeds, 0);
    std::vector<int64_t> at;
    for (;;) {
        size_t next = 0;
        for (size_t i = 1; i < all.size(); ++i)
            if (all[i].clock_ns + behind(i, all[i].clock_ns) < all[next].clock_ns + behind(next, all[next].clock_ns))
                next = i;
        state_t& s = all[next];
        if (s.clock_ns >= 1000 * ms) break;
        const int64_t lag = behind(next, s.clock_ns);
        // A paced device's clock on the bus is the wall-clock instant its time stands for.
        const auto admission = wire.admit(s.clock_ns, s.booked, 1e6f, &s, kind::shared, lag);
        s.clock_ns += admission.wait_ns;
        run.waited_ns[next] += admission.wait_ns;
        s.booked = admission.admitted ? wire_budget_t::no_time : admission.at_ns;
        if (!admission.admitted) continue;
        at.push_back(admission.at_ns);
        if (--s.left == 0) {
            ++run.states[next];
            s.left = 6;
            s.clock_ns += 10 * ms;
        }
    }
    std::sort(at.begin(), at.end());
    for (size_t lo = 0, hi = 0; hi < at.size(); ++hi) {
        while (at[hi] - at[lo] >= 10 * ms)
            ++lo;
        run.most_in_10_ms = std::max(run.most_in_10_ms, static_cast<int>(hi - lo + 1));
    }
    return run;
}

}  // namespace

TEST(CanWireTime, PacedFeedsALittleBehindTakeTheRoomOfTheirOwnInstant) {
    // Paced devices on a busy machine stand a few milliseconds behind the wall clock each,
    // by turns. The windows of a device's own instant are the ones it shares with the
    // others: where they have room it goes at once, and feeds the wire can carry keep
    // their rate (a feed's next state waits for its last frame): each waits less than 1 %
    // of its second. Counted instead in the window under way, beside the devices furthest
    // ahead, the states of all met there and waited: sixteen 100 Hz feeds behind by up
    // to 3, 9 or 19 ms lost up to 3, 8 or 16 % of their states, waiting 24-145 ms. The
    // wire is no wider for it: no 10 ms of bus time carries more than 160 frames and a
    // window's over.
    for (const auto& lags_ms : std::vector<std::vector<int64_t>>{{0}, {0, 0, 3}, {0, 2, 5, 9}, {0, 5, 10, 15, 19}}) {
        SCOPED_TRACE("lags of " + std::to_string(lags_ms.size()) + " kinds, up to " + std::to_string(lags_ms.back()) +
                     " ms");
        const lagging_feeds_t run = lagging_feeds(lags_ms);
        for (size_t i = 0; i < run.states.size(); ++i) {
            EXPECT_GE(run.states[i], 98) << "feed " << i;
            EXPECT_LE(run.waited_ns[i], 10'000'000) << "feed " << i;
        }
        EXPECT_LE(run.most_in_10_ms, 160 + 16);
    }
}

TEST(CanWireTime, APacedSenderCatchingUpBesideOthersThatFillTheWireAddsNothingToIt) {
    // Eight paced senders each ask for a frame every 100 us, far more than the bus carries;
    // one of them stands behind the wall clock all along, in step (10 ms) or catching up
    // (25 ms to half a second). Its frames take what room the windows of its own time
    // left, which the others filled: the bus carries its 16 frames a millisecond of bus
    // time and no more. Counted at an even share on its own time line instead, on top of
    // the windows the others filled, they made it 18.
    using kind = wire_budget_t::clock_kind_t;
    constexpr int64_t ms = 1'000'000;
    for (const int64_t behind_ms : {10, 25, 50, 200, 500}) {
        SCOPED_TRACE(std::to_string(behind_ms) + " ms behind");
        struct sender_t {
            int64_t clock_ns = 0;
            int64_t behind_ns = 0;
            int64_t booked = wire_budget_t::no_time;
        };
        std::vector<sender_t> all(8);
        all[0].behind_ns = behind_ms * ms;
        wire_budget_t wire;
        int64_t carried = 0;  // frames in the second of bus time from 100 ms on
        for (;;) {
            const auto next = std::min_element(all.begin(), all.end(), [](const sender_t& x, const sender_t& y) {
                return x.clock_ns + x.behind_ns < y.clock_ns + y.behind_ns;
            });
            if (next->clock_ns + next->behind_ns >= 1200 * ms) break;
            const auto admission =
                wire.admit(next->clock_ns, next->booked, 1e6f, &*next, kind::shared, next->behind_ns);
            if (!admission.admitted) {
                next->booked = admission.at_ns;
                next->clock_ns += admission.wait_ns;
                continue;
            }
            next->booked = wire_budget_t::no_time;
            if (admission.at_ns >= 100 * ms && admission.at_ns < 1100 * ms) ++carried;
            next->clock_ns += 100 * us;
        }
        EXPECT_LE(carried, 16'000 + 16);
        EXPECT_GE(carried, 15'000);
    }
}

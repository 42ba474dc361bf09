// A simulated set-up under full traffic across the events that leave state behind a clock
// or a run: a reset of one actuator, of the gateway, of the device the hub takes its time
// from; pacing switched on, off, off and on again, through one member, through members at
// random (a switch of any member switches its whole set-up);
// a stall of the whole paced set-up, as when the process gets no processor. The traffic is
// all a user runs at once: feeds at 1000 Hz on every actuator (more than the bus carries,
// on four as on sixteen), a setpoint every 5 ms, pulls one after the other, and an
// actuator that lives on the hub's heartbeat alone. Each case checks what must hold afterwards:
//   - every request is answered within its time-out; one in flight across a reset of its
//     actuator ends in a TimeoutException within its time-out, counted on the clock of a
//     device the reset left alone; across a reset of the device on the port, whose link
//     goes with it, in that error or the link's, as soon;
//   - 0.5 s of simulated time after the event every feed runs at its share of the bus
//     (nothing above what the wire carries, nothing far below);
//   - nothing says it dropped a frame or cut a packet short, but for one packet cut by
//     the reboot of the very device that receives it;
//   - no actuator faults on its heartbeat;
//   - unpaced, the members of the set-up move on together, within a step.
//   - paced, no device falls behind real time by itself: a lag beyond 10 ms that the
//     measured hold of the stretch it built up in does not cover fails.
// A check that a machine too busy cannot let hold is skipped, with what was measured, by the
// one rule of tests/support/thread_sched.hpp: a shortfall is the machine's only as far as the
// hold measured over it covers it. Paced, a device behind real time while the rates were
// counted, while a request waited, or so far behind that the hub gave up on its real-time
// guard; paced or not, a request or (unpaced, where the set-up runs as fast as it computes
// and never waits for the host) a heartbeat the host was late for, as far as the host's
// measured hold, at the set-up's speed, covers the miss.
#include "set_up_support.hpp"
#include "support/thread_sched.hpp"

#include "comm/timeout_exception.hpp"

#include "app_utils/exception.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using vorn::MCSimulation;
using vorn::SimulationController;
using vorn::VornClient;
using vorn::testing::given_up_in_real_time;
using vorn::testing::let_pass;
using vorn::testing::make_set_up;
using vorn::testing::ms_text;
using vorn::testing::set_up_t;
using microseconds = std::chrono::microseconds;

namespace {

enum class event_t {
    none,            // the traffic alone: what every case checks holds without an event
    reset_actuator,  // node 2, which takes the setpoints and half the pulls
    reset_gateway,   // unpaced, the hub's clock
    reset_lone,      // an actuator alone on the port, unpaced: the hub's clock
    pacing_on,
    pacing_off,
    pacing_off_on,       // off for a while, then on again
    pacing_one_member,   // through node 2: paced for a while, then unpaced again
    pacing_off_gateway,  // paced, switched off through the gateway alone
    pacing_at_random,    // 20 switches through members picked at random, then every one unpaced
    stall,               // the whole process stopped for 0.5 s
};

struct case_t {
    const char* name;
    event_t event;
    int actuators;      // behind the gateway; 0 for an actuator alone on the port
    bool paced;         // before the event
    unsigned seed = 0;  // of a random event
};

void PrintTo(const case_t& c, std::ostream* out) { *out << c.name; }

bool paced_after(const case_t& c) {
    switch (c.event) {
        case event_t::pacing_on:
        case event_t::pacing_off_on:
            return true;
        case event_t::pacing_off:
        case event_t::pacing_off_gateway:
        case event_t::pacing_at_random:
            return false;
        default:
            return c.paced;
    }
}

using wall_clock = vorn::testing::hold_sampler_t::wall_clock;
using vorn::testing::held_t;
using vorn::testing::judgement_t;

// Stops the whole process for `hold` of wall time from outside, as a debugger, a swap
// storm or the machine's scheduler does: every thread stands, the devices' and the host's
// alike, and the wall clock runs on. A child stops its parent and lets it go again.
void stop_process_for(std::chrono::milliseconds hold) {
    const pid_t parent = getpid();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only calls that are safe in the child of a process with threads.
        kill(parent, SIGSTOP);
        timespec rest{hold.count() / 1000, (hold.count() % 1000) * 1'000'000};
        while (nanosleep(&rest, &rest) != 0) {
        }
        kill(parent, SIGCONT);
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child that stopped the process failed";
}

// Whether a reset of a device on a request's way overlapped the request, and the time
// that passed meanwhile on a witness: a device of the set-up that the reset leaves alone
// (or the device reset, when it is alone, counted on over the reset).
struct reset_window_t {
    // 0 before the event; 1 from a reset's start until the node answers again; 2 after.
    std::atomic<int> phase{0};
    SimulationController* device = nullptr;  // the device reset
    bool on_every_way = false;               // the gateway or a lone actuator: every request passes it
    uint8_t node = 0;                        // else the node reset
    SimulationController* witness = nullptr;
    std::atomic<bool> witness_restarted{false};
    microseconds witness_before{0};            // the witness's time at its own reset
    std::atomic<int64_t> restarted_at_us{-1};  // on the witness, once the device is reset

    microseconds witness_time() const {
        const microseconds now = witness->simulated_time();
        return witness_restarted.load() ? witness_before + now : now;
    }
};

// The traffic of a case and what it found. Threads send setpoints and pulls; each request
// is judged when it ends.
class traffic_t {
public:
    // `unpaced`: whether the set-up runs unpaced before and after the event. `machine`: how
    // far its devices were behind real time, and the machine's holds.
    traffic_t(set_up_t& set_up, reset_window_t& window, std::pair<bool, bool> unpaced,
              const vorn::testing::hold_sampler_t& machine)
        : set_up_(set_up), window_(window), unpaced_(unpaced), machine_(machine) {}
    ~traffic_t() { stop(); }

    void start_feeds() {
        for (auto& client : set_up_.clients)
            EXPECT_TRUE(client->configure_state_feed(hertz_t(1000.0f), nullptr)) << "node " << node_of(*client);
    }
    // One setpoint for the actuator that lives on the heartbeat alone afterwards.
    void arm_heartbeat() {
        VornClient& client = *set_up_.clients.back();
        request(client, "a setpoint", setpoint_timeout, [&] { client.command_speed(rpm_t(50.0f), setpoint_timeout); });
    }
    void start_threads() {
        SimulationController& witness = *set_up_.devices().back();
        if (set_up_.clients.size() > 1) {
            setpoints_ = std::async(std::launch::async, [this, &witness] {
                VornClient& client = *set_up_.clients.front();
                while (!done_.load()) {
                    request(client, "a setpoint", setpoint_timeout,
                            [&] { client.command_speed(rpm_t(100.0f), setpoint_timeout); });
                    // Every 5 ms of the set-up's time; a clock that starts again ends the
                    // wait after 100 ms of real time.
                    const auto next = vorn::sim_clock::to_time_point(witness.simulated_time() + 5ms);
                    witness.get_clock().wait_until(next, 100ms);
                }
            });
        }
        pulls_ = std::async(std::launch::async, [this] {
            for (size_t i = 0; !done_.load(); ++i) {
                VornClient& client = *set_up_.clients[i % 2 == 0 ? 0 : set_up_.clients.size() - 1];
                request(client, "a pull", pull_timeout, [&] { client.pull_version(pull_timeout); });
            }
        });
    }
    void stop() {
        done_ = true;
        if (setpoints_.valid()) setpoints_.get();
        if (pulls_.valid()) pulls_.get();
    }
    std::vector<std::string> faults() const {
        std::lock_guard lock(mutex_);
        return faults_;
    }
    std::vector<std::string> unchecked() const {
        std::lock_guard lock(mutex_);
        return unchecked_;
    }
    int answered_after_event() const { return answered_after_.load(); }
    int timed_out_across_reset() const { return timed_out_across_.load(); }

    static constexpr std::chrono::milliseconds setpoint_timeout{100};
    static constexpr std::chrono::milliseconds pull_timeout{200};

private:
    static int node_of(const VornClient& client) { return client.get_node_id(); }
    void skip_for(std::string reason) {
        std::lock_guard lock(mutex_);
        unchecked_.push_back(std::move(reason));
    }

    template <class F>
    void request(VornClient& client, const char* what, std::chrono::milliseconds timeout, F&& send) {
        const int started = window_.phase.load();
        const microseconds sent_at = machine_.clock();
        const auto wall_start = wall_clock::now();
        try {
            send();
            if (started == 2) ++answered_after_;
        } catch (const std::exception& e) {
            const int ended = window_.phase.load();
            const bool on_way = window_.device != nullptr && (window_.on_every_way || node_of(client) == window_.node);
            const bool across = on_way && started < 2 && ended >= 1;
            const bool timed_out = dynamic_cast<const vorn::TimeoutException*>(&e) != nullptr;
            // Its time-out counts from its start, or from the reset when that came later.
            const int64_t restarted_at = window_.restarted_at_us.load();
            const microseconds from = restarted_at < 0 ? sent_at : std::max(sent_at, microseconds{restarted_at});
            const microseconds ended_at = machine_.clock();
            const auto wall_end = wall_clock::now();
            const microseconds waited = ended_at - from;
            const microseconds allowed = timeout + timeout / 4 + 10ms;
            std::ostringstream fault;
            // A reply comes within a few milliseconds of the set-up's time; the host reads it
            // as the machine lets it (unpaced, while the set-up runs on many times as fast).
            const auto host_late = [&](microseconds missed) -> std::optional<std::string> {
                const auto v = machine_.judge_host("the reply missed", missed, 0ms, wall_start, wall_end);
                return v.excused() ? std::optional(v.reason) : std::nullopt;
            };
            // Paced, a wait lets the devices that the machine held behind real time by more
            // than a tenth of its time-out one more time-out per device on the way (the looks
            // judge only paced stretches).
            const auto held_back = [&]() -> std::optional<std::string> {
                if (!unpaced_.first || !unpaced_.second) {
                    const auto v = machine_.judge_lags(timeout / 10, wall_start, wall_end);
                    if (v.excused()) return v.reason;
                }
                return std::nullopt;
            };
            const std::string asked = std::string(what) + " to node " + std::to_string(node_of(client));
            if (!across && timed_out) {
                if (const auto why = host_late(timeout - timeout / 4)) {
                    skip_for(asked + " timed out: " + *why);
                    return;
                }
                if (const auto why = held_back()) {
                    skip_for(asked + " timed out: " + *why);
                    return;
                }
            }
            if (!across) {
                fault << what << " to node " << node_of(client) << " failed: " << e.what();
                if (window_.witness != nullptr) {
                    fault << " (sent at " << ms_text(sent_at) << " of " << window_.witness->name << ", the reset at "
                          << ms_text(microseconds{window_.restarted_at_us.load()}) << ")";
                }
            } else if (!timed_out && !window_.on_every_way) {
                fault << what << " to node " << node_of(client)
                      << " across the reset ended in another error: " << e.what();
            } else if (const auto why = waited > allowed ? held_back() : std::nullopt) {
                skip_for(asked + " across the reset timed out after " + ms_text(waited) + ": " + *why);
                return;
            } else if (const auto late = waited > allowed ? host_late(waited - allowed) : std::nullopt) {
                skip_for(asked + " across the reset timed out after " + ms_text(waited) + ": " + *late);
                return;
            } else if (waited > allowed) {
                fault << what << " to node " << node_of(client) << " across the reset timed out after "
                      << ms_text(waited) << ", past its time-out of " << timeout.count() << " ms (sent at "
                      << ms_text(sent_at) << ", the reset at " << ms_text(microseconds{restarted_at}) << ", ended at "
                      << ms_text(ended_at) << " of " << window_.witness->name << ")";
            } else {
                ++timed_out_across_;
                // The link of a device on the port that was reset is gone until the hub
                // connects again: no request loop spins on it meanwhile.
                std::this_thread::sleep_for(1ms);
                return;
            }
            std::lock_guard lock(mutex_);
            faults_.push_back(fault.str());
        }
    }

    set_up_t& set_up_;
    reset_window_t& window_;
    const std::pair<bool, bool> unpaced_;
    const vorn::testing::hold_sampler_t& machine_;
    std::atomic<bool> done_{false};
    std::atomic<int> answered_after_{0};
    std::atomic<int> timed_out_across_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> faults_;
    std::vector<std::string> unchecked_;
    std::future<void> setpoints_;
    std::future<void> pulls_;
};

// How long the feeds are counted for, from 0.5 s after the event.
constexpr microseconds counted_span = 500ms;
// Paced, a device further behind real time than this while the feeds were counted makes
// the count too coarse: a device that falls behind and catches up sends what it owes in
// a burst, and each wait for room puts its feed's next state off.
constexpr microseconds too_far_behind = 10ms;
// How long before the count a device's lag still counts against it, in wall time.
constexpr std::chrono::milliseconds lead_in{250};

// The feeds over `span`: each actuator's states per second of its own clock, and the
// frames the bus carried per millisecond.
struct feed_rates_t {
    std::vector<double> states_per_s;
    std::vector<double> frames_per_ms;  // each actuator's, its replies included
    double bus_frames_per_ms = 0;
    microseconds most_behind{0};         // paced: looked at every millisecond of the span
    std::vector<microseconds> stood_at;  // unpaced: each device's clock at the end, standing still
    // Each device's last frame's bus time less its clock at the end (the gateway first): a
    // sender whose bus time strays from its clock counts its frames in other windows.
    std::vector<microseconds> bus_less_own;
};

// The devices' simulated times, the set-up standing still when unpaced.
std::vector<microseconds> clocks_of(const std::vector<SimulationController*>& devices) {
    std::vector<microseconds> times;
    for (const SimulationController* device : devices)
        times.push_back(device->simulated_time());
    return times;
}

// Lets `span` of the port device's time pass: paced, as the wall clock lets it; unpaced, at
// once, the set-up standing still again at its end.
void pass_span(SimulationController& port, bool paced, microseconds span) {
    if (paced) {
        let_pass(port, span);
    } else {
        port.run(span);
    }
}

// Unpaced, the set-up stands still at both ends of the span (the device on the port holds
// the others in lock-step); `advances` gets how far each device's clock moved, the device
// on the port first.
feed_rates_t measure_feeds(set_up_t& set_up, bool paced, microseconds span, std::vector<microseconds>& advances) {
    const auto devices = set_up.devices();
    SimulationController& port = *set_up.device;
    feed_rates_t rates;
    if (!set_up.gateway) {
        // A lone actuator's states go to the host alone: counted there.
        VornClient& client = *set_up.clients.front();
        if (!paced) {
            port.run(1us);
            vorn::testing::let_host_take_in(*set_up.hub, set_up.device.get());
        }
        set_up.hub->clear_received_stats();
        const auto start = port.simulated_time();
        pass_span(port, paced, span);
        if (!paced) vorn::testing::let_host_take_in(*set_up.hub, set_up.device.get());
        const double seconds = std::chrono::duration<double>(port.simulated_time() - start).count();
        rates.states_per_s.push_back(static_cast<double>(vorn::testing::states_received(client)) / seconds);
        advances = {port.simulated_time() - start};
        if (!paced) port.resume(false);
        return rates;
    }
    const auto bus = set_up.gateway->get_can_bus();
    if (!paced) port.run(1us);
    bus->clear_history(1'000'000);
    const auto own_start = clocks_of(devices);
    pass_span(port, paced, span);
    const auto own_end = clocks_of(devices);
    if (!paced) rates.stood_at = own_end;
    advances.clear();
    for (size_t i = 0; i < devices.size(); ++i)
        advances.push_back(own_end[i] - own_start[i]);
    const auto history = bus->get_bus_history();
    for (size_t i = 1; i < devices.size(); ++i) {
        const auto node = static_cast<uint8_t>(i + 1);
        const double own = std::chrono::duration<double>(advances[i]).count();
        rates.states_per_s.push_back(static_cast<double>(vorn::testing::states_sent(*bus, node)) / own);
        const auto frames = std::count_if(history.begin(), history.end(),
                                          [node](const auto& entry) { return entry.sender_id == node; });
        rates.frames_per_ms.push_back(static_cast<double>(frames) / own / 1000.0);
    }
    for (size_t i = 0; i < devices.size(); ++i) {
        const auto node = static_cast<uint8_t>(i + 1);
        const auto last = std::find_if(history.rbegin(), history.rend(),
                                       [node](const auto& entry) { return entry.sender_id == node; });
        if (last != history.rend())
            rates.bus_less_own.push_back(
                std::chrono::duration_cast<microseconds>(std::chrono::nanoseconds(last->at_ns)) - own_end[i]);
    }
    // What the bus carried: every sender's frames over its own clock's span, the
    // gateway's (node 1) included. Unpaced, the set-up stood still at both ends of it.
    const auto from_gateway =
        std::count_if(history.begin(), history.end(), [](const auto& entry) { return entry.sender_id == 1; });
    rates.bus_frames_per_ms =
        static_cast<double>(from_gateway) / std::chrono::duration<double, std::milli>(advances[0]).count();
    for (const double each : rates.frames_per_ms)
        rates.bus_frames_per_ms += each;
    if (!paced) port.resume(false);
    return rates;
}

// The device whose reset the case makes, and how requests pass it.
void aim_reset(const case_t& c, set_up_t& set_up, reset_window_t& window) {
    switch (c.event) {
        case event_t::reset_actuator:
            window.device = set_up.actuators().front().get();
            window.node = 2;
            window.witness = set_up.device.get();
            break;
        case event_t::reset_gateway:
        case event_t::reset_lone:
            window.device = set_up.device.get();
            window.on_every_way = true;
            window.witness = set_up.devices().back();
            break;
        default:
            break;
    }
}

// The event itself, as a user makes it.
void make_event(const case_t& c, set_up_t& set_up, reset_window_t& window) {
    const auto devices = set_up.devices();
    const auto switch_all = [&](bool on) {
        for (SimulationController* device : devices)
            device->set_track_real_time(on);
    };
    switch (c.event) {
        case event_t::reset_actuator:
        case event_t::reset_gateway:
        case event_t::reset_lone: {
            window.phase = 1;
            if (window.witness == window.device) window.witness_before = window.witness->simulated_time();
            window.device->stop_and_reset();
            window.witness_restarted = window.witness == window.device;
            window.restarted_at_us = window.witness_time().count();
            window.device->run_then_go_on(1ms);
            // The node answers again: connected anew, and its feed configured again (the
            // gateway's reset leaves its actuators' feeds as they were).
            VornClient& client = *set_up.clients.front();
            EXPECT_TRUE(client.connect());
            if (c.event != event_t::reset_gateway) {
                EXPECT_TRUE(client.configure_state_feed(hertz_t(1000.0f), nullptr));
            }
            // A lone actuator gets no other setpoint: from here on the heartbeat alone
            // keeps it going.
            if (c.event == event_t::reset_lone) {
                EXPECT_NO_THROW(EXPECT_TRUE(client.command_speed(rpm_t(50.0f), 100ms)));
            }
            break;
        }
        case event_t::pacing_on:
            switch_all(true);
            break;
        case event_t::pacing_off:
            switch_all(false);
            break;
        case event_t::pacing_off_on:
            switch_all(false);
            let_pass(*set_up.device, 500ms);
            switch_all(true);
            break;
        case event_t::pacing_one_member:
            devices[1]->set_track_real_time(true);
            std::this_thread::sleep_for(300ms);
            devices[1]->set_track_real_time(false);
            break;
        case event_t::pacing_off_gateway:
            // The whole set-up follows: an unpaced gateway beside paced actuators would run
            // far ahead of them and flood their bus with its heartbeats.
            set_up.device->set_track_real_time(false);
            break;
        case event_t::pacing_at_random: {
            // Through any member, the gateway too, either way, 10 to 60 ms of wall time
            // apart: each switch takes the whole set-up along, and the set-up goes through
            // stretches of either pace that no user plans.
            std::mt19937 pick(c.seed);
            for (int i = 0; i < 20; ++i) {
                SimulationController* member = devices[pick() % devices.size()];
                member->set_track_real_time(!member->is_tracking_real_time());
                std::this_thread::sleep_for(std::chrono::milliseconds(10 + pick() % 51));
            }
            switch_all(false);
            // Linked again, the members go on in lock-step from where each stood.
            let_pass(*set_up.device, 510ms);
            break;
        }
        case event_t::none:
            break;
        case event_t::stall:
            stop_process_for(500ms);
            break;
    }
    window.phase = 2;
}

// The feeds after the event: a lone actuator's at its rate; behind a gateway, the bus full
// and shared about evenly.
void expect_feeds_at_share(const feed_rates_t& rates, bool behind_gateway, bool paced) {
    if (!behind_gateway) {
        EXPECT_NEAR(rates.states_per_s[0], 1000.0, 30.0);
        return;
    }
    // The bus carries 16 frames a millisecond, no more and hardly less: every actuator
    // asks for more than its share. Paced, each sender is counted over its own clock's
    // span, which a device behind real time at one end of it shortens by as much. The
    // shares cost a bus that few senders share a little of what it carries: four
    // unpaced feeds get some 14.4 (`bench/can_bus_bench`: 13.99 to 14.50).
    const double span_error =
        paced ? static_cast<double>(rates.most_behind.count()) / static_cast<double>(counted_span.count()) : 0.0;
    EXPECT_LE(rates.bus_frames_per_ms, 16.05 * (1.0 + span_error));
    EXPECT_GE(rates.bus_frames_per_ms, rates.states_per_s.size() > 4 ? 14.0 : 13.5);
    // Each actuator gets about an equal share, for its states and its replies together
    // (node 2 answers the setpoints and, with the last node, the pulls; those ask for
    // more than the others), and its feed runs: a state is 6 frames.
    const double share = 16.0 / static_cast<double>(rates.states_per_s.size());
    for (size_t i = 0; i < rates.frames_per_ms.size(); ++i) {
        EXPECT_GE(rates.frames_per_ms[i], 0.6 * share) << "node " << i + 2;
        EXPECT_LE(rates.frames_per_ms[i], 1.3 * share) << "node " << i + 2;
        EXPECT_GE(rates.states_per_s[i], 0.4 * share * 1000.0 / 6.0) << "node " << i + 2;
    }
}

// The heartbeat faults an actuator recorded.
size_t beats_missed(MCSimulation& actuator) {
    const auto faults = vorn::testing::faults_recorded(actuator);
    return static_cast<size_t>(std::count(faults.begin(), faults.end(), vorn::FaultType::Heartbeat));
}

// The lines of `out` that hold `word`.
std::vector<std::string> lines_with(const std::string& out, const std::string& word) {
    std::vector<std::string> found;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.find(word) != std::string::npos) found.push_back(line);
    return found;
}

class SetUpEvents : public ::testing::TestWithParam<case_t> {};

}  // namespace

TEST_P(SetUpEvents, LeaveEveryRequestAnsweredEveryFeedAtItsShareAndTheHeartbeatBeating) {
    const case_t c = GetParam();
    const bool paced = paced_after(c);
    std::optional<set_up_t> made;
    if (const auto why = make_set_up(made, "COM_EVENTS", c.actuators, c.paced, ConnectionType::USB, too_far_behind))
        GTEST_SKIP() << "not checked: the set-up: " << *why;
    ASSERT_FALSE(HasFailure());
    set_up_t& set_up = *made;
    reset_window_t window;
    aim_reset(c, set_up, window);
    const auto devices = set_up.devices();
    const auto actuators = set_up.actuators();

    feed_rates_t rates;
    std::vector<microseconds> advances;
    std::vector<std::string> request_faults;
    std::vector<std::string> unchecked;  // what a machine too busy kept from checking
    int answered_after = 0;
    int timed_out_across = 0;
    std::optional<std::string> heartbeat_missed;  // unpaced: how late the host may have been
    std::optional<std::string> stalled;           // paced: why the event itself could not be made
    std::optional<std::string> behind_after;      // paced: how far behind after the event
    judgement_t kept_real_time;                   // paced: how far behind over the whole case
    judgement_t kept_while_counted;               // paced: how far behind around the count
    const auto set_up_clock = [&] {
        return window.witness != nullptr ? window.witness_time() : devices.back()->simulated_time();
    };
    const std::string out = vorn::testing::printed_by([&] {
        vorn::testing::hold_sampler_t machine(devices, set_up_clock);
        traffic_t traffic(set_up, window, {!c.paced, !paced}, machine);
        traffic.start_feeds();
        traffic.arm_heartbeat();
        traffic.start_threads();
        // The traffic under way for a while: the bus's windows, the hub's heartbeat and
        // the feeds' periods all stand on the clocks the event moves.
        let_pass(*set_up.device, 300ms);
        const auto event_made = wall_clock::now();
        // Paced: how far the machine held the devices behind real time from the event on.
        const auto behind_since_event = [&]() -> std::optional<std::string> {
            const judgement_t v = machine.judge_lags(too_far_behind, event_made, wall_clock::now());
            return v.excused() ? std::optional(v.reason) : std::nullopt;
        };
        try {
            make_event(c, set_up, window);
        } catch (const app_utils::Exception& e) {
            const auto given_up = given_up_in_real_time(e);
            const auto behind = given_up ? behind_since_event() : std::nullopt;
            if (!behind) throw;
            stalled = std::string(*given_up) + ": " + *behind;
            traffic.stop();
            machine.stop();
            return;
        }
        // 0.5 s of simulated time after the event, counted from where pacing lets the
        // set-up be (a stalled set-up catches up meanwhile).
        SimulationController& port = *set_up.device;
        const microseconds settle =
            (paced ? std::max(port.real_time() - port.simulated_time(), microseconds{0}) : microseconds{0}) + 500ms;
        let_pass(port, settle);
        const auto counted_from = wall_clock::now();
        rates = measure_feeds(set_up, paced, counted_span, advances);
        const auto counted_to = wall_clock::now();
        // An actuator on the heartbeat alone would have faulted by now unpaced, where a
        // second of the set-up's time is cheap.
        if (!paced) let_pass(port, 1s);
        traffic.stop();
        machine.stop();
        // A device still behind real time shortly before the count began may still send
        // what it owes during it.
        rates.most_behind = machine.most_behind(counted_from - lead_in, counted_to);
        kept_while_counted = machine.judge_lags(too_far_behind, counted_from - lead_in, counted_to);
        kept_real_time = machine.judge_lags(too_far_behind);
        // The heartbeat's time-out less a beat: what a host held back must miss of the
        // set-up's time for an actuator to fault on it.
        const bool beat_missed = std::any_of(actuators.begin(), actuators.end(),
                                             [](const auto& actuator) { return beats_missed(*actuator) > 0; });
        if (!paced && beat_missed) {
            const auto v = machine.judge_host("the host missed a heartbeat's time-out of the set-up's time by",
                                              1000ms - 100ms, 0ms, {}, wall_clock::now(), true);
            if (v.excused()) heartbeat_missed = v.reason;
        }
        request_faults = traffic.faults();
        unchecked = traffic.unchecked();
        answered_after = traffic.answered_after_event();
        behind_after = behind_since_event();
        timed_out_across = traffic.timed_out_across_reset();
    });

    if (stalled) GTEST_SKIP() << "not checked: " << *stalled;
    std::cout << GetParam().name << ": bus " << rates.bus_frames_per_ms << " frames/ms, states/s "
              << ::testing::PrintToString(rates.states_per_s) << ", frames/ms "
              << ::testing::PrintToString(rates.frames_per_ms) << ", devices at most " << ms_text(rates.most_behind)
              << " behind real time, last frames' bus time less clock (us) "
              << ::testing::PrintToString(rates.bus_less_own) << "\n";
    // Every request answered in time, and requests went on after the event.
    EXPECT_THAT(request_faults, ::testing::IsEmpty());
    if (answered_after == 0 && behind_after) {
        unchecked.push_back("requests after the event: " + *behind_after);
    } else {
        EXPECT_GT(answered_after, 0);
    }
    // Nothing dropped; a packet cut by the reboot of the device that receives it at most.
    EXPECT_THAT(lines_with(out, "dropped"), ::testing::IsEmpty());
    const auto cut = lines_with(out, "mismatch");
    const std::string reset_node =
        window.device == nullptr ? "" : "seen by " + std::to_string(window.on_every_way ? 1 : window.node);
    // Each sender to the device reset may have had one packet under way.
    const size_t senders = window.device == nullptr ? 0 : window.on_every_way ? actuators.size() : 1;
    EXPECT_LE(cut.size(), senders) << ::testing::PrintToString(cut);
    for (const std::string& line : cut)
        EXPECT_THAT(line, ::testing::HasSubstr(reset_node));
    EXPECT_EQ(vorn::testing::frames_dropped(set_up), 0u);
    // No actuator faulted on its heartbeat, but for one the host was too late for.
    for (size_t i = 0; i < actuators.size(); ++i) {
        const auto node = std::to_string(set_up.gateway ? i + 2 : 1);
        const size_t missed = beats_missed(*actuators[i]);
        if (heartbeat_missed && missed > 0) {
            unchecked.push_back("the heartbeat of node " + node + ": " + *heartbeat_missed);
            continue;
        }
        EXPECT_EQ(missed, 0u) << "node " << node << " faulted on its heartbeat";
    }
    // Unpaced, the members stand within a step of each other, and moved on together.
    if (!rates.stood_at.empty()) {
        const auto [least, most] = std::minmax_element(rates.stood_at.begin(), rates.stood_at.end());
        EXPECT_LE(*most - *least, 1ms) << "the members stood at " << ms_text(*least) << " to " << ms_text(*most);
    }
    if (!paced && advances.size() > 1) {
        const auto [least, most] = std::minmax_element(advances.begin(), advances.end());
        EXPECT_LE(*most - *least, 1ms) << "the members moved on " << ms_text(*least) << " to " << ms_text(*most);
    }

    // The feeds at their share of the bus.
    SCOPED_TRACE("devices at most " + ms_text(rates.most_behind) + " behind real time");
    SCOPED_TRACE("states/s " + ::testing::PrintToString(rates.states_per_s) + ", frames/ms " +
                 ::testing::PrintToString(rates.frames_per_ms));
    // Paced, a device keeps real time but as far as the machine held it back; while the
    // feeds were counted, a lag the machine made leaves the count too coarse to check.
    if (kept_real_time.kind == judgement_t::by_itself)
        ADD_FAILURE() << "paced, a device fell behind real time by itself: " << kept_real_time.reason;
    const auto too_busy = kept_while_counted.excused() ? std::optional(kept_while_counted.reason) : std::nullopt;
    if (too_busy) unchecked.push_back("rates: " + *too_busy);
    if (rates.states_per_s.size() != actuators.size()) {
        ADD_FAILURE() << "no rates counted";
    } else if (!too_busy) {
        expect_feeds_at_share(rates, set_up.gateway != nullptr, paced);
    }
    if (!unchecked.empty()) GTEST_SKIP() << "not checked: " << ::testing::PrintToString(unchecked);
}

INSTANTIATE_TEST_SUITE_P(
    , SetUpEvents,
    ::testing::Values(case_t{"NothingHappensUnpacedAmongFourFeeds", event_t::none, 4, false},
                      case_t{"NothingHappensPacedAmongFourFeeds", event_t::none, 4, true},
                      case_t{"PacingSwitchedOnForFourFeeds", event_t::pacing_on, 4, false},
                      case_t{"PacingSwitchedOffForFourFeeds", event_t::pacing_off, 4, true},
                      case_t{"PacingSwitchedOffAndOnAgain", event_t::pacing_off_on, 4, true},
                      case_t{"AStallOfThePacedSetUpAmongEightFeeds", event_t::stall, 8, true},
                      case_t{"PacingSwitchedOnAndOffForOneMember", event_t::pacing_one_member, 4, false},
                      case_t{"PacingSwitchedOffThroughTheGatewayAmongEightFeeds", event_t::pacing_off_gateway, 8, true},
                      case_t{"PacingSwitchedAtRandomFirstSeed", event_t::pacing_at_random, 4, true, 1},
                      case_t{"PacingSwitchedAtRandomSecondSeed", event_t::pacing_at_random, 4, true, 2},
                      case_t{"PacingSwitchedOffForSixteenFeeds", event_t::pacing_off, 16, true},
                      case_t{"AResetOfOneActuatorPacedAmongSixteenFeeds", event_t::reset_actuator, 16, true},
                      case_t{"AResetOfOneActuatorUnpacedAmongFourFeeds", event_t::reset_actuator, 4, false},
                      case_t{"AResetOfALoneActuatorThatIsTheHubsClock", event_t::reset_lone, 0, false},
                      case_t{"AResetOfThePacedGatewayAmongSixteenFeeds", event_t::reset_gateway, 16, true},
                      case_t{"AResetOfTheGatewayThatIsTheHubsClock", event_t::reset_gateway, 4, false}),
    [](const ::testing::TestParamInfo<case_t>& info) { return std::string(info.param.name); });

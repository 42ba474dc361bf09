// A device's time stamps after a start. The firmware's clocks (its ticks, the states'
// `timestamp`) count from its run, the fresh start or reboot that booted it, as an MCU's
// count from its boot, wherever the simulation placed its set-up's time. One case per
// road to a start: an actuator alone on USB or UART and behind a gateway, paced and
// unpaced, across a reset of the actuator, of the gateway, of every device at once (each
// from a thread of its own), a reboot by a packet and by the watchdog, and a switch of
// pacing. With the actuator's feed running, 0.5 s into the actuator's run after the
// event:
//   - the state a pull brings and the feed's latest state are stamped within the
//     actuator's own time since its run began, read around them: never ahead of it;
//     paced, at most `stale` behind (unpaced, states sent while the host was held wait in
//     the port, of any age);
//   - a switch of pacing leaves every run where it began;
//   - the feed runs at its rate on the actuator's clock, and no actuator faults on its
//     heartbeat.
// Every device reset at once: the set-up's time (the latest of its members' clocks)
// never goes back, and each member's run begins no earlier than where the set-up stood
// when it started, less a step (paced: its pacing).
#include "set_up_support.hpp"
#include "support/thread_sched.hpp"

#include "comm/records/feed_state.hpp"
#include "mock/mc/watchdog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;
using std::chrono::milliseconds;

enum class event_t {
    reset_actuator,   // the first actuator's stop_and_reset and start
    reset_gateway,    // the device on the port's
    reset_all,        // every device at once, each from a thread of its own
    reboot_packet,    // a raw Reboot packet to the first actuator
    reboot_watchdog,  // the first actuator's watchdog expires
    pacing_switch,    // through the device on the port: paced off, unpaced on
};

struct case_t {
    const char* name;
    int actuators;  // behind a gateway; 0: an actuator alone on the port
    ConnectionType link;
    bool paced;
    event_t event;
};

void PrintTo(const case_t& c, std::ostream* out) { *out << c.name; }

// How old a paced state may be when the host reads it: a feed's period, and the host's
// way from the port, on a busy machine.
constexpr milliseconds stale{400};
constexpr float feed_hz = 100.0f;

// The time since the device's present run began: what its firmware's clocks count.
microseconds run_time(const SimulationController& device) { return device.simulated_time() - device.run_began(); }

// Watches, every 200 us, every member's clock and run while the members are reset at
// once: the set-up's time (the latest clock) never goes back, and each member's new run
// begins no earlier than where the set-up stood just before that run was seen, less
// `within`.
class start_watch_t {
public:
    // The first look is taken before the constructor returns, the last by stop().
    explicit start_watch_t(std::vector<SimulationController*> members) : members_(std::move(members)) {
        look();
        sampler_ = std::thread([this] { sample(); });
    }
    ~start_watch_t() { stop(); }

    void stop() {
        if (!sampler_.joinable()) return;
        done_ = true;
        sampler_.join();
        look();
    }
    void check(microseconds within) const {
        ASSERT_GE(looks_.size(), 2u);
        for (size_t k = 1; k < looks_.size(); ++k) {
            EXPECT_GE(looks_[k].latest, looks_[k - 1].latest)
                << "the set-up's time went back from " << ms_text(looks_[k - 1].latest) << " to "
                << ms_text(looks_[k].latest) << " (look " << k << ")";
        }
        for (size_t m = 0; m < members_.size(); ++m) {
            const auto seen = std::find_if(looks_.begin(), looks_.end(),
                                           [&](const look_t& look) { return look.runs[m] != looks_[0].runs[m]; });
            if (seen == looks_.end() || seen == looks_.begin()) {
                ADD_FAILURE() << members_[m]->name << ": no new run seen";
                continue;
            }
            const microseconds stood = (seen - 1)->latest;
            const microseconds began = members_[m]->run_began();
            EXPECT_GE(began + within, stood) << members_[m]->name << " began at " << ms_text(began)
                                             << " where the set-up stood at " << ms_text(stood);
            first_ = std::min(first_, began);
            last_ = std::max(last_, began);
        }
    }
    // The members' runs began this far apart.
    microseconds spread() const { return last_ - first_; }

private:
    struct look_t {
        std::vector<uint64_t> runs;
        microseconds latest{0};
    };
    void look() {
        look_t look;
        for (const SimulationController* member : members_) {
            // The count before the time: a new count comes with its run's clock.
            look.runs.push_back(member->starts());
            look.latest = std::max(look.latest, member->simulated_time());
        }
        looks_.push_back(std::move(look));
    }
    void sample() {
        while (!done_.load()) {
            look();
            std::this_thread::sleep_for(200us);
        }
    }

    const std::vector<SimulationController*> members_;
    std::vector<look_t> looks_;
    mutable microseconds first_ = microseconds::max();
    mutable microseconds last_ = microseconds::min();
    std::atomic<bool> done_{false};
    std::thread sampler_;
};

// States per second of the actuator's clock that its feed stamped over `span` of its run,
// counted by their stamps once the host has taken them in: a state that waited in the
// port for a host held back counts where the actuator sent it.
double feed_rate(set_up_t& set_up, VornClient& client, const SimulationController& actuator, bool paced,
                 microseconds span) {
    client.reset_states(1000);
    // Past what the host may have taken in while the history was emptied.
    const microseconds from = run_time(actuator) + 20ms;
    const microseconds to = from + span;
    const auto stamps = [&] {
        std::vector<milliseconds> all;
        for (const auto& timed : client.collected_states())
            all.push_back(milliseconds(timed.state.timestamp));
        return all;
    };
    if (paced) {
        let_pass(actuator, to - run_time(actuator) + 20ms);
        // A state stamped past the span says the span's states are in; a feed that
        // stopped sends none, and shows short.
        (void)eventually(
            [&] {
                const auto all = stamps();
                return std::any_of(all.begin(), all.end(), [&](milliseconds at) { return at >= to; });
            },
            10s);
    } else {
        // Standing still, the host takes in what the set-up sent.
        set_up.device->run(to - run_time(actuator) + 20ms);
        let_host_take_in(*set_up.hub, set_up.device.get());
        EXPECT_GE(run_time(actuator), to) << "the actuator stood behind its set-up";
    }
    const auto all = stamps();
    const auto in_span = std::count_if(all.begin(), all.end(), [&](milliseconds at) { return at >= from && at < to; });
    if (!paced) set_up.device->resume(false);
    return static_cast<double>(in_span) / std::chrono::duration<double>(span).count();
}

class DeviceTime : public ::testing::TestWithParam<case_t> {};

TEST_P(DeviceTime, StatesCountFromTheStartOfTheActuatorsRun) {
    const case_t& c = GetParam();
    std::optional<set_up_t> made;
    if (const auto why = make_set_up(made, "COM_DEVICE_TIME", c.actuators, c.paced, c.link))
        GTEST_SKIP() << "not checked: the set-up: " << *why;
    ASSERT_FALSE(HasFailure()) << "the set-up";
    set_up_t& set_up = *made;
    const auto devices = set_up.devices();
    const auto actuators = set_up.actuators();
    MCSimulation& actuator = *actuators.front();
    VornClient& client = *set_up.clients.front();
    for (const auto& each : set_up.clients)
        ASSERT_TRUE(each->configure_state_feed(hertz_t(feed_hz), nullptr));
    ASSERT_TRUE(client.command_speed(rpm_t(100.0f), 100ms)) << "the heartbeat's start";
    // What the machine did to the process, over the whole case: paced, how far the set-up
    // fell behind real time; the holds of the host's threads and the set-up's speed.
    hold_sampler_t machine(devices, [&] { return set_up.device->simulated_time(); });
    const auto wall_at_start = hold_sampler_t::wall_clock::now();
    // Long enough that a state stamped with the set-up's time stands seconds ahead of
    // the actuator's run after the event.
    let_pass(*set_up.device, c.paced ? 2s : 3s);

    std::vector<uint64_t> starts;
    std::vector<microseconds> began;
    for (const SimulationController* device : devices) {
        starts.push_back(device->starts());
        began.push_back(device->run_began());
    }
    std::vector<VornClient*> touched;  // to connect and configure again
    const auto first_only = [&] { touched = {&client}; };
    const auto everyone = [&] {
        for (const auto& each : set_up.clients)
            touched.push_back(each.get());
    };
    switch (c.event) {
        case event_t::reset_actuator:
            reset_at_once({&actuator});
            first_only();
            break;
        case event_t::reset_gateway:
            reset_at_once({set_up.device.get()});
            everyone();
            break;
        case event_t::reset_all: {
            start_watch_t watch(devices);
            reset_at_once(devices);
            // The members that started first ran on meanwhile: watch them a moment longer.
            std::this_thread::sleep_for(20ms);
            watch.stop();
            watch.check(c.paced ? 5ms : 1ms);
            std::cout << "the members' runs began " << ms_text(watch.spread()) << " apart\n";
            everyone();
            break;
        }
        case event_t::reboot_packet: {
            const uint64_t before = actuator.starts();
            const std::array<std::byte, 1> reboot{std::byte{static_cast<uint8_t>(VornPacketID::Reboot)}};
            ASSERT_TRUE(client.send_bytes(reboot, 0ms));
            EXPECT_TRUE(eventually([&] { return actuator.starts() > before; }, 10s));
            first_only();
            break;
        }
        case event_t::reboot_watchdog: {
            const uint64_t before = actuator.starts();
            actuator.inject_custom_task_ll([] { watchdog::mock::trigger_watchdog(); }, microseconds{-1});
            EXPECT_TRUE(eventually([&] { return actuator.starts() > before; }, 10s));
            first_only();
            break;
        }
        case event_t::pacing_switch:
            set_up.device->set_track_real_time(!c.paced);
            std::this_thread::sleep_for(100ms);
            for (size_t i = 0; i < devices.size(); ++i) {
                EXPECT_EQ(devices[i]->starts(), starts[i]) << devices[i]->name;
                EXPECT_EQ(devices[i]->run_began(), began[i]) << devices[i]->name << ": the run moved";
                EXPECT_EQ(devices[i]->is_tracking_real_time(), !c.paced) << devices[i]->name;
            }
            break;
    }
    const bool paced_after = c.event == event_t::pacing_switch ? !c.paced : c.paced;
    // The restarted actuator through its start-up first: what a connect() right after a
    // reboot meets is the user events' table's.
    let_pass(actuator, 300ms);
    for (VornClient* each : touched) {
        EXPECT_TRUE(each->connect()) << "node " << int(each->get_node_id());
        EXPECT_TRUE(each->configure_state_feed(hertz_t(feed_hz), nullptr)) << "node " << int(each->get_node_id());
    }
    EXPECT_TRUE(client.command_speed(rpm_t(100.0f), 100ms)) << "a setpoint after the event";

    // 0.5 s into the actuator's run (or after the event, for a run it left alone).
    let_pass(actuator, 200ms);
    std::vector<std::string> late;  // paced checks a machine that held the set-up may excuse
    const auto stamped = [&](const char* what, auto read) {
        const microseconds before = run_time(actuator);
        const uint32_t stamp = read();
        const microseconds after = run_time(actuator);
        const microseconds at = milliseconds(stamp);
        EXPECT_LE(at, after) << what << " stamped " << ms_text(at) << ", ahead of the actuator's run ("
                             << ms_text(after) << " since it began at " << ms_text(actuator.run_began()) << ")";
        if (paced_after && at + stale < before)
            late.push_back(std::string(what) + " stamped " + ms_text(at) + ", " + ms_text(before - at) + " old");
    };
    stamped("the pulled state", [&] { return client.pull_state(nullptr).record.timestamp; });
    stamped("the feed's latest state", [&] { return client.get_latest_state().timestamp; });

    // 50 states, one more or less at either end.
    const double rate = feed_rate(set_up, client, actuator, paced_after, 500ms);
    if (rate < 0.95 * feed_hz - 2.0 || rate > 1.05 * feed_hz + 2.0)
        late.push_back("the feed at " + std::to_string(rate) + " states/s of the actuator's clock");
    for (size_t i = 0; i < actuators.size(); ++i) {
        const auto faults = faults_recorded(*actuators[i]);
        if (std::count(faults.begin(), faults.end(), FaultType::Heartbeat) > 0)
            late.push_back("actuator " + std::to_string(i) + " faulted on its heartbeat");
    }
    if (late.empty()) return;
    const auto wall_at_end = hold_sampler_t::wall_clock::now();
    machine.stop();
    // Paced, what a device the machine held back owes comes late: its lag, as far as the
    // hold of the stretch it built up in covers it. And on either pace, a host thread held
    // back long enough, at the set-up's speed, misses what the checks allow: a state
    // `stale` old (paced), a heartbeat's time-out less a beat (unpaced; the set-up runs
    // as fast as it computes and never waits for the host).
    judgement_t v = paced_after ? machine.judge_lags(50ms, wall_at_start, wall_at_end) : judgement_t{};
    if (!v.excused()) {
        const judgement_t host =
            machine.judge_host("the host missed", paced_after ? stale : 900ms, 0ms, wall_at_start, wall_at_end, true);
        if (host.excused() || v.kind == judgement_t::within) v = host;
    }
    if (v.excused()) GTEST_SKIP() << "not checked: " << ::testing::PrintToString(late) << ": " << v.reason;
    ADD_FAILURE() << ::testing::PrintToString(late) << (v.reason.empty() ? "" : ": " + v.reason);
}

INSTANTIATE_TEST_SUITE_P(
    , DeviceTime,
    ::testing::Values(case_t{"LoneUsbUnpacedReset", 0, ConnectionType::USB, false, event_t::reset_actuator},
                      case_t{"LoneUartPacedReset", 0, ConnectionType::UART, true, event_t::reset_actuator},
                      case_t{"LoneUartUnpacedRebootByPacket", 0, ConnectionType::UART, false, event_t::reboot_packet},
                      case_t{"LoneUsbPacedPacingSwitchedOff", 0, ConnectionType::USB, true, event_t::pacing_switch},
                      case_t{"GatewayUnpacedActuatorReset", 2, ConnectionType::USB, false, event_t::reset_actuator},
                      case_t{"GatewayPacedActuatorReset", 2, ConnectionType::USB, true, event_t::reset_actuator},
                      case_t{"GatewayUnpacedGatewayReset", 2, ConnectionType::USB, false, event_t::reset_gateway},
                      case_t{"GatewayPacedGatewayReset", 2, ConnectionType::USB, true, event_t::reset_gateway},
                      case_t{"GatewayUnpacedEveryDeviceReset", 2, ConnectionType::USB, false, event_t::reset_all},
                      case_t{"GatewayPacedEveryDeviceReset", 2, ConnectionType::USB, true, event_t::reset_all},
                      case_t{"GatewayPacedRebootByPacket", 2, ConnectionType::USB, true, event_t::reboot_packet},
                      case_t{"GatewayUnpacedWatchdogReboot", 2, ConnectionType::USB, false, event_t::reboot_watchdog},
                      case_t{"GatewayPacedPacingSwitchedOff", 2, ConnectionType::USB, true, event_t::pacing_switch},
                      case_t{"GatewayUnpacedPacingSwitchedOn", 2, ConnectionType::USB, false, event_t::pacing_switch}),
    [](const ::testing::TestParamInfo<case_t>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::testing

// What users do to a set-up while its traffic runs, one case per road through the code: a
// reset of every device at once and of two actuators at the same moment; a reset while an
// operation with the actuator is under way (a collection of samples, a firmware upload, a
// bus scan, a move of its id, a configuration push, a text command) and one during its
// start-up; a reboot by the client's call, by a raw packet and of the gateway by its hub;
// the USB cable of the port pulled and plugged again, one actuator's CAN cable pulled and
// plugged again; pacing switched through the gateway; the hub disconnected and connected
// again; a member of the set-up paused for a while. Set-ups: a gateway with 4 or 16
// actuators, an actuator alone on USB or on UART; paced and unpaced. The traffic: every
// actuator's feed (100 or 1000 Hz), a setpoint every 5 ms, pulls of the version and of the
// configuration, the operation the event meets, state polling where a case asks for it,
// and fault callbacks that count heartbeat faults. After the event the user connects the
// clients the event touched at once, configures the feeds it ended again and goes on.
//
// Each case checks:
//   - every request ends within its time-out (of the set-up's time) or with an error that
//     says what went wrong, never at the hub's real-time guard; one that began after the
//     event is answered;
//   - the operation under way across the event ends the same way, and once after it
//     succeeds;
//   - connect() right after the event connects, and the request that follows it is
//     answered: never a True followed by a time-out;
//   - nothing said it dropped a frame or cut a packet short (but for a packet cut by the
//     reboot of the very device that received it), and no device dropped a CAN frame;
//   - every feed runs at its rate, or at its share of a bus it saturates, after the event;
//   - no actuator faulted on its heartbeat, as its firmware and its client's callback tell.
//
// What the machine may excuse is decided in one place (machine_t), by the one rule of
// tests/support/thread_sched.hpp: a paced check skips only when the set-up was behind real
// time by more than allowed and the measured hold of the stretch it fell behind in covers
// the lag; an unpaced one, where the set-up runs as fast as it computes and never waits for
// the host, only when a host thread was held back long enough, at the set-up's speed, to
// miss what it missed.
#include "set_up_support.hpp"
#include "support/thread_sched.hpp"

#include "comm/bootlink.hpp"
#include "comm/support/images.hpp"
#include "comm/timeout_exception.hpp"
#include "mock/mc/hw.tim.hpp"
#include "mock/mc/reset.hpp"

#include "app_utils/exception.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

using vorn::MCSimulation;
using vorn::SimulationController;
using vorn::VornClient;
using vorn::testing::let_pass;
using vorn::testing::ms_text;
using vorn::testing::reset_at_once;
using vorn::testing::set_up_t;
using microseconds = std::chrono::microseconds;
using milliseconds = std::chrono::milliseconds;
using wall_clock = std::chrono::steady_clock;

namespace {

enum class event_t {
    reset_all,          // every device at once, each from a thread of its own
    reset_two,          // nodes 2 and 3 at the same moment
    reset_during,       // node 2 (or the lone actuator) while `during` is under way with it
    reset_in_start_up,  // node 2 reset again 40 ms into the start-up of a reset
    reboot_call,        // VornClient::reboot of node 2
    reboot_packet,      // a raw Reboot packet to node 2, sent without waiting
    reboot_gateway,     // VornSerialHub::reboot
    usb_replug,         // the port's USB cable pulled for 50 ms
    can_replug,         // node 3's CAN cable pulled for 200 ms of the set-up's time
    gateway_pacing,     // through the gateway, the other pacing for 300 ms, and back (the set-up follows)
    hub_reconnect,      // the hub disconnected and connected again
    paused_member,      // node 3 paused for 300 ms
};

enum class during_t { nothing, collection, upload, scan, id_move, configuration_push, text_command };

struct case_t {
    const char* name;
    event_t event;
    int actuators;        // behind the gateway; 0 for an actuator alone on the port
    ConnectionType link;  // of the port
    bool paced;
    float feed_hz;
    during_t during = during_t::nothing;
    bool polling = false;
};

void PrintTo(const case_t& c, std::ostream* out) { *out << c.name; }

// The set-up's time, on one line through resets, and what the machine did to the process
// meanwhile. What a busy machine may excuse is decided here alone, by the one rule of
// tests/support/thread_sched.hpp.
class machine_t {
public:
    machine_t(std::vector<SimulationController*> devices, bool paced)
        : devices_(std::move(devices)), paced_(paced), sampler_(devices_, [this] { return clock(); }) {}
    machine_t(const machine_t&) = delete;
    machine_t& operator=(const machine_t&) = delete;

    // The set-up's time since the case began: the device on the port's clock, counted on
    // across its resets (a clock that goes back starts a new stretch where the last ended).
    microseconds clock() const {
        std::lock_guard lock(mutex_);
        const microseconds now = devices_.front()->simulated_time();
        if (now < last_) {
            base_ += last_;
            last_ = microseconds{0};
        }
        last_ = now;
        return base_ + now;
    }
    // Paced: how far the set-up is behind real time counts from now on (the event lags by
    // its own design: a paused member, pacing switched off).
    void watch() { watched_from_ = wall_clock::now(); }
    void stop() { sampler_.stop(); }

    // Why a miss of `missed` of the set-up's time over the wall span [from, to] is the
    // machine's, not the set-up's; nullopt when the measured hold does not cover it. Paced:
    // the set-up fell behind real time by more than `allowed` as far as the hold of the
    // stretch it fell behind in covers. Paced or not: a host thread was held back over the
    // span, at the set-up's speed over it, long enough to miss as much. With `anywhere`, over any
    // stretch of the span that holds `missed` of the set-up's time (a heartbeat's time-out,
    // missed somewhere).
    std::optional<std::string> why_missed(microseconds missed, microseconds allowed, wall_clock::time_point from,
                                          wall_clock::time_point to, bool anywhere = false) const {
        if (paced_ && watched_from_) {
            const auto v = sampler_.judge_lags(allowed, std::max(from, *watched_from_), to);
            if (v.excused()) return v.reason;
        }
        const auto v = sampler_.judge_host("the host missed", missed, 0ms, from, to, anywhere);
        return v.excused() ? std::optional(v.reason) : std::nullopt;
    }
    std::string summary() const {
        if (!paced_ || !watched_from_) return "unpaced";
        return "devices at most " + ms_text(sampler_.most_behind(*watched_from_)) + " behind real time";
    }

private:
    const std::vector<SimulationController*> devices_;
    const bool paced_;
    std::optional<wall_clock::time_point> watched_from_;
    mutable std::mutex mutex_;
    mutable microseconds base_{0};
    mutable microseconds last_{0};
    vorn::testing::hold_sampler_t sampler_;  // last: it starts once everything above is made
};

// One request of the traffic, or one run of the operation under way, as it ended.
struct outcome_t {
    std::string what;
    microseconds timeout;
    int phase_began;  // 0 before the event, 1 during it, 2 after
    int phase_ended;
    microseconds began;  // of the set-up's time
    microseconds ended;
    wall_clock::time_point wall_began;
    wall_clock::time_point wall_ended;
    bool ok = true;
    std::string error;
    bool right_after = false;  // a step of the user's right after the event: it must succeed
};

// The time-out a "timed out waiting for ... after <n>ms" error names.
std::optional<microseconds> waited_for(const std::string& error) {
    const size_t at = error.find(" after ");
    if (error.find("timed out waiting for") == std::string::npos || at == std::string::npos) return std::nullopt;
    const std::string rest = error.substr(at + 7);
    const size_t digits = rest.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string::npos || rest.compare(digits, 2, "ms") != 0) return std::nullopt;
    return milliseconds(std::stoll(rest.substr(0, digits)));
}

std::string first_line(const std::string& text) {
    std::string line;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) line = l;  // an app_utils::Exception ends with its message
    return line;
}

// The traffic of a case and what became of it.
class traffic_t {
public:
    traffic_t(set_up_t& set_up, const case_t& c, machine_t& machine) : set_up_(set_up), case_(c), machine_(machine) {}
    ~traffic_t() { stop(); }

    std::atomic<int> phase{0};
    std::atomic<bool> operation_under_way{false};
    // Seen by the clients' callbacks, which the hub's reader may still call after the
    // traffic is gone: they hold the count, not the traffic.
    const std::shared_ptr<std::atomic<int>> heartbeat_faults = std::make_shared<std::atomic<int>>(0);
    // While set, no transfer starts: a transfer pauses its actuator's feed, which is
    // counted meanwhile.
    std::atomic<bool> quiet{false};
    std::atomic<int> transfers_under_way{0};

    // Returns once no transfer is under way, none starting until `quiet` is cleared.
    void quieten() {
        quiet = true;
        const auto give_up = wall_clock::now() + 30s;
        while (transfers_under_way.load() > 0 && wall_clock::now() < give_up)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(transfers_under_way.load(), 0) << "a transfer did not end within 30 s";
    }

    void start() {
        for (auto& client : set_up_.clients) {
            client->set_on_fault_callback([count = heartbeat_faults](vorn::FaultType fault) {
                if (fault == vorn::FaultType::Heartbeat) ++*count;
            });
            EXPECT_TRUE(client->configure_state_feed(hertz_t(case_.feed_hz), nullptr))
                << "node " << int(client->get_node_id());
        }
        if (case_.polling) {
            const milliseconds period{20};
            set_up_.hub->activate_state_polling(&period);
        }
        threads_.push_back(std::async(std::launch::async, [this] { setpoints(); }));
        threads_.push_back(std::async(std::launch::async, [this] { pulls(); }));
        if (case_.during != during_t::nothing)
            threads_.push_back(std::async(std::launch::async, [this] { operations(); }));
    }
    void stop() {
        done_ = true;
        for (auto& thread : threads_)
            if (thread.valid()) thread.get();
        threads_.clear();
    }
    std::vector<outcome_t> outcomes() const {
        std::lock_guard lock(mutex_);
        return outcomes_;
    }

    // A request of the test's own, judged as the traffic's are.
    template <class F>
    bool request(const std::string& what, microseconds timeout, F&& send, bool right_after = false) {
        outcome_t outcome{what, timeout, phase.load(), 0,          machine_.clock(), {}, wall_clock::now(),
                          {},   true,    {},           right_after};
        try {
            outcome.ok = send();
            if (!outcome.ok) outcome.error = "returned false";
        } catch (const std::exception& e) {
            outcome.ok = false;
            outcome.error = first_line(e.what());
        }
        outcome.ended = machine_.clock();
        outcome.wall_ended = wall_clock::now();
        outcome.phase_ended = phase.load();
        {
            std::lock_guard lock(mutex_);
            outcomes_.push_back(outcome);
        }
        // A link that is down fails every request at once: no loop spins on it.
        if (!outcome.ok) std::this_thread::sleep_for(1ms);
        return outcome.ok;
    }

    VornClient& target() { return *set_up_.clients.front(); }

    static constexpr milliseconds setpoint_timeout{100};
    static constexpr milliseconds pull_timeout{200};
    // The longest an operation may take, of the set-up's time: a collection gives a silent
    // actuator 10 s, an upload's chunk is tried six times.
    static constexpr milliseconds operation_bound{10500};

private:
    // Counts a transfer that may be under way for its scope: taken before `quiet` is looked
    // at, so that quieten() sees either the count or its transfer seeing `quiet`.
    struct transfer_t {
        explicit transfer_t(traffic_t& traffic) : traffic(traffic) { ++traffic.transfers_under_way; }
        ~transfer_t() { --traffic.transfers_under_way; }
        traffic_t& traffic;
    };

    // The client of the traffic's setpoints and pulls: not one whose id the operation
    // moves, which they would address at the id it left (they take no transfer turn).
    bool moving(const VornClient& client) const {
        return case_.during == during_t::id_move && &client == set_up_.clients.front().get();
    }

    void setpoints() {
        VornClient& client = *set_up_.clients.at(case_.during == during_t::id_move ? 1 : 0);
        while (!done_.load()) {
            const microseconds sent = machine_.clock();
            request("a setpoint to node " + std::to_string(client.get_node_id()), setpoint_timeout,
                    [&] { return client.command_speed(rpm_t(100.0f), setpoint_timeout); });
            // Every 5 ms of the set-up's time.
            const auto wall_start = wall_clock::now();
            while (!done_.load() && machine_.clock() < sent + 5ms && wall_clock::now() - wall_start < 100ms)
                std::this_thread::sleep_for(200us);
        }
    }
    void pulls() {
        for (size_t i = 0; !done_.load(); ++i) {
            VornClient& client = *set_up_.clients[set_up_.clients.size() - 1 - (i / 2) % set_up_.clients.size()];
            if (moving(client)) continue;
            const std::string node = " of node " + std::to_string(client.get_node_id());
            if (i % 2 == 1) {
                const transfer_t transfer(*this);
                if (!quiet.load()) {
                    request("a pull of the configuration" + node, VornClient::configuration_timeout, [&] {
                        client.pull_configuration(false, VornClient::config_mask_t{});
                        return true;
                    });
                    continue;
                }
            }
            request("a pull of the version" + node, pull_timeout,
                    [&] { return !client.pull_version(pull_timeout).empty(); });
        }
    }
    // The operation the event meets, again and again on the target.
    void operations() {
        VornClient& client = target();
        std::string package;
        vorn::vorn_mc_conf_t configuration;
        try {
            if (case_.during == during_t::upload) package = package_for(client);
            if (case_.during == during_t::configuration_push)
                configuration = client.pull_configuration(false, VornClient::config_mask_t{});
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the operation's preparation: " << e.what();
            return;
        }
        const auto expected_nodes = static_cast<size_t>(case_.actuators);
        for (int i = 0; !done_.load(); ++i) {
            if (quiet.load()) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            const transfer_t transfer(*this);
            if (quiet.load()) continue;
            operation_under_way = true;
            switch (case_.during) {
                case during_t::collection:
                    request("a collection from node " + std::to_string(client.get_node_id()), operation_bound, [&] {
                        const auto samples = client.collect_samples(400, 0);
                        return samples.size() == 400;
                    });
                    break;
                case during_t::upload:
                    request("an upload to node " + std::to_string(client.get_node_id()), operation_bound,
                            [&] { return client.update_firmware(package, false, false, false); });
                    break;
                case during_t::scan:
                    request("a bus scan", operation_bound, [&] {
                        const auto nodes = set_up_.hub->scan_vorn_can(false, false);
                        return nodes.size() == expected_nodes;
                    });
                    break;
                case during_t::id_move: {
                    const uint8_t to = client.get_node_id() == 2 ? 40 : 2;
                    request("a move of node " + std::to_string(client.get_node_id()) + " to " + std::to_string(to),
                            operation_bound, [&] { return client.push_node_id(to); });
                    break;
                }
                case during_t::configuration_push:
                    request(
                        "a configuration push to node " + std::to_string(client.get_node_id()), operation_bound,
                        [&] { return client.push_configuration(configuration, true, VornClient::config_mask_t{}); });
                    break;
                case during_t::text_command: {
                    const std::string word = "w" + std::to_string(i);
                    request("a text command to node " + std::to_string(client.get_node_id()), operation_bound, [&] {
                        const auto lines = client.send_ascii_command("echo " + word, 200ms);
                        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                            return line.find(word) != std::string::npos;
                        });
                    });
                    break;
                }
                case during_t::nothing:
                    break;
            }
            operation_under_way = false;
            std::this_thread::sleep_for(1ms);
        }
    }
    // An update package for the client's actuator, named as the updater expects it.
    static std::string package_for(VornClient& client) {
        const std::string version = client.pull_version(500ms);
        const std::string label = version.substr(0, version.find('|'));
        uint32_t code = 0;
        for (const uint32_t candidate : {0x469u, 0x483u, 0x480u, 0x450u}) {
            for (const auto name : bootlink::name_from_code(candidate))
                if (label.find(name) != std::string::npos) code = candidate;
        }
        EXPECT_NE(code, 0u) << label;
        const auto package = vorn::testing::make_package(vorn::testing::bytes_t(3000, std::byte{0x5a}), code);
        return vorn::testing::write_package_file(
            std::filesystem::path(::testing::TempDir()) / "user_events" / (label + ".update"), package);
    }

    set_up_t& set_up_;
    const case_t& case_;
    machine_t& machine_;
    std::atomic<bool> done_{false};
    mutable std::mutex mutex_;
    std::vector<outcome_t> outcomes_;
    std::vector<std::future<void>> threads_;
};

// The event, as a user makes it: the clients it touched, whose feeds it ended.
struct touched_t {
    std::vector<VornClient*> clients;  // to connect right after
    std::vector<VornClient*> feeds;    // to configure again
    std::vector<SimulationController*> restarted;
    size_t cut = 0;  // devices whose packets under way the event may cut short
};

touched_t make_event(const case_t& c, set_up_t& set_up, traffic_t& traffic) {
    const auto devices = set_up.devices();
    const auto actuators = set_up.actuators();
    const bool lone = set_up.gateway == nullptr;
    touched_t touched;
    VornClient& first = *set_up.clients.front();
    VornClient& second = *set_up.clients.at(lone ? 0 : 1);
    const auto everyone = [&] {
        for (auto& client : set_up.clients)
            touched.clients.push_back(client.get());
    };
    switch (c.event) {
        case event_t::reset_all:
            reset_at_once(devices);
            everyone();
            touched.feeds = touched.clients;
            touched.restarted = devices;
            break;
        case event_t::reset_two:
            reset_at_once({actuators.at(0).get(), actuators.at(1).get()});
            touched.clients = {&first, &second};
            touched.feeds = touched.clients;
            touched.restarted = {actuators.at(0).get(), actuators.at(1).get()};
            break;
        case event_t::reset_during: {
            // Once the operation is under way, a moment into it.
            const auto give_up = wall_clock::now() + 5s;
            while (!traffic.operation_under_way.load() && wall_clock::now() < give_up)
                std::this_thread::sleep_for(100us);
            std::this_thread::sleep_for(2ms);
            if (c.during == during_t::id_move) {
                // Through the reset line, which keeps the store: the simulation's reset() makes
                // a fresh device of blank flash, which forgets a moved id by design.
                MCSimulation& actuator = *actuators.at(0);
                const uint64_t starts = actuator.starts();
                actuator.inject_custom_task_ll([] { NVIC_SystemReset(); }, microseconds{-1});
                EXPECT_TRUE(vorn::testing::eventually([&] { return actuator.starts() > starts; }, 10s));
            } else {
                reset_at_once({actuators.at(0).get()});
            }
            touched.clients = {&first};
            touched.feeds = {&first};
            touched.restarted = {actuators.at(0).get()};
            break;
        }
        case event_t::reset_in_start_up: {
            MCSimulation& actuator = *actuators.at(0);
            reset_at_once({&actuator});
            const auto target = vorn::sim_clock::to_time_point(actuator.simulated_time() + 40ms);
            actuator.get_clock().wait_until(target, 1s);
            reset_at_once({&actuator});
            touched.clients = {&first};
            touched.feeds = {&first};
            touched.restarted = {&actuator};
            break;
        }
        case event_t::reboot_call:
            first.reboot();
            touched.clients = {&first};
            touched.feeds = {&first};
            touched.restarted = {actuators.at(0).get()};
            break;
        case event_t::reboot_packet: {
            const std::array<std::byte, 1> reboot{std::byte{static_cast<uint8_t>(vorn::VornPacketID::Reboot)}};
            EXPECT_TRUE(first.send_bytes(reboot, 0ms));
            touched.clients = {&first};
            touched.feeds = {&first};
            touched.restarted = {actuators.at(0).get()};
            break;
        }
        case event_t::reboot_gateway:
            set_up.hub->reboot();
            everyone();
            touched.restarted = {set_up.device.get()};
            break;
        case event_t::usb_replug:
            set_up.device->unplug(ConnectionType::USB);
            let_pass(*set_up.device, 50ms);
            set_up.device->plug(ConnectionType::USB);
            everyone();
            touched.cut = 1;
            break;
        case event_t::can_replug:
            actuators.at(1)->unplug(ConnectionType::CAN);
            let_pass(*set_up.device, 200ms);
            actuators.at(1)->plug(ConnectionType::CAN);
            touched.clients = {&second};
            touched.cut = 1;
            break;
        case event_t::gateway_pacing:
            set_up.device->set_track_real_time(!c.paced);
            std::this_thread::sleep_for(300ms);
            set_up.device->set_track_real_time(c.paced);
            everyone();
            break;
        case event_t::hub_reconnect:
            set_up.hub->disconnect(false);
            everyone();
            break;
        case event_t::paused_member:
            actuators.at(1)->pause();
            std::this_thread::sleep_for(300ms);
            actuators.at(1)->resume(false);
            touched.clients = {&second};
            break;
    }
    if (touched.cut == 0) touched.cut = touched.restarted.size();
    return touched;
}

// How long the feeds are counted for after the event, of the set-up's time.
constexpr microseconds counted_span = 500ms;

// A node's feed as the host got it over `span` after the event, in states per second of
// the set-up's time: unpaced with the set-up standing still at both ends, so that what
// the host reads late is counted all the same.
std::vector<double> feed_rates(set_up_t& set_up, bool paced, microseconds span) {
    SimulationController& port = *set_up.device;
    // A hub the event left disconnected gets nothing, and takes in nothing of what waits.
    if (!set_up.hub->is_connected()) return std::vector<double>(set_up.clients.size(), 0.0);
    if (!paced) {
        port.run(1us);
        vorn::testing::let_host_take_in(*set_up.hub, set_up.device.get());
    }
    set_up.hub->clear_received_stats();
    const microseconds start = port.simulated_time();
    if (paced) {
        let_pass(port, span);
    } else {
        port.run(span);
        vorn::testing::let_host_take_in(*set_up.hub, set_up.device.get());
    }
    const double seconds = std::chrono::duration<double>(port.simulated_time() - start).count();
    std::vector<double> rates;
    for (const auto& client : set_up.clients)
        rates.push_back(static_cast<double>(vorn::testing::states_received(*client)) / seconds);
    if (!paced) port.resume(false);
    return rates;
}

// The CAN frames each device of the set-up dropped for a full receive ring, the gateway
// first, read on their sim threads.
std::vector<uint64_t> frames_dropped_by(vorn::VornGatewaySim& gateway) {
    std::vector<uint64_t> dropped{vorn::read_while_still(
        gateway, [&gateway] { return gateway.get_app_gateway()->can_adapter().rx_frame_drop_count(); })};
    for (const auto& actuator : gateway.mock_mc_sims()) {
        dropped.push_back(vorn::read_while_still(
            *actuator, [actuator] { return actuator->get_vorn_mc()->canAdapter().rx_frame_drop_count(); }));
    }
    return dropped;
}

// The heartbeat faults an actuator's firmware recorded since its last start.
size_t beats_missed(MCSimulation& actuator) {
    const auto faults = vorn::testing::faults_recorded(actuator);
    return static_cast<size_t>(std::count(faults.begin(), faults.end(), vorn::FaultType::Heartbeat));
}

std::vector<std::string> lines_with(const std::string& out, const std::string& word) {
    std::vector<std::string> found;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.find(word) != std::string::npos) found.push_back(line);
    return found;
}

class UserEvents : public ::testing::TestWithParam<case_t> {};

}  // namespace

TEST_P(UserEvents, LeaveEveryRequestAnsweredEveryFeedAtItsShareAndTheHeartbeatBeating) {
    const case_t c = GetParam();
    std::optional<set_up_t> made;
    made.emplace("COM_USER_EVENTS", c.actuators, c.paced, c.link);
    ASSERT_FALSE(HasFailure()) << "the set-up";
    set_up_t& set_up = *made;
    const auto devices = set_up.devices();
    const auto actuators = set_up.actuators();
    machine_t machine(devices, c.paced);

    std::vector<std::string> unchecked;  // what a machine too busy kept from checking
    std::vector<outcome_t> outcomes;
    std::vector<double> rates;
    microseconds event_began{0};
    microseconds event_ended{0};
    wall_clock::time_point wall_event_ended;
    touched_t touched;
    const std::string out = vorn::testing::printed_by([&] {
        traffic_t traffic(set_up, c, machine);
        traffic.start();
        let_pass(*set_up.device, 200ms);
        event_began = machine.clock();
        traffic.phase = 1;
        touched = make_event(c, set_up, traffic);
        // Right after the event: every client it touched connects, and the request that
        // follows is answered; the feeds it ended are configured again. The operation
        // under way waits meanwhile: a move of the client's id amid its connect() would
        // ask the id it left.
        traffic.quieten();
        for (VornClient* client : touched.clients) {
            const std::string node = " node " + std::to_string(client->get_node_id());
            traffic.request(
                "connect() of" + node + " right after the event", VornClient::connect_timeout,
                [&] { return client->connect(); }, true);
            traffic.request(
                "the setpoint that follows connect() of" + node, traffic_t::setpoint_timeout,
                [&] { return client->command_speed(rpm_t(100.0f), traffic_t::setpoint_timeout); }, true);
        }
        for (VornClient* client : touched.feeds) {
            traffic.request(
                "the feed of node " + std::to_string(client->get_node_id()) + " configured again",
                VornClient::configuration_timeout,
                [&] { return client->configure_state_feed(hertz_t(c.feed_hz), nullptr); }, true);
        }
        if (c.event == event_t::hub_reconnect && c.polling) {
            const milliseconds period{20};
            set_up.hub->activate_state_polling(&period);
        }
        traffic.quiet = false;
        event_ended = machine.clock();
        wall_event_ended = wall_clock::now();
        traffic.phase = 2;
        machine.watch();
        // The feeds after the event, once the operations begun before it had their time.
        let_pass(*set_up.device, 300ms);
        traffic.quieten();
        let_pass(*set_up.device, 20ms);
        rates = feed_rates(set_up, c.paced, counted_span);
        traffic.quiet = false;
        // Unpaced, where the set-up's time is cheap, the heartbeat's time-out passes from
        // the event on.
        if (const microseconds since = machine.clock() - event_ended; !c.paced && since < 1100ms)
            let_pass(*set_up.device, 1100ms - since);
        traffic.stop();
        machine.stop();
        outcomes = traffic.outcomes();
        if (traffic.heartbeat_faults->load() > 0) {
            if (const auto why = machine.why_missed(900ms, 100ms, {}, wall_clock::now(), true)) {
                unchecked.push_back("the heartbeat: " + *why);
            } else {
                ADD_FAILURE() << traffic.heartbeat_faults->load() << " heartbeat faults reached the callbacks";
            }
        }
    });

    // The actuators that faulted on their heartbeat, and whether the machine explains it.
    // One that faulted drops setpoints for its fault stop: their time-outs follow from the
    // fault and are judged with it.
    std::vector<std::pair<size_t, std::optional<std::string>>> beat_faults;
    for (size_t i = 0; i < actuators.size(); ++i) {
        if (const size_t missed = beats_missed(*actuators[i]); missed != 0)
            beat_faults.emplace_back(missed, machine.why_missed(900ms, 100ms, {}, wall_clock::now(), true));
        else
            beat_faults.emplace_back(0, std::nullopt);
    }
    const auto node_of = [&](size_t i) { return set_up.gateway ? i + 2 : 1; };
    const auto dropped_in_fault_stop = [&](const std::string& what) -> std::optional<std::string> {
        if (what.find("setpoint") == std::string::npos) return std::nullopt;
        for (size_t i = 0; i < beat_faults.size(); ++i) {
            const std::string node = "node " + std::to_string(node_of(i));
            const size_t at = what.find(node);
            const bool names =
                at != std::string::npos && (at + node.size() == what.size() || !std::isdigit(what[at + node.size()]));
            if (names && beat_faults[i].second)
                return "dropped in the fault stop of " + node + "'s heartbeat fault: " + *beat_faults[i].second;
        }
        return std::nullopt;
    };

    // Every request ended within its time-out or with a clear error; every one that
    // began after the event was answered.
    int answered_after = 0;
    const microseconds event_span = event_ended - event_began;
    for (const outcome_t& o : outcomes) {
        if (o.ok) {
            answered_after += o.phase_began == 2 ? 1 : 0;
            continue;
        }
        const bool across = o.phase_began < 2 && o.phase_ended >= 1 && !o.right_after;
        const microseconds allowed = o.timeout + o.timeout / 4 + 10ms + (across ? event_span : microseconds{0});
        const microseconds took = o.ended - o.began;
        const bool guard = o.error.find("failed real-time timeout") != std::string::npos;
        const bool timed_out = o.error.find("timed out") != std::string::npos;
        std::ostringstream what;
        what << o.what << " (" << (across ? "across" : "after") << " the event, " << ms_text(took)
             << " of the set-up's time): " << o.error;
        if (across && !guard && took <= allowed) continue;
        if (timed_out) {
            if (const auto why = dropped_in_fault_stop(o.what)) {
                unchecked.push_back(what.str() + ": " + *why);
                continue;
            }
        }
        if (guard || timed_out || took > allowed) {
            // A time-out inside an operation is the exchange's own, which its error names.
            const microseconds own = waited_for(o.error).value_or(o.timeout);
            const microseconds missed = took > allowed ? took - allowed : own - own / 4;
            if (const auto why = machine.why_missed(missed, own / 10, o.wall_began, o.wall_ended)) {
                unchecked.push_back(what.str() + ": " + *why);
                continue;
            }
        }
        ADD_FAILURE() << what.str();
    }
    EXPECT_GT(answered_after, 0) << "no request was answered after the event";
    if (c.during != during_t::nothing) {
        const bool operation_after = std::any_of(outcomes.begin(), outcomes.end(), [](const outcome_t& o) {
            return o.ok && o.phase_began == 2 && o.what.find("a setpoint") == std::string::npos &&
                   o.what.find("a pull") == std::string::npos;
        });
        EXPECT_TRUE(operation_after) << "the operation never succeeded after the event";
    }

    // Nothing dropped, nothing cut short, but the packets under way to or from a device the
    // event restarted or cut off: the rest of a packet to a restarted actuator reaches its
    // firmware while it starts and reads nothing yet.
    EXPECT_LE(lines_with(out, "mismatch").size(), 2 * touched.cut)
        << ::testing::PrintToString(lines_with(out, "mismatch"));
    std::vector<std::string> restarted_nodes;  // "node <id> " of each actuator the event restarted
    for (size_t i = 0; i < actuators.size(); ++i) {
        if (std::find(touched.restarted.begin(), touched.restarted.end(), actuators[i].get()) !=
            touched.restarted.end())
            restarted_nodes.push_back("node " + std::to_string(set_up.gateway ? i + 2 : 1) + " ");
    }
    for (const std::string& line : lines_with(out, "dropped")) {
        EXPECT_TRUE(std::any_of(restarted_nodes.begin(), restarted_nodes.end(), [&](const std::string& node) {
            return line.find(node) != std::string::npos;
        })) << line;
    }
    if (set_up.gateway) {
        const auto dropped = frames_dropped_by(*set_up.gateway);
        for (size_t i = 0; i < dropped.size(); ++i) {
            const bool restarted =
                std::find(touched.restarted.begin(), touched.restarted.end(), devices[i]) != touched.restarted.end();
            if (restarted && i > 0) {
                EXPECT_LE(dropped[i], 100u) << devices[i]->name;  // one packet's frames at most
            } else {
                EXPECT_EQ(dropped[i], 0u) << devices[i]->name;
            }
        }
    }
    // No actuator faulted on its heartbeat.
    for (size_t i = 0; i < beat_faults.size(); ++i) {
        const auto& [missed, why] = beat_faults[i];
        if (missed == 0) continue;
        if (why) {
            unchecked.push_back("the heartbeat of actuator " + std::to_string(i) + ": " + *why);
            continue;
        }
        ADD_FAILURE() << "actuator " << i << " faulted on its heartbeat " << missed << " times";
    }
    // Every feed at its rate, or at its share of a bus it saturates.
    const size_t feeds = set_up.clients.size();
    const double bus_states_per_s = 16000.0 / 6.0;
    const double asked = c.feed_hz;
    const bool saturated = set_up.gateway && asked * static_cast<double>(feeds) > 0.7 * bus_states_per_s;
    const double least = saturated ? 0.4 * bus_states_per_s / static_cast<double>(feeds) : 0.9 * asked;
    // Polling asks each actuator for its state too.
    const double most = asked * 1.05 + 4.0 + (c.polling ? 1000.0 / 20.0 : 0.0);
    const auto counted_to = wall_clock::now();
    std::cout << c.name << ": states/s " << ::testing::PrintToString(rates) << ", " << machine.summary() << "; "
              << outcomes.size() << " requests, " << answered_after << " answered after the event\n";
    for (const outcome_t& o : outcomes)
        if (o.right_after) std::cout << "  " << o.what << ": " << (o.ok ? "ok" : o.error) << "\n";
    ASSERT_EQ(rates.size(), feeds);
    std::vector<std::string> off_rate;
    for (size_t i = 0; i < feeds; ++i) {
        if (rates[i] < least || rates[i] > most)
            off_rate.push_back("node " + std::to_string(set_up.clients[i]->get_node_id()) + ": " +
                               std::to_string(rates[i]) + " states/s");
    }
    // Paced, a device that the machine held back sends what it owes in a burst, and a host
    // held back takes in late what came meanwhile: a rate off its bounds, as the share of the
    // count's span it misses by, is the machine's as far as a measured hold covers it.
    double off_by = 0;
    for (const double rate : rates)
        off_by = std::max({off_by, (least - rate) / least, (rate - most) / most});
    const auto missed = std::chrono::duration_cast<microseconds>(counted_span * off_by);
    const auto too_busy =
        c.paced && !off_rate.empty() ? machine.why_missed(missed, 10ms, wall_event_ended, counted_to) : std::nullopt;
    if (!off_rate.empty() && too_busy) {
        unchecked.push_back("the feeds " + ::testing::PrintToString(off_rate) + ": " + *too_busy);
    } else {
        EXPECT_THAT(off_rate, ::testing::IsEmpty()) << "between " << least << " and " << most << " states/s";
    }
    if (!unchecked.empty()) GTEST_SKIP() << "not checked: " << ::testing::PrintToString(unchecked);
}

INSTANTIATE_TEST_SUITE_P(
    , UserEvents,
    ::testing::Values(
        case_t{"EveryDeviceResetAtOnceAmongFourFeedsAt1000HzUnpaced", event_t::reset_all, 4, ConnectionType::USB, false,
               1000.0f, during_t::nothing, true},
        case_t{"EveryDeviceResetAtOnceAmongSixteenFeedsAt100HzPaced", event_t::reset_all, 16, ConnectionType::USB, true,
               100.0f},
        case_t{"TwoActuatorsResetAtTheSameMoment", event_t::reset_two, 4, ConnectionType::USB, false, 100.0f},
        case_t{"AResetDuringACollectionBehindTheGateway", event_t::reset_during, 4, ConnectionType::USB, false, 100.0f,
               during_t::collection},
        case_t{"AResetDuringACollectionOfALoneActuatorOnUsb", event_t::reset_during, 0, ConnectionType::USB, false,
               1000.0f, during_t::collection},
        case_t{"AResetDuringAFirmwareUpload", event_t::reset_during, 4, ConnectionType::USB, false, 100.0f,
               during_t::upload},
        case_t{"AResetDuringABusScan", event_t::reset_during, 4, ConnectionType::USB, false, 100.0f, during_t::scan},
        case_t{"AResetDuringAnIdMove", event_t::reset_during, 4, ConnectionType::USB, false, 100.0f, during_t::id_move},
        case_t{"AResetDuringAConfigurationPushPaced", event_t::reset_during, 4, ConnectionType::USB, true, 100.0f,
               during_t::configuration_push},
        case_t{"AResetDuringATextCommandOfALoneActuatorOnUart", event_t::reset_during, 0, ConnectionType::UART, false,
               100.0f, during_t::text_command},
        case_t{"AResetDuringTheStartUpOfAReset", event_t::reset_in_start_up, 4, ConnectionType::USB, false, 1000.0f},
        case_t{"ARebootByTheClientsCallBehindTheGateway", event_t::reboot_call, 4, ConnectionType::USB, false, 100.0f},
        case_t{"ARebootByTheClientsCallOfALoneActuatorOnUsb", event_t::reboot_call, 0, ConnectionType::USB, false,
               100.0f},
        case_t{"ARebootByAPacketOfALoneActuatorOnUartPaced", event_t::reboot_packet, 0, ConnectionType::UART, true,
               100.0f},
        case_t{"TheGatewayRebootedByItsHub", event_t::reboot_gateway, 4, ConnectionType::USB, false, 100.0f},
        case_t{"TheUsbCableOfThePortPulledAndPluggedAgainPaced", event_t::usb_replug, 4, ConnectionType::USB, true,
               100.0f, during_t::nothing, true},
        case_t{"TheUsbCableOfALoneActuatorPulledAndPluggedAgain", event_t::usb_replug, 0, ConnectionType::USB, false,
               1000.0f},
        case_t{"OneActuatorsCanCablePulledAndPluggedAgain", event_t::can_replug, 4, ConnectionType::USB, false,
               1000.0f},
        case_t{"PacingSwitchedOffAndOnThroughTheGateway", event_t::gateway_pacing, 4, ConnectionType::USB, true,
               100.0f},
        case_t{"PacingSwitchedOnAndOffThroughTheGateway", event_t::gateway_pacing, 4, ConnectionType::USB, false,
               1000.0f},
        case_t{"TheHubDisconnectedAndConnectedAgainPaced", event_t::hub_reconnect, 4, ConnectionType::USB, true,
               1000.0f, during_t::nothing, true},
        case_t{"AMemberPausedInAPacedSetUp", event_t::paused_member, 4, ConnectionType::USB, true, 100.0f},
        case_t{"AMemberPausedInAnUnpacedSetUp", event_t::paused_member, 4, ConnectionType::USB, false, 100.0f}),
    [](const ::testing::TestParamInfo<case_t>& info) { return std::string(info.param.name); });

// A lone actuator takes packets from the start of its firmware on, also before its
// start-up (the encoder's settling) has started the PWM timer: a collection asked then
// has the sample sender wait for samples that only the timer's interrupts take, and the
// actuator's time must go on to them. The collection starts as the firmware's packet
// handler starts it, 2 ms into a fresh start.
TEST(UserEventsStartUp, ACollectionAskedBeforeTheTimerRunsLetsTheActuatorsTimeGoOn) {
    set_up_t set_up("COM_USER_EVENTS_START_UP", 0, false);
    ASSERT_FALSE(HasFailure()) << "the set-up";
    MCSimulation& actuator = *set_up.actuators().at(0);
    actuator.stop_and_reset();
    actuator.run(1ms);
    std::atomic<int> timer_ran{-1};
    actuator.inject_custom_task_ll(
        [&actuator, &timer_ran] {
            timer_ran = hw::timer::is_started() ? 1 : 0;
            actuator.get_vorn_mc()->stateSampler().start_sampling(vorn::SamplingMode::Immediate, 400, 0,
                                                                  vorn::SampleSendMode::ASAP, true);
        },
        microseconds{-1});
    // A step that ends before the start-up's, so that the task runs inside it.
    actuator.run(1ms);
    const microseconds from = actuator.simulated_time();
    auto run = std::async(std::launch::async, [&actuator] { actuator.run(40ms); });
    if (run.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "the actuator's time stood at " << actuator.simulated_time().count() << " us (from "
                      << from.count() << " us) for 20 s of wall time";
        actuator.stop();
    }
    run.wait();
    EXPECT_EQ(timer_ran.load(), 0) << "the collection started once the timer ran: the window was missed";
}

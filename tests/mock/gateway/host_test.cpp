// The host client, unchanged, against a complete simulated set-up behind a mock port: a
// gateway and two actuators in lock-step on one simulated time, the host's waits on the
// gateway's clock. Connect with the version check, the bus scan, a speed command seen in
// the state feed, a firmware update through the gateway, a link lost mid-request, the
// set-up's clocks as the host sees them, a paced actuator that falls behind, and paced
// devices that lose no CAN frame whichever of them gets no processor for a while. On a
// busy bus, paced and unpaced: feeds the bus can carry reach their rate, feeds that ask
// for more share it and lose nothing, a held-back gateway catches up, and an actuator
// moved to another id mid-feed sends every state whole.
#include "client/mock_serial_port.hpp"
#include "client/serial_vorn_sim.hpp"
#include "client/vorn_client.hpp"
#include "client/vorn_serial_hub.hpp"
#include "comm/bootlink.hpp"
#include "comm/support/eventually.hpp"
#include "comm/support/images.hpp"
#include "comm/timeout_exception.hpp"
#include "gateway/app_gateway.hpp"
#include "mc/configuration_utils.hpp"
#include "mc/hwconf/vorn_profiles.hpp"
#include "mc/vorn_mc.hpp"
#include "mock/gateway/gw_simulation.hpp"
#include "mock/host_waits.hpp"
#include "mock/mc/mc_simulation.hpp"
#include "set_up_support.hpp"
#include "tests/support/thread_sched.hpp"

#include "app_utils/scope_exit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using vorn::MCSimulation;
using vorn::VornClient;
using vorn::VornGatewaySim;
using vorn::VornSerialHub;

namespace {

constexpr ConnectionType USB = ConnectionType::USB;
constexpr const char* port = "COM_SETUP";

// Runs `f` on the device's sim thread, then lets the device run on.
template <class F>
void on_device(vorn::SimulationController& device, F&& f) {
    device.run_custom_task("test", std::forward<F>(f), true, true);
    device.resume(false);
}

// How many of the frames the bus keeps came from node `sender`.
size_t frames_from(const comm::can::CANBus& bus, uint8_t sender) {
    const auto history = bus.get_bus_history();
    return static_cast<size_t>(std::count_if(history.begin(), history.end(),
                                             [sender](const auto& entry) { return entry.sender_id == sender; }));
}

using vorn::testing::failures_so_far;
using vorn::testing::frames_dropped;
using vorn::testing::let_host_take_in;
using vorn::testing::let_pass;
using vorn::testing::printed_by;
using vorn::testing::states_sent;

// Registers a gateway with `actuators` actuators (a1, a2, ...) behind it on `port_name`; the
// gateway.
std::shared_ptr<VornGatewaySim> register_gateway_with(const std::string& port_name, int actuators, bool paced) {
    std::string spec = port_name + "=VORN_GW:gw";
    for (int i = 1; i <= actuators; ++i)
        spec += "+VORN_K_140:a" + std::to_string(i);
    vorn::register_mock_device(spec, paced, USB);
    const auto lock = vorn::make_mock_registry_lock();
    return std::dynamic_pointer_cast<VornGatewaySim>(vorn::get_mock_device_registry().at(port_name).sim_instance);
}

std::vector<uint8_t> ids_of(const VornSerialHub::bus_state_t& nodes) {
    std::vector<uint8_t> ids;
    for (const auto& node : nodes)
        ids.push_back(node.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

class HostOnSetUp : public ::testing::Test {
protected:
    void SetUp() override {
        gateway = register_gateway_with(port, 2, false);
        ASSERT_TRUE(gateway);
        hub = std::make_shared<VornSerialHub>(port);
    }
    void TearDown() override {
        hub.reset();
        gateway.reset();
        vorn::clear_mock_devices();
    }

    std::shared_ptr<MCSimulation> actuator(size_t i) const { return gateway->mock_mc_sims().at(i); }

    std::shared_ptr<VornGatewaySim> gateway;
    std::shared_ptr<VornSerialHub> hub;
};

}  // namespace

TEST_F(HostOnSetUp, TheHubConnectsWithTheVersionCheckAndScansBothActuators) {
    VornClient client(hub, 2);
    ASSERT_TRUE(client.connect());
    EXPECT_FALSE(hub->has_direct_vorn_mc_connection());
    EXPECT_EQ(hub->get_connected_app_info().app_type(), "vorn_gateway");
    EXPECT_THAT(ids_of(hub->get_scanned_vorn_nodes()), ElementsAre(2, 3));
    EXPECT_EQ(client.get_connected_app_info().app_type(), "vorn_mc");
    EXPECT_EQ(hub->get_node_id(), 1);
}

TEST_F(HostOnSetUp, AClientCommandsASpeedAndSeesItInTheStateFeed) {
    VornClient client(hub, 3);
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.configure_state_feed(hertz_t(100.0f), nullptr));
    ASSERT_TRUE(client.command_speed(rpm_t(100.0f), 200ms));
    // The speed loop closes in on the setpoint with a time constant of about 4 s
    // of simulated time against the default friction of the load (62 rpm after
    // 0.8 s, 88 rpm after 5.6 s); the feed reports the output shaft speed.
    // Waited in simulated time: a slow build (a sanitizer's) runs the set-up
    // slower than real time.
    bool reached = false;
    for (int i = 0; i < 120 && !reached; ++i) {
        gateway->sleep_for(100ms);
        reached = std::fabs(client.get_latest_state().speed.value() - 100.0f) < 5.0f;
    }
    EXPECT_TRUE(reached) << client.get_latest_state().speed.value();
    EXPECT_TRUE(client.release_motor(200ms));
    // The other actuator was never commanded.
    const auto other = actuator(0);
    float other_speed = -1.0f;
    on_device(*other, [&] { other_speed = other->get_motor_model()->get_output_shaft_speed().value(); });
    EXPECT_NEAR(other_speed, 0.0f, 0.5f);
}

TEST_F(HostOnSetUp, AFirmwareUpdateThroughTheGatewayReachesTheUpdateZoneAndTheActuatorRebootsIntoIt) {
    VornClient client(hub, 2);
    ASSERT_TRUE(client.connect());
    // A package for the actuator's own software and board, named as the updater expects.
    const std::string version = client.pull_version(500ms);
    const std::string label = version.substr(0, version.find('|'));
    uint32_t code = 0;
    for (const uint32_t candidate : {0x469u, 0x483u, 0x480u, 0x450u}) {
        for (const auto name : bootlink::name_from_code(candidate))
            if (label.find(name) != std::string::npos) code = candidate;
    }
    ASSERT_NE(code, 0u) << label;
    const vorn::testing::bytes_t payload(1000, std::byte{0x5a});
    const vorn::testing::bytes_t package = vorn::testing::make_package(payload, code);
    const auto folder = std::filesystem::path(::testing::TempDir()) / "sim_update";
    const std::string path = vorn::testing::write_package_file(folder / (label + ".update"), package);

    const auto target = actuator(0);
    EXPECT_TRUE(client.update_firmware(path, true, false, false));
    // The restart into update mode: the firmware set the boot flag and reset.
    EXPECT_TRUE(hub->wait_for_reply([&] { return target->num_reboots() == 1; }, 2000ms));
    std::vector<std::byte> zone;
    uint32_t flag = 0;
    on_device(*target, [&] {
        const auto sector = target->flash_sector(2);
        zone.assign(sector.begin(), sector.begin() + static_cast<std::ptrdiff_t>(package.size()));
        flag = target->bootloader_flag_word();
    });
    EXPECT_EQ(zone, package);
    EXPECT_EQ(bootlink::get_flag_pos(flag),
              bootlink::get_flag_pos(bootlink::make_boot_flag(bootlink::BootKey::update_app, 0)));
    EXPECT_EQ(actuator(1)->num_reboots(), 0u);
    // The restarted actuator answers on the bus again.
    EXPECT_TRUE(hub->wait_for_reply([&] { return target->has_can(); }, 2000ms));
    EXPECT_EQ(client.pull_version(500ms), version);
}

TEST_F(HostOnSetUp, AnActuatorWhoseCanAdapterStartsAgainStaysOnTheBus) {
    // Each command re-runs the start of the actuator's CAN adapter while it is
    // a node of the bus; the retransmission mode's restart puts it on node 1.
    VornClient client(hub, 2);
    ASSERT_TRUE(client.connect());
    struct case_t {
        const char* command;
        int node;            // addressed at
        uint8_t node_after;  // where it answers, this command's reply too
        std::vector<std::string> reply;
    };
    const std::vector<case_t> cases = {
        {"activate_motor_model", 2, 2, {"virtual motor connected"}},
        {"deactivate_motor_model", 2, 2, {"virtual motor disconnected\n"}},
        {"can_init 2", 2, 2, {"CAN periph initialized"}},
        {"can_autoretransmission_mode", 2, 1, {"CAN periph initialized", "autoretransmission mode is : 0"}},
        {"can_init 2", 1, 2, {"CAN periph initialized"}},
    };
    const std::vector<std::byte> get_version{std::byte{230}};
    for (const case_t& c : cases) {
        hub->send_ascii_command(c.command, 0ms, c.node);
        // The version request goes once the command has run: the controller's
        // acceptance filter takes in frames for the node id it has when they
        // come, so one for the new id that came before the move is not taken.
        let_pass(*gateway, 20ms);
        const auto version = hub->send_packet_wait_reply(c.node_after, get_version, 500ms);
        ASSERT_GT(version.size(), 1u) << c.command;
        EXPECT_EQ(version[0], std::byte{230}) << c.command;
        EXPECT_EQ(hub->pop_ascii_command_replies(VornSerialHub::make_reply_id(c.node_after, 21)), c.reply) << c.command;
    }
    EXPECT_THAT(client.pull_version(500ms), HasSubstr("vorn_mc"));
    EXPECT_NO_THROW(actuator(0)->rethrow_if_errored());
    EXPECT_EQ(actuator(0)->num_reboots(), 0u);
}

TEST_F(HostOnSetUp, AnUnplugAndAPlugInOneStepLeaveTheLinkServed) {
    VornClient client(hub, 2);
    ASSERT_TRUE(client.connect());
    gateway->pause();
    gateway->unplug_usb();
    gateway->plug_usb();
    gateway->resume(false);
    // What is under test is the device's side. The host's reader may have read the port in
    // the moment the cable was out and dropped the link, as it drops it for any pulled
    // cable: once its passes of that moment are over, a link it dropped is connected again.
    hub->wait_background_thread(2);
    if (!hub->is_connected()) {
        ASSERT_TRUE(client.connect());
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_THAT(client.pull_version(500ms), HasSubstr("vorn_mc"));
}

TEST(HostOnPacedSetUp, UnpluggingUsbDuringARequestEndsItWithAnErrorWithinSeconds) {
    // Paced to real time, as Python registers a set-up by default: the host's waits
    // run on its own clock, and a request for an absent node waits its whole
    // time-out unless the link goes.
    std::shared_ptr<VornGatewaySim> gateway = register_gateway_with("COM_PACED", 1, true);
    auto hub = std::make_shared<VornSerialHub>("COM_PACED");
    {
        VornClient client(hub, 2);
        ASSERT_TRUE(client.connect());
        const std::vector<std::byte> get_version{std::byte{230}};
        const auto started = std::chrono::steady_clock::now();
        auto request =
            std::async(std::launch::async, [&] { return hub->send_packet_wait_reply(9, get_version, 20000ms); });
        std::this_thread::sleep_for(200ms);
        gateway->unplug_usb();
        EXPECT_THAT([&] { request.get(); }, ::testing::Throws<std::exception>());
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_LT(waited, 10s);  // not the request's 20 s
        // The reader closes the lost link on its next pass.
        EXPECT_TRUE(vorn::testing::eventually([&] { return !client.is_connected(); }, 2000ms));

        gateway->plug_usb();
        ASSERT_TRUE(client.connect());
        EXPECT_THAT(client.pull_version(500ms), HasSubstr("vorn_mc"));
    }
    hub.reset();
    gateway.reset();
    vorn::clear_mock_devices();
}

TEST_F(HostOnSetUp, TwoActuatorsStreamingTheirFeedsAtOnceLoseNoPacketAtTheGateway) {
    // Both feeds are multi-frame packets; at 100 and 97 Hz the two actuators'
    // sends slide past each other, and where they meet their frames interleave
    // on the bus. The gateway (in the old packet style it starts in) collects
    // each sender's packets apart.
    VornClient first(hub, 2), second(hub, 3);
    ASSERT_TRUE(first.connect());
    ASSERT_TRUE(second.connect());
    ASSERT_TRUE(first.configure_state_feed(hertz_t(100.0f), nullptr));
    ASSERT_TRUE(second.configure_state_feed(hertz_t(97.0f), nullptr));
    const float start = std::max(first.get_latest_state_time(), second.get_latest_state_time());
    let_pass(*gateway, 1s);
    // The set-up does not wait for the host: when the gateway's clock gets there, the
    // host's reader may still be reading what came before. Both feeds still run a second
    // on once it has read that far.
    const auto fed_past = [&](const VornClient& client) {
        return vorn::testing::eventually([&] { return client.get_latest_state_time() > start + 0.9f; });
    };
    EXPECT_TRUE(fed_past(first)) << first.get_latest_state_time() << " vs " << start;
    EXPECT_TRUE(fed_past(second)) << second.get_latest_state_time() << " vs " << start;
    EXPECT_EQ(gateway->rx_multi_frame_drop_count(), 0u);
}

namespace {

// An actuator whose firmware runs on for 3 ms of its time after each unplug, as it may
// on a busy machine before whoever unplugged it goes on.
class LingeringActuator : public MCSimulation {
public:
    LingeringActuator(const char* name, uint8_t node_id)
        : MCSimulation(configuration_of(name, node_id), vorn::get_defaults(vorn::VornModel::VORN_K_140), {}) {}
    // The sim thread runs until the stop returns: it stops before this part goes.
    ~LingeringActuator() override { stop_and_log_error(); }
    void unplug(ConnectionType type) override {
        MCSimulation::unplug(type);
        const auto from = simulated_time();
        vorn::testing::eventually([&] { return !is_running() || simulated_time() >= from + 3ms; });
    }

private:
    static vorn::vorn_mc_conf_t configuration_of(const char* name, uint8_t node_id) {
        vorn::vorn_mc_conf_t conf = vorn::get_default_configuration(vorn::VornModel::VORN_K_140, name);
        conf.can_bus_id = node_id;
        return conf;
    }
};

}  // namespace

TEST(HostOnLingeringSetUp, ARealUnplugOfAStreamingActuatorWarnsButTakingTheSetUpDownPrintsNothing) {
    // At the interpreter's exit the set-up's last holder is the registry, or a hub that
    // still has it as its clock; either takes it down while the feeds stream on.
    for (const bool registry_last : {true, false}) {
        SCOPED_TRACE(registry_last ? "the registry lets go last" : "another holder lets go last");
        gw_configuration conf{};
        conf.can_bus_id = 1;
        conf.can_baudrate = CAN_Baudrate::_1M;
        auto gateway = std::make_shared<VornGatewaySim>("gw", 0, &conf);
        gateway->init_mock_sim(false, &USB);
        gateway->plug_can();
        for (const uint8_t id : {2, 3})
            gateway->add_vorn_mc_sim(std::make_shared<LingeringActuator>(id == 2 ? "a1" : "a2", id), true);
        vorn::register_mock_instance("COM_LINGER", gateway, USB);
        auto hub = std::make_shared<VornSerialHub>("COM_LINGER");
        {
            VornClient first(hub, 2), second(hub, 3);
            for (VornClient* client : {&first, &second}) {
                ASSERT_TRUE(client->connect());
                ASSERT_TRUE(client->configure_state_feed(hertz_t(1000.0f), nullptr));
            }
            const std::string out = printed_by([&] {
                gateway->mock_mc_sims().at(0)->unplug_can();
                gateway->mock_mc_sims().at(0)->plug_can();
                // Its first packet after the plug meets the pieces of the one the unplug cut.
                let_pass(*gateway, 10ms);
            });
            EXPECT_THAT(out, HasSubstr("comm::can::transmit_eid WARNING: CAN is not plugged"));
        }
        hub.reset();
        if (!registry_last) vorn::clear_mock_devices();
        const std::string printed = printed_by([&] {
            gateway.reset();
            vorn::clear_mock_devices();
        });
        EXPECT_EQ(printed.substr(0, 120), "") << printed.size() << " bytes printed";
    }
}

TEST_F(HostOnSetUp, TheSetUpsClocksLeaveOutAPausedDeviceAndNameIt) {
    const vorn::SimulatedSetUpClocks clocks(gateway);
    const auto devices = [&] {
        vorn::DeviceClocksInterface::reading_t reading;
        clocks.read(reading);
        std::vector<const void*> read;
        for (const auto& device : reading)
            read.push_back(device.device);
        return read;
    };
    const void* const gw = static_cast<const vorn::SimulationController*>(gateway.get());
    const void* const a1 = static_cast<const vorn::SimulationController*>(actuator(0).get());
    const void* const a2 = static_cast<const vorn::SimulationController*>(actuator(1).get());
    EXPECT_THAT(devices(), ElementsAre(gw, a1, a2));
    EXPECT_EQ(clocks.stall_reason(), "");
    actuator(0)->pause();
    EXPECT_THAT(devices(), ElementsAre(gw, a2));
    EXPECT_EQ(clocks.stall_reason(), "the simulated set-up waits on paused device a1");
    actuator(1)->pause();
    EXPECT_EQ(clocks.stall_reason(), "the simulated set-up waits on paused devices a1, a2");
    actuator(0)->resume(false);
    actuator(1)->resume(false);
    EXPECT_THAT(devices(), ElementsAre(gw, a1, a2));
    // A set-up that is gone has no clocks and nothing to say.
    const vorn::SimulatedSetUpClocks gone(std::weak_ptr<vorn::CommSimController>{});
    EXPECT_EQ(gone.stall_reason(), "");
}

TEST(HostOnPacedSetUp, AnActuatorThatGetsNoProcessorForAWhileStillHasItsTimeToAnswer) {
    // Paced to real time, the host's waits run on its own clock. A sim thread that gets
    // no processor (here: held in a task for longer than the request's time-out) falls
    // behind that clock and catches up once it runs again.
    std::shared_ptr<VornGatewaySim> gateway = register_gateway_with("COM_HELD", 1, true);
    auto hub = std::make_shared<VornSerialHub>("COM_HELD");
    {
        VornClient client(hub, 2);
        ASSERT_TRUE(client.connect());
        std::atomic<bool> held{false};
        gateway->mock_mc_sims().at(0)->inject_custom_task_ll(
            [&held] {
                held = true;
                std::this_thread::sleep_for(600ms);
            },
            vorn::SimulationController::run_now_value);
        ASSERT_TRUE(vorn::testing::eventually([&] { return held.load(); }));
        const auto started = std::chrono::steady_clock::now();
        EXPECT_THAT(client.pull_version(200ms), HasSubstr("vorn_mc"));
        EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms) << "the request came after the hold";
    }
    hub.reset();
    gateway.reset();
    vorn::clear_mock_devices();
}

TEST(HostOnPacedSetUp, AnActuatorAsleepInItsFirstStepAfterAResetIsReadAsFarOnAsTheWall) {
    // Paced, a device that steps to a time ahead of the wall sleeps until the wall gets
    // there, its clock standing at the step's start; an actuator's first step after a
    // reset goes up to its firmware's first timer, some 19 ms. The host reads it as far
    // on as the wall meanwhile: read at its standing clock, it would look held back, and
    // a request waiting on it would wait a further time-out.
    std::shared_ptr<VornGatewaySim> gateway = register_gateway_with("COM_ASLEEP", 1, true);
    const app_utils::scope_exit end([&] {
        gateway.reset();
        vorn::clear_mock_devices();
    });
    const std::shared_ptr<MCSimulation> a1 = gateway->mock_mc_sims().at(0);
    const vorn::SimulatedSetUpClocks clocks(gateway);
    const auto own_before = vorn::testing::thread_waits_t::own();
    a1->stop_and_reset();
    a1->run_then_go_on(1ms);
    // Looks while a1 sleeps in one step: its clock where the step began, the step's end
    // still ahead of the wall. Each with the wall clock just before and just after it.
    struct look_t {
        int64_t before_ns, after_ns;
        std::chrono::nanoseconds read;
    };
    std::vector<look_t> asleep;
    // Once it has begun that step (run_then_go_on returns as it goes on from 1 ms).
    if (vorn::testing::eventually([&] { return a1->committed_time() > a1->real_time() + 5ms; }, 1s)) {
        const auto stands_at = a1->simulated_time();
        for (;;) {
            vorn::DeviceClocksInterface::reading_t reading;
            const int64_t before = vorn::SimulationController::wall_clock_ns();
            clocks.read(reading);
            const int64_t after = vorn::SimulationController::wall_clock_ns();
            // Checked after the read: asleep now, it was asleep at the read.
            if (a1->simulated_time() != stands_at || a1->committed_time() <= a1->real_time()) break;
            const auto it = std::find_if(reading.begin(), reading.end(), [&](const auto& device) {
                return device.device == static_cast<const vorn::SimulationController*>(a1.get());
            });
            ASSERT_NE(it, reading.end());
            asleep.push_back({before, after, it->time});
            std::this_thread::sleep_for(1ms);
        }
    }
    // The looks span 5 ms at least, but as far as this thread was held back from looking:
    // a1's step lasts longer than that.
    const auto span = asleep.size() < 2
                          ? 0us
                          : std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::nanoseconds(asleep.back().before_ns - asleep.front().after_ns));
    const auto own_after = vorn::testing::thread_waits_t::own();
    vorn::testing::hold_t held;
    held.waited = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::nanoseconds(own_after.waited_ns - own_before.waited_ns));
    const auto v = vorn::testing::judge("the looks at a1 asleep in its first step fell short of 5 ms by",
                                        std::chrono::microseconds(5ms) - span, 0ms, held);
    if (v.excused()) GTEST_SKIP() << "not checked: " << v.reason;
    ASSERT_NE(v.kind, vorn::testing::judgement_t::by_itself) << v.reason;
    // As far on as the wall from the first look to the last: a microsecond less at most,
    // which real time rounds off.
    const auto read = asleep.back().read - asleep.front().read;
    EXPECT_GE(read, std::chrono::nanoseconds(asleep.back().before_ns - asleep.front().after_ns) - 1us)
        << "a1 read " << read.count() << " ns on over " << span.count() << " us of the wall";
}

TEST(HostOnPacedSetUp, ADeviceThatGetsNoProcessorWhileAnActuatorStreamsLosesNoFrame) {
    // Paced to real time, each device keeps its own clock, bound to no other's. Actuator
    // a1 (node 2) streams 300 samples, more than 2000 frames, while one device's sim
    // thread gets no processor: the gateway, which passes the samples on, or a2, which
    // hears every frame on the bus, until a1 has sent 500 frames meanwhile; or a1
    // itself, which afterwards catches up on real time in a burst. However the host
    // schedules the threads, every sample arrives and no device drops a frame.
    for (const std::string held : {"gw", "a2", "a1"}) {
        SCOPED_TRACE(held);
        std::shared_ptr<VornGatewaySim> gateway = register_gateway_with("COM_STARVED", 2, true);
        auto hub = std::make_shared<VornSerialHub>("COM_STARVED");
        {
            VornClient client(hub, 2);
            ASSERT_TRUE(client.connect());
            const std::shared_ptr<comm::can::CANBus> bus = gateway->get_can_bus();
            vorn::SimulationController& device = held == "gw" ? static_cast<vorn::SimulationController&>(*gateway)
                                                              : *gateway->mock_mc_sims().at(held == "a1" ? 0 : 1);
            bus->clear_history(0);
            auto samples = std::async(std::launch::async, [&client] { return client.collect_samples(300, 1); });
            ASSERT_TRUE(vorn::testing::eventually([&] { return frames_from(*bus, 2) > 0; }));
            device.inject_custom_task_ll(
                [&] {
                    if (held == "a1")
                        std::this_thread::sleep_for(300ms);
                    else
                        vorn::testing::eventually([&] { return frames_from(*bus, 2) >= 500; }, 20s);
                },
                vorn::SimulationController::run_now_value);
            EXPECT_EQ(samples.get().size(), 300u);
            // A receiver held back takes the frames it missed in at their sender's pace.
            let_pass(*gateway->mock_mc_sims().at(1), 500ms);
            EXPECT_EQ(frames_dropped(*gateway), 0u);
        }
        hub.reset();
        gateway.reset();
        vorn::clear_mock_devices();
    }
}

namespace {

// Connected clients of the actuators at nodes 2, 3, ... behind the hub.
std::vector<std::unique_ptr<VornClient>> connected_clients(const std::shared_ptr<VornSerialHub>& hub, int actuators) {
    std::vector<std::unique_ptr<VornClient>> clients;
    for (int node = 2; node < 2 + actuators; ++node) {
        clients.push_back(std::make_unique<VornClient>(hub, static_cast<uint8_t>(node)));
        EXPECT_TRUE(clients.back()->connect()) << "node " << node;
    }
    return clients;
}

// A gateway with `actuators` actuators behind it on `port`, a hub on that port and the
// actuators' clients (nodes 2, 3, ...), connected; all taken down at the end of the scope.
struct busy_set_up_t {
    std::shared_ptr<VornGatewaySim> gateway;
    std::shared_ptr<VornSerialHub> hub;
    std::vector<std::unique_ptr<VornClient>> clients;

    busy_set_up_t(const std::string& port, int actuators, bool paced)
        : gateway(register_gateway_with(port, actuators, paced)),
          hub(std::make_shared<VornSerialHub>(port)),
          clients(connected_clients(hub, actuators)) {}
    busy_set_up_t(const busy_set_up_t&) = delete;
    busy_set_up_t& operator=(const busy_set_up_t&) = delete;
    ~busy_set_up_t() {
        clients.clear();
        hub.reset();
        gateway.reset();
        vorn::clear_mock_devices();
    }
};

// Checks that nothing on the way said it dropped a frame or cut a packet short.
void expect_nothing_dropped(const std::string& out) {
    EXPECT_THAT(out, Not(HasSubstr("dropped")));
    EXPECT_THAT(out, Not(HasSubstr("mismatch")));
}

}  // namespace

namespace {

// The states node `node`'s feed brought to the host.
size_t states_received(const VornSerialHub& hub, uint8_t node) {
    const auto received = hub.received_stats();
    const auto it =
        received.find(VornSerialHub::make_reply_id(node, static_cast<uint8_t>(vorn::VornPacketID::GetState)));
    return it == received.end() ? 0 : it->second;
}

// The bus's time in nanoseconds: its shared clock's when the set-up is paced (its devices
// share no other clock than the wall's), the gateway's simulated clock else.
int64_t bus_now_ns(const VornGatewaySim& gateway, bool paced) {
    if (paced) return gateway.get_can_bus()->shared_clock_ns();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(gateway.simulated_time()).count();
}

// Lets what the devices sent reach the host, and the set-up stand still meanwhile when
// it is not paced (it cannot be, paced: its devices pace themselves apart); returns with
// the set-up running again. `read` then counts, on a set-up that stands still if it can.
template <class F>
void settled(VornGatewaySim& gateway, const VornSerialHub& hub, bool paced, F&& read) {
    if (paced) {
        let_pass(gateway, 50ms);
        std::this_thread::sleep_for(200ms);
    } else {
        gateway.run(1us);
        let_host_take_in(hub, &gateway);
    }
    read();
    if (!paced) gateway.resume(false);
}

// A rate and the mark it is checked against, within a share of it.
struct mark_t {
    double measured;
    double expected;
    double within;
};

struct feed_rates_t {
    std::vector<double> states_per_s;  // per actuator
    double bus_frames_per_ms = 0;      // that the bus carried, all senders together
    std::chrono::microseconds span{0};
    // Paced: how long the machine held the set-up back over the span, and how far its
    // devices fell behind real time, looked at every millisecond. A device held back sends
    // what it owes in a burst, which waits only for room on the bus; but the bus stood idle
    // while the machine held it, and each wait for room puts its feed's next state off: a
    // rate off its mark by more than its margin is the machine's only as far as that hold
    // covers it, as a share of the span (a feed short by 5 % of a second: 50 ms).
    std::optional<vorn::testing::hold_t> held;
    std::string watched = "unpaced: one simulated clock";
    std::string behind() const { return watched; }
    // Why the rates cannot be checked against their marks; nullopt: they can.
    std::optional<std::string> too_busy(const std::vector<mark_t>& marks) const {
        if (!held) return std::nullopt;
        std::vector<vorn::testing::judgement_t> verdicts;
        const double span_us = static_cast<double>(span.count());
        for (const mark_t& m : marks) {
            const auto off = std::chrono::microseconds(std::llround(span_us * std::abs(1.0 - m.measured / m.expected)));
            const auto margin = std::chrono::microseconds(std::llround(span_us * m.within));
            verdicts.push_back(vorn::testing::judge("a rate was off its mark by the time of", off, margin, *held));
        }
        const auto worst = vorn::testing::worst_of(verdicts);
        return worst.excused() ? std::optional(worst.reason) : std::nullopt;
    }
};

// The most any device of the set-up is behind real time.
std::chrono::microseconds most_behind(VornGatewaySim& gateway) {
    std::chrono::microseconds most = gateway.real_time() - gateway.simulated_time();
    for (const auto& device : gateway.mock_mc_sims())
        most = std::max(most, device->real_time() - device->simulated_time());
    return most;
}

// Unpaced, with the set-up standing still: waits until the host has taken in every state
// the gateway passed on (all but the one of each feed that may be under way on the bus).
void let_host_catch_up(const VornGatewaySim& gateway, const VornSerialHub& hub, int actuators) {
    const auto bus = gateway.get_can_bus();
    const auto nodes = [&](auto&& each) {
        for (int i = 0; i < actuators; ++i)
            each(static_cast<uint8_t>(2 + i));
    };
    EXPECT_TRUE(vorn::testing::eventually(
        [&] {
            bool caught_up = true;
            nodes([&](uint8_t node) {
                caught_up = caught_up && states_received(hub, node) + 1 >= states_sent(*bus, node);
            });
            return caught_up;
        },
        20s));
    let_host_take_in(hub);
}

// The feeds of the actuators at nodes 2, 3, ... over `span` of the gateway's time: the
// states each actuator put on the bus. Unpaced, over the span of the gateway's time, at
// both ends of which the set-up stands still; the host's pace takes no part in the count
// (on a busy machine the host may take in late what the gateway passed on). Paced, the devices cannot stand still
// together, and on a busy machine each may fall behind the wall clock in its own way: over the span of each actuator's
// own clock.
feed_rates_t measure_feeds(VornGatewaySim& gateway, VornSerialHub& hub, int actuators, bool paced,
                           std::chrono::microseconds span) {
    const auto bus = gateway.get_can_bus();
    const auto devices = gateway.mock_mc_sims();
    const auto clocks = [&] {
        std::vector<std::chrono::microseconds> times;
        for (const auto& device : devices)
            times.push_back(device->simulated_time());
        return times;
    };
    if (!paced) {
        gateway.run(1us);
        let_host_catch_up(gateway, hub, actuators);
    }
    hub.clear_received_stats();
    bus->clear_history(1'000'000);
    feed_rates_t rates;
    std::vector<vorn::SimulationController*> simulations{&gateway};
    for (const auto& device : devices)
        simulations.push_back(device.get());
    std::optional<vorn::testing::hold_sampler_t> watch;
    if (paced) watch.emplace(simulations);
    const auto wall_start = std::chrono::steady_clock::now();
    const int64_t bus_start = bus_now_ns(gateway, paced);
    const auto start = gateway.simulated_time();
    const auto own_start = clocks();
    if (paced) {
        let_pass(gateway, span);
    } else {
        gateway.run(span);
    }
    const auto own_end = clocks();
    const double seconds = std::chrono::duration<double>(gateway.simulated_time() - start).count();
    const int64_t bus_end = bus_now_ns(gateway, paced);
    rates.span = span;
    if (watch) {
        const auto wall_end = std::chrono::steady_clock::now();
        watch->stop();
        rates.held = watch->held(wall_start, wall_end, vorn::testing::held_t::paced_apart);
        rates.watched = "devices at most " + vorn::testing::ms_text(watch->most_behind()) +
                        " behind real time; the machine held them back " + rates.held->text();
    }
    for (int i = 0; i < actuators; ++i) {
        const auto node = static_cast<uint8_t>(2 + i);
        const double own = paced ? std::chrono::duration<double>(own_end[i] - own_start[i]).count() : seconds;
        rates.states_per_s.push_back(static_cast<double>(states_sent(*bus, node)) / own);
    }
    const auto history = bus->get_bus_history();
    const auto carried = std::count_if(history.begin(), history.end(), [&](const auto& entry) {
        return entry.at_ns >= bus_start && entry.at_ns < bus_end;
    });
    rates.bus_frames_per_ms = static_cast<double>(carried) / (static_cast<double>(bus_end - bus_start) / 1e6);
    if (!paced) gateway.resume(false);
    return rates;
}

}  // namespace

TEST(HostOnBusySetUp, FeedsTheBusCanCarryReachTheRateAsked) {
    // A state is 6 frames; the bus carries 16 frames a millisecond at 1 Mbit/s. Feeds that
    // together ask for less than that get every state they ask for, however many
    // actuators share the bus: they wait only while the bus is full. So does a 1000 Hz
    // feed beside a setpoint acknowledged every 10 ms.
    struct case_t {
        int actuators;
        float hz;
        bool paced;
    };
    std::string unchecked;  // the cases a machine too busy kept from checking
    for (const case_t c : std::vector<case_t>{{2, 100, false},
                                              {2, 500, false},
                                              {16, 100, false},
                                              {2, 100, true},
                                              {2, 500, true},
                                              {8, 200, true},
                                              {16, 100, true}}) {
        const std::string name =
            std::to_string(c.actuators) + " x " + std::to_string(int(c.hz)) + " Hz" + (c.paced ? " paced" : " unpaced");
        SCOPED_TRACE(name);
        const int failures = failures_so_far();
        busy_set_up_t set_up("COM_FEEDS", c.actuators, c.paced);
        auto& [gateway, hub, clients] = set_up;
        for (auto& client : clients)
            EXPECT_TRUE(client->configure_state_feed(hertz_t(c.hz), nullptr));
        if (failures_so_far() > failures) continue;
        let_pass(*gateway, 100ms);
        const feed_rates_t rates = measure_feeds(*gateway, *hub, c.actuators, c.paced, c.paced ? 1s : 2s);
        SCOPED_TRACE(rates.behind());
        // A feed waits its period after each state has gone out, so a state that meets
        // others due at the same moment and waits for room puts its next one off by that
        // much: sixteen feeds may lose a state or two a second so, as the order in which
        // the devices' threads meet the bus within a step varies with the machine's load.
        // Paced, a device that falls a few milliseconds behind catches up in a burst, which
        // waits only for room on the bus.
        const double within = c.paced ? 0.05 : 0.03;
        const double asked = 6.0 * c.actuators * c.hz / 1000.0;
        std::vector<mark_t> marks{{rates.bus_frames_per_ms, asked, within}};
        for (const double each : rates.states_per_s)
            marks.push_back({each, c.hz, within});
        if (const auto why = rates.too_busy(marks)) {
            unchecked += name + ": " + *why + "; ";
        } else {
            for (size_t i = 0; i < rates.states_per_s.size(); ++i) {
                EXPECT_GE(rates.states_per_s[i], (1 - within) * c.hz) << "node " << i + 2;
                EXPECT_LE(rates.states_per_s[i], (1 + within) * c.hz) << "node " << i + 2;
            }
            EXPECT_NEAR(rates.bus_frames_per_ms, asked, within * asked);
        }
    }
    for (const bool paced : {false, true}) {
        const std::string name = paced ? "beside setpoints, paced" : "beside setpoints, unpaced";
        SCOPED_TRACE(name);
        const int failures = failures_so_far();
        busy_set_up_t set_up("COM_FEEDS", 1, paced);
        auto& [gateway, hub, clients] = set_up;
        EXPECT_TRUE(clients[0]->configure_state_feed(hertz_t(1000.0f), nullptr));
        if (failures_so_far() > failures) continue;
        // Acknowledged or refused (a host too slow for the heartbeat faults the actuator),
        // each setpoint is a request and its reply on the bus.
        std::atomic<bool> done{false};
        auto setpoints = std::async(std::launch::async, [&] {
            int sent = 0;
            for (; !done.load(); ++sent) {
                clients[0]->command_speed(rpm_t(50.0f), 100ms);
                let_pass(*gateway, 10ms);
            }
            return sent;
        });
        let_pass(*gateway, 100ms);
        const feed_rates_t rates = measure_feeds(*gateway, *hub, 1, paced, 1s);
        done = true;
        EXPECT_GT(setpoints.get(), 0);
        SCOPED_TRACE(rates.behind());
        // Paced, within 5 % as the feeds above.
        const double least = paced ? 950.0 : 990.0;
        if (const auto why = rates.too_busy({{rates.states_per_s[0], 1000.0, 1.0 - least / 1000.0}})) {
            unchecked += name + ": " + *why + "; ";
        } else {
            EXPECT_GE(rates.states_per_s[0], least);
        }
    }
    if (!unchecked.empty()) GTEST_SKIP() << "rates not checked: " << unchecked;
}

TEST(HostOnBusySetUp, FourThreadsEachPullingItsOwnActuatorGetEveryReply) {
    // Each actuator's long replies go to the gateway only; the actuators take turns on
    // the bus, so the gateway takes every frame in and no request waits behind frames
    // meant for another node. Unpaced and paced.
    for (const bool paced : {false, true}) {
        SCOPED_TRACE(paced ? "paced" : "unpaced");
        const int failures = failures_so_far();
        busy_set_up_t set_up("COM_FOUR", 4, paced);
        auto& [gateway, hub, clients] = set_up;
        if (failures_so_far() > failures) continue;
        expect_nothing_dropped(printed_by([&] {
            std::vector<std::future<int>> pulls;
            for (auto& client : clients) {
                pulls.push_back(std::async(std::launch::async, [&client] {
                    for (int i = 0; i < 25; ++i)
                        client->pull_configuration(false, VornClient::config_mask_t{});
                    return 25;
                }));
            }
            for (auto& pulled : pulls)
                EXPECT_NO_THROW(EXPECT_EQ(pulled.get(), 25));
        }));
        EXPECT_EQ(frames_dropped(*gateway), 0u);
        EXPECT_EQ(gateway->rx_multi_frame_drop_count(), 0u);
    }
}

TEST(HostOnBusySetUp, EightActuatorsFeedingAt1000HzShareTheBusAndLoseNothing) {
    // Eight feeds of 1000 states a second ask for three times what the bus carries (16
    // frames a millisecond at 1 Mbit/s, 6 to a state): it carries close to that, each
    // feed gets about an eighth of it (at most 333 states a second), every state sent
    // reaches the host, and a pull and a collection beside them get their replies.
    // Nothing is dropped or cut short on the way. Paced and unpaced.
    std::string unchecked;  // the cases a machine too busy kept from checking
    for (const bool paced : {false, true}) {
        SCOPED_TRACE(paced ? "paced" : "unpaced");
        const int failures = failures_so_far();
        busy_set_up_t set_up("COM_EIGHT", 8, paced);
        auto& [gateway, hub, clients] = set_up;
        if (failures_so_far() > failures) continue;
        const std::shared_ptr<comm::can::CANBus> bus = gateway->get_can_bus();
        feed_rates_t rates;
        std::vector<std::pair<size_t, size_t>> sent_and_received;
        expect_nothing_dropped(printed_by([&] {
            for (auto& client : clients)
                EXPECT_TRUE(client->configure_state_feed(hertz_t(1000.0f), nullptr));
            let_pass(*gateway, 100ms);
            rates = measure_feeds(*gateway, *hub, 8, paced, 1s);
            EXPECT_NO_THROW(clients[0]->pull_configuration(false, VornClient::config_mask_t{}));
            EXPECT_EQ(clients[1]->collect_samples(100, 1).size(), 100u);
            for (auto& client : clients)
                EXPECT_TRUE(client->stop_state_feed());
            settled(*gateway, *hub, paced, [&] {
                for (uint8_t node = 2; node < 10; ++node)
                    sent_and_received.push_back({states_sent(*bus, node), states_received(*hub, node)});
            });
        }));

        EXPECT_LE(rates.bus_frames_per_ms, 16.05);
        SCOPED_TRACE(rates.behind());
        double mean = 0;
        for (const double each : rates.states_per_s)
            mean += each / 8;
        const double even = 16000.0 / 6.0 / 8.0;
        std::vector<mark_t> marks{{rates.bus_frames_per_ms, 16.0, 1.0 / 16.0}, {mean, even, 0.1}};
        for (const double each : rates.states_per_s)
            marks.push_back({std::min(each, mean), mean, 0.2});
        if (const auto why = rates.too_busy(marks)) {
            unchecked += std::string(paced ? "paced" : "unpaced") + ": " + *why + "; ";
        } else {
            EXPECT_GE(rates.bus_frames_per_ms, 15.0);
            EXPECT_GE(mean, 0.9 * even);
            for (size_t i = 0; i < rates.states_per_s.size(); ++i)
                EXPECT_GE(rates.states_per_s[i], 0.8 * mean) << "node " << i + 2;
        }
        // Every state on the bus since the count began reached the host, and those of each
        // feed under way as it began: the one on the wire and one that the gateway, a step
        // behind, had not passed on yet (paced: however many were under way).
        for (size_t i = 0; i < sent_and_received.size(); ++i) {
            const auto [sent, received] = sent_and_received[i];
            EXPECT_GE(received, sent) << "node " << i + 2;
            if (!paced) {
                EXPECT_LE(received, sent + 2) << "node " << i + 2;
            }
        }
        EXPECT_EQ(frames_dropped(*gateway), 0u);
        EXPECT_EQ(gateway->rx_multi_frame_drop_count(), 0u);
    }
    if (!unchecked.empty()) GTEST_SKIP() << "rates not checked: " << unchecked;
}

TEST(HostOnPacedSetUp, AGatewayHeldBackBesideASaturatedBusCatchesUpOnceItRuns) {
    // On a busy machine a paced device may get no processor for a while and fall behind
    // real time. Here the gateway is held for 3 s while eight actuators feed at 1000 Hz,
    // more than the bus carries: some 48,000 frames come for it meanwhile. Once it runs
    // again it takes them in at the pace they were sent, with as little work for each
    // frame as ever, so it catches up with real time (in well under a second on a quiet
    // machine) and answers requests again; nothing is dropped. A receive path whose work
    // per frame grows with the frames waiting falls further behind the longer it waits.
    busy_set_up_t set_up("COM_HELD_BUSY", 8, true);
    auto& [gateway, hub, clients] = set_up;
    ASSERT_FALSE(HasFailure());
    for (auto& client : clients)
        EXPECT_TRUE(client->configure_state_feed(hertz_t(1000.0f), nullptr));
    // What is under test is the catching up: a machine that held the set-up behind real
    // time before the hold gives it none of its own to do.
    std::vector<vorn::SimulationController*> simulations{gateway.get()};
    for (const auto& device : gateway->mock_mc_sims())
        simulations.push_back(device.get());
    std::optional<vorn::testing::judgement_t> before_hold;
    {
        vorn::testing::hold_sampler_t machine(simulations);
        let_pass(*gateway, 500ms);
        machine.stop();
        before_hold = machine.judge_lags(20ms);
    }
    const bool keeps_real_time = !before_hold->excused();
    const std::string out = printed_by([&] {
        std::atomic<bool> released{false};
        gateway->inject_custom_task_ll(
            [&released] {
                std::this_thread::sleep_for(3s);
                released = true;
            },
            vorn::SimulationController::run_now_value);
        EXPECT_TRUE(vorn::testing::eventually([&] { return released.load(); }, 20s));
        const auto lag = [&] { return gateway->real_time() - gateway->simulated_time(); };
        if (keeps_real_time) {
            EXPECT_TRUE(vorn::testing::eventually([&] { return lag() < 50ms; }, 15s))
                << std::chrono::duration<double, std::milli>(lag()).count() << " ms behind";
        }
        EXPECT_NO_THROW(clients[0]->pull_configuration(false, VornClient::config_mask_t{}));
        for (auto& client : clients)
            EXPECT_TRUE(client->stop_state_feed());
    });
    expect_nothing_dropped(out);
    EXPECT_EQ(frames_dropped(*gateway), 0u);
    if (!keeps_real_time) {
        GTEST_SKIP() << "catching up not checked: before the hold " << before_hold->reason;
    }
}

TEST(HostOnBusySetUp, AnActuatorMovedToAnotherIdWhileItFeedsSendsEveryStateWhole) {
    // A packet goes out whole under the id it started with: the move waits for the one
    // under way. Here the bus is full (three feeds at 1000 Hz), so a state often waits for
    // room between two of its frames, and the actuator moves to id 40 and back ten times
    // meanwhile. No state is cut short, and the host receives every state sent.
    for (const bool paced : {false, true}) {
        SCOPED_TRACE(paced ? "paced" : "unpaced");
        const int failures = failures_so_far();
        busy_set_up_t set_up("COM_MOVE", 3, paced);
        auto& [gateway, hub, clients] = set_up;
        if (failures_so_far() > failures) continue;
        const std::shared_ptr<comm::can::CANBus> bus = gateway->get_can_bus();
        size_t sent = 0, received = 0;
        expect_nothing_dropped(printed_by([&] {
            for (auto& client : clients)
                EXPECT_TRUE(client->configure_state_feed(hertz_t(1000.0f), nullptr));
            let_pass(*gateway, 50ms);
            settled(*gateway, *hub, paced, [&] {
                bus->clear_history(1'000'000);
                hub->clear_received_stats();
            });
            for (int i = 0; i < 10; ++i) {
                EXPECT_TRUE(clients[0]->push_node_id(40));
                EXPECT_TRUE(clients[0]->push_node_id(2));
            }
            for (auto& client : clients)
                EXPECT_TRUE(client->stop_state_feed());
            settled(*gateway, *hub, paced, [&] {
                sent = states_sent(*bus, 2) + states_sent(*bus, 40);
                received = states_received(*hub, 2) + states_received(*hub, 40);
            });
        }));
        EXPECT_EQ(gateway->rx_multi_frame_drop_count(), 0u);
        // Every state sent reached the host, and (unpaced) the few under way as the count
        // began; paced, the set-up runs on as the count begins, and a device behind real
        // time may have more under way.
        EXPECT_GE(received, sent);
        if (!paced) {
            EXPECT_LE(received, sent + 3);
        }
    }
}

namespace {

// A package of `payload_size` bytes for `client`'s actuator, named as the updater expects
// it; the path of its file.
std::string update_package_for(VornClient& client, size_t payload_size, const std::string& folder) {
    const std::string version = client.pull_version(500ms);
    const std::string label = version.substr(0, version.find('|'));
    uint32_t code = 0;
    for (const uint32_t candidate : {0x469u, 0x483u, 0x480u, 0x450u}) {
        for (const auto name : bootlink::name_from_code(candidate))
            if (label.find(name) != std::string::npos) code = candidate;
    }
    EXPECT_NE(code, 0u) << label;
    const vorn::testing::bytes_t package =
        vorn::testing::make_package(vorn::testing::bytes_t(payload_size, std::byte{0x5a}), code);
    return vorn::testing::write_package_file(std::filesystem::path(::testing::TempDir()) / folder / (label + ".update"),
                                             package);
}

}  // namespace

TEST(HostOnBusySetUp, AFirmwareUpdateBesideFeedsThatFillTheBusGetsEveryReplyInTime) {
    // Seven actuators feed at 1000 Hz, more than twice what the bus carries, while the
    // host updates the eighth through the gateway: every request of the update gets its
    // reply within its time-out, its packets among the feeds' frames, and the actuator
    // restarts into the update. Paced and unpaced.
    for (const bool paced : {false, true}) {
        SCOPED_TRACE(paced ? "paced" : "unpaced");
        const int failures = failures_so_far();
        busy_set_up_t set_up("COM_UPDATE_BUSY", 8, paced);
        auto& [gateway, hub, clients] = set_up;
        if (failures_so_far() > failures) continue;
        const std::string path = update_package_for(*clients[0], 4000, paced ? "busy_update_paced" : "busy_update");
        for (size_t i = 1; i < clients.size(); ++i)
            EXPECT_TRUE(clients[i]->configure_state_feed(hertz_t(1000.0f), nullptr));
        let_pass(*gateway, 50ms);
        const auto target = gateway->mock_mc_sims().at(0);
        const std::string out = printed_by([&] {
            EXPECT_NO_THROW(EXPECT_TRUE(clients[0]->update_firmware(path, true, false, false)));
            EXPECT_TRUE(hub->wait_for_reply([&] { return target->num_reboots() == 1; }, 2000ms));
        });
        expect_nothing_dropped(out);
        for (size_t i = 1; i < clients.size(); ++i)
            EXPECT_TRUE(clients[i]->stop_state_feed());
        EXPECT_EQ(frames_dropped(*gateway), 0u);
    }
}

TEST(HostOnBusySetUp, AfterAResetOrASwitchOfPacingEveryRequestIsAnsweredAsOnAFreshSetUp) {
    // The bus's wire time follows its devices: a clock that starts again at 0 (a reset of
    // the whole set-up or of one actuator) or that changes its time base (pacing switched
    // on or off, from the simulated clock to the wall clock or back) finds the bus as a
    // fresh set-up's, not behind the windows of the traffic before, whatever the new
    // clock reads. Each actuator is pulled five times after the change, each pull within
    // its usual time-out.
    enum class change_t { reset_all, reset_one, pacing_on, pacing_off };
    struct case_t {
        const char* name;
        change_t change;
        bool paced;  // before the change
    };
    for (const case_t c : std::vector<case_t>{{"a reset of every device, unpaced", change_t::reset_all, false},
                                              {"a reset of every device, paced", change_t::reset_all, true},
                                              {"a reset of one actuator, unpaced", change_t::reset_one, false},
                                              {"a reset of one actuator, paced", change_t::reset_one, true},
                                              {"pacing switched on", change_t::pacing_on, false},
                                              {"pacing switched off", change_t::pacing_off, true}}) {
        SCOPED_TRACE(c.name);
        const int failures = failures_so_far();
        busy_set_up_t set_up("COM_AFTER", 2, c.paced);
        auto& [gateway, hub, clients] = set_up;
        if (failures_so_far() > failures) continue;
        std::vector<vorn::SimulationController*> devices{gateway.get()};
        for (const auto& actuator : gateway->mock_mc_sims())
            devices.push_back(actuator.get());
        // Traffic on the bus for a while before the change: its windows stand far ahead of
        // a clock that starts again.
        for (auto& client : clients)
            EXPECT_TRUE(client->configure_state_feed(hertz_t(100.0f), nullptr));
        let_pass(*gateway, c.paced ? 1s : 3s);
        for (auto& client : clients) {
            EXPECT_TRUE(client->stop_state_feed());
            EXPECT_NO_THROW(client->pull_configuration(false, VornClient::config_mask_t{}));
        }
        switch (c.change) {
            case change_t::reset_all:
            case change_t::reset_one: {
                clients[0]->disconnect(false);
                const auto reset = c.change == change_t::reset_all ? devices : std::vector{devices[1]};
                for (vorn::SimulationController* device : reset)
                    device->stop_and_reset();
                for (vorn::SimulationController* device : reset)
                    device->run_then_go_on(1ms);
                for (auto& client : clients)
                    EXPECT_TRUE(client->connect());
                break;
            }
            case change_t::pacing_on:
            case change_t::pacing_off:
                for (vorn::SimulationController* device : devices)
                    device->set_track_real_time(c.change == change_t::pacing_on);
                break;
        }
        for (size_t i = 0; i < clients.size(); ++i) {
            for (int pull = 0; pull < 5; ++pull)
                EXPECT_NO_THROW(clients[i]->pull_configuration(false, VornClient::config_mask_t{}))
                    << "node " << i + 2 << ", pull " << pull;
        }
    }
}

TEST(HostOnBusySetUp, AnActuatorResetWhileTheOthersFeedLeavesEveryFrameOnTheBusWhole) {
    // A member of a set-up that stops leaves lock-step once it is stopped: out of
    // lock-step and still running, it would run free of the others for a moment, its feed
    // far ahead of theirs, and flood the gateway's receive ring. Four actuators feed at
    // 1000 Hz, more than the bus carries, while the first is reset again and again and
    // its feed configured again. No device drops a frame and no packet is cut short.
    busy_set_up_t set_up("COM_RESET_BUSY", 4, false);
    auto& [gateway, hub, clients] = set_up;
    ASSERT_FALSE(HasFailure());
    for (auto& client : clients)
        EXPECT_TRUE(client->configure_state_feed(hertz_t(1000.0f), nullptr));
    constexpr int resets = 20;
    const std::shared_ptr<MCSimulation> actuator = gateway->mock_mc_sims().at(0);
    expect_nothing_dropped(printed_by([&] {
        for (int reset = 0; reset < resets; ++reset) {
            let_pass(*gateway, 100ms);
            actuator->stop_and_reset();
            actuator->run_then_go_on(1ms);
            let_pass(*gateway, 50ms);
            EXPECT_TRUE(clients[0]->connect()) << "reset " << reset;
            EXPECT_TRUE(clients[0]->configure_state_feed(hertz_t(1000.0f), nullptr)) << "reset " << reset;
        }
        for (auto& client : clients)
            EXPECT_TRUE(client->stop_state_feed());
    }));
    EXPECT_EQ(frames_dropped(*gateway), 0u);
    // A packet under way as its sender stops is cut short; the gateway lets it go.
    EXPECT_LE(gateway->rx_multi_frame_drop_count(), static_cast<size_t>(resets));
}

TEST(HostOnPacedSetUp, ASetUpSwitchedOffMemberByMemberAnswersEverySetpointRightAfter) {
    // Paced members of a set-up each keep their own clock; one that starts afresh (here an
    // actuator reset after a second and a half) starts where the others stand. So when
    // pacing is switched off, member by member, and the members link in lock-step, none
    // of them jumps: a jump past its heartbeat's second would fault the actuator and drop
    // its setpoints. Right after the switch every setpoint is acknowledged, and no
    // actuator reports a Heartbeat fault.
    busy_set_up_t set_up("COM_SWITCH_OFF", 2, true);
    auto& [gateway, hub, clients] = set_up;
    ASSERT_FALSE(HasFailure());
    const std::shared_ptr<MCSimulation> actuator = gateway->mock_mc_sims().at(0);
    let_pass(*gateway, 1500ms);
    clients[0]->disconnect(false);
    actuator->stop_and_reset();
    actuator->run_then_go_on(1ms);
    ASSERT_TRUE(clients[0]->connect());
    for (auto& client : clients) {
        EXPECT_TRUE(client->configure_state_feed(hertz_t(100.0f), nullptr));
        // Starts the heartbeat.
        EXPECT_NO_THROW(EXPECT_TRUE(client->command_speed(rpm_t(100.0f), 100ms)));
    }
    let_pass(*gateway, 300ms);
    gateway->set_track_real_time(false);
    for (const auto& device : gateway->mock_mc_sims())
        device->set_track_real_time(false);
    for (int round = 0; round < 30; ++round) {
        for (size_t i = 0; i < clients.size(); ++i)
            EXPECT_NO_THROW(EXPECT_TRUE(clients[i]->command_speed(rpm_t(100.0f), 100ms)))
                << "node " << i + 2 << ", round " << round;
        let_pass(*gateway, 5ms);
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        for (const auto& entry : clients[i]->get_fault_history())
            EXPECT_NE(entry.fault_type, vorn::FaultType::Heartbeat) << "node " << i + 2;
        EXPECT_TRUE(clients[i]->stop_state_feed());
    }
}

namespace {

// States that each actuator of a set-up sent between two instants of its own clock,
// counted by a task on its sim thread at each.
struct own_span_counts_t {
    static constexpr size_t unset = SIZE_MAX;
    std::vector<std::array<std::atomic<size_t>, 2>> at;

    explicit own_span_counts_t(size_t actuators) : at(actuators) {}
    // Counts over [from, from + span) of each actuator's clock; from: its clock now and `in`.
    void start(const std::vector<std::shared_ptr<MCSimulation>>& actuators,
               const std::shared_ptr<comm::can::CANBus>& bus, std::chrono::microseconds in,
               std::chrono::microseconds span) {
        for (size_t i = 0; i < actuators.size(); ++i) {
            const auto from = actuators[i]->simulated_time() + in;
            for (size_t mark = 0; mark < 2; ++mark) {
                at[i][mark] = unset;
                actuators[i]->inject_custom_task_ll(
                    [this, bus, i, mark] { at[i][mark] = states_sent(*bus, static_cast<uint8_t>(2 + i)); },
                    from + (mark == 0 ? 0us : span));
            }
        }
    }
    bool done() const {
        return std::all_of(at.begin(), at.end(), [](const auto& each) { return each[1] != unset; });
    }
    double per_second(size_t i, std::chrono::microseconds span) const {
        return static_cast<double>(at[i][1] - at[i][0]) / std::chrono::duration<double>(span).count();
    }
};

}  // namespace

TEST(HostOnPacedSetUp, ASetUpHeldBackWholeSendsNoMoreThanTheWireCarriesAndEachFeedHasItsShareRightAfter) {
    // A paced set-up held back as a whole (a stopped process, a debugger, a swap storm;
    // here every device's sim thread held for half a second at once) catches up on its
    // devices' own time lines. Eight actuators feed at 1000 Hz, three times what the bus
    // carries (16 frames a millisecond, 6 to a state: 333 states a second each): over two
    // seconds of each actuator's own clock around the hold they together send no more
    // than the wire carries (each feed's share varies a little from window to window), and
    // once the set-up is back at real time it has its share again over the
    // next second, nothing booked ahead for it to pay back.
    constexpr double share = 16000.0 / 6.0 / 8.0;
    constexpr std::chrono::microseconds around = 2s, after = 1s;
    // Before the set-up: their tasks may still count as it is taken down.
    own_span_counts_t around_hold(8), after_hold(8);
    busy_set_up_t set_up("COM_HELD_WHOLE", 8, true);
    auto& [gateway, hub, clients] = set_up;
    ASSERT_FALSE(HasFailure());
    const std::shared_ptr<comm::can::CANBus> bus = gateway->get_can_bus();
    const auto actuators = gateway->mock_mc_sims();
    for (auto& client : clients)
        EXPECT_TRUE(client->configure_state_feed(hertz_t(1000.0f), nullptr));
    let_pass(*gateway, 200ms);
    std::vector<vorn::SimulationController*> simulations{gateway.get()};
    for (const auto& actuator : actuators)
        simulations.push_back(actuator.get());
    vorn::testing::hold_sampler_t machine(simulations);
    const auto watched_from = std::chrono::steady_clock::now();
    bus->clear_history(1'000'000);
    around_hold.start(actuators, bus, 100ms, around);
    std::this_thread::sleep_for(400ms);
    const auto held_from = std::chrono::steady_clock::now();
    const auto release = held_from + 500ms;
    gateway->inject_custom_task_ll([release] { std::this_thread::sleep_until(release); },
                                   vorn::SimulationController::run_now_value);
    for (const auto& actuator : actuators)
        actuator->inject_custom_task_ll([release] { std::this_thread::sleep_until(release); },
                                        vorn::SimulationController::run_now_value);
    EXPECT_TRUE(vorn::testing::eventually([&] { return around_hold.done(); }, 30s));
    // Back at real time: within the 20 ms past which the bus counts a paced device as catching
    // up. A machine that holds the set-up further behind outside the hold leaves no share to
    // check, and one that keeps there only just sends a few per cent over the wire on the
    // devices' clocks: a device that falls behind sends its feed over more of the bus's
    // windows than its clock counts. A lag beyond it that the measured hold does not cover is
    // checked.
    constexpr std::chrono::microseconds real_time_kept = 20ms;
    const auto before = machine.judge_lags(real_time_kept, watched_from, held_from);
    std::chrono::microseconds behind = most_behind(*gateway);
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         behind >= real_time_kept && std::chrono::steady_clock::now() < deadline; behind = most_behind(*gateway))
        std::this_thread::sleep_for(10ms);
    const bool back = behind < real_time_kept;
    std::optional<std::string> too_busy;
    if (before.excused()) {
        too_busy = "before the hold " + before.reason;
    } else if (!back) {
        const auto v = vorn::testing::judge(
            "10 s after the hold, a device was still behind real time", behind, real_time_kept,
            machine.held(release, std::chrono::steady_clock::now(), vorn::testing::held_t::lock_step));
        if (v.excused()) too_busy = v.reason;
        EXPECT_TRUE(v.excused()) << "paced, the set-up did not catch up by itself: " << v.reason;
    } else {
        const auto counted_from = std::chrono::steady_clock::now();
        after_hold.start(actuators, bus, 10ms, after);
        while (!after_hold.done())
            std::this_thread::sleep_for(10ms);
        const auto counted_to = std::chrono::steady_clock::now();
        machine.stop();
        const auto after_count = machine.judge_lags(real_time_kept, counted_from, counted_to);
        if (after_count.excused()) too_busy = "after the hold " + after_count.reason;
        // A feed short of its share after the hold, as the share of the count's span it
        // misses by, is the machine's as far as the hold of the count covers it.
        std::vector<vorn::testing::judgement_t> short_of_share;
        const auto held = machine.held(counted_from, counted_to, vorn::testing::held_t::paced_apart);
        for (size_t i = 0; i < actuators.size() && !too_busy; ++i) {
            const double short_by = std::max(0.0, 1.0 - after_hold.per_second(i, after) / share);
            short_of_share.push_back(vorn::testing::judge(
                "a feed after the hold was short of its share by the time of",
                std::chrono::duration_cast<std::chrono::microseconds>(after * short_by), after / 10, held));
        }
        if (const auto worst = vorn::testing::worst_of(short_of_share); worst.excused())
            too_busy = "after the hold " + worst.reason;
    }
    machine.stop();
    std::string figures = "states/s of each feed around the hold, and after it:";
    double around_all = 0;
    for (size_t i = 0; i < actuators.size(); ++i) {
        SCOPED_TRACE("node " + std::to_string(i + 2));
        figures += " " + std::to_string(std::lround(around_hold.per_second(i, around)));
        around_all += around_hold.per_second(i, around);
        if (back && !too_busy) {
            figures += "/" + std::to_string(std::lround(after_hold.per_second(i, after)));
            EXPECT_GE(after_hold.per_second(i, after), 0.9 * share);
        }
    }
    std::cout << figures << std::endl;
    if (back && !too_busy) {
        EXPECT_LE(around_all, 1.05 * 8 * share);
    }
    for (auto& client : clients)
        EXPECT_TRUE(client->stop_state_feed());
    if (too_busy) GTEST_SKIP() << "shares not checked: " << *too_busy;
}

// The host client, unchanged, against a complete simulated set-up behind a mock port: a
// gateway and two actuators in lock-step on one simulated time, the host's waits on the
// gateway's clock. Connect with the version check, the bus scan, a speed command seen in
// the state feed, a firmware update through the gateway, a link lost mid-request, the
// set-up's clocks as the host sees them, a paced actuator that falls behind, and paced
// devices that lose no CAN frame whichever of them gets no processor for a while.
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

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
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

// Lets `d` of the device's simulated time pass, however much real time a busy machine
// takes for it (a single wait on a simulation's clock ends after 3 s of real time).
void let_pass(const vorn::SimulationController& device, std::chrono::microseconds d) {
    const auto target = vorn::sim_clock::to_time_point(device.simulated_time() + d);
    EXPECT_TRUE(vorn::testing::eventually([&] { return device.get_clock().wait_until(target, 100ms); }, 60s));
}

// The CAN frames the set-up's devices dropped for a full receive ring, read on their
// sim threads.
uint64_t frames_dropped(VornGatewaySim& gateway) {
    uint64_t dropped = vorn::read_while_still(
        gateway, [&gateway] { return gateway.get_app_gateway()->can_adapter().rx_frame_drop_count(); });
    for (const auto& actuator : gateway.mock_mc_sims()) {
        dropped += vorn::read_while_still(
            *actuator, [actuator] { return actuator->get_vorn_mc()->canAdapter().rx_frame_drop_count(); });
    }
    return dropped;
}

// How many of the frames the bus keeps came from node `sender`.
size_t frames_from(const comm::can::CANBus& bus, uint8_t sender) {
    const auto history = bus.get_bus_history();
    return static_cast<size_t>(std::count_if(history.begin(), history.end(),
                                             [sender](const auto& entry) { return entry.sender_id == sender; }));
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
        vorn::register_mock_device(std::string(port) + "=VORN_GW:gw+VORN_K_140:a1+VORN_K_140:a2", false, USB);
        {
            const auto lock = vorn::make_mock_registry_lock();
            gateway = std::dynamic_pointer_cast<VornGatewaySim>(vorn::get_mock_device_registry().at(port).sim_instance);
        }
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
    vorn::register_mock_device("COM_PACED=VORN_GW:gw+VORN_K_140:a1", true, USB);
    std::shared_ptr<VornGatewaySim> gateway;
    {
        const auto lock = vorn::make_mock_registry_lock();
        gateway =
            std::dynamic_pointer_cast<VornGatewaySim>(vorn::get_mock_device_registry().at("COM_PACED").sim_instance);
    }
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
            ::testing::internal::CaptureStdout();
            gateway->mock_mc_sims().at(0)->unplug_can();
            gateway->mock_mc_sims().at(0)->plug_can();
            // Its first packet after the plug meets the pieces of the one the unplug cut.
            let_pass(*gateway, 10ms);
            EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                        HasSubstr("comm::can::transmit_eid WARNING: CAN is not plugged"));
        }
        hub.reset();
        if (!registry_last) vorn::clear_mock_devices();
        ::testing::internal::CaptureStdout();
        gateway.reset();
        vorn::clear_mock_devices();
        const std::string printed = ::testing::internal::GetCapturedStdout();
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
    vorn::register_mock_device("COM_HELD=VORN_GW:gw+VORN_K_140:a1", true, USB);
    std::shared_ptr<VornGatewaySim> gateway;
    {
        const auto lock = vorn::make_mock_registry_lock();
        gateway =
            std::dynamic_pointer_cast<VornGatewaySim>(vorn::get_mock_device_registry().at("COM_HELD").sim_instance);
    }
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

TEST(HostOnPacedSetUp, ADeviceThatGetsNoProcessorWhileAnActuatorStreamsLosesNoFrame) {
    // Paced to real time, each device keeps its own clock, bound to no other's. Actuator
    // a1 (node 2) streams 300 samples, more than 2000 frames, while one device's sim
    // thread gets no processor: the gateway, which passes the samples on, or a2, which
    // hears every frame on the bus, until a1 has sent 500 frames meanwhile; or a1
    // itself, which afterwards catches up on real time in a burst. However the host
    // schedules the threads, every sample arrives and no device drops a frame.
    for (const std::string held : {"gw", "a2", "a1"}) {
        SCOPED_TRACE(held);
        vorn::register_mock_device("COM_STARVED=VORN_GW:gw+VORN_K_140:a1+VORN_K_140:a2", true, USB);
        std::shared_ptr<VornGatewaySim> gateway;
        {
            const auto lock = vorn::make_mock_registry_lock();
            gateway = std::dynamic_pointer_cast<VornGatewaySim>(
                vorn::get_mock_device_registry().at("COM_STARVED").sim_instance);
        }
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

// The states (GetState packets) that node `sender` put on the bus, among the frames it
// keeps: their end frames, in either packet style.
size_t states_sent(const comm::can::CANBus& bus, uint8_t sender) {
    const auto history = bus.get_bus_history();
    return static_cast<size_t>(std::count_if(history.begin(), history.end(), [sender](const auto& entry) {
        const auto kind = static_cast<CANPacketId>(comm::can::kind_of(entry.frame->id));
        const bool end = kind == CANPacketId::MULTI_FRAME_END || kind == CANPacketId::MULTI_FRAME_PACKET_END;
        return entry.sender_id == sender && end &&
               entry.frame->data[1] == std::byte{static_cast<uint8_t>(vorn::VornPacketID::GetState)};
    }));
}

// Connected clients of the actuators at nodes 2, 3, ... behind the hub.
std::vector<std::unique_ptr<VornClient>> connected_clients(const std::shared_ptr<VornSerialHub>& hub, int actuators) {
    std::vector<std::unique_ptr<VornClient>> clients;
    for (int node = 2; node < 2 + actuators; ++node) {
        clients.push_back(std::make_unique<VornClient>(hub, static_cast<uint8_t>(node)));
        EXPECT_TRUE(clients.back()->connect()) << "node " << node;
    }
    return clients;
}

// Registers a gateway with `actuators` actuators behind it on `port`; the gateway.
std::shared_ptr<VornGatewaySim> register_gateway_with(const std::string& port_name, int actuators, bool paced) {
    std::string spec = port_name + "=VORN_GW:gw";
    for (int i = 0; i < actuators; ++i)
        spec += "+VORN_K_140:a" + std::to_string(i);
    vorn::register_mock_device(spec, paced, USB);
    const auto lock = vorn::make_mock_registry_lock();
    return std::dynamic_pointer_cast<VornGatewaySim>(vorn::get_mock_device_registry().at(port_name).sim_instance);
}

}  // namespace

TEST(HostOnBusySetUp, FourThreadsEachPullingItsOwnActuatorGetEveryReply) {
    // Each actuator's long replies go to the gateway only; the actuators take turns on
    // the bus, so the gateway takes every frame in and no request waits behind frames
    // meant for another node. Unpaced and paced.
    for (const bool paced : {false, true}) {
        SCOPED_TRACE(paced ? "paced" : "unpaced");
        auto gateway = register_gateway_with("COM_FOUR", 4, paced);
        ASSERT_TRUE(gateway);
        auto hub = std::make_shared<VornSerialHub>("COM_FOUR");
        {
            const auto clients = connected_clients(hub, 4);
            ASSERT_FALSE(HasFailure());
            testing::internal::CaptureStdout();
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
            const std::string out = testing::internal::GetCapturedStdout();
            // A failure above went to the captured output.
            if (HasFailure()) std::cout << out;
            EXPECT_THAT(out, Not(HasSubstr("dropped")));
            EXPECT_THAT(out, Not(HasSubstr("mismatch")));
            EXPECT_EQ(frames_dropped(*gateway), 0u);
            EXPECT_EQ(gateway->rx_multi_frame_drop_count(), 0u);
        }
        hub.reset();
        gateway.reset();
        vorn::clear_mock_devices();
    }
}

TEST(HostOnBusySetUp, EightActuatorsFeedingAt1000HzTakeTurnsOnTheBusAndLoseNothing) {
    // Eight feeds of 1000 states a second would need several times what the bus carries.
    // The actuators take turns as arbitration makes them: together they send no more
    // than one sender alone could (16 frames a millisecond at 1 Mbit/s), each feed runs
    // at about its share, every state sent reaches the host, and a pull and a collection
    // beside them get their replies. Nothing is dropped or cut short on the way.
    auto gateway = register_gateway_with("COM_EIGHT", 8, false);
    ASSERT_TRUE(gateway);
    auto hub = std::make_shared<VornSerialHub>("COM_EIGHT");
    {
        const auto clients = connected_clients(hub, 8);
        ASSERT_FALSE(HasFailure());
        const std::shared_ptr<comm::can::CANBus> bus = gateway->get_can_bus();
        constexpr size_t kept = 100'000;
        testing::internal::CaptureStdout();
        bus->clear_history(kept);
        hub->clear_received_stats();
        const auto start = gateway->simulated_time();
        for (auto& client : clients)
            EXPECT_TRUE(client->configure_state_feed(hertz_t(1000.0f), nullptr));
        let_pass(*gateway, 200ms);
        EXPECT_NO_THROW(clients[0]->pull_configuration(false, VornClient::config_mask_t{}));
        EXPECT_EQ(clients[1]->collect_samples(100, 1).size(), 100u);
        for (auto& client : clients)
            EXPECT_TRUE(client->stop_state_feed());
        let_pass(*gateway, 20ms);
        const double span_ms = std::chrono::duration<double, std::milli>(gateway->simulated_time() - start).count();
        const std::string out = testing::internal::GetCapturedStdout();
        // A failure above went to the captured output.
        if (HasFailure()) std::cout << out;
        EXPECT_THAT(out, Not(HasSubstr("dropped")));
        EXPECT_THAT(out, Not(HasSubstr("mismatch")));

        const size_t frames = bus->get_bus_history().size();
        ASSERT_LT(frames, kept);
        EXPECT_LE(static_cast<double>(frames), 16.0 * (span_ms + 1.0)) << span_ms << " ms";
        const auto received = hub->received_stats();
        size_t total = 0;
        std::vector<size_t> sent;
        for (uint8_t node = 2; node < 10; ++node) {
            sent.push_back(states_sent(*bus, node));
            total += sent.back();
            const auto it = received.find(VornSerialHub::make_reply_id(node, 235));
            EXPECT_EQ(it == received.end() ? 0 : it->second, sent.back()) << int{node};
        }
        // The collecting actuator pauses its feed meanwhile; the others share alike.
        for (size_t i = 0; i < sent.size(); ++i) {
            if (i != 1) {
                EXPECT_GT(sent[i], total / 16) << i;
            }
        }
        EXPECT_EQ(frames_dropped(*gateway), 0u);
        EXPECT_EQ(gateway->rx_multi_frame_drop_count(), 0u);
    }
    hub.reset();
    gateway.reset();
    vorn::clear_mock_devices();
}

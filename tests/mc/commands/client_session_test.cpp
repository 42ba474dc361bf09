// The host client against a simulated actuator over a simulated USB link, and
// through a simulated gateway over CAN: the client of the host side,
// unchanged, behind a mock port whose device runs the complete firmware.

// First: the device headers name ::comm::can as `comm::can` inside namespace
// vorn, which the firmware's vorn::comm would hide.
#include "tests/gateway/support/gateway_harness.hpp"
#include "tests/mc/support/linked_actuator.hpp"

#include "client/mock_serial_port.hpp"
#include "client/vorn_client.hpp"
#include "client/vorn_serial_hub.hpp"

#include "comm/support/bytes.hpp"
#include "comm/support/images.hpp"
#include "mc/storage/bootlink_device.hpp"
#include "mock/mc/flash.hpp"

#include "app_utils/fixed_size_string.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>

using namespace std::chrono_literals;
using vorn::FaultType;
using vorn::vorn_mc_conf_t;
using vorn::vorn_mc_t;
using vorn::VornClient;
using vorn::VornSerialHub;
using vorn::testing::LinkedActuator;

namespace {

constexpr ConnectionType USB = ConnectionType::USB;

class ClientSession : public ::testing::Test {
protected:
    void SetUp() override {
        device = std::make_shared<LinkedActuator>("actuator");
        // Paced to real time, as a device on a port is: the host's heartbeat
        // and its waits keep the actuator's pace.
        device->init_mock_sim(true, &USB);
        vorn::register_mock_instance("COM_ACTUATOR", device, USB);
        hub = std::make_shared<VornSerialHub>("COM_ACTUATOR");
        client = std::make_unique<VornClient>(hub);
        ASSERT_TRUE(client->connect());
    }
    void TearDown() override {
        client.reset();
        hub.reset();
        vorn::clear_mock_devices();
    }

    vorn_mc_conf_t live() {
        vorn_mc_conf_t conf;
        device->on_device([&](vorn_mc_t& mc) { conf = mc.get_configuration(); });
        return conf;
    }

    std::shared_ptr<LinkedActuator> device;
    std::shared_ptr<VornSerialHub> hub;
    std::unique_ptr<VornClient> client;
};

TEST_F(ClientSession, ConnectsToTheActuatorWithItsVersionChecked) {
    EXPECT_TRUE(client->has_direct_vorn_mc_connection());
    const vorn::version_info_t info = client->get_connected_app_info();
    EXPECT_EQ(info.app_type(), "vorn_mc");
    EXPECT_EQ(info.app_version(), "2023.3.0");
    EXPECT_EQ(info.compiler(), "GCC10.2.1-02");
    EXPECT_EQ(info.name().substr(0, 8), "vorn_mc-");
    // No name configured: the version names the actuator by its unique id.
    EXPECT_EQ(client->pull_name(false), "");
    EXPECT_FALSE(client->vorn_has_volatile_changes());
}

TEST_F(ClientSession, SetpointsAreAcknowledgedAndReachTheController) {
    EXPECT_TRUE(client->command_current(ampere_t(1.0f), 100ms));
    device->on_device([](vorn_mc_t& mc) { EXPECT_FLOAT_EQ(mc.get_controller().iq_setpoint, 1.0f); });
    EXPECT_TRUE(client->command_speed(rpm_t(60.0f), 100ms));
    device->on_device([](vorn_mc_t& mc) { EXPECT_FLOAT_EQ(mc.get_controller().get_speed_target(), 60.0f); });
    EXPECT_TRUE(client->set_torque(newton_meter_t(0.2f), 100ms));
    EXPECT_TRUE(client->command_position(degree_t(45.0f), 100ms));
    EXPECT_TRUE(client->command_brake_current(ampere_t(0.5f), 100ms));
    EXPECT_TRUE(client->release_motor(100ms));
    device->on_device([](vorn_mc_t& mc) { EXPECT_FALSE(mc.is_running()); });
    EXPECT_TRUE(client->push_position_zero(degree_t(12.0f), false));
    EXPECT_FLOAT_EQ(live().position_zero.value(), 12.0f);
}

TEST_F(ClientSession, TheConfigurationIsPushedAndPulledWholeByMembersAndStored) {
    vorn_mc_conf_t pulled = client->pull_configuration(false, {});
    EXPECT_TRUE(reflexio::records_equal(pulled, live()));

    EXPECT_TRUE(client->push_max_current(ampere_t(3.0f)));
    EXPECT_FLOAT_EQ(client->pull_max_current().value(), 3.0f);
    EXPECT_TRUE(client->push_speed_pid(0.5f, hertz_t(0.25f), second_t(0.001f)));
    const auto [kp, ki, kd] = client->pull_speed_pid();
    EXPECT_FLOAT_EQ(kp, 0.5f);
    EXPECT_FLOAT_EQ(ki.value(), 0.25f);
    EXPECT_TRUE(client->vorn_has_volatile_changes());
    // Refused by the actuator: more than its fault level.
    EXPECT_FALSE(client->push_max_current(ampere_t(100.0f)));
    EXPECT_FLOAT_EQ(client->pull_max_current().value(), 3.0f);

    EXPECT_TRUE(client->persist_vorn_local_configuration());
    EXPECT_FALSE(client->vorn_has_volatile_changes());
    pulled = client->pull_configuration(true, {});
    EXPECT_FLOAT_EQ(pulled.phase_current_max.value(), 3.0f);

    pulled.speed_kp = 0.75f;
    fixed_size_string<32>::assign(pulled.vorn_name, "wrist");
    EXPECT_TRUE(client->push_configuration(pulled, true, {}));
    EXPECT_EQ(client->pull_name(true), "wrist");
    EXPECT_FLOAT_EQ(live().speed_kp, 0.75f);
    EXPECT_TRUE(client->push_name("elbow", false));
    EXPECT_EQ(client->pull_name(false), "elbow");
    EXPECT_EQ(client->pull_name(true), "wrist");
    EXPECT_TRUE(client->push_multi_turn_position(true, false));
    EXPECT_TRUE(client->pull_multi_turn_position(false));
    EXPECT_TRUE(client->clear_configuration());
}

TEST_F(ClientSession, TheStateFeedArrivesAtItsRateWithItsMask) {
    auto mask = vorn::default_state_upload_mask();
    mask.reset(5);  // input voltage
    ASSERT_TRUE(client->configure_state_feed(hertz_t(100.0f), &mask));
    EXPECT_TRUE(hub->wait_for_reply([&] { return client->collected_states().size() >= 5; }, 1000ms));
    EXPECT_TRUE(client->is_state_feed_active());
    EXPECT_NEAR(client->get_latest_state().input_voltage.value(), 48.0f, 0.5f);
    hertz_t rate(-1.0f);
    VornClient::state_mask_t reported;
    client->pull_feed_state_conf(rate, reported);
    EXPECT_EQ(reported, mask);
    // Faster than the actuator's feed runs: refused, the feed goes on as it was.
    EXPECT_FALSE(client->configure_state_feed(hertz_t(5000.0f), nullptr));
    EXPECT_TRUE(client->stop_state_feed());
    const auto state = client->pull_state(nullptr);
    EXPECT_NEAR(state.record.input_voltage.value(), 48.0f, 0.5f);
}

TEST_F(ClientSession, AfterAnotherHostChangesTheFeedsMembersTheStatesAreRightAgainWithNoWrongOneBetween) {
    ASSERT_TRUE(client->command_speed(rpm_t(300.0f), 100ms));
    ASSERT_TRUE(client->configure_state_feed(hertz_t(100.0f), nullptr));
    // On its way to 300 rpm; a duty cycle is 1 at most.
    ASSERT_TRUE(hub->wait_for_reply([&] { return client->get_latest_state().speed.value() > 200.0f; }, 3000ms));
    const uint32_t settled = client->get_latest_state().timestamp;

    // Another host, on a link of its own, adds mcu_temp to the feed. It comes before the duty
    // cycle and the speed: read with the client's members, the speed would be the duty cycle.
    static struct : vorn::PacketSender {
        bool send_packet(const std::byte*, size_t) override { return true; }
    } other_host;  // the handler sends to it until the client's next packet
    auto more = vorn::default_state_upload_mask();
    more.reset(1);
    vorn::testing::bytes_t request = vorn::testing::bytes({243, 0, 0, 0xC8, 0x42});  // 100 Hz
    for (size_t byte = 0; byte < 3; ++byte)
        request.push_back(static_cast<std::byte>((more.to_ulong() >> (8 * byte)) & 0xFF));
    device->on_device([&](vorn_mc_t& mc) { mc.commandsHandler().process_packet(request, &other_host); });

    EXPECT_TRUE(
        hub->wait_for_reply([&] { return std::isfinite(client->get_latest_state().mcu_temp.value()); }, 2000ms));
    EXPECT_EQ(client->get_state_upload_mask(), more);
    size_t checked = 0, wrong = 0;
    float first_wrong = 0.0f;
    for (const auto& entry : client->collected_states()) {
        if (entry.state.timestamp <= settled) continue;
        ++checked;
        if (entry.state.speed.value() > 200.0f && std::abs(entry.state.dutycycle.value()) <= 1.0f) continue;
        if (wrong++ == 0) first_wrong = entry.state.speed.value();
    }
    EXPECT_GT(checked, 0u);
    EXPECT_EQ(wrong, 0u) << "of " << checked << " states; the first shows a speed of " << first_wrong << " rpm";
}

TEST_F(ClientSession, FaultsAreReportedPulledAndKeptInTheHistory) {
    EXPECT_EQ(client->pull_fault_state(100ms), FaultType::NoFault);
    std::atomic<int> reports{0};
    client->set_on_fault_callback([&](FaultType fault) {
        if (fault == FaultType::EEPROMWrite) reports.fetch_add(1);
    });
    // The feed thread reports to the link of the latest packet. A storage
    // fault stays until a reboot.
    device->on_device([](vorn_mc_t& mc) { mc.fault_stop(FaultType::EEPROMWrite); });
    EXPECT_TRUE(hub->wait_for_reply([&] { return reports.load() > 0; }, 500ms));
    EXPECT_EQ(client->get_latest_fault(), FaultType::EEPROMWrite);
    EXPECT_EQ(client->pull_fault_state(100ms), FaultType::EEPROMWrite);
    client->set_on_fault_callback({});
}

TEST_F(ClientSession, TheActuatorMovesToAnotherNodeIdAndKeepsIt) {
    client->set_node_id(live().can_bus_id);
    EXPECT_TRUE(client->push_node_id(7));
    EXPECT_EQ(client->get_node_id(), 7);
    EXPECT_EQ(live().can_bus_id, 7);
    EXPECT_EQ(client->pull_configuration(true, vorn_mc_conf_t::make_vars_mask(&vorn_mc_conf_t::can_bus_id)).can_bus_id,
              7);
    device->on_device([](vorn_mc_t& mc) { EXPECT_EQ(mc.canAdapter().get_node_id(), 7); });
}

TEST_F(ClientSession, AnUpdatePackageIsDownloadedIntoTheUpdateZone) {
    vorn::testing::bytes_t payload(1000);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::byte>(i * 13);
    const vorn::testing::bytes_t package = vorn::testing::make_package(payload, 0x483);  // an H72x
    const auto folder = std::filesystem::temp_directory_path() / "vorn_handler_update_test";
    const std::string path =
        vorn::testing::write_package_file(folder / "vorn_mc-2024.1.0-h725-vorn.v0.6_B_A1.update", package);

    EXPECT_TRUE(client->update_firmware(path, false, false, false));
    device->on_device([&](vorn_mc_t&) {
        const auto zone = vorn::mock::get_flash_sector(2);
        EXPECT_TRUE(std::equal(package.begin(), package.end(), zone.begin()));
        EXPECT_EQ(zone[package.size() + 200], std::byte{0xFF});
    });
    std::filesystem::remove_all(folder);
}

TEST_F(ClientSession, APackageWithAnEmptyPayloadIsDownloadedAndTheImageItCarriesInstalled) {
    // The carried image is for the start of the actuator's application zone.
    std::span<std::byte> app;
    device->on_device([&](vorn_mc_t&) { app = vorn::mock::get_flash_sector(1); });
    const vorn::testing::bytes_t image =
        vorn::testing::make_image(3000, bootlink::app_header_place, 1, reinterpret_cast<uintptr_t>(app.data()));
    const vorn::testing::bytes_t package = vorn::testing::make_package({}, 0x483, image, 1, bootlink::app_header_place);
    const auto folder = std::filesystem::temp_directory_path() / "vorn_handler_empty_payload_test";
    const std::string path =
        vorn::testing::write_package_file(folder / "vorn_mc-2024.1.0-h725-vorn.v0.6_B_A1.update", package);

    // Erased for, sent, and installed on request (BootloaderInstall without restart).
    EXPECT_TRUE(client->update_firmware(path, false, true, false));
    device->on_device([&](vorn_mc_t&) {
        EXPECT_TRUE(std::equal(package.begin(), package.end(), vorn::mock::get_flash_sector(2).begin()));
        EXPECT_TRUE(std::equal(image.begin(), image.end(), app.begin()));
    });
    std::filesystem::remove_all(folder);
}

TEST_F(ClientSession, SamplesAreCollected) {
    const auto samples = client->collect_samples(20, 0);
    ASSERT_EQ(samples.size(), 20u);
    EXPECT_TRUE(std::isfinite(samples.back().phase_voltage_U.value()));
}

// --- through a gateway ---------------------------------------------------------------------------------

// A gateway and one actuator on its bus, in lock-step, as a gateway keeps its actuators
// when it does not pace itself, and the host's waits on the gateway's clock: the set-up
// keeps one time, however busy the machine. The host's heartbeat then counts simulated
// time too, which a host thread that waits for a processor may let run out: the actuator
// does not watch it.
struct gateway_set_up_t {
    gateway_set_up_t() {
        gateway->boot();
        gateway->init_mock_sim(false, &USB);
        actuator->configuration.can_bus_id = 2;
        actuator->configuration.heartbeat_timeout = vorn::millisecond_t(0.0f);
        actuator->set_can_bus_from(*gateway);
        actuator->init(false);
        gateway->sync_with_sim(*actuator);
        const ConnectionType can = ConnectionType::CAN;
        actuator->init_mock_sim(false, &can);
        vorn::register_mock_instance("COM_GATEWAY", gateway, USB);
    }
    ~gateway_set_up_t() {
        vorn::clear_mock_devices();
        actuator->stop_and_log_error();
    }

    std::shared_ptr<vorn::testing::GatewayHarness> gateway = std::make_shared<vorn::testing::GatewayHarness>("gateway");
    std::shared_ptr<LinkedActuator> actuator = std::make_shared<LinkedActuator>("actuator");
};

TEST(ClientThroughGateway, FindsTheActuatorOnTheBusAndTalksToItWrapped) {
    gateway_set_up_t set_up;
    auto hub = std::make_shared<VornSerialHub>("COM_GATEWAY");
    VornClient client(hub);
    ASSERT_TRUE(client.connect());
    EXPECT_FALSE(client.has_direct_vorn_mc_connection());
    EXPECT_EQ(client.get_node_id(), 2);
    EXPECT_EQ(client.get_connected_app_info().app_type(), "vorn_mc");
    // A whole configuration comes back in many frames, wrapped by the gateway.
    const vorn_mc_conf_t pulled = client.pull_configuration(false, {});
    EXPECT_EQ(pulled.can_bus_id, 2);
    EXPECT_TRUE(client.push_max_current(ampere_t(2.5f)));
    EXPECT_FLOAT_EQ(client.pull_max_current().value(), 2.5f);
    EXPECT_TRUE(client.command_current(ampere_t(0.5f), 200ms));
    EXPECT_TRUE(client.release_motor(200ms));
    EXPECT_EQ(client.pull_fault_state(200ms), FaultType::NoFault);
}

TEST(ClientThroughGateway, AConnectRightAfterAnActuatorsResetReturnsOnceItTakesSetpoints) {
    // The actuator drops setpoints unanswered while it starts up (its offset calibration
    // takes some 140 ms): a connect that returned before that end would leave the
    // setpoints that follow to time out.
    gateway_set_up_t set_up;
    auto hub = std::make_shared<VornSerialHub>("COM_GATEWAY");
    VornClient client(hub);
    ASSERT_TRUE(client.connect());
    for (int reset = 0; reset < 3; ++reset) {
        set_up.actuator->stop_and_reset();
        set_up.actuator->run_then_go_on(1ms);
        ASSERT_TRUE(client.connect()) << "reset " << reset;
        EXPECT_NO_THROW(EXPECT_TRUE(client.command_current(ampere_t(0.5f), 100ms))) << "reset " << reset;
        EXPECT_NO_THROW(EXPECT_TRUE(client.release_motor(100ms))) << "reset " << reset;
    }
}

}  // namespace

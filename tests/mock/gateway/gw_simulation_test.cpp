// The simulated gateway and its actuators: the set-up the mock-port registry builds,
// lock-step on one simulated time, the gateway's configuration at every start, adding,
// removing and destroying, and the refusals.
#include "mock/gateway/gw_simulation.hpp"

#include "client/mock_serial_port.hpp"
#include "gateway/app_gateway.hpp"
#include "mc/configuration_utils.hpp"
#include "mc/hwconf/vorn_profiles.hpp"
#include "mc/storage/eeprom.hpp"
#include "mc/storage/eeprom_tables.hpp"
#include "mc/vorn_mc.hpp"
#include "mock/mc/mc_simulation.hpp"
#include "mock/mc/reset.hpp"
#include "tests/mock/sim_fixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using std::chrono::microseconds;
using ::testing::HasSubstr;
using vorn::MCSimulation;
using vorn::VornGatewaySim;
using vorn::testing::message_of;

namespace {

// Drives a simulated gateway and its actuators, each device on a sim thread of its own, and checks
// the set-up they form. Some tests get the set-up from the mock-port registry, the rest build it
// by hand from the helper configurations below. Firmware state is read by a task on the device's
// own thread. For lock-step, subclasses of both devices report from their sampling hook to a
// shared watch; its atomic counters collect violations while the threads run, and the test thread
// asserts on them once the gateway has paused.
constexpr ConnectionType USB = ConnectionType::USB;
constexpr ConnectionType UART = ConnectionType::UART;
constexpr ConnectionType CAN = ConnectionType::CAN;

gw_configuration gateway_configuration(const char* name) {
    gw_configuration conf{};
    // Copies the characters without the terminating zero, so the end of the name is whatever
    // `conf{}` left there; the name must be shorter than the array.
    std::copy_n(name, std::char_traits<char>::length(name), conf.name.data());
    conf.can_bus_id = 1;
    conf.can_baudrate = CAN_Baudrate::_1M;
    return conf;
}

vorn::vorn_mc_conf_t actuator_configuration(const char* name, uint8_t node_id) {
    vorn::vorn_mc_conf_t conf = vorn::get_default_configuration(vorn::VornModel::VORN_K_140, name);
    conf.can_bus_id = node_id;
    // The tests set a speed once and do not renew it, so the model's default heartbeat time-out is
    // replaced by 0.
    conf.heartbeat_timeout = vorn::millisecond_t(0.0f);
    return conf;
}

// Not started here: adding it to a gateway does that. The configuration and the defaults must name
// the same model.
std::shared_ptr<MCSimulation> actuator(const char* name, uint8_t node_id) {
    return std::make_shared<MCSimulation>(actuator_configuration(name, node_id),
                                          vorn::get_defaults(vorn::VornModel::VORN_K_140), std::function<void()>{});
}

// Runs `f` on the device's sim thread, then lets the device run on.
template <class F>
void on_device(vorn::SimulationController& device, F&& f) {
    // The callers' lambdas write to locals by reference, and the callers read those right after,
    // so this has to return only once `f` has run.
    device.run_custom_task("test", std::forward<F>(f), true, true);
    device.resume(false);
}

uint8_t node_id_of(MCSimulation& device) {
    uint8_t id = 0;
    // The expression names no device: the thread it runs on decides whose firmware `vorn_mc` is.
    // Read from the test's thread it would not give this device's id.
    on_device(device, [&] { id = vorn::vorn_mc.canAdapter().get_node_id(); });
    return id;
}

// The lock covers the lookup and the copy of the pointer. An unregistered port throws from `at`; a
// port with another kind of device behind it gives null, which the caller has to check.
std::shared_ptr<VornGatewaySim> registered_gateway(const std::string& port) {
    const auto lock = vorn::make_mock_registry_lock();
    return std::dynamic_pointer_cast<VornGatewaySim>(vorn::get_mock_device_registry().at(port).sim_instance);
}

class RegisteredGateway : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too, so no port of one test is left registered for the next.
    void TearDown() override { vorn::clear_mock_devices(); }
};

}  // namespace

TEST_F(RegisteredGateway, ASpecificationWithTwoActuatorsBootsThemAsNodes2And3OnTheGatewaysBus) {
    // The port's name comes before the `=`, then `model:name` for each device, joined by `+`. The
    // order of the actuators sets their node ids: a1 gets 2, a2 gets 3.
    vorn::register_mock_device("GW_TWO=VORN_GW:gw+VORN_K_140:a1+VORN_T_280:a2", false, USB);
    const auto gateway = registered_gateway("GW_TWO");
    ASSERT_TRUE(gateway);
    EXPECT_EQ(gateway->description(), "vorn_gw: gw + vorn_mc: a1 + vorn_mc: a2");
    EXPECT_EQ(gateway->usb_vid_pid(), "USB VID:PID=F055:F044");
    EXPECT_TRUE(gateway->has_usb());
    EXPECT_TRUE(gateway->has_can());
    EXPECT_FALSE(gateway->has_uart());
    EXPECT_FALSE(gateway->has_serial(UART));
    const auto actuators = gateway->mock_mc_sims();
    ASSERT_EQ(actuators.size(), 2u);
    EXPECT_EQ(node_id_of(*actuators[0]), 2);
    EXPECT_EQ(node_id_of(*actuators[1]), 3);
    for (const auto& a : actuators) {
        EXPECT_TRUE(a->has_can());
        EXPECT_TRUE(a->is_can_plugged());
        EXPECT_TRUE(gateway->is_synced_with(a.get()));
        // Follows from the `false` given at registration: the set-up is not paced to the wall
        // clock.
        EXPECT_FALSE(a->is_tracking_real_time());
    }
    // The gateway's adapter and both actuators' adapters are the bus's nodes.
    EXPECT_EQ(gateway->get_can_bus()->num_connected_nodes(), 3u);
    // Compares the pointers: one bus object shared by all, not two buses that look alike.
    EXPECT_EQ(gateway->get_can_bus(), actuators[1]->get_can_bus());
}

TEST_F(RegisteredGateway, AGatewayForTheCanOrUartLinkIsRefusedAsTheHostReachesItOverUsbOnly) {
    for (const ConnectionType link : {CAN, UART}) {
        EXPECT_THAT(message_of([&] { vorn::register_mock_device("GW_CAN=VORN_GW:gw+VORN_K_140:a1", false, link); }),
                    HasSubstr("GW_CAN: the device gw has no " + std::string(enumatic::to_string(link)) +
                              " link for the host - choose from: USB"));
        // A refused registration must leave nothing behind under the port's name.
        EXPECT_FALSE(vorn::is_mock_port("GW_CAN"));
    }
}

namespace {

// The lock-step invariant, checked by every device at the start of every step
// that moves its time: its partner (the gateway for an actuator, every actuator
// for the gateway) has committed to reach this time, since the step waited for
// it; and no device is ahead of another by more than one step of each (the
// gateway's 1 ms threads; a running actuator steps by control periods of 1/30
// ms).
struct lockstep_watch_t {
    // 1000 us for a gateway step and twice 40 us for actuator steps, each a little above the 33.3
    // us of a control period: 1080 us in all.
    static constexpr microseconds longest_step{1000 + 2 * 40};
    // Slot 0 is the gateway, 1 and 2 the actuators; null until the test fills it in. Atomic, as
    // the test writes the slots while sim threads read them.
    std::array<std::atomic<const vorn::SimulationController*>, 3> devices{};
    std::atomic<int> behind{0};
    std::atomic<int> too_far{0};
    // Shows that checks took place at all: with no steps counted, the two zeros above would prove
    // nothing.
    std::atomic<int64_t> steps{0};
    // Off before the set-up is taken apart: a device whose links are gone runs
    // on alone until it stops.
    std::atomic<bool> watching{true};

    // Runs on the sim thread of `self`, so several threads may be in here at once. Each other
    // device is judged apart: one gateway step can add two to a counter.
    void check(const vorn::SimulationController& self, microseconds now) {
        // A booting actuator sleeps in longer steps (20 ms while its encoder
        // starts): devices are watched once they run.
        if (!watching.load() || std::find(devices.begin(), devices.end(), &self) == devices.end()) return;
        steps.fetch_add(1);
        const bool self_is_gateway = &self == devices[0].load();
        for (size_t i = 0; i < devices.size(); ++i) {
            const vorn::SimulationController* other = devices[i].load();
            if (other == nullptr || other == &self) continue;
            // The two actuators are not each other's partners: they are bound through the gateway,
            // so between them only the distance is checked.
            const bool partner = self_is_gateway || i == 0;
            if (partner && other->committed_time() < now) behind.fetch_add(1);
            const microseconds t = other->simulated_time();
            // At `now` = 5000 us the other device may stand anywhere from 3920 to 6080 us, both
            // ends included. Both directions count, as its thread may have moved on or still be on
            // its way.
            if (t > now + longest_step || t < now - longest_step) too_far.fetch_add(1);
        }
    }
};

class WatchedGateway : public VornGatewaySim {
public:
    // The 0 is the number of actuators to start with: a gateway given its own configuration takes
    // them later, through `add_vorn_mc_sim`.
    WatchedGateway(const gw_configuration& conf, lockstep_watch_t& watch)
        : VornGatewaySim("gw", 0, &conf), watch_(watch) {}
    // The sim threads call `take_sample`, which uses `watch_`. They have to end here, while this
    // part of the object still exists; in the base's destructor it would be gone.
    ~WatchedGateway() override {
        for (const auto& a : mock_mc_sims())
            a->stop_and_log_error();
        stop_and_log_error();
    }
    void take_sample(microseconds now) override { watch_.check(*this, now); }

private:
    // Not owned: the watch must outlive every device that reports to it.
    lockstep_watch_t& watch_;
};

class WatchedActuator : public MCSimulation {
public:
    WatchedActuator(const char* name, uint8_t node_id, lockstep_watch_t& watch)
        : MCSimulation(actuator_configuration(name, node_id), vorn::get_defaults(vorn::VornModel::VORN_K_140), {}),
          watch_(watch) {}
    // Stops its own thread for the same reason as the gateway, whoever lets go of the actuator
    // last.
    ~WatchedActuator() override { stop_and_log_error(); }
    void take_sample(microseconds now) override {
        // The actuator's own sampling still takes place; the check is added to it.
        MCSimulation::take_sample(now);
        watch_.check(*this, now);
    }

private:
    lockstep_watch_t& watch_;
};

}  // namespace

TEST(GatewayLockStep, EveryDeviceOfTheSetUpStaysWithinOneStepOfTheOthers) {
    // Declared before the devices, so it is destroyed after them.
    lockstep_watch_t watch;
    const gw_configuration conf = gateway_configuration("gw");
    auto gateway = std::make_unique<WatchedGateway>(conf, watch);
    auto a1 = std::make_shared<WatchedActuator>("a1", 2, watch);
    auto a2 = std::make_shared<WatchedActuator>("a2", 3, watch);
    gateway->init_mock_sim(false, &USB);
    gateway->plug_can();
    // Entered once the gateway has started, and each actuator once it has been added, so the
    // longer steps of a start-up are not judged.
    watch.devices[0] = gateway.get();
    gateway->add_vorn_mc_sim(a1, true);
    watch.devices[1] = a1.get();
    gateway->add_vorn_mc_sim(a2, true);
    watch.devices[2] = a2.get();
    a1->set_speed(rpm_t(200.0f));
    // 200 ms at 30 periods each make 6000 steps per actuator, 12000 for both; the gateway's own
    // steps come on top.
    gateway->run(200ms);
    watch.watching = false;
    // About 30 control periods per millisecond on each actuator.
    EXPECT_GT(watch.steps.load(), 2 * 200 * 30);
    EXPECT_EQ(watch.behind.load(), 0);
    EXPECT_EQ(watch.too_far.load(), 0);
    // The gateway paused; its actuators catch up with it and wait there.
    for (const auto* a : {a1.get(), a2.get()}) {
        // Durations are signed, so one comparison would pass for any lag in the other direction.
        // The two together bound the distance.
        EXPECT_LE(gateway->simulated_time() - a->simulated_time(), lockstep_watch_t::longest_step);
        EXPECT_LE(a->simulated_time() - gateway->simulated_time(), lockstep_watch_t::longest_step);
    }
}

namespace {

// Waits, in real time, until `device` has run `ahead` past `mark` on its own.
void wait_until_past(const vorn::SimulationController& device, microseconds mark, microseconds ahead) {
    // On time-out the wait just ends without an error; a device that did not get far enough has to
    // show in the caller's checks.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (device.simulated_time() < mark + ahead && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
}

}  // namespace

TEST(GatewayLockStep, AGatewayOrAnActuatorResetAndStartedAgainRejoinsTheSetUpsTime) {
    lockstep_watch_t watch;
    const gw_configuration conf = gateway_configuration("gw");
    auto gateway = std::make_unique<WatchedGateway>(conf, watch);
    auto a1 = std::make_shared<WatchedActuator>("a1", 2, watch);
    auto a2 = std::make_shared<WatchedActuator>("a2", 3, watch);
    gateway->init_mock_sim(false, &USB);
    gateway->plug_can();
    gateway->add_vorn_mc_sim(a1, true);
    gateway->add_vorn_mc_sim(a2, true);
    watch.devices[0] = gateway.get();
    watch.devices[1] = a1.get();
    watch.devices[2] = a2.get();
    a1->set_speed(rpm_t(200.0f));

    // Watched while all run; a restart's start-up takes longer steps.
    const auto run_watched = [&] {
        watch.watching = true;
        // The counter runs on through the whole test, so each phase compares with its value at the
        // start: more than 2 * 50 * 30 = 3000 new steps.
        const int64_t steps = watch.steps.load();
        gateway->run(50ms);
        watch.watching = false;
        EXPECT_GT(watch.steps.load() - steps, 2 * 50 * 30);
        EXPECT_EQ(watch.behind.load(), 0);
        EXPECT_EQ(watch.too_far.load(), 0);
        for (const auto* a : {a1.get(), a2.get()}) {
            EXPECT_TRUE(gateway->is_synced_with(a)) << a->name;
            EXPECT_LE(gateway->simulated_time() - a->simulated_time(), lockstep_watch_t::longest_step) << a->name;
            EXPECT_LE(a->simulated_time() - gateway->simulated_time(), lockstep_watch_t::longest_step) << a->name;
        }
    };
    run_watched();

    // The gateway goes; its actuators run on alone, far ahead of a fresh start.
    const microseconds gateway_stopped = gateway->simulated_time();
    // The stop has to come first: a reset of a device not yet stopped is refused.
    gateway->stop();
    gateway->reset();
    wait_until_past(*a1, gateway_stopped, 200ms);
    gateway->init_mock_sim(false, nullptr);
    // The restarted gateway takes up the time its actuators have reached instead of beginning at
    // 0. Stopped at 80 ms, say, it must come back at 280 ms or later.
    EXPECT_GE(gateway->simulated_time(), gateway_stopped + 200ms);
    run_watched();

    // An actuator goes; the others run on.
    const microseconds actuator_stopped = a1->simulated_time();
    // `run_watched` leaves the gateway paused; it has to run again, or its clock would not pass
    // the mark waited for below.
    gateway->resume(true);
    a1->stop();
    a1->reset();
    wait_until_past(*gateway, actuator_stopped, 200ms);
    a1->init_mock_sim(false, nullptr);
    // No link is named at this start, yet the actuator is back on the bus as before its reset.
    EXPECT_TRUE(a1->is_can_plugged());
    EXPECT_EQ(gateway->get_can_bus()->num_connected_nodes(), 3u);
    run_watched();
}

TEST(GatewaySimulation, DestroyingTheGatewayUnplugsAndStopsItsActuatorsFirst) {
    const gw_configuration conf = gateway_configuration("gw");
    auto gateway = std::make_unique<VornGatewaySim>("gw", 0, &conf);
    gateway->init_mock_sim(false, &USB);
    // The test keeps a share of the actuator, so it can be looked at after the gateway is gone.
    auto a1 = gateway->add_vorn_mc_sim(actuator("a1", 2), true);
    // A second link beside CAN, to see below that neither is plugged again.
    a1->plug(USB);
    a1->set_speed(rpm_t(100.0f));
    gateway->run(50ms);
    // Holds the bus beyond the gateway's life, so its nodes can still be counted.
    const auto bus = gateway->get_can_bus();
    ::testing::internal::CaptureStderr();
    gateway.reset();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(a1->is_running());
    EXPECT_FALSE(a1->is_can_plugged());
    // Both adapters, the gateway's and the actuator's, have left the bus.
    EXPECT_EQ(bus->num_connected_nodes(), 0u);
    // Held on and started again, it plugs none of the set-up's links back.
    a1->reset();
    a1->run_until_init_done();
    for (const ConnectionType link : {USB, UART, CAN})
        EXPECT_FALSE(a1->is_plugged(link)) << static_cast<int>(link);
    EXPECT_EQ(bus->num_connected_nodes(), 0u);
}

TEST(GatewaySimulation, RemovingStopsTheFirstActuatorOfThatNameOnly) {
    const gw_configuration conf = gateway_configuration("gw");
    VornGatewaySim gateway("gw", 0, &conf);
    gateway.init_mock_sim(false, &USB);
    auto first = gateway.add_vorn_mc_sim(actuator("a", 2), true);
    // Same name, other node id, and `false`: it is started but not plugged to the bus.
    auto second = gateway.add_vorn_mc_sim(actuator("a", 3), false);
    EXPECT_FALSE(second->is_can_plugged());
    EXPECT_TRUE(second->is_running());
    // The gateway and the first actuator; the second is not a node.
    EXPECT_EQ(gateway.get_can_bus()->num_connected_nodes(), 2u);
    EXPECT_EQ(message_of([&] { gateway.remove_vorn_mc("b"); }), "no vorn_mc with name b");
    gateway.remove_vorn_mc("a");
    EXPECT_FALSE(first->is_running());
    EXPECT_FALSE(gateway.is_synced_with(first.get()));
    ASSERT_EQ(gateway.mock_mc_sims().size(), 1u);
    EXPECT_EQ(gateway.mock_mc_sims()[0], second);
    // Down from 2 to 1: the gateway alone, as the remaining actuator was not plugged.
    EXPECT_EQ(gateway.get_can_bus()->num_connected_nodes(), 1u);
    EXPECT_EQ(gateway.description(), "vorn_gw: gw + vorn_mc: a");
    // Out of the set-up for good: started again, it keeps its own time.
    first->reset();
    first->init(false);
    EXPECT_FALSE(gateway.is_synced_with(first.get()));
    // A member would have joined at the gateway's time, which is past 0 by now.
    EXPECT_EQ(first->simulated_time(), 0us);
}

TEST(GatewaySimulation, ItsOwnConfigurationIsWrittenAgainAtEveryStart) {
    const gw_configuration conf = gateway_configuration("gw");
    VornGatewaySim gateway("gw", 0, &conf);
    EXPECT_EQ(message_of([&] { gateway.get_app_gateway(); }), "init is not done");
    gateway.init_mock_sim(false, &USB);
    // The firmware stores a new bit rate, then reboots.
    const std::vector<std::byte> set_rate{std::byte{5}, std::byte{static_cast<int>(CAN_Baudrate::_500K)}};
    // Two bytes: the command, then the new rate as its enum value.
    gateway.send_to_vorn_USB(set_rate, true);
    gateway.run(10ms);
    CAN_Baudrate stored{};
    on_device(gateway, [&] {
        gw_configuration read{};
        eeprom::read_obj(read, eeprom::stored_record_vaddr);
        stored = read.can_baudrate;
    });
    // Without this check the last one would also pass if the command had not been stored at all.
    EXPECT_EQ(stored, CAN_Baudrate::_500K);
    gateway.inject_custom_task_ll([] { NVIC_SystemReset(); }, vorn::SimulationController::run_now_value);
    // The reset runs on the sim thread; the configuration is read only after the reboot has been
    // counted.
    gateway.wait_num_reboots(1);
    CAN_Baudrate running{};
    on_device(gateway, [&] { running = vorn::gateway::appGateway->configuration().can_baudrate; });
    // The start wrote the constructor's configuration, with 1M, over the stored 500K.
    EXPECT_EQ(running, CAN_Baudrate::_1M);
}

TEST(GatewaySimulation, RefusalsNameWhatIsMissing) {
    const gw_configuration conf = gateway_configuration("gw");
    // The same call with 0 actuators is accepted on the next line.
    EXPECT_THAT(message_of([&] { VornGatewaySim("gw", 1, &conf); }), HasSubstr("starts without actuators"));
    VornGatewaySim gateway("gw", 0, &conf);
    EXPECT_EQ(gateway.description(), "vorn_gw: gw");
    gateway.init_mock_sim(false, &UART);
    EXPECT_TRUE(gateway.is_uart_plugged());
    // UART is plugged and USB is not: a UART link alone does not count as a serial connection
    // here.
    EXPECT_EQ(message_of([&] { gateway.wait_messages_processed(); }), "no serial connection found");
    EXPECT_THAT(message_of([&] { gateway.reset(); }), HasSubstr("stop it before reset"));
    gateway.stop();
    gateway.reset();
    EXPECT_TRUE(gateway.in_uninitialized_flash_state());
    // A reset takes the gateway back to before its first start, so the application is refused
    // again until the next init.
    EXPECT_EQ(message_of([&] { gateway.get_app_gateway(); }), "init is not done");
}

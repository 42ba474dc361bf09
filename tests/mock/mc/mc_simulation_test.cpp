// The simulated actuator: the complete firmware on its plant, in simulated time.
// Start-up from the stored configuration, host commands that reach the firmware as
// tasks, samples and sampled faults, reboots, configuration, the life cycle and the
// refusals.
#include "mock/mc/mc_simulation.hpp"

#include "mc/configuration_utils.hpp"
#include "mc/hwconf/vorn_profiles.hpp"
#include "mc/vorn_mc.hpp"
#include "mock/firmware.hpp"
#include "tests/mock/sim_fixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vorn::FaultType;
using vorn::MCSimulation;
using vorn::testing::lines_of;
using vorn::testing::message_of;

namespace {

// init_mock_sim takes the link by address, so this is a named object that lives as long as the
// process, not a literal at the call.
constexpr ConnectionType CAN = ConnectionType::CAN;

// Widens the integer count before dividing, so fractions survive: 140,000 us gives 0.14, where an
// integer division would give 0.
double seconds(std::chrono::microseconds t) { return static_cast<double>(t.count()) / 1e6; }

// A K-140 on its model's defaults, without the host heartbeat (no host sends one).
vorn::vorn_mc_conf_t quiet_configuration() {
    // Returned by value, so a test may alter its own copy without touching another test's.
    vorn::vorn_mc_conf_t conf = vorn::get_default_configuration(vorn::VornModel::VORN_K_140, "a1");
    conf.heartbeat_timeout = vorn::millisecond_t(0.0f);
    return conf;
}

// The device is built but not started here. A test that wants another load or start state changes
// initial_sim_state first and then calls boot(), because the plant is built by the start. Commands
// given after boot() take effect in the next run().
class Actuator : public ::testing::Test {
protected:
    // The empty third argument stands for no entry of the test's own, so the firmware's entry
    // runs.
    Actuator() : device(quiet_configuration(), vorn::get_defaults(vorn::VornModel::VORN_K_140), {}) {
        // A load with little friction, so that the speed loop settles within
        // the test's second.
        device.initial_sim_state.environment.friction = vorn::newton_meter_per_rpm_t(1e-5f);
    }

    // Runs simulated time until the firmware has finished its start-up and leaves the device
    // started. The ASSERT returns from boot() itself, not from the calling test.
    void boot() {
        device.run_until_init_done();
        ASSERT_TRUE(device.is_running());
    }
    // Valid after a start: before the first one and after reset() the model pointer is null. It is
    // looked up anew on each call, so no test holds a reference across a rebuilt plant.
    vorn::motor_model_t& plant() { return *device.get_motor_model(); }

    MCSimulation device;
};

}  // namespace

TEST(ActuatorSimulation, ADeviceBuiltFromItsModelStartsFromThatConfigurationOnBlankFlash) {
    MCSimulation device("a1", vorn::VornModel::VORN_K_140);
    EXPECT_EQ(device.description(), "vorn_mc: a1");
    EXPECT_EQ(device.usb_vid_pid(), "USB VID:PID=F055:F033");
    EXPECT_FALSE(device.has_usb());
    // Before the first start there is neither a plant nor a firmware object, and both getters
    // answer with an exception that says so instead of a null reference.
    EXPECT_EQ(message_of([&] { device.get_env_input(); }), "motor model is not set - was the simulation started?");
    EXPECT_EQ(message_of([&] { device.get_latest_state(); }), "vorn_mc is not set - was the simulation started?");
    EXPECT_TRUE(device.in_uninitialized_flash_state());

    // The start turns blank flash into a stored configuration, which is why the flash flag is true
    // above and false below. By the figures below it takes 20 ms + 4000 / 30,000 s = 153 ms,
    // inside the accepted 120 to 160 ms.
    device.run_until_init_done();
    // The encoder's 20 ms of configuration, then 4000 control periods of
    // offset calibration at 30 kHz.
    EXPECT_NEAR(seconds(device.simulated_time()), 0.14, 0.02);
    EXPECT_FALSE(device.in_uninitialized_flash_state());
    EXPECT_TRUE(device.has_usb());
    EXPECT_TRUE(device.has_can());
    const vorn::vorn_mc_conf_t expected = vorn::get_default_configuration(vorn::VornModel::VORN_K_140);
    const vorn::vorn_mc_conf_t& live = device.get_mc_configuration();
    // The name "a1" labels the simulation alone: a configuration made from the model carries an
    // empty name, just as `expected` does, which is built without one.
    EXPECT_EQ(live.vorn_name[0], '\0');
    EXPECT_EQ(live.gear_ratio, expected.gear_ratio);
    EXPECT_EQ(live.phase_current_max.value(), expected.phase_current_max.value());
    EXPECT_EQ(device.get_vorn_mc()->get_fault(), FaultType::NoFault);
    EXPECT_FLOAT_EQ(device.get_env_input().v_supply.value(), 48.0f);
    // The lookup concerns the calling thread. A started device does not give the test's own thread
    // a handle, so the call throws here.
    EXPECT_EQ(message_of([] { MCSimulation::get_tls_sim_handle(); }), "instance ptr not initialized");
}

namespace {

// What a constructor gives the simulation: its name, the plant's motor and
// initial state, a configuration for blank flash or none, its own entry or
// the firmware's.
struct constructor_case {
    // Doubles as the suffix of the generated test's name, so it must be unique and hold just
    // letters, digits or underscores.
    const char* label;
    // Builds the device under test. The entry passed in raises a flag in the test; cases that
    // exercise a constructor without an entry ignore it.
    std::function<std::unique_ptr<MCSimulation>(const std::function<void()>& entry)> make;
    // The expected device name: the configuration's own where one is given, "vorn_mc" for hardware
    // or physics alone, empty for an entry alone.
    std::string name;
    bool given_hardware;
    bool given_physics;
    bool given_configuration;
    // Also decides how the test runs the device: an own entry returns at once, the firmware's
    // entry is run until its start-up is done.
    bool given_entry;
};

// GoogleTest finds this overload by the argument's type and prints the label in a failure message
// instead of the raw bytes of the struct.
void PrintTo(const constructor_case& c, std::ostream* os) { *os << c.label; }

// Another model than the K-140 of named_configuration(), so hardware taken from the argument
// cannot be confused with that of the configuration's model.
vorn::motor_hw_params_t given_hardware() { return vorn::get_defaults(vorn::VornModel::VORN_T_280); }

// Both values differ from a default-constructed state, so the test can tell a state that was
// passed on from one that was dropped.
vorn::initial_state_t given_physics() {
    vorn::initial_state_t physics;
    physics.init_pos = degree_t(30.0f);
    physics.init_temp = vorn::celsius_t(35.0f);
    return physics;
}

vorn::vorn_mc_conf_t named_configuration() {
    vorn::vorn_mc_conf_t conf = vorn::get_default_configuration(vorn::VornModel::VORN_K_140, "from-conf");
    conf.heartbeat_timeout = vorn::millisecond_t(0.0f);
    return conf;
}

class Constructors : public ::testing::TestWithParam<constructor_case> {};

}  // namespace

TEST_P(Constructors, EachTakesItsInputsAndDefaultsTheRest) {
    const constructor_case& c = GetParam();
    // Declared before the device and so destroyed after it: the entry holds a reference to this
    // flag for as long as the device exists. It is atomic in case the entry runs on another thread
    // than the test.
    std::atomic<bool> entered{false};
    const auto device = c.make([&entered] { entered = true; });
    EXPECT_EQ(device->name, c.name);
    // Two comparisons for each input: the first shows that the given value arrived, the second
    // that an omitted one stayed at its default. With one alone, a third value could slip through
    // where nothing was given.
    EXPECT_EQ(device->initial_sim_state.hardware == given_hardware(), c.given_hardware);
    EXPECT_EQ(device->initial_sim_state.hardware == vorn::motor_hw_params_t{}, !c.given_hardware);
    EXPECT_EQ(device->initial_sim_state.physics == given_physics(), c.given_physics);
    EXPECT_EQ(device->initial_sim_state.physics == vorn::initial_state_t{}, !c.given_physics);
    EXPECT_TRUE(device->initial_sim_state.environment == vorn::env_state_t{});
    EXPECT_FALSE(device->initial_sim_state.had_watchdog_reset);
    if (c.given_configuration) {
        EXPECT_EQ(device->get_mc_configuration().vorn_name, named_configuration().vorn_name);
    } else {
        EXPECT_THAT(message_of([&] { device->get_mc_configuration(); }), HasSubstr("built without one"));
    }
    if (c.given_entry) {
        // This entry only sets the flag and returns, so run() comes back with the device no longer
        // running. Waiting for the firmware's start-up would make no sense here, as no firmware
        // was entered.
        device->run();
        EXPECT_TRUE(entered.load());
        EXPECT_FALSE(device->is_running());
    } else {
        device->run_until_init_done();
        EXPECT_TRUE(device->has_usb()) << "the firmware's own entry runs";
    }
    // The plant can still be read after an entry has returned, so this holds for both branches:
    // the rotor stands where the physics put it, or at 0.
    EXPECT_NEAR(device->get_motor_model()->get_motor_pos().value(), c.given_physics ? 30.0f : 0.0f, 1e-4f);
}

// Each line is one constructor overload. The booleans follow the order of the fields: hardware,
// physics, configuration, entry.
INSTANTIATE_TEST_SUITE_P(
    Actuator, Constructors,
    ::testing::Values(
        constructor_case{"Entry", [](const auto& entry) { return std::make_unique<MCSimulation>(entry); }, "", false,
                         false, false, true},
        constructor_case{"Hardware", [](const auto&) { return std::make_unique<MCSimulation>(given_hardware()); },
                         "vorn_mc", true, false, false, false},
        constructor_case{"Physics", [](const auto&) { return std::make_unique<MCSimulation>(given_physics()); },
                         "vorn_mc", false, true, false, false},
        constructor_case{"ConfigurationEntry",
                         [](const auto& entry) { return std::make_unique<MCSimulation>(named_configuration(), entry); },
                         "from-conf", false, false, true, true},
        constructor_case{"ConfigurationPhysicsEntry",
                         [](const auto& entry) {
                             return std::make_unique<MCSimulation>(named_configuration(), given_physics(), entry);
                         },
                         "from-conf", false, true, true, true},
        constructor_case{"ConfigurationHardwareEntry",
                         [](const auto& entry) {
                             return std::make_unique<MCSimulation>(named_configuration(), given_hardware(), entry);
                         },
                         "from-conf", true, false, true, true},
        constructor_case{"ConfigurationHardwarePhysicsEntry",
                         [](const auto& entry) {
                             return std::make_unique<MCSimulation>(named_configuration(), given_hardware(),
                                                                   given_physics(), entry);
                         },
                         "from-conf", true, true, true, true},
        constructor_case{"ConfigurationHardwareEmptyEntry",
                         [](const auto&) {
                             // An empty function is passed where an entry could stand and must
                             // count as none, hence the final false: the firmware's own entry has
                             // to run.
                             return std::make_unique<MCSimulation>(named_configuration(), given_hardware(),
                                                                   std::function<void()>{});
                         },
                         "from-conf", true, false, true, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ActuatorSimulation, AModelWithoutAMotorIsRefused) {
    // The object is a temporary that is never started, so the refusal must come from the
    // constructor itself.
    EXPECT_THAT(message_of([] { MCSimulation("gw", vorn::VornModel::VORN_GW); }), HasSubstr("Unknown motor type for"));
}

TEST_F(Actuator, ACurrentCommandDrivesThePlantWithTheMotorsTorqueConstant) {
    // The default load: its friction keeps the rotor slow, where the
    // controller's frame is the rotor's.
    device.initial_sim_state.environment = vorn::env_state_t{};
    // The environment is replaced before this call because the start builds the plant from
    // initial_sim_state.
    boot();
    device.set_current(ampere_t(1.0f), ampere_t(0.0f));
    device.run(50ms);
    // T = 3/2 pp psi iq of the plant's own motor: a wrong pole-pair count, a
    // flux in the wrong unit or a flipped sign misses by far.
    const vorn::motor_hw_params_t& hw = device.initial_sim_state.hardware;
    // The parameter is held in thousandths of the unit the torque formula needs; without the
    // factor the expected torque would be 1000 times too large.
    const double psi = hw.flux_linkage.value() * 1e-3;
    // The trailing 1.0 is the commanded q current in amperes, so a different command above needs a
    // different factor here.
    const double expected = 1.5 * hw.pole_pairs * psi * 1.0;
    EXPECT_NEAR(plant().torque, expected, 0.05 * expected);
    EXPECT_NEAR(plant().iq, 1.0, 0.05);
    EXPECT_GT(plant().get_output_shaft_speed().value(), 0.0f);
    // Like the other commands, the release needs simulated time to reach the firmware, hence the
    // run before the check. is_running() of the firmware object tells whether the motor is being
    // driven; the device itself stays started.
    device.release_motor();
    device.run(20ms);
    EXPECT_FALSE(device.get_vorn_mc()->is_running());
}

namespace {

// 1 A of q current for 50 ms gives the plant the torque of its motor's own
// constant and turns it forwards: the actuator drives its motor normally.
void expect_a_current_drives_the_plant(MCSimulation& device) {
    // Needs a started device whose rotor is at rest or nearly so: a rotor still turning backwards
    // could fail the speed check after 50 ms. The expected torque comes from the plant's own
    // parameters, so the helper fits whichever motor the device was built with.
    device.set_current(ampere_t(1.0f), ampere_t(0.0f));
    device.run(50ms);
    const vorn::motor_model_t& plant = *device.get_motor_model();
    const vorn::motor_hw_params_t& hw = plant.get_hw_params();
    const double expected = 1.5 * hw.pole_pairs * hw.flux_linkage.value() * 1e-3;
    EXPECT_NEAR(plant.iq, 1.0, 0.05);
    EXPECT_NEAR(plant.torque, expected, 0.05 * expected);
    EXPECT_GT(plant.get_output_shaft_speed().value(), 0.0f);
}

// A command that must throw in the caller, and the exact text it must throw with: the function,
// the parameter, the value and its unit.
struct setpoint_case {
    std::function<void(MCSimulation&)> command;
    std::string message;
};

}  // namespace

TEST_F(Actuator, SetpointsThatAreNoNumberAreRefusedAndTheNextOnesStillDriveTheMotor) {
    // The default load replaces the fixture's low friction for the torque check at the end, which
    // wants a slow rotor.
    device.initial_sim_state.environment = vorn::env_state_t{};
    boot();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // For the current, one case spoils q and the other d while the remaining axis stays finite, so
    // a check of just one axis would show.
    const std::vector<setpoint_case> cases{
        {[&](MCSimulation& d) { d.set_current(ampere_t(nan), ampere_t(0.0f)); },
         "set_current: q must be a finite number, not nan A"},
        {[&](MCSimulation& d) { d.set_current(ampere_t(1.0f), ampere_t(-inf)); },
         "set_current: d must be a finite number, not -inf A"},
        {[&](MCSimulation& d) { d.set_dutycycle(dutycycle_t(nan)); },
         "set_dutycycle: duty must be a finite number, not nan duty"},
        {[&](MCSimulation& d) { d.set_speed(rpm_t(inf)); }, "set_speed: speed must be a finite number, not inf rpm"},
        {[&](MCSimulation& d) { d.set_position(degree_t(nan)); },
         "set_position: position must be a finite number, not nan deg"},
    };
    // Each command is issued twice, once for the exception's type and once for its text. That
    // changes nothing, as a refused command leaves no task behind.
    for (const setpoint_case& c : cases) {
        EXPECT_THROW(c.command(device), std::invalid_argument) << c.message;
        EXPECT_EQ(message_of([&] { c.command(device); }), c.message);
    }
    // Gives a wrongly queued command time to reach the firmware. Checked without this run, the
    // motor would be idle in either case.
    device.run(10ms);
    EXPECT_FALSE(device.get_vorn_mc()->is_running()) << "nothing reached the firmware";
    expect_a_current_drives_the_plant(device);
}

namespace {

// `spoil` edits the environment of the running plant in place, past the checks a host would meet.
struct environment_case {
    const char* label;
    std::function<void(vorn::env_state_t&)> spoil;
};

}  // namespace

TEST(ActuatorSimulation, AnEnvironmentTheModelCannotFollowHoldsTheRotorAtRestUntilSaneValuesReturn) {
    // Written behind the checks of the Python records: the model's own guard.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<environment_case> cases{
        {"no supply voltage", [&](auto& env) { env.v_supply = vorn::volt_t(nan); }},
        {"no inertia", [](auto& env) { env.inertia = vorn::gram_cm2_t(0.0f); }},
        {"no brake torque", [&](auto& env) { env.brake_torque = newton_meter_t(nan); }},
        {"a friction that drives", [](auto& env) { env.friction = vorn::newton_meter_per_rpm_t(-1.0f); }},
        {"a load far beyond the motor", [](auto& env) { env.external_load = newton_meter_t(1e6f); }},
    };
    for (const environment_case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh device for each case, so the recovery count starts at 0 and no case inherits the
        // rotor of the one before.
        MCSimulation device(quiet_configuration(), vorn::get_defaults(vorn::VornModel::VORN_K_140), {});
        device.run_until_init_done();
        device.set_current(ampere_t(1.0f), ampere_t(0.0f));
        device.run(20ms);
        // A copy, not a reference: the next line changes the live environment, and these values
        // are needed to restore it afterwards.
        const vorn::env_state_t sane = device.get_env_input();
        c.spoil(device.get_env_input());
        ::testing::internal::CaptureStdout();
        device.run(50ms);
        const std::vector<std::string> lines = lines_of(::testing::internal::GetCapturedStdout());
        const vorn::motor_model_t& plant = *device.get_motor_model();
        // The count may be well above 1, since a model that is still spoiled after a recovery runs
        // away again; the exact number depends on the case.
        EXPECT_GT(device.plant_recoveries(), 0u);
        EXPECT_TRUE(std::isfinite(plant.motor_speed) && std::isfinite(plant.motor_pos) && std::isfinite(plant.iq));
        // Where the last runaway left the rotor depends on the whole run; the
        // recovery keeps it within 2^23 electrical degrees.
        const float resolved = 8388608.0f / static_cast<float>(plant.get_hw_params().pole_pairs);
        // The bound is in mechanical degrees. Ten pole pairs, for example, would allow 8,388,608 /
        // 10, about 838,861 degrees. Below 2^23 neighbouring floats are at most half a unit apart,
        // so the electrical angle still has meaning.
        EXPECT_LE(std::fabs(plant.get_motor_pos().value()), resolved) << "an angle a float resolves";
        // One warning, however many steps it held the rotor.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) { return line.find("WARNING") != std::string::npos; }),
                  1);
        // The sane values return first, then the current commanded before the disturbance is
        // released and given 10 ms to end. The final check then starts from an idle motor and
        // proves that a new command works without a restart.
        device.get_env_input() = sane;
        device.release_motor();
        device.run(10ms);
        expect_a_current_drives_the_plant(device);
    }
}

TEST(ActuatorSimulation, AStartStateTheModelCannotFollowIsRefusedByTheStartThatBuildsThePlant) {
    MCSimulation device(quiet_configuration(), vorn::get_defaults(vorn::VornModel::VORN_K_140), {});
    // Spoiled after construction, so the error can surface no earlier than the start, which reads
    // this state.
    device.initial_sim_state.hardware.ld = vorn::microhenry_t(0.0f);
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(device.run_until_init_done(), std::invalid_argument);
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(device.is_running());
    EXPECT_EQ(device.get_motor_model(), nullptr);
    // The error of the failed start is kept, and stop() throws it again with the same text.
    EXPECT_EQ(message_of([&] { device.stop(); }), "initial_sim_state.hardware.ld must be above 0, not 0 uH");
    device.initial_sim_state.hardware.ld = vorn::get_defaults(vorn::VornModel::VORN_K_140).ld;
    // Mending the value is not enough by itself: the failed start is cleared by reset(), after
    // which the device starts normally.
    device.reset();
    device.run_until_init_done();
    EXPECT_TRUE(device.has_usb());
}

TEST(ActuatorSimulation, ARotorStartedFasterThanTheModelFollowsIsBroughtToRestAndThenDriven) {
    MCSimulation device(quiet_configuration(), vorn::get_defaults(vorn::VornModel::VORN_K_140), {});
    device.initial_sim_state.physics.init_speed = rpm_t(1e9f);
    ::testing::internal::CaptureStdout();
    device.run_until_init_done();
    ::testing::internal::GetCapturedStdout();
    // Exactly one recovery: unlike a spoiled environment, a bad start speed is gone once the rotor
    // has been brought to rest.
    EXPECT_EQ(device.plant_recoveries(), 1u);
    expect_a_current_drives_the_plant(device);
}

TEST_F(Actuator, ACommandOnAPausedDeviceWaitsForTheNextRunThenHoldsItsSpeed) {
    boot();
    device.set_speed(rpm_t(300.0f));
    // The command is queued, not executed: simulated time stands still between runs, so the
    // firmware has not seen it yet.
    EXPECT_FALSE(device.get_vorn_mc()->is_running());
    device.run(1s);
    EXPECT_NEAR(plant().get_output_shaft_speed().value(), 300.0f, 3.0f);
    // Asks the firmware for a fresh state rather than reading the last one received. The reported
    // speed is an estimate and gets a wider margin than the plant's own.
    const vorn::feed_state_t& feed = device.refresh_latest_state();
    EXPECT_NEAR(feed.speed.value(), 300.0f, 5.0f);
    EXPECT_TRUE(device.is_paused());
}

TEST_F(Actuator, APositionCommandTurnsTheOutputShaftThere) {
    boot();
    device.set_position(degree_t(90.0f));
    device.run(1500ms);
    // Position and speed are checked together: a shaft that is merely passing 90 degrees at this
    // moment would meet the first check but not the second.
    EXPECT_NEAR(plant().get_output_shaft_pos().value(), 90.0f, 1.0f);
    EXPECT_NEAR(plant().get_output_shaft_speed().value(), 0.0f, 2.0f);
}

TEST_F(Actuator, SamplesFollowThePwmPeriodsAndStopAfterTheirCount) {
    boot();
    device.start_sampling(3);
    EXPECT_EQ(device.get_remaining_samples(), 3);
    device.run(10ms);
    // An ASSERT, because the reads of elements 0 and 2 below rely on the size.
    ASSERT_EQ(device.get_samples().size(), 3u);
    EXPECT_EQ(device.get_remaining_samples(), 0);
    EXPECT_EQ(device.get_sampled_currents().size(), 3u);
    // One sample per control period of 1 / 30 kHz: the timer marks them.
    const float t0 = std::get<0>(device.get_samples()[0]).value();
    const float t2 = std::get<0>(device.get_samples()[2]).value();
    // Samples 0 and 2 lie two periods apart, 66.7 us. The margin of 2 us is far below one period,
    // so a skipped or doubled sample fails.
    EXPECT_NEAR(t2 - t0, 2.0f / 30000.0f, 2e-6f);

    // A count of 0 means sampling without end, and the remaining count shows that as -1. A
    // finished count shows 0 instead.
    device.start_sampling(0);
    device.run(10ms);
    EXPECT_EQ(device.get_remaining_samples(), -1);
    // A new start of sampling keeps the earlier samples: the 3 from above plus 10 ms at 30 kHz,
    // which is 300 more.
    EXPECT_NEAR(static_cast<double>(device.get_samples().size()), 3 + 300, 2);
    EXPECT_EQ(device.get_sampled_currents().size(), device.get_samples().size());
    device.stop_sampling();
    device.clear_samples();
    EXPECT_EQ(device.get_samples().size(), 0u);
    // The currents are kept apart from the samples: clear_samples() empties the one and leaves the
    // other, so the two sizes agree only until then.
    EXPECT_GT(device.get_sampled_currents().size(), 300u);
    // About 30 control periods pass here; an empty buffer afterwards shows that stop_sampling()
    // took effect, not just that the buffer was cleared.
    device.run(1ms);
    EXPECT_EQ(device.get_samples().size(), 0u);
}

TEST_F(Actuator, TheSampleRingKeepsItsNewestAndRefusesNoRoom) {
    EXPECT_EQ(device.get_sampling_capacity(), MCSimulation::default_sampling_capacity);
    // Sets the capacity before the start. The refused 0 further down must leave this 5 in place.
    device.reset_sampling_buffer(5);
    EXPECT_EQ(device.get_sampling_capacity(), 5u);
    EXPECT_THAT(message_of([&] { device.reset_sampling_buffer(0); }), HasSubstr("capacity 0 refused"));
    EXPECT_EQ(device.get_sampling_capacity(), 5u);
    boot();
    device.start_sampling(0);
    device.run(1ms);
    // 1 ms at 30 kHz brings about 30 samples into room for 5, so some 25 are dropped. The ring
    // reads from oldest to newest, which makes element 4 the latest; its time must lie within 0.1
    // ms, three periods, of the present.
    ASSERT_EQ(device.get_samples().size(), 5u);
    // The newest five of about thirty.
    EXPECT_NEAR(std::get<0>(device.get_samples()[4]).value(), seconds(device.simulated_time()), 1e-4);
}

// The request is a size_t but the counter an int32_t, so the two fields differ wherever the
// request does not fit.
struct sampling_count_case {
    size_t count;
    int32_t remaining;
};

class SamplingCounts : public ::testing::TestWithParam<sampling_count_case> {};

TEST_P(SamplingCounts, ACountBeyondTheCounterSaturatesInsteadOfSamplingForEver) {
    // The device is never started: the count is converted as soon as sampling is requested.
    MCSimulation device("a1");
    device.start_sampling(GetParam().count);
    EXPECT_EQ(device.get_remaining_samples(), GetParam().remaining);
}

// The large values are those a plain narrowing to 32 bits would spoil: 2^31 would turn negative,
// 2^32 would become 0, the request for endless sampling, and the largest size_t would become -1,
// the mark of it. Each must end at 2,147,483,647.
INSTANTIATE_TEST_SUITE_P(Counts, SamplingCounts,
                         ::testing::Values(sampling_count_case{0, -1}, sampling_count_case{3, 3},
                                           sampling_count_case{size_t{1} << 31, std::numeric_limits<int32_t>::max()},
                                           sampling_count_case{size_t{1} << 32, std::numeric_limits<int32_t>::max()},
                                           sampling_count_case{std::numeric_limits<size_t>::max(),
                                                               std::numeric_limits<int32_t>::max()}),
                         [](const auto& info) { return "Count" + std::to_string(info.param.count); });

TEST_F(Actuator, FaultsAreRecordedWhenTheyShowAndWhenTheyChange) {
    boot();
    device.start_sampling(0);
    device.force_fault(FaultType::OverCurrent);
    device.run(100ms);
    // Taken 100 ms after the fault was forced, so the fault itself belongs at `first` - 0.1 s.
    const double first = seconds(device.simulated_time());
    // A transient fault clears after its 500 ms countdown, then comes again,
    // then turns into a storage fault.
    device.run(500ms);
    // 600 ms have passed since the fault was forced, 100 ms more than the countdown. The second
    // one is forced at this moment, which is `first` + 0.5 s.
    EXPECT_EQ(device.get_vorn_mc()->get_fault(), FaultType::NoFault);
    device.force_fault(FaultType::OverCurrent);
    device.run(10ms);
    // Forced while the overcurrent still stands, so the fault changes from one kind to another
    // without passing through NoFault. That has to make an entry of its own.
    device.force_fault(FaultType::EEPROMWrite);
    device.run(10ms);
    const auto& faults = device.get_sampled_faults();
    // One entry for each appearance or change, not one for each control period that sees the
    // fault. The return to NoFault in between makes no entry.
    ASSERT_EQ(faults.size(), 3u);
    EXPECT_EQ(faults[0].fault, FaultType::OverCurrent);
    EXPECT_NEAR(faults[0].time.value(), first - 0.1, 1e-3);
    EXPECT_EQ(faults[1].fault, FaultType::OverCurrent);
    EXPECT_NEAR(faults[1].time.value(), first + 0.5, 1e-3);
    EXPECT_EQ(faults[2].fault, FaultType::EEPROMWrite);
    EXPECT_EQ(device.get_last_sampled_fault(), FaultType::EEPROMWrite);
    device.clear_samples();
    EXPECT_TRUE(device.get_sampled_faults().empty());
}

TEST_F(Actuator, AWatchdogFaultRebootsTheFirmwareWhileThePlantTurnsOn) {
    boot();
    device.set_speed(rpm_t(200.0f));
    device.run(500ms);
    // A copied number, since the plant goes on turning during the reboot and is compared with this
    // angle afterwards.
    const float turned = plant().motor_pos;
    ASSERT_GT(turned, 1.0f);
    device.force_fault(FaultType::Watchdog);
    // Runs simulated time until the firmware has rebooted once; forcing the fault alone does not
    // advance the device.
    device.wait_num_reboots(1);
    EXPECT_EQ(device.num_reboots(), 1u);
    // The plant kept its state: a new one would start at angle 0.
    EXPECT_GE(plant().motor_pos, turned);
    EXPECT_EQ(device.get_vorn_mc()->get_fault_history()[0].fault, FaultType::Watchdog);
}

TEST(ActuatorSimulation, AStartStateWithAWatchdogResetIsSeenByEveryFreshStart) {
    MCSimulation device("a1");
    device.initial_sim_state.had_watchdog_reset = true;
    // The second pass shows that a start does not use the flag up: it belongs to the start state
    // and applies again after stop() and reset().
    for (int start = 0; start < 2; ++start) {
        device.run_until_init_done();
        EXPECT_EQ(device.get_vorn_mc()->get_fault_history()[0].fault, FaultType::Watchdog);
        device.stop();
        device.reset();
    }
}

TEST_F(Actuator, AStoredConfigurationIsAppliedKeptAcrossAResetAndReplayed) {
    boot();
    // A copy to edit. The firmware takes the change through set_configuration() below, not through
    // this object.
    vorn::vorn_mc_conf_t next = device.get_mc_configuration();
    next.phase_current_max = ampere_t(3.0f);
    device.set_configuration(next, true);
    // set_configuration() returns with the device paused again and the change already in force, so
    // no run is needed before reading it back.
    EXPECT_TRUE(device.is_paused());
    EXPECT_EQ(device.get_mc_configuration().phase_current_max.value(), 3.0f);

    // reset() demands a stopped device. The refusal must leave the running one untouched, as the
    // next check shows.
    EXPECT_THAT(message_of([&] { device.reset(); }), HasSubstr("stop it before reset"));
    EXPECT_TRUE(device.is_running());
    device.stop();
    EXPECT_EQ(device.get_mc_configuration().phase_current_max.value(), 3.0f);  // the kept copy
    device.reset();
    EXPECT_TRUE(device.in_uninitialized_flash_state());
    EXPECT_EQ(device.get_motor_model(), nullptr);
    device.run_until_init_done();
    // The reset left the flash blank, so 3 A cannot have survived there: the simulation itself
    // carried the configuration into the new start.
    EXPECT_EQ(device.get_mc_configuration().phase_current_max.value(), 3.0f);
}

namespace {

// A configuration A set at 200 ms, then a reset and a new start. Before A's
// time comes round again the host may set a newer one, B: through the
// simulation, through the simulation while it stands stopped, or through the
// firmware's own command path (as a pushed packet reaches it, never replayed).
// The last explicit configuration wins; with nothing newer, A is replayed at
// its old time, in every later run too.
enum class Newer { nothing, through_simulation, while_stopped, through_firmware };

// phase_current_max of the configuration built in, of A and of B.
constexpr float start_amperes = 4.0f;
// The three currents differ, so a single reading tells which configuration is in force.
constexpr float a_amperes = 3.0f;
constexpr float b_amperes = 2.0f;

struct ReplayCase {
    const char* name;
    // Whether A was also written to flash or just taken live. Taken live, the stored value stays
    // that of the configuration built in.
    bool store_a;
    Newer newer;
    // Has no effect where `newer` is `nothing`, as no B is set then.
    bool store_b;
    // phase_current_max past A's time: live and stored in the run after the
    // reset, and live in the run after one more reset with nothing new set.
    float live;
    // Read back from flash by the firmware, and so independent of `live`: a configuration may be
    // in force without being stored.
    float stored;
    // Shows what the simulation itself remembers, as the flash is blank again by then. A B that
    // came through the firmware is forgotten here and A returns.
    float next_run_live;
};

void PrintTo(const ReplayCase& c, std::ostream* out) { *out << c.name; }

// Identical to the fixture's usual configuration but for the current, so nothing else can
// influence the outcome.
vorn::vorn_mc_conf_t with_current(float amperes) {
    vorn::vorn_mc_conf_t conf = quiet_configuration();
    conf.phase_current_max = ampere_t(amperes);
    return conf;
}

class ConfigurationReplay : public ::testing::TestWithParam<ReplayCase> {
protected:
    // Runs `fn` once on the firmware, as its command handler runs a packet:
    // no fresh start repeats it.
    void on_firmware(const std::function<void(vorn::vorn_mc_t&)>& fn) {
        // Shared between the task and the loop condition below, so the flag lives as long as
        // either still refers to it.
        auto ran = std::make_shared<std::atomic<bool>>(false);
        device.inject_custom_task_ll(
            [this, fn, ran] {
                fn(*device.get_vorn_mc());
                ran->store(true);
            },
            MCSimulation::run_now_value);
        // The task runs only while simulated time advances. Returning no earlier than the task is
        // done also lets callers capture their own locals by reference in `fn`.
        device.run_while([ran] { return !ran->load(); });
    }

    float live_amperes() { return device.get_vorn_mc()->get_configuration().phase_current_max.value(); }
    // Reads the flash through the firmware and thereby advances simulated time a little;
    // live_amperes() does not.
    float stored_amperes() {
        vorn::vorn_mc_conf_t stored;
        bool read = false;
        on_firmware([&](vorn::vorn_mc_t& mc) { read = mc.read_configuration(stored); });
        EXPECT_TRUE(read);
        return stored.phase_current_max.value();
    }

    // Stopped, reset (`between` runs then) and started again, short of `time`.
    void restart_before(std::chrono::microseconds time, const std::function<void()>& between = {}) {
        // The order is fixed: reset() refuses a device that has not been stopped, and `between`
        // must find it reset but not yet started.
        device.stop();
        device.reset();
        if (between) between();
        device.run_until_init_done();
        // At least 50 ms must remain before A's time, or a newer configuration would not come
        // before A's replay and the case would test nothing. The ASSERT leaves only this helper,
        // so callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_LT(device.simulated_time(), time - 50ms);
    }

    MCSimulation device{with_current(start_amperes), vorn::get_defaults(vorn::VornModel::VORN_K_140), {}};
};

}  // namespace

TEST_P(ConfigurationReplay, TheLastExplicitConfigurationWins) {
    const ReplayCase& c = GetParam();
    const vorn::vorn_mc_conf_t b = with_current(b_amperes);
    device.run_until_init_done();
    device.run(200ms);
    device.set_configuration(with_current(a_amperes), c.store_a);
    // Simulated time counts from the device's start, so this same value marks the moment of the
    // replay in the later runs. It is about 0.35 s: the start-up of some 0.15 s plus 200 ms.
    const std::chrono::microseconds a_time = device.simulated_time();

    ASSERT_NO_FATAL_FAILURE(restart_before(a_time, [&] {
        if (c.newer == Newer::while_stopped) device.set_configuration(b, c.store_b);
    }));
    if (c.newer == Newer::through_simulation) device.set_configuration(b, c.store_b);
    if (c.newer == Newer::through_firmware) {
        // Two separate steps, as the firmware handles them: the first takes B live, the second
        // writes it to flash. Without the second, the stored value stays that of the start.
        on_firmware([&b, &c](vorn::vorn_mc_t& mc) {
            mc.set_configuration(reflexio::reflexio_view<const vorn::vorn_mc_conf_t>(b));
            if (c.store_b) {
                ASSERT_TRUE(mc.store_configuration(nullptr));
            }
        });
    }
    // Runs to 50 ms past A's time, wherever the clock stands now: with A at 350 ms and the device
    // at 150 ms, that is 250 ms. Only then is it settled whether A was replayed over B.
    device.run(a_time + 50ms - device.simulated_time());
    EXPECT_EQ(live_amperes(), c.live);
    EXPECT_EQ(stored_amperes(), c.stored);

    // A further restart without a new configuration, to see which one the simulation replays by
    // itself.
    ASSERT_NO_FATAL_FAILURE(restart_before(a_time));
    device.run(a_time + 50ms - device.simulated_time());
    EXPECT_EQ(live_amperes(), c.next_run_live);
}

// The last three values are live, stored and next run. In the first case A is set live only: it is
// replayed to 3 A while the flash keeps the 4 A of the start. In the last case the firmware takes
// B live: 2 A now, 4 A in flash, and A's 3 A again one run later.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigurationReplay,
    ::testing::Values(
        ReplayCase{"NothingNewerReplaysA", false, Newer::nothing, false, a_amperes, start_amperes, a_amperes},
        ReplayCase{"BSetThroughTheSimulation", true, Newer::through_simulation, true, b_amperes, b_amperes, b_amperes},
        ReplayCase{"BSetLiveThroughTheSimulation", false, Newer::through_simulation, false, b_amperes, start_amperes,
                   b_amperes},
        ReplayCase{"BStoredWhileStopped", true, Newer::while_stopped, true, b_amperes, b_amperes, b_amperes},
        ReplayCase{"BStoredByTheFirmware", true, Newer::through_firmware, true, b_amperes, b_amperes, a_amperes},
        ReplayCase{"BTakenLiveByTheFirmware", false, Newer::through_firmware, false, b_amperes, start_amperes,
                   a_amperes}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ActuatorSimulation, BeforeTheFirstStartOnlyAStoredConfigurationCounts) {
    vorn::vorn_mc_conf_t conf = quiet_configuration();
    MCSimulation device(conf, vorn::get_defaults(vorn::VornModel::VORN_K_140), {});
    conf.phase_current_max = ampere_t(2.0f);
    // Not stored, and no firmware is running that could take it live, so it has no effect. The
    // same call with `true` changes what the first start will find.
    device.set_configuration(conf, false);
    EXPECT_NE(device.get_mc_configuration().phase_current_max.value(), 2.0f);
    device.set_configuration(conf, true);
    EXPECT_EQ(device.get_mc_configuration().phase_current_max.value(), 2.0f);
    device.run_until_init_done();
    EXPECT_EQ(device.get_vorn_mc()->get_configuration().phase_current_max.value(), 2.0f);

    MCSimulation bare("bare");
    EXPECT_THAT(message_of([&] { bare.get_mc_configuration(); }), HasSubstr("built without one"));
}

TEST(ActuatorSimulation, AnErrorOfTheStartUpHookReachesTheCallerAndTheProcessGoesOn) {
    MCSimulation device(quiet_configuration(), vorn::get_defaults(vorn::VornModel::VORN_K_140), {});
    // The first flash write of the configuration image loses power.
    device.cut_power_after(0);
    // The power cut interrupts the start itself, so it reaches the caller as an exception and no
    // reboot follows.
    EXPECT_EQ(message_of([&] { device.run_until_init_done(); }), "simulated reboot");
    EXPECT_FALSE(device.is_running());
    EXPECT_FALSE(device.has_usb());
    // As after any failed start in these tests, stop() reports the error once more, and reset() is
    // what makes the device startable again.
    EXPECT_THROW(device.stop(), std::exception);
    device.reset();
    device.run_until_init_done();
    EXPECT_TRUE(device.has_usb());
}

TEST_F(Actuator, WithoutAServedLinkThereIsNoInputToWaitFor) {
    boot();
    EXPECT_EQ(message_of([&] { device.wait_messages_processed(); }), "no serial connection found");
    device.plug_usb();
    // With USB plugged in and nothing sent, there is no message pending and the call returns.
    device.wait_messages_processed();
}

TEST_F(Actuator, PluggingCanTwiceIsRefusedAndLeavesTheFirmwareOneNodeOfTheBus) {
    device.set_can_bus({});
    // This start already connects the node to the bus, which is why plug_can() is refused right
    // after it.
    device.init_mock_sim(false, &CAN);
    EXPECT_EQ(message_of([&] { device.plug_can(); }), "node is already connected");
    device.run(10ms);
    EXPECT_EQ(device.get_can_bus()->num_connected_nodes(), 1u);
    // A single unplug must bring the count to 0; a second node left behind by the refused plug
    // would remain here.
    device.unplug_can();
    EXPECT_EQ(device.get_can_bus()->num_connected_nodes(), 0u);
}

TEST(ActuatorSimulation, TextFromTheFirmwareIsEchoedOnTheStandardOutput) {
    MCSimulation device("a1");
    const std::vector<std::byte> packet{std::byte{21}, std::byte{'o'}, std::byte{'k'}};
    ::testing::internal::CaptureStdout();
    // The same packet goes both ways without a start: here as one received from the firmware,
    // below as one the firmware sends. Each way prints the text with a prefix of its own and
    // without the leading byte.
    device.process_impl(packet.data(), packet.size());
    vorn::mock::ReplySender sender;
    EXPECT_TRUE(sender.send_packet(packet.data(), packet.size()));
    // A packet that does not begin with the text packet's 21 is sent as well, but its bytes must
    // stay off the terminal: 235 is the \xeb looked for below.
    const std::vector<std::byte> binary{std::byte{235}, std::byte{1}};
    EXPECT_TRUE(sender.send_packet(binary.data(), binary.size()));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("onboard log>> ok\n"));
    EXPECT_THAT(out, HasSubstr("[vorn sends:] ok\n"));
    EXPECT_EQ(out.find("\xeb"), std::string::npos);
}

// The inputs of a simulated actuator's plant that are refused, with the member named and
// why, and the ones that pass: every model's own motor, the default environment and start,
// and values that are large but finite.
#include "mock/mc/plant_checks.hpp"

#include "mc/hwconf/vorn_profiles.hpp"
#include "tests/mock/sim_fixtures.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vorn::initial_sim_state_t;
using vorn::testing::message_of;

// Each refusal starts from a default state, has one member spoiled by a small function, and goes
// through check_initial_sim_state, which must throw std::invalid_argument with an exact text. The
// passing cases send whole states through the same check, then hand an environment and a start to
// check_environment and check_initial_state directly. The name given as the second argument
// becomes the front of the member path in the message, so the expected texts depend on it.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

struct refusal_case {
    // Changes one member of an otherwise default state, so the refusal can only come from that
    // member.
    std::function<void(initial_sim_state_t&)> spoil;
    // Compared as a whole: path, reason, value and unit. A reworded reason or a different number
    // format fails the case.
    std::string message;
};

TEST(PlantChecks, AValueTheModelCannotFollowIsRefusedNamingTheMemberAndWhy) {
    // NaN compares false with everything, so a range test such as "below 0" would let it through;
    // that is why it has cases apart from the negative ones. The limits differ by member: an
    // inertia of 0 is refused for the environment, while the hardware's is only refused below 0.
    // The value 1 for mag_sat_frac shows that its upper bound is itself excluded.
    const std::vector<refusal_case> cases{
        {[](auto& s) { s.hardware.res = vorn::milliohm_t(nan); },
         "initial_sim_state.hardware.res must be a finite number, not nan mOhm"},
        {[](auto& s) { s.hardware.res = vorn::milliohm_t(-1.0f); },
         "initial_sim_state.hardware.res must not be negative, not -1 mOhm"},
        {[](auto& s) { s.hardware.ld = vorn::microhenry_t(0.0f); },
         "initial_sim_state.hardware.ld must be above 0, not 0 uH"},
        {[](auto& s) { s.hardware.lq = vorn::microhenry_t(-900.0f); },
         "initial_sim_state.hardware.lq must be above 0, not -900 uH"},
        {[](auto& s) { s.hardware.flux_linkage = vorn::milliweber_t(0.0f); },
         "initial_sim_state.hardware.flux_linkage must be above 0, not 0 mWb"},
        {[](auto& s) { s.hardware.pole_pairs = 0; }, "initial_sim_state.hardware.pole_pairs must be above 0, not 0"},
        {[](auto& s) { s.hardware.gear_ratio = 0.0f; }, "initial_sim_state.hardware.gear_ratio must not be 0, not 0"},
        {[](auto& s) { s.hardware.thermal_capacity = vorn::joule_per_celsius_t(0.0f); },
         "initial_sim_state.hardware.thermal_capacity must be above 0, not 0 J_per_degC"},
        {[](auto& s) { s.hardware.mag_sat_frac = 1.0f; },
         "initial_sim_state.hardware.mag_sat_frac must be between -1 and 1, not 1"},
        {[](auto& s) { s.hardware.inertia = vorn::gram_cm2_t(-1.0f); },
         "initial_sim_state.hardware.inertia must not be negative, not -1 g_cm2"},
        {[](auto& s) { s.environment.inertia = vorn::gram_cm2_t(0.0f); },
         "initial_sim_state.environment.inertia must be above 0, not 0 g_cm2"},
        {[](auto& s) { s.environment.inertia = vorn::gram_cm2_t(nan); },
         "initial_sim_state.environment.inertia must be a finite number, not nan g_cm2"},
        {[](auto& s) { s.environment.v_supply = vorn::volt_t(inf); },
         "initial_sim_state.environment.v_supply must be a finite number, not inf V"},
        {[](auto& s) { s.environment.friction = vorn::newton_meter_per_rpm_t(-0.001f); },
         "initial_sim_state.environment.friction must not be negative, not -0.001 Nm_per_rpm"},
        {[](auto& s) { s.environment.brake_torque = newton_meter_t(nan); },
         "initial_sim_state.environment.brake_torque must be a finite number, not nan Nm"},
        {[](auto& s) { s.environment.stiction_torque = newton_meter_t(-1.0f); },
         "initial_sim_state.environment.stiction_torque must not be negative, not -1 Nm"},
        {[](auto& s) { s.physics.init_speed = rpm_t(nan); },
         "initial_sim_state.physics.init_speed must be a finite number, not nan rpm"},
        {[](auto& s) { s.physics.init_pos = degree_t(-inf); },
         "initial_sim_state.physics.init_pos must be a finite number, not -inf deg"},
    };
    for (const refusal_case& c : cases) {
        // Built anew for each case; a value left over from an earlier case could be the one
        // reported.
        initial_sim_state_t state;
        c.spoil(state);
        EXPECT_THROW(vorn::check_initial_sim_state(state, "initial_sim_state"), std::invalid_argument) << c.message;
        EXPECT_EQ(message_of([&] { vorn::check_initial_sim_state(state, "initial_sim_state"); }), c.message);
    }
}

TEST(PlantChecks, EveryModelsMotorAndLargeButFiniteValuesPass) {
    // The models are listed by hand, so a new one is covered only once it is added here.
    for (const auto model : {vorn::VornModel::VORN_K_140, vorn::VornModel::VORN_T_140, vorn::VornModel::VORN_T_280,
                             vorn::VornModel::VORN_K_520, vorn::VornModel::EVB_G4}) {
        initial_sim_state_t state;
        // Only the hardware is replaced, so the default environment and start are checked along
        // with each motor.
        state.hardware = vorn::get_defaults(model);
        EXPECT_NO_THROW(vorn::check_initial_sim_state(state, "initial_sim_state")) << static_cast<int>(model);
    }
    vorn::env_state_t env;
    env.external_load = newton_meter_t(100.0f);
    // A negative supply passes, as does the zero friction below, which sits right on the limit:
    // -0.001 is refused above.
    env.v_supply = vorn::volt_t(-48.0f);
    env.friction = vorn::newton_meter_per_rpm_t(0.0f);
    EXPECT_NO_THROW(vorn::check_environment(env, "env_inputs"));
    vorn::initial_state_t physics;
    physics.init_speed = rpm_t(1e9f);
    EXPECT_NO_THROW(vorn::check_initial_state(physics, "physics"));
}

}  // namespace

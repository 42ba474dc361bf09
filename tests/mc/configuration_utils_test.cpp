// Default configurations of every actuator model, the hardware records they
// come from, and the time characteristics printed for them.
#include <gtest/gtest.h>

#include <string>

#include "app_utils/fixed_size_string.hpp"
#include "mc/configuration_utils.hpp"
#include "mc/hwconf/motor_profiles.hpp"
#include "mc/hwconf/vorn_profiles.hpp"
#include "tests/support/helpers.hpp"

namespace {

using vorn::testing::message_of;

using namespace vorn;

// What each model sets on top of the record's own defaults.
struct model_defaults_t {
    VornModel model;
    float gear_ratio;
    float encoder_on_rotor;
    bool encoder_flipped;
    int pole_pairs;
    float phase_r;        // Ohm
    float phase_l;        // mH
    // A fifth of phase_l in each row: 0.2 * 0.75 mH = 0.15 mH.
    float lq_ld_diff;     // mH
    float flux_linkage;   // Wb
    // In each row phase_l times 1000 per second: 0.75 mH gives 0.75 Ohm.
    float current_kp;     // Ohm
    // In each row phase_r times 1000 per second: 0.71 Ohm gives 710 Ohm/s.
    float current_ki;     // Ohm/s
    float current_fault;  // A
    // In each row 0.85 of current_fault, for example 0.85 * 8 A = 6.8 A, so the limit lies below
    // the fault level. Its negative is the expected phase_current_min.
    float phase_max;      // A
    float supply_max;     // A
    // Expected for max_motor_power and max_regen_power alike.
    float power;          // W
};

const model_defaults_t model_table[] = {
    {VornModel::VORN_K_140, 1, 1, false, 7, 0.71f, 0.75f, 0.15f, 0.008204299f, 0.75f, 710, 8, 6.8f, 5, 150},
    {VornModel::VORN_T_140, -8, 0, true, 7, 0.71f, 0.75f, 0.15f, 0.008204299f, 0.75f, 710, 8, 6.8f, 5, 125},
    {VornModel::VORN_T_280, -8, 0, true, 7, 0.14f, 0.49415f, 0.09883f, 0.010501503f, 0.49415f, 140, 8, 6.8f, 8, 250},
    {VornModel::VORN_K_520, 1, 1, false, 14, 0.063f, 0.18335f, 0.03667f, 0.003899073f, 0.18335f, 63, 16, 13.6f, 16,
     450},
    {VornModel::EVB_G4, -9, 1, false, 7, 0.14f, 0.49415f, 0.09883f, 0.010501503f, 0.49415f, 140, 8, 6.8f, 8, 150},
};

// The derivations run in single precision; the expected values are rounded decimals.
void expect_close(float actual, float expected, const char* what) {
    // The tolerance is relative, one part in a million, which is some ten steps of single
    // precision. An expected value of 0 would allow no difference at all.
    EXPECT_NEAR(actual, expected, 1e-6f * std::abs(expected)) << what;
}

// First the members a model sets are compared with the table, then they are copied into a fresh
// record and the whole records are compared. A model that starts to set another member fails the
// second half until that member is listed here.
TEST(ModelDefaults, EveryModelOnTopOfTheRecordDefaults) {
    for (const model_defaults_t& m : model_table) {
        SCOPED_TRACE(std::string(enumatic::to_string(m.model)));
        const vorn_mc_conf_t conf = get_default_configuration(m.model, "");
        EXPECT_EQ(conf.gear_ratio, m.gear_ratio);
        EXPECT_EQ(conf.encoder_on_rotor, m.encoder_on_rotor);
        EXPECT_EQ(conf.encoder_flipped, m.encoder_flipped);
        EXPECT_EQ(conf.pole_pairs, m.pole_pairs);
        expect_close(conf.motor_phase_r.value(), m.phase_r, "motor_phase_r");
        expect_close(conf.motor_phase_l.value(), m.phase_l, "motor_phase_l");
        expect_close(conf.motor_phase_lq_ld_diff.value(), m.lq_ld_diff, "motor_phase_lq_ld_diff");
        expect_close(conf.motor_flux_linkage.value(), m.flux_linkage, "motor_flux_linkage");
        expect_close(conf.current_kp.value(), m.current_kp, "current_kp");
        expect_close(conf.current_ki.value(), m.current_ki, "current_ki");
        EXPECT_EQ(conf.phase_current_fault.value(), m.current_fault);
        EXPECT_EQ(conf.phase_current_max.value(), m.phase_max);
        EXPECT_EQ(conf.phase_current_min.value(), -m.phase_max);
        EXPECT_EQ(conf.supply_current_max.value(), m.supply_max);
        EXPECT_EQ(conf.supply_current_min.value(), -m.supply_max);
        EXPECT_EQ(conf.max_motor_power.value(), m.power);
        EXPECT_EQ(conf.max_regen_power.value(), m.power);
        EXPECT_EQ(conf.pwm_deadtime.value(), 0.0f);

        // Everything else keeps the record's own default.
        vorn_mc_conf_t expected;
        // Copied from conf and not from the table, so that a rounding accepted above does not show
        // up as a difference below.
        expected.gear_ratio = conf.gear_ratio;
        expected.encoder_on_rotor = conf.encoder_on_rotor;
        expected.encoder_flipped = conf.encoder_flipped;
        expected.pole_pairs = conf.pole_pairs;
        expected.motor_phase_r = conf.motor_phase_r;
        expected.motor_phase_l = conf.motor_phase_l;
        expected.motor_phase_lq_ld_diff = conf.motor_phase_lq_ld_diff;
        expected.motor_flux_linkage = conf.motor_flux_linkage;
        expected.current_kp = conf.current_kp;
        expected.current_ki = conf.current_ki;
        expected.phase_current_fault = conf.phase_current_fault;
        expected.phase_current_max = conf.phase_current_max;
        expected.phase_current_min = conf.phase_current_min;
        expected.supply_current_max = conf.supply_current_max;
        expected.supply_current_min = conf.supply_current_min;
        expected.max_motor_power = conf.max_motor_power;
        expected.max_regen_power = conf.max_regen_power;
        expected.pwm_deadtime = conf.pwm_deadtime;
        EXPECT_EQ(conf.differences(expected), "");
        EXPECT_EQ(conf.vorn_name, vorn_name_t{});
    }
}

// The two axis inductances lie half of lq_ld_diff below and above phase_l. For VORN_T_140 that is
// 750 uH -/+ 75 uH, hence 675 and 825; for VORN_T_280 it is 494.15 uH -/+ 49.415 uH.
TEST(ModelDefaults, SimulatedMotorOfEachModel) {
    struct Case {
        VornModel model;
        float ld, lq, inertia;  // uH, uH, g cm2
    };
    const Case cases[] = {
        {VornModel::VORN_T_140, 675.0f, 825.0f, 114.05f},
        {VornModel::VORN_T_280, 444.735f, 543.565f, 883.4f},
        {VornModel::VORN_K_520, 165.015f, 201.685f, 1077.55f},
    };
    for (const Case& c : cases) {
        const motor_hw_params_t hw = get_defaults(c.model);
        expect_close(hw.ld.value(), c.ld, "ld");
        expect_close(hw.lq.value(), c.lq, "lq");
        expect_close(hw.inertia.value(), c.inertia, "inertia");
        EXPECT_TRUE(hw.direct_rotation);
        EXPECT_EQ(hw.dead_time.value(), 0.0f);
    }
}

TEST(ModelDefaults, ModelsWithoutMotorAreRefusedBeforeAnythingChanges) {
    const auto invalid = static_cast<VornModel>(17);
    vorn_mc_conf_t conf;
    // Differs from the default of 1, so a refused call that had reset the record first would be
    // noticed as well.
    conf.can_bus_id = 9;
    const vorn_mc_conf_t before = conf;
    EXPECT_EQ(message_of([&] { set_defaults(conf, VornModel::VORN_GW, "name"); }), "Unknown motor type for VORN_GW");
    EXPECT_EQ(message_of([&] { set_defaults(conf, invalid, ""); }), "Unknown motor type for <INVALID ENUM VALUE>");
    EXPECT_EQ(message_of([] { get_default_configuration(VornModel::VORN_GW, ""); }), "Unknown motor type for VORN_GW");
    EXPECT_EQ(message_of([] { get_defaults(VornModel::VORN_GW); }), "Unknown motor type for VORN_GW");
    EXPECT_EQ(conf, before);
    EXPECT_EQ(message_of([] { get_motor_specs(static_cast<MotorType>(4)); }),
              "Unmapped motorType: <INVALID ENUM VALUE>");
}

TEST(ModelDefaults, NamesUpTo32Characters) {
    // Fills the name completely, leaving no room for a terminator, so the text is rebuilt from
    // begin and end below. One character more is refused.
    const std::string full(32, 'n');
    const vorn_mc_conf_t named = get_default_configuration(VornModel::VORN_T_280, full);
    EXPECT_EQ(std::string(named.vorn_name.begin(), named.vorn_name.end()), full);

    vorn_mc_conf_t conf;
    const vorn_mc_conf_t before = conf;
    EXPECT_EQ(message_of([&] { set_defaults(conf, VornModel::VORN_T_280, full + "x"); }),
              "string size must be smaller than 32");
    EXPECT_EQ(conf, before);  // refused before the model's values were written
}

// Shows what set_defaults leaves alone in a record that is already filled. VORN_K_140 keeps the
// 300 W set before, while VORN_T_140 replaces it with its own 125 W, so the order of the two calls
// matters. An empty name keeps the old one.
TEST(ModelDefaults, AppliedOverAnExistingConfiguration) {
    vorn_mc_conf_t conf;
    conf.max_motor_power = watt_t(300.0f);
    conf.max_regen_power = watt_t(300.0f);
    fixed_size_string<32>::assign(conf.vorn_name, "kept");
    set_defaults(conf, VornModel::VORN_K_140, "");
    EXPECT_EQ(conf.max_motor_power.value(), 300.0f);
    EXPECT_EQ(fixed_size_string<32>::view(conf.vorn_name), "kept");
    set_defaults(conf, VornModel::VORN_T_140, "");
    EXPECT_EQ(conf.max_regen_power.value(), 125.0f);
}

TEST(ModelDefaults, HardwareOfOtherModelsAndWirings) {
    motor_hw_params_t hw;
    hw.direct_rotation = false;
    hw.pole_pairs = 300;
    set_defaults(hw, VornModel::VORN_T_280);
    EXPECT_FALSE(hw.direct_rotation);
    // Set again after set_defaults, so that the value reaching the record below is 300 whatever
    // the model wrote.
    hw.pole_pairs = 300;
    vorn_mc_conf_t conf;
    set_defaults_from_hw(conf, hw);
    // The record stores the opposite of direct_rotation, which the model's defaults above left at
    // false.
    EXPECT_TRUE(conf.swap_motor_phases);
    // 300 needs more than eight bits; the record keeps the low eight, 300 - 256 = 44.
    EXPECT_EQ(conf.pole_pairs, 44);

    // Peak limits replace the lower defaults of this model, 16 A for the fault and 13.6 A for the
    // phase. Here the fault level and the phase limit are the same size, without the gap the
    // defaults keep.
    set_peak_limits(conf, VornModel::VORN_K_520);
    EXPECT_EQ(conf.phase_current_fault.value(), 47.6f);
    EXPECT_EQ(conf.supply_current_max.value(), 47.6f);
    EXPECT_EQ(conf.phase_current_min.value(), -47.6f);
}

TEST(ModelDefaults, TimeCharacteristicsTexts) {
    ::testing::internal::CaptureStdout();
    // The time constant follows from the table's values: 750 uH / 0.71 Ohm is about 1056.338 us,
    // printed in nanoseconds.
    print_time_characteristics(get_defaults(VornModel::VORN_K_140));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "motor L: 750 uH\n"
              "motor phase time-constant (L/R): 1056338.125 ns\n"
              "Dead time: (STDrive-enforced) 566.302673 ns\n");

    ::testing::internal::CaptureStdout();
    // Without an argument the function goes through the models that have a motor, each under a
    // heading with its motor's name.
    print_time_characteristics();
    const std::string all = ::testing::internal::GetCapturedStdout();
    const char* headings[] = {"VORN_K_140 (RI50):\n", "VORN_T_140 (RI50):\n", "VORN_T_280 (RI80):\n",
                              "VORN_K_520 (RI100):\n", "EVB_G4 (RI80):\n"};
    std::size_t from = 0;
    for (const char* heading : headings) {
        const std::size_t at = all.find(heading, from);
        ASSERT_NE(at, std::string::npos) << heading;
        // The next search starts behind this heading, so the headings must appear in the listed
        // order and not merely somewhere in the text.
        from = at + 1;
    }
    EXPECT_EQ(all.find("VORN_GW"), std::string::npos);
    // 494.15 has no exact float; the nearest one prints as 494.149994 with six decimals.
    EXPECT_NE(all.find("VORN_T_280 (RI80):\nmotor L: 494.149994 uH\n"), std::string::npos) << all;
}

}  // namespace

/*
 * Builds the start state of a simulated actuator from three smaller records, held by value in a
 * fourth, and adds a separate record for test-bench readings. Each record comes from one member
 * table that is expanded twice: first into the struct's fields, then into the descriptors through
 * which generic code finds names, sizes and order. The checks after each pair then read those
 * descriptors at compile time, so the order table, struct, descriptors, checks has to stay.
 * Because the records nest by value, a size change in an inner one also moves what follows it in
 * the outer one.
 */
#pragma once
// Set-up records of the actuator simulation.
//
// vorn::motor_hw_params_t: the motor and power stage of a device model; the
//   firmware's model profiles fill it (mc/hwconf/vorn_profiles.hpp), the
//   simulated plant and the derivation of configuration defaults read it.
//   The output shaft turns at the rotor speed divided by `gear_ratio` (a
//   negative ratio inverts the direction); electrical angle and speed are the
//   mechanical ones times `pole_pairs`, the electrical angle less
//   `encoder_e_offset`. `inertia` is in g·cm², whatever its description says.
// vorn::env_state_t: the plant's environment; a running simulation shows and
//   accepts its live copy, whose `inertia` is at least the rotor's.
// vorn::initial_state_t: the plant's initial rotor angle, speed and temperature.
// vorn::initial_sim_state_t: the whole start state of an actuator simulation;
//   `had_watchdog_reset` makes the firmware's first start see a watchdog reset.
// bench_sample_t: one sample of a test bench; only its descriptors are used.
//
// Description texts stand as the firmware wrote them. Limits are reported,
// never enforced. Plain values: whoever holds one serialises access to it.

#include <cstddef>
#include <cstdint>

#include "app_utils/reflexio.hpp"
#include "comm/records/layout_check.hpp"
#include "comm/records/record_types.hpp"

namespace vorn {

// The columns are type, name, default, description, lower limit and upper limit; an empty limit
// leaves that side open, and its comma must stay so the columns keep their places. Comments cannot
// go inside the table: a // before a line-ending backslash would swallow the rows after it.
// `gear_ratio` has no limits but must not be zero, since speeds are divided by it: at -2, a rotor
// speed of 3000 rpm gives -1500 rpm at the output. The angle offset is electrical: a rotor at 60
// degrees with 7 pole pairs and an offset of 30 stands at 420 - 30 = 390, which wraps to 30.
#define VORN_MOTOR_HW_PARAMS_MEMBERS(MEMBER, FIELD)                                                                 \
    MEMBER(float, gear_ratio, 1.0f, "sign indicates whether gear stage inverts rotation", , )                       \
    MEMBER(degree_t, encoder_e_offset, 0.0f,                                                                        \
           "offset (in e-degrees) between encoder zero and the rotor electrical zero", 0.0f, 360.0f)                \
    MEMBER(microsecond_t, encoder_latency, 0.0f,                                                                    \
           "time before a position reading is available for the control logic (includes internal encoder "          \
           "processing and communication with the encoder)",                                                        \
           0.0f, )                                                                                                  \
    MEMBER(bool, encoder_on_rotor, false, "whether the encoder is mounted on the rotor or on the output shaft", , ) \
    MEMBER(bool, encoder_flipped, false,                                                                            \
           "whether the encoder turns in the opposite direction from the shaft it is mounted on", , )               \
    MEMBER(bool, direct_rotation, true,                                                                             \
           "what direction the motor runs in for positive inputs (depends on how the 3 motor cables are "           \
           "connected); true: counter-clock-wise (direct) rotation",                                                \
           , )                                                                                                      \
    FIELD(padding_t<1>, _padding_15, )                                                                              \
    MEMBER(microsecond_t, dead_time, 0.0f, "mosfet deadtime (either hardware or software enforced", , )             \
    MEMBER(volt_t, freewheel_voltage, 0.88f, "freewheeling diode voltage drop", , )                                 \
    MEMBER(milliohm_t, freewheel_res, 18.1f, "freewheeling diode RDS-on", , )                                       \
    MEMBER(microfarad_t, bulk_cap, 460.0f, "aggregate supply-side bulk capacitance", , )                            \
    MEMBER(watt_per_celsius_t, heat_transfer, 0.3f, "heat transfer rate with the surrounding environment", 0.0f, )  \
    MEMBER(joule_per_celsius_t, thermal_capacity, 10.0f, "motor thermal capacity", 0.0f, )                          \
    MEMBER(gram_cm2_t, inertia, 500.0f, "rotor Inertia in kg*m^2 (=Nm*s^2)", 0.0f, )                                \
    MEMBER(std::uint32_t, pole_pairs, 7u, "number of rotor pole pairs", 1u, )                                       \
    MEMBER(milliohm_t, res, 200.0f,                                                                                 \
           "motor phase resistance (includes any in-line phase shunt for current measurement)", 0.0f, )             \
    MEMBER(microhenry_t, ld, 700.0f, "motor inductance in d-axis", 0.0f, )                                          \
    MEMBER(microhenry_t, lq, 900.0f, "motor inductance in q-axis", 0.0f, )                                          \
    MEMBER(milliweber_t, flux_linkage, 200.0f, "motor flux linkage", 0.0f, )                                        \
    MEMBER(float, mag_sat_frac, 0.1f,                                                                               \
           "extra inductance when facing a south pole vs north pole (relates to HFI 180 deg ambiguity "             \
           "resolution)",                                                                                           \
           0.0f, )

// The 19 counts the MEMBER rows, indices 0 to 18. The padding FIELD is left out because it has no
// descriptor and no place in the binary form, so a new MEMBER row raises this number while a new
// gap does not.
struct motor_hw_params_t : reflexio::ReflexioStructBase<motor_hw_params_t, 19> {
    REFLEXIO_MEMBERS(motor_hw_params_t, VORN_MOTOR_HW_PARAMS_MEMBERS)
};
// Expands the same table as the struct, so fields and descriptors cannot drift apart in name or
// order. It has to come before the checks, which read the descriptor list in constant expressions.
REFLEXIO_DESCRIPTORS(motor_hw_params_t, VORN_MOTOR_HW_PARAMS_MEMBERS)

VORN_RECORD_SIZE(motor_hw_params_t, 68, 67);
VORN_RECORD_MEMBER(motor_hw_params_t, 0, gear_ratio, 0, 4, 0);
VORN_RECORD_MEMBER(motor_hw_params_t, 1, encoder_e_offset, 4, 4, 4);
VORN_RECORD_MEMBER(motor_hw_params_t, 2, encoder_latency, 8, 4, 8);
// The three flags take one byte each, at 12, 13 and 14 in both forms. The next member needs 4-byte
// alignment, so the one-byte padding at 15 fills the gap in memory.
VORN_RECORD_MEMBER(motor_hw_params_t, 3, encoder_on_rotor, 12, 1, 12);
VORN_RECORD_MEMBER(motor_hw_params_t, 4, encoder_flipped, 13, 1, 13);
VORN_RECORD_MEMBER(motor_hw_params_t, 5, direct_rotation, 14, 1, 14);
// From here on the two forms differ by one: the padding byte exists in memory but is not
// serialised, so `dead_time` sits at 15 in the binary form and at 16 in memory. Code must not copy
// the struct's bytes as if they were the binary form.
VORN_RECORD_MEMBER(motor_hw_params_t, 6, dead_time, 15, 4, 16);
VORN_RECORD_MEMBER(motor_hw_params_t, 7, freewheel_voltage, 19, 4, 20);
VORN_RECORD_MEMBER(motor_hw_params_t, 8, freewheel_res, 23, 4, 24);
VORN_RECORD_MEMBER(motor_hw_params_t, 9, bulk_cap, 27, 4, 28);
VORN_RECORD_MEMBER(motor_hw_params_t, 10, heat_transfer, 31, 4, 32);
VORN_RECORD_MEMBER(motor_hw_params_t, 11, thermal_capacity, 35, 4, 36);
VORN_RECORD_MEMBER(motor_hw_params_t, 12, inertia, 39, 4, 40);
VORN_RECORD_MEMBER(motor_hw_params_t, 13, pole_pairs, 43, 4, 44);
VORN_RECORD_MEMBER(motor_hw_params_t, 14, res, 47, 4, 48);
VORN_RECORD_MEMBER(motor_hw_params_t, 15, ld, 51, 4, 52);
VORN_RECORD_MEMBER(motor_hw_params_t, 16, lq, 55, 4, 56);
VORN_RECORD_MEMBER(motor_hw_params_t, 17, flux_linkage, 59, 4, 60);
// The last member closes both totals: 63 + 4 = 67 binary bytes and 64 + 4 = 68 in memory.
VORN_RECORD_MEMBER(motor_hw_params_t, 18, mag_sat_frac, 63, 4, 64);

// `inertia` counts in g·cm² here too, so the default 500 equals 0.00005 kg·m². It covers rotor and
// load together, and as the rotor's own default is also 500, the defaults describe a motor without
// extra load.
#define VORN_ENV_STATE_MEMBERS(MEMBER, FIELD)                                                                   \
    MEMBER(volt_t, v_supply, 48.0f, "supply voltage", , )                                                       \
    MEMBER(gram_cm2_t, inertia, 500.0f, "Inertia (rotor+load) in kg*m^2 (=Nm*s^2)", 0.0f, )                     \
    MEMBER(newton_meter_t, external_load, 0.0f, "load applied to the output shaft directionally", , )           \
    MEMBER(newton_meter_t, brake_torque, 0.0f, "torque that resists motion in either direction", 0.0f, )        \
    MEMBER(newton_meter_t, stiction_torque, 0.0f,                                                               \
           "torque threshold before motion can start, in either direction - does not apply once during motion", \
           0.0f, )                                                                                              \
    MEMBER(newton_meter_per_rpm_t, friction, 0.001f, "viscous friction", 0.0f, )                                \
    MEMBER(celsius_t, ambient_temp, 25.0f, "ambient temperature", , )                                           \
    MEMBER(celsius_t, mcu_temp, 40.0f, "MCU temperature", , )

// All eight members are four bytes wide, so there is no gap to declare and the memory and binary
// positions are the same.
struct env_state_t : reflexio::ReflexioStructBase<env_state_t, 8> {
    REFLEXIO_MEMBERS(env_state_t, VORN_ENV_STATE_MEMBERS)
};
REFLEXIO_DESCRIPTORS(env_state_t, VORN_ENV_STATE_MEMBERS)

VORN_RECORD_SIZE(env_state_t, 32, 32);
VORN_RECORD_MEMBER(env_state_t, 0, v_supply, 0, 4, 0);
VORN_RECORD_MEMBER(env_state_t, 1, inertia, 4, 4, 4);
VORN_RECORD_MEMBER(env_state_t, 2, external_load, 8, 4, 8);
VORN_RECORD_MEMBER(env_state_t, 3, brake_torque, 12, 4, 12);
VORN_RECORD_MEMBER(env_state_t, 4, stiction_torque, 16, 4, 16);
VORN_RECORD_MEMBER(env_state_t, 5, friction, 20, 4, 20);
VORN_RECORD_MEMBER(env_state_t, 6, ambient_temp, 24, 4, 24);
VORN_RECORD_MEMBER(env_state_t, 7, mcu_temp, 28, 4, 28);

// Position and speed are mechanical values of the rotor, before the gear stage and before the
// multiplication by `pole_pairs`: with 7 pole pairs, an `init_speed` of 100 rpm is 700 rpm
// electrical. `init_temp` and the environment's `ambient_temp` both default to 25, so a default
// start has the motor at the temperature of its surroundings.
#define VORN_INITIAL_STATE_MEMBERS(MEMBER, FIELD)                                     \
    MEMBER(degree_t, init_pos, 0.0f, "initial motor position (mechanical angle)", , ) \
    MEMBER(rpm_t, init_speed, 0.0f, "initial motor mechanical speed", , )             \
    MEMBER(celsius_t, init_temp, 25.0f, "initial motor temperature", , )

struct initial_state_t : reflexio::ReflexioStructBase<initial_state_t, 3> {
    REFLEXIO_MEMBERS(initial_state_t, VORN_INITIAL_STATE_MEMBERS)
};
REFLEXIO_DESCRIPTORS(initial_state_t, VORN_INITIAL_STATE_MEMBERS)

VORN_RECORD_SIZE(initial_state_t, 12, 12);
VORN_RECORD_MEMBER(initial_state_t, 0, init_pos, 0, 4, 0);
VORN_RECORD_MEMBER(initial_state_t, 1, init_speed, 4, 4, 4);
VORN_RECORD_MEMBER(initial_state_t, 2, init_temp, 8, 4, 8);

// The three nested records leave the default column empty, because their starting values come from
// their own tables. The flag ends at byte 113, and the three padding bytes fill the struct up to
// 116, a multiple of its 4-byte alignment, so that the tail of the memory image is defined as
// well.
#define VORN_INITIAL_SIM_STATE_MEMBERS(MEMBER, FIELD) \
    MEMBER(motor_hw_params_t, hardware, , "", , )     \
    MEMBER(env_state_t, environment, , "", , )        \
    MEMBER(initial_state_t, physics, , "", , )        \
    MEMBER(bool, had_watchdog_reset, false, "", , )   \
    FIELD(padding_t<3>, _padding_113, )

// Only the four direct members count here; the members of the nested records belong to their own
// descriptor lists.
struct initial_sim_state_t : reflexio::ReflexioStructBase<initial_sim_state_t, 4> {
    REFLEXIO_MEMBERS(initial_sim_state_t, VORN_INITIAL_SIM_STATE_MEMBERS)
};
REFLEXIO_DESCRIPTORS(initial_sim_state_t, VORN_INITIAL_SIM_STATE_MEMBERS)

VORN_RECORD_SIZE(initial_sim_state_t, 116, 112);
// A nested record contributes its binary size, not its memory size: 67 bytes here against 68 in
// memory.
VORN_RECORD_MEMBER(initial_sim_state_t, 0, hardware, 0, 67, 0);
// Follows from the size of `hardware`. One more float in motor_hw_params_t would move this member
// to 71 in the binary form and 72 in memory, and shift the two after it as well, so their checks
// need the new numbers too.
VORN_RECORD_MEMBER(initial_sim_state_t, 1, environment, 67, 32, 68);
VORN_RECORD_MEMBER(initial_sim_state_t, 2, physics, 99, 12, 100);
// 67 + 32 + 12 = 111 in the binary form, against 68 + 32 + 12 = 112 in memory.
VORN_RECORD_MEMBER(initial_sim_state_t, 3, had_watchdog_reset, 111, 1, 112);

}  // namespace vorn

// This table stands outside namespace vorn, hence the prefix on the types and on `no_value`. Every
// member starts as NaN, so a reading not yet taken has to be detected with an is-NaN test;
// comparing with the default is false even for an untouched member. `efficiency` is a percentage:
// 60 W out for 80 W in is 75, not 0.75.
#define VORN_BENCH_SAMPLE_MEMBERS(MEMBER, FIELD)                                                                 \
    MEMBER(degree_t, encoder_pos_out, vorn::no_value, "", 0.0f, 360.0f)                                          \
    MEMBER(degree_t, encoder_pos_in, vorn::no_value, "", 0.0f, 360.0f)                                           \
    MEMBER(newton_meter_t, torque, vorn::no_value, "", , )                                                       \
    MEMBER(vorn::celsius_t, thermistance_1, vorn::no_value, "", , )                                              \
    MEMBER(vorn::celsius_t, thermistance_2, vorn::no_value, "", , )                                              \
    MEMBER(vorn::celsius_t, thermistance_3, vorn::no_value, "", , )                                              \
    MEMBER(vorn::watt_t, output_power, vorn::no_value, "torque * angular speed (speed from vorn_mc client)", , ) \
    MEMBER(float, efficiency, vorn::no_value, "output mechanical power / input electrical power (%)", , )

// Eight four-byte members need no padding, so both forms are 32 bytes long with equal positions.
struct bench_sample_t : reflexio::ReflexioStructBase<bench_sample_t, 8> {
    REFLEXIO_MEMBERS(bench_sample_t, VORN_BENCH_SAMPLE_MEMBERS)
};
REFLEXIO_DESCRIPTORS(bench_sample_t, VORN_BENCH_SAMPLE_MEMBERS)

VORN_RECORD_SIZE(bench_sample_t, 32, 32);
VORN_RECORD_MEMBER(bench_sample_t, 0, encoder_pos_out, 0, 4, 0);
VORN_RECORD_MEMBER(bench_sample_t, 1, encoder_pos_in, 4, 4, 4);
VORN_RECORD_MEMBER(bench_sample_t, 2, torque, 8, 4, 8);
VORN_RECORD_MEMBER(bench_sample_t, 3, thermistance_1, 12, 4, 12);
VORN_RECORD_MEMBER(bench_sample_t, 4, thermistance_2, 16, 4, 16);
VORN_RECORD_MEMBER(bench_sample_t, 5, thermistance_3, 20, 4, 20);
VORN_RECORD_MEMBER(bench_sample_t, 6, output_power, 24, 4, 24);
VORN_RECORD_MEMBER(bench_sample_t, 7, efficiency, 28, 4, 28);

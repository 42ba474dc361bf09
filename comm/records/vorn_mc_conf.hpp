/*
 * Keeps one macro list of the actuator settings and expands it twice, first into the data members
 * of the record and then into the descriptors that carry each setting's text and limits. MEMBER
 * entries take part in both expansions, while FIELD entries only add bytes to the memory image.
 * The table after the struct writes the resulting layout out again by hand, so a change to the
 * list has to be matched there, row by row. The packed binary form and the aligned memory image
 * drift apart as the record goes on, from a gap of 0 bytes at the start to 128 at the end.
 */
#pragma once
// vorn::vorn_mc_conf_t: the actuator configuration, the same record on both
// sides of the link. The host pushes and pulls it (SetVornConf, GetVornConf,
// GetVornConfDefault, PullSingleParam, PushSingleParam), the firmware works
// from it and keeps its memory image in its persistent store, Python sees it
// as the class `vorn_mc_conf_t`, and users keep it as a YAML-subset file.
//
// Member order is the binary order, the order of YAML lines and of Python
// index access, and the bit order of a member mask (129 bits, 17 mask bytes
// on the wire). The defaults below are the record's own; the firmware puts
// the values of its actuator model and motor on top of them
// (mc/configuration_utils.hpp). Limits are reported to callers, never
// enforced.
//
// The memory image (612 bytes) is part of the stored configuration, so every
// byte of it is declared: alignment gaps as zero padding, and the fields no
// descriptor lists, which survive a restart of the device but never appear in
// the binary form, in files or in Python:
//   - `phase_adc_offsets`: the three phase-current ADC offsets in counts, which
//     the firmware measures at start-up (when `adc_offsets_cal_on_boot` is set)
//     or takes from here;
//   - `_reserved_*`: bytes whose content the firmware owns; a new record
//     holds the values it ships with.
//
// A plain value: whoever holds one serialises access to it.

#include <array>
#include <cstddef>
#include <cstdint>

#include "app_utils/reflexio.hpp"
#include "comm/records/icmu_calib_configuration.hpp"
#include "comm/records/layout_check.hpp"
#include "comm/records/record_types.hpp"
#include "comm/vorn_enums.hpp"

namespace vorn {

/// One signed count per phase: U, V, W.
using stored_adc_offsets_t = std::array<std::int32_t, 3>;

// MEMBER(type, name, default, description, minimum, maximum); FIELD(type, name, default).
#define VORN_MC_CONF_MEMBERS(MEMBER, FIELD)                                                                            \
    MEMBER(DeprecatedT, _deprecated_place_holder_1, DeprecatedT::Deprecated, "", , )                                   \
    MEMBER(DeprecatedT, _deprecated_place_holder_12, DeprecatedT::Deprecated, "", , )                                  \
    MEMBER(DeprecatedT, _deprecated_place_holder_13, DeprecatedT::Deprecated, "", , )                                  \
    MEMBER(DeprecatedT, _deprecated_place_holder_14, DeprecatedT::Deprecated, "", , )                                  \
    MEMBER(ampere_t, phase_current_max, 5.0f, "maximum phase current beyond which to limit performance", 0.0f, )       \
    MEMBER(ampere_t, phase_current_min, -5.0f, "minimum phase current beyond which to limit performance (max regen)",  \
           , 0.0f)                                                                                                     \
    MEMBER(ampere_t, supply_current_max, 5.0f, "maximum power-supply current beyond which to limit performance",       \
           0.0f, )                                                                                                     \
    MEMBER(ampere_t, supply_current_min, -5.0f,                                                                        \
           "minimum power-supply current beyond which to limit performance (max regen)", , 0.0f)                       \
    MEMBER(ampere_t, phase_current_fault, 9.0f, "fault threshold on the absolute motor current magnitude", 0.0f, )     \
    MEMBER(rpm_t, motor_speed_min, -100000.0f, "min motor e-speed limit", , )                                          \
    MEMBER(rpm_t, motor_speed_max, 100000.0f, "max motor e-speed limit", , )                                           \
    MEMBER(float, speed_limit_start, 0.8f, "Fraction of full speed where current limiting starts", , )                 \
    MEMBER(float, _deprecated_10, 0.0f, "", , )                                                                        \
    MEMBER(float, _deprecated_11, 0.0f, "", , )                                                                        \
    MEMBER(volt_t, supply_voltage_min, 8.0f, "low-side fault threshold on the input voltage", 0.0f, 52.0f)             \
    MEMBER(volt_t, supply_voltage_max, 52.0f, "high-side fault threshold on the input voltage", 0.0f, 52.0f)           \
    MEMBER(volt_t, supply_limit_soft, 10.0f, "start limiting supply current under this voltage", , )                   \
    MEMBER(volt_t, supply_limit_hard, 8.0f, "under this value, no current can be drawn from supply", , )               \
    MEMBER(bool, filter_max_current, true,                                                                             \
           "if true, checks phase_current_max limit against filtered current (slower response but less noisy)", , )    \
    FIELD(padding_t<3>, _padding_73, )                                                                                 \
    MEMBER(celsius_t, board_temp_limit_soft, 80.0f,                                                                    \
           "board temperature beyond which current limit starts getting lowered "                                      \
           "(at accel_temp_limit_dec_rate rate)",                                                                      \
           , )                                                                                                         \
    MEMBER(celsius_t, board_temp_limit_hard, 90.0f, "board temperature beyond which a fault is triggered", , )         \
    MEMBER(celsius_t, motor_temp_limit_soft, 80.0f,                                                                    \
           "motor temperature beyond which current limit starts getting lowered "                                      \
           "(at accel_temp_limit_dec_rate rate)",                                                                      \
           , )                                                                                                         \
    MEMBER(celsius_t, motor_temp_limit_hard, 90.0f, "motor temperature beyond which a fault is triggered", , )         \
    MEMBER(celsius_t, accel_temp_limit_dec_rate, 0.15f,                                                                \
           "rate at which current limit is lowered between temperature limit start and end values", , )                \
    MEMBER(dutycycle_t, dutycycle_min, 0.005f, "minimum settable duty - a lower duty will result in a stop", 0.0f,     \
           1.0f)                                                                                                       \
    MEMBER(dutycycle_t, dutycycle_max, 0.95f, "maximum settable duty", 0.0f, 1.0f)                                     \
    MEMBER(watt_t, max_motor_power, 150.0f, "maximum power consumed by the motor before current gets limited", 0.0f, ) \
    MEMBER(watt_t, max_regen_power, 150.0f, "maximum power regenerated by the motor before current gets limited",      \
           0.0f, )                                                                                                     \
    MEMBER(float, current_scale_max, 1.0f, "", 0.0f, 1.0f)                                                             \
    MEMBER(float, current_scale_min, 1.0f, "", 0.0f, 1.0f)                                                             \
    FIELD(std::uint32_t, _reserved_120, 0)                                                                             \
    MEMBER(float, _deprecated_60, 0.0f, "", , )                                                                        \
    MEMBER(float, _deprecated_70, 0.0f, "", , )                                                                        \
    MEMBER(float, _deprecated_80, 0.0f, "", , )                                                                        \
    MEMBER(float, _deprecated_81, 0.0f, "", , )                                                                        \
    MEMBER(float, _deprecated_82, 0.0f, "", , )                                                                        \
    MEMBER(float, _deprecated_90, 0.0f, "", , )                                                                        \
    MEMBER(float, _deprecated_100, 0.0f,                                                                               \
           "Roughly describes how much of the input voltage is seen on the BEMF at low modulation. "                   \
           "Compensating for that at low speed helps the startup a lot.",                                              \
           , )                                                                                                         \
    MEMBER(float, d_gain_scale_start, 0.9f, "Start reducing D axis current controller gain at this modulation", , )    \
    MEMBER(float, d_gain_scale_max_mod, 0.2f, "D axis current controller gain at maximum modulation", , )              \
    MEMBER(float, _deprecated_hybrid_speed_threshold, 0.0f, "", , )                                                    \
    MEMBER(ohm_t, current_kp, 0.03f, "inner current control loop proportional coef", , )                               \
    MEMBER(ohm_per_second_t, current_ki, 5.0f, "inner current control loop integral coef", , )                         \
    MEMBER(hertz_t, foc_loop_freq, 30000.0f, "low-level control loop frequency", , )                                   \
    MEMBER(microsecond_t, pwm_deadtime, 0.08f, "pwm dead-time compensation", , )                                       \
    MEMBER(bool, encoder_flipped, false,                                                                               \
           "whether encoder-read angle increases for a ccw rotation of the shaft it is mounted on", , )                \
    FIELD(padding_t<3>, _padding_181, )                                                                                \
    MEMBER(degree_t, encoder_e_offset, 0.0f, "e-angle between the rotor and the encoder zero-position", , )            \
    MEMBER(float, encoder_on_rotor, 0.0f, "whether the encoder is mounted on the rotor or the output shaft", , )       \
    MEMBER(volt_t, hfi_voltage_start, 20.0f, "HFI voltage at start when resolving ambiguity", , )                      \
    MEMBER(volt_t, hfi_voltage_run, 4.0f, "HFI voltage during tracking", , )                                           \
    MEMBER(volt_t, hfi_voltage_max, 10.0f, "HFI voltage during tracking at max current", , )                           \
    MEMBER(rpm_t, hfi_speed_threshold, 100000.0f, "e-speed above which HFI mode switches to using the observer", , )   \
    MEMBER(float, openloop_speed_min_frac, 0.0f, "Fraction of openloop_speed at minimum motor current", , )            \
    MEMBER(sensor_mode_t, e_angle_sensor_mode, sensor_mode_t::ENCODER, "source of FOC e-angle", , )                    \
    MEMBER(hertz_t, e_speed_obs_kp, 2000.0f, "kp for e-speed observer", , )                                            \
    MEMBER(inv_second_squared_t, e_speed_obs_ki, 40000.0f, "ki for e-speed observer", , )                              \
    MEMBER(millihenry_t, motor_phase_l, 0.494f, "motor phase inductance", , )                                          \
    MEMBER(ohm_t, motor_phase_r, 0.14f, "motor phase resistance", , )                                                  \
    MEMBER(weber_t, motor_flux_linkage, 0.1f, "motor flux linkage", , )                                                \
    MEMBER(hertz_per_weber_square_t, e_angle_obs_gain, 90000000.0f, "e-angle observer gain", , )                       \
    MEMBER(float, e_angle_obs_gain_slow, 0.3f, "e-angle observer gain scaling at minimum duty cycle", , )              \
    MEMBER(float, duty_dowmramp_kp, 10.0f, "PI controller for duty control when decreasing the duty", , )              \
    MEMBER(hertz_t, duty_dowmramp_ki, 200.0f, "PI controller for duty control when decreasing the duty", , )           \
    MEMBER(rpm_t, openloop_speed, 400.0f, "openloop electrical speed", , )                                             \
    MEMBER(second_t, openloop_speed_hyst, 0.1f, "Time below min speed to activate openloop", , )                       \
    MEMBER(second_t, openloop_time, 0.1f, "Time to remain in openloop", , )                                            \
    MEMBER(second_t, openloop_lock_time, 0.0f, "Time to lock motor in beginning of open loop sequence", , )            \
    MEMBER(second_t, openloop_ramp_time, 0.1f, "Time to ramp up motor to openloop e-speed", , )                        \
    MEMBER(dq_decoupling_mode_t, dq_decoupling, dq_decoupling_mode_t::DISABLED, "Current controller decoupling", , )   \
    MEMBER(millihenry_t, motor_phase_lq_ld_diff, 0.0f, "", , )                                                         \
    MEMBER(rpm_t, enc_speed_threshold, 100000.0f, "e-speed above which encoder mode switches to using the observer",   \
           , )                                                                                                         \
    MEMBER(bool, run_control_in_v7, true, "Run control loop in both v0 and v7 (requires phase shunts)", , )            \
    MEMBER(bool, use_encoder_speed_extrap, true, "use encoder speed estimate to smooth out encoder readings", , )      \
    FIELD(padding_t<2>, _padding_286, )                                                                                \
    MEMBER(float, stator_sat_comp, 0.0f, "Stator saturation compensation", , )                                         \
    MEMBER(bool, res_temp_comp, false, "Motor resistance temperature compensation", , )                                \
    FIELD(padding_t<3>, _padding_293, )                                                                                \
    MEMBER(celsius_t, res_temp_comp_base_temp, 25.0f, "Motor resistance temperature compensation base temperature",    \
           , )                                                                                                         \
    MEMBER(float, current_filter_constant, 0.1f, "Currents filter constant", , )                                       \
    FIELD(stored_adc_offsets_t, phase_adc_offsets, 2048, 2048, 2048)                                                   \
    FIELD(padding_t<24>, _reserved_316, )                                                                              \
    FIELD(std::uint8_t, _reserved_340, 1)                                                                              \
    FIELD(padding_t<3>, _padding_341, )                                                                                \
    FIELD(float, _reserved_344, 4000.0f)                                                                               \
    FIELD(std::uint32_t, _reserved_348, 0)                                                                             \
    MEMBER(float, speed_kp, 0.05f, "output speed PID kp", , )                                                          \
    MEMBER(hertz_t, speed_ki, 0.021f, "output speed PID ki", , )                                                       \
    MEMBER(second_t, speed_kd, 0.0001f, "output speed PID kd", , )                                                     \
    MEMBER(float, speed_kd_filter, 0.2f, "Derivative term low-pass filter", , )                                        \
    MEMBER(rpm_t, speed_pid_min, 1.0f, "minimum speed in speed control mode - brakes below that threshold", , )        \
    MEMBER(bool, speed_pid_has_braking, true,                                                                          \
           "Allow braking in speed control mode (i.e. inject current to oppose movement and slow-down "                \
           "as opposed to free-wheel)",                                                                                \
           , )                                                                                                         \
    FIELD(padding_t<3>, _padding_373, )                                                                                \
    MEMBER(float, position_kp, 0.005f, "output position PID kp", , )                                                   \
    MEMBER(hertz_t, position_ki, 0.0f, "output position PID ki", , )                                                   \
    MEMBER(second_t, position_kd, 0.0004f, "output position PID kd", , )                                               \
    MEMBER(float, position_kd_filter, 0.2f, "Derivative term low-pass filter", , )                                     \
    MEMBER(float, position_gain_divider, 1.0f,                                                                         \
           "divide PID gain by this value when error is below position_gain_scaling", , )                              \
    MEMBER(float, _deprecated_placeholder_0, 0.0f, "", , )                                                             \
    MEMBER(ampere_t, cc_min_current, 0.1f, "", , )                                                                     \
    MEMBER(float, _deprecated_placeholder_01, 0.0f, "", , )                                                            \
    MEMBER(float, _deprecated_placeholder_02, 0.0f, "", , )                                                            \
    MEMBER(millisecond_t, fault_stop_time, 500.0f, "Ignore commands for this duration when faults occur", , )          \
    MEMBER(float, _deprecated_placeholder_20, 0.0f, "", , )                                                            \
    MEMBER(float, _deprecated_placeholder_200, 0.0f, "", , )                                                           \
    MEMBER(ampere_t, model_current_extrap, 0.0f, "phase currents beyond which to use model currents", , )              \
    MEMBER(sensor_port_mode, position_sensor, sensor_port_mode::iCMU_SPI, "position sensor mode", , )                  \
    MEMBER(bool, invert_direction, false, "invert the rotation convention", , )                                        \
    FIELD(padding_t<3>, _padding_433, )                                                                                \
    MEMBER(DeprecatedT, _deprecated_placeholder_2, DeprecatedT::Deprecated, "", , )                                    \
    MEMBER(mc_hfi_style, hfi_flavor, mc_hfi_style::HFI_ab, "", , )                                                     \
    FIELD(padding_t<3>, _padding_441, )                                                                                \
    MEMBER(kilohertz_t, hfi_freq_start, 20.0f, "hfi initial frequency", , )                                            \
    MEMBER(hertz_t, state_feed_freq, 0.0f, "frequency at which state is uploaded", 0.0f, 10000.0f)                     \
    MEMBER(hertz_t, pid_control_freq, 1000.0f, "frequency at which the PID control runs", , )                          \
    MEMBER(float, ntc_motor_beta, 3380.0f, "", , )                                                                     \
    MEMBER(MTPA_mode, mtpa_mode, MTPA_mode::OFF, "Maximum Torque Per Ampere algorithm mode", , )                       \
    MEMBER(std::uint8_t, pole_pairs, 7, "rotor pole pair count", 1, )                                                  \
    FIELD(padding_t<3>, _padding_465, )                                                                                \
    MEMBER(float, gear_ratio, 1.0f,                                                                                    \
           "number of e-rev per output shaft rev; a negative value indicates the gear inverts the "                    \
           "rotation direction",                                                                                       \
           , )                                                                                                         \
    MEMBER(float, _deprecated_placeholder_5, 0.0f, "", , )                                                             \
    MEMBER(DeprecatedT, _deprecated_placeholder_3, DeprecatedT::Deprecated, "", , )                                    \
    MEMBER(rpm_per_second_t, speed_pid_max_accel, 1000.0f, "maximum acceleration in speed control mode", , )           \
    MEMBER(e_angle_observer_t, e_angle_observer_type, e_angle_observer_t::OBSERVER_LR,                                 \
           "Position observer type for sensorless control", , )                                                        \
    MEMBER(icmu_calib_configuration, icmu_config, , "icmu calibration parameters", , )                                 \
    MEMBER(bool, use_multi_turn_position, false, "keep track of position outside of 0-360 deg", , )                    \
    MEMBER(vorn_name_t, vorn_name, , "user-friendly actuator name - if empty uses device UUID", , )                    \
    FIELD(padding_t<3>, _padding_545, )                                                                                \
    MEMBER(degree_t, encoder_offset_reverse, 0.0f, "", , )                                                             \
    MEMBER(millisecond_t, heartbeat_timeout, 1000.0f,                                                                  \
           "time since the reception of the last heartbeat message after which vorn stops (as a safety measure)", , )  \
    MEMBER(ampere_t, heartbeat_brake_current, 0.0f, "brake current in the case of a missed heartbeat stop event", , )  \
    MEMBER(std::uint8_t, can_bus_id, 1, "CAN bus identifier", , )                                                      \
    FIELD(padding_t<3>, _padding_561, )                                                                                \
    MEMBER(CAN_Baudrate, can_baudrate, CAN_Baudrate::_1M, "", , )                                                      \
    MEMBER(std::uint32_t, uart_baudrate, 115200u, "", , )                                                              \
    MEMBER(degree_t, position_zero, 0.0f, "user-defined offset of the zero position", , )                              \
    MEMBER(bool, adc_offsets_cal_on_boot, true, "Measure offsets every boot - otherwise use values from config", , )   \
    FIELD(padding_t<3>, _padding_577, )                                                                                \
    MEMBER(hfi_sample_t, hfi_samples, hfi_sample_t::_32, "Samples per e-revolution for HFI", , )                       \
    MEMBER(std::uint16_t, hfi_start_samples, 65, "Number of HFI cycles used at start to resolve 180 deg ambiguity",    \
           , )                                                                                                         \
    FIELD(padding_t<2>, _padding_586, )                                                                                \
    MEMBER(second_t, hfi_obs_ovr_sec, 0.0f, "Continue using observer for this long when entering HFI speed", , )       \
    MEMBER(hertz_t, hfi_gain, 0.3f, "HFI angle Correction gain", , )                                                   \
    MEMBER(ampere_t, hfi_45deg_hyst, 0.0f, "Sense vector offset hysteresis in 45deg HFI mode", , )                     \
    MEMBER(second_t, position_kd_proc, 0.00035f, "position kd process", , )                                            \
    MEMBER(radian_t, position_gain_scaling, 0.0f,                                                                      \
           "Decrease PID-gains by position_gain_divider when the error is below this value", , )                       \
    MEMBER(bool, swap_motor_phases, false,                                                                             \
           "whether the phase wiring results in clock-wise rotation for a positive iq current", , )                    \
    FIELD(padding_t<3>, _padding_609, )

// The 129 is the number of MEMBER entries, indices 0 to 128; FIELD entries are not counted. Adding
// a setting means raising it to 130 and adding a row to the table below. The mask would still fit
// its 17 bytes, which hold up to 136 bits, but the binary size grows and every later position
// moves if the new entry is not last.
struct vorn_mc_conf_t : reflexio::ReflexioStructBase<vorn_mc_conf_t, 129> {
    // Declares the fields in list order, FIELD entries included, so the order of the list fixes
    // the memory offsets. Padding entries leave the default argument empty, while
    // phase_adc_offsets passes three values for its three phases. Moving an entry without moving
    // its padding shifts or misaligns what follows.
    REFLEXIO_MEMBERS(vorn_mc_conf_t, VORN_MC_CONF_MEMBERS)
};
// Second expansion of the same list, placed after the struct because it describes members that
// must already be declared. Using one list for both keeps descriptors and fields in the same
// order. An empty minimum or maximum slot leaves that side without a limit: phase_current_min, for
// instance, has only the maximum 0.
REFLEXIO_DESCRIPTORS(vorn_mc_conf_t, VORN_MC_CONF_MEMBERS)

// The documented layout: index, name, binary position and size, memory position.
VORN_RECORD_SIZE(vorn_mc_conf_t, 612, 484);
// In each row the binary position is the previous position plus the previous size, with no gaps.
// Memory positions follow alignment instead. The first four entries show the difference: each
// takes 1 byte in the binary form but 4 in memory, so four of them end at binary 4 and memory 16.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 0, _deprecated_place_holder_1, 0, 1, 0);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 1, _deprecated_place_holder_12, 1, 1, 4);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 2, _deprecated_place_holder_13, 2, 1, 8);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 3, _deprecated_place_holder_14, 3, 1, 12);
// First 4-byte value, and the start of a run where memory runs 12 bytes ahead of binary: 16 - 4
// here, still 72 - 60 at index 18. A constant gap over a run of rows is a quick way to check edits
// to this table.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 4, phase_current_max, 4, 4, 16);
// Regeneration limits on current are entered as negative numbers, with 0 as their upper limit. The
// default pair -5 and 5 therefore allows the same magnitude in both directions. supply_current_min
// follows the same sign rule.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 5, phase_current_min, 8, 4, 20);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 6, supply_current_max, 12, 4, 24);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 7, supply_current_min, 16, 4, 28);
// Compared with the absolute current, so one positive number covers both directions. The default
// of 9 A lies above the 5 A phase limits, which leaves 4 A of headroom between limiting
// performance and raising a fault. Raising the phase limits without raising this value eats into
// that headroom.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 8, phase_current_fault, 20, 4, 32);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 9, motor_speed_min, 24, 4, 36);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 10, motor_speed_max, 28, 4, 40);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 11, speed_limit_start, 32, 4, 44);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 12, _deprecated_10, 36, 4, 48);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 13, _deprecated_11, 40, 4, 52);
// Together with the next member this forms the input-voltage window, 8 V to 52 V by default. Both
// ends carry the same limits, 0 to 52, and nothing in the list relates one to the other, so a
// minimum above the maximum is not excluded by the descriptors.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 14, supply_voltage_min, 44, 4, 56);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 15, supply_voltage_max, 48, 4, 60);
// Start of the band in which supply current is cut back; the next member is its end, where no
// current may be drawn. With the defaults the band runs from 10 V down to 8 V, and its lower end
// coincides with supply_voltage_min. Lowering the soft value to the hard one would leave no band
// at all.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 16, supply_limit_soft, 52, 4, 64);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 17, supply_limit_hard, 56, 4, 68);
// One byte in both forms, but the float after it needs a memory offset divisible by 4, so
// _padding_73 fills offsets 73 to 75. The binary form has no such filler, and the next float
// starts at position 61. Code reading the binary form has to copy bytes out rather than point a
// float at them.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 18, filter_max_current, 60, 1, 72);
// Board and motor each have a soft and a hard temperature. Between them, 80 to 90 degrees by
// default, the current limit is lowered; at the hard value a fault follows. The soft value must
// stay below the hard one for the gradual part to exist.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 19, board_temp_limit_soft, 61, 4, 76);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 20, board_temp_limit_hard, 65, 4, 80);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 21, motor_temp_limit_soft, 69, 4, 84);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 22, motor_temp_limit_hard, 73, 4, 88);
// One rate serves both the board and the motor ramps, as both soft-limit descriptions refer to it.
// Changing it to suit one therefore alters the other as well.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 23, accel_temp_limit_dec_rate, 77, 4, 92);
// Duty cycles are fractions from 0 to 1, not percentages: 0.005 is 0.5 % and the 0.95 of
// dutycycle_max is 95 %. Writing 95 would fall outside the declared limits.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 24, dutycycle_min, 81, 4, 96);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 25, dutycycle_max, 85, 4, 100);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 26, max_motor_power, 89, 4, 104);
// Entered as a positive magnitude, with 0 as its lower limit, unlike the regeneration current
// limits, which are negative. The default 150 W matches max_motor_power but is set separately.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 27, max_regen_power, 93, 4, 108);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 28, current_scale_max, 97, 4, 112);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 29, current_scale_min, 101, 4, 116);
// Memory jumps from 116 to 124 here because the 4-byte _reserved_120 sits in between without an
// index; in the binary form this member directly follows current_scale_min, 101 + 4 = 105. The gap
// between the two forms thus grows from 15 to 19. Deprecated entries still hold their index and
// bytes, and dropping one would renumber every later member and mask bit.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 30, _deprecated_60, 105, 4, 124);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 31, _deprecated_70, 109, 4, 128);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 32, _deprecated_80, 113, 4, 132);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 33, _deprecated_81, 117, 4, 136);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 34, _deprecated_82, 121, 4, 140);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 35, _deprecated_90, 125, 4, 144);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 36, _deprecated_100, 129, 4, 148);
// Works as a pair with the next member: reduction of the D axis gain begins at modulation 0.9, and
// at maximum modulation the gain has come down to the 0.2 setting. Neither value is a gain in
// ohms; that is current_kp.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 37, d_gain_scale_start, 133, 4, 152);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 38, d_gain_scale_max_mod, 137, 4, 156);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 39, _deprecated_hybrid_speed_threshold, 141, 4, 160);
// The unit follows from the loop turning amperes of error into volts. At the default 0.03 ohm, a 1
// A error contributes 0.03 V. The integral coefficient is in ohms per second, so the same error
// held for 10 ms adds 5 x 1 x 0.01 = 0.05 V.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 40, current_kp, 145, 4, 164);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 41, current_ki, 149, 4, 168);
// The default 30000 Hz gives a period of about 33.3 microseconds. The dead time that follows is
// already in microseconds, so its default 0.08 is roughly 0.24 % of one period; entering it in
// seconds would be wrong by a factor of a million.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 42, foc_loop_freq, 153, 4, 172);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 43, pwm_deadtime, 157, 4, 176);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 44, encoder_flipped, 161, 1, 180);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 45, encoder_e_offset, 162, 4, 184);
// Declared as a float although its description reads like a yes/no question, so it takes 4 bytes
// in the binary form. Treating it as a one-byte flag would displace every member after it by 3
// bytes.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 46, encoder_on_rotor, 166, 4, 188);
// The three HFI voltages apply to different phases. This one is for resolving the ambiguity at
// start, and its default of 20 V exceeds hfi_voltage_max, because that value bounds the tracking
// phase at maximum current and not the start. During tracking the defaults go from 4 V up to 10 V.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 47, hfi_voltage_start, 170, 4, 192);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 48, hfi_voltage_run, 174, 4, 196);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 49, hfi_voltage_max, 178, 4, 200);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 50, hfi_speed_threshold, 182, 4, 204);
// Scales openloop_speed, which is declared eleven entries further on. At the default 0, the speed
// at minimum motor current is 0 x 400 = 0; a fraction of 0.25 would make it 100 e-rpm.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 51, openloop_speed_min_frac, 186, 4, 208);
// This enumeration takes 4 bytes in memory but a single byte in the binary form, so the gap grows
// by 3 with no padding entry to show for it. A new enumerator needs a value that fits in one byte.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 52, e_angle_sensor_mode, 190, 1, 212);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 53, e_speed_obs_kp, 191, 4, 216);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 54, e_speed_obs_ki, 195, 4, 220);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 55, motor_phase_l, 199, 4, 224);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 56, motor_phase_r, 203, 4, 228);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 57, motor_flux_linkage, 207, 4, 232);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 58, e_angle_obs_gain, 211, 4, 236);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 59, e_angle_obs_gain_slow, 215, 4, 240);
// This gain and the next act only while the duty is being decreased, according to their
// descriptions. The spelling of the name is shared by the list, this table and whatever refers to
// the member, so a rename has to reach all of them.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 60, duty_dowmramp_kp, 219, 4, 244);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 61, duty_dowmramp_ki, 223, 4, 248);
// An electrical speed, so the shaft turns more slowly by the number of pole pairs: with 7 pairs,
// 400 e-rpm is about 57 rpm at the rotor. The four times that follow are in seconds, unlike the
// fault and heartbeat times later in the record, which are in milliseconds.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 62, openloop_speed, 227, 4, 252);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 63, openloop_speed_hyst, 231, 4, 256);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 64, openloop_time, 235, 4, 260);
// The default 0 means no lock phase, so the sequence moves straight on to the ramp, which takes
// 0.1 s to reach openloop_speed.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 65, openloop_lock_time, 239, 4, 264);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 66, openloop_ramp_time, 243, 4, 268);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 67, dq_decoupling, 247, 1, 272);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 68, motor_phase_lq_ld_diff, 248, 4, 276);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 69, enc_speed_threshold, 252, 4, 280);
// Two flags in a row share one aligned word at 284 and 285, so only 2 padding bytes are needed
// before the float at 288. Inserting a third flag here would mean shrinking _padding_286 to one
// byte, with the memory size unchanged but the binary form one byte longer.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 70, run_control_in_v7, 256, 1, 284);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 71, use_encoder_speed_extrap, 257, 1, 285);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 72, stator_sat_comp, 258, 4, 288);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 73, res_temp_comp, 262, 1, 292);
// Reference temperature for the compensation that res_temp_comp switches on. That flag is false by
// default, so the 25 degrees has no say until it is set.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 74, res_temp_comp_base_temp, 263, 4, 296);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 75, current_filter_constant, 267, 4, 300);
// The largest step between the two forms: binary continues at 271, memory resumes at 352. Offsets
// 304 to 351 belong to fields without an index, 12 bytes of ADC offsets, 24 reserved, 1 plus 3
// padding, and two 4-byte reserved values, 48 in all. The gap therefore goes from 33 to 81.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 76, speed_kp, 271, 4, 352);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 77, speed_ki, 275, 4, 356);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 78, speed_kd, 279, 4, 360);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 79, speed_kd_filter, 283, 4, 364);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 80, speed_pid_min, 287, 4, 368);
// Decides what happens when the speed has to fall in speed control: with true, current is injected
// against the movement; with false, the motor free-wheels. The three bytes after it are padding,
// so the position gains start at 376.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 81, speed_pid_has_braking, 291, 1, 372);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 82, position_kp, 292, 4, 376);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 83, position_ki, 296, 4, 380);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 84, position_kd, 300, 4, 384);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 85, position_kd_filter, 304, 4, 388);
// Takes effect together with position_gain_scaling at index 127, which sets the error below which
// the division applies. For example, a divider of 2 with a threshold of 0.1 rad turns the default
// position_kp of 0.005 into 0.0025 for small errors. The default divider 1 leaves the gains as
// they are.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 86, position_gain_divider, 308, 4, 392);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 87, _deprecated_placeholder_0, 312, 4, 396);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 88, cc_min_current, 316, 4, 400);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 89, _deprecated_placeholder_01, 320, 4, 404);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 90, _deprecated_placeholder_02, 324, 4, 408);
// In milliseconds: 500 is half a second during which commands are ignored after a fault. A sender
// that issues a command once and does not repeat it can lose it in this interval.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 91, fault_stop_time, 328, 4, 412);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 92, _deprecated_placeholder_20, 332, 4, 416);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 93, _deprecated_placeholder_200, 336, 4, 420);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 94, model_current_extrap, 340, 4, 424);
// The next four members lie side by side in the binary form, 344 to 347, but 4 bytes apart in
// memory, for two reasons. This one and _deprecated_placeholder_2 are 4-byte enumerations, while
// invert_direction and hfi_flavor are single bytes followed by 3 padding bytes. Enumerations
// therefore do not all have the same width in memory.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 95, position_sensor, 344, 1, 428);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 96, invert_direction, 345, 1, 432);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 97, _deprecated_placeholder_2, 346, 1, 436);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 98, hfi_flavor, 347, 1, 440);
// In kilohertz, while the two frequencies after it are in hertz. The default 20 is 20000 Hz.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 99, hfi_freq_start, 348, 4, 444);
// The default 0 lies within the declared range of 0 to 10000, so code that derives a period from
// this value must handle zero before dividing.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 100, state_feed_freq, 352, 4, 448);
// At the defaults the PID control runs at 1000 Hz against 30000 Hz for the low-level loop, once
// per 30 low-level periods. Changing this rate also changes how often the speed and position gains
// are applied.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 101, pid_control_freq, 356, 4, 452);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 102, ntc_motor_beta, 360, 4, 456);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 103, mtpa_mode, 364, 1, 460);
// The lower limit of 1 matters because electrical and rotor speed are related by this count, and 0
// would leave no valid conversion. It is a single byte, so 255 is the largest value it can hold.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 104, pole_pairs, 365, 1, 464);
// The sign carries meaning: a negative ratio states that the gear reverses the direction of
// rotation. Code that needs only a size has to take the absolute value first.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 105, gear_ratio, 366, 4, 468);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 106, _deprecated_placeholder_5, 370, 4, 472);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 107, _deprecated_placeholder_3, 374, 1, 476);
// Limits how fast speed control may change speed. At the default 1000 rpm per second, going from
// standstill to 400 rpm takes at least 0.4 s, whatever the gains are.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 108, speed_pid_max_accel, 375, 4, 480);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 109, e_angle_observer_type, 379, 1, 484);
// A nested record that counts as one member, so a single mask bit covers all 24 of its bytes. It
// has the same size in both forms. If its own layout grows, each position after it in this table
// moves too, as does the total size.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 110, icmu_config, 380, 24, 488);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 111, use_multi_turn_position, 404, 1, 512);
// Takes a fixed 32 bytes in both forms, whatever the length of the name, which keeps later
// positions constant. As it starts at 513, directly after a flag, it needs no alignment; the
// padding comes afterwards, 513 + 32 + 3 = 548.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 112, vorn_name, 405, 32, 513);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 113, encoder_offset_reverse, 437, 4, 548);
// Milliseconds again, so the default allows one second without a heartbeat before the stop. The
// sender has to beat more often than this to tolerate a lost message. The next member sets the
// brake current for that stop; its default 0 A applies no braking.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 114, heartbeat_timeout, 441, 4, 552);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 115, heartbeat_brake_current, 445, 4, 556);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 116, can_bus_id, 449, 1, 560);
// The CAN rate is an enumeration and fits in one binary byte, whereas uart_baudrate is the plain
// number, 115200 by default, and needs four. The two cannot be handled by the same conversion.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 117, can_baudrate, 450, 1, 564);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 118, uart_baudrate, 451, 4, 568);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 119, position_zero, 455, 4, 572);
// Chooses the source of the phase-current offsets. When true they are measured at start-up; when
// false phase_adc_offsets is used. Those offsets have no row in this table, so clearing the flag
// over the link does not bring any offsets along with it: the ones already in the device's image
// apply.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 120, adc_offsets_cal_on_boot, 459, 1, 576);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 121, hfi_samples, 460, 1, 580);
// The one two-byte member of the binary form, so the rows after it start at odd positions from 463
// on. In memory 2 bytes of padding bring the next float to 588. As a duration, 65 cycles at the
// default 20 kHz start frequency last 3.25 ms.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 122, hfi_start_samples, 461, 2, 584);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 123, hfi_obs_ovr_sec, 463, 4, 588);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 124, hfi_gain, 467, 4, 592);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 125, hfi_45deg_hyst, 471, 4, 596);
VORN_RECORD_MEMBER(vorn_mc_conf_t, 126, position_kd_proc, 475, 4, 600);
// The threshold is in radians although the other angles in this record, such as position_zero, are
// in degrees; 0.1 rad is about 5.7 degrees. It belongs with position_gain_divider at index 86.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 127, position_gain_scaling, 479, 4, 604);
// Closes both forms: binary 483 + 1 = 484, and memory 608 + 1 + 3 padding bytes = 612, the two
// totals given at the head of the table. Index 128 is also the reason for the seventeenth mask
// byte, since indices 0 to 127 fill exactly 16.
VORN_RECORD_MEMBER(vorn_mc_conf_t, 128, swap_motor_phases, 483, 1, 608);
// Fields without an index have no row above, so their offsets are pinned directly and a shift
// stops the build. This one fills 120 to 123, between current_scale_min and _deprecated_60.
static_assert(offsetof(vorn_mc_conf_t, _reserved_120) == 120);
// Follows current_filter_constant, 300 + 4 = 304, and its three 4-byte counts end at 316, where
// _reserved_316 begins. A moved offset would make an image stored earlier yield wrong counts.
static_assert(offsetof(vorn_mc_conf_t, phase_adc_offsets) == 304);
// Pins the size of the block before it as well: 316 + 24 = 340.
static_assert(offsetof(vorn_mc_conf_t, _reserved_340) == 340);
// Confirms that the single byte at 340 and its 3 padding bytes end on a float boundary. Two 4-byte
// fields follow, which leads to speed_kp at 352.
static_assert(offsetof(vorn_mc_conf_t, _reserved_344) == 344);

}  // namespace vorn

#pragma once
// vorn::feed_state_t: the actuator's state snapshot, sent in GetState (235)
// packets on request and, while its state feed runs, at the configured rate
// (configuration member `state_feed_freq`).
//
// Member i answers to bit i of the state-upload mask (22 bits, 3 bytes on the
// wire, a set bit leaves the member out). The actuator writes [235] and then
// the members whose bit is clear, in index order; the host reads the body
// with the same mask, so both sides must agree on it (the host sets the
// actuator's mask with ConfigureStateUpload and keeps its own copy). Members
// a mask leaves out keep, on the host, the value they had: NaN in a fresh
// record.
//
// What the actuator puts in the members that say less than their name:
// `input_current` is the mean supply current since the previous refresh;
// `speed` and `position` are output-shaft values (electrical values divided
// by `pole_pairs` x `gear_ratio`, position minus `position_zero`, in [0, 360)
// unless `use_multi_turn_position`); `pid_*_term` are the terms of the speed
// loop in Speed mode and of the position loop in Position mode, left as they
// were in other modes; `input_power` is `input_voltage` x `input_current` of
// the same snapshot; `uptime` is the 64-bit tick count / 10 kHz; `timestamp`
// is the 32-bit tick count in milliseconds, so it wraps with it. Both count
// from the device's boot: a reset or a reboot starts them at 0 again.
//
// A plain value: whoever holds one serialises access to it.

#include <cstddef>
#include <cstdint>

#include "app_utils/reflexio.hpp"
#include "comm/records/layout_check.hpp"
#include "comm/records/record_types.hpp"
#include "comm/vorn_enums.hpp"

namespace vorn {

#define VORN_FEED_STATE_MEMBERS(MEMBER, FIELD)                                                                         \
    MEMBER(celsius_t, board_temp, no_value, "board temperature", , )                                                   \
    MEMBER(celsius_t, mcu_temp, no_value, "MCU temperature", , )                                                       \
    MEMBER(ampere_t, input_current, no_value, "input current (negative when regenerating)", , )                        \
    MEMBER(dutycycle_t, dutycycle, no_value, "realized duty-cycle", , )                                                \
    MEMBER(rpm_t, speed, no_value, "output shaft speed", , )                                                           \
    MEMBER(volt_t, input_voltage, no_value, "input voltage (greater than supply when regenerating)", , )               \
    MEMBER(FaultType, fault, FaultType::NoFault, "", , )                                                               \
    FIELD(padding_t<3>, _padding_25, )                                                                                 \
    MEMBER(degree_t, position, no_value, "output axis angle in [0-360[ or multi-turn", , )                             \
    MEMBER(rpm_t, encoder_speed, no_value, "output shaft speed from encoder", , )                                      \
    MEMBER(float, pid_p_term, no_value, "", , )                                                                        \
    MEMBER(float, pid_i_term, no_value, "", , )                                                                        \
    MEMBER(float, pid_d_term, no_value, "", , )                                                                        \
    MEMBER(ControlMode, control_mode, ControlMode::None, "control mode in use", , )                                    \
    FIELD(padding_t<3>, _padding_49, )                                                                                 \
    MEMBER(ampere_t, motor_current, no_value, "torque-producing current (on q axis)", , )                              \
    MEMBER(watt_t, input_power, no_value, "power drawn (regenerated if negative) = input_voltage * input_current", , ) \
    MEMBER(watt_hour_t, energy_drawn, no_value, "energy drawn", , )                                                    \
    MEMBER(watt_hour_t, energy_regened, no_value, "energy fed back to the supply", , )                                 \
    MEMBER(ampere_hour_t, charge_drawn, no_value, "charge drawn", , )                                                  \
    MEMBER(ampere_hour_t, charge_regened, no_value, "charge fed back to the supply", , )                               \
    MEMBER(celsius_t, motor_temp, no_value, "motor temperature", , )                                                   \
    MEMBER(second_t, uptime, no_value, "device up time", , )                                                           \
    MEMBER(std::uint32_t, timestamp, 0u, "timestamp in milliseconds since device boot, subject to wrap around", , )

struct feed_state_t : reflexio::ReflexioStructBase<feed_state_t, 22> {
    REFLEXIO_MEMBERS(feed_state_t, VORN_FEED_STATE_MEMBERS)
};
REFLEXIO_DESCRIPTORS(feed_state_t, VORN_FEED_STATE_MEMBERS)

VORN_RECORD_SIZE(feed_state_t, 88, 82);
VORN_RECORD_MEMBER(feed_state_t, 0, board_temp, 0, 4, 0);
VORN_RECORD_MEMBER(feed_state_t, 1, mcu_temp, 4, 4, 4);
VORN_RECORD_MEMBER(feed_state_t, 2, input_current, 8, 4, 8);
VORN_RECORD_MEMBER(feed_state_t, 3, dutycycle, 12, 4, 12);
VORN_RECORD_MEMBER(feed_state_t, 4, speed, 16, 4, 16);
VORN_RECORD_MEMBER(feed_state_t, 5, input_voltage, 20, 4, 20);
VORN_RECORD_MEMBER(feed_state_t, 6, fault, 24, 1, 24);
VORN_RECORD_MEMBER(feed_state_t, 7, position, 25, 4, 28);
VORN_RECORD_MEMBER(feed_state_t, 8, encoder_speed, 29, 4, 32);
VORN_RECORD_MEMBER(feed_state_t, 9, pid_p_term, 33, 4, 36);
VORN_RECORD_MEMBER(feed_state_t, 10, pid_i_term, 37, 4, 40);
VORN_RECORD_MEMBER(feed_state_t, 11, pid_d_term, 41, 4, 44);
VORN_RECORD_MEMBER(feed_state_t, 12, control_mode, 45, 1, 48);
VORN_RECORD_MEMBER(feed_state_t, 13, motor_current, 46, 4, 52);
VORN_RECORD_MEMBER(feed_state_t, 14, input_power, 50, 4, 56);
VORN_RECORD_MEMBER(feed_state_t, 15, energy_drawn, 54, 4, 60);
VORN_RECORD_MEMBER(feed_state_t, 16, energy_regened, 58, 4, 64);
VORN_RECORD_MEMBER(feed_state_t, 17, charge_drawn, 62, 4, 68);
VORN_RECORD_MEMBER(feed_state_t, 18, charge_regened, 66, 4, 72);
VORN_RECORD_MEMBER(feed_state_t, 19, motor_temp, 70, 4, 76);
VORN_RECORD_MEMBER(feed_state_t, 20, uptime, 74, 4, 80);
VORN_RECORD_MEMBER(feed_state_t, 21, timestamp, 78, 4, 84);

/// The state-upload mask an actuator starts with: only `board_temp`,
/// `input_current`, `dutycycle`, `speed`, `input_voltage`, `fault`,
/// `position`, `input_power` and `timestamp` are uploaded (mask bytes
/// 02 BF 1F).
inline feed_state_t::mask_t default_state_upload_mask() {
    using s = feed_state_t;
    return s::make_vars_mask(&s::board_temp, &s::input_current, &s::dutycycle, &s::speed, &s::input_voltage, &s::fault,
                             &s::position, &s::input_power, &s::timestamp);
}

}  // namespace vorn

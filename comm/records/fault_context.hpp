#pragma once
// vorn::fault_context_t: the conditions at the moment the actuator recorded a
// fault. The firmware keeps its last 25 as such records, its text shell
// prints them, and the fault-feed request returns the `fault` member of the
// newest; no packet carries the whole record.
//
// Only `time` has a description. The others: `current` is the total motor
// current, `current_filtered` the same filtered, `bus_voltage` the supply
// voltage, `dutycycle` the output duty cycle, `e_speed` the motor's
// electrical speed, `cycles_running` the control cycles since the motor
// started (0 when it was not running), `board_temp` and `motor_temp` the
// temperatures, and the two DRV8353 words the gate driver's fault status
// (set for a PowerStage fault only).
//
// A plain value: whoever holds one serialises access to it.

#include <cstddef>
#include <cstdint>

#include "app_utils/reflexio.hpp"
#include "comm/records/layout_check.hpp"
#include "comm/records/record_types.hpp"
#include "comm/vorn_enums.hpp"

namespace vorn {

#define VORN_FAULT_CONTEXT_MEMBERS(MEMBER, FIELD)                                  \
    MEMBER(FaultType, fault, FaultType::NoFault, "", , )                           \
    FIELD(padding_t<3>, _padding_1, )                                              \
    MEMBER(second_t, time, 0.0f, "time since startup when fault was recorded", , ) \
    MEMBER(ampere_t, current, no_value, "", , )                                    \
    MEMBER(ampere_t, current_filtered, no_value, "", , )                           \
    MEMBER(volt_t, bus_voltage, no_value, "", , )                                  \
    MEMBER(dutycycle_t, dutycycle, no_value, "", , )                               \
    MEMBER(rpm_t, e_speed, no_value, "", , )                                       \
    MEMBER(std::uint32_t, cycles_running, 0u, "", , )                              \
    MEMBER(celsius_t, board_temp, no_value, "", , )                                \
    MEMBER(celsius_t, motor_temp, no_value, "", , )                                \
    MEMBER(std::uint16_t, drv8353_fault1, 0, "", , )                               \
    MEMBER(std::uint16_t, drv8353_fault2, 0, "", , )

struct fault_context_t : reflexio::ReflexioStructBase<fault_context_t, 12> {
    REFLEXIO_MEMBERS(fault_context_t, VORN_FAULT_CONTEXT_MEMBERS)
};
REFLEXIO_DESCRIPTORS(fault_context_t, VORN_FAULT_CONTEXT_MEMBERS)

VORN_RECORD_SIZE(fault_context_t, 44, 41);
VORN_RECORD_MEMBER(fault_context_t, 0, fault, 0, 1, 0);
VORN_RECORD_MEMBER(fault_context_t, 1, time, 1, 4, 4);
VORN_RECORD_MEMBER(fault_context_t, 2, current, 5, 4, 8);
VORN_RECORD_MEMBER(fault_context_t, 3, current_filtered, 9, 4, 12);
VORN_RECORD_MEMBER(fault_context_t, 4, bus_voltage, 13, 4, 16);
VORN_RECORD_MEMBER(fault_context_t, 5, dutycycle, 17, 4, 20);
VORN_RECORD_MEMBER(fault_context_t, 6, e_speed, 21, 4, 24);
VORN_RECORD_MEMBER(fault_context_t, 7, cycles_running, 25, 4, 28);
VORN_RECORD_MEMBER(fault_context_t, 8, board_temp, 29, 4, 32);
VORN_RECORD_MEMBER(fault_context_t, 9, motor_temp, 33, 4, 36);
VORN_RECORD_MEMBER(fault_context_t, 10, drv8353_fault1, 37, 2, 40);
VORN_RECORD_MEMBER(fault_context_t, 11, drv8353_fault2, 39, 2, 42);

}  // namespace vorn

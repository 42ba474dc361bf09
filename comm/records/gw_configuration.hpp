#pragma once
// gw_configuration: the persistent configuration of the CAN gateway, kept in
// its emulated EEPROM. The index of a member in `s_member_var_register` is
// its parameter index in the gateway's PullSingleParam and PushSingleParam
// packets (name 0, can_bus_id 1, can_baudrate 2); the host finds it there too.
//
// Unlike the actuator's records it has no record base (so no `differences`
// or mask helpers of its own) and no Python class; the generic binary and
// text operations work on it through its descriptor list.
//
// A plain value: the gateway firmware owns its copy.

#include <cstddef>
#include <cstdint>

#include "app_utils/reflexio.hpp"
#include "comm/records/layout_check.hpp"
#include "comm/records/record_types.hpp"
#include "comm/vorn_enums.hpp"

#define VORN_GW_CONFIGURATION_MEMBERS(MEMBER, FIELD)                           \
    MEMBER(vorn::vorn_name_t, name, , "user-friendly name up to 32 chars", , ) \
    MEMBER(std::uint8_t, can_bus_id, 1, "CAN bus identifier", , )              \
    FIELD(vorn::padding_t<3>, _padding_33, )                                   \
    MEMBER(CAN_Baudrate, can_baudrate, CAN_Baudrate::_1M, "", , )

struct gw_configuration {
    REFLEXIO_MEMBERS(gw_configuration, VORN_GW_CONFIGURATION_MEMBERS)
};
REFLEXIO_DESCRIPTORS(gw_configuration, VORN_GW_CONFIGURATION_MEMBERS)

VORN_RECORD_SIZE(gw_configuration, 40, 34);
VORN_RECORD_MEMBER(gw_configuration, 0, name, 0, 32, 0);
VORN_RECORD_MEMBER(gw_configuration, 1, can_bus_id, 32, 1, 32);
VORN_RECORD_MEMBER(gw_configuration, 2, can_baudrate, 33, 1, 36);

// The checks a configuration passes before the firmware applies it in place
// of the live one: every member within the limits its descriptor declares,
// and the relations that keep the firmware sound (a PWM and PID rate the
// timers can run at, pole pairs and gear ratio not 0, the phase-current limit
// not above the over-current fault level, a UART rate other than 0, a CAN
// node id of 1..127 and a bit-rate code of the CAN_Baudrate names, a state
// feed the feed thread keeps up).
//
// A float member that is not a finite number (NaN, an infinity) is refused
// wherever it stands. Otherwise only what a change touches is judged: a member
// that keeps its live value, and a relation none of whose members changed,
// pass as they are, so a configuration stored by an older firmware can still
// be changed member by member.
//
// Pure functions of their arguments; any thread.
#pragma once

#include "comm/records/vorn_mc_conf.hpp"

#include <cstdint>
#include <string>

namespace vorn {

inline constexpr unsigned min_can_node_id = 1;
inline constexpr unsigned max_can_node_id = 127;
inline constexpr unsigned max_can_baudrate_code = 7;
inline constexpr float max_state_feed_freq_hz = 1000.0f;

constexpr bool is_valid_can_node_id(unsigned id) { return id >= min_can_node_id && id <= max_can_node_id; }
constexpr bool is_valid_can_baudrate_code(int64_t code) { return code >= 0 && code <= max_can_baudrate_code; }

// Why `next` may not replace `live`: the first refused member or relation,
// as a console line; empty when it may.
std::string configuration_error(const vorn_mc_conf_t& next, const vorn_mc_conf_t& live);

// The member of `record` that `descriptor_index` names is within the limits
// its descriptor declares (a member without limits always is; a NaN never is
// when there is a limit). False for a limited member of a type the check does
// not know, so that a new limited member cannot pass unchecked.
bool within_declared_limits(const vorn_mc_conf_t& record, size_t descriptor_index);

}  // namespace vorn

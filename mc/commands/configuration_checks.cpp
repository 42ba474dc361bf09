/*
 * Decides whether one record may replace another, going from the broad test to the narrow ones and
 * stopping at the first refusal. The member register drives the first half: descriptors supply the
 * names, the optional limits and the serialized values, so a new member needs no line here unless
 * its limits are of a type not yet listed. The second half judges named fields against each other
 * or against fixed bounds. Nothing is kept between calls.
 */
#include "mc/commands/configuration_checks.hpp"

#include "mc/control/foc_controller.hpp"

#include "app_utils/make_string.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <type_traits>

namespace vorn {

namespace {

using descriptor_t = reflexio::member_descriptor_t;

const auto& members() { return vorn_mc_conf_t::s_member_var_register; }

// Brings plain numbers and unit types to double, so that one comparison serves every listed type.
// A type that is not arithmetic must offer `value()`.
template <class T>
double number_of(const T& value) {
    if constexpr (std::is_arithmetic_v<T>) {
        return static_cast<double>(value);
    } else {
        return static_cast<double>(value.value());
    }
}

// Within the descriptor's limits when the member is of type T; nothing when
// it is not.
template <class T>
std::optional<bool> within_as(const descriptor_t& member, const vorn_mc_conf_t& record) {
    // The descriptor hands out its limits as void pointers; only this cast proves that reading
    // them as T is valid.
    const auto* typed = dynamic_cast<const reflexio::member_descriptor_impl_t<vorn_mc_conf_t, T>*>(&member);
    if (typed == nullptr) return std::nullopt;
    const double value = number_of(typed->value(&record));
    // Either limit may be absent and is then skipped. With limits 0 and 60, a value of 60 passes
    // and 60.5 fails on the maximum.
    const auto* minimum = static_cast<const T*>(member.get_min_value_void_ptr());
    const auto* maximum = static_cast<const T*>(member.get_max_value_void_ptr());
    // Written so that a NaN fails.
    if (minimum != nullptr && !(value >= number_of(*minimum))) return false;
    if (maximum != nullptr && !(value <= number_of(*maximum))) return false;
    return true;
}

// The types of the members that declare limits.
template <class... T>
std::optional<bool> within_any(const descriptor_t& member, const vorn_mc_conf_t& record) {
    // The fold tests whether `result` holds an answer, not what the answer is: a `false` from the
    // matching type stays and later types are not tried.
    std::optional<bool> result;
    ((result = result ? result : within_as<T>(member, record)), ...);
    return result;
}

// Exact: a member changes when its binary form does.
bool member_changed(const descriptor_t& member, const vorn_mc_conf_t& a, const vorn_mc_conf_t& b) {
    // Sized for the whole record, so any single member fits. The comparison is bytewise: 0.0 to
    // -0.0 counts as a change, and a NaN with the same bits does not.
    std::array<std::byte, reflexio::binary_size<vorn_mc_conf_t>()> x{};
    std::array<std::byte, reflexio::binary_size<vorn_mc_conf_t>()> y{};
    const size_t n = member.serialize_value(x, &a);
    member.serialize_value(y, &b);
    return std::memcmp(x.data(), y.data(), n) != 0;
}

template <class T>
bool changed(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) != 0;
}

}  // namespace

bool within_declared_limits(const vorn_mc_conf_t& record, size_t descriptor_index) {
    const descriptor_t& member = *members()[descriptor_index];
    // Must come before the type search, which would report an unlimited member of an unlisted type
    // as outside its limits.
    if (member.get_min_value_void_ptr() == nullptr && member.get_max_value_void_ptr() == nullptr) return true;
    const std::optional<bool> within =
        within_any<ampere_t, volt_t, dutycycle_t, watt_t, hertz_t, float, std::uint8_t>(member, record);
    return within.value_or(false);
}

std::string configuration_error(const vorn_mc_conf_t& next, const vorn_mc_conf_t& live) {
    // Judged in every member, changed or not: a NaN passes every comparison that
    // would stop it, so a gain or a fault level that is no number silently turns a
    // loop or a protection off. No live record holds one (start-up refuses a stored
    // one), so this refuses nothing that was accepted before.
    if (const auto non_finite = reflexio::find_non_finite_value(next)) {
        return app_utils::make_string(non_finite->member, non_finite->value, "refused: not a finite number");
    }
    // With a maximum of 60 and a live value of 70, a record that keeps 70 passes here, while one
    // that moves it to 65 is refused.
    for (size_t i = 0; i < members().size(); ++i) {
        const descriptor_t& member = *members()[i];
        if (member_changed(member, next, live) && !within_declared_limits(next, i)) {
            return app_utils::make_string(member.name, member.value_as_string(&next),
                                          "refused: outside the member's limits");
        }
    }
    // Both rates are judged together on the new record, so changing one can be refused because of
    // the other's live value.
    if (changed(next.foc_loop_freq, live.foc_loop_freq) || changed(next.pid_control_freq, live.pid_control_freq)) {
        if (const char* error = foc_controller_t::frequency_error(next)) return error;
    }
    if (changed(next.gear_ratio, live.gear_ratio) && !(std::isfinite(next.gear_ratio) && next.gear_ratio != 0.0f)) {
        return app_utils::make_string("gear_ratio", next.gear_ratio,
                                      "refused: the ratio must be a number other than 0");
    }
    // Either side can break the relation: with a live limit of 20 A, lowering only the fault level
    // to 15 A is refused here, and the message still names phase_current_max. Equal values pass.
    if ((changed(next.phase_current_max, live.phase_current_max) ||
         changed(next.phase_current_fault, live.phase_current_fault)) &&
        !(next.phase_current_max.value() <= next.phase_current_fault.value())) {
        return app_utils::make_string("phase_current_max", next.phase_current_max, "refused: above phase_current_fault",
                                      next.phase_current_fault);
    }
    if (changed(next.uart_baudrate, live.uart_baudrate) && next.uart_baudrate == 0) {
        return "uart_baudrate 0 refused: the UART cannot run at it";
    }
    if (changed(next.can_bus_id, live.can_bus_id) && !is_valid_can_node_id(next.can_bus_id)) {
        return app_utils::make_string("can_bus_id", static_cast<int>(next.can_bus_id),
                                      "refused: CAN node ids are 1 to 127");
    }
    if (changed(next.can_baudrate, live.can_baudrate) &&
        !is_valid_can_baudrate_code(static_cast<int64_t>(next.can_baudrate))) {
        return app_utils::make_string("can_baudrate", static_cast<int64_t>(next.can_baudrate),
                                      "refused: bit-rate codes are 0 to 7");
    }
    // Only the upper bound is judged here: 1000 Hz passes, 1001 Hz does not.
    if (changed(next.state_feed_freq, live.state_feed_freq) && next.state_feed_freq.value() > max_state_feed_freq_hz) {
        return app_utils::make_string("state_feed_freq", next.state_feed_freq,
                                      "refused: the state feed runs at most at 1000 Hz");
    }
    return {};
}

}  // namespace vorn

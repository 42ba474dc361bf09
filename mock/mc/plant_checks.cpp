/*
 * Reads a record's members one by one and stops at the first bad value with an exception, so a
 * caller learns of one fault per call and nothing is changed. The record checks build a
 * member_checks_t with the owner's name and pass it member names and values;
 * check_initial_sim_state only chains them with longer owner names. Values go through number_of,
 * so plain numbers and types with a value() share the same comparisons, made in float.
 */
#include "mock/mc/plant_checks.hpp"

#include "app_utils/make_string.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace vorn {

namespace {

template <class V>
float number_of(const V& value) {
    // The branch not taken is discarded at compile time, so an arithmetic type needs no value()
    // member.
    if constexpr (std::is_arithmetic_v<V>)
        return static_cast<float>(value);
    else
        return value.value();
}

// The checks of one record; each names the member as owner.name.
class member_checks_t {
public:
    explicit member_checks_t(std::string_view owner) : owner_(owner) {}

    template <class V>
    void finite(std::string_view name, const V& value) const {
        if (!std::isfinite(number_of(value))) refuse(name, "must be a finite number", value);
    }
    template <class V>
    void above_zero(std::string_view name, const V& value) const {
        finite(name, value);
        if (!(number_of(value) > 0.0f)) refuse(name, "must be above 0", value);
    }
    template <class V>
    void not_negative(std::string_view name, const V& value) const {
        // Has to come first: NaN < 0 is false, so NaN would pass the sign test below.
        finite(name, value);
        if (number_of(value) < 0.0f) refuse(name, "must not be negative", value);
    }
    template <class V>
    void not_zero(std::string_view name, const V& value) const {
        finite(name, value);
        // Negative zero compares equal to 0 and is refused as well, while a negative number
        // passes.
        if (number_of(value) == 0.0f) refuse(name, "must not be 0", value);
    }
    template <class V>
    void below_one_in_magnitude(std::string_view name, const V& value) const {
        finite(name, value);
        // Both ends are excluded: 0.99 and -0.99 pass, 1 and -1 are refused.
        if (!(std::fabs(number_of(value)) < 1.0f)) refuse(name, "must be between -1 and 1", value);
    }

private:
    template <class V>
    [[noreturn]] void refuse(std::string_view name, std::string_view why, const V& value) const {
        const std::string member = std::string(owner_) + "." + std::string(name);
        throw std::invalid_argument(app_utils::make_string(member, why, ", not", value));
    }

    // A view, not a copy: the owner's text must outlive this object.
    std::string_view owner_;
};

}  // namespace

void check_environment(const env_state_t& env, std::string_view owner) {
    const member_checks_t check(owner);
    check.finite("v_supply", env.v_supply);
    check.above_zero("inertia", env.inertia);
    check.finite("external_load", env.external_load);
    check.not_negative("brake_torque", env.brake_torque);
    check.not_negative("stiction_torque", env.stiction_torque);
    check.not_negative("friction", env.friction);
    check.finite("ambient_temp", env.ambient_temp);
    check.finite("mcu_temp", env.mcu_temp);
}

void check_hardware(const motor_hw_params_t& hardware, std::string_view owner) {
    const member_checks_t check(owner);
    // Either sign will do: -5 passes, 0 does not.
    check.not_zero("gear_ratio", hardware.gear_ratio);
    check.finite("encoder_e_offset", hardware.encoder_e_offset);
    check.not_negative("encoder_latency", hardware.encoder_latency);
    check.finite("dead_time", hardware.dead_time);
    check.finite("freewheel_voltage", hardware.freewheel_voltage);
    check.finite("freewheel_res", hardware.freewheel_res);
    check.finite("bulk_cap", hardware.bulk_cap);
    check.not_negative("heat_transfer", hardware.heat_transfer);
    check.above_zero("thermal_capacity", hardware.thermal_capacity);
    // Zero is accepted here, unlike the inertia of the environment, which must be above 0.
    check.not_negative("inertia", hardware.inertia);
    check.above_zero("pole_pairs", hardware.pole_pairs);
    check.not_negative("res", hardware.res);
    check.above_zero("ld", hardware.ld);
    check.above_zero("lq", hardware.lq);
    check.above_zero("flux_linkage", hardware.flux_linkage);
    check.below_one_in_magnitude("mag_sat_frac", hardware.mag_sat_frac);
}

void check_initial_state(const initial_state_t& physics, std::string_view owner) {
    const member_checks_t check(owner);
    check.finite("init_pos", physics.init_pos);
    check.finite("init_speed", physics.init_speed);
    check.finite("init_temp", physics.init_temp);
}

void check_initial_sim_state(const initial_sim_state_t& state, std::string_view owner) {
    const std::string prefix(owner);
    // The joined name is a temporary that lives until the call returns, long enough for the view
    // taken of it. A throw here leaves the environment and physics unchecked.
    check_hardware(state.hardware, prefix + ".hardware");
    check_environment(state.environment, prefix + ".environment");
    check_initial_state(state.physics, prefix + ".physics");
}

}  // namespace vorn

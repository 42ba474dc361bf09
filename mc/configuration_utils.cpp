#include "mc/configuration_utils.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <istream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "app_utils/block_indent.hpp"
#include "app_utils/exception.hpp"
#include "app_utils/file_utils.hpp"
#include "app_utils/fixed_size_string.hpp"
#include "app_utils/make_string.hpp"
#include "app_utils/reflexio_view.hpp"
#include "app_utils/yaml_utils.hpp"
#include "mc/hwconf/motor_profiles.hpp"
#include "mc/hwconf/vorn_profiles.hpp"

namespace vorn {

namespace {

/// Share of the fault threshold that the phase current limit may reach.
constexpr float phase_limit_share_of_fault = 0.85f;

/// The dead time that the gate driver enforces whatever the configuration asks.
constexpr float stdrive_dead_time_ns = 566.3027f;

/// Gain of the current loop per unit of the motor's L (kp) and R (ki).
constexpr float current_loop_bandwidth_per_s = 1000.0f;

/// Current limits of a motor under a model's cap: a fault threshold at the
/// capped peak current (down to 0.1 A), a phase limit at the capped mean of
/// peak and continuous current (whole amperes) but at most 85 % of the fault
/// threshold, and a supply limit at the capped continuous current (whole
/// amperes) but at most the phase limit before its 85 % rule.
void set_current_limits(vorn_mc_conf_t& conf, const motor_specs_t& motor, float cap) {
    const float fault = std::floor(10.0f * std::min(motor.peak_current, cap)) / 10.0f;
    const float phase_bound = std::floor(std::min((motor.peak_current + motor.continuous_current) / 2.0f, cap));
    const float phase = std::min(phase_bound, phase_limit_share_of_fault * fault);
    const float supply = std::min(std::floor(std::min(motor.continuous_current, cap)), phase_bound);
    conf.phase_current_fault = ampere_t(fault);
    conf.phase_current_max = ampere_t(phase);
    conf.phase_current_min = ampere_t(-phase);
    conf.supply_current_max = ampere_t(supply);
    conf.supply_current_min = ampere_t(-supply);
}

std::string number_text(float value) {
    char buffer[units::number_text_capacity];
    return std::string(buffer, units::write_number_text(value, buffer));
}

void print_line(const std::string& text) { app_utils::BlockIndent(text, false); }

// --- Configuration files ---------------------------------------------------

constexpr std::string_view configuration_file = "a configuration file";

/// The reason of the last failed file operation, for messages.
std::string system_reason() {
    if (errno == 0) return "unknown reason";
    return std::error_code(errno, std::generic_category()).message();
}

}  // namespace

void set_defaults_from_hw(vorn_mc_conf_t& conf, const motor_hw_params_t& hw) {
    conf.encoder_flipped = hw.encoder_flipped;
    conf.gear_ratio = hw.gear_ratio;
    conf.encoder_on_rotor = hw.encoder_on_rotor ? 1.0f : 0.0f;
    conf.swap_motor_phases = !hw.direct_rotation;
    conf.encoder_e_offset = hw.encoder_e_offset;
    conf.pole_pairs = static_cast<std::uint8_t>(hw.pole_pairs);
    conf.pwm_deadtime = hw.dead_time;
    conf.motor_phase_r = ohm_t(hw.res.value() / 1000.0f);
    conf.motor_phase_l = millihenry_t((hw.ld.value() + hw.lq.value()) / 2.0f / 1000.0f);
    conf.motor_phase_lq_ld_diff = millihenry_t((hw.lq.value() - hw.ld.value()) / 1000.0f);
    conf.motor_flux_linkage = weber_t(hw.flux_linkage.value() / 1000.0f);
    const float phase_l_henries = conf.motor_phase_l.value() / 1000.0f;
    conf.current_kp = ohm_t(phase_l_henries * current_loop_bandwidth_per_s);
    conf.current_ki = ohm_per_second_t(conf.motor_phase_r.value() * current_loop_bandwidth_per_s);
}

void set_peak_limits(vorn_mc_conf_t& conf, VornModel model) {
    const ampere_t peak(get_motor_specs(get_motor_for_vorn_type(model)).peak_current);
    conf.phase_current_fault = peak;
    conf.phase_current_max = peak;
    conf.supply_current_max = peak;
    conf.phase_current_min = -peak;
    conf.supply_current_min = -peak;
}

void set_defaults(vorn_mc_conf_t& conf, VornModel model, std::string_view name) {
    const vorn_profile_t& profile = get_vorn_profile(model);
    // Checked before anything is written, so a refused name leaves `conf` whole.
    vorn_name_t new_name = conf.vorn_name;
    if (!name.empty()) fixed_size_string<32>::assign(new_name, name);

    if (profile.max_power) {
        conf.max_motor_power = *profile.max_power;
        conf.max_regen_power = *profile.max_power;
    }
    set_defaults_from_hw(conf, get_defaults(model));
    set_current_limits(conf, get_motor_specs(profile.motor), profile.current_cap);
    conf.vorn_name = new_name;
}

vorn_mc_conf_t get_default_configuration(VornModel model, std::string_view name) {
    vorn_mc_conf_t conf;
    set_defaults(conf, model, name);
    return conf;
}

void check_finite_configuration(std::string_view what, const vorn_mc_conf_t& conf, const vorn_mc_conf_t::mask_t& mask) {
    if (const auto non_finite = reflexio::find_non_finite_value(conf, mask)) {
        throw std::invalid_argument(app_utils::make_string(what, ':', "configuration member", non_finite->member,
                                                           "must be a finite number, not", non_finite->value));
    }
}

void print_time_characteristics(const motor_hw_params_t& hw) {
    const float inductance_uh = (hw.ld.value() + hw.lq.value()) / 2.0f;
    const float time_constant_ms = inductance_uh / hw.res.value();  // µH / mΩ
    print_line(app_utils::make_string("motor L:", microhenry_t(inductance_uh)));
    print_line(app_utils::make_string("motor phase time-constant (L/R):", number_text(time_constant_ms * 1e6f), "ns"));
    print_line(app_utils::make_string("Dead time: (STDrive-enforced)", number_text(stdrive_dead_time_ns), "ns"));
}

void print_time_characteristics() {
    for (const VornModel model : Enumatic<VornModel>::enum_values) {
        const vorn_profile_t* profile = find_vorn_profile(model);
        if (profile == nullptr) continue;
        print_line(app_utils::make_string(model, "(", profile->motor, "):"));
        print_time_characteristics(get_defaults(model));
    }
}

void save_configuration_to_file(const vorn_mc_conf_t& conf, std::string_view path) {
    save_configuration_to_file(reflexio::reflexio_view<const vorn_mc_conf_t>(conf), path, {});
}

void save_configuration_to_file(const reflexio::reflexio_view<const vorn_mc_conf_t>& view, std::string_view path,
                                std::string_view preamble) {
    // Such a value is written as "<INVALID ENUM VALUE>", and the file would no longer load.
    if (const auto unnamed = reflexio::find_unnamed_enum_value(*view.data, view.mask)) {
        APP_THROW(app_utils::Exception, std::string(path), "is not written: the member", unnamed->member, "holds",
                  unnamed->value, ", a value without a name in", unnamed->enum_name);
    }
    std::ostringstream text;
    text << preamble;
    yaml_utils::keep_exact_numbers(text);
    reflexio::to_yaml(view, text);
    app_utils::write_file(path, text.view(), configuration_file);
}

void load_from_file(std::string_view path, vorn_mc_conf_t& conf) {
    const std::unique_ptr<std::istream> file = app_utils::open_regular_file(path, configuration_file);
    std::istream& in = *file;

    // Read into a copy: a file that fails half-way leaves the caller's record as it was.
    vorn_mc_conf_t loaded = conf;
    errno = 0;
    reflexio::from_yaml(loaded, in);
    if (in.bad()) APP_THROW(app_utils::Exception, std::string(path), "could not be read:", system_reason());
    conf = loaded;
}

vorn_mc_conf_t load_configuration_from_file(std::string_view path) {
    vorn_mc_conf_t conf;
    load_from_file(path, conf);
    return conf;
}

}  // namespace vorn

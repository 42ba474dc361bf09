#include "mc/vorn_mc.hpp"

#include "mc/control/control_math.hpp"

namespace vorn {

namespace {

// Built before `vorn_mc`, which refers to them: thread-locals of one
// translation unit are initialised together, in declaration order.
thread_local vorn_components_t device_components;

constexpr float rad_s_to_rpm = 60.0f / utils::two_pi_f;

float read_reset(float& sum, float& count) {
    const float average = sum / count;
    sum = 0.0f;
    count = 0.0f;
    return average;
}

}  // namespace

thread_local vorn_mc_t vorn_mc(device_components);

current_limits_t vorn_mc_t::configured_current_limits(const vorn_mc_conf_t& conf) {
    current_limits_t limits;
    limits.phase_max = conf.phase_current_max.value() * conf.current_scale_max;
    limits.phase_min = conf.phase_current_min.value() * conf.current_scale_min;
    limits.supply_max = conf.supply_current_max.value();
    limits.supply_min = conf.supply_current_min.value();
    limits.rel_max = conf.phase_current_max.value();
    limits.rel_min = conf.phase_current_min.value();
    return limits;
}

void vorn_mc_t::on_adc_interrupt(float /*dt*/) {
    foc_controller_t& controller = components.controller;
    cycles_running = controller.is_running() ? cycles_running + 1 : 0;
    avg_motor_current_sum += controller.get_tot_current_filtered();
    avg_input_current_sum += controller.get_tot_current_in_filtered();
    avg_id_sum += controller.get_id();
    avg_iq_sum += controller.get_iq();
    avg_motor_current_count += 1.0f;
    avg_input_current_count += 1.0f;
    avg_id_count += 1.0f;
    avg_iq_count += 1.0f;
}

float vorn_mc_t::read_reset_avg_motor_current() { return read_reset(avg_motor_current_sum, avg_motor_current_count); }

float vorn_mc_t::read_reset_avg_input_current() { return read_reset(avg_input_current_sum, avg_input_current_count); }

float vorn_mc_t::read_reset_avg_id() { return read_reset(avg_id_sum, avg_id_count); }

float vorn_mc_t::read_reset_avg_iq() {
    const float average = read_reset(avg_iq_sum, avg_iq_count);
    return configuration.invert_direction ? -average : average;
}

void vorn_mc_t::send_hfi_L(uint8_t /*index*/, float /*inductance_uh*/) {
    // The device has no command handler to carry the [76, index, value]
    // report yet; the sample is dropped.
}

float vorn_mc_t::e_to_m_sign() const {
    return (configuration.gear_ratio < 0.0f) != configuration.invert_direction ? -1.0f : 1.0f;
}

float vorn_mc_t::encoder_e_ratio(const vorn_mc_conf_t& conf) {
    float ratio = static_cast<float>(conf.pole_pairs);
    if (conf.encoder_on_rotor == 0.0f) ratio *= conf.gear_ratio;
    if (conf.encoder_flipped) ratio = -ratio;
    return ratio;
}

float vorn_mc_t::get_e_speed() const {
    const float speed = components.controller.get_e_speed();
    return configuration.invert_direction ? -speed : speed;
}

float vorn_mc_t::get_output_speed() const {
    return get_e_speed() / (static_cast<float>(configuration.pole_pairs) * configuration.gear_ratio);
}

float vorn_mc_t::get_output_position(bool with_user_zero) const {
    float angle = motor_model_connected ? components.motor_model.get_absolute_angle().value()
                                        : components.encoder.get_absolute_angle();
    if (configuration.encoder_on_rotor != 0.0f) angle /= configuration.gear_ratio;
    if (configuration.encoder_flipped) angle = -angle;
    if (with_user_zero) {
        angle -= configuration.position_zero.value();
        if (configuration.invert_direction) angle = -angle;
    }
    if (!configuration.use_multi_turn_position) angle = utils::normalized_angle(::degree_t(angle)).value();
    return angle;
}

float vorn_mc_t::get_output_speed_from_encoder() const {
    float speed = components.encoder.get_speed() * rad_s_to_rpm;
    if (configuration.encoder_on_rotor != 0.0f) speed /= configuration.gear_ratio;
    if (configuration.invert_direction != configuration.encoder_flipped) speed = -speed;
    return speed;
}

}  // namespace vorn

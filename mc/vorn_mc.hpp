// vorn::vorn_mc_t: the central object of the actuator firmware, and the
// device components it refers to.
//
// It owns the live configuration, the effective current limits and the
// state-feed snapshot, and it is the controller's window on the device: the
// control interrupt ends in `on_adc_interrupt`, the outer loops take their
// sign and gear conventions from `e_to_m_sign` and `encoder_e_ratio`, and read
// the output shaft through `get_output_speed` and `get_output_position`.
//
// Conventions between the motor's electrical frame and the output shaft,
// all from the live configuration: `gear_ratio` is rotor turns per output turn
// (negative when the gear stage reverses the rotation); `invert_direction`
// reverses the user's rotation convention; the encoder sits on the rotor when
// `encoder_on_rotor` is not 0, else on the output shaft, and counts the other
// way round when `encoder_flipped`.
//
// Threads: everything here belongs to one simulated device and lives in
// thread-local storage of its sim thread (`vorn::vorn_mc` and its
// components, built together on first use). The control interrupt, the
// firmware threads and injected tasks are fibers of that thread that switch
// only where they block; `on_adc_interrupt` runs in interrupt context.
#pragma once

#include "comm/records/feed_state.hpp"
#include "comm/records/vorn_mc_conf.hpp"
#include "mc/control/foc_controller.hpp"
#include "mc/control/motor_model.hpp"
#include "mc/drivers/encoder_adapter.hpp"
#include "mc/hw/adc_adapter.hpp"

#include <cstdint>

// The effective current windows, in amperes: the phase-current window handed
// to the controller, the supply-current window, and the scale of relative
// current set-points.
struct current_limits_t {
    float phase_max = 0.0f;
    float phase_min = 0.0f;
    float supply_max = 0.0f;
    float supply_min = 0.0f;
    float rel_max = 0.0f;
    float rel_min = 0.0f;
};

namespace vorn {

// The components of one actuator.
struct vorn_components_t {
    ADCAdapter adc;
    EncoderAdapter encoder;
    foc_controller_t controller;
    // The firmware's own plant copy.
    motor_model_t motor_model;

    vorn_components_t() = default;
    vorn_components_t(const vorn_components_t&) = delete;
    vorn_components_t& operator=(const vorn_components_t&) = delete;
};

class vorn_mc_t {
public:
    explicit vorn_mc_t(vorn_components_t& parts) : components(parts) {}
    vorn_mc_t(const vorn_mc_t&) = delete;
    vorn_mc_t& operator=(const vorn_mc_t&) = delete;

    // The current windows of a configuration before any derating: the
    // configured phase limits times their scales, the supply limits as
    // configured.
    static current_limits_t configured_current_limits(const vorn_mc_conf_t& conf);

    const vorn_mc_conf_t& get_configuration() const { return configuration; }

    // The control-interrupt hook, once per control period of `dt` us, in
    // interrupt context.
    void on_adc_interrupt(float dt);

    // -1 when the gear stage and the user's convention together reverse the
    // rotation, else +1: output-side duty and q-current set-points and duty
    // readings are multiplied by it.
    float e_to_m_sign() const;
    // Electrical revolutions per encoder revolution.
    static float encoder_e_ratio(const vorn_mc_conf_t& conf);
    float encoder_e_ratio() const { return encoder_e_ratio(configuration); }
    // The controller's electrical speed in e-rpm, in the user's convention.
    float get_e_speed() const;
    // Output shaft rpm.
    float get_output_speed() const;
    // Output shaft degrees, with turns when multi-turn positions are on, else
    // within [0, 360); with `with_user_zero` from the user's zero.
    float get_output_position(bool with_user_zero) const;
    // Output shaft rpm from the encoder's speed.
    float get_output_speed_from_encoder() const;

    // Filtered readings of the feed.
    float temp_motor_filtered() const { return feed.motor_temp.value(); }

    // Averages of the control interrupt since the last read; each read
    // starts the average again.
    float read_reset_avg_motor_current();
    float read_reset_avg_input_current();
    float read_reset_avg_id();
    float read_reset_avg_iq();

    // An HFI inductance sample for the host (index, microhenries).
    void send_hfi_L(uint8_t index, float inductance_uh);

    foc_controller_t& foc_instance() { return components.controller; }
    foc_controller_t& get_controller() { return components.controller; }
    ADCAdapter& adcAdapter() { return components.adc; }
    EncoderAdapter& encoder() { return components.encoder; }
    const EncoderAdapter& encoder() const { return components.encoder; }
    motor_model_t& motor_model() { return components.motor_model; }

    vorn_components_t& components;
    feed_state_t feed;
    vorn_mc_conf_t configuration;
    uint32_t cycles_running = 0;
    float avg_motor_current_sum = 0.0f;
    float avg_input_current_sum = 0.0f;
    float avg_motor_current_count = 0.0f;
    float avg_input_current_count = 0.0f;
    float avg_id_sum = 0.0f;
    float avg_iq_sum = 0.0f;
    float avg_id_count = 0.0f;
    float avg_iq_count = 0.0f;
    current_limits_t current_limits;
    // The plant copy drives the ADC values instead of the simulated hardware.
    bool motor_model_connected = false;
};

// The firmware core of the calling sim thread's device.
extern thread_local vorn_mc_t vorn_mc;

}  // namespace vorn

#pragma once
// A controller around vorn::foc_core_t made for tests: it supplies what the
// real controller takes from the device (current limits, temperature, PWM
// timer, phase-voltage ADC, HFI) as plain members, counts the calls into the
// hardware and HFI, and can run the control interrupt of a plant-connected
// device against a vorn::motor_model_t: the plant's phase currents and
// terminal voltages in, the compare values of the PWM timer out, applied at
// the next period as the timer's preload registers are.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "comm/records/vorn_mc_conf.hpp"
#include "mc/configuration_utils.hpp"
#include "mc/control/foc_core.hpp"
#include "mc/control/motor_model.hpp"

namespace vorn::testing {

struct limits_t {
    float phase_max = 5.0f;
    float phase_min = -5.0f;
    float supply_max = 5.0f;
    float supply_min = -5.0f;
};

class test_controller_t : public foc_core_t<test_controller_t> {
public:
    explicit test_controller_t(const vorn_mc_conf_t& configuration) {
        conf = &configuration;
        const float l = configuration.motor_phase_l.value() * 1000.0f;
        const float diff = configuration.motor_phase_lq_ld_diff.value() * 1000.0f;
        ld = l - diff / 2.0f;
        lq = l + diff / 2.0f;
        obs_x1 = obs_x1_init = configuration.motor_flux_linkage.value();
        obs_x2 = obs_x2_init = 0.0f;
        v_supply = 48.0f;
        limits.phase_max = configuration.phase_current_max.value() * configuration.current_scale_max;
        limits.phase_min = configuration.phase_current_min.value() * configuration.current_scale_min;
        limits.supply_max = configuration.supply_current_max.value();
        limits.supply_min = configuration.supply_current_min.value();
    }

    // What the controller supplies to foc_core_t.
    const limits_t& current_limits() const { return limits; }
    float motor_temp_filtered() const { return temperature; }
    bool is_running() const { return running; }
    float get_switching_frequency_now() const { return 2.75e8f / static_cast<float>(top); }
    std::uint32_t pwm_top() const { return top; }
    void update_duty(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
        compare = {a, b, c};
        ++duty_updates;
    }
    void start_pwm() {
        pwm_active = true;
        ++pwm_starts;
    }
    std::int32_t phase_voltage_counts(std::size_t k) const { return voltage_counts[k]; }
    bool is_hfi_estimation_done() const { return hfi_estimation_done; }
    void apply_hfi_modulation(float, float&, float&) { ++hfi_modulations; }
    void reset_hfi_detector() { ++hfi_detector_resets; }
    void reset_hfi_start_counters() { ++hfi_counter_resets; }

    limits_t limits;
    float temperature = 25.0f;
    bool running = true;
    std::uint32_t top = 9166;
    std::array<std::uint32_t, 3> compare{0, 0, 0};
    int duty_updates = 0;
    int pwm_starts = 0;
    std::array<std::int32_t, 3> voltage_counts{0, 0, 0};
    bool hfi_estimation_done = false;
    int hfi_modulations = 0;
    int hfi_detector_resets = 0;
    int hfi_counter_resets = 0;
    float hfi_angle = 0.0f;
    float hfi_speed = 0.0f;
    float hfi_obs_time = 0.0f;
};

/// The control interrupt of a device whose plant model is connected, with
/// the angle from the plant (ENCODER mode) and the speed estimates taken as
/// the plant's electrical speed.
struct plant_loop_t {
    explicit plant_loop_t(const vorn_mc_conf_t& configuration) : controller(configuration) {}

    float period_us() const { return static_cast<float>(controller.top) / 275.0f; }

    /// The phase-voltage ADC counts of a terminal voltage.
    static std::int32_t voltage_counts(float volts) {
        const float x = volts / 18.727272f * 4095.0f / 3.3f;
        return static_cast<std::int32_t>(x > 0.0f ? x + 0.5f : x - 0.5f);
    }

    /// One PWM period: the interrupt on the plant's present state, then the
    /// plant with the compare values written in the previous period.
    void step() {
        test_controller_t& c = controller;
        c.phase_currents = {plant.i_u, plant.i_v, plant.i_w};
        c.voltage_counts = {voltage_counts(plant.v_term_u), voltage_counts(plant.v_term_v),
                            voltage_counts(plant.v_term_w)};
        c.phase_encoder = plant.get_phase().value();
        c.e_speed = plant.e_speed;
        c.e_speed_fast = plant.e_speed;
        const float dt = period_us();
        if (c.running) {
            c.calc_current_targets(dt);
            c.control_current(dt);
        }
        c.output_dutycycle =
            (c.vq < 0.0f ? -1.0f : 1.0f) * std::sqrt(c.mod_d * c.mod_d + c.mod_q * c.mod_q) / 0.8660254f;

        plant.bridge_u = pending[0];
        plant.bridge_v = pending[1];
        plant.bridge_w = pending[2];
        for (std::size_t k = 0; k < 3; ++k)
            pending[k] = static_cast<float>(c.compare[k]) / static_cast<float>(c.top);
        plant.pwm_counting_down = !plant.pwm_counting_down;
        plant.run_motor_simulation(microsecond_t(dt));
    }

    test_controller_t controller;
    motor_model_t plant;
    std::array<float, 3> pending{0.5f, 0.5f, 0.5f};
};

}  // namespace vorn::testing

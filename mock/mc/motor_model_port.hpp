// A motor model as the simulated peripherals see it: the PWM timer drives its
// bridge, the ADC and the encoder SPI read it (mock/mc/plant_port.hpp).
//
// Threads: the device's sim thread only, like the model it wraps.
#pragma once

#include "mc/control/motor_model.hpp"
#include "mock/mc/plant_port.hpp"

namespace vorn {

class motor_model_port_t final : public mock::plant_port_t {
public:
    explicit motor_model_port_t(motor_model_t& model) : m(model) {}

    void set_bridge(int phase, float duty) override { pick(phase, m.bridge_u, m.bridge_v, m.bridge_w) = duty; }
    float bridge(int phase) const override { return pick(phase, m.bridge_u, m.bridge_v, m.bridge_w); }
    void set_enable(int phase, float value) override { pick(phase, m.enable_u, m.enable_v, m.enable_w) = value; }
    float enable(int phase) const override { return pick(phase, m.enable_u, m.enable_v, m.enable_w); }
    void set_pwm_counting_down(bool down) override { m.pwm_counting_down = down; }

    float phase_current(int phase) const override { return pick(phase, m.i_u, m.i_v, m.i_w); }
    float terminal_voltage(int phase) const override { return pick(phase, m.v_term_u, m.v_term_v, m.v_term_w); }
    float v_bus() const override { return m.v_bus; }
    float motor_temp() const override { return m.motor_temp; }
    float mcu_temp() const override { return m.env.mcu_temp.value(); }

    float get_absolute_angle() const override { return m.get_angle_in_turn().value(); }
    float get_motor_speed() const override { return m.get_motor_speed().value(); }
    float get_output_shaft_speed() const override { return m.get_output_shaft_speed().value(); }
    float encoder_latency() const override { return m.get_hw_params().encoder_latency.value(); }
    bool encoder_on_rotor() const override { return m.get_hw_params().encoder_on_rotor; }
    bool encoder_flipped() const override { return m.get_hw_params().encoder_flipped; }

private:
    static float& pick(int phase, float& u, float& v, float& w) { return phase == 0 ? u : phase == 1 ? v : w; }
    motor_model_t& m;
};

}  // namespace vorn

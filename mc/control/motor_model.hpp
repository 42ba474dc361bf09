#pragma once
// vorn::motor_model_t: the plant of a simulated actuator. A permanent-magnet
// synchronous motor in the rotating dq frame, fed by a three-phase inverter,
// with its mechanics (inertia, gear, external load, brake, stiction, viscous
// friction) and a first-order thermal model.
//
// Each PWM period the owner writes the bridge states of the PWM timer
// (`bridge_u`, `bridge_v`, `bridge_w`: duty 0..1, NaN for a leg that is off)
// and the timer's count direction (`pwm_counting_down`), then advances the
// model by one period with `run_motor_simulation`. The model produces phase
// currents, phase and terminal voltages, bus current, torque, speed,
// position, powers and temperatures, which the simulated ADC and encoder
// read from the public members.
//
// Two inverter models: the average-value model (default; the period's mean
// voltage vector drives the dq equations in adaptive sub-steps) and the
// switch-level model (`use_average_model` false; the period is cut into the
// intervals of constant leg pattern that centre-aligned PWM produces and the
// three phase currents are integrated interval by interval).
//
// Units: angles in radians, electrical speed in rad/s, rotor speed in rpm,
// currents in A, voltages in V, torques in N m, powers in W, temperatures in
// degrees Celsius, time steps in microseconds. The motor parameters keep the
// units of motor_hw_params_t (milliohm, microhenry, milliweber, g cm2) and are
// converted where a formula needs SI values.
//
// Threads: a model belongs to the thread that steps it (a device's sim
// thread); nothing in it is synchronised. It allocates nothing.

#include <array>
#include <complex>
#include <cstdint>

#include "comm/records/record_types.hpp"
#include "comm/records/sim_setup.hpp"

namespace vorn {

/// The plant's state, copied as a whole into the simulation's samples.
struct motor_model_state_t {
    float id = 0.0f;  ///< A, integrated state of the average-value model
    float iq = 0.0f;
    float i_alpha = 0.0f;  ///< A, stator frame
    float i_beta = 0.0f;
    float i_bus = 0.0f;    ///< A, DC-link current drawn from the supply
    float e_angle = 0.0f;  ///< rad, wrapped into [-pi, pi) once per period
    float e_speed = 0.0f;  ///< rad/s
    /// rad, rotor angle over all turns, as near as a float comes; the model
    /// derives it from `e_angle` and its count of electrical turns each period.
    float motor_pos = 0.0f;
    float motor_speed = 0.0f;  ///< rpm, rotor
    float torque = 0.0f;       ///< N m, electromagnetic
    float duty_alpha = 0.0f;   ///< voltage vector of the bridge states (modulation units)
    float duty_beta = 0.0f;
    float v_alpha = 0.0f;  ///< V, stator frame
    float v_beta = 0.0f;
    float v_bus = 0.0f;  ///< V, supply
    float spare = 0.0f;  ///< kept for the record's layout; nothing writes it
    float v_phase_u = 0.0f;
    float v_phase_v = 0.0f;
    float v_phase_w = 0.0f;
    float v_term_u = 0.0f;  ///< V, what the phase-voltage ADC channels see
    float v_term_v = 0.0f;
    float v_term_w = 0.0f;
    float bemf = 0.0f;  ///< V, e_speed x flux linkage
    /// Inputs: bridge duties of the PWM timer, NaN while a leg is off.
    float bridge_u = 0.0f;
    float bridge_v = 0.0f;
    float bridge_w = 0.0f;
    /// Inputs: bridge-leg enables of the PWM timer (1 driven, 0 released);
    /// the stepping does not read them.
    float enable_u = 0.0f;
    float enable_v = 0.0f;
    float enable_w = 0.0f;
    float vd = 0.0f;  ///< V
    float vq = 0.0f;
    float v_neutral = 0.0f;  ///< V, mean of the three phase voltages
    float step_dt = 0.0f;    ///< us, last integration sub-step
    float p_in = 0.0f;       ///< W, v_bus x i_bus
    float p_mech = 0.0f;     ///< W, torque x rotor speed
    float p_copper = 0.0f;   ///< W
    float efficiency = 0.0f;
    float motor_temp = 0.0f;   ///< degC, winding
    float stator_temp = 0.0f;  ///< degC, follows 0.9 of each winding change
    float i_u = 0.0f;          ///< A, integrated state of the switch-level model
    float i_v = 0.0f;
    float i_w = 0.0f;
};

class motor_model_t : public motor_model_state_t {
public:
    /// Leg pattern of one interval of the switch-level model, applied to
    /// phases (a, b, c) given by index (0 = U, 1 = V, 2 = W).
    enum class SwitchSequence : std::uint8_t { ALL_LOW = 0, A_HIGH = 1, A_LOW = 2, ALL_HIGH = 3 };

    /// Bridges off (NaN), the records' declared defaults, the average-value
    /// model with adaptive sub-steps.
    motor_model_t();

    /// Takes the motor, the initial state and the environment; the total
    /// inertia becomes at least the rotor's. Raises app_utils::Exception for
    /// a pole-pair count or gear ratio the model cannot work with, before
    /// anything changes.
    void init(const motor_hw_params_t& hw, const initial_state_t& initial, const env_state_t& env);

    /// Replaces the motor parameters (the firmware's own plant copy takes them
    /// from its configuration). Refuses a pole-pair count of 0 and a gear
    /// ratio of 0 or not finite with app_utils::Exception, leaving the model
    /// as it was.
    void set_hw_params(const motor_hw_params_t& hw);
    const motor_hw_params_t& get_hw_params() const { return hw; }

    /// One PWM period of length `dt`.
    void run_motor_simulation(microsecond_t dt);

    // The steps of one period, public for tests and the firmware's measurements.
    void run_electrical_dq(microsecond_t h);
    void run_mechanics(microsecond_t h);
    void calc_phase_values_from_dq();
    void run_thermal(microsecond_t h);
    /// One period of the switch-level model with the bridge duties (u, v, w).
    void run_3_phase_pwm_cycle(microsecond_t dt, bool counting_down, float u, float v, float w);
    /// One interval of the switch-level model with one leg pattern.
    void run_3_phase_sequence(microsecond_t h, SwitchSequence pattern, std::uint64_t a, std::uint64_t b,
                              std::uint64_t c);

    /// Rotor angle; the electrical angle follows (times pole pairs, less the
    /// encoder offset).
    void set_motor_position(degree_t angle);
    /// Electrical angle; the rotor angle follows.
    void set_phase(radian_t angle);
    void set_motor_speed(rpm_t speed);
    void set_e_speed(float e_speed_rad_s);

    rpm_t get_motor_speed() const;
    rpm_t get_output_shaft_speed() const;
    radian_t get_phase() const;
    /// Electrical speed in electrical rpm.
    rpm_t get_e_speed() const;
    degree_t get_motor_pos() const;
    degree_t get_output_shaft_pos() const;
    /// What the encoder reads: the rotor or the output shaft angle, negated
    /// for a flipped encoder.
    degree_t get_absolute_angle() const;
    /// `get_absolute_angle` within one turn, in (-360, 360): what a sensor of
    /// the angle in the turn reads however many turns the rotor made.
    degree_t get_angle_in_turn() const;
    /// `get_absolute_angle` in double precision, where the float steps by 64
    /// degrees after 1.6 million turns (a day at 1114 rpm).
    double get_absolute_angle_precise() const;
    /// Whole electrical turns that the wrapping of `e_angle` took off it.
    std::int64_t get_e_turns() const { return e_turns; }
    /// d-axis inductance with the saturation asymmetry of the present `id`.
    microhenry_t calc_effective_ld() const;

    /// Voltage inputs of the electrical model (V, stator frame).
    float v_alpha_in = 0.0f;
    float v_beta_in = 0.0f;
    /// The environment: supply, load inertia, load, brake, stiction, friction,
    /// ambient and MCU temperature. The simulation and the text shell write it
    /// between periods.
    env_state_t env;
    /// Sub-steps of the average-value model per period: a positive value is a
    /// fixed count, 0 or less adds (1 - substeps) sub-steps per volt of change
    /// of the voltage vector since the previous period.
    std::int32_t substeps = 0;
    bool use_average_model = true;
    /// Input: the PWM timer counts down in this period (the timer emulation
    /// writes it with the bridge states). Decides the terminal voltages of
    /// the average-value model and the interval order of the switch-level one.
    bool pwm_counting_down = false;

private:
    static void check_hw_params(const motor_hw_params_t& hw);
    void update_phasor();
    /// Wraps `e_angle` into [-pi, pi), counting the turns it takes off, and
    /// derives `motor_pos`.
    void wrap_e_angle();
    /// Sets the electrical angle over all turns, in degrees.
    void set_e_degrees(double degrees);
    /// Rotor angle over all turns: p x rotor = electrical angle + encoder offset.
    double rotor_degrees() const;
    void run_switch_level(microsecond_t dt, float u, float v, float w);
    void exchange_v_w_outputs();

    /// Bridge states of the period being stepped, in the motor's phase order.
    std::array<float, 3> period_duty{0.0f, 0.0f, 0.0f};
    /// cos + j sin of `e_angle`.
    std::complex<float> phasor{1.0f, 0.0f};
    /// The rotor's one angle is `e_angle` plus this many electrical turns:
    /// the encoder's reading and the phasor that steers the currents come from
    /// the same sum, and whole turns stay exact for as long as a rotor turns.
    std::int64_t e_turns = 0;
    /// Compensation terms of the summations of `e_angle` and the temperatures.
    float e_angle_compensation = 0.0f;
    float motor_temp_compensation = 0.0f;
    float stator_temp_compensation = 0.0f;
    motor_hw_params_t hw;
};

}  // namespace vorn

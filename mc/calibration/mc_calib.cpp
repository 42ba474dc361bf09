#include "mc/calibration/mc_calib.hpp"

#include "mc/control/control_math.hpp"
#include "mc/threads/printer.hpp"
#include "mc/vorn_mc.hpp"
#include "mock/ChibiOS/ch_thread.hpp"

#include "app_utils/reflexio_view.hpp"
#include "app_utils/thread_local_address.hpp"

#include <cmath>

namespace vorn::mc_calib {

APP_MODULE_LOCAL thread_local vorn_mc_conf_t mcconf;

namespace conf_restore {

APP_MODULE_LOCAL thread_local vorn_mc_conf_t mcconf_backup;

context_t::context_t() {
    mcconf_backup = vorn_mc.get_configuration();
    mcconf = mcconf_backup;
}

context_t::~context_t() noexcept(false) {
    vorn_mc.set_configuration(reflexio::reflexio_view<const vorn_mc_conf_t>(mcconf_backup));
}

}  // namespace conf_restore

namespace {

// The open-loop spin-up ends at this speed even when the duty is not reached.
constexpr float openloop_top_speed = 12000.0f;  // e-rpm
// Passes of 1 ms: after this many the duty must be rising; at the second the
// spin-up has taken too long.
constexpr int spin_up_check_passes = 4000;
constexpr int spin_up_timeout_passes = 15000;
// 140 raw readings per master period of the iC-MU, at most 100 us apart.
constexpr float raw_readings_per_period = 140.0f;
constexpr float max_raw_interval_us = 100.0f;
constexpr float calibration_duty = 0.1f;

void apply_working_copy() { vorn_mc.set_configuration(reflexio::reflexio_view<const vorn_mc_conf_t>(mcconf)); }

float present_duty() { return std::fabs(vorn_mc.get_output_dutycycle()); }

struct spin_up_t {
    bool ok = false;
    float speed = 0.0f;  // e-rpm
    int passes = 0;
};

// Spins the open-loop vector up until the duty `duty` or the top speed;
// prints the cause of a failure.
spin_up_t spin_up(foc_controller_t& controller, float current, float duty, float accel, float standstill_duty) {
    const bool inverted = vorn_mc.get_configuration().invert_direction;
    spin_up_t result;
    float& speed = result.speed;
    float highest = 0.0f;
    for (int& passes = result.passes;; ++passes) {
        if (present_duty() >= duty) {
            result.ok = true;
            return result;
        }
        speed += accel * 0.001f;
        controller.set_openloop(current, inverted ? -speed : speed);
        chThdSleepMilliseconds(1);
        const float now = present_duty();
        highest = std::fmax(highest, now);
        const char* failure = nullptr;
        if (passes == spin_up_timeout_passes) {
            failure = "linkage measure error - timeout";
        } else if (passes > spin_up_check_passes) {
            if (now < 0.7f * highest) {
                failure = "linkage measure error - duty not reached";
            } else if (duty < 1.1f * standstill_duty) {
                failure = "linkage measure error - duty still";
            }
        }
        if (failure != nullptr) {
            vorn::comm::printf("%s", failure);
            vorn::comm::printf("failed spin-up");
            return result;
        }
        if (speed >= openloop_top_speed) {
            result.ok = true;
            return result;
        }
    }
}

}  // namespace

bool wait_until_no_fault(int64_t limit_ms) {
    for (int64_t t = 0; vorn_mc.get_fault() != FaultType::NoFault && t < limit_ms; t += 10) {
        chThdSleepMilliseconds(10);
    }
    return vorn_mc.get_fault() == FaultType::NoFault;
}

float measure_flux_linkage(float duty) {
    conf_restore::context_t context;
    apply_working_copy();
    vorn_mc_t::InputLock lock(vorn_mc);

    for (int k = 0; k < 100; ++k) {
        vorn_mc.set_dutycycle(static_cast<float>(k) * duty / 100.0f);
        chThdSleepMilliseconds(10);
    }
    const foc_controller_t& controller = vorn_mc.get_controller();
    float vq_sum = 0.0f;
    float speed_sum = 0.0f;
    float iq_sum = 0.0f;
    constexpr int samples = 1000;
    for (int k = 0; k < samples; ++k) {
        vq_sum += controller.get_vq();
        speed_sum += vorn_mc.get_e_speed();
        iq_sum += vorn_mc.get_tot_current_directional();
        chThdSleepMilliseconds(1);
    }
    vorn_mc.release_motor();

    const float n = static_cast<float>(samples);
    const float vq = vq_sum / n;
    const float speed = speed_sum / n;  // e-rpm
    const float iq = iq_sum / n;
    const float r = mcconf.motor_phase_r.value();
    return (vq - r * iq) / speed * 30000.0f / utils::pi_f;
}

bool measure_flux_linkage_openloop(float current, float duty, float accel, float resistance, float inductance,
                                   float& driven, float& coasting, int& coasting_count) {
    conf_restore::context_t context;
    // The open loop imposes the current; the loop gains follow the given
    // motor as the model defaults do (1000 per second).
    mcconf.e_angle_sensor_mode = sensor_mode_t::SENSORLESS;
    mcconf.dq_decoupling = dq_decoupling_mode_t::DISABLED;
    mcconf.current_kp = ohm_t(inductance * 1e-6f * 1000.0f);
    mcconf.current_ki = ohm_per_second_t(resistance * 1000.0f);
    apply_working_copy();
    if (!wait_until_no_fault(5000)) return false;

    chThdSleepMilliseconds(1000);
    vorn_mc_t::InputLock lock(vorn_mc);
    foc_controller_t& controller = vorn_mc.foc_instance();
    const auto release = [] {
        vorn_mc.release_motor();
        vorn_mc.wait_for_motor_release(1.0f);
    };

    for (int j = 0; j < 200; ++j) {
        controller.set_openloop(static_cast<float>(j) * current / 200.0f, 0.0f);
        chThdSleepMilliseconds(1);
    }
    float standstill_sum = 0.0f;
    for (int k = 0; k < 1000; ++k) {
        standstill_sum += present_duty();
        chThdSleepMilliseconds(1);
    }
    const float standstill_duty = standstill_sum / 1000.0f;

    const spin_up_t spun = spin_up(controller, current, duty, accel, standstill_duty);
    if (!spun.ok) {
        release();
        return false;
    }
    const float speed = spun.speed;
    vorn::comm::printf("duty: %.2f%%; duty_now %.2f%%; cnt %d; rpm_now: %.0f erpm", static_cast<double>(100.0f * duty),
                       static_cast<double>(100.0f * present_duty()), spun.passes, static_cast<double>(speed));
    chThdSleepMilliseconds(1000);

    float vq = 0.0f, vd = 0.0f, iq = 0.0f, id = 0.0f;
    constexpr int driven_samples = 10000;
    for (int k = 0; k < driven_samples; ++k) {
        vq += controller.get_vq();
        vd += controller.get_vd();
        iq += controller.get_iq();
        id += controller.get_id();
        chThdSleep(1);
    }
    const float n = static_cast<float>(driven_samples);
    vq /= n;
    vd /= n;
    iq /= n;
    id /= n;
    const float v = std::sqrt(vq * vq + vd * vd);
    const float i = std::sqrt(iq * iq + id * id);
    // Volts per e-rpm: x x 30 / pi is the back-EMF constant in Wb; the
    // current along the magnet adds L x i to it.
    const float x = (v - resistance * i) / speed;
    const float flux_uwb = x * 30000000.0f / utils::pi_f - i * inductance;
    driven = flux_uwb / 1000.0f;

    // Fit the observer to what was measured, then let the motor coast.
    const float flux_wb = flux_uwb * 1e-6f;
    mcconf.motor_phase_r = ohm_t(resistance);
    mcconf.motor_phase_l = millihenry_t(inductance / 1000.0f);
    mcconf.motor_flux_linkage = weber_t(flux_wb);
    mcconf.e_angle_obs_gain = hertz_per_weber_square_t(500.0f / (flux_wb * flux_wb));
    apply_working_copy();
    chThdSleepMilliseconds(500);
    vorn_mc.release_motor();
    chThdSleepMilliseconds(5);

    coasting_count = 0;
    float sum = 0.0f;
    for (int k = 0; k < 2000; ++k) {
        if (std::fabs(controller.get_output_dutycycle()) < 0.02f) break;
        sum += controller.get_vq() / controller.e_speed_fast * 1000.0f;
        ++coasting_count;
        chThdSleep(1);
    }
    if (coasting_count > 0) coasting = sum / static_cast<float>(coasting_count);
    release();
    return true;
}

bool calibrate_encoder(uint64_t samples) {
    // The encoder leaves the loop for the run: its raw tracks carry no
    // position. It comes back on every exit, a failed spin-up included, so
    // that the device keeps the sensor it was configured with.
    struct sensor_scope_t {
        sensor_port_mode sensor = vorn_mc.get_configuration().position_sensor;
        sensor_scope_t() { set(sensor_port_mode::Sensorless); }
        ~sensor_scope_t() noexcept(false) { set(sensor); }
        void set(sensor_port_mode to) {
            if (sensor == sensor_port_mode::Sensorless) return;
            mcconf = vorn_mc.get_configuration();
            mcconf.position_sensor = to;
            apply_working_copy();
        }
    } sensor_scope;

    vorn_mc_t::InputLock lock(vorn_mc);
    vorn_mc.set_dutycycle(calibration_duty);
    for (int waited = 0; std::fabs(vorn_mc.get_output_dutycycle() - calibration_duty) > 0.01f; waited += 50) {
        if (waited >= 10000) {
            vorn::comm::printf("failed spinning motor to %.3f duty", static_cast<double>(calibration_duty));
            vorn_mc.release_motor();
            return false;
        }
        chThdSleepMilliseconds(50);
    }

    chThdSleepMilliseconds(50);
    EncoderAdapter& encoder = vorn_mc.encoder();
    encoder.switch_to_calibration_mode();
    // 140 readings per master period; the speed's sign does not matter, and
    // a standing shaft reads at the longest interval.
    const float periods = static_cast<float>(encoder.get_nb_master_period());
    const float readings_per_s =
        std::trunc(raw_readings_per_period * periods * std::fabs(vorn_mc.get_output_speed()) / 60.0f);
    const float interval_us = 1e6f / readings_per_s;
    const auto sleep_us = static_cast<int64_t>(std::fmin(max_raw_interval_us, interval_us));
    for (uint64_t k = 0; k < samples; ++k) {
        chThdSleepMicroseconds(sleep_us);
        vorn_mc.commandsHandler().send_icmu_raw_data();
    }

    vorn_mc.set_brake_current(0.0f);
    chThdSleepMilliseconds(500);
    vorn_mc.release_motor();
    encoder.switch_to_normal_mode();
    return true;
}

}  // namespace vorn::mc_calib

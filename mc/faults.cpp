// Faults, current limits and the 1 ms checks of the actuator.
//
// One fault state at a time: raising a fault reloads the countdown during
// which inputs are refused, records a new fault in the 25-entry history and
// notifies the host through the feed thread. The transient faults (voltage,
// over-current, temperatures, unbalance, heartbeat) clear themselves at the
// first check after the countdown; the storage faults stay until a reboot.
#include "mc/control/control_math.hpp"
#include "mc/hw/sys_lock_scope.hpp"
#include "mc/vorn_mc.hpp"
#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/mc/hw.gpio.hpp"
#include "mock/sim_log.hpp"

#include <algorithm>
#include <cmath>

namespace vorn {

namespace {

bool auto_clears(FaultType f) { return (vorn_mc_t::auto_clear_faults >> static_cast<unsigned>(f)) & 1u; }

// Narrows [lower, upper] for a temperature T between a soft and a hard limit;
// true when T is above the hard limit.
bool derate(float t, float soft, float hard, float rate, float hi, float lo, float& upper, float& lower) {
    bool overheat = false;
    if (t < soft) {
        upper = utils::min_abs(upper, hi);
        lower = utils::min_abs(lower, lo);
    } else if (t > hard) {
        upper = utils::min_abs(upper, 0.0f);
        lower = utils::min_abs(lower, 0.0f);
        overheat = true;
    } else {
        const float v = utils::linear_interp(t, soft, hard, std::max(hi, std::fabs(lo)), 0.0f);
        upper = utils::min_abs(upper, std::min(hi, v));
        lower = utils::min_abs(lower, std::max(lo, -v));
    }
    // Accelerating wants more margin: the positive limit fades out earlier,
    // on a band moved toward the 25 degC reference.
    const float start = soft + rate * (25.0f - soft);
    const float end = hard + rate * (25.0f - hard);
    upper = utils::min_abs(upper, utils::linear_interp_flat_extrap(t, start, end, hi, 0.0f));
    return overheat;
}

}  // namespace

bool vorn_mc_t::set_fault_state(FaultType f) {
    fault_stop_countdown = configuration.fault_stop_time.value();
    if (f == fault) return false;
    record_fault(f);
    notify_fault_state_change();
    fault_changed = true;
    fault = f;
    return true;
}

void vorn_mc_t::record_fault(FaultType f) {
    if (::mock::log::enabled()) {
        ::mock::log::device_line("xxxxxxxxxxxxxxxxx - FAULT:", f, "@", ::mock::log::now());
    }
    fault_context_t& entry = fault_history[fault_history_counter % fault_history_size];
    const foc_controller_t& controller = components.controller;
    entry.fault = f;
    entry.time = second_t(get_uptime());
    entry.current = ampere_t(controller.get_tot_current());
    entry.current_filtered = ampere_t(controller.get_tot_current_filtered());
    entry.bus_voltage = volt_t(read_input_voltage());
    entry.dutycycle = dutycycle_t(get_output_dutycycle());
    entry.e_speed = rpm_t(get_e_speed());
    entry.cycles_running = cycles_running;
    entry.board_temp = feed.board_temp;
    entry.motor_temp = feed.motor_temp;
    if (f == FaultType::PowerStage && power_stage::is_drv_initialized()) {
        uint16_t word1 = 0;
        uint16_t word2 = 0;
        power_stage::fill_fault_details_async(word1, word2);
        entry.drv8353_fault1 = word1;
        entry.drv8353_fault2 = word2;
    }
    const uint64_t next = fault_history_counter + 1;
    fault_history_counter = next > fault_history_counter_limit ? fault_history_size : next;
}

void vorn_mc_t::notify_fault_state_change() {
    if (!fault_feed_enabled) return;
    fault_notify_pending = true;
    thread_t* feed = state_feed_thread().thread;
    if (feed != nullptr) {
        utils::sys_lock_scope_t lock;
        chEvtSignalI(feed, 1);
    }
}

void vorn_mc_t::fault_stop(FaultType f) {
    utils::sys_lock_scope_t lock;
    fault_stop_isr(f);
}

void vorn_mc_t::fault_stop_isr(FaultType f) {
    if (set_fault_state(f)) components.controller.stop_pwm_isr();
}

void vorn_mc_t::clear_fault_state() {
    fault = FaultType::NoFault;
    fault_stop_countdown = 0.0f;
}

void vorn_mc_t::reset_encoder_fault() {
    if (fault == FaultType::Encoder) fault = FaultType::NoFault;
}

bool vorn_mc_t::is_input_allowed() {
    input_seen = true;
    if (fault_stop_countdown > 0.0f) return false;
    if (input_locked) {
        if (!lock_override) return false;
        // An override lets one input through, not every later one.
        lock_override = false;
    }
    return init_done && controller_ready;
}

FaultType vorn_mc_t::update_current_limits(current_limits_t& lim) const {
    const vorn_mc_conf_t& c = configuration;
    const float hi = c.phase_current_max.value() * c.current_scale_max;
    const float lo = c.phase_current_min.value() * c.current_scale_min;
    const float rate = c.accel_temp_limit_dec_rate.value();
    float upper = hi;
    float lower = lo;
    FaultType result = FaultType::NoFault;

    if (derate(temp_fet_filtered(), c.board_temp_limit_soft.value(), c.board_temp_limit_hard.value(), rate, hi, lo,
               upper, lower)) {
        result = FaultType::BoardOverheat;
    } else if (derate(temp_motor_filtered(), c.motor_temp_limit_soft.value(), c.motor_temp_limit_hard.value(), rate, hi,
                      lo, upper, lower)) {
        result = FaultType::MotorOverheat;
    }

    const float e = get_e_speed();
    const float speed_max = c.motor_speed_max.value();
    const float speed_min = c.motor_speed_min.value();
    const float s_hi = utils::linear_interp_flat_extrap(e, speed_max * c.speed_limit_start, speed_max, hi, 0.0f);
    const float s_lo = utils::linear_interp_flat_extrap(e, speed_min, speed_min * c.speed_limit_start, 0.0f, hi);
    upper = utils::min_abs(utils::min_abs(upper, s_hi), s_lo);

    const float min_current = c.cc_min_current.value();
    if (min_current > upper) upper = min_current;
    if (lower > -min_current) lower = -min_current;
    lim.phase_max = upper;
    lim.phase_min = lower;

    const float v = read_input_voltage();
    const float supply_max = c.supply_current_max.value();
    const float s_v =
        utils::linear_interp_flat_extrap(v, c.supply_limit_hard.value(), c.supply_limit_soft.value(), 0.0f, supply_max);
    lim.supply_max = utils::min_abs(supply_max, utils::min_abs(c.max_motor_power.value() / v, s_v));
    lim.supply_min = utils::min_abs(c.supply_current_min.value(), -std::fabs(c.max_regen_power.value()) / v);

    lim.rel_max = lim.phase_max;
    lim.rel_min = lim.phase_min;
    return result;
}

void vorn_mc_t::check_heartbeat() {
    if (heartbeat.is_valid() || !is_running()) return;
    set_fault_state(FaultType::Heartbeat);
    const float brake = configuration.heartbeat_brake_current.value();
    if (brake < 0.0f) {
        release_motor();
    } else if (units::float_equal(brake, 0.0f)) {
        set_current(0.0f, 0.0f);
    } else if (brake > 0.0f) {
        set_brake_current(brake);
    }
}

void vorn_mc_t::periodic_checks_update(float dt_us) {
    feed.mcu_temp = celsius_t(feed.mcu_temp.value() -
                              0.1f * (feed.mcu_temp.value() - components.adc.read_MCU_temperature().value()));
    const float fet = read_fet_temperature();
    feed.board_temp = celsius_t(feed.board_temp.value() - 0.1f * (feed.board_temp.value() - fet));
    feed.motor_temp = feed.board_temp;

    const FaultType limit_fault = update_current_limits(current_limits);
    if (limit_fault != FaultType::NoFault) fault_stop(limit_fault);

    if (fault_stop_countdown > 0.0f) {
        fault_stop_countdown -= dt_us / 1000.0f;
    } else if (fault != FaultType::NoFault) {
        fault_stop_countdown = 0.0f;
        if (auto_clears(fault)) {
            fault = FaultType::NoFault;
            notify_fault_state_change();
        }
    } else if (encoder_offset_pending) {
        encoder_offset_pending = !run_encoder_offset_detection();
    }

    current_unbalance = components.controller.get_abs_motor_current_unbalance();
    const float excessive = current_unbalance > configuration.phase_current_max.value() / 10.0f ? 1.0f : 0.0f;
    unbalance_indicator -= (unbalance_indicator - excessive) * 0.001f;
    if (unbalance_indicator > 0.3f) fault_stop(FaultType::MismatchedCurrents);
}

bool vorn_mc_t::run_encoder_offset_detection() {
    // A negative offset asks for the offset to be found by HFI tracking: its
    // magnitude is the number of 1 ms readings to average.
    const float offset = configuration.encoder_e_offset.value();
    if (!(offset < 0.0f)) return false;
    // A controller that never started (no readable configuration) has
    // nothing to inject with.
    if (!controller_ready) return false;
    const float samples = std::fmin(-offset, static_cast<float>(foc_controller_t::max_measurement_samples));
    return components.controller.set_track_hfi(static_cast<uint64_t>(samples), true);
}

}  // namespace vorn

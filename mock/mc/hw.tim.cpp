#include "mock/mc/hw.tim.hpp"

#include "mc/hw/board.hpp"
#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/mc/hw.adc.hpp"
#include "mock/mc/plant_port.hpp"
#include "mock/thread_sim.hpp"
#include "scheduler/event.hpp"

#include "app_utils/exception.hpp"
#include "app_utils/thread_local_address.hpp"

#include <chrono>
#include <cmath>
#include <limits>

namespace mock {

APP_MODULE_LOCAL thread_local constinit tim_collection_t timers;

}  // namespace mock

namespace hw::timer {

APP_MODULE_LOCAL constinit thread_local sample_handler_t m_tim_sample_interrupt_handler = nullptr;

namespace {

using board::timer_clock_hz;

struct timer_state_t {
    bool started = false;
    // Only the timer fiber reads the request, once per period: a plain flag is
    // enough on the one sim thread and keeps the period cheap.
    bool stop_request = false;
    marl::Event stopped{marl::Event::Mode::Auto};
};

timer_state_t& state() {
    thread_local timer_state_t timer_state;
    return timer_state;
}

vorn::mock::plant_port_t& plant() { return vorn::mock::get_actuator_port().plant(); }

void set_all_duties(float duty) {
    vorn::mock::plant_port_t& p = plant();
    for (int k = 0; k < vorn::mock::phase_count; ++k) {
        p.set_bridge(k, duty);
    }
}

void set_all_enables(float enable) {
    vorn::mock::plant_port_t& p = plant();
    for (int k = 0; k < vorn::mock::phase_count; ++k) {
        p.set_enable(k, enable);
    }
}

float active_duty(const mock::tim_t& pwm, int phase) {
    if (pwm.ARR_active == 0) {
        APP_THROW(app_utils::Exception,
                  "the PWM period in effect is 0: set the timer's period before driving a bridge");
    }
    return static_cast<float>(pwm.CCR_active[phase]) / static_cast<float>(pwm.ARR_active);
}

// The PWM period in microseconds of a top. The firmware sets the top once per
// frequency and reads the period several times in every interrupt, so the
// last period is kept with the top it came from (a top of 0 gives 0 us, as
// the kept one says at first).
struct period_memo_t {
    uint32_t top = 0;
    float period_us = 0.0f;
};

float period_of(period_memo_t& last, uint32_t top) {
    if (top != last.top) {
        last.period_us = static_cast<float>(top) / timer_clock_hz * 1e6f;
        last.top = top;
    }
    return last.period_us;
}

// The duties of the PWM timer's legs with the registers they were taken from;
// a top of 0 (no period) keeps none.
struct applied_duties_t {
    uint32_t top = 0;
    uint32_t compare[vorn::mock::phase_count] = {};
    float duty[vorn::mock::phase_count] = {};
};

// What the PWM timer keeps beside its registers, per device: whether the
// bridges are driven, the last period and the applied duties. Reached at
// every PWM period, so constant-initialised (unlike the timer state, built on
// its first use), and one block, so that a period looks it up once.
struct pwm_outputs_t {
    bool started = false;
    period_memo_t period;
    applied_duties_t duties;
};
APP_MODULE_LOCAL constinit thread_local pwm_outputs_t pwm_outputs;

void apply_preload(mock::tim_t& timer) {
    timer.ARR_active = timer.ARR;
    timer.CCR_active[0] = timer.CCR1;
    timer.CCR_active[1] = timer.CCR2;
    timer.CCR_active[2] = timer.CCR3;
    timer.CCR4_active = timer.CCR4;
}

// What one simulated interrupt reaches, looked up once per timer fiber: each
// lookup of a thread-local is a call in the Python module, and the addresses
// stay put while the device's sim thread runs. The port is the one the
// device's simulation set before its firmware started the timer.
struct interrupt_lines_t {
    mock::tim_t& pwm = app_utils::keep_address(*TIM_PWM);
    vorn::mock::actuator_port_t& port = vorn::mock::get_actuator_port();
    const sample_handler_t& sample_handler = app_utils::keep_address(m_tim_sample_interrupt_handler);
    const bool& adc_inited = app_utils::keep_address(vorn::mock::adc_was_inited);
    const hw::adc::handler_t& regular_handler = app_utils::keep_address(hw::adc::m_adc_regular_handler);
    const hw::adc::handler_t& injected_handler = app_utils::keep_address(hw::adc::m_adc_injected_handler);
    bool& in_interrupt = app_utils::keep_address(mock::is_in_interrupt_context);
};

// One simulated interrupt: direction, handlers, sample mark.
inline void run_interrupt(const interrupt_lines_t& lines) {
    mock::tim_t& pwm = lines.pwm;
    if (pwm.centre_aligned) {
        pwm.CR1 ^= 1u;
        lines.port.plant().set_pwm_counting_down((pwm.CR1 & 1u) != 0);
    }
    {
        const mock::InterruptContextSwitch isr(lines.in_interrupt);
        if (lines.sample_handler != nullptr) {
            lines.sample_handler();
        }
        if (lines.adc_inited) {
            lines.port.refresh_adc_readings();
            if (lines.regular_handler != nullptr) {
                lines.regular_handler();
            }
            if (lines.injected_handler != nullptr) {
                lines.injected_handler();
            }
        }
    }
    lines.port.set_sample_ready();
}

// The interrupt emulation: one interrupt per PWM period until a stop request.
void timer_fiber(mock::threads::ThreadSimulationContext* context) {
    timer_state_t& st = app_utils::keep_address(state());
    const interrupt_lines_t lines;
    const mock::tim_t& pwm = lines.pwm;
    period_memo_t& period_memo = app_utils::keep_address(pwm_outputs).period;
    st.stop_request = false;
    float remainder = 0.0f;
    for (;;) {
        if (st.stop_request) {
            st.stop_request = false;
            st.started = false;
            st.stopped.signal();
            return;
        }
        if (pwm.ARR == 0) {
            // Each interrupt would come at the same simulated time for ever.
            APP_THROW(app_utils::Exception, "the PWM timer's period is 0: the timer interrupts cannot run");
        }
        run_interrupt(lines);
        // Whole microseconds, the fraction carried, so the mean period is exact.
        const float period = period_of(period_memo, pwm.ARR) + remainder;
        const auto whole = static_cast<int32_t>(period);
        remainder = period - static_cast<float>(whole);
        context->scheduleNextInterruptIn(std::chrono::microseconds(whole));
    }
}

}  // namespace

void init(float f, bool centre_aligned, bool /*flag*/) {
    const float top = timer_clock_hz / f;
    // Also refuses 0, negative and NaN frequencies, whose top would be
    // infinite, negative or NaN.
    if (!(top >= 1.0f && top < 4294967296.0f)) {
        APP_THROW(app_utils::Exception, "PWM frequency out of range:", f, "Hz");
    }
    TIM_PWM->ARR = static_cast<uint32_t>(top);
    TIM_SAMP->ARR = 65535;
    TIM_PWM->centre_aligned = centre_aligned;
    vorn::mock::actuator_port_t& port = vorn::mock::get_actuator_port();
    if (port.allows_sync_sampling()) {
        port.set_sync_sampling_with_isr(true);
    }
}

void deinit() {
    stop();
    m_tim_sample_interrupt_handler = nullptr;
    vorn::mock::actuator_port_t& port = vorn::mock::get_actuator_port();
    if (port.allows_sync_sampling()) {
        port.set_sync_sampling_with_isr(false);
    }
}

void start() {
    timer_state_t& st = state();
    if (st.started) {
        APP_THROW(app_utils::Exception, "timer already started");
    }
    st.started = true;
    mock::threads::ThreadSimulationContext* context = mock::threads::ThreadSimulationContext::instance();
    mock::threads::ThreadSimulationContext::registerInterruptTask([context] { timer_fiber(context); });
    // The first interrupt comes at the time of the start, before the caller
    // goes on.
    context->yield();
}

void stop() {
    timer_state_t& st = state();
    if (!st.started) {
        APP_THROW(app_utils::Exception, "stop when not running");
    }
    if (mock::is_in_interrupt_context) {
        // The handler runs on the timer fiber, which would wait for itself.
        APP_THROW(app_utils::Exception, "the timer cannot be stopped from an interrupt handler");
    }
    st.stop_request = true;
    st.stopped.wait();
    pwm_outputs.started = false;
}

bool is_started() { return state().started; }

void enable_samp_interrupt(sample_handler_t handler) { m_tim_sample_interrupt_handler = handler; }

float get_sampling_time() { return 2.0f; }

float get_bridge_state_U() { return plant().bridge(U); }
float get_bridge_state_V() { return plant().bridge(V); }
float get_bridge_state_W() { return plant().bridge(W); }

void start_pwm() {
    pwm_outputs.started = true;
    set_all_duties(0.0f);
    set_all_enables(1.0f);
}

void full_brake() {
    set_all_duties(0.0f);
    set_all_enables(1.0f);
}

void stop_pwm() {
    pwm_outputs.started = false;
    set_all_enables(0.0f);
    apply_preloaded_settings();
}

void enable_single_bridge(Phase p) {
    if (p > W) {
        return;
    }
    const float duty = active_duty(*TIM_PWM, p);
    vorn::mock::plant_port_t& model = plant();
    for (int k = 0; k < vorn::mock::phase_count; ++k) {
        model.set_enable(k, k == p ? 1.0f : 0.0f);
        model.set_bridge(k, k == p ? duty : std::numeric_limits<float>::quiet_NaN());
    }
}

void update_duty(uint32_t u, uint32_t v, uint32_t w) {
    TIM_PWM->CCR1 = u;
    TIM_PWM->CCR2 = v;
    TIM_PWM->CCR3 = w;
}

void update_samp(uint32_t s) {
    TIM_SAMP->CCR1 = s;
    TIM_SAMP->CCR3 = s;
}

void update_duty_samp(uint32_t u, uint32_t v, uint32_t w, uint32_t s) {
    update_duty(u, v, w);
    update_samp(s);
}

void update_samp_top(uint8_t s, uint32_t top) {
    TIM_PWM->ARR = top;
    update_samp(s);
}

void apply_preloaded_settings() {
    // Once per PWM period: the registers are looked up once, not at every use.
    mock::tim_collection_t& registers = app_utils::keep_address(mock::timers);
    mock::tim_t& pwm = TIM_PWM.in(registers);
    apply_preload(pwm);
    apply_preload(TIM_SAMP.in(registers));
    vorn::mock::plant_port_t& model = plant();
    pwm_outputs_t& outputs = app_utils::keep_address(pwm_outputs);
    if (!outputs.started) {
        set_all_duties(std::numeric_limits<float>::quiet_NaN());
        return;
    }
    // Runs in every interrupt, while the firmware writes new compare values
    // in every other one: a duty is taken again only for registers that
    // changed, the quotients together, ahead of the plant's calls.
    applied_duties_t& applied = outputs.duties;
    if (pwm.ARR_active != 0) {
        for (int k = 0; k < vorn::mock::phase_count; ++k) {
            if (pwm.ARR_active != applied.top || pwm.CCR_active[k] != applied.compare[k]) {
                applied.duty[k] = active_duty(pwm, k);
                applied.compare[k] = pwm.CCR_active[k];
            }
        }
        applied.top = pwm.ARR_active;
    }
    for (int k = 0; k < vorn::mock::phase_count; ++k) {
        // A NaN enable counts as driven.
        model.set_bridge(k, model.enable(k) == 0.0f ? std::numeric_limits<float>::quiet_NaN()
                            : pwm.ARR_active != 0   ? applied.duty[k]
                                                    : active_duty(pwm, k));
    }
}

void init_quadrature_tim() {}
void deinit_quadrature_tim() {}

float get_pwm_period() { return period_of(pwm_outputs.period, TIM_PWM->ARR); }

bool is_counting_down(const mock::tim_t& timer) { return (timer.CR1 & 1u) != 0; }

}  // namespace hw::timer

namespace vorn::mock {

float current_pwm_period_us() { return hw::timer::get_pwm_period(); }

}  // namespace vorn::mock

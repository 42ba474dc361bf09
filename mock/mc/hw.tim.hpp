// The simulated timers of the actuator MCU: the PWM timer that drives the
// bridges and the sampling timer, as register blocks per device, and the
// interrupt emulation, the timer fiber.
//
// The timer fiber wakes once per PWM period of simulated time (ARR of the PWM
// timer counted at 275 MHz), flips the count direction of a centre-aligned PWM
// timer, runs the sampling handler and, with the ADC initialised, refreshes the
// ADC readings from the plant and runs the ADC handlers, all in interrupt
// context; then it marks a state sample ready. Periods are whole microseconds:
// the fraction is carried into the next period, so the mean period is exact.
//
// Threads: all state is thread-local to the device's sim thread (fresh after a
// simulated reboot) and touched by its fibers only, one at a time, so no lock
// guards the registers. `stop` must not be called from an interrupt handler.
#pragma once

#include "app_utils/thread_local_address.hpp"

#include <cstdint>

namespace mock {

// One timer's registers. Writes go to the preload registers (ARR, CCR1-CCR4);
// apply_preloaded_settings copies them into the ones in effect.
struct tim_t {
    uint32_t ARR = 0;
    uint32_t ARR_active = 0;
    uint32_t CCR1 = 0;
    uint32_t CCR2 = 0;
    uint32_t CCR3 = 0;
    uint32_t CCR_active[3] = {0, 0, 0};
    uint32_t CCR4 = 0;
    uint32_t CCR4_active = 0;
    uint32_t CNT = 0;  // not advanced by the simulation
    uint32_t CR1 = 0;  // bit 0 set: counting down
    bool centre_aligned = false;

    tim_t() = default;
    tim_t(const tim_t&) = delete;
    tim_t& operator=(const tim_t&) = delete;
};

// The register blocks of one device, all zero at its start.
struct tim_collection_t {
    tim_t TIM1, TIM2, TIM4, TIM5, TIM8, TIM23;
};

// The calling sim thread's device's register blocks. Constant-initialised:
// the control interrupt reaches them several times per period, and a
// thread-local built on first use would be checked at every one.
APP_MODULE_LOCAL extern thread_local constinit tim_collection_t timers;

}  // namespace mock

namespace hw::timer {

enum Phase : uint8_t { U = 0, V = 1, W = 2 };

// A timer by its role, as the MCU's fixed register addresses: it stands for
// the same block of whichever device's sim thread uses it.
class timer_role_t {
public:
    explicit constexpr timer_role_t(mock::tim_t mock::tim_collection_t::*block) : block_(block) {}
    mock::tim_t* operator->() const { return &(mock::timers.*block_); }
    mock::tim_t& operator*() const { return mock::timers.*block_; }
    // The block in registers looked up already.
    mock::tim_t& in(mock::tim_collection_t& registers) const { return registers.*block_; }

private:
    mock::tim_t mock::tim_collection_t::*block_;
};

// The timers by role: PWM (TIM1), sampling (TIM2), encoder counter (TIM4) and
// chrono (TIM5).
inline constexpr timer_role_t TIM_PWM{&mock::tim_collection_t::TIM1};
inline constexpr timer_role_t TIM_SAMP{&mock::tim_collection_t::TIM2};
inline constexpr timer_role_t TIM_ABZ{&mock::tim_collection_t::TIM4};
inline constexpr timer_role_t TIM_Chrono{&mock::tim_collection_t::TIM5};

using sample_handler_t = void (*)();
APP_MODULE_LOCAL extern thread_local constinit sample_handler_t m_tim_sample_interrupt_handler;

// Period of the PWM timer at `f` (truncated), centre-aligned counting; the
// last flag has no effect. Raises for a frequency that gives no period.
void init(float f, bool centre_aligned, bool flag);
void deinit();
void start();
void stop();
bool is_started();
void enable_samp_interrupt(sample_handler_t handler);
float get_sampling_time();

float get_bridge_state_U();
float get_bridge_state_V();
float get_bridge_state_W();

void start_pwm();
void full_brake();
void stop_pwm();
void enable_single_bridge(Phase p);
void update_duty(uint32_t u, uint32_t v, uint32_t w);
void update_samp(uint32_t s);
void update_duty_samp(uint32_t u, uint32_t v, uint32_t w, uint32_t s);
void update_samp_top(uint8_t s, uint32_t top);
void apply_preloaded_settings();
void init_quadrature_tim();
void deinit_quadrature_tim();

// PWM period in microseconds: ARR of the PWM timer at 275 MHz.
float get_pwm_period();
bool is_counting_down(const mock::tim_t& timer);

}  // namespace hw::timer

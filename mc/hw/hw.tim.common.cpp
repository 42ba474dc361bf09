/*
 * Turns dead times and frequencies into timer settings and prints the state of the PWM and
 * sampling timers. The two conversions are plain arithmetic and touch no register; print_state
 * only reads them. Counts are based on the board's timer clock, except in calculate_DTG_reg, which
 * takes its clock from the caller.
 */
#include "mc/hw/hw.tim.common.hpp"

#include "mc/hw/board.hpp"
#include "mc/threads/printer.hpp"
#include "mock/ChibiOS/ch_thread.hpp"

#include "app_utils/exception.hpp"

#include <cmath>

namespace hw::timer {

uint32_t calculate_DTG_reg(float dead_time_ns, float clock_hz) {
    const float t = (1.0f / clock_hz) * 1e9f;
    if (dead_time_ns <= 127.0f * t) {
        return static_cast<uint32_t>(dead_time_ns / t);
    }
    // Six bits count steps of two clocks on top of 64: 600 ns at 275 MHz gives 82.5 - 64, cut to
    // 18, so the low byte is 0x92 and stands for (64 + 18) x 2 clocks, about 596 ns. The next two
    // ranges use five bits on top of 32, in steps of 8 and 16 clocks.
    if (dead_time_ns <= 254.0f * t) {
        return static_cast<uint32_t>(dead_time_ns / (2.0f * t) - 64.0f) | 0xFFFFFF80u;
    }
    if (dead_time_ns <= 504.0f * t) {
        return static_cast<uint32_t>(dead_time_ns / (8.0f * t) - 32.0f) | 0xFFFFFFC0u;
    }
    if (dead_time_ns <= 1008.0f * t) {
        return static_cast<uint32_t>(dead_time_ns / (16.0f * t) - 32.0f) | 0xFFFFFFE0u;
    }
    return 0xFFFFFFFFu;
}

uint32_t freq_to_top(float f) {
    const float top = board::timer_clock_hz / f;
    // Written as a negation so that NaN is refused along with zero, negative and infinite
    // frequencies. As a float the upper bound is 2^32, so what passes fits the cast; 20 kHz gives
    // 13750.
    if (!(top >= 0.5f && top < 4294967295.5f)) {
        APP_THROW(app_utils::Exception, "frequency out of the timer's range:", f, "Hz");
    }
    return static_cast<uint32_t>(std::round(top));
}

void print_state() {
    // Both counters and control registers are copied under one lock, so they belong to the same
    // moment; the slow printing waits until it is released.
    chSysLock();
    const uint32_t pwm_cnt = TIM_PWM->CNT;
    const uint32_t pwm_cr1 = TIM_PWM->CR1;
    const uint32_t samp_cnt = TIM_SAMP->CNT;
    const uint32_t samp_cr1 = TIM_SAMP->CR1;
    chSysUnlock();
    constexpr float us_per_count = 1e6f / board::timer_clock_hz;
    constexpr float clock_khz = board::timer_clock_hz / 1000.0f;
    const uint32_t top = TIM_PWM->ARR;
    vorn::comm::printf("Top          :  %u - %.2f us - %.3f kHz", top, top * us_per_count, clock_khz / top);
    vorn::comm::printf("TIM_PWM   CNT:  %i", static_cast<int>(pwm_cnt));
    vorn::comm::printf("TIM_SAMP  CNT:  %u", samp_cnt);
    vorn::comm::printf("Duty cycle1:    %u - %.2f us", TIM_PWM->CCR1, TIM_PWM->CCR1 * us_per_count);
    vorn::comm::printf("Duty cycle2:    %u", TIM_PWM->CCR2);
    vorn::comm::printf("Duty cycle3:    %u", TIM_PWM->CCR3);
    vorn::comm::printf("bridge U:    %f", get_bridge_state_U());
    vorn::comm::printf("bridge V:    %f", get_bridge_state_V());
    vorn::comm::printf("bridge W:    %f", get_bridge_state_W());
    vorn::comm::printf("DirPWM  :       %u", pwm_cr1 & 1u);
    vorn::comm::printf("DirSAMP :       %u", samp_cr1 & 1u);
    vorn::comm::printf("Voltage sample: %u - %.2f us", TIM_SAMP->CCR1, TIM_SAMP->CCR1 * us_per_count);
    vorn::comm::printf("adc2 sample   : %u", TIM_SAMP->CCR2);
    vorn::comm::printf("adc4 sample   : %u", TIM_SAMP->CCR3);
    vorn::comm::printf("Curr 1 sample:  %u - %.2f us", TIM_PWM->CCR4, TIM_PWM->CCR4 * us_per_count);
    vorn::comm::printf("Curr 2 sample:  %u\n", TIM_SAMP->CCR4);
}

}  // namespace hw::timer

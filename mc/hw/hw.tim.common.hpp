// The firmware's timer arithmetic: the dead-time register, the period of a
// frequency, and a dump of the PWM and sampling timers' registers.
#pragma once

#include "mock/mc/hw.tim.hpp"

#include <cstdint>

namespace hw::timer {

// The dead-time generator setting (BDTR.DTG encoding of the advanced timers)
// for `dead_time_ns` at `clock_hz`, never longer than asked within a range;
// 0xFFFFFFFF when the dead time is out of reach. The register takes the low 8
// bits.
uint32_t calculate_DTG_reg(float dead_time_ns, float clock_hz);

// The timer top for `f`: 275 MHz / f rounded to nearest, halves away from
// zero. Raises for a frequency that gives no top.
uint32_t freq_to_top(float f);

// Prints the registers through the firmware's console.
void print_state();

}  // namespace hw::timer

// The actuator board's analogue front end and timer clock: a 12-bit converter
// at 3.3 V, the phase and bus voltages behind one divider, the phase currents
// through a 2 mOhm shunt and an amplifier of gain 50 (inverted), the NTC
// channels on the low side of a 10 kOhm divider, and the timers counting at
// 275 MHz. The firmware's conversions read these figures, and the simulated
// ADC writes its conversion results from them.
//
// Each conversion keeps the order of operations it has always had: the
// control arithmetic, and the tests and traces that pin it, depend on the
// exact single-precision results.
//
// Constants and pure functions: any thread, any context.
#pragma once

namespace hw::board {

inline constexpr float adc_vref = 3.3f;           // V at full scale
inline constexpr float adc_full_scale = 4095.0f;  // counts
// Volts at a phase or at the bus per volt at the converter.
inline constexpr float divider_gain = 18.727272f;
inline constexpr float shunt_ohm = 0.002f;
inline constexpr float shunt_amplifier_gain = 50.0f;
inline constexpr float shunt_volts_per_ampere = shunt_ohm * shunt_amplifier_gain;
static_assert(shunt_volts_per_ampere == 0.1f);
// The control interrupt multiplies by this quotient, taken once; the other
// conversions divide step by step (counts x 3.3 / 4095). The two differ in the
// last bit for some counts, and each reading keeps the form it was pinned with.
inline constexpr float adc_volts_per_count = adc_vref / adc_full_scale;

inline constexpr float ntc_ohm_at_25c = 10000.0f;
inline constexpr float ntc_beta_kelvin = 3610.0f;
inline constexpr float ntc_divider_ohm = 10000.0f;
inline constexpr float kelvin_at_0c = 273.15f;
inline constexpr float kelvin_at_25c = 298.15f;

inline constexpr float timer_clock_hz = 2.75e8f;

// Volts at a divided input (a phase or the bus) from its conversion result.
inline float divided_volts(float counts) { return counts * adc_vref / adc_full_scale * divider_gain; }

// The conversion result a phase current moves its channel by, unrounded:
// positive amperes read below the channel's offset.
inline float current_counts(float amperes) {
    return -amperes * shunt_ohm * shunt_amplifier_gain * adc_full_scale / adc_vref;
}

}  // namespace hw::board

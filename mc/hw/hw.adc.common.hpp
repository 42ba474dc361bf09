// The firmware's ADC helpers: installing the conversion handlers and turning
// measured quantities into raw conversion results, for the firmware's own
// plant copy and for the simulated MCU.
#pragma once

#include "mc/hw/adc_adapter.hpp"
#include "mock/mc/hw.adc.hpp"

namespace hw::adc {

// Handlers are exchanged only while the timer interrupt emulation is stopped.
void set_adc_interrupt_handlers(handler_t regular, handler_t injected);

// The phase currents, terminal voltages, bus voltage and temperatures as
// 12-bit conversion results, through the adapter's offsets.
void update_mock_values(vorn::ADCAdapter& adc, const analog_inputs_t& inputs);

// Conversion result of an NTC channel at `temperature_c` (10 kohm at 25 C,
// B = 3610 K, low side of a 10 kohm divider).
uint16_t ntc_counts(float temperature_c);

}  // namespace hw::adc

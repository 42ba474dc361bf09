// The firmware's ADC helpers: installing the conversion handlers and, for the
// simulation, turning the plant's state into raw conversion results.
#pragma once

#include "mc/hw/adc_adapter.hpp"
#include "mock/mc/hw.adc.hpp"

namespace vorn::mock {
class plant_port_t;
}

namespace hw::adc {

// Handlers are exchanged only while the timer interrupt emulation is stopped.
void set_adc_interrupt_handlers(handler_t regular, handler_t injected);

// The plant's phase currents, terminal voltages, bus voltage and temperatures
// as 12-bit conversion results, through the adapter's offsets.
void update_mock_values(vorn::ADCAdapter& adc, const vorn::mock::plant_port_t& model);

// Conversion result of an NTC channel at `temperature_c` (10 kohm at 25 C,
// B = 3610 K, low side of a 10 kohm divider).
uint16_t ntc_counts(float temperature_c);

}  // namespace hw::adc

// The firmware's ADC front end: the zero offsets of the phase channels and the
// conversion results of the three regular groups.
//
// The groups sample, per conversion: ADC1 phase U voltage, phase U current,
// (unused), FET NTC; ADC2 phase V voltage, phase V current, supply voltage,
// (unused); ADC3 phase W voltage, phase W current, (unused), second NTC.
//
// Threads: owned by the firmware core of one device; the offset sums are
// written by the calibration handler in interrupt context and read by the
// waiting firmware thread, both fibers of the device's sim thread.
#pragma once

#include "comm/records/record_types.hpp"
#include "mock/mc/hw.adc.hpp"

#include <cstdint>

namespace vorn {

struct phase_adc_offsets_t {
    uint16_t offset_u = 0;
    uint16_t offset_v = 0;
    uint16_t offset_w = 0;
    bool calibrated = false;
    int32_t sum_u = 0;
    int32_t sum_v = 0;
    int32_t sum_w = 0;
    uint64_t count = 0;

    void add_adc_sample(uint16_t u, uint16_t v, uint16_t w);
    void reset();
    // Waits in 1 ms sleeps for `n` samples, then takes their rounded means as
    // the offsets.
    void wait_for_calibration(uint64_t n);
};

class ADCAdapter {
public:
    // Mid-scale current offsets until a calibration measures them, so that
    // currents of either sign read inside the converter's range.
    static constexpr uint16_t initial_current_offset = 2048;

    ADCAdapter();

    phase_adc_offsets_t current_offsets;
    phase_adc_offsets_t voltage_offsets;  // never calibrated

    hw::adc::group_results_t& group(int index) { return (*groups_)[index]; }
    const hw::adc::group_results_t& group(int index) const { return (*groups_)[index]; }

    // Of the simulated MCU's own sensors.
    uint16_t read_calibrated_VREFINT() const;
    volt_t read_calibrated_vrefint() const;
    celsius_t read_MCU_temperature() const;

    // The phase-current results (the second result of each group).
    uint16_t getInjADCCurrent_U() const;
    uint16_t getInjADCCurrent_V() const;
    uint16_t getInjADCCurrent_W() const;

    // Measures the current offsets over `n` (at least 1) timer interrupts; the
    // timer interrupt emulation must run.
    void calibrate_phase_adc_offsets(uint64_t n);
    // Adds the three phase-current results to the current offsets' sums.
    void read_adc_offsets_samples();

private:
    hw::adc::regular_results_t* groups_;
};

}  // namespace vorn

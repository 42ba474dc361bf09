#include "mc/hw/hw.adc.common.hpp"

#include "mc/hw/board.hpp"
#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/mc/hw.gpio.hpp"
#include "mock/mc/hw.tim.hpp"
#include "mock/mc/watchdog.hpp"

#include "app_utils/exception.hpp"
#include "app_utils/thread_local_address.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

namespace hw::adc {

namespace {

// Rounded to nearest, halves away from zero, plus `offset`, clamped to the
// 12-bit range. NaN reads 0.
uint16_t counts(float x, float offset) {
    const float rounded = x > 0.0f ? std::trunc(x + 0.5f) : std::trunc(x - 0.5f);
    const float sum = rounded + offset;
    if (!(sum > 0.0f)) {
        return 0;
    }
    return sum >= board::adc_full_scale ? 4095 : static_cast<uint16_t>(sum);
}

uint16_t voltage_counts(float volts, float offset) {
    return counts(volts / board::divider_gain * board::adc_full_scale / board::adc_vref, offset);
}

// The NTC conversion from its first step, the absolute temperature, on.
uint16_t ntc_counts_at_kelvin(float kelvin) {
    const float r =
        board::ntc_ohm_at_25c * std::exp(board::ntc_beta_kelvin * (1.0f / kelvin - 1.0f / board::kelvin_at_25c));
    return counts(board::adc_full_scale * r / (r + board::ntc_divider_ohm), 0.0f);
}

// Conversions kept with their inputs: converting the same input again (the
// same bits, the same offset) reads the kept result, which is exactly what the
// conversion gives. Only the phase currents change at every interrupt. The
// supply hardly moves; the terminal voltages take one of two values (the legs
// low, or at the supply), the same for all three legs; and the NTC channels
// are kept by the absolute temperature, their conversion's first step, which
// a temperature creeping by steps of its float often leaves where it was.
// Converted afresh, these channels would cost two exponentials and eight
// divisions at every interrupt.
template <int N>
class kept_conversions_t {
public:
    template <class Convert>
    uint16_t convert(float input, uint16_t offset, Convert&& conversion) {
        const auto bits = std::bit_cast<uint32_t>(input);
        for (int i = 0; i < count_; ++i) {
            if (kept_[i].input_bits == bits && kept_[i].offset == offset) {
                return kept_[i].result;
            }
        }
        // In place of the one kept longest.
        entry_t& entry = kept_[next_];
        entry = {bits, offset, conversion(input)};
        next_ = (next_ + 1) % N;
        count_ = count_ < N ? count_ + 1 : N;
        return entry.result;
    }

private:
    struct entry_t {
        uint32_t input_bits = 0;
        uint16_t offset = 0;
        uint16_t result = 0;
    };
    entry_t kept_[N] = {};
    int count_ = 0;
    int next_ = 0;
};

struct kept_channels_t {
    kept_conversions_t<2> terminal_voltage;
    kept_conversions_t<1> motor_ntc;
    kept_conversions_t<1> mcu_ntc;
    kept_conversions_t<1> v_bus;
};

// Per device, as the conversion results themselves.
APP_MODULE_LOCAL constinit thread_local kept_channels_t kept_channels;

}  // namespace

uint16_t ntc_counts(float temperature_c) { return ntc_counts_at_kelvin(temperature_c + board::kelvin_at_0c); }

void set_adc_interrupt_handlers(handler_t regular, handler_t injected) {
    if (hw::timer::is_started()) {
        APP_THROW(app_utils::Exception, "timer should be stopped when updating handlers");
    }
    m_adc_regular_handler = regular;
    m_adc_injected_handler = injected;
}

void update_mock_values(vorn::ADCAdapter& adc, const analog_inputs_t& inputs) {
    const vorn::phase_adc_offsets_t& current = adc.current_offsets;
    const vorn::phase_adc_offsets_t& voltage = adc.voltage_offsets;
    const uint16_t current_offset[3] = {current.offset_u, current.offset_v, current.offset_w};
    const uint16_t voltage_offset[3] = {voltage.offset_u, voltage.offset_v, voltage.offset_w};
    // The three currents are scaled together, so that their divisions
    // overlap.
    float scaled[3];
    for (int k = 0; k < 3; ++k) {
        scaled[k] = board::current_counts(inputs.phase_current[k]);
    }
    kept_channels_t& kept = app_utils::keep_address(kept_channels);
    for (int k = 0; k < 3; ++k) {
        group_results_t& group = adc.group(k);
        group[1] = counts(scaled[k], current_offset[k]);
        const uint16_t offset = voltage_offset[k];
        group[0] = kept.terminal_voltage.convert(inputs.terminal_voltage[k], offset,
                                                 [offset](float volts) { return voltage_counts(volts, offset); });
    }
    const auto ntc = [](float kelvin) { return ntc_counts_at_kelvin(kelvin); };
    adc.group(0)[3] = kept.motor_ntc.convert(inputs.motor_temp + board::kelvin_at_0c, 0, ntc);
    adc.group(2)[3] = kept.mcu_ntc.convert(inputs.mcu_temp + board::kelvin_at_0c, 0, ntc);
    adc.group(1)[2] = kept.v_bus.convert(inputs.v_bus, 0, [](float volts) { return voltage_counts(volts, 0.0f); });
}

}  // namespace hw::adc

namespace vorn {

namespace {

// The adapter whose offsets the calibration handler is measuring.
APP_MODULE_LOCAL constinit thread_local ADCAdapter* calibrating_adapter = nullptr;

void calibration_handler() {
    watchdog::reload_counter();
    calibrating_adapter->read_adc_offsets_samples();
}

struct sys_lock_t {
    sys_lock_t() { chSysLock(); }
    ~sys_lock_t() { chSysUnlock(); }
    sys_lock_t(const sys_lock_t&) = delete;
    sys_lock_t& operator=(const sys_lock_t&) = delete;
};

// Restarts the timer with the handlers it had, also when the calibration
// unwinds.
class handler_swap_t {
public:
    explicit handler_swap_t(ADCAdapter& adapter)
        : regular_(hw::adc::m_adc_regular_handler), injected_(hw::adc::m_adc_injected_handler) {
        hw::timer::stop();
        calibrating_adapter = &adapter;
        hw::adc::set_adc_interrupt_handlers(&calibration_handler, nullptr);
        hw::timer::start();
    }
    ~handler_swap_t() noexcept(false) {
        hw::timer::stop();
        hw::adc::set_adc_interrupt_handlers(regular_, injected_);
        calibrating_adapter = nullptr;
        hw::timer::start();
    }
    handler_swap_t(const handler_swap_t&) = delete;
    handler_swap_t& operator=(const handler_swap_t&) = delete;

private:
    hw::adc::handler_t regular_;
    hw::adc::handler_t injected_;
};

uint16_t mean_of(int32_t sum, int32_t count) { return static_cast<uint16_t>((sum + count / 2) / count); }

}  // namespace

void phase_adc_offsets_t::add_adc_sample(uint16_t u, uint16_t v, uint16_t w) {
    sum_u += u;
    sum_v += v;
    sum_w += w;
    count += 1;
}

void phase_adc_offsets_t::reset() {
    calibrated = false;
    sum_u = 0;
    sum_v = 0;
    sum_w = 0;
    count = 0;
}

void phase_adc_offsets_t::wait_for_calibration(uint64_t n) {
    if (n == 0) {
        APP_THROW(app_utils::Exception, "an offset calibration needs at least one sample");
    }
    {
        sys_lock_t lock;
        reset();
    }
    while (count < n) {
        chThdSleep(10);
    }
    {
        sys_lock_t lock;
        const auto c = static_cast<int32_t>(count);
        offset_u = mean_of(sum_u, c);
        offset_v = mean_of(sum_v, c);
        offset_w = mean_of(sum_w, c);
    }
    calibrated = true;
}

ADCAdapter::ADCAdapter() : groups_(&hw::adc::regular_results) {
    current_offsets.offset_u = initial_current_offset;
    current_offsets.offset_v = initial_current_offset;
    current_offsets.offset_w = initial_current_offset;
}

void ADCAdapter::read_adc_offsets_samples() { current_offsets.add_adc_sample(group(0)[1], group(1)[1], group(2)[1]); }

void ADCAdapter::calibrate_phase_adc_offsets(uint64_t n) {
    if (!hw::timer::is_started()) {
        APP_THROW(app_utils::Exception, "pwm timer must be started before calibrating offsets");
    }
    if (n == 0) {
        APP_THROW(app_utils::Exception, "an offset calibration needs at least one sample");
    }
    for (int sleeps = 0; hw::has_gates_driver_fault() && sleeps < 5001; ++sleeps) {
        chThdSleep(10);
    }
    handler_swap_t swap(*this);
    current_offsets.wait_for_calibration(n);
}

}  // namespace vorn

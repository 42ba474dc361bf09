/*
 * Stands in for the MCU's ADC with per-thread state and fixed or simulated readings. Starting and
 * stopping only toggles a flag and clears handlers; no conversion runs here. The adapter's reads
 * return constants, the temperature of the attached environment, or entries of the adapter's own
 * groups.
 */
#include "mock/mc/hw.adc.hpp"

#include "comm/records/sim_setup.hpp"
#include "mc/hw/adc_adapter.hpp"
#include "mc/hw/board.hpp"

#include "app_utils/exception.hpp"
#include "app_utils/thread_local_address.hpp"

namespace vorn::mock {

APP_MODULE_LOCAL constinit thread_local bool adc_was_inited = false;
APP_MODULE_LOCAL constinit thread_local const env_state_t* external_environment = nullptr;

}  // namespace vorn::mock

namespace hw::adc {

APP_MODULE_LOCAL constinit thread_local handler_t m_adc_regular_handler = nullptr;
APP_MODULE_LOCAL constinit thread_local handler_t m_adc_injected_handler = nullptr;
APP_MODULE_LOCAL constinit thread_local regular_results_t regular_results{};

void init(const vorn::ADCAdapter& /*mapping*/, bool /*flag*/) { vorn::mock::adc_was_inited = true; }

// Handlers are dropped too, so a later init starts without them and they must be registered again;
// regular_results keeps its last values.
void deinit() {
    vorn::mock::adc_was_inited = false;
    m_adc_regular_handler = nullptr;
    m_adc_injected_handler = nullptr;
}

}  // namespace hw::adc

// The parts of the ADC adapter that read the simulated MCU's own sensors.
namespace vorn {

uint16_t ADCAdapter::read_calibrated_VREFINT() const { return 0; }

volt_t ADCAdapter::read_calibrated_vrefint() const { return volt_t(hw::board::adc_vref); }

celsius_t ADCAdapter::read_MCU_temperature() const {
    // The pointer is thread-local, so an environment set on one thread does not serve a read on
    // another.
    if (mock::external_environment == nullptr) {
        APP_THROW(app_utils::Exception, "the simulated MCU has no environment: its temperature cannot be read");
    }
    return mock::external_environment->mcu_temp;
}

// The phases differ only in the first index, 0 to 2 for U, V and W; groups_ must be set before
// these reads.
uint16_t ADCAdapter::getInjADCCurrent_U() const { return (*groups_)[0][1]; }
uint16_t ADCAdapter::getInjADCCurrent_V() const { return (*groups_)[1][1]; }
uint16_t ADCAdapter::getInjADCCurrent_W() const { return (*groups_)[2][1]; }

}  // namespace vorn

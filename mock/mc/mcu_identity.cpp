/*
 * Resolves the calling thread's MCU identity and stamps its serial byte on the first id request;
 * later requests return the same bytes.
 */
#include "mock/mc/mcu_identity.hpp"
#include "app_utils/thread_local_address.hpp"

#include <atomic>

namespace mock {

const dbgmcu_t _DBGMCU{0xF033, 0, 0, 0};

}  // namespace mock

APP_MODULE_LOCAL constinit thread_local const mock::dbgmcu_t* DBGMCU = &mock::_DBGMCU;

namespace vorn::mock {

APP_MODULE_LOCAL constinit thread_local mcu_identity_t* device_identity = nullptr;

namespace {

std::atomic<uint8_t> next_uid_serial{0};

mcu_identity_t& identity() {
    thread_local mcu_identity_t own;
    // Checked on every call, so the fallback serves only while no device identity is set.
    return device_identity != nullptr ? *device_identity : own;
}

}  // namespace

}  // namespace vorn::mock

namespace hw {

const uint8_t* getSTM32_UUID() {
    vorn::mock::mcu_identity_t& id = vorn::mock::identity();
    if (!id.uid_assigned) {
        id.uid_assigned = true;
        id.uid[11] = vorn::mock::next_uid_serial.fetch_add(1);
    }
    // Points into the identity itself; a fallback's bytes die with its thread.
    return id.uid.data();
}

}  // namespace hw

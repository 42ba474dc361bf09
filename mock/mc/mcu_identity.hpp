// The identity of a simulated MCU: the device identification register and the
// 96-bit unique id.
//
// Unique ids are 0x00 x 9, 0xFE, 0xFF and a serial byte that each device takes
// from a process-wide counter the first time its firmware asks, so devices
// differ in their last byte in the order they first ask (after 256 devices
// the byte repeats). The id belongs to the device, not to its sim thread: a
// device simulation keeps an `mcu_identity_t` and points `device_identity` at
// it in its thread-local init hook, so its id survives simulated reboots. A
// sim thread whose device sets none keeps an identity of its own.
//
// Threads: the serial counter is shared by all sim threads and taken
// atomically; an identity is used by its device's sim thread only.
#pragma once

#include "app_utils/thread_local_address.hpp"

#include <array>
#include <cstdint>

namespace mock {

// Device identification block: the device code 0xF033 as first word.
struct dbgmcu_t {
    uint32_t IDCODE;
    uint32_t CR;
    uint32_t APB1FZR1;
    uint32_t APB2FZR;
};

extern const dbgmcu_t _DBGMCU;

}  // namespace mock

APP_MODULE_LOCAL extern thread_local constinit const mock::dbgmcu_t* DBGMCU;

namespace vorn::mock {

struct mcu_identity_t {
    std::array<uint8_t, 12> uid{0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFE, 0xFF, 0};
    bool uid_assigned = false;
};

APP_MODULE_LOCAL extern thread_local constinit mcu_identity_t* device_identity;

}  // namespace vorn::mock

namespace hw {

// The 12 bytes of the calling device's unique id.
const uint8_t* getSTM32_UUID();

}  // namespace hw

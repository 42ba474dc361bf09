// The simulated reset of the MCU. A reset unwinds the device's firmware with
// vorn::reboot_exception_t; the thread simulation context keeps it as the
// simulation error, and the device simulation restarts the firmware on a fresh
// sim thread (fresh thread-local state) at the same simulated time.
#pragma once

#include "mock/reboot_exception.hpp"

[[noreturn]] void NVIC_SystemReset();
[[noreturn]] void Reset_Handler();
[[noreturn]] void recovery_rst_handler();

// The simulated reset of the MCU. A reset unwinds the device's firmware with
// vorn::reboot_exception_t; the thread simulation context keeps it as the
// simulation error, and the device simulation restarts the firmware on a fresh
// sim thread (fresh thread-local state) at the same simulated time.
#pragma once

#include <exception>

namespace vorn {

// The orderly end of a firmware run for a simulated reboot, not an error of
// the simulation.
struct reboot_exception_t : std::exception {
    const char* what() const noexcept override { return "simulated reboot"; }
};

}  // namespace vorn

[[noreturn]] void NVIC_SystemReset();
[[noreturn]] void Reset_Handler();
[[noreturn]] void recovery_rst_handler();

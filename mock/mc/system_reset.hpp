// The reset of the simulated MCU.
//
// A reset unwinds the firmware of the calling sim thread: the thread
// simulation context keeps the exception as the simulation error and the
// device simulation restarts its firmware on a fresh sim thread, with fresh
// thread-local state and the same simulated time. The device's flash and its
// boot-flag word are not thread-local and outlive the reset.
#pragma once

#include <exception>

namespace vorn {

// The orderly end of a firmware run; carries nothing.
struct reboot_exception_t : std::exception {};

}  // namespace vorn

// Does not return.
[[noreturn]] void NVIC_SystemReset();

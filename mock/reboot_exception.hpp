// The simulated MCU reset: thrown through the firmware to end its run; the
// device's filter turns it into a restart on a fresh sim thread.
#pragma once

#include <exception>

namespace vorn {

struct reboot_exception_t : std::exception {
    const char* what() const noexcept override { return "simulated reboot"; }
};

}  // namespace vorn

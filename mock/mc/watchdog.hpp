// The simulated independent watchdog. No timer runs: the watchdog expires only
// when the device simulation calls watchdog::mock::trigger_watchdog, which
// marks a watchdog reset and reboots the firmware. The marks are thread-local
// to the device's sim thread and start clear after every reboot; the device
// simulation re-marks a watchdog reboot on the new firmware (set_was_triggered).
#pragma once

#include "app_utils/thread_local_address.hpp"

#include <cstdint>

namespace watchdog {

void init();
void reload_counter();
// The latest reset was a watchdog reset.
bool had_reset();
void clear_reset();

// Relaxes the watchdog around long operations (flash writes).
class indulgent_context {
public:
    indulgent_context();
    ~indulgent_context();
    indulgent_context(const indulgent_context&) = delete;
    indulgent_context& operator=(const indulgent_context&) = delete;

private:
    uint32_t saved_prescaler_;
    uint32_t saved_reload_;
};

namespace mock {

APP_MODULE_LOCAL extern thread_local constinit bool _was_init;
APP_MODULE_LOCAL extern thread_local constinit bool _had_reset;

void set_was_triggered();
// Watchdog expiry: raises vorn::reboot_exception_t after watchdog::init,
// "watchdog called when not initialized" before it.
[[noreturn]] void trigger_watchdog();

}  // namespace mock

}  // namespace watchdog

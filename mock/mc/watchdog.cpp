/*
 * Models the watchdog as two flags per thread: init arms it, an expiry sets the reset mark and
 * throws, and had_reset reports the mark until clear_reset drops it.
 */
#include "mock/mc/watchdog.hpp"

#include "mock/mc/reset.hpp"

#include "app_utils/exception.hpp"
#include "app_utils/thread_local_address.hpp"

namespace watchdog {

namespace mock {

APP_MODULE_LOCAL constinit thread_local bool _was_init = false;
APP_MODULE_LOCAL constinit thread_local bool _had_reset = false;

void set_was_triggered() { _had_reset = true; }

void trigger_watchdog() {
    if (!_was_init) {
        APP_THROW(app_utils::Exception, "watchdog called when not initialized");
    }
    // Set before the throw, as nothing after it would run.
    _had_reset = true;
    throw vorn::reboot_exception_t();
}

}  // namespace mock

void init() { mock::_was_init = true; }

// Empty because no counter runs down here.
void reload_counter() {}

bool had_reset() { return mock::_had_reset; }

void clear_reset() { mock::_had_reset = false; }

indulgent_context::indulgent_context() : saved_prescaler_(0), saved_reload_(0) {}

indulgent_context::~indulgent_context() = default;

}  // namespace watchdog

#include "comm/interruption.hpp"
#include "app_utils/thread_local_address.hpp"

#include <utility>

namespace vorn {

namespace {

APP_MODULE_LOCAL thread_local std::function<void()> installed_check;

}  // namespace

ScopedInterruptionCheck::ScopedInterruptionCheck(std::function<void()> check, bool keep_installed)
    : previous(installed_check) {
    if (keep_installed && previous) {
        installed_check = [check = std::move(check), covered = previous] {
            check();
            covered();
        };
    } else {
        installed_check = std::move(check);
    }
}

ScopedInterruptionCheck::~ScopedInterruptionCheck() { installed_check = std::move(previous); }

bool has_interruption_check() { return static_cast<bool>(installed_check); }

void check_interruption() {
    if (!installed_check) return;
    // A copy: the check may run code that installs a check of its own meanwhile.
    const std::function<void()> check = installed_check;
    check();
}

}  // namespace vorn

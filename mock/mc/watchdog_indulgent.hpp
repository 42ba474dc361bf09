// The watchdog's indulgent scope, which firmware on the MCU opens around long
// operations (flash writes) so that they do not count as a hang. The
// simulated watchdog never runs out on its own, so the scope only keeps the
// firmware's shape.
#pragma once

#include <cstdint>

namespace watchdog {

class indulgent_context {
public:
    indulgent_context() = default;
    indulgent_context(const indulgent_context&) = delete;
    indulgent_context& operator=(const indulgent_context&) = delete;

private:
    [[maybe_unused]] uint32_t saved_reload_ = 0;
    [[maybe_unused]] uint32_t saved_prescaler_ = 0;
};

}  // namespace watchdog

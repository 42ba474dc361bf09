#include "mock/ChibiOS/ch_time.hpp"

#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/thread_sim.hpp"

#include "app_utils/exception.hpp"

namespace mock {

uint64_t ticks_from_nanoseconds(int64_t nanoseconds) {
    const float seconds = static_cast<float>(nanoseconds) / 1e9f;
    const float ticks = seconds * static_cast<float>(CH_CFG_ST_FREQUENCY);
    return ticks > 0.0f ? static_cast<uint64_t>(ticks) : 0;
}

std::chrono::microseconds sleep_ticks_duration(uint32_t ticks) {
    const float seconds = static_cast<float>(ticks) / static_cast<float>(CH_CFG_ST_FREQUENCY);
    const auto milliseconds = static_cast<uint32_t>(seconds * 1000.0f);
    // Through 64 bits: the MCU's 32-bit result wraps, where a direct
    // float-to-uint32 conversion would be undefined.
    const auto microseconds = static_cast<uint32_t>(static_cast<uint64_t>(static_cast<float>(milliseconds) * 1000.0f));
    return std::chrono::microseconds(microseconds);
}

}  // namespace mock

namespace {

uint64_t ticks_now() {
    const int64_t now = mock::threads::ThreadSimulationContext::instance()->timeNow().time_since_epoch().count();
    return mock::ticks_from_nanoseconds(now);
}

}  // namespace

systime_t chVTGetSystemTimeX() { return static_cast<systime_t>(ticks_now()); }

systime_t chVTGetSystemTime() { return chVTGetSystemTimeX(); }

sysinterval_t chVTTimeElapsedSinceX(systime_t start) { return static_cast<sysinterval_t>(chVTGetSystemTime() - start); }

systimestamp_t chVTGetTimeStampI() {
    if (!mock::is_in_sys_lock) {
        APP_THROW(app_utils::Exception, "not in sys_lock");
    }
    return ticks_now();
}

systimestamp_t chVTGetTimeStamp() {
    chSysLock();
    const systimestamp_t stamp = chVTGetTimeStampI();
    chSysUnlock();
    return stamp;
}

#include "mock/ChibiOS/ch_time.hpp"

#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/thread_sim.hpp"

#include "app_utils/exception.hpp"

namespace mock {

uint64_t ticks_from_nanoseconds(int64_t nanoseconds) {
    // In integers, as the MCU's tick counter counts: whole ticks, exact for as
    // long as the device runs. A single-precision quotient of the nanoseconds
    // would miss a tick at some tick boundaries from the first millisecond on,
    // and beyond 2^24 ticks (about 28 minutes) step by several (by half a
    // millisecond from 2^12 s on), which the heartbeat's and the feed's tick
    // arithmetic would inherit. The floor is what that quotient gave wherever
    // it was exact.
    constexpr int64_t nanoseconds_per_tick = 1'000'000'000 / CH_CFG_ST_FREQUENCY;
    return nanoseconds > 0 ? static_cast<uint64_t>(nanoseconds / nanoseconds_per_tick) : 0;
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
    return mock::ticks_from_nanoseconds(mock::threads::ThreadSimulationContext::instance()->deviceTimeNs());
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

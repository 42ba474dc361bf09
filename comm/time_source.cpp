#include "comm/time_source.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace vorn {
namespace {

// One nanosleep, resumed for the remaining time whenever a signal interrupts
// it; any other failure ends the sleep early.
void sleep_nanoseconds(std::chrono::nanoseconds duration) {
    if (duration <= std::chrono::nanoseconds::zero()) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    timespec request{static_cast<time_t>(seconds.count()), static_cast<long>((duration - seconds).count())};
    timespec remaining{};
    while (nanosleep(&request, &remaining) != 0) {
        if (errno != EINTR) return;
        request = remaining;
    }
}

}  // namespace

TimeSource::time_point TimeSource::time_now() const {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock::now());
}

void TimeSource::sleep_for(microseconds duration) const {
    if (duration < microseconds(1)) return;
    sleep_nanoseconds(duration);
}

bool TimeSource::sleep_for(microseconds duration, const std::function<bool()>& stop) const {
    sleep_for(duration);
    return stop();
}

void TimeSource::sleep_until(time_point deadline) const {
    for (auto now = time_now(); now < deadline; now = time_now())
        sleep_nanoseconds(deadline - now);
}

bool TimeSource::sleep_until(time_point deadline, const std::function<bool()>& stop) const {
    sleep_until(deadline);
    return stop();
}

ContinuousTime::time_point ContinuousTime::now(const TimeSourceInterface& clock) {
    std::lock_guard lock(mutex);
    // The count before the time: a reading after a new count is of the new run.
    const uint64_t run = clock.runs();
    const time_point reading = clock.time_now();
    if (!started) {
        started = true;
        offset = std::chrono::nanoseconds::zero();
    } else if (&clock != last_clock || run != last_run || reading < last_reading) {
        // Goes on from where the line stands: the time between the last reading and this
        // one, on a clock that was replaced or began again, is none the line can know.
        offset = last - reading;
    }
    last_clock = &clock;
    last_run = run;
    last_reading = reading;
    last = std::max(last, reading + offset);
    return last;
}

void ContinuousTime::restart() {
    std::lock_guard lock(mutex);
    started = false;
    last = time_point{};
}

std::chrono::nanoseconds DeviceClocksInterface::least_progress(const reading_t& earlier, const reading_t& later) {
    auto least = std::chrono::nanoseconds::max();
    for (const device_time_t& before : earlier) {
        const auto after = std::find_if(later.begin(), later.end(),
                                        [&](const device_time_t& clock) { return clock.device == before.device; });
        if (after != later.end()) least = std::min(least, after->time - before.time);
    }
    return least;
}

}  // namespace vorn

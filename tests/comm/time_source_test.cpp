// The real clock: short sleeps measured on the steady clock; the host's line over a clock.
#include <gtest/gtest.h>

#include <pthread.h>
#include <atomic>
#include <csignal>
#include <functional>
#include <thread>
#include <vector>

#include "comm/time_source.hpp"

using namespace std::chrono_literals;
using vorn::TimeSource;

namespace {
auto elapsed_since(std::chrono::steady_clock::time_point start) { return std::chrono::steady_clock::now() - start; }
void on_signal(int) {}
}  // namespace

TEST(TimeSource, NothingToSleep) {
    const TimeSource clock;
    int evaluated = 0;
    const auto start = std::chrono::steady_clock::now();
    clock.sleep_for(0us);
    clock.sleep_for(-5us);
    clock.sleep_until(clock.time_now() - 1s);
    EXPECT_TRUE(clock.sleep_for(-1us, [&] { return ++evaluated > 0; }));
    EXPECT_FALSE(clock.sleep_until(clock.time_now() - 1s, [&] {
        ++evaluated;
        return false;
    }));
    EXPECT_EQ(evaluated, 2);
    // Nothing slept: a busy machine may hold the thread up for a while, never for seconds.
    EXPECT_LT(elapsed_since(start), 500ms);
    const auto now = std::chrono::system_clock::now();
    EXPECT_LT(std::chrono::abs(clock.time_now() - now), 500ms);
}

TEST(TimeSource, SleepsItsWholeLength) {
    const TimeSource clock;
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(clock.sleep_for(20ms, [] { return true; })) << "the real clock never wakes early";
    EXPECT_GE(elapsed_since(start), 20ms);
    start = std::chrono::steady_clock::now();
    clock.sleep_until(clock.time_now() + 15ms);
    EXPECT_GE(elapsed_since(start), 15ms);
}

TEST(TimeSource, SignalDoesNotShortenASleep) {
    struct sigaction action {};
    action.sa_handler = on_signal;  // no SA_RESTART: nanosleep returns EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    const TimeSource clock;
    std::atomic<bool> sleeping{false};
    std::chrono::steady_clock::duration took{};
    std::thread sleeper([&] {
        sleeping = true;
        const auto start = std::chrono::steady_clock::now();
        clock.sleep_for(60ms);
        took = elapsed_since(start);
    });
    while (!sleeping)
        std::this_thread::yield();
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(10ms);
        pthread_kill(sleeper.native_handle(), SIGUSR1);
    }
    sleeper.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GE(took, 60ms);
}

TEST(DeviceClocks, LeastProgressCountsOnlyTheDevicesOfBothReadings) {
    using reading_t = vorn::DeviceClocksInterface::reading_t;
    const int a = 0, b = 0, c = 0;
    const auto at = [](const int& device, std::chrono::nanoseconds time) {
        return vorn::DeviceClocksInterface::device_time_t{&device, time};
    };
    struct Case {
        reading_t earlier, later;
        std::chrono::nanoseconds least;
    };
    const Case cases[] = {
        {{}, {}, std::chrono::nanoseconds::max()},
        {{at(a, 0ms)}, {at(b, 5ms)}, std::chrono::nanoseconds::max()},
        {{at(a, 1ms), at(b, 2ms)}, {at(b, 9ms), at(a, 4ms), at(c, 0ms)}, 3ms},
        {{at(a, 1ms), at(c, 7ms)}, {at(a, 50ms)}, 49ms},
        {{at(a, 8ms), at(b, 2ms)}, {at(a, 5ms), at(b, 90ms)}, -3ms},
    };
    for (const auto& row : cases)
        EXPECT_EQ(vorn::DeviceClocksInterface::least_progress(row.earlier, row.later), row.least)
            << row.earlier.size() << " " << row.later.size();
}

namespace {

// A clock set by hand, with a count of runs.
class HandClock : public vorn::TimeSourceInterface {
public:
    time_point time_now() const override { return now; }
    void sleep_for(microseconds) const override {}
    bool sleep_for(microseconds, const std::function<bool()>& stop) const override { return stop(); }
    void sleep_until(time_point) const override {}
    bool sleep_until(time_point, const std::function<bool()>& stop) const override { return stop(); }
    void notify_waiting_threads() const override {}
    uint64_t runs() const override { return run; }

    time_point now{std::chrono::seconds(100)};
    uint64_t run = 1;
};

}  // namespace

// The host's line over a clock: the clock plus one offset, which changes only where the
// clock is replaced, begins a run of its own or went back, so that the line goes on from
// where it stood, never back and never ahead of the clock's own progress.
TEST(ContinuousTime, GoesOnAcrossEveryChangeOfItsClockNeverBackNorAhead) {
    using std::chrono::seconds;
    struct change_t {
        const char* name;
        std::function<void(HandClock& clock, HandClock& other)> make;
        bool on_other;  // the line follows the other clock from there
    };
    for (const change_t& c : std::vector<change_t>{
             {"a new run set back", [](HandClock&clock, HandClock&) { clock.now = {}, ++clock.run; }, false},
             {"a new run that goes on ahead",
              [](HandClock&clock, HandClock&) { clock.now += seconds(30), ++clock.run; }, false},
             {"set back without a new run (a real clock stepped)",
              [](HandClock&clock, HandClock&) { clock.now -= seconds(50); }, false},
             {"replaced by a clock far behind", [](HandClock&, HandClock&other) { other.now = {}; }, true},
             {"replaced by a clock far ahead",
              [](HandClock&, HandClock&other) { other.now = HandClock{}.now + seconds(3600); }, true}}) {
        SCOPED_TRACE(c.name);
        HandClock clock;
        HandClock other;
        vorn::ContinuousTime line;
        const auto start = line.now(clock);
        clock.now += seconds(2);
        EXPECT_EQ(line.now(clock) - start, seconds(2));
        c.make(clock, other);
        HandClock& followed = c.on_other ? other : clock;
        const auto at_change = line.now(followed);
        EXPECT_EQ(at_change - start, seconds(2)) << "the line jumped at the change";
        followed.now += seconds(3);
        EXPECT_EQ(line.now(followed) - start, seconds(5));
        // A reading that lags within the run never takes the line back.
        followed.now -= std::chrono::milliseconds(1);
        if (!c.on_other) ++followed.run;  // and a count seen late changes nothing either
        EXPECT_EQ(line.now(followed) - start, seconds(5));
    }
}

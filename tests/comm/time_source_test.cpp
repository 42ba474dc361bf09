// The real clock: short sleeps measured on the steady clock.
#include <gtest/gtest.h>

#include <pthread.h>
#include <atomic>
#include <csignal>
#include <thread>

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

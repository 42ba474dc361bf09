// The real clock: short sleeps measured on the steady clock; the host's line over a clock.
#include <gtest/gtest.h>

#include <pthread.h>
#include <atomic>
#include <csignal>
#include <functional>
#include <ostream>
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

// The rules of the host's line over a clock, one row each. The line is read first on
// clock `a` at 100 s; then each step changes the clocks, reads the line on the clock it
// names and says where the line must stand, counted from that first reading. Between the
// changes a row names, the line is its clock plus one offset: never back, and never ahead
// of the clock's own progress.
struct line_step_t {
    std::function<void(HandClock& a, HandClock& b)> change;
    bool on_b;                       // the line is read on clock b
    std::chrono::milliseconds line;  // where it stands since the first reading
    bool restart = false;            // line.restart() before the change
};
struct line_rule_t {
    const char* name;
    std::vector<line_step_t> steps;
};

void PrintTo(const line_rule_t& rule, std::ostream* out) { *out << rule.name; }

class ContinuousTimeRules : public ::testing::TestWithParam<line_rule_t> {};

TEST_P(ContinuousTimeRules, Hold) {
    HandClock a;
    HandClock b;
    vorn::ContinuousTime line;
    const auto start = line.now(a);
    for (size_t i = 0; i < GetParam().steps.size(); ++i) {
        const line_step_t& step = GetParam().steps[i];
        if (step.restart) line.restart();
        step.change(a, b);
        const auto now = line.now(step.on_b ? b : a);
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(now - start), step.line) << "step " << i;
    }
}

namespace {
using std::chrono::milliseconds;
using std::chrono::seconds;
// Moves clock a by `d`; with `run`, as the first reading of a new run of it.
std::function<void(HandClock&, HandClock&)> move_a(std::chrono::milliseconds d, bool run = false) {
    return [d, run](HandClock& a, HandClock&) {
        a.now += d;
        if (run) ++a.run;
    };
}
std::function<void(HandClock&, HandClock&)> move_b(std::chrono::milliseconds d) {
    return [d](HandClock&, HandClock& b) { b.now += d; };
}
const auto nothing = [](HandClock&, HandClock&) {};
}  // namespace

INSTANTIATE_TEST_SUITE_P(
    , ContinuousTimeRules,
    ::testing::Values(
        // Between events: the clock's own progress, step for step.
        line_rule_t{"FollowsItsClock",
                    {{move_a(1ms), false, 1ms}, {move_a(2s), false, 2001ms}, {nothing, false, 2001ms}}},
        // Within one run, a reading older than the last (a real clock stepped back) neither
        // moves the line back nor on: it goes on from where it stood by the clock's progress.
        line_rule_t{"AnOlderReadingWithinARunMovesItNeitherForwardNorBack",
                    {{move_a(2s), false, 2000ms},
                     {move_a(-1ms), false, 2000ms},
                     {move_a(-50s), false, 2000ms},
                     {move_a(3s), false, 5000ms}}},
        // A new run (the count grew) goes on from where the line stood, wherever its clock
        // begins: behind (a device alone started afresh at 0), ahead (a member started
        // where its set-up stands) or where it stood.
        line_rule_t{"ANewRunBehindGoesOnWhereItStood",
                    {{move_a(2s), false, 2000ms}, {move_a(-102s, true), false, 2000ms}, {move_a(3s), false, 5000ms}}},
        line_rule_t{"ANewRunAheadGoesOnWhereItStood",
                    {{move_a(2s), false, 2000ms}, {move_a(30s, true), false, 2000ms}, {move_a(3s), false, 5000ms}}},
        line_rule_t{"ANewRunALittleAheadGoesOnWhereItStood",
                    {{move_a(2s), false, 2000ms}, {move_a(1ms, true), false, 2000ms}, {move_a(1ms), false, 2001ms}}},
        line_rule_t{"ANewRunWhereTheClockStoodGoesOn",
                    {{move_a(2s), false, 2000ms}, {move_a(0ms, true), false, 2000ms}, {move_a(3s), false, 5000ms}}},
        // Runs one after the other, each ahead: no run adds what its clock skipped.
        line_rule_t{"RunsAheadOneAfterTheOther",
                    {{move_a(5s, true), false, 0ms},
                     {move_a(1ms), false, 1ms},
                     {move_a(5s, true), false, 1ms},
                     {move_a(5s, true), false, 1ms},
                     {move_a(2ms), false, 3ms}}},
        // The followed clock switched (pacing switched): goes on where it stood, on the
        // other clock's progress, and again on the way back.
        line_rule_t{"ASwitchToAClockBehindGoesOnWhereItStood",
                    {{move_a(2s), false, 2000ms},
                     {[](HandClock&, HandClock& b) { b.now = {}; }, true, 2000ms},
                     {move_b(3s), true, 5000ms}}},
        line_rule_t{"ASwitchToAClockAheadGoesOnWhereItStood",
                    {{move_a(2s), false, 2000ms},
                     {move_b(3600s), true, 2000ms},
                     {move_b(3s), true, 5000ms},
                     {move_a(10s), false, 5000ms},
                     {move_a(1ms), false, 5001ms}}},
        // A count seen with a reading older than the last changes nothing either.
        line_rule_t{"ACountSeenLateWithAnOlderReading",
                    {{move_a(2s), false, 2000ms}, {move_a(-1ms, true), false, 2000ms}, {move_a(4ms), false, 2004ms}}},
        // restart(): the line starts again on its next reading.
        line_rule_t{"ARestartStartsAgainOnTheNextReading",
                    {{move_a(2s), false, 2000ms},
                     {[](HandClock& a, HandClock&) { a.now = HandClock{}.now + 7s; }, false, 7000ms, true},
                     {move_a(1ms), false, 7001ms}}}),
    [](const ::testing::TestParamInfo<line_rule_t>& info) { return std::string(info.param.name); });

// The host's time line with many threads on one link: every wait, the heartbeat and the
// feed's host times count on it, so it must follow the clock it reads, the wall clock on
// a real port or a paced set-up, the simulated time of an unpaced one, and go on across
// a reset of that clock's device and a switch of pacing: never ahead of that clock, never
// back, however the threads that read it are scheduled.
#include "set_up_support.hpp"

#include "client/serial_packet_handler.hpp"
#include "support/pty_device.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// How far the line may stand ahead of the clock it follows.
constexpr nanoseconds allowed_ahead = 1ms;

// Switches of pacing begun or ended so far. The line follows another clock while the set-up
// is unpaced; a looking thread that the machine holds back through the whole switch sees
// the same clock on both sides of it, so the count tells it that a switch lies between.
std::atomic<uint64_t> pacing_switches{0};

// One look at the line, with the clock it follows read just before and just after it: the
// line read between the two stands where that clock stood then, plus its offset.
struct look_t {
    const TimeSourceInterface* clock = nullptr;
    uint64_t runs = 0;
    uint64_t switches = 0;
    nanoseconds before{0};
    nanoseconds line{0};
    nanoseconds after{0};
    bool whole = false;  // the clock and its run held across the look
};

look_t look_at(const AsyncPacketHandler& link) {
    look_t look;
    const auto clock = link.get_time_source();
    look.clock = clock.get();
    look.switches = pacing_switches.load();
    look.runs = clock->runs();
    look.before = clock->time_now().time_since_epoch();
    look.line = link.time_now().time_since_epoch();
    look.after = clock->time_now().time_since_epoch();
    look.whole =
        link.get_time_source() == clock && clock->runs() == look.runs && pacing_switches.load() == look.switches;
    return look;
}

// Threads that read the line and wait on its clock back to back, each checking that its
// own readings never go back.
class readers_t {
public:
    readers_t(const AsyncPacketHandler& link, int count) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this, &link, i] {
                nanoseconds last{0};
                for (uint64_t n = 0; !stop_.load(); ++n) {
                    const nanoseconds now = link.time_now().time_since_epoch();
                    if (now < last) went_back_.fetch_add(1);
                    last = now;
                    if ((n + i) % 8 == 0) link.get_time_source()->sleep_for(std::chrono::microseconds(n % 3 * 50));
                }
            });
        }
    }
    ~readers_t() { stop(); }
    // The readings that went back, once every thread ended.
    int stop() {
        stop_.store(true);
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
        return went_back_.load();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> went_back_{0};
    std::vector<std::thread> threads_;
};

// Looks every few milliseconds for `span` of wall time; `event` runs halfway, on a thread
// of its own, so that the looks go on through it.
std::vector<look_t> watch(const AsyncPacketHandler& link, std::chrono::milliseconds span,
                          const std::function<void()>& event = {}) {
    std::vector<look_t> looks;
    std::thread happening;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < span) {
        looks.push_back(look_at(link));
        if (event && !happening.joinable() && std::chrono::steady_clock::now() - start >= span / 2)
            happening = std::thread(event);
        std::this_thread::sleep_for(2ms);
    }
    if (happening.joinable()) happening.join();
    looks.push_back(look_at(link));
    return looks;
}

// Between two looks on one clock in one run, the line moved on by no more than that clock
// did from the first look's start to the second's end; over the whole stretch, so that no
// drift hides in the looks' own lengths. The line never went back.
void expect_follows(const std::vector<look_t>& looks) {
    ASSERT_GE(looks.size(), 10u);
    size_t stretch = 0;
    size_t checked = 0;
    for (size_t i = 0; i < looks.size(); ++i) {
        const look_t& look = looks[i];
        if (i > 0) {
            EXPECT_GE(look.line, looks[i - 1].line) << "the line went back at look " << i;
        }
        // A stretch ends where a look sees another clock, run or pacing than the one before, and
        // where the clock went back: a fresh start sets its device's clock before it counts
        // the new run, and the line takes that reading for the restart it is.
        const look_t& first = looks[stretch];
        const look_t& previous = looks[i == 0 ? 0 : i - 1];
        if (i == 0 || !look.whole || !previous.whole || look.clock != previous.clock || look.runs != previous.runs ||
            look.switches != previous.switches || look.before < previous.after) {
            stretch = i;
            continue;
        }
        const nanoseconds ahead = (look.line - first.line) - (look.after - first.before);
        EXPECT_LE(ahead, allowed_ahead) << "the line stood " << ahead.count() / 1e6 << " ms ahead of its clock after "
                                        << (look.after - first.before).count() / 1e6 << " ms of it (looks " << stretch
                                        << " to " << i << ")";
        ++checked;
    }
    EXPECT_GE(checked, looks.size() / 2) << "too few looks on one clock to judge";
}

struct case_t {
    const char* name;
    int actuators;  // -1: a device on a pseudo-terminal; 0: a lone actuator
    bool paced;
    int threads;
    enum class event_t { none, reset_clock_device, pacing_off_and_on } event;
};

std::string case_name(const ::testing::TestParamInfo<case_t>& info) { return info.param.name; }

class HostTimeLine : public ::testing::TestWithParam<case_t> {};

TEST_P(HostTimeLine, FollowsItsClockWithManyThreads) {
    const case_t& c = GetParam();
    if (c.actuators < 0) {
        // A real serial port: the line is the wall clock's.
        PtyDevice device([](PtyDevice&, const bytes_t&) -> std::optional<bytes_t> { return std::nullopt; });
        SerialPacketHandler link{34, {}};
        ASSERT_TRUE(link.connect(device.path()));
        readers_t readers(link, c.threads);
        const auto looks = watch(link, 1500ms);
        EXPECT_EQ(readers.stop(), 0) << "a thread's reading went back";
        expect_follows(looks);
        return;
    }
    std::optional<set_up_t> made;
    if (const auto why = make_set_up(made, "COM_LINE", c.actuators, c.paced))
        GTEST_SKIP() << "not checked: the set-up: " << *why;
    set_up_t& set_up = *made;
    AsyncPacketHandler& link = *set_up.hub;
    std::function<void()> event;
    if (c.event == case_t::event_t::reset_clock_device) {
        event = [&] {
            set_up.device->stop_and_reset();
            set_up.device->run_then_go_on(1ms);
        };
    } else if (c.event == case_t::event_t::pacing_off_and_on) {
        event = [&] {
            pacing_switches.fetch_add(1);
            set_up.device->set_track_real_time(false);
            pacing_switches.fetch_add(1);
            std::this_thread::sleep_for(200ms);
            pacing_switches.fetch_add(1);
            set_up.device->set_track_real_time(true);
            pacing_switches.fetch_add(1);
        };
    }
    readers_t readers(link, c.threads);
    const auto looks = watch(link, 1500ms, event);
    EXPECT_EQ(readers.stop(), 0) << "a thread's reading went back";
    expect_follows(looks);
}

using event_t = case_t::event_t;
INSTANTIATE_TEST_SUITE_P(
    Cases, HostTimeLine,
    ::testing::Values(case_t{"RealPortFourThreads", -1, true, 4, event_t::none},
                      case_t{"RealPortSixteenThreads", -1, true, 16, event_t::none},
                      case_t{"UnpacedGatewayTwoThreadsAcrossItsReset", 2, false, 2, event_t::reset_clock_device},
                      case_t{"UnpacedGatewayFourThreadsAcrossItsReset", 2, false, 4, event_t::reset_clock_device},
                      case_t{"UnpacedGatewaySixteenThreadsAcrossItsReset", 2, false, 16, event_t::reset_clock_device},
                      case_t{"UnpacedLoneActuatorFourThreadsAcrossItsReset", 0, false, 4, event_t::reset_clock_device},
                      case_t{"PacedGatewayFourThreadsAcrossItsReset", 2, true, 4, event_t::reset_clock_device},
                      case_t{"PacedGatewayFourThreadsAcrossASwitchOffAndOn", 2, true, 4, event_t::pacing_off_and_on},
                      case_t{"PacedGatewaySixteenThreads", 2, true, 16, event_t::none}),
    case_name);

}  // namespace
}  // namespace vorn::testing

// Fixtures of the simulation tests: a test device that records its hooks,
// and helpers for messages and times.
#pragma once

#include "tests/mock/synthetic_firmware.hpp"
#include "tests/support/helpers.hpp"

#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/sim_log.hpp"
#include "mock/simulation_controller.hpp"
#include "mock/thread_sim.hpp"

#include "app_utils/exception.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorn::testing {

using namespace std::chrono_literals;
using std::chrono::microseconds;

// Raised by test firmware to ask for a simulated reboot.
struct RebootRequest : std::runtime_error {
    RebootRequest() : std::runtime_error("reboot") {}
};

// A device that records its hooks and reboots on RebootRequest.
//
// The sim thread calls the hooks until stop() returns, and a destructor runs
// after those of the classes derived from it: a class derived from this one
// (or from any simulation) stops in its own destructor, so that no hook is
// called on a part already gone.
class TestDevice : public SimulationController {
public:
    using SimulationController::SimulationController;
    ~TestDevice() override {
        try {
            stop();
        } catch (...) {
        }
    }

    void take_sample(microseconds now) override {
        samples.fetch_add(1, std::memory_order_relaxed);
        last_sample_us.store(now.count(), std::memory_order_relaxed);
        if (check_partners) {
            for (const SimulationController* partner : partners) {
                if (partner->committed_time() < now || partner->simulated_time() < now - max_partner_step) {
                    partner_lag_violations.fetch_add(1);
                }
            }
        }
    }
    void update_world(microseconds /*now*/, microseconds dt) override {
        world_us.fetch_add(dt.count(), std::memory_order_relaxed);
        while (hold_in_step.load()) {
            held_in_step.store(true);
            std::this_thread::yield();
        }
    }
    void sim_thread_local_init_hook() override { init_hooks.fetch_add(1); }
    void sim_thread_local_deinit_hook() override { deinit_hooks.fetch_add(1); }
    bool filter_out_error(const std::exception_ptr& error) override {
        if (before_filter) {
            before_filter();
        }
        try {
            std::rethrow_exception(error);
        } catch (const RebootRequest&) {
            reboots.fetch_add(1);
            return true;
        } catch (...) {
        }
        return false;
    }

    std::atomic<uint64_t> samples{0};
    std::atomic<int64_t> last_sample_us{-1};
    std::atomic<int64_t> world_us{0};
    std::atomic<int> init_hooks{0};
    std::atomic<int> deinit_hooks{0};
    std::atomic<int> reboots{0};
    std::function<void()> before_filter;
    // Lock-step checks: every partner has committed to reach the step's start
    // when the step samples, and its clock is less than one of its steps
    // behind (set before the runs start).
    bool check_partners = false;
    std::vector<const SimulationController*> partners;
    microseconds max_partner_step{0};
    std::atomic<int> partner_lag_violations{0};
    // While set, the sim thread stays inside the world update of its step;
    // `held_in_step` tells that it got there.
    std::atomic<bool> hold_in_step{false};
    std::atomic<bool> held_in_step{false};
};

// As what_of, on a fresh host thread, so thread-local RTOS flags start clear
// for every case.
template <class F>
std::string text_on_fresh_thread(F f) {
    std::string text;
    std::thread([&] { text = what_of(f); }).join();
    return text;
}

// Whether an exception text names `file` (from the project root, without its
// extension) and `function` as the place it was raised.
inline bool thrown_from(const std::string& text, const std::string& file, const std::string& function) {
    constexpr std::string_view heading = "\nthrown from ";
    const size_t at = text.rfind(heading);
    if (at == std::string::npos) {
        return false;
    }
    const size_t start = at + heading.size();
    const std::string line = text.substr(start, text.find('\n', start) - start);
    const size_t extension = line.rfind(".cpp:");
    return extension != std::string::npos && line.substr(0, extension).ends_with("/" + file) &&
           line.ends_with(" " + function + "():");
}

inline int64_t us_of(microseconds d) { return d.count(); }

}  // namespace vorn::testing

// Fixtures of the scheduler tests: a replay controller whose time moves only
// in its steps, and a run of a single-worker scheduler the way a sim thread
// runs one.
#pragma once

#include "scheduler/scheduler.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace marl::testing {

inline time_point at_us(int64_t us) { return time_point(std::chrono::microseconds(us)); }

inline int64_t to_us(time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Records every step it is offered. By default a step moves time forward to
// the offered time-out and continues; `on_step` replaces that.
class FakeReplay : public ReplayController {
public:
    time_point now{};
    std::vector<int64_t> offered_us;
    std::function<bool(FakeReplay&, time_point next)> on_step;
    // Guards a test against a run that never ends.
    size_t max_steps = 10000;

    time_point time_now() const override { return now; }

    bool replay_step(time_point next) override {
        offered_us.push_back(to_us(next));
        if (offered_us.size() > max_steps) {
            return false;
        }
        if (on_step) {
            return on_step(*this, next);
        }
        now = std::max(now, next);
        return true;
    }
};

// Binds a scheduler to the calling thread, runs `main` as its first task and
// returns when the main fiber resumes (every fiber blocked without a
// time-out, or a refused step); then drops what is left and unbinds.
inline void run_fibers(ReplayController* controller, std::function<void()> main,
                       Allocator* allocator = Allocator::Default) {
    Scheduler::Config config;
    config.replay_controller = controller;
    config.allocator = allocator;
    Scheduler scheduler(config);
    scheduler.bind();
    scheduler.enqueue(Task(std::move(main)));
    Scheduler::Fiber::current()->worker->wait(nullptr);
    scheduler.clear_tasks();
    Scheduler::unbind();
}

// Blocks the calling fiber until the scheduler's time reaches `us`.
inline bool sleep_until_us(int64_t us) {
    const time_point deadline = at_us(us);
    return Scheduler::Fiber::current()->worker->wait(&deadline);
}

inline int64_t now_us() { return to_us(Scheduler::get()->time_now()); }

// "name#fiber@time" of the calling fiber, for order logs.
inline std::string stamp(const std::string& name) {
    return name + "#" + std::to_string(Scheduler::Fiber::current()->id) + "@" + std::to_string(now_us());
}

}  // namespace marl::testing

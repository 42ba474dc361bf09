// Cost of one fiber switch (our switch, Boost.Context, swapcontext) on the
// same ping-pong load, and cost of one scheduler step under a replay
// controller.
//
// Every switch benchmark bounces between the benchmark's thread and one fiber
// with a 1 MiB stack; an iteration is two switches, there and back, and
// "per_switch" is the time of one.
#include "scheduler/fiber_context.hpp"
#include "scheduler/scheduler.hpp"

#include <benchmark/benchmark.h>
#include <boost/context/detail/fcontext.hpp>
#include <boost/context/fiber.hpp>
#include <boost/context/fixedsize_stack.hpp>

#include <ucontext.h>

#include <memory>
#include <vector>

namespace {

constexpr size_t stack_size = 1024 * 1024;

void report_per_switch(benchmark::State& state, double switches_per_iteration) {
    state.counters["per_switch"] = benchmark::Counter(switches_per_iteration * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Switch_Vorn(benchmark::State& state) {
    auto* allocator = marl::Allocator::Default;
    auto main = marl::FiberContext::create_from_current_thread(allocator);
    marl::FiberContext* fiber_ptr = nullptr;
    // Both sides hold the two contexts in locals, as the Boost.Context loops
    // below hold their handles: a context reached through a captured
    // reference is reloaded after every switch, and that chain of dependent
    // loads (closure, pointer, context) would be timed with the switch.
    auto fiber = marl::FiberContext::create(allocator, stack_size, [&fiber_ptr, main_ptr = main.get()] {
        marl::FiberContext* const self = fiber_ptr;
        marl::FiberContext* const back = main_ptr;
        for (;;) {
            self->switch_to(back);
        }
    });
    fiber_ptr = fiber.get();
    marl::FiberContext* const self = main.get();
    marl::FiberContext* const to = fiber.get();
    for (auto _ : state) {
        self->switch_to(to);
    }
    report_per_switch(state, 2);
}
BENCHMARK(BM_Switch_Vorn);

void BM_Switch_BoostContextFiber(benchmark::State& state) {
    namespace ctx = boost::context;
    ctx::fiber fiber(std::allocator_arg, ctx::fixedsize_stack(stack_size), [](ctx::fiber&& caller) {
        for (;;) {
            caller = std::move(caller).resume();
        }
        return std::move(caller);
    });
    for (auto _ : state) {
        fiber = std::move(fiber).resume();
    }
    report_per_switch(state, 2);
}
BENCHMARK(BM_Switch_BoostContextFiber);

// Boost.Context's own assembly without its fiber wrapper.
void BM_Switch_BoostContextRawFcontext(benchmark::State& state) {
    namespace detail = boost::context::detail;
    std::vector<char> stack(stack_size);
    detail::fcontext_t fiber =
        detail::make_fcontext(stack.data() + stack.size(), stack.size(), [](detail::transfer_t t) {
            for (;;) {
                t = detail::jump_fcontext(t.fctx, nullptr);
            }
        });
    for (auto _ : state) {
        fiber = detail::jump_fcontext(fiber, nullptr).fctx;
    }
    report_per_switch(state, 2);
}
BENCHMARK(BM_Switch_BoostContextRawFcontext);

ucontext_t uc_main;
ucontext_t uc_fiber;

void ucontext_entry() {
    for (;;) {
        swapcontext(&uc_fiber, &uc_main);
    }
}

void BM_Switch_Swapcontext(benchmark::State& state) {
    std::vector<char> stack(stack_size);
    getcontext(&uc_fiber);
    uc_fiber.uc_stack.ss_sp = stack.data();
    uc_fiber.uc_stack.ss_size = stack.size();
    uc_fiber.uc_link = nullptr;
    makecontext(&uc_fiber, ucontext_entry, 0);
    for (auto _ : state) {
        swapcontext(&uc_main, &uc_fiber);
    }
    report_per_switch(state, 2);
}
BENCHMARK(BM_Switch_Swapcontext);

// Time moves only in steps, to exactly the offered time-out.
class StepToNext final : public marl::ReplayController {
public:
    marl::time_point now{};
    marl::time_point time_now() const override { return now; }
    bool replay_step(marl::time_point next) override {
        now = next;
        return true;
    }
};

// One step: every fiber is blocked, the worker asks the controller for a step
// to the earliest time-out and resumes the fiber that is due. With one fiber
// that fiber is the one that asked, and no switch happens; with several,
// each step wakes the next one, round robin, through a switch.
void BM_SchedulerStep(benchmark::State& state) {
    const int fibers = static_cast<int>(state.range(0));
    StepToNext controller;
    marl::Scheduler::Config config;
    config.replay_controller = &controller;
    marl::Scheduler scheduler(config);
    scheduler.bind();
    using std::chrono::microseconds;
    bool done = false;
    for (int i = 1; i < fibers; ++i) {
        scheduler.enqueue(marl::Task([&controller, &done, fibers, i] {
            marl::time_point next = controller.now + microseconds(i);
            while (!done) {
                marl::Scheduler::Fiber::current()->worker->wait(&next);
                next += microseconds(fibers);
            }
        }));
    }
    scheduler.enqueue(marl::Task([&] {
        marl::time_point next = controller.now + microseconds(fibers);
        for (auto _ : state) {
            marl::Scheduler::Fiber::current()->worker->wait(&next);
            next += microseconds(fibers);
        }
        done = true;
    }));
    marl::Scheduler::Fiber::current()->worker->wait(nullptr);
    scheduler.clear_tasks();
    marl::Scheduler::unbind();
    state.counters["per_step"] =
        benchmark::Counter(static_cast<double>(fibers) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SchedulerStep)->Arg(1)->Arg(2)->Arg(8);

}  // namespace

BENCHMARK_MAIN();

// What a switch between two execution contexts keeps for each side: the
// registers a callee must preserve and the floating-point controls.
#include "scheduler/fiber_context.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

extern "C" void vorn_call_with_registers(void (*fn)(void*, void*), void* a, void* b, const uint64_t* values,
                                         uint64_t* seen);

namespace marl::testing {
namespace {

using Registers = std::array<uint64_t, 6>;  // rbx, rbp, r12, r13, r14, r15

constexpr size_t stack_size = 64 * 1024;

void switch_between(void* from, void* to) {
    static_cast<FiberContext*>(from)->switch_to(static_cast<FiberContext*>(to));
}

struct FpControls {
    uint32_t mxcsr = 0;
    uint16_t x87 = 0;
    bool operator==(const FpControls&) const = default;
};

// Read and written with asm volatile so that the compiler cannot move them
// across a switch.
FpControls read_controls() {
    FpControls c;
    asm volatile("stmxcsr %0" : "=m"(c.mxcsr));
    asm volatile("fnstcw %0" : "=m"(c.x87));
    c.mxcsr &= ~0x3fu;  // exception flags: not part of what a switch keeps
    return c;
}

void write_controls(FpControls c) {
    asm volatile("ldmxcsr %0" : : "m"(c.mxcsr));
    asm volatile("fldcw %0" : : "m"(c.x87));
}

// Restores the thread's controls when a test ends, whatever it set.
class ControlsGuard {
public:
    ControlsGuard() : saved_(read_controls()) {}
    ~ControlsGuard() { write_controls(saved_); }

private:
    FpControls saved_;
};

TEST(FiberContext, CalleeSavedRegistersSurviveASwitch) {
    auto* allocator = Allocator::Default;
    auto main = FiberContext::create_from_current_thread(allocator);
    FiberContext* fiber_ptr = nullptr;
    const Registers main_values = {0x1111000000000b0bu, 0x2222000000000b0bu, 0x3333000000000c0cu,
                                   0x4444000000000d0du, 0x5555000000000e0eu, 0x6666000000000f0fu};
    const Registers fiber_values = {0xa1a1000000000b0bu, 0xa2a2000000000b0bu, 0xa3a3000000000c0cu,
                                    0xa4a4000000000d0du, 0xa5a5000000000e0eu, 0xa6a6000000000f0fu};
    Registers main_seen{};
    Registers fiber_seen{};
    auto fiber = FiberContext::create(allocator, stack_size, [&] {
        // Switches back to the thread holding other values in every register.
        vorn_call_with_registers(&switch_between, fiber_ptr, main.get(), fiber_values.data(), fiber_seen.data());
        fiber_ptr->switch_to_and_forget(main.get());
    });
    fiber_ptr = fiber.get();

    vorn_call_with_registers(&switch_between, main.get(), fiber_ptr, main_values.data(), main_seen.data());
    EXPECT_EQ(main_seen, main_values);
    main->switch_to(fiber_ptr);
    EXPECT_EQ(fiber_seen, fiber_values);
}

TEST(FiberContext, FloatingPointControlsStayWithTheirContext) {
    ControlsGuard guard;
    // The thread: flush-to-zero and denormals-are-zero, SSE rounding toward
    // zero, x87 rounding up at single precision.
    const FpControls main_controls{0x1f80u | 0x8000u | 0x0040u | 0x6000u, (0x037fu & ~0x0300u) | 0x0800u};
    // The fiber: SSE rounding down, x87 rounding down at double precision,
    // every exception masked in both.
    const FpControls fiber_controls{0x1f80u | 0x2000u, (0x037fu & ~0x0300u) | 0x0200u | 0x0400u};
    ASSERT_NE(main_controls, fiber_controls);
    write_controls(main_controls);

    auto* allocator = Allocator::Default;
    auto main = FiberContext::create_from_current_thread(allocator);
    FiberContext* fiber_ptr = nullptr;
    FpControls fiber_started_with;
    FpControls fiber_resumed_with;
    auto fiber = FiberContext::create(allocator, stack_size, [&] {
        fiber_started_with = read_controls();
        write_controls(fiber_controls);
        fiber_ptr->switch_to(main.get());
        fiber_resumed_with = read_controls();
        fiber_ptr->switch_to_and_forget(main.get());
    });
    fiber_ptr = fiber.get();

    main->switch_to(fiber_ptr);
    EXPECT_EQ(read_controls(), main_controls);
    main->switch_to(fiber_ptr);
    EXPECT_EQ(read_controls(), main_controls);
    // A fiber starts with the controls of the thread that created it.
    EXPECT_EQ(fiber_started_with, main_controls);
    EXPECT_EQ(fiber_resumed_with, fiber_controls);
}

}  // namespace
}  // namespace marl::testing

/*
 * Checks that a scope_exit guard runs its step once when its scope is left by its end, a return or
 * an exception, using counters and strings declared outside that scope so that they can still be
 * read afterwards.
 */
#include "app_utils/scope_exit.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <type_traits>

namespace {

using app_utils::scope_exit;

// Neither copied nor moved: a copy would run the step twice.
using guard_t = scope_exit<void (*)()>;
static_assert(!std::is_copy_constructible_v<guard_t> && !std::is_move_constructible_v<guard_t>);
static_assert(!std::is_copy_assignable_v<guard_t> && !std::is_move_assignable_v<guard_t>);

TEST(ScopeExit, RunsOnceWhenItsScopeEnds) {
    int runs = 0;
    {
        // The guard needs a name: an unnamed one would run at the end of this statement.
        const scope_exit count([&] { ++runs; });
        EXPECT_EQ(runs, 0);
    }
    EXPECT_EQ(runs, 1);
}

TEST(ScopeExit, RunsOnEveryWayOut) {
    struct Case {
        const char* way;
        int input;
    };
    for (const Case& c : {Case{"the end of the scope", 0}, Case{"a return", 1}, Case{"an exception", 2}}) {
        int runs = 0;
        const auto leave = [&](int input) {
            const scope_exit count([&] { ++runs; });
            if (input == 1) return;
            if (input == 2) throw std::runtime_error("unwinding");
        };
        try {
            leave(c.input);
        } catch (const std::runtime_error&) {
            // Unwinding destroys the locals of leave before this handler is entered.
            EXPECT_EQ(runs, 1) << "before the handler: " << c.way;
        }
        EXPECT_EQ(runs, 1) << c.way;
    }
}

TEST(ScopeExit, GuardsOfOneScopeRunLastFirst) {
    std::string order;
    {
        // Locals are destroyed in reverse order of construction.
        const scope_exit first([&] { order += "first "; });
        const scope_exit second([&] { order += "second "; });
    }
    EXPECT_EQ(order, "second first ");
}

}  // namespace

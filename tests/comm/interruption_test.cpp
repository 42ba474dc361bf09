// Interruption checks: installed per thread for a scope, nested, and added in front of the
// thread's own.
#include "comm/interruption.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace vorn {
namespace {

// Installs small lambdas as interruption checks, runs them with check_interruption and reads from
// a captured string or counter which ones ran and in what order. The end of a block is what takes
// a check away, so the braces are part of each test. The captured variables are declared before
// the scopes and so outlive the checks that refer to them.
TEST(InterruptionCheck, AScopeReplacesTheThreadsCheckAndGivesItBack) {
    std::string ran;
    EXPECT_FALSE(has_interruption_check());
    check_interruption();  // none: nothing runs
    {
        const ScopedInterruptionCheck outer([&] { ran += "outer "; });
        {
            const ScopedInterruptionCheck inner([&] { ran += "inner "; });
            // Only the innermost check runs; the outer one adds its word after this block has
            // ended.
            check_interruption();
            // Another thread has a check of its own: none.
            std::thread([] { EXPECT_FALSE(has_interruption_check()); }).join();
        }
        check_interruption();
    }
    EXPECT_FALSE(has_interruption_check());
    EXPECT_EQ(ran, "inner outer ");
}

TEST(InterruptionCheck, ACheckAddedInFrontRunsFirstAndItsErrorEndsTheRound) {
    std::string ran;
    bool raise = false;
    const ScopedInterruptionCheck own([&] { ran += "own "; });
    {
        // The trailing true puts this check in front of `own`; without it, `own` would be replaced
        // for the block.
        const ScopedInterruptionCheck added(
            [&] {
                ran += "added ";
                if (raise) throw std::runtime_error("ended");
            },
            true);
        check_interruption();
        EXPECT_EQ(ran, "added own ");
        raise = true;
        ran.clear();
        // The error leaves the round before `own` is reached, so `ran` holds "added " alone.
        EXPECT_THROW(check_interruption(), std::runtime_error);
        EXPECT_EQ(ran, "added ");
    }
    ran.clear();
    // `raise` is still true, but the check that reads it went with its scope.
    check_interruption();
    EXPECT_EQ(ran, "own ");
}

TEST(InterruptionCheck, ACheckAddedOnAThreadWithoutOneRunsAlone) {
    int runs = 0;
    {
        const ScopedInterruptionCheck added([&] { ++runs; }, true);
        EXPECT_TRUE(has_interruption_check());
        check_interruption();
    }
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(has_interruption_check());
}

}  // namespace
}  // namespace vorn

// The firmware's scoped system lock: nesting, the interrupt variant, and the
// RTOS misuse it refuses.
#include "tests/mock/sim_fixtures.hpp"

#include "mc/hw/sys_lock_scope.hpp"
#include "mock/ChibiOS/ch_thread.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vorn::testing {
namespace {

// The depth runs 0, 1, 2, 1, 0. The flag has to survive the end of the inner scope: only the step
// from 1 to 0 may free the lock, or the rest of the outer scope would run unprotected.
TEST(SysLockScope, NestedScopesHoldTheLockUntilTheOutermostEnds) {
    std::thread([] {
        utils::sys_lock_scope_t::init();
        EXPECT_EQ(utils::sys_lock_scope_t::depth(), 0u);
        {
            utils::sys_lock_scope_t outer;
            EXPECT_TRUE(mock::is_in_sys_lock);
            {
                utils::sys_lock_scope_t inner;
                EXPECT_EQ(utils::sys_lock_scope_t::depth(), 2u);
            }
            EXPECT_EQ(utils::sys_lock_scope_t::depth(), 1u);
            EXPECT_TRUE(mock::is_in_sys_lock);
        }
        EXPECT_EQ(utils::sys_lock_scope_t::depth(), 0u);
        EXPECT_FALSE(mock::is_in_sys_lock);
        // Free again: the next scope takes it anew.
        utils::sys_lock_scope_t again;
        EXPECT_EQ(utils::sys_lock_scope_t::depth(), 1u);
    }).join();
}

TEST(SysLockScope, AnInterruptHandlerTakesTheInterruptVariant) {
    std::thread([] {
        // No mutex is involved: the scope works in a handler even before init.
        mock::InterruptContextSwitch isr;
        {
            // The interrupt context outlives this block, so the scope both takes and frees the
            // lock as a handler would. The flag below is read while still in that context.
            utils::sys_lock_scope_t lock;
            EXPECT_TRUE(mock::is_in_sys_lock);
        }
        EXPECT_FALSE(mock::is_in_sys_lock);
    }).join();
}

// Each misuse gets a fresh thread, because the first case needs one on which init() has not run
// and the others leave a lock behind.
TEST(SysLockScope, RtosMisuseRaisesItsFixedText) {
    struct Case {
        const char* text;
        std::function<void()> misuse;
    };
    const std::vector<Case> cases = {
        {"mutex was not initialized", [] { utils::sys_lock_scope_t lock; }},
        {"already locked",
         [] {
             utils::sys_lock_scope_t::init();
             utils::sys_lock_scope_t lock;
             // The raw call does not nest: unlike a second scope, it is refused while a scope
             // holds the lock.
             chSysLock();
         }},
        {"already locked",
         [] {
             utils::sys_lock_scope_t::init();
             chSysLock();
             // The reverse order is refused too, since a raw chSysLock() is no outer scope that
             // this one could nest in.
             utils::sys_lock_scope_t lock;
         }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(message_of_text(text_on_fresh_thread(c.misuse)), c.text);
    }
}

}  // namespace
}  // namespace vorn::testing

// The host turn: first come, first served, nested for its holder, taken on trial, given up
// after the patience, and left when the waiter's interruption check raises.
#include "comm/host_turn.hpp"

#include "comm/interruption.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorn {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Waits until `condition` holds; a behaviour that never comes fails the test instead of
// hanging it.
void wait_until(const std::function<bool()>& condition) {
    const auto end = steady::now() + 20s;
    while (!condition()) {
        ASSERT_LT(steady::now(), end) << "the condition never came";
        std::this_thread::sleep_for(1ms);
    }
}

// A thread that takes the turn, runs `holding` in it and gives it back. Its interruption
// check runs only while it waits in line: the check tells the test that it is in the line,
// and raises once `interrupt` is set.
class Taker {
public:
    Taker(HostTurn& turn, std::function<void()> holding = {}) {
        thread = std::thread([this, &turn, holding = std::move(holding)] {
            const ScopedInterruptionCheck check([this] {
                ++checks;
                if (interrupt.load()) throw std::runtime_error("interrupted");
            });
            try {
                const HostTurn::Scope scope(turn);
                held.store(true);
                if (holding) holding();
            } catch (const std::exception& e) {
                error = e.what();
            }
            done.store(true);
        });
    }
    ~Taker() { join(); }
    Taker(const Taker&) = delete;
    Taker& operator=(const Taker&) = delete;

    void join() {
        if (thread.joinable()) thread.join();
    }
    // Waits until it runs its check a further `n` times: it waits in line meanwhile.
    void wait_in_line(int n = 1) {
        const int seen = checks.load();
        wait_until([&] { return checks.load() >= seen + n; });
    }

    std::atomic<int> checks{0};
    std::atomic<bool> interrupt{false};
    std::atomic<bool> held{false};
    std::atomic<bool> done{false};
    std::string error;  // read after join

private:
    std::thread thread;
};

// Whether another thread would get the turn at once.
bool free_for_others(HostTurn& turn) {
    bool free = false;
    std::thread([&] {
        const HostTurn::Scope scope(turn, std::try_to_lock);
        free = scope.owns();
    }).join();
    return free;
}

TEST(HostTurn, WaitersTakeTheTurnInTheOrderTheyCame) {
    HostTurn turn;
    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::unique_ptr<Taker>> takers;
    {
        const HostTurn::Scope held(turn);
        for (int i = 0; i < 4; ++i) {
            takers.push_back(std::make_unique<Taker>(turn, [&, i] {
                const std::lock_guard lock(order_mutex);
                order.push_back(i);
            }));
            takers.back()->wait_in_line();
        }
    }
    for (auto& taker : takers)
        taker->join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(HostTurn, TheHolderTakesItAgainAndHandsItOnWithItsLastGiveBack) {
    HostTurn turn;
    std::unique_ptr<Taker> waiter;
    {
        const HostTurn::Scope outer(turn);
        {
            const HostTurn::Scope inner(turn);
            const HostTurn::Scope tried(turn, std::try_to_lock);
            EXPECT_TRUE(tried.owns());
            waiter = std::make_unique<Taker>(turn);
            waiter->wait_in_line();
        }
        // The inner takes are given back: the waiter still waits, and checks again.
        waiter->wait_in_line(2);
        EXPECT_FALSE(waiter->held.load());
    }
    waiter->join();
    EXPECT_TRUE(waiter->held.load());
    EXPECT_TRUE(free_for_others(turn));
}

TEST(HostTurn, ATryTakesOnlyATurnThatNobodyHolds) {
    HostTurn turn;
    {
        const HostTurn::Scope tried(turn, std::try_to_lock);
        ASSERT_TRUE(tried.owns());
        EXPECT_FALSE(free_for_others(turn));
    }
    EXPECT_TRUE(free_for_others(turn));
}

TEST(HostTurn, AWaiterGivesUpOnceTheHolderKeptTheTurnForThePatience) {
    constexpr auto patience = 200ms;
    HostTurn turn(patience, [] { throw std::runtime_error("busy"); });
    std::unique_ptr<Taker> waiter;
    steady::time_point start;
    {
        const HostTurn::Scope held(turn);
        start = steady::now();
        waiter = std::make_unique<Taker>(turn);
        wait_until([&] { return waiter->done.load(); });
    }
    waiter->join();
    EXPECT_GE(steady::now() - start, patience);
    EXPECT_EQ(waiter->error, "busy");
    EXPECT_FALSE(waiter->held.load());
    // It left the line.
    EXPECT_TRUE(free_for_others(turn));
}

TEST(HostTurn, ALineThatMovesOnIsNoReasonToGiveUp) {
    // Each holder keeps the turn for at most half the patience; the last in line waits for
    // both, longer than the patience.
    static constexpr auto patience = 2s;
    HostTurn turn(patience, [] { throw std::runtime_error("busy"); });
    std::unique_ptr<Taker> first;
    std::unique_ptr<Taker> second;
    {
        const HostTurn::Scope held(turn);
        first = std::make_unique<Taker>(turn, [] { std::this_thread::sleep_for(patience / 2); });
        first->wait_in_line();
        second = std::make_unique<Taker>(turn);
        second->wait_in_line();
        std::this_thread::sleep_for(patience / 4);
    }
    first->join();
    second->join();
    EXPECT_EQ(first->error, "");
    EXPECT_EQ(second->error, "");
    EXPECT_TRUE(second->held.load());
}

TEST(HostTurn, GiveUpThatRaisesNothingIsAnError) {
    HostTurn turn(1ms, [] {});
    std::unique_ptr<Taker> waiter;
    {
        const HostTurn::Scope held(turn);
        waiter = std::make_unique<Taker>(turn);
        wait_until([&] { return waiter->done.load(); });
    }
    waiter->join();
    EXPECT_EQ(waiter->error, "the turn's give-up function raised nothing");
}

TEST(HostTurn, AnInterruptionCheckThatRaisesEndsTheWaitAndLeavesTheLine) {
    HostTurn turn;
    std::unique_ptr<Taker> interrupted;
    std::unique_ptr<Taker> behind;
    {
        const HostTurn::Scope held(turn);
        interrupted = std::make_unique<Taker>(turn);
        interrupted->wait_in_line();
        behind = std::make_unique<Taker>(turn);
        behind->wait_in_line();
        interrupted->interrupt.store(true);
        interrupted->join();
        EXPECT_EQ(interrupted->error, "interrupted");
        EXPECT_FALSE(interrupted->held.load());
    }
    // The one behind it gets the turn, and the line is empty after.
    behind->join();
    EXPECT_TRUE(behind->held.load());
    EXPECT_TRUE(free_for_others(turn));
}

}  // namespace
}  // namespace vorn

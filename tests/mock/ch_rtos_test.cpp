// The RTOS calls on the simulation: sleeps and their tick arithmetic, system
// time, the system lock, interrupt context, events, mutexes and their errors.
#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/ChibiOS/ch_time.hpp"

#include "sim_fixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using vorn::SimulationController;
using vorn::testing::message_of_text;
using vorn::testing::now_us;
using vorn::testing::text_on_fresh_thread;
using vorn::testing::thrown_from;

// Runs `firmware` as a device's main for `duration` of simulated time.
void simulate(const std::function<void()>& firmware, std::chrono::microseconds duration) {
    // Blocks until the simulated span has been run and stopped. The firmware lambdas below capture
    // the test's locals by reference, so those locals must outlive this call, and the tests check
    // them after it returns.
    SimulationController sim(firmware, "rtos");
    sim.run(duration);
    sim.stop();
}

// Firmware helper: records "what@time".
struct Trace {
    // One entry per call, in call order. The time is read when the call is made, so a blocking
    // expression in the argument finishes first and its wait is included.
    std::vector<std::string> entries;
    void operator()(const std::string& what) { entries.push_back(what + "@" + std::to_string(now_us())); }
};

TEST(ChTime, SleepTicksAreWholeMillisecondsOfTheTickCount) {
    // Ten ticks make a millisecond and the remainder is dropped before scaling: 19 ticks give 1
    // ms, hence 1000 us, not 1900. The last row expects 5,000,000,000 - 4,294,967,296 =
    // 705,032,704 us.
    const std::vector<std::pair<uint32_t, int64_t>> cases = {
        {0, 0},
        {1, 0},
        {9, 0},
        {10, 1000},
        {15, 1000},
        {19, 1000},
        {20, 2000},
        {1000, 100'000},
        {10'000, 1'000'000},
        // 5000 s is 5e9 us, which wraps at 2^32 as on the MCU.
        {50'000'000, 5'000'000'000 - (int64_t{1} << 32)},
    };
    for (const auto& [ticks, us] : cases) {
        EXPECT_EQ(mock::sleep_ticks_duration(ticks).count(), us) << ticks << " ticks";
    }
}

TEST(ChTime, SystemTicksAreTenKilohertzOfSimulatedTime) {
    // A tick is 100,000 ns and counts once it is complete, so 99,999 ns is still tick 0. A time
    // before zero gives 0 instead of wrapping to a huge unsigned count.
    const std::vector<std::pair<int64_t, uint64_t>> cases = {
        {0, 0}, {99'999, 0}, {100'000, 1}, {1'000'000'000, 10'000}, {-5, 0}, {60'000'000'000, 600'000},
    };
    for (const auto& [ns, ticks] : cases) {
        EXPECT_EQ(mock::ticks_from_nanoseconds(ns), ticks) << ns << " ns";
    }
}

TEST(ChTime, EachOfTheFirst2To24TicksIsExact) {
    // Exact, so wherever a single-precision quotient of the nanoseconds was exact, the
    // count is the same as that quotient's.
    constexpr int64_t tick_ns = 100'000;
    // Covers 16,777,216 ticks, about 28 minutes of simulated time. Each is sampled at its first,
    // middle and last nanosecond, so rounding up anywhere inside a tick would show. ASSERT ends
    // the test at the first mismatch, where EXPECT could print millions of lines.
    for (int64_t tick = 0; tick < (int64_t{1} << 24); ++tick) {
        for (const int64_t ns : {tick * tick_ns, tick * tick_ns + tick_ns / 2, tick * tick_ns + tick_ns - 1})
            ASSERT_EQ(mock::ticks_from_nanoseconds(ns), static_cast<uint64_t>(tick)) << ns << " ns";
    }
}

TEST(ChTime, TicksStayExactBeyondAnHourAndAcrossThe32BitWrap) {
    constexpr int64_t tick_ns = 100'000;
    // 2^12 s, where single precision steps by about five ticks, two hours,
    // and the last ticks before the 32-bit count wraps (about 4.97 days).
    for (const int64_t around : {int64_t{40'960'000}, int64_t{72'000'000}, int64_t{1} << 32}) {
        // Five ticks below each point and five from it upwards. Around 2^32 the expected values
        // pass the 32-bit limit, so the conversion itself must return the full 64-bit count.
        for (int64_t tick = around - 5; tick < around + 5; ++tick) {
            EXPECT_EQ(mock::ticks_from_nanoseconds(tick * tick_ns), static_cast<uint64_t>(tick));
            // One nanosecond before a boundary still belongs to the previous tick, which catches a
            // quotient that is rounded to nearest.
            EXPECT_EQ(mock::ticks_from_nanoseconds(tick * tick_ns - 1), static_cast<uint64_t>(tick - 1));
        }
    }
}

TEST(ChTime, SystemTimeWrapsAfter2To32TicksWhileTheTimeStampCountsOn) {
    std::vector<uint32_t> system;
    std::vector<uint64_t> stamps;
    uint32_t elapsed = 0;
    simulate(
        [&] {
            // Half a tick before the 2^32nd, which is 429496.7296 s.
            chThdSleepMicroseconds(int64_t{429'496'729'550});
            // 429,496,729,550 us is 4,294,967,295.5 ticks, which reads as 0xFFFFFFFF. The half
            // tick keeps this and the later readings, 100 us apart, in the middle of a tick, away
            // from the boundaries.
            system.push_back(chVTGetSystemTimeX());
            stamps.push_back(chVTGetTimeStamp());
            const systime_t before_wrap = chVTGetSystemTime();
            chThdSleepMicroseconds(100);
            system.push_back(chVTGetSystemTimeX());
            stamps.push_back(chVTGetTimeStamp());
            chThdSleepMicroseconds(100);
            system.push_back(chVTGetSystemTimeX());
            // The count now reads 1 and before_wrap is 0xFFFFFFFF. Unsigned subtraction modulo
            // 2^32 gives 2, the true distance, although the later reading is the smaller number.
            elapsed = chVTTimeElapsedSinceX(before_wrap);
        },
        std::chrono::microseconds(int64_t{429'496'730'000}));
    EXPECT_THAT(system, ElementsAre(0xFFFFFFFFu, 0u, 1u));
    // The second stamp is 2^32 at the moment when the 32-bit time reads 0.
    EXPECT_THAT(stamps, ElementsAre(0xFFFFFFFFu, uint64_t{1} << 32));
    EXPECT_EQ(elapsed, 2u);
}

TEST(ChTime, SleepsAndSystemTimeFollowTheSimulatedClock) {
    Trace trace;
    uint32_t elapsed_across_wrap = 0;
    uint64_t stamp = 0;
    simulate(
        [&] {
            chThdSleep(5);  // below one millisecond: a yield at the same time
            trace("ticks5");
            // 15 ticks are cut to one whole millisecond, so the trace moves from 0 to 1000 us, not
            // 1500.
            chThdSleep(15);
            trace("ticks15");
            chThdSleepMicroseconds(250);
            trace("us250");
            chThdSleepMilliseconds(2);
            trace("ms2");
            chThdSleepSeconds(1);
            trace("s1");
            // The clock stands at 1000 + 250 + 2000 + 1,000,000 = 1,003,250 us, which is 10,032
            // complete ticks. Tracing takes no simulated time, so the stamp and the elapsed count
            // below are read at the same instant.
            trace("system" + std::to_string(chVTGetSystemTimeX()));
            stamp = chVTGetTimeStamp();
            // 0xFFFFFFF0 lies 16 ticks before the wrap, so the elapsed count is 16 up to zero plus
            // the 10,032 since.
            elapsed_across_wrap = chVTTimeElapsedSinceX(0xFFFFFFF0u);
            // The argument is in ticks, as for chThdSleep: 10 ticks add 1000 us.
            chThdSleepS(10);
            trace("S10");
        },
        2s);
    EXPECT_THAT(trace.entries, ElementsAre("ticks5@0", "ticks15@1000", "us250@1250", "ms2@3250", "s1@1003250",
                                           "system10032@1003250", "S10@1004250"));
    EXPECT_EQ(stamp, 10032u);
    EXPECT_EQ(elapsed_across_wrap, 10032u + 16u);
}

TEST(ChThread, YieldWaitsOneTickBeforeInterruptsAndOneInterruptPeriodOnceTheyRun) {
    Trace trace;
    simulate(
        [&] {
            chThdYield();
            trace("before interrupts");
            mock::threads::ThreadSimulationContext::registerInterruptTask([] {
                for (;;) {
                    mock::threads::ThreadSimulationContext::instance()->scheduleNextInterruptIn(40us);
                }
            });
            // Lets simulated time pass between registering the interrupt task and the second
            // yield. That yield then lasts a full 40 us from its own start: 100 + 1 + 40 = 141.
            chThdSleepMicroseconds(1);
            chThdYield();
            trace("with interrupts");
        },
        1ms);
    EXPECT_THAT(trace.entries, ElementsAre("before interrupts@100", "with interrupts@141"));
}

TEST(ChThread, ThreadsCreatedStaticallyRunAsSimulatedThreads) {
    Trace trace;
    // Starts as a non-null marker that is never dereferenced, so the null expected at the end
    // proves that the interrupt task ran and stored it.
    thread_t* seen_in_isr = reinterpret_cast<thread_t*>(1);
    simulate(
        [&] {
            EXPECT_EQ(chThdGetSelfX(), nullptr);  // the main task is no listed thread
            // Creating the thread does not run it. It stays in WTSTART until the main task blocks
            // in the sleep below, so the name set after this call is already there when the worker
            // traces it. A blocking call in between would break the name and state checks.
            thread_t* worker = chThdCreateStatic(
                nullptr, 0, NORMALPRIO + 1,
                [](void* arg) {
                    // The first wait ends with the signal sent at 10 us and uses it up, so the
                    // second runs its full 100 us and times out at 110.
                    auto* t = static_cast<Trace*>(arg);
                    (*t)(std::string("self ") + (chThdGetSelfX() != nullptr ? chThdGetSelfX()->name : "null"));
                    (*t)(mock::wait_event(chThdGetSelfX(), 100us) ? "signalled" : "timed out");
                    (*t)(mock::wait_event(chThdGetSelfX(), 100us) ? "signalled" : "timed out");
                    // Takes the worker off the thread list, which is why chRegFirstThread returns
                    // null at the end of the main task.
                    chThdRelease(chThdGetSelfX());
                },
                &trace);
            worker->name = "worker";
            EXPECT_EQ(worker->prio, NORMALPRIO + 1);
            EXPECT_EQ(chRegFirstThread(), worker);
            EXPECT_EQ(chRegNextThread(worker), nullptr);
            EXPECT_STREQ(mock::thread_state_names[worker->state], "WTSTART");
            // Gives the worker time to start and block in its first wait before the signal is
            // sent.
            chThdSleepMicroseconds(10);
            chEvtSignal(worker, 1);
            mock::threads::ThreadSimulationContext::registerInterruptTask(
                [&seen_in_isr] { seen_in_isr = chThdGetSelfX(); });
            // Long enough for the interrupt task to run and for the worker to time out and release
            // itself.
            chThdSleepMilliseconds(1);
            EXPECT_EQ(chRegFirstThread(), nullptr);
        },
        2ms);
    EXPECT_THAT(trace.entries, ElementsAre("self worker@0", "signalled@10", "timed out@110"));
    EXPECT_EQ(seen_in_isr, nullptr);
}

TEST(ChThread, AMutexWaiterPollsInSimulatedTimeUntilTheHolderReleases) {
    Trace trace;
    simulate(
        [&] {
            // A thread_local needs no capture, so the thread function can use it and still convert
            // to a plain function pointer. The simulated threads share one host thread and
            // therefore this one object; on another host thread it would be a separate,
            // uninitialised mutex.
            thread_local mutex_t mutex;
            mutex.init();
            mutex.lock();
            chThdCreateStatic(
                nullptr, 0, NORMALPRIO,
                [](void* arg) {
                    auto* t = static_cast<Trace*>(arg);
                    EXPECT_FALSE(mutex.trylock());
                    mutex.lock();  // no interrupt period yet: polls once per tick
                    (*t)("waiter locked");
                    mutex.unlock();
                },
                &trace);
            // Ends between two polls of the waiter, which fall on multiples of 100 us. The mutex
            // is released at 1050 but taken at 1100, which shows that the waiter polls and is not
            // woken by the unlock.
            chThdSleepMicroseconds(1050);
            EXPECT_FALSE(mutex.trylock());  // the holder cannot take it again
            trace("holder unlocks");
            mutex.unlock();
            // By now the waiter has locked and unlocked, so the trylock below finds the mutex free
            // and leaves it held by the main task.
            chThdSleepMilliseconds(1);
            EXPECT_TRUE(mutex.trylock());
            // Whoever calls unlock releases it.
            chThdCreateStatic(
                nullptr, 0, NORMALPRIO, [](void*) { mutex.unlock(); }, nullptr);
            chThdSleepMicroseconds(1);
            EXPECT_FALSE(mutex.locked);
        },
        5ms);
    EXPECT_THAT(trace.entries, ElementsAre("holder unlocks@1050", "waiter locked@1100"));
}

TEST(ChThread, AReleasedMutexGoesToItsWaitersInTheOrderTheyCameBeforeItsHolderTakesItAgain) {
    // A holder that unlocks and locks again without blocking in between (a
    // sender streaming packet after packet) queues behind the threads that wait.
    static std::vector<std::string> order;  // filled on the sim thread, read after it ended
    // The vector is static so that the waiter needs no capture, and it would keep its entries if
    // the test were repeated in one process.
    order.clear();
    simulate(
        [&] {
            thread_local mutex_t mutex;
            mutex.init();
            mutex.lock();
            const auto waiter = [](void* name) {
                mutex.lock();
                order.emplace_back(static_cast<const char*>(name));
                // Holds the mutex across a blocking call, so the others have to go on queueing
                // while simulated time passes.
                chThdSleepMicroseconds(100);
                mutex.unlock();
            };
            chThdCreateStatic(nullptr, 0, NORMALPRIO, waiter, const_cast<char*>("first"));
            // The first waiter runs and queues during this sleep, before the second exists.
            // Without it the order of arrival would depend on the scheduler.
            chThdSleepMicroseconds(10);
            chThdCreateStatic(nullptr, 0, NORMALPRIO, waiter, const_cast<char*>("second"));
            chThdSleepMicroseconds(990);
            mutex.unlock();
            EXPECT_FALSE(mutex.trylock());  // free, but others wait for it
            // Blocks until both waiters have had their turn, so "holder" is recorded last.
            mutex.lock();
            order.emplace_back("holder");
            mutex.unlock();
        },
        5ms);
    EXPECT_THAT(order, ElementsAre("first", "second", "holder"));
}

TEST(ChThread, SystemLockAndInterruptContextAreFlagsOfTheHostThread) {
    chSysLock();
    EXPECT_TRUE(mock::is_in_sys_lock);
    // A new host thread sees its own flag, still clear while this one holds the lock. It is joined
    // before the unlock, so the check cannot run too late to mean anything.
    std::thread([] { EXPECT_FALSE(mock::is_in_sys_lock); }).join();
    chSysUnlock();
    {
        // The guard marks interrupt context for as long as it lives, so the inner braces decide
        // when the flag is cleared.
        mock::InterruptContextSwitch isr;
        EXPECT_TRUE(mock::is_in_interrupt_context);
        chSysLockFromISR();
        chSysUnlockFromISR();
    }
    EXPECT_FALSE(mock::is_in_interrupt_context);
    EXPECT_FALSE(mock::is_in_sys_lock);
}

TEST(ChThread, MisuseRaisesItsFixedMessage) {
    struct Case {
        // The first word must be the exact name of the misused function, because the loop below
        // looks for it in the error text. The words after it tell the cases apart.
        const char* call;
        std::function<void()> misuse;
        std::string message;
    };
    // Wraps a call so that it runs with the interrupt guard alive; the guard is also unwound when
    // the call throws.
    auto in_isr = [](auto f) {
        return [f] {
            mock::InterruptContextSwitch isr;
            f();
        };
    };
    static thread_local mutex_t mutex;
    // Prepares the mutex outside f. For "unlock in ISR" the lock is thus taken before interrupt
    // context begins, as locking inside it would raise an error of its own.
    auto with_mutex = [](bool init, bool lock, auto f) {
        return [init, lock, f] {
            // Puts back a mutex on which init has not been called, so no state carries over from
            // another case.
            mutex = mutex_t{};
            if (init) {
                mutex.init();
            }
            if (lock) {
                mutex.lock();
            }
            f();
        };
    };
    const std::vector<Case> cases = {
        {"InterruptContextSwitch", in_isr([] { mock::InterruptContextSwitch again; }), "already in ISR context"},
        {"chSysLock in ISR", in_isr([] { chSysLock(); }), "in ISR context"},
        {"chSysLock twice",
         [] {
             // Succeeds and sets the flag; the second call is the one that throws.
             chSysLock();
             chSysLock();
         },
         "already locked"},
        {"chSysUnlock in ISR", in_isr([] { chSysUnlock(); }), "in ISR context"},
        {"chSysUnlock unlocked", [] { chSysUnlock(); }, "not locked"},
        {"chSysLockFromISR outside", [] { chSysLockFromISR(); }, "not in ISR context"},
        {"chSysLockFromISR twice", in_isr([] {
             chSysLockFromISR();
             chSysLockFromISR();
         }),
         "already locked"},
        {"chSysUnlockFromISR outside", [] { chSysUnlockFromISR(); }, "not in ISR context"},
        {"chSysUnlockFromISR unlocked", in_isr([] { chSysUnlockFromISR(); }), "not locked"},
        {"chEvtSignalI unlocked", [] { chEvtSignalI(nullptr, 1); }, "not in lock state"},
        {"chEvtSignalI null",
         [] {
             // The lock state is checked before the thread pointer. With the lock held, the null
             // thread is what gets reported, unlike in the case above.
             chSysLock();
             chEvtSignalI(nullptr, 1);
         },
         "thread not initialized"},
        {"lock uninitialised", with_mutex(false, false, [] { mutex.lock(); }), "mutex was not initialized"},
        {"trylock uninitialised", with_mutex(false, false, [] { mutex.trylock(); }), "mutex was not initialized"},
        {"unlock uninitialised", with_mutex(false, false, [] { mutex.unlock(); }), "mutex was not initialized"},
        {"lock in ISR", with_mutex(true, false, in_isr([] { mutex.lock(); })),
         "should not be called in an interrupt context"},
        {"trylock in ISR", with_mutex(true, false, in_isr([] { mutex.trylock(); })),
         "should not be called in an interrupt context"},
        {"unlock in ISR", with_mutex(true, true, in_isr([] { mutex.unlock(); })),
         "should not be called in an interrupt context"},
        {"lock twice", with_mutex(true, true, [] { mutex.lock(); }), "0 mutex is already locked"},
        {"unlock unlocked", with_mutex(true, false, [] { mutex.unlock(); }), "mutex is not locked"},
        {"chVTGetTimeStampI unlocked", [] { chVTGetTimeStampI(); }, "not in sys_lock"},
    };
    for (const Case& c : cases) {
        // Cases such as "chSysLock twice" throw with the lock flag still set. The flags belong to
        // the host thread, so a fresh one keeps them from spoiling later cases that expect "not
        // locked".
        const std::string text = text_on_fresh_thread(c.misuse);
        EXPECT_EQ(message_of_text(text), c.message) << c.call;
        // The error names the call that was misused (the first word of the case).
        const std::string call = std::string(c.call).substr(0, std::string(c.call).find(' '));
        // A new case for a function from any other file needs its own path here.
        const char* file = call == "chVTGetTimeStampI" ? "mock/ChibiOS/ch_time" : "mock/ChibiOS/ch_thread";
        EXPECT_TRUE(thrown_from(text, file, call)) << c.call << ": " << text;
    }
}

}  // namespace

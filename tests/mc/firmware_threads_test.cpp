// The firmware thread classes in simulated time, the console printer and the
// LED thread.
#include "mc/hw/sys_lock_scope.hpp"
#include "mc/threads/leds_thread.hpp"
#include "mc/threads/looping_thread.hpp"
#include "mc/threads/printer.hpp"

#include "mc/hw/ledpwm.hpp"
#include "tests/mock/sim_fixtures.hpp"

#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/mc/hw.gpio.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vorn::SimulationController;
using vorn::testing::message_of;
using vorn::testing::now_us;

// Records the simulated time of every pass; may end or throw on a pass.
struct Recorder {
    std::vector<int64_t> passes;
    // Counts from 1; the default of -1 never equals the number of passes, so such a recorder does
    // not throw.
    int throw_on_pass = -1;
    // The time is stored before the throw, so the failing pass is part of the record.
    void pass() {
        passes.push_back(now_us());
        if (static_cast<int>(passes.size()) == throw_on_pass) {
            throw std::runtime_error("body failed");
        }
    }
};

// Holds the recorder by reference. The recorders are locals of the test and outlive the
// simulation, whereas the thread objects are created inside it.
struct TestPeriodic : PeriodicThread {
    TestPeriodic(const char* name, int64_t period_us, Recorder& r) : PeriodicThread(name, period_us), recorder(r) {}
    void run_inside_loop() override { recorder.pass(); }
    Recorder& recorder;
};

// The period is given in system ticks here, not in microseconds as for TestPeriodic.
struct TestHybrid : HybridThread {
    TestHybrid(uint32_t ticks, Recorder& r) : HybridThread("hybrid", ticks), recorder(r) {}
    void run_inside_loop() override { recorder.pass(); }
    Recorder& recorder;
};

struct TestEventDriven : EventDrivenThread {
    explicit TestEventDriven(Recorder& r) : EventDrivenThread("events"), recorder(r) {}
    void run_inside_loop() override { recorder.pass(); }
    Recorder& recorder;
};

// chEvtSignalI belongs to ChibiOS's I-class calls, which have to be made with the system lock
// held.
void signal(thread_t* thread) {
    chSysLock();
    chEvtSignalI(thread, 0);
    chSysUnlock();
}

// Sleeping hands the simulated time to the other threads. It also keeps the firmware's thread from
// ending, and with it the thread_local objects the tests create there.
void sleep_for_ever() {
    for (;;) {
        chThdSleepMilliseconds(100);
    }
}

// Runs `firmware` (which then sleeps for ever) for `duration`; the error text
// the run ended with, or "".
std::string simulate(const std::function<void()>& firmware, std::chrono::microseconds duration) {
    // The simulation is built and torn down within this call, so the firmware may capture the
    // test's locals by reference, and those locals can be read once simulate has returned.
    SimulationController sim(
        [&] {
            // As the firmware's start does, before any thread runs.
            utils::sys_lock_scope_t::init();
            firmware();
            sleep_for_ever();
        },
        "threads");
    // An exception raised in any firmware thread comes out of run, and message_of turns it into
    // text.
    std::string error = message_of([&] { sim.run(duration); });
    // The text from run is the result of interest, so whatever stop raises on top of it is dropped
    // instead of escaping into the test.
    try {
        sim.stop();
    } catch (...) {
    }
    return error == "(nothing raised)" ? "" : error;
}

// Three threads of equal priority with different periods run together, and each must keep its own
// times exactly, without drift from the others.
TEST(PeriodicThread, RunsAtItsPeriodInSimulatedTime) {
    Recorder fast, control, leds;
    simulate(
        [&] {
            // thread_local keeps the objects alive after the lambda's body is done, for as long as
            // the firmware's thread exists; plain locals would vanish under their running threads.
            thread_local TestPeriodic threads[] = {
                {"encoder::spi", 250, fast}, {"control::checks", 1000, control}, {"comm::leds", 10'000, leds}};
            for (auto& t : threads) {
                t.start(NORMALPRIO);
                t.start(NORMALPRIO);  // a second start does nothing
            }
            EXPECT_STREQ(threads[0].get_thread()->name, "encoder::spi");
        },
        30ms);
    // The first pass is at 0 and the pass due at the end of the run is not made: 30,000 / 250 =
    // 120 passes, and likewise 30 and 3 for the slower threads.
    ASSERT_EQ(fast.passes.size(), 120u);  // 0, 250, ..., 29750
    for (size_t i = 0; i < fast.passes.size(); ++i) {
        ASSERT_EQ(fast.passes[i], static_cast<int64_t>(250 * i));
    }
    EXPECT_EQ(control.passes.size(), 30u);
    EXPECT_THAT(leds.passes, ::testing::ElementsAre(0, 10'000, 20'000));
}

TEST(PeriodicThread, AStoppedThreadEndsAfterItsPassAndReleasesItself) {
    Recorder r;
    // The start values are ones the assertions refuse, so the test fails if the firmware never
    // gets as far as filling them in.
    size_t threads_after_stop = 99;
    bool running_after = true;
    thread_t* handle_after = reinterpret_cast<thread_t*>(1);
    simulate(
        [&] {
            thread_local TestPeriodic t("periodic", 1000, r);
            t.start(NORMALPRIO);
            chThdSleepMicroseconds(2500);
            // At 2.5 ms the thread sleeps between its passes at 2 and 3 ms. With true the call
            // returns only after the loop has ended, so the values read next are final, and no
            // pass at 3 ms follows.
            t.stop(true);
            threads_after_stop = mock::threads::ThreadSimulationContext::instance()->numRunningThreads();
            running_after = t.is_running();
            handle_after = t.get_thread();
        },
        10ms);
    EXPECT_THAT(r.passes, ::testing::ElementsAre(0, 1000, 2000));
    // The firmware's own thread is not part of this count.
    EXPECT_EQ(threads_after_stop, 0u);
    EXPECT_FALSE(running_after);
    EXPECT_EQ(handle_after, nullptr);
}

// The third pass, at 2 ms, throws. The error has to end the whole run and reach the caller, not
// just silence the one thread, so seven further milliseconds bring no more passes.
TEST(PeriodicThread, ABodyThatThrowsEndsTheRunWithItsError) {
    Recorder r;
    r.throw_on_pass = 3;
    const std::string error = simulate(
        [&] {
            thread_local TestPeriodic t("periodic", 1000, r);
            t.start(NORMALPRIO);
        },
        10ms);
    EXPECT_EQ(error, "body failed");
    EXPECT_EQ(r.passes.size(), 3u);
}

TEST(HybridThread, RunsAtItsPeriodAndAtOnceWhenSignalledThenWaitsAFullPeriod) {
    Recorder r;
    simulate(
        [&] {
            thread_local TestHybrid t(10, r);  // 10 ticks: 1 ms
            t.start(NORMALPRIO);
            chThdSleepMicroseconds(2500);
            signal(t.get_thread());
        },
        5ms);
    // The first pass waits a period; the signal at 2.5 ms runs the body at
    // once and starts a new full period.
    EXPECT_THAT(r.passes, ::testing::ElementsAre(1000, 2000, 2500, 3500, 4500));
}

// Nothing happens for the first 3 ms, as there is no timeout to wake the loop. The signal gives
// the single pass, and the waiting stop at 6 ms wakes the loop itself without running the body
// again.
TEST(HybridThread, WithoutAPeriodItRunsOnlyWhenSignalledAndStopsAtOnce) {
    Recorder r;
    bool released = false;
    simulate(
        [&] {
            thread_local TestHybrid t(HybridThread::no_period, r);
            t.start(NORMALPRIO);
            chThdSleepMicroseconds(3000);
            signal(t.get_thread());
            chThdSleepMicroseconds(3000);
            t.stop(true);
            released = t.get_thread() == nullptr && !t.is_running();
        },
        10ms);
    EXPECT_THAT(r.passes, ::testing::ElementsAre(3000));
    EXPECT_TRUE(released);
}

// Two threads share one recorder, so the single pass at 1 ms also proves that b, which is never
// signalled, did not run its body when stopped.
TEST(EventDrivenThread, RunsOnEveryEventAndStopsAtItsNextWakeUpUnlessWaitedFor) {
    Recorder r;
    bool still_there_after_stop = false;
    bool ended_after_event = false;
    bool ended_with_wait = false;
    simulate(
        [&] {
            thread_local TestEventDriven a(r);
            thread_local TestEventDriven b(r);
            a.start(NORMALPRIO);
            b.start(NORMALPRIO);
            chThdSleepMicroseconds(1000);
            signal(a.get_thread());
            chThdSleepMicroseconds(1000);
            // Only asks the loop to end. It is blocked waiting for an event and so is still there
            // a millisecond later.
            a.stop(false);
            chThdSleepMicroseconds(1000);
            still_there_after_stop = a.get_thread() != nullptr;
            // This event wakes the loop, which finds the request to stop and leaves without a
            // pass.
            signal(a.get_thread());
            chThdSleepMicroseconds(1000);
            ended_after_event = a.get_thread() == nullptr;
            // No event is sent to b: a waiting stop has to wake the loop on its own, or it would
            // block for ever.
            b.stop(true);
            ended_with_wait = b.get_thread() == nullptr;
        },
        10ms);
    EXPECT_THAT(r.passes, ::testing::ElementsAre(1000));
    EXPECT_TRUE(still_there_after_stop);
    EXPECT_TRUE(ended_after_event);
    EXPECT_TRUE(ended_with_wait);
}

// What a thread restarted at once after a stop without waiting did.
struct Restarted {
    std::vector<int64_t> passes;
    size_t threads_alive = 0;       // at 5.5 ms
    bool knows_its_thread = false;  // the one thread in the registry is the object's
    size_t threads_after_stop = 99;
    // Neither null nor a real thread, so a value that was never filled in fails the check for
    // nullptr.
    thread_t* handle_after_stop = reinterpret_cast<thread_t*>(1);
};

// Starts the thread, signals it at 1.2 ms and 4.2 ms, stops it without waiting
// and starts it again at 2.5 ms, and stops it waiting at 5.5 ms.
template <class Thread>
Restarted restart_at_once(const std::function<Thread&(Recorder&)>& make) {
    // The thread type cannot be deduced through the std::function parameter, so callers name it
    // explicitly.
    Restarted seen;
    Recorder r;
    simulate(
        [&] {
            // make is called in here and not before simulate, because its thread_local object must
            // belong to the firmware's thread.
            Thread& t = make(r);
            t.start(NORMALPRIO);
            chThdSleepMicroseconds(1200);
            signal(t.get_thread());
            chThdSleepMicroseconds(1300);
            t.stop(false);
            // Follows the stop with no sleep between, so the old loop has had no chance to end.
            // The start must take that loop back, not create a second thread beside it.
            t.start(NORMALPRIO);
            chThdSleepMicroseconds(1700);
            signal(t.get_thread());
            chThdSleepMicroseconds(1300);
            seen.threads_alive = mock::threads::ThreadSimulationContext::instance()->numRunningThreads();
            thread_t* first = chRegFirstThread();
            // Checks both that the registry's first thread is the one the object holds and that
            // none comes after it; an abandoned loop would show up here.
            seen.knows_its_thread = first == t.get_thread() && chRegNextThread(first) == nullptr;
            t.stop(true);
            seen.threads_after_stop = mock::threads::ThreadSimulationContext::instance()->numRunningThreads();
            seen.handle_after_stop = t.get_thread();
        },
        10ms);
    seen.passes = r.passes;
    return seen;
}

// All three kinds of loop go through the same script, and the recorded times show whether a second
// loop ran: it would add passes of its own, for example doubled entries in the periodic list.
TEST(LoopingThread, ARestartBeforeTheStoppedLoopEndedKeepsThatLoopAsItsOneThread) {
    const Restarted periodic = restart_at_once<TestPeriodic>([](Recorder& r) -> TestPeriodic& {
        thread_local TestPeriodic t("periodic", 1000, r);
        return t;
    });
    const Restarted hybrid = restart_at_once<TestHybrid>([](Recorder& r) -> TestHybrid& {
        thread_local TestHybrid t(10, r);
        return t;
    });
    const Restarted events = restart_at_once<TestEventDriven>([](Recorder& r) -> TestEventDriven& {
        thread_local TestEventDriven t(r);
        return t;
    });
    // Each loop goes on at its own pace, one pass at a time: the periodic one
    // sleeps out its period, the hybrid one passes at once on the stop's
    // signal, the event-driven one waits for the next event.
    EXPECT_THAT(periodic.passes, ::testing::ElementsAre(0, 1000, 2000, 3000, 4000, 5000));
    // Each signal starts a new full period: 1200 leads to 2200, the stop at 2500 to 3500 and the
    // signal at 4200 to 5200. The next pass would be at 6200, after the final stop at 5.5 ms.
    EXPECT_THAT(hybrid.passes, ::testing::ElementsAre(1000, 1200, 2200, 2500, 3500, 4200, 5200));
    EXPECT_THAT(events.passes, ::testing::ElementsAre(1200, 4200));
    for (const Restarted* seen : {&periodic, &hybrid, &events}) {
        EXPECT_EQ(seen->threads_alive, 1u);
        EXPECT_TRUE(seen->knows_its_thread);
        EXPECT_EQ(seen->threads_after_stop, 0u);
        EXPECT_EQ(seen->handle_after_stop, nullptr);
    }
}

// A packet sender that keeps every packet.
struct PacketSink : vorn::PacketSender {
    std::vector<std::vector<std::byte>> packets;
    bool send_packet(const std::byte* data, size_t size) override {
        // Copies the bytes, since the sender owns the memory only for the duration of the call.
        packets.emplace_back(data, data + size);
        return true;
    }
    // Skips the leading type byte. The packet must hold at least that byte, or the length would
    // wrap around; a packet of one byte gives an empty text.
    std::string text(size_t i) const {
        return std::string(reinterpret_cast<const char*>(packets[i].data() + 1), packets[i].size() - 1);
    }
};

// With the type byte 21 in front, 254 characters make a packet of 255 bytes, and longer text is
// cut rather than split over several packets.
TEST(Printer, SendsEachTextAsOneAsciiPacketOfAtMost254Characters) {
    PacketSink sink;
    const std::string long_text(300, 'x');
    const std::string a(200, 'a'), b(200, 'b');
    simulate(
        [&] {
            comm::Printer printer(sink);
            printer.printf("%s", long_text.c_str());
            // An empty text is still sent, as a packet that holds just the type byte.
            printer.printf("%s", "");
            // The parts are joined before the limit applies: 200 a's and the first 54 b's remain.
            printer.print(a, b);
            printer.printf("speed %d rpm", 42);
            printer.print("done");
        },
        1ms);
    ASSERT_EQ(sink.packets.size(), 5u);
    EXPECT_EQ(sink.packets[0].size(), 255u);
    EXPECT_EQ(sink.packets[0][0], std::byte{21});
    EXPECT_EQ(sink.text(0), long_text.substr(0, 254));
    EXPECT_EQ(sink.packets[1], std::vector<std::byte>{std::byte{21}});
    EXPECT_EQ(sink.text(2), (a + b).substr(0, 254));
    EXPECT_EQ(sink.text(3), "speed 42 rpm");
    EXPECT_EQ(sink.text(4), "done");
}

TEST(Printer, TheFirmwareLogGoesThroughTheDevicesConsole) {
    PacketSink sink;
    simulate(
        [&] {
            EXPECT_EQ(vorn::comm::printf("dropped %d", 1), 0);  // no console yet
            // The console keeps the address of this printer, so the object must outlive the
            // lambda's body.
            thread_local comm::Printer printer(sink);
            vorn::comm::set_console_printer(&printer);
            EXPECT_EQ(vorn::comm::printf("offset %u", 2048u), 0);
        },
        1ms);
    // Only the second text arrived: a text printed without a console is dropped, and printf
    // returns 0 either way.
    ASSERT_EQ(sink.packets.size(), 1u);
    EXPECT_EQ(sink.text(0), "offset 2048");
}

// The LED thread with a status the test sets.
thread_local vorn::led_status_t shown_status;
// The LED thread calls this to learn the status, so a test changes shown_status while the thread
// runs and sees the LEDs follow.
vorn::led_status_t status_source() { return shown_status; }

TEST(LedThread, ShowsTheControllerOnTheRunLedAndBlinksTheFaultsValue) {
    PacketSink sink;
    std::vector<int64_t> blink_starts;
    int run_level_idle = -1, run_level_running = -1;
    simulate(
        [&] {
            ledpwm::init();
            thread_local comm::Printer printer(sink);
            thread_local vorn::leds_thread_t leds(printer, &status_source);
            leds.start(NORMALPRIO);
            chThdSleepMicroseconds(5000);
            run_level_idle = ledpwm::level(ledpwm::run_led);
            shown_status.controller_running = true;
            // Longer than one wait of the LED thread, so at least one pass has seen the new status
            // before the level is read.
            chThdSleepMicroseconds(10'000);
            run_level_running = ledpwm::level(ledpwm::run_led);
            shown_status.fault = vorn::FaultType::MismatchedCurrents;
            // Watch the fault LED level for two cycles.
            int previous = 0;
            // Two cycles of 6.51 s take 13.02 s; sampling for 13.1 s also catches the first blink
            // of the third cycle, which index 24 needs.
            for (int ms = 0; ms < 13'100; ++ms) {
                const int level = ledpwm::level(ledpwm::fault_led);
                // Counts only the change from dark to lit, so varying brightness within a blink is
                // not taken for a new one.
                if (level > 0 && previous == 0) {
                    blink_starts.push_back(now_us() / 1000);
                }
                previous = level;
                chThdSleepMicroseconds(1000);
            }
        },
        15s);
    EXPECT_EQ(run_level_idle, 6);  // 0.2 through the gamma table
    EXPECT_EQ(run_level_running, 200);
    // 12 blinks of 500 ms, a 500 ms pause and the 10 ms period: 6.51 s a cycle.
    ASSERT_GE(blink_starts.size(), 24u);
    EXPECT_EQ(blink_starts[1] - blink_starts[0], 500);
    // Twelve blinks belong to one cycle, so index 12 is the first blink of the next: 12 x 500 +
    // 500 + 10 = 6510 ms.
    EXPECT_EQ(blink_starts[12] - blink_starts[0], 6510);
    EXPECT_EQ(blink_starts[24] - blink_starts[12], 6510);
    // A controller fault is shown by blinking alone and prints nothing, unlike the CAN fault in
    // the next test.
    EXPECT_TRUE(sink.packets.empty());
}

TEST(LedThread, ACanFaultGlowsTheFaultLedAndSaysSo) {
    PacketSink sink;
    int glow = -1, after = -1;
    simulate(
        [&] {
            ledpwm::init();
            // Set before the thread starts, so its first pass already sees the CAN fault and its
            // text.
            shown_status = {false, vorn::FaultType::NoFault, true, "bus off"};
            thread_local comm::Printer printer(sink);
            thread_local vorn::leds_thread_t leds(printer, &status_source);
            leds.start(NORMALPRIO);
            chThdSleepMicroseconds(100'000);
            glow = ledpwm::level(ledpwm::fault_led);
            // The glow is a pulse and not a steady light: it is on at 100 ms and off at 600 ms
            // although the status has not changed.
            chThdSleepMicroseconds(500'000);
            after = ledpwm::level(ledpwm::fault_led);
        },
        2s);
    EXPECT_EQ(glow, 1);  // 0.1 through the gamma table
    EXPECT_EQ(after, 0);
    // Stops the test here if nothing was printed, as text(0) would otherwise index an empty list.
    // Only the first packet is checked.
    ASSERT_FALSE(sink.packets.empty());
    EXPECT_EQ(sink.text(0), "CAN Fault:bus off");
}

}  // namespace

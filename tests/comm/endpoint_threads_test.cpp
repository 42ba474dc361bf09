/*
 * Exercises the threads behind a packet link (reader, polling, auto-connect) and how an error met
 * on one of them reaches a caller on another. Most tests drive a scripted link on a manual clock:
 * a step of the clock lets the reader make a pass, and the test then checks what came of it. As
 * results appear on other threads, checks repeat through eventually() or hold a thread at a Gate.
 * Functions given to setRunInLoop() or set_polling() capture test locals by reference, so tests
 * remove them before those locals go.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "comm/packet_handler_async.hpp"
#include "endpoint_fixture.hpp"
#include "tests/support/helpers.hpp"

using namespace vorn;
using namespace vorn::testing;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// An exception_ptr lets the scripted link raise the same error later and on another thread, such
// as the reader.
std::exception_ptr error(const char* text) { return std::make_exception_ptr(std::runtime_error(text)); }

// A gate that a background function blocks on until the test opens it.
struct Gate {
    // A promise can be set only once, so a second open() on the same gate would throw
    // std::future_error.
    std::promise<void> opened;
    // Built from opened, so it must stay declared after it. Once the gate is open the future stays
    // ready, and later passes of a repeating function go straight through.
    std::shared_future<void> open_future = opened.get_future().share();
    std::atomic<bool> reached{false};
    void pass() {
        // Set before the wait, so a test that sees it knows the thread is in pass() and goes no
        // further until open().
        reached = true;
        open_future.wait();
    }
    void open() { opened.set_value(); }
};

using Connection = EndpointTest;
using LinkErrors = EndpointTest;
using RunInLoop = EndpointTest;
using Polling = EndpointTest;
using AutoConnect = EndpointTest;
using Statistics = EndpointTest;

}  // namespace

TEST(ConnectionSetup, ClosedLinkConnectsToNothing) {
    ScriptedLink link;
    link.set_time_source(std::make_shared<ManualTimeSource>());
    link.set_openable(false);
    EXPECT_FALSE(link.connect());
    EXPECT_FALSE(link.has_background_thread());
    EXPECT_EQ(link.num_opens(), 0u);
}

TEST(ConnectionSetup, LinkWithNothingToReadHasNoReader) {
    struct Unreadable : ScriptedLink {
        bool do_read() const override { return false; }
    } link;
    // The reader refuses to start on a link that has nothing to read, and connect() passes that on
    // as an exception instead of returning false.
    link.set_time_source(std::make_shared<ManualTimeSource>());
    EXPECT_TRUE(contains(what_of([&] { link.connect(); }), "background thread not started"));
}

TEST_F(Connection, CallbacksThreadsAndTheirErrors) {
    int connects = 0, disconnects = 0;
    // The fixture's link is already connected, so this callback misses that first connect and
    // counts just the one below: 1, not 2.
    link.setOnConnect([&] { ++connects; });
    link.setOnDisconnect([&] { ++disconnects; });
    EXPECT_TRUE(link.has_background_thread());
    EXPECT_TRUE(contains(what_of([&] { link.start_background_thread(false); }),
                         "requested background thread start while it's already running"));
    link.disconnect(false);
    EXPECT_FALSE(link.has_background_thread());
    EXPECT_FALSE(link.is_connected());
    EXPECT_EQ(link.num_closes(), 1u);
    EXPECT_EQ(disconnects, 1);
    ASSERT_TRUE(link.connect());
    EXPECT_EQ(connects, 1);
    EXPECT_TRUE(link.has_background_thread());
}

TEST_F(Connection, CountdownInUseRaises) {
    Gate gate;
    // With a period of 0 ms the function is due on the reader's next pass, so advancing the clock
    // by 1 ms is enough to bring the reader to the gate.
    link.setRunInLoop([&] { gate.pass(); }, 0ms);
    clock->advance(1ms);
    ASSERT_TRUE(eventually([&] { return gate.reached.load(); }));
    // The reader is held inside its pass; this countdown cannot progress.
    const auto before = clock->time_now();
    auto waiting = in_thread([&] { link.wait_background_thread(5); });
    // The reader is held and the test does not step the clock, so a later time shows that the
    // waiting call is under way and its countdown is set.
    ASSERT_TRUE(eventually([&] { return clock->time_now() > before; }));
    // The countdown still reads 5 because no pass has finished since it was set; a second caller
    // is refused instead of overwriting it.
    EXPECT_TRUE(contains(what_of([&] { link.wait_background_thread(1); }), "background check downcounter in use: 5"));
    // The held reader must go on before the first wait can count down to its end.
    gate.open();
    EXPECT_TRUE(finishes(waiting));
    // The function refers to the local gate, while the link belongs to the fixture and outlives
    // it.
    link.setRunInLoop({}, 0ms);
}

TEST_F(LinkErrors, ReadErrorDisconnectsAndReachesTheNextSender) {
    link.fail_reads(error("port vanished"));
    step(1ms);
    ASSERT_TRUE(eventually([&] { return link.num_closes() == 1; }));
    // The reader has no caller to throw to, so its error waits for the next send, here on a third
    // thread.
    auto sender = in_thread([&] { return what_of([&] { link.send_bytes(hex("EE")); }); });
    ASSERT_TRUE(finishes(sender));
    EXPECT_EQ(sender.get(), "port vanished");
    // The kept error is raised before anything is written.
    EXPECT_EQ(link.num_requests(), 0u);

    // A new connection starts without the error the old one left.
    link.fail_reads(error("again"));
    reconnect();
    step(1ms);
    ASSERT_TRUE(eventually([&] { return link.num_closes() == 2; }));
    // Reads have to work again before connecting, or the new reader would fail by itself and hide
    // whether the old error was cleared.
    link.fail_reads(nullptr);
    ASSERT_TRUE(link.connect());
    EXPECT_EQ(what_of([&] { link.send_bytes(hex("EE")); }), "(nothing raised)");
}

TEST_F(LinkErrors, AReadErrorWhileTheConnectLockIsHeldEndsEveryWaitAtOnce) {
    // The reader needs this lock to close a lost link. While the test holds it the reader can only
    // end the waits; the close comes after unlock().
    auto held = link.get_connect_lock(false);  // as a bus scan holds it while it collects
    auto reply = in_thread([&] { return link.send_bytes_wait_reply(hex("EB"), 5000ms); });
    until_waiting();
    link.fail_reads(error("port vanished"));
    step(1ms);
    // Well before the real-time guard of 10 s.
    ASSERT_EQ(reply.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(contains(what_of([&] { reply.get(); }), "connection was lost while waiting for 235"));
    EXPECT_EQ(link.num_closes(), 0u) << "the holder of the lock decides first";
    held.unlock();
    // One more pass lets the reader find the lock free and take the link down: closes go from 0 to
    // 1.
    step(1ms);
    EXPECT_TRUE(eventually([&] { return link.num_closes() == 1; }));
}

TEST_F(LinkErrors, TheHolderOfTheConnectLockConnectsAgainAfterTheLinkWasLost) {
    // A link lost while a scan held the lock, and the scan connects again before
    // the reader could close it: the new link answers, without the old error.
    auto held = link.get_connect_lock(false);
    auto reply = in_thread([&] { return link.send_bytes_wait_reply(hex("EB"), 5000ms); });
    until_waiting();
    link.fail_reads(error("port vanished"));
    step(1ms);
    ASSERT_EQ(reply.wait_for(2s), std::future_status::ready);
    // Cleared before the reconnect, so the new reader does not meet the old failure on its first
    // read.
    link.fail_reads(nullptr);
    reconnect();  // the lost link's reader goes before its port closes; a new one reads the new link
    EXPECT_EQ(link.num_closes(), 1u);
    answer_with(hex("01"));
    auto again = in_thread([&] { return link.send_bytes_wait_reply(hex("EB"), 5000ms); });
    until_waiting();
    step(1ms);
    ASSERT_TRUE(finishes(again));
    // The reply repeats the request byte EB and adds the 01 given to answer_with().
    EXPECT_EQ(again.get(), hex("EB 01"));
}

TEST_F(LinkErrors, FailedWriteRaisesOnEveryThreadThatSends) {
    // Three senders meet a failing write: the test thread, a second thread and the reader. The
    // first two get the exception from their own call; the reader's is kept.
    link.fail_writes(error("write failed"));
    EXPECT_EQ(what_of([&] { link.send_bytes(hex("EE")); }), "write failed");
    EXPECT_FALSE(link.is_connected()) << "the broken link is taken down";

    link.fail_writes(nullptr);
    ASSERT_TRUE(link.connect());
    link.fail_writes(error("write failed"));
    auto other = in_thread([&] { return what_of([&] { link.send_bytes_wait_reply(hex("EB"), 100ms); }); });
    ASSERT_TRUE(finishes(other));
    EXPECT_EQ(other.get(), "write failed");
    EXPECT_FALSE(link.is_connected());

    // On the reader thread (the heartbeat) the error is kept for the next sender.
    link.fail_writes(nullptr);
    reconnect();
    link.fail_writes(error("heartbeat lost"));
    link.setRunInLoop([&] { link.send_bytes(hex("EE")); }, 10ms);
    // 11 ms, not 10: the function runs once more than its period has passed.
    step(11ms);
    ASSERT_TRUE(eventually([&] { return !link.is_connected(); }));
    link.setRunInLoop({}, 0ms);
    // Writes work again before the last send, so "heartbeat lost" can only be the kept error and
    // not a fresh failure.
    link.fail_writes(nullptr);
    EXPECT_EQ(what_of([&] { link.send_bytes(hex("EE")); }), "heartbeat lost");
}

TEST_F(LinkErrors, ReaderCannotStopItself) {
    // Stopping means waiting for the reader to end, which the reader cannot do for itself. The
    // refusal is thrown inside its own pass and handled like a failed read: the link goes down and
    // the next sender gets the error.
    link.setRunInLoop([&] { link.stop_background_thread(); }, 0ms);
    clock->advance(1ms);  // the reader's last pass
    ASSERT_TRUE(eventually([&] { return !link.is_connected(); }));
    link.setRunInLoop({}, 0ms);
    EXPECT_TRUE(contains(what_of([&] { link.send_bytes(hex("EE")); }),
                         "this should not be called from the thread it's trying to stop"));
}

// A link whose close of a lost link holds the closing thread (the reader) at a
// gate, once the link shows as down.
class HeldCloseLink : public ScriptedLink {
public:
    Gate gate;
    // Set by the test once the link is connected, and read on the closing thread.
    std::atomic<bool> hold{false};
    // The reader calls the override below: it stops before the override goes.
    ~HeldCloseLink() override { disconnect(true); }

protected:
    // The base call comes first, so is_connected() is already false while the thread stands at the
    // gate. exchange(false) makes the hold work once per setting, and closing_lost_link() lets an
    // ordinary disconnect through.
    void disconnect_impl() override {
        ScriptedLink::disconnect_impl();
        if (closing_lost_link() && hold.exchange(false)) gate.pass();
    }
};

TEST(LinkErrorOrder, ASendOnceTheReaderTookTheLinkDownRaisesTheReadersError) {
    // The reader keeps its error before the link shows as down, so no send in
    // between reports success for bytes that go nowhere. The reader stops in
    // its own error handling (the case of ReaderCannotStopItself) and on a
    // failed read.
    struct Case {
        const char* name;
        std::function<void(HeldCloseLink&, ManualTimeSource&)> fail;
        std::string raised;
    };
    const Case cases[] = {
        {"the reader stops itself",
         [](HeldCloseLink& link, ManualTimeSource& clock) {
             link.setRunInLoop([&link] { link.stop_background_thread(); }, 0ms);
             clock.advance(1ms);
         },
         "this should not be called from the thread it's trying to stop"},
        {"a read fails",
         [](HeldCloseLink& link, ManualTimeSource& clock) {
             link.fail_reads(error("port vanished"));
             clock.advance(1ms);
         },
         "port vanished"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<ManualTimeSource>();
        HeldCloseLink link;
        link.set_time_source(clock);
        ASSERT_TRUE(link.connect());
        // The reader must be asleep on the manual clock first, so that the 1 ms advance in fail()
        // is what wakes it.
        ASSERT_TRUE(clock->wait_for_sleepers(1));
        link.hold = true;
        c.fail(link, *clock);
        ASSERT_TRUE(eventually([&] { return link.gate.reached.load(); }));
        link.setRunInLoop({}, 0ms);
        // The reader still stands at the gate here, so the link shows as down while its close is
        // unfinished: the moment in which a send must already find the error.
        EXPECT_FALSE(link.is_connected());
        EXPECT_TRUE(contains(what_of([&] { link.send_bytes(hex("EE")); }), c.raised));
        EXPECT_EQ(link.num_requests(), 0u);
        // The link's destructor stops the reader, so the reader has to leave the gate before the
        // end of this loop pass.
        link.gate.open();
    }
}

TEST_F(RunInLoop, RunsAfterEachPeriodOnlyWhileTheLinkReads) {
    std::vector<TimeSourceInterface::time_point> calls;
    const auto installed = clock->time_now();
    // At exactly 100 ms there is no call yet; the next 1 ms brings it. Counting starts again from
    // that call, so the calls come 101 ms and 202 ms after the installation.
    link.setRunInLoop([&] { calls.push_back(clock->time_now()); }, 100ms);
    step(100ms);
    EXPECT_TRUE(calls.empty());
    step(1ms);
    step(100ms);
    step(1ms);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0] - installed, 101ms);
    EXPECT_EQ(calls[1] - calls[0], 101ms);
    link.unplug();
    step(1ms);  // ends the pass that read before the unplug
    // A whole second, ten periods, passes without a call, since the unplugged link is not read.
    step(500ms);
    step(500ms);
    EXPECT_EQ(calls.size(), 2u);
    link.setRunInLoop({}, 0ms);
}

TEST_F(RunInLoop, KeepsRunningOnANewClockThatStandsBehind) {
    std::atomic<int> calls{0};
    link.setRunInLoop([&] { ++calls; }, 10ms);
    // A simulation's clock, far behind the one the function was installed on.
    auto simulated = std::make_shared<ManualTimeSource>(TimeSourceInterface::time_point(1000s));
    link.set_time_source(simulated);
    clock->advance(1ms);  // the reader leaves its sleep on the old clock
    ASSERT_TRUE(simulated->wait_for_sleepers(1));
    // The period counts on the new clock from here. Held against the old clock's later times, the
    // function would not come due for a very long while.
    ASSERT_TRUE(simulated->step(11ms));
    ASSERT_TRUE(simulated->step(1ms));
    EXPECT_EQ(calls, 1);
    // The start moves to the new clock as well: 11 ms + 1 ms = 12 ms.
    EXPECT_EQ(link.time_since_start(), 12ms);
    link.setRunInLoop({}, 0ms);
}

TEST(RunInLoopSetup, StartsTheReaderBeforeTheLinkOpens) {
    auto clock = std::make_shared<ManualTimeSource>();
    ScriptedLink link;
    link.set_time_source(clock);
    std::atomic<int> calls{0};
    link.setRunInLoop([&] { ++calls; }, 10ms);
    EXPECT_TRUE(link.has_background_thread());
    // Ten periods pass while the link is closed, and the function stays silent.
    ASSERT_TRUE(clock->step(100ms));
    EXPECT_EQ(calls, 0);
    ASSERT_TRUE(link.connect());
    ASSERT_TRUE(clock->step(1ms));  // the first readable pass goes to sleep
    ASSERT_TRUE(clock->step(1ms));
    // One call, not ten: the periods missed while the link was closed are not made up.
    EXPECT_EQ(calls, 1);
    link.setRunInLoop({}, 0ms);
}

TEST_F(Polling, InstalledWhileDisconnectedStartsWithTheConnection) {
    link.disconnect(false);
    std::atomic<int> passes{0};
    link.set_polling([&] { ++passes; });
    // has_polling() tells whether a function is installed, is_polling() whether it is being run;
    // the two differ while the link is down.
    EXPECT_TRUE(link.has_polling());
    EXPECT_FALSE(link.is_polling());
    ASSERT_TRUE(link.connect());
    EXPECT_TRUE(link.is_polling());
    ASSERT_TRUE(eventually([&] { return passes > 2; }));
    link.disconnect(false);
    EXPECT_FALSE(link.is_polling());
    EXPECT_TRUE(link.has_polling()) << "the function stays for the next connect";
    link.reset_polling();
    EXPECT_FALSE(link.has_polling());
}

TEST_F(Polling, PassesKeepTheirPeriodAndReportTheirDuration) {
    EXPECT_EQ(link.get_polling_acquisition_time(), 0us);
    link.set_polling_period(20ms);
    Gate gate;
    std::mutex starts_mutex;
    std::vector<TimeSourceInterface::time_point> starts;
    link.set_polling([&] {
        size_t pass;
        {
            // The polling thread appends while the test thread may read, so both sides take this
            // mutex.
            std::lock_guard lock(starts_mutex);
            starts.push_back(clock->time_now());
            pass = starts.size();
        }
        // Passes 1 to 5 take 30 ms each, passes 6 to 15 take 1 to 10 ms, and pass 16 stops at the
        // gate. The ten latest finished passes give (1 + ... + 10) / 10 = 5.5 ms; the held one
        // does not count yet.
        if (pass <= 5)
            clock->advance(30ms);  // longer than the period: the next pass follows at once
        else if (pass <= 15)
            clock->advance(std::chrono::milliseconds(pass - 5));
        else
            gate.pass();
    });
    ASSERT_TRUE(eventually([&] { return gate.reached.load(); }));
    EXPECT_EQ(link.get_polling_acquisition_time(), 5500us) << "mean of the latest ten: 1 to 10 ms";
    {
        std::lock_guard lock(starts_mutex);
        // starts[i] - starts[i - 1] spans pass number i. Up to 5 the pass outlasts the period, so
        // its own 30 ms show; after that, pass 6 for instance works 1 ms and the thread waits out
        // the other 19.
        for (size_t i = 1; i < starts.size(); ++i)
            EXPECT_EQ(starts[i] - starts[i - 1], i <= 5 ? 30ms : 20ms) << i;
    }
    // Opened before reset_polling(), as the polling thread is still held inside its pass.
    gate.open();
    link.reset_polling();
    EXPECT_FALSE(link.is_polling());
}

TEST_F(Polling, ReaderErrorStopsPollingThatWaitsForAReply) {
    std::atomic<bool> ended_with_error{false};
    link.set_polling([&] {
        try {
            link.send_bytes_wait_reply(hex("EB"), 5000ms);
        } catch (const std::exception&) {
            // The flag shows that the wait itself ended by an exception; the rethrow then hands
            // the error to the polling loop, which logs it.
            ended_with_error = true;
            throw;
        }
    });
    until_waiting();
    ::testing::internal::CaptureStderr();
    link.fail_reads(error("port vanished"));
    step(1ms);
    // Well inside the reply's time-out and the real-time guard.
    EXPECT_TRUE(eventually([&] { return ended_with_error.load() && !link.is_polling(); }, 3s));
    // Polling ends before the capture does, so the log is complete when it is read.
    link.reset_polling();
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(logged, "polling: connection was lost while waiting for 235")) << logged;
    // Reader and polling thread both meet the lost link, yet it is closed once.
    EXPECT_EQ(link.num_closes(), 1u);
}

TEST_F(Polling, RepeatedErrorIsLoggedOnce) {
    ::testing::internal::CaptureStderr();
    std::atomic<int> passes{0};
    link.set_polling([&] {
        ++passes;
        throw std::runtime_error("device silent");
    });
    ASSERT_TRUE(eventually([&] { return passes > 5; }));
    link.reset_polling();
    const std::string logged = ::testing::internal::GetCapturedStderr();
    // The exact text matters: at least six passes failed with the same message, and one line was
    // written. Polling itself goes on after such an error.
    EXPECT_EQ(logged, "polling: device silent\n");
}

TEST_F(AutoConnect, ReconnectsWhenTheLinkDrops) {
    link.set_auto_connect(true, 1500ms);
    // Switching it on a second time with the same period must change nothing.
    link.set_auto_connect(true, 1500ms);
    EXPECT_TRUE(link.has_auto_connect_thread());
    link.set_openable(false);
    link.unplug();
    ASSERT_TRUE(clock->step(1ms, 2));  // the reader reports the drop; the attempt fails
    EXPECT_FALSE(link.is_connected());
    link.set_openable(true);
    // The failed attempt came at 1 ms, so the next is due at 1501 ms. This step ends at 1500 ms,
    // one short.
    ASSERT_TRUE(clock->step(1499ms, 2));
    EXPECT_FALSE(link.is_connected()) << "the next attempt waits for the period";
    ASSERT_TRUE(clock->step(1ms, 2));
    EXPECT_TRUE(link.is_connected());
    // The fixture's connect and this one; the failed attempt is not counted.
    EXPECT_EQ(link.num_opens(), 2u);
}

TEST_F(AutoConnect, DisconnectKeepsOrEndsIt) {
    link.set_auto_connect(true, 700ms);
    link.disconnect(false);
    EXPECT_TRUE(link.has_auto_connect_thread());
    EXPECT_TRUE(eventually([&] { return link.is_connected(); })) << "it connects again by itself";
    link.disconnect(true);
    EXPECT_FALSE(link.has_auto_connect_thread());
    EXPECT_FALSE(link.get_auto_connect());
    // Ending auto-connect also puts the period back, from 700 ms to 1500 ms.
    EXPECT_EQ(link.get_auto_connect_period(), 1500ms);
    EXPECT_FALSE(link.is_connected());
}

TEST_F(AutoConnect, StaysOnWhicheverThreadFindsTheLinkBroken) {
    // A loose cable, noticed first by a caller's write or by the reader: the link goes
    // down and comes back once it can. Only the user switches auto-connect off.
    struct case_t {
        const char* what;
        std::function<void()> break_link;
    };
    const std::vector<case_t> cases{
        {"a caller's write fails",
         [&] {
             link.fail_writes(error("COM_X is not responding"));
             auto sender = in_thread([&] { return what_of([&] { link.send_bytes(hex("EE")); }); });
             ASSERT_TRUE(finishes(sender));
             EXPECT_EQ(sender.get(), "COM_X is not responding") << "the caller learns it";
             link.fail_writes(nullptr);
         }},
        {"a read finds the port gone, which leaves the reader nothing to read",
         [&] { link.vanish_at_next_read(error("port vanished")); }},
    };
    link.set_auto_connect(true, 100ms);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set before the break, or the link might come back before the loop below sees it down.
        link.set_openable(false);  // still loose: the first attempts fail
        c.break_link();
        // The condition moves the clock itself, because the reader and the auto-connect thread
        // sleep on it and would otherwise make no progress.
        ASSERT_TRUE(eventually([&] {
            clock->advance(1ms);
            return !link.is_connected();
        }));
        EXPECT_TRUE(link.get_auto_connect());
        EXPECT_TRUE(link.has_auto_connect_thread());
        link.set_openable(true);
        ASSERT_TRUE(eventually([&] {
            clock->advance(10ms);
            // An open link is not enough: in the second case the reader has ended, so a new one
            // must be running too.
            return link.is_connected() && link.has_background_thread();
        }));
        EXPECT_EQ(what_of([&] { link.send_bytes(hex("EE")); }), "(nothing raised)");
    }
    link.set_auto_connect(false);
}

TEST_F(AutoConnect, SwitchedOffByTheHolderOfTheConnectLock) {
    link.set_auto_connect(true, 1500ms);
    auto scenario = in_thread([&] {
        // Like a connect or a bus scan that takes the link down itself.
        auto lock = link.get_connect_lock(false);
        link.unplug();
        const bool paused = clock->step(1ms, 2);  // the attempt finds the lock busy and pauses
        // This waits for the auto-connect thread to end while the lock is still held. If that
        // thread blocked on the lock instead of pausing, the two would wait for each other.
        link.disconnect(true);
        return paused;
    });
    ASSERT_TRUE(finishes(scenario));
    EXPECT_TRUE(scenario.get());
    EXPECT_FALSE(link.has_auto_connect_thread());
}

TEST_F(AutoConnect, FailedAttemptsAreLogged) {
    ::testing::internal::CaptureStdout();
    link.set_verbose(true);
    link.set_auto_connect(true, 1500ms);
    // The error has two lines, and the log line is expected to carry just the last one, "port
    // busy".
    link.fail_next_open(error("open failed\nport busy"));
    link.unplug();
    ASSERT_TRUE(clock->step(1ms, 2));
    link.set_verbose(false);
    const std::string logged = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(contains(logged, "auto_connect_loop  autoconnect: port busy")) << logged;
    link.set_auto_connect(false);
}

TEST(AutoConnectOnTheRealClock, SwitchingItOffEndsThePauseAtOnce) {
    // The real clock's sleeps run their whole length. After every attempt the thread
    // pauses for the period; whoever switches auto-connect off joins the thread, and
    // must not wait out a pause of a minute.
    struct case_t {
        const char* what;
        std::function<void(ScriptedLink&)> switch_off;
    };
    const std::vector<case_t> cases{
        {"set_auto_connect(false) keeping the long period",
         [](ScriptedLink& link) { link.set_auto_connect(false, std::chrono::minutes(1)); }},
        {"disconnect(true)", [](ScriptedLink& link) { link.disconnect(true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedLink link;
        ASSERT_TRUE(link.connect());
        link.set_auto_connect(true, std::chrono::minutes(1));
        link.unplug();
        // The reader reports the drop, the thread connects again and pauses.
        ASSERT_TRUE(eventually([&] { return link.num_opens() == 2 && link.is_connected(); }));
        // Run on another thread so that finishes() can notice a switch-off that waits for the
        // pause.
        auto off = std::async(std::launch::async, [&] { c.switch_off(link); });
        EXPECT_TRUE(finishes(off)) << "the switch-off waited for the pause";
        // The switch-off uses this pass's link, so it must be over before the link is destroyed,
        // even when the check above failed.
        off.wait();
        EXPECT_FALSE(link.has_auto_connect_thread());
        link.disconnect(true);
    }
}

TEST_F(AutoConnect, PeriodsThatAreNotPositiveAreRefused) {
    for (const auto bad : {0ms, -1ms}) {
        EXPECT_THROW(link.set_auto_connect(true, bad), std::invalid_argument);
        EXPECT_THROW(link.set_polling_period(bad), std::invalid_argument);
    }
    // A refused call leaves nothing behind: no thread, auto-connect still off, and a polling
    // period of 20 ms instead of 0 or -1 ms.
    EXPECT_FALSE(link.has_auto_connect_thread());
    EXPECT_FALSE(link.get_auto_connect());
    EXPECT_EQ(link.get_polling_period(), 20ms);
}

TEST_F(AutoConnect, WaitUntilConnected) {
    EXPECT_TRUE(link.wait_until_connected(10ms, nullptr));
    link.disconnect(false);
    const auto limit = 50ms;
    const auto start = clock->time_now();
    EXPECT_FALSE(link.wait_until_connected(10ms, &limit));
    // The wait checks every 10 ms and gives up once the limit is passed, not when it is reached:
    // 50 ms is not over 50 ms, so a sixth period makes it 60. The wait moves the manual clock
    // itself.
    EXPECT_EQ(clock->time_now() - start, 60ms);
}

TEST_F(Statistics, CommStatsPrintout) {
    for (int i = 0; i < 3; ++i)
        link.send_bytes(hex("EB"));
    for (int i = 0; i < 5; ++i)
        link.push_packet(hex("EB"));
    link.push_packet(hex("14"));
    link.push_packet(hex("14"));
    // The received packets are counted when the reader reads them, so it needs a pass before the
    // printout.
    step(1ms);
    ::testing::internal::CaptureStdout();
    link.print_comm_stats();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(contains(printed, "tx/rx stats @")) << printed;
    // Each line reads identifier, sent / received, in decimal: 0x14 is 20, never sent and received
    // twice; 0xEB is 235, sent 3 times and received 5 times.
    EXPECT_TRUE(contains(printed, "\n20 0 / 2\n")) << printed;
    EXPECT_TRUE(contains(printed, "\n235 3 / 5\n")) << printed;

    ::testing::internal::CaptureStdout();
    link.print_sent_stats();
    link.print_received_stats();
    const std::string both = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(contains(both, "Sent stats @")) << both;
    EXPECT_TRUE(contains(both, "Received stats @")) << both;
    // This can only be the sent line, as the received count for 235 is 5.
    EXPECT_TRUE(contains(both, "\n235 3\n")) << both;
    link.clear_sent_stats();
    link.clear_received_stats();
    EXPECT_TRUE(link.sent_stats().empty());
    EXPECT_TRUE(link.received_stats().empty());
}

// A link that says at every wait that it has become readable, and then has nothing.
class RestlessLink : public ScriptedLink {
public:
    // Atomic, as the reader counts while the test reads.
    std::atomic<size_t> waits{0};
    // The reader calls the override below: it stops before the override goes.
    ~RestlessLink() override { disconnect(true); }

protected:
    bool wait_readable_impl(microseconds) override {
        ++waits;
        return true;
    }
};

TEST(IdlePasses, OnTheRealClockTheLinkIsWaitedOnButNeverSpun) {
    RestlessLink link;
    ASSERT_TRUE(link.connect());
    const size_t before = link.waits;
    link.wait_background_thread(40);
    // Every wait that brought nothing is followed by a pass that sleeps.
    const size_t waits = link.waits - before;
    // About half of the 40 passes wait on the link and the other half sleep, so 20 is expected,
    // with 5 either way for timing. A reader that trusted every "readable" would come near 40.
    EXPECT_GE(waits, 15u);
    EXPECT_LE(waits, 25u);
}

TEST(IdlePasses, OnAnyOtherClockTheReaderSleepsOnIt) {
    RestlessLink link;
    const auto clock = std::make_shared<ManualTimeSource>();
    link.set_time_source(clock);
    ASSERT_TRUE(link.connect());
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(clock->step(1ms));
    // Waiting on the link takes real time, which a manual clock does not follow, so the reader
    // sleeps on the clock and leaves the link's wait alone.
    EXPECT_EQ(link.waits, 0u);
}

TEST(Verbosity, LevelsByThread) {
    using Level = AsyncPacketHandlerVerbosityLevel;
    struct Case {
        AsyncPacketHandler::verbosity_t levels;
        bool here;
        bool elsewhere;
    };
    // The test thread is verbose as soon as any level is set. The std::async thread is verbose
    // only with BACKGROUND_THREAD; POLLING_THREAD does not cover it, as it is not the polling
    // thread.
    const Case cases[] = {
        {{}, false, false},
        {{Level::BASIC}, true, false},
        {{Level::EXTRA, Level::POLLING_THREAD}, true, false},
        {{Level::BACKGROUND_THREAD}, true, true},
    };
    ScriptedLink link;
    for (const auto& c : cases) {
        link.set_verbosity_level(c.levels);
        EXPECT_EQ(link.get_verbosity_level(), c.levels);
        EXPECT_EQ(link.get_verbose(), c.here);
        EXPECT_EQ(std::async(std::launch::async, [&] { return link.get_verbose(); }).get(), c.elsewhere);
    }
    link.set_verbose(true);
    EXPECT_TRUE(std::async(std::launch::async, [&] { return link.get_verbose(); }).get());
    link.set_verbose(false);
    // Switching verbose off empties the whole set, not just what set_verbose(true) put in.
    EXPECT_TRUE(link.get_verbosity_level().empty());

    // Changed in place through the endpoint's own set, seen by every thread.
    link.get_verbosity_level().set(Level::BACKGROUND_THREAD).set(Level::EXTRA);
    EXPECT_TRUE(std::async(std::launch::async, [&] { return link.get_verbose(); }).get());
    link.get_verbosity_level().reset(Level::BACKGROUND_THREAD);
    const ScriptedLink& seen = link;
    // Taking out one level leaves the other: EXTRA stays, so this thread is still verbose and
    // other threads fall silent.
    EXPECT_EQ(seen.get_verbosity_level(), AsyncPacketHandler::verbosity_t{Level::EXTRA});
    EXPECT_TRUE(link.get_verbose());
    EXPECT_FALSE(std::async(std::launch::async, [&] { return link.get_verbose(); }).get());
    // Assigning replaces the set instead of adding to it, so EXTRA is gone afterwards.
    link.get_verbosity_level() = {Level::BASIC};
    EXPECT_TRUE(link.get_verbosity_level().test(Level::BASIC));
    EXPECT_FALSE(link.get_verbosity_level().test(Level::EXTRA));
    link.get_verbosity_level().reset();
    EXPECT_FALSE(link.get_verbose());
}

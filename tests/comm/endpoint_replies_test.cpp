#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "comm/interruption.hpp"
#include "comm/packet_handler_async.hpp"
#include "endpoint_fixture.hpp"
#include "tests/support/helpers.hpp"

using namespace vorn;
using namespace vorn::testing;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using ReplyRouting = EndpointTest;
using ReplyTimeouts = EndpointTest;
using ReplyQueues = EndpointTest;

}  // namespace

TEST_F(ReplyRouting, RequestGetsItsReply) {
    answer_with(hex("00 2A"));
    auto reply = in_thread([&] { return link.send_bytes_wait_reply(hex("EB"), 1000ms); });
    until_waiting();
    step(1ms);
    ASSERT_TRUE(finishes(reply));
    EXPECT_EQ(reply.get(), hex("EB 00 2A"));
    EXPECT_EQ(link.requests(), std::vector<bytes_t>{hex("EB")});
    EXPECT_EQ(link.sent_stats().at(0xEB), 1u);
    EXPECT_EQ(link.received_stats().at(0xEB), 1u);
}

TEST_F(ReplyRouting, GivenReplyIdentifierIsWaitedFor) {
    const int id = 20;
    link.set_responder([](ScriptedLink& l, const bytes_t&) { l.push_packet(hex("14 05 04")); });
    auto reply = in_thread([&] { return link.send_bytes_wait_reply(hex("EB"), &id, 1000ms); });
    until_waiting();
    step(1ms);
    ASSERT_TRUE(finishes(reply));
    EXPECT_EQ(reply.get(), hex("14 05 04"));
}

TEST_F(ReplyRouting, ExpectedReplyBypassesTheCallbackOthersReachIt) {
    std::vector<bytes_t> offered;
    bool consume = true;
    link.setOnReceive([&](std::span<const std::byte> p) {
        offered.emplace_back(p.begin(), p.end());
        return consume;
    });
    answer_with(hex("01"));
    auto reply = in_thread([&] { return link.send_bytes_wait_reply(hex("EB"), 1000ms); });
    until_waiting();
    link.push_packet(hex("14 05 04"));  // unsolicited, consumed by the callback
    step(1ms);
    ASSERT_TRUE(finishes(reply));
    EXPECT_EQ(reply.get(), hex("EB 01"));
    EXPECT_EQ(offered, std::vector<bytes_t>{hex("14 05 04")});
    EXPECT_EQ(link.received_queues_size(), 0u);

    // Not consumed: queued as orphaned and handed to the next wait for it.
    consume = false;
    link.push_packet(hex("14 00"));
    step(1ms);
    EXPECT_EQ(link.received_queue_size(0x14), 1u);
    auto orphan = in_thread([&] { return link.wait_for_reply(0x14, 100ms); });
    ASSERT_TRUE(finishes(orphan));
    EXPECT_EQ(orphan.get(), hex("14 00"));
}

TEST_F(ReplyRouting, StaleOrphanIsNotTakenForTheReply) {
    // A reply that came after its request had timed out sits in the queue.
    link.push_packet(hex("EB 01"));
    step(1ms);
    ASSERT_EQ(link.received_queue_size(0xEB), 1u);
    answer_with(hex("02"));
    auto reply = in_thread([&] { return link.send_bytes_wait_reply(hex("EB"), 1000ms); });
    until_waiting();
    step(1ms);
    ASSERT_TRUE(finishes(reply));
    EXPECT_EQ(reply.get(), hex("EB 02"));
    EXPECT_EQ(link.dropped_stats().at(0xEB), 1u);
}

TEST_F(ReplyRouting, CallersOnOneIdentifierAreServedInRequestOrder) {
    for (int round = 0; round < 20; ++round) {
        const size_t before = link.num_requests();
        auto first = in_thread([&] { return link.send_bytes_wait_reply(hex("EB 01"), 1000ms); });
        ASSERT_TRUE(link.wait_for_requests(before + 1));
        auto second = in_thread([&] { return link.send_bytes_wait_reply(hex("EB 02"), 1000ms); });
        ASSERT_TRUE(link.wait_for_requests(before + 2));
        until_waiting(2);
        link.push_bytes(concat({frame_of(hex("EB A1")), frame_of(hex("EB A2"))}));
        step(1ms);
        ASSERT_TRUE(finishes(first) && finishes(second));
        EXPECT_EQ(first.get(), hex("EB A1")) << round;
        EXPECT_EQ(second.get(), hex("EB A2")) << round;
    }
}

TEST_F(ReplyRouting, NReplyAndCollectingRequests) {
    link.set_responder([](ScriptedLink& l, const bytes_t&) {
        l.push_packet(hex("00 02"));
        l.push_packet(hex("00 03"));
    });
    auto two = in_thread([&] { return link.send_bytes_wait_reply(hex("00"), size_t{3}, -50ms); });
    until_waiting();
    step(1ms);
    // Both replies taken: the third wait is the one in progress.
    ASSERT_TRUE(eventually([&] { return link.received_queues_size() == 0 && link.num_reply_waiters() == 1; }));
    step(51ms);
    ASSERT_TRUE(finishes(two));
    EXPECT_EQ(two.get(), (std::vector<bytes_t>{hex("00 02"), hex("00 03"), {}}));

    std::vector<bytes_t> collected;
    auto collect = in_thread([&] {
        link.send_bytes_wait_reply(
            hex("00"),
            [&](bytes_t r) {
                collected.push_back(std::move(r));
                return collected.size() == 2;
            },
            -50ms);
    });
    until_waiting();
    step(1ms);
    ASSERT_TRUE(finishes(collect));
    EXPECT_EQ(collected, (std::vector<bytes_t>{hex("00 02"), hex("00 03")}));
}

TEST_F(ReplyRouting, ExpiredCollectionLeavesNoNegativeExpectation) {
    // A callback that takes every text packet, like a device log printer.
    std::vector<bytes_t> logged;
    link.setOnReceive([&](std::span<const std::byte> p) {
        logged.emplace_back(p.begin(), p.end());
        return true;
    });
    for (int round = 0; round < 3; ++round) {
        link.set_responder([](ScriptedLink& l, const bytes_t&) { l.push_packet(hex("15 6F 6B")); });
        std::vector<bytes_t> lines;
        std::atomic<size_t> count{0};
        auto command = in_thread([&] {
            link.send_bytes_wait_reply(
                hex("15 68 00"),
                [&](bytes_t r) {
                    lines.push_back(r);
                    ++count;
                    return false;
                },
                -20ms);
        });
        until_waiting();
        step(1ms);
        ASSERT_TRUE(eventually([&] { return count == 1 && link.num_reply_waiters() == 1; }));
        step(21ms);
        ASSERT_TRUE(finishes(command));
        EXPECT_EQ(lines, std::vector<bytes_t>{hex("15 6F 6B")}) << round;
    }
    EXPECT_TRUE(logged.empty());
}

TEST_F(ReplyTimeouts, RegimesEndOnTheFirstPassPastTheirTime) {
    struct Case {
        std::chrono::milliseconds t;
        bool raises;
        const char* text;
    };
    const Case cases[] = {
        {500ms, true, "timed out waiting for 235 after 500ms at"},
        {-500ms, false, nullptr},
        {0ms, false, nullptr},
    };
    for (const auto& c : cases) {
        auto reply = in_thread([&] { return link.send_bytes_wait_reply(hex("EB"), c.t); });
        until_waiting();
        const auto start = clock->time_now();
        const auto span = c.t < 0ms ? -c.t : c.t;
        if (span > 0ms) {
            step(span);
            EXPECT_TRUE(still_pending(reply)) << c.t;
        }
        step(1ms);
        ASSERT_TRUE(finishes(reply)) << c.t;
        EXPECT_EQ(clock->time_now() - start, span + 1ms);
        if (c.raises) {
            try {
                reply.get();
                ADD_FAILURE() << "no time-out raised";
            } catch (const TimeoutException& e) {
                EXPECT_TRUE(contains(e.what(), c.text)) << e.what();
            }
        } else {
            EXPECT_TRUE(reply.get().empty()) << c.t;
        }
    }
    // A late reply to one of them is an orphan now, and the next request drops it.
    link.push_packet(hex("EB 09"));
    step(1ms);
    EXPECT_EQ(link.received_queue_size(0xEB), 1u);
}

TEST_F(ReplyTimeouts, OnDevicesWithClocksOfTheirOwnAWaitAlsoWaitsForEveryDeviceThatRuns) {
    using reading_t = DeviceClocksInterface::reading_t;
    const auto devices = std::make_shared<HandSetDevices>();
    link.set_device_clocks(devices);
    const int first = 0, second = 0;
    const auto at = [](const int& device, std::chrono::milliseconds time) {
        return DeviceClocksInterface::device_time_t{&device, time};
    };
    // The second device lags the endpoint's clock. It lets a positive time-out pass
    // by moving on past it, a negative one by pausing (it is left out of the readings).
    struct Case {
        std::chrono::milliseconds t;
        bool second_pauses;
    };
    for (const Case c : {Case{500ms, false}, Case{-500ms, true}}) {
        devices->set({at(first, 0ms), at(second, 0ms)});
        auto reply = in_thread([&] { return link.send_bytes_wait_reply(hex("EB"), c.t); });
        until_waiting();
        const auto span = c.t < 0ms ? -c.t : c.t;
        devices->set({at(first, span + 1ms), at(second, span)});
        step(span + 1ms);
        step(1ms);
        EXPECT_TRUE(still_pending(reply)) << c.t;
        devices->set(c.second_pauses ? reading_t{at(first, span + 1ms)}
                                     : reading_t{at(first, span + 1ms), at(second, span + 1ms)});
        step(1ms);
        ASSERT_TRUE(finishes(reply)) << c.t;
        if (c.t > 0ms)
            EXPECT_TRUE(contains(what_of([&] { reply.get(); }), "timed out waiting for 235 after 500ms at")) << c.t;
        else
            EXPECT_TRUE(reply.get().empty());
    }
    // A zero time-out takes what the next pass brings: no device holds it up.
    devices->set({at(first, 0ms)});
    auto now = in_thread([&] { return link.send_bytes_wait_reply(hex("EB"), 0ms); });
    until_waiting();
    step(1ms);
    ASSERT_TRUE(finishes(now));
    EXPECT_TRUE(now.get().empty());
}

TEST_F(ReplyTimeouts, ADeviceSeenLaggingGivesTheDevicesAnotherTimeOutOncePerHop) {
    // Behind a gateway (three hops): what the actuator sent as it caught up has to pass
    // the gateway still.
    const auto devices = std::make_shared<HandSetDevices>("", 3);
    link.set_device_clocks(devices);
    const int gateway = 0, actuator = 0;
    std::chrono::milliseconds at_gateway{0}, at_actuator{0};
    // Both devices move on, then the reader makes a pass.
    const auto pass = [&](std::chrono::milliseconds endpoint, std::chrono::milliseconds gw,
                          std::chrono::milliseconds act) {
        at_gateway += gw;
        at_actuator += act;
        devices->set({{&gateway, at_gateway}, {&actuator, at_actuator}});
        step(endpoint);
    };
    devices->set({{&gateway, 0ms}, {&actuator, 0ms}});
    auto reply = in_thread([&] { return link.send_bytes_wait_reply(hex("EB"), 100ms); });
    until_waiting();
    pass(50ms, 50ms, 0ms);    // the actuator gets no processor
    pass(51ms, 51ms, 101ms);  // and catches up: the first phase ends
    pass(99ms, 99ms, 300ms);
    pass(1ms, 1ms, 1ms);  // the gateway has moved on by just the time-out since
    EXPECT_TRUE(still_pending(reply));
    pass(1ms, 1ms, 1ms);
    ASSERT_TRUE(finishes(reply));
    EXPECT_TRUE(contains(what_of([&] { reply.get(); }), "timed out waiting for 235 after 100ms at"))
        << "kept pace: no third phase";

    // Lagging in every phase, the wait still ends after the third.
    reply = in_thread([&] { return link.send_bytes_wait_reply(hex("EB"), 100ms); });
    until_waiting();
    for (int phase = 0; phase < 3; ++phase) {
        EXPECT_TRUE(still_pending(reply)) << phase;
        pass(50ms, 50ms, 0ms);
        pass(51ms, 51ms, 101ms);
    }
    ASSERT_TRUE(finishes(reply));
    EXPECT_TRUE(contains(what_of([&] { reply.get(); }), "timed out waiting for 235 after 100ms at"));
}

TEST_F(ReplyTimeouts, AResetDeviceStartsTheTimeOutAgainFromItsNewStart) {
    // An actuator 12 s up is reset while a wait on it runs: its clock starts again at
    // 0, a new run. The wait ends once every clock has moved on by the time-out since the
    // new start, not once the new clock is back at 12 s.
    const auto devices = std::make_shared<HandSetDevices>();
    link.set_device_clocks(devices);
    const int gateway = 0, actuator = 0;
    std::chrono::milliseconds at_gateway{12000}, at_actuator{12000};
    uint64_t run = 1;
    const auto pass = [&](std::chrono::milliseconds d) {
        at_gateway += d;
        at_actuator += d;
        devices->set({{&gateway, at_gateway, 1}, {&actuator, at_actuator, run}});
        step(d);
    };
    devices->set({{&gateway, at_gateway, 1}, {&actuator, at_actuator, run}});
    auto reply = in_thread([&] { return link.send_bytes_wait_reply(hex("EB"), 200ms); });
    until_waiting();
    pass(150ms);
    at_actuator = 0ms;
    run = 2;
    pass(1ms);  // sees the reset, 1 ms into the new run
    pass(198ms);
    EXPECT_TRUE(still_pending(reply)) << "the endpoint's clock is past the first time-out";
    pass(1ms);
    EXPECT_TRUE(still_pending(reply)) << "moved on by just the time-out since the new run began";
    pass(1ms);
    ASSERT_TRUE(finishes(reply));
    EXPECT_TRUE(contains(what_of([&] { reply.get(); }), "timed out waiting for 235 after 200ms at"));
}

TEST_F(ReplyTimeouts, AResetSeenLateCountsTheTimeOutFromWhereTheNewRunBegan) {
    // An unpaced set-up can run far ahead of the host's reader: the first pass that sees
    // an actuator's new run comes 30 ms into it. The run began at 5020 ms (a member that
    // joins its set-up takes up its time); the wait ends 100 ms after that, not 100 ms
    // after the pass.
    const auto devices = std::make_shared<HandSetDevices>();
    link.set_device_clocks(devices);
    const int gateway = 0, actuator = 0;
    std::chrono::milliseconds at{5000};
    uint64_t run = 1;
    std::chrono::milliseconds run_began{0};
    const auto pass = [&](std::chrono::milliseconds d) {
        at += d;
        devices->set({{&gateway, at, 1}, {&actuator, at, run, run_began}});
        step(d);
    };
    devices->set({{&gateway, at, 1}, {&actuator, at, run, run_began}});
    auto reply = in_thread([&] { return link.send_bytes_wait_reply(hex("EB"), 100ms); });
    until_waiting();
    pass(20ms);
    run = 2;
    run_began = at;
    pass(30ms);  // sees the new run, 30 ms into it
    for (int i = 0; i < 6; ++i)
        pass(10ms);
    EXPECT_TRUE(still_pending(reply)) << "110 ms on since the wait began, 90 ms since the new run did";
    pass(10ms);
    pass(10ms);
    ASSERT_TRUE(finishes(reply)) << "110 ms since the new run began";
    EXPECT_TRUE(contains(what_of([&] { reply.get(); }), "timed out waiting for 235 after 100ms at"));
}

TEST_F(ReplyTimeouts, AResetDeviceThatLagsWhileItStartsGivesTheWaitNoFurtherPhase) {
    // Behind a gateway (three hops), an actuator is reset while a wait on it runs and
    // stands 20 ms at the start of its new run, as a paced device does while its firmware
    // starts: what it was asked went with its old run, and nothing it sends late answers
    // it. The wait ends once every clock has moved on by the time-out since the pass that
    // saw the reset.
    const auto devices = std::make_shared<HandSetDevices>("", 3);
    link.set_device_clocks(devices);
    const int gateway = 0, actuator = 0;
    std::chrono::milliseconds at_gateway{5000}, at_actuator{5000};
    uint64_t run = 1;
    const auto pass = [&](std::chrono::milliseconds endpoint, std::chrono::milliseconds gw,
                          std::chrono::milliseconds act) {
        at_gateway += gw;
        at_actuator += act;
        devices->set({{&gateway, at_gateway, 1}, {&actuator, at_actuator, run}});
        step(endpoint);
    };
    devices->set({{&gateway, at_gateway, 1}, {&actuator, at_actuator, run}});
    auto reply = in_thread([&] { return link.send_bytes_wait_reply(hex("EB"), 100ms); });
    until_waiting();
    pass(30ms, 30ms, 30ms);
    at_actuator = 0ms;
    run = 2;
    pass(1ms, 1ms, 1ms);     // sees the reset
    pass(20ms, 20ms, 0ms);   // the actuator's firmware starts
    pass(40ms, 40ms, 60ms);  // and it catches up
    pass(40ms, 40ms, 40ms);  // every clock 100 ms on since the reset was seen
    pass(1ms, 1ms, 1ms);
    ASSERT_TRUE(finishes(reply)) << "no second phase for the device reset";
    EXPECT_TRUE(contains(what_of([&] { reply.get(); }), "timed out waiting for 235 after 100ms at"));
}

TEST_F(ReplyTimeouts, OnAClockThatStartsAgainTheHeartbeatBeatsOnAndWaitsEndInTime) {
    // The endpoint's clock is its device's simulation (a lone actuator, not paced): a
    // reset sets it back to 0, and its count of starts moves on. The device's reading
    // is set before the clock moves: the reader makes its pass once it has moved.
    const auto devices = std::make_shared<HandSetDevices>();
    link.set_device_clocks(devices);
    const int device = 0;
    uint64_t run = 1;
    const auto device_at = [&](TimeSourceInterface::time_point t) {
        devices->set({{&device, t.time_since_epoch(), run}});
    };
    std::atomic<int> beats{0};
    link.setRunInLoop([&] { ++beats; }, 100ms);
    const auto pass = [&](std::chrono::milliseconds d) {
        device_at(clock->time_now() + d);
        step(d);
    };
    const auto start_again = [&] {
        ++run;
        device_at(TimeSourceInterface::time_point{});
        clock->start_again_at(TimeSourceInterface::time_point{});
        ASSERT_TRUE(clock->wait_for_sleepers(1));
    };
    device_at(clock->time_now());
    for (int i = 0; i < 30; ++i)
        pass(10ms);
    const int before_reset = beats.load();
    EXPECT_GE(before_reset, 2);
    start_again();
    for (int i = 0; i < 50; ++i)
        pass(10ms);
    EXPECT_GE(beats.load() - before_reset, 4) << "the heartbeat stopped at the reset";

    // A wait in flight across the reset ends within its time-out from the new start.
    auto reply = in_thread([&] { return link.send_bytes_wait_reply(hex("EB"), 200ms); });
    until_waiting();
    pass(50ms);
    start_again();
    // The first pass after the reset sees it 10 ms into the new run, and counts the
    // time-out again from the new start: it ends on the first pass past 200 ms of it.
    for (int i = 0; i < 20; ++i)
        pass(10ms);
    EXPECT_TRUE(still_pending(reply));
    pass(10ms);
    ASSERT_TRUE(finishes(reply));
    EXPECT_TRUE(contains(what_of([&] { reply.get(); }), "timed out waiting for 235 after 200ms at"));
}

TEST_F(ReplyTimeouts, ZeroTimeoutTakesWhatIsQueued) {
    link.push_packet(hex("14 01"));
    step(1ms);
    auto reply = in_thread([&] { return link.wait_for_reply(0x14, 0ms); });
    ASSERT_TRUE(finishes(reply));
    EXPECT_EQ(reply.get(), hex("14 01"));
}

TEST_F(ReplyTimeouts, CollectingWaitRestartsWithEveryReply) {
    link.set_responder([&](ScriptedLink& l, const bytes_t&) {
        const auto now = clock->time_now();
        for (int i = 1; i <= 3; ++i)
            l.push_packet_at(now + i * 100ms, bytes({0x00, unsigned(i)}));
    });
    std::atomic<size_t> collected{0};
    auto scan = in_thread([&] {
        link.send_bytes_wait_reply(
            hex("00"),
            [&](bytes_t) {
                ++collected;
                return false;
            },
            -500ms);
    });
    until_waiting();
    for (size_t i = 1; i <= 3; ++i) {
        step(100ms);
        ASSERT_TRUE(eventually([&] { return collected == i && link.num_reply_waiters() == 1; }));
    }
    step(500ms);
    EXPECT_TRUE(still_pending(scan));
    step(1ms);
    EXPECT_TRUE(finishes(scan));
}

TEST_F(ReplyTimeouts, LostConnectionEndsTheWait) {
    auto reply = in_thread([&] { return link.send_bytes_wait_reply(hex("EB"), 5000ms); });
    until_waiting();
    link.unplug();
    step(1ms);
    ASSERT_TRUE(finishes(reply));
    try {
        reply.get();
        ADD_FAILURE() << "no error raised";
    } catch (const app_utils::Exception& e) {
        EXPECT_TRUE(contains(e.what(), "connection was lost while waiting for 235")) << e.what();
    }
}

TEST_F(ReplyTimeouts, ARequestOfALinkTakenDownAndUpAgainLeavesTheNewLinksReplyToItsOwnRequest) {
    // A device reset takes its port's link down; whoever connects again at once may do
    // so before a wait on the old link has looked. The device never answers what was
    // asked on the old link: the first reply on the new one is the new request's.
    auto old_request = in_thread([&] { return link.send_bytes_wait_reply(hex("EB"), 5000ms); });
    until_waiting();
    link.disconnect(false);
    reconnect();
    auto new_request = in_thread([&] { return link.send_bytes_wait_reply(hex("EB"), 5000ms); });
    ASSERT_TRUE(eventually([&] { return link.num_requests() == 2; }));
    link.push_packet(hex("EB 01"));
    step(1ms);
    ASSERT_TRUE(finishes(new_request));
    EXPECT_EQ(new_request.get(), hex("EB 01"));
    ASSERT_TRUE(finishes(old_request));
    EXPECT_TRUE(contains(what_of([&] { old_request.get(); }), "connection was lost while waiting for 235"));
}

TEST_F(ReplyTimeouts, AStrayFrameStartDoesNotHoldBackTheReplyBehindIt) {
    for (const bytes_t& stray : {hex("03 01 50"), hex("02 FF"), hex("03 01 00")}) {
        auto reply = in_thread([&] { return link.send_bytes_wait_reply(hex("EB"), 5000ms); });
        until_waiting();
        // Announces a frame that never comes; the reply follows in the same read.
        link.push_bytes(concat({stray, frame_of(hex("EB 07"))}));
        step(1ms);
        ASSERT_TRUE(finishes(reply));
        EXPECT_EQ(reply.get(), hex("EB 07"));
    }
    EXPECT_EQ(link.get_stats().invalid_count, 8u);
    EXPECT_EQ(link.get_stats().num_resets_on_timeout, 0u);
}

TEST_F(ReplyTimeouts, AStalledPartialFrameIsDroppedByTheTimeOut) {
    link.push_bytes(hex("03 01 50 EB 07 00 00"));  // nothing complete behind the start
    step(1ms);
    step(1000ms);
    EXPECT_EQ(link.get_stats().num_resets_on_timeout, 0u);
    step(1ms);
    EXPECT_EQ(link.get_stats().num_resets_on_timeout, 1u);
    answer_with(hex("07"));
    auto reply = in_thread([&] { return link.send_bytes_wait_reply(hex("EB"), 5000ms); });
    until_waiting();
    step(1ms);
    ASSERT_TRUE(finishes(reply));
    EXPECT_EQ(reply.get(), hex("EB 07"));
}

TEST_F(ReplyTimeouts, TimeOutsBeyondTheClocksRangeWaitInsteadOfExpiring) {
    using days = std::chrono::duration<int64_t, std::ratio<86400>>;
    for (const std::chrono::milliseconds t :
         {std::chrono::milliseconds(days(90000)), -std::chrono::milliseconds(days(90000)),
          std::chrono::milliseconds::max(), std::chrono::milliseconds::min()}) {
        auto reply = in_thread([&] { return link.send_bytes_wait_reply(hex("EB"), t); });
        until_waiting();
        step(1000ms);
        EXPECT_TRUE(still_pending(reply)) << t.count();
        link.push_packet(hex("EB 01"));
        step(1ms);
        ASSERT_TRUE(finishes(reply));
        EXPECT_EQ(reply.get(), hex("EB 01"));
    }
}

TEST_F(ReplyTimeouts, AnInterruptionCheckEndsAWaitAndWithdrawsItsRequest) {
    std::atomic<bool> interrupt{false};
    auto reply = in_thread([&] {
        const ScopedInterruptionCheck check([&] {
            if (interrupt) throw std::runtime_error("interrupted");
        });
        return link.send_bytes_wait_reply(hex("EB"), 3600000ms);
    });
    until_waiting();
    interrupt = true;  // no step of the clock: the check runs on real time
    ASSERT_TRUE(finishes(reply));
    EXPECT_EQ(what_of([&] { reply.get(); }), "interrupted");
    EXPECT_EQ(link.num_reply_waiters(), 0u);
    // Its late reply is nobody's: queued as an orphan, not taken as expected.
    std::vector<bytes_t> offered;
    link.setOnReceive([&](std::span<const std::byte> p) {
        offered.emplace_back(p.begin(), p.end());
        return true;
    });
    link.push_packet(hex("EB 01"));
    step(1ms);
    EXPECT_EQ(offered, std::vector<bytes_t>{hex("EB 01")});
}

TEST_F(ReplyRouting, APacketReadBeforeARequestWentOutNeverAnswersIt) {
    // The reader is held in the callback of packet 14 while the request goes out; the
    // EB behind it came in the same read, before the request.
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    link.setOnReceive([&](std::span<const std::byte> p) {
        if (p[0] != std::byte{0x14}) return false;
        entered.set_value();
        released.wait();
        return true;
    });
    link.push_bytes(concat({frame_of(hex("14")), frame_of(hex("EB 01"))}));
    auto pass = in_thread([&] { step(1ms); });
    entered.get_future().wait();
    auto reply = in_thread([&] { return link.send_bytes_wait_reply(hex("EB"), 5000ms); });
    until_waiting();
    release.set_value();
    ASSERT_TRUE(finishes(pass));
    EXPECT_TRUE(still_pending(reply));
    link.push_packet(hex("EB 02"));
    step(1ms);
    ASSERT_TRUE(finishes(reply));
    EXPECT_EQ(reply.get(), hex("EB 02"));
    EXPECT_EQ(link.dropped_stats().at(0xEB), 1u);
}

TEST_F(ReplyRouting, APacketTheCallbackCannotReadIsDroppedAndCountedAndTheLinkStays) {
    link.setOnReceive([](std::span<const std::byte> p) -> bool {
        if (p.size() < 3) throw std::runtime_error("exceeding buffer capacity");
        return true;
    });
    link.push_packet(hex("14"));
    link.push_packet(hex("14 05 04"));
    step(1ms);
    EXPECT_EQ(link.malformed_stats().at(0x14), 1u);
    EXPECT_EQ(link.received_stats().at(0x14), 2u);
    EXPECT_TRUE(link.is_connected());
    answer_with(hex("01"));
    auto reply = in_thread([&] { return link.send_bytes_wait_reply(hex("EB"), 1000ms); });
    until_waiting();
    step(1ms);
    ASSERT_TRUE(finishes(reply));
    EXPECT_EQ(reply.get(), hex("EB 01"));
}

TEST_F(ReplyQueues, OrphanQueueKeepsTheNewest) {
    link.set_max_queue_size(3);
    for (unsigned i = 0; i < 5; ++i)
        link.push_packet(bytes({0x14, i}));
    step(1ms);
    EXPECT_EQ(link.received_queue_size(0x14), 3u);
    EXPECT_EQ(link.dropped_stats().at(0x14), 2u);
    bytes_t out;
    ASSERT_TRUE(link.pop_received_queue(0x14, out));
    EXPECT_EQ(out, hex("14 02"));
    link.clear_received_queue(0x14);
    EXPECT_FALSE(link.pop_received_queue(0x14, out));
    link.push_packet(hex("15"));
    link.push_packet(hex("16"));
    step(1ms);
    EXPECT_EQ(link.received_queues_size(), 2u);
    link.clear_received_queues();
    EXPECT_EQ(link.received_queues_size(), 0u);
}

TEST_F(ReplyQueues, RefusedAndUnframeablePacketsRaiseBeforeSending) {
    EXPECT_THROW(link.send_bytes({}), app_utils::Exception);
    const bytes_t huge(65536, std::byte{1});
    EXPECT_THROW(link.send_bytes(huge), app_utils::Exception);
    EXPECT_EQ(link.num_requests(), 0u);
}

TEST_F(ReplyQueues, ReceiveRate) {
    const int id = 0x4C;
    link.receive_rate_read_reset(id);
    step(500ms);
    for (int i = 0; i < 10; ++i)
        link.push_packet(concat({hex("4C"), bytes_t(99)}));
    step(1ms);
    EXPECT_FLOAT_EQ(link.receive_rate_read_reset(id), 1000.0f * 1000 / 501);
    EXPECT_FLOAT_EQ(link.receive_rate_read_reset(id), 0.0f);  // less than a millisecond later
}

TEST(ReplyIdentifiers, TextsAndIdentifiers) {
    struct Named : ScriptedLink {
        std::string packet_id_to_str(uint8_t id) const override { return id == 14 ? "GetVornConf" : "X"; }
        int extract_packet_id(int reply_id) const override { return reply_id & 0xFF; }
    } named;
    EXPECT_EQ(AsyncPacketHandler::make_reply_id(3, 14), 3 * 256 + 14);
    EXPECT_EQ(named.reply_id_to_str(3 * 256 + 14), "GetVornConf[3]");
    EXPECT_EQ(named.reply_id_to_str(14), "GetVornConf");
    ScriptedLink plain;
    EXPECT_EQ(plain.reply_id_to_str(5 * 256 + 235), "235[5]");
    std::span<const std::byte> empty;
    EXPECT_THROW(plain.to_reply_identifier(empty, false), app_utils::Exception);
}

// A reader that got no processor while a simulation raced on: the device
// answered well in time, but the clock is past the deadline by the time the
// reader's pass ends. The pass counts from the start of its read, so the wait
// takes the reply on the next pass instead of timing out.
class RacedLink : public ScriptedLink {
public:
    std::shared_ptr<ManualTimeSource> clock;
    std::atomic<bool> race{false};
    // The reader calls the override below: it stops before the override goes.
    ~RacedLink() override { disconnect(true); }

protected:
    bool read_once_impl(bytes_t& buffer) override {
        // The read after the race comes late too: a waiter that would expire on
        // the clock alone has done so before the reply is read.
        if (raced.exchange(false)) eventually([&] { return num_reply_waiters() == 0; }, 200ms);
        const bool got = ScriptedLink::read_once_impl(buffer);
        if (!got && race.exchange(false)) {
            push_packet(hex("EB 01"));
            clock->advance(600ms);
            raced = true;
        }
        return got;
    }

private:
    std::atomic<bool> raced{false};
};

TEST(ReplyTimeoutsOnARacingClock, AReplySentInTimeButReadLateIsTaken) {
    auto clock = std::make_shared<ManualTimeSource>();
    RacedLink link;
    link.clock = clock;
    link.set_time_source(clock);
    ASSERT_TRUE(link.connect());
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    auto reply = std::async(std::launch::async, [&] { return link.send_bytes_wait_reply(hex("EB"), 500ms); });
    ASSERT_TRUE(eventually([&] { return link.num_reply_waiters() == 1; }));
    link.race = true;
    ASSERT_TRUE(clock->step(1ms));
    ASSERT_TRUE(clock->step(1ms));
    ASSERT_TRUE(finishes(reply));
    EXPECT_EQ(reply.get(), hex("EB 01"));
}

namespace {

// A manual clock that, read by one chosen thread, asks from another thread whether the
// endpoint's reply queues can be looked at, and notes when they could not within a
// busy machine's margin: that thread read the clock while it held their lock.
class LockProbingClock : public ManualTimeSource {
public:
    std::atomic<const ScriptedLink*> link{nullptr};
    std::atomic<std::thread::id> prober{};
    mutable std::atomic<int> reads_under_lock{0};

    time_point time_now() const override {
        const ScriptedLink* const probed = link.load();
        if (probed != nullptr && std::this_thread::get_id() == prober.load()) {
            // Not waited on here: a probe that found the lock taken finishes once it is
            // given back, and the clock's end waits for it.
            std::lock_guard lock(probes_mutex);
            probes.push_back(std::async(std::launch::async, [probed] { return probed->num_reply_waiters(); }));
            if (probes.back().wait_for(5s) != std::future_status::ready) ++reads_under_lock;
        }
        return ManualTimeSource::time_now();
    }

private:
    mutable std::mutex probes_mutex;
    mutable std::vector<std::future<size_t>> probes;  // guarded by probes_mutex
};

}  // namespace

TEST(ReplyTimeoutsUnderThreads, AWaitThatTimesOutWritesItsTextAndThrowsWithoutHoldingTheReplyQueues) {
    // The reader and every other caller need the reply queues' lock; a time-out's text
    // reads the clock and its exception takes a backtrace, milliseconds on a busy machine.
    auto clock = std::make_shared<LockProbingClock>();
    ScriptedLink link;
    link.set_time_source(clock);
    ASSERT_TRUE(link.connect());
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->link = &link;
    auto reply = std::async(std::launch::async, [&] {
        clock->prober = std::this_thread::get_id();
        return link.send_bytes_wait_reply(hex("EB"), 500ms);
    });
    ASSERT_TRUE(eventually([&] { return link.num_reply_waiters() == 1; }));
    ASSERT_TRUE(clock->step(501ms));
    ASSERT_TRUE(finishes(reply));
    EXPECT_THROW(reply.get(), TimeoutException);
    EXPECT_EQ(clock->reads_under_lock.load(), 0);
    link.disconnect(true);
}

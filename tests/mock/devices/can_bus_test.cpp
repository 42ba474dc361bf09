// The simulated CAN bus: frames, delivery to the other nodes, bit-rate
// mismatches, the history, the log lines by verbose level, and nodes that
// leave while their loop waits.

#include "comm_test_device.hpp"

#include "mock/devices/can_bus.hpp"
#include "mock/devices/hw.can.hpp"
#include "tests/support/helpers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace vorn;
using namespace std::chrono_literals;
using comm::can::CANBus;
using comm::can::make_can_id;
using comm::can::wire_budget_t;
using vorn::testing::bytes_t;
using vorn::testing::IdleSim;
using vorn::testing::lines_of;
using vorn::testing::message_of;
using vorn::testing::stdout_of;
using vorn::testing::TestCanAdapter;

comm::can::frame_ptr frame_of(uint32_t id, std::vector<uint8_t> data) {
    bytes_t bytes;
    for (const uint8_t b : data)
        bytes.push_back(std::byte{b});
    return CANBus::make_frame(id, bytes.data(), static_cast<uint8_t>(bytes.size()));
}

uint32_t frame_id(uint8_t sender, CANPacketId kind, uint8_t destination) {
    return make_can_id(sender, kind, destination);
}

TEST(CANBus, MakeFrameRefusesWideIdentifiersBeforeLongPayloads) {
    const bytes_t data(9, std::byte{0x5A});
    const auto frame = CANBus::make_frame(0x1FFFFFFF, data.data(), 8);
    EXPECT_EQ(frame->id, 0x1FFFFFFFu);
    EXPECT_EQ(frame->extended, 1u);
    EXPECT_EQ(frame->length, 8u);
    EXPECT_EQ(frame->data[7], std::byte{0x5A});
    EXPECT_EQ(frame->data[8], std::byte{0});
    EXPECT_EQ(message_of([&] { CANBus::make_frame(0x20000000, data.data(), 9); }),
              "CAN (Extended) ID must not exceed 29 bits");
    EXPECT_EQ(message_of([&] { CANBus::make_frame(1, data.data(), 9); }), "max CAN payload exceeded: 9");
    const auto empty = CANBus::make_frame(1, nullptr, 0);
    EXPECT_EQ(empty->length, 0u);
    EXPECT_EQ(empty->extended, 1u);
}

TEST(CANBus, ANodeTakesInFramesForItsNodeIdOfTheMomentAndForAllButNotItsOwn) {
    // The acceptance filter: a frame for node 3 reaches node 3 only, a broadcast every
    // node but its sender's; a stranger, no node of the bus, reaches all. The filter
    // acts as the frame comes off the wire, with the node id the adapter has then: a
    // frame for another node never enters the node's queue.
    IdleSim sim("rx");
    CANBus bus;
    TestCanAdapter a(2), b(3), c(4), stranger(9);
    bus.connect_node(a, sim);
    const auto node_b = bus.connect_node(b, sim);
    const auto node_c = bus.connect_node(c, sim);
    EXPECT_EQ(bus.num_connected_nodes(), 3u);
    bus.publish_frame(frame_of(frame_id(2, CANPacketId::SINGLE_FRAME, 3), {230}), 2, &a, CAN_Baudrate::_1M);
    bus.publish_frame(frame_of(frame_id(9, CANPacketId::SINGLE_FRAME, 255), {238}), 9, &stranger, CAN_Baudrate::_1M);
    bus.publish_frame(frame_of(frame_id(2, CANPacketId::SINGLE_FRAME, 255), {14}), 2, &a, CAN_Baudrate::_1M);
    bus.publish_frame(frame_of(frame_id(3, CANPacketId::SINGLE_FRAME, 4), {16}), 3, &b, CAN_Baudrate::_1M);
    c.node_id = 7;
    bus.publish_frame(frame_of(frame_id(3, CANPacketId::SINGLE_FRAME, 7), {15}), 3, &b, CAN_Baudrate::_1M);
    bus.publish_frame(frame_of(frame_id(3, CANPacketId::SINGLE_FRAME, 4), {17}), 3, &b, CAN_Baudrate::_1M);
    EXPECT_EQ(node_b->num_queued_frames(), 3u);
    EXPECT_EQ(node_c->num_queued_frames(), 4u);
    sim.run(2ms);
    ASSERT_EQ(a.num_received(), 1u);
    ASSERT_EQ(b.num_received(), 3u);
    ASSERT_EQ(c.num_received(), 4u);
    EXPECT_EQ(a.received()[0].data[0], std::byte{238});
    EXPECT_EQ(b.received()[0].data[0], std::byte{230});
    EXPECT_EQ(b.received()[1].data[0], std::byte{238});
    EXPECT_EQ(b.received()[2].data[0], std::byte{14});
    EXPECT_EQ(c.received()[2].data[0], std::byte{16});  // for 4 while it was 4
    EXPECT_EQ(c.received()[3].data[0], std::byte{15});  // for 7 once it was 7
    EXPECT_TRUE(a.all_in_interrupt_context());
    EXPECT_TRUE(b.all_in_interrupt_context());
    EXPECT_EQ(bus.get_bus_history().size(), 6u);
}

TEST(CANBus, ANodeAtAnotherBitRateMissesEveryFrameWithOneLineEach) {
    IdleSim sim("rx");
    CANBus bus;
    TestCanAdapter sender(1, CAN_Baudrate::_500K), slow(2, CAN_Baudrate::_500K), fast(3, CAN_Baudrate::_1M);
    bus.connect_node(slow, sim);
    bus.connect_node(fast, sim);
    const std::string out = stdout_of([&] {
        for (int i = 0; i < 2; ++i)
            bus.publish_frame(frame_of(frame_id(1, CANPacketId::SINGLE_FRAME, 255), {230}), 1, &sender,
                              CAN_Baudrate::_500K);
    });
    EXPECT_EQ(lines_of(out), std::vector<std::string>(2,
                                                      "CAN Bus - baudrate discrepancy: frame publish at 500K to 3 "
                                                      "working at 1M"));
    sim.run(2ms);
    EXPECT_EQ(slow.num_received(), 2u);
    EXPECT_EQ(fast.num_received(), 0u);
    EXPECT_EQ(bus.get_bus_history().size(), 2u);
}

TEST(CANBus, FramesQueuedBeforeTheLoopRunsAreHandedOverInOneFirstPassOldestFirst) {
    IdleSim sim("rx");
    CANBus bus;
    TestCanAdapter sender(1), receiver(2);
    const auto node = bus.connect_node(receiver, sim);
    for (uint8_t i = 0; i < 5; ++i)
        bus.publish_frame(frame_of(frame_id(1, CANPacketId::SINGLE_FRAME, 2), {i}), 1, &sender, CAN_Baudrate::_1M);
    EXPECT_EQ(node->num_queued_frames(), 5u);
    EXPECT_FALSE(node->loop_started());
    sim.run(2ms);
    ASSERT_EQ(receiver.num_received(), 5u);
    for (uint8_t i = 0; i < 5; ++i)
        EXPECT_EQ(receiver.received()[i].data[0], std::byte{i});
    EXPECT_EQ(node->num_queued_frames(), 0u);
    EXPECT_TRUE(receiver.all_in_interrupt_context());

    // While the receiving simulation stands still its queue grows; one pass
    // then hands over more than the ring holds and the adapter drops the oldest.
    for (uint8_t i = 0; i < 70; ++i)
        bus.publish_frame(frame_of(frame_id(1, CANPacketId::SINGLE_FRAME, 2), {i}), 1, &sender, CAN_Baudrate::_1M);
    EXPECT_EQ(node->num_queued_frames(), 70u);
    sim.run(2ms);
    EXPECT_EQ(receiver.num_received(), 75u);
    EXPECT_EQ(receiver.rx_frame_drop_count(), 12u);  // a ring of 64 holds 63 unread frames
}

TEST(CANBus, AReceiverPacedToRealTimeTakesInAWaitingBacklogAWindowsFramesAtATime) {
    // Paced devices share only the wall clock: a paced receiver that got no processor for
    // a while finds many milliseconds of frames waiting, and a paced sender that catches
    // up on real time sends many of its milliseconds' frames in a burst. The receiver
    // takes them in, in their order, a window's frames (16 at 1 Mbit/s) at a time and
    // each batch a microsecond of its own time after the last, so that its firmware takes
    // each in before the next comes. A receiver in simulated time takes in whatever has
    // come at once.
    for (const bool paced : {true, false}) {
        SCOPED_TRACE(paced ? "paced" : "unpaced");
        IdleSim sim("rx");
        sim.set_track_real_time(paced);
        sim.run(1ms);
        CANBus bus;
        TestCanAdapter sender(1), receiver(2);
        bus.connect_node(receiver, sim);
        for (uint8_t i = 0; i < 40; ++i)
            bus.publish_frame(frame_of(frame_id(1, CANPacketId::SINGLE_FRAME, 2), {i}), 1, &sender, CAN_Baudrate::_1M);
        sim.run(2ms);
        ASSERT_EQ(receiver.num_received(), 40u);
        const auto frames = receiver.received();
        const auto times = receiver.received_at();
        for (size_t k = 0; k < 40; ++k) {
            EXPECT_EQ(times[k], times[0] + (paced ? static_cast<int64_t>(k / 16) : 0)) << k;
            EXPECT_EQ(frames[k].data[0], std::byte(k));
        }
        EXPECT_TRUE(receiver.all_in_interrupt_context());
    }
}

// A receiver with room for 5 frames in its ring and a backlog of 40 waiting (frame k
// carrying k): it takes in 5, then, once its firmware makes room, the rest in order,
// none dropped.
void expect_backlog_taken_as_room_comes(IdleSim& sim, TestCanAdapter& receiver) {
    sim.run(2ms);
    EXPECT_EQ(receiver.num_received(), 5u);
    receiver.room = SIZE_MAX;
    sim.run(2ms);
    ASSERT_EQ(receiver.num_received(), 40u);
    const auto frames = receiver.received();
    for (size_t k = 0; k < 40; ++k)
        EXPECT_EQ(frames[k].data[0], std::byte(k));
    EXPECT_EQ(receiver.rx_frame_drop_count(), 0u);
}

TEST(CANBus, AReceiverInSimulatedTimeTakesAPacedSendersBacklogAsItsRingHasRoom) {
    // No lock-step holds a paced sender to an unpaced receiver's clock: a receiver the
    // machine held back finds milliseconds of its frames waiting (40 frames over three
    // windows of the wire), and a firmware that has not emptied its ring yet. It takes them
    // in as a paced receiver does, no more than its ring has room for, the rest in order
    // once the firmware makes room; not all at once into a full ring.
    IdleSim sim("rx");
    sim.run(1ms);
    CANBus bus;
    TestCanAdapter paced(1), receiver(2);
    receiver.room = 5;
    bus.connect_node(receiver, sim);
    for (uint8_t i = 0; i < 40; ++i) {
        const auto frame = frame_of(frame_id(1, CANPacketId::SINGLE_FRAME, 2), {i});
        const int64_t now_ns = (1 + i / 16) * 1'000'000;
        EXPECT_TRUE(bus.transmit_frame_at(*frame, paced, CAN_Baudrate::_1M, 1e6f, wire_budget_t::no_time, now_ns,
                                          wire_budget_t::clock_kind_t::shared)
                        .admitted);
    }
    expect_backlog_taken_as_room_comes(sim, receiver);
}

TEST(CANBus, APacedReceiversBacklogWaitsForRoomInTheReceiveRing) {
    // A firmware that has not yet emptied its ring (it got no processor either) finds
    // no more of a backlog handed over than the ring has room for: the rest waits in the
    // queue, none is dropped, and it comes in order once the firmware makes room.
    IdleSim sim("rx");
    sim.set_track_real_time(true);
    sim.run(1ms);
    CANBus bus;
    TestCanAdapter sender(1), receiver(2);
    receiver.room = 5;
    bus.connect_node(receiver, sim);
    for (uint8_t i = 0; i < 40; ++i)
        bus.publish_frame(frame_of(frame_id(1, CANPacketId::SINGLE_FRAME, 2), {i}), 1, &sender, CAN_Baudrate::_1M);
    expect_backlog_taken_as_room_comes(sim, receiver);
}

TEST(CANBus, APacedReceiverWhoseFirmwareTakesNothingInLosesFramesAsItsRingDoesAndKeepsNoBacklog) {
    // Held back by the machine (its simulation does not run), a paced receiver loses
    // nothing: the frames wait in its queue. Once it runs, a firmware that takes nothing
    // from its full ring for a window's time of its own is not held back: the frames come
    // on at the wire's pace, a window's frames a millisecond, and the ring drops its
    // oldest, counted, with a line that says so. The queue does not outgrow the wire.
    IdleSim sim("rx");
    sim.set_track_real_time(true);
    sim.run(1ms);
    CANBus bus;
    TestCanAdapter sender(1), receiver(2);
    receiver.room = 0;
    const auto node = bus.connect_node(receiver, sim);
    for (int i = 0; i < 400; ++i)
        bus.publish_frame(frame_of(frame_id(1, CANPacketId::SINGLE_FRAME, 2), {uint8_t(i)}), 1, &sender,
                          CAN_Baudrate::_1M);
    EXPECT_EQ(node->num_queued_frames(), 400u);
    const std::string out = stdout_of([&] { sim.run(10ms); });
    // About 9 windows' frames in 10 ms of its time, none before the first millisecond.
    EXPECT_GE(receiver.num_received(), 8u * 16u);
    EXPECT_LE(receiver.num_received(), 10u * 16u);
    EXPECT_EQ(lines_of(out), std::vector<std::string>{"CAN Bus - node 2 takes no frame from its full receive ring: "
                                                      "frames come on at the wire's pace, the oldest dropped"});
    sim.run(20ms);
    EXPECT_EQ(node->num_queued_frames(), 0u);
    ASSERT_EQ(receiver.num_received(), 400u);
    EXPECT_EQ(receiver.rx_frame_drop_count(), 400u - 63u);  // a ring of 64 holds 63 unread frames
    EXPECT_EQ(receiver.received().back().data[0], std::byte{399 & 0xFF});
}

namespace {

// A firmware that plugs the bus into its device and sends `frames` one-byte frames back
// to back from node `adapter` at 1 Mbit/s, from `start_us` on.
std::function<void()> sender_firmware(CANBus& bus, TestCanAdapter& adapter, int frames, int64_t start_us) {
    return [&bus, &adapter, frames, start_us] {
        vorn::mock::plugged_can_bus = &bus;
        chThdSleepMicroseconds(start_us);
        for (int i = 0; i < frames; ++i) {
            const std::byte data{static_cast<uint8_t>(i)};
            hw::can::transmit(adapter, CAN_Baudrate::_1M,
                              make_can_id(adapter.get_node_id(), CANPacketId::SINGLE_FRAME, 255), &data, 1);
        }
        for (;;)
            chThdSleepMilliseconds(1);
    };
}

// How many frames of the history went on the wire at each time, in microseconds.
std::map<int64_t, int> frames_by_time(const CANBus& bus) {
    std::map<int64_t, int> counts;
    for (const auto& entry : bus.get_bus_history())
        ++counts[entry.at_ns / 1000];
    return counts;
}

}  // namespace

TEST(CANBus, ControllersInLockStepShareTheWireTimeAsOneSenderWould) {
    // Alone, a controller sends 16 frames at 1 Mbit/s, and the next 16 a millisecond
    // later, in its own simulated time. Two in lock-step, each sending 24 frames at once,
    // share the bus as one sender of their 48 frames would: 16 a millisecond. Every frame
    // reaches the listening node.
    {
        CANBus bus;
        TestCanAdapter one(1);
        SimulationController a(sender_firmware(bus, one, 20, 500), "a");
        a.run(5ms);
        EXPECT_EQ(frames_by_time(bus), (std::map<int64_t, int>{{500, 16}, {1500, 4}}));
        a.stop();
    }
    CANBus bus;
    TestCanAdapter one(1), two(2), listener(3, CAN_Baudrate::_1M, 128);
    IdleSim rx("rx");
    bus.connect_node(listener, rx);
    SimulationController a(sender_firmware(bus, one, 24, 500), "a");
    SimulationController b(sender_firmware(bus, two, 24, 500), "b");
    a.sync_with_sim(b);
    std::thread runner([&] { b.run(5ms); });
    a.run(5ms);
    runner.join();
    rx.run(5ms);
    // Which of them gets a window's room first depends on which steps first; the bus
    // never carries more than 16 frames in a window, and both are done within a window
    // of when one sender of all 48 would be (at 2500 us).
    const auto by_time = frames_by_time(bus);
    int frames = 0;
    for (const auto& [at_us, count] : by_time) {
        EXPECT_LE(count, 16) << at_us;
        EXPECT_EQ((at_us - 500) % 1000, 0) << at_us;
        frames += count;
    }
    EXPECT_EQ(frames, 48);
    EXPECT_EQ(by_time.begin()->second, 16);
    EXPECT_LE(by_time.rbegin()->first, 3500);
    EXPECT_EQ(listener.num_received(), 48u);
    a.stop();
    b.stop();
}

TEST(CANBus, TheSharedClockIsWhereAPacedSenderThatKeepsRealTimePutsItsFrames) {
    // A sender on its own clock 5 s ahead of the wall's (an unpaced stretch), then one
    // on the shared clock (pacing switched on): the shared clock goes on from where the
    // bus stands, and a harness that counts frames by bus time reads the clock there.
    CANBus bus;
    TestCanAdapter unpaced(1), paced(2);
    const auto frame = frame_of(frame_id(1, CANPacketId::SINGLE_FRAME, 3), {1});
    const int64_t ahead_ns = bus.shared_clock_ns() + 5'000'000'000;
    EXPECT_TRUE(
        bus.transmit_frame_at(*frame, unpaced, CAN_Baudrate::_1M, 1e6f, wire_budget_t::no_time, ahead_ns).admitted);
    const int64_t wall_ns = SimulationController::wall_clock_ns() - bus.epoch_ns();
    const auto admission = bus.transmit_frame_at(*frame, paced, CAN_Baudrate::_1M, 1e6f, wire_budget_t::no_time,
                                                 wall_ns, wire_budget_t::clock_kind_t::shared);
    ASSERT_TRUE(admission.admitted);
    EXPECT_GE(admission.at_ns, ahead_ns);
    const int64_t shared_ns = bus.shared_clock_ns();
    EXPECT_GE(shared_ns, admission.at_ns);
    EXPECT_LT(shared_ns, admission.at_ns + 1'000'000'000);
}

TEST(CANBus, HistoryKeepsTheLastCapacityFramesOldestFirst) {
    CANBus bus;
    TestCanAdapter sender(1);
    int published = 0;
    const auto publish = [&](int n) {
        for (int k = 0; k < n; ++k, ++published)
            bus.publish_frame(
                frame_of(frame_id(1, CANPacketId::SINGLE_FRAME, 2), {uint8_t(published), uint8_t(published >> 8)}), 1,
                &sender, CAN_Baudrate::_1M);
    };
    const auto first_and_last = [&] {
        const auto history = bus.get_bus_history();
        const auto value = [](const CANBus::can_bus_frame_t& e) {
            return std::to_integer<int>(e.frame->data[0]) | (std::to_integer<int>(e.frame->data[1]) << 8);
        };
        return std::vector<int>{int(history.size()), value(history.front()), value(history.back())};
    };
    publish(1000);
    EXPECT_EQ(first_and_last(), (std::vector<int>{1000, 0, 999}));
    publish(1);
    EXPECT_EQ(first_and_last(), (std::vector<int>{1000, 1, 1000}));
    bus.clear_history(0);
    EXPECT_TRUE(bus.get_bus_history().empty());
    EXPECT_EQ(bus.history_capacity(), 1000u);
    bus.clear_history(10);
    publish(25);
    EXPECT_EQ(first_and_last(), (std::vector<int>{10, 1016, 1025}));
    EXPECT_EQ(bus.take_history().size(), 10u);
    EXPECT_TRUE(bus.get_bus_history().empty());
}

TEST(CANBus, ConnectAndDisconnectRulesAndTheirLogLines) {
    IdleSim sim("rx");
    CANBus bus;
    bus.set_verbose_level(1);
    TestCanAdapter adapter(4);
    std::string out = stdout_of([&] { bus.connect_node(adapter, sim); });
    EXPECT_THAT(out,
                ::testing::MatchesRegex("comm::can::CANBus::connect_node vorn::testing::TestCanAdapter 0x[0-9a-f]+ "
                                        "4 \\(0 node\\(s\\) on bus already\\)\n"));
    out =
        stdout_of([&] { EXPECT_EQ(message_of([&] { bus.connect_node(adapter, sim); }), "node is already connected"); });
    EXPECT_THAT(out, ::testing::HasSubstr("4 (1 node(s) on bus already)"));
    EXPECT_TRUE(bus.is_connected(adapter));
    out = stdout_of([&] { bus.disconnect_node(adapter); });
    EXPECT_THAT(out, ::testing::MatchesRegex(
                         "comm::can::CANBus::disconnect_node vorn::testing::TestCanAdapter 0x[0-9a-f]+ 4\n"));
    EXPECT_FALSE(bus.is_connected(adapter));
    EXPECT_EQ(bus.num_connected_nodes(), 0u);
    bus.set_verbose_level(0);
    EXPECT_EQ(message_of([&] { bus.disconnect_node(adapter); }), "node is not connected");
}

TEST(CANBus, LogLinesFollowTheVerboseLevel) {
    const auto single = frame_of(frame_id(1, CANPacketId::SINGLE_FRAME, 3), {230});
    const auto heartbeat = frame_of(frame_id(1, CANPacketId::SINGLE_FRAME, 3), {238});
    const auto old_single = frame_of(frame_id(1, CANPacketId::SINGLE_FRAME_PACKET, 3), {1, 0, 235});
    const auto end = frame_of(frame_id(3, CANPacketId::MULTI_FRAME_END, 1), {3, 230, 0, 20, 0x12, 0x34});
    const auto old_end = frame_of(frame_id(3, CANPacketId::MULTI_FRAME_PACKET_END, 1), {3, 14, 1, 4, 0, 0});
    const auto first_piece = frame_of(frame_id(3, CANPacketId::MULTI_FRAME_PACKET, 1), {0, 14, 1, 2});
    const auto piece = frame_of(frame_id(3, CANPacketId::MULTI_FRAME_PACKET, 1), {7, 1, 2, 3});
    const auto new_piece = frame_of(frame_id(3, CANPacketId::MULTI_FRAME, 1), {1, 2, 3});
    const auto xl = frame_of(frame_id(3, CANPacketId::MULTI_FRAME_PACKET_XL, 1), {1, 3, 1});
    const auto kind4 = frame_of(frame_id(3, static_cast<CANPacketId>(4), 1), {});
    const auto unknown_packet = frame_of(frame_id(1, CANPacketId::SINGLE_FRAME, 3), {99});

    struct Case {
        comm::can::frame_ptr frame;
        uint8_t sender;
        int from_level;  // the lowest level that writes the line
        std::string line;
    };
    const std::vector<Case> cases{
        {single, 1, 0, "CAN frame 1 -> 3 SINGLE_FRAME GetVersion"},
        {heartbeat, 1, 4, "CAN frame 1 -> 3 SINGLE_FRAME HeartbeatPulse"},
        {old_single, 1, 4, "CAN frame 1 -> 3 SINGLE_FRAME_PACKET GetState"},
        {end, 3, 0, "CAN frame 3 -> 1 MULTI_FRAME_END 20B GetVersion"},
        {old_end, 3, 3, "CAN frame 3 -> 1 MULTI_FRAME_PACKET_END 260B GetVornConf"},
        {first_piece, 3, 0, "CAN frame 3 -> 1 MULTI_FRAME_PACKET GetVornConf"},
        {piece, 3, 6, "CAN frame 3 -> 1 MULTI_FRAME_PACKET 7"},
        {new_piece, 3, 6, "CAN frame 3 -> 1 MULTI_FRAME "},
        {xl, 3, 0, "CAN frame 3 -> 1 MULTI_FRAME_PACKET_XL "},
        {kind4, 3, 0, "CAN frame 3 -> 1 <INVALID ENUM VALUE> "},
        {unknown_packet, 1, 0, "CAN frame 1 -> 3 SINGLE_FRAME <INVALID ENUM VALUE>"},
    };
    CANBus bus;
    for (const Case& c : cases) {
        for (int level = 0; level <= 7; ++level) {
            bus.set_verbose_level(level);
            const std::string out = stdout_of([&] { bus.log_frame(*c.frame, c.sender); });
            EXPECT_EQ(out, level >= c.from_level ? c.line + "\n" : "") << c.line << " at level " << level;
        }
    }
}

TEST(CANBus, PublishingLogsFromLevelTwoAndPrintHistoryAtAnyLevel) {
    CANBus bus;
    TestCanAdapter sender(1);
    const auto frame = frame_of(frame_id(1, CANPacketId::SINGLE_FRAME, 3), {230});
    bus.set_verbose_level(1);
    EXPECT_EQ(stdout_of([&] { bus.publish_frame(frame, 1, &sender, CAN_Baudrate::_1M); }), "");
    // The level is also written in place, through the non-const reader.
    int& level = bus.get_verbose_level();
    level = 2;
    EXPECT_EQ(std::as_const(bus).get_verbose_level(), 2);
    EXPECT_EQ(stdout_of([&] { bus.publish_frame(frame, 1, &sender, CAN_Baudrate::_1M); }),
              "CAN frame 1 -> 3 SINGLE_FRAME GetVersion\n");
    bus.set_verbose_level(0);
    EXPECT_EQ(stdout_of([&] { bus.print_history(); }),
              "CAN frame 1 -> 3 SINGLE_FRAME GetVersion\n"
              "CAN frame 1 -> 3 SINGLE_FRAME GetVersion\n");
    bus.clear_history(0);
    EXPECT_EQ(stdout_of([&] { bus.print_history(); }), "");
}

TEST(CANBus, AnInconsistentSenderFailsAVerbosePublishBeforeAnyDelivery) {
    IdleSim sim("rx");
    CANBus bus;
    TestCanAdapter sender(1), receiver(2);
    bus.connect_node(receiver, sim);
    const auto frame = frame_of(frame_id(5, CANPacketId::SINGLE_FRAME, 2), {230});
    bus.set_verbose_level(2);
    EXPECT_EQ(message_of([&] { bus.publish_frame(frame, 1, &sender, CAN_Baudrate::_1M); }),
              "inconsistent sender_id: 5 vs 1");
    EXPECT_TRUE(bus.get_bus_history().empty());
    bus.set_verbose_level(0);
    bus.publish_frame(frame, 1, &sender, CAN_Baudrate::_1M);
    sim.run(2ms);
    EXPECT_EQ(receiver.num_received(), 1u);
    EXPECT_EQ(bus.get_bus_history().size(), 1u);
}

TEST(CANBus, DisconnectingWakesAWaitingLoopWhichEndsWithoutTouchingTheAdapter) {
    IdleSim sim("rx");
    CANBus bus;
    auto receiver = std::make_unique<TestCanAdapter>(2);
    const auto node = bus.connect_node(*receiver, sim);
    sim.run(2ms);
    EXPECT_TRUE(node->loop_started());
    EXPECT_FALSE(node->loop_ended());
    bus.disconnect_node(*receiver);
    receiver.reset();  // the firmware's adapter goes with its thread
    sim.run(2ms);
    EXPECT_TRUE(node->loop_ended());
}

TEST(CANBus, DestroyingTheBusEndsTheLoopsOfItsNodes) {
    IdleSim sim("rx");
    TestCanAdapter receiver(2);
    std::shared_ptr<comm::can::CANNode> node;
    {
        CANBus bus;
        node = bus.connect_node(receiver, sim);
        sim.run(2ms);
    }
    sim.run(2ms);
    EXPECT_TRUE(node->loop_ended());
}

}  // namespace

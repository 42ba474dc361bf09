// The simulated CAN controller: bit rates, the per-device bit-rate limiter in
// simulated time, and hardware start, stop and transmit on a fake bus.
#include "mock/devices/hw.can.hpp"

#include "sim_fixtures.hpp"

#include "mock/ChibiOS/ch_thread.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vorn::SimulationController;
using vorn::testing::message_of;
using vorn::testing::now_us;

// The simulated times at which `frames` frames sent back to back, from
// `start_us`, leave the sender at `rate`, when `sharing` senders share the bus.
std::vector<int64_t> send_times(CAN_Baudrate rate, int frames, int64_t start_us = 0, unsigned sharing = 1) {
    std::vector<int64_t> times;
    SimulationController sim(
        [&] {
            comm::can::set_can_throughput(rate);
            chThdSleepMicroseconds(start_us);
            for (int i = 0; i < frames; ++i) {
                times.push_back(now_us());
                comm::can::limit_tx_rate(sharing);
            }
        },
        "can");
    sim.run(1s);
    sim.stop();
    return times;
}

TEST(CanRate, BaudrateValuesGiveTheirBitRates) {
    const std::vector<std::pair<int, float>> cases = {
        {0, 125000},  {1, 250000},  {2, 500000},  {3, 1000000}, {4, 2000000},
        {5, 3000000}, {6, 5000000}, {7, 8000000}, {8, 1000000}, {-1, 1000000},
    };
    for (const auto& [value, bits] : cases) {
        EXPECT_EQ(comm::can::throughput_of(static_cast<CAN_Baudrate>(value)), bits) << value;
    }
}

TEST(CanRate, At125kTheSecondFrameOfAWindowMakesTheSenderSleep) {
    // 64 bits pass within the 125 of a millisecond; 128 do not.
    EXPECT_THAT(send_times(CAN_Baudrate::_125K, 4, 500), ::testing::ElementsAre(500, 500, 1500, 1500));
}

TEST(CanRate, At8MThe126thFrameWithinAMillisecondMakesTheSenderSleep) {
    const std::vector<int64_t> times = send_times(CAN_Baudrate::_8M, 130, 500);
    for (int i = 0; i < 126; ++i) {
        ASSERT_EQ(times[i], 500) << i;
    }
    EXPECT_EQ(times[126], 1500);
}

TEST(CanRate, FramesSpacedByTheShortestSpacingKeepUpWithASenderAtItsLimit) {
    // A receiver that takes one sender's frames in no faster than min_frame_spacing
    // keeps up with a sender that sends back to back: it never gets more than one
    // limiter window behind, however long the stream. With a spacing one microsecond
    // longer it falls further behind with every window.
    const std::vector<std::pair<CAN_Baudrate, int64_t>> cases = {
        {CAN_Baudrate::_125K, 500}, {CAN_Baudrate::_1M, 62}, {CAN_Baudrate::_3M, 21}, {CAN_Baudrate::_8M, 7}};
    for (const auto& [rate, spacing] : cases) {
        SCOPED_TRACE(static_cast<int>(rate));
        EXPECT_EQ(comm::can::min_frame_spacing(rate).count(), spacing);
        const std::vector<int64_t> sent = send_times(rate, 1000);
        // How far behind the sender such a receiver gets at the most.
        const auto most_behind = [&](int64_t step) {
            int64_t taken = sent.front() - step, most = 0;
            for (const int64_t at : sent) {
                taken = std::max(at, taken + step);
                most = std::max(most, taken - at);
            }
            return most;
        };
        EXPECT_LE(most_behind(spacing), 1000);
        EXPECT_GT(most_behind(spacing + 1), 1000);
    }
}

TEST(CanRate, SendersThatShareTheBusEachSendTheirShareOfWhatOneAloneMay) {
    // A lone sender may send 16 frames a millisecond at 1 Mbit/s (2 at 125 kbit/s).
    // Sharing it, each sends bursts of its share, at least one frame, then sleeps for
    // the time all the sharers' bursts take: together they send what one alone would.
    EXPECT_EQ(comm::can::lone_sender_frames(CAN_Baudrate::_125K), 2u);
    EXPECT_EQ(comm::can::lone_sender_frames(CAN_Baudrate::_1M), 16u);
    EXPECT_EQ(comm::can::lone_sender_frames(CAN_Baudrate::_8M), 126u);
    struct case_t {
        CAN_Baudrate rate;
        unsigned sharing;
        int burst;
        int64_t sleep_us;
    };
    const std::vector<case_t> cases = {
        {CAN_Baudrate::_1M, 2, 8, 1000},  {CAN_Baudrate::_1M, 4, 4, 1000},  {CAN_Baudrate::_1M, 5, 3, 937},
        {CAN_Baudrate::_1M, 9, 1, 562},   {CAN_Baudrate::_1M, 20, 1, 1250}, {CAN_Baudrate::_125K, 3, 1, 1500},
        {CAN_Baudrate::_8M, 9, 14, 1000},
    };
    for (const case_t& c : cases) {
        std::vector<int64_t> expected;
        for (int burst = 0; burst < 3; ++burst)
            expected.insert(expected.end(), c.burst, 500 + burst * c.sleep_us);
        EXPECT_EQ(send_times(c.rate, 3 * c.burst, 500, c.sharing), expected) << c.sharing << " at " << int(c.rate);
    }
}

TEST(CanRate, AFirstFrameAtTimeZeroLeavesTheWindowUnopened) {
    // The start stays 0, so the next frame opens the window at its own time
    // and keeps the count: 16 bytes are over the 125 bits of 125 kbit/s.
    float start_after_first = -1.0f, start_after_second = -1.0f;
    int64_t resumed_at = 0;
    SimulationController sim(
        [&] {
            comm::can::set_can_throughput(CAN_Baudrate::_125K);
            comm::can::limit_tx_rate();
            start_after_first = comm::can::tx_bytes_counter_start;
            chThdSleepMicroseconds(300);
            comm::can::limit_tx_rate();
            start_after_second = comm::can::tx_bytes_counter_start;
            resumed_at = now_us();
        },
        "can");
    sim.run(10ms);
    sim.stop();
    EXPECT_EQ(start_after_first, 0.0f);
    EXPECT_EQ(start_after_second, 300e-6f);
    EXPECT_EQ(resumed_at, 1300);
}

// A bus and adapter with the operations the simulated controller uses.
struct FakeAdapter {
    uint8_t node_id = 7;
    uint8_t get_node_id() const { return node_id; }
};

struct FakeBus {
    struct Frame {
        uint32_t eid;
        std::vector<std::byte> data;
    };
    static std::shared_ptr<const Frame> make_frame(uint32_t eid, const std::byte* data, uint8_t length) {
        if (eid > 0x1FFFFFFF) {
            APP_THROW(app_utils::Exception, "CAN (Extended) ID must not exceed 29 bits");
        }
        return std::make_shared<const Frame>(Frame{eid, std::vector<std::byte>(data, data + length)});
    }
    bool is_connected(const FakeAdapter& adapter) const { return node == &adapter; }
    // Served on the calling sim thread's device, as the simulated bus does it.
    void connect_node(FakeAdapter& adapter) {
        node = &adapter;
        connected_sim = SimulationController::get_tls_instance();
        ++connections;
    }
    void disconnect_node(FakeAdapter& adapter) {
        if (node != &adapter) {
            APP_THROW(app_utils::Exception, "not connected");
        }
        node = nullptr;
    }
    unsigned publish_frame(std::shared_ptr<const Frame> frame, uint8_t sender_id, FakeAdapter* sender,
                           CAN_Baudrate rate) {
        published.push_back({*frame, sender_id, sender, rate});
        return sharing;
    }

    struct Published {
        Frame frame;
        uint8_t sender_id;
        FakeAdapter* sender;
        CAN_Baudrate rate;
    };
    unsigned sharing = 1;  // what the bus answers a publication
    FakeAdapter* node = nullptr;
    SimulationController* connected_sim = nullptr;
    int connections = 0;
    std::vector<Published> published;
};

thread_local FakeBus* plugged = nullptr;
thread_local FakeAdapter* initialized = nullptr;

// On the calling thread's link variables.
vorn::mock::can_hw_t<FakeBus, FakeAdapter> can_hw() { return {plugged, initialized}; }

TEST(CanHardware, StartingTheHardwareConnectsTheAdapterToThePluggedBusOnceAndAgainKeepsIt) {
    FakeBus bus;
    std::string second_start = "not run";
    int connections = 0;
    SimulationController sim(
        [&] {
            thread_local FakeAdapter adapter;
            plugged = &bus;
            can_hw().init_hw(adapter);
            EXPECT_EQ(initialized, &adapter);
            EXPECT_EQ(bus.node, &adapter);
            connections = bus.connections;
            // A second start, as the firmware's re-initialisation makes it.
            second_start = message_of([&] { can_hw().init_hw(adapter); });
            EXPECT_EQ(bus.node, &adapter);
            EXPECT_EQ(initialized, &adapter);
            connections = bus.connections - connections;
            can_hw().deinit_hw(adapter);
            EXPECT_EQ(bus.node, nullptr);
            EXPECT_EQ(initialized, nullptr);
        },
        "can");
    sim.run(1ms);
    sim.stop();
    EXPECT_EQ(bus.connected_sim, &sim);
    EXPECT_EQ(second_start, "(nothing raised)");
    EXPECT_EQ(connections, 0);
}

TEST(CanHardware, WithoutABusTheAdapterIsMarkedAndStaysMarkedThroughDeinit) {
    SimulationController sim(
        [&] {
            thread_local FakeAdapter adapter;
            plugged = nullptr;
            can_hw().init_hw(adapter);
            can_hw().deinit_hw(adapter);
            EXPECT_EQ(initialized, &adapter);
        },
        "can");
    sim.run(1ms);
    sim.stop();
}

TEST(CanHardware, TransmitPublishesAsTheAdapterThenLimitsTheSender) {
    FakeBus bus;
    std::vector<int64_t> times;
    SimulationController sim(
        [&] {
            thread_local FakeAdapter adapter;
            plugged = &bus;
            comm::can::set_can_throughput(CAN_Baudrate::_125K);
            chThdSleepMicroseconds(100);
            const std::byte data[3] = {std::byte{1}, std::byte{2}, std::byte{3}};
            for (int i = 0; i < 2; ++i) {
                can_hw().transmit_eid(adapter, CAN_Baudrate::_125K, 0x1234567, data, 3);
                times.push_back(now_us());
            }
        },
        "can");
    sim.run(10ms);
    sim.stop();
    ASSERT_EQ(bus.published.size(), 2u);
    EXPECT_EQ(bus.published[0].frame.eid, 0x1234567u);
    EXPECT_EQ(bus.published[0].frame.data, (std::vector<std::byte>{std::byte{1}, std::byte{2}, std::byte{3}}));
    EXPECT_EQ(bus.published[0].sender_id, 7);
    EXPECT_EQ(bus.published[0].rate, CAN_Baudrate::_125K);
    // The second frame left at 100 us; its sender went on 1 ms later.
    EXPECT_THAT(times, ::testing::ElementsAre(100, 1100));
}

TEST(CanHardware, TransmitWithoutABusWarnsAndBadIdentifiersRaise) {
    std::string bad_id;
    testing::internal::CaptureStdout();
    SimulationController sim(
        [&] {
            thread_local FakeAdapter adapter;
            plugged = nullptr;
            const std::byte data[1] = {std::byte{9}};
            can_hw().transmit_eid(adapter, CAN_Baudrate::_1M, 1, data, 1);
            bad_id = message_of([&] { can_hw().transmit_eid(adapter, CAN_Baudrate::_1M, 0x20000000, data, 1); });
        },
        "can");
    sim.run(1ms);
    sim.stop();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("comm::can::transmit_eid WARNING: CAN is not plugged\n"), std::string::npos) << out;
    EXPECT_EQ(bad_id, "CAN (Extended) ID must not exceed 29 bits");
}

TEST(CanHardware, TheSimulatedControllerHasNoFaultsAndNoStandardFrames) {
    EXPECT_EQ(comm::can::DLC_to_int(3), 8u);
    comm::can::transmit_basic_frame();
}

}  // namespace

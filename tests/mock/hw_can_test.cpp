// The simulated CAN controller: bit rates, and hardware start, stop and
// transmit (waiting and sleeping as the bus's wire time says) on a fake bus.
#include "mock/devices/hw.can.hpp"
#include "mock/devices/link_ports.hpp"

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

TEST(CanRate, BaudrateValuesGiveTheirBitRates) {
    const std::vector<std::pair<int, float>> cases = {
        {0, 125000},  {1, 250000},  {2, 500000},  {3, 1000000}, {4, 2000000},
        {5, 3000000}, {6, 5000000}, {7, 8000000}, {8, 1000000}, {-1, 1000000},
    };
    for (const auto& [value, bits] : cases) {
        EXPECT_EQ(comm::can::throughput_of(static_cast<CAN_Baudrate>(value)), bits) << value;
    }
}

// A bus and adapter with the operations the simulated controller uses.
struct FakeAdapter {
    uint8_t node_id = 7;
    uint8_t get_node_id() const { return node_id; }
};

struct FakeBus;
thread_local FakeBus* plugged = nullptr;

struct FakeBus {
    static comm::can::rx_can_frame_t frame_of(uint32_t eid, const std::byte* data, uint8_t length) {
        return comm::can::bus_port_t::frame_of(eid, data, length);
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
    // Answers from the script, in turn; once it is used up, every frame goes at once.
    // With `move_to` set, the device is then plugged into that bus.
    comm::can::wire_budget_t::admission_t transmit_frame(const comm::can::rx_can_frame_t& frame,
                                                         const FakeAdapter& sender, CAN_Baudrate rate, float throughput,
                                                         int64_t booked) {
        asked.push_back({frame, &sender, rate, throughput, booked, now_us()});
        const auto answer = script.empty() ? comm::can::wire_budget_t::admission_t{true, 0, 0} : script.front();
        if (!script.empty()) script.erase(script.begin());
        if (move_to != nullptr) plugged = std::exchange(move_to, nullptr);
        return answer;
    }

    struct Asked {
        comm::can::rx_can_frame_t frame;
        const FakeAdapter* sender;
        CAN_Baudrate rate;
        float throughput;
        int64_t booked;
        int64_t at_us;  // the sender's simulated time
    };
    std::vector<comm::can::wire_budget_t::admission_t> script;
    FakeBus* move_to = nullptr;
    FakeAdapter* node = nullptr;
    SimulationController* connected_sim = nullptr;
    int connections = 0;
    std::vector<Asked> asked;
};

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

TEST(CanHardware, TransmitWaitsForTheWindowTheBusBookedItInto) {
    // The bus answers "booked into the window from 700 us": the sender waits 600 us and
    // transmits the frame again with its booking, and it goes. A booking holds on the bus
    // it was made on only: a frame whose device is plugged into another bus meanwhile
    // asks the new bus afresh.
    FakeBus bus, other;
    bus.script = {{false, 700'000, 600'000}};
    int64_t done_at = 0, moved_at = 0;
    SimulationController sim(
        [&] {
            thread_local FakeAdapter adapter;
            plugged = &bus;
            comm::can::set_can_throughput(CAN_Baudrate::_125K);
            chThdSleepMicroseconds(100);
            const std::byte data[3] = {std::byte{1}, std::byte{2}, std::byte{3}};
            can_hw().transmit_eid(adapter, CAN_Baudrate::_125K, 0x1234567, data, 3);
            done_at = now_us();
            bus.script = {{false, 800'000, 50'000}};
            bus.move_to = &other;
            other.script = {{false, 900'000, 100'000}};
            can_hw().transmit_eid(adapter, CAN_Baudrate::_125K, 0x1234567, data, 3);
            moved_at = now_us();
        },
        "can");
    sim.run(10ms);
    sim.stop();
    ASSERT_EQ(bus.asked.size(), 3u);
    EXPECT_EQ(bus.asked[0].frame.id, 0x1234567u);
    EXPECT_EQ(bus.asked[0].frame.extended, 1u);
    EXPECT_EQ(bus.asked[0].frame.length, 3u);
    EXPECT_EQ(bus.asked[0].frame.data[2], std::byte{3});
    EXPECT_EQ(bus.asked[0].rate, CAN_Baudrate::_125K);
    EXPECT_EQ(bus.asked[0].throughput, 125000.0f);
    EXPECT_EQ(bus.asked[0].booked, comm::can::wire_budget_t::no_time);
    EXPECT_EQ(bus.asked[0].at_us, 100);
    EXPECT_EQ(bus.asked[1].booked, 700'000);
    EXPECT_EQ(bus.asked[1].at_us, 700);
    EXPECT_EQ(done_at, 700);
    ASSERT_EQ(other.asked.size(), 2u);
    EXPECT_EQ(other.asked[0].booked, comm::can::wire_budget_t::no_time);
    EXPECT_EQ(other.asked[1].booked, 900'000);
    EXPECT_EQ(moved_at, 850);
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

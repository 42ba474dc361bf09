// The simulated USB CDC endpoint over a fake pipe: reading blocks the firmware
// thread until bytes come, ends on an unplug, and sent bytes go straight to the
// pipe's owner.
#include "mock/devices/usb_serial.hpp"

#include "sim_fixtures.hpp"

#include "mock/ChibiOS/ch_thread.hpp"
#include "scheduler/event.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vorn::SimulationController;
using vorn::testing::now_us;

struct FakeOwner {
    std::vector<std::byte> received;
    void process_byte(std::byte b) { received.push_back(b); }
};

// A pipe with the operations the endpoint uses, filled by injected tasks.
struct FakePipe {
    FakeOwner owner;
    std::deque<std::byte> queue;
    marl::Event event{marl::Event::Mode::Auto};
    HybridThread* reader = nullptr;
    int plugs = 0;

    FakeOwner& get_owner() { return owner; }
    void set_reader_thread(HybridThread* thread) { reader = thread; }
    void on_plug() { ++plugs; }
    bool pop_data(std::byte& b) {
        if (queue.empty()) return false;
        b = queue.front();
        queue.pop_front();
        return true;
    }
    void wait_data_thread_local() const {
        while (queue.empty()) {
            event.wait();
        }
    }
    void add(std::initializer_list<int> bytes) {
        for (int b : bytes) {
            queue.push_back(static_cast<std::byte>(b));
        }
        event.signal();
    }
};

thread_local FakePipe* connection = nullptr;
thread_local HybridThread* reader = nullptr;

// On the calling thread's link variables.
vorn::mock::usb_endpoint_t<FakePipe> usb() { return {connection, reader}; }

// Reads with the endpoint until it returns -1 or `count` bytes came; records
// "value@time".
std::vector<std::string> read_all(FakePipe* pipe, int count, const std::function<void(SimulationController&)>& host) {
    std::vector<std::string> reads;
    SimulationController sim(
        [&] {
            // Something that keeps simulated time moving while the reader waits.
            mock::threads::ThreadSimulationContext::registerInterruptTask([] {
                for (;;) {
                    chThdSleepMicroseconds(500);
                }
            });
            connection = pipe;
            for (int i = 0; i < count; ++i) {
                const int value = usb().stream_get_blocking();
                reads.push_back(std::to_string(value) + "@" + std::to_string(now_us()));
                if (value < 0) {
                    break;
                }
            }
        },
        "usb");
    host(sim);
    sim.run(10ms);
    sim.stop();
    return reads;
}

TEST(UsbSerial, ReadingWaitsForBytesInSimulatedTime) {
    FakePipe pipe;
    pipe.add({0x41});
    const auto reads = read_all(&pipe, 3, [&](SimulationController& sim) {
        sim.inject_custom_task([&] { pipe.add({0x42, 0x43}); }, 2ms);
    });
    EXPECT_THAT(reads, ::testing::ElementsAre("65@0", "66@2000", "67@2000"));
}

TEST(UsbSerial, AnUnpluggedLinkReadsMinusOneAfterAYieldThatLetsTimeMove) {
    // No interrupt emulation runs: the yield is one system tick, so a reader
    // that polls the unplugged link never holds its device at one instant.
    const auto reads = read_all(nullptr, 1, [](SimulationController&) {});
    EXPECT_THAT(reads, ::testing::ElementsAre("-1@100"));
}

TEST(UsbSerial, AnUnplugDuringTheWaitEndsTheRead) {
    FakePipe pipe;
    const auto reads = read_all(&pipe, 2, [&](SimulationController& sim) {
        sim.inject_custom_task(
            [&] {
                // The link is unplugged while the reader waits; the host's
                // bytes that come later end the wait.
                connection = nullptr;
                pipe.add({0x41});
            },
            3ms);
    });
    EXPECT_THAT(reads, ::testing::ElementsAre("-1@3000"));
}

TEST(UsbSerial, SentBytesGoToThePipesOwnerInOrderAndAreDroppedWhenUnplugged) {
    FakePipe pipe;
    const std::byte bytes[5] = {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}, std::byte{5}};
    connection = nullptr;
    usb().send_buffer(bytes, 5);
    connection = &pipe;
    usb().send_buffer(bytes, 5);
    connection = nullptr;
    EXPECT_EQ(pipe.owner.received, std::vector<std::byte>(bytes, bytes + 5));
}

TEST(UsbSerial, InitHandsThePluggedPipeItsReaderAndWakesIt) {
    FakePipe pipe;
    auto* thread = reinterpret_cast<HybridThread*>(&pipe);  // only compared
    connection = nullptr;
    usb().init(thread);
    EXPECT_TRUE(usb().is_active());
    connection = &pipe;
    usb().init(thread);
    EXPECT_EQ(pipe.reader, thread);
    EXPECT_EQ(pipe.plugs, 1);
    usb().stop();
    EXPECT_FALSE(usb().is_active());
    connection = nullptr;
    EXPECT_EQ(comm::usb::serial::configured_cnt(), 1u);
    EXPECT_EQ(comm::usb::serial::get_write_timeout_count(), 0u);
    EXPECT_FALSE(comm::usb::serial::is_active());
}

}  // namespace

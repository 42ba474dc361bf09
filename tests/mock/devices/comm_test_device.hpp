// A small test device on the simulation kernel, for the tests of the
// simulated links: its firmware serves USB and UART like device firmware does
// (a HybridThread reader on USB, a polling receive fiber on UART), decodes
// packets, answers GetVersion (230) with its version text and echoes every
// other packet on the link it came from. Its CAN adapter records the frames
// the bus hands it.
#pragma once

#include "tests/support/helpers.hpp"

#include "mc/threads/looping_thread.hpp"
#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/devices/comm_simulation_controller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// A firmware reader thread with a body of the test's choosing: it waits for
// its event at most its period (all ones: until signalled) before each pass.
class TestReaderThread final : public HybridThread {
public:
    explicit TestReaderThread(std::function<void()> body)
        : HybridThread("test::read", HybridThread::no_period), body(std::move(body)) {}
    void run_inside_loop() override {
        passes.fetch_add(1);
        body();
    }

    std::atomic<uint64_t> passes{0};

private:
    std::function<void()> body;
};

namespace vorn::testing {

using bytes_t = std::vector<std::byte>;
using namespace std::chrono_literals;

// What `f` writes to the standard output.
template <class F>
std::string stdout_of(F&& f) {
    ::testing::internal::CaptureStdout();
    f();
    return ::testing::internal::GetCapturedStdout();
}

// A CAN adapter with a receive ring of its own; receiving commits the frame
// and keeps a copy with the receiving device's simulated time, readable from
// any thread.
class TestCanAdapter : public comm::can::BusAdapter {
public:
    explicit TestCanAdapter(comm::can::ControllerID node_id, CAN_Baudrate baudrate = CAN_Baudrate::_1M,
                            size_t ring_size = 64)
        : node_id(node_id), baudrate(baudrate), ring(ring_size) {}

    comm::can::ControllerID get_node_id() const override { return node_id.load(); }
    CAN_Baudrate get_baudrate() const override { return baudrate.load(); }
    comm::can::rx_can_frame_t* get_next_blank_frame() override { return &ring[write_index]; }
    void can_msg_signals() override;
    uint64_t rx_frame_drop_count() const override { return drops.load(); }
    // It keeps a copy of every frame as it comes; `room`, the slots left, stands for a
    // firmware that leaves frames in the ring (each frame takes one).
    size_t rx_room() const override { return std::min(ring.size() - 1, room.load()); }

    std::vector<comm::can::rx_can_frame_t> received() const;
    // The simulated times, in microseconds, at which received() came in.
    std::vector<int64_t> received_at() const;
    size_t num_received() const;
    // Whether every frame was handed over in interrupt context.
    bool all_in_interrupt_context() const { return !outside_isr.load(); }

    std::atomic<comm::can::ControllerID> node_id;
    std::atomic<CAN_Baudrate> baudrate;
    std::atomic<size_t> room{SIZE_MAX};

private:
    std::vector<comm::can::rx_can_frame_t> ring;
    size_t write_index = 0;
    size_t read_index = 0;
    std::atomic<uint64_t> drops{0};
    std::atomic<bool> outside_isr{false};
    mutable std::mutex mutex;
    std::vector<comm::can::rx_can_frame_t> frames;  // guarded by mutex
    std::vector<int64_t> times;                     // guarded by mutex
};

// A simulation whose firmware only ticks every millisecond: a home for the
// loops of CAN nodes in bus tests. Built started and paused.
class IdleSim : public SimulationController {
public:
    explicit IdleSim(std::string_view name);
    ~IdleSim() override;
};

// The links a test device offers.
struct links_t {
    bool usb = true;
    bool uart = true;
    bool can = false;
    bool serve_usb = true;  // false: the firmware offers USB but never reads it
};

class TestCommDevice : public CommSimController {
public:
    explicit TestCommDevice(std::string_view name, links_t links = {}, std::string version = "vorn_mc-1.2.3-test");
    ~TestCommDevice() override;

    void run_until_init_done() override;
    const std::string& usb_vid_pid() const override { return vid_pid; }
    bool has_can() const override { return links.can; }
    bool has_usb() const override { return links.usb; }
    bool has_uart() const override { return links.uart; }
    void wait_messages_processed() override;
    void sim_thread_local_init_hook() override;

    // Runs on the sim thread at the next step: the firmware throws a reboot.
    void request_reboot();
    // Runs on the sim thread at the next step: the firmware's adapter
    // publishes one frame on the plugged bus, as the CAN transmit does.
    void transmit_can(uint32_t id, bytes_t data);

    // The firmware's CAN adapter of the current sim thread's run.
    TestCanAdapter& firmware_can() { return can; }
    // Packets the firmware decoded, on either link, oldest first.
    std::vector<bytes_t> firmware_packets() const;
    size_t usb_pending() const { return usb_host_to_device.available_data(); }
    size_t uart_pending() const { return uart_host_to_device.available_data(); }
    size_t usb_reads_ended() const { return reads_ended.load(); }
    const HybridThread* usb_reader_thread() const { return reader.load(); }

    std::atomic<bool> firmware_ready{false};
    std::atomic<int> boots{0};

private:
    void firmware_main();

    const links_t links;
    const std::string version;
    const std::string vid_pid = "USB VID:PID=F055:F0AA";
    TestCanAdapter can{2};
    mutable std::mutex mutex;
    std::vector<bytes_t> packets;  // guarded by mutex
    std::atomic<size_t> reads_ended{0};
    std::atomic<const HybridThread*> reader{nullptr};
};

}  // namespace vorn::testing

#include "mock/devices/hw.can.hpp"

#include "app_utils/thread_local_address.hpp"
#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/devices/link_ports.hpp"
#include "mock/thread_sim.hpp"

#include <algorithm>
#include <chrono>

namespace comm::can {

APP_MODULE_LOCAL constinit thread_local float can_throughput = 1000000.0f;
APP_MODULE_LOCAL constinit thread_local float tx_bytes_counter_start = 0.0f;
APP_MODULE_LOCAL constinit thread_local uint32_t tx_bytes_counter = 0;
APP_MODULE_LOCAL constinit thread_local uint32_t shared_burst_frames = 0;

namespace {

constexpr uint32_t frame_bits = 64;  // the limiter counts every frame as 8 bytes

// The frames per millisecond that the limiter lets a lone sender out at `throughput`.
uint32_t lone_frames_at(float throughput) { return static_cast<uint32_t>(throughput / 1000.0f) / frame_bits + 1; }

}  // namespace

float throughput_of(::CAN_Baudrate rate) {
    switch (rate) {
        case ::CAN_Baudrate::_125K:
            return 125000.0f;
        case ::CAN_Baudrate::_250K:
            return 250000.0f;
        case ::CAN_Baudrate::_500K:
            return 500000.0f;
        case ::CAN_Baudrate::_1M:
            return 1000000.0f;
        case ::CAN_Baudrate::_2M:
            return 2000000.0f;
        case ::CAN_Baudrate::_3M:
            return 3000000.0f;
        case ::CAN_Baudrate::_5M:
            return 5000000.0f;
        case ::CAN_Baudrate::_8M:
            return 8000000.0f;
    }
    return 1000000.0f;
}

void set_can_throughput(::CAN_Baudrate rate) { can_throughput = throughput_of(rate); }

uint32_t lone_sender_frames(::CAN_Baudrate rate) { return lone_frames_at(throughput_of(rate)); }

std::chrono::microseconds min_frame_spacing(::CAN_Baudrate rate) {
    return std::chrono::microseconds(1000) / lone_sender_frames(rate);
}

void limit_tx_rate(unsigned sharing) {
    if (sharing > 1) {
        // A share of what a lone sender gets, in bursts of at least one frame,
        // each followed by the time that all sharers' bursts take on the bus.
        const uint32_t lone = lone_frames_at(can_throughput);
        const uint32_t burst = std::max<uint32_t>(1, lone / sharing);
        if (++shared_burst_frames >= burst) {
            shared_burst_frames = 0;
            tx_bytes_counter = 0;
            chThdSleepMicroseconds(static_cast<int64_t>(1000u * sharing * burst / lone));
        }
        return;
    }
    shared_burst_frames = 0;
    const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            mock::threads::ThreadSimulationContext::instance()->timeNow().time_since_epoch())
                            .count();
    const float now = static_cast<float>(now_ns) / 1e9f;
    uint32_t bytes = 0;
    if (tx_bytes_counter_start == 0.0f) {
        tx_bytes_counter_start = now;
        bytes = tx_bytes_counter + 8;
    } else if (now * 1000.0f > tx_bytes_counter_start * 1000.0f + 1.0f) {
        tx_bytes_counter_start = now;
        bytes = 8;
    } else {
        bytes = tx_bytes_counter + 8;
    }
    tx_bytes_counter = bytes;
    const auto limit = static_cast<uint32_t>(can_throughput / 1000.0f);
    if (bytes * 8 > limit) {
        chThdSleep(10);
        tx_bytes_counter = 0;
    }
}

unsigned DLC_to_int(unsigned /*code*/) { return 8; }

void transmit_basic_frame() {}

}  // namespace comm::can

namespace hw::can {

namespace {

using comm::can::bus_port_t;
using comm::can::BusAdapter;
using vorn::mock::link_ptr;

// Built on every call: the link variables belong to the calling sim thread.
vorn::mock::can_hw_t<bus_port_t, BusAdapter, link_ptr<bus_port_t>, link_ptr<BusAdapter>> controller() {
    return {vorn::mock::plugged_can_bus, vorn::mock::initialized_can_adapter};
}

}  // namespace

void init(BusAdapter& adapter) { controller().init_hw(adapter); }

void deinit(BusAdapter& adapter) { controller().deinit_hw(adapter); }

void transmit(BusAdapter& sender, CAN_Baudrate rate, uint32_t eid, const std::byte* data, uint8_t length) {
    controller().transmit_eid(sender, rate, eid, data, length);
}

}  // namespace hw::can

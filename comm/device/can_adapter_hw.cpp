// The CAN hardware of the firmware's adapter: the MCU's CAN controller
// (mock/devices/hw.can.hpp), whose start and stop connect the adapter to the
// device's bus and which publishes its frames there.
#include "comm/device/can_adapter.hpp"
#include "mock/devices/hw.can.hpp"

#include "app_utils/exception.hpp"

namespace comm::can {

void CANAdapter::init_hw(bool /*autoretry*/) { hw::can::init(*this); }

void CANAdapter::deinit_hw() { hw::can::deinit(*this); }

void CANAdapter::set_baudrate(CAN_Baudrate baudrate) {
    baudrate_.store(baudrate, std::memory_order_relaxed);
    set_can_throughput(baudrate);
}

bool CANAdapter::has_fault() const { return false; }

const char* CANAdapter::get_can_fault() const { return "no CAN Fault"; }

void transmit_eid(uint32_t eid, const std::byte* data, uint8_t length) {
    CANAdapter* adapter = CANAdapter::instance;
    if (adapter == nullptr) {
        APP_THROW(app_utils::Exception, "CAN transmit before the CAN adapter was initialised");
    }
    hw::can::transmit(*adapter, adapter->get_baudrate(), eid, data, length);
}

}  // namespace comm::can

// The CAN hardware of the firmware's adapter on the simulated MCU: its start
// and stop connect it to the device's plugged bus, and its frames are
// published there (mock/devices/hw.can.hpp).
#include "comm/device/can_adapter.hpp"
#include "mock/devices/can_bus.hpp"
#include "mock/devices/hw.can.hpp"
#include "mock/devices/links.hpp"

#include "app_utils/exception.hpp"

namespace comm::can {

namespace {

// Built on every call: the link variables belong to the calling sim thread.
vorn::mock::can_hw_t<CANBus, CANAdapter, vorn::mock::link_ptr<CANBus>, vorn::mock::link_ptr<BusAdapter>> hw() {
    return {vorn::mock::plugged_can_bus, vorn::mock::initialized_can_adapter};
}

}  // namespace

void CANAdapter::init_hw(bool /*autoretry*/) { hw().init_hw(*this); }

void CANAdapter::deinit_hw() { hw().deinit_hw(*this); }

void CANAdapter::set_baudrate(CAN_Baudrate baudrate) {
    baudrate_ = baudrate;
    set_can_throughput(baudrate);
}

bool CANAdapter::has_fault() const { return false; }

const char* CANAdapter::get_can_fault() const { return "no CAN Fault"; }

void transmit_eid(uint32_t eid, const std::byte* data, uint8_t length) {
    CANAdapter* adapter = CANAdapter::instance;
    if (adapter == nullptr) {
        APP_THROW(app_utils::Exception, "CAN transmit before the CAN adapter was initialised");
    }
    hw().transmit_eid(*adapter, adapter->get_baudrate(), eid, data, length);
}

}  // namespace comm::can

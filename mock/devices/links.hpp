// The link variables of a simulated MCU: which serial pipes, CAN bus and
// firmware objects its USB, UART and CAN hardware are attached to.
//
// One set per sim thread, null when the thread starts (so a rebooted firmware
// starts unplugged until its device simulation sets them again). A link is
// plugged exactly when its variable is non-null. The device simulation records
// the addresses of its sim thread's variables in its thread-local init hook and
// sets and reads them from host threads through those addresses; the firmware
// reads them on the sim thread.
#pragma once

class HybridThread;
class CANAdapter;

namespace comm::can {
class CANBus;
}

namespace vorn::mock {

class MockConnection;

// The device's USB host-to-device pipe while the USB link is plugged.
extern thread_local constinit MockConnection* usb_connection;
// The firmware thread that reads USB, set by comm::usb::serial::init.
extern thread_local constinit HybridThread* usb_reader;
// The device's UART host-to-device pipe while the UART link is plugged.
extern thread_local constinit MockConnection* uart_connection;
// The firmware's CAN adapter once its hardware was started (init_hw).
extern thread_local constinit CANAdapter* initialized_can_adapter;
// The bus the device is plugged into.
extern thread_local constinit comm::can::CANBus* plugged_can_bus;

}  // namespace vorn::mock

// The contract between a firmware and the simulation that runs it: what the
// actuator firmware (mc/) and the gateway firmware (gateway/) provide, what
// they may call, and what they must leave alone. docs/simulation.md explains
// the machinery behind it.
//
// A firmware is written as it runs on the MCU. The simulation runs it once
// per simulated device, inside the host process, on that device's sim thread:
// its RTOS threads, interrupt handlers and the host's injected tasks are
// fibers of one single-worker scheduler, which switch only where they block,
// in simulated time.
//
// What a firmware provides
// - Its entry, declared below and defined by the firmware library (vorn_mc,
//   vorn_gateway) in a file that includes this header, so that the compiler
//   holds the definition to it. The device simulation starts it as the main
//   task of every sim thread: at the first start, and again after every
//   reboot. It never returns normally; a reboot or an error ends it by an
//   exception.
// - A start-up flag the simulation polls from its steps (on the sim thread)
//   to know that the firmware is ready for the host: it runs the device until
//   the flag is true before it plugs the links or hands the device to Python.
// - Its one firmware object per device, of which the device simulation uses
//   only what `vorn::actuator_firmware` and `vorn::gateway::gateway_firmware`
//   below list: host commands, configuration, state, samples and whether the
//   transports are up; and its USB reader thread, which the simulated USB link
//   wakes as `vorn::usb_reader_thread` says. Everything else the simulation
//   learns of a firmware comes through the peripherals it drives.
//
// Per-device state
// - Every mutable global of a firmware is `thread_local`: namespace-scope
//   objects, class statics and function-local statics alike (handler tables,
//   the device name, EEPROM buffers, encoder and LED state, the firmware's
//   main objects). Several devices run in one process, one sim thread each,
//   and must never see each other's state. Process-wide are only constants
//   and what the simulated MCU itself keeps process-wide.
// - A namespace-scope thread-local or class static is declared
//   `APP_MODULE_LOCAL` (app_utils/thread_local_address.hpp), and its
//   declaration in a header too: no other module uses it, and bound within
//   the module a function finds all it reaches with one lookup. Those the
//   simulation's test modules reach by name (the link ports) stay exported.
//   One already bound within the module (of internal linkage, or a const one
//   whose header declaration carries the mark) is defined `APP_MODULE_LOCAL_TLS`.
// - A thread-local is built on its first use on the sim thread, and destroyed
//   when that thread ends. Its destructor runs after every fiber of the device
//   was freed and the scheduler unbound: it must not call the RTOS, block or
//   touch another device.
//
// Reboots
// - A simulated reset (`NVIC_SystemReset`, an expired watchdog) throws
//   `vorn::reboot_exception_t`. It unwinds the fiber that raised it up to the
//   simulation, which ends the run and starts the entry again on a fresh sim
//   thread: fresh thread-locals, the same simulated time. The other fibers of
//   the device are freed where they block, without unwinding, so nothing that
//   must happen at a reboot may rely on a destructor on a fiber's stack.
// - A firmware never catches `vorn::reboot_exception_t`, and never swallows
//   exceptions with a catch-all that does not rethrow.
// - Any other exception that escapes a fiber ends the device's simulation and
//   reaches the host as the simulation's error. Device problems therefore
//   become fault states (FaultType), not exceptions; what the firmware raises
//   is misuse of the RTOS or a malformed packet it does not handle.
// - What survives a reboot belongs to the simulation, not to the firmware: the
//   flash sectors, the simulated time, the plugged links.
//
// What a firmware may include
// - The RTOS calls in mock/ChibiOS/ (threads, sleeps, events, the system lock,
//   mutex_t, system time in 10 kHz ticks).
// - The peripheral interfaces of the simulated MCU (library vorn_mock_mcu):
//   `hw::timer`, `hw::adc`, `hw::gpio`, the encoder SPI, the free-running
//   chrono timer, the watchdog, `NVIC_SystemReset`, the unique id
//   (`hw::getSTM32_UUID`), the flash, the USB CDC endpoint
//   (`comm::usb::serial`), the UART and the CAN controller (`hw::can`).
// - mock/sim_log.hpp, through which it writes its log lines: asked for by the
//   device's verbosity, begun with its name, stamped with its simulated time.
// - Its own code (mc/, gateway/, the shared firmware runtime under mc/), the
//   packet protocol, records and device transports of comm/, extern/app_utils
//   and the C++ standard library.
// Nothing else: not the plant and its ports (mock/mc/plant_port.hpp), not the
// link ports, pipes and bus (mock/devices/link_ports.hpp, mock_connection.hpp,
// can_bus.hpp), not the runner. The ctest check `FirmwareContract.Includes`
// (tests/cmake/firmware_includes_test.cmake) reads the lines below and fails
// on any #include of mc/, gateway/ or comm/device/ they do not allow: a quoted
// path ending in '/' allows that folder and everything under it, any other
// quoted path that one header; an angle-bracket include must name a standard
// C++ header (no folder, no extension) that is not forbidden.
//   allowed: mock/ChibiOS/ mock/sim_log.hpp mock/firmware.hpp
//   allowed: mock/mc/hw.tim.hpp mock/mc/hw.adc.hpp mock/mc/hw.gpio.hpp
//   allowed: mock/mc/enc_spi.hpp mock/mc/chrono_timer.hpp mock/mc/watchdog.hpp
//   allowed: mock/mc/reset.hpp mock/mc/mcu_identity.hpp mock/mc/flash.hpp
//   allowed: mock/devices/usb_serial.hpp mock/devices/hw.uart.hpp
//   allowed: mock/devices/hw.can.hpp mock/devices/can_frame.hpp
//   allowed: mc/ gateway/ comm/device/ comm/records/ comm/vorn_enums.hpp
//   allowed: comm/packet_handler.hpp comm/buffer_reader.hpp comm/crc16.hpp
//   allowed: comm/bootlink.hpp app_utils/
//   forbidden: <thread> <mutex> <shared_mutex> <condition_variable> <future>
//   forbidden: <semaphore> <latch> <barrier> <stop_token> <ctime>
//
// What a firmware links
// The firmware libraries (vorn_fw_runtime, vorn_comm_device, vorn_mc,
// vorn_gateway) link the simulated MCU and its RTOS (vorn_mock_mcu) and
// nothing of the runner, the device simulations, the links or the plant. The
// ctest check `FirmwareContract.NoSharedWritableData`
// (tests/cmake/firmware_data_test.cmake) runs nm over their archives: it fails
// on writable data outside thread-local storage (the exceptions it allows are
// listed there) and on a reference to the simulation's classes.
//
// What a firmware must not do
// - Start host threads (`std::thread`, `std::async`, ...) or block a host
//   thread: no std::mutex or condition variable of its own, no
//   `std::this_thread::sleep_for` or `sleep_until`. Threads are RTOS threads,
//   sleeps are RTOS sleeps, locks are the system lock and `mutex_t`.
// - Read the host's clocks (`std::chrono::system_clock`, `steady_clock`,
//   `time()`): the device's time is the RTOS system time, which is simulated.
// - Use the simulation's classes or the scheduler: `vorn::SimulationController`,
//   `mock::threads::ThreadSimulationContext`, `marl::`, the device simulations
//   of mock/mc/, mock/devices/ and mock/gateway/. What it needs of them reaches
//   it through the RTOS and peripheral interfaces.
// - Block (sleep, yield, wait for an event, lock a held mutex) while it holds
//   the system lock or runs an interrupt handler: the fibers of a device share
//   one host thread, and a blocked holder would stall or deadlock the device.
#pragma once

#include <concepts>

// --- The shared firmware runtime (library vorn_fw_runtime) -------------------

namespace vorn {

// What the simulated USB link (vorn::mock::MockConnection,
// mock/devices/mock_connection.cpp) uses of the firmware's USB reader, the
// "usb::read" HybridThread (mc/threads/looping_thread.hpp), as a USB
// interrupt would: a plug wakes the reader's RTOS thread (when it runs) for a
// pass at once and disarms its wait, with no period between passes; an unplug
// gives it a period that never ends, so it sleeps until signalled. Checked
// against HybridThread by looping_thread.cpp and mock_connection.cpp.
template <class Thread>
concept usb_reader_thread = requires(Thread& reader) {
    { reader.thread != nullptr } -> std::same_as<bool>;
    reader.period_ticks = 0u;
    reader.armed = false;
};

}  // namespace vorn

// --- The actuator firmware (library vorn_mc) ----------------------------------

// Entry of the actuator firmware: start-up (system lock, GPIO, LED PWM, the
// firmware core with its transports and control threads, the LED thread),
// then sleeps in 100 ms steps for ever.
int vorn_mc_main();

namespace vorn {

// True once the actuator's start-up sequence has finished on the calling sim
// thread (false again on the fresh thread of a reboot).
bool init_sequence_done();

class PacketSender;

// What the actuator simulation (vorn::MCSimulation, mock/mc/mc_simulation.cpp)
// uses of the firmware core, the thread-local `vorn::vorn_mc` of type
// `vorn::vorn_mc_t` (mc/vorn_mc.hpp), and nothing more. The simulation takes
// its address in its thread-local init hook and drops it in the deinit hook;
// everything else runs on the sim thread unless said otherwise. vorn_mc.cpp
// and mc_simulation.cpp both check `vorn_mc_t` against it: a member the
// simulation comes to need is added here first.
template <class Firmware>
concept actuator_firmware = requires(Firmware& mc, PacketSender& sender, float value) {
    // Host commands, each an injected task: currents q and d (A), duty
    // cycle, output speed (rpm), output position (degrees), release, a
    // forced fault.
    mc.set_current(value, value);
    mc.set_dutycycle(value);
    mc.set_speed_target(value);
    mc.set_position_target(value);
    mc.release_motor();
    mc.fault_stop(mc.get_fault());
    // Configuration and state: apply a view of a configuration, store the
    // live one (true when stored), read it, refresh and read the state feed.
    mc.set_configuration({});
    { mc.store_configuration(nullptr) } -> std::same_as<bool>;
    mc.get_configuration().position_sensor;
    mc.refresh_mc_state();
    mc.feed;
    // Every sample: the controller's state and the fault.
    mc.foc_instance();
    mc.get_fault();
    // The ADC front end, whose conversion results the simulation refreshes
    // from the plant after every simulated interrupt.
    mc.adcAdapter();
    // From host threads, under the simulation's firmware mutex: whether the
    // transports are up and have handled what arrived.
    { mc.canAdapter().is_configured() } -> std::same_as<bool>;
    { mc.usbAdapter().is_active() } -> std::same_as<bool>;
    { mc.usbAdapter().process_done() } -> std::same_as<bool>;
    { mc.uartAdapter().is_active() } -> std::same_as<bool>;
    { mc.uartAdapter().process_done() } -> std::same_as<bool>;
    // Where replies go until a link has delivered a packet (init hook).
    mc.set_reply_sender(sender);
};

}  // namespace vorn

// --- The gateway firmware (library vorn_gateway) ------------------------------

// Entry of the gateway firmware: start-up of its one gateway object (USB and
// CAN adapters, configuration from the emulated EEPROM, the reset thread),
// then sleeps in 100 ms steps for ever.
int vorn_gateway_main();

namespace vorn::gateway {

// The gateway's firmware object, one per device: owned by the thread-local
// `vorn::gateway::appGateway`, built on its first use on the sim thread.
class AppGateway;

// What the gateway simulation (vorn::VornGatewaySim,
// mock/gateway/gw_simulation.cpp) uses of `appGateway`, and nothing more;
// checked against `AppGateway` by app_gateway.cpp and gw_simulation.cpp. The
// simulation takes its address in its thread-local init hook and drops it in
// the deinit hook.
template <class Firmware>
concept gateway_firmware = requires(Firmware& app, const Firmware& running) {
    // True once its start-up has finished; the simulation runs the device
    // until it is (on the sim thread).
    { running.init_sequence_done() } -> std::same_as<bool>;
    // From host threads, under the simulation's firmware mutex: whether the
    // transports are up and the USB link's input was handled.
    { app.can_adapter().is_configured() } -> std::same_as<bool>;
    { app.usb_adapter().is_active() } -> std::same_as<bool>;
    { app.usb_adapter().process_done() } -> std::same_as<bool>;
};

}  // namespace vorn::gateway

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
//
// Per-device state
// - Every mutable global of a firmware is `thread_local`: namespace-scope
//   objects, class statics and function-local statics alike (handler tables,
//   the device name, EEPROM buffers, encoder and LED state, the firmware's
//   main objects). Several devices run in one process, one sim thread each,
//   and must never see each other's state. Process-wide are only constants
//   and what the simulated MCU itself keeps process-wide.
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
// - The firmware-facing peripheral interfaces that mock/ provides for the
//   simulated MCU: `hw::timer`, `hw::adc`, `hw::gpio`, `hw::spi`, the
//   watchdog, `NVIC_SystemReset`, the unique id (`hw::getSTM32_UUID`), the USB
//   CDC endpoint (`comm::usb::serial`), the UART (mock/devices/hw.uart.hpp),
//   the CAN hardware and the flash.
// - mock/sim_log.hpp, through which it writes its log lines: asked for by the
//   device's verbosity, begun with its name, stamped with its simulated time.
// - Its own code (mc/, gateway/, the shared firmware runtime under mc/), the
//   packet protocol, records and device transports of comm/, and
//   extern/app_utils.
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

// --- The actuator firmware (library vorn_mc) ----------------------------------

// Entry of the actuator firmware: start-up (system lock, GPIO, LED PWM, the
// firmware core with its transports and control threads, the LED thread),
// then sleeps in 100 ms steps for ever.
int vorn_mc_main();

namespace vorn {

// True once the actuator's start-up sequence has finished on the calling sim
// thread (false again on the fresh thread of a reboot).
bool init_sequence_done();

}  // namespace vorn

// --- The gateway firmware (library vorn_gateway) ------------------------------

// Entry of the gateway firmware: start-up of its one gateway object (USB and
// CAN adapters, configuration from the emulated EEPROM, the reset thread),
// then sleeps in 100 ms steps for ever.
int vorn_gateway_main();

namespace vorn::gateway {

// The gateway's firmware object, one per device: the thread-local
// `vorn::gateway::appGateway`, built on its first use on the sim thread. Its
// `bool init_sequence_done() const` is true once its start-up has finished;
// the gateway simulation runs the device until it is.
class AppGateway;

}  // namespace vorn::gateway

#include "mock/devices/hw.uart.hpp"

#include "app_utils/thread_local_address.hpp"
#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/devices/link_ports.hpp"
#include "mock/thread_sim.hpp"

#include <cstdint>

namespace vorn::mock {

namespace {

struct uart_state_t {
    UartReceiver* receiver = nullptr;
    // Each stop starts a new generation; a reception task of an older one ends
    // at its next step.
    uint64_t generation = 0;
    // A reception task of the current generation runs.
    bool receiving = false;
};

APP_MODULE_LOCAL constinit thread_local uart_state_t uart;

void receive(uint64_t generation) {
    for (;;) {
        if (uart.generation != generation) {
            return;
        }
        serial_pipe_port_t* pipe = uart_connection;
        if (pipe == nullptr) {
            uart.receiving = false;
            return;
        }
        if (pipe->is_all_data_processed()) {
            pipe->wait_data_thread_local();
            continue;
        }
        if (uart.receiver->rx_full()) {
            ::mock::poll_yield();
            continue;
        }
        // The host may have emptied the pipe meanwhile, closing its port.
        std::byte b{};
        if (!pipe->pop_data(b)) {
            continue;
        }
        ::mock::InterruptContextSwitch isr;
        uart.receiver->put_byte(b);
    }
}

void start_reception() {
    uart.receiving = true;
    const uint64_t generation = uart.generation;
    ::mock::threads::ThreadSimulationContext::registerInterruptTask([generation] { receive(generation); });
}

}  // namespace

bool start_uart(UartReceiver& receiver) {
    uart.receiver = &receiver;
    if (!uart.receiving && uart_connection != nullptr) {
        start_reception();
    }
    return true;
}

void stop_uart() {
    ++uart.generation;
    uart.receiving = false;
    uart.receiver = nullptr;
    // A reception waiting for bytes looks at its generation again.
    if (serial_pipe_port_t* pipe = uart_connection) {
        pipe->wake_reader();
    }
}

void uart_send(const std::byte* data, size_t size) {
    serial_pipe_port_t* pipe = uart_connection;
    if (pipe == nullptr) {
        return;
    }
    for (size_t i = 0; i < size; ++i) {
        pipe->get_owner().process_byte(data[i]);
    }
}

void on_uart_plugged() {
    if (uart.receiver != nullptr && !uart.receiving && uart_connection != nullptr) {
        start_reception();
    }
}

}  // namespace vorn::mock

// The simulated UART of an MCU: a reception task moves the bytes of the
// device's UART host-to-device pipe into the firmware's receiver, one byte per
// receive interrupt, and the bytes the firmware transmits go straight to the
// pipe's owner, the simulated device's byte input.
//
// The reception runs while the UART is started and its link is plugged. An
// unplug ends it; a plug of a started UART starts it again
// (on_uart_plugged), so a link plugged after the firmware's start-up is read
// like one plugged before. The simulated wire never outruns the receiver: while
// the receiver has no room, the next byte waits in the pipe (a real UART
// delivers one byte per byte time, during which the firmware drains its ring).
//
// Threads: the device's sim thread only (firmware fibers, the reception task,
// tasks injected by the device). The pipe carries its own lock against the
// host threads.
#pragma once

#include <cstddef>

namespace vorn::mock {

// What the simulated UART needs of the firmware's UART transport.
class UartReceiver {
public:
    // One received byte; called in interrupt context.
    virtual void put_byte(std::byte b) = 0;
    // No room for another byte.
    virtual bool rx_full() const = 0;

protected:
    ~UartReceiver() = default;
};

// Makes `receiver` the device's UART receiver and starts the reception when
// the link is plugged. Always true: the simulated UART starts at any rate.
bool start_uart(UartReceiver& receiver);
// The reception running now ends after its current step; the receiver is
// forgotten.
void stop_uart();
// Each byte, in order, to the owner of the plugged link's pipe; dropped while
// the link is unplugged.
void uart_send(const std::byte* data, size_t size);
// The device plugged the UART link: a started UART whose reception ended
// starts it again. Runs on the sim thread (an injected task).
void on_uart_plugged();

}  // namespace vorn::mock

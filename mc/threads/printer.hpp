// The firmware's text console: log lines go to the host as AsciiProtocol (21)
// packets of at most 254 characters, one packet per call.
//
// Threads: one printer per device, shared by its firmware threads; its RTOS
// mutex makes each line one packet. Not for interrupt context (the mutex
// blocks).
#pragma once

#include "comm/packet_handler.hpp"
#include "mock/ChibiOS/ch_thread.hpp"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace comm {

class Printer {
public:
    static constexpr uint8_t packet_id = 21;  // AsciiProtocol
    static constexpr size_t max_text = 254;

    explicit Printer(vorn::PacketSender& sender);
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;

    // A longer text is cut to its first 254 characters.
    void printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void printf(const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));
    void print(std::string_view text);
    void print(std::string_view text1, std::string_view text2);

private:
    mutex_t mutex_{};
    std::byte buffer_[256]{};
    vorn::PacketSender& sender_;
};

}  // namespace comm

namespace vorn::comm {

// The device's console printer: the firmware core points it at its printer
// when it starts. Thread-local to the device.
void set_console_printer(::comm::Printer* printer);
::comm::Printer* console_printer();

// Firmware log output through the device's console printer; returns 0. The
// text is dropped while the device has no printer.
int printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vorn::comm

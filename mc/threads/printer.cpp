/*
 * Formats or joins text in one buffer whose first byte is the packet id, then hands the filled
 * part to the packet sender. The buffer is shared, so filling and sending happen under one mutex,
 * held by a scope object. The free functions at the end route log output to the printer registered
 * for the current thread's device.
 */
#include "mc/threads/printer.hpp"
#include "app_utils/thread_local_address.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace comm {

namespace {

// Holds the printer's mutex for a scope, released also when sending throws.
struct lock_t {
    explicit lock_t(mutex_t& m) : mutex(m) { mutex.lock(); }
    ~lock_t() { mutex.unlock(); }
    lock_t(const lock_t&) = delete;
    lock_t& operator=(const lock_t&) = delete;
    mutex_t& mutex;
};

}  // namespace

Printer::Printer(vorn::PacketSender& sender) : sender_(sender) {
    buffer_[0] = std::byte{packet_id};
    mutex_.init();
}

void Printer::printf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    printf(fmt, args);
    va_end(args);
}

void Printer::printf(const char* fmt, va_list args) {
    lock_t lock(mutex_);
    // vsnprintf writes at most 254 characters and the terminator into the
    // 255 text bytes; its result is the untruncated length.
    char* text = reinterpret_cast<char*>(buffer_ + 1);
    const int formatted = std::vsnprintf(text, max_text + 1, fmt, args);
    // A negative result means formatting failed, and a packet with the id byte alone goes out. A
    // 300-character line gives n = 254 and a packet of 255 bytes.
    const size_t n = formatted < 0 ? 0 : std::min(static_cast<size_t>(formatted), max_text);
    sender_.send_packet(buffer_, n + 1);
}

void Printer::print(std::string_view text) { print(text, std::string_view()); }

void Printer::print(std::string_view text1, std::string_view text2) {
    lock_t lock(mutex_);
    const size_t n1 = std::min(text1.size(), max_text);
    // The second text gets only the room the first one leaves: lengths 200 and 100 give n1 = 200
    // and n2 = 54.
    const size_t n2 = std::min(text2.size(), max_text - n1);
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n1 > 0) {
        std::memcpy(buffer_ + 1, text1.data(), n1);
    }
    if (n2 > 0) {
        std::memcpy(buffer_ + 1 + n1, text2.data(), n2);
    }
    sender_.send_packet(buffer_, n1 + n2 + 1);
}

}  // namespace comm

namespace vorn::comm {

namespace {
APP_MODULE_LOCAL constinit thread_local ::comm::Printer* device_printer = nullptr;
}

void set_console_printer(::comm::Printer* printer) { device_printer = printer; }

::comm::Printer* console_printer() { return device_printer; }

int printf(const char* fmt, ...) {
    if (device_printer != nullptr) {
        va_list args;
        va_start(args, fmt);
        device_printer->printf(fmt, args);
        va_end(args);
    }
    return 0;
}

}  // namespace vorn::comm

// The simulated USB CDC endpoint of an MCU: it reads the bytes of the
// device's USB host-to-device pipe and gives every byte it sends straight to
// the pipe's owner, the simulated device's byte input.
//
// `comm::usb::serial` is what the firmware's USB transport calls. Its steps
// are written once, in `usb_endpoint_t`, over any pipe type with the pipe's
// operations (set_reader_thread, on_plug, pop_data into a byte, which may find
// none, wait_data_thread_local, get_owner) and the sim thread's link variables
// (a plain pointer or a `vorn::mock::link_ptr`); the firmware-facing functions
// run them on the link ports `vorn::mock::usb_connection` and
// `vorn::mock::usb_reader` (mock/devices/link_ports.hpp). An endpoint refers
// to one thread's variables: build it on the calling sim thread, never as a
// global.
//
// Threads: the device's sim thread only (firmware fibers). The pipe and its
// owner carry their own locks against the host threads.
#pragma once

#include "mock/ChibiOS/ch_thread.hpp"

#include <cstddef>

class HybridThread;

namespace comm::usb::serial {

void init(HybridThread* reader);
void stop();
bool is_active();
unsigned configured_cnt();
// Dropped while the USB link is unplugged.
void send_buffer(const std::byte* data, size_t length);
unsigned get_write_timeout_count();
// The next received byte (0 to 255); blocks the calling firmware thread until
// one is there; -1 when the link is, or becomes, unplugged (after a yield of
// one interrupt period, or one system tick, when it was unplugged already).
int stream_get_blocking();

}  // namespace comm::usb::serial

namespace vorn::mock {

template <class Pipe, class PipeLink = Pipe*, class ReaderLink = HybridThread*>
struct usb_endpoint_t {
    // The link variables: read again after every wait, so that an unplug
    // during a wait ends the read.
    PipeLink& connection;
    ReaderLink& reader;

    void init(HybridThread* thread) const {
        reader = thread;
        if (Pipe* pipe = connection) {
            pipe->set_reader_thread(thread);
            pipe->on_plug();
        }
    }

    void stop() const { reader = nullptr; }

    bool is_active() const { return static_cast<HybridThread*>(reader) != nullptr; }

    void send_buffer(const std::byte* data, size_t length) const {
        Pipe* pipe = connection;
        if (pipe == nullptr) {
            return;
        }
        for (size_t i = 0; i < length; ++i) {
            pipe->get_owner().process_byte(data[i]);
        }
    }

    int stream_get_blocking() const {
        Pipe* pipe = connection;
        if (pipe == nullptr) {
            // A yield that lets simulated time move even on a device without
            // interrupt emulation: a reader that polls an unplugged link must
            // let the step come that puts it to sleep.
            ::mock::poll_yield();
            return -1;
        }
        for (;;) {
            // Taken in one step: a host closing its port may empty the pipe at
            // any moment.
            std::byte byte{};
            if (pipe->pop_data(byte)) {
                return std::to_integer<int>(byte);
            }
            pipe->wait_data_thread_local();
            pipe = connection;
            if (pipe == nullptr) {
                return -1;
            }
        }
    }
};

}  // namespace vorn::mock

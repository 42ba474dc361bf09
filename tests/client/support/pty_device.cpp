/*
 * Opens a pseudo-terminal pair and plays the device on its master side. A reader thread polls the
 * master and feeds each byte to the packet decoder; a decoded packet reaches process_impl, which
 * asks the responder and sends its reply back through send_impl. The master descriptor is shared
 * by the reader, the senders and unplug() under one mutex, with -1 meaning unplugged.
 */
#include "pty_device.hpp"

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

namespace vorn::testing {

PtyDevice::PtyDevice(responder_t responder) : responder(std::move(responder)) {
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    slave_path = name;
    reader = std::thread([this] { run(); });
}

PtyDevice::~PtyDevice() {
    // The reader is joined before the descriptors are closed, since it still uses the master until
    // its loop ends.
    running = false;
    reader.join();
    unplug();
    close(slave);
}

void PtyDevice::write_raw(std::span<const std::byte> data) { send_impl(data.data(), data.size()); }

void PtyDevice::unplug() {
    std::lock_guard lock(mutex);
    if (master >= 0) close(master);
    master = -1;
}

void PtyDevice::process_impl(const std::byte* data, size_t size) {
    if (!responder) return;
    // A device sends a frame as one transfer, as a USB device does.
    thread_local bytes_t frame;
    if (const auto reply = responder(*this, bytes_t(data, data + size)))
        send_packet_in_one_write(reply->data(), reply->size(), frame);
}

void PtyDevice::send_impl(const std::byte* data, size_t size) {
    std::lock_guard lock(mutex);
    while (master >= 0 && size > 0) {
        const ssize_t written = write(master, data, size);
        if (written <= 0) return;
        data += written;
        size -= static_cast<size_t>(written);
    }
}

void PtyDevice::run() {
    std::byte buffer[512];
    while (running) {
        int fd;
        {
            std::lock_guard lock(mutex);
            fd = master;
        }
        if (fd < 0) return;  // unplugged
        pollfd ready{fd, POLLIN, 0};
        // The 5 ms limit lets an idle reader notice a cleared `running` or an unplugged master.
        if (poll(&ready, 1, 5) <= 0) continue;
        ssize_t count;
        {
            std::lock_guard lock(mutex);
            if (master < 0) return;
            count = read(master, buffer, sizeof(buffer));
        }
        for (ssize_t i = 0; i < count; ++i)
            process_byte(buffer[i]);
    }
}

}  // namespace vorn::testing

#pragma once
// A device on a pseudo-terminal, for tests of the real serial-port path: the host opens
// the slave side by its path like any serial port; the device reads the master side on a
// thread of its own, decodes the frames and answers each request with what the test's
// responder returns. A responder that returns nothing leaves the request unanswered; one
// that calls unplug() closes the master side, as a device pulled from its socket.
//
// Thread use: the responder runs on the device's thread; write_raw may be called from any
// thread while the device is plugged.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "comm/packet_handler.hpp"
#include "comm/support/bytes.hpp"

namespace vorn::testing {

class PtyDevice : public vorn::BufferedPacketHandler<1024> {
public:
    using responder_t = std::function<std::optional<bytes_t>(PtyDevice& device, const bytes_t& request)>;

    explicit PtyDevice(responder_t responder = {});
    ~PtyDevice() override;

    const std::string& path() const { return slave_path; }
    // Bytes for the host, as they are.
    void write_raw(std::span<const std::byte> data);
    // Closes the master side: the host's reads fail from now on.
    void unplug();

    void process_impl(const std::byte* data, size_t size) override;
    void send_impl(const std::byte* data, size_t size) override;

private:
    void run();

    std::mutex mutex;  // guards master against unplug
    int master = -1;
    int slave = -1;
    std::string slave_path;
    responder_t responder;
    std::atomic<bool> running{true};
    std::thread reader;
};

}  // namespace vorn::testing

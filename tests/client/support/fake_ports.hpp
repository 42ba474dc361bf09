#pragma once
// In-process devices behind mock port names, for tests of the serial link and the serial
// packet handler without a pseudo-terminal: a FakePortDirectory installed as the mock
// port directory makes SerialConnWrapper open a FakePortFacade for each name it holds.
//
// A FakeSerialDevice decodes the frames written to it and answers GetVersion with its
// version text and text commands (AsciiProtocol, plain or wrapped for a node) with the
// lines scripted for them, each line a packet of its own; it can delay its replies and be
// unplugged, after which reads raise serial::IOException. Every decoded request is kept.
//
// Thread use: the facade is called by the handler's threads; the device guards its state
// with one mutex; tests script it from any thread.

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/serial_conn.hpp"
#include "comm/packet_handler.hpp"
#include "comm/support/bytes.hpp"

namespace vorn::testing {

class FakeSerialDevice {
public:
    using clock = std::chrono::steady_clock;

    explicit FakeSerialDevice(std::string version = "vorn_gw-1.0.0-h725|gcc|t|g|fake|0011");
    virtual ~FakeSerialDevice() = default;

    void set_version(std::string version);
    void set_text_reply(const std::string& command, std::vector<std::string> lines);
    void set_reply_delay(std::chrono::milliseconds delay);
    // Unplugging loses the bytes in flight.
    void set_plugged(bool plugged);
    // The facade's open fails with serial::PortNotOpenedException while set.
    void set_refuse_open(bool refuse);

    std::vector<bytes_t> requests() const;
    size_t count_requests(std::byte packet_id) const;

    // --- called by the facade ---
    bool refuses_open() const;
    // Closing the port drops what the device had not delivered yet.
    void on_close();
    void receive(std::span<const std::byte> data);
    size_t available();
    size_t read(std::span<std::byte> data);

protected:
    // Called with `mutex` held. A derived device answers its own packets and hands the
    // rest to this one (version and text commands).
    virtual void answer(const bytes_t& request);
    // Called with `mutex` held whenever the host looks for bytes: what a device sends on
    // its own (a state feed) is queued here.
    virtual void produce_due(clock::time_point /*now*/) {}
    void queue_reply(const bytes_t& packet);
    // The text replies scripted for a command, or null.
    const std::vector<std::string>* text_reply(const std::string& command) const;

    mutable std::mutex mutex;

private:
    struct Decoder : BufferedPacketHandler<1024> {
        std::vector<bytes_t> packets;
        void process_impl(const std::byte* data, size_t size) override { packets.emplace_back(data, data + size); }
    };
    void release_due();

    std::string version;
    std::map<std::string, std::vector<std::string>> text_replies;
    std::chrono::milliseconds reply_delay{0};
    bool plugged = true;
    bool refuse_open = false;
    Decoder decoder;
    std::vector<bytes_t> received;
    std::deque<std::pair<clock::time_point, bytes_t>> pending;  // frames not due yet
    std::deque<std::byte> outgoing;                             // readable now
};

class FakePortFacade : public SerialConnInterface {
public:
    explicit FakePortFacade(std::shared_ptr<FakeSerialDevice> device) : device(std::move(device)) {}
    bool isOpen() const override { return is_open; }
    void open() override;
    void close() override;
    size_t write(std::span<const std::byte> data) override;
    size_t read(std::span<std::byte> data) override;
    size_t available() override;
    void setPort(const std::string& name) override { port_name = name; }

private:
    void check_open() const;
    std::shared_ptr<FakeSerialDevice> device;
    bool is_open = false;
    std::string port_name;
};

class FakePortDirectory : public MockPortDirectory {
public:
    // Adds (or replaces) a port; its mark is cleared.
    std::shared_ptr<FakeSerialDevice> add(const std::string& port_name, std::shared_ptr<FakeSerialDevice> device,
                                          std::string description = "fake device");
    void remove(const std::string& port_name);
    bool in_use(const std::string& port_name) const;

    std::unique_lock<std::mutex> lock() const override { return std::unique_lock(mutex); }
    std::optional<entry_t> find(const std::string& port_name) override;
    void set_in_use(const std::string& port_name, uint64_t registration, bool in_use) override;
    void inject_ports(std::vector<PortInfo>& ports) const override;

private:
    struct port_t {
        std::string name;
        std::shared_ptr<FakeSerialDevice> device;
        std::string description;
        bool in_use = false;
        uint64_t registration = 0;
    };
    mutable std::mutex mutex;
    std::vector<port_t> ports;  // in the order added
    uint64_t registrations = 0;
};

// Installs a new directory for the life of the object.
class ScopedFakePorts {
public:
    ScopedFakePorts();
    ~ScopedFakePorts();
    FakePortDirectory& operator*() { return *directory; }
    FakePortDirectory* operator->() { return directory.get(); }

private:
    std::shared_ptr<FakePortDirectory> directory;
};

}  // namespace vorn::testing

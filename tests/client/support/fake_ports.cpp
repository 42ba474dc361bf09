/*
 * Plays the far side of a serial link in memory, so host code can talk to a scripted device
 * without hardware. Bytes written through a port facade are decoded into packets, recorded and
 * answered at once, but each answer waits in a queue with a due time. Reads and availability
 * checks first move due answers into the outgoing byte stream, so time advances only when the host
 * polls. The device's mutex guards its script, queues and request log, and the answering helpers
 * rely on their caller holding it. The directory hands out facades by port name while a scoped
 * object keeps it installed.
 */
#include "fake_ports.hpp"

#include <algorithm>

#include "app_utils/make_string.hpp"

namespace vorn::testing {

namespace {

constexpr std::byte ascii_id{21};
constexpr std::byte wrap_id{34};
constexpr std::byte version_id{230};

}  // namespace

// --- FakeSerialDevice ---------------------------------------------------------------------

FakeSerialDevice::FakeSerialDevice(std::string version) : version(std::move(version)) {}

void FakeSerialDevice::set_version(std::string text) {
    std::lock_guard lock(mutex);
    version = std::move(text);
}

void FakeSerialDevice::set_text_reply(const std::string& command, std::vector<std::string> lines) {
    std::lock_guard lock(mutex);
    text_replies[command] = std::move(lines);
}

void FakeSerialDevice::set_reply_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex);
    reply_delay = delay;
}

// Both queues are emptied in either direction. Writes are still accepted and answered while
// unplugged, so without this a replugged device would deliver replies from before.
void FakeSerialDevice::set_plugged(bool on) {
    std::lock_guard lock(mutex);
    plugged = on;
    pending.clear();
    outgoing.clear();
}

// Replies not read before the close are dropped, so the next open does not start with stale bytes.
void FakeSerialDevice::on_close() {
    std::lock_guard lock(mutex);
    pending.clear();
    outgoing.clear();
}

// Checked only when a facade opens; one that is already open keeps working.
void FakeSerialDevice::set_refuse_open(bool refuse) {
    std::lock_guard lock(mutex);
    refuse_open = refuse;
}

bool FakeSerialDevice::refuses_open() const {
    std::lock_guard lock(mutex);
    return refuse_open;
}

std::vector<bytes_t> FakeSerialDevice::requests() const {
    std::lock_guard lock(mutex);
    return received;
}

// Looks at the outermost id only: a wrapped [34, 5, 230] counts for 34, not for 230.
size_t FakeSerialDevice::count_requests(std::byte packet_id) const {
    std::lock_guard lock(mutex);
    return static_cast<size_t>(std::count_if(received.begin(), received.end(), [&](const bytes_t& packet) {
        return !packet.empty() && packet[0] == packet_id;
    }));
}

// The decoder outlives the call, so a packet may arrive split over several writes, and one write
// may complete several packets.
void FakeSerialDevice::receive(std::span<const std::byte> data) {
    std::lock_guard lock(mutex);
    for (const std::byte b : data)
        decoder.process_byte(b);
    for (const bytes_t& request : decoder.packets) {
        received.push_back(request);
        answer(request);
    }
    // Without this the next write would record and answer the same packets again.
    decoder.packets.clear();
}

void FakeSerialDevice::answer(const bytes_t& request) {
    if (request[0] == version_id) {
        bytes_t reply{version_id};
        for (const char c : version)
            reply.push_back(static_cast<std::byte>(c));
        queue_reply(reply);
        return;
    }
    // A text command, plain [21, text, 0] or addressed [34, node, 21, text, 0].
    const bool wrapped = request[0] == wrap_id && request.size() > 2 && request[2] == ascii_id;
    if (request[0] != ascii_id && !wrapped) return;
    // The reply repeats the request's head so the host can match it. For [34, 5, 21, 'h', 'i', 0]
    // the head is [34, 5, 21], the command is "hi", and each scripted line goes out as its own
    // packet behind that head.
    const bytes_t head(request.begin(), request.begin() + (wrapped ? 3 : 1));
    std::string command;
    for (size_t i = head.size(); i < request.size() && request[i] != std::byte{0}; ++i)
        command.push_back(static_cast<char>(request[i]));
    const auto* lines = text_reply(command);
    if (!lines) return;
    for (const std::string& line : *lines) {
        bytes_t reply = head;
        for (const char c : line)
            reply.push_back(static_cast<std::byte>(c));
        queue_reply(reply);
    }
}

// Null means an unscripted command, which gets no reply. The pointer leads into the map, so use it
// only while the mutex is held.
const std::vector<std::string>* FakeSerialDevice::text_reply(const std::string& command) const {
    const auto lines = text_replies.find(command);
    return lines == text_replies.end() ? nullptr : &lines->second;
}

// The due time is fixed here, so a later change of the delay leaves queued replies alone.
void FakeSerialDevice::queue_reply(const bytes_t& packet) {
    pending.emplace_back(clock::now() + reply_delay, frame_of(packet));
}

void FakeSerialDevice::release_due() {
    produce_due(clock::now());
    // Read after produce_due: what it queued for now is readable now, not a read later.
    const auto now = clock::now();
    // Stops at the first reply not yet due, which keeps sending order: one queued later with a
    // shorter delay still waits behind it.
    while (!pending.empty() && pending.front().first <= now) {
        outgoing.insert(outgoing.end(), pending.front().second.begin(), pending.front().second.end());
        pending.pop_front();
    }
}

size_t FakeSerialDevice::available() {
    std::lock_guard lock(mutex);
    if (!plugged) throw SerialIOException(__FILE__, __LINE__, "fake device unplugged");
    release_due();
    return outgoing.size();
}

// Never waits: returns what is due, up to the buffer's size, and 0 when nothing is.
size_t FakeSerialDevice::read(std::span<std::byte> data) {
    std::lock_guard lock(mutex);
    if (!plugged) throw SerialIOException(__FILE__, __LINE__, "fake device unplugged");
    release_due();
    const size_t count = std::min(data.size(), outgoing.size());
    std::copy_n(outgoing.begin(), count, data.begin());
    outgoing.erase(outgoing.begin(), outgoing.begin() + static_cast<std::ptrdiff_t>(count));
    return count;
}

// --- FakePortFacade ---------------------------------------------------------------------------

void FakePortFacade::check_open() const {
    if (!is_open) throw SerialPortNotOpenedException(port_name + " fake port not open");
}

void FakePortFacade::open() {
    if (device->refuses_open()) throw SerialPortNotOpenedException(port_name + " USB not plugged-in");
    is_open = true;
}

void FakePortFacade::close() {
    is_open = false;
    device->on_close();
}

size_t FakePortFacade::write(std::span<const std::byte> data) {
    check_open();
    device->receive(data);
    return data.size();
}

size_t FakePortFacade::read(std::span<std::byte> data) {
    check_open();
    return device->read(data);
}

size_t FakePortFacade::available() {
    check_open();
    return device->available();
}

// --- FakePortDirectory -----------------------------------------------------------------------

std::shared_ptr<FakeSerialDevice> FakePortDirectory::add(const std::string& port_name,
                                                         std::shared_ptr<FakeSerialDevice> device,
                                                         std::string description) {
    std::lock_guard lock(mutex);
    // A name has one entry at most; adding it again replaces the device under a new registration
    // number, not in use.
    std::erase_if(ports, [&](const port_t& port) { return port.name == port_name; });
    ports.push_back({port_name, device, std::move(description), false, ++registrations});
    return device;
}

void FakePortDirectory::remove(const std::string& port_name) {
    std::lock_guard lock(mutex);
    std::erase_if(ports, [&](const port_t& port) { return port.name == port_name; });
}

bool FakePortDirectory::in_use(const std::string& port_name) const {
    std::lock_guard lock(mutex);
    for (const auto& port : ports)
        if (port.name == port_name) return port.in_use;
    return false;
}

std::optional<MockPortDirectory::entry_t> FakePortDirectory::find(const std::string& port_name) {
    for (const auto& port : ports) {
        if (port.name != port_name) continue;
        entry_t entry{port.in_use, "fake_" + port.name, nullptr, port.registration};
        // A port in use is still reported, but with a null facade, which tells it apart from an
        // unknown name.
        if (!port.in_use) entry.facade = std::make_unique<FakePortFacade>(port.device);
        return entry;
    }
    return std::nullopt;
}

// The registration must match too: if a port added as 1 was replaced by 2, a late release for 1
// changes nothing.
void FakePortDirectory::set_in_use(const std::string& port_name, uint64_t registration, bool in_use) {
    for (auto& port : ports)
        if (port.name == port_name && port.registration == registration) port.in_use = in_use;
}

void FakePortDirectory::inject_ports(std::vector<PortInfo>& out) const {
    std::lock_guard lock(mutex);
    for (const auto& port : ports)
        out.push_back({port.name, port.description, "USB VID:PID=F055:F044"});
}

// --- ScopedFakePorts -------------------------------------------------------------------------

ScopedFakePorts::ScopedFakePorts() : directory(std::make_shared<FakePortDirectory>()) {
    set_mock_port_directory(directory);
}

// Leaves no directory installed, whatever was set before the constructor ran.
ScopedFakePorts::~ScopedFakePorts() { set_mock_port_directory(nullptr); }

}  // namespace vorn::testing

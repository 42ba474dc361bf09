#include "client/serial_conn.hpp"

#include "app_utils/exception.hpp"
#include "app_utils/make_string.hpp"

namespace vorn {

// --- exceptions ----------------------------------------------------------------------------

SerialIOException::SerialIOException(std::string text) : serial::IOException("", 0, ""), text(std::move(text)) {}

SerialIOException::SerialIOException(std::string_view file, int line, std::string_view description)
    : SerialIOException(std::string(file) + ":" + std::to_string(line) +
                        "\nIO Exception: " + std::string(description)) {}

SerialPortNotOpenedException::SerialPortNotOpenedException(std::string text)
    : serial::PortNotOpenedException(""), text(std::move(text)) {}

// --- the mock port directory -------------------------------------------------------------------

namespace {

std::mutex directory_mutex;
std::shared_ptr<MockPortDirectory> installed_directory;  // guarded by directory_mutex

}  // namespace

void set_mock_port_directory(std::shared_ptr<MockPortDirectory> directory) {
    std::lock_guard lock(directory_mutex);
    installed_directory = std::move(directory);
}

std::shared_ptr<MockPortDirectory> get_mock_port_directory() {
    std::lock_guard lock(directory_mutex);
    return installed_directory;
}

// --- SerialConnWrapper ---------------------------------------------------------------------------

SerialConnWrapper::SerialConnWrapper()
    : serial_port("", baudrate, serial::Timeout(), serial::eightbits, serial::parity_none, serial::stopbits_one,
                  serial::flowcontrol_none) {}

SerialConnWrapper::~SerialConnWrapper() = default;

bool SerialConnWrapper::is_open_unlocked() const { return sim_port ? sim_port->isOpen() : serial_port.isOpen(); }

bool SerialConnWrapper::isOpen() const {
    std::shared_lock lock(mutex);
    return is_open_unlocked();
}

bool SerialConnWrapper::has_facade() const {
    std::shared_lock lock(mutex);
    return sim_port != nullptr;
}

void SerialConnWrapper::open() {
    std::unique_lock lock(mutex);
    if (is_open_unlocked()) return;

    const auto directory = get_mock_port_directory();
    std::unique_lock<std::mutex> directory_lock;
    std::optional<MockPortDirectory::entry_t> entry;
    if (directory) {
        directory_lock = directory->lock();
        entry = directory->find(port_name);
    }
    if (!entry) {
        // A facade left by a failed open of a name that is no mock port any more: the
        // name now means a real port.
        sim_port.reset();
        serial_port.open();
        return;
    }
    if (entry->in_use || !entry->facade)
        throw SerialIOException(app_utils::make_string(port_name, "port in use with", entry->device_name));
    sim_port = std::move(entry->facade);
    sim_port->setPort(port_name);
    try {
        sim_port->open();
    } catch (const NewTimeSourceException&) {
        // The facade is open and the connecting handler goes on with it: no second
        // connection may open the port meanwhile.
        directory->set_in_use(port_name, true);
        throw;
    }
    directory->set_in_use(port_name, true);
}

void SerialConnWrapper::close() {
    std::unique_lock lock(mutex);
    if (!sim_port) {
        serial_port.close();
        return;
    }
    sim_port->close();
    sim_port.reset();
    if (const auto directory = get_mock_port_directory()) {
        const auto directory_lock = directory->lock();
        directory->set_in_use(port_name, false);
    }
}

size_t SerialConnWrapper::write(std::span<const std::byte> data) {
    std::shared_lock lock(mutex);
    if (sim_port) return sim_port->write(data);
    return serial_port.write(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

size_t SerialConnWrapper::read(std::span<std::byte> data) {
    std::shared_lock lock(mutex);
    if (sim_port) return sim_port->read(data);
    return serial_port.read(reinterpret_cast<uint8_t*>(data.data()), data.size());
}

void SerialConnWrapper::setTimeout(uint32_t read_ms, uint32_t write_ms) {
    std::unique_lock lock(mutex);
    if (sim_port) return;
    serial::Timeout timeout(0, read_ms, 0, write_ms, 0);
    serial_port.setTimeout(timeout);
}

size_t SerialConnWrapper::available() {
    std::shared_lock lock(mutex);
    if (sim_port) return sim_port->available();
    return serial_port.available();
}

SerialConnInterface::ReadWait SerialConnWrapper::waitReadable() {
    std::shared_lock lock(mutex);
    // A facade's device lives in this process and has nothing to wait on.
    if (sim_port || !serial_port.isOpen()) return ReadWait::not_waited;
    return serial_port.waitReadable() ? ReadWait::readable : ReadWait::quiet;
}

void SerialConnWrapper::setPort(const std::string& name) {
    std::unique_lock lock(mutex);
    if (is_open_unlocked()) APP_THROW(app_utils::Exception, "connection already open");
    port_name = name;
    serial_port.setPort(name);
    if (sim_port) sim_port->setPort(name);
}

}  // namespace vorn

#include "client/serial_conn.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "app_utils/exception.hpp"
#include "app_utils/make_string.hpp"
#include "app_utils/process_fork.hpp"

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

std::mutex& directory_mutex() { return app_utils::per_process<std::mutex, struct directory_lock>(); }
std::shared_ptr<MockPortDirectory> installed_directory;  // guarded by directory_mutex

}  // namespace

void set_mock_port_directory(std::shared_ptr<MockPortDirectory> directory) {
    std::lock_guard lock(directory_mutex());
    installed_directory = std::move(directory);
}

std::shared_ptr<MockPortDirectory> get_mock_port_directory() {
    std::lock_guard lock(directory_mutex());
    return installed_directory;
}

// --- SerialConnWrapper ---------------------------------------------------------------------------

SerialConnWrapper::SerialConnWrapper()
    : serial_port("", baudrate, serial::Timeout(), serial::eightbits, serial::parity_none, serial::stopbits_one,
                  serial::flowcontrol_none) {}

SerialConnWrapper::~SerialConnWrapper() { unlock_real_port(); }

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
        lock_real_port();
        try {
            serial_port.open();
        } catch (...) {
            unlock_real_port();
            throw;
        }
        return;
    }
    if (entry->in_use || !entry->facade)
        throw SerialIOException(app_utils::make_string(port_name, "port in use with", entry->device_name));
    sim_port = std::move(entry->facade);
    sim_registration = entry->registration;
    sim_port->setPort(port_name);
    // A simulated port's writes wait as long as the real port's would.
    const serial::Timeout timeout = serial_port.getTimeout();
    sim_port->setTimeout(timeout.read_timeout_constant, timeout.write_timeout_constant);
    try {
        sim_port->open();
    } catch (const NewTimeSourceException&) {
        // The facade is open and the connecting handler goes on with it: no second
        // connection may open the port meanwhile.
        directory->set_in_use(port_name, sim_registration, true);
        throw;
    }
    directory->set_in_use(port_name, sim_registration, true);
}

void SerialConnWrapper::close() {
    std::unique_lock lock(mutex);
    if (!sim_port) {
        serial_port.close();
        unlock_real_port();
        return;
    }
    sim_port->close();
    sim_port.reset();
    if (const auto directory = get_mock_port_directory()) {
        const auto directory_lock = directory->lock();
        directory->set_in_use(port_name, sim_registration, false);
    }
}

void SerialConnWrapper::lock_real_port() {
    // Two connections on one port would take each other's replies. The lock is the
    // advisory one of the device file (as other serial tools take it); it holds for
    // every opener, whatever its rights, where the tty's own exclusive mode does not
    // hold for a privileged one. Taken before the port is opened and configured, so
    // that a refused opener changes nothing of the port in use.
    unlock_real_port();
    const int fd = ::open(port_name.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;  // the port's own open reports what is wrong with the name
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) throw SerialIOException("the port is in use by another connection");
        return;  // a file that cannot be locked is opened unlocked
    }
    port_lock = fd;
}

void SerialConnWrapper::unlock_real_port() {
    if (port_lock < 0) return;
    ::close(port_lock);  // closing the descriptor releases its lock
    port_lock = -1;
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

std::shared_ptr<const DeviceClocksInterface> SerialConnWrapper::device_clocks() const {
    std::shared_lock lock(mutex);
    return sim_port ? sim_port->device_clocks() : nullptr;
}

void SerialConnWrapper::setPort(const std::string& name) {
    std::unique_lock lock(mutex);
    if (is_open_unlocked()) APP_THROW(app_utils::Exception, "connection already open");
    port_name = name;
    serial_port.setPort(name);
    if (sim_port) sim_port->setPort(name);
}

}  // namespace vorn

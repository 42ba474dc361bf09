#pragma once
// The byte link under a serial packet handler.
//
// vorn::SerialConnWrapper opens a real serial port (115200 baud, 8N1, no flow control)
// through the serial library, unless the port name is a mock port: then every call goes
// to a facade that a MockPortDirectory hands out, which leads to a simulated device in
// this process. Until a directory is installed every name is a real port.
//
// Errors are the serial library's exception types, so that callers treat a simulated port
// like a real one. Errors of a real port are the library's own, passed on unchanged; the
// errors this program raises itself (SerialIOException, SerialPortNotOpenedException)
// carry exactly the text they were given.
//
// Threads: the handler opens and closes under its connect lock, writes under its send
// lock and reads on its reader thread, which also closes the link when a read fails. The
// wrapper serialises open and close against every other call (a shared lock), so a close
// on one thread never pulls the port or the facade from under another thread's call.

#include <serial.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "comm/time_source.hpp"

namespace vorn {

/// One listed serial or mock port.
struct PortInfo {
    std::string name;
    std::string description;  // the serial library's description, or the simulated device's
    std::string hardware_id;  // "USB VID:PID=..." for a USB port
};

/// A byte link that can be opened and closed by name.
class SerialConnInterface {
public:
    /// What a wait for bytes to read ended with.
    enum class ReadWait { readable, quiet, not_waited };

    virtual ~SerialConnInterface() = default;
    virtual bool isOpen() const = 0;
    virtual void open() = 0;
    virtual void close() = 0;
    /// The number of bytes written.
    virtual size_t write(std::span<const std::byte> data) = 0;
    /// Reads what is there, at most the span's size, without waiting; the count placed at
    /// the front of the span.
    virtual size_t read(std::span<std::byte> data) = 0;
    /// Read and write time-outs in milliseconds.
    virtual void setTimeout(uint32_t /*read_ms*/, uint32_t /*write_ms*/) {}
    /// Bytes a read can deliver now.
    virtual size_t available() = 0;
    /// Blocks until bytes can be read (readable) or the read time-out has passed (quiet).
    /// A link that cannot wait so returns not_waited at once: its caller paces itself.
    virtual ReadWait waitReadable() { return ReadWait::not_waited; }
    virtual void setPort(const std::string& name) = 0;
    /// The clocks of the devices behind an open link that keep time of their own (a
    /// simulated set-up); null for a link to real devices.
    virtual std::shared_ptr<const DeviceClocksInterface> device_clocks() const { return nullptr; }
};

/// serial::IOException with a text of this program's own.
class SerialIOException : public serial::IOException {
public:
    explicit SerialIOException(std::string text);
    /// The text of an error raised at a source position: file ':' line LF
    /// "IO Exception: " description.
    SerialIOException(std::string_view file, int line, std::string_view description);
    const char* what() const noexcept override { return text.c_str(); }

private:
    std::string text;
};

/// serial::PortNotOpenedException with a text of this program's own.
class SerialPortNotOpenedException : public serial::PortNotOpenedException {
public:
    explicit SerialPortNotOpenedException(std::string text);
    const char* what() const noexcept override { return text.c_str(); }

private:
    std::string text;
};

/// Raised by the open of a simulated port whose simulation does not run in real time:
/// the port is open, and the connecting handler takes the simulation as its clock.
class NewTimeSourceException : public std::exception {
public:
    explicit NewTimeSourceException(std::shared_ptr<TimeSourceInterface> source) : time_source(std::move(source)) {}
    std::shared_ptr<TimeSourceInterface> time_source;
};

/// The mock ports of the process as the serial connections see them: the mock-device
/// registry implements it and installs itself with set_mock_port_directory.
///
/// A port's in-use mark belongs to one registration of its name: a connection opened
/// before the name was registered again clears, when it closes, the mark of the
/// registration it opened, never that of the new one another connection holds.
class MockPortDirectory {
public:
    struct entry_t {
        bool in_use = false;                          // another connection has it open
        std::string device_name;                      // the simulated device's name
        std::unique_ptr<SerialConnInterface> facade;  // a new, closed facade; null when in use
        uint64_t registration = 0;                    // which registration of the name this is
    };

    virtual ~MockPortDirectory() = default;
    /// The directory's lock. A connection holds it from its lookup to the end of its
    /// open, and while it clears its mark at close.
    virtual std::unique_lock<std::mutex> lock() const = 0;
    /// With the lock held: the entry of `port_name`, or nothing when it is no mock port.
    virtual std::optional<entry_t> find(const std::string& port_name) = 0;
    /// With the lock held: sets the in-use mark of the entry of `port_name`, when the name
    /// still has the entry of that registration.
    virtual void set_in_use(const std::string& port_name, uint64_t registration, bool in_use) = 0;
    /// Takes the lock: appends one PortInfo per mock port.
    virtual void inject_ports(std::vector<PortInfo>& ports) const = 0;
};

/// Installs the directory (null removes it); connections opened afterwards consult it.
void set_mock_port_directory(std::shared_ptr<MockPortDirectory> directory);
std::shared_ptr<MockPortDirectory> get_mock_port_directory();

/// A real serial port, or the facade of a mock port.
class SerialConnWrapper : public SerialConnInterface {
public:
    static constexpr uint32_t baudrate = 115200;

    /// The real port object with an empty name, 115200 8N1, all time-outs 0; closed.
    SerialConnWrapper();
    ~SerialConnWrapper() override;

    bool isOpen() const override;
    /// Nothing when open. A mock port raises SerialIOException "<port> port in use with
    /// <device>" while another connection has it open; otherwise attaches a new facade
    /// and opens it. Any other name opens the real port, exclusively: while another
    /// connection (of this process or another) has the port open, SerialIOException
    /// "the port is in use by another connection".
    void open() override;
    /// Closes the real port, or closes and drops the facade and clears the port's mark.
    void close() override;
    size_t write(std::span<const std::byte> data) override;
    size_t read(std::span<std::byte> data) override;
    /// Real port only: inter-byte 0, read constant `read_ms`, write constant `write_ms`,
    /// multipliers 0.
    void setTimeout(uint32_t read_ms, uint32_t write_ms) override;
    size_t available() override;
    /// An open real port waits up to its read time-out; a facade and a closed port do not
    /// wait. Close and open wait for a wait in progress to end.
    ReadWait waitReadable() override;
    /// Raises app_utils::Exception "connection already open" while open.
    void setPort(const std::string& name) override;
    /// The facade's; null for a real port.
    std::shared_ptr<const DeviceClocksInterface> device_clocks() const override;

    const std::string& get_port_name() const { return port_name; }
    bool has_facade() const;

private:
    // Exclusive for open, close and setPort; shared for the rest.
    mutable std::shared_mutex mutex;
    std::string port_name;
    serial::Serial serial_port;
    std::unique_ptr<SerialConnInterface> sim_port;  // the facade, from a mock port's open to close
    uint64_t sim_registration = 0;                  // the registration the facade was opened from
    int port_lock = -1;  // a descriptor of the real port holding its exclusive lock while open
    bool is_open_unlocked() const;
    void lock_real_port();
    void unlock_real_port();
};

}  // namespace vorn

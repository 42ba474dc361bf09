#pragma once
// The host's serial port over a simulated device: the facade that
// SerialConnWrapper attaches when it opens a mock port. Reads and writes go to
// the device's byte pipes of one link; a device that is gone, unplugged or
// without that link is reported through the serial library's exception types,
// so the packet handler treats a simulated port like a real one.
//
// The facade refers to the device weakly: the mock-device registry owns it.
// Each call keeps the device alive for its own duration only.
//
// As a real port does, a write waits for room in the device's pipe for at most
// the write time-out, and fails (serial::IOException) when the device has not
// read enough of what it holds by then. Closing drops what the host left
// behind on the link: a next connection starts on a clean link.
//
// The set-up behind the port keeps time of its own: the device and, behind a
// gateway, its actuators (SimulatedSetUpClocks). A set-up paced to real time falls
// behind the host's clock whenever its threads get no processor; the connecting
// handler takes the set-up's clocks, so that its waits give the devices their time.
//
// Threads: no lock of its own; the wrapper serialises open and close against
// the other calls (see serial_conn.hpp), and the device's own locks make
// reading and writing from different threads safe.

#include <chrono>
#include <memory>
#include <string>

#include "client/serial_conn.hpp"
#include "comm/vorn_enums.hpp"

namespace vorn {

class CommSimController;

/// The clocks of a simulated set-up: the device and, for a gateway, the actuators it
/// owns. Refers to the device weakly; a device that is gone has no clocks.
class SimulatedSetUpClocks : public DeviceClocksInterface {
public:
    explicit SimulatedSetUpClocks(std::weak_ptr<CommSimController> device) : device(std::move(device)) {}
    /// The devices that run and are not paused.
    void read(reading_t& out) const override;
    /// "the simulated set-up waits on paused device a1" ("devices a1, a2" for several)
    /// when devices that run are paused; empty otherwise.
    std::string stall_reason() const override;
    /// 3 behind a gateway with actuators (the gateway, the actuator, the gateway again),
    /// else 1.
    unsigned hops() const override;
    /// The device's simulation while it does not track real time, else the real clock;
    /// null once the device is gone.
    std::shared_ptr<const TimeSourceInterface> host_clock() const override;
    /// The device is gone or shut down (CommSimController::shut_down).
    bool taken_down() const override;

private:
    std::weak_ptr<CommSimController> device;
};

class SerialVornSim : public SerialConnInterface {
public:
    SerialVornSim(ConnectionType connection_type, std::shared_ptr<CommSimController> device);

    bool isOpen() const override { return is_open; }
    /// Opens when the device's link is plugged and offered. A simulation that does not
    /// track real time raises NewTimeSourceException after opening: the connecting
    /// handler takes the simulation's clock.
    void open() override;
    /// The device drops the bytes left on the link in both directions.
    void close() override;
    /// Every byte, or SerialIOException "<port> write timed out ..." when the device's
    /// pipe has not made room for them within the write time-out.
    size_t write(std::span<const std::byte> data) override;
    /// Keeps the write time-out; the facade never waits to read.
    void setTimeout(uint32_t read_ms, uint32_t write_ms) override;
    size_t read(std::span<std::byte> data) override;
    size_t available() override;
    void setPort(const std::string& name) override { port_name = name; }
    std::shared_ptr<const DeviceClocksInterface> device_clocks() const override;

    /// The device for the duration of one call; raises PortNotOpenedException
    /// "<port> serial conn not open" (when `must_be_open`) or "... not responding".
    std::shared_ptr<CommSimController> getConnectionOrThrow(bool must_be_open) const;
    [[noreturn]] void throwIOException() const;

private:
    ConnectionType connection_type;
    std::weak_ptr<CommSimController> device;
    bool is_open = false;
    std::string port_name;
    std::chrono::milliseconds write_timeout{0};
};

}  // namespace vorn

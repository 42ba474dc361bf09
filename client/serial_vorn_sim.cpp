#include "client/serial_vorn_sim.hpp"

#include "app_utils/make_string.hpp"
#include "mock/devices/comm_simulation_controller.hpp"
#include "mock/gateway/gw_simulation.hpp"
#include "mock/mc/mc_simulation.hpp"

#include <algorithm>
#include <chrono>

namespace vorn {
namespace {

// The device and every actuator it owns, while the device lives.
std::vector<std::shared_ptr<const SimulationController>> members_of(const std::weak_ptr<CommSimController>& device) {
    std::vector<std::shared_ptr<const SimulationController>> members;
    const auto alive = device.lock();
    if (!alive) return members;
    members.push_back(alive);
    if (const auto* gateway = dynamic_cast<const VornGatewaySim*>(alive.get()))
        for (auto& actuator : gateway->mock_mc_sims())
            members.push_back(std::move(actuator));
    return members;
}

// How far a device is on. A paced device that steps to a time ahead of the wall clock
// sleeps until the wall reaches it, its clock standing at the step's start meanwhile: a
// fresh run's first step goes up to its firmware's first timer, some 19 ms. It is not
// behind, and read at its clock alone it would look held back for as long, and give
// every wait that began before it woke a further time-out. It is as far on as the wall
// clock, up to the end of the step it has committed to; a device that the machine held
// behind the wall is read at that end, as far behind as it is.
std::chrono::nanoseconds time_of(const SimulationController& member) {
    const auto clock = member.time_now().time_since_epoch();
    if (!member.is_tracking_real_time()) return clock;
    const auto due = std::min(member.committed_time(), member.real_time());
    return std::max<std::chrono::nanoseconds>(clock, due);
}

}  // namespace

void SimulatedSetUpClocks::read(reading_t& out) const {
    out.clear();
    for (const auto& member : members_of(device)) {
        if (!member->is_running() || member->is_paused()) continue;
        // The count before the clock: a reading of a new count is of the new run.
        const uint64_t run = member->starts();
        const auto began = member->run_began();
        out.push_back({member.get(), time_of(*member), run, began});
    }
}

std::string SimulatedSetUpClocks::stall_reason() const {
    std::string paused;
    size_t count = 0;
    for (const auto& member : members_of(device)) {
        if (!member->is_running() || !member->is_paused()) continue;
        paused += (count++ == 0 ? "" : ", ") + member->name;
    }
    if (count == 0) return {};
    return app_utils::make_string("the simulated set-up waits on paused", count == 1 ? "device" : "devices", paused);
}

std::shared_ptr<const TimeSourceInterface> SimulatedSetUpClocks::host_clock() const {
    const auto alive = device.lock();
    if (!alive) return nullptr;
    if (!alive->is_tracking_real_time()) return alive;
    // Never destroyed: a reader thread that the interpreter's exit leaves running
    // still asks for it after the static destructors have run.
    static const auto* const real_clock =
        new std::shared_ptr<const TimeSourceInterface>(std::make_shared<const TimeSource>());
    return *real_clock;
}

unsigned SimulatedSetUpClocks::hops() const { return members_of(device).size() > 1 ? 3 : 1; }

bool SimulatedSetUpClocks::taken_down() const {
    const auto alive = device.lock();
    return !alive || alive->is_shut_down();
}

SerialVornSim::SerialVornSim(ConnectionType connection_type, std::shared_ptr<CommSimController> device)
    : connection_type(connection_type), device(std::move(device)) {}

std::shared_ptr<CommSimController> SerialVornSim::getConnectionOrThrow(bool must_be_open) const {
    if (must_be_open && !is_open)
        throw SerialPortNotOpenedException(app_utils::make_string(port_name, "serial conn not open"));
    if (auto alive = device.lock()) return alive;
    throw SerialPortNotOpenedException(app_utils::make_string(port_name, "serial conn not responding"));
}

void SerialVornSim::throwIOException() const {
    throw SerialIOException(__FILE__, __LINE__, port_name + " is not responding");
}

void SerialVornSim::open() {
    const auto sim = getConnectionOrThrow(false);
    const bool plugged = sim->is_plugged(connection_type);
    if (plugged && sim->has_serial(connection_type)) {
        is_open = true;
        if (sim->is_tracking_real_time()) return;
        throw NewTimeSourceException(sim);
    }
    throw SerialPortNotOpenedException(
        app_utils::make_string(port_name, connection_type, plugged ? "unresponsive" : "not plugged-in"));
}

void SerialVornSim::close() {
    if (is_open) {
        if (const auto sim = device.lock()) sim->discard_host_link(connection_type);
    }
    is_open = false;
}

void SerialVornSim::setTimeout(uint32_t /*read_ms*/, uint32_t write_ms) {
    write_timeout = std::chrono::milliseconds(write_ms);
}

std::shared_ptr<const DeviceClocksInterface> SerialVornSim::device_clocks() const {
    return std::make_shared<SimulatedSetUpClocks>(device);
}

size_t SerialVornSim::write(std::span<const std::byte> data) {
    size_t taken = 0;
    if (!getConnectionOrThrow(true)->receive_bytes(connection_type, data, taken, write_timeout)) throwIOException();
    if (taken != data.size()) {
        throw SerialIOException(__FILE__, __LINE__,
                                app_utils::make_string(port_name, "write timed out: the device took", taken, "of",
                                                       data.size(), "bytes within", write_timeout.count(),
                                                       "ms: its pipe is full of bytes it has not read"));
    }
    return data.size();
}

size_t SerialVornSim::read(std::span<std::byte> data) {
    if (!getConnectionOrThrow(true)->pop_bytes(connection_type, data)) throwIOException();
    return data.size();
}

size_t SerialVornSim::available() {
    size_t count = 0;
    if (!getConnectionOrThrow(true)->available_bytes(connection_type, count)) throwIOException();
    return count;
}

}  // namespace vorn

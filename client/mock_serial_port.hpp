#pragma once
// The mock-device registry: port names that lead to simulated set-ups in this process.
//
// A mock-port specification names a port and the devices behind it:
//   port_name[=[model[:name]][+[model[:name]]]*]
// One entry is one actuator attached directly to the port; several entries are a gateway
// (the first entry: only its name is read) followed by its actuators on the gateway's
// simulated CAN bus, with CAN node ids 2, 3, ... by position (an empty entry is left out
// but still counts). register_mock_device builds the devices, brings them up and
// registers them; SerialConnWrapper opens a registered name through a SerialVornSim
// facade (the registry installs itself as the wrappers' mock port directory).
//
// The simulated devices themselves are made by builders: the registry decides what to build
// (models, names, configurations, CAN ids, which links to plug), the builders how. It
// starts with this program's simulated actuator and gateway (simulated_device_builders);
// tests may install builders of their own with set_mock_device_builders.
//
// Threads: one process-wide mutex guards the registry (make_mock_registry_lock). Every
// operation here holds it for its whole run, except register_mock_device, which builds
// and starts the devices without it and takes it only to register. Removing entries
// stops the simulations only the registry holds, with the mutex held. A child of fork()
// starts with an empty registry and a fresh mutex; the parent's devices, whose sim threads
// are not in the child, are left as they are (never stopped there).

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/serial_conn.hpp"
#include "comm/records/gw_configuration.hpp"
#include "comm/records/sim_setup.hpp"
#include "comm/records/vorn_mc_conf.hpp"
#include "comm/vorn_enums.hpp"

namespace vorn {

class CommSimController;

inline constexpr std::string_view mock_group_syntax = "port_name[=[model[:name]][+[model[:name]]]*]";
inline constexpr std::string_view mock_group_example =
    "COM_MOCK=VORN_GW:gateway_1+VORN_K_520:actuator_1+VORN_T_280:actuator_2";

/// One registry entry. The last handle that refers to a device shuts it down (its
/// simulation stops, a gateway's actuators with it; an error a simulation held is
/// logged, not raised) and then releases it.
struct MockDeviceHandle {
    MockDeviceHandle(std::string port_name, std::shared_ptr<CommSimController> sim_instance,
                     ConnectionType connection_type);
    MockDeviceHandle(const MockDeviceHandle&) = default;
    MockDeviceHandle& operator=(const MockDeviceHandle& other);
    ~MockDeviceHandle();

    std::string port_name;
    std::shared_ptr<CommSimController> sim_instance;
    ConnectionType connection_type;
    bool in_use = false;
    // Tells this registration of the name from earlier and later ones: a connection
    // clears the in-use mark only of the registration it opened (1, 2, ...).
    uint64_t registration = 0;

private:
    void release_device() noexcept;
};

using mock_device_registry_t = std::unordered_map<std::string, MockDeviceHandle>;

/// How the registry makes simulated devices.
struct mock_device_builders_t {
    /// A simulated actuator from its configuration (named by vorn_name) and motor
    /// parameters, not started.
    std::function<std::shared_ptr<CommSimController>(const vorn_mc_conf_t&, const motor_hw_params_t&)> actuator;
    /// A simulated gateway with that configuration and no actuators, not started.
    std::function<std::shared_ptr<CommSimController>(std::string_view name, const gw_configuration&)> gateway;
    /// Puts the actuator behind the running gateway: the gateway's bus, its real-time
    /// setting (lock-step when it does not track real time), start-up and, with `plug`,
    /// CAN plugged. The gateway keeps the actuator.
    std::function<void(CommSimController& gateway, std::shared_ptr<CommSimController> actuator, bool plug)>
        add_actuator;
};
void set_mock_device_builders(mock_device_builders_t builders);
/// The simulated actuator (vorn::MCSimulation) and gateway (vorn::VornGatewaySim): the
/// builders the registry starts with.
mock_device_builders_t simulated_device_builders();

/// One parsed entry of a specification: the texts as given, trimmed.
struct mock_entry_spec_t {
    std::string text;        // the whole entry
    std::string model_text;  // the part before ':', or the whole entry
    std::string name;        // the part after ':', or the whole entry
};
struct mock_port_spec_t {
    std::string port_name;
    std::vector<mock_entry_spec_t> entries;
};
/// Splits a specification (empty: the example). Raises "Invalid mock port specification:"
/// and "Invalid model:name specification:".
mock_port_spec_t parse_mock_port_spec(std::string_view spec);
/// A model name, optionally prefixed "VornModel::" and/or "VornModel.". Raises "unspecified
/// vorn model - choose from:" and "unknown vorn model:".
VornModel parse_vorn_model(std::string_view text);

/// Builds the devices of `spec`, brings them up with `connection_type` plugged for the
/// host, and registers them under the port name. On failure nothing is registered and the
/// devices built so far are stopped and released. Returns this call's entry as filed: a
/// copy made under the registry's lock, which keeps this call's set-up alive whatever
/// other threads' registrations, unregistrations and clears do to the name's entry once
/// the lock is given back.
MockDeviceHandle register_mock_device(std::string_view spec, bool track_real_time, ConnectionType connection_type);
/// The entry of `port_name` becomes {port_name, device, connection_type, not in use};
/// returned as above.
MockDeviceHandle register_mock_instance(std::string_view port_name, std::shared_ptr<CommSimController> device,
                                        ConnectionType connection_type);
/// Removes the entry of the port name before the first '=' of `text`. Raises
/// "<port> not registered".
void unregister_mock_device(const std::string& text);
bool is_mock_port(const std::string& name);
std::vector<std::string> list_mock_ports();
void inject_mock_ports(std::vector<PortInfo>& ports);
/// "<port> = <description>\n" per entry.
std::string mock_device_state();
void clear_mock_devices();

/// The map itself: hold make_mock_registry_lock() while using it.
mock_device_registry_t& get_mock_device_registry();
std::unique_lock<std::mutex> make_mock_registry_lock();

}  // namespace vorn

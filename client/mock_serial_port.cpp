/*
 * Turns a text specification into running simulated devices and files them in a process-wide map,
 * where serial connections find them by port name. A registration parses the text, checks models
 * and CAN ids, builds and starts the devices with a copy of the installed builders, and only then
 * takes the registry lock to file the result. Filing also installs RegistryDirectory, through
 * which SerialConnWrapper looks up a name, gets a SerialVornSim facade and marks the entry in use.
 * The map and the registration counter share one non-recursive mutex, so a function that takes it
 * must not be called with it held.
 */
#include "client/mock_serial_port.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "app_utils/exception.hpp"
#include "app_utils/fixed_size_string.hpp"
#include "app_utils/make_string.hpp"
#include "app_utils/process_fork.hpp"
#include "app_utils/string_utils.hpp"
#include "client/serial_vorn_sim.hpp"
#include "mc/configuration_utils.hpp"
#include "mc/hwconf/vorn_profiles.hpp"
#include "mock/devices/comm_simulation_controller.hpp"

namespace vorn {

namespace {

// Stands in when the text has no '=': "COM_MOCK" alone gives a gateway with one actuator on CAN id
// 2. A wholly empty text takes mock_group_example instead, which has two actuators.
constexpr std::string_view default_device_list[] = {"VORN_GW:gateway_1", "VORN_T_280:Vorn#1"};
constexpr std::string_view model_scope = "VornModel::";
// Actuators behind the gateway take the CAN ids 2, 3, ... by position; the gateway
// is 1 and ids above 127 are no node ids of the bus.
constexpr size_t last_can_id = 127;
// Serves the error messages only. The lookup goes through the table below, so a new model has to
// be added to both.
constexpr std::string_view model_list = "VORN_K_140, VORN_T_140, VORN_T_280, VORN_K_520, VORN_GW, EVB_G4";
constexpr std::array<std::pair<std::string_view, VornModel>, 6> models{{
    {"VORN_K_140", VornModel::VORN_K_140},
    {"VORN_T_140", VornModel::VORN_T_140},
    {"VORN_T_280", VornModel::VORN_T_280},
    {"VORN_K_520", VornModel::VORN_K_520},
    {"VORN_GW", VornModel::VORN_GW},
    {"EVB_G4", VornModel::EVB_G4},
}};

std::mutex& registry_mutex() { return app_utils::per_process<std::mutex, struct registry_lock>(); }
// Neither clearing the registry nor a fork resets this, so a name that is removed and registered
// again gets a new number. A handle that was not filed keeps 0.
uint64_t registrations = 0;  // guarded by registry_mutex
std::mutex& builders_mutex() { return app_utils::per_process<std::mutex, struct builders_lock>(); }
mock_device_builders_t installed_builders = simulated_device_builders();  // guarded by builders_mutex

// Returns a copy, so that one registration works with one set of builders from start to end, even
// if another set is installed meanwhile, and the lock is not held while devices are built.
mock_device_builders_t builders() {
    std::lock_guard lock(builders_mutex());
    return installed_builders;
}

// A child of fork() starts with an empty registry, and fresh locks (per_process). The
// devices of the parent are left as they were, never stopped nor destroyed: their sim
// threads are not in the child, and stopping them would wait for threads that never answer.
void renew_in_child() {
    // The swap exchanges the maps' contents without copying or destroying a handle. The heap map
    // is never deleted, because destroying its handles would call shut_down on the parent's
    // devices.
    auto* parents_devices = new mock_device_registry_t;
    parents_devices->swap(get_mock_device_registry());
}

// The comma expression lets a namespace-scope initialiser make the call, so the hook is set up
// during static initialisation; the value itself is not used.
[[maybe_unused]] const bool renewed_in_child = (app_utils::at_fork_in_child(&renew_in_child), true);

// The wrappers' view of the registry; the caller of find and set_in_use holds the lock.
class RegistryDirectory : public MockPortDirectory {
public:
    std::unique_lock<std::mutex> lock() const override { return make_mock_registry_lock(); }

    std::optional<entry_t> find(const std::string& port_name) override {
        auto& registry = get_mock_device_registry();
        const auto it = registry.find(port_name);
        if (it == registry.end()) return std::nullopt;
        const MockDeviceHandle& handle = it->second;
        entry_t entry;
        entry.in_use = handle.in_use;
        entry.device_name = handle.sim_instance->name;
        entry.registration = handle.registration;
        // An entry in use leaves the facade null. SerialConnWrapper::open then raises its "port in
        // use with" error, which is why the device name is filled in either way.
        if (!handle.in_use) entry.facade = std::make_unique<SerialVornSim>(handle.connection_type, handle.sim_instance);
        return entry;
    }

    void set_in_use(const std::string& port_name, uint64_t registration, bool in_use) override {
        auto& registry = get_mock_device_registry();
        const auto it = registry.find(port_name);
        // Suppose a connection opened registration 3 and the name was then registered again as 4
        // and opened elsewhere. The first connection's close passes 3, which does not match, so
        // the mark of 4 stays set. A name removed in the meantime is ignored as well.
        if (it != registry.end() && it->second.registration == registration) it->second.in_use = in_use;
    }

    void inject_ports(std::vector<PortInfo>& ports) const override { inject_mock_ports(ports); }
};

void install_directory() {
    static const auto directory = std::make_shared<RegistryDirectory>();
    // There is one directory object per process, so comparing pointers tells whether it is in
    // place. If it was removed or replaced, the next registration installs it again.
    if (get_mock_port_directory() != directory) set_mock_port_directory(directory);
}

// The host reaches a set-up over a serial link of its first device, which it must have:
// found out at registration rather than at the first connect. A device knows its links
// once its firmware has started them.
void require_host_link(const CommSimController& device, std::string_view port_name, ConnectionType connection_type) {
    if (device.has_serial(connection_type)) return;
    std::string offered;
    for (const ConnectionType link : {ConnectionType::USB, ConnectionType::UART}) {
        if (!device.has_serial(link)) continue;
        if (!offered.empty()) offered += ", ";
        offered += enumatic::to_string(link);
    }
    APP_THROW(app_utils::Exception, port_name, ": the device", device.name, "has no", connection_type,
              "link for the host - choose from:", offered);
}

// Lets a caller pass the whole specification again: "COM_MOCK=VORN_GW:gateway_1" gives "COM_MOCK".
std::string_view port_name_of(std::string_view text) { return app_utils::strutils::splitParse(text, '=', true)[0]; }

// The actuator's configuration and motor parameters from the model's defaults.
std::shared_ptr<CommSimController> build_actuator(const mock_device_builders_t& with, const mock_entry_spec_t& entry,
                                                  int can_bus_id) {
    const VornModel model = parse_vorn_model(entry.model_text);
    vorn_mc_conf_t conf = get_default_configuration(model, entry.name);
    // A negative id keeps the one from the model's defaults, as for an actuator without a gateway.
    // The cast loses nothing, since register_mock_device has refused ids above last_can_id.
    if (can_bus_id >= 0) conf.can_bus_id = static_cast<uint8_t>(can_bus_id);
    motor_hw_params_t hardware;
    set_defaults(hardware, model);
    if (!with.actuator) APP_THROW(app_utils::Exception, "no simulated actuator can be built in this program");
    return with.actuator(conf, hardware);
}

}  // namespace

// --- MockDeviceHandle --------------------------------------------------------------------------

MockDeviceHandle::MockDeviceHandle(std::string port_name, std::shared_ptr<CommSimController> sim_instance,
                                   ConnectionType connection_type)
    : port_name(std::move(port_name)), sim_instance(std::move(sim_instance)), connection_type(connection_type) {}

// The old device goes through release_device rather than a plain shared_ptr assignment, so
// overwriting a registry entry shuts the former device down if this handle was its last owner. The
// class declares no move operations, so moving a handle copies it and adds an owner.
MockDeviceHandle& MockDeviceHandle::operator=(const MockDeviceHandle& other) {
    if (this == &other) return *this;
    port_name = other.port_name;
    if (sim_instance != other.sim_instance) {
        release_device();
        sim_instance = other.sim_instance;
    }
    connection_type = other.connection_type;
    in_use = other.in_use;
    registration = other.registration;
    return *this;
}

MockDeviceHandle::~MockDeviceHandle() { release_device(); }

// A use count of 1 means no other owner is left. After a registration both the registry's entry
// and the returned handle own the device, so unregistering the name leaves it running until the
// caller's handle goes too. Being noexcept, this would end the program if an exception left
// shut_down.
void MockDeviceHandle::release_device() noexcept {
    // The device's own destructor would stop it too, but may not be able to pass an
    // error of the simulation on: shut down here, such an error is logged.
    if (sim_instance && sim_instance.use_count() == 1) sim_instance->shut_down();
    sim_instance.reset();
}

// --- parsing -----------------------------------------------------------------------------------

mock_port_spec_t parse_mock_port_spec(std::string_view spec) {
    const std::string text(spec.empty() ? mock_group_example : spec);
    const auto parts = app_utils::strutils::splitParse(text, '=', true);
    if (parts.size() > 2) {
        APP_THROW(app_utils::Exception, "Invalid mock port specification:", text, "\nExpects", mock_group_syntax,
                  "\nExample", mock_group_example);
    }
    mock_port_spec_t parsed;
    parsed.port_name = std::string(parts[0]);
    std::vector<std::string> entries;
    if (parts.size() == 2) {
        for (const auto entry : app_utils::strutils::splitParse(parts[1], '+', true))
            entries.emplace_back(entry);
    } else {
        entries.assign(std::begin(default_device_list), std::end(default_device_list));
    }
    for (const std::string& entry : entries) {
        // The model may be written with its enum's scope, whose "::" separates nothing.
        const size_t scope = std::string_view(entry).starts_with(model_scope) ? model_scope.size() : 0;
        // For "VornModel::VORN_T_280:arm" the first 11 characters are skipped and the rest splits
        // into "VORN_T_280" and "arm"; the scope is put back in front of the model text below.
        // Splitting the whole entry would give more than two pieces and be refused.
        const auto pieces = app_utils::strutils::splitParse(std::string_view(entry).substr(scope), ':', true);
        if (pieces.size() > 2) APP_THROW(app_utils::Exception, "Invalid model:name specification:", entry);
        if (pieces.size() == 1) {
            parsed.entries.push_back({entry, entry, entry});
        } else {
            parsed.entries.push_back(
                {entry, entry.substr(0, scope) + std::string(pieces.front()), std::string(pieces.back())});
        }
    }
    return parsed;
}

VornModel parse_vorn_model(std::string_view text) {
    std::string_view rest = text;
    // The prefixes are removed in this order, so "VornModel::VornModel.VORN_GW" is accepted but
    // the reverse order is not. What remains must match a table name exactly, including case.
    if (rest.starts_with("VornModel::")) rest.remove_prefix(std::string_view("VornModel::").size());
    if (rest.starts_with("VornModel.")) rest.remove_prefix(std::string_view("VornModel.").size());
    for (const auto& [name, model] : models) {
        if (rest == name) return model;
    }
    // Tests the text as given, so a bare "VornModel::" is reported as unknown rather than
    // unspecified.
    if (text.empty()) APP_THROW(app_utils::Exception, "unspecified vorn model - choose from:", model_list);
    APP_THROW(app_utils::Exception, "unknown vorn model:", text, " - choose from:", model_list);
}

// --- registration ------------------------------------------------------------------------------

void set_mock_device_builders(mock_device_builders_t with) {
    std::lock_guard lock(builders_mutex());
    installed_builders = std::move(with);
}

MockDeviceHandle register_mock_device(std::string_view spec, bool track_real_time, ConnectionType connection_type) {
    const mock_port_spec_t parsed = parse_mock_port_spec(spec);
    // Every model and CAN id is checked before anything is built.
    for (size_t i = parsed.entries.size() == 1 ? 0 : 1; i < parsed.entries.size(); ++i) {
        // In a group the loop starts after the gateway, whose model is not read, and passes over
        // empty entries. A lone entry is parsed even when empty, so that it raises the
        // "unspecified" error.
        if (!parsed.entries[i].text.empty() || parsed.entries.size() == 1)
            parse_vorn_model(parsed.entries[i].model_text);
        // Index i takes id i + 1: index 126 gets 127 and passes, index 127 would get 128 and is
        // refused. An empty entry takes no id and may stand beyond the limit.
        if (i > 0 && !parsed.entries[i].text.empty() && i + 1 > last_can_id) {
            // Entry n of the list (the gateway is entry 1) takes CAN id n.
            APP_THROW(app_utils::Exception, "the actuator", parsed.entries[i].name, "(entry", i + 1,
                      "of the device list) would take CAN id", i + 1, "- the gateway's actuators take ids 2 to",
                      last_can_id);
        }
    }
    const mock_device_builders_t with = builders();
    std::shared_ptr<CommSimController> device;
    if (parsed.entries.size() == 1) {
        device = build_actuator(with, parsed.entries[0], -1);
        device->init_mock_sim(track_real_time, &connection_type);
        require_host_link(*device, parsed.port_name, connection_type);
    } else {
        gw_configuration configuration;
        fixed_size_string<32>::assign(configuration.name, parsed.entries[0].name);
        configuration.can_bus_id = 1;
        configuration.can_baudrate = CAN_Baudrate::_1M;
        // Checked before the gateway is built: calling an empty std::function raises
        // std::bad_function_call, and for add_actuator that would come only once the gateway was
        // running.
        if (!with.gateway || !with.add_actuator)
            APP_THROW(app_utils::Exception, "no simulated gateway can be built in this program");
        device = with.gateway(parsed.entries[0].name, configuration);
        device->init_mock_sim(track_real_time, &connection_type);
        require_host_link(*device, parsed.port_name, connection_type);
        device->plug_can();
        for (size_t i = 1; i < parsed.entries.size(); ++i) {
            // Skipping does not shift the later ids: if entry 2 is empty, the actuator in entry 3
            // has index 2 and still gets CAN id 3.
            if (parsed.entries[i].text.empty()) continue;
            with.add_actuator(*device, build_actuator(with, parsed.entries[i], static_cast<int>(i) + 1), true);
        }
    }
    return register_mock_instance(parsed.port_name, std::move(device), connection_type);
}

// Files a device as it is, without starting it or checking its host link. The device must not be
// null, since lookups and listings dereference it.
MockDeviceHandle register_mock_instance(std::string_view port_name, std::shared_ptr<CommSimController> device,
                                        ConnectionType connection_type) {
    // Comes before the entry is filed, so that a connection opening the new name does not take it
    // for a real port.
    install_directory();
    const auto lock = make_mock_registry_lock();
    auto& registry = get_mock_device_registry();
    MockDeviceHandle handle(std::string(port_name), std::move(device), connection_type);
    handle.registration = ++registrations;
    const auto [it, inserted] = registry.try_emplace(handle.port_name, handle);
    // Reusing a name overwrites its entry: the in-use mark falls back to false, the new number is
    // set, and the former device is shut down here if the entry was its last owner.
    if (!inserted) it->second = handle;
    // Copied before the lock is given back: from then on the entry may be another
    // registration's, or gone.
    return it->second;
}

void unregister_mock_device(const std::string& text) {
    const std::string port_name(port_name_of(text));
    const auto lock = make_mock_registry_lock();
    if (get_mock_device_registry().erase(port_name) == 0) APP_THROW(app_utils::Exception, port_name, "not registered");
}

// Compares the whole text with the port names; unlike unregister_mock_device it does not cut at
// '='.
bool is_mock_port(const std::string& name) {
    const auto lock = make_mock_registry_lock();
    return get_mock_device_registry().contains(name);
}

// The names come in the map's unspecified order, so callers must not rely on it.
std::vector<std::string> list_mock_ports() {
    const auto lock = make_mock_registry_lock();
    std::vector<std::string> names;
    for (const auto& [name, handle] : get_mock_device_registry())
        names.push_back(name);
    return names;
}

// Appends, leaving ports already listed in place. The device's methods run with the registry lock
// held, so they must not call back into functions here that take it.
void inject_mock_ports(std::vector<PortInfo>& ports) {
    const auto lock = make_mock_registry_lock();
    for (const auto& [name, handle] : get_mock_device_registry())
        ports.push_back({name, handle.sim_instance->description(), handle.sim_instance->usb_vid_pid()});
}

std::string mock_device_state() {
    const auto lock = make_mock_registry_lock();
    std::string state;
    for (const auto& [name, handle] : get_mock_device_registry())
        state += name + " = " + handle.sim_instance->description() + "\n";
    return state;
}

// Devices that another handle still owns keep running; the others are shut down one after another
// before the lock is released.
void clear_mock_devices() {
    const auto lock = make_mock_registry_lock();
    get_mock_device_registry().clear();
}

// Takes no lock itself. The map is built once, on first use, and on a normal program exit its
// destruction releases the devices still filed.
mock_device_registry_t& get_mock_device_registry() {
    static mock_device_registry_t registry;
    return registry;
}

// The lock lasts as long as the returned object, so the caller has to keep it in a variable; a
// discarded result unlocks at once.
std::unique_lock<std::mutex> make_mock_registry_lock() { return std::unique_lock(registry_mutex()); }

}  // namespace vorn

// The class VornClientCpp: one actuator behind a hub.
//
// As for the hub, every method that may wait runs the library without the interpreter
// lock, its arguments converted to C++ values (records copied) beforehand, and clients
// are destroyed without the lock. The fault callback never runs on the hub's reader
// thread: the reader queues each call for the fault dispatcher (gil.hpp). While the
// callback is busy, a report of the fault it is handling, or of the fault last queued,
// joins that call instead of queuing another: a slow callback under a fast state feed
// sees the current fault next, not a backlog. The callback is visible to Python's
// garbage collector as a reference of the client's object, so a callback that refers
// to its own client (a cycle through C++) is collected with it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/typing.h>

#include "app_utils/exception.hpp"
#include "async_results.hpp"
#include "binding.hpp"
#include "client/vorn_client.hpp"
#include "constructed_holders.hpp"
#include "gil.hpp"
#include "masked_view.hpp"

namespace vorn::python {

namespace {

using client_t = vorn::VornClient;
using hub_ptr = std::shared_ptr<vorn::VornSerialHub>;
using std::chrono::milliseconds;

/// Builds the client without the interpreter lock: filing it with its hub waits for the
/// hub's polling and for a scan that may hold the hub's connect lock.
template <class... Args>
std::shared_ptr<client_t> make_client(Args... args) {
    std::shared_ptr<client_t> client;
    {
        gil_released_t release;
        client = std::make_shared<client_t>(std::move(args)...);
    }
    return share_releasing_gil(std::move(client));
}

/// The samples of a ring, oldest first; a ring that wrapped around cannot be read as a list.
std::vector<vorn::mc_sample_t> sample_list(const circular_vector_t<vorn::mc_sample_t>& ring) {
    return ring.as_vector();
}

/// The fault reports of one callback on their way to the dispatcher.
class fault_relay_t : public std::enable_shared_from_this<fault_relay_t> {
public:
    /// Reports that change the fault faster than the callback takes them keep at most
    /// this many calls waiting; the oldest go first.
    static constexpr std::size_t max_waiting = 16;

    explicit fault_relay_t(py::function callable)
        : callable(std::make_shared<const python_callable_t>(std::move(callable))) {}

    /// Reader thread: queues a call, unless the fault is the one being handled or the
    /// last one waiting.
    void report(vorn::FaultType fault) {
        {
            std::lock_guard lock(mutex);
            const std::optional<vorn::FaultType> latest = waiting.empty() ? running : waiting.back();
            if (latest == fault) return;
            waiting.push_back(fault);
            // One queued call per waiting report: a report that pushes the oldest out
            // leaves that report's call to the next one.
            if (waiting.size() > max_waiting) {
                waiting.pop_front();
                return;
            }
        }
        call_in_python(callable, [relay = shared_from_this()] { relay->call_next(); });
    }

    const python_callable_t& target() const { return *callable; }

private:
    // Dispatcher thread, with the interpreter lock.
    void call_next() {
        vorn::FaultType fault;
        {
            std::lock_guard lock(mutex);
            if (waiting.empty()) return;
            fault = waiting.front();
            waiting.pop_front();
            running = fault;
        }
        struct done_t {
            fault_relay_t& relay;
            ~done_t() {
                std::lock_guard lock(relay.mutex);
                relay.running.reset();
            }
        } done{*this};
        (*callable)(fault);
    }

    std::shared_ptr<const python_callable_t> callable;
    std::mutex mutex;
    std::deque<vorn::FaultType> waiting;     // guarded by mutex
    std::optional<vorn::FaultType> running;  // guarded by mutex
};

/// The fault callback as the client keeps it (its target type is how the garbage
/// collector finds the Python callable).
struct python_fault_callback_t {
    std::shared_ptr<fault_relay_t> relay;
    void operator()(vorn::FaultType fault) const { relay->report(fault); }
};

/// The Python callable of the client's fault callback, or null.
const python_callable_t* fault_callable_of(const client_t& client) {
    const auto callback = client.get_on_fault_callback();
    if (!callback) return nullptr;
    const auto* target = callback->target<python_fault_callback_t>();
    // Held by the client's callback (and calls not yet made): it stays while the
    // interpreter lock is held, as every drop of it waits for the lock.
    return target ? &target->relay->target() : nullptr;
}

/// The C++ client of a Python client object, or null before its construction finished. Null
/// too for a client that a child of fork() inherited: a thread of the parent may hold its
/// lock for ever, so the collector sees nothing of it and its callback stays where it is.
client_t* client_of(PyObject* self) {
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    const auto holder = instance->get_value_and_holder(nullptr, false);
    if (!holder || !holder.holder_constructed() || held_for_the_parent(self)) return nullptr;
    return holder.value_ptr<client_t>();
}

/// Makes the client's fault callback a reference the garbage collector sees: a callback
/// that refers to its own client forms a cycle that is collected like a Python one;
/// clearing it drops the callback.
void make_fault_callback_collectable(PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
        Py_VISIT(Py_TYPE(self));
        if (const client_t* client = client_of(self)) {
            if (const python_callable_t* callable = fault_callable_of(*client)) Py_VISIT(callable->get());
        }
        return 0;
    };
    type->tp_clear = [](PyObject* self) -> int {
        if (client_t* client = client_of(self)) {
            if (const python_callable_t* callable = fault_callable_of(*client)) callable->release_now();
            client->set_on_fault_callback({});
        }
        return 0;
    };
}

void bind_construction_and_connection(py::class_<client_t, std::shared_ptr<client_t>>& cls) {
    cls.def(py::init([] { return make_client(hub_ptr()); }))
        .def(py::init([](hub_ptr hub) { return make_client(std::move(hub)); }))
        .def(py::init([](hub_ptr hub, one_byte_t node) { return make_client(std::move(hub), node.value); }))
        .def(py::init([](std::int64_t node) { return make_client(hub_ptr(), node_id_from_int(node)); }))
        .def(py::init(
            [](hub_ptr hub, std::int64_t node) { return make_client(std::move(hub), node_id_from_int(node)); }))
        .def("get_vorn_hub", [](const client_t& client) { return share_releasing_gil(client.get_serial_hub()); })
        .def("connect", &client_t::connect, release_gil())
        .def("is_connected", &client_t::is_connected, release_gil())
        .def("disconnect", &client_t::disconnect, release_gil())
        .def("set_verbose", &client_t::set_verbose)
        .def("get_verbose", &client_t::get_verbose)
        .def("set_node_id",
             [](client_t& client, std::int64_t id) {
                 const std::uint8_t node = node_id_from_int(id);
                 gil_released_t release;
                 client.set_node_id(node);
             })
        .def("get_node_id", [](const client_t& client) { return one_byte_t{client.get_node_id()}; })
        .def("push_node_id",
             [](client_t& client, std::int64_t id) {
                 // The client's own range check, so it raises the library's error (RuntimeError);
                 // the other id arguments are guarded only against wrapping, with ValueError.
                 if (id < 0 || id > 255) APP_THROW(app_utils::Exception, "node id must be in [0, 255]");
                 const auto node = static_cast<std::uint8_t>(id);
                 gil_released_t release;
                 return client.push_node_id(node);
             })
        .def("is_vorn_id_assigned", &client_t::is_vorn_id_assigned)
        .def(
            "send_ascii_command",
            [](client_t& client, const std::string& text, float timeout_sec) {
                const milliseconds timeout = milliseconds_from_float_seconds(timeout_sec);
                gil_released_t release;
                return device_text(client.send_ascii_command(text, timeout));
            },
            py::arg("text"), py::arg_v("timeout_sec", -1.0f, "-1"))
        .def("get_connected_version", device_text_method(&client_t::get_connected_version), release_gil())
        .def("get_connected_app_info", &client_t::get_connected_app_info, release_gil())
        .def_property_readonly_static("default_reply_timeout",
                                      [](const py::object&) { return client_t::default_reply_timeout; })
        .def_static("get_client_version", &get_version, ":return: vorn client version");
}

void bind_names_and_configuration(py::class_<client_t, std::shared_ptr<client_t>>& cls) {
    cls.def(
           "push_name",
           [](client_t& client, const std::string& name, bool persistent) {
               return client.push_name(name, persistent);
           },
           ":param: name: new name for the actuator:param: persistent: whether the change should be persistent across "
           "a reboot",
           py::arg("name"), py::arg("persistent") = true, release_gil())
        .def("pull_name", device_text_method(&client_t::pull_name),
             ":param: from_persistent_memory: pulls name from persistent memory (e.g. Flash as opposed to RAM):return: "
             "the pulled actuator name",
             py::arg("from_persistent_memory") = false, release_gil())
        .def("get_name", device_text_method(&client_t::get_name), release_gil())
        .def(
            "pull_vorn_version",
            [](client_t& client) { return device_text(client.pull_version(client_t::default_reply_timeout)); },
            ":return: vorn firmware version information (i.e. what's running on the actuator)", release_gil())
        .def(
            "pull_configuration",
            [](client_t& client, bool stored) { return client.pull_configuration(stored, client_t::config_mask_t()); },
            "pulls configuration from board\n:param store_it: read flash-persisted configuration else, volatile RAM "
            "version",
            py::arg("stored") = false, release_gil())
        .def(
            "push_configuration",
            // The record is copied before the lock is released.
            [](client_t& client, vorn::vorn_mc_conf_t configuration, bool store_it) {
                gil_released_t release;
                return client.push_configuration(configuration, store_it, client_t::config_mask_t());
            },
            ":param configuration: configuration to push to vorn\n:param store_it: default True, make this "
            "configuration persistent across reboots (this will write on the flash)\n:return: True when the actuator "
            "took the configuration (and stored it, with store_it); False when it refused it and kept its own, or "
            "when it took it but failed to store it (store_it; it then runs with it and reports EEPROMWrite). A new "
            "CAN id the actuator took moves this client and the hub's scanned node with it, also when False is "
            "returned",
            py::arg("configuration"), py::arg("store_it") = true)
        .def("persist_vorn_local_configuration", &client_t::persist_vorn_local_configuration, release_gil())
        .def("clear_configuration", &client_t::clear_configuration, release_gil())
        .def("vorn_has_volatile_changes", &client_t::vorn_has_volatile_changes, release_gil())
        .def("run_encoder_offset_detection", &client_t::run_encoder_offset_detection,
             py::arg("timeout") = milliseconds(200), release_gil());
}

void bind_faults_tuning_and_samples(py::class_<client_t, std::shared_ptr<client_t>>& cls) {
    cls.def("is_in_fault_state", &client_t::is_in_fault_state, "whether actuator is in a fault state")
        .def("get_latest_fault", &client_t::get_latest_fault, "most recent fault state or NoFault")
        .def("get_current_fault", &client_t::get_current_fault, "current fault state or NoFault")
        .def("reset_fault_history", &client_t::reset_fault_history)
        .def("set_on_fault_callback",
             [](client_t& client, std::optional<py::typing::Callable<void(vorn::FaultType)>> callback) {
                 client.set_on_fault_callback(callback ? client_t::fault_callback_t(python_fault_callback_t{
                                                             std::make_shared<fault_relay_t>(std::move(*callback))})
                                                       : client_t::fault_callback_t());
             })
        .def("push_speed_pid", &client_t::push_speed_pid, py::arg("kp"), py::arg("ki"), py::arg("kd"), release_gil())
        .def("pull_speed_pid", &client_t::pull_speed_pid, release_gil())
        .def("push_position_pid", &client_t::push_position_pid, py::arg("kp"), py::arg("ki"), py::arg("kd"),
             release_gil())
        .def("pull_position_pid", &client_t::pull_position_pid, release_gil())
        .def(
            "collect_samples",
            [](client_t& client, vorn::mc_sample_spec_t spec) {
                return sample_list(client.collect_samples(spec, true));
            },
            release_gil())
        .def(
            "collect_samples",
            [](client_t& client, std::int32_t num_samples, std::int32_t step) {
                return sample_list(client.collect_samples(num_samples, step));
            },
            "collect samples", py::arg("num_samples") = 100, py::arg("step") = 1, release_gil())
        .def(
            "collect_samples_async",
            [](std::shared_ptr<client_t> client, std::int32_t num_samples, std::int32_t step) {
                // Refused here, on the caller's thread, rather than by the future's get.
                client_t::check_sample_request(num_samples, step);
                return start_async([client = std::move(client), num_samples, step] {
                    return sample_list(client->collect_samples(num_samples, step));
                });
            },
            "collect samples", py::arg("num_samples") = 100, py::arg("step") = 1);
}

constexpr const char* pull_state_doc =
    ":return: internal state variables from the actuator like\n            temperature, current drawn, observed "
    "speed etc.";

void bind_motion_and_state(py::class_<client_t, std::shared_ptr<client_t>>& cls) {
    cls.def("command_dutycycle", &client_t::command_dutycycle,
            ":param dutycycle: 0.10 for 10% - a negative will reverse the rotation direction", release_gil())
        .def("command_speed", &client_t::command_speed,
             ":param speed_rpm: speed in rpm. A negative number will reverse the rotation direction", release_gil())
        .def("reset_position_zero", &client_t::reset_position_zero, "resets the zero position to the current position",
             py::arg("store_to_flash") = false, release_gil())
        .def("push_position_zero", &client_t::push_position_zero, "resets the zero position to the given angle",
             py::arg("zero_position"), py::arg("store_to_flash") = false, release_gil())
        .def("command_position", &client_t::command_position, ":param position: angular position in degrees",
             release_gil())
        .def("push_multi_turn_position", &client_t::push_multi_turn_position,
             "use multi-turn position or limit position to [0-360[", py::arg("use_multi_turn"),
             py::arg("store_to_flash") = false, release_gil())
        .def("stop", &client_t::stop, release_gil())
        .def("command_current", &client_t::command_current,
             "Sets a target current and switch to current control mode. Sign affects rotation direction", release_gil())
        .def("command_brake_current", &client_t::command_brake_current,
             "Sets brake current value and switch to current control mode. Sign does not matter.", release_gil())
        .def("push_max_current", &client_t::push_max_current, release_gil())
        .def("pull_max_current", &client_t::pull_max_current, release_gil())
        .def("set_torque", &client_t::set_torque,
             "Sets a target torque in newton-meter. Sign affects rotation direction.", release_gil())
        .def("release_motor", &client_t::release_motor, "release motor - let the motor spin freely (no brake)",
             release_gil())
        .def(
            "pull_state", [](client_t& client) { return client.pull_state(nullptr); }, pull_state_doc, release_gil())
        .def(
            "pull_state_async",
            [](std::shared_ptr<client_t> client) {
                return start_async([client = std::move(client)] { return client->pull_state(nullptr); });
            },
            pull_state_doc)
        .def("refresh_state", &client_t::refresh_state, release_gil())
        .def("get_latest_state", &client_t::get_latest_state,
             "the most recently state fetched from the actuator (stale if state feed if off)", release_gil())
        .def("is_state_feed_active", &client_t::is_state_feed_active, release_gil())
        .def(
            "stop_state_feed", [](client_t& client) { return client.stop_state_feed(); }, release_gil())
        .def("get_state_feed_freq", &client_t::get_state_feed_freq, release_gil())
        .def(
            "configure_state_feed",
            [](client_t& client, hertz_t freq) { return client.configure_state_feed(freq, nullptr); },
            "configure state upload frequency", py::arg("freq"), release_gil());
}

void bind_boot_and_firmware(py::class_<client_t, std::shared_ptr<client_t>>& cls) {
    cls.def("reboot", &client_t::reboot, "reboots the Actuator", release_gil())
        .def("jump_to_bootloader", &client_t::jump_to_bootloader,
             "Make the actuator boot to bootloader in the selected mode", release_gil())
        .def("reboot_in_dfu", &client_t::reboot_in_dfu, "Reboot the actuator in DFU mode - USB must be accessible",
             release_gil())
        .def(
            "update_firmware",
            [](client_t& client, const std::string& path, bool install, bool bootloader, bool check_version) {
                return client.update_firmware(path, install, bootloader, check_version);
            },
            release_gil())
        .def("calibrate_icmu_encoder", &client_t::calibrate_icmu_encoder, "Perform icmu encoder calibration",
             py::arg_v("num_rotations", 3.0f, "3"), py::arg("manual") = false, py::arg("debug") = false, release_gil());
}

}  // namespace

void register_client(py::module_& m) {
    py::class_<client_t, std::shared_ptr<client_t>> cls(m, "VornClientCpp",
                                                        py::custom_type_setup(make_fault_callback_collectable));
    bind_construction_and_connection(cls);
    bind_names_and_configuration(cls);
    bind_faults_tuning_and_samples(cls);
    bind_motion_and_state(cls);
    bind_boot_and_firmware(cls);
}

}  // namespace vorn::python

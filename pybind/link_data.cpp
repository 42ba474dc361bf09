// The small classes of a host link that hub methods return: PortInfo, rx_tx_stats_t and
// TimeSource, and the Python object of a hub's time source. (bus_node_info_t, the node
// record of a scan, is the hub's own: hub.cpp.)

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "binding.hpp"
#include "client/serial_conn.hpp"
#include "comm/interruption.hpp"
#include "comm/packet_handler.hpp"
#include "comm/time_source.hpp"
#include "gil.hpp"

namespace vorn::python {

namespace {

/// How a time source of a registered class becomes its Python object; tried in order.
std::vector<time_source_caster_t>& time_source_casters() {
    static std::vector<time_source_caster_t> casters;
    return casters;
}

}  // namespace

void register_port_info(py::module_& m) {
    // Listed ports come only from the library: no constructor.
    py::class_<vorn::PortInfo, std::shared_ptr<vorn::PortInfo>>(m, "PortInfo")
        .def_readonly("name", &vorn::PortInfo::name)
        .def_readonly("description", &vorn::PortInfo::description)
        .def_readonly("hardware_id", &vorn::PortInfo::hardware_id);
}

void register_rx_tx_stats(py::module_& m) {
    using stats_t = vorn::PacketHandler::rx_tx_stats_t;
    // Copies of a hub's counters: writing one changes only the copy. The second name
    // ends with a colon (reached with getattr), as the device tools have always shown it.
    py::class_<stats_t>(m, "rx_tx_stats_t")
        .def_readwrite("rx_max_write_pos", &stats_t::rx_max_write_pos)
        .def_readwrite("num_resets_on_timeout:", &stats_t::num_resets_on_timeout)
        .def_readwrite("num_out_of_space", &stats_t::num_out_of_space)
        .def_readwrite("num_tx_packets", &stats_t::num_tx_packets)
        .def_readwrite("num_rx_packets", &stats_t::num_rx_packets)
        .def_readwrite("invalid_count", &stats_t::invalid_count);
}

void register_time_source(py::module_& m) {
    // The real clock of a hub, from get_time_source only.
    py::class_<vorn::TimeSource, std::shared_ptr<vorn::TimeSource>>(m, "TimeSource")
        .def("sleep_for", [](const vorn::TimeSource& clock, float seconds) {
            auto left = microseconds_from_float_seconds(seconds);
            gil_released_t release;
            // In slices, so that a signal handler's exception (Ctrl-C) ends a long sleep.
            while (left > left.zero()) {
                const auto step = std::min<std::chrono::microseconds>(left, vorn::interruption_slice);
                clock.sleep_for(step);
                left -= step;
                vorn::check_interruption();
            }
        });
    add_time_source_caster([](const std::shared_ptr<vorn::TimeSourceInterface>& source) -> py::object {
        if (auto clock = std::dynamic_pointer_cast<vorn::TimeSource>(source)) return py::cast(clock);
        return {};
    });
}

void add_time_source_caster(time_source_caster_t caster) { time_source_casters().push_back(std::move(caster)); }

py::object time_source_object(const std::shared_ptr<const vorn::TimeSourceInterface>& source) {
    // The Python classes hold their objects as mutable; a clock's interface is const.
    const auto mutable_source = std::const_pointer_cast<vorn::TimeSourceInterface>(source);
    for (const auto& caster : time_source_casters()) {
        if (py::object object = caster(mutable_source)) return object;
    }
    if (!source) return py::none();
    throw py::type_error("the hub's time source has no Python class");
}

}  // namespace vorn::python

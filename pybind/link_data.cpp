// The small classes of a host link that hub methods return: PortInfo.

#include "binding.hpp"
#include "client/serial_conn.hpp"

namespace vorn::python {

void register_port_info(py::module_& m) {
    // Listed ports come only from the library: no constructor.
    py::class_<vorn::PortInfo, std::shared_ptr<vorn::PortInfo>>(m, "PortInfo")
        .def_readonly("name", &vorn::PortInfo::name)
        .def_readonly("description", &vorn::PortInfo::description)
        .def_readonly("hardware_id", &vorn::PortInfo::hardware_id);
}

}  // namespace vorn::python

// Version texts: the class version_info_t and the version functions of the module.

#include <string>
#include <utility>

#include "binding.hpp"
#include "client/common/version_utils.hpp"
#include "gil.hpp"

namespace vorn::python {

void register_version_info(py::module_& m) {
    // Each accessor is a method returning a str, in the order the fields are listed; the
    // text may come from a device.
    py::class_<vorn::version_info_t>(m, "version_info_t")
        .def(py::init([](std::string text) { return vorn::version_info_t(std::move(text)); }))
        .def("app_full", device_text_method(&vorn::version_info_t::app_full))
        .def("app_type", device_text_method(&vorn::version_info_t::app_type))
        .def("app_version", device_text_method(&vorn::version_info_t::app_version))
        .def("app_arch", device_text_method(&vorn::version_info_t::app_arch))
        .def("compiler", device_text_method(&vorn::version_info_t::compiler))
        .def("compile_timestamp", device_text_method(&vorn::version_info_t::compile_timestamp))
        .def("git_info", device_text_method(&vorn::version_info_t::git_info))
        .def("name", device_text_method(&vorn::version_info_t::name));
}

void register_version_functions(py::module_& m) {
    // Reads a folder, which may wait: without the interpreter lock.
    m.def(
        "select_binaries",
        [](const std::string& device_version, std::string filter, const std::string& path, bool explain) {
            return vorn::select_binaries(device_version, std::move(filter), path, explain);
        },
        release_gil());
    m.def("print_vorn_version", &vorn::print_vorn_version);
    m.def("version_matches_filter", &vorn::version_matches_filter);
}

}  // namespace vorn::python

// Module functions on device names and configurations.

#include <array>
#include <string>
#include <string_view>

#include "app_utils/fixed_size_string.hpp"
#include "binding.hpp"
#include "comm/records/vorn_mc_conf.hpp"
#include "gil.hpp"
#include "mc/configuration_utils.hpp"

namespace vorn::python {

namespace {

using vorn_name_t = std::array<char, 32>;

vorn_name_t string_to_vorn_name(std::string_view text) {
    vorn_name_t name{};
    fixed_size_string<32>::assign(name, text);
    return name;
}

std::string vorn_name_to_string(const vorn_name_t& name) { return std::string(fixed_size_string<32>::view(name)); }

/// The model's defaults applied to the caller's record, in place; the result is a copy.
vorn::vorn_mc_conf_t update_configuration(vorn::vorn_mc_conf_t& config, vorn::VornModel model, std::string_view name) {
    vorn::set_defaults(config, model, name);
    return config;
}

}  // namespace

void register_name_functions(py::module_& m) {
    m.def("string_to_vorn_name", &string_to_vorn_name);
    m.def("vorn_name_to_string", &vorn_name_to_string);
}

void register_default_configuration_functions(py::module_& m) {
    m.def("get_default_configuration", &vorn::get_default_configuration, py::arg("vorn_model"), py::arg("name") = "");
    m.def("update_configuration", &update_configuration, py::arg("config"), py::arg("vorn_model"),
          py::arg("name") = "");
}

// File I/O may wait (a slow disk, a terminal that stops its output): without the
// interpreter lock.
void register_configuration_file_functions(py::module_& m) {
    m.def(
        "load_configuration_from_file",
        [](const std::string& path) { return vorn::load_configuration_from_file(path); }, release_gil());
    m.def("save_configuration_to_file", [](const vorn::vorn_mc_conf_t& config, const std::string& path) {
        // Another Python thread may change the caller's record while the file is written.
        const vorn::vorn_mc_conf_t saved = config;
        without_gil([&] { vorn::save_configuration_to_file(saved, path); });
    });
}

}  // namespace vorn::python

// Module functions on device names (and, with the records, on configurations).

#include <array>
#include <string>
#include <string_view>

#include "app_utils/fixed_size_string.hpp"
#include "binding.hpp"

namespace vorn::python {

namespace {

using vorn_name_t = std::array<char, 32>;

vorn_name_t string_to_vorn_name(std::string_view text) {
    vorn_name_t name{};
    fixed_size_string<32>::assign(name, text);
    return name;
}

std::string vorn_name_to_string(const vorn_name_t& name) {
    return std::string(fixed_size_string<32>::view(name));
}

}  // namespace

void register_name_functions(py::module_& m) {
    m.def("string_to_vorn_name", &string_to_vorn_name);
    m.def("vorn_name_to_string", &vorn_name_to_string);
}

}  // namespace vorn::python

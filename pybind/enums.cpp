// The enum classes: one pybind11 enumeration per wrapped enum, with the rows of its name
// table in declaration order, strict comparisons (a member equals only a member of its
// own class) and its scalar as a Python int, whatever the underlying width. Rows are
// reached through their class only; nothing is exported into the module.

#include <array>
#include <string>

#include "app_utils/enumatic.hpp"
#include "binding.hpp"
#include "comm/vorn_enums.hpp"

#include "comm/bootlink.hpp"

namespace vorn::python {

template <class E>
void wrap_enum_with_pybind(py::module_& m) {
    if (is_registered<E>()) return;
    using table = Enumatic<E>;
    // Row names are views into the declaration text; pybind11 wants terminated strings.
    static const auto names = [] {
        std::array<std::string, table::size> texts;
        for (std::size_t i = 0; i < table::size; ++i)
            texts[i] = std::string(table::enum_value_details[i].name);
        return texts;
    }();
    const std::string class_name(table::enum_name);
    py::enum_<E> cls(m, class_name.c_str());
    for (std::size_t i = 0; i < table::size; ++i)
        cls.value(names[i].c_str(), table::enum_values[i]);
}

void register_boot_key(py::module_& m) {
    if (is_registered<bootlink::BootKey>()) return;
    // The device also knows a third key (run the application), which hosts never send.
    py::enum_<bootlink::BootKey>(m, "BootKey")
        .value("system_bootloader", bootlink::BootKey::system_bootloader)
        .value("update_app", bootlink::BootKey::update_app);
}

#define VORN_ENUM_CLASS(E) template void wrap_enum_with_pybind<E>(py::module_&);
VORN_ENUM_CLASS(ConnectionType)
VORN_ENUM_CLASS(CAN_Baudrate)
VORN_ENUM_CLASS(vorn::VornModel)
VORN_ENUM_CLASS(vorn::VornPacketID)
VORN_ENUM_CLASS(vorn::AsyncPacketHandlerVerbosityLevel)
VORN_ENUM_CLASS(vorn::FaultType)
VORN_ENUM_CLASS(vorn::ControlMode)
VORN_ENUM_CLASS(vorn::SamplingMode)
VORN_ENUM_CLASS(vorn::SampleSendMode)
VORN_ENUM_CLASS(vorn::sensor_mode_t)
VORN_ENUM_CLASS(vorn::sensor_port_mode)
VORN_ENUM_CLASS(vorn::hfi_sample_t)
VORN_ENUM_CLASS(vorn::mc_hfi_style)
VORN_ENUM_CLASS(vorn::dq_decoupling_mode_t)
VORN_ENUM_CLASS(vorn::MTPA_mode)
VORN_ENUM_CLASS(vorn::e_angle_observer_t)
VORN_ENUM_CLASS(vorn::DeprecatedT)
#undef VORN_ENUM_CLASS

}  // namespace vorn::python

#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(_vorn_pybind, m)
{
    m.doc() = "Vorn actuator configuration and control";
    m.attr("__version__") = VORN_PACKAGE_VERSION;
}

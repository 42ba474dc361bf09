// Test-only extension module: exposes the conversions of the binding layer through small
// functions, and registers the record classes of the reflection tests' records (every
// member kind, nesting, NaN defaults) with the same binder the module uses.

#include <chrono>

#include "binding.hpp"
#include "masked_view.hpp"
#include "record_binder.hpp"
#include "reflexio_test_records.hpp"

namespace py = pybind11;
using namespace vorn::python;

PYBIND11_MODULE(_vorn_probe, m) {
    // The classes the module registers (units, enums) must be the module's own.
    py::module_::import("_vorn_pybind");

    m.def("echo_byte", [](one_byte_t b) { return b; });
    m.def("byte_value", [](one_byte_t b) { return static_cast<int>(b.value); });
    m.def("echo_byte_string", [](const byte_string_t& s) { return s; });
    m.def("milliseconds", [](std::chrono::milliseconds d) { return d.count(); });
    m.def("microseconds", [](std::chrono::microseconds d) { return d.count(); });
    m.def("as_timedelta", [](std::int64_t ms) { return std::chrono::milliseconds(ms); });
    m.def("milliseconds_from_float_seconds", [](float s) { return milliseconds_from_float_seconds(s).count(); });

    wrap_with_pybind<reflexio_test::holder_t>(m);
    wrap_with_pybind<reflexio_test::nan_record_t>(m);
    m.def("outer_view",
          [](const reflexio_test::outer_t& record, const reflexio::member_mask_t<reflexio_test::outer_t>& mask) {
              return reflexio::reflexio_fat_view<reflexio_test::outer_t>(record, mask);
          });
    refuse_unconstructed_objects(m);
}

// The unit classes: one Python class per unit type, each holding one 32-bit float in its
// own unit. Construction takes the number as it is (no conversion between units), the
// operators combine a value with a value of the same class, a scalar or an int, and the
// result of an operation is the class of the unit the operation forms.
//
// Every arithmetic step is one single-precision operation on the stored numbers; numeric
// faults give infinities and NaN, never an error. Equality is the units library's: equal
// within a relative epsilon (units::float_equal); the orderings compare exactly.

#include <fmt/format.h>

#include <cmath>
#include <string>
#include <type_traits>

#include "app_utils/units.hpp"
#include "binding.hpp"

namespace vorn::python {

namespace {

using units::unit_of;

// The unit a quotient s / value or a product value * value forms, where a class of the
// module holds it; void where the library forms a unit without a class (the operation
// then raises TypeError after computing its value).
template <class Tag> struct reciprocal_of { using type = void; };
template <class Tag> struct square_of { using type = void; };
// What a product or quotient with a scalar gives: the class itself, except for the duty
// cycle, which the library treats as dimensionless.
template <class Tag> struct scaled_of { using type = unit_of<Tag>; };

template <> struct reciprocal_of<units::time::seconds_> { using type = unit_of<units::frequency::hertz_>; };
template <> struct reciprocal_of<units::frequency::hertz_> { using type = unit_of<units::time::seconds_>; };
template <> struct square_of<units::frequency::hertz_> { using type = unit_of<units::angular_velocity::inv_secs_2_>; };
template <> struct reciprocal_of<units::dutycycle_dim::dutycycles_> { using type = scalar_t; };
template <> struct square_of<units::dutycycle_dim::dutycycles_> { using type = scalar_t; };
template <> struct scaled_of<units::dutycycle_dim::dutycycles_> { using type = scalar_t; };
template <> struct reciprocal_of<units::dimensionless::scalar> { using type = scalar_t; };
template <> struct scaled_of<units::dimensionless::scalar> { using type = scalar_t; };

template <class Tag>
constexpr bool is_scalar_v = std::is_same_v<Tag, units::dimensionless::scalar>;

template <class Tag>
constexpr const char* abbreviation_of() {
    if constexpr (is_scalar_v<Tag>) {
        return "";
    } else {
        return units::unit_text<Tag>::abbreviation;
    }
}

template <class Tag>
constexpr const char* class_name_of() {
    if constexpr (is_scalar_v<Tag>) {
        return "scalar_t";
    } else {
        return units::unit_text<Tag>::name;
    }
}

/// The unit text: the number as printf's "%f" without trailing zeros, one blank and the
/// abbreviation (the number alone for a scalar).
template <class Tag>
std::string unit_text(float value) {
    char buffer[units::number_text_capacity];
    std::string text(buffer, units::write_number_text(value, buffer));
    if constexpr (!is_scalar_v<Tag>) {
        text += ' ';
        text += abbreviation_of<Tag>();
    }
    return text;
}

template <class Tag>
std::string format_unit(float value, const std::string& spec) {
    std::string format = "{:" + spec + "}";
    if constexpr (!is_scalar_v<Tag>) {
        format += ' ';
        format += abbreviation_of<Tag>();
    }
    return fmt::format(fmt::runtime(format), value);
}

/// The remainder of the truncating division moved to the divisor's sign, as Python's own
/// % does. For a positive divisor that is one addition of the divisor to a negative
/// remainder; with a negative divisor the result is never positive.
inline float unit_modulo(float a, float b) {
    float r = std::fmod(a, b);
    if (r != 0.0f && ((r < 0.0f) != (b < 0.0f))) r += b;
    return r;
}

/// A result for the operations whose unit may have no class.
template <class Result>
py::object result_object(float value, const char* operation, const char* class_name) {
    if constexpr (std::is_void_v<Result>) {
        (void)value;
        throw py::type_error(std::string("the unit of ") + operation + " " + class_name +
                             " has no Python class");
    } else {
        return py::cast(Result(value));
    }
}

template <class Tag>
void bind_unit_class(py::module_& m) {
    using U = unit_of<Tag>;
    using Scaled = typename scaled_of<Tag>::type;
    using Reciprocal = typename reciprocal_of<Tag>::type;
    using Square = typename square_of<Tag>::type;
    constexpr const char* name = class_name_of<Tag>();
    const auto op = py::is_operator();
    const auto same_object = py::return_value_policy::reference;

    py::class_<U> cls(m, name);
    cls.def(py::init([](double v) { return U(static_cast<float>(v)); }))
        .def(py::init([](const U& other) { return U(other); }))
        .def("__copy__", [](const U& a) { return U(a); })
        .def("__deepcopy__", [](const U& a, const py::dict&) { return U(a); })
        .def("__str__", [](const U& a) { return unit_text<Tag>(a()); })
        .def("__repr__", [](const U& a) { return unit_text<Tag>(a()); })
        .def("__float__", [](const U& a) { return static_cast<double>(a()); })
        .def("to_float", [](const U& a) { return static_cast<double>(a()); })
        .def("__abs__", [](const U& a) { return U(a() >= 0.0f ? a() : -a()); })
        .def("__mod__", [](const U& a, const U& b) { return U(unit_modulo(a(), b())); })
        .def("__round__", [](const U& a) { return U(std::round(a())); })
        .def("__format__", [](const U& a, const std::string& spec) { return format_unit<Tag>(a(), spec); });

    cls.def("__eq__", [](const U& a, const U& b) { return units::float_equal(a(), b()); }, op)
        .def("__ne__", [](const U& a, const U& b) { return !units::float_equal(a(), b()); }, op)
        .def("__lt__", [](const U& a, const U& b) { return a() < b(); }, op)
        .def("__gt__", [](const U& a, const U& b) { return a() > b(); }, op)
        .def("__le__", [](const U& a, const U& b) { return a() <= b(); }, op)
        .def("__ge__", [](const U& a, const U& b) { return a() >= b(); }, op);

    cls.def("__rmul__", [](const U& a, const scalar_t& s) { return Scaled(s() * a()); }, op)
        .def("__mul__", [](const U& a, const scalar_t& s) { return Scaled(a() * s()); }, op)
        .def("__imul__", [](U& a, const scalar_t& s) -> U& { return a = U(s() * a()); }, op, same_object)
        .def("__itruediv__", [](U& a, const scalar_t& s) -> U& { return a = U(a() / s()); }, op, same_object)
        .def("__truediv__", [](const U& a, const scalar_t& s) { return Scaled(a() / s()); }, op)
        .def("__rtruediv__", [](const U& a, const scalar_t& s) {
            return result_object<Reciprocal>(s() / a(), "1 /", name);
        }, op);

    // The int is rounded to the nearest float first, so 2^24 + 1 acts as 2^24.
    cls.def("__rmul__", [](const U& a, int i) { return U(static_cast<float>(i) * a()); }, op)
        .def("__mul__", [](const U& a, int i) { return U(static_cast<float>(i) * a()); }, op)
        .def("__imul__", [](U& a, int i) -> U& { return a = U(static_cast<float>(i) * a()); }, op, same_object)
        .def("__itruediv__", [](U& a, int i) -> U& { return a = U(a() / static_cast<float>(i)); }, op, same_object)
        .def("__truediv__", [](const U& a, int i) { return U(a() / static_cast<float>(i)); }, op)
        .def("__rtruediv__", [](const U& a, int i) {
            return result_object<Reciprocal>(static_cast<float>(i) / a(), "1 /", name);
        }, op);

    cls.def("__truediv__", [](const U& a, const U& b) { return scalar_t(a() / b()); }, op)
        .def("__add__", [](const U& a, const U& b) { return U(a() + b()); }, op)
        .def("__iadd__", [](U& a, const U& b) -> U& { return a = U(a() + b()); }, op, same_object)
        .def("__sub__", [](const U& a, const U& b) { return U(a() - b()); }, op)
        .def("__isub__", [](U& a, const U& b) -> U& { return a = U(a() - b()); }, op, same_object)
        .def("__neg__", [](const U& a) { return U(-a()); }, op);
    if constexpr (!is_scalar_v<Tag>) {
        cls.def("__mul__", [](const U& a, const U& b) { return result_object<Square>(a() * b(), "the square of", name); },
                op);
    }
}

}  // namespace

template <class Tag>
void ensure_unit_class(py::module_& m) {
    // Set once the class exists: a registration that failed is tried again by the next
    // member of that unit (and fails the import the same way).
    static bool bound = false;
    if (bound) return;
    bind_unit_class<Tag>(m);
    bound = true;
}

void bind_scalar_unit(py::module_& m) {
    static bool bound = false;
    if (bound) return;
    bound = true;
    bind_unit_class<units::dimensionless::scalar>(m);
    py::implicitly_convertible<py::float_, scalar_t>();
    py::implicitly_convertible<int, scalar_t>();
}

void register_dutycycle_conversion() {
    py::implicitly_convertible<py::float_, dutycycle_t>();
}

// The unit class table: every unit a record member, command or result can carry.
#define VORN_UNIT_CLASSES(X)                     \
    X(current::amperes_)                         \
    X(voltage::volts_)                           \
    X(impedance::ohms_)                          \
    X(impedance::milliohms_)                     \
    X(observer::ohms_per_second_)                \
    X(capacitance::microfarads_)                 \
    X(inductance::millihenries_)                 \
    X(inductance::microhenries_)                 \
    X(magnetic_flux::webers_)                    \
    X(magnetic_flux::milliwebers_)               \
    X(observer::hertz_per_weber_square_)         \
    X(frequency::hertz_)                         \
    X(frequency::kilohertz_)                     \
    X(angular_velocity::inv_secs_2_)             \
    X(time::seconds_)                            \
    X(time::milliseconds_)                       \
    X(time::microseconds_)                       \
    X(angle::radians_)                           \
    X(angle::degrees_)                           \
    X(angular_velocity::revolutions_per_minute_) \
    X(angular_velocity::rpms_per_second_)        \
    X(torque::newton_meters_)                    \
    X(torque::newton_meters_per_rpm_)            \
    X(mechanics::grams_cm2_)                     \
    X(power::watts_)                             \
    X(energy::watt_hours_)                       \
    X(charge::ampere_hours_)                     \
    X(temperature::celsius_)                     \
    X(temperature::watts_per_celsius_)           \
    X(temperature::joules_per_celsius_)          \
    X(dutycycle_dim::dutycycles_)

#define VORN_UNIT_CLASS(tag) template void ensure_unit_class<units::tag>(py::module_&);
VORN_UNIT_CLASSES(VORN_UNIT_CLASS)
#undef VORN_UNIT_CLASS

void ensure_all_unit_classes(py::module_& m) {
#define VORN_UNIT_CLASS(tag) ensure_unit_class<units::tag>(m);
    VORN_UNIT_CLASSES(VORN_UNIT_CLASS)
#undef VORN_UNIT_CLASS
}
#undef VORN_UNIT_CLASSES

}  // namespace vorn::python

// The unit classes: one native Python type per unit, each object holding one 32-bit
// float in its own unit. Construction takes the number as it is (no conversion between
// units); the operators combine a value with a value of the same class, a scalar or an
// int, and the result of an operation is the class of the unit the operation forms.
//
// Every arithmetic step is one single-precision operation on the stored numbers; numeric
// faults give infinities and NaN, never an error. Equality is the units library's: equal
// within a relative epsilon (units::float_equal); the orderings compare exactly.
//
// Operands are matched as an overloaded pybind11 method matches its arguments: the
// overloads in their order without conversion first, then again with conversion (a
// Python float becomes a scalar_t, or a dutycycles where the class takes floats; any
// number int() takes becomes an int). An operator that matches nothing answers
// NotImplemented, so Python goes on with the other operand or the fallback; a plain
// method (%, round, format, ...) raises TypeError.

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app_utils/units.hpp"
#include "binding.hpp"

namespace vorn::python {

// ---------------------------------------------------------------------------
// Objects shared by every unit class
// ---------------------------------------------------------------------------

namespace {

const std::string kRegistryPrefix = "vorn_unit_class:";
const char* const kDeallocKey = "vorn_unit_dealloc";

unit_object_t* as_unit(PyObject* object) { return reinterpret_cast<unit_object_t*>(object); }
float value_of(PyObject* object) { return *as_unit(object)->value; }

void unit_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_CLEAR(as_unit(self)->owner);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* allocate(PyTypeObject* type) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    unit_object_t* unit = as_unit(self);
    unit->own = 0.0f;
    unit->value = &unit->own;
    unit->owner = nullptr;
    return self;
}

}  // namespace

unit_class_info_t* find_unit_class(const char* name) {
    return static_cast<unit_class_info_t*>(py::get_shared_data(kRegistryPrefix + name));
}

PyObject* new_unit_object(PyTypeObject* type, float value) {
    PyObject* self = allocate(type);
    if (self != nullptr) as_unit(self)->own = value;
    return self;
}

PyObject* new_unit_reference(PyTypeObject* type, float* storage, PyObject* owner) {
    PyObject* self = allocate(type);
    if (self == nullptr) return nullptr;
    as_unit(self)->value = storage;
    Py_XINCREF(owner);
    as_unit(self)->owner = owner;
    return self;
}

bool is_unit_object(PyObject* object) noexcept {
    static void* dealloc = nullptr;
    if (dealloc == nullptr) dealloc = py::get_shared_data(kDeallocKey);
    return dealloc != nullptr && reinterpret_cast<void*>(Py_TYPE(object)->tp_dealloc) == dealloc;
}

void set_unit_owner(PyObject* unit, PyObject* owner) noexcept {
    Py_XINCREF(owner);
    Py_XSETREF(as_unit(unit)->owner, owner);
}

bool details::int32_of(PyObject* object, int& out) {
    if (PyFloat_Check(object)) return false;
    if (!PyLong_Check(object) && !PyIndex_Check(object)) return false;
    const long value = PyLong_AsLong(object);
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (value < INT32_MIN || value > INT32_MAX) return false;
    out = static_cast<int>(value);
    return true;
}

namespace {

/// An int as an int parameter takes it: without conversion an int (or an object with
/// __index__) within 32 bits; with conversion also any number that int() truncates.
bool int_operand(PyObject* object, bool convert, int& out) {
    if (details::int32_of(object, out)) return true;
    if (!convert || PyFloat_Check(object) || PyLong_Check(object) || !PyNumber_Check(object)) return false;
    py::object truncated = py::reinterpret_steal<py::object>(PyNumber_Long(object));
    if (!truncated) {
        PyErr_Clear();
        return false;
    }
    return details::int32_of(truncated.ptr(), out);
}

/// An operand of a class, as its parameter takes it: an object of the class, or in the
/// conversion pass what the class converts from.
bool class_operand(const unit_class_info_t* info, PyObject* object, bool convert, float& out) {
    if (info == nullptr) return false;
    if (PyObject_TypeCheck(object, info->type)) {
        out = value_of(object);
        return true;
    }
    if (!convert) return false;
    if (info->takes_float && PyFloat_Check(object)) {
        out = static_cast<float>(PyFloat_AS_DOUBLE(object));
        return true;
    }
    int number = 0;
    if (info->takes_int && details::int32_of(object, number)) {
        out = static_cast<float>(number);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// What varies between the classes
// ---------------------------------------------------------------------------

using scalar_tag = units::dimensionless::scalar;
using duty_tag = units::dutycycle_dim::dutycycles_;

template <class Tag>
constexpr bool is_scalar_v = std::is_same_v<Tag, scalar_tag>;

// The unit a quotient s / value or a product value * value forms where a class of the
// module holds it; void where the library forms a unit without a class (the operation
// then raises TypeError after computing its value).
template <class Tag>
struct reciprocal_of {
    using type = void;
};
template <class Tag>
struct square_of {
    using type = void;
};
// What a product or quotient with a scalar gives: the class itself, except for the duty
// cycle, which the library treats as dimensionless.
template <class Tag>
struct scaled_of {
    using type = Tag;
};

template <>
struct reciprocal_of<units::time::seconds_> {
    using type = units::frequency::hertz_;
};
template <>
struct reciprocal_of<units::frequency::hertz_> {
    using type = units::time::seconds_;
};
template <>
struct square_of<units::frequency::hertz_> {
    using type = units::angular_velocity::inv_secs_2_;
};
template <>
struct reciprocal_of<duty_tag> {
    using type = scalar_tag;
};
template <>
struct square_of<duty_tag> {
    using type = scalar_tag;
};
template <>
struct scaled_of<duty_tag> {
    using type = scalar_tag;
};
template <>
struct reciprocal_of<scalar_tag> {
    using type = scalar_tag;
};
template <>
struct scaled_of<scalar_tag> {
    using type = scalar_tag;
};

template <class Tag>
const char* abbreviation_of() {
    if constexpr (is_scalar_v<Tag>) {
        return "";
    } else {
        return units::unit_text<Tag>::abbreviation;
    }
}

/// A new object of the class of Tag; for a unit without a class, TypeError (the value
/// is computed all the same, as the operation ran).
template <class Tag>
PyObject* result(float value, const char* operation, const char* operand_class) {
    if constexpr (std::is_void_v<Tag>) {
        (void)value;
        PyErr_Format(PyExc_TypeError, "the unit of %s %s has no Python class", operation, operand_class);
        return nullptr;
    } else {
        const unit_class_info_t* info = unit_class_info<Tag>();
        if (info == nullptr) {
            PyErr_Format(PyExc_TypeError, "the unit class %s is not registered", unit_class_name<Tag>());
            return nullptr;
        }
        return new_unit_object(info->type, value);
    }
}

PyObject* same_object(PyObject* self, float value) {
    *as_unit(self)->value = value;
    Py_INCREF(self);
    return self;
}

PyObject* not_implemented() { Py_RETURN_NOTIMPLEMENTED; }

/// The TypeError of a plain method that no argument list matches, with the signature
/// as the binding layer writes it: `argument` and `result` are Python type names, where
/// "{class}" stands for the unit class.
PyObject* incompatible(const char* method, const char* class_name, PyObject* self, PyObject* other,
                       std::string_view argument, std::string_view result) {
    const std::string own = std::string("_vorn_pybind.") + class_name;
    const auto name_of = [&own](std::string_view type) { return type == "{class}" ? own : std::string(type); };
    const std::string signature = "(self: " + own + ", arg0: " + name_of(argument) + ") -> " + name_of(result);
    PyErr_Format(PyExc_TypeError,
                 "%s(): incompatible function arguments. The following argument types are supported:\n"
                 "    1. %s\n\nInvoked with: %R, %R",
                 method, signature.c_str(), self, other);
    return nullptr;
}

/// The unit text: printf "%f" without trailing zeros, a blank and the abbreviation
/// (the number alone for a scalar).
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

/// The remainder of the truncating division, brought into [0, b] for a positive
/// divisor by one addition of it. A negative divisor leaves the remainder as it is:
/// adding it could never make a negative remainder positive, and a dividend >= 0
/// already gives one >= 0.
float unit_modulo(float a, float b) {
    float r = std::fmod(a, b);
    if (r < 0.0f && b > 0.0f) r += b;
    return r;
}

PyObject* text_object(const std::string& text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
}

// ---------------------------------------------------------------------------
// The slots and methods of the class of Tag
// ---------------------------------------------------------------------------

template <class Tag>
struct unit_class {
    using scaled = typename scaled_of<Tag>::type;
    using reciprocal = typename reciprocal_of<Tag>::type;
    using square = typename square_of<Tag>::type;

    static const unit_class_info_t* info() { return unit_class_info<Tag>(); }
    static const char* name() { return unit_class_name<Tag>(); }
    static bool is_mine(PyObject* object) { return PyObject_TypeCheck(object, info()->type); }
    static bool same(PyObject* object, bool convert, float& out) { return class_operand(info(), object, convert, out); }
    static bool scalar(PyObject* object, bool convert, float& out) {
        return class_operand(unit_class_info<scalar_tag>(), object, convert, out);
    }

    // __init__(float), __init__(same class)
    static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
        if ((kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) || PyTuple_GET_SIZE(args) != 1) {
            return init_error(args);
        }
        PyObject* arg = PyTuple_GET_ITEM(args, 0);
        float value = 0.0f;
        if (PyFloat_Check(arg)) {
            value = static_cast<float>(PyFloat_AS_DOUBLE(arg));
        } else if (PyObject_TypeCheck(arg, type) || is_mine(arg)) {
            value = value_of(arg);
        } else {
            // What pybind11's float conversion takes: anything with __float__ or __index__
            // (another unit object included: its raw number), then what float() takes.
            double number = PyFloat_AsDouble(arg);
            if (number == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                if (!PyNumber_Check(arg)) return init_error(args);
                py::object converted = py::reinterpret_steal<py::object>(PyNumber_Float(arg));
                if (!converted) {
                    PyErr_Clear();
                    return init_error(args);
                }
                number = PyFloat_AS_DOUBLE(converted.ptr());
            }
            value = static_cast<float>(number);  // round to nearest; beyond the float range: infinity
        }
        PyObject* self = allocate(type);
        if (self != nullptr) as_unit(self)->own = value;
        return self;
    }

    static PyObject* init_error(PyObject* args) {
        const char* name = unit_class_name<Tag>();
        PyErr_Format(PyExc_TypeError,
                     "__init__(): incompatible constructor arguments. The following argument types are supported:\n"
                     "    1. _vorn_pybind.%s(arg0: float)\n    2. _vorn_pybind.%s(arg0: _vorn_pybind.%s)\n\n"
                     "Invoked with: %R",
                     name, name, name, args);
        return nullptr;
    }

    static PyObject* copy(PyObject* self, PyObject*) { return new_unit_object(info()->type, value_of(self)); }
    static PyObject* deepcopy(PyObject* self, PyObject* memo) {
        if (!PyDict_Check(memo)) {
            return incompatible("__deepcopy__", name(), self, memo, "dict", "{class}");
        }
        return copy(self, nullptr);
    }
    static PyObject* text(PyObject* self) {
        return guarded_slot([&] { return text_object(unit_text<Tag>(value_of(self))); }, nullptr);
    }
    static PyObject* as_float(PyObject* self) { return PyFloat_FromDouble(static_cast<double>(value_of(self))); }
    static PyObject* to_float(PyObject* self, PyObject*) { return as_float(self); }
    static PyObject* absolute(PyObject* self) {
        const float a = value_of(self);
        return new_unit_object(info()->type, a >= 0.0f ? a : -a);  // -0 counts as zero and stays
    }
    static PyObject* modulo(PyObject* a, PyObject* b) {
        if (!is_mine(a)) return not_implemented();
        float divisor = 0.0f;
        if (!same(b, false, divisor) && !same(b, true, divisor)) {
            return incompatible("__mod__", name(), a, b, "{class}", "{class}");
        }
        return new_unit_object(info()->type, unit_modulo(value_of(a), divisor));
    }
    static PyObject* round(PyObject* self, PyObject*) {
        return new_unit_object(info()->type, std::round(value_of(self)));
    }
    static PyObject* format(PyObject* self, PyObject* spec) {
        if (!PyUnicode_Check(spec) && !PyBytes_Check(spec) && !PyByteArray_Check(spec)) {
            return incompatible("__format__", name(), self, spec, "str", "str");
        }
        return guarded_slot(
            [&] {
                std::string pattern = "{:" + py::cast<std::string>(py::handle(spec)) + "}";
                if constexpr (!is_scalar_v<Tag>) {
                    pattern += ' ';
                    pattern += abbreviation_of<Tag>();
                }
                return text_object(fmt::format(fmt::runtime(pattern), value_of(self)));
            },
            nullptr);
    }

    static PyObject* richcompare(PyObject* self, PyObject* other, int op) {
        float a = value_of(self);
        float b = 0.0f;
        if (!same(other, false, b) && !same(other, true, b)) return not_implemented();
        bool outcome = false;
        switch (op) {
            case Py_EQ:
                outcome = units::float_equal(a, b);
                break;
            case Py_NE:
                outcome = !units::float_equal(a, b);
                break;
            case Py_LT:
                outcome = a < b;
                break;
            case Py_GT:
                outcome = a > b;
                break;
            case Py_LE:
                outcome = a <= b;
                break;
            case Py_GE:
                outcome = a >= b;
                break;
            default:
                return not_implemented();
        }
        return PyBool_FromLong(outcome);
    }

    // Multiplication: value * scalar, value * int, value * value; reflected scalar * value
    // and int * value.
    static PyObject* multiply(PyObject* a, PyObject* b) {
        float s = 0.0f;
        int i = 0;
        if (is_mine(a)) {
            const float x = value_of(a);
            for (const bool convert : {false, true}) {
                if (scalar(b, convert, s)) return result<scaled>(x * s, "a product of", name());
                if (int_operand(b, convert, i)) return new_unit_object(info()->type, static_cast<float>(i) * x);
                float y = 0.0f;
                if (same(b, convert, y)) return result<square>(x * y, "the square of", name());
            }
            return not_implemented();
        }
        if (is_mine(b)) {
            const float x = value_of(b);
            for (const bool convert : {false, true}) {
                if (scalar(a, convert, s)) return result<scaled>(s * x, "a product of", name());
                if (int_operand(a, convert, i)) return new_unit_object(info()->type, static_cast<float>(i) * x);
            }
        }
        return not_implemented();
    }

    // Division: value / scalar, value / int, value / value; reflected scalar / value and
    // int / value (the reciprocal unit).
    static PyObject* divide(PyObject* a, PyObject* b) {
        float s = 0.0f;
        int i = 0;
        if (is_mine(a)) {
            const float x = value_of(a);
            for (const bool convert : {false, true}) {
                if (scalar(b, convert, s)) return result<scaled>(x / s, "a quotient of", name());
                if (int_operand(b, convert, i)) return new_unit_object(info()->type, x / static_cast<float>(i));
                float y = 0.0f;
                if (same(b, convert, y)) return result<scalar_tag>(x / y, "a quotient of", name());
            }
            return not_implemented();
        }
        if (is_mine(b)) {
            const float x = value_of(b);
            for (const bool convert : {false, true}) {
                if (scalar(a, convert, s)) return result<reciprocal>(s / x, "1 /", name());
                if (int_operand(a, convert, i)) return result<reciprocal>(static_cast<float>(i) / x, "1 /", name());
            }
        }
        return not_implemented();
    }

    // In-place scaling by a scalar or an int: the object itself changes.
    template <class Op>
    static PyObject* scale_in_place(PyObject* a, PyObject* b, Op op) {
        float s = 0.0f;
        int i = 0;
        if (!is_mine(a)) return not_implemented();
        for (const bool convert : {false, true}) {
            if (scalar(b, convert, s)) return same_object(a, op(value_of(a), s));
            if (int_operand(b, convert, i)) return same_object(a, op(value_of(a), static_cast<float>(i)));
        }
        return not_implemented();
    }
    static PyObject* inplace_multiply(PyObject* a, PyObject* b) {
        return scale_in_place(a, b, [](float x, float factor) { return factor * x; });
    }
    static PyObject* inplace_divide(PyObject* a, PyObject* b) {
        return scale_in_place(a, b, [](float x, float divisor) { return x / divisor; });
    }

    // Addition and subtraction take a value of the class only, and have no reflected form.
    template <bool InPlace, class Op>
    static PyObject* additive(PyObject* a, PyObject* b, Op op) {
        float y = 0.0f;
        if (!is_mine(a) || (!same(b, false, y) && !same(b, true, y))) return not_implemented();
        const float value = op(value_of(a), y);
        if constexpr (InPlace) {
            return same_object(a, value);
        } else {
            return new_unit_object(info()->type, value);
        }
    }
    static PyObject* add(PyObject* a, PyObject* b) {
        return additive<false>(a, b, [](float x, float y) { return x + y; });
    }
    static PyObject* subtract(PyObject* a, PyObject* b) {
        return additive<false>(a, b, [](float x, float y) { return x - y; });
    }
    static PyObject* inplace_add(PyObject* a, PyObject* b) {
        return additive<true>(a, b, [](float x, float y) { return x + y; });
    }
    static PyObject* inplace_subtract(PyObject* a, PyObject* b) {
        return additive<true>(a, b, [](float x, float y) { return x - y; });
    }
    static PyObject* negative(PyObject* self) { return new_unit_object(info()->type, -value_of(self)); }
};

template <class Tag>
void bind_unit_class(py::module_& m) {
    using C = unit_class<Tag>;
    const char* name = unit_class_name<Tag>();

    // Process-lifetime tables: the type keeps pointers into them.
    static PyMethodDef methods[] = {
        {"__copy__", &C::copy, METH_NOARGS, nullptr},     {"__deepcopy__", &C::deepcopy, METH_O, nullptr},
        {"to_float", &C::to_float, METH_NOARGS, nullptr}, {"__round__", &C::round, METH_NOARGS, nullptr},
        {"__format__", &C::format, METH_O, nullptr},      {nullptr, nullptr, 0, nullptr},
    };
    static std::vector<PyType_Slot> slots = {
        {Py_tp_new, reinterpret_cast<void*>(&C::tp_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&unit_dealloc)},
        {Py_tp_str, reinterpret_cast<void*>(&C::text)},
        {Py_tp_repr, reinterpret_cast<void*>(&C::text)},
        {Py_tp_richcompare, reinterpret_cast<void*>(&C::richcompare)},
        {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
        {Py_tp_methods, methods},
        {Py_nb_float, reinterpret_cast<void*>(&C::as_float)},
        {Py_nb_absolute, reinterpret_cast<void*>(&C::absolute)},
        {Py_nb_remainder, reinterpret_cast<void*>(&C::modulo)},
        {Py_nb_multiply, reinterpret_cast<void*>(&C::multiply)},
        {Py_nb_inplace_multiply, reinterpret_cast<void*>(&C::inplace_multiply)},
        {Py_nb_true_divide, reinterpret_cast<void*>(&C::divide)},
        {Py_nb_inplace_true_divide, reinterpret_cast<void*>(&C::inplace_divide)},
        {Py_nb_add, reinterpret_cast<void*>(&C::add)},
        {Py_nb_inplace_add, reinterpret_cast<void*>(&C::inplace_add)},
        {Py_nb_subtract, reinterpret_cast<void*>(&C::subtract)},
        {Py_nb_inplace_subtract, reinterpret_cast<void*>(&C::inplace_subtract)},
        {Py_nb_negative, reinterpret_cast<void*>(&C::negative)},
        {0, nullptr},
    };
    static const std::string qualified_name = std::string("_vorn_pybind.") + name;
    static PyType_Spec spec = {qualified_name.c_str(), sizeof(unit_object_t), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots.data()};

    auto type = py::reinterpret_steal<py::object>(PyType_FromSpec(&spec));
    if (!type) throw py::error_already_set();
    // Shared with every module of the process; the registry's reference is never dropped.
    auto* info = new unit_class_info_t{reinterpret_cast<PyTypeObject*>(type.inc_ref().ptr())};
    if (std::is_same_v<Tag, scalar_tag>) info->takes_float = info->takes_int = true;
    py::set_shared_data(kRegistryPrefix + name, info);
    if (py::get_shared_data(kDeallocKey) == nullptr) {
        py::set_shared_data(kDeallocKey, reinterpret_cast<void*>(&unit_dealloc));
    }
    m.add_object(name, type);
}

}  // namespace

template <class Tag>
void ensure_unit_class(py::module_& m) {
    if (unit_class_info<Tag>() != nullptr) return;
    bind_unit_class<Tag>(m);
}

void bind_scalar_unit(py::module_& m) { ensure_unit_class<scalar_tag>(m); }

void register_dutycycle_conversion() {
    unit_class_info_t* info = unit_class_info<duty_tag>();
    if (info == nullptr) throw py::type_error("implicitly_convertible: Unable to find type dutycycles");
    info->takes_float = true;
}

// The unit class table: every unit a record member, command or result can carry. Each
// class is registered by the first record member of its unit.
template void ensure_unit_class<units::current::amperes_>(py::module_&);
template void ensure_unit_class<units::voltage::volts_>(py::module_&);
template void ensure_unit_class<units::impedance::ohms_>(py::module_&);
template void ensure_unit_class<units::impedance::milliohms_>(py::module_&);
template void ensure_unit_class<units::observer::ohms_per_second_>(py::module_&);
template void ensure_unit_class<units::capacitance::microfarads_>(py::module_&);
template void ensure_unit_class<units::inductance::millihenries_>(py::module_&);
template void ensure_unit_class<units::inductance::microhenries_>(py::module_&);
template void ensure_unit_class<units::magnetic_flux::webers_>(py::module_&);
template void ensure_unit_class<units::magnetic_flux::milliwebers_>(py::module_&);
template void ensure_unit_class<units::observer::hertz_per_weber_square_>(py::module_&);
template void ensure_unit_class<units::frequency::hertz_>(py::module_&);
template void ensure_unit_class<units::frequency::kilohertz_>(py::module_&);
template void ensure_unit_class<units::angular_velocity::inv_secs_2_>(py::module_&);
template void ensure_unit_class<units::time::seconds_>(py::module_&);
template void ensure_unit_class<units::time::milliseconds_>(py::module_&);
template void ensure_unit_class<units::time::microseconds_>(py::module_&);
template void ensure_unit_class<units::angle::radians_>(py::module_&);
template void ensure_unit_class<units::angle::degrees_>(py::module_&);
template void ensure_unit_class<units::angular_velocity::revolutions_per_minute_>(py::module_&);
template void ensure_unit_class<units::angular_velocity::rpms_per_second_>(py::module_&);
template void ensure_unit_class<units::torque::newton_meters_>(py::module_&);
template void ensure_unit_class<units::torque::newton_meters_per_rpm_>(py::module_&);
template void ensure_unit_class<units::mechanics::grams_cm2_>(py::module_&);
template void ensure_unit_class<units::power::watts_>(py::module_&);
template void ensure_unit_class<units::energy::watt_hours_>(py::module_&);
template void ensure_unit_class<units::charge::ampere_hours_>(py::module_&);
template void ensure_unit_class<units::temperature::celsius_>(py::module_&);
template void ensure_unit_class<units::temperature::watts_per_celsius_>(py::module_&);
template void ensure_unit_class<units::temperature::joules_per_celsius_>(py::module_&);
template void ensure_unit_class<units::dutycycle_dim::dutycycles_>(py::module_&);

}  // namespace vorn::python

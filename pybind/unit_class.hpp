#pragma once
// The unit classes as the rest of the binding layer sees them.
//
// A unit class is a native Python type (built by bind_unit_class in units.cpp) whose
// objects hold one 32-bit float: either their own, or one inside a record (a reference,
// which keeps the record's Python object alive through `owner`). Native types keep unit
// values cheap: a property read or an operator makes one small object, nothing more.
//
// units::unit_t<Tag, float, linear_scale> crosses pybind11 through the caster below:
//   to Python    a new object of the unit's class holding a copy (a reference into the
//                C++ storage for the policies reference and reference_internal, the
//                latter keeping the parent alive);
//   from Python  an object of the unit's class (or a subclass); in a conversion pass
//                also a Python float for `scalar_t` and `dutycycles`, and an int within
//                32 bits for `scalar_t` (the implicit conversions of those classes);
//                None is refused as pybind11 refuses it for a class (reference cast
//                error: the call reports incompatible arguments).
//
// The classes are found through pybind11's shared data, so every extension module of the
// process sees the same class objects. Everything runs with the interpreter lock held.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>

#include "app_utils/units.hpp"

namespace vorn::python {

/// What every module of the process shares about one unit class.
struct unit_class_info_t {
    PyTypeObject* type = nullptr;
    bool takes_float = false;  ///< a Python float converts to this class where one is expected
    bool takes_int = false;    ///< so does an int within 32 bits
};

/// The object layout of every unit class.
struct unit_object_t {
    PyObject_HEAD float* value;  ///< &own, or the float of a unit value inside a record
    float own;
    PyObject* owner;  ///< keeps the storage of `value` alive when it is not `own`; may be null
};

/// The Python class name of a unit tag ("hertz", "scalar_t").
template <class Tag>
constexpr const char* unit_class_name() {
    if constexpr (std::is_same_v<Tag, units::dimensionless::scalar>) {
        return "scalar_t";
    } else {
        return units::unit_text<Tag>::name;
    }
}

/// The shared information of a unit class by name; null while it is not registered.
unit_class_info_t* find_unit_class(const char* name);

template <class Tag>
unit_class_info_t* unit_class_info() {
    // The class never goes away once registered, so a found entry is kept.
    static unit_class_info_t* info = nullptr;
    if (info == nullptr) info = find_unit_class(unit_class_name<Tag>());
    return info;
}

/// A new object of a unit class holding `value`.
PyObject* new_unit_object(PyTypeObject* type, float value);
/// A new object of a unit class that refers to `storage`, kept alive by `owner` (may be null).
PyObject* new_unit_reference(PyTypeObject* type, float* storage, PyObject* owner);
/// True for an object of any unit class.
bool is_unit_object(PyObject* object) noexcept;
/// Makes a unit object that refers into `owner`'s storage keep `owner` alive.
void set_unit_owner(PyObject* unit, PyObject* owner) noexcept;

/// The float inside a unit value (unit_t is a standard-layout wrapper of one float).
template <class U>
float* unit_storage(U& value) noexcept {
    static_assert(std::is_standard_layout_v<U> && sizeof(U) == sizeof(float));
    return reinterpret_cast<float*>(&value);
}

namespace details {
template <class Tag, std::size_t... I>
constexpr auto unit_name_descr(std::index_sequence<I...>) {
    return pybind11::detail::descr<sizeof...(I)>(unit_class_name<Tag>()[I]...);
}
constexpr std::size_t text_length(const char* text) {
    std::size_t n = 0;
    while (text[n] != '\0')
        ++n;
    return n;
}
/// Whether `object` converts to a 32-bit int as pybind11 takes one without conversion.
bool int32_of(PyObject* object, int& out);
}  // namespace details

}  // namespace vorn::python

namespace pybind11::detail {

template <class Tag>
class type_caster<units::unit_t<Tag, float, units::linear_scale>> {
    using unit_t = units::unit_t<Tag, float, units::linear_scale>;

public:
    static constexpr auto name =
        const_name("_vorn_pybind.") +
        vorn::python::details::unit_name_descr<Tag>(
            std::make_index_sequence<vorn::python::details::text_length(vorn::python::unit_class_name<Tag>())>());

    bool load(handle src, bool convert) {
        const vorn::python::unit_class_info_t* info = vorn::python::unit_class_info<Tag>();
        if (!src || info == nullptr) return false;
        PyObject* object = src.ptr();
        if (PyObject_TypeCheck(object, info->type)) {
            m_value = unit_t(*reinterpret_cast<vorn::python::unit_object_t*>(object)->value);
            return true;
        }
        if (!convert) return false;
        if (info->takes_float && PyFloat_Check(object)) {
            m_value = unit_t(static_cast<float>(PyFloat_AS_DOUBLE(object)));
            return true;
        }
        int number = 0;
        if (info->takes_int && vorn::python::details::int32_of(object, number)) {
            m_value = unit_t(static_cast<float>(number));
            return true;
        }
        if (object == Py_None) {
            m_none = true;
            return true;
        }
        return false;
    }

    static handle cast(const unit_t& value, return_value_policy policy, handle parent) {
        const vorn::python::unit_class_info_t* info = vorn::python::unit_class_info<Tag>();
        if (info == nullptr)
            throw cast_error(std::string("the unit class ") + vorn::python::unit_class_name<Tag>() +
                             " is not registered");
        if (policy == return_value_policy::reference || policy == return_value_policy::reference_internal) {
            PyObject* owner = policy == return_value_policy::reference_internal ? parent.ptr() : nullptr;
            return vorn::python::new_unit_reference(info->type, vorn::python::unit_storage(const_cast<unit_t&>(value)),
                                                    owner);
        }
        return vorn::python::new_unit_object(info->type, value.template to<float>());
    }

    template <class T>
    using cast_op_type = movable_cast_op_type<T>;

    operator unit_t&() {
        if (m_none) throw reference_cast_error();
        return m_value;
    }
    operator unit_t&&() && {
        if (m_none) throw reference_cast_error();
        return std::move(m_value);
    }

private:
    unit_t m_value{};
    bool m_none = false;
};

}  // namespace pybind11::detail

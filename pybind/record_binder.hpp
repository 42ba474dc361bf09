#pragma once
// The record binder: the Python class of a reflected record and of its masked view,
// built from the record's descriptor list, and the Python operations of the member
// descriptors (reflexio::python::member_hooks_v<T>) that the core leaves to this layer.
//
// Heavy: include it only where records are registered (records.cpp) and in test
// extensions; code that merely hands records or masked views to Python includes
// masked_view.hpp.
//
// How members look in Python
//   float, bool, 16/32-bit ints   float, bool, int
//   uint8                         bytes of length 1; one character when written
//   unit, byte angle              an object of its unit class: a copy when read through a
//                                 property, a reference into the record through item
//                                 access, as_dict and masked-view item access
//   enum, nested record           an object that refers to the member inside the record
//   char[32], uint8[15]           lists of 32 one-character str / 15 one-byte bytes
// Objects that refer into a record keep the record's Python object alive for as long as
// they live.
//
// Everything here runs with the interpreter lock held: registration during the import,
// the operations on the calling Python thread.

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "app_utils/reflexio.hpp"
#include "app_utils/reflexio_utils.hpp"
#include "app_utils/reflexio_view.hpp"
#include "app_utils/string_utils.hpp"
#include "app_utils/units.hpp"
#include "binding.hpp"
#include "masked_view.hpp"

namespace reflexio::python {

/// The numpy fields a record class collects while it is registered.
struct dtype_fields {
    std::vector<pybind11::detail::field_descriptor> fields;
};

}  // namespace reflexio::python

namespace vorn::python {

template <reflexio::reflected_record S>
void wrap_with_pybind(py::module_& m);

namespace records {

using reflexio::member_descriptor_t;
using rvp = py::return_value_policy;

/// The key error of every lookup by name or position.
[[noreturn]] inline void throw_missing_key(std::string_view key) {
    throw py::key_error("key '" + std::string(key) + "' does not exist");
}

/// True when `value` (a pybind11 instance) keeps `owner` alive already: pybind11 hands out
/// the existing object for storage it wraps, and repeated reads must not pile up ties.
inline bool already_tied(py::handle value, py::handle owner) {
    if (!reinterpret_cast<py::detail::instance*>(value.ptr())->has_patients) return false;
    const auto& patients = py::detail::get_internals().patients;
    const auto found = patients.find(value.ptr());
    return found != patients.end() &&
           std::find(found->second.begin(), found->second.end(), owner.ptr()) != found->second.end();
}

/// Ties an object that refers into `owner`'s storage to the owner's lifetime. Plain
/// values (numbers, bytes, lists) are copies and need nothing.
inline py::object tied_to(py::object value, py::handle owner) {
    if (!value) return value;
    if (is_unit_object(value.ptr())) {
        set_unit_owner(value.ptr(), owner.ptr());
    } else if (py::detail::get_type_info(Py_TYPE(value.ptr())) != nullptr && !already_tied(value, owner)) {
        py::detail::keep_alive_impl(value, owner);
    }
    return value;
}

/// The Python object that holds `record` (the caller's `self`).
template <class S>
py::handle owner_of(const S& record) {
    return py::detail::get_object_handle(&record, py::detail::get_type_info(typeid(S)));
}

/// A member's value in Python through its descriptor; a reference into the record for
/// the class kinds, tied to `owner`.
inline py::object member_value(const member_descriptor_t& member, const void* record, py::handle owner) {
    PyObject* value = member.value_to_python(record, reflexio::python::return_value_policy::reference);
    if (value == nullptr) throw py::error_already_set();
    return tied_to(py::reinterpret_steal<py::object>(value), owner);
}

// ---------------------------------------------------------------------------
// Member kinds
// ---------------------------------------------------------------------------

template <class T>
struct is_byte_array : std::false_type {};
template <std::size_t N>
struct is_byte_array<std::array<std::uint8_t, N>> : std::true_type {};
template <class T>
struct is_char_array : std::false_type {};
template <std::size_t N>
struct is_char_array<std::array<char, N>> : std::true_type {};

enum class kind_t { plain, byte, unit, byte_angle, enumeration, nested, array };

template <class T>
constexpr kind_t kind_of() {
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return kind_t::byte;
    else if constexpr (std::is_same_v<T, byte_degree_t>)
        return kind_t::byte_angle;
    else if constexpr (units::program_unit<T>)
        return kind_t::unit;
    else if constexpr (enumatic::wrapped_enum<T>)
        return kind_t::enumeration;
    else if constexpr (reflexio::reflected_record<T>)
        return kind_t::nested;
    else if constexpr (is_byte_array<T>::value || is_char_array<T>::value)
        return kind_t::array;
    else
        return kind_t::plain;
}

/// The C++ type a member of type T takes in the conversions (what the casters know).
template <class T>
using python_type_t = std::conditional_t<kind_of<T>() == kind_t::byte, one_byte_t,
                                         std::conditional_t<kind_of<T>() == kind_t::byte_angle, degree_t, T>>;

template <class T>
python_type_t<T> to_python_type(const T& value) {
    if constexpr (kind_of<T>() == kind_t::byte)
        return one_byte_t{value};
    else
        return static_cast<const python_type_t<T>&>(value);
}

template <class T>
void store(T& member, python_type_t<T> value) {
    if constexpr (kind_of<T>() == kind_t::byte)
        member = value.value;
    else if constexpr (kind_of<T>() == kind_t::byte_angle)
        member = byte_degree_t(value);
    else
        member = std::move(value);
}

/// Registers the Python class a member of type T needs, once.
template <class T>
void register_member_class(py::module_& m) {
    constexpr kind_t kind = kind_of<T>();
    if constexpr (kind == kind_t::unit)
        ensure_unit_class<typename T::unit_type>(m);
    else if constexpr (kind == kind_t::byte_angle)
        ensure_unit_class<units::angle::degrees_>(m);
    else if constexpr (kind == kind_t::enumeration)
        wrap_enum_with_pybind<T>(m);
    else if constexpr (kind == kind_t::nested)
        wrap_with_pybind<T>(m);
    else if constexpr (kind == kind_t::array)
        wrap_array_with_pybind<T>(m);
}

template <class T>
T& member_ref(void* record, std::size_t offset) {
    return *reinterpret_cast<T*>(static_cast<std::byte*>(record) + offset);
}

/// The record inside a Python object that the descriptor machinery has already checked
/// to be an instance of the record class.
inline void* record_of_instance(PyObject* self, const py::detail::type_info* record_type) {
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    void* record =
        inst->simple_layout ? inst->simple_value_holder[0] : inst->get_value_and_holder(record_type).value_ptr();
    if (record == nullptr) throw_not_constructed(record_type->type->tp_name);
    return record;
}

/// What a property's getter and setter know of their member; one per member, alive for
/// the life of the process (the class keeps pointers to it).
struct property_context_t {
    PyGetSetDef definition;
    std::string name;
    const py::detail::type_info* record_type;
    std::size_t offset;
};

/// The Python name of what a member of type T accepts, for error texts.
template <class T>
std::string accepted_text() {
    constexpr kind_t kind = kind_of<T>();
    if constexpr (kind == kind_t::unit) {
        return unit_class_name<typename T::unit_type>();
    } else if constexpr (kind == kind_t::byte_angle) {
        return "degrees";
    } else if constexpr (kind == kind_t::enumeration || kind == kind_t::nested) {
        const py::detail::type_info* info = py::detail::get_type_info(typeid(T));
        return info != nullptr ? std::string(info->type->tp_name) : std::string(app_utils::typeName<T>());
    } else {
        return py::detail::make_caster<python_type_t<T>>::name.text;
    }
}

// Properties are CPython getset descriptors: a read or a write converts the one member
// without pybind11's call dispatch, which keeps them at a few tens of nanoseconds.
template <class T>
PyObject* get_property(PyObject* self, void* closure) {
    const auto& context = *static_cast<const property_context_t*>(closure);
    return guarded_slot(
        [&]() -> PyObject* {
            T& value = member_ref<T>(record_of_instance(self, context.record_type), context.offset);
            constexpr kind_t kind = kind_of<T>();
            if constexpr (kind == kind_t::unit) {
                // A value of its own: changing it, in place too, leaves the record as it
                // is. Made directly, without the caster, to keep a read at a few tens of
                // nanoseconds.
                return new_unit_object(unit_class_info<typename T::unit_type>()->type, value.template to<float>());
            } else if constexpr (kind == kind_t::enumeration || kind == kind_t::nested) {
                // Refers into the record and keeps it alive.
                return py::cast(value, rvp::reference_internal, self).release().ptr();
            } else {
                return py::cast(to_python_type(value)).release().ptr();
            }
        },
        nullptr);
}

/// How a write reports a value that does not convert.
enum class refusal_t {
    type_error,  // a property write: TypeError naming the member and what it takes
    cast_error,  // item assignment: pybind11's failed cast, a RuntimeError that callers catch
};

/// The one text of a failed cast in item assignment, whatever the member's type and
/// whatever the build's debug settings.
inline constexpr const char* cast_failure_text =
    "Unable to cast Python instance to C++ type (compile in debug mode for details)";

/// Converts `value` to the member's type completely, then stores it; a value that does not
/// convert raises the error of `refusal`, and the member keeps its value. Property writes
/// and item assignment share it.
template <class T>
void convert_and_store(T& member, std::string_view name, PyObject* value, refusal_t refusal) {
    py::detail::make_caster<python_type_t<T>> converter;
    if (converter.load(value, true)) {
        try {
            store(member, py::detail::cast_op<python_type_t<T>>(converter));
            return;
        } catch (py::reference_cast_error&) {
            // None for a unit, enum or nested record member. Item assignment lets it reach
            // pybind11's call dispatch, which takes it for arguments that match no overload:
            // the TypeError that lists the accepted ones.
            if (refusal == refusal_t::cast_error) throw;
        }
    } else if (refusal == refusal_t::cast_error) {
        throw py::cast_error(cast_failure_text);
    }
    throw py::type_error(std::string(name) + ": incompatible value " + repr_for_message(value) + "; it takes " +
                         accepted_text<T>());
}

template <class T>
int set_property(PyObject* self, PyObject* value, void* closure) {
    const auto& context = *static_cast<const property_context_t*>(closure);
    if (value == nullptr) {
        PyErr_Format(PyExc_AttributeError, "can't delete attribute '%s'", context.name.c_str());
        return -1;
    }
    return guarded_slot(
        [&]() -> int {
            convert_and_store(member_ref<T>(record_of_instance(self, context.record_type), context.offset),
                              context.name, value, refusal_t::type_error);
            return 0;
        },
        -1);
}

template <class T>
void define_property(const member_descriptor_t& member, PyObject* module, PyObject* record_class) {
    auto m = py::reinterpret_borrow<py::module_>(module);
    register_member_class<T>(m);

    auto* context = new property_context_t{};
    context->name = std::string(member.name);
    context->record_type = py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(record_class));
    context->offset = member.member_offset();
    context->definition = PyGetSetDef{context->name.c_str(), &get_property<T>, &set_property<T>, "", context};
    auto descriptor = py::reinterpret_steal<py::object>(
        PyDescr_NewGetSet(reinterpret_cast<PyTypeObject*>(record_class), &context->definition));
    if (!descriptor) throw py::error_already_set();
    py::setattr(record_class, context->name.c_str(), descriptor);
}

template <class T>
PyObject* to_python(const member_descriptor_t& member, const void* record,
                    reflexio::python::return_value_policy policy) {
    return guarded_slot(
        [&]() -> PyObject* {
            auto& value = member_ref<T>(const_cast<void*>(record), member.member_offset());
            constexpr kind_t kind = kind_of<T>();
            if constexpr (kind == kind_t::unit || kind == kind_t::byte_angle || kind == kind_t::enumeration ||
                          kind == kind_t::nested) {
                auto rv = static_cast<rvp>(policy);
                // A copy for anything but a reference: the record is never moved from.
                if (rv != rvp::reference && rv != rvp::reference_internal) rv = rvp::copy;
                return py::cast(static_cast<python_type_t<T>&>(value), rv).release().ptr();
            } else {
                return py::cast(to_python_type(value)).release().ptr();
            }
        },
        nullptr);
}

template <class T>
void from_python(const member_descriptor_t& member, void* record, PyObject* value) {
    convert_and_store(member_ref<T>(record, member.member_offset()), member.name, value, refusal_t::cast_error);
}

/// The numpy field type and buffer format of a member of type T.
template <class T>
void field_type(py::dtype& descr, std::string& format) {
    constexpr kind_t kind = kind_of<T>();
    if constexpr (kind == kind_t::unit || kind == kind_t::byte_angle) {
        descr = py::dtype::of<float>();
        format = py::format_descriptor<float>::format();
    } else if constexpr (kind == kind_t::enumeration) {
        field_type<std::underlying_type_t<T>>(descr, format);
    } else if constexpr (kind == kind_t::nested || kind == kind_t::array) {
        descr = py::detail::npy_format_descriptor<T>::dtype();
        if constexpr (kind == kind_t::nested)
            format = py::detail::npy_format_descriptor<T>::format();
        else
            format = py::format_descriptor<T>::format();
    } else {
        descr = py::dtype::of<T>();
        format = py::format_descriptor<T>::format();
    }
}

template <class T>
bool add_dtype_field(const member_descriptor_t& member, reflexio::python::dtype_fields& fields) {
    py::dtype descr;
    std::string format;
    field_type<T>(descr, format);
    // Member names are string literals, so the view's data is terminated.
    fields.fields.push_back(
        py::detail::field_descriptor{member.name.data(), static_cast<py::ssize_t>(member.member_offset()),
                                     static_cast<py::ssize_t>(sizeof(T)), std::move(format), std::move(descr)});
    return true;
}

template <class T>
void install_hooks() {
    auto& hooks = reflexio::python::member_hooks_v<T>;
    if (hooks.define_property != nullptr) return;
    hooks.define_property = &define_property<T>;
    hooks.to_python = &to_python<T>;
    hooks.from_python = &from_python<T>;
    hooks.add_dtype_field = &add_dtype_field<T>;
}

// ---------------------------------------------------------------------------
// Record operations
// ---------------------------------------------------------------------------

template <class S>
constexpr std::size_t member_count = reflexio::member_count_v<S>;

template <class S>
const member_descriptor_t& member_named(std::string_view key) {
    for (const member_descriptor_t* member : S::s_member_var_register) {
        if (member->name == key) return *member;
    }
    throw_missing_key(key);
}

template <class S>
const member_descriptor_t& member_at(std::size_t position) {
    if (position >= member_count<S>) throw_missing_key(std::to_string(position));
    return *S::s_member_var_register[position];
}

template <class S>
const std::string& docstring() {
    static const std::string text = reflexio::details::get_docstring(S::s_member_var_register);
    return text;
}

template <class S>
std::string record_text(const reflexio::reflexio_view<const S>& view) {
    return reflexio::to_string(view);
}

template <class S>
py::dict as_dict(const S& record, py::handle owner) {
    py::dict result;
    for (const member_descriptor_t* member : S::s_member_var_register) {
        result[py::str(member->name.data(), member->name.size())] = member_value(*member, &record, owner);
    }
    return result;
}

/// The binary form, written straight into the new bytes object.
template <class S>
py::bytes serialize(const S& record) {
    constexpr std::size_t size = reflexio::binary_size<S>();
    auto result = py::reinterpret_steal<py::bytes>(PyBytes_FromStringAndSize(nullptr, size));
    if (!result) throw py::error_already_set();
    reflexio::to_bytes(std::as_writable_bytes(std::span<char>(PyBytes_AS_STRING(result.ptr()), size)), record);
    return result;
}

template <class S>
std::size_t deserialize(S& record, const py::bytes& data) {
    // A bytes object is immutable and the interpreter lock stays held: read it in place.
    const std::string_view bytes = data;
    return reflexio::from_bytes_stepwise(std::as_bytes(std::span<const char>(bytes.data(), bytes.size())), record);
}

template <class S>
std::vector<std::string_view> differing_members(const S& a, const S& b) {
    std::vector<std::string_view> names;
    for (const member_descriptor_t* member : S::s_member_var_register) {
        if (member->values_differ(&a, &b)) names.push_back(member->name);
    }
    return names;
}

template <class S>
void bind_record_methods(py::class_<S>& cls) {
    using mask_t = reflexio::member_mask_t<S>;
    cls.def(py::init<>())
        .def_property_readonly_static("__doc__", [](py::handle) { return docstring<S>(); })
        .def("__deepcopy__", [](const S& self, const py::dict&) { return S(self); })
        .def(
            "__eq__", [](const S& a, const S& b) { return reflexio::records_equal(a, b); }, py::is_operator())
        .def(
            "__ne__", [](const S& a, const S& b) { return !reflexio::records_equal(a, b); }, py::is_operator())
        .def("__str__", [](const S& self) { return record_text<S>(reflexio::reflexio_view<const S>(self)); })
        .def("as_dict", [](const S& self) { return as_dict(self, owner_of(self)); })
        .def("__len__", [](const S&) { return member_count<S>; })
        .def("__getitem__",
             [](const S& self, const std::string& name) {
                 return member_value(member_named<S>(name), &self, owner_of(self));
             })
        .def("__setitem__",
             [](S& self, const std::string& name, const py::object& value) {
                 member_named<S>(name).value_from_python(&self, value.ptr());
             })
        .def("__getitem__",
             [](const S& self, std::size_t position) {
                 return member_value(member_at<S>(position), &self, owner_of(self));
             })
        .def("__setitem__",
             [](S& self, std::size_t position, const py::object& value) {
                 member_at<S>(position).value_from_python(&self, value.ptr());
             })
        .def_static("get_serial_size", &reflexio::binary_size<S>)
        .def("deserialize", &deserialize<S>)
        .def("serialize", &serialize<S>)
        .def("non_default_values",
             [](const S& self, const mask_t& mask) { return reflexio::non_default_values(self, mask); })
        .def("has_all_default_values",
             [](const S& self, const mask_t& mask) { return reflexio::has_all_default_values(self, mask); })
        .def("differing_members", &differing_members<S>)
        .def("differences", [](const S& self, const S& other) { return self.differences(other); });
}

// ---------------------------------------------------------------------------
// Masked views
// ---------------------------------------------------------------------------

/// The populated member named `key` of a view.
template <class S>
const member_descriptor_t& populated_member(const reflexio::reflexio_fat_view<S>& view, std::string_view key) {
    for (std::size_t i = 0; i < member_count<S>; ++i) {
        if (!view.mask.test(i) && S::s_member_var_register[i]->name == key) return *S::s_member_var_register[i];
    }
    throw_missing_key(key);
}

template <class S>
void bind_masked_view_class(py::module_& m, const std::string& record_class_name) {
    using view_t = reflexio::reflexio_fat_view<S>;
    static const std::string name = record_class_name + "_fview";
    py::class_<view_t>(m, name.c_str(), py::dynamic_attr())
        .def_property_readonly_static("__doc__", [](py::handle) { return docstring<S>(); })
        .def("__str__",
             [](const view_t& self) { return record_text<S>(reflexio::reflexio_view<const S>(*self.data, self.mask)); })
        .def("object", [](const view_t& self) { return S(*self.data); })
        .def(
            "__len__", [](const view_t& self) { return member_count<S> - self.mask.count(); },
            "return the number of populated (non-stale) fields")
        .def("__getitem__",
             [](const view_t& self, const std::string& key) {
                 return member_value(populated_member(self, key), self.data, owner_of(self));
             })
        .def("__setitem__", [](view_t& self, const std::string& key, const py::object& value) {
            populated_member(self, key).value_from_python(self.data, value.ptr());
        });
}

}  // namespace records

/// Registers the record class of S and its masked view class, once per process. The
/// classes of the member types (units, enums, nested records, arrays) are registered on
/// the way, at their member's place.
template <reflexio::reflected_record S>
void wrap_with_pybind(py::module_& m) {
    if (is_registered<S>()) return;
    reflexio::for_each_member_type<S>([]<class T>() { records::install_hooks<T>(); });
    static const std::string name(app_utils::parseTypeName(typeid(S).name(), true));
    py::class_<S> cls(m, name.c_str());
    records::bind_record_methods(cls);

    for (const reflexio::member_descriptor_t* member : S::s_member_var_register) {
        member->define_python_property(m.ptr(), cls.ptr());
    }

    reflexio::python::dtype_fields fields;
    for (const reflexio::member_descriptor_t* member : S::s_member_var_register) {
        if (!member->add_dtype_field(fields)) {
            APP_THROW(app_utils::Exception, "should never hit that line unless all member variables can be registered");
        }
    }
    py::detail::npy_format_descriptor<S>::register_dtype(std::move(fields.fields));
    cls.def_property_readonly_static("dtype", [](py::handle) { return py::dtype::of<S>(); });

    records::bind_masked_view_class<S>(m, name);
}

}  // namespace vorn::python

// Objects whose constructor did not run: `Cls.__new__(Cls)` makes a Python object that
// holds no C++ object. pybind11 hands such an object to a method by allocating raw,
// uninitialised memory for it (its "lazy allocation"), so the method would read garbage or
// crash. Each class of the module gets an allocator for that case that refuses instead: the
// call raises TypeError naming the class. pybind11 passes the allocator only a size, so
// every class has an allocator of its own that knows the class's name. Shared pointers
// taken from such objects are refused by their casters (constructed_holders.hpp), which
// call require_constructed.
//
// Runs once, at the end of the import, with the interpreter lock held.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "binding.hpp"

namespace vorn::python {

namespace {

constexpr std::size_t allocator_count = 256;

/// The class name each allocator reports; written during the import only.
std::array<std::string, allocator_count> refused_class_names;

template <std::size_t I>
void* refusing_allocator(std::size_t) {
    throw_not_constructed(refused_class_names[I]);
}

void* refusing_allocator_of_any_class(std::size_t) { throw_not_constructed("this"); }

template <std::size_t... I>
constexpr auto make_allocators(std::index_sequence<I...>) {
    return std::array<void* (*)(std::size_t), sizeof...(I)>{&refusing_allocator<I>...};
}

constexpr auto refusing_allocators = make_allocators(std::make_index_sequence<allocator_count>{});

}  // namespace

void throw_not_constructed(std::string_view class_name) {
    throw py::type_error(std::string(class_name) +
                         " object is not initialised: its constructor (__init__) did not run");
}

void refuse_unconstructed_objects(py::module_& m) {
    static std::size_t used = 0;
    for (const auto& item : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {
        if (!PyType_Check(item.second.ptr())) continue;
        auto* type = reinterpret_cast<PyTypeObject*>(item.second.ptr());
        py::detail::type_info* info = py::detail::get_type_info(type);
        // Classes of other kinds (units, exceptions) and Python subclasses are left alone.
        if (info == nullptr || info->type != type) continue;
        if (used < allocator_count) {
            refused_class_names[used] = type->tp_name;
            info->operator_new = refusing_allocators[used++];
        } else {
            info->operator_new = &refusing_allocator_of_any_class;
        }
    }
}

void require_constructed(py::handle object, const std::type_info& cpp_type) {
    const py::detail::type_info* info = py::detail::get_type_info(cpp_type);
    if (info == nullptr || !object || !PyObject_TypeCheck(object.ptr(), info->type)) return;
    auto* instance = reinterpret_cast<py::detail::instance*>(object.ptr());
    if (!instance->get_value_and_holder(info).holder_constructed()) throw_not_constructed(info->type->tp_name);
}

}  // namespace vorn::python

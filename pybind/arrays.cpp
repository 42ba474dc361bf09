// The fixed-size array classes. Values of the two array types cross the boundary as
// Python lists (casters.hpp); these classes are small containers of their own, named
// after the array type, for code that wants to build or inspect one array in place.
//
// An instance holds its array inside a holder struct, so the methods work on the array
// the instance owns while every other conversion of the array type stays the list one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <typeinfo>

#include "app_utils/string_utils.hpp"
#include "binding.hpp"

namespace vorn::python {

namespace {

template <class A>
struct array_holder_t {
    A array{};
};

template <class A>
struct array_element;
template <std::size_t N>
struct array_element<std::array<char, N>> {
    using type = char;  // given out as a one-character str (Latin-1), taken by the character rules
    static char in(char c) { return c; }
    static char out(char c) { return c; }
    static std::string text(const std::array<char, N>& a) {
        std::size_t n = 0;
        while (n < N && a[n] != '\0')
            ++n;
        return std::string(a.data(), n);  // decoded as UTF-8 on the way out
    }
};
template <std::size_t N>
struct array_element<std::array<std::uint8_t, N>> {
    using type = one_byte_t;  // given out as a bytes object of length 1
    static std::uint8_t in(one_byte_t b) { return b.value; }
    static one_byte_t out(std::uint8_t b) { return one_byte_t{b}; }
    static std::string text(const std::array<std::uint8_t, N>& a) { return app_utils::strutils::to_string(a); }
};

/// A negative index counts from the end once; anything then outside raises IndexError.
template <class A>
std::size_t checked_index(std::ptrdiff_t index) {
    constexpr auto size = static_cast<std::ptrdiff_t>(std::tuple_size_v<A>);
    if (index < 0) index += size;
    if (index < 0 || index >= size) throw py::index_error();
    return static_cast<std::size_t>(index);
}

}  // namespace

template <class A>
void wrap_array_with_pybind(py::module_& m) {
    using holder_t = array_holder_t<A>;
    if (is_registered<holder_t>()) return;

    using element = array_element<A>;
    using element_t = typename element::type;
    static const std::string name(app_utils::parseTypeName(typeid(A).name(), false));
    py::class_<holder_t>(m, name.c_str())
        .def(py::init<>())
        .def(
            "__eq__", [](const holder_t& self, const A& other) { return self.array == other; }, py::is_operator())
        .def(
            "__ne__", [](const holder_t& self, const A& other) { return self.array != other; }, py::is_operator())
        .def("__str__", [](const holder_t& self) { return element::text(self.array); })
        .def("__len__", [](const holder_t&) { return std::tuple_size_v<A>; })
        .def("__setitem__", [](holder_t& self, std::ptrdiff_t index,
                               element_t value) { self.array[checked_index<A>(index)] = element::in(value); })
        .def("__getitem__", [](const holder_t& self, std::ptrdiff_t index) {
            return element::out(self.array[checked_index<A>(index)]);
        });
}

template void wrap_array_with_pybind<std::array<char, 32>>(py::module_&);
template void wrap_array_with_pybind<std::array<std::uint8_t, 15>>(py::module_&);

}  // namespace vorn::python

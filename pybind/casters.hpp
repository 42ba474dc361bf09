#pragma once
// Conversions the module adds to pybind11's own. Every translation unit of the module
// includes this header (through binding.hpp): a type caster must be the same everywhere
// a type crosses into Python.
//
//   one_byte_t        an unsigned byte given to Python as a bytes object of length 1 and
//                     taken back as one character: a str of one code point up to U+00FF,
//                     or a bytes/bytearray of length 1 (or the UTF-8 form of such a
//                     character). Used for node ids and one-byte record members.
//                     Plain std::uint8_t keeps pybind11's integer conversion, so the
//                     scalars of one-byte enums stay ints.
//   byte_string_t     a string of unsigned bytes: from str (UTF-8), bytes or bytearray,
//                     to bytes.
//   std::array<std::uint8_t, N>
//                     a list of N one-byte values, element by element as one_byte_t.
//   std::array<char, N>
//                     pybind11's list of N one-character str (Latin-1 both ways).
//                     Signatures show both arrays as "List[str[N]]".
//   std::chrono::milliseconds, std::chrono::microseconds
//                     a datetime.timedelta or a float number of seconds, truncated toward
//                     zero (a timedelta counted exactly, whatever its size). A duration the
//                     clocks cannot hold, beyond 2^63 - 1 nanoseconds (about 292 years)
//                     either way, raises OverflowError instead of wrapping: every wait and
//                     run ends up on a clock that counts nanoseconds. An int raises
//                     TypeError naming both forms: an int of seconds is easily taken for
//                     milliseconds, so none is guessed at.
//   std::shared_ptr<vorn::VornSerialHub>, std::shared_ptr<vorn::VornClient>
//                     pybind11's holder conversion, refusing with TypeError an object whose
//                     constructor did not run (pybind11 would raise RuntimeError about
//                     holders); defined in constructed_holders.hpp, which translation units
//                     that convert them include. A class whose objects are taken by shared
//                     pointer adds its two lines there and here.
//   vorn::VornSerialHub, vorn::VornClient, vorn::SimulationController,
//   vorn::MCSimulation, vorn::VornGatewaySim, vorn::MockDeviceHandle
//                     pybind11's own conversion, refusing with RuntimeError an object that a
//                     child of fork() inherited from its parent (fork.cpp); so do the two
//                     holder conversions above.
//   device_text_t     text that a device sent (a name, a version, a text reply), to
//                     Python only: a str decoded from UTF-8 with U+FFFD in place of each
//                     byte that does not decode. Devices need not send UTF-8, and their
//                     text must reach the user all the same (pybind11's own std::string
//                     conversion raises UnicodeDecodeError).
//
// All conversions run on the calling Python thread with the interpreter lock held.

#include <pybind11/chrono.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

namespace vorn {
class VornSerialHub;
class VornClient;
class SimulationController;
class MCSimulation;
class VornGatewaySim;
struct MockDeviceHandle;
}  // namespace vorn

namespace vorn::python {

/// An unsigned byte that crosses the boundary as one character.
struct one_byte_t {
    std::uint8_t value = 0;
};

/// A string of unsigned bytes.
using byte_string_t = std::basic_string<std::uint8_t>;

/// Raises TypeError when `object` is an object of the class of `cpp_type` whose
/// constructor did not run (construction.cpp).
void require_constructed(pybind11::handle object, const std::type_info& cpp_type);
/// The TypeError of an object of the class named whose constructor did not run.
[[noreturn]] void throw_not_constructed(std::string_view class_name);
/// True when `object` holds a library object that this process, a child of fork(),
/// inherited from its parent (fork.cpp).
bool held_for_the_parent(pybind11::handle object);
/// Raises RuntimeError when held_for_the_parent(object).
void require_this_process(pybind11::handle object);
/// The RuntimeError of an object of the class named that a child of fork() inherited.
[[noreturn]] void throw_inherited(std::string_view class_name);

/// repr(value) as an error message shows it: at most `shown_repr_length` characters,
/// then "..."; a repr that raises (a broken __repr__, an int beyond the interpreter's
/// digit limit) gives "<" + the type's name + " object>", and its error is cleared, so
/// that the message being built is the error that reaches the caller.
std::string repr_for_message(pybind11::handle value);
inline constexpr std::size_t shown_repr_length = 200;

/// Text that a device sent.
struct device_text_t {
    std::string text;
};

/// The most whole units of `Duration` the clocks hold either way: 2^63 - 1 nanoseconds.
template <class Duration>
inline constexpr typename Duration::rep longest_count =
    std::chrono::duration_cast<Duration>(std::chrono::nanoseconds::max()).count();

/// Whole units of `Duration` in `seconds`, truncated toward zero. NaN and durations beyond
/// longest_count raise OverflowError instead of wrapping.
template <class Duration>
Duration duration_from_seconds(double seconds);
/// Whole units of `Duration` in a timedelta's days, seconds and microseconds, truncated
/// toward zero; durations beyond longest_count raise OverflowError.
template <class Duration>
Duration duration_from_timedelta(long days, long seconds, long microseconds);

namespace details {
/// The TypeError of an int given as a duration.
[[noreturn]] void throw_int_duration(pybind11::handle value);
}  // namespace details

/// Whole milliseconds in `seconds`, computed in single precision and truncated toward
/// zero into a 32-bit count, as the blocking calls take their `timeout_sec` and
/// `sleep_for` arguments. NaN and counts beyond 32 bits raise OverflowError.
std::chrono::milliseconds milliseconds_from_float_seconds(float seconds);
/// The same in whole microseconds (TimeSource.sleep_for).
std::chrono::microseconds microseconds_from_float_seconds(float seconds);

}  // namespace vorn::python

namespace pybind11::detail {

template <>
class type_caster<vorn::python::one_byte_t> {
public:
    static constexpr auto name = const_name("str");

    // The character rules (and their ValueError texts) are pybind11's for `char`; the
    // checks run when the argument is used, after an overload was chosen, so an overload
    // that takes None without conversion still wins.
    bool load(handle src, bool convert) { return m_chars.load(src, convert); }

    static handle cast(vorn::python::one_byte_t byte, return_value_policy, handle) {
        const char c = static_cast<char>(byte.value);
        PyObject* bytes = PyBytes_FromStringAndSize(&c, 1);
        if (bytes == nullptr) throw error_already_set();
        return bytes;
    }

    template <class T>
    using cast_op_type = vorn::python::one_byte_t;

    explicit operator vorn::python::one_byte_t() {
        return vorn::python::one_byte_t{static_cast<std::uint8_t>(static_cast<char&>(m_chars))};
    }

private:
    make_caster<char> m_chars;
};

template <>
class type_caster<vorn::python::device_text_t> {
public:
    static constexpr auto name = const_name("str");

    static handle cast(const vorn::python::device_text_t& value, return_value_policy, handle) {
        PyObject* text = PyUnicode_DecodeUTF8(value.text.data(), static_cast<Py_ssize_t>(value.text.size()), "replace");
        if (text == nullptr) throw error_already_set();
        return text;
    }
};

template <>
class type_caster<vorn::python::byte_string_t> {
public:
    PYBIND11_TYPE_CASTER(vorn::python::byte_string_t, const_name("bytes"));

    bool load(handle src, bool convert) {
        make_caster<std::string> text;
        if (!text.load(src, convert)) return false;
        const std::string& bytes = static_cast<std::string&>(text);
        value.assign(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        return true;
    }

    static handle cast(const vorn::python::byte_string_t& bytes, return_value_policy, handle) {
        PyObject* result = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<Py_ssize_t>(bytes.size()));
        if (result == nullptr) throw error_already_set();
        return result;
    }
};

template <std::size_t N>
class type_caster<std::array<std::uint8_t, N>> {
    using element_caster = make_caster<vorn::python::one_byte_t>;
    using array_t = std::array<std::uint8_t, N>;

public:
    PYBIND11_TYPE_CASTER(array_t, const_name("List[") + element_caster::name + const_name("[") + const_name<N>() +
                                      const_name("]]"));

    // As pybind11 loads any fixed-size array: a sequence of exactly N convertible
    // elements; an element that breaks a character rule raises at once.
    bool load(handle src, bool convert) {
        if (!isinstance<sequence>(src)) return false;
        const auto items = reinterpret_borrow<sequence>(src);
        if (items.size() != N) return false;
        std::array<std::uint8_t, N> loaded{};
        std::size_t i = 0;
        for (const auto& item : items) {
            element_caster element;
            if (!element.load(item, convert)) return false;
            loaded[i++] = cast_op<vorn::python::one_byte_t>(element).value;
        }
        value = loaded;
        return true;
    }

    static handle cast(const std::array<std::uint8_t, N>& bytes, return_value_policy policy, handle parent) {
        list result(N);
        for (std::size_t i = 0; i < N; ++i) {
            PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(i),
                            element_caster::cast(vorn::python::one_byte_t{bytes[i]}, policy, parent).ptr());
        }
        return result.release();
    }
};

/// Device names: pybind11's list of one-character str, shown as the byte tables are.
template <std::size_t N>
class type_caster<std::array<char, N>> : public array_caster<std::array<char, N>, char, false, N> {
public:
    static constexpr auto name =
        const_name("List[") + make_caster<char>::name + const_name("[") + const_name<N>() + const_name("]]");
};

/// Durations in the two counts the module's calls take: pybind11's forms, counted with
/// range checks.
template <class Duration>
class checked_duration_caster : public duration_caster<Duration> {
public:
    bool load(handle src, bool /*convert*/) {
        if (!src) return false;
        if (PyFloat_Check(src.ptr())) {
            this->value = vorn::python::duration_from_seconds<Duration>(PyFloat_AsDouble(src.ptr()));
            return true;
        }
        if (!PyDateTimeAPI) {
            PyDateTime_IMPORT;
            if (!PyDateTimeAPI) throw error_already_set();
        }
        if (PyDelta_Check(src.ptr())) {
            this->value = vorn::python::duration_from_timedelta<Duration>(PyDateTime_DELTA_GET_DAYS(src.ptr()),
                                                                          PyDateTime_DELTA_GET_SECONDS(src.ptr()),
                                                                          PyDateTime_DELTA_GET_MICROSECONDS(src.ptr()));
            return true;
        }
        if (PyLong_Check(src.ptr())) vorn::python::details::throw_int_duration(src);
        return false;
    }
};

template <>
class type_caster<std::chrono::milliseconds> : public checked_duration_caster<std::chrono::milliseconds> {};
template <>
class type_caster<std::chrono::microseconds> : public checked_duration_caster<std::chrono::microseconds> {};

/// A library object that runs threads, or leads to a simulation that does, refused in a
/// child of fork() that inherited it (the threads are not there): a method called on it,
/// or an argument that is one, raises RuntimeError.
template <class T>
class this_process_caster : public type_caster_base<T> {
public:
    bool load(handle src, bool convert) {
        if (!type_caster_base<T>::load(src, convert)) return false;
        vorn::python::require_this_process(src);
        return true;
    }
};

template <>
class type_caster<vorn::VornSerialHub> : public this_process_caster<vorn::VornSerialHub> {};
template <>
class type_caster<vorn::VornClient> : public this_process_caster<vorn::VornClient> {};
template <>
class type_caster<vorn::SimulationController> : public this_process_caster<vorn::SimulationController> {};
template <>
class type_caster<vorn::MCSimulation> : public this_process_caster<vorn::MCSimulation> {};
template <>
class type_caster<vorn::VornGatewaySim> : public this_process_caster<vorn::VornGatewaySim> {};
template <>
class type_caster<vorn::MockDeviceHandle> : public this_process_caster<vorn::MockDeviceHandle> {};

// Declared here, so that no translation unit falls back to pybind11's own conversion;
// defined in constructed_holders.hpp, where the classes are complete.
template <>
class type_caster<std::shared_ptr<vorn::VornSerialHub>>;
template <>
class type_caster<std::shared_ptr<vorn::VornClient>>;

}  // namespace pybind11::detail

namespace vorn::python {

namespace details {
[[noreturn]] void throw_duration_overflow(double seconds);
[[noreturn]] void throw_seconds_overflow(double seconds);
[[noreturn]] void throw_timedelta_overflow(long days, long seconds, long microseconds);
}  // namespace details

template <class Duration>
Duration duration_from_seconds(double seconds) {
    using rep = typename Duration::rep;
    using period = typename Duration::period;
    const double count = std::trunc(seconds * static_cast<double>(period::den) / static_cast<double>(period::num));
    // Strictly below: the double of the longest count may lie above it. NaN fails the test.
    constexpr double limit = static_cast<double>(longest_count<Duration>);
    if (!(std::fabs(count) < limit)) details::throw_seconds_overflow(seconds);
    return Duration(static_cast<rep>(count));
}

template <class Duration>
Duration duration_from_timedelta(long days, long seconds, long microseconds) {
    using rep = typename Duration::rep;
    static_assert(
        std::is_same_v<typename Duration::period, std::milli> || std::is_same_v<typename Duration::period, std::micro>,
        "a timedelta counts whole microseconds");
    // Up to 10^9 days of microseconds: beyond 64 bits, not beyond 128.
    const __int128 total = (static_cast<__int128>(days) * 86400 + seconds) * 1000000 + microseconds;
    const __int128 count = std::is_same_v<typename Duration::period, std::milli> ? total / 1000 : total;
    if (count < -longest_count<Duration> || count > longest_count<Duration>)
        details::throw_timedelta_overflow(days, seconds, microseconds);
    return Duration(static_cast<rep>(count));
}

}  // namespace vorn::python

// The module's exception classes and the translation of library exceptions.
//
// Translators are tried most recent first, so the serial library's three exceptions are
// looked at before the time-out, and the time-out before the other app_utils::Exceptions,
// which become RuntimeError with their whole text. Everything else falls to pybind11's
// default translation: std::out_of_range becomes IndexError, and so on.
//
// The text of an app_utils::Exception may quote bytes that are not UTF-8 (a line of a
// file, a device's reply); pybind11 would lose the whole message over them. They are
// kept as backslash escapes instead.

#include <serial.h>

#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app_utils/exception.hpp"
#include "binding.hpp"

#include "comm/timeout_exception.hpp"

namespace vorn::python {

void register_exceptions(py::module_& m) {
    py::register_exception_translator([](std::exception_ptr raised) {
        try {
            if (raised) std::rethrow_exception(raised);
        } catch (const app_utils::Exception& e) {
            const std::string_view text = e.what();
            PyObject* message =
                PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
            if (message == nullptr) return;  // the decoding error stands
            PyErr_SetObject(PyExc_RuntimeError, message);
            Py_DECREF(message);
        }
    });
    py::register_exception<vorn::TimeoutException>(m, "TimeoutException", PyExc_TimeoutError);
    py::register_exception<serial::SerialException>(m, "SerialException", PyExc_Exception);
    py::register_exception<serial::IOException>(m, "IOException", PyExc_Exception);
    py::register_exception<serial::PortNotOpenedException>(m, "PortNotOpenedException", PyExc_Exception);
}

std::string repr_for_message(py::handle value) {
    auto text = py::reinterpret_steal<py::object>(PyObject_Repr(value.ptr()));
    if (!text) {
        // A Ctrl-C inside the repr still ends the call.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return std::string("<") + Py_TYPE(value.ptr())->tp_name + " object>";
    }
    const bool cut = PyUnicode_GET_LENGTH(text.ptr()) > static_cast<Py_ssize_t>(shown_repr_length);
    if (cut) {
        text = py::reinterpret_steal<py::object>(
            PyUnicode_Substring(text.ptr(), 0, static_cast<Py_ssize_t>(shown_repr_length)));
        if (!text) throw py::error_already_set();
    }
    // A __repr__ may return lone surrogates, which UTF-8 cannot carry.
    const auto bytes =
        py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    if (!bytes) throw py::error_already_set();
    std::string shown(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    if (cut) shown += "...";
    return shown;
}

namespace details {

void throw_duration_overflow(double seconds) {
    throw std::overflow_error("a duration of " + std::to_string(seconds) + " s does not fit the count this call takes");
}

[[noreturn]] void throw_longer_than_the_clocks(const std::string& duration) {
    throw std::overflow_error("a duration of " + duration +
                              " does not fit the clocks, which count nanoseconds: at most about 292 years either way");
}

void throw_int_duration(py::handle value) {
    throw py::type_error("a duration is a datetime.timedelta or a float number of seconds, not the int " +
                         repr_for_message(value));
}

void throw_timedelta_overflow(long days, long seconds, long microseconds) {
    throw_longer_than_the_clocks(std::to_string(days) + " days, " + std::to_string(seconds) + " s and " +
                                 std::to_string(microseconds) + " us");
}

void throw_seconds_overflow(double seconds) { throw_longer_than_the_clocks(std::to_string(seconds) + " s"); }

}  // namespace details

namespace {

/// Whole counts of 1/`per_second` s in `seconds`, computed in single precision and
/// truncated toward zero into 32 bits.
std::int32_t count_from_float_seconds(float seconds, float per_second) {
    const float count = std::trunc(seconds * per_second);
    // 2^31 is exact as a float; NaN fails the test.
    constexpr float limit = 2147483648.0f;
    if (!(count >= -limit && count < limit)) details::throw_duration_overflow(seconds);
    return static_cast<std::int32_t>(count);
}

}  // namespace

std::chrono::milliseconds milliseconds_from_float_seconds(float seconds) {
    return std::chrono::milliseconds(count_from_float_seconds(seconds, 1000.0f));
}

std::chrono::microseconds microseconds_from_float_seconds(float seconds) {
    return std::chrono::microseconds(count_from_float_seconds(seconds, 1000000.0f));
}

}  // namespace vorn::python

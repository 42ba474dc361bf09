#pragma once
// Duration text, both ways.
//
// Written form: parts of h, min, s, ms and us, largest first, with no separator
// (1h2min3s); "-" before a negative duration; "0ns" for zero; nothing below one
// microsecond. Hours are not folded into days (three days is 72h). Every duration in a
// message or log line has this form (make_string prints durations with formatDuration(d, -1)).
//
// Read form: one or more pairs of a decimal number and a unit suffix written together
// (1h30min, 250ms, 1s500ms), in any order, added up; a leading '-' negates the whole sum,
// so every written text reads back to its duration. A number is a 32-bit int. A text
// naming a finer unit than the target must convert without loss (1500us is not a whole
// number of milliseconds); a sum that does not fit the target's count is refused like any
// other malformed text.
//
// The stream operators live in this namespace: bring them in with
// `using app_utils::time::operator<<;` / `operator>>`.
// Everything here is reentrant.

#include <chrono>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "app_utils/exception.hpp"

namespace app_utils::time {

/// The written form; `levels` limits the parts written after the first one (-1: no limit).
std::string formatDuration(std::chrono::nanoseconds d, int levels);

/// Unit suffix and the name of a unit in loss messages.
template <class D>
struct duration_traits;
template <>
struct duration_traits<std::chrono::nanoseconds> {
    static constexpr std::string_view suffix = "ns";
    static constexpr std::string_view target_name = "nanoseconds";
};
template <>
struct duration_traits<std::chrono::microseconds> {
    static constexpr std::string_view suffix = "us";
    static constexpr std::string_view target_name = "microseconds";
};
template <>
struct duration_traits<std::chrono::milliseconds> {
    static constexpr std::string_view suffix = "ms";
    static constexpr std::string_view target_name = "milliseconds";
};
template <>
struct duration_traits<std::chrono::seconds> {
    static constexpr std::string_view suffix = "s";
    static constexpr std::string_view target_name = "seconds";
};
template <>
struct duration_traits<std::chrono::minutes> {
    static constexpr std::string_view suffix = "min";
    static constexpr std::string_view target_name = "minutes";
};
template <>
struct duration_traits<std::chrono::hours> {
    static constexpr std::string_view suffix = "h";
    static constexpr std::string_view target_name = "hours";
};

template <class D>
concept text_duration = requires {
    duration_traits<D>::suffix;
};

/// When `unit` is From's suffix: `value` From-units into `out` and true, raising when the
/// value is not a whole number of To-units (out then holds the truncated value).
/// Any other unit: false, out untouched. From must be finer than To.
template <text_duration To, text_duration From>
bool durationCastNoLoss(int value, std::string_view unit, To& out);

/// Reads a duration text into `out`, or raises. After a failure `out` may hold a partial value.
template <text_duration D>
void durationFromString(const std::string_view& text, D& out);

std::istream& operator>>(std::istream& is, std::chrono::nanoseconds& d);
std::istream& operator>>(std::istream& is, std::chrono::microseconds& d);
std::istream& operator>>(std::istream& is, std::chrono::milliseconds& d);
std::istream& operator>>(std::istream& is, std::chrono::seconds& d);
std::istream& operator>>(std::istream& is, std::chrono::minutes& d);
std::istream& operator>>(std::istream& is, std::chrono::hours& d);

/// The simulation's time lines: the written form of a microsecond count.
std::ostream& operator<<(std::ostream& os, std::chrono::microseconds d);

}  // namespace app_utils::time

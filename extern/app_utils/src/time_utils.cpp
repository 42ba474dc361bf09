/*
 * Writes durations as a run of counts with units, such as "1h30min", and reads such text into a
 * chosen std::chrono type. Writing goes through formatDur, which splits off the sign and lets
 * formatDurationRecurse walk the unit table. Reading goes from a stream operator through
 * read_duration to durationFromString, which hands each pair of number and unit to try_unit and
 * sums the results in the target's own unit. A finer unit must divide evenly into the target, and
 * sums are checked for overflow; failures are thrown.
 */
#include "app_utils/time_utils.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <sstream>

#include "app_utils/string_utils.hpp"

namespace app_utils::time {
namespace {

using std::chrono::nanoseconds;

struct level_t {
    std::string_view suffix;
    uint64_t length;  // in nanoseconds
};

// Coarsest first: the writer walks the table in this order and passes what is left on to the next
// level.
constexpr std::array<level_t, 5> kLevels = {
    {{"h", 3600000000000ULL}, {"min", 60000000000ULL}, {"s", 1000000000ULL}, {"ms", 1000000ULL}, {"us", 1000ULL}}};

/// Writes the parts of a positive amount; `budget` counts the levels still allowed after
/// the first part written (negative: all).
void formatDurationRecurse(std::ostream& os, uint64_t remaining, int budget, bool started, std::size_t level) {
    if (level >= kLevels.size()) return;
    // Every level after the first part written uses up budget, even one whose count is zero. With
    // a budget of 1, 1h30min15s gives "1h30min", and 1h0min15s gives just "1h".
    if (level > 0 && budget > 0 && started) --budget;
    const uint64_t count = remaining / kLevels[level].length;
    if (count != 0) {
        os << count << kLevels[level].suffix;
        started = true;
    }
    remaining -= count * kLevels[level].length;
    if (remaining == 0 || budget == 0) return;
    formatDurationRecurse(os, remaining, budget, started, level + 1);
}

std::string formatDur(nanoseconds d, int levels) {
    const int64_t count = d.count();
    // The table walk writes nothing for zero, so zero needs its own text.
    if (count == 0) return "0ns";
    // Not an ostringstream, which sets its stream state up twice: every log line
    // and message with a duration in it comes through here.
    std::stringbuf text(std::ios_base::out);
    std::ostream os(&text);
    // The magnitude as unsigned, so the most negative count has one too.
    uint64_t magnitude = static_cast<uint64_t>(count);
    if (count < 0) {
        os << '-';
        // Unsigned subtraction wraps: -5 is held as 2^64 - 5, and 0 minus that is 5.
        magnitude = 0 - magnitude;
    }
    formatDurationRecurse(os, magnitude, levels, false, 0);
    return std::move(text).str();
}

template <class D>
std::istream& read_duration(std::istream& is, D& d) {
    // Takes one word up to the next blank, so of "1h 30min" only "1h" is read. If no word is left,
    // the empty text makes durationFromString throw.
    std::string word;
    is >> word;
    durationFromString(word, d);
    return is;
}

}  // namespace

std::string formatDuration(nanoseconds d, int levels) { return formatDur(d, levels); }

template <text_duration To, text_duration From>
bool durationCastNoLoss(int value, std::string_view unit, To& out) {
    if (unit != duration_traits<From>::suffix) return false;
    // How many From units make one To, so From must be the finer one or this would be 0. For
    // seconds from milliseconds it is 1000: 3000 gives 3s, while 1500 throws after out was set to
    // 1s.
    constexpr auto ratio = std::chrono::duration_cast<From>(To(1)).count();
    out = To(value / ratio);
    if (value % ratio != 0)
        APP_THROW(Exception, "lossy conversion of", formatDuration(From(value), -1), "to",
                  duration_traits<To>::target_name);
    return true;
}

namespace {

/// Adds `count` units of U to `total` (in D's count), false when D's count overflows.
template <class D, class U>
bool add_units(int64_t count, int64_t& total) {
    using ratio = std::ratio_divide<typename U::period, typename D::period>;
    // U must be a whole multiple of D, as with hours in seconds, where num is 3600.
    static_assert(ratio::den == 1);
    int64_t scaled = 0;
    return !__builtin_mul_overflow(count, static_cast<int64_t>(ratio::num), &scaled) &&
           !__builtin_add_overflow(total, scaled, &total);
}

/// One pair's unit: finer units convert without loss, the own and coarser ones multiply.
template <class D, class U>
bool try_unit(int value, std::string_view unit, int64_t& total, bool& overflow) {
    if (unit != duration_traits<U>::suffix) return false;
    // Has to be if constexpr: add_units does not compile for a finer unit, and durationCastNoLoss
    // would divide by zero for a coarser one. Each pair must convert evenly by itself, so
    // "500ms500ms" is refused for seconds.
    if constexpr (std::ratio_less_v<typename U::period, typename D::period>) {
        D converted{};
        durationCastNoLoss<D, U>(value, unit, converted);
        overflow = __builtin_add_overflow(total, static_cast<int64_t>(converted.count()), &total);
    } else {
        overflow = !add_units<D, U>(value, total);
    }
    return true;
}

}  // namespace

template <text_duration D>
void durationFromString(const std::string_view& text, D& out) {
    using std::chrono::duration;
    auto refuse = [&text]() { APP_THROW(Exception, "failed converting", text, "to", typeName<D>()); };
    // A leading '-' negates the whole sum, so each number after the first takes the sign
    // of the first; a sign anywhere else is malformed.
    const bool negative = text.starts_with('-');
    auto read_number = [&](std::string_view rest, bool first, int& value) -> std::size_t {
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
        if (ec != std::errc{} || rest.empty() || (!first && rest.front() == '-')) refuse();
        // A number after the first carries no sign of its own, so it is not negative and flipping
        // it cannot overflow.
        if (!first && negative) value = -value;
        return static_cast<std::size_t>(end - rest.data());
    };

    std::string_view rest = text;
    int64_t total = 0;
    out = D(0);
    for (bool first = true;; first = false) {
        int value = 0;
        const std::size_t digits = read_number(rest, first, value);
        // The text may not end in a bare number: "90" and "1h30" are both refused.
        if (digits == rest.size()) APP_THROW(Exception, "missing duration units for value:", rest);
        rest.remove_prefix(digits);
        // A unit runs up to the next digit or the end. For minutes, "1h30min" brings total to 60
        // and then to 90.
        const std::size_t unit_end = std::min(rest.find_first_of("0123456789"), rest.size());
        const std::string_view unit = rest.substr(0, unit_end);

        bool overflow = false;
        const bool known = try_unit<D, std::chrono::nanoseconds>(value, unit, total, overflow) ||
                           try_unit<D, std::chrono::microseconds>(value, unit, total, overflow) ||
                           try_unit<D, std::chrono::milliseconds>(value, unit, total, overflow) ||
                           try_unit<D, std::chrono::seconds>(value, unit, total, overflow) ||
                           try_unit<D, std::chrono::minutes>(value, unit, total, overflow) ||
                           try_unit<D, std::chrono::hours>(value, unit, total, overflow);
        if (!known) APP_THROW(Exception, "unsupported duration units:", unit);
        if (overflow) refuse();
        // Written after each pair, so out holds the sum so far if a later pair throws.
        out = D(total);
        rest.remove_prefix(unit_end);
        if (rest.empty()) return;
    }
}

// The template bodies live here, so other translation units can link only to the combinations
// instantiated below. The pairs are those where From is finer than To.
#define APP_UTILS_DURATION_PAIR(To, From) \
    template bool durationCastNoLoss<std::chrono::To, std::chrono::From>(int, std::string_view, std::chrono::To&);
APP_UTILS_DURATION_PAIR(microseconds, nanoseconds)
APP_UTILS_DURATION_PAIR(milliseconds, nanoseconds)
APP_UTILS_DURATION_PAIR(milliseconds, microseconds)
APP_UTILS_DURATION_PAIR(seconds, nanoseconds)
APP_UTILS_DURATION_PAIR(seconds, microseconds)
APP_UTILS_DURATION_PAIR(seconds, milliseconds)
APP_UTILS_DURATION_PAIR(minutes, nanoseconds)
APP_UTILS_DURATION_PAIR(minutes, microseconds)
APP_UTILS_DURATION_PAIR(minutes, milliseconds)
APP_UTILS_DURATION_PAIR(minutes, seconds)
APP_UTILS_DURATION_PAIR(hours, nanoseconds)
APP_UTILS_DURATION_PAIR(hours, microseconds)
APP_UTILS_DURATION_PAIR(hours, milliseconds)
APP_UTILS_DURATION_PAIR(hours, seconds)
APP_UTILS_DURATION_PAIR(hours, minutes)
#undef APP_UTILS_DURATION_PAIR

template void durationFromString(const std::string_view&, std::chrono::nanoseconds&);
template void durationFromString(const std::string_view&, std::chrono::microseconds&);
template void durationFromString(const std::string_view&, std::chrono::milliseconds&);
template void durationFromString(const std::string_view&, std::chrono::seconds&);
template void durationFromString(const std::string_view&, std::chrono::minutes&);
template void durationFromString(const std::string_view&, std::chrono::hours&);

// These operators are in app_utils::time, where argument-dependent lookup for std::chrono types
// does not search, so callers elsewhere must bring them into scope.
std::istream& operator>>(std::istream& is, std::chrono::nanoseconds& d) { return read_duration(is, d); }
std::istream& operator>>(std::istream& is, std::chrono::microseconds& d) { return read_duration(is, d); }
std::istream& operator>>(std::istream& is, std::chrono::milliseconds& d) { return read_duration(is, d); }
std::istream& operator>>(std::istream& is, std::chrono::seconds& d) { return read_duration(is, d); }
std::istream& operator>>(std::istream& is, std::chrono::minutes& d) { return read_duration(is, d); }
std::istream& operator>>(std::istream& is, std::chrono::hours& d) { return read_duration(is, d); }

std::ostream& operator<<(std::ostream& os, std::chrono::microseconds d) {
    return os << formatDuration(std::chrono::duration_cast<nanoseconds>(d), -1);
}

}  // namespace app_utils::time

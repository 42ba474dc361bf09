#pragma once
// Enum wrappers: an enum declared together with a constant table of its value names.
//
//     ENUMATIC_DEFINE(CAN_Baudrate, int32_t, _125K = 0, _250K, _500K, _1M)
//
// declares, in the current namespace,
//   struct CAN_Baudrate_wrapper_t {
//       enum class EnumType : int32_t { _125K = 0, _250K, _500K, _1M };
//       name                  "CAN_Baudrate" (the enum's name in text and in Python)
//       declaration           the enumerator list as written
//       size                  number of enumerators
//       enum_value_details    {name, value} per enumerator, declaration order
//       enum_values           the EnumType values, declaration order
//       values()              the names as a span (count and pointer), declaration order
//   };
//   using CAN_Baudrate = CAN_Baudrate_wrapper_t::EnumType;
//
// A name is its enumerator with one leading '_' dropped, so names may begin with a digit
// ("_125K" is "125K"). The table is built by the compiler from the declaration text: it is
// constant data, needs no start-up registration and any thread may read it.
//
// Enumerator values must be integer literals (decimal or 0x hex, optionally negative) or
// follow from the previous enumerator; anything else stops the compilation.
//
// Generic access, for any wrapped enum type E:
//   Enumatic<E>::enum_value_details / ::enum_name / ::size
//   enumatic::to_string(E)            the value's name, or "<INVALID ENUM VALUE>"
//   enumatic::from_string(text, E&)   the value of a name, with the optional prefixes
//                                     "X::", "X." or "X::X." (X the enum's name)
//   app_utils::EnumBitset<E>          a set of values, one bit per value

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>
#include <string_view>
#include <type_traits>

namespace enumatic {
namespace details {

struct enum_value_detail_t {
    std::string_view name;
    int64_t value;
};

constexpr bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr std::string_view trim(std::string_view text) noexcept {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

/// Calls `f(item)` for every non-empty comma-separated item (a trailing comma adds nothing).
template <class F>
constexpr void for_each_item(std::string_view declaration, F&& f) {
    while (true) {
        const std::size_t comma = declaration.find(',');
        const std::string_view item = trim(declaration.substr(0, comma));
        if (!item.empty()) f(item);
        if (comma == std::string_view::npos) return;
        declaration.remove_prefix(comma + 1);
    }
}

constexpr std::size_t count_enumerators(std::string_view declaration) {
    std::size_t n = 0;
    for_each_item(declaration, [&n](std::string_view) { ++n; });
    return n;
}

constexpr int digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

/// An integer literal as an enumerator initialiser. Throwing here is a compile error,
/// since the tables are only ever evaluated as constants.
constexpr int64_t parse_literal(std::string_view text) {
    text = trim(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text = trim(text.substr(1));
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    while (!text.empty() && (text.back() == 'u' || text.back() == 'U' || text.back() == 'l' || text.back() == 'L'))
        text.remove_suffix(1);
    if (text.empty()) throw "enumerator value is not an integer literal";
    int64_t value = 0;
    for (char c : text) {
        if (c == '\'') continue;
        const int d = digit_value(c);
        if (d >= base) throw "enumerator value is not an integer literal";
        value = value * base + d;
    }
    return negative ? -value : value;
}

template <std::size_t N>
constexpr std::array<enum_value_detail_t, N> parse_enumerators(std::string_view declaration) {
    std::array<enum_value_detail_t, N> table{};
    std::size_t i = 0;
    int64_t next = 0;
    for_each_item(declaration, [&](std::string_view item) {
        const std::size_t eq = item.find('=');
        std::string_view name = trim(item.substr(0, eq));
        if (eq != std::string_view::npos) next = parse_literal(item.substr(eq + 1));
        if (!name.empty() && name.front() == '_') name.remove_prefix(1);
        table[i++] = enum_value_detail_t{name, next};
        ++next;
    });
    return table;
}

template <std::size_t N>
constexpr std::array<std::string_view, N> names_of(const std::array<enum_value_detail_t, N>& table) {
    std::array<std::string_view, N> names{};
    for (std::size_t i = 0; i < N; ++i)
        names[i] = table[i].name;
    return names;
}

template <class E, std::size_t N>
constexpr std::array<E, N> values_of(const std::array<enum_value_detail_t, N>& table) {
    std::array<E, N> values{};
    for (std::size_t i = 0; i < N; ++i)
        values[i] = static_cast<E>(table[i].value);
    return values;
}

template <class U, std::size_t N>
constexpr bool values_fit(const std::array<enum_value_detail_t, N>& table) {
    for (const auto& entry : table) {
        if (entry.value < static_cast<int64_t>(std::numeric_limits<U>::min())) return false;
        if (entry.value > static_cast<int64_t>(std::numeric_limits<U>::max())) return false;
    }
    return true;
}

/// True when entry i holds value i, so a value's name is found by position.
template <std::size_t N>
constexpr bool values_are_positions(const std::array<enum_value_detail_t, N>& table) {
    for (std::size_t i = 0; i < N; ++i)
        if (table[i].value != static_cast<int64_t>(i)) return false;
    return true;
}

}  // namespace details

inline constexpr std::string_view kInvalidEnumValue = "<INVALID ENUM VALUE>";

/// An enum declared by ENUMATIC_DEFINE; found through the wrapper's hidden friend.
template <class E>
concept wrapped_enum = std::is_enum_v<E> && requires(E e) {
    enumatic_wrapper_lookup(e);
};

template <wrapped_enum E>
using wrapper_of_t = std::remove_pointer_t<decltype(enumatic_wrapper_lookup(E{}))>;

}  // namespace enumatic

/// The name table and text operations of one wrapped enum.
template <enumatic::wrapped_enum E>
struct Enumatic {
    using wrapper_type = enumatic::wrapper_of_t<E>;
    using underlying_type = std::underlying_type_t<E>;

    static constexpr std::string_view enum_name = wrapper_type::name;
    static constexpr std::size_t size = wrapper_type::size;
    static constexpr const auto& enum_value_details = wrapper_type::enum_value_details;
    static constexpr const auto& enum_values = wrapper_type::enum_values;

    /// The name of the first entry holding `value`, or "<INVALID ENUM VALUE>".
    static constexpr std::string_view to_string(E value) noexcept {
        const auto raw = static_cast<int64_t>(static_cast<underlying_type>(value));
        if constexpr (enumatic::details::values_are_positions(wrapper_type::enum_value_details)) {
            if (raw >= 0 && raw < static_cast<int64_t>(size))
                return enum_value_details[static_cast<std::size_t>(raw)].name;
        } else {
            for (const auto& entry : enum_value_details)
                if (entry.value == raw) return entry.name;
        }
        return enumatic::kInvalidEnumValue;
    }

    /// Reads a name, optionally behind "X::", "X." or both in that order (X = enum_name).
    /// The text is taken as it is: no blanks are removed. `out` is set only on success.
    static constexpr bool from_string(std::string_view text, E& out) noexcept {
        if (text.empty()) return false;
        if (text.starts_with(enum_name) && text.substr(enum_name.size()).starts_with("::"))
            text.remove_prefix(enum_name.size() + 2);
        if (text.starts_with(enum_name) && text.substr(enum_name.size()).starts_with("."))
            text.remove_prefix(enum_name.size() + 1);
        if (text.empty()) return false;
        for (const auto& entry : enum_value_details) {
            if (entry.name == text) {
                out = static_cast<E>(entry.value);
                return true;
            }
        }
        return false;
    }
};

namespace enumatic {

template <wrapped_enum E>
constexpr std::string_view to_string(E value) noexcept {
    return Enumatic<E>::to_string(value);
}

template <wrapped_enum E>
constexpr bool from_string(std::string_view text, E& out) noexcept {
    return Enumatic<E>::from_string(text, out);
}

}  // namespace enumatic

namespace app_utils {

/// A set of values of a wrapped enum: bit number = value, values 0 to 63.
/// Not synchronised: the owner guards it like any other field.
template <enumatic::wrapped_enum E>
class EnumBitset {
public:
    constexpr EnumBitset() noexcept = default;
    constexpr EnumBitset(std::initializer_list<E> values) noexcept {
        for (E v : values)
            set(v);
    }

    constexpr bool test(E value) const noexcept { return (m_bits & bit(value)) != 0; }
    constexpr bool empty() const noexcept { return m_bits == 0; }
    constexpr bool any() const noexcept { return m_bits != 0; }
    constexpr bool none() const noexcept { return m_bits == 0; }

    constexpr EnumBitset& set(E value, bool on = true) noexcept {
        m_bits = on ? (m_bits | bit(value)) : (m_bits & ~bit(value));
        return *this;
    }
    /// Sets the bit of every declared value.
    constexpr EnumBitset& set() noexcept {
        for (E v : Enumatic<E>::enum_values)
            set(v);
        return *this;
    }
    constexpr EnumBitset& reset(E value) noexcept { return set(value, false); }
    constexpr EnumBitset& reset() noexcept {
        m_bits = 0;
        return *this;
    }

    constexpr uint64_t to_ullong() const noexcept { return m_bits; }
    friend constexpr bool operator==(const EnumBitset&, const EnumBitset&) noexcept = default;

private:
    static constexpr uint64_t bit(E value) noexcept {
        const auto raw = static_cast<int64_t>(static_cast<std::underlying_type_t<E>>(value));
        return (raw >= 0 && raw < 64) ? (uint64_t{1} << raw) : 0;
    }

    uint64_t m_bits = 0;
};

}  // namespace app_utils

#define ENUMATIC_DEFINE(Name, Underlying, ...)                                                           \
    struct Name##_wrapper_t {                                                                            \
        enum class EnumType : Underlying { __VA_ARGS__ };                                                \
        static constexpr std::string_view name = #Name;                                                  \
        static constexpr std::string_view declaration = #__VA_ARGS__;                                    \
        static constexpr std::size_t size = ::enumatic::details::count_enumerators(declaration);         \
        static constexpr std::array<::enumatic::details::enum_value_detail_t, size> enum_value_details = \
            ::enumatic::details::parse_enumerators<size>(declaration);                                   \
        static_assert(::enumatic::details::values_fit<Underlying>(enum_value_details),                   \
                      "enumerator values of " #Name " do not fit its underlying type");                  \
        static constexpr std::array<EnumType, size> enum_values =                                        \
            ::enumatic::details::values_of<EnumType>(enum_value_details);                                \
        static constexpr std::array<std::string_view, size> value_names =                                \
            ::enumatic::details::names_of(enum_value_details);                                           \
        /* The value names as (count, pointer); what enum member descriptors hand out. */                \
        static constexpr std::span<const std::string_view> values() noexcept { return value_names; }     \
        friend Name##_wrapper_t* enumatic_wrapper_lookup(EnumType);                                      \
    };                                                                                                   \
    using Name = Name##_wrapper_t::EnumType

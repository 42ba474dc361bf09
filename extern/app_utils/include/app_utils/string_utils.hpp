#pragma once

// ---------------------------------------------------------------------------
// Value text: how one value is written as text and read back. Member
// descriptors use these for their text and YAML operations; the texts end up
// in users' configuration files, so a value written here must read back to
// the same value.
//
// Readers never leave a half-read value behind: a text that does not convert
// raises (or, for unit values, returns false) and the target keeps what it
// held. Integer texts outside the target type's range are refused instead of
// being truncated.
// ---------------------------------------------------------------------------

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "app_utils/exception.hpp"
#include "app_utils/units.hpp"

namespace app_utils {

namespace strutils {

/// Plain number text: 8 significant digits in general notation, as printf's
/// "%.8g" writes the value widened to double (0.05f gives 0.050000001).
std::string to_string(float value);
std::string to_string(double value);

/// Writes the plain number text of `value` into `out` (room for
/// `number_text_capacity` characters) and returns its length.
inline constexpr std::size_t number_text_capacity = 32;
std::size_t write_number_text(double value, char* out) noexcept;

/// Array text of a byte table: "[" the elements as unsigned decimals joined by
/// ", " "]".
template <std::size_t N>
std::string to_string(const std::array<std::uint8_t, N>& table);

}  // namespace strutils

/// Name of a value type as conversion messages spell it.
template <class T>
constexpr std::string_view value_type_name() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, float>) return "float";
  else if constexpr (std::is_same_v<T, char>) return "char";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "uint8_t";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "int8_t";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "uint16_t";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "int16_t";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "uint32_t";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "int32_t";
  else static_assert(sizeof(T) == 0, "no value type name for this type");
}

/// Readable name of an array type, "std::array<uint8_t, 15>", built once.
template <class T, std::size_t N>
const std::string& array_type_name() {
  static const std::string name = "std::array<" + std::string(value_type_name<T>()) + ", " +
                                  std::to_string(N) + ">";
  return name;
}

namespace details {

/// The integer the standard conversion (std::stoi) would read at the start of
/// `text`: leading whitespace, an optional sign and decimal digits. No digits
/// raises std::invalid_argument("stoi"). `used` is the count of characters
/// read; `overflow` tells a number beyond the 64-bit range.
long long scan_integer(std::string_view text, std::size_t& used, bool& overflow);

}  // namespace details

/// Integer members and array elements: a base-10 integer filling the whole
/// text and lying within T's range. `char` elements accept a byte in either
/// spelling, -128..255, since names are written as signed bytes and users
/// think of unsigned ones.
template <class T>
  requires(std::integral<T> && !std::same_as<T, bool>)
bool from_string(T& value, std::string_view text) {
  std::size_t used = 0;
  bool overflow = false;
  const long long number = details::scan_integer(text, used, overflow);
  constexpr long long lowest = std::numeric_limits<T>::min();
  constexpr long long highest =
      std::is_same_v<T, char> ? 255 : static_cast<long long>(std::numeric_limits<T>::max());
  if (overflow || used != text.size() || number < lowest || number > highest) {
    APP_THROW(app_utils::Exception, "failed converting", text, "to", value_type_name<T>());
  }
  value = static_cast<T>(number);
  return true;
}

/// "true", "false", or an integer text of value 0 or 1. No digits raises
/// std::invalid_argument("stoi"), a number outside the int range
/// std::out_of_range("stoi").
inline bool from_string(bool& value, std::string_view text) {
  if (text == "true" || text == "false") {
    value = text == "true";
    return true;
  }
  std::size_t used = 0;
  bool overflow = false;
  const long long number = details::scan_integer(text, used, overflow);
  if (overflow || number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) {
    throw std::out_of_range("stoi");
  }
  if (used != text.size()) {
    APP_THROW(app_utils::Exception, "failed converting", text, "to bool");
  }
  if (number != 0 && number != 1) {
    APP_THROW(app_utils::Exception);
  }
  value = number == 1;
  return true;
}

/// A float by the standard strtof rules (std::stof), filling the whole text.
/// No number raises std::invalid_argument("stof"), a value out of the float
/// range std::out_of_range("stof").
inline bool from_string(float& value, std::string_view text) {
  const std::string number(text);
  std::size_t used = 0;
  const float parsed = std::stof(number, &used);
  if (used != number.size()) {
    APP_THROW(app_utils::Exception, "failed converting", text, "to float");
  }
  value = parsed;
  return true;
}

/// Unit values: the number, one blank and the unit's own abbreviation. A text
/// of another form returns false and leaves the value unchanged.
template <units::program_unit U>
bool from_string(U& value, std::string_view text) {
  return units::from_string(value, text);
}

/// Arrays of bytes: optional enclosing brackets, exactly N comma-separated
/// integers. Nothing is stored unless every element converts.
template <class T, std::size_t N>
  requires(std::same_as<T, char> || std::same_as<T, std::uint8_t>)
bool from_string(std::array<T, N>& value, std::string_view text) {
  const std::string_view inner = strutils::stripBraces(text, "[]");
  const auto items = strutils::splitParse(inner, ',', true);
  if (items.size() != N) {
    APP_THROW(app_utils::Exception);
  }
  std::array<T, N> parsed{};
  for (std::size_t i = 0; i < N; ++i) from_string(parsed[i], items[i]);
  value = parsed;
  return true;
}

namespace strutils {

template <std::size_t N>
std::string to_string(const std::array<std::uint8_t, N>& table) {
  std::string text = "[";
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) text += ", ";
    text += std::to_string(table[i]);
  }
  text += ']';
  return text;
}

}  // namespace strutils

}  // namespace app_utils

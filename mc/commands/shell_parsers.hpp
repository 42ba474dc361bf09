// The argument parsers of the actuator's text shell: each reads the number at
// the start of one word with the C scanning rules and ignores the rest of the
// word. A word that does not start with a number gives 0 (`parsef`) or
// leaves the value as it was (`sscanf`, which returns how many values it
// converted).
//
// The words are views into a packet's text, not terminated: each parser
// scans a terminated copy of at most 511 characters, the longest text a
// packet carries.
//
// Any thread; nothing is kept.
//
// Include it after the firmware headers: inside namespace vorn, its
// namespace vorn::utils hides the numeric helpers of ::utils from the code
// that follows it.
#pragma once

#include "app_utils/units.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

namespace vorn::utils {

namespace shell_detail {

// A terminated copy of a word.
class word_text_t {
public:
    explicit word_text_t(std::string_view word) {
        const size_t n = std::min(word.size(), text_.size() - 1);
        std::copy_n(word.data(), n, text_.data());
        text_[n] = '\0';
    }
    const char* c_str() const { return text_.data(); }

private:
    std::array<char, 512> text_{};
};

template <class T>
T scan(std::string_view word, const char* format) {
    T value{};
    std::sscanf(word_text_t(word).c_str(), format, &value);
    return value;
}

}  // namespace shell_detail

template <class T>
T parsef(std::string_view word);

template <>
inline int parsef<int>(std::string_view word) {
    return shell_detail::scan<int>(word, "%d");
}

template <>
inline unsigned long parsef<unsigned long>(std::string_view word) {
    return shell_detail::scan<unsigned long>(word, "%zu");
}

template <>
inline unsigned char parsef<unsigned char>(std::string_view word) {
    return shell_detail::scan<unsigned char>(word, "%hhu");
}

template <>
inline float parsef<float>(std::string_view word) {
    return shell_detail::scan<float>(word, "%f");
}

template <>
inline dutycycle_t parsef<dutycycle_t>(std::string_view word) {
    return dutycycle_t(parsef<float>(word));
}

template <>
inline ampere_t parsef<ampere_t>(std::string_view word) {
    return ampere_t(parsef<float>(word));
}

template <>
inline rpm_t parsef<rpm_t>(std::string_view word) {
    return rpm_t(parsef<float>(word));
}

template <class T>
int sscanf(std::string_view word, T& value);

template <>
inline int sscanf<unsigned long>(std::string_view word, unsigned long& value) {
    return std::sscanf(shell_detail::word_text_t(word).c_str(), "%zu", &value);
}

}  // namespace vorn::utils

#pragma once
// app_utils::make_string: joins the words and values of a message into one text.
//
// Callers pass each word and value as its own argument ("not all bytes written:",
// written, "vs", requested) and never space them by hand: one blank goes between
// two neighbours unless a *text piece* on either side says otherwise.
//
//   text piece   a string literal (a char array), a std::string_view or a single char.
//                No blank follows a piece that is empty or ends in TAB, LF, blank,
//                '"', '\'', '(', '[' or '{'; no blank precedes a non-empty piece that
//                begins with TAB, LF, blank, '"', '\'', ')', ',', '.', ':', ';', ']' or '}'.
//   opaque value everything else, std::string and const char* included. Its characters
//                are never looked at, so it takes blanks on both sides. An exception's
//                position text is one: a message word after its closing LF gets a
//                blank, a message that begins with ':' or ',' does not.
//
// Printing a type of your own
// ---------------------------
// Every value goes through the customisation trait app_utils::text_form<T>. A header
// that introduces a type with its own text (unit values, reflected records, ...)
// specialises it, fully or partially with a constraint, next to the type:
//
//     template <reflexio::reflected_record R>
//     struct app_utils::text_form<R> {
//         static void write(std::ostream& os, const R& value);
//     };
//
// A specialisation wins over every built-in form below except the text pieces, and its
// output is an opaque value. It must be visible wherever make_string is called with that
// type (declare it in the type's own header). write() may throw; make_string passes the
// exception on.
//
// Built-in forms: bool as true/false; every integer (uint8_t included) in decimal;
// floating values in the stream's default form; a null const char* as "(null)"; wrapped
// enums by name (app_utils/enumatic.hpp); std::chrono durations as duration text
// (app_utils/time_utils.hpp); std::atomic by its current value; pointers as the readable
// name of the object's dynamic class, a blank and the address; exceptions by what();
// std::vector/std::span of bytes as lower-case hex digits without separator; other
// std::vector/std::span as their elements joined by ", "; anything else with operator<<.
// No form changes the stream's number base, so numbers after any argument stay decimal.
//
// Any thread may call make_string; it keeps no state.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "app_utils/enumatic.hpp"
#include "app_utils/string_utils.hpp"

namespace app_utils {

namespace time {
// Defined in time_utils.cpp; declared here so the builder does not pull in the parser.
std::string formatDuration(std::chrono::nanoseconds d, int levels);
}  // namespace time

/// False for the characters before which no blank is put.
constexpr bool needs_blank_before(char c) noexcept {
    switch (c) {
        case '\t':
        case '\n':
        case ' ':
        case '"':
        case '\'':
        case ')':
        case ',':
        case '.':
        case ':':
        case ';':
        case ']':
        case '}':
            return false;
        default:
            return true;
    }
}

/// False for the characters after which no blank follows.
constexpr bool needs_blank_after(char c) noexcept {
    switch (c) {
        case '\t':
        case '\n':
        case ' ':
        case '"':
        case '\'':
        case '(':
        case '[':
        case '{':
            return false;
        default:
            return true;
    }
}

/// The extension point described at the top of this header. The primary template is
/// empty on purpose: a type is printed through it only when a specialisation has write().
template <class T>
struct text_form {};

template <class T>
concept has_text_form = requires(std::ostream& os, const T& value) {
    text_form<T>::write(os, value);
};

namespace details {

template <class T>
struct is_char_array : std::false_type {};
template <std::size_t N>
struct is_char_array<char[N]> : std::true_type {};

template <class T>
inline constexpr bool is_text_piece_v =
    std::is_same_v<T, char> || std::is_same_v<T, std::string_view> || is_char_array<T>::value;

template <class T>
struct is_duration : std::false_type {};
template <class R, class P>
struct is_duration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct is_atomic : std::false_type {};
template <class T>
struct is_atomic<std::atomic<T>> : std::true_type {};

template <class T>
struct sequence_element {
    using type = void;
};
template <class T, class A>
struct sequence_element<std::vector<T, A>> {
    using type = T;
};
template <class T, std::size_t N>
struct sequence_element<std::span<T, N>> {
    using type = T;
};
template <class T>
using sequence_element_t = typename sequence_element<T>::type;

template <class T>
concept streamable = requires(std::ostream& os, const T& value) {
    os << value;
};

template <class T>
inline constexpr bool dependent_false_v = false;

/// A text piece as characters; a char array ends at its first zero (a literal's terminator).
template <class T>
std::string_view piece_text(const T& piece) noexcept {
    if constexpr (std::is_same_v<T, char>) {
        return std::string_view(&piece, 1);
    } else if constexpr (std::is_same_v<T, std::string_view>) {
        return piece;
    } else {
        std::size_t n = 0;
        while (n < std::extent_v<T> && piece[n] != '\0')
            ++n;
        return std::string_view(piece, n);
    }
}

void write_bytes(std::ostream& os, std::span<const std::byte> bytes);
void write_type_name(std::ostream& os, const char* mangled);

template <class P>
void write_pointer(std::ostream& os, P* pointer) {
    using Pointee = std::remove_cv_t<P>;
    static_assert(std::is_object_v<Pointee> || std::is_void_v<Pointee>, "make_string prints object pointers only");
    if (pointer == nullptr) {
        // The declared class is all that is known about a null pointer.
        write_type_name(os, typeid(Pointee).name());
        os << " 0";
        return;
    }
    if constexpr (std::is_polymorphic_v<Pointee>) {
        write_type_name(os, typeid(*pointer).name());
    } else {
        write_type_name(os, typeid(Pointee).name());
    }
    // Written through void* so the stream's base stays decimal for what follows.
    os << ' ' << static_cast<const void*>(pointer);
}

template <class T>
void write_value(std::ostream& os, const T& value);

template <class Sequence>
void write_joined(std::ostream& os, const Sequence& items) {
    bool first = true;
    for (const auto& item : items) {
        if (!first) os << ", ";
        first = false;
        write_value(os, item);
    }
}

template <class T>
void write_value(std::ostream& os, const T& value) {
    using Element = std::remove_cv_t<sequence_element_t<T>>;
    if constexpr (is_text_piece_v<T>) {
        os << piece_text(value);
    } else if constexpr (has_text_form<T>) {
        text_form<T>::write(os, value);
    } else if constexpr (std::is_same_v<T, bool>) {
        os << (value ? "true" : "false");
    } else if constexpr (std::is_same_v<T, unsigned char> || std::is_same_v<T, signed char>) {
        os << static_cast<int>(value);
    } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
        // A missing text must not silence the rest of the message.
        if (value == nullptr) {
            os << "(null)";
        } else {
            os << value;
        }
    } else if constexpr (enumatic::wrapped_enum<T>) {
        os << enumatic::to_string(value);
    } else if constexpr (std::is_enum_v<T>) {
        os << +static_cast<std::underlying_type_t<T>>(value);
    } else if constexpr (is_duration<T>::value) {
        os << time::formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(value), -1);
    } else if constexpr (is_atomic<T>::value) {
        write_value(os, value.load());
    } else if constexpr (std::is_pointer_v<T>) {
        write_pointer(os, value);
    } else if constexpr (std::is_base_of_v<std::exception, T>) {
        os << value.what();
    } else if constexpr (std::is_same_v<Element, std::byte>) {
        write_bytes(os, std::span<const std::byte>(value.data(), value.size()));
    } else if constexpr (!std::is_void_v<Element>) {
        write_joined(os, value);
    } else if constexpr (streamable<T>) {
        os << value;
    } else {
        static_assert(dependent_false_v<T>,
                      "make_string has no text form for this type: specialise app_utils::text_form<T>");
    }
}

/// What the blank rule needs to know of one argument.
struct edge_t {
    bool suppress_blank_after = false;
    bool suppress_blank_before = false;
};

template <class T>
constexpr edge_t edge_of(const T& value) noexcept {
    if constexpr (is_text_piece_v<T>) {
        const std::string_view text = piece_text(value);
        return edge_t{text.empty() || !needs_blank_after(text.back()),
                      !text.empty() && !needs_blank_before(text.front())};
    } else {
        return edge_t{};
    }
}

template <class T>
void append(std::ostream& os, bool& suppress_after_previous, const T& value) {
    const edge_t edge = edge_of(value);
    if (!suppress_after_previous && !edge.suppress_blank_before) os << ' ';
    write_value(os, value);
    suppress_after_previous = edge.suppress_blank_after;
}

}  // namespace details

/// Joins the arguments into one text by the blank rule above. Throws nothing of its own.
template <class First, class... Rest>
std::string make_string(First&& first, Rest&&... rest) {
    // A plain stream on a string buffer, not an ostringstream: that one sets its
    // stream state up twice (once in its base's constructor, once in its own), a
    // cost every log line and every exception would pay.
    std::stringbuf text(std::ios_base::out);
    std::ostream os(&text);
    using F = std::remove_cvref_t<First>;
    details::write_value<F>(os, first);
    [[maybe_unused]] bool suppress_after = details::edge_of<F>(first).suppress_blank_after;
    (details::append<std::remove_cvref_t<Rest>>(os, suppress_after, rest), ...);
    return std::move(text).str();
}

}  // namespace app_utils

#pragma once
// The host's packet packers: a packet id and the values that follow it, laid
// out as the devices read them.
//
//   auto push = app_utils::serial::make_buffer(vorn::VornPacketID::SetVornConf, store_it,
//                                              reflexio::reflexio_view<const vorn::vorn_mc_conf_t>(conf, mask));
//
// Every argument is written in its serial form, in argument order, with no
// padding, length fields or separators; multi-byte values little-endian:
//   one-byte enum (the packet id), uint8_t   1 byte, the value
//   bool                                     1 byte, 0 or 1
//   other integers                           their width
//   float, unit value                        4 bytes, IEEE-754 single precision
//   std::bitset<N>                           ceil(N/8) bytes, bit i in byte i/8 at bit i%8
//   std::span of bytes or chars              the elements as they are
//   reflected record                         its binary form
//   reflexio::reflexio_view<S>               its masked form: the mask prefix (length byte,
//                                            mask bytes), then the masked member sequence
// The room for a view whose mask is empty counts a two-byte header though its
// form has a one-byte one, so such a packet ends in one zero byte that nothing
// writes (a full configuration push is 488 bytes); devices ignore bytes after
// the last member they read.
//
// The size is summed first, so a packet costs one allocation and records are
// serialised in place. Arguments are only read. Pure functions: any thread.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "app_utils/reflexio.hpp"
#include "app_utils/reflexio_view.hpp"
#include "app_utils/units.hpp"

namespace app_utils::serial {

namespace details {

template <class T>
concept byte_like = std::same_as<std::remove_const_t<T>, std::byte> || std::same_as < std::remove_const_t<T>,
char > || std::same_as<std::remove_const_t<T>, unsigned char> || std::same_as<std::remove_const_t<T>, signed char>;

template <class T>
concept plain_integer = std::integral<T> && !std::same_as<T, bool>;

template <class T>
std::size_t copy_value(std::byte* out, const T& value) noexcept {
    std::memcpy(out, &value, sizeof(T));
    return sizeof(T);
}

// serial_size(value) and write(out, value): one overload pair per argument
// kind. `out` holds at least serial_size(value) bytes.

template <class E>
requires std::is_enum_v<E>
constexpr std::size_t serial_size(const E&) noexcept {
    static_assert(sizeof(E) == 1, "only one-byte enums (packet ids) travel as packet arguments");
    return 1;
}
template <class E>
requires std::is_enum_v<E> std::size_t write(std::span<std::byte> out, const E& value)
noexcept { return copy_value(out.data(), value); }

constexpr std::size_t serial_size(const bool&) noexcept { return 1; }
inline std::size_t write(std::span<std::byte> out, const bool& value) noexcept {
    out[0] = std::byte{value ? std::uint8_t{1} : std::uint8_t{0}};
    return 1;
}

template <plain_integer T>
constexpr std::size_t serial_size(const T&) noexcept {
    return sizeof(T);
}
template <plain_integer T>
std::size_t write(std::span<std::byte> out, const T& value) noexcept {
    return copy_value(out.data(), value);
}

constexpr std::size_t serial_size(const float&) noexcept { return sizeof(float); }
inline std::size_t write(std::span<std::byte> out, const float& value) noexcept {
    return copy_value(out.data(), value);
}

template <units::program_unit U>
constexpr std::size_t serial_size(const U&) noexcept {
    return sizeof(float);
}
template <units::program_unit U>
std::size_t write(std::span<std::byte> out, const U& value) noexcept {
    return copy_value(out.data(), value.template to<float>());
}

template <std::size_t N>
constexpr std::size_t serial_size(const std::bitset<N>&) noexcept {
    return mask_byte_count<N>;
}
template <std::size_t N>
std::size_t write(std::span<std::byte> out, const std::bitset<N>& mask) noexcept {
    return to_bytes(out.data(), mask);
}

template <byte_like T, std::size_t Extent>
constexpr std::size_t serial_size(const std::span<T, Extent>& bytes) noexcept {
    return bytes.size();
}
template <byte_like T, std::size_t Extent>
std::size_t write(std::span<std::byte> out, const std::span<T, Extent>& bytes) noexcept {
    if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
    return bytes.size();
}

template <reflexio::reflected_record S>
constexpr std::size_t serial_size(const S&) noexcept {
    return reflexio::binary_size<S>();
}
template <reflexio::reflected_record S>
std::size_t write(std::span<std::byte> out, const S& record) {
    return reflexio::to_bytes(out, record);
}

/// Bytes of a view's mask prefix: the length byte, and the mask bytes when a
/// member is left out.
template <class S>
constexpr std::size_t mask_prefix_size(const reflexio::reflexio_view<S>& view) noexcept {
    return view.mask.none() ? 1 : 1 + mask_byte_count<reflexio::reflexio_view<S>::member_count>;
}

template <class S>
std::size_t serial_size(const reflexio::reflexio_view<S>& view) {
    // Two header bytes even when the mask is empty: the room the devices
    // expect, one byte more than the form writes.
    return mask_prefix_size(view) + (view.mask.none() ? 1 : 0) +
           reflexio::masked_size<std::remove_const_t<S>>(view.mask);
}
template <class S>
std::size_t write(std::span<std::byte> out, const reflexio::reflexio_view<S>& view) {
    constexpr std::size_t mask_bytes = mask_byte_count<reflexio::reflexio_view<S>::member_count>;
    if (view.mask.any()) {
        out[0] = std::byte{static_cast<std::uint8_t>(mask_bytes)};
        to_bytes(out.data() + 1, view.mask);
    } else {
        out[0] = std::byte{0};
    }
    const std::size_t prefix = mask_prefix_size(view);
    return prefix + reflexio::to_bytes(out.subspan(prefix), view) + (view.mask.none() ? 1 : 0);
}

template <class... Args>
std::size_t total_size(const Args&... args) {
    return (std::size_t{0} + ... + serial_size(args));
}

template <class... Args>
void write_all(std::span<std::byte> out, const Args&... args) {
    std::size_t offset = 0;
    ((offset += write(out.subspan(offset), args)), ...);
}

}  // namespace details

/// A packet: `args` (the packet id first) in their serial forms, one after
/// the other. A record or view that does not fit the room its descriptors
/// announced raises the binary writer's overflow error; nothing is returned.
template <class... Args>
std::vector<std::byte> make_buffer(const Args&... args) {
    std::vector<std::byte> buffer(details::total_size(args...));
    details::write_all(std::span<std::byte>(buffer), args...);
    return buffer;
}

/// Adds the serial forms of `args` after the last byte of `buffer`; the bytes
/// already there are untouched.
template <class... Args>
void append_to_buffer(std::vector<std::byte>& buffer, const Args&... args) {
    const std::size_t start = buffer.size();
    buffer.resize(start + details::total_size(args...));
    details::write_all(std::span<std::byte>(buffer).subspan(start), args...);
}

}  // namespace app_utils::serial

#pragma once
// Views of reflected records: a record with a member mask in which a set bit
// marks the member absent, stale or left out. A view refers to a record it
// does not own; a fat view owns its record. The text, YAML and binary writers
// of views leave masked members out.
//
// Threads: a view is a plain value; whoever owns the record serialises access.

#include <bitset>
#include <cstddef>
#include <span>
#include <sstream>
#include <string>
#include <type_traits>

#include "app_utils/exception.hpp"
#include "app_utils/reflexio.hpp"

namespace reflexio {

template <class S>
struct reflexio_view {
    using record_type = std::remove_const_t<S>;
    static constexpr std::size_t member_count = member_count_v<record_type>;
    using mask_t = std::bitset<member_count>;

    mask_t mask;        ///< bit i set: member i is absent, stale or left out
    S* data = nullptr;  ///< the record, not owned

    reflexio_view() = default;
    explicit reflexio_view(S& record, const mask_t& member_mask = {}) : mask(member_mask), data(&record) {}

    operator reflexio_view<const record_type>() const  // NOLINT: a view of a record is a view of a const one
        requires(!std::is_const_v<S>) {
        return reflexio_view<const record_type>(*data, mask);
    }

    /// Reads a mask prefix from the start of `in`: a length byte L, then L mask
    /// bytes, which must be in the buffer. L = 0 marks every member present; a
    /// mask shorter than ceil(N / 8) bytes leaves the members beyond it present
    /// (the members follow at 1 + L either way); a longer one is refused.
    /// Returns the bytes used, length byte included.
    static std::size_t parse_mask(std::span<const std::byte> in, mask_t& mask);
};

/// A view that owns its record (copies carry the record with them).
template <class S>
struct reflexio_fat_view : reflexio_view<S> {
    static_assert(!std::is_const_v<S>, "a fat view owns a modifiable record");
    S record{};

    reflexio_fat_view() { this->data = &record; }
    explicit reflexio_fat_view(const S& value, const typename reflexio_view<S>::mask_t& member_mask = {})
        : record(value) {
        this->mask = member_mask;
        this->data = &record;
    }
    reflexio_fat_view(const reflexio_fat_view& other) : reflexio_view<S>(), record(other.record) {
        this->mask = other.mask;
        this->data = &record;
    }
    reflexio_fat_view& operator=(const reflexio_fat_view& other) {
        record = other.record;
        this->mask = other.mask;
        return *this;
    }
};

template <class S>
std::size_t reflexio_view<S>::parse_mask(std::span<const std::byte> in, mask_t& mask) {
    constexpr std::size_t expected = app_utils::serial::mask_byte_count<member_count>;
    if (in.empty()) {
        APP_THROW(app_utils::Exception, "mask size doesn't fit in buffer:", "no length byte in an empty buffer");
    }
    const std::size_t length = std::to_integer<std::size_t>(in[0]);
    if (length == 0) {
        mask.reset();
        return 1;
    }
    if (length > in.size() - 1) {
        APP_THROW(app_utils::Exception, "mask size doesn't fit in buffer:", length, ">", in.size() - 1);
    }
    // No writer produces surplus mask bytes, and read as a mask they would
    // leave the member data to start inside the prefix.
    if (length > expected) {
        APP_THROW(app_utils::Exception, "mask size doesn't match the record:", length, "!=", expected);
    }
    return 1 + app_utils::serial::from_bytes(in.data() + 1, length, mask);
}

/// The YAML-subset text of the members whose mask bit is clear.
template <reflected_record S>
std::ostream& to_yaml(const reflexio_view<const S>& view, std::ostream& out) {
    return details::to_yaml(view.data, S::s_member_var_register, details::mask_filter(view.mask), out);
}
template <reflected_record S>
requires(!std::is_const_v<S>) std::ostream& to_yaml(const reflexio_view<S>& view, std::ostream& out) {
    return to_yaml(reflexio_view<const S>(*view.data, view.mask), out);
}

/// The text of a view: its YAML-subset text (empty when every bit is set).
template <reflected_record S>
std::string to_string(const reflexio_view<const S>& view) {
    std::ostringstream out;
    to_yaml(view, out);
    return out.str();
}
template <reflected_record S>
requires(!std::is_const_v<S>) std::string to_string(const reflexio_view<S>& view) {
    return to_string(reflexio_view<const S>(*view.data, view.mask));
}

}  // namespace reflexio

#pragma once
// Compile-time checks of a record's documented layout. Each record header
// states, after its member table, the place of every member in the member
// list, in the binary form and in memory; a table that drifts from the
// documented layout stops the build.
//
//   VORN_RECORD_SIZE(feed_state_t, 88, 82);   // memory bytes, binary bytes
//   VORN_RECORD_MEMBER(feed_state_t, 6, fault, 24, 1, 24);
//        // index, name, binary position, binary size, memory position

#include <cstddef>
#include <string_view>

#include "app_utils/reflexio.hpp"

namespace vorn::records {

/// Index of the member named `name` in S's descriptor list; the member count
/// when S has no such member.
template <class S>
consteval std::size_t index_of(std::string_view name) {
    for (std::size_t i = 0; i < S::s_member_var_register.size(); ++i) {
        if (S::s_member_var_register[i]->name == name) return i;
    }
    return S::s_member_var_register.size();
}

/// Position of member `index` in the binary form: the serial sizes of the
/// members before it.
template <class S>
consteval std::size_t binary_offset(std::size_t index) {
    std::size_t offset = 0;
    for (std::size_t i = 0; i < index; ++i)
        offset += S::s_member_var_register[i]->serial_size();
    return offset;
}

}  // namespace vorn::records

#define VORN_RECORD_SIZE(S, memory_bytes, binary_bytes)                              \
    static_assert(sizeof(S) == (memory_bytes), #S ": memory image of another size"); \
    static_assert(::reflexio::binary_size<S>() == (binary_bytes), #S ": binary form of another size")

#define VORN_RECORD_MEMBER(S, index, name, binary_at, binary_bytes, memory_at)                                  \
    static_assert(::vorn::records::index_of<S>(#name) == (index), #S "::" #name ": another place in the list"); \
    static_assert(::vorn::records::binary_offset<S>(index) == (binary_at),                                      \
                  #S "::" #name ": another position in the binary form");                                       \
    static_assert(S::s_member_var_register[index]->serial_size() == (binary_bytes),                             \
                  #S "::" #name ": another size in the binary form");                                           \
    static_assert(offsetof(S, name) == (memory_at), #S "::" #name ": another position in memory")

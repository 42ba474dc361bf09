#pragma once
// YAML-subset text of reflected records, differences and docstrings: the
// generic routines that work on any record through its descriptor list.
//
// The text format: one "name: value" line per member, in list order, two
// blanks of indentation per nesting level, a line feed after each line. A
// member that is itself a record has nothing after "name: " and its members
// follow on the next lines, one level deeper. The reader also takes '#'
// comment lines, a "---" line before the first member and a "..." line that
// ends the record.
//
// Threads: the writer's nesting depth is thread-local
// (`yaml_utils::_indent_depth`); descriptor lists are constant; a stream must
// not be shared between threads during a call.

#include <bitset>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

namespace reflexio {

class member_descriptor_t;

using member_list_t = std::span<const member_descriptor_t* const>;

/// Member filter: true leaves member i out (the writer skips it, the reader
/// ignores a line that names it).
using member_filter_t = std::function<bool(std::size_t)>;

namespace details {

/// Writes the members that the filter keeps, one line each. Nested records
/// (a call made while another write is in progress on this thread) start with
/// a line feed, are indented one level deeper, and leave the line end after
/// their last member to the enclosing writer.
std::ostream& to_yaml(const void* record, member_list_t members, const member_filter_t& filter, std::ostream& out);

/// Reads member lines from the stream's position until the record ends: at
/// the end of the text, at a "---" after the first member, at "..." or at a
/// line indented less than the record's first line (which is left in the
/// stream for the enclosing reader). The stream must be seekable. Members
/// that no line names keep their values; members read before an error keep
/// their new values. `lines_before` is the number of lines read before the
/// stream position; messages number lines from it.
std::istream& from_yaml(void* record, member_list_t members, std::istream& in, const member_filter_t& filter,
                        int lines_before);

/// One line per member that the filter keeps and that differs between the
/// records a and b: the name, ": ", a's YAML value, " vs ", b's YAML value. An
/// empty filter leaves nothing out.
std::string differences(const void* a, const void* b, member_list_t members, const member_filter_t& filter);

/// One line per member: the name, ": " and the description.
std::string get_docstring(member_list_t members);

/// A filter that leaves nothing out.
const member_filter_t& keep_all_filter();

/// The filter of a member mask: a set bit leaves the member out.
template <std::size_t N>
member_filter_t mask_filter(const std::bitset<N>& mask) {
    return [&mask](std::size_t i) { return mask.test(i); };
}

}  // namespace details

/// The descriptor of the member named `name`, or null.
const member_descriptor_t* find_member(member_list_t members, std::string_view name) noexcept;

/// Index of the member named `name`; the member count when there is none.
std::size_t member_index(member_list_t members, std::string_view name) noexcept;

}  // namespace reflexio

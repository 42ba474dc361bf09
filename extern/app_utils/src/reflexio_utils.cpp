/*
 * Writes records as indented "name: value" lines, reads them back, and compares or looks up their
 * members, knowing a record only as an untyped pointer with a list of member descriptors. The
 * descriptors do the typed work on each value, while the code here handles names, indentation and
 * line ends. The writer shares its depth through yaml_utils::_indent_depth; the reader takes
 * levels from the text and seeks back over a line of an enclosing record, so its stream must be
 * seekable.
 */
#include "app_utils/reflexio_utils.hpp"

#include <climits>
#include <istream>
#include <ostream>
#include <sstream>
#include <unordered_map>

#include "app_utils/exception.hpp"
#include "app_utils/reflexio.hpp"
#include "app_utils/string_utils.hpp"
#include "app_utils/yaml_utils.hpp"

namespace reflexio {

namespace details {

namespace {

constexpr std::string_view strip_set = " \n\t\r";

/// Raises the writer's depth for one call and lowers it again on every exit.
class depth_scope {
public:
    depth_scope() : depth_(++yaml_utils::_indent_depth) {}
    ~depth_scope() { --yaml_utils::_indent_depth; }
    // A copy would lower the thread's depth a second time.
    depth_scope(const depth_scope&) = delete;
    depth_scope& operator=(const depth_scope&) = delete;
    int depth() const { return depth_; }

private:
    int depth_;
};

// Depth must not be negative: the cast would turn it into a huge count.
void write_indentation(std::ostream& out, int depth) {
    static constexpr std::string_view blanks = "                                ";
    std::size_t count = 2 * static_cast<std::size_t>(depth);
    while (count > 0) {
        const std::size_t n = count < blanks.size() ? count : blanks.size();
        out.write(blanks.data(), static_cast<std::streamsize>(n));
        count -= n;
    }
}

/// Puts the stream back to the start of a line so that the enclosing reader
/// reads it again; a last line without line feed has left the stream at its
/// end, which must be cleared before it can move.
void unread_line(std::istream& in, std::streampos line_start) {
    if (in.eof()) in.clear();
    in.seekg(line_start);
}

}  // namespace

// `filter` returns true for a member to leave out and must be callable. With a = 1 and a nested b
// holding c = 2 the text is "a: 1\nb: \n  c: 2\n"; the nested call writes the line feed before c,
// the outer one the last.
std::ostream& to_yaml(const void* record, member_list_t members, const member_filter_t& filter, std::ostream& out) {
    const depth_scope scope;
    const int depth = scope.depth();
    // A nested record starts below its name's line and leaves the end of its
    // last line to the enclosing writer, so line ends go between its members.
    if (depth >= 1) out.put('\n');
    bool first = true;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (filter(i)) continue;
        if (depth >= 1 && !first) out.put('\n');
        first = false;
        const member_descriptor_t& member = *members[i];
        write_indentation(out, depth);
        out.write(member.name.data(), static_cast<std::streamsize>(member.name.size()));
        out.write(": ", 2);
        member.value_to_yaml(record, out);
        if (depth == 0) out.put('\n');
    }
    return out;
}

// Members the text does not name keep their values. When a line raises, the members read before it
// have already changed.
std::istream& from_yaml(void* record, member_list_t members, std::istream& in, const member_filter_t& filter,
                        int lines_before) {
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(members.size());
    // For a name listed twice emplace keeps the first index, as member_index does.
    for (std::size_t i = 0; i < members.size(); ++i)
        index.emplace(members[i]->name, i);

    int line_number = lines_before;
    bool started = false;
    std::size_t object_level = 0;
    std::string line;
    while (true) {
        const std::streampos line_start = in.tellg();
        // This leaves failbit set on the returned stream, which marks the end of the input; parse
        // errors are thrown instead.
        if (!std::getline(in, line)) break;  // nothing left: the record is complete
        ++line_number;
        const std::string_view stripped = app_utils::strutils::strip(line, strip_set);
        // Only blanks count, and an odd one is dropped: three blanks give level 3 / 2 = 1.
        const std::size_t indentation = std::min(line.find_first_not_of(' '), line.size());
        // A line of blanks only has no level: it is deeper than every level.
        const std::size_t level = indentation == line.size() ? SIZE_MAX : indentation / 2;

        if (stripped.empty()) {
            // Only a line holding a tab or carriage return can pass this test; an empty or
            // blank-only line has level SIZE_MAX and raises, even after a nested record.
            if (started && level < object_level) {
                unread_line(in, line_start);
                break;
            }
            APP_THROW(app_utils::Exception, "unexpected empty line found at line", line_number);
        }
        if (stripped.front() == '#') continue;
        if (stripped == "---") {
            if (started) break;
            if (indentation >= 2) APP_THROW(app_utils::Exception);
            continue;
        }
        if (stripped == "...") break;
        // The first member line fixes the level; after it only a shallower line ends the record by
        // its indentation.
        if (!started) {
            object_level = level;
        } else if (level < object_level) {
            unread_line(in, line_start);
            break;
        }

        const std::size_t colon = stripped.find(':');
        if (colon == std::string_view::npos) {
            APP_THROW(app_utils::Exception, "cannot parse a 'name: value' pair at line", line_number, ':', line);
        }
        const std::string_view name = stripped.substr(0, colon);
        const auto found = index.find(name);
        if (found == index.end()) {
            APP_THROW(app_utils::Exception, "unrecognized", "member name", name, "at line", line_number, ':', line);
        }
        started = true;
        if (filter(found->second)) continue;
        const member_descriptor_t& member = *members[found->second];

        if (app_utils::strutils::strip(stripped.substr(colon + 1), strip_set).empty()) {
            // The value starts on the next line: a nested record's member lines, or
            // a scalar's whole next line.
            try {
                member.set_value_from_yaml(record, in);
            } catch (const std::exception& error) {
                APP_THROW(app_utils::Exception, "error found:", error.what(), "\nwhen parsing", member.name, "at line",
                          line_number);
            }
            continue;
        }
        // Both branches put the stream just behind the colon, where the descriptor reads on. For a
        // last line "a: 5" without line feed, the seek goes 4 - 1 - 1 = 2 characters back from the
        // end.
        const std::size_t colon_in_line = line.find(':');
        if (in.eof()) {
            in.clear();
            in.seekg(-static_cast<std::streamoff>(line.size() - colon_in_line - 1), std::ios::end);
        } else {
            in.seekg(line_start + static_cast<std::streamoff>(colon_in_line + 1));
        }
        try {
            member.set_value_from_yaml(record, in);
        } catch (const std::exception& error) {
            APP_THROW(app_utils::Exception, "Failed parsing line", line_number, ":", line, error.what());
        }
    }
    return in;
}

// Equal records give an empty string. The stream is not marked by keep_exact_numbers, so floats
// that differ only in late digits can show the same text. An empty filter is accepted here and
// leaves nothing out.
std::string differences(const void* a, const void* b, member_list_t members, const member_filter_t& filter) {
    std::ostringstream out;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (filter && filter(i)) continue;
        const member_descriptor_t& member = *members[i];
        if (!member.values_differ(a, b)) continue;
        out << member.name << ": ";
        member.value_to_yaml(a, out);
        out << " vs ";
        member.value_to_yaml(b, out);
        out << '\n';
    }
    return out.str();
}

std::string get_docstring(member_list_t members) {
    std::string text;
    for (const member_descriptor_t* member : members) {
        text.append(member->name).append(": ").append(member->doc).append("\n");
    }
    return text;
}

// The static is built once, even under concurrent first calls, so the returned reference outlives
// the call.
const member_filter_t& keep_all_filter() {
    static const member_filter_t keep_all = [](std::size_t) { return false; };
    return keep_all;
}

}  // namespace details

const member_descriptor_t* find_member(member_list_t members, std::string_view name) noexcept {
    for (const member_descriptor_t* member : members) {
        if (member->name == name) return member;
    }
    return nullptr;
}

// An unknown name gives members.size(), which callers must rule out before indexing.
std::size_t member_index(member_list_t members, std::string_view name) noexcept {
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i]->name == name) return i;
    }
    return members.size();
}

}  // namespace reflexio

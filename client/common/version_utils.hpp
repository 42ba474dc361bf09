#pragma once
// Version texts of devices and update packages.
//
// A device answers GetVersion with fields separated by '|':
//   label | compiler | compile time stamp | source revision | device name | MCU unique id
// where the label is "<software type>-<dotted version>-<platform>" and the platform may
// hold '-' itself (vorn_mc-2023.3.0-h725-vorn.v0.6_B_A1). An update package is named by
// a label followed by ".update"; a path may end in "#force" to skip the name checks.
//
// A version filter is a comparator (=, ==, >, <, >=, <=, or none for =) followed by a
// dotted version; only the first three numbers count and they compare numerically.
//
// Everything here is a pure function of its arguments (select_binaries and list_binaries
// also read a folder, the print functions write to the standard output) and may be called
// from any thread. Errors are app_utils::Exception, except the integer conversion of
// filters, which also raises std::invalid_argument and std::out_of_range ("stoi").

#include <string>
#include <string_view>
#include <vector>

namespace vorn {

/// Splits the label of a version text (the text before its first '|') into software type,
/// version and platform, as views into `text`. Raises "bad version format:" with the
/// label when it does not split into three parts at its first two '-'.
void parse_version(std::string_view text, std::string_view& type, std::string_view& version,
                   std::string_view& platform);

/// The dotted numbers of a version, from its first digit or '.', unconverted and without
/// empty parts. Raises "invalid version:" for a text with neither.
std::vector<std::string_view> parse_version_numbers(std::string_view text);

/// Major, minor and patch (-1 where the text has no such part); returns the number of
/// parts, which may exceed three. Raises "invalid int:" for a part that does not start
/// with a number of the 32-bit range.
size_t parse_version_Mmp(std::string_view text, int& major, int& minor, int& patch);

/// The comparator in front of the numbers of a filter, stripped (">=" for "  >= 1.2").
std::string_view parse_operand(std::string_view text);

/// The path before its first '#' ("a/b.update#force" gives "a/b.update").
std::string_view scrub_update_file_path(std::string_view path);

/// A device's version text with views of its fields. The unique id (the last field of a
/// text that has a '|') is cut off at construction. Copies parse their own text again.
class version_info_t {
public:
    /// All fields empty: the value of a version not read yet. Copies of it stay empty.
    version_info_t() = default;
    /// Raises "bad version format:" when the label does not split into three parts, an
    /// empty text included.
    explicit version_info_t(std::string text);

    version_info_t(const version_info_t& other);
    version_info_t(version_info_t&& other) noexcept;
    version_info_t& operator=(const version_info_t& other);
    version_info_t& operator=(version_info_t&& other) noexcept;
    ~version_info_t() = default;

    const std::string& text() const { return text_; }
    std::string_view app_full() const { return fields.app_full; }
    std::string_view compiler() const { return fields.compiler; }
    std::string_view compile_timestamp() const { return fields.compile_timestamp; }
    std::string_view git_info() const { return fields.git_info; }
    std::string_view name() const { return fields.name; }
    std::string_view app_type() const { return fields.app_type; }
    std::string_view app_version() const { return fields.app_version; }
    std::string_view app_arch() const { return fields.app_arch; }

private:
    // Fills the views from text_; every view points into text_. An empty text raises
    // unless `empty_ok` (a copy of the empty value).
    void parse(bool empty_ok);

    struct fields_t {
        std::string_view app_full, compiler, compile_timestamp, git_info, name;
        std::string_view app_type, app_version, app_arch;
    };
    std::string text_;
    fields_t fields;
};

/// Prints "  Software:", "  Version :" and "  Platform:" lines of a version text.
void print_vorn_version(std::string_view text);

/// Whether a version passes a filter; an empty filter and "*" pass everything. Raises for
/// a version that carries a comparator, an unknown comparator and parts that are not
/// whole integers.
bool version_matches_filter(std::string_view version, std::string_view filter);

/// Sorts one update package file name into `selected` (fits the device and passes the
/// filter; a "#force" name goes there unchecked, without its '#' part), `other_versions`
/// (fits, but its version fails the filter) or `other_hardware` (type-platform of a
/// package for another device). Other names (no ".update", at most 5 characters) are
/// ignored. An empty type or platform fits every package; a device platform "stm32xxx"
/// fits packages for "xxx". The lists are kept sorted and without duplicates.
void categorize_binary(std::string_view type, std::string_view filter, std::string_view platform,
                       std::string_view file_name, std::vector<std::string>& selected,
                       std::vector<std::string>& other_versions, std::vector<std::string>& other_hardware);

/// categorize_binary for every entry of the folder `path` (not recursing), or for the
/// file name of `path` itself when it is no folder.
void list_binaries(std::string_view type, std::string_view filter, std::string_view platform, std::string_view path,
                   std::vector<std::string>& selected, std::vector<std::string>& other_versions,
                   std::vector<std::string>& other_hardware);

/// The update package file names in `path` for the device of `device_version`: an empty
/// filter selects newer versions only, "*" every version. With `explain`, prints why
/// nothing was selected.
std::vector<std::string> select_binaries(std::string_view device_version, std::string filter, std::string_view path,
                                         bool explain);

}  // namespace vorn

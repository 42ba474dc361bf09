/*
 * Takes apart the version texts of devices and the names of update packages, compares versions
 * with filters, and picks the packages that suit a device. select_binaries turns the device's
 * label and the caller's filter into one filter, list_binaries feeds each file name to
 * categorize_unsorted, and that sorts it into one of three lists with parse_version and
 * version_matches_filter. The parsing functions hand out views into the caller's text, so that
 * text must outlive them; the lists hold strings of their own. version_info_t owns its text and
 * parses it again whenever the text changes place, because its fields are views too.
 */
#include "client/common/version_utils.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "app_utils/block_indent.hpp"
#include "app_utils/exception.hpp"
#include "app_utils/make_string.hpp"
#include "app_utils/string_utils.hpp"

namespace vorn {

namespace strutils = app_utils::strutils;

namespace {

constexpr std::string_view update_extension = ".update";
constexpr std::string_view force_marker = "#force";

void print_line(const std::string& text) { app_utils::BlockIndent(text, false); }

// Plain comparisons hold for every char value, whereas std::isdigit is undefined for negative
// ones.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number at the start of a version part: an optional '-' and decimal digits; the rest
// of the part is ignored (3rc1 reads 3).
int stoi(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports a part without a leading number and one beyond the range of int alike, so
    // both end here. It skips no blanks and takes no '+'.
    if (error != std::errc{}) APP_THROW(app_utils::Exception, "invalid int:", text);
    return value;
}

// The standard conversion of a decimal integer (leading blanks and a sign accepted), of the
// whole part; the error names the part and the text it belongs to.
int whole_int(std::string_view part, std::string_view role, std::string_view text) {
    const std::string digits(part);
    size_t used = 0;
    int value = 0;
    try {
        value = std::stoi(digits, &used);
    } catch (const std::out_of_range&) {
        APP_THROW(app_utils::Exception, "invalid integer:", part, "(beyond the 32-bit range) in the", role, text);
    } catch (const std::invalid_argument&) {
        // Leaves the report to the check below, which also catches trailing characters: "3rc1"
        // converts to 3 with used = 1 of 4 characters and is refused.
        used = 0;
    }
    if (used == 0 || used != digits.size())
        APP_THROW(app_utils::Exception, "invalid integer:", part, "in the", role, text);
    return value;
}

// Sorting comes first because std::unique drops only neighbouring duplicates. The order is that of
// the text, not of the numbers: "2023.10.0" comes before "2023.9.0", so the last entry need not be
// the newest version.
void sort_unique(std::vector<std::string>& list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

// The result of a comparison of one filter number with one version number, and of a
// filter whose compared numbers were all equal.
struct comparator_t {
    std::string_view text;
    std::function<bool(int, int)> test;
    // The answer when the numbers ran out without a difference; it has to agree with what test
    // gives for two equal numbers.
    bool tie;
};

const comparator_t& find_comparator(std::string_view text) {
    // Static, so the reference handed out stays valid after the return. The empty text is an entry
    // of its own, which makes a bare "1.2" mean "=1.2".
    static const std::array<comparator_t, 7> comparators{{
        {"", std::equal_to<int>{}, true},
        {"=", std::equal_to<int>{}, true},
        {"==", std::equal_to<int>{}, true},
        {">", std::greater<int>{}, false},
        {"<", std::less<int>{}, false},
        {">=", std::greater_equal<int>{}, true},
        {"<=", std::less_equal<int>{}, true},
    }};
    for (const auto& comparator : comparators)
        if (comparator.text == text) return comparator;
    APP_THROW(app_utils::Exception, "bad comparator:", text);
}

}  // namespace

void parse_version(std::string_view text, std::string_view& type, std::string_view& version,
                   std::string_view& platform) {
    const auto fields = strutils::split('|', text, true);
    const std::string_view label = fields.empty() ? std::string_view{} : fields.front();
    // Two splits at most: the platform keeps its own dashes.
    const auto parts = strutils::split('-', label, true, 2);
    if (parts.size() != 3) APP_THROW(app_utils::Exception, "bad version format:", label);
    type = parts[0];
    version = parts[1];
    platform = parts[2];
}

std::vector<std::string_view> parse_version_numbers(std::string_view text) {
    const auto first = std::find_if(text.begin(), text.end(), [](char c) { return is_digit(c) || c == '.'; });
    if (first == text.end()) APP_THROW(app_utils::Exception, "invalid version:", text);
    const std::string_view numbers = strutils::strip(text.substr(static_cast<size_t>(first - text.begin())));
    std::vector<std::string_view> parts;
    // Dropping empty parts moves later ones forward: "1..2" reads as 1 and 2, and "." alone gives
    // an empty list, not an error.
    for (const std::string_view part : strutils::split('.', numbers, true))
        if (!part.empty()) parts.push_back(part);
    return parts;
}

size_t parse_version_Mmp(std::string_view text, int& major, int& minor, int& patch) {
    major = minor = patch = -1;
    const auto parts = parse_version_numbers(text);
    std::array<int*, 3> targets{&major, &minor, &patch};
    for (size_t i = 0; i < std::min(parts.size(), targets.size()); ++i)
        *targets[i] = stoi(parts[i]);
    return parts.size();
}

std::string_view parse_operand(std::string_view text) {
    const std::string_view stripped = strutils::strip(text);
    // Without a digit the search stops at the end, and the whole stripped text counts as the
    // operand.
    const auto digit = std::find_if(stripped.begin(), stripped.end(), is_digit);
    return strutils::strip(stripped.substr(0, static_cast<size_t>(digit - stripped.begin())));
}

// Without a '#', find gives npos and substr keeps the whole path.
std::string_view scrub_update_file_path(std::string_view path) { return path.substr(0, path.find('#')); }

// --- version_info_t ---------------------------------------------------------------------

version_info_t::version_info_t(std::string text) : text_(std::move(text)) {
    // The unique id of the MCU is not kept: two boards with one firmware read the same.
    if (const size_t last = text_.rfind('|'); last != std::string::npos) text_.resize(last);
    parse(false);
}

// The fields are not copied, since they would point into the other object's text. The text is
// taken as it is: its last field went at construction, and a second cut would take the device
// name.
version_info_t::version_info_t(const version_info_t& other) : text_(other.text_) { parse(true); }

version_info_t::version_info_t(version_info_t&& other) noexcept : text_(std::move(other.text_)) {
    // The text parsed before, so it parses again; a moved short string has moved its bytes.
    parse(true);
    // The source must not keep views into a buffer that now belongs to this object.
    other.fields = {};
}

version_info_t& version_info_t::operator=(const version_info_t& other) {
    if (this != &other) {
        text_ = other.text_;
        parse(true);
    }
    return *this;
}

version_info_t& version_info_t::operator=(version_info_t&& other) noexcept {
    // Without this check, a move onto itself would end with the clearing below wiping the fields
    // just parsed.
    if (this != &other) {
        text_ = std::move(other.text_);
        parse(true);
        other.fields = {};
    }
    return *this;
}

void version_info_t::parse(bool empty_ok) {
    fields = {};
    // Only the value not yet read is empty: a text that was read must carry a label.
    if (text_.empty() && empty_ok) return;
    // The pieces start out empty, so a field that the split does not fill reads as empty.
    std::array<std::string_view, 5> pieces{};
    strutils::split(text_, '|', pieces[0], pieces.size());
    fields.app_full = pieces[0];
    fields.compiler = pieces[1];
    fields.compile_timestamp = pieces[2];
    fields.git_info = pieces[3];
    fields.name = pieces[4];
    parse_version(fields.app_full, fields.app_type, fields.app_version, fields.app_arch);
}

// --- printing and filters -----------------------------------------------------------------

void print_vorn_version(std::string_view text) {
    std::string_view type, version, platform;
    // Parsed before the first line goes out, so a malformed text raises without printing anything.
    parse_version(text, type, version, platform);
    print_line(app_utils::make_string("  Software:", type));
    print_line(app_utils::make_string("  Version :", version));
    print_line(app_utils::make_string("  Platform:", platform));
}

bool version_matches_filter(std::string_view version, std::string_view filter) {
    // Returns before the version is looked at, so even a malformed version passes here.
    if (filter.empty() || filter == "*") return true;
    if (const std::string_view operand = parse_operand(version); !operand.empty())
        APP_THROW(app_utils::Exception, version, ": version argument should have no operand:", operand);
    const auto version_parts = parse_version_numbers(version);
    const std::string_view operand = parse_operand(filter);
    const auto filter_parts = parse_version_numbers(filter);
    const comparator_t& comparator = find_comparator(operand);

    // Only numbers present on both sides are compared, so "=2023.3" accepts 2023.3.7.
    const size_t compared = std::min({version_parts.size(), filter_parts.size(), size_t{3}});
    for (size_t i = 0; i < compared; ++i) {
        const int wanted = whole_int(filter_parts[i], "filter", filter);
        const int have = whole_int(version_parts[i], "version", version);
        // The first difference decides: for 2023.3.0 against ">=2023.2.9", 3 against 2 passes and
        // the patch is neither converted nor compared. The third number is always left to the
        // comparator, equal or not.
        if (i < 2 && have == wanted) continue;
        return comparator.test(have, wanted);
    }
    // Reached when fewer than three numbers were compared and all were equal: ">2023" refuses
    // 2023.3.0, while ">=2023" accepts it.
    return comparator.tie;
}

// --- package selection -----------------------------------------------------------------------

namespace {

// One name into its list; the lists are sorted by the caller.
void categorize_unsorted(std::string_view type, std::string_view filter, std::string_view platform,
                         std::string_view file_name, std::vector<std::string>& selected,
                         std::vector<std::string>& other_versions, std::vector<std::string>& other_hardware) {
    if (file_name.size() <= 5) return;
    // Tested before the extension and the label, so a forced name needs neither to be well formed.
    if (file_name.rfind(force_marker) != std::string_view::npos) {
        selected.emplace_back(scrub_update_file_path(file_name));
        return;
    }
    const size_t extension = file_name.rfind(update_extension);
    if (extension == std::string_view::npos) return;
    try {
        std::string_view file_type, file_version, file_platform;
        parse_version(file_name.substr(0, extension), file_type, file_version, file_platform);

        const bool type_fits = type.empty() || type == file_type;
        // A device platform "stm32h725" loses its first five characters here and so fits a package
        // for "h725".
        const bool platform_fits = platform.empty() || platform == file_platform ||
                                   (platform.starts_with("stm32") && platform.substr(5) == file_platform);
        // The hardware is judged before the version, so the filter is never applied to packages
        // for another device.
        if (!type_fits || !platform_fits)
            other_hardware.push_back(std::string(file_type) + "-" + std::string(file_platform));
        else if (!filter.empty() && !version_matches_filter(file_version, filter))
            other_versions.emplace_back(file_version);
        else
            selected.emplace_back(file_name);
    } catch (const app_utils::Exception& e) {
        // A folder holds many packages: say which name could not be read.
        APP_THROW(app_utils::Exception, std::string(file_name) + ":", strutils::strip(app_utils::stripTrace(e.what())));
    }
}

void sort_lists(std::vector<std::string>& selected, std::vector<std::string>& other_versions,
                std::vector<std::string>& other_hardware) {
    sort_unique(selected);
    sort_unique(other_versions);
    sort_unique(other_hardware);
}

}  // namespace

void categorize_binary(std::string_view type, std::string_view filter, std::string_view platform,
                       std::string_view file_name, std::vector<std::string>& selected,
                       std::vector<std::string>& other_versions, std::vector<std::string>& other_hardware) {
    // Entries already in the caller's lists stay and are sorted in with the new one.
    categorize_unsorted(type, filter, platform, file_name, selected, other_versions, other_hardware);
    sort_lists(selected, other_versions, other_hardware);
}

void list_binaries(std::string_view type, std::string_view filter, std::string_view platform, std::string_view path,
                   std::vector<std::string>& selected, std::vector<std::string>& other_versions,
                   std::vector<std::string>& other_hardware) {
    namespace fs = std::filesystem;
    const fs::path folder(path);
    if (fs::is_directory(folder)) {
        // Only files are packages: a folder or a dangling link named *.update is none. The
        // lists are sorted once at the end, so a large folder costs no more than its listing.
        for (const auto& entry : fs::directory_iterator(folder)) {
            // With an error code, an entry whose status cannot be read counts as no regular file
            // and is skipped instead of raising.
            std::error_code error;
            if (!entry.is_regular_file(error)) continue;
            categorize_unsorted(type, filter, platform, entry.path().filename().string(), selected, other_versions,
                                other_hardware);
        }
    } else {
        // Only the name is judged; whether the file exists is not checked.
        categorize_unsorted(type, filter, platform, folder.filename().string(), selected, other_versions,
                            other_hardware);
    }
    sort_lists(selected, other_versions, other_hardware);
}

std::vector<std::string> select_binaries(std::string_view device_version, std::string filter, std::string_view path,
                                         bool explain) {
    std::string_view type, version, platform;
    parse_version(device_version, type, version, platform);
    // For a device at 2023.3.0 an empty filter becomes ">2023.3.0", which leaves out the installed
    // version itself. "*" becomes the empty filter, which skips the version check.
    std::string applied = filter.empty() ? ">" + std::string(version) : filter == "*" ? std::string() : filter;

    std::vector<std::string> selected, other_versions, other_hardware;
    list_binaries(type, applied, platform, path, selected, other_versions, other_hardware);
    // These are bare file names without the folder, so the caller has to join them with the path
    // again.
    if (!selected.empty() || !explain) return selected;

    // A package that fits the hardware but not the filter is the closer miss, so it is explained
    // ahead of packages for other devices.
    if (!other_versions.empty()) {
        // The filter as the caller gave it tells the cases apart, as applied is no longer empty
        // here. With the default filter, every fitting package found is no newer than the device.
        if (filter.empty()) {
            print_line("Software is already at the latest available version");
        } else {
            print_line(app_utils::make_string("there is no update matching the specified version (", filter, ")"));
            print_line("versions found:");
            for (const auto& found : other_versions)
                print_line(app_utils::make_string("   ", found));
        }
    } else if (!other_hardware.empty()) {
        print_line(
            app_utils::make_string("there is no bundled update matching your hardware (", type, "-", platform, ")"));
        print_line("there are updates for:");
        for (const auto& found : other_hardware)
            print_line(app_utils::make_string("   ", found));
    } else {
        print_line(app_utils::make_string("no .update file available at", path));
    }
    return {};
}

}  // namespace vorn

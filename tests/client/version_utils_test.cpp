// Version texts, version filters and the choice of update packages.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/common/version_utils.hpp"
#include "tests/support/helpers.hpp"

namespace {

using namespace vorn;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using vorn::testing::message_of;
using strings = std::vector<std::string>;

// Makes owning strings of the views, so that the matchers compare and print plain texts.
strings as_strings(const std::vector<std::string_view>& views) { return {views.begin(), views.end()}; }

struct label_case_t {
    std::string text, type, version, platform;
};

// Only the first two dashes separate, so the third part keeps its own: "h725-vorn.v0.6_B_A1" stays
// whole. The label ends at the bar, blanks around each part are stripped, and a bar at the very
// start is skipped rather than read as an empty label.
TEST(ParseVersion, SplitsTheLabelAtItsFirstTwoDashes) {
    const std::vector<label_case_t> cases{
        {"vorn_mc-2023.3.0-h725-vorn.v0.6_B_A1|GCC10.2.1-02", "vorn_mc", "2023.3.0", "h725-vorn.v0.6_B_A1"},
        {"vorn_gw-1.2-g474", "vorn_gw", "1.2", "g474"},
        {" vorn_gw - 1.2 - g474 |gcc|t", "vorn_gw", "1.2", "g474"},
        {"|vorn_gw-1-x", "vorn_gw", "1", "x"},
    };
    for (const auto& c : cases) {
        std::string_view type, version, platform;
        parse_version(c.text, type, version, platform);
        // One comparison of three strings shows all parts at once when a case fails.
        EXPECT_EQ(strings({std::string(type), std::string(version), std::string(platform)}),
                  strings({c.type, c.version, c.platform}))
            << c.text;
    }
}

// Dashes behind the first bar do not help "plain|a-b-c", whose label is just "plain". "a--|x" has
// both dashes but is refused as well, because an empty part does not count as a part.
TEST(ParseVersion, RefusesLabelsOfFewerThanThreeParts) {
    for (const std::string text : {"vorn_mc-2023", "", "plain|a-b-c", "a--|x"}) {
        std::string_view type, version, platform;
        EXPECT_THAT(message_of([&] { parse_version(text, type, version, platform); }), HasSubstr("bad version format:"))
            << text;
    }
}

// Empty parts are dropped, not returned as empty texts: "1..20" gives 1 and 20, and "x.5", read
// from its dot, gives only 5. A text with neither digit nor dot raises.
TEST(ParseVersionNumbers, TakesTheDottedPartsFromTheFirstDigitOrDot) {
    EXPECT_THAT(as_strings(parse_version_numbers("v1.2.3")), ElementsAre("1", "2", "3"));
    EXPECT_THAT(as_strings(parse_version_numbers(">= 1..20 ")), ElementsAre("1", "20"));
    EXPECT_THAT(as_strings(parse_version_numbers("x.5")), ElementsAre("5"));
    EXPECT_EQ(message_of([] { parse_version_numbers("abc"); }), "invalid version: abc");
}

TEST(ParseVersionMmp, ConvertsUpToThreePartsAndCountsThemAll) {
    struct mmp_case_t {
        std::string text;
        int major, minor, patch;
        size_t count;
    };
    for (const auto& c : std::vector<mmp_case_t>{
             {"0.9.1", 0, 9, 1, 3}, {"1.2", 1, 2, -1, 2}, {"1.2.3.4", 1, 2, 3, 4}, {"3rc1.-2", 3, -2, -1, 2}}) {
        // No case expects a 7, so an output that the parser left untouched shows up as a mismatch.
        int major = 7, minor = 7, patch = 7;
        EXPECT_EQ(parse_version_Mmp(c.text, major, minor, patch), c.count) << c.text;
        EXPECT_EQ(std::vector<int>({major, minor, patch}), std::vector<int>({c.major, c.minor, c.patch})) << c.text;
    }
    int major, minor, patch;
    // A number too large for an int raises instead of wrapping, and a plus sign is refused
    // although a minus sign is read.
    EXPECT_EQ(message_of([&] { parse_version_Mmp("1.99999999999", major, minor, patch); }), "invalid int: 99999999999");
    EXPECT_EQ(message_of([&] { parse_version_Mmp("1.+2", major, minor, patch); }), "invalid int: +2");
}

// A text without a digit is all operand, and one that starts with a digit has an empty operand.
// The path checks show that "#force" is cut off the end and that a path without it comes back
// unchanged.
TEST(ParseOperand, IsTheStrippedTextBeforeTheFirstDigit) {
    EXPECT_EQ(parse_operand("  >= 1.2"), ">=");
    EXPECT_EQ(parse_operand("1.0"), "");
    EXPECT_EQ(parse_operand("=="), "==");
    EXPECT_EQ(scrub_update_file_path("a/b.update#force"), "a/b.update");
    EXPECT_EQ(scrub_update_file_path("a/b.update"), "a/b.update");
}

// The text ends before the sixth field, so two boards that differ only in their id have equal
// texts. The first field is available whole and also split into type, version and architecture.
TEST(VersionInfo, KeepsFiveFieldsAndDropsTheUniqueId) {
    const version_info_t info("vorn_mc-2023.3.0-h725-vorn|GCC10|Mar 1 2023|abc123|left arm|0011AABB");
    EXPECT_EQ(info.text(), "vorn_mc-2023.3.0-h725-vorn|GCC10|Mar 1 2023|abc123|left arm");
    EXPECT_THAT(strings({std::string(info.app_full()), std::string(info.compiler()),
                         std::string(info.compile_timestamp()), std::string(info.git_info()), std::string(info.name()),
                         std::string(info.app_type()), std::string(info.app_version()), std::string(info.app_arch())}),
                ElementsAre("vorn_mc-2023.3.0-h725-vorn", "GCC10", "Mar 1 2023", "abc123", "left arm", "vorn_mc",
                            "2023.3.0", "h725-vorn"));

    // A bare label without bars is a valid version; the fields behind it are then empty.
    const version_info_t label("vorn_gw-1.0-g474");
    EXPECT_EQ(label.app_full(), "vorn_gw-1.0-g474");
    EXPECT_TRUE(label.compiler().empty() && label.name().empty());

    // An empty text is no version either; only the value not yet read is empty.
    for (const char* text : {"novversion|gcc|t", "", "|0011AABB", " "})
        EXPECT_THAT(message_of([&] { (void)version_info_t(std::string(text)); }), HasSubstr("bad version format:"))
            << '"' << text << '"';
    // Copying, assigning and moving a default-constructed value must work without parsing its
    // text, since parsing an empty text raises.
    const version_info_t unread;
    EXPECT_TRUE(unread.text().empty() && unread.app_full().empty());
    version_info_t copied = unread;
    copied = unread;
    EXPECT_TRUE(version_info_t(std::move(copied)).app_type().empty());
}

// The original is destroyed before its copies are read, so a field that still pointed into the
// original's text would be left dangling. A text this short typically sits inside the std::string
// object, so even a move can give it a new address, and the fields have to follow it.
TEST(VersionInfo, CopiesAndMovesPointIntoTheirOwnText) {
    auto original = std::make_unique<version_info_t>("a-b-c|g|t|r|n|id");
    version_info_t copy = *original;
    version_info_t assigned;
    assigned = *original;
    original.reset();
    EXPECT_EQ(copy.name(), "n");
    EXPECT_EQ(assigned.app_arch(), "c");
    version_info_t moved = std::move(copy);
    EXPECT_EQ(moved.app_type(), "a");
    EXPECT_EQ(moved.text(), "a-b-c|g|t|r|n");
}

// Only the label is printed; what follows the bar is left out.
TEST(PrintVornVersion, PrintsSoftwareVersionAndPlatform) {
    ::testing::internal::CaptureStdout();
    print_vorn_version("vorn_mc-2023.3.0-h725|GCC");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "  Software: vorn_mc\n  Version : 2023.3.0\n  Platform: h725\n");
}

struct filter_case_t {
    std::string version, filter;
    bool matches;
};

TEST(VersionMatchesFilter, ComparesTheFirstThreeNumbers) {
    const std::vector<filter_case_t> cases{
        {"1.2.3", "", true},        {"1.2.3", "*", true},     {"1.2.3", ">=1.2", true},
        {"1.2", ">1.2.0", false},   {"1.10", ">1.9", true},   {"1.2.3.9", "<1.2.3.10", false},
        {"2.0", "1.0", false},      {"1.2", ">=1.2.3", true}, {"1.0.0", "==1.0.0", true},
        {"1.0.0", "= 1.0.0", true}, {"1.0.0", "<=1.0", true}, {"1.0.1", "<1.0.2", true},
        {"1.0.2", "<1.0.2", false}, {"2.0", ">1.5", true},    {"0.9", ">=1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(version_matches_filter(c.version, c.filter), c.matches) << c.version << " " << c.filter;
}

// Each refusal raises instead of returning false, so a mistyped filter is not taken for one that
// matches nothing. The message says whether the version or the filter held the bad part.
TEST(VersionMatchesFilter, RefusesOperandsComparatorsAndPartsItCannotRead) {
    EXPECT_EQ(message_of([] { version_matches_filter("r1.0", ">1"); }),
              "r1.0: version argument should have no operand: r");
    EXPECT_EQ(message_of([] { version_matches_filter("1.0", "!=1.0"); }), "bad comparator: !=");
    EXPECT_EQ(message_of([] { version_matches_filter("1.0", "=>1.0"); }), "bad comparator: =>");
    // A part that is no integer names itself and the text it belongs to.
    EXPECT_EQ(message_of([] { version_matches_filter("1.2a", "1.2"); }), "invalid integer: 2a in the version 1.2a");
    EXPECT_EQ(message_of([] { version_matches_filter("1.x", "1.0"); }), "invalid integer: x in the version 1.x");
    EXPECT_EQ(message_of([] { version_matches_filter("1.0.0", ">1.0.a"); }), "invalid integer: a in the filter >1.0.a");
    // Digits alone that do not fit get the range note, which a text such as "2a" does not. The
    // 20-digit number in the next check exceeds even 64 bits and is reported in the same way.
    EXPECT_EQ(message_of([] { version_matches_filter("1.0", "9999999999"); }),
              "invalid integer: 9999999999 (beyond the 32-bit range) in the filter 9999999999");
    EXPECT_EQ(message_of([] { version_matches_filter("99999999999999999999", "1"); }),
              "invalid integer: 99999999999999999999 (beyond the 32-bit range) in the version 99999999999999999999");
}

// A name without ".update" goes into no list. A wrong type or platform is listed as type-platform,
// a wrong version by its number alone. The device's "stm32h725" matches "h725" in a name, and
// "#force" selects a name without its having to be a label, with the suffix removed.
TEST(CategorizeBinary, SortsEachNameIntoItsList) {
    struct name_case_t {
        std::string name;
        strings selected, other_versions, other_hardware;
    };
    const std::vector<name_case_t> cases{
        {"a.up", {}, {}, {}},
        {"readme.txt", {}, {}, {}},
        {"vorn_mc-1.1.0-h725.update", {"vorn_mc-1.1.0-h725.update"}, {}, {}},
        {"vorn_mc-1.1.0-h725.update.bak", {"vorn_mc-1.1.0-h725.update.bak"}, {}, {}},
        {"vorn_mc-0.9.0-h725.update", {}, {"0.9.0"}, {}},
        {"vorn_gw-1.1.0-h725.update", {}, {}, {"vorn_gw-h725"}},
        {"vorn_mc-1.1.0-g474.update", {}, {}, {"vorn_mc-g474"}},
        {"anything#force", {"anything"}, {}, {}},
    };
    // The lists start empty for each name, because categorize_binary fills lists that its caller
    // owns.
    for (const auto& c : cases) {
        strings selected, other_versions, other_hardware;
        categorize_binary("vorn_mc", ">1.0.0", "stm32h725", c.name, selected, other_versions, other_hardware);
        EXPECT_EQ(selected, c.selected) << c.name;
        EXPECT_EQ(other_versions, c.other_versions) << c.name;
        EXPECT_EQ(other_hardware, c.other_hardware) << c.name;
    }
}

// Gives each test a folder of its own holding packages 1.0.0 and 1.1.0 for one device type and
// platform.
class SelectBinaries : public ::testing::Test {
protected:
    // The test's name is part of the path, so tests of this fixture running at the same time do
    // not share files.
    std::filesystem::path folder =
        std::filesystem::path(::testing::TempDir()) / ::testing::UnitTest::GetInstance()->current_test_info()->name();

    void SetUp() override {
        // Clears what an aborted earlier run may have left, which would otherwise join the
        // selection.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        add("vorn_mc-1.0.0-h725.update");
        add("vorn_mc-1.1.0-h725.update");
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    // The content is no valid package: these tests expect the selection to go by name.
    void add(const std::string& name) { std::ofstream(folder / name) << "x"; }

    strings select(const std::string& device, const std::string& filter, bool explain = false) {
        return select_binaries(device, filter, folder.string(), explain);
    }
};

// An empty filter means newer than the device: at 1.0.0 it picks 1.1.0, at 1.1.0 nothing. "*" and
// "==1.0.0" also offer the version already installed. The lists are compared in order, and
// directory iteration promises none, so the expected ascending order has to come from
// select_binaries.
TEST_F(SelectBinaries, PicksPackagesByFilterAndDevice) {
    struct select_case_t {
        std::string device, filter;
        strings selected;
    };
    const std::vector<select_case_t> cases{
        {"vorn_mc-1.0.0-h725|gcc", "", {"vorn_mc-1.1.0-h725.update"}},
        {"vorn_mc-1.0.0-h725", "*", {"vorn_mc-1.0.0-h725.update", "vorn_mc-1.1.0-h725.update"}},
        {"vorn_mc-1.0.0-h725", "==1.0.0", {"vorn_mc-1.0.0-h725.update"}},
        {"vorn_mc-1.0.0-stm32h725", "", {"vorn_mc-1.1.0-h725.update"}},
        {"vorn_mc-1.1.0-h725", "", {}},
        {"vorn_gw-1.0.0-h725", "*", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(select(c.device, c.filter), c.selected) << c.device << " " << c.filter;
}

// The reasons exclude one another: no package for the hardware, none newer than the device, none
// that meets a given filter, or no package at all. The versions found are listed only when the
// caller gave a filter.
TEST_F(SelectBinaries, ExplainsWhyNothingWasSelected) {
    struct explain_case_t {
        std::string device, filter;
        bool empty_folder;
        std::string printed;
    };
    const std::vector<explain_case_t> cases{
        {"vorn_mc-1.0.0-g474", "", false,
         "there is no bundled update matching your hardware (vorn_mc - g474)\n"
         "there are updates for:\n   vorn_mc-h725\n"},
        {"vorn_mc-1.1.0-h725", "", false, "Software is already at the latest available version\n"},
        {"vorn_mc-1.1.0-h725", ">=2", false,
         "there is no update matching the specified version (>=2)\nversions found:\n   1.0.0\n   1.1.0\n"},
        {"vorn_mc-1.1.0-h725", "", true, "no .update file available at " + folder.string() + "\n"},
    };
    for (const auto& c : cases) {
        // This removes the packages for good, so the case with an empty folder has to stay last.
        if (c.empty_folder) std::filesystem::remove_all(folder);
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(select(c.device, c.filter, true).empty());
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed) << c.device << " " << c.filter;
    }
}

// One bad name fails the whole selection, even with the filter "*", rather than being skipped.
TEST_F(SelectBinaries, AMalformedPackageNameInTheFolderRaisesNamingTheFile) {
    add("notes.update");
    EXPECT_EQ(message_of([&] { select("vorn_mc-1.0.0-h725", "*"); }), "notes.update: bad version format: notes");
    // The first bad file has to go, or its error could be raised in place of the one expected
    // next.
    std::filesystem::remove(folder / "notes.update");
    add("vorn_mc-1.0.99999999999-h725.update");
    EXPECT_EQ(message_of([&] { select("vorn_mc-1.0.0-h725", ""); }),
              "vorn_mc-1.0.99999999999-h725.update: invalid integer: 99999999999 (beyond the 32-bit range) in the "
              "version 1.0.99999999999");
}

// The folder and the dangling link carry newer versions than the device and would be selected by
// name alone. A link to a regular file counts as one and is returned under the link's own name,
// here as 1.7.0.
TEST_F(SelectBinaries, OnlyRegularFilesArePackages) {
    std::filesystem::create_directory(folder / "vorn_mc-1.5.0-h725.update");
    std::filesystem::create_symlink(folder / "gone", folder / "vorn_mc-1.6.0-h725.update");
    std::filesystem::create_symlink(folder / "vorn_mc-1.1.0-h725.update", folder / "vorn_mc-1.7.0-h725.update");
    EXPECT_EQ(select("vorn_mc-1.0.0-h725", ""), (strings{"vorn_mc-1.1.0-h725.update", "vorn_mc-1.7.0-h725.update"}));
}

}  // namespace

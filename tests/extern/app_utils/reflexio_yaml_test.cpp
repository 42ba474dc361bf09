// YAML-subset text of reflected records: the writer, the reader and its
// errors, nested records and the thread-local nesting depth.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "reflexio_test_records.hpp"

namespace {

using namespace reflexio_test;

// Joins count zeros with a comma and a space, so zeros(3) gives "0, 0, 0" and zeros(0) an empty
// text. Zero-filled arrays appear like this between the brackets of name and table.
std::string zeros(int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += i == 0 ? "0" : ", 0";
    return text;
}

std::string yaml_of(const auto& record) {
    using record_t = std::remove_cvref_t<decltype(record)>;
    return reflexio::to_string(reflexio::reflexio_view<const record_t>(record));
}

// The whole text of what a read raised ("ok" when nothing), so that nested
// messages can be checked as a whole.
std::string read(auto& record, const std::string& text, int lines_before = 0,
                 const std::bitset<std::remove_cvref_t<decltype(record)>::reflexio_base_member_count>& mask = {}) {
    std::istringstream in(text);
    try {
        // A set bit in mask makes the reader ignore that member's value, and lines_before is added
        // to the line numbers in messages. What was read before an error stays in record.
        reflexio::from_yaml(record, in, mask, lines_before);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "ok";
}

// scratch has no line here because a FIELD entry carries no descriptor. name is an array of
// characters but is written as numbers, and the space after "inner:" belongs to the expected text.
const std::string outer_default_text =
    "node: 7\n"
    "mode: ENCODER\n"
    "inner: \n"
    "  gain: 0.5\n"
    "  limit: 2 A\n"
    "  enabled: true\n"
    "name: [" +
    zeros(32) +
    "]\n"
    "offset: -5\n"
    "fault: NoFault\n"
    "angle: 0 deg\n"
    "table: [" +
    zeros(15) +
    "]\n"
    "count: 1000\n"
    "big: 4000000000\n"
    "duty: 0.95 duty\n"
    "temp: 80 degC\n"
    "control: None\n";

TEST(ReflexioYaml, WriterPutsOneLinePerMemberAndIndentsNestedRecords) {
    EXPECT_EQ(yaml_of(outer_t{}), outer_default_text);
    std::string indented;
    std::istringstream lines(outer_default_text);
    // getline removes the newline, so it is put back after the two added spaces; the members of
    // inner, already at two, end up at four.
    for (std::string line; std::getline(lines, line);)
        indented += "  " + line + "\n";
    EXPECT_EQ(yaml_of(holder_t{}), "outer: \n" + indented + "after: 1\n");
    // A standalone write of a record usually nested is top-level text.
    EXPECT_EQ(yaml_of(inner_t{}), "gain: 0.5\nlimit: 2 A\nenabled: true\n");
    // -1 is the depth when no write is running; a write that left it higher would indent the next
    // one on this thread.
    EXPECT_EQ(yaml_utils::_indent_depth, -1);
}

TEST(ReflexioYaml, ViewsLeaveMaskedMembersOut) {
    const inner_t record;
    using view_t = reflexio::reflexio_view<const inner_t>;
    // A bitset text puts the highest bit first: "010" sets bit 1, which is limit, the second
    // member. A set bit leaves the member out.
    EXPECT_EQ(reflexio::to_string(view_t(record, std::bitset<3>("010"))), "gain: 0.5\nenabled: true\n");
    EXPECT_EQ(reflexio::to_string(view_t(record, std::bitset<3>("111"))), "");
    EXPECT_EQ(reflexio::to_string(view_t(record)), "gain: 0.5\nlimit: 2 A\nenabled: true\n");
}

TEST(ReflexioYaml, WhatIsWrittenReadsBack) {
    holder_t record;
    record.outer.node = 42;
    record.outer.mode = vorn::sensor_mode_t::HFI_START;
    record.outer.inner.gain = 0.05f;
    record.outer.inner.limit = ampere_t(-0.3f);
    record.outer.name = {'a', static_cast<char>(0xE9)};
    record.outer.offset = -32768;
    record.outer.angle = byte_degree_t(degree_t(89.28f));
    record.outer.table[3] = 200;
    record.outer.big = 4294967295u;
    record.outer.duty = dutycycle_t(0.005f);
    record.after = 3.14159274f;
    const std::string text = yaml_of(record);
    holder_t back;
    back.outer.inner.enabled = false;
    EXPECT_EQ(read(back, text), "ok");
    back.outer.inner.enabled = true;
    EXPECT_TRUE(back == record) << text << "\n---\n" << back.differences(record);
}

TEST(ReflexioYaml, AFilesStreamKeepsTheDigitsTheUsualTextDrops) {
    holder_t record;
    // The usual text shortens this to 0.10000002, which lies nearer to the next float below (about
    // 0.1000000164) than to this one (about 0.1000000238), so reading it back would change the
    // value.
    record.outer.inner.gain = 0.100000024f;        // nine significant digits
    record.outer.inner.limit = ampere_t(1.0e-7f);  // below six decimals
    record.outer.temp = celsius_t(-0.0000123f);
    record.outer.duty = dutycycle_t(NAN);
    record.after = 0.05f;  // its usual text reads back exactly
    const std::string usual = yaml_of(record);
    EXPECT_NE(usual.find("    gain: 0.10000002\n    limit: 0 A\n"), std::string::npos) << usual;
    EXPECT_NE(usual.find("  temp: -0.000012 degC\n"), std::string::npos) << usual;

    std::ostringstream file;
    // The setting belongs to this stream, so the longer digits appear just in what is written to
    // file.
    yaml_utils::keep_exact_numbers(file);
    reflexio::to_yaml(reflexio::reflexio_view<const holder_t>(record), file);
    const std::string exact = file.str();
    EXPECT_NE(exact.find("    gain: 0.100000024\n"), std::string::npos) << exact;
    EXPECT_NE(exact.find("    limit: 0.0000001 A\n"), std::string::npos) << exact;
    EXPECT_NE(exact.find("  temp: -0.0000123 degC\n"), std::string::npos) << exact;
    EXPECT_NE(exact.find("  duty: nan duty\n"), std::string::npos) << exact;
    EXPECT_NE(exact.find("after: 0.050000001\n"), std::string::npos) << exact;

    holder_t back;
    EXPECT_EQ(read(back, exact), "ok");
    // Members are compared one by one and exactly: duty is NaN, which equals nothing, so a
    // comparison of whole records would fail.
    EXPECT_EQ(back.outer.inner.gain, record.outer.inner.gain);
    EXPECT_EQ(back.outer.inner.limit(), record.outer.inner.limit());
    EXPECT_EQ(back.outer.temp(), record.outer.temp());
    EXPECT_TRUE(std::isnan(back.outer.duty()));
    // The record's own text, which messages and Python show, is untouched.
    EXPECT_EQ(yaml_of(record), usual);
}

// One text to read into a default inner_t, with the outcome and the values gain and limit must
// have afterwards; 0.5 and 2 are the defaults of members that were not set.
struct read_case {
    std::string text;
    std::string result;  // "ok", or a part of the message raised
    float gain;
    float limit;
};

TEST(ReflexioYaml, ReaderTakesLinesCommentsAndMarkers) {
    // A name given twice keeps the last value, and a value may stand on the line after its name.
    // "---" is skipped at the start but ends the reading later on, and "..." ends it even on the
    // first line, so members after them keep their defaults. Deeper indentation alone does not
    // start a new record.
    const read_case cases[] = {
        {"", "ok", 0.5f, 2.0f},
        {"# a comment\n   # an indented comment\n", "ok", 0.5f, 2.0f},
        {"gain: 0.25\n", "ok", 0.25f, 2.0f},
        {"limit: 3 A\ngain: 0.25", "ok", 0.25f, 3.0f},
        {"gain: 0.1\ngain: 0.2\n", "ok", 0.2f, 2.0f},
        {"gain: 0.25 # tuned\n", "ok", 0.25f, 2.0f},
        {"gain:\n0.75\nlimit: 1 A\n", "ok", 0.75f, 1.0f},
        {"---\ngain: 0.25\n", "ok", 0.25f, 2.0f},
        {" ---\ngain: 0.25\n", "ok", 0.25f, 2.0f},
        {"gain: 0.25\n---\nlimit: 1 A\n", "ok", 0.25f, 2.0f},
        {"...\ngain: 0.25\n", "ok", 0.5f, 2.0f},
        {"gain: 0.25\n...\nlimit: 1 A\n", "ok", 0.25f, 2.0f},
        {"gain: 0.25\n  limit: 1 A\n", "ok", 0.25f, 1.0f},
    };
    for (const auto& c : cases) {
        inner_t record;
        EXPECT_EQ(read(record, c.text), c.result) << c.text;
        EXPECT_EQ(record.gain, c.gain) << c.text;
        EXPECT_EQ(record.limit(), c.limit) << c.text;
    }
}

TEST(ReflexioYaml, ReaderErrorsNameTheLineAndKeepWhatWasRead) {
    const read_case cases[] = {
        {"gain: 0.25\n\n", "\n unexpected empty line found at line 2", 0.25f, 2.0f},
        {"gain: 0.25\n   \nlimit: 1 A\n", "\n unexpected empty line found at line 2", 0.25f, 2.0f},
        {"  ---\ngain: 0.25\n", "from_yaml():\n", 0.5f, 2.0f},
        {"gain 0.25\n", "\n cannot parse a 'name: value' pair at line 1: gain 0.25", 0.5f, 2.0f},
        {"gainx: 1\n", "\n unrecognized member name gainx at line 1: gainx: 1", 0.5f, 2.0f},
        {"gain : 1\n", "\n unrecognized member name gain at line 1: gain : 1", 0.5f, 2.0f},
        {"Gain: 1\n", "\n unrecognized member name Gain at line 1: Gain: 1", 0.5f, 2.0f},
        {"gain: 0.25\nlimit: 1.5 mA\n", "\n Failed parsing line 2: limit: 1.5 mA", 0.25f, 2.0f},
        {"gain: 0.25\nlimit: 1.5 mA\n", "failed converting to yaml:  1.5 mA", 0.25f, 2.0f},
        {"gain: 1.5x\n", "\n Failed parsing line 1: gain: 1.5x", 0.5f, 2.0f},
        {"gain: abc\n", "\n Failed parsing line 1: gain: abc stof", 0.5f, 2.0f},
        {"gain:", "\n error found: stof\nwhen parsing gain at line 1", 0.5f, 2.0f},
    };
    for (const auto& c : cases) {
        inner_t record;
        const std::string result = read(record, c.text);
        EXPECT_NE(result.find(c.result), std::string::npos) << c.text << "\n=> " << result;
        EXPECT_EQ(record.gain, c.gain) << c.text;
        EXPECT_EQ(record.limit(), c.limit) << c.text;
    }
    inner_t record;
    EXPECT_NE(read(record, "gain: 1\nwrong: 1\n", 10).find("at line 12"), std::string::npos);
}

TEST(ReflexioYaml, MaskedLinesAreReadAndIgnored) {
    inner_t record;
    // "001" sets bit 0, so the line for gain is accepted but its value dropped, and 0.5 stays.
    EXPECT_EQ(read(record, "gain: 0.9\nlimit: 3 A\n", 0, std::bitset<3>("001")), "ok");
    EXPECT_EQ(record.gain, 0.5f);
    EXPECT_EQ(record.limit(), 3.0f);
    EXPECT_NE(read(record, "bad: 1\n", 0, std::bitset<3>("001")).find("unrecognized member name bad"),
              std::string::npos);
}

TEST(ReflexioYaml, NestedRecordsEndAtALessIndentedLine) {
    struct Case {
        std::string text;
        std::string result;
        float gain;
        int node;
    };
    const Case cases[] = {
        {"inner:\n  gain: 0.1\n  limit: 4 A\nnode: 3\n", "ok", 0.1f, 3},
        {"inner: \n  gain: 0.1\n", "ok", 0.1f, 7},
        {"node: 3\ninner:\n  gain: 0.1\nnode: 4", "ok", 0.1f, 4},
        {"inner:\n  # comment\n  gain: 0.1\n# outer comment\n      limit: 4 A\nnode: 3\n", "ok", 0.1f, 3},
        {"inner:\n    gain: 0.1\n  limit: 4 A\nnode: 3\n", "unrecognized member name limit", 0.1f, 7},
        {"inner:\n  gain: 0.1\n  ---\nnode: 3\n", "ok", 0.1f, 3},
        {"inner:\n  gain: 0.1\nnode: 3", "ok", 0.1f, 3},
        {"inner:\n  gainx: 1\n", "\n error found: ", 0.5f, 7},
        {"inner:\n  gainx: 1\n", "\n unrecognized member name gainx at line 1:   gainx: 1", 0.5f, 7},
        {"node: 1\ninner:\n  gainx: 1\n", "\nwhen parsing inner at line 2", 0.5f, 1},
    };
    for (const auto& c : cases) {
        outer_t record;
        const std::string result = read(record, c.text);
        EXPECT_NE(result.find(c.result), std::string::npos) << c.text << "\n=> " << result;
        EXPECT_EQ(record.inner.gain, c.gain) << c.text;
        EXPECT_EQ(record.node, c.node) << c.text;
    }
    // Two levels deep, then a member of the outermost record.
    holder_t holder;
    EXPECT_EQ(read(holder, "outer:\n  inner:\n    gain: 0.1\n  node: 2\nafter: 5\n"), "ok");
    EXPECT_EQ(holder.outer.inner.gain, 0.1f);
    EXPECT_EQ(holder.outer.node, 2);
    EXPECT_EQ(holder.after, 5.0f);
}

TEST(ReflexioYaml, NestingDepthIsPerThread) {
    // A write in progress on this thread indents one level deeper; another
    // thread starts at the top.
    yaml_utils::_indent_depth = 0;
    std::string other_thread;
    // join comes before other_thread is read, so the two threads do not touch it at once.
    std::thread([&] { other_thread = yaml_of(inner_t{}); }).join();
    std::ostringstream this_thread;
    reflexio::to_yaml(reflexio::reflexio_view<const inner_t>(inner_t{}), this_thread);
    // Put back before the checks, so that later writes on this thread start at the top level
    // again.
    yaml_utils::_indent_depth = -1;
    EXPECT_EQ(other_thread, "gain: 0.5\nlimit: 2 A\nenabled: true\n");
    // Nested text begins with a newline, which ends the parent's "name: " line, and has none at
    // its end.
    EXPECT_EQ(this_thread.str(), "\n  gain: 0.5\n  limit: 2 A\n  enabled: true");
}

}  // namespace

// Reflected records: declaration, member kinds, comparison, binary form and
// masked form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "reflexio_test_records.hpp"

namespace {

using namespace reflexio_test;
using reflexio::member_descriptor_t;

// The lists are constant data, ready before any code runs.
constinit const member_descriptor_t* const first_outer_member = outer_t::s_member_var_register[0];

// An unknown name raises with the name in the message, so a misspelt case is reported as such
// instead of dereferencing null. The reference leads to the record type's constant list, so tables
// of cases may hold it.
const member_descriptor_t& member(std::string_view name) {
    const member_descriptor_t* found = reflexio::find_member(outer_t::s_member_var_register, name);
    if (found == nullptr) throw std::runtime_error("no member " + std::string(name));
    return *found;
}

// The message of an app_utils::Exception, "ok" when nothing was raised.
std::string outcome(const std::function<void()>& f) {
    try {
        f();
    } catch (const app_utils::Exception& e) {
        return std::string(app_utils::stripTrace(e.what()));
    }
    return "ok";
}

// The separator stands before each element but the first, so zeros(3) is "0, 0, 0" and fits inside
// brackets or after a comma. A count of 0 gives an empty text.
std::string zeros(int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += i == 0 ? "0" : ", 0";
    return text;
}

TEST(ReflexioRecord, MembersInDeclarationOrderWithOffsetsKindsAndDefaults) {
    struct Case {
        std::string_view name;
        std::size_t offset;
        std::size_t serial_size;
        std::string_view type_name;
        std::string default_text;
    };
    // The offset is the place in memory and serial_size the length on the wire. The two are
    // independent: inner takes 4 + 4 + 1 = 9 bytes whatever padding the struct has.
    const Case cases[] = {
        {"node", offsetof(outer_t, node), 1, "uint8_t", "7"},
        {"mode", offsetof(outer_t, mode), 1, "EnumType", "ENCODER"},
        {"inner", offsetof(outer_t, inner), 9, "inner_t", "gain: 0.5\nlimit: 2 A\nenabled: true\n"},
        {"name", offsetof(outer_t, name), 32, "std::array<char, 32>", ""},
        {"offset", offsetof(outer_t, offset), 2, "int16_t", "-5"},
        {"fault", offsetof(outer_t, fault), 1, "EnumType", "NoFault"},
        {"angle", offsetof(outer_t, angle), 1, "byte_degree_t", "0 deg"},
        {"table", offsetof(outer_t, table), 15, "std::array<uint8_t, 15>", "[" + zeros(15) + "]"},
        {"count", offsetof(outer_t, count), 2, "uint16_t", "1000"},
        {"big", offsetof(outer_t, big), 4, "uint32_t", "4000000000"},
        {"duty", offsetof(outer_t, duty), 4, "unit<units::dutycycle_dim::dutycycles_, float, units::linear_scale>",
         "0.95 duty"},
        {"temp", offsetof(outer_t, temp), 4, "unit<units::temperature::celsius_, float, units::linear_scale>",
         "80 degC"},
        {"control", offsetof(outer_t, control), 1, "EnumType", "None"},
    };
    // This must come before the loop, which indexes both lists with one counter. A member added to
    // outer_t without a row here stops the test at this point.
    ASSERT_EQ(std::size(cases), outer_t::s_member_var_register.size());
    const outer_t record;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const member_descriptor_t& m = *outer_t::s_member_var_register[i];
        EXPECT_EQ(m.name, cases[i].name);
        EXPECT_EQ(m.member_offset(), cases[i].offset) << m.name;
        EXPECT_EQ(m.get_value_void_ptr(&record), reinterpret_cast<const std::byte*>(&record) + cases[i].offset);
        EXPECT_EQ(m.serial_size(), cases[i].serial_size) << m.name;
        EXPECT_EQ(m.type_name(), cases[i].type_name) << m.name;
        EXPECT_EQ(m.default_as_string(), cases[i].default_text) << m.name;
        // A fresh record must print the same text as the descriptor's default, which ties the
        // member initialisers to the defaults in the list.
        EXPECT_EQ(m.value_as_string(&record), cases[i].default_text) << m.name;
        EXPECT_TRUE(m.is_default(&record)) << m.name;
    }
    EXPECT_EQ(first_outer_member->name, "node");
    EXPECT_EQ(outer_t{}.scratch, 99u);
    EXPECT_EQ(reflexio::member_index(outer_t::s_member_var_register, "count"), 8u);
    // A name that is not found gives the number of members, 13, one past the last valid index, so
    // a caller has to compare before indexing with the result.
    EXPECT_EQ(reflexio::member_index(outer_t::s_member_var_register, "nothing"), 13u);
    EXPECT_EQ(member("mode").doc, "angle source");
}

TEST(ReflexioRecord, LimitsAreConstantsOrNull) {
    struct Case {
        const member_descriptor_t& m;
        bool has_min;
        bool has_max;
    };
    const Case cases[] = {
        {member("node"), true, true}, {member("count"), true, true},   {member("big"), false, false},
        {member("duty"), true, true}, {member("inner"), false, false}, {member("mode"), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.m.get_min_value_void_ptr() != nullptr, c.has_min) << c.m.name;
        EXPECT_EQ(c.m.get_max_value_void_ptr() != nullptr, c.has_max) << c.m.name;
    }
    // The void pointer carries no type, so the cast must name the member's own: uint8_t for node
    // but uint16_t for count. A wider type would read past the constant.
    EXPECT_EQ(*static_cast<const std::uint8_t*>(member("node").get_min_value_void_ptr()), 1);
    EXPECT_EQ(*static_cast<const std::uint8_t*>(member("node").get_max_value_void_ptr()), 127);
    EXPECT_EQ(*static_cast<const std::uint16_t*>(member("count").get_min_value_void_ptr()), 0);
    EXPECT_EQ((*static_cast<const dutycycle_t*>(member("duty").get_max_value_void_ptr()))(), 1.0f);
    // Limits are metadata: nothing refuses a value beyond them.
    outer_t record;
    // 200 is above the maximum of 127 but fits uint8_t, and fitting the type is what conversion
    // checks.
    member("node").set_value_from_string(&record, "200");
    EXPECT_EQ(record.node, 200);
}

TEST(ReflexioRecord, TypeCodesAndValueNames) {
    const auto& gain = *inner_t::s_member_var_register[0];
    const auto& reading = *nan_record_t::s_member_var_register[0];
    // gain and reading sit in different records, yet both are float: the code depends on the
    // member's type and not on its record or name.
    EXPECT_EQ(gain.type_code(), reading.type_code());
    EXPECT_NE(gain.type_code(), member("node").type_code());
    EXPECT_EQ(gain.get_values_list_void_ptr(), nullptr);
    // A member without named values returns null, as gain does. For an enum the pointer leads to
    // an accessor that is called to get the names, and it has to be cast back to exactly that
    // type.
    const auto* accessor = static_cast<const reflexio::enum_names_accessor*>(member("mode").get_values_list_void_ptr());
    ASSERT_NE(accessor, nullptr);
    const auto names = (*accessor)();
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0], "SENSORLESS");
    EXPECT_EQ(names[3], "HFI_START");
}

TEST(ReflexioRecord, TextSetsTheMemberAndReadsBackTheSame) {
    struct Case {
        std::string_view member;
        std::string text;
        std::string as_string;
        std::string yaml;
    };
    // A qualifier before an enum name is dropped, whether it ends in '.' or '::' and even when
    // repeated. name displays as "abc" but goes to YAML as 32 numbers, the form its reader takes.
    // Empty text sets angle to 0 deg. The lines for inner may come in another order, and limit,
    // which is not named, still reads 2 A.
    const Case cases[] = {
        {"node", "65", "65", "65"},
        {"mode", "sensor_mode_t.HFI", "HFI", "HFI"},
        {"mode", "sensor_mode_t::sensor_mode_t.HFI_START", "HFI_START", "HFI_START"},
        {"name", "97, 98, 99," + zeros(29), "abc", "[97, 98, 99, " + zeros(29) + "]"},
        {"offset", "-300", "-300", "-300"},
        {"fault", "FaultType::Encoder", "Encoder", "Encoder"},
        {"angle", "180 deg", "180 deg", "180 deg"},
        {"angle", "", "0 deg", "0 deg"},
        {"table", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,255", "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255]",
         "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255]"},
        {"big", "4294967295", "4294967295", "4294967295"},
        {"duty", "1.5 duty", "1.5 duty", "1.5 duty"},
        {"temp", "-5 degC", "-5 degC", "-5 degC"},
        {"inner", "enabled: false\ngain: 0.25", "gain: 0.25\nlimit: 2 A\nenabled: false\n",
         "gain: 0.25\nlimit: 2 A\nenabled: false\n"},
        {"inner", "", "gain: 0.5\nlimit: 2 A\nenabled: true\n", "gain: 0.5\nlimit: 2 A\nenabled: true\n"},
    };
    for (const auto& c : cases) {
        outer_t record;
        const member_descriptor_t& m = member(c.member);
        m.set_value_from_string(&record, c.text);
        EXPECT_EQ(m.value_as_string(&record), c.as_string) << c.member << " <- " << c.text;
        std::ostringstream yaml;
        m.value_to_yaml(&record, yaml);
        EXPECT_EQ(yaml.str(), c.yaml) << c.member << " <- " << c.text;
        // The copy starts from defaults, so a match shows that the YAML text alone carried the
        // value.
        outer_t copy;  // what is written reads back
        m.set_value_from_string(&copy, yaml.str());
        EXPECT_FALSE(m.values_differ(&record, &copy)) << c.member;
    }
}

// A text that does not convert raises and leaves the member as it was.
TEST(ReflexioRecord, TextThatDoesNotConvertRaisesAndChangesNothing) {
    struct Case {
        std::string_view member;
        std::string text;
        std::string message;
    };
    // A unit needs exactly one space and its own symbol, and enum names are case sensitive. The
    // text displayed for an unknown enum value is not accepted as input. Integers are refused when
    // out of range or followed by other characters, and an array needs its full number of
    // elements.
    const Case cases[] = {
        {"duty", "0.5", "\n failed converting 0.5 to duty"},
        {"duty", "0.5  duty", "\n failed converting 0.5  duty to duty"},
        {"temp", "80 degF", "\n failed converting 80 degF to degC"},
        {"mode", "hfi", "\n failed converting hfi to sensor_mode_t"},
        {"mode", "sensor_mode_t::", "\n failed converting sensor_mode_t:: to sensor_mode_t"},
        {"mode", "<INVALID ENUM VALUE>", "\n failed converting <INVALID ENUM VALUE> to sensor_mode_t"},
        {"angle", "90", "\n failed converting 90 to byte_degree_t"},
        {"node", "300", "\n failed converting 300 to uint8_t"},
        {"count", "70000", "\n failed converting 70000 to uint16_t"},
        {"offset", "12x", "\n failed converting 12x to int16_t"},
        {"name", "abc", "\n name takes 32 elements, found 1"},
        {"table", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,256", "\n failed converting 256 to uint8_t"},
        {"inner", "gain 1", "\n cannot parse a 'name: value' pair at line 1: gain 1"},
    };
    for (const auto& c : cases) {
        outer_t record;
        const member_descriptor_t& m = member(c.member);
        EXPECT_EQ(outcome([&] { m.set_value_from_string(&record, c.text); }), c.message) << c.member;
        // For table this means that nothing is stored until the whole text has converted: fourteen
        // elements are good before 256 fails, and none of them may remain.
        EXPECT_TRUE(m.is_default(&record)) << c.member << " <- " << c.text;
    }
}

TEST(ReflexioRecord, EqualityFollowsEachKindsRule) {
    struct Case {
        float a, b;
        bool float_equal;  // IEEE
        bool unit_equal;   // within float epsilon, NaN and equal infinities differ
    };
    // The tolerance for units grows with the values. At 1 a gap of about 2.4e-7 is still equal and
    // 3.6e-7 is not; at 48 the gap may be about 1.1e-5, while 1.5e-5 is too much. Next to zero,
    // 1e-39, below the smallest normal float, counts as equal. Plain floats use exact comparison,
    // which tells all of these pairs apart.
    const Case cases[] = {
        {1.0f, 1.0f, true, true},         {0.0f, -0.0f, true, true},         {INFINITY, INFINITY, true, false},
        {NAN, NAN, false, false},         {1.0f, 1.0000002f, false, true},   {1.0f, 1.0000004f, false, false},
        {48.0f, 48.000011f, false, true}, {48.0f, 48.000015f, false, false}, {0.0f, 1e-39f, false, true},
    };
    const auto& gain = *inner_t::s_member_var_register[0];
    const auto& limit = *inner_t::s_member_var_register[1];
    for (const auto& c : cases) {
        inner_t x, y;
        x.gain = c.a;
        y.gain = c.b;
        x.limit = ampere_t(c.a);
        y.limit = ampere_t(c.b);
        EXPECT_EQ(!gain.values_differ(&x, &y), c.float_equal) << c.a << " vs " << c.b;
        EXPECT_EQ(!limit.values_differ(&x, &y), c.unit_equal) << c.a << " vs " << c.b;
        // enabled is the same in both records, so their equality comes down to gain and limit,
        // each under its own rule.
        EXPECT_EQ(x == y, c.float_equal && c.unit_equal) << c.a << " vs " << c.b;
    }
}

TEST(ReflexioRecord, NanIsNeverDefaultNorEqual) {
    nan_record_t record;
    const auto& reading = *nan_record_t::s_member_var_register[0];
    reading.set_to_default(&record);
    EXPECT_FALSE(reading.is_default(&record));
    EXPECT_TRUE(reading.values_differ(&record, &record));
    EXPECT_FALSE(record == record);
    EXPECT_TRUE(record != nan_record_t{});
    EXPECT_FALSE(reflexio::has_all_default_values(record));
    // The text of a bitset has bit 0 at its right end, so "01" sets bit 0 and leaves out reading.
    // With the NaN out of the comparison the rest is default.
    EXPECT_TRUE(reflexio::has_all_default_values(record, std::bitset<2>("01")));
    EXPECT_EQ(reflexio::non_default_values(record), std::vector<std::string_view>{"reading"});
    EXPECT_EQ(record.differences(record), "reading: nan vs nan\n");
    EXPECT_EQ(record.differences(record, std::bitset<2>("01")), "");
}

TEST(ReflexioRecord, TheFirstNonFiniteNumberIsFoundThroughNestedRecordsAndUnderTheMask) {
    holder_t record;
    EXPECT_FALSE(reflexio::find_non_finite_value(record).has_value());
    record.after = -INFINITY;
    record.outer.temp = celsius_t(INFINITY);
    record.outer.inner.limit = ampere_t(NAN);
    record.outer.angle = degree_t(NAN);  // its byte cannot carry it
    // The search follows declaration order and descends into nested records. outer stands before
    // after, and inner before temp, so of the four values set above the limit is reported, with
    // its path joined by dots.
    auto found = reflexio::find_non_finite_value(record);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->member, "outer.inner.limit");
    EXPECT_EQ(found->value, "nan A");
    found = reflexio::find_non_finite_value(record.outer.inner, std::bitset<3>("010"));
    EXPECT_FALSE(found.has_value());
    // The mask applies to the members of holder_t itself: bit 0 leaves out outer together with
    // everything nested in it.
    found = reflexio::find_non_finite_value(record, std::bitset<2>("01"));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->member, "after");
    record.outer.inner.limit = ampere_t(1.0f);
    // With limit finite again, temp comes next, although angle stands before it and still holds
    // NaN: the search passes over a member whose byte form cannot carry the value.
    EXPECT_EQ(reflexio::find_non_finite_value(record)->member, "outer.temp");
}

TEST(ReflexioRecord, DefaultsCopiesAndDifferences) {
    outer_t a, b;
    EXPECT_TRUE(a == b);
    EXPECT_EQ(a.differences(b), "");
    b.inner.gain = 0.25f;
    b.count = 7;
    EXPECT_FALSE(a == b);
    EXPECT_EQ(reflexio::non_default_values(b), (std::vector<std::string_view>{"inner", "count"}));
    // A nested record counts as one member and is printed whole on both sides, though just gain
    // differs. Its text ends with a newline, hence the line break before "vs" and the empty line
    // before count.
    EXPECT_EQ(a.differences(b),
              "inner: gain: 0.5\nlimit: 2 A\nenabled: true\n vs gain: 0.25\nlimit: 2 A\nenabled: true\n\n"
              "count: 1000 vs 7\n");
    EXPECT_EQ(a.differences(b, outer_t::make_vars_mask(&outer_t::count)), "count: 1000 vs 7\n");
    // The mask keeps just inner, so gain is taken over and count stays at 1000 although b holds 7.
    reflexio::copy_values(a, b, outer_t::make_vars_mask(&outer_t::inner));
    EXPECT_EQ(a.inner.gain, 0.25f);
    EXPECT_EQ(a.count, 1000);
    reflexio::set_to_defaults(b);
    EXPECT_TRUE(reflexio::has_all_default_values(b));
    EXPECT_EQ(reflexio::details::get_docstring(inner_t::s_member_var_register),
              "gain: loop gain\nlimit: current limit\nenabled: \n");
}

TEST(ReflexioRecord, MakeVarsMaskLeavesOutEveryOtherMember) {
    // A set bit means left out, so naming count sets 13 - 1 = 12 bits and clears bit 8. Naming no
    // member sets every bit, which selects nothing rather than everything.
    const auto mask = outer_t::make_vars_mask(&outer_t::count);
    EXPECT_EQ(mask.count(), 12u);
    EXPECT_FALSE(mask.test(8));
    const auto two = outer_t::make_vars_mask(&outer_t::node, &outer_t::control);
    EXPECT_EQ(two.count(), 11u);
    EXPECT_FALSE(two.test(0));
    EXPECT_FALSE(two.test(12));
    EXPECT_TRUE(outer_t::make_vars_mask().all());
}

TEST(ReflexioRecord, RecordsAndUnitsPrintThroughTheMessageBuilder) {
    EXPECT_EQ(app_utils::make_string("limit", ampere_t(1.5f)), "limit 1.5 A");
    // Printing uses the degrees held in memory; the byte form would turn 90 into 89.28.
    EXPECT_EQ(app_utils::make_string("angle", byte_degree_t(degree_t(90.0f))), "angle 90 deg");
    EXPECT_EQ(app_utils::make_string(inner_t{}), "gain: 0.5\nlimit: 2 A\nenabled: true\n");
}

TEST(ReflexioRecord, PythonOperationsNeedTheBindingLayer) {
    inner_t record;
    const auto& gain = *inner_t::s_member_var_register[0];
    // This has to run while the table for float is still empty, before the hooks below are filled
    // in.
    EXPECT_EQ(outcome([&] { gain.define_python_property(nullptr, nullptr); }),
              "\n member gain of type float has no Python binding in this build");
    // The binding layer fills the table of a member type; calls then reach it.
    static int calls = 0;
    // The table belongs to the type float and not to gain, so what is set here reaches each float
    // member in the process.
    auto& hooks = reflexio::python::member_hooks_v<float>;
    hooks.define_property = [](const member_descriptor_t&, reflexio::python::object, reflexio::python::object) {
        ++calls;
    };
    hooks.to_python = [](const member_descriptor_t&, const void*, reflexio::python::return_value_policy) {
        return reflexio::python::object{};
    };
    hooks.from_python = [](const member_descriptor_t&, void*, reflexio::python::object) { ++calls; };
    hooks.add_dtype_field = [](const member_descriptor_t&, reflexio::python::dtype_fields&) { return true; };
    gain.define_python_property(nullptr, nullptr);
    gain.value_from_python(&record, nullptr);
    EXPECT_EQ(calls, 2);
    // The table outlives the test, so it is emptied again. Otherwise the lambdas would stay in
    // place, and the check for a missing binding would fail if this test ran again.
    hooks = {};
    // The binding layer reaches every member type of a record statically.
    std::vector<std::size_t> codes;
    // The types are visited in list order, and a descriptor's type_code is the typeid hash of its
    // member type, so both sides can be compared index by index.
    reflexio::for_each_member_type<inner_t>([&]<class T>() { codes.push_back(typeid(T).hash_code()); });
    ASSERT_EQ(codes.size(), 3u);
    for (std::size_t i = 0; i < codes.size(); ++i)
        EXPECT_EQ(codes[i], inner_t::s_member_var_register[i]->type_code());
}

}  // namespace

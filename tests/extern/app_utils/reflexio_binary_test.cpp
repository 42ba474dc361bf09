// Binary form of reflected records: layout, reading errors, member kinds on
// the wire, byte angles, masks and the masked form.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "comm/records/vorn_mc_conf.hpp"
#include "reflexio_test_records.hpp"
#include "tests/support/helpers.hpp"

namespace {

using namespace reflexio_test;

using bytes_t = std::vector<std::byte>;
using vorn::testing::bytes_of;

int at(const bytes_t& bytes, std::size_t i) { return std::to_integer<int>(bytes[i]); }

// The buffer is exactly binary_size long and the writer must report that same length, so each use
// also checks that computed and written size agree.
bytes_t to_bytes(const outer_t& record) {
    bytes_t out(reflexio::binary_size<outer_t>());
    EXPECT_EQ(reflexio::to_bytes(out, record), out.size());
    return out;
}

// The scratch buffer of 200 bytes has room for a whole outer_t of 77. A view with a longer form
// would raise the writer's size error, so enlarge the buffer before passing a wider one.
template <class View>
bytes_t masked_bytes(const View& view) {
    bytes_t out(200);
    out.resize(reflexio::to_bytes(std::span<std::byte>(out), view));
    return out;
}

// The text and type of the exception a call raised, "ok" when none.
std::string outcome(const std::function<void()>& f) {
    // The specific handlers must stay first: handlers are tried in order, and a general one ahead
    // of them would take a derived exception and lose the prefix that tells partial from corrupted
    // input.
    try {
        f();
    } catch (const reflexio::PartialDeserializationException& e) {
        return "partial:" + std::string(app_utils::stripTrace(e.what()));
    } catch (const reflexio::CorruptedDeserializationException& e) {
        return "corrupted:" + std::string(app_utils::stripTrace(e.what()));
    } catch (const app_utils::Exception& e) {
        return std::string(app_utils::stripTrace(e.what()));
    }
    return "ok";
}

TEST(ReflexioBinary, MembersArePackedLittleEndianInListOrder) {
    outer_t record;
    record.inner.gain = 0.5f;
    record.name[0] = 'x';
    const bytes_t b = to_bytes(record);
    // The serial sizes add up without padding: 1 + 1 + 9 + 32 + 2 + 1 + 1 + 15 + 2 + 4 + 4 + 4 + 1
    // = 77.
    ASSERT_EQ(b.size(), 77u);
    struct Case {
        std::size_t position;
        int byte;
    };
    // Low bytes come first: -5 is 0xFFFB and travels as FB FF, 4000000000 is 0xEE6B2800 and
    // travels as 00 28 6B EE.
    const Case cases[] = {
        {0, 7},                                          // node
        {1, 1},                                          // mode ENCODER, one byte
        {2, 0x00},  {3, 0x00},  {4, 0x00},  {5, 0x3F},   // inner.gain 0.5f
        {6, 0x00},  {9, 0x40},                           // inner.limit 2 A
        {10, 1},                                         // inner.enabled
        {11, 'x'},  {12, 0},    {42, 0},                 // name, 32 bytes
        {43, 0xFB}, {44, 0xFF},                          // offset -5
        {45, 0},    {46, 0},                             // fault, angle
        {47, 0},    {61, 0},                             // table, 15 bytes
        {62, 0xE8}, {63, 0x03},                          // count 1000
        {64, 0x00}, {65, 0x28}, {66, 0x6B}, {67, 0xEE},  // big 4000000000
        {76, 0},                                         // control
    };
    for (const auto& c : cases)
        EXPECT_EQ(at(b, c.position), c.byte) << "byte " << c.position;
    // Fields without descriptor are not part of the form.
    outer_t other = record;
    other.scratch = 12345;
    EXPECT_EQ(to_bytes(other), b);
}

TEST(ReflexioBinary, ReadingBackGivesTheSameRecord) {
    outer_t record;
    record.node = 3;
    record.mode = vorn::sensor_mode_t::HFI;
    record.inner.limit = ampere_t(-1.25f);
    record.inner.enabled = false;
    record.name = {'m', 'o', 't', 'o', 'r'};
    record.offset = -32768;
    record.fault = vorn::FaultType::Heartbeat;
    // 180 degrees is exactly step 125 of 1.44 degrees, so it survives the one-byte form. An angle
    // between steps, such as 90, would come back as 89.28 and break the equality below.
    record.angle = byte_degree_t(degree_t(180.0f));
    record.table[14] = 255;
    record.big = 4294967295u;
    record.duty = dutycycle_t(1.5f);
    record.control = vorn::ControlMode::TrackHFI;
    const bytes_t b = to_bytes(record);
    outer_t read;
    // The source keeps its initial scratch, so the two records differ here. Equality must hold all
    // the same, and the read must leave this 1 alone.
    read.scratch = 1;
    EXPECT_EQ(reflexio::from_bytes(std::span<const std::byte>(b), read), b.size());
    EXPECT_TRUE(read == record);
    EXPECT_EQ(read.scratch, 1u);
    // Bytes after the record are not looked at.
    bytes_t longer = b;
    longer.resize(b.size() + 5, std::byte{0xAA});
    EXPECT_EQ(reflexio::from_bytes(std::span<const std::byte>(longer), read), b.size());
}

TEST(ReflexioBinary, ShortInputNamesTheMemberItStopsAt) {
    outer_t source;
    source.node = 9;
    source.mode = vorn::sensor_mode_t::HFI;
    source.inner.gain = 0.125f;
    const bytes_t full = to_bytes(source);
    struct Case {
        std::size_t length;
        std::string result;
        bool node_read, mode_read;
    };
    // Input that ends between two members is partial, input that ends inside one is corrupted. The
    // required count runs from the start of the input: inner begins at 2 and takes 9 bytes, hence
    // 11; temp begins at 72 and takes 4, hence 76.
    const Case cases[] = {
        {0, "partial:\n node: no data left for deserialization of reflexio_test::outer_t", false, false},
        {1, "partial:\n mode: no data left for deserialization of reflexio_test::outer_t", true, false},
        // A nested record is checked whole before any of it is read.
        {5,
         "corrupted:\n inner: not enough data for deserialization of reflexio_test::outer_t required 11 bytes, "
         "found 5",
         true, true},
        {6,
         "corrupted:\n inner: not enough data for deserialization of reflexio_test::outer_t required 11 bytes, "
         "found 6",
         true, true},
        {74,
         "corrupted:\n temp: not enough data for deserialization of reflexio_test::outer_t required 76 "
         "bytes, found 74",
         true, true},
        {76, "partial:\n control: no data left for deserialization of reflexio_test::outer_t", true, true},
    };
    for (const auto& c : cases) {
        outer_t record;
        const std::span<const std::byte> in(full.data(), c.length);
        EXPECT_EQ(outcome([&] { reflexio::from_bytes(in, record); }), c.result) << c.length;
        // Members before the failing one keep what was read, so a failed read leaves new values
        // (9, HFI) next to defaults (7, ENCODER).
        EXPECT_EQ(record.node, c.node_read ? 9 : 7) << c.length;
        EXPECT_EQ(record.mode, c.mode_read ? vorn::sensor_mode_t::HFI : vorn::sensor_mode_t::ENCODER) << c.length;
        // Six bytes contain the whole of gain, at 2 to 5, and still its default must survive, not
        // the 0.125 of the source.
        if (c.length <= 6) {
            EXPECT_EQ(record.inner.gain, 0.5f) << "the member an input ends in is left alone";
        }
    }
    // A nested reader given its own short input names its own member and type.
    inner_t inner;
    // These four bytes are exactly gain, so the nested reader stops on a boundary and reports
    // partial, where the outer reader calls the same cut corrupted.
    EXPECT_EQ(outcome([&] { reflexio::from_bytes(std::span<const std::byte>(full.data() + 2, 4), inner); }),
              "partial:\n limit: no data left for deserialization of reflexio_test::inner_t");
}

TEST(ReflexioBinary, WriterRefusesASmallBufferAndWritesNothing) {
    const outer_t record;
    // One byte short of 77. The 0xAA filling would reveal a write begun before the size check.
    bytes_t out(76, std::byte{0xAA});
    EXPECT_EQ(outcome([&] { reflexio::to_bytes(std::span<std::byte>(out), record); }),
              "\n output buffer is not big enough to accommodate object 76 < 77");
    EXPECT_EQ(out, bytes_t(76, std::byte{0xAA}));
    const reflexio::reflexio_view<const outer_t> view(record);
    EXPECT_EQ(outcome([&] { reflexio::to_bytes(std::span<std::byte>(out), view); }),
              "\n output buffer is not big enough to accommodate object 76 < 77");
}

TEST(ReflexioBinary, EnumsAndBoolsTravelAsOneByteWithoutRangeCheck) {
    struct Case {
        const char* member;
        int byte_in;
        std::string text;
        int byte_out;
    };
    const Case cases[] = {
        {"mode", 7, "<INVALID ENUM VALUE>", 7},        {"mode", 3, "HFI_START", 3},
        {"fault", 0xFF, "<INVALID ENUM VALUE>", 0xFF}, {"fault", 13, "Heartbeat", 13},
        {"control", 200, "<INVALID ENUM VALUE>", 200}, {"control", 12, "TrackHFI", 12},
    };
    for (const auto& c : cases) {
        const auto& m = *reflexio::find_member(outer_t::s_member_var_register, c.member);
        outer_t record;
        const bytes_t in = bytes_of({c.byte_in});
        EXPECT_EQ(m.deserialize_value(in, &record), 1u);
        EXPECT_EQ(m.value_as_string(&record), c.text) << c.member << ' ' << c.byte_in;
        bytes_t out(1);
        EXPECT_EQ(m.serialize_value(out, &record), 1u);
        EXPECT_EQ(at(out, 0), c.byte_out) << c.member;
    }
    outer_t record;
    // 259 is 0x103; the writer keeps the low byte, 3, and raises nothing.
    record.mode = static_cast<vorn::sensor_mode_t>(259);
    EXPECT_EQ(at(to_bytes(record), 1), 3);
    EXPECT_EQ(static_cast<int>(outer_t{}.fault), 0);
    const auto& fault = *reflexio::find_member(outer_t::s_member_var_register, "fault");
    // 0xFF reads as -1 here, not 255: the value of this enum is signed, though it goes out as the
    // same byte.
    fault.deserialize_value(bytes_of({0xFF}), &record);
    EXPECT_EQ(static_cast<int>(record.fault), -1);

    const auto& enabled = *inner_t::s_member_var_register[2];
    inner_t inner;
    // A bool does not return the byte it came from: 7 reads as true and is written as 1.
    enabled.deserialize_value(bytes_of({7}), &inner);
    EXPECT_TRUE(inner.enabled);
    bytes_t out(1);
    enabled.serialize_value(out, &inner);
    EXPECT_EQ(at(out, 0), 1);
}

// Angles are wrapped into one turn, 250 steps per turn, and a decoded step
// encodes to itself.
TEST(ReflexioBinary, ByteAngleWrapsIntoOneTurn) {
    using angle_kind = reflexio::member_kind<byte_degree_t>;
    struct Case {
        float degrees;
        int step;
        float decoded;
    };
    // A step is 360 / 250 = 1.44 degrees and the fraction is cut off, not rounded: 359.9 / 1.44 is
    // 249.93 and gives 249, where rounding would give 250, a step outside the turn. Negative
    // angles are brought into the turn first: -10 becomes 350, step 243, decoded as 349.92. NaN
    // and infinity give step 0.
    const Case cases[] = {
        {0.0f, 0, 0.0f},     {90.0f, 62, 89.28f},   {180.0f, 125, 180.0f},  {359.9f, 249, 358.56f},
        {360.0f, 0, 0.0f},   {-0.5f, 249, 358.56f}, {-10.0f, 243, 349.92f}, {400.0f, 27, 38.88f},
        {-720.0f, 0, 0.0f},  {10.08f, 7, 10.08f},   {1e-39f, 0, 0.0f},      {NAN, 0, 0.0f},
        {INFINITY, 0, 0.0f},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(angle_kind::encode(c.degrees), c.step) << c.degrees;
        EXPECT_FLOAT_EQ(angle_kind::decode(static_cast<std::uint8_t>(c.step)), c.decoded) << c.degrees;
    }
    // Because encoding cuts the fraction, a decoded value that fell slightly below its step in
    // float arithmetic would lose one step with each pass. The loop therefore tries all 250 steps.
    for (int step = 0; step < 250; ++step) {
        const auto s = static_cast<std::uint8_t>(step);
        EXPECT_EQ(angle_kind::encode(angle_kind::decode(s)), s) << step;
    }
    // Decoding multiplies without wrapping: 255 * 1.44 is 367.2, more than one turn.
    EXPECT_FLOAT_EQ(angle_kind::decode(255), 367.2f);

    const auto& angle = *reflexio::find_member(outer_t::s_member_var_register, "angle");
    outer_t record;
    record.angle = byte_degree_t(degree_t(1e-39f));
    EXPECT_TRUE(angle.is_default(&record));
    // NaN encodes to step 0 just as the default angle does, but comparison looks at the degrees
    // held in memory: the member is not default and differs even from itself.
    record.angle = byte_degree_t(degree_t(NAN));
    EXPECT_FALSE(angle.is_default(&record));
    EXPECT_TRUE(angle.values_differ(&record, &record));
}

TEST(ReflexioBinary, MaskedFormIsTheMembersWhoseBitIsClear) {
    outer_t record;
    const bytes_t full = to_bytes(record);
    struct Case {
        std::bitset<13> mask;
        bytes_t expected;
    };
    // A set bit leaves its member out. make_vars_mask takes the members to keep, so naming count
    // sets the other twelve bits and the form is the two bytes of 1000, 0x03E8.
    const Case cases[] = {
        {std::bitset<13>(), full},                                           // no prefix, every member
        {std::bitset<13>().set(0), bytes_t(full.begin() + 1, full.end())},   // node left out
        {std::bitset<13>().set(12), bytes_t(full.begin(), full.end() - 1)},  // control left out
        {outer_t::make_vars_mask(&outer_t::count), bytes_of({0xE8, 0x03})},  // count alone
        {std::bitset<13>().set(), bytes_t{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(masked_bytes(reflexio::reflexio_view<outer_t>(record, c.mask)), c.expected) << c.mask;
        EXPECT_EQ(reflexio::masked_size<outer_t>(c.mask), c.expected.size()) << c.mask;
    }
}

TEST(ReflexioBinary, MaskPrefixIsReadOnlyWithALengthThatFits) {
    using view_t = reflexio::reflexio_view<outer_t>;
    struct Case {
        bytes_t bytes;
        std::string result;
        std::size_t used;
        std::bitset<13> mask;
    };
    // The first byte is the length of the mask in bytes, and the mask follows with its lowest bit
    // first: 0x01, 0x10 sets bits 0 and 8 + 4 = 12. Thirteen members need two bytes, and the three
    // surplus bits of FF FF are dropped. A length of 0 uses one byte and clears the mask.
    const Case cases[] = {
        {bytes_of({0, 9, 9}), "ok", 1, {}},
        {bytes_of({2, 0x01, 0x10, 9}), "ok", 3, std::bitset<13>().set(0).set(12)},
        {bytes_of({2, 0xFF, 0xFF}), "ok", 3, std::bitset<13>().set()},
        {bytes_of({2, 0x01}), "\n mask size doesn't fit in buffer: 2 > 1", 0, std::bitset<13>().set(5)},
        {bytes_of({20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), "\n mask size doesn't fit in buffer: 20 > 10", 0,
         std::bitset<13>().set(5)},
        // A shorter mask leaves the members beyond it present; a longer one is refused.
        {bytes_of({1, 0x81, 0x00}), "ok", 2, std::bitset<13>().set(0).set(7)},
        {bytes_of({3, 0x01, 0x00, 0x00}), "\n mask size doesn't match the record: 3 != 2", 0, std::bitset<13>().set(5)},
        {bytes_t{}, "\n mask size doesn't fit in buffer: no length byte in an empty buffer", 0,
         std::bitset<13>().set(5)},
    };
    for (const auto& c : cases) {
        // Bit 5 is set beforehand to tell the outcomes apart: a successful parse replaces the
        // whole mask, while a refused prefix leaves bit 5 standing and used at 0.
        std::bitset<13> mask = std::bitset<13>().set(5);
        std::size_t used = 0;
        EXPECT_EQ(outcome([&] { used = view_t::parse_mask(c.bytes, mask); }), c.result) << c.bytes.size();
        EXPECT_EQ(used, c.used);
        EXPECT_EQ(mask, c.mask);
    }
    // The configuration's 129 members, announced by a peer that knows 24 of them.
    vorn::vorn_mc_conf_t::mask_t conf_mask;
    conf_mask.set(100);
    // One length byte and three mask bytes are used, 4 in all; 0x42 belongs to what follows. Bit
    // 100, set above, lies beyond the 24 announced members and must be cleared.
    const bytes_t short_prefix = bytes_of({3, 0xFF, 0xFF, 0xFF, 0x42});
    EXPECT_EQ(reflexio::reflexio_view<vorn::vorn_mc_conf_t>::parse_mask(short_prefix, conf_mask), 4u);
    EXPECT_EQ(conf_mask.count(), 24u);
    EXPECT_TRUE(conf_mask.test(23));
    EXPECT_FALSE(conf_mask.test(24));
    EXPECT_FALSE(conf_mask.test(100));

    // The mask byte reader alone takes at most ceil(N / 8) bytes.
    std::bitset<129> wide;
    const bytes_t three = bytes_of({0xFF, 0x00, 0x01});
    // 129 bits would need 17 bytes, yet three are accepted. 0xFF sets bits 0 to 7 and the third
    // byte sets bit 16, 9 bits in total.
    EXPECT_EQ(app_utils::serial::from_bytes(three.data(), three.size(), wide), 3u);
    EXPECT_EQ(wide.count(), 9u);
    EXPECT_TRUE(wide.test(16));
    EXPECT_FALSE(wide.test(128));
}

TEST(ReflexioBinary, MaskedReadTouchesOnlyTheSelectedMembers) {
    outer_t source;
    source.node = 1;
    source.count = 42;
    source.control = vorn::ControlMode::Speed;
    const auto mask = outer_t::make_vars_mask(&outer_t::count, &outer_t::control);
    // The form is count and then control, 3 bytes with nothing in them to say which members they
    // are, so the reader must be given the same mask.
    const bytes_t form = masked_bytes(reflexio::reflexio_view<const outer_t>(source, mask));
    outer_t record;
    const std::span<const std::byte> members(form);
    EXPECT_EQ(reflexio::from_bytes(members, record, mask), 3u);
    EXPECT_EQ(record.count, 42);
    EXPECT_EQ(record.control, vorn::ControlMode::Speed);
    EXPECT_EQ(record.node, 7);

    struct Case {
        std::size_t length;
        std::string result;
    };
    const Case cases[] = {
        {0, "partial:\n count: no data left for deserialization of reflexio_test::outer_t"},
        {1,
         "corrupted:\n count: not enough data for deserialization of reflexio_test::outer_t required 2 bytes, "
         "found 1"},
        {2, "partial:\n control: no data left for deserialization of reflexio_test::outer_t"},
    };
    for (const auto& c : cases) {
        outer_t target;
        EXPECT_EQ(outcome([&] { reflexio::from_bytes(members.first(c.length), target, mask); }), c.result);
    }
    // With each member left out nothing is expected, so an empty input reads as 0 bytes and not as
    // partial.
    EXPECT_EQ(reflexio::from_bytes(std::span<const std::byte>(), record, std::bitset<13>().set()), 0u);
}

TEST(ReflexioBinary, MaskedReadOfAWideRecordTakesThePresentMembersOfEveryMaskWord) {
    using conf_t = vorn::vorn_mc_conf_t;
    // A source whose binary form is all ones: the members picked below, one on
    // each side of every mask word boundary, all differ from their defaults in it.
    const bytes_t ones(reflexio::binary_size<conf_t>(), std::byte{1});
    conf_t source;
    reflexio::from_bytes(std::span<const std::byte>(ones), source);
    conf_t::mask_t mask;
    mask.set();
    // The 129 mask bits fill two words of 64 and one bit of a third, so the edges lie at 63/64 and
    // 127/128.
    for (const std::size_t i : {0, 63, 64, 127, 128})
        mask.reset(i);
    const bytes_t form = masked_bytes(reflexio::reflexio_view<const conf_t>(source, mask));
    conf_t read;
    EXPECT_EQ(reflexio::from_bytes(std::span<const std::byte>(form), read, mask), form.size());
    conf_t expected;
    // The expected record is built without the binary reader: copy_values takes over the members
    // whose bit is clear and leaves the others at their defaults.
    reflexio::copy_values(expected, source, mask);
    bytes_t read_form(ones.size()), expected_form(ones.size());
    reflexio::to_bytes(std::span<std::byte>(read_form), read);
    reflexio::to_bytes(std::span<std::byte>(expected_form), expected);
    EXPECT_EQ(read_form, expected_form);
    // If reader and copy_values both ignored the mask, the two forms above would still agree, each
    // being all ones. This check rules that out.
    EXPECT_NE(read_form, ones);
}

TEST(ReflexioBinary, RecordWithoutBaseAndFatViews) {
    plain_record_t plain;
    plain.id = 4;
    bytes_t out(reflexio::binary_size<plain_record_t>());
    EXPECT_EQ(out.size(), 34u);
    reflexio::to_bytes(out, plain);
    EXPECT_EQ(at(out, 32), 4);
    EXPECT_EQ(at(out, 33), 3);  // 1M

    reflexio::reflexio_fat_view<outer_t> fat;
    fat.record.node = 11;
    fat.mask.set(1);
    const auto copy = fat;
    // The view points at a record it carries itself, so a copy must point at its own. A pointer
    // copied as it stands would refer to fat and dangle once fat is gone.
    EXPECT_EQ(copy.data, &copy.record);
    EXPECT_EQ(copy.data->node, 11);
    // Bit 1 leaves out mode, so a copy that lost the mask would give one byte more.
    EXPECT_EQ(masked_bytes(copy), masked_bytes(fat));
}

}  // namespace

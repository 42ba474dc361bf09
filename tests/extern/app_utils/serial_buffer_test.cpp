// Packet buffers: every argument kind in its serial form, the configuration
// push in its full, masked and empty forms, and appending to a packet.
#include <gtest/gtest.h>

#include <array>
#include <bitset>
#include <string>
#include <vector>

#include "app_utils/serial_buffer.hpp"
#include "comm/records/mc_sample.hpp"
#include "comm/records/vorn_mc_conf.hpp"
#include "comm/vorn_enums.hpp"
#include "tests/support/helpers.hpp"

namespace {

using app_utils::serial::append_to_buffer;
using app_utils::serial::make_buffer;
using bytes_t = std::vector<std::byte>;
using conf_view_t = reflexio::reflexio_view<const vorn::vorn_mc_conf_t>;
using vorn::VornPacketID;
using vorn::testing::bytes_of;

// Returns an int so that bytes compare with plain literals; at() throws on an index past the end
// instead of reading there.
int at(const bytes_t& bytes, std::size_t i) { return std::to_integer<int>(bytes.at(i)); }

// Gives the 484-byte packed form of a configuration, against which the tests compare slices of a
// push.
bytes_t binary_form(const vorn::vorn_mc_conf_t& conf) {
    bytes_t out(reflexio::binary_size<vorn::vorn_mc_conf_t>());
    reflexio::to_bytes(out, conf);
    return out;
}

TEST(SerialBuffer, EachArgumentKindInItsSerialForm) {
    const std::array<std::byte, 5> inner{std::byte{235}, std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
    const std::array<char, 3> text{'a', 'b', 'c'};
    std::bitset<22> mask;
    // 22 bits take 3 bytes: bit 1 gives 0x02 in the first, bit 8 gives 0x01 in the second, and bit
    // 21 = 2 * 8 + 5 gives 0x20 in the third.
    mask.set(1).set(8).set(21);
    struct Case {
        std::string what;
        bytes_t built;
        bytes_t expected;
    };
    // Numbers go out low byte first: 115200 is 0x0001C200 and becomes 00 C2 01 00. A flag takes
    // one byte, and spans are added without a length, so an empty one leaves just the bytes before
    // it.
    const Case cases[] = {
        {"id alone", make_buffer(VornPacketID::GetState), bytes_of({235})},
        {"wrapped empty packet", make_buffer(VornPacketID::GatewayWrap, std::uint8_t{7}, std::span<const std::byte>()),
         bytes_of({34, 7})},
        {"wrapped packet", make_buffer(VornPacketID::GatewayWrap, std::uint8_t{2}, std::span(inner)),
         bytes_of({34, 2, 235, 1, 2, 3, 4})},
        {"false flag", make_buffer(VornPacketID::SetVornConf, false), bytes_of({13, 0})},
        {"true flag", make_buffer(VornPacketID::SetVornConf, true), bytes_of({13, 1})},
        {"float", make_buffer(VornPacketID::SetDutyCycle, 0.5f), bytes_of({231, 0x00, 0x00, 0x00, 0x3F})},
        {"unit value", make_buffer(VornPacketID::SetSpeed, rpm_t(-2.0f), std::uint8_t{1}),
         bytes_of({232, 0x00, 0x00, 0x00, 0xC0, 1})},
        {"wider integer", make_buffer(VornPacketID::PushSingleParam, std::uint32_t{115200}),
         bytes_of({253, 0x00, 0xC2, 0x01, 0x00})},
        {"bitset, low bit first", make_buffer(VornPacketID::ConfigureStateUpload, mask),
         bytes_of({243, 0x02, 0x01, 0x20})},
        {"characters", make_buffer(VornPacketID::AsciiProtocol, std::span(text)), bytes_of({21, 'a', 'b', 'c'})},
        {"sampling request", make_buffer(VornPacketID::CollectSamples, vorn::immediate_sampling_request(1000, 0)),
         bytes_of({19, 1, 0xE8, 0x03, 0x00, 1})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.built, c.expected) << c.what;
}

TEST(SerialBuffer, FullConfigurationPushEndsInOneUnwrittenZero) {
    vorn::vorn_mc_conf_t conf;
    conf.can_bus_id = 9;
    const bytes_t push = make_buffer(VornPacketID::SetVornConf, true, conf_view_t(conf));
    // 1 id + 1 flag + 1 mask length + 484 bytes of values + 1 closing zero.
    ASSERT_EQ(push.size(), 488u);
    EXPECT_EQ(at(push, 0), 13);
    EXPECT_EQ(at(push, 1), 1);
    EXPECT_EQ(at(push, 2), 0);  // no mask
    EXPECT_EQ(bytes_t(push.begin() + 3, push.begin() + 487), binary_form(conf));
    // can_bus_id stands at byte 449 of the binary form, which starts after 3 bytes.
    EXPECT_EQ(at(push, 3 + 449), 9);
    EXPECT_EQ(at(push, 487), 0);
}

TEST(SerialBuffer, MaskedConfigurationPush) {
    vorn::vorn_mc_conf_t conf;
    const bytes_t full = binary_form(conf);

    conf_view_t::mask_t all;
    all.set();
    const bytes_t nothing = make_buffer(VornPacketID::SetVornConf, false, conf_view_t(conf, all));
    // 129 members need 17 mask bytes, 16 full ones and one for bit 128. The 17 stands before them
    // as their length, and no values follow because the mask leaves all members out.
    bytes_t expected = bytes_of({13, 0, 17});
    expected.insert(expected.end(), 16, std::byte{0xFF});
    expected.push_back(std::byte{0x01});  // bit 128 only: no bit beyond the last member
    EXPECT_EQ(nothing, expected);

    conf_view_t::mask_t first;
    first.set(0);
    const bytes_t without_first = make_buffer(VornPacketID::SetVornConf, false, conf_view_t(conf, first));
    // 18 is the length byte and 17 mask bytes; 483 is the full 484 less the one-byte first member.
    // Unlike in the full push, no zero follows the values.
    ASSERT_EQ(without_first.size(), 2u + 18u + 483u);
    EXPECT_EQ(at(without_first, 2), 17);
    EXPECT_EQ(at(without_first, 3), 0x01);
    for (std::size_t i = 4; i < 20; ++i)
        EXPECT_EQ(at(without_first, i), 0) << i;
    EXPECT_EQ(bytes_t(without_first.begin() + 20, without_first.end()), bytes_t(full.begin() + 1, full.end()));

    // Only the speed gains: 3 members of the 129.
    conf_view_t::mask_t gains;
    gains.set();
    // A cleared bit keeps its member, so three gains of 4 bytes remain, 12 bytes together.
    gains.reset(76).reset(77).reset(78);
    const bytes_t speed_gains = make_buffer(VornPacketID::SetVornConf, true, conf_view_t(conf, gains));
    ASSERT_EQ(speed_gains.size(), 2u + 18u + 12u);
    // 76 = 9 * 8 + 4, so bits 4 to 6 of mask byte 9 are clear: 0xFF - 0x70 = 0x8F. The 2 skips id
    // and flag, the 1 the length byte.
    EXPECT_EQ(at(speed_gains, 2 + 1 + 9), 0x8F);  // bits 76-78 clear in mask byte 9
    EXPECT_EQ(bytes_t(speed_gains.begin() + 20, speed_gains.end()), bytes_t(full.begin() + 271, full.begin() + 283));
}

TEST(SerialBuffer, AppendAddsAfterTheLastByte) {
    bytes_t packet = make_buffer(VornPacketID::PushSingleParam, std::uint8_t{112});
    append_to_buffer(packet, std::span<const char>());
    EXPECT_EQ(packet, bytes_of({253, 112}));

    const std::array<char, 2> zeros{};
    // Zero characters are data here, not an end mark: both are added before the 5.
    append_to_buffer(packet, std::span(zeros), std::uint8_t{5});
    EXPECT_EQ(packet, bytes_of({253, 112, 0, 0, 5}));
}

}  // namespace

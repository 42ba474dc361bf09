// The state feed: its NaN defaults on the wire and in comparisons, and the
// masked upload with the actuator's default mask.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "app_utils/serial_buffer.hpp"
#include "comm/records/feed_state.hpp"
#include "record_test_util.hpp"

namespace {

using records_test::binary_hex;
using vorn::feed_state_t;

// Checks the state record's default bytes, its comparisons and texts, and an upload that leaves
// members out by mask. The expected default form is put together from nan_bytes and repeat, as
// most members are floats that start as NaN. The upload test plays both ends: it writes the
// unmasked members as the actuator does, then reads them back with the same mask. This constant is
// the float NaN 0x7fc00000, low byte first.
const std::string nan_bytes = "0000c07f";

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

TEST(FeedState, DefaultBinaryFormHoldsTheNanPattern) {
    // Six measurements, fault, five more, control mode, eight more, timestamp.
    const std::string expected =
        repeat(nan_bytes, 6) + "00" + repeat(nan_bytes, 5) + "00" + repeat(nan_bytes, 8) + "00000000";
    EXPECT_EQ(binary_hex(feed_state_t{}), expected);
}

// NaN is unequal even to itself, so a record compared with itself still differs in its 19
// measurements (6 + 5 + 8 in the binary form). Fault, control mode and timestamp have ordinary
// defaults and compare equal.
TEST(FeedState, NanMembersAreNeverAtTheirDefaultNorEqual) {
    const feed_state_t state;
    const std::string measurements =
        "board_temp mcu_temp input_current dutycycle speed input_voltage position encoder_speed pid_p_term "
        "pid_i_term pid_d_term motor_current input_power energy_drawn energy_regened charge_drawn charge_regened "
        "motor_temp uptime ";
    EXPECT_EQ(records_test::non_default_names(state), measurements);
    const std::string differences = state.differences(state);
    // One line for each differing member, each closed by a newline.
    EXPECT_EQ(std::count(differences.begin(), differences.end(), '\n'), 19);
    EXPECT_EQ(differences.find("fault"), std::string::npos);
    EXPECT_EQ(differences.find("control_mode"), std::string::npos);
    EXPECT_EQ(differences.find("timestamp"), std::string::npos);
    EXPECT_FALSE(state == state);
}

// A NaN still prints with its unit, and the enum members print the name of their default instead
// of a number.
TEST(FeedState, DefaultTexts) {
    const feed_state_t state;
    EXPECT_EQ(feed_state_t::__board_temp_descr.value_as_string(&state), "nan degC");
    EXPECT_EQ(feed_state_t::__timestamp_descr.value_as_string(&state), "0");
    EXPECT_EQ(feed_state_t::__control_mode_descr.value_as_string(&state), "None");
    EXPECT_EQ(feed_state_t::__fault_descr.value_as_string(&state), "NoFault");
}

TEST(FeedState, DefaultUploadMask) {
    const feed_state_t::mask_t mask = vorn::default_state_upload_mask();
    // Three bytes hold the bits of 22 members, lowest bit first: 02 is member 1 (mcu_temp), bf is
    // members 8 to 13 and 15, 1f is members 16 to 20. A set bit leaves the member out.
    EXPECT_EQ(app_utils::serial::make_buffer(mask), records_test::bytes_of_hex("02bf1f"));

    feed_state_t state;
    state.board_temp = vorn::celsius_t(30.0f);
    state.fault = vorn::FaultType::Encoder;
    state.timestamp = 1234;
    // The actuator writes the members whose bit is clear, with no mask prefix.
    std::vector<std::byte> body;
    for (std::size_t i = 0; i < feed_state_t::s_member_var_register.size(); ++i) {
        if (mask.test(i)) continue;
        const auto& member = *feed_state_t::s_member_var_register[i];
        // Grow first, then take the tail: resize may move the storage, so a span made before it
        // could dangle.
        body.resize(body.size() + member.serial_size());
        member.serialize_value(std::span<std::byte>(body).last(member.serial_size()), &state);
    }
    // Nine members remain: eight of four bytes and the one-byte fault, 8 * 4 + 1 = 33.
    ASSERT_EQ(body.size(), 33u);

    // The host reads the body with the same mask into a fresh record.
    feed_state_t received;
    // The body carries no mask or member names, so both ends must use the same mask; another one
    // would assign the bytes to the wrong members. The result is the number of bytes read.
    EXPECT_EQ(reflexio::from_bytes(std::span<const std::byte>(body), received, mask), 33u);
    EXPECT_EQ(received.board_temp, state.board_temp);
    EXPECT_EQ(received.fault, vorn::FaultType::Encoder);
    EXPECT_EQ(received.timestamp, 1234u);
    EXPECT_TRUE(std::isnan(received.mcu_temp.value()));  // not uploaded: keeps its NaN
}

// With every bit set there is nothing to read: the empty input is enough, 0 bytes are used and the
// record keeps its timestamp of 7.
TEST(FeedState, FullyMaskedUploadIsEmpty) {
    feed_state_t::mask_t all;
    all.set();
    feed_state_t state;
    state.timestamp = 7;
    EXPECT_EQ(reflexio::from_bytes(std::span<const std::byte>(), state, all), 0u);
    EXPECT_EQ(state.timestamp, 7u);
}

}  // namespace

// The smaller shared records: binary forms at their documented positions,
// defaults that are never equal (NaN), and the texts a user sees.
#include <gtest/gtest.h>

#include <string>

#include "app_utils/fixed_size_string.hpp"
#include "comm/records/fault_context.hpp"
#include "comm/records/gw_configuration.hpp"
#include "comm/records/icmu_calib_configuration.hpp"
#include "comm/records/mc_sample.hpp"
#include "comm/records/sim_setup.hpp"
#include "record_test_util.hpp"

namespace {

using records_test::binary_hex;
using namespace vorn;

// Holds the small records to fixed results: the hex text of their binary forms, the members that
// count as changed in a fresh record, and the texts and indexes found through the member
// descriptors. Values are written low byte first, and two hex digits stand for one byte, so text
// offsets are twice the byte offsets. The tables are checked with EXPECT and a label for each
// case, so one mismatch does not hide the next.
TEST(Records, BinaryForms) {
    mc_sample_spec_t negative;
    // The count takes bytes 1 and 2 as a signed 16-bit value: -5 is 0xfffb and reads "fbff" in the
    // text.
    negative.num_samples = -5;
    mc_sample_t sample;
    sample.svm_sector = 3;
    // In steps of 360 / 250 degrees, 90 is 62.5 and travels as 62 (3e); the 359 below is 249.3 and
    // travels as 249 (f9). The two angles fill the first and the last of the four angle bytes.
    sample.e_angle = degree_t(90.0f);
    sample.e_angle_hfi = degree_t(359.0f);
    gw_configuration named;
    // The name opens the record: 67 77 are the letters "gw", and the zeros after them show that
    // the rest is padded.
    fixed_size_string<32>::assign(named.name, "gw");
    struct Case {
        std::string what;
        std::string hex;
        std::string expected;
    };
    // Adjacent literals join into one string, so a row can show one value or group a line. The
    // motor parameters add up to 16 * 4 + 3 = 67 bytes; the start state is compared from byte 67
    // on, which leaves out as many bytes at its front.
    const Case cases[] = {
        {"default sampling request", binary_hex(mc_sample_spec_t{}), "0000000001"},
        {"100 samples at step 1", binary_hex(immediate_sampling_request(100, 1)), "0164000101"},
        {"negative count", binary_hex(negative), "00fbff0001"},
        {"sample: sector at 36, angle bytes 37 to 40", binary_hex(sample).substr(72), "033e0000f9"},
        {"default calibration", binary_hex(icmu_calib_configuration{}), std::string(48, '0')},
        {"default gateway configuration", binary_hex(gw_configuration{}), std::string(64, '0') + "0103"},
        {"named gateway", binary_hex(named).substr(0, 8), "67770000"},
        {"default fault record", binary_hex(fault_context_t{}),
         "00"
         "00000000"
         "0000c07f0000c07f0000c07f0000c07f0000c07f"
         "00000000"
         "0000c07f0000c07f"
         "0000"
         "0000"},
        {"default motor parameters", binary_hex(motor_hw_params_t{}),
         "0000803f"
         "00000000"
         "00000000"
         "000001"
         "00000000"
         "ae47613f"
         "cdcc9041"
         "0000e643"
         "9a99993e"
         "00002041"
         "0000fa43"
         "07000000"
         "00004843"
         "00002f44"
         "00006144"
         "00004843"
         "cdcccc3d"},
        {"default start state: hardware, environment, physics, watchdog flag",
         binary_hex(initial_sim_state_t{}).substr(2 * 67),
         "00004042"
         "0000fa43"
         "00000000"
         "00000000"
         "00000000"
         "6f12833a"
         "0000c841"
         "00002042"
         "00000000"
         "00000000"
         "0000c841"
         "00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.hex, c.expected) << c.what;
}

// The way there and back is lossy: 90 degrees is sent as step 62, and 62 * 360 / 250 = 89.28 comes
// back. The test pins this loss, so a finer or coarser step would fail it.
TEST(Records, SampleAnglesTravelAsBytesOf250StepsPerTurn) {
    mc_sample_t sample;
    sample.e_angle = degree_t(90.0f);
    // The full binary size of a sample: the last angle byte sits at position 40.
    std::vector<std::byte> bytes(41);
    reflexio::to_bytes(std::span<std::byte>(bytes), sample);
    mc_sample_t received;
    reflexio::from_bytes(std::span<const std::byte>(bytes), received);
    EXPECT_NEAR(received.e_angle.value(), 89.28f, 1e-4f);
}

// These seven fault members are the seven NaN patterns in the default fault record above, so even
// a fresh record lists them as changed. The motor parameters and the start state have no such
// default and compare as equal.
TEST(Records, DefaultsThatAreNotDefaults) {
    EXPECT_EQ(records_test::non_default_names(fault_context_t{}),
              "current current_filtered bus_voltage dutycycle e_speed board_temp motor_temp ");
    const bench_sample_t bench;
    EXPECT_FALSE(bench == bench);
    EXPECT_EQ(reflexio::non_default_values(bench).size(), 8u);
    EXPECT_TRUE(reflexio::has_all_default_values(motor_hw_params_t{}));
    EXPECT_EQ(initial_sim_state_t{}, initial_sim_state_t{});
}

TEST(Records, SetUpTexts) {
    const motor_hw_params_t hw;
    struct Case {
        // A reference, since the descriptors are static members of the record type and outlive the
        // table.
        const reflexio::member_descriptor_t& member;
        const char* yaml;
    };
    const Case cases[] = {
        {motor_hw_params_t::__heat_transfer_descr, "0.3 W_per_degC"},
        {motor_hw_params_t::__mag_sat_frac_descr, "0.1"},
        {motor_hw_params_t::__pole_pairs_descr, "7"},
        {motor_hw_params_t::__direct_rotation_descr, "true"},
        {motor_hw_params_t::__inertia_descr, "500 g_cm2"},
        {motor_hw_params_t::__dead_time_descr, "0 us"},
    };
    for (const Case& c : cases) {
        // A new stream for each case, or the texts would pile up.
        std::ostringstream out;
        // The descriptor holds no value itself; it reads its member out of the record passed in. A
        // unit follows the number only where the member has one, as in "500 g_cm2" against "7".
        c.member.value_to_yaml(&hw, out);
        EXPECT_EQ(out.str(), c.yaml) << c.member.name;
    }
    EXPECT_EQ(motor_hw_params_t::__dead_time_descr.doc, "mosfet deadtime (either hardware or software enforced");
}

// An index is the member's place in the register, which is also its order in the binary form: 32
// name bytes, then the bus id, then the baud rate.
TEST(Records, GatewayParameterIndexes) {
    const auto& members = gw_configuration::s_member_var_register;
    EXPECT_EQ(reflexio::member_index(members, "name"), 0u);
    EXPECT_EQ(reflexio::member_index(members, "can_bus_id"), 1u);
    EXPECT_EQ(reflexio::member_index(members, "can_baudrate"), 2u);
    // The text of the enum value that is sent as 03, the last byte of the default gateway form.
    EXPECT_EQ(gw_configuration::__can_baudrate_descr.default_as_string(), "1M");
}

}  // namespace

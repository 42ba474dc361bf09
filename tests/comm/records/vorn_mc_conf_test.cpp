// The actuator configuration: its binary form, memory image, limits and the
// texts of its enum defaults.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app_utils/fixed_size_string.hpp"
#include "comm/records/vorn_mc_conf.hpp"
#include "record_test_util.hpp"

namespace {

using records_test::binary_hex;
using records_test::memory_hex;
using vorn::vorn_mc_conf_t;

// The default record, member by member at the positions of its table.
const std::string default_binary =
    "000000000000a0400000a0c00000a0400000a0c0000010410050c3c70050c347"
    "cdcc4c3f000000000000000000000041000050420000204100000041010000a0"
    "420000b4420000a0420000b4429a99193e0ad7a33b3333733f00001643000016"
    "430000803f0000803f0000000000000000000000000000000000000000000000"
    "00000000006666663fcdcc4c3e000000008fc2f53c0000a0400060ea460ad7a3"
    "3d0000000000000000000000a04100008040000020410050c347000000000100"
    "00fa4400401c4791edfc3e295c0f3ecdcccc3d50a9ab4c9a99993e0000204100"
    "0048430000c843cdcccc3dcdcccc3d00000000cdcccc3d00000000000050c347"
    "010100000000000000c841cdcccc3dcdcc4c3d3108ac3c17b7d138cdcc4c3e00"
    "00803f010ad7a33b0000000017b7d139cdcc4c3e0000803f00000000cdcccc3d"
    "00000000000000000000fa43000000000000000000000000010000000000a041"
    "0000000000007a440040534500070000803f000000000000007a440000000000"
    "0000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000007a44000000"
    "00010300c201000000000001024100000000009a99993e000000003480b73900"
    "00000000";

// The default memory image: members, the phase ADC offsets (2048 each), the
// firmware's reserved bytes (340 = 1, 4000.0f at 344) and zero padding.
const std::string default_image =
    "000000000000000000000000000000000000a0400000a0c00000a0400000a0c0"
    "000010410050c3c70050c347cdcc4c3f00000000000000000000004100005042"
    "0000204100000041010000000000a0420000b4420000a0420000b4429a99193e"
    "0ad7a33b3333733f00001643000016430000803f0000803f0000000000000000"
    "0000000000000000000000000000000000000000000000006666663fcdcc4c3e"
    "000000008fc2f53c0000a0400060ea460ad7a33d000000000000000000000000"
    "0000a04100008040000020410050c34700000000010000000000fa4400401c47"
    "91edfc3e295c0f3ecdcccc3d50a9ab4c9a99993e00002041000048430000c843"
    "cdcccc3dcdcccc3d00000000cdcccc3d00000000000000000050c34701010000"
    "00000000000000000000c841cdcccc3d00080000000800000008000000000000"
    "00000000000000000000000000000000000000000100000000007a4500000000"
    "cdcc4c3d3108ac3c17b7d138cdcc4c3e0000803f010000000ad7a33b00000000"
    "17b7d139cdcc4c3e0000803f00000000cdcccc3d00000000000000000000fa43"
    "000000000000000000000000010000000000000000000000000000000000a041"
    "0000000000007a440040534500000000070000000000803f0000000000000000"
    "00007a4400000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000007a4400000000010000000300000000c2010000000000"
    "010000000200000041000000000000009a99993e000000003480b73900000000"
    "00000000";

// The binary form is packed: 484 bytes with no padding, 15 rows of 32 and one of 4. A member that
// is added, moved, resized or given another default changes this text.
TEST(VornMcConf, DefaultBinaryFormIsGolden) { EXPECT_EQ(binary_hex(vorn_mc_conf_t{}), default_binary); }

// The image is a raw copy of the object, 612 bytes with padding and the members that the binary
// form leaves out. It catches changes of layout that the binary form cannot show: the packed bytes
// 01 03 near the end stand here as 01000000 03000000. Padding is compared too, so it has to be
// zero in a fresh record.
TEST(VornMcConf, DefaultMemoryImageIsGolden) { EXPECT_EQ(memory_hex(vorn_mc_conf_t{}), default_image); }

// Marks three places and looks for them at fixed offsets, which catches a shift that the mostly
// zero default form would hide in this region. Offsets are doubled because a byte is two hex
// digits.
TEST(VornMcConf, NameAndCalibrationSitAtTheirBinaryPositions) {
    vorn_mc_conf_t conf;
    fixed_size_string<32>::assign(conf.vorn_name, "joint");
    conf.icmu_config.enc_master_cosine_gain = 0xAA;
    // Index 14 lands on byte 403, so this mark and the gain at 380 span 24 bytes.
    conf.icmu_config.enc_spo_table[14] = 0xBB;
    const std::string hex = binary_hex(conf);
    EXPECT_EQ(hex.substr(2 * 380, 2), "aa");
    EXPECT_EQ(hex.substr(2 * 403, 2), "bb");
    // The name's 32 bytes are 64 digits: five letters make 10, and 54 zeros fill the rest.
    EXPECT_EQ(hex.substr(2 * 405, 64), "6a6f696e74" + std::string(54, '0'));
}

// The ADC offsets and the reserved bytes are in the memory image but not in the binary form.
// Reading must therefore leave them as the target had them, neither overwritten nor set back to
// defaults.
TEST(VornMcConf, ReadingTheBinaryFormKeepsTheUnlistedBytes) {
    vorn_mc_conf_t source;
    // Differs from the default, so finding 4 in the target proves that the read took place.
    source.can_bus_id = 4;
    std::vector<std::byte> bytes(484);
    reflexio::to_bytes(std::span<std::byte>(bytes), source);

    vorn_mc_conf_t target;
    // Values unlike the defaults (2048 each, and 1 below), so that a reset to defaults would be
    // noticed as well.
    target.phase_adc_offsets = {2001, 2002, 2003};
    target._reserved_340 = 7;
    // All 484 bytes are consumed, so no listed member was skipped.
    EXPECT_EQ(reflexio::from_bytes(std::span<const std::byte>(bytes), target), 484u);
    EXPECT_EQ(target.can_bus_id, 4);
    EXPECT_EQ(target.phase_adc_offsets, (vorn::stored_adc_offsets_t{2001, 2002, 2003}));
    EXPECT_EQ(target._reserved_340, 7);
}

// Looks each member up by name and compares its limits as text, unit included. The cases cover
// limits on both sides, on one side and on neither, and an empty text stands for no limit.
TEST(VornMcConf, LimitsAreReportedAsDeclared) {
    struct Case {
        const char* member;
        const char* minimum;  // text of the limit, "" for none
        const char* maximum;
    };
    const Case cases[] = {
        {"phase_current_max", "0 A", ""},
        {"phase_current_min", "", "0 A"},
        {"supply_voltage_max", "0 V", "52 V"},
        {"dutycycle_min", "0 duty", "1 duty"},
        {"current_scale_max", "0", "1"},
        {"state_feed_freq", "0 Hz", "10000 Hz"},
        {"pole_pairs", "1", ""},
        {"motor_speed_max", "", ""},
        {"vorn_name", "", ""},
    };
    // The limit's text through a scratch record holding it in the member.
    auto limit_text = [](const reflexio::member_descriptor_t& member, const void* limit) -> std::string {
        // A null pointer is how a descriptor says that it has no limit on that side.
        if (limit == nullptr) return "";
        vorn_mc_conf_t scratch;
        // The limit comes as an untyped pointer to a value of the member's own type. Copied into
        // the scratch record, it can be printed by the member's own text function, which adds the
        // unit. The copy handles members of one or four bytes only; the 32-byte name never gets
        // here, as it has no limits. A new case with a limit of another width needs this size
        // extended.
        std::memcpy(member.get_value_void_ptr(&scratch), limit, member.serial_size() == 1 ? 1 : 4);
        return member.value_as_string(&scratch);
    };
    for (const Case& c : cases) {
        const auto* member = reflexio::find_member(vorn_mc_conf_t::s_member_var_register, c.member);
        // Ends the test on an unknown name, because the pointer is dereferenced in the next lines.
        ASSERT_NE(member, nullptr) << c.member;
        EXPECT_EQ(limit_text(*member, member->get_min_value_void_ptr()), c.minimum) << c.member;
        EXPECT_EQ(limit_text(*member, member->get_max_value_void_ptr()), c.maximum) << c.member;
    }
}

// The texts are those a user sees, and they need not match the stored numbers: hfi_samples prints
// "32" but is stored as 2, and can_baudrate prints "1M" but is stored as 3.
TEST(VornMcConf, EnumDefaultsPrintByName) {
    struct Case {
        const char* member;
        const char* text;
    };
    const Case cases[] = {
        {"_deprecated_place_holder_1", "Deprecated"},
        {"e_angle_sensor_mode", "ENCODER"},
        {"dq_decoupling", "DISABLED"},
        {"position_sensor", "iCMU_SPI"},
        {"hfi_flavor", "HFI_ab"},
        {"mtpa_mode", "OFF"},
        {"e_angle_observer_type", "OBSERVER_LR"},
        {"can_baudrate", "1M"},
        {"hfi_samples", "32"},
    };
    const vorn_mc_conf_t conf;
    for (const Case& c : cases) {
        const auto* member = reflexio::find_member(vorn_mc_conf_t::s_member_var_register, c.member);
        ASSERT_NE(member, nullptr) << c.member;
        EXPECT_EQ(member->value_as_string(&conf), c.text) << c.member;
    }
    // The stored numbers are what goes into the binary form, so they are pinned apart from the
    // texts: renumbering an enum would keep its names and still change the meaning of saved or
    // sent bytes.
    EXPECT_EQ(static_cast<int>(conf.hfi_samples), 2);
    EXPECT_EQ(static_cast<int>(conf.can_baudrate), 3);
}

// Holds only as long as no member defaults to NaN; a single one would make a fresh record differ
// from its defaults and from any other record, as it does for the state feed.
TEST(VornMcConf, DefaultRecordIsAtItsDefaultsAndEqualsAnother) {
    const vorn_mc_conf_t conf;
    EXPECT_TRUE(reflexio::has_all_default_values(conf));
    EXPECT_EQ(conf, vorn_mc_conf_t{});
}

}  // namespace

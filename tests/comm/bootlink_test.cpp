/*
 * Builds update packages, application images and boot flag words, reads them back through the
 * bootlink functions, then spoils a copy and expects the checks to refuse it. Packages and images
 * come from the support builders, so builder and reader have to agree on the byte offsets asserted
 * here. The CRC gets its own test against a plain bitwise version, because the package and image
 * checks depend on it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "comm/bootlink.hpp"
#include "comm/support/images.hpp"

using namespace vorn::testing;
using bootlink::BootKey;

namespace {

// Works bit by bit on the reflected polynomial, without tables, so it shares no shortcut with the
// function it is compared to.
uint32_t crc32_bitwise(std::span<const std::byte> data) {
    uint32_t crc = 0xFFFFFFFF;
    for (auto b : data) {
        crc ^= std::to_integer<uint32_t>(b);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
    }
    // The final inversion makes empty input give 0, the same value expected of
    // bootlink::crc32({}).
    return ~crc;
}

// Writes the value in the host's byte order and checks no bounds: offset + sizeof value must lie
// within data.
template <class T>
void put(bytes_t& data, size_t offset, T value) {
    std::memcpy(data.data() + offset, &value, sizeof value);
}

}  // namespace

TEST(Crc32, CheckValuesAndTables) {
    EXPECT_EQ(bootlink::crc32({}), 0u);
    const std::string check = "123456789";
    EXPECT_EQ(bootlink::crc32(std::as_bytes(std::span(check))), 0xCBF43926u);
    std::mt19937 rng(3);
    for (size_t size : {1u, 3u, 7u, 8u, 9u, 63u, 64u, 1000u, 4097u}) {
        bytes_t data(size);
        for (auto& b : data)
            b = static_cast<std::byte>(rng());
        EXPECT_EQ(bootlink::crc32(data), crc32_bitwise(data)) << size;
        // Continuing from the finished CRC of the first half must equal one pass over the whole.
        // Size 1 cuts at 0, so it also covers an empty first half.
        const auto cut = std::span(data).first(size / 2);
        EXPECT_EQ(bootlink::crc32_update(bootlink::crc32(cut), std::span(data).subspan(size / 2)),
                  bootlink::crc32(data));
    }
}

TEST(UpdatePackage, HeaderFieldsAtTheirOffsets) {
    const bytes_t package = make_package(iota_bytes(100), 0x469, {}, 7, 0x400);
    ASSERT_TRUE(bootlink::fits_update_header(package));
    const auto header = bootlink::get_update_header(package);
    EXPECT_EQ(header.payload_offset, 0x28u);
    EXPECT_EQ(header.payload_size, 100u);
    EXPECT_EQ(header.payload_crc, bootlink::crc32(iota_bytes(100)));
    EXPECT_EQ(header.compatibility, 7u);
    EXPECT_EQ(header.platform_code, 0x469u);
    EXPECT_EQ(header.app_header_offset, 0x400u);
    EXPECT_TRUE(bootlink::check_valid_bit(header));
    const auto payload = bootlink::compressed_data_of(header, package);
    EXPECT_EQ(bytes_t(payload.begin(), payload.end()), iota_bytes(100));
    EXPECT_TRUE(bootlink::is_offset_compatible(header, 0x400));
    EXPECT_FALSE(bootlink::is_offset_compatible(header, 0x200));
}

TEST(UpdatePackage, Checks) {
    const bytes_t good = make_package(iota_bytes(300), 0x483);
    struct Case {
        const char* name;
        bytes_t package;
        bool corrupted;
    };
    // Each call spoils a fresh copy, so a case differs from the good package in one 32-bit word
    // only.
    auto changed = [&](size_t offset, uint32_t value) {
        bytes_t p = good;
        put(p, offset, value);
        return p;
    };
    bytes_t flipped = good;
    // Byte 17 of the payload, which starts at 0x28; the header and its stored CRC stay as they
    // were.
    flipped[0x28 + 17] ^= std::byte{1};
    // The wrapping case needs a sum wider than 32 bits: 0xFFFFFFF0 + 300 would wrap to 284, which
    // lies inside the file. A length of 0x27 is one byte less than the header.
    const Case cases[] = {
        {"intact", good, false},
        {"valid word set", changed(0x00, 1), true},
        {"payload one byte beyond the file", changed(0x0C, 301), true},
        {"payload crc differs", flipped, true},
        {"offset and size wrap around 32 bits", changed(0x04, 0xFFFFFFF0u), true},
        {"shorter than its header", bytes_t(good.begin(), good.begin() + 0x27), true},
        {"empty file", {}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bootlink::is_corrupted(c.package), c.corrupted) << c.name;
        EXPECT_EQ(bootlink::is_valid(c.package), !c.corrupted) << c.name;
    }
    // The header claims 301 bytes but the data holds 300: the result must be empty, not a view
    // past the end.
    EXPECT_TRUE(bootlink::compressed_data_of(bootlink::get_update_header(changed(0x0C, 301)), good).empty());
}

TEST(Image, Checks) {
    const size_t offset = 0x200;
    const bytes_t good = make_image(4096, offset, 5);
    // An intact image has a CRC of 0 over all its bytes, so a single flipped bit shows up as a
    // non-zero result.
    EXPECT_EQ(bootlink::crc32(good), 0u);
    const auto header = bootlink::get_app_header(good, offset);
    EXPECT_EQ(header.image_size, 4096u);
    EXPECT_EQ(header.image_start, 0x08020000u);

    bytes_t flipped = good;
    // Byte 10 lies before the header at 0x200, so the header still reads correctly and only the
    // CRC can tell.
    flipped[10] ^= std::byte{0x80};
    bytes_t not_valid = good;
    put(not_valid, offset, uint32_t{1});
    bytes_t too_big = good;
    put(too_big, offset + 0x14, uint32_t{4097});
    struct Case {
        const char* name;
        bytes_t image;
        size_t offset;
        bool corrupted;
    };
    // At offset 4090 only 6 of the 4096 bytes are left, too few for a header. Trailing bytes are
    // accepted, so the CRC has to cover image_size bytes and not the whole span.
    const Case cases[] = {
        {"intact", good, offset, false},
        {"one bit flipped", flipped, offset, true},
        {"valid word set", not_valid, offset, true},
        {"image size beyond the range", too_big, offset, true},
        {"header beyond the range", good, 4090, true},
        {"trailing bytes after the image", concat({good, bytes({1, 2, 3})}), offset, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bootlink::is_image_corrupted(c.image, c.offset), c.corrupted) << c.name;

    const bytes_t package = make_package(iota_bytes(10), 0x483, good, 5);
    EXPECT_TRUE(bootlink::is_compatible(bootlink::get_update_header(package), header));
    EXPECT_FALSE(bootlink::is_compatible(bootlink::get_update_header(make_package({}, 0x483, good, 6)), header));
}

TEST(BootFlag, WordLayout) {
    struct Case {
        BootKey key;
        uint8_t argument;
    };
    for (const auto& c :
         {Case{BootKey::system_bootloader, 0}, Case{BootKey::update_app, 0x42}, Case{BootKey::run_app, 0xFF}}) {
        // Bits 20 to 31 hold the marker and key, bits 8 to 19 their complement as a check copy,
        // and bits 0 to 7 the argument.
        const uint32_t word = bootlink::make_boot_flag(c.key, c.argument);
        const uint32_t k = word >> 20;
        EXPECT_EQ(k & 0xFF, static_cast<uint32_t>(c.key));
        EXPECT_EQ(k & 0xF00, bootlink::boot_flag_marker);
        EXPECT_EQ((word >> 8) & 0xFFF, k ^ 0xFFF);
        EXPECT_EQ(bootlink::get_flag_arg(word), c.argument);
        EXPECT_EQ(bootlink::get_flag_pos(word), k);
        // The argument is outside the check copy, so it can be replaced without touching the other
        // 24 bits.
        const uint32_t cleared = bootlink::with_boot_arg(word, 0);
        EXPECT_EQ(cleared, word & ~0xFFu);
        EXPECT_EQ(bootlink::get_flag_pos(word ^ 0x100), 0u) << "a wrong check copy";
    }
    EXPECT_EQ(bootlink::get_flag_pos(0), 0u);
}

TEST(McuNames, ByDeviceCode) {
    struct Case {
        uint32_t code;
        std::vector<std::string_view> names;
    };
    // The names are compared in order. A code without names must also be reported as unknown.
    const Case cases[] = {
        {0x483, {"h725", "h723"}},
        {0x469, {"g474"}},
        {0x421, {"f446"}},
        {0x450, {}},
    };
    for (const auto& c : cases) {
        const auto names = bootlink::name_from_code(c.code);
        EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.end()), c.names) << c.code;
        EXPECT_EQ(bootlink::is_known_code(c.code), !c.names.empty()) << c.code;
    }
}

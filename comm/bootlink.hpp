#pragma once
// The contract between an application, its bootloader and the host updater:
// the records laid out in flash and in update packages, the checks that decide
// whether an image or a package is intact, the boot flag word, the CRC-32 and
// the table of MCU device codes. This header holds what works on plain bytes
// (host files and images); the flash-zone side lives with the firmware.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace bootlink {

// A package travels to the device's download zone in chunks of at most this
// many bytes; chunk k lands at byte k times this.
inline constexpr size_t update_chunk_size = 128;

// The devices' download zone, which receives a package from its first byte on:
// a package larger than this cannot arrive whole.
inline constexpr size_t download_zone_size = 256 * 1024;

// CRC-32/ISO-HDLC (IEEE 802.3): reflected polynomial 0xEDB88320, initial value
// and final XOR 0xFFFFFFFF; 0 for an empty range.
uint32_t crc32(std::span<const std::byte> data);
// Continues a CRC: crc32(a + b) == crc32_update(crc32(a), b).
uint32_t crc32_update(uint32_t crc, std::span<const std::byte> data);

// Header at the start of every update package and of the download zone.
// Little-endian words; the reserved words are kept with their widths.
struct update_header_t {
    uint32_t valid;           // 0 = valid
    uint32_t payload_offset;  // from the first header byte to the payload
    uint32_t reserved_08;
    uint32_t payload_size;
    uint32_t reserved_10;
    uint32_t payload_crc;  // CRC-32 of the payload
    uint32_t compatibility;
    uint32_t platform_code;  // STM32 device id of the target MCU
    uint32_t reserved_20;
    uint32_t app_header_offset;  // where the carried image keeps its application header
};
static_assert(sizeof(update_header_t) == 0x28);
static_assert(offsetof(update_header_t, payload_crc) == 0x14);
static_assert(offsetof(update_header_t, platform_code) == 0x1C);
static_assert(offsetof(update_header_t, app_header_offset) == 0x24);

// Header at a fixed offset inside every firmware image. Packed: a device
// reads it where it lies in flash, and inside a downloaded package it lies
// wherever the payload before it ends.
struct [[gnu::packed]] app_header_t {
    uint32_t valid;  // 0 = valid
    uint32_t reserved_04;
    uint64_t image_start;  // address of the image's first byte on the device
    uint32_t reserved_10;
    uint32_t image_size;
    uint32_t compatibility;
    uint32_t reserved_1c;  // the first of the fields this system does not read
};
static_assert(sizeof(app_header_t) == 0x20 && alignof(app_header_t) == 1);
static_assert(offsetof(app_header_t, image_start) == 0x08);
static_assert(offsetof(app_header_t, image_size) == 0x14);
static_assert(offsetof(app_header_t, compatibility) == 0x18);

// The mode the bootloader starts in after a reset.
enum class BootKey : uint8_t {
    system_bootloader = 1,  // recovery mode
    update_app = 2,         // update mode
    run_app = 3,            // run mode
};

// Headers read out of a byte range. The range must hold the whole header;
// fits_update_header and fits_app_header say whether it does.
update_header_t get_update_header(std::span<const std::byte> package);
app_header_t get_app_header(std::span<const std::byte> image, size_t header_offset);
bool fits_update_header(std::span<const std::byte> package);
bool fits_app_header(std::span<const std::byte> image, size_t header_offset);

bool check_valid_bit(const update_header_t& header);
bool check_valid_bit(const app_header_t& header);

// The payload of a package, or an empty span when the header's offset and size
// (added without wrap-around) do not lie within the package.
std::span<const std::byte> compressed_data_of(const update_header_t& header, std::span<const std::byte> package);

// A package is corrupted when it is too short for its header, its valid word is
// not 0, its payload does not lie wholly inside it, or the payload's CRC-32
// differs from the header's.
bool is_corrupted(std::span<const std::byte> package);
inline bool is_valid(std::span<const std::byte> package) { return !is_corrupted(package); }

// An image is intact when its application header (at header_offset) is valid,
// its image size fits the range and the CRC-32 over those image-size bytes is
// 0 (the image builder appends the bytes that make it so).
bool is_image_corrupted(std::span<const std::byte> image, size_t header_offset);

bool is_compatible(const update_header_t& update, const app_header_t& app);
bool is_offset_compatible(const update_header_t& update, uint32_t app_header_offset);

// Boot flag word, written by the application before a reset and read by the
// bootloader after it:
//   bits 31-20  K = marker | key (the marker's low 8 bits are 0)
//   bits 19-8   K XOR 0xFFF, a check copy
//   bits 7-0    boot argument
inline constexpr uint32_t boot_flag_marker = 0xB00;
uint32_t make_boot_flag(BootKey key, uint8_t argument);
// The word with its argument byte replaced.
uint32_t with_boot_arg(uint32_t flag, uint8_t argument);
// K when the check copy matches, else 0.
uint32_t get_flag_pos(uint32_t flag);
uint8_t get_flag_arg(uint32_t flag);

// Names of the MCU parts that carry a device code; empty for an unknown code.
std::span<const std::string_view> name_from_code(uint32_t code);
bool is_known_code(uint32_t code);

}  // namespace bootlink

#pragma once
// Synthetic firmware images and update packages for tests of the boot link
// and of the updater built on it.

#include <cstdint>
#include <filesystem>
#include <string>

#include "comm/bootlink.hpp"
#include "comm/support/bytes.hpp"

namespace vorn::testing {

// Appends the four bytes that bring the CRC-32 of the whole range to 0, as an
// image builder does for firmware images.
void append_crc32_zero(bytes_t& data);

// An image of `size` bytes (at least header_offset + 32 + 4) with a valid
// application header at `header_offset`, for the address `image_start`, and a
// CRC-32 of 0.
bytes_t make_image(size_t size, size_t header_offset, uint32_t compatibility = 1, uint64_t image_start = 0x08020000);

// An update package: header, then the payload, then `carried` (an image the
// package installs). The header's CRC-32 covers the payload.
bytes_t make_package(const bytes_t& payload, uint32_t platform_code, const bytes_t& carried = {},
                     uint32_t compatibility = 1, uint32_t app_header_offset = 0x200);

// Writes `content` to the file `path`, making its folder first, as an update package
// the updater reads; returns the path.
std::string write_package_file(const std::filesystem::path& path, const bytes_t& content);

}  // namespace vorn::testing

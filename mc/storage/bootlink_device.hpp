// The device half of the boot link: packages written chunk by chunk into the
// download zone (flash sector 2), the image a package carries checked and
// installed into the application or bootloader zone (sectors 1 and 0), and
// the boot-flag word through which the application tells its bootloader how
// to start after a reset. The records, checks on plain bytes and the CRC-32
// are shared with the host (comm/bootlink.hpp).
//
// Every range taken from a header is checked in 64 bits against the zone it
// must lie in before a byte of it is read or written.
//
// Called from the command handler's thread; the caller holds the system lock
// around update_bootloader.
#pragma once

#include "comm/bootlink.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace bootlink {

// Where every image built for this system keeps its application header. The
// simulated device runs no image out of its flash; this is the place its
// image builder would use.
inline constexpr uint32_t app_header_place = 0x400;

// The running application's header: a record of the device's own whose image
// starts at the first byte of the application zone.
const app_header_t& get_app_header();
uint32_t get_app_header_offset();
// Copies of the header at p + offset, at p + get_app_header_offset(), or
// get_app_header_offset() bytes into `image`; the caller makes sure the bytes
// are there.
app_header_t get_app_header(const std::byte* p, size_t offset);
app_header_t get_app_header(const std::byte* p);
app_header_t get_app_header(std::span<const std::byte> image);
// The header that lies at p, in place.
const app_header_t& app_header_at(const std::byte* p);

// The image a header describes: image size bytes from its image start. The
// caller makes sure they are the device's memory (a flash zone).
std::span<std::byte> data_of(const app_header_t& header);

// An application header where it lies in flash: corrupted when its valid
// word is not 0, when its image (taken to start get_app_header_offset() bytes
// before the header) does not lie wholly inside the application or the
// bootloader zone, or when the image's CRC-32 is not 0.
bool is_corrupted(const app_header_t& header);
// Also its image start is where the header says.
bool is_valid(const app_header_t& header);

// Programs one chunk of a package at zone start + chunk x 128. The chunk
// index, or -2 for more than 128 bytes, -4 when the CRC-32 of the data is not
// `crc`, -1 when the chunk does not lie wholly inside the zone or programming
// fails.
int32_t remote_write_data(std::span<std::byte> zone, uint16_t chunk, uint32_t crc, std::span<const std::byte> data);

// Checks the package in the download zone and the image it carries after its
// payload, and installs that image where its header says. -1: the package or
// the image is not intact, or the image's destination is not inside the
// application or bootloader zone; nothing is erased then. With `install`, an
// image that needs writing is erased in and programmed, and the device resets
// into update mode: no return. Otherwise -3 when the package's application
// header offset does not match this firmware's, the erase or programming
// result (0 = installed) when the image needs writing, else -2.
int32_t update_bootloader(bool install);

// The boot flag word, each write repeated until it reads back.
void set_boot_flag(BootKey key, uint8_t argument);
// Only the argument byte changes.
void set_boot_arg(uint8_t argument);
// The bootloader's reading of the word.
uint32_t get_flag_pos();
uint8_t get_flag_arg();

// Set the boot flag, then reset the device.
[[noreturn]] void reset_in_recovery_mode(uint8_t argument);
[[noreturn]] void reset_in_update_mode(uint8_t argument);
[[noreturn]] void reset_in_run_mode(uint8_t argument);

}  // namespace bootlink

// Flash zones of the firmware: a zone is a byte range of one flash sector,
// erased by whole sectors and programmed in 32-byte flash words, with the
// MCU's flash lock opened around every program and erase.
//
// Addresses are those of the sector bytes (mock/mc/flash.hpp); integers wide
// enough for any of them, so range checks never wrap.
//
// Called from one firmware thread at a time: callers that race with other
// firmware activity hold the system lock (utils::sys_lock_scope_t).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace flash {

// Opens the MCU's flash lock for its lifetime.
class unlock_context_t {
public:
    unlock_context_t();
    ~unlock_context_t() noexcept(false);
    unlock_context_t(const unlock_context_t&) = delete;
    unlock_context_t& operator=(const unlock_context_t&) = delete;
};

// [offset, offset + size) lies within a zone of `zone_size` bytes. Computed
// without wrap-around, so that offsets and sizes read from packets and flash
// pages can be checked as they come.
constexpr bool fits_in_zone(uint64_t offset, uint64_t size, uint64_t zone_size) {
    return offset <= zone_size && zone_size - offset >= size;
}
// The addresses [start, start + size) lie inside the zone (an empty range: its
// start lies in the zone or just past its end).
bool is_in_zone(uint64_t start, uint64_t size, std::span<const std::byte> zone);
// The part lies wholly inside the zone, as above; nothing lies in an empty
// zone.
bool is_in_zone(std::span<std::byte> part, std::span<std::byte> zone);
bool is_in_zone(const std::byte* p, std::span<std::byte> zone);
// Every byte reads erased; an empty zone is empty.
bool is_zone_empty(std::span<std::byte> zone);

// Erases every sector from the one holding the zone's first byte to the one
// holding its last; 0 (an empty zone erases nothing).
int erase_zone(std::span<std::byte> zone);
// 0 without erasing when the zone already reads erased, else erase_zone.
int erase_zone_if_not_empty(std::span<std::byte> zone);

// Programs the data from the zone's start in whole flash words; the bytes of
// the last word past the data are programmed erased (0xFF). Returns 1, with
// nothing programmed, when the zone cannot hold every word the data needs;
// else the OR of the word results (0).
int program_flash(std::span<std::byte> zone, std::span<const std::byte> data);
// One flash word of 32 bytes from src to dst; 0.
int program_flash_word(unsigned long dst, unsigned long src);
// Erases `count` sectors from `first`; 0.
int erase_sectors(unsigned first, unsigned count);

// The sized sector that holds addr; std::runtime_error "Invalid flash address"
// for none.
unsigned sector_from_addr(unsigned long addr);
// The first byte of sector n (sized when never touched).
unsigned long addr_from_sector(unsigned n);
// The simulated controller keeps no error flags.
void clear_error_flags();

}  // namespace flash

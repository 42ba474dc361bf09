/*
 * Checks, erases and programs byte ranges of the simulated flash. An erase maps the zone's first
 * and last byte to sector numbers, while programming cuts the data into flash words. Both end in a
 * function that holds an unlock_context_t while it changes the flash. Bad addresses and sector
 * numbers throw, but a zone too small for its data gives a return code.
 */
#include "mc/storage/flash.hpp"

#include "mock/mc/flash.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace flash {
namespace {

constexpr size_t word_size = vorn::mock::flash_word_size;

uintptr_t address_of(const std::byte* p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace

unlock_context_t::unlock_context_t() { HAL_FLASH_Unlock(); }

unlock_context_t::~unlock_context_t() noexcept(false) { HAL_FLASH_Lock(); }

bool is_in_zone(uint64_t start, uint64_t size, std::span<const std::byte> zone) {
    const uint64_t zone_start = address_of(zone.data());
    // The comparison comes first because the subtraction would wrap for a start below the zone.
    return start >= zone_start && fits_in_zone(start - zone_start, size, zone.size());
}

bool is_in_zone(std::span<std::byte> part, std::span<std::byte> zone) {
    // Without the empty check, an empty part at the zone's own address would pass.
    return !zone.empty() && is_in_zone(address_of(part.data()), part.size(), zone);
}

bool is_in_zone(const std::byte* p, std::span<std::byte> zone) {
    const uintptr_t zone_start = address_of(zone.data());
    return address_of(p) >= zone_start && address_of(p) - zone_start < zone.size();
}

bool is_zone_empty(std::span<std::byte> zone) {
    return std::all_of(zone.begin(), zone.end(), [](std::byte b) { return b == std::byte{0xFF}; });
}

int erase_zone(std::span<std::byte> zone) {
    if (zone.empty()) {
        return 0;
    }
    const unsigned first = sector_from_addr(address_of(zone.data()));
    // Uses the last byte, not the end address: a zone that fills its sector would otherwise take
    // the next sector with it.
    const unsigned last = sector_from_addr(address_of(zone.data()) + zone.size() - 1);
    return erase_sectors(first, last - first + 1);
}

int erase_zone_if_not_empty(std::span<std::byte> zone) { return is_zone_empty(zone) ? 0 : erase_zone(zone); }

int program_flash(std::span<std::byte> zone, std::span<const std::byte> data) {
    // Words are programmed whole, so the zone must hold the last one too:
    // a word past the zone's end would overwrite whatever follows it.
    const size_t whole = data.size() / word_size * word_size;
    // With 32-byte words, 70 bytes give whole = 64 and words_end = 96, so a 90-byte zone is
    // refused before any word is programmed.
    const size_t words_end = whole + (data.size() > whole ? word_size : 0);
    if (words_end > zone.size()) {
        return 1;
    }
    int result = 0;
    for (size_t offset = 0; offset < whole; offset += word_size) {
        result |= program_flash_word(address_of(zone.data() + offset), address_of(data.data() + offset));
    }
    if (whole < data.size()) {
        // The data ends inside this word: read nothing past it.
        std::array<std::byte, word_size> last;
        last.fill(std::byte{0xFF});
        std::memcpy(last.data(), data.data() + whole, data.size() - whole);
        result |= program_flash_word(address_of(zone.data() + whole), address_of(last.data()));
    }
    return result;
}

int program_flash_word(unsigned long dst, unsigned long src) {
    // Locks again when the function returns, and also if the program call throws.
    unlock_context_t unlock;
    clear_error_flags();
    vorn::mock::flash_program_word(dst, src);
    return 0;
}

int erase_sectors(unsigned first, unsigned count) {
    // Comparing count with the remainder avoids first + count, which could wrap. A first equal to
    // the sector count passes only with count 0, which erases nothing.
    if (first > vorn::mock::flash_sector_count || count > vorn::mock::flash_sector_count - first) {
        throw std::runtime_error("Invalid flash sector index");
    }
    unlock_context_t unlock;
    for (unsigned n = first; n < first + count; ++n) {
        vorn::mock::flash_erase_sector(n);
    }
    return 0;
}

unsigned sector_from_addr(unsigned long addr) {
    const std::optional<unsigned> sector = vorn::mock::find_flash_sector(addr, 1);
    if (!sector) {
        throw std::runtime_error("Invalid flash address");
    }
    return *sector;
}

unsigned long addr_from_sector(unsigned n) { return address_of(vorn::mock::get_flash_sector(n).data()); }

void clear_error_flags() {}

}  // namespace flash

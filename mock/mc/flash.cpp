/*
 * Emulates flash programming and erasing on plain host memory, reached through thread-local
 * pointers that must be set before use. A program or erase passes the lock check, then the check
 * of its address or index, then the step counter, and only then changes bytes. An operation
 * refused by a check therefore neither counts as a step nor uses up an armed power cut. Sector
 * buffers are created on first access, and address lookups see only those already created.
 */
#include "mock/mc/flash.hpp"

#include "app_utils/thread_local_address.hpp"
#include "mock/mc/reset.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vorn::mock {

APP_MODULE_LOCAL thread_local constinit flash_sectors_t* flash_sectors_ptr = nullptr;
APP_MODULE_LOCAL thread_local constinit std::atomic<uint32_t>* bootloader_flag_ptr = nullptr;

namespace {

APP_MODULE_LOCAL thread_local constinit bool flash_locked = true;

// A power cut fails the operation before it touches the flash: on the MCU an
// interrupted program or erase leaves the word or sector unusable, which the
// firmware cannot recover from anyway, so only clean cuts between steps are
// worth simulating.
void count_write_step(flash_sectors_t& flash) {
    // The exchange succeeds only if the armed value equals the current count, and it disarms the
    // cut at once, so the run after the reboot is not cut again at the same step. With
    // power_cut_at 3, the operations at counts 0, 1 and 2 complete, the next one throws and
    // write_steps stays 3.
    const uint64_t step = flash.write_steps.load();
    uint64_t cut = step;
    if (flash.power_cut_at.compare_exchange_strong(cut, flash_sectors_t::no_power_cut)) {
        throw reboot_exception_t();
    }
    flash.write_steps.store(step + 1);
}

bool holds(const std::vector<std::byte>& sector, unsigned long addr, size_t size) {
    if (sector.empty()) {
        return false;
    }
    const auto start = reinterpret_cast<uintptr_t>(sector.data());
    // Compares by subtraction, since addr + size could wrap. In a sector of 131072 bytes, offset
    // 131040 leaves 32 bytes and holds a flash word; offset 131041 leaves 31 and does not.
    return addr >= start && addr - start <= sector.size() && sector.size() - (addr - start) >= size;
}

}  // namespace

flash_sectors_t& get_flash_sectors() {
    if (flash_sectors_ptr == nullptr) {
        throw std::runtime_error("flash_sectors not set");
    }
    return *flash_sectors_ptr;
}

std::span<std::byte> get_flash_sector(unsigned long n) {
    flash_sectors_t& flash = get_flash_sectors();
    if (n >= flash_sector_count) {
        throw std::runtime_error("Invalid flash sector index");
    }
    std::vector<std::byte>& sector = flash.sectors[n];
    if (sector.empty()) {
        // Sized once only: a later resize could move the buffer and invalidate addresses already
        // handed out.
        sector.assign(flash_sector_sizes_H72x[n], std::byte{0xFF});
    }
    return sector;
}

std::optional<unsigned> find_flash_sector(unsigned long addr, size_t size) {
    const flash_sectors_t& flash = get_flash_sectors();
    for (unsigned n = 0; n < flash_sector_count; ++n) {
        if (holds(flash.sectors[n], addr, size)) {
            return n;
        }
    }
    return std::nullopt;
}

bool is_flash_locked() { return flash_locked; }

void flash_program_word(unsigned long dst, unsigned long src) {
    if (flash_locked) {
        throw std::runtime_error("Flash written while locked");
    }
    flash_sectors_t& flash = get_flash_sectors();
    if (!find_flash_sector(dst, flash_word_size)) {
        throw std::runtime_error("Invalid flash address");
    }
    count_write_step(flash);
    std::memmove(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src), flash_word_size);
}

void flash_erase_sector(unsigned n) {
    if (flash_locked) {
        throw std::runtime_error("Flash erased while locked");
    }
    const std::span<std::byte> sector = get_flash_sector(n);
    count_write_step(get_flash_sectors());
    std::fill(sector.begin(), sector.end(), std::byte{0xFF});
}

std::atomic<uint32_t>& bootloader_flag() {
    if (bootloader_flag_ptr == nullptr) {
        throw std::runtime_error("bootloader flag not set");
    }
    return *bootloader_flag_ptr;
}

}  // namespace vorn::mock

void HAL_FLASH_Unlock() {
    if (!vorn::mock::flash_locked) {
        throw std::runtime_error("HAL_FLASH_Unlock called twice");
    }
    vorn::mock::flash_locked = false;
}

void HAL_FLASH_Lock() {
    if (vorn::mock::flash_locked) {
        throw std::runtime_error("HAL_FLASH_Lock called twice");
    }
    vorn::mock::flash_locked = true;
}

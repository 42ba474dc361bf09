// The flash controller of the simulated STM32H72x, and the word of RAM that
// outlives a reset (the `.bootloader_flag` section), as firmware reaches them.
//
// Every simulated device owns its flash and that word (vorn::FlashSimInterface,
// mock/devices/flash_sim.hpp). The thread-local pointers below lead the
// firmware of a device to them; the device simulation sets them at the start
// of each of its sim threads, before the firmware runs. On any other thread
// they are null, and every operation here raises.
//
// A sector is a byte buffer that stays empty until first touched, is then
// given its size from flash_sector_sizes_H72x and reads erased (0xFF). The
// sectors are separate buffers: an address belongs to at most one of them and
// no operation spans two. Addresses are the host addresses of sector bytes.
//
// The flash lock is per firmware run (thread-local): locked at start, so a
// reboot finds it locked whatever the firmware did before.
//
// Program and erase operations are the device's write steps: they are
// counted, and a power cut armed on the device (for tests of what survives a
// power loss) fails one of them before it changes anything, by resetting the
// device.
//
// Misuse raises std::runtime_error with a fixed text; firmware does not catch
// it, so it ends the simulation run.
//
// Threads: the device's sim thread only.
#pragma once

#include "app_utils/thread_local_address.hpp"
#include "comm/bootlink.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace vorn::mock {

inline constexpr size_t flash_sector_count = 6;
// Bootloader, application, update download area, unused, EEPROM page 0 and 1.
inline constexpr std::array<size_t, flash_sector_count> flash_sector_sizes_H72x = {
    131072, 393216, bootlink::download_zone_size, 131072, 131072, 131072};
// The unit of programming: one flash word.
inline constexpr size_t flash_word_size = 32;

// The flash of one device.
struct flash_sectors_t {
    static constexpr uint64_t no_power_cut = std::numeric_limits<uint64_t>::max();

    std::array<std::vector<std::byte>, flash_sector_count> sectors;
    // Program and erase operations done since the device was built.
    std::atomic<uint64_t> write_steps{0};
    // The value of write_steps at which the next operation loses power.
    std::atomic<uint64_t> power_cut_at{no_power_cut};
};

APP_MODULE_LOCAL extern thread_local constinit flash_sectors_t* flash_sectors_ptr;
APP_MODULE_LOCAL extern thread_local constinit std::atomic<uint32_t>* bootloader_flag_ptr;

// "flash_sectors not set" when no device set the pointer.
flash_sectors_t& get_flash_sectors();
// Sector n, sized and erased on first access; "Invalid flash sector index"
// for n >= flash_sector_count.
std::span<std::byte> get_flash_sector(unsigned long n);
// The sector, among those already sized, that holds all of [addr, addr + size).
std::optional<unsigned> find_flash_sector(unsigned long addr, size_t size);

bool is_flash_locked();
// One flash word: the 32 bytes at src are copied to dst. "Flash written while
// locked" when locked; "Invalid flash address" when the word does not lie in
// one sized sector.
void flash_program_word(unsigned long dst, unsigned long src);
// Sector n reads erased afterwards (sized first when never touched). "Flash
// erased while locked" when locked.
void flash_erase_sector(unsigned n);

// The boot-flag word; "bootloader flag not set" when no device set the pointer.
std::atomic<uint32_t>& bootloader_flag();

}  // namespace vorn::mock

// The vendor library's flash lock. "HAL_FLASH_Unlock called twice" when already
// unlocked, "HAL_FLASH_Lock called twice" when already locked.
void HAL_FLASH_Unlock();
void HAL_FLASH_Lock();

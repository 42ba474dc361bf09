/*
 * Holds a simulated device's flash sectors and bootloader flag, and the init hook points the
 * `mock` pointers at them. An empty vector stands for an untouched sector, which `flash_sector`
 * fills with 0xFF on first access. Snapshot, restore and clear work on those same vectors and keep
 * that distinction.
 */
#include "mock/devices/flash_sim.hpp"

#include <algorithm>
#include <stdexcept>

namespace vorn {

void FlashSimInterface::clear_flash() {
    for (std::vector<std::byte>& sector : flash_.sectors) {
        // Dropped, not kept as capacity: a cleared device holds no flash.
        std::vector<std::byte>().swap(sector);
    }
    bootloader_flag_.store(0);
}

void FlashSimInterface::sim_thread_local_init_hook() {
    mock::flash_sectors_ptr = &flash_;
    mock::bootloader_flag_ptr = &bootloader_flag_;
}

// Even a read through `flash_sector` ends this state, since it sizes the sector.
bool FlashSimInterface::in_uninitialized_flash_state() const {
    return std::all_of(flash_.sectors.begin(), flash_.sectors.end(),
                       [](const std::vector<std::byte>& sector) { return sector.empty(); });
}

// The span dangles once `clear_flash` or a restore of an empty sector frees the buffer.
std::span<std::byte> FlashSimInterface::flash_sector(unsigned long n) {
    if (n >= mock::flash_sector_count) {
        throw std::runtime_error("Invalid flash sector index");
    }
    std::vector<std::byte>& sector = flash_.sectors[n];
    if (sector.empty()) {
        sector.assign(mock::flash_sector_sizes_H72x[n], std::byte{0xFF});
    }
    return sector;
}

FlashSimInterface::flash_image_t FlashSimInterface::snapshot_flash() const { return flash_.sectors; }

void FlashSimInterface::restore_flash(const flash_image_t& image) {
    // Every size is checked before any sector changes, so a rejected image leaves the flash as it
    // was.
    for (size_t n = 0; n < mock::flash_sector_count; ++n) {
        if (!image[n].empty() && image[n].size() != mock::flash_sector_sizes_H72x[n]) {
            throw std::runtime_error("flash image does not fit the sectors");
        }
    }
    // Copied into the existing buffers where they are sized, so that zones
    // the firmware holds keep pointing into its flash.
    for (size_t n = 0; n < mock::flash_sector_count; ++n) {
        if (image[n].empty()) {
            std::vector<std::byte>().swap(flash_.sectors[n]);
        } else {
            flash_.sectors[n].assign(image[n].begin(), image[n].end());
        }
    }
}

void FlashSimInterface::cut_power_after(uint64_t write_steps) {
    // The cut is an absolute step count: with 100 steps done, an argument of 5 stores 105. A later
    // call replaces it.
    flash_.power_cut_at.store(flash_.write_steps.load() + write_steps);
}

void FlashSimInterface::cancel_power_cut() { flash_.power_cut_at.store(mock::flash_sectors_t::no_power_cut); }

bool FlashSimInterface::is_power_cut_armed() const {
    return flash_.power_cut_at.load() != mock::flash_sectors_t::no_power_cut;
}

}  // namespace vorn

// vorn::FlashSimInterface: the memory of a simulated device that outlives a
// reset, its six flash sectors and the boot-flag word, and the power cuts that
// tests inject into its flash writes.
//
// A device simulation derives from it (a non-polymorphic base) and calls
// sim_thread_local_init_hook from its own thread-local start hook, on the
// first start and after every reboot, so that the firmware of each new sim
// thread finds the same flash (mock/mc/flash.hpp). Nothing here is
// thread-local, which is how a stored configuration survives a reboot;
// clear_flash, called when the simulation is reset, gives a device the flash
// of a new one.
//
// Threads: the firmware works on the flash from the sim thread. Host threads
// may call clear_flash, snapshot_flash, restore_flash and flash_sector only
// while no firmware runs (before the first start, paused between steps, or
// stopped); the power-cut and counter operations from any thread.
#pragma once

#include "mock/mc/flash.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vorn {

class FlashSimInterface {
public:
    using flash_image_t = std::array<std::vector<std::byte>, mock::flash_sector_count>;

    FlashSimInterface() = default;
    FlashSimInterface(const FlashSimInterface&) = delete;
    FlashSimInterface& operator=(const FlashSimInterface&) = delete;

    // Every sector untouched again and the boot-flag word 0; an armed power
    // cut stays armed.
    void clear_flash();
    // Points the calling thread's flash and boot-flag pointers at this device.
    void sim_thread_local_init_hook();
    // True while no sector was ever touched.
    bool in_uninitialized_flash_state() const;

    // Sector n as the firmware sees it (sized and erased on first access).
    std::span<std::byte> flash_sector(unsigned long n);
    // A copy of every sector (empty ones stay empty), and putting one back.
    flash_image_t snapshot_flash() const;
    void restore_flash(const flash_image_t& image);
    uint32_t bootloader_flag_word() const { return bootloader_flag_.load(); }

    // The next `write_steps` program or erase operations succeed; the one
    // after them loses power before it changes anything: it raises
    // vorn::reboot_exception_t on the sim thread. Fires once.
    void cut_power_after(uint64_t write_steps);
    void cancel_power_cut();
    bool is_power_cut_armed() const;
    // Program and erase operations done since the device was built.
    uint64_t flash_write_steps() const { return flash_.write_steps.load(); }

protected:
    ~FlashSimInterface() = default;

private:
    mock::flash_sectors_t flash_;
    std::atomic<uint32_t> bootloader_flag_{0};
};

}  // namespace vorn

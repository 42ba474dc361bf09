// The simulated flash of a device: sectors sized on first touch, the flash
// lock, the misuse texts, clearing, snapshots and injected power cuts.
#include "tests/mock/flash_fixtures.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn::testing {
namespace {

// The flash calls take destination and source as integers, so the tests pass pointers through this
// cast. It needs an unsigned long as wide as a pointer.
unsigned long address_of(const std::byte* p) { return reinterpret_cast<unsigned long>(p); }

TEST(FlashSim, SectorsAreUntouchedUntilFirstAccessThenSizedAndErased) {
    TestFlash flash;
    EXPECT_TRUE(flash.in_uninitialized_flash_state());
    on_device_thread(flash, [] {
        const std::span<std::byte> sector = mock::get_flash_sector(4);
        EXPECT_EQ(sector.size(), 131072u);
        EXPECT_TRUE(all_erased(sector));
        // Touches all six sectors, each sized by its own access.
        for (unsigned n = 0; n < mock::flash_sector_count; ++n) {
            EXPECT_EQ(mock::get_flash_sector(n).size(), mock::flash_sector_sizes_H72x[n]) << n;
        }
    });
    EXPECT_FALSE(flash.in_uninitialized_flash_state());
    // The loop above compares sizes only with this table, so the literal values pin the table
    // itself: 1152 KiB in total.
    EXPECT_EQ(mock::flash_sector_sizes_H72x, (std::array<size_t, 6>{131072, 393216, 262144, 131072, 131072, 131072}));
}

TEST(FlashSim, MisuseRaisesItsFixedText) {
    struct Case {
        const char* text;
        bool bound;  // whether the thread's flash pointers are set
        std::function<void()> misuse;
    };
    const std::vector<Case> cases = {
        {"flash_sectors not set", false, [] { mock::get_flash_sector(4); }},
        {"flash_sectors not set", false, [] { mock::find_flash_sector(0, 1); }},
        {"bootloader flag not set", false, [] { mock::bootloader_flag(); }},
        {"Invalid flash sector index", true, [] { mock::get_flash_sector(6); }},
        {"HAL_FLASH_Lock called twice", true, [] { HAL_FLASH_Lock(); }},
        {"HAL_FLASH_Unlock called twice", true,
         [] {
             // A run starts locked, so the first unlock passes and only the second raises.
             HAL_FLASH_Unlock();
             HAL_FLASH_Unlock();
         }},
        {"Flash written while locked", true,
         [] {
             std::array<std::byte, 32> word{};
             // The address is valid and nothing has unlocked the flash, so the lock alone can
             // raise here.
             mock::flash_program_word(address_of(mock::get_flash_sector(4).data()), address_of(word.data()));
         }},
        {"Flash erased while locked", true, [] { mock::flash_erase_sector(4); }},
        // A word that would run past a sector's end, and one outside every sector.
        {"Invalid flash address", true,
         [] {
             std::array<std::byte, 32> word{};
             const std::span<std::byte> sector = mock::get_flash_sector(4);
             HAL_FLASH_Unlock();
             // The 32-byte word starts 16 bytes before the sector's end and would overrun it by
             // 16. The unlock comes first, or the lock's text would be raised instead.
             mock::flash_program_word(address_of(sector.data() + sector.size() - 16), address_of(word.data()));
         }},
        {"Invalid flash address", true,
         [] {
             std::array<std::byte, 32> word{};
             HAL_FLASH_Unlock();
             // The destination is the array on the stack, which lies in no sector.
             mock::flash_program_word(address_of(word.data()), address_of(word.data()));
         }},
    };
    for (const Case& c : cases) {
        TestFlash flash;
        // Stays in place when a misuse raises nothing, so that case fails with a readable text.
        std::string raised = "(nothing raised)";
        // Each case gets a new thread because the flash pointers are thread-local.
        // on_device_thread won't do here: it binds the flash every time, and the unbound cases
        // need a thread that never ran the hook.
        std::thread([&] {
            if (c.bound) {
                flash.sim_thread_local_init_hook();
            }
            try {
                c.misuse();
            } catch (const std::runtime_error& e) {
                // Caught inside the thread, since an exception leaving a std::thread ends the
                // process. The join makes the text readable afterwards.
                raised = e.what();
            }
        }).join();
        EXPECT_EQ(raised, c.text);
    }
}

TEST(FlashSim, TheLockIsPerFirmwareRunAndLockedAtStart) {
    TestFlash flash;
    // Ends unlocked on purpose: the second run uses the same flash object, so finding it locked
    // shows that the lock belongs to the run, not to the flash.
    on_device_thread(flash, [] {
        EXPECT_TRUE(mock::is_flash_locked());
        HAL_FLASH_Unlock();
        EXPECT_FALSE(mock::is_flash_locked());
    });
    // A new run (a reboot's fresh sim thread) finds it locked again.
    on_device_thread(flash, [] { EXPECT_TRUE(mock::is_flash_locked()); });
}

TEST(FlashSim, ClearFlashGivesTheFlashOfANewDevice) {
    TestFlash flash;
    on_device_thread(flash, [] {
        HAL_FLASH_Unlock();
        std::array<std::byte, 32> word{};
        mock::flash_program_word(address_of(mock::get_flash_sector(2).data()), address_of(word.data()));
        HAL_FLASH_Lock();
        // The flag is stored after the flash is locked again; unlike a sector write, it needs no
        // unlock.
        mock::bootloader_flag().store(0x12345678);
    });
    EXPECT_EQ(flash.bootloader_flag_word(), 0x12345678u);
    EXPECT_EQ(flash.flash_sector(2)[0], std::byte{0});

    flash.clear_flash();
    // Asked before the sector is read below, because that access sizes it again.
    EXPECT_TRUE(flash.in_uninitialized_flash_state());
    EXPECT_EQ(flash.bootloader_flag_word(), 0u);
    EXPECT_TRUE(all_erased(flash.flash_sector(2)));
}

TEST(FlashSim, APowerCutFailsTheChosenWriteStepBeforeItChangesAnything) {
    TestFlash flash;
    // Two write steps pass and the third raises the reboot exception.
    flash.cut_power_after(2);
    EXPECT_TRUE(flash.is_power_cut_armed());
    std::vector<int> done;
    bool reset = false;
    on_device_thread(flash, [&] {
        const std::span<std::byte> sector = mock::get_flash_sector(3);
        std::array<std::byte, 32> word{};
        HAL_FLASH_Unlock();
        // Caught within the run, since on_device_thread would raise it again in the test.
        try {
            for (int i = 0; i < 4; ++i) {
                // Words go to offsets 0, 32, 64 and 96; the cut hits the one at 64.
                mock::flash_program_word(address_of(sector.data() + 32 * i), address_of(word.data()));
                done.push_back(i);
            }
        } catch (const reboot_exception_t&) {
            reset = true;
        }
    });
    EXPECT_TRUE(reset);
    EXPECT_EQ(done, (std::vector<int>{0, 1}));
    // The step that was cut isn't counted, and the cut disarms itself once it has fired.
    EXPECT_EQ(flash.flash_write_steps(), 2u);
    EXPECT_FALSE(flash.is_power_cut_armed());
    const std::span<std::byte> sector = flash.flash_sector(3);
    EXPECT_EQ(sector[32], std::byte{0});
    // Byte 32 belongs to the second word, which was written; from 64 on nothing changed.
    EXPECT_TRUE(all_erased(sector.subspan(64)));

    // Erases count as write steps too; a cancelled cut never fires.
    flash.cut_power_after(0);
    // Without this, a cut after 0 steps would fail the erase below.
    flash.cancel_power_cut();
    on_device_thread(flash, [] {
        HAL_FLASH_Unlock();
        mock::flash_erase_sector(3);
    });
    // The count runs on across firmware runs: two programmed words and one erase.
    EXPECT_EQ(flash.flash_write_steps(), 3u);
    EXPECT_TRUE(all_erased(flash.flash_sector(3)));
}

TEST(FlashSim, ASnapshotPutsBackEverySectorAsItWas) {
    TestFlash flash;
    flash.flash_sector(1)[7] = std::byte{0x42};
    // Only sector 1 has been touched so far, so the image holds no bytes for sector 5.
    const FlashSimInterface::flash_image_t image = flash.snapshot_flash();
    const std::byte* sector_1 = flash.flash_sector(1).data();
    flash.flash_sector(1)[7] = std::byte{0x43};
    // First touched after the snapshot: restoring has to bring it back to erased, though the image
    // has no content for it.
    flash.flash_sector(5)[0] = std::byte{0};

    flash.restore_flash(image);
    EXPECT_EQ(flash.flash_sector(1)[7], std::byte{0x42});
    // Restored in place: zones into the sector stay valid.
    EXPECT_EQ(flash.flash_sector(1).data(), sector_1);
    EXPECT_TRUE(image[5].empty());
    EXPECT_TRUE(all_erased(flash.flash_sector(5)));

    FlashSimInterface::flash_image_t wrong;
    // Ten bytes is neither an empty entry nor the 131072 bytes of sector 0, so the restore refuses
    // the image.
    wrong[0].resize(10);
    EXPECT_THROW(flash.restore_flash(wrong), std::runtime_error);
}

}  // namespace
}  // namespace vorn::testing

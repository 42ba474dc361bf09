// Flash zones: bounds, erasing whole sectors, programming whole words without
// reading past the data or writing past the zone, and the flash lock.
#include "tests/mock/flash_fixtures.hpp"

#include "mc/storage/flash.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace vorn::testing {
namespace {

TEST(FlashZones, ZoneBounds) {
    TestFlash flash;
    on_device_thread(flash, [] {
        const std::span<std::byte> sector = mock::get_flash_sector(2);
        // The zone covers bytes 128 to 383 of the sector; 384 is the first byte behind it. The
        // cases step over both edges by one byte.
        const std::span<std::byte> zone = sector.subspan(128, 256);
        struct Case {
            const char* name;
            std::span<std::byte> part;
            bool inside;
        };
        const Case cases[] = {
            {"the zone itself", zone, true},
            {"its first byte", sector.subspan(128, 1), true},
            {"its last byte", sector.subspan(383, 1), true},
            {"one byte before", sector.subspan(127, 2), false},
            {"one byte past its end", sector.subspan(383, 2), false},
            {"empty, at its end", sector.subspan(384, 0), true},
            {"empty, past its end", sector.subspan(385, 0), false},
            {"another sector", mock::get_flash_sector(3).subspan(128, 1), false},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(flash::is_in_zone(c.part, zone), c.inside) << c.name;
        }
        // An empty range in an empty zone is refused here, while fits_in_zone in the next test
        // accepts offset 0 and size 0 in a zone of size 0.
        EXPECT_FALSE(flash::is_in_zone(sector.subspan(0, 0), sector.subspan(0, 0)));
        EXPECT_TRUE(flash::is_in_zone(sector.data() + 383, zone));
        // A pointer stands for a byte, so the end of the zone is outside, although an empty span
        // at the same place is inside.
        EXPECT_FALSE(flash::is_in_zone(sector.data() + 384, zone));
        EXPECT_FALSE(flash::is_in_zone(sector.data() + 127, zone));
    });
}

TEST(FlashZones, RangesFromPacketsAreCheckedWithoutWrappingAround) {
    constexpr uint64_t max = UINT64_MAX;
    struct Case {
        uint64_t offset, size, zone_size;
        bool fits;
    };
    // A 64-bit sum of offset and size would wrap for the huge values: 1 + max gives 0 and max + 2
    // gives 1, both below 256. max + max gives max - 1, which would even pass for a zone of size
    // max.
    const Case cases[] = {
        {0, 256, 256, true},    {255, 1, 256, true},  {256, 0, 256, true},  {256, 1, 256, false},
        {257, 0, 256, false},   {0, 257, 256, false}, {1, max, 256, false}, {max, 2, 256, false},
        {max, max, max, false}, {0, max, max, true},  {0, 0, 0, true},      {1, 0, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(flash::fits_in_zone(c.offset, c.size, c.zone_size), c.fits)
            << c.offset << " + " << c.size << " in " << c.zone_size;
    }
}

TEST(FlashZones, ErasingAnUntouchedZoneErasesNothing) {
    TestFlash flash;
    flash.clear_flash();
    on_device_thread(flash, [] { EXPECT_EQ(flash::erase_zone_if_not_empty(mock::get_flash_sector(2)), 0); });
    EXPECT_EQ(flash.flash_write_steps(), 0u);
}

TEST(FlashZones, AZoneIsErasedByItsWholeSector) {
    TestFlash flash;
    flash.flash_sector(2)[10] = std::byte{0};
    // Byte 200000 lies in the sector but far outside the 64-byte zone. It is erased as well,
    // because flash is erased by the sector: whatever shares a sector with a zone goes with it.
    flash.flash_sector(2)[200'000] = std::byte{0};
    flash.flash_sector(3)[0] = std::byte{0};
    on_device_thread(flash, [] {
        const std::span<std::byte> zone = mock::get_flash_sector(2).subspan(0, 64);
        EXPECT_FALSE(flash::is_zone_empty(zone));
        EXPECT_EQ(flash::erase_zone_if_not_empty(zone), 0);
        EXPECT_EQ(flash::sector_from_addr(flash::addr_from_sector(5)), 5u);
    });
    EXPECT_EQ(flash.flash_write_steps(), 1u);
    EXPECT_TRUE(all_erased(flash.flash_sector(2)));
    EXPECT_EQ(flash.flash_sector(3)[0], std::byte{0});
}

TEST(FlashZones, ProgrammingRefusesDataThatDoesNotFitItsWords) {
    TestFlash flash;
    on_device_thread(flash, [] {
        const std::span<std::byte> sector = mock::get_flash_sector(2);
        const std::vector<std::byte> data(33, std::byte{0x11});
        // More data than zone.
        EXPECT_EQ(flash::program_flash(sector.subspan(0, 32), data), 1);
        // The data fits, but its second word would pass the zone's end.
        EXPECT_EQ(flash::program_flash(sector.subspan(0, 40), data), 1);
        // Both refusals come before the first word is programmed. The 33 bytes round up to two
        // 32-byte words, 64 bytes, which neither a zone of 32 nor one of 40 can take.
        EXPECT_TRUE(all_erased(sector.subspan(0, 64)));
        EXPECT_EQ(flash::program_flash(sector.subspan(0, 64), data), 0);
        EXPECT_EQ(flash::program_flash(sector.subspan(64, 0), {}), 0);
    });
    // These are the two words of the one accepted write; the refused calls and the empty one added
    // no step.
    EXPECT_EQ(flash.flash_write_steps(), 2u);
}

TEST(FlashZones, TheLastWordIsPaddedErasedWithoutReadingPastTheData) {
    TestFlash flash;
    on_device_thread(flash, [] {
        const std::span<std::byte> sector = mock::get_flash_sector(2);
        // An allocation of exactly 37 bytes: reading past it would be caught
        // by the address sanitizer.
        const std::unique_ptr<std::byte[]> data(new std::byte[37]);
        for (size_t i = 0; i < 37; ++i) {
            data[i] = static_cast<std::byte>(i);
        }
        EXPECT_EQ(flash::program_flash(sector.subspan(32, 96), std::span<const std::byte>(data.get(), 37)), 0);
        for (size_t i = 0; i < 37; ++i) {
            EXPECT_EQ(sector[32 + i], static_cast<std::byte>(i)) << i;
        }
        EXPECT_TRUE(all_erased(sector.subspan(0, 32)));
        // From byte 69 on everything is erased: 27 bytes of padding up to 96, the unused rest of
        // the zone up to 128, and the sector behind it up to 197.
        EXPECT_TRUE(all_erased(sector.subspan(32 + 37, 128)));
    });
}

TEST(FlashZones, TheLockIsClosedBetweenOperationsAndNeverOpenedTwice) {
    TestFlash flash;
    on_device_thread(flash, [] {
        const std::span<std::byte> sector = mock::get_flash_sector(2);
        const std::array<std::byte, 32> word{};
        const auto dst = reinterpret_cast<unsigned long>(sector.data());
        const auto src = reinterpret_cast<unsigned long>(word.data());
        EXPECT_EQ(flash::program_flash_word(dst, src), 0);
        EXPECT_TRUE(mock::is_flash_locked());
        EXPECT_EQ(flash::erase_sectors(2, 1), 0);
        EXPECT_TRUE(mock::is_flash_locked());

        std::string raised;
        try {
            // program_flash_word opens and closes the lock on its own, so calling it while an
            // unlock_context_t is alive is a second unlock, which the mock reports by throwing.
            // During unwinding the context closes the lock again, which is why it is found locked
            // afterwards.
            flash::unlock_context_t unlock;
            flash::program_flash_word(dst, src);
        } catch (const std::runtime_error& e) {
            raised = e.what();
        }
        EXPECT_EQ(raised, "HAL_FLASH_Unlock called twice");
        EXPECT_TRUE(mock::is_flash_locked());
        // Sector 5 alone has an address, as used above, but a run of two from there reaches sector
        // 6 and is refused.
        EXPECT_THROW(flash::erase_sectors(5, 2), std::runtime_error);
        // This address belongs to a local array, not to flash, so no sector contains it.
        EXPECT_THROW(flash::sector_from_addr(src), std::runtime_error);
    });
}

}  // namespace
}  // namespace vorn::testing

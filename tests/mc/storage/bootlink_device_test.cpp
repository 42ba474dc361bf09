// The device side of the boot link: chunks written into the download zone,
// packages and carried images checked before anything is erased, the install,
// and the boot flag that survives a reset.
#include "tests/mock/flash_fixtures.hpp"

#include "comm/support/images.hpp"
#include "mc/storage/bootlink_device.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;

// Exercises the boot link against simulated flash in which sector 0 holds the bootloader, sector 1
// the application and sector 2 the download zone. The install tests build a package around an
// image, copy it straight into the download zone and call update_bootloader, which checks it,
// erases the destination and copies the image there. Image headers hold real addresses inside the
// simulated sectors, so an image is only right for the flash it was built for. A reset appears as
// a reboot exception, and the boot flag word carries the chosen mode across it.
uint64_t address_of(const std::byte* p) { return reinterpret_cast<uintptr_t>(p); }

TEST(BootlinkDevice, ChunksLandAtTheirIndexInsideTheZoneOnly) {
    TestFlash flash;
    on_device_thread(flash, [] {
        const std::span<std::byte> zone = mock::get_flash_sector(2);
        const bytes_t chunk = iota_bytes(128, 1);
        const uint32_t crc = bootlink::crc32(chunk);
        struct Case {
            const char* name;
            uint16_t index;
            bytes_t data;
            uint32_t crc;
            int32_t result;
        };
        // The zone holds 262144 / 128 = 2048 chunks, so 2047 is the last index. The first case
        // breaks two rules and expects -2, which fixes the order: size is checked before the CRC.
        // The empty chunk at 2048 is accepted because zero bytes at the very end still fit.
        const Case cases[] = {
            {"129 bytes, wrong CRC too", 3, iota_bytes(129), 0, -2},
            {"128 bytes, wrong CRC", 3, chunk, crc ^ 1, -4},
            {"chunk 3", 3, chunk, crc, 3},
            {"the zone's last chunk", 2047, chunk, crc, 2047},
            {"one chunk past the zone", 2048, chunk, crc, -1},
            {"the highest index", 65535, chunk, crc, -1},
            {"an empty chunk", 2048, {}, 0, 2048},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(bootlink::remote_write_data(zone, c.index, c.crc, c.data), c.result) << c.name;
        }
        // Chunk 3 starts at 3 * 128 = 384. The erased ranges checked below are all that lies
        // before, between and after the two written chunks.
        EXPECT_EQ(bytes_of(zone.subspan(384, 128)), chunk);
        EXPECT_EQ(bytes_of(zone.subspan(262144 - 128)), chunk);
        EXPECT_TRUE(all_erased(zone.subspan(0, 384)));
        EXPECT_TRUE(all_erased(zone.subspan(512, 262144 - 640)));
        // Nothing reached the sector after the zone.
        EXPECT_TRUE(all_erased(mock::get_flash_sector(3)));
    });
}

TEST(BootlinkDevice, AShortLastChunkIsPaddedErased) {
    TestFlash flash;
    on_device_thread(flash, [] {
        const std::span<std::byte> zone = mock::get_flash_sector(2);
        // Exactly 100 bytes: reading past them would be caught by the address
        // sanitizer.
        const std::unique_ptr<std::byte[]> data(new std::byte[100]);
        std::memset(data.get(), 0x11, 100);
        const std::span<const std::byte> chunk(data.get(), 100);
        EXPECT_EQ(bootlink::remote_write_data(zone, 2047, bootlink::crc32(chunk), chunk), 2047);
        // The chunk starts 128 bytes before the zone's end, so its 100 bytes stop 28 short of it:
        // this is the last data byte, and what follows must still read as erased.
        EXPECT_EQ(zone[262144 - 29], std::byte{0x11});
        EXPECT_TRUE(all_erased(zone.subspan(262144 - 28)));
    });
}

// A package in the download zone carrying an image for `destination` (an
// address of the simulated flash) of `image_size` bytes, its application
// header at the place this firmware uses.
bytes_t package_for(uint64_t destination, size_t image_size) {
    // Four bytes are left for the CRC word, so the finished image is exactly image_size long, the
    // size its header states.
    bytes_t image = iota_bytes(image_size - 4, 0x21);
    bootlink::app_header_t header{};
    header.image_start = destination;
    header.image_size = static_cast<uint32_t>(image_size);
    // The header has to be in place before the CRC word is appended, since that word brings the
    // CRC over the whole image, header included, to 0.
    std::memcpy(image.data() + bootlink::app_header_place, &header, sizeof header);
    append_crc32_zero(image);
    return make_package(iota_bytes(300, 9), 0x483, image, 1, bootlink::app_header_place);
}

// Writes the zone directly, without the chunk protocol, and leaves whatever lies beyond the
// package as it was. A failed size assertion returns from this helper only; the calling test goes
// on.
void put_package(const bytes_t& package) {
    const std::span<std::byte> zone = mock::get_flash_sector(2);
    ASSERT_LE(package.size(), zone.size());
    std::copy(package.begin(), package.end(), zone.begin());
}

// The image a package built by package_for carries.
std::span<const std::byte> carried_image(const bytes_t& package, size_t image_size) {
    // The span points into the caller's package, which must outlive it; a temporary package would
    // leave it dangling. The 300 is the length of the filler that package_for puts ahead of the
    // image.
    return std::span(package).subspan(sizeof(bootlink::update_header_t) + 300, image_size);
}

TEST(BootlinkDevice, AnApplicationHeaderIsCheckedWhereItLies) {
    TestFlash flash;
    on_device_thread(flash, [] {
        const std::span<std::byte> app = mock::get_flash_sector(1);
        const std::span<std::byte> download = mock::get_flash_sector(2);
        // An image for the start of the application zone, there and, as
        // inside a package, at an odd place of the download zone.
        bytes_t image = iota_bytes(2044, 0x21);
        bootlink::app_header_t header{};
        header.image_start = address_of(app.data());
        header.image_size = 2048;
        std::memcpy(image.data() + bootlink::app_header_place, &header, sizeof header);
        append_crc32_zero(image);
        std::copy(image.begin(), image.end(), app.begin());
        // The same bytes at offset 301 put the header at an address with no alignment, as can
        // happen inside a package.
        std::copy(image.begin(), image.end(), download.begin() + 301);

        EXPECT_EQ(bootlink::get_app_header(std::span<const std::byte>(app)).image_start, header.image_start);
        const bootlink::app_header_t& in_app = bootlink::app_header_at(app.data() + bootlink::app_header_place);
        EXPECT_EQ(bootlink::data_of(in_app).data(), app.data());
        EXPECT_EQ(bootlink::data_of(in_app).size(), 2048u);
        EXPECT_TRUE(bootlink::is_valid(in_app));
        EXPECT_FALSE(bootlink::is_corrupted(in_app));
        // Intact, but not where it says it starts; and outside the image zones.
        const bootlink::app_header_t& in_download =
            bootlink::app_header_at(download.data() + 301 + bootlink::app_header_place);
        EXPECT_TRUE(bootlink::is_corrupted(in_download));
        EXPECT_FALSE(bootlink::is_valid(in_download));

        // The check reads the image bytes anew on each call, so a single flipped bit shows through
        // the header obtained earlier.
        app[2000] ^= std::byte{1};
        EXPECT_TRUE(bootlink::is_corrupted(in_app));
        EXPECT_FALSE(bootlink::is_valid(in_app));
    });
}

TEST(BootlinkDevice, AnIntactImageIsInstalledWhereItsHeaderSays) {
    TestFlash flash;
    on_device_thread(flash, [] {
        const std::span<std::byte> bootloader = mock::get_flash_sector(0);
        // Old contents in the destination: its whole sector is erased.
        bootloader[1500] = std::byte{0};
        // The new image covers 1024 to 3023. Byte 1500 lies inside it, but byte 5000 lies beyond
        // and is cleared only if the erase takes the whole sector.
        bootloader[5000] = std::byte{0};
        // 2000 bytes: not a whole number of flash words.
        const bytes_t package = package_for(address_of(bootloader.data() + 1024), 2000);
        put_package(package);
        // With false a successful install returns 0 to the caller; with true it resets the device
        // instead.
        EXPECT_EQ(bootlink::update_bootloader(false), 0);
        EXPECT_EQ(bytes_of(bootloader.subspan(1024, 2000)), bytes_of(carried_image(package, 2000)));
        EXPECT_TRUE(all_erased(bootloader.subspan(3024)));
        EXPECT_TRUE(all_erased(bootloader.subspan(0, 1024)));
    });
}

TEST(BootlinkDevice, ABrokenPackageOrImageIsRefusedBeforeAnythingIsErased) {
    struct Case {
        const char* name;
        // The package is built by a function because its destination address is known only once
        // the flash of that case exists.
        std::function<bytes_t(std::span<std::byte> app)> package;
        int32_t result;
    };
    // Takes and returns the package by value, so calls can be nested to change two fields. Nothing
    // is recomputed afterwards, so the checks see just the altered field.
    const auto header_field = [](bytes_t package, size_t offset, uint32_t value) {
        std::memcpy(package.data() + offset, &value, sizeof value);
        return package;
    };
    // Most cases start from a package that would install at the start of the application zone and
    // spoil one thing. The address cases build a consistent package for a bad destination: one
    // starts 1024 bytes before the zone's end with a 2048-byte image, and another lies so near the
    // top of the 64-bit range that start plus size overflows.
    const Case cases[] = {
        {"valid word not 0", [&](auto app) { return header_field(package_for(address_of(app.data()), 2048), 0x00, 1); },
         -1},
        {"payload CRC wrong",
         [&](auto app) { return header_field(package_for(address_of(app.data()), 2048), 0x14, 0); }, -1},
        {"payload end past the zone",
         [&](auto app) { return header_field(package_for(address_of(app.data()), 2048), 0x0C, 262144); }, -1},
        {"payload offset and size wrap 32 bits",
         [&](auto app) {
             // 0xFFFFFF00 + 0x154 is 0x100000054, which 32 bits cut to 0x54. A sum taken in 32
             // bits would look like a small end inside the zone.
             return header_field(header_field(package_for(address_of(app.data()), 2048), 0x04, 0xFFFFFF00u), 0x0C,
                                 0x154);
         },
         -1},
        {"package cut short: only its first half arrived",
         [&](auto app) {
             // The header still states the full length, while the second half of the payload reads
             // as erased flash.
             bytes_t package = package_for(address_of(app.data()), 2048);
             package.resize(package.size() / 2);
             return package;
         },
         -1},
        {"carried image CRC not 0",
         [&](auto app) {
             bytes_t package = package_for(address_of(app.data()), 2048);
             package[package.size() - 1] ^= std::byte{1};
             return package;
         },
         -1},
        {"carried header past the zone",
         [&](auto app) { return header_field(package_for(address_of(app.data()), 2048), 0x24, 0xFFFFFFF0u); }, -1},
        {"destination outside every image zone",
         [&](auto) { return package_for(address_of(mock::get_flash_sector(4).data()), 2048); }, -1},
        {"destination runs past the application zone",
         [&](auto app) { return package_for(address_of(app.data() + app.size() - 1024), 2048); }, -1},
        {"destination wraps 64 bits", [&](auto) { return package_for(std::numeric_limits<uint64_t>::max() - 8, 2048); },
         -1},
        {"another application-header offset",
         [&](auto app) { return header_field(package_for(address_of(app.data()), 2048), 0x24, 0x200); }, -1},
    };
    for (const Case& c : cases) {
        TestFlash flash;
        bool reset = false;
        on_device_thread(flash, [&] {
            const std::span<std::byte> app = mock::get_flash_sector(1);
            // A mark in the application zone: an erase of the sector would replace this 0, so
            // finding it afterwards shows that the refusal came first.
            app[100] = std::byte{0};
            put_package(c.package(app));
            // An install that went through would leave by the reboot exception. Catching it here
            // lets the mark still be checked, and the flag reports the reset outside the device
            // thread.
            try {
                EXPECT_EQ(bootlink::update_bootloader(true), c.result) << c.name;
            } catch (const reboot_exception_t&) {
                reset = true;
            }
            EXPECT_EQ(app[100], std::byte{0}) << c.name;
        });
        EXPECT_FALSE(reset) << c.name;
        // A refusal must also leave the boot flag alone, or the next reset would enter a mode
        // nobody asked for.
        EXPECT_EQ(flash.bootloader_flag_word(), 0u) << c.name;
    }
}

TEST(BootlinkDevice, AnImageForAnotherHeaderPlaceIsNotOffsetCompatible) {
    TestFlash flash;
    on_device_thread(flash, [] {
        const std::span<std::byte> app = mock::get_flash_sector(1);
        bytes_t image = iota_bytes(2044, 0x21);
        bootlink::app_header_t header{};
        header.image_start = address_of(app.data());
        header.image_size = 2048;
        // Here header and package agree on 0x200, so the image is consistent in itself and is
        // refused only because this firmware keeps its header elsewhere. That has its own result,
        // -3; changing the package field alone gives -1 in the test above.
        std::memcpy(image.data() + 0x200, &header, sizeof header);
        append_crc32_zero(image);
        put_package(make_package(iota_bytes(300, 9), 0x483, image, 1, 0x200));
        EXPECT_EQ(bootlink::update_bootloader(false), -3);
        EXPECT_TRUE(all_erased(app));
    });
}

TEST(BootlinkDevice, InstallingNowResetsIntoUpdateModeWithTheBootFlagKept) {
    // The device body and the test body share the two vectors below, so both take this lock to
    // touch them.
    std::mutex mutex;
    std::vector<uint32_t> flags_at_boot;
    std::vector<std::byte> installed;
    FlashDevice* device = nullptr;
    FlashDevice sim(
        [&] {
            size_t boots = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // The body runs again from the top after a reset. Recording the flag before
                // anything else shows the value that the reset left behind.
                flags_at_boot.push_back(mock::bootloader_flag().load());
                boots = flags_at_boot.size();
            }
            if (boots == 1) {
                // A different key and a non-zero argument are set first, so the flag seen at the
                // second boot can only come from the install, which must replace both parts.
                bootlink::set_boot_flag(bootlink::BootKey::run_app, 0x42);
                const std::span<std::byte> app = mock::get_flash_sector(1);
                put_package(package_for(address_of(app.data()), 4096));
                // Passing true ends the first boot here: the reset leaves the body, and the lines
                // below run only in the second boot.
                bootlink::update_bootloader(true);
                ADD_FAILURE() << "update_bootloader returned";
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                const std::span<std::byte> app = mock::get_flash_sector(1);
                installed.assign(app.begin(), app.begin() + 4096);
            }
            // The firmware clears the argument once it runs.
            bootlink::set_boot_arg(0);
            for (;;) {
                chThdSleepMilliseconds(100);
            }
        },
        "update");
    device = &sim;
    sim.run(5ms);
    EXPECT_EQ(sim.reboots.load(), 1);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(flags_at_boot.size(), 2u);
    // The first boot finds 0, the second the update key with argument 0, not the 0x42 set earlier.
    EXPECT_EQ(flags_at_boot[0], 0u);
    EXPECT_EQ(flags_at_boot[1], bootlink::make_boot_flag(bootlink::BootKey::update_app, 0));
    EXPECT_EQ(bootlink::get_flag_pos(flags_at_boot[1]), bootlink::boot_flag_marker | 2u);
    EXPECT_EQ(sim.bootloader_flag_word(), bootlink::make_boot_flag(bootlink::BootKey::update_app, 0));
    std::vector<std::byte> expected;
    {
        // The header inside the image contains the destination address, so the expected bytes must
        // be built for the same simulated flash, not a fresh one.
        const bytes_t package = package_for(address_of(device->flash_sector(1).data()), 4096);
        const auto image = carried_image(package, 4096);
        expected.assign(image.begin(), image.end());
    }
    EXPECT_EQ(installed, expected);
}

TEST(BootlinkDevice, TheBootFlagWordKeepsItsKeyWhenOnlyTheArgumentChanges) {
    TestFlash flash;
    on_device_thread(flash, [] {
        bootlink::set_boot_flag(bootlink::BootKey::update_app, 0x42);
        const uint32_t word = mock::bootloader_flag().load();
        // The word has three parts: the key in the top 12 bits, its complement in the next 12 and
        // the argument in the low 8. A top part of 0xA02, for instance, goes with a middle part of
        // 0x5FD, so a random word is unlikely to pass as a flag.
        EXPECT_EQ((word >> 8) & 0xFFF, (word >> 20) ^ 0xFFF);
        EXPECT_EQ(bootlink::get_flag_arg(), 0x42);
        EXPECT_EQ(bootlink::get_flag_pos(), word >> 20);
        bootlink::set_boot_arg(0);
        // Only the low byte may change; key and complement stay as they were.
        EXPECT_EQ(mock::bootloader_flag().load(), word & ~0xFFu);
        // The flag is written before the reset is raised, so it can be read once the exception has
        // been caught.
        EXPECT_THROW(bootlink::reset_in_recovery_mode(7), reboot_exception_t);
        EXPECT_EQ(mock::bootloader_flag().load(), bootlink::make_boot_flag(bootlink::BootKey::system_bootloader, 7));
        EXPECT_THROW(bootlink::reset_in_run_mode(0), reboot_exception_t);
        EXPECT_EQ(bootlink::get_flag_pos(), bootlink::boot_flag_marker | 3u);
    });
}

TEST(BootlinkDevice, TheRunningHeaderSitsAtTheStartOfTheApplicationZone) {
    TestFlash flash;
    on_device_thread(flash, [&] {
        // The test puts no image into sector 1, so this header belongs to the running program and
        // not to flash contents written here.
        EXPECT_EQ(bootlink::get_app_header().image_start, address_of(mock::get_flash_sector(1).data()));
        EXPECT_EQ(bootlink::get_app_header_offset(), bootlink::app_header_place);
    });
}

}  // namespace
}  // namespace vorn::testing

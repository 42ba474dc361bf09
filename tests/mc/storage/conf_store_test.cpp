// The configuration store: round trips of the whole memory image, a damaged
// store, and what survives a reboot and a reset of a simulated device.
#include "tests/mock/flash_fixtures.hpp"

#include "comm/records/gw_configuration.hpp"
#include "comm/records/vorn_mc_conf.hpp"
#include "mc/hw/sys_lock_scope.hpp"
#include "mc/storage/conf_store.hpp"
#include "mc/storage/eeprom.hpp"
#include "mc/storage/eeprom_tables.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;

// Compares the raw bytes, any padding included, so a single byte that storing or reading failed to
// carry over makes the images differ.
bool same_image(const vorn_mc_conf_t& a, const vorn_mc_conf_t& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

vorn_mc_conf_t non_default_configuration() {
    vorn_mc_conf_t conf;
    conf.phase_current_max = ampere_t(12.5f);
    conf.phase_adc_offsets = {2011, 2077, 1999};
    conf.pole_pairs = 14;
    conf.can_bus_id = 7;
    conf.vorn_name = {'p', 'u', 'm', 'p', '-', '7'};
    conf.position_kd_proc = second_t(0.002f);
    return conf;
}

TEST(ConfStore, TheWholeImageRoundTripsPhaseAdcOffsetsIncluded) {
    TestFlash flash;
    const vorn_mc_conf_t stored = non_default_configuration();
    ASSERT_FALSE(same_image(stored, vorn_mc_conf_t{}));
    on_device_thread(flash, [&] {
        utils::sys_lock_scope_t::init();
        ASSERT_TRUE(conf_store::init());
        // The target starts out as the sample, so the defaults expected after reading the empty
        // store must have been written by the read itself. An empty store counts as a successful
        // read.
        vorn_mc_conf_t read = stored;
        EXPECT_TRUE(conf_store::read_configuration(read));
        EXPECT_TRUE(same_image(read, vorn_mc_conf_t{}));

        EXPECT_TRUE(conf_store::store_configuration(stored));
        EXPECT_EQ(utils::sys_lock_scope_t::depth(), 0u);
        EXPECT_TRUE(conf_store::read_configuration(read));
        EXPECT_TRUE(same_image(read, stored));
        EXPECT_EQ(read.phase_adc_offsets, (stored_adc_offsets_t{2011, 2077, 1999}));
        // 21 records at 1000..1020 in the memory image's byte order, the
        // last of 12 bytes.
        const std::span<std::byte> page = mock::get_flash_sector(4);
        // Record 0 starts at byte 64, behind the two 32-byte status records, and each record takes
        // 32 bytes: 30 of data, then a 2-byte address. Chunk 20 therefore starts at 64 + 640 =
        // 704.
        for (unsigned chunk = 0; chunk < 21; ++chunk) {
            const unsigned offset = 64 + 32 * chunk;
            // The address is stored low byte first: 1005 is 0x03ED, so chunk 5, at offset 224, has
            // 0xED in byte 254 and 0x03 in byte 255.
            EXPECT_EQ(std::to_integer<unsigned>(page[offset + 30]) | std::to_integer<unsigned>(page[offset + 31]) << 8,
                      1000 + chunk);
            // Twenty full chunks carry 600 bytes and the last one 12, which makes an image of 612
            // bytes. A change in the size of vorn_mc_conf_t moves these numbers.
            const size_t size = chunk < 20 ? 30 : 12;
            EXPECT_EQ(std::memcmp(page.data() + offset, reinterpret_cast<const std::byte*>(&stored) + 30 * chunk, size),
                      0);
            EXPECT_TRUE(all_erased(page.subspan(offset + size, 30 - size)));
        }

        EXPECT_TRUE(conf_store::clear_store());
        EXPECT_TRUE(conf_store::read_configuration(read));
        EXPECT_TRUE(same_image(read, vorn_mc_conf_t{}));
    });
}

TEST(ConfStore, AStoreThatLacksAChunkIsAReadFaultNotNothingStored) {
    TestFlash flash;
    on_device_thread(flash, [&] {
        utils::sys_lock_scope_t::init();
        ASSERT_TRUE(conf_store::init());
        ASSERT_TRUE(conf_store::store_configuration(non_default_configuration()));
        // Chunk 5 (address 1005) is lost.
        const std::span<std::byte> page = mock::get_flash_sector(4);
        // Overwriting the low address byte turns 0x03ED into 0x0377, so the record now claims
        // address 887 and nothing in the page answers to 1005. The data bytes stay as they were.
        page[64 + 5 * 32 + 30] = std::byte{0x77};
        vorn_mc_conf_t read = non_default_configuration();
        EXPECT_FALSE(conf_store::read_configuration(read));
        EXPECT_TRUE(same_image(read, vorn_mc_conf_t{}));
    });
}

TEST(ConfStore, AReadWithoutAValidPageFails) {
    TestFlash flash;
    on_device_thread(flash, [&] {
        vorn_mc_conf_t read = non_default_configuration();
        // Without conf_store::init() no page is valid, and that is a failure, unlike the formatted
        // but empty store, which reads as success with defaults.
        EXPECT_FALSE(conf_store::read_configuration(read));
        EXPECT_TRUE(same_image(read, vorn_mc_conf_t{}));
    });
}

// What a test firmware read at each start.
struct boot_log_t {
    std::mutex mutex;
    // One entry per boot, in order; an empty optional stands for a read that failed.
    std::vector<std::optional<vorn_mc_conf_t>> actuator;
    std::vector<std::optional<gw_configuration>> gateway;
};

TEST(ConfStore, BothImagesSurviveARebootAndAResetOfTheSimulationDropsThem) {
    boot_log_t log;
    const vorn_mc_conf_t conf = non_default_configuration();
    gw_configuration gw;
    gw.name = {'g', 'w'};
    gw.can_bus_id = 5;
    gw.can_baudrate = CAN_Baudrate::_500K;
    // Actuator and gateway keep their images in different devices; one
    // firmware exercises both tables on two devices of its own.
    auto firmware = [&](bool gateway) {
        // The flag is captured by value because the parameter is gone once the outer call returns.
        // The references point to locals of the test that are declared before the devices and
        // therefore outlive them.
        return [&log, &conf, &gw, gateway] {
            utils::sys_lock_scope_t::init();
            size_t boots = 0;
            if (gateway) {
                constexpr auto& table = eeprom::EEPromFlashEmulator<gw_configuration>::VirtAddVarTab;
                eeprom::Init(table);
                gw_configuration read;
                const bool ok = eeprom::read_obj(read, eeprom::stored_record_vaddr) == eeprom::RetCode::success;
                {
                    std::lock_guard<std::mutex> lock(log.mutex);
                    log.gateway.push_back(ok ? std::optional(read) : std::nullopt);
                    // The log lies outside the simulated device and so keeps counting across
                    // reboots and resets: 1 at the first start, 2 after the reboot, 3 after the
                    // reset. Only the first start writes and reboots, which keeps the firmware
                    // from rebooting forever.
                    boots = log.gateway.size();
                }
                if (boots == 1) {
                    utils::sys_lock_scope_t scope;
                    eeprom::write_bytes(std::as_bytes(std::span(&gw, 1)), eeprom::stored_record_vaddr, table, 10ms);
                }
            } else {
                conf_store::init();
                vorn_mc_conf_t read;
                const bool ok = conf_store::read_configuration(read);
                {
                    std::lock_guard<std::mutex> lock(log.mutex);
                    log.actuator.push_back(ok ? std::optional(read) : std::nullopt);
                    boots = log.actuator.size();
                }
                if (boots == 1) {
                    conf_store::store_configuration(conf);
                }
            }
            if (boots == 1) {
                chThdSleepMilliseconds(1);
                NVIC_SystemReset();
            }
            for (;;) {
                chThdSleepMilliseconds(100);
            }
        };
    };
    FlashDevice actuator(firmware(false), "actuator");
    FlashDevice gateway(firmware(true), "gateway");
    for (FlashDevice* device : {&actuator, &gateway}) {
        device->run(10ms);
        EXPECT_EQ(device->reboots.load(), 1) << device->name;
    }
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        ASSERT_EQ(log.actuator.size(), 2u);
        EXPECT_TRUE(same_image(*log.actuator[0], vorn_mc_conf_t{}));
        ASSERT_TRUE(log.actuator[1]);
        EXPECT_TRUE(same_image(*log.actuator[1], conf));
        ASSERT_EQ(log.gateway.size(), 2u);
        // The gateway branch logs a read that finds no record as empty, while conf_store turns an
        // empty store into defaults, hence the different expectations for the first boot.
        EXPECT_FALSE(log.gateway[0]);
        ASSERT_TRUE(log.gateway[1]);
        EXPECT_EQ(std::memcmp(&*log.gateway[1], &gw, sizeof gw), 0);
    }
    // The gateway's 40-byte image: name, id, padding, rate little-endian.
    const std::span<std::byte> page = gateway.flash_sector(4);
    EXPECT_EQ(page[64], std::byte{'g'});
    // Chunk 1 holds image bytes 30 to 39, so byte 2 of its data is image byte 32, the id, and byte
    // 6 is image byte 36, the low byte of the rate. The record's last byte is the high byte of
    // address 1001, which is 0x03E9.
    EXPECT_EQ(page[96 + 2], std::byte{5});
    EXPECT_EQ(page[96 + 6], std::byte{2});
    EXPECT_EQ(page[96 + 31], std::byte{0x03});

    for (FlashDevice* device : {&actuator, &gateway}) {
        device->stop();
        // The device is stopped before its flash is dropped. The run that follows is the third
        // boot in the log, so it reads but neither writes nor reboots.
        device->reset();
        EXPECT_TRUE(device->in_uninitialized_flash_state());
        device->run(10ms);
    }
    std::lock_guard<std::mutex> lock(log.mutex);
    ASSERT_EQ(log.actuator.size(), 3u);
    EXPECT_TRUE(same_image(*log.actuator[2], vorn_mc_conf_t{}));
    ASSERT_EQ(log.gateway.size(), 3u);
    EXPECT_FALSE(log.gateway[2]);
}

}  // namespace
}  // namespace vorn::testing

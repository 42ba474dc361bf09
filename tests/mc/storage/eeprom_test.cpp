// EEPROM emulation: record placement, unchanged chunks, the page swap, the
// start-up recovery of every pair of page states, copies in progress, and
// values whose writes did not finish.
#include "tests/mock/flash_fixtures.hpp"

#include "comm/records/gw_configuration.hpp"
#include "mc/storage/eeprom.hpp"
#include "mc/storage/eeprom_tables.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace vorn::testing {
namespace {

using eeprom::PageIndex;
using eeprom::PageStatus;
using eeprom::RetCode;
using namespace std::chrono_literals;

constexpr auto& gw_table = eeprom::EEPromFlashEmulator<gw_configuration>::VirtAddVarTab;
constexpr unsigned short base = 1000;

// Byte i is seed * 31 + i * 7 modulo 256, so seed 1 gives 31, 38, 45 and so on. Both factors are
// odd, so for the seeds used here two values differ at every position and no byte repeats within a
// 40-byte value. Shifted or mixed-up chunks therefore show.
std::vector<std::byte> value_of(size_t size, unsigned seed) {
    std::vector<std::byte> value(size);
    for (size_t i = 0; i < size; ++i) {
        value[i] = static_cast<std::byte>(seed * 31 + i * 7);
    }
    return value;
}

// A 40-byte value splits into chunk 0 with bytes 0 to 29 and chunk 1 with bytes 30 to 39. The
// index must lie within the value: past the end, the unsigned subtraction would wrap and the
// iterators would leave the vector.
std::vector<std::byte> chunk_of(const std::vector<std::byte>& value, size_t index) {
    const size_t start = index * eeprom::record_data_size;
    const size_t size = std::min(eeprom::record_data_size, value.size() - start);
    return {value.begin() + static_cast<std::ptrdiff_t>(start),
            value.begin() + static_cast<std::ptrdiff_t>(start + size)};
}

RetCode write(const std::vector<std::byte>& value) { return eeprom::write_bytes(value, base, gw_table, 10ms); }

// Folds every failure into an empty optional, which keeps comparisons with an expected value
// short. Tests that care which code came back call eeprom::read_bytes directly. The default size
// is that of the gateway image.
std::optional<std::vector<std::byte>> read(size_t size = 40) {
    std::vector<std::byte> value(size);
    if (eeprom::read_bytes(value, base) != RetCode::success) {
        return std::nullopt;
    }
    return value;
}

// A data record as it lies in a page.
struct record_view_t {
    uint16_t vaddr;
    std::vector<std::byte> data;
};

// A record is 32 bytes, 30 of data and then its address, low byte first: 0xE8 0x03 reads as 1000.
// The data is copied, so the view does not depend on the page afterwards.
record_view_t record_at(std::span<const std::byte> page, unsigned offset) {
    return {static_cast<uint16_t>(std::to_integer<unsigned>(page[offset + 30]) |
                                  std::to_integer<unsigned>(page[offset + 31]) << 8),
            {page.begin() + offset, page.begin() + offset + 30}};
}

// Data bytes of a record: the chunk, then erased bytes.
std::vector<std::byte> padded(std::vector<std::byte> chunk) {
    chunk.resize(30, std::byte{0xFF});
    return chunk;
}

// Puts a page into `status` with the given chunks of `value` as its data
// records (an invalid page has a status record B that is neither 0 nor erased).
void make_page(PageIndex page, PageStatus status, const std::vector<std::byte>& value = {},
               std::vector<size_t> chunks = {}) {
    // An erased page gets no status write, so it has to be erased already. Calling this again for
    // a page that is valid leaves its records in place and appends further chunks, which the tests
    // use to imitate unfinished writes.
    if (status == PageStatus::receiving || status == PageStatus::valid) {
        ASSERT_EQ(eeprom::writePageStatus(page, status), RetCode::success);
    } else if (status == PageStatus::invalid) {
        ASSERT_EQ(eeprom::write_var(page, 0, 0), RetCode::success);
        ASSERT_EQ(eeprom::write_var(page, 32, 0x1234), RetCode::success);
    }
    // The chunks go in one after the other in the order given, each at the lowest free slot,
    // looked up anew every time. The selection matters: a value counts as written only once its
    // last chunk is there, so {0} leaves a 40-byte write unfinished and {0, 1} completes it.
    for (size_t chunk : chunks) {
        ASSERT_EQ(eeprom::write_var(page, eeprom::get_first_free_address(page), chunk_of(value, chunk),
                                    static_cast<unsigned short>(base + chunk)),
                  RetCode::success);
    }
}

TEST(Eeprom, FreshFlashIsFormattedWithPageZeroValid) {
    TestFlash flash;
    on_device_thread(flash, [] {
        std::vector<std::byte> out(40);
        EXPECT_EQ(eeprom::read_bytes(out, base), RetCode::no_valid_page);
        EXPECT_EQ(eeprom::Init(gw_table), RetCode::success);
        EXPECT_EQ(eeprom::getPageStatus(PageIndex::page_0), PageStatus::valid);
        EXPECT_EQ(eeprom::getPageStatus(PageIndex::page_1), PageStatus::erased);
        // After formatting, the failure changes from no_valid_page to no_record: there is a page
        // to search, just nothing in it.
        EXPECT_EQ(eeprom::read_bytes(out, base), RetCode::no_record);
        // An empty read asks for no record and so succeeds even in the empty page.
        EXPECT_EQ(eeprom::read_bytes(std::span<std::byte>(), base), RetCode::success);
    });
    const std::span<std::byte> page = flash.flash_sector(4);
    EXPECT_EQ(bytes_of(page.subspan(0, 2)), (std::vector<std::byte>{std::byte{0}, std::byte{0}}));
    EXPECT_EQ(bytes_of(page.subspan(32, 2)), (std::vector<std::byte>{std::byte{0}, std::byte{0}}));
    EXPECT_TRUE(all_erased(page.subspan(2, 30)));
    EXPECT_TRUE(all_erased(page.subspan(64)));
}

TEST(Eeprom, RecordsGoToTheLowestFreeSlotsAndUnchangedChunksCostNothing) {
    TestFlash flash;
    const std::vector<std::byte> first = value_of(40, 1);
    std::vector<std::byte> second = first;
    // Byte 35 belongs to chunk 1 and byte 3, changed below, to chunk 0, so the two edits take
    // different paths: the last chunk alone, or the first chunk plus the last.
    second[35] = std::byte{0x5A};
    std::vector<std::byte> third = second;
    third[3] = std::byte{0xA5};
    uint64_t steps_before_rewrite = 0;
    on_device_thread(flash, [&] {
        ASSERT_EQ(eeprom::Init(gw_table), RetCode::success);
        EXPECT_EQ(write(first), RetCode::success);
        EXPECT_EQ(read(), first);
        steps_before_rewrite = flash.flash_write_steps();
        EXPECT_EQ(write(first), RetCode::success);
        EXPECT_EQ(flash.flash_write_steps(), steps_before_rewrite);
        EXPECT_EQ(write(second), RetCode::success);
        EXPECT_EQ(read(), second);
        // A change in the first chunk appends it and then the last chunk,
        // which commits the write.
        EXPECT_EQ(write(third), RetCode::success);
        EXPECT_EQ(read(), third);
    });
    const std::span<std::byte> page = flash.flash_sector(4);
    struct Expected {
        unsigned offset;
        uint16_t vaddr;
        std::vector<std::byte> data;
    };
    const Expected expected[] = {
        {64, 1000, chunk_of(first, 0)},           {96, 1001, padded(chunk_of(first, 1))},
        {128, 1001, padded(chunk_of(second, 1))}, {160, 1000, chunk_of(third, 0)},
        {192, 1001, padded(chunk_of(third, 1))},
    };
    for (const Expected& e : expected) {
        const record_view_t record = record_at(page, e.offset);
        EXPECT_EQ(record.vaddr, e.vaddr) << e.offset;
        EXPECT_EQ(record.data, e.data) << e.offset;
    }
    EXPECT_TRUE(all_erased(page.subspan(224)));
}

TEST(Eeprom, AFullPageSwapsItsCurrentRecordsIntoTheOtherPage) {
    TestFlash flash;
    const std::vector<std::byte> old_value = value_of(40, 2);
    std::vector<std::byte> new_value = old_value;
    new_value[0] = std::byte{0x77};
    on_device_thread(flash, [&] {
        ASSERT_EQ(eeprom::Init(gw_table), RetCode::success);
        ASSERT_EQ(write(old_value), RetCode::success);
        // Rewrites of the last chunk fill the page: 4096 records, the last
        // data record in use.
        while (eeprom::get_first_free_address(PageIndex::page_0) < 131072) {
            // After the first write four slots are in use, two status and two data records, so
            // 4092 rewrites fill the rest of the 4096 * 32 = 131072 bytes. They repeat the same
            // bytes, which write_bytes would skip, hence the direct write_var.
            ASSERT_EQ(eeprom::write_var(PageIndex::page_0, eeprom::get_first_free_address(PageIndex::page_0),
                                        chunk_of(old_value, 1), 1001),
                      RetCode::success);
        }
        EXPECT_EQ(eeprom::get_first_free_var_index(PageIndex::page_0), 4096u);
        EXPECT_EQ(read(), old_value);
        EXPECT_EQ(eeprom::getNumPageSwaps(), 0u);

        // No slot is free for the changed first chunk, so this write has to move the records to
        // page 1 first and then append there.
        EXPECT_EQ(write(new_value), RetCode::success);
        EXPECT_EQ(eeprom::getNumPageSwaps(), 1u);
        EXPECT_EQ(eeprom::getPageStatus(PageIndex::page_0), PageStatus::erased);
        EXPECT_EQ(eeprom::getPageStatus(PageIndex::page_1), PageStatus::valid);
        EXPECT_EQ(read(), new_value);
    });
    EXPECT_TRUE(all_erased(flash.flash_sector(4)));
    const std::span<std::byte> page = flash.flash_sector(5);
    // The copies in table order, one slot per table address; the addresses
    // without a record (1002..1006) leave theirs erased, and the new records
    // fill them from the first.
    EXPECT_EQ(record_at(page, 64).vaddr, 1000);
    EXPECT_EQ(record_at(page, 64).data, chunk_of(old_value, 0));
    EXPECT_EQ(record_at(page, 96).vaddr, 1001);
    EXPECT_EQ(record_at(page, 96).data, padded(chunk_of(old_value, 1)));
    // The new first chunk follows the copies at 128, and the last chunk is written again at 160
    // although its bytes did not change, because it commits the write.
    EXPECT_EQ(record_at(page, 128).vaddr, 1000);
    EXPECT_EQ(record_at(page, 128).data, chunk_of(new_value, 0));
    EXPECT_EQ(record_at(page, 160).vaddr, 1001);
    EXPECT_TRUE(all_erased(page.subspan(192)));
}

TEST(Eeprom, StartUpRecoversEveryPairOfPageStates) {
    const std::vector<std::byte> value = value_of(40, 3);
    const std::vector<size_t> whole = {0, 1};
    const std::vector<size_t> first_copy = {0};
    struct Case {
        PageStatus status_0;
        std::vector<size_t> chunks_0;
        PageStatus status_1;
        std::vector<size_t> chunks_1;
        PageStatus after_0;
        PageStatus after_1;
        // In each of the rows with false, page 0 ends valid, page 1 ends erased and the value is
        // gone, as after formatting.
        bool value_kept;
    };
    using S = PageStatus;
    // A valid page beside a receiving one ends erased and the receiving page valid, in either
    // order: the interrupted copy is finished, not undone. A receiving page beside an erased one
    // simply becomes valid, since it already holds the whole value.
    const Case cases[] = {
        {S::erased, {}, S::valid, whole, S::erased, S::valid, true},
        {S::erased, {}, S::receiving, whole, S::erased, S::valid, true},
        {S::erased, {}, S::erased, {}, S::valid, S::erased, false},
        {S::erased, {}, S::invalid, whole, S::valid, S::erased, false},
        {S::receiving, first_copy, S::valid, whole, S::valid, S::erased, true},
        {S::receiving, whole, S::erased, {}, S::valid, S::erased, true},
        {S::receiving, whole, S::receiving, whole, S::valid, S::erased, false},
        {S::receiving, whole, S::invalid, whole, S::valid, S::erased, false},
        {S::valid, whole, S::valid, whole, S::valid, S::erased, false},
        {S::valid, whole, S::erased, {}, S::valid, S::erased, true},
        {S::valid, whole, S::receiving, first_copy, S::erased, S::valid, true},
        {S::valid, whole, S::invalid, {}, S::erased, S::valid, true},
        {S::invalid, whole, S::valid, whole, S::valid, S::erased, false},
        {S::invalid, whole, S::erased, {}, S::valid, S::erased, false},
    };
    for (const Case& c : cases) {
        TestFlash flash;
        on_device_thread(flash, [&] {
            make_page(PageIndex::page_0, c.status_0, value, c.chunks_0);
            make_page(PageIndex::page_1, c.status_1, value, c.chunks_1);
            // An ASSERT that fails in make_page leaves only that helper, not the test, so the
            // states are checked again before Init sees them.
            ASSERT_EQ(eeprom::getPageStatus(PageIndex::page_0), c.status_0);
            ASSERT_EQ(eeprom::getPageStatus(PageIndex::page_1), c.status_1);

            EXPECT_EQ(eeprom::Init(gw_table), RetCode::success);
            const std::string row = "rows " + std::to_string(static_cast<int>(c.status_0)) + "/" +
                                    std::to_string(static_cast<int>(c.status_1));
            EXPECT_EQ(eeprom::getPageStatus(PageIndex::page_0), c.after_0) << row;
            EXPECT_EQ(eeprom::getPageStatus(PageIndex::page_1), c.after_1) << row;
            EXPECT_EQ(read(), c.value_kept ? std::optional(value) : std::nullopt) << row;
            if (c.after_0 == S::erased) {
                EXPECT_TRUE(all_erased(mock::get_flash_sector(4))) << row;
            }
            if (c.after_1 == S::erased) {
                EXPECT_TRUE(all_erased(mock::get_flash_sector(5))) << row;
            }
        });
    }
}

TEST(Eeprom, WritesDuringACopyInProgressAreReadAndKeptAtStartUp) {
    TestFlash flash;
    const std::vector<std::byte> old_value = value_of(40, 4);
    const std::vector<std::byte> new_value = value_of(40, 5);
    on_device_thread(flash, [&] {
        // A swap that failed after its first copy left page 1 receiving.
        make_page(PageIndex::page_0, PageStatus::valid, old_value, {0, 1});
        make_page(PageIndex::page_1, PageStatus::receiving, old_value, {0});
        EXPECT_EQ(read(), old_value);
        EXPECT_EQ(write(new_value), RetCode::success);
        // Page 1 held one copy at 64; the two new chunks take 96 and 128, so the next free slot is
        // 160. The write went into the receiving page, not the valid one.
        EXPECT_EQ(eeprom::get_first_free_address(PageIndex::page_1), 160u);
        EXPECT_EQ(read(), new_value);
        // Finishing the copy must not carry the old chunks of page 0 over the newer ones in page
        // 1; otherwise the new value would be lost here.
        EXPECT_EQ(eeprom::Init(gw_table), RetCode::success);
        EXPECT_EQ(eeprom::getPageStatus(PageIndex::page_0), PageStatus::erased);
        EXPECT_EQ(eeprom::getPageStatus(PageIndex::page_1), PageStatus::valid);
        EXPECT_EQ(read(), new_value);
    });
}

TEST(Eeprom, APowerCutDuringStartUpRecoveryLosesNothing) {
    // A swap that lost power after its first copy; the recovery at the next
    // start loses power in turn at each of its write steps.
    const std::vector<std::byte> value = value_of(40, 9);
    TestFlash flash;
    on_device_thread(flash, [&] {
        make_page(PageIndex::page_0, PageStatus::valid, value, {0, 1});
        make_page(PageIndex::page_1, PageStatus::receiving, value, {0});
    });
    const FlashSimInterface::flash_image_t interrupted = flash.snapshot_flash();
    const uint64_t before = flash.flash_write_steps();
    on_device_thread(flash, [] { ASSERT_EQ(eeprom::Init(gw_table), RetCode::success); });
    // A recovery that runs through gives the number of write steps, so the loop can cut the power
    // at each one instead of at guessed points.
    const uint64_t recovery_steps = flash.flash_write_steps() - before;
    ASSERT_GE(recovery_steps, 3u);
    for (uint64_t step = 0; step < recovery_steps; ++step) {
        flash.restore_flash(interrupted);
        flash.cut_power_after(step);
        // The step stays below the count of a full recovery, so the cut falls inside Init, which
        // leaves by exception. The next device thread is the restart that must finish the job from
        // whatever that cut left behind.
        on_device_thread(flash, [] { EXPECT_THROW(eeprom::Init(gw_table), reboot_exception_t); });
        on_device_thread(flash, [&] {
            EXPECT_EQ(eeprom::Init(gw_table), RetCode::success) << step;
            EXPECT_EQ(read(), value) << step;
            EXPECT_EQ(eeprom::getPageStatus(PageIndex::page_0), PageStatus::erased) << step;
            EXPECT_EQ(eeprom::getPageStatus(PageIndex::page_1), PageStatus::valid) << step;
        });
    }
}

TEST(Eeprom, AnUnfinishedChunkInTheValidPageDoesNotCountForAWriteIntoTheReceivingPage) {
    const std::vector<std::byte> old_value = value_of(40, 10);
    std::vector<std::byte> new_value = value_of(40, 11);
    TestFlash flash;
    on_device_thread(flash, [&] {
        // Page 0 holds the old value and, after it, the first chunk of the
        // new one from a write that never finished; page 1 is receiving.
        make_page(PageIndex::page_0, PageStatus::valid, old_value, {0, 1});
        make_page(PageIndex::page_0, PageStatus::valid, new_value, {0});
        make_page(PageIndex::page_1, PageStatus::receiving);
        // The stray first chunk lies after the last chunk that completed the old value, and so
        // does not take part in the read.
        EXPECT_EQ(read(), old_value);
        EXPECT_EQ(write(new_value), RetCode::success);
        // Both chunks were written, at 64 and 96. Had the matching chunk in page 0 counted as
        // already stored, only the last one would have gone to page 1 and the free address would
        // be 96.
        EXPECT_EQ(eeprom::get_first_free_address(PageIndex::page_1), 128u);
        EXPECT_EQ(read(), new_value);
    });
}

TEST(Eeprom, AWriteThatStoppedBeforeItsLastChunkIsIgnored) {
    TestFlash flash;
    const std::vector<std::byte> old_value = value_of(40, 6);
    std::vector<std::byte> new_value = old_value;
    // Bytes 1 and 39 lie in different chunks, so a read that mixed chunks of the two writes would
    // match neither value.
    new_value[1] = std::byte{0};
    new_value[39] = std::byte{0};
    on_device_thread(flash, [&] {
        ASSERT_EQ(eeprom::Init(gw_table), RetCode::success);
        ASSERT_EQ(write(old_value), RetCode::success);
        // The first chunk of the new value reached the flash, its last did not.
        make_page(PageIndex::page_0, PageStatus::valid, new_value, {0});
        EXPECT_EQ(read(), old_value);
        // Writing the new value again finds its first chunk there and commits
        // it with the last.
        const unsigned before = eeprom::get_first_free_address(PageIndex::page_0);
        EXPECT_EQ(write(new_value), RetCode::success);
        // One record was enough: the old value took 64 and 96 and the unfinished chunk 128, so the
        // free address moves from 160 to 192.
        EXPECT_EQ(eeprom::get_first_free_address(PageIndex::page_0), before + 32);
        EXPECT_EQ(read(), new_value);
        // And going back to the old value rewrites the first chunk, since
        // what the page holds last for it is not the old bytes.
        EXPECT_EQ(write(old_value), RetCode::success);
        EXPECT_EQ(read(), old_value);
    });
}

TEST(Eeprom, AStoredValueWithoutOneOfItsChunksIsDamagedNotAbsent) {
    TestFlash flash;
    const std::vector<std::byte> value = value_of(40, 7);
    on_device_thread(flash, [&] {
        ASSERT_EQ(eeprom::Init(gw_table), RetCode::success);
        std::vector<std::byte> out(40);
        EXPECT_EQ(eeprom::read_bytes(out, base), RetCode::no_record);
        make_page(PageIndex::page_0, PageStatus::valid, value, {1});
        // The last chunk is present, so a value was committed; the missing first chunk makes that
        // damage, where the empty page above gave no_record.
        EXPECT_EQ(eeprom::read_bytes(out, base), RetCode::missing_chunk);
        gw_configuration conf;
        conf.can_bus_id = 9;
        EXPECT_EQ(eeprom::read_obj(conf, base), RetCode::missing_chunk);
        // The object went in with id 9 and comes out with the default 1, so a failed read_obj
        // resets it instead of leaving the old contents or a part of the stored ones.
        EXPECT_EQ(conf.can_bus_id, 1);
        EXPECT_EQ(eeprom::auditPages(gw_table), RetCode::no_record);
    });
}

TEST(Eeprom, RefusesWhatItCannotStore) {
    TestFlash flash;
    on_device_thread(flash, [] {
        EXPECT_EQ(write(value_of(40, 8)), RetCode::no_valid_page);
        EXPECT_EQ(eeprom::swap_pages(PageIndex::no_valid_page, gw_table), RetCode::no_valid_page);
        EXPECT_EQ(eeprom::auditPages(gw_table), RetCode::no_valid_page);
        ASSERT_EQ(eeprom::formatPages(), RetCode::success);
        // One byte more than the 30 that a record can hold. The next call aims at offset 131072,
        // the first byte past the page.
        EXPECT_EQ(eeprom::write_var(PageIndex::page_0, 64, value_of(31, 1), 1000), RetCode::program_failed);
        EXPECT_EQ(eeprom::write_var(PageIndex::page_0, 131072, value_of(1, 1), 1000), RetCode::program_failed);
        // 0xFFFF marks a free record; no value may reach it.
        EXPECT_EQ(eeprom::write_bytes(value_of(40, 8), 0xFFFE, gw_table, 10ms), RetCode::program_failed);
        EXPECT_TRUE(eeprom::hasValidPage());
        // The false goes with an erase that worked, as the lack of a valid page afterwards shows.
        EXPECT_FALSE(eeprom::erase_all_pages());
        EXPECT_FALSE(eeprom::hasValidPage());
    });
}

}  // namespace
}  // namespace vorn::testing

// EEPROM emulation: small values addressed by 16-bit virtual addresses, kept
// as records in two flash pages (sectors 4 and 5) that are used in turn.
//
// Flash format. A page is a sequence of 32-byte records, one flash word each:
// record 0 and 1 are the status records A and B (two bytes 0x00 0x00, then 30
// bytes 0xFF, once programmed), data records follow from offset 64 and are
// filled from the lowest free one upward. A data record holds up to 30 value
// bytes (the rest erased) and its virtual address, 16-bit little-endian, in
// bytes 30..31; 0xFFFF marks a free record. Page status, from the first word
// of A and B: erased (A 0xFFFF), receiving (A 0, B 0xFFFF), valid (A 0, B 0),
// invalid otherwise. A page goes erased -> receiving -> valid by programming
// A, then B; only an erase brings it back.
//
// Values. A value of n bytes at base address v is ceil(n / 30) chunks: chunk
// i (bytes 30 i onward) lives at address v + i. Flash is never rewritten, so
// every change appends records and the newest record of an address wins. When
// a page is full, the current record of every address of the value's table
// is copied into the other page (a swap) and the full page is erased.
//
// A value is written atomically. Its last chunk is its commit: a write
// appends the chunks that changed in chunk order and then the last chunk,
// even when that one did not change. A chunk counts only when its record lies
// below the newest record of the last chunk in the same page, so the chunks
// of a write that lost power before its last one are ignored, and a read
// gives the whole value of the latest finished write. A table stores one
// value: its addresses in chunk order, then unused ones; so at a swap and at
// start-up the value's last chunk is the last table address with a record.
//
// Current values. One page is valid. While a copy is in progress (a swap that
// failed after marking its target receiving), writes go to the receiving
// page, and reads and writes look there first and then in the valid page: the
// newest record wins across both. Init at start-up finishes an interrupted
// copy, keeping what the receiving page already holds.
//
// Every operation works on the flash of the calling device (thread-local).
// The emulation has no lock of its own: callers that race with other firmware
// activity hold a utils::sys_lock_scope_t.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace eeprom {

enum class PageIndex : uint8_t { page_0 = 0, page_1 = 1, no_valid_page = 0xAB };

enum class PageStatus : uint16_t { valid = 0x0000, receiving = 0xEEEE, erased = 0xFFFF, invalid = 0x0001 };

enum class RetCode : uint8_t {
    success = 0,
    program_failed = 1,
    erase_failed = 2,
    // The value has no record: nothing was stored (or its first write never
    // finished).
    no_record = 3,
    no_valid_page = 4,
    // No free record in the receiving page while finishing a copy at start-up.
    no_free_record = 5,
    // A stored value lacks one of its chunks: the store is damaged.
    missing_chunk = 6,
};

inline constexpr size_t record_size = 32;
inline constexpr size_t record_data_size = 30;
inline constexpr size_t first_data_offset = 64;
inline constexpr uint16_t free_address = 0xFFFF;

// Virtual-address tables, one per stored type (mc/storage/eeprom_tables.hpp).
template <class T>
struct EEPromFlashEmulator;

// --- Page and record level --------------------------------------------------

PageStatus getPageStatus(PageIndex page);
// Moves a page to receiving or valid by programming its status records; any
// other status writes nothing. 0, or 1 when programming failed.
RetCode writePageStatus(PageIndex page, PageStatus status);
// A status record at `offset`: the word in the first two bytes.
RetCode write_var(PageIndex page, unsigned offset, unsigned short word);
// A data record at `offset` (at most 30 data bytes).
RetCode write_var(PageIndex page, unsigned offset, std::span<const std::byte> data, unsigned short vaddr);
// The lowest free data record's offset; the page size when none is free.
unsigned get_first_free_address(PageIndex page);
unsigned get_first_free_var_index(PageIndex page);
// Erases page 0, then page 1, each unless it already reads erased.
RetCode eraseNonEmptyPages();
// Both pages erased, then page 0 valid and empty.
RetCode formatPages();
// True when an erase failed.
bool erase_all_pages();
bool hasValidPage();
// Page swaps since the firmware started.
uint32_t getNumPageSwaps();

// --- Value level ------------------------------------------------------------

// Brings the pages to a consistent state at start-up; before the first read
// or write.
RetCode Init(std::span<const unsigned short> table);
// A value of dst.size() bytes at base address vaddr. On an error code dst may
// hold some chunks already.
RetCode read_bytes(std::span<std::byte> dst, unsigned short vaddr);
// Writes a value whose addresses are all in `table`; only changed chunks
// cost flash. The time-out is not used.
RetCode write_bytes(std::span<const std::byte> data, unsigned short vaddr, std::span<const unsigned short> table,
                    std::chrono::milliseconds timeout);
// Copies the current record of every table address from a full page into the
// other one, each address in its own slot in table order, and erases `from`.
RetCode swap_pages(PageIndex from, std::span<const unsigned short> table);
// 4 without a valid page, 3 when a table address has no record.
RetCode auditPages(std::span<const unsigned short> table);

// The object's in-memory image; on any code but 0 the object is replaced by a
// default-constructed one.
template <class T>
RetCode read_obj(T& obj, unsigned short vaddr) {
    const RetCode code = read_bytes(std::as_writable_bytes(std::span(&obj, 1)), vaddr);
    if (code != RetCode::success) {
        obj = T{};
    }
    return code;
}

}  // namespace eeprom

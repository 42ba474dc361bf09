/*
 * Stores values in two flash pages as a growing log of records, each a chunk of data followed by
 * its virtual address. A write appends the chunks not already held and then the value's last
 * chunk, which acts as the commit: readers ignore chunks lying above the newest one. When the page
 * is full, swap_pages copies the current records to the other page, erases the full one and marks
 * the copy valid. Two status words per page show how far that got; Init reads them at start-up to
 * settle an interrupted copy, so it must run before values are read or written.
 */
#include "mc/storage/eeprom.hpp"

#include "app_utils/thread_local_address.hpp"
#include "mc/storage/flash.hpp"
#include "mock/mc/flash.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

namespace eeprom {
namespace {

// Counted per thread and raised when a swap starts, so a swap that fails later is included; a copy
// completed by finish_copy is not.
APP_MODULE_LOCAL thread_local constinit uint32_t num_page_swaps = 0;

// The two marks are programmed at different moments: a when the page begins to receive, b when it
// becomes valid.
constexpr unsigned status_a_offset = 0;
constexpr unsigned status_b_offset = 32;
constexpr unsigned page_0_sector = 4;
constexpr unsigned page_1_sector = 5;

std::span<std::byte> page_bytes(PageIndex page) {
    switch (page) {
        case PageIndex::page_0:
            return vorn::mock::get_flash_sector(page_0_sector);
        case PageIndex::page_1:
            return vorn::mock::get_flash_sector(page_1_sector);
        default:
            break;
    }
    throw std::invalid_argument("not an EEPROM page");
}

PageIndex other(PageIndex page) { return page == PageIndex::page_0 ? PageIndex::page_1 : PageIndex::page_0; }

uint16_t read_u16(std::span<const std::byte> bytes, size_t offset) {
    const auto low = std::to_integer<uint16_t>(bytes[offset]);
    const auto high = std::to_integer<uint16_t>(bytes[offset + 1]);
    // Low byte first, as write_var stores it: the bytes 0x34 0x12 read as 0x1234.
    return static_cast<uint16_t>(low | high << 8);
}

uint16_t address_at(std::span<const std::byte> page, unsigned offset) {
    return read_u16(page, offset + record_data_size);
}

// Rounds up, so one byte more than record_data_size takes two records, the second mostly padding.
// Zero bytes take none, which callers must handle before they compute a last address.
size_t chunk_count(size_t size) { return (size + record_data_size - 1) / record_data_size; }

// One page as an operation sees it; `first_free` follows what the operation
// appends.
struct page_t {
    PageIndex index;
    std::span<std::byte> bytes;
    // Equals the page size when the page is full, so a fits_in_zone check for one more record then
    // fails.
    unsigned first_free;
};

page_t load_page(PageIndex index) { return {index, page_bytes(index), get_first_free_address(index)}; }

// Points into the pages of a current_t and is usable only while that object lives. Equality means
// the same place in flash, not the same bytes: write_value needs to know whether the newest record
// is also the committed one.
struct record_t {
    const page_t* page;
    unsigned offset;

    std::span<const std::byte> data() const { return page->bytes.subspan(offset, record_data_size); }
    bool operator==(const record_t& other) const { return page->index == other.page->index && offset == other.offset; }
};

// The newest record of vaddr below `limit` (a page offset): records are
// appended upward, so the first one found searching down.
std::optional<unsigned> find_below(const page_t& page, uint16_t vaddr, unsigned limit) {
    // limit must lie a whole number of records above first_data_offset, or the steps would read
    // addresses from the middle of records. The record at limit itself is left out, so a commit's
    // offset as limit finds only what was written before that commit.
    for (unsigned offset = limit; offset > first_data_offset;) {
        offset -= record_size;
        if (address_at(page.bytes, offset) == vaddr) {
            return offset;
        }
    }
    return std::nullopt;
}

// The pages that hold the current values, newest first: the receiving page of
// a copy in progress before the valid page.
class current_t {
public:
    explicit current_t(std::vector<page_t> pages) : pages_(std::move(pages)) {}

    static std::optional<current_t> load() {
        const PageStatus s0 = getPageStatus(PageIndex::page_0);
        const PageStatus s1 = getPageStatus(PageIndex::page_1);
        // During a copy both pages count. The receiving page comes first because its records were
        // written later; the valid page supplies what has not been copied yet.
        if (s0 == PageStatus::valid && s1 == PageStatus::receiving) {
            return current_t({load_page(PageIndex::page_1), load_page(PageIndex::page_0)});
        }
        if (s1 == PageStatus::valid && s0 == PageStatus::receiving) {
            return current_t({load_page(PageIndex::page_0), load_page(PageIndex::page_1)});
        }
        if (s0 == PageStatus::valid) {
            return current_t({load_page(PageIndex::page_0)});
        }
        if (s1 == PageStatus::valid) {
            return current_t({load_page(PageIndex::page_1)});
        }
        // A receiving page without a valid partner ends here too; Init has to settle that state
        // before values can be read.
        return std::nullopt;
    }

    page_t& newest_page() { return pages_.front(); }

    // The newest record of vaddr, whether its write finished or not.
    std::optional<record_t> newest(uint16_t vaddr) const {
        for (const page_t& page : pages_) {
            if (const auto offset = find_below(page, vaddr, page.first_free)) {
                return record_t{&page, *offset};
            }
        }
        return std::nullopt;
    }

    // The record of vaddr that the latest finished write of its value left,
    // `last` being the value's last chunk (its commit). A page without a
    // commit holds nothing finished of the value; a page with one holds what
    // was written below it, and what it lacks is still in the older page.
    std::optional<record_t> committed(uint16_t vaddr, uint16_t last) const {
        // Say a value has chunks 1000 to 1002 and a page holds, from the bottom up, 1000, 1001,
        // 1002 and a second 1000 from a write that was cut off. The newest 1002 is the commit, and
        // the search below it finds the first 1000, while newest(1000) would return the second.
        // The old value therefore stays readable until a new 1002 is appended.
        for (const page_t& page : pages_) {
            const auto commit = find_below(page, last, page.first_free);
            if (!commit) {
                continue;
            }
            if (vaddr == last) {
                return record_t{&page, *commit};
            }
            if (const auto offset = find_below(page, vaddr, *commit)) {
                return record_t{&page, *offset};
            }
        }
        return std::nullopt;
    }

    // The last chunk of the table's value: its last address with a record.
    std::optional<uint16_t> last_chunk(std::span<const unsigned short> table) const {
        // The table is taken as the ascending addresses of one value. With a table of 1000 to 1004
        // and records for 1000 to 1002 only, the answer is 1002. An unfinished record counts here
        // as well.
        for (auto it = table.rbegin(); it != table.rend(); ++it) {
            if (newest(*it)) {
                return *it;
            }
        }
        return std::nullopt;
    }

    // The current record data of every table address (none for an address
    // without one), in table order.
    std::vector<std::optional<std::array<std::byte, record_data_size>>> snapshot(
        std::span<const unsigned short> table) const {
        // Holds copies and not views into flash, because the callers program and erase pages
        // afterwards. The vector has the table's length even when nothing is stored, so it can be
        // indexed by table position.
        std::vector<std::optional<std::array<std::byte, record_data_size>>> records(table.size());
        const std::optional<uint16_t> last = last_chunk(table);
        if (!last) {
            return records;
        }
        for (size_t i = 0; i < table.size(); ++i) {
            if (const auto record = committed(table[i], *last)) {
                std::array<std::byte, record_data_size> data;
                std::copy_n(record->data().begin(), record_data_size, data.begin());
                records[i] = data;
            }
        }
        return records;
    }

private:
    std::vector<page_t> pages_;
};

bool starts_with(std::span<const std::byte> record_data, std::span<const std::byte> chunk) {
    // Compares only as many bytes as the chunk has, so the padding behind a short last chunk plays
    // no part. The chunk must not be longer than the record data.
    return std::equal(chunk.begin(), chunk.end(), record_data.begin());
}

RetCode erase_if_not_empty(PageIndex page) {
    return flash::erase_zone_if_not_empty(page_bytes(page)) == 0 ? RetCode::success : RetCode::erase_failed;
}

RetCode program_record(PageIndex page, unsigned offset, const std::array<std::byte, record_size>& record) {
    const std::span<std::byte> bytes = page_bytes(page);
    if (!flash::fits_in_zone(offset, record_size, bytes.size())) {
        return RetCode::program_failed;
    }
    return flash::program_flash(bytes.subspan(offset, record_size), record) == 0 ? RetCode::success
                                                                                 : RetCode::program_failed;
}

// Start-up: the valid page `from` and the page `to` that was receiving its
// copy (or is invalid). Whatever `to` holds as the current record of an
// address stays (it was written after the copy began, or is a copy already);
// the rest is copied from `from`; then the value is committed in `to`, `from`
// is erased and `to` marked valid. The erase comes before the mark, as in a
// swap, so that no reset can leave two valid pages behind.
RetCode finish_copy(PageIndex from, PageIndex to, std::span<const unsigned short> table) {
    // False means that `to` is invalid; its records are then not trusted as part of the value, and
    // everything is taken from `from`.
    const bool to_receiving = getPageStatus(to) == PageStatus::receiving;
    std::optional<current_t> current =
        to_receiving ? current_t({load_page(to), load_page(from)}) : current_t({load_page(from)});
    const auto records = current->snapshot(table);
    const std::optional<uint16_t> last = current->last_chunk(table);

    const page_t target = load_page(to);
    // Moves with each append, while target.first_free keeps marking where the page ended before
    // this function added anything.
    unsigned next = target.first_free;
    auto append = [&](std::span<const std::byte> data, uint16_t vaddr) {
        if (!flash::fits_in_zone(next, record_size, target.bytes.size())) {
            return RetCode::no_free_record;
        }
        if (write_var(to, next, data, vaddr) != RetCode::success) {
            return RetCode::program_failed;
        }
        next += record_size;
        return RetCode::success;
    };
    for (size_t i = 0; i < table.size(); ++i) {
        if (!records[i]) {
            continue;
        }
        if (to_receiving) {
            // The position of a matching record does not matter, even above the old commit: the
            // commit appended at the end brings it into the value.
            const auto held = find_below(target, table[i], target.first_free);
            if (held && std::equal(records[i]->begin(), records[i]->end(), target.bytes.begin() + *held)) {
                continue;
            }
        }
        if (const RetCode code = append(*records[i], table[i]); code != RetCode::success) {
            return code;
        }
    }
    // Whatever lies above the value's newest last chunk does not count yet.
    if (last && next > first_data_offset && address_at(target.bytes, next - record_size) != *last) {
        // Say `to` holds 1000, 1001, 1002 and then an unfinished, different 1000. The loop appends
        // the committed 1000 again, which leaves 1000 on top, so 1002 has to follow once more to
        // commit it. last comes from the table and has a record, so neither the lookup nor value()
        // can fail.
        const size_t index = static_cast<size_t>(std::find(table.begin(), table.end(), *last) - table.begin());
        if (const RetCode code = append(records.at(index).value(), *last); code != RetCode::success) {
            return code;
        }
    }
    if (const RetCode code = erase_if_not_empty(from); code != RetCode::success) {
        return code;
    }
    return writePageStatus(to, PageStatus::valid);
}

RetCode write_value(std::span<const std::byte> data, unsigned short vaddr, std::span<const unsigned short> table,
                    bool after_swap) {
    std::optional<current_t> current = current_t::load();
    if (!current) {
        return RetCode::no_valid_page;
    }
    const size_t chunks = chunk_count(data.size());
    if (chunks == 0) {
        return RetCode::success;
    }
    // The address free_address marks an empty slot, so a value has to end below it. The sum is
    // formed in size_t and does not wrap at 16 bits.
    if (vaddr + chunks - 1 >= free_address) {
        return RetCode::program_failed;
    }
    const auto last = static_cast<uint16_t>(vaddr + chunks - 1);
    // A reference into current, so advancing first_free below also extends what newest and
    // committed search. During a copy this is the receiving page; the older page gets no new
    // records here.
    page_t& target = current->newest_page();
    bool commit_needed = false;
    // Ascending order puts the last chunk at the end. If the write stops before that, the earlier
    // chunks lie above the old commit and readers still get the old value.
    for (size_t i = 0; i < chunks; ++i) {
        const auto address = static_cast<uint16_t>(vaddr + i);
        const std::span<const std::byte> chunk =
            data.subspan(i * record_data_size, std::min(record_data_size, data.size() - i * record_data_size));
        // Compares with the newest record, finished or not, because that is the one the next
        // commit would make current. An older committed record with the right bytes does not help
        // if a different one lies above it.
        if (const auto held = current->newest(address); held && starts_with(held->data(), chunk)) {
            if (address == last) {
                // With chunks 1000 to 1002 and only 1001 changed, 1000 is skipped, 1001 is
                // appended, and 1002 is appended again although its bytes are equal, as the
                // commit. If nothing changed, nothing is written.
                if (!commit_needed) {
                    continue;
                }
            } else if (*held == current->committed(address, last)) {
                continue;
            } else if (held->page->index == target.index) {
                // Left by a write that never finished, with the bytes wanted
                // now: the commit below makes it count.
                commit_needed = true;
                continue;
            }
        }
        if (!flash::fits_in_zone(target.first_free, record_size, target.bytes.size())) {
            // One swap per write: a value that does not fit after a fresh swap fails here instead
            // of swapping back and forth.
            if (after_swap) {
                return RetCode::program_failed;
            }
            if (const RetCode code = swap_pages(target.index, table); code != RetCode::success) {
                return code;
            }
            // The chunks written so far were not finished, so the swap left
            // them behind: the whole value goes to the new page.
            return write_value(data, vaddr, table, true);
        }
        if (write_var(target.index, target.first_free, chunk, address) != RetCode::success) {
            return RetCode::program_failed;
        }
        target.first_free += record_size;
        commit_needed = true;
    }
    return RetCode::success;
}

}  // namespace

// ---------------------------------------------------------------------------
// Page and record level

PageStatus getPageStatus(PageIndex page) {
    const std::span<const std::byte> bytes = page_bytes(page);
    const uint16_t a = read_u16(bytes, status_a_offset);
    const uint16_t b = read_u16(bytes, status_b_offset);
    // A page counts as erased by its first word alone, whatever the rest holds; this is why Init
    // still runs erase_if_not_empty on such a page.
    if (a == 0xFFFF) {
        return PageStatus::erased;
    }
    if (a == 0x0000 && b == 0x0000) {
        return PageStatus::valid;
    }
    if (a == 0x0000 && b == 0xFFFF) {
        return PageStatus::receiving;
    }
    return PageStatus::invalid;
}

RetCode writePageStatus(PageIndex page, PageStatus status) {
    if (getPageStatus(page) == status) {
        return RetCode::success;
    }
    // Only these two states are written as marks. Erased comes about by erasing, so a request for
    // any other state succeeds without doing anything.
    if (status != PageStatus::receiving && status != PageStatus::valid) {
        return RetCode::success;
    }
    // Word a goes first: a reset between the two writes leaves a page that reads as receiving.
    // With b first, it would still read as erased. A page already receiving has a at 0 and only
    // gets b.
    if (read_u16(page_bytes(page), status_a_offset) != 0) {
        if (write_var(page, status_a_offset, 0) != RetCode::success) {
            return RetCode::program_failed;
        }
    }
    if (status == PageStatus::valid) {
        if (write_var(page, status_b_offset, 0) != RetCode::success) {
            return RetCode::program_failed;
        }
    }
    return RetCode::success;
}

RetCode write_var(PageIndex page, unsigned offset, unsigned short word) {
    std::array<std::byte, record_size> record;
    record.fill(std::byte{0xFF});
    record[0] = static_cast<std::byte>(word & 0xFF);
    record[1] = static_cast<std::byte>(word >> 8);
    return program_record(page, offset, record);
}

RetCode write_var(PageIndex page, unsigned offset, std::span<const std::byte> data, unsigned short vaddr) {
    if (data.size() > record_data_size) {
        return RetCode::program_failed;
    }
    std::array<std::byte, record_size> record;
    // Bytes a short chunk does not fill keep the erased value 0xFF.
    record.fill(std::byte{0xFF});
    std::copy(data.begin(), data.end(), record.begin());
    record[record_data_size] = static_cast<std::byte>(vaddr & 0xFF);
    record[record_data_size + 1] = static_cast<std::byte>(vaddr >> 8);
    return program_record(page, offset, record);
}

unsigned get_first_free_address(PageIndex page) {
    const std::span<const std::byte> bytes = page_bytes(page);
    for (unsigned offset = first_data_offset; offset + record_size <= bytes.size(); offset += record_size) {
        // The first slot without an address ends the used part of the page; nothing above it is
        // searched.
        if (address_at(bytes, offset) == free_address) {
            return offset;
        }
    }
    return static_cast<unsigned>(bytes.size());
}

// Counted from the start of the page, so the lowest indexes belong to the status area and not to
// records.
unsigned get_first_free_var_index(PageIndex page) { return get_first_free_address(page) / record_size; }

RetCode eraseNonEmptyPages() {
    if (const RetCode code = erase_if_not_empty(PageIndex::page_0); code != RetCode::success) {
        return code;
    }
    return erase_if_not_empty(PageIndex::page_1);
}

RetCode formatPages() {
    if (const RetCode code = eraseNonEmptyPages(); code != RetCode::success) {
        return code;
    }
    // Marked only after both erases succeeded, so the store starts out empty with page_0 valid and
    // page_1 erased.
    return writePageStatus(PageIndex::page_0, PageStatus::valid);
}

bool erase_all_pages() {
    // Returns true on failure, unlike the RetCode functions. Both erases run before the results
    // are combined, so trouble with page_0 does not keep page_1 from being erased.
    const bool page_0_failed = erase_if_not_empty(PageIndex::page_0) != RetCode::success;
    const bool page_1_failed = erase_if_not_empty(PageIndex::page_1) != RetCode::success;
    return page_0_failed || page_1_failed;
}

bool hasValidPage() {
    return getPageStatus(PageIndex::page_0) == PageStatus::valid ||
           getPageStatus(PageIndex::page_1) == PageStatus::valid;
}

uint32_t getNumPageSwaps() { return num_page_swaps; }

// ---------------------------------------------------------------------------
// Value level

RetCode Init(std::span<const unsigned short> table) {
    const PageStatus s0 = getPageStatus(PageIndex::page_0);
    const PageStatus s1 = getPageStatus(PageIndex::page_1);
    switch (s0) {
        case PageStatus::erased:
            // A receiving page beside an erased one means that the copy was complete and the old
            // page already gone when the reset came, as swap_pages erases before it marks. Only
            // the valid mark is missing.
            if (s1 == PageStatus::valid || s1 == PageStatus::receiving) {
                if (const RetCode code = erase_if_not_empty(PageIndex::page_0); code != RetCode::success) {
                    return code;
                }
                return writePageStatus(PageIndex::page_1, PageStatus::valid);
            }
            return formatPages();
        case PageStatus::receiving:
            if (s1 == PageStatus::valid) {
                return finish_copy(PageIndex::page_1, PageIndex::page_0, table);
            }
            if (s1 == PageStatus::erased) {
                if (const RetCode code = erase_if_not_empty(PageIndex::page_1); code != RetCode::success) {
                    return code;
                }
                return writePageStatus(PageIndex::page_0, PageStatus::valid);
            }
            return formatPages();
        case PageStatus::valid:
            // The status words do not tell which of two valid pages is newer, so both are given
            // up.
            if (s1 == PageStatus::valid) {
                return formatPages();
            }
            if (s1 == PageStatus::erased) {
                return erase_if_not_empty(PageIndex::page_1);
            }
            // page_1 is receiving or invalid here, and page_0 still holds what the copy needs.
            return finish_copy(PageIndex::page_0, PageIndex::page_1, table);
        case PageStatus::invalid:
            break;
    }
    return formatPages();
}

RetCode read_bytes(std::span<std::byte> dst, unsigned short vaddr) {
    const std::optional<current_t> current = current_t::load();
    if (!current) {
        return RetCode::no_valid_page;
    }
    const size_t chunks = chunk_count(dst.size());
    if (chunks == 0) {
        return RetCode::success;
    }
    if (vaddr + chunks - 1 >= free_address) {
        return RetCode::no_record;
    }
    // The length of dst decides which chunk is taken as the commit, so a value must be read with
    // the same number of chunks it was written with.
    const auto last = static_cast<uint16_t>(vaddr + chunks - 1);
    // Tells a value never finished (no_record) from one that was committed but lacks a chunk
    // (missing_chunk).
    if (!current->committed(last, last)) {
        return RetCode::no_record;
    }
    for (size_t i = chunks; i-- > 0;) {
        const auto record = current->committed(static_cast<uint16_t>(vaddr + i), last);
        if (!record) {
            // The chunks after this one are already in dst, so its contents are mixed when this
            // code is returned.
            return RetCode::missing_chunk;
        }
        // The last chunk may be short; the padding stored behind it is not copied.
        const size_t size = std::min(record_data_size, dst.size() - i * record_data_size);
        std::copy_n(record->data().begin(), size, dst.begin() + static_cast<std::ptrdiff_t>(i * record_data_size));
    }
    return RetCode::success;
}

RetCode write_bytes(std::span<const std::byte> data, unsigned short vaddr, std::span<const unsigned short> table,
                    std::chrono::milliseconds /*timeout*/) {
    return write_value(data, vaddr, table, false);
}

RetCode swap_pages(PageIndex from, std::span<const unsigned short> table) {
    if (from == PageIndex::no_valid_page) {
        return RetCode::no_valid_page;
    }
    page_bytes(from);  // refuses an index that is no page
    ++num_page_swaps;
    const PageIndex to = other(from);

    // What is current across the pages, taken before `to` changes: while a
    // copy is in progress `to` may be the older page.
    std::optional<current_t> current = current_t::load();
    if (!current) {
        current = current_t({load_page(from)});
    }
    // Only addresses in the table are carried over; a record under any other address is lost when
    // `from` is erased.
    const auto records = current->snapshot(table);

    // Marked before the first record is copied, so that after a reset Init finds a receiving page
    // beside the valid one and completes the copy.
    if (const RetCode code = writePageStatus(to, PageStatus::receiving); code != RetCode::success) {
        return code;
    }
    unsigned slot = get_first_free_address(to);
    // In table order the value's last chunk lands above its other chunks and commits them in the
    // new page.
    for (size_t i = 0; i < table.size(); ++i, slot += record_size) {
        if (records[i] && write_var(to, slot, *records[i], table[i]) != RetCode::success) {
            return RetCode::program_failed;
        }
    }
    // An earlier failure returns with `from` still intact. After the erase `to` holds the only
    // copy, and a reset before the next line leaves it receiving beside an erased page, which Init
    // turns into valid.
    if (const RetCode code = erase_if_not_empty(from); code != RetCode::success) {
        return code;
    }
    return writePageStatus(to, PageStatus::valid);
}

RetCode auditPages(std::span<const unsigned short> table) {
    const std::optional<current_t> current = current_t::load();
    if (!current) {
        return RetCode::no_valid_page;
    }
    for (const unsigned short vaddr : table) {
        // Asks only whether each address has a record; one left by an unfinished write is enough.
        if (!current->newest(vaddr)) {
            return RetCode::no_record;
        }
    }
    return RetCode::success;
}

}  // namespace eeprom

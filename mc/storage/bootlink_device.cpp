/*
 * Writes update packages into the download sector, installs the image a package carries and leaves
 * start instructions for the bootloader. Chunks arrive one at a time through remote_write_data;
 * once they are in place, update_bootloader goes from the package header to the carried image's
 * header, and from there to the image's destination, which image_zone_of must find inside the
 * application or bootloader sector. In-flash headers are judged by the address they lie at, so
 * those checks need the header in place and not a copy of it. The reset functions write the boot
 * flag before they reset.
 */
#include "mc/storage/bootlink_device.hpp"

#include "mc/storage/flash.hpp"
#include "mock/mc/flash.hpp"
#include "mock/mc/reset.hpp"

#include <cstring>
#include <optional>

namespace bootlink {
namespace {

constexpr unsigned bootloader_sector = 0;
constexpr unsigned application_sector = 1;
constexpr unsigned download_sector = 2;

uint64_t address_of(const std::byte* p) { return reinterpret_cast<uintptr_t>(p); }

// The zone of the application or the bootloader that holds the whole range.
std::optional<std::span<std::byte>> image_zone_of(uint64_t start, uint64_t size) {
    // A range that begins in one sector and ends in the other fits neither and gives nullopt, so
    // no accepted image spans both.
    for (const unsigned sector : {application_sector, bootloader_sector}) {
        const std::span<std::byte> zone = vorn::mock::get_flash_sector(sector);
        if (flash::is_in_zone(start, size, zone)) {
            return zone;
        }
    }
    return std::nullopt;
}

void write_flag(uint32_t value) {
    std::atomic<uint32_t>& word = vorn::mock::bootloader_flag();
    do {
        word.store(value);
    } while (word.load() != value);
}

[[noreturn]] void reset_with_flag(BootKey key, uint8_t argument) {
    // write_flag returns only once the word reads back, so the flag is in place before the reset.
    set_boot_flag(key, argument);
    NVIC_SystemReset();
}

}  // namespace

const app_header_t& get_app_header() {
    // Built on a thread's first call and returned by reference from then on. Only image_start is
    // filled in; the other fields keep what app_header_t{} gives them.
    thread_local std::optional<app_header_t> running;
    if (!running) {
        running = app_header_t{};
        running->image_start = address_of(vorn::mock::get_flash_sector(application_sector).data());
    }
    return *running;
}

uint32_t get_app_header_offset() { return app_header_place; }

app_header_t get_app_header(const std::byte* p, size_t offset) {
    app_header_t header{};
    // The byte copy needs no alignment at p + offset, and the result stays usable after the source
    // is erased.
    std::memcpy(&header, p + offset, sizeof header);
    return header;
}

app_header_t get_app_header(const std::byte* p) { return get_app_header(p, get_app_header_offset()); }

app_header_t get_app_header(std::span<const std::byte> image) { return get_app_header(image.data()); }

const app_header_t& app_header_at(const std::byte* p) {
    // The header is packed: any byte is a place it may lie at.
    return *reinterpret_cast<const app_header_t*>(p);
}

std::span<std::byte> data_of(const app_header_t& header) {
    return {reinterpret_cast<std::byte*>(static_cast<uintptr_t>(header.image_start)), header.image_size};
}

bool is_corrupted(const app_header_t& app) {
    if (!check_valid_bit(app)) {
        return true;
    }
    const uint64_t header_address = address_of(reinterpret_cast<const std::byte*>(&app));
    // Without this test the subtraction would wrap: a header at 0x100 would give an image start
    // near 2^64.
    if (header_address < get_app_header_offset()) {
        return true;
    }
    const uint64_t image_start = header_address - get_app_header_offset();
    if (!image_zone_of(image_start, app.image_size)) {
        return true;
    }
    // Reached only after image_zone_of has accepted the range, so a wild image_size cannot make
    // the CRC read outside the sector.
    return crc32(std::span(reinterpret_cast<const std::byte*>(image_start), app.image_size)) != 0;
}

bool is_valid(const app_header_t& app) {
    const uint64_t header_address = address_of(reinterpret_cast<const std::byte*>(&app));
    return app.image_start == header_address - get_app_header_offset() && !is_corrupted(app);
}

int32_t remote_write_data(std::span<std::byte> zone, uint16_t chunk, uint32_t crc, std::span<const std::byte> data) {
    if (data.size() > update_chunk_size) {
        return -2;
    }
    if (crc32(data) != crc) {
        return -4;
    }
    // Widened before the multiplication: chunk 3 starts at 384, and the highest index, 65535, at
    // 8388480, which the zone check then judges.
    const uint64_t start = uint64_t{chunk} * update_chunk_size;
    if (!flash::fits_in_zone(start, data.size(), zone.size())) {
        return -1;
    }
    if (flash::program_flash(zone.subspan(start), data) != 0) {
        return -1;
    }
    // A success lies between 0 and 65535, so it cannot be mistaken for one of the negative codes.
    return chunk;
}

int32_t update_bootloader(bool install) {
    const std::span<std::byte> download = vorn::mock::get_flash_sector(download_sector);
    if (is_corrupted(download)) {
        return -1;
    }
    const update_header_t package = get_update_header(download);

    // The carried image follows the payload; its header must lie inside it,
    // and the image inside the download zone.
    const uint64_t image_offset = uint64_t{package.payload_offset} + package.payload_size;
    // With a payload offset of 128, a payload of 1000 bytes and a header offset of 0x400, the
    // image starts at 1128 and its header at 2152.
    const uint64_t header_offset = image_offset + package.app_header_offset;
    if (!flash::fits_in_zone(header_offset, sizeof(app_header_t), download.size())) {
        return -1;
    }
    // Refers into the download zone and is still used later; the destination lies in another
    // sector, so erasing that leaves these bytes alone.
    const app_header_t& carried = app_header_at(download.data() + header_offset);
    // The first test bounds the range the CRC below reads; the second keeps the header inside its
    // own image, so that CRC covers it too.
    if (!flash::fits_in_zone(image_offset, carried.image_size, download.size()) ||
        package.app_header_offset + sizeof(app_header_t) > carried.image_size) {
        return -1;
    }
    const std::span<const std::byte> image = download.subspan(image_offset, carried.image_size);
    if (crc32(image) != 0) {
        return -1;
    }

    // Where the image goes: only ever inside the application or the
    // bootloader zone. Programming runs to the end of that zone, which holds
    // the last flash word of an image whose size is not a multiple of one.
    const std::optional<std::span<std::byte>> zone = image_zone_of(carried.image_start, carried.image_size);
    if (!zone) {
        return -1;
    }
    const std::span<std::byte> destination = data_of(carried);
    const std::span<std::byte> programmable = zone->subspan(static_cast<size_t>(destination.data() - zone->data()));

    const bool needs_writing = is_corrupted(carried);
    if (install) {
        if (needs_writing && flash::erase_zone_if_not_empty(destination) == 0) {
            flash::program_flash(programmable, image);
        }
        // Does not return, so everything below belongs to a call without install.
        reset_in_update_mode(0);
    }
    if (!is_offset_compatible(package, get_app_header_offset())) {
        return -3;
    }
    if (!needs_writing) {
        return -2;
    }
    // A failed erase ends the installation with its own code, before anything is programmed.
    if (const int erased = flash::erase_zone_if_not_empty(destination); erased != 0) {
        return erased;
    }
    return flash::program_flash(programmable, image);
}

void set_boot_flag(BootKey key, uint8_t argument) { write_flag(make_boot_flag(key, argument)); }

// Starts from the word as it stands, so the key already in it is kept.
void set_boot_arg(uint8_t argument) { write_flag(with_boot_arg(vorn::mock::bootloader_flag().load(), argument)); }

uint32_t get_flag_pos() { return get_flag_pos(vorn::mock::bootloader_flag().load()); }

uint8_t get_flag_arg() { return get_flag_arg(vorn::mock::bootloader_flag().load()); }

void reset_in_recovery_mode(uint8_t argument) { reset_with_flag(BootKey::system_bootloader, argument); }

void reset_in_update_mode(uint8_t argument) { reset_with_flag(BootKey::update_app, argument); }

void reset_in_run_mode(uint8_t argument) { reset_with_flag(BootKey::run_app, argument); }

}  // namespace bootlink

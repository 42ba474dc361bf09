/*
 * Builds firmware images and update packages out of counting filler bytes and headers copied in
 * raw. An image gets its header first and its last four bytes at the end, because those are solved
 * from all the bytes before them to bring the total CRC-32 to 0. A package stores its payload's
 * CRC in the header instead, so nothing is solved there.
 */
#include "comm/support/images.hpp"

#include <array>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace vorn::testing {
namespace {

uint32_t crc_with_tail(const bytes_t& data, uint32_t tail) {
    bytes_t all = data;
    for (int i = 0; i < 4; ++i)
        all.push_back(static_cast<std::byte>(tail >> (8 * i)));
    return bootlink::crc32(all);
}

}  // namespace

void append_crc32_zero(bytes_t& data) {
    // The CRC of data + tail is affine in the tail's 32 bits: solve
    // base ^ sum(column[i] for set bit i) == 0 by Gaussian elimination.
    const uint32_t base = crc_with_tail(data, 0);
    // column[i] is the CRC change caused by setting tail bit i alone; the XOR with base removes
    // the constant part.
    std::array<uint32_t, 32> column{};
    for (int i = 0; i < 32; ++i)
        column[i] = crc_with_tail(data, uint32_t{1} << i) ^ base;
    // Rows: one equation per CRC bit; 32 unknowns plus the right-hand side.
    std::array<uint64_t, 32> rows{};
    for (int bit = 0; bit < 32; ++bit) {
        uint64_t row = 0;
        for (int i = 0; i < 32; ++i)
            row |= uint64_t{(column[i] >> bit) & 1} << i;
        // Bit 32 carries the right-hand side: the chosen columns must XOR to base for the CRC to
        // end at 0.
        rows[bit] = row | (uint64_t{(base >> bit) & 1} << 32);
    }
    for (int col = 0; col < 32; ++col) {
        // Rows above col already serve as pivots, so the search starts at col. Clearing the column
        // in all other rows leaves row i with just unknown i and its answer in bit 32.
        int pivot = col;
        while (pivot < 32 && !((rows[pivot] >> col) & 1))
            ++pivot;
        if (pivot == 32) throw std::logic_error("the CRC-32 cannot be forced");
        std::swap(rows[col], rows[pivot]);
        for (int r = 0; r < 32; ++r)
            if (r != col && ((rows[r] >> col) & 1)) rows[r] ^= rows[col];
    }
    uint32_t tail = 0;
    for (int i = 0; i < 32; ++i)
        tail |= static_cast<uint32_t>((rows[i] >> 32) & 1) << i;
    // Low byte first, as in crc_with_tail, which the equations were built on.
    for (int i = 0; i < 4; ++i)
        data.push_back(static_cast<std::byte>(tail >> (8 * i)));
}

bytes_t make_image(size_t size, size_t header_offset, uint32_t compatibility, uint64_t image_start) {
    if (size < header_offset + sizeof(bootlink::app_header_t) + 4)
        throw std::invalid_argument("image too small for its header");
    bytes_t image = iota_bytes(size - 4, 0x40);
    bootlink::app_header_t header{};
    header.image_start = image_start;
    header.image_size = static_cast<uint32_t>(size);
    header.compatibility = compatibility;
    std::memcpy(image.data() + header_offset, &header, sizeof header);
    append_crc32_zero(image);
    return image;
}

bytes_t make_package(const bytes_t& payload, uint32_t platform_code, const bytes_t& carried, uint32_t compatibility,
                     uint32_t app_header_offset) {
    bootlink::update_header_t header{};
    header.payload_offset = sizeof header;
    // The carried image lies behind the payload and counts in neither this size nor the CRC.
    header.payload_size = static_cast<uint32_t>(payload.size());
    header.payload_crc = bootlink::crc32(payload);
    header.compatibility = compatibility;
    header.platform_code = platform_code;
    header.app_header_offset = app_header_offset;
    bytes_t package(sizeof header);
    std::memcpy(package.data(), &header, sizeof header);
    return concat({package, payload, carried});
}

std::string write_package_file(const std::filesystem::path& path, const bytes_t& content) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is destroyed at the end of this statement, which closes the file before
    // its path is returned.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return path.string();
}

}  // namespace vorn::testing

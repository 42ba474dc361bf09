#include "comm/bootlink.hpp"

#include <bit>
#include <cstring>

namespace bootlink {

static_assert(std::endian::native == std::endian::little, "headers are read in place as little-endian words");

namespace {

constexpr uint32_t crc32_polynomial = 0xEDB88320u;

// Slicing by sixteen over the reflected table: slice k is the CRC of a byte
// followed by k zero bytes, so sixteen bytes cost sixteen independent lookups.
// Host files run to megabytes; the result equals the nibble-wise computation
// of the firmware's small table.
constexpr size_t crc32_slice_count = 16;

consteval std::array<std::array<uint32_t, 256>, crc32_slice_count> make_crc32_slices() {
    std::array<std::array<uint32_t, 256>, crc32_slice_count> slices{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ crc32_polynomial : crc >> 1;
        slices[0][i] = crc;
    }
    for (size_t k = 1; k < crc32_slice_count; ++k)
        for (size_t i = 0; i < 256; ++i)
            slices[k][i] = (slices[k - 1][i] >> 8) ^ slices[0][slices[k - 1][i] & 0xFF];
    return slices;
}

constexpr auto crc32_slices = make_crc32_slices();

uint32_t crc32_raw(uint32_t crc, const uint8_t* p, size_t size) {
    const auto& t = crc32_slices;
    while (size >= 16) {
        uint32_t w[4];
        std::memcpy(w, p, 16);
        w[0] ^= crc;
        crc = t[15][w[0] & 0xFF] ^ t[14][(w[0] >> 8) & 0xFF] ^ t[13][(w[0] >> 16) & 0xFF] ^ t[12][w[0] >> 24] ^
              t[11][w[1] & 0xFF] ^ t[10][(w[1] >> 8) & 0xFF] ^ t[9][(w[1] >> 16) & 0xFF] ^ t[8][w[1] >> 24] ^
              t[7][w[2] & 0xFF] ^ t[6][(w[2] >> 8) & 0xFF] ^ t[5][(w[2] >> 16) & 0xFF] ^ t[4][w[2] >> 24] ^
              t[3][w[3] & 0xFF] ^ t[2][(w[3] >> 8) & 0xFF] ^ t[1][(w[3] >> 16) & 0xFF] ^ t[0][w[3] >> 24];
        p += 16;
        size -= 16;
    }
    while (size-- > 0)
        crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
    return crc;
}

struct mcu_entry_t {
    uint32_t code;
    std::array<std::string_view, 2> names;
    size_t count;
};

constexpr std::array<mcu_entry_t, 3> mcu_table{{
    {0x483, {"h725", "h723"}, 2},
    {0x469, {"g474", ""}, 1},
    {0x421, {"f446", ""}, 1},
}};

constexpr uint32_t check_mask = 0xFFF;

}  // namespace

uint32_t crc32_update(uint32_t crc, std::span<const std::byte> data) {
    return ~crc32_raw(~crc, reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

uint32_t crc32(std::span<const std::byte> data) { return crc32_update(0, data); }

bool fits_update_header(std::span<const std::byte> package) { return package.size() >= sizeof(update_header_t); }

bool fits_app_header(std::span<const std::byte> image, size_t header_offset) {
    return header_offset <= image.size() && image.size() - header_offset >= sizeof(app_header_t);
}

update_header_t get_update_header(std::span<const std::byte> package) {
    update_header_t header{};
    std::memcpy(&header, package.data(), sizeof header);
    return header;
}

app_header_t get_app_header(std::span<const std::byte> image, size_t header_offset) {
    app_header_t header{};
    std::memcpy(&header, image.data() + header_offset, sizeof header);
    return header;
}

bool check_valid_bit(const update_header_t& header) { return header.valid == 0; }
bool check_valid_bit(const app_header_t& header) { return header.valid == 0; }

std::span<const std::byte> compressed_data_of(const update_header_t& header, std::span<const std::byte> package) {
    const uint64_t end = uint64_t{header.payload_offset} + header.payload_size;
    if (end > package.size()) return {};
    return package.subspan(header.payload_offset, header.payload_size);
}

bool is_corrupted(std::span<const std::byte> package) {
    if (!fits_update_header(package)) return true;
    const update_header_t header = get_update_header(package);
    if (!check_valid_bit(header)) return true;
    if (uint64_t{header.payload_offset} + header.payload_size > package.size()) return true;
    return crc32(compressed_data_of(header, package)) != header.payload_crc;
}

bool is_image_corrupted(std::span<const std::byte> image, size_t header_offset) {
    if (!fits_app_header(image, header_offset)) return true;
    const app_header_t header = get_app_header(image, header_offset);
    if (!check_valid_bit(header) || header.image_size > image.size()) return true;
    return crc32(image.first(header.image_size)) != 0;
}

bool is_compatible(const update_header_t& update, const app_header_t& app) {
    return update.compatibility == app.compatibility;
}

bool is_offset_compatible(const update_header_t& update, uint32_t app_header_offset) {
    return update.app_header_offset == app_header_offset;
}

uint32_t make_boot_flag(BootKey key, uint8_t argument) {
    const uint32_t k = boot_flag_marker | static_cast<uint32_t>(key);
    return (k << 20) | ((k ^ check_mask) << 8) | argument;
}

uint32_t with_boot_arg(uint32_t flag, uint8_t argument) { return (flag & ~uint32_t{0xFF}) | argument; }

uint32_t get_flag_pos(uint32_t flag) {
    const uint32_t k = flag >> 20;
    return ((flag >> 8) & check_mask) == (k ^ check_mask) ? k : 0;
}

uint8_t get_flag_arg(uint32_t flag) { return static_cast<uint8_t>(flag & 0xFF); }

std::span<const std::string_view> name_from_code(uint32_t code) {
    for (const auto& entry : mcu_table)
        if (entry.code == code) return std::span(entry.names).first(entry.count);
    return {};
}

bool is_known_code(uint32_t code) { return !name_from_code(code).empty(); }

}  // namespace bootlink

#include "client/vorn_app_updater.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <thread>

#include "app_utils/block_indent.hpp"
#include "app_utils/enumatic.hpp"
#include "app_utils/exception.hpp"
#include "app_utils/make_string.hpp"
#include "client/common/reply.hpp"
#include "client/common/version_utils.hpp"
#include "comm/buffer_reader.hpp"
#include "comm/interruption.hpp"
#include "comm/timeout_exception.hpp"
#include "comm/vorn_enums.hpp"

namespace vorn {

namespace {

using bytes_t = std::vector<std::byte>;

constexpr std::string_view update_extension = ".update";
constexpr std::string_view force_marker = "#force";

void print_line(const std::string& text) { app_utils::BlockIndent(text, false); }

// The complaints about one chunk: one line each on the error stream.
void complain(const std::string& text) { std::cerr << text << std::endl; }

std::byte id_byte(VornPacketID id) { return static_cast<std::byte>(id); }

// The one-byte requests, shared by every updater.
std::span<const std::byte> one_byte_request(VornPacketID id) {
    static const std::array<std::byte, 1> erase{id_byte(VornPacketID::EraseNewApp)};
    static const std::array<std::byte, 1> version{id_byte(VornPacketID::GetVersion)};
    static const std::array<std::byte, 1> reboot{id_byte(VornPacketID::Reboot)};
    switch (id) {
        case VornPacketID::EraseNewApp:
            return erase;
        case VornPacketID::GetVersion:
            return version;
        default:
            return reboot;
    }
}

// Chunks are numbered in 16 bits: a larger package cannot be addressed whole.
bool refuse_oversized(size_t size) {
    if (size <= VornAppUpdater::max_package_size) return false;
    print_line(app_utils::make_string("error: update package of", size, "bytes exceeds",
                                      VornAppUpdater::max_package_size, "bytes"));
    return true;
}

// The device takes the whole file into its download zone. A larger one would be refused
// chunk by chunk only after the zone was erased and filled.
bool refuse_beyond_zone(std::uintmax_t size) {
    if (size <= bootlink::download_zone_size) return false;
    print_line(app_utils::make_string("error: update package of", size,
                                      "bytes does not fit the device's download zone of", bootlink::download_zone_size,
                                      "bytes"));
    return true;
}

// Only a regular file is read: a device such as /dev/zero never ends and a FIFO may never
// deliver. Judged before the package's name, which a missing file or a folder may well
// have.
void check_package_file(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (status.type() == fs::file_type::not_found)
        APP_THROW(app_utils::Exception, "invalid file:", path, "does not exist");
    if (!fs::status_known(status)) APP_THROW(app_utils::Exception, "invalid file:", path, "-", error.message());
    if (fs::is_directory(status))
        APP_THROW(app_utils::Exception, "invalid file:", path, "is a folder, not an update package");
    if (!fs::is_regular_file(status)) APP_THROW(app_utils::Exception, "invalid file:", path, "is not a regular file");
}

// The package file, or nothing when it is too large for the device. Its size is checked
// before anything is read.
std::optional<bytes_t> load_file(const std::string& path) {
    namespace fs = std::filesystem;
    check_package_file(path);
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) APP_THROW(app_utils::Exception, "invalid file:", path);
    if (refuse_beyond_zone(size)) return std::nullopt;

    std::ifstream file(path, std::ios::binary);
    if (!file) APP_THROW(app_utils::Exception, "invalid file:", path);
    // One byte more than the size read tells a file that grew meanwhile.
    bytes_t bytes(static_cast<size_t>(size) + 1);
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (file.bad()) APP_THROW(app_utils::Exception, "invalid file:", path);
    if (static_cast<std::uintmax_t>(file.gcount()) > size)
        APP_THROW(app_utils::Exception, "invalid file:", path, "changed while it was read");
    bytes.resize(static_cast<size_t>(file.gcount()));
    return bytes;
}

// The package itself: header, payload CRC-32, and a platform whose chip the device's
// label names.
bool check_update_package(std::span<const std::byte> package, std::string_view device_version) {
    // A file shorter than its header, or whose payload lies outside it, is no package.
    const bool header_fits = bootlink::fits_update_header(package);
    const bootlink::update_header_t header =
        header_fits ? bootlink::get_update_header(package) : bootlink::update_header_t{};
    const uint64_t payload_end = uint64_t{header.payload_offset} + header.payload_size;
    if (!header_fits || !bootlink::check_valid_bit(header) || payload_end > package.size()) {
        print_line("failed: file is invalid");
        return false;
    }
    if (bootlink::crc32(package.subspan(header.payload_offset, header.payload_size)) != header.payload_crc) {
        print_line("failed: file is corrupted (crc mismatch)");
        return false;
    }
    const auto chips = bootlink::name_from_code(header.platform_code);
    if (chips.empty()) {
        print_line(app_utils::make_string("error: update targets", header.platform_code, "platform, which is unknown"));
        return false;
    }
    const size_t bar = device_version.find('|');
    if (bar == std::string_view::npos) {
        print_line(app_utils::make_string("error: failed to parse current device name (", device_version, ")"));
        return false;
    }
    const std::string_view label = device_version.substr(0, bar);
    for (const std::string_view chip : chips)
        if (label.find(chip) != std::string_view::npos) return true;
    const std::vector<std::string_view> names(chips.begin(), chips.end());
    print_line(app_utils::make_string("failed: update targets :", names, ", not current device \"", label, "\""));
    return false;
}

// A plain sleep that a Ctrl-C still ends.
void pause_for(std::chrono::milliseconds pause) {
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + pause;
    for (auto now = clock::now(); now < end; now = clock::now()) {
        std::this_thread::sleep_for(std::min<clock::duration>(end - now, interruption_slice));
        check_interruption();
    }
}

}  // namespace

VornAppUpdater::VornAppUpdater(send_func_t send, request_func_t request)
    : send(std::move(send)), request(std::move(request)) {}

bool VornAppUpdater::update_firmware(std::string_view path, bool install, bool bootloader, bool check_version) {
    const std::string old_version =
        !path.empty() || check_version ? pull_version(first_version_timeout) : std::string();
    if (!path.empty() && !upload_firmware(path, old_version)) return false;
    // A Ctrl-C during the last chunk's exchange still keeps the install from going out.
    check_interruption();

    const std::string_view handed_on = check_version ? std::string_view(old_version) : std::string_view();
    bool result;
    if (bootloader) {
        print_line(install ? "combined bootloader + app install..." : "bootloader install...");
        result = install_bootloader(install, handed_on);
    } else {
        if (!install) return true;
        print_line("requesting install...");
        result = install_bundled_app(handed_on);
    }
    print_line(result ? "  ...install successful" : "  ...install failed");
    return result;
}

bool VornAppUpdater::upload_firmware(std::string_view path, std::string_view current_version) {
    const std::string file_path(scrub_update_file_path(path));
    check_package_file(file_path);
    const bool forced = path.size() >= force_marker.size() && path.rfind(force_marker) != std::string_view::npos;
    if (!forced) {
        const std::string file_name = std::filesystem::path(path).filename().string();
        const size_t extension = file_name.rfind(update_extension);
        if (extension == std::string::npos) {
            print_line(app_utils::make_string("error: file extension unknown - expects file ending in '.update', not:",
                                              file_name));
            return false;
        }
        const std::string_view stem = std::string_view(file_name).substr(0, extension);
        std::string_view package_type, package_version, package_platform;
        std::string_view device_type, device_version, device_platform;
        try {
            parse_version(stem, package_type, package_version, package_platform);
            parse_version(current_version, device_type, device_version, device_platform);
        } catch (const app_utils::Exception& e) {
            print_line(app_utils::make_string(e));
            return false;
        }
        // Any version may be uploaded; only software and board must be the device's.
        if (package_type != device_type) {
            print_line(app_utils::make_string(
                "error: the software the update describes does not match what is currently installed:", package_type,
                "(new) vs", device_type, "(current)"));
            return false;
        }
        const bool board_fits = package_platform == device_platform ||
                                (device_platform.starts_with("stm32") && device_platform.find(package_platform) == 5);
        if (!board_fits) {
            print_line(app_utils::make_string("error: the board hardware does not match:", package_platform, "(new) vs",
                                              device_platform, "(current)"));
            return false;
        }
    }

    const std::optional<bytes_t> loaded = load_file(file_path);
    if (!loaded) return false;
    const bytes_t& package = *loaded;
    print_line("checking update package...");
    if (!check_update_package(package, current_version)) return false;
    print_line("  ...update package ok");
    check_interruption();
    print_line("erasing old update package...");
    if (!erase_old_update()) return false;
    print_line("  ...erase successful");
    print_line("sending new update package...");
    // The header travels with the payload: the device finds it at the start of its
    // download area.
    const bool sent = transmit_app_in_chunks(package);
    if (sent) print_line(app_utils::make_string("  ...successfully sent", package.size(), "bytes"));
    return sent;
}

bool VornAppUpdater::erase_old_update() {
    bytes_t reply;
    try {
        reply = request(one_byte_request(VornPacketID::EraseNewApp), erase_timeout);
    } catch (const TimeoutException&) {
        print_line("error: no response.");
        return false;
    }
    buffer::BufferReader reader(reply);
    const auto id = reader.read<uint8_t>();
    const auto result = reader.read<int32_t>();
    if (id != static_cast<uint8_t>(VornPacketID::EraseNewApp)) {
        print_line(std::string("failed: bad response from board (") + static_cast<char>(id) + ")");
        return false;
    }
    if (result > 0) {
        print_line(app_utils::make_string("failed: (error code ", result, ")"));
        return false;
    }
    return true;
}

bool VornAppUpdater::transmit_app_in_chunks(std::span<const std::byte> data) {
    if (data.empty()) return true;
    if (refuse_oversized(data.size())) return false;
    // One buffer for every chunk request: id, index, CRC-32, count, data.
    std::array<std::byte, 256> buffer{};
    uint16_t chunk = 0;
    int failures = 0;
    // A chunk's exchange is far shorter than the slice after which a reply wait looks at the
    // interruption, so the transfer looks at it itself, between chunks: a Ctrl-C ends it
    // there and nothing is installed; the device keeps running the firmware it has. As in
    // the waits, once a slice only: a check may wait for an interpreter's lock that another
    // thread holds, which takes longer than many chunks.
    auto next_check = std::chrono::steady_clock::time_point::min();
    while (true) {
        if (const auto now = std::chrono::steady_clock::now(); now >= next_check) {
            check_interruption();
            next_check = now + interruption_slice;
        }
        const size_t offset = size_t{chunk} * chunk_size;
        const auto data_bytes = data.subspan(offset, std::min(chunk_size, data.size() - offset));
        const uint32_t crc = bootlink::crc32(data_bytes);
        const auto count = static_cast<uint8_t>(data_bytes.size());
        buffer[0] = id_byte(VornPacketID::WriteNewAppData);
        std::memcpy(&buffer[1], &chunk, sizeof chunk);
        std::memcpy(&buffer[3], &crc, sizeof crc);
        buffer[7] = std::byte{count};
        std::memcpy(&buffer[8], data_bytes.data(), data_bytes.size());

        if (send_and_process_app_chunk(chunk, std::span(buffer).first(data_bytes.size() + 8))) {
            failures = 0;
            if (offset + chunk_size >= data.size()) return true;
            ++chunk;
        } else if (++failures == chunk_attempts) {
            print_line(app_utils::make_string("error: ", chunk_attempts,
                                              "attempts failed when transmitting binary update chunk #", chunk, "/",
                                              data.size() / chunk_size));
            return false;
        }
    }
}

bool VornAppUpdater::send_and_process_app_chunk(uint16_t chunk, std::span<const std::byte> chunk_request) {
    bytes_t reply;
    try {
        reply = request(chunk_request, chunk_timeout);
    } catch (const TimeoutException&) {
        complain(fmt::format("index {:x}: no response.", chunk));
        return false;
    }
    buffer::BufferReader reader(reply);
    const auto id = reader.read<uint8_t>();
    const auto result = reader.read<int32_t>();
    if (id != static_cast<uint8_t>(VornPacketID::WriteNewAppData)) {
        complain(fmt::format("message id ({}) does not match.", enumatic::to_string(static_cast<VornPacketID>(id))));
        return false;
    }
    if (result < 0) {
        // An error code of the device's chunk writer.
        complain(fmt::format("error: {} received at index {}", result, chunk));
        return false;
    }
    if (result != chunk) {
        complain(fmt::format("wrong index: {:x} received, {:x} expected.", result, chunk));
        return false;
    }
    return true;
}

bool VornAppUpdater::install_bootloader(bool flag, std::string_view old_version) {
    const std::array<std::byte, 2> install{id_byte(VornPacketID::BootloaderInstall),
                                           std::byte{flag ? uint8_t{1} : uint8_t{0}}};
    if (flag) {
        // The device restarts and sends nothing: the wait ends quietly.
        request(install, -install_timeout);
        return old_version.empty() || waitAndCheckVersion(old_version);
    }
    const bytes_t reply = request(install, install_timeout);
    return reply_ok(reply);
}

bool VornAppUpdater::install_bundled_app(std::string_view old_version) {
    jump_to_bootloader(bootlink::BootKey::update_app);
    return old_version.empty() || waitAndCheckVersion(old_version);
}

bool VornAppUpdater::waitAndCheckVersion(std::string_view old_version) {
    pause_for(restart_pause);
    for (int poll = 0; poll < version_polls; ++poll) {
        const std::string text = pull_version(-version_poll_timeout);
        if (text.empty()) continue;
        std::string_view type, version, platform;
        parse_version(text, type, version, platform);
        print_line(app_utils::make_string("  app version is now", version));
        return text != old_version;
    }
    print_line("  no response when checking app version");
    return false;
}

std::string VornAppUpdater::pull_version(milliseconds timeout) {
    return reply_text(request(one_byte_request(VornPacketID::GetVersion), timeout));
}

void VornAppUpdater::jump_to_bootloader(bootlink::BootKey key) {
    const std::array<std::byte, 2> jump{id_byte(VornPacketID::JumpToBootloader), static_cast<std::byte>(key)};
    send(jump);
}

void VornAppUpdater::reboot() { send(one_byte_request(VornPacketID::Reboot)); }

}  // namespace vorn

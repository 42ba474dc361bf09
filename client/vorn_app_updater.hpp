#pragma once
// vorn::VornAppUpdater: updates one device's firmware from an update package (.update
// file) and sends its reboot and bootloader requests.
//
// The updater knows no ports, framing or gateway wrapping: its owner gives it two
// callbacks, one that sends a request and one that sends a request and returns the reply
// (beginning with the request's packet id; a positive time-out raises
// vorn::TimeoutException when nothing comes, a negative one returns an empty reply).
//
// An update: GetVersion; checks of the file name and of the package against the device,
// its size against the device's download zone among them (nothing is written to the
// device before they pass); EraseNewApp; the whole file in WriteNewAppData chunks of at
// most 128 bytes, each CRC-32 checked and retried up to six times; the install
// (BootloaderInstall, or a restart into update mode); optionally a wait for the device to
// report another version. Every step prints a progress line on the standard output; the
// complaints about single chunks go to the standard error. Device-side failures return
// false; file errors, malformed version texts and replies too short to read raise.
//
// An update runs on the calling thread and blocks it for its whole length; the updater
// holds no lock and no state between calls. The thread's interruption check
// (comm/interruption.hpp) runs before the erase, between chunks once a slice and before
// the install, besides in the waits: a Ctrl-C ends an update there, and a package
// sent in part is never installed, so the device keeps the firmware it runs.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "comm/bootlink.hpp"

namespace vorn {

class VornAppUpdater {
public:
    using milliseconds = std::chrono::milliseconds;
    using send_func_t = std::function<void(std::span<const std::byte>)>;
    using request_func_t = std::function<std::vector<std::byte>(std::span<const std::byte>, milliseconds)>;

    static constexpr size_t chunk_size = bootlink::update_chunk_size;
    static constexpr int chunk_attempts = 6;
    // Chunks are numbered in 16 bits.
    static constexpr size_t max_package_size = size_t{65536} * chunk_size;
    static constexpr milliseconds first_version_timeout{200};
    static constexpr milliseconds erase_timeout{15000};
    static constexpr milliseconds chunk_timeout{200};
    static constexpr milliseconds install_timeout{5000};
    static constexpr milliseconds version_poll_timeout{1000};
    static constexpr int version_polls = 7;
    static constexpr milliseconds default_restart_pause{1000};

    VornAppUpdater(send_func_t send, request_func_t request);

    /// The whole update. An empty path skips the transfer; `install` and `bootloader`
    /// choose the install request; `check_version` makes success depend on the device
    /// reporting a version other than before. Raises vorn::TimeoutException when the
    /// first GetVersion is not answered within 200 ms.
    bool update_firmware(std::string_view path, bool install, bool bootloader, bool check_version);
    /// File name and package checks against `current_version`, erase and transfer. A path
    /// holding "#force" skips the file name checks; the file is the path without its '#'
    /// part. A file that does not exist, a folder or another file that is not a regular
    /// one raises "invalid file:" naming it, before its name is judged.
    bool upload_firmware(std::string_view path, std::string_view current_version);
    bool erase_old_update();
    bool transmit_app_in_chunks(std::span<const std::byte> data);
    /// One WriteNewAppData exchange for chunk `chunk`.
    bool send_and_process_app_chunk(uint16_t chunk, std::span<const std::byte> request);
    /// BootloaderInstall with the flag: 1 installs bootloader and application and restarts
    /// without reply, 0 asks for a status.
    bool install_bootloader(bool flag, std::string_view old_version);
    /// Restarts the device into update mode, which installs the downloaded application.
    bool install_bundled_app(std::string_view old_version);
    /// Waits for the restart, then polls the version up to 7 times; true when it differs
    /// from `old_version`.
    bool waitAndCheckVersion(std::string_view old_version);
    /// The device's version text ("" when the reply holds none).
    std::string pull_version(milliseconds timeout);
    void jump_to_bootloader(bootlink::BootKey key);
    void reboot();

    /// How long waitAndCheckVersion lets the device restart before it asks (real time).
    void set_restart_pause(milliseconds pause) { restart_pause = pause; }

private:
    send_func_t send;
    request_func_t request;
    milliseconds restart_pause = default_restart_pause;
};

}  // namespace vorn

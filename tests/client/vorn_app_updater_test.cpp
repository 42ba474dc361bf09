// The firmware updater against a scripted device: the requests it sends, the replies it
// accepts, the packages it refuses and the lines it prints.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/common/version_utils.hpp"
#include "client/vorn_app_updater.hpp"
#include "comm/interruption.hpp"
#include "comm/support/bytes.hpp"
#include "comm/support/images.hpp"
#include "comm/timeout_exception.hpp"
#include "tests/support/helpers.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vorn::VornAppUpdater;
using vorn::testing::bytes;
using vorn::testing::bytes_of;
using vorn::testing::bytes_t;
using vorn::testing::message_of;

constexpr uint32_t h725_code = 0x483;  // chips h725, h723
constexpr uint32_t g474_code = 0x469;

// Appends the value as four bytes, lowest first: with_int32({3}, -4) gives 03 FC FF FF FF. The
// value is made unsigned before the shift, so that negative codes are split by their bit pattern.
bytes_t with_int32(std::initializer_list<unsigned> head, int32_t value) {
    bytes_t out = bytes(head);
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::byte>(static_cast<uint32_t>(value) >> (8 * i)));
    return out;
}

// A device that answers like a bootloader-capable application unless a test scripts the
// next replies of a packet id (nullopt: no reply).
class FakeDevice {
public:
    // One packet as the updater handed it over, with the timeout it asked for.
    struct request_t {
        bytes_t bytes;
        std::optional<std::chrono::milliseconds> timeout;  // none for a plain send
    };

    // The two texts differ only in the version number, which is how a test sees that an install
    // took effect.
    std::string version = "vorn_gw-1.0.0-h725|gcc|t|g|gw|0011";
    std::string version_after_restart = "vorn_gw-2.0.0-h725|gcc|t|g|gw|0011";
    std::vector<request_t> requests;
    // Replies per packet id, each used once and in order. When a queue runs empty the device goes
    // back to its normal answers, so a test scripts only the failures it needs.
    std::map<uint8_t, std::deque<std::optional<bytes_t>>> scripted;
    std::function<void()> on_chunk;  // runs before a chunk is answered

    // Both callbacks hold `this`, so a FakeDevice must stay at its address: a copy's updater would
    // still talk to the original.
    VornAppUpdater updater{
        [this](std::span<const std::byte> p) { on_send(p); },
        [this](std::span<const std::byte> p, std::chrono::milliseconds t) { return on_request(p, t); }};

    // Without this each install test would really wait for the device to restart.
    FakeDevice() { updater.set_restart_pause(0ms); }

    std::vector<bytes_t> request_bytes() const {
        std::vector<bytes_t> out;
        for (const auto& r : requests)
            out.push_back(r.bytes);
        return out;
    }

    // Goes by the first byte of each packet, its id, and counts unanswered requests too.
    size_t requests_of(uint8_t id) const {
        return std::count_if(requests.begin(), requests.end(),
                             [id](const request_t& r) { return r.bytes[0] == std::byte{id}; });
    }

private:
    bool restarted = false;

    // A packet with id 1 restarts the device whatever its second byte is; from then on version
    // requests get version_after_restart.
    void on_send(std::span<const std::byte> packet) {
        requests.push_back({bytes_t(packet.begin(), packet.end()), std::nullopt});
        if (packet[0] == std::byte{1}) restarted = true;
    }

    // The request is recorded before anything else happens, so a request that ends in silence or
    // an exception is still in the list, and on_chunk already sees its chunk counted.
    bytes_t on_request(std::span<const std::byte> packet, std::chrono::milliseconds t) {
        requests.push_back({bytes_t(packet.begin(), packet.end()), t});
        const auto id = std::to_integer<uint8_t>(packet[0]);
        if (id == 3 && on_chunk) on_chunk();
        if (auto& queue = scripted[id]; !queue.empty()) {
            // The reply is copied out first, because pop_front destroys the queue's element.
            const auto reply = queue.front();
            queue.pop_front();
            if (reply) return *reply;
            // Silence has two forms: with a positive timeout it raises, with a zero or negative
            // one it comes back as an empty reply. The updater uses negative timeouts where it
            // expects the device to be away.
            if (t > t.zero()) APP_THROW(vorn::TimeoutException, "no reply");
            return {};
        }
        switch (id) {
            case 230:
                return vorn::testing::concat({bytes({230}), bytes_of(restarted ? version_after_restart : version)});
            case 2:
                return with_int32({2}, 0);
            case 3:
                // Accepts a chunk by echoing its index, read from bytes 1 and 2 with the low byte
                // first: 2C 01 is 300.
                return with_int32({3}, std::to_integer<int>(packet[1]) | std::to_integer<int>(packet[2]) << 8);
            case 4:
                // With 1 as its second byte the request restarts the device, which therefore sends
                // no reply; otherwise it is acknowledged with a zero status and nothing restarts.
                if (packet[1] == std::byte{1}) {
                    restarted = true;
                    return {};
                }
                return bytes({4, 0});
        }
        return {};
    }
};

// Each test gets a fresh device and an empty folder of its own for package files.
class UpdaterTest : public ::testing::Test {
protected:
    FakeDevice device;
    std::filesystem::path folder =
        std::filesystem::path(::testing::TempDir()) /
        ("updater_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));

    void SetUp() override {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // Returns the path to pass to the updater; a test that wants a forced upload appends "#force"
    // to it.
    std::string write_file(const std::string& name, const bytes_t& content) {
        return vorn::testing::write_package_file(folder / name, content);
    }

    // A package of `size` bytes in all (a 40-byte header and its payload).
    static bytes_t package_of(size_t size, uint32_t code = h725_code) {
        // A size of 300 gives a payload of 260 bytes. The size must be at least 40: a smaller one
        // would wrap round to a huge unsigned count.
        return vorn::testing::make_package(vorn::testing::iota_bytes(size - 40), code);
    }

    // The callable has to return normally. An exception would skip the call that ends the capture,
    // and gtest allows only one stdout capture at a time, so expected exceptions are caught inside
    // the callable.
    template <class F>
    std::string stdout_of(F&& f) {
        ::testing::internal::CaptureStdout();
        f();
        return ::testing::internal::GetCapturedStdout();
    }
};

// The arguments after the path ask for an install, a bootloader install and a version check. With
// none of them and no path there is nothing to do, which counts as success; the version check
// alone costs one version request.
TEST_F(UpdaterTest, WithoutPathOrVersionCheckNothingIsSent) {
    EXPECT_TRUE(device.updater.update_firmware("", false, false, false));
    EXPECT_TRUE(device.requests.empty());
    EXPECT_TRUE(device.updater.update_firmware("", false, false, true));
    EXPECT_EQ(device.request_bytes(), std::vector<bytes_t>{bytes({230})});
}

// The 300 bytes go out as 128 + 128 + 44. With the version request and the erase before them that
// makes five requests. The version is read although no version check was asked for, because the
// package has to be compared with the device. The erase gets 15 seconds, the other requests 200
// ms.
TEST_F(UpdaterTest, SendsA300BytePackageInThreeChunks) {
    const bytes_t package = package_of(300);
    const std::string path = write_file("vorn_gw-2.0.0-h725.update", package);
    std::string printed = stdout_of([&] { EXPECT_TRUE(device.updater.update_firmware(path, false, false, false)); });

    EXPECT_EQ(printed,
              "checking update package...\n  ...update package ok\nerasing old update package...\n"
              "  ...erase successful\nsending new update package...\n  ...successfully sent 300 bytes\n");
    // Stops the test here on a wrong count, since the lines below index into the list.
    ASSERT_EQ(device.requests.size(), 5u);
    EXPECT_EQ(device.requests[0].bytes, bytes({230}));
    EXPECT_EQ(device.requests[0].timeout, 200ms);
    EXPECT_EQ(device.requests[1].bytes, bytes({2}));
    EXPECT_EQ(device.requests[1].timeout, 15000ms);
    const size_t counts[] = {128, 128, 44};
    for (uint16_t k = 0; k < 3; ++k) {
        const auto& chunk = device.requests[2 + k];
        const auto data = std::span(package).subspan(k * 128, counts[k]);
        // A chunk starts with eight bytes: the id, the index in two bytes, the CRC of this chunk's
        // data in four, low byte first, and the data count. The data follows unpadded, so the last
        // chunk is shorter.
        bytes_t expected = bytes({3, k, 0});
        const uint32_t crc = bootlink::crc32(data);
        for (int i = 0; i < 4; ++i)
            expected.push_back(static_cast<std::byte>(crc >> (8 * i)));
        expected.push_back(static_cast<std::byte>(counts[k]));
        expected.insert(expected.end(), data.begin(), data.end());
        EXPECT_EQ(chunk.bytes, expected) << "chunk " << k;
        EXPECT_EQ(chunk.timeout, 200ms);
    }
}

// 256 bytes fill two chunks exactly and no empty third one follows; one byte more needs a third.
// An empty package succeeds without sending anything. The limit of 8388608 bytes makes 65536
// chunks of 128, as many as two index bytes can number, so one byte more is refused.
TEST_F(UpdaterTest, ChunkCountFollowsThePackageSize) {
    for (const auto& [size, chunks] : std::vector<std::pair<size_t, size_t>>{{256, 2}, {257, 3}, {40, 1}}) {
        device.requests.clear();
        EXPECT_TRUE(device.updater.transmit_app_in_chunks(package_of(size)));
        EXPECT_EQ(device.requests.size(), chunks) << size;
    }
    device.requests.clear();
    EXPECT_TRUE(device.updater.transmit_app_in_chunks({}));
    const bytes_t too_large(VornAppUpdater::max_package_size + 1);
    EXPECT_EQ(stdout_of([&] { EXPECT_FALSE(device.updater.transmit_app_in_chunks(too_large)); }),
              "error: update package of 8388609 bytes exceeds 8388608 bytes\n");
    EXPECT_TRUE(device.requests.empty());
}

// Chunks 0 and 1 are accepted, then chunk 2 fails. After five failures the script is used up and
// the sixth attempt gets the normal answer, 2 + 5 + 1 = 8 requests; with six failures the updater
// gives up, 2 + 6 = 8 requests again. The count is therefore the same and only the result and the
// output differ.
TEST_F(UpdaterTest, RetriesAChunkFiveTimesAndGivesUpAtTheSixthFailure) {
    const bytes_t package = package_of(300);
    for (const int failures : {5, 6}) {
        device.requests.clear();
        device.scripted[3] = {with_int32({3}, 0), with_int32({3}, 1)};
        for (int i = 0; i < failures; ++i)
            device.scripted[3].push_back(with_int32({3}, -4));
        ::testing::internal::CaptureStderr();
        const std::string printed =
            stdout_of([&] { EXPECT_EQ(device.updater.transmit_app_in_chunks(package), failures == 5); });
        const std::string complaints = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(device.requests.size(), 8u);
        // A retry repeats the same bytes: the last request equals the first attempt at chunk 2.
        EXPECT_EQ(device.requests.back().bytes, device.requests[2].bytes);
        std::string expected_complaints;
        for (int i = 0; i < failures; ++i)
            expected_complaints += "error: -4 received at index 2\n";
        EXPECT_EQ(complaints, expected_complaints);
        // The "2 / 2" shows the index of the failed chunk and that of the last one, not the number
        // of chunks.
        EXPECT_EQ(printed,
                  failures == 6 ? "error: 6 attempts failed when transmitting binary update chunk # 2 / 2\n" : "");
    }
}

// The wrong-index and no-response complaints print indices in hex, so 27 and 26 appear as 1b and
// 1a, while the error complaint prints plain decimals. A timeout is turned into a failed attempt
// here and does not reach the caller.
TEST_F(UpdaterTest, AChunkReplyOtherThanItsIndexIsAFailedAttempt) {
    struct chunk_case_t {
        uint16_t chunk;
        std::optional<bytes_t> reply;
        std::string complaint;
    };
    const std::vector<chunk_case_t> cases{
        {5, with_int32({3}, 7), "wrong index: 7 received, 5 expected.\n"},
        {26, with_int32({3}, 27), "wrong index: 1b received, 1a expected.\n"},
        {26, std::nullopt, "index 1a: no response.\n"},
        {1, with_int32({2}, 1), "message id (EraseNewApp) does not match.\n"},
        {1, with_int32({99}, 1), "message id (<INVALID ENUM VALUE>) does not match.\n"},
        {4, with_int32({3}, -2), "error: -2 received at index 4\n"},
    };
    for (const auto& c : cases) {
        // Each call needs a scripted reply: the packet passed is a bare id, and the device's
        // normal answer would read index bytes that it does not have.
        device.scripted[3] = {c.reply};
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(device.updater.send_and_process_app_chunk(c.chunk, bytes({3})));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.complaint);
    }
    device.scripted[3] = {with_int32({3}, 5)};
    EXPECT_TRUE(device.updater.send_and_process_app_chunk(5, bytes({3})));
}

// A reply of 5 is reported as an error code, while 0 and -1 both pass without output. A reply with
// another id fails whatever its value, with the id printed as a character, and silence is reported
// as a failure instead of raising.
TEST_F(UpdaterTest, EraseAcceptsOnlyItsOwnReplyWithoutErrorCode) {
    struct erase_case_t {
        std::optional<bytes_t> reply;
        bool ok;
        std::string printed;
    };
    const std::vector<erase_case_t> cases{
        {with_int32({2}, 0), true, ""},
        {with_int32({2}, -1), true, ""},
        {with_int32({2}, 5), false, "failed: (error code 5)\n"},
        {with_int32({'A'}, 0), false, "failed: bad response from board (A)\n"},
        {std::nullopt, false, "error: no response.\n"},
    };
    for (const auto& c : cases) {
        device.scripted[2] = {c.reply};
        EXPECT_EQ(stdout_of([&] { EXPECT_EQ(device.updater.erase_old_update(), c.ok); }), c.printed);
    }
}

// Both replies carry the right id but lack the four-byte value behind it. Reading past the end
// raises, so such a reply is not reported through the return value as a wrong one is.
TEST_F(UpdaterTest, RepliesTooShortToReadRaise) {
    device.scripted[2] = {bytes({2, 0})};
    EXPECT_EQ(message_of([&] { device.updater.erase_old_update(); }), "exceeding buffer capacity");
    device.scripted[3] = {bytes({3})};
    EXPECT_EQ(message_of([&] { device.updater.send_and_process_app_chunk(0, bytes({3})); }),
              "exceeding buffer capacity");
}

// Each case breaks one thing and leaves the rest valid, so the message shows which check refused
// it. In none of them may a request go out, as an erase would already cost the device its stored
// update.
TEST_F(UpdaterTest, RefusesPackagesBeforeWritingAnything) {
    const bytes_t good = package_of(300);
    // Overwrites four bytes of an otherwise good package; the offsets used all lie within the
    // 40-byte header.
    auto with_word = [&](size_t offset, uint32_t value) {
        bytes_t p = good;
        std::memcpy(p.data() + offset, &value, 4);
        return p;
    };
    bytes_t corrupted = good;
    // Byte 100 lies in the payload, behind the 40-byte header, so the header still reads well and
    // only the checksum can reveal the flipped bit.
    corrupted[100] ^= std::byte{1};
    struct refusal_t {
        std::string name;
        bytes_t content;
        std::string device;
        std::string printed;
    };
    const std::string label = "vorn_gw-1.0.0-h725|gcc";
    // The file cut to 39 bytes is one short of a header. Code 0x450 is printed in decimal, as
    // 1104. The package built for g474 has a fitting name, so it is the code in its header that
    // gets it refused. The forced case skips the name checks but still needs the device's own
    // label, which is not accepted without a bar behind it.
    const std::vector<refusal_t> cases{
        {"vorn_gw-2.0.0-h725.bin", good, label,
         "error: file extension unknown - expects file ending in '.update', not: vorn_gw-2.0.0-h725.bin"},
        {"vorn_mc-2.0.0-h725.update", good, label,
         "error: the software the update describes does not match what is currently installed: vorn_mc (new) vs "
         "vorn_gw (current)"},
        {"vorn_gw-2.0.0-g474.update", good, label,
         "error: the board hardware does not match: g474 (new) vs h725 (current)"},
        {"vorn_gw-2.0.0-h725.update", bytes_t(good.begin(), good.begin() + 39), label, "failed: file is invalid"},
        {"vorn_gw-2.0.0-h725.update", with_word(0, 1), label, "failed: file is invalid"},
        {"vorn_gw-2.0.0-h725.update", with_word(12, 261), label, "failed: file is invalid"},
        {"vorn_gw-2.0.0-h725.update", with_word(4, 0xFFFFFFF0), label, "failed: file is invalid"},
        {"vorn_gw-2.0.0-h725.update", corrupted, label, "failed: file is corrupted (crc mismatch)"},
        {"vorn_gw-2.0.0-h725.update", package_of(300, 0x450), label,
         "error: update targets 1104 platform, which is unknown"},
        {"vorn_gw-2.0.0-h725.update", package_of(300, g474_code), label,
         "failed: update targets : g474, not current device \"vorn_gw-1.0.0-h725\""},
        {"odd.bin#force", good, "vorn_gw-1.0.0-h725",
         "error: failed to parse current device name (vorn_gw-1.0.0-h725)"},
    };
    for (const auto& c : cases) {
        // The file is stored under its plain name; "#force" belongs only to the argument given to
        // the updater.
        const std::string path = write_file(std::string(vorn::scrub_update_file_path(c.name)), c.content) +
                                 (c.name.find('#') != std::string::npos ? "#force" : "");
        device.requests.clear();
        const std::string printed = stdout_of([&] { EXPECT_FALSE(device.updater.upload_firmware(path, c.device)); });
        // Progress lines may come before the refusal, so the text is searched for and not compared
        // whole.
        EXPECT_THAT(printed, HasSubstr(c.printed + "\n")) << c.name;
        EXPECT_TRUE(device.requests.empty()) << c.name;
    }
}

// The package carries the code shared by h725 and h723, so it suits an h723 device too. The forced
// file has neither the extension nor a label in its name, yet its header still fits the device.
TEST_F(UpdaterTest, AcceptsAnyChipOfThePlatformAndForcedNames) {
    const std::string path = write_file("vorn_gw-2.0.0-h723.update", package_of(300));
    EXPECT_TRUE(device.updater.upload_firmware(path, "vorn_gw-1.0.0-stm32h723|gcc"));
    const std::string forced = write_file("renamed.bin", package_of(300)) + "#force";
    EXPECT_TRUE(device.updater.upload_firmware(forced, "vorn_gw-1.0.0-h725|gcc"));
}

// A malformed package name is printed and returns false, whereas a missing file or a folder
// raises.
TEST_F(UpdaterTest, MalformedNamesAndUnreadableFilesAreReported) {
    const std::string path = write_file("x.update", package_of(300));
    const std::string printed =
        stdout_of([&] { EXPECT_FALSE(device.updater.upload_firmware(path, "vorn_gw-1.0.0-h725|gcc")); });
    EXPECT_THAT(printed, HasSubstr("bad version format: x\n"));

    // Said before the name is judged: a missing file or a folder may well have a name that
    // reads as no package (the device's version being malformed too).
    std::filesystem::create_directories(folder / "dir.update");
    const std::string in_folder = folder.string() + "/";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"vorn_gw-2.0.0-h725.update", "vorn_gw-2.0.0-h725.update does not exist"},
        {"nope", "nope does not exist"},
        {"nope.update#force", "nope.update does not exist"},
        {"dir.update", "dir.update is a folder, not an update package"},
        {"dir.update#force", "dir.update is a folder, not an update package"},
        {"", " is a folder, not an update package"},
    };
    for (const auto& [name, says] : cases)
        EXPECT_EQ(message_of([&] { device.updater.upload_firmware(in_folder + name, "x"); }),
                  "invalid file: " + in_folder + says)
            << name;
    EXPECT_TRUE(device.requests.empty());
}

TEST_F(UpdaterTest, OnlyRegularFilesAreReadAndTheirSizeIsCheckedFirst) {
    // A device file would be read as long as it delivers (/dev/zero: for ever).
    EXPECT_EQ(message_of([&] { device.updater.upload_firmware("/dev/null#force", "vorn_gw-1.0.0-h725|gcc"); }),
              "invalid file: /dev/null is not a regular file");

    // A package too large for the device is refused from its size, before it is read.
    const std::string sparse = write_file("vorn_gw-2.0.0-h725.update", {});
    // Sets the size without writing the content. The zeros read from such a file would be no valid
    // package, so getting the size message shows that the size is judged before the content. The
    // bound reported is the download zone, which is smaller than max_package_size.
    std::filesystem::resize_file(sparse, VornAppUpdater::max_package_size + 1);
    EXPECT_EQ(stdout_of([&] { EXPECT_FALSE(device.updater.upload_firmware(sparse, "vorn_gw-1.0.0-h725|gcc")); }),
              "error: update package of 8388609 bytes does not fit the device's download zone of 262144 bytes\n");
    EXPECT_TRUE(device.requests.empty());
}

// The zone may be filled to the last byte: 262144 bytes are sent as 2048 chunks of 128 after one
// erase, and one byte more is refused with nothing sent.
TEST_F(UpdaterTest, APackageLargerThanTheDownloadZoneIsRefusedBeforeTheErase) {
    // The expected texts below spell out this size, so a change of the constant should fail here
    // first.
    EXPECT_EQ(bootlink::download_zone_size, 262144u);
    struct size_case_t {
        size_t size;
        std::string printed;  // the refusal, none for a package that fits
    };
    const std::vector<size_case_t> cases{
        {262144, ""},
        {262145, "error: update package of 262145 bytes does not fit the device's download zone of 262144 bytes\n"},
        {300000, "error: update package of 300000 bytes does not fit the device's download zone of 262144 bytes\n"},
    };
    for (const auto& c : cases) {
        const std::string path = write_file("vorn_gw-2.0.0-h725.update", package_of(c.size));
        device.requests.clear();
        const std::string printed = stdout_of(
            [&] { EXPECT_EQ(device.updater.upload_firmware(path, "vorn_gw-1.0.0-h725|gcc"), c.printed.empty()); });
        if (c.printed.empty()) {
            EXPECT_EQ(device.requests_of(2), 1u);
            EXPECT_EQ(device.requests_of(3), 2048u);
        } else {
            EXPECT_EQ(printed, c.printed);
            EXPECT_TRUE(device.requests.empty()) << c.size;
        }
    }
}

// Forty bytes are a header alone. They still take the whole path: version, erase, one chunk,
// install, version again. The chunk is 8 bytes of its own header plus the 40 of the package.
TEST_F(UpdaterTest, APackageWithAnEmptyPayloadIsErasedForAndSentLikeAnyOther) {
    const bytes_t package = package_of(40);
    const std::string path = write_file("vorn_gw-2.0.0-h725.update", package);
    EXPECT_THAT(stdout_of([&] { EXPECT_TRUE(device.updater.update_firmware(path, true, false, true)); }),
                HasSubstr("  ...successfully sent 40 bytes\n"));
    ASSERT_EQ(device.requests.size(), 5u);
    EXPECT_EQ(device.requests[1].bytes, bytes({2}));
    EXPECT_EQ(device.requests[2].bytes.size(), 8u + 40u);
    EXPECT_TRUE(std::equal(package.begin(), package.end(), device.requests[2].bytes.begin() + 8));
    EXPECT_EQ(device.requests[3].bytes, bytes({1, 2}));
}

// A type of its own tells the interruption from the updater's other errors. It derives from
// std::runtime_error, so a broad catch in the updater that swallowed it would make these tests
// fail.
struct interrupted_t : std::runtime_error {
    interrupted_t() : std::runtime_error("interrupted") {}
};

// The installed check throws once the device has taken `after_chunks` chunks. With 0 it throws at
// its first call, which comes after the version request and before the erase. With 3 the package
// is complete, but the install request must still not follow. The zone-sized package has 2048
// chunks, at 1 ms or more each, so its transfer lasts at least two seconds and is caught midway.
TEST_F(UpdaterTest, AnInterruptionEndsTheUpdateBetweenChunksAndNothingIsInstalled) {
    struct interruption_case_t {
        std::string name;
        size_t package_size;
        size_t after_chunks;            // the interruption comes once the device took this many
        bool slow_device;               // 1 ms per chunk, so that a transfer outlasts the slices
        std::vector<uint8_t> requests;  // the ids sent, when they do not depend on the slices
    };
    const std::vector<interruption_case_t> cases{
        {"before the erase", 300, 0, false, {230}},
        {"after the first chunk", bootlink::download_zone_size, 1, true, {}},
        {"after the last chunk", 300, 3, false, {230, 2, 3, 3, 3}},
    };
    for (const auto& c : cases) {
        // Each case needs its own device, since the request counts decide when the check throws.
        FakeDevice fresh;
        if (c.slow_device) fresh.on_chunk = [] { std::this_thread::sleep_for(1ms); };
        const std::string path = write_file("vorn_gw-2.0.0-h725.update", package_of(c.package_size));
        size_t chunks_when_interrupted = 0;
        const vorn::ScopedInterruptionCheck check([&] {
            const size_t chunks = fresh.requests_of(3);
            if (chunks < c.after_chunks) return;
            // Remembers the count at the moment of the throw; an equal count at the end proves
            // that no further chunk was sent.
            chunks_when_interrupted = chunks;
            throw interrupted_t();
        });
        // The exception is caught inside the callable so that the stdout capture is closed
        // properly.
        stdout_of(
            [&] { EXPECT_THROW(fresh.updater.update_firmware(path, true, false, true), interrupted_t) << c.name; });
        // Neither an install request nor a restart into update mode went out.
        EXPECT_EQ(fresh.requests_of(4), 0u) << c.name;
        EXPECT_EQ(fresh.requests_of(1), 0u) << c.name;
        // No chunk after the interruption: the transfer ended at once.
        EXPECT_EQ(fresh.requests_of(3), chunks_when_interrupted) << c.name;
        EXPECT_GE(chunks_when_interrupted, c.after_chunks) << c.name;
        if (c.requests.empty()) {
            // Where the exact count depends on timing, it only has to stay below the full 2048
            // chunks.
            EXPECT_LT(chunks_when_interrupted, c.package_size / 128) << c.name;
        } else {
            std::vector<uint8_t> ids;
            for (const auto& r : fresh.requests)
                ids.push_back(std::to_integer<uint8_t>(r.bytes[0]));
            EXPECT_EQ(ids, c.requests) << c.name;
        }
    }
}

// The install request is already out when the check throws. What ends early is the two-second
// pause, and the version request that would follow it is not sent.
TEST_F(UpdaterTest, AnInterruptionEndsTheWaitForTheRestartedDevice) {
    const vorn::ScopedInterruptionCheck check([] { throw interrupted_t(); });
    device.updater.set_restart_pause(2000ms);
    EXPECT_THROW(device.updater.install_bundled_app("vorn_gw-1.0.0-h725|gcc|t|g|gw|0011"), interrupted_t);
    EXPECT_EQ(device.request_bytes(), std::vector<bytes_t>{bytes({1, 2})});
}

// With a version check, success means that the version differs from the one read before; an
// unchanged version is a failed install. Without it no version is read and the install counts as
// successful once requested. App and bootloader together go out as the single request {4, 1}, the
// bootloader alone as {4, 0}, after which no restart takes place.
TEST_F(UpdaterTest, InstallsAndChecksTheVersionAfterwards) {
    struct install_case_t {
        bool install, bootloader, check_version;
        bool changes_version;
        std::vector<bytes_t> requests;
        bool ok;
        std::string printed;
    };
    const std::vector<install_case_t> cases{
        {true,
         false,
         true,
         true,
         {bytes({230}), bytes({1, 2}), bytes({230})},
         true,
         "requesting install...\n  app version is now 2.0.0\n  ...install successful\n"},
        {true,
         false,
         true,
         false,
         {bytes({230}), bytes({1, 2}), bytes({230})},
         false,
         "requesting install...\n  app version is now 1.0.0\n  ...install failed\n"},
        {true, false, false, true, {bytes({1, 2})}, true, "requesting install...\n  ...install successful\n"},
        {true,
         true,
         true,
         true,
         {bytes({230}), bytes({4, 1}), bytes({230})},
         true,
         "combined bootloader + app install...\n  app version is now 2.0.0\n  ...install successful\n"},
        {false, true, false, true, {bytes({4, 0})}, true, "bootloader install...\n  ...install successful\n"},
    };
    for (const auto& c : cases) {
        // The restarted state stays set once a device has restarted, so each case starts with a
        // new one.
        FakeDevice fresh;
        if (!c.changes_version) fresh.version_after_restart = fresh.version;
        const std::string printed = stdout_of(
            [&] { EXPECT_EQ(fresh.updater.update_firmware("", c.install, c.bootloader, c.check_version), c.ok); });
        EXPECT_EQ(fresh.request_bytes(), c.requests);
        EXPECT_EQ(printed, c.printed);
    }
}

// The install request comes first, then seven version requests, eight in all. Their timeouts are
// negative, so the device's silence comes back as an empty reply and the polling goes on. An
// eighth poll would have been answered, as only seven silences are scripted.
TEST_F(UpdaterTest, InstallWaitsQuietlyAndPollsTheVersionSevenTimes) {
    for (int i = 0; i < 7; ++i)
        device.scripted[230].push_back(std::nullopt);
    const std::string printed = stdout_of([&] { EXPECT_FALSE(device.updater.install_bootloader(true, "old")); });
    EXPECT_EQ(printed, "  no response when checking app version\n");
    ASSERT_EQ(device.requests.size(), 8u);
    EXPECT_EQ(device.requests[0].timeout, -5000ms);
    EXPECT_EQ(device.requests[7].timeout, -1000ms);

    // For a bootloader alone the reply decides: a status other than 0 fails, and so does a reply
    // without a status, which returns false here and does not raise.
    device.scripted[4] = {bytes({4, 1})};
    EXPECT_FALSE(device.updater.install_bootloader(false, ""));
    device.scripted[4] = {bytes({4})};
    EXPECT_FALSE(device.updater.install_bootloader(false, ""));
}

// Before an install silence is an error: this request has a positive timeout, and its exception
// passes through update_firmware to the caller.
TEST_F(UpdaterTest, AnUnansweredFirstVersionRequestRaises) {
    device.scripted[230] = {std::nullopt};
    EXPECT_THROW(device.updater.update_firmware("", true, false, true), vorn::TimeoutException);
}

TEST_F(UpdaterTest, RebootAndBootloaderJumpAreSentWithoutWaiting) {
    device.updater.reboot();
    device.updater.jump_to_bootloader(bootlink::BootKey::system_bootloader);
    ASSERT_EQ(device.requests.size(), 2u);
    EXPECT_EQ(device.requests[0].bytes, bytes({239}));
    EXPECT_EQ(device.requests[1].bytes, bytes({1, 1}));
    // No recorded timeout means that the packet took the plain send path, where no reply is
    // awaited.
    EXPECT_FALSE(device.requests[1].timeout.has_value());
}

}  // namespace

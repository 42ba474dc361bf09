// Fuzz target of the frame decoder: any byte sequence must be decoded without
// touching memory outside the receive buffer, and exactly into the frames a
// plain one-pass reading of the whole stream finds.
//
// Built for libFuzzer (scripts/fuzz, clang) or with random_driver.cpp under
// AddressSanitizer when clang is not at hand.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "comm/crc16.hpp"
#include "comm/packet_handler.hpp"

namespace {

using bytes_t = std::vector<std::byte>;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "framing fuzz: %s\n", what);
    std::abort();
}

// The frames of a complete stream, read once from left to right: a valid frame
// is taken whole, anything else costs one byte.
std::vector<bytes_t> reference_frames(const std::byte* data, size_t size, size_t max_payload) {
    std::vector<bytes_t> frames;
    size_t pos = 0;
    while (pos < size) {
        const size_t left = size - pos;
        const unsigned start = std::to_integer<unsigned>(data[pos]);
        if (left >= 6 && (start == 2 || start == 3)) {
            const size_t length =
                start == 2 ? std::to_integer<size_t>(data[pos + 1])
                           : std::to_integer<size_t>(data[pos + 1]) * 256 + std::to_integer<size_t>(data[pos + 2]);
            const size_t total = start + length + 3;
            if (length >= 1 && length <= max_payload && total <= left &&
                std::to_integer<unsigned>(data[pos + total - 1]) == 3) {
                const std::byte* payload = data + pos + start;
                const unsigned sent =
                    std::to_integer<unsigned>(payload[length]) * 256 + std::to_integer<unsigned>(payload[length + 1]);
                if (vorn::crc16(payload, length) == sent) {
                    frames.emplace_back(payload, payload + length);
                    pos += total;
                    continue;
                }
            }
        }
        ++pos;
    }
    return frames;
}

struct Checked : vorn::BufferedPacketHandler<512> {
    std::vector<bytes_t> frames;
    void process_impl(const std::byte* data, size_t size) override {
        if (data < rx_buffer || data + size > rx_buffer + rx_buffer_size) fail("payload outside the receive buffer");
        if (size == 0 || size > max_payload_size) fail("payload size out of range");
        frames.emplace_back(data, data + size);
        // A consumer that fails must not make the decoder repeat or lose frames.
        if (std::to_integer<unsigned>(data[0]) == 0xEE) throw std::runtime_error("consumer failed");
    }
    void check() const {
        if (rx_read_pos > rx_write_pos || rx_write_pos > rx_buffer_size) fail("positions outside the buffer");
        if (rx_bytes_missing > rx_buffer_size) fail("missing byte count beyond the buffer");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t size) {
    const auto* data = reinterpret_cast<const std::byte*>(raw);
    auto decoder = std::make_unique<Checked>();
    for (size_t i = 0; i < size; ++i) {
        try {
            decoder->process_byte(data[i]);
        } catch (const std::runtime_error&) {
        }
        decoder->check();
    }
    // The stream ends: the receive time-out lets go of what is pending.
    for (int tick = 0; tick <= vorn::PacketHandler::default_rx_timeout_ticks; ++tick) {
        try {
            decoder->rx_timeout_tick();
        } catch (const std::runtime_error&) {
        }
        decoder->check();
    }
    if (decoder->rx_pending() != 0) fail("bytes left after the time-out");
    if (decoder->frames != reference_frames(data, size, 512))
        fail("frames differ from a one-pass reading of the stream");
    return 0;
}

/*
 * Tests a byte framing layer in both directions, together with the CRC-16 behind it, its status
 * printout and two USB id strings. A frame is 02 plus a one-byte length or 03 plus a two-byte
 * length, then the payload, the CRC with its high byte first, and a closing 03. Recorder stands in
 * for the link and the consumer: what the encoder sends lands in written and writes, and bytes
 * pushed through feed come back as packets. Time passes solely through explicit rx_timeout_tick
 * calls, so stalled input stays pending until a test ticks it away.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <optional>
#include <random>
#include <string>

#include "comm/crc16.hpp"
#include "comm/packet_handler.hpp"
#include "comm/packet_handler_async.hpp"
#include "comm/support/bytes.hpp"

using namespace vorn;
using namespace vorn::testing;

namespace {

// Bit by bit, straight from the polynomial: the reference for the tables.
uint16_t crc16_bitwise(std::span<const std::byte> data) {
    uint16_t crc = 0;
    for (auto b : data) {
        // The byte enters at the top because bits leave from the top. For 0x01 the register starts
        // at 0x0100, seven shifts bring it to 0x8000, and the eighth shifts out a one and leaves
        // 0x1021.
        crc ^= static_cast<uint16_t>(std::to_integer<unsigned>(b) << 8);
        for (int i = 0; i < 8; ++i)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// Records what the framing writes and what it decodes.
struct Recorder : BufferedPacketHandler<512> {
    bytes_t written;
    std::vector<size_t> writes;  // size of each send_impl call
    std::vector<bytes_t> packets;
    std::vector<size_t> delivered_at;  // bytes fed when each packet came out
    size_t fed = 0;

    void send_impl(const std::byte* data, size_t size) override {
        written.insert(written.end(), data, data + size);
        writes.push_back(size);
    }
    void process_impl(const std::byte* data, size_t size) override {
        packets.emplace_back(data, data + size);
        delivered_at.push_back(fed);
    }
    void feed(std::span<const std::byte> data) {
        for (auto b : data) {
            // Counted before process_byte, because delivery happens inside that call; delivered_at
            // then includes the byte that completed the frame.
            ++fed;
            process_byte(b);
        }
    }
};

}  // namespace

TEST(Crc16, CheckValuesAndTables) {
    // No data leaves the register at its starting value, 0, and the null pointer is accepted with
    // size 0.
    EXPECT_EQ(crc16(nullptr, 0), 0);
    const std::string check = "123456789";
    EXPECT_EQ(crc16(reinterpret_cast<const std::byte*>(check.data()), check.size()), 0x31C3);
    EXPECT_EQ(crc16(bytes({0xE6})), 0x9DE8);

    std::mt19937 rng(7);
    // The sizes sit just below, on and just above 8 and 16, where a block-wise loop with a
    // mishandled tail would differ from the bitwise reference.
    for (size_t size : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 64u, 511u, 4099u}) {
        bytes_t data(size);
        for (auto& b : data)
            b = static_cast<std::byte>(rng());
        EXPECT_EQ(crc16(data), crc16_bitwise(data)) << size;
        // Continuing from the CRC of a prefix must equal one pass over the whole. Size 1 gives cut
        // 0, so an empty prefix is covered too.
        const size_t cut = size / 3;
        EXPECT_EQ(crc16_update(crc16(std::span(data).first(cut)), data.data() + cut, size - cut), crc16(data));
    }
}

TEST(FrameEncoder, FramesBySize) {
    struct Case {
        size_t size;
        bytes_t header;
    };
    // The header switches form between 255 and 256 bytes, and 65535 is the largest length two
    // bytes can hold.
    const Case cases[] = {
        {1, hex("02 01")},      {5, hex("02 05")},      {255, hex("02 FF")},
        {256, hex("03 01 00")}, {511, hex("03 01 FF")}, {65535, hex("03 FF FF")},
    };
    for (const auto& c : cases) {
        Recorder r;
        const bytes_t packet = iota_bytes(c.size, 7);
        ASSERT_TRUE(r.send_packet(packet.data(), packet.size())) << c.size;
        const uint16_t crc = crc16_bitwise(packet);
        EXPECT_EQ(r.written, concat({c.header, packet, bytes({unsigned(crc >> 8), unsigned(crc & 0xFF), 0x03})}))
            << c.size;
        // Header, payload and the three-byte trailer go out as separate writes, in that order.
        EXPECT_EQ(r.writes, (std::vector<size_t>{c.header.size(), c.size, 3})) << c.size;
        // packet_size takes the payload length and returns the whole frame's: 1 gives 2 + 1 + 3 =
        // 6, and 256 gives 3 + 256 + 3 = 262.
        EXPECT_EQ(r.written.size(), static_cast<size_t>(PacketHandler::packet_size(c.size)));
        EXPECT_EQ(r.get_stats().num_tx_packets, 1u);
    }
    EXPECT_EQ(PacketHandler::packet_size(65536), -1);
}

TEST(FrameEncoder, HostEndpointWritesTheSameBytesInOneWrite) {
    // The read side is stubbed to report nothing, since this endpoint just sends. Its writes list
    // must hold a single entry, the full frame length.
    struct Endpoint : AsyncPacketHandler {
        bytes_t written;
        std::vector<size_t> writes;
        void send_impl(const std::byte* data, size_t size) override {
            written.insert(written.end(), data, data + size);
            writes.push_back(size);
        }
        bool read_once_impl(bytes_t&) override { return false; }
        bool do_read() const override { return false; }
    };
    for (const size_t size : {1u, 255u, 256u, 506u}) {
        const bytes_t packet = iota_bytes(size, 3);
        Recorder pieces;
        pieces.send_packet(packet.data(), packet.size());
        Endpoint endpoint;
        endpoint.send_bytes(packet);
        EXPECT_EQ(endpoint.written, pieces.written) << size;
        EXPECT_EQ(endpoint.writes, std::vector<size_t>{pieces.written.size()}) << size;
        EXPECT_EQ(endpoint.get_stats().num_tx_packets, 1u);
    }
}

// A refused packet must leave no trace: not even a header is written, and the sent counter stays
// at 0. 65536 is one more than the length field can express.
TEST(FrameEncoder, RefusesEmptyAndOversizePackets) {
    Recorder r;
    const bytes_t big(65536);
    EXPECT_FALSE(r.send_packet(big.data(), 0));
    EXPECT_FALSE(r.send_packet(big.data(), big.size()));
    EXPECT_TRUE(r.written.empty());
    EXPECT_EQ(r.get_stats().num_tx_packets, 0u);
}

TEST(FrameEncoder, GetVersionFrameBytes) {
    Recorder r;
    // 230 is 0xE6, whose CRC 0x9DE8 is also checked on its own in the CRC test.
    const bytes_t packet = bytes({230});
    r.send_packet(packet.data(), packet.size());
    EXPECT_EQ(to_hex(r.written), "02 01 E6 9D E8 03");
}

TEST(FrameDecoder, EdgeCases) {
    const bytes_t a = bytes({235, 1, 2});
    const bytes_t b = bytes({14});
    const bytes_t fa = frame_of(a);
    const bytes_t fb = frame_of(b);
    bytes_t bad_crc = frame_of(concat({bytes({21}), fb}));
    // The last byte is the end byte, so this flips the low CRC byte. The frame keeps a valid
    // shape, and the intact copy of fb in its payload is found when the decoder rescans from the
    // next byte.
    bad_crc[bad_crc.size() - 2] ^= std::byte{0xFF};

    struct Case {
        const char* name;
        bytes_t input;
        std::vector<bytes_t> packets;
        std::optional<uint64_t> invalid;
    };
    // A rejected start costs one byte, and scanning resumes right behind it. In the 513 case 03 is
    // refused because 0x0201 exceeds 512; then 02 01 reads as a one-byte frame whose end byte is
    // wrong, so 02 and 01 go too, making 3 invalid bytes before fb decodes. An empty optional
    // means the count is not checked.
    const Case cases[] = {
        {"one frame", fa, {a}, 0},
        {"back to back", concat({fa, fb}), {a, b}, 0},
        {"garbage first", concat({hex("00 FF 55"), fa}), {a}, 3},
        {"zero length", concat({hex("02 00"), fb}), {b}, 2},
        {"wrong end byte", concat({hex("02 01 0E 00 00 04"), fb}), {b}, 6},
        {"frame inside a bad crc", concat({bad_crc, fb}), {b, b}, {}},
        {"long header small payload", frame_of(b, true), {b}, 0},
        {"announces 513 bytes", concat({hex("03 02 01"), fb}), {b}, 3},
        {"largest packet", frame_of(iota_bytes(512)), {iota_bytes(512)}, 0},
        {"one too many", concat({frame_of(iota_bytes(513)), fb}), {b}, {}},
    };
    for (const auto& c : cases) {
        Recorder r;
        r.feed(c.input);
        EXPECT_EQ(r.packets, c.packets) << c.name;
        if (c.invalid) {
            EXPECT_EQ(r.get_stats().invalid_count, *c.invalid) << c.name;
        }
        EXPECT_EQ(r.get_stats().num_rx_packets, c.packets.size()) << c.name;
        EXPECT_EQ(r.rx_pending(), 0u) << c.name;
    }
}

TEST(FrameDecoder, DeliversOnTheLastByteAndOnlyOnce) {
    Recorder r;
    const bytes_t packet = iota_bytes(40, 3);
    const bytes_t f = frame_of(packet);
    // The frame is 2 + 40 + 3 = 45 bytes, and the first 44 must deliver nothing.
    for (size_t i = 0; i + 1 < f.size(); ++i) {
        r.feed(std::span(f).subspan(i, 1));
        ASSERT_TRUE(r.packets.empty()) << i;
    }
    r.feed(std::span(f).last(1));
    ASSERT_EQ(r.packets.size(), 1u);
    EXPECT_EQ(r.packets[0], packet);
    // Once the buffer is drained, both positions return to the start.
    EXPECT_EQ(r.get_rx_read_pos(), 0u);
    EXPECT_EQ(r.get_rx_write_pos(), 0u);
}

TEST(FrameDecoder, ThrowingConsumerDoesNotSeeTheFrameAgain) {
    struct Throwing : Recorder {
        void process_impl(const std::byte* data, size_t size) override {
            Recorder::process_impl(data, size);
            // The packet is recorded before the throw, so a second delivery of the same frame
            // would show up in packets.
            if (packets.size() == 1) throw std::runtime_error("consumer failed");
        }
    } r;
    const bytes_t a = bytes({1}), b = bytes({2});
    const bytes_t input = concat({frame_of(a), frame_of(b)});
    size_t thrown = 0;
    // Bytes go in one at a time with their own try block; an exception leaving feed would skip the
    // rest of the input.
    for (auto byte : input) {
        try {
            r.process_byte(byte);
        } catch (const std::runtime_error&) {
            ++thrown;
        }
    }
    EXPECT_EQ(thrown, 1u);
    EXPECT_EQ(r.packets, (std::vector<bytes_t>{a, b}));
    EXPECT_EQ(r.get_stats().num_rx_packets, 1u);  // counts packets whose consumer returned
}

TEST(FrameDecoder, TimeoutDeliversCompleteFramesBehindAStalledStart) {
    Recorder r;
    const bytes_t a = bytes({20, 5, 4});
    // 0x03 0x01 0x50 announces 336 payload bytes that never come.
    r.feed(concat({hex("03 01 50"), frame_of(a), hex("02 09 01")}));
    EXPECT_TRUE(r.packets.empty());
    // One tick more than the time-out. That single expiry skips the stalled start, delivers a, and
    // drops the unfinished 02 09 01 tail, yet counts as one reset.
    for (int tick = 0; tick <= PacketHandler::default_rx_timeout_ticks; ++tick)
        r.rx_timeout_tick();
    EXPECT_EQ(r.packets, std::vector<bytes_t>{a});
    EXPECT_EQ(r.rx_pending(), 0u);
    EXPECT_EQ(r.get_stats().num_resets_on_timeout, 1u);
}

TEST(FrameDecoder, FullBufferDropsTheOldestPendingByte) {
    // A buffer smaller than the frames it is told to accept can fill up with
    // a frame that never completes.
    struct Small : PacketHandler {
        std::array<std::byte, 16> storage{};
        // The base is built before storage exists, so it gets a null buffer first and the real
        // pointer in the constructor body.
        Small() : PacketHandler(nullptr, 16, 512) { rx_buffer = storage.data(); }
    } h;
    const bytes_t input = concat({hex("03 01 00"), iota_bytes(13)});  // announces 256 bytes
    for (auto b : input)
        h.process_byte(b);
    // 3 + 13 bytes fill the buffer exactly. Being full is not yet counted; each further byte is,
    // while the write position stays at 16.
    EXPECT_EQ(h.get_rx_write_pos(), 16u);
    EXPECT_EQ(h.get_stats().num_out_of_space, 0u);
    for (int i = 1; i <= 3; ++i) {
        h.process_byte(std::byte{0x55});
        EXPECT_EQ(h.get_stats().num_out_of_space, static_cast<uint64_t>(i));
        EXPECT_EQ(h.get_rx_write_pos(), 16u);
    }
}

TEST(FrameDecoder, ReceiveTimeoutDropsAStalledFrame) {
    Recorder r;
    const bytes_t f = frame_of(bytes({7, 7, 7}));
    r.feed(std::span(f).first(4));
    for (int i = 0; i < 1000; ++i)
        r.rx_timeout_tick();
    EXPECT_EQ(r.rx_pending(), 4u);
    // The earlier 1000 ticks no longer count after this byte: another 1000 pass without a drop,
    // and the next one clears the 5 pending bytes.
    r.feed(std::span(f).subspan(4, 1));  // a byte restarts the count
    for (int i = 0; i < 1000; ++i)
        r.rx_timeout_tick();
    EXPECT_EQ(r.rx_pending(), 5u);
    r.rx_timeout_tick();
    EXPECT_EQ(r.rx_pending(), 0u);
    EXPECT_EQ(r.get_stats().num_resets_on_timeout, 1u);
    EXPECT_EQ(r.get_rx_timeout_counter(), PacketHandler::default_rx_timeout_ticks);
    // Bytes dropped by the time-out are not added to the invalid count.
    EXPECT_EQ(r.get_stats().invalid_count, 0u);

    // With nothing pending the counter rests at 0 and nothing is counted.
    for (int i = 0; i < 3000; ++i)
        r.rx_timeout_tick();
    EXPECT_EQ(r.get_stats().num_resets_on_timeout, 1u);
    r.feed(f);
    EXPECT_EQ(r.packets.size(), 1u);
}

TEST(FrameDecoder, RandomGarbageAndSplitFramesDecodeEachFrameOnce) {
    std::mt19937 rng(20240601);
    for (int round = 0; round < 200; ++round) {
        std::vector<bytes_t> sent;
        bytes_t stream;
        const int frames = 1 + static_cast<int>(rng() % 20);
        for (int i = 0; i < frames; ++i) {
            // About a quarter of the garbage is forced to 02 or 03, so false headers that swallow
            // the start of real frames are common.
            bytes_t garbage(rng() % 40);
            for (auto& b : garbage)
                b = static_cast<std::byte>(rng() % 4 == 0 ? 0x02 + rng() % 2 : rng());
            // Sizes run from 1 to 512, the receive limit, with most at 64 or below.
            const size_t size = 1 + (rng() % 4 == 0 ? rng() % 512 : rng() % 64);
            bytes_t packet(size);
            for (auto& b : packet)
                b = static_cast<std::byte>(rng());
            // Tag the packet so that every one is distinct.
            packet[0] = static_cast<std::byte>(i);
            sent.push_back(packet);
            stream = concat({stream, garbage, frame_of(packet, rng() % 8 == 0)});
        }
        Recorder r;
        for (size_t pos = 0; pos < stream.size();) {
            const size_t chunk = std::min<size_t>(stream.size() - pos, 1 + rng() % 700);
            r.feed(std::span(stream).subspan(pos, chunk));
            pos += chunk;
        }
        // Garbage may announce a frame longer than what follows it; the
        // receive time-out lets go of it.
        for (int tick = 0; tick <= PacketHandler::default_rx_timeout_ticks; ++tick)
            r.rx_timeout_tick();
        // Equality covers order as well as content, so a lost, repeated or swapped packet fails
        // the round.
        ASSERT_EQ(r.packets, sent) << "round " << round;
        ASSERT_EQ(r.rx_pending(), 0u);
    }
}

namespace {
// The print callback is a plain function with no state of its own, so its output gathers here and
// must be cleared before each capture.
std::string printed;
int capture_print(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    printed += text;
    // The bar marks the end of each call, which lets the test see that the counters arrive in one
    // print and the extra text in another.
    printed += '|';
    return n;
}
}  // namespace

TEST(FrameStatus, PrintsCountersOnceBytesArrived) {
    struct WithExtra : Recorder {
        void print_status_impl(print_func_t print) const override { print("extra"); }
    } r;
    printed.clear();
    r.print_status(capture_print);
    // Before any byte has arrived the counter block is left out, but the handler's own text still
    // prints.
    EXPECT_EQ(printed, "extra|");

    // One garbage byte plus a 6-byte frame give the maximum write position of 7: the rejected 00
    // still took up room in the buffer.
    r.feed(concat({hex("00"), frame_of(bytes({1}))}));
    const bytes_t one = bytes({1});
    r.send_packet(one.data(), one.size());
    printed.clear();
    r.print_status(capture_print);
    EXPECT_EQ(printed,
              "# rx packets        : 1\n"
              "# tx packets        : 1\n"
              "# resets on timeout : 0\n"
              "# invalid count     : 1\n"
              "# out of space      : 0\n"
              "rx max write pos    : 7|extra|");
    r.reset_stats();
    EXPECT_EQ(r.get_stats().num_rx_packets, 0u);
}

// Hex digits are not padded, so 0x1A prints as 1A, and the third argument, 0 or 99, does not
// appear in the text.
TEST(HardwareIds, Texts) {
    EXPECT_EQ(make_vendor_id_prefix(0xF055), "USB VID:PID=F055");
    EXPECT_EQ(make_serial_id(0xF055, 0xF033, 0), "USB VID:PID=F055:F033");
    EXPECT_EQ(make_serial_id(0xF055, 0x1A, 99), "USB VID:PID=F055:1A");
}

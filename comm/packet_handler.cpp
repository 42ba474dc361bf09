/*
 * Turns payloads into checked frames for sending and turns a stream of received bytes back into
 * payloads. On the receive side process_byte stores a byte between rx_read_pos and rx_write_pos,
 * and decode_pending then asks try_decode_packet about the oldest pending byte, handing on a
 * payload or stepping forward. The count in rx_bytes_missing is shared between these steps, so
 * that a frame in progress is not examined again before it can be complete. An incomplete start is
 * passed over in two ways: by a scan for a valid frame behind it, or by the time-out ticks.
 */
#include "comm/packet_handler.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "comm/crc16.hpp"

namespace vorn {

// The pointer is not checked, because BufferedPacketHandler passes null and sets rx_buffer once
// its storage exists; no byte may be fed before that.
PacketHandler::PacketHandler(std::byte* rx_buffer_, size_t rx_buffer_size_, size_t max_payload_size_)
    : rx_buffer_size(rx_buffer_size_), max_payload_size(max_payload_size_), rx_buffer(rx_buffer_) {
    // With size 0 the first byte would already find the buffer full, and make_room would subtract
    // 1 from a write position of 0.
    if (rx_buffer_size == 0)
        throw std::invalid_argument("a packet handler needs a receive buffer of at least one byte");
}

int PacketHandler::packet_size(size_t payload_size) {
    // Two header and three trailer bytes: 255 payload bytes give a frame of 260, while 256 need
    // the long header and give 262.
    if (payload_size <= frame::short_max_payload) return static_cast<int>(payload_size + 5);
    if (payload_size <= frame::long_max_payload) return static_cast<int>(payload_size + 6);
    return -1;
}

namespace {

// What framing puts around a payload: the header and the trailer.
struct frame_edges_t {
    // Only the first header_size bytes count; a short frame leaves the third one zero.
    std::array<std::byte, 3> header;
    size_t header_size;
    std::array<std::byte, frame::trailer_size> trailer;
};

// Expects a size that fits_frame accepted, since the casts would cut a larger one. A payload of
// 300 bytes (0x012C) gets the header 03 01 2C.
frame_edges_t frame_edges(const std::byte* data, size_t size) {
    const uint16_t crc = crc16(data, size);
    frame_edges_t edges{};
    if (size <= frame::short_max_payload) {
        edges.header = {frame::short_start, static_cast<std::byte>(size)};
        edges.header_size = 2;
    } else {
        edges.header = {frame::long_start, static_cast<std::byte>(size >> 8), static_cast<std::byte>(size & 0xFF)};
        edges.header_size = 3;
    }
    edges.trailer = {static_cast<std::byte>(crc >> 8), static_cast<std::byte>(crc & 0xFF), frame::end};
    return edges;
}

bool fits_frame(size_t size) { return size != 0 && size <= frame::long_max_payload; }

}  // namespace

bool PacketHandler::send_packet(const std::byte* data, size_t size) {
    if (!fits_frame(size)) return false;
    const frame_edges_t edges = frame_edges(data, size);
    send_impl(edges.header.data(), edges.header_size);
    send_impl(data, size);
    send_impl(edges.trailer.data(), edges.trailer.size());
    count(stats.num_tx_packets);
    return true;
}

// `data` must not point into `frame`, which is overwritten with the header before the payload is
// copied. A vector kept between calls saves the allocation.
bool PacketHandler::send_packet_in_one_write(const std::byte* data, size_t size, std::vector<std::byte>& frame) {
    if (!fits_frame(size)) return false;
    const frame_edges_t edges = frame_edges(data, size);
    frame.assign(edges.header.begin(), edges.header.begin() + static_cast<std::ptrdiff_t>(edges.header_size));
    frame.insert(frame.end(), data, data + size);
    frame.insert(frame.end(), edges.trailer.begin(), edges.trailer.end());
    send_impl(frame.data(), frame.size());
    count(stats.num_tx_packets);
    return true;
}

// Changes `data` and `size` only on success, but rx_bytes_missing on every call, so a caller that
// merely probes has to save and restore it.
int PacketHandler::try_decode_packet(const std::byte*& data, size_t& size) {
    rx_bytes_missing = 0;
    if (size < frame::min_frame_size) {
        rx_bytes_missing = frame::min_frame_size - size;
        return -2;
    }
    size_t length;
    if (data[0] == frame::short_start)
        length = std::to_integer<size_t>(data[1]);
    else if (data[0] == frame::long_start)
        length = (std::to_integer<size_t>(data[1]) << 8) | std::to_integer<size_t>(data[2]);
    else
        return -1;
    // Refusing an oversized length at once keeps noise from holding up the stream: with a limit of
    // 512, the bytes 03 FF FF claim 65535 and are rejected instead of waited for.
    if (length == 0 || length > max_payload_size) return -1;
    const size_t header = std::to_integer<size_t>(data[0]);
    // With a short header and length 10 this is 2 + 10 + 3 = 15; if 6 bytes are there, 9 are
    // reported missing.
    const size_t frame_length = header + length + frame::trailer_size;
    if (size < frame_length) {
        rx_bytes_missing = frame_length - size;
        return -2;
    }
    if (data[frame_length - 1] != frame::end) return -1;
    const std::byte* payload = data + header;
    const uint16_t sent_crc = static_cast<uint16_t>((std::to_integer<unsigned>(payload[length]) << 8) |
                                                    std::to_integer<unsigned>(payload[length + 1]));
    if (crc16(payload, length) != sent_crc) return -1;
    data = payload;
    size = length;
    return static_cast<int>(frame_length);
}

void PacketHandler::make_room() {
    count(stats.num_out_of_space);
    // Consumed bytes go first; with none, the oldest pending byte is lost.
    const size_t shift = rx_read_pos != 0 ? rx_read_pos : 1;
    // The two ranges may overlap, hence memmove. In a full buffer of 518 with 20 bytes consumed,
    // 498 move to the front and writing goes on at 498.
    std::memmove(rx_buffer, rx_buffer + shift, rx_write_pos - shift);
    rx_read_pos = 0;
    rx_write_pos -= shift;
}

void PacketHandler::process_byte(std::byte b) {
    rx_timeout_counter = rx_timeout_reload;
    if (rx_write_pos == rx_buffer_size) make_room();
    rx_buffer[rx_write_pos++] = b;
    // Only this thread raises the maximum; a reset meanwhile is taken up by the next byte.
    if (rx_write_pos > stats.rx_max_write_pos.load(std::memory_order_relaxed))
        stats.rx_max_write_pos.store(rx_write_pos, std::memory_order_relaxed);
    // One byte decides nothing. The second makes the decoder report 4 missing, the next three only
    // count down, and the sixth brings the first real look at the start byte.
    if (rx_write_pos - rx_read_pos == 1) return;
    if (rx_bytes_missing != 0 && --rx_bytes_missing != 0) return;  // the frame in progress cannot be complete yet
    decode_pending();
}

// With `stalled` set, a frame that still waits for bytes is treated like an invalid one, so the
// loop always empties the buffer unless a consumer throws.
void PacketHandler::decode_pending(bool stalled) {
    while (rx_read_pos < rx_write_pos) {
        const std::byte* data = rx_buffer + rx_read_pos;
        size_t size = rx_write_pos - rx_read_pos;
        const int result = try_decode_packet(data, size);
        if (result == -2 && !stalled) return;
        if (result < 0) {
            // Bytes of a stalled frame are dropped by the time-out, which
            // counts them as one reset, not as resynchronisation.
            if (!stalled) count(stats.invalid_count);
            // Only one byte is given up, not the whole refused frame, because a real start may lie
            // inside it.
            ++rx_read_pos;
            continue;
        }
        // Consume the frame before handing it on: a consumer that throws must
        // not see the same frame again with the next byte. The payload stays
        // in place until the next byte is stored.
        rx_read_pos += static_cast<size_t>(result);
        if (rx_read_pos == rx_write_pos) rx_read_pos = rx_write_pos = 0;
        process_impl(data, size);
        // Not reached when the consumer throws, so such a frame is not counted.
        count(stats.num_rx_packets);
    }
    rx_read_pos = rx_write_pos = 0;
}

bool PacketHandler::skip_to_complete_frame() {
    // A complete frame behind the first pending byte takes at least 1 + 6 = 7 bytes.
    if (rx_write_pos - rx_read_pos <= frame::min_frame_size) return false;
    const size_t missing = rx_bytes_missing;
    for (size_t start = rx_read_pos + 1; start + frame::min_frame_size <= rx_write_pos; ++start) {
        const std::byte first = rx_buffer[start];
        if (first != frame::short_start && first != frame::long_start) continue;
        const std::byte* data = rx_buffer + start;
        size_t size = rx_write_pos - start;
        if (try_decode_packet(data, size) <= 0) continue;
        // decode_pending starts at the valid frame and never sees these bytes, so they are counted
        // here.
        for (size_t skipped = rx_read_pos; skipped < start; ++skipped)
            count(stats.invalid_count);
        rx_read_pos = start;
        rx_bytes_missing = 0;
        decode_pending();
        return true;
    }
    // The probes overwrote the count; the frame in progress still waits for as many bytes as
    // before.
    rx_bytes_missing = missing;
    return false;
}

// The missing count has to go with the positions, or the next frame would be counted down against
// the dropped one.
void PacketHandler::clear_rx_buffer() {
    rx_read_pos = 0;
    rx_write_pos = 0;
    rx_bytes_missing = 0;
}

void PacketHandler::rx_timeout_tick() {
    if (rx_timeout_counter != 0) {
        --rx_timeout_counter;
        return;
    }
    if (rx_write_pos != 0) {
        count(stats.num_resets_on_timeout);
        // Rearmed before the flush, which may end by raising a consumer's error.
        rx_timeout_counter = rx_timeout_reload;
        drop_stalled_frame();
    }
}

void PacketHandler::drop_stalled_frame() {
    // No further byte will complete what is pending, so every candidate that
    // still waits for bytes is dropped; complete frames queued behind a stalled
    // start are still delivered instead of being thrown away with it.
    // A consumer that throws does not stop the flush: the rest is still
    // handed on, and the first error is raised at the end.
    std::exception_ptr first_error;
    // Each throw comes after its frame was consumed, so every round shortens the pending bytes and
    // the loop ends.
    do {
        rx_bytes_missing = 0;
        try {
            decode_pending(true);
        } catch (...) {
            if (!first_error) first_error = std::current_exception();
        }
    } while (rx_read_pos < rx_write_pos);
    rx_read_pos = rx_write_pos = 0;
    rx_bytes_missing = 0;
    if (first_error) std::rethrow_exception(first_error);
}

PacketHandler::rx_tx_stats_t PacketHandler::get_stats() const {
    constexpr auto relaxed = std::memory_order_relaxed;
    // The values are matched by position and must follow the member order of rx_tx_stats_t.
    return {stats.rx_max_write_pos.load(relaxed), stats.num_resets_on_timeout.load(relaxed),
            stats.num_out_of_space.load(relaxed), stats.num_tx_packets.load(relaxed),
            stats.num_rx_packets.load(relaxed),   stats.invalid_count.load(relaxed)};
}

void PacketHandler::reset_stats() {
    // A counter added to stats_counters_t must be added to this list too, or it survives a reset.
    for (auto* counter : {&stats.rx_max_write_pos, &stats.num_resets_on_timeout, &stats.num_out_of_space,
                          &stats.num_tx_packets, &stats.num_rx_packets, &stats.invalid_count})
        counter->store(0, std::memory_order_relaxed);
}

// The counter block appears only if a byte was stored since the last reset; print_status_impl runs
// either way. The casts match %u, so counts show modulo 2^32.
void PacketHandler::print_status(print_func_t print) const {
    const rx_tx_stats_t stats = get_stats();
    if (stats.rx_max_write_pos != 0)
        print(
            "# rx packets        : %u\n"
            "# tx packets        : %u\n"
            "# resets on timeout : %u\n"
            "# invalid count     : %u\n"
            "# out of space      : %u\n"
            "rx max write pos    : %u",
            static_cast<uint32_t>(stats.num_rx_packets), static_cast<uint32_t>(stats.num_tx_packets),
            static_cast<uint32_t>(stats.num_resets_on_timeout), static_cast<uint32_t>(stats.invalid_count),
            static_cast<uint32_t>(stats.num_out_of_space), static_cast<uint32_t>(stats.rx_max_write_pos));
    print_status_impl(print);
}

// The serial number does not enter the text. Without a width the format pads nothing: 0x00AB and
// 0x0012 give "USB VID:PID=AB:12".
std::string make_serial_id(uint16_t vendor_id, uint16_t product_id, uint16_t /*serial_number*/) {
    return fmt::format("USB VID:PID={:0X}:{:0X}", vendor_id, product_id);
}

// Must keep the wording and number format of make_serial_id, so that it stays a prefix of that
// text.
std::string make_vendor_id_prefix(uint16_t vendor_id) { return fmt::format("USB VID:PID={:0X}", vendor_id); }

}  // namespace vorn

#pragma once
// Packets on byte streams: the frame format, its encoder and decoder, and the
// small interfaces through which links, packet consumers and command handlers
// meet. The same decoder runs on the host endpoint and on every device
// transport.
//
// A packet is one id byte and at most 511 body bytes. A frame is
//   short (payload 1..255):     0x02, n,            payload, CRC-16 BE, 0x03
//   long  (payload 256..65535): 0x03, n high, n low, payload, CRC-16 BE, 0x03
// The start byte equals the number of header bytes; the CRC covers the payload.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vorn {

namespace frame {
inline constexpr std::byte short_start{0x02};
inline constexpr std::byte long_start{0x03};
inline constexpr std::byte end{0x03};
inline constexpr size_t short_max_payload = 255;
inline constexpr size_t long_max_payload = 65535;
inline constexpr size_t min_frame_size = 6;  // the decoder needs this many bytes before it looks
inline constexpr size_t trailer_size = 3;    // CRC high, CRC low, end byte
}  // namespace frame

class DataReceiver {
public:
    virtual ~DataReceiver() = default;
    virtual void process_byte(std::byte b) = 0;
};

class DataSender {
public:
    virtual ~DataSender() = default;
    // Writes raw bytes to the link.
    virtual void send_impl(const std::byte* data, size_t size) = 0;
};

class DataHandler : public DataReceiver, public DataSender {};

class PacketSender {
public:
    virtual ~PacketSender() = default;
    virtual bool send_packet(const std::byte* data, size_t size) = 0;
};

class PacketReceiver {
public:
    virtual ~PacketReceiver() = default;
    // One decoded packet; the bytes are valid for the call only.
    virtual void process_impl(const std::byte* data, size_t size) = 0;
};

class PacketProcessor {
public:
    virtual ~PacketProcessor() = default;
    // A decoded packet together with the sender that delivered it, which is
    // the path for the reply.
    virtual void process_packet(std::span<const std::byte> packet, PacketSender* sender) = 0;
};

// Frames outgoing packets and decodes incoming bytes. Not thread-safe: one
// thread feeds process_byte and ticks rx_timeout_tick; senders serialise
// send_packet themselves. Only the statistics may be copied and reset from any
// thread meanwhile. Owns no storage: the receive buffer is lent by the derived
// class (see BufferedPacketHandler).
class PacketHandler : public DataHandler, public PacketSender, public PacketReceiver {
public:
    using print_func_t = int (*)(const char* format, ...);

    struct rx_tx_stats_t {
        uint64_t rx_max_write_pos = 0;       // highest rx_write_pos ever reached
        uint64_t num_resets_on_timeout = 0;  // partial frames dropped by the time-out
        uint64_t num_out_of_space = 0;       // compactions of a full buffer
        uint64_t num_tx_packets = 0;         // frames sent
        uint64_t num_rx_packets = 0;         // frames decoded
        uint64_t invalid_count = 0;          // bytes skipped while resynchronising
    };

    static constexpr uint16_t default_rx_timeout_ticks = 1000;

    PacketHandler(std::byte* rx_buffer, size_t rx_buffer_size, size_t max_payload_size);
    ~PacketHandler() override = default;
    PacketHandler(const PacketHandler&) = delete;
    PacketHandler& operator=(const PacketHandler&) = delete;

    // Appends one received byte and delivers every frame now complete, in
    // arrival order, through process_impl.
    void process_byte(std::byte b) override;

    // Frames one packet and writes it as header, payload and trailer (three
    // send_impl calls). False, with nothing written, for 0 or more than
    // 65535 bytes; true says only that the size was acceptable.
    bool send_packet(const std::byte* data, size_t size) override;

    void process_impl(const std::byte*, size_t) override {}
    void send_impl(const std::byte*, size_t) override {}
    virtual void print_status_impl(print_func_t) const {}

    // Examines the frame starting at `data` with `size` bytes available:
    //   > 0  valid frame of that length; data/size now name its payload
    //   -1   no valid frame starts here
    //   -2   more bytes needed; rx_bytes_missing says how many
    int try_decode_packet(const std::byte*& data, size_t& size);

    // Frame length of a payload: +5 up to 255 bytes, +6 up to 65535, else -1.
    static int packet_size(size_t payload_size);

    // Drops the pending bytes.
    void clear_rx_buffer();

    // One tick of the receive time-out: on the (reload + 1)-th tick after the
    // last byte, the stalled partial frame is dropped and any complete frames
    // behind it are delivered; the buffer is then empty.
    void rx_timeout_tick();

    void print_status(print_func_t print) const;

    // Any thread. Each counter is read and zeroed exactly, but a copy taken
    // while packets pass is not one instant across the six.
    rx_tx_stats_t get_stats() const;
    void reset_stats();

    size_t get_rx_buffer_size() const { return rx_buffer_size; }
    size_t get_max_payload_size() const { return max_payload_size; }
    size_t get_rx_read_pos() const { return rx_read_pos; }
    size_t get_rx_write_pos() const { return rx_write_pos; }
    size_t get_rx_bytes_missing() const { return rx_bytes_missing; }
    size_t rx_pending() const { return rx_write_pos - rx_read_pos; }
    uint16_t get_rx_timeout_counter() const { return rx_timeout_counter; }
    uint16_t get_rx_timeout_reload() const { return rx_timeout_reload; }
    void set_rx_timeout_reload(uint16_t ticks) { rx_timeout_reload = ticks; }

protected:
    // With an incomplete frame pending: when a complete valid frame starts
    // further on among the pending bytes, the incomplete start was noise (a
    // stray start byte, a frame cut short); the bytes before the valid frame are
    // skipped (counted as invalid) and decoding resumes there. True when it
    // skipped. The per-byte decoder never does this by itself: a receiver that
    // reads in batches calls it after each batch, where it costs one scan of the
    // pending bytes.
    bool skip_to_complete_frame();

    // The bytes of send_packet in one send_impl call, framed in `frame` (its
    // contents are replaced): for links where every write costs a system call.
    bool send_packet_in_one_write(const std::byte* data, size_t size, std::vector<std::byte>& frame);

    size_t rx_buffer_size;
    size_t max_payload_size;
    std::byte* rx_buffer;
    uint16_t rx_timeout_reload = default_rx_timeout_ticks;
    uint16_t rx_timeout_counter = default_rx_timeout_ticks;
    size_t rx_read_pos = 0;
    size_t rx_write_pos = 0;
    size_t rx_bytes_missing = 0;

private:
    // The counters of rx_tx_stats_t, in its order: the reader counts while a
    // caller's thread copies or resets them. Relaxed, as no counter orders
    // anything else; increments are read-modify-writes so that a reset is
    // never undone by a count in flight.
    struct stats_counters_t {
        std::atomic<uint64_t> rx_max_write_pos{0};
        std::atomic<uint64_t> num_resets_on_timeout{0};
        std::atomic<uint64_t> num_out_of_space{0};
        std::atomic<uint64_t> num_tx_packets{0};
        std::atomic<uint64_t> num_rx_packets{0};
        std::atomic<uint64_t> invalid_count{0};
    };
    static void count(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

    stats_counters_t stats;

    void make_room();
    void decode_pending(bool stalled = false);
    void drop_stalled_frame();
};

// A PacketHandler with its own zeroed receive storage: N payload bytes plus
// the largest frame overhead. Every handler of the system uses N = 512.
template <size_t N>
class BufferedPacketHandler : public PacketHandler {
public:
    static constexpr size_t max_payload = N;
    static constexpr size_t buffer_size = N + 6;

    // The storage is a member, built after the base: lend it once it exists.
    BufferedPacketHandler() : PacketHandler(nullptr, buffer_size, N) { rx_buffer = storage.data(); }

private:
    std::array<std::byte, buffer_size> storage{};
};

// Hardware-id text by which USB serial ports of the system are recognised:
// "USB VID:PID=F055:F033" (upper-case hexadecimal, no leading zeros).
std::string make_serial_id(uint16_t vendor_id, uint16_t product_id, uint16_t serial_number);
// The vendor part alone, "USB VID:PID=F055": the filter of port listings.
std::string make_vendor_id_prefix(uint16_t vendor_id);

}  // namespace vorn

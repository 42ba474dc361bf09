/*
 * Turns packets into CAN frames and back for one node. On the way out, send_buffer picks a single
 * frame or a run of pieces closed by an end frame, and everything leaves through send_one_frame.
 * On the way in, the hardware fills a ring slot and can_msg_signals wakes the processing thread,
 * whose process_received feeds each frame to process_frame; whole packets then go to the packet
 * processor, pieces first to a reassembly buffer. Both directions share new_packet_style_ and
 * last_sender_id_: receiving sets them, and sending reads them to shape and address replies.
 */
#include "comm/device/can_adapter.hpp"

#include "comm/crc16.hpp"
#include "comm/device/sys_lock.hpp"
#include "mock/devices/hw.can.hpp"
#include "mock/sim_log.hpp"

#include "app_utils/make_string.hpp"
#include "app_utils/thread_local_address.hpp"

#include <algorithm>
#include <cstring>

namespace comm::can {

namespace {

constexpr size_t single_frame_max = 8;
// Two of the eight data bytes go to the sender id and a zero byte, which leaves 8 - 2 = 6 for the
// packet.
constexpr size_t single_frame_packet_max = 6;
// The largest offset that fits the single offset byte of an old-style piece. Pieces of 7 bytes
// start at 0, 7, ... 252; the next one, at 259, needs two offset bytes.
constexpr size_t old_style_offset_max = 255;
constexpr size_t end_frame_size = 6;

// Relies on the numeric order of CANPacketId: each kind above SINGLE_FRAME counts as old style,
// including values that have no meaning here.
bool is_new_style_kind(uint8_t kind) { return kind <= static_cast<uint8_t>(CANPacketId::SINGLE_FRAME); }

bool is(uint8_t kind, CANPacketId id) { return kind == static_cast<uint8_t>(id); }

}  // namespace

APP_MODULE_LOCAL thread_local cancom_process_thread_t cancom_process_thread;
APP_MODULE_LOCAL thread_local constinit CANAdapter* CANAdapter::instance = nullptr;

// owner is used unchecked, so it has to be set before the thread starts, as init_threads does.
void cancom_process_thread_t::run_inside_loop() { owner->process_received(); }

// The test for n == 0 keeps memcmp from being called with pointers that may be null for an empty
// range.
bool are_buffer_same(const std::byte* a, const std::byte* b, uint16_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }

CANAdapter::CANAdapter(vorn::PacketProcessor& processor, std::span<rx_can_frame_t> rx_ring,
                       std::span<multi_frame_rx_buffer_t> rx_buffers)
    : rx_ring_(rx_ring), rx_buffers_(rx_buffers), processor_(processor) {}

// --- life cycle ----------------------------------------------------------------------------------

void CANAdapter::init(ControllerID node_id, bool autoretry) {
    init_base(node_id, autoretry);
    init_hw(autoretry);
    init_threads();
    send_mutex_.init();
    // Set last, because from here on set_node_id locks send_mutex_, which must be initialised by
    // then.
    configured_ = true;
}

void CANAdapter::init_base(ControllerID node_id, bool autoretry) {
    set_node_id(node_id);
    autoretry_ = autoretry;
    instance = this;
}

void CANAdapter::init_threads() {
    process_thread_ = &cancom_process_thread;
    if (!cancom_process_thread.is_running()) {
        cancom_process_thread.owner = this;
        cancom_process_thread.start(NORMALPRIO);
    }
}

void CANAdapter::deinit() {
    // Clears process_thread_ before the hardware stops, so a frame that still arrives in between
    // enters the ring but signals no thread.
    deinit_threads();
    deinit_hw();
    configured_ = false;
}

void CANAdapter::deinit_threads() {
    if (process_thread_ == nullptr) {
        return;
    }
    // A packet handler may end up here on the processing thread itself, inside process_received;
    // stop then gets false instead of true.
    const bool on_process_thread = chThdGetSelfX() == process_thread_->get_thread();
    if (process_thread_->is_running()) {
        process_thread_->stop(!on_process_thread);
    }
    process_thread_ = nullptr;
}

// Adding the ring size first keeps the difference from going below zero. With 8 slots, write index
// 2 and read index 6, it gives (2 + 8 - 6) % 8 = 4 waiting frames.
size_t CANAdapter::rx_queue_size() const {
    return static_cast<size_t>((rx_write_index_ + rx_ring_.size() - rx_read_index_) % rx_ring_.size());
}

void CANAdapter::set_node_id(ControllerID node_id) {
    if (configured_) {
        mutex_scope_t lock(send_mutex_);
        node_id_ = node_id;
        return;
    }
    node_id_ = node_id;
}

// --- sending -------------------------------------------------------------------------------------

bool CANAdapter::send_packet(const std::byte* data, size_t size) {
    // last_sender_id_ starts at 0, so a call before any packet has come in addresses node 0.
    send_buffer(last_sender_id_, {data, size});
    return true;
}

// The style decides where the single frame ends: a 7-byte packet is one frame in the new style,
// but one piece plus an end frame in the old. An empty packet also goes out as a single frame.
void CANAdapter::send_buffer(ControllerID destination, std::span<const std::byte> packet) {
    const size_t n = packet.size();
    if (new_packet_style_ && n <= single_frame_max) {
        send_one_frame(destination, CANPacketId::SINGLE_FRAME, packet.data(), static_cast<uint8_t>(n));
        return;
    }
    if (!new_packet_style_ && n <= single_frame_packet_max) {
        std::array<std::byte, 8> piece{std::byte{get_node_id()}, std::byte{0}};
        std::copy_n(packet.begin(), n, piece.begin() + 2);
        send_one_frame(destination, CANPacketId::SINGLE_FRAME_PACKET, piece.data(), static_cast<uint8_t>(n + 2));
        return;
    }
    mutex_scope_t lock(send_mutex_);
    send_multi_frame(destination, packet);
}

// The caller holds send_mutex_. An old-style packet of 300 bytes becomes 37 pieces of 7 bytes
// (offsets 0 to 252), then 7 XL pieces for the remaining 41 bytes from offset 259, then the end
// frame: 45 frames in all.
void CANAdapter::send_multi_frame(ControllerID destination, std::span<const std::byte> packet) {
    const size_t n = packet.size();
    size_t offset = 0;
    bool xl = false;
    while (offset < n) {
        // The style is read for every piece: a frame received meanwhile may
        // change it.
        std::array<std::byte, 8> piece{};
        size_t size = 0;
        if (!xl && new_packet_style_) {
            size = std::min<size_t>(8, n - offset);
            std::copy_n(packet.begin() + offset, size, piece.begin());
            send_one_frame(destination, CANPacketId::MULTI_FRAME, piece.data(), static_cast<uint8_t>(size));
        } else if (!xl && offset <= old_style_offset_max) {
            size = std::min<size_t>(7, n - offset);
            piece[0] = static_cast<std::byte>(offset);
            std::copy_n(packet.begin() + offset, size, piece.begin() + 1);
            send_one_frame(destination, CANPacketId::MULTI_FRAME_PACKET, piece.data(), static_cast<uint8_t>(size + 1));
        } else {
            // Once set, the remaining pieces keep the two-byte offset even if the style changes;
            // only the frame kind still follows the style.
            xl = true;
            size = std::min<size_t>(6, n - offset);
            // High byte first: offset 259 is 0x0103 and goes out as 0x01, 0x03.
            piece[0] = static_cast<std::byte>(offset >> 8);
            piece[1] = static_cast<std::byte>(offset & 0xFF);
            std::copy_n(packet.begin() + offset, size, piece.begin() + 2);
            send_one_frame(destination,
                           new_packet_style_ ? CANPacketId::MULTI_FRAME_XL : CANPacketId::MULTI_FRAME_PACKET_XL,
                           piece.data(), static_cast<uint8_t>(size + 2));
        }
        // Counts packet bytes only, not the offset bytes in front of them.
        offset += size;
    }
    // Covers the packet alone, without offsets or end frame, since the receiver computes it over
    // the reassembled bytes.
    const uint16_t crc = vorn::crc16(packet.data(), n);
    const std::array<std::byte, end_frame_size> end{
        std::byte{get_node_id()},         n != 0 ? packet[0] : std::byte{0}, static_cast<std::byte>(n >> 8),
        static_cast<std::byte>(n & 0xFF), static_cast<std::byte>(crc >> 8),  static_cast<std::byte>(crc & 0xFF)};
    send_one_frame(destination, new_packet_style_ ? CANPacketId::MULTI_FRAME_END : CANPacketId::MULTI_FRAME_PACKET_END,
                   end.data(), static_cast<uint8_t>(end.size()));
}

// The node id is read afresh for each frame, which is why set_node_id must wait for the mutex
// while a multi-frame packet is under way.
void CANAdapter::send_one_frame(ControllerID destination, CANPacketId kind, const std::byte* data, uint8_t length) {
    transmit_eid(make_can_id(get_node_id(), kind, destination), data, length);
}

// --- receiving -----------------------------------------------------------------------------------

rx_can_frame_t* CANAdapter::get_next_blank_frame() { return &rx_ring_[rx_write_index_]; }

// The hardware has already filled the slot from get_next_blank_frame. Without a processing thread
// the frame just waits in the ring for a call of process_received.
void CANAdapter::can_msg_signals() {
    advance_rx_write_index();
    if (process_thread_ != nullptr) {
        signal_thread(process_thread_->get_thread(), 1);
    }
}

// Equal indices mean an empty ring, so one slot stays unused and a write index that catches up
// must push the read index on. With 8 slots, read 3 and write 2, write becomes 3 and read 4: the
// frame in slot 3 is lost and 7 remain.
void CANAdapter::advance_rx_write_index() {
    rx_write_index_ = (rx_write_index_ + 1) % rx_ring_.size();
    if (rx_write_index_ == rx_read_index_) {
        ++rx_frame_drop_count_;
        advance_rx_read_index();
    }
}

void CANAdapter::advance_rx_read_index() { rx_read_index_ = (rx_read_index_ + 1) % rx_ring_.size(); }

void CANAdapter::process_received() {
    while (rx_read_index_ != rx_write_index_) {
        // The frame is handled in place through a reference, so this loop moves the read index on
        // only after the call returns.
        process_frame(rx_ring_[rx_read_index_]);
        advance_rx_read_index();
    }
    // A full ring drops a frame with every frame that arrives: one line per burst,
    // once the ring is read empty again, says how many went.
    if (const uint64_t dropped = rx_frame_drop_count_ - rx_drops_reported_; dropped != 0) {
        // Keeps the total as the new baseline: with 5 reported earlier and a total of 12, this
        // line says 7 and the next counts from 12.
        rx_drops_reported_ = rx_frame_drop_count_;
        ::mock::log::line("CANAdapter::process_received", "WARNING - node", int{node_id_}, "dropped", dropped,
                          "CAN Frames - buffer capacity:", rx_ring_.size());
    }
}

void CANAdapter::process_frame(const rx_can_frame_t& frame) {
    if (::mock::log::enabled(2)) {
        ::mock::log::line("CANAdapter::process_frame", int{node_id_}, "@", ::mock::log::now());
    }
    // A classic CAN frame carries at most 8 bytes; the rest of the data area
    // is for CAN FD, which this transport does not use.
    const size_t length = std::min<size_t>(frame.length, max_frame_payload);
    const std::byte* data = frame.data;
    // Standard frames serve the bus self-test alone and return before they can touch the style or
    // the last sender.
    if (frame.extended != 1) {
        if (frame.id == test_frame_id && length == test_data_fame.size() &&
            are_buffer_same(data, test_data_fame.data(), static_cast<uint16_t>(length))) {
            transmit_basic_frame();
        }
        return;
    }
    // Frames for other nodes are left here, so their style cannot change the one this node sends
    // in.
    const ControllerID destination = destination_of(frame.id);
    if (destination != broadcast_id && destination != node_id_) {
        return;
    }
    const uint8_t kind = kind_of(frame.id);
    // Takes effect on whatever this node sends next, including the remaining pieces of a packet
    // already being sent.
    new_packet_style_ = is_new_style_kind(kind);
    const ControllerID sender = sender_of(frame.id);

    if (is(kind, CANPacketId::SINGLE_FRAME)) {
        // Set before deliver, because the processor may reply from within the call and send_packet
        // addresses this node.
        last_sender_id_ = sender;
        deliver(data, length);
        return;
    }
    if (is(kind, CANPacketId::SINGLE_FRAME_PACKET)) {
        // Without both leading bytes, length - 2 would wrap around to a huge size. A length of
        // exactly 2 delivers an empty packet.
        if (length < 2) {
            return;
        }
        last_sender_id_ = std::to_integer<ControllerID>(data[0]);
        deliver(data + 2, length - 2);
        return;
    }
    const bool multi_frame_kind = kind <= static_cast<uint8_t>(CANPacketId::MULTI_FRAME_END) ||
                                  (kind >= static_cast<uint8_t>(CANPacketId::MULTI_FRAME_PACKET) &&
                                   kind <= static_cast<uint8_t>(CANPacketId::MULTI_FRAME_PACKET_END));
    if (!multi_frame_kind) {
        return;
    }
    multi_frame_rx_buffer_t& buffer = choose_buffer(kind, sender);
    if (is(kind, CANPacketId::MULTI_FRAME)) {
        append(buffer, data, length, RX_BUFFER_SIZE);
    } else if (is(kind, CANPacketId::MULTI_FRAME_PACKET)) {
        if (length >= 1) {
            if (data[0] == std::byte{0} && buffer.length != 0) {
                // A new packet of the same sender begins: the one collected so
                // far lost its end and would spoil this one too.
                ++rx_multi_frame_drop_count_;
                buffer.length = 0;
            }
            append(buffer, data + 1, length - 1, RX_BUFFER_SIZE);
        }
    } else if (is(kind, CANPacketId::MULTI_FRAME_XL) || is(kind, CANPacketId::MULTI_FRAME_PACKET_XL)) {
        if (length >= 2) {
            // The two offset bytes are skipped, not used: pieces are joined in arrival order, and
            // a lost one shows up in end_packet as a wrong length.
            append(buffer, data + 2, length - 2, RX_BUFFER_SIZE - 1);
        }
    } else {
        end_packet(buffer, data, length, is(kind, CANPacketId::MULTI_FRAME_END));
    }
}

// Returns the buffer that collects this sender's packet, already marked with the sender. It may
// discard an unfinished packet to get there, so it is called once for each multi-frame piece or
// end frame.
multi_frame_rx_buffer_t& CANAdapter::choose_buffer(uint8_t kind, ControllerID sender) {
    multi_frame_rx_buffer_t* chosen = &rx_buffers_[0];
    // Every extended frame names its sender, whatever its style: with several
    // buffers, the packets of senders that stream at the same time (actuators
    // behind a gateway) are collected apart in both styles.
    if (rx_buffers_.size() > 1) {
        chosen = nullptr;
        for (auto& buffer : rx_buffers_) {
            // Every call ages all buffers and the chosen one goes back to 0, so age counts the
            // calls since a buffer was last used.
            ++buffer.age;
            if (buffer.sender == sender) {
                chosen = &buffer;
            }
        }
        if (chosen == nullptr) {
            // The oldest free buffer; only when every buffer holds a packet still
            // arriving is the oldest of them taken over, and its packet lost.
            const auto older = [](const auto& a, const auto& b) {
                const bool a_free = a.length == 0;
                const bool b_free = b.length == 0;
                // Free buffers rank above busy ones, and age decides between equals. A free buffer
                // of age 2 beats a busy one of age 9, because max_element picks the highest rank.
                return a_free != b_free ? b_free : a.age < b.age;
            };
            chosen = &*std::max_element(rx_buffers_.begin(), rx_buffers_.end(), older);
            if (chosen->length != 0) {
                ++rx_multi_frame_drop_count_;
                chosen->length = 0;
            }
        }
        chosen->age = 0;
    } else if (!is(kind, CANPacketId::MULTI_FRAME_END) && !is(kind, CANPacketId::MULTI_FRAME_PACKET_END) &&
               chosen->length != 0 && chosen->sender != sender) {
        // A piece of another sender: the packet collected so far lost its end
        // (its sender stopped, or this node was unplugged) and would spoil this
        // one too.
        ++rx_multi_frame_drop_count_;
        chosen->length = 0;
    }
    chosen->sender = sender;
    return *chosen;
}

void CANAdapter::append(multi_frame_rx_buffer_t& buffer, const std::byte* data, size_t size, size_t limit) {
    // A piece past the limit is left out; the end frame then finds the length
    // wrong.
    if (buffer.length + size > limit) {
        return;
    }
    std::memcpy(buffer.data + buffer.length, data, size);
    buffer.length += size;
}

void CANAdapter::end_packet(multi_frame_rx_buffer_t& buffer, const std::byte* data, size_t length,
                            bool new_style_kind) {
    if (length < end_frame_size) {
        // Without its length and CRC the packet cannot be checked.
        drop_packet(buffer, rx_multi_frame_drop_count_,
                    app_utils::make_string("ERROR - end frame too short:", length, "vs", end_frame_size));
        return;
    }
    const ControllerID end_sender = std::to_integer<ControllerID>(data[0]);
    last_sender_id_ = end_sender;
    // High byte first: 0x01, 0x2C announces 300 bytes.
    const size_t announced = (std::to_integer<size_t>(data[2]) << 8) | std::to_integer<size_t>(data[3]);
    const auto crc =
        static_cast<uint16_t>((std::to_integer<unsigned>(data[4]) << 8) | std::to_integer<unsigned>(data[5]));
    if (new_style_kind && end_sender != buffer.sender) {
        drop_packet(
            buffer, rx_multi_frame_drop_count_,
            app_utils::make_string("ERROR - inconsistent message buffer", int{end_sender}, "vs", int{buffer.sender}));
    } else if (buffer.length != announced) {
        // Comparing lengths before the CRC means the CRC is only ever computed over bytes that
        // were really collected.
        drop_packet(buffer, rx_multi_frame_drop_count_,
                    app_utils::make_string("ERROR - message size mismatch", int{last_sender_id_}, "seen by",
                                           int{node_id_}, this));
    } else if (announced > RX_BUFFER_SIZE) {
        drop_packet(buffer, rx_multi_frame_drop_count_,
                    app_utils::make_string("ERROR - received message exceeds RX buffer size:", announced, "vs",
                                           RX_BUFFER_SIZE));
    } else if (vorn::crc16(buffer.data, announced) != crc) {
        drop_packet(buffer, rx_invalid_crc_count_,
                    app_utils::make_string("ERROR - invalid multi-can-frame packet CRC from", int{last_sender_id_},
                                           "seen by", int{node_id_}));
    } else {
        // The processor gets a view into the reassembly buffer, not a copy, so the buffer is
        // released only after the call returns.
        deliver(buffer.data, announced);
        reset_buffer(buffer);
    }
}

// The caller passes the counter to raise, which keeps CRC failures apart from the other drops.
void CANAdapter::drop_packet(multi_frame_rx_buffer_t& buffer, uint64_t& counter, const std::string& line) {
    ::mock::log::line(line);
    ++counter;
    reset_buffer(buffer);
}

void CANAdapter::reset_buffer(multi_frame_rx_buffer_t& buffer) const {
    // A length of 0 is what marks a buffer as free for choose_buffer; the bytes themselves stay
    // until overwritten.
    buffer.length = 0;
    buffer.sender = node_id_;
}

void CANAdapter::deliver(const std::byte* data, size_t size) { processor_.process_packet({data, size}, this); }

}  // namespace comm::can

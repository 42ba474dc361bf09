/*
 * Runs the gateway firmware in simulation and supplies the tools its tests talk to it with.
 * Packets enter as framed USB data or as CAN frames, and leave through the sent-USB queue or the
 * bus history. CAN packets are split and reassembled by SimCANAdapter itself, once with its
 * transmit step replaced by a collector and once per sender and destination for decoding. CanPeer
 * is a live node on the bus that records what it receives and answers through a responder. A
 * harness has to be booted before packets are exchanged, and simulated time has to run before
 * replies can be taken.
 */
#include "gateway_harness.hpp"

#include "gateway/app_gateway.hpp"
#include "mock/devices/stored_image.hpp"

#include "app_utils/exception.hpp"

#include <algorithm>
#include <iomanip>
#include <map>
#include <utility>

namespace vorn::testing {

bytes_t concat(bytes_t a, const bytes_t& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Bytes before from are skipped, so {230, 'v', 'o'} with from = 1 gives "vo"; a start at or past
// the end gives an empty string.
std::string text_of(const bytes_t& packet, size_t from) {
    std::string text;
    for (size_t i = from; i < packet.size(); ++i)
        text.push_back(static_cast<char>(packet[i]));
    return text;
}

std::ostream& operator<<(std::ostream& out, const can_packet_t& p) {
    // The int conversions make node ids print as numbers instead of characters, as in 3->4 [230
    // 1].
    out << int{p.from} << "->" << int{p.to} << " [";
    for (size_t i = 0; i < p.packet.size(); ++i)
        out << (i == 0 ? "" : " ") << std::to_integer<int>(p.packet[i]);
    return out << "]";
}

// --- RecordingSender -----------------------------------------------------------------------

bool RecordingSender::send_packet(const std::byte* data, size_t size) {
    std::lock_guard lock(mutex_);
    // Copies the bytes, so the caller may reuse its buffer once this returns.
    packets_.emplace_back(data, data + size);
    return true;
}

std::vector<bytes_t> RecordingSender::take() {
    std::lock_guard lock(mutex_);
    // Hands over the packets and leaves an empty list under the same lock, so a packet sent
    // concurrently lands in this result or the next, not in both.
    return std::exchange(packets_, {});
}

// --- frames ----------------------------------------------------------------------------------

namespace {

// A CAN adapter that keeps its frames instead of transmitting them.
class CanFrameCollector : public SimCANAdapter {
public:
    CanFrameCollector(PacketProcessor& processor, std::span<comm::can::rx_can_frame_t> ring,
                      std::span<comm::can::multi_frame_rx_buffer_t> buffers)
        : SimCANAdapter(processor, ring, buffers) {}

    void send_one_frame(ControllerID destination, CANPacketId kind, const std::byte* data, uint8_t length) override {
        comm::can::rx_can_frame_t frame{};
        // The sender's node id becomes part of the frame id, so set_node_id has to come before
        // sending.
        frame.id = comm::can::make_can_id(get_node_id(), kind, destination);
        frame.extended = 1;
        frame.length = length;
        std::copy_n(data, length, frame.data);
        frames.push_back(frame);
    }

    std::vector<comm::can::rx_can_frame_t> frames;
};

struct NoProcessor : PacketProcessor {
    void process_packet(std::span<const std::byte>, PacketSender*) override {}
};

// The reassembly of one sender-destination pair, as the destination's adapter does it.
class Decoder : public PacketProcessor {
public:
    Decoder(uint8_t from, uint8_t to, std::vector<can_packet_t>& out)
        : from_(from), to_(to), out_(out), adapter_(*this, ring_, buffers_) {
        adapter_.set_node_id(to);
    }
    void process_packet(std::span<const std::byte> packet, PacketSender*) override {
        out_.push_back({from_, to_, bytes_t(packet.begin(), packet.end())});
    }
    void process_frame(const comm::can::rx_can_frame_t& frame) { adapter_.process_frame(frame); }

private:
    uint8_t from_;
    uint8_t to_;
    std::vector<can_packet_t>& out_;
    // The ring and buffers are declared ahead of adapter_, which gets spans over them: members are
    // built in declaration order and destroyed in reverse.
    std::array<comm::can::rx_can_frame_t, 1> ring_{};
    std::array<comm::can::multi_frame_rx_buffer_t, 2> buffers_{};
    SimCANAdapter adapter_;
};

}  // namespace

std::vector<comm::can::rx_can_frame_t> can_frames(uint8_t sender, uint8_t destination, const bytes_t& packet,
                                                  bool new_style) {
    NoProcessor none;
    std::array<comm::can::rx_can_frame_t, 1> ring{};
    std::array<comm::can::multi_frame_rx_buffer_t, 1> buffers{};
    CanFrameCollector collector(none, ring, buffers);
    collector.set_node_id(sender);
    collector.set_new_packet_style(new_style);
    // Splitting happens in the adapter's own send path, which ends in the overridden
    // send_one_frame; the frames therefore come back in sending order.
    collector.send_buffer(destination, packet);
    return collector.frames;
}

// --- CanRecorder -----------------------------------------------------------------------------

std::vector<can_packet_t> CanRecorder::take() {
    // Lives for one call, so reassembly starts afresh with each take().
    std::map<std::pair<uint8_t, uint8_t>, Decoder*> by_pair;
    for (const auto& entry : bus_.take_history()) {
        const uint8_t to = comm::can::destination_of(entry.frame->id);
        // One decoder per pair keeps interleaved multi-frame packets apart: frames 3->255 and
        // 4->255 go to different decoders.
        Decoder*& decoder = by_pair[{entry.sender_id, to}];
        if (decoder == nullptr) {
            auto made = std::make_unique<Decoder>(entry.sender_id, to, packets_);
            decoder = made.get();
            decoders_.push_back(std::move(made));
        }
        decoder->process_frame(*entry.frame);
    }
    // The decoders hold a reference to packets_ itself; the exchange empties that vector in place,
    // so the reference stays valid.
    return std::exchange(packets_, {});
}

// --- CanPeer ---------------------------------------------------------------------------------

CanPeer::CanPeer(uint8_t node_id, SimulationController& simulation, responder_t responder)
    : CanPeer(node_id, simulation, std::move(responder), std::make_unique<storage_t>()) {}

// Taking the storage as a parameter lets the base class receive its spans before any member
// exists. The base is initialised first, while storage still owns the arrays; moving the pointer
// into storage_ afterwards does not move them.
CanPeer::CanPeer(uint8_t node_id, SimulationController& simulation, responder_t responder,
                 std::unique_ptr<storage_t> storage)
    : SimCANAdapter(*this, storage->ring, storage->buffers),
      storage_(std::move(storage)),
      simulation_(simulation),
      responder_(std::move(responder)) {
    set_node_id(node_id);
}

CanPeer::~CanPeer() {
    // bus_ is null for a peer that was never connected.
    if (bus_ && bus_->is_connected(*this)) bus_->disconnect_node(*this);
}

void CanPeer::connect(std::shared_ptr<comm::can::CANBus> bus) {
    bus_ = std::move(bus);
    // The adapter gets a raw pointer; the shared_ptr in bus_ keeps the bus alive behind it.
    set_bus(bus_.get());
    bus_->connect_node(*this, simulation_);
}

void CanPeer::can_msg_signals() {
    CANAdapter::can_msg_signals();
    process_received();
}

void CanPeer::process_packet(std::span<const std::byte> packet, PacketSender* /*sender*/) {
    const bytes_t received(packet.begin(), packet.end());
    {
        // The lock covers just the recording and is released before the responder runs, so a
        // responder may call packets().
        std::lock_guard lock(mutex_);
        packets_.push_back(received);
    }
    // Follows a bit-rate command: {5, 2} stores the rate with value 2, while {5, 8} or a packet of
    // another length is recorded but leaves the rate as it was.
    if (received.size() == 2 && received[0] == std::byte{5} && std::to_integer<int>(received[1]) <= 7) {
        rate_.store(static_cast<CAN_Baudrate>(std::to_integer<int>(received[1])));
    }
    if (!responder_) return;
    std::vector<bytes_t> replies = responder_(received);
    if (replies.empty()) return;
    // This runs in the receive interrupt, where a multi-frame send may not
    // wait for the send mutex: the replies leave from a task right after.
    simulation_.inject_custom_task_ll(
        [this, replies = std::move(replies), to = get_last_sender_id()] {
            for (const bytes_t& reply : replies)
                send_buffer(to, reply);
        },
        SimulationController::run_now_value);
}

std::vector<bytes_t> CanPeer::packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
}

// --- GatewayHarness --------------------------------------------------------------------------

GatewayHarness::GatewayHarness(std::string_view name, std::optional<gw_configuration> configuration)
    : CommSimController([] { vorn_gateway_main(); }, name), configuration_(std::move(configuration)) {}

// Stops here, while identity_ and configuration_ still exist, because the thread hook uses both.
GatewayHarness::~GatewayHarness() { stop_and_log_error(); }

void GatewayHarness::run_until_init_done() {
    run_while([] { return !gateway::appGateway->init_sequence_done(); });
}

void GatewayHarness::wait_messages_processed() {
    // Waits for the USB input alone; CAN traffic and late replies need a further run().
    run_until_input_processed([] { return gateway::appGateway->usb_adapter().process_done(); });
}

void GatewayHarness::sim_thread_local_init_hook() {
    FlashSimInterface::sim_thread_local_init_hook();
    mock::device_identity = &identity_;
    CommSimController::sim_thread_local_init_hook();
    if (configuration_) {
        // Written at every start, as the device simulation does with a given
        // configuration.
        mock::write_stored_image(*configuration_);
    }
}

void GatewayHarness::reset() {
    CommSimController::reset();
    // Drops what the firmware stored, so the next start finds no old settings; a given
    // configuration_ is written again by the thread hook.
    clear_flash();
}

void GatewayHarness::boot() {
    init(false);
    plug_usb();
    plug_can();
    run_until_init_done();
}

// Callers such as read() in the bridge test use the result of f right after this call, so it must
// not return before f has run.
void GatewayHarness::on_device(const std::function<void()>& f) { run_custom_task("test", f, true, true); }

std::vector<bytes_t> GatewayHarness::take_usb() {
    std::vector<bytes_t> packets;
    // Empties the queue, so the next call sees later packets only; with nothing sent the result is
    // empty.
    while (num_sent_usb_payloads() != 0)
        packets.push_back(pop_sent_usb_payloads());
    return packets;
}

void GatewayHarness::send_usb(const bytes_t& packet, microseconds settle) {
    send_to_vorn_USB(packet, true);
    // Replies appear only as simulated time passes; slower operations need a longer settle, such
    // as the 30ms the bridge test gives a bit-rate change.
    run(settle);
}

}  // namespace vorn::testing

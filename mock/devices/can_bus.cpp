#include "mock/devices/can_bus.hpp"

#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/devices/hw.can.hpp"
#include "mock/simulation_controller.hpp"

#include "app_utils/block_indent.hpp"
#include "app_utils/enumatic.hpp"
#include "app_utils/exception.hpp"
#include "app_utils/make_string.hpp"

#include <algorithm>
#include <bitset>
#include <chrono>
#include <limits>
#include <string>

namespace comm::can {

namespace {

constexpr uint8_t heartbeat_packet = 238;  // HeartbeatPulse
constexpr uint8_t state_packet = 235;      // GetState

std::string packet_name(std::byte id) {
    return std::string(enumatic::to_string(static_cast<vorn::VornPacketID>(std::to_integer<uint8_t>(id))));
}

bool is_heartbeat_traffic(std::byte id) {
    const auto value = std::to_integer<uint8_t>(id);
    return value == heartbeat_packet || value == state_packet;
}

void log_line(const std::string& line) { app_utils::BlockIndent(line, false); }

}  // namespace

// --- CANNode -------------------------------------------------------------------------------

CANNode::CANNode(BusAdapter& adapter) : adapter_(&adapter) {}

void CANNode::receive_frame(frame_ptr frame, CAN_Baudrate baudrate) {
    const CAN_Baudrate own = adapter_->get_baudrate();
    if (baudrate != own) {
        log_line(app_utils::make_string("CAN Bus - baudrate discrepancy: frame publish at", baudrate, "to",
                                        int{get_node_id()}, "working at", own));
        return;
    }
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(frame));
    }
    frame_event_.signal();
}

void CANNode::process_loop() {
    loop_started_.store(true);
    while (!disconnect_event_.is_signalled()) {
        frame_event_.wait();
        // A disconnect wakes the wait too; the adapter may be gone by then.
        if (disconnect_event_.is_signalled()) break;
        const vorn::SimulationController* receiver = vorn::SimulationController::get_tls_instance();
        if (receiver != nullptr && receiver->is_tracking_real_time()) {
            if (!process_frames_paced(*receiver)) break;
        } else {
            process_frames();
        }
    }
    loop_ended_.store(true);
}

bool CANNode::accepts(const rx_can_frame_t& frame) const {
    const ControllerID destination = destination_of(frame.id);
    return destination == broadcast_id || destination == get_node_id();
}

void CANNode::hand_over(const rx_can_frame_t& frame) {
    rx_can_frame_t* slot = adapter_->get_next_blank_frame();
    *slot = frame;
    adapter_->can_msg_signals();
}

void CANNode::process_frames() {
    std::lock_guard lock(mutex_);
    mock::InterruptContextSwitch isr;
    for (const frame_ptr& frame : queue_)
        if (accepts(*frame)) hand_over(*frame);
    queue_.clear();
}

bool CANNode::process_frames_paced(const vorn::SimulationController& receiver) {
    for (;;) {
        const int64_t now = receiver.simulated_time().count();
        const int64_t spacing = min_frame_spacing(adapter_->get_baudrate()).count();
        int64_t next_free = std::numeric_limits<int64_t>::max();
        {
            std::lock_guard lock(mutex_);
            std::erase_if(queue_, [this](const frame_ptr& frame) { return !accepts(*frame); });
            if (queue_.empty()) return true;
            // The oldest frame whose sender may be heard again; a sender that
            // must wait holds back its later frames, not those of others.
            std::bitset<256> waiting;
            auto chosen = queue_.end();
            for (auto it = queue_.begin(); it != queue_.end(); ++it) {
                const ControllerID sender = sender_of((*it)->id);
                if (waiting[sender]) continue;
                int64_t& free_at = sender_free_at_us_[sender];
                // A clock that started afresh leaves no sender waiting.
                if (free_at > now + spacing) free_at = now;
                if (free_at <= now) {
                    chosen = it;
                    break;
                }
                waiting[sender] = true;
                next_free = std::min(next_free, free_at);
            }
            if (chosen != queue_.end()) {
                sender_free_at_us_[sender_of((*chosen)->id)] = now + spacing;
                {
                    mock::InterruptContextSwitch isr;
                    hand_over(**chosen);
                }
                queue_.erase(chosen);
                continue;
            }
        }
        // A new frame ends the wait early: it may come from a sender that is free.
        frame_event_.wait_for(std::chrono::microseconds(next_free - now));
        if (disconnect_event_.is_signalled()) return false;
    }
}

void CANNode::notify_disconnect() {
    disconnect_event_.signal();
    frame_event_.signal();
}

size_t CANNode::num_queued_frames() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

// --- CANBus --------------------------------------------------------------------------------

CANBus::CANBus() : history_(default_history_capacity) {}

CANBus::~CANBus() {
    for (const auto& node : nodes_)
        node->notify_disconnect();
}

std::shared_ptr<CANNode> CANBus::connect_node(BusAdapter& adapter, vorn::SimulationController& simulation) {
    std::lock_guard lock(mutex_);
    const bool known = std::any_of(nodes_.begin(), nodes_.end(),
                                   [&](const auto& node) { return node->get_physical_id() == &adapter; });
    if (current_level() != 0) {
        log_line(app_utils::make_string("comm::can::CANBus::connect_node", &adapter, int{adapter.get_node_id()}, "(",
                                        nodes_.size(), "node(s) on bus already)"));
    }
    if (known) APP_THROW(app_utils::Exception, "node is already connected");
    auto node = std::make_shared<CANNode>(adapter);
    nodes_.push_back(node);
    // The task owns a share of the node: its loop never outlives it.
    simulation.inject_custom_task_ll([node] { node->process_loop(); }, vorn::SimulationController::run_now_value);
    return node;
}

void CANBus::connect_node(BusAdapter& adapter) {
    vorn::SimulationController* simulation = vorn::SimulationController::get_tls_instance();
    if (simulation == nullptr) {
        APP_THROW(app_utils::Exception, "CAN hardware can only be started on a simulated device");
    }
    connect_node(adapter, *simulation);
}

void CANBus::disconnect_node(BusAdapter& adapter) {
    if (current_level() != 0) {
        log_line(app_utils::make_string("comm::can::CANBus::disconnect_node", &adapter, int{adapter.get_node_id()}));
    }
    std::shared_ptr<CANNode> node;
    {
        std::lock_guard lock(mutex_);
        const auto it =
            std::find_if(nodes_.begin(), nodes_.end(), [&](const auto& n) { return n->get_physical_id() == &adapter; });
        if (it == nodes_.end()) APP_THROW(app_utils::Exception, "node is not connected");
        node = std::move(*it);
        nodes_.erase(it);
    }
    node->notify_disconnect();
}

bool CANBus::is_connected(const BusAdapter& adapter) const {
    std::lock_guard lock(mutex_);
    return std::any_of(nodes_.begin(), nodes_.end(),
                       [&](const auto& node) { return node->get_physical_id() == &adapter; });
}

size_t CANBus::num_connected_nodes() const {
    std::lock_guard lock(mutex_);
    return nodes_.size();
}

unsigned CANBus::publish_frame(const frame_ptr& frame, uint8_t sender_id, const BusAdapter* sender,
                               CAN_Baudrate baudrate) {
    if (current_level() > 1) log_frame(*frame, sender_id);
    std::lock_guard lock(mutex_);
    for (const auto& node : nodes_) {
        if (node->get_physical_id() != sender) node->receive_frame(frame, baudrate);
    }
    history_.push_back({sender_id, frame});
    return count_senders(sender_id, sharing_window(baudrate));
}

size_t CANBus::sharing_window(CAN_Baudrate baudrate) {
    return std::clamp<size_t>(2 * size_t{lone_sender_frames(baudrate)}, 32, max_sharing_window);
}

unsigned CANBus::count_senders(uint8_t sender_id, size_t window) {
    recent_senders_[recent_next_] = sender_id;
    recent_next_ = (recent_next_ + 1) % max_sharing_window;
    recent_count_ = std::min(recent_count_ + 1, max_sharing_window);
    std::bitset<256> senders;
    const size_t frames = std::min(window, recent_count_);
    for (size_t i = 1; i <= frames; ++i)
        senders.set(recent_senders_[(recent_next_ + max_sharing_window - i) % max_sharing_window]);
    return static_cast<unsigned>(senders.count());
}

void CANBus::log_frame(const rx_can_frame_t& frame, uint8_t sender_id) const {
    const uint8_t id_sender = sender_of(frame.id);
    if (id_sender != sender_id)
        APP_THROW(app_utils::Exception, "inconsistent sender_id:", int{id_sender}, "vs", int{sender_id});

    const int level = current_level();
    const uint8_t kind = kind_of(frame.id);
    const auto by_heartbeat_rule = [level](std::byte packet) { return level > 3 || !is_heartbeat_traffic(packet); };
    const auto end_suffix = [&frame] {
        const unsigned length =
            (std::to_integer<unsigned>(frame.data[2]) << 8) | std::to_integer<unsigned>(frame.data[3]);
        return std::to_string(length) + "B " + packet_name(frame.data[1]);
    };

    bool write = true;
    std::string suffix;
    switch (static_cast<CANPacketId>(kind)) {
        case CANPacketId::MULTI_FRAME:
            write = level >= 6;
            break;
        case CANPacketId::SINGLE_FRAME:
            suffix = packet_name(frame.data[0]);
            write = by_heartbeat_rule(frame.data[0]);
            break;
        case CANPacketId::MULTI_FRAME_PACKET:
            if (frame.data[0] == std::byte{0}) {
                suffix = packet_name(frame.data[1]);
                write = by_heartbeat_rule(frame.data[1]);
            } else {
                suffix = std::to_string(std::to_integer<unsigned>(frame.data[0]));
                write = level >= 6;
            }
            break;
        case CANPacketId::SINGLE_FRAME_PACKET:
            suffix = packet_name(frame.data[2]);
            write = by_heartbeat_rule(frame.data[2]);
            break;
        case CANPacketId::MULTI_FRAME_END:
            suffix = end_suffix();
            write = by_heartbeat_rule(frame.data[1]);
            break;
        case CANPacketId::MULTI_FRAME_PACKET_END:
            suffix = end_suffix();
            write = level > 2 && by_heartbeat_rule(frame.data[1]);
            break;
        default:  // the XL pieces, the unassigned kind 4 and every kind above 8
            break;
    }
    if (!write) return;
    log_line(app_utils::make_string("CAN frame", int{id_sender}, "->", int{destination_of(frame.id)},
                                    enumatic::to_string(static_cast<CANPacketId>(kind)), suffix));
}

void CANBus::print_history() const {
    for (const can_bus_frame_t& entry : get_bus_history())
        log_frame(*entry.frame, entry.sender_id);
}

void CANBus::clear_history(size_t capacity) {
    std::lock_guard lock(mutex_);
    if (capacity == 0)
        history_.clear();
    else
        history_.reset(capacity);
}

std::vector<CANBus::can_bus_frame_t> CANBus::get_bus_history() const {
    std::lock_guard lock(mutex_);
    return {history_.begin(), history_.end()};
}

std::vector<CANBus::can_bus_frame_t> CANBus::take_history() {
    std::lock_guard lock(mutex_);
    std::vector<can_bus_frame_t> entries(history_.begin(), history_.end());
    history_.clear();
    return entries;
}

size_t CANBus::history_capacity() const {
    std::lock_guard lock(mutex_);
    return history_.capacity;
}

}  // namespace comm::can

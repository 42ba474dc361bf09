#include "mock/devices/can_bus.hpp"

#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/devices/hw.can.hpp"
#include "mock/simulation_controller.hpp"
#include "mock/thread_sim.hpp"

#include "app_utils/block_indent.hpp"
#include "app_utils/enumatic.hpp"
#include "app_utils/exception.hpp"
#include "app_utils/make_string.hpp"

#include <algorithm>
#include <chrono>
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

void CANNode::receive_frame(const frame_ptr& frame, CAN_Baudrate baudrate, bool from_paced) {
    const CAN_Baudrate own = adapter_->get_baudrate();
    if (baudrate != own) {
        log_line(app_utils::make_string("CAN Bus - baudrate discrepancy: frame publish at", baudrate, "to",
                                        int{get_node_id()}, "working at", own));
        return;
    }
    if (!accepts(*frame)) return;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(frame);
        if (from_paced) paced_waiting_ = queue_.size();
    }
    frame_event_.signal();
}

void CANNode::process_loop() {
    loop_started_.store(true);
    while (!disconnect_event_.is_signalled()) {
        frame_event_.wait();
        // A disconnect wakes the wait too; the adapter may be gone by then.
        if (disconnect_event_.is_signalled()) break;
        // Paced intake while the receiver paces or a paced sender's frames wait; the frames
        // behind those are taken in at once by a receiver that does not pace.
        bool left = true;
        while (left) {
            if (paced_intake()) {
                if (!process_frames_paced()) {
                    loop_ended_.store(true);
                    return;
                }
            } else {
                process_frames();
            }
            std::lock_guard lock(mutex_);
            left = !queue_.empty();
        }
    }
    loop_ended_.store(true);
}

bool CANNode::paced_intake() const {
    const vorn::SimulationController* receiver = vorn::SimulationController::get_tls_instance();
    if (receiver != nullptr && receiver->is_tracking_real_time()) return true;
    std::lock_guard lock(mutex_);
    return paced_waiting_ != 0;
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
    std::deque<frame_ptr> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(queue_);
        paced_waiting_ = 0;
    }
    mock::InterruptContextSwitch isr;
    for (const frame_ptr& frame : taken)
        hand_over(*frame);
}

bool CANNode::process_frames_paced() {
    const uint32_t batch = wire_budget_t::frames_per_window(throughput_of(adapter_->get_baudrate()));
    const auto own_time = [] { return vorn::SimulationController::get_tls_instance()->simulated_time(); };
    // Whether the receiver's ring has had no room, and since when in its own time. (Not an
    // optional: GCC 12 takes the duration inside it for uninitialised under TSan at -O2.)
    bool full = false;
    std::chrono::microseconds full_since{0};
    bool said_full = false;
    for (;;) {
        // No more than the receive ring has room for: a receiver that comes back from
        // behind real time to a backlog takes it in as fast as its firmware empties the
        // ring, and drops none of it (frames on a real bus come no faster than the wire).
        size_t room = std::min<size_t>(batch, adapter_->rx_room());
        if (room == 0) {
            {
                std::lock_guard lock(mutex_);
                if (queue_.empty()) return true;
            }
            // A firmware that takes nothing from its ring for a window's time of its own is
            // not held back by the machine: the frames come on as the wire brings them,
            // and its ring drops its oldest, as the controller's does.
            const auto now = own_time();
            if (!full) {
                full = true;
                full_since = now;
            } else if (now - full_since >= std::chrono::nanoseconds(wire_budget_t::window_ns)) {
                room = batch;
                full_since = now;
                if (!said_full) {
                    said_full = true;
                    log_line(app_utils::make_string("CAN Bus - node", int{get_node_id()},
                                                    "takes no frame from its full receive ring: frames come on at the "
                                                    "wire's pace, the oldest dropped"));
                }
            }
        } else {
            full = false;
            said_full = false;
        }
        for (size_t handed = 0; handed < room; ++handed) {
            frame_ptr frame;
            {
                std::lock_guard lock(mutex_);
                if (queue_.empty()) return true;
                frame = std::move(queue_.front());
                queue_.pop_front();
                if (paced_waiting_ != 0) --paced_waiting_;
            }
            mock::InterruptContextSwitch isr;
            hand_over(*frame);
        }
        // The firmware takes the batch in before the next comes, or, with its ring full,
        // in the time a few frames take on the wire: only a disconnect ends the wait
        // early. Nothing is held across the wait: a device taken down in it does not
        // unwind this loop.
        const auto wait = full ? std::chrono::microseconds(100) : std::chrono::microseconds(1);
        if (disconnect_event_.wait_for(wait)) return false;
        // The paced sender's frames are in: a receiver that does not pace takes the rest at once.
        if (!paced_intake()) return true;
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

CANBus::CANBus() : epoch_ns_(vorn::SimulationController::wall_clock_ns()), history_(default_history_capacity) {}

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
    wire_.forget(&adapter);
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
        // Its address may come back as another adapter, with another clock.
        wire_.forget(&adapter);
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

int64_t CANBus::shared_clock_ns() const {
    const int64_t wall_ns = vorn::SimulationController::wall_clock_ns() - epoch_ns_;
    std::lock_guard lock(mutex_);
    return wall_ns + wire_.shared_offset_ns();
}

wire_budget_t::admission_t CANBus::transmit_frame(const rx_can_frame_t& frame, const BusAdapter& sender,
                                                  CAN_Baudrate baudrate, float throughput, int64_t booked_ns) {
    const vorn::SimulationController* simulation = vorn::SimulationController::get_tls_instance();
    if (simulation == nullptr) {
        APP_THROW(app_utils::Exception, "CAN frames can only be transmitted by a simulated device");
    }
    // Paced devices share no clock but the wall's. A paced device's time is the wall-clock
    // instant its simulated time stands for, so that one that fell behind and catches up
    // spreads what it owes over its own time line, as it would have gone out, instead of
    // crowding it into the windows of now; how far that instant is behind the wall clock
    // tells the budget whether it is catching up. The others keep simulated time.
    if (simulation->is_tracking_real_time()) {
        const int64_t wall_ns = vorn::SimulationController::wall_clock_ns();
        const int64_t own_ns = simulation->wall_clock_ns_at(simulation->simulated_time());
        return transmit_frame_at(frame, sender, baudrate, throughput, booked_ns, own_ns - epoch_ns_,
                                 wire_budget_t::clock_kind_t::shared, std::max<int64_t>(0, wall_ns - own_ns));
    }
    const auto now = mock::threads::ThreadSimulationContext::instance()->timeNow().time_since_epoch();
    return transmit_frame_at(frame, sender, baudrate, throughput, booked_ns,
                             std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(),
                             wire_budget_t::clock_kind_t::own);
}

wire_budget_t::admission_t CANBus::transmit_frame_at(const rx_can_frame_t& frame, const BusAdapter& sender,
                                                     CAN_Baudrate baudrate, float throughput, int64_t booked_ns,
                                                     int64_t now_ns, wire_budget_t::clock_kind_t clock,
                                                     int64_t behind_ns) {
    const uint8_t sender_id = sender_of(frame.id);
    wire_budget_t::admission_t admission;
    {
        std::lock_guard lock(mutex_);
        admission = wire_.admit(now_ns, booked_ns, throughput, &sender, clock, behind_ns);
        if (!admission.admitted) return admission;
        deliver(std::make_shared<const rx_can_frame_t>(frame), sender_id, &sender, baudrate, admission.at_ns,
                clock == wire_budget_t::clock_kind_t::shared);
    }
    if (current_level() > 1) log_frame(frame, sender_id);
    return admission;
}

void CANBus::publish_frame(const frame_ptr& frame, uint8_t sender_id, const BusAdapter* sender, CAN_Baudrate baudrate) {
    if (current_level() > 1) log_frame(*frame, sender_id);
    std::lock_guard lock(mutex_);
    deliver(frame, sender_id, sender, baudrate, 0, false);
}

void CANBus::deliver(const frame_ptr& frame, uint8_t sender_id, const BusAdapter* sender, CAN_Baudrate baudrate,
                     int64_t at_ns, bool from_paced) {
    for (const auto& node : nodes_) {
        if (node->get_physical_id() != sender) node->receive_frame(frame, baudrate, from_paced);
    }
    history_.push_back({sender_id, frame, at_ns});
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

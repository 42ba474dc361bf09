// The simulated CAN bus: carries extended frames between the CAN adapters of
// device simulations in one process. It stands for the cable and the receive
// side of the controllers: no transmission time, no error frames. A
// publication reaches the queue of every other node during the publisher's
// call; each node's loop, a fiber on the receiving device's sim thread, hands
// the queued frames that its acceptance filter takes (those for its node id of
// the moment, or for 255) to its adapter as a receive interrupt.
//
// Arbitration makes the senders of a real bus take turns, so that together
// they carry no more than its bit rate. Here the senders' own limiters
// (hw.can.hpp) share it out: a publication returns how many senders share the
// bus, the distinct senders among the latest frames, as many as the bus
// carries in 2 ms (at least 32), and each sender then paces itself to its
// share, in its own simulated time. Senders that share the bus each send
// within any 1 ms of its traffic, so every one of them is among those frames;
// one that has fallen silent leaves them within 2 ms of the others' traffic.
// No clock is common to the devices of a set-up that pace themselves to real
// time, so the count of frames stands in for the bus's time.
//
// Senders pace their frames in their own simulated time (hw.can.hpp). In
// lock-step that pace reaches every receiver, whose clock is within a step of
// the sender's, and a loop hands over at once whatever has come. A device
// that paces itself to real time has no such bond: a sender catching up on
// real time after it got no processor, or a receiver that got none, brings
// the frames of many milliseconds of the sender's time at one instant of the
// receiver's, more than its receive ring holds. So a receiver that paces
// itself takes each sender's frames in no faster than that sender's limiter
// lets them out, spaced in its own simulated time; other senders' frames pass
// meanwhile, and each sender's keep their order.
// Frames whose publisher works at another bit rate than the receiver are not
// delivered to it (one log line each). The bus keeps the most recent frames
// in a bounded history and logs traffic by its verbose level.
//
// The bus is the CAN bus port of the devices plugged into it
// (mock/devices/link_ports.hpp): their CAN controllers connect, disconnect
// and publish through it.
//
// Ownership: the bus and the loop task of a node share the node, so a loop
// never touches a destroyed node; disconnecting (or destroying the bus) wakes
// the loop, which then ends.
//
// Threads:
// - publish_frame (and receive_frame inside it) runs on the transmitter's
//   thread: a firmware fiber of the sending device, or a harness thread.
// - A node's process_loop / process_frames run as a fiber on the sim thread
//   of the simulation given to connect_node.
// - connect_node / disconnect_node run on their caller's thread (a host
//   thread plugging or unplugging, or a sim thread starting, rebooting or
//   ending its firmware).
// Locks, in the order they nest: the bus mutex (node list, history), a node
// mutex (its frame queue), then the simulated system lock of the receiving
// device (inside can_msg_signals), or the simulation's task lock (inside
// connect_node's injection). Events are signalled with no node mutex held.
#pragma once

#include "mock/devices/can_frame.hpp"
#include "mock/devices/link_ports.hpp"
#include "scheduler/event.hpp"

#include "app_utils/circular_vector.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vorn {
class SimulationController;
}

namespace comm::can {

class CANNode {
public:
    explicit CANNode(BusAdapter& adapter);
    CANNode(const CANNode&) = delete;
    CANNode& operator=(const CANNode&) = delete;

    // Publisher's thread: queues the frame and wakes the loop, or logs a
    // bit-rate mismatch and drops it for this node.
    void receive_frame(frame_ptr frame, CAN_Baudrate baudrate);
    // The node's loop, as a task of the receiving simulation; ends once the
    // node is disconnected.
    void process_loop();
    // Hands every queued frame that the node accepts to the adapter, oldest
    // first, in interrupt context.
    void process_frames();
    // Hands the queued frames it accepts to the adapter in interrupt context, each
    // sender's at most one per min_frame_spacing of `receiver`'s simulated
    // time, and waits in that time for the next; returns once the queue is
    // empty (true) or the node is disconnected (false). On the receiver's sim
    // thread.
    bool process_frames_paced(const vorn::SimulationController& receiver);
    // Ends the loop: its wait in progress returns and it does not pass again.
    void notify_disconnect();

    ControllerID get_node_id() const { return adapter_->get_node_id(); }
    BusAdapter* get_physical_id() const { return adapter_; }
    size_t num_queued_frames() const;
    // Whether the loop has run at least once / has ended.
    bool loop_started() const { return loop_started_.load(); }
    bool loop_ended() const { return loop_ended_.load(); }

private:
    // The controller's acceptance filter, with the node id of the moment: a
    // frame for another node never takes a slot of the adapter's receive ring,
    // which the firmware would only empty to ignore it while a frame for this
    // node waits behind it.
    bool accepts(const rx_can_frame_t& frame) const;
    void hand_over(const rx_can_frame_t& frame);

    std::vector<frame_ptr> queue_;  // guarded by mutex_
    // Per sender node id, the receiver's simulated time in microseconds from
    // which the sender's next frame may be handed over; the loop's own.
    std::array<int64_t, 256> sender_free_at_us_{};
    mutable std::mutex mutex_;
    marl::Event disconnect_event_{marl::Event::Mode::Auto, false};
    marl::Event frame_event_{marl::Event::Mode::Auto, false};
    BusAdapter* const adapter_;
    std::atomic<bool> loop_started_{false};
    std::atomic<bool> loop_ended_{false};
};

class CANBus final : public bus_port_t {
public:
    struct can_bus_frame_t {
        uint8_t sender_id = 0;
        frame_ptr frame;
    };

    static constexpr size_t default_history_capacity = 1000;

    CANBus();
    // Wakes every node's loop so that it ends; the nodes live on with their
    // loops until those have ended.
    ~CANBus();
    CANBus(const CANBus&) = delete;
    CANBus& operator=(const CANBus&) = delete;

    // Adds a node for the adapter and starts its loop in `simulation` at its
    // next step; frames delivered before then wait in the node's queue.
    std::shared_ptr<CANNode> connect_node(BusAdapter& adapter, vorn::SimulationController& simulation);
    // The same in the calling sim thread's simulation; raises on any other
    // thread.
    void connect_node(BusAdapter& adapter) override;
    void disconnect_node(BusAdapter& adapter) override;
    bool is_connected(const BusAdapter& adapter) const override;
    size_t num_connected_nodes() const;

    // The most frames that tell which senders share the bus (2 ms at 8 Mbit/s).
    static constexpr size_t max_sharing_window = 256;
    // How many of the latest frames tell it at a bit rate.
    static size_t sharing_window(CAN_Baudrate baudrate);

    // Delivers the frame to every node except the sender's own and records it
    // in the history. `sender` only identifies the transmitter's node: an
    // adapter that is no node reaches every node. Typed, so that an adapter
    // with several bases is compared by its BusAdapter part. Returns the
    // number of distinct sender ids among the last sharing_window(baudrate)
    // frames, this one included.
    unsigned publish_frame(const frame_ptr& frame, uint8_t sender_id, const BusAdapter* sender,
                           CAN_Baudrate baudrate) override;

    // The log line of one frame, as the verbose level at the call allows.
    void log_frame(const rx_can_frame_t& frame, uint8_t sender_id) const;
    // log_frame for every history entry, oldest first.
    void print_history() const;
    // Empties the history; a capacity other than 0 becomes the new capacity.
    void clear_history(size_t capacity);
    // A copy of the history, oldest first, taken under the bus mutex.
    std::vector<can_bus_frame_t> get_bus_history() const;
    // The history, oldest first, and an empty history in one step: no frame
    // published meanwhile is lost.
    std::vector<can_bus_frame_t> take_history();
    size_t history_capacity() const;

    void set_verbose_level(int level) { verbose().store(level, std::memory_order_relaxed); }
    int get_verbose_level() const { return current_level(); }
    // Write access for a set-up that adjusts the level in place; a write
    // through it is not ordered with frames published meanwhile, so it is
    // for a bus no device publishes on at that moment.
    int& get_verbose_level() { return verbose_level_; }

private:
    // The level is a plain int so that it can be handed out by reference;
    // every read and write of the bus itself goes through an atomic view.
    std::atomic_ref<int> verbose() const { return std::atomic_ref<int>(verbose_level_); }
    int current_level() const { return verbose().load(std::memory_order_relaxed); }

    alignas(std::atomic_ref<int>::required_alignment) mutable int verbose_level_ = 0;
    mutable std::mutex mutex_;
    // Files `sender_id` as the newest frame's sender; returns the number of
    // distinct senders among the latest `window` frames. Under mutex_.
    unsigned count_senders(uint8_t sender_id, size_t window);

    std::vector<std::shared_ptr<CANNode>> nodes_;  // guarded by mutex_, in connection order
    circular_vector_t<can_bus_frame_t> history_;   // guarded by mutex_
    // The senders of the latest frames, a ring whose newest entry is at
    // recent_next_ - 1, and how many it holds; guarded by mutex_.
    std::array<uint8_t, max_sharing_window> recent_senders_{};
    size_t recent_count_ = 0;
    size_t recent_next_ = 0;
};

}  // namespace comm::can

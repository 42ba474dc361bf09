// The simulated CAN bus: carries extended frames between the CAN adapters of
// device simulations in one process. It stands for the cable, the wire time of
// the frames and the receive side of the controllers: no error frames, no
// arbitration by identifier.
//
// Wire time: the controllers' bit-rate limiter is counted once for the whole
// bus (mock/devices/can_wire_budget.hpp), so the senders together carry no more
// than one sender alone may, and a sender waits only while the bus as a whole
// is full, until it has room again. The bus reads each sender's clock: a
// device that runs in simulated time publishes at its simulated time (devices
// in lock-step are within a step of each other); one paced to real time at the
// wall-clock instant its simulated time stands for, since paced devices share
// no other clock (the wall clock since the bus was made: epoch_ns): one that
// fell behind and catches up sends what it owes over its own time line, at an
// even share of the wire, not all at once into the windows of now. The budget
// turns each clock into bus time so that a reset or a switch of pacing leaves
// the bus as a fresh one's. Senders that ask for more than the bus carries get
// about equal shares; there is no priority by identifier.
//
// Receiving: a publication puts the frame into the queue of every other node
// whose controller accepts it (its acceptance filter acts as the frame comes
// off the wire: frames for the node id the adapter has at that moment, or for
// 255); a frame for another node never enters the queue. Each node's loop, a
// fiber on the receiving device's sim thread, hands the queued frames, oldest
// first, to its adapter as a receive interrupt:
// - a receiver that runs in simulated time takes in at once whatever has
//   come: its clock is within a step of the senders'; a full ring drops its
//   oldest frames. Not so a paced sender's frames: no lock-step holds a paced
//   device to the receiver's clock, and a receiver the machine held back
//   finds many of its milliseconds waiting. While any such frame waits, the
//   receiver takes in the queue as a paced one does.
// - a receiver paced to real time takes them in a window's frames (16 at
//   1 Mbit/s) at a time, and no more than its receive ring has room for, each
//   batch a microsecond of its own time after the last, so that its firmware
//   takes each in before the next comes. Paced devices are bound to no one's
//   clock but the wall's: a receiver that got no processor for a while finds
//   many milliseconds of frames waiting, and takes them in as fast as its
//   firmware empties the ring, dropping none. A firmware that takes nothing
//   from its full ring for a window's time (1 ms) of its own is not held back
//   by the machine: its node hands it a window's frames each such millisecond,
//   the wire's pace, and the ring drops its oldest (one log line for the
//   stretch; the adapter counts them), so the queue stays bounded.
// The work per frame is constant, whatever the backlog; a publisher holds a
// node's lock only to queue the frame, and the loop only to take frames off
// the queue. Frames whose publisher works at another bit rate than the
// receiver are not delivered to it (one log line each). The bus keeps the most
// recent frames, with their times on the wire, in a bounded history and logs
// traffic by its verbose level.
//
// The bus is the CAN bus port of the devices plugged into it
// (mock/devices/link_ports.hpp): their CAN controllers connect, disconnect
// and transmit through it. A harness, which has no controller, publishes
// straight onto it with publish_frame, outside the wire time.
//
// Ownership: the bus and the loop task of a node share the node, so a loop
// never touches a destroyed node; disconnecting (or destroying the bus) wakes
// the loop, which then ends.
//
// Threads:
// - transmit_frame and publish_frame (and receive_frame inside them) run on
//   the transmitter's thread: a firmware fiber of the sending device, or a
//   harness thread.
// - A node's process_loop / process_frames run as a fiber on the sim thread
//   of the simulation given to connect_node.
// - connect_node / disconnect_node run on their caller's thread (a host
//   thread plugging or unplugging, or a sim thread starting, rebooting or
//   ending its firmware).
// Locks, in the order they nest: the bus mutex (node list, wire time,
// history), a node mutex (its frame queue). The loop hands frames over with
// no lock held, inside the receiving device's simulated system lock
// (can_msg_signals). Events are signalled with no node mutex held.
#pragma once

#include "mock/devices/can_frame.hpp"
#include "mock/devices/can_wire_budget.hpp"
#include "mock/devices/link_ports.hpp"
#include "scheduler/event.hpp"

#include "app_utils/circular_vector.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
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

    // Publisher's thread: queues the frame and wakes the loop; or drops it for
    // a node whose filter does not take it, or logs a bit-rate mismatch.
    // `from_paced`: its sender paces itself to real time (see above).
    void receive_frame(const frame_ptr& frame, CAN_Baudrate baudrate, bool from_paced = false);
    // The node's loop, as a task of the receiving simulation; ends once the
    // node is disconnected.
    void process_loop();
    // Hands every queued frame to the adapter, oldest first, in interrupt
    // context.
    void process_frames();
    // Hands the queued frames to the adapter in interrupt context, oldest
    // first, a window's frames at a time and only into room in its ring, and
    // lets the firmware take each batch in (a microsecond of the receiving
    // device's time) before the next; into a ring that stays full for a window
    // of that time, a window's frames each window (see above). Returns once
    // the queue is empty (true) or the node is disconnected (false). On the
    // receiving device's sim thread.
    bool process_frames_paced();
    // Ends the loop: its wait in progress returns and it does not pass again.
    void notify_disconnect();

    ControllerID get_node_id() const { return adapter_->get_node_id(); }
    BusAdapter* get_physical_id() const { return adapter_; }
    size_t num_queued_frames() const;
    // Whether the loop has run at least once / has ended.
    bool loop_started() const { return loop_started_.load(); }
    bool loop_ended() const { return loop_ended_.load(); }

private:
    // The controller's acceptance filter, with the node id of the moment.
    bool accepts(const rx_can_frame_t& frame) const;
    void hand_over(const rx_can_frame_t& frame);

    // Whether the node takes in its queue as a paced one does: its receiver paces, or
    // frames of a paced sender, which no lock-step holds to it, wait in the queue.
    bool paced_intake() const;

    // The frames from the front of the queue up to the last one of a paced sender. Both
    // guarded by mutex_.
    size_t paced_waiting_ = 0;
    std::deque<frame_ptr> queue_;
    mutable std::mutex mutex_;
    // Manual: once disconnected, every wait ends at once.
    marl::Event disconnect_event_{marl::Event::Mode::Manual, false};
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
        // Its time on the wire in bus time (see above); 0 for a harness's frame.
        int64_t at_ns = 0;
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

    // The calling sim thread's controller `sender` transmits `frame` at
    // `throughput` bit/s (see bus_port_t): the bus reads the sender's clock
    // (see above) and publishes the frame when its wire time allows.
    wire_budget_t::admission_t transmit_frame(const rx_can_frame_t& frame, const BusAdapter& sender,
                                              CAN_Baudrate baudrate, float throughput, int64_t booked_ns) override;
    // The same at the sender's clock, of kind `clock`, given in bus time, `behind_ns`
    // behind its present (see wire_budget_t::admit), on any thread.
    wire_budget_t::admission_t transmit_frame_at(const rx_can_frame_t& frame, const BusAdapter& sender,
                                                 CAN_Baudrate baudrate, float throughput, int64_t booked_ns,
                                                 int64_t now_ns,
                                                 wire_budget_t::clock_kind_t clock = wire_budget_t::clock_kind_t::own,
                                                 int64_t behind_ns = 0);
    // A harness's frame, outside the wire time: delivered at once to every
    // node except the sender's own and recorded in the history. `sender` only
    // identifies the transmitter's node: an adapter that is no node reaches
    // every node. Typed, so that an adapter with several bases is compared by
    // its BusAdapter part.
    void publish_frame(const frame_ptr& frame, uint8_t sender_id, const BusAdapter* sender, CAN_Baudrate baudrate);

    // The origin of wall-clock bus time: the system clock's reading in
    // nanoseconds when the bus was made.
    int64_t epoch_ns() const { return epoch_ns_; }
    // Paced senders' bus time now, on the time line of the frames' at_ns in the
    // history: the wall clock since epoch_ns, and the offset the bus gave paced
    // senders if it stood ahead of the wall as they came. Any thread.
    int64_t shared_clock_ns() const;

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
    // Delivery and history of a frame on the wire; under mutex_.
    void deliver(const frame_ptr& frame, uint8_t sender_id, const BusAdapter* sender, CAN_Baudrate baudrate,
                 int64_t at_ns, bool from_paced);

    const int64_t epoch_ns_;
    std::vector<std::shared_ptr<CANNode>> nodes_;  // guarded by mutex_, in connection order
    circular_vector_t<can_bus_frame_t> history_;   // guarded by mutex_
    wire_budget_t wire_;                           // guarded by mutex_
};

}  // namespace comm::can

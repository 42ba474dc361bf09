// One direction of a simulated serial link: a byte queue that one side fills
// and the other drains, with an event on which the reading firmware fiber
// sleeps until bytes arrive. A simulated device owns its pipes; the firmware
// reaches a host-to-device pipe through its MCU's USB or UART, whose link
// port (link_ports.hpp) points at it while the link is plugged. Bytes the firmware transmits do not come back through
// the pipe it reads: they go to the pipe's owner (process_byte), which keeps them in its device-to-host pipe.
//
// A pipe holds at most its capacity, as the buffers of a real link do: a host
// writer that finds no room waits for the reader to make some (a real port
// blocks its writer), and firmware output that finds no room is dropped and
// counted (a real device's USB write times out while the host does not read).
// A host that closes its port clears the pipes of what it left behind, also
// while the firmware reads: a reader takes bytes with the pop_data that may
// find none, never by testing for a byte first and taking it afterwards.
//
// Threads:
// - Host threads append host bytes (span add_data, which signals the event),
//   wait for room, and count and take device bytes.
// - The device's sim thread appends device bytes (single-byte add_data, no
//   signal: the host polls), takes host bytes, waits on the event, and runs
//   on_plug / on_unplug / reset.
// - wake_reader may come from any thread: it ends a wait in progress so that
//   the reader reads its link pointer again (an unplugged link ends its read);
//   wake_writers likewise ends the waits of host writers for room.
// The pipe mutex guards the queue and its counters and is never held while
// waiting on the event or signalling it; writers wait for room on a condition
// variable of the pipe mutex. The event has its own lock.
#pragma once

#include "comm/packet_handler.hpp"
#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/devices/link_ports.hpp"
#include "scheduler/event.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>

class HybridThread;

namespace vorn::mock {

class MockConnection final : public serial_pipe_port_t {
public:
    static constexpr uint32_t sleep_until_signalled = 0xFFFFFFFFu;
    // Far above what an exchange of packets keeps in flight: a peer that
    // writes without end is held to the reader's pace instead of filling the
    // memory.
    static constexpr size_t default_capacity = size_t{1} << 20;

    explicit MockConnection(DataHandler& owner, size_t capacity = default_capacity);
    MockConnection(const MockConnection&) = delete;
    MockConnection& operator=(const MockConnection&) = delete;

    // Host bytes, in order, as far as there is room now: in pieces of at most
    // the capacity, each taken whole or not at all, so that a frame written in
    // one piece never goes in halfway. Then the event is signalled (also for
    // an empty span) so that a sleeping reader looks again. The count taken.
    size_t add_data(std::span<const std::byte> data);
    // Waits until the next piece of a write of `bytes` more bytes fits: true
    // when it does, false at `deadline` or after wake_writers.
    bool wait_for_room(size_t bytes, std::chrono::steady_clock::time_point deadline) const;
    // Ends the waits for room in progress; their writers look at their link
    // again.
    void wake_writers() const;
    // Firmware output: appended without a signal; dropped and counted (false)
    // while the pipe is full.
    bool add_data(std::byte byte);
    size_t available_data() const;
    size_t capacity() const { return capacity_; }
    // Bytes of firmware output lost to a full pipe.
    uint64_t dropped_bytes() const;
    // Drops every queued byte; the count dropped.
    size_t clear();
    // The oldest byte; raises on an empty queue (callers check first).
    std::byte pop_data();
    // The oldest byte into `out`; false, and `out` untouched, on an empty queue.
    bool pop_data(std::byte& out) override;
    // Moves up to out.size() bytes, oldest first, into the front of `out`
    // under one lock; the count moved.
    size_t pop_data(std::span<std::byte> out);
    bool is_all_data_processed() const override;

    // Returns once a byte is queued, or once wake_reader was called since the
    // last such return. Suspends only the calling fiber on a sim thread.
    void wait_data_thread_local() const override;
    // Ends a wait in progress (or the next one) without bytes.
    void wake_reader() const override;

    void set_reader_thread(HybridThread* reader) override;
    HybridThread* get_reader_thread() const { return reader_.load(); }
    // Sim thread: the reader runs its body again at once.
    void on_plug() override;
    // Sim thread: the reader sleeps before each pass until it is signalled.
    void on_unplug();
    // Sim thread, after a reboot: forgets the waiters of the ended thread's
    // fibers and clears the signal; the queued bytes stay.
    void reset();

    // The byte input of the device that owns the pipe: where the firmware's
    // transmit on this link goes.
    DataHandler& get_owner() const override { return owner_; }

private:
    // With mutex_ held: `n` bytes leave the front; waiting writers look again.
    void erase_front_locked(size_t n);
    // With mutex_ held: the size of the next piece of a write of `bytes`.
    size_t piece_of(size_t bytes) const { return bytes < capacity_ ? bytes : capacity_; }

    DataHandler& owner_;
    const size_t capacity_;
    marl::Event event_{marl::Event::Mode::Auto, false};
    mutable std::mutex mutex_;
    mutable std::condition_variable room_;  // writers wait here for room
    std::deque<std::byte> queue_;           // guarded by mutex_
    uint64_t dropped_ = 0;                  // guarded by mutex_
    mutable uint64_t writer_wakes_ = 0;     // guarded by mutex_
    mutable size_t writers_waiting_ = 0;    // guarded by mutex_
    std::atomic<HybridThread*> reader_{nullptr};
    mutable std::atomic<bool> woken_{false};
};

}  // namespace vorn::mock

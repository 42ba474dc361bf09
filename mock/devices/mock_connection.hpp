// One direction of a simulated serial link: a byte queue that one side fills
// and the other drains, with an event on which the reading firmware fiber
// sleeps until bytes arrive. A simulated device owns its pipes; the firmware
// reaches a host-to-device pipe through its link pointer (links.hpp) while the
// link is plugged. Bytes the firmware transmits do not come back through the
// pipe it reads: they go to the pipe's owner (process_byte), which keeps them
// in its device-to-host pipe.
//
// Threads:
// - Host threads append host bytes (span add_data, which signals the event)
//   and count and take device bytes.
// - The device's sim thread appends device bytes (single-byte add_data, no
//   signal: the host polls), takes host bytes, waits on the event, and runs
//   on_plug / on_unplug / reset.
// - wake_reader may come from any thread: it ends a wait in progress so that
//   the reader reads its link pointer again (an unplugged link ends its read).
// The pipe mutex guards the queue only and is never held while waiting or
// signalling. The event has its own lock.
#pragma once

#include "comm/packet_handler.hpp"
#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/devices/links.hpp"
#include "scheduler/event.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>

class HybridThread;

namespace vorn::mock {

class MockConnection {
public:
    static constexpr uint32_t sleep_until_signalled = 0xFFFFFFFFu;

    explicit MockConnection(DataHandler& owner);
    MockConnection(const MockConnection&) = delete;
    MockConnection& operator=(const MockConnection&) = delete;

    // Host bytes: appended in order, then the event is signalled (also for an
    // empty span) so that a sleeping reader looks again.
    void add_data(std::span<const std::byte> data);
    // Firmware output: appended without a signal.
    void add_data(std::byte byte);
    size_t available_data() const;
    // The oldest byte; raises on an empty queue (callers check first).
    std::byte pop_data();
    // Moves up to out.size() bytes, oldest first, into the front of `out`
    // under one lock; the count moved.
    size_t pop_data(std::span<std::byte> out);
    bool is_all_data_processed() const;

    // Returns once a byte is queued, or once wake_reader was called since the
    // last such return. Suspends only the calling fiber on a sim thread.
    void wait_data_thread_local() const;
    // Ends a wait in progress (or the next one) without bytes.
    void wake_reader() const;

    void set_reader_thread(HybridThread* reader);
    HybridThread* get_reader_thread() const { return reader_.load(); }
    // Sim thread: the reader runs its body again at once.
    void on_plug();
    // Sim thread: the reader sleeps before each pass until it is signalled.
    void on_unplug();
    // Sim thread, after a reboot: forgets the waiters of the ended thread's
    // fibers and clears the signal; the queued bytes stay.
    void reset();

    // The byte input of the device that owns the pipe: where the firmware's
    // transmit on this link goes.
    DataHandler& get_owner() const { return owner_; }

private:
    DataHandler& owner_;
    marl::Event event_{marl::Event::Mode::Auto, false};
    mutable std::mutex mutex_;
    std::deque<std::byte> queue_;  // guarded by mutex_
    std::atomic<HybridThread*> reader_{nullptr};
    mutable std::atomic<bool> woken_{false};
};

}  // namespace vorn::mock

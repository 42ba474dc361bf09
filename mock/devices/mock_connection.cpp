#include "mock/devices/mock_connection.hpp"

#include "mc/threads/looping_thread.hpp"
#include "mock/firmware.hpp"

#include "app_utils/exception.hpp"

#include <algorithm>

namespace vorn::mock {

// The reader is used only through what mock/firmware.hpp lists.
static_assert(usb_reader_thread<HybridThread>);

MockConnection::MockConnection(DataHandler& owner, size_t capacity)
    : owner_(owner), capacity_(std::max<size_t>(capacity, 1)) {}

size_t MockConnection::add_data(std::span<const std::byte> data) {
    size_t taken = 0;
    {
        std::lock_guard lock(mutex_);
        while (taken < data.size()) {
            const size_t piece = piece_of(data.size() - taken);
            if (queue_.size() + piece > capacity_) break;
            queue_.insert(queue_.end(), data.begin() + static_cast<std::ptrdiff_t>(taken),
                          data.begin() + static_cast<std::ptrdiff_t>(taken + piece));
            taken += piece;
        }
    }
    event_.signal();
    return taken;
}

bool MockConnection::wait_for_room(size_t bytes, std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    const size_t piece = piece_of(bytes);
    const uint64_t wakes = writer_wakes_;
    ++writers_waiting_;
    room_.wait_until(lock, deadline, [&] { return queue_.size() + piece <= capacity_ || writer_wakes_ != wakes; });
    --writers_waiting_;
    return queue_.size() + piece <= capacity_ && writer_wakes_ == wakes;
}

void MockConnection::wake_writers() const {
    std::lock_guard lock(mutex_);
    ++writer_wakes_;
    room_.notify_all();
}

bool MockConnection::add_data(std::byte byte) {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= capacity_) {
        ++dropped_;
        return false;
    }
    queue_.push_back(byte);
    return true;
}

size_t MockConnection::available_data() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

uint64_t MockConnection::dropped_bytes() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

size_t MockConnection::clear() {
    std::lock_guard lock(mutex_);
    const size_t dropped = queue_.size();
    erase_front_locked(dropped);
    return dropped;
}

void MockConnection::erase_front_locked(size_t n) {
    if (n == 0) return;
    const size_t before = queue_.size();
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    // A waiting writer wants at most the capacity: crossing half of it makes
    // room for any piece of up to half, emptying for any piece at all. Waking
    // it only then spares it a wake per byte the firmware reads.
    const size_t half = capacity_ / 2;
    if (writers_waiting_ != 0 && ((before > half && queue_.size() <= half) || queue_.empty())) room_.notify_all();
}

std::byte MockConnection::pop_data() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) APP_THROW(app_utils::Exception, "no byte to pop: the pipe is empty");
    const std::byte byte = queue_.front();
    erase_front_locked(1);
    return byte;
}

bool MockConnection::pop_data(std::byte& out) {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    out = queue_.front();
    erase_front_locked(1);
    return true;
}

size_t MockConnection::pop_data(std::span<std::byte> out) {
    std::lock_guard lock(mutex_);
    const size_t n = std::min(out.size(), queue_.size());
    std::copy_n(queue_.begin(), n, out.begin());
    erase_front_locked(n);
    return n;
}

bool MockConnection::is_all_data_processed() const { return available_data() == 0; }

void MockConnection::wait_data_thread_local() const {
    for (;;) {
        if (available_data() != 0 || woken_.exchange(false)) return;
        // A wake that lands between the test and the wait leaves the event
        // signalled, so the wait returns and the test runs again.
        event_.wait();
    }
}

void MockConnection::wake_reader() const {
    woken_.store(true);
    event_.signal();
}

void MockConnection::set_reader_thread(HybridThread* reader) { reader_.store(reader); }

void MockConnection::on_plug() {
    HybridThread* reader = reader_.load();
    if (reader == nullptr) return;
    reader->period_ticks = 0;
    chSysLock();
    reader->armed = false;
    // A reader whose RTOS thread has not started yet finds the period on its
    // first pass; only a running one has a wait to end.
    if (reader->thread != nullptr) chEvtSignalI(reader->thread, 0);
    chSysUnlock();
}

void MockConnection::on_unplug() {
    HybridThread* reader = reader_.load();
    if (reader == nullptr) return;
    reader->period_ticks = sleep_until_signalled;
}

void MockConnection::reset() {
    event_.clear_waiters();
    event_.clear();
    woken_.store(false);
}

}  // namespace vorn::mock

#include "mock/devices/mock_connection.hpp"

#include "app_utils/exception.hpp"

#include <algorithm>

namespace vorn::mock {

MockConnection::MockConnection(DataHandler& owner) : owner_(owner) {}

void MockConnection::add_data(std::span<const std::byte> data) {
    {
        std::lock_guard lock(mutex_);
        queue_.insert(queue_.end(), data.begin(), data.end());
    }
    event_.signal();
}

void MockConnection::add_data(std::byte byte) {
    std::lock_guard lock(mutex_);
    queue_.push_back(byte);
}

size_t MockConnection::available_data() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

std::byte MockConnection::pop_data() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) APP_THROW(app_utils::Exception, "no byte to pop: the pipe is empty");
    const std::byte byte = queue_.front();
    queue_.pop_front();
    return byte;
}

size_t MockConnection::pop_data(std::span<std::byte> out) {
    std::lock_guard lock(mutex_);
    const size_t n = std::min(out.size(), queue_.size());
    std::copy_n(queue_.begin(), n, out.begin());
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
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
    const reader_fields_t fields = reader_fields(*reader);
    *fields.period_ticks = 0;
    chSysLock();
    *fields.armed = false;
    // A reader whose RTOS thread has not started yet finds the period on its
    // first pass; only a running one has a wait to end.
    if (fields.thread != nullptr) chEvtSignalI(fields.thread, 0);
    chSysUnlock();
}

void MockConnection::on_unplug() {
    HybridThread* reader = reader_.load();
    if (reader == nullptr) return;
    *reader_fields(*reader).period_ticks = sleep_until_signalled;
}

void MockConnection::reset() {
    event_.clear_waiters();
    event_.clear();
    woken_.store(false);
}

}  // namespace vorn::mock

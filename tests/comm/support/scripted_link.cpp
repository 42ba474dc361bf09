/*
 * Plays the device end of an in-memory link, with its state under one mutex. Scripted bytes wait
 * in incoming, sorted by time, until read_once_impl finds them due on the endpoint's clock. Bytes
 * the endpoint sends run through decoder in send_impl, are logged as whole requests and go to the
 * responder, whose replies can enter incoming again. Errors set by a test are raised from the
 * matching open, read or write, some once and some until cleared.
 */
#include "comm/support/scripted_link.hpp"

#include <algorithm>

namespace vorn::testing {

ScriptedLink::ScriptedLink(receive_func_t on_receive) : AsyncPacketHandler(std::move(on_receive)) {}

// Called here because the base destructor runs after this class is gone, when virtual calls no
// longer reach its overrides.
ScriptedLink::~ScriptedLink() { disconnect(true); }

void ScriptedLink::schedule(time_point at, bytes_t data) {
    std::lock_guard lock(mutex);
    // Kept in time order; equal times keep their order of arrival.
    const auto pos = std::upper_bound(incoming.begin(), incoming.end(), at,
                                      [](time_point t, const timed_bytes_t& b) { return t < b.at; });
    incoming.insert(pos, {at, std::move(data)});
}

void ScriptedLink::push_bytes(std::span<const std::byte> data) {
    // The earliest possible time is due on any clock and sorts before later-timed packets, while
    // successive pushes keep their order.
    schedule(time_point::min(), bytes_t(data.begin(), data.end()));
}

void ScriptedLink::push_packet_at(time_point at, std::span<const std::byte> packet) { schedule(at, frame_of(packet)); }

void ScriptedLink::set_responder(responder_t r) {
    std::lock_guard lock(mutex);
    responder = std::move(r);
}

void ScriptedLink::set_openable(bool value) {
    std::lock_guard lock(mutex);
    openable = value;
}

void ScriptedLink::fail_next_open(std::exception_ptr error) {
    std::lock_guard lock(mutex);
    open_error = std::move(error);
}

void ScriptedLink::fail_reads(std::exception_ptr error) {
    std::lock_guard lock(mutex);
    read_error = std::move(error);
}

void ScriptedLink::vanish_at_next_read(std::exception_ptr error) {
    std::lock_guard lock(mutex);
    vanish_error = std::move(error);
}

void ScriptedLink::fail_writes(std::exception_ptr error) {
    std::lock_guard lock(mutex);
    write_error = std::move(error);
}

// No close is counted here, and disconnect_impl counts none when the link is already shut, so
// closes holds just those that found it open.
void ScriptedLink::unplug() {
    std::lock_guard lock(mutex);
    open = false;
}

std::vector<bytes_t> ScriptedLink::requests() const {
    std::lock_guard lock(mutex);
    return written_requests;
}

size_t ScriptedLink::num_requests() const {
    std::lock_guard lock(mutex);
    return written_requests.size();
}

bool ScriptedLink::wait_for_requests(size_t count) const {
    std::unique_lock lock(mutex);
    return request_written.wait_for(lock, std::chrono::seconds(10), [&] { return written_requests.size() >= count; });
}

size_t ScriptedLink::num_opens() const {
    std::lock_guard lock(mutex);
    return opens;
}

size_t ScriptedLink::num_closes() const {
    std::lock_guard lock(mutex);
    return closes;
}

bool ScriptedLink::is_open() const {
    std::lock_guard lock(mutex);
    return open;
}

bool ScriptedLink::is_connected() const { return is_open(); }

bool ScriptedLink::do_read() const { return is_open(); }

bool ScriptedLink::connect_impl() {
    std::lock_guard lock(mutex);
    // exchange clears the error before it is raised, so it fails one open and not the next.
    if (auto error = std::exchange(open_error, nullptr)) std::rethrow_exception(error);
    if (!openable) return false;
    open = true;
    ++opens;
    return true;
}

void ScriptedLink::disconnect_impl() {
    std::lock_guard lock(mutex);
    if (open) ++closes;
    open = false;
}

bool ScriptedLink::read_once_impl(bytes_t& buffer) {
    const time_point now = time_now();
    std::lock_guard lock(mutex);
    if (read_error) std::rethrow_exception(read_error);
    if (auto error = std::exchange(vanish_error, nullptr)) {
        open = false;
        std::rethrow_exception(error);
    }
    // Time order lets the loop stop at the first chunk not yet due: with chunks at 5, 9 and 12 and
    // now at 9, two are delivered.
    while (!incoming.empty() && incoming.front().at <= now) {
        buffer.insert(buffer.end(), incoming.front().data.begin(), incoming.front().data.end());
        incoming.pop_front();
    }
    return !buffer.empty();
}

void ScriptedLink::send_impl(const std::byte* data, size_t size) {
    std::vector<bytes_t> whole;
    responder_t respond;
    {
        std::lock_guard lock(mutex);
        // Raised before decoding, so a failed write leaves no request in the log.
        if (write_error) std::rethrow_exception(write_error);
        for (size_t i = 0; i < size; ++i)
            decoder->process_byte(data[i]);
        whole = std::exchange(decoder->packets, {});
        written_requests.insert(written_requests.end(), whole.begin(), whole.end());
        respond = responder;
    }
    // The mutex is free from here on: a responder that calls push_bytes locks it again, and one
    // thread cannot take a std::mutex twice.
    if (!whole.empty()) request_written.notify_all();
    if (respond)
        for (const auto& request : whole)
            respond(*this, request);
}

}  // namespace vorn::testing

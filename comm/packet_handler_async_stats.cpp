// The endpoint's packet statistics and its verbosity.

#include <map>

#include "comm/packet_handler_async.hpp"

namespace vorn {
namespace {

using std::chrono::duration_cast;

// Copies the counts into an ordered map, so the printed lines come out by ascending id. The result
// owns its entries, so a loop may run over it after the temporary passed in is gone.
template <class Map>
std::map<int, typename Map::mapped_type> sorted(const Map& m) {
    return {m.begin(), m.end()};
}

}  // namespace

// --- Statistics ----------------------------------------------------------------------------

AsyncPacketHandler::counts_t AsyncPacketHandler::sent_stats() const {
    // The sending side's counts have their own mutex. The copy is made before the lock is
    // released, so callers work on a snapshot.
    std::lock_guard lock(send_mutex);
    return sent_counts;
}

AsyncPacketHandler::counts_t AsyncPacketHandler::received_stats() const {
    // Received, dropped and malformed counts and the receive rates share this one mutex.
    std::lock_guard lock(rx_queue_mutex);
    return received_counts;
}

AsyncPacketHandler::counts_t AsyncPacketHandler::dropped_stats() const {
    std::lock_guard lock(rx_queue_mutex);
    return dropped_counts;
}

AsyncPacketHandler::counts_t AsyncPacketHandler::malformed_stats() const {
    std::lock_guard lock(rx_queue_mutex);
    return malformed_counts;
}

// Reading and then clearing takes the lock twice: a packet counted between the two calls is lost
// from both.
void AsyncPacketHandler::clear_sent_stats() {
    std::lock_guard lock(send_mutex);
    sent_counts.clear();
}

void AsyncPacketHandler::clear_received_stats() {
    std::lock_guard lock(rx_queue_mutex);
    received_counts.clear();
}

void AsyncPacketHandler::clear_dropped_stats() {
    std::lock_guard lock(rx_queue_mutex);
    dropped_counts.clear();
}

void AsyncPacketHandler::clear_malformed_stats() {
    std::lock_guard lock(rx_queue_mutex);
    malformed_counts.clear();
}

void AsyncPacketHandler::print_received_stats() const {
    app_utils::BlockIndent(app_utils::make_string("Received stats @", time_since_start()), false);
    for (const auto& [id, count] : sorted(received_stats()))
        app_utils::BlockIndent(app_utils::make_string(reply_id_to_str(id), count), false);
}

void AsyncPacketHandler::print_sent_stats() const {
    app_utils::BlockIndent(app_utils::make_string("Sent stats @", time_since_start()), false);
    for (const auto& [id, count] : sorted(sent_stats()))
        app_utils::BlockIndent(app_utils::make_string(reply_id_to_str(id), count), false);
}

void AsyncPacketHandler::print_comm_stats() const {
    // Three snapshots, each taken under its own lock and released before printing. Traffic in
    // between can make the columns differ slightly.
    const auto sent = sorted(sent_stats());
    const auto received = sorted(received_stats());
    const auto dropped = sorted(dropped_stats());
    app_utils::BlockIndent(app_utils::make_string("tx/rx stats @", time_since_start()), false);
    for (const auto& [id, count] : sent) {
        // An id sent 3 times and received twice prints "3 / 2"; one without a reply prints 0 on
        // the right.
        const auto it = received.find(id);
        app_utils::BlockIndent(
            app_utils::make_string(reply_id_to_str(id), count, "/", it == received.end() ? size_t{0} : it->second),
            false);
    }
    // Ids that arrived without being sent would be missing from the loop above.
    for (const auto& [id, count] : received)
        if (!sent.contains(id))
            app_utils::BlockIndent(app_utils::make_string(reply_id_to_str(id), size_t{0}, "/", count), false);
    for (const auto& [id, count] : dropped)
        app_utils::BlockIndent(app_utils::make_string(reply_id_to_str(id), "dropped", count), false);
}

// Reading and resetting happen under one lock, so no bytes fall between two readings.
float AsyncPacketHandler::receive_rate_read_reset(int reply_id) {
    std::lock_guard lock(rx_queue_mutex);
    // An id without a record gets one here.
    auto& record = receive_rates[reply_id];
    const auto now = time_now();
    const auto elapsed = duration_cast<milliseconds>(now - record.last_reset).count();
    // A clock set back behind the last reset also ends here, leaving the record untouched.
    if (elapsed <= 0) return 0.0f;  // below one millisecond: the bytes count toward the next reading
    // Bytes per second: 500 bytes in 250 ms give 2000.
    const float rate = static_cast<float>(record.bytes) * 1000.0f / static_cast<float>(elapsed);
    record.bytes = 0;
    record.last_reset = now;
    return rate;
}

// --- Verbosity -----------------------------------------------------------------------------

void AsyncPacketHandler::set_verbose(bool on) { verbosity_bits.store(on ? verbosity_t{}.set().to_ullong() : 0); }

AsyncPacketHandler::verbosity_t AsyncPacketHandler::levels_of(uint64_t bits) {
    verbosity_t levels;
    // Bits that belong to no enumerator are left out.
    for (const auto level : Enumatic<AsyncPacketHandlerVerbosityLevel>::enum_values)
        if (bits & verbosity_t{level}.to_ullong()) levels.set(level);
    return levels;
}

AsyncPacketHandler::verbosity_ref_t& AsyncPacketHandler::verbosity_ref_t::set(level_t level, bool on) {
    const uint64_t bit = verbosity_t{level}.to_ullong();
    if (on) {
        // Atomic read-modify-write, so threads switching different levels do not undo each other's
        // change.
        bits.fetch_or(bit);
    } else {
        bits.fetch_and(~bit);
    }
    return *this;
}

bool AsyncPacketHandler::get_verbose() const {
    // Loaded once, so both tests below judge the same value.
    const uint64_t bits = verbosity_bits.load();
    if (bits == 0) return false;
    // On the main thread any set level is enough; other threads need the background bit.
    if (is_on_main_thread()) return true;
    return (bits & verbosity_t{AsyncPacketHandlerVerbosityLevel::BACKGROUND_THREAD}.to_ullong()) != 0;
}

}  // namespace vorn

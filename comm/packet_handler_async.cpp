#include "comm/packet_handler_async.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "app_utils/exception.hpp"
#include "app_utils/scope_exit.hpp"
#include "comm/interruption.hpp"
#include "comm/packet_handler_async_impl.hpp"

namespace vorn {
namespace {

using std::chrono::duration_cast;

}  // namespace

// The devices' part of a wait's expiry (see the top of the header), judged by the reader at
// every pass, in phases: each ends once every device has moved on by more than the
// time-out since the phase began. A device seen lagging the endpoint's clock during a
// phase may have sent a message late, which the devices after it take in only in the
// next phase; once all kept pace, or after one phase per hop, the devices have let the
// time-out pass. A device whose count of runs moved on was started afresh (a reset, a
// reboot): what it was asked before is lost with its run, and the wait counts its
// time-out again from where the new run began, endpoint's clock included. Such a device lags while its firmware
// starts, and nothing it sends late answers what came before its reset: its lag gives the
// wait no further phase. Guarded by rx_queue_mutex.
class AsyncPacketHandler::device_expiry_t {
public:
    using reading_t = DeviceClocksInterface::reading_t;
    using nanoseconds = std::chrono::nanoseconds;

    // `last_pass_before`: the number of the last pass reading that may have been taken
    // before `at_start`.
    device_expiry_t(reading_t at_start, uint64_t last_pass_before, time_point start, milliseconds span, unsigned hops)
        : reading(std::move(at_start)),
          first_pass(last_pass_before + 1),
          began(start),
          waited_from(start),
          expiry(saturating_deadline(start, span)),
          span_ms(span),
          span(to_nanoseconds(span)),
          tolerance(this->span / 10),
          phases_left(std::max(hops, 1u)) {}

    // A reader pass: its stamp, and the devices' reading at its start with its number. A
    // reading that may be older than the wait's own would look like clocks gone back:
    // the passes that began it before the wait read the devices are left out.
    void on_pass(time_point stamp, const reading_t& latest, uint64_t number) {
        if (let_pass || number < first_pass) return;
        if (const auto since = note_restarts(latest)) {
            // The time-out counts again from the fresh start, which this pass may see
            // some time after it: the phase began where the device's new run did, on
            // every clock, and not before the wait.
            const nanoseconds waited = std::max(duration_cast<nanoseconds>(stamp - waited_from), nanoseconds{0});
            const nanoseconds back = std::clamp(*since, nanoseconds{0}, waited);
            reading = latest_back(latest, back);
            began = stamp - duration_cast<time_point::duration>(back);
            expiry = saturating_deadline(began, span_ms);
            lagged = false;
            return;
        }
        const bool clock_passed = expiry < stamp;
        const nanoseconds least = DeviceClocksInterface::least_progress(reading, latest);
        if (least == nanoseconds::max()) {  // no device that runs now ran then
            let_pass = clock_passed;
            return;
        }
        if (least_but_restarted(latest) < (stamp - began) - tolerance) lagged = true;
        if (!clock_passed || least <= span) return;
        if (!lagged || --phases_left == 0) {
            let_pass = true;
            return;
        }
        reading = latest;
        began = stamp;
        lagged = false;
    }
    bool passed() const { return let_pass; }

private:
    // A span too long for nanoseconds is one the devices never get past.
    static nanoseconds to_nanoseconds(milliseconds span) {
        if (span >= duration_cast<milliseconds>(nanoseconds::max())) return nanoseconds::max();
        return duration_cast<nanoseconds>(span);
    }

    // Whether a device of the phase's reading started afresh since: its count of runs
    // moved on (its clock need not go back: a member started afresh takes up its set-up's
    // time). Such devices are kept in `restarted`; gives, when there are, how long ago on
    // its own clock the latest of them started.
    std::optional<nanoseconds> note_restarts(const reading_t& latest) {
        std::optional<nanoseconds> since;
        for (const auto& before : reading)
            for (const auto& now : latest)
                if (now.device == before.device && now.run != before.run) {
                    if (std::find(restarted.begin(), restarted.end(), now.device) == restarted.end())
                        restarted.push_back(now.device);
                    const nanoseconds run_for = std::max(now.time - now.run_began, nanoseconds{0});
                    since = since ? std::min(*since, run_for) : run_for;
                }
        return since;
    }

    // `latest` as it stood `back` ago: each clock that far back, but none before where
    // the device's present run began or where the phase's reading saw it in that run.
    reading_t latest_back(const reading_t& latest, nanoseconds back) const {
        reading_t then = latest;
        for (auto& device : then) {
            nanoseconds floor = device.run_began;
            for (const auto& before : reading)
                if (before.device == device.device && before.run == device.run) floor = std::max(floor, before.time);
            device.time = std::max(device.time - back, std::min(floor, device.time));
        }
        return then;
    }

    // The least progress since the phase began of the devices that were not started
    // afresh during the wait.
    nanoseconds least_but_restarted(const reading_t& latest) const {
        if (restarted.empty()) return DeviceClocksInterface::least_progress(reading, latest);
        reading_t kept;
        for (const auto& before : reading)
            if (std::find(restarted.begin(), restarted.end(), before.device) == restarted.end()) kept.push_back(before);
        return DeviceClocksInterface::least_progress(kept, latest);
    }

    reading_t reading;  // at the phase's start
    const uint64_t first_pass;
    time_point began;
    const time_point waited_from;
    time_point expiry;
    const milliseconds span_ms;
    const nanoseconds span;
    const nanoseconds tolerance;
    unsigned phases_left;
    bool lagged = false;  // a device was seen behind the endpoint's clock in this phase
    bool let_pass = false;
    std::vector<const void*> restarted;  // devices started afresh during the wait
};

// --- Construction and time ------------------------------------------------------

AsyncPacketHandler::AsyncPacketHandler(receive_func_t receive) : main_thread_id(std::this_thread::get_id()) {
    if (receive) on_receive = std::make_shared<receive_func_t>(std::move(receive));
    set_time_source(std::make_shared<TimeSource>());
}

AsyncPacketHandler::~AsyncPacketHandler() {
    {
        std::lock_guard lock(handles_mutex);
        on_receive.reset();
    }
    reset_polling();
    if (has_auto_connect_thread()) set_auto_connect(false, default_auto_connect_period);
    // A derived class stops the reader in its own destructor; should it not
    // have, the reader must at least not keep this object's members alive.
    if (has_background_thread()) stop_background_thread();
}

void AsyncPacketHandler::set_time_source(std::shared_ptr<const TimeSourceInterface> source) {
    {
        std::lock_guard lock(handles_mutex);
        time_source = std::move(source);
    }
    time_line.restart();
    const auto now = time_now();
    time_start_ns.store(now.time_since_epoch().count());
    // Every time kept from the old clock restarts on the new one: a simulated
    // clock may stand far behind the real one.
    {
        std::lock_guard lock(handles_mutex);
        if (run_in_loop_func)
            run_in_loop_func =
                std::make_shared<run_in_loop_t>(run_in_loop_t{run_in_loop_func->f, run_in_loop_func->period, now});
    }
    clock_generation.fetch_add(1);
    std::lock_guard lock(rx_queue_mutex);
    last_loop_time = now;
    for (auto& [id, record] : receive_rates)
        record.last_reset = now;
}

std::shared_ptr<const TimeSourceInterface> AsyncPacketHandler::get_time_source() const {
    if (const auto clocks = get_device_clocks())
        if (auto followed = clocks->host_clock()) return followed;
    return load_handle(time_source);
}

AsyncPacketHandler::time_point AsyncPacketHandler::time_now() const {
    const auto source = get_time_source();
    return time_line.now(*source);
}

bool AsyncPacketHandler::on_real_clock() const {
    const auto source = get_time_source();
    // The exact type: a clock derived from the real one may keep time of its own.
    return typeid(*source) == typeid(TimeSource);
}

AsyncPacketHandler::microseconds AsyncPacketHandler::time_since_start() const {
    const time_point start{std::chrono::nanoseconds(time_start_ns.load())};
    return duration_cast<microseconds>(time_now() - start);
}

void AsyncPacketHandler::reset_time_start() { time_start_ns.store(time_now().time_since_epoch().count()); }

void AsyncPacketHandler::set_device_clocks(std::shared_ptr<const DeviceClocksInterface> clocks) {
    std::lock_guard lock(handles_mutex);
    device_clocks = std::move(clocks);
}

std::shared_ptr<const DeviceClocksInterface> AsyncPacketHandler::get_device_clocks() const {
    return load_handle(device_clocks);
}

bool AsyncPacketHandler::devices_taken_down() const {
    const auto clocks = get_device_clocks();
    return clocks && clocks->taken_down();
}

// --- Connection -------------------------------------------------------------------

bool AsyncPacketHandler::connect() {
    VORN_LOG();
    auto lock = get_connect_lock(false);
    close_link_if_lost();
    if (!connect_impl()) return false;
    if (auto f = load_handle(on_connect)) (*f)();
    if (is_connected() && has_polling()) start_polling_thread();
    {
        std::lock_guard error_lock(background_exception_mutex);
        background_exception = nullptr;
    }
    start_background_thread_if_needed(true);
    if (!has_background_thread()) APP_THROW(app_utils::Exception, "background thread not started");
    return true;
}

void AsyncPacketHandler::disconnect(bool stop_auto_connect) {
    VORN_LOG(stop_auto_connect);
    // Auto-connect ends while the reader still runs: an attempt in flight waits for
    // replies that only the reader delivers, and joining it after the reader had
    // stopped would take until the real-time guard.
    if (!auto_connect.load() || stop_auto_connect) set_auto_connect(false, default_auto_connect_period);
    // The link reads as connected until disconnect_impl closes it, and a transfer's pause
    // of polling that ends meanwhile switches polling on again: a polling thread started
    // then would ask with no reader left to answer, and sleep until the real-time guard
    // while disconnect_impl (the hub's removal of polling) waits to join it.
    {
        std::lock_guard lock(polling_mutex);
        ++disconnects_under_way;
    }
    const app_utils::scope_exit disconnected([this] {
        std::lock_guard lock(polling_mutex);
        --disconnects_under_way;
    });
    if (polling_thread_exists.load()) stop_polling_thread();
    stop_background_thread();
    link_lost.store(false);  // the reader that would have closed the link is gone: this closes it
    count_link_gone();
    disconnect_impl();
    if (auto f = load_handle(on_disconnect)) (*f)();
    // A running auto-connect thread waits for the reader to report the link
    // down, but the reader is gone now: tell it directly.
    {
        std::lock_guard lock(auto_connect_mutex);
        auto_connect_cv.notify_all();
    }
    // Waiters see the lost link at their next look.
    std::lock_guard lock(rx_queue_mutex);
    rx_queue_cv.notify_all();
}

std::unique_lock<std::recursive_mutex> AsyncPacketHandler::get_connect_lock(bool try_only) {
    if (try_only) return std::unique_lock(connect_mutex, std::try_to_lock);
    return std::unique_lock(connect_mutex);
}

void AsyncPacketHandler::setOnConnect(std::function<void()> f) {
    std::lock_guard lock(handles_mutex);
    on_connect = f ? std::make_shared<std::function<void()>>(std::move(f)) : nullptr;
}

void AsyncPacketHandler::setOnDisconnect(std::function<void()> f) {
    std::lock_guard lock(handles_mutex);
    on_disconnect = f ? std::make_shared<std::function<void()>>(std::move(f)) : nullptr;
}

void AsyncPacketHandler::setOnReceive(receive_func_t f) {
    std::lock_guard lock(handles_mutex);
    on_receive = f ? std::make_shared<receive_func_t>(std::move(f)) : nullptr;
}

// --- Sending --------------------------------------------------------------------------

int AsyncPacketHandler::derive_reply_id(packet_view_t packet, const int* reply_id) const {
    if (reply_id) return *reply_id;
    return to_reply_identifier(packet, false);
}

uint64_t AsyncPacketHandler::take_ticket(reply_slot_t& slot) {
    slot.line.push_back(++next_ticket);
    return next_ticket;
}

void AsyncPacketHandler::drop_stale_packets(reply_slot_t& slot, int reply_id) {
    // Callers already in line will take the oldest packets that were routed to
    // them; everything else queued under the identifier (orphans, late replies
    // of expired requests, replies nobody waits for any more) would be taken
    // for the reply of the request about to go out.
    size_t claimable = slot.line.size();
    size_t dropped = 0;
    std::deque<queued_packet_t> kept;
    for (auto& packet : slot.queue) {
        if (!packet.orphan && claimable > 0) {
            --claimable;
            kept.push_back(std::move(packet));
        } else {
            ++dropped;
        }
    }
    slot.queue = std::move(kept);
    if (dropped != 0) dropped_counts[reply_id] += dropped;
}

int AsyncPacketHandler::send_bytes(packet_view_t packet, const int* reply_id) {
    return send_bytes_impl(packet, reply_id ? std::span<const int>(reply_id, 1) : std::span<const int>(), {});
}

int AsyncPacketHandler::send_bytes_impl(packet_view_t packet, std::span<const int> reply_ids,
                                        std::span<announcement_t> announcements) {
    validate_message_pre_send(packet);
    process_background_thread_exception();

    std::exception_ptr failure;
    bool framed = true;
    bool lost = false;
    int id;
    uint64_t sent = 0;
    {
        std::lock_guard send_lock(send_mutex);
        // The link the bytes go to: a failure says nothing of one that came up after it.
        const uint64_t link = link_generation.load();
        packet_view_t view = packet;
        id = to_reply_identifier(view, false);
        if (!reply_ids.empty()) {
            // Numbered before the bytes go out: whatever the reader reads from now on
            // may answer it, nothing read before.
            sent = ++send_sequence;
            std::lock_guard lock(rx_queue_mutex);
            for (size_t i = 0; i < reply_ids.size(); ++i) {
                auto& slot = reply_slots[reply_ids[i]];
                if (!announcements.empty()) {
                    drop_stale_packets(slot, reply_ids[i]);
                    announcements[i].ticket = take_ticket(slot);
                    announcements[i].sent = sent;
                    announcements[i].link = link_generation.load();
                }
                slot.expected.push_back(sent);
            }
        }
        ++sent_counts[id];
        if (packet.size() == 2)
            VORN_LOG(" sending message with id", reply_id_to_str(id), reply_id_to_str(std::to_integer<int>(packet[0])),
                     std::to_integer<int>(packet[1]));
        else
            VORN_LOG(" sending message with id", " ", reply_id_to_str(id), " ", "(", packet.size(), " ", "B)");
        try {
            framed = send_packet(packet.data(), packet.size());
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure && !on_endpoint_thread()) lost = mark_link_lost(link);
        if ((failure || !framed) && !reply_ids.empty()) {
            // Nothing went out: take the announcements back.
            std::lock_guard lock(rx_queue_mutex);
            for (size_t i = 0; i < reply_ids.size(); ++i) {
                auto& slot = reply_slots[reply_ids[i]];
                if (const auto it = std::find(slot.expected.begin(), slot.expected.end(), sent);
                    it != slot.expected.end())
                    slot.expected.erase(it);
                if (!announcements.empty()) std::erase(slot.line, announcements[i].ticket);
            }
        }
    }
    if (!framed)
        APP_THROW(app_utils::Exception, "a packet of", packet.size(), "bytes cannot be framed: a frame carries 1 to",
                  frame::long_max_payload, "bytes");
    if (failure) handle_failed_write(failure, lost);
    return reply_ids.empty() ? id : reply_ids.front();
}

bool AsyncPacketHandler::send_packet(const std::byte* data, size_t size) {
    // A link write is a system call on a real port: one per frame instead of
    // three takes microseconds off every round trip.
    thread_local bytes_t frame;
    return send_packet_in_one_write(data, size, frame);
}

bool AsyncPacketHandler::mark_link_lost(uint64_t link) {
    // Under the send lock, before any later write: a device that rebooted may take bytes
    // again at once on the same open port, and a verdict that came only after another
    // thread's exchange went through would take down a link that a connect had meanwhile
    // found working (or brought back), with nobody left to bring it back. Marked lost
    // here, the link is closed before anything else is asked on it, and a connect starts
    // anew. A link that went down since the write (link_mutex orders the count against
    // the close) is not this write's to judge.
    std::lock_guard lock(link_mutex);
    if (link_generation.load() != link || !is_connected()) return false;
    request_polling_stop();
    links_broken_count.fetch_add(1);
    link_lost.store(true);
    return true;
}

void AsyncPacketHandler::handle_failed_write(std::exception_ptr error, bool lost) {
    // The write failed: the sender learns it here. A caller's thread that found
    // the link lost (mark_link_lost) also takes it down; the endpoint's own
    // threads cannot stop themselves, and the reader drops the link on its own
    // error path.
    if (lost) {
        try {
            drop_broken_link();
        } catch (const std::exception& e) {
            VORN_LOG("dropping the link after a failed write failed too:", e.what());
        }
    }
    std::rethrow_exception(error);
}

void AsyncPacketHandler::drop_broken_link() {
    // A loose cable is the same fault whichever thread meets it first: the link
    // goes down as when the reader finds it broken, and what was switched on
    // (auto-connect, the run-in-loop function, polling) stays for its return.
    // Only the user's disconnect switches those off. Marked lost already: a
    // close that came first (a connect's) leaves nothing to close here.
    VORN_LOG();
    if (auto lock = get_connect_lock(true); lock.owns_lock()) {
        close_link_if_lost();
        // The reader runs the run-in-loop function again once the link is back,
        // and tells auto-connect meanwhile that the link is down.
        start_background_thread_if_needed(false);
    }
    // Otherwise the holder of the connect lock (a connect, a scan) decides first,
    // and the reader closes the link once the lock is free.
    {
        std::lock_guard lock(auto_connect_mutex);
        auto_connect_cv.notify_all();
    }
    std::lock_guard lock(rx_queue_mutex);
    rx_queue_cv.notify_all();
}

AsyncPacketHandler::bytes_t AsyncPacketHandler::send_bytes_wait_reply(packet_view_t packet, const int* reply_id,
                                                                      milliseconds t) {
    const int id = derive_reply_id(packet, reply_id);
    announcement_t announcement;
    send_bytes_impl(packet, std::span<const int>(&id, 1), std::span<announcement_t>(&announcement, 1));
    return wait_for_ticket(id, announcement, t);
}

AsyncPacketHandler::bytes_t AsyncPacketHandler::send_bytes_wait_reply(packet_view_t packet, milliseconds t) {
    return send_bytes_wait_reply(packet, nullptr, t);
}

std::vector<AsyncPacketHandler::bytes_t> AsyncPacketHandler::send_bytes_wait_reply(packet_view_t packet,
                                                                                   const int* reply_id, size_t n,
                                                                                   milliseconds t) {
    const int id = derive_reply_id(packet, reply_id);
    announcement_t announcement;
    send_bytes_impl(packet, std::span<const int>(&id, 1), std::span<announcement_t>(&announcement, 1));
    std::vector<bytes_t> replies;
    replies.reserve(n);
    if (n == 0) {
        // The announcement stays for the reply that will come; only the place
        // in line is given up.
        std::lock_guard lock(rx_queue_mutex);
        std::erase(reply_slots[id].line, announcement.ticket);
        return replies;
    }
    replies.push_back(wait_for_ticket(id, announcement, t));
    while (replies.size() < n)
        replies.push_back(wait_for_reply(id, t));
    return replies;
}

std::vector<AsyncPacketHandler::bytes_t> AsyncPacketHandler::send_bytes_wait_reply(packet_view_t packet, size_t n,
                                                                                   milliseconds t) {
    return send_bytes_wait_reply(packet, nullptr, n, t);
}

void AsyncPacketHandler::send_bytes_wait_reply(packet_view_t packet, const int* reply_id, const collect_func_t& collect,
                                               milliseconds t) {
    const int id = derive_reply_id(packet, reply_id);
    announcement_t announcement;
    send_bytes_impl(packet, std::span<const int>(&id, 1), std::span<announcement_t>(&announcement, 1));
    bytes_t first = wait_for_ticket(id, announcement, t);
    if (first.empty() || collect(std::move(first))) return;
    wait_for_reply(collect, id, t);
}

void AsyncPacketHandler::send_bytes_wait_reply(packet_view_t packet, const collect_func_t& collect, milliseconds t) {
    send_bytes_wait_reply(packet, nullptr, collect, t);
}

AsyncPacketHandler::bytes_t AsyncPacketHandler::send_bytes_wait_any_reply(packet_view_t packet,
                                                                          std::span<const int> reply_ids, int& answered,
                                                                          milliseconds t) {
    if (reply_ids.empty()) throw std::invalid_argument("a reply wait needs at least one reply identifier");
    std::vector<announcement_t> announcements(reply_ids.size());
    send_bytes_impl(packet, reply_ids, announcements);
    size_t index = 0;
    bytes_t reply = wait_for_tickets(reply_ids, announcements, t, index);
    answered = reply_ids[index];
    return reply;
}

// --- Waiting ------------------------------------------------------------------------------

AsyncPacketHandler::bytes_t AsyncPacketHandler::wait_for_reply(int reply_id, milliseconds t) {
    announcement_t announcement;
    {
        std::lock_guard lock(rx_queue_mutex);
        announcement.ticket = take_ticket(reply_slots[reply_id]);
    }
    return wait_for_ticket(reply_id, announcement, t);
}

void AsyncPacketHandler::wait_for_reply(const collect_func_t& collect, int reply_id, milliseconds t) {
    while (true) {
        bytes_t reply = wait_for_reply(reply_id, t);
        if (reply.empty() || collect(std::move(reply))) return;
    }
}

AsyncPacketHandler::bytes_t AsyncPacketHandler::wait_for_ticket(int reply_id, announcement_t announcement,
                                                                milliseconds t) {
    size_t answered = 0;
    return wait_for_tickets(std::span<const int>(&reply_id, 1), std::span<const announcement_t>(&announcement, 1), t,
                            answered);
}

AsyncPacketHandler::bytes_t AsyncPacketHandler::wait_for_tickets(std::span<const int> reply_ids,
                                                                 std::span<const announcement_t> announcements,
                                                                 milliseconds t, size_t& answered_index) {
    const auto clocks = get_device_clocks();
    DeviceClocksInterface::reading_t devices_at_start;
    if (clocks) clocks->read(devices_at_start);
    // Every pass reading begun from here on is taken after the wait's.
    const uint64_t last_pass_before = readings_begun.load();
    const time_point start = time_now();
    const milliseconds span = magnitude(t);
    const time_point expiry = saturating_deadline(start, span);
    device_expiry_t devices(std::move(devices_at_start), last_pass_before, start, span, clocks ? clocks->hops() : 1);
    std::string id_text = reply_id_to_str(reply_ids.front());
    for (const int other : reply_ids.subspan(1))
        id_text = app_utils::make_string(id_text, "or", reply_id_to_str(other));
    VORN_LOG(">>> waiting for reply id", id_text, "up to", span, "at", time_since_start());

    std::vector<reply_slot_t*> slots;
    {
        std::lock_guard lock(rx_queue_mutex);
        for (const int reply_id : reply_ids)
            slots.push_back(&reply_slots[reply_id]);  // slots are never erased, so the addresses stay valid
        if (clocks) device_waits.push_back(&devices);
    }
    bool answered = false;
    // Leaving the lines, whichever way the wait ends, lets the next callers in. A wait
    // that ends without its reply (expired, interrupted, the link lost) no longer
    // expects it; waits that announced nothing take nothing back. A reply under one
    // identifier ends the expectation under the others too.
    const app_utils::scope_exit leave_line([&] {
        std::lock_guard lock(rx_queue_mutex);
        std::erase(device_waits, &devices);
        for (size_t i = 0; i < slots.size(); ++i) {
            reply_slot_t& slot = *slots[i];
            const announcement_t& announcement = announcements[i];
            const bool was_front = !slot.line.empty() && slot.line.front() == announcement.ticket;
            std::erase(slot.line, announcement.ticket);
            if (announcement.sent != 0 && !(answered && i == answered_index)) {
                const auto it = std::find(slot.expected.begin(), slot.expected.end(), announcement.sent);
                if (it != slot.expected.end()) slot.expected.erase(it);
            }
            if (was_front && !slot.queue.empty()) rx_queue_cv.notify_all();
        }
    });

    bytes_t result;
    bool expired = false;  // the wait's time passed without its reply
    auto take_reply = [&](size_t i) -> bool {
        reply_slot_t& slot = *slots[i];
        const announcement_t& announcement = announcements[i];
        while (!slot.queue.empty() && slot.line.front() == announcement.ticket) {
            queued_packet_t& front = slot.queue.front();
            if (front.arrival < announcement.sent) {
                // Read before this request went out: it answers an older one.
                slot.queue.pop_front();
                ++dropped_counts[reply_ids[i]];
                continue;
            }
            result = std::move(front.bytes);
            slot.queue.pop_front();
            answered = true;
            answered_index = i;
            return true;
        }
        return false;
    };
    // A request sent on a link taken down since went with it, however soon a link is up
    // again: a reply read on the new one answers a request sent there.
    const bool asked = !announcements.empty() && announcements.front().sent != 0;
    const uint64_t asked_on = asked ? announcements.front().link : 0;
    auto done = [&]() -> bool {
        if (asked && link_generation.load() != asked_on)
            APP_THROW(app_utils::Exception, "connection was lost while waiting for", id_text);
        for (size_t i = 0; i < slots.size(); ++i)
            if (take_reply(i)) return true;
        check_link_for(id_text);
        expired = t == t.zero() ? last_loop_time > start : clocks ? devices.passed() : expiry < last_loop_time;
        return expired;
    };
    if (!wait_for_reply(done, span)) {
        std::string text =
            app_utils::make_string("failed real-time timeout waiting for", id_text, "at", time_since_start());
        if (const std::string reason = clocks ? clocks->stall_reason() : std::string(); !reason.empty())
            text = app_utils::make_string(text, ":", reason);
        app_utils::BlockIndent(app_utils::make_string("<<<", text), false);
        APP_THROW(app_utils::Exception, text);
    }
    if (expired) {
        // Written, logged and thrown once the reply queues' lock is given back: the text reads
        // the clock, and the exception takes a backtrace, which on a busy machine can take
        // milliseconds that the reader and every other wait would spend waiting for that lock.
        const std::string text = app_utils::make_string(t > t.zero() ? "timed out waiting for" : "    stop waiting for",
                                                        id_text, "after", span, "at", time_since_start());
        VORN_LOG("<<<", text);
        if (t > t.zero()) APP_THROW(TimeoutException, text);
    } else {
        const packet_view_t shown = result.size() < 2
                                        ? packet_view_t{}
                                        : packet_view_t(result).subspan(1, std::min<size_t>(4, result.size() - 1));
        VORN_LOG("<<<     done waiting for", id_text, "    in", duration_cast<microseconds>(time_now() - start), "at",
                 time_since_start(), "- received", result.size(), "bytes:", shown);
    }
    return result;
}

bool AsyncPacketHandler::wait_for_reply(const std::function<bool()>& done, milliseconds t) {
    using steady = std::chrono::steady_clock;
    // The longest single sleep: a saturated deadline is never handed to the condition
    // variable, whose conversions would overflow.
    constexpr auto longest_sleep = std::chrono::hours(1);
    const bool interruptible = has_interruption_check();
    const auto deadline = saturating_deadline(steady::now(), std::max(t, real_time_guard));
    auto next_check = steady::now() + interruption_slice;
    std::unique_lock lock(rx_queue_mutex);
    ++reply_waiters;
    const app_utils::scope_exit count_out([&] { --reply_waiters; });
    while (!done()) {
        const auto now = steady::now();
        if (now >= deadline) return done();
        if (interruptible && now >= next_check) {
            // Run without the lock: the check may take other locks (an interpreter's).
            lock.unlock();
            check_interruption();
            lock.lock();
            next_check = steady::now() + interruption_slice;
            continue;
        }
        auto wake = deadline - now > longest_sleep ? now + longest_sleep : deadline;
        if (interruptible) wake = std::min(wake, next_check);
        rx_queue_cv.wait_until(lock, wake);
    }
    return true;
}

bool AsyncPacketHandler::wait_for_stream(const std::function<bool()>& done, int reply_id, uint64_t asked_on,
                                         milliseconds t) {
    const std::string id_text = reply_id_to_str(reply_id);
    return wait_for_reply(
        [&] {
            if (done()) return true;
            // A disconnect and a connect may both come between two looks of this wait: the
            // stream of the old link ended with it, and the new one brings none of it.
            if (link_generation.load() != asked_on)
                APP_THROW(app_utils::Exception, "connection was lost while waiting for", id_text);
            check_link_for(id_text);
            return false;
        },
        t);
}

void AsyncPacketHandler::check_link_for(const std::string& id_text) const {
    if (!do_read() || link_lost.load())
        APP_THROW(app_utils::Exception, "connection was lost while waiting for", id_text);
}

size_t AsyncPacketHandler::num_reply_waiters() const {
    std::lock_guard lock(rx_queue_mutex);
    return reply_waiters;
}

bool AsyncPacketHandler::pop_received_queue(int reply_id, bytes_t& out) {
    std::lock_guard lock(rx_queue_mutex);
    const auto it = reply_slots.find(reply_id);
    if (it == reply_slots.end() || it->second.queue.empty()) return false;
    out = std::move(it->second.queue.front().bytes);
    it->second.queue.pop_front();
    return true;
}

size_t AsyncPacketHandler::received_queue_size(int reply_id) const {
    std::lock_guard lock(rx_queue_mutex);
    const auto it = reply_slots.find(reply_id);
    return it == reply_slots.end() ? 0 : it->second.queue.size();
}

size_t AsyncPacketHandler::received_queues_size() const {
    std::lock_guard lock(rx_queue_mutex);
    size_t total = 0;
    for (const auto& [id, slot] : reply_slots)
        total += slot.queue.size();
    return total;
}

void AsyncPacketHandler::clear_received_queue(int reply_id) {
    std::lock_guard lock(rx_queue_mutex);
    if (const auto it = reply_slots.find(reply_id); it != reply_slots.end()) it->second.queue.clear();
}

void AsyncPacketHandler::clear_received_queues() {
    std::lock_guard lock(rx_queue_mutex);
    for (auto& [id, slot] : reply_slots)
        slot.queue.clear();
}

void AsyncPacketHandler::set_max_queue_size(size_t packets) {
    std::lock_guard lock(rx_queue_mutex);
    max_queue_size = std::max<size_t>(packets, 1);
}

size_t AsyncPacketHandler::get_max_queue_size() const {
    std::lock_guard lock(rx_queue_mutex);
    return max_queue_size;
}

// --- Receiving ---------------------------------------------------------------------------

void AsyncPacketHandler::queue_packet(reply_slot_t& slot, int reply_id, packet_view_t packet, bool orphan,
                                      uint64_t arrival) {
    if (slot.queue.size() >= max_queue_size) {
        slot.queue.pop_front();
        ++dropped_counts[reply_id];
    }
    slot.queue.push_back({bytes_t(packet.begin(), packet.end()), orphan, arrival});
    rx_queue_cv.notify_all();
}

void AsyncPacketHandler::process_impl(const std::byte* data, size_t size) {
    const packet_view_t whole(data, size);
    packet_view_t packet = whole;
    const int id = to_reply_identifier(packet, true);
    // Bytes fed outside a read (a test feeding the decoder) count as read now.
    const uint64_t arrival = rx_in_read ? rx_arrival : send_sequence.load();
    VORN_LOG("receiving", reply_id_to_str(id), "@", time_since_start());
    {
        std::lock_guard lock(rx_queue_mutex);
        ++received_counts[id];
        receive_rates[id].bytes += size;
        auto& slot = reply_slots[id];
        // Only a request that went out before the packet was read can expect it.
        if (!slot.expected.empty() && arrival >= slot.expected.front()) {
            slot.expected.pop_front();
            queue_packet(slot, id, packet, false, arrival);
            return;
        }
    }
    if (offer_to_receive_callback(id, whole, packet)) return;
    VORN_LOG("---------- orphaned packet:", reply_id_to_str(id), packet);
    std::lock_guard lock(rx_queue_mutex);
    queue_packet(reply_slots[id], id, packet, true, arrival);
}

bool AsyncPacketHandler::offer_to_receive_callback(int reply_id, packet_view_t whole, packet_view_t stripped) {
    const auto f = load_handle(on_receive);
    if (!f) return false;
    try {
        return (*f)(whole);
    } catch (const std::exception& e) {
        // A packet its consumer cannot read (a body cut short, a malformed record)
        // is one bad packet, not a broken link: it goes, the link and every other
        // consumer stay.
        VORN_LOG("---------- malformed packet dropped:", reply_id_to_str(reply_id), stripped, e.what());
        std::lock_guard lock(rx_queue_mutex);
        ++malformed_counts[reply_id];
        return true;
    }
}

void AsyncPacketHandler::process_background_thread_exception() {
    std::exception_ptr error;
    {
        std::lock_guard lock(background_exception_mutex);
        error = std::exchange(background_exception, nullptr);
    }
    if (error) std::rethrow_exception(error);
}

int AsyncPacketHandler::to_reply_identifier(packet_view_t& packet, bool /*consume*/) const {
    if (packet.empty()) APP_THROW(app_utils::Exception);
    return std::to_integer<int>(packet[0]);
}

std::string AsyncPacketHandler::packet_id_to_str(uint8_t packet_id) const { return std::to_string(packet_id); }

std::string AsyncPacketHandler::source_id_to_str(uint8_t source_id) const { return std::to_string(source_id); }

std::string AsyncPacketHandler::reply_id_to_str(int reply_id) const {
    std::string text;
    if (const int outer = (reply_id >> 16) & 0xFF; outer != 0)
        text += packet_id_to_str(static_cast<uint8_t>(extract_packet_id(outer)));
    text += packet_id_to_str(static_cast<uint8_t>(extract_packet_id(reply_id)));
    if (const int source = extract_source_id(reply_id) & 0xFF; source != 0)
        text += "[" + source_id_to_str(static_cast<uint8_t>(source)) + "]";
    return text;
}

// --- Reader thread -----------------------------------------------------------------------

bool AsyncPacketHandler::on_endpoint_thread() const {
    const auto self = std::this_thread::get_id();
    return self == background_thread_id.load() || self == polling_thread_id.load() ||
           self == auto_connect_thread_id.load();
}

void AsyncPacketHandler::start_background_thread(bool wait) {
    VORN_LOG();
    {
        std::lock_guard lock(background_thread_mutex);
        if (background_thread)
            APP_THROW(app_utils::Exception, "requested background thread start while it's already running");
        launch_background_thread();
    }
    if (wait) wait_background_thread(1);
}

void AsyncPacketHandler::launch_background_thread() {
    background_running.store(true);
    link_lost.store(false);
    rx_tick_mark = time_now();
    woken_without_bytes = false;
    background_thread = std::make_unique<std::jthread>([this] { background_loop(); });
    background_thread_exists.store(true);
}

bool AsyncPacketHandler::stop_background_thread() {
    VORN_LOG();
    const bool was_running = background_running.exchange(false);
    if (std::this_thread::get_id() == background_thread_id.load())
        APP_THROW(app_utils::Exception, "this should not be called from the thread it's trying to stop");
    // Held while joining: no second reader may start before this one is gone.
    std::lock_guard lock(background_thread_mutex);
    if (!background_thread) return was_running;
    // Again under the lock: a reader started by another thread since the flag
    // went down above (start_background_thread_if_needed replaces one that
    // reads as ended) would otherwise loop on, and the join would never end.
    background_running.store(false);
    get_time_source()->notify_waiting_threads();
    auto thread = std::move(background_thread);
    background_thread_exists.store(false);
    thread->request_stop();
    thread->join();
    return was_running;
}

void AsyncPacketHandler::start_background_thread_if_needed(bool wait) {
    if (std::this_thread::get_id() == background_thread_id.load()) return;  // the reader runs: it is the caller
    {
        std::lock_guard lock(background_thread_mutex);
        if (background_thread && !background_running.load()) {
            // The loop ended after an error with nothing left to do.
            background_thread->join();
            background_thread.reset();
            background_thread_exists.store(false);
        }
        if (background_thread || !needs_background_thread()) return;
        VORN_LOG("starting the background thread");
        launch_background_thread();
    }
    if (wait) wait_background_thread(1);
}

void AsyncPacketHandler::stop_background_thread_if_not_needed() {
    if (has_background_thread() && !needs_background_thread()) stop_background_thread();
}

bool AsyncPacketHandler::has_background_thread() const { return background_thread_exists.load(); }

bool AsyncPacketHandler::needs_background_thread() const { return has_run_in_loop_func() || do_read(); }

void AsyncPacketHandler::wait_background_thread(size_t passes) {
    size_t in_use = 0;
    if (!background_check_downcounter.compare_exchange_strong(in_use, passes))
        APP_THROW(app_utils::Exception, "background check downcounter in use:", in_use);
    const auto source = get_time_source();
    while (background_check_downcounter.load() != 0) {
        if (!background_running.load()) {
            // No reader loop to count the passes: waiting would never end.
            background_check_downcounter.store(0);
            return;
        }
        source->sleep_for(idle_step);
    }
}

bool AsyncPacketHandler::read_once() {
    thread_local bytes_t buffer;
    buffer.clear();
    read_once_impl(buffer);
    if (buffer.empty()) return false;
    // Stamped after the read: a request numbered before this can be answered by
    // these bytes, one numbered after cannot.
    rx_arrival = send_sequence.load();
    rx_in_read = true;
    const app_utils::scope_exit read_done([this] { rx_in_read = false; });
    // Every byte read reaches the decoder, even after one of the packets made
    // a consumer throw; the first error is raised once all are in.
    std::exception_ptr first_error;
    for (const std::byte b : buffer) {
        try {
            process_byte(b);
        } catch (...) {
            if (!first_error) first_error = std::current_exception();
        }
    }
    // A frame start that the bytes read so far leave incomplete holds back what
    // follows it; when a complete valid frame follows, the start was noise.
    try {
        while (skip_to_complete_frame()) {
        }
    } catch (...) {
        if (!first_error) first_error = std::current_exception();
    }
    if (first_error) std::rethrow_exception(first_error);
    return true;
}

void AsyncPacketHandler::background_loop() {
    background_thread_id.store(std::this_thread::get_id());
    VORN_LOG("start");
    while (background_running.load()) {
        std::exception_ptr error;
        try {
            background_pass();
            std::lock_guard lock(rx_queue_mutex);
            // Every waiter judges its expiry against the pass's stamp.
            if (reply_waiters != 0) rx_queue_cv.notify_all();
        } catch (...) {
            error = std::current_exception();
        }
        // Outside the handler: the error object's last reference must not stay with
        // this thread while a caller raises it.
        if (error) handle_background_exception(std::move(error));
        size_t passes = background_check_downcounter.load();
        while (passes != 0 && !background_check_downcounter.compare_exchange_weak(passes, passes - 1)) {
        }
    }
    VORN_LOG("exit");
    background_thread_id.store(std::thread::id{});
}

void AsyncPacketHandler::background_pass() {
    if (link_lost.load()) {
        // An error took the link down while someone held the connect lock: close it
        // once the lock is free; meanwhile nothing is read and waiters are told.
        if (auto lock = get_connect_lock(true); lock.owns_lock()) close_lost_link();
        idle_sleep();
        return;
    }
    if (do_read()) {
        // The pass is stamped with the time its read starts at: everything the
        // device sent up to then is read and routed before the stamp counts, so a
        // wait never expires on a reply that was sent in time but read late (a
        // simulation may run far ahead of a reader that got no processor).
        const uint64_t generation = clock_generation.load();
        const time_point read_start = time_now();
        // Read before the link, like the stamp: what the devices sent by then is read now.
        pass_devices.clear();
        if (const auto clocks = get_device_clocks()) {
            pass_reading = readings_begun.fetch_add(1) + 1;
            clocks->read(pass_devices);
        }
        bool got_bytes = false;
        {
            const app_utils::scope_exit stamp([&] { stamp_loop_time(read_start, generation, &pass_devices); });
            got_bytes = read_once();
        }
        tick_rx_timeout(got_bytes);
        if (got_bytes)
            woken_without_bytes = false;
        else
            idle_wait();
        call_run_in_loop();
        return;
    }
    if (!is_connected() && auto_connect.load()) {
        std::lock_guard lock(auto_connect_mutex);
        auto_connect_cv.notify_one();
    }
    // A link that cannot be read has nothing to wait for: pace the loop anyway.
    idle_sleep();
    stamp_loop_time(time_now(), clock_generation.load(), nullptr);
}

void AsyncPacketHandler::stamp_loop_time(time_point stamp, uint64_t generation,
                                         const DeviceClocksInterface::reading_t* devices) {
    std::lock_guard lock(rx_queue_mutex);
    // A pass that began on a clock since replaced stamps nothing.
    if (generation != clock_generation.load() || stamp <= last_loop_time) return;
    last_loop_time = stamp;
    if (devices)
        for (device_expiry_t* wait : device_waits)
            wait->on_pass(stamp, *devices, pass_reading);
    if (reply_waiters != 0) rx_queue_cv.notify_all();
}

void AsyncPacketHandler::idle_wait() {
    // A link that said it was readable and then gave nothing (a line condition
    // that carries no byte) may say so again at once: the pass after such a wake
    // sleeps, so the reader never spins.
    if (!on_real_clock() || woken_without_bytes) {
        woken_without_bytes = false;
        idle_sleep();
        return;
    }
    woken_without_bytes = wait_readable_impl(idle_step);
}

bool AsyncPacketHandler::wait_readable_impl(microseconds limit) {
    get_time_source()->sleep_for(limit, [this] { return !background_running.load(); });
    return false;
}

void AsyncPacketHandler::idle_sleep() { AsyncPacketHandler::wait_readable_impl(idle_step); }

void AsyncPacketHandler::tick_rx_timeout(bool got_bytes) {
    // The receive time-out counts milliseconds of the time source since the
    // last byte, so a stalled partial frame cannot hold later replies back.
    const auto now = time_now();
    const uint64_t generation = clock_generation.load();
    if (got_bytes || rx_write_pos == 0 || generation != rx_tick_generation) {
        rx_tick_mark = now;
        rx_tick_generation = generation;
        return;
    }
    const auto ticks = duration_cast<milliseconds>(now - rx_tick_mark).count();
    if (ticks <= 0) return;
    rx_tick_mark += milliseconds(ticks);
    const auto limit = std::min<int64_t>(ticks, int64_t{rx_timeout_reload} + 1);
    for (int64_t i = 0; i < limit && rx_write_pos != 0; ++i)
        rx_timeout_tick();
}

void AsyncPacketHandler::call_run_in_loop() {
    const auto run = load_handle(run_in_loop_func);
    if (!run) return;
    const auto now = time_now();
    if (now - run->last_call <= run->period) return;
    run->last_call = now;
    run->f();
}

void AsyncPacketHandler::close_lost_link() {
    lost_link_closer.store(std::this_thread::get_id());
    const app_utils::scope_exit closed([this] { lost_link_closer.store(std::thread::id{}); });
    count_link_gone();
    try {
        disconnect_impl();
    } catch (const std::exception& closing) {
        VORN_LOG("closing the link failed:", closing.what());
    }
    link_lost.store(false);
}

void AsyncPacketHandler::count_link_gone() {
    std::lock_guard lock(link_mutex);
    link_generation.fetch_add(1);
}

bool AsyncPacketHandler::closing_lost_link() const { return lost_link_closer.load() == std::this_thread::get_id(); }

void AsyncPacketHandler::close_link_if_lost() {
    // The reader closes a lost link only once the connect lock is free; whoever
    // holds it and connects again closes it here, and the new link starts
    // without the old one's error.
    if (!link_lost.load()) return;
    // A link lost to a caller's write may still be read: the reader goes before
    // the port closes under it. Whoever connects starts a reader again.
    if (std::this_thread::get_id() != background_thread_id.load()) stop_background_thread();
    close_lost_link();
    std::lock_guard lock(background_exception_mutex);
    background_exception = nullptr;
}

void AsyncPacketHandler::handle_background_exception(std::exception_ptr error) {
    std::string what = "unknown error in the background thread";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    VORN_LOG("exception caught - disconnecting", what);
    bool needed = true;
    try {
        needed = needs_background_thread();
    } catch (const std::exception&) {
        needed = has_run_in_loop_func();
    }
    if (!needed) {
        // Nothing left to read: the reader ends. Auto-connect stays as the user
        // set it; a reconnect starts a new reader.
        VORN_LOG("stopping");
        background_running.store(false);
    }
    // Polling stops without being joined: its function may be waiting for a
    // reply that only this thread can deliver.
    request_polling_stop();
    // The error is kept before the link shows as down: a send that finds it down
    // raises the error instead of reporting success for bytes that go nowhere.
    {
        std::lock_guard lock(background_exception_mutex);
        background_exception = std::move(error);
    }
    // Whoever holds the connect lock (a scan, a connect) may be waiting for replies
    // that will not come: the link counts as lost at once, and is closed as soon as
    // the lock is free.
    links_broken_count.fetch_add(1);
    link_lost.store(true);
    if (auto lock = get_connect_lock(true); lock.owns_lock()) close_lost_link();
    {
        std::lock_guard lock(auto_connect_mutex);
        auto_connect_cv.notify_all();
    }
    std::lock_guard lock(rx_queue_mutex);
    rx_queue_cv.notify_all();
}

}  // namespace vorn

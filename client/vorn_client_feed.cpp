// The actuator client's state feed, states, samples, HFI points and faults, and the packet
// filter through which the hub's reader thread hands it what nobody waits for.

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

#include "app_utils/block_indent.hpp"
#include "app_utils/exception.hpp"
#include "app_utils/make_string.hpp"
#include "app_utils/scope_exit.hpp"
#include "client/client_log.hpp"
#include "client/common/reply.hpp"
#include "client/vorn_client.hpp"
#include "comm/buffer_reader.hpp"

namespace vorn {

namespace {

using app_utils::serial::make_buffer;
using state_mask_t = VornClient::state_mask_t;

// The feed counts as active while packets keep coming within this window.
constexpr float min_feed_window_s = 0.1f;

constexpr uint8_t fault_report_action = 5;

const feed_state_t& default_state() {
    static const feed_state_t state{};
    return state;
}

/// The bytes of the members a state with this mask carries.
size_t state_bytes(const state_mask_t& mask) {
    size_t size = 0;
    for (size_t i = 0; i < mask.size(); ++i) {
        if (!mask.test(i)) size += reflexio::details::serial_sizes_v<feed_state_t>[i];
    }
    return size;
}

bool fits(std::span<const std::byte> body, const state_mask_t& mask) { return body.size() == state_bytes(mask); }

/// A feed-configuration reply that reports the mask, rather than acknowledging [243, status].
bool is_mask_report(std::span<const std::byte> reply) { return reply.size() >= 4; }

/// The mask of a feed-configuration reply: [243, 3 mask bytes], or [243, f32 rate, 3 mask
/// bytes] from a device that reports its rate too.
state_mask_t mask_of_feed_reply(std::span<const std::byte> reply, hertz_t* rate) {
    buffer::BufferReader reader(reply);
    reader.increment_index(1);
    if (reader.remaining() >= sizeof(float) + 3) {
        const float reported = reader.read<float>();
        if (rate) *rate = hertz_t(reported);
    }
    const auto mask_bytes = reader.read_bytes(3);
    state_mask_t fields;
    app_utils::serial::from_bytes(mask_bytes.data(), mask_bytes.size(), fields);
    return fields;
}

}  // namespace

// --- guard ----------------------------------------------------------------------------------------

VornClient::FeedOffContext::FeedOffContext(VornClient& client)
    : turn(client),
      polling_off(*client.serial_hub),
      client(client),
      was_active(client.is_state_feed_active()),
      exceptions_at_start(std::uncaught_exceptions()) {
    {
        std::lock_guard lock(client.data_mutex);
        // The outermost pause also brings back a feed that an earlier one could not.
        restarts = was_active || (client.feed_pauses == 0 && client.feed_restart_owed);
        ++client.feed_pauses;
    }
    if (!was_active) return;
    try {
        client.stop_state_feed();
    } catch (...) {
        // The stop may have reached the actuator and only its answer been lost: the feed
        // is owed all the same.
        std::lock_guard lock(client.data_mutex);
        client.feed_restart_owed = true;
        --client.feed_pauses;
        throw;
    }
    std::lock_guard lock(client.data_mutex);
    client.feed_restart_owed = true;
}

VornClient::FeedOffContext::~FeedOffContext() noexcept(false) {
    const app_utils::scope_exit leave([this] {
        std::lock_guard lock(client.data_mutex);
        --client.feed_pauses;
    });
    if (!restarts) return;
    {
        // A stop or a new setting asked for meanwhile, on this thread (the turn keeps the
        // others out), is the one that holds.
        std::lock_guard lock(client.data_mutex);
        if (!client.feed_restart_owed) return;
    }
    const bool unwinding = std::uncaught_exceptions() > exceptions_at_start;
    try {
        if (!client.configure_state_feed()) client.give_up_owed_feed();
    } catch (const std::exception& e) {
        std::string_view reason = app_utils::stripTrace(e.what());
        reason.remove_prefix(std::min(reason.find_first_not_of("\n "), reason.size()));
        client.report_feed_not_restarted(std::string(reason));
        // The first error goes on; a failed restart would only hide it.
        if (!unwinding) throw;
    }
}

void VornClient::report_feed_not_restarted(const std::string& reason) const {
    app_utils::BlockIndent(app_utils::make_string("WARNING - node", static_cast<int>(get_node_id()),
                                                  ": the state feed that a transfer paused did not restart (", reason,
                                                  "); the next exchange that succeeds restarts it"),
                           false);
}

void VornClient::give_up_owed_feed() {
    {
        std::lock_guard lock(data_mutex);
        feed_restart_owed = false;
    }
    // An actuator that answers no to the rate it ran before would answer no again.
    app_utils::BlockIndent(app_utils::make_string("WARNING - node", static_cast<int>(get_node_id()),
                                                  ": the actuator refused to restart the state feed that a transfer "
                                                  "paused; it stays stopped"),
                           false);
}

void VornClient::restart_owed_feed() {
    if (!feed_owed()) return;
    // A caller that waits for no transfer: whoever holds the turn settles the feed, or the
    // next exchange does.
    const TransferTurn turn(*this, std::try_to_lock);
    if (!turn.owns()) return;
    {
        std::lock_guard lock(data_mutex);
        if (!feed_restart_owed || feed_pauses > 0) return;
    }
    // A link that fails again is not reported again: the pause that lost the feed said so,
    // and the next exchange tries again.
    try {
        if (!configure_state_feed()) give_up_owed_feed();
    } catch (const std::exception&) {
    }
}

// --- feed configuration ------------------------------------------------------------------------------

bool VornClient::configure_state_feed(hertz_t rate, const state_mask_t* fields) {
    check_wire_value("state feed rate", rate.to<float>());
    // In line with the transfers, whose pauses stop and restart the feed: what a caller
    // asks for here comes after them, and holds.
    const TransferTurn turn(*this);
    const auto polling_off = serial_hub->make_polling_off_context();
    if (fields) {
        // A rate of 0 with the mask: the feed stops until the rate that follows.
        if (!send_feed_configuration(make_buffer(VornPacketID::ConfigureStateUpload, 0.0f, *fields))) return false;
        std::lock_guard lock(data_mutex);
        upload_mask = *fields;
    }
    hertz_t rate_to_send = rate;
    if (rate.to<float>() < 0.0f && (is_state_feed_active() || feed_owed())) rate_to_send = get_state_feed_freq();
    if (rate_to_send.to<float>() == 0.0f) {
        // A stop asked for: no feed is owed any more, whether or not it is answered.
        std::lock_guard lock(data_mutex);
        feed_restart_owed = false;
    }
    if (!send_feed_configuration(make_buffer(VornPacketID::ConfigureStateUpload, rate_to_send))) return false;
    std::lock_guard lock(data_mutex);
    if (rate.to<float>() > 0.0f) feed_frequency = rate;
    // A stopped feed is no longer active, whatever arrived shortly before, and the state
    // still on its way does not make it so again.
    if (rate_to_send.to<float>() == 0.0f) feed_seen = false;
    stopped_feed_state_due = rate_to_send.to<float>() == 0.0f;
    // The actuator runs the feed as asked now.
    if (rate_to_send.to<float>() >= 0.0f) feed_restart_owed = false;
    return true;
}

bool VornClient::feed_owed() const {
    std::lock_guard lock(data_mutex);
    return feed_restart_owed;
}

bool VornClient::configure_state_feed(const state_mask_t& fields) {
    return configure_state_feed(hertz_t(-1.0f), &fields);
}

bool VornClient::configure_state_feed() {
    const state_mask_t fields = get_state_upload_mask();
    return configure_state_feed(get_state_feed_freq(), &fields);
}

bool VornClient::stop_state_feed() { return configure_state_feed(hertz_t(0.0f), nullptr); }

hertz_t VornClient::get_state_feed_freq() const {
    std::lock_guard lock(data_mutex);
    return feed_frequency;
}

VornClient::state_mask_t VornClient::get_state_upload_mask() const {
    std::lock_guard lock(data_mutex);
    return upload_mask;
}

bool VornClient::is_state_feed_active() const {
    const float now = seconds_since_start();
    std::lock_guard lock(data_mutex);
    // Before its first packet a feed is not active, whatever the clock says.
    if (!feed_seen) return false;
    const float frequency = feed_frequency.to<float>();
    const float window = frequency <= 0.0f ? min_feed_window_s : std::max(min_feed_window_s, 1.0f / frequency);
    return last_feed_time >= now - window;
}

void VornClient::pull_feed_state_conf(hertz_t& rate, state_mask_t& fields) {
    const bytes_t reply = send_bytes_wait_reply(make_buffer(VornPacketID::ConfigureStateUpload), default_reply_timeout);
    fields = mask_of_feed_reply(reply, &rate);
    if (get_verbose()) {
        std::string bits;
        for (size_t i = fields.size(); i-- > 0;)
            bits.push_back(fields.test(i) ? '1' : '0');
        app_utils::BlockIndent(bits, false);
    }
}

// --- states -------------------------------------------------------------------------------------------

float VornClient::seconds_since_start() const {
    return static_cast<float>(serial_hub->time_since_start().count()) / 1e6f;
}

bool VornClient::send_feed_configuration(packet_view_t request) {
    bytes_t ack;
    const bytes_t message = serial_hub->wrap_message(get_node_id(), request);
    // The feed path asks for the mask from the reader thread without waiting. When its
    // answer arrives after this request went out, it is taken for this request's reply;
    // the acknowledgement then follows unclaimed, and is waited for in turn.
    serial_hub->send_bytes_wait_reply(
        message, nullptr,
        [&](bytes_t reply) {
            if (take_mask_report(reply)) return false;
            ack = std::move(reply);
            return true;
        },
        default_reply_timeout);
    return reply_ok(ack);
}

bool VornClient::take_mask_report(packet_view_t reply) {
    if (!is_mask_report(reply)) return false;
    const state_mask_t fields = mask_of_feed_reply(reply, nullptr);
    std::lock_guard lock(data_mutex);
    upload_mask = fields;
    return true;
}

bool VornClient::learn_state_upload_mask() {
    // From the hub: the polling thread asks too, and must not restart an owed feed, which
    // would pause the polling it runs.
    const bytes_t reply = serial_hub->send_packet_wait_reply(
        get_node_id(), make_buffer(VornPacketID::ConfigureStateUpload), nullptr, -default_reply_timeout);
    // A bare acknowledgement [243, status] answers someone's configuration, not the query.
    return take_mask_report(reply);
}

void VornClient::query_state_upload_mask() {
    try {
        send_bytes(make_buffer(VornPacketID::ConfigureStateUpload), milliseconds::zero());
    } catch (const std::exception& e) {
        // The reader cannot report to anyone; the next misfit asks again.
        CLIENT_LOG(e.what());
    }
}

bool VornClient::mask_query_due() {
    const float now = seconds_since_start();
    constexpr float interval_s = std::chrono::duration<float>(mask_query_interval).count();
    std::lock_guard lock(data_mutex);
    if (states_misfit && now < mask_query_time + interval_s) return false;
    mask_query_time = now;
    return true;
}

void VornClient::drop_misfit_state(size_t body_size, const state_mask_t& mask, bool from_feed) {
    const float now = seconds_since_start();
    bool first;
    {
        std::lock_guard lock(data_mutex);
        ++states_dropped;
        if (from_feed) note_feed_state(now);
        first = !std::exchange(states_misfit, true);
    }
    if (!first) return;
    app_utils::BlockIndent(
        app_utils::make_string("WARNING - node", static_cast<int>(get_node_id()), ": a state of", body_size,
                               "bytes dropped, where the", mask.size() - mask.count(), "members the client reads take",
                               state_bytes(mask), "bytes; the next ones that do not fit are counted until one does"),
        false);
}

void VornClient::note_feed_state(float now) {
    if (std::exchange(stopped_feed_state_due, false)) return;
    last_feed_time = now;
    feed_seen = true;
}

void VornClient::store_state(const feed_state_t& state, bool from_feed) {
    const float now = seconds_since_start();
    std::lock_guard lock(data_mutex);
    if (from_feed) {
        const float history_s = static_cast<float>(state_history.capacity) / feed_frequency.to<float>();
        if (!state_history.empty() && now > state_history.back().time + history_s) state_history.clear();
        note_feed_state(now);
    }
    state_history.push_back({now, state});
    latest_state_time = now;
    states_misfit = false;
}

uint64_t VornClient::get_dropped_state_count() const {
    std::lock_guard lock(data_mutex);
    return states_dropped;
}

VornClient::bytes_t VornClient::request_state() {
    return send_bytes_wait_reply(make_buffer(VornPacketID::GetState), default_reply_timeout);
}

void VornClient::decode_state(const bytes_t& reply, reflexio::reflexio_view<feed_state_t>& view) {
    if (reply.empty()) return;
    const auto body = std::span<const std::byte>(reply).subspan(1);
    if (const size_t expected = state_bytes(view.mask); body.size() != expected) {
        APP_THROW(app_utils::Exception, "the actuator's state holds", body.size(), "bytes of members where the",
                  view.mask.size() - view.mask.count(), "members of the mask take", expected,
                  ": it sends other members (configure_state_feed sets them)");
    }
    reflexio::from_bytes(body, *view.data, view.mask);
}

void VornClient::pull_state(reflexio::reflexio_view<feed_state_t>& view) {
    const bytes_t reply = request_state();
    if (!reply.empty() && reply.size() - 1 != state_bytes(view.mask)) learn_state_upload_mask();
    decode_state(reply, view);
}

reflexio::reflexio_fat_view<feed_state_t> VornClient::pull_state(const state_mask_t* fields) {
    reflexio::reflexio_fat_view<feed_state_t> view(default_state(), fields ? *fields : get_state_upload_mask());
    if (fields) {
        pull_state(view);
        return view;
    }
    const bytes_t reply = request_state();
    if (!reply.empty() && reply.size() - 1 != state_bytes(view.mask) && learn_state_upload_mask())
        view.mask = get_state_upload_mask();
    decode_state(reply, view);
    return view;
}

void VornClient::refresh_state() {
    // From the hub, as learn_state_upload_mask asks.
    const bytes_t reply = serial_hub->send_packet_wait_reply(get_node_id(), make_buffer(VornPacketID::GetState),
                                                             nullptr, -default_reply_timeout);
    if (reply.empty()) return;
    const auto body = std::span<const std::byte>(reply).subspan(1);
    feed_state_t state = default_state();
    if (!body.empty()) {
        state_mask_t mask = get_state_upload_mask();
        // Polling runs on a thread of its own: it can wait for the actuator's mask.
        if (!fits(body, mask) && mask_query_due() && learn_state_upload_mask()) mask = get_state_upload_mask();
        if (!fits(body, mask)) {
            drop_misfit_state(body.size(), mask, false);
            return;
        }
        reflexio::from_bytes(body, state, mask);
    }
    store_state(state, false);
}

feed_state_t VornClient::get_latest_state() const {
    std::lock_guard lock(data_mutex);
    return state_history.empty() ? default_state() : state_history.back().state;
}

float VornClient::get_latest_state_time() const {
    std::lock_guard lock(data_mutex);
    return latest_state_time;
}

circular_vector_t<VornClient::timed_state_t> VornClient::collected_states() const {
    std::lock_guard lock(data_mutex);
    return state_history;
}

second_t VornClient::feed_state_history() const {
    std::lock_guard lock(data_mutex);
    return second_t(static_cast<float>(state_history.capacity) / feed_frequency.to<float>());
}

void VornClient::set_feed_state_history(second_t length) {
    reset_states(static_cast<size_t>(length.to<float>() * get_state_feed_freq().to<float>()));
}

void VornClient::reset_states(size_t capacity) {
    std::lock_guard lock(data_mutex);
    if (capacity != 0)
        state_history.reset(capacity);
    else
        state_history.clear();
}

// --- samples --------------------------------------------------------------------------------------------

void VornClient::collect_samples_async(const mc_sample_spec_t& spec, bool reset) { start_collection(spec, reset); }

VornClient::collection_start_t VornClient::start_collection(const mc_sample_spec_t& spec, bool reset) {
    CLIENT_LOG(static_cast<int>(spec.mode), spec.num_samples, spec.decimation, static_cast<int>(spec.send_mode));
    const FeedOffContext feed_off(*this);
    end_earlier_collection();
    uint64_t start;
    {
        std::lock_guard lock(data_mutex);
        reset_samples_on_next = reset;
        // Until all its samples are in, this collection may still stream when the next
        // one starts.
        collection_open = true;
        // Counted from here: what came before, up to the end of the earlier stream, is
        // the earlier collection's.
        start = samples_received;
    }
    // Read before the send: a link taken down after it ends the wait for the samples.
    const uint64_t link = serial_hub->current_link();
    send_bytes(make_buffer(VornPacketID::CollectSamples, spec), milliseconds::zero());
    return {start, link};
}

void VornClient::end_earlier_collection() {
    {
        std::lock_guard lock(data_mutex);
        if (!collection_open) return;
        dropping_samples = true;
    }
    // However this ends, samples count again afterwards; one that ends without the quiet
    // leaves the collection open, and the next one drops what still comes.
    const app_utils::scope_exit keep([this] {
        std::lock_guard lock(data_mutex);
        dropping_samples = false;
    });
    // The actuator stops capturing and sends what it has stored and not sent yet, then
    // nothing. A request that restarted the capture at once would meet the samples still
    // on their way, and nothing tells them from its own.
    mc_sample_spec_t stop;
    stop.mode = SamplingMode::Off;
    stop.num_samples = 0;
    stop.decimation = 0;
    stop.send_mode = SampleSendMode::NoSend;
    send_bytes(make_buffer(VornPacketID::CollectSamples, stop), milliseconds::zero());
    // While the filter drops them, the earlier samples are queued under the samples'
    // identifier, so each wait ends at the next of them or after stream_quiet of the
    // devices' own time without one: the quiet is counted from the last sample, as one
    // stretch, not in windows that a sample at the start of one would make twice as long.
    // Device time, so a set-up that falls behind the host's clock on a busy machine still
    // gets its time to send. A packet that was queued there before (one that came while
    // no client took samples) is an earlier one too.
    const int samples_id = make_reply_id(VornPacketID::CollectSamples);
    const auto give_up = std::chrono::steady_clock::now() + AsyncPacketHandler::real_time_guard;
    for (;;) {
        uint64_t before;
        {
            std::lock_guard lock(data_mutex);
            before = earlier_samples;
        }
        const bool came = !serial_hub->wait_for_reply(samples_id, -stream_quiet).empty();
        {
            std::lock_guard lock(data_mutex);
            // One that the filter counted as the wait ended quietly is still queued: the
            // next wait takes it and starts the quiet anew.
            if (!came && earlier_samples == before) {
                collection_open = false;
                dropping_samples = false;
                return;
            }
        }
        if (std::chrono::steady_clock::now() >= give_up)
            APP_THROW(app_utils::Exception, "node", static_cast<int>(get_node_id()),
                      ": the samples of an earlier collection still came after", AsyncPacketHandler::real_time_guard,
                      "; this collection was not started");
    }
}

circular_vector_t<mc_sample_t> VornClient::collect_samples(const mc_sample_spec_t& spec, bool reset) {
    // Through the wait: a message sent to the actuator while it streams its samples finds
    // no room.
    const TransferTurn turn(*this);
    const collection_start_t started = start_collection(spec, reset);
    // Samples of this collection, not what the ring held before it. The actuator captures
    // no more than its own ring of the same size holds.
    const uint64_t wanted = spec.num_samples > 0 ? std::min<uint64_t>(spec.num_samples, sample_capacity) : 0;
    // A lost link brings no more samples: the collection ends with it, as a reply wait
    // does, instead of waiting out the time a silent actuator is given.
    serial_hub->wait_for_stream(
        [&] {
            std::lock_guard lock(data_mutex);
            return samples_received - started.samples >= wanted;
        },
        make_reply_id(VornPacketID::CollectSamples), started.link, sample_wait);
    uint64_t arrived;
    {
        std::lock_guard lock(data_mutex);
        arrived = samples_received - started.samples;
    }
    // Such a capture sends exactly its count: with all of it in, nothing more comes. A
    // trigger stays armed after its capture, and a short collection may still stream.
    const bool ends_itself = (spec.mode == SamplingMode::Immediate || spec.mode == SamplingMode::Off) &&
                             spec.send_mode != SampleSendMode::NoSend;
    if (wanted > 0 && arrived >= wanted && ends_itself) {
        std::lock_guard lock(data_mutex);
        collection_open = false;
    }
    // The ring comes back all the same, so that a caller may use what came; a short
    // collection is no success to keep quiet about.
    if (arrived < wanted) {
        app_utils::BlockIndent(app_utils::make_string("VornClient::collect_samples WARNING - node", int{get_node_id()},
                                                      "sent", arrived, "of", wanted, "samples"),
                               false);
    }
    // Until the first sample of a collection that empties the ring arrives, the ring still
    // holds an earlier collection's samples: none of them belongs to this one.
    if (reset && arrived == 0) return circular_vector_t<mc_sample_t>(sample_capacity);
    return collected_samples();
}

void VornClient::check_sample_request(int num_samples, int step) {
    // The request carries the count in 16 signed bits, where 0 and negative counts ask the
    // actuator for other captures, and the step in 8 bits; the ring holds 2000 samples.
    constexpr int most_samples = static_cast<int>(sample_capacity);
    if (num_samples < 1 || num_samples > most_samples)
        throw std::invalid_argument(
            app_utils::make_string("num_samples must be in [1,", most_samples, "], not", num_samples));
    if (step < 0 || step > 255)
        throw std::invalid_argument(app_utils::make_string("step must be in [0, 255], not", step));
}

circular_vector_t<mc_sample_t> VornClient::collect_samples(int num_samples, int decimation) {
    check_sample_request(num_samples, decimation);
    return collect_samples(immediate_sampling_request(num_samples, static_cast<unsigned>(decimation)), true);
}

circular_vector_t<mc_sample_t> VornClient::collected_samples() const {
    std::lock_guard lock(data_mutex);
    return sample_ring;
}

void VornClient::clear_collected_samples() {
    std::lock_guard lock(data_mutex);
    sample_ring.clear();
}

// --- HFI points and raw encoder data -------------------------------------------------------------------------

circular_vector_t<hfi_l_sample_t> VornClient::get_hfi_samples() const {
    std::lock_guard lock(data_mutex);
    return hfi_ring;
}

void VornClient::clear_hfi_samples(size_t capacity) {
    std::lock_guard lock(data_mutex);
    hfi_ring.reset(capacity);
}

std::pair<std::vector<uint16_t>, std::vector<uint16_t>> VornClient::get_icmu_raw_values() const {
    std::lock_guard lock(data_mutex);
    return {icmu_raw_values[0], icmu_raw_values[1]};
}

// --- faults ---------------------------------------------------------------------------------------------------

void VornClient::set_current_fault(FaultType fault) {
    const auto now = serial_hub->time_now();
    std::lock_guard lock(data_mutex);
    if (fault != FaultType::NoFault && fault != current_fault) fault_history.push_back({now, fault});
    current_fault = fault;
}

FaultType VornClient::pull_fault_state(milliseconds timeout) {
    const bytes_t reply = send_bytes_wait_reply(make_buffer(VornPacketID::FaultFeed, uint8_t{3}), timeout);
    if (reply.size() != 3) APP_THROW(app_utils::Exception, reply.size(), "!=", 3);
    const auto fault = static_cast<FaultType>(std::to_integer<int8_t>(reply[2]));
    set_current_fault(fault);
    return fault;
}

FaultType VornClient::get_current_fault() const {
    std::lock_guard lock(data_mutex);
    return current_fault;
}

FaultType VornClient::get_latest_fault() const {
    std::lock_guard lock(data_mutex);
    return fault_history.empty() ? FaultType::NoFault : fault_history.back().fault_type;
}

std::vector<VornClient::fault_history_entry_t> VornClient::get_fault_history() const {
    std::lock_guard lock(data_mutex);
    return {fault_history.begin(), fault_history.end()};
}

void VornClient::reset_fault_history() {
    std::lock_guard lock(data_mutex);
    fault_history.clear();
}

void VornClient::set_on_fault_callback(const fault_callback_t& callback) {
    auto stored = callback ? std::make_shared<const fault_callback_t>(callback) : nullptr;
    {
        std::lock_guard lock(data_mutex);
        on_fault_callback.swap(stored);
    }
    // The replaced callback goes here, outside the lock: its destructor may use this client.
}

std::shared_ptr<const VornClient::fault_callback_t> VornClient::get_on_fault_callback() const {
    std::lock_guard lock(data_mutex);
    return on_fault_callback;
}

void VornClient::call_fault_callback(FaultType fault) {
    std::shared_ptr<const fault_callback_t> callback;
    {
        std::lock_guard lock(data_mutex);
        callback = on_fault_callback;
    }
    // Called without the client's lock: the callback may read the client.
    if (callback) (*callback)(fault);
}

// --- packet filter (reader thread) --------------------------------------------------------------------------------

bool VornClient::packet_reception_filter(packet_view_t packet) {
    if (packet.empty()) return false;
    const auto body = packet.subspan(1);
    switch (static_cast<VornPacketID>(std::to_integer<uint8_t>(packet[0]))) {
        case VornPacketID::CollectSamples:
            return filter_samples(body);
        case VornPacketID::FaultFeed:
            return filter_fault_feed(body);
        case VornPacketID::PlotData:
            return filter_plot_data(body);
        case VornPacketID::GetState:
            return filter_state_feed(body);
        case VornPacketID::ConfigureStateUpload:
            // Reports of the mask nobody waits for answer the feed path's queries;
            // acknowledgements are someone's replies.
            return take_mask_report(packet);
        case VornPacketID::IcmuRawData:
            return filter_icmu_raw_data(body);
        default:
            return false;
    }
}

bool VornClient::filter_samples(packet_view_t body) {
    std::lock_guard lock(data_mutex);
    if (dropping_samples) {
        // Left to the queue, where end_earlier_collection waits for each of them: an
        // earlier collection's, dropped there.
        ++earlier_samples;
        return false;
    }
    if (reset_samples_on_next) {
        reset_samples_on_next = false;
        sample_ring.clear();
    }
    mc_sample_t& sample = sample_ring.push_back(mc_sample_t{});
    ++samples_received;
    // A short body raises out of the filter; the zero sample stays.
    reflexio::from_bytes(body, sample);
    return true;
}

bool VornClient::filter_fault_feed(packet_view_t body) {
    buffer::BufferReader reader(body);
    const auto action = reader.read<uint8_t>();
    // Other actions are replies to a request, for whoever waits for them.
    if (action != fault_report_action) return false;
    if (reader.remaining() == 0) {
        // A report without its fault says nothing: dropped.
        if (get_verbose())
            app_utils::BlockIndent(app_utils::make_string("fault report without a fault dropped"), false);
        return true;
    }
    set_current_fault(static_cast<FaultType>(reader.read<int8_t>()));
    call_fault_callback(get_current_fault());
    return true;
}

bool VornClient::filter_plot_data(packet_view_t body) {
    buffer::BufferReader reader(body);
    const auto index = reader.read<uint8_t>();
    const auto inductance = reader.read<float>();
    std::lock_guard lock(data_mutex);
    // 8, 16 or 32 steps per electrical turn, as the editor's configuration says.
    int shift = static_cast<int>(editor_config.hfi_samples);
    if (shift < 0 || shift > 2) shift = 2;
    const double angle = index * 2.0 * std::numbers::pi / static_cast<double>(8 << shift);
    hfi_ring.push_back({static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)), inductance});
    return true;
}

bool VornClient::filter_state_feed(packet_view_t body) {
    // While polling, its own waits take these packets.
    if (serial_hub->has_state_polling()) return false;
    if (body.empty()) return true;
    const state_mask_t mask = get_state_upload_mask();
    if (!fits(body, mask)) {
        // This thread delivers the actuator's answer itself, so it asks without waiting:
        // the report comes back to this filter, and the states in between are dropped.
        if (mask_query_due()) query_state_upload_mask();
        drop_misfit_state(body.size(), mask, true);
        return true;
    }
    feed_state_t state = default_state();
    reflexio::from_bytes(body, state, mask);
    static const size_t fault_member = (~feed_state_t::make_vars_mask(&feed_state_t::fault))._Find_first();
    if (!mask.test(fault_member)) {
        set_current_fault(state.fault);
        call_fault_callback(get_current_fault());
    }
    store_state(state, true);
    return true;
}

bool VornClient::filter_icmu_raw_data(packet_view_t body) {
    buffer::BufferReader reader(body);
    const auto first = reader.read<uint16_t>();
    const auto second = reader.read<uint16_t>();
    std::lock_guard lock(data_mutex);
    icmu_raw_values[0].push_back(first);
    icmu_raw_values[1].push_back(second);
    return true;
}

}  // namespace vorn

/*
 * Plays a gateway and the actuators behind it, or one actuator attached directly, so that client
 * code can run without hardware. Requests enter through answer: the gateway handles its own
 * packets and passes the rest to actuator_answer, which first offers them to answer_configuration.
 * Replies return through send_from, which adds the gateway's wrapper, while produce_due adds the
 * periodic state feed. Tests script faults, silences and limits through the public methods, which
 * lock the mutex; the answering methods and helpers take no lock themselves, so the public ones
 * can call them while holding it.
 */
#include "fake_gateway.hpp"

#include <algorithm>
#include <cstring>

#include "app_utils/reflexio_view.hpp"
#include "comm/records/mc_sample.hpp"

namespace vorn::testing {

namespace {

using P = VornPacketID;

// Reads the first byte without a check, so the packet must not be empty; to_actuators drops empty
// ones before they get this far.
uint8_t id_of(const bytes_t& packet) { return std::to_integer<uint8_t>(packet[0]); }

// A packet too short for the value yields zero instead of reading past its end: a float at offset
// 1 needs five bytes. The copy through memcpy also avoids an unaligned read.
template <class T>
T read_at(const bytes_t& packet, size_t at) {
    T value{};
    if (packet.size() >= at + sizeof(T)) std::memcpy(&value, packet.data() + at, sizeof(T));
    return value;
}

template <class T>
void append(bytes_t& out, const T& value) {
    const auto* raw = reinterpret_cast<const std::byte*>(&value);
    out.insert(out.end(), raw, raw + sizeof(T));
}

// The members whose mask bit is clear, in their binary form, without a mask.
template <class S>
void append_members(bytes_t& out, const S& record, const std::bitset<reflexio::member_count_v<S>>& mask) {
    for (size_t i = 0; i < reflexio::member_count_v<S>; ++i) {
        // A set bit leaves the member out, so an empty mask writes the whole record. The reader
        // must know the mask, as the output does not carry it.
        if (mask.test(i)) continue;
        const auto* member = S::s_member_var_register[i];
        const size_t start = out.size();
        out.resize(start + member->serial_size());
        member->serialize_value(std::span<std::byte>(out).subspan(start), &record);
    }
}

// Sets each bit but the one at index, so that append_members and from_bytes handle just that
// member. An index past the end leaves all bits set and thus selects nothing.
template <class S>
std::bitset<reflexio::member_count_v<S>> only(size_t index) {
    std::bitset<reflexio::member_count_v<S>> mask;
    mask.set();
    if (index < mask.size()) mask.reset(index);
    return mask;
}

// These packets share one layout, a value and an optional confirmation byte, and so one branch in
// actuator_answer. Release carries no value and has its own case there.
bool is_setpoint(uint8_t id) {
    switch (static_cast<P>(id)) {
        case P::SetDutyCycle:
        case P::SetSpeed:
        case P::SetLockBrake:
        case P::SetPosition:
        case P::SetCurrent:
        case P::SetTorque:
        case P::SetMaxBrakeCurrent:
            return true;
        default:
            return false;
    }
}

}  // namespace

FakeGateway::FakeGateway(bool direct)
    : FakeSerialDevice(direct ? fake_actuator_version : fake_gateway_version), direct(direct) {
    gateway.can_bus_id = 1;
    gateway.can_baudrate = CAN_Baudrate::_1M;
    // A direct link has no bus to scan, so its one actuator must exist from the start; answer
    // takes the first actuator without a check.
    if (direct) add_actuator(1);
}

// --- scripting ---------------------------------------------------------------------------------

void FakeGateway::add_actuator(uint8_t id) {
    std::lock_guard lock(mutex);
    actuator_t actuator;
    actuator.live.can_bus_id = id;
    // Live and stored begin equal, so a difference seen later comes from a push, a move or a
    // clear.
    actuator.stored = actuator.live;
    actuator.upload_mask = default_state_upload_mask();
    actuators.push_back(actuator);
}

void FakeGateway::set_gateway_id(uint8_t id) {
    std::lock_guard lock(mutex);
    gateway.can_bus_id = id;
}

gw_configuration FakeGateway::gateway_configuration() const {
    std::lock_guard lock(mutex);
    return gateway;
}

// The status is what send_status reports for this packet id; a nonzero one also makes SetVornConf
// refuse the push. As in the other setters, node 255 reaches all actuators, and an unknown id
// changes nothing without an error.
void FakeGateway::set_status(uint8_t node, packet_id_t id, uint8_t status) {
    std::lock_guard lock(mutex);
    for (auto* a : at(node))
        a->statuses[static_cast<uint8_t>(id)] = status;
}

void FakeGateway::set_gateway_status(packet_id_t id, uint8_t status) {
    std::lock_guard lock(mutex);
    gateway_statuses[static_cast<uint8_t>(id)] = status;
}

// A SetVornConf that asks for storing then changes the live configuration but not the stored one,
// and answers with status 1.
void FakeGateway::set_store_failing(uint8_t node, bool failing) {
    std::lock_guard lock(mutex);
    for (auto* a : at(node))
        a->store_failing = failing;
}

// A silent packet id is dropped before it is handled, so the request has no effect either, not
// merely no reply.
void FakeGateway::set_silent(uint8_t node, packet_id_t id, bool silent) {
    std::lock_guard lock(mutex);
    for (auto* a : at(node))
        a->silent[static_cast<uint8_t>(id)] = silent;
}

// Such an actuator confirms a ScanBus move but keeps its old id.
void FakeGateway::set_legacy_can_id(uint8_t node, bool legacy) {
    std::lock_guard lock(mutex);
    for (auto* a : at(node))
        a->legacy_can_id = legacy;
}

// The move takes effect, but its confirmation is not sent, so the client has to find the actuator
// under its new id.
void FakeGateway::set_move_confirmation_lost(uint8_t node, bool lost) {
    std::lock_guard lock(mutex);
    for (auto* a : at(node))
        a->move_confirmation_lost = lost;
}

// The limit counts the bytes after the packet id; a longer state reply is cut off there, which can
// fall inside a member.
void FakeGateway::set_state_reply_limit(uint8_t node, size_t bytes) {
    std::lock_guard lock(mutex);
    for (auto* a : at(node))
        a->state_reply_limit = bytes;
}

void FakeGateway::set_config_reply_limit(uint8_t node, size_t bytes) {
    std::lock_guard lock(mutex);
    for (auto* a : at(node))
        a->config_reply_limit = bytes;
}

void FakeGateway::set_sample_limit(uint8_t node, int samples) {
    std::lock_guard lock(mutex);
    for (auto* a : at(node))
        a->sample_limit = samples;
}

void FakeGateway::set_fault(uint8_t node, FaultType fault, bool report) {
    std::lock_guard lock(mutex);
    for (auto* a : at(node)) {
        a->fault = fault;
        // Sends the fault without being asked. With report false it shows only once the client
        // requests the state or reads the fault feed.
        if (report) send_from(*a, {std::byte{20}, std::byte{5}, static_cast<std::byte>(fault)});
    }
}

// Sends a packet nobody asked for. Each actuator gets its own copy, since send_from puts that
// actuator's wrapper in front.
void FakeGateway::emit(uint8_t node, bytes_t packet) {
    std::lock_guard lock(mutex);
    for (auto* a : at(node))
        send_from(*a, packet);
}

void FakeGateway::start_feed(uint8_t node, float rate_hz) {
    std::lock_guard lock(mutex);
    for (auto* a : at(node)) {
        a->feed_rate = rate_hz;
        // Makes the first feed packet due at once, at the next call of produce_due.
        a->next_feed = clock::now();
    }
}

void FakeGateway::set_state_after_stop(uint8_t node, bool on) {
    std::lock_guard lock(mutex);
    for (auto* a : at(node))
        a->state_after_stop = on;
}

void FakeGateway::set_upload_mask(uint8_t node, feed_state_t::mask_t mask) {
    std::lock_guard lock(mutex);
    for (auto* a : at(node))
        a->upload_mask = mask;
}

// Hands out a copy taken under the lock, so a test can compare it while the client goes on
// writing.
vorn_mc_conf_t FakeGateway::live_configuration(uint8_t node) const {
    std::lock_guard lock(mutex);
    return first_at(node).live;
}

vorn_mc_conf_t FakeGateway::stored_configuration(uint8_t node) const {
    std::lock_guard lock(mutex);
    return first_at(node).stored;
}

float FakeGateway::feed_rate(uint8_t node) const {
    std::lock_guard lock(mutex);
    return first_at(node).feed_rate;
}

feed_state_t::mask_t FakeGateway::upload_mask(uint8_t node) const {
    std::lock_guard lock(mutex);
    return first_at(node).upload_mask;
}

std::vector<uint8_t> FakeGateway::actuator_ids() const {
    std::lock_guard lock(mutex);
    std::vector<uint8_t> ids;
    for (const auto& a : actuators)
        ids.push_back(a.id());
    return ids;
}

bytes_t FakeGateway::last_setpoint(uint8_t node) const {
    std::lock_guard lock(mutex);
    return first_at(node).last_setpoint;
}

std::vector<FakeSerialDevice::clock::time_point> FakeGateway::heartbeat_times() const {
    std::lock_guard lock(mutex);
    return heartbeats;
}

size_t FakeGateway::feed_packets_sent() const {
    std::lock_guard lock(mutex);
    return feed_count;
}

// A direct link ignores the node, and 255 selects all actuators. The pointers lead into actuators,
// so callers use them at once and do not keep them.
std::vector<FakeGateway::actuator_t*> FakeGateway::at(uint8_t node) {
    std::vector<actuator_t*> found;
    for (auto& a : actuators)
        if (direct || node == 255 || a.id() == node) found.push_back(&a);
    return found;
}

const FakeGateway::actuator_t& FakeGateway::first_at(uint8_t node) const {
    for (const auto& a : actuators)
        if (direct || a.id() == node) return a;
    // A mistyped id in a test fails loudly here, while the setters that go through at pass over
    // it. Node 255 is no broadcast in this lookup.
    throw std::out_of_range("no fake actuator with id " + std::to_string(node));
}

// --- the serial side ---------------------------------------------------------------------------

void FakeGateway::answer(const bytes_t& request) {
    const uint8_t id = id_of(request);
    // Noted before the routing below, so heartbeats are timed in both modes.
    if (id == static_cast<uint8_t>(P::HeartbeatPulse)) heartbeats.push_back(clock::now());
    if (direct) {
        // Version and text requests use the scripted replies of the base class, whose version text
        // was chosen in the constructor.
        if (id == static_cast<uint8_t>(P::GetVersion) || id == static_cast<uint8_t>(P::AsciiProtocol))
            FakeSerialDevice::answer(request);
        else
            actuator_answer(actuators.front(), request);
        return;
    }
    answer_gateway(request);
}

void FakeGateway::answer_gateway(const bytes_t& request) {
    const uint8_t id = id_of(request);
    switch (static_cast<P>(id)) {
        // Byte 1 names the node and the inner packet starts at byte 2, so a wrapper of two bytes
        // holds nothing to pass on.
        case P::GatewayWrap:
            if (request.size() > 2)
                to_actuators(std::to_integer<uint8_t>(request[1]), bytes_t(request.begin() + 2, request.end()));
            return;
        case P::ScanBus:
            // Three bytes mean a move from the id in byte 1 to the one in byte 2 and go to that
            // actuator; other lengths are a query to all. The packet is passed on whole, as
            // ScanBus travels unwrapped.
            to_actuators(request.size() == 3 ? std::to_integer<uint8_t>(request[1]) : 255, request);
            return;
        case P::HeartbeatPulse:
            return;
        case P::GetVersion:
        case P::AsciiProtocol:
            FakeSerialDevice::answer(request);
            return;
        case P::PullSingleParam: {
            if (request.size() < 3) return;
            // The index stands in byte 2. The gateway answers for its members 0 to 2 and stays
            // silent for a higher index.
            const size_t index = std::to_integer<uint8_t>(request[2]);
            if (index > 2) return;
            bytes_t reply{request[0]};
            append_members(reply, gateway, only<gw_configuration>(index));
            queue_reply(reply);
            return;
        }
        case P::PushSingleParam: {
            if (request.size() < 3) return;
            const size_t index = std::to_integer<uint8_t>(request[2]);
            if (index > 2) return;
            // A scripted refusal is sent before the value is read, so the gateway keeps its old
            // setting.
            if (const uint8_t status = gateway_status(id); status != 0) {
                queue_reply({request[0], std::byte{status}});
                return;
            }
            try {
                // The value starts at byte 3, and the mask limits the read to the one member asked
                // for. A value that does not parse gets no reply.
                reflexio::from_bytes(std::span<const std::byte>(request).subspan(3), gateway,
                                     only<gw_configuration>(index));
            } catch (const std::exception&) {
                return;
            }
            queue_reply({request[0], std::byte{0}});
            return;
        }
        case P::CanBaudrate:
            // The length tells setting from reading: two bytes carry a new rate and get a status
            // back, other lengths get the current rate as four bytes.
            if (request.size() == 2) {
                const uint8_t status = gateway_status(id);
                if (status == 0) gateway.can_baudrate = static_cast<CAN_Baudrate>(std::to_integer<uint8_t>(request[1]));
                queue_reply({request[0], std::byte{status}});
            } else {
                bytes_t reply{request[0]};
                append(reply, static_cast<uint32_t>(gateway.can_baudrate));
                queue_reply(reply);
            }
            return;
        default:
            return;  // no actuator selected: dropped
    }
}

void FakeGateway::to_actuators(uint8_t node, const bytes_t& packet) {
    if (packet.empty()) return;
    for (auto* a : at(node))
        actuator_answer(*a, packet);
}

// Takes the packet by value because the wrapper goes in front of it: {21, 'o'} from actuator 5
// leaves as {34, 5, 21, 'o'}. On a direct link it leaves as it is.
void FakeGateway::send_from(const actuator_t& actuator, bytes_t packet) {
    // ScanBus replies leave the gateway unwrapped.
    if (!direct && id_of(packet) != static_cast<uint8_t>(P::ScanBus))
        packet.insert(packet.begin(), {std::byte{34}, std::byte{actuator.id()}});
    queue_reply(packet);
}

// Status 0 is reported unless the test scripted another for this id.
void FakeGateway::send_status(const actuator_t& actuator, uint8_t id) {
    const auto status = actuator.statuses.find(id);
    send_from(actuator, {std::byte{id}, std::byte{status == actuator.statuses.end() ? uint8_t{0} : status->second}});
}

// --- an actuator ---------------------------------------------------------------------------------

void FakeGateway::actuator_answer(actuator_t& a, const bytes_t& p) {
    const uint8_t id = id_of(p);
    if (const auto silent = a.silent.find(id); silent != a.silent.end() && silent->second) return;
    if (is_setpoint(id)) {
        // Keeps the id and up to four bytes of value, leaving the confirmation byte out of what
        // last_setpoint returns. A sixth byte of 1 asks for a status.
        a.last_setpoint.assign(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(p.size(), 5)));
        if (p.size() > 5 && p[5] == std::byte{1}) send_status(a, id);
        return;
    }
    // True means the packet was dealt with, even if no reply was sent, so the switch below must
    // not see it again.
    if (answer_configuration(a, p)) return;
    switch (static_cast<P>(id)) {
        case P::ScanBus:
            if (p.size() == 1) {
                send_from(a, {p[0], std::byte{a.id()}});
            } else if (p.size() == 3 && std::to_integer<uint8_t>(p[1]) == a.id()) {
                // The move is stored at once, so stored and live agree on the id. The reply comes
                // from the id then in force: moving 3 to 7 is confirmed by 7, or by 3 from a
                // legacy actuator.
                if (!a.legacy_can_id) {
                    a.live.can_bus_id = std::to_integer<uint8_t>(p[2]);
                    a.stored = a.live;
                }
                if (a.move_confirmation_lost) return;
                send_from(a, {p[0], std::byte{a.id()}});
            }
            return;
        case P::Release:
            // Replaces the last setpoint, so a test can tell that the release came after it.
            a.last_setpoint = {p[0]};
            if (p.size() > 1 && p[1] == std::byte{1}) send_status(a, id);
            return;
        case P::GetState:
            send_state(a);
            return;
        case P::ConfigureStateUpload: {
            // The id alone asks for the current mask, returned in the three bytes after the id.
            if (p.size() == 1) {
                bytes_t reply{p[0], std::byte{0}, std::byte{0}, std::byte{0}};
                app_utils::serial::to_bytes(reply.data() + 1, a.upload_mask);
                send_from(a, reply);
                return;
            }
            const auto rate = read_at<float>(p, 1);
            // Must be worked out before feed_rate is overwritten below. Stopping a feed that is
            // not running does not count.
            const bool stops_a_feed = rate == 0.0f && a.feed_rate > 0.0f;
            // A negative rate leaves the feed as it is, which lets a packet change the mask alone.
            if (rate >= 0.0f) {
                a.feed_rate = rate;
                a.next_feed = clock::now();
            }
            if (p.size() > 5) app_utils::serial::from_bytes(p.data() + 5, p.size() - 5, a.upload_mask);
            send_status(a, id);
            // Imitates a state packet that arrives after the stop was confirmed. Its fixed
            // timestamp lets a test recognise it, and later packets count on from there.
            if (stops_a_feed && a.state_after_stop) {
                a.uptime_ms = state_after_stop_stamp;
                send_state(a);
            }
            return;
        }
        case P::CollectSamples: {
            const auto count = read_at<int16_t>(p, 2);
            // A count of zero or less means 2000, and the scripted limit caps either: 100
            // requested with a limit of 10 gives 10 packets.
            const int samples = std::min(count > 0 ? count : 2000, a.sample_limit);
            for (int i = 0; i < samples; ++i) {
                mc_sample_t sample;
                // The sample number serves as the current, so a lost or reordered packet shows in
                // the values.
                sample.phase_current_U = ampere_t(static_cast<float>(i));
                bytes_t packet{p[0]};
                packet.resize(1 + reflexio::binary_size<mc_sample_t>());
                reflexio::to_bytes(std::span<std::byte>(packet).subspan(1), sample);
                send_from(a, packet);
            }
            return;
        }
        case P::FaultFeed: {
            if (p.size() < 2) return;
            const uint8_t action = std::to_integer<uint8_t>(p[1]);
            // Action 3 reads the fault. Lower actions are confirmed if byte 2 is 1, and higher
            // ones get no reply.
            if (action == 3)
                send_from(a, {p[0], p[1], static_cast<std::byte>(a.fault)});
            else if (action < 3 && p.size() > 2 && p[2] == std::byte{1})
                send_status(a, id);
            return;
        }
        // The last byte is 1 while the live configuration holds a pushed change that has not been
        // stored.
        case P::InitSession:
            send_from(a,
                      {p[0], std::byte{0x33}, std::byte{0x00}, std::byte{a.id()}, static_cast<std::byte>(a.changed)});
            return;
        case P::SetPositionZero: {
            // The new position takes bytes 2 to 5, so a shorter packet changes nothing; the reply
            // gives the position now in force after the status.
            if (p.size() >= 6) a.live.position_zero = degree_t(read_at<float>(p, 2));
            bytes_t reply{p[0], std::byte{0}};
            if (const auto status = a.statuses.find(id); status != a.statuses.end())
                reply[1] = std::byte{status->second};
            append(reply, a.live.position_zero.to<float>());
            send_from(a, reply);
            return;
        }
        case P::GetVersion: {
            bytes_t reply{p[0]};
            for (const char c : std::string_view(fake_actuator_version))
                reply.push_back(static_cast<std::byte>(c));
            send_from(a, reply);
            return;
        }
        case P::AsciiProtocol: {
            std::string command;
            for (size_t i = 1; i < p.size() && p[i] != std::byte{0}; ++i)
                command.push_back(static_cast<char>(p[i]));
            // One packet goes out per scripted line; a command without a script gets no reply.
            if (const auto* lines = text_reply(command))
                for (const std::string& line : *lines) {
                    bytes_t reply{p[0]};
                    for (const char c : line)
                        reply.push_back(static_cast<std::byte>(c));
                    send_from(a, reply);
                }
            return;
        }
        default:
            return;
    }
}

bool FakeGateway::answer_configuration(actuator_t& a, const bytes_t& p) {
    using mask_t = vorn_mc_conf_t::mask_t;
    const uint8_t id = id_of(p);
    const std::span<const std::byte> packet(p);
    switch (static_cast<P>(id)) {
        case P::SetVornConf: {
            // Storing is the default: only a zero in byte 1 keeps the push to the live
            // configuration. A packet of the id alone stores what is live now.
            const bool store = p.size() < 2 || p[1] != std::byte{0};
            if (const auto status = a.statuses.find(id); status != a.statuses.end() && status->second != 0) {
                send_status(a, id);  // refused, from the id it keeps
                return true;
            }
            if (p.size() > 2) {
                // Parsing into a copy means that a push failing halfway leaves the live
                // configuration whole. Members the mask leaves out keep their live values.
                vorn_mc_conf_t scratch = a.live;
                try {
                    mask_t mask;
                    // The mask has no fixed length here: parse_mask returns the bytes it took, and
                    // the members begin right after them.
                    const size_t used = reflexio::reflexio_view<vorn_mc_conf_t>::parse_mask(packet.subspan(2), mask);
                    // Bytes after the last member read are ignored, as on the board: a full
                    // push carries one spare zero.
                    reflexio::from_bytes(packet.subspan(2 + used), scratch, mask);
                } catch (const std::exception&) {
                    return true;  // no reply, nothing changed
                }
                a.live = scratch;
                a.changed = true;
            }
            // Checked after the push was applied, so the live values are new while the stored ones
            // stay old, and changed remains set for them.
            if (store && a.store_failing) {
                send_from(a, {std::byte{id}, std::byte{1}});
                return true;
            }
            if (store) {
                a.stored = a.live;
                a.changed = false;
            }
            send_status(a, id);  // from the new id when the push moved it
            return true;
        }
        case P::GetVornConf: {
            // A nonzero byte 1 reads the stored configuration, otherwise the live one. Without a
            // mask in the request the mask stays empty and the reply holds all members.
            const vorn_mc_conf_t& source = p.size() > 1 && p[1] != std::byte{0} ? a.stored : a.live;
            mask_t mask;
            if (p.size() > 2) {
                try {
                    reflexio::reflexio_view<vorn_mc_conf_t>::parse_mask(packet.subspan(2), mask);
                } catch (const std::exception&) {
                    return true;
                }
            }
            bytes_t reply{p[0]};
            append_members(reply, source, mask);
            // The limit does not count the packet id: with a limit of 10, eleven bytes remain.
            if (reply.size() - 1 > a.config_reply_limit) reply.resize(1 + a.config_reply_limit);
            send_from(a, reply);
            return true;
        }
        case P::PullSingleParam: {
            if (p.size() < 3) return true;
            const size_t index = std::to_integer<uint8_t>(p[2]);
            if (index > 129) return true;
            bytes_t reply{p[0]};
            append_members(reply, p[1] != std::byte{0} ? a.stored : a.live, only<vorn_mc_conf_t>(index));
            send_from(a, reply);
            return true;
        }
        case P::PushSingleParam: {
            if (p.size() < 3) return true;
            // A copy again, so that a value that does not parse leaves the live configuration
            // alone and gets no reply.
            vorn_mc_conf_t scratch = a.live;
            try {
                reflexio::from_bytes(packet.subspan(3), scratch, only<vorn_mc_conf_t>(std::to_integer<uint8_t>(p[2])));
            } catch (const std::exception&) {
                return true;
            }
            a.live = scratch;
            a.changed = true;
            // A nonzero byte 1 also stores, and it stores the whole live configuration, including
            // earlier pushes that were not stored.
            if (p[1] != std::byte{0}) {
                a.stored = a.live;
                a.changed = false;
            }
            send_status(a, id);
            return true;
        }
        case P::ClearConf:
            // Resets the stored configuration to its defaults; the live one keeps its values.
            a.stored = vorn_mc_conf_t{};
            send_status(a, id);
            return true;
        default:
            return false;
    }
}

// Apart from the fault and the timestamp the values are fixed, so tests can compare them exactly.
// They agree with each other: 24 V times 1.5 A is the 36 W of input power.
void FakeGateway::send_state(actuator_t& a) {
    feed_state_t state;
    state.board_temp = celsius_t(25.0f);
    state.mcu_temp = celsius_t(35.0f);
    state.input_current = ampere_t(1.5f);
    state.dutycycle = dutycycle_t(0.1f);
    state.speed = rpm_t(100.0f);
    state.input_voltage = volt_t(24.0f);
    state.fault = a.fault;
    state.position = degree_t(90.0f);
    state.input_power = watt_t(36.0f);
    // Each state takes its own stamp, one higher than the last, whether it was requested or fed.
    state.timestamp = a.uptime_ms++;
    bytes_t packet{std::byte{static_cast<uint8_t>(P::GetState)}};
    // Uses the actuator's upload mask for requested and fed states alike, so the client must
    // decode both with the mask it configured.
    append_members(packet, state, a.upload_mask);
    if (packet.size() - 1 > a.state_reply_limit) packet.resize(1 + a.state_reply_limit);
    send_from(a, packet);
}

void FakeGateway::produce_due(clock::time_point now) {
    for (auto& a : actuators) {
        // A rate of zero is skipped here, which also keeps the division below from dividing by
        // zero.
        if (a.feed_rate <= 0.0f || a.next_feed > now) continue;
        send_state(a);
        ++feed_count;
        const auto period =
            std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / a.feed_rate));
        // Counting from the due time and not from now keeps the rate steady. At 100 Hz a packet
        // due at 50 ms and sent at 53 leaves the next due at 60; sent at 75, it finds 60 already
        // past and the next is due at 85.
        a.next_feed += period;
        // A host that stopped reading does not get a backlog.
        if (a.next_feed < now) a.next_feed = now + period;
    }
}

}  // namespace vorn::testing

// The actuator's packet dispatch, its reply helpers, and the setpoint, state,
// fault, relay, heartbeat, reboot, session and version packets.
#include "mc/commands/commands_handler.hpp"

#include "app_utils/thread_local_address.hpp"
#include "comm/device/sys_lock.hpp"
#include "comm/vorn_enums.hpp"
#include "mc/build_info.hpp"
#include "mc/commands/configuration_checks.hpp"
#include "mc/hw/unique_id.hpp"
#include "mc/storage/conf_store.hpp"
#include "mc/vorn_mc.hpp"
#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/mc/mcu_identity.hpp"
#include "mock/sim_log.hpp"

#include <cmath>
#include <cstring>

namespace vorn {

namespace {

using P = VornPacketID;

// Fills the action byte of an unrequested fault packet. Requests use actions 0 to 4, and the
// replies to 3 and 4 echo theirs, so a host can tell this packet from an answer to its own query.
constexpr std::byte fault_notification{5};

// Id byte plus every member of the feed at most: 83 bytes.
constexpr size_t upload_capacity = 1 + reflexio::binary_size<feed_state_t>();
// Room for the id and the full feed means upload_state() fits even when its mask leaves nothing
// out.
APP_MODULE_LOCAL thread_local std::array<std::byte, upload_capacity> upload_buffer{};

// Any byte converts, including one that matches no enumerator, so every switch on the result needs
// a default.
P id_of(std::byte id) { return static_cast<P>(std::to_integer<uint8_t>(id)); }

// These packets are dropped while mc.is_input_allowed() is false. SetMaxBrakeCurrent shares
// handle_setpoint() with them but is not listed, so it is applied even then.
bool is_gated_setpoint(P id) {
    return id == P::SetDutyCycle || id == P::SetSpeed || id == P::Release || id == P::SetLockBrake ||
           id == P::SetPosition || id == P::SetCurrent || id == P::SetTorque;
}

}  // namespace

CommandsHandler::CommandsHandler(vorn_mc_t& core)
    : commands::CommandsHandler(ascii_reply_id), mc(core), scratch_view(scratch_conf) {
    // The mutexes have to be initialised before the first packet: every reply_t locks reply_mutex
    // and upload_state() locks upload_mutex.
    conf_mutex.init();
    reply_mutex.init();
    upload_mutex.init();
}

// --- replies ---

CommandsHandler::reply_t::reply_t(CommandsHandler& handler, const request_t& request)
    : handler_(handler), request_(request) {
    // All replies share one buffer, so the lock is held for the whole life of the reply_t. Do not
    // create a second one, or call reply_status(), while one is alive in the same scope.
    handler_.reply_mutex.lock();
    handler_.reply_buffer[0] = request.id;
}

// Destruction only frees the buffer; a reply that was not sent explicitly is discarded.
CommandsHandler::reply_t::~reply_t() { handler_.reply_mutex.unlock(); }

// A field goes in whole or not at all: one that does not fit leaves the buffer and size_
// unchanged, and the caller is not told.
void CommandsHandler::reply_t::put_bytes(std::span<const std::byte> bytes) {
    if (bytes.size() > handler_.reply_buffer.size() - size_) return;
    std::memcpy(handler_.reply_buffer.data() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
}

// For writers that serialise straight into the buffer: fill the free tail returned here, then pass
// the number of bytes written to commit().
std::span<std::byte> CommandsHandler::reply_t::space() { return std::span(handler_.reply_buffer).subspan(size_); }

// The count is clamped to the free space, so size_ cannot pass the end of the buffer and the
// subtraction in put_bytes() cannot wrap.
void CommandsHandler::reply_t::commit(size_t n) { size_ += std::min(n, handler_.reply_buffer.size() - size_); }

// Runs with reply_mutex still held, so no other reply can overwrite the bytes while they are
// handed over. The request's own sender is passed along, which directs the answer to whoever
// asked.
void CommandsHandler::reply_t::send() {
    const std::span<const std::byte> packet(handler_.reply_buffer.data(), size_);
    handler_.log_packet("[MC]sending", packet);
    handler_.send_packet(packet, request_.sender);
}

// Sends the request's id followed by one status byte. It takes reply_mutex itself, so work that
// produces the status is done before the call.
void CommandsHandler::reply_status(const request_t& request, bool ok) {
    reply_t reply(*this, request);
    reply.put(ok ? SUCCESS_CODE : ERROR_CODE);
    reply.send();
}

void CommandsHandler::ack_if_requested(const request_t& request) { ack_status_if_requested(request, true); }

// The flag is the first byte the handler has not yet read, so call this only after consuming the
// arguments. A SetSpeed packet of id, four float bytes and 1 is answered; without the last byte,
// or with any value but 1, nothing is sent.
void CommandsHandler::ack_status_if_requested(const request_t& request, bool ok) {
    const std::span<const std::byte> rest = request.body.rest();
    if (!rest.empty() && rest[0] == std::byte{1}) reply_status(request, ok);
}

// The packet must hold at least its id byte, which is read for the name. The level check comes
// first so that nothing is formatted when logging is off.
void CommandsHandler::log_packet(std::string_view what, std::span<const std::byte> packet) const {
    if (!::mock::log::enabled(1)) return;
    ::mock::log::line(what, enumatic::to_string(id_of(packet[0])), packet.size(), "B", "@", ::mock::log::now());
}

// Keep this list in step with the dispatch: a new packet that answers with a status belongs here,
// one that answers with data does not.
bool CommandsHandler::has_reply(std::byte packet_id) const {
    // Only requests answered by a status: an error byte in a data reply would
    // read as data.
    switch (id_of(packet_id)) {
        case P::SetVornConf:
        case P::FaultFeed:
        case P::SetDutyCycle:
        case P::SetSpeed:
        case P::Release:
        case P::SetLockBrake:
        case P::SetSpeedPID:
        case P::SetPosition:
        case P::SetCurrent:
        case P::SetTorque:
        case P::ConfigureStateUpload:
        case P::ClearConf:
        case P::SetMaxCurrent:
        case P::IcmuCalibrationData:
        case P::SetMaxBrakeCurrent:
        // Its reply carries the status first and the position zero after it, so a lone error byte
        // still reads correctly.
        case P::SetPositionZero:
        case P::PushSingleParam:
            return true;
        default:
            return false;
    }
}

// --- dispatch ---

void CommandsHandler::process_packet_impl(std::span<const std::byte> packet, PacketSender* sender) {
    log_packet("[MC]receives", packet);
    // The reader starts behind the id byte, and handlers take the request by reference, so what
    // they consume also moves the point where the acknowledge flag is looked for. The packet must
    // not be empty.
    request_t request{packet[0], sender, buffer::BufferReader(packet.subspan(1))};
    const P id = id_of(request.id);
    // A gated setpoint is dropped here before anything else happens: no acknowledgement is sent,
    // even if asked for, and the heartbeat is not reset.
    if (is_gated_setpoint(id) && !mc.is_input_allowed()) return;

    switch (id) {
        case P::SetDutyCycle:
        case P::SetSpeed:
        case P::Release:
        case P::SetLockBrake:
        case P::SetPosition:
        case P::SetCurrent:
        case P::SetTorque:
        case P::SetMaxBrakeCurrent:
            handle_setpoint(request);
            return;
        case P::SetPositionZero:
            handle_set_position_zero(request);
            return;
        case P::GetState:
            // The refresh has to come first, because upload_state() serialises mc.feed as it
            // stands.
            mc.refresh_mc_state();
            upload_state();
            return;
        case P::ConfigureStateUpload:
            handle_configure_state_upload(request);
            return;
        case P::CollectSamples:
            handle_collect_samples(request);
            return;
        case P::FaultFeed:
            handle_fault_feed(request);
            return;
        case P::AsciiProtocol:
            // The text is everything behind the id byte; its length comes from the packet size, so
            // no terminator is needed.
            process_ascii_commands(
                std::string_view(reinterpret_cast<const char*>(packet.data() + 1), packet.size() - 1));
            return;
        case P::GatewayWrap:
            handle_gateway_wrap(request);
            return;
        case P::GetVersion:
            handle_get_version(request);
            return;
        case P::HeartbeatPulse:
            mc.heartbeat.reset();
            return;
        case P::Reboot:
            mc.reboot();
            return;
        case P::InitSession:
            handle_init_session(request);
            return;

        case P::SetVornConf:
        case P::PushSingleParam:
            // One function serves both packets and tells them apart by the id. It finishes before
            // reply_status() locks the reply buffer.
            reply_status(request, set_conf_from_data(request.id, request.body));
            return;
        case P::GetVornConf:
        case P::GetVornConfDefault:
        case P::PullSingleParam:
            handle_pull(request);
            return;
        case P::ScanBus:
            handle_scan_bus(request);
            return;
        case P::CanBaudrate:
            handle_can_baudrate(request);
            return;
        case P::SetSpeedPID:
            handle_speed_pid(request);
            return;
        case P::GetSpeedPID: {
            const vorn_mc_conf_t& live = mc.get_configuration();
            // The order kp, ki, kd is the wire layout; the values carry no tags, so a host reads
            // them by position.
            reply_t reply(*this, request);
            reply.put(live.speed_kp);
            reply.put(live.speed_ki.value());
            reply.put(live.speed_kd.value());
            reply.send();
            return;
        }
        case P::SetMaxCurrent:
            handle_max_current(request);
            return;
        case P::GetMaxCurrent: {
            reply_t reply(*this, request);
            reply.put(mc.get_configuration().phase_current_max.value());
            reply.send();
            return;
        }
        case P::ClearConf:
            reply_status(request, conf_store::clear_store());
            return;
        case P::IcmuCalibrationData:
            handle_icmu_calibration(request);
            return;
        case P::JumpToBootloader:
            handle_jump_to_bootloader(request);
            return;
        case P::EraseNewApp:
        case P::BootloaderInstall:
            handle_flash_operation(request);
            return;
        case P::WriteNewAppData:
            handle_write_app_data(request);
            return;

        default:
            // An unknown id is only reported as text; the sender gets no status reply.
            print("unsupported packet ID: ", enumatic::to_string(id));
            return;
    }
}

// --- setpoints ---

void CommandsHandler::handle_setpoint(request_t& request) {
    const P id = id_of(request.id);
    // Release carries no value, so it is handled before the float is read; otherwise the read
    // would swallow the acknowledge flag that directly follows the id.
    if (id == P::Release) {
        mc.release_motor();
        mc.heartbeat.reset();
        ack_if_requested(request);
        return;
    }
    const float value = request.body.read<float>();
    // NaN and infinity never reach the motor control; such a packet is acknowledged as an error if
    // an answer was requested.
    bool applied = std::isfinite(value);
    if (applied) {
        switch (id) {
            case P::SetDutyCycle:
                mc.set_dutycycle(value);
                break;
            case P::SetSpeed:
                mc.set_speed_target(value);
                break;
            case P::SetLockBrake:
                mc.set_lockbrake(value);
                break;
            case P::SetPosition:
                // Without a configured encoder the target is refused, and the failure shows both
                // as text and in the acknowledgement.
                if (mc.encoder().is_configured()) {
                    mc.set_position_target(value);
                } else {
                    printf("cannot set position - encoder not configured");
                    applied = false;
                }
                break;
            case P::SetCurrent:
                mc.set_current(value, 0.0f);
                break;
            case P::SetTorque: {
                // Output torque = 1.5 p lambda iq |gear|: the gear multiplies the
                // motor's torque whichever way it turns the shaft; the sign
                // conventions are those of a current set-point.
                const vorn_mc_conf_t& c = mc.get_configuration();
                // With 7 pole pairs, a flux linkage of 0.005 and a gear ratio of -10 this gives
                // 1.5 * 7 * 0.005 * 10 = 0.525 Nm per ampere, so a request for 2.1 Nm becomes 4 A.
                const float nm_per_amp =
                    1.5f * static_cast<float>(c.pole_pairs) * c.motor_flux_linkage.value() * std::fabs(c.gear_ratio);
                // A pole pair count, flux linkage or gear ratio of zero would make the division
                // below infinite, so the setpoint is refused instead.
                applied = std::isfinite(nm_per_amp) && nm_per_amp > 0.0f;
                if (applied) mc.set_current(value / nm_per_amp, 0.0f);
                break;
            }
            case P::SetMaxBrakeCurrent:
                mc.set_brake_current(value);
                break;
            // A setpoint added to the dispatch needs its own case above: here applied stays true,
            // and the packet would be acknowledged without any effect.
            default:
                break;
        }
    }
    // A refused value still resets the heartbeat, since the packet shows that the host is there.
    mc.heartbeat.reset();
    ack_status_if_requested(request, applied);
}

void CommandsHandler::handle_set_position_zero(request_t& request) {
    const bool store = request.body.read<uint8_t>() != 0;
    bool ok;
    // Two forms exist: the store byte alone, or the store byte followed by an angle.
    if (request.body.remaining() == 0) {
        ok = mc.set_output_position_zero(store);
    } else {
        const float angle = request.body.read<float>();
        // A zero that is not a number would take every position with it.
        ok = std::isfinite(angle) && mc.set_output_position_zero(angle, store);
    }
    {
        // The zero in force is reported on failure too, so the host learns which one still
        // applies. The enclosing block releases the reply buffer before the heartbeat is reset.
        reply_t reply(*this, request);
        reply.put(ok ? SUCCESS_CODE : ERROR_CODE);
        reply.put(mc.get_configuration().position_zero.value());
        reply.send();
    }
    mc.heartbeat.reset();
}

// --- state ---

void CommandsHandler::upload_state() {
    ::comm::mutex_scope_t lock(upload_mutex);
    upload_buffer[0] = static_cast<std::byte>(P::GetState);
    size_t size = 1;
    // Read once, so that a mask changed during the loop cannot mix two layouts in one packet.
    const uint64_t mask = mc.upload_mask;
    for (size_t i = 0; i < feed_state_t::s_member_var_register.size(); ++i) {
        // A set bit leaves the member out, so a mask of 0 sends everything. With mask 5, members 0
        // and 2 are skipped and member 1 directly follows the id. Nothing in the packet marks the
        // gaps: the receiver must know the mask.
        if ((mask >> i) & 1u) continue;
        const reflexio::member_descriptor_t* member = feed_state_t::s_member_var_register[i];
        // Each member reports how many bytes it wrote, which places the next one right behind it.
        size += member->serialize_value(std::span<std::byte>(upload_buffer).subspan(size), &mc.feed);
    }
    send_packet(std::span<const std::byte>(upload_buffer.data(), size), nullptr);
}

void CommandsHandler::handle_configure_state_upload(request_t& request) {
    // The top two bits of a third mask byte are ignored.
    constexpr size_t mask_bits = 22;
    // An empty body is a query: the current mask goes back as three bytes, lowest first, and
    // nothing changes.
    if (request.body.remaining() == 0) {
        reply_t reply(*this, request);
        for (size_t k = 0; k < 3; ++k)
            reply.put(static_cast<uint8_t>((mc.upload_mask >> (8 * k)) & 0xFF));
        reply.send();
        return;
    }
    const float hertz = request.body.read<float>();
    // Faster than the feed thread keeps up (+inf too): refused as a whole, rather
    // than acknowledged and run at the old rate.
    if (hertz > max_state_feed_freq_hz) {
        reply_status(request, false);
        return;
    }
    // A negative rate or NaN keeps the rate: a host sends one to change only the mask.
    if (hertz >= 0.0f) mc.set_state_feed_freq(hertz);
    // A packet with only a rate keeps the mask it finds.
    if (request.body.remaining() > 0) {
        // One or two mask bytes are accepted as well; the bits they do not cover become 0, so
        // those members are sent.
        const size_t n = std::min<size_t>(request.body.remaining(), 3);
        const std::span<const std::byte> bytes = request.body.read_bytes(n);
        uint64_t mask = 0;
        // Bit j comes from byte j / 8, lowest bit first: the bytes 0x05 0x01 set bits 0, 2 and 8,
        // giving 0x105.
        for (size_t j = 0; j < mask_bits && j / 8 < n; ++j) {
            if ((std::to_integer<unsigned>(bytes[j / 8]) >> (j % 8)) & 1u) mask |= uint64_t{1} << j;
        }
        // Assigned in one step from the local copy, so an upload does not meet a half-built mask.
        mc.upload_mask = mask;
    }
    reply_status(request, true);
}

void CommandsHandler::handle_collect_samples(request_t& request) {
    mc_sample_spec_t spec;
    reflexio::from_bytes(request.body.rest(), spec);
    StateSampler& sampler = mc.stateSampler();
    // The sender is set before sampling starts, so the sampler knows its destination from the
    // first sample.
    sampler.set_sender(get_sender(request.sender));
    sampler.start_sampling(spec.mode, spec.num_samples, spec.decimation, spec.send_mode, true);
}

// --- faults ---

void CommandsHandler::send_fault_state() {
    const std::array<std::byte, 3> packet{static_cast<std::byte>(P::FaultFeed), fault_notification,
                                          static_cast<std::byte>(mc.get_fault())};
    send_packet(packet, nullptr);
}

void CommandsHandler::handle_fault_feed(request_t& request) {
    const uint8_t action = request.body.read<uint8_t>();
    switch (action) {
        case 0:
        case 1:
            mc.fault_feed_enabled = action == 1;
            ack_if_requested(request);
            return;
        case 2:
            ack_if_requested(request);
            return;
        case 3: {
            reply_t reply(*this, request);
            // The action is echoed so that the host can tell the present fault (3) from the newest
            // recorded one (4).
            reply.put(action);
            reply.put(static_cast<int8_t>(mc.get_fault()));
            reply.send();
            return;
        }
        case 4: {
            // The counter keeps growing while the history is a ring, so the newest entry sits at
            // (count - 1) modulo its size: with 8 slots, a count of 11 means slot 2. Zero is
            // handled apart because 0 - 1 would wrap and pick a slot that was never written.
            const uint64_t count = mc.fault_history_counter;
            const FaultType newest = count == 0
                                         ? FaultType::NoFault
                                         : mc.get_fault_history()[(count - 1) % vorn_mc_t::fault_history_size].fault;
            reply_t reply(*this, request);
            reply.put(action);
            reply.put(static_cast<int8_t>(newest));
            reply.send();
            return;
        }
        default:
            return;
    }
}

// --- relay, identity, spontaneous packets ---

void CommandsHandler::handle_gateway_wrap(request_t& request) {
    const uint8_t destination = request.body.read<uint8_t>();
    const std::span<const std::byte> inner = request.body.rest();
    ::comm::can::CANAdapter& can = mc.canAdapter();
    // The inner packet, with its own id byte first, is forwarded unchanged. If CAN is not
    // configured or nothing follows the destination, it is dropped without a reply.
    if (can.is_configured() && !inner.empty()) can.send_buffer(destination, inner);
}

void CommandsHandler::handle_get_version(request_t& request) {
    // A host finds the device by its version and drives it next. While the start-up
    // runs, setpoints are dropped unanswered: the answer waits for its end, so that a
    // host that connects right after a reset is not told the device is there before it
    // takes commands.
    while (!mc.is_init_done())
        chThdSleepMilliseconds(1);
    const auto text = [](std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); };
    const std::byte bar{'|'};
    const auto uid = hw::uid_text();
    // Created only after the wait above, so the reply buffer is not locked while this thread
    // sleeps. Hosts split the text at the bars, so the order of the five fields is part of the
    // protocol.
    reply_t reply(*this, request);
    reply.put_bytes(text(firmware_label));
    reply.put(bar);
    reply.put_bytes(text(version::compilation_timestamp()));
    reply.put(bar);
    reply.put_bytes(text(version::git_rev()));
    reply.put(bar);
    reply.put_bytes(text(vorn_mc_t::get_name(mc.get_configuration())));
    reply.put(bar);
    reply.put_bytes(text(std::string_view(uid.data(), uid.size())));
    reply.send();
}

void CommandsHandler::handle_init_session(request_t& request) {
    // The low 12 bits of IDCODE are the device identifier; the mask removes the silicon revision
    // in the upper half, so 0x20036419 yields 0x419.
    const auto device_id = static_cast<uint16_t>(DBGMCU->IDCODE & 0xFFF);
    reply_t reply(*this, request);
    reply.put(device_id);
    reply.put(mc.canAdapter().get_node_id());
    reply.put(static_cast<uint8_t>(mc.volatile_changes ? 1 : 0));
    reply.send();
}

void CommandsHandler::send_hfi_L(uint8_t index, float inductance_uh) {
    // One id byte, one index byte and the four bytes of the float. The float starts at offset 2,
    // hence the memcpy rather than a store through a cast pointer.
    std::array<std::byte, 6> packet{static_cast<std::byte>(P::PlotData), std::byte{index}};
    std::memcpy(packet.data() + 2, &inductance_uh, sizeof(float));
    send_packet(packet.data(), packet.size());
}

void CommandsHandler::send_icmu_raw_data() {
    uint16_t first = 0;
    uint16_t second = 0;
    // Any nonzero result means there is no reading, and no packet is sent rather than one with
    // zeros.
    if (mc.encoder().read_raw_data(first, second) != 0) return;
    // The id, then two 16-bit words at offsets 1 and 3, in the processor's byte order.
    std::array<std::byte, 5> packet{static_cast<std::byte>(P::IcmuRawData)};
    std::memcpy(packet.data() + 1, &first, sizeof first);
    std::memcpy(packet.data() + 3, &second, sizeof second);
    send_packet(packet.data(), packet.size());
}

}  // namespace vorn

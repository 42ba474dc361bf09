// The actuator's configuration packets (push and pull, whole, masked and by
// member, persist and clear, speed gains and current limit, iC-MU
// calibration), its CAN identity (bus scan and re-addressing, bit rate) and
// the firmware update into the download zone.
#include "comm/device/sys_lock.hpp"
#include "comm/records/icmu_calib_configuration.hpp"
#include "comm/vorn_enums.hpp"
#include "mc/commands/commands_handler.hpp"
#include "mc/commands/configuration_checks.hpp"
#include "mc/hw/sys_lock_scope.hpp"
#include "mc/storage/bootlink_device.hpp"
#include "mc/storage/conf_store.hpp"
#include "mc/storage/flash.hpp"
#include "mc/threads/printer.hpp"
#include "mc/vorn_mc.hpp"
#include "mock/mc/flash.hpp"
#include "mock/mc/watchdog.hpp"

#include "app_utils/exception.hpp"
#include "app_utils/serial_buffer.hpp"

#include <cstring>

namespace vorn {

namespace {

using P = VornPacketID;
using mask_t = vorn_mc_conf_t::mask_t;

constexpr size_t member_count = vorn_mc_conf_t::s_member_var_register.size();
constexpr size_t max_mask_bytes = app_utils::serial::mask_byte_count<member_count>;
// Where update packages are downloaded to.
constexpr unsigned long download_sector = 2;

P id_of(std::byte id) { return static_cast<P>(std::to_integer<uint8_t>(id)); }

// Built on the first call and kept for the life of the program, so a pull may hold a pointer to it
// while it serializes.
const vorn_mc_conf_t& declared_defaults() {
    static const vorn_mc_conf_t defaults{};
    return defaults;
}

// A set bit leaves its member out: with only bits 0 and 2 set, members 0 and 2 are skipped and the
// others are transferred.
mask_t mask_of(std::span<const std::byte> bytes) {
    mask_t mask;
    app_utils::serial::from_bytes(bytes.data(), bytes.size(), mask);
    return mask;
}

}  // namespace

// --- the common road of a change ---

bool CommandsHandler::apply_scratch() {
    // The caller holds conf_mutex and has started from a copy of the live record; otherwise the
    // comparison would treat stale members as requested changes.
    const std::string error = configuration_error(scratch_conf, mc.get_configuration());
    if (!error.empty()) {
        ::vorn::comm::printf("%s", error.c_str());
        return false;
    }
    mc.set_configuration(scratch_view);
    return true;
}

// Call it after a successful apply, since it stores what is live at that moment. A failure does
// not undo the apply: the change stays in force.
bool CommandsHandler::store_live() {
    if (mc.store_configuration(nullptr)) return true;
    ::vorn::comm::printf("error storing configuration");
    return false;
}

// --- push ---

bool CommandsHandler::set_conf_from_data(std::byte id, buffer::BufferReader& body) {
    ::comm::mutex_scope_t lock(conf_mutex);
    // A fresh copy each time also makes an aborted request harmless: if the body ends inside a
    // value, the half-filled scratch record is never applied and the next change overwrites it.
    scratch_conf = mc.get_configuration();
    bool store = true;
    bool pushed = false;
    // The body may stop early: empty means store, one byte is the store flag alone, and a full
    // push is flag, mask length, mask, then the values of the members whose bits are clear.
    if (id_of(id) == P::SetVornConf) {
        if (body.remaining() > 0) {
            store = body.read<uint8_t>() != 0;
            if (body.remaining() > 0) {
                const uint8_t mask_bytes = body.read<uint8_t>();
                // Mask bytes beyond the record's would be read as member data.
                if (mask_bytes > max_mask_bytes) {
                    ::vorn::comm::printf("configuration refused: a mask of %u bytes, at most %u",
                                         static_cast<unsigned>(mask_bytes), static_cast<unsigned>(max_mask_bytes));
                    return false;
                }
                const mask_t mask = mask_of(body.read_bytes(mask_bytes));
                reflexio::from_bytes(body.rest(), scratch_conf, mask);
                pushed = true;
            }
        }
    } else {
        store = body.read<uint8_t>() != 0;
        const uint8_t index = body.read<uint8_t>();
        if (index < member_count) {
            // The single-member push reuses the masked reader: all bits set except the one at
            // `index`, so the rest of the body is read as that member's value.
            mask_t mask;
            mask.set();
            mask.reset(index);
            reflexio::from_bytes(body.rest(), scratch_conf, mask);
            pushed = true;
        }
    }
    if (pushed) {
        if (!apply_scratch()) return false;
    } else {
        // No member was pushed, so the scratch record is still the copy of the live one. It is
        // applied again without the checks, which judge changes.
        mc.set_configuration(scratch_view);
    }
    // Without the store flag, success means applied only. With it, a failed store returns false
    // although the new configuration is already live.
    return !store || store_live();
}

// --- pull ---

void CommandsHandler::handle_pull(request_t& request) {
    const P id = id_of(request.id);
    buffer::BufferReader& body = request.body;
    ::comm::mutex_scope_t lock(conf_mutex);
    // The id picks the defaults or the live record, but a store flag other than 0 in the body
    // replaces either with the stored record further down.
    const vorn_mc_conf_t* source = id == P::GetVornConfDefault ? &declared_defaults() : &mc.get_configuration();
    mask_t mask;
    if (body.remaining() > 0) {
        const bool store = body.read<uint8_t>() != 0;
        if (id == P::PullSingleParam) {
            if (body.remaining() > 0) {
                const uint8_t index = body.read<uint8_t>();
                // An index equal to the member count leaves every bit set, so the reply is the id
                // alone; a larger index gets no reply.
                if (index > member_count) return;
                mask.set();
                if (index < member_count) mask.reset(index);
            }
        } else if (body.remaining() > 0) {
            // No member data follows a pull's mask: bytes beyond the record's
            // mask are ignored.
            mask = mask_of(body.read_bytes(body.read<uint8_t>()));
        }
        if (store) {
            if (!conf_store::read_configuration(scratch_conf)) return;
            source = &scratch_conf;
        }
    }
    // Built only after the last early return, so the reply buffer is not taken for a pull that
    // ends unanswered. conf_mutex stays held through the send because `source` may point to the
    // scratch record.
    reply_t reply(*this, request);
    const std::span<std::byte> out = reply.space();
    size_t size = 0;
    // Values follow each other in register order with no index or separator, so the host needs the
    // mask it sent to split them. `size` is both the write offset and the length to commit.
    for (size_t i = 0; i < member_count; ++i) {
        if (mask.test(i)) continue;
        size += vorn_mc_conf_t::s_member_var_register[i]->serialize_value(out.subspan(size), source);
    }
    reply.commit(size);
    reply.send();
}

// --- single settings ---

void CommandsHandler::handle_speed_pid(request_t& request) {
    // The inner block releases conf_mutex before the acknowledgement, so a busy transport cannot
    // hold up configuration changes from other links.
    bool ok;
    {
        ::comm::mutex_scope_t lock(conf_mutex);
        scratch_conf = mc.get_configuration();
        // Each read advances the body, so the order of these statements is the packet layout:
        // three floats, 12 bytes, and a 13th byte of 1 asks for the acknowledgement.
        scratch_conf.speed_kp = request.body.read<float>();
        scratch_conf.speed_ki = hertz_t(request.body.read<float>());
        scratch_conf.speed_kd = second_t(request.body.read<float>());
        ok = apply_scratch();
    }
    ack_status_if_requested(request, ok);
}

void CommandsHandler::handle_max_current(request_t& request) {
    bool ok;
    {
        ::comm::mutex_scope_t lock(conf_mutex);
        scratch_conf = mc.get_configuration();
        // The new limit is also judged against the live fault level: 40 A with a fault level of 30
        // A is refused and the old limit stays.
        scratch_conf.phase_current_max = ampere_t(request.body.read<float>());
        ok = apply_scratch();
    }
    ack_status_if_requested(request, ok);
}

void CommandsHandler::handle_icmu_calibration(request_t& request) {
    ::comm::mutex_scope_t lock(conf_mutex);
    scratch_conf = mc.get_configuration();
    // As far as the body reaches: the members it does not carry keep their
    // live values.
    std::span<const std::byte> in = request.body.rest();
    for (const reflexio::member_descriptor_t* member : icmu_calib_configuration::s_member_var_register) {
        if (in.empty()) break;
        // The body may end between members but not inside one: 3 bytes left for a 4-byte member
        // throw, before anything has been applied.
        if (in.size() < member->serial_size()) {
            APP_THROW(reflexio::CorruptedDeserializationException, member->name,
                      ": not enough data for deserialization of",
                      reflexio::record_type_name<icmu_calib_configuration>(), "required", member->serial_size(),
                      "bytes, found", in.size());
        }
        in = in.subspan(member->deserialize_value(in, &scratch_conf.icmu_config));
    }
    // The order matters: the encoder is given the live record, so the change must be applied
    // first. If the encoder then fails, the new calibration remains live and stored.
    if (!apply_scratch() || !store_live()) {
        reply_status(request, false);
        return;
    }
    EncoderAdapter& encoder = mc.encoder();
    if (!encoder.configure_iCMU(mc.get_configuration().icmu_config)) {
        reply_status(request, false);
        return;
    }
    bool all_saved = true;
    const auto& results = encoder.get_configuration_results();
    // A result other than 0 marks a parameter that was not saved. The loop runs to the end so that
    // each of them reaches the console before the single error status.
    for (size_t i = 0; i < results.size(); ++i) {
        if (results[i] == 0) continue;
        ::vorn::comm::printf("calibration status [%d] = %d", static_cast<int>(i), static_cast<int>(results[i]));
        all_saved = false;
    }
    if (!all_saved) ::vorn::comm::printf("Some parameters were not saved to icmu encoder: \n");
    reply_status(request, all_saved);
}

// --- CAN identity ---

void CommandsHandler::handle_scan_bus(request_t& request) {
    buffer::BufferReader& body = request.body;
    const uint8_t own = mc.get_configuration().can_bus_id;
    // The reply object lives only inside this call, so the reply mutex is taken after conf_mutex
    // and released at once.
    const auto reply_id = [&](uint8_t id) {
        reply_t reply(*this, request);
        reply.put(id);
        reply.send();
    };
    if (body.size() == 0) {
        reply_id(own);
        return;
    }
    if (body.size() != 2) return;
    const uint8_t addressed = body.read<uint8_t>();
    const uint8_t next = body.read<uint8_t>();
    // Several nodes can receive the same request; one that is not addressed stays silent, so only
    // the node with that id answers.
    if (addressed != own) return;
    if (next == own) {
        reply_id(own);
        return;
    }
    ::comm::mutex_scope_t lock(conf_mutex);
    scratch_conf = mc.get_configuration();
    scratch_conf.can_bus_id = next;
    // Kept because the apply and the rollback both go through set_configuration, and a request
    // that ends without effect must leave the flag as it was.
    const bool was_volatile = mc.volatile_changes;
    if (!apply_scratch()) {
        reply_id(own);
        return;
    }
    // The reply tells the host which id to use from now on: for node 5 and a body of [5, 9] it is
    // 9 once stored, and 5 when the change was refused or could not be stored.
    if (store_live()) {
        reply_id(next);
        return;
    }
    // Not stored: back to the id the host knows, rather than a node that
    // answers from an id it will forget at the next start.
    scratch_conf.can_bus_id = own;
    mc.set_configuration(scratch_view);
    mc.volatile_changes = was_volatile;
    reply_id(own);
}

void CommandsHandler::handle_can_baudrate(request_t& request) {
    buffer::BufferReader& body = request.body;
    // A body of exactly one byte sets the rate; any other length is a query, answered with the
    // live code as four bytes.
    if (body.size() != 1) {
        reply_t reply(*this, request);
        reply.put(static_cast<uint32_t>(mc.get_configuration().can_baudrate));
        reply.send();
        return;
    }
    const uint8_t code = body.read<uint8_t>();
    ::comm::mutex_scope_t lock(conf_mutex);
    scratch_conf = mc.get_configuration();
    // The cast accepts any byte; the check in apply_scratch refuses codes above 7, such as 8. A
    // set request gets no reply either way, and a refusal shows only on the console.
    scratch_conf.can_baudrate = static_cast<CAN_Baudrate>(code);
    if (!apply_scratch()) return;
    if (!mc.store_configuration(&scratch_conf)) ::vorn::comm::printf("error storing configuration");
}

// --- firmware update ---

void CommandsHandler::handle_jump_to_bootloader(request_t& request) {
    // An empty body names no mode and is ignored before the read, which needs a byte.
    if (request.body.remaining() == 0) return;
    switch (request.body.read<uint8_t>()) {
        case 1:
            bootlink::reset_in_recovery_mode(0);
        case 2:
            bootlink::reset_in_update_mode(0);
        default:
            return;
    }
}

void CommandsHandler::handle_flash_operation(request_t& request) {
    const bool erase = id_of(request.id) == P::EraseNewApp;
    // `rest()` looks at the flag without consuming it. A missing flag byte counts as 0, so
    // installing has to be asked for.
    const bool install = !erase && request.body.remaining() > 0 && request.body.rest()[0] != std::byte{0};
    if (erase) mc.release_motor();
    int32_t result;
    {
        // Setpoints from other links are dropped and the heartbeat waits a
        // minute while the flash is busy; nothing else runs meanwhile.
        vorn_mc_t::InputLock input_lock(mc);
        utils::sys_lock_scope_t system_lock;
        watchdog::indulgent_context indulgent;
        result = erase ? flash::erase_zone_if_not_empty(mock::get_flash_sector(download_sector))
                       : bootlink::update_bootloader(install);
    }
    // The reply is built after the block has released the system lock and the input lock, because
    // sending may block and needs other threads to run.
    reply_t reply(*this, request);
    if (erase) {
        // The two requests answer in different shapes: an erase returns its 32-bit result
        // unchanged, a bootloader update a single status byte.
        reply.put(result);
    } else {
        reply.put(result == 0 ? SUCCESS_CODE : ERROR_CODE);
    }
    reply.send();
}

void CommandsHandler::handle_write_app_data(request_t& request) {
    buffer::BufferReader& body = request.body;
    // Separate statements fix the read order: 2 bytes of chunk, 4 of CRC, 1 of count, then the
    // data. A count of 128 needs a body of at least 135 bytes; a shorter one is dropped before
    // anything is written.
    const auto chunk = body.read<uint16_t>();
    const auto crc = body.read<uint32_t>();
    const auto count = body.read<uint8_t>();
    const std::span<const std::byte> data = body.read_bytes(count);
    const int32_t result = bootlink::remote_write_data(mock::get_flash_sector(download_sector), chunk, crc, data);
    reply_t reply(*this, request);
    // The write's own result goes back unchanged, so the host can judge each chunk before it sends
    // the next.
    reply.put(result);
    reply.send();
}

}  // namespace vorn

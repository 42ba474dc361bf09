// The actuator client's configuration: board copies and stale masks, whole and masked
// pushes and pulls, single parameters and configuration files.

#include <array>
#include <ctime>
#include <filesystem>
#include <optional>

#include "app_utils/block_indent.hpp"
#include "app_utils/exception.hpp"
#include "app_utils/make_string.hpp"
#include "client/client_log.hpp"
#include "client/common/reply.hpp"
#include "client/vorn_client.hpp"
#include "mc/configuration_utils.hpp"

namespace vorn {

namespace {

using app_utils::serial::make_buffer;
using config_mask_t = VornClient::config_mask_t;

// In a transfer mask a set bit leaves a member out. The inversion here gives the opposite form,
// with only the bit of can_bus_id set, so `mask & can_id_member()` is non-zero exactly when the
// mask leaves the CAN id out.
const config_mask_t& can_id_member() {
    static const config_mask_t member = ~vorn_mc_conf_t::make_vars_mask(&vorn_mc_conf_t::can_bus_id);
    return member;
}

uint8_t index_of_member(const config_mask_t& only) {
    // A mask that leaves out every member but one names that member's index.
    const config_mask_t member = ~only;
    // The inverted mask has one set bit, and its position is the index: a mask with only bit 3
    // clear gives 3. If two members were kept, the lower index would win. The index travels as one
    // byte, so it has to stay below 256.
    return static_cast<uint8_t>(member._Find_first());
}

}  // namespace

// --- board copies, editor and stale masks -----------------------------------------------------

void VornClient::mark_stale(bool stored, const config_mask_t& members) {
    std::lock_guard lock(data_mutex);
    // A set bit means that the board copy's member can't be relied on. Bits are only added here,
    // so members marked by earlier pushes stay stale until mark_current clears them.
    stale_masks[stored] |= members;
}

void VornClient::mark_current(bool stored, const config_mask_t& members) {
    std::lock_guard lock(data_mutex);
    stale_masks[stored] &= ~members;
}

// May return null, which callers have to check. The lock covers copying the pointer, not later
// access to the record, which the caller then shares with this client.
std::shared_ptr<vorn_mc_conf_t> VornClient::vorn_configuration(bool stored) const {
    std::lock_guard lock(data_mutex);
    return board_configurations[stored];
}

void VornClient::load_editor_config(std::string_view path) {
    // Read aside first: the reader thread looks at the editor's HFI step count.
    vorn_mc_conf_t loaded = editor_config;
    load_from_file(path, loaded);
    std::lock_guard lock(data_mutex);
    // Reached only when the file loaded without an exception, so a failed load leaves the editor
    // configuration as it was.
    editor_config = loaded;
}

config_mask_t VornClient::get_stale_mc_configuration_mask(bool stored) const {
    std::lock_guard lock(data_mutex);
    return stale_masks[stored];
}

// Asks about the members that the mask keeps. With members 2 and 5 stale, a mask that leaves out 5
// still gives true because of 2; one that leaves out both gives false.
bool VornClient::has_stale_mc_configuration(bool stored, const config_mask_t& mask) const {
    std::lock_guard lock(data_mutex);
    return (stale_masks[stored] & ~mask).any();
}

void VornClient::invalidate_config_params(bool stored) {
    std::lock_guard lock(data_mutex);
    stale_masks[stored].set();
}

void VornClient::rebase_editor_configuration(bool stored, const config_mask_t& mask) {
    // vorn_configuration takes data_mutex itself, so it is called before this method takes the
    // lock.
    const auto board = vorn_configuration(stored);
    if (!board) APP_THROW(app_utils::Exception, "on-board configuration has not been loaded");
    std::lock_guard lock(data_mutex);
    reflexio::copy_values(editor_config, *board, mask);
}

// --- whole-record transfers ----------------------------------------------------------------------

void VornClient::check_can_id_move(const vorn_mc_conf_t& conf, const config_mask_t& mask) const {
    // Nothing to check when the CAN id is left out or equals the current one. For node 5, a record
    // with id 5 returns here, while one with id 7 goes on to the check that 7 is free.
    if ((mask & can_id_member()).any() || conf.can_bus_id == get_node_id()) return;
    // A push that carries another CAN id moves the actuator there: the same refusals as a
    // move by push_can_id (a default record carries the gateway's own id 1).
    serial_hub->check_node_id_free(conf.can_bus_id);
}

bool VornClient::push_configuration(const vorn_mc_conf_t& conf, bool store_it, const config_mask_t& mask) {
    // Both checks come before anything is marked or sent, so a configuration refused here leaves
    // the stale masks and the actuator untouched.
    check_finite_configuration("push_configuration", conf, mask);
    check_can_id_move(conf, mask);
    const FeedOffContext feed_off(*this);
    // Marked before sending, because a push that times out or fails may still have changed the
    // actuator. Success does not clear the marks either: the members stay stale until a pull reads
    // them back.
    mark_stale(store_it, ~mask);

    // Sent as packed: a full push ends in the packer's one spare zero byte, which the
    // actuator ignores after its last member.
    const bytes_t request =
        make_buffer(VornPacketID::SetVornConf, store_it, reflexio::reflexio_view<const vorn_mc_conf_t>(conf, mask));

    // Read once before sending, so that the request is addressed to, and a move is followed from,
    // the same id.
    const uint8_t old_id = get_node_id();
    const bool moves = !(mask & can_id_member()).any() && conf.can_bus_id != old_id;
    if (!moves) return send_bytes_wait_ok(request, configuration_timeout);
    // An actuator that takes the change answers from its new id, also when it then fails
    // to store it; one that refuses it stays and answers from the old one.
    const std::array<int, 2> reply_ids{make_reply_id(conf.can_bus_id, VornPacketID::SetVornConf),
                                       make_reply_id(VornPacketID::SetVornConf)};
    if (reply_ids[0] == reply_ids[1]) {
        // A direct actuator's replies name no node: after a failure only its id tells
        // whether it took the change.
        const bool ok = send_bytes_wait_ok(request, &reply_ids[0], configuration_timeout);
        // A success needs no further question. After a failure the live id is read back, and the
        // hub follows the move only if the actuator already reports the new id; the result stays
        // false even then.
        if (ok || pull_live_can_id() == conf.can_bus_id) serial_hub->follow_node_move(old_id, conf.can_bus_id);
        return ok;
    }
    int answered = 0;
    const bytes_t reply = serial_hub->send_bytes_wait_any_reply(serial_hub->wrap_message(old_id, request), reply_ids,
                                                                answered, configuration_timeout);
    // Which id answered decides on the move, and the reply's content decides on the result. Going
    // from 5 to 7, a failure reported from 7 still makes the hub follow to 7, but the method
    // returns false.
    if (answered == reply_ids[0]) serial_hub->follow_node_move(old_id, conf.can_bus_id);
    return reply_ok(reply);
}

// Asks for the running value, not the stored one, by sending false as the packet's stored flag.
// The id is expected in byte 1 of the reply, so fewer than two bytes throws.
uint8_t VornClient::pull_live_can_id() {
    static const uint8_t index = index_of_member(vorn_mc_conf_t::make_vars_mask(&vorn_mc_conf_t::can_bus_id));
    const bytes_t reply =
        send_bytes_wait_reply(make_buffer(VornPacketID::PullSingleParam, false, index), default_reply_timeout);
    if (reply.size() < 2) APP_THROW(app_utils::Exception, "no CAN id in the reply:", reply);
    return std::to_integer<uint8_t>(reply[1]);
}

// The flag picks both the board copy to send and whether the actuator stores it. The empty mask
// leaves nothing out, so the CAN id goes along and the move checks of push_configuration apply.
bool VornClient::push_vorn_configuration(bool stored) {
    const auto board = vorn_configuration(stored);
    if (!board) APP_THROW(app_utils::Exception, "on-board configuration has not been loaded");
    return push_configuration(*board, stored, config_mask_t{});
}

bool VornClient::push_editor_configuration(bool store_it) {
    return push_configuration(editor_config, store_it, config_mask_t{});
}

// `missing` is an output reference rather than a return value, so the caller can still read it
// when pull_object throws.
void VornClient::pull_configuration_tracked(vorn_mc_conf_t& conf, bool stored, const config_mask_t& mask,
                                            config_mask_t& missing) {
    const FeedOffContext feed_off(*this);
    pull_object(*this, VornPacketID::GetVornConf, configuration_timeout, conf, mask, &stored, &missing);
    // Skipped when the pull throws, so a failed transfer marks nothing as current here.
    mark_current(stored, ~mask);
}

void VornClient::pull_configuration(vorn_mc_conf_t& conf, bool stored, const config_mask_t& mask) {
    config_mask_t missing;
    pull_configuration_tracked(conf, stored, mask, missing);
}

vorn_mc_conf_t VornClient::pull_configuration(bool stored, const config_mask_t& mask) {
    vorn_mc_conf_t conf;
    pull_configuration(conf, stored, mask);
    return conf;
}

void VornClient::pull_vorn_configuration(bool stored, const config_mask_t& mask) {
    std::shared_ptr<vorn_mc_conf_t> board = vorn_configuration(stored);
    if (!board) {
        board = std::make_shared<vorn_mc_conf_t>();
        std::lock_guard lock(data_mutex);
        // Installed before the transfer, which then fills this same record in place. Members that
        // the mask leaves out keep their default values in a new record.
        board_configurations[stored] = board;
    }
    config_mask_t missing;
    try {
        pull_configuration_tracked(*board, stored, mask, missing);
    } catch (const reflexio::PartialDeserializationException& e) {
        // Only what arrived is current; members the actuator did not send stay stale.
        mark_current(stored, ~mask & ~missing);
        APP_THROW(app_utils::Exception,
                  "configuration was only partially deserialized - that can be resolved with an actuator software "
                  "update.\nDetails:",
                  app_utils::stripTrace(e.what()));
    }
}

bool VornClient::persist_vorn_local_configuration() {
    // Stores what the pushes that came before it left, not half of one under way.
    const TransferTurn turn(*this);
    // The packet carries only the store flag and no members, unlike the one in push_configuration.
    return send_bytes_wait_ok(make_buffer(VornPacketID::SetVornConf, true), default_reply_timeout);
}

bool VornClient::clear_configuration() {
    const TransferTurn turn(*this);
    // Only the stored side is invalidated; the mask of the running configuration is not touched.
    // It happens before sending, so a lost reply also leaves the stored copy marked stale.
    invalidate_config_params(true);
    return send_bytes_wait_ok(make_buffer(VornPacketID::ClearConf), clear_configuration_timeout);
}

// --- single parameters ---------------------------------------------------------------------------------

bool VornClient::push_multi_turn_position(bool use_multi_turn, bool store_it) {
    CLIENT_LOG_BLOCK(use_multi_turn, store_it);
    // A member of the configuration, as the pushes and pulls by member: in their order.
    const TransferTurn turn(*this);
    static const uint8_t index =
        index_of_member(vorn_mc_conf_t::make_vars_mask(&vorn_mc_conf_t::use_multi_turn_position));
    // The member is addressed by its index, so the packet holds just the store flag, the index and
    // the value instead of a masked record.
    return send_bytes_wait_ok(make_buffer(VornPacketID::PushSingleParam, store_it, index, use_multi_turn),
                              default_reply_timeout);
}

bool VornClient::pull_multi_turn_position(bool stored) {
    CLIENT_LOG_BLOCK(stored);
    const TransferTurn turn(*this);
    static const uint8_t index =
        index_of_member(vorn_mc_conf_t::make_vars_mask(&vorn_mc_conf_t::use_multi_turn_position));
    const bytes_t reply =
        send_bytes_wait_reply(make_buffer(VornPacketID::PullSingleParam, stored, index), default_reply_timeout);
    if (reply.size() < 2) APP_THROW(app_utils::Exception);
    // Byte 1 carries the value, as in pull_live_can_id; any non-zero byte counts as true.
    return reply[1] != std::byte{0};
}

// Sends only the listed members and never stores them, since the store flag is fixed to false. The
// other members of `conf` may hold defaults: the mask keeps them, including the CAN id, out of the
// packet.
template <class... Members>
bool VornClient::push_members(const vorn_mc_conf_t& conf, Members vorn_mc_conf_t::*... members) {
    return push_configuration(conf, false, vorn_mc_conf_t::make_vars_mask(members...));
}

bool VornClient::push_max_current(ampere_t current) {
    CLIENT_LOG_BLOCK(current);
    // Checked here under the parameter's own name, before a record is built or anything is sent.
    check_wire_value("current", current.to<float>());
    vorn_mc_conf_t conf;
    conf.phase_current_max = current;
    return push_members(conf, &vorn_mc_conf_t::phase_current_max);
}

bool VornClient::push_max_supply_current(ampere_t current) {
    CLIENT_LOG_BLOCK(current);
    check_wire_value("current", current.to<float>());
    vorn_mc_conf_t conf;
    conf.supply_current_max = current;
    return push_members(conf, &vorn_mc_conf_t::supply_current_max);
}

// Reads the running value. The local record is filled in one member only, so nothing else in it
// may be returned.
ampere_t VornClient::pull_max_current() {
    vorn_mc_conf_t conf;
    pull_configuration(conf, false, vorn_mc_conf_t::make_vars_mask(&vorn_mc_conf_t::phase_current_max));
    return conf.phase_current_max;
}

ampere_t VornClient::pull_max_supply_current() {
    vorn_mc_conf_t conf;
    pull_configuration(conf, false, vorn_mc_conf_t::make_vars_mask(&vorn_mc_conf_t::supply_current_max));
    return conf.supply_current_max;
}

bool VornClient::push_speed_pid(float kp, hertz_t ki, second_t kd) {
    CLIENT_LOG_BLOCK(kp, ki, kd);
    check_wire_value("kp", kp);
    check_wire_value("ki", ki.to<float>());
    check_wire_value("kd", kd.to<float>());
    vorn_mc_conf_t conf;
    conf.speed_kp = kp;
    conf.speed_ki = ki;
    conf.speed_kd = kd;
    // The three gains travel in one packet with one reply, so a single result covers them all.
    return push_members(conf, &vorn_mc_conf_t::speed_kp, &vorn_mc_conf_t::speed_ki, &vorn_mc_conf_t::speed_kd);
}

bool VornClient::push_position_pid(float kp, hertz_t ki, second_t kd) {
    CLIENT_LOG_BLOCK(kp, ki, kd);
    check_wire_value("kp", kp);
    check_wire_value("ki", ki.to<float>());
    check_wire_value("kd", kd.to<float>());
    vorn_mc_conf_t conf;
    conf.position_kp = kp;
    conf.position_ki = ki;
    conf.position_kd = kd;
    return push_members(conf, &vorn_mc_conf_t::position_kp, &vorn_mc_conf_t::position_ki, &vorn_mc_conf_t::position_kd);
}

// Shared by both loops and reads the running configuration. The tuple order is kp, ki, kd,
// matching the parameters of the push methods.
std::tuple<float, hertz_t, second_t> VornClient::pull_pid(bool speed) {
    vorn_mc_conf_t conf;
    if (speed) {
        pull_configuration(conf, false,
                           vorn_mc_conf_t::make_vars_mask(&vorn_mc_conf_t::speed_kp, &vorn_mc_conf_t::speed_ki,
                                                          &vorn_mc_conf_t::speed_kd));
        return {conf.speed_kp, conf.speed_ki, conf.speed_kd};
    }
    pull_configuration(conf, false,
                       vorn_mc_conf_t::make_vars_mask(&vorn_mc_conf_t::position_kp, &vorn_mc_conf_t::position_ki,
                                                      &vorn_mc_conf_t::position_kd));
    return {conf.position_kp, conf.position_ki, conf.position_kd};
}

std::tuple<float, hertz_t, second_t> VornClient::pull_speed_pid() { return pull_pid(true); }

std::tuple<float, hertz_t, second_t> VornClient::pull_position_pid() { return pull_pid(false); }

// --- files ------------------------------------------------------------------------------------------------

std::string VornClient::save_config(const reflexio::reflexio_view<const vorn_mc_conf_t>& view, std::string_view name) {
    // The hub's clock: a simulated device stamps its files with simulated time.
    const auto now = serial_hub->time_now();
    const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[30] = {};
    // The result has 15 characters for a four-digit year, plus the terminator, so it fits the
    // 30-byte buffer.
    std::strftime(stamp, sizeof(stamp), "%Y%m%d_%H%M%S", &local);

    std::string file_name(name);
    // A name that ends in ".yaml" is used unchanged, so saving again under it gives the same file
    // name. Otherwise "motor" becomes "motor.", the stamp and ".yaml". The test is case-sensitive,
    // so "motor.YAML" gets the stamp too.
    if (!(name.size() >= 5 && name.ends_with(".yaml"))) file_name = std::string(name) + "." + stamp + ".yaml";

    // The stamp and the connected version head the file as two "#" lines, which YAML treats as
    // comments. The stamp is thus kept even when the file name has none.
    save_configuration_to_file(view, file_name, "# " + std::string(stamp) + "\n# " + get_connected_version() + "\n");
    if (get_verbose()) {
        std::error_code error;
        // The error_code overload keeps a failed path lookup from throwing after the file is
        // already written; the path only serves the message.
        const auto absolute = std::filesystem::absolute(file_name, error);
        app_utils::BlockIndent(app_utils::make_string("saved config to:", absolute.string()), false);
    }
    return file_name;
}

}  // namespace vorn

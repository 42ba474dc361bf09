#pragma once
// vorn::VornSerialHub: the host's link to one serial port, behind which sits either a CAN
// gateway (relaying packets to the actuators on its bus) or one actuator attached directly.
//
// On top of the serial packet handler it:
//   - wraps requests for an actuator behind the gateway as [34, node, request] and sends
//     them unchanged to a direct actuator (make_message_buffer, send_packet_wait_reply);
//   - gives a wrapped packet the reply identifier node x 256 + packet id and strips the
//     wrap before the packet is queued or routed (to_reply_identifier);
//   - routes every packet that no caller waits for to the client registered under its
//     source node (route_received_packet); an unwrapped one (the gateway's own, or
//     anything from a direct actuator) to the registered client of the lowest id;
//   - keeps the client registry (node id -> VornClient, not owned);
//   - on a gateway, reads the gateway's CAN id and scans its bus at every connect;
//   - runs the heartbeat (HeartbeatPulse every 100 ms from the reader loop, only while
//     connected) and the state polling (refresh_state of every client each period);
//   - owns the firmware updater of the device on the port.
//
// Threads, and what they call:
//   callers        every operation; a bus scan holds the connect lock throughout;
//   reader thread  to_reply_identifier (every packet), route_received_packet and through
//                  it VornClient::packet_reception_filter (and the clients' fault
//                  callbacks), the heartbeat;
//   polling thread the polling function: VornClient::refresh_state of each client; a
//                  refresh that fails is printed, unless the simulated set-up behind the
//                  port was taken down (devices_taken_down), which no refresh outlives.
// Callbacks running on the reader or polling thread must not wait for replies, connect,
// disconnect, or create or destroy clients of the same hub: the reader is what delivers
// replies, and a client's destruction waits for the threads that are using it.
//
// Locks, in the order they may be taken:
//   connect lock (the endpoint's, recursive)  registry changes, scans, connect/disconnect
//   registry_mutex  clients, clients_in_use; never held while a client is called or while
//                   waiting for a reply
//   heartbeat_pauses.mutex, polling_pauses.mutex  held while the activity is switched, on
//                   or off, by a caller or a pause (the endpoint's own locks inside); the
//                   reader a heartbeat needs starts, and is waited for, after the switch
//   bus_mutex       gateway_info, scanned_nodes (leaf)
// A client is called by the reader or the polling thread only while it is marked in use;
// unregister_client waits until no such call runs, so a client's destructor never races
// a routed packet or a refresh.
//
// After an automatic disconnect (a reader error) the heartbeat and the polling function
// stay installed, and a connect (auto-connect's or a caller's) or a port scan keeps them
// through the disconnects it makes on its way, so that they resume when the link comes
// back. disconnect() removes both.
//
// Transfers pause polling (a port scan the heartbeat too), on any number of threads at
// once: the last pause to end switches it on again, unless a caller switched it on or off
// meanwhile. The last call that switched an activity holds, as for a client's state feed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app_utils/units.hpp"
#include "client/common/version_utils.hpp"
#include "client/serial_packet_handler.hpp"
#include "client/vorn_app_updater.hpp"
#include "comm/bootlink.hpp"
#include "comm/vorn_enums.hpp"

namespace vorn {

class VornClient;
class VornSerialHub;

/// The hub's receive function (reader thread): hands a packet nobody waits for to the
/// client of its source node; true when a client consumed it.
bool route_received_packet(VornSerialHub& hub, std::span<const std::byte> packet);

class VornSerialHub : public SerialPacketHandler {
public:
    /// One node of a gateway's bus, or the gateway itself.
    struct bus_node_info_t {
        uint8_t id = 0;
        std::string name;        // empty until read
        version_info_t version;  // empty until read
        CAN_Baudrate_wrapper_t::EnumType can_baudrate = CAN_Baudrate::_125K;

        bus_node_info_t() = default;
        explicit bus_node_info_t(uint8_t node_id) : id(node_id) {}
    };
    using bus_state_t = std::vector<bus_node_info_t>;
    using millisecond_f_t = units::unit_of<units::time::milliseconds_>;

    static constexpr uint8_t gateway_wrap_id = 34;
    static constexpr uint16_t vendor_id = 0xF055;
    /// Longest message (wrap included) whose frame fits the devices' 512-byte buffers.
    static constexpr size_t max_message_size = 506;
    static constexpr size_t max_name_size = 32;
    static constexpr uint8_t unassigned_node = 255;
    static constexpr milliseconds heartbeat_period{100};
    static constexpr milliseconds scan_timeout{500};
    static constexpr milliseconds parameter_timeout{500};

    /// Pauses heartbeat for its lifetime. The last pause to end, of any thread, switches it
    /// on again if it was on when a pause began, unless a caller switched it on or off
    /// meanwhile (start_heartbeat, stop_heartbeat, disconnect). Ending inside a catch
    /// handler, a pause leaves it off, its restart owed to the next pause that ends. A failed
    /// restart is printed, never thrown, and stays owed.
    class HeartbeatOffContext {
    public:
        explicit HeartbeatOffContext(VornSerialHub& hub);
        ~HeartbeatOffContext();
        HeartbeatOffContext(const HeartbeatOffContext&) = delete;
        HeartbeatOffContext& operator=(const HeartbeatOffContext&) = delete;

    private:
        VornSerialHub& hub;
    };

    /// The same for state polling (activate_state_polling, deactivate_state_polling); the
    /// restart keeps the period.
    class PollingOffContext {
    public:
        explicit PollingOffContext(VornSerialHub& hub);
        ~PollingOffContext();
        PollingOffContext(const PollingOffContext&) = delete;
        PollingOffContext& operator=(const PollingOffContext&) = delete;

    private:
        VornSerialHub& hub;
    };

    /// Opens nothing: the port name is kept for connect.
    explicit VornSerialHub(const std::string& port_name = {});
    /// Stops polling, heartbeat and reader before releasing what they use. Registered
    /// clients are not told: they hold the hub, so this runs after the last of them.
    ~VornSerialHub() override;
    VornSerialHub(const VornSerialHub&) = delete;
    VornSerialHub& operator=(const VornSerialHub&) = delete;

    /// The ports whose hardware id carries the vendor prefix of 0xF055, and mock ports.
    static std::vector<PortInfo> list_vorn_ports();

    // --- sending --------------------------------------------------------------------------
    /// [34, node] behind a gateway, empty on a direct actuator: callers append the request.
    bytes_t make_message_buffer(uint8_t node) const;
    /// The request as it goes to `node`: behind make_message_buffer(node). Raises
    /// "Client is not connected - please connect first" (check_device_known).
    bytes_t wrap_message(uint8_t node, packet_view_t request) const;
    /// Sends the request to `node` (wrapped behind a gateway) and returns the reply without
    /// the wrap. Without `reply_id` it waits for node x 256 + request id (request id alone
    /// on a direct actuator). Time-outs as the endpoint's.
    bytes_t send_packet_wait_reply(uint8_t node, packet_view_t request, const int* reply_id, milliseconds timeout);
    bytes_t send_packet_wait_reply(uint8_t node, packet_view_t request, milliseconds timeout);
    /// Refuses a message of more than 506 bytes.
    void validate_message_pre_send(packet_view_t message) const override;

    // --- replies ----------------------------------------------------------------------------
    /// [34, source, id, ...] gives source x 256 + id and, with `consume`, drops the wrap; any
    /// other packet is its first byte (source 0). A packet [34] or [34, source] carries no
    /// inner id: it counts as an unwrapped packet of id 34. Raises on an empty packet.
    int to_reply_identifier(packet_view_t& packet, bool consume) const override;
    std::string packet_id_to_str(uint8_t id) const override;
    using SerialPacketHandler::received_queue_size;
    /// Packets queued under the id from source 0.
    size_t received_queue_size(VornPacketID id) const;

    // --- version and kind of device -------------------------------------------------------------
    std::string_view get_app_version_prefix() const override;
    /// The connected version text begins with "vorn_mc" (as of the last connect through
    /// connect(); a flag, so that any thread may ask while another connects).
    bool has_direct_vorn_mc_connection() const { return device.load() == device_t::direct_actuator; }
    /// Raises "Client is not connected - please connect first" until a connect has found
    /// out whether the port holds a gateway or an actuator: a request for a node cannot be
    /// addressed before, and the port may be open meanwhile (a connect checking the version).
    void check_device_known() const;
    using SerialPacketHandler::pull_version;
    /// GetVersion to the device on the port; keeps the parsed version in gateway_info (an
    /// empty version when the text does not parse). "" when no reply came (t <= 0).
    std::string pull_version(milliseconds timeout) override;
    /// GetVersion to one node; nothing is kept. "" when no reply came (t <= 0).
    std::string pull_node_version(uint8_t node, milliseconds timeout);
    /// Raises "bad version format:" while not connected.
    version_info_t get_connected_app_info() const;
    /// Major version above 0; otherwise false, or the error when `throw_if_not`.
    bool is_vorn_mc_version_compatible(std::string_view text, bool throw_if_not) const;
    bool is_connected_version_compatible(bool throw_if_not) const;

    // --- client registry (connect lock) ------------------------------------------------------------
    /// Under the client's node id; raises "client already registered for" when taken.
    void register_client(VornClient* client);
    /// Removes the client's entry (under whatever id it is filed) and waits until the reader
    /// and polling threads no longer use it. No entry, no effect.
    void unregister_client(VornClient* client);
    /// Moves the client filed under `old_id` to `new_id` and sets its node id. Nothing when
    /// no client is filed under `old_id`; raises "cannot move the client of node <old> to
    /// node <new> - client already registered for <new>", changing nothing, when another
    /// client is filed under `new_id`.
    void reassign_client_id(source_id_t old_id, source_id_t new_id);
    /// Files a registered client under `new_id` and sets its node id; raises "client already
    /// registered for" when another client holds `new_id`. An unregistered client only
    /// takes the id.
    void move_client(VornClient* client, source_id_t new_id);
    bool has_client(uint8_t id) const;
    size_t num_registered_clients() const;

    // --- services of the device on the port, through the hub's updater ----------------------------
    bool update_firmware(std::string_view path, bool install, bool bootloader, bool check_version);
    void reboot();
    void jump_to_bootloader(bootlink::BootKey key);

    // --- text commands ------------------------------------------------------------------------------
    using SerialPacketHandler::send_ascii_command;
    /// With polling paused: [21, text, 0] (node < 0) or [34, node, 21, text, 0] and the reply
    /// lines (time-out rules of the serial handler).
    std::vector<std::string> send_ascii_command(std::string_view text, milliseconds timeout, int node);
    using SerialPacketHandler::pop_ascii_command_replies;
    /// Collected text replies of the device on the port (identifier 21).
    std::vector<std::string> pop_ascii_command_replies();

    // --- gateway data ---------------------------------------------------------------------------------
    /// A copy: the gateway's id, name, version and CAN bit rate as last read or written.
    bus_node_info_t get_gateway_info() const;

    // --- CAN bus ----------------------------------------------------------------------------------------
    /// ScanBus, collecting every [0, id] for 500 ms; settles an actuator on the gateway's id
    /// (moved to a free id when id auto-mapping is on); optionally pulls names and
    /// versions. Holds the connect lock throughout. Nothing is sent on a direct actuator.
    bus_state_t scan_vorn_can(bool with_name, bool with_version);
    /// The serial handler's port scan; heartbeat and polling that were on come back with
    /// the live link the scan returns to.
    const std::vector<port_info_t>& scan_vorn_serial(bool force) override;
    bus_state_t get_scanned_vorn_nodes() const;
    void reset_scanned_vorn_nodes();
    void set_id_auto_mapping(bool on) { id_auto_mapping.store(on); }
    bool get_id_auto_mapping() const { return id_auto_mapping.load(); }
    /// Moves the actuator with id `old_id` to `new_id` (the ScanBus style, then, when the
    /// actuator does not confirm, PushSingleParam); moves its scanned node and its client.
    bool push_can_id(source_id_t old_id, source_id_t new_id);
    /// Raises the error of a move onto `new_id`: the gateway's id (behind a gateway), a
    /// scanned node's id, or the id of a registered client; checked in that order.
    void check_node_id_free(source_id_t new_id) const;
    /// The actuator of `old_id` answers from `new_id` now, whichever request moved it: its
    /// scanned node takes the new id (keeping its place in the list), then its client
    /// (reassign_client_id, whose refusal is raised).
    void follow_node_move(source_id_t old_id, source_id_t new_id);

    // --- the gateway's own parameters (unwrapped) --------------------------------------------------------
    uint8_t pull_can_id();
    bool push_can_id(uint8_t id);
    uint8_t get_node_id() const;
    std::string pull_name();
    bool push_name(std::string_view name);
    bool push_can_baudrate(CAN_Baudrate_wrapper_t::EnumType rate);
    CAN_Baudrate_wrapper_t::EnumType pull_can_baudrate();
    CAN_Baudrate_wrapper_t::EnumType get_node_baudrate() const;

    // --- actuator names (wrapped to one node) -----------------------------------------------------------
    std::string pull_node_name(uint8_t node, bool store_it);
    bool push_node_name(uint8_t node, std::string_view name, bool store_it);
    /// Raises "name cannot exceed 32 characters: ..." for a longer name.
    static void validate_name_size(std::string_view name);

    // --- heartbeat ---------------------------------------------------------------------------------------
    /// One [238], unwrapped, without waiting.
    void send_one_heartbeat();
    /// Installs the heartbeat as the reader's run-in-loop function (100 ms), replacing any;
    /// it sends only while the link is connected. A pause under way no longer restarts it.
    /// Where no reader runs it starts one and returns after its first pass, waited for once
    /// the switch is done: a fault callback in that pass may start or stop the heartbeat.
    void start_heartbeat();
    void stop_heartbeat();
    bool has_heartbeat() const;
    void set_auto_heartbeat(bool on) { auto_heartbeat.store(on); }
    bool get_auto_heartbeat() const { return auto_heartbeat.load(); }

    // --- state polling ----------------------------------------------------------------------------------
    /// Sets the period first when given; installs the polling function, which runs while
    /// connected. A pause under way no longer restarts polling.
    void activate_state_polling(const milliseconds* period);
    using SerialPacketHandler::set_polling_period;
    /// The value cut toward zero to whole milliseconds.
    void set_polling_period(millisecond_f_t period);
    /// Removes the polling function; returns once the polling thread has stopped. A pause
    /// under way no longer restarts polling.
    void deactivate_state_polling();
    bool has_state_polling() const;

    HeartbeatOffContext make_heartbeat_off_context() { return HeartbeatOffContext(*this); }
    PollingOffContext make_polling_off_context() { return PollingOffContext(*this); }

protected:
    /// The serial handler's connect; on a gateway then pull_can_id and a scan without
    /// names or versions (their errors leave connect after the link was taken down).
    /// Heartbeat and polling stay installed through the connect's own disconnects,
    /// whatever the outcome.
    bool connect_impl() override;
    /// The serial handler's disconnect; then, unless the link was lost to an error or a
    /// connect takes it down on its way, polling and heartbeat are removed; the scanned
    /// nodes are forgotten.
    void disconnect_impl() override;

private:
    friend bool route_received_packet(VornSerialHub& hub, std::span<const std::byte> packet);

    // The pauses of one background activity, heartbeat or polling, and the restart they owe
    // it. The mutex is held while the activity is switched: a caller's switch and a pause's
    // restart come one after the other, and the later one holds.
    struct activity_pauses_t {
        std::mutex mutex;
        int count = 0;              // pauses under way; guarded by mutex
        bool restart_owed = false;  // guarded by mutex
        /// A pause begins: an activity that is on is switched off, its restart owed.
        void begin(const std::function<bool()>& is_on, const std::function<void()>& off);
        /// A pause ends: the last one switches on what is owed.
        void end(const std::function<void()>& on, std::string_view failure_text);
        /// A caller's switch: no pause restarts the activity any more.
        void switch_to(const std::function<void()>& apply);
    };

    void install_heartbeat();
    void remove_heartbeat();
    void install_polling();
    VornClient* find_routing_client(uint8_t source);
    void acquire_client(VornClient* client);
    void release_client(VornClient* client);
    void poll_clients();
    bytes_t request_parameter(packet_view_t request);
    std::vector<uint8_t> collect_scan_replies();
    void remap_gateway_collision(int candidate);

    std::atomic<bool> auto_heartbeat{true};
    enum class device_t : uint8_t { unknown, gateway, direct_actuator };
    std::atomic<device_t> device{device_t::unknown};   // written by connect_impl and disconnect_impl
    std::atomic<std::thread::id> connecting_thread{};  // the thread inside connect_impl
    std::atomic<std::thread::id> scanning_thread{};    // the thread inside scan_vorn_serial
    activity_pauses_t heartbeat_pauses;
    activity_pauses_t polling_pauses;
    std::atomic<bool> id_auto_mapping{true};

    mutable std::mutex bus_mutex;
    bus_node_info_t gateway_info;  // guarded by bus_mutex
    bus_state_t scanned_nodes;     // guarded by bus_mutex; ascending ids, but a moved node keeps its place

    mutable std::mutex registry_mutex;
    std::condition_variable registry_cv;  // a client's use ended
    // Ordered: an unwrapped packet goes to the client of the lowest id.
    std::map<uint8_t, VornClient*> clients;                     // guarded by registry_mutex
    std::unordered_map<const VornClient*, int> clients_in_use;  // guarded by registry_mutex

    VornAppUpdater updater;
};

}  // namespace vorn

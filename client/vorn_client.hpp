#pragma once
// vorn::VornClient: one actuator on the host, reached through a shared VornSerialHub.
//
// Behind a gateway the hub wraps every request as [34, node, request] and the client is
// known by the actuator's CAN node id; on a directly attached actuator requests go
// unwrapped and the node id only files the client in the hub's registry (255: none yet).
// The client files itself with the hub when built and withdraws when destroyed; the hub
// then hands it every packet of its node that no caller waits for.
//
// What it offers: connect and versions, node id and name, setpoint commands with the
// acknowledgement rule (time-out 0: sent as [id, value], true at once; otherwise
// [id, value, 1] and [id, status] awaited), the configuration in RAM (volatile) and in the
// actuator's store (stored) pushed and pulled whole or by member, with per place a board
// copy and a stale mask, configuration files, the state feed and its history, samples,
// HFI points, faults and the fault callback, text commands, reboot and firmware update.
//
// Threads, and what they call:
//   callers         every operation, from any number of threads; blocking ones wait for
//                   replies on the calling thread and need nothing of Python; an operation
//                   whose exchange succeeds also restarts a feed that a pause could not
//                   (FeedOffContext), when no other thread holds the transfer turn;
//   reader thread   packet_reception_filter (through the hub), and from there the fault
//                   callback; a state that fits no mask makes it send the query of the
//                   actuator's members, never wait for the answer, which it delivers itself;
//   polling thread  refresh_state (through the hub).
// The fault callback runs on the hub's reader thread, with no lock of the client held:
// it must return promptly and must not wait for replies, nor create or destroy clients of
// the same hub, nor wait for a lock that a thread destroying this client may hold (the
// destructor waits for a running callback): a Python layer hands it to a thread of its own
// instead of taking the interpreter lock there.
//
// Transfers: the actuator takes in one message at a time, a feed setting must not be undone
// by a pause that began before it, and a change of the actuator must not land amid another
// caller's transfer (a new CAN id ends its replies and samples) nor overtake one that came
// before it. So the multi-frame transfers with the actuator (configuration pushes and
// pulls, collections until their samples are in, name reads and writes, text commands,
// firmware updates), every change of the state feed (configure and stop, a pause's stop and
// restart, an owed feed's restart), the short requests that read or change the actuator's
// configuration (position zero, multi-turn position, persist, clear, volatile changes), a
// move of the actuator's id or of the client's node, and reboots and bootloader jumps take
// the client's transfer turn (TransferTurn): one caller at a time, in the order they came,
// the holder again as often as it likes. The turn is no lock held across the holder's reply
// waits: the waiting callers sleep on it until it is handed on, waking for their thread's
// interruption check, and give up after the real-time guard. The reader and polling
// threads never take it, and neither does a caller for a setpoint, a state, a fault, a
// version or an accessor; an owed feed's restart only takes it when it is free.
//
// Locks: data_mutex guards everything the reader and polling threads share with callers
// (rings, history, feed settings, faults, callback, stale masks, names, the connected
// version) and the editor configuration's reads on the reader thread. It is a leaf lock
// except that the sample wait evaluates its predicate under the endpoint's receive-queue
// lock and takes data_mutex inside it; no code holds data_mutex while it sends, waits or
// calls out. The transfer turn's own mutex (comm/host_turn.hpp) is a leaf lock held only
// to take or hand on the turn. The turn comes before every lock of the hub and the
// endpoint: no code waits for it while holding one. Accessors return copies. Board copies
// and the editor configuration are written by callers only; callers that share one client
// across threads serialise those.

#include <atomic>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app_utils/circular_vector.hpp"
#include "app_utils/reflexio_view.hpp"
#include "app_utils/serial_buffer.hpp"
#include "app_utils/units.hpp"
#include "client/vorn_app_updater.hpp"
#include "client/vorn_serial_hub.hpp"
#include "comm/host_turn.hpp"
#include "comm/records/feed_state.hpp"
#include "comm/records/mc_sample.hpp"
#include "comm/records/vorn_mc_conf.hpp"
#include "comm/time_source.hpp"
#include "comm/vorn_enums.hpp"

namespace vorn {

/// One HFI inductance point: the angle's cosine and sine and the inductance in µH.
struct hfi_l_sample_t {
    float cos_angle = 0.0f;
    float sin_angle = 0.0f;
    float l_value = 0.0f;
};

class VornClient {
public:
    using milliseconds = std::chrono::milliseconds;
    using bytes_t = std::vector<std::byte>;
    using packet_view_t = std::span<const std::byte>;
    using config_mask_t = vorn_mc_conf_t::mask_t;  // 129 bits, set = member left out
    using state_mask_t = feed_state_t::mask_t;     // 22 bits, set = member not uploaded
    using fault_callback_t = std::function<void(FaultType)>;

    struct timed_state_t {
        float time = 0.0f;  // seconds since the hub's start
        feed_state_t state;
    };
    struct fault_history_entry_t {
        TimeSourceInterface::time_point time;  // the hub's clock
        FaultType fault_type = FaultType::NoFault;
    };

    /// Holds the client's transfer turn for its lifetime. Multi-frame transfers with the
    /// actuator and every change of its state feed take it, so that they run one at a
    /// time, in the order their callers came: the actuator takes in one message at a
    /// time, and the last feed setting a caller asked for is the one that holds. The
    /// thread that holds the turn may take it again. The wait for it wakes for the
    /// thread's interruption check as a reply wait does, and raises once the holder has
    /// kept the turn for the real-time guard (10 s) meanwhile: a transfer that hangs holds
    /// the others up no longer than a reply wait would.
    class TransferTurn : public HostTurn::Scope {
    public:
        explicit TransferTurn(VornClient& client) : Scope(client.transfer_turn) {}
        /// Takes the turn only when no other thread holds it or waits for it; owns() tells.
        TransferTurn(VornClient& client, std::try_to_lock_t) : Scope(client.transfer_turn, std::try_to_lock) {}
    };

    /// Takes the transfer turn, pauses the hub's state polling and stops an active state
    /// feed for its lifetime; at the end restarts the feed it stopped, then resumes
    /// polling and gives the turn back. A feed that is no longer owed then (stopped or
    /// configured meanwhile on this thread) is left as it is. A restart that fails
    /// prints a warning line and raises, unless an exception is already on its way out;
    /// either way the feed stays owed: the next exchange with the actuator that succeeds
    /// (on a caller's thread, the outermost pause's end included) restarts it, unless the
    /// feed is configured or stopped meanwhile. A stop that fails leaves the feed owed as
    /// well. A restart that the actuator refuses prints a warning line and owes nothing.
    class FeedOffContext {
    public:
        explicit FeedOffContext(VornClient& client);
        ~FeedOffContext() noexcept(false);
        FeedOffContext(const FeedOffContext&) = delete;
        FeedOffContext& operator=(const FeedOffContext&) = delete;

    private:
        TransferTurn turn;
        VornSerialHub::PollingOffContext polling_off;
        VornClient& client;
        bool was_active;
        bool restarts = false;
        int exceptions_at_start;
    };

    static constexpr milliseconds default_reply_timeout{100};
    /// An actuator answers the version that `connect()` asks for once its start-up has
    /// ended (about 140 ms after a reset at the default control rate), as the hub's own
    /// device does on the port.
    static constexpr milliseconds connect_timeout = AsyncPacketHandler::default_reply_timeout;
    /// Within `connect_timeout`, `connect()` asks for the version again after each stretch
    /// this long without an answer: a request lost in a reboot or a reset is asked again.
    static constexpr milliseconds connect_ask_quiet{100};
    static constexpr milliseconds configuration_timeout{200};
    static constexpr milliseconds clear_configuration_timeout{2000};
    static constexpr milliseconds sample_wait{500};
    /// Samples of an earlier collection that the actuator was told to stop have all come
    /// once none has come for this long (of the devices' time): the actuator then sends
    /// what it still holds back to back.
    static constexpr milliseconds stream_quiet{100};
    static constexpr size_t sample_capacity = 2000;
    static constexpr size_t hfi_capacity = 1000;
    /// The fault history keeps the latest changes, as the rings keep the latest samples.
    static constexpr size_t fault_history_capacity = 1000;
    static constexpr float default_feed_frequency_hz = 50.0f;
    static constexpr float default_history_seconds = 10.0f;
    /// While states keep not fitting, the actuator's mask is asked for at most this often.
    static constexpr milliseconds mask_query_interval{250};
    static constexpr uint8_t unassigned_node = VornSerialHub::unassigned_node;

    /// Files the client with `hub` (a hub of its own, with no port name, when empty) under
    /// `node_id`. Raises the hub's "client already registered for" when the id is taken.
    /// Sends nothing.
    explicit VornClient(std::shared_ptr<VornSerialHub> hub, uint8_t node_id = unassigned_node);
    explicit VornClient(uint8_t node_id = unassigned_node);
    /// Withdraws from the hub first (waiting for a routed packet or a refresh that is using
    /// the client), then releases the rest.
    ~VornClient();
    VornClient(const VornClient&) = delete;
    VornClient& operator=(const VornClient&) = delete;

    // --- identity -------------------------------------------------------------------------
    uint8_t get_node_id() const { return node_id.load(); }
    bool is_vorn_id_assigned() const { return get_node_id() != unassigned_node; }
    /// Addresses another node; the hub's registry follows (raises when another client is
    /// filed under that id). In the transfer turn, as push_node_id.
    void set_node_id(uint8_t id);
    /// Moves the actuator to another CAN id (hub push_can_id) and this client with it, in
    /// the transfer turn: after the transfers of other threads that came before it.
    bool push_node_id(uint8_t new_id);
    bool push_name(std::string_view name, bool persistent);
    /// Reads the actuator's name and keeps it.
    std::string pull_name(bool from_persistent_memory);
    std::string get_name() const;
    std::shared_ptr<VornSerialHub> get_serial_hub() const { return serial_hub; }
    VornSerialHub& get_vorn_hub() const { return *serial_hub; }
    bool get_verbose() const { return serial_hub->get_verbose(); }
    void set_verbose(bool on) { serial_hub->set_verbose(on); }

    // --- connection and versions ------------------------------------------------------------
    /// Connects the hub when needed; behind a gateway takes the first scanned node without
    /// a client when unassigned ("no vorn instance found", "no available vorn instance").
    /// Then asks the actuator for its version, on every kind of link, again after each
    /// quiet `connect_ask_quiet`, for `connect_timeout` in all (TimeoutException): true
    /// only once the actuator answers, that is takes requests. A link found broken
    /// meanwhile (the device on the port was reset or rebooted a moment before; a read or
    /// a write of this call met it) is connected again, once. A simulated device whose
    /// port is down while it starts again is waited for while the devices run: at most
    /// `connect_timeout` of their time, `AsyncPacketHandler::real_time_guard` of real time.
    bool connect();
    /// Disconnects the hub (for every client on it) and forgets the version.
    void disconnect(bool stop_auto_connect);
    bool is_connected() const;
    std::string get_connected_version() const;
    version_info_t get_connected_app_info() const;
    bool has_direct_vorn_mc_connection() const { return serial_hub->has_direct_vorn_mc_connection(); }
    std::string pull_version(milliseconds timeout);

    // --- reply identifiers --------------------------------------------------------------------
    /// node x 256 + id behind a gateway, id alone on a direct actuator.
    int make_reply_id(uint8_t node, VornPacketID id) const;
    int make_reply_id(VornPacketID id) const { return make_reply_id(get_node_id(), id); }

    // --- send helpers (wrapping for the gateway as needed) ---------------------------------------
    bytes_t send_bytes_wait_reply(packet_view_t request, const int* reply_id, milliseconds timeout);
    bytes_t send_bytes_wait_reply(packet_view_t request, milliseconds timeout);
    /// True for a reply of 2 or more bytes whose byte 1 is 0.
    bool send_bytes_wait_ok(packet_view_t request, const int* reply_id, milliseconds timeout);
    bool send_bytes_wait_ok(packet_view_t request, milliseconds timeout);
    /// Time-out 0: sends and returns true; otherwise send_bytes_wait_ok.
    bool send_bytes(packet_view_t request, milliseconds timeout);
    void start_heartbeat_if_needed();

    // --- setpoints ------------------------------------------------------------------------------
    bool command_current(ampere_t current, milliseconds timeout);
    bool command_brake_current(ampere_t current, milliseconds timeout);
    bool command_speed(rpm_t speed, milliseconds timeout);
    bool command_dutycycle(dutycycle_t duty, milliseconds timeout);
    bool command_position(degree_t position, milliseconds timeout);
    bool set_torque(newton_meter_t torque, milliseconds timeout);
    /// Does not start the heartbeat.
    bool release_motor(milliseconds timeout);
    bool stop(milliseconds timeout);

    // --- position zero and session --------------------------------------------------------------
    bool reset_position_zero(bool store);
    bool push_position_zero(degree_t zero, bool store);
    /// The actuator's running configuration differs from its stored one. False, with two
    /// lines on the error stream, when it does not answer within 100 ms or the link fails.
    bool vorn_has_volatile_changes();

    // --- device services through the client's own updater -----------------------------------------
    void reboot();
    void jump_to_bootloader(bootlink::BootKey key);
    void reboot_in_dfu();
    bool update_firmware(std::string_view path, bool install, bool bootloader, bool check_version);

    // --- text commands ----------------------------------------------------------------------------
    std::vector<std::string> send_ascii_command(std::string_view text, milliseconds timeout);
    std::vector<std::string> pop_ascii_command_replies();
    bool run_encoder_offset_detection(milliseconds timeout);
    /// Always raises: the feature is not in this build.
    bool calibrate_icmu_encoder(float num_rotations, bool manual, bool debug);

    // --- configuration: board copies, editor, stale masks ---------------------------------------------
    /// The board copy of that place, null until first pulled.
    std::shared_ptr<vorn_mc_conf_t> vorn_configuration(bool stored) const;
    bool did_load_vorn_configuration(bool stored) const { return vorn_configuration(stored) != nullptr; }
    vorn_mc_conf_t& editor_configuration() { return editor_config; }
    void load_editor_config(std::string_view path);
    config_mask_t get_stale_mc_configuration_mask(bool stored) const;
    /// Some member whose bit is clear in `mask` is stale in that place.
    bool has_stale_mc_configuration(bool stored, const config_mask_t& mask) const;
    void invalidate_config_params(bool stored);
    void rebase_editor_configuration(bool stored, const config_mask_t& mask);

    // --- configuration transfers ----------------------------------------------------------------------
    /// SetVornConf of the members whose bit is clear, reply within 200 ms: true when the
    /// actuator took the configuration (and stored it, with `store_it`); false when it
    /// refused it and kept its values, or took it and then failed to store it. A push that
    /// moves the actuator to another CAN id is refused before sending as push_can_id
    /// refuses it; otherwise an actuator that took the new id, stored or not, answers from
    /// there and the hub's scanned node and this client follow it (follow_node_move), and a
    /// refusal comes from the old id. A direct actuator's failure names no id: its running
    /// CAN id is pulled to tell. A pushed float member that is not a finite number raises
    /// std::invalid_argument naming it, before anything is sent.
    bool push_configuration(const vorn_mc_conf_t& conf, bool store_it, const config_mask_t& mask);
    bool push_vorn_configuration(bool stored);
    bool push_editor_configuration(bool store_it);
    /// GetVornConf of the members whose bit is clear into `conf`, reply within 200 ms.
    void pull_configuration(vorn_mc_conf_t& conf, bool stored, const config_mask_t& mask);
    vorn_mc_conf_t pull_configuration(bool stored, const config_mask_t& mask);
    /// Into the board copy of that place. After a partial reply the copy keeps what came,
    /// only the members received count as current, and the partial error is raised.
    void pull_vorn_configuration(bool stored, const config_mask_t& mask);
    bool persist_vorn_local_configuration();
    bool clear_configuration();

    // --- single parameters ----------------------------------------------------------------------------
    bool push_multi_turn_position(bool use_multi_turn, bool store_it);
    bool pull_multi_turn_position(bool stored);
    bool push_max_current(ampere_t current);
    bool push_max_supply_current(ampere_t current);
    ampere_t pull_max_current();
    ampere_t pull_max_supply_current();
    bool push_speed_pid(float kp, hertz_t ki, second_t kd);
    bool push_position_pid(float kp, hertz_t ki, second_t kd);
    std::tuple<float, hertz_t, second_t> pull_speed_pid();
    std::tuple<float, hertz_t, second_t> pull_position_pid();

    // --- files --------------------------------------------------------------------------------------
    /// Writes "# <time>", "# <connected version>" and the view's YAML text; `name` is the file
    /// name when it ends in ".yaml" and has 5 or more characters, else name.<time>.yaml.
    /// Returns the file name; a file that cannot be opened or written raises an error
    /// naming it.
    std::string save_config(const reflexio::reflexio_view<const vorn_mc_conf_t>& view, std::string_view name);

    // --- state feed ----------------------------------------------------------------------------------
    /// In the transfer turn, with polling paused: the upload mask when given, then the rate
    /// (negative: keep). A rate that is no finite number raises std::invalid_argument,
    /// before anything is sent.
    bool configure_state_feed(hertz_t rate, const state_mask_t* fields);
    bool configure_state_feed(const state_mask_t& fields);
    /// Restarts the feed as last configured (mask and rate).
    bool configure_state_feed();
    bool stop_state_feed();
    hertz_t get_state_feed_freq() const;
    state_mask_t get_state_upload_mask() const;
    /// A feed packet has arrived, the latest within the window (100 ms, or one feed period
    /// when that is longer).
    bool is_state_feed_active() const;
    /// The actuator's feed settings: the mask it reports and, when it reports one, the rate
    /// (otherwise `rate` is left alone).
    void pull_feed_state_conf(hertz_t& rate, state_mask_t& fields);

    // --- states -----------------------------------------------------------------------------------------
    // States carry no mask, and another host may change the members an actuator sends. So
    // every state body is checked against the mask it is decoded with: one of another length
    // makes the client ask the actuator for its members (ConfigureStateUpload without a body)
    // and take those as its upload mask. A body that fits neither is never decoded.

    /// GetState within 100 ms into the view's record, decoded with the view's mask. A reply
    /// whose length does not fit that mask raises, rather than fill members with the bytes
    /// of others; the upload mask is learnt anew on the way.
    void pull_state(reflexio::reflexio_view<feed_state_t>& view);
    /// The same into a new record of defaults, with `fields` or the client's upload mask;
    /// without `fields`, a reply that does not fit the upload mask is decoded with the
    /// mask the actuator reports, when that one fits (the view carries it).
    reflexio::reflexio_fat_view<feed_state_t> pull_state(const state_mask_t* fields);
    /// GetState waiting quietly up to 100 ms; a reply becomes the newest history entry. One
    /// that fits neither the upload mask nor the mask the actuator reports is dropped and
    /// counted.
    void refresh_state();
    /// States that polling or the feed dropped because their length fit no mask; the first
    /// of each run of them prints a warning.
    uint64_t get_dropped_state_count() const;
    /// The newest state, or a record of defaults when there is none.
    feed_state_t get_latest_state() const;
    float get_latest_state_time() const;
    circular_vector_t<timed_state_t> collected_states() const;
    /// The history's length in seconds: capacity / feed frequency.
    second_t feed_state_history() const;
    void set_feed_state_history(second_t length);
    /// Empties the history; a capacity other than 0 becomes the new one.
    void reset_states(size_t capacity);

    // --- samples -----------------------------------------------------------------------------------------
    /// Sends CollectSamples with the feed paused; `reset` empties the ring when the first
    /// sample of this collection arrives. Samples carry no mark of their collection, so an
    /// earlier collection that may still be streaming (one that ended before all its
    /// samples came, however it ended, or one this call started without waiting for it) is
    /// ended first: a capture stop (mode Off, NoSend) goes out, and the samples that still
    /// come are dropped until none has come for stream_quiet. Only then does the request go
    /// out, so every sample that follows is this collection's. Samples that keep coming for
    /// the real-time guard raise "node N: the samples of an earlier collection still came
    /// after 10s; this collection was not started", and the next collection tries again.
    void collect_samples_async(const mc_sample_spec_t& spec, bool reset);
    /// The same, then waits until this collection has brought spec.num_samples samples
    /// (capped at the ring's capacity; none awaited for 0 or less) or 10 s passed, holding
    /// the transfer turn throughout. A collection that ends short prints a warning line
    /// with the counts. A link that goes down meanwhile ends the wait at once with
    /// "connection was lost while waiting for CollectSamples" (the samples that came stay
    /// in the ring). With `reset`, a collection of which nothing has arrived returns an
    /// empty ring, not the earlier collection's samples. An immediate capture (or a send of
    /// stored samples) of a positive count that brought all its samples has ended at the
    /// actuator too: the next collection goes out at once; any other leaves the next one to
    /// end it first.
    circular_vector_t<mc_sample_t> collect_samples(const mc_sample_spec_t& spec, bool reset);
    /// An immediate capture of `num_samples`, one every `decimation` interrupts, sent ASAP.
    /// Raises as check_sample_request, before anything is sent.
    circular_vector_t<mc_sample_t> collect_samples(int num_samples, int decimation);
    /// Raises std::invalid_argument, giving the range, for a count or step that the short
    /// form's request cannot carry as meant: `num_samples` in [1, 2000] (the request carries
    /// 16 signed bits, reads 0 and negative counts as other captures, and the ring holds
    /// 2000), `step` in [0, 255].
    static void check_sample_request(int num_samples, int step);
    circular_vector_t<mc_sample_t> collected_samples() const;
    void clear_collected_samples();

    // --- HFI points and raw encoder data ---------------------------------------------------------------------
    circular_vector_t<hfi_l_sample_t> get_hfi_samples() const;
    void clear_hfi_samples(size_t capacity);
    std::pair<std::vector<uint16_t>, std::vector<uint16_t>> get_icmu_raw_values() const;

    // --- faults ----------------------------------------------------------------------------------------------
    /// A new fault other than NoFault joins the history (the latest 1000 are kept); the
    /// fault becomes current.
    void set_current_fault(FaultType fault);
    /// FaultFeed [20, 3]; the reply must be exactly 3 bytes.
    FaultType pull_fault_state(milliseconds timeout);
    bool is_in_fault_state() const { return get_current_fault() != FaultType::NoFault; }
    FaultType get_current_fault() const;
    FaultType get_latest_fault() const;
    std::vector<fault_history_entry_t> get_fault_history() const;
    void reset_fault_history();
    /// Called on the hub's reader thread with the current fault after each fault report and
    /// each fed state that carries the fault; an empty function removes it.
    void set_on_fault_callback(const fault_callback_t& callback);
    /// The callback as installed (null when none).
    std::shared_ptr<const fault_callback_t> get_on_fault_callback() const;

    // --- called by the hub --------------------------------------------------------------------------------------
    /// Reader thread: a packet of this node (wrap removed) that no caller waits for; true
    /// when consumed.
    bool packet_reception_filter(packet_view_t packet);

    FeedOffContext make_feed_off_context() { return FeedOffContext(*this); }

private:
    friend class VornSerialHub;
    friend class FeedOffContext;
    friend class TransferTurn;

    /// The error of a caller that gave up waiting for the transfer turn.
    [[noreturn]] void raise_busy() const;
    void mark_stale(bool stored, const config_mask_t& members);
    void mark_current(bool stored, const config_mask_t& members);
    void check_can_id_move(const vorn_mc_conf_t& conf, const config_mask_t& mask) const;
    /// PullSingleParam of the running CAN id (100 ms).
    uint8_t pull_live_can_id();
    void pull_configuration_tracked(vorn_mc_conf_t& conf, bool stored, const config_mask_t& mask,
                                    config_mask_t& missing);
    template <class... Members>
    bool push_members(const vorn_mc_conf_t& conf, Members vorn_mc_conf_t::*... members);
    std::tuple<float, hertz_t, second_t> pull_pid(bool speed);
    bool command(VornPacketID id, packet_view_t body, milliseconds timeout);
    /// Raises std::invalid_argument, naming `name`, for a value that is no finite 32-bit float.
    static void check_wire_value(const char* name, float value);
    float seconds_since_start() const;
    /// Ends an earlier collection that may still be streaming, as collect_samples_async
    /// says. The caller holds the transfer turn.
    void end_earlier_collection();
    /// Where a collection started: the count of samples received when its request went out,
    /// from which its samples count, and the hub's link the request went out on.
    struct collection_start_t {
        uint64_t samples = 0;
        uint64_t link = 0;
    };
    /// collect_samples_async.
    collection_start_t start_collection(const mc_sample_spec_t& spec, bool reset);
    /// One attempt of connect; `anew` connects the hub again even if its link looks up.
    bool connect_once(bool anew);
    /// The hub's connect, waiting for the port of a simulated device that starts again.
    bool connect_hub();
    /// The version text, asked as `connect()` says.
    std::string ask_version();
    /// A feed that a pause stopped is not back yet.
    bool feed_owed() const;
    /// Restarts an owed feed unless a pause runs; a failure keeps it owed, quietly. Called
    /// on callers' threads after an exchange with the actuator succeeded.
    void restart_owed_feed();
    void report_feed_not_restarted(const std::string& reason) const;
    /// A restart that the actuator refused is not tried again; says so.
    void give_up_owed_feed();
    /// A ConfigureStateUpload request that is answered [243, status]; a report of the
    /// actuator's mask that comes first (the answer to a query of the feed path) is learnt
    /// and the wait goes on.
    bool send_feed_configuration(packet_view_t request);
    /// Asks the actuator which members it sends, waiting quietly up to 100 ms, and makes that
    /// the upload mask; false, and the mask kept, without a report.
    bool learn_state_upload_mask();
    /// Sends the same query without waiting: its answer comes to the packet filter. For the
    /// reader thread, which delivers that answer itself.
    void query_state_upload_mask();
    /// Takes a report [243, 3 mask bytes] (also with the rate before the mask) as the upload
    /// mask; false for any other ConfigureStateUpload packet.
    bool take_mask_report(packet_view_t reply);
    /// Whether a state that does not fit should ask for the actuator's mask: the first of a
    /// run of them does, later ones once per mask_query_interval.
    bool mask_query_due();
    /// Counts a state that fits no mask; the first of a run prints a warning. A dropped feed
    /// packet still shows the feed active.
    void drop_misfit_state(size_t body_size, const state_mask_t& mask, bool from_feed);
    /// A decoded state becomes the newest history entry; it ends a run of misfits.
    void store_state(const feed_state_t& state, bool from_feed);
    /// A state of the feed came at `now`: the feed is active, unless it is the one that was
    /// on its way when the actuator took a stop. Under data_mutex.
    void note_feed_state(float now);
    /// GetState within the default time-out; the whole reply.
    bytes_t request_state();
    /// A state reply into the view, after checking its length against the view's mask.
    static void decode_state(const bytes_t& reply, reflexio::reflexio_view<feed_state_t>& view);
    void call_fault_callback(FaultType fault);
    bool filter_samples(packet_view_t body);
    bool filter_fault_feed(packet_view_t body);
    bool filter_plot_data(packet_view_t body);
    bool filter_state_feed(packet_view_t body);
    bool filter_icmu_raw_data(packet_view_t body);

    std::atomic<uint8_t> node_id;
    std::shared_ptr<VornSerialHub> serial_hub;

    mutable std::mutex data_mutex;
    std::string connected_version;                                // data_mutex
    std::string actuator_name;                                    // data_mutex
    config_mask_t stale_masks[2];                                 // data_mutex; index = stored
    std::shared_ptr<vorn_mc_conf_t> board_configurations[2];      // written by callers
    vorn_mc_conf_t editor_config;                                 // written by callers; data_mutex on writes
    bool reset_samples_on_next = true;                            // data_mutex
    bool collection_open = false;                                 // data_mutex; an earlier collection may still stream
    bool dropping_samples = false;                                // data_mutex; what comes is an earlier collection's
    uint64_t earlier_samples = 0;                                 // data_mutex; of earlier collections, dropped
    circular_vector_t<mc_sample_t> sample_ring{sample_capacity};  // data_mutex
    uint64_t samples_received = 0;                                // data_mutex
    hertz_t feed_frequency{default_feed_frequency_hz};            // data_mutex
    state_mask_t upload_mask;                                     // data_mutex
    float latest_state_time = 0.0f;                               // data_mutex
    float last_feed_time = 0.0f;                                  // data_mutex
    bool feed_seen = false;                                       // data_mutex
    // A state the actuator may still send of a feed it was told to stop: one that was on
    // its way, whose last frames may come after the stop's single-frame answer on CAN.
    bool stopped_feed_state_due = false;                       // data_mutex
    int feed_pauses = 0;                                       // data_mutex; FeedOffContexts alive
    bool feed_restart_owed = false;                            // data_mutex; a pause's feed is not back
    uint64_t states_dropped = 0;                               // data_mutex
    bool states_misfit = false;                                // data_mutex; the latest state fit no mask
    float mask_query_time = 0.0f;                              // data_mutex; of the latest query of a run
    circular_vector_t<timed_state_t> state_history;            // data_mutex
    std::vector<uint16_t> icmu_raw_values[2];                  // data_mutex
    circular_vector_t<hfi_l_sample_t> hfi_ring{hfi_capacity};  // data_mutex
    FaultType current_fault = FaultType::NoFault;              // data_mutex
    circular_vector_t<fault_history_entry_t> fault_history{fault_history_capacity};  // data_mutex
    std::shared_ptr<const fault_callback_t> on_fault_callback;                       // data_mutex; called without it

    // The transfer turn; a caller behind a holder that keeps it for the real-time guard
    // gives up with "node <id> is busy".
    HostTurn transfer_turn{AsyncPacketHandler::real_time_guard, [this] { raise_busy(); }};

    VornAppUpdater updater;
};

/// The generic pull: [id, store] and, when the mask has a set bit, 17 (the mask's byte
/// count) and the mask; then the members whose bit is clear from reply byte 1 on. Without
/// `store_it` the request is [id] alone (a mask then needs a store byte: 0 is sent).
/// `missing`, when given, receives the members that were asked for and did not arrive
/// (set before a partial or corrupted error is raised).
template <class S, std::size_t N>
void pull_object(VornClient& client, VornPacketID id, std::chrono::milliseconds timeout, S& object,
                 const std::bitset<N>& mask, const bool* store_it, std::bitset<N>* missing = nullptr) {
    std::vector<std::byte> request;
    if (mask.any())
        request = app_utils::serial::make_buffer(id, store_it ? *store_it : false,
                                                 static_cast<uint8_t>(app_utils::serial::mask_byte_count<N>), mask);
    else if (store_it)
        request = app_utils::serial::make_buffer(id, *store_it);
    else
        request = app_utils::serial::make_buffer(id);
    const std::vector<std::byte> reply = client.send_bytes_wait_reply(request, timeout);
    if (missing) *missing = ~mask;
    if (reply.empty()) return;
    const auto body = std::span<const std::byte>(reply).subspan(1);
    if (missing) {
        // Members arrive in index order, each whole or not at all.
        size_t used = 0;
        for (std::size_t i = 0; i < N; ++i) {
            if (mask.test(i)) continue;
            used += S::s_member_var_register[i]->serial_size();
            if (used > body.size()) break;
            missing->reset(i);
        }
    }
    reflexio::from_bytes(body, object, mask);
}

}  // namespace vorn

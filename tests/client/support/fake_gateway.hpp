#pragma once
// A fake CAN gateway with fake actuators behind it, behind a mock port name (in process, no
// pseudo-terminal); or, built `direct`, one fake actuator on the port itself.
//
// The gateway unwraps [34, node, packet] to every actuator with that id and wraps their
// replies as [34, id, reply] (ScanBus replies go unwrapped, as the firmware sends them);
// it broadcasts ScanBus [0] and HeartbeatPulse, answers GetVersion and its own parameters
// (PullSingleParam and PushSingleParam of gw_configuration, CanBaudrate) and text commands.
//
// Each actuator keeps a live and a stored configuration record, answers the configuration
// packets (masked push and pull, single parameters, persist, clear), ScanBus moves of its
// id, setpoints with the acknowledgement byte, GetState with its upload mask,
// ConfigureStateUpload, FaultFeed, InitSession, SetPositionZero and GetVersion; streams its
// state feed at the configured rate; answers CollectSamples with that many samples at once
// (sample i carries i in phase_current_U); and sends what a test emits for it (fault
// reports, HFI points, raw encoder data). Tests script statuses, silences and short
// replies per node and packet id, and read every request the host sent.
//
// Thread use: everything runs under the device's mutex, called by the host's threads
// through the port facade or by the test.

#include <chrono>
#include <climits>
#include <cstdint>
#include <map>
#include <vector>

#include "comm/records/feed_state.hpp"
#include "comm/records/gw_configuration.hpp"
#include "comm/records/vorn_mc_conf.hpp"
#include "comm/vorn_enums.hpp"
#include "fake_ports.hpp"

namespace vorn::testing {

inline constexpr const char* fake_gateway_version = "vorn_gw-1.2.0-g474-fakeboard|GCC10.2.1-02|t|g|gw|0011";
inline constexpr const char* fake_actuator_version =
    "vorn_mc-2023.3.0-h725-vorn.v0.6_B_A1|GCC10.2.1-02|t|g|act|00112233445566778899AABB";

class FakeGateway : public FakeSerialDevice {
public:
    using packet_id_t = VornPacketID;

    /// A gateway with no actuators, or (direct) one actuator with id 1 on the port.
    explicit FakeGateway(bool direct = false);

    /// An actuator with CAN id `id`; several may share an id.
    void add_actuator(uint8_t id);
    void set_gateway_id(uint8_t id);
    gw_configuration gateway_configuration() const;

    // --- scripting, per node (every actuator with that id) and packet id ---
    /// The status byte of acknowledgements and pushes of that packet (0 unless set). A
    /// configuration push (SetVornConf) answered with another status is refused: it
    /// changes nothing, the CAN id included.
    void set_status(uint8_t node, packet_id_t id, uint8_t status);
    /// The status byte the gateway itself puts in its replies to pushes of its parameters
    /// (PushSingleParam, CanBaudrate); a refused push changes nothing.
    void set_gateway_status(packet_id_t id, uint8_t status);
    /// A configuration push (SetVornConf) that asks to store applies its change, then fails
    /// to store it, as the firmware does: status 1, from the id the change gave it.
    void set_store_failing(uint8_t node, bool failing);
    /// No reply at all to that packet.
    void set_silent(uint8_t node, packet_id_t id, bool silent);
    /// The move of its id by ScanBus is not understood: it answers [0, own id].
    void set_legacy_can_id(uint8_t node, bool legacy);
    /// A move of its id by ScanBus is made and stored, and its confirmation lost, as when
    /// the actuator restarts right after storing it.
    void set_move_confirmation_lost(uint8_t node, bool lost);
    /// GetVornConf replies carry at most this many body bytes.
    void set_config_reply_limit(uint8_t node, size_t bytes);
    /// States (GetState replies and the feed) carry at most this many body bytes.
    void set_state_reply_limit(uint8_t node, size_t bytes);
    /// CollectSamples is answered with at most this many samples, as when some are lost.
    void set_sample_limit(uint8_t node, int samples);
    void set_fault(uint8_t node, FaultType fault, bool report);
    /// Sends `packet` as coming from the node (wrapped on a gateway).
    void emit(uint8_t node, bytes_t packet);
    /// Starts the feed as the device's own setting would.
    void start_feed(uint8_t node, float rate_hz);
    /// A stop of its running feed is answered before one more state, stamped
    /// state_after_stop_stamp, as behind a gateway the stop's one-frame answer overtakes
    /// the last frames of a state on its way.
    void set_state_after_stop(uint8_t node, bool on);
    static constexpr uint32_t state_after_stop_stamp = 0xC0FFEE;
    /// The members the node sends, as another host's ConfigureStateUpload would leave them.
    void set_upload_mask(uint8_t node, feed_state_t::mask_t mask);

    // --- what the actuators hold ---
    vorn_mc_conf_t live_configuration(uint8_t node) const;
    vorn_mc_conf_t stored_configuration(uint8_t node) const;
    float feed_rate(uint8_t node) const;
    feed_state_t::mask_t upload_mask(uint8_t node) const;
    std::vector<uint8_t> actuator_ids() const;
    /// The last setpoint packet the node took (its id and value; empty when none).
    bytes_t last_setpoint(uint8_t node) const;
    std::vector<clock::time_point> heartbeat_times() const;
    size_t feed_packets_sent() const;

protected:
    void answer(const bytes_t& request) override;
    void produce_due(clock::time_point now) override;

private:
    struct actuator_t {
        vorn_mc_conf_t live;
        vorn_mc_conf_t stored;
        float feed_rate = 0.0f;
        clock::time_point next_feed{};
        feed_state_t::mask_t upload_mask;
        FaultType fault = FaultType::NoFault;
        bool legacy_can_id = false;
        bool move_confirmation_lost = false;
        bool store_failing = false;
        bool state_after_stop = false;
        bool changed = false;
        size_t config_reply_limit = SIZE_MAX;
        size_t state_reply_limit = SIZE_MAX;
        int sample_limit = INT_MAX;
        uint32_t uptime_ms = 0;
        bytes_t last_setpoint;
        std::map<uint8_t, uint8_t> statuses;
        std::map<uint8_t, bool> silent;
        uint8_t id() const { return live.can_bus_id; }
    };

    void answer_gateway(const bytes_t& request);
    uint8_t gateway_status(uint8_t id) const {
        const auto it = gateway_statuses.find(id);
        return it == gateway_statuses.end() ? 0 : it->second;
    }
    void to_actuators(uint8_t node, const bytes_t& packet);
    void actuator_answer(actuator_t& actuator, const bytes_t& packet);
    bool answer_configuration(actuator_t& actuator, const bytes_t& packet);
    void send_from(const actuator_t& actuator, bytes_t packet);
    void send_status(const actuator_t& actuator, uint8_t id);
    void send_state(actuator_t& actuator);
    std::vector<actuator_t*> at(uint8_t node);
    const actuator_t& first_at(uint8_t node) const;

    const bool direct;
    gw_configuration gateway{};
    std::map<uint8_t, uint8_t> gateway_statuses;
    std::vector<actuator_t> actuators;
    std::vector<clock::time_point> heartbeats;
    size_t feed_count = 0;
};

}  // namespace vorn::testing

// The hub's background activities, heartbeat and state polling, and their scope guards.

#include <exception>
#include <stdexcept>
#include <vector>

#include "app_utils/block_indent.hpp"
#include "app_utils/make_string.hpp"
#include "app_utils/serial_buffer.hpp"
#include "client/vorn_client.hpp"
#include "client/vorn_serial_hub.hpp"

namespace vorn {

// --- heartbeat -------------------------------------------------------------------------------

void VornSerialHub::send_one_heartbeat() {
    static const bytes_t pulse = app_utils::serial::make_buffer(VornPacketID::HeartbeatPulse);
    send_bytes(pulse);
}

void VornSerialHub::start_heartbeat() {
    // The reader runs its loop function over every open port, the probes of a connect
    // included: pulses go only to a device that passed the version check.
    setRunInLoop(
        [this] {
            if (is_connected()) send_one_heartbeat();
        },
        heartbeat_period);
}

void VornSerialHub::stop_heartbeat() { setRunInLoop({}, heartbeat_period); }

bool VornSerialHub::has_heartbeat() const { return has_run_in_loop_func(); }

// --- state polling ---------------------------------------------------------------------------------

void VornSerialHub::activate_state_polling(const milliseconds* period) {
    if (period) set_polling_period(*period);
    set_polling([this] { poll_clients(); });
}

void VornSerialHub::set_polling_period(millisecond_f_t period) {
    const float ms = period.to<float>();
    // Checked before the cast, which is undefined for a value no count can hold.
    if (!(ms >= 1.0f && ms < 1e15f))
        throw std::invalid_argument(app_utils::make_string("the polling period must be at least 1 ms, not", ms, "ms"));
    set_polling_period(milliseconds(static_cast<milliseconds::rep>(ms)));
}

void VornSerialHub::deactivate_state_polling() { reset_polling(); }

bool VornSerialHub::has_state_polling() const { return has_polling(); }

void VornSerialHub::poll_clients() {
    // Each client is marked in use while it is refreshed, outside the registry lock: a
    // client withdrawing meanwhile waits for its refresh, and registry changes do not.
    std::vector<VornClient*> walk;
    {
        std::lock_guard lock(registry_mutex);
        walk.reserve(clients.size());
        for (const auto& [id, client] : clients) {
            acquire_client(client);
            walk.push_back(client);
        }
    }
    size_t next = 0;
    struct release_rest_t {
        VornSerialHub& hub;
        std::vector<VornClient*>& walk;
        size_t& next;
        ~release_rest_t() {
            for (; next < walk.size(); ++next)
                hub.release_client(walk[next]);
        }
    } release_rest{*this, walk, next};
    for (; next < walk.size(); ++next) {
        VornClient* client = walk[next];
        try {
            client->refresh_state();
        } catch (const std::exception& e) {
            // A set-up taken down under the link (the mock devices cleared, the
            // interpreter's exit) ends it as a disconnect would: no fault to report.
            if (!devices_taken_down())
                app_utils::BlockIndent(app_utils::make_string("error on polling thread:\n", e.what()), false);
        }
        release_client(client);
    }
}

// --- guards ---------------------------------------------------------------------------------------------

VornSerialHub::HeartbeatOffContext::HeartbeatOffContext(VornSerialHub& hub)
    : hub(hub), was_running(hub.has_heartbeat()) {
    if (was_running) hub.stop_heartbeat();
}

VornSerialHub::HeartbeatOffContext::~HeartbeatOffContext() {
    // Inside a catch handler the activity stays off; an exception merely passing through
    // does not stop the restart.
    if (!was_running || std::current_exception()) return;
    try {
        hub.start_heartbeat();
    } catch (const std::exception& e) {
        app_utils::BlockIndent(app_utils::make_string("Failed re-activating heartbeat:", e.what()), false);
    } catch (...) {
        app_utils::BlockIndent(app_utils::make_string("Failed re-activating heartbeat:", "unknown error"), false);
    }
}

VornSerialHub::PollingOffContext::PollingOffContext(VornSerialHub& hub)
    : hub(hub), was_running(hub.has_state_polling()) {
    if (was_running) hub.deactivate_state_polling();
}

VornSerialHub::PollingOffContext::~PollingOffContext() {
    if (!was_running || std::current_exception()) return;
    try {
        hub.activate_state_polling(nullptr);
    } catch (const std::exception& e) {
        app_utils::BlockIndent(app_utils::make_string("Failed re-activating polling:", e.what()), false);
    } catch (...) {
        app_utils::BlockIndent(app_utils::make_string("Failed re-activating polling:", "unknown error"), false);
    }
}

}  // namespace vorn

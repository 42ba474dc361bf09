// The hub's background activities, heartbeat and state polling, and their scope guards.

#include <exception>
#include <functional>
#include <stdexcept>
#include <string_view>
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
    heartbeat_pauses.switch_to([this] { install_heartbeat(); });
    // A reader started here is waited for outside the switch: a fault callback in its first
    // pass may switch the heartbeat too, and would wait for the switch that waits for it.
    start_background_thread_if_needed(true);
}

void VornSerialHub::stop_heartbeat() {
    heartbeat_pauses.switch_to([this] { remove_heartbeat(); });
}

void VornSerialHub::install_heartbeat() {
    // The reader runs its loop function over every open port, the probes of a connect
    // included: pulses go only to a device that passed the version check. Installed under
    // heartbeat_pauses.mutex, so it does not start the reader: the caller does once the
    // mutex is free.
    setRunInLoop(
        [this] {
            if (is_connected()) send_one_heartbeat();
        },
        heartbeat_period, false);
}

void VornSerialHub::remove_heartbeat() { setRunInLoop({}, heartbeat_period); }

bool VornSerialHub::has_heartbeat() const { return has_run_in_loop_func(); }

// --- state polling ---------------------------------------------------------------------------------

void VornSerialHub::activate_state_polling(const milliseconds* period) {
    polling_pauses.switch_to([&] {
        if (period) set_polling_period(*period);
        install_polling();
    });
}

void VornSerialHub::install_polling() {
    set_polling([this] { poll_clients(); });
}

void VornSerialHub::set_polling_period(millisecond_f_t period) {
    const float ms = period.to<float>();
    // Checked before the cast, which is undefined for a value no count can hold.
    if (!(ms >= 1.0f && ms < 1e15f))
        throw std::invalid_argument(app_utils::make_string("the polling period must be at least 1 ms, not", ms, "ms"));
    set_polling_period(milliseconds(static_cast<milliseconds::rep>(ms)));
}

void VornSerialHub::deactivate_state_polling() {
    polling_pauses.switch_to([this] { reset_polling(); });
}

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

// --- pauses ---------------------------------------------------------------------------------------------

void VornSerialHub::activity_pauses_t::begin(const std::function<bool()>& is_on, const std::function<void()>& off) {
    std::lock_guard lock(mutex);
    if (is_on()) {
        off();
        restart_owed = true;
    }
    ++count;
}

void VornSerialHub::activity_pauses_t::end(const std::function<void()>& on, std::string_view failure_text) {
    std::lock_guard lock(mutex);
    --count;
    // Inside a catch handler the activity stays off, still owed to the next pause that ends;
    // an exception merely passing through does not stop the restart.
    if (count > 0 || !restart_owed || std::current_exception()) return;
    try {
        on();
        restart_owed = false;
    } catch (const std::exception& e) {
        app_utils::BlockIndent(app_utils::make_string(failure_text, e.what()), false);
    } catch (...) {
        app_utils::BlockIndent(app_utils::make_string(failure_text, "unknown error"), false);
    }
}

void VornSerialHub::activity_pauses_t::switch_to(const std::function<void()>& apply) {
    std::lock_guard lock(mutex);
    apply();
    restart_owed = false;
}

VornSerialHub::HeartbeatOffContext::HeartbeatOffContext(VornSerialHub& hub) : hub(hub) {
    hub.heartbeat_pauses.begin([&hub] { return hub.has_heartbeat(); }, [&hub] { hub.remove_heartbeat(); });
}

VornSerialHub::HeartbeatOffContext::~HeartbeatOffContext() {
    static constexpr std::string_view failure_text = "Failed re-activating heartbeat:";
    hub.heartbeat_pauses.end([this] { hub.install_heartbeat(); }, failure_text);
    // A heartbeat brought back needs a reader; the guard does not wait for its first pass.
    try {
        hub.start_background_thread_if_needed(false);
    } catch (const std::exception& e) {
        app_utils::BlockIndent(app_utils::make_string(failure_text, e.what()), false);
    }
}

VornSerialHub::PollingOffContext::PollingOffContext(VornSerialHub& hub) : hub(hub) {
    hub.polling_pauses.begin([&hub] { return hub.has_state_polling(); }, [&hub] { hub.reset_polling(); });
}

VornSerialHub::PollingOffContext::~PollingOffContext() {
    hub.polling_pauses.end([this] { hub.install_polling(); }, "Failed re-activating polling:");
}

}  // namespace vorn

#include "mock/gateway/gw_simulation.hpp"

#include "gateway/app_gateway.hpp"
#include "mock/devices/stored_image.hpp"
#include "mock/firmware.hpp"
#include "mock/mc/mc_simulation.hpp"

#include "app_utils/exception.hpp"
#include "app_utils/make_string.hpp"

#include <algorithm>
#include <chrono>
#include <span>

namespace vorn {

// The gateway object is used only through what mock/firmware.hpp lists.
static_assert(gateway::gateway_firmware<gateway::AppGateway>);

namespace {

std::optional<gw_configuration> copy_of(const gw_configuration* conf) {
    if (conf == nullptr) return std::nullopt;
    return *conf;
}

}  // namespace

VornGatewaySim::VornGatewaySim(const gw_configuration* conf, const std::function<void()>& entry, std::string_view name)
    : CommSimController(entry, name), gw_conf_copy_(copy_of(conf)) {}

VornGatewaySim::VornGatewaySim(std::string_view name, size_t count, const gw_configuration* conf)
    : VornGatewaySim(
          conf, [] { vorn_gateway_main(); }, name) {
    if (count != 0) {
        APP_THROW(app_utils::Exception, "a simulated gateway starts without actuators (asked for", count,
                  "): add them with add_vorn_mc_sim once it runs");
    }
}

VornGatewaySim::~VornGatewaySim() { shut_down(); }

void VornGatewaySim::end_for_good() noexcept {
    const auto actuators = mock_mc_sims();
    // Each actuator ends at its next step, still in the lock-step: a stop takes
    // its simulation out of the lock-step before the end, and an actuator that
    // ran on alone meanwhile would flood the others' receive rings.
    for (const auto& actuator : actuators)
        actuator->request_early_stop();
    // The actuators stop first: each leaves the bus from its own sim thread
    // while the gateway still serves it. Their links go with their firmware,
    // not before: an actuator that ran on a moment without its bus would warn
    // of an unplug for every frame it sends. Nor may they stay plugged for the
    // next start: an actuator held elsewhere and started again would plug
    // itself onto a bus that nobody else is on any more.
    for (const auto& actuator : actuators)
        actuator->stop_and_unplug();
    stop_and_log_error();
}

// --- actuators -----------------------------------------------------------------------------------

std::shared_ptr<MCSimulation> VornGatewaySim::add_vorn_mc_sim(std::shared_ptr<MCSimulation> actuator, bool plug) {
    if (!actuator) APP_THROW(app_utils::Exception, "no actuator to add to", name);
    if (!get_can_bus()) set_can_bus({});
    if (plug && !is_can_plugged()) plug_can();
    actuator->set_can_bus_from(*this);
    {
        std::lock_guard lock(actuators_mutex_);
        mock_mc_sims_.push_back(actuator);
    }
    const bool track_real_time = is_tracking_real_time();
    actuator->set_track_real_time(track_real_time);
    // Paced, the two are still one set-up: switched off, they run in lock-step.
    if (track_real_time) join_setup(*actuator);
    if (!track_real_time) {
        // Started (and parked before its firmware) first: a fresh start sets
        // the clock to 0, and the lock-step must begin on the gateway's time.
        if (!actuator->is_running()) actuator->init(false);
        sync_with_sim(*actuator);
    }
    static constexpr ConnectionType can = ConnectionType::CAN;
    actuator->init_mock_sim(track_real_time, plug ? &can : nullptr);
    return actuator;
}

void VornGatewaySim::remove_vorn_mc(std::string_view actuator_name) {
    std::shared_ptr<MCSimulation> found;
    {
        std::lock_guard lock(actuators_mutex_);
        const auto it = std::find_if(mock_mc_sims_.begin(), mock_mc_sims_.end(),
                                     [&](const auto& actuator) { return actuator->name == actuator_name; });
        if (it != mock_mc_sims_.end()) found = *it;
    }
    if (!found) APP_THROW(app_utils::Exception, "no vorn_mc with name", actuator_name);
    found->stop();
    // Out of the set-up for good: started again elsewhere, it does not rejoin.
    found->unsync_sims();
    std::lock_guard lock(actuators_mutex_);
    const auto it = std::find(mock_mc_sims_.begin(), mock_mc_sims_.end(), found);
    if (it != mock_mc_sims_.end()) mock_mc_sims_.erase(it);
}

std::vector<std::shared_ptr<MCSimulation>> VornGatewaySim::mock_mc_sims() const {
    std::lock_guard lock(actuators_mutex_);
    return mock_mc_sims_;
}

// --- queries -------------------------------------------------------------------------------------

gateway::AppGateway* VornGatewaySim::get_app_gateway() const {
    gateway::AppGateway* app = app_gateway_ptr_.load();
    if (app == nullptr) APP_THROW(app_utils::Exception, "init is not done");
    return app;
}

size_t VornGatewaySim::rx_multi_frame_drop_count() const {
    return get_app_gateway()->can_adapter().rx_multi_frame_drop_count();
}

std::string VornGatewaySim::description() const {
    std::string text = "vorn_gw: " + name;
    for (const auto& actuator : mock_mc_sims())
        text += " + " + actuator->description();
    return text;
}

void VornGatewaySim::set_verbose(int verbosity) {
    CommSimController::set_verbose(verbosity);
    for (const auto& actuator : mock_mc_sims())
        actuator->set_verbose(verbosity);
}

void VornGatewaySim::run_until_init_done() {
    run_while([] { return !gateway::appGateway->init_sequence_done(); });
}

const std::string& VornGatewaySim::usb_vid_pid() const {
    static const std::string text = make_serial_id(0xF055, 0xF044, 0x200);
    return text;
}

bool VornGatewaySim::has_can() const {
    std::lock_guard lock(firmware_mutex_);
    gateway::AppGateway* app = app_gateway_ptr_.load();
    return app != nullptr && app->can_adapter().is_configured();
}

bool VornGatewaySim::has_usb() const {
    std::lock_guard lock(firmware_mutex_);
    gateway::AppGateway* app = app_gateway_ptr_.load();
    return app != nullptr && app->usb_adapter().is_active();
}

void VornGatewaySim::wait_messages_processed() {
    run_until_input_processed([this] {
        gateway::AppGateway* app = app_gateway_ptr_.load();
        return app != nullptr && app->usb_adapter().process_done();
    });
}

// --- kernel hooks --------------------------------------------------------------------------------

void VornGatewaySim::reset() {
    if (is_running()) {
        APP_THROW(app_utils::Exception, name, "is running: stop it before reset (its firmware works on the flash)");
    }
    CommSimController::reset();
    clear_flash();
}

void VornGatewaySim::sim_thread_local_init_hook() {
    FlashSimInterface::sim_thread_local_init_hook();
    mock::device_identity = &identity_;
    // Before the links bind this thread's variables: a failed write ends the
    // thread, and no link may point into it then.
    if (gw_conf_copy_) mock::write_stored_image(*gw_conf_copy_);
    CommSimController::sim_thread_local_init_hook();
    app_gateway_ptr_.store(gateway::appGateway.get());
}

void VornGatewaySim::sim_thread_local_deinit_hook() {
    {
        std::lock_guard lock(firmware_mutex_);
        app_gateway_ptr_.store(nullptr);
    }
    CommSimController::sim_thread_local_deinit_hook();
}

}  // namespace vorn

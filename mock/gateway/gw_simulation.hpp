// vorn::VornGatewaySim: one simulated CAN gateway and the simulated actuators
// behind it. The gateway firmware (`vorn_gateway_main`) runs on the gateway's
// sim thread with the links of a communicating device (the host reaches it
// over USB) and a flash of its own; its configuration given at construction
// is written into the emulated EEPROM at every start of its firmware.
//
// The gateway owns its actuators and the CAN bus that joins them. An added
// actuator gets the gateway's bus and real-time setting; without real-time
// pacing it runs in lock-step with the gateway (each partner of the other),
// so every device of the set-up moves on one simulated time.
//
// Threads:
// - Host threads: construction, adding and removing actuators, queries, the
//   run operations, reset and destruction. The actuator list is guarded by
//   actuators_mutex_, so that the registry's listings (description) may run
//   beside a caller that adds or removes an actuator; the mutex is never held
//   while a simulation is started, run or stopped.
// - The gateway's sim thread: its hooks and its firmware; each actuator runs
//   on its own sim thread.
// - The firmware object pointer is an atomic: host threads may ask whether the
//   firmware runs (get_app_gateway) at any time. has_usb and has_can read the
//   firmware's adapters under firmware_mutex_, which the deinit hook takes to
//   clear the pointer, so the firmware object outlives every such read.
#pragma once

#include "comm/records/gw_configuration.hpp"
#include "mock/devices/comm_simulation_controller.hpp"
#include "mock/devices/flash_sim.hpp"
#include "mock/mc/mcu_identity.hpp"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

class MCSimulation;

namespace gateway {
class AppGateway;
}

class VornGatewaySim : public CommSimController, public FlashSimInterface {
public:
    // The main constructor: the configuration written at every start (none
    // when null) and the firmware's entry, as given.
    VornGatewaySim(const gw_configuration* conf, const std::function<void()>& entry, std::string_view name);
    // The gateway firmware with that configuration. A gateway is built without
    // actuators (they join a running gateway): a count above 0 is refused.
    VornGatewaySim(std::string_view name, size_t count, const gw_configuration* conf);
    // Takes the set-up down (shut_down).
    ~VornGatewaySim() override;

    // Puts the actuator behind the running gateway: the gateway's bus (made
    // now if it has none), its real-time setting, lock-step when it does not
    // pace, start-up and, with `plug`, CAN plugged on both sides. Returns the
    // actuator.
    std::shared_ptr<MCSimulation> add_vorn_mc_sim(std::shared_ptr<MCSimulation> actuator, bool plug);
    // Stops the first actuator of that name and drops it, out of the
    // gateway's lock-step for good.
    void remove_vorn_mc(std::string_view name);
    // A copy of the actuator list, in the order of adding.
    std::vector<std::shared_ptr<MCSimulation>> mock_mc_sims() const;

    // The firmware object of the current sim thread; raises "init is not
    // done" while none runs.
    gateway::AppGateway* get_app_gateway() const;
    // Multi-frame packets the firmware's CAN adapter dropped; sim thread, or
    // a host thread while the simulation is paused.
    size_t rx_multi_frame_drop_count() const;

    // --- CommSimController --------------------------------------------------
    std::string description() const override;
    void set_verbose(int verbosity) override;
    void run_until_init_done() override;
    const std::string& usb_vid_pid() const override;
    bool has_can() const override;
    bool has_usb() const override;
    bool has_uart() const override { return false; }
    void wait_messages_processed() override;

    // --- kernel hooks ----------------------------------------------------------
    // Refused while the simulation runs (the firmware works on the flash a
    // reset blanks); the actuators are not touched.
    void reset() override;
    void sim_thread_local_init_hook() override;
    void sim_thread_local_deinit_hook() override;

protected:
    // The set-up's end: every actuator stops, its links with it, then the
    // gateway.
    void end_for_good() noexcept override;

private:
    mutable std::mutex actuators_mutex_;
    std::vector<std::shared_ptr<MCSimulation>> mock_mc_sims_;  // guarded by actuators_mutex_
    const std::optional<gw_configuration> gw_conf_copy_;
    mutable std::mutex firmware_mutex_;
    std::atomic<gateway::AppGateway*> app_gateway_ptr_{nullptr};  // cleared under firmware_mutex_
    mock::mcu_identity_t identity_;
};

}  // namespace vorn

// vorn::MCSimulation: one simulated actuator. The actuator firmware
// (`vorn_mc_main`) runs on the device's sim thread against a plant, a
// vorn::motor_model_t that the simulation owns, with the links of a
// communicating device (USB, UART, CAN) and a flash of its own.
//
// The plant is built at the first start (and at the first start after a
// reset) from `initial_sim_state`, survives simulated reboots, and moves one
// PWM period at a time with every step of simulated time. The simulated timer,
// ADC and encoder reach it through the plant port (mock/mc/plant_port.hpp),
// which the init hook points at this simulation on every new sim thread.
//
// On top of the firmware and the plant:
// - the configuration given at construction is written into the emulated
//   EEPROM when the firmware starts on blank flash;
// - host commands that bypass the links (setpoints, release, forced faults,
//   configuration, state refresh) run as tasks on the sim thread;
// - a recorder of state samples (plant and controller), of the faults seen
//   while sampling and of the controller's phase currents;
// - the firmware's text output echoed to standard output.
//
// Threads:
// - Host threads: construction, the commands (each only injects a task), the
//   configuration and state operations (which run the simulation from the
//   calling thread until their task ran), sampling controls and readers,
//   queries, reset and destruction.
// - The sim thread: the kernel hooks (init and deinit hooks, take_sample,
//   update_world, the reboot filter), the plant port, the reply sender, the
//   tasks and the firmware.
// - The sampling controls and readers, get_motor_model, get_env_input and
//   get_mc_configuration read what the sim thread writes: use them while the
//   simulation is paused, stopped or not yet started. The control mutex the
//   kernel takes to pause orders them after the sim thread's writes.
// - The firmware object pointer is an atomic: host threads may ask whether the
//   firmware runs (get_vorn_mc) at any time. has_usb, has_uart and has_can
//   read the firmware's adapters under firmware_mutex_, which the deinit hook
//   takes to clear the pointer: the firmware object, a thread-local of the sim
//   thread, outlives every such read.
#pragma once

#include "app_utils/circular_vector.hpp"
#include "comm/records/feed_state.hpp"
#include "comm/records/record_types.hpp"
#include "comm/records/sim_setup.hpp"
#include "comm/records/vorn_mc_conf.hpp"
#include "comm/vorn_enums.hpp"
#include "mc/control/foc_controller.hpp"
#include "mc/control/motor_model.hpp"
#include "mock/devices/comm_simulation_controller.hpp"
#include "mock/devices/flash_sim.hpp"
#include "mock/mc/mcu_identity.hpp"
#include "mock/mc/plant_port.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vorn {

class vorn_mc_t;
class ADCAdapter;

// The controller's state as a sample records it: the state part of the
// field-oriented controller.
using foc_state_t = foc_core_t<foc_controller_t>;

class motor_model_port_t;

namespace mock {

// The firmware command handler's sender until a link has delivered a packet:
// prints the firmware's text packets, drops the others.
class ReplySender final : public PacketSender {
public:
    bool send_packet(const std::byte* data, size_t size) override;
};

}  // namespace mock

class MCSimulation : public CommSimController, public FlashSimInterface, private mock::actuator_port_t {
public:
    // One sample: the time of the step's start, the plant, the controller.
    using sample_t = std::tuple<second_t, motor_model_state_t, foc_state_t>;
    struct fault_entry_t {
        second_t time;
        FaultType fault = FaultType::NoFault;
    };

    static constexpr size_t default_sampling_capacity = 10000;

    // The main constructor: the plant's motor and initial state, a
    // configuration for blank flash (none when null) and the firmware's entry
    // (vorn_mc_main when empty). Every other constructor ends here; what one
    // does not take is the default motor, the default initial state (at rest
    // at 0 degrees, 25 degrees Celsius), no configuration (the firmware's own
    // defaults) and vorn_mc_main.
    MCSimulation(const motor_hw_params_t& hardware, const initial_state_t& physics, const vorn_mc_conf_t* conf,
                 const std::function<void()>& entry, std::string_view name);
    explicit MCSimulation(std::string_view name);
    MCSimulation(std::string_view name, const motor_hw_params_t& hardware, const vorn_mc_conf_t& conf);
    // The model's motor and configuration defaults; refuses a model without a
    // motor.
    MCSimulation(std::string_view name, VornModel model);
    // Unnamed.
    explicit MCSimulation(const std::function<void()>& entry);
    // Named "vorn_mc".
    explicit MCSimulation(const motor_hw_params_t& hardware);
    explicit MCSimulation(const initial_state_t& physics);
    // Named by the configuration's vorn_name.
    MCSimulation(const vorn_mc_conf_t& conf, const std::function<void()>& entry);
    MCSimulation(const vorn_mc_conf_t& conf, const initial_state_t& physics, const std::function<void()>& entry);
    MCSimulation(const vorn_mc_conf_t& conf, const motor_hw_params_t& hardware, const std::function<void()>& entry);
    MCSimulation(const vorn_mc_conf_t& conf, const motor_hw_params_t& hardware, const initial_state_t& physics,
                 const std::function<void()>& entry);
    ~MCSimulation() override;

    // The start state of the plant; read when a plant is built, which refuses
    // a state the model cannot follow (plant_checks.hpp): the start that
    // builds it raises std::invalid_argument.
    initial_sim_state_t initial_sim_state;

    // Where the device's own clocks stand at simulated time 0: its system
    // ticks (100 us, 32 bits) and its MCU timer count from `start` on, as if
    // the device had been running that long, while simulated time, the
    // samples, pacing and the buses keep theirs from 0. A test or a user
    // reaches a device days into its run (the tick count's wrap comes after
    // 4.97 days) in seconds. Taken at every start of the sim thread, reboots
    // included; refused while the simulation runs, and for a start below 0 or
    // beyond 2^62 ns (146 years) with std::invalid_argument.
    void set_device_clock_start(std::chrono::nanoseconds start);
    std::chrono::nanoseconds get_device_clock_start() const { return device_clock_start_.load(); }

    // --- host commands: injected as tasks at the current simulated time ----
    // A setpoint that is not a finite number is refused with
    // std::invalid_argument.
    void set_current(ampere_t q, ampere_t d);
    void set_dutycycle(dutycycle_t duty);
    void set_speed(rpm_t speed);
    void set_position(degree_t position);
    void release_motor();
    // Watchdog triggers the watchdog (a reboot once the firmware armed it);
    // any other fault stops the motor in that fault. A value outside FaultType
    // is refused.
    void force_fault(FaultType fault);

    // Applies `conf` on the running firmware and, with `store`, stores it and
    // keeps it for later starts on blank flash. Before a start only `store`
    // has an effect. A float member that is not a finite number is refused
    // with std::invalid_argument naming it, before anything changes.
    //
    // A fresh start replays the task at its old simulated time, unless a newer
    // configuration came first: one set here since (in any run), or one the
    // firmware took in this run before the replay through its links (a pushed
    // configuration, a text-shell or calibration command), seen as a live
    // configuration that is no longer the one the run started from. The last
    // explicit configuration wins.
    void set_configuration(const vorn_mc_conf_t& conf, bool store);
    // Runs the firmware's state refresh, then returns its state feed.
    const feed_state_t& refresh_latest_state();
    const feed_state_t& get_latest_state() const;
    // The live configuration while the firmware runs, else the one kept for
    // blank flash; raises when there is neither.
    const vorn_mc_conf_t& get_mc_configuration() const;
    // The firmware object of the current sim thread; raises while none runs.
    vorn_mc_t* get_vorn_mc() const;
    ADCAdapter& get_adc_adapter() const;
    // Null before the first start and after reset.
    motor_model_t* get_motor_model() { return motor_model_.get(); }
    // The plant's live environment; raises without a plant. What is written
    // into it is not checked (plant_checks.hpp has the checks): a value the
    // model cannot follow brings the rotor to rest (see update_world).
    env_state_t& get_env_input();
    // The same, sharing ownership of the plant: a holder outlives a reset,
    // which drops the simulation's own reference.
    std::shared_ptr<env_state_t> share_env_input();
    // The actuator whose firmware runs on the calling sim thread.
    static MCSimulation* get_tls_sim_handle();

    // --- sampling ----------------------------------------------------------
    // 0: off, -1: without end, n > 0: n more samples.
    void set_sampling(int32_t remaining) { remaining_samples_.store(remaining); }
    // 0 samples without end; counts beyond what the counter holds saturate.
    void start_sampling(size_t count);
    void stop_sampling() { remaining_samples_.store(0); }
    int32_t get_remaining_samples() const { return remaining_samples_.load(); }
    size_t get_sampling_capacity() const { return samples_.capacity; }
    // Empties the samples and gives the ring a new capacity; refuses 0.
    void reset_sampling_buffer(size_t capacity);
    // Empties the samples and the sampled faults; the phase currents stay.
    void clear_samples();
    const circular_vector_t<sample_t>& get_samples() const { return samples_; }
    const std::vector<fault_entry_t>& get_sampled_faults() const { return sampled_faults_; }
    const std::vector<std::array<float, 3>>& get_sampled_currents() const { return sampled_currents_; }
    FaultType get_last_sampled_fault() const { return last_sampled_fault_; }
    bool should_sample_now() const;

    // --- the timer's interrupt emulation (sim thread) ------------------------
    void set_sync_sampling_with_isr(bool on) override { sync_sampling_with_isr_ = on; }
    void set_sample_ready() override { sample_ready_ = true; }

    // --- CommSimController --------------------------------------------------
    void run_until_init_done() override;
    const std::string& usb_vid_pid() const override;
    bool has_can() const override;
    bool has_usb() const override;
    bool has_uart() const override;
    void wait_messages_processed() override;
    std::string description() const override;
    void process_impl(const std::byte* data, size_t size) override;
    void on_reboot_exception(const reboot_exception_t& error) override;

    // --- kernel hooks ----------------------------------------------------------
    // Refused while the simulation runs: the firmware reads the plant that a
    // reset drops. Blanks the flash, the samples and the plant.
    void reset() override;
    // Advances the plant; a step after which the model cannot follow the
    // rotor (a state that is NaN or infinite, or a rotor turning more than half
    // an electrical turn per PWM period) brings the rotor to rest, with a
    // warning at most once per simulated second.
    void update_world(microseconds now, microseconds dt) override;
    // The steps that brought the rotor to rest so.
    size_t plant_recoveries() const { return plant_recoveries_.load(); }
    void take_sample(microseconds now) override;
    void sim_thread_local_init_hook() override;
    void sim_thread_local_deinit_hook() override;

private:
    // --- actuator_port_t: the peripherals' view (sim thread) ------------------
    mock::plant_port_t& plant() override;
    sensor_port_mode position_sensor() const override;
    void refresh_adc_readings() override;
    bool allows_sync_sampling() const override { return true; }

    // Runs `fn` with the firmware object as a task at the current simulated
    // time; repeated after every fresh start.
    void inject_command(std::function<void(vorn_mc_t&)> fn);
    // Whether the replay of configuration number `number` (of
    // configurations_set_) may still apply on `mc` (sim thread).
    bool configuration_replay_applies(uint64_t number, const vorn_mc_t& mc) const;
    void recover_plant(microseconds at);

    std::vector<fault_entry_t> sampled_faults_;
    FaultType last_sampled_fault_ = FaultType::NoFault;
    circular_vector_t<sample_t> samples_{default_sampling_capacity};
    std::vector<std::array<float, 3>> sampled_currents_;
    bool sync_sampling_with_isr_ = false;
    bool sample_ready_ = false;
    std::atomic<int32_t> remaining_samples_{0};
    mock::ReplySender reply_sender_;
    std::optional<vorn_mc_conf_t> conf_copy_;
    // The configurations set on a running firmware or stored for later starts,
    // and the resets (each one the beginning of a new run): a Set Conf task
    // that runs in a later run than its own is a replay.
    std::atomic<uint64_t> configurations_set_{0};
    std::atomic<uint64_t> resets_{0};
    // What the firmware runs on at the first boot of this run, known when the
    // run starts on blank flash (sim thread; emptied by reset).
    std::optional<vorn_mc_conf_t> run_start_conf_;
    bool pending_watchdog_reset_ = false;
    std::shared_ptr<motor_model_t> motor_model_;  // shared with share_env_input holders
    std::unique_ptr<motor_model_port_t> plant_port_;
    mutable std::mutex firmware_mutex_;
    std::atomic<vorn_mc_t*> vorn_mc_ptr_{nullptr};  // cleared under firmware_mutex_
    mock::mcu_identity_t identity_;
    std::atomic<size_t> plant_recoveries_{0};
    microseconds last_recovery_warning_{-1};  // sim thread
    std::atomic<std::chrono::nanoseconds> device_clock_start_{std::chrono::nanoseconds(0)};
};

}  // namespace vorn

// vorn::mc_calib: the calibrations that spin the motor as a whole device:
// the permanent-magnet flux linkage in closed loop at a fixed duty, the flux
// linkage from an open-loop spin-up (which also fits the sensorless
// observer), the automatic calibration run of the iC-MU encoder, which
// streams raw encoder data to the host, and a wait for the fault state to
// clear.
//
// They act on the device core `vorn::vorn_mc` through its setpoint
// operations, report through vorn::comm::printf, and undo their temporary
// configuration changes with conf_restore::context_t.
//
// Threads: they run on the firmware thread that executes a text command and
// block it for their whole length, sleeping in 1 to 50 ms steps (one system
// tick while they sample) while the control interrupt and the control
// threads keep running. One calibration at a time per device: the backup and
// the working copy are the device's own (thread-local to its sim thread) and
// are not meant to nest.
#pragma once

#include "app_utils/thread_local_address.hpp"
#include "comm/records/vorn_mc_conf.hpp"

#include <cstdint>

namespace vorn::mc_calib {

// The working copy that the calibrations change and apply.
APP_MODULE_LOCAL extern thread_local vorn_mc_conf_t mcconf;

namespace conf_restore {

// The live configuration as it was when a calibration began.
APP_MODULE_LOCAL extern thread_local vorn_mc_conf_t mcconf_backup;

// Entering copies the live configuration into the backup and the working
// copy; leaving, by any way, applies the backup again through
// vorn_mc_t::set_configuration (which marks it as changed; nothing is
// stored).
class context_t {
public:
    context_t();
    ~context_t() noexcept(false);
    context_t(const context_t&) = delete;
    context_t& operator=(const context_t&) = delete;
};

}  // namespace conf_restore

// Waits in 10 ms steps, at most `limit_ms`, for the device to hold no fault;
// true when it holds none at the end.
bool wait_until_no_fault(int64_t limit_ms);

// The flux linkage (mWb) from the q voltage, q current and speed at 0.99 of
// `duty` in closed loop. A motor that does not turn divides by a speed near 0.
float measure_flux_linkage(float duty);

// Spins the motor up in open loop at `current` (A) with the acceleration
// `accel` (e-rpm/s) until the output duty reaches `duty` (or 12000 e-rpm),
// then takes the flux linkage from the voltage with the given resistance
// (ohm) and inductance (uH): `driven` (mWb); then releases the motor and
// takes it from the coasting back-EMF: `coasting` (mWb) over `coasting_count`
// samples. False when a fault persists at the start or the spin-up fails.
bool measure_flux_linkage_openloop(float current, float duty, float accel, float resistance, float inductance,
                                   float& driven, float& coasting, int& coasting_count);

// Spins the motor at duty 0.1 without the encoder in the loop, switches the
// iC-MU to raw-track output and sends `samples` raw-data packets [248, u16,
// u16] to the host, then brakes, releases and restores the sensor. False
// when duty 0.1 is not reached within 10 s.
bool calibrate_encoder(uint64_t samples);

}  // namespace vorn::mc_calib

// vorn::EncoderAdapter: the actuator's position sensor behind one interface.
//
// The sensor on the encoder SPI port is an iC-MU or an AS5047P, chosen by the
// configuration's `position_sensor`. `init` configures it and starts the
// reader thread "encoder::spi", which reads the position every 250 us and
// keeps the angle within the turn, the turns counted by wrap detection, the
// speed from the last two reads and the sensor's error bits. The controller
// reads the angle and speed, the checks read the fault.
//
// A read the driver cannot use (a communication error, the AS5047P's error
// flag or a parity error, an SDAD frame too short for a position) changes no
// angle: it counts in the read failures and marks the held position stale,
// which `has_encoder_fault` reports as an encoder fault unless faults are
// ignored.
//
// Threads: one adapter per device (a member of the device components). The
// reader thread writes position, turns, speed, acquisition time, failures and
// error bits; the control interrupt and the other firmware threads read them.
// All are fibers of the device's sim thread that switch only where they
// block, so the plain members need no lock. `init`, `deinit` and the mode
// switches run on the firmware threads (start-up, configuration, the shell);
// they wait for a stopping reader in 1 ms sleeps.
#pragma once

#include "app_utils/thread_local_address.hpp"
#include "comm/records/icmu_calib_configuration.hpp"
#include "comm/vorn_enums.hpp"
#include "mc/drivers/as5047p.hpp"
#include "mc/drivers/icmu.hpp"
#include "mc/threads/looping_thread.hpp"

#include <array>
#include <cstdint>
#include <limits>

namespace vorn {

class EncoderAdapter {
public:
    static constexpr uint8_t icmu_chip_id = 7;
    static constexpr int64_t read_period_us = 250;
    static constexpr unsigned icmu_configuration_steps = 33;
    static constexpr float icmu_resolution = 360.0f / 65536.0f;     // degrees per count
    static constexpr float as5047p_resolution = 360.0f / 16384.0f;  // degrees per count

    enum icmu_mode_t : int32_t { icmu_not_configured = 0, icmu_normal = 1, icmu_calibration = 2 };

    EncoderAdapter();
    // Both drivers on another port than the device's (a test's chip).
    explicit EncoderAdapter(icmu::IcHausMu::transfer_t transfer);
    EncoderAdapter(const EncoderAdapter&) = delete;
    EncoderAdapter& operator=(const EncoderAdapter&) = delete;
    virtual ~EncoderAdapter() = default;

    // Configures the sensor and starts the reader; false when the SPI port or
    // the iC-MU configuration fails (the sensor is then Sensorless).
    bool init(sensor_port_mode mode, const icmu_calib_configuration& cal);
    void deinit();
    // The 33 steps of the iC-MU configuration; true when all returned 0.
    bool configure_iCMU(const icmu_calib_configuration& cal);
    // iC-MU raw-track (calibration) mode, which stops the reader, and back.
    // Result codes of the driver, 0 on success.
    uint8_t switch_to_calibration_mode();
    uint8_t switch_to_normal_mode();

    // One position read; false when it failed.
    bool update_pos();
    // One error read of the sensor in use.
    void update_errors();
    void update_icmu_errors();
    void reset_errors();
    virtual bool has_encoder_fault() const;
    uint8_t read_raw_data(uint16_t& first, uint16_t& second);

    // Degrees within the turn, [0, 360); with `extrapolate` advanced by the
    // speed over the time since the last read.
    float get_relative_angle(bool extrapolate) const;
    // Degrees including the counted turns.
    float get_absolute_angle() const;
    // The same in double precision, as fine as the sensor at any turn count.
    double get_absolute_angle_precise() const;
    // Wrap detection: a jump of more than half a turn is a crossing of 0.
    void set_encoder_pos(float degrees);

    bool is_configured() const { return sensor != sensor_port_mode::Sensorless; }
    bool index_found() const { return index_is_found; }
    int32_t get_full_rotations() const { return full_rotations; }
    float get_speed() const { return speed; }  // rad/s of the encoder shaft
    float get_encoder_pos_resolution() const { return resolution; }
    // One count per read period, in rad/s.
    float get_encoder_speed_resolution() const;
    uint32_t get_nb_master_period() const { return master_period_setting == 5 ? 32 : 64; }
    uint64_t get_read_failures() const { return read_failures; }
    // The device's reader thread runs.
    static bool is_reader_running();
    float get_acquisition_time() const { return acquisition_time; }
    bool is_position_stale() const { return position_stale; }
    int32_t get_icmu_mode() const { return icmu_mode; }
    uint16_t get_icmu_errors() const { return icmu_errors; }
    const std::array<uint8_t, icmu_configuration_steps>& get_configuration_results() const {
        return configuration_results;
    }

    // The shell's fault switches.
    bool accumulate_errors = false;
    bool ignore_faults = true;
    bool nonius_check_only = false;
    bool relative_check_only = false;

    // The device's SPI port: exchanges `length` bytes of the shared buffer in
    // place.
    static void enc_spi_transfer(uint8_t* buffer, unsigned length);

    // Port set-up of the board.
    void init_spi_hw(sensor_port_mode mode);
    void deinit_spi_hw();
    bool init_ABZ_hw();
    void deinit_ABZ_hw();
    float get_ABZ_position() const;

private:
    void stop_reader();
    void start_reader();
    bool read_raw_position(uint32_t& raw);

    int32_t full_rotations = 0;
    uint32_t last_read_tick = 0;
    float speed = 0.0f;
    float acquisition_time = std::numeric_limits<float>::quiet_NaN();  // us
    bool spi_ready = false;
    bool index_is_found = false;
    uint64_t read_failures = 0;
    float position = 0.0f;    // degrees, [0, 360)
    float resolution = 0.0f;  // degrees per count
    uint16_t icmu_errors = 0;
    int32_t icmu_mode = icmu_not_configured;
    std::array<uint8_t, icmu_configuration_steps> configuration_results{};
    sensor_port_mode sensor = sensor_port_mode::Sensorless;
    icmu::IcHausMu icmu_driver;
    uint8_t master_period_setting = 6;
    uint8_t sdad_length = 19;
    AS5047P as5047p_driver;
    uint16_t as5047p_errors = 0;
    // The last read failed: the position held is older than one read period.
    bool position_stale = false;
};

// The reader thread "encoder::spi": one position read and one error read of
// the device's current encoder every 250 us.
class encoder_pos_reader_t : public PeriodicThread {
public:
    encoder_pos_reader_t() : PeriodicThread("encoder::spi", EncoderAdapter::read_period_us) {}
    void run_inside_loop() override;
};

// The device's reader thread.
APP_MODULE_LOCAL extern thread_local encoder_pos_reader_t encoder_pos_reader;

}  // namespace vorn

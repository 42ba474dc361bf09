/*
 * Turns the raw counts of an iC-MU or AS5047P encoder into an angle, a turn count and a speed. A
 * successful init configures the sensor, registers the adapter in current_encoder and starts the
 * reader thread. Each pass of the reader then calls update_pos and update_errors, which store
 * their results in the adapter, and the angle getters and has_encoder_fault work from those stored
 * values without using the bus. Both drivers share one SPI buffer, so the reader is stopped before
 * the sensor is configured.
 */
#include "mc/drivers/encoder_adapter.hpp"

#include "app_utils/thread_local_address.hpp"
#include "mc/control/control_math.hpp"
#include "mc/hw/chrono_timer.hpp"
#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/mc/enc_spi.hpp"

#include <cmath>

namespace vorn {

APP_MODULE_LOCAL thread_local encoder_pos_reader_t encoder_pos_reader;

namespace {

// The device's encoder SPI buffer, shared by both drivers.
APP_MODULE_LOCAL thread_local std::array<uint8_t, 8> spi_buffer{};
// The adapter that the last successful init configured; read by the reader.
APP_MODULE_LOCAL constinit thread_local EncoderAdapter* current_encoder = nullptr;

// Degrees per microsecond to radians per second.
constexpr float deg_per_us_to_rad_per_s = 1e6f * utils::pi_f / 180.0f;
// Radians per second times microseconds to degrees.
constexpr float rad_per_s_us_to_deg = 1e-6f * 180.0f / utils::pi_f;

}  // namespace

EncoderAdapter::EncoderAdapter() : EncoderAdapter(&EncoderAdapter::enc_spi_transfer) {}

// Both drivers are handed the same buffer and transfer function, so a frame of one overwrites the
// other's bytes and their transfers must not overlap.
EncoderAdapter::EncoderAdapter(icmu::IcHausMu::transfer_t transfer)
    : icmu_driver(icmu_chip_id, spi_buffer, transfer), as5047p_driver(spi_buffer, transfer) {}

void EncoderAdapter::enc_spi_transfer(uint8_t* buffer, unsigned length) { mock::enc_spi_transfer(buffer, length); }

void EncoderAdapter::init_spi_hw(sensor_port_mode mode) { spi_ready = hw::encoder::init_spi_port(mode); }

void EncoderAdapter::deinit_spi_hw() {
    hw::encoder::deinit_spi_port();
    spi_ready = false;
}

bool EncoderAdapter::init_ABZ_hw() { return hw::encoder::init_abz_port(); }

void EncoderAdapter::deinit_ABZ_hw() { hw::encoder::deinit_abz_port(); }

float EncoderAdapter::get_ABZ_position() const { return hw::encoder::abz_position(); }

void EncoderAdapter::stop_reader() {
    // Both conditions are needed: the reader counts as stopped only when it has no thread and is
    // not reported as running.
    if (encoder_pos_reader.thread == nullptr && !encoder_pos_reader.is_running()) {
        return;
    }
    // The reader itself (a command run from its own pass) must not wait for
    // its own end.
    encoder_pos_reader.stop(chThdGetSelfX() != encoder_pos_reader.thread);
}

void EncoderAdapter::start_reader() { encoder_pos_reader.start(NORMALPRIO); }

bool EncoderAdapter::is_reader_running() { return encoder_pos_reader.is_running(); }

bool EncoderAdapter::init(sensor_port_mode mode, const icmu_calib_configuration& cal) {
    // The reader must be down before the port and the registers are touched, since its passes use
    // the same bus and buffer.
    stop_reader();
    read_failures = 0;
    position_stale = false;
    init_spi_hw(mode);
    // A port that fails to open leaves the adapter Sensorless with the reader stopped, so the
    // angle getters return no old position within the turn.
    if (!spi_ready) {
        sensor = sensor_port_mode::Sensorless;
        return false;
    }
    switch (mode) {
        case sensor_port_mode::iCMU_SPI:
            resolution = icmu_resolution;
            if (!configure_iCMU(cal)) {
                resolution = 0.0f;
                deinit_spi_hw();
                // The reader stays stopped: nothing may take the angle held
                // from an earlier configuration as current.
                sensor = sensor_port_mode::Sensorless;
                return false;
            }
            index_is_found = true;
            icmu_mode = icmu_normal;
            icmu_errors = 0;
            sensor = sensor_port_mode::iCMU_SPI;
            break;
        case sensor_port_mode::AS5047P_SPI:
            resolution = as5047p_resolution;
            index_is_found = true;
            as5047p_errors = 0;
            // config reports no status, so unlike the iC-MU case this branch has no failure exit.
            as5047p_driver.config(0x25, 0);
            sensor = sensor_port_mode::AS5047P_SPI;
            break;
        default:
            sensor = sensor_port_mode::Sensorless;
            break;
    }
    current_encoder = this;
    start_reader();
    last_read_tick = chrono_timer::ticks_now();
    speed = 0.0f;
    return true;
}

// The reader is stopped before the port is closed, so that its passes do not go on using a port
// that is being shut down.
void EncoderAdapter::deinit() {
    stop_reader();
    deinit_spi_hw();
    sensor = sensor_port_mode::Sensorless;
    resolution = 0.0f;
    position_stale = false;
}

bool EncoderAdapter::configure_iCMU(const icmu_calib_configuration& cal) {
    using namespace icmu;
    // Each result is recorded and the sequence runs on after a failure; the loop at the end judges
    // them all, so the array shows which steps failed. It needs room for 15 steps, one per table
    // entry and 3 more, and has to grow with any step added here.
    auto& r = configuration_results;
    unsigned step = 0;
    r[step++] = icmu_driver.init();
    r[step++] = icmu_driver.writeIcMuRegister(bias_current, 8);
    r[step++] = icmu_driver.writeIcMuRegister(target_type, 0);
    r[step++] = icmu_driver.writeIcMuRegister(master_periods, master_period_setting);
    r[step++] = icmu_driver.changeSdadMode(0, sdad_length, 3);
    r[step++] = icmu_driver.setAutomaticGain(1);
    r[step++] = icmu_driver.writeIcMuRegister(master_cosine_gain, cal.enc_master_cosine_gain);
    r[step++] = icmu_driver.writeIcMuRegister(master_sine_offset, cal.enc_master_sine_offset);
    r[step++] = icmu_driver.writeIcMuRegister(master_cosine_offset, cal.enc_master_cosine_offset);
    r[step++] = icmu_driver.writeIcMuRegister(master_phase, cal.enc_master_phase);
    r[step++] = icmu_driver.writeIcMuRegister(nonius_cosine_gain, cal.enc_nonius_cosine_gain);
    r[step++] = icmu_driver.writeIcMuRegister(nonius_sine_offset, cal.enc_nonius_sine_offset);
    r[step++] = icmu_driver.writeIcMuRegister(nonius_cosine_offset, cal.enc_nonius_cosine_offset);
    r[step++] = icmu_driver.writeIcMuRegister(nonius_phase, cal.enc_nonius_phase);
    r[step++] = icmu_driver.writeIcMuRegister(spo_base, cal.enc_spo_base);
    for (unsigned k = 0; k < cal.enc_spo_table.size(); ++k) {
        r[step++] = icmu_driver.writeIcMuRegister(static_cast<icMuRegister_t>(spo_base + 1 + k), cal.enc_spo_table[k]);
    }
    // The field is the register's top bit: the value stands at its position.
    r[step++] = icmu_driver.writeIcMuRegister(error_accumulation, 0x80);
    // This must follow the calibration writes, because the checksum covers the values they leave
    // in the chip.
    r[step++] = icmu_driver.writeIcMuRegister(command, 14);  // CRC over the calibration
    r[step++] = icmu_driver.writeIcMuRegister(command, 3);   // reset of the absolute interface
    chThdSleepMilliseconds(20);
    for (const uint8_t code : r) {
        if (code != icmu::success) return false;
    }
    return true;
}

uint8_t EncoderAdapter::switch_to_calibration_mode() {
    using namespace icmu;
    if (icmu_mode == icmu_calibration) return success;
    // With the corrections zeroed below, the readings are no longer usable as a position, so the
    // reader must not keep publishing them. The registers get their calibration back from
    // configure_iCMU, not from switch_to_normal_mode.
    stop_reader();
    for (const icMuRegister_t reg : {master_cosine_gain, master_sine_offset, master_cosine_offset, master_phase,
                                     nonius_cosine_gain, nonius_sine_offset, nonius_cosine_offset, nonius_phase}) {
        icmu_driver.writeIcMuRegister(reg, 0);
    }
    for (unsigned reg = spo_base; reg <= spo_last; ++reg) {
        icmu_driver.writeIcMuRegister(static_cast<icMuRegister_t>(reg), 0);
    }
    const uint8_t result = icmu_driver.changeSdadMode(2, 27, 0);
    // The mode is recorded only on success, so a failed call can be repeated and does all the
    // steps again.
    if (result == success) icmu_mode = icmu_calibration;
    return result;
}

uint8_t EncoderAdapter::switch_to_normal_mode() {
    if (icmu_mode == icmu_normal) return icmu::success;
    const uint8_t result = icmu_driver.changeSdadMode(0, sdad_length, 3);
    if (result != icmu::success) return result;
    if (encoder_pos_reader.is_running()) return icmu::success;
    start_reader();
    icmu_mode = icmu_normal;
    return icmu::success;
}

// Stores the count only for a usable answer; on false the caller's value is unchanged. The AS5047P
// is read without its dynamic angle compensation.
bool EncoderAdapter::read_raw_position(uint32_t& raw) {
    switch (sensor) {
        case sensor_port_mode::iCMU_SPI: {
            uint16_t value = 0;
            if (icmu_driver.readPos(value) != icmu::success) return false;
            raw = value;
            return true;
        }
        case sensor_port_mode::AS5047P_SPI: {
            uint16_t value = 0;
            if (as5047p_driver.get_position(AS5047P::daec_off, &value) != AS5047P::position_ok) return false;
            raw = value;
            return true;
        }
        default:
            return false;
    }
}

bool EncoderAdapter::update_pos() {
    const uint32_t t0 = chrono_timer::ticks_now();
    uint32_t raw = 0;
    if (!read_raw_position(raw)) {
        // Position, speed and last_read_tick keep their values on a failure. The next good read
        // therefore measures its time from the last good one, and its speed is the average over
        // the gap.
        read_failures += 1;
        position_stale = is_configured();
        return false;
    }
    const uint32_t t1 = chrono_timer::ticks_now();
    acquisition_time = chrono_timer::time_elapsed(t0, t1);
    const float dt = chrono_timer::time_elapsed(last_read_tick, t1);
    last_read_tick = t1;
    position_stale = false;

    // The change is taken from the turn count and the angle within the turn:
    // a difference of two absolute angles would lose the sensor's resolution
    // to the float's once many turns are counted.
    const int32_t previous_rotations = full_rotations;
    const float previous_position = position;
    set_encoder_pos(static_cast<float>(raw) * resolution);
    // Two reads within one timer tick would divide by zero; the previous speed is kept instead.
    if (dt > 0.0f) {
        // Going from 359 to 1 degree raises the turn count by one, so the change is 360 + (1 -
        // 359) = 2 degrees. Over 1000 us that is about 34.9 rad/s.
        const float change =
            static_cast<float>(full_rotations - previous_rotations) * 360.0f + (position - previous_position);
        speed = change / dt * deg_per_us_to_rad_per_s;
    }
    return true;
}

void EncoderAdapter::set_encoder_pos(float degrees) {
    // A jump of more than half a turn is taken as a pass through zero: 359 to 1 counts one turn
    // up, 1 to 359 one turn down. This holds only while the shaft moves less than 180 degrees
    // between two good reads.
    if (std::fabs(degrees - position) > 180.0f) {
        full_rotations += degrees > position ? -1 : 1;
    }
    position = degrees;
}

void EncoderAdapter::update_icmu_errors() {
    uint16_t bits = 0;
    // If the status cannot be read, the last known bits stay.
    if (icmu_driver.readErrorStatus(bits) != icmu::success) return;
    // With accumulation, bits stay set until reset_errors or a new init: 0x01 followed by 0x04
    // gives 0x05, otherwise just 0x04.
    icmu_errors = accumulate_errors ? static_cast<uint16_t>(icmu_errors | bits) : bits;
}

void EncoderAdapter::update_errors() {
    switch (sensor) {
        case sensor_port_mode::iCMU_SPI:
            update_icmu_errors();
            as5047p_errors = 0;
            break;
        case sensor_port_mode::AS5047P_SPI: {
            const uint16_t word = as5047p_driver.get_error_status();
            // The same checks as in get_position: a flagged or disturbed answer counts as a failed
            // read and its bits are not taken as error flags. The other sensor's errors are
            // cleared in each case, so none remain from an earlier configuration.
            if ((word & 0x4000) == 0 && AS5047P::is_even_parity(word)) {
                as5047p_errors = static_cast<uint16_t>(word & 0x3FFF);
            } else {
                read_failures += 1;
            }
            icmu_errors = 0;
            break;
        }
        default:
            icmu_errors = 0;
            as5047p_errors = 0;
            break;
    }
}

void EncoderAdapter::reset_errors() {
    icmu_errors = 0;
    as5047p_errors = 0;
}

// The order sets the priority: ignore_faults overrides everything, and a stale position is a fault
// whichever check is selected. After that the nonius-only check wins over the relative one, which
// looks at bits 8 to 11. With neither selected, any bit except EPR_ERROR counts.
bool EncoderAdapter::has_encoder_fault() const {
    if (ignore_faults) return false;
    if (position_stale) return true;
    if (nonius_check_only) return (icmu_errors & (1u << icmu::NON_CTR)) != 0;
    if (relative_check_only) return (icmu_errors & 0x0F00u) != 0;
    return (icmu_errors & ~(1u << icmu::EPR_ERROR)) != 0;
}

uint8_t EncoderAdapter::read_raw_data(uint16_t& first, uint16_t& second) {
    return icmu_driver.readRawData(first, second);
}

float EncoderAdapter::get_relative_angle(bool extrapolate) const {
    if (sensor != sensor_port_mode::iCMU_SPI && sensor != sensor_port_mode::AS5047P_SPI) return 0.0f;
    if (!extrapolate) return position;
    // Moves the last reading on by the time passed since: 10 degrees at 34.9 rad/s is about 11
    // degrees after 500 us. The result can cross the end of the turn, hence the normalization.
    const float advanced = position + speed * chrono_timer::time_elapsed_since(last_read_tick) * rad_per_s_us_to_deg;
    return utils::normalized_angle(::degree_t(advanced)).value();
}

float EncoderAdapter::get_absolute_angle() const {
    // The angle must not be extrapolated here. Past the end of a turn it would wrap to a small
    // value while full_rotations still holds the old count, and the sum would jump back by almost
    // 360 degrees.
    return static_cast<float>(full_rotations) * 360.0f + get_relative_angle(false);
}

// Adding in double keeps the sensor's resolution at high turn counts, where the float sum of
// get_absolute_angle loses it.
double EncoderAdapter::get_absolute_angle_precise() const {
    return static_cast<double>(full_rotations) * 360.0 + static_cast<double>(get_relative_angle(false));
}

// The speed that one count of change per read period stands for, the smallest step update_pos can
// show at that rate. With 0.02 degrees per count and 100 us it would be about 3.5 rad/s.
float EncoderAdapter::get_encoder_speed_resolution() const {
    return resolution / static_cast<float>(read_period_us) * deg_per_us_to_rad_per_s;
}

void encoder_pos_reader_t::run_inside_loop() {
    // Until an init has succeeded there is no adapter to read, and the pass does nothing.
    if (current_encoder == nullptr) return;
    current_encoder->update_pos();
    current_encoder->update_errors();
}

}  // namespace vorn

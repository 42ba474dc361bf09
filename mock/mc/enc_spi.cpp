#include "mock/mc/enc_spi.hpp"

#include "app_utils/thread_local_address.hpp"
#include "mock/mc/icmu_raw_tracks.hpp"
#include "mock/mc/plant_port.hpp"

#include <bit>
#include <cmath>

namespace vorn::mock {

APP_MODULE_LOCAL constinit thread_local int32_t icmu_raw_mode = 0;
APP_MODULE_LOCAL constinit thread_local uint16_t icmu_raw_index = 0;
APP_MODULE_LOCAL constinit thread_local std::array<uint8_t, 2> as5047p_previous_frame{0, 0};

namespace {

// The bytes of one transfer: only the first `length` are exchanged, as on the
// wire, so a short frame is never read or written past its end.
struct frame_t {
    uint8_t* bytes;
    unsigned length;

    uint8_t get(unsigned i) const { return i < length ? bytes[i] : 0; }
    void put(unsigned i, uint32_t value) const {
        if (i < length) {
            bytes[i] = static_cast<uint8_t>(value);
        }
    }
};

namespace icmu {

constexpr uint8_t register_status_and_data = 0xAD;
constexpr uint8_t write_register = 0xD2;
constexpr uint8_t position_data = 0xA6;
// The SDAD configuration byte at address 0x12 as the driver writes it over
// the chip's read-back of 0x07: mode bits 0x30 with the low nibble kept.
constexpr uint8_t sdad_address = 0x12;
constexpr uint8_t sdad_raw_mode = 0x27;
constexpr uint8_t sdad_normal_mode = 0x07;

void transfer(const frame_t& frame) {
    switch (frame.get(0)) {
        case register_status_and_data:
            frame.put(1, 0x01);  // status: valid
            frame.put(2, 0x07);
            break;
        case write_register:
            if (frame.get(1) == sdad_address && frame.get(2) == sdad_raw_mode) {
                icmu_raw_mode = 1;
                icmu_raw_index = 0;
            } else if (frame.get(1) == sdad_address && frame.get(2) == sdad_normal_mode) {
                icmu_raw_mode = 0;
            }
            break;
        case position_data:
            if (icmu_raw_mode == 0) {
                const auto v = static_cast<uint32_t>(encoder_angle() / 360.0f * 65536.0f + 0.5f);
                frame.put(1, v >> 8);
                frame.put(2, v);
            } else {
                const icmu_raw_row_t row = icmu_raw_tracks[icmu_raw_index];
                const uint32_t b = row.first;
                const uint32_t a = row.second;
                frame.put(1, b >> 6);
                frame.put(2, ((b & 0x3F) << 2) | ((a >> 12) & 0x03));
                frame.put(3, a >> 4);
                frame.put(4, (a & 0x0F) << 4);
                icmu_raw_index = icmu_raw_index + 1u >= icmu_raw_row_count ? 0 : icmu_raw_index + 1;
            }
            break;
        default:
            break;
    }
}

}  // namespace icmu

namespace as5047p {

void transfer(const frame_t& frame) {
    if (as5047p_previous_frame[0] == 0x7F && as5047p_previous_frame[1] == 0xFE && frame.get(0) == 0 &&
        frame.get(1) == 0) {
        const auto v = static_cast<uint32_t>(encoder_angle() / 360.0f * 16384.0f + 0.5f);
        uint32_t word = v & 0xBFFF;  // error flag cleared
        if (std::popcount(word) % 2 != 0) {
            word |= 0x8000;  // even parity over the frame
        }
        frame.put(0, word >> 8);
        frame.put(1, word);
    }
    as5047p_previous_frame = {frame.get(0), frame.get(1)};
}

}  // namespace as5047p

}  // namespace

float encoder_angle() {
    const plant_port_t& plant = get_actuator_port().plant();
    const float a = plant.get_absolute_angle();
    float s = plant.encoder_on_rotor() ? plant.get_motor_speed() : plant.get_output_shaft_speed();
    if (plant.encoder_flipped()) {
        s = -s;
    }
    // rpm times microseconds to degrees: 360 / 60e6 = 3 / 500000.
    const float theta = a - s * plant.encoder_latency() * 3.0f / 500000.0f;
    const float wrapped = std::fmod(theta, 360.0f);
    return wrapped < 0.0f ? wrapped + 360.0f : wrapped;
}

void enc_spi_transfer(uint8_t* frame, unsigned length) {
    const frame_t bytes{frame, length};
    switch (get_actuator_port().position_sensor()) {
        case sensor_port_mode::iCMU_SPI:
            icmu::transfer(bytes);
            break;
        case sensor_port_mode::AS5047P_SPI:
            as5047p::transfer(bytes);
            break;
        default:
            break;
    }
}

}  // namespace vorn::mock

namespace hw::encoder {

bool init_spi_port(vorn::sensor_port_mode /*mode*/) { return true; }
void deinit_spi_port() {}
bool init_abz_port() { return false; }
void deinit_abz_port() {}
float abz_position() { return 0.0f; }

}  // namespace hw::encoder

// The simulated encoder SPI port of the actuator: one full-duplex transfer
// that answers the command frames of the configured position sensor (the
// firmware's live configuration) with the plant's angle, as a simulated iC-MU
// or AS5047P chip would.
//
// iC-MU: register status and data (0xAD) always report a valid status and the
// value 0x07; register writes (0xD2) are echoed. Writing the calibration
// (raw) SDAD mode to address 0x12 makes the position frames (0xA6) stream the
// raw track tables, row by row; writing the normal mode there ends it. Other
// position frames carry the angle in 16 bits.
// AS5047P: a no-operation frame after the angle read command clocks out the
// angle in 14 bits, with the even-parity bit 15 that the real chip sends.
//
// Threads: the chips' state is thread-local to the device's sim thread and
// starts afresh after a reboot.
#pragma once

#include "app_utils/thread_local_address.hpp"
#include "comm/vorn_enums.hpp"

#include <array>
#include <cstdint>

namespace vorn::mock {

// Exchanges the frame in place, its `length` bytes only: a frame shorter
// than its command's answer gets the answer's first bytes, and command bytes
// it lacks read as 0.
void enc_spi_transfer(uint8_t* frame, unsigned length);

// The angle the encoder sees, in degrees [0, 360): the plant's absolute angle
// less the distance turned during the encoder's latency.
float encoder_angle();

// The simulated chips' state.
APP_MODULE_LOCAL extern thread_local constinit int32_t icmu_raw_mode;
APP_MODULE_LOCAL extern thread_local constinit uint16_t icmu_raw_index;
APP_MODULE_LOCAL extern thread_local constinit std::array<uint8_t, 2> as5047p_previous_frame;

}  // namespace vorn::mock

// The encoder ports of the simulated MCU as the firmware's encoder adapter
// sets them up: the SPI port is always there, an incremental (ABZ) encoder
// interface never.
namespace hw::encoder {

bool init_spi_port(vorn::sensor_port_mode mode);
void deinit_spi_port();
bool init_abz_port();
void deinit_abz_port();
// Degrees.
float abz_position();

}  // namespace hw::encoder

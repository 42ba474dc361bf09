#pragma once
// Sampling records of the actuator's control loop.
//
// vorn::mc_sample_t: one sample, taken in the control interrupt. The actuator
// streams them one per CollectSamples packet: [19][41 bytes].
//
// vorn::mc_sample_spec_t: a sampling request, the body of a CollectSamples
// packet from the host: [19][mode][num_samples, 2 bytes][decimation][send_mode].
// What the sampler makes of it: a capture (`mode` other than Off) takes
// |num_samples| samples (0 or more than 2000 means 2000, the size of the
// actuator's ring); a negative count records continuously, keeping samples
// from before the trigger. `mode` Off stops a capture and, unless `send_mode`
// is NoSend, sends stored samples: the newest num_samples (> 0), the oldest
// |num_samples| (< 0) or all (0). `decimation` n takes one sample every n
// control interrupts, 0 and 1 both meaning every interrupt.
//
// Plain values: whoever holds one serialises access to it.

#include <cstddef>
#include <cstdint>

#include "app_utils/reflexio.hpp"
#include "comm/records/layout_check.hpp"
#include "comm/records/record_types.hpp"
#include "comm/vorn_enums.hpp"

namespace vorn {

#define VORN_MC_SAMPLE_MEMBERS(MEMBER, FIELD)                                                               \
    MEMBER(ampere_t, phase_current_U, 0.0f, "phase U current", , )                                          \
    MEMBER(ampere_t, phase_current_V, 0.0f, "phase V current", , )                                          \
    MEMBER(ampere_t, phase_current_W, 0.0f, "phase W current", , )                                          \
    MEMBER(volt_t, phase_voltage_U, 0.0f, "phase U voltage", , )                                            \
    MEMBER(volt_t, phase_voltage_V, 0.0f, "phase V voltage", , )                                            \
    MEMBER(volt_t, phase_voltage_W, 0.0f, "phase W voltage", , )                                            \
    MEMBER(volt_t, virtual_ground, 0.0f, "motor virtual ground (central point voltage)", , )                \
    MEMBER(ampere_t, motor_current, 0.0f, "torque producing current (q axis) - negative in regen mode", , ) \
    MEMBER(hertz_t, motor_control_freq, 0.0f, "instantaneous pwm frequency driving the control loop", , )   \
    MEMBER(std::uint8_t, svm_sector, 0, "space vector modulation sector in [0-7]", , )                      \
    FIELD(padding_t<3>, _padding_37, )                                                                      \
    MEMBER(byte_degree_t, e_angle, 0.0f, "effective electrical angle", , )                                  \
    MEMBER(byte_degree_t, e_angle_encoder, 0.0f, "electrical angle from encoder", , )                       \
    MEMBER(byte_degree_t, e_angle_observer, 0.0f, "electrical angle from observer", , )                     \
    MEMBER(byte_degree_t, e_angle_hfi, 0.0f, "electrical angle from HFI", , )

struct mc_sample_t : reflexio::ReflexioStructBase<mc_sample_t, 14> {
    REFLEXIO_MEMBERS(mc_sample_t, VORN_MC_SAMPLE_MEMBERS)
};
REFLEXIO_DESCRIPTORS(mc_sample_t, VORN_MC_SAMPLE_MEMBERS)

VORN_RECORD_SIZE(mc_sample_t, 56, 41);
VORN_RECORD_MEMBER(mc_sample_t, 0, phase_current_U, 0, 4, 0);
VORN_RECORD_MEMBER(mc_sample_t, 1, phase_current_V, 4, 4, 4);
VORN_RECORD_MEMBER(mc_sample_t, 2, phase_current_W, 8, 4, 8);
VORN_RECORD_MEMBER(mc_sample_t, 3, phase_voltage_U, 12, 4, 12);
VORN_RECORD_MEMBER(mc_sample_t, 4, phase_voltage_V, 16, 4, 16);
VORN_RECORD_MEMBER(mc_sample_t, 5, phase_voltage_W, 20, 4, 20);
VORN_RECORD_MEMBER(mc_sample_t, 6, virtual_ground, 24, 4, 24);
VORN_RECORD_MEMBER(mc_sample_t, 7, motor_current, 28, 4, 28);
VORN_RECORD_MEMBER(mc_sample_t, 8, motor_control_freq, 32, 4, 32);
VORN_RECORD_MEMBER(mc_sample_t, 9, svm_sector, 36, 1, 36);
VORN_RECORD_MEMBER(mc_sample_t, 10, e_angle, 37, 1, 40);
VORN_RECORD_MEMBER(mc_sample_t, 11, e_angle_encoder, 38, 1, 44);
VORN_RECORD_MEMBER(mc_sample_t, 12, e_angle_observer, 39, 1, 48);
VORN_RECORD_MEMBER(mc_sample_t, 13, e_angle_hfi, 40, 1, 52);

#define VORN_MC_SAMPLE_SPEC_MEMBERS(MEMBER, FIELD)                                                                 \
    MEMBER(SamplingMode, mode, SamplingMode::Off, "Sampling mode", , )                                             \
    MEMBER(std::int16_t, num_samples, 0, "bla", , )                                                                \
    MEMBER(std::uint8_t, decimation, 0, "sample every decimation+1 interrupts; 0: sample as fast as possible", , ) \
    FIELD(padding_t<1>, _padding_7, )                                                                              \
    MEMBER(SampleSendMode, send_mode, SampleSendMode::ASAP,                                                        \
           "whether to send samples when they are available or just store them for later retrieval", , )

struct mc_sample_spec_t : reflexio::ReflexioStructBase<mc_sample_spec_t, 4> {
    REFLEXIO_MEMBERS(mc_sample_spec_t, VORN_MC_SAMPLE_SPEC_MEMBERS)
};
REFLEXIO_DESCRIPTORS(mc_sample_spec_t, VORN_MC_SAMPLE_SPEC_MEMBERS)

VORN_RECORD_SIZE(mc_sample_spec_t, 12, 5);
VORN_RECORD_MEMBER(mc_sample_spec_t, 0, mode, 0, 1, 0);
VORN_RECORD_MEMBER(mc_sample_spec_t, 1, num_samples, 1, 2, 4);
VORN_RECORD_MEMBER(mc_sample_spec_t, 2, decimation, 3, 1, 6);
VORN_RECORD_MEMBER(mc_sample_spec_t, 3, send_mode, 4, 1, 8);

/// The request of the host's short form `collect_samples(num_samples, step)`:
/// an immediate capture of `num_samples` samples (low 16 bits), one every
/// `step` control interrupts (low 8 bits), each sent as soon as it is stored.
inline mc_sample_spec_t immediate_sampling_request(int num_samples, unsigned step) {
    mc_sample_spec_t spec;
    spec.mode = SamplingMode::Immediate;
    spec.num_samples = static_cast<std::int16_t>(static_cast<std::uint16_t>(num_samples));
    spec.decimation = static_cast<std::uint8_t>(step);
    spec.send_mode = SampleSendMode::ASAP;
    return spec;
}

}  // namespace vorn

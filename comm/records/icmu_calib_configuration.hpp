#pragma once
// vorn::icmu_calib_configuration: the calibration values of the iC-MU encoder
// chip, one raw register value per member (the register in parentheses). It
// lives inside the actuator configuration (member `icmu_config`) and travels
// alone as the body of an IcmuCalibrationData packet, after which the
// actuator stores its configuration and writes the values into the chip.
//
// A plain value: whoever holds one serialises access to it.

#include <cstddef>
#include <cstdint>

#include "app_utils/reflexio.hpp"
#include "comm/records/layout_check.hpp"
#include "comm/records/record_types.hpp"

namespace vorn {

#define VORN_ICMU_CALIB_CONFIGURATION_MEMBERS(MEMBER, FIELD)                                       \
    MEMBER(std::uint8_t, enc_master_cosine_gain, 0, "Encoder master cosine gain (GX_M)", , )       \
    MEMBER(std::uint8_t, enc_master_sine_offset, 0, "Encoder master sine offset (VOSS_M)", , )     \
    MEMBER(std::uint8_t, enc_master_cosine_offset, 0, "Encoder master cosine offset (VOSC_M)", , ) \
    MEMBER(std::uint8_t, enc_master_phase, 0, "Encoder master phase (PH_M)", , )                   \
    MEMBER(std::uint8_t, enc_nonius_cosine_gain, 0, "Encoder nonius cosine gain (GX_N)", , )       \
    MEMBER(std::uint8_t, enc_nonius_sine_offset, 0, "Encoder nonius sine offset (VOSS_N)", , )     \
    MEMBER(std::uint8_t, enc_nonius_cosine_offset, 0, "Encoder nonius cosine offset (VOSC_N)", , ) \
    MEMBER(std::uint8_t, enc_nonius_phase, 0, "Encoder nonius phase (PH_N)", , )                   \
    MEMBER(std::uint8_t, enc_spo_base, 0, "Encoder SPO base (SPO_BASE)", , )                       \
    MEMBER(spo_table_t, enc_spo_table, , "Encoder SPO table (SPO_x)", , )

struct icmu_calib_configuration : reflexio::ReflexioStructBase<icmu_calib_configuration, 10> {
    REFLEXIO_MEMBERS(icmu_calib_configuration, VORN_ICMU_CALIB_CONFIGURATION_MEMBERS)
};
REFLEXIO_DESCRIPTORS(icmu_calib_configuration, VORN_ICMU_CALIB_CONFIGURATION_MEMBERS)

VORN_RECORD_SIZE(icmu_calib_configuration, 24, 24);
VORN_RECORD_MEMBER(icmu_calib_configuration, 0, enc_master_cosine_gain, 0, 1, 0);
VORN_RECORD_MEMBER(icmu_calib_configuration, 1, enc_master_sine_offset, 1, 1, 1);
VORN_RECORD_MEMBER(icmu_calib_configuration, 2, enc_master_cosine_offset, 2, 1, 2);
VORN_RECORD_MEMBER(icmu_calib_configuration, 3, enc_master_phase, 3, 1, 3);
VORN_RECORD_MEMBER(icmu_calib_configuration, 4, enc_nonius_cosine_gain, 4, 1, 4);
VORN_RECORD_MEMBER(icmu_calib_configuration, 5, enc_nonius_sine_offset, 5, 1, 5);
VORN_RECORD_MEMBER(icmu_calib_configuration, 6, enc_nonius_cosine_offset, 6, 1, 6);
VORN_RECORD_MEMBER(icmu_calib_configuration, 7, enc_nonius_phase, 7, 1, 7);
VORN_RECORD_MEMBER(icmu_calib_configuration, 8, enc_spo_base, 8, 1, 8);
VORN_RECORD_MEMBER(icmu_calib_configuration, 9, enc_spo_table, 9, 15, 9);

}  // namespace vorn

// The raw track data the simulated iC-MU streams in calibration mode: 5001
// rows of two 14-bit values, a first-track (master) and a second-track
// (nonius) value.
//
// Rows 0 to 4 and the last row are the values recorded from a real chip; the
// rows between are generated: from row 4 each track advances by a constant
// step, chosen so that the track arrives exactly at the recorded last row
// (about 49.93 and 51.50 counts a row, both wrapping at 16384), rounded to
// whole counts. Two tracks with slightly different slopes are what a turning
// two-track magnet gives, so a calibration sees smooth and consistent data.
// Read-only and shared by all devices.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorn::mock {

struct icmu_raw_row_t {
    uint16_t first;   // master track
    uint16_t second;  // nonius track
};

inline constexpr size_t icmu_raw_row_count = 5001;

extern const std::array<icmu_raw_row_t, icmu_raw_row_count> icmu_raw_tracks;

}  // namespace vorn::mock

/*
 * Builds the whole track table at compile time: five recorded rows are copied, the rest
 * interpolated in integers, and static assertions check that the line ends on the recorded last
 * row.
 */
#include "mock/mc/icmu_raw_tracks.hpp"

namespace vorn::mock {

namespace {

constexpr icmu_raw_row_t recorded_head[] = {
    {12515, 13882}, {12563, 13934}, {12616, 13985}, {12666, 14036}, {12716, 14090},
};
constexpr icmu_raw_row_t recorded_last = {0, 9216};
constexpr int64_t track_range = 16384;

// Value of one track at `row` >= 4 on the straight line from row 4 to the
// last row, `turns` whole track ranges further on; rounded to nearest.
constexpr uint16_t generated(int64_t start, int64_t end, int64_t turns, int64_t row) {
    // Steps from row 4 to the last row: 5001 - 1 - 4 = 4996.
    constexpr int64_t span = icmu_raw_row_count - 1 - 4;
    const int64_t rise = end + turns * track_range - start;
    // Adding half the divisor rounds to nearest: for the first track, row 5 is 12716 + 249428 /
    // 4996, about 12765.9, giving 12766.
    const int64_t value = (start * span + (row - 4) * rise + span / 2) / span;
    return static_cast<uint16_t>(value % track_range);
}

constexpr std::array<icmu_raw_row_t, icmu_raw_row_count> make_tracks() {
    std::array<icmu_raw_row_t, icmu_raw_row_count> rows{};
    for (size_t i = 0; i < 5; ++i) {
        rows[i] = recorded_head[i];
    }
    const icmu_raw_row_t from = recorded_head[4];
    for (size_t i = 5; i < icmu_raw_row_count; ++i) {
        const auto row = static_cast<int64_t>(i);
        rows[i] = {generated(from.first, recorded_last.first, 16, row),
                   generated(from.second, recorded_last.second, 16, row)};
    }
    return rows;
}

}  // namespace

// The header's extern declaration gives this constant external linkage, so other sources can link
// to it.
constexpr std::array<icmu_raw_row_t, icmu_raw_row_count> icmu_raw_tracks = make_tracks();

static_assert(icmu_raw_tracks[icmu_raw_row_count - 1].first == recorded_last.first);
static_assert(icmu_raw_tracks[icmu_raw_row_count - 1].second == recorded_last.second);

}  // namespace vorn::mock

// Space-vector modulation and its inverse: the compare values of known
// vectors, the sector of every direction, and the round trip over a grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "mc/control/space_vector.hpp"

namespace {

using namespace vorn;

// Feeds modulation vectors through modulate(), which gathers the four output references of
// space_vector_modulation into one value, and holds the result against fixed counts or the sector
// the angle was built from. Demodulation is checked twice: on duties written by hand, and on the
// compare values modulation has just produced, so an error shared by both directions still shows.
// The tests share no state. A last test covers the conversion from encoder position to electrical
// angle.
struct modulated_t {
    std::uint32_t a, b, c, sector;
};

modulated_t modulate(float alpha, float beta, std::uint32_t top) {
    modulated_t m{};
    space_vector_modulation(alpha, beta, top, m.a, m.b, m.c, m.sector);
    return m;
}

TEST(SpaceVectorModulation, KnownVectorsGiveKnownCompareValues) {
    // With a top of 1000, alpha 0.5 sets phase U 500 counts above V and W, centred on 500: 750 and
    // 250. Beta 0.5 sets V and W 0.5 / 0.8660254 = 0.577 of the period apart, 288.7 counts either
    // side of 500, hence 789 and 211.
    const struct {
        float alpha, beta;
        std::uint32_t a, b, c, sector;
    } cases[] = {
        {0.0f, 0.0f, 500, 500, 500, 1},  {0.5f, 0.0f, 750, 250, 250, 1},
        {-0.5f, 0.0f, 250, 750, 750, 3},  // beta 0 counts as the upper half
        {0.0f, 0.5f, 500, 789, 211, 2},   // along beta: phases V and W apart
        {0.0f, -0.5f, 500, 211, 789, 5},
    };
    for (const auto& c : cases) {
        const modulated_t m = modulate(c.alpha, c.beta, 1000);
        EXPECT_EQ(m.a, c.a) << c.alpha << ", " << c.beta;
        EXPECT_EQ(m.b, c.b) << c.alpha << ", " << c.beta;
        EXPECT_EQ(m.c, c.c) << c.alpha << ", " << c.beta;
        EXPECT_EQ(m.sector, c.sector) << c.alpha << ", " << c.beta;
    }
}

TEST(SpaceVectorModulation, SectorsTurnCounterClockwiseInSixtyDegreeSteps) {
    for (int sector = 1; sector <= 6; ++sector) {
        const double angle = (sector - 1) * M_PI / 3.0 + M_PI / 6.0;  // middle of the sector
        const modulated_t m =
            modulate(static_cast<float>(0.5 * std::cos(angle)), static_cast<float>(0.5 * std::sin(angle)), 1000);
        EXPECT_EQ(m.sector, static_cast<std::uint32_t>(sector));
    }
    // A vector on the 60 degree line (t = alpha) belongs to sector 1.
    const float alpha = 0.25f;
    // 0.25 / 0.57735026 gives beta 0.433, whose angle is 60 degrees, so the border goes to the
    // lower sector.
    EXPECT_EQ(modulate(alpha, alpha / 0.57735026f, 1000).sector, 1u);
}

TEST(SpaceVectorModulation, DemodulationOfDutiesByTheirOrder) {
    // The first six rows are the strict orders of three duties, one per sector. The last two hold
    // ties: U equal to V below W gives sector 5, not 4, so U ranks ahead of V.
    const struct {
        float a, b, c;
        std::uint32_t sector;
    } cases[] = {
        {0.9f, 0.5f, 0.1f, 1}, {0.5f, 0.9f, 0.1f, 2}, {0.1f, 0.9f, 0.5f, 3}, {0.1f, 0.5f, 0.9f, 4},
        {0.5f, 0.1f, 0.9f, 5}, {0.9f, 0.1f, 0.5f, 6}, {0.5f, 0.5f, 0.5f, 1}, {0.5f, 0.5f, 0.9f, 5},
    };
    for (const auto& c : cases) {
        std::uint32_t sector = 0;
        float alpha = 0.0f, beta = 0.0f;
        space_vector_demodulation(c.a, c.b, c.c, sector, alpha, beta);
        EXPECT_EQ(sector, c.sector) << c.a << " " << c.b << " " << c.c;
        // The vector is 1.5 times the Clarke transform of the duties.
        EXPECT_NEAR(alpha, (2.0f * c.a - c.b - c.c) / 2.0f, 1e-6f);
        EXPECT_NEAR(beta, (c.b - c.c) * 0.8660254f, 1e-6f);
    }
}

TEST(SpaceVectorModulation, DemodulationInvertsModulationOverAGrid) {
    constexpr std::uint32_t top = 9166;
    int checked = 0;
    for (int i = -20; i <= 20; ++i) {
        for (int j = -20; j <= 20; ++j) {
            const float alpha = 0.045f * static_cast<float>(i);
            const float beta = 0.045f * static_cast<float>(j);
            // Only vectors inside the inscribed circle of the hexagon.
            if (alpha * alpha + beta * beta > 0.85f * 0.85f) continue;
            const modulated_t m = modulate(alpha, beta, top);
            ASSERT_LE(m.a, top);
            ASSERT_LE(m.b, top);
            ASSERT_LE(m.c, top);
            std::uint32_t sector = 0;
            float back_alpha = 0.0f, back_beta = 0.0f;
            space_vector_demodulation(static_cast<float>(m.a) / top, static_cast<float>(m.b) / top,
                                      static_cast<float>(m.c) / top, sector, back_alpha, back_beta);
            EXPECT_NEAR(back_alpha, alpha, 2.0f / top) << i << ", " << j;
            EXPECT_NEAR(back_beta, beta, 2.0f / top) << i << ", " << j;
            // Centre-aligned: the three compare values are centred on half the period.
            const std::uint32_t high = std::max({m.a, m.b, m.c});
            const std::uint32_t low = std::min({m.a, m.b, m.c});
            // Signed on purpose: high + low may be one below top, and an unsigned difference would
            // wrap to a huge value.
            EXPECT_LE(std::abs(static_cast<int>(high + low) - static_cast<int>(top)), 1) << i << ", " << j;
            ++checked;
        }
    }
    // The grid has 41 * 41 = 1681 points and the circle holds about 1120 of them, so this fails if
    // the skip ever swallows most of the grid.
    EXPECT_GT(checked, 1000);
}

TEST(SpaceVectorModulation, EncoderPositionToElectricalAngle) {
    // 30 degrees times 7 is 210, which wraps to -150.
    EXPECT_NEAR(encoder_pos_to_e_angle(degree_t(30.0f), 7.0f, degree_t(0.0f)).value(),
                210.0f * 0.0174532924f - 2.0f * 3.14159274f, 1e-5f);
    EXPECT_NEAR(encoder_pos_to_e_angle(degree_t(10.0f), 1.0f, degree_t(100.0f)).value(), -90.0f * 0.0174532924f, 1e-6f);
    // 180 degrees comes out as -pi: the half turn belongs to the negative end of the range.
    EXPECT_EQ(encoder_pos_to_e_angle(degree_t(90.0f), 2.0f, degree_t(0.0f)).value(), -3.14159274f);
}

}  // namespace

// The firmware's numeric helpers: the values its edge cases are known by, the
// fast trigonometry against the exact functions within the accuracy of its
// formulas, and angle loops that end for any input.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "mc/control/control_math.hpp"

namespace {

using vorn::radian_t;

// Taking a turn off infinity leaves infinity, so a plain wrapping loop would not end on it; NaN
// fails every ordered comparison and needs its own answer.
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();

// Goes through the radian overload, whose range is -pi to pi; the degree overload wraps to 0 to
// 360 instead.
float rad(float angle) { return utils::normalized_angle(radian_t(angle)).value(); }

TEST(ControlMath, ClampsReportWhetherTheyChangedTheValue) {
    float x = 3.0f;
    EXPECT_TRUE(utils::truncate_number(x, -1.0f, 2.0f));
    EXPECT_EQ(x, 2.0f);
    // x now sits exactly on the limit, which counts as inside, so a second clamp reports no
    // change.
    EXPECT_FALSE(utils::truncate_number(x, -1.0f, 2.0f));
    x = -5.0f;
    EXPECT_TRUE(utils::truncate_number_abs(x, 4.0f));
    EXPECT_EQ(x, -4.0f);
    int n = -7;
    EXPECT_TRUE(utils::truncate_number(n, -3, 3));
    EXPECT_EQ(n, -3);
}

// The value moves in place and the return tells whether the goal is reached. From 0.8 a full step
// of 0.4 would give 1.2, so the third call lands on 1.0 exactly and returns true.
TEST(ControlMath, StepTowardsReachesTheGoalWithoutPassingIt) {
    float v = 0.0f;
    EXPECT_FALSE(utils::step_towards(v, 1.0f, 0.4f));
    EXPECT_FLOAT_EQ(v, 0.4f);
    EXPECT_FALSE(utils::step_towards(v, 1.0f, 0.4f));
    EXPECT_FLOAT_EQ(v, 0.8f);
    EXPECT_TRUE(utils::step_towards(v, 1.0f, 0.4f));
    EXPECT_EQ(v, 1.0f);
    // Already at the goal, a call still reports true.
    EXPECT_TRUE(utils::step_towards(v, 1.0f, 0.4f));
    // The step's sign comes from the goal: 1.0 - 1.5 = -0.5, still short of -1.
    EXPECT_FALSE(utils::step_towards(v, -1.0f, 1.5f));
    EXPECT_FLOAT_EQ(v, -0.5f);
}

TEST(ControlMath, InterpolationAndRatios) {
    // 5 of 10000 is 0.0005 of the range, so 0.01 + 0.0005 x 0.99 = 0.010495. Outside the input
    // range the output stays at the nearer end.
    EXPECT_FLOAT_EQ(utils::linear_interp_flat_extrap(5.0f, 0.0f, 10000.0f, 0.01f, 1.0f), 0.010495f);
    EXPECT_EQ(utils::linear_interp_flat_extrap(-1.0f, 0.0f, 10000.0f, 0.01f, 1.0f), 0.01f);
    EXPECT_EQ(utils::linear_interp_flat_extrap(2e4f, 0.0f, 10000.0f, 0.01f, 1.0f), 1.0f);
    EXPECT_FLOAT_EQ(utils::linear_interp(3.0f, 0.0f, 1.0f, 0.0f, 2.0f), 6.0f);  // extrapolates
    // The first two arguments are the ends and the third the value: (3 - 2) / (6 - 2) = 0.25.
    EXPECT_FLOAT_EQ(utils::calc_ratio(2.0f, 6.0f, 3.0f), 0.25f);
}

// Past the threshold the rest is stretched to reach max again, with the sign kept: 0.55 gives
// (0.55 - 0.1) / (1 - 0.1) = 0.5. The output is therefore continuous at the threshold, with no
// jump from 0 to 0.1.
TEST(ControlMath, DeadbandMapsTheThresholdToZeroAndKeepsTheEnds) {
    const struct {
        float x, threshold, max, expected;
    } cases[] = {
        {0.05f, 0.1f, 1.0f, 0.0f}, {1.0f, 0.1f, 1.0f, 1.0f},  {-1.0f, 0.1f, 1.0f, -1.0f},
        {0.1f, 0.1f, 1.0f, 0.0f},  {0.55f, 0.1f, 1.0f, 0.5f}, {-0.55f, 0.1f, 1.0f, -0.5f},
    };
    for (const auto& c : cases) {
        float x = c.x;
        utils::deadband(x, c.threshold, c.max);
        EXPECT_NEAR(x, c.expected, 1e-6f) << c.x;
    }
}

TEST(ControlMath, MediansAndMagnitudes) {
    EXPECT_EQ(utils::middle_of_3(3.0f, 1.0f, 2.0f), 2.0f);
    EXPECT_EQ(utils::middle_of_3(1.0f, 3.0f, 2.0f), 2.0f);
    // With a duplicated value the median is that value, wherever the third one lies.
    EXPECT_EQ(utils::middle_of_3(2.0f, 2.0f, -1.0f), 2.0f);
    EXPECT_EQ(utils::middle_of_3_int(5, -4, 0), 0);
    EXPECT_EQ(utils::min_abs(-1.0f, 2.0f), -1.0f);
    EXPECT_EQ(utils::min_abs(-2.0f, 2.0f), 2.0f);  // b on a tie
    // The comparison is by magnitude, but the result keeps its sign.
    EXPECT_EQ(utils::max_abs(-3.0f, 2.0f), -3.0f);
    EXPECT_EQ(utils::max_abs(2.0f, -2.0f), -2.0f);
}

TEST(ControlMath, SaturateVectorScalesOnlyLongerVectors) {
    float x = 3.0f, y = 4.0f;
    // The length is 5, so both parts scale by 2.5 / 5 and the direction is kept.
    EXPECT_TRUE(utils::saturate_vector_2d(x, y, 2.5f));
    EXPECT_FLOAT_EQ(x, 1.5f);
    EXPECT_FLOAT_EQ(y, 2.0f);
    // The vector now has length 2.5, equal to the limit's magnitude, and is left as it is.
    EXPECT_FALSE(utils::saturate_vector_2d(x, y, -2.5f));  // the limit's magnitude counts
}

TEST(ControlMath, FastInverseSquareRootIsWithinTwoTenthsOfAPercent) {
    for (float x : {0.01f, 0.5f, 1.0f, 2.0f, 100.0f, 12345.0f}) {
        // Multiplying by the true root turns the error into a relative one, so a single tolerance
        // serves inputs from 0.01 to 12345.
        EXPECT_NEAR(utils::fast_inv_sqrt(x) * std::sqrt(x), 1.0f, 2e-3f) << x;
    }
}

TEST(ControlMath, ByteToBinaryWritesTheLowByteMostSignificantFirst) {
    // Eight digits and the terminating zero.
    char text[9];
    // 0x1A5 is 1 1010 0101 in binary; the ninth bit is dropped.
    utils::byte_to_binary(0x1A5, text);
    EXPECT_EQ(std::string(text), "10100101");
}

TEST(ControlMath, ThrottleCurveKeepsEndsAndSign) {
    for (int mode = 0; mode < 4; ++mode) {
        EXPECT_NEAR(utils::throttle_curve(1.0f, 0.5f, -0.5f, mode), 1.0f, 1e-6f) << mode;
        // The input is limited to -1 before the curve, so -2 gives the curve's end.
        EXPECT_NEAR(utils::throttle_curve(-2.0f, 0.5f, -0.5f, mode), -1.0f, 1e-6f) << mode;
        EXPECT_NEAR(utils::throttle_curve(0.0f, 0.5f, -0.5f, mode), 0.0f, 1e-6f) << mode;
    }
    // Power curve: 1 - (1 - b)^(c + 1) and b^(1 - c).
    EXPECT_FLOAT_EQ(utils::throttle_curve(0.5f, 1.0f, 0.0f, 0), 0.75f);
    // Negative inputs take the second curve value: b = 0.5 and c = -1 give 0.5^2 = 0.25, and the
    // sign is put back.
    EXPECT_FLOAT_EQ(utils::throttle_curve(-0.5f, 0.0f, -1.0f, 0), -0.25f);
    // A mode outside 0 to 3 returns the input unshaped, even with curve values of 2.
    EXPECT_FLOAT_EQ(utils::throttle_curve(0.3f, 2.0f, 2.0f, 7), 0.3f);
}

TEST(ControlMath, NormalisedRadiansLieInHalfOpenRange) {
    constexpr float pi = utils::pi_f;
    // The upper end belongs to the next turn, so pi and -pi share one representation.
    EXPECT_EQ(rad(pi), -pi);
    EXPECT_EQ(rad(-pi), -pi);
    EXPECT_EQ(rad(0.5f), 0.5f);
    // Within the normal range the result is the turn-by-turn loop's, bit for bit.
    EXPECT_EQ(rad(5.0f), 5.0f - utils::two_pi_f);
    EXPECT_EQ(rad(-20.0f), -20.0f + utils::two_pi_f + utils::two_pi_f + utils::two_pi_f);
    // Each subtraction rounds, so the expected value is built in the same 14 steps; 90 - 14 x 2
    // pi, about 2.035, computed in one go could differ in the last bit.
    float by_turns = 90.0f;
    for (int turn = 0; turn < 14; ++turn)
        by_turns -= utils::two_pi_f;
    EXPECT_EQ(rad(90.0f), by_turns);
}

TEST(ControlMath, AngleLoopsEndForHugeAndNonFiniteAngles) {
    for (float angle : {inf, -inf, nan_f}) {
        EXPECT_EQ(rad(angle), 0.0f);
        EXPECT_EQ(utils::angle_difference(radian_t(angle), radian_t(1.0f)).value(), 0.0f);
        // Preset to the opposite of the expected 0 and 1, so outputs left unwritten would fail.
        float s = 1.0f, c = 0.0f;
        utils::fast_sincos(radian_t(angle), s, c);
        EXPECT_EQ(s, 0.0f);
        EXPECT_NEAR(c, 1.0f, 1e-3f);
    }
    // At 1e30 neighbouring floats lie much further apart than a turn, so subtracting 2 pi changes
    // nothing. The phase is lost at this size; the range is what can still be checked.
    for (float angle : {1e30f, -3.4e38f, 1e8f, 123456.7f}) {
        const float r = rad(angle);
        EXPECT_GE(r, -utils::pi_f) << angle;
        EXPECT_LT(r, utils::pi_f) << angle;
        EXPECT_LE(std::fabs(utils::angle_difference(::degree_t(angle), ::degree_t(0.0f)).value()), 180.0f);
    }
}

TEST(ControlMath, AngleDifferencesAndDegrees) {
    // 170 - (-170) = 340, which the short way round is -20.
    EXPECT_FLOAT_EQ(utils::angle_difference(::degree_t(170.0f), ::degree_t(-170.0f)).value(), -20.0f);
    EXPECT_FLOAT_EQ(utils::angle_difference(::degree_t(-170.0f), ::degree_t(170.0f)).value(), 20.0f);
    EXPECT_FLOAT_EQ(utils::angle_difference(radian_t(3.0f), radian_t(-3.0f)).value(), 6.0f - utils::two_pi_f);
    EXPECT_FLOAT_EQ(utils::normalized_angle(::degree_t(-90.0f)).value(), 270.0f);
    EXPECT_FLOAT_EQ(utils::normalized_angle(::degree_t(725.0f)).value(), 5.0f);
    // A reading that crossed 360 upwards adds a turn, one that crossed 0 downwards takes one off.
    ::degree_t sum(350.0f);
    // The new reading itself is added to the sum, not its change: 350 + 5 + 360 = 715, then 715 +
    // 355 - 360 = 710, and without a crossing 710 + 10 = 720.
    utils::normalize_sum(sum, ::degree_t(5.0f), ::degree_t(355.0f));
    EXPECT_FLOAT_EQ(sum.value(), 715.0f);
    utils::normalize_sum(sum, ::degree_t(355.0f), ::degree_t(5.0f));
    EXPECT_FLOAT_EQ(sum.value(), 710.0f);
    utils::normalize_sum(sum, ::degree_t(10.0f), ::degree_t(5.0f));
    EXPECT_FLOAT_EQ(sum.value(), 720.0f);
}

// The rational approximation is good to about 0.01 rad.
TEST(ControlMath, FastAtan2FollowsTheQuadrantsAndIsZeroOnTheAxis) {
    // The exact angle here is pi; with y = 0 the function returns 0 on either side.
    EXPECT_EQ(utils::fast_atan2(0.0f, -1.0f), 0.0f);
    EXPECT_EQ(utils::fast_atan2(0.0f, 1.0f), 0.0f);
    // Steps of 7 from -179 visit all four quadrants and miss the x axis, which has its own rule.
    // The radius of 2 shows that the vector's length does not matter.
    for (int k = -179; k <= 179; k += 7) {
        const double a = k * M_PI / 180.0;
        EXPECT_NEAR(utils::fast_atan2(static_cast<float>(2.0 * std::sin(a)), static_cast<float>(2.0 * std::cos(a))), a,
                    0.011)
            << k;
    }
}

TEST(ControlMath, FastSineAndCosineFollowTheParabolaAccuracy) {
    double worst_plain = 0.0;
    double worst_better = 0.0;
    // Half-degree steps over two turns, so angles beyond pi also test the wrapping.
    for (int k = -720; k <= 720; ++k) {
        const double a = k * M_PI / 360.0;
        float s = 0.0f, c = 0.0f;
        utils::fast_sincos(radian_t(static_cast<float>(a)), s, c);
        worst_plain = std::fmax(worst_plain, std::fmax(std::fabs(s - std::sin(a)), std::fabs(c - std::cos(a))));
        utils::fast_sincos_better(radian_t(static_cast<float>(a)), s, c);
        worst_better = std::fmax(worst_better, std::fmax(std::fabs(s - std::sin(a)), std::fabs(c - std::cos(a))));
    }
    EXPECT_LT(worst_plain, 0.06);
    EXPECT_GT(worst_plain, 0.05);  // the bare parabola, not a library sine
    EXPECT_LT(worst_better, 1.2e-3);
    std::complex<float> z;
    utils::fast_sincos_better(radian_t(1.0f), z);
    float s = 0.0f, c = 0.0f;
    utils::fast_sincos_better(radian_t(1.0f), s, c);
    // The complex overload puts the cosine in the real part and the sine in the imaginary part.
    EXPECT_EQ(z, std::complex<float>(c, s));
}

TEST(ControlMath, AverageOfAnglesWeighsDirections) {
    const std::array<radian_t, 3> angles{radian_t(3.0f), radian_t(-3.0f), radian_t(0.5f)};
    const std::array<float, 3> weights{1.0f, 1.0f, 0.0f};
    // The sines of 3 and -3 cancel and the sum lies on the negative x axis, where fast_atan2 gives
    // 0. The weight of 0 keeps the third angle out.
    EXPECT_NEAR(std::fabs(utils::avg_angles_rad_fast(angles.data(), weights.data(), 3).value()), 0.0f, 1e-6f);
    // With no angles the average is 0.
    EXPECT_EQ(utils::avg_angles_rad_fast(angles.data(), weights.data(), 0).value(), 0.0f);
    EXPECT_NEAR(utils::avg_angles_rad_fast(angles.data() + 2, weights.data(), 1).value(), 0.5f, 0.012f);
}

// The characteristic polynomial s^2 + 2000 s + 40000 has its slow pole near -20 rad/s. One
// simulated second is about 20 of its time constants, so the start from zero speed has died away
// when the result is read.
TEST(ControlMath, PhaseLockedLoopLocksOntoARotatingAngle) {
    vorn::radian_t pll_phase(0.0f);
    float pll_speed = 0.0f;
    const float speed = 300.0f;  // rad/s
    const float dt = 1.0f / 30000.0f;
    float angle = 0.0f;
    for (int k = 0; k < 30000; ++k) {
        // The input is wrapped as a sensor's would be, so the loop must take its error the short
        // way at each crossing.
        angle = rad(angle + speed * dt);
        utils::pll_run(radian_t(angle), second_t(dt), hertz_t(2000.0f), vorn::inv_second_squared_t(40000.0f), pll_phase,
                       pll_speed);
    }
    EXPECT_NEAR(pll_speed, speed, 0.5f);
    // Locked, the loop's angle is one sample ahead of the input: it predicts the next one.
    EXPECT_NEAR(utils::angle_difference(radian_t(angle + speed * dt), pll_phase).value(), 0.0f, 1e-4f);
}

TEST(ControlMath, SingleBinTransformsRecoverAmplitudeAndPhase) {
    using fft_t = void (*)(const float*, float&, float&);
    // The functions take no length; n must match the size in their names, as it decides how many
    // samples are filled.
    const struct {
        int n;
        fft_t bin0, bin1, bin2;
    } sizes[] = {
        {8, utils::fft8_bin0, utils::fft8_bin1, utils::fft8_bin2},
        {16, utils::fft16_bin0, utils::fft16_bin1, utils::fft16_bin2},
        {32, utils::fft32_bin0, utils::fft32_bin1, utils::fft32_bin2},
    };
    for (const auto& size : sizes) {
        std::array<float, 32> x{};
        for (int k = 0; k < size.n; ++k) {
            const double t = 2.0 * M_PI * k / size.n;
            // A mean of 3 and two cosines with known phases, each on a whole bin, so no bin leaks
            // into another.
            x[k] = static_cast<float>(3.0 + 2.0 * std::cos(t - 0.3) + 1.0 * std::cos(2.0 * t + 0.7));
        }
        float re = 0.0f, im = 0.0f;
        size.bin0(x.data(), re, im);
        // The sums are divided by n, so bin 0 is the mean.
        EXPECT_NEAR(re, 3.0f, 1e-5f) << size.n;
        EXPECT_EQ(im, 0.0f);
        size.bin1(x.data(), re, im);  // half the amplitude at the phase's angle
        EXPECT_NEAR(re, 1.0f * std::cos(-0.3f), 2e-5f) << size.n;
        EXPECT_NEAR(im, 1.0f * std::sin(-0.3f), 2e-5f) << size.n;
        size.bin2(x.data(), re, im);
        EXPECT_NEAR(re, 0.5f * std::cos(0.7f), 2e-5f) << size.n;
        EXPECT_NEAR(im, 0.5f * std::sin(0.7f), 2e-5f) << size.n;
    }
}

}  // namespace

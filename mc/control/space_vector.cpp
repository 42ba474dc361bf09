/*
 * Converts between a modulation vector and three phase values, and turns an encoder position into
 * an electrical angle. Modulation picks one of six sectors and splits the vector into two active
 * times, which become the gaps between the sorted compare values. Demodulation reads the sector
 * back from the order of the phase values and rebuilds the vector from those gaps. Nothing is kept
 * between calls.
 */
#include "mc/control/space_vector.hpp"

#include "mc/control/control_math.hpp"

namespace vorn {

namespace {

using utils::one_over_sqrt3;
using utils::rad_per_deg;
using utils::two_over_sqrt3;

/// A switching time in timer counts, rounded half up.
std::uint32_t counts(std::uint32_t top, float value) {
    // The value must not be negative, since converting such a float to unsigned is undefined; the
    // sector tests below ensure that for both times.
    return static_cast<std::uint32_t>(static_cast<float>(top) * value + 0.5f);
}

}  // namespace

void space_vector_modulation(float alpha, float beta, std::uint32_t top, std::uint32_t& a, std::uint32_t& b,
                             std::uint32_t& c, std::uint32_t& sector) {
    // The sector borders at 60 and 120 degrees are alpha = t and alpha = -t, so comparisons
    // replace an arctangent.
    const float t = one_over_sqrt3 * beta;
    if (beta >= 0.0f) {
        if (alpha >= 0.0f && t <= alpha) {
            sector = 1;
            const std::uint32_t t1 = counts(top, alpha - t);
            const std::uint32_t t2 = counts(top, two_over_sqrt3 * beta);
            // Centring leaves equal idle time at both ends: top 1000, alpha 0.5, beta 0 give t1 =
            // 500, t2 = 0 and compare values 750, 250, 250. If t1 + t2 exceeds top, the last
            // subtraction wraps.
            a = (top + t1 + t2) / 2;
            b = a - t1;
            c = b - t2;
        } else if (alpha >= -t) {
            sector = 2;
            const std::uint32_t t1 = counts(top, alpha + t);
            const std::uint32_t t2 = counts(top, t - alpha);
            b = (top + t1 + t2) / 2;
            a = b - t2;
            c = a - t1;
        } else {
            sector = 3;
            const std::uint32_t t1 = counts(top, two_over_sqrt3 * beta);
            const std::uint32_t t2 = counts(top, -alpha - t);
            b = (top + t1 + t2) / 2;
            c = b - t1;
            a = c - t2;
        }
    } else {
        if (alpha < 0.0f && alpha < t) {
            sector = 4;
            const std::uint32_t t1 = counts(top, -two_over_sqrt3 * beta);
            const std::uint32_t t2 = counts(top, t - alpha);
            c = (top + t1 + t2) / 2;
            b = c - t1;
            a = b - t2;
        } else if ((alpha < 0.0f && t <= alpha) || (alpha >= 0.0f && alpha < -t)) {
            sector = 5;
            const std::uint32_t t1 = counts(top, alpha - t);
            const std::uint32_t t2 = counts(top, -alpha - t);
            c = (top + t1 + t2) / 2;
            a = c - t2;
            b = a - t1;
        } else {
            sector = 6;
            const std::uint32_t t1 = counts(top, alpha + t);
            const std::uint32_t t2 = counts(top, -two_over_sqrt3 * beta);
            a = (top + t1 + t2) / 2;
            c = a - t1;
            b = c - t2;
        }
    }
}

void space_vector_demodulation(float a, float b, float c, std::uint32_t& sector, float& alpha, float& beta) {
    // Only differences are used, so an offset common to all three phases cancels. Three equal
    // values give sector 1 and a zero vector.
    if (a >= b) {
        if (b >= c) {
            sector = 1;
            beta = (b - c) / two_over_sqrt3;
            alpha = (a - b) + one_over_sqrt3 * beta;
        } else if (a >= c) {
            sector = 6;
            beta = (c - b) / (-two_over_sqrt3);
            alpha = (a - c) - one_over_sqrt3 * beta;
        } else {
            sector = 5;
            beta = (c - b) / (-two_over_sqrt3);
            // The gaps here are alpha - t and -alpha - t, so half their difference is alpha.
            alpha = ((a - b) - (c - a)) * 0.5f;
        }
    } else {
        if (a >= c) {
            sector = 2;
            beta = (b - c) / two_over_sqrt3;
            alpha = ((a - c) - (b - a)) * 0.5f;
        } else if (b >= c) {
            sector = 3;
            beta = (b - c) / two_over_sqrt3;
            alpha = -(c - a) - one_over_sqrt3 * beta;
        } else {
            sector = 4;
            beta = -(c - b) / two_over_sqrt3;
            alpha = one_over_sqrt3 * beta - (b - a);
        }
    }
}

radian_t encoder_pos_to_e_angle(degree_t position, float ratio, degree_t offset) {
    // The offset is in electrical degrees, as it is subtracted after scaling: position 100, ratio
    // 7, offset 30 give 670, which wraps to -50 degrees.
    const float e_degrees = position.value() * ratio - offset.value();
    return utils::normalized_angle(radian_t(e_degrees * rad_per_deg));
}

}  // namespace vorn

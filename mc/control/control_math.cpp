/*
 * Stateless arithmetic for control loops: limits and ramps, throttle shaping, angle wrapping, fast
 * trigonometry, a phase-locked loop step and single DFT bins. Results come back by return value or
 * through reference arguments, which several functions also read as input. The radian functions
 * and the degree difference first cut an angle down with `bounded_for_loop`, then add or subtract
 * whole turns. The fast sine works only on such a wrapped angle, and the weighted angle average is
 * built from it and `fast_atan2`. The DFT functions share lookup tables and scale by the number of
 * samples.
 */
#include "mc/control/control_math.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>

namespace utils {

namespace {

/// Angles further than this from the target range skip the turn-by-turn loop:
/// there every subtraction of a turn rounds, and beyond about 2^25 it no
/// longer changes the angle at all.
constexpr float loop_limit_rad = 16.0f * two_pi_f;
// 5760 degrees, so the degree loop below takes at most 16 passes.
constexpr float loop_limit_deg = 16.0f * 360.0f;

/// What the turn-by-turn loops start from: the angle itself in the normal
/// range, its remainder by one turn beyond it, and 0 for a non-finite angle.
float bounded_for_loop(float angle, float turn, float limit) {
    // An infinity would never leave the loops, since subtracting a turn from it changes nothing.
    if (!std::isfinite(angle)) return 0.0f;
    // The remainder lies within half a turn of zero, which leaves the loops next to nothing to do:
    // 6000 degrees becomes 6000 - 17 * 360 = -120.
    if (std::fabs(angle) > limit) return std::remainder(angle, turn);
    return angle;
}

/// Brings `a` into [-pi, pi] by whole turns, as the fast sine needs it.
float wrap_closed_pi(float a) {
    a = bounded_for_loop(a, two_pi_f, loop_limit_rad);
    while (a < -pi_f)
        a += two_pi_f;
    while (a > pi_f)
        a -= two_pi_f;
    return a;
}

// A parabola through the sine's zeros and peaks: at pi/2 it gives 2 - 1 = 1. It holds only for `a`
// within [-pi, pi]; outside, it runs away from the sine, so callers wrap first.
float parabola_sin(float a) { return 1.27323949f * a - 0.405284733f * a * std::fabs(a); }

// Pulls the parabola towards the true sine while leaving 0 and +-1 unchanged. For 30 degrees the
// parabola gives 0.5556, and this turns it into 0.5556 + 0.225 * (0.3086 - 0.5556) = 0.5.
float refine(float y) { return y + 0.225f * (y * std::fabs(y) - y); }

// The DFT factors of 8 and 16 samples as the firmware writes them out.
constexpr float r2 = 0.707107f;
// Cosine and, below, sine of 22.5 degrees, the angle between neighbouring samples of a 16-sample
// turn.
constexpr float c8 = 0.92388f;
constexpr float s8 = 0.382683f;

constexpr std::array<float, 8> cos8_1{1.0f, r2, 0.0f, -r2, -1.0f, -r2, 0.0f, r2};
constexpr std::array<float, 8> sin8_1{0.0f, r2, 1.0f, r2, 0.0f, -r2, -1.0f, -r2};
// Bin 2 passes through two turns in 8 samples, so the four-entry pattern repeats.
constexpr std::array<float, 8> cos8_2{1.0f, 0.0f, -1.0f, 0.0f, 1.0f, 0.0f, -1.0f, 0.0f};
constexpr std::array<float, 8> sin8_2{0.0f, 1.0f, 0.0f, -1.0f, 0.0f, 1.0f, 0.0f, -1.0f};

constexpr std::array<float, 16> cos16_1{1.0f, c8, r2, s8, 0.0f, -s8, -r2, -c8, -1.0f, -c8, -r2, -s8, 0.0f, s8, r2, c8};
constexpr std::array<float, 16> sin16_1{0.0f, s8, r2, c8, 1.0f, c8, r2, s8, 0.0f, -s8, -r2, -c8, -1.0f, -c8, -r2, -s8};
constexpr std::array<float, 16> cos16_2{1.0f, r2, 0.0f, -r2, -1.0f, -r2, 0.0f, r2,
                                        1.0f, r2, 0.0f, -r2, -1.0f, -r2, 0.0f, r2};
constexpr std::array<float, 16> sin16_2{0.0f, r2, 1.0f, r2, 0.0f, -r2, -1.0f, -r2,
                                        0.0f, r2, 1.0f, r2, 0.0f, -r2, -1.0f, -r2};

// cos(2 pi k / 32) and sin(2 pi k / 32); bin 2 takes every second entry.
constexpr std::array<float, 32> cos32{
    1.0f,  0.980785251f,  0.923879504f,  0.831469595f,  0.707106769f,  0.555570245f,  0.382683426f,  0.195090324f,
    0.0f,  -0.195090324f, -0.382683426f, -0.555570245f, -0.707106769f, -0.831469595f, -0.923879504f, -0.980785251f,
    -1.0f, -0.980785251f, -0.923879504f, -0.831469595f, -0.707106769f, -0.555570245f, -0.382683426f, -0.195090324f,
    0.0f,  0.195090324f,  0.382683426f,  0.555570245f,  0.707106769f,  0.831469595f,  0.923879504f,  0.980785251f};
constexpr std::array<float, 32> sin32{
    0.0f,  0.195090324f,  0.382683426f,  0.555570245f,  0.707106769f,  0.831469595f,  0.923879504f,  0.980785251f,
    1.0f,  0.980785251f,  0.923879504f,  0.831469595f,  0.707106769f,  0.555570245f,  0.382683426f,  0.195090324f,
    0.0f,  -0.195090324f, -0.382683426f, -0.555570245f, -0.707106769f, -0.831469595f, -0.923879504f, -0.980785251f,
    -1.0f, -0.980785251f, -0.923879504f, -0.831469595f, -0.707106769f, -0.555570245f, -0.382683426f, -0.195090324f};

// Correlates N samples with one bin's factors; N comes from the table, and `x` must hold that
// many. The scale 1/N gives half the amplitude of a matching wave: feeding in `cos8_1` itself sums
// to 4 and yields re = 0.5.
template <std::size_t N>
void dft_bin(const float* x, const std::array<float, N>& cos, const std::array<float, N>& sin, float& re, float& im) {
    constexpr float inv_n = 1.0f / static_cast<float>(N);
    float re_sum = 0.0f;
    float im_sum = 0.0f;
    for (std::size_t k = 0; k < N; ++k) {
        re_sum += x[k] * cos[k];
        im_sum += x[k] * sin[k];
    }
    re = inv_n * re_sum;
    // The minus sign is that of the forward transform's exp(-j...), so a pure sine gives a
    // negative imaginary part.
    im = -inv_n * im_sum;
}

// Bin 0 has all cosines 1 and all sines 0, so it is the plain mean; a constant 3 gives 3, not half
// of it as in the other bins.
template <std::size_t N>
void dft_mean(const float* x, float& re, float& im) {
    constexpr float inv_n = 1.0f / static_cast<float>(N);
    float sum = 0.0f;
    for (std::size_t k = 0; k < N; ++k)
        sum += x[k];
    re = inv_n * sum;
    im = 0.0f;
}

template <std::size_t Step>
void dft32_bin(const float* x, float& re, float& im) {
    float re_sum = 0.0f;
    float im_sum = 0.0f;
    for (std::size_t k = 0; k < 32; ++k) {
        // Wrapping the index lets one 32-entry table serve higher bins: with Step 2, sample 20
        // uses entry 40 % 32 = 8.
        const std::size_t j = (k * Step) % 32;
        re_sum += x[k] * cos32[j];
        im_sum += x[k] * sin32[j];
    }
    re = 0.03125f * re_sum;
    im = -0.03125f * im_sum;
}

}  // namespace

// --- Clamping, ramps and interpolation ---------------------------------------

namespace {

// Returns true only when `x` was changed; a value exactly on a limit reports false. A NaN fails
// both comparisons and passes through unchanged.
template <class T>
bool truncate_in_place(T& x, T min, T max) {
    if (x > max) {
        x = max;
        return true;
    }
    if (x < min) {
        x = min;
        return true;
    }
    return false;
}

}  // namespace

bool truncate_number(float& x, float min, float max) { return truncate_in_place(x, min, max); }

bool truncate_number(int& x, int min, int max) { return truncate_in_place(x, min, max); }

// `max` must not be negative, or the lower limit would lie above the upper one.
bool truncate_number_abs(float& x, float max) { return truncate_number(x, -max, max); }

// Moves by at most `step`, which must be positive, and tells whether the goal is reached. The last
// move lands on the goal exactly, so the equality test at the end is reliable: from 0.9 towards 1
// with step 0.25 it gives 1, not 1.15.
bool step_towards(float& value, float goal, float step) {
    if (value < goal) {
        if (value + step < goal) {
            value += step;
        } else {
            value = goal;
        }
    } else if (value > goal) {
        if (value - step > goal) {
            value -= step;
        } else {
            value = goal;
        }
    }
    return value == goal;
}

// Not clamped: for 10 to 20, the value 25 gives 1.5. `low` and `high` must differ.
float calc_ratio(float low, float high, float value) { return (value - low) / (high - low); }

float linear_interp(float x, float x0, float x1, float y0, float y1) { return (x - x0) * (y1 - y0) / (x1 - x0) + y0; }

// Expects x0 <= x1. When they are equal one of the two early returns catches every number, so the
// division by zero is never reached.
float linear_interp_flat_extrap(float x, float x0, float x1, float y0, float y1) {
    if (x <= x0) return y0;
    if (x >= x1) return y1;
    return linear_interp(x, x0, x1, y0, y1);
}

void deadband(float& x, float threshold, float max) {
    if (std::fabs(x) < threshold) {
        x = 0.0f;
        return;
    }
    // Stretches what is left outside the band so that the output starts at 0 at the threshold and
    // still reaches `max` at `max`. With threshold 0.1 and max 1, k is 1.111 and 0.55 becomes
    // 0.611 - 0.111 = 0.5. The threshold must be below `max`.
    const float k = max / (max - threshold);
    if (x > 0.0f) {
        x = k * x + max * (1.0f - k);
    } else {
        x = k * x - max * (1.0f - k);
    }
}

float middle_of_3(float a, float b, float c) {
    if ((a <= b && b <= c) || (c <= b && b <= a)) return b;
    if ((b <= a && a <= c) || (c <= a && a <= b)) return a;
    return c;
}

int middle_of_3_int(int a, int b, int c) {
    if ((a <= b && b <= c) || (c <= b && b <= a)) return b;
    if ((b <= a && a <= c) || (c <= a && a <= b)) return a;
    return c;
}

// Compares magnitudes but returns the value with its sign; on a tie, here and in `max_abs`, `b`
// wins.
float min_abs(float a, float b) { return std::fabs(a) < std::fabs(b) ? a : b; }

float max_abs(float a, float b) { return std::fabs(a) > std::fabs(b) ? a : b; }

bool saturate_vector_2d(float& x, float& y, float max) {
    // With a limit of 0 this floor makes even a zero vector count as saturated; it stays zero and
    // the result is true.
    const float magnitude = std::fmax(std::sqrt(x * x + y * y), 1e-10f);
    const float limit = std::fabs(max);
    if (magnitude > limit) {
        // One factor for both components keeps the direction: (3, 4) with limit 2.5 becomes (1.5,
        // 2).
        const float scale = limit / magnitude;
        x *= scale;
        y *= scale;
        return true;
    }
    return false;
}

// Shifting the bits halves the exponent, and the subtraction negates it, giving a rough first
// guess; one Newton step then brings it to within about 0.2 %. `x` must be positive.
float fast_inv_sqrt(float x) {
    const std::uint32_t guess_bits = 0x5F3759DFu - (std::bit_cast<std::uint32_t>(x) >> 1);
    const float y = std::bit_cast<float>(guess_bits);
    return y * (1.5f - 0.5f * x * y * y);
}

// Writes the low 8 bits, highest first, and a terminator, so `out` needs room for 9 characters: 5
// gives "00000101".
void byte_to_binary(int x, char* out) {
    for (int bit = 7; bit >= 0; --bit)
        *out++ = ((x >> bit) & 1) != 0 ? '1' : '0';
    *out = '\0';
}

float throttle_curve(float value, float curve_pos, float curve_neg, int mode) {
    truncate_number(value, -1.0f, 1.0f);
    const float b = std::fabs(value);
    const float c = value >= 0.0f ? curve_pos : curve_neg;
    const float f = 1.0f - b;
    float shaped = b;
    switch (mode) {
        case 0:
            shaped = c >= 0.0f ? 1.0f - std::pow(f, c + 1.0f) : std::pow(b, 1.0f - c);
            break;
        case 1:
            // Near zero both exponential formulas turn into 0/0; their limit is the straight line.
            if (std::fabs(c) < 1e-10f) {
                shaped = b;
            } else if (c >= 0.0f) {
                shaped = 1.0f - (std::exp(f * c) - 1.0f) / (std::exp(c) - 1.0f);
            } else {
                shaped = (std::exp(-b * c) - 1.0f) / (std::exp(-c) - 1.0f);
            }
            break;
        case 2:
            shaped = c >= 0.0f ? 1.0f - f / (c * b + 1.0f) : b / (1.0f - f * c);
            break;
        default:
            break;
    }
    return value < 0.0f ? -shaped : shaped;
}

// --- Angles --------------------------------------------------------------------

vorn::radian_t normalized_angle(vorn::radian_t angle) {
    float a = bounded_for_loop(angle.value(), two_pi_f, loop_limit_rad);
    while (a < -pi_f)
        a += two_pi_f;
    // Half-open range: pi itself becomes -pi, so each direction has one representation, unlike
    // `wrap_closed_pi` and `angle_difference`, which keep pi.
    while (a >= pi_f)
        a -= two_pi_f;
    return vorn::radian_t(a);
}

void normalize_angle(vorn::radian_t& angle) { angle = normalized_angle(angle); }

::degree_t normalized_angle(::degree_t angle) {
    // `fmod` keeps the sign of its input, hence the extra turn for negatives: -30 becomes 330.
    // Degrees are brought to a positive range, radians to one around zero.
    float a = std::fmod(angle.value(), 360.0f);
    if (a < 0.0f) a += 360.0f;
    return ::degree_t(a);
}

void normalize_angle(::degree_t& angle) { angle = normalized_angle(angle); }

vorn::radian_t angle_difference(vorn::radian_t a, vorn::radian_t b) {
    float d = bounded_for_loop(a.value() - b.value(), two_pi_f, loop_limit_rad);
    while (d < -pi_f)
        d += two_pi_f;
    while (d > pi_f)
        d -= two_pi_f;
    return vorn::radian_t(d);
}

::degree_t angle_difference(::degree_t a, ::degree_t b) {
    // The signed shorter way from `b` to `a`: 10 - 350 = -340 becomes 20. Exactly half a turn
    // keeps its sign.
    float d = bounded_for_loop(a.value() - b.value(), 360.0f, loop_limit_deg);
    while (d < -180.0f)
        d += 360.0f;
    while (d > 180.0f)
        d -= 360.0f;
    return ::degree_t(d);
}

void normalize_sum(::degree_t& sum, ::degree_t b, ::degree_t c) {
    float s = sum.value() + b.value();
    // A jump of more than half a turn from `c` to `b` is read as crossing the 0/360 seam, and one
    // turn undoes it. With sum 0, b = 1 and c = 359 the result is 361, continuing from 359.
    const float step = b.value() - c.value();
    if (step > 180.0f) {
        s -= 360.0f;
    } else if (step < -180.0f) {
        s += 360.0f;
    }
    sum = ::degree_t(s);
}

float fast_atan2(float y, float x) {
    if (y == 0.0f) return 0.0f;
    const float abs_y = std::fabs(y) + 1e-20f;
    float angle;
    if (x >= 0.0f) {
        // r runs from 1 on the x axis to -1 on the y axis, and the cubic around pi/4 maps it to 0
        // and pi/2. The other branch does the same around 3 pi/4.
        const float r = (x - abs_y) / (x + abs_y);
        angle = 0.785398185f + r * (0.1963f * (r * r) - 0.9817f);
    } else {
        const float r = (x + abs_y) / (abs_y - x);
        angle = 2.3561945f + r * (0.1963f * (r * r) - 0.9817f);
    }
    return y < 0.0f ? -angle : angle;
}

void fast_sincos(vorn::radian_t angle, float& sin, float& cos) {
    float a = wrap_closed_pi(angle.value());
    sin = parabola_sin(a);
    a += half_pi_f;
    // The cosine is the sine a quarter turn ahead. That shift can leave the parabola's range only
    // at the top, so one subtraction is enough: pi becomes -pi/2, giving -1.
    if (a > pi_f) a -= two_pi_f;
    cos = parabola_sin(a);
}

void fast_sincos_better(vorn::radian_t angle, float& sin, float& cos) {
    fast_sincos(angle, sin, cos);
    sin = refine(sin);
    cos = refine(cos);
}

void fast_sincos_better(vorn::radian_t angle, std::complex<float>& phasor) {
    float sin = 0.0f;
    float cos = 0.0f;
    fast_sincos_better(angle, sin, cos);
    phasor = std::complex<float>(cos, sin);
}

// Adds the angles as weighted unit vectors, so the seam does no harm: 350 and 30 degrees average
// to about 10, not 190. The weights need not sum to 1, because only the ratio of the two sums
// matters.
vorn::radian_t avg_angles_rad_fast(const vorn::radian_t* angles, const float* weights, int n) {
    if (n <= 0) return vorn::radian_t(0.0f);
    float sum_sin = 0.0f;
    float sum_cos = 0.0f;
    for (int k = 0; k < n; ++k) {
        float s = 0.0f;
        float c = 0.0f;
        fast_sincos_better(angles[k], s, c);
        sum_sin += weights[k] * s;
        sum_cos += weights[k] * c;
    }
    return vorn::radian_t(fast_atan2(sum_sin, sum_cos));
}

// --- Loops and spectra ----------------------------------------------------------

void pll_run(vorn::radian_t phase, second_t dt, hertz_t kp, vorn::inv_second_squared_t ki, vorn::radian_t& pll_phase,
             float& pll_speed) {
    // Wrapping makes the loop follow the shorter way: a phase of -3.1 against an estimate of 3.1
    // is an error of +0.083, not -6.2.
    const float error = normalized_angle(vorn::radian_t(phase.value() - pll_phase.value())).value();
    // Uses the speed from before this step's integral update, so the order of these two lines
    // matters. With speed 50, kp 100, error 0.1 and dt 0.001 the phase advances by 60 * 0.001 =
    // 0.06.
    pll_phase = normalized_angle(vorn::radian_t(pll_phase.value() + (pll_speed + kp.value() * error) * dt.value()));
    pll_speed += ki.value() * error * dt.value();
}

void fft8_bin0(const float* x, float& re, float& im) { dft_mean<8>(x, re, im); }
void fft8_bin1(const float* x, float& re, float& im) { dft_bin(x, cos8_1, sin8_1, re, im); }
void fft8_bin2(const float* x, float& re, float& im) { dft_bin(x, cos8_2, sin8_2, re, im); }
void fft16_bin0(const float* x, float& re, float& im) { dft_mean<16>(x, re, im); }
void fft16_bin1(const float* x, float& re, float& im) { dft_bin(x, cos16_1, sin16_1, re, im); }
void fft16_bin2(const float* x, float& re, float& im) { dft_bin(x, cos16_2, sin16_2, re, im); }
void fft32_bin0(const float* x, float& re, float& im) { dft_mean<32>(x, re, im); }
void fft32_bin1(const float* x, float& re, float& im) { dft32_bin<1>(x, re, im); }
void fft32_bin2(const float* x, float& re, float& im) { dft32_bin<2>(x, re, im); }

}  // namespace utils

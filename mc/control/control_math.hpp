#pragma once
// The firmware's numeric helpers: the constants of the control arithmetic,
// clamping, interpolation, ramps, fast trigonometry for the control
// interrupt, angle normalisation, the Clarke and Park transforms, a
// phase-locked loop and single-bin discrete Fourier transforms.
//
// Everything is single precision and follows its formula operation by
// operation: the observer and HFI angles, and the tests that pin them down,
// depend on the exact values, so the fast approximations must never be
// replaced by library functions. Nothing allocates and nothing keeps state:
// any thread, any context (the control interrupt included).
//
// Angle loops. Normalisation that steps by whole turns keeps its exact
// step-by-step result for angles within 16 turns of the target range; a larger
// finite angle is first reduced with a floating remainder and a non-finite one
// counts as 0, so no input can make the loop run forever.

#include <complex>
#include <cstdint>

#include "comm/records/record_types.hpp"

namespace utils {

/// pi and its multiples in single precision, as the formulas use them.
inline constexpr float pi_f = 3.14159274f;
inline constexpr float two_pi_f = 6.28318548f;
inline constexpr float half_pi_f = 1.57079637f;

/// The ratios of sqrt(3) the transforms and the modulation use.
inline constexpr float one_over_sqrt3 = 0.57735026f;
inline constexpr float two_over_sqrt3 = 1.1547005f;
inline constexpr float sqrt3_over_2 = 0.8660254f;

/// rpm per rad/s (30 / pi), degrees per radian and radians per degree.
inline constexpr float rpm_per_rad_s = 9.54929638f;
inline constexpr float deg_per_rad = 180.0f / pi_f;
inline constexpr float rad_per_deg = pi_f / 180.0f;

// --- Clamping, ramps and interpolation ---------------------------------------

/// Clamps `x` into [min, max]; true when `x` changed.
bool truncate_number(float& x, float min, float max);
bool truncate_number(int& x, int min, int max);
/// Clamps `x` into [-max, max]; true when `x` changed.
bool truncate_number_abs(float& x, float max);

/// Moves `value` by `step` toward `goal` without passing it; true when `value`
/// equals `goal` afterwards (also when it already did).
bool step_towards(float& value, float goal, float step);

/// (value - low) / (high - low).
float calc_ratio(float low, float high, float value);
/// The line through (x0, y0) and (x1, y1) at `x`, also outside [x0, x1].
float linear_interp(float x, float x0, float x1, float y0, float y1);
/// `linear_interp` held at y0 below x0 and at y1 above x1.
float linear_interp_flat_extrap(float x, float x0, float x1, float y0, float y1);

/// |x| < threshold gives 0; beyond it `x` is stretched so that +-threshold maps
/// to 0 and +-max stays +-max.
void deadband(float& x, float threshold, float max);

float middle_of_3(float a, float b, float c);
int middle_of_3_int(int a, int b, int c);
/// The argument with the smaller magnitude (`b` on a tie).
float min_abs(float a, float b);
/// The argument with the larger magnitude (`b` on a tie).
float max_abs(float a, float b);

/// Scales (x, y) down to magnitude |max| when it is longer; true when it did.
bool saturate_vector_2d(float& x, float& y, float max);

/// 1/sqrt(x) from the bit-level guess and one Newton step.
float fast_inv_sqrt(float x);

/// The low 8 bits of `x` as '0'/'1', most significant first, and a
/// terminating zero: `out` needs room for 9 characters.
void byte_to_binary(int x, char* out);

/// Shapes a throttle input in [-1, 1] by curve `curve_pos` (input >= 0) or
/// `curve_neg` (input < 0): mode 0 power, 1 exponential, 2 polynomial; other
/// modes are linear. The result has the sign of the input.
float throttle_curve(float value, float curve_pos, float curve_neg, int mode);

// --- Angles --------------------------------------------------------------------

/// The angle in [-pi, pi).
vorn::radian_t normalized_angle(vorn::radian_t angle);
void normalize_angle(vorn::radian_t& angle);
/// The angle in [0, 360).
::degree_t normalized_angle(::degree_t angle);
void normalize_angle(::degree_t& angle);

/// The angle in [-pi, pi), in plain radians.
inline float normalized_rad(float angle) { return normalized_angle(vorn::radian_t(angle)).value(); }

/// a - b in [-pi, pi].
vorn::radian_t angle_difference(vorn::radian_t a, vorn::radian_t b);
/// a - b in [-180, 180].
::degree_t angle_difference(::degree_t a, ::degree_t b);

/// Accumulates `b` into `sum`, keeping a continuous sum across the 0/360 wrap
/// between the previous reading `c` and `b`.
void normalize_sum(::degree_t& sum, ::degree_t b, ::degree_t c);

/// atan2 from a rational approximation; 0 whenever `y` is exactly 0.
float fast_atan2(float y, float x);

/// Sine and cosine from the parabola approximation.
void fast_sincos(vorn::radian_t angle, float& sin, float& cos);
/// Sine and cosine from the parabola with one correction step.
void fast_sincos_better(vorn::radian_t angle, float& sin, float& cos);
/// The same as the unit phasor cos + i sin.
void fast_sincos_better(vorn::radian_t angle, std::complex<float>& phasor);

/// The weighted mean direction of `n` angles; 0 for n <= 0.
vorn::radian_t avg_angles_rad_fast(const vorn::radian_t* angles, const float* weights, int n);

// --- Reference frames ------------------------------------------------------------
// The amplitude-invariant transforms between the phases, the stator frame
// (alpha, beta) and the rotor frame (d, q) at the angle whose cosine and sine
// are given. Each computes the same operations in the same order wherever it
// is used; an output may be one of the inputs.

/// (alpha, beta) of two phases of a balanced set, whose third is -(a + b).
inline void clarke(float a, float b, float& alpha, float& beta) {
    const float beta_of_ab = one_over_sqrt3 * a + two_over_sqrt3 * b;
    alpha = a;
    beta = beta_of_ab;
}
/// (alpha, beta) of three phases, without their common part.
inline void clarke(float a, float b, float c, float& alpha, float& beta) {
    const float alpha_of_abc = (2.0f * a - b - c) / 3.0f;
    const float beta_of_abc = (b - c) * one_over_sqrt3;
    alpha = alpha_of_abc;
    beta = beta_of_abc;
}
/// The three phases of (alpha, beta).
inline void inverse_clarke(float alpha, float beta, float& a, float& b, float& c) {
    const float a_of = alpha;
    const float b_of = -0.5f * alpha + sqrt3_over_2 * beta;
    const float c_of = -0.5f * alpha - sqrt3_over_2 * beta;
    a = a_of;
    b = b_of;
    c = c_of;
}
inline float park_d(float alpha, float beta, float cos, float sin) { return cos * alpha + sin * beta; }
inline float park_q(float alpha, float beta, float cos, float sin) { return cos * beta - sin * alpha; }
inline void park(float alpha, float beta, float cos, float sin, float& d, float& q) {
    const float d_of = park_d(alpha, beta, cos, sin);
    const float q_of = park_q(alpha, beta, cos, sin);
    d = d_of;
    q = q_of;
}
inline void inverse_park(float d, float q, float cos, float sin, float& alpha, float& beta) {
    const float alpha_of = cos * d - sin * q;
    const float beta_of = sin * d + cos * q;
    alpha = alpha_of;
    beta = beta_of;
}

// --- Loops and spectra ----------------------------------------------------------

/// One step of a phase-locked loop tracking `phase`: `pll_phase` (rad) and
/// `pll_speed` (rad/s) follow it with gains `kp` and `ki`.
void pll_run(vorn::radian_t phase, second_t dt, hertz_t kp, vorn::inv_second_squared_t ki, vorn::radian_t& pll_phase,
             float& pll_speed);

/// Bin m (0, 1 or 2) of the DFT of N samples: re = (1/N) sum x_k cos(2 pi m k / N),
/// im = -(1/N) sum x_k sin(2 pi m k / N).
void fft8_bin0(const float* x, float& re, float& im);
void fft8_bin1(const float* x, float& re, float& im);
void fft8_bin2(const float* x, float& re, float& im);
void fft16_bin0(const float* x, float& re, float& im);
void fft16_bin1(const float* x, float& re, float& im);
void fft16_bin2(const float* x, float& re, float& im);
void fft32_bin0(const float* x, float& re, float& im);
void fft32_bin1(const float* x, float& re, float& im);
void fft32_bin2(const float* x, float& re, float& im);

}  // namespace utils

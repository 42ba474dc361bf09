#include "app_utils/reflexio.hpp"

#include <cmath>

namespace reflexio {

namespace {
constexpr float degrees_per_turn = 360.0f;
constexpr float steps_per_turn = 250.0f;
constexpr int last_step_of_turn = 249;
}  // namespace

float member_kind<byte_degree_t>::decode(std::uint8_t step) noexcept {
    return static_cast<float>(step) * degrees_per_turn / steps_per_turn;
}

std::uint8_t member_kind<byte_degree_t>::encode(float degrees) noexcept {
    if (!std::isfinite(degrees)) return 0;
    // One turn is one byte's range: wrap first, so that 360 and -10 degrees
    // do not spill into the bytes 250 to 255 or wrap through the byte's low
    // bits to an unrelated angle.
    float angle = std::fmod(degrees, degrees_per_turn);
    if (angle < 0.0f) angle += degrees_per_turn;
    if (angle >= degrees_per_turn) angle = 0.0f;
    // The step is the largest one whose angle does not exceed this angle. The
    // correction after the division makes a decoded step encode to itself,
    // which the rounding of the division alone does not ensure.
    int step = static_cast<int>(angle * steps_per_turn / degrees_per_turn);
    if (step < last_step_of_turn && decode(static_cast<std::uint8_t>(step + 1)) <= angle) ++step;
    if (step > 0 && decode(static_cast<std::uint8_t>(step)) > angle) --step;
    return static_cast<std::uint8_t>(step);
}

void member_kind<byte_degree_t>::parse(byte_degree_t& value, std::string_view text) {
    if (!app_utils::from_string(value, text)) {
        APP_THROW(app_utils::Exception, "failed converting", text, "to", type_name());
    }
}

}  // namespace reflexio

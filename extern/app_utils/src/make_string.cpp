#include "app_utils/make_string.hpp"

namespace app_utils::details {

void write_bytes(std::ostream& os, std::span<const std::byte> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::byte b : bytes) {
        const auto v = std::to_integer<unsigned>(b);
        if (v >= 16) os.put(kDigits[v >> 4]);
        os.put(kDigits[v & 15]);
    }
}

void write_type_name(std::ostream& os, const char* mangled) {
    // Some ABIs mark pointer types with a leading '*' in the run-time name.
    if (*mangled == '*') ++mangled;
    os << parseTypeName(mangled, false);
}

}  // namespace app_utils::details

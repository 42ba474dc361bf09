// The gateway's log lines: printed only while the device's simulation
// verbosity is above 0, each one line beginning with the device's name.
// Callers test logging() first, so a quiet gateway builds no text.
#pragma once

#include "comm/device/sim_time.hpp"
#include "comm/vorn_enums.hpp"
#include "mock/sim_log.hpp"

#include "app_utils/block_indent.hpp"
#include "app_utils/make_string.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <span>

namespace vorn::gateway {

inline bool logging() {
    const std::atomic<int>* level = ::mock::log::verbosity_level_ptr;
    return level != nullptr && level->load() > 0;
}

template <class... Parts>
void log_line(const Parts&... parts) {
    app_utils::BlockIndent(app_utils::make_string(::mock::log::sim_context_name, parts...), false);
}

inline std::chrono::microseconds log_time() { return comm::simulation_time(); }

// The id of a packet for a log line; an empty packet has none.
inline VornPacketID packet_id_of(std::span<const std::byte> packet) {
    return static_cast<VornPacketID>(packet.empty() ? 0xFF : std::to_integer<uint8_t>(packet[0]));
}

}  // namespace vorn::gateway

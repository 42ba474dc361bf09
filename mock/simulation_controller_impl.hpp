// Private to the sources of vorn::SimulationController: what they share.
#pragma once

#include "mock/simulation_controller.hpp"

#include "app_utils/block_indent.hpp"
#include "app_utils/make_string.hpp"

#include <chrono>
#include <cstdint>

namespace vorn {
namespace sim_detail {

inline int64_t system_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A hint to the processor inside a spin-wait loop.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace sim_detail

template <class... Pieces>
void SimulationController::log(const Pieces&... pieces) const {
    app_utils::BlockIndent(app_utils::make_string('[', name, ']', pieces...), false);
}

}  // namespace vorn

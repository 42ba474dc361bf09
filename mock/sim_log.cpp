#include "mock/sim_log.hpp"

namespace mock::log {

constinit thread_local const std::atomic<int>* verbosity_level_ptr = nullptr;
thread_local std::string sim_context_name;
constinit thread_local const vorn::sim_clock* sim_clock = nullptr;

}  // namespace mock::log

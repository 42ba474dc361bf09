/*
 * Defines the logging context, separate for each thread: both pointers start null and the name
 * empty.
 */
#include "mock/sim_log.hpp"
#include "app_utils/thread_local_address.hpp"

namespace mock::log {

APP_MODULE_LOCAL constinit thread_local const std::atomic<int>* verbosity_level_ptr = nullptr;
APP_MODULE_LOCAL thread_local std::string sim_context_name;
APP_MODULE_LOCAL constinit thread_local const vorn::sim_clock* sim_clock = nullptr;

}  // namespace mock::log

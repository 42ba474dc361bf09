/*
 * Keeps each supply's state in one flag that its setter overwrites and its getter returns.
 */
#include "gateway/board.hpp"
#include "app_utils/thread_local_address.hpp"

namespace vorn::gateway {

namespace {

// Fibers on one sim thread share this flag; another thread has its own, initially false.
APP_MODULE_LOCAL thread_local constinit bool main_power = false;
APP_MODULE_LOCAL thread_local constinit bool auxiliary_power = false;

}  // namespace

// Leaves both flags untouched, so a repeated call switches nothing off.
void init_gpio() {}

void set_main_power(bool on) { main_power = on; }

bool get_main_power() { return main_power; }

void set_auxiliary_power(bool on) { auxiliary_power = on; }

bool get_auxiliary_power() { return auxiliary_power; }

}  // namespace vorn::gateway

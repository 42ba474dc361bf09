#include "gateway/board.hpp"

namespace vorn::gateway {

namespace {

thread_local constinit bool main_power = false;
thread_local constinit bool auxiliary_power = false;

}  // namespace

void init_gpio() {}

void set_main_power(bool on) { main_power = on; }

bool get_main_power() { return main_power; }

void set_auxiliary_power(bool on) { auxiliary_power = on; }

bool get_auxiliary_power() { return auxiliary_power; }

}  // namespace vorn::gateway

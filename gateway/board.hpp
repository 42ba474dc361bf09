// The gateway board's switched outputs: the main supply of the actuators
// behind it and an auxiliary supply. The simulated board drives no pins, so
// the switches are only remembered; both are off after every start.
//
// Per device (thread-local), used from the gateway's firmware threads.
#pragma once

namespace vorn::gateway {

void init_gpio();
void set_main_power(bool on);
bool get_main_power();
void set_auxiliary_power(bool on);
bool get_auxiliary_power();

}  // namespace vorn::gateway

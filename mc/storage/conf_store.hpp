// conf_store: the actuator's configuration kept across resets, as the memory
// image of vorn::vorn_mc_conf_t (612 bytes, the phase-ADC offsets and every
// other unlisted field included) at virtual address 1000 of the EEPROM
// emulation.
//
// Called from the firmware's threads; store and clear take the system lock.
// Failures come back as false: the caller turns them into EEPROM faults.
#pragma once

#include "comm/records/vorn_mc_conf.hpp"

namespace conf_store {

// Brings the emulation's pages to a consistent state; once per start.
bool init();
bool store_configuration(const vorn::vorn_mc_conf_t& conf);
// Every stored value is gone afterwards.
bool clear_store();
// The stored configuration; when nothing is stored, the declared defaults and
// true. False, with the defaults, when the store cannot be read or a stored
// image lacks part of itself.
bool read_configuration(vorn::vorn_mc_conf_t& conf);

}  // namespace conf_store

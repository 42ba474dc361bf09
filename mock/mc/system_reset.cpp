/*
 * Turns a reset request into an exception that unwinds the caller.
 */
#include "mock/mc/system_reset.hpp"

void NVIC_SystemReset() { throw vorn::reboot_exception_t(); }

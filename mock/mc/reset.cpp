/*
 * Both handlers forward to NVIC_SystemReset, so they end in the same throw.
 */
#include "mock/mc/reset.hpp"

void NVIC_SystemReset() { throw vorn::reboot_exception_t(); }

void Reset_Handler() { NVIC_SystemReset(); }

void recovery_rst_handler() { NVIC_SystemReset(); }

// Entry of the gateway firmware.
#include "gateway/app_gateway.hpp"

#include "mc/hw/sys_lock_scope.hpp"
#include "mc/storage/bootlink_device.hpp"
#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/ChibiOS/ch_time.hpp"
#include "mock/firmware.hpp"

int vorn_gateway_main() {
    utils::sys_lock_scope_t::init();
    // The bootloader's argument served this start; the next one starts clean.
    bootlink::set_boot_arg(0);
    vorn::gateway::appGateway->init();
    for (;;) {
        chThdSleepMilliseconds(100);
        utils::sys_lock_scope_t lock;
        (void)chVTGetTimeStampI();
    }
}

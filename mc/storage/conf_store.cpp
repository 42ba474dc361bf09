/*
 * Keeps one configuration record in the EEPROM emulation and reduces the emulation's result codes
 * to true or false. init comes first, because it settles the pages that the other calls read and
 * write.
 */
#include "mc/storage/conf_store.hpp"

#include "mc/hw/sys_lock_scope.hpp"
#include "mc/storage/eeprom.hpp"
#include "mc/storage/eeprom_tables.hpp"
#include "mock/mc/watchdog.hpp"

#include <chrono>
#include <span>
#include <type_traits>

namespace conf_store {
namespace {

using namespace std::chrono_literals;

// The image is copied byte for byte into and out of the record.
static_assert(std::is_trivially_copyable_v<vorn::vorn_mc_conf_t>);
static_assert(sizeof(vorn::vorn_mc_conf_t) == 612);

constexpr auto& table = eeprom::EEPromFlashEmulator<vorn::vorn_mc_conf_t>::VirtAddVarTab;

}  // namespace

bool init() { return eeprom::Init(table) == eeprom::RetCode::success; }

bool store_configuration(const vorn::vorn_mc_conf_t& conf) {
    // Declared before the watchdog scope, so it is released last, after that scope has ended.
    utils::sys_lock_scope_t lock;
    watchdog::indulgent_context indulgent;
    return eeprom::write_bytes(std::as_bytes(std::span(&conf, 1)), eeprom::stored_record_vaddr, table, 10ms) ==
           eeprom::RetCode::success;
}

bool clear_store() {
    utils::sys_lock_scope_t lock;
    watchdog::indulgent_context indulgent;
    return eeprom::formatPages() == eeprom::RetCode::success;
}

bool read_configuration(vorn::vorn_mc_conf_t& conf) {
    const eeprom::RetCode code = eeprom::read_obj(conf, eeprom::stored_record_vaddr);
    // An empty store, as clear_store leaves it, is no failure; a record with a missing chunk is.
    return code == eeprom::RetCode::success || code == eeprom::RetCode::no_record;
}

}  // namespace conf_store

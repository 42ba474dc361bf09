// A record written into a simulated device's EEPROM emulation as its stored
// image, the way a programmer would flash it: the configuration a simulated
// actuator or gateway (or a test's device) starts from.
//
// Threads: the device's sim thread, in its start-up hook, once the device's
// flash is bound to the thread.
#pragma once

#include "mc/storage/eeprom.hpp"
#include "mc/storage/eeprom_tables.hpp"

#include "app_utils/exception.hpp"

#include <chrono>
#include <span>

namespace vorn::mock {

template <class Record>
void write_stored_image(const Record& record) {
    const auto& table = eeprom::EEPromFlashEmulator<Record>::VirtAddVarTab;
    if (eeprom::Init(table) != eeprom::RetCode::success) {
        APP_THROW(app_utils::Exception, "error while initializing eeprom emulator");
    }
    const eeprom::RetCode written = eeprom::write_bytes(
        std::as_bytes(std::span(&record, 1)), eeprom::stored_record_vaddr, table, std::chrono::milliseconds(0));
    if (written != eeprom::RetCode::success) {
        APP_THROW(app_utils::Exception, "error while writing the configuration into the eeprom emulator: code",
                  static_cast<int>(written));
    }
}

}  // namespace vorn::mock

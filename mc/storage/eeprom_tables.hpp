// The virtual-address tables of the stored records: each lists the addresses
// of one record's image (one per 30 bytes, from 1000 up) and then addresses
// kept free for it to grow into.
#pragma once

#include "comm/records/gw_configuration.hpp"
#include "comm/records/vorn_mc_conf.hpp"
#include "mc/storage/eeprom.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace eeprom {

// The base address of every stored record.
inline constexpr unsigned short stored_record_vaddr = 1000;

template <size_t N>
constexpr std::array<unsigned short, N> consecutive_addresses(unsigned short first) {
    std::array<unsigned short, N> table{};
    for (size_t i = 0; i < N; ++i) {
        table[i] = static_cast<unsigned short>(first + i);
    }
    return table;
}

template <>
struct EEPromFlashEmulator<vorn::vorn_mc_conf_t> {
    static constexpr std::array<unsigned short, 21> VirtAddVarTab = consecutive_addresses<21>(stored_record_vaddr);
};

template <>
struct EEPromFlashEmulator<gw_configuration> {
    static constexpr std::array<unsigned short, 7> VirtAddVarTab = consecutive_addresses<7>(stored_record_vaddr);
};

// Every chunk of a record's image has its address in its table.
static_assert(sizeof(vorn::vorn_mc_conf_t) <=
              EEPromFlashEmulator<vorn::vorn_mc_conf_t>::VirtAddVarTab.size() * record_data_size);
static_assert(sizeof(gw_configuration) <=
              EEPromFlashEmulator<gw_configuration>::VirtAddVarTab.size() * record_data_size);

}  // namespace eeprom

/*
 * Pins the constant tables that describe enums, and the conversions between values and names built
 * on them. Table order, names, sizes and values are compared with literals and with the
 * enumerators themselves, partly at compile time. The runtime tests loop over small rows, and raw
 * widens values of differently sized enums to int64_t so that they fit in one row type. The last
 * two tests cover the list of names offered by a wrapper type and a bitset addressed by
 * enumerator.
 */
#include "app_utils/enumatic.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "comm/vorn_enums.hpp"

namespace {

using namespace std::string_view_literals;

// The tables are constant data: usable where only constants are.
static_assert(Enumatic<CAN_Baudrate>::enum_value_details[3].name == "1M");
// Used inside a static_assert, to_string has to stay a constant expression; losing that breaks the
// build, not just a test.
static_assert(enumatic::to_string(vorn::FaultType::Watchdog) == "Watchdog");
// Counts the entries, which says nothing about the highest value, as the values have gaps.
static_assert(Enumatic<vorn::VornPacketID>::size == 39);

// Goes through the underlying type first and then widens, so a signed enum keeps its sign:
// FaultType(-1) gives -1, not 255.
template <class E>
int64_t raw(E value) {
    return static_cast<int64_t>(static_cast<std::underlying_type_t<E>>(value));
}

TEST(Enumatic, UnderlyingTypes) {
    // The underlying type decides the size and signedness of an enum, and so the layout of
    // whatever stores one. It also makes the casts of unnamed values further down well defined,
    // since such an enum can hold any value of that type.
    static_assert(std::is_same_v<std::underlying_type_t<vorn::VornPacketID>, uint8_t>);
    static_assert(std::is_same_v<std::underlying_type_t<vorn::ControlMode>, uint8_t>);
    static_assert(std::is_same_v<std::underlying_type_t<vorn::mc_hfi_style>, uint8_t>);
    static_assert(std::is_same_v<std::underlying_type_t<vorn::FaultType>, int8_t>);
    static_assert(std::is_same_v<std::underlying_type_t<CAN_Baudrate>, int32_t>);
    static_assert(std::is_same_v<std::underlying_type_t<vorn::hfi_sample_t>, int32_t>);
    // Holds for a scoped enum only: an unscoped one would convert to int silently.
    static_assert(!std::is_convertible_v<vorn::FaultType, int>);
    // The checks above are done by the compiler; the body has nothing left to run.
    SUCCEED();
}

TEST(Enumatic, TablesFollowTheDeclarations) {
    // A generic lambda, because each enum may have a table of its own type and length.
    auto names_of = [](auto table) {
        std::vector<std::string_view> names;
        for (const auto& entry : table)
            names.push_back(entry.name);
        return names;
    };
    // The names are the spelled ones without the leading underscore: the enumerator is _1M, as an
    // identifier cannot start with a digit, but the table says "1M".
    EXPECT_EQ(names_of(Enumatic<CAN_Baudrate>::enum_value_details),
              (std::vector{"125K"sv, "250K"sv, "500K"sv, "1M"sv, "2M"sv, "3M"sv, "5M"sv, "8M"sv}));
    EXPECT_EQ(names_of(Enumatic<vorn::hfi_sample_t>::enum_value_details), (std::vector{"8"sv, "16"sv, "32"sv}));
    EXPECT_EQ(names_of(Enumatic<vorn::sensor_port_mode>::enum_value_details),
              (std::vector{"Sensorless"sv, "iCMU_SPI"sv, "AS5047P_SPI"sv}));
    EXPECT_EQ(Enumatic<vorn::ControlMode>::enum_name, "ControlMode");
    EXPECT_EQ(Enumatic<ConnectionType>::enum_name, "ConnectionType");

    struct Sizes {
        std::size_t table, expected;
    };
    // Adding or removing an enumerator changes a size, so the expected count has to be edited
    // along with it.
    for (auto [table, expected] :
         {Sizes{Enumatic<CAN_Baudrate>::size, 8}, Sizes{Enumatic<CANPacketId>::size, 8},
          Sizes{Enumatic<ConnectionType>::size, 3}, Sizes{Enumatic<vorn::VornModel>::size, 6},
          Sizes{Enumatic<vorn::AsyncPacketHandlerVerbosityLevel>::size, 4}, Sizes{Enumatic<vorn::FaultType>::size, 14},
          Sizes{Enumatic<vorn::ControlMode>::size, 13}, Sizes{Enumatic<vorn::SamplingMode>::size, 6},
          Sizes{Enumatic<vorn::SampleSendMode>::size, 3}, Sizes{Enumatic<vorn::sensor_mode_t>::size, 4},
          Sizes{Enumatic<vorn::sensor_port_mode>::size, 3}, Sizes{Enumatic<vorn::hfi_sample_t>::size, 3},
          Sizes{Enumatic<vorn::mc_hfi_style>::size, 5}, Sizes{Enumatic<vorn::dq_decoupling_mode_t>::size, 4},
          Sizes{Enumatic<vorn::MTPA_mode>::size, 3}, Sizes{Enumatic<vorn::e_angle_observer_t>::size, 2},
          Sizes{Enumatic<vorn::DeprecatedT>::size, 1}, Sizes{Enumatic<vorn::MotorType>::size, 4}})
        EXPECT_EQ(table, expected);
}

// The table's values must be the compiler's values of the same enumerators.
TEST(Enumatic, TableValuesMatchTheEnumerators) {
    struct Row {
        int64_t table, enumerator;
    };
    const auto& packets = Enumatic<vorn::VornPacketID>::enum_value_details;
    const auto& kinds = Enumatic<CANPacketId>::enum_value_details;
    const auto& modes = Enumatic<vorn::sensor_mode_t>::enum_value_details;
    // Entries are in declaration order, not in order of value. GatewayWrap sits at index 21 with
    // value 34, and CanBaudrate comes last, at index 38, with value 5. An index must therefore not
    // be used as a value.
    for (auto [table, enumerator] : {
             Row{packets[0].value, raw(vorn::VornPacketID::ScanBus)},
             Row{packets[11].value, raw(vorn::VornPacketID::GetVersion)},
             Row{packets[21].value, raw(vorn::VornPacketID::GatewayWrap)},
             Row{packets[22].value, raw(vorn::VornPacketID::SetPosition)},
             Row{packets[37].value, raw(vorn::VornPacketID::PlotData)},
             Row{packets[38].value, raw(vorn::VornPacketID::CanBaudrate)},
             Row{kinds[4].value, raw(CANPacketId::MULTI_FRAME_PACKET)},
             Row{kinds[7].value, raw(CANPacketId::SINGLE_FRAME_PACKET)},
             Row{modes[2].value, raw(vorn::sensor_mode_t::HFI)},
             Row{modes[3].value, raw(vorn::sensor_mode_t::HFI_START)},
             Row{Enumatic<vorn::FaultType>::enum_value_details[13].value, raw(vorn::FaultType::Heartbeat)},
         })
        EXPECT_EQ(table, enumerator);
    // Comparing the table with the enumerators would still pass if both moved together; these
    // literals pin the numbers themselves.
    EXPECT_EQ(raw(vorn::FaultType::Watchdog), 7);
    EXPECT_EQ(raw(vorn::VornPacketID::GatewayWrap), 34);
}

TEST(Enumatic, NameOfAValue) {
    struct Row {
        std::string_view name, expected;
    };
    // The lookup is by value, so 34 finds GatewayWrap although its index is 21. Values past the
    // end (8 of 8 baud rates), negative ones and gaps between valid ones, such as 4 in
    // CANPacketId, give a fixed text and no error.
    for (auto [name, expected] : {
             Row{enumatic::to_string(static_cast<CAN_Baudrate>(3)), "1M"},
             Row{enumatic::to_string(static_cast<CAN_Baudrate>(8)), "<INVALID ENUM VALUE>"},
             Row{enumatic::to_string(static_cast<CAN_Baudrate>(-1)), "<INVALID ENUM VALUE>"},
             Row{enumatic::to_string(static_cast<vorn::VornPacketID>(34)), "GatewayWrap"},
             Row{enumatic::to_string(static_cast<vorn::VornPacketID>(5)), "CanBaudrate"},
             Row{enumatic::to_string(static_cast<vorn::VornPacketID>(100)), "<INVALID ENUM VALUE>"},
             Row{enumatic::to_string(static_cast<CANPacketId>(4)), "<INVALID ENUM VALUE>"},
             Row{enumatic::to_string(static_cast<vorn::FaultType>(-1)), "<INVALID ENUM VALUE>"},
             Row{enumatic::to_string(vorn::sensor_mode_t::HFI), "HFI"},
             Row{enumatic::to_string(vorn::sensor_mode_t::HFI_START), "HFI_START"},
             Row{enumatic::to_string(vorn::ControlMode::None), "None"},
             Row{enumatic::to_string(static_cast<vorn::DeprecatedT>(0)), "Deprecated"},
             Row{enumatic::to_string(static_cast<vorn::DeprecatedT>(1)), "<INVALID ENUM VALUE>"},
         })
        EXPECT_EQ(name, expected);
}

TEST(Enumatic, ValueOfAName) {
    struct Row {
        std::string_view text;
        bool ok;
        int64_t value;
    };
    // The sample supplies both the enum type and the starting value. It should differ from the
    // expected result, or a parse that reports success without writing would go unnoticed:
    // Watchdog is 7 where Encoder is 8.
    auto parse = [](auto sample, std::string_view text, bool ok, int64_t value) {
        SCOPED_TRACE(text);
        decltype(sample) out = sample;
        EXPECT_EQ(enumatic::from_string(text, out), ok);
        EXPECT_EQ(raw(out), ok ? value : raw(sample)) << "a failed parse leaves the value alone";
    };
    // The type name is accepted as a prefix as if one "FaultType::" were removed first and then
    // one "FaultType.". So "FaultType::FaultType.Encoder" comes down to "Encoder", while the
    // reverse order leaves "FaultType::Encoder", which is no name. Namespaces are not accepted,
    // case matters, and the text for an invalid value does not parse back.
    for (auto [text, ok, value] : {
             Row{"Encoder", true, 8},
             Row{"FaultType::Encoder", true, 8},
             Row{"FaultType.Encoder", true, 8},
             Row{"FaultType::FaultType.Encoder", true, 8},
             Row{"vorn::FaultType::Encoder", false, 0},
             Row{"FaultType.FaultType::Encoder", false, 0},
             Row{"encoder", false, 0},
             Row{"", false, 0},
             Row{"FaultType", false, 0},
             Row{"FaultType::", false, 0},
             Row{"FaultType.", false, 0},
             Row{"<INVALID ENUM VALUE>", false, 0},
         })
        parse(vorn::FaultType::Watchdog, text, ok, value);
    // Parsing takes the table's spelling, so the enumerator's own identifier with its underscore
    // is refused, with or without the prefix.
    for (auto [text, ok, value] : {Row{"16", true, 1}, Row{"hfi_sample_t::16", true, 1}, Row{"_16", false, 0},
                                   Row{"hfi_sample_t::_16", false, 0}})
        parse(vorn::hfi_sample_t::_32, text, ok, value);
    // None has the value 0, which makes the returned flag the only sure sign of success; a leading
    // blank is not trimmed.
    for (auto [text, ok, value] : {Row{"ControlMode", false, 0}, Row{"ControlMode::", false, 0},
                                   Row{"ControlMode.", false, 0}, Row{" None", false, 0}, Row{"None", true, 0}})
        parse(vorn::ControlMode::Speed, text, ok, value);
    for (auto [text, ok, value] : {Row{"_125K", false, 0}, Row{"125K", true, 0}, Row{"CAN_Baudrate.8M", true, 7}})
        parse(CAN_Baudrate::_1M, text, ok, value);
}

TEST(Enumatic, ValueNamesListForDescriptors) {
    const std::span<const std::string_view> names = vorn::SampleSendMode_wrapper_t::values();
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], "NoSend");
    EXPECT_EQ(names[2], "AtEnd");
    // enum_values runs parallel to the names, so one index serves both lists.
    EXPECT_EQ(vorn::SampleSendMode_wrapper_t::enum_values[1], vorn::SampleSendMode::ASAP);
}

TEST(Enumatic, EnumBitset) {
    using Level = vorn::AsyncPacketHandlerVerbosityLevel;
    app_utils::EnumBitset<Level> levels;
    EXPECT_TRUE(levels.empty());
    levels.set(Level::EXTRA);
    EXPECT_TRUE(levels.test(Level::EXTRA));
    EXPECT_FALSE(levels.test(Level::BASIC));
    // The bit number is the enumerator's value: EXTRA alone sets bit 1, which reads as binary 10.
    EXPECT_EQ(levels.to_ullong(), 0b10u);
    levels.set();
    // Without an argument set turns on one bit per enumerator, four here, and leaves the higher
    // bits of the word at zero.
    EXPECT_EQ(levels.to_ullong(), 0b1111u);
    levels.reset(Level::BASIC);
    EXPECT_EQ(levels, (app_utils::EnumBitset<Level>{Level::EXTRA, Level::BACKGROUND_THREAD, Level::POLLING_THREAD}));
    // Without an argument reset clears everything and returns the set, which allows the chained
    // none.
    EXPECT_TRUE(levels.reset().none());
}

}  // namespace

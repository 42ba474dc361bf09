// Binary and YAML-subset forms of a reflected record of 100 mixed members.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "app_utils/reflexio.hpp"
#include "app_utils/reflexio_view.hpp"
#include "comm/vorn_enums.hpp"

namespace bench_records {

using volts_t = units::unit_of<units::voltage::volts_>;
using celsius_t = units::unit_of<units::temperature::celsius_>;
using name32_t = std::array<char, 32>;

// A member list in X-macro form: the reflexio macros pass in their own MEMBER and expand it once
// per row. Each row holds type, name, default, description and two trailing slots, which stay
// empty here and carry 0.0f or 10.0f on some gains of the larger list below. An empty slot still
// needs its comma, because MEMBER is called with six arguments on every row.
#define BENCH_INNER(MEMBER, FIELD)                     \
    MEMBER(float, kp, 0.5f, "proportional gain", , )   \
    MEMBER(float, ki, 0.05f, "integral gain", , )      \
    MEMBER(ampere_t, limit, 2.0f, "current limit", , ) \
    MEMBER(bool, enabled, true, "", , )

// The base takes the record's own type and its member count. The 4 is written by hand and matches
// the four rows of BENCH_INNER, so a row added or removed there has to change this number too.
struct inner_t : reflexio::ReflexioStructBase<inner_t, 4> {
    REFLEXIO_MEMBERS(inner_t, BENCH_INNER)
};
// Expands the same list a second time, now at namespace scope after the struct is complete.
// Feeding both macros from one list keeps names, types and order identical in the struct and in
// its descriptors.
REFLEXIO_DESCRIPTORS(inner_t, BENCH_INNER)

#define BENCH_MIXED(MEMBER, FIELD)                                                  \
    MEMBER(float, gain_0, 0.10f, "gain 0", 0.0f, 10.0f)                             \
    MEMBER(float, gain_1, 0.20f, "gain 1", , )                                      \
    MEMBER(float, gain_2, 0.30f, "gain 2", , )                                      \
    MEMBER(float, gain_3, 0.40f, "gain 3", 0.0f, )                                  \
    MEMBER(float, gain_4, 0.50f, "gain 4", , 10.0f)                                 \
    MEMBER(float, gain_5, 0.60f, "gain 5", , )                                      \
    MEMBER(float, gain_6, 0.70f, "gain 6", 0.0f, )                                  \
    MEMBER(float, gain_7, 0.80f, "gain 7", , )                                      \
    MEMBER(float, gain_8, 0.90f, "gain 8", , 10.0f)                                 \
    MEMBER(float, gain_9, 1.00f, "gain 9", 0.0f, )                                  \
    MEMBER(float, gain_10, 1.10f, "gain 10", , )                                    \
    MEMBER(float, gain_11, 1.20f, "gain 11", , )                                    \
    MEMBER(float, gain_12, 1.30f, "gain 12", 0.0f, 10.0f)                           \
    MEMBER(float, gain_13, 1.40f, "gain 13", , )                                    \
    MEMBER(float, gain_14, 1.50f, "gain 14", , )                                    \
    MEMBER(float, gain_15, 1.60f, "gain 15", 0.0f, )                                \
    MEMBER(float, gain_16, 1.70f, "gain 16", , 10.0f)                               \
    MEMBER(float, gain_17, 1.80f, "gain 17", , )                                    \
    MEMBER(float, gain_18, 1.90f, "gain 18", 0.0f, )                                \
    MEMBER(float, gain_19, 2.00f, "gain 19", , )                                    \
    MEMBER(float, gain_20, 2.10f, "gain 20", , 10.0f)                               \
    MEMBER(float, gain_21, 2.20f, "gain 21", 0.0f, )                                \
    MEMBER(float, gain_22, 2.30f, "gain 22", , )                                    \
    MEMBER(float, gain_23, 2.40f, "gain 23", , )                                    \
    MEMBER(float, gain_24, 2.50f, "gain 24", 0.0f, 10.0f)                           \
    MEMBER(float, gain_25, 2.60f, "gain 25", , )                                    \
    MEMBER(float, gain_26, 2.70f, "gain 26", , )                                    \
    MEMBER(float, gain_27, 2.80f, "gain 27", 0.0f, )                                \
    MEMBER(float, gain_28, 2.90f, "gain 28", , 10.0f)                               \
    MEMBER(float, gain_29, 3.00f, "gain 29", , )                                    \
    MEMBER(float, gain_30, 3.10f, "gain 30", 0.0f, )                                \
    MEMBER(float, gain_31, 3.20f, "gain 31", , )                                    \
    MEMBER(float, gain_32, 3.30f, "gain 32", , 10.0f)                               \
    MEMBER(float, gain_33, 3.40f, "gain 33", 0.0f, )                                \
    MEMBER(float, gain_34, 3.50f, "gain 34", , )                                    \
    MEMBER(float, gain_35, 3.60f, "gain 35", , )                                    \
    MEMBER(float, gain_36, 3.70f, "gain 36", 0.0f, 10.0f)                           \
    MEMBER(float, gain_37, 3.80f, "gain 37", , )                                    \
    MEMBER(float, gain_38, 3.90f, "gain 38", , )                                    \
    MEMBER(float, gain_39, 4.00f, "gain 39", 0.0f, )                                \
    MEMBER(ampere_t, current_0, 5.0f, "current 0", , )                              \
    MEMBER(volts_t, voltage_1, 48.0f, "voltage 1", , )                              \
    MEMBER(rpm_t, speed_2, 3000.0f, "speed 2", , )                                  \
    MEMBER(celsius_t, temp_3, 80.0f, "temp 3", , )                                  \
    MEMBER(dutycycle_t, duty_4, 0.95f, "duty 4", , )                                \
    MEMBER(ampere_t, current_5, 5.0f, "current 5", , )                              \
    MEMBER(volts_t, voltage_6, 48.0f, "voltage 6", , )                              \
    MEMBER(rpm_t, speed_7, 3000.0f, "speed 7", , )                                  \
    MEMBER(celsius_t, temp_8, 80.0f, "temp 8", , )                                  \
    MEMBER(dutycycle_t, duty_9, 0.95f, "duty 9", , )                                \
    MEMBER(ampere_t, current_10, 5.0f, "current 10", , )                            \
    MEMBER(volts_t, voltage_11, 48.0f, "voltage 11", , )                            \
    MEMBER(rpm_t, speed_12, 3000.0f, "speed 12", , )                                \
    MEMBER(celsius_t, temp_13, 80.0f, "temp 13", , )                                \
    MEMBER(dutycycle_t, duty_14, 0.95f, "duty 14", , )                              \
    MEMBER(ampere_t, current_15, 5.0f, "current 15", , )                            \
    MEMBER(volts_t, voltage_16, 48.0f, "voltage 16", , )                            \
    MEMBER(rpm_t, speed_17, 3000.0f, "speed 17", , )                                \
    MEMBER(celsius_t, temp_18, 80.0f, "temp 18", , )                                \
    MEMBER(dutycycle_t, duty_19, 0.95f, "duty 19", , )                              \
    MEMBER(vorn::sensor_mode_t, mode_0, vorn::sensor_mode_t::ENCODER, "mode 0", , ) \
    MEMBER(CAN_Baudrate, baud_1, CAN_Baudrate::_1M, "baud 1", , )                   \
    MEMBER(vorn::FaultType, fault_2, vorn::FaultType::NoFault, "fault 2", , )       \
    MEMBER(vorn::ControlMode, control_3, vorn::ControlMode::Speed, "control 3", , ) \
    MEMBER(vorn::mc_hfi_style, hfi_4, vorn::mc_hfi_style::HFI_45deg, "hfi 4", , )   \
    MEMBER(vorn::sensor_mode_t, mode_5, vorn::sensor_mode_t::ENCODER, "mode 5", , ) \
    MEMBER(CAN_Baudrate, baud_6, CAN_Baudrate::_1M, "baud 6", , )                   \
    MEMBER(vorn::FaultType, fault_7, vorn::FaultType::NoFault, "fault 7", , )       \
    MEMBER(vorn::ControlMode, control_8, vorn::ControlMode::Speed, "control 8", , ) \
    MEMBER(vorn::mc_hfi_style, hfi_9, vorn::mc_hfi_style::HFI_45deg, "hfi 9", , )   \
    MEMBER(std::uint8_t, byte_0, 1, "", , )                                         \
    MEMBER(std::uint8_t, byte_1, 2, "", , )                                         \
    MEMBER(std::uint8_t, byte_2, 3, "", , )                                         \
    MEMBER(std::uint8_t, byte_3, 4, "", , )                                         \
    MEMBER(std::uint8_t, byte_4, 5, "", , )                                         \
    MEMBER(std::uint8_t, byte_5, 6, "", , )                                         \
    MEMBER(std::uint8_t, byte_6, 7, "", , )                                         \
    MEMBER(std::uint8_t, byte_7, 8, "", , )                                         \
    MEMBER(std::uint8_t, byte_8, 9, "", , )                                         \
    MEMBER(std::uint8_t, byte_9, 10, "", , )                                        \
    MEMBER(std::uint16_t, count_0, 1000, "", , )                                    \
    MEMBER(std::uint16_t, count_1, 2000, "", , )                                    \
    MEMBER(std::uint16_t, count_2, 3000, "", , )                                    \
    MEMBER(std::uint16_t, count_3, 4000, "", , )                                    \
    MEMBER(std::uint16_t, count_4, 5000, "", , )                                    \
    MEMBER(std::uint32_t, counter_0, 100000, "", , )                                \
    MEMBER(std::uint32_t, counter_1, 200000, "", , )                                \
    MEMBER(std::uint32_t, counter_2, 300000, "", , )                                \
    MEMBER(std::uint32_t, counter_3, 400000, "", , )                                \
    MEMBER(std::uint32_t, counter_4, 500000, "", , )                                \
    MEMBER(bool, flag_0, false, "", , )                                             \
    MEMBER(bool, flag_1, true, "", , )                                              \
    MEMBER(bool, flag_2, false, "", , )                                             \
    MEMBER(bool, flag_3, true, "", , )                                              \
    MEMBER(bool, flag_4, false, "", , )                                             \
    MEMBER(std::int16_t, offset_0, -10, "", , )                                     \
    MEMBER(std::int16_t, offset_1, -20, "", , )                                     \
    MEMBER(std::int16_t, offset_2, -30, "", , )                                     \
    MEMBER(name32_t, name, , "device name", , )                                     \
    MEMBER(inner_t, inner, , "nested record", , )

struct mixed_t : reflexio::ReflexioStructBase<mixed_t, 100> {
    // The rows add up to the 100 given to the base: 40 gains, 20 values with units, 10 enums, 10
    // bytes, 5 16-bit and 5 32-bit counters, 5 flags, 3 signed offsets, the name and the nested
    // record. The last two leave the default slot empty. inner_t is held by value, so it has to be
    // defined before this struct.
    REFLEXIO_MEMBERS(mixed_t, BENCH_MIXED)
};
// Must name the same list as REFLEXIO_MEMBERS above; a different list here would describe members
// that the struct does not have.
REFLEXIO_DESCRIPTORS(mixed_t, BENCH_MIXED)

}  // namespace bench_records

namespace {

using bench_records::mixed_t;

// Gives every benchmark below the same content. Four places are moved off their defaults: gain_3
// from 0.40 to a longer fraction, current_0 from 5.0 to a negative value, the name, and kp of the
// nested record from 0.5 to 1.5. All other members keep the values from the lists, so editing a
// default there also changes what is measured.
mixed_t sample_record() {
    mixed_t record;
    record.gain_3 = 0.123456f;
    record.current_0 = ampere_t(-1.25f);
    // Assigning five characters to the 32-element array sets the remaining 27 to zero, so nothing
    // of an earlier name can remain.
    record.name = {'b', 'e', 'n', 'c', 'h'};
    record.inner.kp = 1.5f;
    return record;
}

// Encodes the whole record into one buffer that is reused for every pass.
void BM_RecordToBytes(benchmark::State& state) {
    const mixed_t record = sample_record();
    // The size depends on the type alone, not on the values, so a single allocation before the
    // loop is enough and stays out of the timing.
    std::vector<std::byte> out(reflexio::binary_size<mixed_t>());
    for (auto _ : state) {
        benchmark::DoNotOptimize(reflexio::to_bytes(std::span<std::byte>(out), record));
        // Makes the compiler treat the written memory as observed, so that it cannot drop the
        // stores of a pass merely because the next pass overwrites them.
        benchmark::ClobberMemory();
    }
    // Turns the result into a byte rate: 1,000 passes over a 300-byte form would count as 300,000
    // bytes. It comes after the loop, when the iteration count is final. The product with size()
    // is unsigned, hence the cast to the signed type the call takes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_RecordToBytes);

// Decodes the bytes that to_bytes produced from the sample, so a change to the encoder changes
// this input as well. The target record is reused: the first pass replaces its defaults, and later
// passes write the same values again.
void BM_RecordFromBytes(benchmark::State& state) {
    std::vector<std::byte> in(reflexio::binary_size<mixed_t>());
    // Encoding happens once, before timing starts. The temporary record lives until the end of
    // this statement, which is as long as to_bytes needs it.
    reflexio::to_bytes(std::span<std::byte>(in), sample_record());
    mixed_t record;
    for (auto _ : state) {
        benchmark::DoNotOptimize(reflexio::from_bytes(std::span<const std::byte>(in), record));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_RecordFromBytes);

// The mask is made by naming the two members to drop and inverting it, which leaves the other 98
// of 100 selected. Compared with BM_RecordToBytes, this shows what going through a masked view
// costs.
void BM_RecordMaskedToBytes(benchmark::State& state) {
    const mixed_t record = sample_record();
    // A push that leaves two members out.
    const reflexio::reflexio_view<const mixed_t> view(record,
                                                      ~mixed_t::make_vars_mask(&mixed_t::gain_0, &mixed_t::inner));
    // The size comes from the view's own mask, so buffer and encoder agree on which members are
    // present. Change the mask and the buffer follows.
    std::vector<std::byte> out(reflexio::masked_size<mixed_t>(view.mask));
    for (auto _ : state) {
        benchmark::DoNotOptimize(reflexio::to_bytes(std::span<std::byte>(out), view));
        benchmark::ClobberMemory();
    }
    // Counts only the bytes of the masked form, so the rate stays comparable with that of the full
    // record although fewer bytes are written.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_RecordMaskedToBytes);

// Measures the text form including the creation of the output stream, which is made anew in each
// pass. A shared stream would keep growing, and the position read from it would be a running total
// instead of the length of one text.
void BM_RecordYamlWrite(benchmark::State& state) {
    const mixed_t record = sample_record();
    // Declared outside the loop because the byte count after it needs the value. Every pass writes
    // the same record, so the last length holds for all of them.
    std::size_t size = 0;
    for (auto _ : state) {
        std::ostringstream out;
        reflexio::to_yaml(reflexio::reflexio_view<const mixed_t>(record), out);
        // The stream starts empty, so its write position after to_yaml is the length of the text.
        size = out.tellp();
        benchmark::DoNotOptimize(size);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_RecordYamlWrite);

// Parses the text that to_string made from the sample, again into one reused record.
void BM_RecordYamlRead(benchmark::State& state) {
    // The view refers to a temporary record, which is fine within this one statement; the string
    // that outlives it owns its characters.
    const std::string text = reflexio::to_string(reflexio::reflexio_view<const mixed_t>(sample_record()));
    mixed_t record;
    for (auto _ : state) {
        // Parsing moves the stream towards its end, so a shared one would have nothing left to
        // read in the second pass. The new stream copies the text, and that copy is timed along
        // with the parsing.
        std::istringstream in(text);
        reflexio::from_yaml(record, in);
        benchmark::ClobberMemory();
    }
    // The rate is in bytes of text, not of the binary form, so it does not compare directly with
    // the rates of the byte benchmarks; the time per pass does.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RecordYamlRead);

}  // namespace
// Supplies main(), which has to be at global scope and therefore stands outside the unnamed
// namespace. The BENCHMARK lines above register their functions during static initialisation,
// before main() runs them.
BENCHMARK_MAIN();

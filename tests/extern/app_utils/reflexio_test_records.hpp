/*
 * Builds the reflected records shared by the tests, with compile-time checks of their layout. The
 * entries of a record stand once in a list macro that is expanded twice: REFLEXIO_MEMBERS makes
 * the body of the struct from it, and REFLEXIO_DESCRIPTORS takes the same list after the struct,
 * so a change to a list reaches both. inner_t is a member of outer_t, and outer_t of holder_t,
 * which gives one and two levels of nesting. Tests hold defaults, member order and sizes as
 * literals, so editing a list here means editing their expected text too.
 */
#pragma once
// Small records that exercise every member kind, declared the way the
// system's own records are.

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "app_utils/reflexio.hpp"
#include "app_utils/reflexio_view.hpp"
#include "comm/vorn_enums.hpp"

namespace reflexio_test {

using name32_t = std::array<char, 32>;
using table15_t = std::array<std::uint8_t, 15>;
using celsius_t = units::unit_of<units::temperature::celsius_>;
using grams_cm2_t = units::unit_of<units::mechanics::grams_cm2_>;

// An entry gives type, name, default, description, lower limit and upper limit. A slot without a
// value stays empty but keeps its comma: limit has a lower limit of 0 and no upper one.
#define REFLEXIO_TEST_INNER(MEMBER, FIELD)                 \
    MEMBER(float, gain, 0.5f, "loop gain", 0.0f, 1.0f)     \
    MEMBER(ampere_t, limit, 2.0f, "current limit", 0.0f, ) \
    MEMBER(bool, enabled, true, "", , )

// The 3 is the number of MEMBER entries, and masks for the record have that many bits. FIELD
// entries don't count, so outer_t lists 14 entries but passes 13.
struct inner_t : reflexio::ReflexioStructBase<inner_t, 3> {
    REFLEXIO_MEMBERS(inner_t, REFLEXIO_TEST_INNER)
};
REFLEXIO_DESCRIPTORS(inner_t, REFLEXIO_TEST_INNER)

// One member of every kind, a field without descriptor and a nested record.
#define REFLEXIO_TEST_OUTER(MEMBER, FIELD)                                              \
    MEMBER(std::uint8_t, node, 7, "node id", 1, 127)                                    \
    MEMBER(vorn::sensor_mode_t, mode, vorn::sensor_mode_t::ENCODER, "angle source", , ) \
    FIELD(std::uint32_t, scratch, 99)                                                   \
    MEMBER(inner_t, inner, , "nested settings", , )                                     \
    MEMBER(name32_t, name, , "device name", , )                                         \
    MEMBER(std::int16_t, offset, -5, "signed offset", , )                               \
    MEMBER(vorn::FaultType, fault, vorn::FaultType::NoFault, "last fault", , )          \
    MEMBER(byte_degree_t, angle, degree_t(0.0f), "electrical angle", , )                \
    MEMBER(table15_t, table, , "calibration table", , )                                 \
    MEMBER(std::uint16_t, count, 1000, "sample count", 0, 60000)                        \
    MEMBER(std::uint32_t, big, 4000000000u, "large counter", , )                        \
    MEMBER(dutycycle_t, duty, 0.95f, "maximum duty", 0.0f, 1.0f)                        \
    MEMBER(celsius_t, temp, 80.0f, "temperature limit", , )                             \
    MEMBER(vorn::ControlMode, control, vorn::ControlMode::None, "control mode", , )

struct outer_t : reflexio::ReflexioStructBase<outer_t, 13> {
    REFLEXIO_MEMBERS(outer_t, REFLEXIO_TEST_OUTER)
};
REFLEXIO_DESCRIPTORS(outer_t, REFLEXIO_TEST_OUTER)

static_assert(offsetof(outer_t, node) == 0);
// node fills one byte, and the alignment of mode leaves three bytes of padding before it.
static_assert(offsetof(outer_t, mode) == 4);
static_assert(offsetof(outer_t, scratch) == 8);
static_assert(offsetof(outer_t, inner) == 12);
static_assert(reflexio::binary_size<inner_t>() == 9);
// The binary form is packed and leaves scratch out: mode takes 1 byte, inner 4 + 4 + 1 = 9, and
// the whole sum is 77.
static_assert(reflexio::binary_size<outer_t>() == 1 + 1 + 9 + 32 + 2 + 1 + 1 + 15 + 2 + 4 + 4 + 4 + 1);

// Two levels of nesting, and a member after the nested block.
#define REFLEXIO_TEST_HOLDER(MEMBER, FIELD)         \
    MEMBER(outer_t, outer, , "an outer record", , ) \
    MEMBER(float, after, 1.0f, "after the nested block", , )

struct holder_t : reflexio::ReflexioStructBase<holder_t, 2> {
    REFLEXIO_MEMBERS(holder_t, REFLEXIO_TEST_HOLDER)
};
REFLEXIO_DESCRIPTORS(holder_t, REFLEXIO_TEST_HOLDER)

// A record whose default is NaN: never at its default, never equal.
#define REFLEXIO_TEST_NAN(MEMBER, FIELD)          \
    MEMBER(float, reading, NAN, "no reading", , ) \
    MEMBER(float, other, 1.0f, "", , )

struct nan_record_t : reflexio::ReflexioStructBase<nan_record_t, 2> {
    REFLEXIO_MEMBERS(nan_record_t, REFLEXIO_TEST_NAN)
};
REFLEXIO_DESCRIPTORS(nan_record_t, REFLEXIO_TEST_NAN)

// A record without the record base, as firmware-side records are declared.
#define REFLEXIO_TEST_PLAIN(MEMBER, FIELD) \
    MEMBER(name32_t, name, , "", , )       \
    MEMBER(std::uint8_t, id, 1, "", , )    \
    MEMBER(CAN_Baudrate, rate, CAN_Baudrate::_1M, "", , )

struct plain_record_t {
    REFLEXIO_MEMBERS(plain_record_t, REFLEXIO_TEST_PLAIN)
};
REFLEXIO_DESCRIPTORS(plain_record_t, REFLEXIO_TEST_PLAIN)

}  // namespace reflexio_test

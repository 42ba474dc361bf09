// The firmware contract compiles on its own and names its entry points with
// the signatures the device simulations call. Nothing here may use them: they
// are defined by the firmware libraries, which these tests do not link.
#include "mock/firmware.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

static_assert(std::is_same_v<decltype(vorn_mc_main), int()>);
static_assert(std::is_same_v<decltype(vorn::init_sequence_done), bool()>);
static_assert(std::is_same_v<decltype(vorn_gateway_main), int()>);

}  // namespace

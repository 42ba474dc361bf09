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

// The lists of what the simulation uses of a firmware object hold a type to
// every member they name.
struct adapter_t {
    bool is_configured() const { return true; }
    bool is_active() const { return true; }
    bool process_done() const { return true; }
};
struct gateway_object_t {
    bool init_sequence_done() const { return true; }
    adapter_t& can_adapter();
    adapter_t& usb_adapter();
};
struct gateway_object_without_can_t {
    bool init_sequence_done() const { return true; }
    adapter_t& usb_adapter();
};
static_assert(vorn::gateway::gateway_firmware<gateway_object_t>);
static_assert(!vorn::gateway::gateway_firmware<gateway_object_without_can_t>);
static_assert(!vorn::actuator_firmware<gateway_object_t>);

}  // namespace

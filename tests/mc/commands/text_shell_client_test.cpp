// The text shell from the host: the client's send_ascii_command on a
// simulated actuator behind a mock port, over the simulated USB link.
#include "tests/mc/support/linked_actuator.hpp"

#include "client/mock_serial_port.hpp"
#include "client/vorn_client.hpp"
#include "client/vorn_serial_hub.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vorn::testing::LinkedActuator;

// Sends two command lines through a connected client and compares the strings it returns. The
// device is registered under its port name before the hub for that port is made. The inner block
// ends the client and the hub before the mock devices are cleared.
constexpr ConnectionType USB = ConnectionType::USB;

TEST(ShellFromTheHost, TheClientGetsTheLinesOfEveryCommandOfItsText) {
    auto device = std::make_shared<LinkedActuator>("actuator");
    device->init_mock_sim(false, &USB);
    vorn::register_mock_instance("COM_SHELL", device, USB);
    {
        auto hub = std::make_shared<vorn::VornSerialHub>("COM_SHELL");
        vorn::VornClient client(hub);
        ASSERT_TRUE(client.connect());
        EXPECT_EQ(client.send_ascii_command("echo hello;fault;openloop nan 100;nope", 500ms),
                  (std::vector<std::string>{"hello", "NoFault\n", "Invalid argument(s).\n",
                                            "nope: invalid command.\nType help for a command list\n"}));
        // One heading, 20 commands with a description line each and 8 bare names: 1 + 40 + 8 = 49.
        EXPECT_EQ(client.send_ascii_command("help", 500ms).size(), 49u);
    }
    vorn::clear_mock_devices();
}

}  // namespace

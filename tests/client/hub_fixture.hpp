#pragma once
// A hub on a fake gateway (or a fake direct actuator) behind a mock port name, a way to
// read what the host sent since a mark, heartbeats left out, and the ids of a bus state.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/vorn_client.hpp"
#include "client/vorn_serial_hub.hpp"
#include "comm/support/bytes.hpp"
#include "support/fake_gateway.hpp"

namespace vorn::testing {

inline std::vector<uint8_t> ids_of(const VornSerialHub::bus_state_t& nodes) {
    std::vector<uint8_t> ids;
    for (const auto& node : nodes)
        ids.push_back(node.id);
    return ids;
}

class HubFixture : public ::testing::Test {
protected:
    ScopedFakePorts ports;
    std::shared_ptr<FakeGateway> device;
    std::shared_ptr<VornSerialHub> hub;
    size_t mark = 0;

    // A gateway with these actuators (or a direct actuator), not yet connected.
    void make(std::vector<uint8_t> actuator_ids, bool direct = false) {
        device = std::make_shared<FakeGateway>(direct);
        for (const uint8_t id : actuator_ids)
            device->add_actuator(id);
        ports->add("fake0", device);
        hub = std::make_shared<VornSerialHub>("fake0");
    }

    void connect(std::vector<uint8_t> actuator_ids, bool direct = false) {
        make(std::move(actuator_ids), direct);
        ASSERT_TRUE(hub->connect());
        set_mark();
    }

    void set_mark() { mark = device->requests().size(); }

    // Requests since the mark, heartbeats left out.
    std::vector<bytes_t> sent() const {
        std::vector<bytes_t> out;
        const auto all = device->requests();
        for (size_t i = mark; i < all.size(); ++i)
            if (all[i] != bytes_t{std::byte{238}}) out.push_back(all[i]);
        return out;
    }

    std::vector<std::string> sent_hex() const {
        std::vector<std::string> out;
        for (const auto& packet : sent())
            out.push_back(to_hex(packet));
        return out;
    }
};

}  // namespace vorn::testing

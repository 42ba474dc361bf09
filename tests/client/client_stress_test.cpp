// Clients come and go while the fake gateway streams the state feed, samples, HFI points and
// fault reports and the hub polls: nothing may race (run it under ThreadSanitizer) and no
// packet may reach a client that is gone.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "hub_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vorn;
using vorn::testing::bytes;
using vorn::testing::bytes_t;

class ClientStress : public vorn::testing::HubFixture {};

TEST_F(ClientStress, ClientsComeAndGoWhileTheDeviceStreamsAndTheHubPolls) {
    connect({2, 3});
    device->start_feed(2, 200.0f);
    device->start_feed(3, 200.0f);
    const auto end = std::chrono::steady_clock::now() + 1500ms;
    auto running = [&] { return std::chrono::steady_clock::now() < end; };

    std::thread streamer([&] {
        for (int i = 0; running(); ++i) {
            // Odd passes go to node 2 and even ones to node 3, so with i % 4 the last byte of the
            // first packet is 1 or 3 for node 2 and 0 or 2 for node 3.
            const uint8_t node = i % 2 ? 2 : 3;
            device->emit(node, bytes({20, 5, static_cast<unsigned>(i % 4)}));
            device->emit(node, bytes({76, static_cast<unsigned>(i % 32), 0, 0, 0x80, 0x3F}));
            bytes_t sample(42);
            sample[0] = std::byte{19};
            device->emit(node, sample);
            std::this_thread::sleep_for(1ms);
        }
    });

    std::atomic<size_t> faults_seen{0};
    std::thread churn([&] {
        while (running()) {
            // Built and destroyed on each pass, so clients register and leave while packets for
            // node 2 are under way.
            VornClient client(hub, 2);
            client.set_on_fault_callback([&](FaultType) { ++faults_seen; });
            // The streamer serves node 2 on every second pass, at intervals of 2 ms or more, so
            // this pause gives packets a chance to arrive while the callback is set.
            std::this_thread::sleep_for(2ms);
            (void)client.get_latest_state();
            (void)client.collected_samples();
            (void)client.get_fault_history();
            (void)client.is_state_feed_active();
        }
    });

    std::thread steady([&] {
        VornClient client(hub, 3);
        const std::chrono::milliseconds period{5};
        for (int i = 0; running(); ++i) {
            if (i % 2)
                hub->activate_state_polling(&period);
            else
                hub->deactivate_state_polling();
            (void)client.pull_state(nullptr);
            (void)client.collected_states();
            (void)client.get_hfi_samples();
            (void)hub->get_scanned_vorn_nodes();
            (void)hub->num_registered_clients();
        }
        // The loop may end on an odd pass, which leaves polling switched on.
        hub->deactivate_state_polling();
    });

    streamer.join();
    churn.join();
    steady.join();
    // Both client threads have ended and their clients with them, so none may still be registered.
    EXPECT_EQ(hub->num_registered_clients(), 0u);
    // Shows that the stream did reach the short-lived clients; without it the test could pass with
    // nothing delivered.
    EXPECT_GT(faults_seen.load(), 0u);
    EXPECT_TRUE(hub->is_connected());
}

}  // namespace

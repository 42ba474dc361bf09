// The gateway firmware in simulated time: host packets framed into its USB
// link, actuator stand-ins answering on its CAN bus, and random traffic from
// both sides.
#include "gateway_harness.hpp"

#include "gateway/app_gateway.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;
using gateway::appGateway;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const bytes_t set_duty_half = bytes_of({231, 0, 0, 0, 0x3F});

bytes_t version_of(uint8_t node) {
    return concat(bytes_of({230}), bytes_of("vorn_mc-2023.3.0-h725-vorn.v0.6_B_A1|GCC10.2.1-02|Mar  1 2023:12:00:00|"
                                            "abc123|node" +
                                            std::to_string(node) + "|00112233445566778899AABB"));
}

// An actuator's answers to the packets of this test.
CanPeer::responder_t actuator(uint8_t node) {
    return [node](const bytes_t& packet) -> std::vector<bytes_t> {
        switch (std::to_integer<int>(packet[0])) {
            case 0:
                return {bytes_of({0, node})};
            case 230:
                return {version_of(node)};
            default:
                return {};
        }
    };
}

template <class F>
auto read(GatewayHarness& gw, F f) {
    std::optional<decltype(f())> value;
    gw.on_device([&] { value.emplace(f()); });
    return *value;
}

TEST(GatewayBridge, BridgesTheHostLinkAndCanPeersBothWays) {
    GatewayHarness gw;
    gw.boot();
    CanPeer peer3(3, gw, actuator(3));
    CanPeer peer4(4, gw, actuator(4));
    peer3.connect(gw.get_can_bus());
    peer4.connect(gw.get_can_bus());

    // A scan reaches both; their answers pass unwrapped, the first selects.
    gw.send_usb(bytes_of({0}));
    EXPECT_THAT(gw.take_usb(), ElementsAre(bytes_of({0, 3}), bytes_of({0, 4})));
    EXPECT_EQ(read(gw, [] { return appGateway->selected_actuator(); }), 3);

    // A request for one node, its multi-frame answer wrapped with its node.
    gw.send_usb(bytes_of({34, 4, 230}));
    EXPECT_THAT(gw.take_usb(), ElementsAre(concat(bytes_of({34, 4}), version_of(4))));
    gw.send_usb(bytes_of({230, 3}));
    EXPECT_THAT(gw.take_usb(), ElementsAre(concat(bytes_of({34, 3}), version_of(3))));

    // Unhandled packets go to the selected node only.
    gw.send_usb(set_duty_half);
    EXPECT_THAT(gw.take_usb(), IsEmpty());

    // What an actuator sends by itself reaches the host.
    peer4.send_buffer(1, bytes_of({20, 5, 4}));
    gw.run(5ms);
    EXPECT_THAT(gw.take_usb(), ElementsAre(bytes_of({34, 4, 20, 5, 4})));

    // The whole bus moves to another bit rate and goes on working.
    gw.send_usb(bytes_of({5, 2}), 30ms);
    EXPECT_THAT(gw.take_usb(), ElementsAre(bytes_of({5, 0})));
    EXPECT_EQ(peer3.get_baudrate(), CAN_Baudrate::_500K);
    gw.send_usb(bytes_of({34, 3, 230}));
    EXPECT_THAT(gw.take_usb(), ElementsAre(concat(bytes_of({34, 3}), version_of(3))));

    EXPECT_THAT(peer3.packets(),
                ElementsAre(bytes_of({0}), bytes_of({230}), set_duty_half, bytes_of({5, 2}), bytes_of({230})));
    EXPECT_THAT(peer4.packets(), ElementsAre(bytes_of({0}), bytes_of({230}), bytes_of({5, 2})));
}

// --- random traffic ----------------------------------------------------------------------------

size_t packet_count() {
    const char* text = std::getenv("VORN_GATEWAY_RANDOM_PACKETS");
    return text != nullptr ? std::strtoul(text, nullptr, 10) : 100'000;
}

class RandomTraffic {
public:
    explicit RandomTraffic(uint32_t seed) : rng_(seed) {}

    // A host packet of any id but the resets (Reboot, JumpToBootloader),
    // mostly short, the gateway's own ids more often than their share.
    bytes_t host_packet() {
        static constexpr int own_ids[] = {0, 2, 3, 4, 5, 21, 34, 230, 238, 252, 253};
        int id = 0;
        do {
            id = coin(2) ? own_ids[below(std::size(own_ids))] : static_cast<int>(below(256));
        } while (id == 1 || id == 239);
        if (id == 21) return concat(bytes_of({21}), bytes_of(command()));
        const size_t length = coin(50) ? below(512) : below(12);
        bytes_t packet = random_bytes(length);
        packet.insert(packet.begin(), static_cast<std::byte>(id));
        // Parameter indexes and bit-rate codes near their ranges.
        if ((id == 252 || id == 253) && packet.size() > 2) packet[2] = static_cast<std::byte>(below(4));
        if (id == 5 && packet.size() == 2) packet[1] = static_cast<std::byte>(below(10));
        return packet;
    }

    // A CAN frame for `node`, every node or another, of any kind and length.
    comm::can::rx_can_frame_t can_frame(uint8_t node) {
        static constexpr uint8_t kinds[] = {0, 1, 2, 3, 5, 6, 7, 8};
        const uint8_t kind = coin(10) ? static_cast<uint8_t>(below(256)) : kinds[below(std::size(kinds))];
        const uint8_t to = coin(3) ? (coin(2) ? 255 : static_cast<uint8_t>(below(256))) : node;
        comm::can::rx_can_frame_t frame{};
        frame.id = (static_cast<uint32_t>(below(256)) << 16) | (uint32_t{kind} << 8) | to;
        frame.extended = 1;
        frame.length = static_cast<uint8_t>(below(9));
        for (uint8_t i = 0; i < frame.length; ++i)
            frame.data[i] = static_cast<std::byte>(below(256));
        return frame;
    }

    // A whole packet from a node, for the wrapping path: often a ScanBus reply
    // (with or without its id), now and then about as long as a packet may be.
    bytes_t can_packet() {
        if (coin(6)) return concat(bytes_of({0}), random_bytes(below(3)));
        return random_bytes(1 + (coin(10) ? 500 + below(15) : below(16)));
    }

    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    bool coin(size_t one_in) { return below(one_in) == 0; }

private:
    bytes_t random_bytes(size_t n) {
        bytes_t out(n);
        for (std::byte& b : out)
            b = static_cast<std::byte>(below(256));
        return out;
    }
    std::string command() {
        static constexpr const char* words[] = {"help",        "echo",
                                                "comm",        "ram_profile",
                                                "cpu_profile", "new_style_can_packet",
                                                "main_power",  "auxiliary_power",
                                                "0",           "1",
                                                "x",           "",
                                                " ",           ";"};
        std::string text;
        const size_t n = below(4);
        for (size_t i = 0; i < n; ++i)
            text += std::string(words[below(std::size(words))]) + (coin(2) ? " " : "");
        if (coin(8)) text.push_back('\0');
        return text;
    }

    std::mt19937 rng_;
};

// Keeps the standard output of its lifetime out of the test log.
class QuietStdout {
public:
    QuietStdout() { ::testing::internal::CaptureStdout(); }
    ~QuietStdout() { ::testing::internal::GetCapturedStdout(); }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;
};

TEST(GatewayBridge, RandomTrafficFromBothSidesLeavesTheGatewayRunningAndAnswering) {
    GatewayHarness gw;
    gw.boot();
    const std::shared_ptr<comm::can::CANBus> bus = gw.get_can_bus();
    RandomTraffic traffic(20240611);
    const size_t total = packet_count();
    constexpr size_t batch = 250;
    // Frames the gateway's receive ring takes between two runs.
    constexpr size_t frames_per_run = 100;

    size_t sent = 0;
    size_t wrapped = 0;
    // The CAN adapter reports what it drops on the standard output: kept
    // out of the test's log.
    std::optional<QuietStdout> quiet(std::in_place);
    while (sent < total) {
        const auto [node, rate] = read(gw, [] {
            return std::pair(appGateway->can_adapter().get_node_id(), appGateway->can_adapter().get_baudrate());
        });
        bytes_t stream;
        for (size_t i = 0; i < batch && sent < total; ++i, ++sent)
            stream = concat(std::move(stream), framed(traffic.host_packet()));
        ASSERT_TRUE(gw.receive_bytes(ConnectionType::USB, stream));

        size_t queued = 0;
        const auto publish = [&](const comm::can::rx_can_frame_t& frame) {
            bus->publish_frame(comm::can::CANBus::make_frame(frame.id, frame.data, frame.length),
                               comm::can::sender_of(frame.id), nullptr, rate);
            if (++queued == frames_per_run) {
                gw.run(1ms);
                queued = 0;
            }
        };
        for (size_t i = 0; i < batch / 25; ++i) {
            if (traffic.coin(3)) {
                const auto from = static_cast<uint8_t>(2 + traffic.below(120));
                for (const auto& frame : can_frames(from, node, traffic.can_packet(), traffic.coin(2)))
                    publish(frame);
            } else {
                publish(traffic.can_frame(node));
            }
        }
        gw.wait_messages_processed();
        gw.run(2ms);
        for (const bytes_t& packet : gw.take_usb())
            wrapped += packet[0] == std::byte{34} ? 1 : 0;
    }
    quiet.reset();
    EXPECT_EQ(gw.num_reboots(), 0u);
    // Both sides were heard, and the guards against malformed packets held.
    EXPECT_GT(wrapped, 0u);
    EXPECT_GT(read(gw, [] { return appGateway->malformed_packet_count(); }), 0u);
    EXPECT_GT(read(gw, [] { return appGateway->dropped_can_packet_count(); }), 0u);

    // Back to a known node id and bit rate, and through the bridge once more.
    gw.send_usb(bytes_of({253, 0, 1, 1}));
    gw.send_usb(bytes_of({5, 3}), 30ms);
    EXPECT_THAT(gw.take_usb(), ElementsAre(bytes_of({253, 0}), bytes_of({5, 0})));
    CanPeer peer(3, gw, actuator(3));
    peer.connect(bus);
    gw.send_usb(bytes_of({34, 3, 230}));
    EXPECT_THAT(gw.take_usb(), ElementsAre(concat(bytes_of({34, 3}), version_of(3))));
    gw.send_usb(bytes_of({230}));
    const auto version = gw.take_usb();
    ASSERT_EQ(version.size(), 1u);
    EXPECT_EQ(text_of(version[0]).substr(0, 48), "vorn_gateway-2023.3.0-g474-gwb.v1_A|GCC10.2.1-02");
}

}  // namespace
}  // namespace vorn::testing

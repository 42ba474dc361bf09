// A simulated actuator on its links: requests and replies over USB, UART and
// CAN, a packet relayed onto its bus, and random packets with valid framing
// (random ids, lengths and bodies, among them the actuator's ids with the
// wrong lengths), after which it keeps running, answers a version request on
// every link, and its configuration has changed only by requests that it
// acknowledged or that have no reply, and only to what its checks accept.
#include "tests/mc/support/linked_actuator.hpp"
#include "tests/support/helpers.hpp"

#include "comm/device/can_adapter.hpp"
#include "comm/records/vorn_mc_conf.hpp"
#include "mc/commands/configuration_checks.hpp"
#include "mock/devices/can_bus.hpp"

#include "app_utils/serial_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <set>

using namespace std::chrono_literals;
using vorn::vorn_mc_conf_t;
using vorn::vorn_mc_t;
using vorn::testing::framed;
using vorn::testing::LinkedActuator;
using P = vorn::VornPacketID;
using bytes_t = std::vector<std::byte>;

namespace {

constexpr ConnectionType USB = ConnectionType::USB;
constexpr ConnectionType UART = ConnectionType::UART;
constexpr uint8_t actuator_node = 2;
constexpr size_t conf_size = reflexio::binary_size<vorn_mc_conf_t>();

// Every id the actuator handles, and two it answers as unsupported.
const std::vector<uint8_t> actuator_ids = {0,   1,   2,   3,   4,   5,   13,  14,  15,  19,  20,  21,  34,
                                           75,  76,  230, 231, 232, 233, 234, 235, 236, 237, 238, 239, 240,
                                           241, 242, 243, 244, 245, 246, 247, 248, 249, 250, 251, 252, 253};
// Requests that change the live configuration.
const std::set<uint8_t> changing_ids = {13, 236, 246, 249, 251, 253};

// The body length a well-formed request of the id has (one of them).
size_t usual_length(uint8_t id, std::mt19937& rng) {
    switch (id) {
        case 231:
        case 232:
        case 234:
        case 240:
        case 241:
        case 242:
        case 246:
        case 250:
            return 4 + rng() % 2;
        case 233:
        case 20:
            return 1 + rng() % 2;
        case 236:
            return 12 + rng() % 2;
        case 243:
            return std::array<size_t, 3>{0, 4, 7}[rng() % 3];
        case 19:
            return 5;
        case 251:
            return rng() % 2 ? 1 : 5;
        case 14:
        case 15:
            return std::array<size_t, 3>{0, 1, 19}[rng() % 3];
        case 252:
            return rng() % 4;
        case 253:
            return 2 + std::array<size_t, 4>{1, 4, 24, 32}[rng() % 4];
        case 13:
            return rng() % 2 ? 2 + conf_size : 19 + rng() % 60;
        case 3:
            return 7 + rng() % 130;
        case 249:
            return rng() % 2 ? 9 : 24;
        case 0:
        case 5:
            return rng() % 3;
        case 34:
            return 1 + rng() % 12;
        default:
            return 0;
    }
}

bytes_t random_packet(std::mt19937& rng) {
    const uint8_t id = rng() % 4 ? actuator_ids[rng() % actuator_ids.size()] : static_cast<uint8_t>(rng());
    size_t length;
    switch (rng() % 4) {
        case 0:
        case 1:
            length = usual_length(id, rng);
            break;
        case 2:
            length = (usual_length(id, rng) + rng() % 5) - std::min<size_t>(usual_length(id, rng), 2);
            break;
        default:
            length = rng() % 8 == 0 ? rng() % 512 : rng() % 40;
    }
    bytes_t packet(1 + std::min<size_t>(length, 511));
    packet[0] = std::byte{id};
    for (size_t i = 1; i < packet.size(); ++i)
        packet[i] = static_cast<std::byte>(rng());
    // Now and then a member mask that leaves most members out: some pushes fit.
    if ((id == 13 || id == 14) && packet.size() > 20 && rng() % 2) {
        packet[2] = std::byte{17};
        for (size_t i = 3; i < 20; ++i)
            packet[i] = static_cast<std::byte>(rng() % 4 ? 0xFF : rng());
    }
    return packet;
}

// What may reach the actuator while its configuration must stay as it was:
// no resets (they are requests too, but end the run under test) and no
// configuration changes.
bytes_t inert(bytes_t packet, uint8_t own_node) {
    const uint8_t id = std::to_integer<uint8_t>(packet[0]);
    if (id == 1 || id == 239) packet[0] = std::byte{238};
    if (changing_ids.contains(id)) packet[0] = std::byte{247};
    if (id == 0 && packet.size() == 3 && packet[1] == std::byte{own_node}) packet[1] = std::byte(own_node + 1);
    if (id == 5 && packet.size() == 2) packet.push_back(std::byte{0});
    return packet;
}

// Cuts packets into the frames the firmware's CAN transport sends, for the
// test to publish at its own pace.
class FrameCutter final : public vorn::PacketProcessor, public comm::can::CANAdapter {
public:
    FrameCutter() : CANAdapter(*this, ring_, buffers_) { init_send_mutex(); }
    void process_packet(std::span<const std::byte>, vorn::PacketSender*) override {}
    void send_one_frame(ControllerID destination, CANPacketId kind, const std::byte* data, uint8_t length) override {
        frames.push_back(
            comm::can::CANBus::make_frame(comm::can::make_can_id(get_node_id(), kind, destination), data, length));
    }
    std::vector<comm::can::frame_ptr> frames;

private:
    std::array<comm::can::rx_can_frame_t, 1> ring_{};
    std::array<comm::can::multi_frame_rx_buffer_t, 1> buffers_{};
};

class ActuatorLinks : public ::testing::Test {
protected:
    void SetUp() override {
        device.configuration.can_bus_id = actuator_node;
        device.run_until_init_done();
        device.plug_usb();
        device.plug_uart();
        device.plug_can();
        device.run(2ms);
        device.on_device([&](vorn_mc_t& mc) { start = mc.get_configuration(); });
    }

    void drain_output() {
        std::array<std::byte, 4096> buffer{};
        for (const ConnectionType link : {USB, UART}) {
            for (;;) {
                std::span<std::byte> piece(buffer);
                if (!device.pop_bytes(link, piece) || piece.empty()) break;
            }
        }
        device.clear_sent_usb_payloads();
    }

    // Sends the packets framed over a serial link, a batch at a time, each
    // batch taken in before the next.
    void send_serial(ConnectionType link, const std::vector<bytes_t>& packets, size_t batch_bytes) {
        bytes_t stream;
        const auto flush = [&] {
            ASSERT_TRUE(device.receive_bytes(link, stream));
            device.wait_messages_processed();
            drain_output();
            stream.clear();
        };
        for (const bytes_t& packet : packets) {
            const bytes_t frame = framed(packet);
            if (stream.size() + frame.size() > batch_bytes) flush();
            stream.insert(stream.end(), frame.begin(), frame.end());
        }
        flush();
    }

    void publish(const bytes_t& packet) {
        cutter.frames.clear();
        cutter.send_buffer(actuator_node, packet);
        const auto bus = device.get_can_bus();
        // Fewer frames at a time than the actuator's receive ring holds.
        for (size_t i = 0; i < cutter.frames.size(); ++i) {
            bus->publish_frame(cutter.frames[i], 1, nullptr, CAN_Baudrate::_1M);
            if (i % 32 == 31) device.run(500us);
        }
        // Time for the reply, sent at the bus's pace while the actuator's
        // receiving waits: a configuration or a relayed packet takes up to
        // 10 ms at 1 Mbit/s.
        const uint8_t id = std::to_integer<uint8_t>(packet[0]);
        const bool long_reply = id == 14 || id == 15 || id == 252 || id == 34;
        device.run(long_reply ? 12ms : 3ms);
    }

    // The version text arrives on the serial link.
    bool answers_version(ConnectionType link) {
        device.clear_sent_usb_payloads();
        const bytes_t request{std::byte{230}};
        if (link == USB) {
            device.send_to_vorn_USB(request, true);
        } else {
            device.send_to_vorn_UART(request, true);
        }
        device.run(2ms);
        bool found = false;
        while (device.num_sent_usb_payloads() != 0) {
            const bytes_t reply = device.pop_sent_usb_payloads();
            found = found || (reply.size() > 50 && reply[0] == std::byte{230});
        }
        return found;
    }

    bool answers_version_over_can() {
        device.process_can();
        const size_t before = device.received_can_packets().size();
        publish(bytes_t{std::byte{230}});
        device.run(5ms);
        device.process_can();
        const auto packets = device.received_can_packets();
        return std::any_of(packets.begin() + static_cast<std::ptrdiff_t>(before), packets.end(),
                           [](const bytes_t& p) { return p.size() > 50 && p[0] == std::byte{230}; });
    }

    vorn_mc_conf_t live() {
        vorn_mc_conf_t conf;
        device.on_device([&](vorn_mc_t& mc) { conf = mc.get_configuration(); });
        return conf;
    }

    LinkedActuator device{"actuator"};
    FrameCutter cutter;
    vorn_mc_conf_t start;
};

TEST_F(ActuatorLinks, RequestsAreAnsweredOnTheLinkTheyCameFromAndAWrappedOneGoesOutOnTheBus) {
    EXPECT_TRUE(answers_version(USB));
    EXPECT_TRUE(answers_version(UART));
    EXPECT_TRUE(answers_version_over_can());
    // A whole configuration, several frames long, over CAN.
    device.process_can();
    publish(bytes_t{std::byte{14}});
    device.process_can();
    const auto can_packets = device.received_can_packets();
    ASSERT_FALSE(can_packets.empty());
    EXPECT_EQ(can_packets.back().size(), 1 + conf_size);
    // [34, node, packet] from the host: the packet goes to that node.
    const bytes_t wrapped{std::byte{34}, std::byte{1}, std::byte{238}, std::byte{7}};
    device.send_to_vorn_USB(wrapped, true);
    device.run(2ms);
    device.process_can();
    EXPECT_EQ(device.received_can_packets().back(), (bytes_t{std::byte{238}, std::byte{7}}));
}

TEST_F(ActuatorLinks, RandomPacketsOverEveryLinkLeaveItRunningAnsweringAndItsConfigurationAlone) {
    std::mt19937 rng(21);
    const auto packets = [&](size_t n) {
        std::vector<bytes_t> out;
        for (size_t i = 0; i < n; ++i)
            out.push_back(inert(random_packet(rng), actuator_node));
        return out;
    };
    const std::vector<bytes_t> over_usb = packets(50000);
    send_serial(USB, over_usb, 16384);
    const std::vector<bytes_t> over_uart = packets(35000);
    send_serial(UART, over_uart, 900);
    for (const bytes_t& packet : packets(15000))
        publish(packet);
    drain_output();

    uint64_t usb_packets = 0, uart_packets = 0;
    device.on_device([&](vorn_mc_t& mc) {
        usb_packets = mc.usbAdapter().get_stats().num_rx_packets;
        uart_packets = mc.uartAdapter().get_stats().num_rx_packets;
    });
    EXPECT_EQ(usb_packets, over_usb.size());
    EXPECT_EQ(uart_packets, over_uart.size());
    EXPECT_EQ(device.num_reboots(), 0u);
    EXPECT_TRUE(answers_version(USB));
    EXPECT_TRUE(answers_version(UART));
    EXPECT_TRUE(answers_version_over_can());
    const vorn_mc_conf_t now = live();
    EXPECT_EQ(std::memcmp(&now, &start, sizeof now), 0);
}

TEST_F(ActuatorLinks, RandomConfigurationRequestsChangeOnlyWhatTheyAreAcknowledgedForToWhatTheChecksAccept) {
    std::mt19937 rng(22);
    const auto serial_form = [](const vorn_mc_conf_t& conf) {
        bytes_t out(conf_size);
        reflexio::to_bytes(std::span<std::byte>(out), conf);
        return out;
    };
    vorn_mc_conf_t previous = live();
    int changes = 0, refusals = 0;
    for (int i = 0; i < 3000; ++i) {
        bytes_t packet = random_packet(rng);
        const std::vector<uint8_t> ids = {0, 5, 13, 13, 13, 236, 246, 249, 251, 253, 253};
        packet[0] = std::byte{ids[rng() % ids.size()]};
        if (packet[0] == std::byte{0} && packet.size() == 3 && rng() % 2) packet[1] = std::byte{previous.can_bus_id};
        device.clear_sent_usb_payloads();
        device.send_to_vorn_USB(packet, true);
        device.send_to_vorn_USB(bytes_t{std::byte{14}}, true);
        bytes_t pulled;
        std::vector<bytes_t> replies;
        while (device.num_sent_usb_payloads() != 0) {
            bytes_t reply = device.pop_sent_usb_payloads();
            if (reply[0] == std::byte{14}) pulled = reply;
            if (reply[0] == packet[0]) replies.push_back(reply);
        }
        drain_output();
        ASSERT_EQ(pulled.size(), 1 + conf_size) << i;
        vorn_mc_conf_t next = previous;
        reflexio::from_bytes(std::span<const std::byte>(pulled).subspan(1), next);
        if (serial_form(next) == serial_form(previous)) continue;

        const uint8_t id = std::to_integer<uint8_t>(packet[0]);
        const size_t body = packet.size() - 1;
        const bool acknowledged = std::any_of(replies.begin(), replies.end(), [&](const bytes_t& r) {
            if (id == 0) return r.size() == 2 && r[1] != std::byte{previous.can_bus_id};
            // Calibration data is applied and stored before the encoder checks
            // it: a refusal by the encoder is answered 1 and the data stays.
            if (id == 249) return r.size() == 2;
            return r.size() >= 2 && r[1] == std::byte{0};
        });
        // Requests without a reply: a bit rate, and gains or a current limit
        // without the acknowledgement byte.
        const auto no_ack_after = [&](size_t value_bytes) {
            return body >= value_bytes && (body == value_bytes || packet[1 + value_bytes] != std::byte{1});
        };
        const bool silent = (id == 5 && body == 1) || (id == 236 && no_ack_after(12)) || (id == 246 && no_ack_after(4));
        EXPECT_TRUE(acknowledged || silent) << i << " " << testing::PrintToString(packet);
        EXPECT_EQ(vorn::configuration_error(next, previous), "") << i;
        ++changes;
        previous = next;
    }
    // Both outcomes occurred.
    EXPECT_GT(changes, 100);
    device.on_device(
        [&](vorn_mc_t& mc) { refusals = static_cast<int>(mc.commandsHandler().malformed_packet_count()); });
    EXPECT_GT(refusals, 100);
    EXPECT_EQ(device.num_reboots(), 0u);
    EXPECT_TRUE(answers_version(USB));
}

}  // namespace

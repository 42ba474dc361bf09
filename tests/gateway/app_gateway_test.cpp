// The gateway firmware packet by packet: host packets handed to it directly
// with a recording reply path, CAN packets through its CAN adapter, and what
// it then sent on the bus (decoded from the bus history) and on USB.
#include "gateway_harness.hpp"

#include "comm/bootlink.hpp"
#include "gateway/app_gateway.hpp"
#include "gateway/board.hpp"
#include "mc/build_info.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using gateway::appGateway;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The float follows the packet number with its lowest byte first: 0, 0, 0, 0x3F is 0x3F000000,
// which is 0.5.
const bytes_t set_duty_half = bytes_of({231, 0, 0, 0, 0x3F});  // SetDutyCycle 0.5

// Shell commands and shell replies share this form: byte 21 followed by the characters, with no
// closing zero added.
bytes_t text_packet(std::string_view text) { return concat(bytes_of({21}), bytes_of(text)); }

// A name travels as exactly 32 bytes, filled up with zeros. A name of 32 characters therefore has
// no closing zero, and a longer one would be cut.
bytes_t name_bytes(std::string_view name) {
    bytes_t out = bytes_of(name);
    out.resize(32);
    return out;
}

std::vector<std::string> split(const std::string& text, char separator) {
    // Starting with one empty part means that n separators give n + 1 fields, including empty ones
    // at the ends.
    std::vector<std::string> parts(1);
    for (const char c : text) {
        if (c == separator)
            parts.emplace_back();
        else
            parts.back().push_back(c);
    }
    return parts;
}

std::string uid_hex(const mock::mcu_identity_t& identity) {
    std::string out;
    // Room for two hex digits and the closing zero that snprintf writes.
    char digits[3];
    for (const uint8_t b : identity.uid) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        out += digits;
    }
    return out;
}

// A gateway through its start-up, with a recorder on its bus.
class GatewayTest : public ::testing::Test {
protected:
    explicit GatewayTest(std::optional<gw_configuration> configuration = {}) : gw("gw", configuration) {}

    void SetUp() override { start(); }

    // The recorder can be attached once the gateway has booted. What start-up left on the bus and
    // on USB is then discarded, so a test sees its own traffic alone.
    void start() {
        gw.boot();
        recorder.emplace(*gw.get_can_bus());
        recorder->take();
        gw.take_usb();
    }

    // One host packet, handed to the gateway directly; its replies.
    std::vector<bytes_t> from_host(const bytes_t& packet) {
        // Replies go to the recording sender passed here, not to USB. Taking them afterwards
        // empties it, so a call returns the replies to its own packet.
        gw.on_device([&] { appGateway->process_packet(packet, &host); });
        return host.take();
    }
    // One packet of CAN node `node` (to the gateway's node 1 unless told),
    // through the gateway's CAN adapter; what the gateway then wrote to USB.
    std::vector<bytes_t> from_can(uint8_t node, const bytes_t& packet, bool new_style = false, uint8_t to = 1) {
        // The packet is split into CAN frames first and the frames are fed in order, so the
        // adapter has to reassemble long packets itself; new_style picks the second of the two
        // frame styles.
        const auto frames = can_frames(node, to, packet, new_style);
        gw.on_device([&] {
            for (const auto& frame : frames)
                appGateway->can_adapter().process_frame(frame);
        });
        return gw.take_usb();
    }
    std::vector<can_packet_t> on_can() { return recorder->take(); }

    template <class F>
    auto read(F f) {
        // The optional carries the result out of the callable and spares the type a default
        // constructor. f must return a value, not a reference, since an optional cannot hold one.
        std::optional<decltype(f())> value;
        gw.on_device([&] { value.emplace(f()); });
        return *value;
    }
    gw_configuration configuration() {
        return read([] { return appGateway->configuration(); });
    }
    uint8_t node_id() {
        return read([] { return appGateway->can_adapter().get_node_id(); });
    }
    CAN_Baudrate bit_rate() {
        return read([] { return appGateway->can_adapter().get_baudrate(); });
    }
    // The result is -1 as long as no node has been selected.
    int32_t selected() {
        return read([] { return appGateway->selected_actuator(); });
    }
    // A reboot asked over USB; returns once the gateway has started again.
    void reboot() {
        // The count is read before the request goes out, so the wait ends at a restart caused by
        // this packet. Traffic from the restart is discarded afterwards, as in start().
        const size_t before = gw.num_reboots();
        gw.send_to_vorn_USB(bytes_of({239}), false);
        gw.wait_num_reboots(before + 1);
        recorder->take();
        gw.take_usb();
    }

    // The recorder refers to the bus obtained from gw, so gw has to be declared first: members are
    // destroyed in reverse order, and the recorder then goes before the gateway.
    GatewayHarness gw;
    RecordingSender host;
    std::optional<CanRecorder> recorder;
};

// Describes a packet sent by node 1, the gateway's id without a stored configuration; a test that
// changes the id has to write the sender itself.
can_packet_t to_node(uint8_t node, const bytes_t& packet) { return {1, node, packet}; }

// --- routing ---------------------------------------------------------------------------------

TEST(GatewayRouting, HostPacketsReachTheNodesTheyName) {
    struct Case {
        const char* name;
        std::vector<bytes_t> packets;
        std::vector<can_packet_t> sent;
    };
    // A wrap loses its two header bytes on the way: {34, 3, 14} leaves as {14} for node 3. For
    // packets 0 and 238 the length decides: with three bytes, byte 1 names the node and the packet
    // is passed on whole, while shorter ones are broadcast. GetVersion instead drops the node
    // byte, so {230, 6} leaves as {230}.
    const Case cases[] = {
        {"a wrapped packet goes to its node", {bytes_of({34, 3, 14})}, {to_node(3, bytes_of({14}))}},
        {"a wrap to 255 broadcasts", {bytes_of({34, 255, 14, 1})}, {to_node(255, bytes_of({14, 1}))}},
        {"[34, node] alone only selects the node", {bytes_of({34, 5}), set_duty_half}, {to_node(5, set_duty_half)}},
        {"an unhandled packet without a selected node goes nowhere", {set_duty_half}, {}},
        {"a selection of an invalid id forwards nothing", {bytes_of({34, 0}), set_duty_half}, {}},
        {"ScanBus broadcasts", {bytes_of({0})}, {to_node(255, bytes_of({0}))}},
        {"ScanBus of three bytes goes to the node in byte 1", {bytes_of({0, 4, 9})}, {to_node(4, bytes_of({0, 4, 9}))}},
        {"ScanBus of two bytes broadcasts", {bytes_of({0, 4})}, {to_node(255, bytes_of({0, 4}))}},
        {"HeartbeatPulse broadcasts", {bytes_of({238})}, {to_node(255, bytes_of({238}))}},
        {"HeartbeatPulse of three bytes goes to its node",
         {bytes_of({238, 2, 0})},
         {to_node(2, bytes_of({238, 2, 0}))}},
        {"GetVersion with a node asks that node", {bytes_of({230, 6})}, {to_node(6, bytes_of({230}))}},
        {"JumpToBootloader without a mode does nothing", {bytes_of({1}), bytes_of({1, 3})}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A selected node is remembered between packets, so each row gets a fresh gateway;
        // otherwise a row expecting no forwarding could inherit a selection.
        GatewayHarness gw;
        gw.boot();
        CanRecorder recorder(*gw.get_can_bus());
        recorder.take();
        RecordingSender host;
        for (const bytes_t& packet : c.packets)
            gw.on_device([&] { appGateway->process_packet(packet, &host); });
        EXPECT_EQ(recorder.take(), c.sent);
        EXPECT_THAT(host.take(), IsEmpty());
        EXPECT_THAT(gw.take_usb(), IsEmpty());
    }
}

// The wrap works in both directions: a reply from node 3 reaches USB with 34 and 3 in front, so
// the host can tell which node answered. The sender's id is used, even when the packet was
// addressed to 255.
TEST_F(GatewayTest, ActuatorPacketsComeBackWrappedWithTheirNode) {
    EXPECT_THAT(from_host(bytes_of({34, 3, 14})), IsEmpty());
    EXPECT_THAT(on_can(), ElementsAre(to_node(3, bytes_of({14}))));
    EXPECT_THAT(from_can(3, bytes_of({14, 1, 2})), ElementsAre(bytes_of({34, 3, 14, 1, 2})));
    // A multi-frame packet in either style, and one for every node.
    const bytes_t version = concat(bytes_of({230}), bytes_of("vorn_mc-2023.3.0-h725-vorn.v0.6_B_A1|GCC10.2.1-02"));
    EXPECT_THAT(from_can(4, version), ElementsAre(concat(bytes_of({34, 4}), version)));
    EXPECT_THAT(from_can(5, version, true, 255), ElementsAre(concat(bytes_of({34, 5}), version)));
    // Nothing went back to CAN.
    EXPECT_THAT(on_can(), IsEmpty());
}

// A scan reply already carries its node in byte 1, so it goes to USB without a wrap. It selects
// its node when no usable one is selected, which is why the reply from node 8 leaves 7 in place.
TEST_F(GatewayTest, TheFirstScanReplySelectsItsNodeAndPassesUnwrapped) {
    EXPECT_EQ(selected(), -1);
    EXPECT_THAT(from_can(7, bytes_of({0, 7})), ElementsAre(bytes_of({0, 7})));
    EXPECT_EQ(selected(), 7);
    EXPECT_THAT(from_can(8, bytes_of({0, 8})), ElementsAre(bytes_of({0, 8})));
    EXPECT_EQ(selected(), 7);
    from_host(set_duty_half);
    EXPECT_THAT(on_can(), ElementsAre(to_node(7, set_duty_half)));
    // An explicit selection replaces it, whatever its value.
    from_host(bytes_of({34, 200}));
    EXPECT_EQ(selected(), 200);
    EXPECT_THAT(from_can(9, bytes_of({0, 9})), ElementsAre(bytes_of({0, 9})));
    // 200 was recorded as the selection but lies outside the node ids 1 to 127, so it does not
    // keep a scan reply from selecting its own node.
    EXPECT_EQ(selected(), 9);
}

TEST_F(GatewayTest, CanPacketsThatCannotBePassedOnAreDroppedAndCounted) {
    // A ScanBus reply must name its node.
    EXPECT_THAT(from_can(7, bytes_of({0})), IsEmpty());
    EXPECT_EQ(selected(), -1);
    // 510 bytes are the most that fit the wrapped form.
    bytes_t longest(510, std::byte{0x5A});
    longest[0] = std::byte{14};
    const auto wrapped = from_can(3, longest, true);
    ASSERT_EQ(wrapped.size(), 1u);
    EXPECT_EQ(wrapped[0], concat(bytes_of({34, 3}), longest));
    longest.push_back(std::byte{1});
    EXPECT_THAT(from_can(3, longest, true), IsEmpty());
    // The two drops are the scan reply without a node and the 511-byte packet; the 510-byte packet
    // is not counted.
    EXPECT_EQ(read([] { return appGateway->dropped_can_packet_count(); }), 2u);
    // The gateway goes on.
    EXPECT_THAT(from_can(3, bytes_of({14, 1})), ElementsAre(bytes_of({34, 3, 14, 1})));
}

// --- version ---------------------------------------------------------------------------------

TEST_F(GatewayTest, TheVersionTextHasTheLabelTheBuildStampsTheNameAndTheUniqueId) {
    const auto replies = from_host(bytes_of({230}));
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0][0], std::byte{230});
    const std::string text = text_of(replies[0]);
    // The label contains a separator itself, so it fills the first two of the six fields and is
    // joined again for the comparison.
    const auto fields = split(text, '|');
    ASSERT_EQ(fields.size(), 6u) << text;
    EXPECT_EQ(fields[0] + "|" + fields[1], "vorn_gateway-2023.3.0-g474-gwb.v1_A|GCC10.2.1-02");
    EXPECT_EQ(fields[2], version::compilation_timestamp());
    EXPECT_EQ(fields[3], version::git_rev());
    const std::string uid = uid_hex(gw.identity());
    // Twenty-four digits stand for a unique id of twelve bytes. It appears twice in the text:
    // inside the generated name and alone at the end.
    ASSERT_EQ(uid.size(), 24u);
    EXPECT_EQ(fields[4], "vorn_gw-" + uid);
    EXPECT_EQ(fields[5], uid);
    // A configured name replaces the generated one.
    from_host(concat(bytes_of({253, 0, 0}), name_bytes("bridge")));
    EXPECT_EQ(split(text_of(from_host(bytes_of({230}))[0]), '|')[4], "bridge");
    // A name that fills its 32 bytes has no closing zero, so the gateway must stop at the field's
    // length and not run on into the next member.
    from_host(concat(bytes_of({253, 0, 0}), name_bytes("0123456789abcdef0123456789abcdef")));
    EXPECT_EQ(split(text_of(from_host(bytes_of({230}))[0]), '|')[4], "0123456789abcdef0123456789abcdef");
    EXPECT_THAT(on_can(), IsEmpty());
}

// --- parameters and bit rate -------------------------------------------------------------------

TEST_F(GatewayTest, ParametersAreReadFromTheLiveConfiguration) {
    struct Case {
        bytes_t request;
        std::vector<bytes_t> replies;
    };
    // The third byte picks the parameter: 0 is the name, 1 the node id and 2 the bit rate, and the
    // reply is 252 followed by the value. The unset name comes back as 32 zero bytes. An unknown
    // index or a request cut short gets no reply.
    const Case cases[] = {
        {bytes_of({252, 1, 1}), {bytes_of({252, 1})}},
        {bytes_of({252, 0, 2}), {bytes_of({252, 3})}},
        {bytes_of({252, 1, 0}), {concat(bytes_of({252}), bytes_t(32))}},
        {bytes_of({252, 1, 3}), {}},
        {bytes_of({252, 1, 200}), {}},
        {bytes_of({252, 1}), {}},
        {bytes_of({252}), {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(from_host(c.request), c.replies) << ::testing::PrintToString(c.request);
    }
}

// In packet 253, byte 1 tells whether the value is also stored, byte 2 is the parameter index and
// the value follows. With 0 the node id changes at once, even as the sender on the bus, but is
// back at 1 after a reboot; with 1 it survives.
TEST_F(GatewayTest, APushedNodeIdIsLiveAtOnceAndLostAtARebootUnlessStored) {
    EXPECT_THAT(from_host(bytes_of({253, 0, 1, 9})), ElementsAre(bytes_of({253, 0})));
    EXPECT_THAT(from_host(bytes_of({252, 0, 1})), ElementsAre(bytes_of({252, 9})));
    EXPECT_EQ(node_id(), 9);
    from_host(bytes_of({34, 3, 14}));
    EXPECT_THAT(on_can(), ElementsAre(can_packet_t{9, 3, bytes_of({14})}));
    reboot();
    EXPECT_THAT(from_host(bytes_of({252, 0, 1})), ElementsAre(bytes_of({252, 1})));
    EXPECT_EQ(node_id(), 1);

    EXPECT_THAT(from_host(bytes_of({253, 1, 1, 12})), ElementsAre(bytes_of({253, 0})));
    reboot();
    EXPECT_THAT(from_host(bytes_of({252, 0, 1})), ElementsAre(bytes_of({252, 12})));
    EXPECT_EQ(node_id(), 12);
}

TEST_F(GatewayTest, AStoredBitRateIsReadBackAndUsedAfterAReboot) {
    EXPECT_THAT(from_host(bytes_of({253, 1, 2, 1})), ElementsAre(bytes_of({253, 0})));
    // A bare packet 5 reports the configured rate as four bytes, lowest first. It answers 1 here
    // although the adapter still runs at 1M, so the reply is no proof of the rate in use.
    EXPECT_THAT(from_host(bytes_of({5})), ElementsAre(bytes_of({5, 1, 0, 0, 0})));
    // Pushed, not applied: the adapter keeps its rate until the next start.
    EXPECT_EQ(bit_rate(), CAN_Baudrate::_1M);
    reboot();
    EXPECT_THAT(from_host(bytes_of({5})), ElementsAre(bytes_of({5, 1, 0, 0, 0})));
    EXPECT_EQ(bit_rate(), CAN_Baudrate::_250K);
    // With three bytes the packet is still a read; the two-byte form, such as {5, 2}, is the one
    // that changes the rate.
    EXPECT_THAT(from_host(bytes_of({5, 0, 0})), ElementsAre(bytes_of({5, 1, 0, 0, 0})));
}

// Reading the rate must not reload the stored configuration over the live one: the pushed name and
// node id would then be lost, although neither was stored.
TEST_F(GatewayTest, ReadingTheBitRateLeavesPushedValuesLive) {
    from_host(concat(bytes_of({253, 0, 0}), name_bytes("pushed")));
    from_host(bytes_of({253, 0, 1, 9}));
    EXPECT_THAT(from_host(bytes_of({5})), ElementsAre(bytes_of({5, 3, 0, 0, 0})));
    const gw_configuration live = configuration();
    EXPECT_EQ(std::string(live.name.data()), "pushed");
    EXPECT_EQ(live.can_bus_id, 9);
    EXPECT_EQ(node_id(), 9);
}

// Nodes on a CAN bus must share one bit rate, so the change has to be announced before the gateway
// switches its own adapter; sent afterwards, it would not reach nodes still on the old rate.
TEST_F(GatewayTest, ABitRateChangeIsBroadcastThenAppliedAndStored) {
    // The stored and the live name differ on purpose of the check after the reboot: if the rate
    // change saved the whole live configuration, the name would come back as "pushed".
    from_host(concat(bytes_of({253, 1, 0}), name_bytes("stored")));
    from_host(concat(bytes_of({253, 0, 0}), name_bytes("pushed")));
    const auto before = gw.simulated_time();
    EXPECT_THAT(from_host(bytes_of({5, 2})), ElementsAre(bytes_of({5, 0})));
    EXPECT_GE(gw.simulated_time() - before, 8ms);
    EXPECT_THAT(on_can(), ElementsAre(to_node(255, bytes_of({5, 2}))));
    EXPECT_EQ(bit_rate(), CAN_Baudrate::_500K);
    // Changing the rate must leave the adapter attached to the bus, or the gateway would fall
    // silent after the switch.
    EXPECT_TRUE(read([&] { return gw.get_can_bus()->is_connected(appGateway->can_adapter()); }));
    EXPECT_THAT(from_host(bytes_of({5})), ElementsAre(bytes_of({5, 2, 0, 0, 0})));
    EXPECT_EQ(std::string(configuration().name.data()), "pushed");
    // Only the rate joined the stored configuration.
    reboot();
    EXPECT_EQ(bit_rate(), CAN_Baudrate::_500K);
    EXPECT_EQ(std::string(configuration().name.data()), "stored");
}

// Node ids run from 1 to 127 and rates from 0 to 7. Values next to the limits, such as 0, 128 and
// 8, are refused with status 1, whether they are pushed, stored or sent as packet 5.
TEST_F(GatewayTest, NodeIdsAndBitRatesOutsideTheirRangesAreRefused) {
    struct Case {
        bytes_t request;
        bytes_t reply;
    };
    const Case cases[] = {
        {bytes_of({253, 0, 1, 0}), bytes_of({253, 1})},   {bytes_of({253, 1, 1, 128}), bytes_of({253, 1})},
        {bytes_of({253, 0, 1, 255}), bytes_of({253, 1})}, {bytes_of({253, 1, 2, 8}), bytes_of({253, 1})},
        {bytes_of({253, 0, 2, 200}), bytes_of({253, 1})}, {bytes_of({5, 8}), bytes_of({5, 1})},
        {bytes_of({5, 255}), bytes_of({5, 1})},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(from_host(c.request), ElementsAre(c.reply)) << ::testing::PrintToString(c.request);
    }
    const gw_configuration live = configuration();
    EXPECT_EQ(live.can_bus_id, 1);
    EXPECT_EQ(live.can_baudrate, CAN_Baudrate::_1M);
    EXPECT_EQ(node_id(), 1);
    EXPECT_EQ(bit_rate(), CAN_Baudrate::_1M);
    EXPECT_THAT(on_can(), IsEmpty());
    reboot();
    // Some refused requests had the store byte set, so the reboot shows that nothing of them
    // reached the stored configuration.
    EXPECT_EQ(configuration().can_bus_id, 1);
    // The ends of the ranges are taken.
    EXPECT_THAT(from_host(bytes_of({253, 0, 1, 127})), ElementsAre(bytes_of({253, 0})));
    EXPECT_THAT(from_host(bytes_of({253, 0, 2, 7})), ElementsAre(bytes_of({253, 0})));
    EXPECT_EQ(node_id(), 127);
}

class ConfiguredGatewayTest : public GatewayTest {
protected:
    // The function is static because it supplies an argument for the base class constructor, which
    // runs before this object is complete.
    static gw_configuration stored() {
        // The braces zero the structure, so the six copied characters are followed by zeros and
        // the name ends properly.
        gw_configuration conf{};
        std::memcpy(conf.name.data(), "bridge", 6);
        conf.can_bus_id = 5;
        conf.can_baudrate = CAN_Baudrate::_500K;
        return conf;
    }
    ConfiguredGatewayTest() : GatewayTest(stored()) {}
};

// The stored name, id and rate must be in force right after start-up, both in the replies and in
// the CAN adapter itself, without a push from the host.
TEST_F(ConfiguredGatewayTest, StartsWithItsStoredConfiguration) {
    EXPECT_THAT(from_host(bytes_of({252, 0, 1})), ElementsAre(bytes_of({252, 5})));
    EXPECT_THAT(from_host(bytes_of({5})), ElementsAre(bytes_of({5, 2, 0, 0, 0})));
    EXPECT_EQ(node_id(), 5);
    EXPECT_EQ(bit_rate(), CAN_Baudrate::_500K);
    EXPECT_EQ(split(text_of(from_host(bytes_of({230}))[0]), '|')[4], "bridge");
}

// --- malformed host packets --------------------------------------------------------------------

TEST_F(GatewayTest, MalformedHostPacketsAreDroppedAndAnsweredWhereTheyHaveAReply) {
    struct Case {
        const char* name;
        bytes_t request;
        std::vector<bytes_t> replies;
    };
    // A chunk needs its eight header bytes and as many data bytes as the last of them says; the
    // second row announces 5 and brings 2. A short name is refused, not padded, so a host has to
    // send the full 32 bytes.
    const Case cases[] = {
        {"a chunk without its header", bytes_of({3, 0, 0, 1}), {bytes_of({3, 1})}},
        {"a chunk shorter than its count", bytes_of({3, 0, 0, 0, 0, 0, 0, 5, 1, 2}), {bytes_of({3, 1})}},
        {"a wrap without its node", bytes_of({34}), {}},
        {"a push without its value", bytes_of({253, 1, 0}), {bytes_of({253, 1})}},
        {"a name cut short", bytes_of({253, 1, 0, 'x'}), {bytes_of({253, 1})}},
        {"a node id without its value", bytes_of({253, 0, 1}), {bytes_of({253, 1})}},
        {"a push without its index", bytes_of({253, 1}), {}},
        {"a push of an unknown index", bytes_of({253, 1, 3, 1}), {}},
    };
    uint64_t malformed = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(from_host(c.request), c.replies) << c.name;
        malformed = read([] { return appGateway->malformed_packet_count(); });
    }
    // The counter runs on over the rows, so its last reading is the total. Eight packets give six:
    // not every ignored packet counts as malformed.
    EXPECT_EQ(malformed, 6u);
    const gw_configuration live = configuration();
    EXPECT_EQ(live.name, vorn_name_t{});
    EXPECT_EQ(live.can_bus_id, 1);
    EXPECT_THAT(on_can(), IsEmpty());
    // Still answering.
    EXPECT_THAT(from_host(bytes_of({252, 0, 1})), ElementsAre(bytes_of({252, 1})));
    EXPECT_EQ(gw.num_reboots(), 0u);
}

// --- firmware download -------------------------------------------------------------------------

TEST_F(GatewayTest, FirmwareChunksLandInTheDownloadZone) {
    const bytes_t data = bytes_of({1, 2, 3, 4});
    const uint32_t crc = bootlink::crc32(data);
    // A chunk is the packet number 3, two position bytes, the CRC of the data in four bytes, a
    // count byte and then the data. With position bytes 2 and 0 the data lands at byte 256 of
    // flash sector 2.
    bytes_t chunk = bytes_of({3, 2, 0});
    // Appends the CRC with its lowest byte first.
    for (int i = 0; i < 4; ++i)
        chunk.push_back(static_cast<std::byte>(crc >> (8 * i)));
    chunk.push_back(std::byte{4});
    chunk = concat(chunk, data);
    EXPECT_THAT(from_host(bytes_of({2})), ElementsAre(bytes_of({2, 0, 0, 0, 0})));
    EXPECT_THAT(from_host(chunk), ElementsAre(bytes_of({3, 2, 0, 0, 0})));
    // The last data byte changes while the CRC stays, so the chunk no longer matches. The flash
    // check after it expects the first data, which shows that a refused chunk is not written.
    chunk.back() = std::byte{5};
    EXPECT_THAT(from_host(chunk), ElementsAre(bytes_of({3, 0xFC, 0xFF, 0xFF, 0xFF})));  // -4: CRC mismatch
    EXPECT_EQ(bytes_t(gw.flash_sector(2).begin() + 256, gw.flash_sector(2).begin() + 260), data);
    // Nothing valid to install.
    EXPECT_THAT(from_host(bytes_of({4, 1})), ElementsAre(bytes_of({4, 1})));
    // An erase empties the zone again.
    EXPECT_THAT(from_host(bytes_of({2})), ElementsAre(bytes_of({2, 0, 0, 0, 0})));
    // Erased flash reads as 0xFF, so this byte shows that the earlier chunk is gone.
    EXPECT_EQ(gw.flash_sector(2)[256], std::byte{0xFF});
    EXPECT_EQ(gw.num_reboots(), 0u);
}

// --- text shell --------------------------------------------------------------------------------

std::vector<bytes_t> texts(std::initializer_list<std::string_view> lines) {
    std::vector<bytes_t> out;
    for (const std::string_view line : lines)
        out.push_back(text_packet(line));
    return out;
}

TEST_F(GatewayTest, TheShellAnswersItsCommandsOneLinePerReply) {
    struct Case {
        std::string_view command;
        std::vector<bytes_t> replies;
    };
    const std::string invalid = "bogus: invalid command.\nType help for a command list\n";
    // The rows run in order on one gateway, and the settings carry over: new_style_can_packet
    // reads 1 after it was set, and main_power stays off while auxiliary power is switched on. An
    // argument that is no number, such as x, counts as 0. The sv suffix keeps the zero byte in the
    // text, where a plain literal would end.
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"\0"sv, {}},  // the host's closing zero byte is no word
        {"   \0"sv, {}},
        {"echo first second", texts({"first"})},
        {"echo", texts({"choe\n"})},
        {"echo\0"sv, texts({"choe\n"})},
        {"  echo   spaced  ", texts({"spaced"})},
        {"comm", texts({"CAN rx_frame_drop_count:       0", "CAN rx_invalid_crc_count:      0",
                        "CAN rx_multi_frame_drop_count: 0"})},
        {"ram_profile", texts({"core free memory : 0 bytes\nheap fragments   : 0\nheap free total  : 0 bytes\n"})},
        {"new_style_can_packet", texts({"has new can packet style: 0"})},
        {"new_style_can_packet 1", texts({"set new can packet style to 1"})},
        {"new_style_can_packet", texts({"has new can packet style: 1"})},
        {"new_style_can_packet x", texts({"set new can packet style to 0"})},
        {"main_power 1", texts({"main power is activated"})},
        {"main_power", texts({"main power is activated"})},
        {"main_power 0", texts({"main power is NOT activated"})},
        {"auxiliary_power 1", texts({"auxiliary power is activated"})},
        {"auxiliary_power", texts({"auxiliary power is activated"})},
        {"main_power", texts({"main power is NOT activated"})},
        {"bogus", texts({invalid})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(from_host(text_packet(c.command)), c.replies) << c.command;
    }
    const auto help = from_host(text_packet("help"));
    ASSERT_EQ(help.size(), 16u);
    EXPECT_EQ(help.front(), text_packet("Valid commands are:"));
    EXPECT_EQ(help[4], text_packet("  Print choe here to see if the reply works"));
    EXPECT_EQ(help.back(), text_packet("  Else enable or disable main power supply"));
    // Auxiliary power is still on from its row above; this reads the state itself instead of
    // trusting the reply text.
    EXPECT_TRUE(read([] { return gateway::get_auxiliary_power(); }));
    // Nothing was selected: an unknown command went nowhere else.
    EXPECT_THAT(on_can(), IsEmpty());
}

// The gateway cannot tell a typing error from a command meant for the node, so it does both: it
// answers that the command is invalid and forwards the text packet unchanged to the selected node.
TEST_F(GatewayTest, AnUnknownCommandAlsoGoesToTheSelectedNode) {
    from_host(bytes_of({34, 2}));
    EXPECT_THAT(from_host(text_packet("bogus 1")),
                ElementsAre(text_packet("bogus: invalid command.\nType help for a command list\n")));
    EXPECT_THAT(on_can(), ElementsAre(to_node(2, text_packet("bogus 1"))));
    // Its own commands stay with the gateway, and so does a command with no word.
    from_host(text_packet("echo x"));
    EXPECT_THAT(from_host(text_packet("  \0"sv)), IsEmpty());
    EXPECT_THAT(on_can(), IsEmpty());
}

TEST_F(GatewayTest, TheThreadListShowsEveryFirmwareThread) {
    const auto lines = from_host(text_packet("cpu_profile"));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], text_packet(" address    stack prio refs     state               name     time"));
    EXPECT_EQ(lines[1], text_packet(std::string(65, '-')));
    EXPECT_EQ(lines.back(), text_packet(""));
    std::string listing;
    // Skips the heading, the rule and the closing empty line. Writing i + 1 < size avoids
    // subtracting from an unsigned size. The rows are joined into one text so that the checks do
    // not depend on the order of the threads.
    for (size_t i = 2; i + 1 < lines.size(); ++i)
        listing += text_of(lines[i]) + "\n";
    for (const char* name : {"usb::read", "usb::process", "can::process", "comm_reset_thread"})
        EXPECT_THAT(listing, HasSubstr(name));
    EXPECT_THAT(listing, HasSubstr(" 128    0   WTSTART"));
}

// --- log lines -----------------------------------------------------------------------------------

TEST_F(GatewayTest, LogLinesNameTheDeviceThePacketsAndTheTime) {
    gw.set_verbose(1);
    ::testing::internal::CaptureStdout();
    // The logged size is that of the inner packet: {34, 3, 14, 0} has four bytes, but the two
    // after the wrap header give 2 B.
    from_host(bytes_of({34, 3, 14, 0}));
    from_can(3, bytes_of({14, 1}));
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Logging is switched off again before the checks; the expected texts stop at the @ because
    // the time after it is not fixed here.
    gw.set_verbose(0);
    EXPECT_THAT(out, HasSubstr("gw [GW]receives (serial) GatewayWrap 3 GetVornConf 2 B @"));
    EXPECT_THAT(out, HasSubstr("gw [GW]send_to_CAN 3 GetVornConf 2 B @"));
    EXPECT_THAT(out, HasSubstr("gw [GW]receives (CAN) GetVornConf 2 B @"));
}

}  // namespace
}  // namespace vorn::testing

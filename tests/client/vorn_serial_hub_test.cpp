// The serial hub: wrapping and reply identifiers, routing, the client registry, connect, the
// bus scan and its id collisions, moves of an actuator, the gateway's parameters, heartbeat,
// polling and their guards.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "comm/support/eventually.hpp"
#include "hub_fixture.hpp"
#include "tests/support/helpers.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vorn;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vorn::testing::bytes;
using vorn::testing::bytes_t;
using vorn::testing::eventually;
using vorn::testing::hex;
using vorn::testing::ids_of;
using vorn::testing::message_of;
using vorn::testing::to_hex;

// --- reply identifiers and wrapping ------------------------------------------------------------

TEST(HubReplyIdentifier, WrappedPacketsNameTheirSourceAndLoseTheWrap) {
    // No port name and no connect: the checks below only parse bytes and look up names, so they
    // need no link.
    VornSerialHub hub;
    struct row_t {
        std::string packet;
        int id;
        std::string consumed;
    };
    // The expected id is source * 256 + packet id for a wrapped packet, and the plain packet id
    // otherwise. In the first row hex 22 (34) marks the wrap, 05 is the source and 0E is 14, so
    // the id is 5 * 256 + 14 = 1294 and two bytes are dropped from the view. The last two rows are
    // too short to hold a wrap, so nothing is dropped.
    const std::vector<row_t> rows{
        {"22 05 0E 01 02", 5 * 256 + 14, "0E 01 02"},
        {"22 07 EB", 7 * 256 + 235, "EB"},
        {"0E 01", 14, "0E 01"},
        {"00 04", 0, "00 04"},
        {"22", 34, "22"},  // no source and id bytes: an unwrapped id 34
        {"22 05", 34, "22 05"},
    };
    for (const auto& row : rows) {
        const bytes_t packet = hex(row.packet);
        // The hub gets the span by reference and moves its start past the wrap. The bytes stay in
        // packet, which has to outlive the view, hence the named variable instead of a temporary.
        std::span<const std::byte> view(packet);
        EXPECT_EQ(hub.to_reply_identifier(view, true), row.id) << row.packet;
        EXPECT_EQ(to_hex(view), row.consumed) << row.packet;
    }
    // With no first byte there is no id to return, so an empty view throws rather than giving 0,
    // which is a real packet id in the rows above.
    std::span<const std::byte> empty;
    EXPECT_THROW(hub.to_reply_identifier(empty, false), app_utils::Exception);
    // 235 is the EB of the second row. An id without a name gives a placeholder text instead of an
    // exception.
    EXPECT_EQ(hub.packet_id_to_str(235), "GetState");
    EXPECT_EQ(hub.packet_id_to_str(6), "<INVALID ENUM VALUE>");
}

TEST(HubMessages, MessagesOfMoreThan506BytesAreRefused) {
    VornSerialHub hub;
    // 506 and 507 sit on either side of the limit: the largest size that passes and the smallest
    // that throws.
    EXPECT_NO_THROW(hub.validate_message_pre_send(bytes_t(506)));
    EXPECT_EQ(message_of([&] { hub.validate_message_pre_send(bytes_t(507)); }),
              "message (size: 507) would overflow the rx buffer of size. It must not exceed 506");
}

TEST(HubVersions, ActuatorsOfMajorVersion0AreTooOld) {
    VornSerialHub hub;
    // The second argument picks how a mismatch is reported: with false the call returns false,
    // with true it throws a message naming both the required and the found version.
    EXPECT_TRUE(hub.is_vorn_mc_version_compatible("vorn_mc-1.0.0-h725", true));
    EXPECT_FALSE(hub.is_vorn_mc_version_compatible("vorn_mc-0.9.3-h725", false));
    EXPECT_EQ(message_of([&] { hub.is_vorn_mc_version_compatible("vorn_mc-0.9.3-h725", true); }),
              "Vorn client version requires vornmc >= 1.0.0 - please update from vorn_mc-0.9.3-h725");
}

class HubTest : public vorn::testing::HubFixture {};

// Runs the same request over both kinds of link. The caller's packet and the reply it gets back
// are identical; just the bytes on the wire differ, by the prefix 22 05 for node 5.
TEST_F(HubTest, RequestsForANodeAreWrappedBehindAGatewayAndPlainOnADirectActuator) {
    for (const bool direct : {false, true}) {
        connect({5}, direct);
        const bytes_t reply = hub->send_packet_wait_reply(5, bytes({14, 0, 0}), 500ms);
        EXPECT_EQ(sent_hex(), std::vector<std::string>{direct ? "0E 00 00" : "22 05 0E 00 00"});
        ASSERT_FALSE(reply.empty());
        EXPECT_EQ(reply[0], std::byte{14});  // the wrap is gone
        // One byte for the packet id, then the serialized configuration. A wrap left in place
        // would make the reply two bytes longer.
        EXPECT_EQ(reply.size(), 1u + reflexio::binary_size<vorn_mc_conf_t>());
        // A message buffer starts out holding just the wrap for its node, so it is empty on a
        // direct link. Callers append the packet id and payload behind it.
        EXPECT_EQ(to_hex(hub->make_message_buffer(5)), direct ? "" : "22 05");
        EXPECT_EQ(hub->has_direct_vorn_mc_connection(), direct);
        hub.reset();
    }
}

// --- routing ---------------------------------------------------------------------------------

TEST(HubRouting, UnclaimedPacketsGoToTheClientOfTheirNode) {
    auto hub = std::make_shared<VornSerialHub>();
    // 34, 7 is the wrap for node 7 and 20 the packet id. The two packets end in different bytes, 4
    // and 3, which the clients show as OverCurrent and PowerStage, so each check can tell which
    // packet arrived last.
    const bytes_t fault_of_7 = bytes({34, 7, 20, 5, 4});
    const bytes_t unwrapped_fault = bytes({20, 5, 3});
    EXPECT_FALSE(route_received_packet(*hub, fault_of_7));  // nobody registered
    EXPECT_FALSE(route_received_packet(*hub, unwrapped_fault));

    // on_7 is both the client registered earlier and the one with the lower id, so it counts as
    // the first by either order when the unwrapped packet comes.
    VornClient on_7(hub, 7), on_9(hub, 9);
    EXPECT_TRUE(route_received_packet(*hub, fault_of_7));
    EXPECT_EQ(on_7.get_current_fault(), FaultType::OverCurrent);
    EXPECT_EQ(on_9.get_current_fault(), FaultType::NoFault);
    EXPECT_FALSE(route_received_packet(*hub, bytes({34, 8, 20, 5, 4})));  // no client of 8
    // An unwrapped packet (the gateway's own, or a direct actuator's) goes to the first.
    EXPECT_TRUE(route_received_packet(*hub, unwrapped_fault));
    EXPECT_EQ(on_7.get_current_fault(), FaultType::PowerStage);
}

// --- registry --------------------------------------------------------------------------------

TEST(HubRegistry, OneClientPerIdAndMovesFollowTheClient) {
    auto hub = std::make_shared<VornSerialHub>();
    auto first = std::make_unique<VornClient>(hub, 3);
    // The constructor of the second client throws, and the registration of the first one stays as
    // it was: the moves below still find a client under 3.
    EXPECT_EQ(message_of([&] { VornClient twin(hub, 3); }), "client already registered for 3");
    {
        // A client made without an id registers under 255, and that slot is as exclusive as any
        // other. Leaving the block frees it, which is why the count further down is 2 and not 3.
        VornClient unassigned(hub);
        EXPECT_EQ(message_of([&] { VornClient other(hub); }), "client already registered for 255");
    }
    auto second = std::make_unique<VornClient>(hub, 4);
    EXPECT_EQ(hub->num_registered_clients(), 2u);

    hub->reassign_client_id(9, 10);  // nobody under 9: nothing happens
    EXPECT_TRUE(hub->has_client(3) && hub->has_client(4) && !hub->has_client(10));

    // Onto another client's id: refused, and each client keeps its node and its packets.
    EXPECT_EQ(message_of([&] { hub->reassign_client_id(3, 4); }),
              "cannot move the client of node 3 to node 4 - client already registered for 4");
    EXPECT_EQ(first->get_node_id(), 3);
    EXPECT_EQ(second->get_node_id(), 4);
    EXPECT_EQ(hub->num_registered_clients(), 2u);
    // The refused move must not have touched the routing either: a packet from node 4 still
    // reaches the second client, and the first one sees no fault.
    EXPECT_TRUE(route_received_packet(*hub, bytes({34, 4, 20, 5, 4})));
    EXPECT_EQ(second->get_current_fault(), FaultType::OverCurrent);
    EXPECT_EQ(first->get_current_fault(), FaultType::NoFault);
    hub->reassign_client_id(3, 3);  // onto its own id: nothing changes
    EXPECT_EQ(hub->num_registered_clients(), 2u);
    // Destroying a client takes it out of the registry, so its id is free again without a separate
    // call.
    second.reset();
    EXPECT_TRUE(hub->has_client(3) && !hub->has_client(4));

    first->set_node_id(6);  // the registry follows
    EXPECT_TRUE(hub->has_client(6));
    EXPECT_FALSE(hub->has_client(4));
    first.reset();
    EXPECT_EQ(hub->num_registered_clients(), 0u);
}

// --- connect, scan and ids -----------------------------------------------------------------------

TEST_F(HubTest, ConnectToAGatewayReadsItsIdAndScansTheBus) {
    // The device is set up without connecting, so that the test makes the connect call itself and
    // sees the requests from the very first one.
    make({3, 2});
    ASSERT_TRUE(hub->connect());
    const auto all = device->requests();
    // Checked before indexing, since reading past the end would crash the test. Only the order of
    // the first three requests is pinned; more may follow.
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(to_hex(all[0]), "E6");        // GetVersion
    EXPECT_EQ(to_hex(all[1]), "FC 01 01");  // PullSingleParam of the gateway's CAN id
    EXPECT_EQ(to_hex(all[2]), "00");        // ScanBus
    EXPECT_EQ(hub->get_node_id(), 1);
    // The bus was filled as 3, 2, so this order also shows that the scan result is sorted by id.
    EXPECT_THAT(ids_of(hub->get_scanned_vorn_nodes()), ElementsAre(2, 3));
    EXPECT_EQ(hub->get_gateway_info().version.app_type(), "vorn_gw");

    // A client registered before the disconnect shows the difference in lifetime: the scanned
    // nodes belong to the link and are dropped, registrations belong to their clients and stay.
    VornClient client(hub, 2);
    hub->disconnect(true);
    EXPECT_TRUE(hub->get_scanned_vorn_nodes().empty());
    EXPECT_EQ(hub->num_registered_clients(), 1u);
}

TEST_F(HubTest, ScanSettlesAnActuatorOnTheGatewaysId) {
    struct row_t {
        std::vector<uint8_t> actuators;
        bool auto_mapping;
        std::vector<uint8_t> client_ids;
        std::vector<uint8_t> scanned;  // empty when the scan fails
        std::string error;
    };
    // The gateway sits on id 1. With actuators 3, 1, 2 the one on 1 moves to 4, the lowest id not
    // in use. With a lone actuator on 1 and a client waiting on 2, it moves to 3, because an id
    // held by a client counts as taken even when no actuator answers there. Two actuators on the
    // gateway's id, or duplicates elsewhere such as 5, 5, cannot be told apart and are refused
    // even with auto mapping on.
    const std::vector<row_t> rows{
        {{3, 1, 2}, true, {}, {2, 3, 4}, ""},
        {{3, 1, 2},
         false,
         {},
         {},
         "An actuator has the same CAN ID as the gateway - update manually or use the Auto ID Mapping feature."},
        {{1, 1, 3},
         true,
         {},
         {},
         "2 CAN ID collision detected - 1, 1, 3 remap CAN IDs by unplugging all and adding them back one-by-one."},
        {{5, 5},
         true,
         {},
         {},
         "CAN IDs are not unique - remap CAN IDs by unplugging all actuators with duplicated IDs and adding them back "
         "/ reconfiguring them one-by-one."},
        {{1}, true, {2}, {3}, ""},
        {{}, true, {}, {}, ""},
    };
    for (const auto& row : rows) {
        make({});
        ASSERT_TRUE(hub->connect());  // an empty bus
        // The actuators join after the connect because connecting scans the bus as well. Present
        // earlier, they would be remapped or refused there, before the row's auto mapping setting
        // is applied.
        for (const uint8_t id : row.actuators)
            device->add_actuator(id);
        hub->set_id_auto_mapping(row.auto_mapping);
        std::vector<std::unique_ptr<VornClient>> clients;
        for (const uint8_t id : row.client_ids)
            clients.push_back(std::make_unique<VornClient>(hub, id));
        if (row.error.empty()) {
            EXPECT_EQ(ids_of(hub->scan_vorn_can(false, false)), row.scanned);
            // Asks the device itself, not the hub's list, so that a move recorded by the hub but
            // never carried out on the bus would show. The device's order is not the scan's, hence
            // the sort.
            std::vector<uint8_t> on_bus = device->actuator_ids();
            std::sort(on_bus.begin(), on_bus.end());
            EXPECT_EQ(on_bus, row.scanned);
        } else {
            EXPECT_EQ(message_of([&] { hub->scan_vorn_can(false, false); }), row.error);
        }
        clients.clear();
        hub.reset();
    }
}

TEST_F(HubTest, ScanRefusesShortRepliesAndAFullIdRange) {
    // Every id up to 127 taken: the actuator on the gateway's id has nowhere to go.
    make({});
    ASSERT_TRUE(hub->connect());
    // The gateway holds id 1, so the actuator on 1 has to move, while 2 to 127 are occupied by the
    // others.
    for (int id = 1; id <= 127; ++id)
        device->add_actuator(static_cast<uint8_t>(id));
    EXPECT_EQ(message_of([&] { hub->scan_vorn_can(false, false); }), "no free id found for remapping node id");

    // A ScanBus reply without the id byte ends the scan.
    hub.reset();
    connect({2});
    // The scan blocks while it waits for replies, so it runs on its own thread and this one plays
    // the faulty actuator.
    auto scan = std::async(std::launch::async, [&] { return message_of([&] { hub->scan_vorn_can(false, false); }); });
    // Waits until the scan's request is on the wire, so that the short reply falls into the time
    // when the scan is listening.
    ASSERT_TRUE(eventually([&] { return !sent().empty(); }));
    // The packet holds its id, 0, and nothing else. Once the id is taken off, no byte is left for
    // the node's id, hence the size 0 in the error.
    device->emit(2, bytes({0}));
    EXPECT_EQ(scan.get(), "wrong message size: 0");
}

TEST_F(HubTest, ScanReadsNamesAndVersionsOnRequest) {
    connect({2});
    // Added after the connect, so node 4 can only come from the scan below and not from the one
    // made while connecting.
    device->add_actuator(4);
    const auto nodes = hub->scan_vorn_can(true, true);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[1].id, 4);
    EXPECT_EQ(nodes[1].name, "");
    EXPECT_EQ(nodes[1].version.app_type(), "vorn_mc");
    // Nodes on one bus share its speed, so the scan reports the gateway's own baud rate for them.
    EXPECT_EQ(nodes[1].can_baudrate, hub->get_node_baudrate());
    EXPECT_THAT(sent_hex(), ::testing::Contains("22 04 FC 01 70"));  // the name, from the store
    EXPECT_THAT(sent_hex(), ::testing::Contains("22 04 E6"));
}

// There is no bus behind a direct actuator. The scan returns an empty list without an error and
// leaves the link untouched.
TEST_F(HubTest, ScanOnADirectActuatorSendsNothing) {
    connect({}, true);
    EXPECT_TRUE(hub->scan_vorn_can(false, false).empty());
    EXPECT_TRUE(sent().empty());
}

TEST_F(HubTest, MovingAnActuatorIsRefusedOntoTakenIds) {
    connect({2, 3});
    VornClient client(hub, 5);
    // Three different owners block an id: the gateway on 1, an actuator on 3, and a client on 5
    // although no actuator is there.
    const std::vector<std::pair<uint8_t, std::string>> rows{
        {1, "id 1 is already assigned to the gateway"},
        {3, "id 3 is already assigned"},
        {5, "A client already exists for node id 5"},
    };
    for (const auto& [target, error] : rows)
        EXPECT_EQ(message_of([&] { hub->push_can_id(uint8_t{2}, target); }), error);
    // The refusals come before any traffic, so a rejected move cannot leave the actuator half
    // changed.
    EXPECT_TRUE(sent().empty());
}

TEST_F(HubTest, MovingAnActuatorTakesItsClientAlong) {
    connect({2, 4});
    device->set_legacy_can_id(4, true);
    VornClient on_2(hub, 2), on_4(hub, 4);

    ASSERT_TRUE(hub->push_can_id(uint8_t{2}, uint8_t{7}));
    // Behind the wrap for node 2 come packet id 0, the old id 2 and the new id 7. The request is
    // still addressed to the old id, as the actuator has not moved yet.
    EXPECT_EQ(sent_hex(), std::vector<std::string>{"22 02 00 02 07"});
    EXPECT_EQ(on_2.get_node_id(), 7);

    // An actuator that answers the new style with its old id gets the old style, and its
    // confirmation comes from the new id.
    set_mark();
    ASSERT_TRUE(hub->push_can_id(uint8_t{4}, uint8_t{6}));
    EXPECT_EQ(sent_hex(), (std::vector<std::string>{"22 04 00 04 06", "22 04 FD 01 74 06"}));
    EXPECT_EQ(on_4.get_node_id(), 6);
    // The scanned list started as 2, 4 and reads 7, 6 now: each entry is changed in its place, and
    // the list is not sorted again after a move.
    EXPECT_THAT(ids_of(hub->get_scanned_vorn_nodes()), ElementsAre(7, 6));
    EXPECT_TRUE(hub->has_client(6) && hub->has_client(7) && !hub->has_client(2));
}

TEST_F(HubTest, AnActuatorThatRefusesTheOldStyleStaysWhereItWas) {
    connect({4});
    device->set_legacy_can_id(4, true);
    // Status 1 makes node 4 refuse the old-style push as well, so both ways of moving it fail.
    device->set_status(4, VornPacketID::PushSingleParam, 1);
    VornClient on_4(hub, 4);
    ::testing::internal::CaptureStdout();
    // The result is kept and checked after the capture has ended, because gtest prints failures to
    // stdout too and they would end up in the captured text.
    const bool moved = hub->push_can_id(uint8_t{4}, uint8_t{6});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "    Falling back on old-style of setting can bus id\n");
    EXPECT_FALSE(moved);
    EXPECT_EQ(sent_hex(), (std::vector<std::string>{"22 04 00 04 06", "22 04 FD 01 74 06"}));
    // The client, the scanned list and the registry have to agree on the old id: an update made
    // before the confirmation would leave them pointing at 6, where nobody answers.
    EXPECT_EQ(on_4.get_node_id(), 4);
    EXPECT_THAT(ids_of(hub->get_scanned_vorn_nodes()), ElementsAre(4));
    EXPECT_TRUE(hub->has_client(4) && !hub->has_client(6));
}

// --- the gateway's parameters --------------------------------------------------------------------

TEST_F(HubTest, GatewayParametersGoUnwrapped) {
    connect({2});
    // With a single argument the call sets the gateway's own id; with two it moves an actuator.
    EXPECT_TRUE(hub->push_can_id(uint8_t{9}));
    EXPECT_EQ(hub->get_node_id(), 9);
    EXPECT_EQ(message_of([&] { hub->push_can_id(uint8_t{2}); }), "id 2 is already assigned");

    EXPECT_TRUE(hub->push_name("abc"));
    EXPECT_EQ(hub->pull_name(), "abc");
    EXPECT_EQ(hub->get_gateway_info().name, "abc");
    EXPECT_TRUE(hub->push_can_baudrate(CAN_Baudrate::_500K));
    EXPECT_EQ(hub->pull_can_baudrate(), CAN_Baudrate::_500K);
    EXPECT_EQ(hub->pull_can_id(), 9);

    // 61 62 63 is "abc". The name field is 32 bytes wide, so 3 letters are followed by 29 zeros.
    std::string name_request = "FD 01 00 61 62 63";
    for (int i = 0; i < 29; ++i)
        name_request += " 00";
    // One packet per successful call, in call order and without the 22 prefix. The refused move
    // onto id 2 has no packet here, so it was turned down before sending.
    EXPECT_EQ(sent_hex(),
              (std::vector<std::string>{"FD 01 01 09", name_request, "FC 01 00", "05 02", "FC 01 02", "FC 01 01"}));
}

TEST_F(HubTest, RefusedGatewayParametersChangeNothing) {
    connect({2});
    // These two are accepted first, so that there are known values to keep when the later calls
    // are refused.
    EXPECT_TRUE(hub->push_name("gw"));
    EXPECT_TRUE(hub->push_can_baudrate(CAN_Baudrate::_250K));
    device->set_gateway_status(VornPacketID::PushSingleParam, 1);
    device->set_gateway_status(VornPacketID::CanBaudrate, 1);
    EXPECT_FALSE(hub->push_can_id(uint8_t{9}));
    EXPECT_FALSE(hub->push_name("abc"));
    EXPECT_FALSE(hub->push_can_baudrate(CAN_Baudrate::_500K));
    // The hub's own record may change only after the gateway has confirmed, so it still holds the
    // accepted name and baud rate and the id 1 from the start.
    const auto gateway = hub->get_gateway_info();
    EXPECT_EQ(gateway.id, 1);
    EXPECT_EQ(gateway.name, "gw");
    EXPECT_EQ(gateway.can_baudrate, CAN_Baudrate::_250K);
}

TEST_F(HubTest, NamesAreAtMost32Characters) {
    connect({2});
    const std::string longest(32, 'n');
    EXPECT_TRUE(hub->push_name(longest));
    // Three bytes in front of the name plus its 32 characters make 35.
    EXPECT_EQ(sent().back().size(), 35u);  // no padding behind a full name
    EXPECT_TRUE(hub->push_node_name(2, longest, false));
    EXPECT_EQ(hub->pull_node_name(2, false), longest);  // no terminator: every byte kept
    EXPECT_EQ(message_of([&] { hub->push_name(longest + "x"); }),
              "name cannot exceed 32 characters:\n\t" + longest + "x\nhas 33 characters.");
}

// --- heartbeat, polling and guards ---------------------------------------------------------------

TEST_F(HubTest, HeartbeatGoesOutNineToTenTimesASecondWithoutClients) {
    connect({2});
    hub->start_heartbeat();
    // A second heartbeat running beside the first would shorten the gaps between beats, and the
    // median below would drop under 100 ms.
    hub->start_heartbeat();  // still one heartbeat
    ASSERT_TRUE(eventually([&] { return device->heartbeat_times().size() >= 8; }));
    const auto times = device->heartbeat_times();
    std::vector<double> gaps_ms;
    for (size_t i = 1; i < times.size(); ++i)
        gaps_ms.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
    std::sort(gaps_ms.begin(), gaps_ms.end());
    // Eight beats give seven gaps, and index 7 / 2 = 3 is the middle one. The median is used so
    // that a single beat delayed by a busy machine does not fail the test.
    const double median = gaps_ms[gaps_ms.size() / 2];
    EXPECT_GT(median, 100.0);  // more than 100 ms apart: at most 10 a second
    EXPECT_LT(median, 111.0);  // at least 9 a second
    hub->stop_heartbeat();
    EXPECT_FALSE(hub->has_heartbeat());
}

TEST_F(HubTest, PollingPeriods) {
    // No connect here: the period and the polling switch are kept by the hub and can be set
    // without a link.
    make({});
    const std::chrono::milliseconds period{35};
    hub->activate_state_polling(&period);
    EXPECT_EQ(hub->get_polling_period(), 35ms);
    hub->deactivate_state_polling();
    // A null period means keeping the last one, so 35 ms survives the switch off and on.
    hub->activate_state_polling(nullptr);
    EXPECT_EQ(hub->get_polling_period(), 35ms);
    // Fractions are cut off, not rounded: 12.7 becomes 12.
    hub->set_polling_period(VornSerialHub::millisecond_f_t(12.7f));
    EXPECT_EQ(hub->get_polling_period(), 12ms);

    // A period of nothing would poll without pause.
    hub->deactivate_state_polling();
    for (const std::chrono::milliseconds bad : {0ms, -5ms}) {
        EXPECT_THROW(hub->activate_state_polling(&bad), std::invalid_argument);
        EXPECT_FALSE(hub->has_state_polling());
    }
    // 0.5 is positive but would be cut to 0 ms, so the check has to look at the whole
    // milliseconds. NaN needs care too, since every ordered comparison with it is false.
    for (const float bad : {0.5f, 0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()})
        EXPECT_THROW(hub->set_polling_period(VornSerialHub::millisecond_f_t(bad)), std::invalid_argument);
    // A refused period leaves the previous one in force.
    EXPECT_EQ(hub->get_polling_period(), 12ms);
}

TEST_F(HubTest, GuardsRestartUnlessTheyEndInsideACatchHandler) {
    connect({2});
    {
        const VornSerialHub::PollingOffContext off(*hub);  // polling was off: nothing to do
    }
    EXPECT_FALSE(hub->has_state_polling());

    hub->activate_state_polling(nullptr);
    hub->start_heartbeat();
    try {
        // The guards need names: an unnamed one would be destroyed at the end of its own statement
        // and the pause would be over at once.
        const auto polling_off = hub->make_polling_off_context();
        const auto heartbeat_off = hub->make_heartbeat_off_context();
        EXPECT_FALSE(hub->has_state_polling() || hub->has_heartbeat());
        // Unwinding destroys both guards before the handler is entered, so they end while the
        // exception is still in flight, not inside a handler.
        throw std::runtime_error("passing through");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(hub->has_state_polling());  // the exception only passed through
    EXPECT_TRUE(hub->has_heartbeat());

    try {
        throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
        // Made and destroyed while an exception is being handled, so its end leaves polling off.
        const auto polling_off = hub->make_polling_off_context();
    }
    EXPECT_FALSE(hub->has_state_polling());  // it ended inside the handler
    { const auto polling_off = hub->make_polling_off_context(); }
    EXPECT_TRUE(hub->has_state_polling());  // still owed: the next pause to end brings it back

    hub->disconnect(true);
    EXPECT_FALSE(hub->has_state_polling());
    EXPECT_FALSE(hub->has_heartbeat());
}

TEST_F(HubTest, GuardsThatEndWhileAReconnectTakesTheLinkDownStillRestart) {
    // In a plug storm a caller's guards end while an automatic reconnect is under way and
    // then takes the link down itself (here its version check gets no answer). Heartbeat
    // and polling stay as the user set them, ready for the link's return.
    for (const bool direct : {true, false}) {
        SCOPED_TRACE(direct ? "direct actuator" : "gateway");
        connect({2}, direct);
        hub->start_heartbeat();
        hub->activate_state_polling(nullptr);
        // The optionals let the test end each guard at a chosen moment instead of at the end of
        // the scope, and in_place builds the guard directly inside.
        std::optional<VornSerialHub::HeartbeatOffContext> heartbeat_off(std::in_place, *hub);
        std::optional<VornSerialHub::PollingOffContext> polling_off(std::in_place, *hub);
        device->set_reply_delay(1s);
        // 230 is the version request, E6 on the wire. The count is taken before the reconnect, so
        // that a higher one proves the new connect has sent its request and is waiting.
        const size_t versions = device->count_requests(std::byte{230});
        auto reconnect = std::async(std::launch::async, [&] { return message_of([&] { hub->connect(); }); });
        ASSERT_TRUE(eventually([&] { return device->count_requests(std::byte{230}) > versions; }));
        // Both guards end here, in the middle of the reconnect, while the delayed version reply is
        // still outstanding.
        polling_off.reset();
        heartbeat_off.reset();
        // get() would block for as long as the connect does, so the end of the connect is checked
        // first with a helper that can report failure.
        ASSERT_TRUE(vorn::testing::finishes(reconnect));
        EXPECT_THAT(reconnect.get(), HasSubstr("(timed-out)"));
        EXPECT_TRUE(hub->has_heartbeat());
        EXPECT_TRUE(hub->has_state_polling());

        device->set_reply_delay(0ms);
        // Nothing is started again by hand: the heartbeat and polling seen below come from the
        // settings that outlived the failed connect.
        ASSERT_TRUE(hub->connect());
        EXPECT_TRUE(hub->is_polling());
        const size_t beats = device->heartbeat_times().size();
        EXPECT_TRUE(eventually([&] { return device->heartbeat_times().size() > beats; }));
        hub.reset();
    }
}

// What a caller switches while a transfer pauses heartbeat or polling holds: the pause's end
// does not undo it. One pause here stands for another thread's transfer.
struct paused_activity_t {
    const char* name;
    std::function<void(VornSerialHub&)> on, off;
    std::function<bool(const VornSerialHub&)> is_on;
    // Holds either kind of guard behind one type. A shared_ptr<void> made from a typed one still
    // destroys the real guard, so resetting the last owner ends the pause.
    std::function<std::shared_ptr<void>(VornSerialHub&)> pause;
};

std::vector<paused_activity_t> paused_activities() {
    return {
        {"polling", [](VornSerialHub& hub) { hub.activate_state_polling(nullptr); },
         [](VornSerialHub& hub) { hub.deactivate_state_polling(); },
         [](const VornSerialHub& hub) { return hub.has_state_polling(); },
         [](VornSerialHub& hub) { return std::make_shared<VornSerialHub::PollingOffContext>(hub); }},
        {"heartbeat", [](VornSerialHub& hub) { hub.start_heartbeat(); },
         [](VornSerialHub& hub) { hub.stop_heartbeat(); }, [](const VornSerialHub& hub) { return hub.has_heartbeat(); },
         [](VornSerialHub& hub) { return std::make_shared<VornSerialHub::HeartbeatOffContext>(hub); }},
    };
}

// Joins at once, so steps still run strictly one after the other; only the calling thread differs.
// An exception leaving the step would end the process, as it would leave the thread's function.
void on_another_thread(const std::function<void()>& step) { std::thread(step).join(); }

TEST_F(HubTest, TheLastCallThatSwitchedHeartbeatOrPollingHoldsOverAPauseThatEndsLater) {
    connect({2});
    // The two periods differ so that the one found after the pause tells whose call won.
    const std::chrono::milliseconds first_period{20}, users_period{50};
    struct Case {
        const char* meanwhile;
        std::function<void(VornSerialHub&, const paused_activity_t&)> call;
        bool on;
        std::chrono::milliseconds period;
    };
    const std::vector<Case> cases{
        {"nothing", [](VornSerialHub&, const paused_activity_t&) {}, true, first_period},
        {"switched off", [](VornSerialHub& hub, const paused_activity_t& a) { a.off(hub); }, false, first_period},
        {"switched on (polling at another period)",
         [&](VornSerialHub& hub, const paused_activity_t& a) {
             // A heartbeat has no period to choose, so for it this case is a plain start during
             // the pause.
             if (std::string_view(a.name) == "polling")
                 hub.activate_state_polling(&users_period);
             else
                 a.on(hub);
         },
         true, users_period},
        {"switched off and on again",
         [](VornSerialHub& hub, const paused_activity_t& a) {
             a.off(hub);
             a.on(hub);
         },
         true, first_period},
    };
    for (const paused_activity_t& activity : paused_activities()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(activity.name) + ", meanwhile " + c.meanwhile);
            // An earlier case may have left the period at 50 ms, so each round begins again from
            // 20.
            hub->set_polling_period(first_period);
            activity.on(*hub);
            auto pause = activity.pause(*hub);
            EXPECT_FALSE(activity.is_on(*hub));
            // For polling switched on with 50 ms, the hub must end up polling at 50: when the
            // pause ends, it may not bring back the 20 ms it found at its start. With "switched
            // off" it may not restart anything.
            on_another_thread([&] { c.call(*hub, activity); });
            pause.reset();
            EXPECT_EQ(activity.is_on(*hub), c.on);
            if (std::string_view(activity.name) == "polling") {
                EXPECT_EQ(hub->get_polling_period(), c.period);
            }
            // Leaves the activity off, so that the next case starts from a known state and not
            // from this one's result.
            activity.off(*hub);
        }
    }
}

TEST_F(HubTest, HeartbeatAndPollingComeBackWhenTheLastOfOverlappingPausesEnds) {
    connect({2});
    for (const paused_activity_t& activity : paused_activities()) {
        SCOPED_TRACE(activity.name);
        activity.on(*hub);
        auto first = activity.pause(*hub);
        std::shared_ptr<void> second;
        // The second pause has nothing to stop, yet it still has to count as a pause, or the end
        // of the first would restart the activity too early.
        on_another_thread([&] { second = activity.pause(*hub); });  // found it off already
        first.reset();
        EXPECT_FALSE(activity.is_on(*hub)) << "back amid the other pause";
        // The later pause does the restart although it was not the one that did the stopping, and
        // although it ends on a different thread from the one that made it.
        on_another_thread([&] { second.reset(); });
        EXPECT_TRUE(activity.is_on(*hub));
        activity.off(*hub);
    }
}

TEST_F(HubTest, APortScanGivesHeartbeatAndPollingBackToTheLiveLink) {
    connect({3});
    VornClient on_3(hub, 3);
    hub->start_heartbeat();
    hub->activate_state_polling(nullptr);
    const auto& scan = hub->scan_vorn_serial(true);
    ASSERT_EQ(scan.size(), 1u);
    EXPECT_TRUE(scan[0].recognized);
    EXPECT_TRUE(hub->is_connected());
    EXPECT_TRUE(hub->has_heartbeat());
    EXPECT_TRUE(hub->has_state_polling());
    // The switches alone could read as on with nothing running, so the test also waits for a new
    // beat and a new state, counted from after the scan.
    const size_t beats = device->heartbeat_times().size();
    const size_t states = on_3.collected_states().size();
    EXPECT_TRUE(eventually(
        [&] { return device->heartbeat_times().size() > beats && on_3.collected_states().size() > states; }));
}

// A fault callback runs on the reader. A heartbeat start that launches a reader returns after
// the reader's first pass; when a callback in that pass switches the heartbeat too, neither
// may wait for the other. The last switch holds. Returns 0 when both returned and the
// heartbeat is as the callback left it; a watchdog ends the process with 1 when they still
// wait after 20 s, so that a deadlock fails the test instead of hanging the suite.
int switch_heartbeat_on_a_new_readers_first_pass(bool callback_starts_it) {
    vorn::testing::ScopedFakePorts ports;
    const auto device = std::make_shared<vorn::testing::FakeGateway>();
    device->add_actuator(2);
    ports->add("fake0", device);
    const auto hub = std::make_shared<VornSerialHub>("fake0");
    // 2 reports a setup that did not connect, and 3, at the end, a heartbeat in the wrong state,
    // so that the exit code tells them apart from a deadlock.
    if (!hub->connect()) return 2;
    VornClient client(hub, 2);
    std::atomic<bool> switched{false};
    client.set_on_fault_callback([&](FaultType) {
        if (callback_starts_it)
            hub->start_heartbeat();
        else
            hub->stop_heartbeat();
        // Set after the switch has returned, so true means that the callback was not stuck in it.
        switched.store(true);
    });
    // A live link that no reader has read yet, as when the link comes up between a reader's
    // launch and its first read: the new reader's first pass finds the fault report.
    hub->stop_background_thread();
    // With the reader stopped, the report stays unread until the heartbeat's start launches a new
    // one.
    device->set_fault(2, FaultType::Encoder, true);
    std::atomic<bool> started{false};
    // The start runs on its own thread so that this one stays free to watch the clock if it
    // blocks.
    std::thread starter([&] {
        hub->start_heartbeat();
        started.store(true);
    });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!started.load() || !switched.load()) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "after 20 s the heartbeat's start has %s, the fault callback's switch %s\n",
                         started.load() ? "returned" : "not returned", switched.load() ? "returned" : "not returned");
            std::fflush(stderr);
            // Ends the process without running destructors, which could wait for the very threads
            // that are stuck. Hence also the explicit flush before it.
            std::_Exit(1);
        }
        std::this_thread::sleep_for(1ms);
    }
    starter.join();
    // The start was called first and the callback's switch came during it, so a callback that
    // stops the heartbeat must leave it off even though the start returns later.
    return hub->has_heartbeat() == callback_starts_it ? 0 : 3;
}

TEST(HubHeartbeatDeathTest, AFaultCallbackMaySwitchTheHeartbeatWhileItsStartWaitsForANewReader) {
    // In a child process of its own: a deadlock leaves threads that nothing can join.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool callback_starts_it : {false, true}) {
        SCOPED_TRACE(callback_starts_it ? "the callback starts the heartbeat" : "the callback stops the heartbeat");
        // The function's result becomes the child's exit code. The empty pattern accepts whatever
        // the child wrote to stderr.
        EXPECT_EXIT(std::_Exit(switch_heartbeat_on_a_new_readers_first_pass(callback_starts_it)),
                    ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(HubTest, PollingRefreshesEveryClientAndResumesAfterAnAutomaticReconnect) {
    connect({2, 3});
    VornClient on_2(hub, 2), on_3(hub, 3);
    // One node that does not answer must not keep the others from being refreshed: node 3 has to
    // gather states while node 2 has none.
    device->set_silent(2, VornPacketID::GetState, true);  // its refresh finds nothing
    hub->activate_state_polling(nullptr);
    ASSERT_TRUE(eventually([&] { return on_3.collected_states().size() >= 3; }));
    EXPECT_TRUE(on_2.collected_states().empty());

    hub->set_auto_connect(true, 50ms);
    device->set_plugged(false);
    ASSERT_TRUE(eventually([&] { return !hub->is_connected(); }));
    device->set_plugged(true);
    ASSERT_TRUE(eventually([&] { return hub->is_connected(); }));
    EXPECT_TRUE(hub->has_state_polling());
    // Counted once the link is back, so the three further states must have come over the new
    // connection.
    const size_t before = on_3.collected_states().size();
    EXPECT_TRUE(eventually([&] { return on_3.collected_states().size() >= before + 3; }));
    hub->set_auto_connect(false);
}

}  // namespace

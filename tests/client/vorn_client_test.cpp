// The actuator client against a fake gateway (and a fake direct actuator): connect, the
// setpoints and their acknowledgement rule, the session query, configuration transfers and
// stale masks, files, the state feed, samples, HFI points and faults.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app_utils/scope_exit.hpp"
#include "client/serial_conn.hpp"
#include "comm/interruption.hpp"
#include "comm/support/eventually.hpp"
#include "comm/timeout_exception.hpp"
#include "hub_fixture.hpp"
#include "tests/support/helpers.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vorn;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vorn::testing::bytes;
using vorn::testing::bytes_t;
using vorn::testing::eventually;
using vorn::testing::hex;
using vorn::testing::ids_of;
using vorn::testing::message_of;
using vorn::testing::to_hex;
using mask_t = VornClient::config_mask_t;

class ClientTest : public vorn::testing::HubFixture {
protected:
    std::unique_ptr<VornClient> client;

    void connect_client(std::vector<uint8_t> actuators, uint8_t node, bool direct = false) {
        connect(std::move(actuators), direct);
        client = std::make_unique<VornClient>(hub, node);
        ASSERT_TRUE(client->connect());
        set_mark();
    }

    void TearDown() override { client.reset(); }

    // Requests since the mark that are exactly these bytes.
    size_t count_sent(const std::string& packet) const {
        const auto all = sent_hex();
        return static_cast<size_t>(std::count(all.begin(), all.end(), packet));
    }

    // Requests since the mark that begin with these bytes.
    size_t count_sent_starting(const std::string& start) const {
        const auto all = sent_hex();
        return static_cast<size_t>(std::count_if(all.begin(), all.end(),
                                                 [&](const std::string& packet) { return packet.starts_with(start); }));
    }

    // Runs `call` on a thread of its own; returns once the call waits for the transfer turn
    // (such a wait runs the thread's interruption check every slice) or has returned.
    static std::future<void> start_call(std::function<void()> call) {
        auto waits = std::make_shared<std::atomic<bool>>(false);
        auto result = std::async(std::launch::async, [call = std::move(call), waits] {
            const ScopedInterruptionCheck check([waits] { waits->store(true); });
            call();
        });
        EXPECT_TRUE(eventually([&] { return waits->load() || result.wait_for(0s) == std::future_status::ready; }));
        return result;
    }
};

// --- connect -----------------------------------------------------------------------------------

TEST_F(ClientTest, ConnectTakesTheFirstFreeScannedNode) {
    connect({2, 3});
    VornClient on_2(hub, 2), unassigned(hub);
    ASSERT_TRUE(unassigned.connect());
    EXPECT_EQ(unassigned.get_node_id(), 3);
    EXPECT_THAT(sent_hex(), ElementsAre("22 03 E6"));
    EXPECT_EQ(unassigned.get_connected_version(), vorn::testing::fake_actuator_version);
    EXPECT_TRUE(unassigned.is_connected());

    VornClient late(hub);
    EXPECT_EQ(message_of([&] { late.connect(); }), "no available vorn instance");
}

TEST_F(ClientTest, ConnectAsksTheActuatorForNothingButItsVersionOnEveryLink) {
    // On a direct link too: the version the hub read when its link came up says nothing of
    // an actuator reset or rebooted since.
    struct row_t {
        bool direct;
        uint8_t node;
        std::vector<std::string> sent;
    };
    for (const auto& row : {row_t{false, 2, {"22 02 E6"}}, row_t{true, 1, {"E6"}}}) {
        SCOPED_TRACE(row.direct ? "direct" : "gateway");
        connect({2}, row.direct);  // the hub's own connect comes first
        VornClient client(hub, row.node);
        ASSERT_TRUE(client.connect());
        EXPECT_EQ(sent_hex(), row.sent);
        EXPECT_EQ(client.get_connected_version(), vorn::testing::fake_actuator_version);
        hub->disconnect(true);
    }
}

// Loses the first version requests of a client, as an actuator does amid its reboot or
// reset (the hub's own request, unwrapped to a gateway, is answered).
class VersionRequestsLost : public vorn::testing::FakeGateway {
public:
    using FakeGateway::FakeGateway;
    std::atomic<int> to_lose{0};

protected:
    void answer(const bytes_t& request) override {
        const std::byte version{230};
        const bool asked = direct_link ? request == bytes_t{version}
                                       : request.size() == 3 && request[0] == std::byte{34} && request[2] == version;
        if (asked && to_lose.load() > 0) {
            to_lose.fetch_sub(1);
            return;
        }
        FakeGateway::answer(request);
    }

public:
    bool direct_link = false;
};

TEST_F(ClientTest, ConnectAsksForTheVersionAgainUntilTheActuatorAnswers) {
    struct row_t {
        bool direct;
        int lost;
    };
    for (const row_t row : {row_t{false, 2}, row_t{true, 2}, row_t{false, 5}, row_t{true, 5}}) {
        SCOPED_TRACE(::testing::Message() << (row.direct ? "direct" : "gateway") << ", " << row.lost << " lost");
        auto losing = std::make_shared<VersionRequestsLost>(row.direct);
        losing->direct_link = row.direct;
        if (!row.direct) losing->add_actuator(2);
        device = losing;
        ports->add("fake0", device);
        hub = std::make_shared<VornSerialHub>("fake0");
        ASSERT_TRUE(hub->connect());
        set_mark();
        VornClient client(hub, row.direct ? 1 : 2);
        losing->to_lose.store(row.lost);
        const std::string ask = row.direct ? "E6" : "22 02 E6";
        if (row.lost < 5) {
            ASSERT_TRUE(client.connect());
            EXPECT_EQ(client.get_connected_version(), vorn::testing::fake_actuator_version);
            EXPECT_EQ(sent_hex(), std::vector<std::string>(static_cast<size_t>(row.lost) + 1, ask));
        } else {
            // Within the connect's 500 ms, asked after each quiet 100 ms.
            const std::string error = message_of([&] { client.connect(); });
            EXPECT_THAT(error, HasSubstr(row.direct ? "timed out waiting for GetVersion after 500ms"
                                                    : "timed out waiting for GetVersion[2] after 500ms"));
            EXPECT_THAT(error, HasSubstr("(asked 5 times)"));
            EXPECT_EQ(sent_hex(), std::vector<std::string>(5, ask));
            EXPECT_FALSE(client.is_connected());
        }
        hub->disconnect(true);
    }
}

// The clocks of simulated devices, the steady clock here, while they run.
class RunningClocks : public DeviceClocksInterface {
public:
    std::atomic<bool> running{true};
    void read(reading_t& out) const override {
        out.clear();
        if (running.load()) out.push_back({this, std::chrono::steady_clock::now().time_since_epoch(), 1, {}});
    }
    std::string stall_reason() const override { return {}; }
    unsigned hops() const override { return 1; }
};

// A port whose device may go with its link, as a lone simulated actuator's port does while
// it reboots: the port then does not open, a write fails, and nothing comes to read.
struct going_link_t {
    std::atomic<bool> gone{false};
    std::atomic<int> opens{0};
    std::shared_ptr<RunningClocks> clocks = std::make_shared<RunningClocks>();
};

class GoingFacade : public SerialConnInterface {
public:
    GoingFacade(std::unique_ptr<SerialConnInterface> inner, std::shared_ptr<going_link_t> link)
        : inner(std::move(inner)), link(std::move(link)) {}
    bool isOpen() const override { return inner->isOpen(); }
    void open() override {
        link->opens.fetch_add(1);
        if (link->gone.load()) throw SerialPortNotOpenedException(name + " USB not plugged-in");
        inner->open();
    }
    void close() override { inner->close(); }
    size_t write(std::span<const std::byte> data) override {
        if (link->gone.load()) throw SerialIOException(__FILE__, __LINE__, name + " is not responding");
        return inner->write(data);
    }
    size_t read(std::span<std::byte> data) override { return link->gone.load() ? 0 : inner->read(data); }
    size_t available() override { return link->gone.load() ? 0 : inner->available(); }
    void setPort(const std::string& port) override {
        name = port;
        inner->setPort(port);
    }
    std::shared_ptr<const DeviceClocksInterface> device_clocks() const override { return link->clocks; }

private:
    std::unique_ptr<SerialConnInterface> inner;
    std::shared_ptr<going_link_t> link;
    std::string name;
};

class GoingPorts : public MockPortDirectory {
public:
    GoingPorts(std::shared_ptr<MockPortDirectory> inner, std::shared_ptr<going_link_t> link)
        : inner(std::move(inner)), link(std::move(link)) {}
    std::unique_lock<std::mutex> lock() const override { return inner->lock(); }
    std::optional<entry_t> find(const std::string& port_name) override {
        auto entry = inner->find(port_name);
        if (entry && entry->facade) entry->facade = std::make_unique<GoingFacade>(std::move(entry->facade), link);
        return entry;
    }
    void set_in_use(const std::string& port_name, uint64_t registration, bool in_use) override {
        inner->set_in_use(port_name, registration, in_use);
    }
    void inject_ports(std::vector<PortInfo>& ports) const override { inner->inject_ports(ports); }

private:
    std::shared_ptr<MockPortDirectory> inner;
    std::shared_ptr<going_link_t> link;
};

TEST_F(ClientTest, AConnectWhoseDeviceWentWithItsLinkWaitsForItsPortToComeBack) {
    // A lone actuator's reboot takes its port down a moment. The client that connects at
    // once finds the hub's link up; its version request meets the broken link, which counts
    // as the link found broken: the hub connects again, and the port is tried while the
    // devices run, until they have run the connect's time.
    enum class then_t { comes_back, stays_away, devices_stand_still };
    for (const then_t then : {then_t::comes_back, then_t::stays_away, then_t::devices_stand_still}) {
        SCOPED_TRACE(static_cast<int>(then));
        auto link = std::make_shared<going_link_t>();
        const auto previous = get_mock_port_directory();
        set_mock_port_directory(std::make_shared<GoingPorts>(previous, link));
        const app_utils::scope_exit restore([&] { set_mock_port_directory(previous); });
        connect_client({}, 1, true);
        link->clocks->running.store(then != then_t::devices_stand_still);
        link->gone.store(true);
        const int opens = link->opens.load();
        const uint64_t broken = hub->links_broken();
        const auto start = std::chrono::steady_clock::now();
        std::atomic<bool> connected{false};
        auto connecting =
            std::async(std::launch::async, [&] { return message_of([&] { connected.store(client->connect()); }); });
        if (then == then_t::comes_back) {
            ASSERT_TRUE(eventually([&] { return link->opens.load() >= opens + 3; }));
            link->gone.store(false);
        }
        ASSERT_TRUE(vorn::testing::finishes(connecting));
        const std::string error = connecting.get();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GT(hub->links_broken(), broken);
        switch (then) {
            case then_t::comes_back:
                EXPECT_EQ(error, "(nothing raised)");
                EXPECT_TRUE(connected.load());
                EXPECT_TRUE(client->is_connected());
                // The hub's version check and then the client's own, on the new link.
                EXPECT_THAT(sent_hex(), ElementsAre("E6", "E6"));
                break;
            case then_t::stays_away:
                EXPECT_THAT(error, HasSubstr("USB not plugged-in"));
                EXPECT_GE(took, VornClient::connect_timeout);
                EXPECT_LT(took, AsyncPacketHandler::real_time_guard);
                EXPECT_GT(link->opens.load(), opens + 2);
                break;
            case then_t::devices_stand_still:
                EXPECT_THAT(error, HasSubstr("USB not plugged-in"));
                EXPECT_EQ(link->opens.load(), opens + 1);
                break;
        }
        client.reset();
        hub.reset();
    }
}

TEST_F(ClientTest, AConnectThatFindsTheLinkBrokenWhileItAsksForTheVersionConnectsTheHubAgain) {
    // A reset of the device on the port breaks the hub's link; a client that connects at
    // once may still find it up, and the hub reads that it broke only while the client
    // asks the node for its version. The device is back by then: the connect is too.
    connect_client({2}, 2);
    device->set_silent(2, VornPacketID::GetVersion, true);
    auto connecting = std::async(std::launch::async, [&] { return client->connect(); });
    ASSERT_TRUE(eventually([&] { return count_sent("22 02 E6") == 1; }));
    {
        // The hub closes a broken link once its connect lock is free: held, the device is
        // back before anyone connects again.
        const auto lock = hub->get_connect_lock(false);
        const uint64_t broken = hub->links_broken();
        device->set_plugged(false);
        ASSERT_TRUE(eventually([&] { return hub->links_broken() > broken; }));
        device->set_plugged(true);
        device->set_silent(2, VornPacketID::GetVersion, false);
    }
    ASSERT_TRUE(vorn::testing::finishes(connecting));
    EXPECT_TRUE(connecting.get());
    EXPECT_TRUE(client->is_connected());
    EXPECT_EQ(count_sent("22 02 E6"), 2u);
    EXPECT_EQ(client->pull_version(100ms), vorn::testing::fake_actuator_version);
}

TEST_F(ClientTest, ClientsConnectingAtOnceOpenTheSharedHubOnce) {
    make({1, 2});
    VornClient first(hub, 1), second(hub, 2);
    std::vector<std::thread> callers;
    {
        // Both callers find the hub unconnected before either gets to connect it.
        const auto held = hub->get_connect_lock(false);
        for (VornClient* client : {&first, &second})
            callers.emplace_back([client] { EXPECT_TRUE(client->connect()); });
        std::this_thread::sleep_for(50ms);
    }
    for (auto& caller : callers)
        caller.join();
    // One version check and one bus scan: the second client found the link up instead
    // of taking it down to connect again under the first one's requests.
    EXPECT_EQ(device->count_requests(std::byte{230}), 1u);
    EXPECT_EQ(device->count_requests(std::byte{0}), 1u);
    EXPECT_TRUE(first.is_connected());
    EXPECT_TRUE(second.is_connected());
}

TEST_F(ClientTest, ConnectBehindAnEmptyBusFindsNoInstance) {
    connect({});
    VornClient assigned(hub, 5);
    EXPECT_EQ(message_of([&] { assigned.connect(); }), "no vorn instance found");
}

TEST_F(ClientTest, ConnectToADirectActuatorTakesTheHubsVersion) {
    make({}, true);
    VornClient direct(hub);
    // No version before a connect: there is nothing to parse.
    EXPECT_THAT(message_of([&] { direct.get_connected_app_info(); }), HasSubstr("bad version format:"));
    ASSERT_TRUE(direct.connect());
    EXPECT_EQ(direct.get_connected_version(), vorn::testing::fake_actuator_version);
    EXPECT_EQ(direct.get_connected_app_info().app_type(), "vorn_mc");
    direct.disconnect(true);
    EXPECT_FALSE(direct.is_connected());
    EXPECT_EQ(direct.get_connected_version(), "");
    EXPECT_THAT(message_of([&] { direct.get_connected_app_info(); }), HasSubstr("bad version format:"));
    EXPECT_EQ(hub->num_registered_clients(), 1u);
}

TEST_F(ClientTest, NothingGoesOutForANodeBeforeAReconnectKnowsWhatIsOnThePort) {
    // The client of a directly attached actuator keeps node 255. While a reconnect waits
    // for the device's version, the hub cannot tell a gateway from an actuator: a request
    // wrapped for node 255 would reach the actuator as a packet it does not know, and its
    // caller would wait for a reply that never comes.
    connect_client({}, 255, true);
    device->set_reply_delay(1s);  // the reconnect's version check waits its whole time
    const size_t versions = device->count_requests(std::byte{230});
    auto reconnect = std::async(std::launch::async, [&] { return message_of([&] { hub->connect(); }); });
    ASSERT_TRUE(eventually([&] { return device->count_requests(std::byte{230}) > versions; }));
    set_mark();
    const std::vector<std::pair<const char*, std::function<void()>>> calls{
        {"pull_name", [&] { client->pull_name(true); }},
        {"unacknowledged setpoint", [&] { client->command_speed(rpm_t(10.0f), 0ms); }},
        {"pull_version", [&] { client->pull_version(100ms); }},
        {"text command", [&] { client->send_ascii_command("help", 100ms); }},
    };
    for (const auto& [what, call] : calls) {
        SCOPED_TRACE(what);
        EXPECT_EQ(message_of(call), "Client is not connected - please connect first");
    }
    ASSERT_TRUE(vorn::testing::finishes(reconnect));
    EXPECT_THAT(reconnect.get(), HasSubstr("(timed-out)"));
    EXPECT_THAT(sent_hex(), ::testing::Each(::testing::Not(StartsWith("22"))));

    device->set_reply_delay(0ms);
    ASSERT_TRUE(hub->connect());
    set_mark();
    EXPECT_EQ(client->pull_version(500ms), vorn::testing::fake_actuator_version);
    EXPECT_TRUE(client->command_speed(rpm_t(10.0f), 0ms));
    EXPECT_THAT(sent_hex(), ElementsAre("E6", "E8 00 00 20 41"));
}

// --- setpoints ---------------------------------------------------------------------------------

struct setpoint_row_t {
    const char* name;
    std::function<bool(VornClient&, std::chrono::milliseconds)> command;
    std::string packet;  // id and body
    bool starts_heartbeat;
};

const std::vector<setpoint_row_t>& setpoint_rows() {
    static const std::vector<setpoint_row_t> rows{
        {"current", [](VornClient& c, auto t) { return c.command_current(ampere_t(1.0f), t); }, "F1 00 00 80 3F", true},
        {"brake", [](VornClient& c, auto t) { return c.command_brake_current(ampere_t(2.0f), t); }, "FA 00 00 00 40",
         true},
        {"speed", [](VornClient& c, auto t) { return c.command_speed(rpm_t(100.0f), t); }, "E8 00 00 C8 42", true},
        {"duty", [](VornClient& c, auto t) { return c.command_dutycycle(dutycycle_t(0.1f), t); }, "E7 CD CC CC 3D",
         true},
        {"position", [](VornClient& c, auto t) { return c.command_position(degree_t(90.0f), t); }, "F0 00 00 B4 42",
         true},
        {"torque", [](VornClient& c, auto t) { return c.set_torque(newton_meter_t(0.5f), t); }, "F2 00 00 00 3F", true},
        {"release", [](VornClient& c, auto t) { return c.release_motor(t); }, "E9", false},
        {"stop", [](VornClient& c, auto t) { return c.stop(t); }, "F1 00 00 00 00", true},
    };
    return rows;
}

TEST_F(ClientTest, SetpointsBytesAndAcknowledgementBehindAGatewayAndDirect) {
    for (const bool direct : {false, true}) {
        connect_client(direct ? std::vector<uint8_t>{} : std::vector<uint8_t>{3}, direct ? 1 : 3, direct);
        const std::string prefix = direct ? "" : "22 03 ";
        for (const auto& row : setpoint_rows()) {
            SCOPED_TRACE(std::string(row.name) + (direct ? " direct" : " gateway"));
            hub->stop_heartbeat();
            set_mark();
            EXPECT_TRUE(row.command(*client, 0ms));
            EXPECT_TRUE(row.command(*client, 100ms));
            EXPECT_THAT(sent_hex(), ElementsAre(prefix + row.packet, prefix + row.packet + " 01"));
            EXPECT_EQ(hub->has_heartbeat(), row.starts_heartbeat);

            const auto id = static_cast<VornPacketID>(hex(row.packet)[0]);
            device->set_status(direct ? 1 : 3, id, 1);
            EXPECT_FALSE(row.command(*client, 100ms));
            device->set_silent(direct ? 1 : 3, id, true);
            EXPECT_THROW(row.command(*client, 100ms), TimeoutException);
            EXPECT_FALSE(row.command(*client, -100ms));
            device->set_silent(direct ? 1 : 3, id, false);
            device->set_status(direct ? 1 : 3, id, 0);
        }
        client.reset();
        hub.reset();
    }
}

TEST_F(ClientTest, ValuesThatAreNoFiniteFloatAreRefusedBeforeAnythingIsSent) {
    connect_client({2}, 2);
    const float huge = std::numeric_limits<float>::max();
    using call_t = std::function<bool(VornClient&, float)>;
    const std::vector<std::pair<const char*, call_t>> calls{
        {"current", [](VornClient& c, float v) { return c.command_current(ampere_t(v), 100ms); }},
        {"brake", [](VornClient& c, float v) { return c.command_brake_current(ampere_t(v), 0ms); }},
        {"speed", [](VornClient& c, float v) { return c.command_speed(rpm_t(v), 100ms); }},
        {"duty", [](VornClient& c, float v) { return c.command_dutycycle(dutycycle_t(v), 100ms); }},
        {"position", [](VornClient& c, float v) { return c.command_position(degree_t(v), 100ms); }},
        // A turn in radians is finite, but not once it is converted to degrees.
        {"radians",
         [](VornClient& c, float v) { return c.command_position(units::unit_of<units::angle::radians_>(v), 100ms); }},
        {"torque", [](VornClient& c, float v) { return c.set_torque(newton_meter_t(v), 100ms); }},
        {"zero", [](VornClient& c, float v) { return c.push_position_zero(degree_t(v), false); }},
        {"max current", [](VornClient& c, float v) { return c.push_max_current(ampere_t(v)); }},
        {"supply current", [](VornClient& c, float v) { return c.push_max_supply_current(ampere_t(v)); }},
        {"speed pid", [](VornClient& c, float v) { return c.push_speed_pid(1.0f, hertz_t(v), second_t(0.0f)); }},
        {"position pid", [](VornClient& c, float v) { return c.push_position_pid(v, hertz_t(0.0f), second_t(0.0f)); }},
        {"feed rate", [](VornClient& c, float v) { return c.configure_state_feed(hertz_t(v), nullptr); }},
    };
    for (const auto& [name, call] : calls) {
        const float bad = std::string_view(name) == "radians" ? huge : std::numeric_limits<float>::quiet_NaN();
        for (const float value :
             {bad, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(value));
            EXPECT_THROW(call(*client, value), std::invalid_argument);
        }
    }
    EXPECT_TRUE(device->requests().size() == mark);  // not even a heartbeat
    EXPECT_FALSE(hub->has_heartbeat());
    EXPECT_TRUE(client->command_speed(rpm_t(huge), 100ms));  // the largest float is a number
}

// Verbose operations print their shortened signature and arguments; what they log
// until they return is indented below that line.
TEST_F(ClientTest, VerboseOperationsLogTheirCallAndIndentWhatFollows) {
    connect_client({3}, 3);
    hub->stop_heartbeat();
    client->set_verbose(true);
    ::testing::internal::CaptureStdout();
    client->command_speed(rpm_t(10.0f), 0ms);
    client->stop(0ms);
    client->push_speed_pid(0.5f, hertz_t(2.0f), second_t(0.25f));
    client->push_multi_turn_position(true, false);
    client->reset_position_zero(true);
    const std::string out = ::testing::internal::GetCapturedStdout();
    client->set_verbose(false);
    // The endpoint's reply lines carry times; the sending lines show the nesting.
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.find("VornClient::") != std::string::npos || line.find("sending message") != std::string::npos)
            lines.push_back(line);
    }
    const std::string send = "vorn::AsyncPacketHandler::send_bytes_impl sending message with id ";
    EXPECT_THAT(
        lines,
        ElementsAre("vorn::VornClient::command_speed 10 rpm 0ns",   //
                    "  " + send + "SetSpeed[3] (7 B)",              //
                    "vorn::VornClient::stop",                       //
                    "  vorn::VornClient::command_current 0 A 0ns",  //
                    "    " + send + "SetCurrent[3] (7 B)",          //
                    "vorn::VornClient::push_speed_pid 0.5 2 Hz 0.25 s", "  " + send + "SetVornConf[3] (34 B)",
                    "vorn::VornClient::push_multi_turn_position true false", "  " + send + "PushSingleParam[3] (6 B)",
                    "vorn::VornClient::reset_position_zero true", "  " + send + "SetPositionZero[3] (4 B)"));
}

TEST_F(ClientTest, AutoHeartbeatIsTheHubsChoice) {
    connect_client({3}, 3);
    hub->set_auto_heartbeat(false);
    EXPECT_TRUE(client->command_speed(rpm_t(10.0f), 0ms));
    EXPECT_FALSE(hub->has_heartbeat());
}

// --- session, position zero, text --------------------------------------------------------------

TEST_F(ClientTest, VolatileChangesAreTheSessionFlag) {
    connect_client({3}, 3);
    EXPECT_FALSE(client->vorn_has_volatile_changes());
    EXPECT_TRUE(client->push_max_current(ampere_t(3.0f)));
    EXPECT_TRUE(client->vorn_has_volatile_changes());
    EXPECT_TRUE(client->persist_vorn_local_configuration());
    EXPECT_FALSE(client->vorn_has_volatile_changes());

    device->set_silent(3, VornPacketID::InitSession, true);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(client->vorn_has_volatile_changes());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "The connexion is still active but the board does not respond.\nIs the actuator still connected ?\n");
}

TEST_F(ClientTest, PositionZeroTextCommandsAndTheEncoderCalibration) {
    connect_client({3}, 3);
    EXPECT_TRUE(client->reset_position_zero(true));
    EXPECT_TRUE(client->push_position_zero(degree_t(90.0f), false));
    EXPECT_THAT(sent_hex(), ElementsAre("22 03 FB 01", "22 03 FB 00 00 00 B4 42"));
    EXPECT_FALSE(client->get_stale_mc_configuration_mask(true).test(119));
    EXPECT_FALSE(client->get_stale_mc_configuration_mask(false).test(119));

    device->set_text_reply("status", {"one", "two"});
    EXPECT_THAT(client->send_ascii_command("status", 200ms), ElementsAre("one", "two"));
    EXPECT_TRUE(client->run_encoder_offset_detection(0ms));
    EXPECT_EQ(message_of([&] { client->calibrate_icmu_encoder(3, false, false); }),
              "ICMU encoder feature is not present in this build");
}

// --- configuration ---------------------------------------------------------------------------------

TEST_F(ClientTest, ConfigurationRequestBytes) {
    connect_client({2}, 2);
    EXPECT_TRUE(client->push_max_current(ampere_t(3.0f)));
    std::string push = "22 02 0D 00 11 EF";  // every mask bit set but that of phase_current_max
    for (int i = 0; i < 15; ++i)
        push += " FF";
    EXPECT_EQ(sent_hex().back(), push + " 01 00 00 40 40");
    EXPECT_EQ(client->pull_max_current(), ampere_t(3.0f));

    set_mark();
    client->pull_configuration(false, mask_t{});
    EXPECT_THAT(sent_hex(), ElementsAre("22 02 0E 00"));

    EXPECT_TRUE(client->push_speed_pid(0.5f, hertz_t(2.0f), second_t(0.25f)));
    set_mark();
    const auto [kp, ki, kd] = client->pull_speed_pid();
    EXPECT_EQ(kp, 0.5f);
    EXPECT_EQ(ki, hertz_t(2.0f));
    EXPECT_EQ(kd, second_t(0.25f));
    const bytes_t request = sent().back();
    ASSERT_EQ(request.size(), 2u + 3u + 17u);
    mask_t mask;
    app_utils::serial::from_bytes(request.data() + 5, 17, mask);
    EXPECT_EQ(mask, vorn_mc_conf_t::make_vars_mask(&vorn_mc_conf_t::speed_kp, &vorn_mc_conf_t::speed_ki,
                                                   &vorn_mc_conf_t::speed_kd));
    EXPECT_EQ(to_hex(std::span(request).first(6)), "22 02 0E 00 11 FF");

    EXPECT_TRUE(client->push_multi_turn_position(true, false));
    EXPECT_TRUE(client->pull_multi_turn_position(false));
    EXPECT_EQ(sent_hex().back(), "22 02 FC 00 6F");
}

TEST_F(ClientTest, AFullPushThatWouldMoveTheActuatorIsRefused) {
    connect_client({2}, 2);
    // The default record carries the gateway's id 1.
    EXPECT_EQ(message_of([&] { client->push_editor_configuration(true); }), "id 1 is already assigned to the gateway");
    EXPECT_TRUE(sent().empty());

    client->editor_configuration().can_bus_id = 2;
    EXPECT_TRUE(client->push_editor_configuration(true));
    const bytes_t push = sent().back();
    // 13, 1, 0, the 484 value bytes and the packer's spare zero, wrapped: the buffer as packed.
    EXPECT_EQ(
        bytes_t(push.begin() + 2, push.end()),
        app_utils::serial::make_buffer(VornPacketID::SetVornConf, true,
                                       reflexio::reflexio_view<const vorn_mc_conf_t>(client->editor_configuration())));
    EXPECT_EQ(push.size(), 2u + 488u);
    EXPECT_EQ(to_hex(std::span(push).first(5)), "22 02 0D 01 00");
    EXPECT_EQ(push.back(), std::byte{0});
    EXPECT_EQ(device->stored_configuration(2).phase_current_max, client->editor_configuration().phase_current_max);
}

TEST_F(ClientTest, APushOfANewCanIdMovesTheClientWithTheActuator) {
    connect_client({2}, 2);
    vorn_mc_conf_t conf;
    conf.can_bus_id = 7;
    ASSERT_TRUE(client->push_configuration(conf, false, vorn_mc_conf_t::make_vars_mask(&vorn_mc_conf_t::can_bus_id)));
    EXPECT_EQ(client->get_node_id(), 7);
    EXPECT_TRUE(hub->has_client(7));
    EXPECT_FALSE(hub->has_client(2));
    device->set_fault(7, FaultType::Encoder, true);
    EXPECT_TRUE(eventually([&] { return client->get_current_fault() == FaultType::Encoder; }));
}

TEST_F(ClientTest, APushOfANewCanIdThatTheActuatorRefusesIsAnsweredFromTheOldId) {
    connect_client({2}, 2);
    device->set_status(2, VornPacketID::SetVornConf, 1);
    vorn_mc_conf_t conf;
    conf.can_bus_id = 7;
    EXPECT_FALSE(client->push_configuration(conf, false, vorn_mc_conf_t::make_vars_mask(&vorn_mc_conf_t::can_bus_id)));
    EXPECT_EQ(client->get_node_id(), 2);
    EXPECT_TRUE(hub->has_client(2));
    EXPECT_FALSE(hub->has_client(7));
    device->set_status(2, VornPacketID::SetVornConf, 0);
    EXPECT_EQ(client->pull_configuration(false, mask_t{}).can_bus_id, 2);
}

TEST_F(ClientTest, AMoveByAPushLeavesTheScanListTrue) {
    connect_client({2, 3}, 2);
    const mask_t can_id_only = vorn_mc_conf_t::make_vars_mask(&vorn_mc_conf_t::can_bus_id);
    vorn_mc_conf_t conf;
    conf.can_bus_id = 7;
    ASSERT_TRUE(client->push_configuration(conf, false, can_id_only));
    EXPECT_THAT(ids_of(hub->get_scanned_vorn_nodes()), ElementsAre(7, 3));

    // Without a client on 7 the list alone tells that the id is taken; 2 is free again.
    client.reset();
    VornClient on_3(hub, 3);
    set_mark();
    EXPECT_EQ(message_of([&] { on_3.push_configuration(conf, false, can_id_only); }), "id 7 is already assigned");
    EXPECT_TRUE(sent().empty());
    conf.can_bus_id = 2;
    ASSERT_TRUE(on_3.push_configuration(conf, false, can_id_only));
    EXPECT_THAT(ids_of(hub->get_scanned_vorn_nodes()), ElementsAre(7, 2));
    EXPECT_THAT(ids_of(hub->scan_vorn_can(false, false)), ElementsAre(2, 7));
}

TEST_F(ClientTest, AFailedPushLeavesTheClientWhereTheActuatorIs) {
    struct row_t {
        bool direct;
        bool store_fails;  // otherwise refused
        uint8_t node_after;
    };
    // Only a direct actuator's refusal is ambiguous; behind a gateway a refusal comes
    // from the old id (APushOfANewCanIdThatTheActuatorRefusesIsAnsweredFromTheOldId).
    const std::vector<row_t> rows{{false, true, 7}, {true, true, 7}, {true, false, 1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.direct ? "direct, " : "gateway, ") +
                     (row.store_fails ? "store fails" : "refused"));
        const uint8_t node = row.direct ? 1 : 2;
        connect_client(row.direct ? std::vector<uint8_t>{} : std::vector<uint8_t>{2, 3}, node, row.direct);
        if (row.store_fails)
            device->set_store_failing(node, true);
        else
            device->set_status(node, VornPacketID::SetVornConf, 1);
        vorn_mc_conf_t conf;
        conf.can_bus_id = 7;
        EXPECT_FALSE(
            client->push_configuration(conf, true, vorn_mc_conf_t::make_vars_mask(&vorn_mc_conf_t::can_bus_id)));
        EXPECT_EQ(client->get_node_id(), row.node_after);
        EXPECT_EQ(device->live_configuration(row.node_after).can_bus_id, row.node_after);
        EXPECT_TRUE(hub->has_client(row.node_after));
        EXPECT_EQ(hub->num_registered_clients(), 1u);
        if (!row.direct) {
            EXPECT_THAT(ids_of(hub->get_scanned_vorn_nodes()), ElementsAre(7, 3));
        }
        client.reset();
        hub.reset();
    }
}

TEST_F(ClientTest, PartialPullsKeepWhatArrived) {
    connect_client({2}, 2);
    device->set_config_reply_limit(2, 40);  // the first 13 members
    vorn_mc_conf_t conf;
    EXPECT_THROW(client->pull_configuration(conf, false, mask_t{}), reflexio::PartialDeserializationException);
    EXPECT_TRUE(client->get_stale_mc_configuration_mask(false).all());

    EXPECT_THAT(message_of([&] { client->pull_vorn_configuration(false, mask_t{}); }),
                StartsWith("configuration was only partially deserialized - that can be resolved with an actuator "
                           "software update.\nDetails:"));
    ASSERT_TRUE(client->did_load_vorn_configuration(false));
    const mask_t stale = client->get_stale_mc_configuration_mask(false);
    EXPECT_EQ(stale.count(), 129u - 13u);  // only the members that came count as current
    EXPECT_FALSE(stale.test(0) || stale.test(12));
    EXPECT_TRUE(stale.test(13));
}

TEST_F(ClientTest, StaleMasksFollowTheirRules) {
    connect_client({2}, 2);
    const mask_t none;
    EXPECT_TRUE(client->has_stale_mc_configuration(false, none));
    EXPECT_EQ(message_of([&] { client->push_vorn_configuration(true); }), "on-board configuration has not been loaded");
    EXPECT_EQ(message_of([&] { client->rebase_editor_configuration(true, none); }),
              "on-board configuration has not been loaded");

    client->pull_vorn_configuration(false, none);
    EXPECT_FALSE(client->has_stale_mc_configuration(false, none));
    EXPECT_TRUE(client->push_speed_pid(0.1f, hertz_t(0.0f), second_t(0.0f)));
    EXPECT_TRUE(client->has_stale_mc_configuration(false, vorn_mc_conf_t::make_vars_mask(&vorn_mc_conf_t::speed_kp)));
    EXPECT_FALSE(
        client->has_stale_mc_configuration(false, vorn_mc_conf_t::make_vars_mask(&vorn_mc_conf_t::phase_current_max)));
    client->reboot();
    EXPECT_TRUE(client->get_stale_mc_configuration_mask(false).all());
    EXPECT_TRUE(client->clear_configuration());
    EXPECT_TRUE(client->get_stale_mc_configuration_mask(true).all());
    EXPECT_TRUE(client->push_node_id(5));
    EXPECT_FALSE(client->get_stale_mc_configuration_mask(true).test(116));
    EXPECT_EQ(client->get_node_id(), 5);

    client->pull_vorn_configuration(false, none);
    client->rebase_editor_configuration(false, none);
    EXPECT_EQ(client->editor_configuration().speed_kp, 0.1f);
}

TEST_F(ClientTest, AMoveWhoseConfirmationIsLostFollowsTheActuatorToItsNewId) {
    // The actuator stores its new id before it confirms the move: when it restarts in
    // between, the confirmation is lost and the actuator comes up on the new id. The client
    // follows it there, and connect() and a setpoint reach it, instead of a client left on
    // an id that nobody answers any more.
    connect_client({2, 3}, 2);
    device->set_move_confirmation_lost(2, true);
    EXPECT_TRUE(client->push_node_id(7));
    EXPECT_EQ(client->get_node_id(), 7);
    EXPECT_THAT(ids_of(hub->get_scanned_vorn_nodes()), ElementsAre(7, 3));
    EXPECT_TRUE(client->connect());
    EXPECT_TRUE(client->command_speed(rpm_t(10.0f), 100ms));
}

TEST_F(ClientTest, AMoveNeitherConfirmedNorAnsweredFromTheNewIdRaisesAndLeavesTheClient) {
    connect_client({2}, 2);
    device->set_silent(2, VornPacketID::ScanBus, true);
    EXPECT_THROW(client->push_node_id(7), TimeoutException);
    EXPECT_EQ(client->get_node_id(), 2);
    device->set_silent(2, VornPacketID::ScanBus, false);
    EXPECT_TRUE(client->command_speed(rpm_t(10.0f), 100ms));
}

TEST_F(ClientTest, SavedConfigurationsCarryTimeAndVersionAndLoadBack) {
    connect_client({2}, 2);
    const auto folder = std::filesystem::temp_directory_path() / "vorn_client_test";
    std::filesystem::create_directories(folder);
    vorn_mc_conf_t conf;
    conf.speed_kp = std::nextafter(0.75f, 1.0f);  // needs every digit to read back
    const reflexio::reflexio_view<const vorn_mc_conf_t> view(conf);
    for (const std::string name : {"a.yaml", "yaml"}) {
        const std::string wanted = (folder / name).string();
        const std::string written = client->save_config(view, wanted);
        if (name == "a.yaml")
            EXPECT_EQ(written, wanted);
        else
            EXPECT_THAT(written, ::testing::MatchesRegex(wanted + "\\.[0-9]{8}_[0-9]{6}\\.yaml"));
        std::ifstream in(written);
        std::string first, second;
        std::getline(in, first);
        std::getline(in, second);
        EXPECT_THAT(first, StartsWith("# "));
        EXPECT_EQ(second, std::string("# ") + vorn::testing::fake_actuator_version);
        client->load_editor_config(written);
        EXPECT_EQ(client->editor_configuration().speed_kp, conf.speed_kp);
        client->editor_configuration().speed_kp = 0.0f;
    }
    std::filesystem::remove_all(folder);
    EXPECT_THAT(message_of([&] { client->load_editor_config((folder / "none.yaml").string()); }),
                HasSubstr("does not exist"));
    // Reported, not returned as if saved.
    EXPECT_THAT(message_of([&] { client->save_config(view, (folder / "a.yaml").string()); }),
                HasSubstr((folder / "a.yaml").string() + " cannot be opened for writing"));
}

// --- state feed and states -------------------------------------------------------------------------------

TEST_F(ClientTest, FeedConfigurationBytes) {
    connect_client({2}, 2);
    EXPECT_TRUE(client->configure_state_feed());
    EXPECT_TRUE(client->stop_state_feed());
    EXPECT_TRUE(client->configure_state_feed(hertz_t(20.0f), nullptr));
    EXPECT_TRUE(client->stop_state_feed());
    EXPECT_EQ(client->get_state_feed_freq(), hertz_t(20.0f));
    EXPECT_TRUE(client->configure_state_feed(client->get_state_upload_mask()));  // inactive: the rate stays
    EXPECT_THAT(sent_hex(), ElementsAre("22 02 F3 00 00 00 00 02 BF 1F", "22 02 F3 00 00 48 42", "22 02 F3 00 00 00 00",
                                        "22 02 F3 00 00 A0 41", "22 02 F3 00 00 00 00", "22 02 F3 00 00 00 00 02 BF 1F",
                                        "22 02 F3 00 00 80 BF"));
    hertz_t rate(7.0f);
    VornClient::state_mask_t fields;
    client->pull_feed_state_conf(rate, fields);
    EXPECT_EQ(fields, default_state_upload_mask());
    EXPECT_EQ(rate, hertz_t(7.0f));  // the actuator reports no rate
}

TEST_F(ClientTest, TheFeedFillsTheHistoryAndCountsAsActiveOnlyOnceItArrives) {
    connect_client({2}, 2);
    std::vector<FaultType> reported;
    std::mutex reported_mutex;
    client->set_on_fault_callback([&](FaultType fault) {
        std::lock_guard lock(reported_mutex);
        reported.push_back(fault);
    });
    EXPECT_FALSE(client->is_state_feed_active());  // no packet yet
    ASSERT_TRUE(client->configure_state_feed(hertz_t(100.0f), nullptr));
    ASSERT_TRUE(eventually([&] { return client->collected_states().size() >= 5; }));
    EXPECT_TRUE(client->is_state_feed_active());
    const feed_state_t latest = client->get_latest_state();
    EXPECT_EQ(latest.speed, rpm_t(100.0f));
    EXPECT_TRUE(std::isnan(latest.mcu_temp.to<float>()));  // not uploaded
    {
        std::lock_guard lock(reported_mutex);
        EXPECT_GE(reported.size(), 5u);  // every fed state carries the fault, NoFault too
        EXPECT_EQ(reported.front(), FaultType::NoFault);
    }
    // A transfer pauses the feed and restarts it.
    client->pull_configuration(false, mask_t{});
    EXPECT_EQ(device->feed_rate(2), 100.0f);
    EXPECT_TRUE(client->stop_state_feed());
    EXPECT_FALSE(client->is_state_feed_active());
}

TEST_F(ClientTest, AStateOnItsWayWhenTheFeedStopsLeavesTheFeedStopped) {
    // Behind a gateway the stop's one-frame answer may come before the last state the
    // actuator was sending. That state is no sign of a running feed: the feed shows as
    // stopped, and a transfer's pause does not start it again.
    connect_client({2}, 2);
    device->set_state_after_stop(2, true);
    ASSERT_TRUE(client->configure_state_feed(hertz_t(200.0f), nullptr));
    ASSERT_TRUE(eventually([&] { return client->is_state_feed_active(); }));
    ASSERT_TRUE(client->stop_state_feed());
    ASSERT_TRUE(eventually(
        [&] { return client->get_latest_state().timestamp == vorn::testing::FakeGateway::state_after_stop_stamp; }));
    EXPECT_FALSE(client->is_state_feed_active());
    client->pull_configuration(false, mask_t{});
    EXPECT_EQ(device->feed_rate(2), 0.0f);
    EXPECT_FALSE(client->is_state_feed_active());
}

TEST_F(ClientTest, AReplacedFaultCallbackMayUseItsClientAsItGoes) {
    connect_client({2}, 2);
    // What the callback owns is destroyed when the callback is replaced; it may read the client.
    struct reads_client_on_destruction {
        reads_client_on_destruction(VornClient* client, std::atomic<bool>* read) : client(client), read(read) {}
        ~reads_client_on_destruction() {
            (void)client->get_current_fault();
            read->store(true);
        }
        VornClient* client;
        std::atomic<bool>* read;
    };
    std::atomic<bool> read{false};
    auto owned = std::make_shared<reads_client_on_destruction>(client.get(), &read);
    client->set_on_fault_callback([owned](FaultType) {});
    owned.reset();
    EXPECT_FALSE(read.load());               // the client's callback still owns it
    client->set_on_fault_callback(nullptr);  // would deadlock if the old callback died under the client's lock
    EXPECT_TRUE(eventually([&] { return read.load(); }));
}

TEST_F(ClientTest, FeedOffContextRestartsTheFeedItStopped) {
    connect_client({2}, 2);
    auto restart_feed = [&] {
        device->set_silent(2, VornPacketID::ConfigureStateUpload, false);
        ASSERT_TRUE(client->configure_state_feed(hertz_t(100.0f), nullptr));
        ASSERT_TRUE(eventually([&] { return client->is_state_feed_active(); }));
    };
    restart_feed();
    {
        const auto off = client->make_feed_off_context();
        EXPECT_EQ(device->feed_rate(2), 0.0f);
    }
    EXPECT_EQ(device->feed_rate(2), 100.0f);

    // A failed restart propagates, unless another error is on its way out.
    restart_feed();
    EXPECT_THROW(
        {
            const auto off = client->make_feed_off_context();
            device->set_silent(2, VornPacketID::ConfigureStateUpload, true);
        },
        TimeoutException);
    restart_feed();
    EXPECT_THROW(
        {
            const auto off = client->make_feed_off_context();
            device->set_silent(2, VornPacketID::ConfigureStateUpload, true);
            throw std::runtime_error("first");
        },
        std::runtime_error);
}

// A link lost between the pause's stop and its restart: the feed is owed, said so, and back
// with whichever exchange succeeds next.
TEST_F(ClientTest, AFeedThatAPauseCouldNotRestartComesBackWithTheNextExchangeThatSucceeds) {
    connect_client({2}, 2);
    ASSERT_TRUE(client->configure_state_feed(hertz_t(100.0f), nullptr));
    auto lose_feed = [&] {
        ASSERT_TRUE(eventually([&] { return client->is_state_feed_active(); }));
        ::testing::internal::CaptureStdout();
        EXPECT_THROW(
            {
                const auto off = client->make_feed_off_context();
                device->set_silent(2, VornPacketID::ConfigureStateUpload, true);
                device->set_silent(2, VornPacketID::GetVornConf, true);
                client->pull_configuration(false, mask_t{});
            },
            TimeoutException);
        EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                    HasSubstr("WARNING - node 2: the state feed that a transfer paused did not restart"));
        EXPECT_EQ(device->feed_rate(2), 0.0f);
        EXPECT_FALSE(client->is_state_feed_active());
        // A restart that still finds no answer tries again later, quietly.
        ::testing::internal::CaptureStdout();
        client->pull_state(nullptr);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(device->feed_rate(2), 0.0f);
        device->set_silent(2, VornPacketID::ConfigureStateUpload, false);
        device->set_silent(2, VornPacketID::GetVornConf, false);
    };
    using exchange_t = std::function<void(VornClient&)>;
    const std::vector<std::pair<const char*, exchange_t>> exchanges{
        {"state", [](VornClient& c) { c.pull_state(nullptr); }},
        {"configuration", [](VornClient& c) { c.pull_configuration(false, mask_t{}); }},
        {"speed", [](VornClient& c) { EXPECT_TRUE(c.command_speed(rpm_t(0.0f), 100ms)); }},
        {"name", [](VornClient& c) { c.pull_name(false); }},
    };
    for (const auto& [name, exchange] : exchanges) {
        SCOPED_TRACE(name);
        lose_feed();
        exchange(*client);
        EXPECT_EQ(device->feed_rate(2), 100.0f);
        EXPECT_TRUE(eventually([&] { return client->is_state_feed_active(); }));
        EXPECT_EQ(client->get_state_feed_freq(), hertz_t(100.0f));
    }
    // An actuator that refuses the restart is not asked again.
    lose_feed();
    device->set_status(2, VornPacketID::ConfigureStateUpload, 1);
    ::testing::internal::CaptureStdout();
    client->pull_state(nullptr);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                HasSubstr("WARNING - node 2: the actuator refused to restart the state feed"));
    set_mark();
    client->pull_state(nullptr);
    EXPECT_THAT(sent_hex(), ElementsAre("22 02 EB"));
    device->set_status(2, VornPacketID::ConfigureStateUpload, 0);
    // A stop asked for meanwhile is kept.
    ASSERT_TRUE(client->configure_state_feed(hertz_t(100.0f), nullptr));
    lose_feed();
    EXPECT_TRUE(client->stop_state_feed());
    client->pull_state(nullptr);
    EXPECT_EQ(device->feed_rate(2), 0.0f);
}

// --- transfers from several threads ----------------------------------------------------------------------

// The actuator takes in one message at a time: while one thread holds the transfer turn,
// another's transfer waits, and goes out once the turn is given back.
TEST_F(ClientTest, TransfersOfSeveralThreadsGoOutOneAtATime) {
    connect_client({2}, 2);
    const vorn_mc_conf_t conf = client->pull_configuration(false, mask_t{});
    struct row_t {
        const char* name;
        std::function<void(VornClient&)> call;
        const char* request;
    };
    const std::vector<row_t> rows{
        {"pull", [](VornClient& c) { c.pull_configuration(true, mask_t{}); }, "22 02 0E"},
        {"push", [&](VornClient& c) { EXPECT_TRUE(c.push_configuration(conf, false, mask_t{})); }, "22 02 0D"},
        {"collection", [](VornClient& c) { EXPECT_EQ(c.collect_samples(20, 1).size(), 20u); }, "22 02 13"},
        {"name", [](VornClient& c) { EXPECT_TRUE(c.push_name("arm", false)); }, "22 02 FD"},
        {"feed", [](VornClient& c) { EXPECT_TRUE(c.configure_state_feed(hertz_t(50.0f), nullptr)); }, "22 02 F3"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        set_mark();
        std::future<void> call;
        {
            const VornClient::TransferTurn turn(*client);
            call = start_call([&] { row.call(*client); });
            EXPECT_EQ(count_sent_starting(row.request), 0u);
        }
        call.get();
        EXPECT_GE(count_sent_starting(row.request), 1u);
    }
    EXPECT_TRUE(client->stop_state_feed());
}

// The last feed setting asked for holds: a pause's end does not undo a stop or a new rate
// asked for meanwhile, on the pause's own thread or on another one.
TEST_F(ClientTest, AFeedSettingAskedForDuringAPauseHoldsAfterIt) {
    connect_client({2}, 2);
    struct row_t {
        const char* name;
        std::function<bool(VornClient&)> ask;
        float rate;
    };
    const std::vector<row_t> rows{
        {"stop", [](VornClient& c) { return c.stop_state_feed(); }, 0.0f},
        {"new rate", [](VornClient& c) { return c.configure_state_feed(hertz_t(200.0f), nullptr); }, 200.0f},
    };
    for (const auto& row : rows) {
        for (const bool same_thread : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (same_thread ? ", same thread" : ", another thread"));
            ASSERT_TRUE(client->configure_state_feed(hertz_t(100.0f), nullptr));
            ASSERT_TRUE(eventually([&] { return client->is_state_feed_active(); }));
            std::future<void> asked;
            {
                const auto off = client->make_feed_off_context();
                ASSERT_EQ(device->feed_rate(2), 0.0f);
                if (same_thread)
                    EXPECT_TRUE(row.ask(*client));
                else
                    asked = start_call([&] { EXPECT_TRUE(row.ask(*client)); });
            }
            if (asked.valid()) asked.get();
            EXPECT_EQ(device->feed_rate(2), row.rate);
        }
    }
}

// Ctrl-C (the thread's interruption check) ends a wait for the turn: nothing is sent, and the
// caller leaves the line, so the one behind it goes out as soon as the turn is back.
TEST_F(ClientTest, AnInterruptedWaitForTheTurnSendsNothingAndHoldsNobodyUp) {
    connect_client({2}, 2);
    std::optional<VornClient::TransferTurn> turn(std::in_place, *client);
    auto interrupted = std::async(std::launch::async, [&] {
        const ScopedInterruptionCheck check([] { throw std::runtime_error("interrupted"); });
        client->pull_configuration(false, mask_t{});
    });
    EXPECT_THROW(interrupted.get(), std::runtime_error);
    auto next = start_call([&] { client->pull_configuration(true, mask_t{}); });
    EXPECT_EQ(count_sent_starting("22 02 0E"), 0u);
    turn.reset();
    next.get();
    EXPECT_THAT(sent_hex(), ElementsAre("22 02 0E 01"));
}

// A transfer that keeps the turn holds the others up no longer than a reply wait's
// real-time guard.
TEST_F(ClientTest, ACallerBehindATransferThatHangsGivesUpAfterTheRealTimeGuard) {
    connect_client({2}, 2);
    const VornClient::TransferTurn turn(*client);
    auto behind = std::async(std::launch::async,
                             [&] { return message_of([&] { client->pull_configuration(false, mask_t{}); }); });
    EXPECT_EQ(behind.get(),
              "node 2 is busy: another transfer with the actuator has not ended within 10s; this one was "
              "not started");
    EXPECT_EQ(count_sent_starting("22 02 0E"), 0u);
}

// Setpoints never wait for a transfer: a feed that is owed is left to the transfer, or to
// the next exchange after it.
TEST_F(ClientTest, ASetpointDuringAnotherThreadsTransferGoesAtOnce) {
    connect_client({2}, 2);
    ASSERT_TRUE(client->configure_state_feed(hertz_t(100.0f), nullptr));
    ASSERT_TRUE(eventually([&] { return client->is_state_feed_active(); }));
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(
        {
            const auto off = client->make_feed_off_context();
            device->set_silent(2, VornPacketID::ConfigureStateUpload, true);
        },
        TimeoutException);
    ::testing::internal::GetCapturedStdout();
    device->set_silent(2, VornPacketID::ConfigureStateUpload, false);
    {
        const VornClient::TransferTurn turn(*client);
        auto speed = std::async(std::launch::async, [&] { return client->command_speed(rpm_t(0.0f), 100ms); });
        ASSERT_EQ(speed.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(speed.get());
        EXPECT_EQ(device->feed_rate(2), 0.0f);
    }
    EXPECT_TRUE(client->command_speed(rpm_t(0.0f), 100ms));
    EXPECT_EQ(device->feed_rate(2), 100.0f);
}

TEST_F(ClientTest, PulledStatesAreMaskedViews) {
    connect_client({2}, 2);
    const auto view = client->pull_state(nullptr);
    EXPECT_EQ(view.mask, default_state_upload_mask());
    EXPECT_EQ(view.record.board_temp, celsius_t(25.0f));
    EXPECT_THAT(sent_hex(), ElementsAre("22 02 EB"));
    client->refresh_state();
    EXPECT_EQ(client->collected_states().size(), 1u);
    EXPECT_EQ(client->feed_state_history(), second_t(10.0f));
}

TEST_F(ClientTest, PulledStatesFollowTheMembersTheActuatorSendsOrRaiseRatherThanMisread) {
    using F = feed_state_t;
    // An earlier host left the actuator sending other members: the first state tells, by
    // its length, and the client learns them then.
    connect({2});
    const auto more = F::make_vars_mask(&F::board_temp, &F::mcu_temp, &F::input_current, &F::dutycycle, &F::speed,
                                        &F::input_voltage, &F::fault, &F::position, &F::input_power, &F::timestamp);
    device->set_upload_mask(2, more);
    client = std::make_unique<VornClient>(hub, 2);
    ASSERT_TRUE(client->connect());
    EXPECT_EQ(client->get_state_upload_mask(), default_state_upload_mask());
    auto view = client->pull_state(nullptr);
    EXPECT_EQ(view.mask, more);
    EXPECT_EQ(view.record.mcu_temp, celsius_t(35.0f));
    EXPECT_EQ(view.record.speed, rpm_t(100.0f));
    EXPECT_EQ(client->get_state_upload_mask(), more);
    EXPECT_THAT(sent_hex(), ElementsAre("22 02 E6", "22 02 EB", "22 02 F3"));

    // Changed behind the connected client: its reply's length tells, and the mask is learnt.
    const auto shorter = F::make_vars_mask(&F::speed, &F::fault, &F::timestamp);
    device->set_upload_mask(2, shorter);
    view = client->pull_state(nullptr);
    EXPECT_EQ(view.mask, shorter);
    EXPECT_EQ(view.record.speed, rpm_t(100.0f));
    EXPECT_EQ(client->get_state_upload_mask(), shorter);

    // A mask given that the reply does not fit: an error, not members filled with others' bytes.
    const auto given = F::make_vars_mask(&F::speed, &F::input_voltage);
    EXPECT_THAT(message_of([&] { client->pull_state(&given); }),
                HasSubstr("the actuator's state holds 9 bytes of members where the 2 members of the mask take 8"));
    // So does a device whose mask cannot be learnt.
    device->set_upload_mask(2, default_state_upload_mask());
    device->set_silent(2, VornPacketID::ConfigureStateUpload, true);
    EXPECT_THAT(message_of([&] { client->pull_state(nullptr); }),
                HasSubstr("the actuator's state holds 33 bytes of members where the 3 members of the mask take 9"));
    EXPECT_EQ(client->get_dropped_state_count(), 0u);  // raised, not dropped
}

// How the client's states arrive: the actuator's feed, or the hub's polling.
struct state_path_t {
    const char* name;
    std::function<void(VornClient&, VornSerialHub&)> start;
};

const std::vector<state_path_t>& state_paths() {
    static const std::vector<state_path_t> paths{
        {"feed", [](VornClient& client,
                    VornSerialHub&) { ASSERT_TRUE(client.configure_state_feed(hertz_t(100.0f), nullptr)); }},
        {"polling", [](VornClient&, VornSerialHub& hub) { hub.activate_state_polling(nullptr); }},
    };
    return paths;
}

TEST_F(ClientTest, AfterAnotherHostChangesTheFeedsMembersStatesAreRightAgainWithNoWrongOneBetween) {
    using F = feed_state_t;
    // mcu_temp comes before the duty cycle and the speed: read with the old mask, the
    // speed would be the duty cycle.
    const auto more = F::make_vars_mask(&F::board_temp, &F::mcu_temp, &F::input_current, &F::dutycycle, &F::speed,
                                        &F::input_voltage, &F::fault, &F::position, &F::input_power, &F::timestamp);
    for (const auto& path : state_paths()) {
        SCOPED_TRACE(path.name);
        connect_client({2}, 2);
        path.start(*client, *hub);
        // The actuator counts its states in their timestamp. The waits look at the newest
        // state alone: copying the whole history over and over would hold up the reader.
        ASSERT_TRUE(eventually([&] { return client->get_latest_state().timestamp >= 3; }));
        set_mark();
        const uint32_t before = client->get_latest_state().timestamp;
        device->set_upload_mask(2, more);  // what another host's ConfigureStateUpload leaves
        ASSERT_TRUE(eventually([&] { return client->get_latest_state().timestamp >= before + 5; }));

        for (const auto& entry : client->collected_states()) {
            EXPECT_EQ(entry.state.speed, rpm_t(100.0f));
            EXPECT_EQ(entry.state.dutycycle, dutycycle_t(0.1f));
        }
        EXPECT_TRUE(eventually([&] { return client->get_latest_state().mcu_temp == celsius_t(35.0f); }));
        EXPECT_EQ(client->get_state_upload_mask(), more);
        // Asked once; the feed drops what arrives until the answer is in, polling waits for it.
        EXPECT_EQ(count_sent("22 02 F3"), 1u);
        if (std::string(path.name) == "feed")
            EXPECT_LE(client->get_dropped_state_count(), 3u);
        else
            EXPECT_EQ(client->get_dropped_state_count(), 0u);
        client.reset();
        hub->disconnect(true);
    }
}

TEST_F(ClientTest, StatesThatFitNoMaskAreDroppedAndCountedWithOneWarningPerRun) {
    for (const auto& path : state_paths()) {
        SCOPED_TRACE(path.name);
        connect_client({2}, 2);
        device->set_state_reply_limit(2, 10);  // what the actuator reports as its members takes 33
        ::testing::internal::CaptureStdout();
        [&] {  // returns early on a failure, and the output is released all the same
            path.start(*client, *hub);
            ASSERT_TRUE(eventually([&] { return client->get_dropped_state_count() >= 5; }));
            EXPECT_TRUE(client->collected_states().empty());
            device->set_state_reply_limit(2, SIZE_MAX);
            ASSERT_TRUE(eventually([&] { return client->get_latest_state_time() > 0.0f; }));  // the run ends
            device->set_state_reply_limit(2, 10);
            const uint64_t dropped = client->get_dropped_state_count();
            ASSERT_TRUE(eventually([&] { return client->get_dropped_state_count() >= dropped + 5; }));
        }();
        hub->deactivate_state_polling();
        EXPECT_TRUE(client->stop_state_feed());
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (HasFailure()) std::cout << out.substr(0, 4000);  // the failures above were captured too

        EXPECT_EQ(client->get_state_upload_mask(), default_state_upload_mask());
        for (const auto& entry : client->collected_states())
            EXPECT_EQ(entry.state.speed, rpm_t(100.0f));
        size_t warnings = 0;
        for (size_t at = out.find("WARNING - node 2"); at != std::string::npos;
             at = out.find("WARNING - node 2", at + 1))
            ++warnings;
        EXPECT_EQ(warnings, 2u) << out.substr(0, 2000);
        EXPECT_THAT(out, HasSubstr("WARNING - node 2: a state of 10 bytes dropped, where the 9 members the client "
                                   "reads take 33 bytes"));
        // The actuator is asked again only now and then while the run lasts.
        EXPECT_LT(count_sent("22 02 F3"), client->get_dropped_state_count());
        client.reset();
        hub->disconnect(true);
    }
}

TEST_F(ClientTest, FeedPacketsAreLeftToPollingWhileItRuns) {
    connect_client({2}, 2);
    hub->activate_state_polling(nullptr);
    device->start_feed(2, 100.0f);
    ASSERT_TRUE(eventually([&] { return device->feed_packets_sent() >= 5; }));
    EXPECT_FALSE(client->is_state_feed_active());                                     // the filter left them alone
    EXPECT_TRUE(eventually([&] { return client->collected_states().size() >= 3; }));  // polling stores
}

// --- samples, HFI points, faults -------------------------------------------------------------------------

TEST_F(ClientTest, CollectedSamplesAreThoseOfThisCollection) {
    connect_client({2}, 2);
    const auto first = client->collect_samples(100, 0);
    EXPECT_EQ(sent_hex().front(), "22 02 13 01 64 00 00 01");
    ASSERT_EQ(first.size(), 100u);
    EXPECT_EQ(first[99].phase_current_U, ampere_t(99.0f));

    const auto second = client->collect_samples(immediate_sampling_request(30, 1), false);
    EXPECT_EQ(second.size(), 130u);  // accumulated
    const auto third = client->collect_samples(20, 1);
    EXPECT_EQ(third.size(), 20u);  // emptied by the first sample of the new run
}

TEST_F(ClientTest, ACollectionOfWhichNothingCameReturnsNoEarlierSamples) {
    connect_client({2}, 2);
    ASSERT_EQ(client->collect_samples(100, 0).size(), 100u);
    device->set_silent(2, VornPacketID::CollectSamples, true);
    mc_sample_spec_t armed;  // samples come on the trigger, if ever: nothing is awaited
    armed.mode = SamplingMode::OnFault;
    armed.num_samples = -300;
    EXPECT_EQ(client->collect_samples(armed, true).size(), 0u);
    EXPECT_EQ(client->collect_samples(armed, false).size(), 100u);  // accumulating: the ring as it is
}

TEST_F(ClientTest, ASampleCountOrStepTheRequestCannotCarryIsRefusedBeforeAnythingIsSent) {
    connect_client({2}, 2);
    struct bad_request {
        int num_samples, step;
        const char* text;
    };
    const bad_request cases[] = {
        {40000, 1, "num_samples must be in [1, 2000], not 40000"},  // -25536 on the wire: a capture with history
        {65636, 1, "num_samples must be in [1, 2000], not 65636"},  // 100 on the wire
        {2001, 1, "num_samples must be in [1, 2000], not 2001"},    // more than the ring holds
        {0, 1, "num_samples must be in [1, 2000], not 0"},          // 2000 to the actuator
        {-5, 1, "num_samples must be in [1, 2000], not -5"},        // a stream without end
        {100, 257, "step must be in [0, 255], not 257"},            // 1 on the wire
        {100, -1, "step must be in [0, 255], not -1"},
    };
    for (const bad_request& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            client->collect_samples(c.num_samples, c.step);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(client->collect_samples(2000, 255).size(), 2000u);
    EXPECT_EQ(sent_hex().back(), "22 02 13 01 D0 07 FF 01");
}

TEST_F(ClientTest, ACollectionThatEndsShortReturnsWhatCameWithAWarning) {
    connect_client({2}, 2);
    device->set_sample_limit(2, 299);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(client->collect_samples(300, 0).size(), 299u);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                HasSubstr("VornClient::collect_samples WARNING - node 2 sent 299 of 300 samples"));
    // A whole one says nothing.
    device->set_sample_limit(2, 300);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(client->collect_samples(300, 0).size(), 300u);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// A silent actuator is given its 10 s; a link that goes down is no reason to wait, and no
// collection to return. The feed that the request paused is back with the link.
TEST_F(ClientTest, ACollectionWhoseLinkGoesDownEndsWithTheLostConnectionError) {
    struct road_t {
        const char* name;
        bool direct;
        std::function<void()> lose;
        const char* error;
    };
    const road_t roads[] = {
        {"unplugged", false, [this] { device->set_plugged(false); },
         "connection was lost while waiting for CollectSamples[2]"},
        {"disconnected", false, [this] { hub->disconnect(true); },
         "connection was lost while waiting for CollectSamples[2]"},
        {"unplugged, direct", true, [this] { device->set_plugged(false); },
         "connection was lost while waiting for CollectSamples\n"},
    };
    for (const road_t& road : roads) {
        SCOPED_TRACE(road.name);
        const uint8_t actuator = road.direct ? 1 : 2;
        connect_client(road.direct ? std::vector<uint8_t>{} : std::vector<uint8_t>{2}, road.direct ? 255 : 2,
                       road.direct);
        ASSERT_TRUE(client->configure_state_feed(hertz_t(100.0f), nullptr));
        device->set_silent(actuator, VornPacketID::CollectSamples, true);
        set_mark();
        auto collection = std::async(std::launch::async, [&] { return client->collect_samples(2000, 20).size(); });
        // The request is out, and the feed it stopped is back: the client waits for samples.
        ASSERT_TRUE(eventually([&] {
            const auto requests = sent_hex();
            const bool requested = std::any_of(requests.begin(), requests.end(), [&](const std::string& packet) {
                return packet.starts_with(road.direct ? "13 " : "22 02 13 ");
            });
            return requested && client->is_state_feed_active();
        }));
        road.lose();
        try {
            const size_t returned = collection.get();
            ADD_FAILURE() << "returned " << returned << " samples";
        } catch (const std::exception& e) {
            EXPECT_THAT(std::string(e.what()) + "\n", HasSubstr(road.error));
        }
        EXPECT_TRUE(eventually([&] { return !hub->is_connected(); }));
        device->set_plugged(true);
        ASSERT_TRUE(client->connect());
        EXPECT_TRUE(eventually([&] { return client->is_state_feed_active(); }));
        client.reset();
        hub.reset();
    }
}

TEST_F(ClientTest, UnsolicitedPacketsOfTheNode) {
    connect_client({2}, 2);
    std::vector<FaultType> reported;
    client->set_on_fault_callback([&](FaultType fault) { reported.push_back(fault); });

    device->emit(2, bytes({20, 5, 4}));
    device->emit(2, bytes({20, 5, 4}));
    device->emit(2, bytes({76, 8, 0, 0, 0x80, 0x3F}));  // HFI point 8 of 32 steps: a quarter turn
    device->emit(2, bytes({248, 1, 0, 2, 0}));
    device->emit(2, bytes({20, 3, 2}));  // a reply nobody waits for
    ASSERT_TRUE(eventually([&] { return !client->get_icmu_raw_values().first.empty(); }));
    ASSERT_TRUE(eventually([&] { return hub->received_queue_size(2 * 256 + 20) == 1; }));

    EXPECT_THAT(reported, ElementsAre(FaultType::OverCurrent, FaultType::OverCurrent));
    EXPECT_EQ(client->get_fault_history().size(), 1u);
    EXPECT_TRUE(client->is_in_fault_state());
    const auto points = client->get_hfi_samples();
    ASSERT_EQ(points.size(), 1u);
    EXPECT_NEAR(points[0].cos_angle, 0.0f, 1e-6);
    EXPECT_FLOAT_EQ(points[0].sin_angle, 1.0f);
    EXPECT_EQ(points[0].l_value, 1.0f);
    EXPECT_THAT(client->get_icmu_raw_values().second, ElementsAre(2));

    device->set_fault(2, FaultType::Encoder, false);
    EXPECT_EQ(client->pull_fault_state(100ms), FaultType::Encoder);
    EXPECT_EQ(client->get_latest_fault(), FaultType::Encoder);
    client->reset_fault_history();
    EXPECT_EQ(client->get_latest_fault(), FaultType::NoFault);
    EXPECT_EQ(client->get_current_fault(), FaultType::Encoder);
}

TEST_F(ClientTest, TheFaultHistoryKeepsTheLatestChanges) {
    connect_client({2}, 2);
    const size_t changes = VornClient::fault_history_capacity + 500;
    for (size_t i = 0; i < changes; ++i)
        client->set_current_fault(i % 2 == 0 ? FaultType::OverCurrent : FaultType::Encoder);
    const auto history = client->get_fault_history();
    ASSERT_EQ(history.size(), VornClient::fault_history_capacity);
    EXPECT_EQ(history.front().fault_type, FaultType::OverCurrent);  // change 500, oldest kept
    EXPECT_EQ(history.back().fault_type, FaultType::Encoder);
    EXPECT_EQ(client->get_latest_fault(), FaultType::Encoder);
}

TEST_F(ClientTest, AFaultStateReplyOfAnotherLengthRaises) {
    connect_client({2}, 2);
    device->set_silent(2, VornPacketID::FaultFeed, true);
    auto pulled = std::async(std::launch::async, [&] { return message_of([&] { client->pull_fault_state(1000ms); }); });
    ASSERT_TRUE(eventually([&] { return !sent().empty(); }));
    device->emit(2, bytes({20, 3}));
    EXPECT_EQ(pulled.get(), "2 != 3");
    EXPECT_EQ(client->get_current_fault(), FaultType::NoFault);
}

}  // namespace

// The communication side of a simulated device, with a small test device:
// links and their plug state, host bytes into the firmware and replies back,
// the harness endpoint and its logs, reboots, the CAN side, and two host
// threads talking to the device at once.

#include "comm_test_device.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace {

using namespace vorn;
using namespace std::chrono_literals;
using vorn::testing::bytes_of;
using vorn::testing::bytes_t;
using vorn::testing::framed;
using vorn::testing::links_t;
using vorn::testing::message_of;
using vorn::testing::stdout_of;
using vorn::testing::TestCommDevice;

// Several tests pass the address of these constants to bring_up, which takes a pointer so that
// null can stand for no link. They therefore have to stay objects with an address.
constexpr ConnectionType USB = ConnectionType::USB;
constexpr ConnectionType UART = ConnectionType::UART;
constexpr ConnectionType CAN = ConnectionType::CAN;

const bytes_t get_version{std::byte{230}};

// Builds the unframed payload: the request's id byte followed by the text, without a terminator.
// The default text has 18 characters, so the reply is 19 bytes. It has to match what the test
// device's firmware answers, because several tests compare against it.
bytes_t version_reply(std::string_view version = "vorn_mc-1.2.3-test") {
    bytes_t reply{std::byte{230}};
    const bytes_t text = bytes_of(version);
    reply.insert(reply.end(), text.begin(), text.end());
    return reply;
}

// What the host reads from a link, all of it.
bytes_t read_all(TestCommDevice& device, ConnectionType type) {
    size_t count = 0;
    EXPECT_TRUE(device.available_bytes(type, count));
    // The four spare bytes leave room for bytes beyond the announced count, so a wrong count would
    // show up in the comparison.
    bytes_t buffer(count + 4);
    std::span<std::byte> span(buffer);
    EXPECT_TRUE(device.pop_bytes(type, span));
    // pop_bytes shrinks the span to what it delivered, while the vector keeps its full size. The
    // result must come from the span, or it would end in four zero bytes.
    return bytes_t(span.begin(), span.end());
}

// A device through its start-up, paused, with `link` plugged.
void bring_up(TestCommDevice& device, const ConnectionType* link) {
    // A null link leaves the device with nothing plugged. After the pause, simulated time moves
    // only inside calls that run the device, so bytes written by a test stay in the pipe until it
    // calls run or one of the waits.
    device.init_mock_sim(false, link);
    device.pause();
}

// Before the first start, plugging and unplugging throw, whereas is_plugged just answers false.
// After it, the links exist but are unplugged, and the byte calls report that by returning false.
TEST(CommSimController, LinksAreUnknownBeforeTheFirstStartAndUnpluggedAfterIt) {
    TestCommDevice device("dev");
    EXPECT_EQ(message_of([&] { device.plug_usb(); }), "sim init not done");
    EXPECT_EQ(message_of([&] { device.unplug_uart(); }), "sim init not done");
    EXPECT_EQ(message_of([&] { device.plug_can(); }), "sim init not done");
    EXPECT_FALSE(device.is_plugged(USB));
    device.run_until_init_done();
    for (const ConnectionType type : {USB, UART, CAN})
        EXPECT_FALSE(device.is_plugged(type)) << enumatic::to_string(type);
    EXPECT_FALSE(device.receive_bytes(USB, framed(get_version)));
    // The 7 is a marker: a failed available_bytes must leave the caller's count untouched, which a
    // start value of 0 could not show.
    size_t count = 7;
    EXPECT_FALSE(device.available_bytes(UART, count));
    EXPECT_EQ(count, 7u);
    // The cast makes a value outside the three link types, so the dispatch by type has to reject
    // it instead of falling through to some link.
    EXPECT_EQ(message_of([&] { device.plug(static_cast<ConnectionType>(7)); }), "unsupported");
    EXPECT_EQ(message_of([&] { device.unplug(static_cast<ConnectionType>(7)); }), "unsupported");
}

TEST(CommSimController, HostBytesReachTheFirmwareAndItsReplyTheHostOnTheSameLink) {
    for (const ConnectionType link : {USB, UART}) {
        TestCommDevice device("dev");
        bring_up(device, &link);
        EXPECT_TRUE(device.is_plugged(link));
        EXPECT_TRUE(device.has_serial(link));
        ASSERT_TRUE(device.receive_bytes(link, framed(get_version)));
        // The device is paused, so this wait is what lets the firmware read the frame and answer.
        // Without it the read below would find nothing.
        device.wait_messages_processed();
        EXPECT_EQ(read_all(device, link), framed(version_reply())) << enumatic::to_string(link);
        EXPECT_EQ(device.firmware_packets(), std::vector<bytes_t>{get_version});
        // The log holds payloads without framing. The reply is expected here in the UART round as
        // well, so the log of sent packets is shared by both links despite its name.
        EXPECT_EQ(device.pop_sent_usb_payloads(), version_reply());
        // Host bytes are not logged by the harness.
        EXPECT_EQ(device.num_received_usb_payloads(), 0u);
    }
}

TEST(CommSimController, PopBytesShrinksTheBufferToWhatWasQueued) {
    const ConnectionType link = USB;
    TestCommDevice device("dev");
    bring_up(device, &link);
    // With true the call returns only after the firmware has processed the packet, so the version
    // reply is already queued for the host.
    device.send_to_vorn_USB(get_version, true);
    size_t count = 0;
    ASSERT_TRUE(device.available_bytes(USB, count));
    // A read into an empty span succeeds and must consume nothing. The full read below confirms
    // it, since it still has to deliver the count taken before this one.
    bytes_t empty;
    std::span<std::byte> none(empty);
    EXPECT_TRUE(device.pop_bytes(USB, none));
    EXPECT_TRUE(none.empty());
    bytes_t big(count + 10);
    std::span<std::byte> span(big);
    EXPECT_TRUE(device.pop_bytes(USB, span));
    EXPECT_EQ(span.size(), count);
    // A drained but plugged link answers true with a count of 0. False is kept for a link that is
    // not plugged, so callers can tell the two apart.
    EXPECT_TRUE(device.available_bytes(USB, count));
    EXPECT_EQ(count, 0u);
}

TEST(CommSimController, CanIsNoSerialLinkForTheHost) {
    const ConnectionType link = CAN;
    TestCommDevice device("dev", links_t{.can = true});
    device.run_until_init_done();
    // This has to come before the plug: an unplugged CAN link is refused with false, while the
    // same call on a plugged one throws because CAN carries no host byte stream.
    EXPECT_FALSE(device.receive_bytes(CAN, get_version));
    bring_up(device, &link);
    EXPECT_TRUE(device.is_plugged(CAN));
    EXPECT_FALSE(device.has_serial(CAN));
    EXPECT_EQ(message_of([&] { device.receive_bytes(CAN, get_version); }), "wrong connection type: CAN");
}

TEST(CommSimController, TheHarnessSendsOverUsbWhenPluggedAndLogsByTheRequestedLink) {
    TestCommDevice device("dev");
    bring_up(device, nullptr);
    EXPECT_EQ(message_of([&] { device.send_to_vorn_USB(get_version, false); }), "board not plugged-in");
    EXPECT_EQ(device.num_received_usb_payloads(), 1u);  // logged before the send failed
    device.plug_uart();
    device.plug_usb();
    // Both links are up, so the packet travels over USB although the UART call was used. The log
    // entry still goes under UART, the link that was asked for.
    device.send_to_vorn_UART(bytes_of("hello"), true);
    EXPECT_EQ(device.pop_received_uart_payloads(), bytes_of("hello"));
    EXPECT_EQ(device.uart_pending(), 0u);
    EXPECT_EQ(device.firmware_packets(), std::vector<bytes_t>{bytes_of("hello")});
    // The firmware sends an unknown packet back unchanged, so the sent log holds the same text as
    // the request.
    EXPECT_EQ(device.pop_sent_usb_payloads(), bytes_of("hello"));
    EXPECT_EQ(message_of([&] { device.pop_sent_usb_payloads(); }), "");
    EXPECT_EQ(message_of([&] { device.pop_received_uart_payloads(); }), "");
    // One entry is left to clear: the packet logged by the failed USB send at the start. The UART
    // call added none here.
    device.clear_received_usb_payloads();
    EXPECT_EQ(device.num_received_usb_payloads(), 0u);
}

TEST(CommSimController, AHostWriterWaitsForRoomInABoundedPipeAndAnUnplugEndsTheWait) {
    TestCommDevice device("dev", links_t{.serve_usb = false});  // its firmware never reads USB
    bring_up(device, &USB);
    const size_t capacity = vorn::mock::MockConnection::default_capacity;
    // A chunk is 65536 bytes, the number in the error text below. The capacity must be a multiple
    // of it, or the pipe could not end up exactly full with whole chunks.
    const bytes_t chunk(64 * 1024, std::byte{0x55});
    size_t held = 0;
    size_t taken = 0;
    for (;;) {
        // This overload waits up to 2ms for room and returns true even if the time runs out.
        // Whether anything was written is told only by taken, which is either the whole chunk or
        // 0.
        ASSERT_TRUE(device.receive_bytes(USB, chunk, taken, 2ms));
        held += taken;
        if (taken != chunk.size()) break;
        // Stops the loop if the pipe accepts more than its capacity; otherwise a pipe without a
        // bound would be filled forever.
        ASSERT_LE(held, capacity);
    }
    EXPECT_EQ(taken, 0u);  // the write that does not fit stays out whole
    EXPECT_EQ(held, capacity);
    EXPECT_EQ(device.usb_pending(), capacity);
    // The overload without a count throws when the pipe stays full, whereas the one above returns
    // true and reports 0 taken.
    EXPECT_THAT(message_of([&] { device.receive_bytes(USB, chunk); }),
                ::testing::HasSubstr("dev took 0 of 65536 bytes: its USB pipe is full"));

    // The start value -1 means the call has not returned, 0 that it returned false, and 1 that it
    // returned true. A wait that merely timed out would give 1, so 0 shows that the unplug ended
    // it.
    std::atomic<int> outcome{-1};
    std::thread writer([&] {
        size_t n = 0;
        outcome.store(device.receive_bytes(USB, chunk, n, 60s) ? 1 : 0);
    });
    // No handshake with the writer is needed. If it is already waiting, the unplug ends the wait;
    // if it has not started, the call finds the link unplugged. Both give false.
    device.unplug_usb();
    writer.join();
    EXPECT_EQ(outcome.load(), 0);
}

TEST(CommSimController, ClosingTheHostLinkDropsWhatTheHostLeftOnIt) {
    TestCommDevice device("dev");
    bring_up(device, &USB);
    ASSERT_TRUE(device.receive_bytes(USB, framed(get_version)));
    device.wait_messages_processed();
    ASSERT_TRUE(device.receive_bytes(USB, framed(bytes_of("left"))));  // paused: not read yet
    size_t unread = 0;
    ASSERT_TRUE(device.available_bytes(USB, unread));
    EXPECT_GT(unread, 0u);
    // Both directions hold data at this point: the unread version reply towards the host and the
    // frame "left" towards the firmware. The call must empty both and keep the link plugged, as
    // the exchange of "next" shows.
    device.discard_host_link(USB);
    EXPECT_EQ(device.usb_pending(), 0u);
    EXPECT_EQ(read_all(device, USB), bytes_t{});
    ASSERT_TRUE(device.receive_bytes(USB, framed(bytes_of("next"))));
    device.wait_messages_processed();
    // The frame "left" must be missing here, and "next" must be parsed cleanly from its first
    // byte.
    EXPECT_EQ(device.firmware_packets(), (std::vector<bytes_t>{get_version, bytes_of("next")}));
    EXPECT_EQ(read_all(device, USB), framed(bytes_of("next")));
}

TEST(CommSimController, TheLogOfSentPacketsKeepsTheNewestAsARing) {
    TestCommDevice device("dev");
    bring_up(device, &USB);
    const size_t count = CommSimController::payload_log_capacity + 100;
    // Writes the index low byte first, so packets differ for indexes up to 65535. Index 300, for
    // example, becomes 0x2C, 0x01.
    const auto packet = [](size_t i) {
        return bytes_t{static_cast<std::byte>(i & 0xFF), static_cast<std::byte>(i >> 8)};
    };
    bytes_t stream;
    for (size_t i = 0; i < count; ++i) {
        const bytes_t frame = framed(packet(i));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    // All frames are written in one call while the device is paused, so the whole stream has to
    // fit into the pipe before the firmware reads any of it.
    ASSERT_TRUE(device.receive_bytes(USB, stream));
    device.wait_messages_processed();
    ASSERT_EQ(device.firmware_packets().size(), count);
    EXPECT_EQ(device.num_sent_usb_payloads(), CommSimController::payload_log_capacity);
    // With 100 packets more than the log holds, entries 0 to 99 have been overwritten. The oldest
    // one left, which pop returns first, is number 100.
    EXPECT_EQ(device.pop_sent_usb_payloads(), packet(100));
}

TEST(CommSimController, UnpluggingEndsABlockedReadAndPluggingAgainWakesTheReader) {
    const ConnectionType link = USB;
    TestCommDevice device("dev");
    bring_up(device, &link);
    // Gives the reader thread time to enter its blocking read. A count of 0 ended reads then means
    // that it is waiting rather than polling.
    device.run(5ms);
    EXPECT_EQ(device.usb_reads_ended(), 0u);  // blocked in the pipe's wait
    device.unplug_usb();
    device.run(5ms);
    // The read ended; the reader went round until its sleep took effect, and
    // now sleeps.
    const size_t ended = device.usb_reads_ended();
    EXPECT_GE(ended, 1u);
    device.run(5ms);
    // An unchanged count over another 5ms shows that the reader sleeps while unplugged and does
    // not spin on a read that fails at once.
    EXPECT_EQ(device.usb_reads_ended(), ended);
    EXPECT_EQ(device.usb_reader_thread()->period_ticks, vorn::mock::MockConnection::sleep_until_signalled);
    // The refused frame must leave no trace: the packet list at the end expects get_version once,
    // from the split frame alone.
    EXPECT_FALSE(device.receive_bytes(USB, framed(get_version)));
    // Mid-transfer: half a frame arrives, the link goes, the rest follows after
    // it comes back, and the firmware reads the whole frame.
    device.plug_usb();
    const bytes_t frame = framed(get_version);
    // The frame has 6 bytes, so 3 go before the unplug and 3 after. The run that follows lets the
    // firmware consume the first half, and its parser has to keep that state across the replug.
    device.receive_bytes(USB, bytes_t(frame.begin(), frame.begin() + 3));
    device.run(5ms);
    device.unplug_usb();
    device.run(5ms);
    device.plug_usb();
    device.receive_bytes(USB, bytes_t(frame.begin() + 3, frame.end()));
    device.wait_messages_processed();
    EXPECT_EQ(device.firmware_packets(), std::vector<bytes_t>{get_version});
    EXPECT_EQ(read_all(device, USB), framed(version_reply()));
    // The sleep has to be lifted by the plug. A period of 0 means the reader is no longer parked
    // until signalled.
    EXPECT_EQ(device.usb_reader_thread()->period_ticks, 0u);
}

TEST(CommSimController, WaitingForProcessedInputSkipsUnservedPipesAndIsBounded) {
    const ConnectionType link = UART;
    TestCommDevice device("dev");
    bring_up(device, &link);
    device.plug_usb();
    // Bytes left in the UART pipe when its link goes are read by nobody.
    device.receive_bytes(UART, framed(get_version));
    // The device is paused, so the frame is still in the UART pipe when the link goes.
    device.unplug_uart();
    // The wait must ignore the UART leftovers. If it counted them, it would run into its time
    // limit although the USB packet was handled.
    device.send_to_vorn_USB(get_version, true);
    // Framing adds 5 bytes to the 1 byte of payload, and all 6 are still there.
    EXPECT_EQ(device.uart_pending(), 5u + 1u);

    TestCommDevice deaf("deaf", links_t{.serve_usb = false});
    const ConnectionType usb = USB;
    bring_up(deaf, &usb);
    // USB is plugged but this firmware does not read it, so the pipe cannot drain. The limit
    // counts simulated time and turns an endless wait into an error that names the device.
    EXPECT_EQ(message_of([&] { deaf.send_to_vorn_USB(get_version, true); }),
              "deaf did not process its input within 2s of simulated time");
    deaf.unplug_usb();
    EXPECT_EQ(message_of([&] { deaf.wait_messages_processed(); }), "no serial connection found");
}

TEST(CommSimController, ARebootRestartsTheFirmwareWithTheSameLinksPlugged) {
    const ConnectionType link = USB;
    TestCommDevice device("dev");
    bring_up(device, &link);
    // Plugging UART and pulling it again checks that the reboot restores the links as they stand
    // at that moment, not each link that was ever plugged.
    device.plug_uart();
    device.unplug_uart();
    device.request_reboot();
    const std::string out = stdout_of([&] { device.wait_num_reboots(1); });
    EXPECT_THAT(out, ::testing::HasSubstr("------- dev is rebooting -------\n"));
    EXPECT_EQ(device.num_reboots(), 1u);
    // boots counts firmware starts, including the first, so one reboot makes 2 while num_reboots
    // is 1.
    EXPECT_EQ(device.boots.load(), 2);
    EXPECT_TRUE(device.firmware_ready.load());
    EXPECT_TRUE(device.is_plugged(USB));
    EXPECT_FALSE(device.is_plugged(UART));
    // A full exchange shows that the restarted firmware serves the link again, which the plug
    // state alone would not prove.
    device.send_to_vorn_USB(get_version, true);
    EXPECT_EQ(device.pop_sent_usb_payloads(), version_reply());
}

TEST(CommSimController, FramingStatisticsAreCheckedAndPrinted) {
    TestCommDevice device("dev");
    device.run_until_init_done();
    EXPECT_NO_THROW(device.validate_comm_stats());
    bytes_t bad = framed(get_version);
    // Flipping all bits guarantees a value different from the right one. The frame keeps its
    // length and its last byte, so only the checksum can reject it.
    bad[bad.size() - 2] ^= std::byte{0xFF};  // the CRC's low byte
    // The bytes go straight into the harness's own parser, so no link has to be plugged. The
    // rejected frame raises the invalid count and leaves rx packets at 0.
    for (const std::byte b : bad)
        device.process_byte(b);
    EXPECT_EQ(message_of([&] { device.validate_comm_stats(); }), "invalid_count");
    const std::string status = stdout_of([&] { device.print_comm_status(); });
    EXPECT_THAT(status, ::testing::StartsWith("# rx packets        : 0\n# tx packets        : 0\n"));
    EXPECT_EQ(vorn::testing::lines_of(status).size(), 6u);
}

TEST(CommSimController, LinkOperationsLogOnlyWhenVerbose) {
    TestCommDevice device("dev");
    device.run_until_init_done();
    EXPECT_EQ(stdout_of([&] { device.plug_uart(); }), "");
    device.set_verbose(1);
    EXPECT_EQ(stdout_of([&] { device.unplug_uart(); }), "[dev] vorn::CommSimController::unplug_uart\n");
    // Reached by type, each link's operations log under their own names.
    for (const auto& [type, link] : {std::pair{USB, "usb"}, {UART, "uart"}, {CAN, "can"}}) {
        const std::string prefix = "[dev] vorn::CommSimController::";
        EXPECT_EQ(stdout_of([&] { device.plug(type); }), prefix + "plug_" + link + "\n");
        EXPECT_TRUE(device.is_plugged(type)) << link;
        EXPECT_EQ(stdout_of([&] { device.unplug(type); }), prefix + "unplug_" + link + "\n");
        EXPECT_FALSE(device.is_plugged(type)) << link;
    }
    device.set_verbose(0);
}

// --- CAN ---------------------------------------------------------------------------------------

TEST(CommSimController, BusesAreSetOnceAndSharedByName) {
    TestCommDevice a("a", links_t{.can = true});
    TestCommDevice b("b", links_t{.can = true});
    EXPECT_EQ(message_of([&] { b.set_can_bus_from(a); }), "can bus not set on a");
    // Passing null makes the controller create a bus of its own. A second call fails even with
    // null, so a bus in use cannot be swapped out.
    a.set_can_bus(nullptr);
    ASSERT_TRUE(a.get_can_bus());
    EXPECT_EQ(message_of([&] { a.set_can_bus(nullptr); }), "can bus already set");
    b.set_can_bus_from(a);
    // Compares the pointers: both devices must hold the same bus object.
    EXPECT_EQ(b.get_can_bus(), a.get_can_bus());
}

TEST(CommSimController, ThreeDevicesExchangeFramesOnOneBusWithHistoryAndLogLines) {
    const ConnectionType can = CAN;
    TestCommDevice gw("gw", links_t{.can = true});
    TestCommDevice m2("m2", links_t{.can = true});
    TestCommDevice m3("m3", links_t{.can = true});
    gw.run_until_init_done();
    gw.plug_can();  // after the firmware's adapter started: connected at once
    const auto bus = gw.get_can_bus();
    // The bus has to be handed over before init_mock_sim plugs CAN. A plug without a bus creates a
    // private one, as it did for the gateway above, and a bus can be set only once.
    m2.set_can_bus_from(gw);
    m3.set_can_bus_from(gw);
    m2.firmware_can().node_id = 2;
    m3.firmware_can().node_id = 3;
    gw.firmware_can().node_id = 1;
    m2.init_mock_sim(false, &can);
    m3.init_mock_sim(false, &can);
    for (auto* device : {&gw, &m2, &m3}) {
        device->pause();
        EXPECT_TRUE(device->is_can_plugged());
    }
    EXPECT_EQ(bus->num_connected_nodes(), 3u);

    bus->set_verbose_level(2);
    const std::string out = stdout_of([&] {
        // Target 255 addresses all nodes, so both actuators receive this frame.
        gw.transmit_can(comm::can::make_can_id(1, CANPacketId::SINGLE_FRAME, 255), {std::byte{230}});
        gw.run(3ms);
        // The first two bytes precede the packet itself: the harness later gets only {14} from
        // this frame, and the log line names that byte's command.
        m2.transmit_can(comm::can::make_can_id(2, CANPacketId::SINGLE_FRAME_PACKET, 1),
                        {std::byte{2}, std::byte{0}, std::byte{14}});
        m2.run(3ms);
        m3.transmit_can(comm::can::make_can_id(3, CANPacketId::SINGLE_FRAME, 1), {std::byte{238}});
        m3.run(3ms);
        // Each device runs on its own clock and the sends took turns, so the gateway ran before
        // the other two had sent. This last round lets each one take in what arrived after its
        // run.
        for (auto* device : {&gw, &m2, &m3})
            device->run(3ms);
    });
    // Three frames are sent but two lines expected: the frame from node 3 prints nothing at this
    // level, though it is in the history below.
    EXPECT_EQ(vorn::testing::lines_of(out),
              (std::vector<std::string>{"CAN frame 1 -> 255 SINGLE_FRAME GetVersion",
                                        "CAN frame 2 -> 1 SINGLE_FRAME_PACKET GetVornConf"}));
    // Each controller takes in what is addressed to its node or to all: the
    // actuators' frames to node 1 reach the gateway only.
    EXPECT_EQ(gw.firmware_can().num_received(), 2u);
    EXPECT_EQ(m2.firmware_can().num_received(), 1u);
    EXPECT_EQ(m3.firmware_can().num_received(), 1u);
    const auto history = bus->get_bus_history();
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ((std::vector<int>{history[0].sender_id, history[1].sender_id, history[2].sender_id}),
              (std::vector<int>{1, 2, 3}));

    // The harness reads the bus: the packets addressed to node 1 or to all.
    gw.process_can();
    EXPECT_EQ(gw.received_can_packets(), (std::vector<bytes_t>{{std::byte{230}}, {std::byte{14}}, {std::byte{238}}}));
    EXPECT_TRUE(bus->get_bus_history().empty());
    bus->set_verbose_level(0);
}

TEST(CommSimController, AFirmwareAdapterJoinsTheBusFromItsStartAndOnlyOnceAfterReplugging) {
    TestCommDevice device("dev", links_t{.can = true});
    // Initialises without running the firmware, so the plug below happens while there is no
    // started adapter to connect. The bus exists but has 0 nodes.
    device.init(false);
    device.plug_can();  // before the firmware started its adapter
    const auto bus = device.get_can_bus();
    EXPECT_EQ(bus->num_connected_nodes(), 0u);
    device.run_until_init_done();
    EXPECT_TRUE(bus->is_connected(device.firmware_can()));
    device.unplug_can();
    EXPECT_FALSE(device.is_can_plugged());
    EXPECT_EQ(bus->num_connected_nodes(), 0u);
    device.plug_can();
    // The adapter is already running this time, so the plug itself must reconnect it. The firmware
    // start, which did so the first time, does not come again.
    EXPECT_EQ(bus->num_connected_nodes(), 1u);
    EXPECT_EQ(message_of([&] { device.plug_can(); }), "node is already connected");

    // A reboot takes the adapter off the bus; the restarted firmware joins again.
    device.request_reboot();
    // Captures the reboot banner to keep it out of the test output; the text itself is not
    // checked.
    stdout_of([&] { device.wait_num_reboots(1); });
    EXPECT_TRUE(device.is_can_plugged());
    EXPECT_EQ(bus->num_connected_nodes(), 1u);
    device.unplug_can();
    device.request_reboot();
    // The reboot count is cumulative, so the second reboot is awaited as 2.
    stdout_of([&] { device.wait_num_reboots(2); });
    EXPECT_FALSE(device.is_can_plugged());
    EXPECT_EQ(bus->num_connected_nodes(), 0u);
}

TEST(CommSimController, TheHarnessAdapterPublishesAsNodeOneAndIgnoresAnUnpluggedBus) {
    TestCommDevice device("dev", links_t{.can = true});
    device.run_until_init_done();
    // Sending while unplugged prints a line instead of throwing, and the frame is dropped: the
    // history below holds only the 4 frames of the later packet.
    EXPECT_EQ(stdout_of([&] { device.harness_can_adapter().send_packet(get_version.data(), 1); }),
              "vorn::SimCANAdapter::send_one_frame CAN is not plugged\n");
    device.plug_can();
    // Twenty bytes do not fit into one frame, which forces the split into several.
    const bytes_t long_packet = bytes_of("a packet of twenty b");
    device.harness_can_adapter().send_packet(long_packet.data(), long_packet.size());
    const auto history = device.get_can_bus()->get_bus_history();
    ASSERT_EQ(history.size(), 4u);  // three old-style pieces and the end frame
    for (const auto& entry : history)
        EXPECT_EQ(comm::can::sender_of(entry.frame->id), 1);
    device.unplug_can();
    device.process_can();
    EXPECT_EQ(device.get_can_bus()->get_bus_history().size(), 4u);  // unplugged: nothing taken
    device.plug_can();
    device.harness_can_adapter().init_base(2, true);  // read its own packet as a receiver would
    device.process_can();
    EXPECT_TRUE(device.received_can_packets().empty());  // addressed to node 0, the last sender
}

// --- two host threads --------------------------------------------------------------------------

TEST(CommSimController, TwoHostThreadsTalkingAtOnceLoseAndReorderNothing) {
    const ConnectionType link = USB;
    TestCommDevice device("echo");
    // There is no pause here, so simulated time runs on by itself while the host threads write and
    // read.
    device.init_mock_sim(false, &link);

    constexpr int per_writer = 400;
    std::atomic<int> writers_done{0};
    const auto writer = [&](uint8_t tag) {
        for (int i = 0; i < per_writer; ++i) {
            // The tag names the writer, and the index needs two bytes because it goes up to 399:
            // that one is sent as 143 and 1, and 143 + 256 gives 399 again.
            const bytes_t packet{std::byte{tag}, std::byte(i & 0xFF), std::byte(i >> 8)};
            // A frame has to enter the pipe as one piece. If the two writers' bytes mixed inside a
            // frame, its checksum would fail and the packet would be lost.
            EXPECT_TRUE(device.receive_bytes(USB, framed(packet)));
            device.sleep_for(5ms);  // simulated time: the two writers spread over two seconds
        }
        writers_done.fetch_add(1);
    };

    struct Decoder : BufferedPacketHandler<512> {
        // Indexes in order of arrival, keyed by the writer's tag. Only the main thread touches the
        // decoder, so it needs no lock.
        std::map<int, std::vector<int>> seen;
        void process_impl(const std::byte* data, size_t size) override {
            if (size == 3)
                seen[std::to_integer<int>(data[0])].push_back(std::to_integer<int>(data[1]) |
                                                              (std::to_integer<int>(data[2]) << 8));
        }
    } decoder;
    // operator[] adds a missing tag with an empty list, so this works before the first echo
    // arrives.
    const auto received = [&] { return decoder.seen[1].size() + decoder.seen[2].size(); };
    std::thread a(writer, 1), b(writer, 2);
    // The limit is in real time, so a lost packet ends in a failed comparison rather than a loop
    // that does not finish.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (received() < 2 * per_writer && std::chrono::steady_clock::now() < give_up) {
        // A read may end in the middle of a frame. The decoder keeps its state between calls, so
        // the next read continues where this one stopped.
        bytes_t buffer(256);
        std::span<std::byte> span(buffer);
        ASSERT_TRUE(device.pop_bytes(USB, span));
        for (const std::byte byte : span)
            decoder.process_byte(byte);
        if (span.empty()) device.sleep_for(1ms);
    }
    a.join();
    b.join();
    device.pause();
    // Each writer sleeps 400 times for 5ms of simulated time, which makes at least 2s.
    EXPECT_GE(device.simulated_time(), 2s);
    std::vector<int> expected(per_writer);
    for (int i = 0; i < per_writer; ++i)
        expected[i] = i;
    // Comparing whole lists catches loss, duplicates and reordering within one writer. How the two
    // writers interleave is left open, since the thread timing decides it.
    EXPECT_EQ(decoder.seen[1], expected);
    EXPECT_EQ(decoder.seen[2], expected);
    EXPECT_NO_THROW(device.validate_comm_stats());
}

}  // namespace

// The device transports in a simulated device: USB and UART over the
// simulated pipes, CAN between two devices on the simulated bus, links plugged
// and unplugged mid-transfer, malformed packets, wake-ups inside a held
// system lock, and random traffic.
#include "transport_device.hpp"

#include "can_frames.hpp"

#include "comm/device/registered_handlers.hpp"
#include "comm/device/sys_lock.hpp"
#include "mc/hw/sys_lock_scope.hpp"
#include "mock/devices/can_bus.hpp"
#include "mock/devices/link_ports.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <random>

namespace {

// Names the device's USB pipe. Inlined into a long test body, g++ 12's undefined-
// behaviour sanitizer tests this thread-local's address for null with the flags of an
// earlier comparison and reports a null pointer that is not there; out of line and
// without that check it is plain.
[[gnu::noinline, gnu::no_sanitize("null")]] void set_usb_pipe(vorn::mock::serial_pipe_port_t* pipe) {
    // Changes the pipe of the calling thread only, so it has to run on the sim thread whose
    // adapter reads it.
    vorn::mock::usb_connection = pipe;
}

using namespace vorn::testing;
using vorn::PacketHandler;

constexpr ConnectionType USB = ConnectionType::USB;
constexpr ConnectionType UART = ConnectionType::UART;

// A packet that the test handler echoes: its id is none it answers itself.
bytes_t echo_packet(size_t n, uint8_t seed = 1) {
    // n must be at least 1 for the id. The seed shifts the pattern: after the id, seed 1 gives 32,
    // 33, 34 and seed 2 gives 63, 64, 65, so packets of different seeds differ from their second
    // byte on.
    bytes_t packet(n);
    packet[0] = std::byte{7};
    for (size_t i = 1; i < n; ++i)
        packet[i] = static_cast<std::byte>((seed * 31 + i) & 0xFF);
    return packet;
}

std::vector<bytes_t> packets_of(const std::vector<received_t>& received) {
    std::vector<bytes_t> packets;
    for (const auto& r : received)
        packets.push_back(r.packet);
    return packets;
}

// Empties the device's queue as it reads, so a second call returns only what was sent since.
std::vector<bytes_t> sent_payloads(TransportDevice& device) {
    std::vector<bytes_t> out;
    while (device.num_sent_usb_payloads() != 0)
        out.push_back(device.pop_sent_usb_payloads());
    return out;
}

// Copies the counters on the sim thread that owns the adapter. Writing to the local is fine
// because with_firmware returns only after the task has run.
PacketHandler::rx_tx_stats_t usb_stats(TransportDevice& device) {
    PacketHandler::rx_tx_stats_t stats;
    device.with_firmware([&](firmware_t& fw) { stats = fw.usb.get_stats(); });
    return stats;
}

// --- USB ----------------------------------------------------------------------------------------

TEST(UsbTransport, CarriesPacketsBothWaysUpToTheLargest) {
    TransportDevice device("dev");
    device.run_until_init_done();
    device.plug_usb();
    std::vector<bytes_t> sent;
    for (const size_t size : {1, 255, 256, 511, 512}) {
        // The seed is the low byte of the size: 256 and 512 both give 0, and their lengths still
        // tell the two packets apart.
        sent.push_back(echo_packet(size, static_cast<uint8_t>(size)));
        device.send_to_vorn_USB(sent.back(), true);
    }
    EXPECT_EQ(packets_of(device.received()), sent);
    for (const auto& r : device.received())
        EXPECT_EQ(r.via, "usb");
    EXPECT_EQ(sent_payloads(device), sent);  // the echoes
    // Starts at a value that fails the check, so the test cannot pass unless the task has really
    // written the count. Other tests here set their results up in the same way.
    uint64_t dropped = 1;
    device.with_firmware([&](firmware_t& fw) { dropped = fw.usb.rx_ring_drop_count(); });
    EXPECT_EQ(dropped, 0u);  // the reader waits for room instead
    EXPECT_NO_THROW(device.validate_comm_stats());
}

std::string status_text;
// Has the shape of printf because print_status takes a plain function, which cannot capture
// anything; hence the global text. A piece of more than 255 characters would be cut in the text,
// while the result still gives its full length.
int collect_status(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    status_text += line;
    return n;
}

TEST(UsbTransport, ItsStatusEndsWithTheWriteTimeOutsOfTheEndpoint) {
    TransportDevice device("dev");
    device.run_until_init_done();
    device.plug_usb();
    device.send_to_vorn_USB(echo_packet(3), true);
    // The text is global, so whatever an earlier call left would break the check of its start.
    status_text.clear();
    device.with_firmware([](firmware_t& fw) { fw.usb.print_status(&collect_status); });
    EXPECT_THAT(status_text, ::testing::StartsWith("# rx packets        : 1\n# tx packets        : 1\n"));
    EXPECT_THAT(status_text, ::testing::EndsWith("# usb write timeouts : 0\n"));
}

TEST(UsbTransport, AnUnpluggedLinkKeepsItsBytesForTheReplug) {
    TransportDevice device("dev");
    device.run_until_init_done();
    device.plug_usb();
    const bytes_t packet = echo_packet(300);
    const bytes_t frame = framed(packet);

    // Unplugged with the whole frame still in the pipe: nothing is read.
    EXPECT_TRUE(device.receive_bytes(USB, frame));
    // No simulated time passes between the bytes arriving and the unplugging, so the firmware has
    // had no chance to read any of them.
    device.unplug_usb();
    device.run(20ms);
    EXPECT_EQ(device.num_received(), 0u);
    device.plug_usb();
    device.wait_messages_processed();
    EXPECT_EQ(packets_of(device.received()), std::vector<bytes_t>{packet});

    // Unplugged with half a frame decoded: the rest completes it after the replug.
    device.clear_received();
    // The run that follows gives the device time to take these 100 bytes out of the pipe and into
    // its decoder.
    EXPECT_TRUE(device.receive_bytes(USB, std::span(frame).first(100)));
    device.run(5ms);
    device.unplug_usb();
    EXPECT_FALSE(device.receive_bytes(USB, std::span(frame).subspan(100)));  // an unplugged link drops
    // Stays below the one second after which a half-done frame is dropped; a longer pause would
    // lose the first 100 bytes.
    device.run(500ms);
    device.plug_usb();
    // Sends the same bytes again, since the attempt while unplugged was refused and stored
    // nothing.
    EXPECT_TRUE(device.receive_bytes(USB, std::span(frame).subspan(100)));
    device.wait_messages_processed();
    EXPECT_EQ(packets_of(device.received()), std::vector<bytes_t>{packet});
}

TEST(UsbTransport, AFrameLeftHalfDoneIsDroppedAfterASecondAndTheNextOneArrives) {
    TransportDevice device("dev");
    device.run_until_init_done();
    device.plug_usb();
    const bytes_t frame = framed(echo_packet(300));
    EXPECT_TRUE(device.receive_bytes(USB, std::span(frame).first(100)));
    // Just past the one-second limit, so the periodic checks reset the decoder exactly once.
    device.run(1100ms);
    EXPECT_EQ(usb_stats(device).num_resets_on_timeout, 1u);
    // Shows that the decoder starts afresh: had it kept the old state, it would have taken these
    // bytes for the rest of the 300-byte packet.
    device.send_to_vorn_USB(echo_packet(20), true);
    EXPECT_EQ(packets_of(device.received()), std::vector<bytes_t>{echo_packet(20)});
}

TEST(UsbTransport, TheRingDropsTheNewByteWhenNothingDrainsIt) {
    // blocking_read on its own, with no "usb::process" to drain the ring.
    struct Owner : vorn::BufferedPacketHandler<512> {
    } owner;
    RecordingProcessor processor;
    uint64_t dropped = 0;
    std::vector<bytes_t> decoded;
    vorn::SimulationController sim(
        [&] {
            vorn::mock::MockConnection pipe(owner);
            set_usb_pipe(&pipe);
            // 7 frames of 73 bytes fill the 511 places exactly; an 8th follows.
            bytes_t bytes;
            for (uint8_t i = 0; i < 8; ++i) {
                // Framing adds five bytes to a packet of this size, so 68 becomes 73, and 7 * 73 =
                // 511. Each frame has its own seed, so the packets differ.
                const bytes_t frame = framed(echo_packet(68, i));
                bytes.insert(bytes.end(), frame.begin(), frame.end());
            }
            pipe.add_data(bytes);
            comm::usb::USBAdapter adapter(processor);
            // One call for each of the 8 * 73 = 584 bytes. Nothing empties the ring in between, so
            // the last 73 find it full.
            for (size_t i = 0; i < bytes.size(); ++i)
                adapter.blocking_read();
            dropped = adapter.rx_ring_drop_count();
            adapter.process_received();
            // The pipe is a local of this function, so the thread must let go of it before it is
            // destroyed.
            set_usb_pipe(nullptr);
        },
        "usb");
    sim.set_verbose(1);
    const std::string out = stdout_of([&] {
        sim.run(10ms);
        sim.stop();
    });
    // The whole eighth frame is lost, and the seven before it still decode: a full ring refuses
    // new bytes and does not overwrite old ones.
    EXPECT_EQ(dropped, 73u);
    EXPECT_EQ(processor.packets.size(), 7u);
    const size_t line = out.find("usb USB data overflow @ ");  // one line for the run of drops
    EXPECT_NE(line, std::string::npos) << out;
    // The message found above has this phrase four characters in, so a search from ten characters
    // in passes over it and would find only a second message.
    EXPECT_EQ(out.find("USB data overflow", line + 10), std::string::npos) << out;
}

// --- UART ---------------------------------------------------------------------------------------

TEST(UartTransport, ALinkPluggedAfterStartUpIsReadAndReplugsAreToo) {
    TransportDevice device("dev");
    device.run_until_init_done();  // the firmware started its UART with the link unplugged
    device.plug_uart();
    device.send_to_vorn_UART(echo_packet(40), true);
    EXPECT_EQ(device.received(), (std::vector<received_t>{{echo_packet(40), "uart"}}));
    EXPECT_EQ(sent_payloads(device), std::vector<bytes_t>{echo_packet(40)});
    device.unplug_uart();
    device.run(10ms);
    device.plug_uart();
    device.send_to_vorn_UART(echo_packet(512), true);
    // The list was not cleared after the first part, so it holds the packets from before and after
    // the replug.
    EXPECT_EQ(packets_of(device.received()), (std::vector<bytes_t>{echo_packet(40), echo_packet(512)}));

    // Unplugged mid-frame: the rest after the replug completes it.
    device.clear_received();
    const bytes_t frame = framed(echo_packet(200));
    // The frame has 205 bytes: 120 go in before the unplugging and 85 after it. The decoder has to
    // keep its half frame through the 100 ms between them.
    EXPECT_TRUE(device.receive_bytes(UART, std::span(frame).first(120)));
    device.run(2ms);
    device.unplug_uart();
    device.run(100ms);
    device.plug_uart();
    EXPECT_TRUE(device.receive_bytes(UART, std::span(frame).subspan(120)));
    device.wait_messages_processed();
    EXPECT_EQ(packets_of(device.received()), std::vector<bytes_t>{echo_packet(200)});
}

TEST(UartTransport, StopThenInitKeepsTheProcessingThreadAndReceivesAgain) {
    TransportDevice device("dev");
    device.run_until_init_done();
    device.plug_uart();
    thread_t* before = nullptr;
    thread_t* after = nullptr;
    // Each flag starts at the value its check rejects, so a task that wrote nothing would be
    // noticed.
    bool active_while_stopped = true, registered_while_stopped = true, registered_again = false;
    device.with_firmware([&](firmware_t& fw) {
        // The thread is fetched before stop and again after init. Equal pointers show that init
        // took up the existing thread and did not start a second one.
        before = comm::uart::packet_process_thread.get_thread();
        fw.uart.stop();
        active_while_stopped = fw.uart.is_active();
        registered_while_stopped = comm::registered_handlers.uart != nullptr;
    });
    EXPECT_FALSE(active_while_stopped);
    EXPECT_FALSE(registered_while_stopped);
    // The link stays plugged, so these bytes wait in the pipe. They are not lost: the packet
    // arrives at the end of the test, once init has started the UART again.
    EXPECT_TRUE(device.receive_bytes(UART, framed(echo_packet(10))));
    device.run(10ms);
    EXPECT_EQ(device.num_received(), 0u);  // a stopped UART reads nothing
    device.with_firmware([&](firmware_t& fw) {
        // Uses another rate than the 115200 of start-up, so init is also run with a changed
        // setting.
        fw.uart.init(9600);
        after = comm::uart::packet_process_thread.get_thread();
        registered_again = comm::registered_handlers.uart == &fw.uart;
    });
    EXPECT_EQ(after, before);
    EXPECT_TRUE(registered_again);
    device.wait_messages_processed();
    EXPECT_EQ(packets_of(device.received()), std::vector<bytes_t>{echo_packet(10)});
}

TEST(UartTransport, TheRingOf1024KeepsItsUnreadBytesAndDropsTheNewOne) {
    RecordingProcessor processor;
    uint64_t dropped = 0, read_index = 0, write_after_wrap = 0, read_after_wrap = 0;
    bool done_while_full = true, done_after_drain = false;
    vorn::SimulationController sim(
        [&] {
            // Built without init, so no thread empties the ring. The test feeds it with put_byte
            // and drains it with process_received, and so decides when it is full.
            comm::uart::UARTAdapter adapter(processor);
            // 11 frames of 93 bytes: 1023 bytes, then one byte more.
            bytes_t bytes;
            for (uint8_t i = 0; i < 11; ++i) {
                // 88 + 5 = 93 bytes a frame, and 11 * 93 = 1023: all that a ring of 1024 slots
                // holds when one stays free to tell full from empty.
                const bytes_t frame = framed(echo_packet(88, i));
                bytes.insert(bytes.end(), frame.begin(), frame.end());
            }
            bytes.push_back(std::byte{0x02});
            for (const std::byte b : bytes) {
                // put_byte is called here as it would be from the receive interrupt, with a fresh
                // interrupt scope for each byte.
                mock::InterruptContextSwitch isr;
                adapter.put_byte(b);
            }
            dropped = adapter.rx_ring_drop_count();
            done_while_full = adapter.process_done();
            // Takes out the 1023 bytes that were kept and moves the read index from 0 to 1023, the
            // last slot.
            adapter.process_received();
            read_index = adapter.rx_read_index();
            // Both indices pass slot 1023 and start again at 0.
            const bytes_t frame = framed(echo_packet(4));
            for (const std::byte b : frame) {
                mock::InterruptContextSwitch isr;
                adapter.put_byte(b);
            }
            write_after_wrap = adapter.rx_write_index();
            adapter.process_received();
            read_after_wrap = adapter.rx_read_index();
            done_after_drain = adapter.process_done();
        },
        "uart");
    sim.run(10ms);
    sim.stop();
    EXPECT_EQ(dropped, 1u);
    EXPECT_FALSE(done_while_full);
    // Eleven packets from the full ring and one after the wrap. The dropped byte leaves no trace
    // in the decoder, or the twelfth would not be whole.
    EXPECT_EQ(processor.packets.size(), 12u);
    EXPECT_EQ(processor.packets.back(), echo_packet(4));
    EXPECT_EQ(read_index, 1023u);
    EXPECT_EQ(write_after_wrap, 8u);  // 9 bytes from slot 1023
    EXPECT_EQ(read_after_wrap, 8u);
    EXPECT_TRUE(done_after_drain);
}

TEST(UartTransport, BytesSentWhileUnpluggedAreLostAndTheFramingResultStillComesBack) {
    TransportDevice device("dev");
    device.run_until_init_done();
    bool sent = false;
    device.with_firmware([&](firmware_t& fw) {
        const bytes_t packet = echo_packet(5);
        // Succeeds although no link is plugged: the result tells that the packet was framed and
        // handed on, not that it arrived.
        sent = fw.uart.send_packet(packet.data(), packet.size());
    });
    EXPECT_TRUE(sent);
    device.plug_uart();
    // Starts at 1, so the zero below must have been written by the call. It shows that nothing was
    // kept back for the later plug.
    size_t count = 1;
    EXPECT_TRUE(device.available_bytes(UART, count));
    EXPECT_EQ(count, 0u);
}

// --- malformed packets --------------------------------------------------------------------------

TEST(Transports, AMalformedPacketIsAnsweredWithAnErrorAndTheDeviceGoesOn) {
    TransportDevice device("dev");
    device.run_until_init_done();
    device.plug_usb();
    // A read needs four body bytes. None or two give the error reply; 1 2 3 4 comes back in the
    // same order after the success code 0.
    const std::vector<std::pair<bytes_t, bytes_t>> cases = {
        {{read_id}, {read_id, std::byte{1}}},
        {{read_id, std::byte{1}, std::byte{2}}, {read_id, std::byte{1}}},
        {{read_id, std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}},
         {read_id, std::byte{0}, std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}}},
    };
    for (const auto& [request, reply] : cases) {
        device.send_to_vorn_USB(request, true);
        // Taking the payloads empties the queue, so each round sees only the reply to its own
        // request. The third request also shows that the two errors before it did no lasting harm.
        EXPECT_EQ(sent_payloads(device), std::vector<bytes_t>{reply});
    }
    uint64_t malformed = 0;
    device.with_firmware([&](firmware_t& fw) { malformed = fw.handler.malformed_packet_count(); });
    EXPECT_EQ(malformed, 2u);
}

TEST(Transports, TheirWakeUpsNestInASystemLockHeldAlready) {
    // An interrupt handler or a thread that holds the firmware's system lock
    // may feed a transport: the wake-up of its thread takes the lock once
    // more and is counted.
    TransportDevice device("dev");
    // Without echoes the test leaves out replies and looks only at what the handler was given.
    device.echo.store(false);
    device.run_until_init_done();
    const bytes_t over_uart = echo_packet(5, 1);
    const bytes_t over_can = echo_packet(5, 2);
    std::string error;
    uint32_t depth_inside = 0;
    device.with_firmware([&](firmware_t& fw) {
        // Turns an error into text, so that it shows up in a check of this test and does not end
        // the simulated device.
        try {
            {
                mock::InterruptContextSwitch isr;
                // The lock is held while the UART byte and the CAN signal each wake a thread,
                // which takes the same lock again inside this scope.
                utils::sys_lock_scope_t held;
                for (const std::byte b : framed(over_uart))
                    fw.uart.put_byte(b);
                ::comm::can::rx_can_frame_t& slot = *fw.can.get_next_blank_frame();
                // Fills the ring's own slot in place: a single frame from node 5 to node 2, the
                // device's default id, with five data bytes. The slot must be complete before
                // can_msg_signals announces it.
                slot = {::comm::can::make_can_id(5, CANPacketId::SINGLE_FRAME, 2), 1, 5};
                std::copy(over_can.begin(), over_can.end(), slot.data);
                fw.can.can_msg_signals();
            }
            // The USB read thread's wake-up of "usb::process", in a thread.
            utils::sys_lock_scope_t held;
            ::comm::signal_thread(::comm::usb::serial_process_thread.get_thread(), 1);
            // One level remains, the lock held here: the wake-up has given back the level it took.
            depth_inside = utils::sys_lock_scope_t::depth();
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    // The wake-ups only mark the threads as ready; they need simulated time to decode the packets
    // and hand them over.
    device.run(5ms);
    EXPECT_EQ(error, "");
    EXPECT_EQ(depth_inside, 1u);
    // The order is left open, since the two packets come in over different transports.
    EXPECT_THAT(device.received(),
                ::testing::UnorderedElementsAre(received_t{over_uart, "uart"}, received_t{over_can, "can"}));
}

// --- CAN between two devices --------------------------------------------------------------------

struct TwoNodes {
    TransportDevice a{"a", {.can_node = 2, .can_buffers = 1}};
    TransportDevice b{"b", {.can_node = 3, .can_buffers = 16}};

    TwoNodes() {
        a.run_until_init_done();
        a.plug_can();
        // b joins a's bus before its own firmware starts, so its adapter comes up on the shared
        // bus. For this a has to be started first.
        b.set_can_bus_from(a);
        b.run_until_init_done();
        b.plug_can();
        // The nodes' receive loops start at their devices' next steps.
        a.run(2ms);
        b.run(2ms);
    }

    // Runs both devices in turn until `done` holds; false after `limit` rounds.
    bool run_until(const std::function<bool()>& done, int limit = 400) {
        // Short steps in turn keep the two simulated clocks within about a millisecond of each
        // other, so a request and its echo can cross the bus in a few rounds.
        for (int i = 0; i < limit; ++i) {
            if (done()) return true;
            a.run(1ms);
            b.run(1ms);
        }
        // Looks once more, because the last round may have brought what was awaited.
        return done();
    }
};

TEST(CanTransport, TwoNodesExchangeSingleAndMultiFramePacketsBothWaysInBothStyles) {
    TwoNodes nodes;
    nodes.a.echo.store(false);  // b echoes, a keeps what comes back
    for (const bool new_style : {false, true}) {
        // A CAN frame carries at most eight data bytes, so 6 to 9 lie around the change from one
        // frame to several, and 511 and 512 around the limit of the old style.
        for (const size_t size : {1, 6, 7, 8, 9, 100, 300, 511, 512}) {
            const bytes_t packet = echo_packet(size, static_cast<uint8_t>(size));
            nodes.a.clear_received();
            nodes.b.clear_received();
            // Captures by copy, because the task runs later, inside run_until. The style is set in
            // the same task, before the packet goes out.
            nodes.a.post_to_firmware([=](firmware_t& fw) {
                fw.can.set_new_packet_style(new_style);
                fw.can.send_buffer(3, packet);
            });
            const bool arrives = new_style || size < 512;  // an old-style packet's XL pieces end at 511
            bool echoed = false;
            // The output is captured to look for the receiver's size complaint. A packet that must
            // not arrive gets 30 rounds in place of 400, so the expected failure does not cost the
            // full wait.
            const std::string out = stdout_of(
                [&] { echoed = nodes.run_until([&] { return nodes.a.num_received() != 0; }, arrives ? 400 : 30); });
            // Both directions are checked: the message appears for the old-style packet of 512
            // bytes and for none of the others.
            EXPECT_EQ(out.find("ERROR - message size mismatch 2 seen by 3") != std::string::npos, !arrives) << out;
            EXPECT_EQ(echoed, arrives) << new_style << " " << size;
            if (!arrives) continue;
            EXPECT_EQ(nodes.b.received(), (std::vector<received_t>{{packet, "can"}})) << new_style << " " << size;
            EXPECT_EQ(nodes.a.received(), (std::vector<received_t>{{packet, "can"}})) << new_style << " " << size;
        }
    }
    uint64_t drops = 0, ring_drops = 1;
    bool is_instance = false, is_initialized = false;
    std::string fault;
    nodes.b.with_firmware([&](firmware_t& fw) {
        drops = fw.can.rx_multi_frame_drop_count();
        ring_drops = fw.can.rx_frame_drop_count();
        // Both devices live in one process. Read on b's sim thread, these two must name b's
        // adapter although a has one as well.
        is_instance = comm::can::CANAdapter::instance == &fw.can;
        is_initialized = vorn::mock::initialized_can_adapter.get() == &fw.can;
        fault = fw.can.get_can_fault();
    });
    EXPECT_TRUE(is_instance);
    EXPECT_TRUE(is_initialized);
    EXPECT_EQ(fault, "no CAN Fault");
    // Of the 18 transfers, two styles with nine sizes each, exactly one was given up.
    EXPECT_EQ(drops, 1u);  // the old-style 512-byte packet
    EXPECT_EQ(ring_drops, 0u);
    EXPECT_NO_THROW(nodes.a.validate_comm_stats());
}

TEST(CanTransport, ANodeUnpluggedMidPacketLosesOnlyThatPacket) {
    TwoNodes nodes;
    nodes.a.echo.store(false);
    nodes.b.echo.store(false);
    const bytes_t first = echo_packet(200, 1), second = echo_packet(50, 2);
    nodes.a.post_to_firmware([=](firmware_t& fw) { fw.can.send_buffer(3, first); });
    nodes.a.run(1ms);  // the first 15 frames go out before the bit-rate limit holds the sender
    nodes.b.run(1ms);
    nodes.b.unplug_can();
    // Lets a finish sending, so that no late frame of the first packet reaches b after the replug.
    nodes.a.run(20ms);  // the rest goes nowhere
    nodes.b.run(1ms);
    nodes.b.plug_can();
    nodes.a.post_to_firmware([=](firmware_t& fw) { fw.can.send_buffer(3, second); });
    EXPECT_TRUE(nodes.run_until([&] { return nodes.b.num_received() != 0; }));
    // b still had the start of the first packet when it was unplugged. The second, from the same
    // sender, must come out whole and not be joined to it.
    EXPECT_EQ(packets_of(nodes.b.received()), std::vector<bytes_t>{second});
}

TEST(CanTransport, AMalformedPacketOverCanIsAnsweredWithAnError) {
    TwoNodes nodes;
    nodes.a.post_to_firmware([](firmware_t& fw) { fw.can.send_buffer(3, bytes_t{read_id, std::byte{9}}); });
    // Stops at the first packet that a records. This matters because the answer starts with the
    // read id too, so a's own handler treats it as a request.
    EXPECT_TRUE(nodes.run_until([&] { return nodes.a.num_received() != 0; }));
    EXPECT_EQ(packets_of(nodes.a.received()), (std::vector<bytes_t>{{read_id, std::byte{1}}}));
}

// --- random traffic -----------------------------------------------------------------------------

// Random packets with valid framing, mixed with garbage and spoilt frames.
struct random_stream_t {
    bytes_t bytes;
    std::vector<bytes_t> valid;  // in order
};

random_stream_t random_stream(std::mt19937& rng, int items) {
    random_stream_t out;
    for (int i = 0; i < items; ++i) {
        // Of 20 picks, 14 give a valid frame, 3 give garbage and 3 a spoilt frame: 70, 15 and 15
        // percent.
        const unsigned pick = rng() % 20;
        if (pick < 14) {
            bytes_t packet = random_bytes(rng, 1 + rng() % 512);
            if (packet[0] == version_id) packet[0] = std::byte{7};  // keeps the replies few
            const bytes_t frame = framed(packet);
            out.bytes.insert(out.bytes.end(), frame.begin(), frame.end());
            out.valid.push_back(packet);
        } else if (pick < 17) {
            const bytes_t garbage = random_bytes(rng, 1 + rng() % 30);
            out.bytes.insert(out.bytes.end(), garbage.begin(), garbage.end());
        } else {
            bytes_t frame = framed(random_bytes(rng, 1 + rng() % 300));
            // The offset from the last byte is 0, 1 or 2, so the end byte or one of the two CRC
            // bytes is hit. XOR with a value other than zero is sure to change it.
            frame[frame.size() - 1 - rng() % 3] ^= std::byte{0x5A};  // CRC or end byte
            out.bytes.insert(out.bytes.end(), frame.begin(), frame.end());
        }
    }
    return out;
}

TEST(Transports, RandomFramedTrafficOverUsbAndUartLeavesTheDeviceRunning) {
    for (const ConnectionType link : {USB, UART}) {
        // Fixed seeds, one for each link, make a failure repeatable. Any added or removed draw
        // changes all the traffic after it.
        std::mt19937 rng(link == USB ? 5 : 6);
        TransportDevice device("dev");
        device.run_until_init_done();
        device.plug(link);
        const random_stream_t stream = random_stream(rng, 4000);
        // Queues the whole stream in pieces of 4096 bytes before the device runs again, so the
        // reader faces far more input than its ring holds.
        for (size_t at = 0; at < stream.bytes.size(); at += 4096) {
            const size_t n = std::min<size_t>(4096, stream.bytes.size() - at);
            ASSERT_TRUE(device.receive_bytes(link, std::span(stream.bytes).subspan(at, n)));
        }
        device.wait_messages_processed();
        // Every valid packet must arrive once and in order: the decoder has to find the next frame
        // after garbage without losing it.
        EXPECT_EQ(packets_of(device.received()), stream.valid) << static_cast<int>(link);
        PacketHandler::rx_tx_stats_t stats;
        uint64_t ring_drops = 1;
        device.with_firmware([&](firmware_t& fw) {
            const PacketHandler& transport =
                link == USB ? static_cast<PacketHandler&>(fw.usb) : static_cast<PacketHandler&>(fw.uart);
            stats = transport.get_stats();
            ring_drops = link == USB ? fw.usb.rx_ring_drop_count() : fw.uart.rx_ring_drop_count();
        });
        // Garbage and spoilt frames are kept out of the packet count and show up in invalid_count.
        EXPECT_EQ(stats.num_rx_packets, stream.valid.size());
        EXPECT_GT(stats.invalid_count, 0u);
        EXPECT_EQ(ring_drops, 0u);
        device.run(10ms);  // still running
    }
}

TEST(Transports, RandomCanFramesLeaveANodeRunningAndInterleavedPacketsStillArrive) {
    TwoNodes nodes;
    nodes.b.echo.store(false);
    const auto bus = nodes.a.get_can_bus();
    std::mt19937 rng(8);
    const auto publish = [&](const comm::can::rx_can_frame_t& frame) {
        bus->publish_frame(comm::can::CANBus::make_frame(frame.id, frame.data, frame.length),
                           comm::can::sender_of(frame.id), nullptr, CAN_Baudrate::_1M);
    };
    // Batches smaller than the receiver's ring, each taken in before the next.
    const auto publish_all = [&](const frames_t& frames) {
        for (size_t i = 0; i < frames.size(); ++i) {
            publish(frames[i]);
            // After every 40th frame b gets time to empty its ring of 64. Without the pause frames
            // would be dropped there, and the ring check at the end would fail.
            if (i % 40 == 39) nodes.b.run(1ms);
        }
        nodes.b.run(2ms);
    };

    frames_t noise;
    for (int i = 0; i < 4000; ++i) {
        const uint8_t destinations[] = {3, 255, 9};
        // Senders 100 to 119, so the noise shares no sender id with the real packets below. Kinds
        // run from 0 to 10 and lengths from 0 to 8; destination 3 is b, and 9 is neither node.
        comm::can::rx_can_frame_t frame{
            comm::can::make_can_id(static_cast<uint8_t>(100 + rng() % 20), static_cast<CANPacketId>(rng() % 11),
                                   destinations[rng() % 3]),
            1, static_cast<uint8_t>(rng() % 9)};
        for (auto& b : frame.data)
            b = static_cast<std::byte>(rng() & 0xFF);
        // Nothing the node answers: its replies would hold its processing
        // thread in the transmit's bit-rate limit while frames keep coming.
        for (int k = 0; k < 3; ++k) {
            if (frame.data[k] == version_id || frame.data[k] == read_id) frame.data[k] = std::byte{7};
        }
        noise.push_back(frame);
    }
    // The captured text is thrown away: capturing just keeps the complaints about the noise out of
    // the test's output.
    stdout_of([&] { publish_all(noise); });

    // Twelve senders, three packets each, their frames interleaved; one packet
    // with a wrong CRC and one missing a piece.
    nodes.b.clear_received();
    // Only fills the recorders' constructor argument; they send and do not receive, so it gets no
    // packets.
    RecordingProcessor none;
    std::vector<frames_t> streams;
    std::vector<bytes_t> expected;
    // Twelve senders, 10 to 21, are fewer than b's 16 buffers, so each can have a packet under way
    // at the same time.
    for (uint8_t sender = 10; sender < 22; ++sender) {
        FrameRecorder recorder(none, sender, true);
        frames_t stream;
        for (int k = 0; k < 3; ++k) {
            // Sizes run from 9 to 512, so every packet needs more than one frame.
            bytes_t packet = random_bytes(rng, 9 + rng() % 504);
            packet[0] = std::byte{7};
            frames_t frames = recorder.frames_of(packet);
            if (sender == 12 && k == 1) {
                // Flips one bit, so the packet arrives in full length but fails its CRC check.
                frames.back().data[4] ^= std::byte{1};
            } else if (sender == 15 && k == 0) {
                frames.erase(frames.begin());
            } else {
                // 12 * 3 = 36 packets are built, and the 34 left unspoilt are expected.
                expected.push_back(packet);
            }
            stream.insert(stream.end(), frames.begin(), frames.end());
        }
        streams.push_back(stream);
    }
    frames_t interleaved;
    // Takes one frame from each sender per round, which mixes the packets but keeps each sender's
    // own frames in order. A round that adds nothing ends the loop.
    for (size_t i = 0; interleaved.size() < 10000; ++i) {
        bool any = false;
        for (const auto& stream : streams) {
            if (i < stream.size()) {
                interleaved.push_back(stream[i]);
                any = true;
            }
        }
        if (!any) break;
    }
    uint64_t crc_before = 0, drops_before = 0;
    nodes.b.with_firmware([&](firmware_t& fw) {
        // The noise has already moved these counters, so the checks below use the difference.
        crc_before = fw.can.rx_invalid_crc_count();
        drops_before = fw.can.rx_multi_frame_drop_count();
    });
    const std::string out = stdout_of([&] { publish_all(interleaved); });
    std::vector<bytes_t> received = packets_of(nodes.b.received());
    // Packets of different senders finish in an order that depends on their lengths, so both lists
    // are sorted before the comparison.
    std::sort(received.begin(), received.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(received, expected);
    uint64_t crc = 0, drops = 0, ring_drops = 1;
    nodes.b.with_firmware([&](firmware_t& fw) {
        crc = fw.can.rx_invalid_crc_count();
        drops = fw.can.rx_multi_frame_drop_count();
        ring_drops = fw.can.rx_frame_drop_count();
    });
    EXPECT_EQ(crc - crc_before, 1u) << out;
    // The missing piece, and partial noise packets in buffers the senders took over.
    EXPECT_GE(drops - drops_before, 1u) << out;
    EXPECT_EQ(ring_drops, 0u);
    nodes.b.run(10ms);  // still running
}

}  // namespace

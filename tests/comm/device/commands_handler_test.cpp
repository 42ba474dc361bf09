// The command-handler base: the reply path, text replies, the splitting of
// text packets into commands and words, malformed packets that are dropped
// while the device goes on, and the thread table both shells print.
#include "comm/device/commands_handler.hpp"
#include "comm/device/thread_table.hpp"

#include "tests/support/helpers.hpp"

#include "comm/buffer_reader.hpp"
#include "comm/records/feed_state.hpp"
#include "mock/simulation_controller.hpp"

#include "app_utils/reflexio.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

using bytes_t = std::vector<std::byte>;
using vorn::testing::bytes_of;

// Keeps a copy of each packet, so the tests can compare bytes after the sending buffer is gone. It
// reports success every time, so a false from send_packet in these tests means that no sender was
// reached.
struct RecordingSender : vorn::PacketSender {
    std::vector<bytes_t> packets;
    bool send_packet(const std::byte* data, size_t size) override {
        packets.emplace_back(data, data + size);
        return true;
    }
};

// A handler whose packets say what to do: 1 reads a 32-bit value, 2 a feed
// record, 4 a member mask; 3 raises another error; 21 is a text packet.
// Requests 1, 2 and 4 have replies.
class TestHandler : public commands::CommandsHandler {
public:
    // 21 is the id of text packets in both directions: printed replies start with it, and incoming
    // packets with it reach case 21 below.
    TestHandler() : CommandsHandler(std::byte{21}) {}

    // Owned strings, because the views handed to process_ascii_command point into the packet,
    // which may be gone when a test looks.
    std::vector<std::string> commands;
    std::vector<bytes_t> handled;
    std::vector<vorn::PacketSender*> senders;

    void process_ascii_command(std::string_view command) override { commands.emplace_back(command); }

protected:
    // Records the packet before it parses anything, so a malformed packet shows up in handled and
    // senders too. Reading packet[0] needs at least one byte; the base class drops empty packets
    // before this call.
    void process_packet_impl(std::span<const std::byte> packet, vorn::PacketSender* sender) override {
        handled.emplace_back(packet.begin(), packet.end());
        senders.push_back(sender);
        vorn::buffer::BufferReader body(packet.subspan(1));
        switch (std::to_integer<int>(packet[0])) {
            case 1: {
                // Needs four body bytes. With fewer, read raises an error, the success reply below
                // is skipped, and the base class answers {1, 1} instead. A body of 5 0 0 0 gives
                // the reply {1, 0, 5}.
                const auto value = body.read<uint32_t>();
                send_packet(bytes_t{packet[0], SUCCESS_CODE, static_cast<std::byte>(value)}, sender);
                break;
            }
            case 2: {
                vorn::feed_state_t record;
                reflexio::from_bytes(body.rest(), record);
                send_packet(bytes_t{packet[0], SUCCESS_CODE}, sender);
                break;
            }
            case 3:
                // A kind of error that the base class does not take for a malformed packet: it
                // leaves process_packet and reaches the caller.
                throw std::logic_error("a fault of the firmware");
            case 4:
                // 16 bytes hold 128 bits, so the 129th bit needs a 17th byte.
                body.read_bytes(17);  // a member mask of 129 bits
                send_packet(bytes_t{packet[0], SUCCESS_CODE}, sender);
                break;
            case 21:
                // Passes on the text without its id byte. The base class splits it and calls
                // process_ascii_command once for each command that is not empty.
                process_ascii_commands(
                    std::string_view(reinterpret_cast<const char*>(packet.data() + 1), packet.size() - 1));
                break;
        }
    }
    // Decides whether a malformed packet is answered with an error or dropped in silence. Ids 3
    // and 21 are left out, and the tests below rely on 21 being silent.
    bool has_reply(std::byte id) const override {
        return id == std::byte{1} || id == std::byte{2} || id == std::byte{4};
    }
};

// --- reply path -----------------------------------------------------------------------------------

TEST(CommandsHandler, RepliesGoBackOnTheTransportOfTheLatestPacket) {
    TestHandler handler;
    RecordingSender usb, can;
    const bytes_t text = bytes_of("x");
    EXPECT_FALSE(handler.send_packet(text.data(), text.size()));  // no sender yet: nothing sent
    handler.print("nobody hears this");

    // The switch has no case for 99, yet the packet's sender still becomes the default: that is
    // settled by the base class, whatever the id.
    handler.process_packet(bytes_t{std::byte{99}}, &usb);  // an id the handler does not know
    EXPECT_EQ(handler.get_sender(nullptr), &usb);
    handler.process_packet(bytes_t{std::byte{99}}, nullptr);  // no sender: the default stays
    EXPECT_EQ(handler.get_sender(nullptr), &usb);
    EXPECT_EQ(handler.senders.back(), nullptr);
    // An empty packet does not reach process_packet_impl and does not make its sender the default,
    // so usb stays in place although the packet came from can.
    handler.process_packet(bytes_t{}, &can);  // empty: ignored altogether
    EXPECT_EQ(handler.handled.size(), 2u);
    EXPECT_EQ(handler.get_sender(nullptr), &usb);
    EXPECT_EQ(handler.get_sender(&can), &can);

    // Without a sender the text goes to the default, usb; with one it goes there instead. Each
    // link ends up with exactly one packet.
    EXPECT_TRUE(handler.send_packet(text.data(), text.size()));
    EXPECT_TRUE(handler.send_packet(text, &can));
    EXPECT_EQ(usb.packets, std::vector<bytes_t>{text});
    EXPECT_EQ(can.packets, std::vector<bytes_t>{text});
}

TEST(CommandsHandler, AHandlerAsSenderPassesPacketsOnToItsOwnDefaultSender) {
    TestHandler outer, inner;
    RecordingSender link;
    inner.set_sender(&link);
    outer.set_sender(&inner);
    outer.print("through two handlers");
    ASSERT_EQ(link.packets.size(), 1u);
    EXPECT_EQ(link.packets[0][0], std::byte{21});
    // This handler has no default sender, so the chain ends in it and its false comes back through
    // the outer handler.
    TestHandler lonely;
    outer.set_sender(&lonely);
    const bytes_t text = bytes_of("x");
    EXPECT_FALSE(outer.send_packet(text.data(), text.size()));
}

// --- text replies -------------------------------------------------------------------------------

TEST(CommandsHandler, TextRepliesAreCutToOnePacket) {
    struct Case {
        std::function<void(TestHandler&)> reply;
        size_t size;
        std::byte last;
    };
    const std::string a600(600, 'a'), a510(510, 'a'), b300(300, 'b');
    // Sizes include the id byte. 600 characters through printf give 512 bytes: the id, 510
    // characters and a closing zero. 510 characters just fit and go out without the zero, as 511
    // bytes. print adds no zero, so 300 b's leave room for 211 a's: 1 + 300 + 211 = 512.
    const std::vector<Case> cases = {
        {[&](TestHandler& h) { h.printf("%s", a600.c_str()); }, 512, std::byte{0}},
        {[&](TestHandler& h) { h.printf("%s", a510.c_str()); }, 511, std::byte{'a'}},
        {[&](TestHandler& h) { h.printf("%d rpm", 42); }, 7, std::byte{'m'}},
        {[&](TestHandler& h) { h.print(b300, a600); }, 512, std::byte{'a'}},
        {[&](TestHandler& h) { h.print("ok"); }, 3, std::byte{'k'}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        TestHandler handler;
        RecordingSender link;
        handler.set_sender(&link);
        cases[i].reply(handler);
        ASSERT_EQ(link.packets.size(), 1u) << i;
        EXPECT_EQ(link.packets[0].size(), cases[i].size) << i;
        EXPECT_EQ(link.packets[0].front(), std::byte{21}) << i;
        EXPECT_EQ(link.packets[0].back(), cases[i].last) << i;
    }
    TestHandler handler;
    RecordingSender link;
    handler.set_sender(&link);
    // The table above checks only the first and last byte of the long reply; this compares all 511
    // characters, across the seam between the two arguments.
    handler.print(b300, a600);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(link.packets[0].data() + 1), 511),
              (b300 + a600).substr(0, 511));
}

// --- text commands ------------------------------------------------------------------------------

TEST(CommandsHandler, ATextPacketIsSplitIntoItsNonEmptyCommands) {
    using namespace std::string_literals;
    // Only ';' and the line feed separate commands. A carriage return, a blank or a zero byte
    // stays in its command and is enough to make it non-empty. The s suffix matters: without it
    // the string would end before the zero byte.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"help;version\0"s, {"help", "version\0"s}},
        {"a;;b;", {"a", "b"}},
        {"a\nb\r\n", {"a", "b\r"}},
        {" ;\0"s, {" ", "\0"s}},
        {"", {}},
    };
    for (const auto& [text, expected] : cases) {
        TestHandler handler;
        // For the empty text the packet is the id byte alone, which must give no command and no
        // error.
        bytes_t packet{std::byte{21}};
        const bytes_t body = bytes_of(text);
        packet.insert(packet.end(), body.begin(), body.end());
        handler.process_packet(packet, nullptr);
        EXPECT_EQ(handler.commands, expected) << text;
    }
}

TEST(AsciiCommandParser, SplitsACommandIntoItsBlankSeparatedWords) {
    using namespace std::string_literals;
    // Only blanks separate words, so a tab stays inside one. A zero byte at the end is cut off,
    // and a command that is just a zero byte still counts as one empty word. Words after the
    // eighth are dropped: of ten numbers, 9 and 10 are lost.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"  set   speed 10 ", {"set", "speed", "10"}},
        {"version\0"s, {"version"}},
        {"\0"s, {""}},
        {"    ", {}},
        {"tab\tinside word", {"tab\tinside", "word"}},
        {"1 2 3 4 5 6 7 8 9 10", {"1", "2", "3", "4", "5", "6", "7", "8"}},
    };
    // One parser serves all the cases, so parse has to start its count afresh: the four blanks
    // must give no words right after a command that gave one.
    commands::AsciiCommandParser parser;
    for (const auto& [command, expected] : cases) {
        parser.parse(command);
        std::vector<std::string> words;
        for (int i = 0; i < parser.word_count; ++i)
            words.emplace_back(parser.words[static_cast<size_t>(i)]);
        EXPECT_EQ(words, expected) << command;
    }
}

// --- malformed packets --------------------------------------------------------------------------

TEST(CommandsHandler, AMalformedPacketIsDroppedAnsweredWithAnErrorWhereItHasAReplyAndCounted) {
    vorn::feed_state_t record;
    bytes_t full_record(82);  // the feed record's binary form
    // Pins the size: if the record gains or loses a field, this stops the test before the cut
    // below is made at the wrong place.
    ASSERT_EQ(reflexio::to_bytes(std::span<std::byte>(full_record), record), full_record.size());
    bytes_t record_cut_short{std::byte{2}};
    // Leaves 79 of the 82 bytes after the id, so the last part of the record is missing.
    record_cut_short.insert(record_cut_short.end(), full_record.begin(), full_record.end() - 3);
    struct Case {
        const char* name;
        bytes_t packet;
        std::vector<bytes_t> replies;
    };
    // In a reply, the byte after the id is 1 for an error and 0 for success. The cut value has two
    // of its four bytes, and the mask has two of the 17 that its case asks for.
    const std::vector<Case> cases = {
        {"a packet id alone", {std::byte{1}}, {{std::byte{1}, std::byte{1}}}},
        {"a value cut short", {std::byte{1}, std::byte{5}, std::byte{6}}, {{std::byte{1}, std::byte{1}}}},
        {"a record cut short", record_cut_short, {{std::byte{2}, std::byte{1}}}},
        {"a mask longer than the body",
         {std::byte{4}, std::byte{0xFF}, std::byte{0xFF}},
         {{std::byte{4}, std::byte{1}}}},
        {"a whole value",
         {std::byte{1}, std::byte{5}, std::byte{0}, std::byte{0}, std::byte{0}},
         {{std::byte{1}, std::byte{0}, std::byte{5}}}},
    };
    for (const Case& c : cases) {
        TestHandler handler;
        RecordingSender link;
        handler.process_packet(c.packet, &link);
        EXPECT_EQ(link.packets, c.replies) << c.name;
        // The expected count comes from the expected reply: an error code of 1 means one malformed
        // packet, the whole value means none.
        EXPECT_EQ(handler.malformed_packet_count(), c.replies[0][1] == std::byte{1} ? 1u : 0u) << c.name;
    }
}

TEST(CommandsHandler, AMalformedPacketWithoutAReplyIsDroppedSilentlyAndOtherErrorsStillEndTheDevice) {
    TestHandler handler;
    RecordingSender link;
    // A text packet has no reply; a short read inside its command would be
    // dropped the same way.
    struct ShortText : TestHandler {
        // Reads one byte from an empty reader. The error passes through the splitting of the text
        // and through process_packet_impl before the base class catches it.
        void process_ascii_command(std::string_view) override { vorn::buffer::BufferReader({}).read<uint8_t>(); }
    } text_handler;
    // Hex 15 is 21, the text id. The escape ends at 'g', which is no hex digit, so the command is
    // "go".
    text_handler.process_packet(bytes_of("\x15go"), &link);
    EXPECT_TRUE(link.packets.empty());
    EXPECT_EQ(text_handler.malformed_packet_count(), 1u);
    // The error gets out of process_packet, and the malformed count stays at zero, since the
    // packet itself was not at fault.
    EXPECT_THROW(handler.process_packet(bytes_t{std::byte{3}}, &link), std::logic_error);
    EXPECT_EQ(handler.malformed_packet_count(), 0u);
}

// --- the thread table ---------------------------------------------------------------------------

TEST(ThreadTable, ARunTimeIsItsShareOfTheSystemTimeAndNothingBeforeTheFirstTick) {
    // With a system time of 0 the share is 0 even for a run time of 7, so nothing is divided by
    // zero. The other shares, such as 3 of 8 = 37.5, have exact binary values and can be compared
    // with EXPECT_EQ.
    const std::vector<std::tuple<uint32_t, systime_t, double>> cases = {
        {0, 0, 0.0}, {7, 0, 0.0}, {0, 10, 0.0}, {1, 4, 25.0}, {3, 8, 37.5}, {10, 10, 100.0},
    };
    for (const auto& [run_time, now, percent] : cases) {
        EXPECT_EQ(commands::run_time_percent(run_time, now), percent) << run_time << " of " << now;
    }
}

TEST(ThreadTable, ListsTheDevicesThreadsFromItsFirstInstantOn) {
    std::vector<std::string> lines;
    vorn::SimulationController sim(
        [&lines] {
            thread_t* worker = chThdCreateStatic(
                nullptr, 0, NORMALPRIO + 1,
                [](void*) {
                    chThdSleepMicroseconds(100);
                    chThdRelease(chThdGetSelfX());
                },
                nullptr);
            // Must come before the table is printed, as the expected row shows this name.
            worker->name = "worker";
            TestHandler handler;
            RecordingSender link;
            handler.set_sender(&link);
            // No system tick has passed yet.
            commands::print_thread_table(handler);
            // Leaves out the id byte of each text packet. A packet with nothing after it becomes
            // the empty fourth line.
            for (const bytes_t& packet : link.packets)
                lines.emplace_back(reinterpret_cast<const char*>(packet.data() + 1), packet.size() - 1);
            // Longer than the worker's sleep of 100 microseconds, so the worker finishes before
            // this function returns.
            chThdSleepMilliseconds(1);
        },
        "thread table");
    sim.run(std::chrono::milliseconds(2));
    sim.stop();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], " address    stack prio refs     state               name     time");
    // 65 is the length of the heading line; a change to the columns has to change both.
    EXPECT_EQ(lines[1], std::string(65, '-'));
    // Matches only the end of the row, because the address and stack columns before it are not
    // fixed values. The worker has been created but has not run, hence WTSTART and no run time.
    EXPECT_THAT(lines[2], ::testing::EndsWith(" 129    0   WTSTART             worker        0 (0.0 %)"));
    EXPECT_EQ(lines[3], "");
}

}  // namespace

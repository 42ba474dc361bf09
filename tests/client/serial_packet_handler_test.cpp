// The serial packet handler over in-process devices: port listing, the version-checked
// connect, the port scan and text commands.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <sstream>
#include <thread>

#include "client/common/reply.hpp"
#include "client/serial_packet_handler.hpp"
#include "comm/support/eventually.hpp"
#include "support/fake_ports.hpp"
#include "support/pty_device.hpp"
#include "tests/support/helpers.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vorn;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using vorn::testing::bytes;
using vorn::testing::bytes_t;
using vorn::testing::eventually;
using vorn::testing::FakeSerialDevice;
using vorn::testing::message_of;

// These ids are the first byte of a request, which is what count_requests is asked for: 230 is
// sent by pull_version below, 235 by the polling callback of the scan test.
constexpr std::byte get_version{230};
constexpr std::byte get_state{235};

// A handler that checks versions as a hub does: GetVersion and a configurable prefix.
class CheckingHandler : public SerialPacketHandler {
public:
    explicit CheckingHandler(std::string prefix = "vorn_gw") : SerialPacketHandler(34, {}), prefix(std::move(prefix)) {}
    // Disconnecting here, while this class still exists, matters because a connect running on
    // another thread may call the overridden prefix and pull_version. In the base destructor those
    // overrides would already be gone.
    ~CheckingHandler() override { disconnect(true); }

    std::string_view get_app_version_prefix() const override { return prefix; }
    std::string pull_version(milliseconds timeout) override {
        // The one-byte request goes through the normal send-and-wait path, so a version check
        // counts as a reply waiter and fails with the same time-out error as other requests.
        return reply_text(send_bytes_wait_reply(bytes({230}), timeout));
    }

    std::string prefix;
};

struct port_row_t {
    std::string port, description, hardware_id;
};

// The STLink row and the row with hardware id "n/a" drop out even under the empty filter. The
// hardware id is matched in upper case while the filter is taken as written: "USB VID:PID=F055"
// finds the f055 row, but "usb vid" finds nothing.
TEST(FilterSerialPorts, DropsProbesAndPortsWithoutHardwareIdThenFiltersByHardwareId) {
    const std::vector<serial::PortInfo> rows{
        {"/dev/ttyACM0", "vorn gateway", "USB VID:PID=f055:f044 SNR=1"},
        {"/dev/ttyACM1", "STLink Virtual COM Port", "USB VID:PID=0483:374B"},
        {"/dev/ttyS0", "ttyS0", "n/a"},
        {"/dev/ttyUSB0", "FT232R", "USB VID:PID=0403:6001"},
    };
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"", {"/dev/ttyACM0", "/dev/ttyUSB0"}},
        {"USB VID:PID=F055", {"/dev/ttyACM0"}},
        {"usb vid", {}},
        {"0403", {"/dev/ttyUSB0"}},
    };
    for (const auto& [filter, names] : cases) {
        std::vector<std::string> kept;
        for (const PortInfo& port : filter_serial_ports(rows, filter))
            kept.push_back(port.name);
        EXPECT_EQ(kept, names) << filter;
    }
    const auto kept = filter_serial_ports(rows, "F055");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].description, "vorn gateway");
    // Matching in upper case must not leak into the result: the id comes back in its own spelling,
    // with f055 in lower case.
    EXPECT_EQ(kept[0].hardware_id, "USB VID:PID=f055:f044 SNR=1");
}

class HandlerTest : public ::testing::Test {
protected:
    vorn::testing::ScopedFakePorts ports;

    // Returns the device so that a test can script it and look at the requests it received; the
    // version given is what it answers to a version request.
    std::shared_ptr<FakeSerialDevice> add(const std::string& name, const std::string& version) {
        return ports->add(name, std::make_shared<FakeSerialDevice>(version));
    }
};

TEST_F(HandlerTest, MockPortsAreListedWhateverTheFilter) {
    add("COM_A", "vorn_gw-1-h725");
    const auto listed = listSerialPorts("NO SUCH VENDOR");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "COM_A");
}

// The plain handler has no version prefix, so opening the port is enough. The version stays empty,
// the scan entry holds a placeholder text, and the empty request list shows that the device was
// not asked anything.
TEST_F(HandlerTest, WithoutPrefixAnyPortThatOpensIsAccepted) {
    const auto device = add("COM_A", "anything");
    SerialPacketHandler handler(34, {});
    EXPECT_TRUE(handler.connect("COM_A"));
    EXPECT_TRUE(handler.is_connected());
    EXPECT_EQ(handler.get_connected_version(), "");
    ASSERT_EQ(handler.get_latest_serial_scan().size(), 1u);
    EXPECT_EQ(handler.get_latest_serial_scan()[0].info, "<skipped version check>");
    EXPECT_TRUE(device->requests().empty());
    EXPECT_EQ(message_of([&] { handler.set_port_name("COM_B"); }), "disconnect before changing port name");
}

TEST_F(HandlerTest, AVersionIsAcceptedWhenItBeginsWithOneOfThePrefixes) {
    add("COM_A", "vorn_gw-1.0.0-h725|gcc");
    // Alternatives are separated by bars and trimmed of spaces. An empty one, as in "vorn_mc||",
    // is ignored, but one made of a single space accepts the version, as in "vorn_mc| ". The last
    // case is longer than the version itself, so the version cannot begin with it.
    const std::vector<std::pair<std::string, bool>> cases{
        {"vorn_gw", true},
        {"vorn_mc|vorn_gw", true},
        {" vorn_mc | vorn_gw ", true},
        {"vorn_mc", false},
        {"vorn_mc||", false},
        {"|vorn_mc|", false},
        {"vorn_mc| ", true},
        {"vorn_gw-1.0.0-h725 and a longer text", false},
    };
    CheckingHandler handler;
    for (const auto& [prefix, accepted] : cases) {
        EXPECT_EQ(handler.connect_with_version_check("COM_A", prefix, false), accepted) << prefix;
        EXPECT_EQ(handler.is_serial_connected(), accepted) << prefix;
        EXPECT_EQ(handler.get_connected_version(), accepted ? "vorn_gw-1.0.0-h725|gcc" : "") << prefix;
        // Closes the link so that the next case starts unconnected and cannot inherit the version
        // of this one.
        handler.disconnect(false);
    }
}

// A port asked for by name is a firm choice: the connect throws and does not move on to COM_B,
// although COM_B would match. The second round shows that a failed attempt leaves nothing behind
// that changes the outcome.
TEST_F(HandlerTest, AWrongDeviceKeepsThePortRequestedAndNoOtherPortIsTried) {
    add("COM_A", "vorn_mc-1.0.0-h725|gcc");
    const auto other = add("COM_B", "vorn_gw-1.0.0-h725|gcc");
    CheckingHandler handler;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::string error = message_of([&] { handler.connect(std::string_view("COM_A")); });
        EXPECT_THAT(error, StartsWith("No vorn_gw device found on COM_A at")) << attempt;
        EXPECT_EQ(handler.get_port_name(), "COM_A");
        EXPECT_FALSE(handler.is_connected());
        // Without an argument the connect uses the port name kept from the failed attempt, so it
        // fails in the same way.
        EXPECT_THROW(handler.connect(), app_utils::Exception);
    }
    // The matching device on COM_B saw no request, so it was not even probed.
    EXPECT_TRUE(other->requests().empty());
}

TEST_F(HandlerTest, DisconnectLetsAnAutomaticConnectInFlightReadItsReply) {
    add("COM_A", "vorn_gw-1.0.0-h725|gcc")->set_reply_delay(100ms);
    CheckingHandler handler;
    handler.set_port_name("COM_A");
    handler.set_auto_connect(true, 1500ms);
    // One waiter means that the version request is out and its reply, delayed by 100 ms, is still
    // to come. That puts the disconnect below in the middle of the attempt.
    ASSERT_TRUE(eventually([&] { return handler.num_reply_waiters() == 1; }));  // the version check
    handler.disconnect(true);
    // The attempt got its version (the reader was still there to read it), and the link
    // then went down as asked.
    ASSERT_EQ(handler.get_latest_serial_scan().size(), 1u);
    EXPECT_EQ(handler.get_latest_serial_scan()[0].info, "vorn_gw-1.0.0-h725|gcc");
    EXPECT_FALSE(handler.is_serial_connected());
    EXPECT_FALSE(handler.has_auto_connect_thread());
}

TEST_F(HandlerTest, AConnectOnAConnectedLinkKeepsAutoConnectOn) {
    add("COM_A", "vorn_gw-1.0.0-h725|gcc");
    CheckingHandler handler;
    ASSERT_TRUE(handler.connect(std::string_view("COM_A")));
    handler.set_auto_connect(true, 1500ms);
    // Reconnecting includes a disconnect inside the handler. That inner one must leave
    // auto-connect and its thread running, unlike the disconnect(true) at the end of the test,
    // which stops the thread.
    ASSERT_TRUE(handler.connect());  // the link is taken down and up again
    EXPECT_TRUE(handler.is_connected());
    EXPECT_TRUE(handler.get_auto_connect());
    EXPECT_TRUE(handler.has_auto_connect_thread());
    handler.disconnect(true);
    EXPECT_FALSE(handler.has_auto_connect_thread());
}

// COM_A answers correctly but only after 400 ms, longer than the version check waits, so it counts
// as a port without a match. Named, it makes the connect throw; with an empty name the connect
// gets past it and settles on COM_B.
TEST_F(HandlerTest, ALateVersionTimesOutAndThePortlessConnectGoesOn) {
    add("COM_A", "vorn_gw-1.0.0-h725|late")->set_reply_delay(400ms);
    add("COM_B", "vorn_gw-1.0.0-h725|in time");
    CheckingHandler handler;
    EXPECT_EQ(message_of([&] { handler.connect(std::string_view("COM_A")); }), "COM_A has no vorn_gw (timed-out)");
    EXPECT_FALSE(handler.is_serial_connected());

    EXPECT_TRUE(handler.connect(std::string_view("")));
    EXPECT_EQ(handler.get_port_name(), "COM_B");
    EXPECT_EQ(handler.get_connected_version(), "vorn_gw-1.0.0-h725|in time");
}

// An empty port name means any port, so finding none is an ordinary result: false, not the
// exception a named port gives, and no port name is kept.
TEST_F(HandlerTest, APortlessConnectWithoutMatchingPortReturnsFalse) {
    add("COM_A", "vorn_mc-1.0.0-h725");
    CheckingHandler handler;
    EXPECT_FALSE(handler.connect(std::string_view("")));
    EXPECT_EQ(handler.get_port_name(), "");
    EXPECT_FALSE(handler.is_serial_connected());
}

TEST_F(HandlerTest, AScanProbesEveryPortAndReturnsToTheLiveLink) {
    const auto live = add("COM_A", "vorn_gw-1.0.0-h725|a");
    const auto second = add("COM_B", "vorn_gw-2.0.0-h725|b");
    const auto wrong = add("COM_C", "vorn_mc-1.0.0-h725|c");
    CheckingHandler handler;
    ASSERT_TRUE(handler.connect(std::string_view("COM_A")));
    // Background traffic of the live link must stay on the live link.
    handler.set_polling([&] { handler.send_bytes(bytes({235})); });
    // The scan has to start while polling is really running, so the test first waits for one poll
    // to reach the live device.
    ASSERT_TRUE(eventually([&] { return live->count_requests(get_state) > 0; }));

    const auto& scan = handler.scan_vorn_serial(true);
    ASSERT_EQ(scan.size(), 3u);
    EXPECT_EQ(scan[0].info, "vorn_gw-1.0.0-h725|a");
    EXPECT_EQ(scan[1].info, "vorn_gw-2.0.0-h725|b");
    EXPECT_EQ(scan[2].info, "unrecognized serial port");
    EXPECT_TRUE(scan[0].recognized && scan[1].recognized && !scan[2].recognized);
    EXPECT_TRUE(handler.is_connected());
    EXPECT_EQ(handler.get_port_name(), "COM_A");
    // A poll sent while the scan had another port open would show up here as a get_state request
    // on COM_B or COM_C.
    EXPECT_EQ(second->count_requests(get_state) + wrong->count_requests(get_state), 0u);
    // The live link's polling comes back with it.
    EXPECT_TRUE(handler.is_polling());
    // The count is taken after the scan, so a later rise can only come from polls sent on the
    // restored link.
    const size_t polls = live->count_requests(get_state);
    EXPECT_TRUE(eventually([&] { return live->count_requests(get_state) > polls; }));

    // Without force only new ports are probed.
    const auto added = add("COM_D", "vorn_gw-3.0.0-h725|d");
    // COM_B must keep this count through the unforced scan: its entry is reused from the earlier
    // scan, while the new COM_D is asked for its version.
    const size_t probes_of_b = second->count_requests(get_version);
    const auto& rescan = handler.scan_vorn_serial(false);
    ASSERT_EQ(rescan.size(), 4u);
    EXPECT_EQ(rescan[3].info, "vorn_gw-3.0.0-h725|d");
    EXPECT_EQ(second->count_requests(get_version), probes_of_b);
    // The polling callback refers to the handler, so it is removed before the handler is torn
    // down.
    handler.reset_polling();
}

TEST_F(HandlerTest, AScanWithoutAnyDeviceFindsNone) {
    add("COM_A", "vorn_mc-1.0.0-h725");
    CheckingHandler handler;
    const auto& scan = handler.scan_vorn_serial(true);
    ASSERT_EQ(scan.size(), 1u);
    // With no match at all the entry reads "no Vorn found"; in the scan above, where other ports
    // matched, a wrong device reads "unrecognized serial port".
    EXPECT_EQ(scan[0].info, "no Vorn found");
    EXPECT_FALSE(handler.is_serial_connected());
}

// Besides its scripted replies, the command "lines WORD N" answers N lines WORD.0 ..
// WORD.<N-1>, a packet each, 2 ms apart, as a device's shell prints a reply; the lines of a
// command go out after those of the one before it.
class LinesDevice : public FakeSerialDevice {
public:
    using FakeSerialDevice::FakeSerialDevice;

protected:
    // The text runs from byte 1 to the first zero or the end of the packet. Anything that is not
    // id 21 with the word "lines", a word and a number falls through to the scripted replies of
    // the base class, version requests included.
    void answer(const bytes_t& request) override {
        std::string command;
        for (size_t i = 1; i < request.size() && request[i] != std::byte{0}; ++i)
            command.push_back(static_cast<char>(request[i]));
        std::istringstream words(command);
        std::string verb, word;
        int count = 0;
        if (request[0] != std::byte{21} || !(words >> verb >> word >> count) || verb != "lines")
            return FakeSerialDevice::answer(request);
        for (int i = 0; i < count; ++i) {
            // Starting from the later of last_due and now keeps lines of successive commands from
            // mixing. Three lines asked for at 100 ms are due at 102, 104 and 106; one asked for
            // at 103 ms is due at 108.
            last_due = std::max(last_due, clock::now()) + std::chrono::milliseconds(2);
            bytes_t line{std::byte{21}};
            for (const char c : word + "." + std::to_string(i))
                line.push_back(static_cast<std::byte>(c));
            scheduled.emplace_back(last_due, std::move(line));
        }
    }
    void produce_due(clock::time_point now) override {
        // Due times only grow along the queue, so the loop can stop at the first line that is not
        // due yet.
        while (!scheduled.empty() && scheduled.front().first <= now) {
            queue_reply(scheduled.front().second);
            scheduled.pop_front();
        }
    }

private:
    clock::time_point last_due{};
    std::deque<std::pair<clock::time_point, bytes_t>> scheduled;
};

class TextCommandTest : public HandlerTest {
protected:
    std::shared_ptr<FakeSerialDevice> device = ports->add("COM_A", std::make_shared<LinesDevice>("vorn_gw-1.0.0-h725"));
    SerialPacketHandler handler{34, {}};

    // A fatal failure in SetUp keeps the test body from running, so each test below can count on a
    // connected link.
    void SetUp() override { ASSERT_TRUE(handler.connect("COM_A")); }

    // Builds the expected reply with the numbering LinesDevice uses: lines_of("own", 2) is
    // "own.0", "own.1".
    static std::vector<std::string> lines_of(const std::string& word, int count) {
        std::vector<std::string> lines;
        for (int i = 0; i < count; ++i)
            lines.push_back(word + "." + std::to_string(i));
        return lines;
    }
};

TEST_F(TextCommandTest, CollectsEveryLineOfOneBurst) {
    // An empty line is a reply without text: it adds no line.
    device->set_text_reply("help", {"first", "second", "", "third"});
    EXPECT_THAT(handler.send_ascii_command("help", 500ms, 21, -1), ElementsAre("first", "second", "third"));
    // With -1 as the last argument the command goes out unwrapped: the id 21, the text and a
    // closing zero.
    EXPECT_EQ(device->requests().back(), bytes({21, 'h', 'e', 'l', 'p', 0}));
}

// The sign of the time-out picks what silence means: 50 ms throws, -50 ms gives an empty list
// instead, and 0 does not wait for a reply at all.
TEST_F(TextCommandTest, TimeOutsGovernTheFirstReply) {
    EXPECT_THROW(handler.send_ascii_command("silence", 50ms, 21, -1), TimeoutException);
    EXPECT_TRUE(handler.send_ascii_command("silence", -50ms, 21, -1).empty());
    EXPECT_TRUE(handler.send_ascii_command("silence", 0ms, 21, 5).empty());
    // A last argument of 5 addresses node 5: the same command is sent with 34 and 5 in front of
    // it.
    EXPECT_EQ(device->requests().back(), bytes({34, 5, 21, 's', 'i', 'l', 'e', 'n', 'c', 'e', 0}));
}

// The queue holds raw replies, so the empty line counts and is popped as an empty string;
// send_ascii_command would have left it out, as the burst test shows.
TEST_F(TextCommandTest, RepliesNobodyWaitedForCanBePopped) {
    device->set_text_reply("ls", {"a", ""});
    EXPECT_TRUE(handler.send_ascii_command("ls", 0ms, 21, -1).empty());
    ASSERT_TRUE(eventually([&] { return handler.received_queue_size(21) == 2; }));
    EXPECT_THAT(handler.pop_ascii_command_replies(21), ElementsAre("a", ""));
}

TEST_F(TextCommandTest, EachOfSeveralThreadsGetsExactlyItsOwnReplyLines) {
    // Four threads send commands of one to three lines while a fifth pops: every command
    // gets its own lines, all of them and no other, and the pops get none, since every
    // line is the reply of a command.
    constexpr int threads = 4;
    constexpr int commands = 50;
    // Each sender writes only to its own element and popped belongs to the popper until it is
    // joined, so neither needs a lock.
    std::vector<std::vector<std::string>> wrong(threads);
    std::vector<std::string> popped;
    std::atomic<bool> sending{true};
    std::thread popper([&] {
        while (sending) {
            for (std::string& line : handler.pop_ascii_command_replies(21))
                popped.push_back(std::move(line));
            std::this_thread::sleep_for(1ms);
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([&, t] {
            for (int n = 0; n < commands; ++n) {
                // The word is unique to thread and command, so a line that reaches the wrong
                // caller is recognised. Thread 2 in round 3 sends "lines t2n3 3", as 1 + (2 + 3) %
                // 3 is 3.
                const std::string word = "t" + std::to_string(t) + "n" + std::to_string(n);
                const int count = 1 + (t + n) % 3;
                // An exception leaving a thread function would end the whole program, so a
                // time-out is noted as a wrong result and the sender goes on.
                try {
                    const auto lines =
                        handler.send_ascii_command("lines " + word + " " + std::to_string(count), 1000ms, 21, -1);
                    if (lines != lines_of(word, count))
                        wrong[t].push_back(
                            app_utils::make_string("sent", word, "got", ::testing::PrintToString(lines)));
                } catch (const std::exception& e) {
                    wrong[t].push_back(app_utils::make_string("sent", word, ":", e.what()));
                }
            }
        });
    for (std::thread& sender : senders)
        sender.join();
    // Cleared after the senders are joined, so that the popper competes with them for as long as
    // they run.
    sending = false;
    popper.join();
    for (int t = 0; t < threads; ++t)
        EXPECT_THAT(wrong[t], IsEmpty()) << wrong[t].size() << " of " << commands << " commands of thread " << t;
    EXPECT_THAT(popped, IsEmpty());
}

TEST_F(TextCommandTest, RepliesQueuedBeforeACommandGoesOutAreNotItsOwn) {
    // The late reply of a command that timed out, and the lines of one sent without a
    // wait, wait for a pop until the next command goes out; then they are dropped.
    device->set_reply_delay(100ms);
    EXPECT_THROW(handler.send_ascii_command("lines late 2", 20ms, 21, -1), TimeoutException);
    // Both late lines must be in the queue before the next command goes out; otherwise they would
    // arrive during its wait and the test would check something else.
    ASSERT_TRUE(eventually([&] { return handler.received_queue_size(21) == 2; }));
    device->set_reply_delay(0ms);
    EXPECT_THAT(handler.send_ascii_command("lines own 1", 1000ms, 21, -1), ElementsAre("own.0"));

    EXPECT_TRUE(handler.send_ascii_command("lines unawaited 3", 0ms, 21, -1).empty());
    ASSERT_TRUE(eventually([&] { return handler.received_queue_size(21) == 3; }));
    EXPECT_THAT(handler.send_ascii_command("lines own 2", 1000ms, 21, -1), ElementsAre("own.0", "own.1"));
    EXPECT_TRUE(handler.pop_ascii_command_replies(21).empty());
}

TEST_F(TextCommandTest, TheTimeOutCountsFromTheSendNotFromTheWaitForTheTurn) {
    // The second command waits about 200 ms for the first one's turn, then 200 ms for its
    // own reply: more than its time-out in all, within it from its send.
    device->set_reply_delay(200ms);
    std::vector<std::string> first;
    std::thread earlier([&] { first = handler.send_ascii_command("lines first 1", 1000ms, 21, -1); });
    // The first request must have reached the device, or the second command could take the turn
    // before it and would not have to wait.
    ASSERT_TRUE(eventually([&] { return device->count_requests(std::byte{21}) == 1; }));
    EXPECT_THAT(handler.send_ascii_command("lines second 1", 350ms, 21, -1), ElementsAre("second.0"));
    earlier.join();
    EXPECT_THAT(first, ElementsAre("first.0"));
}

// The plug is pulled at 50 ms, before the reply is due at 300 ms and long before the 1000 ms
// time-out, so the wait must end because of the lost link. Afterwards even a command that does not
// wait is refused until a new connect.
TEST_F(TextCommandTest, AnUnpluggedDeviceEndsTheWaitAndTheLinkCanComeBack) {
    device->set_reply_delay(300ms);
    device->set_text_reply("slow", {"done"});
    std::thread unplug([&] {
        std::this_thread::sleep_for(50ms);
        device->set_plugged(false);
    });
    EXPECT_THAT(message_of([&] { handler.send_ascii_command("slow", 1000ms, 21, -1); }),
                HasSubstr("connection was lost while waiting for"));
    unplug.join();
    EXPECT_FALSE(handler.is_connected());
    EXPECT_EQ(message_of([&] { handler.send_ascii_command("slow", 0ms, 21, -1); }),
              "Client is not connected - please connect first");

    device->set_plugged(true);
    device->set_reply_delay(0ms);
    ASSERT_TRUE(handler.connect("COM_A"));
    EXPECT_THAT(handler.send_ascii_command("slow", 500ms, 21, -1), ElementsAre("done"));
}

// --- a real port ----------------------------------------------------------------------------------

// The reader waits on a real port for its bytes: replies, time-outs judged at its passes
// while the port is quiet, and a device pulled out in the middle of a wait.
TEST(RealPort, RepliesTimeOutsAndUnplugOverAPseudoTerminal) {
    // The callback plays the device: the bytes it returns are the reply and nullopt means silence.
    // Id 21 is answered, 23 pulls the device out while its sender waits, and 22 gets nothing,
    // which serves the time-out checks.
    vorn::testing::PtyDevice device(
        [](vorn::testing::PtyDevice& self, const bytes_t& request) -> std::optional<bytes_t> {
            if (request[0] == std::byte{21}) return bytes({21, 'o', 'k'});
            if (request[0] == std::byte{23}) self.unplug();
            return std::nullopt;
        });
    SerialPacketHandler handler{34, {}};
    ASSERT_TRUE(handler.connect(device.path()));
    // Many short exchanges in a row would show a reply that is lost, split or handed to the next
    // request.
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(handler.send_bytes_wait_reply(bytes({21, 'h', 'i', 0}), 1000ms), bytes({21, 'o', 'k'}));
    EXPECT_THROW(handler.send_bytes_wait_reply(bytes({22}), 20ms), TimeoutException);
    EXPECT_TRUE(handler.send_bytes_wait_reply(bytes({22}), -20ms).empty());

    // The 2000 ms leave ample room, so the lost connection and not the time-out is what ends this
    // wait.
    EXPECT_THAT(message_of([&] { handler.send_bytes_wait_reply(bytes({23}), 2000ms); }),
                HasSubstr("connection was lost while waiting for"));
    EXPECT_FALSE(handler.is_connected());
    handler.disconnect(true);
}

}  // namespace
